// Confinement costs per command: the plan and profile of a plain repository
// (aim: 1 ms or less) and of a repository with 129 linked worktrees and a
// 4,096-directory modules tree (aim: 50 ms or less), the walk for
// repositories below a workspace of 10,000 directories, which stops at its
// bound (aim: 10 ms or less), and `true` run through bubblewrap (aim: 10 ms
// or less; with the network on it also passes tarnwick-sandbox-exec).
//
// The network of a confined command: `true` behind the forwarder
// (tarnwick-sandbox-net and slirp4netns; aim: within 15 ms of `true` with
// the host's network, host_loopback = true), and a download of 100 MB from
// a host outside through it (aim: 80% or more of the unconfined download's
// throughput). These run as root in network namespaces the bench makes
// (testing/netns.h): the host outside is a namespace of its own, and
// nothing leaves the machine.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proc/command.h"
#include "sandbox/bwrap.h"
#include "sandbox/git_metadata.h"
#include "sandbox/profile.h"
#include "sandbox/wrap.h"
#include "testing/netns.h"

namespace {

namespace fs = std::filesystem;
using tw::sandbox::Confinement;

// A temporary directory removed at the end of the benchmark.
struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tw-sandbox-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(path); }
  std::string path;
};

void MakeRepository(const std::string& w) {
  for (const char* d : {"/.git/hooks", "/.git/objects", "/.git/refs/heads", "/src"}) fs::create_directories(w + d);
  std::ofstream(w + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(w + "/.git/config") << "[core]\n";
}

Confinement WorkspaceSpec(const std::string& w) {
  return Confinement{.mode = "enforce", .write_roots = {w}, .network = false, .minimal_writes = true};
}

void BM_PlainRepositoryProfile(benchmark::State& state) {
  Scratch s;
  MakeRepository(s.path + "/w");
  Confinement confinement = WorkspaceSpec(s.path + "/w");
  for (auto _ : state) benchmark::DoNotOptimize(tw::sandbox::seatbeltProfile(confinement));
}
BENCHMARK(BM_PlainRepositoryProfile)->Unit(benchmark::kMicrosecond);

void BM_LargeRepositoryProfile(benchmark::State& state) {
  Scratch s;
  std::string w = s.path + "/w";
  MakeRepository(w);
  for (int i = 0; i < 129; ++i) fs::create_directories(w + "/.git/worktrees/t" + std::to_string(i));
  // 16 x 16 x 16 directories below modules, 64 of them submodule git directories.
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 16; ++b) {
      for (int c = 0; c < 15; ++c) {
        fs::create_directories(w + "/.git/modules/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" +
                               std::to_string(c));
      }
      if (b % 4 == 0) std::ofstream(w + "/.git/modules/a" + std::to_string(a) + "/b" + std::to_string(b) + "/HEAD");
    }
  }
  Confinement confinement = WorkspaceSpec(w);
  for (auto _ : state) {
    tw::sandbox::ConfinementPlan plan = tw::sandbox::planConfinement(confinement);
    benchmark::DoNotOptimize(tw::sandbox::seatbeltProfile(plan));
    benchmark::DoNotOptimize(tw::sandbox::bwrapArgs(plan, "3"));
  }
}
BENCHMARK(BM_LargeRepositoryProfile)->Unit(benchmark::kMillisecond);

void BM_RepositoryWalk(benchmark::State& state) {
  Scratch s;
  std::string w = s.path + "/w";
  MakeRepository(w);
  // 10 x 10 x 10 x 10 directories, a repository in a few of them.
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        for (int d = 0; d < 10; ++d) {
          fs::create_directories(w + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c) +
                                 "/d" + std::to_string(d));
        }
      }
      MakeRepository(w + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/repo");
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(tw::sandbox::findRepositoriesBelow({w}));
}
BENCHMARK(BM_RepositoryWalk)->Unit(benchmark::kMillisecond);

constexpr int64_t kDownloadBytes = 100 << 20;

// The client of the download, this program started again: connects to
// TW_SANDBOX_BENCH_DOWNLOAD ("ip port") and reads to the end; when it read
// kDownloadBytes, prints the seconds from before the connection to the end
// and exits 0.
const int download_client = [] {
  const char* target = std::getenv("TW_SANDBOX_BENCH_DOWNLOAD");
  if (target == nullptr) return 0;
  // Never from the machine's own network namespace (the bench names it):
  // the host outside is only in the bench's.
  struct stat own{};
  const char* machine = std::getenv("TW_SANDBOX_BENCH_MACHINE_NETNS");
  if (machine == nullptr || ::stat("/proc/self/ns/net", &own) != 0 ||
      std::to_string(own.st_ino) == std::string(machine)) {
    _exit(6);
  }
  char ip[64] = {};
  int port = 0;
  if (std::sscanf(target, "%63s %d", ip, &port) != 2) _exit(2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* a = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, ip, &a->sin_addr) == 1) {
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, ip, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  }
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) _exit(3);
  static char buf[1 << 20];
  int64_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) _exit(4);
    got += n;
  }
  if (got != kDownloadBytes) _exit(5);
  std::printf("%.9f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::fflush(stdout);
  _exit(0);
}();

// The whole bench runs again in a network namespace of its own where it
// can (as root), before any thread is started, so that every process it
// starts is there too: loopback up, and a host outside behind a link of
// its own (Outside). The namespace's first line, "" where the bench runs
// in it, or why it cannot.
const std::string own_network = [] {
  if (std::getenv("TW_SANDBOX_BENCH_IN_NETNS") != nullptr) return std::string();
  if (std::string why = tw::testing::OwnNetnsUnavailable(); !why.empty()) return why;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  std::vector<std::string> argv = {
      "unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh", tw::testing::SelfPath()};
  struct stat machine{};
  if (::stat("/proc/self/ns/net", &machine) != 0) return std::string("no /proc/self/ns/net");
  ::setenv("TW_SANDBOX_BENCH_MACHINE_NETNS", std::to_string(machine.st_ino).c_str(), 1);
  if (!args.empty()) argv.insert(argv.end(), args.begin() + 1, args.end());
  std::vector<char*> av;
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  ::setenv("TW_SANDBOX_BENCH_IN_NETNS", "1", 1);
  ::execvp(av[0], av.data());
  return std::string("unshare -n could not be started");
}();

std::string OwnNetwork() {
  return own_network;
}

tw::testing::OutsideHost& Outside() {
  static tw::testing::OutsideHost* host = new tw::testing::OutsideHost();
  return *host;
}

// 0: no network; 1: the host's network (host_loopback); 2: the forwarder's.
Confinement NetworkSpec(const std::string& w, int64_t network) {
  Confinement confinement = WorkspaceSpec(w);
  confinement.network = network != 0;
  confinement.host_loopback = network == 1;
  return confinement;
}

// Runs argv as the shell tool starts it, confined as given (unconfined when
// the mode is not "enforce"), its standard output into out when given;
// false when it failed.
bool RunAs(const std::vector<std::string>& argv, const Confinement& confinement, std::string* out = nullptr) {
  // The filter's descriptor lives as long as w.
  tw::sandbox::WrappedArgs w = tw::sandbox::CommandArgs(argv, confinement);
  std::vector<std::string> rest(w.args.begin() + 1, w.args.end());
  tw::proc::Cmd cmd = tw::proc::Command(w.args[0], rest);
  cmd.inherit_fd = tw::sandbox::InheritFdNumber(w.inherit_fd);
  cmd.new_session = true;
  cmd.parent_death_signal = SIGKILL;
  if (out == nullptr) return !cmd.Run();
  tw::Result<std::string> text = cmd.Output();
  if (!text.ok()) return false;
  *out = *text;
  return true;
}

void BM_TrueThroughBubblewrap(benchmark::State& state) {
  if (!tw::sandbox::Available()) {
    state.SkipWithError("bubblewrap cannot confine on this machine");
    return;
  }
  // All in the bench's own namespace where it can make one, so that the
  // figures compare; the forwarder's needs it.
  if (std::string why = OwnNetwork(); !why.empty() && state.range(0) == 2) {
    state.SkipWithError(why.c_str());
    return;
  }
  Scratch s;
  MakeRepository(s.path + "/w");
  Confinement confinement = NetworkSpec(s.path + "/w", state.range(0));
  for (auto _ : state) {
    if (!RunAs({"/usr/bin/true"}, confinement)) state.SkipWithError("confined true failed");
  }
}
// The host's network first: the forwarder's figure is measured against it.
BENCHMARK(BM_TrueThroughBubblewrap)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

// A server on the host outside that sends kDownloadBytes to each
// connection, one at a time, until it is destroyed.
class DownloadServer {
 public:
  explicit DownloadServer(const std::string& ip) : listener_(ip, Outside().netns()) {
    if (listener_.port() == 0) return;
    thread_ = std::thread([this] {
      static char buf[1 << 20];
      while (!stop_.load()) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        for (int64_t left = kDownloadBytes; left > 0;) {
          ssize_t n = ::write(c, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          left -= n;
        }
        ::close(c);
      }
    });
  }
  ~DownloadServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  tw::testing::AnyAddressListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 100 MB from the host outside (IPv4): 0 unconfined, 2 through the
// forwarder. The time is the transfer's, from before the connection to its
// end, as the client measures it: the confined start is the benchmark
// above.
void BM_DownloadFromOutside(benchmark::State& state) {
  if (std::string why = OwnNetwork(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (!Outside().error().empty()) {
    state.SkipWithError(Outside().error().c_str());
    return;
  }
  if (state.range(0) != 0 && !tw::sandbox::Available()) {
    state.SkipWithError("bubblewrap cannot confine on this machine");
    return;
  }
  DownloadServer server(tw::testing::kOutsideIPv4);
  if (server.port() == 0) {
    state.SkipWithError("no server on the host outside");
    return;
  }
  Scratch s;
  MakeRepository(s.path + "/w");
  Confinement confinement = NetworkSpec(s.path + "/w", state.range(0));
  if (state.range(0) == 0) confinement.mode = "off";
  const std::vector<std::string> argv = {
      "env",
      "TW_SANDBOX_BENCH_DOWNLOAD=" + std::string(tw::testing::kOutsideIPv4) + " " + std::to_string(server.port()),
      tw::testing::SelfPath()};
  for (auto _ : state) {
    std::string seconds;
    if (!RunAs(argv, confinement, &seconds)) {
      state.SkipWithError("the download failed");
      break;
    }
    state.SetIterationTime(std::atof(seconds.c_str()));
  }
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}
BENCHMARK(BM_DownloadFromOutside)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
