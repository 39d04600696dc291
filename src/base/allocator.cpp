/*
 * Passes the given limits to glibc's mallopt, unless the environment already tunes the same group.
 */
#include "base/allocator.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tw {
namespace {

#if defined(__GLIBC__)
// Only the presence of a setting counts, not its value, so even an empty variable stops the
// change.
bool Tuned(const char* tunable, const char* variable) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return (tunables != nullptr && std::strstr(tunables, tunable) != nullptr) || std::getenv(variable) != nullptr;
}
#endif

}  // namespace

void FixAllocatorLimits(const AllocatorLimits& limits) {
#if defined(__GLIBC__)
  // Each group is fixed by the first call that sets it.
  static std::once_flag thresholds_once, arenas_once;
  // A zero skips the once flag without using it up, so a later call can still set the group.
  if (limits.mmap_threshold > 0) {
    std::call_once(thresholds_once, [&] {
      if (Tuned("glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_") ||
          Tuned("glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_")) {
        return;
      }
      // Setting either threshold turns off glibc's own adjusting, so the two are set or left
      // together.
      mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits.mmap_threshold));
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits.trim_threshold));
    });
  }
  if (limits.max_arenas > 0) {
    std::call_once(arenas_once, [&] {
      if (!Tuned("glibc.malloc.arena_max", "MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, limits.max_arenas);
    });
  }
#else
  (void)limits;
#endif
}

}  // namespace tw
