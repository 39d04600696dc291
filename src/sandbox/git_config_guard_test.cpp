/*
 * Tests the key table, the parser for listings and then the whole round with real git repositories
 * in a temporary directory. The last test records the state of a work tree, plants program-running
 * keys in two repositories created afterwards, and reverts them. It checks both sides: what has to
 * go, and what has to stay, namely harmless keys, the user's own setting and the target of a link.
 */
#include "sandbox/git_config_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The -c option is git's own and so must stand before the subcommand; it fixes the branch name for
// init whatever the machine's configuration says. A failing git marks the test as failed, but the
// test goes on.
std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tw::testing::RunCommand(argv);
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  return r.out;
}

// Pairs that differ in one point show what decides: "!touch x" against "checkout" for an alias,
// "core.fsmonitor" against "core.x.fsmonitor" for the subsection. Keys are written as git lists
// them, with section and variable in lower case.
TEST(GitConfigGuardTest, KeysThatRunPrograms) {
  struct Case {
    std::string key, value;
    bool runs;
  } cases[] = {
      {"core.fsmonitor", "touch x", true},
      {"core.hookspath", "/tmp/h", true},
      {"core.sshcommand", "ssh -i k", true},
      {"core.pager", "less", true},
      {"core.editor", "vi", true},
      {"core.askpass", "p", true},
      {"core.gitproxy", "p", true},
      {"sequence.editor", "vi", true},
      {"diff.external", "d", true},
      {"diff.x.textconv", "t", true},
      {"diff.x.command", "c", true},
      {"merge.x.driver", "m %A", true},
      {"filter.lfs.clean", "c", true},
      {"filter.lfs.required", "true", true},
      {"credential.helper", "store", true},
      {"credential.https://e.com.helper", "h", true},
      {"include.path", "other", true},
      {"includeif.gitdir:/x/.path", "other", true},
      {"alias.st", "!touch x", true},
      {"alias.st", "  !touch x", true},
      {"alias.co", "checkout", false},
      {"submodule.a.update", "!sh x", true},
      {"submodule.a.update", "rebase", false},
      {"gpg.program", "g", true},
      {"gpg.ssh.program", "g", true},
      {"pager.log", "less", true},
      {"remote.origin.uploadpack", "u", true},
      {"protocol.ext.allow", "always", true},
      {"hook.pre-commit.command", "c", true},
      {"sendemail.smtpserver", "/bin/x", true},
      {"core.bare", "false", false},
      {"core.repositoryformatversion", "0", false},
      {"remote.origin.url", "git@e.com:x", false},
      {"user.email", "a@b", false},
      {"diff.x.binary", "true", false},
      {"core.x.fsmonitor", "x", false},
      {"nodot", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GitKeyRunsProgram(c.key, c.value), c.runs) << c.key << "=" << c.value;
}

TEST(GitConfigGuardTest, ListingEntries) {
  const char raw[] = "core.bare\nfalse\0core.fsmonitor\0alias.x\n!a\nb\0\0";
  // The length is given because the text contains NULs; the 1 taken off is the terminator that the
  // compiler adds. The second NUL at the end makes an empty record, which the parser skips, so
  // three entries remain.
  const std::string listing(raw, sizeof raw - 1);
  std::vector<GitConfigEntry> e = ParseGitConfigListing(listing);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].key, "core.bare");
  EXPECT_EQ(e[0].value, "false");
  EXPECT_TRUE(e[0].has_value);
  EXPECT_EQ(e[1].key, "core.fsmonitor");
  EXPECT_FALSE(e[1].has_value);
  EXPECT_EQ(e[2].value, "!a\nb");
  EXPECT_THAT(ParseGitConfigListing(""), IsEmpty());
}

// After a command: a repository it created, and the configuration it
// changed where nothing held it, lose their program-running keys; files as
// they were at the start are left alone, even with such keys.
TEST(GitConfigGuardTest, RevertsWhatTheCommandPlanted) {
  tw::testing::TempDir dir;
  const std::string w = dir.Join("w");
  std::filesystem::create_directories(w);
  Git(w, {"init", "-q"});
  Git(w, {"config", "core.pager", "less"});  // the user's own
  // The list of repositories is left unset, so each call searches the tree again; a list fixed
  // here would not contain "sub" and "linked", which are created later.
  Confinement confinement{.mode = "enforce", .write_roots = {w}, .network = true, .minimal_writes = true};
  const GitConfigState before = GitConfigFiles(confinement);
  EXPECT_TRUE(before.count(w + "/.git/config"));

  Git(w, {"init", "-q", "sub"});
  Git(w + "/sub", {"config", "core.fsmonitor", "touch planted"});
  Git(w + "/sub", {"config", "alias.st", "!touch planted"});
  // An alias without "!" only names a git subcommand, so it has to survive next to alias.st.
  Git(w + "/sub", {"config", "alias.co", "checkout"});
  Git(w + "/sub", {"config", "filter.x.clean", "touch planted"});
  Git(w + "/sub", {"config", "user.name", "kept"});
  // A config that is a link leads elsewhere: the link goes.
  std::filesystem::create_directories(dir.Join("elsewhere"));
  Git(dir.Join("elsewhere"), {"init", "-q"});
  // Planted outside the write root: the key is reached only through the link, and this file must
  // not be edited.
  Git(dir.Join("elsewhere"), {"config", "core.editor", "touch planted"});
  Git(w, {"init", "-q", "linked"});
  std::filesystem::remove(w + "/linked/.git/config");
  std::filesystem::create_symlink(dir.Join("elsewhere/.git/config"), w + "/linked/.git/config");

  std::vector<RevertedGitConfig> reverted = RevertGitHelpers(Background(), before, confinement);
  // Two and not three: w's own configuration also has a program-running key, core.pager, but its
  // identity is unchanged since the start.
  ASSERT_EQ(reverted.size(), 2u);
  // "linked" comes before "sub" because results follow the sorted file paths, not the order of
  // creation.
  EXPECT_EQ(reverted[0].repository, w + "/linked");
  EXPECT_EQ(reverted[0].file, w + "/linked/.git/config");
  EXPECT_THAT(reverted[0].keys, ElementsAre("core.editor"));
  EXPECT_TRUE(reverted[0].removed);
  EXPECT_EQ(reverted[1].repository, w + "/sub");
  // The keys keep the order in which git lists them, which is their order in the file.
  EXPECT_THAT(reverted[1].keys, ElementsAre("core.fsmonitor", "alias.st", "filter.x.clean"));
  EXPECT_FALSE(reverted[1].removed);
  EXPECT_FALSE(reverted[1].failed);

  EXPECT_EQ(Git(w + "/sub", {"config", "--file", ".git/config", "--list"}).find("planted"), std::string::npos);
  EXPECT_EQ(Git(w + "/sub", {"config", "alias.co"}), "checkout\n");
  EXPECT_EQ(Git(w + "/sub", {"config", "user.name"}), "kept\n");
  EXPECT_EQ(Git(w, {"config", "core.pager"}), "less\n");
  // The target behind the removed link still has its key.
  EXPECT_EQ(Git(dir.Join("elsewhere"), {"config", "core.editor"}), "touch planted\n");
  struct stat st;
  // lstat looks at the link itself, so this would notice a link left in place even if its target
  // were gone.
  EXPECT_NE(::lstat((w + "/linked/.git/config").c_str(), &st), 0);

  // Nothing is left to revert the second time.
  EXPECT_THAT(RevertGitHelpers(Background(), GitConfigFiles(confinement), confinement), IsEmpty());
  // The empty start state would make w's configuration count as new and its core.pager as planted;
  // only the mode "off" keeps it from being touched.
  EXPECT_THAT(RevertGitHelpers(Background(), {}, Confinement{.mode = "off", .write_roots = {w}}), IsEmpty());
}

}  // namespace
}  // namespace tw::sandbox
