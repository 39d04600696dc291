// The display width: ASCII text (aim: at least 100 MB/s) and mixed text
// (CJK, emoji, combining marks, styles).

#include <benchmark/benchmark.h>

#include <string>

#include "termtext/termtext.h"

namespace {

// Times the width of plain and of mixed text and the wrapping of a styled paragraph to 80 columns.
// Each benchmark repeats a phrase until it has at least 4,096 bytes, then processes that one
// string in every iteration. Throughput counts bytes, escape sequences included, not columns.
void BM_WidthASCII(benchmark::State& state) {
  std::string line;
  while (line.size() < 4096) line += "the quick brown fox jumps over the lazy dog, 0123456789; ";
  for (auto _ : state) benchmark::DoNotOptimize(tw::termtext::Width(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_WidthASCII);

void BM_WidthMixed(benchmark::State& state) {
  std::string line;
  while (line.size() < 4096) {
    // Bytes and columns differ here: colour sequences take no column, the bytes CC 81 put an
    // accent on the e before them, and U+200D joins three emoji into one family.
    line += "\x1b[38;2;217;119;87mstatus\x1b[0m 中文字符 and 😀 café e\xCC\x81 👨\u200d👩\u200d👧 plain words here ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(tw::termtext::Width(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_WidthMixed);

void BM_WrapParagraph(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) text += "a paragraph of \x1b[1mbold\x1b[0m words wraps at the width of the line ";
  for (auto _ : state) benchmark::DoNotOptimize(tw::termtext::Wrap(text, 80));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WrapParagraph);

}  // namespace
