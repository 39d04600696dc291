// Search and listing costs of grep, glob, ls and code_index against the
// programs they stand in for. Two trees, made once and kept between runs
// under $TMPDIR/tw-search-bench:
//   generated: TW_SEARCH_BENCH_FILES files (default 100,000, about 10 KB
//     each, ~1 GB) in nested directories with .gitignore files at several
//     levels, node_modules, UTF-16, GBK and binary files;
//   real: a git repository of copies of /usr/include, /usr/lib/python3.11
//     and a clone of this repository (TW_SEARCH_BENCH_REPO, default the
//     current directory's repository).
// Cases: a rare literal, a regular expression, time to the 200-line cap,
// for the native engine, the ripgrep engine and plain rg; glob "**/*.ts" and
// recursive ls against fdfind (or find); code_index with a kind filter over
// the Go files of golang-1.19-src. Warm cache: every case runs once before
// it is timed. Peak RSS is reported by /usr/bin/time around a run of one case
// (--benchmark_filter), not here.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "tool/builtin/search_tools.h"

namespace {

using namespace tw;
namespace fs = std::filesystem;

std::string q(std::string_view s) {
  return *json::Marshal(std::string(s));
}

std::string cacheRoot() {
  const char* t = std::getenv("TMPDIR");
  return std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/tw-search-bench";
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The generated tree: made once, marked complete by a stamp file.
const std::string& generatedTree() {
  static const std::string root = [] {
    const char* n = std::getenv("TW_SEARCH_BENCH_FILES");
    const int files = n != nullptr ? std::atoi(n) : 100000;
    const std::string dir = cacheRoot() + "/generated-" + std::to_string(files);
    if (fs::exists(dir + "/.stamp")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir + "/.git");
    std::mt19937 rng(42);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "return", "value", "error", "config", "handler"};
    auto text = [&](size_t bytes) {
      std::string s;
      while (s.size() < bytes) {
        for (int w = 0; w < 8; ++w) {
          s += words[rng() % 9];
          s += ' ';
        }
        s += std::to_string(rng() % 100000) + "\n";
      }
      return s;
    };
    writeFile(dir + "/.gitignore", "*.log\nbuild/\n");
    for (int i = 0; i < files; ++i) {
      const std::string sub =
          dir + "/d" + std::to_string(i % 50) + "/e" + std::to_string(i % 37) + "/f" + std::to_string(i % 11);
      if (i % 1000 == 0) writeFile(sub + "/.gitignore", "*.tmp\n!keep.tmp\n");
      std::string body = text(2000 + rng() % 16000);
      if (i == files / 2) body += "the rarest_literal_xyzzy line\n";
      switch (i % 40) {
        case 0:
          writeFile(sub + "/node_modules/m" + std::to_string(i) + ".js", body);
          break;
        case 1: {
          std::string u16 = "\xFF\xFE";
          for (char c : body.substr(0, 4000)) {
            u16 += c;
            u16 += '\0';
          }
          writeFile(sub + "/u" + std::to_string(i) + ".txt", u16);
          break;
        }
        case 2:
          writeFile(sub + "/g" + std::to_string(i) + ".txt", body + "\xC4\xE3\xBA\xC3\n");
          break;
        case 3:
          writeFile(sub + "/b" + std::to_string(i) + ".bin", std::string("\0\1\2", 3) + body);
          break;
        case 4:
          writeFile(sub + "/x" + std::to_string(i) + ".log", body);
          break;
        case 5:
          writeFile(sub + "/t" + std::to_string(i) + ".ts", body);
          break;
        default:
          writeFile(sub + "/f" + std::to_string(i) + ".txt", body);
      }
    }
    writeFile(dir + "/.stamp", "");
    return dir;
  }();
  return root;
}

const std::string& realTree() {
  static const std::string root = [] {
    const std::string dir = cacheRoot() + "/real";
    if (fs::exists(dir + "/.stamp")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const char* repo = std::getenv("TW_SEARCH_BENCH_REPO");
    const std::string cmd = "cd " + dir +
                            " && git init -q && cp -r /usr/include include 2>/dev/null; cp -r "
                            "/usr/lib/python3.11 python 2>/dev/null; git clone -q " +
                            std::string(repo != nullptr ? repo : ".") + " tarnwick 2>/dev/null; true";
    if (std::system(cmd.c_str()) != 0) return dir;
    writeFile(dir + "/.stamp", "");
    return dir;
  }();
  return root;
}

void runTool(benchmark::State& state, const tool::ToolPtr& t, const std::string& args) {
  (void)t->Execute(Background(), args);  // warm
  for (auto _ : state) {
    Result<std::string> r = t->Execute(Background(), args);
    benchmark::DoNotOptimize(r);
  }
}

void runCommand(benchmark::State& state, const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) < 0) state.SkipWithError("command failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::system((cmd + " >/dev/null 2>&1").c_str()));
  }
}

const std::string& tree(int which) {
  return which == 0 ? generatedTree() : realTree();
}

tool::ToolPtr grepTool(bool rg) {
  tool::builtin::SearchOptions o;
  if (rg) o.rg = tool::builtin::ResolveSearch("rg", "", nullptr);
  return tool::builtin::NewGrep(o);
}

const char* kPatterns[] = {"rarest_literal_xyzzy", "handler\\s+[0-9]{5}", "error"};

void BM_GrepNative(benchmark::State& state) {
  runTool(state, grepTool(false),
          "{\"pattern\":" + q(kPatterns[state.range(1)]) + ",\"path\":" + q(tree(static_cast<int>(state.range(0)))) +
              ",\"timeout_seconds\":300}");
}
void BM_GrepRipgrepEngine(benchmark::State& state) {
  runTool(state, grepTool(true),
          "{\"pattern\":" + q(kPatterns[state.range(1)]) + ",\"path\":" + q(tree(static_cast<int>(state.range(0)))) +
              ",\"timeout_seconds\":300}");
}
void BM_PlainRipgrep(benchmark::State& state) {
  runCommand(state, "rg --no-heading --line-number --with-filename --color never --regexp '" +
                        std::string(kPatterns[state.range(1)]) + "' -- " + tree(static_cast<int>(state.range(0))) +
                        (state.range(1) == 2 ? " | head -200" : ""));
}
// Trees: 0 generated, 1 real. Patterns: 0 rare literal, 1 regex, 2 common word (time to the cap).
BENCHMARK(BM_GrepNative)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GrepRipgrepEngine)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainRipgrep)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GlobTs(benchmark::State& state) {
  runTool(state, tool::builtin::NewGlob({}),
          "{\"pattern\":" + q(tree(static_cast<int>(state.range(0))) + "/**/*.ts") + ",\"timeout_seconds\":300}");
}
void BM_LsRecursive(benchmark::State& state) {
  runTool(state, tool::builtin::NewLs({}),
          "{\"path\":" + q(tree(static_cast<int>(state.range(0)))) + ",\"recursive\":true}");
}
void BM_FdOrFind(benchmark::State& state) {
  const std::string& t = tree(static_cast<int>(state.range(0)));
  if (std::system("command -v fdfind >/dev/null 2>&1") == 0) {
    runCommand(state, "fdfind --hidden --no-ignore --exclude .git --exclude node_modules --exclude vendor . " + t);
  } else {
    runCommand(state, "find " + t + " -name .git -prune -o -name node_modules -prune -o -printf '%P\\t%s\\n'");
  }
}
BENCHMARK(BM_GlobTs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LsRecursive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FdOrFind)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Go's source tree (golang-1.19-src: 8,176 files, vendor/ directories, no
// repository): native against the ripgrep engine and plain rg given the
// same exclusions (the walk-skip directories), aim native <= 1.5 x rg.
// Patterns: 0 a literal (13 lines), 1 a regular expression (57 lines), 2 a
// common word (time to the 200-line cap).
const char* kGoPatterns[] = {"ErrShortBuffer", "func \\([a-z]+ \\*[A-Z][a-zA-Z]*\\) Close\\(", "error"};

std::string goTree() {
  return fs::exists("/usr/lib/go-1.19/src") ? "/usr/lib/go-1.19/src" : "/usr/share/go-1.19/src";
}

// The lines of a grep answer in sorted order (the engines order files
// differently).
std::vector<std::string> sortedLines(const Result<std::string>& r) {
  std::vector<std::string> lines;
  if (!r.ok()) return lines;
  std::string_view s = *r;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    lines.emplace_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void BM_GoGrepNative(benchmark::State& state) {
  const std::string args =
      "{\"pattern\":" + q(kGoPatterns[state.range(0)]) + ",\"path\":" + q(goTree()) + ",\"timeout_seconds\":300}";
  if (state.range(0) != 2) {
    // Below the cap both engines must give the same lines.
    const std::vector<std::string> native = sortedLines(grepTool(false)->Execute(Background(), args));
    const std::vector<std::string> rg = sortedLines(grepTool(true)->Execute(Background(), args));
    state.counters["lines"] = static_cast<double>(native.size());
    state.counters["same_as_rg_engine"] = native == rg ? 1 : 0;
  }
  runTool(state, grepTool(false), args);
}
void BM_GoGrepRipgrepEngine(benchmark::State& state) {
  runTool(state, grepTool(true),
          "{\"pattern\":" + q(kGoPatterns[state.range(0)]) + ",\"path\":" + q(goTree()) + ",\"timeout_seconds\":300}");
}
void BM_GoPlainRipgrep(benchmark::State& state) {
  runCommand(state,
             "rg --no-heading --line-number --with-filename --color never --no-ignore-dot --glob '!vendor/' "
             "--glob '!node_modules/' --glob '!__pycache__/' --regexp '" +
                 std::string(kGoPatterns[state.range(0)]) + "' -- " + goTree() +
                 (state.range(0) == 2 ? " | head -200" : ""));
}
BENCHMARK(BM_GoGrepNative)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GoGrepRipgrepEngine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GoPlainRipgrep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10);

// A one-second time-out on the generated tree: the call returns within 1.1 s.
void BM_GrepWithOneSecondTimeout(benchmark::State& state) {
  runTool(state, grepTool(false),
          "{\"pattern\":\"(a|b)*c{5,}z\",\"path\":" + q(generatedTree()) + ",\"timeout_seconds\":1}");
}
BENCHMARK(BM_GrepWithOneSecondTimeout)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CodeIndexGoKindFilter(benchmark::State& state) {
  const std::string src = goTree();
  if (!fs::exists(src)) {
    state.SkipWithError("golang-1.19-src is not installed");
    return;
  }
  runTool(state, tool::builtin::NewCodeIndex({}), "{\"action\":\"outline\",\"kind\":\"func\",\"path\":" + q(src) + "}");
}
BENCHMARK(BM_CodeIndexGoKindFilter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
