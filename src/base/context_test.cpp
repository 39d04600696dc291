/*
 * Builds small context trees, ends parts of them with a cancel function or by advancing a
 * FakeClock, and checks the error, the cause and what is left behind. Leftovers are counted as
 * registrations in a parent and as pending timers in the clock. Deadlines on a FakeClock take
 * effect inside Advance, so their results can be read straight afterwards, while AfterFunc
 * callbacks run on threads of their own and are awaited through promises. The race tests use real
 * threads or real timers and assert only what holds in whichever order the threads run.
 */
#include "base/context.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Real-time bound on waits for other threads; reaching it means that a wake-up or callback was
// lost.
constexpr auto kSafetyLimit = seconds(10);

// Lookup compares the addresses of keys, so each must be one object that outlives its use, and the
// name plays no part. The second int key is never stored, which lets a test ask for a missing key
// of a matching type.
inline const ContextKey<std::string> kNameKey{"name"};
inline const ContextKey<int> kAttemptKey{"attempt"};
inline const ContextKey<int> kOtherIntKey{"other"};

const Error kErrTestCause = Error::Sentinel("test cause");

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.CanBeCancelled());
  EXPECT_FALSE(WithValue(bg, kAttemptKey, 1).CanBeCancelled());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kNameKey), nullptr);
  // With no cancel node to wait on, WaitFor just sleeps for the given time and returns false; zero
  // avoids the sleep.
  EXPECT_FALSE(bg.WaitFor(Duration::zero()));
  bool ran = false;
  // Nothing can cancel this context, so AfterFunc discards the callback and hands back a function
  // that only returns true.
  EXPECT_TRUE(bg.AfterFunc([&] { ran = true; })());
  EXPECT_FALSE(ran);
  EXPECT_EQ(internal::ContextRegistrations(bg), 0u);
}

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  // The value node in between has no cancellation state of its own. It points at parent's cancel
  // node, and child registers there directly.
  auto [child, cancel_child] = WithCancel(WithValue(parent, kAttemptKey, 1));
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  cancel_parent();  // harmless
  EXPECT_TRUE(Is(parent.Err(), kErrCanceled));
  EXPECT_TRUE(Is(sibling.Cause(), kErrCanceled));
  // sibling already holds its error, so neither this call nor the Wait below blocks.
  EXPECT_TRUE(sibling.WaitFor(Duration::zero()));
  sibling.Wait();
  // Both nodes were ended through an ancestor. Cancel finds their error set and leaves them as
  // they are.
  cancel_grandchild();
  cancel_sibling();
}

TEST(ContextTest, CausesFollowTheCancellation) {
  // An empty cause falls back to the error itself, so Cause() then reports kErrCanceled just as
  // Err() does.
  struct Case {
    std::string name;
    Error cause;
    Error want_cause;
  } cases[] = {
      {"given cause", kErrTestCause, kErrTestCause},
      {"empty cause", Error(), kErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = WithCancelCause(Background());
    auto [child, cancel_child] = WithCancel(WithValue(parent, kNameKey, std::string("x")));
    EXPECT_FALSE(parent.Cause());
    cancel(c.cause);
    cancel(Error::New("second cause is ignored"));
    for (const Context& ctx : {parent, child}) {
      EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
      EXPECT_TRUE(Is(ctx.Cause(), c.want_cause));
    }
    // A child of a context that is already done starts done, with its cause.
    auto [late, cancel_late] = WithCancel(child);
    EXPECT_TRUE(Is(late.Err(), kErrCanceled));
    EXPECT_TRUE(Is(late.Cause(), c.want_cause));
    // A child that starts done is returned before it would register, so a finished context gains
    // no entry.
    EXPECT_EQ(internal::ContextRegistrations(child), 0u);
    cancel_child();
    cancel_late();
  }
}

TEST(ContextTest, ValuesAreFoundAlongTheChain) {
  Context a = WithValue(Background(), kNameKey, std::string("outer"));
  auto [b, cancel] = WithCancel(WithValue(a, kAttemptKey, 3));
  // Lookup walks from the handle towards the root and stops at the first match. c therefore finds
  // its own name, while b sits above that node and still finds the outer one.
  Context c = WithValue(b, kNameKey, std::string("inner"));

  ASSERT_NE(c.Value(kNameKey), nullptr);
  EXPECT_EQ(*c.Value(kNameKey), "inner");
  EXPECT_EQ(*b.Value(kNameKey), "outer");
  ASSERT_NE(c.Value(kAttemptKey), nullptr);
  EXPECT_EQ(*c.Value(kAttemptKey), 3);
  EXPECT_EQ(c.Value(kOtherIntKey), nullptr);  // keys compare by identity, not type
  cancel();
  EXPECT_TRUE(c.Done());
  // Key and value are fixed when a node is built, so cancellation leaves them readable.
  EXPECT_EQ(*c.Value(kAttemptKey), 3);
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(WithValue(Background(), kAttemptKey, 7), seconds(1), clock);
  // Keeps the link to parent for value lookups but has no cancel node, so neither parent's
  // deadline nor its cancellation shows through.
  Context detached = WithoutCancel(parent);
  // Has a cancel node of its own but none above it to register with, so only cancel_child can end
  // it.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(detached.Deadline());
  EXPECT_TRUE(parent.CanBeCancelled());
  EXPECT_FALSE(detached.CanBeCancelled());
  EXPECT_TRUE(child.CanBeCancelled());
  EXPECT_TRUE(WithValue(child, kNameKey, std::string("x")).CanBeCancelled());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(child.Done());
  ASSERT_NE(child.Value(kAttemptKey), nullptr);
  EXPECT_EQ(*child.Value(kAttemptKey), 7);
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineFiresOnTheClock) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [ctx, cancel] = WithTimeout(parent, seconds(1), clock);
  // Takes over ctx's deadline without arming a timer; it ends when ctx's timer cancels ctx and the
  // cancellation passes down. That is why a single timer is pending.
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Monotonic() + seconds(1));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_EQ(clock.PendingTimers(), 1u);

  // Stops 1 ms short of the deadline. The next step lands exactly on it, which already counts as
  // reached.
  clock.Advance(milliseconds(999));
  EXPECT_FALSE(ctx.Err());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Cause(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), kErrDeadlineExceeded));
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The deadline detached the context from its parent.
  EXPECT_EQ(internal::ContextRegistrations(parent), 0u);
  cancel();  // still canceled by the deadline
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, DeadlineNotInTheFutureIsDoneAtOnce) {
  FakeClock clock;
  // A deadline at or before the clock's present time cancels the node while it is being built,
  // before a timer is armed, so no Advance is needed.
  for (Duration d : {Duration::zero(), Duration(-seconds(1))}) {
    auto [ctx, cancel] = WithTimeout(Background(), d, clock);
    EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
    EXPECT_EQ(clock.PendingTimers(), 0u);
    cancel();
  }
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  FakeClock clock;
  MonoTime now = clock.Monotonic();
  auto [parent, cancel_parent] = WithDeadline(Background(), now + seconds(2), clock);

  // 5 s is later than the parent's 2 s, so the child adopts the parent's deadline. The two compare
  // only because both use the same clock; with another clock the child would keep its own.
  auto [later, cancel_later] = WithDeadline(parent, now + seconds(5), clock);
  EXPECT_EQ(*later.Deadline(), now + seconds(2));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // the parent's timer serves both

  // 1 s is earlier than the parent's 2 s, so this child arms a second timer and can end while
  // parent and later go on.
  auto [earlier, cancel_earlier] = WithDeadline(parent, now + seconds(1), clock);
  EXPECT_EQ(*earlier.Deadline(), now + seconds(1));
  EXPECT_EQ(clock.PendingTimers(), 2u);

  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(earlier.Err(), kErrDeadlineExceeded));
  EXPECT_FALSE(later.Err());
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(later.Err(), kErrDeadlineExceeded));
  cancel_parent();
  cancel_later();
  cancel_earlier();
}

TEST(ContextTest, TimeoutCauseIsReportedOnlyForTheOwnDeadline) {
  FakeClock clock;
  const Error cause = Error::New("slow step");
  auto [ctx, cancel] = WithTimeoutCause(Background(), seconds(1), cause, clock);
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Cause().SameAs(cause));
  cancel();

  // A parent's earlier deadline or a plain cancel keeps its own cause.
  auto [parent, cancel_parent] = WithTimeout(Background(), seconds(1), clock);
  // The parent's 1 s wins over this 5 s, so the child arms no timer of its own and its cause goes
  // unused. It receives the parent's error and cause instead.
  auto [child, cancel_child] = WithTimeoutCause(parent, seconds(5), cause, clock);
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(child.Cause(), kErrDeadlineExceeded));
  auto [other, cancel_other] = WithTimeoutCause(Background(), seconds(5), cause, clock);
  // The given cause goes only with the deadline. A plain cancel passes an empty one, which becomes
  // kErrCanceled.
  cancel_other();
  EXPECT_TRUE(Is(other.Cause(), kErrCanceled));
  cancel_parent();
  cancel_child();
}

TEST(ContextTest, CancelReleasesTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(1), clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
  // Moves past the old deadline to show that nothing is left that could replace the error.
  clock.Advance(seconds(5));
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));

  // Dropping the context without cancelling it releases the timer too.
  {
    // The pair holds the handle and the cancel function, and both own the node, so it dies only
    // when the whole pair does. The timer callback holds a weak reference and cannot prolong its
    // life; the node's destructor stops the timer.
    auto dropped = WithTimeout(Background(), seconds(1), clock);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, ChildrenDoNotAccumulateInALongLivedParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  // The parent holds children weakly, but an expired entry would still be counted. Zero therefore
  // shows that cancelling erases the entry.
  for (int i = 0; i < 100000; ++i) {
    auto [child, cancel] = WithCancel(parent);
    cancel();
  }
  EXPECT_EQ(internal::ContextRegistrations(parent), 0u);

  // Also when the child is dropped without being cancelled, or has a value
  // node between it and the parent.
  for (int i = 0; i < 1000; ++i) {
    // Here the node's destructor does the detaching. The value node registers nowhere, so the
    // entry to remove sits in parent's own cancel node.
    auto dropped = WithCancel(WithValue(parent, kAttemptKey, i));
  }
  EXPECT_EQ(internal::ContextRegistrations(parent), 0u);

  std::vector<std::function<bool()>> stops;
  for (int i = 0; i < 1000; ++i) stops.push_back(parent.AfterFunc([] {}));
  EXPECT_EQ(internal::ContextRegistrations(parent), 1000u);
  // Each call erases its own entry, and the one that empties the list also drops the node's
  // reference to itself, which pending callbacks need to keep it alive.
  for (auto& stop : stops) EXPECT_TRUE(stop());
  EXPECT_EQ(internal::ContextRegistrations(parent), 0u);
  cancel_parent();
}

TEST(ContextTest, AfterFuncRunsOnceOnItsOwnThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  auto ran_on = std::make_shared<std::promise<std::thread::id>>();
  // Counts before set_value, so the increment is visible once the future is ready. The callback's
  // copy of the pointer keeps the promise alive until set_value has returned on that thread.
  auto stop = ctx.AfterFunc([&runs, ran_on] {
    runs.fetch_add(1);
    ran_on->set_value(std::this_thread::get_id());
  });
  // Adds 100 so that a wrong run can be told from the first callback running twice: 101 against 2.
  auto prevented = ctx.AfterFunc([&] { runs.fetch_add(100); });
  EXPECT_TRUE(prevented());
  EXPECT_FALSE(prevented());

  cancel();
  cancel();
  auto f = ran_on->get_future();
  ASSERT_EQ(f.wait_for(kSafetyLimit), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // cancel claimed this registration before launching it, so it can no longer be stopped.
  EXPECT_FALSE(stop());
  EXPECT_EQ(runs.load(), 1);

  // Registered after the end: runs at once.
  auto late = std::make_shared<std::promise<void>>();
  // The context is done, so AfterFunc claims and launches the callback before it returns, and
  // stop_late has to fail however slowly the new thread starts.
  auto stop_late = ctx.AfterFunc([late] { late->set_value(); });
  EXPECT_EQ(late->get_future().wait_for(kSafetyLimit), std::future_status::ready);
  EXPECT_FALSE(stop_late());
}

TEST(ContextTest, AfterFuncKeepsADroppedContextAlive) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto ran = std::make_shared<std::promise<void>>();
  {
    auto [child, cancel_child] = WithCancel(parent);
    // The returned stop function is dropped, and it holds only a weak reference to the node. What
    // keeps the node alive past this block is the pending callback, so its destructor does not
    // detach it and cancel_parent still reaches it.
    child.AfterFunc([ran] { ran->set_value(); });
  }
  cancel_parent();
  EXPECT_EQ(ran->get_future().wait_for(kSafetyLimit), std::future_status::ready);
}

TEST(ContextTest, AfterFuncUnregisterRacesWithCancel) {
  // Run under the sanitizers: the callback runs exactly when stop() fails.
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    auto ran = std::make_shared<std::promise<void>>();
    auto stop = ctx.AfterFunc([ran] { ran->set_value(); });
    // Cancel and stop() each try to move the registration out of its pending state with one atomic
    // exchange, and exactly one of them succeeds.
    std::jthread canceller([&cancel] { cancel(); });
    bool stopped = stop();
    canceller.join();
    auto f = ran->get_future();
    if (stopped) {
      EXPECT_EQ(f.wait_for(Duration::zero()), std::future_status::timeout) << "iteration " << i;
    } else {
      // Cancel won the claim, but its callback thread may not have run yet, hence the real wait.
      ASSERT_EQ(f.wait_for(kSafetyLimit), std::future_status::ready) << "iteration " << i;
    }
  }
}

TEST(ContextTest, ConcurrentCancellationOfATree) {
  // Parents and children cancelled from different threads at once, while new
  // children appear: no deadlock, and every context ends up done.
  for (int i = 0; i < 200; ++i) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::pair<Context, std::function<void()>>> nodes;
    // Node 0 hangs off root and node j off node j / 2: 1 off 0, 2 and 3 off 1, 4 and 5 off 2, 6
    // and 7 off 3.
    for (int j = 0; j < 8; ++j) nodes.push_back(WithCancel(j == 0 ? root : nodes[j / 2].first));
    std::vector<std::jthread> threads;
    // The threads refer to elements of nodes, so the vector must be complete before the first one
    // starts; growing it could move them.
    for (auto& [ctx, cancel] : nodes) threads.emplace_back([&cancel] { cancel(); });
    threads.emplace_back([&cancel_root] { cancel_root(); });
    threads.emplace_back([&root] {
      // Registering and cancelling both take root's lock. A new child is either listed in time to
      // be cancelled with root or sees root's error and starts done.
      for (int k = 0; k < 20; ++k) WithCancel(root).second();
    });
    // Destroying the threads joins them, so the checks below run after all the cancels have
    // returned.
    threads.clear();
    for (auto& [ctx, cancel] : nodes) EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(internal::ContextRegistrations(root), 0u);
  }
}

TEST(ContextTest, DroppingContextsRacesWithTheirTimers) {
  // Contexts destroyed while their real timers fire; the sanitizers check
  // that destruction never overlaps a running timer callback.
  auto [parent, cancel_parent] = WithCancel(Background());
  for (int i = 0; i < 3000; ++i) {
    // Timeouts of 0 to 19 microseconds let the timer fire before, during or after the end of the
    // iteration, where both owners of the node go away. A callback that gets hold of the node
    // first keeps it alive until its cancel is finished.
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::microseconds(i % 20));
    if (i % 2 == 0) cancel();
  }
  // Due after the earlier timers, whose callbacks run before it on the same timer thread. When it
  // is done they have let go of their nodes, and it detaches itself before it is marked done, so
  // the count below is settled.
  auto [last, cancel_last] = WithTimeout(parent, milliseconds(1));
  EXPECT_TRUE(last.WaitFor(kSafetyLimit));
  EXPECT_EQ(internal::ContextRegistrations(parent), 0u);
  cancel_parent();
}

TEST(ContextTest, WaitWakesWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Background());
  // The thread may reach Wait before or after the cancel. Wait checks the error under the node's
  // lock before it sleeps, so both orders end.
  std::jthread waiter([ctx = ctx] { ctx.Wait(); });
  cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(SleepForTest, EndsOnTheClockOrTheContext) {
  FakeClock clock;
  {
    std::future<Error> slept =
        std::async(std::launch::async, [&] { return SleepFor(Background(), seconds(5), clock); });
    // The sleep must be armed before the clock moves. If Advance came first, the timer would be
    // set for 10 s instead of 5 s and the sleeper would never wake.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(seconds(5));
    ASSERT_EQ(slept.wait_for(kSafetyLimit), std::future_status::ready);
    EXPECT_FALSE(slept.get());
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::future<Error> slept =
        std::async(std::launch::async, [&, ctx = ctx] { return SleepFor(ctx, seconds(5), clock); });
    // The sleeper arms its timer before it registers with ctx, so the cancel may come in between.
    // That works too, since AfterFunc on a done context runs its callback at once.
    ASSERT_TRUE(clock.AwaitTimers(1));
    cancel();
    ASSERT_EQ(slept.wait_for(kSafetyLimit), std::future_status::ready);
    EXPECT_TRUE(Is(slept.get(), kErrCanceled));
    // SleepFor stops its timer before it returns, so none is pending once the result is there.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(1), clock);
    std::future<Error> slept =
        std::async(std::launch::async, [&, ctx = ctx] { return SleepFor(ctx, seconds(5), clock); });
    // One timer belongs to ctx and the other to the sleep. Waiting for just one would succeed
    // before the sleep has begun.
    ASSERT_TRUE(clock.AwaitTimers(2));
    clock.Advance(seconds(1));
    ASSERT_EQ(slept.wait_for(kSafetyLimit), std::future_status::ready);
    EXPECT_TRUE(Is(slept.get(), kErrDeadlineExceeded));
    cancel();
  }
  EXPECT_FALSE(SleepFor(Background(), Duration::zero(), clock));
  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  // The context is checked before a timer is armed, so this returns without the clock moving.
  EXPECT_TRUE(Is(SleepFor(done, seconds(1), clock), kErrCanceled));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace tw
