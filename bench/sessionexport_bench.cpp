// The session export document over a stored session of 10,000 messages
// (user turns, answers, tool calls with their results). The store is
// written by a child process of this program, so that the peak resident
// size this process reports is the export's own.
// Aims: one export < 3 s and a peak RSS < 50 MB. first_walk_s is the first
// read of the session, which builds its history index; export_s is an
// export after it; walk_s one walk of the session alone.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "session/commit.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/recent_snapshot.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "sessionexport/document.h"

extern char** environ;

namespace {

using namespace tw;
namespace fs = std::filesystem;

constexpr int kMessages = 10000;
constexpr const char* kMakeEnv = "TW_SESSIONEXPORT_BENCH_MAKE";

std::string quote(const std::string& s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

// Writes session "s1" with kMessages messages under root; in the child.
int makeStore(const std::string& root) {
  auto service = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  session::CreateOptions o;
  o.session_id = "s1";
  o.cwd = root;
  auto rt = service->Create(Background(), o);
  if (!rt.ok()) {
    fprintf(stderr, "create: %s\n", rt.error().Message().c_str());
    return 1;
  }
  int n = 0;
  for (int turn = 0; n < kMessages; ++turn) {
    session::Batch b;
    b.operation_id = "turn-" + std::to_string(turn);
    auto add = [&](const std::string& m) {
      session::Event e;
      e.kind = "message/complete";
      e.payload = json::RawMessage(R"({"message":)" + m + "}");
      b.events.push_back(std::move(e));
      ++n;
    };
    const std::string t = std::to_string(turn);
    add(R"({"role":"user","id":"u)" + t + R"(","content":)" + quote("Please look at file " + t + " and fix it.") + "}");
    add(R"({"role":"assistant","id":"a)" + t + R"(","content":"Reading it.","tool_calls":[{"id":"c)" + t +
        R"(","name":"read_file","arguments":"{\"path\":\"f.txt\"}"}]})");
    add(R"({"role":"tool","id":"r)" + t + R"(","tool_call_id":"c)" + t + R"(","name":"read_file","content":)" +
        quote(std::string(1500, static_cast<char>('a' + turn % 26)) + "\n") + "}");
    add(R"({"role":"assistant","id":"d)" + t + R"(","content":)" +
        quote("Fixed.\n\n```cpp\nint main() { return " + t + "; }\n```\n") + "}");
    if (auto c = (*rt)->Session()->Append(Background(), b); !c.ok()) {
      fprintf(stderr, "append: %s\n", c.error().Message().c_str());
      return 1;
    }
  }
  if ((*rt)->Session()->Flush(Background()).error) return 1;
  if (service->Close(Background(), "local", "s1")) return 1;
  return service->Shutdown(Background()) ? 1 : 0;
}

int64_t peakRSS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<int64_t>(u.ru_maxrss) * 1024;
}

void BM_Export10000Messages(benchmark::State& state) {
  // Started as the store maker, the program writes the store and exits.
  if (const char* dir = getenv(kMakeEnv); dir != nullptr) _exit(makeStore(dir));
  const char* tmp = getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sessionexport-bench-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string env = std::string(kMakeEnv) + "=" + root;
  char* child_env[] = {const_cast<char*>(env.c_str()), nullptr};
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, child_env) != 0 || waitpid(pid, &status, 0) < 0 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError("the store maker failed");
    return;
  }
  auto service = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  // The session walk alone, which an export makes twice: the first one of
  // a session also builds its history index.
  double walk_seconds[2] = {0, 0};
  for (double& walk : walk_seconds) {
    auto snap = service->Query()->CaptureExportSnapshot(Background(), "local", "s1");
    const auto start = std::chrono::steady_clock::now();
    if (snap.ok()) {
      (void)service->Query()->VisitExportMessagesForRef(
          Background(), "local", "s1", [](const session::PersistentMessage&) { return Error{}; }, *snap);
    }
    walk = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const int64_t rss_before = peakRSS();
  double seconds = 0;
  int64_t records = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string out = JoinPath(root, "export-" + std::to_string(runs++));
    const auto start = std::chrono::steady_clock::now();
    auto snap = service->Query()->CaptureExportSnapshot(Background(), "local", "s1");
    if (!snap.ok()) {
      state.SkipWithError(snap.error().Message().c_str());
      break;
    }
    auto doc = sessionexport::Build(Background(), *service->Query(), out, *snap);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!doc.ok()) {
      state.SkipWithError(doc.error().Message().c_str());
      break;
    }
    records = doc->records;
    std::error_code ec;
    fs::remove_all(out, ec);
  }
  state.counters["export_s"] = runs > 0 ? seconds / runs : 0;
  state.counters["first_walk_s"] = walk_seconds[0];
  state.counters["walk_s"] = walk_seconds[1];
  state.counters["items"] = static_cast<double>(records);
  state.counters["peak_rss_mb"] = static_cast<double>(peakRSS()) / (1024 * 1024);
  state.counters["rss_growth_mb"] = static_cast<double>(peakRSS() - rss_before) / (1024 * 1024);
  (void)service->Shutdown(Background());
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_Export10000Messages)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
