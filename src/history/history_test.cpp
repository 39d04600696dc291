/*
 * Tests the search over saved sessions from the stores on disk to the text the tool returns. A
 * typical test saves sessions through Store, makes a searcher, waits until the shared catalog is
 * open and flushed, and then checks hits or output. The catalog is shared state, so the fixture
 * points it at a database in its own temporary directory before a test and resets it afterwards.
 * Tests of opening, closing and rebuilding put in their own open function, some of them with
 * notifications that hold the open at a chosen moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "history/indexed.h"
#include "history/searcher.h"
#include "history/tool.h"
#include "provider/message.h"
#include "secrets/mask.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::history {
namespace {

namespace fs = std::filesystem;

// Returns one message as JSON text. The counter is shared by the whole test program, so messages
// get different ids (m1, m2 and so on) even across sessions and stores.
std::string Msg(std::string_view role, std::string_view content) {
  static std::atomic<int> next{0};
  json::Writer w;
  w.BeginObject();
  w.Key("role").String(role);
  w.Key("id").String("m" + std::to_string(++next));
  w.Key("content").String(content);
  w.EndObject();
  return w.str();
}

// One session store in a directory of its own. Append closes the session it wrote, so a searcher
// works from saved sessions and a later Append can open the same one again.
struct Store {
  std::string root;
  std::shared_ptr<session::Service> service;
  // Numbers the batches, which gives each Append on this store its own operation id.
  int ops = 0;

  explicit Store(std::string dir) : root(std::move(dir)) {
    fs::create_directories(root);
    service = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  }
  ~Store() { (void)service->Shutdown(Background()); }
  // Writes the messages as one batch, into a new session or, with create false, into the existing
  // one. A failed ASSERT returns from this helper only: the test is marked as failed but runs on.
  void Append(const std::string& id, const std::vector<std::string>& messages, bool create = true) {
    std::shared_ptr<session::Runtime> rt;
    // Set on the reopening path only. It is held while its runtime is in use and released before
    // the session is closed.
    std::shared_ptr<session::ClientBinding> binding;
    if (create) {
      session::CreateOptions o;
      o.session_id = id;
      o.cwd = "/work/src";
      auto made = service->Create(Background(), o);
      ASSERT_TRUE(made.ok()) << made.error().Message();
      rt = *made;
    } else {
      auto b = service->Open(Background(), "local", id);
      ASSERT_TRUE(b.ok()) << b.error().Message();
      binding = *b;
      rt = binding->Runtime();
    }
    session::Batch b;
    b.operation_id = "op-" + std::to_string(++ops);
    for (const std::string& m : messages) {
      session::Event e;
      e.kind = "message/complete";
      // The message is spliced in as it stands, so it must already be JSON, as Msg returns it:
      // {"role":"user",...} becomes {"message":{"role":"user",...}}.
      e.payload = json::RawMessage(R"({"message":)" + m + "}");
      b.events.push_back(std::move(e));
    }
    ASSERT_TRUE(rt->Session()->Append(Background(), b).ok());
    ASSERT_FALSE(rt->Session()->Flush(Background()).error);
    if (binding) {
      ASSERT_FALSE(binding->Release(Background()));
    }
    ASSERT_FALSE(service->Close(Background(), "local", id));
  }
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = JoinPath(dir_.path(), "cache", "history.sqlite");
    // Copied into the lambda because the manager calls it after SetUp has returned, and on a
    // thread of its choosing.
    const std::string path = db_path_;
    internal::ResetManager([path](const Context& ctx, historycatalog::Options o) {
      o.Path = path;
      return historycatalog::Open(ctx, std::move(o));
    });
  }
  // The catalog was given queries of both services, so the manager is reset before the stores shut
  // those services down.
  void TearDown() override {
    internal::ResetManager();
    project_.reset();
    global_.reset();
    secrets::ResetForTesting();
  }
  // Sessions saved before this call are indexed when it returns: it waits for the catalog to be
  // published and then flushes it. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::shared_ptr<IndexedSearcher> Searcher(LiveSessionFunc live = {}) {
    Source p{project_->service->Query(), "project", {}};
    Source g{global_->service->Query(), "global", {}};
    auto s = NewIndexedSearcher({p, g}, std::move(live));
    EXPECT_TRUE(testing::Eventually([] { return SharedCatalog() != nullptr; }));
    EXPECT_FALSE(FlushSharedCatalog(Background()));
    return s;
  }
  Result<std::string> Run(const tool::ToolPtr& t, std::string_view args) { return t->Execute(Background(), args); }

  // Declared before the stores, whose initializers use its path; members are destroyed in reverse
  // order, so the directory also outlasts them.
  testing::TempDir dir_;
  std::string db_path_;
  std::unique_ptr<Store> project_ = std::make_unique<Store>(JoinPath(dir_.path(), "project"));
  std::unique_ptr<Store> global_ = std::make_unique<Store>(JoinPath(dir_.path(), "global"));
};

// The open function waits for release, so the second registration arrives while the first open
// cannot have finished. Both must be served by that one open.
TEST_F(HistoryTest, TwoRegistrationsBeforeTheOpenOpenOnce) {
  std::atomic<int> opens{0};
  Notification release;
  const std::string path = db_path_;
  internal::ResetManager([&, path](const Context& ctx, historycatalog::Options o) {
    opens++;
    release.Wait();
    o.Path = path;
    return historycatalog::Open(ctx, std::move(o));
  });
  // The trailing slashes here, and the root with a null query and a blank path below, are
  // irregular input that must neither cause another open nor leave work pending.
  historycatalog::Root a{project_->service->Query(), project_->root + "//", "global", "global", ""};
  historycatalog::Root b{global_->service->Query(), global_->root, "global", "global", ""};
  RegisterCatalogRoots({a});
  RegisterCatalogRoots({b, historycatalog::Root{nullptr, "  ", "", "", ""}});
  release.Notify();
  ASSERT_TRUE(testing::Eventually([] { return SharedCatalog() != nullptr; }));
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(internal::OpenAttempts(), 1u);
  ASSERT_FALSE(FlushSharedCatalog(Background()));
  // Both roots were registered before the catalog was published.
  EXPECT_EQ(SharedCatalog()->Status().Pending, 0);
  // No session was saved, so the total is 0 as well as the pending count.
  EXPECT_EQ(SharedCatalog()->Status().Total, 0);
  ASSERT_FALSE(CloseSharedCatalog(Background()));
  EXPECT_EQ(SharedCatalog(), nullptr);
  // Flushing with no catalog open is not an error.
  EXPECT_FALSE(FlushSharedCatalog(Background()));
}

// A searcher that opens the catalog at its first search opens nothing
// before it; that search waits for the open and the indexing, and finds
// the sessions saved before.
TEST_F(HistoryTest, ASearcherOpeningAtTheFirstSearchIndexesThenAndFindsEverySession) {
  project_->Append("p1", {Msg("user", "deploy the canary")});
  global_->Append("g1", {Msg("user", "deploy to staging")});
  Source p{project_->service->Query(), "project", {}};
  Source g{global_->service->Query(), "global", {}};
  // The last argument, true, puts the open off until the first search, so at this point there is
  // no open attempt, no catalog and no database file.
  tool::ToolPtr t = NewIndexedTool(NewIndexedSearcher({p, g}, {}, true));
  EXPECT_EQ(internal::OpenAttempts(), 0u);
  EXPECT_EQ(SharedCatalog(), nullptr);
  EXPECT_FALSE(fs::exists(db_path_));

  // The test does not flush: the search itself must wait until both stores are indexed. The
  // "global" scope takes in the project's sessions too, so p1 and g1 are both expected.
  Result<std::string> out = Run(t, R"({"operation":"search","query":"deploy","scope":"global"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(internal::OpenAttempts(), 1u);
  EXPECT_TRUE(out->starts_with("History search results for \"deploy\":")) << *out;
  EXPECT_NE(out->find("session_id=p1"), std::string::npos) << *out;
  EXPECT_NE(out->find("session_id=g1"), std::string::npos) << *out;
  // A later search opens nothing again.
  ASSERT_TRUE(Run(t, R"({"operation":"search","query":"canary"})").ok());
  EXPECT_EQ(internal::OpenAttempts(), 1u);
}

TEST_F(HistoryTest, SearchFindsBothStoresAndFormatsHits) {
  project_->Append("p1", {Msg("user", "deploy the canary"), Msg("assistant", "deployed")});
  global_->Append("g1", {Msg("user", "deploy to staging")});
  auto searcher = Searcher();
  tool::ToolPtr t = NewIndexedTool(searcher);
  EXPECT_EQ(t->Name(), "history");
  EXPECT_TRUE(t->ReadOnly());

  // Blanks around the operation name are accepted, but its letter case counts: "Search" is refused
  // in the table below.
  Result<std::string> out = Run(t, R"({"operation":" search ","query":"deploy","scope":"global"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->starts_with("History search results for \"deploy\":\n\n1. score=")) << *out;
  EXPECT_NE(out->find("session_id=p1"), std::string::npos) << *out;
  EXPECT_NE(out->find("session_id=g1"), std::string::npos) << *out;
  EXPECT_NE(out->find("source=global"), std::string::npos);
  const size_t id = out->find("catalog_id: ");
  ASSERT_NE(id, std::string::npos);
  // "catalog_id: " has 12 characters, so the value starts at id + 12. It must be 64 lower-case hex
  // digits, and the line break checked below shows that it is no longer than that.
  const std::string hex = out->substr(id + 12, 64);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_EQ(out->at(id + 12 + 64), '\n');

  // The default scope is the project's own sessions.
  out = Run(t, R"({"operation":"search","query":"deploy"})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->find("session_id=g1"), std::string::npos) << *out;
  EXPECT_NE(out->find("source=project"), std::string::npos) << *out;

  struct Case {
    std::string args;
    std::string error;
  };
  // The rows stop at different checks, and the whole message must match. In the two "around" rows
  // the first has no index, while the second gives index 0, which counts as present and so gets as
  // far as the check for the ids.
  for (const Case& c : std::vector<Case>{
           {R"({"operation":"search","query":"deploy","scope":"Global"})", R"(scope must be "project" or "global")"},
           {R"({"operation":"search","query":"deploy","kind":["tool"]})", R"(unknown kind "tool")"},
           {R"({"operation":"Search"})", R"(unknown operation "Search")"},
           {R"({"operation":"  "})", "operation is required"},
           {R"({"operation":"around"})", "message_index is required for operation=around"},
           {R"({"operation":"around","message_index":0})",
            "catalog_id, session_id and content_digest from a search hit are required"},
           {R"({"operation":"search","query":"?!"})", "query must contain at least one letter or number"},
       }) {
    Result<std::string> r = Run(t, c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error().Message(), c.error) << c.args;
  }
  // The text is cut off in the middle of an array, so it fails as JSON before any field is looked
  // at. Only the start of the message is compared.
  EXPECT_TRUE(Run(t, "[1").error().Message().starts_with("invalid arguments: "));
}

TEST_F(HistoryTest, AroundReadsNearbyMessagesOfAHit) {
  project_->Append("p1", {Msg("user", "first"), Msg("assistant", "deploy done"), Msg("user", "thanks")});
  global_->Append("g1", {Msg("user", "other")});
  auto searcher = Searcher();
  auto hits = searcher->Search(Background(), SearchRequest{"deploy", "project", {}, "", 0});
  ASSERT_TRUE(hits.ok()) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  const Hit& h = (*hits)[0];
  tool::ToolPtr t = NewIndexedTool(searcher);
  // The ids come from the hit, as a model would copy them from the search output.
  const std::string args = R"({"operation":"around","catalog_id":")" + h.CatalogID + R"(","session_id":"p1",)" +
                           R"("content_digest":")" + h.ContentDigest + R"(","message_index":1})";
  Result<std::string> out = Run(t, args);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Message 1 is the hit; its neighbours 0 and 2 come with it, which here is the whole session.
  EXPECT_EQ(*out,
            "History around p1 message_index=1:\n\n[0 user]\nfirst\n\n[1 assistant]\ndeploy done\n\n[2 user]\nthanks");
  // The digest ties a hit to the content it was found in. With a different one the request is
  // refused, although the catalog id and the session are right.
  AroundRequest stale{h.CatalogID, "p1", std::string(64, '0'), 1, 0, 0};
  EXPECT_EQ(searcher->Around(Background(), stale).error().Message(), "history: stale search hit; search again");
  // Three messages have the indexes 0 to 2, so 3 is the first one past the end. The digest is the
  // right one, so the range check is what answers.
  AroundRequest past{h.CatalogID, "p1", h.ContentDigest, 3, 0, 0};
  EXPECT_EQ(searcher->Around(Background(), past).error().Message(), "message_index is outside session length");
}

TEST_F(HistoryTest, AChangedSessionIsDroppedQueuedAndReportedAsBuilding) {
  project_->Append("p1", {Msg("user", "deploy the canary")});
  global_->Append("g1", {Msg("user", "unrelated")});
  auto searcher = Searcher();
  tool::ToolPtr t = NewIndexedTool(searcher);
  // Adds to p1 after it was indexed, so that the index no longer matches the saved session.
  project_->Append("p1", {Msg("assistant", "later")}, false);
  Result<std::string> out = Run(t, R"({"operation":"search","query":"deploy"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->starts_with("History index is still building (")) << *out;
  // The old text of p1 would still match, but a hit from an outdated index entry is dropped. The
  // notice above it tells the caller that the empty result is not final.
  EXPECT_NE(out->find("No saved session history matched \"deploy\"."), std::string::npos) << *out;
  EXPECT_EQ(searcher->IndexStatus().State, "building");
  // The search queued p1 for indexing again; once that is done, the same query finds it.
  ASSERT_FALSE(FlushSharedCatalog(Background()));
  out = Run(t, R"({"operation":"search","query":"deploy"})");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->starts_with("History search results for")) << *out;
}

// The session the search is made from moves on as its turn runs: that its
// index trails it leaves the search complete.
TEST_F(HistoryTest, TheLiveSessionTrailingItsIndexLeavesTheSearchComplete) {
  project_->Append("p1", {Msg("user", "deploy the canary")});
  project_->Append("p2", {Msg("user", "what did we deploy?")});
  global_->Append("g1", {Msg("user", "unrelated")});
  // The callback names p2 as the live session. The two later appends differ in the session they
  // touch: the one to p2 leaves the state "ready", the one to p1 makes the search incomplete.
  auto searcher = Searcher([] { return std::string("p2"); });
  tool::ToolPtr t = NewIndexedTool(searcher);
  project_->Append("p2", {Msg("assistant", "let me look at the deploy")}, false);
  Result<std::string> out = Run(t, R"({"operation":"search","query":"deploy"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->starts_with("History search results for \"deploy\":")) << *out;
  EXPECT_NE(out->find("session_id=p1"), std::string::npos) << *out;
  EXPECT_EQ(searcher->IndexStatus().State, "ready");
  // Another session that moved on still makes it incomplete (once the
  // refresh the first search queued is done, so that it cannot index the
  // change before the search looks).
  ASSERT_FALSE(FlushSharedCatalog(Background()));
  project_->Append("p1", {Msg("assistant", "deployed")}, false);
  out = Run(t, R"({"operation":"search","query":"deploy"})");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->starts_with("History index is still building (")) << *out;
}

TEST_F(HistoryTest, HostPrefixesAreStrippedFromUserText) {
  // Two tagged blocks and a bracketed marker stand before the user's own words. The hook block
  // contains </other>, a closing tag of another name, which must not end the block early.
  const std::string text =
      "<active-goal id=\"g\">\nship it\n</active-goal>\n<hook-context>\nsaw </other>\n</hook-context>\n"
      "[Plan mode is on] fix the build";
  EXPECT_EQ(internal::stripComposePrefixes(text), "fix the build");
  project_->Append("p1", {Msg("user", text)});
  global_->Append("g1", {Msg("user", "x")});
  auto searcher = Searcher();
  auto hits = searcher->Search(Background(), SearchRequest{"build", "", {}, "", 0});
  ASSERT_TRUE(hits.ok()) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  // The snippet shows that the index holds the stripped text, not just that the helper can strip
  // it.
  EXPECT_EQ((*hits)[0].Snippet, "fix the build");
}

TEST_F(HistoryTest, ACloseDuringTheOpenNeverPublishesItsCatalog) {
  // entered tells the test that the open has begun; release keeps it from finishing until the
  // closing thread has been started.
  Notification entered;
  Notification release;
  const std::string path = db_path_;
  internal::ResetManager([&, path](const Context& ctx, historycatalog::Options o) {
    entered.Notify();
    release.Wait();
    o.Path = path;
    return historycatalog::Open(ctx, std::move(o));
  });
  historycatalog::Root root{project_->service->Query(), project_->root, "global", "global", ""};
  RegisterCatalogRoots({root});
  entered.Wait();
  std::atomic<bool> closed{false};
  // The close has its own thread because it may have to wait for the open, and the open cannot
  // finish before this thread calls release.Notify() below.
  std::thread closer([&] {
    EXPECT_FALSE(CloseSharedCatalog(Background()));
    closed = true;
  });
  release.Notify();
  closer.join();
  EXPECT_TRUE(closed.load());
  // This must hold whether the close met the open halfway or came just after it.
  EXPECT_EQ(SharedCatalog(), nullptr);
  // The manager is empty but usable.
  RegisterCatalogRoots({root});
  EXPECT_TRUE(testing::Eventually([] { return SharedCatalog() != nullptr; }));
}

TEST_F(HistoryTest, ARebuildWithAnEndedContextNeitherRebuildsNorReopens) {
  std::atomic<int> rebuilds{0};
  const std::string path = db_path_;
  // Takes a second function this time, which stands in for the rebuild: it counts its calls and
  // reports success without touching the database.
  internal::ResetManager(
      [path](const Context& ctx, historycatalog::Options o) {
        o.Path = path;
        return historycatalog::Open(ctx, std::move(o));
      },
      [&](const Context&, const std::vector<historycatalog::Root>&, historycatalog::Options) {
        rebuilds++;
        return std::make_pair(historycatalog::Status{}, Error());
      });
  historycatalog::Root root{project_->service->Query(), project_->root, "global", "global", ""};
  RegisterCatalogRoots({root});
  ASSERT_TRUE(testing::Eventually([] { return SharedCatalog() != nullptr; }));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context has already ended, so the call returns the cancellation. The checks below show how
  // far it got: the catalog is closed, the rebuild function was not called and the number of opens
  // is still 1.
  EXPECT_TRUE(Is(RebuildSharedCatalog(ctx, {}), kErrCanceled));
  EXPECT_EQ(rebuilds.load(), 0);
  EXPECT_EQ(SharedCatalog(), nullptr);
  EXPECT_EQ(internal::OpenAttempts(), 1u);

  // With a live context the catalog is rebuilt and opened again.
  EXPECT_FALSE(RebuildSharedCatalog(Background(), {}));
  EXPECT_EQ(rebuilds.load(), 1);
  // The rebuild itself opens nothing in this test, so the new catalog comes from the open
  // function, run again after it.
  EXPECT_TRUE(testing::Eventually([] { return SharedCatalog() != nullptr; }));
}

TEST(HistoryFormatTest, HitsAndNoHits) {
  Hit h;
  // Shown as 1.235, that is, rounded to three decimals.
  h.Score = 1.23456;
  h.CatalogID = "c";
  h.SessionID = "s";
  h.ContentDigest = "d";
  h.Source = "project";
  h.MessageIndex = 2;
  h.Kind = "user_text";
  h.Role = "user";
  h.Snippet = "snip";
  EXPECT_EQ(internal::formatHits("a<b", {h}),
            "History search results for \"a\\u003cb\":\n\n1. score=1.235 source=project session_id=s message_index=2 "
            "kind=user_text role=user\n   catalog_id: c\n   content_digest: d\n   snippet: snip\n\n"
            "Use operation=\"around\" with catalog_id, session_id, content_digest and message_index to read nearby "
            "messages.");
  const std::string none = internal::formatHits("x", {});
  EXPECT_TRUE(none.starts_with("No saved session history matched \"x\".\n\n0 results does not prove")) << none;
  // Pins the layout of the notice by its line breaks, as its wording after the opening is not
  // compared.
  EXPECT_EQ(std::count(none.begin(), none.end(), '\n'), 5);
}

}  // namespace
}  // namespace tw::history
