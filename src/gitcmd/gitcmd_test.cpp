/*
 * Checks the command builder of gitcmd against the real git program and sh, in throw-away
 * directories. The ArgsTest cases need no repository: they compare argument lists, driver
 * overrides and exit statuses. The GitTest cases set up directories below home_, with repositories
 * made by the plain Git helper, and then look at the built arguments and environment, at the
 * output of the command or at the files on disk. The git configuration variables are set for the
 * whole process, so two GitTest cases must not run at the same time in one process.
 */
#include "gitcmd/gitcmd.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::gitcmd {
namespace {

using Strings = std::vector<std::string>;

// The eight -c pairs expected right after the program name. Whole lists are compared, so order
// counts; when the number of pairs changes, the 17 in NeutralisesRepositoryDrivers has to change
// with it.
const Strings kFixed = {
    "-c", "core.fsmonitor=",          "-c", "maintenance.auto=false",      "-c", "gc.auto=0",
    "-c", "core.hooksPath=/dev/null", "-c", "log.showSignature=false",     "-c", "merge.verifySignatures=false",
    "-c", "diff.submodule=short",     "-c", "safe.bareRepository=explicit"};

Strings WithFixed(Strings rest) {
  Strings out = kFixed;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Plain git for setting repositories up, with a fixed identity.
std::string Git(const std::string& dir, Strings args) {
  // The file protocol must be allowed because git by default refuses to clone a submodule from a
  // local path. The branch name is pinned so that it does not depend on git's own default.
  Strings argv = {"git",
                  "-c",
                  "user.name=Test",
                  "-c",
                  "user.email=test@example.com",
                  "-c",
                  "protocol.file.allow=always",
                  "-c",
                  "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A failing command is recorded with EXPECT, which does not stop the test, and the caller still
  // gets the output.
  auto r = testing::RunCommand(argv, {}, dir);
  EXPECT_EQ(r.exit_code(), 0) << Join(argv, " ") << ": " << r.err;
  return r.out;
}

// Tells whether seq occurs in list as one unbroken run, so a hit also proves the order and that
// nothing stands in between: {"a", "c"} is not found in {"a", "b", "c"}. An empty seq is found in
// any list.
bool Contains(const Strings& list, const Strings& seq) {
  return std::search(list.begin(), list.end(), seq.begin(), seq.end()) != list.end();
}

// Every test gets its own global configuration and none of the system's.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global_ = home_.Join("gitconfig");
    home_.WriteFile("gitconfig", "");
    // setenv acts on the whole process, which is how git children that inherit the environment
    // come to read the empty file; TearDown has to undo both variables.
    setenv("GIT_CONFIG_GLOBAL", global_.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    unsetenv("GIT_CONFIG_GLOBAL");
    unsetenv("GIT_CONFIG_NOSYSTEM");
  }
  // Makes a repository at rel, whose parent must exist, and returns its path. The commit gives
  // HEAD something to name, which the log, worktree and submodule steps of the tests build on.
  std::string NewRepo(const std::string& rel) {
    std::string dir = home_.Join(rel);
    mkdir(dir.c_str(), 0755);
    Git(dir, {"init", "-q"});
    home_.WriteFile(rel + "/file.txt", "hello\n");
    Git(dir, {"add", "file.txt"});
    Git(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }

  testing::TempDir home_;
  // Path of the global configuration file; a test can write to it to give the user a driver of
  // their own.
  std::string global_;
};

// Options go right after the subcommand, which has to be found behind global options that take a
// value: in {"-C", "sub", "log", "-p"} the word "sub" is not the subcommand. An option the caller
// already gave is not added again, and the caller's own --ignore-submodules value stands.
TEST(ArgsTest, HardensSubcommands) {
  struct Case {
    Strings args;
    Strings want;
  } cases[] = {
      {{"-C", "sub", "log", "-p"}, {"-C", "sub", "log", "--no-ext-diff", "--no-textconv", "-p"}},
      {{"diff", "--no-textconv", "HEAD"},
       {"diff", "--no-ext-diff", "--ignore-submodules=dirty", "--no-textconv", "HEAD"}},
      {{"status", "--ignore-submodules=all"}, {"status", "--ignore-submodules=all"}},
      {{"show"}, {"show", "--no-ext-diff", "--no-textconv"}},
      {{"-c", "a=b", "--git-dir", "x", "status"},
       {"-c", "a=b", "--git-dir", "x", "status", "--ignore-submodules=dirty"}},
      {{"--version"}, {"--version"}},
      {{"checkout", "main"}, {"-c", "submodule.recurse=false", "checkout", "main"}},
      {{"read-tree", "HEAD"}, {"-c", "submodule.recurse=false", "read-tree", "HEAD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Args(c.args), WithFixed(c.want)) << Join(c.args, " ");
}

TEST(ArgsTest, DeriveOverrides) {
  using std::string_literals::operator""s;
  // The s suffix keeps the full length of the literal; without it the string would end at the
  // first NUL.
  std::string scoped =
      "local\0filter.lfs.clean\0local\0filter.lfs.smudge\0global\0filter.g.clean\0"
      "worktree\0merge.ours.driver\0local\0submodule.recurse\0local\0submodule.recurse\0"
      "local\0filter.noSub\0"s;
  auto got = internal::DeriveOverrides(scoped, true);
  ASSERT_TRUE(got.ok());
  // One listed key of a filter is enough to override its four keys, and repeated keys give a
  // single set. The global key yields nothing, and neither does filter.noSub, which has no driver
  // name between two dots.
  EXPECT_EQ(*got, (Strings{"filter.lfs.clean=", "filter.lfs.smudge=", "filter.lfs.process=",
                           "filter.lfs.required=false", "merge.ours.driver=", "submodule.recurse=false"}));

  // Without scopes (older git) every listed driver is neutralised.
  got = internal::DeriveOverrides("filter.g.clean\0filter.my.sub.x.clean\0"s, false);
  ASSERT_TRUE(got.ok());
  // The driver name runs from the first dot to the last, so filter.my.sub.x.clean belongs to the
  // driver "my.sub.x".
  EXPECT_EQ(*got, (Strings{"filter.g.clean=", "filter.g.smudge=", "filter.g.process=", "filter.g.required=false",
                           "filter.my.sub.x.clean=", "filter.my.sub.x.smudge=", "filter.my.sub.x.process=",
                           "filter.my.sub.x.required=false"}));

  // git splits a -c argument at its first "=", so "merge.a=b.driver=" would set the key merge.a
  // and leave the driver active; such a name must give an error.
  got = internal::DeriveOverrides("local\0merge.a=b.driver\0"s, true);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrRepositoryDrivers));
  EXPECT_EQ(got.error().Message(),
            "gitcmd: repository-defined git drivers cannot be neutralized: driver \"merge.a=b\"");
}

TEST(ArgsTest, ExitStatus) {
  EXPECT_EQ(ExitStatus(Error()), 0);
  // An error that is no exit gives 0 just as success does, so the status alone does not tell
  // whether a run succeeded.
  EXPECT_EQ(ExitStatus(Error::New("plain")), 0);
  proc::Cmd fail = proc::Command("sh", {"-c", "exit 7"});
  EXPECT_EQ(ExitStatus(fail.Run()), 7);
  // The shell expands $$ to its own process id and so ends itself by a signal.
  proc::Cmd killed = proc::Command("sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(ExitStatus(killed.Run()), -1);
}

TEST_F(GitTest, NeutralisesRepositoryDrivers) {
  std::string repo = NewRepo("repo");
  std::string marker = home_.Join("filter-ran");
  // The clean filter would create the marker when git adds a file it applies to; the
  // .gitattributes line below applies it to new.txt.
  Git(repo, {"config", "filter.evil.clean", "touch " + marker + "; cat"});
  Git(repo, {"config", "filter.evil.smudge", "touch " + marker + "; cat"});
  Git(repo, {"config", "merge.mine.driver", "touch " + marker});
  home_.WriteFile("repo/.gitattributes", "*.txt filter=evil\n");
  home_.WriteFile("repo/new.txt", "data\n");
  Git("", {"config", "--file", global_, "filter.user.clean", "cat"});

  proc::Cmd add = Command(Background(), repo, {"add", "new.txt"});
  EXPECT_TRUE(
      Contains(add.args, {"-c", "filter.evil.clean=", "-c", "filter.evil.smudge=", "-c", "filter.evil.process=", "-c",
                          "filter.evil.required=false", "-c", "merge.mine.driver=", "-C", repo, "add", "new.txt"}))
      << Join(add.args, " ");
  // Two keys of filter.evil are configured, yet its overrides appear once.
  EXPECT_EQ(std::count(add.args.begin(), add.args.end(), "filter.evil.clean="), 1);
  EXPECT_FALSE(Contains(add.args, {"filter.user.clean="}));
  // Element 0 is the program name, and the next 16 are the eight fixed pairs.
  EXPECT_EQ(Strings(add.args.begin() + 1, add.args.begin() + 17), kFixed);
  auto out = add.Output();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a repository filter ran";

  // Caller settings come first, so the overrides win.
  proc::Cmd cfg = CommandWithConfig(Background(), repo, {"filter.evil.clean=x", ""}, {"status"});
  // git lets the last -c for a key win. The match is unbroken, so it also shows that the empty
  // setting between the two added no argument.
  EXPECT_TRUE(Contains(cfg.args, {"-c", "filter.evil.clean=x", "-c", "filter.evil.clean="}));

  std::vector<std::string> env = *add.env;
  EXPECT_TRUE(Contains(env, {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GIT_NO_LAZY_FETCH=1"}));
}

TEST_F(GitTest, UnneutralisableDriverFailsAtStart) {
  std::string repo = NewRepo("repo");
  Git(repo, {"config", "filter.a=b.clean", "cat"});
  proc::Cmd status = Command(Background(), repo, {"status"});
  // Building the command does not report the error; it is kept in the command until Start returns
  // it, before any process exists.
  Error err = status.Start();
  EXPECT_TRUE(Is(err, kErrRepositoryDrivers)) << err.Message();
  EXPECT_NE(err.Message().find("driver \"filter.a=b\""), std::string::npos) << err.Message();
  EXPECT_FALSE(status.started());

  // Subcommands that run no drivers do not even list them.
  for (std::string sub : {"rev-parse", "rev-list", "for-each-ref", "version"}) {
    // The driver that cannot be overridden is still configured here, so an unset err shows that no
    // listing was made.
    proc::Cmd cmd = Command(Background(), repo, {sub, "HEAD"});
    EXPECT_FALSE(cmd.err) << sub;
  }
}

TEST_F(GitTest, Open) {
  std::string repo = NewRepo("repo");
  mkdir((repo + "/sub").c_str(), 0755);
  auto r = Open(Background(), repo + "/sub");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // dir keeps the path that was opened while work_tree is the top level; Top then sets dir to the
  // top level.
  EXPECT_EQ(r->dir, repo + "/sub");
  EXPECT_EQ(r->git_dir, repo + "/.git");
  EXPECT_EQ(r->common_dir, repo + "/.git");
  EXPECT_EQ(r->work_tree, repo);
  EXPECT_EQ(r->Top().dir, repo);
  // An Error counts as true when it is set, so EXPECT_FALSE stands for success here and in the
  // StageAll and Detached tests.
  EXPECT_FALSE(r->Verify());
  EXPECT_EQ(json::Marshal(*r).value(), "{\"dir\":\"" + repo + "/sub\",\"gitDir\":\"" + repo +
                                           "/.git\",\"commonDir\":\"" + repo + "/.git\",\"workTree\":\"" + repo +
                                           "\"}");

  mkdir(home_.Join("plain").c_str(), 0755);
  auto plain = Open(Background(), home_.Join("plain"));
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(Is(plain.error(), kErrNotWorkTree));

  Git(home_.path(), {"init", "-q", "--bare", "bare.git"});
  auto bare = Open(Background(), home_.Join("bare.git"));
  ASSERT_FALSE(bare.ok());
  EXPECT_TRUE(Is(bare.error(), kErrNotWorkTree));

  // A linked worktree, then one whose admin dir points elsewhere.
  Git(repo, {"worktree", "add", "-q", home_.Join("wt"), "-b", "side"});
  auto wt = Open(Background(), home_.Join("wt"));
  ASSERT_TRUE(wt.ok()) << wt.error().Message();
  EXPECT_EQ(wt->git_dir, repo + "/.git/worktrees/wt");
  EXPECT_EQ(wt->common_dir, repo + "/.git");
  EXPECT_EQ(wt->work_tree, home_.Join("wt"));
  // This file normally leads back to the .git file of the linked worktree. Once it names the main
  // checkout the two directions disagree; the Repo value is unchanged, so Verify has to read the
  // disk again to notice.
  home_.WriteFile("repo/.git/worktrees/wt/gitdir", repo + "/.git\n");
  EXPECT_EQ(wt->Verify().Message(), "gitcmd: not inside a git work tree: " + home_.Join("wt") +
                                        ": linked worktree admin dir names another checkout");
  auto moved = Open(Background(), home_.Join("wt"));
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(Is(moved.error(), kErrNotWorkTree));

  // A submodule's git directory lives in the superproject's modules directory.
  std::string lib = NewRepo("lib");
  Git(repo, {"submodule", "add", "-q", lib, "mod"});
  auto mod = Open(Background(), repo + "/mod");
  ASSERT_FALSE(mod.ok());
  EXPECT_TRUE(Is(mod.error(), kErrNotWorkTree));
  EXPECT_NE(mod.error().Message().find("git dir belongs to another checkout"), std::string::npos)
      << mod.error().Message();
}

TEST_F(GitTest, RepoCommands) {
  std::string repo = NewRepo("repo");
  auto r = Open(Background(), repo);
  ASSERT_TRUE(r.ok());
  proc::Cmd log = r->Command(Background(), {"log", "--format=%s"});
  EXPECT_TRUE(
      Contains(*log.env, {"GIT_DIR=" + repo + "/.git", "GIT_COMMON_DIR=" + repo + "/.git", "GIT_WORK_TREE=" + repo}));
  auto out = log.Output();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "first\n");

  Repo zero;
  EXPECT_FALSE(zero.Valid());
  EXPECT_TRUE(Is(zero.Verify(), kErrNotWorkTree));
  proc::Cmd none = zero.CommandWithConfig(Background(), {"x=y"}, {"diff"});
  // The list is compared to its end, so neither the caller's x=y nor a -C may appear for an
  // invalid Repo.
  EXPECT_EQ(Strings(none.args.begin() + 1, none.args.end()),
            WithFixed({"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"}));
  EXPECT_TRUE(Is(none.Start(), kErrNotWorkTree));

  EXPECT_FALSE(r->ObjectsMissing(Background(), {}));
  // The unknown name makes its command fail and is passed over, and HEAD has its objects, so the
  // answer is false.
  EXPECT_FALSE(r->ObjectsMissing(Background(), {"HEAD", "no-such-ref"}));
}

TEST_F(GitTest, StageAllExcludesNestedRepositories) {
  std::string repo = NewRepo("repo");
  std::string lib = NewRepo("lib");
  // Read as a glob, "mod[1]" would match "mod1" and not this directory, so the exclusion works
  // only when the name is taken literally.
  Git(repo, {"submodule", "add", "-q", lib, "mod[1]"});
  Git(repo, {"commit", "-q", "-m", "add submodule"});
  // A nested clone whose name is pathspec magic, and a change in the submodule.
  Git(repo, {"clone", "-q", lib, "cl*"});
  // A new commit inside the submodule changes what the outer repository would record for it, so a
  // plain "add -A" would stage mod[1] as well.
  home_.WriteFile("repo/mod[1]/more.txt", "x\n");
  Git(repo + "/mod[1]", {"add", "more.txt"});
  Git(repo + "/mod[1]", {"commit", "-q", "-m", "more"});
  home_.WriteFile("repo/file.txt", "changed\n");
  home_.WriteFile("repo/new.txt", "new\n");

  auto r = Open(Background(), repo);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE(r->StageAll(Background(), {"TW_UNUSED=1"}));
  std::string staged = Git(repo, {"diff", "--cached", "--name-only"});
  EXPECT_EQ(staged, "file.txt\nnew.txt\n");
}

TEST_F(GitTest, Detached) {
  // A lower-case name is set while Detached prepares the environment; the case-insensitive grep
  // would list any spelling that reached the child.
  setenv("git_dir", "/somewhere", 1);
  proc::Cmd cmd =
      proc::Command("sh", {"-c", "pwd; env | grep -i '^git_\\(dir\\|work_tree\\|common_dir\\|ceiling\\)' | sort"});
  auto [cleanup, err] = Detached(cmd);
  unsetenv("git_dir");
  ASSERT_FALSE(err);
  std::string dir = cmd.dir;
  EXPECT_NE(dir.find("/tarnwick-git-"), std::string::npos);
  auto out = cmd.Output();
  ASSERT_TRUE(out.ok());
  // For a directory /tmp/x the ceiling has to be /tmp. It is the only one of these variables that
  // may be left, so the output has just two lines.
  EXPECT_EQ(*out, dir + "\nGIT_CEILING_DIRECTORIES=" + dir.substr(0, dir.rfind('/')) + "\n");
  // The clean-up comes after the run because the directory is the child's working directory.
  cleanup();
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tw::gitcmd
