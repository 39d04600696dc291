#pragma once

// Synchronisation primitives. Locks: Mutex, the writer-preferring RWMutex,
// and the ownerless OwnerlessMutex and counting Semaphore, each of which may
// carry a name and a rank of base/lock_rank.h that the test build checks
// (TW_LOCK_RANKS). Events built on one mutex and a condition variable each: a
// one-shot Notification, a coalescing WakeSignal and a WaitGroup that can own
// the threads it waits for. All are thread-safe and neither copyable nor
// movable.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lock_rank.h"
#include "base/process_threads.h"

#ifndef TW_LOCK_RANKS
#define TW_LOCK_RANKS 0
#endif

namespace tw {

namespace internal {
#if TW_LOCK_RANKS
// The lock-rank checker of the test build. Each thread keeps the owned locks
// it holds (Mutex, RWMutex in either mode). Every call aborts the process
// with a message naming the locks and their ranks when the rule is broken.

// Before a blocking take: refuses a lock the thread already holds and a ranked
// lock whose rank is not above the highest rank the thread holds.
void CheckLockOrder(const void* lock, const char* name, LockRank rank);
// Before a try: refuses a lock the thread already holds.
void CheckNotHeld(const void* lock, const char* name, LockRank rank);
// After a take: the thread now holds the lock.
void NoteLockHeld(const void* lock, const char* name, LockRank rank);
// At release: refuses a lock the thread does not hold.
void NoteLockReleased(const void* lock, const char* name);
#endif
// Aborts with `<what> "<name>": <message>`: a failed lock call is a
// programming error, not a condition to handle.
[[noreturn]] void LockFailure(const char* what, const char* name, const char* message);
}  // namespace internal

// A mutual-exclusion lock: std::mutex with a name and a rank. Meets the
// standard Lockable requirements (std::lock_guard, std::unique_lock,
// std::condition_variable_any). Not recursive; the thread that locks it
// unlocks it. Without TW_LOCK_RANKS it is exactly a std::mutex.
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(const char* name, LockRank rank = LockRank::kUnranked)
#if TW_LOCK_RANKS
      : name_(name),
        rank_(rank)
#endif
  {
    (void)name;
    (void)rank;
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() {
#if TW_LOCK_RANKS
    internal::CheckLockOrder(this, name_, rank_);
#endif
    mu_.lock();
#if TW_LOCK_RANKS
    internal::NoteLockHeld(this, name_, rank_);
#endif
  }
  // Takes the lock when it is free; never blocks. Not checked against ranks
  // (it cannot wait), but locks taken while it is held are checked against it.
  bool TryLock() {
#if TW_LOCK_RANKS
    internal::CheckNotHeld(this, name_, rank_);
#endif
    if (!mu_.try_lock()) return false;
#if TW_LOCK_RANKS
    internal::NoteLockHeld(this, name_, rank_);
#endif
    return true;
  }
  void Unlock() {
#if TW_LOCK_RANKS
    internal::NoteLockReleased(this, name_);
#endif
    mu_.unlock();
  }

  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  std::mutex mu_;
#if TW_LOCK_RANKS
  const char* name_ = nullptr;
  LockRank rank_ = LockRank::kUnranked;
#endif
};

#if !TW_LOCK_RANKS
static_assert(sizeof(Mutex) == sizeof(std::mutex), "without the checker a Mutex is a std::mutex");
#endif

// A reader-writer lock that prefers writers: once a writer waits, new readers
// wait behind it, so readers that keep coming cannot starve a writer. For that
// reason a thread must never take the read lock twice (a writer arriving
// between the two takes would deadlock them); the test build refuses it.
// Meets the standard Lockable and SharedLockable requirements
// (std::unique_lock, std::shared_lock). Tries, as for Mutex, are not checked
// against ranks.
class RWMutex {
 public:
  RWMutex() = default;
  explicit RWMutex(const char* name, LockRank rank = LockRank::kUnranked)
#if TW_LOCK_RANKS
      : name_(name),
        rank_(rank)
#endif
  {
    (void)name;
    (void)rank;
  }
  ~RWMutex() { pthread_rwlock_destroy(&rw_); }
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock() {
#if TW_LOCK_RANKS
    internal::CheckLockOrder(this, name_, rank_);
#endif
    if (int rc = pthread_rwlock_wrlock(&rw_); rc != 0) Fail(rc);
#if TW_LOCK_RANKS
    internal::NoteLockHeld(this, name_, rank_);
#endif
  }
  bool TryLock() {
#if TW_LOCK_RANKS
    internal::CheckNotHeld(this, name_, rank_);
#endif
    if (pthread_rwlock_trywrlock(&rw_) != 0) return false;
#if TW_LOCK_RANKS
    internal::NoteLockHeld(this, name_, rank_);
#endif
    return true;
  }
  void Unlock() { Release(); }

  void ReaderLock() {
#if TW_LOCK_RANKS
    internal::CheckLockOrder(this, name_, rank_);
#endif
    if (int rc = pthread_rwlock_rdlock(&rw_); rc != 0) Fail(rc);
#if TW_LOCK_RANKS
    internal::NoteLockHeld(this, name_, rank_);
#endif
  }
  // Takes the read lock when no writer holds it or waits for it.
  bool ReaderTryLock() {
#if TW_LOCK_RANKS
    internal::CheckNotHeld(this, name_, rank_);
#endif
    if (pthread_rwlock_tryrdlock(&rw_) != 0) return false;
#if TW_LOCK_RANKS
    internal::NoteLockHeld(this, name_, rank_);
#endif
    return true;
  }
  void ReaderUnlock() { Release(); }

  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }
  void lock_shared() { ReaderLock(); }
  bool try_lock_shared() { return ReaderTryLock(); }
  void unlock_shared() { ReaderUnlock(); }

 private:
  void Release() {
#if TW_LOCK_RANKS
    internal::NoteLockReleased(this, name_);
#endif
    pthread_rwlock_unlock(&rw_);
  }
  [[noreturn]] void Fail(int rc);

#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
  pthread_rwlock_t rw_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
#else
  // Darwin's read-write locks already let a waiting writer go first.
  pthread_rwlock_t rw_ = PTHREAD_RWLOCK_INITIALIZER;
#endif
#if TW_LOCK_RANKS
  const char* name_ = nullptr;
  LockRank rank_ = LockRank::kUnranked;
#endif
};

// A counting semaphore with first-come, first-served waiters: a released
// permit goes to the longest waiter, and neither Acquire nor TryAcquire takes
// a permit while others wait. A permit has no owner: any thread may release
// it. The rank is checked when a thread waits for a permit (TW_LOCK_RANKS),
// against the owned locks the thread holds; a permit is not recorded as held,
// since the thread that takes it need not be the one that gives it back.
class Semaphore {
 public:
  // `permits` is the number of permits, all free at the start.
  explicit Semaphore(int64_t permits, const char* name = nullptr, LockRank rank = LockRank::kUnranked);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit, waiting as long as it takes.
  void Acquire();
  // Takes a permit, or fails with ctx.Err() when the context ends first and
  // then takes nothing. A done context is checked first. A permit handed over
  // as the context ends is kept (the call succeeds).
  Error Acquire(const Context& ctx);
  // Takes a permit when one is free and nobody waits; never blocks.
  bool TryAcquire();
  // Gives a permit back, to the longest waiter if there is one. Giving back
  // more permits than were taken aborts the process.
  void Release();

  // The number of threads waiting in Acquire (for tests and diagnostics).
  size_t Waiters() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // guarded by mu_
  };
  bool TakeLocked();

  mutable std::mutex mu_;
  int64_t available_;           // guarded by mu_
  const int64_t permits_;       // the count at construction
  std::list<Waiter*> waiters_;  // guarded by mu_; oldest first
  const char* name_;
#if TW_LOCK_RANKS
  LockRank rank_;
#endif
};

// A mutual-exclusion lock without an owner: one thread may lock it and another
// unlock it (a lock held across a hand-off between threads). Waiters get it
// in the order they came; Lock(ctx) gives up when the context ends. Meets the
// standard Lockable requirements. Unlocking it when it is not locked aborts.
// Ranks are checked as for Semaphore.
class OwnerlessMutex {
 public:
  OwnerlessMutex() : sem_(1) {}
  explicit OwnerlessMutex(const char* name, LockRank rank = LockRank::kUnranked) : sem_(1, name, rank) {}

  void Lock() { sem_.Acquire(); }
  // Fails with ctx.Err(), holding nothing, when the context ends first.
  Error Lock(const Context& ctx) { return sem_.Acquire(ctx); }
  bool TryLock() { return sem_.TryAcquire(); }
  void Unlock() { sem_.Release(); }

  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  Semaphore sem_;
};

// A one-shot event: once notified it stays notified, and every waiter,
// present or future, returns.
class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Sets the event; later calls do nothing.
  void Notify();
  bool HasBeenNotified() const;
  // Blocks until notified.
  void Wait() const;
  // True when notified, false when `d` of real time passed first.
  bool WaitFor(Duration d) const;
  // Empty once notified, even when ctx is also done (nothing is consumed, so
  // the notification wins); ctx.Err() when the context ends first.
  Error Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

// A one-slot wake-up, for "there is new work, go look" between threads.
// Wake() never blocks; wakes that arrive while one is pending coalesce into
// it. Each successful Wait or TryConsume consumes the pending wake.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Wake();
  // Waits for a wake and consumes it. Fails with ctx.Err() when the context
  // is done; a done context is checked first and consumes nothing.
  Error Wait(const Context& ctx);
  // Consumes a pending wake without waiting; false when none was pending.
  bool TryConsume();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

// Waits for a set of tasks to finish. Add/Done count tasks as in Go; Go()
// also runs a task on a thread of the process that the WaitGroup joins
// (ProcessThread). The destructor joins the tasks started by Go (it does
// not wait for tasks counted with Add alone).
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  ~WaitGroup();

  // Adds n (which may be negative) to the task count. A count below zero is
  // a programming error and aborts the process.
  void Add(int n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait() const;
  // Counts fn as a task and runs it on a thread of the process.
  void Go(std::function<void()> fn);

 private:
  struct Worker {
    ProcessThread thread;
    bool finished = false;  // guarded by mu_
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;              // guarded by mu_
  std::list<Worker> workers_;  // guarded by mu_; finished ones are joined by the next Go
};

namespace internal {

// Wakes a thread that sleeps on `cv` under `mu` when `ctx` ends: the
// callback sets fired() under `mu` and notifies `cv`. Read fired() with `mu`
// held. Destroy it without holding `mu`: when the callback has already
// started, the destructor waits for it to finish, so `mu` and `cv` may be
// destroyed right after.
class ContextWake {
 public:
  ContextWake(const Context& ctx, std::mutex& mu, std::condition_variable& cv);
  ~ContextWake();
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  bool fired() const { return fired_; }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool fired_ = false;  // guarded by mu_
  std::function<bool()> stop_;
};

// As ContextWake, for a timer of `d` on `clock`.
class TimerWake {
 public:
  TimerWake(Clock& clock, Duration d, std::mutex& mu, std::condition_variable& cv);
  ~TimerWake();
  TimerWake(const TimerWake&) = delete;
  TimerWake& operator=(const TimerWake&) = delete;
  bool fired() const { return fired_; }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool fired_ = false;  // guarded by mu_
  std::shared_ptr<TimerHandle> timer_;
};

}  // namespace internal
}  // namespace tw
