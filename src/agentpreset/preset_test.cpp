#include "agentpreset/preset.h"

#include <gtest/gtest.h>

namespace tw::agentpreset {
namespace {

TEST(AgentPreset, NormalizeID) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "default"},
           {"   \t", "default"},
           {"default", "default"},
           {"  Reviewer \n", "reviewer"},
           {"DEFAULT", "default"},
           {"a-B-9", "a-b-9"},
       }) {
    EXPECT_EQ(NormalizeID(c.in), c.want) << "input: " << c.in;
  }
}

TEST(AgentPreset, DefaultIsBuiltinAndUnrestricted) {
  Preset p = Default();
  EXPECT_EQ(p.id, "default");
  EXPECT_EQ(p.name, "Default");
  EXPECT_EQ(p.scope, "builtin");
  EXPECT_TRUE(p.keep_coding);
  EXPECT_TRUE(p.include_runtime_context);
  EXPECT_FALSE(p.complete);
  EXPECT_FALSE(p.tools.has_value());
  EXPECT_TRUE(p.body.empty());
  EXPECT_TRUE(p.path.empty());
}

}  // namespace
}  // namespace tw::agentpreset
