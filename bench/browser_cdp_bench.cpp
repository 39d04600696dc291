// The DevTools connection: one command's round trip to a scripted
// WebSocket server on 127.0.0.1 that answers every command at once (aim: a
// median below 0.3 ms). The executor on the system's Chromium, headless:
// the lazy start of the browser up to its first answer (aim: below 1 s),
// Available from its cache (no I/O), typing 1,000 characters (aim: below
// 2 s) and a snapshot of a page of 2,000 controls (aim: below 300 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "browser/cdp/conn.h"
#include "browser/cdp/executor.h"
#include "testing/ws/ws_server.h"

namespace {

using tw::browser::cdp::Conn;
using tw::browser::cdp::DecodeMessage;
using tw::browser::cdp::Lazy;
using tw::browser::cdp::Options;

// The executor benchmarks share this launch setup and reach a page the same way: the HTML is
// packed into a URL, opened as a tab and snapshotted, which yields the document token that a later
// action presents. That preparation stays outside the timed loops, except in the start-up
// benchmark, where the launch itself is measured. The round-trip benchmark uses neither executor
// nor browser and sends commands over a bare connection to a server with a canned reply.
Options chromium() {
  Options o;
  o.chrome_path = "/usr/bin/chromium";
  o.headless = true;
  o.chrome_args = {"--no-sandbox", "--disable-gpu"};
  o.launch_timeout = std::chrono::seconds(45);
  return o;
}

// A page as a data: URL.
std::string page(std::string_view html) {
  std::string url = "data:text/html,";
  for (char c : html) {
    // A raw # would start the URL's fragment and cut the page off there, and a raw % would be read
    // as the start of an escape, so both must be encoded.
    if (c == '%' || c == '#' || c == ' ' || c == '"' || c == '\n') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(c);
      url += '%';
      // High four bits first, then the low four: a space is 0x20 and becomes %20, a double quote
      // is 0x22 and becomes %22.
      url += kHex[b >> 4];
      url += kHex[b & 15];
    } else {
      url += c;
    }
  }
  return url;
}

void BM_LazyStart(benchmark::State& state) {
  Lazy lazy(chromium());
  for (auto _ : state) {
    // No browser is running at this point in any iteration, so asking for the tabs has to launch
    // one and wait for its answer.
    tw::Result<std::vector<tw::browser::Tab>> tabs = lazy.Tabs(tw::Background());
    if (!tabs.ok()) state.SkipWithError(tabs.error().Message().c_str());
    state.PauseTiming();
    // Stopping the browser makes the next iteration start cold again; the pause keeps the shutdown
    // out of the measured time.
    lazy.Shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LazyStart)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

// An executor started on a page, shared by the benchmarks below.
struct Started {
  Lazy lazy{chromium()};
  std::string token;
  std::string error;
  // Counts the opens of this object, giving each its own operation id: open-1, open-2 and so on.
  int tab = 0;
  // Opens a tab on html and snapshots it.
  bool open(std::string_view html) {
    tw::Result<tw::browser::Tab> t = lazy.Open(tw::Background(), {"open-" + std::to_string(++tab), page(html), false});
    if (!t.ok()) return fail(t.error());
    // The snapshot is needed for its document token, which is stored only when both steps succeed.
    tw::Result<tw::browser::Snapshot> snap = lazy.Snapshot(tw::Background(), {t->id, ""});
    if (!snap.ok()) return fail(snap.error());
    token = snap->document_token;
    return true;
  }
  // Keeps the message for the caller to report and returns false, so open can fail in one
  // statement.
  bool fail(const tw::Error& err) {
    error = err.Message();
    return false;
  }
};

void BM_AvailableFromCache(benchmark::State& state) {
  Started s;
  // Available is asked once here, after the browser has started, so the loop measures only
  // repeated queries.
  if (!s.open("<title>A</title>") || !s.lazy.Available(tw::Background())) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.lazy.Available(tw::Background()));
}
BENCHMARK(BM_AvailableFromCache)->Unit(benchmark::kNanosecond);

void BM_Type1000Characters(benchmark::State& state) {
  Started s;
  if (!s.open("<title>T</title><input aria-label=\"Name\">")) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string text(1000, 'x');
  // Numbers the actions type-1, type-2 and so on, so no iteration reuses an earlier operation id.
  int op = 0;
  for (auto _ : state) {
    tw::Result<tw::browser::ActResult> r = s.lazy.Act(tw::Background(), {.operation_id = "type-" + std::to_string(++op),
                                                                         .tab_id = "tab-1",
                                                                         .document_token = s.token,
                                                                         .action = "type",
                                                                         .ref = "e1",
                                                                         .text = text});
    // Typing can fail in two ways: the call returns an error, or it succeeds but reports that the
    // action was not executed, with a reason.
    if (!r.ok() || !r->executed) state.SkipWithError(r.ok() ? r->reason.c_str() : r.error().Message().c_str());
  }
}
BENCHMARK(BM_Type1000Characters)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_Snapshot2000Controls(benchmark::State& state) {
  Started s;
  // The page's script creates the buttons b0 to b1999, which keeps the URL short. The snapshot
  // that open takes is not timed.
  if (!s.open("<title>S</title><body><script>for (let i = 0; i < 2000; i++) { const b = "
              "document.createElement('button'); b.textContent = 'b' + i; document.body.appendChild(b); }</script>")) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    tw::Result<tw::browser::Snapshot> snap = s.lazy.Snapshot(tw::Background(), {"tab-1", ""});
    if (!snap.ok()) state.SkipWithError(snap.error().Message().c_str());
  }
}
BENCHMARK(BM_Snapshot2000Controls)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_CallRoundTrip(benchmark::State& state) {
  tw::testing::ScriptedWebSocketServer server;
  // Copies the command's id into the reply so that the caller can match the two: id 3 is answered
  // with id 3 and the value 2. A frame that does not decode gets no reply.
  server.SetResponder([](const std::string& frame) -> std::vector<std::string> {
    tw::Result<tw::browser::cdp::Message> m = DecodeMessage(frame);
    if (!m.ok()) return {};
    return {"{\"id\":" + std::to_string(m->id) + ",\"result\":{\"result\":{\"type\":\"number\",\"value\":2}}}"};
  });
  auto conn = Conn::Dial(tw::Background(), server.url());
  if (!conn.ok()) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    // The expression is never evaluated, since the server's result is fixed; the time is that of
    // sending, matching and decoding.
    tw::Result<tw::json::Value> r =
        (*conn)->Call(tw::Background(), "S1", "Runtime.evaluate", R"({"expression":"1+1","returnByValue":true})");
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
