/*
 * Exercises the inbox store on real directories, comparing what its calls return with the bytes,
 * names and permission bits left on disk. Tests that need a damaged, older, newer or foreign inbox
 * write its files by hand and then open a store on them, since opening runs the load, recovery and
 * clean-up under test. Sharing and crash tests start named helpers of this same program as child
 * processes and read the outcome from the exit code or signal, then from a reopened inbox. ArmKill
 * sets process-wide hooks and so is called in those children, not in the test process. An Error
 * converts to true when it is set, hence the ASSERT_FALSE around calls that must succeed.
 */
#include "sessioninbox/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/atomic_write.h"
#include "gtest/gtest.h"
#include "identitylock/identitylock.h"
#include "nlohmann/json.hpp"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::sessioninbox {
namespace {

namespace fs = std::filesystem;

// The part after the prefix becomes the session_id of the items, "s1" here.
constexpr std::string_view kRoute = "session-id:s1";

// The zeros select the store's default limits; for items that is 64, which
// FirstEnqueueWritesManifestAndBody checks through the receipt's capacity.
Result<std::shared_ptr<Store>> Open(const std::string& dir, int max_items = 0) {
  return Store::OpenAt(kRoute, dir, max_items, 0, 0);
}

// Sets the display text alone. Enqueue completes the envelope, filling the raw and submit texts
// from it, so tests that compute a request hash themselves must complete it too.
EnqueueRequest Prompt(std::string text, std::string key = "") {
  EnqueueRequest r;
  r.Envelope.display_text = std::move(text);
  r.Idempotency = std::move(key);
  return r;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat so that a symbolic link reports its own mode and not its target's. A missing path
// gives 0, which can match neither 0600 nor 0700.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Directory order is unspecified, so the names are sorted to allow comparison with a fixed list. A
// directory that does not exist gives an empty list, because the error goes into ec.
// Subdirectories are listed by name but not entered.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every item of the inbox in dir has its body with the right checksum.
void ExpectWhole(const std::string& dir) {
  // A store opened here loads from disk, so the check does not lean on the cache of a store the
  // test already holds. The ASSERT macros return from this helper alone; the calling test carries
  // on after a failure.
  auto store = Open(dir);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  const InboxSnapshot snap = (*store)->Snapshot();
  for (const auto& it : snap.items) {
    auto read = (*store)->ReadItem(it.id);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_FALSE(read->error) << it.id << ": " << read->error.Message();
  }
  // The reopen's clean-up left only referenced bodies.
  std::set<std::string> want;
  // A body file is named after blob_name, not after the item's id, because the two differ once a
  // body has been replaced. The loop below looks for surplus files; missing ones were already
  // caught by ReadItem above.
  for (const auto& it : snap.items) want.insert(it.blob_name + ".json");
  for (const auto& name : Names(JoinPath(dir, "blobs"))) EXPECT_TRUE(want.count(name)) << name;
}

TEST(InboxStoreTest, OpenChecksItsArguments) {
  tw::testing::TempDir tmp;
  // A route of blanks around a bare prefix is trimmed and then has no identity left, so it fails
  // just like the empty one.
  for (std::string_view route : {"", "session-id:", "  session-id:  ", "other:x"}) {
    EXPECT_EQ(Store::OpenAt(route, tmp.Join("inbox"), 0, 0, 0).error().Message(),
              "sessioninbox: current session identity required")
        << route;
  }
  EXPECT_EQ(Store::OpenAt(kRoute, "   ", 0, 0, 0).error().Message(), "sessioninbox: empty inbox directory");
  auto store = Open(tmp.Join("a/inbox"));
  ASSERT_TRUE(store.ok());
  // Opening creates the whole path, including the parent "a", but writes no manifest: an inbox
  // without one is simply empty until its first commit.
  EXPECT_EQ(Mode(tmp.Join("a/inbox")), 0700u);
  EXPECT_FALSE(fs::exists(tmp.Join("a/inbox/manifest.json")));
  EXPECT_EQ((*store)->SessionRoute(), kRoute);
}

TEST(InboxStoreTest, OpeningRemovesTheTemporaryFilesOfKilledWrites) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  fs::create_directories(dir + "/blobs");
  // Clean-up goes by the age of a temporary file, so two of the three files are dated back an hour
  // and the third keeps the time of its creation.
  const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  for (const std::string& p : {dir + "/.atomic-1.tmp", dir + "/blobs/.atomic-2.tmp", dir + "/.atomic-3.tmp"}) {
    std::ofstream(p) << "partial";
  }
  // The first entry is the access time and the second the modification time.
  struct timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  for (const std::string& p : {dir + "/.atomic-1.tmp", dir + "/blobs/.atomic-2.tmp"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  ASSERT_TRUE(Open(dir).ok());
  EXPECT_FALSE(fs::exists(dir + "/.atomic-1.tmp"));
  EXPECT_FALSE(fs::exists(dir + "/blobs/.atomic-2.tmp"));
  // One as new as the opening may belong to a writer at work.
  EXPECT_TRUE(fs::exists(dir + "/.atomic-3.tmp"));
}

TEST(InboxStoreTest, FirstEnqueueWritesManifestAndBody) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  // A fixed clock lets the stored creation time be compared exactly further down.
  FakeClock clock(*ParseRFC3339("2026-12-01T10:00:00Z"));
  auto store = Store::OpenAt(kRoute, dir, 0, 0, 0, clock);
  ASSERT_TRUE(store.ok());
  // Atomic because the listeners run on another thread. The first adds the revision, 1 for the
  // first commit, and the second adds 100, so a total of 101 means that each was told once.
  std::atomic<int> told{0};
  (*store)->OnChange([&](const InboxSnapshot& s) { told += static_cast<int>(s.revision); });
  (*store)->OnChange([&](const InboxSnapshot&) { told += 100; });

  // The blanks around the text are trimmed before it is stored, and the intent "Steer" ends up as
  // "followup", as the checks on the receipt and the item show.
  EnqueueRequest req = Prompt("  hello <world>  ");
  req.Intent = "Steer";
  auto receipt = (*store)->Enqueue(req);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
  EXPECT_EQ(receipt->disposition, "queued_followup");
  EXPECT_EQ(receipt->position, 1);
  EXPECT_FALSE(receipt->idempotent);
  EXPECT_EQ(receipt->capacity.items, 1);
  EXPECT_EQ(receipt->capacity.max_items, 64);

  const std::string text = ReadAll(JoinPath(dir, "manifest.json"));
  // Compares raw text, not parsed JSON, so that indentation, the order of the leading fields and
  // the final newline are pinned as well.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 3,\n  \"revision\": 1,\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text[text.size() - 2], '}');
  EXPECT_EQ(Mode(JoinPath(dir, "manifest.json")), 0600u);
  const std::string body_path = JoinPath(dir, "blobs/" + receipt->item_id + ".json");
  EXPECT_EQ(Mode(body_path), 0600u);
  EXPECT_EQ(Mode(JoinPath(dir, "blobs")), 0700u);
  // The body is compact JSON with angle brackets escaped, unlike the indented manifest. All three
  // texts hold the trimmed display text, although the request set just that one.
  EXPECT_EQ(ReadAll(body_path), R"({"displayText":"hello \u003cworld\u003e","rawText":"hello \u003cworld\u003e",)"
                                R"("submitText":"hello \u003cworld\u003e"})");

  const InboxSnapshot snap = (*store)->CachedSnapshot();
  ASSERT_EQ(snap.items.size(), 1u);
  const InboxItemMeta& it = snap.items[0];
  // A new item's body is named after its id. A later body replacement takes a fresh blob name, so
  // this equality holds for items that were never updated.
  EXPECT_EQ(it.id, it.blob_name);
  EXPECT_EQ(it.intent, "followup");
  EXPECT_EQ(it.state, "queued");
  EXPECT_EQ(it.session_id, "s1");
  EXPECT_EQ(it.revision, 1);
  EXPECT_EQ(it.preview, "hello <world>");
  EXPECT_EQ(FormatRFC3339Nano(*it.created_at.value), "2026-12-01T10:00:00Z");
  // The id is trimmed before the lookup, so the blanks around it do no harm.
  auto read = (*store)->ReadItem(" " + it.id + " ");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->envelope.submit_text, "hello <world>");
  EXPECT_EQ((*store)->ReadItem("nope").error().Message(), "inbox item not found");

  // The key below is 1025 bytes long. Neither refused request commits anything, so neither may add
  // to the listeners' total of 101.
  EXPECT_EQ((*store)->Enqueue(Prompt("  ")).error().Message(), "inbox item body is empty");
  EXPECT_EQ((*store)->Enqueue(Prompt("x", std::string(1025, 'k'))).error().Message(),
            "sessioninbox: invalid idempotency key");
  // Listeners run on their own task; wait for both of them.
  for (int i = 0; i < 2000 && told.load() != 101; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above ends after 2000 rounds of 5 ms, about ten seconds, so a lost notification fails
  // here and does not hang the test.
  EXPECT_EQ(told.load(), 101);
  (*store)->Close();
  EXPECT_EQ((*store)->Enqueue(Prompt("x")).error().Message(), "inbox is closed");
}

// Other readers (the other program on the data home, an older build, a
// look at the file after a crash) see the queue in manifest.json alone.
TEST(InboxStoreTest, EveryEnqueueIsInTheManifestFileAlone) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto store = Open(dir);
  ASSERT_TRUE(store.ok());
  std::vector<std::string> ids;
  for (const char* key : {"k1", "k2"}) {
    auto receipt = (*store)->Enqueue(Prompt(std::string("prompt ") + key, key));
    ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
    ids.push_back(receipt->item_id);
  }
  // The exact list shows that two commits leave behind neither a temporary file nor a journal nor
  // a quarantine directory.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"blobs", "manifest.json", "transaction.lock"}));
  const auto disk = nlohmann::json::parse(ReadAll(JoinPath(dir, "manifest.json")));
  EXPECT_EQ(disk.at("schemaVersion"), 3);
  EXPECT_EQ(disk.at("revision"), 2);
  ASSERT_EQ(disk.at("items").size(), 2u);
  // Items stand in the order they were enqueued: index 0 goes with key "k1" and index 1 with "k2".
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string key = "k" + std::to_string(i + 1);
    EXPECT_EQ(disk.at("items")[i].at("id"), ids[i]);
    EXPECT_EQ(disk.at("idempotency").at(key), ids[i]);
    // The manifest stores the hash of the completed envelope, so the prompt goes through the same
    // completion before it is hashed.
    auto hash = idempotencyRequestHash(completeEnqueueEnvelope(Prompt("prompt " + key).Envelope));
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(disk.at("idempotencyHashes").at(key), *hash);
  }
}

TEST(InboxStoreTest, IdempotentReplaysAndConflicts) {
  tw::testing::TempDir tmp;
  auto store = Open(tmp.Join("inbox"));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->Enqueue(Prompt("first")).ok());
  // The key has a trailing blank here and none in the replay below, whose text has leading blanks
  // instead. Both are trimmed before they are compared, so the second call gives back the first
  // item at position 2, behind "first".
  auto a = (*store)->Enqueue(Prompt("same", "key-1 "));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->position, 2);
  auto b = (*store)->Enqueue(Prompt("  same", "key-1"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->item_id, a->item_id);
  EXPECT_EQ(b->disposition, "idempotent_hit");
  EXPECT_TRUE(b->idempotent);
  EXPECT_EQ(b->position, 2);
  // The same key with another text is a conflict, not a replay, and adds nothing: the queue still
  // holds "first" and "same".
  auto c = (*store)->Enqueue(Prompt("other", "key-1"));
  EXPECT_TRUE(Is(c.error(), kErrIdempotencyConflict));
  EXPECT_EQ(c.error().Message(), "idempotency key was already used for different input");
  EXPECT_EQ((*store)->Snapshot().items.size(), 2u);
  auto lookup = (*store)->LookupReceipt("key-1");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->position, 2);
}

TEST(InboxStoreTest, RequestHashesMatchFixedVectors) {
  PromptEnvelope env;
  env.display_text = "a<b";
  env.raw_text = "r\u2028";
  // The byte 0xff is not valid UTF-8 and enters the record as the replacement character U+FFFD.
  env.submit_text = std::string("s\xff");
  // The invocations are given out of order: the one numbered 3 must come out before the one
  // numbered 9. Neither that number nor the "k" appears in the record, argument names are sorted,
  // and "one" loses its empty arguments and display.
  env.invocations = {{"two", "k", 9, {{"z", "1"}, {"a", "2"}}, "d2"}, {"one", "k", 3, {}, ""}};
  env.extra = {{"y", "1"}, {"b", "2"}};
  // A reference has no part in the hash; the expected record below does not mention it.
  env.refs.push_back({.kind = "file", .content = {"ignored"}});
  auto hash = idempotencyRequestHash(env);
  ASSERT_TRUE(hash.ok());
  // sha256 of the fingerprint record as this writer lays it out:
  // {"displayText":"a\u003cb","rawText":"r\u2028","submitText":"s\ufffd",
  //  "invocations":[{"name":"one"},{"name":"two","args":{"a":"2","z":"1"},"display":"d2"}],
  //  "extra":{"b":"2","y":"1"}}
  const std::string record = R"({"displayText":"a\u003cb","rawText":"r\u2028","submitText":"s\ufffd",)"
                             R"("invocations":[{"name":"one"},{"name":"two","args":{"a":"2","z":"1"},"display":"d2"}],)"
                             R"("extra":{"b":"2","y":"1"}})";
  // The first check shows which bytes are hashed, the second pins the digest itself. Hashes are
  // kept in the manifest beside their keys, so a change to this layout would turn replays of keys
  // already on disk into conflicts.
  EXPECT_EQ(*hash, sha256Hex(record));
  EXPECT_EQ(*hash, "a2ef3a793d21c29e029fc8ae53b6df3a6719554342a6944ffb3688f3f290734d");
}

TEST(InboxStoreTest, DamagedManifestIsQuarantinedAndBodiesSalvaged) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  ASSERT_FALSE(ensurePrivateDir(JoinPath(dir, "blobs")));
  tmp.WriteFile("inbox/manifest.json", "{not json", 0600);
  // The display text is empty, so the salvaged item must take its preview from the submit text.
  tmp.WriteFile("inbox/blobs/abc.json", R"({"displayText":"","rawText":"","submitText":"run it"})", 0600);
  tmp.WriteFile("inbox/blobs/bad.json", "{", 0600);
  auto store = Open(dir);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  const InboxSnapshot snap = (*store)->CachedSnapshot();
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0].id, "abc");
  // Nothing on disk tells whether a salvaged prompt had already run, so it comes back "uncertain"
  // in a paused inbox and not as "queued". Its id is the body's file name without ".json".
  EXPECT_EQ(snap.items[0].state, "uncertain");
  EXPECT_EQ(snap.items[0].intent, "followup");
  EXPECT_EQ(snap.items[0].block_reason, "salvaged after corrupt manifest");
  EXPECT_EQ(snap.items[0].preview, "run it");
  EXPECT_TRUE(snap.paused);
  EXPECT_TRUE(snap.recovered);
  EXPECT_EQ(snap.recovered_count, 1);
  EXPECT_EQ(snap.revision, 1);
  const auto q = Names(JoinPath(dir, "quarantine"));
  // Just the manifest is set aside at this point. Its new name is the old one followed by the
  // reason and a further suffix, and its bytes are kept unchanged.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].rfind("manifest.json.manifest-corrupt.", 0), 0u) << q[0];
  EXPECT_EQ(ReadAll(JoinPath(dir, "quarantine/" + q[0])), "{not json");
  // The undecodable body is not salvaged; the next transaction quarantines it.
  (*store)->Snapshot();
  EXPECT_FALSE(fs::exists(JoinPath(dir, "blobs/bad.json")));
  EXPECT_TRUE(fs::exists(JoinPath(dir, "blobs/abc.json")));
}

TEST(InboxStoreTest, SchemasAndRefusedManifests) {
  tw::testing::TempDir tmp;
  const std::string old_dir = tmp.Join("old");
  // An unsupported older schema makes the open fail and leaves the file where it is. It is not
  // treated as damage, so no quarantine directory appears.
  tmp.WriteFile("old/manifest.json", R"({"schemaVersion":2,"revision":1,"items":[]})", 0600);
  EXPECT_EQ(Open(old_dir).error().Message(), "unsupported inbox schema");
  EXPECT_EQ(ReadAll(JoinPath(old_dir, "manifest.json")), R"({"schemaVersion":2,"revision":1,"items":[]})");
  EXPECT_FALSE(fs::exists(JoinPath(old_dir, "quarantine")));

  // Schema 5 lies above both the current form 3 and the journal form 4. The unknown intent and
  // state must not make the load fail, and the snapshot reports a pause that the file does not
  // contain.
  const std::string newer = R"({"schemaVersion":5,"revision":9,"items":[{"id":"a","blobName":"a","intent":"x",)"
                            R"("state":"parked"}]})";
  tmp.WriteFile("new/manifest.json", newer, 0600);
  auto store = Open(tmp.Join("new"));
  ASSERT_TRUE(store.ok()) << store.error().Message();
  const InboxSnapshot snap = (*store)->Snapshot();
  EXPECT_TRUE(snap.readonly);
  EXPECT_TRUE(snap.paused);
  EXPECT_EQ(snap.revision, 9);
  EXPECT_EQ((*store)->Enqueue(Prompt("x")).error().Message(), "inbox schema is newer and is read-only");
  EXPECT_EQ(ReadAll(tmp.Join("new/manifest.json")), newer);
  auto fresh = (*store)->TryFreshSnapshot();
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->readonly);

  // The link points to a valid manifest, so the refusal comes from the link itself and not from
  // the content.
  tmp.WriteFile("target.json", R"({"schemaVersion":3,"revision":1,"items":[]})", 0600);
  ASSERT_FALSE(ensurePrivateDir(tmp.Join("link")));
  fs::create_symlink(tmp.Join("target.json"), tmp.Join("link/manifest.json"));
  EXPECT_EQ(Open(tmp.Join("link")).error().Message(), "sessioninbox: read manifest: refusing non-regular file");

  // One byte over the limit of 8 * 1024 * 1024 = 8388608. The size is refused before the content
  // matters; otherwise these blanks would count as a damaged manifest and be quarantined.
  tmp.WriteFile("big/manifest.json", std::string(8 * 1024 * 1024 + 1, ' '), 0600);
  EXPECT_EQ(Open(tmp.Join("big")).error().Message(), "sessioninbox: read manifest: file exceeds 8388608 bytes");
}

TEST(InboxStoreTest, OrphanBodiesAndUnknownFilesAreQuarantined) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto store = Open(dir);
  ASSERT_TRUE(store.ok());
  auto r = (*store)->Enqueue(Prompt("keep"));
  ASSERT_TRUE(r.ok());
  // Two different strays: x.json has the form of a body but no item names it, and notes.txt is no
  // body at all. Both are moved away, while the subdirectory stays in place.
  tmp.WriteFile("inbox/blobs/x.json", "{}", 0600);
  tmp.WriteFile("inbox/blobs/notes.txt", "n", 0600);
  fs::create_directory(tmp.Join("inbox/blobs/sub"));
  (*store)->Snapshot();
  EXPECT_EQ(Names(JoinPath(dir, "blobs")), (std::vector<std::string>{r->item_id + ".json", "sub"}));
  const auto q = Names(JoinPath(dir, "quarantine"));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].rfind("notes.txt.", 0), 0u);
  EXPECT_EQ(q[1].rfind("x.json.", 0), 0u);
}

TEST(InboxStoreTest, AnotherRunsInFlightItemsBecomeUncertain) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  const std::string h(64, 'b');
  tmp.WriteFile(
      "inbox/manifest.json",
      R"({"schemaVersion":3,"revision":5,"runId":"other-run","paused":false,"recovered":false,"items":[)"
      R"({"id":"r","blobName":"r","intent":"followup","state":"running","revision":1,"blockReason":"kept",)"
      R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","preview":"","byteSize":2,"checksum":""},)"
      R"({"id":"q","blobName":"q","intent":"steer","state":"queued","revision":2,)"
      R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","preview":"","byteSize":2,"checksum":""}]})",
      0600);
  auto store = Open(dir);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto disk = decodeManifest(ReadAll(JoinPath(dir, "manifest.json")));
  ASSERT_TRUE(disk.ok());
  // Recovery is one commit made during the open, taking revision 5 to 6. The count of 2 covers
  // both items the other run left, although only the running one changes state; its existing block
  // reason is kept.
  EXPECT_EQ(disk->revision, 6);
  EXPECT_TRUE(disk->paused);
  EXPECT_TRUE(disk->recovered);
  EXPECT_EQ(disk->recovered_count, 2);
  ASSERT_EQ(disk->items.size(), 2u);
  EXPECT_EQ(disk->items[0].state, "uncertain");
  EXPECT_EQ(disk->items[0].block_reason, "kept");
  EXPECT_EQ(disk->items[1].state, "queued");
  EXPECT_NE(disk->run_id, "other-run");

  // Another run with no items is only re-stamped in memory.
  tmp.WriteFile("empty/manifest.json", R"({"schemaVersion":3,"revision":3,"runId":"other","items":null})", 0600);
  auto empty = Open(tmp.Join("empty"));
  ASSERT_TRUE(empty.ok());
  // With no items to recover there is nothing to commit, so the file stays byte for byte the same.
  // A null item list is read as an empty one.
  EXPECT_EQ(ReadAll(tmp.Join("empty/manifest.json")),
            R"({"schemaVersion":3,"revision":3,"runId":"other","items":null})");
}

// Arguments: directory, item limit, number of prompts, text prefix and an optional key used for
// all of them. The exit code is the number of prompts turned away by the item limit; an idempotent
// replay is a success and does not count.
TW_TEST_HELPER(InboxEnqueueMany) {
  auto store = Store::OpenAt(kRoute, args.at(0), std::stoi(args.at(1)), 0, 0);
  if (!store.ok()) return 2;
  int limited = 0;
  for (int i = 0; i < std::stoi(args.at(2)); ++i) {
    auto r = (*store)->Enqueue(Prompt(args.at(3) + std::to_string(i), args.size() > 4 ? args.at(4) : ""));
    // On a loaded machine the other process can hold the disk lock past the
    // store's wait; that refusal changes nothing, so the item is offered again.
    for (int retry = 0; retry < 10 && !r.ok() && HasPrefix(r.error().Message(), "sessioninbox: acquire disk lock:");
         ++retry) {
      // The retry repeats the same text and key, at most ten times. If the lock is still refused
      // after that, the helper exits with 3 below.
      r = (*store)->Enqueue(Prompt(args.at(3) + std::to_string(i), args.size() > 4 ? args.at(4) : ""));
    }
    if (!r.ok()) {
      if (r.error().Message() != "session inbox item limit reached") return 3;
      ++limited;
    }
  }
  return limited;
}

TEST(InboxStoreTest, TwoProcessesShareTheLimitsAndTheKeys) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto a = tw::testing::SpawnSelf("InboxEnqueueMany", {dir, "64", "50", "a"});
  auto b = tw::testing::SpawnSelf("InboxEnqueueMany", {dir, "64", "50", "b"});
  const auto sa = a.Wait();
  const auto sb = b.Wait();
  ASSERT_TRUE(sa.exited() && sb.exited()) << sa.Describe() << " " << sb.Describe();
  // Two processes offer 50 prompts each. Of these 100, 64 fit and 36 are refused; how the refusals
  // divide between the two depends on timing, so only the sum is checked.
  EXPECT_EQ(sa.code + sb.code, 36);
  auto store = Open(dir);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->Snapshot().items.size(), 64u);
  ExpectWhole(dir);

  const std::string dir2 = tmp.Join("keys");
  // Both children send the text "same0" under the key "k". Whichever comes second gets the first
  // one's item back, so both succeed and one item remains.
  auto c = tw::testing::SpawnSelf("InboxEnqueueMany", {dir2, "64", "1", "same", "k"});
  auto d = tw::testing::SpawnSelf("InboxEnqueueMany", {dir2, "64", "1", "same", "k"});
  EXPECT_TRUE(c.Wait().success());
  EXPECT_TRUE(d.Wait().success());
  auto keys = Open(dir2);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ((*keys)->Snapshot().items.size(), 1u);
}

TEST(InboxStoreTest, CurrentSnapshotSeesEveryCommitOfAnotherStoreOrProcess) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto a = Open(dir);
  auto b = Open(dir);
  ASSERT_TRUE(a.ok() && b.ok());
  // No manifest yet, then the one another store creates.
  EXPECT_TRUE((*a)->CurrentSnapshot().items.empty());
  ASSERT_TRUE((*b)->Enqueue(Prompt("one")).ok());
  EXPECT_EQ((*a)->CurrentSnapshot().items.size(), 1u);
  // Commits in quick succession, alternately of the same size and within
  // one tick of the file times, are each seen.
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE((*b)->SetPaused(i % 2 == 0));
    EXPECT_EQ((*a)->CurrentSnapshot().paused, i % 2 == 0) << i;
    // The second call finds the file that the first one read and can answer from the cache, which
    // must give the same result.
    EXPECT_EQ((*a)->CurrentSnapshot().paused, i % 2 == 0) << i;
  }
  ASSERT_FALSE((*b)->SetPaused(false));
  // Its own commits, and another process's.
  ASSERT_TRUE((*a)->Enqueue(Prompt("two")).ok());
  // After its own commit the store does not know which file its cache stands for, so the first
  // call reads the manifest and the second can use the cheap check.
  EXPECT_EQ((*a)->CurrentSnapshot().items.size(), 2u);
  EXPECT_EQ((*a)->CurrentSnapshot().items.size(), 2u);
  auto child = tw::testing::SpawnSelf("InboxEnqueueMany", {dir, "64", "1", "c"});
  EXPECT_EQ(child.Wait().code, 0);
  EXPECT_EQ((*a)->CurrentSnapshot().items.size(), 3u);
  EXPECT_EQ((*a)->CurrentSnapshot().items.size(), (*a)->Snapshot().items.size());
  // A manifest set aside is no longer the one the cache was read from.
  ASSERT_EQ(::rename(JoinPath(dir, "manifest.json").c_str(), JoinPath(dir, "aside.json").c_str()), 0);
  // The store still holds the renamed file open, so the check has to look at the path and not just
  // at its descriptor. An absent manifest reads as an empty inbox.
  EXPECT_TRUE((*a)->CurrentSnapshot().items.empty());
}

// Arms a SIGKILL at a named step: an inbox kill point, or "manifest:temp"
// (the new manifest written to its temporary file, not yet renamed).
void ArmKill(const std::string& at) {
  // Static because killPointHook is a plain function pointer: its lambda cannot capture, and the
  // name must outlive this call.
  static std::string point;
  point = at;
  internal::killPointHook = [](const char* here) {
    if (point == here) ::kill(::getpid(), SIGKILL);
  };
  // The kill comes before the real rename, so the old manifest stays in force. The suffix test
  // lets renames of other files, such as bodies, pass through.
  fileutil::internal::Hooks().rename = [](const char* from, const char* to) {
    if (point == "manifest:temp" && HasSuffix(to, "/manifest.json")) ::kill(::getpid(), SIGKILL);
    return ::rename(from, to);
  };
}

TW_TEST_HELPER(InboxEnqueueKilledAt) {
  auto store = Store::OpenAt(kRoute, args.at(0), 0, 0, 0);
  if (!store.ok()) return 2;
  // Armed after the open, whose recovery commit is not the step under test.
  ArmKill(args.at(1));
  // With a named point the process dies in the first enqueue. The point "none" matches nothing,
  // and the twenty enqueues then give the parent time to kill at a moment of its own choosing.
  for (int i = 0; i < 20; ++i) {
    if (!(*store)->Enqueue(Prompt("p" + std::to_string(i))).ok()) return 3;
  }
  return 0;
}

TEST(InboxStoreTest, KillAtEveryStepOfEnqueueLeavesAWholeInbox) {
  tw::testing::TempDir tmp;
  int n = 0;
  // The points follow the order of a commit: body written, new manifest written but not renamed,
  // manifest renamed. The rename decides whether the new item exists.
  for (const char* point : {"enqueue:body", "manifest:temp", "commit:renamed"}) {
    const std::string dir = tmp.Join("inbox" + std::to_string(n++));
    {
      auto store = Open(dir);
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE((*store)->Enqueue(Prompt("before")).ok());
    }
    auto child = tw::testing::SpawnSelf("InboxEnqueueKilledAt", {dir, point});
    EXPECT_EQ(child.Wait().signal, SIGKILL) << point;
    SCOPED_TRACE(dir);
    ExpectWhole(dir);
    auto store = Open(dir);
    ASSERT_TRUE(store.ok());
    const auto items = (*store)->Snapshot().items;
    // Before the rename the old manifest with its one item still counts, and the new body belongs
    // to nothing, so the reopen in ExpectWhole has moved it to quarantine.
    if (std::string_view(point) != "commit:renamed") {
      EXPECT_EQ(items.size(), 1u);
      const auto q = Names(JoinPath(dir, "quarantine"));
      ASSERT_EQ(q.size(), 1u) << point;
      EXPECT_NE(q[0].find(".json."), std::string::npos) << q[0];
    } else {
      EXPECT_EQ(items.size(), 2u);
    }
  }
  // Kills at arbitrary moments.
  const std::string dir = tmp.Join("random");
  // Without a manifest nothing is cleaned up until the first commit, so the
  // inbox starts with one.
  ASSERT_TRUE((*Open(dir))->Enqueue(Prompt("before")).ok());
  for (int round = 0; round < 8; ++round) {
    auto child = tw::testing::SpawnSelf("InboxEnqueueKilledAt", {dir, "none"});
    // The delays run from 20 to 69 ms. The child may die while opening, in mid-commit or after
    // finishing, and the inbox may reach its limit of 64 over the rounds, so its exit status is
    // not checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    child.Kill(SIGKILL);
    child.Wait();
    SCOPED_TRACE(dir);
    ExpectWhole(dir);
  }
}

TW_TEST_HELPER(InboxUpdateKilledAt) {
  auto store = Store::OpenAt(kRoute, args.at(0), 0, 0, 0);
  if (!store.ok()) return 2;
  // The item is looked up before the kill is armed, so that the replacement is the first change
  // that can trigger it.
  const auto items = (*store)->Snapshot().items;
  if (items.empty()) return 3;
  ArmKill(args.at(1));
  PromptEnvelope env;
  env.display_text = env.raw_text = env.submit_text = "replaced";
  (void)(*store)->UpdateItem(items[0].id, env);
  return 0;
}

TEST(InboxStoreTest, KillDuringABodyReplacementLeavesAWholeInbox) {
  tw::testing::TempDir tmp;
  int n = 0;
  for (const char* point : {"update:body", "manifest:temp", "commit:renamed"}) {
    SCOPED_TRACE(point);
    const std::string dir = tmp.Join("inbox" + std::to_string(n++));
    std::string id;
    {
      auto store = Open(dir);
      ASSERT_TRUE(store.ok());
      id = (*store)->Enqueue(Prompt("before"))->item_id;
    }
    auto child = tw::testing::SpawnSelf("InboxUpdateKilledAt", {dir, point});
    EXPECT_EQ(child.Wait().signal, SIGKILL);
    ExpectWhole(dir);
    auto store = Open(dir);
    auto read = (*store)->ReadItem(id);
    ASSERT_TRUE(read.ok());
    // The rename is again the dividing line: the new text is visible after it, the old text before
    // it.
    EXPECT_EQ(read->envelope.submit_text, std::string_view(point) == "commit:renamed" ? "replaced" : "before");
    const auto q = Names(JoinPath(dir, "quarantine"));
    // One body is left over in all three cases: the new one if the manifest was not renamed,
    // otherwise the old one, which is removed only after the commit. Both file names begin with
    // the item's id and a dot.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].rfind(id + ".", 0), 0u) << q[0];
  }
}

TW_TEST_HELPER(InboxHoldLock) {
  auto release =
      identitylock::AcquireMode(Context(), JoinPath(args.at(0), "transaction.lock"), identitylock::Mode::kExclusive);
  if (!release.ok()) return 2;
  // Signals once the lock is held, so the parent's WaitReady cannot return too early. The process
  // then sleeps until the parent kills it.
  tw::testing::SignalReady();
  ::pause();
  return 0;
}

TEST(InboxStoreTest, TryFreshSnapshotNeverWaits) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  auto store = Open(dir);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->Enqueue(Prompt("x")).ok());
  auto fresh = (*store)->TryFreshSnapshot();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->items.size(), 1u);
  auto child = tw::testing::SpawnSelf("InboxHoldLock", {dir});
  ASSERT_TRUE(child.WaitReady());
  // The lock is held by another process and the store's own mutex is free, so this answer comes
  // from the disk lock.
  EXPECT_EQ((*store)->TryFreshSnapshot().error().Message(), "inbox snapshot is busy");
  child.Kill(SIGKILL);
  child.Wait();
  // A lock file whose holder was killed must not block later calls: the lock ends with the
  // process, although the file remains.
  EXPECT_TRUE((*store)->TryFreshSnapshot().ok());
}

}  // namespace
}  // namespace tw::sessioninbox
