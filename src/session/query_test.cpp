/*
 * Exercises catalog queries against real session files in a temporary directory: granted content
 * reads, read scopes, background metadata rebuilds, attachments, idle guards and secret masking.
 * The fixture writes sessions through the service, closes them, and then asks the query object
 * about them, often after deleting or overwriting files to stage a state. A fake clock drives
 * grant expiry, and the remembered secrets are process-wide state that is reset after each fixture
 * test. The slot tests use a pool of their own and order their threads by polling the waiter count
 * instead of sleeping.
 */
#include "session/query.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "provider/provider.h"
#include "secrets/mask.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/history_locator.h"
#include "session/projection_test_util.h"
#include "session/recovery_cache.h"
#include "session/service.h"
#include "session/store.h"
#include "session/test_util.h"
#include "sessioncontent/store.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::MessagePayload;

// The payload is taken as finished JSON text, so callers build it by concatenation and must pass
// something well formed. Event fields other than kind and payload keep their defaults.
Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// Gives each test its own root directory, clock, service and query. Members are destroyed in
// reverse order of declaration, so the query, service and persistence handles go before the clock
// and directory they were built on; keep that order when adding fields.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persistence_ = std::make_shared<FilesystemPersistence>(root_.path());
    service_ = *Service::NewService("local", persistence_, clock_);
    query_ = service_->Query();
  }
  // Remembered secrets live outside the fixture, so without the reset a value from one test would
  // still be masked in the next.
  void TearDown() override {
    (void)service_->Shutdown(Context());
    secrets::ResetForTesting();
  }
  // A closed session with the given messages (JSON objects).
  void MakeSession(const std::string& id, const std::vector<std::string>& messages) {
    // An ASSERT in this void helper returns only from the helper: a failure here is recorded, but
    // the calling test goes on with a session that may be incomplete.
    CreateOptions o;
    o.session_id = id;
    o.cwd = "/work/src";
    auto rt = service_->Create(Context(), o);
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    Batch b;
    b.operation_id = "op-1";
    // All messages go into one batch under one operation id, each wrapped as the "message" member
    // of its own event. An invalid message string would therefore spoil the whole payload.
    for (const std::string& m : messages) b.events.push_back(E("message/complete", R"({"message":)" + m + "}"));
    auto appended = (*rt)->Session()->Append(Context(), b);
    ASSERT_TRUE(appended.ok()) << appended.error().Message();
    // An Error tests true when it carries a failure, so ASSERT_FALSE is the success check here and
    // throughout. Closing the session afterwards leaves it without a writer, which the idle and
    // rebuild tests rely on.
    ASSERT_FALSE((*rt)->Session()->Flush(Context()).error);
    ASSERT_FALSE(service_->Close(Context(), "local", id));
  }
  // Appends one more message to a closed session.
  void AppendMessage(const std::string& id, const std::string& message, const std::string& op) {
    auto binding = service_->Open(Context(), "local", id);
    ASSERT_TRUE(binding.ok()) << binding.error().Message();
    Batch b;
    b.operation_id = op;
    b.events.push_back(E("message/complete", R"({"message":)" + message + "}"));
    ASSERT_TRUE((*binding)->Runtime()->Session()->Append(Context(), b).ok());
    ASSERT_FALSE((*binding)->Runtime()->Session()->Flush(Context()).error);
    ASSERT_FALSE((*binding)->Release(Context()));
    ASSERT_FALSE(service_->Close(Context(), "local", id));
  }
  std::string Dir(const std::string& id) { return JoinPath(root_.path(), id); }
  // Reads the generation now in force. A failure is recorded without stopping the test and gives
  // an empty string, which grants nothing if passed on.
  std::string Generation(const std::string& id) {
    auto g = query_->StorageGeneration(Context(), "local", id);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().Message());
    return g.ok() ? *g : "";
  }
  // Replaces the session's storage identity with another generation.
  void NewGeneration(const std::string& id) {
    // The old identity file has to go first so that a new one is made from the unchanged manifest.
    // fs::remove returns false when there was no file, so this also checks that an identity
    // existed.
    ASSERT_TRUE(fs::remove(JoinPath(Dir(id), kStorageIdentityFile)));
    auto m = readStoredManifest(JoinPath(Dir(id), kManifestFile));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(ensureStorageIdentity(Dir(id), *m).ok());
  }
  // Storing a body does not make it readable through the query; the caller still needs Grant for
  // the returned reference.
  sessioncontent::Ref Put(const std::string& id, const std::string& bytes) {
    auto ref = contentStoreForSessionDir(Dir(id)).PutBytes(Context(), bytes, {"application/json", ""});
    EXPECT_TRUE(ref.ok());
    return *ref;
  }
  // Binds the grant to the generation at the moment of the call. After NewGeneration an earlier
  // grant no longer matches, and Grant must be called again.
  void Grant(const std::string& id, const sessioncontent::Ref& ref) {
    query_->authorizeContentForGeneration(id, Generation(id), ref.digest, ref.bytes, ref.index_digest);
  }

  tw::testing::TempDir root_;
  FakeClock clock_;
  std::shared_ptr<FilesystemPersistence> persistence_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<Query> query_;
};

const std::string kUser = testutil::MessageJSON("m1", "user", "hello");

TEST_F(QueryTest, AGrantHoldsFifteenMinutesAndOnlyUnderItsGeneration) {
  MakeSession("s1", {kUser});
  const sessioncontent::Ref ref = Put("s1", R"({"role":"assistant","content":"body"})");
  // Each call makes a fresh request, so the same lambda shows how the clock and the generation
  // change the answer for an unchanged reference.
  auto read = [&] { return query_->ReadContent(Context(), "local", "s1", 0, ref.bytes, ref); };
  EXPECT_EQ(read().error().Message(), "session: content reference is not authorized for this session");
  Grant("s1", ref);
  ASSERT_TRUE(read().ok()) << read().error().Message();
  EXPECT_EQ(*read(), R"({"role":"assistant","content":"body"})");
  // The grant is 14 minutes old here and 16 minutes old after the next advance. The successful
  // read in between does not extend it: if it did, the later read would come only 2 minutes after
  // a renewal and pass.
  clock_.Advance(std::chrono::minutes(14));
  EXPECT_TRUE(read().ok());
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(read().error().Message(), "session: content reference is not authorized for this session");

  // Granting again at the current time rules out expiry, so the refusal after NewGeneration can
  // come only from the changed identity.
  Grant("s1", ref);
  EXPECT_TRUE(read().ok());
  NewGeneration("s1");
  EXPECT_EQ(read().error().Message(), "session: content reference is not authorized for this session");
  // An empty generation grants nothing.
  query_->authorizeContentForGeneration("s1", "", ref.digest, ref.bytes, ref.index_digest);
  EXPECT_FALSE(read().ok());
}

TEST_F(QueryTest, ContentRangesAndSecretProjections) {
  MakeSession("s1", {kUser});
  const sessioncontent::Ref ref = Put("s1", R"({"content":"the key is hunter2-secret-value"})");
  Grant("s1", ref);
  struct Case {
    int64_t offset, length;
    bool ok;
  };
  // Offset equal to the size with length 0 is a valid empty read, while one byte past the end is
  // refused even for length 0. The length 1048577 is one more than the 1048576-byte pieces that
  // the long-body test reads successfully.
  for (const Case& c : std::vector<Case>{{0, 0, true},
                                         {0, ref.bytes, true},
                                         {ref.bytes, 0, true},
                                         {-1, 1, false},
                                         {0, ref.bytes + 1, false},
                                         {0, 1048577, false},
                                         {ref.bytes + 1, 0, false}}) {
    auto r = query_->ReadContent(Context(), "local", "s1", c.offset, c.length, ref);
    EXPECT_EQ(r.ok(), c.ok) << c.offset << " " << c.length;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "session: invalid or oversized content range");
    }
  }
  // The grant for the raw body is still in force, yet the read is refused with a different
  // message: secrets are checked when content is served, so a value learned after the grant still
  // counts.
  secrets::RememberValues({{"pw", "hunter2-secret-value"}});
  auto raw = query_->ReadContent(Context(), "local", "s1", 0, ref.bytes, ref);
  EXPECT_EQ(raw.error().Message(), "stale_secret_projection: reload the history page before reading its content");
  // Masking changes the bytes and so the digest. The projection is a separate body that needs its
  // own grant; the one given for the raw reference does not carry over.
  auto masked = projectHistoryContent(Context(), Dir("s1"), ref);
  ASSERT_TRUE(masked.ok());
  ASSERT_NE(masked->digest, ref.digest);
  Grant("s1", *masked);
  auto served = query_->ReadContent(Context(), "local", "s1", 0, masked->bytes, *masked);
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(served->find("hunter2"), std::string::npos);
  EXPECT_NE(served->find("[secret:pw]"), std::string::npos);
  // A new secret makes a new mask: the cached projection of the older one
  // is not used, and an unaffected masked body is still served.
  secrets::RememberValues({{"other", "unrelated-value-xyz"}});
  EXPECT_TRUE(query_->ReadContent(Context(), "local", "s1", 0, masked->bytes, *masked).ok());
}

// A recent row of a message with a long tool call argument, from the
// snapshot file and from a live session, names a body a reader reads in
// granted pieces as the message itself.
TEST_F(QueryTest, RecentBodiesWithLongStringsReadAsTheMessage) {
  // The text appended in the loop contains backslash-escaped quotes, so args is itself JSON text.
  // Quoting it again inside the message escapes it a second time, which makes any slip in escaping
  // visible. At over 1,500,000 bytes it cannot be read in a single 1048576-byte piece.
  std::string args = "{\"content\":\"";
  while (args.size() < 1500000) args += "line \\\"q\\\" ";
  args += "\"}";
  const std::string big = R"({"role":"assistant","id":"m2","tool_calls":[{"id":"c1","name":"write_file","arguments":)" +
                          json::Quote(args) + "}]}";
  MakeSession("s1", {kUser, big});
  // Nothing in this test calls Grant: the reads succeed because Recent has already authorized the
  // references it returns. Entry 0 is the short user message and entry 1 the long one.
  auto readBody = [&](const RecentSnapshot& snap) -> std::string {
    EXPECT_EQ(snap.entries.size(), 2u);
    if (snap.entries.size() != 2 || !snap.entries[1].content_ref) return "";
    const sessioncontent::Ref ref = *snap.entries[1].content_ref;
    EXPECT_EQ(ref.media_type, "application/json");
    std::string body;
    while (static_cast<int64_t>(body.size()) < ref.bytes) {
      // The bytes collected so far serve as the next offset, and the last piece is cut to what
      // remains. A body of 2,000,000 bytes would be read as 1048576 and then 951424 bytes.
      const int64_t piece = std::min<int64_t>(1048576, ref.bytes - static_cast<int64_t>(body.size()));
      auto r = query_->ReadContent(Context(), "local", "s1", static_cast<int64_t>(body.size()), piece, ref);
      EXPECT_TRUE(r.ok()) << r.error().Message();
      // EXPECT does not leave the lambda, and without this return a failed read would never
      // lengthen body, so the loop would not end.
      if (!r.ok()) return "";
      body += *r;
    }
    return body;
  };
  // Checks the round trip in both directions: the decoded arguments equal the original text, and
  // encoding the message again gives the served body byte for byte.
  auto check = [&](const std::string& body) {
    provider::Message m;
    ASSERT_FALSE(m.UnmarshalJSON(body)) << body.substr(0, 200);
    ASSERT_EQ(m.tool_calls.size(), 1u);
    EXPECT_EQ(m.tool_calls[0].arguments, args);
    EXPECT_EQ(*m.MarshalJSON(), body);
  };
  auto closed = query_->Recent(Context(), "local", "s1");
  ASSERT_TRUE(closed.ok()) << closed.error().Message();
  check(readBody(*closed));

  // Holding this binding keeps a live session open, so the second Recent call covers the other
  // source while the expectations stay the same.
  auto binding = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(binding.ok()) << binding.error().Message();
  auto live = query_->Recent(Context(), "local", "s1");
  ASSERT_TRUE(live.ok()) << live.error().Message();
  check(readBody(*live));
  ASSERT_FALSE((*binding)->Release(Context()));
}

TEST_F(QueryTest, ReadScopesShareAGenerationAndANewerOneCancelsTheOld) {
  MakeSession("s1", {kUser});
  const std::string g = Generation("s1");
  // An empty generation is refused as stale, just like a wrong one, and the count of 0 shows that
  // a failed acquire leaves no scope behind.
  for (const std::string& bad : {std::string(), std::string("old-generation")}) {
    auto r = query_->AcquireHistoryReader("local", "s1", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrStaleWriterGeneration)) << r.error().Message();
    EXPECT_EQ(query_->readScopeCount(), 0u);
  }
  EXPECT_FALSE(query_->AcquireHistoryReader("other-host", "s1", g).ok());

  // Two readers of one generation share a single scope and a single context, so the scope count is
  // 1 and not 2.
  auto a = query_->AcquireHistoryReader("local", "s1", g);
  auto b = query_->AcquireHistoryReader("local", "s1", g);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(query_->readScopeCount(), 1u);
  EXPECT_TRUE(query_->historyReadContext("s1", &a->ctx).SameAs(query_->historyReadContext("s1", &b->ctx)));
  // Releasing the same handle twice counts once. If the second call were counted too, the scope
  // would drop to zero users and cancel the context that b still reads under.
  a->release();
  a->release();
  EXPECT_FALSE(b->ctx.Done());
  EXPECT_EQ(query_->readScopeCount(), 1u);
  b->release();
  EXPECT_TRUE(b->ctx.Done());
  EXPECT_EQ(query_->readScopeCount(), 0u);

  auto old = query_->AcquireHistoryReader("local", "s1", g);
  ASSERT_TRUE(old.ok());
  // The identity changes while the old reader is still open. Its generation can no longer be
  // acquired, and once a reader of the new generation exists the old context is done.
  NewGeneration("s1");
  auto stale = query_->AcquireHistoryReader("local", "s1", g);
  EXPECT_FALSE(stale.ok());
  auto fresh = query_->AcquireHistoryReader("local", "s1", Generation("s1"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(old->ctx.Done());
  EXPECT_FALSE(fresh->ctx.Done());
  old->release();  // does not remove the new scope
  EXPECT_EQ(query_->readScopeCount(), 1u);
  EXPECT_FALSE(fresh->ctx.Done());
  fresh->release();

  // Without a scope a preparation runs under the handle's context.
  Context plain;
  EXPECT_TRUE(query_->historyReadContext("s1", &plain).SameAs(query_->rebuildContext()));
  // Close ends the context that preparations without a scope run under. The second call checks
  // that closing twice is not an error.
  ASSERT_FALSE(query_->Close());
  EXPECT_TRUE(query_->rebuildContext().Done());
  ASSERT_FALSE(query_->Close());
}

TEST(RebuildSlotsTest, PriorityOrderHandOffAndCancelledWaiters) {
  // Both slots are taken first, so each acquire that follows has to queue.
  rebuildSlots slots(2);
  ASSERT_FALSE(slots.acquire(Context(), 2));
  ASSERT_FALSE(slots.acquire(Context(), 2));
  std::vector<int> order;
  std::mutex mu;
  // A waiter records its priority once admitted and keeps its slot; the main thread does the
  // releasing for it.
  auto waiter = [&](int priority) {
    return std::thread([&, priority] {
      ASSERT_FALSE(slots.acquire(Context(), priority));
      std::lock_guard l(mu);
      order.push_back(priority);
    });
  };
  // Waiters arrive in the reverse of the expected order, and each is seen in the queue before the
  // next one starts. Lower numbers go first, so arrival order alone would give 2, 1, 0 instead of
  // 0, 1, 2.
  std::thread metadata = waiter(2);
  while (slots.waiting() < 1) std::this_thread::yield();
  std::thread search = waiter(1);
  while (slots.waiting() < 2) std::this_thread::yield();
  std::thread history = waiter(0);
  while (slots.waiting() < 3) std::this_thread::yield();

  // A waiter whose context ends leaves its queue with the context's error.
  auto [ctx, cancel] = WithCancel(Context());
  Error cancelled;
  std::thread quitter([&] { cancelled = slots.acquire(ctx, 0); });
  while (slots.waiting() < 4) std::this_thread::yield();
  // The quitter also has priority 0, so if it stayed queued it could take a slot meant for the
  // history waiter. The count going from 4 to 3 shows that it left. Its error is read only after
  // the join, so it needs no lock.
  cancel();
  quitter.join();
  EXPECT_TRUE(Is(cancelled, kErrCanceled));
  EXPECT_EQ(slots.waiting(), 3);

  // One release admits one waiter, and the join makes sure it has recorded itself before the next
  // release. Releasing all three at once would let the threads append in any order.
  slots.release();
  history.join();
  slots.release();
  search.join();
  slots.release();
  metadata.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Five acquires succeeded and three releases followed, so two slots are still held.
  EXPECT_EQ(slots.held(), 2);
  slots.release();
  slots.release();
  // This release has no slot left to give back; the count must stay at 0 and not go negative.
  slots.release();
  EXPECT_EQ(slots.held(), 0);
}

TEST(RebuildSlotsTest, AHandOffKeepsThePoolFull) {
  rebuildSlots slots(2);
  ASSERT_FALSE(slots.acquire(Context(), 1));
  ASSERT_FALSE(slots.acquire(Context(), 1));
  Notification third;
  std::thread t([&] {
    ASSERT_FALSE(slots.acquire(Context(), 1));
    third.Notify();
  });
  while (slots.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(third.HasBeenNotified());
  // The freed slot passes straight to the waiter, so the held count is 2 again once the thread has
  // finished.
  slots.release();
  third.Wait();
  t.join();
  EXPECT_EQ(slots.held(), 2);
  // Even the most urgent priority does not push out a holder: with both slots taken the acquire
  // waits until its deadline, then leaves the queue.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  EXPECT_TRUE(Is(slots.acquire(ctx, 0), kErrDeadlineExceeded));
  cancel();
  EXPECT_EQ(slots.waiting(), 0);
}

TEST_F(QueryTest, ListingQueuesOneRebuildAndThenReportsReady) {
  MakeSession("s1", {kUser});
  MakeSession("s2", {kUser});
  const std::string md1 = JoinPath(catalogCacheDir(Dir("s1")), kCatalogMetadataFile);
  // With the metadata file gone, a listing can only report the session as pending and queue a
  // rebuild for it.
  fs::remove(md1);
  fs::remove(JoinPath(catalogCacheDir(Dir("s2")), kCatalogMetadataFile));

  // Held slots keep the rebuilds queued while the session is listed again.
  ASSERT_FALSE(query_->slots().acquire(Context(), 0));
  ASSERT_FALSE(query_->slots().acquire(Context(), 0));
  for (int i = 0; i < 3; i++) {
    auto page = query_->List(Context(), "", 0);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    ASSERT_EQ(page->sessions.size(), 2u);
    EXPECT_EQ(page->sessions[0].metadata_status, "pending");
  }
  EXPECT_EQ(query_->CatalogState().pending, 2);
  while (query_->slots().waiting() < 2) std::this_thread::yield();
  EXPECT_EQ(query_->slots().waiting(), 2);  // one task per session, however often listed
  query_->slots().release();
  query_->slots().release();
  // The rebuilds run on other threads, so the files and the state may be inspected only after they
  // have drained.
  query_->waitMetadataIdle();
  ASSERT_TRUE(fs::exists(md1));
  auto page = query_->List(Context(), "", 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->sessions[0].metadata_status, "ready");
  EXPECT_EQ(page->sessions[0].preview, "hello");
  const CatalogState st = query_->CatalogState();
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.failed, 0);
  EXPECT_GT(st.revision, 0u);
  // Finished rebuilds also leave a change signal that a listener can consume, besides raising the
  // revision.
  EXPECT_TRUE(query_->CatalogChanges().TryConsume());

  // A log grown behind the metadata's back makes it stale again.
  const std::string before = testutil::ReadAll(md1);
  {
    // Opening the store directly bypasses the service, so the log gains a message while the
    // metadata file stays as it was. The block ends the store's lifetime before the session is
    // queried again.
    auto store = openStoreForWriting(Context(), Dir("s1"));
    ASSERT_TRUE(store.ok()) << store.error().Message();
    // The new event must continue the log, so its sequence is the last durable one plus one.
    auto next = lastDurableSequence(Dir("s1"));
    ASSERT_TRUE(next.ok());
    Commit c =
        testutil::CommitOf({testutil::Ev(*next + 1, "message/complete", MessagePayload("m2", "assistant", "more"))}, "",
                           1'700'000'100'000);
    c.id = randomID();
    c.events[0].id = randomID();
    // The commit carries the generation of the store just opened. The operation hash is computed
    // from the events, so it comes after their ids are filled in.
    c.writer_generation = (*store)->Manifest().writer_generation;
    c.operation_hash = *hashOperation("s1", "", c.events);
    Error appended = (*store)->Append(Context(), {c});
    ASSERT_FALSE(appended) << appended.Message();
    ASSERT_FALSE((*store)->Close(Context()));
  }
  // The metadata file is byte for byte the same, so the pending status below must come from
  // comparing it with the log.
  ASSERT_EQ(testutil::ReadAll(md1), before);
  query_->SetMetadataOnly(true);
  auto info = query_->Stat(Context(), "local", "s1");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->metadata_status, "pending");
}

TEST_F(QueryTest, CloseCancelsQueuedRebuildsAndJoinsTheirWorkers) {
  MakeSession("s1", {kUser});
  MakeSession("s2", {kUser});
  MakeSession("s3", {kUser});
  for (const char* id : {"s1", "s2", "s3"}) fs::remove(JoinPath(catalogCacheDir(Dir(id)), kCatalogMetadataFile));
  // The slots are never released in this test, so no rebuild can get past the queue. Metadata
  // files missing after Close therefore mean that the work was cancelled, not that it was late.
  ASSERT_FALSE(query_->slots().acquire(Context(), 0));
  ASSERT_FALSE(query_->slots().acquire(Context(), 0));
  ASSERT_TRUE(query_->List(Context(), "", 0).ok());
  while (query_->slots().waiting() < 2) std::this_thread::yield();
  ASSERT_FALSE(query_->Close());
  // These counts are checked without waiting: Close returns only after the queue is empty and no
  // worker is active.
  EXPECT_EQ(query_->slots().waiting(), 0);
  for (const char* id : {"s1", "s2", "s3"}) {
    EXPECT_FALSE(fs::exists(JoinPath(catalogCacheDir(Dir(id)), kCatalogMetadataFile))) << id;
  }
  EXPECT_EQ(query_->CatalogState().active, 0);
  // Synchronous reads keep working after Close.
  EXPECT_TRUE(query_->Stat(Context(), "local", "s1").ok());
}

TEST_F(QueryTest, ListingErrorsAndRecordsWithErrors) {
  MakeSession("s1", {kUser});
  MakeSession("s2", {kUser});
  MakeSession("s3", {kUser});
  query_->SetMetadataOnly(true);
  EXPECT_EQ(query_->List(Context(), "", 101).error().Message(), "session: list limit must be 1..100");
  // s2's header names another session; s3's header is over the read budget.
  std::string header = testutil::ReadAll(JoinPath(Dir("s1"), kHeaderFile));
  // The copied header is well formed but carries the id s1, so the mismatch with the directory is
  // what fails.
  testutil::WriteAll(JoinPath(Dir("s2"), kHeaderFile), header);
  // The file is one byte over 64 KiB and holds only spaces. The size error expected below shows
  // that the budget is applied before the content is parsed.
  testutil::WriteAll(JoinPath(Dir("s3"), kHeaderFile), std::string(65537, ' '));
  auto page = query_->List(Context(), "", 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->sessions.size(), 3u);
  // A broken header does not fail the listing or hide its session: the entry stays in place with
  // its own error and, for s2, no title.
  EXPECT_TRUE(page->sessions[0].error.empty());
  EXPECT_FALSE(page->sessions[1].error.empty());
  EXPECT_TRUE(page->sessions[1].title.empty());
  EXPECT_EQ(page->sessions[2].error, "listing metadata exceeds read budget");
  const CatalogState st = query_->CatalogState();
  EXPECT_EQ(st.failed, 2);
  EXPECT_EQ(st.last_error, page->sessions[1].error);

  // Surrounding blanks are trimmed, but the id must match in full: "s" begins all three ids and
  // still finds nothing.
  auto ref = query_->ResolveSessionID(Context(), "  s1 ");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->session_id, "s1");
  EXPECT_TRUE(Is(query_->ResolveSessionID(Context(), "s").error(), ErrSessionNotFound));
}

TEST_F(QueryTest, ARebuildEndingAfterInvalidationWritesNothing) {
  MakeSession("s1", {kUser});
  const std::string md = JoinPath(catalogCacheDir(Dir("s1")), kCatalogMetadataFile);
  fs::remove(md);
  query_->invalidateCatalog("s1");  // counter 1
  // The second argument is the invalidation counter the rebuild started from. With 0 against a
  // current 1 the result is dropped without an error, so only the missing file tells this call
  // from the next one, where the counters agree.
  EXPECT_FALSE(query_->rebuildCatalogMetadata("s1", 0, nullptr));
  EXPECT_FALSE(fs::exists(md));
  EXPECT_FALSE(query_->rebuildCatalogMetadata("s1", 1, nullptr));
  EXPECT_TRUE(fs::exists(md));
  auto info = query_->RefreshMetadata(Context(), "local", "s1");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->metadata_status, "ready");
}

TEST_F(QueryTest, AttachmentsAreFoundInTheHistoryByCanonicalDigest) {
  const std::string bytes(3000, 'p');
  MakeSession("s0", {kUser});
  // The image goes into the content store through s0's directory, but only the history of s1
  // refers to it. Reading works through s1 and is refused through s0: a reference in the session
  // authorizes the read, not having stored the bytes.
  auto stored = contentStoreForSessionDir(Dir("s0")).PutBytes(Context(), bytes, {"image/png", ""});
  ASSERT_TRUE(stored.ok());
  const std::string ref_json = json::Marshal(*stored).value();
  MakeSession("s1", {R"({"role":"user","id":"m1","content":"see","image_inputs":[{"kind":"attachment",)"
                     R"("attachment":{"v":1,"content":)" +
                     ref_json + R"(,"width":2,"height":2}}]})"});
  std::string upper = stored->digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is trimmed and lower-cased before the lookup. A length of 0 means up to the end, so
  // offset 0 returns all 3000 bytes.
  auto r = query_->ReadSessionAttachment(Context(), "local", "s1", "  " + upper + " ", 0, 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->bytes, bytes);
  EXPECT_EQ(r->total, 3000);
  // An offset at the very end gives an empty result that still reports the total; 3001 lies past
  // the end and is refused.
  auto end = query_->ReadSessionAttachment(Context(), "local", "s1", stored->digest, 3000, 0);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->bytes.empty());
  EXPECT_EQ(end->total, 3000);
  EXPECT_EQ(query_->ReadSessionAttachment(Context(), "local", "s1", stored->digest, 3001, 0).error().Message(),
            "session: invalid or oversized attachment range");
  EXPECT_EQ(query_->ReadSessionAttachment(Context(), "local", "s1", "xyz", 0, 0).error().Message(),
            "session: attachment digest is invalid");
  EXPECT_EQ(query_->ReadSessionAttachment(Context(), "local", "s0", stored->digest, 0, 0).error().Message(),
            "session: attachment is not authorized for this session");

  // Referenced only by a queued inbox item of s0: readable until the item
  // leaves the inbox.
  const std::string inbox = JoinPath(Dir("s0"), "inbox");
  fs::create_directories(JoinPath(inbox, "blobs"));
  const std::string body = R"({"displayText":"a","rawText":"a","submitText":"a","imageInputs":[{"kind":"attachment",)"
                           R"("attachment":{"v":1,"content":)" +
                           ref_json + R"(,"width":2,"height":2}}]})";
  testutil::WriteAll(JoinPath(inbox, "blobs/i1.json"), body);
  // The checksum is computed from the blob text, so editing body needs no matching change here.
  testutil::WriteAll(JoinPath(inbox, "manifest.json"),
                     R"({"schemaVersion":3,"items":[{"id":"i1","blobName":"i1","intent":"followup",)"
                     R"("state":"queued","checksum":")" +
                         Sha256Hex(body) + R"("}]})");
  auto queued = query_->ReadSessionAttachment(Context(), "local", "s0", stored->digest, 10, 5);
  ASSERT_TRUE(queued.ok()) << queued.error().Message();
  EXPECT_EQ(queued->bytes, "ppppp");
  // Only the manifest entry is removed; the blob file and the stored image stay on disk. Access
  // ends all the same, because it follows the items listed in the manifest.
  testutil::WriteAll(JoinPath(inbox, "manifest.json"), R"({"schemaVersion":3,"items":[]})");
  EXPECT_EQ(query_->ReadSessionAttachment(Context(), "local", "s0", stored->digest, 0, 0).error().Message(),
            "session: attachment is not authorized for this session");
}

TEST_F(QueryTest, IdleGuardRunsOnlyWithoutAWriter) {
  MakeSession("s1", {kUser});
  int calls = 0;
  auto count = [&]() -> Error {
    calls++;
    return {};
  };
  // An unknown session is not an error: the result is false and the callback does not run, which
  // is why the count after the next call is 1.
  auto unknown = query_->WhileIdle(Context(), "nope", count);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  auto idle = query_->WhileIdle(Context(), "s1", count);
  ASSERT_TRUE(idle.ok()) << idle.error().Message();
  EXPECT_TRUE(*idle);
  EXPECT_EQ(calls, 1);

  // The open binding is the writer that makes the session busy. The guard then reports false
  // without an error and skips the callback.
  auto binding = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(binding.ok());
  auto busy = query_->WhileIdle(Context(), "s1", count);
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  EXPECT_FALSE(*busy);
  EXPECT_EQ(calls, 1);

  auto rt = (*binding)->Runtime();
  // Unlike WhileIdle, this call goes ahead with the runtime open, and a null callback is accepted
  // as nothing to do.
  auto first = query_->BeforeFirstExecution(Context(), rt, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(*first);
  ASSERT_TRUE(query_->BeforeFirstExecution(Context(), rt, count).ok());
  EXPECT_EQ(calls, 2);

  tw::testing::TempDir other_root;
  // The second service has the same host name but another root, so the refusal depends on which
  // catalog owns the runtime and not on the name. TearDown knows only service_, so this one is
  // shut down here.
  auto other = *Service::NewService("local", std::make_shared<FilesystemPersistence>(other_root.path()));
  EXPECT_EQ(other->Query()->BeforeFirstExecution(Context(), rt, count).error().Message(),
            "session: startup maintenance requires the owning catalog");
  (void)other->Shutdown(Context());
  ASSERT_FALSE((*binding)->Release(Context()));
}

TEST_F(QueryTest, HistoryMasksSecretsAndCatalogStateNamesTheSmallestFailure) {
  MakeSession("s1", {testutil::MessageJSON("m1", "user", "token sk-live-abcdefgh123")});
  // The secret is registered after the message was written, so the log holds the plain text and
  // the masking happens when the history is read.
  secrets::RememberValues({{"tok", "sk-live-abcdefgh123"}});
  auto history = query_->History(Context(), "local", "s1");
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].content, "token [secret:tok]");

  // Session b is created before a and is also the first to fail, through Stat. The reported error
  // must still be that of the first listed entry, so it does not depend on the order in which
  // failures were recorded.
  MakeSession("b", {kUser});
  MakeSession("a", {kUser});
  query_->SetMetadataOnly(true);
  // Headers of other sessions (a header that does not decode is set aside
  // and the session listed).
  const std::string other =
      R"({"schemaVersion":1,"sessionId":"x","createdAt":"2026-01-01T00:00:00Z","cwd":"","origin":"new"})";
  testutil::WriteAll(JoinPath(Dir("b"), kHeaderFile), other);
  testutil::WriteAll(JoinPath(Dir("a"), kHeaderFile), other);
  ASSERT_FALSE(query_->Stat(Context(), "local", "b").ok());
  auto page = query_->List(Context(), "", 0);
  ASSERT_TRUE(page.ok());
  const CatalogState st = query_->CatalogState();
  EXPECT_EQ(st.failed, 2);
  EXPECT_EQ(st.last_error, page->sessions[0].error);
  // Invalidating a session also drops its recorded failure, so the count goes from 2 to 1 and only
  // b remains.
  query_->invalidateCatalog("a");
  EXPECT_EQ(query_->CatalogState().failed, 1);
}

}  // namespace
}  // namespace tw::session
