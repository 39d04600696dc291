// The cc-switch import's read of 500 switched-on servers through the real
// sqlite3 program: the column check, the JSON query and the conversion of
// every row (aim: 200 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/mcp_edits.h"
#include "proc/command.h"

namespace {

// Creates a temporary database with the sqlite3 command and times loading it through the config
// code. The database is made once before the loop, and an empty path reports that sqlite3 failed,
// which skips the benchmark.
std::string MakeDatabase() {
  char tmpl[] = "/tmp/tw-ccswitch-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string db = dir + "/cc-switch.db";
  std::string sql =
      "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT, server_config TEXT, enabled_tarnwick INTEGER);"
      "BEGIN;";
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO mcp_servers VALUES ('srv-" + n + "', 'Server " + n +
           "', '{\"type\":\"stdio\",\"command\":\"npx\",\"args\":[\"-y\",\"@example/server-" + n +
           "\",\"--root\",\"/tmp\"],\"env\":{\"LOG_LEVEL\":\"info\"},\"startup_timeout_seconds\":30}', 1);";
  }
  // A single transaction holds all the inserts; otherwise SQLite would commit each of the 500 rows
  // separately.
  sql += "COMMIT;";
  tw::proc::Cmd cmd = tw::proc::Command("sqlite3", {db, sql});
  if (!cmd.Output().ok()) return "";
  return db;
}

void BM_LoadCCSwitch500(benchmark::State& state) {
  const std::string db = MakeDatabase();
  if (db.empty()) {
    state.SkipWithError("sqlite3 could not make the database");
    return;
  }
  for (auto _ : state) {
    auto r = tw::config::loadCCSwitchMCPDB(db);
    // Every row was inserted with its enabled column at 1, so any other count means rows were lost
    // in the load.
    if (!r.ok() || r->size() != 500) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // The database is alone in its temporary directory, so removing the parent clears everything.
  std::filesystem::remove_all(std::filesystem::path(db).parent_path());
}
BENCHMARK(BM_LoadCCSwitch500)->Unit(benchmark::kMillisecond);

}  // namespace
