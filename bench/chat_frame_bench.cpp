// The chat's main screen in process: one frame over a 5,000-block
// transcript with a warm wrap cache at 200x60, the reflow of those blocks at
// a new width, and applying a 1 MB Markdown answer streamed in 4 KB pieces.
// Aims: a frame under 4 ms, the reflow under 50 ms, at least 20,000 stream
// events a second.

#include <benchmark/benchmark.h>

#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "event/event.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

std::string paragraph(int i) {
  std::string p = "Block " + std::to_string(i) + " explains **one** step of the change:";
  for (int k = 0; k < 12 + i % 20; ++k) p += " word" + std::to_string(k);
  return p;
}

void fill(chatTUI& chat, int blocks) {
  chat.Update(tui::WindowSizeMsg{200, 60});
  for (int i = 0; i < blocks; ++i) {
    transcriptSource s;
    s.kind = i % 3 == 0 ? transcriptSourceUser : transcriptSourceAssistant;
    s.raw = paragraph(i);
    chat.commitTranscriptSource(std::move(s));
  }
}

void BM_FrameWarm5000Blocks(benchmark::State& state) {
  chatTUI chat;
  fill(chat, 5000);
  (void)chat.View();
  int n = 0;
  for (auto _ : state) {
    chat.Update(tui::ParseKey(n++ % 2 ? "a" : "backspace"));
    benchmark::DoNotOptimize(chat.View());
  }
}
BENCHMARK(BM_FrameWarm5000Blocks)->Unit(benchmark::kMillisecond);

void BM_Reflow5000Blocks(benchmark::State& state) {
  chatTUI chat;
  fill(chat, 5000);
  (void)chat.View();
  int w = 0;
  for (auto _ : state) {
    chat.Update(tui::WindowSizeMsg{w++ % 2 ? 200 : 160, 60});
    benchmark::DoNotOptimize(chat.View());
  }
}
BENCHMARK(BM_Reflow5000Blocks)->Unit(benchmark::kMillisecond);

void BM_StreamMegabyteAnswer(benchmark::State& state) {
  std::string answer;
  for (int i = 0; answer.size() < (1u << 20); ++i) answer += paragraph(i) + (i % 4 == 3 ? "\n\n" : "\n");
  int64_t events = 0;
  for (auto _ : state) {
    chatTUI chat;
    chat.Update(tui::WindowSizeMsg{200, 60});
    for (size_t at = 0; at < answer.size(); at += 4096) {
      event::Event e;
      e.kind = event::Kind::kText;
      e.text = answer.substr(at, 4096);
      chat.Update(agentEventMsg{std::move(e)});
      ++events;
    }
    event::Event done;
    done.kind = event::Kind::kTurnDone;
    chat.Update(agentEventMsg{done});
    benchmark::DoNotOptimize(chat.View());
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamMegabyteAnswer)->Unit(benchmark::kMillisecond);

// --- the frame with the status footer at 40, 80 and 200 columns (aim: < 4 ms)
void BM_FrameWithFooter(benchmark::State& state) {
  chatTUI chat;
  fill(chat, 500);
  chat.Update(tui::WindowSizeMsg{static_cast<int>(state.range(0)), 40});
  chat.label = "provider/a-rather-long-model-name-for-the-footer";
  chat.effortLevel = "high";
  chat.statusSnapshot = [] {
    chatTUI::statusSnapshotData d;
    d.attached = true;
    d.contextUsed = 150000;
    d.contextWindow = 200000;
    d.compactRatio = 0.8;
    d.jobs = 2;
    d.toolApprovalMode = "workspace-write";
    return d;
  };
  chat.sessionCacheHit = 40;
  chat.sessionCacheMiss = 60;
  (void)chat.View();
  int n = 0;
  for (auto _ : state) {
    chat.Update(tui::ParseKey(n++ % 2 ? "a" : "backspace"));
    benchmark::DoNotOptimize(chat.View());
  }
}
BENCHMARK(BM_FrameWithFooter)->Arg(40)->Arg(80)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
