#include "base/channel.h"

namespace tw {

Error Select::Wait() {
  internal::SelectWaiter waiter;
  // Declared after `waiter`, so they go first; see the teardown below.
  bool watching = false;
  std::optional<internal::ContextWake> ctx_wake;
  std::vector<std::unique_ptr<internal::TimerWake>> timers;

  internal::SelectCase* ready_case = nullptr;
  const std::function<void()>* ready_timeout = nullptr;
  Error result;
  for (;;) {
    if (watching) {
      // Pokes from here on are seen by the wait below.
      std::lock_guard<std::mutex> l(waiter.mu);
      waiter.poked = false;
    }
    if (Error err = ctx_.Err()) {
      result = err;
      break;
    }
    bool alive = !timeouts_.empty();
    for (auto& c : cases_) {
      internal::SelectCase::Poll p = c->TryTake();
      if (p == internal::SelectCase::Poll::kReady) {
        ready_case = c.get();
        break;
      }
      if (p == internal::SelectCase::Poll::kNotReady) alive = true;
    }
    if (ready_case != nullptr) break;
    if (!alive && !cases_.empty()) {
      result = kErrClosed;
      break;
    }
    if (!watching) {
      // Poll once more after arming, so nothing that arrives meanwhile is missed.
      for (auto& c : cases_) c->Watch(&waiter);
      watching = true;
      ctx_wake.emplace(ctx_, waiter.mu, waiter.cv);
      for (const TimeoutCase& t : timeouts_) {
        timers.push_back(std::make_unique<internal::TimerWake>(*t.clock, t.d, waiter.mu, waiter.cv));
      }
      continue;
    }
    std::unique_lock<std::mutex> l(waiter.mu);
    auto fired_timer = [&]() -> const std::function<void()>* {
      for (size_t i = 0; i < timers.size(); ++i) {
        if (timers[i]->fired()) return &timeouts_[i].fn;
      }
      return nullptr;
    };
    if ((ready_timeout = fired_timer()) != nullptr) break;
    waiter.cv.wait(l, [&] { return waiter.poked || ctx_wake->fired() || fired_timer() != nullptr; });
  }

  // Wakes are destroyed without the waiter's lock (they may wait for a
  // callback that takes it), and before the channels forget the waiter.
  ctx_wake.reset();
  timers.clear();
  if (watching) {
    for (auto& c : cases_) c->Unwatch(&waiter);
  }
  if (ready_case != nullptr) {
    ready_case->Run();
  } else if (ready_timeout != nullptr) {
    (*ready_timeout)();
  }
  return result;
}

}  // namespace tw
