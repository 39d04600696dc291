/*
 * Checks profile resolution, the narrowing of tool lists, the child registries built from them,
 * and the order of model and effort choices. Stub tools fill real registries, and the expected
 * lists depend on the order in which they were added. Error cases compare exact message texts, so
 * rewording a message breaks them.
 */
#include "agent/subagent_profiles.h"

#include <gtest/gtest.h>

#include "agent/subagent_registry.h"
#include "skill/skill.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::agent {
namespace {

// A stub whose instances differ in name alone; they report read-only, and Execute returns an empty
// text.
class NamedTool : public tool::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return name_; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string(); }

 private:
  std::string name_;
};

using Names = std::vector<std::string>;

TEST(SubagentProfilesTest, FromSkillAndResolution) {
  skill::Skill s;
  s.Name = " review ";
  s.Body = "body";
  s.AllowedTools = {"grep"};
  ProfileDefinition d = ProfileFromSkill(s);
  EXPECT_TRUE(d.NamedBuiltin);
  EXPECT_EQ(d.Name, " review ");
  EXPECT_FALSE(d.ReadOnly);
  // The built-in names are compared by case, so "Review" is an ordinary profile.
  s.Name = "Review";
  s.ReadOnly = true;
  EXPECT_FALSE(ProfileFromSkill(s).NamedBuiltin);
  EXPECT_TRUE(ProfileFromSkill(s).ReadOnly);

  // Leaves Name blank, so the first check below shows that resolution fills in the trimmed name.
  ProfileLookup lookup = [](const std::string& name) -> std::optional<ProfileDefinition> {
    if (name != "mine") return std::nullopt;
    ProfileDefinition p;
    p.Body = "b";
    return p;
  };
  EXPECT_EQ(ResolveProfileDefinition(lookup, " mine ")->Name, "mine");
  EXPECT_EQ(ResolveProfileDefinition(lookup, "other").error().Message(), "unknown profile \"other\"");
  EXPECT_EQ(ResolveProfileDefinition(lookup, " ").error().Message(), "profile name is required");
  EXPECT_EQ(ResolveProfileDefinition(nullptr, "mine").error().Message(),
            "profile resolution is not configured in this session");
}

TEST(SubagentProfilesTest, IntersectToolLists) {
  tool::Registry reg;
  for (const char* n : {"read_file", "grep", "bash", "glob"}) reg.Add(std::make_shared<NamedTool>(n));
  struct Case {
    const tool::Registry* registry;
    Names profile, call;
    Names want;
    std::string err;
  };
  const std::string empty = "tools intersection is empty: call tools are not within the profile allowlist";
  // The registry order is read_file, grep, bash, glob. In the third case "*" expands to those
  // four, so "nope" drops out and call order gives bash, grep. In the fourth there is no registry,
  // "*" stays plain text, and bash is left out while "*" matches itself.
  for (const Case& c : std::vector<Case>{
           {&reg, {"read_file", "grep"}, {"grep", "bash"}, {"grep"}, ""},
           {&reg, {"read_file", "grep"}, {"bash"}, {}, empty},
           {&reg, {"*"}, {"bash", "nope", "grep"}, {"bash", "grep"}, ""},
           {nullptr, {"*"}, {"bash", "*"}, {"*"}, ""},
           {&reg, {"g*"}, {" grep ", "grep", ""}, {"grep"}, ""},
           {&reg, {"grep"}, {" ", ""}, {}, "call tools must not be blank"},
           {&reg, {" "}, {"grep"}, {}, "profile tools must not be blank"},
           {&reg, {}, {}, {}, ""},
           {&reg, {}, {"bash", "bash"}, {"bash"}, ""},
           {&reg, {"grep", "grep"}, {}, {"grep"}, ""},
       }) {
    auto got = IntersectToolLists(c.registry, c.profile, c.call);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(SubagentProfilesTest, ChildRegistriesExpandPatternsInTheParentsOrder) {
  tool::Registry parent;
  for (const char* n : {"read_file", "grep", "glob", "list_dir"}) parent.Add(std::make_shared<NamedTool>(n));
  EXPECT_EQ(SubagentToolRegistryForDepthWithRuntime(&parent, {"*"}, 1)->Names(),
            (Names{"read_file", "grep", "glob", "list_dir"}));
  // "g*" adds grep and glob in the parent's order, read_file follows, and the last two entries
  // repeat names already taken.
  EXPECT_EQ(ReadOnlySubagentToolRegistryForDepthWithRuntime(&parent, {"g*", "read_file", "grep", "read_*"}, 1)->Names(),
            (Names{"grep", "glob", "read_file"}));
  // "[" does not compile as a pattern and adds nothing; "missing" has no pattern character and is
  // kept though unregistered.
  EXPECT_EQ(expandToolPatterns(&parent, {"[", "missing", "l?st_dir"}), (Names{"missing", "list_dir"}));
  EXPECT_TRUE(expandToolPatterns(nullptr, {"grep"}).empty());
}

TEST(SubagentProfilesTest, ModelAndEffortPrecedence) {
  // Model and effort are settled apart: the model is the trimmed configured value, the effort the
  // profile's, because the configured and call efforts are blank.
  EXPECT_EQ(ResolveModelEffort(" conf ", "", "call", "", "prof", "high", "def", "low"),
            std::make_pair(std::string("conf"), std::string("high")));
  // A configured model of spaces counts as blank, so the call's model is next.
  EXPECT_EQ(ResolveModelEffort(" ", "", "call", "", "prof", "", "def", "low"),
            std::make_pair(std::string("call"), std::string("low")));
  EXPECT_EQ(ResolveModelEffort("", "", "", "", "", "", "", ""), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace tw::agent
