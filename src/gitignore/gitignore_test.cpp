#include "gitignore/gitignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::gitignore {
namespace {

struct MatchCase {
  const char* name;
  std::vector<std::string> lines;
  std::string path;  // a trailing "/" names a directory
  bool ignored;
};

TEST(GitignoreTest, PatternsAsGitReadsThem) {
  const MatchCase cases[] = {
      // Only the last "/" marks a directory; "c/" is left and matches nothing.
      {"c// is not c/", {"c//"}, "c/", false},
      {"c// leaves files", {"c//"}, "c", false},
      {"c// leaves what is inside c", {"c//"}, "c/x", false},
      {"c// deeper", {"c//"}, "d/c/", false},
      {"c/ still matches the directory", {"c/"}, "c/", true},
      {"c/ still ignores inside", {"c/"}, "c/x", true},
      // A malformed class makes the pattern match nothing.
      {"unknown class", {"[[:foo:]]"}, "a", false},
      {"unknown class negated", {"[![:foo:]]"}, "a", false},
      {"unknown class negated, another name", {"[![:foo:]]"}, "[", false},
      {"empty class name", {"[[::]]"}, ":", false},
      {"unknown class after a literal", {"a[[:foo:]x]"}, "ax", false},
      {"unknown class in a later element", {"*/[[:nope:]]"}, "d/a", false},
      {"unknown class cannot be re-included", {"*", "![![:foo:]]"}, "a", true},
      // Well-formed forms keep working.
      {"known class", {"[[:digit:]x]"}, "1", true},
      {"known class negated", {"[![:digit:]]"}, "a", true},
      {"no closing colon is a literal [", {"[[:]"}, "[", true},
      {"no closing colon keeps the colon", {"x[[:]"}, "x:", true},
      // The classes are ASCII and "space" is git's: no vertical tab or form feed.
      {"space has no vertical tab", {"[[:space:]]"}, "\v", false},
      {"space has no form feed", {"[[:space:]]"}, "\f", false},
      {"space has a tab", {"[[:space:]]"}, "\t", true},
      {"alpha is ASCII", {"[[:alpha:]]"}, "\xe9", false},
      {"punct", {"[[:punct:]]"}, "~", true},
      // git compares an anchored pattern's literal head as text and matches
      // the rest on its own, so a "**" right after the head, followed by "/"
      // or the end, spans directories.
      {"**/ after a literal head spans directories", {"/a**/c"}, "ab/x/c", true},
      {"** at the end after a literal head", {"c", "!/a**"}, "ab/x/c", false},
      {"** after a deeper head", {"d/b**/z"}, "d/bc/e/z", true},
      {"the head must match", {"/a**/c"}, "b/x/c", false},
      {"** followed by more stays in one element", {"/a**x"}, "ab/cx", false},
      {"** after a wildcard stays in one element", {"/?a**/c"}, "ba/x/c", false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Matcher::Compile(c.lines).Match(c.path), c.ignored) << c.path;
  }
}

// ---------------------------------------------------------------------------
// The matcher against git itself: a tree of awkward names and sets of
// generated ignore lines, each set written as the root .gitignore and every
// path asked of `git check-ignore`. The generator has a fixed seed, so every
// run asks the same questions.

struct Entry {
  std::string path;
  bool is_dir;
};

// std::mt19937's output is fixed by the standard (its distributions are not),
// so choices are taken modulo by hand.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::mt19937 rng_;
};

// Names of the tree (none begins with ":", which git reads as pathspec magic).
constexpr const char* kNames[] = {
    "a",  "b",  "ab", "abc", "a.txt", "b.log", "c",  "d",        "x y", "*", "A",   "1",  "[x]", "a\\b",
    "#h", "!n", " s", "t ",  "\t",    "\v",    "x:", "\xc3\xa9", "-",   "]", "a[b", "ba", "cab",
};

// Pieces of generated patterns.
constexpr const char* kSegments[] = {
    "a",           "b",          "ab",          "c",
    "d",           "*",          "**",          "?",
    "a*",          "*b",         "*.log",       "[ab]",
    "[!a]",        "[^a]",       "[a-c]",       "[[:alpha:]]",
    "[[:foo:]]",   "[![:foo:]]", "[[:space:]]", "\\*",
    "?b",          "a?",         "[]a]",        "[a-]",
    "[\\]]",       "[[:]",       "[x]",         "\\[x]",
    "x y",         "x\\ y",      "\\#h",        "\\!n",
    "#h",          "t ",         "t\\ ",        "\\ s",
    "[[:punct:]]", "[[::]]",     "a\\b",        "a\\\\b",
    "*a*",         "**a",        "a**",         "[[:digit:]x]",
    "\xc3\xa9",    "[!]]",       "[a-c-e]",     "-",
};
constexpr const char* kSuffixes[] = {"", "", "", "", "/", "/", "//", " ", "\\ ", "/**", "**", "\\"};

void MakeTree(Gen& g, const std::filesystem::path& root, const std::string& prefix, int depth,
              std::vector<Entry>& out) {
  std::set<std::string> used;
  const size_t count = 3 + g.Below(depth == 0 ? 8 : 5);
  for (size_t i = 0; i < count; ++i) {
    const std::string name = g.Pick(kNames);
    if (!used.insert(name).second) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    const bool dir = depth < 2 && g.Below(5) < 2;
    if (dir) {
      std::filesystem::create_directory(root / path);
      out.push_back({path, true});
      MakeTree(g, root, path, depth + 1, out);
    } else {
      std::ofstream(root / path).put('x');
      out.push_back({path, false});
    }
  }
}

std::string MakeLine(Gen& g) {
  if (g.OneIn(25)) return "#" + std::string(g.Pick(kSegments));
  std::string line;
  if (g.OneIn(4)) line += "!";
  if (g.OneIn(4)) line += "/";
  const size_t segments = 1 + g.Below(g.OneIn(3) ? 3 : 1);
  for (size_t i = 0; i < segments; ++i) {
    if (i > 0) line += "/";
    line += g.Pick(kSegments);
  }
  line += g.Pick(kSuffixes);
  return line;
}

TEST(GitignoreTest, AgreesWithGitCheckIgnore) {
  tw::testing::TempDir tmp;
  const std::filesystem::path root = tmp.Join("repo");
  std::filesystem::create_directory(root);
  // No configuration of this machine may add rules.
  const std::vector<std::string> git = {
      "env", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "git", "-c", "core.excludesFile=/dev/null",
      "-c",  "core.ignoreCase=false"};
  auto run = [&](std::vector<std::string> args, std::string_view input = {}) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    return tw::testing::RunCommand(argv, input, root.string());
  };
  const auto init = run({"init", "-q"});
  if (init.exit_code() == 127) GTEST_SKIP() << "git is not installed";
  ASSERT_TRUE(init.status.success()) << init.err;

  Gen g(56);
  std::vector<Entry> tree;
  MakeTree(g, root, "", 0, tree);
  ASSERT_GT(tree.size(), 20u);
  std::string input;
  for (const Entry& e : tree) input += e.path + '\0';

  int disagreements = 0;
  size_t ignored_total = 0;
  for (int round = 0; round < 200 && disagreements < 10; ++round) {
    std::vector<std::string> lines;
    const size_t count = 1 + g.Below(4);
    for (size_t i = 0; i < count; ++i) lines.push_back(MakeLine(g));
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    std::ofstream(root / ".gitignore", std::ios::binary | std::ios::trunc) << text;

    const auto out = run({"check-ignore", "--no-index", "-z", "--stdin"}, input);
    // Exit 1 means nothing is ignored.
    ASSERT_TRUE(out.status.success() || out.exit_code() == 1) << out.status.Describe() << ": " << out.err;
    std::set<std::string> by_git;
    for (size_t start = 0; start < out.out.size();) {
      const size_t end = out.out.find('\0', start);
      by_git.insert(out.out.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const Matcher m = Matcher::Compile(lines);
    for (const Entry& e : tree) {
      const bool ours = m.Match(e.path, e.is_dir);
      const bool theirs = by_git.count(e.path) > 0;
      ignored_total += theirs ? 1 : 0;
      if (ours != theirs) {
        ++disagreements;
        ADD_FAILURE() << "lines:\n"
                      << text << "path " << (e.is_dir ? "(directory) " : "") << "\"" << e.path << "\": git "
                      << (theirs ? "ignores" : "keeps") << " it, the matcher " << (ours ? "ignores" : "keeps") << " it";
      }
    }
  }
  // The generated lines do ignore things, so agreement is not vacuous.
  EXPECT_GT(ignored_total, 200u);
}

}  // namespace
}  // namespace tw::gitignore
