#include "sessioninbox/journal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/json.h"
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

std::shared_ptr<Store> Open(const std::string& dir) {
  auto store = Store::OpenAt(kRoute, dir, 0, 0, 0);
  EXPECT_TRUE(store.ok()) << store.error().Message();
  return store.ok() ? *store : nullptr;
}

// The manifest.json of dir, decoded from the file alone.
manifest OnDisk(const std::string& dir) {
  auto m = decodeManifest(ReadAll(JoinPath(dir, "manifest.json")));
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : manifest{};
}

// An inbox as the build with the journal left it: a manifest of schema 4,
// then one journal line per change, followed by the zeros of the room it
// made ahead for lines. Bodies named by `with_file` also get a file.
struct OldInbox {
  std::string dir;
  manifest m;
  std::string lines;
  std::map<std::string, std::string> bodies;

  OldInbox(std::string d, std::string_view run) : dir(std::move(d)) {
    m = emptyManifest(run, *ParseRFC3339("2026-12-01T10:00:00Z"));
    m.schema_version = kJournalSchema;
  }
  // An item whose body is the prompt text, with its key.
  InboxItemMeta Item(const std::string& id, const std::string& text, const std::string& key) {
    PromptEnvelope env;
    env.display_text = text;
    auto enc = encodeEnvelope(completeEnqueueEnvelope(env));
    InboxItemMeta it;
    it.id = it.blob_name = id;
    it.intent = "followup";
    it.state = "queued";
    it.created_at = it.updated_at = m.updated_at;
    it.preview = text;
    it.byte_size = enc->size;
    it.checksum = enc->checksum;
    it.idempotency_key = key;
    bodies[id] = enc->bytes;
    return it;
  }
  void WriteManifest() {
    auto text = json::MarshalIndent(m, "", "  ");
    ASSERT_TRUE(text.ok());
    ASSERT_FALSE(ensurePrivateDir(dir));
    ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(dir, "manifest.json"), *text + "\n", 0600));
  }
  void WriteBodyFile(const std::string& blob) {
    ASSERT_FALSE(ensurePrivateDir(JoinPath(dir, "blobs")));
    ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(dir, "blobs/" + blob + ".json"), bodies.at(blob), 0600));
  }
  // Appends the line that makes m into next (carrying the body of blob).
  void Change(manifest next, const std::string& blob = "") {
    next.revision = m.revision + 1;
    auto line = encodeJournalLine(m, next, blob, blob.empty() ? "" : bodies.at(blob));
    ASSERT_TRUE(line.ok());
    lines += *line;
    m = std::move(next);
  }
  void WriteJournal(std::string_view tail = "") {
    ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(dir, "manifest.journal"),
                                                 lines + std::string(tail) + std::string(4096, '\0'), 0600));
  }
};

// An inbox of another run in the journal's form: a queued item "a" with its
// file in the manifest; in the journal item "b" enqueued under key "kb"
// (its body in its line only), "a" claimed, item "c" enqueued with a file
// that a power loss left empty, and "a" acknowledged under key "ka".
OldInbox TypicalOldInbox(const std::string& dir) {
  OldInbox old(dir, "old-run");
  const std::string hash(64, 'a');
  old.m.revision = 4;
  old.m.items.push_back(old.Item("a", "first", "ka"));
  old.m.idempotency["ka"] = "a";
  old.m.idempotency_hashes["ka"] = hash;
  old.WriteManifest();
  old.WriteBodyFile("a");
  manifest next = old.m;
  next.items.push_back(old.Item("b", "only in the journal", "kb"));
  next.idempotency["kb"] = "b";
  next.idempotency_hashes["kb"] = std::string(64, 'b');
  old.Change(next, "b");
  next = old.m;
  next.items[0].state = "running";
  old.Change(next);
  next = old.m;
  next.items.push_back(old.Item("c", "its file is empty", ""));
  old.Change(next, "c");
  EXPECT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(dir, "blobs/c.json"), "", 0600));
  next = old.m;
  next.rememberReceipt({"ka"}, "a", "acknowledged", std::chrono::system_clock::now());
  next.items.erase(next.items.begin());
  next.idempotency.erase("ka");
  next.idempotency_hashes.erase("ka");
  old.Change(next);
  return old;
}

TEST(InboxJournalTest, AnInboxOfTheJournalFormIsWrittenOnceAsSchema3WithoutLosingAnItem) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  OldInbox old = TypicalOldInbox(dir);
  old.WriteJournal();
  // Before any store opens it, an export reads the journal's bodies too.
  ASSERT_TRUE(FrozenContentRefs(dir).ok()) << FrozenContentRefs(dir).error().Message();

  auto store = Open(dir);
  ASSERT_TRUE(store);
  // manifest.json alone holds the queue, in schema 3, one revision on.
  const manifest disk = OnDisk(dir);
  EXPECT_EQ(disk.schema_version, 3);
  EXPECT_EQ(disk.revision, old.m.revision + 1);
  EXPECT_FALSE(fs::exists(JoinPath(dir, "manifest.journal")));
  ASSERT_EQ(disk.items.size(), 2u);
  EXPECT_EQ(disk.items[0].id, "b");
  EXPECT_EQ(disk.items[1].id, "c");
  EXPECT_EQ(disk.idempotency_hashes.at("kb"), std::string(64, 'b'));
  EXPECT_EQ(disk.receipts.at("ka").item_id, "a");
  EXPECT_EQ(disk.receipts.at("ka").request_hash, std::string(64, 'a'));
  // Another run's queue comes back paused for the user to look at.
  EXPECT_TRUE(disk.paused && disk.recovered);
  EXPECT_EQ(disk.recovered_count, 2);
  // Every item has its body file, flushed, with its checksum.
  for (const InboxItemMeta& it : disk.items) {
    EXPECT_EQ(Sha256Hex(ReadAll(JoinPath(dir, "blobs/" + it.blob_name + ".json"))), it.checksum) << it.id;
  }
  EXPECT_EQ(store->ReadItem("b")->envelope.submit_text, "only in the journal");
  EXPECT_EQ(store->ReadItem("c")->envelope.submit_text, "its file is empty");
  EXPECT_EQ(store->LookupReceipt("ka")->item_id, "a");

  // Read once: opening again writes nothing, and the next change is a
  // manifest of schema 3 like any other.
  const std::string text = ReadAll(JoinPath(dir, "manifest.json"));
  ASSERT_TRUE(Open(dir));
  EXPECT_EQ(ReadAll(JoinPath(dir, "manifest.json")), text);
  ASSERT_FALSE(store->SetPaused(false));
  EXPECT_EQ(OnDisk(dir).schema_version, 3);
  EXPECT_EQ(OnDisk(dir).revision, disk.revision + 1);
  EXPECT_FALSE(fs::exists(JoinPath(dir, "manifest.journal")));
}

TEST(InboxJournalTest, ADamagedTailIsKeptAsideAndTheWholeLinesAreFolded) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  OldInbox old = TypicalOldInbox(dir);
  const manifest whole = old.m;
  // A last change whose line a crash cut short.
  manifest next = old.m;
  next.items.push_back(old.Item("d", "cut short", ""));
  OldInbox scratch = old;
  scratch.Change(next, "d");
  const std::string torn = scratch.lines.substr(old.lines.size(), 100);
  old.WriteJournal(torn);
  auto store = Open(dir);
  ASSERT_TRUE(store);
  const manifest disk = OnDisk(dir);
  EXPECT_EQ(disk.revision, whole.revision + 1);
  ASSERT_EQ(disk.items.size(), whole.items.size());
  EXPECT_EQ(store->ReadItem("d").error().Message(), "inbox item not found");
  // (The acknowledged item's body joins it there as an orphan.)
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(JoinPath(dir, "quarantine"))) {
    if (e.path().filename().string().rfind("manifest.journal.tail.", 0) == 0) aside.push_back(ReadAll(e.path()));
  }
  EXPECT_EQ(aside, std::vector<std::string>{torn});
}

TEST(InboxJournalTest, TheSalvageOfADamagedManifestTakesBodiesFromTheJournal) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  OldInbox old = TypicalOldInbox(dir);
  old.WriteJournal();
  tmp.WriteFile("inbox/manifest.json", "{damaged", 0600);
  auto store = Open(dir);
  ASSERT_TRUE(store);
  const InboxSnapshot snap = store->CachedSnapshot();
  EXPECT_TRUE(snap.paused && snap.recovered);
  std::vector<std::string> ids;
  for (const auto& it : snap.items) ids.push_back(it.id);
  // "a" has its file still (the acknowledgement removed nothing yet), "b"
  // only its line, and "c" an empty file and its line.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store->ReadItem("b")->envelope.submit_text, "only in the journal");
  EXPECT_EQ(store->ReadItem("c")->envelope.submit_text, "its file is empty");
  EXPECT_EQ(OnDisk(dir).schema_version, 3);
  EXPECT_FALSE(fs::exists(JoinPath(dir, "manifest.journal")));
}

TEST(InboxJournalTest, BesideAManifestOfSchema3AJournalIsIgnoredAndRemoved) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  OldInbox old = TypicalOldInbox(dir);
  old.WriteJournal();
  // Lines beside a manifest of schema 3 are never folded in, even ones
  // that follow its revision.
  manifest m = OnDisk(dir);
  m.schema_version = 3;
  auto text = json::MarshalIndent(m, "", "  ");
  ASSERT_FALSE(fileutil::AtomicWriteFileStrict(JoinPath(dir, "manifest.json"), *text + "\n", 0600));
  auto store = Open(dir);
  ASSERT_TRUE(store);
  const auto items = store->CachedSnapshot().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_FALSE(fs::exists(JoinPath(dir, "manifest.journal")));
}

TEST(InboxJournalTest, AJournalThatIsNoRegularFileIsSetAside) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  OldInbox old = TypicalOldInbox(dir);
  fs::create_directory(JoinPath(dir, "manifest.journal"));
  auto store = Open(dir);
  ASSERT_TRUE(store);
  const manifest disk = OnDisk(dir);
  EXPECT_EQ(disk.schema_version, 3);
  ASSERT_EQ(disk.items.size(), 1u);
  EXPECT_EQ(disk.items[0].id, "a");
  EXPECT_FALSE(fs::exists(JoinPath(dir, "manifest.journal")));
  ASSERT_EQ(std::distance(fs::directory_iterator(JoinPath(dir, "quarantine")), fs::directory_iterator()), 1);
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
