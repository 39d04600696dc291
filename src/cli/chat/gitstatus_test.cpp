// The footer's git status against real repositories: collection, markers,
// compaction to a width, the time limit, outside text in branch names, and
// no git at all when a status-line command owns the footer.

#include "cli/chat/gitstatus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "testing/child_process.h"
#include "testing/recording_session.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

namespace fs = std::filesystem;
using render::Profile;

std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunCommand(argv, {}, dir);
  EXPECT_EQ(r.exit_code(), 0) << Join(argv, " ") << ": " << r.err;
  return std::string(TrimSpace(r.out));
}

void Write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary directory removed at the end.
struct TempDir {
  explicit TempDir(std::string_view name) {
    path = fs::path(::testing::TempDir()) / (std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A repository "tarnwik" on branch main with one committed file.
struct Repo : TempDir {
  Repo() : TempDir("tw-gitstatus") {
    dir = path / "tarnwik";
    fs::create_directories(dir);
    Git(dir, {"init", "-q"});
    Write(dir / "a.txt", "one\ntwo\n");
    Git(dir, {"add", "a.txt"});
    Git(dir, {"commit", "-q", "-m", "first"});
  }
  fs::path dir;
};

struct PathFor {
  explicit PathFor(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) old = p;
    setenv("PATH", (dir + ":" + old).c_str(), 1);
  }
  ~PathFor() { setenv("PATH", old.c_str(), 1); }
  std::string old;
};

std::string Plain(const gitStatus& s, int w) {
  return termtext::Strip(s.RenderWithin(w, render::activePalette().warn));
}

TEST(GitStatus, ParsesNumstatAndPorcelain) {
  struct Case {
    std::string_view out;
    int added, removed;
  } cases[] = {
      {"", 0, 0},
      {"1\t2\ta.txt\n3\t0\tb.txt\n", 4, 2},
      {"-\t-\tpic.png\n5\t1\tc.txt\n", 5, 1},
      {"7\n2\t2\td.txt\n", 2, 2},  // a line with one field is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseGitNumstat(c.out), std::make_pair(c.added, c.removed)) << c.out;
  }
  EXPECT_EQ(countUntracked("?? a\n M b\n?? c/\n??\n\n"), 2);
  EXPECT_EQ(countUntracked(""), 0);
}

TEST(GitStatus, CollectsFromRealRepositories) {
  render::setColorProfile(Profile::kANSI);
  Repo r;
  const std::string root = r.dir.string();
  gitStatus s = collectGitStatus(root);
  EXPECT_EQ(s, (gitStatus{"tarnwik", "main", false, 0, 0, 0}));
  EXPECT_EQ(Plain(s, 0), "tarnwik@main");
  // Only untracked files: the untracked marker alone.
  Write(r.dir / "new.txt", "x\n");
  s = collectGitStatus(root);
  EXPECT_EQ(Plain(s, 0), "tarnwik@main  ?1");
  fs::remove(r.dir / "new.txt");
  // Only a removal still shows both markers.
  Write(r.dir / "a.txt", "one\n");
  EXPECT_EQ(Plain(collectGitStatus(root), 0), "tarnwik@main  +0 -1");
  Write(r.dir / "a.txt", "one\nthree\n");
  s = collectGitStatus(root);
  EXPECT_EQ(Plain(s, 0), "tarnwik@main  +1 -1");
  // Width 12: the marker takes 7 cells, the identity shrinks to 4.
  EXPECT_EQ(Plain(s, 12), "\xe2\x80\xa6@ma\xe2\x80\xa6  +1 -1");
  EXPECT_EQ(termtext::Width(s.RenderWithin(12, render::activePalette().warn)), 12);
  // Below the markers' width plus 4: the cut repository text alone, then cut to the width.
  EXPECT_EQ(Plain(s, 9), "\xe2\x80\xa6@  +1 -1");
  const std::string narrow = Plain(s, 8);
  EXPECT_EQ(termtext::Width(narrow), 8) << narrow;
  EXPECT_TRUE(HasPrefix(narrow, "\xe2\x80\xa6@  +1")) << narrow;
  // A detached HEAD shows the short commit in yellow.
  const std::string sha = Git(r.dir, {"rev-parse", "--short", "HEAD"});
  Git(r.dir, {"checkout", "-q", "--detach"});
  s = collectGitStatus(root);
  EXPECT_TRUE(s.Detached);
  EXPECT_EQ(s.Branch, sha);
  EXPECT_NE(s.RenderWithin(0, {}).find(render::yellow(sha)), std::string::npos);
  // From a directory below the top level the repository is the same.
  fs::create_directories(r.dir / "sub");
  EXPECT_EQ(collectGitStatus((r.dir / "sub").string()).Repo, "tarnwik");
  // Outside any repository, nothing.
  TempDir none("tw-gitstatus-none");
  EXPECT_EQ(collectGitStatus(none.path.string()), gitStatus{});
  render::setColorProfile(Profile::kNoTerminal);
}

TEST(GitStatus, RepositoryWithoutCommitsAndFailingQueries) {
  TempDir t("tw-gitstatus-empty");
  Git(t.path, {"init", "-q", "-b", "fresh"});
  gitStatus s = collectGitStatus(t.path.string());
  EXPECT_EQ(s.Branch, "fresh");
  EXPECT_FALSE(s.Detached);
  // When every branch query fails: "HEAD", detached.
  gitcmd::Repo repo{"/w", "/w/.git", "/w/.git", "/w/proj"};
  auto fail = [](const Context&, const std::vector<std::string>&, const gitcmd::Repo&) -> Result<std::string> {
    return Errorf("no");
  };
  Result<gitStatus> got = loadGitStatusWithRunner(Background(), fail, repo);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (gitStatus{"proj", "HEAD", true, 0, 0, 0}));
  EXPECT_FALSE(loadGitStatusWithRunner(Background(), fail, gitcmd::Repo{}).ok());
}

// A branch name is outside text: what it carries is shown, never obeyed.
TEST(GitStatus, BranchTextCannotDriveTheTerminal) {
  gitcmd::Repo repo{"/w", "/w/.git", "/w/.git", "/w/proj"};
  auto run = [](const Context&, const std::vector<std::string>& args, const gitcmd::Repo&) -> Result<std::string> {
    if (args[0] == "symbolic-ref") return std::string("x\x1b]52;c;aGVsbG8=\x07y\n");
    return std::string();
  };
  Result<gitStatus> got = loadGitStatusWithRunner(Background(), run, repo);
  ASSERT_TRUE(got.ok());
  chatTUI chat;
  auto started = testing::TuiDriver::Start(chat, {.rows = 20, .cols = 80});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  // Without a controller the start-up collection finds nothing; then the figures arrive.
  ASSERT_TRUE(t.WaitIdle());
  t.Send(gitStatusMsg{*got});
  ASSERT_TRUE(t.WaitText("proj@x\xe2\x90\x9b]52;c;aGVsbG8=\xe2\x90\x87y"));
  EXPECT_FALSE(t.term().Clipboard().has_value());
  EXPECT_FALSE(t.Quit());
}

// A call cut off by the limit takes its whole process group with it.
TEST(GitStatus, CutOffKillsTheProcessGroup) {
  Repo r;
  Result<gitcmd::Repo> repo = gitcmd::Open(Background(), r.dir.string());
  ASSERT_TRUE(repo.ok()) << repo.error().Message();
  TempDir bin("tw-gitstatus-bin");
  const fs::path pidFile = bin.path / "pid";
  Write(bin.path / "git", "#!/bin/sh\nsleep 300 &\necho $! > " + pidFile.string() + "\nwait\n");
  fs::permissions(bin.path / "git", fs::perms::owner_all);
  PathFor guard(bin.path.string());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  Result<std::string> out = runGit(ctx, {"symbolic-ref", "--quiet", "--short", "HEAD"}, *repo);
  cancel();
  EXPECT_FALSE(out.ok());
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  // The grandchild is gone (reaped by init once killed); wait for that state.
  // Killed: gone, or a zombie waiting for whoever adopted it to reap it.
  auto gone = [&] { return tw::testing::ProcessGone(std::stoi(pid)); };
  bool dead = false;
  for (int i = 0; i < 10000 && !(dead = gone()); ++i) ::usleep(1000);
  EXPECT_TRUE(dead);
}

// With a status-line command configured, git is never started; without, the
// footer follows the repository from the start and after a writing tool.
TEST(GitStatus, FooterOnTerminalAndStatuslineSuppresses) {
  Repo r;
  TempDir bin("tw-gitstatus-count");
  const fs::path count = bin.path / "count";
  const std::string real = Git(r.dir, {"--exec-path"}) + "/git";
  Write(bin.path / "git", "#!/bin/sh\necho x >> " + count.string() + "\nexec " + real + " \"$@\"\n");
  fs::permissions(bin.path / "git", fs::perms::owner_all);
  PathFor guard(bin.path.string());
  {
    chatTUI chat;
    auto session = std::make_shared<testing::RecordingSession>();
    session->SetWorkspaceRoot(r.dir.string());
    chat.ctrl = session;
    chat.statuslineCmd = "true";
    chat.statuslineSpawn = [](std::string_view, std::string_view, int) { return std::string("own line"); };
    EXPECT_FALSE(chat.refreshGitStatus());
    auto started = testing::TuiDriver::Start(chat, {.rows = 20, .cols = 80});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    testing::TuiDriver& t = **started;
    ASSERT_TRUE(t.WaitText("own line"));
    event::Event done;
    done.kind = event::Kind::kTurnDone;
    t.Send(agentEventMsg{done});
    ASSERT_TRUE(t.WaitIdle());
    EXPECT_FALSE(t.Quit());
    EXPECT_FALSE(fs::exists(count));
  }
  chatTUI chat;
  auto session = std::make_shared<testing::RecordingSession>();
  session->SetWorkspaceRoot(r.dir.string());
  chat.ctrl = session;
  auto started = testing::TuiDriver::Start(chat, {.rows = 20, .cols = 80});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  ASSERT_TRUE(t.WaitText("tarnwik@main"));
  EXPECT_TRUE(fs::exists(count));
  Write(r.dir / "a.txt", "one\nthree\n");
  event::Event tool;
  tool.kind = event::Kind::kToolResult;
  tool.tool.name = "edit_file";
  t.Send(agentEventMsg{tool});
  ASSERT_TRUE(t.WaitText("tarnwik@main  +1 -1"));
  EXPECT_FALSE(t.Quit());
}

}  // namespace
}  // namespace tw::cli::chat
