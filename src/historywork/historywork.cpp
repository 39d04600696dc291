/*
 * Lets foreground and background history work share one process through two single-place
 * semaphores and a small state under mu_. Foreground work takes its slot and raises readers_; its
 * release lowers the count and signals the waiters. A background slice waits for that count to
 * reach zero and for the pacing time, takes its own slot, then checks both again before it runs.
 * Its release turns the reported cost into the earliest start of the next slice. Reader finds a
 * coordinator through its context and reports its reads there.
 */
#include "historywork/historywork.h"

#include <algorithm>
#include <mutex>

namespace tw::historywork {

const Error ErrForegroundActive = Error::New("foreground history preparation active");

TW_JSON_DEFINE(Diagnostics);

namespace {

// A release that acts once however often it is called.
template <class F>
auto once(F f) {
  // std::function needs a copyable callable, and a once_flag cannot be copied. Sharing the flag
  // also makes all copies of a release count as one.
  auto flag = std::make_shared<std::once_flag>();
  auto fn = std::make_shared<F>(std::move(f));
  return [flag, fn](auto... args) { std::call_once(*flag, [&] { (*fn)(args...); }); };
}

}  // namespace

Coordinator::Coordinator() : Coordinator(RealClock()) {}

Coordinator::Coordinator(Clock& clock) : clock_(clock) {}

Result<std::function<void()>> Coordinator::Foreground(const Context& ctx) {
  TW_TRY(ctx.Err());
  TW_TRY(foreground_.Acquire(ctx));
  // The slot may be granted just as the context ends; it is given back so that an error means
  // nothing is held.
  if (Error err = ctx.Err()) {
    foreground_.Release();
    return err;
  }
  {
    std::lock_guard l(mu_);
    readers_++;
  }
  return std::function<void()>(once([this] {
    {
      std::lock_guard l(mu_);
      readers_--;
      // A fired notification stays fired, so a new one replaces it for later waiters. Those
      // already waiting hold their own pointer to the old one.
      changed_->Notify();
      changed_ = std::make_shared<Notification>();
    }
    // The count drops before the slot is freed; the other way round, the next holder could raise
    // readers_ to 2.
    foreground_.Release();
  }));
}

bool Coordinator::ForegroundActive() const {
  return ActiveForeground() > 0;
}

int Coordinator::ActiveForeground() const {
  std::lock_guard l(mu_);
  return readers_;
}

Error Coordinator::WaitForegroundIdle(const Context& ctx) {
  for (;;) {
    TW_TRY(ctx.Err());
    std::shared_ptr<Notification> changed;
    {
      std::lock_guard l(mu_);
      if (readers_ == 0) return {};
      // Taken under the same lock as the count, so a release that comes between this check and the
      // wait has already fired this very notification. The loop then looks again, as another
      // preparation may have started.
      changed = changed_;
    }
    TW_TRY(changed->Wait(ctx));
  }
}

Error Coordinator::waitUntil(const Context& ctx, MonoTime deadline) {
  const Duration left = deadline - clock_.Monotonic();
  if (left <= Duration::zero()) return {};
  auto due = std::make_shared<Notification>();
  std::shared_ptr<TimerHandle> timer = clock_.AfterFunc(left, [due] { due->Notify(); });
  Error err = due->Wait(ctx);
  timer->Stop();
  return err;
}

// The state read first decides what to wait for, and no slot is held while waiting for foreground
// work or pacing. The waits leave that state out of date, hence the second check once the slot is
// held.
Result<std::function<void(int64_t)>> Coordinator::backgroundSlice(const Context& ctx, bool override_foreground,
                                                                  bool yield) {
  for (;;) {
    TW_TRY(ctx.Err());
    int readers = 0;
    std::shared_ptr<Notification> changed;
    MonoTime ready;
    {
      std::lock_guard l(mu_);
      readers = readers_;
      changed = changed_;
      ready = background_ready_;
    }
    if (readers > 0 && !override_foreground) {
      if (yield) return ErrForegroundActive;
      TW_TRY(changed->Wait(ctx));
      continue;
    }
    TW_TRY(waitUntil(ctx, ready));
    TW_TRY(background_.Acquire(ctx));
    bool foreground_blocks = false;
    bool may_run = false;
    {
      std::lock_guard l(mu_);
      foreground_blocks = readers_ > 0 && !override_foreground;
      // Another slice may have finished during the waits and moved background_ready_ forward; this
      // one then gives the slot back and starts over.
      may_run = !foreground_blocks && clock_.Monotonic() >= background_ready_;
      if (may_run) background_taken_++;
    }
    if (!may_run) {
      background_.Release();
      if (foreground_blocks && yield) return ErrForegroundActive;
      continue;
    }
    // Taken after all waiting, so the reported duration covers the slice alone.
    const MonoTime start = clock_.Monotonic();
    return std::function<void(int64_t)>(once([this, start](int64_t cost) {
      slices_.fetch_add(1);
      const MonoTime end = clock_.Monotonic();
      last_slice_nanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
      // The cost in nanoseconds at the pacing rate (whole seconds first, so
      // that no cost overflows the product).
      const int64_t bytes = std::max<int64_t>(cost, 0);
      // Worked through: 16,777,216 bytes give whole = 2 and part = 0, a gap of 2 s. 838,860 bytes
      // give 0 and 99,999,904 ns, just under the minimum, so the gap is 100 ms.
      const int64_t whole = bytes / kBackgroundBytesPerSecond;
      const int64_t part = bytes % kBackgroundBytesPerSecond * 1'000'000'000 / kBackgroundBytesPerSecond;
      // Above about 4.6 billion whole seconds the gap is capped at half the int64 range, which
      // leaves room to add it to the current time below.
      const int64_t nanos = whole > INT64_MAX / 2'000'000'000 ? INT64_MAX / 2 : whole * 1'000'000'000 + part;
      const Duration gap = std::max<Duration>(kMinBackgroundGap, std::chrono::nanoseconds(nanos));
      {
        std::lock_guard l(mu_);
        // Set before the slot is freed, so that the next holder's second check sees the new pacing
        // time.
        background_ready_ = end + gap;
        background_taken_--;
      }
      background_.Release();
    }));
  }
}

Result<std::function<void(int64_t)>> Coordinator::BackgroundSlice(const Context& ctx, bool override_foreground) {
  return backgroundSlice(ctx, override_foreground, false);
}

Result<std::function<void(int64_t)>> Coordinator::BackgroundSliceYielding(const Context& ctx,
                                                                          bool override_foreground) {
  return backgroundSlice(ctx, override_foreground, true);
}

Result<std::function<void()>> Coordinator::Background(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(std::function<void(int64_t)> release, backgroundSlice(ctx, false, false));
  return std::function<void()>([release = std::move(release)] { release(0); });
}

void Coordinator::Meter(int64_t bytes) {
  read_bytes_.fetch_add(bytes);
  read_calls_.fetch_add(1);
}

void Coordinator::MeterCanceledRead() {
  canceled_reads_.fetch_add(1);
}

int64_t Coordinator::BytesRead() const {
  return read_bytes_.load();
}

int64_t Coordinator::Reads() const {
  return static_cast<int64_t>(read_calls_.load());
}

Diagnostics Coordinator::Diagnostics() const {
  historywork::Diagnostics d;
  {
    std::lock_guard l(mu_);
    d.foreground_active = readers_;
    d.background_active = background_taken_;
  }
  d.background_slices = slices_.load();
  d.instrumented_read_bytes = read_bytes_.load();
  d.instrumented_read_calls = read_calls_.load();
  d.canceled_read_checkpoints = canceled_reads_.load();
  d.last_background_slice_ms = static_cast<double>(last_slice_nanos_.load()) / 1e6;
  return d;
}

Context WithCoordinator(const Context& parent, std::shared_ptr<Coordinator> coordinator) {
  return WithValue(parent, kCoordinatorKey, std::move(coordinator));
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  // The context may carry no value or an empty pointer; both mean the read is not metered.
  const auto* carried = Context.Value(kCoordinatorKey);
  Coordinator* coordinator = carried && *carried ? carried->get() : nullptr;
  if (Error err = Context.Err()) {
    if (coordinator) coordinator->MeterCanceledRead();
    return err;
  }
  if (!Source) return Error::New("historywork: reader has no source");
  n = std::min(n, kReadChunk);
  Result<size_t> got = Source(buf, n);
  const size_t count = got.ok() ? *got : 0;
  Bytes += static_cast<int64_t>(count);
  // A source that fails is still metered as a call, with 0 bytes.
  if (coordinator) coordinator->Meter(static_cast<int64_t>(count));
  return got;
}

}  // namespace tw::historywork
