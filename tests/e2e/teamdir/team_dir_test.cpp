// Two processes over one team directory: the lease holder and a second
// writer append to one group log at once; every line arrives whole and
// numbered, and the second cannot take the lease until the first exits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "teamroster/grouplog.h"
#include "testing/temp_home.h"

namespace tw {
namespace {

// Starts copies of the writer program and steers them through pipes: a line read from a child's
// stdout tells the test how far it has got, and closing its stdin lets a waiting lease holder
// exit. Every started child goes to finish once, which closes the pipes and reaps the process.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's stdout
  int in = -1;          // the child's stdin
};

Child start(const std::vector<std::string>& args) {
  int out_pipe[2], in_pipe[2];
  // Close-on-exec keeps these ends out of children started later, which could otherwise hold
  // another child's stdin open. The copies made by dup2 lose the flag, so the child keeps its 0
  // and 1.
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(in_pipe[0], 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TEAM_WRITER_BIN, argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  // With this write end left open, reading would never reach end of file after the child died.
  close(out_pipe[1]);
  close(in_pipe[0]);
  return {pid, fdopen(out_pipe[0], "r"), in_pipe[1]};
}

std::string readLine(FILE* f) {
  char buf[512];
  if (!fgets(buf, sizeof buf, f)) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int finish(Child& c) {
  // Closing comes before waitpid because the lease holder blocks on stdin; the other order would
  // hang.
  if (c.in >= 0) close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  fclose(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TeamDirE2E, TwoWritersShareOneLogAndOneLease) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("team");
  const std::string group = "g-00000000000000aa";
  Child first = start({"tw_team_writer", dir, group, "1", "500", "lease"});
  ASSERT_EQ(readLine(first.out), "leased");
  Child second = start({"tw_team_writer", dir, group, "501", "500"});
  EXPECT_EQ(readLine(second.out), "appended");
  EXPECT_EQ(finish(second), 0);
  // The first child now waits on stdin with the lease still held, so both attempts below must
  // fail.
  ASSERT_EQ(readLine(first.out), "appended");

  Child probe = start({"tw_team_writer", dir, "lease"});
  EXPECT_EQ(readLine(probe.out), "the team is open for writing in another process");
  EXPECT_EQ(finish(probe), 2);
  auto here = teamroster::Store{dir}.AcquireLease();
  ASSERT_FALSE(here.ok());
  EXPECT_TRUE(Is(here.error(), teamroster::kErrTeamOpen));

  auto read = teamroster::Lines(teamroster::Store{dir}, group, 0, 0);
  ASSERT_FALSE(read.err) << read.err.Message();
  const auto* lines = &read.lines;
  ASSERT_EQ(lines->size(), 1000u);
  std::set<std::string> texts;
  for (size_t i = 0; i < lines->size(); ++i) {
    EXPECT_EQ((*lines)[i].Seq, static_cast<int64_t>(i + 1));
    texts.insert((*lines)[i].Text);
  }
  // With 1000 lines in total, finding all 1000 different texts also rules out duplicates.
  for (int i = 1; i <= 1000; ++i) EXPECT_TRUE(texts.count("post " + std::to_string(i))) << i;

  EXPECT_EQ(finish(first), 0);
  Child after = start({"tw_team_writer", dir, "lease"});
  EXPECT_EQ(readLine(after.out), "open");
  EXPECT_EQ(finish(after), 0);
}

}  // namespace
}  // namespace tw
