#include "base/mapped_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace tw {

namespace {

// Each block starts with its whole size; the header keeps the caller's
// part aligned as the allocator's blocks are.
constexpr size_t kHeader = 64;

}  // namespace

void* MapWorkBlock(void*, size_t size) {
  const size_t total = size + kHeader;
  void* p = nullptr;
  if (total < kMappedBlockFrom) {
    p = std::malloc(total);
    if (p == nullptr) return nullptr;
  } else {
    p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  }
  *static_cast<size_t*>(p) = total;
  return static_cast<char*>(p) + kHeader;
}

void UnmapWorkBlock(void*, void* address) {
  if (address == nullptr) return;
  char* base = static_cast<char*>(address) - kHeader;
  const size_t total = *reinterpret_cast<size_t*>(base);
  if (total < kMappedBlockFrom) {
    std::free(base);
  } else {
    ::munmap(base, total);
  }
}

}  // namespace tw
