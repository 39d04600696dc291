/*
 * Checks the precedence of a skill's model and effort, the selection of a child's model and the
 * identity a child is shown with. Most cases share a small configuration in which provider A
 * serves m1 and m2 and provider B serves x. That makes "m2" a model the parent can qualify, "B" a
 * bare provider name and "m3" a reference nobody knows. The last test adds a resolver whose
 * catalog holds a model the configuration lacks.
 */
#include "boot/subagent_identity.h"

#include <gtest/gtest.h>

#include "boot/subagent_store.h"
#include "config/config.h"
#include "event/event.h"
#include "provider/provider.h"
#include "skill/skill.h"

namespace tw::boot {
namespace {

// The model field is the default, which is what a blank child reference ends up on; the list
// decides which bare names count as A's.
config::ProviderEntry providerA() {
  config::ProviderEntry a;
  a.name = "A";
  a.kind = "openai";
  a.base_url = "http://127.0.0.1:9/v1";
  a.model = "m1";
  a.models = {"m1", "m2"};
  return a;
}

config::Config twoProviders() {
  config::Config cfg = config::Default();
  cfg.providers = {providerA()};
  // B starts as a copy of A, so only its name and models differ and a result can be traced to one
  // provider by its label.
  config::ProviderEntry b = providerA();
  b.name = "B";
  b.model = "x";
  b.models = {"x"};
  cfg.providers.push_back(b);
  return cfg;
}

TEST(SubagentIdentityTest, ASkillsModelAndEffortFollowTheirPrecedence) {
  config::Config cfg = config::Default();
  skill::Skill s;
  s.Name = "code-reviewer";
  // The own_ fields are set on the skill, subagent_model is the configured default, and the want_
  // fields are the values after trimming.
  struct Case {
    const char* name;
    std::map<std::string, std::string> models, efforts;
    std::string own_model, own_effort, subagent_model;
    std::string want_model, want_effort;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, "", "", "", "", "fallback"},
      {"the skill's own", {}, {}, " B/x ", " high ", "A/m1", "B/x", "high"},
      {"the map by an underscore key",
       {{"code_reviewer", "A/m2"}},
       {{"code_reviewer", "low"}},
       "B/x",
       "high",
       "A/m1",
       "A/m2",
       "low"},
      {"a blank map value is skipped",
       {{"code-reviewer", "  "}},
       {{"code-reviewer", ""}},
       "",
       "",
       "A/m1",
       "A/m1",
       "fallback"},
  };
  for (const Case& c : cases) {
    // Each pass overwrites every input, because the configuration and the skill are shared between
    // rows and would otherwise carry values over.
    cfg.agent.subagent_models = c.models;
    cfg.agent.subagent_efforts = c.efforts;
    cfg.agent.subagent_model = c.subagent_model;
    s.Model = c.own_model;
    s.Effort = c.own_effort;
    EXPECT_EQ(subagentModelRef(cfg, s), c.want_model) << c.name;
    EXPECT_EQ(subagentEffortRef(cfg, "fallback", s), c.want_effort) << c.name;
    std::shared_ptr<const event::Profile> p = skillProfile(cfg, "fallback", s);
    // Even the "nothing set" row yields a profile, since the effort "fallback" is enough to make
    // one.
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->model, c.want_model) << c.name;
  }
  // No model and no effort anywhere: no profile.
  cfg.agent.subagent_models.clear();
  cfg.agent.subagent_efforts.clear();
  cfg.agent.subagent_model.clear();
  s.Model.clear();
  s.Effort.clear();
  // The default effort must be empty here; with "fallback" the profile would exist.
  EXPECT_EQ(skillProfile(cfg, "", s), nullptr);
  // The name as written comes before its underscore form, which is how the "code_reviewer" map row
  // matches a skill named "code-reviewer".
  EXPECT_EQ(SubagentModelKeys("code-reviewer"), (std::vector<std::string>{"code-reviewer", "code_reviewer"}));
}

TEST(SubagentIdentityTest, AChildsModelIsQualifiedByItsParent) {
  const config::Config cfg = twoProviders();
  const config::ProviderEntry parent = providerA();
  // A lists m2, so it is trimmed and qualified; "m3" is not in A's list and "B" is no model of A,
  // so both pass through unchanged.
  EXPECT_EQ(childModelRef(&cfg, &parent, " m2 "), "A/m2");
  EXPECT_EQ(childModelRef(&cfg, &parent, "m3"), "m3");
  EXPECT_EQ(childModelRef(&cfg, &parent, "B"), "B");

  Result<subagentSelection> m2 = subagentModelSelection(&cfg, nullptr, &parent, "m2");
  ASSERT_TRUE(m2.ok()) << m2.error().Message();
  EXPECT_EQ(m2->label, "A/m2");
  EXPECT_EQ(m2->entry.model, "m2");
  // A bare provider name selects that provider's default model, here x.
  Result<subagentSelection> other = subagentModelSelection(&cfg, nullptr, &parent, "B");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(other->label, "B/x");
  Result<subagentSelection> blank = subagentModelSelection(&cfg, nullptr, &parent, " ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->label, "A/m1");
  EXPECT_EQ(blank->entry.name, "A");
  // The reference could not be qualified, so the message shows plain "m3" rather than "A/m3".
  Result<subagentSelection> unknown = subagentModelSelection(&cfg, nullptr, &parent, "m3");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown model \"m3\"");
}

TEST(SubagentIdentityTest, AChildIsShownUnderTheModelAndEffortItRunsWith) {
  const config::Config cfg = twoProviders();
  config::ProviderEntry parent = providerA();
  // The effort is set on this parent only and not on A in the configuration, so the blank-child
  // case shows that the given entry is used without looking it up again.
  parent.effort = "medium";
  parent.supported_efforts = {"low", "medium", "high"};
  // A blank child shows the parent's label and effective effort.
  EXPECT_EQ(subagentEffectiveIdentity(&cfg, nullptr, "A/m1", &parent, "", ""),
            std::make_pair(std::string("A/m1"), std::string("medium")));
  // A bare model of the parent's provider is qualified.
  EXPECT_EQ(subagentEffectiveIdentity(&cfg, nullptr, "A/m1", &parent, "m2", "").first, "A/m2");
  // A model the configuration does not know keeps the parent's provider
  // and shows under that provider.
  EXPECT_EQ(subagentEffectiveIdentity(&cfg, nullptr, "A/m1", &parent, "zz", "").first, "A/zz");
  // A rejected effort never fails the identity: it is kept as given.
  EXPECT_EQ(subagentEffectiveIdentity(&cfg, nullptr, "A/m1", &parent, "", "max").second, "max");
  // A supported effort replaces the parent's "medium".
  EXPECT_EQ(subagentEffectiveIdentity(&cfg, nullptr, "A/m1", &parent, "", "high").second, "high");
  // Without a parent entry the configuration resolves the parent's
  // reference.
  EXPECT_EQ(subagentEffectiveIdentity(&cfg, nullptr, "B", nullptr, "", "").first, "B/x");
}

// A model only a resolver serves (a plug-in's): the child runs under the
// entry the resolver's catalog describes and is shown under its reference;
// without the resolver it is unknown.
TEST(SubagentIdentityTest, AResolversModelIsDescribedByItsCatalog) {
  const config::Config cfg = twoProviders();
  const config::ProviderEntry parent = providerA();
  provider::StaticResolver resolver;
  provider::Descriptor d;
  d.ref = "plugin/acme/fast";
  d.display_name = "acme";
  d.model = "fast";
  // A catalog entry without a context window gets the 128000 checked below.
  d.context_window = 0;
  resolver.descriptors = {d};
  Result<subagentSelection> served = subagentModelSelection(&cfg, &resolver, &parent, "plugin/acme/fast");
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(served->label, "plugin/acme/fast");
  // The provider name is the first segment of the reference, not the display name "acme".
  EXPECT_EQ(served->entry.name, "plugin");
  EXPECT_EQ(served->entry.context_window, 128000);
  // The same reference fails once the resolver is gone, so the success above came from the
  // catalog.
  EXPECT_FALSE(subagentModelSelection(&cfg, nullptr, &parent, "plugin/acme/fast").ok());
  EXPECT_EQ(subagentEffectiveIdentity(&cfg, &resolver, "A/m1", &parent, "plugin/acme/fast", "").first,
            "plugin/acme/fast");
  // A reference the configuration knows stays the configuration's.
  EXPECT_EQ(subagentModelSelection(&cfg, &resolver, &parent, "m2")->label, "A/m2");
}

}  // namespace
}  // namespace tw::boot
