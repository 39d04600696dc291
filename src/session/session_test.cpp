#include "session/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/offset_index.h"
#include "session/open.h"
#include "session/persistence.h"
#include "session/projection_test_util.h"
#include "session/recovery_cache.h"
#include "session/test_util.h"
#include "session/zstd_codec.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::MessagePayload;
using testutil::ReadAll;

Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// A whole turn: start, user and assistant messages, end.
Batch TurnBatch(const std::string& op, const std::string& msg_prefix, size_t assistant_bytes = 10) {
  Batch b;
  b.operation_id = op;
  b.events.push_back(E("turn/start", R"({"status":"in_progress"})"));
  b.events.push_back(E("message/complete", MessagePayload(msg_prefix + "-u", "user", "question " + op)));
  b.events.push_back(
      E("message/complete", MessagePayload(msg_prefix + "-a", "assistant", std::string(assistant_bytes, 'r'))));
  b.events.push_back(E("turn/end", R"({"status":"completed"})"));
  return b;
}

Manifest ReadManifestOf(const std::string& dir) {
  auto m = readStoredManifest(JoinPath(dir, kManifestFile));
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : Manifest{};
}

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> Open(OpenOptions opts = {}) {
    auto s = OpenWithOptions(dir_, "s1", std::move(opts));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  // No background pass runs unless the test moves clock_.
  std::shared_ptr<Session> OpenWithoutBackgroundPasses() {
    OpenOptions oo;
    oo.after_func = [this](Duration d, std::function<void()> fn) { return clock_.AfterFunc(d, std::move(fn)); };
    return Open(oo);
  }
  std::vector<Commit> LogCommits() {
    auto r = Replay(dir_);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.commits;
  }
  std::vector<std::string> Names(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  FakeClock clock_;
  tw::testing::TempDir tmp_;
  std::string root_ = tmp_.Join("sessions-v4");
  std::string dir_ = JoinPath(root_, "s1");
};

TEST_F(SessionTest, OpenCreatesAndRaisesTheWriterGeneration) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadManifestOf(dir_).writer_generation, 1u);
  EXPECT_FALSE(fs::exists(JoinPath(dir_, kHeaderFile)));
  EXPECT_EQ(fs::file_size(JoinPath(dir_, kLogFile)), 0u);
  EXPECT_EQ(s->EventSequence(), 0u);
  auto c = s->Append(Context(), TurnBatch("op-1", "m1"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->first_sequence, 1u);
  EXPECT_EQ(c->writer_generation, 1u);
  EXPECT_FALSE(s->Close(Context()));

  s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadManifestOf(dir_).writer_generation, 2u);
  EXPECT_EQ(s->EventSequence(), 4u);
  // A commit stamped with the old generation is no longer a valid append.
  auto store = std::dynamic_pointer_cast<Store>(s->Handle());
  ASSERT_TRUE(store);
  EXPECT_TRUE(Is(store->Append(Context(), {testutil::MakeCommit(5, 1, 1)}), ErrDamagedStore));
  EXPECT_FALSE(s->Close(Context()));
}

// The offset index, the recovery cache (database and recent snapshot) and
// the catalogue metadata are replaced without a flush, so a crash may leave
// any of them empty: the session then opens from the log with the same state,
// repeats stay idempotent, and the file is written again.
TEST_F(SessionTest, EmptiedDisposableFilesAreRebuilt) {
  const std::string recovery = recoveryCacheDir(dir_);
  const std::string files[] = {
      JoinPath(dir_, kOffsetIndexFile),
      JoinPath(recovery, kRecentSnapshotFile),
      JoinPath(recovery, kRecoveryDBFile),
      JoinPath(catalogCacheDir(dir_), kCatalogMetadataFile),
  };
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-0", "m0")).ok());
  ASSERT_FALSE(s->Close(Context()));
  const Projection before = s->Snapshot().projection;
  uint64_t sequence = 4;
  int round = 1;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path));
    ASSERT_GT(fs::file_size(path), 0u);
    fs::resize_file(path, 0);
    s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->EventSequence(), sequence);
    EXPECT_EQ(s->Snapshot().projection.turns.size(), before.turns.size() + round - 1);
    auto again = s->Append(Context(), TurnBatch("op-0", "m0"));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->first_sequence, 1u);
    auto next = s->Append(Context(), TurnBatch("op-" + std::to_string(round), "m" + std::to_string(round)));
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(next->first_sequence, sequence + 1);
    sequence += 4;
    ASSERT_FALSE(s->Close(Context()));
    auto md = readCatalogMetadata(catalogCacheDir(dir_), *revisionOfLog(dir_), ReadManifestOf(dir_));
    ASSERT_TRUE(md.ok()) << md.error().Message();
    EXPECT_EQ(md->sequence, sequence);
    // The writer or the first reader that needs the index writes it again.
    auto idx = loadOrBuildSparseIndex(Context(), dir_, dir_);
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(idx->last_sequence, sequence);
    EXPECT_GT(fs::file_size(path), 0u);
    ++round;
  }
  EXPECT_EQ(LogCommits().size(), 5u);
}

TEST_F(SessionTest, CreateIsAllOrNothing) {
  CreateOptions co;
  co.session_id = "s1";
  co.cwd = "/work";
  auto s = CreateWithOptions(dir_, co, {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(fs::exists(JoinPath(dir_, kHeaderFile)));
  auto again = CreateWithOptions(dir_, co, {});
  EXPECT_TRUE(Is(again.error(), ErrSessionExists));
  EXPECT_EQ(again.error().Message(), "session already exists: s1");
  EXPECT_FALSE((*s)->Close(Context()));
  // No staging directory is left beside the session.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".create-"), std::string::npos) << e.path();
  }
  // An empty directory (a create that died before its manifest, in the old
  // layout) blocks a create too; it never turns into a half-made session.
  fs::create_directories(JoinPath(root_, "s2"));
  co.session_id = "s2";
  EXPECT_TRUE(Is(CreateWithOptions(JoinPath(root_, "s2"), co, {}).error(), ErrSessionExists));
}

// The creation writes the storage identity of the empty log beside the
// manifest, and its own open takes it as it is: the identity is written
// again only when the first checkpoint adds the log's digest, under the
// same generation.
TEST_F(SessionTest, ACreatedSessionKeepsTheIdentityItsCreationWrote) {
  int identity_writes = 0;
  fileutil::internal::Hooks().write = [&](int fd, const void* buf, size_t n) {
    if (std::string_view(static_cast<const char*>(buf), n).find("\"generation\":") != std::string_view::npos) {
      ++identity_writes;
    }
    return ::write(fd, buf, n);
  };
  CreateOptions co;
  co.session_id = "s1";
  co.cwd = "/work";
  auto s = CreateWithOptions(dir_, co, {});
  fileutil::internal::ResetHooks();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(identity_writes, 0);
  auto created = readStorageIdentity(dir_, ReadManifestOf(dir_));
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->generation, (*s)->StorageGeneration());
  EXPECT_EQ(created->log_prefix_digest, "");
  EXPECT_EQ(ReadManifestOf(dir_).writer_generation, 1u);
  ASSERT_TRUE((*s)->Append(Context(), TurnBatch("op-1", "m1")).ok());
  ASSERT_FALSE((*s)->Close(Context()));
  auto published = readStorageIdentity(dir_, ReadManifestOf(dir_));
  ASSERT_TRUE(published.ok()) << published.error().Message();
  EXPECT_EQ(published->generation, created->generation);
  EXPECT_EQ(published->log_prefix_digest, *storageLogPrefix(dir_));
  bool cached = false;
  OpenOptions oo;
  oo.startup_observer = [&](bool used_checkpoint, int64_t, int64_t, int64_t) { cached = used_checkpoint; };
  auto again = Open(oo);
  ASSERT_TRUE(again);
  EXPECT_TRUE(cached);
  EXPECT_EQ(again->EventSequence(), 4u);
  EXPECT_EQ(again->StorageGeneration(), created->generation);
  ASSERT_FALSE(again->Close(Context()));
}

TEST_F(SessionTest, ANewSessionOpensItsRecoveryDatabaseToPublishOnly) {
  const std::string db = JoinPath(recoveryCacheDir(dir_), kRecoveryDBFile);
  auto s = Open();
  ASSERT_TRUE(s);
  // Nothing is stored for the new generation: its database opens beside
  // the session, and no snapshot is written before the first publication.
  EXPECT_FALSE(fs::exists(JoinPath(recoveryCacheDir(dir_), kRecentSnapshotFile)));
  auto first = s->Append(Context(), TurnBatch("op-a", "ma"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_FALSE(s->Flush(Context()).error);
  // The same operation again is the commit it made (the look-up needs no
  // database either).
  auto again = s->Append(Context(), TurnBatch("op-a", "ma"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->id, first->id);
  // The close publishes the checkpoint the next open starts from.
  ASSERT_FALSE(s->Close(Context()));
  EXPECT_TRUE(fs::exists(db));
  bool cached = false;
  OpenOptions oo;
  oo.startup_observer = [&](bool used_checkpoint, int64_t, int64_t, int64_t) { cached = used_checkpoint; };
  s = Open(oo);
  ASSERT_TRUE(s);
  EXPECT_TRUE(cached);
  auto resent = s->Append(Context(), TurnBatch("op-a", "ma"));
  ASSERT_TRUE(resent.ok()) << resent.error().Message();
  EXPECT_EQ(resent->id, first->id);
  ASSERT_FALSE(s->Close(Context()));
  EXPECT_EQ(LogCommits().size(), 1u);
}

// The directories fileutil flushes, by path, while the hook is set.
class DirectoryFlushes {
 public:
  DirectoryFlushes() {
    fileutil::internal::Hooks().fsync = [this](int fd) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      std::error_code ec;
      const std::string path = fs::read_symlink(link, ec).string();
      std::lock_guard l(mu_);
      paths_.push_back(path);
      return ::fsync(fd);
    };
  }
  ~DirectoryFlushes() { fileutil::internal::ResetHooks(); }
  int Of(const std::string& dir) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), fs::canonical(dir).string()));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST_F(SessionTest, TheStoreRootIsFlushedAfterTheFirstDurableWriteOfANewSession) {
  CreateOptions co;
  co.session_id = "s1";
  co.cwd = "/work";
  for (const bool second_write : {true, false}) {
    SCOPED_TRACE(second_write);
    DirectoryFlushes flushes;
    auto s = CreateWithOptions(dir_, co, {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // The first durable write (what precedes a session's first model
    // request) waits for no flush of the root.
    ASSERT_TRUE((*s)->Append(Context(), TurnBatch("op-a", "ma")).ok());
    ASSERT_FALSE((*s)->Flush(Context()).error);
    EXPECT_EQ(flushes.Of(root_), 0);
    if (second_write) {
      ASSERT_TRUE((*s)->Append(Context(), TurnBatch("op-b", "mb")).ok());
      ASSERT_FALSE((*s)->Flush(Context()).error);
      EXPECT_EQ(flushes.Of(root_), 1);
    }
    // The second write or the close flushes it, once.
    ASSERT_FALSE((*s)->Close(Context()));
    EXPECT_EQ(flushes.Of(root_), 1);
    fs::remove_all(dir_);
  }
}

TEST_F(SessionTest, OneWriterPerSession) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto second = OpenWithOptions(dir_, "s1", {});
  EXPECT_TRUE(Is(second.error(), ErrWriterOwned));
  EXPECT_EQ(second.error().Message(), "session writer is owned by another runtime: s1");
  EXPECT_FALSE(s->Close(Context()));
  EXPECT_TRUE(Open());
}

TEST_F(SessionTest, OperationIdsAreIdempotentAcrossReopenings) {
  for (bool disable_publish : {false, true}) {
    SCOPED_TRACE(disable_publish ? "recovery publication disabled" : "recovery publication on");
    std::error_code ec;
    fs::remove_all(root_, ec);
    OpenOptions oo;
    oo.disable_recovery_publish = disable_publish;
    auto s = Open(oo);
    ASSERT_TRUE(s);
    auto first = s->Append(Context(), TurnBatch("op-1", "m1"));
    ASSERT_TRUE(first.ok()) << first.error().Message();
    auto again = s->Append(Context(), TurnBatch("op-1", "m1"));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->first_sequence, first->first_sequence);
    EXPECT_EQ(s->EventSequence(), 4u);

    // After the commit is durable and published (or not), a retry is still
    // recognised.
    ASSERT_FALSE(s->Flush(Context()).error);
    again = s->Append(Context(), TurnBatch("op-1", "m1"));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->id, first->id);
    Batch changed = TurnBatch("op-1", "m1", 11);
    auto conflict = s->Append(Context(), changed);
    EXPECT_TRUE(Is(conflict.error(), ErrOperationConflict));
    EXPECT_EQ(conflict.error().Message(), "session operation id conflicts with an earlier batch: \"op-1\"");
    auto stale = s->PrepareBatch("op-2", TurnBatch("op-2", "m2"));
    ASSERT_TRUE(stale.ok());
    stale->Release();
    EXPECT_FALSE(s->Close(Context()));

    s = Open(oo);
    ASSERT_TRUE(s);
    again = s->Append(Context(), TurnBatch("op-1", "m1"));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->first_sequence, 1u);
    EXPECT_TRUE(Is(s->Append(Context(), changed).error(), ErrOperationConflict));
    EXPECT_TRUE(Is(s->CommitPrepared(*stale).error(), ErrStaleWriterGeneration));
    ASSERT_FALSE(s->Flush(Context()).error);
    EXPECT_EQ(LogCommits().size(), 1u);
    EXPECT_FALSE(s->Close(Context()));
  }
}

// Operations that an open replays past the recovery checkpoint go into the
// next checkpoint, so a retry of one is recognised after a later open too.
TEST_F(SessionTest, ReplayedTailOperationsStayIdempotent) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-a", "ma")).ok());
  ASSERT_FALSE(s->Close(Context()));
  OpenOptions quiet;
  quiet.disable_recovery_publish = true;
  s = Open(quiet);
  ASSERT_TRUE(s);
  auto b = s->Append(Context(), TurnBatch("op-b", "mb"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_FALSE(s->Close(Context()));
  for (const char* op : {"op-c", "op-d"}) {
    bool cached = false;
    OpenOptions oo;
    oo.startup_observer = [&](bool used_checkpoint, int64_t, int64_t, int64_t) { cached = used_checkpoint; };
    s = Open(oo);
    ASSERT_TRUE(s);
    EXPECT_TRUE(cached);
    auto again = s->Append(Context(), TurnBatch("op-b", "mb"));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->id, b->id);
    ASSERT_TRUE(s->Append(Context(), TurnBatch(op, std::string("m") + op)).ok());
    ASSERT_FALSE(s->Close(Context()));
  }
  EXPECT_EQ(LogCommits().size(), 4u);
}

TEST_F(SessionTest, PrepareChecksAndLargePayloads) {
  auto s = Open();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    Batch batch;
    const char* want;
  };
  Batch retract_optional;
  retract_optional.operation_id = "x";
  retract_optional.events.push_back(E("message/retract", R"({"messageIds":["a"]})"));
  retract_optional.events.back().optional = true;
  Batch empty_kind;
  empty_kind.operation_id = "x";
  empty_kind.events.push_back(E("  ", "{}"));
  Batch unknown;
  unknown.operation_id = "x";
  unknown.events.push_back(E("made/up", "{}"));
  Batch bad_json;
  bad_json.operation_id = "x";
  bad_json.events.push_back(E("turn/start", "{"));
  const Case cases[] = {
      {"no op", Batch{"", "", {E("turn/start", "{}")}}, "session: operation id and events are required"},
      {"no events", Batch{"x", "", {}}, "session: operation id and events are required"},
      {"optional retract", retract_optional, "message/retract must be required"},
      {"empty kind", empty_kind, "session: events[0].kind is required"},
      {"unknown", unknown, "unsupported session storage version: unknown required event \"made/up\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->PrepareBatch("", c.batch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(s->PrepareBatch("", bad_json).ok());
  unknown.events[0].optional = true;
  EXPECT_TRUE(s->Append(Context(), unknown).ok());

  // Turn ids derived from "turn/start" depend on session and operation only.
  auto p1 = s->PrepareBatch("op-t", TurnBatch("op-t", "t"));
  auto p2 = s->PrepareBatch("op-t", TurnBatch("op-t", "t"));
  ASSERT_TRUE(p1.ok() && p2.ok());
  auto c1 = s->CommitPrepared(*p1);
  auto c2 = s->CommitPrepared(*p2);
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_EQ(c1->turn_id, c2->turn_id);
  EXPECT_EQ(c1->id, c2->id);
  EXPECT_EQ(c1->turn_id.size(), 32u);

  // 65,536 payload bytes stay inline; one more goes to the content store,
  // and the commit keeps the bytes in memory.
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    Batch b;
    b.operation_id = "big-" + std::to_string(size);
    const std::string prefix = R"({"status":")";
    b.events.push_back(E("turn/start", prefix + std::string(size - prefix.size() - 2, 'z') + "\"}"));
    ASSERT_EQ(b.events[0].payload.str().size(), size);
    b.events.push_back(E("turn/end", R"({"status":"completed"})"));
    auto c = s->Append(Context(), b);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->events[0].payload.str().size(), size);
    EXPECT_FALSE(c->events[0].payload_ref);
  }
  ASSERT_FALSE(s->Flush(Context()).error);
  auto page = s->Read(Context(), 0, 100);
  ASSERT_TRUE(page.ok());
  std::map<std::string, Commit> by_op;
  for (const auto& c : page->commits) by_op[c.operation_id] = c;
  EXPECT_EQ(by_op["big-65536"].events[0].payload.str().size(), 65536u);
  EXPECT_EQ(by_op["big-65537"].events[0].payload.str().size(), 65537u);  // read back from the content store
  auto refs = Replay(dir_);
  ASSERT_FALSE(refs.error);
  EXPECT_FALSE(s->Close(Context()));
}

// A payload for the content store that a full disk refuses: the batch is
// still accepted, its commit waits in memory with the payload, flushes fail
// with the disk's error, and once there is space the next flush stores the
// payload and the commit (read back whole from a reopened log). A small
// tmpfs, so only as root.
TEST_F(SessionTest, ALargePayloadTheFullDiskRefusesWaitsInMemoryUntilThereIsSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ASSERT_TRUE(fs::create_directories(root_));
  if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct unmount {
    std::string d;
    ~unmount() { ::umount2(d.c_str(), MNT_DETACH); }
  } on_exit{root_};
  auto s = OpenWithoutBackgroundPasses();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-1", "m1")).ok());
  ASSERT_FALSE(s->Flush(Context()).error);

  const std::string filler = JoinPath(root_, "filler");
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  // Letters drawn at random: the content store cannot make them small.
  std::mt19937 rng(7);
  std::string answer(400000, ' ');
  for (char& c : answer) c = static_cast<char>('a' + rng() % 26);
  auto c = s->Append(Context(), TurnBatch("op-2", "m2", 0));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Batch big;
  big.operation_id = "op-3";
  big.events.push_back(E("message/complete", MessagePayload("m3-a", "assistant", answer)));
  auto kept = s->Append(Context(), big);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(s->Snapshot().projection.messages.back()->content, answer);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DurableResult d = s->Flush(Context());
    ASSERT_TRUE(d.error) << "the disk took the payload";
    EXPECT_EQ(ErrnoOf(d.error), ENOSPC) << d.error.Message();
    EXPECT_EQ(s->Snapshot().persistence_status, "failed");
  }
  ASSERT_EQ(LogCommits().size(), 1u);

  ASSERT_TRUE(fs::remove(filler));
  DurableResult d = s->Flush(Context());
  ASSERT_FALSE(d.error) << d.error.Message();
  EXPECT_EQ(d.durable, kept->LastSequence());
  EXPECT_FALSE(s->Close(Context()));
  s.reset();

  const std::vector<Commit> logged = LogCommits();
  ASSERT_EQ(logged.size(), 3u);
  ASSERT_EQ(logged[2].events.size(), 1u);
  // The payload went into the content store, not into the log.
  EXPECT_LT(fs::file_size(JoinPath(dir_, kLogFile)), kInlinePayloadLimit);
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  auto page = reopened->Read(Context(), 0, 100);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->commits.size(), 3u);
  auto message = decodeMessagePayload(page->commits[2].events[0].payload.str());
  ASSERT_TRUE(message.ok()) << message.error().Message();
  EXPECT_EQ((*message)->content, answer);
  EXPECT_FALSE(reopened->Close(Context()));
}

// A new batch of more than a mebibyte stores its payloads while its digest
// is computed: the digest is the one of the batch as given, the events get
// their ids (a given one kept) in memory and in the log, and the payloads
// read back whole. A retry replays; a changed batch under the same id, and
// a payload that is not JSON, fail before anything is stored.
TEST_F(SessionTest, LargeBatchesAreStoredWhileTheirDigestIsComputed) {
  auto s = Open();
  ASSERT_TRUE(s);
  const std::string content_dir = JoinPath(root_, ".content-v1/objects");
  auto objects = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(content_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  };
  const std::string big =
      "{\"message\":{\"id\":\"m-big\",\"role\":\"user\",\"content\":" + json::Quote(std::string(1 << 20, 'c') + "<&>") +
      "}}";
  Batch b;
  b.operation_id = "op-big";
  b.events.push_back(E("turn/start", R"({"status":"in_progress"})"));
  b.events.back().id = "given-id";
  b.events.push_back(E(" message/complete ", big));
  b.events.push_back(E("turn/end", R"({"status":"completed"})"));
  auto c = s->Append(Context(), b);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<Event> as_given = b.events;
  as_given[1].kind = "message/complete";
  EXPECT_EQ(c->operation_hash, *hashOperation(s->ID(), c->turn_id, as_given));
  ASSERT_EQ(c->events.size(), 3u);
  EXPECT_EQ(c->events[0].id, "given-id");
  EXPECT_EQ(c->events[1].id.size(), 32u);
  EXPECT_EQ(c->events[1].payload.str(), big);
  const size_t stored = objects();
  EXPECT_GT(stored, 0u);

  auto again = s->Append(Context(), b);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->id, c->id);
  Batch changed = b;
  std::string other = big;
  other[100] = 'd';
  changed.events[1].payload = json::RawMessage(other);
  EXPECT_TRUE(Is(s->Append(Context(), changed).error(), ErrOperationConflict));
  Batch invalid = b;
  invalid.operation_id = "op-invalid";
  invalid.events[1].payload = json::RawMessage(big.substr(0, big.size() - 1));
  EXPECT_FALSE(s->Append(Context(), invalid).ok());
  EXPECT_EQ(objects(), stored);

  ASSERT_FALSE(s->Flush(Context()).error);
  auto page = s->Read(Context(), 0, 100);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->commits.size(), 1u);
  ASSERT_EQ(page->commits[0].events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(page->commits[0].events[i].id, c->events[i].id) << i;
    EXPECT_EQ(page->commits[0].events[i].payload, c->events[i].payload) << i;
  }
  EXPECT_FALSE(s->Close(Context()));
}

// A large batch's digest goes on after it is prepared: a batch dropped,
// replaced or failing to commit meanwhile ends it cleanly, and the commit
// carries the digest of the events as they were given, with their ids.
TEST_F(SessionTest, LargeBatchDigestsGoOnUntilTheCommit) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto large = [](const std::string& id) {
    Batch b;
    b.events.push_back(E("message/complete", "{\"message\":{\"id\":\"" + id + "\",\"role\":\"user\",\"content\":" +
                                                 json::Quote(std::string(1 << 20, 'x') + id) + "}}"));
    b.events.push_back(E("turn/end", R"({"status":"completed"})"));
    b.events.back().id = "end-" + id;
    return b;
  };
  {
    auto dropped = s->PrepareBatch("op-dropped", large("m-dropped"));
    ASSERT_TRUE(dropped.ok());
  }
  auto replaced = s->PrepareBatch("op-replaced", large("m-replaced"));
  ASSERT_TRUE(replaced.ok());
  auto kept = s->PrepareBatch("op-kept", large("m-kept"));
  ASSERT_TRUE(kept.ok());
  *replaced = std::move(*kept);
  auto title = s->PrepareBatch("op-title", large("m-title"));
  ASSERT_TRUE(title.ok());
  ASSERT_TRUE(s->Append(Context(), Batch{"title-0", "", {E("session/title", R"({"title":"zero"})")}}).ok());
  EXPECT_TRUE(Is(s->commitPrepared(0, *title).error(), ErrTitleChanged));

  auto c = s->CommitPrepared(*replaced);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->operation_id, "op-kept");
  EXPECT_EQ(c->operation_hash, *hashOperation(s->ID(), c->turn_id, large("m-kept").events));
  ASSERT_EQ(c->events.size(), 2u);
  EXPECT_EQ(c->events[0].id.size(), 32u);
  EXPECT_EQ(c->events[1].id, "end-m-kept");
  auto again = s->Append(Context(), Batch{"op-kept", "", large("m-kept").events});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->id, c->id);
  EXPECT_FALSE(s->Close(Context()));
}

TEST_F(SessionTest, TitleCompareAndSetAndSealing) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto p = s->PrepareBatch("title-1", Batch{"", "", {E("session/title", R"({"title":"one"})")}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(s->Append(Context(), Batch{"title-0", "", {E("session/title", R"({"title":"zero"})")}}).ok());
  EXPECT_TRUE(Is(s->commitPrepared(0, *p).error(), ErrTitleChanged));
  // The failed commit freed its room: the reservation is released.
  auto late = s->PrepareBatch("late", Batch{"", "", {E("turn/start", "{}")}});
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(s->Close(Context()));
  EXPECT_EQ(s->CommitPrepared(*late).error().Message(), "session runtime is closed");
  EXPECT_EQ(s->PrepareBatch("after", Batch{"", "", {E("turn/start", "{}")}}).error().Message(),
            "session runtime is closed");
  EXPECT_TRUE(Is(s->Read(Context(), 0, 10).error(), kErrClosed));
}

TEST_F(SessionTest, CommitOrderWatermarksAndOwnedFiles) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Sequence numbers follow the order of the commits, not of preparation.
  auto a = s->PrepareBatch("a", TurnBatch("a", "ma"));
  auto b = s->PrepareBatch("b", TurnBatch("b", "mb"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto cb = s->CommitPrepared(*b);
  auto ca = s->CommitPrepared(*a);
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_EQ(cb->first_sequence, 1u);
  EXPECT_EQ(ca->first_sequence, 5u);
  auto c = s->AppendBatch(Context(), "c", {E("session/title", R"({"title":"t"})")});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->turn_id.empty());

  EXPECT_EQ(s->FlushThrough(Context(), 10).error.Message(), "session: watermark exceeds accepted sequence");
  auto r = s->FlushThrough(Context(), 9);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 9u);
  EXPECT_EQ(s->Sync(Context())->durable_sequence, 9u);
  EXPECT_FALSE(s->Close(Context()));

  // Owned files of a session: nothing to copy is fine; files and
  // directories are copied; a symbolic link is refused.
  const std::string dst = JoinPath(root_, "copy");
  fs::create_directories(dst);
  EXPECT_FALSE(copyOwnedSessionFiles(Context(), dir_, dst));
  fs::create_directories(JoinPath(dir_, "attachments/sub"));
  testutil::WriteAll(JoinPath(dir_, "attachments/sub/a.bin"), "bytes");
  EXPECT_FALSE(copyOwnedSessionFiles(Context(), dir_, dst));
  EXPECT_EQ(ReadAll(JoinPath(dst, "attachments/sub/a.bin")), "bytes");
  fs::create_directories(JoinPath(dir_, "assets"));
  fs::create_symlink("/etc/passwd", JoinPath(dir_, "assets/link"));
  EXPECT_EQ(copyOwnedSessionFiles(Context(), dir_, JoinPath(root_, "copy2")).Message(),
            "session: owned artifact is not a regular file: assets/link");
}

TEST_F(SessionTest, AcceptedPagesAndSnapshotsSeeQueuedCommits) {
  auto s = OpenWithoutBackgroundPasses();
  ASSERT_TRUE(s);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s->Append(Context(), TurnBatch("op-" + std::to_string(i), "m" + std::to_string(i))).ok());
  }
  ASSERT_FALSE(s->Flush(Context()).error);
  s->externalizeDurableHistory();
  for (int i = 4; i <= 5; ++i) {
    ASSERT_TRUE(s->Append(Context(), TurnBatch("op-" + std::to_string(i), "m" + std::to_string(i))).ok());
  }
  auto page = s->AcceptedPage(Context(), 0, 4);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->commits.size(), 4u);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next, 16u);
  EXPECT_EQ(page->commits[3].operation_id, "op-4");
  page = s->AcceptedPage(Context(), 20, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->commits.empty());
  EXPECT_FALSE(page->truncated);
  EXPECT_EQ(s->AcceptedPage(Context(), 0, 1001).error().Message(), "session: read limit must be 1..1000 commits");

  // Externalised history: the full snapshot rebuilds all ten messages, the
  // state snapshot carries none.
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.projection.messages.size(), 10u);
  EXPECT_EQ(snap.event_sequence, 20u);
  EXPECT_EQ(snap.durable_sequence, 12u);
  EXPECT_EQ(snap.persistence_status, "pending");
  auto state = s->StateSnapshot();
  EXPECT_TRUE(state.projection.messages.empty());
  EXPECT_TRUE(state.projection.turns.empty());
  EXPECT_EQ(state.event_sequence, 20u);
  EXPECT_EQ(s->cacheWeight() >= 65536, true);
  EXPECT_EQ(s->CatalogMetadata().sequence, 20u);
  EXPECT_FALSE(s->Close(Context()));
  EXPECT_EQ(LogCommits().size(), 5u);
}

// A traversal passes each page's resume to the next read: the pages are
// the same, and a commit that reached the log between two reads (the log is
// no longer the one the resume was taken from) changes nothing either.
TEST_F(SessionTest, AcceptedPagesResumeWhereThePageBeforeStopped) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto append = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      ASSERT_TRUE(s->Append(Context(), TurnBatch("op-" + std::to_string(i), "m" + std::to_string(i))).ok());
    }
    ASSERT_FALSE(s->Flush(Context()).error);
  };
  append(1, 6);
  auto page = s->AcceptedPage(Context(), 0, 2, nullptr);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_TRUE(page->resume);
  append(7, 7);
  std::vector<std::string> ops;
  for (const Commit& c : page->commits) ops.push_back(c.operation_id);
  while (page->truncated) {
    const std::optional<PageResume> resume = page->resume;
    page = s->AcceptedPage(Context(), page->next, 2, resume ? &*resume : nullptr);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    for (const Commit& c : page->commits) ops.push_back(c.operation_id);
  }
  EXPECT_THAT(ops, ::testing::ElementsAre("op-1", "op-2", "op-3", "op-4", "op-5", "op-6", "op-7"));
  EXPECT_FALSE(s->Close(Context()));
}

// An accepted commit is held in memory until the log holds it durably, not
// until the next publication: readers then read it from the log, whole.
TEST_F(SessionTest, CommitsLeaveMemoryOnceTheLogHoldsThem) {
  auto s = OpenWithoutBackgroundPasses();
  ASSERT_TRUE(s);
  s->binding()->setPublishInterval(std::chrono::hours(1));
  auto append = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      ASSERT_TRUE(s->Append(Context(), TurnBatch("op-" + std::to_string(i), "m" + std::to_string(i), 30000)).ok());
    }
  };
  append(1, 2);
  ASSERT_FALSE(s->Flush(Context()).error);  // publishes at once: the first one
  append(3, 5);
  EXPECT_EQ(s->heldCommits(), 3u);
  ASSERT_FALSE(s->Flush(Context()).error);  // the publication waits for its interval
  EXPECT_EQ(s->heldCommits(), 0u);
  append(6, 6);
  EXPECT_EQ(s->heldCommits(), 1u);

  const std::vector<Commit> logged = LogCommits();
  ASSERT_EQ(logged.size(), 5u);
  auto page = s->AcceptedPage(Context(), 0, 100);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->commits.size(), 6u);
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(page->commits[i], logged[i]) << i;
  EXPECT_EQ(page->commits[5].operation_id, "op-6");

  s->externalizeDurableHistory();
  auto snap = s->Snapshot();
  ASSERT_EQ(snap.projection.messages.size(), 12u);
  EXPECT_EQ(snap.projection.messages[9]->content, std::string(30000, 'r'));
  EXPECT_EQ(snap.projection.messages[11]->id, "m6-a");
  EXPECT_FALSE(s->Close(Context()));
  EXPECT_EQ(s->heldCommits(), 0u);
}

// Snapshots share the live projection's lists: what a reader holds stays as
// it was while later commits append past chunk boundaries, replace and
// retract messages inside shared chunks and end more turns.
TEST_F(SessionTest, SnapshotsHeldByReadersStayAsTheyWereAfterLaterCommits) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (int i = 1; i <= 70; ++i) {
    ASSERT_TRUE(s->Append(Context(), TurnBatch("op-" + std::to_string(i), "m" + std::to_string(i))).ok());
  }
  const session::Snapshot held = s->Snapshot();
  const session::Snapshot held_exec = s->ExecutionSnapshot();
  const std::string held_json = *json::Marshal(held.projection);
  const std::string held_exec_json = *json::Marshal(held_exec.projection);
  ASSERT_EQ(held.projection.messages.size(), 140u);
  ASSERT_EQ(held.projection.turns.size(), 70u);

  for (int i = 71; i <= 140; ++i) {
    ASSERT_TRUE(s->Append(Context(), TurnBatch("op-" + std::to_string(i), "m" + std::to_string(i))).ok());
  }
  Batch change;
  change.operation_id = "change";
  change.events.push_back(E("message/upsert", MessagePayload("m2-a", "assistant", "rewritten")));
  change.events.push_back(E("message/retract", R"({"messageIds":["m3-u"]})"));
  ASSERT_TRUE(s->Append(Context(), change).ok());

  EXPECT_EQ(*json::Marshal(held.projection), held_json);
  EXPECT_EQ(*json::Marshal(held_exec.projection), held_exec_json);
  EXPECT_EQ(held.projection.messages[3]->content, std::string(10, 'r'));
  EXPECT_EQ(held.projection.messages[4]->id, "m3-u");

  const session::Snapshot now = s->Snapshot();
  ASSERT_EQ(now.projection.messages.size(), 279u);
  EXPECT_EQ(now.projection.messages[3]->content, "rewritten");
  EXPECT_EQ(now.projection.messages[4]->id, "m3-a");
  EXPECT_EQ(now.projection.model_messages.size(), 279u);
  EXPECT_EQ(now.projection.turns.size(), 140u);
  EXPECT_FALSE(s->Close(Context()));
}

TEST_F(SessionTest, SnapshotReportsAFailedHistoryRebuild) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-1", "m1", 3000)).ok());
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-2", "m2")).ok());
  ASSERT_FALSE(s->Flush(Context()).error);
  s->externalizeDurableHistory();
  EXPECT_EQ(s->Snapshot().projection.messages.size(), 4u);
  EXPECT_TRUE(s->Snapshot().persistence_error.empty());
  // Damage the first commit under the live session: the conversation can no
  // longer be rebuilt, and the snapshot says so instead of passing a partial
  // conversation off as whole.
  const std::string log = JoinPath(dir_, kLogFile);
  std::string data = ReadAll(log);
  data[100] ^= 0x40;
  testutil::WriteAll(log, data);
  auto snap = s->Snapshot();
  EXPECT_THAT(snap.persistence_error, HasSubstr("history rebuild failed"));
  EXPECT_EQ(snap.event_sequence, 8u);
  (void)s->Close(Context());
}

TEST_F(SessionTest, RecoverInterruptedClosesAnOpenTurnOnce) {
  auto s = Open();
  ASSERT_TRUE(s);
  Batch open_turn;
  open_turn.operation_id = "op-open";
  open_turn.events.push_back(E("turn/start", R"({"status":"in_progress"})"));
  open_turn.events.push_back(E("tool/call", R"({"id":"b","name":"read"})"));
  open_turn.events.push_back(E("tool/start", R"({"id":"b","name":"read"})"));
  open_turn.events.push_back(E("tool/call", R"({"id":"a","name":"write"})"));
  open_turn.events.push_back(E("step/start", R"({"id":"st1"})"));
  auto c = s->Append(Context(), open_turn);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string turn = c->turn_id;
  ASSERT_FALSE(s->Flush(Context()).error);
  EXPECT_FALSE(s->Close(Context()));

  s = Open();
  ASSERT_TRUE(s);
  auto r = s->RecoverInterrupted(Context());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->closed);
  EXPECT_EQ(r->commit.operation_id, "turn-finalize:" + turn);
  std::vector<std::string> kinds;
  for (const auto& e : r->commit.events) kinds.push_back(e.kind + " " + e.payload.str());
  EXPECT_THAT(
      kinds,
      ::testing::ElementsAre(
          R"(tool/result {"error":"previous runtime exited before recording a result","id":"a","name":"write","runState":"not_started"})",
          R"(tool/result {"error":"previous runtime exited before recording a result","id":"b","name":"read","runState":"unknown"})",
          R"(step/end {"id":"st1"})", R"(turn/end {"status":"interrupted"})"));
  r = s->RecoverInterrupted(Context());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->closed);
  EXPECT_FALSE(s->Close(Context()));
  EXPECT_EQ(LogCommits().size(), 2u);

  auto ro = openReadSession(dir_, "s1", "");
  ASSERT_TRUE(ro.ok());
  EXPECT_TRUE(Is((*ro)->RecoverInterrupted(Context()).error(), ErrReadOnlyHandle));
}

TEST_F(SessionTest, TornTailIsCutAndKeptAndDeadStagedAppendsAndTemporariesGo) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-1", "m1")).ok());
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-2", "m2", 5000)).ok());
  ASSERT_FALSE(s->Flush(Context()).error);
  const int64_t last_start = std::dynamic_pointer_cast<Store>(s->Handle())->Tip().anchor_offset;
  EXPECT_FALSE(s->Close(Context()));
  const std::string log = JoinPath(dir_, kLogFile);
  const std::string whole = ReadAll(log);
  ASSERT_GT(last_start, 0);
  auto commits = LogCommits();
  ASSERT_EQ(commits.size(), 2u);
  testutil::WriteAll(JoinPath(dir_, ".append-deadbeef.staged"), "junk");
  // The temporary of an atomic write that a kill interrupted an hour ago.
  const std::string stray = JoinPath(dir_, ".atomic-4242.tmp");
  testutil::WriteAll(stray, "a copy of the manifest");
  const time_t hour_ago = ::time(nullptr) - 3600;
  const struct timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stray.c_str(), times, 0), 0);

  // Cut anywhere inside the last commit: the open keeps the first commit.
  // Cut points spread over the whole last commit, its first and last byte
  // included.
  const int64_t last_len = static_cast<int64_t>(whole.size()) - last_start;
  std::vector<int64_t> cuts = {1, last_len - 1};
  for (int64_t c = 7; c < last_len; c += last_len / 10 + 1) cuts.push_back(c);
  for (int64_t cut : cuts) {
    std::string torn = whole.substr(0, whole.size() - static_cast<size_t>(cut));
    testutil::WriteAll(log, torn);
    const uint64_t gen = ReadManifestOf(dir_).writer_generation;
    s = Open();
    ASSERT_TRUE(s) << cut;
    EXPECT_EQ(ReadManifestOf(dir_).writer_generation, gen + 1);
    EXPECT_EQ(s->EventSequence(), 4u);
    EXPECT_TRUE(Names(".append-").empty());
    EXPECT_TRUE(Names(".atomic-").empty());
    EXPECT_FALSE(Names("events.torn-").empty());
    EXPECT_FALSE(s->Close(Context()));
    testutil::WriteAll(log, whole);
  }

  // A flipped byte inside the last commit is damage: the open keeps the
  // first commit and sets the damaged one aside, in a file of its own.
  std::string flipped = whole;
  flipped[flipped.size() - 20] ^= 0x01;
  testutil::WriteAll(log, flipped);
  auto damaged = OpenWithOptions(dir_, "s1", {});
  ASSERT_TRUE(damaged.ok()) << damaged.error().Message();
  EXPECT_EQ((*damaged)->EventSequence(), 4u);
  std::optional<LogRecovery> r = (*damaged)->LogRecovered();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->turns, 1);
  EXPECT_THAT(r->kept_at, HasSubstr("events.damaged-"));
  EXPECT_EQ(ReadAll(r->kept_at), flipped.substr(static_cast<size_t>(last_start)));
  EXPECT_EQ(ReadAll(log), whole.substr(0, static_cast<size_t>(last_start)));
  EXPECT_FALSE((*damaged)->Close(Context()));
}

// A changed byte in the last commit is damage, never a torn tail: a reader
// of the log fails naming what does not verify, and the writable open keeps
// the commit before it and sets the damaged commit aside, byte for byte.
TEST_F(SessionTest, FlippedByteInTheLastCommitIsNamedAndSetAside) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-1", "m1")).ok());
  // Fixed ids and text, so the compressed frames are the same on every run.
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 4000; ++i) text.push_back("abcdefghijklmnopqrstuvwxyz0123456789 "[rng() % 37]);
  Batch last;
  last.operation_id = "op-2";
  last.events.push_back(E("message/complete", MessagePayload("m2-u", "user", text)));
  last.events.back().id = "ev-payload";
  ASSERT_TRUE(s->Append(Context(), last).ok());
  ASSERT_FALSE(s->Flush(Context()).error);
  const int64_t last_start = std::dynamic_pointer_cast<Store>(s->Handle())->Tip().anchor_offset;
  EXPECT_FALSE(s->Close(Context()));
  const auto commits = LogCommits();
  ASSERT_EQ(commits.size(), 2u);
  const std::string log = JoinPath(dir_, kLogFile);
  const std::string whole = ReadAll(log);

  // The last commit's frames: begin, the event, end.
  struct Frame {
    size_t at;
    size_t size;
  };
  std::vector<Frame> frames;
  auto be32 = [&](size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(whole.data() + at);
    return (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | size_t{u[3]};
  };
  for (size_t at = static_cast<size_t>(last_start); at < whole.size(); at += 12 + be32(at + 4)) {
    frames.push_back({at, 12 + be32(at + 4)});
  }
  ASSERT_EQ(frames.size(), 3u);

  auto set_aside = [&](const std::string& damaged) -> std::string {
    testutil::WriteAll(log, damaged);
    ReplayResult read = Replay(dir_);
    EXPECT_TRUE(Is(read.error, ErrDamagedStore)) << read.error.Message();
    auto opened = OpenWithOptions(dir_, "s1", {});
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    if (!opened.ok()) return read.error.Message();
    EXPECT_EQ((*opened)->EventSequence(), 4u);
    std::optional<LogRecovery> r = (*opened)->LogRecovered();
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(ReadAll(r->kept_at), damaged.substr(static_cast<size_t>(last_start)));
      fs::remove(r->kept_at);
    }
    EXPECT_EQ(ReadAll(log), whole.substr(0, static_cast<size_t>(last_start)));
    EXPECT_FALSE((*opened)->Close(Context()));
    return read.error.Message();
  };

  {
    SCOPED_TRACE("a byte of the event's payload");
    std::string flipped = whole;
    flipped[frames[1].at + 12 + frames[1].size / 2] ^= 0x01;
    // What the reader decodes from the damaged frames, and the digest over it.
    auto dec = Decompressor::New();
    ASSERT_TRUE(dec.ok());
    Sha256Hasher digest;
    std::string stored;
    for (size_t i = 0; i < frames.size(); ++i) {
      Error mismatch;
      auto text = dec->Decompress(std::string_view(flipped).substr(frames[i].at + 12, frames[i].size - 12), 8u << 20,
                                  &mismatch);
      ASSERT_TRUE(text.ok()) << text.error().Message();
      // Only the flipped frame fails its own checksum.
      EXPECT_EQ(mismatch.Message(), i == 1 ? "Restored data doesn't match checksum" : "") << i;
      if (i + 1 < frames.size()) {
        digest.Update(*text);
        digest.Update(std::string_view("\0", 1));
      } else {
        auto end = json::Value::Parse(*text);
        ASSERT_TRUE(end.ok());
        stored = std::string(end->Find("sha256")->AsString());
      }
    }
    const std::string computed = HexEncode(digest.Finish());
    ASSERT_NE(computed, stored);
    EXPECT_EQ(set_aside(flipped),
              "damaged session store: v4 batch " + commits[1].id + " checksum is " + stored + ", expected " + computed);
  }
  {
    SCOPED_TRACE("a byte of the commit's first frame header");
    std::string flipped = whole;
    flipped[frames[0].at + 1] ^= 0x01;
    EXPECT_EQ(set_aside(flipped), "damaged session store: invalid v4 frame magic");
  }
  {
    SCOPED_TRACE("the raw length in the event's frame header");
    // A raw length one below the record's: the decoder never makes room for
    // more than the header announces.
    std::string flipped = whole;
    ASSERT_EQ(be32(frames[1].at + 8) % 2, 1u);
    flipped[frames[1].at + 11] ^= 0x01;
    EXPECT_EQ(set_aside(flipped), "damaged session store: decode v4 frame: zstd: frame content larger than allowed");
  }

  // The kept commit goes on: the next append follows it.
  s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->EventSequence(), 4u);
  ASSERT_TRUE(s->Append(Context(), TurnBatch("op-2", "m2 again")).ok());
  EXPECT_FALSE(s->Close(Context()));
}

TEST_F(SessionTest, BoundedStartUpMatchesTheFullReplay) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 30; ++i) {
    Batch b = TurnBatch("op-" + std::to_string(i), "m" + std::to_string(i), 100 + i);
    if (i == 12) {
      b.events.push_back(E("compaction", R"({"messages":[)" + testutil::MessageJSON("sum", "user", "summary") +
                                             R"(],"trigger":"auto"})"));
    }
    ASSERT_TRUE(s->Append(Context(), b).ok());
  }
  ASSERT_FALSE(s->Flush(Context()).error);
  auto full = s->Snapshot();
  EXPECT_FALSE(s->Close(Context()));
  std::error_code ec;
  fs::remove_all(JoinPath(root_, ".recovery-cache"), ec);

  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "full");
    fs::remove_all(JoinPath(root_, ".recovery-cache"), ec);
    OpenOptions oo;
    oo.external_history = bounded;
    bool from_cache = true;
    oo.startup_observer = [&](bool cache, int64_t, int64_t, int64_t) { from_cache = cache; };
    s = Open(oo);
    ASSERT_TRUE(s);
    EXPECT_FALSE(from_cache);
    auto snap = s->Snapshot();
    EXPECT_EQ(snap.event_sequence, full.event_sequence);
    EXPECT_EQ(snap.projection.messages.size(), full.projection.messages.size());
    EXPECT_EQ(snap.projection.model_messages.size(), full.projection.model_messages.size());
    EXPECT_EQ(snap.projection.turns.size(), full.projection.turns.size());
    EXPECT_FALSE(s->Close(Context()));
  }
  // And from the recovery cache that the last open published.
  OpenOptions oo;
  bool from_cache = false;
  oo.startup_observer = [&](bool cache, int64_t, int64_t, int64_t) { from_cache = cache; };
  s = Open(oo);
  ASSERT_TRUE(s);
  EXPECT_TRUE(from_cache);
  EXPECT_EQ(s->Snapshot().projection.model_messages.size(), full.projection.model_messages.size());
  EXPECT_FALSE(s->Close(Context()));
}

// One scan of the store gives the entries that paging through it gives, in
// the same order: only real session directories, broken ones with their error.
TEST_F(SessionTest, PersistenceListFirstMatchesThePages) {
  FilesystemPersistence p(root_);
  EXPECT_TRUE(p.ListFirst(Context(), 10)->empty());  // missing root
  CreateOptions co;
  for (const char* id : {"e", "a", "c", "b", "f"}) {
    co.session_id = id;
    auto s = p.Create(co);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_FALSE((*s)->Close(Context()));
  }
  fs::create_directory(JoinPath(root_, "d"));  // no manifest: listed broken
  fs::create_directory(JoinPath(root_, ".hidden"));
  fs::create_directory_symlink(JoinPath(root_, "a"), JoinPath(root_, "alias"));
  {
    std::ofstream(JoinPath(root_, "plain")) << "x";
  }

  std::vector<SessionInfo> paged;
  std::string cursor;
  while (true) {
    auto page = p.List(Context(), cursor, 2);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    for (SessionInfo& s : page->sessions) paged.push_back(std::move(s));
    if (page->next_cursor.empty()) break;
    cursor = page->next_cursor;
  }
  auto ids = [](const std::vector<SessionInfo>& v) {
    std::vector<std::string> out;
    for (const SessionInfo& s : v) out.push_back(s.session_id + (s.error.empty() ? "" : "!"));
    return out;
  };
  EXPECT_THAT(ids(paged), ::testing::ElementsAre("a", "b", "c", "d!", "e", "f"));
  for (size_t max : {size_t{0}, size_t{4}, size_t{6}, size_t{100}}) {
    auto first = p.ListFirst(Context(), max);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    std::vector<std::string> want = ids(paged);
    want.resize(std::min(max, want.size()));
    EXPECT_EQ(ids(*first), want) << max;
    for (size_t i = 0; i < first->size(); ++i) {
      EXPECT_EQ((*first)[i].updated_at.value, paged[i].updated_at.value);
      EXPECT_EQ((*first)[i].metadata_status, paged[i].metadata_status);
      EXPECT_EQ((*first)[i].error, paged[i].error);
    }
  }
}

// A listing answered from its caches follows what changes afterwards:
// sessions added and removed, a manifest replaced by rename as the store
// writes it, a turn appended, a log that grew. Once from stats alone (with
// no settle window every stat stands for the bytes at once) and once from
// the change notifications alone (no stat ever settles).
TEST_F(SessionTest, PersistenceListingCachesFollowTheStore) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "notifications" : "stats");
    const std::string root = JoinPath(root_, watched ? "watched" : "stats");
    FilesystemPersistence p(root);
    if (watched) {
      p.SetSettledWindow(int64_t{1} << 62);
    } else {
      p.SetSettledWindow(0);
      p.WithoutListingWatch();
    }
    auto make = [&](const char* id) {
      CreateOptions co;
      co.session_id = id;
      auto s = p.Create(co);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_FALSE((*s)->Close(Context()));
    };
    auto listed = [&] {
      std::map<std::string, SessionInfo> out;
      std::string cursor;
      while (true) {
        auto page = p.List(Context(), cursor, 2);
        EXPECT_TRUE(page.ok()) << page.error().Message();
        if (!page.ok()) break;
        for (SessionInfo& s : page->sessions) out[s.session_id + (s.error.empty() ? "" : "!")] = s;
        if (page->next_cursor.empty()) break;
        cursor = page->next_cursor;
      }
      return out;
    };
    auto ids = [&] {
      std::vector<std::string> out;
      for (const auto& [id, info] : listed()) out.push_back(id);
      return out;
    };
    for (const char* id : {"a", "b", "c"}) make(id);
    EXPECT_THAT(ids(), ::testing::ElementsAre("a", "b", "c"));
    EXPECT_THAT(ids(), ::testing::ElementsAre("a", "b", "c"));
    make("d");
    EXPECT_THAT(ids(), ::testing::ElementsAre("a", "b", "c", "d"));
    fs::remove_all(JoinPath(root, "b"));
    EXPECT_THAT(ids(), ::testing::ElementsAre("a", "c", "d"));

    const std::string a_manifest = JoinPath(JoinPath(root, "a"), std::string(kManifestFile));
    fs::copy_file(JoinPath(JoinPath(root, "c"), std::string(kManifestFile)), a_manifest + ".new");
    fs::rename(a_manifest + ".new", a_manifest);
    EXPECT_THAT(ids(), ::testing::ElementsAre("a!", "c", "d"));
    EXPECT_THAT(listed()["a!"].error, ::testing::HasSubstr("manifest belongs to another session"));

    EXPECT_EQ(listed()["c"].turns, 0);
    {
      auto c = p.Open("c", kAccessWrite);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      ASSERT_TRUE((*c)->Append(Context(), TurnBatch("op-1", "m1")).ok());
      EXPECT_FALSE((*c)->Close(Context()));
    }
    EXPECT_EQ(listed()["c"].turns, 1);

    const std::string log = JoinPath(JoinPath(root, "d"), std::string(kLogFile));
    {
      std::ofstream(log, std::ios::binary | std::ios::app) << "x";
    }
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    fs::last_write_time(log, fs::file_time_type::clock::now() + std::chrono::hours(24 * 365));
    const WallTime updated = listed()["d"].updated_at.value.value_or(WallTime{});
    EXPECT_GT(updated, later - std::chrono::hours(1));
  }
}

// The settled reads of one persistence reach the next one over the store (a
// new process) through the listing snapshot: it answers from stats alone,
// and still follows what changed since; a damaged snapshot, or one written
// for another root, is not used.
TEST_F(SessionTest, PersistenceListingSnapshotCarriesSettledReads) {
  auto listing = [&](const std::string& root) {
    FilesystemPersistence p(root);
    p.SetSettledWindow(0);
    std::map<std::string, std::string> out;  // id -> error
    auto first = p.ListFirst(Context(), 100);
    EXPECT_TRUE(first.ok()) << first.error().Message();
    if (first.ok()) {
      for (const SessionInfo& s : *first) out[s.session_id] = s.error;
    }
    return out;
  };
  {
    FilesystemPersistence p(root_);
    for (const char* id : {"a", "b", "c"}) {
      CreateOptions co;
      co.session_id = id;
      auto s = p.Create(co);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_FALSE((*s)->Close(Context()));
    }
  }
  using ::testing::Pair;
  EXPECT_THAT(listing(root_), ::testing::ElementsAre(Pair("a", ""), Pair("b", ""), Pair("c", "")));
  const std::string snapshot = JoinPath(JoinPath(root_, ".query-cache"), ".listing-snapshot");
  ASSERT_TRUE(fs::exists(snapshot));

  // Bytes changed in place, keeping every stamp the cache relies on (the
  // store itself always replaces these files by rename): a reader of the
  // files would see another session's manifest; the snapshot's answer is
  // what the earlier read saw.
  const std::string a_manifest = JoinPath(JoinPath(root_, "a"), std::string(kManifestFile));
  const std::string c_manifest = JoinPath(JoinPath(root_, "c"), std::string(kManifestFile));
  std::string c_bytes;
  {
    std::ifstream in(c_manifest, std::ios::binary);
    c_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    std::ofstream(a_manifest, std::ios::binary | std::ios::trunc) << c_bytes;
  }
  EXPECT_EQ(listing(root_)["a"], "");

  // A copy of the store under another root reads its own files.
  const std::string other = root_ + "-copy";
  fs::copy(root_, other, fs::copy_options::recursive);
  EXPECT_THAT(listing(other)["a"], ::testing::HasSubstr("manifest belongs to another session"));

  // A damaged snapshot is read past.
  {
    std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << "{\"version\":1,\"root\":";
  }
  EXPECT_THAT(listing(root_)["a"], ::testing::HasSubstr("manifest belongs to another session"));

  // A change the store makes (a rename in the session's directory) shows
  // through the snapshot the listing above left.
  const std::string b_manifest = JoinPath(JoinPath(root_, "b"), std::string(kManifestFile));
  fs::copy_file(c_manifest, b_manifest + ".new");
  fs::rename(b_manifest + ".new", b_manifest);
  auto after = listing(root_);
  EXPECT_THAT(after["b"], ::testing::HasSubstr("manifest belongs to another session"));
  EXPECT_EQ(after["c"], "");
  fs::remove_all(other);
}

TEST_F(SessionTest, PersistenceRoot) {
  FilesystemPersistence p(root_ + "/");
  EXPECT_TRUE(p.List(Context(), "", 0)->sessions.empty());  // missing root
  CreateOptions co;
  auto fresh = p.Create(co);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_EQ((*fresh)->ID().size(), 32u);
  ASSERT_TRUE((*fresh)->Append(Context(), TurnBatch("op-1", "m1")).ok());
  EXPECT_FALSE((*fresh)->Close(Context()));
  for (const char* id : {"b", "c"}) {
    co.session_id = id;
    auto s = p.Create(co);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE((*s)->Close(Context()));
  }
  co.kind = "other";
  co.session_id = "d";
  EXPECT_EQ(p.Create(co).error().Message(), "session: unsupported session kind \"other\"");
  auto page = p.List(Context(), "", 2);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->sessions.size(), 2u);
  EXPECT_EQ(page->next_cursor, page->sessions[1].session_id);
  page = p.List(Context(), page->next_cursor, 2);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->sessions.size(), 1u);
  EXPECT_TRUE(page->next_cursor.empty());
  EXPECT_FALSE(p.List(Context(), "", 101).ok());

  const std::string id = (*fresh)->ID();
  auto info = p.Stat(Context(), id);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->metadata_status, "ready");
  EXPECT_EQ(info->event_sequence, 4u);

  auto ro = p.Open(id, "read");
  ASSERT_TRUE(ro.ok());
  auto commits = (*ro)->Read(Context(), 0, 0);
  ASSERT_TRUE(commits.ok());
  EXPECT_EQ(commits->commits.size(), 1u);
  EXPECT_TRUE(Is((*ro)->Append(Context(), TurnBatch("x", "x")).error(), ErrReadOnlyHandle));
  EXPECT_EQ(p.Open(id, "exec").error().Message(), "session: unsupported access mode \"exec\"");
  EXPECT_TRUE(Is(p.Open("nope", "read").error(), ErrSessionNotFound));
  fs::create_directory_symlink(JoinPath(root_, id), JoinPath(root_, "link"));
  EXPECT_EQ(p.Open("link", "read").error().Message(), "session: session identity \"link\" is not a confined directory");
  auto w = p.Open(id, "write");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ((*w)->EventSequence(), 4u);
  EXPECT_FALSE((*w)->Close(Context()));
}

// ---- the crash loop ----

// The batch of one operation id, the same in every process.
Batch CrashBatch(const std::string& op, int n) {
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(op)));
  const size_t assistant = n % 5 == 0 ? 70000 + rng() % 3000 : 10 + rng() % 2000;
  Batch b = TurnBatch(op, op, assistant);
  if (n % 7 == 3) b.events.pop_back();  // leaves the turn open
  return b;
}

// Opens the session, then appends and flushes batches until killed. Writes
// "try <op>" before each append and "ok <op> <first> <commit id>" once the
// flush returned. args: dir, report fd, kill point.
TW_TEST_HELPER(SessionUntilKilled) {
  const std::string dir = args.at(0);
  const int report = std::stoi(args.at(1));
  const std::string point = args.at(2);
  auto say = [&](const std::string& line) {
    const std::string l = line + "\n";
    if (::write(report, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(5);
  };
  OpenOptions oo;
  std::atomic<int> writes{0};
  if (point == "open") oo.startup_observer = [](bool, int64_t, int64_t, int64_t) { ::raise(SIGKILL); };
  if (point == "copy") {
    oo.write_fn = [&](const Context& c, LogWriter& w, std::string_view d) -> Error {
      if (++writes > 2) {
        (void)writeAllContext(c, w, d.substr(0, d.size() / 2));
        ::raise(SIGKILL);
      }
      return writeAllContext(c, w, d);
    };
  }
  if (point == "staging" || point == "index" || point == "publication") {
    static std::string armed;
    static std::atomic<int> hits{0};
    armed = point;
    internal::killPointHook = [](const char* phase) {
      if (armed == phase && ++hits > 2) ::raise(SIGKILL);
    };
  }
  if (point == "fsync") {
    oo.sync_fn = [&](int) -> Error {
      if (++writes > 2) ::raise(SIGKILL);
      return {};
    };
  }
  tw::testing::SignalReady();
  auto s = OpenWithOptions(dir, "crash", oo);
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    return 3;
  }
  const uint64_t gen = (*s)->Manifest().writer_generation;
  for (int n = 0;; ++n) {
    const std::string op = "op-" + std::to_string(gen) + "-" + std::to_string(n);
    say("try " + op);
    auto c = (*s)->Append(Context(), CrashBatch(op, n));
    if (!c.ok()) {
      std::fprintf(stderr, "append: %s\n", c.error().Message().c_str());
      return 4;
    }
    if (n % 3 == 2) {
      if (auto r = (*s)->Flush(Context()); r.error) return 6;
      say("ok " + op + " " + std::to_string(c->first_sequence) + " " + c->id);
    }
  }
}

// Holds the session open for writing and appends until killed.
TW_TEST_HELPER(WriteSessionUntilKilled) {
  auto s = OpenWithOptions(args.at(0), "shared", {});
  if (!s.ok()) return 3;
  tw::testing::SignalReady();
  for (int n = 0;; ++n) {
    const std::string op = "w-" + std::to_string(n);
    if (!(*s)->Append(Context(), CrashBatch(op, n)).ok()) return 4;
    if (n % 2 == 1 && (*s)->Flush(Context()).error) return 5;
  }
}

TEST(SessionCrashTest, OneWriterAcrossProcessesAndReadersSeeWholeCommits) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("sessions-v4/shared");
  auto writer = tw::testing::SpawnSelf("WriteSessionUntilKilled", {dir});
  ASSERT_TRUE(writer.WaitReady());
  auto second = OpenWithOptions(dir, "shared", {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "session writer is owned by another runtime: shared");

  // A reader follows the log page by page while the writer appends: every
  // commit it sees is whole and in order. (Each page starts where the last
  // one ended: paging from the start every time made the test's length grow
  // with the log, which a loaded machine lets grow for minutes.)
  auto reader = openReadSession(dir, "shared", tmp.Join("reader-cache"));
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  uint64_t seen = 0;
  for (int i = 0; i < 40; ++i) {
    auto page = (*reader)->Read(Context(), seen, 1000);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    uint64_t next = seen + 1;
    for (const Commit& c : page->commits) {
      ASSERT_EQ(c.first_sequence, next);
      ASSERT_EQ(static_cast<size_t>(c.event_count), c.events.size());
      const Batch want = CrashBatch(c.operation_id, std::stoi(std::string(Split(c.operation_id, "-").back())));
      ASSERT_EQ(c.events.size(), want.events.size());
      for (size_t k = 0; k < want.events.size(); ++k)
        ASSERT_EQ(c.events[k].payload.str(), want.events[k].payload.str());
      next = c.LastSequence() + 1;
    }
    seen = std::max(seen, next - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE((*reader)->Close(Context()));

  writer.Kill(SIGKILL);
  EXPECT_EQ(writer.Wait().signal, SIGKILL);
  auto after = OpenWithOptions(dir, "shared", {});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_GE((*after)->EventSequence(), seen);
  EXPECT_FALSE((*after)->Close(Context()));
}

TEST(SessionCrashTest, KilledWriterLosesNothingAcknowledged) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("sessions-v4/crash");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::mt19937 rng(11);
  struct Ack {
    uint64_t first;
    std::string id;
  };
  std::map<std::string, Ack> acked;
  std::map<std::string, int> landed;
  const char* points[] = {"", "", "open", "copy", "fsync", "staging", "", "index", "publication", ""};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string point = points[round % 10];
    auto child = tw::testing::SpawnSelf("SessionUntilKilled", {dir, std::to_string(fds[1]), point});
    ASSERT_TRUE(child.WaitReady());
    if (point.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400000));
      child.Kill(SIGKILL);
    } else if (!child.WaitFor(std::chrono::seconds(5))) {  // a point not reached: kill anyway
      child.Kill(SIGKILL);
    } else {
      landed[point]++;
    }
    auto status = child.Wait();
    ASSERT_EQ(status.signal, SIGKILL) << status.Describe();

    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    std::string last_try;
    for (const auto& line : Split(text, "\n")) {
      auto parts = Split(line, " ");
      if (parts.size() == 2 && parts[0] == "try") last_try = std::string(parts[1]);
      if (parts.size() == 4 && parts[0] == "ok") {
        acked[std::string(parts[1])] = Ack{std::stoull(std::string(parts[2])), std::string(parts[3])};
        if (last_try == parts[1]) last_try.clear();
      }
    }

    const uint64_t gen_before = fs::exists(JoinPath(dir, kManifestFile)) ? ReadManifestOf(dir).writer_generation : 0;
    auto s = OpenWithOptions(dir, "crash", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(ReadManifestOf(dir).writer_generation, gen_before + 1);
    auto recovered = (*s)->RecoverInterrupted(Context());
    ASSERT_TRUE(recovered.ok()) << recovered.error().Message();
    EXPECT_TRUE((*s)->StateSnapshot().projection.turn_id.empty());

    // Re-sending the last unacknowledged operation gives its commit when it
    // became durable, else exactly one new commit.
    if (!last_try.empty()) {
      const int n_of = std::stoi(std::string(Split(last_try, "-").back()));
      auto c = (*s)->Append(Context(), CrashBatch(last_try, n_of));
      ASSERT_TRUE(c.ok()) << c.error().Message();
    }
    ASSERT_FALSE((*s)->Flush(Context()).error);
    ASSERT_FALSE((*s)->Close(Context()));

    // A reader's durable-sequence query leaves a whole offset index in the
    // session directory, which the next writer adopts and then rewrites.
    ASSERT_TRUE(lastDurableSequence(dir).ok());

    auto replay = Replay(dir);
    ASSERT_FALSE(replay.error) << replay.error.Message();
    std::map<std::string, int> per_op;
    std::map<std::string, const Commit*> by_op;
    for (const Commit& c : replay.commits) {
      per_op[c.operation_id]++;
      by_op[c.operation_id] = &c;
    }
    for (const auto& [op, count] : per_op) EXPECT_EQ(count, 1) << op;
    for (const auto& [op, ack] : acked) {
      auto it = by_op.find(op);
      ASSERT_NE(it, by_op.end()) << op;
      EXPECT_EQ(it->second->id, ack.id) << op;
      EXPECT_EQ(it->second->first_sequence, ack.first) << op;
      const int n_of = std::stoi(std::string(Split(op, "-").back()));
      const Batch want = CrashBatch(op, n_of);
      ASSERT_EQ(it->second->events.size(), want.events.size()) << op;
      for (size_t i = 0; i < want.events.size(); ++i) {
        EXPECT_EQ(it->second->events[i].payload.str(), want.events[i].payload.str()) << op;
      }
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(acked.empty());
  for (const char* p : {"open", "copy", "fsync", "staging", "index", "publication"}) {
    EXPECT_GT(landed[p], 0) << "no kill landed at " << p;
  }
}

}  // namespace
}  // namespace tw::session
