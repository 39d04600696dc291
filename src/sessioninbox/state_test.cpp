/*
 * Drives a store in a temporary directory through the life of an inbox item: which state changes
 * are allowed, how a pause or the queue order holds them back, and when the body file of a
 * finished item leaves the disk. Each test builds a Fixture, fills it through Items, calls the
 * store and then looks at its snapshot or its directory. An Error converts to true when it is set,
 * so EXPECT_FALSE around a store call means that the call succeeded.
 */
#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/time.h"
#include "gtest/gtest.h"
#include "sessioninbox/store.h"
#include "testing/temp_home.h"

namespace tw::sessioninbox {
namespace {

// OpenAt refuses a route without this prefix or with nothing after it.
constexpr std::string_view kRoute = "session-id:s1";

// The store keeps a pointer to the clock and works inside the directory. Members are destroyed in
// reverse order, so declaring the store last lets its handle go before the two things it depends
// on.
struct Fixture {
  tw::testing::TempDir tmp;
  FakeClock clock{*ParseRFC3339("2026-12-01T10:00:00Z")};
  std::shared_ptr<Store> store;

  // The three zeros leave the store's own limits in place, since OpenAt takes over only values of
  // at least 1.
  Fixture() { store = *Store::OpenAt(kRoute, tmp.Join("inbox"), 0, 0, 0, clock); }

  // Enqueues one item per state and sets it there; returns the ids.
  std::vector<std::string> Items(std::vector<std::string> states) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < states.size(); ++i) {
      EnqueueRequest r;
      r.Envelope.display_text = "p" + std::to_string(i);
      // The key has to differ per item, because a repeated key is answered with the earlier item
      // instead of adding one. For the same reason a second call on the same store would return
      // the ids of the first.
      r.Idempotency = "key" + std::to_string(i);
      auto receipt = store->Enqueue(r);
      EXPECT_TRUE(receipt.ok());
      ids.push_back(receipt->item_id);
      // SetState does not look at the current state, so it can put an item straight into the
      // wanted one. Setting "blocked" this way does not pause the queue, unlike
      // TransitionPrepared.
      if (states[i] != "queued") {
        EXPECT_FALSE(store->SetState(ids.back(), states[i], "set"));
      }
    }
    return ids;
  }
  // Returns an empty item when the id is unknown, so a test then fails on a comparison.
  InboxItemMeta Meta(const std::string& id) {
    for (const auto& it : store->Snapshot().items) {
      if (it.id == id) return it;
    }
    return {};
  }
  // A commit raises the revision by one, which lets a test see whether an operation wrote
  // anything.
  int64_t Revision() { return store->Snapshot().revision; }
};

// One row per transition: the state before, the operation, the error (empty
// for success) and the state after.
TEST(InboxStateTest, Transitions) {
  using Op = std::function<Error(Store&, const InboxItemMeta&)>;
  auto prepared = [](std::string state, std::string reason = "") -> Op {
    // Captures copies, because the operation runs long after the call that made it has returned.
    return [=](Store& s, const InboxItemMeta& it) {
      return s.TransitionPrepared(it.id, ContentVersion(it), state, reason, true);
    };
  };
  // The blank put before some ids shows which operations trim: claim and retry find the item,
  // while ConvertIntent compares the id as given and reports it missing. The "set bogus" row is
  // refused by the validation inside the commit, hence its longer message.
  struct Row {
    std::string from;
    std::string name;
    Op op;
    std::string error;
    std::string to;
  } rows[] = {
      {"queued", "prepare running", prepared("running"), "", "running"},
      {"queued", "prepare blocked", prepared("blocked", "no refs"), "", "blocked"},
      {"queued", "prepare steer", prepared("steer_accepted"), "", "steer_accepted"},
      {"uncertain", "prepare uncertain", prepared("running"), "inbox item state does not allow this operation",
       "uncertain"},
      {"blocked", "prepare blocked", prepared("running"), "inbox item state does not allow this operation", "blocked"},
      {"queued", "claim", [](Store& s, const InboxItemMeta& it) { return s.ClaimItem(" " + it.id); }, "", "running"},
      {"running", "claim", [](Store& s, const InboxItemMeta& it) { return s.ClaimItem(it.id); },
       "inbox item state does not allow this operation", "running"},
      {"uncertain", "retry", [](Store& s, const InboxItemMeta& it) { return s.RetryItem(" " + it.id); }, "", "queued"},
      {"blocked", "retry", [](Store& s, const InboxItemMeta& it) { return s.RetryItem(it.id); }, "", "queued"},
      {"running", "retry", [](Store& s, const InboxItemMeta& it) { return s.RetryItem(it.id); },
       "inbox item state does not allow this operation", "running"},
      {"steer_accepted", "consume", [](Store& s, const InboxItemMeta& it) { return s.MarkSteerConsumed(it.id); }, "",
       "steer_consumed"},
      {"steer_consumed", "consume", [](Store& s, const InboxItemMeta& it) { return s.MarkSteerConsumed(it.id); }, "",
       "steer_consumed"},
      {"steer_accepted", "unapplied",
       [](Store& s, const InboxItemMeta& it) { return s.MarkAcceptedSteerUncertain(it.id, "r"); }, "", "uncertain"},
      {"steer_consumed", "unapplied",
       [](Store& s, const InboxItemMeta& it) { return s.MarkAcceptedSteerUncertain(it.id, "r"); },
       "inbox item state does not allow this operation", "steer_consumed"},
      {"queued", "ack", [](Store& s, const InboxItemMeta& it) { return s.AckDequeue(it.id); },
       "inbox item state does not allow this operation", "queued"},
      {"running", "set bogus", [](Store& s, const InboxItemMeta& it) { return s.SetState(it.id, "bogus", ""); },
       "sessioninbox: invalid manifest: invalid inbox item intent or state", "running"},
      {"running", "convert", [](Store& s, const InboxItemMeta& it) { return s.ConvertIntent(it.id, "steer"); },
       "inbox item state does not allow this operation", "running"},
      {"queued", "convert blank id",
       [](Store& s, const InboxItemMeta& it) { return s.ConvertIntent(" " + it.id, "steer"); }, "inbox item not found",
       "queued"},
  };
  for (const Row& row : rows) {
    // A new store per row keeps a pause or a revision left by one row from reaching the next.
    Fixture f;
    const std::string id = f.Items({row.from})[0];
    const InboxItemMeta before = f.Meta(id);
    const int64_t revision = f.Revision();
    EXPECT_EQ(row.op(*f.store, before).Message(), row.error) << row.from << " " << row.name;
    const InboxItemMeta after = f.Meta(id);
    EXPECT_EQ(after.state, row.to) << row.from << " " << row.name;
    // The version is made of the id, the blob name and the checksum, none of which a state change
    // touches.
    EXPECT_EQ(ContentVersion(after), ContentVersion(before));
    // A refused operation must not commit, and consuming a steer twice succeeds without a second
    // commit. The remaining rows commit exactly once.
    const bool unchanged = !row.error.empty() || (row.from == "steer_consumed" && row.name == "consume");
    EXPECT_EQ(f.Revision(), unchanged ? revision : revision + 1) << row.from << " " << row.name;
  }
}

TEST(InboxStateTest, PreparedChecksInOrderAndHeadOfQueue) {
  Fixture f;
  const auto ids = f.Items({"blocked", "queued"});
  const InboxItemMeta queued = f.Meta(ids[1]);
  // The blocked item stands first, so it is returned with false instead of being skipped: it holds
  // up the queued item behind it.
  auto next = f.store->NextQueued();
  EXPECT_EQ(next.first.id, ids[0]);
  EXPECT_FALSE(next.second);
  // These calls pass one check more each time: unknown id, then outdated version, then right
  // version but not first in the queue. The fourth drops the demand to be first and succeeds
  // behind the blocked item.
  EXPECT_TRUE(Is(f.store->TransitionPrepared("missing", "", "running", "", true), kErrItemNotFound));
  EXPECT_TRUE(Is(f.store->TransitionPrepared(ids[1], "stale", "running", "", true), kErrContentChanged));
  EXPECT_TRUE(Is(f.store->TransitionPrepared(ids[1], ContentVersion(queued), "running", "", true), kErrOrderChanged));
  EXPECT_FALSE(f.store->TransitionPrepared(ids[1], ContentVersion(queued), "running", "", false));

  Fixture g;
  const auto gids = g.Items({"queued", "queued"});
  const InboxItemMeta head = g.Meta(gids[0]);
  // Blocking an item through this call also pauses the queue, which the checks that follow build
  // on.
  ASSERT_FALSE(g.store->TransitionPrepared(gids[0], ContentVersion(head), "blocked", "why", true));
  EXPECT_TRUE(g.store->Snapshot().paused);
  EXPECT_EQ(g.Meta(gids[0]).block_reason, "why");
  EXPECT_EQ(g.store->NextQueued().first.id, "");
  const InboxItemMeta second = g.Meta(gids[1]);
  EXPECT_TRUE(Is(g.store->TransitionPrepared(gids[1], ContentVersion(second), "running", "", false), kErrPaused));
  // ClaimItem tests the pause before it looks for the item, so even an unknown id is answered with
  // the pause.
  EXPECT_TRUE(Is(g.store->ClaimItem("does-not-exist"), kErrPaused));
  EXPECT_FALSE(g.store->RetryItem(gids[0]));
  // A retry puts the item back in the queue but leaves the pause for SetPaused to lift.
  EXPECT_TRUE(g.store->Snapshot().paused);
}

TEST(InboxStateTest, AckRemovesTheItemAndRemembersItsKeys) {
  Fixture f;
  const auto ids = f.Items({"running"});
  // A freshly enqueued body is named after its item; only a replaced body gets a longer name.
  const std::string blob = f.tmp.Join("inbox/blobs/" + ids[0] + ".json");
  ASSERT_FALSE(f.store->AckDequeue(ids[0]));
  auto snap = f.store->Snapshot();
  EXPECT_TRUE(snap.items.empty());
  EXPECT_FALSE(snap.paused);
  // The acknowledgement's rename is not flushed, so the body stays until a
  // flushed commit: a power loss could bring back the manifest naming it.
  EXPECT_TRUE(std::filesystem::exists(blob));
  EnqueueRequest again;
  again.Envelope.display_text = "p0";
  again.Idempotency = "key0";
  // After six days the receipt still answers for the key, so the same request returns the old id,
  // with position 0 because the item has left the queue.
  f.clock.Advance(std::chrono::hours(24 * 6));
  auto replay = f.store->Enqueue(again);
  ASSERT_TRUE(replay.ok()) << replay.error().Message();
  EXPECT_TRUE(replay->idempotent);
  EXPECT_TRUE(std::filesystem::exists(blob)) << "a replay commits nothing";
  EXPECT_EQ(replay->item_id, ids[0]);
  EXPECT_EQ(replay->position, 0);
  again.Envelope.display_text = "other";
  EXPECT_TRUE(Is(f.store->Enqueue(again).error(), kErrIdempotencyConflict));
  // Now eight days have passed, the receipt is too old, and the same key makes a new item.
  f.clock.Advance(std::chrono::hours(24 * 2));
  again.Envelope.display_text = "p0";
  auto fresh = f.store->Enqueue(again);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->idempotent);
  EXPECT_NE(fresh->item_id, ids[0]);
  EXPECT_EQ(fresh->position, 1);
  // That enqueue's commit was flushed: the old body is removed, not quarantined.
  EXPECT_FALSE(std::filesystem::exists(blob));
  EXPECT_FALSE(std::filesystem::exists(f.tmp.Join("inbox/quarantine")));
}

// Bodies of acknowledged items waiting for a flush go at the latest when the
// store closes, and every acknowledged item's body goes exactly once.
TEST(InboxStateTest, AcknowledgedBodiesAreRemovedByCloseAndNeverQuarantined) {
  Fixture f;
  const auto ids = f.Items({"running", "running", "queued"});
  ASSERT_FALSE(f.store->AckDequeue(ids[0]));
  // This transaction sweeps for unlisted files before it acknowledges. It has to spare the first
  // item's body, which the manifest no longer names but which still waits for its flush.
  ASSERT_FALSE(f.store->AckDequeue(ids[1]));
  const std::string blobs = f.tmp.Join("inbox/blobs");
  EXPECT_TRUE(std::filesystem::exists(blobs + "/" + ids[0] + ".json"));
  EXPECT_TRUE(std::filesystem::exists(blobs + "/" + ids[1] + ".json"));
  // A claim is flushed, so the waiting bodies go with it.
  ASSERT_FALSE(f.store->ClaimItem(ids[2]));
  EXPECT_FALSE(std::filesystem::exists(blobs + "/" + ids[0] + ".json"));
  EXPECT_FALSE(std::filesystem::exists(blobs + "/" + ids[1] + ".json"));
  ASSERT_FALSE(f.store->AckDequeue(ids[2]));
  EXPECT_TRUE(std::filesystem::exists(blobs + "/" + ids[2] + ".json"));
  // No durable commit follows the last acknowledgement, so Close has to flush the directory itself
  // before it removes the body.
  f.store->Close();
  EXPECT_FALSE(std::filesystem::exists(blobs + "/" + ids[2] + ".json"));
  EXPECT_FALSE(std::filesystem::exists(f.tmp.Join("inbox/quarantine")));
  // Opening sweeps the blobs directory again. A body left behind would be moved to quarantine, so
  // the missing directory shows that none was.
  auto reopened = Store::OpenAt(kRoute, f.tmp.Join("inbox"), 0, 0, 0, f.clock);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_TRUE((*reopened)->Snapshot().items.empty());
  EXPECT_FALSE(std::filesystem::exists(f.tmp.Join("inbox/quarantine")));
}

TEST(InboxStateTest, ClosedStoreRefusesChangesButAnswersNextQueued) {
  Fixture f;
  const auto ids = f.Items({"queued"});
  f.store->Close();
  EXPECT_TRUE(Is(f.store->RetryItem(ids[0]), kErrInboxClosed));
  EXPECT_TRUE(Is(f.store->ConvertIntent(ids[0], "steer"), kErrInboxClosed));
  // NextQueued does not test whether the store is closed, unlike the calls that change it.
  auto next = f.store->NextQueued();
  EXPECT_EQ(next.first.id, ids[0]);
  EXPECT_TRUE(next.second);
}

}  // namespace
}  // namespace tw::sessioninbox
