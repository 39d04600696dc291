// Subagent transcripts: one message batch (a user message and an answer of
// about 2 KiB) committed to the child session, without waiting for the
// log's flush. Aim: p50 < 1 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/conversation_session.h"
#include "agent/subagent_store.h"
#include "base/context.h"
#include "provider/message.h"
#include "session/persistence.h"
#include "session/service.h"
#include "subagentpersist/store.h"

namespace {

using namespace tw;
namespace fs = std::filesystem;

// Times RecordSessionMessages on one child-session transcript kept in a fresh temporary directory.
// A session service over file persistence supplies the subagent store, the store creates the
// transcript with a system message, and every iteration commits to that same transcript, so its
// history grows during the run. Samples are taken by hand around the commit and reduced to
// percentiles at the end. The transcript is closed before the service shuts down, and the
// directory is removed last.
provider::Message msg(const char* role, std::string text) {
  provider::Message m;
  m.role = role;
  m.content = std::move(text);
  m.id = agent::NewMessageID();
  return m;
}

void BM_MessageBatchCommit(benchmark::State& state) {
  const char* tmp = getenv("TMPDIR");
  // mkdtemp fills in the X characters in place through data(), so root then holds the real
  // directory name.
  std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/subagentpersist-bench-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  auto service = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  subagentpersist::Store store(*service->Subagents());
  agent::SubagentMeta meta;
  meta.ref = "sa_20260101_000000_000000000_0123456789ab";
  meta.workspace_root = root;
  auto transcript = store.Create(Background(), meta, {msg("system", "You are a focused helper.")});
  if (!transcript.ok()) {
    state.SkipWithError(transcript.error().Message().c_str());
    return;
  }
  auto* recorder = dynamic_cast<subagentpersist::Transcript*>(transcript->get());
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    // Building the batch falls outside the hand-taken sample but inside the time the library
    // reports, so p50_us and p99_us are the figures for the commit itself.
    std::vector<provider::Message> batch = {msg("user", "step " + std::to_string(i)),
                                            msg("assistant", std::string(2048, static_cast<char>('a' + i % 26)))};
    ++i;
    const auto start = std::chrono::steady_clock::now();
    Error err = recorder->RecordSessionMessages(Background(), "answer", batch);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (err) {
      state.SkipWithError(err.Message().c_str());
      // Leaves only the loop, so the close, shutdown and removal below still run.
      break;
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With 2,000 samples this reads index 1980, and the median above index 1000.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  (void)(*transcript)->Close(Background());
  transcript->reset();
  (void)service->Shutdown(Background());
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_MessageBatchCommit)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
