#pragma once

// The per-session file-checkpoint store, opened once per session in
// "<session dir>/file-checkpoints" (an empty directory makes a memory-only
// store). For every user turn it keeps a record of the workspace files that
// the agent's tools changed, each with its state before the turn's first
// change, the coverage of the capture and its gaps. Every change to a record
// is written to "turns/<N>/" at once, from the turn's start (best-effort: memory stays authoritative): the record
// whole in "meta.json", replaced atomically (without a flush while it holds
// no file), so a restarted process (or any reader of the file alone) finds
// the same records. A "meta.journal" that an earlier build kept beside the current
// turn's record is folded into its meta.json on open.
//
// Lock order: the mutation barrier (never waited for), then the store's
// mutex, then the blob store's.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "checkpoint/barrier.h"
#include "checkpoint/blobs.h"
#include "checkpoint/records.h"
#include "checkpoint/transaction.h"
#include "checkpoint/turn_changes.h"

namespace tw::diff {
struct Change;
}

namespace tw::checkpoint {

// Options of the store, from the configuration table "checkpoints".
struct Options {
  int64_t retain_turns = 0;  // "retain_turns"; 0: 100
  int64_t max_bytes = 0;     // "blob_quota_bytes"; 0: 1 GiB
};

struct CaptureBeforeOpts {
  std::string tool;
  std::string source;
  std::string writer_id;
  int64_t ownership_turn = 0;
  bool background = false;
};

struct CaptureAfterOpts {
  int64_t seq = 0;
  std::string tool;
  std::string source;
  std::string writer_id;
  int64_t ownership_turn = 0;
  bool background = false;
};

// Size limit of a content capture when the caller passes one below 1.
inline constexpr int64_t kDefaultCaptureLimit = 33554432;
// Text budget of one turn-change summary.
inline constexpr int64_t kTurnChangeBudget = 2097152;

class Store {
 public:
  Store(std::string dir, std::string root);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }

  void SetSessionID(std::string_view id);
  std::shared_ptr<MutationBarrier> Barrier() const { return barrier_; }
  // None for a memory-only store.
  std::shared_ptr<BlobStore> Blobs() const { return blobs_; }

  // Closes the current turn and starts turn `turn`.
  void Begin(int64_t turn, std::string_view prompt, int64_t msg_index, std::string_view turn_id);
  int64_t NextTurn();
  std::map<int64_t, int64_t> Bounds();
  std::vector<Meta> List();
  // The state of the path before the earliest retained turn that captured it.
  std::pair<checkpoint::FileState, bool> FileState(std::string_view path);
  // Drops every record at or above turn t.
  Error TruncateFrom(int64_t t);
  void InvalidateUndo();
  std::string LastUndoTransactionID();

  // Capture around tool writes. None of them fails its caller: a refusal is
  // a coverage gap of the current turn.
  void CaptureBefore(std::string_view path, const CaptureBeforeOpts& opts);
  void CaptureBeforeFromChange(const CaptureBeforeOpts& opts, const diff::Change& change);
  // True when the file now differs from its recorded before-state.
  bool CaptureAfter(std::string_view path, const CaptureAfterOpts& opts);
  void RecordGap(std::string_view reason, std::string_view detail, std::string_view tool, std::string_view path);

  // Replaces the list of active background writers (and the current
  // record's copy).
  void SetActiveWriters(const std::vector<ActiveWriter>& writers);

  // Turn change summaries: computed once per turn and stored in its record.
  checkpoint::TurnChanges FreezeTurnChanges(int64_t turn);
  checkpoint::TurnChanges TurnChanges(int64_t turn);
  // Runs fn while no write or rewind can touch the store; fails with "file
  // checkpoints have an active writer or rewind" when the barrier is held.
  Error FreezeSnapshot(const std::function<Error()>& fn);
  std::map<int64_t, std::string> TurnIDs();

  // A copy of the record of a turn (tests and rewinds).
  std::optional<Checkpoint> Record(int64_t turn);

  // Rewind previews: a plan is kept in memory until one commit attempt
  // consumes it, it is discarded, or a later preview finds it older than 600
  // seconds.
  Result<RewindPlan> PrepareRewind(int64_t turn, RewindScope scope, int64_t session_revision, int64_t boundary_index,
                                   bool has_boundary);
  std::pair<RewindPlan, bool> PeekPlan(std::string_view plan_id);
  void MarkPlanConversationFork(std::string_view plan_id);
  Error DiscardPlan(std::string_view plan_id);
  Error ValidatePlanSessionRevision(std::string_view plan_id, int64_t session_revision);
  // Makes every stored plan stale.
  void InvalidatePreviews();
  Error BindRecoveryIdentity(std::string_view session_id, std::string_view turn_id, std::string_view attempt_id,
                             std::string_view call_id, std::string_view canonical_tool,
                             std::string_view argument_digest, std::string_view resource_scope,
                             std::string_view transcript_digest);

  // Commits a plan as a journaled transaction. The error is also in the
  // result's error text (shortened for an unknown plan).
  std::pair<RewindResult, Error> CommitRewindWithForward(std::string_view plan_id, std::string_view forward,
                                                         ConversationApplier* applier);
  std::pair<RewindResult, Error> CommitRewind(std::string_view plan_id, ConversationApplier* applier);
  // Previews and commits a files-only rewind to the start of turn t.
  Error RestoreCode(int64_t turn, std::vector<std::string>* written, std::vector<std::string>* deleted);
  Error SetConversationForward(std::string_view tx_id, std::string_view forward);

  // Single-file revert: the file back to its state before the session first
  // changed it. resolution: "overwrite_checkpoint", "keep_current" or "".
  Result<RewindPlan> PrepareFileRevert(std::string_view path, int64_t session_revision);
  std::pair<RewindResult, Error> CommitFileRevert(std::string_view plan_id, std::string_view resolution);

  // Reverses the last committed rewind or revert.
  std::pair<RewindResult, Error> UndoRewind(std::string_view tx_id, ConversationApplier* applier);

  // Rolls back transactions that a crash interrupted; returns one report
  // line per transaction acted on. New runs it without an applier.
  std::vector<std::string> RecoverTransactions();
  std::vector<std::string> RecoverTransactionsWithApplier(ConversationApplier* applier);

  // Puts back checkpoint records saved by a rewind transaction.
  Error RestoreCheckpointBackupPublic(std::string_view backup);

  // The clock of plan ages and manifest times (tests).
  void SetClock(const Clock* clock) { clock_ = clock; }

  // Used by rewinds and tests.
  std::map<std::string, FileRevision> earliestRevisions(int64_t turn);
  std::vector<RewindConflict> precheckFiles(int64_t turn);
  Result<std::string> backupCheckpointsFrom(int64_t turn);
  Error restoreCheckpointBackup(std::string_view backup);
  Result<std::string> loadBlobOrInline(std::string_view ref, const std::optional<std::string>& inline_bytes);
  std::string txDir() const;
  std::string txManifestPath(std::string_view id) const;
  Error persistTransaction(TransactionManifest& m);
  // Writes m with every target marked published (m itself is unchanged).
  Error persistTransactionMarked(const TransactionManifest& m);

 private:
  friend std::shared_ptr<Store> New(std::string_view, std::string_view, const Options&);

  std::vector<Checkpoint*> allLocked();
  Checkpoint* findLocked(int64_t turn);
  Error persistLocked(Checkpoint& record);
  void persistBestEffortLocked(Checkpoint& record);
  Error persistV3Locked(Checkpoint& record);
  // Writes or removes the before-file of entry i of a record's folder.
  Error persistBeforeLocked(int64_t turn, const std::string& fdir, FileSnap& entry, size_t i);
  // Applies to c the lines of an earlier build's record journal in tdir that
  // extend meta.json's bytes `meta`, up to the first torn or unreadable line;
  // false when there is no journal.
  bool replayJournal(const std::string& tdir, std::string_view meta, Checkpoint& c);
  // The bytes of a turn's folder, measured once and then kept by the
  // store's own writes; forgetTurnLocked drops what is known of a folder
  // removed or replaced.
  Result<int64_t> turnBytesLocked(int64_t turn);
  void forgetTurnLocked(int64_t turn);
  void load();
  // Retention: the oldest turns beyond the count or over the byte quota, and
  // blobs that no transaction refers to.
  void collectLocked();
  void pruneV3TurnsLocked();
  void pruneBlobsLocked();
  std::map<std::string, FileRevision> earliestRevisionsLocked(int64_t turn);
  std::vector<std::string> filesFromTurnLocked(int64_t turn);
  struct Coverage {
    std::string coverage;
    std::vector<CoverageGap> gaps;
    bool expired = false;
  };
  Coverage coverageFromTurnLocked(int64_t turn);
  std::vector<RewindConflict> activeWriterConflicts();
  TransactionManifest newRewindTransaction(const RewindPlan& plan);
  Result<TransactionManifest> prepareTransaction(ConversationApplier* applier, const RewindPlan& plan);
  // With a batch the staged file is added to it unflushed.
  Error writePublishTemp(std::string_view path, std::string_view data, uint32_t mode, FlushBatch* batch = nullptr);
  std::pair<RewindResult, Error> commitTransaction(TransactionManifest& m, ConversationApplier* applier);
  // A transaction's writes are the session's own: each target's latest
  // record from the transaction's turn on takes the state the transaction
  // left (or, once compensated, the forward state it found) as its
  // after-state, so a later rewind sees the file as session-owned.
  void ownTransactionStates(const TransactionManifest& m, bool forward);
  Error publishTarget(const TransactionTarget& t);
  // Publishes every target of m after one journal write that marks them all
  // published, recording a stage per target and the published paths; stops
  // at the first failure.
  Error publishTargets(TransactionManifest& m, std::vector<FileStage>* stages, RewindResult* res);
  Error compensatePublished(std::vector<TransactionTarget>& targets, std::vector<FileStage>& stages);
  Error compensateOne(const TransactionTarget& t);
  bool publishNeverBegan(const TransactionTarget& t) const;
  Error failTransactionAfterStateCompensation(TransactionManifest& m, std::vector<FileStage>& stages,
                                              const Error& cause, const Error& conv_err);
  Error abortTransaction(TransactionManifest& m, const Error& cause);
  Error restoreTransactionConversation(const TransactionManifest& m, ConversationApplier* applier);
  std::pair<RewindResult, Error> commitRewind(std::string_view plan_id, std::string_view forward,
                                              ConversationApplier* applier, bool with_forward);
  std::string nowText() const;
  Error validateTarget(const TransactionManifest& m, size_t index) const;
  std::pair<RewindResult, Error> commitUndoTransaction(TransactionManifest& undo, TransactionManifest& parent,
                                                       ConversationApplier* applier);
  Error restoreOriginalRewind(const TransactionManifest& parent, ConversationApplier* applier);
  std::vector<std::string> recoverTransactions(ConversationApplier* applier);
  void addTurnFile(checkpoint::TurnChanges& tc, int64_t& budget, const FileSnap& entry);

  std::string dir_;
  std::string root_;
  std::mutex mu_;
  std::vector<Checkpoint> done_;
  std::optional<Checkpoint> cur_;
  std::set<std::string> seen_;
  std::shared_ptr<BlobStore> blobs_;
  std::shared_ptr<MutationBarrier> barrier_ = std::make_shared<MutationBarrier>();
  std::vector<ActiveWriter> active_writers_;
  std::optional<TransactionManifest> last_undo_;
  struct PreparedPlan {
    RewindPlan plan;
    WallTime created;
    std::optional<Fingerprint> preview_fingerprint;
  };
  std::map<std::string, PreparedPlan> plans_;
  const Clock* clock_ = &RealClock();
  std::string session_id_;
  // The blob references of each manifest file as last decoded by the blob
  // collection, with the identity of the file they were read from.
  struct ManifestRefs {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::vector<std::string> refs;
    bool SameFile(const ManifestRefs& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
  };
  std::map<std::string, ManifestRefs> manifest_refs_;
  // The bytes of a turn's folder by part: meta.json, each before-file by
  // index and anything else found when it was measured.
  struct TurnBytes {
    int64_t meta = 0;
    int64_t other = 0;
    std::map<size_t, int64_t> before;
    int64_t before_total = 0;
    void SetBefore(size_t i, int64_t n) {
      int64_t& have = before[i];
      before_total += n - have;
      have = n;
    }
    void DropBefore(size_t i) {
      auto it = before.find(i);
      if (it == before.end()) return;
      before_total -= it->second;
      before.erase(it);
    }
    int64_t Total() const { return meta + other + before_total; }
  };
  std::map<int64_t, TurnBytes> turn_bytes_;
  int64_t retain_n_ = 100;
  int64_t blob_quota_ = 1073741824;
};

// Opens the store of directory `dir` (empty: memory-only) for the workspace
// root. Never fails: what cannot be read is skipped.
std::shared_ptr<Store> New(std::string_view dir, std::string_view workspace_root, const Options& options = {});

// Capture of one path: the fingerprint, the gap when the path was refused,
// and the error.
struct CaptureResult {
  Fingerprint fp;
  std::optional<CoverageGap> gap;
  Error err;
};
CaptureResult CapturePath(std::string_view path, int64_t limit, bool read_content, std::string_view root);
// CapturePath with the default limit, reading content; a gap becomes the
// error "<reason>: <detail>".
Result<Fingerprint> FingerprintPath(std::string_view root, std::string_view path);
// The path relative to the root when it lies inside, else the cleaned path.
std::string NormalizeRelPath(std::string_view root, std::string_view path);

// The bytes to write back for a revision: the captured raw bytes when they
// match its digest, else the text re-encoded when that gives the recorded
// digest; otherwise "missing payload for <path>".
Result<std::string> encodeRevisionContent(const FileRevision& rev);
// The bytes of a before-file.
Result<std::string> v3PayloadBytes(const FileSnap& entry);
// Writes value as indented JSON, atomically, with a directory flush.
Error writeJSONAtomic(std::string_view path, const Checkpoint& value);
Error readJSONFile(std::string_view path, Checkpoint& value);
Error readJSONFile(std::string_view path, TransactionManifest& value);
Result<std::string> readFileBytes(std::string_view path);

// A copy of a summary without patches.
checkpoint::TurnChanges Summary(const checkpoint::TurnChanges& tc);

}  // namespace tw::checkpoint
