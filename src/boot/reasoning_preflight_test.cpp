/*
 * Checks how role models and efforts are vetted before a build starts, and how the values that
 * identify a running selection compare. The cases start from a small configuration made by local
 * helpers, change a field or two and look at the returned error, its typed payload or the rebound
 * options. Long failure texts are matched by their front, which leaves the wording of the cause
 * open. Plug-in catalogs are played by a StaticResolver filled by hand, and notices are caught by
 * a Recorder.
 */
#include "boot/reasoning_preflight.h"

#include <gtest/gtest.h>

#include "ablation/ablation.h"
#include "agentpreset/preset.h"
#include "boot/boot.h"
#include "boot/rebuild_live_settings.h"
#include "config/config.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "provider/provider.h"
#include "provider/reasoning.h"
#include "testing/temp_home.h"

#include <cmath>
#include <limits>

namespace tw::boot {
namespace {

// The first model also becomes the entry's current one, so models must hold at least one name:
// front() on an empty vector is undefined. It is read from e.models because the parameter has been
// moved from by then.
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
  // The two effort lists differ so that a test can turn a valid effort into an invalid one by
  // switching the model alone: "high" fits p/m and fails on q/n.
  cfg.providers = {provider("p", {"m"}, {"low", "medium", "high"}), provider("q", {"n"}, {"low"})};
  // An empty model in the options falls back to this default, so onModel("") runs on p/m.
  cfg.default_model = "p/m";
  return cfg;
}

// An empty effort means no session override; the effort that gets checked then comes from the
// configuration, if it sets one.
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
  // rfind with position 0 can match at index 0 alone, which makes it a starts-with test; the text
  // after the last colon belongs to the cause.
  EXPECT_EQ(err.Message().rfind("execution model \"p/m\": effort=\"max\" (source=session effort override, API=openai, "
                                "supported=[low medium high]): ",
                                0),
            0u)
      << err.Message();
  // The payload carries the facts of the message as fields, so a caller need not parse the text.
  // The null check is an ASSERT because the next lines dereference the pointer.
  const RoleReasoningError* r = As<RoleReasoningError>(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->role, "execution");
  EXPECT_EQ(r->supported, (std::vector<std::string>{"low", "medium", "high"}));
  // The cause is the capability's own refusal.
  EXPECT_NE(As<provider::UnsupportedReasoningEffort>(err), nullptr);
  // The same model with a listed effort passes, which pins the refusal above on the effort and not
  // on the model.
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
         // The model is as unknown as in the case before, yet the build goes on: an ablated
         // planner has no model to resolve.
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
    // With the execution role on the resolvable default p/m, a failure comes from the role the
    // case sets up. The execution case replaces this model itself.
    Options o = onModel("");
    c.set(cfg, o);
    Error err = preflightRoleReasoning(cfg, o);
    // Passing cases leave the loop body here, since the ASSERT below would end the whole test on
    // them and leave the later cases unrun.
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
  // Neither the options nor the call bring a resolver, and no configured provider serves this
  // reference, so it cannot resolve. The subagent role that was skipped above now stops the build.
  Error err = preflightRoleReasoning(cfg, onModel(""), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("subagent[task]_model \"plugin/ext/model\": ", 0), 0u) << err.Message();
}

TEST(ReasoningPreflightTest, SubagentEffortsAreCheckedAgainstTheirModels) {
  // Inherited from an execution model that does not support it: the build
  // goes on and one warning tells it.
  config::Config cfg = twoProviders();
  // q/n takes "low" alone, so "medium" does not fit it, while p/m accepts it.
  cfg.agent.subagent_effort = "medium";
  EXPECT_FALSE(preflightRoleReasoning(cfg, onModel("q/n")));
  auto rec = std::make_shared<event::testing::Recorder>();
  config::ProviderEntry q = *cfg.ResolveModel("q/n");
  // The empty string leaves the choice of effort to the model.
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
  // The recorder is shared with the earlier call, so a count still at one proves that the
  // supported effort raised no second notice.
  EXPECT_EQ(rec->Events().size(), 1u);

  // With a subagent model of its own the same effort fails as "subagent".
  cfg.agent.subagent_model = "q/n";
  // Execution on p/m would accept "medium", but the check now runs against q/n. An effort meant
  // for an explicitly chosen subagent model gets no fallback: it fails the build.
  Error err = preflightRoleReasoning(cfg, onModel("p/m"));
  ASSERT_TRUE(err);
  const RoleReasoningError* r = As<RoleReasoningError>(err);
  ASSERT_NE(r, nullptr) << err.Message();
  EXPECT_EQ(r->role, "subagent");
  EXPECT_EQ(r->source, "agent.subagent_effort");

  // A named subagent's effort is checked against the default subagent model.
  cfg = twoProviders();
  // "high" fits the execution model and not q/n, so the failure shows which of the two a named
  // subagent without a model of its own is checked against.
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
  // providers[1] is q. With no session effort given, this override supplies the effort, and "high"
  // is outside q's list of "low".
  cfg.providers[1].model_overrides["n"].default_effort = "high";
  Error err = preflightRoleReasoning(cfg, onModel("q/n"));
  ASSERT_TRUE(err);
  const RoleReasoningError* r = As<RoleReasoningError>(err);
  ASSERT_NE(r, nullptr) << err.Message();
  // The source is spelled as the path of the setting, with the provider and model names filled in,
  // so that a user can find the line to change.
  EXPECT_EQ(r->source, "providers.q.model_overrides.n.default_effort");
  EXPECT_EQ(r->effort, "high");
}

TEST(ReasoningPreflightTest, VisionAutoIsNoModel) {
  config::Config cfg;
  // The blanks must go before the comparison with "auto"; otherwise " Auto " would be taken for a
  // model reference.
  cfg.agent.vision_model = " Auto ";
  EXPECT_EQ(explicitVisionModel(cfg), "");
  cfg.agent.vision_model = " p/m ";
  EXPECT_EQ(explicitVisionModel(cfg), "p/m");
}

TEST(ReasoningPreflightTest, APluginModelIsCheckedInThePluginPassAgainstItsCatalog) {
  config::Config cfg = twoProviders();
  cfg.agent.planner_model = "plugin/ext/model";
  // The sidecar's catalog lists the model with its efforts.
  provider::StaticResolver sidecars;
  provider::Descriptor d;
  d.ref = "plugin/ext/model";
  d.efforts = {"low"};
  sidecars.descriptors = {d};
  // The first pass succeeds although this catalog does not list p/m: an execution model missing
  // there is still found in the configuration.
  EXPECT_FALSE(preflightRoleReasoning(cfg, onModel(""), false, &sidecars));
  EXPECT_FALSE(preflightRoleReasoning(cfg, onModel(""), true, &sidecars));
  // Not in the catalog: the plug-in pass fails the planner.
  provider::StaticResolver empty;
  Error err = preflightRoleReasoning(cfg, onModel(""), true, &empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("planner_model \"plugin/ext/model\": unknown model", 0), 0u) << err.Message();
}

TEST(ReasoningPreflightTest, TheSessionEffortFollowsItsModel) {
  config::Config cfg = twoProviders();
  // A second provider also serves a model called m, so the model name alone does not identify p/m.
  cfg.providers.push_back(provider("alias", {"m"}, {"low"}));
  // Chosen for p/m: kept on p/m (also reached as the bare provider name),
  // dropped on q/n.
  Options o = onModel("p", "high");
  o.effort_model = "p/m";
  // The bare name "p" resolves to that provider's model m, so both references mean p/m and the
  // override stays.
  EXPECT_EQ(rebindReasoningSelection(cfg, o).effort, "high");
  o.model = "q/n";
  EXPECT_EQ(rebindReasoningSelection(cfg, o).effort, "");
  // The current model defaults to the configuration's new-session model.
  o.model = "";
  EXPECT_EQ(rebindReasoningSelection(cfg, o).effort, "high");
  // Without the model it was chosen for, the override stays as given.
  o.model = "q/n";
  o.effort_model = "";
  // "high" is not supported by q/n, but rebinding does not judge that; it is left to the
  // preflight.
  EXPECT_EQ(rebindReasoningSelection(cfg, o).effort, "high");
}

TEST(ReasoningPreflightTest, TheBuildSelectionRefusesACompactRatioThatIsNotFinite) {
  tw::testing::TempHome home;
  EXPECT_FALSE(validateLiveCompactRatio(0.7));
  // NaN needs a case of its own beside infinity: it compares false with every bound, so a plain
  // range check could treat the two differently.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Error err = validateLiveCompactRatio(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "compact ratio must be finite");
    auto cfg = std::make_shared<config::Config>(twoProviders());
    cfg->agent.compact_ratio = bad;
    Options o = onModel("p/m");
    o.config = cfg;
    Result<buildSelection> s = resolveBuildSelection("/", o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "compact ratio must be finite");
  }
  // A snapshot is the build's configuration, its keys frozen in a copy.
  auto cfg = std::make_shared<config::Config>(twoProviders());
  cfg->providers[0].api_key_env = "TW_PREFLIGHT_KEY";
  Options o = onModel("p/m", "high");
  o.effort_model = "q/n";
  o.config = cfg;
  Result<buildSelection> s = resolveBuildSelection("/", o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The freeze must not reach the caller's snapshot, hence a different object; the two flags below
  // confirm it.
  EXPECT_NE(s->config.get(), cfg.get());
  EXPECT_TRUE(s->config->providers[0].credentials_frozen);
  EXPECT_FALSE(cfg->providers[0].credentials_frozen);
  // The override was chosen for q/n and the build runs on p/m, so it is dropped even though p/m
  // supports "high".
  EXPECT_EQ(s->options.effort, "");
}

TEST(ReasoningPreflightTest, TheLiveCompactRatioChangesInPlace) {
  std::shared_ptr<liveRuntimeSettings> live = newLiveRuntimeSettings(0.8);
  // The reader captures the shared settings object and not a number, so a function handed out
  // before apply() sees the new ratio: 0.8 first, then 0.55.
  std::function<double()> read = [live] { return live->compactRatio(); };
  EXPECT_EQ(read(), 0.8);
  live->apply(0.55);
  EXPECT_EQ(read(), 0.55);
}

TEST(ReasoningPreflightTest, APresetsIconAloneLeavesTheSelectionEqual) {
  agentpreset::Preset a;
  a.id = "reviewer";
  a.name = "Reviewer";
  a.body = "Review the change.";
  agentpreset::Preset icon = a;
  icon.icon = "🔍";
  icon.icon_color = "#ff0000";
  EXPECT_EQ(agentPresetIdentity(a), agentPresetIdentity(icon));
  // The separator is appended as a char because a '\0' inside the literal would end the C string
  // and be lost. It keeps the id from running into the field after it.
  EXPECT_EQ(agentPresetIdentity(a).rfind(std::string("reviewer") + '\0', 0), 0u);
  agentpreset::Preset body = a;
  body.body = "Review it harder.";
  EXPECT_NE(agentPresetIdentity(a), agentPresetIdentity(body));
  runtimeSelection x{"p/m", "", false, agentPresetIdentity(a)};
  runtimeSelection y{"p/m", "", false, agentPresetIdentity(icon)};
  EXPECT_EQ(x, y);
  // The effort text is empty on both sides; has_effort alone tells an override that was set from
  // none.
  y.has_effort = true;
  EXPECT_NE(x, y);
}

TEST(ReasoningPreflightTest, TheRuntimeSelectionNamesTheCanonicalModel) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = twoProviders();
  Options o = onModel("q", "low");
  // The null pointer means there is no previous build, so the selection is worked out from the
  // configuration and the options.
  auto [s, err] = runtimeSelectionForConfig(nullptr, cfg, ws.path(), o);
  ASSERT_FALSE(err) << err.Message();
  // The bare "q" is expanded to "q/n", so two spellings of one model compare as the same
  // selection.
  EXPECT_EQ(s.model, "q/n");
  EXPECT_EQ(s.effort, "low");
  EXPECT_TRUE(s.has_effort);
  // No preset was asked for, yet the identity is filled in with the default one.
  EXPECT_EQ(s.agent_preset.rfind(std::string("default") + '\0', 0), 0u);
  auto [missing, unknown] = runtimeSelectionForConfig(nullptr, cfg, ws.path(), onModel("zzz"));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(Is(unknown, kErrUnknownModel));
}

}  // namespace
}  // namespace tw::boot
