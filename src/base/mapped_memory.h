#pragma once

// Memory for a compressor's short-lived work buffers: blocks of
// kMappedBlockFrom bytes or more are mapped on their own and unmapped when
// freed, outside the allocator; smaller ones come from it. A compressor's
// context (hundreds of kilobytes, most of it one block) made and dropped
// again and again while longer-lived blocks come and go around it would
// leave holes in the allocator's arenas that smaller blocks then split, so
// that the next context extends the arena again; mapped blocks also do not
// raise glibc's mapping threshold when they go.
//
// The two functions have the shape of an allocator pair taking an opaque
// pointer (unused), as Zstandard's ZSTD_customMem wants.

#include <cstddef>

namespace tw {

inline constexpr size_t kMappedBlockFrom = 64 << 10;

// A block of `size` bytes aligned for any type, or null.
void* MapWorkBlock(void* opaque, size_t size);
// Frees a block of MapWorkBlock; null does nothing.
void UnmapWorkBlock(void* opaque, void* address);

}  // namespace tw
