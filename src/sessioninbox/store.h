#pragma once

// The durable inbox of one session: a directory holding "manifest.json"
// (the queue, schema 3), one body file per item in "blobs", damaged or
// unknown files moved to "quarantine", and "transaction.lock". Every
// operation runs under the store mutex and, inside it, an exclusive disk
// lock under which the manifest is read again, so stores of several
// processes (and the other programs that share the data home) on one
// directory see each other's commits. Every commit replaces "manifest.json"
// atomically; a new body file is written and flushed before the manifest
// that names it. A crash anywhere leaves a manifest whose items all have
// their bodies; unreferenced bodies are quarantined later. An inbox in the
// form of an earlier build (schema 4 with "manifest.journal", journal.h) is
// read once and committed in this form.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"
#include "sessioninbox/records.h"

namespace tw::sessioninbox {

using ChangeListener = std::function<void(const InboxSnapshot&)>;

inline constexpr int64_t kManifestReadLimit = 8388608;

// The conflict of an idempotency key reused with other input.
extern const Error kErrIdempotencyConflict;
// Errors of the item operations, recognised by identity.
extern const Error kErrInboxClosed;      // "inbox is closed"
extern const Error kErrReadOnly;         // "inbox schema is newer and is read-only"
extern const Error kErrPaused;           // "inbox is paused"
extern const Error kErrItemNotFound;     // "inbox item not found"
extern const Error kErrStateNotAllowed;  // "inbox item state does not allow this operation"
extern const Error kErrContentChanged;   // "inbox content changed"
extern const Error kErrOrderChanged;     // "inbox order changed"
extern const Error kErrAnchorMissing;    // "inbox reorder anchor missing"

// SHA-256 of id, NUL, blobName, NUL, checksum: changes with every body
// replacement, not with state, intent or position.
std::string ContentVersion(const InboxItemMeta& item);

class Store {
 public:
  // Opens the inbox in dir for the session route ("session-id:<id>").
  // Limits below 1 take their defaults. Runs one disk transaction (load,
  // recovery, clean-up); its error is returned.
  static Result<std::shared_ptr<Store>> OpenAt(std::string_view session_route, std::string_view dir, int max_items,
                                               int64_t max_item_bytes, int64_t max_total_bytes,
                                               Clock& clock = RealClock());

  std::string Dir() const;
  std::string SessionRoute() const;
  void Close();
  void OnChange(ChangeListener listener);

  InboxSnapshot Snapshot();
  // What Snapshot gives, at the cost of one stat while the manifest is the
  // file the cache was last read from (or is still absent): the store keeps
  // that file open, so no other file can take its identity, and every
  // writer replaces the manifest by rename, never in place. After a commit
  // of this store, or when another store or process has committed, it reads
  // the manifest as Snapshot does.
  InboxSnapshot CurrentSnapshot();
  InboxSnapshot CachedSnapshot();
  // Never waits: "inbox snapshot is busy" when the mutex or the disk lock
  // is held.
  Result<InboxSnapshot> TryFreshSnapshot();

  Result<InboxReceipt> Enqueue(const EnqueueRequest& req);
  struct ItemRead {
    InboxItemMeta meta;
    PromptEnvelope envelope;
    Error error;  // set when the body could not be read; meta is still given
  };
  // "inbox item not found" (and transaction errors) fail the call; a body
  // that cannot be read is reported in ItemRead::error.
  Result<ItemRead> ReadItem(std::string_view id);

  // The head pending item, and whether it may be dispatched (it is
  // "queued"); empty and false when paused, read-only or nothing pends.
  std::pair<InboxItemMeta, bool> NextQueued();
  Error ClaimItem(std::string_view id);
  Error TransitionPrepared(std::string_view id, std::string_view expected_version, std::string_view new_state,
                           std::string_view reason, bool require_head);
  Error AckDequeue(std::string_view id);
  Error RetryItem(std::string_view id);
  Error SetState(std::string_view id, std::string_view state, std::string_view reason);
  Error MarkSteerConsumed(std::string_view id);
  Error MarkAcceptedSteerUncertain(std::string_view id, std::string_view reason);
  Error ConvertIntent(std::string_view id, std::string_view intent);

  // Body replacement of a pending item (a new blob name each time).
  Result<InboxItemMeta> UpdateItem(std::string_view id, const PromptEnvelope& env);
  Result<InboxItemMeta> UpdateItemWithIdempotency(std::string_view id, std::string_view key, const PromptEnvelope& env,
                                                  const PromptEnvelope& request);
  Result<InboxItemMeta> UpdateItemWithIdempotencyIfVersion(std::string_view id, std::string_view key,
                                                           std::string_view expected_version, const PromptEnvelope& env,
                                                           const PromptEnvelope& request);
  Result<InboxItemMeta> UpdateItemIfVersion(std::string_view id, std::string_view expected_version,
                                            const PromptEnvelope& env);
  Result<InboxItemMeta> updateItem(std::string_view id, std::string_view key,
                                   const std::optional<std::string>& expected_version, const PromptEnvelope& env,
                                   const PromptEnvelope& request);

  // Queue editing.
  Error DeleteItem(std::string_view id);
  Error DeletePendingOrAcceptedItem(std::string_view id);
  Error DiscardPendingItems(const std::vector<std::string>& ids);
  Error DiscardPendingItemsOwned(const std::vector<std::string>& ids, std::string_view owner);
  Result<std::vector<std::string>> DiscardPendingItemsOwnedResult(const std::vector<std::string>& ids,
                                                                  std::string_view owner);
  Error MoveItem(std::string_view id, int position);
  // anchor empty: after all pending items.
  Error MoveItemBefore(std::string_view id, std::string_view anchor, int64_t expected_revision);
  Error SetPaused(bool paused);
  Error PauseIfPending();
  Error ForcePause(bool recovered, int recovered_count);

  // Orphaned in-flight items (the owner test rejects them) become
  // "uncertain"; returns how many. With nothing to do no file is touched.
  Result<int> RecoverOrphanedInFlight(const std::vector<std::string>& owned_ids);
  Result<int> RecoverOrphanedInFlightOwnedBy(const std::function<bool(std::string_view)>& owned);

  // Whether an enqueue of this key and (complete) envelope would replay,
  // without adding anything.
  Result<std::optional<InboxReceipt>> LookupEnvelopeReceipt(std::string_view key, const PromptEnvelope& env);

  // What a key produced, from the cached manifest.
  std::optional<InboxReceipt> LookupReceipt(std::string_view key);

  // Runs one disk transaction and releases it.
  Error loadOrInit();

  // The methods below expect mu_ held.
  Result<std::function<void()>> beginDiskTransactionLocked();
  Error loadOrInitLocked();
  Error commitManifestLocked(const manifest* m);
  // With `durable` false the new manifest's content is flushed but its
  // rename is not (see AckDequeue); the next durable commit flushes both.
  Error commitManifestLocked(const manifest* m, bool durable);
  Result<std::string> blobPath(std::string_view blob_name) const;
  Error writeBlobLocked(std::string_view blob_name, std::string_view bytes);
  Result<PromptEnvelope> readBlobLocked(std::string_view blob_name, std::string_view checksum);
  void removeBlobLocked(std::string_view blob_name);
  Error quarantineFileLocked(const std::string& path, std::string_view reason);
  Error quarantineUnknownLocked(const std::string& path);
  void gcOrphansLocked();
  std::vector<InboxItemMeta> salvageOrphanBlobsLocked();
  InboxSnapshot snapshotLocked() const;
  void notifyLocked(const InboxSnapshot& snap);
  Result<std::optional<InboxReceipt>> idempotentReceiptLocked(std::string_view key, std::string_view hash);
  Result<bool> idempotentAliasReplayLocked(std::string_view key, std::string_view hash, std::string_view item_id);

 private:
  Store() = default;
  // The frame of a change: mutex, disk transaction, closed and read-only
  // checks, then edit(copy) which returns whether it changed anything (or
  // an error); a change is committed, then the blobs listed in
  // removed_blobs are removed and listeners told.
  Error mutate(const std::function<Result<bool>(manifest&, std::vector<std::string>& removed_blobs)>& edit);
  // The same with the commit's durability chosen (commitManifestLocked).
  Error mutate(const std::function<Result<bool>(manifest&, std::vector<std::string>& removed_blobs)>& edit,
               bool durable);
  // Flushes the inbox directory when the manifest's last rename may not be
  // on stable storage yet, then removes the bodies whose removal waited for it.
  void syncManifestRenameLocked();
  // commitManifestLocked with the manifest moved in.
  Error commitLocked(manifest next, bool durable);
  // The load of a manifest of the journal schema m decoded from disk: folds
  // the journal in, gives the bodies only its lines hold their files, and
  // commits the result as schema 3; the journal is removed once that is
  // durable.
  Error migrateJournalLocked(manifest m);
  // Writes, flushed, the body files in `bodies` (by blob name) that the
  // items of m name and that are missing or hold other bytes.
  Error writeCarriedBodiesLocked(const manifest& m, const std::map<std::string, std::string>& bodies);
  Error writeCarriedBodyLocked(std::string_view blob_name, std::string_view bytes);
  // Marks in-flight items of another run "uncertain"; returns how many items
  // the other run left.
  int recoverOtherRunLocked(manifest& m);
  Error removeItemLocked(manifest& m, size_t index, std::string_view disposition,
                         std::vector<std::string>& removed_blobs);
  Result<std::vector<std::string>> discardPendingItemsOwnedResult(const std::vector<std::string>& ids,
                                                                  std::string_view owner, bool strict);
  Error deleteItem(std::string_view id, bool allow_accepted);
  Error transitionAcceptedSteer(std::string_view id, std::string_view target, std::string_view reason,
                                bool consumed_ok);
  InboxSnapshot snapshotOf(const manifest& m, bool readonly) const;
  std::string stamp() const;
  // What the cache was read from (CurrentSnapshot).
  void forgetManifestFileLocked();
  void recordManifestFileLocked(fileutil::UniqueFd file);
  bool manifestFileUnchangedLocked() const;

  mutable std::mutex mu_;
  std::string dir_;
  std::string route_;
  std::string run_id_;
  Limits limits_;
  Clock* clock_ = nullptr;
  manifest cached_;  // guarded by mu_
  bool readonly_ = false;
  bool closed_ = false;
  // The manifest text cached_ was last read from or written as (guarded by
  // mu_): a reload under the disk lock that reads the same text skips
  // decoding and validating it again.
  std::string manifest_text_;
  // Whether the manifest's current name is known to be on stable storage:
  // false after a commit that did not flush its rename and whenever the
  // manifest was read as written by someone else (guarded by mu_). While it
  // is false no body that an earlier manifest refers to may be removed, since
  // a power loss could bring that manifest back.
  bool manifest_rename_flushed_ = false;
  // Bodies of removed items waiting for the manifest's rename to be flushed
  // (guarded by mu_).
  std::vector<std::string> removals_after_flush_;
  // The manifest file cached_ was last read from, held open (guarded by
  // mu_): unknown after a commit of this store or a load that did not read
  // it whole, or absent when a load found none.
  struct ManifestFile {
    enum State { kUnknown, kAbsent, kFile } state = kUnknown;
    fileutil::UniqueFd fd;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
  };
  ManifestFile manifest_file_;
  std::vector<ChangeListener> listeners_;
  // The snapshots waiting for the listeners, handed over in order by one
  // task at a time (notifyLocked); shared with that task.
  struct Delivery {
    struct Job {
      std::vector<ChangeListener> listeners;
      InboxSnapshot snap;
    };
    std::mutex mu;
    std::deque<Job> pending;  // guarded by mu
    bool running = false;     // guarded by mu
  };
  std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
};

// The process run identifier, drawn once.
Result<std::string> processRunID();

Error ensurePrivateDir(const std::string& dir);
Error validatePrivateDir(const std::string& dir);
// Reads a regular file (no symbolic link) of at most limit bytes (<= 0: no
// limit), checking that the opened file is the one looked at.
Result<std::string> readRegularFile(const std::string& path, int64_t limit);
// The same, handing the opened file to keep (when not null).
Result<std::string> readRegularFileKeeping(const std::string& path, int64_t limit, fileutil::UniqueFd* keep);

namespace internal {
// Called at named points of a change ("enqueue:body" and "update:body" once
// the new body file is written, "commit:renamed" once the change is
// committed) so crash tests can kill the process there; null outside tests.
inline void (*killPointHook)(const char* point) = nullptr;
}  // namespace internal

// Envelope helpers.
PromptEnvelope normalizeEnvelope(PromptEnvelope env);
PromptEnvelope completeEnqueueEnvelope(PromptEnvelope env);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
struct EncodedEnvelope {
  std::string bytes;
  std::string checksum;
  int64_t size = 0;
};
Result<EncodedEnvelope> encodeEnvelope(const PromptEnvelope& env);
Result<std::string> idempotencyRequestHash(const PromptEnvelope& env);
std::vector<RefSummary> refSummaries(const std::vector<RefSnapshot>& refs);

}  // namespace tw::sessioninbox
