#include "base/sync.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tw {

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
  return cv_.wait_for(l, d, [this] { return notified_; });
}

Error Notification::Wait(const Context& ctx) const {
  std::unique_lock<std::mutex> l(mu_);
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
  std::list<Worker> finished;  // joined after the lock is released
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  ++count_;
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::jthread([this, &w, fn = std::move(fn)] {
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
    std::lock_guard<std::mutex> l(mu_);
    fired_ = true;
    cv_.notify_all();
  });
}

ContextWake::~ContextWake() {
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
  if (timer_->Stop()) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return fired_; });
}

}  // namespace internal
}  // namespace tw
