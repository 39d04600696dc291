// Parsing shell command lines.
// Aim: >= 20 MB/s over 1 MB of typical commands.

#include <benchmark/benchmark.h>

#include <string>

#include "shellparse/shellparse.h"

namespace {

// Times the shell parser in two ways: a full parse of a text of about 1 MiB, reported as bytes per
// second, and a top-level split of one short line, reported as time per call. The text is built
// once before timing by cycling through eight sample commands, so only parsing is measured.
std::string megabyteOfCommands() {
  const char* lines[] = {
      "git log --oneline -n 20 -- src/main.cpp 2>/dev/null | head -5\n",
      "cd build && cmake --build . -j8 > build.log 2>&1 || tail -50 build.log\n",
      "for f in *.go; do gofmt -l \"$f\"; done\n",
      "find . -name '*.tmp' -mtime +7 -print0 | xargs -0 rm -f\n",
      "if [[ -f go.mod ]]; then go test ./... -run 'Test(A|B)' -count=1; fi\n",
      "FOO=bar npm run build --prod && echo \"done: $(date +%s)\"\n",
      "cat <<'EOF' > notes.txt\nline one\nline two\nEOF\n",
      "grep -rn --include='*.cpp' \"TODO\\|FIXME\" src | sort | uniq -c | sort -rn\n",
  };
  std::string out;
  // The size is tested before each append, so the text ends on a whole entry, less than one entry
  // past 1,048,576 bytes, and the heredoc is never cut.
  size_t i = 0;
  while (out.size() < (1u << 20)) out += lines[i++ % std::size(lines)];
  return out;
}

void BM_ParseOneMegabyte(benchmark::State& state) {
  const std::string text = megabyteOfCommands();
  for (auto _ : state) {
    auto file = tw::shellparse::ParseBash(text);
    if (!file.ok()) state.SkipWithError(file.error().Message().c_str());
    benchmark::DoNotOptimize(file);
  }
  // Uses the real text length, since the text can run slightly past 1 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_SplitTopLevelTypicalLine(benchmark::State& state) {
  for (auto _ : state) {
    auto split = tw::shellparse::SplitTopLevel("go vet ./... && go test ./... 2>&1 | tee test.log");
    benchmark::DoNotOptimize(split);
  }
}
BENCHMARK(BM_SplitTopLevelTypicalLine);

}  // namespace
