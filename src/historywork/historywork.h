#pragma once

// Coordination of history work in one process: history preparation that a
// user waits for (a foreground preparation) runs one at a time and always
// beats background history maintenance, which runs in short slices paced by
// the work they report and waits (or gives way) while foreground work runs;
// readers of history sources are metered, and the counters are published as
// diagnostics.
//
// Threads: a Coordinator is shared by any number of tasks. Its two slots are
// queues of one place; its mutex guards only the foreground count, the
// signal that wakes waiting background slices and the pacing time, and is
// never held while waiting. The counters are atomic, so a Diagnostics record
// is a near-instant snapshot, not a consistent cut. A Reader belongs to one
// task at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::historywork {

// What a yielding background slice returns instead of waiting while a
// foreground preparation runs: "foreground history preparation active".
extern const Error ErrForegroundActive;

// The coordinator's counters, as the desktop's diagnostics report them under
// "historyMaintenance".
struct Diagnostics {
  int64_t foreground_active = 0;           // "foregroundActive": foreground preparations running (0 or 1)
  int64_t background_active = 0;           // "backgroundActive": background slots taken (0 or 1)
  uint64_t background_slices = 0;          // "backgroundSlices": background slices finished
  int64_t instrumented_read_bytes = 0;     // "instrumentedReadBytes"
  uint64_t instrumented_read_calls = 0;    // "instrumentedReadCalls"
  uint64_t canceled_read_checkpoints = 0;  // "canceledReadCheckpoints": reads refused for a done context
  double last_background_slice_ms = 0;     // "lastBackgroundSliceMs": the last finished slice, with fractions
};
TW_JSON_RECORD(Diagnostics, TW_JSON_FIELD(foreground_active, "foregroundActive"),
               TW_JSON_FIELD(background_active, "backgroundActive"),
               TW_JSON_FIELD(background_slices, "backgroundSlices"),
               TW_JSON_FIELD(instrumented_read_bytes, "instrumentedReadBytes"),
               TW_JSON_FIELD(instrumented_read_calls, "instrumentedReadCalls"),
               TW_JSON_FIELD(canceled_read_checkpoints, "canceledReadCheckpoints"),
               TW_JSON_FIELD(last_background_slice_ms, "lastBackgroundSliceMs"));

// Consecutive background slices start at least this far apart, more when a
// slice reports more work than kBackgroundBytesPerSecond allows for.
inline constexpr Duration kMinBackgroundGap = std::chrono::milliseconds(100);
inline constexpr int64_t kBackgroundBytesPerSecond = 8 * 1024 * 1024;

class Coordinator {
 public:
  // On the process's real clock.
  Coordinator();
  // On `clock`, which must outlive the coordinator (tests pass a FakeClock).
  explicit Coordinator(Clock& clock);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Waits until the caller holds the single foreground slot (or ctx ends:
  // then ctx's error, holding nothing). The caller counts as a running
  // foreground preparation until the returned release runs, which wakes the
  // background slices waiting for it. Every release acts once.
  Result<std::function<void()>> Foreground(const Context& ctx);

  // Whether a foreground preparation runs.
  bool ForegroundActive() const;
  // Foreground preparations running now (0 or 1).
  int ActiveForeground() const;
  // Waits until no foreground preparation runs or ctx ends.
  Error WaitForegroundIdle(const Context& ctx);

  // One background slice: waits while a foreground preparation runs, until
  // the pacing time of the previous slice has passed and until the single
  // background slot is free. The release takes the slice's cost (bytes of
  // work done; negative counts as 0) and sets the next slice's earliest
  // start to now plus the larger of 100 ms and the cost at 8 MiB per second.
  // `override_foreground` lets the slice start while foreground work runs.
  // Every wait ends with ctx's error, holding nothing.
  Result<std::function<void(int64_t cost)>> BackgroundSlice(const Context& ctx, bool override_foreground);
  // The same, except that while a foreground preparation runs (and there is
  // no override) it fails at once with ErrForegroundActive.
  Result<std::function<void(int64_t cost)>> BackgroundSliceYielding(const Context& ctx, bool override_foreground);
  // A slice without override that does not yield, released with cost 0.
  Result<std::function<void()>> Background(const Context& ctx);

  // What readers carrying this coordinator have read: one call of `bytes`.
  void Meter(int64_t bytes);
  // A read refused because its context was done.
  void MeterCanceledRead();
  int64_t BytesRead() const;
  int64_t Reads() const;

  // The counters now.
  historywork::Diagnostics Diagnostics() const;

 private:
  Result<std::function<void(int64_t)>> backgroundSlice(const Context& ctx, bool override_foreground, bool yield);
  // Waits until `deadline` on the clock or until ctx ends.
  Error waitUntil(const Context& ctx, MonoTime deadline);

  Clock& clock_;
  Semaphore foreground_{1, "historywork.foreground"};
  Semaphore background_{1, "historywork.background"};
  mutable Mutex mu_{"historywork.mu", LockRank::kHistoryWork};
  int readers_ = 0;                                                           // guarded by mu_
  int background_taken_ = 0;                                                  // guarded by mu_
  std::shared_ptr<Notification> changed_ = std::make_shared<Notification>();  // guarded by mu_
  MonoTime background_ready_{};                                               // guarded by mu_
  std::atomic<int64_t> read_bytes_{0};
  std::atomic<uint64_t> read_calls_{0};
  std::atomic<uint64_t> canceled_reads_{0};
  std::atomic<uint64_t> slices_{0};
  std::atomic<int64_t> last_slice_nanos_{0};
};

// The context value under which a coordinator travels to the readers.
inline const ContextKey<std::shared_ptr<Coordinator>> kCoordinatorKey{"historywork.coordinator"};
// A context derived from `parent` that carries the coordinator, so that
// Readers governed by it count into it.
Context WithCoordinator(const Context& parent, std::shared_ptr<Coordinator> coordinator);

// The byte source a Reader reads from: up to n bytes into buf, 0 at the end.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

inline constexpr size_t kReadChunk = 65536;

// A reader that refuses to read once its context has ended (counting the
// refusal on the context's coordinator, if any), asks its source for at most
// 64 KiB per call, and meters bytes and calls on that coordinator.
struct Reader {
  tw::Context Context;
  historywork::Source Source;
  int64_t Bytes = 0;

  Result<size_t> Read(char* buf, size_t n);
};

}  // namespace tw::historywork
