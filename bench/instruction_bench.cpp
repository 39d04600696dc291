// Instruction files are resolved once per session and again for references.
// Aim: Resolve of a six-level directory chain with documents and imports at
// every level < 5 ms.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "benchmark/benchmark.h"
#include "instruction/instruction.h"

namespace {

// Builds a temporary tree six directories deep, then times resolving the instruction files that
// apply to its deepest directory and turning them into a block. The tree is made before the timed
// loop and removed after it, so file creation is not measured.
void BM_ResolveSixLevels(benchmark::State& state) {
  std::string tmpl = "/tmp/instruction-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl.data());
  std::filesystem::create_directories(root + "/.git");
  std::string dir = root;
  for (int level = 0; level < 6; ++level) {
    std::filesystem::create_directories(dir + "/docs");
    std::ofstream(dir + "/AGENTS.md") << "# Level " << level << "\n\nRules of level " << level
                                      << ".\n@docs/style.md\n@docs/more.md\n";
    std::ofstream(dir + "/AGENTS.local.md") << "local notes " << level << "\n";
    std::ofstream(dir + "/docs/style.md") << std::string(2000, 's') << level << "\n@more.md\n";
    std::ofstream(dir + "/docs/more.md") << "more " << level << "\n";
    dir += "/d" + std::to_string(level);
  }
  // The loop has already appended /d5, which is never created; cutting it off leaves
  // root/d0/d1/d2/d3/d4, the sixth level.
  const std::string target = dir.substr(0, dir.rfind('/'));
  for (auto _ : state) {
    tw::instruction::Resolution r = tw::instruction::Resolve(root, target, "");
    // AGENTS.md and AGENTS.local.md at six levels make 12; the imported docs files add none.
    if (r.documents.size() != 12) state.SkipWithError("wrong document count");
    benchmark::DoNotOptimize(tw::instruction::Block(r.documents));
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ResolveSixLevels)->Unit(benchmark::kMicrosecond);

}  // namespace
