// A file change preview of a large file with one edited line.
// Aim: a 100,000-line file with one change in <= 10 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "diff/diff.h"

namespace {

void BM_DiffOneChangeIn100kLines(benchmark::State& state) {
  std::string old_text;
  for (int i = 0; i < 100000; ++i)
    old_text += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  std::string new_text = old_text;
  const size_t at = new_text.find("value_50000 ");
  new_text.replace(at, 5, "VALUE");
  for (auto _ : state) {
    tw::diff::Change c = tw::diff::Build("src/big.cc", old_text, new_text, "modify");
    benchmark::DoNotOptimize(c.diff.data());
  }
}
BENCHMARK(BM_DiffOneChangeIn100kLines)->Unit(benchmark::kMillisecond);

}  // namespace
