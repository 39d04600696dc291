/*
 * Takes one variable through being unset, empty, set and removed again, then tries names that must
 * be refused.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::env {
namespace {

TEST(EnvironmentTest, SetLookupUnset) {
  const char* name = "TW_ENVIRONMENT_TEST_VARIABLE";
  // An Error tests true when it holds a failure. Unsetting first clears a value inherited from
  // outside.
  ASSERT_FALSE(Unset(name));
  EXPECT_FALSE(Lookup(name).has_value());
  EXPECT_EQ(Get(name), "");

  ASSERT_FALSE(Set(name, ""));
  ASSERT_TRUE(Lookup(name).has_value());
  EXPECT_EQ(*Lookup(name), "");

  ASSERT_FALSE(Set(name, "a b=c"));
  EXPECT_EQ(Get(name), "a b=c");
  EXPECT_STREQ(std::getenv(name), "a b=c");
  // Setting the same value again leaves the stored string alone.
  const char* before = std::getenv(name);
  ASSERT_FALSE(Set(name, "a b=c"));
  // Compares the pointers, not the texts: equal addresses show that nothing was rewritten.
  EXPECT_EQ(std::getenv(name), before);

  ASSERT_FALSE(Unset(name));
  EXPECT_FALSE(Lookup(name).has_value());
  EXPECT_FALSE(Unset(name));
}

TEST(EnvironmentTest, RefusesBadNames) {
  EXPECT_TRUE(Set("", "x"));
  EXPECT_TRUE(Set("A=B", "x"));
  EXPECT_TRUE(Set(std::string_view("A\0B", 3), "x"));
  EXPECT_FALSE(Lookup("A=B").has_value());
}

}  // namespace
}  // namespace tw::env
