/*
 * Runs a session's recovery cache through publishing, reading back, reopening and damage, against
 * logs written to a temporary session directory. The usual path is to append a generated log, mint
 * the storage identity, fold the commits with stateOf, turn that state into a checkpoint and
 * publish it; what comes back is then compared with the fold. The identity has to exist before the
 * store is opened and the checkpoint built, since both are made for its generation. Other tests
 * compare cached or piecewise encoders byte for byte with a plain whole encoding. The last one
 * opens damaged database copies in child processes, so that a crash or a hang ends a child and not
 * the test run.
 */
#include "session/recovery_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
// For ZSTD_getFrameHeader: the test reads the frame's header and blocks.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "base/path.h"
#include "projectiondb/sqlite_library.h"
#include "session/errors.h"
#include "session/log_fixture_test_util.h"
#include "session/names.h"
#include "session/recent_snapshot.h"
#include "session/test_util.h"
#include "testing/child_process.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;

// The folded state of a whole log, as a full scan at open makes it.
startupSessionState stateOf(const std::vector<Commit>& log, const durableTip& tip) {
  // The tip is passed in because commits do not say where they lie in the file. The log must fold
  // cleanly: the result of Project is dereferenced unchecked.
  startupSessionState s;
  s.projection = *Project(log);
  for (const Commit& c : log) {
    // The message ids and the recent window build on the commits before, so the log is walked in
    // order. An operation id that came twice would keep its later commit. The operation hash
    // doubles as the record's hash, which the record then stores once.
    s.message_ids.admit(c);
    EXPECT_FALSE(applyRecentCommit(s.recent_messages, c));
    s.operations.insert_or_assign(c.operation_id, operationRecord(c.operation_hash, c));
  }
  // The last event's sequence, not the last commit's first: a commit that starts at 11 with 3
  // events gives 13. An empty log gives 0.
  s.durable_sequence = log.empty() ? 0 : log.back().LastSequence();
  s.tip = tip;
  return s;
}

// File names without their directory, sorted because a directory iterator promises no order.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The directory, the log store and the append and closeStore helpers come from SessionDirFixture.
// Its store_ writes the session's log and is a different object from the recoveryStore under test;
// its Tip() supplies the offsets that checkpoints are anchored to.
class RecoveryCacheTest : public testutil::SessionDirFixture {
 protected:
  // Read from disk at each call, so a test sees the manifest as it stands at that moment.
  Manifest manifest() { return *readStoredManifest(JoinPath(dir_, kManifestFile)); }

  // What publishFolded hands back, kept together so that a test can compare the cache with the
  // state it was made from. The store is null when it could not be opened, so callers assert on it
  // first.
  struct published {
    storageIdentity id;
    std::unique_ptr<recoveryStore> store;
    startupSessionState state;
  };
  // The cache of the session after a publication of the folded state of
  // its log, with `extra` after its recent messages.
  published publishFolded(const std::vector<Commit>& log, const std::vector<provider::Message>& extra = {}) {
    published p;
    p.id = *ensureStorageIdentity(dir_, manifest());
    auto store = openRecoveryStoreRepair(dir_, p.id);
    // The ASSERT macros need a function that returns void, so the failure is recorded here and the
    // null store tells the caller to stop.
    if (!store.ok()) {
      ADD_FAILURE() << store.error().Message();
      return p;
    }
    p.store = std::move(*store);
    p.state = stateOf(log, store_->Tip());
    // These go into the recent list after the fold, so no commit of the log carries them and the
    // projection does not know them.
    for (const provider::Message& m : extra) {
      p.state.recent_messages.push_back(std::make_shared<const provider::Message>(m));
    }
    // An Error converts to true when it holds a failure, so EXPECT_FALSE around a call, here and
    // in the tests below, means that the call succeeded.
    EXPECT_FALSE(p.store->publish(Context(), p.state.operations, checkpointFromStartup(manifest(), p.id, &p.state)));
    return p;
  }
};

// A record gives back the header it was made from, whichever of its texts
// coincide, and numbering it keeps a view of its operation id valid.
TEST(OperationRecordTest, KeepsTheHeaderItWasMadeFrom) {
  // The parts of a header that change how a record stores it. A hash equal to the operation hash
  // is kept once, a different one is kept beside it, and an empty one must stay empty rather than
  // read as the operation hash. The usual codec is kept as a flag, another as its own text.
  struct Case {
    std::string hash, codec, turn_id;
  };
  const std::string op_hash(64, 'a');
  for (const Case& k : std::vector<Case>{{op_hash, std::string(kFramedCodec), "turn-1"},
                                         {std::string(64, 'b'), "other/v1", ""},
                                         {"", std::string(kFramedCodec), ""}}) {
    Commit h;
    h.schema_version = 4;
    h.codec = k.codec;
    h.record_type = std::string(kCommitRecordType);
    h.id = std::string(32, 'c');
    h.operation_id = "runtime:turn-1:7:some-operation";
    h.operation_hash = op_hash;
    h.first_sequence = 11;
    h.event_count = 3;
    h.turn_id = k.turn_id;
    h.writer_generation = 2;
    h.created_at.value = WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(500));
    // Two events against an event_count of 3 show that the count is taken from the header member
    // and the events are ignored. They are cleared before the comparison because header() returns
    // a commit without events.
    h.events.resize(2);
    operationRecord rec(k.hash, h);
    EXPECT_EQ(rec.hash(), k.hash);
    h.events.clear();
    EXPECT_EQ(rec.header(), h);
    // 11 + 3 - 1 = 13.
    EXPECT_EQ(rec.LastSequence(), 13u);

    // This view points into the record's own text storage. The comparison after number() reads
    // through the old view, so it holds only if numbering neither moves nor rewrites the texts.
    const std::string_view key = rec.operation_id();
    rec.number(5, "renamed/v2", 40, 9, h.created_at);
    EXPECT_EQ(key, h.operation_id);
    EXPECT_EQ(rec.codec(), "renamed/v2");
    EXPECT_EQ(rec.first_sequence(), 40u);
    // Numbering moves the first sequence to 40 and leaves the count at 3, so the last one is 40 +
    // 3 - 1 = 42.
    EXPECT_EQ(rec.LastSequence(), 42u);
    // Going back from a codec stored as text to the usual one must drop the stored text, and the
    // hash must survive both changes.
    rec.setManifest(4, kFramedCodec);
    EXPECT_EQ(rec.header().codec, kFramedCodec);
    EXPECT_EQ(rec.header().schema_version, 4);
    EXPECT_EQ(rec.hash(), k.hash);
  }
}

// Follows one identity through its life: minted while the log is empty, completed with a digest by
// a publication, refused once the log's beginning changes, and replaced by a new generation.
TEST_F(RecoveryCacheTest, StorageIdentityFollowsTheLog) {
  Result<storageIdentity> first = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->generation.size(), 32u);
  // No log bytes exist yet, so there is nothing to digest. The empty digest is left out of the
  // JSON altogether, which the next line checks in the file itself.
  EXPECT_EQ(first->log_prefix_digest, "");
  EXPECT_EQ(root_->ReadFile("sessions-v4/s1/storage.identity.json").find("logPrefixDigest"), std::string::npos);

  // The first publication after the log holds bytes adds the digest, same generation.
  const std::vector<Commit> log = append(testutil::GenerateLog(10, 2));
  // The store is opened with the identity as minted, without a digest. The publication has to
  // complete the identity file on disk, which is why it is read again below instead of looking at
  // the first value.
  auto store = openRecoveryStore(dir_, *first);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  startupSessionState s = stateOf(log, store_->Tip());
  ASSERT_FALSE((*store)->publish(Context(), s.operations, checkpointFromStartup(manifest(), *first, &s)));
  Result<storageIdentity> read = readStorageIdentity(dir_, manifest());
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->generation, first->generation);
  EXPECT_EQ(read->log_prefix_digest, *storageLogPrefix(dir_));
  ASSERT_TRUE((*store)->lookupOperation(log[3].operation_id)->has_value());
  // Both the cache and the log store are closed before the log is rewritten. The cache's database
  // is also locked by the store that has it open, so the reopening further down depends on this
  // close.
  ASSERT_FALSE((*store)->close());
  closeStore();

  // New first 64 bytes: stale until the next writable open mints a generation.
  const std::string log_path = JoinPath(dir_, kLogFile);
  std::string bytes = testutil::ReadAll(log_path);
  // Byte 5 lies within the 64 bytes the digest covers, and XOR with a non-zero value is sure to
  // change it. The length stays the same, so the digest is what gives the change away.
  bytes[5] ^= 0x55;
  testutil::WriteAll(log_path, bytes);
  Result<storageIdentity> stale = readStorageIdentity(dir_, manifest());
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrStaleWriterGeneration));
  EXPECT_EQ(stale.error().Message(), "stale session writer generation");
  Result<storageIdentity> minted = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(minted.ok());
  EXPECT_NE(minted->generation, first->generation);
  // Opened for the minted generation, the cache must offer neither the checkpoint nor the
  // operation that was published under the old one.
  auto reopened = openRecoveryStore(dir_, *minted);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_FALSE((*reopened)->loadCheckpoints().ok());
  EXPECT_FALSE((*reopened)->lookupOperation(log[3].operation_id)->has_value());
}

// A store reopened on a log whose checkpoint an open trusted weighs the
// log's growth from that checkpoint: a commit or two more is not worth a
// checkpoint until the session closes, while a tail as long as the rule's
// gap is.
TEST_F(RecoveryCacheTest, ACheckpointTrustedByAnOpenCountsAsPublished) {
  const std::vector<Commit> log = append(testutil::GenerateLog(10, 2));
  Result<storageIdentity> id = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(id.ok());
  {
    // The inner scope ends this store's life before the second one opens the same database, so the
    // second starts with no memory of a publication.
    auto store = openRecoveryStore(dir_, *id);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    startupSessionState s = stateOf(log, store_->Tip());
    ASSERT_FALSE((*store)->publish(Context(), s.operations, checkpointFromStartup(manifest(), *id, &s)));
    ASSERT_FALSE((*store)->close());
  }
  const int64_t end = store_->Tip().log_offset;
  auto reopened = openRecoveryStore(dir_, *id);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  // Nothing published by this store yet: the first pass would publish.
  EXPECT_TRUE((*reopened)->checkpointDue(end + 100, false));

  const int fd = ::open(JoinPath(dir_, kLogFile).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Loading through the store is what makes the checkpoint count as published: nothing else
  // happens to the store between the check above and those below.
  recoveryLoadResult r = loadRecoveryStartupState(Context(), dir_, fd, end, reopened->get(), *id);
  ::close(fd);
  ASSERT_TRUE(r.loaded);
  ASSERT_TRUE(r.stats.used_checkpoint);
  // At the checkpoint's own offset nothing is new, so even a final pass has nothing to publish.
  // With 100 bytes more, an ordinary pass still waits for the gap of 64 KiB, while a final pass
  // needs just some growth. The last case grows by 64 KiB and another 64 MiB, far beyond what a
  // checkpoint of ten commits takes.
  EXPECT_FALSE((*reopened)->checkpointDue(end, true));
  EXPECT_FALSE((*reopened)->checkpointDue(end + 100, false));
  EXPECT_TRUE((*reopened)->checkpointDue(end + 100, true));
  EXPECT_TRUE((*reopened)->checkpointDue(end + kCheckpointMinGap + (int64_t{64} << 20), false));
}

TEST_F(RecoveryCacheTest, ForeignIdentitiesAreReplacedAndRefused) {
  // Each text breaks one rule: another session's id, an unexpected version, and a generation that
  // is not empty but blank.
  const std::vector<std::string> bad = {
      R"({"version":1,"sessionId":"other","generation":"g","createdAt":"2024-01-01T00:00:00Z"})",
      R"({"version":2,"sessionId":"s1","generation":"g","createdAt":"2024-01-01T00:00:00Z"})",
      R"({"version":1,"sessionId":"s1","generation":"  ","createdAt":"2024-01-01T00:00:00Z"})",
  };
  for (const std::string& text : bad) {
    // Overwrites the identity that the round before minted, so each bad text is judged on its own.
    testutil::WriteAll(JoinPath(dir_, kStorageIdentityFile), text);
    Result<storageIdentity> read = readStorageIdentity(dir_, manifest());
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_TRUE(Is(read.error(), ErrStaleWriterGeneration));
    Result<storageIdentity> fresh = ensureStorageIdentity(dir_, manifest());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->session_id, "s1");
    EXPECT_NE(fresh->generation, "g");
  }
}

// Two checkpoints are published so that the newer one is refused at its anchor and the loader has
// to go on from the older one, replaying the commits between it and the end of the log.
TEST_F(RecoveryCacheTest, RejectedCheckpointFallsBackToPrevious) {
  const std::vector<Commit> log = append(testutil::GenerateLog(40, 5));
  Result<storageIdentity> id = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(id.ok());
  auto store = openRecoveryStoreRepair(dir_, *id);
  ASSERT_TRUE(store.ok());

  // "previous": the state after the first 25 commits, anchored where they end.
  const std::vector<Commit> head(log.begin(), log.begin() + 25);
  durableTip tip25;
  {
    int64_t offset = 0;
    auto fd = ::open(JoinPath(dir_, kLogFile).c_str(), O_RDONLY | O_CLOEXEC);
    FdSource src(fd);
    ScanEnd end;
    (void)scanV4CommitFileRefs(
        Context(), src, 0, 1, nullptr, nullptr,
        [&](int64_t begin, const Commit& c) {
          // Finds the 25th commit by its last sequence and stops the scan there. What the callback
          // is given is where the commit begins, which is the anchor's offset; the offset of the
          // log's end stays 0 for now.
          if (c.LastSequence() == head.back().LastSequence()) {
            tip25 = durableTip{0, begin, c.first_sequence, c.id, c.operation_hash};
            offset = begin;
            return false;
          }
          return true;
        },
        &end);
    // Replay resumes behind the anchor commit, not at it. That end is known only after the scan
    // has stopped, when it is reported in durable_end.
    tip25.log_offset = end.durable_end;
    ::close(fd);
    // Still 0 if no commit matched, so this also proves that the scan found its commit.
    ASSERT_GT(offset, 0);
  }
  startupSessionState early = stateOf(head, tip25);
  ASSERT_FALSE((*store)->publish(Context(), early.operations, checkpointFromStartup(manifest(), *id, &early)));

  // "current": the whole log, but its anchor names a rewritten commit.
  startupSessionState whole = stateOf(log, store_->Tip());
  // Offsets, sequences and projection are those of the real log, so the refusal below comes from
  // the anchor's commit id alone.
  recoveryCheckpoint forged = checkpointFromStartup(manifest(), *id, &whole);
  forged.anchor_commit_id = "rewritten";
  // The second publication becomes "current" and pushes the first to "previous"; the order of the
  // two calls decides which one is tried first. No operations go with it.
  ASSERT_FALSE((*store)->publish(Context(), {}, forged));
  Result<std::vector<recoveryCheckpoint>> both = (*store)->loadCheckpoints();
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);

  const int fd = ::open(JoinPath(dir_, kLogFile).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The first element is "current", which must fail by itself. The loader below is given the same
  // file and gets through by means of "previous".
  EXPECT_FALSE(tryRecoveryCheckpoint(Context(), dir_, fd, st.st_size, *id, (*both)[0]).loaded);
  recoveryLoadResult r = loadRecoveryStartupState(Context(), dir_, fd, st.st_size, store->get(), *id);
  ::close(fd);
  ASSERT_TRUE(r.loaded);
  EXPECT_TRUE(r.stats.used_checkpoint);
  // 40 commits less the 25 in the checkpoint leave 15 to replay.
  EXPECT_EQ(r.stats.commits_replayed, 15);
  EXPECT_FALSE(r.tail);
  EXPECT_EQ(r.tip_offset, st.st_size);
  EXPECT_EQ(r.state->durable_sequence, log.back().LastSequence());
  EXPECT_EQ(r.state->tip.anchor_commit_id, log.back().id);
  // The loaded state lists just the replayed operations. Those of the first 25 commits were
  // published with the older checkpoint and are answered by the store's look-up.
  EXPECT_EQ(r.state->operations.size(), 15u);
  // The replayed state is the full fold without its message list.
  Projection want = whole.projection;
  want.messages.clear();
  EXPECT_TRUE(projectionsEqual(r.state->projection, want));
  EXPECT_EQ(r.state->message_ids.list(), whole.message_ids.list());
  ASSERT_EQ(r.state->recent_messages.size(), whole.recent_messages.size());

  // A checkpoint beyond the end of a truncated log is rejected as well.
  recoveryCheckpoint beyond = (*both)[1];
  EXPECT_FALSE(tryRecoveryCheckpoint(Context(), dir_, -1, beyond.log_offset - 1, *id, beyond).loaded);
}

TEST_F(RecoveryCacheTest, GarbageDatabaseIsMovedAside) {
  Result<storageIdentity> id = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(id.ok());
  const std::string cache = recoveryCacheDir(dir_);
  // The cache lies beside the session directories, in a directory named after the session, not
  // inside the session's own.
  EXPECT_EQ(cache, JoinPath(root_->path(), "sessions-v4/.recovery-cache/s1"));
  ASSERT_FALSE(makeDirs(cache));
  testutil::WriteAll(JoinPath(cache, kRecoveryDBFile), std::string(70000, 'g'));
  auto store = openRecoveryStoreRepair(dir_, *id);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  Result<std::vector<recoveryCheckpoint>> none = (*store)->loadCheckpoints();
  ASSERT_FALSE(none.ok());
  // The database opened afresh holds no checkpoint, which is reported as not existing;
  // ErrDamagedStore would mean that stored ones failed to decode.
  EXPECT_EQ(ErrnoOf(none.error()), ENOENT);
  EXPECT_FALSE((*store)->lookupOperation("nope")->has_value());
  bool moved = false;
  for (const std::string& name : listDir(cache)) {
    // Matches the moved database itself: the prefix, then a suffix without another dash. A
    // companion file that carries a further dashed ending does not count.
    if (name.rfind("recovery-v1.bolt.corrupt-", 0) == 0 &&
        name.find('-', std::string("recovery-v1.bolt.corrupt-").size()) == std::string::npos)
      moved = true;
  }
  EXPECT_TRUE(moved);
}

TEST_F(RecoveryCacheTest, OperationsAndRecentSnapshot) {
  const std::vector<Commit> log = append(testutil::GenerateLog(30, 9));
  published p = publishFolded(log);
  ASSERT_TRUE(p.store);
  const storageIdentity* id = &p.id;
  const startupSessionState& s = p.state;

  auto op = p.store->lookupOperation(log[7].operation_id);
  ASSERT_TRUE(op.ok() && op->has_value());
  EXPECT_EQ((*op)->hash(), log[7].operation_hash);
  // A stored operation has no field for the schema version, so the look-up must fill it in from
  // the manifest.
  EXPECT_EQ((*op)->header().schema_version, 4);
  EXPECT_EQ((*op)->id(), log[7].id);
  EXPECT_EQ((*op)->first_sequence(), log[7].first_sequence);
  EXPECT_TRUE((*op)->header().events.empty());
  EXPECT_FALSE(p.store->lookupOperation("never")->has_value());

  Result<RecentSnapshot> snap = readRecentSnapshot(dir_, *id);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->durable_sequence, log.back().LastSequence());
  EXPECT_EQ(snap->entries.size(), s.recent_messages.size());
  bool receipted = false;
  // Gathers over all rows, since one row tied to a submission is enough and its position depends
  // on the generated log.
  for (const PersistentMessage& row : snap->entries) receipted |= !row.submission_id.empty();
  EXPECT_TRUE(receipted);
  // The file is untouched and sound; asking for it under another generation is what makes it
  // stale.
  storageIdentity other = *id;
  other.generation = "another";
  EXPECT_TRUE(Is(readRecentSnapshot(dir_, other).error(), ErrStaleWriterGeneration));
  RecentSnapshot big = *snap;
  // 101 rows, one more than the 100 a snapshot is built with, by repeating the first row. The JSON
  // is well formed, so it is the number of rows that marks the file as damaged.
  big.entries.resize(101, big.entries.front());
  testutil::WriteAll(JoinPath(recoveryCacheDir(dir_), kRecentSnapshotFile), *json::Marshal(big));
  EXPECT_TRUE(Is(readRecentSnapshot(dir_, *id).error(), ErrDamagedStore));
}

// Look-ups skip the database for ids it cannot hold: the ids it holds are
// listed at the first look-up and every later publication adds its own, so
// an operation is found whether it was published before or after that. The
// first half is published from a map of records, the second from the
// records a live session shares: each reads back as the record it was.
TEST_F(RecoveryCacheTest, LookUpsFindEveryPublishedOperation) {
  // Each half is more than a publication puts in one transaction.
  const std::vector<Commit> log = append(testutil::GenerateLog(150, 9));
  const storageIdentity id = *ensureStorageIdentity(dir_, manifest());
  const startupSessionState whole = stateOf(log, store_->Tip());
  const recoveryCheckpoint checkpoint = checkpointFromStartup(manifest(), id, &whole);
  // Asks for all 150 operations each time and expects exactly the first `upto` to be found, so a
  // wrong hit fails as a missing one does. So many look-ups also go past the 32 that reach for the
  // database directly, and the rest rely on the listed ids.
  auto found = [&](recoveryStore& store, size_t upto) {
    for (size_t i = 0; i < log.size(); ++i) {
      auto op = store.lookupOperation(log[i].operation_id);
      ASSERT_TRUE(op.ok()) << op.error().Message();
      ASSERT_EQ(op->has_value(), i < upto) << "commit " << i;
      if (*op) {
        const operationRecord& want = whole.operations.at(log[i].operation_id);
        EXPECT_EQ((*op)->hash(), want.hash());
        EXPECT_EQ((*op)->id(), log[i].id);
        EXPECT_EQ((*op)->operation_id(), want.operation_id());
        EXPECT_EQ((*op)->operation_hash(), want.operation_hash());
        EXPECT_EQ((*op)->first_sequence(), want.first_sequence());
        EXPECT_EQ((*op)->event_count(), want.event_count());
        EXPECT_EQ((*op)->turn_id(), want.turn_id());
        EXPECT_EQ((*op)->writer_generation(), want.writer_generation());
        EXPECT_EQ((*op)->created_at(), want.created_at());
      }
    }
    EXPECT_FALSE(store.lookupOperation("never")->has_value());
  };
  {
    auto store = openRecoveryStoreRepair(dir_, id);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    // Run while the database is still empty, so the ids are listed before anything is published.
    // From here on an operation is found only if its publication adds its id to that list.
    found(**store, 0);
    // The first round takes commits 0 to 74 and the second 75 to 149. At 64 operations a
    // transaction, 75 do not fit in one, so each round also puts operations ahead of its
    // checkpoint.
    for (size_t half : {log.size() / 2, log.size()}) {
      std::map<std::string, operationRecord> ops;
      for (size_t i = half == log.size() ? log.size() / 2 : 0; i < half; ++i) {
        ops.emplace(log[i].operation_id, whole.operations.at(log[i].operation_id));
      }
      if (half < log.size()) {
        ASSERT_FALSE((*store)->publish(Context(), ops, checkpoint));
      } else {
        std::vector<sharedOperation> shared;
        // publishRecords wants ascending byte order of the operation ids. The map is ordered that
        // way already, so walking it is enough.
        for (const auto& [op_id, rec] : ops) shared.push_back(std::make_shared<const operationRecord>(rec));
        ASSERT_FALSE((*store)->publishRecords(Context(), shared, checkpoint));
      }
      found(**store, half);
    }
  }
  // The first store went away with its scope and let go of the database. This one has to learn the
  // ids from the file rather than from publications it saw.
  auto reopened = openRecoveryStoreRepair(dir_, id);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  found(**reopened, log.size());
}

// A publication whose operations fail part way keeps nothing: not the
// operations put before the failure, not the checkpoint, and "previous"
// still holds what it held; nor does a part of operations put ahead.
TEST_F(RecoveryCacheTest, APublicationThatFailsPartWayKeepsNothing) {
  const std::string path = JoinPath(dir_, "failing.bolt");
  auto db = openRecoveryDB(path, "gen-1", std::chrono::milliseconds(250));
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // Gives the database something to lose: one operation and a "current" checkpoint that the failed
  // publication must leave in place.
  ASSERT_FALSE((*db)->publish({{"op-0", "zero"}}, "first", 1));
  const Error err = (*db)->publishEach(
      [](const recoveryDB::operationPut& put) -> Error {
        for (int i = 1; i <= 5; ++i) {
          // By now op-1 and op-2 have been put in the open transaction. The error has to undo both
          // and come back to the caller unchanged.
          if (i == 3) return Error::New("the third operation cannot be made");
          const std::string value = "value " + std::to_string(i);  // gone after put returns
          TW_TRY(put("op-" + std::to_string(i), value));
        }
        return Error();
      },
      "second", 2);
  EXPECT_EQ(err.Message(), "the third operation cannot be made");
  for (int i = 0; i <= 5; ++i) {
    auto v = (*db)->operation("op-" + std::to_string(i));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->has_value(), i == 0) << i;
  }
  auto values = (*db)->checkpointValues();
  ASSERT_TRUE(values.ok()) << values.error().Message();
  // Two slots are returned even when one is empty: "current" first, then "previous". Had the
  // failed publication moved its predecessor along, "first" would stand in the second slot.
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], std::optional<std::string>("first"));
  EXPECT_EQ((*values)[1], std::nullopt);

  // Values made one at a time are stored as they were handed over.
  ASSERT_FALSE((*db)->publishEach(
      [](const recoveryDB::operationPut& put) -> Error {
        // Values of 5000, 10000 and 15000 bytes, filled with 'b', 'c' and 'd'. Differing in length
        // and content, they show up a value that was cut short or stored under the wrong id.
        for (int i = 1; i <= 3; ++i) TW_TRY(put("op-" + std::to_string(i), std::string(5000 * i, 'a' + i)));
        return Error();
      },
      "third", 3));
  for (int i = 1; i <= 3; ++i) {
    auto v = (*db)->operation("op-" + std::to_string(i));
    ASSERT_TRUE(v.ok() && v->has_value()) << i;
    EXPECT_EQ(**v, std::string(5000 * i, 'a' + i));
  }
  values = (*db)->checkpointValues();
  ASSERT_TRUE(values.ok());
  // "third" pushed "first" back by one. "second" never took a slot.
  EXPECT_EQ((*values)[0], std::optional<std::string>("third"));
  EXPECT_EQ((*values)[1], std::optional<std::string>("first"));

  // Operations put ahead of a publication change nothing else, and a part
  // that fails keeps none of its own.
  ASSERT_FALSE((*db)->putOperations([](const recoveryDB::operationPut& put) { return put("op-9", "nine"); }));
  EXPECT_TRUE((*db)->putOperations([](const recoveryDB::operationPut& put) -> Error {
    TW_TRY(put("op-10", "ten"));
    return Error::New("the part cannot be made");
  }));
  auto nine = (*db)->operation("op-9");
  ASSERT_TRUE(nine.ok());
  EXPECT_EQ(*nine, std::optional<std::string>("nine"));
  auto ten = (*db)->operation("op-10");
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(*ten, std::nullopt);
  values = (*db)->checkpointValues();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ((*values)[0], std::optional<std::string>("third"));
  EXPECT_EQ((*values)[1], std::optional<std::string>("first"));
  EXPECT_FALSE((*db)->close());
}

// Publications reuse what they encoded of a message before: each build with
// the cache gives exactly the rows of a build from scratch, while the window
// slides, bodies cross the inline budget and a message is replaced.
TEST_F(RecoveryCacheTest, CachedRecentEntriesMatchAFreshBuild) {
  // One cache lives through the whole loop, so later builds meet entries left by earlier ones,
  // including those of messages that have since left the window or changed.
  recentEntryCache cache;
  MessagePtrs messages;
  for (int i = 0; i < 130; ++i) {
    provider::Message m;
    m.role = i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool");
    m.id = "m" + std::to_string(i);
    // 30000 bytes lie under 32 KiB (32768) and the 33000 set on the next line lie over it, so both
    // large bodies that may fit a row and bodies that may not are mixed with short ones.
    m.content = std::string(i % 5 == 0 ? 30000 : 40, static_cast<char>('a' + i % 26));
    if (i % 17 == 0) m.content = std::string(33000, 'q');
    messages.push_back(std::make_shared<const provider::Message>(m));
    if (i == 60) {
      // Messages are shared and const, so a change means a new object in the same place. Message
      // 55 had 30000 bytes and now has 8 under the same id; a cache that went by the id alone
      // would return the old body.
      provider::Message changed = *messages[55];
      changed.content = "replaced";
      messages[55] = std::make_shared<const provider::Message>(changed);
    }
    // Builds at every seventh message and right after the replacement at 60. The builds at 105,
    // 112, 119 and 126 see more than 100 messages, so the window has moved on between them.
    if (i % 7 != 0 && i != 60) continue;
    SCOPED_TRACE(i);
    auto cached = buildRecentEntries(Context(), dir_, messages, static_cast<uint64_t>(i), i / 3, &cache);
    auto fresh = buildRecentEntries(Context(), dir_, messages, static_cast<uint64_t>(i), i / 3);
    ASSERT_TRUE(cached.ok() && fresh.ok());
    ASSERT_EQ(*cached, *fresh);
    RecentSnapshot snap;
    snap.version = 1;
    snap.session_id = "s";
    snap.storage_generation = "g";
    snap.durable_sequence = static_cast<uint64_t>(i);
    // The texts look like the keys of the snapshot's own JSON. An encoder that found its place by
    // searching the output for them would go wrong here. Inside a string the quotes are escaped,
    // but the raw observation value set below puts the same bytes into the output as they are.
    snap.title = "t \"entries\":[] \"inline\":0";
    snap.entries = *cached;
    if (!snap.entries.empty()) {
      snap.entries[0].preview = "\"inline\":0";
      snap.entries[0].tool_observations["c"] = json::RawMessage(R"({"inline":0})");
    }
    EXPECT_EQ(*encodeRecentSnapshot(snap), *json::Marshal(snap));
  }
  EXPECT_EQ(*encodeRecentSnapshot(RecentSnapshot{}), *json::Marshal(RecentSnapshot{}));
}

// The snapshot file is written row by row as the rows are made: its bytes
// are those of the whole snapshot encoded at once from rows built afresh,
// whatever the publications before it left in the entry cache.
TEST_F(RecoveryCacheTest, WrittenRecentSnapshotIsTheWholeSnapshotEncoded) {
  const storageIdentity id = *ensureStorageIdentity(dir_, manifest());
  auto store = openRecoveryStoreRepair(dir_, id);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto message = [](const std::string& id, const std::string& role, size_t bytes, char fill) {
    provider::Message m;
    m.id = id;
    m.role = role;
    m.content = std::string(bytes, fill);
    if (role == "tool") m.tool_call_id = "call-" + id;
    return std::make_shared<const provider::Message>(std::move(m));
  };
  // Ties message m0 to a submission, so the written row for m0 must carry the submission id that
  // the expected rows are given by hand further down.
  SubmissionReceipt receipt;
  receipt.session_id = id.session_id;
  receipt.submission_id = "sub-1";
  receipt.fingerprint = "f";
  receipt.turn_id = "t1";
  receipt.message_id = "m0";
  const SubmissionIndex submissions = SubmissionIndex().With(receipt);
  MessagePtrs list;
  // The steps build on each other: the list holds 5, 6, 31, 31, 31, 4, 124 and then 0 messages.
  // The rewind keeps m0 to m3, two of them replaced by then. With 124 messages the window starts
  // at n20, so m0 and its submission drop out of the snapshot.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"small rows",
       [&] {
         for (int i = 0; i < 5; ++i)
           list.push_back(message("m" + std::to_string(i), i % 2 ? "assistant" : "user", 40, 'a'));
       }},
      {"a row over 32 KiB", [&] { list.push_back(message("big", "tool", 40000, 'b')); }},
      {"rows past the inline budget",
       [&] {
         for (int i = 0; i < 25; ++i) list.push_back(message("r" + std::to_string(i), "tool", 30000, 'c'));
       }},
      {"an upsert of a small row", [&] { list[3] = message("m3", "assistant", 90, 'u'); }},
      {"a row replaced by a large one", [&] { list[1] = message("m1", "assistant", 50000, 'L'); }},
      {"a rewind", [&] { list.resize(4); }},
      {"past 100 rows",
       [&] {
         for (int i = 0; i < 120; ++i) list.push_back(message("n" + std::to_string(i), "user", 1000 + i, 'n'));
       }},
      {"no rows", [&] { list.clear(); }},
  };
  uint64_t sequence = 0;
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    recentPublication pub;
    pub.session_id = id.session_id;
    pub.storage_generation = id.generation;
    // Must rise with each step: the store writes nothing for a sequence it has written already,
    // and the file would keep the rows of the step before.
    pub.durable_sequence = ++sequence;
    pub.title = "t \"entries\":[] \"inline\":0";
    pub.model_ref = "m";
    pub.total_turns = static_cast<int>(sequence) * 2;
    pub.recent_messages = list;
    pub.submissions = submissions;
    ASSERT_FALSE((*store)->publishRecent(Context(), pub));

    RecentSnapshot whole;
    whole.version = 1;
    whole.session_id = pub.session_id;
    whole.storage_generation = pub.storage_generation;
    whole.durable_sequence = pub.durable_sequence;
    whole.total_turns = pub.total_turns;
    whole.title = pub.title;
    whole.model_ref = pub.model_ref;
    // No cache is passed, so the expected rows owe nothing to earlier steps.
    auto rows = buildRecentEntries(Context(), dir_, list, pub.durable_sequence, pub.total_turns);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    whole.entries = std::move(*rows);
    for (PersistentMessage& row : whole.entries) {
      if (row.message_id == "m0") row.submission_id = "sub-1";
    }
    // The file is the JSON followed by one newline.
    EXPECT_EQ(testutil::ReadAll((*store)->recentPath()), *json::Marshal(whole) + "\n");
  }
}

// A checkpoint is compressed as it is written, message by message (its
// model-visible and its recent messages): it reads back as exactly the
// checkpoint encoded, whatever its texts hold and whichever lists are empty.
TEST_F(RecoveryCacheTest, CheckpointEncodedInPiecesReadsBackWhole) {
  const std::vector<Commit> log = append(testutil::GenerateLog(12, 5));
  Result<storageIdentity> id = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(id.ok());
  startupSessionState s = stateOf(log, store_->Tip());
  // Two texts imitate the keys of the lists that are encoded message by message, and the third, at
  // 300000 bytes, is larger than the compressor's window of 256 KiB (262144).
  for (const std::string& text : {std::string("\"recentMessages\":[{\"role\":\"user\"}]"),
                                  std::string("\"ModelMessages\":[{\"role\":\"user\"}]"), std::string(300000, 'x')}) {
    provider::Message m;
    m.role = "assistant";
    m.id = "tricky-" + std::to_string(s.recent_messages.size()) + "-" + std::to_string(text.size());
    m.content = text;
    auto p = std::make_shared<const provider::Message>(m);
    s.recent_messages.push_back(p);
    s.projection.model_messages.push_back(p);
  }
  s.catalog_preview = "\"recentMessages\":[";
  s.projection.title = "\"ModelMessages\":[";
  // An empty list of recent messages is left out of the JSON together with its key, so full and
  // empty lists are tried in all four combinations.
  for (const auto& [recent, model] :
       std::vector<std::pair<bool, bool>>{{true, true}, {true, false}, {false, true}, {false, false}}) {
    SCOPED_TRACE(::testing::Message() << "recent " << recent << ", model " << model);
    recoveryCheckpoint c = checkpointFromStartup(manifest(), *id, &s);
    ASSERT_GE(c.projection.model_messages.size(), 3u);
    if (!recent) c.recent_messages.clear();
    if (!model) c.projection.model_messages.clear();
    const std::string want = *json::Marshal(c);
    Result<std::string> encoded = encodeRecoveryValue(c);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
    recoveryCheckpoint back;
    ASSERT_FALSE(decodeRecoveryValue(*encoded, back));
    // The JSON texts are compared because a checkpoint has no equality operator of its own.
    EXPECT_EQ(*json::Marshal(back), want);
  }
}

// A checkpoint many times the compressor's window, of texts that barely
// compress (each one again, some within the window of their first copy,
// most far beyond it), is one plain Zstandard frame with a window of 256 KiB
// and blocks of at most 8 KiB, and reads back as exactly the checkpoint
// encoded.
TEST_F(RecoveryCacheTest, CheckpointFarLargerThanTheWindowReadsBackWhole) {
  const std::vector<Commit> log = append(testutil::GenerateLog(6, 3));
  Result<storageIdentity> id = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(id.ok());
  startupSessionState s = stateOf(log, store_->Tip());
  // A fixed seed gives the same texts on each run. Drawn from 64 characters, they carry 6 bits a
  // byte: the coder can save about a quarter, but finds next to nothing to match within one text.
  std::mt19937 rng(58);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i) {
    std::string text(40000, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    texts.push_back(std::move(text));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < texts.size(); ++i) {
      provider::Message m;
      m.role = i % 2 ? "tool" : "assistant";
      m.id = "large-" + std::to_string(pass) + "-" + std::to_string(i);
      // The second pass goes backwards. Text 23 returns one text after its first copy, about 40000
      // bytes on, and text 0 only after 47 of them, about 1.88 million. Texts 21 to 23 come back
      // within the window of 262144 bytes, the others beyond it.
      m.content = texts[pass == 0 ? i : texts.size() - 1 - i];
      auto p = std::make_shared<const provider::Message>(m);
      s.projection.model_messages.push_back(p);
      if (pass == 1) s.recent_messages.push_back(p);
    }
  }
  const recoveryCheckpoint c = checkpointFromStartup(manifest(), *id, &s);
  const std::string want = *json::Marshal(c);
  // The model messages hold 48 texts and the recent ones 24 more, 72 times 40000 or 2.88 million
  // bytes, so the JSON is well past 2 MiB (2097152).
  ASSERT_GT(want.size(), size_t{2} << 20);
  Result<std::string> encoded = encodeRecoveryValue(c);
  ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
  EXPECT_LT(encoded->size(), want.size());

  ZSTD_frameHeader header{};
  // Returns 0 when the header was read whole; another value is an error or the number of bytes it
  // still needs.
  ASSERT_EQ(ZSTD_getFrameHeader(&header, encoded->data(), encoded->size()), 0u);
  EXPECT_EQ(header.frameType, ZSTD_frame);
  EXPECT_EQ(header.windowSize, uint64_t{256} << 10);
  // Each block's header: the last-block bit, the type, the stored size.
  size_t at = header.headerSize;
  size_t blocks = 0;
  bool last = false;
  while (!last) {
    ASSERT_LE(at + 3, encoded->size());
    const auto* b = reinterpret_cast<const unsigned char*>(encoded->data() + at);
    // Three bytes, lowest first. The bytes 04 00 01 make 0x10004: not the last block, type 2
    // (compressed), size 0x10004 >> 3 = 8192.
    const uint32_t word = b[0] | (b[1] << 8) | (b[2] << 16);
    last = word & 1;
    const uint32_t type = (word >> 1) & 3;
    const uint32_t size = word >> 3;
    ASSERT_NE(type, 3u) << "reserved block type at " << at;
    EXPECT_LE(size, 8u << 10) << "block " << blocks;
    // A block of type 1 stores a single byte that is repeated, and its size field tells how often.
    // Stepping on by that size would run past the next header.
    at += 3 + (type == 1 ? 1 : size);
    ++blocks;
  }
  if (header.checksumFlag) at += 4;
  // The walk ends exactly at the end of the value, so there is one frame and nothing behind it.
  EXPECT_EQ(at, encoded->size());
  // The size of a compressed block is its stored size and does not limit what it decodes to. The
  // count does: blocks that decoded to more than 8 KiB on average would be fewer than this.
  EXPECT_GT(blocks, want.size() / (8 << 10));

  recoveryCheckpoint back;
  ASSERT_FALSE(decodeRecoveryValue(*encoded, back));
  EXPECT_EQ(*json::Marshal(back), want);
}

// Bodies that only the snapshot names are stored without a flush (marked so
// in the content store); a snapshot whose object a crash left short or took
// reads as missing, so that it is rebuilt rather than failing a row's read.
TEST_F(RecoveryCacheTest, RecentSnapshotWithALostBodyReadsAsMissing) {
  provider::Message big;
  big.role = "tool";
  big.id = "big";
  big.tool_call_id = "c";
  big.content = std::string(40000, 'b');
  published p = publishFolded(append(testutil::GenerateLog(4, 3)), {big});
  ASSERT_TRUE(p.store);
  const storageIdentity* id = &p.id;

  Result<RecentSnapshot> snap = readRecentSnapshot(dir_, *id);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  // The big message was appended last, so it is the last row. At 40000 bytes its body is held in
  // the content store, and the row refers to it.
  ASSERT_TRUE(snap->entries.back().content_ref.has_value());
  const sessioncontent::Ref ref = *snap->entries.back().content_ref;
  const sessioncontent::Store content = contentStoreForSessionDir(dir_);
  const std::string object = content.ObjectPath(ref.digest);
  struct stat st{};
  ASSERT_EQ(::stat(object.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_FALSE(content.Verify(Context(), ref));

  // The object is stored read-only, so write permission comes first or the truncation would be
  // refused to an ordinary user. A shortened object and a removed one must give the same answer.
  ASSERT_EQ(::chmod(object.c_str(), 0600), 0);
  ASSERT_EQ(::truncate(object.c_str(), 100), 0);
  EXPECT_TRUE(Is(readRecentSnapshot(dir_, *id).error(), kErrNotExist));
  ASSERT_EQ(::unlink(object.c_str()), 0);
  EXPECT_TRUE(Is(readRecentSnapshot(dir_, *id).error(), kErrNotExist));
}

TEST_F(RecoveryCacheTest, RecentEntriesBoundsAndTurns) {
  MessagePtrs messages;
  for (int i = 0; i < 150; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.id = "m" + std::to_string(i);
    m.content = "text " + std::to_string(i);
    messages.push_back(std::make_shared<const provider::Message>(m));
  }
  Result<std::vector<PersistentMessage>> rows = buildRecentEntries(Context(), dir_, messages, 9, 200);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 100u);
  // Of 150 messages the last 100 remain, m50 to m149. Positions count within the window and start
  // at 1, whatever came before it.
  EXPECT_EQ(rows->front().position, 1);
  EXPECT_EQ(rows->back().position, 100);
  EXPECT_EQ(rows->front().message_id, "m50");
  // Turns are counted back from the total of 200. The window holds 50 user messages, the even
  // ones; m148 opens turn 200, which m149 shares, and m50 opens turn 200 - 49 = 151.
  EXPECT_EQ(rows->back().visible_turn, 200);
  EXPECT_EQ(rows->front().visible_turn, 151);

  provider::Message huge;
  huge.role = "assistant";
  huge.id = "big";
  huge.content = std::string(40000, 'z');
  huge.reasoning_content = std::string(5000, 'r');
  huge.reasoning_state = "complete";
  Result<std::vector<PersistentMessage>> one =
      buildRecentEntries(Context(), dir_, {std::make_shared<const provider::Message>(huge)}, 1, 0);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_TRUE((*one)[0].content_ref.has_value());
  provider::Message display;
  ASSERT_FALSE(display.UnmarshalJSON((*one)[0].inline_body.str()));
  // The inline body is a shortened form for display: 5000 bytes of reasoning are cut to 4096 and
  // 40000 of content to 240. The full message is reached through content_ref.
  EXPECT_EQ(display.reasoning_content.size(), 4096u);
  EXPECT_EQ(display.content.size(), 240u);

  // A commit of tool events leaves the list alone.
  MessagePtrs list = messages;
  ASSERT_FALSE(
      applyRecentCommit(list, testutil::CommitOf({testutil::Ev(1, "tool/start", R"({"id":"c","name":"n"})")})));
  EXPECT_EQ(list.size(), 150u);
  // The list still has all 150 messages after the tool events. This commit adds one, and the 151
  // are cut to the last 100, with the new message at the end.
  ASSERT_FALSE(applyRecentCommit(
      list, testutil::CommitOf({testutil::Ev(2, "message/complete", testutil::MessagePayload("n", "user", "x"))})));
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list.back()->id, "n");
}

// The recent window follows a generated log (completions, upserts in commits
// with other events, retractions, replacements) exactly as folding each
// commit's message events over the window does.
TEST_F(RecoveryCacheTest, RecentWindowFollowsCommitsAsTheFoldDoes) {
  // Two windows run side by side: `list` is changed in place by applyRecentCommit, `folded` is
  // worked out again for each commit by the general projection fold. They must agree after every
  // commit, not just at the end.
  for (uint32_t seed : {1u, 42u}) {
    MessagePtrs list;
    MessagePtrs folded;
    int n = 0;
    size_t fullest = 0;
    // A full window first, then the generated log.
    std::vector<Commit> log;
    for (int i = 0; i < 120; ++i) {
      const std::string id = "p" + std::to_string(i);
      log.push_back(
          testutil::CommitOf({testutil::Ev(1, "message/complete", testutil::MessagePayload(id, "user", id))}));
    }
    for (Commit& c : testutil::GenerateLog(500, seed)) log.push_back(std::move(c));
    for (const Commit& c : log) {
      ASSERT_FALSE(applyRecentCommit(list, c));
      // The reference starts from an empty projection that holds just the previous window, so the
      // fold knows no more of older messages than the window does.
      Projection p = emptyProjection();
      p.messages = folded;
      Commit messages_only = headerOf(c);
      for (const Event& e : c.events) {
        // Keeps the events that touch the message list, in their order. Other kinds are left out
        // of the reference and must make no difference to the window either.
        if (e.kind.rfind("message/", 0) == 0 || e.kind == "history/replace") messages_only.events.push_back(e);
      }
      ASSERT_FALSE(applyProjectionCommit(p, messages_only));
      // The size is compared first because the subtraction is unsigned and would wrap for a window
      // that is not full.
      const size_t start = p.messages.size() > kRecentRows ? p.messages.size() - kRecentRows : 0;
      folded.assign(p.messages.begin() + static_cast<std::ptrdiff_t>(start), p.messages.end());
      ASSERT_EQ(list.size(), folded.size()) << seed << " commit " << n;
      for (size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list[i]->id, folded[i]->id) << seed << " commit " << n << " row " << i;
        ASSERT_EQ(list[i]->content, folded[i]->content) << seed << " commit " << n << " row " << i;
      }
      fullest = std::max(fullest, list.size());
      ++n;
    }
    // Reaching exactly the limit shows that the window did fill up and was cut, so the comparisons
    // above covered trimming.
    EXPECT_EQ(fullest, kRecentRows) << seed;
  }
}

// ---------------------------------------------------------------------------
// Damage: every page of a real cache with bytes flipped.

TW_TEST_HELPER(OpenFlippedCache) {
  // Runs in a child process. The second argument is the generation, and those from the third on
  // are the roots of the damaged copies. The generation must be the one the cache was written for,
  // or its content would be passed over as foreign.
  storageIdentity id;
  id.version = 1;
  id.session_id = "s1";
  id.generation = args.at(1);
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string session_dir = JoinPath(args.at(i), "sessions-v4/s1");
    auto store = openRecoveryStoreRepair(session_dir, id);
    // A copy that cannot be opened is an acceptable outcome, as are failed loads and look-ups. The
    // child returns 0 for all of them, so a bad exit status means that it died on the way.
    if (!store.ok()) continue;
    Result<std::vector<recoveryCheckpoint>> checkpoints = (*store)->loadCheckpoints();
    if (checkpoints.ok()) {
      for (const recoveryCheckpoint& c : *checkpoints) (void)c.projection.committed_sequence;
    }
    // 28 look-ups, from op-0 to op-999. That is below the 32 a store answers before it lists the
    // ids, so each goes to the damaged database itself.
    for (int k = 0; k < 1000; k += 37) (void)(*store)->lookupOperation("op-" + std::to_string(k));
    (void)(*store)->close();
  }
  (void)args.at(0);
  return 0;
}

TEST_F(RecoveryCacheTest, FlippedBytesNeverCrashOrHang) {
  const std::vector<Commit> log = append(testutil::GenerateLog(60, 4));
  Result<storageIdentity> id = ensureStorageIdentity(dir_, manifest());
  ASSERT_TRUE(id.ok());
  {
    auto store = openRecoveryStoreRepair(dir_, *id);
    ASSERT_TRUE(store.ok());
    startupSessionState s = stateOf(log, store_->Tip());
    // Two publications fill both checkpoint slots, and 500 operations in each spread the database
    // over enough pages to be worth damaging.
    for (int round = 0; round < 2; ++round) {
      std::map<std::string, operationRecord> ops;
      for (int k = round * 500; k < (round + 1) * 500; ++k) {
        // The header of one real commit is used again under a thousand ids, op-0 to op-999, the
        // range from which the child picks its look-ups.
        Commit h = s.operations.begin()->second.header();
        h.operation_id = "op-" + std::to_string(k);
        ops.insert_or_assign(h.operation_id, operationRecord(s.operations.begin()->second.hash(), h));
      }
      ASSERT_FALSE((*store)->publish(Context(), ops, checkpointFromStartup(manifest(), *id, &s)));
    }
    ASSERT_EQ((*store)->loadCheckpoints()->size(), 2u);
    ASSERT_FALSE((*store)->close());
  }
  // The close leaves the write-ahead log beside the file: its pages go into
  // the file first, so that the bytes flipped below are the whole database.
  const std::string db_path = JoinPath(recoveryCacheDir(dir_), kRecoveryDBFile);
  {
    ASSERT_TRUE(projectiondb::LoadSqlite().ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(projectiondb::Sqlite().open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(projectiondb::Sqlite().exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    projectiondb::Sqlite().close_v2(db);
  }
  const std::string original = testutil::ReadAll(db_path);
  const size_t page = 4096;
  // Rounded up, so a last page that is not full is damaged too.
  const size_t pages = (original.size() + page - 1) / page;
  ASSERT_GT(pages, 10u);

  // Variants per page: its header, its middle, its end, and a run of bytes.
  auto variant = [&](size_t p, int v) {
    std::string copy = original;
    const size_t base = p * page;
    const size_t limit = std::min(original.size(), base + page);
    auto flip = [&](size_t at) {
      // The bound keeps flips inside the page and the file when the last page is short. The mask
      // is not zero for any variant, so a flipped byte is always a changed one.
      if (at < limit) copy[at] = static_cast<char>(copy[at] ^ (0x5a + v));
    };
    switch (v) {
      case 0:
        // On page 0 these are the 16 bytes by which SQLite recognises its files; on later pages
        // they fall at the start of the page.
        for (size_t i = 0; i < 16; ++i) flip(base + i);
        break;
      case 1:
        flip(base + page / 2);
        flip(base + page / 2 + 9);
        break;
      case 2:
        flip(limit - 1);
        flip(limit - 40);
        break;
      default:
        // 64 single bytes, 7 apart, from offset 100 to offset 541 of the page.
        for (size_t i = 0; i < 64; ++i) flip(base + 100 + i * 7);
        break;
    }
    return copy;
  };

  tw::testing::TempDir copies;
  std::vector<std::string> dirs;
  for (size_t p = 0; p < pages; ++p) {
    for (int v = 0; v < 4; ++v) {
      const std::string root = copies.Join("c" + std::to_string(p) + "-" + std::to_string(v));
      // Each copy gets a root of its own with the layout the cache path is derived from, so moving
      // one damaged database aside cannot disturb another copy.
      const std::string cache = JoinPath(root, "sessions-v4/.recovery-cache/s1");
      ASSERT_FALSE(makeDirs(cache));
      ASSERT_FALSE(makeDirs(JoinPath(root, "sessions-v4/s1")));
      testutil::WriteAll(JoinPath(cache, kRecoveryDBFile), variant(p, v));
      dirs.push_back(root);
    }
  }
  // A few children, each opening a share of the copies one after another.
  constexpr size_t kChildren = 6;
  std::vector<tw::testing::ChildProcess> children;
  for (size_t c = 0; c < kChildren; ++c) {
    // The first argument is a filler that the child does not use; the generation has to come
    // second.
    std::vector<std::string> args = {"-", id->generation};
    // Deals the copies out in turn: child 0 takes 0, 6, 12 and so on, so the four variants of a
    // page go to different children.
    for (size_t i = c; i < dirs.size(); i += kChildren) args.push_back(dirs[i]);
    children.push_back(tw::testing::SpawnSelf("OpenFlippedCache", args));
  }
  for (auto& child : children) {
    // No status within 90 seconds means that the child is still running, which counts as a hang. A
    // child that crashed does have a status, but not a successful one.
    std::optional<tw::testing::ExitStatus> status = child.WaitFor(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "a child hung";
    EXPECT_TRUE(status->success()) << status->Describe();
  }
}

}  // namespace
}  // namespace tw::session
