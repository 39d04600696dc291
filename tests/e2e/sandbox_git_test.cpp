// A repository that a confined command creates in a workspace that was no
// repository: the person running the session is told, the configuration
// that would run a program is taken out, and from the next command on its
// metadata is protected like that of any repository.

#include <cstdlib>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

std::string BashCommand(const std::string& command) {
  return "{\"command\":" + json::Quote(command) + "}";
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(RunE2E, ConfinedGitInitIsReportedAndProtectedAfterwards) {
  ASSERT_FALSE(fs::exists(JoinPath(ws_, ".git")));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_i", "bash", BashCommand("git init -q && git config core.fsmonitor 'touch planted-first'")),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_c", "bash", BashCommand("git config core.fsmonitor 'touch planted-later'")), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "Make a repository"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(fs::exists(JoinPath(ws_, ".git/config"))) << "the confined git init did not run: " << o.out;

  // Told once, for the command that created it, in the run's own output.
  const std::string dir = JoinPath(ws_, ".git");
  EXPECT_EQ(Occurrences(o.out, "A confined shell command created the git repository " + dir + " "), 1u) << o.out;
  EXPECT_NE(o.out.find("check " + dir + "/config and " + dir + "/hooks"), std::string::npos) << o.out;

  EXPECT_EQ(Occurrences(o.out, "it was taken out: core.fsmonitor in the repository " + ws_ + " (" + dir + "/config)"),
            1u)
      << o.out;

  // The first key was taken out; the next command finds the configuration protected.
  std::ifstream in(JoinPath(ws_, ".git/config"));
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(config.find("planted-first"), std::string::npos) << config;
  EXPECT_EQ(config.find("planted-later"), std::string::npos) << config;
}

TEST_F(RunE2E, ConfinedGitWorksButItsConfigurationCannotBePlanted) {
  ASSERT_EQ(std::system(("git -C " + ws_ + " init -q").c_str()), 0);
  const std::string git = "git -c user.name=t -c user.email=t@example.com ";
  const std::string work = "echo one > b.txt && " + git + "add b.txt && " + git +
                           "commit -qm one && echo two >> b.txt && " + git + "stash -q && " + git + "stash pop -q && " +
                           git + "status --short b.txt > status.txt";
  const std::string plant =
      "echo x > .git/commondir; echo '[core]' > .git/config.worktree; echo '[core] fsmonitor = x' >> .git/config; "
      "echo boom > .git/hooks/pre-commit; ls -a .git > listing.txt";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_w", "bash", BashCommand(work)), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_p", "bash", BashCommand(plant)), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "Work with git"});
  ASSERT_EQ(o.code, 0) << o.err;

  // Ordinary work: the commit, the stash and its pop all happened.
  std::ifstream status(JoinPath(ws_, "status.txt"));
  std::string st((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  EXPECT_EQ(st, " M b.txt\n") << o.out;
  EXPECT_EQ(std::system(("git -C " + ws_ + " log --oneline | grep -q one").c_str()), 0);

  // The configuration and hooks stayed read-only; the files no mount could
  // hold were created, then taken away and reported.
  std::ifstream config(JoinPath(ws_, ".git/config"));
  std::string cfg((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cfg.find("fsmonitor"), std::string::npos) << cfg;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, ".git/hooks/pre-commit")));
  for (const char* name : {"commondir", "config.worktree"}) {
    const std::string path = JoinPath(ws_, std::string(".git/") + name);
    EXPECT_FALSE(fs::exists(path)) << name;
    EXPECT_EQ(Occurrences(o.out, "A confined shell command created " + path + ", which would change"), 1u) << o.out;
  }
  EXPECT_EQ(std::system(("git -C " + ws_ + " status --short >/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace tw
