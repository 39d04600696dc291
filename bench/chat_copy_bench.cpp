// Copying a mouse selection of the chat's transcript in process: a
// 10,000-block transcript of answers with code, quotes and formulas at
// 200x60, the selection across a few blocks in the middle and across a
// screenful. Aim: a copy under 50 ms; only the blocks the selection touches
// get their copy form built.

#include <benchmark/benchmark.h>

#include "cli/chat/chat.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

std::string answer(int i) {
  std::string a = "Step " + std::to_string(i) + " uses $x_" + std::to_string(i) + "^2 + y^2$ and **bold** words:";
  for (int k = 0; k < 10 + i % 15; ++k) a += " word" + std::to_string(k);
  a += "\n\n```\nint v" + std::to_string(i) + " = compute();\nreturn v;\n```\n\n> a quoted note\n";
  return a;
}

void fill(chatTUI& chat, int blocks) {
  chat.Update(tui::WindowSizeMsg{200, 60});
  for (int i = 0; i < blocks; ++i) {
    transcriptSource s;
    s.kind = i % 2 == 0 ? transcriptSourceUser : transcriptSourceAssistant;
    s.raw = i % 2 == 0 ? "question " + std::to_string(i) : answer(i);
    chat.commitTranscriptSource(std::move(s));
  }
  (void)chat.View();
}

void copyLines(benchmark::State& state, int lines) {
  chatTUI chat;
  fill(chat, 10000);
  chat.syncWrappedLines();
  const int mid = static_cast<int>(chat.wrappedLineCount()) / 2;
  chat.sel = selection{true, selPos{mid, 3}, selPos{mid + lines, 40}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = chat.selectedText();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_CopyAcrossBlocks10000(benchmark::State& state) {
  copyLines(state, 12);
}
BENCHMARK(BM_CopyAcrossBlocks10000)->Unit(benchmark::kMillisecond);

void BM_CopyScreenful10000(benchmark::State& state) {
  copyLines(state, 55);
}
BENCHMARK(BM_CopyScreenful10000)->Unit(benchmark::kMillisecond);

}  // namespace
