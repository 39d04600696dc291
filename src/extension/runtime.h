#pragma once

// Runtime generations of the extension host as a call context carries them:
// the generation currently published, and the registry of host streams that
// a drained generation cancels. Thread-safe.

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

// Streams running under a generation; draining the generation cancels them.
class HostStreamRegistry {
 public:
  // Registers cancel under generation and returns the release that
  // unregisters it (once; any thread). Without a generation or a function
  // the release does nothing.
  std::function<void()> Track(uint64_t generation, std::function<void()> cancel);
  // Cancels every stream still registered under generation.
  void Drain(uint64_t generation);
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;                                                     // guarded by mu_
  std::map<uint64_t, std::map<uint64_t, std::function<void()>>> by_gen_;  // guarded by mu_
};

struct RuntimeOwner {
  std::shared_ptr<PublishGate> gate;
  std::shared_ptr<HostStreamRegistry> host_streams;
  // The effect receipts of the recent generations.
  std::shared_ptr<ReceiptStore> receipts;
};

// An owner with a fresh gate, host stream registry and receipt store.
std::shared_ptr<RuntimeOwner> NewRuntimeOwner();

Context WithRuntimeOwner(const Context& ctx, std::shared_ptr<const RuntimeOwner> owner);
// The owner bound in ctx, or null.
std::shared_ptr<const RuntimeOwner> RuntimeOwnerFromContext(const Context& ctx);

}  // namespace tw::extension
