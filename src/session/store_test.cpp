/*
 * Tests the session store on real directories: appends, reopening, write and sync faults, torn or
 * damaged logs, writer locks, and writers killed by SIGKILL. Most tests append through an open
 * store and then check the raw log, the leftover files or what Replay reads back. Where a second
 * process is needed, this binary is spawned again with one of the helpers, which signals ready and
 * then runs until it is killed. Commits must continue the sequence and carry the generation of the
 * open store, so a test that appends has to track both across reopens.
 */
#include "session/store.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "identitylock/identitylock.h"
#include "session/errors.h"
#include "session/test_util.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::MakeCommits;
using testutil::ReadAll;

// A commit whose content depends only on its first sequence and generation,
// so that another process can check it byte for byte. Every fourth one
// carries a payload big enough for the content store.
Commit KillTestCommit(uint64_t first, uint64_t generation) {
  // The generator starts from the two arguments alone, so writer and checker draw the same counts,
  // sizes and letters without sharing state. Nothing in here may depend on the clock, the process
  // or earlier calls.
  std::mt19937 rng(static_cast<uint32_t>(first * 31 + generation));
  Commit c;
  c.schema_version = kManifestSchemaVersion;
  c.codec = kFramedCodec;
  c.record_type = kCommitRecordType;
  c.id = deterministicID("commit\x00" + std::to_string(first) + "/" + std::to_string(generation));
  c.operation_id = "op-" + std::to_string(first) + "-" + std::to_string(generation);
  c.first_sequence = first;
  // One to four events; with first 10 and a count of 3 the commit covers sequences 10 to 12, and
  // the next one starts at 13.
  c.event_count = 1 + static_cast<int>(rng() % 4);
  c.writer_generation = generation;
  c.created_at.value = WallTime(std::chrono::seconds(1'700'000'000 + first));
  for (int i = 0; i < c.event_count; ++i) {
    Event e;
    e.id = "e" + std::to_string(first + i);
    e.sequence = first + i;
    e.kind = "tool/result";
    size_t n = 1 + rng() % 3000;
    // Replaces the 1 to 3000 bytes just drawn by 70000 to 74999, for the first event only.
    if (first % 4 == 0 && i == 0) n = 70000 + rng() % 5000;
    std::string body(n, 'x');
    for (auto& ch : body) ch = static_cast<char>('a' + rng() % 26);
    // The body holds only lowercase letters, so adding quotes makes it valid JSON without any
    // escaping.
    e.payload = json::RawMessage("\"" + body + "\"");
    c.events.push_back(std::move(e));
  }
  c.operation_hash = *hashOperation("kill", "", c.events);
  return c;
}

// Appends commits until killed, writing each commit's last sequence to the
// pipe descriptor args[1] only after Append returned.
TW_TEST_HELPER(AppendUntilKilled) {
  // Each failing step has its own exit code, because the parent expects death by SIGKILL and
  // reports any other status.
  auto store = openStoreForWriting(Context(), args.at(0));
  if (!store.ok()) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    return 3;
  }
  const int report = std::stoi(args.at(1));
  const uint64_t gen = (*store)->Manifest().writer_generation;
  auto durable = (*store)->Sync(Context());
  if (!durable.ok()) return 4;
  // Continues after what the killed predecessor left durable, which can be further than it had
  // reported. With a durable sequence of 12 the first commit here starts at 13.
  uint64_t next = durable->durable_sequence + 1;
  std::mt19937 rng(static_cast<uint32_t>(gen));
  tw::testing::SignalReady();
  while (true) {
    std::vector<Commit> batch;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      batch.push_back(KillTestCommit(next, gen));
      next = batch.back().LastSequence() + 1;
    }
    if (Error e = (*store)->Append(Context(), batch)) {
      std::fprintf(stderr, "append: %s\n", e.Message().c_str());
      return 5;
    }
    const std::string line = std::to_string(batch.back().LastSequence()) + "\n";
    // One short line in a single write: a pipe takes so few bytes whole or not at all, so a kill
    // cannot leave half a number to parse. A kill between Append and this write leaves the batch
    // in the log but unreported, which the parent allows for.
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
  }
}

// Opens the store at args[0] and holds it until killed.
TW_TEST_HELPER(HoldStore) {
  // The store never leaves its scope, so its locks go only when the process dies.
  auto store = openStoreForWriting(Context(), args.at(0));
  if (!store.ok()) return 3;
  tw::testing::SignalReady();
  while (true) ::pause();
}

// Holds "writer.lock" of args[0] (only that lock) until killed.
TW_TEST_HELPER(HoldWriterLockFile) {
  // Goes around the store, so the ownership lock beside the session directory stays free and only
  // the second lock a writer needs is taken.
  auto held =
      identitylock::AcquireMode(Context(), JoinPath(args.at(0), kWriterLockFile), identitylock::Mode::kExclusive);
  if (!held.ok()) return 3;
  tw::testing::SignalReady();
  while (true) ::pause();
}

// Gives each test a new session s1 in a temporary directory. An Error converts to true when it
// holds a failure, so ASSERT_FALSE around a call that returns one means that the call must
// succeed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(createSessionDir(dir_, "s1", WallTime(std::chrono::seconds(1'700'000'000)))); }

  // Returns null after recording the failure, so the result has to be checked before it is used.
  std::unique_ptr<Store> Open(StoreOptions opts = {}) {
    auto s = openStoreForWriting(ctx_, dir_, std::move(opts));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string LogPath() const { return JoinPath(dir_, kLogFile); }
  int64_t LogSize() const { return static_cast<int64_t>(fs::file_size(LogPath())); }
  // Gives full paths of the files whose name starts with the prefix. Directory order is
  // unspecified, so comparing whole lists works only because the tests expect at most one match.
  std::vector<std::string> Names(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  // The order of declaration matters: root_ is built from tmp_ and dir_ from root_, and members
  // are initialised in the order they are declared.
  tw::testing::TempDir tmp_;
  std::string root_ = tmp_.Join("sessions-v4");
  std::string dir_ = JoinPath(root_, "s1");
  Context ctx_;
};

TEST_F(StoreTest, AppendsAreDurableAcrossReopen) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Manifest().writer_generation, 1u);
  auto first = MakeCommits(1, 3, 1);
  ASSERT_FALSE(store->Append(ctx_, first));
  auto more = MakeCommits(first.back().LastSequence() + 1, 2, 1);
  ASSERT_FALSE(store->Append(ctx_, more));
  // Three commits and then two, with two events each, end at sequence 10.
  EXPECT_EQ(store->Sync(ctx_)->durable_sequence, 10u);
  EXPECT_EQ(store->Tip().log_offset, LogSize());
  ASSERT_FALSE(store->Close(ctx_));

  auto replay = Replay(dir_);
  ASSERT_FALSE(replay.error) << replay.error.Message();
  first.insert(first.end(), more.begin(), more.end());
  EXPECT_EQ(replay.commits, first);

  store = Open();
  ASSERT_TRUE(store);
  // Each open for writing raises the generation by one and stores it in the manifest before
  // anything is appended.
  EXPECT_EQ(store->Manifest().writer_generation, 2u);
  EXPECT_EQ(readStoredManifest(JoinPath(dir_, kManifestFile))->writer_generation, 2u);
  // Commits prepared for the earlier generation are refused.
  Error stale = store->Append(ctx_, MakeCommits(11, 1, 1));
  // Sequence 11 correctly follows 10, so the refusal comes from the generation alone.
  EXPECT_EQ(stale.Message(), "damaged session store: invalid physical commit 0 at sequence 11");
  EXPECT_FALSE(store->Append(ctx_, MakeCommits(11, 1, 2)));
}

TEST_F(StoreTest, InvalidCommitsLeaveTheLogUntouched) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Append(ctx_, MakeCommits(1, 1, 1)));
  const int64_t size = LogSize();
  const auto staging = Names(".append-");  // the reused staging file alone
  // The log ends at sequence 2, so a batch that starts at 5 leaves a gap; the message names the
  // expected sequence, 3.
  EXPECT_EQ(store->Append(ctx_, MakeCommits(5, 1, 1)).Message(),
            "damaged session store: invalid physical commit 0 at sequence 3");
  auto bad_event = MakeCommits(3, 2, 1);
  // The batch covers sequences 3 to 6, two per commit, so this is the event at 6. The first commit
  // is valid, yet no part of the batch may reach the log.
  bad_event[1].events[1].id.clear();
  Error e = store->Append(ctx_, bad_event);
  EXPECT_TRUE(Is(e, ErrDamagedStore));
  EXPECT_EQ(e.Message(), "damaged session store: invalid physical event at sequence 6");
  EXPECT_EQ(LogSize(), size);
  EXPECT_EQ(Names(".append-"), staging);
  ASSERT_FALSE(store->Close(ctx_));
  EXPECT_TRUE(Names(".append-").empty());
}

TEST_F(StoreTest, ClosedStore) {
  auto store = Open();
  ASSERT_TRUE(store);
  Error first = store->Close(ctx_);
  Error second = store->Close(ctx_);
  EXPECT_TRUE(first.SameAs(second));
  // An empty batch succeeds even on a closed store, while a batch with commits is refused.
  EXPECT_FALSE(store->Append(ctx_, {}));
  Error closed = store->Append(ctx_, MakeCommits(1, 1, 1));
  EXPECT_EQ(closed.Message(), "file already closed");
  EXPECT_TRUE(Is(closed, kErrClosed));
  EXPECT_FALSE(store->Sync(ctx_).ok());
  EXPECT_EQ(store->ID(), "s1");
  EXPECT_FALSE(WriterHeldByCurrentRuntime(dir_));
  EXPECT_TRUE(Open());
}

// Each case injects a fault into one append and states how the log must stand afterwards. The
// cases share one session, so each starts from the log the former one left, and next moves on only
// when a batch stays in the log.
TEST_F(StoreTest, WriteAndSyncFaults) {
  const Error boom = Error::New("disk on fire");
  struct Case {
    const char* name;
    std::function<Error(const Context&, LogWriter&, std::string_view)> write;
    bool fail_sync;
    // With kUnchanged the injected error comes back and the log keeps its size; with kUncertain
    // the error is ErrUncertainPersistence and the staged batch is kept; with kSuccess there is no
    // error.
    enum { kUnchanged, kUncertain, kSuccess } want;
  };
  const std::vector<Case> cases = {
      {"before any byte", [&](const Context&, LogWriter&, std::string_view) { return boom; }, false, Case::kUnchanged},
      // The part written is cut off again at once: the log is as it was.
      {"halfway",
       [&](const Context& c, LogWriter& w, std::string_view d) {
         (void)writeAllContext(c, w, d.substr(0, d.size() / 2));
         return boom;
       },
       false, Case::kUnchanged},
      // ... unless the cut cannot be made durable.
      {"halfway, and the cut is not flushed",
       [&](const Context& c, LogWriter& w, std::string_view d) {
         (void)writeAllContext(c, w, d.substr(0, d.size() / 2));
         return boom;
       },
       true, Case::kUncertain},
      {"after everything",
       [&](const Context& c, LogWriter& w, std::string_view d) {
         (void)writeAllContext(c, w, d);
         // The error arrives after every byte was written and Append must still succeed, so the
         // outcome follows what is in the log and not what the write function returned.
         return boom;
       },
       false, Case::kSuccess},
      {"sync", nullptr, true, Case::kUncertain},
  };
  uint64_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool fail_sync = c.fail_sync;
    StoreOptions opts;
    opts.write_fn = c.write;
    // Holds fail_sync by reference, so the flag must outlive the store; it is declared earlier in
    // the same iteration.
    opts.sync_fn = [&](int fd) -> Error {
      if (fail_sync) return Error::New("EIO");
      return ::fsync(fd) == 0 ? Error() : Error::New("fsync");
    };
    auto store = Open(opts);
    ASSERT_TRUE(store);
    const uint64_t gen = store->Manifest().writer_generation;
    const int64_t before = LogSize();
    Error e = store->Append(ctx_, MakeCommits(next, 2, gen));
    switch (c.want) {
      case Case::kUnchanged:
        EXPECT_TRUE(e.SameAs(boom)) << e.Message();
        EXPECT_EQ(LogSize(), before);
        EXPECT_TRUE(Names(".append-").empty());
        break;
      case Case::kUncertain: {
        ASSERT_TRUE(Is(e, ErrUncertainPersistence)) << e.Message();
        // The error carries what is needed to settle the log later: the offset where the append
        // began, the number of commits, and the staged batch with its size.
        const auto* w = As<UncertainWrite>(e);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->start, before);
        EXPECT_EQ(w->commit_count, 2u);
        EXPECT_TRUE(fs::exists(w->staged_path));
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(w->staged_path)), w->staged_bytes);
        EXPECT_THAT(Names(".append-"), ::testing::ElementsAre(w->staged_path));
        const std::string prefix = "session persistence result is uncertain: append at offset " +
                                   std::to_string(before) + " may have changed the log: ";
        EXPECT_THAT(e.Message(), StartsWith(prefix));
        // After a complete write the sync failure is the cause named. When the write failed first,
        // its error is named, although syncing the cut failed too.
        if (c.fail_sync && !c.write) {
          EXPECT_THAT(e.Message().substr(prefix.size()), StartsWith("fsync: "));
        } else {
          EXPECT_EQ(e.Message().substr(prefix.size()), "disk on fire");
        }
        // The cause appears in the text only. If the error matched boom, a caller could take an
        // uncertain append for a plain failure.
        EXPECT_FALSE(Is(e, boom));
        // Removed by hand, because the later sync case expects its own staging file to be the only
        // one.
        fs::remove(w->staged_path);
        // Settle as the binding would: cut what the append left.
        ASSERT_TRUE(preserveAndTruncateTail(LogPath(), before, "uncertain").ok());
        break;
      }
      case Case::kSuccess:
        EXPECT_FALSE(e) << e.Message();
        next = MakeCommits(next, 2, gen).back().LastSequence() + 1;
        break;
    }
    ASSERT_FALSE(store->Close(ctx_));
  }
  auto replay = Replay(dir_);
  EXPECT_FALSE(replay.error) << replay.error.Message();
  // Both commits come from the one case that succeeded; the batches of the uncertain cases were
  // cut away.
  EXPECT_EQ(replay.commits.size(), 2u);
}

// Appends that succeed reuse one staging file, cut to each batch (a short
// batch after a long one must not carry the long one's tail into the log);
// closing removes it.
TEST_F(StoreTest, StagingFileIsReusedAndRemovedOnClose) {
  auto store = Open();
  ASSERT_TRUE(store);
  const uint64_t gen = store->Manifest().writer_generation;
  const auto batch = MakeCommits(1, 6, gen);
  ASSERT_FALSE(store->Append(ctx_, batch));
  const auto first = Names(".append-");
  ASSERT_EQ(first.size(), 1u);
  const int64_t before = LogSize();
  ASSERT_FALSE(store->Append(ctx_, MakeCommits(batch.back().LastSequence() + 1, 1, gen)));
  EXPECT_EQ(Names(".append-"), first);
  // The log grew by the second batch alone, and the file has exactly that size, so nothing of the
  // six commits staged before is left in it.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(first[0])), LogSize() - before);
  ASSERT_FALSE(store->Close(ctx_));
  EXPECT_TRUE(Names(".append-").empty());
  auto replay = Replay(dir_);
  EXPECT_FALSE(replay.error) << replay.error.Message();
  EXPECT_EQ(replay.commits.size(), 7u);
}

// A staged batch reaches the log whole and in order whatever its size: empty,
// shorter than a page, around the 1 MiB copy piece, several pieces, and read
// from where the file position stands.
TEST_F(StoreTest, StagedBatchesAreCopiedWhole) {
  constexpr size_t kPiece = 1 << 20;
  struct sizeCase {
    size_t bytes;
    size_t skip;  // bytes read before the copy starts
  };
  // The sizes lie on both sides of the piece limit of 1048576 bytes, and 3 * kPiece + 17 needs at
  // least four writes. The last case starts 12345 bytes in, so 57655 of its 70000 bytes must
  // arrive.
  for (const sizeCase& c :
       {sizeCase{0, 0}, sizeCase{1, 0}, sizeCase{4095, 0}, sizeCase{kPiece - 1, 0}, sizeCase{kPiece, 0},
        sizeCase{kPiece + 1, 0}, sizeCase{3 * kPiece + 17, 0}, sizeCase{70000, 12345}}) {
    SCOPED_TRACE(c.bytes);
    std::mt19937 rng(static_cast<uint32_t>(c.bytes));
    std::string staged(c.bytes, '\0');
    for (char& ch : staged) ch = static_cast<char>(rng());
    const std::string path = tmp_.Join("staged-" + std::to_string(c.bytes));
    {
      fileutil::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_GE(out.get(), 0);
      ASSERT_EQ(::write(out.get(), staged.data(), staged.size()), static_cast<ssize_t>(staged.size()));
    }
    fileutil::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.get(), 0);
    ASSERT_EQ(::lseek(in.get(), static_cast<off_t>(c.skip), SEEK_SET), static_cast<off_t>(c.skip));
    StringWriter log;
    size_t largest = 0;
    const WriteFn write = [&](const Context&, LogWriter& w, std::string_view piece) -> Error {
      largest = std::max(largest, piece.size());
      return w.Write(piece).error();
    };
    ASSERT_FALSE(copyStagedAppend(ctx_, in.get(), log, write));
    // Compared as a bool, so a failure prints the length and not megabytes of random bytes.
    EXPECT_TRUE(log.out == std::string_view(staged).substr(c.skip)) << log.out.size();
    EXPECT_LE(largest, kPiece);
  }
}

TEST_F(StoreTest, PreserveAndTruncateTail) {
  testutil::WriteAll(LogPath(), "0123456789");
  // An offset past the end is refused before anything is cut or saved. Offset 10 equals the size
  // and is valid: the tail is empty and the log stays whole.
  auto past = preserveAndTruncateTail(LogPath(), 11, "torn");
  EXPECT_EQ(past.error().Message(), "invalid durable tail offset 11 for 10-byte log");
  EXPECT_TRUE(Names("events.torn-").empty());
  auto none = preserveAndTruncateTail(LogPath(), 10, "torn");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(ReadAll(*none), "");
  EXPECT_EQ(ReadAll(LogPath()), "0123456789");
  // Offset 4 splits the ten bytes into 0123, which stays, and 456789, which goes to a separate
  // file that only its owner can read and write.
  auto cut = preserveAndTruncateTail(LogPath(), 4, "torn");
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(ReadAll(*cut), "456789");
  EXPECT_EQ(ReadAll(LogPath()), "0123");
  EXPECT_THAT(Base(*cut), ::testing::MatchesRegex("events\\.torn-[0-9]+\\.tail"));
  EXPECT_EQ(fs::status(*cut).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, OpenCutsATornOrZeroFilledTailAndKeepsIt) {
  const std::vector<std::string> tails = {
      "QV4F\x00\x00\x01\x00\x00\x00\x01\x00partial",  // a frame cut short
      std::string(6000, '\0'),                        // what a power loss may leave
  };
  uint64_t next = 1;
  for (const auto& tail : tails) {
    auto store = Open();
    ASSERT_TRUE(store);
    const uint64_t gen = store->Manifest().writer_generation;
    auto commits = MakeCommits(next, 2, gen);
    ASSERT_FALSE(store->Append(ctx_, commits));
    next = commits.back().LastSequence() + 1;
    ASSERT_FALSE(store->Close(ctx_));
    const std::string before = ReadAll(LogPath());
    testutil::WriteAll(LogPath(), before + tail);
    // Drops the tail saved in the former round, so that the one file counted below belongs to this
    // open.
    for (const auto& t : Names("events.torn-")) fs::remove(t);

    store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(ReadAll(LogPath()), before);
    auto kept = Names("events.torn-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadAll(kept[0]), tail);
    EXPECT_FALSE(store->Append(ctx_, MakeCommits(next, 1, store->Manifest().writer_generation)));
    // The commit just added holds two events, so the two rounds use sequences 1 to 6 and 7 to 12.
    next += 2;
    ASSERT_FALSE(store->Close(ctx_));
  }
  EXPECT_FALSE(Replay(dir_).error);
}

TEST_F(StoreTest, DamagedFrameFailsTheOpen) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Append(ctx_, MakeCommits(1, 3, 1)));
  ASSERT_FALSE(store->Close(ctx_));
  std::string log = ReadAll(LogPath());
  // One flipped bit in a log of full length is damage and not a torn tail: the open must fail,
  // leave the log as it is and give the writer lock back.
  log[log.size() - 20] ^= 0x10;
  testutil::WriteAll(LogPath(), log);
  auto reopened = openStoreForWriting(ctx_, dir_);
  ASSERT_FALSE(reopened.ok());
  EXPECT_TRUE(Is(reopened.error(), ErrDamagedStore)) << reopened.error().Message();
  EXPECT_FALSE(WriterHeldByCurrentRuntime(dir_));
  EXPECT_EQ(ReadAll(LogPath()), log);
}

TEST_F(StoreTest, OneWriterPerSession) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(WriterHeldByCurrentRuntime(dir_));
  EXPECT_FALSE(WriterHeldByCurrentRuntime("  "));
  // The bare lock reports that it is held, while opening the store turns the same state into
  // ErrWriterOwned and names the session.
  auto second = acquireSessionWriter(dir_);
  EXPECT_TRUE(Is(second.error(), identitylock::kErrLockHeld));
  auto again = openStoreForWriting(ctx_, dir_);
  EXPECT_TRUE(Is(again.error(), ErrWriterOwned));
  EXPECT_EQ(again.error().Message(), "session writer is owned by another runtime: s1");
  ASSERT_FALSE(store->Close(ctx_));
  EXPECT_FALSE(WriterHeldByCurrentRuntime(dir_));
  // Closing releases the locks but leaves both files, one beside the session directory and one
  // inside it, so their presence says nothing about a live writer.
  EXPECT_TRUE(fs::exists(JoinPath(root_, ".s1.ownership.lock")));
  EXPECT_TRUE(fs::exists(JoinPath(dir_, "writer.lock")));

  // The ownership key must not depend on how the path is spelled, or a relative and an absolute
  // path to one session would count as two.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto rel = RelPath(cwd, dir_);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(writerOwnershipKey(*rel), writerOwnershipKey(dir_));

  // A lease is released by calling it, and a second call must do no harm.
  auto lease = acquireSessionWriter(dir_);
  ASSERT_TRUE(lease.ok());
  (*lease)();
  (*lease)();
  EXPECT_FALSE(WriterHeldByCurrentRuntime(dir_));
  EXPECT_TRUE(Open());
}

TEST_F(StoreTest, AnotherProcessHoldingTheWriterLock) {
  auto holder = tw::testing::SpawnSelf("HoldWriterLockFile", {dir_});
  ASSERT_TRUE(holder.WaitReady());
  // The ownership lock is free and is taken first; then writer.lock turns out to be held by the
  // child, so the attempt has to undo its first step.
  auto lease = acquireSessionWriter(dir_);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().Message(), "file lock held");
  // The ownership lock taken on the way is free again.
  auto ownership = identitylock::TryAcquireMode(directoryOwnershipPath(dir_), identitylock::Mode::kExclusive);
  ASSERT_TRUE(ownership.ok()) << ownership.error().Message();
  (*ownership)();
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_TRUE(Open());
}

// The probe sees a writer of this process and of another one, never keeps
// the lock it tries, and finds none where a session has no lock file.
TEST_F(StoreTest, ProbeWriterHeldSeesEveryHolder) {
  EXPECT_FALSE(ProbeWriterHeld("  "));
  EXPECT_FALSE(ProbeWriterHeld(tmp_.Join("none")));
  EXPECT_FALSE(ProbeWriterHeld(dir_));
  {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(ProbeWriterHeld(dir_));
    ASSERT_FALSE(store->Close(ctx_));
  }
  // The lock file remains after Close with nobody holding it, so the probe has to test the lock
  // and not the file.
  EXPECT_FALSE(ProbeWriterHeld(dir_));
  auto holder = tw::testing::SpawnSelf("HoldWriterLockFile", {dir_});
  ASSERT_TRUE(holder.WaitReady());
  EXPECT_TRUE(ProbeWriterHeld(dir_));
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_FALSE(ProbeWriterHeld(dir_));
  ::unlink(JoinPath(dir_, kManifestFile).c_str());
  EXPECT_FALSE(ProbeWriterHeld(dir_)) << "no manifest, no writer";
}

TEST_F(StoreTest, KillingTheHolderFreesBothLocks) {
  auto holder = tw::testing::SpawnSelf("HoldStore", {dir_});
  ASSERT_TRUE(holder.WaitReady());
  EXPECT_TRUE(Is(openStoreForWriting(ctx_, dir_).error(), ErrWriterOwned));
  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait().signal, SIGKILL);
  auto store = Open();
  ASSERT_TRUE(store);
  // Opening alone used up generation 1, although the killed holder never appended.
  EXPECT_EQ(store->Manifest().writer_generation, 2u);
}

TEST_F(StoreTest, LongestIdWorksEndToEnd) {
  // The plain lock name would take 1 + 255 + 15 = 271 bytes, more than the 255 allowed for a file
  // name, so 64 hex digits stand in for the id.
  const std::string id(255, 'l');
  ASSERT_FALSE(ValidateSessionID(id));
  const std::string dir = JoinPath(root_, id);
  ASSERT_FALSE(createSessionDir(dir, id, WallTime(std::chrono::seconds(1))));
  for (int round = 0; round < 2; ++round) {
    auto store = openStoreForWriting(ctx_, dir);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    EXPECT_EQ((*store)->ID(), id);
    // Round 0 writes sequences 1 and 2 for generation 1, round 1 writes 3 and 4 for generation 2.
    ASSERT_FALSE((*store)->Append(ctx_, MakeCommits(1 + round * 2, 1, round + 1)));
    ASSERT_FALSE((*store)->Close(ctx_));
  }
  EXPECT_EQ(Replay(dir).commits.size(), 2u);
  const std::string lock_name = Base(directoryOwnershipPath(dir));
  // An id of 239 characters gives 1 + 239 + 15 = 255 bytes and just fits, so the last check stands
  // right at the limit.
  EXPECT_LE(lock_name.size(), 255u);
  EXPECT_THAT(lock_name, ::testing::MatchesRegex("\\.sha256-[0-9a-f]{64}\\.ownership\\.lock"));
  // Names that fit stay exact.
  EXPECT_EQ(Base(directoryOwnershipPath(JoinPath(root_, std::string(239, 'm')))),
            "." + std::string(239, 'm') + ".ownership.lock");
}

// SIGKILL at random instants of a writer that appends commits of random
// sizes (some with payloads in the content store): every commit reported
// after Append returned is in the log byte for byte, the log always scans
// without error, and the next writer cuts the torn tail and appends on.
TEST_F(StoreTest, KilledWriterLosesNothingAcknowledged) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::mt19937 rng(7);
  // Highest sequence reported in any round so far. It is kept across rounds, so the loss of an
  // older commit in a later round is noticed too.
  uint64_t acknowledged = 0;
  for (int round = 0; round < 25; ++round) {
    auto child = tw::testing::SpawnSelf("AppendUntilKilled", {dir_, std::to_string(fds[1])});
    ASSERT_TRUE(child.WaitReady()) << "round " << round;
    if (acknowledged == 0) {
      // Until one commit has been acknowledged the test proves nothing, so on a
      // slow machine wait for the first report before the random kill.
      pollfd pfd{fds[0], POLLIN, 0};
      // This process holds the writing end as well, so a child that dies causes no hang-up; poll
      // then returns 0 after 60 seconds and the test fails.
      ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "round " << round << ": no commit acknowledged";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    child.Kill(SIGKILL);
    auto status = child.Wait();
    // Any other status means that the helper gave up by itself, and the round would not have
    // tested a kill.
    ASSERT_EQ(status.signal, SIGKILL) << "round " << round << ": " << status.Describe();

    // Everything reported so far (the pipe holds it; nothing writes now).
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    std::string text;
    // The writing end is still open here, so an empty pipe gives no end of file; in non-blocking
    // mode read returns -1 instead, which ends the loop.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // The text ends in a newline, so splitting leaves an empty last piece, on which stoull would
    // throw.
    for (const auto& line : Split(text, "\n")) {
      if (!line.empty()) acknowledged = std::max<uint64_t>(acknowledged, std::stoull(line));
    }

    auto replay = Replay(dir_);
    ASSERT_FALSE(replay.error) << "round " << round << ": " << replay.error.Message();
    uint64_t last = 0;
    for (const Commit& c : replay.commits) {
      // The first sequence and generation of a commit are enough to rebuild it, so the commits of
      // all rounds so far are checked in full each time.
      ASSERT_EQ(c, KillTestCommit(c.first_sequence, c.writer_generation)) << "round " << round;
      last = c.LastSequence();
    }
    // The log may be ahead of the reports, when the kill fell between Append and the pipe write,
    // but not behind them.
    ASSERT_GE(last, acknowledged) << "round " << round;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Guards against a run in which nothing was reported and the comparisons above held trivially.
  EXPECT_GT(acknowledged, 0u);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_GE(store->Sync(ctx_)->durable_sequence, acknowledged);
}

}  // namespace
}  // namespace tw::session
