/*
 * Pins down how a model runtime is frozen, fingerprinted, compared with newer settings and
 * selected again from saved references. Most tests build a small configuration in memory, apply
 * one change and compare the result with that of the unchanged copy; table rows name the change,
 * so a failure prints which one broke. Two tests use a temporary home, because they depend on the
 * user's files or paths. Digests are compared with each other or by length, not with literal
 * values.
 */
#include "config/model_runtime.h"

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/path.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Takes one snapshot, changes the stored credentials, then takes a second. The first must keep
// both its keys and its fingerprint, while the second sees the new values.
TEST(ModelRuntimeTest, SnapshotKeepsItsKeys) {
  tw::testing::TempHome home;
  tw::testing::TempDir project;
  // The two providers differ only in name and key variable, so a difference between their keys can
  // come only from the credentials.
  home.WriteFile("home/.tarnwick/config.toml",
                 "[[providers]]\nname = \"a\"\nkind = \"openai\"\nbase_url = \"https://example.com/v1\"\n"
                 "models = [\"m\"]\napi_key_env = \"SNAP_A_KEY\"\n"
                 "[[providers]]\nname = \"b\"\nkind = \"openai\"\nbase_url = \"https://example.com/v1\"\n"
                 "models = [\"m\"]\napi_key_env = \"SNAP_B_KEY\"\n");
  // A returned error converts to true, so ASSERT_FALSE means the write succeeded. SNAP_B_KEY is
  // left out on purpose: provider b must freeze an empty key.
  ASSERT_FALSE(storeCredentialsInFile(UserCredentialsPath(), {{"SNAP_A_KEY", "one"}}));
  Result<std::unique_ptr<Config>> snap = LoadModelRuntimeSnapshot(project.path());
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  auto key = [&](std::string_view name) {
    for (const ProviderEntry& p : (*snap)->providers) {
      if (p.name == name) return p.APIKey();
    }
    return std::string("<none>");
  };
  EXPECT_EQ(key("a"), "one");
  EXPECT_EQ(key("b"), "");
  const std::string fp = ModelRuntimeFingerprint(**snap, "a/m");

  // Both kinds of change are covered: "one" is replaced by "two", and b's absent key appears as
  // "new".
  ASSERT_FALSE(storeCredentialsInFile(UserCredentialsPath(), {{"SNAP_A_KEY", "two"}, {"SNAP_B_KEY", "new"}}));
  Result<std::unique_ptr<Config>> fresh = LoadModelRuntimeSnapshot(project.path());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(key("a"), "one");
  // An empty key is frozen like any other; b must not look its variable up again now that it has a
  // value.
  EXPECT_EQ(key("b"), "");
  EXPECT_EQ(ModelRuntimeFingerprint(**snap, "a/m"), fp);
  EXPECT_NE(ModelRuntimeFingerprint(**fresh, "a/m"), fp);
  // The snapshots load the same config.toml, so the frozen keys are what separates them: "one"
  // against "two" for a, "" against "new" for b.
  EXPECT_EQ(ValidateModelRuntimeContinuation(snap->get(), fresh->get()).Message(), "provider credentials changed");
  (void)env::Unset("SNAP_A_KEY");
  (void)env::Unset("SNAP_B_KEY");
}

// Baseline for the fingerprint and continuation tables. Their expectations rely on these values,
// such as the concurrency of 4 and the "?x=1" query, so a change here can alter what a row tests.
Config BaseConfig() {
  Config cfg;
  ProviderEntry p;
  p.name = "p";
  p.display_name = "P";
  p.kind = "openai";
  p.base_url = "https://example.com/v1?x=1";
  p.models = {"m1", "m2"};
  p.api_key_env = "P_KEY";
  // Setting the key and the frozen flag directly gives the entry a key without a credentials file
  // or environment variable.
  p.resolved_api_key = "secret";
  p.credentials_frozen = true;
  p.headers = {{"X-A", "1"}};
  cfg.providers = {p};
  cfg.agent.max_subagent_concurrency = 4;
  return cfg;
}

// Each row states whether its change must leave the digest alone. Labels and the key variable's
// name do not count, while the key's value, headers, efforts and subagent models do.
TEST(ModelRuntimeTest, FingerprintCoversWhatTheRuntimeUses) {
  const Config base = BaseConfig();
  const std::string fp = ModelRuntimeFingerprint(base, "p/m1");
  // HMAC-SHA-256 yields 32 bytes, hence 64 hex digits.
  ASSERT_EQ(fp.size(), 64u);
  // A separately built but equal configuration must give the same digest within one process.
  EXPECT_EQ(ModelRuntimeFingerprint(BaseConfig(), "p/m1"), fp);

  struct Case {
    std::string what;
    std::function<void(Config&)> change;
    bool same;
  };
  // The row with only a display name still creates a map entry for m1. It must match a
  // configuration with no override, which works because names are emptied and empty overrides
  // dropped before hashing.
  for (const Case& c : std::vector<Case>{
           {"display name", [](Config& x) { x.providers[0].display_name = "Other"; }, true},
           {"preset", [](Config& x) { x.providers[0].preset_id = "p2", x.providers[0].preset_version = 3; }, true},
           {"balance and models url",
            [](Config& x) { x.providers[0].balance_url = "b", x.providers[0].models_url = "m"; }, true},
           {"key variable with the same value", [](Config& x) { x.providers[0].api_key_env = "OTHER"; }, true},
           {"override with a display name only",
            [](Config& x) { x.providers[0].model_overrides["m1"].display_name = "M"; }, true},
           {"key value", [](Config& x) { x.providers[0].resolved_api_key = "other"; }, false},
           {"header", [](Config& x) { x.providers[0].headers["X-A"] = "2"; }, false},
           {"override efforts",
            [](Config& x) { x.providers[0].model_overrides["m1"].supported_efforts = std::vector<std::string>{"low"}; },
            false},
           {"subagent models", [](Config& x) { x.agent.subagent_models["a"] = "p/m2"; }, false},
       }) {
    Config changed = BaseConfig();
    c.change(changed);
    EXPECT_EQ(ModelRuntimeFingerprint(changed, "p/m1") == fp, c.same) << c.what;
  }
  // The model reference is hashed too, so two models of one provider differ.
  EXPECT_NE(ModelRuntimeFingerprint(base, "p/m2"), fp);

  // A raw JSON fragment that does not parse makes the document impossible to encode, and the
  // result is "" instead of a digest of partial data.
  Config bad = BaseConfig();
  bad.providers[0].extra_body["x"] = json::RawMessage("{not json");
  EXPECT_EQ(ModelRuntimeFingerprint(bad, "p/m1"), "");
}

// Each row changes the running side, the fresh side or both, and names the exact refusal, with ""
// for permission to go on. In general limits may loosen and choices may grow, but nothing the
// session relies on may shrink or change.
TEST(ModelRuntimeTest, Continuation) {
  struct Case {
    std::string what;
    std::function<void(Config& running, Config& fresh)> change;
    std::string want;  // "" continues
  };
  // Zero differs by field. A budget going from 5 to its default passes and the reverse is refused,
  // so an unset budget counts as no limit. Concurrency may rise from 2 to 4, but a move from 0 to
  // 2 or from 4 to 0 is refused. For URLs, the host and port may move while path, query and user
  // information must stay equal.
  for (const Case& c : std::vector<Case>{
           {"same", [](Config&, Config&) {}, ""},
           {"concurrency raised",
            [](Config& r, Config& f) { r.agent.max_subagent_concurrency = 2, f.agent.max_subagent_concurrency = 4; },
            ""},
           {"concurrency lowered", [](Config&, Config& f) { f.agent.max_subagent_concurrency = 2; },
            "model execution limits changed"},
           {"concurrency from 0",
            [](Config& r, Config& f) { r.agent.max_subagent_concurrency = 0, f.agent.max_subagent_concurrency = 2; },
            "model execution limits changed"},
           {"concurrency to 0", [](Config&, Config& f) { f.agent.max_subagent_concurrency = 0; },
            "model execution limits changed"},
           {"budget raised", [](Config& r, Config& f) { r.agent.task_cost_budget = 5, f.agent.task_cost_budget = 10; },
            ""},
           {"budget removed", [](Config& r, Config&) { r.agent.task_cost_budget = 5; }, ""},
           {"budget added", [](Config&, Config& f) { f.agent.task_cost_budget = 5; },
            "model execution budgets were tightened"},
           {"budget lowered",
            [](Config& r, Config& f) { r.agent.goal_token_budget = 10, f.agent.goal_token_budget = 5; },
            "model execution budgets were tightened"},
           {"permissions", [](Config&, Config& f) { f.permissions.deny = {"Bash(rm:*)"}; },
            "permissions or runtime policy changed"},
           {"network", [](Config&, Config& f) { f.network.proxy_mode = "off"; }, "tool or network policy changed"},
           {"host moved", [](Config&, Config& f) { f.providers[0].base_url = "https://other.example:8443/v1?x=1"; },
            ""},
           {"path changed", [](Config&, Config& f) { f.providers[0].base_url = "https://example.com/v2?x=1"; },
            "provider authentication parameters changed"},
           {"query changed", [](Config&, Config& f) { f.providers[0].base_url = "https://example.com/v1?x=2"; },
            "provider authentication parameters changed"},
           {"user information", [](Config&, Config& f) { f.providers[0].base_url = "https://u@example.com/v1?x=1"; },
            "provider authentication parameters changed"},
           {"header", [](Config&, Config& f) { f.providers[0].headers.clear(); },
            "provider authentication parameters changed"},
           {"context window", [](Config&, Config& f) { f.providers[0].context_window = 5; },
            "model limits or capability restrictions changed"},
           {"renamed", [](Config&, Config& f) { f.providers[0].name = "q"; }, "provider access was removed"},
           {"access list lacks it", [](Config&, Config& f) { f.desktop.provider_access = std::vector<std::string>{}; },
            "provider access was removed"},
           {"running access empty checks nothing",
            [](Config& r, Config& f) {
              // An access list that is present but empty leaves no provider to check, so even
              // clearing all the fresh providers is accepted. The same empty list on the fresh
              // side, in the row above, removes access to p.
              r.desktop.provider_access = std::vector<std::string>{};
              f.providers.clear();
            },
            ""},
           {"model added", [](Config&, Config& f) { f.providers[0].models.push_back("m3"); }, ""},
           {"provider added",
            [](Config&, Config& f) { f.providers.push_back(f.providers[0]), f.providers[1].name = "z"; }, ""},
           {"model removed", [](Config&, Config& f) { f.providers[0].models = {"m1"}; },
            "a model in the current runtime is no longer available"},
       }) {
    // Both sides are rebuilt for each row, so no change leaks into the next one.
    Config running = BaseConfig();
    Config fresh = BaseConfig();
    c.change(running, fresh);
    // An empty error has an empty message, which is how "" in a row stands for success.
    EXPECT_EQ(ValidateModelRuntimeContinuation(&running, &fresh).Message(), c.want) << c.what;
  }
  Config cfg = BaseConfig();
  // A null configuration gives an error instead of being dereferenced.
  EXPECT_EQ(ValidateModelRuntimeContinuation(nullptr, &cfg).Message(), "configuration cannot be verified");
}

TEST(ModelRuntimeTest, SafeTargetsAndEndpoints) {
  // The scheme is lowered but the host keeps its case. User information, path, query and fragment
  // are dropped, so none of the secrets in the URL reach the result.
  EXPECT_EQ(SafeModelConnectionTarget("HTTPS://user:pw@Example.com:8443/v1?k=secret#f"), "https://Example.com:8443");
  EXPECT_EQ(SafeModelConnectionTarget("ftp://example.com/x"), "");
  EXPECT_EQ(SafeModelConnectionTarget("example.com/v1"), "");
  // Two empty URLs count as unchanged, but going from empty to a real endpoint is refused.
  EXPECT_TRUE(continuationEndpointAllowed("", ""));
  EXPECT_FALSE(continuationEndpointAllowed("", "https://example.com/v1/chat/completions"));
  // The user information is identical here; with credentials in the URL, a move from a.example to
  // b.example is still refused.
  EXPECT_FALSE(continuationEndpointAllowed("https://u:p@a.example/v1", "https://u:p@b.example/v1"));
}

// Builds an entry with a key variable but no resolved key, which is enough because the selection
// identity uses no credential value.
ProviderEntry GoEntry(std::string_view name, std::string_view kind, std::string_view base_url,
                      std::vector<std::string> models) {
  ProviderEntry p;
  p.name = std::string(name);
  p.kind = std::string(kind);
  p.base_url = std::string(base_url);
  p.models = std::move(models);
  p.api_key_env = "GO_KEY";
  return p;
}

TEST(ModelSelectionTest, CanonicalReferencesAndIdentity) {
  Config cfg;
  cfg.providers = {GoEntry("go", "openai", "https://opencode.ai/zen/go/v1", {"glm-5.3", "kimi-k3"}),
                   GoEntry("plain", "openai", "https://example.com/v1", {"kimi-k3"})};
  // A bare provider name resolves to the first model in its list.
  EXPECT_EQ(ResolveSelectedModel(cfg, "go"), "go/glm-5.3");
  // Both providers offer kimi-k3; the match goes to the one listed first.
  EXPECT_EQ(ResolveSelectedModel(cfg, "kimi-k3"), "go/kimi-k3");
  EXPECT_EQ(ResolveSelectedModel(cfg, "nothing"), "nothing");

  const std::string id = ModelSelectionIdentity(cfg, "go/kimi-k3");
  ASSERT_EQ(id.size(), 64u);
  // The same kind of provider at another base URL is no OpenCode Go route, so it has no identity.
  EXPECT_EQ(ModelSelectionIdentity(cfg, "plain"), "");

  struct Case {
    std::string what;
    std::function<void(ProviderEntry&)> change;
    bool same;
  };
  // Unlike the runtime fingerprint, the identity covers the key variable's name. A header holding
  // only a space is treated as absent.
  for (const Case& c : std::vector<Case>{
           {"display name", [](ProviderEntry& p) { p.display_name = "Go"; }, true},
           {"key variable", [](ProviderEntry& p) { p.api_key_env = "GO2"; }, false},
           {"header", [](ProviderEntry& p) { p.headers["X"] = "1"; }, false},
           {"blank header", [](ProviderEntry& p) { p.headers["X"] = " "; }, true},
           {"extra body", [](ProviderEntry& p) { p.extra_body["a"] = json::RawMessage("1"); }, false},
           {"auth header", [](ProviderEntry& p) { p.auth_header = true; }, false},
           {"no proxy", [](ProviderEntry& p) { p.no_proxy = true; }, false},
       }) {
    Config changed = cfg;
    c.change(changed.providers[0]);
    EXPECT_EQ(ModelSelectionIdentity(changed, "go/kimi-k3") == id, c.same) << c.what;
  }

  Result<std::string> ok = ResolveSavedModel(cfg, "go/kimi-k3", id);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "go/kimi-k3");
  // With no saved identity there is nothing to compare, so even an unresolvable reference comes
  // back unchanged.
  EXPECT_EQ(*ResolveSavedModel(cfg, "gone", ""), "gone");
  // "x" resolves to no connection, so its current identity is "" and cannot equal the saved "abc".
  Result<std::string> changed = ResolveSavedModel(cfg, "x", "abc");
  ASSERT_FALSE(changed.ok());
  // Callers can test for the sentinel while the message still names the saved reference.
  EXPECT_TRUE(Is(changed.error(), kErrModelConnectionChanged));
  EXPECT_EQ(changed.error().Message(),
            "MODEL_CONNECTION_CHANGED: saved connection for \"x\" has changed; explicitly select a model to use the "
            "current connection");
  // A saved identity also fails when the reference now leads to a provider that has none: ""
  // against 64 digits.
  EXPECT_FALSE(ResolveSavedModel(cfg, "plain", id).ok());
}

// The recorded source decides the file: "project" gives tarnwick.toml under the root, "user" the
// user's own file. The temporary home keeps the user path away from the real one.
TEST(ModelSelectionTest, ProviderEditPath) {
  tw::testing::TempHome home;
  Config cfg;
  cfg.providers = {GoEntry("u", "openai", "https://example.com", {"m"}),
                   GoEntry("p", "openai", "https://example.com", {"m"})};
  cfg.provider_sources["p"] = "project";
  cfg.provider_sources["u"] = "user";
  EXPECT_EQ(*ProviderEditPath(cfg, "/w", "p"), "/w/tarnwick.toml");
  EXPECT_EQ(*ProviderEditPath(cfg, "/w", "u"), userConfigPath());
  // A name with no entry is an error, not a fallback to the user's file.
  EXPECT_EQ(ProviderEditPath(cfg, "/w", "x").error().Message(), "unknown provider \"x\"");
}

}  // namespace
}  // namespace tw::config
