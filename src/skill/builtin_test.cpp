/*
 * Checks the built-in skill list and its widening with code-graph tools. One test pins the order
 * of the names and selected fields of the records. The other fills a registry with stub tools,
 * derives the extra names from it, passes them to WithCodeGraphTools, and then checks repeated use
 * and the skills that must stay as they are.
 */
#include "skill/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tool/registry.h"

namespace tw::skill {
namespace {

using ::testing::ElementsAre;

// Stub whose name and read-only flag are chosen by the test, the two properties CodeGraphReadTools
// filters on. The other overrides return fixed filler values.
class namedTool : public tool::Tool {
 public:
  namedTool(std::string name, bool read_only) : name_(std::move(name)), read_only_(read_only) {}
  std::string Description() const override { return "t"; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string(); }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  bool read_only_;
};

// Fetches a record from a new list, so a test may alter it freely. An unknown name is recorded as
// a failure and yields an empty Skill; ADD_FAILURE is used because the fatal gtest macros need a
// function returning void.
Skill builtin(std::string_view name) {
  for (Skill& s : builtinSkills()) {
    if (s.Name == name) return s;
  }
  ADD_FAILURE() << name;
  return {};
}

TEST(BuiltinSkillsTest, TheTableOfBuiltins) {
  std::vector<std::string> order;
  for (const Skill& s : builtinSkills()) {
    order.push_back(s.Name);
    EXPECT_EQ(s.Scope, "builtin") << s.Name;
    EXPECT_FALSE(s.Body.empty()) << s.Name;
  }
  // Compares the whole sequence, so adding, removing or moving a built-in means updating this
  // line.
  EXPECT_THAT(order, ElementsAre("init", "explore", "research", "install-capability", "review", "security-review",
                                 "test", "tarnwick-guide"));
  Skill explore = builtin("explore");
  EXPECT_EQ(explore.RunAs, "subagent");
  EXPECT_EQ(explore.Path, "(builtin)");
  EXPECT_EQ(explore.AutoUse, "suggest");
  EXPECT_EQ(explore.Invocation, "");
  EXPECT_THAT(explore.AllowedTools, ElementsAre("read_file", "ls", "glob", "grep", "code_index"));
  EXPECT_TRUE(builtin("research").NeedsFreshData);
  EXPECT_TRUE(builtin("security-review").ReadOnly);
  EXPECT_EQ(builtin("security-review").AllowedTools, builtin("review").AllowedTools);
  EXPECT_EQ(builtin("test").Triggers.back(), "ci 失败");
  Skill guide = builtin("tarnwick-guide");
  EXPECT_EQ(guide.Path, "(builtin:tarnwick-guide/SKILL.md)");
  EXPECT_EQ(guide.RunAs, "inline");
  // Each call hands out a new list.
  std::vector<Skill> a = builtinSkills();
  a[0].Triggers.clear();
  EXPECT_FALSE(builtinSkills()[0].Triggers.empty());
}

TEST(BuiltinSkillsTest, CodeGraphWidening) {
  tool::Registry reg;
  reg.Add(std::make_shared<namedTool>("codegraph_callers", true));
  reg.Add(std::make_shared<namedTool>("mcp__codegraph__impact", true));
  // Has a matching prefix but is not read-only, so it must be absent from the extra names below.
  reg.Add(std::make_shared<namedTool>("codegraph_write", false));
  const std::vector<std::string> extra = CodeGraphReadTools(&reg);
  EXPECT_THAT(extra, ElementsAre("codegraph_callers", "mcp__codegraph__impact"));
  EXPECT_TRUE(CodeGraphReadTools(nullptr).empty());
  Skill widened = WithCodeGraphTools(extra, builtin("explore"));
  EXPECT_THAT(widened.AllowedTools, ElementsAre("read_file", "ls", "glob", "grep", "code_index", "codegraph_callers",
                                                "mcp__codegraph__impact"));
  // The input already holds both names and the hint, so each duplicate check has to hold for the
  // results to match.
  Skill twice = WithCodeGraphTools(extra, widened);
  EXPECT_EQ(twice.Body, widened.Body);
  EXPECT_EQ(twice.AllowedTools, widened.AllowedTools);
  EXPECT_NE(widened.Body.find(kCodeGraphHint), std::string::npos);
  // A project skill of the same name, an inline built-in and an empty list stay.
  Skill project = builtin("review");
  // Only the scope differs from the real built-in, which tests the scope condition apart from the
  // name condition.
  project.Scope = "project";
  EXPECT_EQ(WithCodeGraphTools(extra, project), project);
  EXPECT_EQ(WithCodeGraphTools(extra, builtin("init")), builtin("init"));
  // The list has one entry, but it is blank and disappears in normalisation, so neither a tool nor
  // the hint is added.
  EXPECT_EQ(WithCodeGraphTools({" "}, builtin("explore")), builtin("explore"));
}

}  // namespace
}  // namespace tw::skill
