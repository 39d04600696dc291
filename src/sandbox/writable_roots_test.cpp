#include "sandbox/writable_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::Contains;

TEST(WritableRootsTest, HoldsSystemAndHomeRoots) {
  tw::testing::TempHome home;
  std::vector<std::string> roots = DefaultWritableRoots();
  for (const char* want : {"/dev", "/dev/shm", "/tmp", "/var/tmp", "/private/tmp", "/private/var/folders"}) {
    EXPECT_THAT(roots, Contains(want));
  }
  for (const char* leaf : {"/.cache", "/.npm", "/.cargo", "/go", "/Library/Caches"}) {
    EXPECT_THAT(roots, Contains(home.home() + leaf));
  }
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(std::adjacent_find(roots.begin(), roots.end()), roots.end());
}

}  // namespace
}  // namespace tw::sandbox
