/*
 * Runs a table of titles through IncreaseFork and compares each result with the wanted next title,
 * from plain and numbered titles to blank ones.
 */
#include "sessiontitle/fork.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::sessiontitle {
namespace {

TEST(IncreaseForkTest, Table) {
  // Twenty nines exceed a 64-bit integer, so that row passes only if the carry runs through the
  // digits as text.
  const std::string nines(20, '9');
  const std::string one_and_zeros = "1" + std::string(20, '0');
  struct Case {
    std::string title;
    std::string want;
  } cases[] = {
      {"Plan", "Plan (1)"},
      {"Plan (1)", "Plan (2)"},
      {"Plan (9)", "Plan (10)"},
      {"Plan (007)", "Plan (8)"},
      {"Plan (" + nines + ")", "Plan (" + one_and_zeros + ")"},
      {"Plan(2)", "Plan(2) (1)"},
      {"Plan ()", "Plan () (1)"},
      {"Plan (1) (2)", "Plan (1) (3)"},
      {"Plan (0)", "Plan (1)"},
      {"Plan (000)", "Plan (1)"},
      {"计划（3）", "计划（4）"},
      {"计划 （3）", "计划 （4）"},
      {"计划（99）", "计划（100）"},
      {" (5)", "(5) (1)"},
      {"  Plan (4)  ", "Plan (5)"},
      {"", ""},
      {" \t\n ", ""},
      {"Plan\nnotes (3)", "Plan\nnotes (3) (1)"},
      {"计划\n（3）", "计划\n（3） (1)"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(IncreaseFork(c.title), c.want) << "title: " << c.title;
}

}  // namespace
}  // namespace tw::sessiontitle
