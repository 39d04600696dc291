#pragma once

// The write-behind binding between a live session and its log. The session
// folds each commit at once and hands it here; the binding queues it and
// writes everything queued with one Append of the log 200 ms after the first
// commit of a quiet period, or at once on Flush. A 16 MiB budget of queued
// and reserved weight holds producers back. An append whose outcome is
// unknown is settled against its staged copy (by a flush only) before
// anything else is written. After a pass that empties the queue the binding
// publishes the session's recovery checkpoint, offset index and catalogue
// metadata: at once when the last publication is kPublishInterval old, else
// once that interval has passed, for everything that became durable
// meanwhile (a burst of flushes makes one publication, not one each).
// settle() and Close make a deferred publication at once.
//
// Threads: every method may be called from any thread. Passes run on tasks
// of their own (timer or flush tasks), except the pass of a flush whose
// context can never be cancelled: that caller waits for the pass whatever
// happens, so it runs the pass itself and is spared two thread hand-offs
// (its publications still go to a task when one is due). A flush with
// nothing queued returns at once, without a pass. Locks:
// drain_mu_ (a whole pass, freezePhysical, the end of Close) before mu_
// (short sections; the apply step of accept runs under it) before a
// reservation's mutex.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "session/commit.h"
#include "session/layout.h"
#include "session/store.h"

namespace tw::session {

inline constexpr int64_t kQueueBudgetBytes = 16777216;
inline constexpr Duration kDrainDelay = std::chrono::milliseconds(200);
// The least time between two publications of the files that follow the log
// (all disposable: readers rebuild them when missing or behind the log).
inline constexpr Duration kPublishInterval = std::chrono::milliseconds(1000);

// A one-shot timer factory (Clock::AfterFunc of the real clock by default).
using AfterFuncFn = std::function<std::shared_ptr<TimerHandle>(Duration, std::function<void()>)>;

// The queue weight of a stored commit, 1..16 MiB.
int64_t commitHotBytes(const Commit& c);

class PersistenceBinding;

// Room reserved in a binding's queue for one prepared batch. Open until it
// is accepted or released (explicitly or by dropping the last reference);
// releasing twice or after acceptance does nothing.
class queueReservation {
 public:
  // A reservation dropped while still open gives its room back.
  ~queueReservation() { release(); }
  queueReservation(const queueReservation&) = delete;
  queueReservation& operator=(const queueReservation&) = delete;
  void release();
  int64_t bytes() const { return bytes_; }

 private:
  friend class PersistenceBinding;
  queueReservation(std::shared_ptr<PersistenceBinding> b, int64_t bytes) : binding_(std::move(b)), bytes_(bytes) {}
  std::weak_ptr<PersistenceBinding> binding_;
  const int64_t bytes_;
  std::mutex mu_;
  uint8_t state_ = 0;  // guarded by mu_: 0 open, 1 accepted, 2 released
};

// The durable sequence together with an error (Flush and friends report the
// sequence also when they fail).
struct DurableResult {
  uint64_t durable = 0;
  Error error;
};

// "ready", "pending", "failed" or "uncertain" with the durable sequence and
// the text of the last write error.
struct PersistenceProgress {
  uint64_t durable = 0;
  std::string state = "ready";
  std::string error;
};

// What the binding publishes after a pass, supplied by the session.
struct bindingSources {
  // Writes the session's catalogue record for durable sequence d to `path`;
  // false when the session has none for d. Empty: no catalogue publication.
  std::function<Result<bool>(uint64_t d, const std::string& path)> metadata;
  // Publishes the recovery checkpoint and operations for d; false when
  // none was made (the source may then have settled d itself). `final` is
  // set for the last publication before the binding closes. Empty: the
  // session has no recovery cache.
  std::function<Result<bool>(uint64_t d, bool final)> recovery;
  // Once the recovery checkpoint is left to the next open, tells the
  // recovery cache that the log holds every commit through d (a small
  // write, no checkpoint). Empty: nothing is told.
  std::function<Error(uint64_t d)> recovery_coverage;
  // The recovery cache's recent-snapshot file, whose "durableSequence"
  // tells that a publication for d is in place.
  std::string recovery_file;
  // Told that publication is settled for d; `cached` is true only when a
  // recovery cache holds the operations through d.
  std::function<void(uint64_t d, bool cached)> recovery_published;
  // Told that the log holds every commit through d durably, after each
  // write that moved it (the binding's lock is not held).
  std::function<void(uint64_t d)> durable;
};

class PersistenceBinding : public std::enable_shared_from_this<PersistenceBinding> {
 public:
  // `handle` is the log (in practice the session's Store); `durable` the last
  // durable sequence of the opened log. Empty `after`/`sync` take the
  // defaults (the real clock's timers, fsync).
  static std::shared_ptr<PersistenceBinding> New(std::shared_ptr<SessionHandle> handle, std::string dir,
                                                 uint64_t durable, AfterFuncFn after = {}, SyncFn sync = {});
  ~PersistenceBinding();

  PersistenceBinding(const PersistenceBinding&) = delete;
  PersistenceBinding& operator=(const PersistenceBinding&) = delete;

  void setSources(bindingSources sources, bool disable_recovery_publish);
  // The least time between two publications (kPublishInterval unless set).
  void setPublishInterval(Duration d);

  // Waits within ctx until `weight` (clamped to 1..16 MiB) fits the budget.
  // "session runtime is closed" once the binding stopped accepting.
  Result<std::shared_ptr<queueReservation>> reserve(const Context& ctx, int64_t weight);
  // Consumes the reservation, queues `commit`, runs `apply` under the
  // binding's lock (it must not call into the binding) and arms the drain
  // timer. On error `apply` has not run.
  Error accept(const std::shared_ptr<queueReservation>& r, const std::function<void()>& apply, Commit commit);
  // The same with the commit made by the caller (allocated before its own
  // lock).
  Error accept(const std::shared_ptr<queueReservation>& r, const std::function<void()>& apply,
               std::shared_ptr<const Commit> commit);
  void stopAccepting();
  PersistenceProgress progress() const;
  // Waits until everything accepted is durable (or the first write error,
  // or the end of ctx; the pass then goes on in its task).
  DurableResult Flush(const Context& ctx);
  // Waits until sequence s is durable.
  DurableResult FlushThrough(const Context& ctx, uint64_t s);
  uint64_t durableSequence() const;
  // Runs fn with no pass writing the log.
  Error freezePhysical(const std::function<Error()>& fn);
  // Flushes what is queued, then closes the handle. Runs once.
  Error Close(const Context& ctx);
  // Waits until the passes started so far, and the publications that
  // follow a flush, have ended; a publication waiting for its interval is
  // made now.
  void settle();
  // From now on no pass, settle or close publishes a recovery checkpoint
  // or recent snapshot (the offset index and the catalogue record still
  // follow the log, and the recovery cache is told how far the durable log
  // reaches): a process about to exit leaves them to the next open, which
  // replays the log past the last checkpoint and publishes one as its
  // first pass does, and which still tells a log cut short of commits it
  // had saved. The log itself stays exactly as durable.
  void leaveRecoveryToNextOpen();

  const std::string& dir() const { return dir_; }
  std::shared_ptr<SessionHandle> handle() const { return handle_; }

 private:
  friend class queueReservation;
  struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct durablePublication {
    uint64_t sequence = 0;
    std::optional<FileStamp> file;
    bool current(const std::string& path, uint64_t d) const;
    void record(const std::string& path, uint64_t d);
  };
  // A broadcast: waiters hold a copy and wait for it to fire; firing
  // replaces it with a fresh one.
  struct Signal;

  PersistenceBinding(std::shared_ptr<SessionHandle> handle, std::string dir, uint64_t durable, AfterFuncFn after,
                     SyncFn sync);

  // `publish`: the pass ends with the publications of refreshCatalogMetadata;
  // false leaves them all (the recovery checkpoint and recent snapshot, the
  // offset index, the catalogue record) to the caller, which makes them once
  // its waiter has the durable result.
  Error drain(const Context& ctx, bool flush, bool publish = true);
  // The durable sequence and the source told of it, taken under mu_ and
  // called after it is released.
  struct tellDurable {
    std::function<void(uint64_t d)> fn;
    uint64_t d = 0;
    void operator()() const {
      if (fn) fn(d);
    }
  };
  tellDurable tellDurableLocked() const;
  // settled, error
  std::pair<bool, Error> reconcileUncertain(const Context& ctx, SessionHandle* handle, const UncertainWrite& u);
  // The publications after a pass: the recovery checkpoint and its
  // notice, and (`disposable`) the store's offset index and the catalogue
  // record, which readers rebuild when missing or behind the log.
  void refreshCatalogMetadata(bool final = false, bool disposable = true);
  // The publications after a flush's pass, under drain_mu_.
  void publishAfterFlush();
  // After a pass that emptied the queue (drain_mu_ held): publishes now
  // when the interval since the last publication has passed, else leaves
  // it to the publication timer.
  void publishOrDeferHeld();
  // Claims the deferred publication (stopping its timer); false when none
  // or while commits are queued.
  bool takeDeferredPublication();
  void runDeferredPublication(uint64_t generation);
  // Makes them for durable sequence d; the caller holds drain_mu_.
  void publishDisposableHeld(const bindingSources& sources, uint64_t d);
  void fireSpaceChangedLocked();
  void popFrontLocked(size_t n);
  void releaseReservation(queueReservation& r);
  // Starts a flushing pass on a task of its own; the result arrives in `out`.
  struct FlushTask;
  std::shared_ptr<FlushTask> startFlushTask();
  // True, with the answer in `out`, when a flush has nothing to write (or
  // the binding is closed).
  bool nothingToFlush(DurableResult* out) const;
  // A flushing pass on the caller's thread, counted as a task.
  DurableResult flushInPlace();
  // After flushInPlace: arms the publication timer within the interval,
  // else makes the publications on a task of their own.
  void publishAfterFlushInPlace();
  void runBackgroundPass();

  const std::shared_ptr<SessionHandle> handle_;
  const std::string dir_;
  AfterFuncFn after_func_;
  SyncFn sync_fn_;

  mutable std::mutex mu_;
  bindingSources sources_;                            // guarded by mu_
  bool disable_recovery_publish_ = false;             // guarded by mu_
  bool recovery_left_to_open_ = false;                // guarded by mu_
  std::vector<std::shared_ptr<const Commit>> queue_;  // guarded by mu_; shared, so a pass copies pointers
  std::vector<int64_t> weights_;                      // guarded by mu_: the reserved weight of each queued commit
  uint64_t durable_ = 0;                              // guarded by mu_
  std::shared_ptr<TimerHandle> timer_;                // guarded by mu_
  bool draining_ = false;                             // guarded by mu_
  bool auto_paused_ = false;                          // guarded by mu_
  bool accepting_ = true;                             // guarded by mu_
  bool closed_ = false;                               // guarded by mu_
  Error write_err_;                                   // guarded by mu_
  std::optional<UncertainWrite> uncertain_;           // guarded by mu_
  int64_t hot_bytes_ = 0;                             // guarded by mu_
  int64_t reserved_bytes_ = 0;                        // guarded by mu_
  std::shared_ptr<Signal> space_changed_;             // guarded by mu_
  int tasks_ = 0;                                     // guarded by mu_: pass tasks still running
  bool publication_deferred_ = false;                 // guarded by mu_
  std::shared_ptr<TimerHandle> publish_timer_;        // guarded by mu_
  uint64_t publish_generation_ = 0;                   // guarded by mu_: counts the arms of publish_timer_
  Duration publish_interval_ = kPublishInterval;      // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> last_publication_;  // guarded by mu_
  std::condition_variable tasks_cv_;

  std::mutex drain_mu_;
  durablePublication recovery_publication_;  // guarded by drain_mu_
  durablePublication catalog_publication_;   // guarded by drain_mu_

  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace tw::session
