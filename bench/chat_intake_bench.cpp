// The chat's event intake in process: one loop message of 513 streamed
// text pieces applied and painted, and a long run of tool output pieces
// (a live slot keeps only its tail, so memory stays flat).
// Aims: the 513 pieces and their frame under 10 ms; at least 20,000 tool
// output events a second, the resident size not growing with the run.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "event/event.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

event::Event text(const std::string& t) {
  event::Event e;
  e.kind = event::Kind::kText;
  e.text = t;
  return e;
}

void BM_Apply513TextDeltasAndPaint(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto q = std::make_shared<eventQueue>();
    chatTUI chat;
    chat.eventCh = q;
    chat.Update(tui::WindowSizeMsg{120, 40});
    for (int i = 0; i < 512; ++i) q->Put(text(i % 16 == 15 ? "done.\n\n" : "some streamed words "));
    state.ResumeTiming();
    chat.Update(agentEventMsg{text("First ")});
    benchmark::DoNotOptimize(chat.View());
    state.PauseTiming();
    q->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Apply513TextDeltasAndPaint)->Unit(benchmark::kMillisecond);

void BM_ToolOutputEvents(benchmark::State& state) {
  chatTUI chat;
  chat.Update(tui::WindowSizeMsg{120, 40});
  event::Event d;
  d.kind = event::Kind::kToolDispatch;
  d.tool.id = "call-1";
  d.tool.name = "bash";
  d.tool.args = R"({"command":"make"})";
  chat.ingestEvent(d);
  event::Event p;
  p.kind = event::Kind::kToolProgress;
  p.tool.id = "call-1";
  p.tool.name = "bash";
  p.tool.output = "compiling src/some/file_with_a_long_name.cpp\n";
  // Warm up, then measure the resident size across the run.
  for (int i = 0; i < 20000; ++i) chat.ingestEvent(p);
  const long before = residentKB();
  int64_t n = 0;
  for (auto _ : state) {
    chat.ingestEvent(p);
    if (++n % 64 == 0) benchmark::DoNotOptimize(chat.View());
  }
  state.SetItemsProcessed(n);
  state.counters["rss_growth_kb"] = static_cast<double>(residentKB() - before);
}
BENCHMARK(BM_ToolOutputEvents)->MinTime(2.0);

}  // namespace
