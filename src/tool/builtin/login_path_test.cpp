#include "tool/builtin/login_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::tool::builtin {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Polls a state (never a length of time as the synchronisation): true once
// it holds, false after a minute without.
template <typename F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A home whose bash profile takes a lock file under noclobber, says so, then
// holds it until the test writes a line to the fifo "gate".
class LockingProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
    ForgetLoginPATHs();
    home_.WriteFile(".bash_profile",
                    "set -C\n"
                    ": > \"$HOME/.profile-lock\" || exit 1\n"
                    "echo taken >> \"$HOME/taken\"\n"
                    "read -r _ < \"$HOME/gate\"\n"
                    "rm -f \"$HOME/.profile-lock\"\n"
                    "PATH=\"/opt/profile/bin:$PATH\"\n");
    ASSERT_EQ(::mkfifo(home_.Join("gate").c_str(), 0600), 0);
  }
  void TearDown() override {
    // Whatever happened, the profile is let go so that nothing is left.
    if (!released_ && exists(home_.Join("taken"))) release();
    ForgetLoginPATHs();
  }
  void release() {
    released_ = true;
    int fd = ::open(home_.Join("gate").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  std::string lock() const { return home_.Join(".profile-lock"); }

  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path()};
  bool released_ = false;
};

// A profile still running when its attempt's budget ends, or when its caller
// gives up, is never signalled: it finishes, removes its lock, and its answer
// is taken in by a later caller without a second shell.
TEST_F(LockingProfile, AnOverrunOrAbandonedShellFinishesAndLeavesNoLock) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "caller cancelled" : "budget overrun");
    ForgetLoginPATHs();
    ::unlink(home_.Join("taken").c_str());
    released_ = false;
    const int before = LoginPATHAttemptsStarted();
    ShellPATHProbe got;
    if (cancel) {
      auto [ctx, stop] = WithCancel(Background());
      std::thread caller([&, ctx = ctx] { got = LearnLoginPATH(ctx, "/bin/bash"); });
      ASSERT_TRUE(eventually([&] { return exists(home_.Join("taken")); }));
      stop();
      caller.join();
    } else {
      got = LearnLoginPATH(Background(), "/bin/bash");
    }
    EXPECT_FALSE(got.complete);
    EXPECT_EQ(got.path, "");
    ASSERT_TRUE(eventually([&] { return exists(home_.Join("taken")); }));
    EXPECT_TRUE(exists(lock())) << "the shell was stopped before its profile ended";
    EXPECT_EQ(KnownLoginPATH("/bin/bash"), std::nullopt);
    if (!cancel) {
      // Past its budget nobody waits for it again, and no second shell runs
      // the profile beside it.
      EXPECT_FALSE(LearnLoginPATH(Background(), "/bin/bash").complete);
      EXPECT_EQ(LoginPATHAttemptsStarted(), before + 1);
    }

    release();
    std::optional<std::string> known;
    ASSERT_TRUE(eventually([&] { return (known = KnownLoginPATH("/bin/bash")).has_value(); }));
    EXPECT_TRUE(HasPrefix(*known, "/opt/profile/bin:")) << *known;
    EXPECT_FALSE(exists(lock()));
    EXPECT_EQ(home_.ReadFile("taken"), "taken\n");
    EXPECT_EQ(LearnLoginPATH(Background(), "/bin/bash").path, *known);
    EXPECT_EQ(LoginPATHAttemptsStarted(), before + 1);
  }
}

// The store answers a later run without a shell while the start-up files are
// unchanged; an edited profile is learned again.
TEST(LoginPATHStore, KeyedByTheStartupFiles) {
  testing::TempDir home;
  testing::TempDir store;
  testing::ScopedEnv home_env("HOME", home.path());
  home.WriteFile("shell", "#!/bin/sh\n. \"$HOME/.profile\"\nprintf '\\n__TARNWICK_BASH_PATH__=%s\\n' \"$P\"\n", 0755);
  home.WriteFile(".profile", "P=/opt/one/bin\n");
  const std::string shell = home.Join("shell");
  ForgetLoginPATHs();
  StartLearningLoginPATH(store.path(), shell);
  EXPECT_EQ(LearnLoginPATH(Background(), shell).path, "/opt/one/bin");
  EXPECT_TRUE(exists(store.Join(std::string(kLoginPATHStoreFile))));

  // A new process: nothing in memory, the store names the answer.
  ForgetLoginPATHs();
  const int before = LoginPATHAttemptsStarted();
  StartLearningLoginPATH(store.path(), shell);
  EXPECT_EQ(KnownLoginPATH(shell), "/opt/one/bin");
  EXPECT_EQ(LoginPATHAttemptsStarted(), before);

  home.WriteFile(".profile", "P=/opt/two/bin:/opt/more/bin\n");
  ForgetLoginPATHs();
  StartLearningLoginPATH(store.path(), shell);
  EXPECT_EQ(LoginPATHAttemptsStarted(), before + 1);
  EXPECT_EQ(LearnLoginPATH(Background(), shell).path, "/opt/two/bin:/opt/more/bin");

  // A damaged store is a miss, never an error.
  store.WriteFile(std::string(kLoginPATHStoreFile), "garbage\tx\n");
  ForgetLoginPATHs();
  SetLoginPATHStore(store.path());
  EXPECT_EQ(LearnLoginPATH(Background(), shell).path, "/opt/two/bin:/opt/more/bin");

  // A run that asks only while it starts: the shell's answer is stored when
  // it ends, and the next run needs no shell.
  home.WriteFile(".profile", "P=/opt/three/bin\n");
  ForgetLoginPATHs();
  StartLearningLoginPATH(store.path(), shell);
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(store.Join(std::string(kLoginPATHStoreFile)));
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return kept.find("/opt/three/bin") != std::string::npos;
  }));
  ForgetLoginPATHs();
  const int started = LoginPATHAttemptsStarted();
  StartLearningLoginPATH(store.path(), shell);
  EXPECT_EQ(KnownLoginPATH(shell), "/opt/three/bin");
  EXPECT_EQ(LoginPATHAttemptsStarted(), started);
  ForgetLoginPATHs();
}

}  // namespace
}  // namespace tw::tool::builtin
