// Loading the installed plug-in packages of a data home that lists 20
// packages, half native and half Claude-style, each with a skill, two
// commands and a hooks file (aim: 20 ms per load); loading the slash
// commands of 500 command files spread over 4 roots (aim: 20 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command/command.h"
#include "pluginpkg/installed.h"

namespace {

namespace fs = std::filesystem;

// Times two loaders over trees of small files. Each benchmark writes its tree before the timing
// loop and then loads the whole of it once per iteration, checking the result so that a failed
// load does not pass for a fast one. Installed packages need two things to agree: the files on
// disk, and a row recorded through Upsert under the same data home, which is all that
// LoadInstalled is given.
std::string TempDir() {
  char tmpl[] = "/tmp/tw-bench-plugin-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  return made ? made : "/tmp";
}

// Creates the parent directories first, since an ofstream would not. The temporary stream closes
// at the end of its statement, so the text is written out before a loader reads it.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

void BM_LoadInstalled20(benchmark::State& state) {
  const std::string home = TempDir();
  for (int i = 0; i < 20; ++i) {
    const std::string name = "pkg" + std::to_string(i);
    const std::string root = home + "/plugins/" + name;
    tw::pluginpkg::InstalledPlugin row;
    row.name = name;
    // Relative to the data home, while `root` above is the full path; both must lead to the same
    // directory.
    row.root = "plugins/" + name;
    row.enabled = true;
    // Even numbers take one manifest format and odd ones the other, ten packages each. The kind in
    // the row has to match the manifest file written beside it.
    if (i % 2 == 0) {
      row.manifest_kind = "tarnwick";
      Write(root + "/tarnwick-plugin.json",
            R"({"apiVersion": "tarnwick/plugin/v2", "name": ")" + name +
                R"(", "contributes": {"skills": "skills", "commands": "commands",)"
                R"( "hooks": {"PreToolUse": [{"match": "bash", "command": "bin/check", "args": []}]}}})");
    } else {
      row.manifest_kind = "claude";
      Write(root + "/.claude-plugin/plugin.json", R"({"name": ")" + name + R"("})");
      Write(root + "/hooks/hooks.json",
            R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "check"}]}]}})");
    }
    Write(root + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: Format\n---\nFormat it.\n");
    Write(root + "/commands/lint.md", "---\ndescription: Lint\n---\nLint $1\n");
    Write(root + "/commands/review.md", "Review $ARGUMENTS\n");
    if (tw::Error err = tw::pluginpkg::Upsert(home, row)) state.SkipWithError(err.Message().c_str());
  }
  for (auto _ : state) {
    tw::pluginpkg::LoadResult r = tw::pluginpkg::LoadInstalled(home);
    if (r.packages.size() != 20) state.SkipWithError("a package did not load");
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(home);
}
BENCHMARK(BM_LoadInstalled20)->Unit(benchmark::kMillisecond);

void BM_LoadRoots500(benchmark::State& state) {
  const std::string dir = TempDir();
  std::vector<tw::command::Root> roots;
  for (int r = 0; r < 4; ++r) {
    const std::string root = dir + "/root" + std::to_string(r);
    roots.push_back({root, r == 0 ? "pkg" : ""});
    for (int i = 0; i < 125; ++i) {
      // Files go round five subdirectories, 25 in each: number 7 becomes group2/cmd7.md. The same
      // relative paths recur in all four roots.
      Write(root + "/group" + std::to_string(i % 5) + "/cmd" + std::to_string(i) + ".md",
            "---\ndescription: Command " + std::to_string(i) + "\nargument-hint: <path>\n---\nDo $1 with $ARGUMENTS\n");
    }
  }
  for (auto _ : state) {
    tw::command::LoadResult r = tw::command::LoadRoots(roots);
    // Asks only for some commands, not for 500: the roots repeat each other's names, so the count
    // depends on how LoadRoots treats repeats.
    if (r.commands.empty()) state.SkipWithError("no commands");
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LoadRoots500)->Unit(benchmark::kMillisecond);

}  // namespace
