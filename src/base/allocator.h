// The process's allocator thresholds, fixed once for the process.
#pragma once

#include <cstddef>

namespace tw {

// How the allocator keeps freed memory.
struct AllocatorLimits {
  // Blocks of this many bytes and more are mapped on their own and unmapped
  // when freed. glibc starts at 128 KiB but raises the bound (up to 32 MiB)
  // after the first such block is freed, and from then on large freed blocks
  // stay in the arena that held them. 0 leaves both thresholds to glibc,
  // which keeps its own raising of the bound.
  size_t mmap_threshold = 1 << 20;
  // Free memory at an arena's top beyond this many bytes goes back to the
  // system (glibc's own starting value).
  size_t trim_threshold = 128 << 10;
  // At most this many arenas; 0 leaves glibc's bound (8 per core), where each
  // thread that allocates may take an arena of its own and keep what it freed.
  int max_arenas = 0;
};

// Sets the limits for the process. The thresholds and the arena bound are
// each set by the first call that gives them, so the program's choice at
// start stands against a library's later one. Limits set
// through the environment (GLIBC_TUNABLES, MALLOC_*_) are left as they are,
// each group on its own: the thresholds together, the arena bound alone.
// Does nothing off glibc.
void FixAllocatorLimits(const AllocatorLimits& limits);

}  // namespace tw
