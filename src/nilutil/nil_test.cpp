/*
 * Checks IsNil from both sides: handles that are absent or refer to nothing are nil, while plain
 * values are not, whatever they contain.
 */
#include "nilutil/nil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::nilutil {
namespace {

struct Collaborator {
  std::function<void()> fn;
  bool IsNil() const { return !fn; }
};

struct Plain {
  int* p = nullptr;
};

TEST(IsNilTest, AbsentAndNullReferencesAreNil) {
  int x = 1;
  int* null_ptr = nullptr;
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(null_ptr));
  EXPECT_FALSE(IsNil(&x));
  EXPECT_TRUE(IsNil(std::shared_ptr<int>()));
  // The pointee is 0, but int has no IsNil hook, so only the pointer decides.
  EXPECT_FALSE(IsNil(std::make_shared<int>(0)));
  EXPECT_TRUE(IsNil(std::unique_ptr<int>()));
  EXPECT_TRUE(IsNil(std::function<void()>()));
  EXPECT_FALSE(IsNil(std::function<void()>([] {})));
  EXPECT_TRUE(IsNil(std::optional<int>()));
  // The optional is engaged; IsNil looks at its content and finds a null pointer.
  EXPECT_TRUE(IsNil(std::optional<int*>(nullptr)));
  EXPECT_FALSE(IsNil(std::optional<int>(0)));
  EXPECT_TRUE(IsNil(std::any()));
}

TEST(IsNilTest, PointeeThatStandsForNothingIsNil) {
  // The pointer is set, but fn is empty, so the pointee's own hook answers true.
  EXPECT_TRUE(IsNil(std::make_shared<Collaborator>()));
  EXPECT_FALSE(IsNil(std::make_shared<Collaborator>(Collaborator{[] {}})));
}

TEST(IsNilTest, OtherValuesAreNeverNil) {
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(std::vector<int>()));  // empty but present
  EXPECT_FALSE(IsNil(Plain{}));             // a record, whatever it holds
  EXPECT_FALSE(IsNil(false));
}

}  // namespace
}  // namespace tw::nilutil
