#include "permissionpreset/permissionpreset.h"

#include <gtest/gtest.h>

namespace tw::permissionpreset {
namespace {

TEST(Preset, Normalisation) {
  struct Case {
    const char* name;
    const char* normalized;
    const char* with_default;
    bool valid;
  };
  const Case cases[] = {
      {"  WORKSPACE-Write ", "workspace-write", "workspace-write", true},
      {"danger-full-access", "danger-full-access", "danger-full-access", true},
      {"read-only", "read-only", "read-only", true},
      {"", "read-only", "workspace-write", false},
      {" ", "read-only", "workspace-write", false},
      {"workspace", "read-only", "read-only", false},
      {"full-access", "read-only", "read-only", false},
      {"allow", "read-only", "read-only", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Normalize(c.name), c.normalized) << c.name;
    EXPECT_EQ(NormalizeDefault(c.name), c.with_default) << c.name;
    EXPECT_EQ(Valid(c.name), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace tw::permissionpreset
