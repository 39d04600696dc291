// The machine listings over large stores, in process as the commands run
// them: `session list --json` over 1,000 ready sessions (summaries from the
// catalogue; aim: under 250 ms), `task list --json` over 1,000 sessions with
// 10 job records each (aim: under 300 ms), and `doctor catalogs`' look at a
// catalog of about 1 GB, which must stay within its 2-second budget
// (the integrity check is interrupted when the budget ends).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/path.h"
#include "cli/machine_identity.h"
#include "cli/session_service.h"
#include "cli/task_machine.h"
#include "config/paths.h"
#include "jobs/jobs.h"
#include "projectiondb/projectiondb.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Used both to seed the store and to check the listings: BM_SessionList expects 1,000 entries and
// BM_TaskList 1,000 * 10 = 10,000, so changing either constant changes the setup and the checks
// together.
constexpr int kSessions = 1000;
constexpr int kJobsPerSession = 10;

// Members are initialised in declaration order, so the temporary home is in place before
// SessionDir() is evaluated. Keep home first. The constructor body then fills that directory.
struct Store {
  tw::testing::TempHome home;
  std::string dir = tw::config::SessionDir();
  std::string key = std::string(32, 'k');
  Store() {
    std::shared_ptr<tw::session::Service> svc = tw::cli::cliSessionService(dir);
    for (int i = 0; i < kSessions; ++i) {
      tw::session::CreateOptions co;
      // The offset gives each ID six digits, bench-100000 to bench-100999, so sorting by name
      // matches the order of creation.
      co.session_id = "bench-" + std::to_string(100000 + i);
      auto s = svc->Persistence()->Create(co);
      // A session that cannot be created gets no events and no job files. The count checks in the
      // benchmarks are what make a short store visible.
      if (!s.ok()) continue;
      tw::session::Batch b;
      b.operation_id = "seed";
      b.turn_id = "turn-1";
      // One whole turn goes in as a single batch, from turn/start to a completed turn/end, so the
      // session has no turn left open when it is closed.
      for (const auto& [kind, payload] : std::vector<std::pair<std::string, std::string>>{
               {"turn/start", R"({"status":"in_progress"})"},
               {"message/complete", R"({"message":{"role":"user","id":"m0","content":"refactor the parser"}})"},
               {"message/complete", R"({"message":{"role":"assistant","id":"m1","content":"done"}})"},
               {"turn/end", R"({"status":"completed"})"}}) {
        tw::session::Event e;
        e.kind = kind;
        e.payload = tw::json::RawMessage(payload);
        b.events.push_back(std::move(e));
      }
      (void)(*s)->Append(tw::Background(), b);
      (void)(*s)->Close(tw::Background());
      (void)svc->Query()->RefreshMetadata(tw::Background(), svc->HostID(), co.session_id);
      // Job records are written straight into the session's artifact directory as JSON files. No
      // job is run to produce them.
      const std::string jobs = tw::jobs::ArtifactDir(tw::JoinPath(svc->Persistence()->Root(), co.session_id));
      fs::create_directories(jobs);
      for (int j = 0; j < kJobsPerSession; ++j) {
        // The addition binds tighter than the stream operator, so j = 3 writes startedAt
        // 1772359200003. The temporary stream is closed at the end of the statement, before the
        // next file is opened.
        std::ofstream(tw::JoinPath(jobs, "task-" + std::to_string(j) + ".json"))
            << R"({"id":"task-)" << j << R"(","kind":"task","status":"done","startedAt":)" << 1772359200000 + j
            << R"(,"finishedAt":1772359300000,"artifactComplete":true,"logPath":"task.log","mutationEvidenceVersion":1})";
      }
    }
  }
};

// The static is built on the first call and shared by the three benchmarks. Each calls this before
// its timed loop, so the seeding is not measured, even when the library runs a function more than
// once.
Store& store() {
  static Store* s = new Store;
  return *s;
}

void BM_SessionList(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto list = tw::cli::machineSessions(s.dir, s.key);
    if (!list.ok() || list->size() != kSessions) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SessionList)->Unit(benchmark::kMillisecond);

void BM_TaskList(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto tasks = tw::cli::machineTasks(s.dir, "", s.key);
    if (!tasks.ok() || tasks->size() != kSessions * kJobsPerSession) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_TaskList)->Unit(benchmark::kMillisecond);

// A catalog of about 1 GB looked at within the doctor's 2-second budget.
void BM_DoctorInspectLargeCatalog(benchmark::State& state) {
  // Only the temporary home is used here, but when this benchmark runs alone the call still seeds
  // the sessions first.
  Store& s = store();
  const std::string path = s.home.Join("large.sqlite");
  // The catalog is built once and reused if the function runs again in this process. Its 260,000
  // rows of 4,000 random bytes come to 1.04 GB before SQLite's own overhead.
  if (!fs::exists(path)) {
    tw::projectiondb::Options o;
    o.Path = path;
    o.NoSync = true;
    o.Migrations = {{1, [](const tw::Context&, tw::projectiondb::Tx& tx) {
                       return tx.Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, b BLOB)");
                     }}};
    auto h = tw::projectiondb::Open(tw::Background(), o);
    if (!h.ok()) {
      state.SkipWithError("cannot make the catalog");
      return;
    }
    (void)h->db->Exec(tw::Background(),
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 260000) "
                      "INSERT INTO blobs(b) SELECT randomblob(4000) FROM c");
    // The handle is closed before the loop, so Inspect works from the path alone and not beside
    // this connection.
    h->db->Close();
  }
  for (auto _ : state) {
    // A new deadline is made for each iteration, just before the clock is read, so an earlier pass
    // cannot use up a later one's two seconds.
    auto [ctx, cancel] = tw::WithTimeout(tw::Background(), std::chrono::seconds(2));
    const auto start = std::chrono::steady_clock::now();
    tw::projectiondb::Inspection in = tw::projectiondb::Inspect(ctx, path);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    // The extra 200 ms leaves room for the interrupted check to return after the deadline: 2.1 s
    // reports 1, while 2.2 s reports 0.
    state.counters["within_budget"] = took < std::chrono::milliseconds(2200) ? 1 : 0;
    state.counters["bytes"] = static_cast<double>(in.size);
  }
}
BENCHMARK(BM_DoctorInspectLargeCatalog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
