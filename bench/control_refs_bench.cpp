// @-references are read for every turn that names them.
// Aims: ten 64 KB file references resolved < 20 ms; a 100-entry folder
// listing < 5 ms.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "benchmark/benchmark.h"
#include "control/refs.h"
#include "control/refs_resolve.h"

namespace {

// mkdtemp overwrites the trailing X characters in place, so it gets the string's writable buffer.
// The pointer it returns leads into tmpl, and the return value copies the path out before tmpl is
// destroyed.
std::string makeRoot() {
  std::string tmpl = "/tmp/control-refs-bench-XXXXXX";
  return mkdtemp(tmpl.data());
}

void BM_ResolveTenFileReferences(benchmark::State& state) {
  const std::string root = makeRoot();
  std::string text = "compare";
  for (int i = 0; i < 10; ++i) {
    // The stream is a temporary that closes at the end of the statement, so each file is complete
    // on disk before the first resolve. File i holds 65536 copies of one letter, from 'a' up to
    // 'j'.
    std::ofstream(root + "/f" + std::to_string(i) + ".txt") << std::string(65536, static_cast<char>('a' + i));
    text += " @f" + std::to_string(i) + ".txt";
  }
  tw::control::refResolveEnv env;
  env.classify.workspaceRoot = root;
  for (auto _ : state) {
    tw::control::resolvedReferences r = tw::control::resolveRefsForTurn(tw::Background(), env, text, true);
    // 655360 is 10 × 65536, the bare file contents. It is a lower bound, so text added around the
    // contents passes.
    if (r.block.size() < 655360) state.SkipWithError("short block");
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ResolveTenFileReferences)->Unit(benchmark::kMillisecond);

void BM_ListHundredEntries(benchmark::State& state) {
  const std::string root = makeRoot();
  std::filesystem::create_directories(root + "/dir");
  for (int i = 0; i < 100; ++i) std::ofstream(root + "/dir/entry" + std::to_string(i) + ".txt") << "";
  for (auto _ : state) {
    tw::Result<tw::control::fileRefText> r = tw::control::readFileRefWithVision("dir", root, false);
    if (!r.ok()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ListHundredEntries)->Unit(benchmark::kMicrosecond);

}  // namespace
