/*
 * Drives the search index end to end: messages are written to a real session log, the database is
 * brought up to date from that log, and pages are read back and compared. A search reads only the
 * database, so a test that appends to the log must build again before it can see the change. The
 * cases cover matching, paging while the log grows, replaced and retracted messages, and when a
 * database is kept, advanced or rebuilt.
 */
#include "session/search_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "projectiondb/db.h"
#include "session/history_test_util.h"
#include "sqliteuri/sqliteuri.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::MessageJSON;
using testutil::StoreRoot;
using testutil::WrittenSession;

// SetUp only computes the database path, so the first Ensure of a test builds from nothing. store_
// is declared before ws_, so the session writer is destroyed before the store it writes to.
class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = std::make_unique<WrittenSession>(*store_.persistence, "s1");
    path_ = searchIndexPath(store_.root, "s1");
  }

  // Checks the full-text index after each build, so an advance that leaves it out of step with its
  // documents fails here and not later as a missing hit. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  void Ensure() {
    Error err = ensureSearchIndex(Context(), ws_->dir, "s1", path_);
    ASSERT_FALSE(err) << err.Message();
    ExpectFtsIntact();
  }
  void ExpectFtsIntact() {
    auto uri = sqliteuri::Disk(path_);
    ASSERT_TRUE(uri.ok());
    auto db = projectiondb::DB::Open(*uri, 1, 1);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // The rank value 1 makes FTS5 compare the index with its content table as well, not only check
    // its own structure. A mismatch comes back as an error of the INSERT.
    Error err = (*db)->Exec(Context(), "INSERT INTO documents_fts(documents_fts, rank) VALUES('integrity-check', 1)");
    EXPECT_FALSE(err) << err.Message();
    (*db)->Close();
  }
  // A limit of 0 asks for the default page size. On an error the failure is recorded and an empty
  // page returned, so the missing value is never touched.
  SearchHistoryPage Search(std::string_view q, std::string_view cursor = "", int limit = 0) {
    auto p = readSearchPage(Context(), path_, "s1", q, cursor, limit);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : SearchHistoryPage{};
  }
  // Keeps the order of the hits, so comparing with a literal list also checks that the newest
  // message comes first.
  std::vector<std::string> Ids(const SearchHistoryPage& p) {
    std::vector<std::string> ids;
    for (const auto& h : p.hits) ids.push_back(h.message_id);
    return ids;
  }
  std::string Generation() {
    auto md = readSearchIndexMetadata(Context(), path_);
    EXPECT_TRUE(md.ok()) << md.error().Message();
    return md.ok() ? md->generation : "";
  }

  StoreRoot store_;
  std::unique_ptr<WrittenSession> ws_;
  std::string path_;
};

// A trigram index can only narrow queries of three or more characters, so shorter ones are
// scanned, and both ways must obey the same matching rule. For example " ab " is trimmed to "ab"
// and finds m4 before the older m1, but not m2, which holds only "ABC".
TEST_F(SearchIndexTest, MatchingIsExactCaseSensitiveSubstring) {
  ws_->Message("m1", "user", "abc def");
  ws_->Message("m2", "assistant", "ABC xyz");
  ws_->Message("m3", "user", R"(say a"b now)");
  ws_->Message("m4", "user", "ab");
  Ensure();
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {" ab ", {"m4", "m1"}},                      // scan: two characters
      {"abc", {"m1"}},                             // index; "ABC" is another text
      {"ABC", {"m2"}},        {R"(a"b)", {"m3"}},  // a quote inside the phrase
      {"xyz def", {}},                             // no document holds both words in that order
      {"c d", {"m1"}},        {"\xC3\xA9t", {}},   // two code points, three bytes: scanned
  };
  for (const Case& c : cases) {
    SearchHistoryPage p = Search(c.query);
    EXPECT_EQ(p.status, "ready");
    EXPECT_EQ(Ids(p), c.want) << c.query;
  }
  // Four messages make four events, so the index covers sequence 4 and a search without a cursor
  // takes that as its snapshot. m1 is the first message and the first event, hence position 1 and
  // sequence 1.
  SearchHistoryPage p = Search("abc");
  EXPECT_EQ(p.coverage_sequence, 4u);
  EXPECT_EQ(p.snapshot_sequence, 4u);
  ASSERT_EQ(p.hits.size(), 1u);
  EXPECT_EQ(p.hits[0].position, 1);
  EXPECT_EQ(p.hits[0].role, "user");
  EXPECT_EQ(p.hits[0].event_sequence, 1u);
}

TEST_F(SearchIndexTest, PagesLimitsAndCursors) {
  std::vector<Event> events;
  for (int i = 1; i <= 250; ++i) {
    events.push_back(WrittenSession::MakeEvent(
        "message/complete", testutil::MessagePayload("m" + std::to_string(i), "user", "needle " + std::to_string(i))));
  }
  ws_->Append(events);
  Ensure();
  // Of the 250 matches, limit 0 yields the default of 50, and a limit of 1000 is cut to 200.
  EXPECT_EQ(Search("needle", "", 0).hits.size(), 50u);
  EXPECT_EQ(Search("needle", "", 1000).hits.size(), 200u);

  // Positions 250 down to 151 fill the first page, so its cursor carries 151 and the second page
  // starts at m150. That page ends at m51, which leaves exactly 50 hits for the third.
  SearchHistoryPage first = Search("needle", "", 100);
  ASSERT_TRUE(first.has_more);
  EXPECT_EQ(first.hits.front().message_id, "m250");
  // The log grows: the cursor keeps its snapshot.
  ws_->Message("m251", "user", "needle late");
  Ensure();
  SearchHistoryPage second = Search("needle", first.next_cursor, 100);
  EXPECT_EQ(second.status, "ready");
  EXPECT_EQ(second.snapshot_sequence, 250u);
  EXPECT_EQ(second.hits.front().message_id, "m150");
  SearchHistoryPage third = Search("needle", second.next_cursor, 100);
  EXPECT_EQ(third.hits.size(), 50u);
  EXPECT_FALSE(third.has_more);
  EXPECT_TRUE(third.next_cursor.empty());
  // Exactly `limit` hits and nothing after: no cursor.
  SearchHistoryPage exact = Search("needle late", "", 1);
  EXPECT_EQ(exact.hits.size(), 1u);
  EXPECT_FALSE(exact.has_more);

  // A cursor of another query, a padded one, garbage, and every cursor after
  // a rebuild are stale.
  for (const std::string& bad : {first.next_cursor + "=", std::string("!!"), std::string("e30")}) {
    SearchHistoryPage p = Search("needle", bad);
    EXPECT_EQ(p.status, "stale_cursor") << bad;
    EXPECT_TRUE(p.hits.empty());
  }
  // This cursor is well formed, but it carries the digest of "needle", which does not match that
  // of "needl".
  EXPECT_EQ(Search("needl", first.next_cursor).status, "stale_cursor");
  // The rebuild gives the database a new generation, so the old cursor no longer fits although
  // query and log are unchanged. The stale answer still reports how far the index reaches, here
  // 251 events.
  ASSERT_FALSE(rebuildSearchIndex(Context(), ws_->dir, "s1", path_));
  ExpectFtsIntact();
  SearchHistoryPage stale = Search("needle", first.next_cursor);
  EXPECT_EQ(stale.status, "stale_cursor");
  EXPECT_EQ(stale.coverage_sequence, 251u);

  auto c = decodeSearchHistoryCursor(first.next_cursor);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->query_digest, Sha256Hex("needle"));
  EXPECT_EQ(c->projection, 4);
  EXPECT_EQ(c->before_position, 151);
  EXPECT_TRUE(Is(decodeSearchHistoryCursor("%%").error(), ErrInvalidSearchCursor));
}

TEST_F(SearchIndexTest, UpsertsRetractsAndReplacementsAtSnapshots) {
  ws_->Message("m1", "user", "original words");
  ws_->Message("m2", "assistant", "keep me");
  Ensure();
  const std::string generation = Generation();
  const uint64_t up = ws_->Upsert("m1", "user", "rewritten words");
  const uint64_t gone = ws_->Retract({"m2"});
  Ensure();  // an advance
  // An unchanged generation shows that the database was advanced in place; a rebuild would have
  // made a new one.
  EXPECT_EQ(Generation(), generation);
  EXPECT_TRUE(Ids(Search("original")).empty());
  EXPECT_EQ(Ids(Search("rewritten")), std::vector<std::string>{"m1"});
  EXPECT_TRUE(Ids(Search("keep")).empty());
  (void)up;
  (void)gone;

  // The replacement supplies a whole new message list: r1 and r2 take positions 1 and 2, so m3
  // lands on 3. r1 carries the sequence of the replacing event.
  const uint64_t replaced =
      ws_->Replace({MessageJSON("r1", "user", "summary text"), MessageJSON("r2", "assistant", "fresh")});
  ws_->Message("m3", "user", "after words");
  Ensure();
  SearchHistoryPage words = Search("words");
  EXPECT_EQ(Ids(words), std::vector<std::string>{"m3"});
  EXPECT_EQ(words.hits[0].position, 3);  // positions restart after the replacement
  EXPECT_EQ(Search("summary").hits[0].position, 1);
  EXPECT_EQ(Search("summary").hits[0].event_sequence, replaced);

  // The rebuilt index answers the same.
  ASSERT_FALSE(rebuildSearchIndex(Context(), ws_->dir, "s1", path_));
  EXPECT_EQ(Ids(Search("words")), std::vector<std::string>{"m3"});
  EXPECT_TRUE(Ids(Search("keep")).empty());
}

// The first page takes m4 and m3. The replacement then removes all four messages from the current
// view, yet their documents must survive for the older snapshot, so the cursor still reaches m2
// and m1.
TEST_F(SearchIndexTest, OldSnapshotPagesThroughOldMessages) {
  for (int i = 1; i <= 4; ++i) ws_->Message("m" + std::to_string(i), "user", "older text " + std::to_string(i));
  Ensure();
  SearchHistoryPage first = Search("older", "", 2);
  ASSERT_TRUE(first.has_more);
  ws_->Replace({MessageJSON("r1", "user", "older summary")});
  Ensure();
  EXPECT_EQ(Ids(Search("older")), std::vector<std::string>{"r1"});
  SearchHistoryPage rest = Search("older", first.next_cursor, 2);
  EXPECT_EQ(Ids(rest), (std::vector<std::string>{"m2", "m1"}));
}

TEST_F(SearchIndexTest, MissingOrDamagedIndexIsRebuiltWithSameHits) {
  ws_->Message("m1", "user", "alpha beta");
  ws_->Message("m2", "user", "beta gamma");
  Ensure();
  const auto want = Ids(Search("beta"));
  ASSERT_EQ(want.size(), 2u);
  fs::remove(path_);
  Ensure();
  EXPECT_EQ(Ids(Search("beta")), want);
  // These bytes are no SQLite database, so the build has to treat the file like a missing one and
  // start again from the log.
  store_.tmp.WriteFile(fs::relative(path_, store_.tmp.path()).string(), std::string(8192, 'x'), 0600);
  Ensure();
  EXPECT_EQ(Ids(Search("beta")), want);
}

TEST_F(SearchIndexTest, LogReplacedWithEqualSizeIsRebuilt) {
  // A second store holds a session of the same id whose log has the same
  // size but other text.
  // The texts carry padding whose length is steered towards the size of the
  // first log until one matches: the other fields of a frame (times,
  // identifiers) vary, and frames are compressed, so a given padding lands
  // within a few bytes of the target and each try has a fair chance.
  ws_->Message("m1", "user", "needle-one " + std::string(40, 'p'));
  const std::string log = JoinPath(ws_->dir, kLogFile);
  const auto want = static_cast<int64_t>(fs::file_size(log));
  std::vector<std::unique_ptr<StoreRoot>> others;
  std::string twin_dir;
  int64_t pad = 40;
  for (int attempt = 0; attempt < 160 && twin_dir.empty(); ++attempt) {
    // The stores are held until the test ends, because twin_dir points into one of them.
    others.push_back(std::make_unique<StoreRoot>());
    WrittenSession twin(*others.back()->persistence, "s1");
    twin.Message("m1", "user", "needle-two " + std::string(static_cast<size_t>(pad), 'p'));
    twin.Close();
    const auto got = static_cast<int64_t>(fs::file_size(JoinPath(twin.dir, kLogFile)));
    if (got == want) twin_dir = twin.dir;
    // Shifts the padding by the size difference: a log 3 bytes too long at padding 40 leads to 37
    // on the next try. The clamp keeps the length from going negative.
    pad = std::clamp<int64_t>(pad + (want - got), 0, 200);
  }
  ASSERT_FALSE(twin_dir.empty()) << "no log of equal size";
  Ensure();
  ASSERT_EQ(Ids(Search("needle-one")), std::vector<std::string>{"m1"});
  struct stat before{};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  ws_->Close();
  // Copying beside the target and renaming puts a different file, with its own inode, under the
  // old name.
  for (const char* name : {"events.frames", "storage.identity.json"}) {
    fs::copy_file(JoinPath(twin_dir, name), JoinPath(ws_->dir, std::string(name) + ".new"));
    fs::rename(JoinPath(ws_->dir, std::string(name) + ".new"), JoinPath(ws_->dir, name));
  }
  // Even the modification time is the old one.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  // Size and modification time now equal the indexed ones, so only the identity of the file and of
  // its storage can reveal the swap.
  Ensure();
  EXPECT_TRUE(Ids(Search("needle-one")).empty());
  EXPECT_EQ(Ids(Search("needle-two")), std::vector<std::string>{"m1"});
}

TEST_F(SearchIndexTest, MessageWithoutIdFailsAndKeepsTheIndex) {
  ws_->Message("m1", "user", "stable text");
  Ensure();
  const std::string generation = Generation();
  // The replacement message has no id, so it cannot be indexed. The failed build must leave the
  // old database in place: same generation, and m1 still found although the log has since replaced
  // it.
  ws_->Replace({R"({"role":"user","content":"no id"})"});
  Error err = ensureSearchIndex(Context(), ws_->dir, "s1", path_);
  EXPECT_TRUE(Is(err, ErrSearchNoStableID)) << err.Message();
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Ids(Search("stable")), std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace tw::session
