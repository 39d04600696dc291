#include "turnevent/spill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_home.h"

namespace tw::turnevent {
namespace {

// Texts come back exactly; the space of released ones goes back to the file
// system as the oldest are released, and all of it once none is held.
TEST(SpillFileTest, TextsReadBackAndReleasedSpaceIsGivenBack) {
  tw::testing::TempDir tmp;
  std::unique_ptr<SpillFile> f = SpillFile::Open(tmp.path());
  ASSERT_NE(f, nullptr);
  std::vector<std::pair<uint64_t, std::string>> held;
  for (int i = 0; i < 200; ++i) {
    std::string text(22000 + i * 37, static_cast<char>('a' + i % 26));
    text[0] = '"';
    text.back() = static_cast<char>(i);
    std::optional<uint64_t> at = f->Put(text);
    ASSERT_TRUE(at.has_value());
    held.emplace_back(*at, std::move(text));
  }
  const uint64_t full = f->AllocatedBytes();
  EXPECT_GE(full, f->HeldBytes() / 2);  // a compressing file system may take less

  // The oldest 150 go; their neighbours stay intact.
  for (size_t i = 0; i < 150; ++i) f->Release(held[i].first, held[i].second.size());
  for (size_t i = 150; i < held.size(); ++i) {
    std::optional<std::string> back = f->Get(held[i].first, held[i].second.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, held[i].second) << i;
  }
  EXPECT_LT(f->AllocatedBytes(), full / 2);

  for (size_t i = 150; i < held.size(); ++i) f->Release(held[i].first, held[i].second.size());
  EXPECT_EQ(f->HeldBytes(), 0u);
  EXPECT_EQ(f->AllocatedBytes(), 0u);
  // It starts again at the beginning.
  std::optional<uint64_t> at = f->Put("again");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, 0u);
  EXPECT_EQ(f->Get(0, 5).value_or(""), "again");
  EXPECT_FALSE(f->Get(0, 6).has_value());
}

TEST(SpillFileTest, NoFileWithoutAUsableDirectory) {
  tw::testing::TempDir tmp;
  tmp.WriteFile("plain", "x");
  EXPECT_EQ(SpillFile::Open(""), nullptr);
  EXPECT_EQ(SpillFile::Open(tmp.Join("plain")), nullptr);
  EXPECT_EQ(SpillFile::Open(tmp.Join("missing/deeper")), nullptr);
}

}  // namespace
}  // namespace tw::turnevent
