// The resume catalog over 2,000 stored sessions: listing them and matching
// a query, in process (the chat's "/resume" and its completion) and as the
// built program meets it (`run --resume <query>` from exec to exit, no match
// so nothing is built). Aim: listed and matched within 200 ms.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/resume_target.h"
#include "cli/session_service.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace testing = tw::testing;

constexpr int kSessions = 2000;

struct Catalog {
  testing::TempHome home;
  std::string ws;
  std::string dir;
  Catalog() {
    ws = home.Join("ws");
    fs::create_directories(ws);
    fs::current_path(ws);
    dir = tw::cli::resolveCLISessionDir(ws);
    std::shared_ptr<tw::session::Service> svc = tw::cli::cliSessionService(dir);
    for (int i = 0; i < kSessions; ++i) {
      tw::session::CreateOptions co;
      co.session_id = "bench-" + std::to_string(100000 + i);
      auto s = svc->Persistence()->Create(co);
      if (!s.ok()) continue;
      tw::session::Batch b;
      b.operation_id = "seed";
      tw::session::Event e;
      e.kind = "message/complete";
      e.payload =
          tw::json::RawMessage(R"({"message":{"role":"user","id":"m0","content":)" +
                               tw::json::Quote("refactor module " + std::to_string(i) + " of the parser") + "}}");
      b.events.push_back(std::move(e));
      (void)(*s)->Append(tw::Background(), b);
      (void)(*s)->Close(tw::Background());
      (void)svc->Query()->RefreshMetadata(tw::Background(), svc->HostID(), co.session_id);
    }
  }
};

Catalog& catalog() {
  static Catalog* c = new Catalog;
  return *c;
}

void BM_ListAndMatch(benchmark::State& state) {
  Catalog& c = catalog();
  for (auto _ : state) {
    std::vector<tw::cli::resumeEntry> listed = tw::cli::resumeEntries(c.dir);
    // A query that matches nothing compares every kept entry.
    auto found = tw::cli::resolveSessionQuery(c.dir, "no such errand");
    if (listed.size() < 10 || found.ok()) state.SkipWithError("the catalog is not as seeded");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ListAndMatch)->Unit(benchmark::kMillisecond);

// From exec to exit: a query that matches nothing reads the whole catalog.
void BM_RunResumeQuery(benchmark::State& state) {
  Catalog& c = catalog();
  for (auto _ : state) {
    testing::CommandResult r =
        testing::RunCommand({TARNWICK_BIN, "run", "--resume", "no such errand", "task"}, "", c.ws);
    if (r.exit_code() != 1) state.SkipWithError("the query did not fail as expected");
    benchmark::DoNotOptimize(r.err);
  }
}
BENCHMARK(BM_RunResumeQuery)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
