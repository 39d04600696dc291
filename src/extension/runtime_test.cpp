/*
 * Exercises the host stream registry and the runtime owner's place in a context. Streams are
 * tracked under a generation, then leave the registry through their own release or through a
 * drain, and counters captured by the cancel functions show which way each one went.
 */
#include "extension/runtime.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace tw::extension {
namespace {

TEST(RuntimeTest, DrainingAGenerationCancelsItsStreams) {
  HostStreamRegistry reg(std::make_shared<PublishGate>());
  int a = 0, b = 0, c = 0;
  auto release_a = reg.Track(1, [&] { ++a; });
  auto release_b = reg.Track(1, [&] { ++b; });
  auto release_c = reg.Track(2, [&] { ++c; });
  EXPECT_EQ(reg.Len(), 3u);
  release_b();
  release_b();  // a second release does nothing
  reg.Drain(1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  release_a();  // after the drain: harmless
  // The first drain already forgot the stream, so a stays 1; the one still counted belongs to
  // generation 2.
  reg.Drain(1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(reg.Len(), 1u);
  release_c();
  EXPECT_EQ(reg.Len(), 0u);
  // No generation or no function: nothing is tracked.
  reg.Track(0, [&] { ++a; })();
  reg.Track(3, nullptr)();
  EXPECT_EQ(reg.Len(), 0u);
}

// Whichever of release and drain comes first removes a stream, so the final length is exact while
// the number of cancels depends on timing.
TEST(RuntimeTest, ReleasesRaceTheDrain) {
  HostStreamRegistry reg(std::make_shared<PublishGate>());
  std::atomic<int> cancelled{0};
  std::vector<std::function<void()>> releases;
  for (int i = 0; i < 200; ++i) releases.push_back(reg.Track(7, [&] { ++cancelled; }));
  std::thread t([&] {
    for (auto& r : releases) r();
  });
  reg.Drain(7);
  t.join();
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_LE(cancelled.load(), 200);
}

TEST(RuntimeTest, TheOwnerTravelsInTheContext) {
  EXPECT_EQ(RuntimeOwnerFromContext(Background()), nullptr);
  std::shared_ptr<RuntimeOwner> owner = NewRuntimeOwner();
  EXPECT_EQ(owner->gate->Published(), 0u);
  owner->gate->Publish(4);
  Context ctx = WithRuntimeOwner(Background(), owner);
  ASSERT_EQ(RuntimeOwnerFromContext(ctx), owner);
  EXPECT_EQ(RuntimeOwnerFromContext(ctx)->gate->Published(), 4u);
}

}  // namespace
}  // namespace tw::extension
