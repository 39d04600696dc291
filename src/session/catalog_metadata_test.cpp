/*
 * Pins down how a session log is folded into catalog metadata, how that metadata is cached on
 * disk, and how message previews are cut. The log tests append generated commits to a session
 * directory and read them back through pages, a scan or a revision of the log. A full projection
 * is the yardstick for the streaming fold, while the reducer test feeds hand-made commits one by
 * one and looks at the metadata between them. Cached metadata is tied to the size and modification
 * time of the log, so a new revision has to be taken after an append.
 */
#include "session/catalog_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "session/errors.h"
#include "session/log_fixture_test_util.h"

namespace tw::session {
namespace {

using testutil::CommitOf;
using testutil::Ev;
using testutil::MessagePayload;

class CatalogMetadataTest : public testutil::SessionDirFixture {};

TEST_F(CatalogMetadataTest, StreamingFoldEqualsTheFullFold) {
  const std::vector<Commit> log = append(testutil::GenerateLog(400, 11));
  const Manifest m = store().Manifest();
  Result<Projection> whole = Project(log);
  ASSERT_TRUE(whole.ok());
  const catalogMetadata want = metadataFromProjection(whole->committed_sequence, m, *whole);
  // Keeps the comparisons below from passing on a trivial log: equality says little if turns and
  // preview are still at their defaults.
  EXPECT_GT(want.turns, 10);
  EXPECT_FALSE(want.preview.empty());

  // Paged, 32 commits at a time.
  catalogSource paged;
  // Only read is set on this source and only scan_catalog on the next, so each run is held to its
  // own way of reaching the commits.
  paged.read = [&](const Context& ctx, uint64_t after, int limit) { return readCommitPage(ctx, dir_, after, limit); };
  Result<catalogMetadata> by_pages = reduceCatalogMetadata(Context(), paged, m);
  ASSERT_TRUE(by_pages.ok()) << by_pages.error().Message();
  EXPECT_EQ(*by_pages, want);

  // And by one scan of the log.
  catalogSource scanned;
  scanned.scan_catalog = [&](const Context& ctx, const std::function<Error(const Commit&)>& visit) {
    return scanCatalogDir(ctx, dir_, visit);
  };
  Result<catalogMetadata> by_scan = reduceCatalogMetadata(Context(), scanned, m);
  ASSERT_TRUE(by_scan.ok()) << by_scan.error().Message();
  EXPECT_EQ(*by_scan, want);
}

TEST_F(CatalogMetadataTest, FileReadsBackUntilTheLogChanges) {
  append(testutil::GenerateLog(5, 1));
  const Manifest m = store().Manifest();
  const std::string cache = catalogCacheDir(dir_);
  EXPECT_EQ(cache, JoinPath(root_->path(), "sessions-v4/.query-cache/s1"));
  catalogMetadata md;
  md.version = 5;
  md.codec = std::string(kFramedCodec);
  md.session_id = "s1";
  // The reader compares this with the time it derives from the manifest, so another value here
  // would make the file stale at once.
  md.created_at = catalogTime(m);
  md.title = "t";
  // An Error converts to true when it carries a failure, hence ASSERT_FALSE for a write that must
  // succeed.
  ASSERT_FALSE(writeCatalogMetadataForSession(cache, dir_, md));
  Result<logRevision> rev = revisionOfLog(dir_);
  ASSERT_TRUE(rev.ok());
  Result<catalogMetadata> back = readCatalogMetadata(cache, *rev, m);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->title, "t");
  // The test never set log_size, so a match shows that the write took the revision from the log
  // itself.
  EXPECT_EQ(back->log_size, rev->size);
  EXPECT_EQ(root_->ReadFile("sessions-v4/.query-cache/s1/catalog-metadata.json").back(), '\n');

  std::vector<Commit> more = testutil::GenerateLog(6, 1);
  // Leaves what follows the first five commits, which are already in the log, so the append
  // continues the log instead of repeating it.
  more.erase(more.begin(), more.begin() + 5);
  append(more);
  Result<logRevision> rev2 = revisionOfLog(dir_);
  ASSERT_TRUE(rev2.ok());
  Result<catalogMetadata> stale = readCatalogMetadata(cache, *rev2, m);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "session: catalog metadata cache is stale");

  // Another version or creation time is stale too.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"version\":5", "\"version\":4"}, {md.created_at, "2001-01-01T00:00:00Z"}}) {
    // With the revision brought up to date, the replaced text is the one thing left that can make
    // the decode report staleness.
    md.log_size = rev2->size;
    md.log_mod_time_ns = rev2->mod_time_ns;
    std::string text = *json::Marshal(md);
    // If the writer stops spelling a field this way, find gives npos and replace throws, so the
    // case cannot pass without having changed anything.
    text.replace(text.find(from), from.size(), to);
    EXPECT_EQ(decodeCatalogMetadata(text, *rev2, m).error().Message(), "session: catalog metadata cache is stale");
  }
}

TEST(CatalogMetadataNoLogTest, MissingLogHasAZeroRevision) {
  tw::testing::TempDir dir;
  Result<logRevision> rev = revisionOfLog(dir.path());
  // A log that is not there is a successful answer with exists false, which a caller can tell
  // apart from a failed lookup.
  ASSERT_TRUE(rev.ok());
  EXPECT_FALSE(rev->exists);
  EXPECT_EQ(rev->size, 0);
}

TEST(CatalogMetadataReducerTest, PreviewsHiddenTurnsAndRepeats) {
  Manifest m;
  m.session_id = "s";
  catalogReducer r;
  const std::string steer =
      "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance for "
      "the current task after completing the current step.]\nmore";
  // One turn with two user messages: h carries the steer text and is passed over, so u alone gives
  // the trimmed preview and the turn count of 1.
  ASSERT_FALSE(r.apply(CommitOf({Ev(1, "turn/start", ""), Ev(2, "message/complete", MessagePayload("h", "user", steer)),
                                 Ev(3, "message/complete", MessagePayload("u", "user", "  real question  ")),
                                 Ev(4, "message/complete", MessagePayload("a", "assistant", "answer")),
                                 Ev(5, "turn/end", R"({"status":"completed"})")},
                                "t1")));
  // Message id a was already seen, so sequence moves on to 6 while result_sequence stays at 5, the
  // end of the turn.
  ASSERT_FALSE(r.apply(CommitOf({Ev(6, "message/complete", MessagePayload("a", "assistant", "repeat"))})));
  catalogMetadata md = r.metadata(m);
  EXPECT_EQ(md.sequence, 6u);
  EXPECT_EQ(md.preview, "real question");
  EXPECT_EQ(md.turns, 1);
  EXPECT_EQ(md.result_sequence, 5u);
  // Retracting u takes away the one user message that counted, and with it the preview, the turn
  // and the result.
  ASSERT_FALSE(r.apply(CommitOf({Ev(7, "message/retract", R"({"messageIds":["u","h"]})")})));
  md = r.metadata(m);
  EXPECT_EQ(md.turns, 0);
  EXPECT_EQ(md.result_sequence, 0u);
  EXPECT_EQ(md.preview, "");

  // A paging reader whose truncated page does not advance is damage.
  catalogSource stuck;
  stuck.read = [](const Context&, uint64_t, int) {
    EventPage page;
    // The flag promises more commits while next stays at 0, so a loop that went by the flag alone
    // would ask for the same page forever.
    page.truncated = true;
    page.next = 0;
    return Result<EventPage>(page);
  };
  Result<catalogMetadata> failed = reduceCatalogMetadata(Context(), stuck, m);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), ErrDamagedStore));
}

TEST(CatalogMessagePreviewTest, Rules) {
  provider::Message m;
  m.role = "user";
  m.content = std::string(300, 'x');
  EXPECT_EQ(catalogMessagePreview(m).size(), 240u);
  m.content = "\xc3\xa9" + std::string(300, 'y');
  EXPECT_EQ(messagePreview(m).size(), 241u);  // 240 characters, one of two bytes
  // Previews are kept with their messages: a re-encoded one has no spare room.
  EXPECT_EQ(messagePreview(m).capacity(), 241u);
  // Exactly 240 code points stay byte for byte (an invalid byte included);
  // a longer text is re-encoded, the invalid byte as U+FFFD.
  m.content = "\xff" + std::string(239, 'z');
  EXPECT_EQ(messagePreview(m), m.content);
  // Now there are 241 code points, so the text is cut: the invalid byte counts as one and grows to
  // three bytes, 239 z follow, and the added z falls off.
  m.content += "z";
  EXPECT_EQ(messagePreview(m), "\xef\xbf\xbd" + std::string(239, 'z'));
  // ASCII up to the cut, and anything after it.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {std::string(240, 'a'), std::string(240, 'a')},
           {std::string(240, 'a') + "\xff", std::string(240, 'a')},
           {std::string(241, 'a') + "\xff\xc3\xa9", std::string(240, 'a')},
           {std::string(239, 'a') + "\xc3\xa9", std::string(239, 'a') + "\xc3\xa9"},
           {std::string(239, 'a') + "\xc3\xa9"
                                    "b",
            std::string(239, 'a') + "\xc3\xa9"},
           {std::string(239, 'a') + "\xff"
                                    "bb",
            std::string(239, 'a') + "\xef\xbf\xbd"},
       }) {
    // The limit counts code points, not bytes: 239 a and one two-byte character fill it exactly,
    // and a b after them is dropped.
    m.content = text;
    EXPECT_EQ(messagePreview(m), want) << text.size();
  }
  m.role = "assistant";
  // Blank content counts as none, so the preview falls back on raw_content and trims it.
  m.content = "  ";
  m.raw_content = "  raw words ";
  EXPECT_EQ(messagePreview(m), "raw words");
  m.role = "user";
  m.raw_content = "";
  m.origin = "host";
  EXPECT_EQ(catalogMessagePreview(m), "");
  m.origin = "";
  // Host-written context gives no preview although the role is user; once raw_content holds typed
  // words, those are shown instead.
  m.content =
      "<session-context version=\"1\">\nThis host-generated snapshot supersedes every earlier session-context "
      "snapshot.\n...</session-context>";
  EXPECT_EQ(messagePreview(m), "");
  m.raw_content = "typed";
  EXPECT_EQ(messagePreview(m), "typed");
}

}  // namespace
}  // namespace tw::session
