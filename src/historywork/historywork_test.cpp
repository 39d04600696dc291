/*
 * Checks the coordinator's slots, its pacing and the metering of Reader. Blocking calls run on a
 * second thread that reports through a Notification, while the main thread holds or releases what
 * they wait for. Tests that depend on pacing use a FakeClock and move it by hand, so gaps can be
 * checked to the nanosecond without real delays. The release functions are called twice in places
 * to show that the second call has no effect.
 */
#include "historywork/historywork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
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
  // The slot is still held by first, so this wait has to run out its 20 ms.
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
  // The cancel may come before the thread reaches the slot or while it waits there; both paths
  // must end in kErrCanceled.
  cancel();
  t.join();
  EXPECT_TRUE(Is(waited.error(), kErrCanceled));
  // Still 1, for held alone: the waiter that gave up was not counted.
  EXPECT_EQ(c.ActiveForeground(), 1);
  (*held)();
  // Succeeds only if the cancelled waiter did not keep the slot.
  auto again = c.Foreground(Context());
  ASSERT_TRUE(again.ok());
  (*again)();
  // An empty Error tests false, so this expects the wait to end without an error.
  EXPECT_FALSE(c.WaitForegroundIdle(Context()));
}

TEST(ReaderTest, ReadsInChunksMetersAndStopsWithContext) {
  const std::string data(200000, 'x');
  size_t off = 0;
  auto coordinator = std::make_shared<Coordinator>();
  // The cancellable context is derived from the one carrying the coordinator, so the reader sees
  // both the value and the cancellation.
  auto [ctx, cancel] = WithCancel(WithCoordinator(Context(), coordinator));
  Reader r{ctx, [&](char* buf, size_t n) -> Result<size_t> {
             const size_t k = std::min(n, data.size() - off);
             std::memcpy(buf, data.data() + off, k);
             off += k;
             return k;
           }};
  // The buffer holds 1 MiB and the data 200,000 bytes, so the 65,536 bytes returned come from the
  // chunk limit and not from either size.
  std::string buf(1 << 20, '\0');
  auto n = r.Read(buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kReadChunk);
  EXPECT_EQ(r.Bytes, static_cast<int64_t>(kReadChunk));
  EXPECT_EQ(coordinator->BytesRead(), static_cast<int64_t>(kReadChunk));
  EXPECT_EQ(coordinator->Reads(), 1);
  cancel();
  EXPECT_TRUE(Is(r.Read(buf.data(), buf.size()).error(), kErrCanceled));
  EXPECT_EQ(off, kReadChunk) << "a done context keeps the source unread";
  EXPECT_EQ(coordinator->Diagnostics().canceled_read_checkpoints, 1u);

  // Without a coordinator in the context a refusal is counted nowhere.
  auto [bare, cancel_bare] = WithCancel(Context());
  cancel_bare();
  Reader plain{bare, [&](char*, size_t) -> Result<size_t> { return size_t{0}; }};
  EXPECT_TRUE(Is(plain.Read(buf.data(), buf.size()).error(), kErrCanceled));
  // Still 1 from the refusal before, as the bare context led to no coordinator.
  EXPECT_EQ(coordinator->Diagnostics().canceled_read_checkpoints, 1u);
}

// Fixes the exact text, and with it the key names, their order and a zero duration written as 0
// without a fraction.
TEST(CoordinatorTest, AFreshCoordinatorReportsZeros) {
  Coordinator c;
  auto text = json::Marshal(c.Diagnostics());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"foregroundActive\":0,\"backgroundActive\":0,\"backgroundSlices\":0,\"instrumentedReadBytes\":0,"
            "\"instrumentedReadCalls\":0,\"canceledReadCheckpoints\":0,\"lastBackgroundSliceMs\":0}");
}

TEST(CoordinatorTest, BackgroundSlicesGiveWayToForegroundWork) {
  FakeClock clock;
  Coordinator c(clock);
  auto fg = c.Foreground(Context());
  ASSERT_TRUE(fg.ok());
  EXPECT_TRUE(c.ForegroundActive());

  // A yielding slice fails at once; with the override it runs at once.
  auto yielded = c.BackgroundSliceYielding(Context(), false);
  ASSERT_FALSE(yielded.ok());
  EXPECT_TRUE(Is(yielded.error(), ErrForegroundActive));
  EXPECT_EQ(yielded.error().Message(), "foreground history preparation active");
  auto forced = c.BackgroundSliceYielding(Context(), true);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  // The override lets the slice hold the background slot while the foreground slot is also taken.
  EXPECT_EQ(c.Diagnostics().background_active, 1);
  (*forced)(0);
  (*forced)(1 << 30);  // a second release changes nothing
  EXPECT_EQ(c.Diagnostics().background_active, 0);
  EXPECT_EQ(c.Diagnostics().background_slices, 1u);

  // A waiting slice starts once the foreground work ends and the pacing
  // gap of the forced slice has passed.
  clock.Advance(kMinBackgroundGap);
  // The clock has already passed the pacing gap, so from here the foreground work alone holds the
  // slice back and no timer has to fire.
  Notification got;
  std::thread t([&] {
    auto slice = c.BackgroundSlice(Context(), false);
    ASSERT_TRUE(slice.ok()) << slice.error().Message();
    got.Notify();
    (*slice)(0);
  });
  EXPECT_FALSE(got.HasBeenNotified());
  (*fg)();
  got.Wait();
  t.join();
  EXPECT_FALSE(c.ForegroundActive());

  // A waiting slice whose context ends returns its error and holds nothing.
  auto fg2 = c.Foreground(Context());
  ASSERT_TRUE(fg2.ok());
  auto [ctx, cancel] = WithCancel(Context());
  Result<std::function<void(int64_t)>> waited = Error::New("unset");
  std::thread w([&] { waited = c.BackgroundSlice(ctx, false); });
  cancel();
  w.join();
  EXPECT_TRUE(Is(waited.error(), kErrCanceled));
  // The cancelled slice took no slot, while the foreground count below still shows fg2.
  EXPECT_EQ(c.Diagnostics().background_active, 0);
  EXPECT_EQ(c.Diagnostics().foreground_active, 1);
  (*fg2)();
}

// Runs one slice per case, releases it with the given cost, and checks that a second slice starts
// exactly at the end of the gap and not a nanosecond sooner.
TEST(CoordinatorTest, ASlicesCostPacesTheNextOne) {
  struct Case {
    int64_t cost;
    Duration gap;
  };
  // 838,860 bytes is the largest whole number that stays within 100 ms at 8 MiB per second, -5
  // counts as 0, and 16 MiB takes 2 s.
  const Case cases[] = {
      {0, std::chrono::milliseconds(100)},
      {838860, std::chrono::milliseconds(100)},
      {-5, std::chrono::milliseconds(100)},
      {16777216, std::chrono::seconds(2)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cost);
    FakeClock clock;
    Coordinator c(clock);
    auto first = c.BackgroundSlice(Context(), false);
    ASSERT_TRUE(first.ok());
    // The slice lasts 7 ms and its gap counts from the release, so with cost 0 the next one may
    // start at 107 ms, not at 100.
    clock.Advance(std::chrono::milliseconds(7));
    (*first)(tc.cost);
    EXPECT_DOUBLE_EQ(c.Diagnostics().last_background_slice_ms, 7.0);

    Notification got;
    std::thread t([&] {
      auto next = c.BackgroundSlice(Context(), false);
      ASSERT_TRUE(next.ok()) << next.error().Message();
      got.Notify();
      (*next)(0);
    });
    // Waits until the thread has armed its pacing timer, so that the two steps below act on a
    // slice that is really waiting.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(tc.gap - std::chrono::nanoseconds(1));
    EXPECT_FALSE(got.HasBeenNotified());
    clock.Advance(std::chrono::nanoseconds(1));
    got.Wait();
    t.join();
    EXPECT_EQ(c.Diagnostics().background_slices, 2u);
  }
}

// Background reports cost 0 on release, so the minimum gap of 100 ms applies: the next slice is
// still held at 99 ms and starts with the last millisecond.
TEST(CoordinatorTest, BackgroundReleasesWithoutCost) {
  FakeClock clock;
  Coordinator c(clock);
  auto slice = c.Background(Context());
  ASSERT_TRUE(slice.ok());
  (*slice)();
  Notification got;
  std::thread t([&] {
    auto next = c.Background(Context());
    ASSERT_TRUE(next.ok());
    got.Notify();
    (*next)();
  });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::milliseconds(99));
  EXPECT_FALSE(got.HasBeenNotified());
  clock.Advance(std::chrono::milliseconds(1));
  got.Wait();
  t.join();
}

}  // namespace
}  // namespace tw::historywork
