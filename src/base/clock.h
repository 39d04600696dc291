#pragma once

// Time as a dependency. Code that waits, expires or backs off takes a Clock so
// that tests drive it with FakeClock and never sleep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tw {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;  // UTC wall clock
using MonoTime = std::chrono::steady_clock::time_point;  // monotonic

// A pending one-shot timer.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Prevents the callback from running. Returns true when this call stopped
  // it, false when it already ran, is running or was stopped before.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, UTC.
  virtual WallTime Now() const = 0;
  // Monotonic time, for measuring intervals and deadlines.
  virtual MonoTime Monotonic() const = 0;
  // Runs fn once, on a thread owned by the clock, when d has passed on this
  // clock (d <= 0 runs it soon). fn must not block for long.
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock. Never destroyed. Its timers share one thread,
// started on first use, which runs their callbacks one after another.
Clock& RealClock();
// Starts the real clock's timer thread now, if it has not started: a
// program that loads a library on another thread while its first timers
// are armed starts it before, since a thread start waits for a load.
void StartRealClockTimers();

// A clock that moves only when told. Timers fire synchronously inside Advance,
// in deadline order, on the calling thread, outside the clock's lock; while
// they fire, Monotonic() and Now() read the firing timer's deadline. A timer
// armed with d <= 0 fires at the next Advance (Advance(0) fires it). Pending
// callbacks are dropped unrun when the clock is destroyed.
class FakeClock : public Clock {
 public:
  // Starts at `start` (wall) with the monotonic clock at an arbitrary origin.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves both clocks forward by d (d < 0 counts as 0) and fires every timer
  // that became due, including timers that callbacks arm during this call
  // when they fall due by the new time.
  void Advance(Duration d);
  // The number of timers that are pending (not yet fired or stopped).
  size_t PendingTimers() const;
  // Blocks until at least n timers are pending, so a test can wait for the
  // code under test to start waiting before it advances the clock. Real-time
  // bounded by `limit`; returns false on time-out.
  bool AwaitTimers(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Unix milliseconds of a wall time (rounded down), and back.
int64_t UnixMillis(WallTime t);
WallTime FromUnixMillis(int64_t ms);

}  // namespace tw
