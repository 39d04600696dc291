#include "base/mapped_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tw {
namespace {

// Blocks on either side of the mapping threshold are whole, aligned and
// kept apart while several are live, and each is freed the way it was
// taken (a block freed the wrong way would crash or be reported by the
// sanitiser); freeing null does nothing.
TEST(MappedMemoryTest, BlocksOfEverySizeAreUsableAndFreedTheirWay) {
  std::vector<std::pair<unsigned char*, size_t>> live;
  for (size_t size : {size_t{1}, size_t{24}, kMappedBlockFrom - 65, kMappedBlockFrom - 64, kMappedBlockFrom,
                      kMappedBlockFrom + 1, size_t{1} << 20, (size_t{3} << 20) + 17}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(MapWorkBlock(nullptr, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, static_cast<int>(live.size() + 1), size);
    live.emplace_back(p, size);
  }
  for (size_t i = 0; i < live.size(); ++i) {
    const auto [p, size] = live[i];
    EXPECT_EQ(p[0], i + 1);
    EXPECT_EQ(p[size - 1], i + 1);
    UnmapWorkBlock(nullptr, p);
  }
  UnmapWorkBlock(nullptr, nullptr);
}

}  // namespace
}  // namespace tw
