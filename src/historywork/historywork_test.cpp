#include "historywork/historywork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/sync.h"

namespace tw::historywork {
namespace {

TEST(CoordinatorTest, OneForegroundTokenAtATime) {
  Coordinator c;
  auto first = c.Foreground(Context());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(c.ActiveForeground(), 1);

  std::atomic<bool> second_in{false};
  Notification got;
  std::thread t([&] {
    auto second = c.Foreground(Context());
    ASSERT_TRUE(second.ok());
    second_in = true;
    got.Notify();
    (*second)();
  });
  EXPECT_FALSE(got.WaitFor(std::chrono::milliseconds(20)));
  EXPECT_FALSE(second_in.load());
  (*first)();
  (*first)();  // a second release changes nothing
  got.Wait();
  t.join();
  EXPECT_EQ(c.ActiveForeground(), 0);
}

TEST(CoordinatorTest, EndedContextFailsAtOnceAndWaitingOneGivesUp) {
  Coordinator c;
  auto [done, cancel_done] = WithCancel(Context());
  cancel_done();
  EXPECT_TRUE(Is(c.Foreground(done).error(), kErrCanceled));

  auto held = c.Foreground(Context());
  ASSERT_TRUE(held.ok());
  auto [ctx, cancel] = WithCancel(Context());
  Result<std::function<void()>> waited = Error::New("unset");
  std::thread t([&] { waited = c.Foreground(ctx); });
  cancel();
  t.join();
  EXPECT_TRUE(Is(waited.error(), kErrCanceled));
  EXPECT_EQ(c.ActiveForeground(), 1);
  (*held)();
  auto again = c.Foreground(Context());
  ASSERT_TRUE(again.ok());
  (*again)();
  EXPECT_FALSE(c.WaitForegroundIdle(Context()));
}

TEST(ReaderTest, ReadsInChunksMetersAndStopsWithContext) {
  const std::string data(200000, 'x');
  size_t off = 0;
  auto coordinator = std::make_shared<Coordinator>();
  auto [ctx, cancel] = WithCancel(WithCoordinator(Context(), coordinator));
  Reader r{ctx, [&](char* buf, size_t n) -> Result<size_t> {
             const size_t k = std::min(n, data.size() - off);
             std::memcpy(buf, data.data() + off, k);
             off += k;
             return k;
           }};
  std::string buf(1 << 20, '\0');
  auto n = r.Read(buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kReadChunk);
  EXPECT_EQ(r.Bytes, static_cast<int64_t>(kReadChunk));
  EXPECT_EQ(coordinator->BytesRead(), static_cast<int64_t>(kReadChunk));
  EXPECT_EQ(coordinator->Reads(), 1);
  cancel();
  EXPECT_TRUE(Is(r.Read(buf.data(), buf.size()).error(), kErrCanceled));
  EXPECT_EQ(off, kReadChunk);
}

}  // namespace
}  // namespace tw::historywork
