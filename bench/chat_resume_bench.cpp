// The built chat resuming a stored 2,000-turn session on a 100x30
// pseudo-terminal: from exec to the first frame with the composer, and the
// chat's peak resident memory against the size of the stored transcript.
// Aims: first frame within 1 s; peak RSS at most 1.5 x the stored
// transcript + 60 MB.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/stored_session.h"
#include "testing/http_server.h"
#include "testing/pty_terminal.h"
#include "testing/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace testing = tw::testing;
using namespace std::chrono;

constexpr int kTurns = 2000;

struct StoredChat {
  testing::TempHome home;
  testing::TempDir ws;
  testing::ScriptedServer server;
  std::string id = "bench-long-session";
  int64_t stored_bytes = 0;
  StoredChat() {
    home.WriteFile("home/.tarnwick/config.toml",
                   "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                       server.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                   0600);
    home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
    stored_bytes = tw::bench::SeedStoredSession(ws.path(), id, kTurns);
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
  StoredChat chat;
  long peak_kb = 0;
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
    state.SetIterationTime(duration<double>(steady_clock::now() - begin).count());
    // The whole replay has been drawn once the last answer is on screen.
    (void)(*term)->WaitText("full case", seconds(60));
    peak_kb = std::max(peak_kb, statusKB((*term)->pid(), "VmHWM:"));
    (*term)->Close(seconds(10));
  }
  const double stored_mb = static_cast<double>(chat.stored_bytes) / (1024.0 * 1024.0);
  state.counters["stored_MB"] = stored_mb;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["rss_budget_MB"] = 1.5 * stored_mb + 60.0;
}
BENCHMARK(BM_ResumeToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same chat without the stored session: the part of the peak that is
// the chat's own.
void BM_FreshChatPeak(benchmark::State& state) {
  StoredChat chat;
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
