#include "permission/rule.h"

#include <gtest/gtest.h>

namespace tw::permission {
namespace {

TEST(ParseRuleTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    Rule rule;
  };
  const Case cases[] = {
      {"Bash", true, {"Bash", "", false}},
      {"  Bash(git status:*) ", true, {"Bash", "git status:*", false}},
      {"Bash()", true, {"Bash", "", false}},
      {"Read(\"a*b\")", true, {"Read", "a*b", true}},
      {"Read(\"\")", true, {"Read", "", true}},
      {"Read(\"a\"  )", true, {"Read", "a", true}},
      {"Read(\"a\" x)", true, {"Read", "\"a\" x", false}},
      {"Edit(src/*)", true, {"Edit", "src/*", false}},
      {"Bash(npm *)", false, {}},
      {"Grep(npm *)", true, {"Grep", "npm *", false}},
      {"Bash(ls", true, {"Bash(ls", "", false}},
      {"a=b", false, {}},
      {"Bash(x)=", true, {"Bash(x)=", "", false}},
      {"a=(b)", false, {}},
      {"Bash(FOO=1 ls)", true, {"Bash", "FOO=1 ls", false}},
      {"=Bash", true, {"=Bash", "", false}},
      {"Out-File", false, {}},
      {"(x)", false, {}},
      {"", false, {}},
      {"   ", false, {}},
  };
  for (const Case& c : cases) {
    std::optional<Rule> r = ParseRule(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.rule) << c.text;
    }
  }
}

}  // namespace
}  // namespace tw::permission
