/*
 * Checks configuration handling end to end: decoding TOML onto a Config, expanding variables,
 * splitting plugin commands, reading .env files, and resolving models and keys. Many tests are
 * tables, where a local Case array pairs an input with its exact result and a loop streams the
 * input into the failure message. Decoding adds to whatever the Config already holds, so the order
 * of calls within a test matters. Environment variables are shared by the whole process, so tests
 * set or unset the names they depend on first. The file tests run in temporary directories owned
 * by the fixture or the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/environment.h"
#include "config/activation.h"
#include "config/config.h"
#include "config/credentials.h"
#include "config/expand.h"
#include "config/internal.h"
#include "config/plugin_cmdline.h"
#include "mcplaunch/fingerprint.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Applies text on top of whatever cfg already holds, so repeated calls accumulate. The decoder is
// given a throwaway metadata record when the caller wants none, so it gets a real pointer either
// way.
Error DecodeOnto(Config& cfg, std::string_view text, DecodeMetadata* meta = nullptr) {
  DecodeMetadata scratch;
  return decodeTOMLBytes(text, cfg, meta ? meta : &scratch);
}

TEST(DefaultTest, Values) {
  Config c = Default();
  EXPECT_EQ(c.config_version, 12);
  // Only the length is pinned, so an edit that keeps 149 bytes passes and one that changes the
  // size fails.
  EXPECT_EQ(c.agent.system_prompt.size(), 149u);
  // Compared without a tolerance, so the default must be the same double as the literal.
  EXPECT_EQ(c.agent.compact_ratio, 0.8);
  EXPECT_EQ(c.agent.max_subagent_concurrency, 6);
  // A goal left to itself ends.
  EXPECT_EQ(c.agent.max_goal_rounds, 50);
  EXPECT_EQ(c.agent.goal_token_budget, 5000000);
  EXPECT_EQ(c.permissions.mode, "ask");
  EXPECT_TRUE(c.sandbox.network);
  EXPECT_TRUE(c.lsp.enabled);
  EXPECT_EQ(c.network.proxy_mode, "auto");
  // Unset is a third state here, distinct from an explicit false.
  EXPECT_FALSE(c.desktop.check_updates.has_value());
  // Fatal on mismatch, because the next line indexes the second entry.
  ASSERT_EQ(c.providers.size(), 2u);
  const ProviderEntry& pro = c.providers[1];
  EXPECT_EQ(pro.model, "deepseek-v4-pro");
  EXPECT_THAT(pro.supported_efforts, ElementsAre("disabled", "low", "high", "max"));
  EXPECT_EQ(pro.balance_url, std::string(kOfficialDeepSeekBaseURL) + "/user/balance");
  ASSERT_TRUE(pro.price);
  EXPECT_EQ(pro.price->output, 3.96);
  // The single price and the per-model table hold the same figures separately, and the two must
  // agree.
  EXPECT_EQ(pro.prices.at("deepseek-v4-pro"), *pro.price);
}

TEST(DefaultTest, RecordsShareNothing) {
  Config a = Default();
  Config b = Default();
  // The two writes use different numbers, 99 and 98, so sharing would show between the price and
  // the table of one entry, between two entries, or between two Default() results.
  a.providers[0].price->input = 99;
  a.providers[0].prices["deepseek-flash"].input = 98;
  EXPECT_EQ(a.providers[0].prices["deepseek-flash"].input, 98);
  EXPECT_EQ(a.providers[1].price->input, 1.32);
  EXPECT_EQ(b.providers[0].price->input, 0.3);
  EXPECT_EQ(b.providers[0].prices["deepseek-flash"].input, 0.3);
}

TEST(DecodeTest, OntoDefaults) {
  Config c = Default();
  // Unknown tables and keys are accepted silently, and settings the text does not name keep their
  // defaults.
  ASSERT_FALSE(DecodeOnto(c, "config_version = 12\n[cli]\nanything = 1\n[unknown]\nx = 2\n"));
  EXPECT_EQ(c.providers.size(), 2u);
  EXPECT_EQ(c.default_model, "deepseek-flash");

  // A list written as empty is recorded as present and empty, which differs from a key that was
  // left out.
  ASSERT_FALSE(DecodeOnto(c, "[desktop]\nprovider_access = []\n[agent]\nsubagent_models = { review = \"a\" }\n"));
  ASSERT_TRUE(c.desktop.provider_access);
  EXPECT_THAT(*c.desktop.provider_access, IsEmpty());
  // Maps merge key by key across decodes, so review from the previous call survives beside task.
  // The integer 1 is also accepted for a floating-point setting.
  ASSERT_FALSE(DecodeOnto(c, "[agent]\nsubagent_models = { task = \"b\" }\ntemperature = 1\n"));
  EXPECT_EQ(c.agent.subagent_models, (StringMap{{"review", "a"}, {"task", "b"}}));
  EXPECT_EQ(c.agent.temperature, 1.0);
  // The goal limits are set or turned off (0) by the file.
  ASSERT_FALSE(DecodeOnto(c, "[agent]\nmax_goal_rounds = 0\ngoal_token_budget = 200\n"));
  EXPECT_EQ(c.agent.max_goal_rounds, 0);
  EXPECT_EQ(c.agent.goal_token_budget, 200);
  ASSERT_FALSE(DecodeOnto(c, "[lsp]\nrequest_timeout_seconds = 7\n"));
  EXPECT_EQ(c.LSPRequestTimeoutSeconds(), 7);

  // A file's providers hold only what the file says.
  ASSERT_FALSE(DecodeOnto(c,
                          "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"http://h\"\n"
                          "extra_body = { n = 1, s = \"x\", t = { a = [true, 1.5] } }\n"));
  // Providers are replaced as a list, not merged: the two defaults give way to one entry, which
  // inherits neither the key name nor the prices of the default that stood at the same index.
  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0].api_key_env, "");
  EXPECT_THAT(c.providers[0].prices, IsEmpty());
  // Extra body values are kept as compact JSON text, so the inline table loses its TOML spacing
  // and the string in the next check keeps its quotes.
  EXPECT_EQ(c.providers[0].extra_body.at("t").str(), "{\"a\":[true,1.5]}");
  EXPECT_EQ(c.providers[0].extra_body.at("s").str(), "\"x\"");
}

TEST(DecodeTest, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"config_version = 11\n", "unsupported config_version 11; current schema is 12"},
      {"config_version = 13\n[ui]\ntheme = \"dark\"\n", "unsupported config_version 13; current schema is 12"},
      {"[agent]\nkeep = 3\n", "unsupported retired setting agent.keep"},
      {"[agent]\nmemory_compiler = true\n", "unsupported retired setting agent.memory_compiler"},
      {"[bot]\nallowlist = []\n", "unsupported retired setting bot.allowlist"},
      {"[ui]\nshortcut_layout = \"x\"\n", "unsupported retired setting ui.shortcut_layout"},
      {"[bot.feishu]\napp_id = \"x\"\n", "unsupported direct bot setting bot.feishu.app_id; use bot.connections"},
      {"[[plugins]]\nname = \"a\"\ntier = 1\n", "unsupported retired setting plugins.tier"},
      {"[[providers]]\nname = \"a\"\n[[providers]]\nname = \"b\"\nmodel = \"m\"\n",
       "unsupported retired setting providers.model"},
      {"[desktop]\nlayout_style = \"Workbench\"\n", "unsupported desktop.layout_style \"Workbench\""},
      {"[permissions]\ndeny = [\"Bash(npm *)\"]\n", "unsupported permission rule \"Bash(npm *)\""},
      {"[[plugins]]\nname = \"x\"\ntype = \" SSE \"\n",
       "plugin \"x\": retired SSE transport is unsupported; use streamable HTTP"},
      {"default_model = 5\n",
       "toml: line 1 (last key \"default_model\"): incompatible types: TOML value has type integer; destination "
       "has type string"},
      {"[[providers]]\nname = \"a\"\nmodels = \"m\"\n",
       "toml: line 3 (last key \"providers.models\"): incompatible types: TOML value has type string; destination "
       "has type array of strings"},
  };
  for (const Case& c : cases) {
    // A fresh Config for each row, so what a refused decode leaves behind cannot affect the next
    // one.
    Config cfg = Default();
    Error err = DecodeOnto(cfg, c.text);
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
  Config cfg = Default();
  // Only the prefix is compared, leaving the wording of syntax errors free to change.
  EXPECT_TRUE(DecodeOnto(cfg, "a = ").Message().starts_with("toml: line 1"));
  // Retired keys elsewhere, unknown bot platforms and an empty layout pass.
  EXPECT_FALSE(DecodeOnto(cfg, "[ui]\nkeep = 3\n[bot.slack]\napp_id = \"x\"\n[desktop]\nlayout_style = \"\"\n"));
}

TEST(DecodeTest, MetadataInDocumentOrder) {
  // Starts from an empty Config, since the metadata describes the document and not the defaults.
  Config cfg;
  DecodeMetadata meta;
  ASSERT_FALSE(
      DecodeOnto(cfg, "zeta = 1\n[ui]\ntheme = \"x\"\n[[providers]]\nname = \"a\"\nbase_url = \"b\"\n", &meta));
  std::vector<std::string> joined;
  for (const auto& k : meta.Keys()) {
    std::string s;
    // The dot goes in front of each part but the first, so {"providers", "name"} becomes
    // providers.name.
    for (const auto& part : k) s += (s.empty() ? "" : ".") + part;
    joined.push_back(s);
  }
  // A table header is listed as a key of its own, ahead of its members, and nothing is sorted:
  // zeta stays first.
  EXPECT_THAT(joined, ElementsAre("zeta", "ui", "ui.theme", "providers", "providers.name", "providers.base_url"));
  EXPECT_TRUE(meta.IsDefined({"providers", "name"}));
  EXPECT_FALSE(meta.IsDefined({"providers", "kind"}));
}

TEST(DecodeTest, Utf16WithByteOrderMark) {
  const std::string text = "default_model = \"deepseek-pro\"\n";
  // These two bytes are the little-endian byte order mark, so each following unit has its low byte
  // first.
  std::string utf16 = "\xFF\xFE";
  for (char c : text) {
    utf16.push_back(c);
    // A zero high byte is enough because the text is plain ASCII: the letter d becomes 64 00.
    utf16.push_back('\0');
  }
  Config cfg = Default();
  ASSERT_FALSE(DecodeOnto(cfg, utf16));
  EXPECT_EQ(cfg.default_model, "deepseek-pro");
}

TEST(ExpandTest, Substitution) {
  // Three states are needed, set, set but empty, and unset, because the :- form treats the last
  // two alike.
  ASSERT_FALSE(env::Set("TW_EXPAND_SET", "v"));
  ASSERT_FALSE(env::Set("TW_EXPAND_EMPTY", ""));
  ASSERT_FALSE(env::Unset("TW_EXPAND_UNSET"));
  struct Case {
    const char* in;
    const char* out;
  };
  // A default ends at the first closing brace and is not expanded again. In the nested row the
  // default is "${TW_EXPAND_SET", and the leftover brace after it completes the literal text. A
  // bare $NAME, a name starting with a digit, an unclosed brace and the operators - and := are all
  // left as they stand.
  const Case cases[] = {
      {"no refs $TW_EXPAND_SET", "no refs $TW_EXPAND_SET"},
      {"${TW_EXPAND_SET}/x", "v/x"},
      {"[${TW_EXPAND_UNSET}]", "[]"},
      {"${TW_EXPAND_UNSET:-default}", "default"},
      {"${TW_EXPAND_UNSET:-}", ""},
      {"${TW_EXPAND_EMPTY:-d}", "d"},
      {"${TW_EXPAND_SET}${TW_EXPAND_SET}", "vv"},
      {"${TW_EXPAND_UNSET:-${TW_EXPAND_SET}}", "${TW_EXPAND_SET}"},
      {"${1X} ${TW_EXPAND_SET ${TW_EXPAND_SET-d} ${TW_EXPAND_SET:=d}",
       "${1X} ${TW_EXPAND_SET ${TW_EXPAND_SET-d} "
       "${TW_EXPAND_SET:=d}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandVars(c.in), c.out) << c.in;

  Config cfg;
  const StringMap project = {{"TW_EXPAND_UNSET", "p"}, {"TW_EXPAND_EMPTY", "p"}};
  // The four entries differ in source, which decides whether the project map is consulted. The
  // user and package entries see only the process environment and expand to nothing, while the
  // project entry and the one without a source get p.
  cfg.plugins.push_back({.name = "user", .url = "${TW_EXPAND_UNSET}", .source = "user_config"});
  cfg.plugins.push_back({.name = "proj", .url = "${TW_EXPAND_UNSET}", .source = "project_config"});
  cfg.plugins.push_back({.name = "pkg", .url = "${TW_EXPAND_UNSET}", .source = "plugin_package"});
  cfg.plugins.push_back({.name = "none", .url = "${TW_EXPAND_UNSET}|${TW_EXPAND_EMPTY:-d}"});
  // Called once the entries exist, because it hands the map to the plugins already in the list.
  cfg.setExpansionEnv(&project);
  EXPECT_EQ(cfg.plugins[0].ExpandedPlugin().url, "");
  EXPECT_EQ(cfg.plugins[1].ExpandedPlugin().url, "p");
  EXPECT_EQ(cfg.plugins[2].ExpandedPlugin().url, "");
  // The process environment's empty value wins over the project's.
  EXPECT_EQ(cfg.plugins[3].ExpandedPlugin().url, "p|d");
  // Pointers are compared, not contents: the plugin shares the one map held by the Config.
  EXPECT_EQ(cfg.plugins[1].expansion_env.get(), cfg.expansion_env.get());
  const StringMap empty;
  // An empty map clears the setting instead of storing an empty one, and the plugins drop their
  // reference as well.
  cfg.setExpansionEnv(&empty);
  EXPECT_FALSE(cfg.expansion_env);
  EXPECT_FALSE(cfg.plugins[1].expansion_env);
}

TEST(PluginCommandLineTest, Normalisation) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* type;
    const char* want_command;
    std::vector<std::string> want_args;
    bool split;
  };
  // A command is split only when it has no separate arguments and its type is blank or stdio. An
  // unquoted path containing a blank stays whole, since nothing tells where the program ends and
  // its arguments begin; quotes settle that. Shell syntax and variable references are also left
  // unsplit. Outer blanks are trimmed even then, so " srv " becomes srv with split false.
  const Case cases[] = {
      {" npx -y srv ", {}, "", "npx", {"-y", "srv"}, true},
      {"/usr/local/bin/node server.js", {}, "", "/usr/local/bin/node", {"server.js"}, true},
      {"C:/tools/NPX.EXE srv", {}, "stdio", "C:/tools/NPX.EXE", {"srv"}, true},
      {"/opt/My Tool/bin/srv --stdio", {}, "", "/opt/My Tool/bin/srv --stdio", {}, false},
      {"\"/opt/My Tool/bin/srv\" --stdio", {}, "", "/opt/My Tool/bin/srv", {"--stdio"}, true},
      {"C:\\Tools\\srv.exe --stdio", {}, "", "C:\\Tools\\srv.exe --stdio", {}, false},
      {"\"C:\\Tools\\srv.exe\" --stdio", {}, "", "C:\\Tools\\srv.exe", {"--stdio"}, true},
      {"srv ${TOKEN}", {}, "", "srv ${TOKEN}", {}, false},
      {"srv | tee", {}, "", "srv | tee", {}, false},
      {"npx srv", {"x"}, "", "npx srv", {"x"}, false},
      {"npx srv", {}, "http", "npx srv", {}, false},
      {" srv ", {}, "", "srv", {}, false},
      {"   ", {}, "", "", {}, false},
  };
  for (const Case& c : cases) {
    PluginEntry e;
    e.command = c.command;
    e.args = c.args;
    e.type = c.type;
    NormalizedPlugin n = NormalizePluginCommandLine(e);
    EXPECT_EQ(n.entry.command, c.want_command) << c.command;
    EXPECT_EQ(n.entry.args, c.want_args) << c.command;
    EXPECT_EQ(n.split, c.split) << c.command;
  }
  // The directory, letter case and .exe suffix are ignored, but the remaining name must match as a
  // whole, so nodejs is not taken for node.
  EXPECT_TRUE(knownMCPCommandRunner("/x/Python3.exe"));
  EXPECT_FALSE(knownMCPCommandRunner("nodejs"));
  // Blanks and case are dropped and the long spelling is folded into http; a name with no mapping,
  // such as ws, is passed through.
  EXPECT_EQ(pluginEntryTransport({.type = " Streamable-HTTP "}), "http");
  EXPECT_EQ(pluginEntryTransport({.type = "ws"}), "ws");
}

TEST(ActivationIdentityTest, Scopes) {
  tw::testing::TempDir dir;
  const std::string fp = mcplaunch::WorkspaceFingerprint(dir.path());
  struct Case {
    const char* source;
    const char* scope;
    bool workspace;
    const char* owner;
  };
  // Project sources and an empty source tie the identity to the workspace; package, user and
  // unrecognised sources are global and carry no fingerprint. Only the package source sets an
  // owner. Blanks around a source are ignored.
  const Case cases[] = {
      {"plugin_package", "global", false, "plugin_package"},
      {"project_config", "workspace", true, ""},
      {"project_mcp_json", "workspace", true, ""},
      {"", "workspace", true, ""},
      {" .mcp.json ", "workspace", true, ""},
      {"user_config", "global", false, ""},
      {"other", "global", false, ""},
  };
  for (const Case& c : cases) {
    PluginEntry e;
    e.source = c.source;
    ActivationIdentityResult id = ActivationIdentity(dir.path(), e);
    EXPECT_EQ(id.scope, c.scope) << c.source;
    EXPECT_EQ(id.workspace, c.workspace ? fp : "") << c.source;
    EXPECT_EQ(id.owner, c.owner) << c.source;
  }
  // Without a root directory there is nothing to fingerprint, so the workspace stays empty even
  // for a project source.
  EXPECT_EQ(ActivationIdentity("", {.source = "project_config"}).workspace, "");
}

class DotEnvFilesTest : public ::testing::Test {
 protected:
  // Built anew for each test, so files written by one are not seen by another.
  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

TEST_F(DotEnvFilesTest, ProjectMapLeavesOutControlKeys) {
  // Names that steer where configuration lives are matched without regard to case, hence the
  // lower-case spelling of the first one.
  project_.WriteFile(".env", "PROJECT_TOKEN=abc\ntarnwick_home=/x\nXDG_CONFIG_HOME=/y\nHOME=/z\nA=1\n");
  std::optional<StringMap> m = loadProjectDotEnvForExpansion(project_.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (StringMap{{"A", "1"}, {"PROJECT_TOKEN", "abc"}}));
  // Loading returns a map and exports nothing to the process.
  EXPECT_FALSE(env::Lookup("PROJECT_TOKEN").has_value());
  // A blank name counts as a control key, so it is left out too.
  EXPECT_TRUE(isProjectDotEnvControlKey("  "));
  EXPECT_TRUE(isProjectDotEnvControlKey(" appdata "));

  project_.WriteFile(".env", "BROKEN LINE\n");
  // One malformed line rejects the file as a whole, leaving no map at all instead of a partial
  // one.
  EXPECT_FALSE(loadProjectDotEnvForExpansion(project_.path()));
  // The data home's own .env is the credential store, never a project file.
  home_.WriteFile("home/.tarnwick/.env", "A=1\n");
  EXPECT_FALSE(loadProjectDotEnvForExpansion(home_.data_home()));
  // Nor through a link to it.
  project_.WriteFile("sub/x", "");
  // The write just above creates the sub directory, which must exist before a link can be placed
  // in it.
  ASSERT_EQ(::symlink(home_.Join("home/.tarnwick/.env").c_str(), project_.Join("sub/.env").c_str()), 0);
  EXPECT_FALSE(loadProjectDotEnvForExpansion(project_.Join("sub")));
}

TEST_F(DotEnvFilesTest, CredentialStoreReplacesExportedValues) {
  home_.WriteFile("home/.tarnwick/.env", "TW_TEST_KEY=from-store\n", 0600);
  // Exported first, so the check after loading proves the stored value overwrites one already
  // present.
  ASSERT_FALSE(env::Set("TW_TEST_KEY", "exported"));
  loadDotEnvFileAs(home_.Join("home/.tarnwick/.env"), "credentials", kCredentialStoreLabel);
  EXPECT_EQ(env::Get("TW_TEST_KEY"), "from-store");
  EXPECT_EQ(envFileValue(home_.Join("home/.tarnwick/.env"), "TW_TEST_KEY"), "from-store");
  // The lookup reads the file alone: PATH is normally set in the process, yet it is not found
  // here.
  EXPECT_FALSE(envFileValue(home_.Join("home/.tarnwick/.env"), "PATH").has_value());
  // Blanks around the name are trimmed before the lookup.
  CredentialResolution r = ResolveCredentialForRootGlobalFirst(".", " TW_TEST_KEY ");
  EXPECT_TRUE(r.set);
  EXPECT_EQ(r.source.kind, "credentials");
  ASSERT_FALSE(env::Unset("TW_TEST_KEY"));
}

TEST(ResolveTest, References) {
  Config cfg;
  ProviderEntry a;
  a.name = "a";
  a.models = {"x", "org/model"};
  // The effort list is present but empty, so the override must clear the efforts and not be read
  // as unset.
  a.model_overrides["x"] = {.supported_efforts = std::vector<std::string>{}, .context_window = 5};
  a.prices["x"] = {1, 2, 3, "USD"};
  ProviderEntry b;
  b.name = "b";
  b.models = {"y"};
  ProviderEntry org;
  org.name = "org";
  org.models = {"other"};
  ProviderEntry empty;
  empty.name = "bare";
  cfg.providers = {a, b, org, empty};

  EXPECT_FALSE(cfg.ResolveModel(""));
  // A provider prefix confines the search: y exists, but only under b.
  EXPECT_FALSE(cfg.ResolveModel("a/y"));
  std::optional<ProviderEntry> r = cfg.ResolveModel("a/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "x");
  EXPECT_EQ(r->context_window, 5);
  EXPECT_THAT(r->supported_efforts, IsEmpty());
  ASSERT_TRUE(r->price);
  EXPECT_EQ(r->price->output, 3);
  EXPECT_EQ(cfg.providers[0].context_window, 0);  // resolution copies
  EXPECT_EQ(cfg.ResolveModel("x")->name, "a");
  // A provider name alone selects that provider with its own model.
  EXPECT_EQ(cfg.ResolveModel("b")->model, "y");
  // The part before the slash names a real provider, but org does not list that model, so the
  // whole string is matched against model names and found under a.
  EXPECT_EQ(cfg.ResolveModel("org/model")->name, "a");
  std::optional<ProviderEntry> bare = cfg.ResolveModel("bare");
  ASSERT_TRUE(bare);
  // A provider without models still resolves, with an empty model name.
  EXPECT_EQ(bare->model, "");

  // The message lists provider names in configuration order.
  EXPECT_EQ(cfg.Validate("nope").Message(), "unknown model \"nope\" (configured: a, b, org, bare)");
  EXPECT_EQ(cfg.Validate("b").Message(), "provider \"b\": kind is required");
}

TEST(OfficialDeepSeekTest, Helpers) {
  // The stored key has blanks and capitals, so the lookup has to normalise both sides and not rely
  // on map order.
  const std::map<std::string, provider::Pricing> prices = {{" DeepSeek-Flash ", {1, 2, 3, "USD"}}};
  std::optional<provider::Pricing> p = pricingForModelKey(prices, "deepseek-flash");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->output, 3);
  EXPECT_FALSE(pricingForModelKey(prices, "deepseek-pro"));
  // Blanks, letter case, the port and the path are all removed before hosts are compared.
  EXPECT_EQ(officialProviderHost(" https://API.DeepSeek.com:443/v1 "), "api.deepseek.com");
  EXPECT_EQ(officialProviderKind({.base_url = "https://api.deepseek.com:8443"}), "deepseek");
  // The host must match as a whole; beginning with the official name is not enough.
  EXPECT_EQ(officialProviderKind({.base_url = "https://api.deepseek.com.evil.example"}), "");
  EXPECT_EQ(DeepSeekV4PricesForCurrency(" rmb ").at("deepseek-v4-pro").input, 9);
  // A blank currency selects the same table the defaults use, where this input price is also 1.32.
  EXPECT_EQ(DeepSeekV4PricesForCurrency("").at("deepseek-v4-pro").input, 1.32);
  ProviderEntry anthropic{.kind = " Anthropic ", .base_url = "https://api.deepseek.com/anthropic"};
  backfillDeepSeekAnthropicCapabilities(anthropic);
  EXPECT_EQ(anthropic.thinking, "enabled");
  // With no single price set, the currency is taken from the per-model table.
  EXPECT_EQ(ProviderBillingCurrency({.prices = {{"m", {1, 2, 3, "CNY"}}}}), "CNY");
}

TEST(ResolveTest, ChatModels) {
  struct Case {
    const char* id;
    bool chat;
  };
  // Markers match whole words, not substrings: bge-rerank is refused while rerankers-x passes.
  // Slashes and colons separate words as hyphens do, so ASR is found in Qwen/ASR:v1, whatever its
  // case.
  const Case cases[] = {{"gpt-4o", true},        {"tts-1", false},    {"whisper-1", false},
                        {"bge-rerank", false},   {"dall-e-3", false}, {"text-embedding-3", false},
                        {"rerankers-x", true},   {"  ", false},       {"Qwen/ASR:v1", false},
                        {"deepseek-flash", true}};
  for (const Case& c : cases) EXPECT_EQ(IsLikelyChatModel(c.id), c.chat) << c.id;
}

TEST(ResolveTest, KeysAndLocalEndpoints) {
  tw::testing::TempHome home;
  ProviderEntry p;
  // A key name is set throughout, so the address alone decides each row.
  p.api_key_env = "TW_LOCAL_KEY";
  struct Case {
    const char* url;
    bool requires_key;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", false}, {"http://10.1.2.3/v1", false}, {"http://172.20.0.1", false},
      {"http://192.168.1.1", false},    {"http://169.254.1.1", false}, {"http://[::1]:80", false},
      {"http://[fe80::1]", false},      {"http://[fd00::1]", false},   {"http://gw.localhost", false},
      {"http://LOCALHOST:1", false},    {"https://example.com", true}, {"http://8.8.8.8", true},
      {"http://172.32.0.1", true},      {"::not a url", true},
  };
  for (const Case& c : cases) {
    p.base_url = c.url;
    EXPECT_EQ(p.RequiresAPIKey(), c.requires_key) << c.url;
  }
  ProviderEntry local;
  local.base_url = "http://127.0.0.1:1";
  // A local endpoint is configured even though no key name is given.
  EXPECT_TRUE(local.Configured());
  local.base_url = "https://api.openai.com/v1";
  EXPECT_TRUE(local.RequiresAPIKey());

  Config cfg = Default();
  // Exported so that validation can be seen to ignore it; the error below appears although the
  // variable has a value.
  ASSERT_FALSE(env::Set("DEEPSEEK_API_KEY", "exported"));
  EXPECT_EQ(cfg.Validate("deepseek-flash").Message(),
            "provider \"deepseek-flash\": no API key; add DEEPSEEK_API_KEY=<key> to " + home.data_home() +
                "/.env or run 'tarnwick setup' (exported shell variables are not read)");
  // A probe may take the exported value.
  ProviderEntry probe = cfg.providers[0];
  probe.ResolveAPIKeyFromProcessEnvForProbe();
  EXPECT_EQ(probe.APIKey(), "exported");
  EXPECT_EQ(probe.APIKeySourceLabel(), "setup prompt");
  ASSERT_FALSE(env::Unset("DEEPSEEK_API_KEY"));
  // Hyphens are not allowed in a key name, and this is reported instead of a missing key.
  cfg.providers[1].api_key_env = "deepseek-v4-pro";
  EXPECT_EQ(cfg.Validate("deepseek-pro").Message(),
            "provider \"deepseek-pro\": api_key_env is invalid; use letters, numbers, and underscores, not a model "
            "name");
}

TEST(ResolveTest, NewSessionChoices) {
  tw::testing::TempHome home;
  Config cfg;
  ProviderEntry remote;
  remote.name = "remote";
  remote.base_url = "https://example.com";
  // Relies on this variable having no value, which makes the remote provider unusable.
  remote.api_key_env = "TW_UNSET_KEY";
  remote.models = {"chat-a"};
  ProviderEntry local;
  local.name = "local";
  local.base_url = "http://127.0.0.1:1";
  local.models = {"embedding-x", "chat-b"};
  // The provider's own default is not a chat model, so choosing it blindly would be wrong for a
  // chat session.
  local.default_model = "embedding-x";
  cfg.providers = {remote, local};
  cfg.default_model = "remote/chat-a";

  Config::Pick p = cfg.ResolveNewSessionChatModel();
  // The configured default lacks a key, so the choice moves to local, skips embedding-x although
  // it is the default there, and lands on chat-b.
  EXPECT_EQ(p.id, "local/chat-b");
  EXPECT_TRUE(p.fell_back);
  EXPECT_TRUE(p.found);

  cfg.providers = {remote};
  p = cfg.ResolveNewSessionChatModel();
  // With no usable provider left, the configured default is returned as it is and not marked as a
  // fallback.
  EXPECT_EQ(p.id, "remote/chat-a");
  EXPECT_FALSE(p.fell_back);

  cfg.default_model = "plugin-model";
  // A default that no provider lists is passed through here, while the desktop variant below picks
  // a configured model instead.
  EXPECT_EQ(cfg.ResolveNewSessionChatModel().id, "plugin-model");
  EXPECT_EQ(cfg.ResolveDesktopNewSessionModel().id, "remote/chat-a");
  // A list that is set but empty admits no provider, unlike an unset list.
  cfg.desktop.provider_access = std::vector<std::string>{};
  EXPECT_FALSE(cfg.ResolveDesktopNewSessionModel().found);

  cfg.providers = {remote, local};
  Config::Pick f = cfg.ResolveModelWithFallback("gone");
  // This fallback does not filter for chat models, so it takes local's default as it stands.
  EXPECT_EQ(f.id, "local/embedding-x");
  EXPECT_TRUE(f.fell_back);
}

}  // namespace
}  // namespace tw::config
