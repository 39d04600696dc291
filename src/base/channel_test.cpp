/*
 * Checks Channel and Select through scripted scenarios with known outcomes, then through a run
 * with many threads that compares everything sent with everything received. Calls that may block
 * run on another thread through Async, and Get collects their results. Timed scenarios use a
 * FakeClock: AwaitTimers shows that the other thread has armed its timer, and only then does the
 * test call Advance or cancel. Where a test cannot tell whether the other thread is already
 * blocked, the expected result is the same either way.
 */
#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using std::chrono::seconds;

// Real time, not fake time; a passing test does not wait this long.
constexpr auto kSafetyLimit = seconds(10);

// Runs fn on a thread; the result is read with a bounded wait.
template <class F>
auto Async(F fn) {
  // Forces a real thread: a deferred task would not start until get(), and wait_for would never
  // report ready. The returned future's destructor waits for fn, so locals declared before the
  // future outlive the references fn captured.
  return std::async(std::launch::async, std::move(fn));
}

template <class T>
T Get(std::future<T>& f) {
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(f.wait_for(kSafetyLimit), std::future_status::ready);
  return f.get();
}

TEST(ChannelTest, UnbufferedSendCompletesOnlyWithAReceiver) {
  Channel<int> ch;  // capacity 0
  // No receiver is queued and an empty buffer is not below capacity 0 (0 < 0 is false), so the
  // value is refused.
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // Nobody receives: the send waits until its context ends and leaves nothing behind.
  FakeClock clock;
  auto unreceived = Async([&] {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(1), clock);
    return ch.Send(ctx, 1);
  });
  // Advancing before the timer exists would move the clock first; the deadline would then be set
  // one second after the new time and never be reached.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(Get(unreceived), kErrDeadlineExceeded));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.size(), 0u);

  // A receiver takes it.
  auto sent = Async([&] { return ch.Send(Background(), 2); });
  // Either side may arrive first: Receive takes from the queued sender, or queues itself and Send
  // hands the value over.
  Result<int> got = ch.Receive(Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 2);
  // An empty Error tests false, so EXPECT_FALSE means the send succeeded.
  EXPECT_FALSE(Get(sent));

  // TrySend hands over to a blocked Receive only.
  auto received = Async([&] { return ch.Receive(Background()); });
  // TrySend fails until the other thread is queued inside Receive, so it is retried up to a limit.
  auto limit = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!ch.TrySend(3) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  Result<int> r = Get(received);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
}

TEST(ChannelTest, BufferedKeepsOrderAndCapacity) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.size(), 2u);

  // A sender blocked on the full buffer moves in behind the buffered values.
  auto blocked = Async([&] { return ch.Send(Background(), "c"); });
  EXPECT_EQ(*ch.Receive(Background()), "a");
  // Send must have returned before the non-blocking reads below, or "c" might not be in the buffer
  // yet.
  EXPECT_FALSE(Get(blocked));
  EXPECT_EQ(ch.TryReceive(), "b");
  EXPECT_EQ(ch.TryReceive(), "c");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  Channel<int> unbounded(Channel<int>::kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(unbounded.TrySend(i));
  EXPECT_EQ(unbounded.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(unbounded.TryReceive(), i);
}

TEST(ChannelTest, CloseDrainsThenFails) {
  Channel<int> ch(3);
  // Two values in three slots leave room, so the refusals after Close come from the close and not
  // from a full buffer.
  ASSERT_FALSE(ch.Send(Background(), 1));
  ASSERT_FALSE(ch.Send(Background(), 2));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(Background(), 3), kErrClosed));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Receive(Background()), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  Result<int> end = ch.Receive(Background());
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), kErrClosed));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, CloseWakesBlockedCallers) {
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    if (capacity == 1) {
      // With capacity 1 the slot must be filled first, or Send would buffer its value and succeed
      // instead of blocking.
      ASSERT_TRUE(ch.TrySend(0));
    }
    auto sender = Async([&] { return ch.Send(Background(), 1); });
    // The receiver needs its own channel; on a shared one it would take the sender's value and
    // both calls would succeed.
    Channel<int> empty(capacity);
    auto receiver = Async([&] { return empty.Receive(Background()).error(); });
    // Closing while they wait (or before they start) fails both.
    ch.Close();
    empty.Close();
    EXPECT_TRUE(Is(Get(sender), kErrClosed));
    EXPECT_TRUE(Is(Get(receiver), kErrClosed));
    // The refused value was not delivered.
    if (capacity == 1) {
      EXPECT_EQ(ch.TryReceive(), 0);
    }
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
  }
}

TEST(ChannelTest, ContextStopsSendAndReceive) {
  FakeClock clock;
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  {
    auto [ctx, cancel] = WithCancel(Background());
    // The init-capture copies ctx, because C++17 lambdas cannot capture a structured binding
    // directly. The buffer is full, so Send can end only through the context, whether cancel()
    // comes before or during the wait.
    auto sender = Async([&, ctx = ctx] { return ch.Send(ctx, 2); });
    cancel();
    EXPECT_TRUE(Is(Get(sender), kErrCanceled));
  }
  {
    // A done context fails at once and takes nothing.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_TRUE(Is(ch.Receive(ctx).error(), kErrCanceled));
    EXPECT_EQ(ch.size(), 1u);
  }
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);  // the cancelled send left nothing
  {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(3), clock);
    auto receiver = Async([&, ctx = ctx] { return ch.Receive(ctx).error(); });
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(seconds(3));
    EXPECT_TRUE(Is(Get(receiver), kErrDeadlineExceeded));
    cancel();
  }
}

TEST(SelectTest, RunsTheReadyBranch) {
  Channel<int> ints(1);
  Channel<std::string> texts(1);
  ASSERT_TRUE(texts.TrySend("hello"));
  std::string got;
  Error err = Select(Background())
                  .Recv(ints, [&](int v) { got = "int " + std::to_string(v); })
                  .Recv(texts, [&](std::string s) { got = "text " + s; })
                  .Wait();
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "text hello");

  // Both ready: the first branch given wins; the other keeps its value.
  ASSERT_TRUE(ints.TrySend(1));
  ASSERT_TRUE(texts.TrySend("later"));
  EXPECT_FALSE(Select(Background())
                   .Recv(ints, [&](int v) { got = "int " + std::to_string(v); })
                   .Recv(texts, [&](std::string s) { got = "text " + s; })
                   .Wait());
  EXPECT_EQ(got, "int 1");
  EXPECT_EQ(texts.size(), 1u);
}

TEST(SelectTest, WaitsForAValueFromAnotherThread) {
  for (size_t capacity : {size_t{0}, size_t{1}, Channel<int>::kUnbounded}) {
    SCOPED_TRACE(capacity);
    Channel<int> idle(capacity);
    Channel<int> ch(capacity);
    FakeClock clock;
    // Written on the select's thread and read only after Get, which orders the two accesses. The
    // values -1 and -2 would reveal that the wrong branch ran.
    int got = 0;
    auto selected = Async([&] {
      return Select(Background())
          .Recv(idle, [&](int) { got = -1; })
          .Recv(ch, [&](int v) { got = v; })
          .Timeout(clock, seconds(60), [&] { got = -2; })
          .Wait();
    });
    ASSERT_TRUE(clock.AwaitTimers(1));  // the select is armed
    // With capacity 0 this queues a sender and pokes the select, which takes the value from it;
    // otherwise the value is buffered before the poke.
    EXPECT_FALSE(ch.Send(Background(), 42));
    EXPECT_FALSE(Get(selected));
    EXPECT_EQ(got, 42);
    EXPECT_EQ(clock.PendingTimers(), 0u);  // the time-out was released
  }
}

TEST(SelectTest, TimeoutAndContextBranches) {
  FakeClock clock;
  Channel<int> ch;
  {
    bool timed_out = false;
    auto selected = Async([&] {
      return Select(Background()).Recv(ch, [](int) {}).Timeout(clock, seconds(5), [&] { timed_out = true; }).Wait();
    });
    ASSERT_TRUE(clock.AwaitTimers(1));
    // A timer is due when its deadline equals the current time, so advancing exactly five seconds
    // is enough.
    clock.Advance(seconds(5));
    EXPECT_FALSE(Get(selected));
    EXPECT_TRUE(timed_out);
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    bool ran = false;
    auto selected = Async([&, ctx = ctx] {
      return Select(ctx).Recv(ch, [&](int) { ran = true; }).Timeout(clock, seconds(5), [&] { ran = true; }).Wait();
    });
    ASSERT_TRUE(clock.AwaitTimers(1));
    // The fake clock stands still here, so the time-out cannot compete with the cancellation.
    cancel();
    EXPECT_TRUE(Is(Get(selected), kErrCanceled));
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    // A done context wins over a ready value, which stays in the channel.
    Channel<int> ready(1);
    ASSERT_TRUE(ready.TrySend(1));
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_TRUE(Is(Select(ctx).Recv(ready, [](int) {}).Wait(), kErrCanceled));
    EXPECT_EQ(ready.size(), 1u);
  }
}

TEST(SelectTest, ClosedChannels) {
  Channel<int> a(1);
  Channel<int> b(1);
  ASSERT_TRUE(a.TrySend(7));
  a.Close();
  b.Close();
  std::vector<std::string> seen;
  // Builds a fresh Select per call, since each one serves a single Wait.
  auto select_both = [&] {
    return Select(Background())
        .Recv(a, [&](int v) { seen.push_back("a " + std::to_string(v)); })
        .Recv(b, [&](int v) { seen.push_back("b " + std::to_string(v)); })
        .Wait();
  };
  EXPECT_FALSE(select_both());  // a still drains
  // Both channels are now closed and drained, the callbacks take plain int and there is no
  // time-out, so nothing could ever become ready.
  EXPECT_TRUE(Is(select_both(), kErrClosed));
  EXPECT_EQ(seen, (std::vector<std::string>{"a 7"}));

  Error closed;
  // A callback taking Result<int> makes the close itself a ready branch, so Wait returns empty and
  // the error reaches the callback.
  EXPECT_FALSE(Select(Background()).Recv(b, [&](Result<int> r) { closed = r.error(); }).Wait());
  EXPECT_TRUE(Is(closed, kErrClosed));
}

// Producers and consumers over every kind of channel, with and without
// contexts that end midway: every value whose Send succeeded is received
// exactly once, no failed Send delivers, and each consumer sees each
// producer's values in order.
TEST(ChannelStressTest, NothingLostOrDuplicated) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 3000;
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{7}, Channel<int>::kUnbounded}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    auto [stop_ctx, stop] = WithCancel(Background());
    // Each inner vector is written by one thread and read only after the Wait calls below, so no
    // lock is needed.
    std::vector<std::vector<int>> sent(kProducers);
    std::vector<std::vector<int>> received(kConsumers);
    std::atomic<int> first_producer_sent{0};
    {
      WaitGroup consumers;
      for (int c = 0; c < kConsumers; ++c) {
        consumers.Go([&, c, stop_ctx = stop_ctx] {
          // Consumer 0 gives up when stop_ctx ends; the others drain to the
          // close, consumer 1 alternating Receive and Select.
          for (int i = 0;; ++i) {
            if (c == 1 && i % 2 == 1) {
              // The callback runs on this consumer's own thread, so received[c] still has a single
              // writer.
              Error err = Select(Background()).Recv(ch, [&](int v) { received[c].push_back(v); }).Wait();
              if (err) return;
              continue;
            }
            Result<int> v = ch.Receive(c == 0 ? stop_ctx : Background());
            if (!v.ok()) return;
            received[c].push_back(*v);
          }
        });
      }
      WaitGroup producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.Go([&, p, stop_ctx = stop_ctx] {
          for (int i = 0; i < kPerProducer; ++i) {
            // Makes values unique and lets the producer be recovered by division: p = 2, i = 4
            // gives 6004, and 6004 / 3000 is 2.
            int v = p * kPerProducer + i;
            // Producer 0 uses the context that ends midway.
            Error err =
                p == 0 ? ch.Send(stop_ctx, v) : (i % 3 == 0 && ch.TrySend(v) ? Error() : ch.Send(Background(), v));
            // A failed value is not recorded, so if it were delivered after all, the final
            // comparison would show it as extra.
            if (err) continue;
            sent[p].push_back(v);
            if (p == 0) first_producer_sent.fetch_add(1);
          }
        });
      }
      while (first_producer_sent.load() < 100) std::this_thread::yield();
      stop();
      producers.Wait();
      // Closing before the producers finish would fail their remaining sends; waiting for the
      // consumers before closing would hang, since consumers 1 to 3 leave only on the close.
      ch.Close();
      consumers.Wait();
    }
    std::vector<int> all_sent, all_received;
    for (auto& s : sent) all_sent.insert(all_sent.end(), s.begin(), s.end());
    for (auto& r : received) {
      for (size_t i = 1; i < r.size(); ++i) {
        // Compares neighbours from the same producer only: 3004 and 3005 both divide to 1 and must
        // rise, while 2999 and 3000 divide to 0 and 1 and are skipped.
        if (r[i - 1] / kPerProducer == r[i] / kPerProducer) {
          ASSERT_LT(r[i - 1], r[i]);
        }
      }
      all_received.insert(all_received.end(), r.begin(), r.end());
    }
    std::sort(all_sent.begin(), all_sent.end());
    std::sort(all_received.begin(), all_received.end());
    // Sorting removes the differences in interleaving; a lost value would then be missing on the
    // left and a duplicate would be extra.
    EXPECT_EQ(all_received, all_sent);
    // Producers 1 to 3 must deliver all 3 * 3000 = 9000 values; producer 0 is left out because its
    // count depends on when stop() lands.
    EXPECT_EQ(all_sent.size() - sent[0].size(), size_t{(kProducers - 1) * kPerProducer});
  }
}

}  // namespace
}  // namespace tw
