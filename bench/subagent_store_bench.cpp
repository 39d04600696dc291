// The subagent store: preparing a run (its record and its child session
// with the initial messages) and persisting its outcome; the lineage check
// of a conversation 20 sessions deep; reading a retained 1 MiB answer back
// in 12 KiB pages through read_subagent_result.
// Aims: PrepareFresh + SaveOutcome p50 and p99 < 2 ms (fsync apart);
// lineage over a 20-deep chain < 50 us; a 1 MiB answer paged in 12 KiB
// pages < 5 ms. prepare_p50_us and prepare_p99_us are PrepareFresh alone.
//
// The fsyncs are split out (bench/fsync_meter.h): syncs_per_op and
// sync_us_per_op are the flushes of one prepare and save and their wait;
// "fsync:0" measures the same work with every fsync returning at once.
//
// RelWithDebInfo, side by side on a machine shared with builds (load
// 10-36): fsync:0 p50 0.64-0.89 ms, p99 1.0-3.6 ms (up to 6-11 ms while the
// disk's journal is busy with other writers: every creation and rename then
// waits its turn); on /dev/shm p50 0.50-0.55 ms, p99 0.87-1.55 ms. fsync:1
// p50 3.4-9 ms, 1.2-2.3 ms of it in the 5 fsyncs; most of the rest is the
// creations after a flush waiting on the journal (the staging directory's
// mkdir and the two lock files 0.4-1.8 ms each, against 40-120 us without
// the flushes). Without the flushes the work is the file system's: the
// child session's directory (a temporary directory with its manifest,
// header, storage identity and empty log, renamed in place), its ownership
// and writer locks (about 30 calls resolving their paths' identity, 0.12 ms),
// the record written at the prepare and again at the save (0.12-0.16 ms
// each), the log's first commit through its staged append (0.14 ms); the
// recovery database (SQLite with its journal, WAL and shared-memory files)
// opens on a thread of its own, and the catalogue metadata and offset index
// are written on the binding's.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/read_subagent_result.h"
#include "agent/services.h"
#include "agent/subagent_store.h"
#include "base/json.h"
#include "fsync_meter.h"
#include "provider/message.h"
#include "session/persistence.h"
#include "session/service.h"
#include "subagentpersist/store.h"

namespace {

using namespace tw;
namespace fs = std::filesystem;

struct Fixture {
  std::string root;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<agent::SubagentStore> store;
  Fixture() {
    // TMPDIR=/dev/shm measures the same work without the disk's flushes
    // and file creations.
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/subagent-store-bench-XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) root = dir;
    service = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
    store = agent::NewSubagentStore(std::make_shared<subagentpersist::Store>(*service->Subagents()));
  }
  ~Fixture() {
    store.reset();
    (void)service->Shutdown(Background());
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  agent::SubagentSpec Spec(const std::string& parent) const {
    agent::SubagentSpec s;
    s.Kind = s.Name = "task";
    s.WorkspaceRoot = root;
    s.ParentSession = parent;
    s.SystemPrompt = "You are a focused helper. Answer the task and stop.";
    return s;
  }
};

void Percentiles(benchmark::State& state, std::vector<double> us, const std::string& prefix = "") {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters[prefix + "p50_us"] = us[us.size() / 2];
  state.counters[prefix + "p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_PrepareFreshAndSaveOutcome(benchmark::State& state) {
  bench::FsyncMeter& meter = bench::Fsyncs();
  meter.skip.store(state.range(0) == 0);
  Fixture f;
  std::vector<double> us;
  std::vector<double> prepare_us;
  int64_t syncs = 0;
  int64_t sync_ns = 0;
  for (auto _ : state) {
    const int64_t syncs_before = meter.calls.load();
    const int64_t sync_ns_before = meter.wait_ns.load();
    const auto start = std::chrono::steady_clock::now();
    auto run = f.store->PrepareFresh(f.Spec("parent"));
    if (!run.ok()) {
      state.SkipWithError(run.error().Message().c_str());
      return;
    }
    const auto prepared = std::chrono::steady_clock::now();
    agent::SubagentOutcome outcome{(*run)->Ref, "completed", "", "", false};
    if (Error err = f.store->SaveOutcome(run->get(), outcome)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    const auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    prepare_us.push_back(std::chrono::duration<double, std::micro>(prepared - start).count());
    syncs += meter.calls.load() - syncs_before;
    sync_ns += meter.wait_ns.load() - sync_ns_before;
    state.PauseTiming();
    (void)(*run)->Release();
    state.ResumeTiming();
  }
  meter.skip.store(false);
  Percentiles(state, prepare_us, "prepare_");
  Percentiles(state, std::move(us));
  const double n = static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
  state.counters["syncs_per_op"] = static_cast<double>(syncs) / n;
  state.counters["sync_us_per_op"] = static_cast<double>(sync_ns) / 1000.0 / n;
}
BENCHMARK(BM_PrepareFreshAndSaveOutcome)
    ->ArgName("fsync")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

void BM_LineageTwentyDeep(benchmark::State& state) {
  Fixture f;
  std::map<std::string, std::string> parents;
  for (int i = 1; i <= 20; ++i) parents["s" + std::to_string(i)] = "s" + std::to_string(i - 1);
  parents["s0"] = "";
  f.store->WithParentCatalog([&parents](const Context&, const std::string& id) -> Result<std::string> {
    auto it = parents.find(id);
    return it == parents.end() ? std::string() : it->second;
  });
  for (auto _ : state) {
    Result<bool> ok = f.store->isAncestorSession("s0", "s20");
    if (!ok.ok() || !*ok) {
      state.SkipWithError("the root is not an ancestor");
      return;
    }
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_LineageTwentyDeep)->Unit(benchmark::kMicrosecond);

void BM_PageOneMebibyteAnswer(benchmark::State& state) {
  Fixture f;
  auto run = f.store->PrepareFresh(f.Spec("parent"));
  if (!run.ok()) {
    state.SkipWithError(run.error().Message().c_str());
    return;
  }
  std::string answer;
  while (answer.size() < (1u << 20)) answer += "a line of the retained answer, with some words in it.\n";
  answer.resize(1u << 20);
  provider::Message m;
  m.role = "assistant";
  m.content = answer;
  m.id = agent::NewMessageID();
  auto* recorder = dynamic_cast<agent::SessionEventRecorder*>((*run)->Persistence.get());
  if (!recorder || recorder->RecordSessionMessages(Background(), "answer", {m}) || f.store->SaveCompleted(run->get()) ||
      (*run)->Release()) {
    state.SkipWithError("recording the answer failed");
    return;
  }
  const std::string ref = (*run)->Ref;
  const Context ctx = agent::WithParentSession(Background(), "parent");
  for (auto _ : state) {
    // A store of its own each round, so the first page reads the answer
    // from the child session as a parent's first call does.
    state.PauseTiming();
    auto store = agent::NewSubagentStore(std::make_shared<subagentpersist::Store>(*f.service->Subagents()));
    auto tool = agent::NewSubagentResultTool(store, f.root);
    state.ResumeTiming();
    size_t read = 0;
    for (int64_t offset = 0; offset < static_cast<int64_t>(answer.size()); offset += 12288) {
      Result<std::string> page = tool->Execute(
          ctx, R"({"ref":")" + ref + R"(","offset_bytes":)" + std::to_string(offset) + R"(,"limit_bytes":12288})");
      if (!page.ok()) {
        state.SkipWithError(page.error().Message().c_str());
        return;
      }
      read += page->size();
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_PageOneMebibyteAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
