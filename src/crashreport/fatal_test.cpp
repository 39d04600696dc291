#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "crashreport/crashreport.h"
#include "crashreport/fatal.h"
#include "crashreport/fatal_hooks.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::crashreport {

// Named so that the report's top frame can be checked.
struct StoreFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace {

namespace fs = std::filesystem;

// A real fault on a page that may not be touched (not a null pointer, which
// the undefined-behaviour sanitizer would stop first).
[[gnu::noinline]] void crashInStore() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

int g_hook_fd = -1;
void markHook(void*) {
  if (g_hook_fd >= 0) (void)!::write(g_hook_fd, "hook ran\n", 9);
}

// Installs the fatal output (and a hook that leaves a mark) and dies by
// SIGSEGV.
TW_TEST_HELPER(SegfaultAfterInstall) {
  std::function<void()> restore = InstallFatalOutput(args.at(0));
  g_hook_fd = ::open((args.at(0) + "/hook.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  RegisterFatalHook(&markHook, nullptr);
  crashInStore();
  return 3;
}

[[gnu::noinline]] void throwFromStore() {
  throw StoreFailure("secret me@example.com");
}

TW_TEST_HELPER(UncaughtException) {
  std::function<void()> restore = InstallFatalOutput(args.at(0));
  InstallUncaughtExceptionCapture(args.at(0), "1.2.3");
  // The helper's own frame catches exceptions; a thread's does not.
  std::thread(throwFromStore).join();
  restore();
  return 3;
}

// Captures, as the next start of the program does.
TW_TEST_HELPER(NextStart) {
  CaptureFatalDumps(args.at(0), "1.2.3");
  return 0;
}

// A log named by the helper's own id, left by an earlier process, then the
// capture and the install of this process.
TW_TEST_HELPER(OwnPidLog) {
  const std::string dir = args.at(0) + "/cli-crash-fatal";
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + std::to_string(::getpid()) + ".log";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 10;
  std::fputs("fatal error: SIGBUS: bus error\n\nthread 1 [running]:\nold()\n\t/x/old.cpp:1 +0x1\n", f);
  std::fclose(f);
  CaptureFatalDumps(args.at(0), "1.2.3");
  std::function<void()> restore = InstallFatalOutput(args.at(0));
  // Installed now: its own log is not captured.
  CaptureFatalDumps(args.at(0), "1.2.3");
  if (!fs::exists(path)) return 11;
  restore();
  return fs::exists(path) ? 12 : 0;
}

class FatalTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path(); }
  std::vector<Pending> reports() const {
    Result<std::vector<Pending>> all = List(home());
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<Pending>{};
  }
  // The id of a process that has ended.
  static pid_t deadPid() {
    testing::ChildProcess c = testing::SpawnSelf("NextStart", {"/nonexistent"});
    pid_t pid = c.pid();
    c.Wait();
    return pid;
  }
  testing::TempDir dir_;
};

TEST_F(FatalTest, SegfaultLeavesALogThatTheNextStartReports) {
  testing::ChildProcess child = testing::SpawnSelf("SegfaultAfterInstall", {home()});
  const pid_t pid = child.pid();
  testing::ExitStatus st = child.Wait();
  EXPECT_EQ(st.signal, SIGSEGV) << st.Describe();
  EXPECT_EQ(dir_.ReadFile("hook.txt"), "hook ran\n");

  const std::string log = "cli-crash-fatal/" + std::to_string(pid) + ".log";
  const std::string text = dir_.ReadFile(log);
  EXPECT_NE(text.find("fatal error: SIGSEGV"), std::string::npos) << text;
  EXPECT_NE(text.find(" [running]:\n"), std::string::npos) << text;
  struct stat sb{};
  ASSERT_EQ(::stat(dir_.Join(log).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  ASSERT_TRUE(testing::SpawnSelf("NextStart", {home()}).Wait().success());
  std::vector<Pending> all = reports();
  ASSERT_EQ(all.size(), 1u);
  const Report& r = all[0].report;
  EXPECT_EQ(r.error_message, "fatal error: SIGSEGV: segmentation violation");
  EXPECT_EQ(r.version, "1.2.3");
  EXPECT_EQ(r.stack.rfind("thread ", 0), 0u) << r.stack;
  EXPECT_NE(r.top_frame.find("crashInStore <path>/fatal_test.cpp:"), std::string::npos) << r.stack;
  EXPECT_FALSE(fs::exists(dir_.Join(log)));
  EXPECT_FALSE(fs::exists(dir_.Join("cli-crash-fatal")));
}

TEST_F(FatalTest, UncaughtExceptionGivesExactlyOneReport) {
  testing::ChildProcess child = testing::SpawnSelf("UncaughtException", {home()});
  testing::ExitStatus st = child.Wait();
  EXPECT_EQ(st.signal, SIGABRT) << st.Describe();
  EXPECT_FALSE(fs::exists(dir_.Join("cli-crash-fatal/" + std::to_string(child.pid()) + ".log")));
  ASSERT_TRUE(testing::SpawnSelf("NextStart", {home()}).Wait().success());
  std::vector<Pending> all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].report.error_type, "tw::crashreport::StoreFailure");
  EXPECT_EQ(all[0].report.error_message, "Unhandled CLI panic.");
  EXPECT_NE(all[0].report.top_frame.find("throwFromStore <path>/fatal_test.cpp:"), std::string::npos)
      << all[0].report.stack;
  EXPECT_EQ(all[0].report.stack.find("example.com"), std::string::npos);
}

TEST_F(FatalTest, LeavesWhatIsNotADeadProcessLog) {
  dir_.WriteFile("cli-crash-fatal/abc.log", "fatal error: x\n", 0600);
  dir_.WriteFile("cli-crash-fatal/0.log", "fatal error: x\n", 0600);
  dir_.WriteFile("cli-crash-fatal/1.log", "fatal error: x\n", 0600);  // init is alive
  fs::create_directories(dir_.Join("cli-crash-fatal/12.log"));
  const std::string blank = "cli-crash-fatal/" + std::to_string(deadPid()) + ".log";
  dir_.WriteFile(blank, " \n\n", 0600);
  CaptureFatalDumps(home(), "1.2.3");
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(fs::exists(dir_.Join(blank)));
  for (const char* kept : {"abc.log", "0.log", "1.log", "12.log"}) {
    EXPECT_TRUE(fs::exists(dir_.Join(std::string("cli-crash-fatal/") + kept))) << kept;
  }
}

TEST_F(FatalTest, OwnPidLogOfAnEarlierProcessIsCaptured) {
  ASSERT_TRUE(testing::SpawnSelf("OwnPidLog", {home()}).Wait().success());
  std::vector<Pending> all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].report.error_message, "fatal error: SIGBUS: bus error");
}

TEST_F(FatalTest, UnwritableStoreKeepsTheLog) {
  const std::string log = "cli-crash-fatal/" + std::to_string(deadPid()) + ".log";
  dir_.WriteFile(log, "fatal error: x\n", 0600);
  dir_.WriteFile("cli-crash-reports", "a file in the way", 0600);
  CaptureFatalDumps(home(), "1.2.3");
  EXPECT_TRUE(fs::exists(dir_.Join(log)));
}

TEST(FatalSplitTest, MessageAndStack) {
  struct Case {
    const char* text;
    const char* message;
    const char* stack;
  };
  const Case cases[] = {
      {"noise\nfatal error: concurrent map writes /home/me/x\nfatal error: later\n\nthread 7 [running]:\n f()\n",
       "fatal error: concurrent map writes /home/_/x", "thread 7 [running]:\n f()\n"},
      {"panic: key=sk-secret\n\nthread 1 [running]:\nx", "panic: [redacted panic value]", "thread 1 [running]:\nx"},
      {"thread 1 [running]:\nx()", "runtime crash output", "thread 1 [running]:\nx()"},
      {"fatal error: no stack", "fatal error: no stack", ""},
  };
  for (const Case& c : cases) {
    std::string message, stack;
    splitFatalDump(c.text, message, stack);
    EXPECT_EQ(message, c.message) << c.text;
    EXPECT_EQ(stack, c.stack) << c.text;
  }
  EXPECT_EQ(demangleFatalDump("_ZN2tw1x1fEi(...)\n\t/a.cpp:1 +0x1\nmain(...)"),
            "tw::x::f(int)\n\t/a.cpp:1 +0x1\nmain(...)");
}

TEST(FatalHookTest, SlotsAreLimitedAndReusable) {
  std::vector<int> slots;
  for (int i = 0; i < 20; ++i) slots.push_back(RegisterFatalHook(&markHook, nullptr));
  EXPECT_EQ(std::count(slots.begin(), slots.end(), -1), 4);
  EXPECT_EQ(RegisterFatalHook(nullptr, nullptr), -1);
  UnregisterFatalHook(slots[3]);
  EXPECT_EQ(RegisterFatalHook(&markHook, nullptr), slots[3]);
  for (int s : slots) UnregisterFatalHook(s);
  UnregisterFatalHook(-1);
}

TEST(ProcessAliveTest, Cases) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_TRUE(processAlive(1));
}

}  // namespace
}  // namespace tw::crashreport
