/*
 * Shares the indices below n among the caller and its helper threads through one atomic counter,
 * so that each index is handed out once.
 */
#include "base/index_threads.h"

#include <atomic>
#include <system_error>
#include <vector>

#include "base/process_threads.h"

namespace tw {

void ForEachIndexOnThreads(size_t n, size_t threads, size_t parallel_min, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  std::vector<ProcessThread> helpers;
  if (n >= parallel_min) {
    for (size_t t = 1; t < threads; t++) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads that started, and this one, do it all
      }
    }
  }
  work();
  // The helpers use next and fn by reference, so they must end before this frame does.
  for (ProcessThread& t : helpers) t.join();
}

}  // namespace tw
