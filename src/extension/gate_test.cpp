/*
 * Drives a PublishGate through publication, draining, expiry and cancellation. Publishing a
 * generation starts the drain of the one it replaces, and cancels registered for a draining
 * generation run when that drain expires, by the timed watch or by force. Time moves only when a
 * test advances the fake clock, so the timeouts are exact; the race test alone uses real threads.
 * The metrics outlive a single test, so they are compared as differences from a value read
 * beforehand.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "extension/runtime.h"
#include "gtest/gtest.h"

namespace tw::extension {
namespace {

using std::chrono::seconds;

// The order of the members matters: the gate is built from the receipts and the clock, so both
// must be initialized before it.
struct GateFixture {
  FakeClock clock;
  std::shared_ptr<ReceiptStore> receipts = std::make_shared<ReceiptStore>();
  std::shared_ptr<PublishGate> gate = std::make_shared<PublishGate>(receipts, &clock);
};

TEST(PublishGateTest, OnlyThePublishedGenerationAdmitsWork) {
  GateFixture f;
  PublishGate& g = *f.gate;
  EXPECT_TRUE(g.AdmitNewWork(9));  // nothing published yet
  const uint64_t publishes = Metrics().publishes.load();
  g.Publish(3);
  // The first publication replaces nothing, so nothing starts to drain.
  EXPECT_TRUE(g.DrainingGenerations().empty());
  g.Publish(5);
  g.Publish(5);  // again: nothing, not counted
  EXPECT_EQ(Metrics().publishes.load() - publishes, 2u);
  EXPECT_EQ(g.DrainingGenerations(), (std::vector<uint64_t>{3}));
  struct Row {
    uint64_t gen;
    bool stale, admit;
  };
  // With 5 published, 4 is stale, but 6 and 0 are neither stale nor admitted: "not stale" does not
  // imply "admitted".
  for (const Row& r : {Row{0, false, false}, Row{4, true, false}, Row{5, false, true}, Row{6, false, false}}) {
    EXPECT_EQ(g.IsStale(r.gen), r.stale) << r.gen;
    EXPECT_EQ(g.AdmitNewWork(r.gen), r.admit) << r.gen;
  }
  std::vector<std::pair<uint64_t, std::string>> seen;
  g.SetOnStale([&](uint64_t gen, std::string_view why) { seen.emplace_back(gen, std::string(why)); });
  const uint64_t drops = Metrics().stale_drops.load();
  EXPECT_TRUE(g.DropStale(4, "provider_chunk"));
  // The published generation is not dropped, so this call neither raises the counter nor reaches
  // the callback.
  EXPECT_FALSE(g.DropStale(5, "provider_chunk"));
  EXPECT_EQ(Metrics().stale_drops.load() - drops, 1u);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, std::string>>{{4, "provider_chunk"}}));
  // An older generation may be published again; the newer one drains.
  g.Publish(3);
  EXPECT_TRUE(g.IsDraining(5));
  // 3 began draining when 5 replaced it; publishing it again takes it out of the drain.
  EXPECT_FALSE(g.IsDraining(3));
}

TEST(PublishGateTest, ADrainTimesOutWithItsCancelsAndAReceipt) {
  GateFixture f;
  PublishGate& g = *f.gate;
  g.Publish(4);
  g.Publish(5);
  int fired = 0;
  g.RegisterDrainCancel(4, [&] { ++fired; });
  int published_cancel = 0;
  auto unregister = g.RegisterDrainCancel(5, [&] { ++published_cancel; });
  g.ScheduleDrainWatch();
  g.ScheduleDrainWatch();  // one watch at a time
  EXPECT_EQ(f.clock.PendingTimers(), 1u);
  // The drain of 4 began at second 0 and lasts 30 seconds: at 29 no cancel has run, and one more
  // second ends it.
  f.clock.Advance(seconds(29));
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(g.IsDraining(4));
  const uint64_t drains = Metrics().drains.load();
  f.clock.Advance(seconds(1));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Metrics().drains.load() - drains, 1u);
  EXPECT_FALSE(g.IsDraining(4));
  EXPECT_TRUE(g.IsExpired(4));
  EXPECT_EQ(f.clock.PendingTimers(), 0u);  // nothing drains any more
  std::optional<EffectReceipt> r = f.receipts->Get("drain-timeout-4");
  ASSERT_TRUE(r);
  std::string text = *json::Marshal(*r);
  // rfind from position 0 is a prefix test. Only the start and the end of the receipt are
  // compared, not the fields between them.
  EXPECT_EQ(text.rfind(R"({"id":"drain-timeout-4","owner":"","generation":4,"class":3,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("compensationStatus":"not_applicable","error":"extension: generation 4 drain timed out"})"),
            std::string::npos)
      << text;
  // Registered after the drain ended: runs at once.
  g.RegisterDrainCancel(4, [&] { ++fired; });
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(published_cancel, 0);
  EXPECT_EQ(g.PendingCancels(5), 1u);
  unregister();
  // A second call changes nothing, so an owner may unregister more than once.
  unregister();
  EXPECT_EQ(g.PendingCancels(5), 0u);
}

TEST(PublishGateTest, TheWatchWaitsForTheOldestDrain) {
  GateFixture f;
  PublishGate& g = *f.gate;
  g.Publish(1);
  g.Publish(2);  // 1 drains from now
  f.clock.Advance(seconds(10));
  int fired = 0;
  g.RegisterDrainCancel(1, [&] { ++fired; });
  g.ScheduleDrainWatch();
  // The watch was set 10 seconds into the drain of 1, so it is due after 20 more seconds and not
  // after a fresh 30. After 19 it is still waiting.
  f.clock.Advance(seconds(19));
  EXPECT_EQ(fired, 0);
  // This drain starts at second 29. The watch at second 30 ends only generation 1 and leaves a new
  // timer behind, which ends 7 at second 59.
  g.BeginDrain(7);  // handled by the next watch
  f.clock.Advance(seconds(1));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(g.IsDraining(7));
  EXPECT_EQ(f.clock.PendingTimers(), 1u);
  f.clock.Advance(seconds(28));  // 7 began draining one second before the first watch fired
  EXPECT_TRUE(g.IsDraining(7));
  f.clock.Advance(seconds(1));
  EXPECT_FALSE(g.IsDraining(7));
  EXPECT_TRUE(g.IsExpired(7));
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  // Manual sweeps find nothing left; a forced expiry needs no drain.
  EXPECT_TRUE(g.SweepAndForceExpire().empty());
}

TEST(PublishGateTest, TheExpiredSetIsBounded) {
  GateFixture f;
  PublishGate& g = *f.gate;
  // 257 expiries push out generation 1 and keep 2 to 257, so the set holds 256 entries.
  for (uint64_t gen = 1; gen <= 257; ++gen) g.ForceExpireDrain(gen);
  EXPECT_FALSE(g.IsExpired(1));
  EXPECT_TRUE(g.IsExpired(2));
  EXPECT_TRUE(g.IsExpired(257));
  // Forgotten, yet still below the published generation and not draining.
  g.Publish(300);
  int fired = 0;
  g.RegisterDrainCancel(1, [&] { ++fired; });
  EXPECT_EQ(fired, 1);
  // Draining again leaves the expired set.
  g.BeginDrain(2);
  EXPECT_FALSE(g.IsExpired(2));
  // 2 is draining again, so the cancel is held for later and the count stays at 1.
  g.RegisterDrainCancel(2, [&] { ++fired; });
  EXPECT_EQ(fired, 1);
  // No generation or no action: nothing.
  g.RegisterDrainCancel(0, [&] { ++fired; })();
  g.RegisterDrainCancel(2, nullptr)();
  EXPECT_EQ(fired, 1);
}

TEST(PublishGateTest, CancelsRaceAForcedExpiryExactlyOnce) {
  GateFixture f;
  PublishGate& g = *f.gate;
  g.Publish(1);
  g.Publish(2);
  constexpr int kThreads = 8, kPer = 200;
  // One counter for each registration: a lost cancel would leave 0, one run twice would show 2.
  std::vector<std::atomic<int>> counters(kThreads * kPer);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPer; ++i) g.RegisterDrainCancel(1, [&, n = t * kPer + i] { counters[n].fetch_add(1); });
    });
  }
  // Releases the threads just before the expiry, so registrations can land on either side of it:
  // earlier ones are run by the expiry, later ones at once.
  go.store(true);
  g.ForceExpireDrain(1);
  for (std::thread& t : threads) t.join();
  for (const std::atomic<int>& c : counters) EXPECT_EQ(c.load(), 1);
  EXPECT_EQ(g.PendingCancels(1), 0u);
}

TEST(PublishGateTest, AwaitReady) {
  EXPECT_FALSE(PublishGate::AwaitReady(Background(), nullptr));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(PublishGate::AwaitReady(ctx, nullptr));
  Notification ready;
  // The context is cancelled in all three later calls, yet the result is true only while a
  // notification exists and has not been given.
  EXPECT_TRUE(PublishGate::AwaitReady(ctx, &ready));
  ready.Notify();
  EXPECT_FALSE(PublishGate::AwaitReady(ctx, &ready));
}

}  // namespace
}  // namespace tw::extension
