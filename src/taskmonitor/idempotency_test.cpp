/*
 * Drives the store's idempotency calls against a temporary project and checks both the returned
 * values and the text on disk. The fixture installs a fake clock, so claim times, takeover limits
 * and quarantine names are exact and move only when a test advances the clock. An Error converts
 * to true on failure, so ASSERT_FALSE around a call that returns an Error means that it succeeded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "taskmonitor/store.h"
#include "testing/temp_home.h"

namespace tw::taskmonitor {
namespace {

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The clock must be declared before previous, whose initializer installs its address. The
// destructor puts the old clock back before the fake one is destroyed.
struct ClockGuard {
  FakeClock clock{*(*Time::ParseRFC3339("2026-03-01T10:00:00Z")).ToWallTime()};
  Clock* previous = SetClock(&clock);
  ~ClockGuard() { SetClock(previous); }
};

// Members are built in this order: the fake clock is in place before the store exists, and root
// needs dir. The clock is also the last to go.
struct IdempotencyTest : ::testing::Test {
  ClockGuard guard;
  tw::testing::TempDir dir;
  std::string root = dir.path();
  FileStore store{std::string(kDefaultBaseDir)};
  Context ctx = Background();
  std::string recordPath(const std::string& key) { return root + "/.tarnwick/tasks/.idempotency/" + key + ".json"; }
  // ClaimedAt is left zero, so a claim fills it from the fake clock while RecordIdempotency stores
  // the zero time.
  IdempotencyRecord rec(uint64_t version = 3) {
    IdempotencyRecord r;
    r.Key = "k1";
    r.Op = "stop";
    r.TaskID = "t1";
    r.Version = version;
    return r;
  }
};

TEST_F(IdempotencyTest, ClaimFinalizeRelease) {
  Result<std::optional<IdempotencyRecord>> claimed = store.ClaimIdempotency(ctx, root, rec());
  ASSERT_TRUE(claimed.ok()) << claimed.error().Message();
  EXPECT_FALSE(claimed->has_value());
  EXPECT_EQ(
      readFile(recordPath("k1")),
      R"({"key":"k1","op":"stop","task_id":"t1","version":3,"pending":true,"claimed_at":"2026-03-01T10:00:00Z"})");

  // Any second claim within five minutes gets the pending record.
  IdempotencyRecord other = rec(9);
  // The claim differs in both operation and version, yet the stored "stop" record comes back:
  // claiming does not compare parameters.
  other.Op = "cancel";
  Result<std::optional<IdempotencyRecord>> again = store.ClaimIdempotency(ctx, root, other);
  ASSERT_TRUE(again->has_value());
  EXPECT_TRUE((*again)->Pending);
  EXPECT_EQ((*again)->Op, "stop");

  // Version 4 against the stored 3 is refused, and the next check shows that the claim is still
  // pending.
  EXPECT_EQ(store.FinalizeIdempotency(ctx, root, rec(4)).Message(), "idempotency key conflict: different params");
  EXPECT_TRUE((*store.CheckIdempotency(ctx, root, "k1"))->Pending);
  ASSERT_FALSE(store.FinalizeIdempotency(ctx, root, rec()));
  EXPECT_EQ(readFile(recordPath("k1")),
            R"({"key":"k1","op":"stop","task_id":"t1","version":3,"claimed_at":"2026-03-01T10:00:00Z"})");
  // An hour is far beyond the 300 s limit, which shows that a finished record is not taken over.
  guard.clock.Advance(std::chrono::hours(1));
  Result<std::optional<IdempotencyRecord>> finished = store.ClaimIdempotency(ctx, root, rec());
  ASSERT_TRUE(finished->has_value());
  EXPECT_FALSE((*finished)->Pending);

  // Release keeps a finished record, removes a pending one, and succeeds on an absent key.
  ASSERT_FALSE(store.ReleaseIdempotency(ctx, root, "k1"));
  EXPECT_TRUE(std::filesystem::exists(recordPath("k1")));
  IdempotencyRecord k2 = rec();
  k2.Key = "k2";
  ASSERT_FALSE(store.ClaimIdempotency(ctx, root, k2)->has_value());
  ASSERT_FALSE(store.ReleaseIdempotency(ctx, root, "k2"));
  EXPECT_FALSE(std::filesystem::exists(recordPath("k2")));
  EXPECT_FALSE(store.ReleaseIdempotency(ctx, root, "k3"));
  // The release above removed the record of k2, so there is no claim left to finalize.
  EXPECT_TRUE(Is(store.FinalizeIdempotency(ctx, root, k2), kErrNotExist));
}

TEST_F(IdempotencyTest, AbandonedClaimIsTakenOverAfterFiveMinutes) {
  ASSERT_FALSE(store.ClaimIdempotency(ctx, root, rec())->has_value());
  guard.clock.Advance(std::chrono::seconds(300));
  EXPECT_TRUE(store.ClaimIdempotency(ctx, root, rec())->has_value());  // exactly 300 s: still held
  guard.clock.Advance(Duration(1));
  // The refused claim at 300 s did not renew the stored time; otherwise this one, a nanosecond
  // later, would be refused too.
  ASSERT_FALSE(store.ClaimIdempotency(ctx, root, rec())->has_value());
  // 10:00:00 plus 300 s plus 1 ns: the takeover wrote its own claim time.
  EXPECT_EQ((*store.CheckIdempotency(ctx, root, "k1"))->ClaimedAt.FormatRFC3339Nano(),
            "2026-03-01T10:05:00.000000001Z");
}

TEST_F(IdempotencyTest, CorruptRecordIsQuarantined) {
  ASSERT_FALSE(store.RecordIdempotency(ctx, root, rec()));
  {
    std::ofstream out(recordPath("k1"), std::ios::trunc);
    out << "not json";
  }
  EXPECT_FALSE(store.CheckIdempotency(ctx, root, "k1")->has_value());
  ASSERT_FALSE(store.ClaimIdempotency(ctx, root, rec())->has_value());
  // The suffix is the fake clock's 2026-03-01T10:00:00Z in Unix nanoseconds.
  const std::string aside = recordPath("k1") + ".corrupt-1772359200000000000";
  EXPECT_EQ(readFile(aside), "not json");
  EXPECT_TRUE((*store.CheckIdempotency(ctx, root, "k1"))->Pending);
}

TEST_F(IdempotencyTest, RecordIsCreateOnly) {
  ASSERT_FALSE(store.RecordIdempotency(ctx, root, rec()));
  const std::string first = readFile(recordPath("k1"));
  // The zero time is written out as year 1 rather than omitted.
  EXPECT_EQ(first, R"({"key":"k1","op":"stop","task_id":"t1","version":3,"claimed_at":"0001-01-01T00:00:00Z"})");
  ASSERT_FALSE(store.RecordIdempotency(ctx, root, rec()));
  IdempotencyRecord other = rec();
  other.TaskID = "t2";
  EXPECT_EQ(store.RecordIdempotency(ctx, root, other).Message(), "idempotency key conflict: different params");
  // Neither the repeated call nor the conflicting one touched the file.
  EXPECT_EQ(readFile(recordPath("k1")), first);
  struct stat st{};
  ASSERT_EQ(::stat(recordPath("k1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdempotencyTest, KeysFollowTheIdentifierRule) {
  IdempotencyRecord bad = rec();
  bad.Key = "a/b";
  EXPECT_EQ(store.ClaimIdempotency(ctx, root, bad).error().Message(), "identifier \"a/b\" contains path separator");
  // The key is refused before any directory is made, so even the top of the store is absent.
  EXPECT_FALSE(std::filesystem::exists(root + "/.tarnwick"));
  // The explicit length keeps the NUL in the string; without it the key would be a plain "k".
  bad.Key = std::string("k\0", 2);
  EXPECT_EQ(store.RecordIdempotency(ctx, root, bad).Message(), "invalid identifier \"k\\x00\"");
}

}  // namespace
}  // namespace tw::taskmonitor
