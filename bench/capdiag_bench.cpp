// Capability diagnostics: a whole workspace report without the live probe
// (aim: at most 300 ms for 100 skills, 50 commands and 20 MCP entries), and
// the cleaning of a 4 KiB error text (aim: at most 20 µs).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capdiag/capdiag.h"

namespace {

// Writes a project and a home directory under a temporary path, then times a full report over
// them; a second benchmark cleans a fixed error text held in memory. The files are written once,
// before the loop, and each stream is closed by the time WriteWorkspace returns, so Collect finds
// them complete.
void WriteWorkspace(const std::string& dir) {
  const std::string proj = dir + "/proj";
  for (int i = 0; i < 100; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    std::filesystem::create_directories(proj + "/.tarnwick/skills/" + name);
    std::ofstream(proj + "/.tarnwick/skills/" + name + "/SKILL.md")
        << "---\nname: " << name << "\ndescription: Does " << name << " carefully.\n---\n# " << name
        << "\n\n1. Read.\n2. Change.\n3. Test.\n";
  }
  std::filesystem::create_directories(proj + "/.tarnwick/commands");
  for (int i = 0; i < 50; ++i) {
    std::ofstream(proj + "/.tarnwick/commands/cmd-" + std::to_string(i) + ".md")
        << "---\ndescription: command " << i << "\n---\nDo $ARGUMENTS for step " << i << ".\n";
  }
  std::filesystem::create_directories(dir + "/home/.tarnwick");
  std::ofstream cfg(dir + "/home/.tarnwick/config.toml");
  for (int i = 0; i < 20; ++i) {
    // The addition binds tighter than <<, so the ports run from 9000 for srv0 to 9019 for srv19.
    cfg << "[[plugins]]\nname = \"srv" << i << "\"\ncommand = \"/usr/bin/true\"\nargs = [\"--port\", \"" << 9000 + i
        << "\"]\n\n";
  }
}

void BM_CollectWithoutTheLiveProbe(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-capdiag-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  WriteWorkspace(dir);
  tw::capdiag::Options o;
  o.Root = dir + "/proj";
  // Points at the generated home, where the config with the 20 plugins lies.
  o.Home = dir + "/home";
  for (auto _ : state) {
    tw::capdiag::Report r = tw::capdiag::Collect(o);
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CollectWithoutTheLiveProbe)->Unit(benchmark::kMillisecond);

void BM_SanitizeErrTextWithPaths4KiB(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) {
    text += "open /work/space/project/src/file.cpp: permission denied; see /home/someone/.tarnwick/logs/x.log\n  ";
  }
  // The loop stops at or past 4096 bytes; this cuts the text to exactly that size, even in the
  // middle of a path.
  text.resize(4096);
  for (auto _ : state) {
    // The three roots passed here all occur in the text, so each piece of it has paths under them.
    std::string out =
        tw::capdiag::sanitizeErrTextWithPaths(text, "/work/space/project", "/home/someone", "/home/someone/.tarnwick");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SanitizeErrTextWithPaths4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
