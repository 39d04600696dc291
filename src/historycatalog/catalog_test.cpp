/*
 * Drives the history catalog against a real session store in a temporary directory and checks the
 * SQLite index it builds from the sessions. Sessions are written and closed through the session
 * service, taken into the index by a direct reconcile or by the work queue followed by Flush, then
 * checked through Search or by SQL on the catalog's own database. A fake clock fixes the times the
 * catalog records, and the access struct lets tests hold the index lock, change the size cap and
 * count full reads. The document tests need no store: they feed parsed messages straight to the
 * splitting, truncating and digest functions.
 */
#include "historycatalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "historycatalog/internal.h"
#include "projectiondb/projectiondb.h"
#include "provider/message.h"
#include "secrets/mask.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::historycatalog {

struct CatalogTestAccess {
  // Returned by reference so a test can hold it and stall indexing while the queue stays usable.
  static Mutex& indexMu(Catalog& c) { return c.indexMu_; }
  // Counts waiting entries only: a session the worker has already taken off is not included. It
  // takes mu_ itself, so the caller must not hold that lock.
  static size_t queued(Catalog& c) {
    std::lock_guard lock(c.mu_);
    return c.queue_.size();
  }
  // True while the root is marked for a new scan, which is what a refused enqueue leaves behind.
  static bool dirty(Catalog& c, const std::string& root) {
    std::lock_guard lock(c.mu_);
    return c.dirtyRoots_.count(root) > 0;
  }
  // The handle is the catalog's own, so tests see its rows and can also alter them to set up
  // states that are hard to reach otherwise.
  static std::shared_ptr<projectiondb::DB> db(Catalog& c) { return c.db_; }
  // Runs one size pass on the calling thread, so a test need not wait for the timer.
  static void govern(Catalog& c) { c.governSize(Background()); }
  // Changes the cap after opening, because the tests derive it from the size of a file that must
  // first be filled.
  static void setMaxBytes(Catalog& c, int64_t n) { c.opts_.MaxBytes = n; }
  // The counter runs over the life of one catalog, so tests compare running totals: 2 after two
  // first reads, 3 after one more.
  static uint64_t fullReads(Catalog& c) { return c.full_reads_.load(); }
  // Runs the paging loop over a fake listing. The collected refs are dropped, as only the error
  // matters here.
  static Error listWith(Catalog& c, const Root& root, const Catalog::ListFunc& list) {
    Catalog::RefMap refs;
    return c.currentPathsFrom(root, list, refs).error();
  }
};

namespace {

namespace fs = std::filesystem;
using A = CatalogTestAccess;

// Builds one message as JSON. The id comes from a counter shared by the whole process, so two
// messages with the same role and content still differ. The extra text is raw JSON members without
// a leading comma.
std::string Msg(std::string_view role, std::string_view content, std::string_view extra = "") {
  static std::atomic<int> next{0};
  json::Writer w;
  w.BeginObject();
  w.Key("role").String(role);
  w.Key("id").String("m" + std::to_string(++next));
  w.Key("content").String(content);
  w.EndObject();
  std::string out = w.str();
  // The insertion point is just before the closing brace: {"role":"tool",...} with "name":"bash"
  // becomes {"role":"tool",...,"name":"bash"}.
  if (!extra.empty()) out.insert(out.size() - 1, std::string(",") + std::string(extra));
  return out;
}

session::Event Ev(std::string kind, std::string payload) {
  session::Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = JoinPath(dir_.path(), "store");
    fs::create_directories(store_);
    service_ = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(store_));
    query_ = service_->Query();
  }
  // The catalog is closed before the service shuts down, because its roots read sessions through
  // the query object that came from that service.
  void TearDown() override {
    // Null when a test has closed and reset the catalog itself, or never opened one.
    if (catalog_) {
      EXPECT_FALSE(catalog_->Close(Background()));
    }
    (void)service_->Shutdown(Background());
    secrets::ResetForTesting();
  }
  // Writes one batch of message/complete events to a new or an existing session, then flushes and
  // closes it, so the store holds the whole change before a scan looks. A failed ASSERT leaves
  // only this helper, not the calling test.
  void Append(const std::string& id, const std::vector<std::string>& messages, bool create) {
    std::shared_ptr<session::Runtime> rt;
    std::shared_ptr<session::ClientBinding> binding;
    if (create) {
      session::CreateOptions o;
      o.session_id = id;
      o.cwd = "/work/src";
      auto made = service_->Create(Background(), o);
      ASSERT_TRUE(made.ok()) << made.error().Message();
      rt = *made;
    } else {
      auto b = service_->Open(Background(), "local", id);
      ASSERT_TRUE(b.ok()) << b.error().Message();
      // Only the reopening path gets a binding. It must be kept until the append is done and is
      // released below, before the session is closed.
      binding = *b;
      rt = binding->Runtime();
    }
    session::Batch b;
    // The counter gives every batch of a test its own operation id, even when the same session is
    // appended to twice.
    b.operation_id = "op-" + std::to_string(++ops_);
    for (const std::string& m : messages) b.events.push_back(Ev("message/complete", R"({"message":)" + m + "}"));
    auto appended = rt->Session()->Append(Background(), b);
    ASSERT_TRUE(appended.ok()) << appended.error().Message();
    ASSERT_FALSE(rt->Session()->Flush(Background()).error);
    if (binding) {
      ASSERT_FALSE(binding->Release(Background()));
    }
    ASSERT_FALSE(service_->Close(Background(), "local", id));
  }
  void MakeSession(const std::string& id, const std::vector<std::string>& messages) { Append(id, messages, true); }
  // The path has to be the store that the query reads; the catalog refuses a root where the two
  // differ.
  Root MakeRoot() {
    Root r;
    r.Query = query_;
    r.Path = store_;
    r.Source = "global";
    r.Scope = "global";
    return r;
  }
  // Fills in only what the caller left out. The default path is the same each time, so a second
  // call within a test reopens the file the first one left.
  void OpenCatalog(Options o = {}) {
    if (o.Path.empty() && !o.InMemory) o.Path = JoinPath(dir_.path(), "cache", "v1.sqlite");
    if (!o.Now) o.Now = &clock_;
    auto opened = Open(Background(), std::move(o));
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    catalog_ = *opened;
  }
  std::string Dir(const std::string& id) { return JoinPath(store_, id); }
  // A failed query yields -1, which no row count can equal, so the caller's comparison fails too.
  int64_t Count(const std::string& sql, const std::vector<projectiondb::Value>& args = {}) {
    auto n = A::db(*catalog_)->QueryInt(Background(), sql, args);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? *n : -1;
  }
  // A failed query yields its message in angle brackets, so the mismatch printed by the caller
  // shows the cause.
  std::string Text(const std::string& sql, const std::vector<projectiondb::Value>& args = {}) {
    auto t = A::db(*catalog_)->QueryText(Background(), sql, args);
    return t.ok() ? *t : "<" + t.error().Message() + ">";
  }
  // An error gives an empty list but is recorded as a failure first, so a test that expects no
  // hits cannot pass because the search broke.
  std::vector<Candidate> Search(SearchRequest req) {
    auto r = catalog_->Search(Background(), req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->Items : std::vector<Candidate>{};
  }

  // Declared first and so destroyed last: the store and the index file outlive the service and the
  // catalog that use them. The clock likewise outlives the catalog, which holds a pointer to it.
  testing::TempDir dir_;
  FakeClock clock_;
  std::string store_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<session::Query> query_;
  CatalogPtr catalog_;
  int ops_ = 0;
};

TEST_F(CatalogTest, SchemaIsCreatedAndBlankPathsAreInMemory) {
  OpenCatalog();
  EXPECT_EQ(catalog_->Status().Mode, "disk");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('history_state', 'history_roots', "
                  "'history_sources', 'history_documents', 'history_fts', 'idx_history_sources_scope_activity', "
                  "'idx_history_documents_source')"),
            7);
  EXPECT_EQ(Count("SELECT tokenizer_version FROM history_state WHERE id = 1"), 1);
  EXPECT_EQ(Count("SELECT MAX(version) FROM schema_migrations"), 1);

  // Opened directly rather than through OpenCatalog. A path of three spaces is not empty, yet it
  // selects memory mode and is reported as an empty path.
  Options blank;
  blank.Path = "   ";
  blank.Now = &clock_;
  auto mem = Open(Background(), blank);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ((*mem)->Status().Mode, "memory");
  EXPECT_EQ((*mem)->Status().Path, "");
  EXPECT_EQ((*mem)->options().QueueCapacity, 1024);
  EXPECT_EQ((*mem)->options().MissingGrace, std::chrono::seconds(30));
  EXPECT_EQ((*mem)->options().ReconcileInterval, std::chrono::minutes(5));
  EXPECT_FALSE((*mem)->Close(Background()));
  EXPECT_FALSE((*mem)->Close(Background()));  // the same outcome again

  // The static form accepts a null catalog and answers with a degraded status, so callers without
  // a catalog need no branch of their own.
  EXPECT_EQ(Catalog::StatusOf(nullptr).LastError, "history catalog unavailable");
  EXPECT_EQ(Catalog::StatusOf(nullptr).State, "degraded");
}

// Stored text is only searchable with the tokenizer that indexed it, so a version mismatch empties
// all four tables instead of converting them.
TEST_F(CatalogTest, AnOtherTokenizerVersionEmptiesTheIndexAtOpen) {
  MakeSession("s1", {Msg("user", "deploy the canary")});
  OpenCatalog();
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  const uint64_t rev = catalog_->Status().Revision;
  ASSERT_GT(Count("SELECT COUNT(*) FROM history_documents"), 0);
  // Plays the part of an index written under another tokenizer version; the current one is 1.
  ASSERT_FALSE(A::db(*catalog_)->Exec(Background(), "UPDATE history_state SET tokenizer_version = 2"));
  ASSERT_FALSE(catalog_->Close(Background()));
  catalog_.reset();

  OpenCatalog();
  // The wipe counts as one revision on top of the stored number. The counter does not restart, so
  // a reader holding the old revision can tell that the content changed.
  EXPECT_EQ(catalog_->Status().Revision, rev + 1);
  EXPECT_EQ(Count("SELECT tokenizer_version FROM history_state"), 1);
  for (const char* t : {"history_fts", "history_documents", "history_sources", "history_roots"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
}

// One message can yield several documents, and part numbers count within a kind: two tool calls
// give tool_input/0 and tool_input/1 beside assistant_text/0.
TEST(HistoryDocumentsTest, KindsOfMessages) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> kinds;  // "kind/part"
  };
  // Tool text is an error as well as output when it begins with an error or blocked prefix,
  // leading blanks and case aside, or reports a denied permission. "all fine, error: none" has the
  // word too late and stays plain output. Text without a letter or digit and system messages give
  // nothing.
  const std::vector<Case> cases = {
      {"user", Msg("user", "fix the build"), {"user_text/0"}},
      {"tool error", Msg("tool", "  ERROR: x", R"("name":"bash")"), {"tool_error/0", "tool_output/0"}},
      {"blocked", Msg("tool", "Blocked: not here", R"("name":"bash")"), {"tool_error/0", "tool_output/0"}},
      {"permission", Msg("tool", "cat: Permission denied", R"("name":"bash")"), {"tool_error/0", "tool_output/0"}},
      {"error later", Msg("tool", "all fine, error: none", R"("name":"bash")"), {"tool_output/0"}},
      {"punctuation", Msg("user", "?!..."), {}},
      {"assistant with calls",
       Msg("assistant", "running",
           R"("tool_calls":[{"id":"c1","name":"bash","arguments":"{\"command\":\"ls\"}"},)"
           R"({"id":"c2","name":"grep","arguments":"{}"}])"),
       {"assistant_text/0", "tool_input/0", "tool_input/1"}},
      {"system", Msg("system", "you are"), {}},
  };
  for (const Case& c : cases) {
    provider::Message m;
    auto v = json::Value::Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.name;
    ASSERT_FALSE(provider::ReadJson(*v, m)) << c.name;
    Messages list = {std::make_shared<provider::Message>(m)};
    std::vector<std::string> got;
    // The order is compared as well, so the error document has to come before the output document
    // of the same message.
    for (const internal::indexedDocument& d : internal::documents(list)) {
      got.push_back(d.kind + "/" + std::to_string(d.part));
    }
    EXPECT_EQ(got, c.kinds) << c.name;
  }
}

// The digest is hashed a message at a time; it is the digest of the whole
// compact text, as stored digests were made.
TEST(HistoryDocumentsTest, TheContentDigestIsTheDigestOfTheWholeText) {
  // Starts with one empty list. Each round copies the last list and adds a message, giving lists
  // of 0, 1, 2 and 3 messages, so the empty array and the commas between elements are both
  // covered.
  std::vector<Messages> lists(1);
  for (const std::string& json : {Msg("user", "fix the build"), Msg("assistant", "done \"quoted\" \u00e9"),
                                  Msg("tool", "ok", R"("name":"bash")")}) {
    provider::Message m;
    auto v = json::Value::Parse(json);
    ASSERT_TRUE(v.ok());
    ASSERT_FALSE(provider::ReadJson(*v, m));
    Messages next = lists.back();
    next.push_back(std::make_shared<provider::Message>(m));
    lists.push_back(std::move(next));
  }
  for (const Messages& list : lists) {
    for (const uint64_t sequence : {uint64_t{0}, uint64_t{42}}) {
      // Spells out the text that is hashed, such as {"Sequence":42,"Messages":[...]}. Key order
      // and the absence of spaces are part of the digest; changing either would make every stored
      // digest differ.
      json::Writer w;
      w.BeginObject();
      w.Key("Sequence").Uint(sequence);
      w.Key("Messages").BeginArray();
      for (const auto& m : list) provider::WriteJson(w, *m);
      w.EndArray();
      w.EndObject();
      EXPECT_EQ(ContentDigest(sequence, list), Sha256Hex(w.str())) << list.size() << " messages";
    }
  }
}

// The limit is 8192 bytes: longer text keeps its first 6144 and last 2048 bytes around the marker.
TEST(HistoryDocumentsTest, LongToolTextsKeepHeadAndTailWithoutCuttingCharacters) {
  const std::string marker = "\n\u2026[truncated]\u2026\n";
  // Counted in bytes: two newlines, two three-byte ellipses and the 11 characters of [truncated]
  // make 19.
  ASSERT_EQ(marker.size(), 19u);
  std::string text = std::string(10000, 'a');
  std::string cut = internal::truncateToolText(text);
  EXPECT_EQ(cut, std::string(6144, 'a') + marker + std::string(2048, 'a'));
  // Exactly 8192 bytes is still within the limit and comes back unchanged, without a marker.
  EXPECT_EQ(internal::truncateToolText(std::string(8192, 'b')), std::string(8192, 'b'));

  // "é" (2 bytes) across byte 6144 of the head and the first byte of the tail.
  std::string mixed =
      std::string(6143, 'a') + "\u00e9" + std::string(10000 - 6145 - 2049, 'b') + "\u00e9" + std::string(2047, 'c');
  // The tail would start at offset 10000 - 2048 = 7952, the second byte of the later two-byte
  // character. The head would end after the first byte of the earlier one.
  ASSERT_EQ(mixed.size(), 10000u);
  cut = internal::truncateToolText(mixed);
  // Both halves shrink rather than grow at a split character: the head from 6144 to 6143 bytes,
  // the tail from 2048 to 2047.
  EXPECT_EQ(cut, std::string(6143, 'a') + marker + std::string(2047, 'c'));
}

TEST_F(CatalogTest, UnchangedSessionsTakeNoRevisionAndATitleChangeReindexes) {
  MakeSession("s1", {Msg("user", "deploy the canary"), Msg("assistant", "deployed")});
  OpenCatalog();
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources WHERE health = 'ok'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_fts"), 2);
  const int64_t docs_rev = Count("SELECT revision FROM history_state");
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  // One revision for the scan's sweep, none for the unchanged session.
  EXPECT_EQ(Count("SELECT revision FROM history_state"), docs_rev + 1);

  ASSERT_FALSE(service_->SetTitle(Background(), {"local", "s1"}, "Canary rollout"));
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(Text("SELECT custom_title FROM history_sources WHERE path = ?", {Dir("s1")}), "Canary rollout");
  // Three more than the first scan: one for the second scan's sweep, one for indexing the new
  // title and one for the third scan's sweep.
  EXPECT_EQ(Count("SELECT revision FROM history_state"), docs_rev + 3);
  auto cur = ReadCurrent(Background(), *query_, {"local", "s1"});
  ASSERT_TRUE(cur.ok());
  // The stored digest has to equal the one computed from a fresh read, since comparing the two is
  // how an index row is matched to the session's current content.
  EXPECT_EQ(Text("SELECT content_digest FROM history_sources WHERE path = ?", {Dir("s1")}), cur->Digest);
  EXPECT_EQ(cur->Digest.size(), 64u);
}

TEST_F(CatalogTest, AScanReadsAgainOnlyWhatChanged) {
  MakeSession("s1", {Msg("user", "deploy the canary")});
  MakeSession("s2", {Msg("user", "roll back")});
  OpenCatalog();
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(A::fullReads(*catalog_), 2u);
  const int64_t rev = Count("SELECT revision FROM history_state");

  // The store's listing vouches for both: neither is read, both are seen.
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(A::fullReads(*catalog_), 2u);
  EXPECT_EQ(Count("SELECT revision FROM history_state"), rev + 1);
  // A session that was not read must still be stamped with the root's latest scan generation, or
  // it could not be told from one that has gone from the store.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources s JOIN history_roots r ON r.path = s.root "
                  "WHERE s.health = 'ok' AND s.seen_generation = r.scan_generation"),
            2);

  // Another writer appends to s2: it alone is read and indexed again.
  Append("s2", {Msg("assistant", "rolled the release back")}, false);
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  // Two first reads plus one for s2; s1 is still vouched for by the listing.
  EXPECT_EQ(A::fullReads(*catalog_), 3u);
  auto cur = ReadCurrent(Background(), *query_, {"local", "s2"});
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  EXPECT_EQ(Text("SELECT content_digest FROM history_sources WHERE path = ?", {Dir("s2")}), cur->Digest);
  SearchRequest req;
  req.Query = "release";
  EXPECT_EQ(Search(req).size(), 1u);

  // A source whose last read failed is read again, and so is a queued
  // session, which searchers queue when they find it out of step.
  ASSERT_FALSE(A::db(*catalog_)->Exec(Background(), "UPDATE history_sources SET health = 'corrupt' WHERE path = ?",
                                      {Dir("s1")}));
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(A::fullReads(*catalog_), 4u);
  EXPECT_EQ(Text("SELECT health FROM history_sources WHERE path = ?", {Dir("s1")}), "ok");
  // An explicit enqueue forces a read even though s1 has not changed, which takes the count from 4
  // to 5.
  ASSERT_TRUE(catalog_->EnqueuePath(Dir("s1"), MakeRoot()));
  ASSERT_FALSE(catalog_->Flush(Background()));
  EXPECT_EQ(A::fullReads(*catalog_), 5u);
}

TEST_F(CatalogTest, QueueCollapsesDuplicatesAndOverflowMarksTheRoot) {
  for (const char* id : {"s1", "s2"}) MakeSession(id, {Msg("user", std::string("deploy ") + id)});
  Options o;
  o.QueueCapacity = 1;
  OpenCatalog(o);
  const Root root = MakeRoot();
  ASSERT_TRUE(catalog_->RegisterRoot(root));
  ASSERT_FALSE(catalog_->Flush(Background()));
  // Made after the root's first scan has finished, so the index can learn of s3 only through the
  // queue or another scan.
  MakeSession("s3", {Msg("user", "deploy s3")});
  {
    // The worker is held at the index lock with s1 taken off the queue.
    std::unique_lock hold(A::indexMu(*catalog_));
    ASSERT_TRUE(catalog_->EnqueuePath(Dir("s1"), root));
    // Waits until the worker has taken s1. Before that, s1 would fill the single slot and s2 would
    // be the one refused.
    ASSERT_TRUE(testing::Eventually([&] { return A::queued(*catalog_) == 0; }));
    EXPECT_TRUE(catalog_->EnqueuePath(Dir("s2"), root));
    // The duplicate is accepted although the queue is full, because it joins the waiting entry and
    // needs no slot; the count stays at 1.
    EXPECT_TRUE(catalog_->EnqueuePath(Dir("s2"), root));
    EXPECT_EQ(A::queued(*catalog_), 1u);
    // With s2 in the only slot, s3 is refused. The root is marked dirty in its place, so the
    // session is not lost, only found later by a scan.
    EXPECT_FALSE(catalog_->EnqueuePath(Dir("s3"), root));
    EXPECT_TRUE(A::dirty(*catalog_, store_));
    // Sessions lie directly under the root, so a path one level deeper is refused whatever room
    // the queue has.
    EXPECT_FALSE(catalog_->EnqueuePath(JoinPath(Dir("s1"), "nested"), root));
  }
  // With the lock free again, this drains s1 and s2 and also scans the dirty root, which is how s3
  // becomes the third healthy source.
  ASSERT_FALSE(catalog_->Flush(Background()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources WHERE health = 'ok'"), 3);
  EXPECT_EQ(catalog_->Status().Pending, 0);
}

// A session made after its root's scan and indexed on its own counts in the
// total as in the indexed count: the index is never more than complete.
TEST_F(CatalogTest, ASessionIndexedAfterTheScanCountsInTheTotal) {
  for (const char* id : {"s1", "s2"}) MakeSession(id, {Msg("user", std::string("deploy ") + id)});
  OpenCatalog();
  const Root root = MakeRoot();
  ASSERT_TRUE(catalog_->RegisterRoot(root));
  ASSERT_FALSE(catalog_->Flush(Background()));
  EXPECT_EQ(catalog_->Status().Indexed, 2);
  EXPECT_EQ(catalog_->Status().Total, 2);
  MakeSession("s3", {Msg("user", "deploy s3")});
  // Goes through the queue, so no scan recounts the root. The total has to rise from 2 to 3 with
  // the indexed count, or the status would read 3 of 2.
  ASSERT_TRUE(catalog_->EnqueuePath(Dir("s3"), root));
  ASSERT_FALSE(catalog_->Flush(Background()));
  const Status s = catalog_->Status();
  EXPECT_EQ(s.Indexed, 3);
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.Pending, 0);
}

TEST_F(CatalogTest, RootsAreValidatedAndCountedPendingOnce) {
  OpenCatalog();
  Root other = MakeRoot();
  // This root carries a valid query, but for a different directory, so registering and reconciling
  // both refuse it.
  other.Path = JoinPath(dir_.path(), "elsewhere");
  EXPECT_FALSE(catalog_->RegisterRoot(other));
  EXPECT_EQ(catalog_->ReconcileRoot(Background(), other).Message(),
            "history: current session query required for catalog root");
  // Keeps the worker from finishing the scan, so the root is still pending when the status is
  // read. The lock is released at the end of the test body, before TearDown closes the catalog.
  std::unique_lock hold(A::indexMu(*catalog_));
  EXPECT_TRUE(catalog_->RegisterRoot(MakeRoot()));
  EXPECT_TRUE(catalog_->RegisterRoot(MakeRoot()));
  EXPECT_EQ(catalog_->Status().Pending, 1);
}

TEST_F(CatalogTest, ARemovedSessionIsMissingThenSweptAfterTheGrace) {
  MakeSession("s1", {Msg("user", "deploy the canary")});
  MakeSession("s2", {Msg("user", "keep me")});
  OpenCatalog();
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  ASSERT_FALSE(service_->Delete(Background(), {"local", "s1"}));
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(Text("SELECT health FROM history_sources WHERE path = ?", {Dir("s1")}), "missing");
  // The clock has not moved since the scan, so the recorded time can be compared exactly.
  EXPECT_EQ(Count("SELECT missing_since FROM history_sources WHERE path = ?", {Dir("s1")}), UnixMillis(clock_.Now()));
  SearchRequest req;
  req.Query = "canary";
  // A missing session is hidden from search at once; the grace period only delays the removal of
  // its rows.
  EXPECT_TRUE(Search(req).empty());

  // One second short of the default grace of 30 seconds, so the row has to stay.
  clock_.Advance(std::chrono::seconds(29));
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources WHERE path = ?", {Dir("s1")}), 1);
  // Now 29 + 1 = 30 seconds, and reaching the grace exactly is enough. It also shows that the scan
  // at 29 seconds kept the first missing time; a restarted one would be just 1 second old.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources WHERE path = ?", {Dir("s1")}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_documents WHERE source_path = ?", {Dir("s1")}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_fts"), 1);
  EXPECT_EQ(Text("SELECT health FROM history_sources WHERE path = ?", {Dir("s2")}), "ok");
}

TEST_F(CatalogTest, AListingWhoseCursorRepeatsFails) {
  OpenCatalog();
  auto list = [](const std::string& cursor) -> Result<session::SessionPage> {
    session::SessionPage p;
    // The first page leads to "b", and page "b" leads to itself. Without a check for a repeated
    // cursor the paging loop would never end.
    p.next_cursor = cursor.empty() ? "b" : cursor;
    return p;
  };
  EXPECT_EQ(A::listWith(*catalog_, MakeRoot(), list).Message(), "history: catalog cursor did not advance");
  // The failure is also kept in the status, where callers that did not start the scan can see it.
  EXPECT_EQ(catalog_->Status().LastError, "history: catalog cursor did not advance");
}

TEST_F(CatalogTest, SearchLimitsFiltersAndKeysetPages) {
  std::vector<std::string> many;
  // One session with 260 matches, more than the largest page, so the limits below are reached by
  // the cap and not by a lack of hits.
  for (int i = 0; i < 260; ++i) many.push_back(Msg("user", "deploy step"));
  MakeSession("big", many);
  for (int i = 0; i < 12; ++i) MakeSession("s" + std::to_string(i), {Msg("user", "deploy canary")});
  OpenCatalog();
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));

  SearchRequest req;
  req.Query = "deploy";
  EXPECT_EQ(Search(req).size(), 50u);
  // A limit of 500 is lowered to 200 without an error; an unset limit means 50.
  req.Limit = 500;
  EXPECT_EQ(Search(req).size(), 200u);

  // Equal ranks page in (path, message, part, id) order without repeats or gaps.
  SearchRequest canary;
  canary.Query = "canary";
  std::vector<int64_t> all;
  // Visits each match without paging and gives the reference order that the pages are compared
  // with. Returning an empty error lets the visit go on.
  ASSERT_FALSE(catalog_->CaptureSearch(
      Background(),
      [&](const Candidate& c) {
        all.push_back(c.RowID);
        return Error();
      },
      canary));
  ASSERT_EQ(all.size(), 12u);
  std::vector<int64_t> paged;
  canary.Limit = 5;
  // Twelve hits at five a page come as 5, 5 and 2, and the empty fourth page ends the loop.
  for (;;) {
    std::vector<Candidate> page = Search(canary);
    if (page.empty()) break;
    for (const Candidate& c : page) paged.push_back(c.RowID);
    const Candidate& last = page.back();
    // The cursor carries every sort field. The twelve texts are alike and so rank equally; with
    // the rank alone, the next page could not tell where among them the last one stopped.
    canary.After = SearchCursor{last.Rank, last.SessionPath, last.MessageIndex, last.PartIndex, last.RowID};
  }
  EXPECT_EQ(paged, all);

  SearchRequest none;
  none.Query = "deploy";
  // An empty list is a filter that nothing passes, unlike an unset one, which does not filter at
  // all.
  none.Paths = std::vector<std::string>{};
  EXPECT_TRUE(Search(none).empty());
  none.Paths = std::vector<std::string>{Dir("s3")};
  EXPECT_EQ(Search(none).size(), 1u);

  SearchRequest blank;
  blank.Query = " ?? ";
  EXPECT_EQ(catalog_->Search(Background(), blank).error().Message(),
            "query must contain at least one letter or number");

  for (const char* health : {"stale", "corrupt", "missing", "evicted"}) {
    // Only the health changes and the documents stay in place, so it is the health filter that has
    // to keep s3 out of the results.
    ASSERT_FALSE(A::db(*catalog_)->Exec(Background(), "UPDATE history_sources SET health = ? WHERE path = ?",
                                        {std::string(health), Dir("s3")}));
    // After the paging loop the cursor stands past the last hit. Searching with it would return
    // nothing and leave the check below without a candidate, so a request without a cursor is
    // used.
    for (const Candidate& c : Search(canary.After ? SearchRequest{.Query = "canary"} : canary)) {
      EXPECT_NE(c.SessionPath, Dir("s3")) << health;
    }
  }
}

TEST_F(CatalogTest, CoversCurrentQueuesWhatIsBehind) {
  MakeSession("s1", {Msg("user", "deploy")});
  OpenCatalog();
  // Nothing asked for is covered, even before a root is registered.
  EXPECT_TRUE(*catalog_->CoversCurrent(Background(), {}));
  ASSERT_TRUE(catalog_->RegisterRoot(MakeRoot()));
  ASSERT_FALSE(catalog_->Flush(Background()));
  auto info = query_->Stat(Background(), "local", "s1");
  ASSERT_TRUE(info.ok());
  auto cur = ReadCurrent(Background(), *query_, {"local", "s1"});
  ASSERT_TRUE(cur.ok());
  EXPECT_TRUE(*catalog_->CoversCurrent(Background(), {cur->Info}));

  Append("s1", {Msg("assistant", "deployed")}, false);
  // Read again because the info describes the session as it was at the time of reading; the
  // earlier one would not show the append.
  cur = ReadCurrent(Background(), *query_, {"local", "s1"});
  // The false answer has a side effect: the session is queued, so the Flush below is enough to
  // bring it in step without another enqueue.
  EXPECT_FALSE(*catalog_->CoversCurrent(Background(), {cur->Info}));
  ASSERT_FALSE(catalog_->Flush(Background()));
  EXPECT_TRUE(*catalog_->CoversCurrent(Background(), {cur->Info}));
}

TEST_F(CatalogTest, PurgeRemovesSourceDocumentsAndFullTextRows) {
  MakeSession("s1", {Msg("user", "deploy"), Msg("user", "again")});
  std::vector<std::string> reasons;
  std::mutex reasons_mu;
  Options o;
  // Guarded by a mutex because revisions can be reported from the catalog's worker as well as from
  // the calling thread.
  o.OnRevision = [&](const Status&, const std::vector<std::string>&, const std::string& reason) {
    std::lock_guard lock(reasons_mu);
    reasons.push_back(reason);
  };
  OpenCatalog(o);
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  // The trailing slash must not matter: the path is brought to the stored form before rows are
  // matched.
  ASSERT_FALSE(catalog_->Purge(Background(), Dir("s1") + "/"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_documents"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_fts"), 0);
  std::lock_guard lock(reasons_mu);
  // One entry for the session, not one for each of its two messages, then the scan's own sweep and
  // the purge, in that order.
  EXPECT_EQ(reasons, (std::vector<std::string>{"source-indexed", "reconcile", "purge"}));
}

TEST_F(CatalogTest, TheGovernorEvictsTheOldestAndWipesFarPastTheCap) {
  for (char c = 'a'; c <= 'h'; ++c) {
    std::string words;
    // Each session gets 400 words of its own, such as wa0 to wa399, so it takes up its own share
    // of the full-text index and evicting it frees space.
    for (int i = 0; i < 400; ++i) words += std::string("w") + c + std::to_string(i) + " ";
    MakeSession(std::string("s-") + c, {Msg("user", words)});
  }
  std::vector<std::string> reasons;
  std::mutex reasons_mu;
  Options o;
  o.OnRevision = [&](const Status&, const std::vector<std::string>&, const std::string& reason) {
    std::lock_guard lock(reasons_mu);
    reasons.push_back(reason);
  };
  OpenCatalog(o);
  ASSERT_TRUE(catalog_->RegisterRoot(MakeRoot()));
  ASSERT_FALSE(catalog_->Flush(Background()));
  // Settles the file before it is measured: the log is folded in, VACUUM drops free pages, and the
  // second checkpoint folds in what VACUUM itself wrote.
  ASSERT_FALSE(A::db(*catalog_)->Exec(Background(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_FALSE(A::db(*catalog_)->Exec(Background(), "VACUUM"));
  ASSERT_FALSE(A::db(*catalog_)->Exec(Background(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  const int64_t size = internal::historyDBFileSize(catalog_->options().Path);
  ASSERT_GT(size, 0);

  // 1.5 times the cap: the oldest sessions go until about 80% of it.
  A::setMaxBytes(*catalog_, size * 100 / 150);
  A::govern(*catalog_);
  std::vector<std::string> health;
  for (char c = 'a'; c <= 'h'; ++c) {
    health.push_back(Text("SELECT health FROM history_sources WHERE path = ?", {Dir(std::string("s-") + c)}));
  }
  EXPECT_EQ(health.front(), "evicted");
  EXPECT_EQ(health.back(), "ok");
  // Evicted sessions are a prefix of the activity order.
  EXPECT_TRUE(std::is_sorted(health.begin(), health.end(),
                             [](const std::string& x, const std::string& y) { return x == "evicted" && y == "ok"; }));
  // An evicted session keeps its source row as a record of the eviction, but none of its
  // documents.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_documents d JOIN history_sources s ON s.path = d.source_path "
                  "WHERE s.health = 'evicted'"),
            0);
  SearchRequest req;
  // This word occurs only in the oldest session, which is the first to go.
  req.Query = "wa1";
  EXPECT_TRUE(Search(req).empty());
  {
    std::lock_guard lock(reasons_mu);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "evict"), reasons.end());
  }

  // Far past the cap: everything goes and the roots are scanned again.
  ASSERT_FALSE(A::db(*catalog_)->Exec(Background(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  // A third of the size makes the file about three times its cap, beyond the factor of two at
  // which eviction gives way to a full wipe.
  A::setMaxBytes(*catalog_, internal::historyDBFileSize(catalog_->options().Path) / 3);
  A::govern(*catalog_);
  {
    std::lock_guard lock(reasons_mu);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "rebuild-oversize"), reasons.end());
  }
  ASSERT_FALSE(catalog_->Flush(Background()));
  // All eight are back, including the evicted ones: the wipe removed their marks along with the
  // rows, and the new scan read every session afresh.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources WHERE health = 'ok'"), 8);
}

TEST_F(CatalogTest, AFileFarPastItsCapIsWipedAtOpen) {
  MakeSession("s1", {Msg("user", "deploy the canary")});
  OpenCatalog();
  const std::string path = catalog_->options().Path;
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  ASSERT_FALSE(catalog_->Close(Background()));
  catalog_.reset();

  std::mutex mu;
  std::vector<std::string> reasons;
  Options o;
  o.Path = path;
  o.OnRevision = [&](const Status&, const std::vector<std::string>&, const std::string& reason) {
    std::lock_guard lock(mu);
    reasons.push_back(reason);
  };
  // Up to twice the cap the file stays as it is (the governor's timer
  // evicts from it later).
  int64_t size = internal::historyDBFileSize(path);
  ASSERT_GT(size, 0);
  // Rounded up so that twice the cap is never below the size: 4097 bytes gives 2049, and 4098
  // still covers it. Rounding down would give 4096 and cross the line.
  o.MaxBytes = (size + 1) / 2;
  OpenCatalog(o);
  ASSERT_FALSE(catalog_->Close(Background()));  // waits for a wipe task, if any
  catalog_.reset();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(reasons.empty());
  }

  // Measured again, since opening and closing the catalog may have changed the file.
  size = internal::historyDBFileSize(path);
  o.MaxBytes = size / 3;
  OpenCatalog(o);
  // The wipe runs as a task after Open has returned, so the test waits for its revision before
  // counting rows.
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return std::find(reasons.begin(), reasons.end(), "rebuild-oversize") != reasons.end();
  }));
  // No root was registered with this catalog, so nothing is scanned again and the tables stay
  // empty.
  for (const char* t : {"history_fts", "history_documents", "history_sources", "history_roots"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
}

TEST_F(CatalogTest, RebuildReplacesTheFileAndKeepsItWhenARootFails) {
  MakeSession("s1", {Msg("user", "deploy the canary")});
  OpenCatalog();
  const std::string path = catalog_->options().Path;
  ASSERT_FALSE(catalog_->ReconcileRoot(Background(), MakeRoot()));
  ASSERT_FALSE(catalog_->Close(Background()));
  catalog_.reset();

  Root bad = MakeRoot();
  bad.Path = JoinPath(dir_.path(), "elsewhere");
  Options o;
  o.Path = path;
  // Rebuild gets these options directly, without the defaults of OpenCatalog, so the clock has to
  // be set here.
  o.Now = &clock_;
  // The good root comes first and can be read, yet one failing root is enough to give up the whole
  // replacement.
  auto [failed_status, failed] = Rebuild(Background(), {MakeRoot(), bad}, o);
  EXPECT_EQ(failed.Message(),
            "populate projection replacement: history: current session query required for catalog root");
  EXPECT_EQ(failed_status.State, "");
  OpenCatalog(o);
  // The old file is still in place with its one session; the partly filled replacement never took
  // over.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history_sources"), 1);
  // Closed before the next rebuild, which puts another file at this path.
  ASSERT_FALSE(catalog_->Close(Background()));
  catalog_.reset();

  MakeSession("s2", {Msg("user", "second")});
  auto [status, err] = Rebuild(Background(), {MakeRoot()}, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.Mode, "disk");
  // Counts s2, which was added after the old index was built, so the new file was filled from the
  // store and not copied from the old one.
  EXPECT_EQ(status.Indexed, 2);
  EXPECT_EQ(status.Pending, 0);
}

}  // namespace
}  // namespace tw::historycatalog
