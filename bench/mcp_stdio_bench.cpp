// MCP over stdio, against the scripted server of testing/mcp:
//   - one echo tool call round trip on a live session (aim: p50 < 150 µs);
//   - eight callers on one session (aim: > 10,000 calls/s together);
//   - reading and decoding one 8 MB message line (aim: < 100 ms);
//   - a server start through the stdio endpoint and the session handshake,
//     beside the same child started bare with its handshake (aim: < 5 ms
//     more, after the first start has filled the login-shell PATH cache);
//   - the first tool call of a process on a server whose command resolves
//     at once, while the user's login profile takes 300 ms: the call does
//     not wait for the profile (aim: within 5 ms of a bare start + call;
//     "/0" waits for the login shell's PATH first, as every first start
//     once did).
//
// Run from the Release tree: build/bench/mcp_stdio_bench.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "mcpwire/conn.h"
#include "mcpwire/jsonrpc.h"
#include "mcpwire/session.h"
#include "plugin/session.h"
#include "plugin/spec.h"
#include "plugin/stdio.h"
#include "proc/command.h"
#include "proc/group.h"
#include "tool/builtin/login_path.h"

namespace tw {
namespace {

struct bareServer {
  proc::Cmd cmd;
  std::shared_ptr<mcpwire::Conn> conn;
  std::shared_ptr<mcpwire::Session> session;

  bareServer() {
    cmd = proc::Command(TW_MCP_SCRIPTED_SERVER, {"{}"});
    proc::SetProcessGroupKill(cmd);
    auto in = cmd.StdinPipe();
    auto out = cmd.StdoutPipe();
    if (!in.ok() || !out.ok() || cmd.Start()) std::abort();
    conn = mcpwire::NewStdioConn(std::move(*out), std::move(*in));
    mcpwire::ClientOptions o;
    o.version = "bench";
    Result<std::shared_ptr<mcpwire::Session>> s = mcpwire::Session::Connect(Background(), conn, o);
    if (!s.ok()) std::abort();
    session = *s;
  }
  ~bareServer() {
    session->Close();
    (void)cmd.Wait();
  }
};

constexpr std::string_view kEcho = R"({"name":"echo","arguments":{"message":"hi"}})";

void BM_EchoRoundTrip(benchmark::State& state) {
  bareServer srv;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> r = srv.session->Call(Background(), "tools/call", kEcho);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_EchoRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_EightCallersOneSession(benchmark::State& state) {
  bareServer srv;
  constexpr int kCallers = 8;
  constexpr int kEach = 2000;
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) (void)srv.session->Call(Background(), "tools/call", kEcho);
      });
    }
    for (auto& c : callers) c.join();
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCallers * kEach, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EightCallersOneSession)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightMegabyteLine(benchmark::State& state) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
  line += std::string(8 << 20, 'a');
  line += "\"}]}}\n";
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    int back[2];
    if (::pipe2(back, O_CLOEXEC) != 0) std::abort();
    std::shared_ptr<mcpwire::Conn> conn =
        mcpwire::NewStdioConn(fileutil::UniqueFd(fds[0]), fileutil::UniqueFd(back[1]));
    std::thread writer([&, fd = fds[1]] {
      size_t off = 0;
      while (off < line.size()) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    Result<std::string> got = conn->Read();
    Result<std::vector<mcpwire::Message>> m = mcpwire::DecodeMessages(*got);
    benchmark::DoNotOptimize(m);
    writer.join();
    ::close(back[0]);
    if (!m.ok() || (*m)[0].result.size() < (8u << 20)) state.SkipWithError("line not read whole");
  }
}
BENCHMARK(BM_EightMegabyteLine)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartThroughTheEndpoint(benchmark::State& state) {
  plugin::Spec spec;
  spec.Name = "bench";
  spec.Command = TW_MCP_SCRIPTED_SERVER;
  spec.Args = {"{}"};
  // The first start asks the login shell once for the process.
  (void)plugin::cachedShellPATH(Background());
  for (auto _ : state) {
    Result<std::shared_ptr<plugin::sdkSessionTransport>> t =
        plugin::newSDKSessionTransport(Background(), "core-v1", spec);
    if (!t.ok() || !(*t)->call(Background(), "ping", "").ok()) state.SkipWithError("start failed");
    state.PauseTiming();
    (*t)->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartThroughTheEndpoint)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartBare(benchmark::State& state) {
  for (auto _ : state) {
    auto srv = std::make_unique<bareServer>();
    if (!srv->session->Call(Background(), "ping", "").ok()) state.SkipWithError("ping failed");
    state.PauseTiming();
    srv.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartBare)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstStdioCall(benchmark::State& state) {
  const bool wait_for_login_shell = state.range(0) == 0;
  std::string tmpl = "/tmp/mcp-stdio-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl.data());
  std::ofstream(home + "/.bash_profile") << "sleep 0.3\nPATH=\"/opt/profile/bin:$PATH\"\n";
  const char* old_home = std::getenv("HOME");
  const char* old_shell = std::getenv("SHELL");
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_shell = old_shell ? old_shell : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  plugin::Spec spec;
  spec.Name = "bench";
  spec.Command = TW_MCP_SCRIPTED_SERVER;
  spec.Args = {"{}"};
  for (auto _ : state) {
    state.PauseTiming();
    tool::builtin::ForgetLoginPATHs();
    state.ResumeTiming();
    // What the program's start does when a stdio server is configured.
    tool::builtin::StartLearningLoginPATH("");
    if (wait_for_login_shell) (void)plugin::cachedShellPATH(Background());
    Result<std::shared_ptr<plugin::sdkSessionTransport>> t =
        plugin::newSDKSessionTransport(Background(), "core-v1", spec);
    if (!t.ok() || !(*t)->call(Background(), "tools/call", kEcho).ok()) state.SkipWithError("call failed");
    state.PauseTiming();
    (*t)->close();
    // The profile ends before the next process is simulated.
    (void)plugin::cachedShellPATH(Background());
    state.ResumeTiming();
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  ::setenv("SHELL", saved_shell.c_str(), 1);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_FirstStdioCall)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tw
