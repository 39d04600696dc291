#pragma once

// The session log store: the one writer of a session's "events.frames".
// Append stages the encoded commits in ".append-*.staged" (one staging file
// reused while appends succeed), fsyncs it, copies
// it to the end of the log and fsyncs the log, so that an append that
// returned success is on disk, and one that failed either left the log as
// it was or is reported as uncertain (ErrUncertainPersistence) with the
// staging file kept as evidence. The store owns the writer lock of its
// directory while open, the in-memory offset index and the durable tip.
//
// Threads: every method may be called from any thread; mu_ serialises
// appends, syncs and close, index_mu_ (taken after mu_) guards the index.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"
#include "session/frames.h"
#include "session/layout.h"
#include "session/manifest.h"
#include "session/offset_index.h"
#include "session/writer_lock.h"
#include "session/zstd_codec.h"
#include "sessioncontent/store.h"

namespace tw::session {

class recoveryStore;
struct startupSessionState;
struct storageIdentity;
struct OpenOptions;
class Store;

namespace internal {
// Crash tests: when set, called with "staging" (the staged append written,
// before its fsync), "index" (before the offset index is written) and
// "publication" (before each publication after a pass); a test's child
// process kills itself there. Set it only before any session is opened.
extern void (*killPointHook)(const char* phase);
inline void killPoint(const char* phase) {
  if (killPointHook) killPointHook(phase);
}
}  // namespace internal

// The log fsync step of a store.
using SyncFn = std::function<Error(int fd)>;

// Where the last durable commit ends and how it begins.
struct durableTip {
  int64_t log_offset = 0;
  int64_t anchor_offset = 0;
  uint64_t anchor_first = 0;
  std::string anchor_commit_id;
  std::string anchor_hash;
};

// The evidence of an uncertain append, carried by its error
// (As<UncertainWrite>(err)). The error's text is "session persistence
// result is uncertain: append at offset <start> may have changed the log:
// <cause>" and it unwraps to ErrUncertainPersistence only.
struct UncertainWrite {
  Error cause;
  int64_t start = 0;
  std::string staged_path;
  int64_t staged_bytes = 0;
  size_t commit_count = 0;
};

struct StoreOptions {
  WriteFn write_fn;  // default writeAllContext
  SyncFn sync_fn;    // default fsync of the log
  // Flush of the staging file; none by default. The staged copy is evidence
  // for settling an uncertain append in this process, which reads it from the
  // page cache; nothing reads it after a crash, so only the log is flushed.
  SyncFn staged_sync_fn;
};

// What a writable open recovered from a log that had lost or damaged
// commits: the turns and events that remain, how many turns lost commits
// to the damage (as far as its bytes still tell), and where the bytes cut
// from the log are kept ("" when the log merely ended before commits the
// caches had seen).
struct LogRecovery {
  int64_t turns = 0;
  uint64_t commits = 0;
  std::string kept_at;
  int64_t lost_turns = 0;
};

class Store : public WritableSessionHandle {
 public:
  ~Store() override;

  Error Append(const Context& ctx, const std::vector<Commit>& commits) override;
  // Flushes the log; the last durable sequence.
  Result<DurableReceipt> Sync(const Context& ctx) override;
  // Closes the log and releases the writer lock; runs once, every call
  // returns the same error.
  Error Close(const Context& ctx) override;
  Result<EventPage> Read(const Context& ctx, uint64_t after, int limit) override;
  Result<EventPage> ReadResuming(const Context& ctx, uint64_t after, int limit, const PageResume& resume) override;

  std::string ID() const override;
  std::string SessionID() const override { return ID(); }
  session::Manifest Manifest() const override;
  std::string Dir() const;
  durableTip Tip() const;
  // A copy of the in-memory offset index.
  sparseIndex Index() const;
  // The log's descriptor, or the closed-file error.
  Result<int> writableFile() const;

  // Replaces the in-memory index with a loaded or rebuilt one.
  Error rebuildWriterIndex();
  // From now on an append leaves the offset index file to publishIndex
  // (the session's binding calls it once a flush has its answer) instead of
  // writing it itself. Close still writes one that is behind.
  void deferIndexWrites();
  // Writes the offset index file when the in-memory index moved past it.
  void publishIndex();
  // Takes the commits found in the log from `start` (an uncertain append
  // proved whole) as durable: moves the tip past them and rebuilds the index.
  Error adoptVerifiedAppend(int64_t start);
  // The recovery cache (null when none is open) and the storage generation.
  std::shared_ptr<recoveryStore> recovery() const { return recovery_; }
  const std::string& storageGeneration() const { return storage_generation_; }
  // Hands the start-up state over to the bind step (once).
  std::unique_ptr<startupSessionState> takeStartup();
  // The content store of the session.
  const sessioncontent::Store& ContentStore() const { return content_; }
  // What the open recovered, when the log had lost or damaged commits.
  const std::optional<LogRecovery>& recovered() const { return recovered_; }

 private:
  friend Result<std::unique_ptr<Store>> openStoreForWriting(const Context&, std::string_view, StoreOptions);
  friend Result<std::shared_ptr<Store>> openExistingHandle(std::string_view, std::string_view, const OpenOptions&);
  Store() = default;

  Error persist(const Context& ctx, const std::vector<Commit>& commits);
  // Flushes the store root's entry for a session just created, when due.
  void flushNameLocked(bool closing);
  void adoptPersistedIndex(int64_t end_offset);
  void recordPersistedIndex(int64_t start, const std::vector<Commit>& commits, const std::vector<int64_t>& sizes);

  mutable std::mutex mu_;
  std::string dir_;              // guarded by mu_
  session::Manifest manifest_;   // guarded by mu_
  fileutil::UniqueFd file_;      // guarded by mu_
  WriterRelease release_lease_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  durableTip tip_;               // guarded by mu_
  mutable std::mutex index_mu_;
  sparseIndex index_;         // guarded by index_mu_
  bool defer_index_ = false;  // guarded by index_mu_
  bool index_dirty_ = false;  // guarded by index_mu_: index_ is ahead of the file
  std::mutex index_file_mu_;  // serialises the writes of the index file, so a newer one is never replaced
  sessioncontent::Store content_;
  WriteFn write_fn_;
  SyncFn sync_fn_;
  SyncFn staged_sync_fn_;  // may be empty: no flush
  // The staging file that the next append reuses (none before the first
  // append and after one that failed); guarded by mu_.
  fileutil::UniqueFd staged_;
  std::string staged_path_;
  // The compressor of every append, made at the first; guarded by mu_. Its
  // buffers stay, so an append does not map and fault in new ones.
  std::optional<Compressor> encoder_;
  // A session just created: the durable writes of its log that come before
  // the flush of its entry in the store root (0: none due); guarded by mu_.
  int name_flush_after_ = 0;
  std::shared_ptr<recoveryStore> recovery_;
  std::string storage_generation_;
  std::mutex startup_mu_;
  std::unique_ptr<startupSessionState> startup_;  // guarded by startup_mu_
  std::optional<LogRecovery> recovered_;          // set by the open, then read only
  std::once_flag close_once_;
  Error close_err_;
};

// Takes the writer of `session_dir` (ErrWriterOwned while another holds
// it), checks the manifest and the log's codec, scans the log to its last
// durable commit, preserves and cuts a torn tail ("torn"), raises the writer
// generation in the manifest and returns the open store. The stand-in for
// the full writable open until that exists.
Result<std::unique_ptr<Store>> openStoreForWriting(const Context& ctx, std::string_view session_dir,
                                                   StoreOptions opts = {});

// Creates a session directory (mode 0700, parents included) with a fresh
// manifest (writer generation 0, content root "../.content-v1") and an empty
// log. Fails with ErrSessionExists when the manifest exists.
Error createSessionDir(std::string_view session_dir, std::string_view session_id, WallTime created_at);

// Every durable commit of the session in order, payloads resolved; on error
// the commits before it and the error.
struct ReplayResult {
  std::vector<Commit> commits;
  Error error;
};
ReplayResult Replay(std::string_view session_dir, const std::set<std::string, std::less<>>* kinds = nullptr);
Error scanDurableCommits(std::string_view session_dir, const std::set<std::string, std::less<>>* kinds,
                         const CommitVisitor& visit);
// As scanDurableCommits with the known kinds, leaving referenced payloads
// unread (events carry their references).
Error scanDurableCommitRefs(std::string_view session_dir, const CommitVisitor& visit);
// As scanDurableCommits with the known kinds, handing the visitor the stored
// frames of each commit's events too.
Error scanDurableCommitFrames(std::string_view session_dir, const CommitFramesVisitor& visit);

// Moves the log's bytes from `offset` to its end into
// "events.<label>-<unix ns>.tail" beside it (fsynced), then truncates the log
// to `offset` (fsynced). Returns the tail file's path.
Result<std::string> preserveAndTruncateTail(std::string_view log_path, int64_t offset, std::string_view label);

// Copies the reader (staging file) into the writer in 1 MiB pieces.
Error copyStagedAppend(const Context& ctx, int staged_fd, LogWriter& w, const WriteFn& write_fn);

}  // namespace tw::session
