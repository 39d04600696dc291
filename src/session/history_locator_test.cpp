/*
 * Exercises the history locator, a SQLite file derived from a session's commit log, by appending
 * to, cutting, damaging and replacing the log and its files. The fixture writes commits, calls
 * Ensure to bring the locator up to date, then reads the tables back through History and Metadata.
 * The historyRebuildTransactions counter tells a rebuild from an advance over newly appended
 * commits, so tests compare it before and after a call. Append also mints the storage identity
 * that prefixes the locator's generation. Two helpers run in child processes, one killed during a
 * rebuild and one appending while the parent indexes.
 */
#include "session/history_locator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/path.h"
#include "session/errors.h"
#include "session/log_fixture_test_util.h"
#include "session/persistence.h"
#include "session/projection_test_util.h"
#include "session/recovery_cache.h"
#include "session/test_util.h"
#include "testing/child_process.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::CommitOf;
using testutil::Ev;
using testutil::MessageJSON;
using testutil::MessagePayload;

// Rebuilds the locator of session directory args[0] into args[1].
TW_TEST_HELPER(RebuildLocatorHelper) {
  // Ready is signalled before the log is read, so the parent's delay covers the whole of the work
  // and its SIGKILL can land in the middle of it.
  tw::testing::SignalReady();
  auto rev = revisionOfLog(args.at(0));
  if (!rev.ok()) return 1;
  return rebuildHistoryIndex(Context(), args.at(0), args.at(1), "s1", *rev) ? 1 : 0;
}

std::vector<Commit> Messages(uint64_t first, int commits, int per_commit);

// Appends args[1] one-message commits to session directory args[0] from
// sequence args[2] on.
TW_TEST_HELPER(AppendMessagesHelper) {
  auto store = openStoreForWriting(Context(), args.at(0));
  if (!store.ok()) return 1;
  // The store is already open for writing when the parent is released, so the parent's indexing
  // loop runs against a live writer and not one still starting up.
  tw::testing::SignalReady();
  const int n = std::stoi(args.at(1));
  uint64_t seq = std::stoull(args.at(2));
  for (int i = 0; i < n; i++, seq++) {
    // One commit with one message per Append call. With the arguments "150" and "2" the messages
    // run from m2 to m151.
    auto commits = testutil::ForLog(Messages(seq, 1, 1), (*store)->Manifest().writer_generation);
    if ((*store)->Append(Context(), commits)) return 2;
  }
  // The exit code tells which step failed: 1 for opening, 2 for appending, 3 for closing.
  return (*store)->Close(Context()) ? 3 : 0;
}

// One row of the messages table. The defaulted equality compares whole histories at once, so a
// field added here joins those comparisons and must also be selected in History.
struct Row {
  std::string id;
  int64_t version = 0;
  int64_t position = 0;
  int64_t visible_turn = 0;
  std::string role;
  std::string preview;
  std::string digest;
  bool operator==(const Row&) const = default;
};

// Fixture around one session, "s1". Metadata and History open the locator for each call and close
// it before returning, so a test may delete, damage or rebuild the file between reads.
class HistoryLocatorTest : public testutil::SessionDirFixture {
 protected:
  void SetUp() override {
    SessionDirFixture::SetUp();
    store_root_ = JoinPath(root_->path(), "sessions-v4");
    persistence_ = std::make_unique<FilesystemPersistence>(store_root_);
    index_ = historyIndexPath(store_root_, "s1");
  }
  // Appends commits and mints the storage identity once the log has bytes.
  void Append(std::vector<Commit> commits) {
    append(std::move(commits));
    // Minting happens once per log. A fresh identity would change the generation and turn the next
    // Ensure into a rebuild, which would spoil the tests that expect an advance.
    if (!identity_) {
      auto m = readStoredManifest(JoinPath(dir_, kManifestFile));
      ASSERT_TRUE(m.ok());
      auto id = ensureStorageIdentity(dir_, *m);
      ASSERT_TRUE(id.ok()) << id.error().Message();
      identity_ = true;
    }
  }
  // A false Error means success, and that includes a log with a half-written commit at its end.
  // Tests therefore look at Metadata or Current as well.
  Error Ensure() { return ensureHistoryIndex(Context(), *persistence_, "s1", index_); }
  // Reads the whole metadata table. Looking up a missing key in the returned map gives an empty
  // string, so an absent entry shows up as a failed comparison.
  std::map<std::string, std::string> Metadata() {
    std::map<std::string, std::string> kv;
    auto db = openHistoryIndex(Context(), index_);
    EXPECT_TRUE(db.ok());
    {
      // The inner scope releases the connection before the database handle is closed.
      auto conn = (*db)->Acquire(Context());
      EXPECT_FALSE(conn->Query("SELECT key, value FROM metadata", {}, [&](const projectiondb::Row& r) -> Error {
        kv[r.Text(0)] = r.Text(1);
        return {};
      }));
    }
    (void)(*db)->Close();
    return kv;
  }
  // Returns the messages visible at a snapshot, in position order. A version counts from its
  // event_sequence up to but not including valid_to, and valid_to 0 means it is still current. A
  // version with valid_to 50 is returned for snapshot 49 and left out for snapshot 50.
  std::vector<Row> History(uint64_t snapshot) {
    std::vector<Row> out;
    auto db = openHistoryIndex(Context(), index_);
    EXPECT_TRUE(db.ok());
    {
      auto conn = (*db)->Acquire(Context());
      EXPECT_FALSE(
          conn->Query("SELECT message_id, version, position, visible_turn, role, preview, content_digest FROM messages "
                      "WHERE event_sequence<=? AND (valid_to=0 OR valid_to>?) ORDER BY position",
                      {int64_t(snapshot), int64_t(snapshot)}, [&](const projectiondb::Row& r) -> Error {
                        // The braces fill Row in declaration order, so the selected columns and
                        // Row's fields must stay in the same order.
                        out.push_back({r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Text(4), r.Text(5), r.Text(6)});
                        return {};
                      }));
    }
    (void)(*db)->Close();
    return out;
  }
  // A log whose revision cannot be read counts as not current.
  bool Current() {
    auto rev = revisionOfLog(dir_);
    return rev.ok() && historyIndexCurrent(Context(), dir_, index_, "s1", *rev);
  }
  std::string LogPath() const { return JoinPath(dir_, kLogFile); }

  std::string store_root_;
  std::unique_ptr<FilesystemPersistence> persistence_;
  std::string index_;
  bool identity_ = false;
};

// Builds commits with consecutive sequences from first. The id follows the sequence, odd ones are
// user messages and even ones assistant messages: Messages(1, 2, 3) gives m1 to m3 in one commit
// and m4 to m6 in the next.
std::vector<Commit> Messages(uint64_t first, int commits, int per_commit) {
  std::vector<Commit> out;
  uint64_t seq = first;
  for (int c = 0; c < commits; c++) {
    std::vector<Event> events;
    for (int i = 0; i < per_commit; i++, seq++) {
      events.push_back(
          Ev(seq, "message/complete",
             MessagePayload("m" + std::to_string(seq), seq % 2 ? "user" : "assistant", "text " + std::to_string(seq))));
    }
    // The inner loop has moved seq past the commit's last event, so a commit ending at 3 is
    // stamped 4 ms after the base and later commits get later times.
    out.push_back(CommitOf(std::move(events), "", 1'700'000'000'000 + static_cast<int64_t>(seq)));
  }
  return out;
}

// Ten commits with 1000 events must take two transactions, so the rebuild cannot be writing one
// per commit. The unchanged counter after the second Ensure shows that a current locator is not
// rebuilt.
TEST_F(HistoryLocatorTest, ThousandEventsRebuildInTwoTransactionsAndASecondCallFindsItCurrent) {
  Append(Messages(1, 10, 100));
  const uint64_t before = historyRebuildTransactions();
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(historyRebuildTransactions() - before, 2u);
  EXPECT_EQ(History(1000).size(), 1000u);
  auto md = Metadata();
  EXPECT_EQ(md["durable_sequence"], "1000");
  EXPECT_EQ(md["session_id"], "s1");
  EXPECT_EQ(md["log_size"], std::to_string(fs::file_size(LogPath())));
  // The part after the colon is the sequence of the latest history/replace, 0 while there has been
  // none.
  EXPECT_TRUE(md["generation"].ends_with(":0"));
  EXPECT_TRUE(Current());
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(historyRebuildTransactions() - before, 2u);
}

TEST_F(HistoryLocatorTest, AdvanceReadsOnlyTheAppendedCommitAndATornTailWritesNothing) {
  Append(Messages(1, 2, 3));
  ASSERT_FALSE(Ensure());
  const uint64_t rebuilds = historyRebuildTransactions();
  // Damage a byte inside the first commit (past the identity's prefix): an
  // advance that read it again would fail.
  {
    // Opened without O_APPEND, because on Linux pwrite ignores its offset on a descriptor opened
    // for appending and the byte would land at the end.
    const int fd = ::open(LogPath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\xff", 1, 80), 1);
    ::close(fd);
  }
  Append(Messages(7, 1, 2));
  ASSERT_FALSE(Ensure());
  // The unchanged counter proves that sequences 7 and 8 were added by an advance from sequence 6,
  // without a rebuild standing in for it.
  EXPECT_EQ(historyRebuildTransactions(), rebuilds);
  auto md = Metadata();
  EXPECT_EQ(md["durable_sequence"], "8");
  EXPECT_EQ(History(8).size(), 8u);
  EXPECT_TRUE(Current());

  // Half a commit at the end: success, nothing written, still not current.
  closeStore();
  StringWriter w;
  const sessioncontent::Store content = contentStoreForSessionDir(dir_);
  auto extra = testutil::ForLog(Messages(9, 1, 1), 1);
  // Encoding into memory first gives the commit's full length, so exactly half of it can be
  // written below, as a writer stopped in mid-write would leave it.
  ASSERT_TRUE(encodeV4Commits(Context(), w, &content, extra).ok());
  {
    const int fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, w.out.data(), w.out.size() / 2), static_cast<ssize_t>(w.out.size() / 2));
    ::close(fd);
  }
  const auto before = Metadata();
  ASSERT_FALSE(Ensure());
  // Comparing the whole table covers log_size too, so recording the torn tail's size would fail
  // here even with durable_sequence unchanged.
  EXPECT_EQ(Metadata(), before);
  EXPECT_FALSE(Current());
}

// Three ways in which the log stops being a continuation of what was indexed. In each, the counter
// has to rise, since an advance would keep rows or a generation that no longer apply.
TEST_F(HistoryLocatorTest, TruncatedOrRewrittenLogsAndANewIdentityAreRebuilt) {
  Append(Messages(1, 1, 4));
  // The size here is a commit boundary, so cutting the file to it later leaves a shorter whole log
  // and not a torn tail.
  const int64_t first_end = static_cast<int64_t>(fs::file_size(LogPath()));
  Append(Messages(5, 1, 4));
  ASSERT_FALSE(Ensure());
  closeStore();

  // Truncated to the first commit.
  fs::resize_file(LogPath(), static_cast<uintmax_t>(first_end));
  uint64_t rebuilds = historyRebuildTransactions();
  ASSERT_FALSE(Ensure());
  EXPECT_GT(historyRebuildTransactions(), rebuilds);
  EXPECT_EQ(Metadata()["durable_sequence"], "4");
  // Snapshot 100 lies past the end of the log, so leftover rows for m5 to m8 would be counted
  // here.
  EXPECT_EQ(History(100).size(), 4u);

  // Rewritten to the same size (a new modification time, set outright: the
  // file system's clock may not have moved on since the last write).
  const std::string bytes = testutil::ReadAll(LogPath());
  const fs::file_time_type written = fs::last_write_time(LogPath());
  // The same bytes go back, so neither size nor content can give the rewrite away and the
  // modification time has to.
  testutil::WriteAll(LogPath(), bytes);
  fs::last_write_time(LogPath(), written + std::chrono::seconds(2));
  rebuilds = historyRebuildTransactions();
  ASSERT_FALSE(Ensure());
  EXPECT_GT(historyRebuildTransactions(), rebuilds);

  // A new storage identity.
  ASSERT_TRUE(fs::remove(JoinPath(dir_, kStorageIdentityFile)));
  auto m = readStoredManifest(JoinPath(dir_, kManifestFile));
  auto fresh = ensureStorageIdentity(dir_, *m);
  ASSERT_TRUE(fresh.ok());
  // The log itself is untouched since the last Ensure. The new identity alone makes the locator
  // out of date.
  EXPECT_FALSE(Current());
  rebuilds = historyRebuildTransactions();
  ASSERT_FALSE(Ensure());
  EXPECT_GT(historyRebuildTransactions(), rebuilds);
  EXPECT_EQ(Metadata()["generation"], fresh->generation + ":0");
}

// The replacement at sequence 3 hides m1 and m2, restarts positions at 1 and becomes the
// generation's suffix. Snapshot 2 must still show the two old messages.
TEST_F(HistoryLocatorTest, HistoryReplaceSetsTheGenerationByAdvanceAndByRebuild) {
  Append(Messages(1, 1, 2));
  ASSERT_FALSE(Ensure());
  Append({CommitOf({Ev(3, "history/replace", R"({"messages":[)" + MessageJSON("r1", "user", "summary") + "]}")}, "",
                   1'700'000'000'100)});
  ASSERT_FALSE(Ensure());
  auto gen = readStorageIdentity(dir_, *readStoredManifest(JoinPath(dir_, kManifestFile)));
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(Metadata()["generation"], gen->generation + ":3");
  EXPECT_EQ(Metadata()["history_view_sequence"], "3");
  auto rows = History(3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "r1");
  EXPECT_EQ(rows[0].position, 1);
  EXPECT_EQ(History(2).size(), 2u);

  // With the locator gone, the next Ensure has to rebuild, and must arrive at the same generation
  // as the advance did.
  ASSERT_TRUE(fs::remove(index_));
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(Metadata()["generation"], gen->generation + ":3");
}

TEST_F(HistoryLocatorTest, DamagedAppendedPayloadFailsTheRebuildWrapped) {
  Append(Messages(1, 1, 2));
  ASSERT_FALSE(Ensure());
  // A "message/complete" whose payload is a bare string.
  append({testutil::MakeCommit(3, 1, 0)});
  Error err = Ensure();
  ASSERT_TRUE(err);
  // The prefix shows that the failure came from filling a replacement file. Wrapping must keep the
  // cause, so that Is still finds ErrDamagedStore.
  EXPECT_TRUE(err.Message().starts_with("populate projection replacement: ")) << err.Message();
  EXPECT_TRUE(Is(err, ErrDamagedStore));
  // The previous file is left as it was.
  EXPECT_EQ(Metadata()["durable_sequence"], "2");
}

// Odd messages are user messages and open turns, so m1 opens turn 1 and m3 opens turn 2.
// Retracting m1 at sequence 50 ends its version there and moves the later turns down by one.
TEST_F(HistoryLocatorTest, RetractionEndsTheVersionAtItsSequenceAndRenumbersTurns) {
  std::vector<Event> events;
  for (uint64_t s = 1; s <= 49; s++) {
    events.push_back(
        Ev(s, "message/complete", MessagePayload("m" + std::to_string(s), s % 2 ? "user" : "assistant", "t")));
  }
  Append({CommitOf(std::move(events), "", 1'700'000'000'000)});
  Append({CommitOf({Ev(50, "message/retract", R"({"messageIds":["m1"]})")}, "", 1'700'000'000'050)});
  ASSERT_FALSE(Ensure());
  auto at49 = History(49);
  auto at50 = History(50);
  ASSERT_EQ(at49.size(), 49u);
  ASSERT_EQ(at50.size(), 48u);
  EXPECT_EQ(at49[0].id, "m1");
  EXPECT_EQ(at50[0].id, "m2");
  // m3 opened turn 2 and now opens turn 1: a new version at 50.
  EXPECT_EQ(at49[2].visible_turn, 2);
  EXPECT_EQ(at50[1].id, "m3");
  EXPECT_EQ(at50[1].visible_turn, 1);
  EXPECT_EQ(at50[1].version, 2);
}

// Runs a generated log through the two ways of building the locator, one advance per commit and
// one rebuild of the whole, and compares the visible history at each sequence.
TEST_F(HistoryLocatorTest, AdvancingCommitByCommitMatchesOneRebuildAtEverySnapshot) {
  std::vector<Commit> log = testutil::GenerateLog(60, 7);
  for (Commit& c : log) {
    for (Event& e : c.events) {
      if (e.kind != "diagnostic") continue;
      // Gives generated diagnostics a display notice as payload, since notices of this type are
      // indexed as messages. The sequence in the id keeps the notices distinct.
      e.payload = json::RawMessage(R"({"type":"display-notice-v1","displayRecord":)" +
                                   MessageJSON("n" + std::to_string(e.sequence), "notice", "note") + "}");
    }
  }
  uint64_t last = 0;
  for (Commit& c : log) {
    Append({c});
    last = c.LastSequence();
    Error err = Ensure();
    ASSERT_FALSE(err) << "after " << last << ": " << err.Message();
  }
  std::map<uint64_t, std::vector<Row>> advanced;
  // The snapshots are read before the file is removed, because the rebuild below replaces the rows
  // they come from.
  for (uint64_t s = 1; s <= last; s++) advanced[s] = History(s);
  ASSERT_TRUE(fs::remove(index_));
  ASSERT_FALSE(Ensure());
  // Position values are left out of the comparison but order is not: History has already sorted by
  // position when strip clears the field.
  auto strip = [](std::vector<Row> rows) {
    for (Row& r : rows) r.position = 0;
    return rows;
  };
  for (uint64_t s = 1; s <= last; s++) EXPECT_EQ(strip(History(s)), strip(advanced[s])) << "snapshot " << s;
}

TEST_F(HistoryLocatorTest, ADamagedLocatorIsSetAsideAndRebuiltWithTheSameHistory) {
  Append(Messages(1, 3, 5));
  ASSERT_FALSE(Ensure());
  const auto want = History(15);
  // The fixed seed makes the noise the same in each run.
  std::mt19937 rng(3);
  std::string noise(8192, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::vector<std::function<void()>> damage = {
      [&] { fs::remove(index_); },
      [&] { testutil::WriteAll(index_, noise); },
      [&] { fs::resize_file(index_, fs::file_size(index_) / 2); },
  };
  for (size_t i = 0; i < damage.size(); i++) {
    // SQLite's side files go first. A leftover write-ahead log could be applied to the damaged
    // file and change what the next open finds.
    fs::remove(index_ + "-wal");
    fs::remove(index_ + "-shm");
    damage[i]();
    ASSERT_FALSE(Ensure()) << i;
    EXPECT_EQ(History(15), want) << i;
    EXPECT_TRUE(Current()) << i;
  }
}

// A locator found sound is not read whole again while its files look the
// same; a changed file is checked on open, and damage that left the file's
// size and time alone is met by a reader, after which the next open checks
// the file and sets it aside.
TEST_F(HistoryLocatorTest, ASoundLocatorIsCheckedAgainWhenItChangesOrAReaderMeetsDamage) {
  Append(Messages(1, 3, 5));
  ASSERT_FALSE(Ensure());
  const auto want = History(15);
  ASSERT_EQ(want.size(), 15u);
  // Counts the files set aside next to the locator. A rise of one means that one damaged locator
  // was moved out of the way.
  auto set_aside = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(index_).parent_path())) {
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) ++n;
    }
    return n;
  };
  // Times well in the past, so the stamp is trusted.
  auto age = [&] {
    struct timespec ts[2]{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &ts[0]), 0);
    ts[0].tv_sec -= 30;
    ts[1] = ts[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, index_.c_str(), ts, 0), 0);
  };
  int64_t root_page = 0;
  int64_t page_size = 0;
  {
    auto db = openHistoryIndex(Context(), index_);
    ASSERT_TRUE(db.ok());
    auto conn = (*db)->Acquire(Context());
    ASSERT_TRUE(conn.ok());
    // SQLite numbers pages from 1, so page n starts at byte (n - 1) * page_size: page 3 of a file
    // with 4096-byte pages starts at byte 8192.
    root_page = *conn->QueryInt("SELECT rootpage FROM sqlite_schema WHERE name = 'messages'");
    page_size = *conn->QueryInt("PRAGMA page_size");
  }
  // Page 1 holds SQLite's file header and schema. Overwriting it would fail the open itself, while
  // this test needs a file that opens and fails when messages are read.
  ASSERT_GT(root_page, 1);
  std::mt19937 rng(5);
  std::string noise(static_cast<size_t>(page_size), '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // Overwrites the root page of the messages table in place, which leaves the file size alone.
  // With keep_time the earlier times are put back, so neither size nor time shows the change.
  auto damage_messages = [&](bool keep_time) {
    struct stat st{};
    ASSERT_EQ(::stat(index_.c_str(), &st), 0);
    const int fd = ::open(index_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), (root_page - 1) * page_size),
              static_cast<ssize_t>(noise.size()));
    ::close(fd);
    if (keep_time) {
      struct timespec ts[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, index_.c_str(), ts, 0), 0);
    }
  };

  // Both rounds end with one more file set aside. With the time kept, it takes a reader's report
  // and a second open; with the time changed, the first open does it.
  for (const bool keep_time : {true, false}) {
    SCOPED_TRACE(keep_time ? "damage keeping the file's time" : "damage changing the file's time");
    const int before = set_aside();
    age();
    EXPECT_EQ(History(15), want);  // checked and found sound
    EXPECT_EQ(History(15), want);
    damage_messages(keep_time);
    {
      auto db = openHistoryIndex(Context(), index_);
      ASSERT_TRUE(db.ok()) << db.error().Message();
      if (keep_time) {
        // Not checked again: the reader meets the damage and reports it.
        EXPECT_EQ(set_aside(), before);
        auto conn = (*db)->Acquire(Context());
        ASSERT_TRUE(conn.ok());
        Error err = conn->Query("SELECT message_id, preview FROM messages", {},
                                [](const projectiondb::Row&) -> Error { return {}; });
        ASSERT_TRUE(projectiondb::isCorruptionError(err)) << err.Message();
        // Without this report the next open would have no reason to check a file whose size and
        // time look the same.
        noteHistoryIndexError(index_, err);
      }
      (void)(*db)->Close();
    }
    if (keep_time) {
      auto db = openHistoryIndex(Context(), index_);
      ASSERT_TRUE(db.ok()) << db.error().Message();
      (void)(*db)->Close();
    }
    EXPECT_EQ(set_aside(), before + 1);
    EXPECT_FALSE(Current());
    ASSERT_FALSE(Ensure());
    EXPECT_EQ(History(15), want);
  }
}

// A rebuild killed at some moment may leave no locator or a complete one, but not one that claims
// part of the log. The next Ensure must succeed from either state.
TEST_F(HistoryLocatorTest, AKilledRebuildLeavesTheOldOrTheNewFile) {
  Append(Messages(1, 10, 100));
  closeStore();
  for (int attempt = 0; attempt < 2; attempt++) {
    tw::testing::ChildProcess child = tw::testing::SpawnSelf("RebuildLocatorHelper", {dir_, index_});
    ASSERT_TRUE(child.WaitReady());
    // The two delays let the kill land at different stages: 200 ms on the first attempt, 1500 ms
    // on the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt ? 1500 : 200));
    child.Kill(SIGKILL);
    child.Wait();
    if (fs::exists(index_)) {
      auto md = Metadata();
      // Empty metadata is accepted as no index built yet. Once metadata is present, it has to
      // cover the full 1000 events.
      if (!md.empty()) {
        EXPECT_EQ(md["durable_sequence"], "1000");
      }
    }
    ASSERT_FALSE(Ensure());
    EXPECT_EQ(History(1000).size(), 1000u);
  }
}

// The child adds sequences 2 to 151 while the parent keeps indexing, so an Ensure may meet a log
// that grows under it or ends in an unfinished commit. Neither may make it fail.
TEST_F(HistoryLocatorTest, AWriterAppendingMeanwhileLosesAndDoublesNothing) {
  Append(Messages(1, 1, 1));
  closeStore();
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("AppendMessagesHelper", {dir_, "150", "2"});
  ASSERT_TRUE(child.WaitReady());
  int rounds = 0;
  // A zero wait polls the child without blocking, so Ensure runs as often as it can while the
  // child is alive. One more call after the loop picks up what came after the last round.
  while (!child.WaitFor(std::chrono::milliseconds(0))) {
    Error err = Ensure();
    ASSERT_FALSE(err) << err.Message();
    rounds++;
  }
  EXPECT_TRUE(child.Wait().success());
  ASSERT_FALSE(Ensure());
  // Guards against a child that finished before the first Ensure, in which case nothing ran side
  // by side.
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(Metadata()["durable_sequence"], "151");
  auto rows = History(151);
  ASSERT_EQ(rows.size(), 151u);
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].id, "m" + std::to_string(i + 1));
    EXPECT_EQ(rows[i].version, 1);
  }
  auto db = openHistoryIndex(Context(), index_);
  ASSERT_TRUE(db.ok());
  // One row per commit and one per event. A higher count would mean that some commit was indexed
  // twice, a lower one that it was missed.
  EXPECT_EQ(*(*db)->QueryInt(Context(), "SELECT COUNT(*) FROM transactions"), 151);
  EXPECT_EQ(*(*db)->QueryInt(Context(), "SELECT COUNT(*) FROM events"), 151);
  (void)(*db)->Close();
}

// One turn that meets many indexing rules at once. Of its twelve events, three become visible
// messages: u1, a1 and the notice n1.
TEST_F(HistoryLocatorTest, IndexingRulesForMessagesTurnsToolsAndSubmissions) {
  Append({CommitOf(
      {
          Ev(1, "turn/start", R"({"status":"in_progress"})"),
          Ev(2, "message/complete", MessagePayload("u1", "user", "first")),
          Ev(3, "submission/accepted", R"({"sessionId":"s1","submissionId":"sub","messageId":"u1"})", true),
          Ev(4, "submission/accepted", R"({"sessionId":"s1","submissionId":"sub","messageId":"other"})", true),
          Ev(5, "tool/call", R"({"id":"c1","name":"read"})"),
          Ev(6, "tool/result", R"({"id":"c1","name":"read","output":"x"})"),
          Ev(7, "message/complete", MessagePayload("a1", "assistant", "answer")),
          Ev(8, "message/complete", MessagePayload("a1", "assistant", "a different body")),
          Ev(9, "message/upsert", MessagePayload("a1", "assistant", "edited answer")),
          Ev(10, "diagnostic", R"({"type":"other-v1"})", true),
          Ev(11, "diagnostic",
             R"({"type":"display-notice-v1","displayRecord":)" + MessageJSON("n1", "notice", "heads up") + "}", true),
          Ev(12, "turn/end", R"({"status":"completed"})"),
      },
      "t1", 1'700'000'000'000)});
  ASSERT_FALSE(Ensure());
  auto rows = History(12);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].id, "a1");
  // The upsert at sequence 9 makes version 2 of a1 and keeps its position. The repeated completion
  // at 8 adds no version.
  EXPECT_EQ(rows[1].version, 2);
  EXPECT_EQ(rows[1].position, 2);
  EXPECT_EQ(rows[1].preview, "edited answer");
  EXPECT_EQ(History(8)[1].preview, "answer");  // the second completion changed nothing
  EXPECT_EQ(rows[2].role, "notice");
  auto db = openHistoryIndex(Context(), index_);
  ASSERT_TRUE(db.ok());
  // The first acceptance wins: event 4 names another message for the same submission and is not
  // taken over.
  EXPECT_EQ(*(*db)->QueryText(Context(), "SELECT message_id FROM submissions WHERE submission_id='sub'"), "u1");
  // The result at sequence 6 carries output but no state, and is recorded as "unknown".
  EXPECT_EQ(*(*db)->QueryText(Context(), "SELECT state FROM tool_states WHERE call_id='c1' AND sequence=6"), "unknown");
  // The notice at sequence 11 comes later in the turn than a1, yet does not become its final
  // message.
  EXPECT_EQ(*(*db)->QueryText(Context(), "SELECT final_message_id FROM turn_summaries WHERE turn_id='t1'"), "a1");
  EXPECT_EQ(*(*db)->QueryInt(Context(), "SELECT end_sequence FROM turn_summaries WHERE turn_id='t1'"), 12);
  EXPECT_EQ(*(*db)->QueryInt(Context(), "SELECT COUNT(*) FROM turn_counts WHERE turn_id='t1'"), 1);
  (void)(*db)->Close();
}

TEST_F(HistoryLocatorTest, ReplacementSeedsTurnsAndRestartsPositions) {
  Append({CommitOf({Ev(1, "message/complete", MessagePayload("u1", "user", "old"))}, "", 1'700'000'000'000)});
  Append({CommitOf({Ev(2, "history/replace",
                       R"({"messages":[)" + MessageJSON("a0", "assistant", "before") + "," +
                           MessageJSON("u1", "user", "again") + "," + MessageJSON("a1", "assistant", "after") + "]}")},
                   "", 1'700'000'000'001)});
  ASSERT_FALSE(Ensure());
  auto rows = History(2);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].position, 1);
  EXPECT_EQ(rows[1].id, "u1");
  EXPECT_EQ(rows[1].version, 2);  // continues the replaced identifier's versions
  EXPECT_EQ(History(1)[0].position, 1);
  auto db = openHistoryIndex(Context(), index_);
  ASSERT_TRUE(db.ok());
  // A replacement has no turn events of its own, so turn ids are made from its sequence and a turn
  // number. Here a0 stands before the first user message and falls in turn 0, and a1 follows u1
  // and falls in turn 1.
  EXPECT_EQ(*(*db)->QueryText(Context(), "SELECT final_message_id FROM turn_summaries WHERE turn_id='seed:2:0'"), "a0");
  EXPECT_EQ(*(*db)->QueryText(Context(), "SELECT final_message_id FROM turn_summaries WHERE turn_id='seed:2:1'"), "a1");
  (void)(*db)->Close();
}

TEST_F(HistoryLocatorTest, InvalidMessagesAndNoticesFailTheBuild) {
  struct Case {
    std::string kind, payload, want;
  };
  const std::vector<Case> cases = {
      {"message/complete", R"({"message":{"role":"user","content":"x"}})", "session: indexed message has no stable id"},
      {"diagnostic", R"({"type":"display-notice-v1","displayRecord":)" + MessageJSON("n1", "assistant", "x") + "}",
       "invalid persisted display notice"},
  };
  for (const Case& c : cases) {
    SetUp();
    // SetUp does not clear this flag. Left true from the case before, it would make Append skip
    // minting an identity for the new log.
    identity_ = false;
    Append({CommitOf({Ev(1, c.kind, c.payload, c.kind == "diagnostic")}, "", 1'700'000'000'000)});
    Error err = Ensure();
    ASSERT_TRUE(err) << c.kind;
    // Searched for within the message, because the build wraps the cause in text of its own.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    closeStore();
  }
}

TEST(HistoryCursorTest, RoundTripsAndRefusesPaddingAndJunk) {
  historyCursor c{"s1", 3, 42, 7, 1, "gen:0"};
  auto text = encodeHistoryCursor(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('='), std::string::npos);
  auto back = decodeHistoryCursor(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  // In turn: padding after a good cursor, characters outside the alphabet, JSON that is not an
  // object, and a padded encoding. They share one message, so a caller cannot tell the reasons
  // apart.
  for (const std::string& bad : {*text + "=", std::string("!!"), Base64Encode("[1]", Base64::kRawURL),
                                 Base64Encode("{\"x\":1}", Base64::kURL) + "=="}) {
    auto r = decodeHistoryCursor(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "session: invalid history cursor");
  }
}

}  // namespace
}  // namespace tw::session
