/*
 * Puts threads to sleep and wakes them through a mutex and condition variable per object, and
 * checks the order in which a thread takes its locks when TW_LOCK_RANKS is set. The checker keeps
 * a list per thread: the order is checked before a blocking take, the lock is noted after it and
 * removed at release. Waits that a context can end share one shape: create a ContextWake under the
 * mutex, sleep until the event or the wake, record the outcome, unlock, and only then let the wake
 * be destroyed. Misuse such as a wrong lock order or a negative count prints a message and aborts.
 */
#include "base/sync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tw {

namespace internal {

namespace {

// Passing a null pointer to %s is undefined, so unnamed locks get a text here.
const char* LockName(const char* name) {
  return name != nullptr ? name : "(unnamed)";
}

}  // namespace

void LockFailure(const char* what, const char* name, const char* message) {
  std::fprintf(stderr, "%s \"%s\": %s\n", what, LockName(name), message);
  std::abort();
}

#if TW_LOCK_RANKS
namespace {

struct HeldLock {
  const void* lock;
  const char* name;
  LockRank rank;
};

// The owned locks this thread holds, in the order it took them. A fixed
// array: the checker must not allocate (it runs under allocator locks too).
constexpr int kMaxHeldLocks = 64;
struct HeldLocks {
  HeldLock locks[kMaxHeldLocks];
  int count = 0;
};
// Each thread sees only its own list, so the checker needs no lock of its own.
thread_local HeldLocks held_locks;

// The format must match the arguments: a name and a rank when other is null, and two such pairs
// when it is not.
[[noreturn]] void RankFailure(const char* fmt, const char* name, LockRank rank, const HeldLock* other) {
  if (other != nullptr) {
    std::fprintf(stderr, fmt, LockName(name), static_cast<int>(rank), LockName(other->name),
                 static_cast<int>(other->rank));
  } else {
    std::fprintf(stderr, fmt, LockName(name), static_cast<int>(rank));
  }
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

void CheckNotHeld(const void* lock, const char* name, LockRank rank) {
  const HeldLocks& h = held_locks;
  for (int i = 0; i < h.count; ++i) {
    if (h.locks[i].lock == lock) {
      RankFailure("lock rank: lock \"%s\" (rank %d) taken again by the thread that holds it", name, rank, nullptr);
    }
  }
}

// Compares with the highest rank held, and equal ranks are refused too. Holding ranks 10 and 30, a
// thread may take 31 but neither 20 nor 30. An unranked lock is only checked for being held
// already.
void CheckLockOrder(const void* lock, const char* name, LockRank rank) {
  CheckNotHeld(lock, name, rank);
  if (rank == LockRank::kUnranked) return;
  const HeldLocks& h = held_locks;
  const HeldLock* highest = nullptr;
  // The whole list is searched because the lock taken last need not rank highest: a try is not
  // checked against ranks and may add a lower one on top.
  for (int i = 0; i < h.count; ++i) {
    const HeldLock& l = h.locks[i];
    if (l.rank != LockRank::kUnranked && (highest == nullptr || l.rank > highest->rank)) highest = &l;
  }
  if (highest != nullptr && rank <= highest->rank) {
    RankFailure("lock rank: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)", name, rank, highest);
  }
}

void NoteLockHeld(const void* lock, const char* name, LockRank rank) {
  HeldLocks& h = held_locks;
  if (h.count == kMaxHeldLocks) {
    RankFailure("lock rank: taking \"%s\" (rank %d): the thread holds too many locks", name, rank, nullptr);
  }
  h.locks[h.count++] = HeldLock{lock, name, rank};
}

void NoteLockReleased(const void* lock, const char* name) {
  HeldLocks& h = held_locks;
  // Most often the lock taken last; any order of release is allowed.
  for (int i = h.count - 1; i >= 0; --i) {
    if (h.locks[i].lock == lock) {
      // Closes the gap and keeps the order of taking: releasing A from A, B, C leaves B, C.
      for (int j = i + 1; j < h.count; ++j) h.locks[j - 1] = h.locks[j];
      --h.count;
      return;
    }
  }
  LockFailure("lock rank: lock", name, "released by a thread that does not hold it");
}
#endif

}  // namespace internal

// rc is the error number that the pthread call returned, since these calls do not set errno.
void RWMutex::Fail(int rc) {
#if TW_LOCK_RANKS
  internal::LockFailure("RWMutex", name_, std::strerror(rc));
#else
  internal::LockFailure("RWMutex", nullptr, std::strerror(rc));
#endif
}

Semaphore::Semaphore(int64_t permits, const char* name, LockRank rank)
    : available_(permits),
      permits_(permits),
      name_(name)
#if TW_LOCK_RANKS
      ,
      rank_(rank)
#endif
{
  (void)rank;
  if (permits < 0) internal::LockFailure("Semaphore", name_, "negative number of permits");
}

// The caller holds mu_. Refusing while others wait keeps a newcomer from overtaking the queue.
bool Semaphore::TakeLocked() {
  if (available_ == 0 || !waiters_.empty()) return false;
  --available_;
  return true;
}

void Semaphore::Acquire() {
#if TW_LOCK_RANKS
  // Runs even when a permit turns out to be free, so a wrong order shows up without contention.
  internal::CheckLockOrder(this, name_, rank_);
#endif
  std::unique_lock<std::mutex> l(mu_);
  if (TakeLocked()) return;
  Waiter self;
  // The queue points to an object on this thread's stack. That holds because Release takes the
  // entry out before it sets granted, and this call does not return until granted is set.
  waiters_.push_back(&self);
  self.cv.wait(l, [&] { return self.granted; });
}

Error Semaphore::Acquire(const Context& ctx) {
#if TW_LOCK_RANKS
  internal::CheckLockOrder(this, name_, rank_);
#endif
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return err;
  if (TakeLocked()) return Error();
  Waiter self;
  auto it = waiters_.insert(waiters_.end(), &self);
  bool granted;
  {
    internal::ContextWake wake(ctx, mu_, self.cv);
    self.cv.wait(l, [&] { return self.granted || wake.fired(); });
    granted = self.granted;
    // Only a waiter without a permit is still queued. Release has already removed a granted one,
    // so its iterator is no longer valid and must not be erased.
    if (!granted) waiters_.erase(it);
    // Unlocks before the block ends, because the destructor of wake may lock mu_ and would
    // otherwise deadlock.
    l.unlock();
  }
  return granted ? Error() : ctx.Err();
}

bool Semaphore::TryAcquire() {
  std::lock_guard<std::mutex> l(mu_);
  return TakeLocked();
}

void Semaphore::Release() {
  std::lock_guard<std::mutex> l(mu_);
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    // The permit passes straight to the waiter and available_ stays 0, so no TryAcquire can take
    // it before the waiter runs. Notifying under mu_ matters: the waiter cannot return and destroy
    // its condition variable while notify_one still uses it.
    w->granted = true;
    w->cv.notify_one();
    return;
  }
  // With every permit already back, another release has no matching take.
  if (available_ == permits_) internal::LockFailure("Semaphore", name_, "released more often than acquired");
  ++available_;
}

size_t Semaphore::Waiters() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiters_.size();
}

void Notification::Notify() {
  std::lock_guard<std::mutex> l(mu_);
  notified_ = true;
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard<std::mutex> l(mu_);
  return notified_;
}

void Notification::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return notified_; });
}

bool Notification::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> l(mu_);
  // The result is the state when the wait ends, so a notification that arrives just as the time
  // runs out still gives true.
  return cv_.wait_for(l, d, [this] { return notified_; });
}

Error Notification::Wait(const Context& ctx) const {
  std::unique_lock<std::mutex> l(mu_);
  // The event is tested before the context, the reverse of Semaphore and WakeSignal, because
  // returning success here takes nothing from other waiters.
  if (notified_) return Error();
  if (Error err = ctx.Err()) return err;
  bool notified;
  {
    internal::ContextWake wake(ctx, mu_, cv_);
    cv_.wait(l, [&] { return notified_ || wake.fired(); });
    notified = notified_;
    l.unlock();
  }
  return notified ? Error() : ctx.Err();
}

void WakeSignal::Wake() {
  std::lock_guard<std::mutex> l(mu_);
  pending_ = true;
  // Wakes all waiters though only one can consume the wake; the others find pending_ false and
  // sleep again. Waking just one could pick a waiter whose context has ended, which leaves the
  // wake pending while the others sleep on.
  cv_.notify_all();
}

Error WakeSignal::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return err;
  if (std::exchange(pending_, false)) return Error();
  bool woken;
  {
    internal::ContextWake wake(ctx, mu_, cv_);
    cv_.wait(l, [&] { return pending_ || wake.fired(); });
    // A wake that races with the end of the context is left for the next waiter.
    woken = !wake.fired() && std::exchange(pending_, false);
    l.unlock();
  }
  return woken ? Error() : ctx.Err();
}

bool WakeSignal::TryConsume() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(pending_, false);
}

WaitGroup::~WaitGroup() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Swapping lists keeps the nodes where they are, so the references that running threads hold
    // to their Worker stay valid.
    workers.swap(workers_);
  }
  // Joined here, outside the lock, which the finishing threads still take.
  workers.clear();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "WaitGroup: negative task count\n");
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return count_ == 0; });
}

void WaitGroup::Go(std::function<void()> fn) {
  // Declared before the lock guard and so destroyed after it, since locals go in reverse order.
  std::list<Worker> finished;  // joined after the lock is released
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The next position is read first, because splice moves the node into the other list and
    // stepping on from it would walk that list instead.
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  // Counted before the thread starts, so a Wait that follows Go cannot find zero while the task
  // has yet to run.
  ++count_;
  Worker& w = workers_.emplace_back();
  try {
    // mu_ is held until w.thread is assigned, and the new thread needs mu_ to mark itself
    // finished. No later Go can therefore collect a Worker whose thread is not yet stored.
    w.thread = ProcessThread([this, &w, fn = std::move(fn)] {
      // Runs without mu_, so the task may itself call Add or Go on this group.
      fn();
      std::lock_guard<std::mutex> done(mu_);
      w.finished = true;
      if (--count_ == 0) cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "WaitGroup: cannot start a thread: %s\n", e.what());
    std::abort();
  }
}

namespace internal {

ContextWake::ContextWake(const Context& ctx, std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {
  stop_ = ctx.AfterFunc([this] {
    // Setting the flag under the mutex keeps the wake from slipping in between a waiter's test of
    // its condition and its going to sleep.
    std::lock_guard<std::mutex> l(mu_);
    fired_ = true;
    cv_.notify_all();
  });
}

ContextWake::~ContextWake() {
  // True means the callback was stopped before it started and will not run. Otherwise it may still
  // be about to use this object, so the destructor waits for fired_, which the callback sets under
  // the same mutex.
  if (stop_()) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return fired_; });
}

TimerWake::TimerWake(Clock& clock, Duration d, std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {
  timer_ = clock.AfterFunc(d, [this] {
    std::lock_guard<std::mutex> l(mu_);
    fired_ = true;
    cv_.notify_all();
  });
}

TimerWake::~TimerWake() {
  // Follows the same rule as ContextWake: if the timer can no longer be stopped, wait until its
  // callback has set fired_.
  if (timer_->Stop()) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return fired_; });
}

}  // namespace internal
}  // namespace tw
