/*
 * Checks that nested contexts share one attempt counter, that the recovery mark passes to derived
 * contexts but not back to the parent, and that protocol recovery records are decoded strictly.
 */
#include "provider/request_context.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "provider/protocol_recovery.h"

namespace tw::provider {
namespace {

TEST(RequestContextTest, AttemptCounterIsSharedByNestedCallers) {
  Context bare = Background();
  EXPECT_EQ(RequestAttemptCount(bare), 0);
  recordRequestAttempt(bare);  // no counter: nothing happens
  Context outer = WithRequestAttemptCounter(bare);
  Context inner = WithRequestAttemptCounter(outer);
  EXPECT_TRUE(inner.SameAs(outer));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) recordRequestAttempt(inner);
    });
  }
  // Destroying the jthreads joins them, so all 4 times 100 increments are done before the count is
  // read.
  threads.clear();
  EXPECT_EQ(RequestAttemptCount(outer), 400);
  EXPECT_EQ(RequestAttemptCount(bare), 0);
}

TEST(RequestContextTest, ManagedRecoveryMark) {
  Context ctx = Background();
  EXPECT_FALSE(ManagedRecovery(ctx));
  Context marked = WithManagedRecovery(ctx);
  EXPECT_TRUE(ManagedRecovery(marked));
  EXPECT_TRUE(ManagedRecovery(WithRequestAttemptCounter(marked)));
  EXPECT_FALSE(ManagedRecovery(ctx));
}

TEST(ProtocolRecoveryTest, Decode) {
  DecodedProtocolRecovery d = DecodeProtocolRecovery(
      R"({"version":1,"id":"r1","state":"pending","scope":"s","fingerprint":"f","prefix":3,"count":1,"anchor":"a","run":2})");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.record.id, "r1");
  EXPECT_EQ(d.record.run, 2u);
  // The last four inputs fail on the version, a zero prefix, an empty id and invalid JSON; the
  // first is well formed but its state is "expired".
  for (const char* bad : {R"({"version":1,"id":"r1","state":"expired","fingerprint":"f","prefix":3})",
                          R"({"version":2,"id":"r1","state":"pending","fingerprint":"f","prefix":3})",
                          R"({"version":1,"id":"r1","state":"pending","fingerprint":"f","prefix":0})",
                          R"({"version":1,"id":"","state":"consumed","fingerprint":"f","prefix":1})", "not json"}) {
    EXPECT_FALSE(DecodeProtocolRecovery(bad).ok) << bad;
  }
  // An expired record is not ok, yet its fields are still filled in, so a caller can tell it from
  // a malformed one.
  EXPECT_EQ(
      DecodeProtocolRecovery(R"({"version":1,"id":"r1","state":"expired","fingerprint":"f","prefix":3})").record.state,
      "expired");
}

}  // namespace
}  // namespace tw::provider
