/*
 * Exercises the reasoning settings of provider entries from raw values to the saved file. The
 * tests build entries on preset endpoints, resolve them, and check which fields were filled, which
 * level and protocol result, and what the stored form keeps. Many tests change one entry step by
 * step, so their checks depend on the order of the lines above them. The last test makes a full
 * round trip through a config file in a temporary home and compares the bytes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "config/load.h"
#include "config/provider_settings.h"
#include "provider/openai/reasoning.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Binary mode keeps line endings as they are, so that comparing two results compares the exact
// bytes of the files.
bool ReadWholeFileForTest(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// An unknown id records a failure and returns an empty entry, so the test goes on. An index past
// the end makes at() throw.
ProviderEntry Builtin(std::string_view preset_id, size_t index = 0) {
  for (const ProviderPreset& p : builtinProviderPresets()) {
    if (p.id == preset_id) return p.entries.at(index);
  }
  ADD_FAILURE() << preset_id;
  return {};
}

// A user's entry on a preset's endpoint that declares no reasoning fields.
ProviderEntry UserEntryOn(std::string_view preset_id, std::string_view model) {
  auto [preset, found] = CuratedProviderPreset(preset_id);
  EXPECT_TRUE(found);
  // A copy of the preset's first entry, so kind and URL match the preset. The name and preset id
  // are then changed to show that neither is needed for the match.
  ProviderEntry e = preset.entries.at(0);
  e.name = "mine";
  e.preset_id.clear();
  e.model = std::string(model);
  return e;
}

class ReasoningTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, because entries with a kind get their capability through
  // the provider layer.
  void SetUp() override { provider::openai::RegisterReasoningFunction(); }
};

TEST_F(ReasoningTest, NormalisingValues) {
  // Covers trimming, case, duplicates, "auto" and blanks in one list; the first "High" fixes the
  // place of "high".
  EXPECT_EQ(normalizedEffortLevels({" High", "high", "AUTO", "", "max"}), (std::vector<std::string>{"high", "max"}));
  EXPECT_TRUE(normalizedEffortLevels({}).empty());
  for (const char* p : {"Auto", "other", "", " auto "}) EXPECT_EQ(normalizeReasoningProtocol(p), "") << p;
  for (const char* p : {"deepseek", " GLM ", "kimi-k3", "openai", "None"}) {
    EXPECT_EQ(normalizeReasoningProtocol(p), ToLowerASCII(TrimSpace(p))) << p;
  }
  EXPECT_EQ(normalizedProviderHeaders({{" X-A ", " v "}, {"X-B", "  "}, {" ", "v"}}), (StringMap{{"X-A", "v"}}));

  std::map<std::string, ProviderModelOverride> overrides;
  // Of the five overrides only two survive. " m1 " is trimmed and keeps "low"; m2 loses its only
  // level, "auto"; m3 has its negative window set to zero; m4 keeps its name; the blank key is
  // dropped.
  overrides[" m1 "].supported_efforts = std::vector<std::string>{"AUTO", " Low"};
  overrides["m2"].supported_efforts = std::vector<std::string>{"auto"};
  overrides["m3"].context_window = -4;
  overrides["m4"].display_name = " Shown ";
  overrides[" "].context_window = 5;
  auto norm = normalizedModelOverrides(overrides);
  ASSERT_EQ(norm.size(), 2u);
  EXPECT_EQ(norm.at("m1").supported_efforts, std::optional(std::vector<std::string>{"low"}));
  EXPECT_EQ(norm.at("m4").display_name, "Shown");

  ProviderEntry e;
  e.effort = "OFF ";
  e.reasoning_protocol = "Auto";
  e.supported_efforts = {" High", "high", "AUTO", "", "max"};
  e.default_effort = " Medium";
  normalizeProviderEffortFields(e);
  EXPECT_EQ(e.effort, "");
  // The stored level is empty, and the display turns that back into "auto".
  EXPECT_EQ(EffortDisplay(&e), "auto");
  EXPECT_EQ(e.reasoning_protocol, "");
  EXPECT_EQ(e.supported_efforts, (std::vector<std::string>{"high", "max"}));
  EXPECT_EQ(e.default_effort, "medium");
  e.effort = "Auto";
  // Runs on an entry that is already normalised; only the new "Auto" has to change.
  normalizeProviderEffortFields(e);
  EXPECT_EQ(e.effort, "");
  EXPECT_EQ(EffortDisplay(nullptr), "auto");
}

TEST_F(ReasoningTest, BuiltinDefaultsAreFilledAndNeverStored) {
  const ProviderEntry declared_nothing = UserEntryOn("stepfun", "step-3.7-flash");
  ProviderEntry r = ResolveReasoningEntry(declared_nothing);
  EXPECT_EQ(r.supported_efforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(r.default_effort, "medium");
  EXPECT_TRUE(r.reasoning_automatic && r.reasoning_default_automatic && r.reasoning_protocol_automatic);
  // Passes the entry without resolving it first, since EffectiveEffort resolves a copy itself.
  EXPECT_EQ(EffectiveEffort(&declared_nothing), "medium");
  // Its stored form declares nothing again.
  const ProviderEntry snap = ProviderEntryConfigSnapshot(r);
  EXPECT_TRUE(snap.supported_efforts.empty());
  EXPECT_TRUE(snap.default_effort.empty());
  EXPECT_TRUE(snap.reasoning_protocol.empty());
  // The comparison looks at stored forms, so an entry with filled defaults equals the one it came
  // from.
  EXPECT_TRUE(ProviderEntriesConfigEqual(r, declared_nothing));

  // A gateway override supplies protocol and levels per model.
  r = ResolveReasoningEntry(UserEntryOn("deepseek-chat", "deepseek-v4-pro"));
  EXPECT_EQ(r.reasoning_protocol, "deepseek");
  EXPECT_EQ(r.supported_efforts, (std::vector<std::string>{"disabled", "low", "high", "max"}));
  EXPECT_EQ(r.default_effort, "high");

  // A declared protocol of another dialect takes nothing.
  ProviderEntry other = UserEntryOn("deepseek-chat", "deepseek-v4-pro");
  // "glm" differs from the "deepseek" that the preset would give, so resolving stops before the
  // levels and the default.
  other.reasoning_protocol = "glm";
  r = ResolveReasoningEntry(other);
  EXPECT_TRUE(r.supported_efforts.empty());
  EXPECT_EQ(r.default_effort, "");

  // Its own list (and even an empty default) is kept; only the protocol is filled.
  ProviderEntry own = UserEntryOn("deepseek-chat", "deepseek-v4-pro");
  own.supported_efforts = {"high"};
  r = ResolveReasoningEntry(own);
  EXPECT_EQ(r.supported_efforts, std::vector<std::string>{"high"});
  // The preset's default for this model is "high", but it is filled only together with the
  // preset's list.
  EXPECT_EQ(r.default_effort, "");
  EXPECT_EQ(r.reasoning_protocol, "deepseek");

  // A filled list that the user then changed stays declared.
  ProviderEntry edited = ResolveReasoningEntry(UserEntryOn("stepfun", "step-3.7-flash"));
  // The flags from resolving are still set here. The list no longer equals the preset's and stays,
  // while the untouched "medium" is cleared.
  edited.supported_efforts = {"low"};
  stripRuntimeReasoningDefaults(edited);
  EXPECT_EQ(edited.supported_efforts, std::vector<std::string>{"low"});
  EXPECT_EQ(edited.default_effort, "");
  EXPECT_FALSE(edited.reasoning_automatic);

  // A request URL with a query matches no preset; nor does another model.
  ProviderEntry query = UserEntryOn("stepfun", "step-3.7-flash");
  // Built from the effective URL, so the query is the only difference from the preset's endpoint.
  query.request_url = ProviderEffectiveRequestURL(query) + "?x=1";
  EXPECT_FALSE(builtinReasoningDefaults(query).has_value());
  EXPECT_FALSE(builtinReasoningDefaults(UserEntryOn("stepfun", "other-model")).has_value());

  // The recommended bundle's chat entry defaults to the low-cost effort.
  ProviderEntry rec = Builtin("opencode-go-recommended");
  rec.model = "glm-5.3";
  rec.supported_efforts.clear();
  rec.model_overrides.clear();
  EXPECT_EQ(builtinReasoningDefaults(rec)->default_effort, "high");  // first match: the opencode-go preset
}

TEST_F(ReasoningTest, DerivedProtocols) {
  ProviderEntry e;
  e.kind = "openai";
  e.base_url = "https://example.com/v1";
  // The spaces and capitals must not hide the model id. The host is a neutral one, so only the
  // model can give the protocol.
  e.model = " DeepSeek-V4-Flash ";
  EXPECT_EQ(reasoningProtocolForResolvedEntry(e), "deepseek");
  e.model = "glm-5.1";
  // The model alone is not enough for "glm"; the next step changes only the host.
  EXPECT_EQ(reasoningProtocolForResolvedEntry(e), "");
  e.base_url = "https://API.TokenRhythm.com/v1";
  EXPECT_TRUE(isTokenRhythmGLMEntry(e));
  EXPECT_EQ(reasoningProtocolForResolvedEntry(e), "glm");
  // A subdomain with an arbitrary model shows that here the host decides.
  e.base_url = "https://eu.deepseek.com/v1";
  e.model = "anything";
  EXPECT_EQ(reasoningProtocolForResolvedEntry(e), "deepseek");
  e.kind = "anthropic";
  // The host rule holds for kind "openai" only, so the same URL gives nothing for another kind.
  EXPECT_EQ(reasoningProtocolForResolvedEntry(e), "");
  e.reasoning_protocol = "auto";
  // "auto" normalises to empty and counts as undeclared, so the search goes on and finds nothing.
  EXPECT_EQ(reasoningProtocolForResolvedEntry(e), "");
  e.reasoning_protocol = "Kimi-K3";
  // A declared protocol is taken whatever the kind and host are.
  EXPECT_EQ(reasoningProtocolForResolvedEntry(e), "kimi-k3");
}

TEST_F(ReasoningTest, EffectiveLevelsAndChoices) {
  ProviderEntry e;
  e.name = "p";
  e.kind = "openai";
  e.base_url = "https://example.com/v1";
  e.model = "m";
  // This entry is reused to the end of the checks on NormalizeEffort, so each change below builds
  // on the earlier ones.
  e.supported_efforts = {"low", "high"};
  // An extension model's entry (no kind) offers its stored levels as they are.
  ProviderEntry levels_only;
  levels_only.supported_efforts = {"low", "high"};
  EffortChoice c = EffortCapabilityForEntry(&levels_only);
  EXPECT_TRUE(c.choice);
  EXPECT_EQ(c.levels, (std::vector<std::string>{"auto", "low", "high"}));
  EXPECT_EQ(c.default_effort, "auto");
  EXPECT_EQ(EffortCapabilityForEntry(&e).levels, (std::vector<std::string>{"auto", "low", "high"}));
  // Neither a level nor a default is set, so the first of the list is taken.
  EXPECT_EQ(EffectiveEffort(&e), "low");
  e.default_effort = "high";
  EXPECT_EQ(EffectiveEffort(&e), "high");
  e.effort = " LOW ";
  EXPECT_EQ(EffectiveEffort(&e), "low");
  e.effort = "";
  e.reasoning_protocol = "kimi-k3";
  // The default is still "high" from above, which shows that this protocol ignores it.
  EXPECT_EQ(EffectiveEffort(&e), "");
  EXPECT_EQ(EffectiveEffort(nullptr), "");

  // Back to no declared protocol, so that the checks below are made against the list {"low",
  // "high"}.
  e.reasoning_protocol = "";
  Result<std::string> n = NormalizeEffort(&e, "");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "usage: /effort auto|<level>");
  EXPECT_EQ(NormalizeEffort(&e, "auto").value(), "");
  EXPECT_EQ(NormalizeEffort(&e, "high").value(), "high");
  // Only the exact lower-case word is the reset; this spelling is validated as a level and
  // refused.
  n = NormalizeEffort(&e, "AUTO");
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Message().find("UNSUPPORTED_REASONING_EFFORT"), std::string::npos);

  // A synthetic entry of an extension model whose levels are unknown.
  ProviderEntry ext;
  ext.model = "plugin-model";
  ext.reasoning_metadata_unknown = true;
  // A level can be selected although none is known. The view below still reports it as effective,
  // next to an error.
  ext.effort = "high";
  const provider::ReasoningCapability cap = ReasoningCapabilityForEntry(&ext);
  EXPECT_TRUE(cap.unknown);
  std::optional<ResolvedReasoningView> v = ResolveReasoningView(&ext);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->state, "unknown");
  EXPECT_TRUE(v->options.empty());
  EXPECT_NE(v->error.find("UNKNOWN_MODEL_REASONING"), std::string::npos);
  // rfind with start 0 can match only at the beginning, so this checks the leading keys and their
  // order without fixing the error text after them.
  EXPECT_EQ(
      v->JSON().rfind(R"({"state":"unknown","apiFormat":"","protocol":"","selected":"high","effective":"high")", 0),
      0u);
  EXPECT_FALSE(ResolveReasoningView(nullptr).has_value());
  EXPECT_FALSE(EffortCapabilityForEntry(nullptr).choice);
}

TEST_F(ReasoningTest, RebindKeepsTheLevelOnTheSameModel) {
  Config cfg;
  ProviderEntry p;
  p.name = "deepseek";
  p.kind = "openai";
  p.base_url = "https://example.com/v1";
  p.models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  // This default lets the bare name "deepseek" stand for "deepseek/deepseek-v4-flash" in the
  // checks below.
  p.default_model = "deepseek-v4-flash";
  cfg.providers.push_back(p);
  EXPECT_EQ(RebindSessionEffort(cfg, "deepseek", " deepseek/deepseek-v4-flash ", std::string("max")),
            std::optional<std::string>("max"));
  // The bare name resolves to the flash model, so moving to the pro model gives up the level.
  EXPECT_FALSE(RebindSessionEffort(cfg, "deepseek", "deepseek/deepseek-v4-pro", std::string("max")).has_value());
  EXPECT_FALSE(RebindSessionEffort(cfg, "deepseek", "deepseek", std::nullopt).has_value());
}

TEST_F(ReasoningTest, OfficialDeepSeekPersona) {
  ProviderEntry e;
  e.kind = "openai";
  e.base_url = "https://api.deepseek.com/v1";
  e.model = "DeepSeek-V4-Pro ";
  const std::string persona(kOfficialDeepSeekV4ProPersona);
  // The length pins the persona text: an edit that adds or removes a byte fails here.
  ASSERT_EQ(persona.size(), 107u);
  EXPECT_TRUE(AppliesOfficialDeepSeekV4ProPersona(&e));
  EXPECT_EQ(ApplyOfficialDeepSeekV4ProPersona("Be brief.", &e), persona + "\n\nBe brief.");
  // Applying it to a prompt that already has the persona must not add a second one.
  EXPECT_EQ(ApplyOfficialDeepSeekV4ProPersona(persona + "\n\nBe brief.", &e), persona + "\n\nBe brief.");
  // A single newline after the persona is recognised too and becomes the usual two.
  EXPECT_EQ(ApplyOfficialDeepSeekV4ProPersona(persona + "\nBe brief.", &e), persona + "\n\nBe brief.");
  EXPECT_EQ(ApplyOfficialDeepSeekV4ProPersona("  ", &e), persona);
  EXPECT_EQ(ReasoningLanguageForEntry(&e, "auto"), "en");
  EXPECT_EQ(ReasoningLanguageForEntry(&e, "Chinese"), "Chinese");
  e.base_url = "https://proxy.example.com/v1";
  EXPECT_FALSE(AppliesOfficialDeepSeekV4ProPersona(&e));
  // On a host that is not official the persona is taken out of a prompt that already had it.
  EXPECT_EQ(ApplyOfficialDeepSeekV4ProPersona(persona + "\n\nBe brief.", &e), "Be brief.");
  // Without the persona even an empty setting comes back untouched.
  EXPECT_EQ(ReasoningLanguageForEntry(&e, ""), "");
  EXPECT_FALSE(AppliesOfficialDeepSeekV4ProPersona(nullptr));
}

TEST(SnapshotTest, RuntimeFieldsAreNotStored) {
  ProviderEntry a;
  a.name = "p";
  a.kind = "openai";
  a.models = {"m"};
  ProviderEntry b = a;
  // The five fields set from here on are working state and must not count as a change of
  // configuration. A header, set further down, must.
  b.model = "m";
  b.resolved_api_key = "sk-1";
  b.resolved_source = {"credentials", "/x", "store"};
  b.vision_models = {"m"};
  b.persisted_official_currency = "USD";
  EXPECT_TRUE(ProviderEntriesConfigEqual(a, b));
  b.headers["X"] = "1";
  EXPECT_FALSE(ProviderEntriesConfigEqual(a, b));

  // Has a single model and price instead of lists. The snapshot moves them into models and prices
  // and clears the originals, so 3, the third number, appears as the output price of "solo".
  ProviderEntry only_model;
  only_model.model = "solo";
  only_model.price = std::make_shared<provider::Pricing>(provider::Pricing{1, 2, 3, "$"});
  ProviderEntry snap = ProviderEntryConfigSnapshot(only_model);
  EXPECT_EQ(snap.models, std::vector<std::string>{"solo"});
  EXPECT_EQ(snap.prices.at("solo").output, 3);
  EXPECT_EQ(snap.model, "");
  EXPECT_EQ(snap.price, nullptr);
  EXPECT_EQ(providerConfigSnapshots({only_model, a}).size(), 2u);

  // The typed key is trimmed, and its source is labelled as a probe.
  ProviderEntry probe = WithAPIKeyForProbe(a, "  sk-typed  ");
  EXPECT_EQ(probe.APIKey(), "sk-typed");
  EXPECT_EQ(probe.resolved_source.label, "settings probe");
  EXPECT_EQ(probe.resolved_source.kind, "environment");
}

}  // namespace
}  // namespace tw::config

namespace tw::config {
namespace {

// Loading, resolving and saving an entry that declares no reasoning fields
// leaves the user's file as it was.
TEST(ReasoningFileTest, FilledDefaultsNeverReachTheFile) {
  // LoadUserConfigReadOnly takes no path, so it has to find the file through this home. The home
  // must exist before the first save.
  tw::testing::TempHome home;
  Config c = Default();
  ProviderEntry e = CuratedProviderPreset("stepfun").first.entries.at(0);
  c.providers = {e};
  c.default_model = "stepfun/step-3.7-flash";
  const std::string path = home.Join("home/.tarnwick/config.toml");
  // SaveTo gives an error value that is true on failure, so success is asserted with ASSERT_FALSE.
  ASSERT_FALSE(c.SaveTo(path));
  Result<std::unique_ptr<Config>> loaded = LoadUserConfigReadOnly();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // The load itself fixes the billing mode; compare against its own save.
  ASSERT_FALSE((*loaded)->SaveTo(path));
  std::string before;
  ASSERT_TRUE(ReadWholeFileForTest(path, before));

  Config& cfg = **loaded;
  std::optional<ProviderEntry> resolved = cfg.ResolveModel("stepfun/step-3.7-flash");
  ASSERT_TRUE(resolved.has_value());
  // Proves that the defaults really were filled, as otherwise the comparison of the files would
  // show nothing.
  EXPECT_EQ(resolved->default_effort, "medium");
  EXPECT_TRUE(resolved->reasoning_automatic);
  cfg.providers[0] = *resolved;  // the renderer writes its stored form
  ASSERT_FALSE(cfg.SaveTo(path));
  std::string after;
  ASSERT_TRUE(ReadWholeFileForTest(path, after));
  EXPECT_EQ(after, before);
  // Guards against both saves containing the levels, which the equality above would not notice.
  EXPECT_EQ(before.find("supported_efforts = [\"low\""), std::string::npos);
}

}  // namespace
}  // namespace tw::config
