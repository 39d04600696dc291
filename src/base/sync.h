#pragma once

// Small synchronisation primitives built on one mutex and a condition
// variable each: a one-shot Notification, a coalescing WakeSignal and a
// WaitGroup that can own the threads it waits for. All are thread-safe and
// neither copyable nor movable.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tw {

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
// also runs a task on a thread the WaitGroup owns. The destructor joins the
// threads started by Go (it does not wait for tasks counted with Add alone).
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
  // Counts fn as a task and runs it on a new thread.
  void Go(std::function<void()> fn);

 private:
  struct Worker {
    std::jthread thread;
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
