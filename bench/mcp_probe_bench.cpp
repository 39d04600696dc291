// The readiness probe of `tarnwick mcp add` and `mcp install`
// (probeMCPReadiness) on the real server-everything of testing/mcp-peers,
// beside that server's own start: node started with bare pipes, its answer
// to initialize and to tools/list. Our share is the difference (the
// configuration read, the launch settings, the private host's start,
// handshake, listing and close); the aim is under 50 ms.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/mcp_command.h"
#include "config/config.h"
#include "proc/command.h"
#include "proc/group.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"

namespace {

using namespace std::chrono;

// Reads lines from fd until one holds `want`; false on end or 30 s silence.
bool readUntil(int fd, std::string& buf, const std::string& want) {
  for (;;) {
    if (size_t at = buf.find(want); at != std::string::npos) {
      buf.erase(0, buf.find('\n', at) == std::string::npos ? buf.size() : buf.find('\n', at) + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) < 1) return false;
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// server-everything from exec to its tools/list answer, over bare pipes.
double serverStartMs(const std::string& script) {
  const auto begin = steady_clock::now();
  tw::proc::Cmd cmd = tw::proc::Command("node", {script});
  tw::proc::SetProcessGroupKill(cmd);
  auto in = cmd.StdinPipe();
  auto out = cmd.StdoutPipe();
  if (!in.ok() || !out.ok() || cmd.Start()) return -1;
  std::string buf;
  const bool ok =
      writeAll(in->get(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
                          "\n") &&
      readUntil(out->get(), buf, R"("id":1)") &&
      writeAll(in->get(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                          "\n") &&
      readUntil(out->get(), buf, R"("id":2)");
  const double ms = duration<double, std::milli>(steady_clock::now() - begin).count();
  in->Reset();
  (void)cmd.process().SignalGroup(SIGKILL);
  char chunk[8192];
  while (::read(out->get(), chunk, sizeof chunk) > 0) {
  }
  (void)cmd.Wait();
  return ok ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_MCPProbeEverything(benchmark::State& state) {
  const std::string script = tw::testing::MCPPeerScript("@modelcontextprotocol/server-everything");
  if (script.empty()) {
    state.SkipWithError("server-everything missing (cd testing/mcp-peers && npm ci)");
    return;
  }
  tw::testing::TempHome home;
  home.WriteFile("ws/.keep", "");
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(home.Join("ws").c_str()) != 0) {
    state.SkipWithError("no workspace");
    return;
  }
  tw::config::PluginEntry entry;
  entry.name = "everything";
  entry.command = "node";
  entry.args = {script};
  std::vector<double> probe, server;
  for (auto _ : state) {
    const auto begin = steady_clock::now();
    auto [result, err] = tw::cli::probeMCPReadiness(entry);
    const double ms = duration<double, std::milli>(steady_clock::now() - begin).count();
    if (err || result.State != "ready") {
      state.SkipWithError(("probe: " + result.Message).c_str());
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    probe.push_back(ms);
    state.PauseTiming();
    const double s = serverStartMs(script);
    state.ResumeTiming();
    if (s < 0) {
      state.SkipWithError("server-everything did not answer over bare pipes");
      break;
    }
    server.push_back(s);
  }
  state.counters["probe_ms"] = median(probe);
  state.counters["server_start_ms"] = median(server);
  state.counters["our_share_ms"] = median(probe) - median(server);
  (void)::chdir(cwd);
}
BENCHMARK(BM_MCPProbeEverything)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
