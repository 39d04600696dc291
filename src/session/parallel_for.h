#pragma once

// Spreads independent pieces of one call's work (frames of a log, commits of
// a fork) over a few threads of the call's own, joined before it returns.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tw::session {

// The machine's processors, counted once: the C library reads a file of
// /sys at each count, and every encoded or read batch of commits asks.
inline size_t machineProcessors() {
  static const size_t n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

// How many threads to use for n pieces of which each thread should take at
// least `per_thread`: at most `max_threads` and the machine's processors.
inline size_t parallelWorkers(size_t n, size_t per_thread, size_t max_threads = 8) {
  const size_t hw = machineProcessors();
  return std::max<size_t>(1, std::min({n / std::max<size_t>(per_thread, 1), max_threads, hw}));
}

// Runs work(i, worker) for every i in [0, n) on `workers` threads (the
// caller's among them); worker is in [0, workers) and names the thread, so
// that each can use state of its own. Pieces are taken in order.
template <typename F>
void parallelFor(size_t n, size_t workers, F&& work) {
  std::atomic<size_t> next{0};
  auto run = [&](size_t worker) {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed))
      work(i, worker);
  };
  if (workers <= 1 || n <= 1) {
    run(0);
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(run, t);
  run(0);
}

}  // namespace tw::session
