#include "proc/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "proc/command.h"
#include "testing/child_process.h"
#include "testing/wait.h"

namespace tw::proc {
namespace {

bool RunningWithCommandLine(const std::string& want) {
  return !tw::testing::ProcessesWithCommandLine(want).empty();
}

bool EventuallyRunning(const std::string& want) {
  return tw::testing::Eventually([&] { return RunningWithCommandLine(want); });
}

// What a command starts outside its process group and leaves behind ends
// with the reaper, also what those processes started in turn.
TEST(OrphanReaperTest, EndsWhatCommandsLeftBehind) {
  {
    OrphanReaper reaper;
    if (!reaper.Active()) GTEST_SKIP() << "no child subreaper on this system";
    Cmd cmd = Command("/bin/sh", {"-c",
                                  "setsid sleep 97602 & nohup sh -c 'sleep 97603; true' >/dev/null 2>&1 & "
                                  "setsid sh -c 'setsid sleep 97604 & wait' & exit 0"});
    cmd.new_session = true;
    ASSERT_FALSE(cmd.Run());
    for (const char* c : {"sleep 97602", "sleep 97603", "sleep 97604"}) ASSERT_TRUE(EventuallyRunning(c)) << c;
    EXPECT_GE(reaper.EndAll(), 3);
    for (const char* c : {"sleep 97602", "sleep 97603", "sleep 97604"}) EXPECT_FALSE(RunningWithCommandLine(c)) << c;

    // The destructor does the same for what was left after that.
    ASSERT_FALSE(Command("/bin/sh", {"-c", "setsid sleep 97605 & exit 0"}).Run());
    ASSERT_TRUE(EventuallyRunning("sleep 97605"));
  }
  EXPECT_FALSE(RunningWithCommandLine("sleep 97605"));
}

// The reaper's own children are never its to end or reap: their Wait still
// sees how they ended.
TEST(OrphanReaperTest, LeavesStartedChildrenToTheirOwners) {
  OrphanReaper reaper;
  if (!reaper.Active()) GTEST_SKIP() << "no child subreaper on this system";
  Cmd running = Command("sleep", {"97606"});
  ASSERT_FALSE(running.Start());
  Cmd exited = Command("true", {});
  ASSERT_FALSE(exited.Start());
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(exited.process().Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(reaper.ReapExited(), 0);
  EXPECT_EQ(reaper.EndAll(), 0);
  EXPECT_FALSE(exited.Wait());
  info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(running.process().Pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the running child was killed";
  ASSERT_FALSE(running.process().Signal(SIGKILL));
  Error err = running.Wait();
  const ExitError* exit = err.Payload<ExitError>();
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->signal, SIGKILL);
}

// Adopted processes that exit on their own do not stay zombies.
TEST(OrphanReaperTest, ReapsAdoptedProcessesThatExit) {
  OrphanReaper reaper;
  if (!reaper.Active()) GTEST_SKIP() << "no child subreaper on this system";
  ASSERT_FALSE(Command("/bin/sh", {"-c", "setsid sh -c 'exit 0' & exit 0"}).Run());
  int reaped = 0;
  tw::testing::Eventually([&] {
    reaped += reaper.ReapExited();
    return reaped != 0;
  });
  EXPECT_EQ(reaped, 1);
  EXPECT_EQ(reaper.EndAll(), 0);
}

}  // namespace
}  // namespace tw::proc
