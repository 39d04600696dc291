/*
 * Checks the exact bytes written for three rows: the clear and home sequences come first, then one
 * newline for each row.
 */
#include "cli/chat_start.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/temp_home.h"

namespace tw::cli {
namespace {

TEST(ChatStart, NativeScrollbackStartsAtTheFootOfAClearedScreen) {
  testing::TempDir dir;
  std::FILE* f = std::fopen(dir.Join("out").c_str(), "w");
  ASSERT_NE(f, nullptr);
  prepareNativeScrollback(f, 3);
  std::fclose(f);
  EXPECT_EQ(dir.ReadFile("out"), "\x1b[2J\x1b[H\n\n\n");
}

}  // namespace
}  // namespace tw::cli
