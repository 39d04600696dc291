/*
 * Drives the editing calls of a real Store over a temporary directory: moves, discards, deletes,
 * pause flags, body replacement and recovery of in-flight items. Each test fills a Queue through
 * Enqueue and SetState, makes an edit, then reads the outcome back through Snapshot or the blob
 * files. The revision often serves as witness that a refused or needless edit committed nothing. A
 * returned Error is true when set, so EXPECT_FALSE around a call means that it succeeded.
 */
#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/time.h"
#include "gtest/gtest.h"
#include "sessioninbox/store.h"
#include "testing/temp_home.h"

namespace tw::sessioninbox {
namespace {

// Members are destroyed in reverse order, so the store goes before the clock and the directory it
// was opened with.
struct Queue {
  tw::testing::TempDir tmp;
  FakeClock clock{*ParseRFC3339("2026-12-01T10:00:00Z")};
  std::shared_ptr<Store> store;

  Queue() { store = *Store::OpenAt("session-id:s1", tmp.Join("inbox"), 0, 0, 0, clock); }

  // Enqueues one item per entry of states and returns the ids in the same order. Keys are built
  // from index and source, "k0me" for the first item of "me", so a second call on one Queue needs
  // another source or its keys repeat.
  std::vector<std::string> Items(std::vector<std::string> states, std::string source = "") {
    std::vector<std::string> ids;
    for (size_t i = 0; i < states.size(); ++i) {
      EnqueueRequest r;
      r.Envelope.display_text = "p" + std::to_string(ids.size()) + source;
      r.Source = source;
      r.Idempotency = "k" + std::to_string(i) + source;
      ids.push_back(store->Enqueue(r)->item_id);
      if (states[i] != "queued") {
        EXPECT_FALSE(store->SetState(ids.back(), states[i], ""));
      }
    }
    return ids;
  }
  std::vector<std::string> Order() {
    std::vector<std::string> out;
    for (const auto& it : store->Snapshot().items) out.push_back(it.id);
    return out;
  }
  // An unknown id gives a default item, so a comparison of its state fails instead of reading out
  // of range.
  InboxItemMeta Meta(const std::string& id) {
    for (const auto& it : store->Snapshot().items) {
      if (it.id == id) return it;
    }
    return {};
  }
  int64_t Revision() { return store->Snapshot().revision; }
};

TEST(InboxEditTest, MoveByPositionAndBeforeAnAnchor) {
  Queue q;
  const auto ids = q.Items({"running", "queued", "queued"});
  const std::string a = ids[0], b = ids[1], c = ids[2];
  ASSERT_FALSE(q.store->MoveItem(c, 0));
  EXPECT_EQ(q.Order(), (std::vector<std::string>{c, a, b}));
  // 1000 is far past the three items: a position beyond the end means the end, not an error.
  ASSERT_FALSE(q.store->MoveItem(c, 1000));
  EXPECT_EQ(q.Order(), (std::vector<std::string>{a, b, c}));
  // The running item cannot be moved itself, although c was allowed to pass it above.
  EXPECT_TRUE(Is(q.store->MoveItem(a, 2), kErrStateNotAllowed));

  int64_t rev = q.Revision();
  ASSERT_FALSE(q.store->MoveItemBefore(c, b, rev));
  EXPECT_EQ(q.Order(), (std::vector<std::string>{a, c, b}));
  rev = q.Revision();
  // c already stands before b, yet a stale revision still fails: the caller's view of the order is
  // checked even when no move is needed.
  EXPECT_TRUE(Is(q.store->MoveItemBefore(c, b, rev - 1), kErrOrderChanged));
  // With the current revision, a move to where c already is, or before itself, succeeds without a
  // commit.
  EXPECT_FALSE(q.store->MoveItemBefore(c, b, rev));
  EXPECT_FALSE(q.store->MoveItemBefore(c, c, rev));
  EXPECT_EQ(q.Revision(), rev);
  // The item a is in the queue but running, and so does not count as an anchor; as the item to
  // move, it gives the state error instead.
  EXPECT_TRUE(Is(q.store->MoveItemBefore(c, a, rev), kErrAnchorMissing));
  EXPECT_TRUE(Is(q.store->MoveItemBefore(a, b, rev), kErrStateNotAllowed));
  ASSERT_FALSE(q.store->MoveItemBefore(c, "", rev));
  EXPECT_EQ(q.Order(), (std::vector<std::string>{a, b, c}));
}

TEST(InboxEditTest, DiscardStrictAndLenient) {
  Queue q;
  const auto ids = q.Items({"running", "queued", "queued", "steer_accepted", "steer_consumed"});
  const int64_t rev = q.Revision();
  // The strict form is all or nothing: the running ids[0] makes it refuse the two queued items as
  // well, so all five stay.
  EXPECT_TRUE(Is(q.store->DiscardPendingItems({ids[0], ids[1], ids[2]}), kErrStateNotAllowed));
  EXPECT_EQ(q.Order().size(), 5u);
  EXPECT_EQ(q.Revision(), rev);
  EXPECT_TRUE(q.store->DiscardPendingItemsOwnedResult({"nobody"}, "")->empty());
  EXPECT_EQ(q.Revision(), rev);
  // The lenient form skips what it may not take: the running and steer_consumed items stay, the
  // other three go. The id with a leading space still matches and is reported without it.
  auto gone = q.store->DiscardPendingItemsOwnedResult({ids[0], " " + ids[1], ids[2], ids[3], ids[4]}, "");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, (std::vector<std::string>{ids[1], ids[2], ids[3]}));
  EXPECT_EQ(q.Order(), (std::vector<std::string>{ids[0], ids[4]}));
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(q.tmp.Join("inbox/blobs/" + ids[i] + ".json")));
  }
  // "k1" is the key of ids[1], which was just discarded: the receipt outlives its item, so the key
  // is still known.
  auto replay = q.store->LookupReceipt("k1");
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->position, 0);

  Queue owned;
  const auto mine = owned.Items({"queued"}, "me");
  const auto theirs = owned.Items({"queued"}, "them");
  // Only items whose Source matches the given owner go; the other id is passed over without an
  // error.
  auto res = owned.store->DiscardPendingItemsOwnedResult({mine[0], theirs[0]}, "me");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, (std::vector<std::string>{mine[0]}));
  EXPECT_EQ(owned.Order(), theirs);
}

TEST(InboxEditTest, DeleteAndPauseFlags) {
  Queue q;
  const auto ids = q.Items({"steer_accepted", "queued"});
  // DeleteItem refuses an accepted steer, which takes the wider call below.
  EXPECT_TRUE(Is(q.store->DeleteItem(ids[0]), kErrStateNotAllowed));
  ASSERT_FALSE(q.store->DeletePendingOrAcceptedItem(ids[0]));
  ASSERT_FALSE(q.store->ForcePause(true, 3));
  auto snap = q.store->Snapshot();
  EXPECT_TRUE(snap.paused && snap.recovered);
  EXPECT_EQ(snap.recovered_count, 3);
  int64_t rev = q.Revision();
  // A count of 0 does not wipe the 3 recorded before, but the call still commits, unlike
  // SetPaused(true) on a queue already paused.
  ASSERT_FALSE(q.store->ForcePause(true, 0));
  EXPECT_EQ(q.store->Snapshot().recovered_count, 3);
  EXPECT_EQ(q.Revision(), rev + 1);
  rev = q.Revision();
  ASSERT_FALSE(q.store->SetPaused(true));
  EXPECT_EQ(q.Revision(), rev);
  // Deleting the last item also clears the pause, the recovered flag and the count, since nothing
  // is left to hold back.
  ASSERT_FALSE(q.store->DeleteItem(" " + ids[1]));
  snap = q.store->Snapshot();
  EXPECT_TRUE(snap.items.empty());
  EXPECT_FALSE(snap.paused || snap.recovered);
  EXPECT_EQ(snap.recovered_count, 0);
  ASSERT_FALSE(q.store->PauseIfPending());
  EXPECT_FALSE(q.store->Snapshot().paused);

  // A running item is enough for PauseIfPending to act; on the empty queue above it did nothing.
  q.Items({"running"}, "x");
  ASSERT_FALSE(q.store->PauseIfPending());
  EXPECT_TRUE(q.store->Snapshot().paused);
  ASSERT_FALSE(q.store->SetPaused(false));
  EXPECT_FALSE(q.store->Snapshot().paused);
}

TEST(InboxEditTest, ReplacingABody) {
  Queue q;
  const auto ids = q.Items({"queued", "running", "blocked", "uncertain"});
  const InboxItemMeta before = q.Meta(ids[0]);
  PromptEnvelope env;
  env.display_text = env.raw_text = env.submit_text = "new text";
  auto updated = q.store->UpdateItem(ids[0], env);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  // rfind with position 0 tests for a prefix: the new blob is named after the id plus a suffix, so
  // the new body goes to a file of its own and the old one is removed.
  EXPECT_EQ(updated->blob_name.rfind(ids[0] + ".", 0), 0u);
  EXPECT_EQ(updated->preview, "new text");
  EXPECT_FALSE(std::filesystem::exists(q.tmp.Join("inbox/blobs/" + ids[0] + ".json")));
  EXPECT_TRUE(std::filesystem::exists(q.tmp.Join("inbox/blobs/" + updated->blob_name + ".json")));
  EXPECT_EQ(q.store->ReadItem(ids[0])->envelope.submit_text, "new text");
  // before describes the body that was just replaced, so its version no longer matches. An unknown
  // id gives the same error, not a separate one.
  EXPECT_TRUE(Is(q.store->UpdateItemIfVersion(ids[0], ContentVersion(before), env).error(), kErrContentChanged));
  EXPECT_TRUE(Is(q.store->UpdateItemIfVersion("nope", "", env).error(), kErrContentChanged));
  EXPECT_TRUE(q.store->UpdateItemIfVersion(ids[0], ContentVersion(*updated), env).ok());
  EXPECT_TRUE(Is(q.store->UpdateItem(ids[1], env).error(), kErrStateNotAllowed));
  // A good body releases a blocked item back to queued.
  EXPECT_EQ(q.store->UpdateItem(ids[2], env)->state, "queued");

  PromptEnvelope failing = env;
  // Reference errors do not fail the update: the body is taken, the item stays uncertain with the
  // errors joined as its reason, and the queue is paused.
  failing.reference_errors = {"a missing", "b missing"};
  auto held = q.store->UpdateItem(ids[3], failing);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->state, "uncertain");
  EXPECT_EQ(held->block_reason, "a missing; b missing");
  EXPECT_TRUE(q.store->Snapshot().paused);

  // An append under a key: the same append again is a replay, other input a
  // conflict.
  PromptEnvelope request;
  request.display_text = "more";
  auto first = q.store->UpdateItemWithIdempotency(ids[0], "append-1", env, request);
  ASSERT_TRUE(first.ok());
  const int64_t rev = q.Revision();
  auto again = q.store->UpdateItemWithIdempotency(ids[0], "append-1", env, request);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->blob_name, first->blob_name);
  EXPECT_EQ(q.Revision(), rev);
  // env is unchanged here, so the conflict comes from request alone: that is the input the key is
  // bound to.
  request.display_text = "other";
  EXPECT_TRUE(
      Is(q.store->UpdateItemWithIdempotency(ids[0], "append-1", env, request).error(), kErrIdempotencyConflict));
}

TEST(InboxEditTest, OrphanRecovery) {
  Queue q;
  const auto ids = q.Items({"running", "steer_consumed", "queued"});
  q.store->Close();
  // Nothing to do: no file touched, not even on a closed store.
  Queue idle;
  idle.Items({"queued"});
  const std::string manifest = idle.tmp.Join("inbox/manifest.json");
  const auto mtime = std::filesystem::last_write_time(manifest);
  idle.store->Close();
  auto none = idle.store->RecoverOrphanedInFlight({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(std::filesystem::last_write_time(manifest), mtime);

  Queue r;
  const auto rids = r.Items({"running", "steer_consumed", "queued"});
  const int64_t rev = r.Revision();
  // The list names the items that still have an owner, so rids[1] is left alone and only the
  // running rids[0] becomes uncertain.
  auto one = r.store->RecoverOrphanedInFlight({rids[1]});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(r.Meta(rids[0]).state, "uncertain");
  EXPECT_EQ(r.Meta(rids[0]).block_reason, "in-flight owner is no longer active");
  EXPECT_EQ(r.Meta(rids[1]).state, "steer_consumed");
  EXPECT_EQ(r.Revision(), rev + 1);
  auto snap = r.store->Snapshot();
  EXPECT_TRUE(snap.paused && snap.recovered);
  EXPECT_EQ(snap.recovered_count, 1);
  // Without an owner check the steer_consumed item is taken too, and the count goes from 1 to 2.
  EXPECT_EQ(*r.store->RecoverOrphanedInFlightOwnedBy(nullptr), 1);
  EXPECT_EQ(r.store->Snapshot().recovered_count, 2);
  ASSERT_FALSE(r.store->ForcePause(true, 3));
  EXPECT_FALSE(r.store->SetState(rids[2], "running", ""));
  // The result is 1, not 3: the two items recovered earlier are not taken again.
  EXPECT_EQ(*r.store->RecoverOrphanedInFlight({}), 1);
  EXPECT_EQ(r.store->Snapshot().recovered_count, 3);
}

}  // namespace
}  // namespace tw::sessioninbox
