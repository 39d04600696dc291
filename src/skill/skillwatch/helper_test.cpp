/*
 * Tests both halves of the watch helper: the length-prefixed JSON frames, checked in one process
 * over a pipe, and the helper itself, run as a child process. Child starts that process and keeps
 * the far ends of its pipes; a test writes request frames to it and compares the replies, encoded
 * again, as text. The main function first asks whether the process is to be the helper, so one
 * executable plays both parts.
 */
#include "skill/skillwatch/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "skill/skillwatch/frame.h"
#include "skill/skillwatch/watch_test_util.h"

extern char** environ;

namespace tw::skill::skillwatch {
namespace {

TEST(SkillWatchHelper, OnlyExactlyOneMakesTheHelper) {
  struct Case {
    const char* value;  // nullptr: unset
    bool helper;
  };
  // Standard input is empty for the one case that runs the helper: it reads
  // end of input at once and ends.
  const int saved = ::dup(STDIN_FILENO);
  const int devnull = ::open("/dev/null", O_RDONLY);
  ::dup2(devnull, STDIN_FILENO);
  ::close(devnull);
  // The helper writes a frame to standard output, so that is sent to /dev/null during the call and
  // restored before the check, whose failure message must still show.
  const int savedOut = ::dup(STDOUT_FILENO);
  const int nullOut = ::open("/dev/null", O_WRONLY);
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"true", false}, Case{"1 ", false},
                        Case{" 1", false}, Case{"11", false}, Case{"1", true}}) {
    if (c.value) {
      setenv(kHelperEnv, c.value, 1);
    } else {
      unsetenv(kHelperEnv);
    }
    ::dup2(nullOut, STDOUT_FILENO);
    const bool got = MaybeRunHelper();
    ::dup2(savedOut, STDOUT_FILENO);
    EXPECT_EQ(got, c.helper) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kHelperEnv);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(savedOut);
  ::close(nullOut);
}

TEST(SkillWatchFrame, TheSizeLimitHoldsBothWays) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  frame big;
  big.Kind = kindError;
  // The frame without its text is 19 bytes long, so Msg gets 8388608 - 19 = 8388589 letters. An
  // 'a' needs no escaping, so the encoded frame lands exactly on the limit.
  big.Msg.assign(kMaxFrameBytes - std::string("{\"kind\":8,\"msg\":\"\"}").size(), 'a');
  ASSERT_EQ(encodeFrame(big).size(), kMaxFrameBytes);
  // The frame is far larger than a pipe's buffer: the write blocks until readFrame drains it, and
  // on one thread the test would hang.
  std::thread w([&] { EXPECT_FALSE(writeFrame(p[1], big)); });
  Result<frame> got = readFrame(p[0]);
  w.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Msg.size(), big.Msg.size());

  big.Msg += 'a';
  EXPECT_EQ(writeFrame(p[1], big).Message(), "watch helper frame exceeds 8388608 bytes");

  // The length goes out by hand, low byte first: 8388609 becomes 01 00 80 00. No body follows, so
  // readFrame must refuse on the size alone.
  for (uint32_t n : {0u, 8388609u}) {
    const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    ASSERT_EQ(::write(p[1], len, 4), 4);
    EXPECT_EQ(readFrame(p[0]).error().Message(), "watch helper frame size " + std::to_string(n) + " out of range");
  }
  ::close(p[0]);
  ::close(p[1]);

  frame f;
  f.Kind = kindEvent;
  f.ID = 1;
  f.RootGen = 2;
  f.Op = 1;
  EXPECT_EQ(encodeFrame(f), "{\"kind\":7,\"id\":1,\"rootGen\":2,\"op\":1}");
  EXPECT_EQ(encodeFrame(frame{kindReady, 0, 0, 0, {}, {}}), "{\"kind\":5}");
  Result<frame> unknown = decodeFrame("{\"kind\":6,\"id\":3,\"extra\":true}");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->ID, 3u);
  EXPECT_FALSE(decodeFrame("[1]").ok());
}

// The helper child: this very test binary started with the helper variable
// (its main asks MaybeRunHelper first), over real pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // our ends: its standard input and output

  Child() {
    // O_CLOEXEC keeps the raw pipe ends out of the child, which gets just the two copies made by
    // dup2. If it held the write end of its own input, it would see no end of input when we close
    // ours.
    int toChild[2], fromChild[2];
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], STDOUT_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.emplace_back(*e);
    env.push_back(std::string(kHelperEnv) + "=1");
    // The pointers lead into the strings of env, so env must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    EXPECT_EQ(posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string next() {
    Result<frame> f = readFrame(out);
    return f.ok() ? encodeFrame(*f) : "error: " + f.error().Message();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The process has been reaped and its number may be reused; -1 stops the destructor from
    // killing whatever has it next.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(SkillWatchHelper, TheChildServesFramesOverItsPipes) {
  testutil::TempDir t;
  Child c;
  EXPECT_EQ(c.next(), "{\"kind\":5}");
  ASSERT_FALSE(writeFrame(c.in, frame{kindPing, 0, 0, 0, {}, {}}));
  EXPECT_EQ(c.next(), "{\"kind\":9}");
  // A kind the helper does not know is answered with the request's id and does not end the child.
  ASSERT_FALSE(writeFrame(c.in, frame{99, 5, 0, 0, {}, {}}));
  EXPECT_EQ(c.next(), "{\"kind\":8,\"id\":5,\"msg\":\"unexpected frame\"}");

  ASSERT_FALSE(writeFrame(c.in, frame{kindRegister, 1, 4, 0, {t.str(), t.str() + "/"}, {}}));
  EXPECT_EQ(c.next(), "{\"kind\":6,\"id\":1}");
  // A registration whose directory cannot be watched fails with the
  // watcher's error and keeps nothing.
  ASSERT_FALSE(writeFrame(c.in, frame{kindRegister, 2, 1, 0, {t.str(), t.str() + "/missing"}, {}}));
  const std::string failed = c.next();
  EXPECT_NE(failed.find("\"kind\":8,\"id\":2,\"msg\":"), std::string::npos) << failed;

  {
    std::ofstream(t.path / "touched") << "";
  }
  // The event repeats the id and generation of its registration, which the service compares to
  // tell a current event from an outdated one.
  EXPECT_EQ(c.next(), "{\"kind\":7,\"id\":1,\"rootGen\":4,\"op\":1}");

  ASSERT_FALSE(writeFrame(c.in, frame{kindCancel, 1, 0, 0, {}, {}}));
  ASSERT_FALSE(writeFrame(c.in, frame{kindShutdown, 0, 0, 0, {}, {}}));
  EXPECT_EQ(c.wait(), 0);
}

}  // namespace
}  // namespace tw::skill::skillwatch

// The package's tests start this binary as the helper child.
int main(int argc, char** argv) {
  // This must come before gtest, which prints to standard output: in the child that is the channel
  // for frames.
  if (tw::skill::skillwatch::MaybeRunHelper()) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
