#include "skill/skillwatch/helper.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace tw::skill::skillwatch {
namespace {

TEST(SkillWatchHelper, OnlyExactlyOneMakesTheHelper) {
  struct Case {
    const char* value;  // nullptr: unset
    bool helper;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"true", false}, Case{"1 ", false},
                        Case{" 1", false}, Case{"11", false}, Case{"1", true}}) {
    if (c.value) {
      setenv(kHelperEnv, c.value, 1);
    } else {
      unsetenv(kHelperEnv);
    }
    EXPECT_EQ(MaybeRunHelper(), c.helper) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kHelperEnv);
}

}  // namespace
}  // namespace tw::skill::skillwatch
