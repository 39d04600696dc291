/*
 * Checks the Seatbelt profile text and its quoting helpers, in some tests against a whole expected
 * profile and in others by searching for single rules. Because a plan is read from the file
 * system, tests about links, repositories or nested roots first build real directories in a
 * temporary one, and run the git program where a repository is needed. The expected strings are
 * therefore assembled from the temporary path, with the same escaping that the profile applies.
 */
#include "sandbox/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

#include "base/strings.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Creates missing parents too, and an existing directory is no error. A failed assertion returns
// from this helper only; the calling test is marked as failed but runs on.
void MakeDirs(const std::string& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ASSERT_FALSE(ec) << p;
}

// The -c options override the user's own git settings for identity, default branch and file
// protocol, so results do not depend on them. A non-zero exit fails the test and shows git's error
// output.
void Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   dir,
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@e",
                                   "-c",
                                   "init.defaultBranch=main",
                                   "-c",
                                   "protocol.file.allow=always"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tw::testing::RunCommand(argv);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
}

// The text with every "$D" replaced by dir.
std::string Golden(std::string_view text, const std::string& dir) {
  return ReplaceAll(text, "$D", dir);
}

TEST(ProfileTest, ReadOnlyWithNetwork) {
  Confinement confinement{
      .mode = "enforce", .read_only = true, .write_roots = {"/somewhere"}, .network = true, .session_temp = "/tmp/s"};
  // Read-only mode ignores both the write root and the session directory: /dev/null is the one
  // writable path left.
  EXPECT_EQ(seatbeltProfile(confinement),
            "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n    (subpath \"/dev/null\")\n)\n");
  confinement.network = false;
  // Turning the network off adds one line after the allow block and changes nothing else.
  EXPECT_EQ(seatbeltProfile(confinement),
            "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n    (subpath \"/dev/null\")\n)\n"
            "(deny network*)\n");
}

TEST(ProfileTest, Quoting) {
  // The newline passes through as it is; only the quote and the backslash gain a backslash.
  EXPECT_EQ(sbplString("a\"b\\c\nd"), "\"a\\\"b\\\\c\nd\"");
  // Slashes and the two bytes of the accented letter stay untouched, while each special character
  // gets one backslash.
  EXPECT_EQ(sbplRegexQuote("/a.b+c*d?e(f)g|h[i]j{k}l^m$n\\o/é"),
            "/a\\.b\\+c\\*d\\?e\\(f\\)g\\|h\\[i\\]j\\{k\\}l\\^m\\$n\\\\o/é");

  tw::testing::TempDir dir;
  // The directory is named we"ird\dir on disk and must appear as we\"ird\\dir in the profile.
  std::string odd = dir.Join("we\"ird\\dir");
  MakeDirs(odd);
  Confinement confinement{.mode = "enforce", .write_roots = {odd}, .network = true, .minimal_writes = true};
  EXPECT_THAT(seatbeltProfile(confinement), HasSubstr("    (subpath \"" + dir.Join("we\\\"ird\\\\dir") + "\")\n"));
}

TEST(ProfileTest, DottedCommonDirectoryInRegexRules) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("repo.v2");
  MakeDirs(w);
  Git(w, {"init", "-q"});
  Confinement confinement{.mode = "enforce", .write_roots = {w}, .network = true, .minimal_writes = true};
  // A dot is escaped twice, first for the regex as \. and then for the string as \\. which this
  // literal spells with four backslashes. Only dots are replaced, so the temporary path must hold
  // no other special characters.
  std::string quoted = ReplaceAll(w, ".", "\\\\.");
  EXPECT_THAT(seatbeltProfile(confinement), HasSubstr("(deny file-write* (regex \"^" + quoted +
                                                      "/\\\\.git/worktrees/[^/]+/(config|config[.]worktree)$\"))\n"));
}

TEST(ProfileTest, ForbiddenReadRoots) {
  tw::testing::TempDir dir;
  MakeDirs(dir.Join("secret"));
  ASSERT_EQ(::symlink(dir.Join("secret").c_str(), dir.Join("alias").c_str()), 0);
  std::vector<std::string> dirs =
      forbidReadDirs({dir.Join("secret"), "", dir.Join("alias"), dir.Join("secret"), dir.Join("missing")});
  // Five inputs leave two: the empty one is dropped, the link and the repeated path both resolve
  // to the first entry, and the missing directory is kept unresolved. The comparison needs a
  // temporary path that is itself free of symbolic links.
  EXPECT_EQ(dirs, (std::vector<std::string>{dir.Join("secret"), dir.Join("missing")}));
}

TEST(ProfileTest, ProtectedRootsAndReallowedDirectories) {
  tw::testing::TempDir dir;
  std::string state = dir.Join("state");
  MakeDirs(state + "/sessions/s1/tmp");
  MakeDirs(state + "/scratch");
  // A write root inside the state root but outside its protected trees is
  // allowed again after the denial; one inside "sessions" is not.
  Confinement confinement{.mode = "enforce",
                          .write_roots = {state + "/scratch", state + "/sessions/s1/tmp"},
                          .network = true,
                          .minimal_writes = true,
                          .protected_write_roots = {state}};
  std::string text = seatbeltProfile(confinement);
  size_t deny = text.find("(deny file-write* (subpath \"" + state + "\"))\n");
  size_t allow = text.find("(allow file-write* (subpath \"" + state + "/scratch\"))\n");
  // Both positions must be checked before they are compared: find returns npos, the largest
  // size_t, for a missing rule, so a lost allow rule would otherwise pass the order check.
  ASSERT_NE(deny, std::string::npos) << text;
  ASSERT_NE(allow, std::string::npos) << text;
  // The allow rule has effect only after the denial, since the later match wins.
  EXPECT_LT(deny, allow);
  // This looks for the one-line rule written after the denial, which differs from an indented
  // entry in the main allow block.
  EXPECT_THAT(text, Not(HasSubstr("(allow file-write* (subpath \"" + state + "/sessions")));

  // With two protected roots every nested writable directory is re-allowed.
  confinement.protected_write_roots = {state, dir.Join("other")};
  // Two roots leave explicitProtectedAllowDirs without a single state root, so the check that
  // dropped the sessions directory no longer runs.
  EXPECT_THAT(seatbeltProfile(confinement),
              HasSubstr("(allow file-write* (subpath \"" + state + "/sessions/s1/tmp\"))\n"));
}

TEST(ProfileTest, WorktreeListingBeyondTheLimitAddsTheCommondirRule) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("w");
  MakeDirs(w);
  Git(w, {"init", "-q"});
  // Creates t0 to t127, exactly 128 entries, which is the limit and still a complete listing.
  for (int i = 0; i < 128; ++i) MakeDirs(w + "/.git/worktrees/t" + std::to_string(i));
  Confinement confinement{.mode = "enforce", .write_roots = {w}, .network = true, .minimal_writes = true};
  // Only the tail of the rule is searched for, so the quoting of the temporary path does not
  // matter here.
  const std::string rule = "/worktrees/[^/]+/commondir$\"))";
  EXPECT_THAT(seatbeltProfile(confinement), Not(HasSubstr(rule)));
  // The 129th entry cuts the listing, and the regex rule has to stand in for the entries left out.
  MakeDirs(w + "/.git/worktrees/t128");
  EXPECT_THAT(seatbeltProfile(confinement), HasSubstr(rule));
}

// The whole profile of a workspace that is a repository with a linked
// worktree and a submodule, with a session temporary directory inside the
// state root and a forbidden read root, without network.
TEST(ProfileTest, GoldenRepositoryProfile) {
  tw::testing::TempDir dir;
  std::string d = dir.path();
  MakeDirs(d + "/w");
  MakeDirs(d + "/state/sessions/s1/tmp");
  MakeDirs(d + "/secret");
  Git(d + "/w", {"init", "-q"});
  // An empty directory is enough to be listed as a worktree; no real one is added through git.
  MakeDirs(d + "/w/.git/worktrees/wt1");
  dir.WriteFile("w/.git/modules/lib/HEAD", "ref: refs/heads/main\n");
  // Clears what git's templates may have put into the new repository. Removing a file that is
  // absent is no error.
  for (std::string junk : {"w/.git/description", "w/.git/info/exclude"}) std::filesystem::remove(dir.Join(junk));
  std::filesystem::remove_all(dir.Join("w/.git/hooks"));
  MakeDirs(d + "/w/.git/hooks");
  Confinement confinement{.mode = "enforce",
                          .write_roots = {d + "/w"},
                          .forbid_read_roots = {d + "/secret"},
                          .network = false,
                          .minimal_writes = true,
                          .session_temp = d + "/state/sessions/s1/tmp",
                          .protected_write_roots = {d + "/state"}};
  // $D stands for the temporary directory and $Q for its .git path as it appears inside a regex.
  // The order of lines is part of the expectation, as is the final newline. The repository's own
  // paths come first, then the entries of wt1, then those of lib, and the regex rules close the
  // profile.
  const char* want = R"((version 1)
(allow default)
(deny file-write*)
(allow file-write*
    (subpath "$D/w")
    (subpath "/dev")
    (subpath "$D/state/sessions/s1/tmp")
)
(deny file-read* (subpath "$D/secret"))
(deny network*)
(deny file-write* (subpath "$D/state"))
(deny file-write-unlink (literal "$D/w"))
(deny file-write-create (require-all (literal "$D/w") (vnode-type SYMLINK)))
(deny file-write-unlink (literal "$D/w/.git"))
(deny file-write-create (require-all (literal "$D/w/.git") (vnode-type SYMLINK)))
(deny file-write* (literal "$D/w/.git/commondir"))
(deny file-write* (literal "$D/w/.git/config"))
(deny file-write* (literal "$D/w/.git/config.worktree"))
(deny file-write* (subpath "$D/w/.git/hooks"))
(deny file-write-unlink (literal "$D/w/.git/modules"))
(deny file-write-create (require-all (literal "$D/w/.git/modules") (vnode-type SYMLINK)))
(deny file-write-unlink (literal "$D/w/.git/worktrees"))
(deny file-write-create (require-all (literal "$D/w/.git/worktrees") (vnode-type SYMLINK)))
(deny file-write-unlink (literal "$D/w/.git/worktrees/wt1"))
(deny file-write-create (require-all (literal "$D/w/.git/worktrees/wt1") (vnode-type SYMLINK)))
(deny file-write* (literal "$D/w/.git/worktrees/wt1/config"))
(deny file-write* (literal "$D/w/.git/worktrees/wt1/config.worktree"))
(deny file-write* (literal "$D/w/.git/worktrees/wt1/commondir"))
(deny file-write-unlink (literal "$D/w/.git/modules/lib"))
(deny file-write-create (require-all (literal "$D/w/.git/modules/lib") (vnode-type SYMLINK)))
(deny file-write* (literal "$D/w/.git/modules/lib/config"))
(deny file-write* (literal "$D/w/.git/modules/lib/config.worktree"))
(deny file-write* (literal "$D/w/.git/modules/lib/commondir"))
(deny file-write* (subpath "$D/w/.git/modules/lib/hooks"))
(deny file-write* (regex "^$Q/worktrees/[^/]+/(config|config[.]worktree)$"))
(deny file-write* (regex "^$Q/modules/(([^/rl][^/]*|r|re|ref|r[^/e][^/]*|re[^/f][^/]*|ref[^/s][^/]*|refs[^/]+|l|lo|log|l[^/o][^/]*|lo[^/g][^/]*|log[^/s][^/]*|logs[^/]+)/)*(config|config[.]worktree|commondir)$"))
(deny file-write* (regex "^$Q/modules/(([^/rl][^/]*|r|re|ref|r[^/e][^/]*|re[^/f][^/]*|ref[^/s][^/]*|refs[^/]+|l|lo|log|l[^/o][^/]*|lo[^/g][^/]*|log[^/s][^/]*|logs[^/]+)/)*hooks(/.*)?$"))
(deny file-write-create (require-all (regex "^$Q/(modules|worktrees)/") (vnode-type SYMLINK)))
)";
  // Doubling the backslashes repeats what sbplString does to a pattern, so .git becomes \.git and
  // then \\.git.
  std::string quoted = ReplaceAll(sbplRegexQuote(d + "/w/.git"), "\\", "\\\\");
  // The regexes also contain dollar signs as end anchors, but a quote follows each of those, so
  // neither replacement touches them.
  EXPECT_EQ(seatbeltProfile(confinement), ReplaceAll(Golden(want, d), "$Q", quoted));
}

}  // namespace
}  // namespace tw::sandbox
