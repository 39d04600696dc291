/*
 * Checks a Projection from the reader's side: long-poll follow requests, paged snapshots and
 * chunked content reads. An empty follow request opens a subscription and returns a snapshot;
 * later requests carry that subscription and the last revision the reader has seen, which is 1 for
 * a new projection. Time comes from the fixture's fake clock, so a blocking Follow runs on a
 * second thread. Tests that let it block wait for its timer to appear before they advance the
 * clock, publish, cancel or close. SetDurableSequence serves as the simplest way to publish one
 * change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "transcript/projection.h"
#include "turnevent/ledger.h"

namespace tw::transcript {
namespace {

using std::chrono::seconds;

Message Row(std::string role, std::string message_id, std::string content = "") {
  Message m;
  m.role = std::move(role);
  m.message_id = std::move(message_id);
  m.content = std::move(content);
  return m;
}

// Even indexes are user rows and odd ones assistant rows, so Rows(50) makes 25 turns. Message
// identifiers are m0, m1 and so on, which become record identifiers such as m:m49.
std::vector<Message> Rows(int n) {
  std::vector<Message> rows;
  for (int i = 0; i < n; ++i) rows.push_back(Row(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i), "text"));
  return rows;
}

// The clock is a fixture member and projections are locals of the test bodies, so a projection is
// destroyed before the clock it uses.
class FollowTest : public ::testing::Test {
 protected:
  // A failed construction is recorded with its message and gives null. The identity uses session
  // "sess" and epoch "epoch", which a ledger feeding the projection repeats.
  std::unique_ptr<Projection> New(std::vector<Message> baseline = {}) {
    Result<std::unique_ptr<Projection>> p =
        Projection::NewProjection(Identity{"sess", 0, "epoch"}, baseline, 0, clock_);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // The default request has no subscription, which asks for a new one. The response holds its
  // identifier and the first snapshot.
  FollowResponse Subscribe(Projection& p) {
    auto [resp, err] = p.Follow(Background(), FollowRequest{});
    EXPECT_FALSE(err) << err.Message();
    return resp;
  }

  // Runs a follow request on its own thread; the test drives the clock.
  std::future<std::pair<FollowResponse, Error>> FollowAsync(Projection& p, FollowRequest req,
                                                            Context ctx = Background()) {
    // The async policy forces a real thread; a deferred call would not start until get() and no
    // timer would appear. The projection is captured by reference and must outlive the future,
    // while the request and context are copied.
    return std::async(std::launch::async, [&p, req, ctx] { return p.Follow(ctx, req); });
  }

  FakeClock clock_;
};

TEST_F(FollowTest, LongPollTimesOutAfter25Seconds) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p).subscription;
  auto pending = FollowAsync(*p, FollowRequest{sub, 1, false});
  // The timer must exist before the clock moves. Otherwise the wait would start from the already
  // advanced time and the 25 seconds would end later than the test expects.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(seconds(24));
  // A zero wait just samples the state: at 24 s the request is still blocked, and the next second
  // completes it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_.Advance(seconds(1));
  auto [resp, err] = pending.get();
  // A timeout is a normal empty answer, neither an error nor a reset, so the reader can simply
  // poll again with the same revision.
  EXPECT_FALSE(err);
  EXPECT_FALSE(resp.reset_required);
  EXPECT_TRUE(resp.changes.empty());
  EXPECT_EQ(resp.protocol_version, 2);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(FollowTest, WaitingFollowerWakesOnChangeWithoutHoldingTheLock) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p).subscription;
  auto pending = FollowAsync(*p, FollowRequest{sub, 1, false});
  // A registered timer shows that the follower has reached its wait, so the calls below really run
  // beside a blocked request.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  // The waiting request must not block other operations.
  EXPECT_EQ(p->GetBoundary().projection_revision, 1u);
  // Raising the durable sequence from 0 to 4 publishes a single change, taking the revision from 1
  // to 2 whatever the size of the step.
  p->SetDurableSequence(4);
  auto [resp, err] = pending.get();
  EXPECT_FALSE(err);
  ASSERT_EQ(resp.changes.size(), 1u);
  EXPECT_EQ(resp.changes[0]->revision, 2u);
  EXPECT_EQ(resp.changes[0]->durable_seq, 4u);
  // A follower woken by a change must also drop its timeout timer instead of leaving it on the
  // clock.
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // Changes stay queued until acknowledged.
  auto [again, err2] = p->Follow(Background(), FollowRequest{sub, 1, false});
  // The request still says revision 1, so change 2 is not acknowledged and is delivered a second
  // time.
  EXPECT_EQ(again.changes.size(), 1u);
  p->SetDurableSequence(4);  // not a raise: nothing published
  EXPECT_EQ(p->GetBoundary().projection_revision, 2u);
}

TEST_F(FollowTest, CancelledContextEndsTheWait) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p).subscription;
  auto [ctx, cancel] = WithCancel(Background());
  auto pending = FollowAsync(*p, FollowRequest{sub, 1, false}, ctx);
  ASSERT_TRUE(clock_.AwaitTimers(1));
  cancel();
  auto [resp, err] = pending.get();
  // Cancelling gives an error but still names the subscription and asks for no reset, so the
  // reader can tell it from a lost follower.
  EXPECT_TRUE(Is(err, kErrCanceled));
  EXPECT_EQ(resp.subscription, sub);
  EXPECT_FALSE(resp.reset_required);
  // The follower is unchanged and answers again.
  p->SetDurableSequence(1);
  auto [next, err2] = p->Follow(Background(), FollowRequest{sub, 1, false});
  EXPECT_FALSE(err2);
  EXPECT_EQ(next.changes.size(), 1u);
}

TEST_F(FollowTest, RevisionOutOfRangeResetsTheFollower) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p).subscription;
  // Revision 5 is ahead of the projection, which stands at 1. A reader claiming changes that were
  // not published cannot be continued, so it is told to start over.
  auto [resp, err] = p->Follow(Background(), FollowRequest{sub, 5, false});
  EXPECT_FALSE(err);
  EXPECT_TRUE(resp.reset_required);
  // The reset sticks: a request with the valid revision 1 gets it too, and the reader has to
  // subscribe again.
  auto [later, err2] = p->Follow(Background(), FollowRequest{sub, 1, false});
  EXPECT_TRUE(later.reset_required);

  // An unknown subscription is answered with a reset and no error, the same answer an expired
  // follower gets.
  auto [unknown, err3] = p->Follow(Background(), FollowRequest{"NOPE", 1, false});
  EXPECT_FALSE(err3);
  EXPECT_TRUE(unknown.reset_required);
  // With the last field true the request closes the subscription. Closing one that does not exist
  // asks for no reset.
  auto [closed, err4] = p->Follow(Background(), FollowRequest{"NOPE", 0, true});
  EXPECT_FALSE(closed.reset_required);
}

TEST_F(FollowTest, QueueLimitsResetSlowFollowers) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p).subscription;
  // Each step raises the sequence by one and publishes one change, which fills the queue exactly
  // to its limit without passing it.
  for (uint64_t i = 1; i <= kFollowerQueueChanges; ++i) p->SetDurableSequence(i);
  auto [full, err] = p->Follow(Background(), FollowRequest{sub, 1, false});
  EXPECT_FALSE(full.reset_required);
  EXPECT_EQ(full.changes.size(), kFollowerQueueChanges);
  // One change beyond the limit drops the queue, so the answer is a reset with no changes rather
  // than a list with a gap.
  p->SetDurableSequence(kFollowerQueueChanges + 1);
  auto [reset, err2] = p->Follow(Background(), FollowRequest{sub, 1, false});
  EXPECT_TRUE(reset.reset_required);
  EXPECT_TRUE(reset.changes.empty());

  // The byte limit: a few large commits pass 1 MiB.
  const std::string sub2 = Subscribe(*p).subscription;
  // Starting from the current revision keeps the request in range, so the reset below can come
  // from the queue alone.
  const uint64_t from = p->GetBoundary().projection_revision;
  // Three commits of 400,000 bytes hold 1,200,000 bytes of text, above 1 MiB (1,048,576), while
  // two hold 800,000. The count of three stays far from the change limit.
  const std::string big(400'000, 'x');
  for (uint64_t seq = 1; seq <= 3; ++seq)
    p->AcceptBusiness({Row("assistant", "b" + std::to_string(seq), big)}, seq, "t", false);
  auto [bytes, err3] = p->Follow(Background(), FollowRequest{sub2, from, false});
  EXPECT_TRUE(bytes.reset_required);
}

TEST_F(FollowTest, FollowerLimitAndIdleRemoval) {
  std::unique_ptr<Projection> p = New();
  std::vector<std::string> subs;
  // All slots are taken at time 0, which is also when subs[0] is last used before the final
  // request.
  for (size_t i = 0; i < kMaxFollowers; ++i) subs.push_back(Subscribe(*p).subscription);
  EXPECT_THAT(subs[0], ::testing::MatchesRegex("[A-Z2-7]{26}"));
  auto [refused, err] = p->Follow(Background(), FollowRequest{});
  EXPECT_EQ(err.Message(), "too many transcript followers");
  clock_.Advance(seconds(60));
  // Closing starts at index 1, so subs[0] keeps its slot and goes on ageing.
  for (size_t i = 1; i < subs.size(); ++i) p->Follow(Background(), FollowRequest{subs[i], 0, true});
  // Closing frees the slots at once; idle followers go after 120 s.
  auto [fresh, err2] = p->Follow(Background(), FollowRequest{});
  EXPECT_FALSE(err2);
  // The old follower, the fresh one and these 62 make 64 slots in use, so the next subscription is
  // refused.
  for (int i = 0; i < 62; ++i) Subscribe(*p);
  auto [full, err3] = p->Follow(Background(), FollowRequest{});
  EXPECT_EQ(err3.Message(), "too many transcript followers");
  // The clock now stands at 121 s. The followers made at 60 s have been idle for 61 s and stay;
  // dropping subs[0] frees the one slot that the next request takes.
  clock_.Advance(seconds(61));  // subs[0] has been idle for 121 s
  auto [late, err4] = p->Follow(Background(), FollowRequest{});
  EXPECT_FALSE(err4) << err4.Message();
  auto [gone, err5] = p->Follow(Background(), FollowRequest{subs[0], 1, false});
  EXPECT_TRUE(gone.reset_required);
}

TEST_F(FollowTest, NewSubscriptionGetsTheNewestRecords) {
  std::unique_ptr<Projection> p = New(Rows(50));
  FollowResponse resp = Subscribe(*p);
  ASSERT_TRUE(resp.snapshot.has_value());
  const Snapshot& page = *resp.snapshot;
  EXPECT_EQ(resp.protocol_version, 2);
  EXPECT_EQ(page.protocol_version, 2);
  ASSERT_EQ(page.records->size(), 32u);
  // The newest 32 of 50 records have orders 18 to 49. The cursor is the order of the first record
  // on the page, and passing it back asks for the records before it.
  EXPECT_EQ(page.before, 18);
  EXPECT_TRUE(page.has_older);
  EXPECT_EQ(page.records->front().order, 18);
  EXPECT_EQ(page.records->back().id, "m:m49");
  EXPECT_EQ(page.total_records, 50);
  EXPECT_EQ(page.total_turns, 25);

  // Older pages of the same frozen copy.
  Result<Snapshot> older = p->GetSnapshot(PageRequest{page.snapshot_id, "", page.before, 10, 0});
  // Ten records before order 18 are orders 8 to 17, so the next cursor is 8.
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->records->size(), 10u);
  EXPECT_EQ(older->records->back().order, 17);
  EXPECT_EQ(older->before, 8);
  // Together with a snapshot identifier, cursor 0 means that nothing is older, so the page is
  // empty rather than the newest one.
  Result<Snapshot> first = p->GetSnapshot(PageRequest{page.snapshot_id, "", 0, 10, 0});
  EXPECT_TRUE(first->records->empty());
  EXPECT_EQ(first->before, 0);
  EXPECT_FALSE(first->has_older);
  // An empty page is written as an empty list; a stale answer writes null instead, so a client can
  // tell the two apart.
  EXPECT_THAT(*json::Marshal(*first), ::testing::HasSubstr(R"("records":[],)"));
}

TEST_F(FollowTest, PageLimits) {
  std::unique_ptr<Projection> p = New(Rows(1200));
  // A request without a count gets 120 records, a count of 5,000 is cut to 1,000, and setting the
  // fifth field to 1 leaves a single record.
  EXPECT_EQ(p->GetSnapshot(PageRequest{})->records->size(), 120u);
  EXPECT_EQ(p->GetSnapshot(PageRequest{"", "", 0, 5000, 0})->records->size(), 1000u);
  EXPECT_EQ(p->GetSnapshot(PageRequest{"", "", 0, 0, 1})->records->size(), 1u);
  // Without snapshot id the cursor is ignored.
  EXPECT_EQ(p->GetSnapshot(PageRequest{"", "", 3, 5, 0})->records->back().order, 1199);
  // The second field is a message identifier without the record prefix. The page ends at that
  // message, so asking for the oldest gives one record and cursor 0.
  Result<Snapshot> oldest = p->GetSnapshot(PageRequest{"", "m0", 0, 0, 0});
  ASSERT_EQ(oldest->records->size(), 1u);
  EXPECT_EQ(oldest->before, 0);
  // An unknown message is reported by a flag in a successful result, not by an error.
  EXPECT_TRUE(p->GetSnapshot(PageRequest{"", "nope", 0, 0, 0})->not_found);
}

TEST_F(FollowTest, StaleSnapshots) {
  std::unique_ptr<Projection> p = New(Rows(3));
  const std::string first = p->GetSnapshot(PageRequest{})->snapshot_id;
  // Each round changes the projection before asking for a snapshot, so three newer snapshots push
  // the first one out.
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    p->SetDurableSequence(seq);
    ASSERT_TRUE(p->GetSnapshot(PageRequest{}).ok());
  }
  Result<Snapshot> evicted = p->GetSnapshot(PageRequest{first, "", 0, 0, 0});
  ASSERT_TRUE(evicted.ok());
  // A stale answer is a success that carries the current snapshot identifier, from which the
  // reader can restart.
  EXPECT_TRUE(evicted->stale);
  EXPECT_EQ(evicted->snapshot_id, p->GetBoundary().snapshot_id);
  EXPECT_THAT(*json::Marshal(*evicted), ::testing::HasSubstr(R"("records":null,)"));

  const std::string current = p->GetSnapshot(PageRequest{})->snapshot_id;
  EXPECT_FALSE(p->GetSnapshot(PageRequest{current, "", 1, 0, 0})->stale);
  // With true as its last argument this call makes the snapshot just issued stale at once,
  // although no newer one has been requested.
  p->AcceptBusiness({}, 9, "", true);
  EXPECT_TRUE(p->GetSnapshot(PageRequest{current, "", 1, 0, 0})->stale);
  Result<ContentChunk> chunk = p->Content(ContentRequest{current, "m:m0", {"content"}, 0, 0});
  ASSERT_TRUE(chunk.ok());
  // Content reads report a stale snapshot through a flag as well, so callers must check it before
  // using the data.
  EXPECT_TRUE(chunk->stale);
}

TEST_F(FollowTest, LongTextsTravelAsPreviewsAndReadBackInChunks) {
  // 4,095 ASCII bytes then multi-byte characters: byte 4,096 falls inside one.
  std::string long_text(4095, 'a');
  while (long_text.size() < 200'000) long_text += "é漢";
  // Exactly kWholeTextBytes still travels whole. The edge row has one byte more and is cut to a
  // preview with a reference.
  Message whole = Row("assistant", "w", std::string(kWholeTextBytes, 'w'));
  Message cut = Row("assistant", "c", long_text);
  Message edge = Row("assistant", "e", std::string(kWholeTextBytes + 1, 'e'));
  ToolCall call;
  call.id = "call";
  call.name = "write_file";
  call.arguments = long_text;
  edge.tool_calls = {call};
  std::unique_ptr<Projection> p = New({whole, cut, edge});
  Result<Snapshot> page = p->GetSnapshot(PageRequest{});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  const std::vector<Record>& records = *page->records;
  EXPECT_EQ(records[0].message.content.size(), kWholeTextBytes);
  EXPECT_TRUE(records[0].refs.empty());
  // The character after the 4,095 ASCII bytes takes two bytes and would cross the 4,096 limit, so
  // the preview stops before it. The edge row is plain ASCII and fills all 4,096.
  EXPECT_EQ(records[1].message.content.size(), 4095u);
  ASSERT_EQ(records[1].refs.size(), 1u);
  // The reference gives the size of the full text, not of the preview.
  EXPECT_EQ(records[1].refs[0], (ContentRef{page->snapshot_id, "m:c", {"content"}, int64_t(long_text.size())}));
  EXPECT_EQ(records[2].message.content.size(), 4096u);
  ASSERT_EQ(records[2].refs.size(), 2u);
  EXPECT_EQ(records[2].refs[0].bytes, int64_t(kWholeTextBytes + 1));
  // Paths use the wire names of fields, with list positions as decimal strings.
  EXPECT_EQ(records[2].refs[1].path, (std::vector<std::string>{"toolCalls", "0", "arguments"}));

  // Reading a reference back chunk by chunk gives the whole text; every
  // chunk ends on a character boundary.
  std::string read;
  int64_t offset = 0;
  // The bound keeps a read that does not reach its end from looping forever; the comparison below
  // then fails because text is missing.
  for (int i = 0; i < 10; ++i) {
    Result<ContentChunk> chunk =
        p->Content(ContentRequest{page->snapshot_id, "m:e", {"toolCalls", "0", "arguments"}, 1, offset});
    ASSERT_TRUE(chunk.ok()) << chunk.error().Message();
    EXPECT_LE(chunk->data.size(), kContentChunkBytes);
    EXPECT_TRUE(ValidUTF8(chunk->data));
    read += chunk->data;
    // Offsets count bytes. The next one comes from the answer because a chunk may end early to
    // keep a character whole.
    offset = chunk->next_offset;
    if (chunk->done) break;
  }
  EXPECT_EQ(read, long_text);

  Result<ContentChunk> end =
      p->Content(ContentRequest{page->snapshot_id, "m:c", {"content"}, 0, int64_t(long_text.size())});
  ASSERT_TRUE(end.ok());
  // An offset equal to the length is valid and means the end: empty data, done set and the same
  // offset returned. A larger offset is an error.
  EXPECT_TRUE(end->done);
  EXPECT_EQ(end->data, "");
  EXPECT_EQ(end->next_offset, int64_t(long_text.size()));
}

TEST_F(FollowTest, ContentErrors) {
  // The text is 6 bytes long: h at 0, the accented letter at 1 and 2, then llo from 3. So offset 2
  // splits a character, 7 lies past the end, and 3 reads llo.
  Message m = Row("assistant", "a", "héllo");
  ToolCall call;
  call.id = "c";
  call.name = "bash";
  m.tool_calls = {call};
  std::unique_ptr<Projection> p = New({m});
  const std::string s = p->GetSnapshot(PageRequest{})->snapshot_id;
  struct Case {
    ContentRequest req;
    std::string err;
  };
  // A path of 17 parts is refused as malformed before any field is looked up.
  const std::vector<std::string> deep(17, "content");
  // The cases run from a missing snapshot identifier through malformed requests and an unknown
  // record to bad offsets. Paths that lead to no readable text share the message for a bad offset.
  const Case cases[] = {
      {ContentRequest{"", "m:a", {"content"}, 0, 0}, "snapshotId is required"},
      {ContentRequest{s, "m:a", {"content"}, 0, -1}, "invalid transcript content request"},
      {ContentRequest{s, "m:a", {}, 0, 0}, "invalid transcript content request"},
      {ContentRequest{s, "m:a", deep, 0, 0}, "invalid transcript content request"},
      {ContentRequest{s, "m:zz", {"content"}, 0, 0}, "transcript record not found"},
      {ContentRequest{s, "m:a", {"content"}, 0, 2}, "invalid transcript content offset"},
      {ContentRequest{s, "m:a", {"content"}, 0, 7}, "invalid transcript content offset"},
      {ContentRequest{s, "m:a", {"createdAt"}, 0, 0}, "invalid transcript content offset"},
      {ContentRequest{s, "m:a", {"turnUsage", "routes"}, 0, 0}, "invalid transcript content offset"},
      {ContentRequest{s, "m:a", {"toolCalls", "1", "name"}, 0, 0}, "invalid transcript content offset"},
      {ContentRequest{s, "m:a", {"nope"}, 0, 0}, "invalid transcript content offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Result<ContentChunk> r = p->Content(c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  Result<ContentChunk> name = p->Content(ContentRequest{s, "m:a", {"toolCalls", "0", "name"}, 0, 0});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->data, "bash");
  EXPECT_TRUE(name->done);
  Result<ContentChunk> tail = p->Content(ContentRequest{s, "m:a", {"content"}, 0, 3});
  EXPECT_EQ(tail->data, "llo");
}

TEST_F(FollowTest, CloseFollowersResetsEveryone) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p).subscription;
  auto pending = FollowAsync(*p, FollowRequest{sub, 1, false});
  // Closing has to meet a follower that is already waiting; the answer then comes without moving
  // the clock.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  p->CloseFollowers();
  auto [resp, err] = pending.get();
  EXPECT_FALSE(err);
  EXPECT_TRUE(resp.reset_required);
}

}  // namespace
}  // namespace tw::transcript

namespace tw::transcript {
namespace {

// Followers that poll while envelopes are applied see every change once, in
// revision order.
TEST_F(FollowTest, ConcurrentFollowersSeeEveryChangeInOrder) {
  std::unique_ptr<Projection> p = New();
  // The ledger uses the same session, epoch and clock as the projection, so its envelopes belong
  // to the projection's identity.
  turnevent::Ledger ledger = turnevent::Ledger::NewMemory("sess", turnevent::LedgerOptions{.clock = &clock_});
  ledger.SetRuntimeEpoch("epoch");
  constexpr int kFollowers = 4;
  constexpr uint64_t kChanges = 200;
  std::vector<std::string> subs;
  // Everyone subscribes before the first envelope, so each follower starts at revision 1 and must
  // see the full run.
  for (int i = 0; i < kFollowers; ++i) subs.push_back(Subscribe(*p).subscription);

  // The outer vector has its full size before the threads start, and each thread appends to its
  // own entry, so no lock is needed. The entries are read after the joins.
  std::vector<std::vector<uint64_t>> seen(kFollowers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFollowers; ++i) {
    threads.emplace_back([&, i] {
      uint64_t after = 1;
      while (after < kChanges + 1) {
        auto [resp, err] = p->Follow(Background(), FollowRequest{subs[i], after, false});
        // Leaving early ends the thread with a short list, which the comparison at the end
        // reports.
        if (err || resp.reset_required) return;
        for (const auto& change : resp.changes) {
          seen[i].push_back(change->revision);
          // Moving to the last revision received acknowledges the batch with the next request;
          // otherwise the same changes would be delivered again.
          after = change->revision;
        }
      }
    });
  }
  ASSERT_TRUE(ledger.Begin().ok());
  event::Event start;
  start.kind = event::Kind::kTurnStarted;
  // The turn start is the first of the 200 changes and the loop adds 199 text pieces, so the
  // revisions run from 2 to 201.
  ASSERT_FALSE(p->Apply(ledger.AppendEnvelope("in_progress", start).envelope));
  for (uint64_t n = 1; n < kChanges; ++n) {
    event::Event text;
    text.kind = event::Kind::kText;
    text.message_id = "m1";
    text.text = "piece ";
    ASSERT_FALSE(p->Apply(ledger.AppendEnvelope("", text).envelope));
  }
  for (std::thread& t : threads) t.join();
  std::vector<uint64_t> want;
  for (uint64_t r = 2; r <= kChanges + 1; ++r) want.push_back(r);
  for (int i = 0; i < kFollowers; ++i) EXPECT_EQ(seen[i], want) << "follower " << i;
  Result<Snapshot> page = p->GetSnapshot(PageRequest{});
  ASSERT_EQ(page->records->size(), 1u);
  // All pieces share one message identifier and merge into one record: 199 pieces of 6 bytes make
  // 1,194 bytes.
  EXPECT_EQ(page->records->front().message.content.size(), 6u * (kChanges - 1));
}

}  // namespace
}  // namespace tw::transcript

namespace tw::transcript {
namespace {

TEST_F(FollowTest, WireShapes) {
  std::unique_ptr<Projection> p = New({Row("user", "u1", "hi")});
  FollowResponse first = Subscribe(*p);
  Result<std::string> text = json::Marshal(first);
  ASSERT_TRUE(text.ok());
  // The subscription and snapshot identifiers are generated, so the text is checked in two parts
  // around the snapshot identifier. Key names, key order and empty lists are all fixed here.
  EXPECT_THAT(*text, ::testing::StartsWith(R"({"protocolVersion":2,"subscription":")" + first.subscription +
                                           R"(","snapshot":{"protocolVersion":2,"snapshotId":")"));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("records":[{"id":"m:u1","order":0,"message":{"recordId":"m:u1",)"
                                          R"("messageId":"u1","role":"user","content":"hi","historyTurn":1},)"
                                          R"("refs":[]}],"runtime":{"samplingCount":0,"toolCount":0,)"
                                          R"("pendingEvents":[]},"activeAttempts":[],"activeRecords":[],)"
                                          R"("before":0,"hasOlder":false,"totalRecords":1,"totalTurns":1,)"
                                          R"("stale":false},"changes":[],"resetRequired":false})"));
  p->SetDurableSequence(3);
  auto [resp, err] = p->Follow(Background(), FollowRequest{first.subscription, 1, false});
  text = json::Marshal(resp);
  ASSERT_TRUE(text.ok());
  // A change that just raises the durable sequence leaves out the fields it has no value for, and
  // its commit sequence stays 0.
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("changes":[{"index":0,"revision":2,"commitSeq":0,"durableSeq":3}],)"));
  Result<std::string> chunk = json::Marshal(ContentChunk{"ab", 2, true, false});
  EXPECT_EQ(*chunk, R"({"data":"ab","nextOffset":2,"done":true,"stale":false})");
  // A request may leave out the field that closes a subscription and still parse.
  Result<FollowRequest> req = json::Unmarshal<FollowRequest>(R"({"subscription":"S","afterRevision":4})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->after_revision, 4u);
}

}  // namespace
}  // namespace tw::transcript
