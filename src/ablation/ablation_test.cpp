#include "ablation/ablation.h"

#include <gtest/gtest.h>

namespace tw::ablation {
namespace {

TEST(AblationTest, ZeroSetIsFull) {
  Set s;
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.Arm(), "full");
  EXPECT_EQ(s.String(), "none");
  for (const Module& m : KnownModules()) EXPECT_FALSE(s.Off(m)) << m;
}

TEST(AblationTest, ArmAndStringFollowCanonicalOrder) {
  Set s = Set::Of({"planner", "evidence"});
  EXPECT_EQ(s.Arm(), "no-evidence+no-planner");
  EXPECT_EQ(s.String(), "evidence,planner");
  EXPECT_TRUE(s.Off("planner"));
  EXPECT_FALSE(s.Off("subagent"));
  Set copy = s;
  EXPECT_EQ(copy.Arm(), s.Arm());

  EXPECT_EQ(Set::Of(KnownModules()).Arm(),
            "no-evidence+no-planner+no-subagent+no-retrieval+no-compaction+no-full-fold");
}

TEST(AblationTest, Parse) {
  struct Case {
    std::string text;
    std::string arm;
  };
  for (const Case& c : std::vector<Case>{
           {"", "full"},
           {"  NONE ", "full"},
           {" , ,", "full"},
           {"All", "no-evidence+no-planner+no-subagent+no-retrieval+no-compaction+no-full-fold"},
           {"planner, subagent,planner", "no-planner+no-subagent"},
           {"FULL-FOLD  Compaction", "no-compaction+no-full-fold"},
       }) {
    Result<Set> s = Parse(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->Arm(), c.arm) << c.text;
  }
  Result<Set> bad = Parse("planner,Memory,other");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unknown ablation module \"Memory\" (want evidence, planner, subagent, retrieval, compaction, full-fold, "
            "or none/all)");
}

}  // namespace
}  // namespace tw::ablation
