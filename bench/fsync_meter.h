#pragma once

// The fsyncs of a benchmark program, split out of its figures: including
// this header (in one source file of the program) puts its own fsync and
// fdatasync in front of the C library's. Every call is counted and its wait added up;
// while skipping is on, a call returns at once without flushing, so the
// same work is measured without the disk's flushes. Calls of every thread
// count.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tw::bench {

struct FsyncMeter {
  std::atomic<bool> skip{false};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> wait_ns{0};
};

inline FsyncMeter& Fsyncs() {
  static FsyncMeter m;
  return m;
}

}  // namespace tw::bench

namespace tw::bench::internal {

inline int meteredSync(long call, int fd) {
  FsyncMeter& m = Fsyncs();
  m.calls.fetch_add(1, std::memory_order_relaxed);
  if (m.skip.load(std::memory_order_relaxed)) return 0;
  const auto start = std::chrono::steady_clock::now();
  const int r = static_cast<int>(::syscall(call, fd));
  m.wait_ns.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
      std::memory_order_relaxed);
  return r;
}

}  // namespace tw::bench::internal

extern "C" int fsync(int fd) {
  return tw::bench::internal::meteredSync(SYS_fsync, fd);
}

// SQLite flushes its databases with fdatasync.
extern "C" int fdatasync(int fd) {
  return tw::bench::internal::meteredSync(SYS_fdatasync, fd);
}
