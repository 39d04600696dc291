#include "base/exit_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

#ifndef TW_EXIT_MEMORY_FREES

namespace {
// Read on every delete: a relaxed load, as a block freed just before or just
// after the call makes no difference.
std::atomic<bool> leave_to_exit{false};

inline void release(void* p) noexcept {
  if (!leave_to_exit.load(std::memory_order_relaxed)) std::free(p);
}
}  // namespace

namespace tw {
void LeaveMemoryToExit() {
  leave_to_exit.store(true, std::memory_order_relaxed);
}
}  // namespace tw

// The library's operator new takes its blocks from malloc (aligned ones from
// aligned_alloc), so free gives any of them back. These replace the
// library's deletes for the whole program once this file is linked in, which
// a call of LeaveMemoryToExit does.
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}

#else

namespace tw {
void LeaveMemoryToExit() {}
}  // namespace tw

#endif
