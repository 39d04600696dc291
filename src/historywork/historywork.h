#pragma once

// Coordination of history work in one process: history preparation that a
// user waits for (a foreground reader) takes priority over background
// history maintenance, and readers of history sources are metered.
//
// Threads: a Coordinator is shared by any number of tasks; all its state is
// under one mutex. A Reader belongs to one task at a time.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace tw::historywork {

class Coordinator {
 public:
  Coordinator() = default;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Waits until the caller holds the single foreground token (or ctx ends:
  // then ctx's error). The caller counts as an active foreground reader
  // until the returned release runs; release takes effect once however often
  // it is called.
  Result<std::function<void()>> Foreground(const Context& ctx);

  // Foreground readers counted now; background maintenance gives way while
  // this is above zero.
  int ActiveForeground() const;
  // Waits until no foreground reader is counted or ctx ends.
  Error WaitForegroundIdle(const Context& ctx);

  // What readers carrying this coordinator have read.
  void Meter(int64_t bytes);
  int64_t BytesRead() const;
  int64_t Reads() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool token_held_ = false;  // guarded by mu_
  int active_ = 0;           // guarded by mu_
  int64_t bytes_ = 0;        // guarded by mu_
  int64_t reads_ = 0;        // guarded by mu_
};

// The context value under which a coordinator travels to the readers.
inline const ContextKey<std::shared_ptr<Coordinator>> kCoordinatorKey{"historywork.coordinator"};
Context WithCoordinator(const Context& parent, std::shared_ptr<Coordinator> coordinator);

// The byte source a Reader reads from: up to n bytes into buf, 0 at the end.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

inline constexpr size_t kReadChunk = 65536;

// A reader that fails with the context's error once the context has ended,
// reads at most 64 KiB per call from its source, and meters bytes and calls
// on the coordinator carried by the context, if any.
struct Reader {
  tw::Context Context;
  historywork::Source Source;
  int64_t Bytes = 0;

  Result<size_t> Read(char* buf, size_t n);
};

}  // namespace tw::historywork
