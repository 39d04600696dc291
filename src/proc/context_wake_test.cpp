#include "proc/context_wake.h"

#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "proc/command.h"

namespace tw::proc {
namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(ContextWakeFdTest, BecomesReadableWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  ContextWakeFd wake(ctx);
  ASSERT_GE(wake.fd(), 0);
  EXPECT_FALSE(wake.Fired());
  cancel();
  EXPECT_TRUE(Readable(wake.fd(), 30'000));
  EXPECT_TRUE(wake.Fired());

  // A context that has already ended is readable from the start.
  ContextWakeFd late(ctx);
  EXPECT_TRUE(Readable(late.fd(), 30'000));

  // One that can never end never fires.
  ContextWakeFd never(Background());
  EXPECT_FALSE(Readable(never.fd(), 0));
}

TEST(ContextWakeFdTest, DestroyedBeforeTheContextEndsIsNeverWritten) {
  auto [ctx, cancel] = WithCancel(Background());
  {
    ContextWakeFd wake(ctx);
  }
  cancel();  // the unregistered callback must not run
  SUCCEED();
}

// The signals a process ignores, from the SigIgn mask of /proc/<pid>/status.
uint64_t IgnoredSignals(const std::string& status) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return ~uint64_t{0};
}

TEST(IgnoreSIGPIPETest, ChildrenStartWithTheDefaultDisposition) {
  struct sigaction old{};
  ::sigaction(SIGPIPE, nullptr, &old);
  IgnoreSIGPIPE();
  struct sigaction now{};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  Result<std::string> out = Command("cat", {"/proc/self/status"}).Output();
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(IgnoredSignals(*out) & (uint64_t{1} << (SIGPIPE - 1)), 0u) << *out;

  // And a child writing into a closed pipe dies of SIGPIPE, as without us.
  IgnoreSIGPIPE();
  // (128 + SIGPIPE: `yes` ended by the signal rather than failing on EPIPE.)
  Result<std::string> dead = Command("bash", {"-c", "yes | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"}).Output();
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(dead.ok()) << dead.error().Message();
  EXPECT_EQ(*dead, std::to_string(128 + SIGPIPE) + "\n");
}

}  // namespace
}  // namespace tw::proc
