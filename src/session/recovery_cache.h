#pragma once

// The storage identity of a session directory and its recovery cache.
//
// "storage.identity.json" names the current incarnation of a session's
// storage by a random generation, tied to the first 64 bytes of its log;
// every cache derived from the log outside the directory records the
// generation it was built for. The recovery cache (".recovery-cache/<id>")
// holds a compressed checkpoint of the projection at a durable log position,
// the records of the committed operations and the recent-messages snapshot,
// so that opening a long session replays only the tail. The cache is
// advisory: a damaged, foreign or stale cache never fails an open.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "session/commit.h"
#include "session/manifest.h"
#include "session/message_identities.h"
#include "session/projection.h"
#include "session/recent_snapshot.h"
#include "session/recovery_db.h"
#include "session/store.h"

namespace tw::session {

inline constexpr std::string_view kStorageIdentityFile = "storage.identity.json";
inline constexpr std::string_view kRecoveryCacheDir = ".recovery-cache";
inline constexpr std::string_view kRecoveryDBFile = "recovery-v1.bolt";
inline constexpr std::string_view kRecentSnapshotFile = "recent-v1.json";
inline constexpr int kRecoveryProjectionVersion = 11;
inline constexpr size_t kRecoveryDecodeLimit = 67108864;
inline constexpr std::chrono::milliseconds kRecoveryLockWait{250};

struct storageIdentity {
  int version = 0;
  std::string session_id;
  std::string generation;
  std::string log_prefix_digest;
  Time created_at;
  friend bool operator==(const storageIdentity&, const storageIdentity&) = default;
};
TW_JSON_RECORD(storageIdentity, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(generation, "generation"),
               TW_JSON_FIELD(log_prefix_digest, "logPrefixDigest", json::OmitEmpty),
               TW_JSON_FIELD(created_at, "createdAt"));

struct recoveryCheckpoint {
  int version = 0;
  std::string session_id;
  std::string storage_generation;
  int storage_revision = 0;
  uint64_t durable_sequence = 0;
  int64_t log_offset = 0;
  int64_t anchor_offset = 0;
  uint64_t anchor_first = 0;
  std::string anchor_commit_id;
  std::string anchor_hash;
  int projection_version = 0;
  Projection projection;
  MessagePtrs recent_messages;
  std::string catalog_preview;
  std::vector<std::string> message_ids;
  Time created_at;
};
TW_JSON_RECORD(recoveryCheckpoint, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(storage_generation, "storageGeneration"),
               TW_JSON_FIELD(storage_revision, "storageRevision"), TW_JSON_FIELD(durable_sequence, "durableSequence"),
               TW_JSON_FIELD(log_offset, "logOffset"), TW_JSON_FIELD(anchor_offset, "anchorOffset", json::OmitEmpty),
               TW_JSON_FIELD(anchor_first, "anchorFirst", json::OmitEmpty),
               TW_JSON_FIELD(anchor_commit_id, "anchorCommitId", json::OmitEmpty),
               TW_JSON_FIELD(anchor_hash, "anchorHash", json::OmitEmpty),
               TW_JSON_FIELD(projection_version, "projectionVersion"), TW_JSON_FIELD(projection, "projection"),
               TW_JSON_FIELD(recent_messages, "recentMessages", json::OmitEmpty),
               TW_JSON_FIELD(catalog_preview, "catalogPreview", json::OmitEmpty),
               TW_JSON_FIELD(message_ids, "messageIds", json::OmitEmpty), TW_JSON_FIELD(created_at, "createdAt"));

// An operation as stored in "operations".
struct recoveryOperation {
  std::string hash;
  std::string commit_id;
  uint64_t first_sequence = 0;
  int64_t event_count = 0;
  std::string turn_id;
  std::string operation_id;
  std::string operation_hash;
  uint64_t writer_generation = 0;
  Time created_at;
};
TW_JSON_RECORD(recoveryOperation, TW_JSON_FIELD(hash, "hash"), TW_JSON_FIELD(commit_id, "commitId"),
               TW_JSON_FIELD(first_sequence, "firstSequence"), TW_JSON_FIELD(event_count, "eventCount"),
               TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty), TW_JSON_FIELD(operation_id, "operationId"),
               TW_JSON_FIELD(operation_hash, "operationHash"), TW_JSON_FIELD(writer_generation, "writerGeneration"),
               TW_JSON_FIELD(created_at, "createdAt"));

// An operation in memory: its hash and the commit header (no events). A
// session holds one for every operation it accepted since its last
// checkpoint, so the header's texts are kept together in one string (the
// usual codec as a view of its constant), not as six strings of their own.
class operationRecord {
 public:
  operationRecord() = default;
  // The header members of `header` (its events are not read).
  operationRecord(std::string_view hash, const Commit& header);

  std::string_view hash() const { return hash_is_operation_hash_ ? operation_hash() : text(kHash); }
  std::string_view id() const { return text(kID); }
  std::string_view operation_id() const { return text(kOperationID); }
  std::string_view operation_hash() const { return text(kOperationHash); }
  std::string_view turn_id() const { return text(kTurnID); }
  std::string_view codec() const { return framed_codec_ ? kFramedCodec : std::string_view(other_codec_); }
  uint64_t first_sequence() const { return first_sequence_; }
  int64_t event_count() const { return event_count_; }
  uint64_t writer_generation() const { return writer_generation_; }
  const Time& created_at() const { return created_at_; }
  // FirstSequence + EventCount - 1, as Commit::LastSequence.
  uint64_t LastSequence() const;

  // The header as a commit with no events.
  Commit header() const;

  // Sets what a commit takes from the manifest and the clock when it is
  // numbered. The texts keep their place: a view of the operation id stays
  // valid.
  void number(int schema_version, std::string_view codec, uint64_t first_sequence, uint64_t writer_generation,
              const Time& created_at);
  // The schema version and codec of the manifest a look-up answers for.
  void setManifest(int schema_version, std::string_view codec);

 private:
  enum Part { kHash, kID, kOperationID, kOperationHash, kTurnID, kParts };
  std::string_view text(Part p) const {
    const uint32_t from = p == kHash ? 0 : ends_[p - 1];
    return std::string_view(texts_).substr(from, ends_[p] - from);
  }
  void setCodec(std::string_view codec);

  // The five texts one after another, each ending at ends_; a hash equal
  // to the operation hash is kept once.
  std::string texts_;
  uint32_t ends_[kParts] = {};
  bool hash_is_operation_hash_ = false;
  bool framed_codec_ = false;
  int schema_version_ = 0;
  uint64_t first_sequence_ = 0;
  int64_t event_count_ = 0;
  uint64_t writer_generation_ = 0;
  Time created_at_;
  std::string record_type_;
  std::string other_codec_;  // when not kFramedCodec
};

// An operation record as a live session holds it: one record shared by the
// session's maps and handed to a publication without a copy.
using sharedOperation = std::shared_ptr<const operationRecord>;

// What a publication stores together.
struct recoveryPublishState {
  recoveryCheckpoint checkpoint;
  // In ascending byte order of their operation ids (header.operation_id).
  std::vector<sharedOperation> operations;
};

// What the recent-messages snapshot of a durable sequence is made of.
struct recentPublication {
  std::string session_id;
  std::string storage_generation;
  uint64_t durable_sequence = 0;
  std::string title;
  std::string model_ref;
  std::string model_identity;
  int total_turns = 0;
  MessagePtrs recent_messages;
  SubmissionIndex submissions;
};

// The folded state an open starts from.
struct startupSessionState {
  Projection projection;
  std::map<std::string, operationRecord> operations;
  uint64_t durable_sequence = 0;
  std::string catalog_preview;
  MessagePtrs recent_messages;
  messageIdentities message_ids;
  durableTip tip;
};

// The statistics of a start-up load.
struct recoveryLoadStats {
  bool used_checkpoint = false;
  int64_t bytes_read = 0;
  int64_t log_size = 0;
  int64_t commits_replayed = 0;
};

struct recoveryLoadResult {
  std::optional<startupSessionState> state;
  int64_t tip_offset = 0;
  bool tail = false;  // bytes follow the last whole commit
  recoveryLoadStats stats;
  bool loaded = false;
};

// The open cache of one session.
class recoveryStore {
 public:
  ~recoveryStore();
  const storageIdentity& identity() const { return identity_; }
  const std::string& dbPath() const { return db_path_; }
  const std::string& recentPath() const { return recent_path_; }
  const std::string& sessionDir() const { return session_dir_; }

  // The decodable checkpoints, "current" first. The not-exist error when
  // there are none stored; ErrDamagedStore when none decodes.
  Result<std::vector<recoveryCheckpoint>> loadCheckpoints();
  // Decodes the stored checkpoints one at a time in the same order and hands
  // each to fn with the size of its stored value, stopping when fn returns
  // false; errors as loadCheckpoints.
  Error forEachCheckpoint(const std::function<bool(recoveryCheckpoint&, int64_t stored_bytes)>& fn);
  // An open trusted the stored checkpoint for a log that ends at
  // `log_offset`, whose value takes `stored_bytes`: it counts as published
  // here, so that checkpointDue weighs the log's growth from it (the tail
  // the open replayed included) rather than taking the first publication
  // of a reopened session as due however little the log has grown.
  void trustedCheckpoint(int64_t log_offset, int64_t stored_bytes);
  // The record of a published operation, or nullopt.
  Result<std::optional<operationRecord>> lookupOperation(std::string_view operation_id);
  // Stores the checkpoint and the operations, then writes the
  // recent-messages snapshot for it. The checkpoint goes in one transaction
  // with the last of the operations; a long list's earlier operations go
  // ahead of it in transactions of their own (64 at a time), which a
  // failure later on keeps: each is a durable commit's.
  Error publish(const Context& ctx, const std::map<std::string, operationRecord>& operations,
                recoveryCheckpoint checkpoint);
  // As publish, for records each stored under its own operation id (in
  // ascending byte order of those ids). Each one's stored value is made
  // only as it is written.
  Error publishRecords(const Context& ctx, const std::vector<sharedOperation>& operations,
                       recoveryCheckpoint checkpoint);
  // Writes the recent-messages snapshot alone (nothing when it was written
  // for that durable sequence already).
  Error publishRecent(const Context& ctx, const recentPublication& recent);
  // Whether a checkpoint for a log that ends at `log_offset` is worth
  // publishing: the log has moved on from the last checkpoint published
  // here, and (unless `final`) by at least as many bytes as that checkpoint
  // took (and kCheckpointMinGap), so that the encoding work stays in
  // proportion to the log's growth while an open replays a bounded tail.
  bool checkpointDue(int64_t log_offset, bool final) const;
  // The highest durable sequence the cache's publications or raiseCoverage
  // covered (0 for none).
  Result<uint64_t> coverage();
  // The log holds every commit through durable_sequence: the coverage is
  // raised to it without a checkpoint (opening a deferred database), so
  // that an open which finds the log ending before it knows commits were
  // lost even when the last checkpoint stops earlier.
  Error raiseCoverage(uint64_t durable_sequence);
  Error close();

 private:
  friend Result<std::unique_ptr<recoveryStore>> openRecoveryStore(std::string_view, const storageIdentity&);
  friend std::unique_ptr<recoveryStore> openRecoveryStoreDeferred(std::string_view, const storageIdentity&);
  friend void openDeferredInBackground(const std::shared_ptr<recoveryStore>&);
  recoveryStore() = default;
  // The open database; a deferred one is opened (with repair) when
  // `open_deferred`, else nullptr until then. nullptr once closed.
  Result<recoveryDB*> database(bool open_deferred);
  // The publication of publish and publishRecords: each operation's id and
  // record.
  Error publishOperations(const Context& ctx,
                          const std::vector<std::pair<std::string_view, const operationRecord*>>& operations,
                          recoveryCheckpoint checkpoint);
  std::mutex open_mu_;              // held while a deferred database is opened; before db_mu_
  std::mutex db_mu_;                // guards db_, deferred_ and closed_
  std::unique_ptr<recoveryDB> db_;  // guarded by db_mu_
  bool deferred_ = false;           // guarded by db_mu_: opened at the first publication
  bool closed_ = false;             // guarded by db_mu_
  std::string db_path_;
  std::string recent_path_;
  std::string session_dir_;
  storageIdentity identity_;
  mutable std::mutex published_mu_;
  bool published_ = false;         // guarded by published_mu_
  int64_t published_offset_ = 0;   // guarded by published_mu_
  int64_t published_bytes_ = 0;    // guarded by published_mu_
  uint64_t recent_sequence_ = 0;   // guarded by published_mu_
  bool recent_written_ = false;    // guarded by published_mu_
  std::mutex recent_mu_;           // serialises the writes of the recent snapshot
  recentEntryCache recent_cache_;  // guarded by recent_mu_

  // Whether the database may hold operation_id. The first
  // kLookupsBeforeListing calls answer yes (the caller looks the one id
  // up); then the digests of the ids it holds are read once and extended
  // by every publication (this store is the database's one writer: it
  // holds its lock), so that looking up an operation the cache cannot
  // hold, as every new commit does, reads nothing from the database.
  bool mayHoldOperation(std::string_view operation_id);
  void noteOperationIDs(std::vector<uint64_t> digests);
  static constexpr int kLookupsBeforeListing = 32;
  std::mutex ids_mu_;
  int unlisted_lookups_ = 0;          // guarded by ids_mu_
  bool ids_loaded_ = false;           // guarded by ids_mu_
  std::vector<uint64_t> id_digests_;  // guarded by ids_mu_; sorted, each once
};

inline constexpr int64_t kCheckpointMinGap = 64 << 10;

std::string recoveryCacheDir(std::string_view session_dir);
// The SHA-256 (hex) of the log's first 64 bytes; "" for an empty log; a
// missing log gives the not-exist error.
Result<std::string> storageLogPrefix(std::string_view session_dir);
// A new identity (a fresh random generation) for the log of the session
// whose prefix has the given digest ("" for an empty log), not written.
storageIdentity newStorageIdentity(std::string_view session_id, std::string digest);
// The text of the identity file.
Result<std::string> encodeStorageIdentity(const storageIdentity& id);
// The identity in force, minted and written when missing, foreign or stale.
Result<storageIdentity> ensureStorageIdentity(std::string_view session_dir, const Manifest& m);
// A new identity for a log that lost commits the caches derived from it
// still hold: every cache of the old generation is void.
Result<storageIdentity> renewStorageIdentity(std::string_view session_dir, const Manifest& m);
// The stored identity; ErrStaleWriterGeneration when it does not match.
Result<storageIdentity> readStorageIdentity(std::string_view session_dir, const Manifest& m);

Result<std::unique_ptr<recoveryStore>> openRecoveryStore(std::string_view session_dir, const storageIdentity& id);
// As openRecoveryStore, moving a database that fails to open aside
// ("<file>.corrupt-<unix ns>", its lock file with it) and opening afresh.
Result<std::unique_ptr<recoveryStore>> openRecoveryStoreRepair(std::string_view session_dir, const storageIdentity& id);
// The cache of a session created with the generation `id` (just minted, with
// an empty log): the database holds nothing for that generation, so it is
// opened, as openRecoveryStoreRepair opens it, only at the first
// publication, and until then answers as an empty cache whose checkpoint
// of the empty log is in place. A session that closes before its log grows
// publishes once, at its close.
std::unique_ptr<recoveryStore> openRecoveryStoreDeferred(std::string_view session_dir, const storageIdentity& id);
// Opens a deferred store's database on a thread of the process, while its
// session goes on, so that the first publication (at the latest the
// session's close) finds it open. A failure is left for that publication
// to meet again and report; a store closed meanwhile stays closed.
void openDeferredInBackground(const std::shared_ptr<recoveryStore>& store);

// Zstandard (level 1) of the JSON of a checkpoint, and back (64 MiB limit).
Result<std::string> encodeRecoveryValue(recoveryCheckpoint c);
Error decodeRecoveryValue(std::string_view data, recoveryCheckpoint& out);

recoveryCheckpoint checkpointFromStartup(const Manifest& m, const storageIdentity& id,
                                         const startupSessionState* state);

// Tries the stored checkpoints ("current", then "previous") against the log.
recoveryLoadResult loadRecoveryStartupState(const Context& ctx, std::string_view session_dir, int log_fd,
                                            int64_t log_size, recoveryStore* store, const storageIdentity& id);
// The trust rule for one checkpoint, and the replay of the log after it.
recoveryLoadResult tryRecoveryCheckpoint(const Context& ctx, std::string_view session_dir, int log_fd, int64_t log_size,
                                         const storageIdentity& id, const recoveryCheckpoint& c);

}  // namespace tw::session
