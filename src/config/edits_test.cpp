/*
 * Tests the edit operations of Config on values in memory: providers and the model references that
 * name them, permission rules, skill paths and names, and the session experience. The usual
 * pattern is to make an edit, check its error or result, and then look at the changed fields.
 * Refused edits are followed in several tests by a check that the earlier state is still there.
 * Steps within a test build on each other, so reordering them changes what later checks see.
 */
#include "config/edits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/environment.h"
#include "config/tables.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an entry that passes validation unless a test spoils one field. With no key variable and
// a loopback address it also counts as usable when a fallback provider is chosen.
ProviderEntry Provider(std::string name, std::vector<std::string> models, std::string key_env = "") {
  ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = "http://127.0.0.1:1";
  p.models = std::move(models);
  p.api_key_env = std::move(key_env);
  return p;
}

std::vector<std::string> Names(const Config& cfg) {
  std::vector<std::string> out;
  for (const ProviderEntry& p : cfg.providers) out.push_back(p.name);
  return out;
}

TEST(ProviderEditsTest, UpsertValidatesAndReplacesInPlace) {
  Config cfg;
  ASSERT_FALSE(cfg.UpsertProvider(Provider("a", {"m"})));
  ASSERT_FALSE(cfg.UpsertProvider(Provider("b", {"m"})));
  // The second "a" takes the place of the first, so the order stays a, b and the models become n.
  // The effort "OFF" is stored as an empty string.
  ProviderEntry a2 = Provider("a", {"n"});
  a2.effort = "OFF";
  ASSERT_FALSE(cfg.UpsertProvider(a2));
  // Names are matched untrimmed here: " a" is not "a" and is appended as a third entry.
  ASSERT_FALSE(cfg.UpsertProvider(Provider(" a", {"m"})));
  EXPECT_THAT(Names(cfg), ElementsAre("a", "b", " a"));
  EXPECT_THAT(cfg.providers[0].models, ElementsAre("n"));
  EXPECT_EQ(cfg.providers[0].effort, "");

  // Each entry breaks one rule and is otherwise valid, so the message shows which check refused
  // it. Models that are all blank count as no model.
  const std::pair<ProviderEntry, const char*> bad[] = {
      {Provider(" ", {"m"}), "provider: name is required"},
      {[] {
         ProviderEntry p = Provider("x", {"m"});
         p.kind = " ";
         return p;
       }(),
       "provider \"x\": kind is required"},
      {Provider("x", {" ", ""}), "provider \"x\": model is required"},
      {Provider("x", {"m"}, "1KEY"), "provider \"x\": api_key_env \"1KEY\" is not a valid environment variable name"},
  };
  for (const auto& [entry, want] : bad) EXPECT_EQ(cfg.UpsertProvider(entry).Message(), want);
  // Refused entries leave the list as it was, with the three from above.
  EXPECT_EQ(cfg.providers.size(), 3u);
}

// The resolved key, its source and the vision override belong to the key variable, while the
// persisted currency belongs to the entry and survives a change of variable.
TEST(ProviderEditsTest, PreservingRuntimeFollowsTheKeyVariable) {
  Config cfg;
  ProviderEntry old = Provider("a", {"m"}, "A_KEY");
  old.persisted_official_currency = "CNY";
  old.resolved_api_key = "secret";
  old.resolved_source.kind = "credentials";
  old.vision_override = true;
  cfg.providers = {old};
  // The variable names are compared trimmed, so " A_KEY " is still A_KEY and the resolved values
  // stay.
  ASSERT_FALSE(cfg.UpsertProviderPreservingRuntime(Provider("a", {"m"}, " A_KEY ")));
  EXPECT_EQ(cfg.providers[0].resolved_api_key, "secret");
  EXPECT_EQ(cfg.providers[0].vision_override, std::optional<bool>(true));
  // A key resolved from A_KEY must not be used for an entry that now names B_KEY, so the resolved
  // values are dropped.
  ASSERT_FALSE(cfg.UpsertProviderPreservingRuntime(Provider("a", {"m"}, "B_KEY")));
  EXPECT_EQ(cfg.providers[0].persisted_official_currency, "CNY");
  EXPECT_EQ(cfg.providers[0].resolved_api_key, "");
  EXPECT_EQ(cfg.providers[0].resolved_source.kind, "");
  EXPECT_EQ(cfg.providers[0].vision_override, std::nullopt);
}

TEST(ProviderEditsTest, RemoveRetargetsReferences) {
  Config cfg;
  // Only p offers "only-p", so the bare model name in default_model is a reference to p even
  // though it does not name the provider.
  cfg.providers = {Provider("p", {"m", "only-p"}), Provider("q", {"x"})};
  cfg.default_model = "only-p";
  cfg.agent.planner_model = "p/any";
  cfg.agent.vision_model = "p";
  cfg.agent.web_search_model = "p/m";
  cfg.agent.subagent_models = {{"r", "p"}};
  // The name is trimmed before the search. References then move to q, the provider that is left,
  // even "p/any", whose model p never listed.
  ASSERT_FALSE(cfg.RemoveProvider(" p "));
  EXPECT_THAT(Names(cfg), ElementsAre("q"));
  EXPECT_EQ(cfg.default_model, "q");
  EXPECT_EQ(cfg.agent.planner_model, "q");
  // Not every reference moves to the fallback: the vision model is cleared, and the web search
  // model keeps its old value.
  EXPECT_EQ(cfg.agent.vision_model, "");
  EXPECT_EQ(cfg.agent.web_search_model, "p/m");
  EXPECT_EQ(cfg.agent.subagent_models.at("r"), "q");
  EXPECT_EQ(cfg.RemoveProvider("zz").Message(), "remove provider: no provider \"zz\"");

  // The last usable provider named by default_model stays.
  const Config before = cfg;
  // default_model is "q" by now and no other provider could take over, so the removal is refused
  // as a whole.
  EXPECT_EQ(cfg.RemoveProvider("q").Message(),
            "remove provider: \"q\" is referenced by default_model and no other configured provider exists");
  EXPECT_THAT(Names(cfg), ElementsAre("q"));
  EXPECT_EQ(cfg.default_model, before.default_model);

  // Not referenced by default_model: removed, references cleared.
  cfg.default_model = "";
  // With default_model empty nothing blocks the removal. There is no fallback, so the subagent
  // model becomes empty and the role that pointed at q is erased from the map.
  cfg.agent.subagent_model = "q/x";
  ASSERT_FALSE(cfg.RemoveProvider("q"));
  EXPECT_THAT(cfg.providers, IsEmpty());
  EXPECT_EQ(cfg.agent.subagent_model, "");
  EXPECT_THAT(cfg.agent.subagent_models, IsEmpty());
}

TEST(ProviderEditsTest, RemovalFallbackNeedsAKeyAndAModel) {
  tw::testing::TempHome home;
  // The variable must not be set in the environment, or the first entry would have a key and win.
  ASSERT_FALSE(env::Unset("TW_EDITS_KEY"));
  Config cfg;
  cfg.providers = {Provider("nokey", {"m"}, "TW_EDITS_KEY"), Provider("nomodel", {}), Provider("ok", {"m"})};
  cfg.providers[0].base_url = "https://api.openai.com/v1";
  // The first entry lacks its key and the second has no model, so the third is chosen. The
  // argument names a provider to leave out; with "ok" left out nothing usable remains and the
  // result is empty.
  EXPECT_EQ(cfg.providerRemovalFallback(""), "ok");
  EXPECT_EQ(cfg.providerRemovalFallback("ok"), "");
}

TEST(ProviderEditsTest, RetargetAndReferenceTests) {
  EXPECT_TRUE(ModelRefsProvider(" p/anything ", "p"));
  EXPECT_TRUE(ModelRefsProvider("p", " p "));
  // Sharing leading letters is not enough: the part before the slash is "pp", not "p".
  EXPECT_FALSE(ModelRefsProvider("pp/m", "p"));
  EXPECT_FALSE(ModelRefsProvider("p", ""));
  Config cfg;
  cfg.providers = {Provider("a", {"m"}), Provider("b", {"m"})};
  cfg.default_model = "a/m";
  cfg.agent.guardian_model = "b";
  // A blank target clears the references to all the listed providers instead of redirecting them.
  cfg.RetargetProviderRefs({"a", "b"}, " ");
  EXPECT_EQ(cfg.default_model, "");
  EXPECT_EQ(cfg.agent.guardian_model, "");
}

TEST(RuleEditsTest, PermissionRules) {
  Config cfg;
  ASSERT_FALSE(cfg.AddPermissionRule("allow", " Bash(npm test) "));
  // The list name ignores letter case, and adding a rule that is already there succeeds without a
  // second copy.
  ASSERT_FALSE(cfg.AddPermissionRule("ALLOW", "Bash(npm test)"));
  EXPECT_THAT(cfg.permissions.allow, ElementsAre("Bash(npm test)"));
  EXPECT_EQ(cfg.AddPermissionRule("allow", "  ").Message(),
            "invalid permission rule \"\" (want \"ToolName\" or \"ToolName(glob)\")");
  EXPECT_EQ(cfg.AddPermissionRule("maybe", "Read").Message(),
            "unknown permission list \"maybe\" (want allow|ask|deny)");
  ASSERT_FALSE(cfg.AddPermissionRule("ask", "Read"));
  Result<bool> removed = cfg.RemovePermissionRule("ASK", " Read ");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  // Removing a rule that is not in the list is no error; the result only says false.
  removed = cfg.RemovePermissionRule("ask", "Read");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  ASSERT_FALSE(cfg.SetPermissionMode(" DENY "));
  EXPECT_EQ(cfg.permissions.mode, "deny");
  EXPECT_EQ(cfg.SetPermissionMode("").Message(), "permission mode \"\": must be ask|allow|deny");
}

TEST(RuleEditsTest, SkillPaths) {
  tw::testing::TempHome home;
  // Writing the file creates the skills directory, so there is something real for the link below
  // to resolve to.
  home.WriteFile("home/skills/.keep", "");
  const std::string abs = home.home() + "/skills";
  Config cfg;
  cfg.skills.excluded_paths = {abs};
  // The path is stored as typed, only trimmed, but compared in its canonical form. That is how
  // "~/skills" lifts the exclusion written as an absolute path.
  ASSERT_FALSE(cfg.AddSkillPath(" ~/skills "));
  EXPECT_THAT(cfg.skills.paths, ElementsAre("~/skills"));
  EXPECT_THAT(cfg.skills.excluded_paths, IsEmpty());
  ASSERT_FALSE(cfg.AddSkillPath(abs + "/"));
  EXPECT_EQ(cfg.skills.paths.size(), 1u);

  ASSERT_EQ(::symlink(abs.c_str(), (home.home() + "/link").c_str()), 0);
  // The link resolves to the directory already listed, so nothing is added.
  ASSERT_FALSE(cfg.AddSkillPath(home.home() + "/link"));
  EXPECT_EQ(cfg.skills.paths.size(), 1u);

  Result<bool> removed = cfg.RemoveSkillPath("/nowhere");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  ASSERT_FALSE(cfg.ExcludeSkillPath("/nowhere"));
  // The trailing slash makes no second entry, and the path need not exist to be compared.
  ASSERT_FALSE(cfg.SetSkillPathEnabled("/nowhere/", false));
  EXPECT_THAT(cfg.skills.excluded_paths, ElementsAre("/nowhere"));
  ASSERT_FALSE(cfg.SetSkillPathEnabled("/nowhere", true));
  EXPECT_THAT(cfg.skills.excluded_paths, IsEmpty());
  EXPECT_EQ(cfg.AddSkillPath(" ").Message(), "skill path: empty path");
  EXPECT_EQ(cfg.RemoveSkillPath("").error().Message(), "skill path: empty path");

  ASSERT_FALSE(env::Unset("TW_SKILL_UNSET"));
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // An unset variable expands to nothing, and an empty path made absolute is the working
  // directory.
  EXPECT_EQ(CanonicalSkillPath("${TW_SKILL_UNSET}"), std::string(cwd));
}

TEST(RuleEditsTest, SkillNames) {
  Config cfg;
  cfg.skills.disabled_skills = {" lint ", "lint", "bad name"};
  // The edit also tidies the list: " lint " is trimmed and merged with its duplicate, and the
  // invalid "bad name" is dropped.
  ASSERT_FALSE(cfg.SetSkillEnabled("lint", false));
  EXPECT_THAT(cfg.skills.disabled_skills, ElementsAre("lint"));
  ASSERT_FALSE(cfg.SetSkillEnabled("lint", true));
  EXPECT_THAT(cfg.skills.disabled_skills, IsEmpty());
  EXPECT_EQ(cfg.SetSkillEnabled("a b", false).Message(),
            "skill name \"a b\": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  // The qualified name of a skill that shares a built-in's name is a name of
  // its own in the list: it turns off that skill alone.
  ASSERT_FALSE(cfg.SetSkillEnabled(" project:review ", false));
  EXPECT_THAT(cfg.skills.disabled_skills, ElementsAre("project:review"));
  EXPECT_TRUE(cfg.IsSkillDisabled("project:review"));
  EXPECT_FALSE(cfg.IsSkillDisabled("review"));
  // These fail on an empty part at the end, the start or the middle, on a space, and on a part
  // starting with a dash.
  for (std::string_view bad : {"project:", ":review", "project::review", "project:re view", "a:-b"}) {
    EXPECT_FALSE(cfg.SetSkillEnabled(bad, false).Message().empty()) << bad;
  }
  EXPECT_THAT(cfg.skills.disabled_skills, ElementsAre("project:review"));
  ASSERT_FALSE(cfg.SetSkillEnabled("project:review", true));
  EXPECT_THAT(cfg.skills.disabled_skills, IsEmpty());
  // More than one qualifier is allowed, while a plain name is not qualified.
  EXPECT_TRUE(IsQualifiedSkillName("acme:agent:review"));
  EXPECT_FALSE(IsQualifiedSkillName("review"));
  cfg.SetSkillImplicitInvocation(false);
  EXPECT_TRUE(cfg.skills.disable_implicit_invocation);
}

TEST(SessionExperienceTest, SetAndRead) {
  Config cfg;
  // A field that was never set reads as "standard"; a refused value later on leaves "deep" in
  // place.
  EXPECT_EQ(cfg.DesktopSessionExperience(), "standard");
  ASSERT_FALSE(cfg.SetDesktopSessionExperience(" DEEP "));
  EXPECT_EQ(cfg.desktop.session_experience, "deep");
  EXPECT_EQ(cfg.DesktopSessionExperience(), "deep");
  EXPECT_EQ(cfg.SetDesktopSessionExperience("fast").Message(), "session experience \"fast\": must be standard|deep");
  EXPECT_EQ(cfg.desktop.session_experience, "deep");
}

}  // namespace
}  // namespace tw::config
