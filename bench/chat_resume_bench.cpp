// The built chat resuming a stored session of real-sized turns (tool calls,
// their outputs and reasoning: about 6.7 KB a turn on disk) on a 100x30
// pseudo-terminal: from exec to the first frame with the composer, to the
// frame that shows the last answer, the chat's idle resident memory once it
// is drawn, and its peak against the size of the stored session.
// Aims: after 200 turns the last answer within 50 ms and idle RSS at most
// 30 MB; after 1,000 turns within 80 ms; after 2,000 turns peak RSS at most
// 1.5 x the stored session + 60 MB.
// BM_RunContinue: `tarnwick run --continue` on the same stored session, to
// its provider request (the open, comparable with the chat's) and to its
// exit after a one-word answer (and the exit tail: from the answer's last
// byte to the exit), with the run's peak RSS. Aims: at 2,000 turns the run
// to its request within 1.2 x the chat's open of the same session; an exit
// tail of at most 50 ms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/stored_session.h"
#include "testing/chat_screen.h"
#include "testing/http_server.h"
#include "testing/pty_terminal.h"
#include "testing/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace testing = tw::testing;
using namespace std::chrono;

struct StoredChat {
  testing::TempHome home;
  testing::TempDir ws;
  testing::ScriptedServer server;
  std::string id = "bench-long-session";
  int64_t stored_bytes = 0;
  explicit StoredChat(int turns) {
    home.WriteFile("home/.tarnwick/config.toml",
                   "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                       server.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                   0600);
    home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
    stored_bytes = tw::bench::SeedRealSizedSession(ws.path(), id, turns);
  }
  testing::PtyOptions Options(bool resume = true) const {
    testing::PtyOptions o;
    o.argv = {TARNWICK_BIN};
    if (resume) o.argv = {TARNWICK_BIN, "--resume", id};
    for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
    testing::PtyTerminal::SetEnv(o.env, "TERM", "xterm-256color");
    // No usage-statistics question before the chat.
    testing::PtyTerminal::SetEnv(o.env, "TARNWICK_TELEMETRY", "off");
    o.rows = 30;
    o.cols = 100;
    o.cwd = fs::canonical(ws.path()).string();
    return o;
  }
};

long statusKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void BM_ResumeToFirstFrame(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  StoredChat chat(turns);
  if (chat.stored_bytes == 0) {
    state.SkipWithError("no stored session");
    return;
  }
  const std::string last = "(turn " + std::to_string(turns - 1) + ").";
  long peak_kb = 0;
  long idle_kb = 0;
  std::vector<double> composer_ms;
  for (auto _ : state) {
    const auto begin = steady_clock::now();
    auto term = testing::PtyTerminal::Spawn(chat.Options());
    if (!term.ok()) {
      state.SkipWithError(term.error().Message().c_str());
      return;
    }
    if (!(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; }, seconds(60))) {
      state.SkipWithError("no composer");
      return;
    }
    composer_ms.push_back(duration<double, std::milli>(steady_clock::now() - begin).count());
    // The resumed conversation is on screen once its last answer is.
    if (!(*term)->WaitFrame([&](const testing::TermScreen& s) { return s.FindRow(last) >= 0; }, seconds(60))) {
      state.SkipWithError(("the last answer is not shown:\n" + (*term)->Screen().Dump()).c_str());
      return;
    }
    state.SetIterationTime(duration<double>(steady_clock::now() - begin).count());
    // Idle: the runtime is bound and the loop waits for keys.
    (void)(*term)->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); });
    std::this_thread::sleep_for(milliseconds(300));
    idle_kb = std::max(idle_kb, statusKB((*term)->pid(), "VmRSS:"));
    peak_kb = std::max(peak_kb, statusKB((*term)->pid(), "VmHWM:"));
    (*term)->Close(seconds(10));
  }
  std::sort(composer_ms.begin(), composer_ms.end());
  const double stored_mb = static_cast<double>(chat.stored_bytes) / (1024.0 * 1024.0);
  state.counters["KB/turn"] = static_cast<double>(chat.stored_bytes) / 1024.0 / turns;
  state.counters["stored_MB"] = stored_mb;
  if (!composer_ms.empty()) state.counters["composer_p50_ms"] = composer_ms[composer_ms.size() / 2];
  state.counters["idle_rss_MB"] = static_cast<double>(idle_kb) / 1024.0;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["rss_budget_MB"] = 1.5 * stored_mb + 60.0;
}
BENCHMARK(BM_ResumeToFirstFrame)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A headless run continuing the stored session: its own process, so that
// its peak RSS is its own.
void BM_RunContinue(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  StoredChat chat(turns);
  if (chat.stored_bytes == 0) {
    state.SkipWithError("no stored session");
    return;
  }
  chat.server.SetDefaultResponse(testing::StreamResponse(testing::Sse(
      {R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":1,"total_tokens":11}})",
       "[DONE]"})));
  const std::string cwd = fs::canonical(chat.ws.path()).string();
  std::vector<std::string> args = {TARNWICK_BIN, "run", "--continue", "one more question"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<double> request_ms, tail_ms;
  long own_peak_kb = 0;
  for (auto _ : state) {
    const size_t before = chat.server.request_count();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const auto begin = steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, TARNWICK_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      state.SkipWithError("spawn failed");
      return;
    }
    std::future<void> first = std::async(std::launch::async, [&] {
      if (chat.server.WaitForRequests(before + 1, seconds(60))) {
        request_ms.push_back(duration<double, std::milli>(steady_clock::now() - begin).count());
      }
    });
    // The exit tail: from the answer's last byte on standard output to the
    // exit.
    auto last_byte = steady_clock::now();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      last_byte = steady_clock::now();
      own_peak_kb = std::max(own_peak_kb, statusKB(pid, "VmHWM:"));
    }
    // Its own peak, without the children it waited for.
    own_peak_kb = std::max(own_peak_kb, statusKB(pid, "VmHWM:"));
    ::close(out[0]);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    const auto end = steady_clock::now();
    state.SetIterationTime(duration<double>(end - begin).count());
    tail_ms.push_back(duration<double, std::milli>(end - last_byte).count());
    first.get();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the run failed");
      return;
    }
  }
  std::sort(request_ms.begin(), request_ms.end());
  if (!request_ms.empty()) state.counters["to_request_p50_ms"] = request_ms[request_ms.size() / 2];
  std::sort(tail_ms.begin(), tail_ms.end());
  if (!tail_ms.empty()) state.counters["exit_tail_p50_ms"] = tail_ms[tail_ms.size() / 2];
  state.counters["stored_MB"] = static_cast<double>(chat.stored_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MB"] = static_cast<double>(own_peak_kb) / 1024.0;
}
BENCHMARK(BM_RunContinue)->Arg(200)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same chat without the stored session: the part of the peak that is
// the chat's own.
void BM_FreshChatPeak(benchmark::State& state) {
  StoredChat chat(1);
  long peak_kb = 0;
  for (auto _ : state) {
    auto term = testing::PtyTerminal::Spawn(chat.Options(false));
    if (!term.ok() ||
        !(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; })) {
      state.SkipWithError("no composer");
      return;
    }
    peak_kb = std::max(peak_kb, statusKB((*term)->pid(), "VmHWM:"));
    (*term)->Close(seconds(10));
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
}
BENCHMARK(BM_FreshChatPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
