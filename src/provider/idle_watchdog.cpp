#include "provider/idle_watchdog.h"

#include <atomic>
#include <mutex>

namespace tw::provider {

// Shared with the timer and context callbacks, which may run after the
// watchdog is gone.
struct IdleWatchdog::State : std::enable_shared_from_this<State> {
  State(Clock& c, Duration l, std::function<void()> a)
      : clock(c), limit(l), abort(std::move(a)), last(c.Monotonic().time_since_epoch().count()) {}

  // Arms the timer for d; mu must be held.
  void ArmLocked(Duration d) {
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock.AfterFunc(d, [weak] {
      if (std::shared_ptr<State> s = weak.lock()) s->Fire();
    });
  }

  void Fire() {
    std::lock_guard<std::mutex> l(mu);
    if (stopped) return;
    const Duration idle = clock.Monotonic().time_since_epoch() - Duration(last.load(std::memory_order_relaxed));
    if (idle < limit) {
      // A line moved the deadline: wait for the rest of the limit.
      ArmLocked(limit - idle);
      return;
    }
    stalled.store(true);
    timer.reset();
    AbortLocked();
  }

  void AbortLocked() {
    if (aborted) return;
    aborted = true;
    abort();
  }

  Clock& clock;
  const Duration limit;
  const std::function<void()> abort;
  std::atomic<Duration::rep> last;
  std::atomic<bool> stalled{false};
  std::mutex mu;
  std::shared_ptr<TimerHandle> timer;  // guarded by mu
  bool stopped = false;                // guarded by mu
  bool aborted = false;                // guarded by mu
};

IdleWatchdog::IdleWatchdog(const Context& ctx, Duration limit, Clock& clock, std::function<void()> abort)
    : state_(std::make_shared<State>(clock, limit, std::move(abort))) {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->ArmLocked(limit);
  }
  std::weak_ptr<State> weak = state_;
  unhook_ = ctx.AfterFunc([weak] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->stopped) s->AbortLocked();
  });
}

IdleWatchdog::~IdleWatchdog() {
  Stop();
}

void IdleWatchdog::Activity() {
  state_->last.store(state_->clock.Monotonic().time_since_epoch().count(), std::memory_order_relaxed);
}

bool IdleWatchdog::stalled() const {
  return state_->stalled.load();
}

void IdleWatchdog::Stop() {
  std::shared_ptr<TimerHandle> timer;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    timer = std::move(state_->timer);
  }
  if (timer) timer->Stop();
  if (unhook_) unhook_();
}

}  // namespace tw::provider
