#include "base/clock.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tw {
namespace {

constexpr size_t kNotInHeap = std::numeric_limits<size_t>::max();

struct TimerOwner;

// One armed timer. Every field except `owner` is guarded by the owner's mutex.
struct TimerEntry final : TimerHandle {
  MonoTime when;
  uint64_t seq = 0;           // arming order, breaks ties between equal deadlines
  size_t index = kNotInHeap;  // position in the owner's heap
  bool pending = true;        // false once fired or stopped
  std::function<void()> fn;
  std::weak_ptr<TimerOwner> owner;

  bool Stop() override;
};

// A binary min-heap of pending timers ordered by (when, seq). Each entry knows
// its position, so a stopped timer leaves the heap at once instead of lingering
// until its deadline.
class TimerHeap {
 public:
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  TimerEntry* Top() const { return v_.front().get(); }

  void Push(std::shared_ptr<TimerEntry> e) {
    e->index = v_.size();
    v_.push_back(std::move(e));
    SiftUp(v_.size() - 1);
  }

  std::shared_ptr<TimerEntry> Pop() { return RemoveAt(0); }

  void Remove(TimerEntry* e) {
    if (e->index != kNotInHeap) RemoveAt(e->index);
  }

  std::vector<std::shared_ptr<TimerEntry>> TakeAll() {
    for (auto& e : v_) e->index = kNotInHeap;
    return std::exchange(v_, {});
  }

 private:
  static bool Less(const TimerEntry& a, const TimerEntry& b) {
    return a.when < b.when || (a.when == b.when && a.seq < b.seq);
  }

  std::shared_ptr<TimerEntry> RemoveAt(size_t i) {
    Swap(i, v_.size() - 1);
    std::shared_ptr<TimerEntry> e = std::move(v_.back());
    v_.pop_back();
    e->index = kNotInHeap;
    if (i < v_.size()) {
      SiftUp(i);
      SiftDown(i);
    }
    return e;
  }

  void Swap(size_t a, size_t b) {
    std::swap(v_[a], v_[b]);
    v_[a]->index = a;
    v_[b]->index = b;
  }

  void SiftUp(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!Less(*v_[i], *v_[parent])) break;
      Swap(i, parent);
      i = parent;
    }
  }

  void SiftDown(size_t i) {
    for (;;) {
      size_t smallest = i;
      size_t l = 2 * i + 1, r = l + 1;
      if (l < v_.size() && Less(*v_[l], *v_[smallest])) smallest = l;
      if (r < v_.size() && Less(*v_[r], *v_[smallest])) smallest = r;
      if (smallest == i) return;
      Swap(i, smallest);
      i = smallest;
    }
  }

  std::vector<std::shared_ptr<TimerEntry>> v_;
};

// The state shared by a clock and its timer handles.
struct TimerOwner {
  mutable std::mutex mu;
  // Real clock: wakes the timer thread. Fake clock: wakes AwaitTimers.
  mutable std::condition_variable cv;
  TimerHeap heap;         // guarded by mu
  uint64_t next_seq = 0;  // guarded by mu
  // The real clock's thread sleeps until the earliest timer: it is woken
  // only for a timer that comes before it, never for a stopped one (it
  // wakes at the stale time and sleeps again). Each needless wake makes the
  // thread contend for mu with whoever arms timers, which on a loaded
  // machine can stall that thread behind a preempted timer thread.
  bool wake_for_earliest_only = false;

  std::shared_ptr<TimerEntry> Arm(MonoTime when, std::function<void()> fn, const std::shared_ptr<TimerOwner>& self) {
    auto e = std::make_shared<TimerEntry>();
    e->when = when;
    e->fn = std::move(fn);
    e->owner = self;
    bool wake = true;
    {
      std::lock_guard<std::mutex> l(mu);
      e->seq = next_seq++;
      heap.Push(e);
      if (wake_for_earliest_only) wake = heap.Top() == e.get();
    }
    if (wake) cv.notify_all();
    return e;
  }

  bool Stop(TimerEntry* e) {
    std::function<void()> dropped;  // destroyed outside the lock: its captures may call back into clocks
    {
      std::lock_guard<std::mutex> l(mu);
      if (!e->pending) return false;
      e->pending = false;
      heap.Remove(e);
      dropped = std::move(e->fn);
    }
    if (!wake_for_earliest_only) cv.notify_all();
    return true;
  }

  // Takes the earliest timer if it is due at `now`; the caller runs its callback.
  std::function<void()> PopDueLocked(MonoTime now, MonoTime* when) {
    if (heap.empty() || heap.Top()->when > now) return nullptr;
    std::shared_ptr<TimerEntry> e = heap.Pop();
    e->pending = false;
    *when = e->when;
    return std::move(e->fn);
  }
};

bool TimerEntry::Stop() {
  std::shared_ptr<TimerOwner> o = owner.lock();
  return o ? o->Stop(this) : false;
}

MonoTime SaturatingAdd(MonoTime t, Duration d) {
  if (d > Duration::zero() && t > MonoTime::max() - d) return MonoTime::max();
  if (d < Duration::zero() && t < MonoTime::min() - d) return MonoTime::min();
  return t + d;
}

class RealClockImpl final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    Start();
    return owner_->Arm(SaturatingAdd(Monotonic(), d), std::move(fn), owner_);
  }

  void Start() {
    std::call_once(started_, [this] {
      try {
        std::thread([this] { Loop(); }).detach();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "clock: cannot start the timer thread: %s\n", e.what());
        std::abort();
      }
    });
  }

 private:
  [[noreturn]] void Loop() {
    // Bounds a single wait so a far-future deadline never reaches the
    // condition variable's time conversion at the edge of its range.
    constexpr auto kMaxWait = std::chrono::hours(1);
    std::unique_lock<std::mutex> l(owner_->mu);
    for (;;) {
      if (owner_->heap.empty()) {
        owner_->cv.wait(l);
        continue;
      }
      MonoTime now = Monotonic();
      MonoTime when;
      std::function<void()> fn = owner_->PopDueLocked(now, &when);
      if (!fn) {
        MonoTime next = owner_->heap.Top()->when;
        owner_->cv.wait_until(l, next - now > kMaxWait ? now + kMaxWait : next);
        continue;
      }
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }

  std::shared_ptr<TimerOwner> owner_ = [] {
    auto o = std::make_shared<TimerOwner>();
    o->wake_for_earliest_only = true;
    return o;
  }();
  std::once_flag started_;
};

}  // namespace

namespace {

RealClockImpl& realClock() {
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

}  // namespace

Clock& RealClock() {
  return realClock();
}

void StartRealClockTimers() {
  realClock().Start();
}

struct FakeClock::State : TimerOwner {
  WallTime wall;  // guarded by mu
  MonoTime mono;  // guarded by mu
};

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  // Far from the steady clock's epoch so that code subtracting durations from
  // Monotonic() never goes below it.
  state_->mono = MonoTime(std::chrono::hours(24 * 365));
}

FakeClock::~FakeClock() {
  std::vector<std::shared_ptr<TimerEntry>> dropped;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    dropped = state_->heap.TakeAll();
    for (auto& e : dropped) e->pending = false;
  }
}

WallTime FakeClock::Now() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->wall;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->mono;
}

std::shared_ptr<TimerHandle> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return state_->Arm(SaturatingAdd(Monotonic(), d), std::move(fn), state_);
}

void FakeClock::Advance(Duration d) {
  State& s = *state_;
  MonoTime target;
  {
    std::lock_guard<std::mutex> l(s.mu);
    target = SaturatingAdd(s.mono, d > Duration::zero() ? d : Duration::zero());
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(s.mu);
      MonoTime when;
      fn = s.PopDueLocked(target, &when);
      // Time steps to each timer's deadline as it fires, then to the target.
      MonoTime to = fn ? when : target;
      if (to > s.mono) {
        s.wall += std::chrono::duration_cast<WallTime::duration>(to - s.mono);
        s.mono = to;
      }
    }
    if (!fn) return;
    fn();
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->heap.size();
}

bool FakeClock::AwaitTimers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->cv.wait_for(l, limit, [&] { return state_->heap.size() >= n; });
}

int64_t UnixMillis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime FromUnixMillis(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace tw
