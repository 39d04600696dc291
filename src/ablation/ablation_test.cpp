/*
 * Checks the way from text through Parse to Arm: letter case, blanks, repeats and input order must
 * not change the label.
 */
#include "ablation/ablation.h"

#include "gtest/gtest.h"

namespace tw::ablation {
namespace {

TEST(Ablation, Parse) {
  struct Case {
    std::string text, arm;
  } cases[] = {
      {"", "full"},
      {"  NONE ", "full"},
      {"All", "no-evidence+no-planner+no-subagent+no-retrieval+no-compaction+no-full-fold"},
      {"subagent,planner", "no-planner+no-subagent"},
      {"planner subagent, planner", "no-planner+no-subagent"},
      {"PLANNER", "no-planner"},
      {" , ,", "full"},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.text);
    ASSERT_TRUE(s.ok()) << c.text;
    EXPECT_EQ(s->Arm(), c.arm) << c.text;
  }
  // The words none and all count only as the whole text; inside a list they are unknown names.
  for (const char* bad : {"planner,none", "all planner", "plannr"}) EXPECT_FALSE(Parse(bad).ok()) << bad;
  // The message quotes the name as typed, capital included, although matching is done in lower
  // case.
  EXPECT_EQ(Parse("Plannr").error().Message(),
            "unknown ablation module \"Plannr\" (want evidence, planner, subagent, retrieval, compaction, full-fold, "
            "or none/all)");
}

}  // namespace
}  // namespace tw::ablation
