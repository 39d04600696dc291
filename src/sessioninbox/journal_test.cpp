#include "sessioninbox/journal.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "gtest/gtest.h"
#include "sessioninbox/inbox.h"
#include "sessioninbox/store.h"
#include "testing/temp_home.h"

namespace tw::sessioninbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRoute = "session-id:s1";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of the journal in dir: its bytes up to the zeros of the room
// made for lines to come.
std::string JournalLines(const std::string& dir) {
  std::string text = ReadAll(JoinPath(dir, "manifest.journal"));
  return text.substr(0, text.find('\0'));
}

EnqueueRequest Prompt(std::string text, std::string key = "") {
  EnqueueRequest r;
  r.Envelope.display_text = std::move(text);
  r.Idempotency = std::move(key);
  return r;
}

std::shared_ptr<Store> Open(const std::string& dir) {
  auto store = Store::OpenAt(kRoute, dir, 0, 0, 0);
  EXPECT_TRUE(store.ok()) << store.error().Message();
  return store.ok() ? *store : nullptr;
}

// A store on dir whose first change wrote the manifest whole: the changes
// after it are journal lines.
std::shared_ptr<Store> OpenStarted(const std::string& dir) {
  auto store = Open(dir);
  if (store) EXPECT_TRUE(store->Enqueue(Prompt("whole manifest")).ok());
  return store;
}

// What a store opened afresh on dir sees, compared with what `live` holds.
void ExpectSameQueue(const std::string& dir, const InboxSnapshot& live) {
  auto fresh = Open(dir);
  ASSERT_TRUE(fresh);
  const InboxSnapshot snap = fresh->CachedSnapshot();
  EXPECT_EQ(snap.revision, live.revision);
  EXPECT_EQ(snap.paused, live.paused);
  ASSERT_EQ(snap.items.size(), live.items.size());
  for (size_t i = 0; i < snap.items.size(); ++i) {
    EXPECT_EQ(snap.items[i], live.items[i]);
    auto read = fresh->ReadItem(snap.items[i].id);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->error) << read->error.Message();
  }
}

// Journal lengths lowered for one test.
struct ShortJournal {
  explicit ShortJournal(int lines) { internal::journalCompactLines = lines; }
  ~ShortJournal() {
    internal::journalCompactLines = 256;
    internal::journalCompactBytes = 1 << 20;
  }
};

TEST(InboxJournalTest, ChangesAreLinesFoldedIntoANewManifestNowAndThen) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  ShortJournal short_journal(5);
  auto store = Open(dir);
  ASSERT_TRUE(store);
  // The first change writes the manifest, and an empty journal beside it.
  auto first = store->Enqueue(Prompt("first", "k1"));
  ASSERT_TRUE(first.ok());
  const std::string manifest_text = ReadAll(JoinPath(dir, "manifest.json"));
  EXPECT_EQ(JournalLines(dir), "");
  // With room made ahead for its lines, which change no file size.
  const auto room = fs::file_size(JoinPath(dir, "manifest.journal"));
  EXPECT_EQ(room, kJournalRoom);
  // The next ones are lines; the manifest stays as it was.
  auto second = store->Enqueue(Prompt("second", "k2"));
  ASSERT_TRUE(second.ok());
  ASSERT_FALSE(store->ClaimItem(first->item_id));
  ASSERT_FALSE(store->AckDequeue(first->item_id));
  EXPECT_EQ(ReadAll(JoinPath(dir, "manifest.json")), manifest_text);
  const std::string journal = JournalLines(dir);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3);
  EXPECT_EQ(fs::file_size(JoinPath(dir, "manifest.journal")), room);
  ExpectSameQueue(dir, store->CachedSnapshot());
  auto fresh = Open(dir);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->LookupReceipt("k1")->item_id, first->item_id);
  EXPECT_EQ(fresh->LookupReceipt("k2")->position, 1);
  auto snap = store->TryFreshSnapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->revision, store->CachedSnapshot().revision);

  // With five lines the next change is folded into a new manifest, and the
  // journal starts again empty.
  std::string last;
  for (int i = 0; i < 3; ++i) {
    auto r = store->Enqueue(Prompt("more " + std::to_string(i)));
    ASSERT_TRUE(r.ok());
    last = r->item_id;
  }
  auto disk = decodeManifest(ReadAll(JoinPath(dir, "manifest.json")));
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->schema_version, 4);
  EXPECT_EQ(disk->revision, store->CachedSnapshot().revision);
  EXPECT_EQ(disk->items.size(), 4u);
  EXPECT_EQ(JournalLines(dir), "");
  ASSERT_FALSE(store->MoveItem(last, 0));
  const std::string after = JournalLines(dir);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
  EXPECT_EQ(store->CachedSnapshot().items[0].id, last);
  ExpectSameQueue(dir, store->CachedSnapshot());
}

TEST(InboxJournalTest, LinesPastTheRoomMadeAheadBringNewRoom) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto store = OpenStarted(dir);
  ASSERT_TRUE(store);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store->Enqueue(Prompt(std::string(20000, 'a' + i))).ok());
  const std::string lines = JournalLines(dir);
  EXPECT_GT(lines.size(), kJournalRoom);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6);
  EXPECT_GT(fs::file_size(JoinPath(dir, "manifest.journal")), lines.size());
  ExpectSameQueue(dir, store->CachedSnapshot());
}

// Commits as quick as journal lines must still reach a listener in order:
// the last snapshot it sees is the latest.
TEST(InboxJournalTest, ListenersSeeTheSnapshotsInCommitOrder) {
  tw::testing::TempDir tmp;
  auto store = Open(tmp.Join("inbox"));
  ASSERT_TRUE(store);
  std::mutex mu;
  std::vector<int64_t> seen;
  store->OnChange([&](const InboxSnapshot& s) {
    std::lock_guard lock(mu);
    seen.push_back(s.revision);
  });
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(store->Enqueue(Prompt("p" + std::to_string(i))).ok());
  const int64_t last = store->CachedSnapshot().revision;
  for (int i = 0; i < 4000; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() == 30) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 30u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), last);
}

TEST(InboxJournalTest, AStoreSeesTheLinesOfAnotherStore) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto a = Open(dir);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Enqueue(Prompt("one")).ok());
  auto b = Open(dir);
  ASSERT_TRUE(b);
  auto two = b->Enqueue(Prompt("two", "k"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(a->Snapshot().items.size(), 2u);
  ASSERT_FALSE(a->ClaimItem(two->item_id));
  ASSERT_FALSE(a->AckDequeue(two->item_id));
  EXPECT_EQ(b->Snapshot().items.size(), 1u);
  EXPECT_EQ(b->LookupReceipt("k")->item_id, two->item_id);
  // The acknowledged body goes once the acknowledgement is flushed.
  a->Close();
  EXPECT_FALSE(fs::exists(JoinPath(dir, "blobs/" + two->item_id + ".json")));
  ExpectSameQueue(dir, b->Snapshot());
}

TEST(InboxJournalTest, ADamagedTailIsCutOffAndLaterLinesFollowWholeOnes) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto store = OpenStarted(dir);
  ASSERT_TRUE(store);
  auto kept = store->Enqueue(Prompt("kept"));
  ASSERT_TRUE(kept.ok());
  const std::string good = JournalLines(dir);
  auto cut = store->Enqueue(Prompt("cut short"));
  ASSERT_TRUE(cut.ok());
  const std::string full = JournalLines(dir);
  store.reset();

  // A line cut short, one with a changed byte, and one after a damaged one:
  // each is the end of the journal.
  const std::string last = full.substr(good.size());
  std::string flipped = last;
  flipped[flipped.size() / 2] ^= 1;
  for (const std::string& tail : {last.substr(0, last.size() / 2), flipped, std::string("x\n") + last}) {
    SCOPED_TRACE(tail.substr(0, 80));
    ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(dir, "manifest.journal"), good + tail, 0600));
    auto reopened = Open(dir);
    ASSERT_TRUE(reopened);
    const auto items = reopened->CachedSnapshot().items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].id, kept->item_id);
    EXPECT_EQ(JournalLines(dir), good);
    EXPECT_EQ(reopened->ReadItem(cut->item_id).error().Message(), "inbox item not found");
    // What was cut off is kept aside.
    std::vector<std::string> kept_aside;
    for (const auto& e : fs::directory_iterator(JoinPath(dir, "quarantine"))) {
      kept_aside.push_back(ReadAll(e.path().string()));
    }
    EXPECT_EQ(kept_aside, std::vector<std::string>{tail});
    fs::remove_all(JoinPath(dir, "quarantine"));
  }
  auto store2 = Open(dir);
  ASSERT_TRUE(store2);
  ASSERT_TRUE(store2->Enqueue(Prompt("after")).ok());
  ExpectSameQueue(dir, store2->CachedSnapshot());
  EXPECT_EQ(store2->CachedSnapshot().items.size(), 3u);
}

TEST(InboxJournalTest, ABodyLivesInItsLineUntilANewManifestGivesItAFile) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  ShortJournal short_journal(3);
  auto store = OpenStarted(dir);
  ASSERT_TRUE(store);
  auto r = store->Enqueue(Prompt("only in the journal"));
  ASSERT_TRUE(r.ok());
  const std::string body = JoinPath(dir, "blobs/" + r->item_id + ".json");
  EXPECT_FALSE(fs::exists(body));
  auto refs = FrozenContentRefs(dir);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  auto fresh = Open(dir);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ReadItem(r->item_id)->envelope.submit_text, "only in the journal");
  // An item enqueued and acknowledged between two manifests never has a file.
  auto passing = store->Enqueue(Prompt("passing"));
  ASSERT_TRUE(passing.ok());
  ASSERT_FALSE(store->SetState(passing->item_id, "running", ""));
  ASSERT_FALSE(store->AckDequeue(passing->item_id));
  EXPECT_FALSE(fs::exists(JoinPath(dir, "blobs/" + passing->item_id + ".json")));
  // The new manifest: the body has its file, and reads the same.
  EXPECT_EQ(JournalLines(dir), "");
  auto disk = decodeManifest(ReadAll(JoinPath(dir, "manifest.json")));
  ASSERT_TRUE(disk.ok());
  ASSERT_EQ(disk->items.size(), 2u);
  EXPECT_EQ(Sha256Hex(ReadAll(body)), disk->items[1].checksum);
  EXPECT_FALSE(fs::exists(JoinPath(dir, "blobs/" + passing->item_id + ".json")));
  EXPECT_EQ(Open(dir)->ReadItem(r->item_id)->envelope.submit_text, "only in the journal");
}

TEST(InboxJournalTest, TheSalvageOfADamagedManifestTakesBodiesFromTheJournal) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  std::string kept;
  {
    auto store = OpenStarted(dir);
    ASSERT_TRUE(store);
    kept = store->Enqueue(Prompt("in the journal"))->item_id;
    auto gone = store->Enqueue(Prompt("acknowledged"));
    ASSERT_TRUE(gone.ok());
    ASSERT_FALSE(store->ClaimItem(gone->item_id));
    ASSERT_FALSE(store->AckDequeue(gone->item_id));
    store->Close();
  }
  tmp.WriteFile("inbox/manifest.json", "{damaged", 0600);
  auto store = Open(dir);
  ASSERT_TRUE(store);
  const InboxSnapshot snap = store->CachedSnapshot();
  EXPECT_TRUE(snap.paused && snap.recovered);
  std::vector<std::string> previews;
  for (const auto& it : snap.items) previews.push_back(it.preview);
  std::sort(previews.begin(), previews.end());
  EXPECT_EQ(previews, (std::vector<std::string>{"in the journal", "whole manifest"}));
  EXPECT_EQ(store->ReadItem(kept)->envelope.submit_text, "in the journal");
}

TEST(InboxJournalTest, AnInboxOfTheOlderFormOpensAndIsWrittenInTheNewOne) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  // As older versions left it: a schema 3 manifest with one queued item and
  // one receipt, its body, and no journal.
  const std::string body = R"({"displayText":"old","rawText":"old","submitText":"old"})";
  const std::string hash(64, 'a');
  tmp.WriteFile("inbox/blobs/old1.json", body, 0600);
  tmp.WriteFile("inbox/manifest.json",
                R"({"schemaVersion":3,"revision":4,"paused":false,"recovered":false,"items":[)"
                R"({"id":"old1","blobName":"old1","intent":"followup","state":"queued","revision":3,)"
                R"("createdAt":"2026-12-01T00:00:00Z","updatedAt":"2026-12-01T00:00:00Z","preview":"old",)"
                R"("byteSize":56,"checksum":")" +
                    Sha256Hex(body) +
                    R"(","idempotencyKey":"live"}],)"
                    R"("idempotency":{"live":"old1"},"idempotencyHashes":{"live":")" +
                    hash + R"("},"receipts":{"gone":{"itemId":"old0","requestHash":")" + hash +
                    R"(","disposition":"acknowledged","completedAt":"2099-01-01T00:00:00Z"}},)"
                    R"("updatedAt":"2026-12-01T00:00:00Z"})",
                0600);
  auto refs = FrozenContentRefs(dir);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  auto store = Open(dir);
  ASSERT_TRUE(store);
  InboxSnapshot snap = store->CachedSnapshot();
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.revision, 4);
  EXPECT_EQ(store->ReadItem("old1")->envelope.submit_text, "old");
  EXPECT_FALSE(fs::exists(JoinPath(dir, "manifest.journal")));

  // The first change writes the manifest whole, in the new form; the next
  // ones are journal lines.
  auto added = store->Enqueue(Prompt("new"));
  ASSERT_TRUE(added.ok());
  auto disk = decodeManifest(ReadAll(JoinPath(dir, "manifest.json")));
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->schema_version, 4);
  EXPECT_EQ(disk->revision, 5);
  EXPECT_EQ(disk->receipts.count("gone"), 1u);
  ASSERT_FALSE(store->ClaimItem("old1"));
  ASSERT_FALSE(store->AckDequeue("old1"));
  EXPECT_EQ(decodeManifest(ReadAll(JoinPath(dir, "manifest.json")))->revision, 5);
  EXPECT_NE(JournalLines(dir), "");
  ExpectSameQueue(dir, store->CachedSnapshot());
  auto fresh = Open(dir);
  EXPECT_EQ(fresh->LookupReceipt("live")->item_id, "old1");
  EXPECT_EQ(fresh->LookupReceipt("gone")->item_id, "old0");

  // Beside a manifest of the older form a journal is ignored, even one whose
  // lines follow it.
  std::string older = ReadAll(JoinPath(dir, "manifest.json"));
  older.replace(older.find("\"schemaVersion\": 4"), 18, "\"schemaVersion\": 3");
  tmp.WriteFile("old2/manifest.json", older, 0600);
  tmp.WriteFile("old2/manifest.journal", JournalLines(dir), 0600);
  fs::copy(JoinPath(dir, "blobs"), tmp.Join("old2/blobs"));
  auto old2 = Open(tmp.Join("old2"));
  ASSERT_TRUE(old2);
  EXPECT_EQ(old2->CachedSnapshot().revision, 5);
  EXPECT_EQ(old2->CachedSnapshot().items.size(), 2u);
}

TEST(InboxJournalTest, AnEnqueueAndItsAcknowledgementFlushTwice) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto store = OpenStarted(dir);
  ASSERT_TRUE(store);
  int fsyncs = 0;
  fileutil::internal::Hooks().fsync = [&](int fd) {
    ++fsyncs;
    return ::fsync(fd);
  };
  // The enqueue's line and the claim's line; the acknowledgement's line is
  // flushed by the next change.
  for (int i = 0; i < 3; ++i) {
    auto r = store->Enqueue(Prompt("p" + std::to_string(i), "k" + std::to_string(i)));
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(store->ClaimItem(r->item_id));
    ASSERT_FALSE(store->AckDequeue(r->item_id));
  }
  fileutil::internal::ResetHooks();
  EXPECT_EQ(fsyncs, 6);
}

TEST(InboxJournalTest, LinesThatDoNotFollowTheManifestAreSkippedOrEndIt) {
  manifest base = emptyManifest("run", std::chrono::system_clock::now());
  base.revision = 2;
  manifest next = base;
  next.revision = 3;
  InboxItemMeta it;
  it.id = it.blob_name = "a";
  it.intent = "followup";
  it.state = "queued";
  next.items.push_back(it);
  auto line = encodeJournalLine(base, next, "a", "{}");
  ASSERT_TRUE(line.ok());
  manifest after = next;
  after.revision = 4;
  after.items.clear();
  auto drop = encodeJournalLine(next, after, "", "");
  ASSERT_TRUE(drop.ok());

  // Already folded (the manifest is at 3): skipped, the next line applies.
  manifest m = next;
  JournalFold fold = foldJournal(m, *line + *drop);
  EXPECT_EQ(fold.folded, 1);
  EXPECT_EQ(fold.valid, line->size() + drop->size());
  EXPECT_EQ(m, after);
  // A gap ends the journal.
  manifest older = base;
  older.revision = 1;
  fold = foldJournal(older, *line);
  EXPECT_EQ(fold.folded, 0);
  EXPECT_EQ(fold.valid, 0u);
  // Both in order; the body comes along.
  manifest from = base;
  fold = foldJournal(from, *line + *drop + *line);
  EXPECT_EQ(fold.folded, 2);
  EXPECT_EQ(fold.valid, line->size() + drop->size());
  EXPECT_EQ(fold.bodies.at("a"), "{}");
  EXPECT_EQ(from, after);
}

}  // namespace
}  // namespace tw::sessioninbox
