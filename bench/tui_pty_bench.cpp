// The built tarnwick chat on a 100x30 pseudo-terminal against the scripted
// server: time from exec to the first frame with the composer, keystroke to
// echo (also on a 200x60 terminal behind a resumed 5,000-block transcript,
// a resumed transcript of 800 tool cards and 800 tool cards of a turn run
// live), Enter to the answer's first text on screen, idle memory and the bytes
// written per typed character, the same behind the report of /status, and
// the chat's memory while a 50 MB answer streams in and after it. Aims: ready within 50 ms, echo p50 1 ms and p99
// 3 ms, the first text within 20 ms of the server's first byte, idle RSS at
// most 30 MB, at most 40 bytes per typed character.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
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

namespace testing = tw::testing;
using namespace std::chrono;

struct Chat {
  testing::TempHome home;
  testing::TempDir ws;
  testing::ScriptedServer server;
  const std::string config =
      "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server.url() +
      "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n";
  Chat() {
    home.WriteFile("home/.tarnwick/config.toml", config, 0600);
    home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
  }
  testing::PtyOptions Options() const {
    testing::PtyOptions o;
    o.argv = {TARNWICK_BIN};
    for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
    testing::PtyTerminal::SetEnv(o.env, "TERM", "xterm-256color");
    // No usage-statistics question before the chat.
    testing::PtyTerminal::SetEnv(o.env, "TARNWICK_TELEMETRY", "off");
    o.rows = 30;
    o.cols = 100;
    o.cwd = ws.path();
    return o;
  }
};

// The p50 and p99 of the timed keys and the process's memory after them.
void recordEchoFigures(benchmark::State& state, std::vector<double> ms, pid_t pid);

bool hasComposer(std::string_view out) {
  return out.find("\xe2\x80\xba") != std::string_view::npos;
}

long rssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the chat (its time to the composer recorded as ready_counter),
// types command and times its Enter to the first frame showing drawn. No
// terminal in out when the chat did not start (the benchmark is skipped).
tw::Result<nanoseconds> chatCommandDrawn(benchmark::State& state, const Chat& chat, const char* ready_counter,
                                         std::string_view command, std::string_view drawn,
                                         std::unique_ptr<testing::PtyTerminal>& out) {
  const auto begin = steady_clock::now();
  auto term = testing::PtyTerminal::Spawn(chat.Options());
  if (!term.ok() ||
      !(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; }, seconds(60))) {
    state.SkipWithError("no chat");
    return tw::Error::New("no chat");
  }
  state.counters[ready_counter] = duration<double, std::milli>(steady_clock::now() - begin).count();
  out = std::move(*term);
  (void)out->WaitText("Context is kept across turns", seconds(60));
  (void)out->Type(command);
  (void)out->WaitText("\xe2\x80\xba " + std::string(command), seconds(60));
  return out->TimeFrame("\r", [drawn](std::string_view bytes) { return bytes.find(drawn) != std::string_view::npos; });
}

void recordEchoFigures(benchmark::State& state, std::vector<double> ms, pid_t pid) {
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["idle_rss_MB"] = static_cast<double>(rssKB(pid)) / 1024.0;
}

void BM_ReadyToType(benchmark::State& state) {
  Chat chat;
  for (auto _ : state) {
    const auto begin = steady_clock::now();
    auto term = testing::PtyTerminal::Spawn(chat.Options());
    if (!term.ok()) {
      state.SkipWithError(term.error().Message().c_str());
      return;
    }
    if (!(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; })) {
      state.SkipWithError("no composer");
      return;
    }
    state.SetIterationTime(duration<double>(steady_clock::now() - begin).count());
    (*term)->Close(seconds(5));
  }
}
BENCHMARK(BM_ReadyToType)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Types letters one at a time, each timed from its write to the frame that
// shows it; the first key is reported on its own as well. With `running`
// (the chat's loop runs) the bytes per character and the idle memory are
// reported too.
void echoLoop(benchmark::State& state, testing::PtyTerminal& t, bool running) {
  std::vector<double> ms;
  const size_t before = t.RawOutput().size();
  int typed = 0;
  for (auto _ : state) {
    const std::string key(1, static_cast<char>('a' + typed % 26));
    ++typed;
    auto took = t.TimeFrame(key, [&](std::string_view out) { return out.find(key) != std::string_view::npos; });
    if (!took.ok()) {
      state.SkipWithError(took.error().Message().c_str());
      break;
    }
    ms.push_back(duration<double, std::milli>(*took).count());
    state.SetIterationTime(duration<double>(*took).count());
    if (typed % 60 == 0) (void)t.Key("ctrl+u");
  }
  if (!ms.empty()) state.counters["first_ms"] = ms.front();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["p90_ms"] = ms[ms.size() * 90 / 100];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["max_ms"] = ms.back();
  }
  // Typed from the first frame on, the output also holds the frame the
  // loop draws when it starts: the size per character is for the running
  // loop only.
  if (running) {
    state.counters["bytes/char"] = static_cast<double>(t.RawOutput().size() - before) / std::max(1, typed);
    state.counters["idle_rss_MB"] = static_cast<double>(rssKB(t.pid())) / 1024.0;
  }
}

// The echo from the chat's start: typing starts as soon as the composer is
// drawn or, with `drawn`, once that text is on screen (the loop runs).
void keystrokeEcho(benchmark::State& state, const testing::PtyOptions& options, const std::string& drawn = "") {
  auto term = testing::PtyTerminal::Spawn(options);
  if (!term.ok() ||
      !(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; }, seconds(60))) {
    state.SkipWithError("no chat");
    return;
  }
  testing::PtyTerminal& t = **term;
  if (!drawn.empty()) (void)t.WaitText(drawn, seconds(60));
  echoLoop(state, t, !drawn.empty());
  t.Close(seconds(5));
}

// Typing from the first frame on, while the runtime is still built: the
// first keys are echoed before the loop runs, the next wait for the hand-over.
void BM_KeystrokeEchoFromFirstFrame(benchmark::State& state) {
  Chat chat;
  keystrokeEcho(state, chat.Options());
}
BENCHMARK(BM_KeystrokeEchoFromFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_KeystrokeEcho(benchmark::State& state) {
  Chat chat;
  keystrokeEcho(state, chat.Options(), "Context is kept across turns");
}
BENCHMARK(BM_KeystrokeEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// The session report of /status drawn above the composer: the time from its
// Enter to the frame that shows it, then the echo and idle memory behind it.
void BM_KeystrokeEchoStatusDrawn(benchmark::State& state) {
  Chat chat;
  std::unique_ptr<testing::PtyTerminal> term;
  tw::Result<nanoseconds> drawn = chatCommandDrawn(state, chat, "ready_ms", "/status", "Session status", term);
  if (!term) return;
  testing::PtyTerminal& t = *term;
  if (!drawn.ok()) {
    state.SkipWithError(("no session status:\n" + t.Screen().Dump()).c_str());
    t.Close(seconds(5));
    return;
  }
  state.counters["status_drawn_ms"] = duration<double, std::milli>(*drawn).count();
  echoLoop(state, t, true);
  t.Close(seconds(5));
}
BENCHMARK(BM_KeystrokeEchoStatusDrawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// 2,500 stored turns: a 5,000-block transcript behind the composer.
void BM_KeystrokeEcho5000Blocks(benchmark::State& state) {
  Chat chat;
  const std::string id = "bench-echo-session";
  if (tw::bench::SeedStoredSession(chat.ws.path(), id, 2500) == 0) {
    state.SkipWithError("no stored session");
    return;
  }
  testing::PtyOptions o = chat.Options();
  o.argv = {TARNWICK_BIN, "--resume", id};
  o.rows = 60;
  o.cols = 200;
  keystrokeEcho(state, o, "full case");
}
BENCHMARK(BM_KeystrokeEcho5000Blocks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// 100 stored turns of 8 tool calls each: 800 tool cards in the resumed
// transcript behind the composer.
void BM_KeystrokeEcho800ToolCards(benchmark::State& state) {
  Chat chat;
  const std::string id = "bench-echo-tools";
  if (tw::bench::SeedStoredToolSession(chat.ws.path(), id, 100, 8) == 0) {
    state.SkipWithError("no stored session");
    return;
  }
  testing::PtyOptions o = chat.Options();
  o.argv = {TARNWICK_BIN, "--resume", id};
  o.rows = 60;
  o.cols = 200;
  keystrokeEcho(state, o, "(turn 99)");
}
BENCHMARK(BM_KeystrokeEcho800ToolCards)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// One prompt run live: 8 replies of 100 tool calls each (reads, searches,
// listings and shell commands with 12 lines of output), then the answer;
// the keys are typed once the turn is over, behind 800 live tool cards.
void BM_KeystrokeEcho800LiveToolCards(benchmark::State& state) {
  Chat chat;
  chat.home.WriteFile("home/.tarnwick/config.toml", chat.config + "[permissions]\nallow = [\"Bash\"]\n", 0600);
  for (int i = 0; i < 100; ++i) {
    std::ofstream(chat.ws.path() + "/f" + std::to_string(i) + ".txt") << "line one of " << i << "\nline two\n";
  }
  for (int r = 0; r < 8; ++r) {
    std::string calls;
    for (int k = 0; k < 100; ++k) {
      const int n = r * 100 + k;
      const std::string file = "f" + std::to_string(n % 100) + ".txt";
      const char* name[] = {"read_file", "grep", "ls", "bash"};
      const std::string args[] = {
          R"({"path":)" + tw::json::Quote(file) + "}", R"({"pattern":"line two","path":"."})", R"({"path":"."})",
          R"({"command":)" + tw::json::Quote("seq " + std::to_string(n) + " " + std::to_string(n + 11)) + "}"};
      if (k > 0) calls += ",";
      calls += R"({"index":)" + std::to_string(k) + R"(,"id":"call_)" + std::to_string(n) +
               R"(","type":"function","function":{"name":")" + name[k % 4] + R"(","arguments":)" +
               tw::json::Quote(args[k % 4]) + "}}";
    }
    chat.server.Enqueue(testing::StreamResponse(testing::Sse(
        {R"({"choices":[{"delta":{"tool_calls":[)" + calls + R"(]},"finish_reason":"tool_calls"}]})", "[DONE]"})));
  }
  chat.server.Enqueue(testing::StreamResponse(
      testing::Sse({R"({"choices":[{"delta":{"content":"All 800 calls done."},"finish_reason":"stop"}]})", "[DONE]"})));
  testing::PtyOptions o = chat.Options();
  o.rows = 60;
  o.cols = 200;
  auto term = testing::PtyTerminal::Spawn(o);
  if (!term.ok() ||
      !(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; }, seconds(60))) {
    state.SkipWithError("no chat");
    return;
  }
  testing::PtyTerminal& t = **term;
  (void)t.Type("look at every file");
  (void)t.Key("enter");
  if (!t.WaitText("All 800 calls done.", seconds(300)) ||
      !t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }, seconds(60))) {
    state.SkipWithError(("the turn did not end:\n" + t.Screen().Dump()).c_str());
    t.Close(seconds(5));
    return;
  }
  if (chat.server.request_count() != 9) {
    state.SkipWithError("not every reply was asked for");
    t.Close(seconds(5));
    return;
  }
  echoLoop(state, t, true);
  t.Close(seconds(5));
}
BENCHMARK(BM_KeystrokeEcho800LiveToolCards)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// The connection setup overlay open (a connection without its key): the
// first frame that shows it from exec, then keystroke to the bullet that
// echoes it, with the idle memory; the chat's aims hold with it open.
void BM_SetupOverlayEcho(benchmark::State& state) {
  Chat chat;
  // The server through 0.0.0.0: no loopback address, so the key is required.
  std::string config = chat.config;
  config.replace(config.find("ACME_API_KEY"), std::string("ACME_API_KEY").size(), "TW_BENCH_UNSET_KEY");
  config.replace(config.find("127.0.0.1"), std::string("127.0.0.1").size(), "0.0.0.0");
  chat.home.WriteFile("home/.tarnwick/config.toml", config, 0600);
  const auto begin = steady_clock::now();
  auto term = testing::PtyTerminal::Spawn(chat.Options());
  if (!term.ok() || !(*term)->WaitText("Configure connection", seconds(60))) {
    state.SkipWithError("no connection picker");
    return;
  }
  state.counters["first_frame_ms"] = duration<double, std::milli>(steady_clock::now() - begin).count();
  testing::PtyTerminal& t = **term;
  if (t.Key("enter") || !t.WaitText("Configure acme", seconds(60))) {
    state.SkipWithError("no overlay");
    return;
  }
  std::vector<double> ms;
  int typed = 0;
  for (auto _ : state) {
    const std::string key(1, static_cast<char>('a' + typed % 26));
    ++typed;
    auto took =
        t.TimeFrame(key, [](std::string_view out) { return out.find("\xe2\x80\xa2") != std::string_view::npos; });
    if (!took.ok()) {
      state.SkipWithError(took.error().Message().c_str());
      break;
    }
    ms.push_back(duration<double, std::milli>(*took).count());
    state.SetIterationTime(duration<double>(*took).count());
    // Back to the empty field, so every key changes the drawn line.
    if (t.Key("backspace") || !t.WaitText("Enter credential", seconds(10))) {
      state.SkipWithError("backspace not drawn");
      break;
    }
  }
  recordEchoFigures(state, ms, t.pid());
  t.Close(seconds(5));
}
BENCHMARK(BM_SetupOverlayEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// A manager's list open on t: each iteration moves the cursor, alternately
// down and up, and times the frame that redraws the list; then the echo
// figures and the process's memory.
void timeCursorMoves(benchmark::State& state, testing::PtyTerminal& t) {
  std::vector<double> ms;
  bool down = true;
  for (auto _ : state) {
    auto took = t.TimeFrame(down ? "\x1b[B" : "\x1b[A", [](std::string_view out) { return !out.empty(); });
    down = !down;
    if (!took.ok()) {
      state.SkipWithError(took.error().Message().c_str());
      break;
    }
    ms.push_back(duration<double, std::milli>(*took).count());
    state.SetIterationTime(duration<double>(*took).count());
  }
  recordEchoFigures(state, ms, t.pid());
}

// The MCP manager open over 20 configured servers (none started): time to
// the frame after each cursor move, alternately down and up, and the
// process's memory with it open.
void BM_MCPManagerOpenEcho(benchmark::State& state) {
  Chat chat;
  std::string config = chat.config;
  for (int i = 0; i < 20; ++i) {
    config +=
        "[[plugins]]\nname = \"server" + std::to_string(i) + "\"\ncommand = \"sh\"\nargs = [\"-c\", \"exit 3\"]\n";
  }
  chat.home.WriteFile("home/.tarnwick/config.toml", config, 0600);
  std::unique_ptr<testing::PtyTerminal> term;
  tw::Result<nanoseconds> opened = chatCommandDrawn(state, chat, "first_frame_ms", "/mcp", "Manage MCP servers", term);
  if (!term) return;
  testing::PtyTerminal& t = *term;
  if (!opened.ok() || !t.WaitText("20 servers", seconds(60))) {
    state.SkipWithError(("no MCP manager:\n" + t.Screen().Dump()).c_str());
    t.Close(seconds(5));
    return;
  }
  state.counters["open_ms"] = duration<double, std::milli>(*opened).count();
  timeCursorMoves(state, t);
  t.Close(seconds(5));
}
BENCHMARK(BM_MCPManagerOpenEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// The skill manager open over 20 project skills: time to the frame after
// each cursor move, alternately down and up, and the process's memory with
// it open.
void BM_SkillManagerOpenEcho(benchmark::State& state) {
  Chat chat;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "skill" + std::to_string(i);
    chat.ws.WriteFile(".tarnwick/skills/" + name + "/SKILL.md",
                      "---\nname: " + name + "\ndescription: Checks area " + std::to_string(i) + "\n---\n\nCheck.\n");
  }
  std::unique_ptr<testing::PtyTerminal> term;
  tw::Result<nanoseconds> opened = chatCommandDrawn(state, chat, "first_frame_ms", "/skills", "Manage skills", term);
  if (!term) return;
  testing::PtyTerminal& t = *term;
  if (!opened.ok() || !t.WaitText("Project skills", seconds(60))) {
    state.SkipWithError(("no skill manager:\n" + t.Screen().Dump()).c_str());
    t.Close(seconds(5));
    return;
  }
  state.counters["open_ms"] = duration<double, std::milli>(*opened).count();
  timeCursorMoves(state, t);
  t.Close(seconds(5));
}
BENCHMARK(BM_SkillManagerOpenEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_EnterToFirstText(benchmark::State& state) {
  Chat chat;
  auto term = testing::PtyTerminal::Spawn(chat.Options());
  if (!term.ok() || !(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; })) {
    state.SkipWithError("no chat");
    return;
  }
  testing::PtyTerminal& t = **term;
  int n = 0;
  std::vector<double> after_first_byte;
  for (auto _ : state) {
    const std::string marker = "answer" + std::to_string(n++) + "done";
    chat.server.Enqueue(testing::StreamResponse(testing::Sse(
        {R"({"choices":[{"delta":{"content":")" + marker + R"(\n\n"},"finish_reason":"stop"}]})", "[DONE]"})));
    (void)t.Type("hi");
    // The aim counts from the scripted server's first byte, which it sends
    // as soon as the request has arrived: stamp the arrival beside the frame.
    const size_t before = chat.server.request_count();
    steady_clock::time_point arrived{};
    std::thread stamp([&] {
      if (chat.server.WaitForRequests(before + 1, seconds(10))) arrived = steady_clock::now();
    });
    auto took = t.TimeFrame("\r", [&](std::string_view out) { return out.find(marker) != std::string_view::npos; });
    const steady_clock::time_point shown = steady_clock::now();
    stamp.join();
    if (!took.ok()) {
      state.SkipWithError(took.error().Message().c_str());
      break;
    }
    if (arrived != steady_clock::time_point{})
      after_first_byte.push_back(duration<double, std::milli>(shown - arrived).count());
    state.SetIterationTime(duration<double>(*took).count());
    (void)t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); });
  }
  if (!after_first_byte.empty()) {
    std::sort(after_first_byte.begin(), after_first_byte.end());
    state.counters["after_first_byte_p50_ms"] = after_first_byte[after_first_byte.size() / 2];
    state.counters["after_first_byte_max_ms"] = after_first_byte.back();
  }
  t.Close(seconds(5));
}
BENCHMARK(BM_EnterToFirstText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One answer of 50 MB (lines of prose, in deltas of 4 KB) streamed into the
// chat: the chat's peak resident memory while it streams and is stored, its
// resident memory once the turn is over, and the time from Enter to the end
// of the answer on screen. The figure to bring down: the chat, its
// history and its stored session each need the answer, not ten copies of it.
void BM_FiftyMBAnswerMemory(benchmark::State& state) {
  Chat chat;
  const size_t kAnswer = static_cast<size_t>(state.range(0)) << 20;
  constexpr size_t kDelta = 4096;
  const std::string prose = tw::bench::ProseText(7, 1 << 20);
  std::vector<std::string> events;
  size_t sent = 0;
  while (sent < kAnswer) {
    std::string piece = prose.substr(sent % prose.size(), std::min(kDelta, kAnswer - sent));
    if (piece.size() < kDelta && sent + piece.size() < kAnswer) piece += prose.substr(0, kDelta - piece.size());
    sent += piece.size();
    events.push_back(R"({"choices":[{"delta":{"content":)" + tw::json::Quote(piece) + "}}]}");
  }
  events.push_back(R"({"choices":[{"delta":{"content":"\n\nEND OF THE LONG ANSWER"},"finish_reason":"stop"}]})");
  events.push_back("[DONE]");
  for (auto _ : state) {
    chat.server.Enqueue(testing::StreamResponse(testing::Sse(events)));
    auto term = testing::PtyTerminal::Spawn(chat.Options());
    if (!term.ok() ||
        !(*term)->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba") >= 0; }, seconds(60))) {
      state.SkipWithError("no chat");
      return;
    }
    testing::PtyTerminal& t = **term;
    (void)t.WaitText("Context is kept across turns", seconds(60));
    (void)t.Type("write the long answer");
    const auto begin = steady_clock::now();
    (void)t.Key("enter");
    if (!t.WaitText("END OF THE LONG ANSWER", seconds(600)) ||
        !t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }, seconds(600))) {
      state.SkipWithError(("the answer did not end:\n" + t.Screen().Dump()).c_str());
      t.Close(seconds(5));
      return;
    }
    state.SetIterationTime(duration<double>(steady_clock::now() - begin).count());
    std::this_thread::sleep_for(milliseconds(500));
    std::ifstream in("/proc/" + std::to_string(t.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) state.counters["peak_rss_MB"] = std::stod(line.substr(6)) / 1024.0;
      if (line.rfind("VmRSS:", 0) == 0) state.counters["idle_rss_MB"] = std::stod(line.substr(6)) / 1024.0;
    }
    t.Close(seconds(30));
  }
  state.counters["answer_MB"] = static_cast<double>(kAnswer) / (1 << 20);
}
BENCHMARK(BM_FiftyMBAnswerMemory)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
