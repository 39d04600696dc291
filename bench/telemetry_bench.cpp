// The usage counters' costs on the user's path:
//  - a turn end's pending file in a full directory of 64 files (one listing,
//    the oldest dropped, one small write and rename). Aim: < 2 ms.
//  - how long a process takes to end after its work while its flush talks to
//    a collector that never answers (the flush is awaited by nobody).
//    Aim: < 50 ms.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/environment.h"
#include "telemetry/client.h"
#include "telemetry/telemetry.h"

namespace {

std::string tempHome() {
  char tmpl[] = "/tmp/tw-telemetry-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

void BM_AppendPendingAt64Files(benchmark::State& state) {
  const std::string home = tempHome();
  const std::vector<tw::telemetry::Counter> counters = {
      {"turns", "count", 1}, {"cli_exit", "success", 1}, {"finish_reason", "stop", 1}, {"cache_hit", "90_100", 1}};
  for (int i = 0; i < 64; ++i) (void)tw::telemetry::appendPending(home, "1.0.0", "linux", counters);
  for (auto _ : state) (void)tw::telemetry::appendPending(home, "1.0.0", "linux", counters);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_AppendPendingAt64Files)->Unit(benchmark::kMillisecond);

int64_t monoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A child process starts counting against a silent collector, takes note of
// the moment its work is done (the request has arrived) and exits as a
// program does; the parent measures from that moment to the child's end.
void BM_ExitWithSilentCollector(benchmark::State& state) {
  const std::string home = tempHome();
  double total_ms = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) break;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int ls = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      ::bind(ls, reinterpret_cast<sockaddr*>(&addr), len);
      ::listen(ls, 4);
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
      (void)tw::env::Set("TARNWICK_TELEMETRY_ENDPOINT", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
      std::filesystem::remove_all(home);
      std::filesystem::create_directories(home);
      auto r = tw::telemetry::Start({.mode = "on", .version = "1.0.0", .home = home, .cli_mode = "run"});
      int conn = ::accept(ls, nullptr, nullptr);
      char buf[256];
      (void)!::read(conn, buf, sizeof buf);
      const int64_t done = monoNanos();
      (void)!::write(fds[1], &done, sizeof done);
      std::exit(r ? 0 : 1);
    }
    ::close(fds[1]);
    int64_t done = 0;
    (void)!::read(fds[0], &done, sizeof done);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int64_t ended = monoNanos();
    total_ms += static_cast<double>(ended - done) / 1e6;
  }
  state.counters["exit_ms"] = benchmark::Counter(total_ms / static_cast<double>(state.iterations()));
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ExitWithSilentCollector)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
