#include "boot/reasoning_preflight.h"

#include <gtest/gtest.h>

#include "ablation/ablation.h"
#include "boot/boot.h"
#include "config/config.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "provider/reasoning.h"

namespace tw::boot {
namespace {

config::ProviderEntry provider(std::string name, std::vector<std::string> models, std::vector<std::string> efforts) {
  config::ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = "https://example.com/v1";
  e.models = std::move(models);
  e.model = e.models.front();
  e.supported_efforts = std::move(efforts);
  return e;
}

// "p" serves m with low, medium and high; "q" serves n with low only.
config::Config twoProviders() {
  config::Config cfg;
  cfg.providers = {provider("p", {"m"}, {"low", "medium", "high"}), provider("q", {"n"}, {"low"})};
  cfg.default_model = "p/m";
  return cfg;
}

Options onModel(std::string model, std::string effort = "") {
  Options o;
  o.model = std::move(model);
  o.effort = std::move(effort);
  return o;
}

TEST(ReasoningPreflightTest, AnUnsupportedSessionEffortNamesTheRoleAndItsSource) {
  const config::Config cfg = twoProviders();
  Error err = preflightRoleReasoning(cfg, onModel("p/m", "max"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("execution model \"p/m\": effort=\"max\" (source=session effort override, API=openai, "
                                "supported=[low medium high]): ",
                                0),
            0u)
      << err.Message();
  const RoleReasoningError* r = As<RoleReasoningError>(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->role, "execution");
  EXPECT_EQ(r->supported, (std::vector<std::string>{"low", "medium", "high"}));
  // The cause is the capability's own refusal.
  EXPECT_NE(As<provider::UnsupportedReasoningEffort>(err), nullptr);
  EXPECT_FALSE(preflightRoleReasoning(cfg, onModel("p/m", "high")));
}

// Roles whose model does not resolve: the required ones fail with the
// role's key, the optional ones are skipped.
TEST(ReasoningPreflightTest, UnknownRoleModels) {
  struct Case {
    const char* name;
    std::function<void(config::Config&, Options&)> set;
    std::string prefix;  // empty: the build goes on
  };
  const std::vector<Case> cases = {
      {"planner", [](config::Config& c, Options&) { c.agent.planner_model = "x"; },
       "planner_model \"x\": unknown model"},
      {"planner switched off",
       [](config::Config& c, Options& o) {
         c.agent.planner_model = "x";
         o.ablation = ablation::Set::Of({std::string(ablation::kPlanner)});
       },
       ""},
      {"guardian", [](config::Config& c, Options&) { c.agent.guardian_model = "g"; }, "guardian_model \"g\": "},
      {"execution", [](config::Config&, Options& o) { o.model = "nowhere"; }, "execution_model \"nowhere\": "},
      {"vision auto", [](config::Config& c, Options&) { c.agent.vision_model = "AUTO"; }, ""},
      {"vision unknown", [](config::Config& c, Options&) { c.agent.vision_model = "nowhere"; }, ""},
      {"subagent unknown", [](config::Config& c, Options&) { c.agent.subagent_models["task"] = "nowhere"; }, ""},
      // A plug-in's model is left for the plug-in pass.
      {"plug-in planner", [](config::Config& c, Options&) { c.agent.planner_model = "plugin/ext/model"; }, ""},
  };
  for (const Case& c : cases) {
    config::Config cfg = twoProviders();
    Options o = onModel("");
    c.set(cfg, o);
    Error err = preflightRoleReasoning(cfg, o);
    if (c.prefix.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << c.name << ": " << err.Message();
    EXPECT_TRUE(Is(err, kErrUnknownModel)) << c.name;
  }
  // The plug-in pass checks the plug-in's references, optional or not.
  config::Config cfg = twoProviders();
  cfg.agent.subagent_models["task"] = "plugin/ext/model";
  Error err = preflightRoleReasoning(cfg, onModel(""), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("subagent[task]_model \"plugin/ext/model\": ", 0), 0u) << err.Message();
}

TEST(ReasoningPreflightTest, SubagentEffortsAreCheckedAgainstTheirModels) {
  // Inherited from an execution model that does not support it: the build
  // goes on and one warning tells it.
  config::Config cfg = twoProviders();
  cfg.agent.subagent_effort = "medium";
  EXPECT_FALSE(preflightRoleReasoning(cfg, onModel("q/n")));
  auto rec = std::make_shared<event::testing::Recorder>();
  config::ProviderEntry q = *cfg.ResolveModel("q/n");
  EXPECT_EQ(subagentEffortDefault(cfg, &q, rec), "");
  ASSERT_EQ(rec->Events().size(), 1u);
  const event::Event e = rec->Events()[0];
  EXPECT_EQ(e.kind, event::Kind::kNotice);
  EXPECT_EQ(e.level, event::kLevelWarning);
  EXPECT_EQ(e.text, "Subagents use the model's default effort.");
  EXPECT_EQ(e.detail,
            "agent.subagent_effort = \"medium\" is not supported by \"n\", which subagents inherit because "
            "agent.subagent_model is unset; the setting is kept and applies again on a model that supports it.");
  // A supporting execution model passes it on.
  config::ProviderEntry p = *cfg.ResolveModel("p/m");
  EXPECT_EQ(subagentEffortDefault(cfg, &p, rec), "medium");
  EXPECT_EQ(rec->Events().size(), 1u);

  // With a subagent model of its own the same effort fails as "subagent".
  cfg.agent.subagent_model = "q/n";
  Error err = preflightRoleReasoning(cfg, onModel("p/m"));
  ASSERT_TRUE(err);
  const RoleReasoningError* r = As<RoleReasoningError>(err);
  ASSERT_NE(r, nullptr) << err.Message();
  EXPECT_EQ(r->role, "subagent");
  EXPECT_EQ(r->source, "agent.subagent_effort");

  // A named subagent's effort is checked against the default subagent model.
  cfg = twoProviders();
  cfg.agent.subagent_efforts["reviewer"] = "high";
  cfg.agent.subagent_model = "q/n";
  err = preflightRoleReasoning(cfg, onModel("p/m"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(
                "subagent[reviewer] model \"q/n\": effort=\"high\" (source=agent.subagent_efforts.reviewer", 0),
            0u)
      << err.Message();
}

TEST(ReasoningPreflightTest, AProvidersOwnDefaultEffortIsCheckedAndNamed) {
  config::Config cfg = twoProviders();
  cfg.providers[1].model_overrides["n"].default_effort = "high";
  Error err = preflightRoleReasoning(cfg, onModel("q/n"));
  ASSERT_TRUE(err);
  const RoleReasoningError* r = As<RoleReasoningError>(err);
  ASSERT_NE(r, nullptr) << err.Message();
  EXPECT_EQ(r->source, "providers.q.model_overrides.n.default_effort");
  EXPECT_EQ(r->effort, "high");
}

TEST(ReasoningPreflightTest, VisionAutoIsNoModel) {
  config::Config cfg;
  cfg.agent.vision_model = " Auto ";
  EXPECT_EQ(explicitVisionModel(cfg), "");
  cfg.agent.vision_model = " p/m ";
  EXPECT_EQ(explicitVisionModel(cfg), "p/m");
}

}  // namespace
}  // namespace tw::boot
