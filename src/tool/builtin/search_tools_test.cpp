/*
 * Runs the workspace search tools against real temporary directories and compares their exact text
 * output. The fixture builds the tools once with the temporary directory as work_dir; a test then
 * writes files and calls Execute with JSON arguments, so the tree is read at call time and files
 * may be added between calls. Where two ways of searching exist, one serves as the reference for
 * the other: native grep against ripgrep, block search against a line loop, the ignore walk
 * against git. The matcher and pattern helpers under the walk and the choice of engine are tested
 * directly, without the fixture.
 */
#include "tool/builtin/search_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <re2/re2.h>
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitignore/gitignore.h"
#include "proc/command.h"
#include "testing/temp_home.h"
#include "tool/builtin/ignore_walk.h"

namespace tw::tool::builtin {
namespace {

// The tools are made with nothing but work_dir, so grep_ has no ripgrep program and is the native
// engine. Tests that need other options fill their own SearchOptions and make a new tool, leaving
// these four unchanged.
class SearchToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SearchOptions o;
    o.work_dir = dir_.path();
    ls_ = NewLs(o);
    glob_ = NewGlob(o);
    grep_ = NewGrep(o);
    index_ = NewCodeIndex(o);
  }
  // For calls that must succeed. A failed call is recorded and yields an empty string, so the test
  // goes on to its next check; tests that expect an error call Execute themselves.
  std::string run(const ToolPtr& t, const std::string& args) {
    Result<std::string> r = t->Execute(Background(), args);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "";
  }
  // The fatal assertion leaves only this helper: after a failed git command the calling test still
  // runs on, already marked as failed.
  void git(const std::string& args) {
    ASSERT_EQ(std::system(("git -C " + dir_.path() + " " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }

  testing::TempDir dir_;
  ToolPtr ls_, glob_, grep_, index_;
};

TEST_F(SearchToolsTest, LsPlainAndRecursive) {
  dir_.WriteFile("a.txt", "hello world\n");
  std::filesystem::create_directory(dir_.Join("docs"));
  // Empty arguments list work_dir. A file shows its size in bytes after a tab ("hello world" and
  // the newline make 12), a directory a slash and no size.
  EXPECT_EQ(run(ls_, ""), "a.txt\t12\ndocs/\n");
  EXPECT_EQ(run(ls_, "{\"path\":\"docs\"}"), "(empty directory)");
  dir_.WriteFile("node_modules/x/y.js", "");
  dir_.WriteFile(".github/w.yml", "ab");
  dir_.WriteFile(".git/config", "");
  // The recursive listing leaves out .git and node_modules but keeps other hidden names such as
  // .github, unlike grep, which passes over hidden entries.
  EXPECT_EQ(run(ls_, "{\"recursive\":true}"), ".github/\n.github/w.yml\t2\na.txt\t12\ndocs/\n");
  Result<std::string> r = ls_->Execute(Background(), "{\"path\":\"a.txt\"}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "ls " + dir_.Join("a.txt") + ": ")) << r.error().Message();
  // The same file that makes a plain listing fail counts as an empty tree when recursive is set; a
  // missing path is an error in both forms, with the prefix "ls -R" here.
  EXPECT_EQ(run(ls_, "{\"path\":\"a.txt\",\"recursive\":true}"), "(empty directory tree)");
  r = ls_->Execute(Background(), "{\"path\":\"missing\",\"recursive\":true}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "ls -R " + dir_.Join("missing") + ": "));
  // Deep trees stop at 51 levels without an error.
  std::string deep;
  // 55 nested directories, more than the listing descends, so the file at the bottom must not push
  // the depth any further.
  for (int i = 0; i < 55; ++i) deep += "d/";
  dir_.WriteFile("deep/" + deep + "f", "");
  const std::string listing = run(ls_, "{\"path\":\"deep\",\"recursive\":true}");
  size_t max_slashes = 0;
  for (const std::string& line : Split(TrimSuffix(listing, "\n"), "\n")) {
    // The size column and a directory's closing slash go first, so that only separators between
    // names are counted: 51 levels give 50 slashes. With the closing slash left on, the same entry
    // would count 51.
    const std::string entry = line.substr(0, line.find('\t'));
    const std::string_view path = TrimSuffix(entry, "/");
    max_slashes = std::max<size_t>(max_slashes, std::count(path.begin(), path.end(), '/'));
  }
  EXPECT_EQ(max_slashes, 50u);
}

TEST_F(SearchToolsTest, GlobDirectRecursiveAndCaps) {
  dir_.WriteFile("src/a.go", "");
  dir_.WriteFile("src/sub/b.go", "");
  dir_.WriteFile("vendor/c.go", "");
  dir_.WriteFile("x.test.ts", "");
  dir_.WriteFile("deep/y/z.test.ts", "");
  // Results are absolute paths joined by newlines, with none after the last; src/sub/b.go stays
  // out because a single star does not cross a slash.
  EXPECT_EQ(run(glob_, "{\"pattern\":\"src/*.go\"}"), dir_.Join("src/a.go"));
  // A bare name with nothing at the top level is retried below.
  EXPECT_EQ(run(glob_, "{\"pattern\":\"*.go\"}"), dir_.Join("src/a.go") + "\n" + dir_.Join("src/sub/b.go"));
  // The double star also stands for no directory at all, which is why x.test.ts at the top is
  // found next to deep/y/z.test.ts. The results come sorted by path.
  EXPECT_EQ(run(glob_, "{\"pattern\":\"**/*.test.ts\"}"),
            dir_.Join("deep/y/z.test.ts") + "\n" + dir_.Join("x.test.ts"));
  EXPECT_EQ(run(glob_, "{\"pattern\":\"nothing*\"}"), "(no matches)");
  // A recursive pattern whose fixed leading directory is missing is an error, whereas a plain
  // pattern that fits nothing, as above, is an ordinary empty answer.
  Result<std::string> r = glob_->Execute(Background(), "{\"pattern\":\"nodir/**/*.go\"}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "glob \"" + dir_.Join("nodir/**/*.go") + "\": "));
  EXPECT_EQ(glob_->Execute(Background(), "{}").error().Message(), "pattern is required");
  // A malformed pattern is an error, not an empty answer.
  for (std::string bad : {"src/[ab", "src/a\\", "src/[a-]", "[!"}) {
    // The four patterns have an unclosed class, a backslash with nothing after it, a range without
    // an end and a negated class that never closes. Quoting as JSON keeps the backslash intact on
    // its way to the tool.
    Result<std::string> m = glob_->Execute(Background(), "{\"pattern\":" + json::Quote(bad) + "}");
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_TRUE(HasSuffix(m.error().Message(), "\": syntax error in pattern")) << m.error().Message();
  }
  // A closing bracket directly after the opening one is a member of the class, so []a] is complete
  // and must not be taken for an empty class followed by stray text.
  for (std::string good : {"src/[]a]*", "src/[!x].go", "src/[a-b].go"}) {
    EXPECT_TRUE(glob_->Execute(Background(), "{\"pattern\":" + json::Quote(good) + "}").ok()) << good;
  }

  // Exactly 1000 files, the size of the cap, to pin down the edge: the recursive form already
  // reports a cut, the direct form does not.
  for (int i = 0; i < 1000; ++i) dir_.WriteFile("many/f" + std::to_string(i) + ".txt", "");
  std::string out = run(glob_, "{\"pattern\":\"many/**\"}");
  EXPECT_TRUE(HasSuffix(out, "\n... (truncated at 1000 results)"));
  out = run(glob_, "{\"pattern\":\"many/*\"}");
  // 1000 results joined by newlines hold 999 of them, so this shows that the direct form returned
  // every file.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 999);
  EXPECT_EQ(out.find("truncated"), std::string::npos);
}

TEST_F(SearchToolsTest, GrepCapEncodingsAndFifo) {
  std::string text;
  // Exactly 200 matching lines: the notice appears once the 200th match is reached, even though no
  // further match was dropped.
  for (int i = 0; i < 200; ++i) text += "match " + std::to_string(i) + "\n";
  dir_.WriteFile("m.txt", text);
  std::string out = run(grep_, "{\"pattern\":\"match\",\"path\":\"m.txt\"}");
  EXPECT_TRUE(HasSuffix(out, "\n... (truncated at 200 matches)"));
  EXPECT_TRUE(HasPrefix(out, dir_.Join("m.txt") + ":1:match 0\n"));

  // A UTF-16 little-endian file: two bytes of byte order mark and two for each of h, i and newline
  // make 8. The length is passed because the text holds zero bytes, at which a plain C string
  // would end.
  dir_.WriteFile("t/u16.txt", std::string("\xFF\xFE"
                                          "h\0i\0\n\0",
                                          8));
  // A zero byte right at the start of a file makes grep leave the whole file out, although "hi"
  // stands before it.
  dir_.WriteFile("t/bin.dat", std::string("hi\0\0", 4));
  // Here the zero byte comes late, at offset 5 + 5 + 9000 + 1 = 9011. The two matches before it
  // are kept, and the "hi" after it is not reported.
  dir_.WriteFile("t/late.txt", std::string("hi 1\nhi 2\n") + std::string(9000, 'x') + "\n" + std::string("\0hi", 3));
  // Opening a named pipe for reading normally blocks until a writer appears, and none ever does
  // here; a search that opened it would hang the test.
  ASSERT_EQ(::mkfifo(dir_.Join("t/pipe").c_str(), 0600), 0);
  out = run(grep_, "{\"pattern\":\"hi\",\"path\":\"t\"}");
  EXPECT_EQ(out, dir_.Join("t/late.txt") + ":1:hi 1\n" + dir_.Join("t/late.txt") + ":2:hi 2\n" +
                     dir_.Join("t/u16.txt") + ":1:hi");
  Result<std::string> r = grep_->Execute(Background(), "{\"pattern\":\"(\"}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "invalid pattern: "));
  r = grep_->Execute(Background(), "{\"pattern\":\"x\",\"path\":\"nope\"}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "grep " + dir_.Join("nope") + ": "));
  EXPECT_EQ(run(grep_, "{\"pattern\":\"zzz\"}"), "(no matches)");

  // Files searched ahead of the walk still give the walk's order and cap.
  std::string want;
  // Every seventh file holds two hits, so the first 175 files give 175 + 25 = 200 and the cap
  // falls inside the tree. The three-digit names make text order the same as numeric order.
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "w/%03d/f.txt", i);
    dir_.WriteFile(name, i % 7 == 0 ? "one hit\nand two hits\n" : "hit\n");
  }
  out = run(grep_, "{\"pattern\":\"hit\",\"path\":\"w\"}");
  std::vector<std::string> got = Split(out, "\n");
  // 200 matches and the notice. The notice is left out of the sorted check below, since it is not
  // a path.
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[0], dir_.Join("w/000/f.txt") + ":1:one hit");
  EXPECT_EQ(got[1], dir_.Join("w/000/f.txt") + ":2:and two hits");
  EXPECT_EQ(got[2], dir_.Join("w/001/f.txt") + ":1:hit");
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end() - 1));
  EXPECT_EQ(got.back(), "... (truncated at 200 matches)");
  // A call whose context is already cancelled ends at once, without threads left behind.
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // Cancellation is not reported as an error: the call succeeds with what it has found, which is
  // nothing, although the tree is full of matches.
  Result<std::string> quick = grep_->Execute(cancelled, "{\"pattern\":\"hit\",\"path\":\"w\"}");
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*quick, "(no matches)");
}

// Line numbers stay right far into a long file, across the reads and the
// parts of the text let go, whether lines are found through the whole block
// or judged one by one (carriage returns, a pattern anchored to the text).
TEST_F(SearchToolsTest, GrepCountsLinesDeepIntoLongFiles) {
  // The first two and last two lines catch errors at the ends, the others errors that build up on
  // the way; a miscount at any point shifts all later numbers.
  const std::vector<int> hits = {1, 2, 5000, 12001, 29999, 30000};
  for (const std::string eol : {"\n", "\r\n"}) {
    std::string text;
    for (int i = 1; i <= 30000; ++i) {
      // Line lengths vary with i % 40, so line starts fall at uneven offsets. The LF text comes to
      // about 930 KB.
      const bool hit = std::find(hits.begin(), hits.end(), i) != hits.end();
      text += (hit ? "needle " : "line ") + std::to_string(i) + " " + std::string(i % 40, 'x') + eol;
    }
    dir_.WriteFile("long.txt", text);
    for (const std::string pattern : {"needle", "^needle", "(?i)NEEDLE", "needle|\\Azzz"}) {
      std::string want;
      for (int i : hits) {
        if (!want.empty()) want += "\n";
        want += dir_.Join("long.txt") + ":" + std::to_string(i) + ":needle " + std::to_string(i) + " " +
                std::string(i % 40, 'x');
      }
      EXPECT_EQ(run(grep_, "{\"pattern\":" + json::Quote(pattern) + ",\"path\":\"long.txt\"}"), want)
          << pattern << (eol == "\n" ? " LF" : " CRLF");
    }
  }
}

TEST_F(SearchToolsTest, GrepHonoursNestedGitignore) {
  git("init -q");
  dir_.WriteFile(".gitignore", "*.log\n");
  dir_.WriteFile("sub/.gitignore", "!keep.log\n");
  dir_.WriteFile("sub/keep.log", "needle\n");
  dir_.WriteFile("sub/other.log", "needle\n");
  dir_.WriteFile("keep.log", "needle\n");
  dir_.WriteFile("sub2/x.txt", "needle\n");
  dir_.WriteFile("sub2/keep.log", "needle\n");
  dir_.WriteFile(".hidden/h.txt", "needle\n");
  // The rule in sub brings keep.log back for sub alone. The copies at the top and in sub2 still
  // fall under *.log, and .hidden is passed over for its leading dot.
  EXPECT_EQ(run(grep_, "{\"pattern\":\"needle\"}"),
            dir_.Join("sub/keep.log") + ":1:needle\n" + dir_.Join("sub2/x.txt") + ":1:needle");
  // Aimed at a hidden directory, everything below it is searched.
  EXPECT_EQ(run(grep_, "{\"pattern\":\"needle\",\"path\":\".hidden\"}"), dir_.Join(".hidden/h.txt") + ":1:needle");
  // A single ignored file given by path is searched.
  EXPECT_EQ(run(grep_, "{\"pattern\":\"needle\",\"path\":\"keep.log\"}"), dir_.Join("keep.log") + ":1:needle");
}

// A search over a directory leaves out each file a read rule denies, a
// link to one included, and says how many it left out; a search that
// leaves out nothing says nothing of it.
TEST_F(SearchToolsTest, GrepLeavesOutDeniedFilesAndCountsThem) {
  dir_.WriteFile("secret.txt", "needle secret\n");
  dir_.WriteFile("open.txt", "needle open\n");
  dir_.WriteFile("sub/other.txt", "needle other\n");
  // The link has a harmless name of its own; only its resolved target shows that it leads to the
  // denied file.
  ASSERT_EQ(::symlink("../secret.txt", dir_.Join("sub/alias.txt").c_str()), 0);
  SearchOptions o;
  o.work_dir = dir_.path();
  o.rg = "/usr/bin/rg";  // not used while read rules apply
  const std::string real_secret = std::filesystem::canonical(dir_.Join("secret.txt")).string();
  // Both sides are resolved before they are compared, so the rule fits the file, the link to it
  // and a temporary directory that itself lies behind a link. The string is captured by copy, as
  // the tool keeps the function.
  o.read_denied = [real_secret](std::string_view path) {
    return std::filesystem::weakly_canonical(std::string(path)).string() == real_secret;
  };
  const ToolPtr grep = NewGrep(o);
  struct want {
    const char* path;
    std::string out;
  };
  // From the top, secret.txt and the link to it are both left out, hence 2; below sub there is
  // only the link, hence 1 and the singular wording.
  for (const want& w : std::vector<want>{
           {".", dir_.Join("open.txt") + ":1:needle open\n" + dir_.Join("sub/other.txt") +
                     ":1:needle other\n(2 files not searched: a permission rule denies reading them)"},
           {"sub", dir_.Join("sub/other.txt") + ":1:needle other\n(1 file not searched: a permission rule denies "
                                                "reading it)"},
       }) {
    EXPECT_EQ(run(grep, R"({"pattern":"needle","path":")" + std::string(w.path) + R"("})"), w.out) << w.path;
  }
  // The count is given even when nothing matches, so that an empty answer is not mistaken for a
  // complete search.
  EXPECT_EQ(run(grep, R"({"pattern":"absent","path":"sub"})"),
            "(no matches)\n(1 file not searched: a permission rule denies reading it)");
  // Without a rule the link is followed and its match is printed under the link's own path, which
  // shows that the rule alone removed it above.
  EXPECT_EQ(run(grep_, R"({"pattern":"needle","path":"sub"})"),
            dir_.Join("sub/alias.txt") + ":1:needle secret\n" + dir_.Join("sub/other.txt") + ":1:needle other");
}

// The native walk leaves out exactly what git check-ignore reports, on a
// generated repository with nested rules.
TEST_F(SearchToolsTest, WalkAgreesWithGitCheckIgnore) {
  testing::TempHome home;  // no global excludes of the user
  git("init -q");
  dir_.WriteFile(".gitignore", "*.o\nbuild/\n/top.txt\ndocs/**/gen\n!important.o\n[ab]?.tmp\n");
  dir_.WriteFile("pkg/.gitignore", "*.txt\n!keep.txt\n/local\nassets/gen\n");
  dir_.WriteFile("pkg/web/.gitignore", "\\#notes\n**/cache/\n");
  dir_.WriteFile(".git/info/exclude", "secret.cfg\n");
  const std::vector<std::string> files = {
      "a.o",
      "important.o",
      "top.txt",
      "pkg/top.txt",
      "build/x.c",
      "src/build/y.c",
      "docs/a/b/gen",
      "docs/gen",
      "a1.tmp",
      "c1.tmp",
      "pkg/a.txt",
      "pkg/keep.txt",
      "pkg/local",
      "pkg/x/local",
      "pkg/assets/gen",
      "pkg/web/#notes",
      "pkg/web/q/cache/z",
      "pkg/web/ok.c",
      "secret.cfg",
      "pkg/sub/secret.cfg",
      "ok.c",
      "pkg/sub/keep.txt",
      "pkg/sub/k.txt",
      "pkg/web/assets/gen",
  };
  for (const std::string& f : files) dir_.WriteFile(f, "x\n");
  std::string list;
  for (const std::string& f : files) list += f + "\n";
  dir_.WriteFile("list.in", list);
  // With --no-index git judges the paths by the patterns alone, whether or not they are tracked,
  // and prints back those that are ignored.
  proc::Cmd cmd = proc::Command("git", {"-C", dir_.path(), "check-ignore", "--no-index", "--stdin"});
  cmd.stdin_from = proc::InputSpec::Data(list);
  Result<std::string> out = cmd.Output();
  std::set<std::string> git_ignored;
  for (const std::string& l : Split(out.ok() ? *out : "", "\n")) {
    if (!l.empty()) git_ignored.insert(l);
  }
  // Stops the test when git gave no answer, instead of reporting each ignored file as a
  // disagreement.
  ASSERT_FALSE(git_ignored.empty());
  walkIgnorer ig(dir_.path(), {});
  std::set<std::string> walked;
  // A std::function, because the lambda calls itself through the variable it is stored in.
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& e : std::filesystem::directory_iterator(d)) entries.push_back(e);
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      const std::string p = e.path().string();
      const bool is_dir = e.is_directory();
      // An ignored directory is never entered, so everything below it is missing from walked, just
      // as git treats the contents of an ignored directory as ignored.
      if (ig.skip(p, e.path().filename().string(), is_dir)) continue;
      if (is_dir) {
        // Must come before the entries of p are judged, since p may hold a .gitignore with rules
        // for them, as pkg and pkg/web do.
        ig.enter(p);
        walk(p);
      } else {
        // Cuts the root and the slash after it, which gives the same relative form that git
        // prints.
        walked.insert(p.substr(dir_.path().size() + 1));
      }
    }
  };
  // The root is put to skip before the walk begins and must not be ignored itself.
  ASSERT_FALSE(ig.skip(dir_.path(), Base(dir_.path()), true));
  walk(dir_.path());
  for (const std::string& f : files) {
    // Only the listed files are compared; the .gitignore files and list.in are met by the walk too
    // but play no part.
    EXPECT_EQ(walked.count(f) == 0, git_ignored.count(f) != 0) << f;
  }
}

TEST(GitignoreTest, MatcherRules) {
  const gitignore::Matcher m = gitignore::Matcher::CompileText(
      "# comment\n*.log\n!keep.log\nout/\n/root.txt\na/**/b\n\\!bang\ntrail\\ \nfoo/*\n");
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"x.log", true},   {"d/x.log", true},  {"keep.log", false}, {"out/", true},        {"out", false},
      {"d/out/", true},  {"out/f", true},    {"root.txt", true},  {"d/root.txt", false}, {"a/b", true},
      {"a/x/y/b", true}, {"xa/b", false},    {"!bang", true},     {"trail ", true},      {"foo/x", true},
      {"foo/x/y", true}, {"d/foo/x", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(m.Match(c.path), c.ignored) << c.path;
  EXPECT_TRUE(gitignore::WildMatch("**/x", "x"));
  EXPECT_TRUE(gitignore::WildMatch("a/**", "a/b/c"));
  EXPECT_FALSE(gitignore::WildMatch("a/**", "a"));
  EXPECT_TRUE(gitignore::WildMatch("[[:digit:]]x", "1x"));
  EXPECT_FALSE(gitignore::WildMatch("*", "a/b"));
}

TEST(GitignoreTest, PropertyReplayer) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the seeds; as plain C strings they would end at the
  // first one. An empty answer from CheckProperties is the passing result.
  const std::string seeds[] = {
      "*.log\n!keep.log\0a.log\nkeep.log\nx/y"s, "[\0["s, "**/**/**\0a/b/c/d"s, "a/**/\0a/"s, "\\\0\\"s, "!\0!"s};
  for (const std::string& s : seeds) EXPECT_EQ(gitignore::CheckProperties(s), "") << s;
  // A pattern with many stars against a long name stays fast (no backtracking blow-up).
  EXPECT_FALSE(gitignore::WildMatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(IgnoreWalkTest, Reanchor) {
  EXPECT_EQ(reanchorPattern("*.log", "pkg/web"), "/pkg/web/**/*.log");
  EXPECT_EQ(reanchorPattern("build/", "pkg/web"), "/pkg/web/**/build/");
  EXPECT_EQ(reanchorPattern("/dist", "pkg/web"), "/pkg/web/dist");
  EXPECT_EQ(reanchorPattern("assets/gen", "pkg/web"), "/pkg/web/assets/gen");
  EXPECT_EQ(reanchorPattern("!keep.log", "pkg/web"), "!/pkg/web/**/keep.log");
  EXPECT_EQ(reanchorPattern("\\#notes", "pkg/web"), "/pkg/web/**/#notes");
}

TEST(IgnoreWalkTest, GlobalExcludesFromConfig) {
  testing::TempHome home;
  // Read after the temporary home is set up, so the files below are not written into the user's
  // own home.
  const std::string h = std::getenv("HOME");
  const std::string cfg = h + "/.gitconfig";
  {
    // The entry under [user] is a decoy, as only the one in the core section counts. Section and
    // key are spelled in mixed case, the value is quoted, and its tilde stands for the home
    // directory. Each unnamed stream closes at the end of its statement, so the files are complete
    // before they are read.
    std::ofstream(cfg) << "[user]\n excludesfile = nope\n[CORE]\n\tExcludesFile = \"~/ignores\"\n";
    std::ofstream(h + "/ignores") << "*.bak\n";
  }
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("XDG_CONFIG_HOME");
  // Both variables are cleared first, because either can point git's global settings to a place
  // outside HOME.
  EXPECT_EQ(globalExcludesFile(), h + "/ignores");
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

TEST_F(SearchToolsTest, CodeIndexOutlineAndSearch) {
  dir_.WriteFile("a.go", "package a\n\ntype Store struct{}\n\nfunc (s *Store) Get() {}\n\nconst Max = 3\n");
  // The action is accepted with blanks around it and in any case. A Go method is listed under its
  // receiver type, with the pointer star dropped.
  EXPECT_EQ(run(index_, "{\"action\":\" Outline \",\"path\":\"a.go\"}"),
            "a.go:3: struct Store — struct Store\na.go:5: method Store.Get — func (Store) Get\na.go:7: const Max — "
            "const Max");
  dir_.WriteFile("web/h.ts", "export const handler = async (req) => {\n}\nexport default class App {}\n");
  dir_.WriteFile("py/m.py", "class K:\n    def method(self):\n        pass\n");
  dir_.WriteFile("r/lib.rs", "pub(crate) fn run() {}\n");
  dir_.WriteFile("k/P.kt", "data class Point(val x: Int)\n");
  dir_.WriteFile("j/P.java", "public record Pair(int a, int b) {}\n");
  // Neither of these two files may be indexed: one lies in build/, the other has its extension in
  // capitals.
  dir_.WriteFile("build/skip.go", "package b\nfunc Hidden() {}\n");
  dir_.WriteFile("x/main.GO", "package b\nfunc Upper() {}\n");
  const std::string all = run(index_, "{\"action\":\"outline\"}");
  for (const char* want : {"web/h.ts:1: func handler", "web/h.ts:3: class App", "py/m.py:2: func method",
                           "r/lib.rs:1: fn run", "k/P.kt:1: class Point", "j/P.java:1: record Pair"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  EXPECT_EQ(all.find("Hidden"), std::string::npos);
  EXPECT_EQ(all.find("Upper"), std::string::npos);
  // The kind must fit exactly: run exists, but as a Rust fn, so asking for func finds nothing.
  EXPECT_EQ(run(index_, "{\"action\":\"search\",\"query\":\"run\",\"kind\":\"func\"}"), "(no symbols)");
  EXPECT_EQ(index_->Execute(Background(), "{\"action\":\"search\"}").error().Message(),
            "query is required for action=search");
  EXPECT_EQ(index_->Execute(Background(), "{\"action\":\"list\"}").error().Message(),
            "action must be outline or search");

  std::string many = "package m\n";
  // Twelve functions against a limit of 5: four newlines between the results and one before the
  // notice make the five counted below. The query fn finds Fn0, so case does not matter.
  for (int i = 0; i < 12; ++i) many += "func Fn" + std::to_string(i) + "() {}\n";
  dir_.WriteFile("m/m.go", many);
  const std::string five = run(index_, "{\"action\":\"search\",\"query\":\"fn\",\"limit\":5,\"path\":\"m\"}");
  EXPECT_EQ(std::count(five.begin(), five.end(), '\n'), 5);
  EXPECT_TRUE(HasSuffix(five, "\n... (truncated; narrow path/query/kind or raise limit)"));
  // A named pipe with a source extension never blocks.
  ASSERT_EQ(::mkfifo(dir_.Join("m/pipe.go").c_str(), 0600), 0);
  EXPECT_NE(run(index_, "{\"action\":\"outline\",\"path\":\"m\"}").find("Fn0"), std::string::npos);
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

TEST(ResolveSearchTest, EngineChoice) {
  std::ostringstream warn;
  EXPECT_EQ(ResolveSearch("native", "", &warn), "");
  // The engine name is trimmed and compared without regard to case. A configured path that does
  // not exist yields no program, even on a machine with rg on its PATH.
  EXPECT_EQ(ResolveSearch(" RG ", "/nonexistent/rg", &warn), "");
  EXPECT_EQ(warn.str(),
            "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n");
  // Emptied so that the last check covers only the calls below: without an explicit request for
  // rg, a missing program is passed over in silence.
  warn.str("");
  EXPECT_EQ(ResolveSearch("", "/nonexistent/rg", &warn), "");
  EXPECT_EQ(ResolveSearch("", "/tmp", &warn), "");  // a directory is not a program
  EXPECT_EQ(warn.str(), "");
}

// The ripgrep and native engines give the same lines on a plain tree.
TEST_F(SearchToolsTest, RipgrepAndNativeAgree) {
  const std::string rg = ResolveSearch("rg", "", nullptr);
  if (rg.empty()) GTEST_SKIP() << "ripgrep is not installed";
  dir_.WriteFile("a/one.txt", "alpha\nbeta needle\n");
  dir_.WriteFile("a/b/two.txt", "needle here\nnothing\nneedle again\n");
  dir_.WriteFile("c.txt", "no\n");
  SearchOptions o;
  o.work_dir = dir_.path();
  o.rg = rg;
  ToolPtr with_rg = NewGrep(o);
  EXPECT_NE(with_rg->Description().find("ripgrep-backed"), std::string::npos);
  const std::string args = "{\"pattern\":\"needle\"}";
  std::string a = run(with_rg, args);
  std::string b = run(grep_, args);
  // Ripgrep searches files in parallel and may print them in any order, so the lines are compared
  // as sorted lists.
  auto sorted = [](const std::string& s) {
    std::vector<std::string> lines = Split(s, "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(a), sorted(b));
  // The three matching lines; without this check two engines that both found nothing would agree
  // as well.
  EXPECT_EQ(sorted(b).size(), 3u);
  // A bad pattern surfaces through ripgrep's own error output.
  Result<std::string> r = with_rg->Execute(Background(), "{\"pattern\":\"(\"}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "ripgrep: ")) << r.error().Message();
  // With forbidden read roots and no sandbox ripgrep is not used: the
  // forbidden directory's files stay out.
  o.forbid_roots = {dir_.Join("a/b")};
  ToolPtr guarded = NewGrep(o);
  EXPECT_EQ(run(guarded, args), dir_.Join("a/one.txt") + ":2:beta needle");
}

// Both engines of one tool leave out the same things: the fixed walk-skip
// directories (vendor/, node_modules/, __pycache__/) at any depth, hidden
// entries, what .gitignore ignores (and nothing for an .ignore file, which
// git does not read); aimed at a hidden, ignored or skipped directory, both
// search what is below it in the same way.
TEST_F(SearchToolsTest, RipgrepAndNativeSkipTheSameEntries) {
  testing::TempHome home;  // no global excludes of the user
  const std::string rg = ResolveSearch("rg", "", nullptr);
  if (rg.empty()) GTEST_SKIP() << "ripgrep is not installed";
  git("init -q");
  dir_.WriteFile(".gitignore", "*.log\nbuild/\n");
  dir_.WriteFile(".ignore", "plain.txt\n");
  // src/vendor is a plain file: the skip applies to directories of that name, so its line must be
  // found.
  for (const char* f :
       {"plain.txt", "src/a.go", "src/vendor", "vendor/v.go", "vendor/sub/w.go", "pkg/vendor/x.go",
        "web/node_modules/m.js", "py/__pycache__/c.py", "run.log", "build/out.txt", ".hidden/h.txt", ".dot.txt",
        "src/.env.local", "vendor/.hidden/y.go", ".hidden/vendor/z.go", "build/vendor/q.go", "build/.h.txt"}) {
    dir_.WriteFile(f, std::string("needle in ") + f + "\n");
  }
  SearchOptions o;
  o.work_dir = dir_.path();
  o.rg = rg;
  ToolPtr with_rg = NewGrep(o);
  auto sorted = [](const std::string& s) {
    std::vector<std::string> lines = Split(s, "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // The counts follow from the list above. Below build, for example, out.txt, vendor/q.go and
  // .h.txt are all found, since aiming at an ignored directory also lifts the hidden and vendor
  // rules there; below vendor, .hidden/y.go stays out.
  const struct {
    const char* path;
    size_t lines;
  } cases[] = {
      {".", 3},        // plain.txt, src/a.go, src/vendor
      {"vendor", 2},   // v.go and sub/w.go; .hidden is hidden
      {"pkg", 0},      // pkg/vendor
      {".hidden", 2},  // a hidden root: everything below it
      {"build", 3},    // an ignored root: everything below it
      {"src", 2},
  };
  for (const auto& c : cases) {
    const std::string args = "{\"pattern\":\"needle\",\"path\":\"" + std::string(c.path) + "\"}";
    const std::string native = run(grep_, args);
    EXPECT_EQ(sorted(run(with_rg, args)), sorted(native)) << c.path;
    // "(no matches)" is itself one line and has to be counted as zero. The count is checked on the
    // native output; the comparison above carries it over to ripgrep.
    EXPECT_EQ(native == "(no matches)" ? 0 : sorted(native).size(), c.lines) << c.path << "\n" << native;
  }
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

// Stands in for an editor with one open buffer: it answers for exactly one path and gives nullopt
// for others. Writes are accepted without effect, as grep only reads.
class bufferOverlay final : public FileOverlay {
 public:
  bufferOverlay(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
  std::optional<std::string> ReadTextFile(const Context&, std::string_view path) const override {
    if (path == path_) return text_;
    return std::nullopt;
  }
  WriteOutcome WriteTextFile(const Context&, std::string_view, std::string_view) const override { return {}; }

 private:
  std::string path_;
  std::string text_;
};

TEST_F(SearchToolsTest, GrepSeesUnsavedEditorText) {
  SearchOptions o;
  o.work_dir = dir_.path();
  o.overlay = std::make_shared<bufferOverlay>(dir_.Join("unsaved.go"), "package a\r\nfunc Unsaved() {}\n");
  ToolPtr g = NewGrep(o);
  EXPECT_EQ(run(g, "{\"pattern\":\"Unsaved\",\"path\":\"unsaved.go\"}"),
            dir_.Join("unsaved.go") + ":2:func Unsaved() {}");
  // A forbidden file reads as missing, a forbidden directory as empty.
  dir_.WriteFile("secret/x.txt", "needle\n");
  o.forbid_roots = {dir_.Join("secret")};
  g = NewGrep(o);
  EXPECT_EQ(run(g, "{\"pattern\":\"needle\",\"path\":\"secret\"}"), "(no matches)");
  // The error has the wording of a missing file, so a caller is not told that the file exists.
  Result<std::string> r = g->Execute(Background(), "{\"pattern\":\"needle\",\"path\":\"secret/x.txt\"}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stat " + dir_.Join("secret/x.txt") + ": file does not exist");
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

// The block search finds exactly the lines a line-by-line search finds.
TEST_F(SearchToolsTest, BlockSearchAgreesWithLineSearch) {
  std::string text;
  // The order matters: "o" is followed by "b middle foo b", so o\nb would match across the line
  // break in the whole text although no single line holds it. Blank lines test ^$, and the numbers
  // reach four digits only from i = 1000 on.
  for (int i = 0; i < 3000; ++i) {
    switch (i % 9) {
      case 0:
        text += "foo start\n";
        break;
      case 1:
        text += "ends with foo\n";
        break;
      case 2:
        text += "o\n";
        break;
      case 3:
        text += "b middle foo b\n";
        break;
      case 4:
        text += "\n";
        break;
      case 5:
        text += "word_boundary foo_bar\n";
        break;
      default:
        text += "plain text " + std::to_string(i) + "\n";
    }
  }
  text += "last foo without newline";
  dir_.WriteFile("block.txt", text);
  const char* patterns[] = {"^foo", "foo$", "o\\nb", "[^x]+$", "\\bfoo\\b", "(?i)FOO", "^$", "o\\s+b", "\\d{4}$"};
  std::vector<std::string> lines = Split(text, "\n");
  for (const char* p : patterns) {
    // Each line is handed to the expression as a text of its own, so ^ and $ mean the ends of the
    // line. This slow way is the reference for the block search.
    RE2 re(p);
    std::vector<std::string> want;
    for (size_t i = 0; i < lines.size() && want.size() < 200; ++i) {
      if (RE2::PartialMatch(lines[i], re))
        want.push_back(dir_.Join("block.txt") + ":" + std::to_string(i + 1) + ":" + lines[i]);
    }
    std::string expected = want.empty() ? "(no matches)" : Join(want, "\n");
    if (want.size() == 200) expected += "\n... (truncated at 200 matches)";
    EXPECT_EQ(run(grep_, "{\"pattern\":" + *json::Marshal(std::string(p)) + ",\"path\":\"block.txt\"}"), expected) << p;
  }
}

}  // namespace
}  // namespace tw::tool::builtin
