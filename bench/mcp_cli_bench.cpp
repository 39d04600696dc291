// `tarnwick mcp list` of 200 configured servers, the whole process from
// exec to exit: the aim is under 30 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace {

// Builds a config of 200 plugin entries in a temporary home before timing starts, so each
// iteration measures only one child process run against it.
void BM_MCPList200(benchmark::State& state) {
  tw::testing::TempHome home;
  std::string toml;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    toml += "[[plugins]]\nname = \"server-" + n + "\"\ncommand = \"node\"\nargs = [\"/opt/mcp/server-" + n +
            ".js\", \"--root\", \"/srv/data\"]\n[plugins.env]\nAPI_TOKEN = \"secret-" + n + "\"\n";
  }
  home.WriteFile("home/.tarnwick/config.toml", toml, 0600);
  // The placeholder file gives the child an existing ws directory to run in.
  home.WriteFile("ws/.keep", "");
  const std::string ws = home.Join("ws");
  for (auto _ : state) {
    tw::testing::CommandResult r = tw::testing::RunCommand({TARNWICK_BIN, "mcp", "list"}, "", ws);
    // SkipWithError does not leave the body; the loop ends at its next check.
    if (r.exit_code() != 0) state.SkipWithError("the program failed");
    benchmark::DoNotOptimize(r.out);
  }
}
BENCHMARK(BM_MCPList200)->Unit(benchmark::kMillisecond);

}  // namespace
