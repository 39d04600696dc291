#pragma once

// The runtime owner of the extension host: the side-effect bookkeeping of
// one agent runtime across its generations, as a call context carries it.
// Its publish gate says which generation is published and drains the older
// ones; its host streams are the model streams a drained generation
// cancels; its receipt store, file priors and message guard back the
// rollback of file writes, once-only sent messages and resume decisions.
// Nothing here is written to disk. Thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "extension/receipts.h"

namespace tw::extension {

// The text of a drain time-out: "extension: generation <g> drain timed out".
std::string DrainTimeoutText(uint64_t generation);
// A non-zero generation below a non-zero published one.
bool StaleGeneration(uint64_t generation, uint64_t published);

// Which generation is published (admits new work) and which older ones are
// draining. A draining generation gets the drain time-to-live (30 seconds)
// and is then force-expired: the cancel actions registered for it run and
// a time-out receipt is recorded. Generation 0 stands for none: operations
// given 0 do nothing or answer false.
//
// Threads: thread-safe. Queries take the read lock, changes the write lock;
// cancel actions, receipt recording and timer arming run after the lock is
// released, on the calling task or the watch timer's thread, so a cancel
// may call back into the gate. Callers may hold their own locks while
// calling the gate (the provider resolver does: resolver -> gate).
class PublishGate : public std::enable_shared_from_this<PublishGate> {
 public:
  static constexpr Duration kDefaultDrainTTL = std::chrono::seconds(30);
  static constexpr size_t kExpiredLimit = 256;

  // receipts: the store of time-out receipts (null: a fresh one); clock:
  // null means the real clock.
  explicit PublishGate(std::shared_ptr<ReceiptStore> receipts = nullptr, Clock* clock = nullptr);

  // Sets the drain time-to-live when positive.
  PublishGate& WithDrainTTL(Duration ttl);
  // Observes the messages that DropStale drops (generation, reason).
  void SetOnStale(std::function<void(uint64_t, std::string_view)> on_stale);

  uint64_t Published() const;
  // Makes generation published; the previously published one starts
  // draining now. Publishing the published generation changes nothing.
  void Publish(uint64_t generation);
  // Starts (or restarts) the generation's drain now.
  void BeginDrain(uint64_t generation);
  bool IsStale(uint64_t generation) const;
  bool IsDraining(uint64_t generation) const;
  // Nothing published yet, or the generation is the published one.
  bool AdmitNewWork(uint64_t generation) const;
  // True (the caller drops the message) when the generation is stale;
  // counts the drop and tells the observer.
  bool DropStale(uint64_t generation, std::string_view reason);
  std::vector<uint64_t> DrainingGenerations() const;

  // Files cancel for generation and returns the action that removes it
  // (once, from any thread). A generation whose drain is already over (it
  // expired, or it is below the published one and not draining) gets its
  // cancel run at once, on the caller's thread.
  std::function<void()> RegisterDrainCancel(uint64_t generation, std::function<void()> cancel);
  // Ends the generation's drain now: its cancels run, a time-out receipt
  // is recorded.
  void ForceExpireDrain(uint64_t generation);
  // Expires every drain at least the TTL old, running its cancels and
  // recording its time-out receipt; returns those generations.
  std::vector<uint64_t> SweepAndForceExpire();
  // Arms the one drain watch timer when something drains and none is
  // pending: when the oldest drain reaches the TTL it sweeps, and arms
  // again while drains remain. The timer holds the gate; a gate not owned
  // by a shared_ptr arms nothing.
  void ScheduleDrainWatch();
  // Success when ready is notified (or absent), the context's error when
  // the context ends first.
  static Error AwaitReady(const Context& ctx, const Notification* ready);

  // Whether the generation is in the (bounded) expired set.
  bool IsExpired(uint64_t generation) const;
  // Cancel actions filed for the generation.
  size_t PendingCancels(uint64_t generation) const;

 private:
  // Expires old drains without firing their cancels; only the sweep that
  // fires them (SweepAndForceExpire) may call it.
  std::vector<uint64_t> sweepExpiredDrains();
  // Runs and forgets the generation's cancels and marks it expired.
  void fireDrainCancels(uint64_t generation);
  void recordTimeout(uint64_t generation);
  void markExpiredLocked(uint64_t generation);
  void clearExpiredLocked(uint64_t generation);
  void unregister(uint64_t generation, uint64_t id);

  const std::shared_ptr<ReceiptStore> receipts_;
  Clock* const clock_;
  mutable RWMutex mu_{"extension.PublishGate", LockRank::kExtensionPublishGate};
  uint64_t published_ = 0;                                                 // guarded by mu_
  std::map<uint64_t, MonoTime> draining_;                                  // guarded by mu_
  Duration drain_ttl_ = kDefaultDrainTTL;                                  // guarded by mu_
  std::function<void(uint64_t, std::string_view)> on_stale_;               // guarded by mu_
  std::map<uint64_t, std::map<uint64_t, std::function<void()>>> cancels_;  // guarded by mu_
  uint64_t cancel_id_ = 0;                                                 // guarded by mu_
  std::set<uint64_t> expired_;                                             // guarded by mu_
  std::deque<uint64_t> expired_order_;                                     // guarded by mu_
  bool drain_watching_ = false;                                            // guarded by mu_
};

// The guard that lets a message be recorded as sent once per generation.
class MessageSendGuard {
 public:
  // True when the message may be recorded as sent now (an empty id: true,
  // nothing kept); false when it already was for the generation.
  bool TryRecord(uint64_t generation, std::string_view message_id);
  void Forget(uint64_t generation, std::string_view message_id);
  // Forgets the message of a dropped "message-sent:" receipt.
  void ForgetReceipt(const EffectReceipt& r);

 private:
  mutable Mutex mu_{"extension.MessageSendGuard", LockRank::kExtensionMessageGuard};
  std::set<std::string, std::less<>> seen_;  // guarded by mu_; "<generation>:<id>"
};

// The prior contents of files the agent wrote, by receipt id, so that a
// write can be undone. Bounded: 32 MiB in all, 8 MiB per file (a limit of
// 0 or less: none).
class FilePriorStore {
 public:
  static constexpr int64_t kMaxBytes = 32 << 20;
  static constexpr int64_t kMaxEntryBytes = 8 << 20;

  explicit FilePriorStore(int64_t max_bytes = kMaxBytes, int64_t max_entry_bytes = kMaxEntryBytes)
      : max_bytes_(max_bytes), max_entry_bytes_(max_entry_bytes) {}

  // True when the prior content is retained.
  bool Capture(std::string_view id, std::string_view path, std::string_view prior, bool existed);
  // Puts the file back as it was before the write: the prior bytes written
  // atomically (keeping the mode of a file still there, 0644 otherwise; a
  // symbolic link now at the path is refused, not followed), or the file
  // removed when it did not exist. "extension: no prior captured for <id>"
  // without a record. The record stays until Forget.
  Error Compensate(std::string_view id) const;
  void Forget(std::string_view id);
  int64_t RetainedBytes() const;

 private:
  struct filePrior {
    std::string path;
    std::string content;
    bool existed = false;
  };
  const int64_t max_bytes_;
  const int64_t max_entry_bytes_;
  mutable Mutex mu_{"extension.FilePriorStore", LockRank::kExtensionFilePriors};
  std::map<std::string, filePrior, std::less<>> by_id_;  // guarded by mu_
  int64_t retained_ = 0;                                 // guarded by mu_
};

// The cancel functions of the model streams opened under each generation;
// the gate's drain of a generation cancels them. The first stream of a
// generation hooks the gate (once, until the hook fires); a generation
// whose drain is already over has its stream cancelled inside Track.
//
// Threads: thread-safe. A stream is filed under the registry's lock; the
// gate is hooked and cancel functions run after it is released.
class HostStreamRegistry {
 public:
  // gate: required; without one the registry is a programming error and
  // the process aborts.
  explicit HostStreamRegistry(std::shared_ptr<PublishGate> gate);

  // Registers cancel under generation and returns the release that
  // unregisters it (once; any thread); the release neither cancels nor
  // unhooks. Without a generation or a function nothing is registered.
  std::function<void()> Track(uint64_t generation, std::function<void()> cancel);
  // Cancels and forgets every stream of the generation.
  void CancelGeneration(uint64_t generation);
  void Drain(uint64_t generation) { CancelGeneration(generation); }
  // Streams registered under the generation; all of them.
  size_t Count(uint64_t generation) const;
  size_t Len() const;

 private:
  struct state;
  static void cancelGeneration(const std::shared_ptr<state>& st, uint64_t generation);
  std::shared_ptr<state> st_;
};

// The side-effect bookkeeping of one agent runtime across its generations:
// the publish gate, the receipt store, the prior contents of written files,
// the once-per-generation guard of sent messages and the host streams.
// Thread-safe; the pointers are fixed after NewRuntimeOwner.
struct RuntimeOwner {
  std::shared_ptr<PublishGate> gate;
  std::shared_ptr<HostStreamRegistry> host_streams;
  // The effect receipts of the recent generations.
  std::shared_ptr<ReceiptStore> receipts;
  std::shared_ptr<FilePriorStore> file_priors;
  std::shared_ptr<MessageSendGuard> messages;
  // File-write receipt numbers; the first write gets 1.
  mutable std::atomic<uint64_t> receipt_seq{0};

  // "provider-submit:<id>", irreversible.
  void RecordProviderSubmit(uint64_t generation, std::string_view id, std::string_view owner) const;
  // "message-sent:<id>" once per generation; false when already recorded.
  bool RecordMessageSentOnce(uint64_t generation, std::string_view id, std::string_view owner) const;
  void RecordMessageSent(uint64_t generation, std::string_view id, std::string_view owner) const;
  // Records a write by the write tool under the published generation with
  // its prior content: "file-write:<generation>:<n>", status
  // "prior_captured" or "prior_truncated". Returns the receipt id.
  std::string RecordFileWrite(std::string_view path, bool existed, std::string_view prior) const;
  // Undoes the write; records "applied" or "failed".
  Error ApplyFileWriteCompensation(std::string_view id) const;
  ResumeDecision DecideResume(uint64_t generation) const;
  Recoverability AssessRecoverability(uint64_t generation) const;
  // Tracks an irreversible effect with a release that does nothing into
  // scope (none: nothing) and records its receipt.
  Error TrackIrreversible(EffectScope* scope, std::string_view id, std::string_view owner) const;
};

// An owner with a fresh receipt store (whose evictions release retained
// priors and message keys), a gate over it (clock: null means the real
// clock), host streams, prior store and message guard.
std::shared_ptr<RuntimeOwner> NewRuntimeOwner(Clock* clock = nullptr);

Context WithRuntimeOwner(const Context& ctx, std::shared_ptr<const RuntimeOwner> owner);
// The owner bound in ctx, or null.
std::shared_ptr<const RuntimeOwner> RuntimeOwnerFromContext(const Context& ctx);

}  // namespace tw::extension
