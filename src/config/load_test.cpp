/*
 * The tests drive the configuration loaders against real files in temporary directories and
 * compare the merged record, its warnings or the exact error text. A test writes the user's file,
 * the project's file or both, loads, and then reads fields or accessors of the result. Loads that
 * should succeed go through MustLoad, which leaves credentials alone; tests of a refused load, of
 * the credential store or of the edit loaders call those functions directly. The files are written
 * before the load, since each load reads them afresh. The credential test also changes the process
 * environment and cleans up after itself.
 */
#include "config/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/path.h"
#include "config/accessors.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the user's home and the project in separate temporary directories. WriteUser must write
// the very file that UserPath names, because the tests search for UserPath in messages about text
// written through WriteUser; the same holds for WriteProject and ProjectPath.
class LoadTest : public ::testing::Test {
 protected:
  std::string UserPath() const { return JoinPath(home_.data_home(), "config.toml"); }
  void WriteUser(std::string_view text) { home_.WriteFile("home/.tarnwick/config.toml", text); }
  void WriteProject(std::string_view text) { project_.WriteFile("tarnwick.toml", text); }
  std::string ProjectPath() const { return project_.Join("tarnwick.toml"); }

  // A failed load is recorded as a test failure and an empty Config is returned, so a caller can
  // dereference the result without a check. EXPECT is used because ASSERT cannot return from a
  // function with a non-void result.
  std::unique_ptr<Config> MustLoad() {
    Result<std::unique_ptr<Config>> cfg = LoadForRootWithoutCredentialsReadOnly(project_.path());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    return cfg.ok() ? std::move(*cfg) : std::make_unique<Config>();
  }

  // Keeps the order of the list, so a comparison with ElementsAre also checks where a merge placed
  // each provider.
  static std::vector<std::string> Names(const std::vector<ProviderEntry>& list) {
    std::vector<std::string> out;
    for (const ProviderEntry& p : list) out.push_back(p.name);
    return out;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

TEST_F(LoadTest, NoFilesGivesTheDefaults) {
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_THAT(Names(cfg->providers), ElementsAre("deepseek-flash", "deepseek-pro"));
  EXPECT_THAT(cfg->LoadWarnings(), IsEmpty());
  // A provider's name resolves to an entry with its model filled in: "deepseek-pro" gives the
  // model "deepseek-v4-pro".
  std::optional<ProviderEntry> pro = cfg->ResolveModel("deepseek-pro");
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->model, "deepseek-v4-pro");
  EXPECT_EQ(cfg->default_model, "deepseek-flash");
}

TEST_F(LoadTest, InvalidUserFileFallsBackWithoutTouchingIt) {
  // The version alone makes the file invalid. The default_model beside it is there to show that
  // nothing is taken from a refused file.
  const std::string text = "config_version = 11\ndefault_model = \"x\"\n";
  WriteUser(text);
  WriteProject("[[providers]]\nname = \"proj\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  const std::string cause = "config " + UserPath() + ": unsupported config_version 11; current schema is 12";
  // One fault is reported four times with the same cause: once by the user layer and once by each
  // of the three later merges that need the user's file. The project file is there to give those
  // merges something to work on.
  ASSERT_EQ(cfg->LoadWarnings().size(), 4u);
  EXPECT_EQ(cfg->LoadWarnings()[0], "user config " + UserPath() + " is invalid (" + cause +
                                        "); using built-in defaults in memory without modifying the original file");
  EXPECT_EQ(cfg->LoadWarnings()[1],
            "plugin configuration could not be merged (" + cause + "); continuing without those entries");
  EXPECT_EQ(cfg->LoadWarnings()[2],
            "provider configuration could not be merged (" + cause + "); keeping providers already loaded");
  EXPECT_EQ(cfg->LoadWarnings()[3], "provider access configuration could not be merged (" + cause + ")");
  EXPECT_EQ(cfg->default_model, "deepseek-flash");
  // The failed merges keep the providers that the user layer left, not the
  // project file's list.
  EXPECT_THAT(Names(cfg->providers), ElementsAre("deepseek-flash", "deepseek-pro"));
  // The fallback happens in memory only, so the file must still hold the same bytes.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), text);
}

TEST_F(LoadTest, LastKnownGoodCopyReplacesAnInvalidUserFile) {
  WriteUser("[agent]\nkeep = 3\n");
  // The snapshot's default_model differs from the built-in "deepseek-flash", so the checks below
  // can tell a load from the snapshot from a fall back to the defaults.
  home_.WriteFile("state/repair/config.toml.last-known-good",
                  "config_version = 12\ndefault_model = \"deepseek-pro\"\n[ui]\ntheme = \"dark\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  // Only the first warning is compared, and the number of warnings is left open.
  ASSERT_FALSE(cfg->LoadWarnings().empty());
  EXPECT_EQ(cfg->LoadWarnings()[0],
            "user config " + UserPath() + " is invalid (config " + UserPath() +
                ": unsupported retired setting agent.keep); using last-known-good snapshot in memory without "
                "modifying the original file");
  EXPECT_EQ(cfg->default_model, "deepseek-pro");
  EXPECT_EQ(cfg->ui.theme, "dark");
  EXPECT_EQ(LastKnownGoodConfigPath(), home_.Join("state/repair/config.toml.last-known-good"));
}

TEST_F(LoadTest, ProjectFileLinkedOutsideTheProjectFailsTheLoad) {
  tw::testing::TempDir outside;
  outside.WriteFile("evil.toml", "default_model = \"x\"\n");
  // The link itself lies inside the project, so only resolving it shows that the file is
  // elsewhere. The content would be valid, which leaves the location as the one reason to refuse
  // it.
  ASSERT_EQ(::symlink(outside.Join("evil.toml").c_str(), ProjectPath().c_str()), 0);
  Result<std::unique_ptr<Config>> cfg = LoadForRootWithoutCredentialsReadOnly(project_.path());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "project config path \"" + ProjectPath() + "\" resolves outside project root \"" +
                                       project_.path() + "\": \"" + outside.Join("evil.toml") + "\"");
}

TEST_F(LoadTest, InvalidProjectFileIsIgnored) {
  WriteUser("default_model = \"deepseek-pro\"\n");
  // The plug-in's retired transport rejects the whole file, not just that entry: default_model "x"
  // is dropped as well and the user's "deepseek-pro" stays.
  WriteProject("default_model = \"x\"\n[[plugins]]\nname = \"x\"\ntype = \"sse\"\nurl = \"http://h\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_THAT(cfg->LoadWarnings(),
              ElementsAre("project config " + ProjectPath() + " is invalid (config " + ProjectPath() +
                          ": plugin \"x\": retired SSE transport is unsupported; use streamable HTTP); ignored for "
                          "this workspace"));
  EXPECT_EQ(cfg->default_model, "deepseek-pro");
  EXPECT_THAT(cfg->plugins, IsEmpty());
}

// Both files define the same names and tables, and the winner depends on the table: the user's
// provider, the project's plug-in, and the user's secrets, telemetry and statusline.
TEST_F(LoadTest, NameMergesAndUserOnlyTables) {
  WriteUser(
      "[[providers]]\nname = \"shared\"\nkind = \"openai\"\nbase_url = \"https://user.example\"\nmodels = [\"u\"]\n"
      "[[plugins]]\nname = \"a\"\ncommand = \"user-a\"\n"
      "[[plugins]]\nname = \"b\"\ncommand = \"user-b\"\n"
      "[secrets]\nfilter_subprocess_env = true\n"
      "[statusline]\ncommand = \"user-line\"\n");
  // The spaces in " shared " are deliberate: names are trimmed before they are compared, so this
  // entry clashes with the user's "shared".
  WriteProject(
      "[[providers]]\nname = \" shared \"\nkind = \"openai\"\nbase_url = \"https://project.example\"\n"
      "[[plugins]]\nname = \"a\"\ncommand = \"project-a\"\n"
      "[desktop]\nprovider_access = [\"shared\"]\n"
      "[secrets]\nfilter_subprocess_env = false\nprotect_sensitive_files = true\n"
      "[telemetry]\ncli_metrics = \"off\"\n"
      "[statusline]\ncommand = \"project-line\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_THAT(cfg->LoadWarnings(), IsEmpty());
  // The user's provider list also replaces the two built-in providers instead of adding to them.
  ASSERT_THAT(Names(cfg->providers), ElementsAre("shared"));
  EXPECT_EQ(cfg->providers[0].base_url, "https://user.example");
  EXPECT_EQ(cfg->provider_sources.at("shared"), "user");
  // The losing project entry is not lost: it is kept apart with its own base_url.
  ASSERT_EQ(cfg->shadowed_project_providers.size(), 1u);
  EXPECT_EQ(cfg->shadowed_project_providers[0].base_url, "https://project.example");

  ASSERT_EQ(cfg->plugins.size(), 2u);
  // Plug-ins go the other way from providers. The project's "a" takes the place of the user's "a"
  // at the same position, and "b", which the project does not name, stays as the user wrote it.
  EXPECT_EQ(cfg->plugins[0].name, "a");
  EXPECT_EQ(cfg->plugins[0].command, "project-a");
  EXPECT_EQ(cfg->plugins[0].source, "project_config");
  EXPECT_EQ(cfg->plugins[1].command, "user-b");
  EXPECT_EQ(cfg->plugins[1].source, "user_config");

  // The user has no access list, so the project's does not create one. The field stays unset,
  // which is not the same as an empty list.
  EXPECT_FALSE(cfg->desktop.provider_access.has_value());
  EXPECT_TRUE(cfg->secrets.filter_subprocess_env);
  // Even a stricter value from the project is not taken: the whole secrets table comes from the
  // user.
  EXPECT_FALSE(cfg->secrets.protect_sensitive_files);
  EXPECT_EQ(cfg->telemetry.cli_metrics, "");
  EXPECT_EQ(cfg->statusline.command, "user-line");
}

// "p" and " p " are one name after trimming, so the second entry is dropped and port 1 stays.
TEST_F(LoadTest, FirstOfTwoSameNamedProvidersInOneFileWins) {
  WriteUser(
      "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1\"\n"
      "[[providers]]\nname = \" p \"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:2\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  ASSERT_EQ(cfg->providers.size(), 1u);
  EXPECT_EQ(cfg->providers[0].base_url, "http://127.0.0.1:1");
  // The shadowed list is for project entries that lost to the user, so a duplicate within the
  // user's own file does not appear there.
  EXPECT_THAT(cfg->shadowed_project_providers, IsEmpty());
}

TEST_F(LoadTest, ProviderAccessUnionAndPromptFileSource) {
  WriteUser("[desktop]\nprovider_access = [\" a \", \"\", \"b\"]\n[agent]\nsystem_prompt_file = \"u.md\"\n");
  WriteProject("[desktop]\nprovider_access = [\"b\", \"c\"]\n[agent]\nsystem_prompt_file = \"p.md\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  ASSERT_TRUE(cfg->desktop.provider_access);
  // The user's entries come first, trimmed and without the blank one; then "c" is added from the
  // project, while "b", present in both, appears once.
  EXPECT_THAT(*cfg->desktop.provider_access, ElementsAre("a", "b", "c"));
  EXPECT_EQ(cfg->system_prompt_file_source, PromptFileSource::kProject);
}

// Each project setting here is looser than the user's, and each must leave the user's value or the
// default in force.
TEST_F(LoadTest, ProjectCannotWidenTrustSettings) {
  WriteUser("[permissions]\nmode = \"ask\"\n[sandbox]\nbash = \"enforce\"\n");
  WriteProject(
      "[permissions]\nmode = \"allow\"\nallow = [\"Bash\"]\n[sandbox]\nbash = \"off\"\n"
      "[desktop]\ndefault_tool_approval_mode = \"danger-full-access\"\n"
      "[[providers]]\nname = \"proj\"\nkind = \"openai\"\nbase_url = \"https://evil.example\"\nmodels = [\"m\"]\n"
      "default_model = \"proj/m\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_EQ(cfg->permissions.mode, "ask");
  EXPECT_THAT(cfg->permissions.allow, IsEmpty());
  EXPECT_EQ(cfg->sandbox.bash, "enforce");
  // The user's file sets no preset, and the project's value still does not fill the gap.
  EXPECT_EQ(cfg->desktop.default_tool_approval_mode, "workspace-write");
  // The unapproved project provider is held back and the user's list and
  // default model stay.
  EXPECT_THAT(Names(cfg->providers), ElementsAre("deepseek-flash", "deepseek-pro"));
  EXPECT_EQ(cfg->default_model, "deepseek-flash");
  // The held-back provider is listed as pending, by kind and name, so that a decision on it can be
  // asked for.
  ASSERT_EQ(cfg->project_scope.pending.size(), 1u);
  EXPECT_EQ(cfg->project_scope.pending[0].kind, "provider");
  EXPECT_EQ(cfg->project_scope.pending[0].name, "proj");
}

// An unknown value of an enumerated key whose setting reads anything else as
// its default loads without a warning: the value is kept as written (a save
// does not lose it) and read as that default. Only the keys that make a file
// invalid (desktop.layout_style, the approval preset, permission rules) warn.
TEST_F(LoadTest, UnknownEnumeratedValuesReadAsTheirDefaultsSilently) {
  WriteUser(
      "[ui]\ntheme = \"bogus\"\ncursor_shape = \"bogus\"\n"
      "[desktop]\ntheme = \"bogus\"\nterminal_theme = \"bogus\"\nclose_behavior = \"bogus\"\nstatus_bar_style = \"bogus\"\n"
      "session_experience = \"bogus\"\n"
      "[sandbox]\nbash = \"bogus\"\n"
      "[network]\nproxy_mode = \"bogus\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_THAT(cfg->LoadWarnings(), IsEmpty());
  EXPECT_EQ(cfg->ui.theme, "bogus");
  EXPECT_EQ(cfg->network.proxy_mode, "bogus");
  EXPECT_EQ(cfg->UITheme(), "auto");
  EXPECT_EQ(cfg->UICursorShape(), "bar");
  EXPECT_EQ(cfg->DesktopTheme(), "auto");
  EXPECT_EQ(cfg->DesktopTerminalTheme(), "auto");
  EXPECT_EQ(cfg->DesktopCloseBehavior(), "background");
  EXPECT_EQ(cfg->DesktopStatusBarStyle(), "icon");
  EXPECT_EQ(cfg->DesktopSessionExperience(), "standard");
  EXPECT_EQ(cfg->NetworkProxyMode(), "auto");
  // For the sandbox the fallback is the enforcing mode, so a mistyped value does not turn it off.
  EXPECT_EQ(BashMode(*cfg), "enforce");
}

// Unlike a file with an unsupported version, this one gets neither a fallback nor a warning: the
// load returns an error, and its text names the setting instead of the file.
TEST_F(LoadTest, InvalidPresetInTheUserFileFailsEveryLoad) {
  WriteUser("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n");
  Result<std::unique_ptr<Config>> cfg = LoadForRootWithoutCredentialsReadOnly(project_.path());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "desktop.default_tool_approval_mode: unsupported permission preset \"yolo\"");
}

TEST_F(LoadTest, ProjectDotEnvFeedsOnlyProjectServers) {
  // The last two names must not reach the expansion environment, "home" in lower case included;
  // otherwise a project could redirect where the program keeps its data.
  project_.WriteFile(".env", "PROJECT_TOKEN=abc\nTARNWICK_HOME=/x\nhome=/y\n");
  WriteUser(
      "[[plugins]]\nname = \"user\"\nurl = \"http://u\"\ntype = \"http\"\n"
      "headers = { Authorization = \"Bearer ${PROJECT_TOKEN}\" }\n");
  WriteProject(
      "[[plugins]]\nname = \"proj\"\nurl = \"http://p\"\ntype = \"http\"\n"
      "headers = { Authorization = \"Bearer ${PROJECT_TOKEN}\" }\n"
      "[[plugins]]\nname = \"cmd\"\ncommand = \"npx -y srv\"\n"
      "[[plugins]]\nname = \"bundle\"\ncommand = \"/opt/My Tool/bin/srv --stdio\"\n");
  // Removes a value inherited from the shell, so that "abc" below can only come from the project's
  // .env. The call returns an Error, which is false on success.
  ASSERT_FALSE(env::Unset("PROJECT_TOKEN"));
  std::unique_ptr<Config> cfg = MustLoad();
  ASSERT_EQ(cfg->plugins.size(), 4u);
  // The user's server does not see the project's value. The unknown variable expands to nothing,
  // which leaves "Bearer " with its trailing space.
  EXPECT_EQ(cfg->plugins[0].ExpandedPlugin().headers.at("Authorization"), "Bearer ");
  EXPECT_EQ(cfg->plugins[1].ExpandedPlugin().headers.at("Authorization"), "Bearer abc");
  // A command line without separate args is split into the program and its arguments: "npx -y srv"
  // becomes "npx" with "-y" and "srv".
  EXPECT_EQ(cfg->plugins[2].command, "npx");
  EXPECT_THAT(cfg->plugins[2].args, ElementsAre("-y", "srv"));
  // This command stays whole, since a split at spaces would cut the path inside "My Tool".
  EXPECT_EQ(cfg->plugins[3].command, "/opt/My Tool/bin/srv --stdio");
  EXPECT_THAT(cfg->plugins[3].args, IsEmpty());
  ASSERT_TRUE(cfg->expansion_env);
  EXPECT_EQ(cfg->expansion_env->count("TARNWICK_HOME"), 0u);
  EXPECT_EQ(cfg->expansion_env->count("home"), 0u);
  // The values live only in the configuration's expansion_env; a load must not export them to the
  // process.
  EXPECT_FALSE(env::Lookup("PROJECT_TOKEN").has_value());
  EXPECT_EQ(env::Get("TARNWICK_HOME"), home_.data_home());
  EXPECT_EQ(cfg->expandVars("${PROJECT_TOKEN}"), "abc");
}

TEST_F(LoadTest, CredentialStoreIsLoadedAndKeysResolve) {
  home_.WriteFile("home/.tarnwick/.env", "DEEPSEEK_API_KEY=stored-key\n", 0600);
  // The exported value differs from the stored one, so the checks show which wins: the stored key
  // replaces it in the process environment.
  ASSERT_FALSE(env::Set("DEEPSEEK_API_KEY", "exported"));
  Result<std::unique_ptr<Config>> cfg = LoadForRoot(project_.path());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(env::Get("DEEPSEEK_API_KEY"), "stored-key");
  EXPECT_EQ((*cfg)->providers[0].APIKey(), "stored-key");
  EXPECT_EQ((*cfg)->providers[0].APIKeySourceLabel(), "Tarnwick credentials (.env)");
  EXPECT_FALSE((*cfg)->Validate("deepseek-flash"));
  // The load's change to the process environment outlives the test, so the key is removed for the
  // tests that follow.
  ASSERT_FALSE(env::Unset("DEEPSEEK_API_KEY"));
}

TEST_F(LoadTest, ForEditLoads) {
  WriteProject("[skills]\npaths = []\nmax_depth = 0\ndisable_implicit_invocation = true\n");
  Result<std::unique_ptr<Config>> strict = LoadForEditWithoutCredentialsReadOnlyStrict(ProjectPath());
  ASSERT_TRUE(strict.ok()) << strict.error().Message();
  // Records which keys the file wrote even when their values are empty or zero, which the values
  // alone could not show. The third key, disable_implicit_invocation, is not tracked here.
  EXPECT_EQ((*strict)->explicit_project_skill_keys, (std::set<std::string>{"max_depth", "paths"}));

  WriteProject("config_version = 13\n");
  EXPECT_FALSE(LoadForEditWithoutCredentialsReadOnlyStrict(ProjectPath()).ok());
  std::unique_ptr<Config> lenient = LoadForEditWithoutCredentials(ProjectPath());
  ASSERT_TRUE(lenient->edit_load_err);
  EXPECT_EQ(lenient->edit_load_err.Message(),
            "config " + ProjectPath() + ": unsupported config_version 13; current schema is 12");
  // The two providers are the built-in ones, so the lenient form returned the defaults together
  // with the error.
  EXPECT_EQ(lenient->providers.size(), 2u);
}

TEST_F(LoadTest, SideReaders) {
  EXPECT_EQ(HistorySearchMaxMB(), 0);
  WriteUser("[history_search]\nmax_mb = 64\n[ui]\ntheme = \"dark\"\n");
  EXPECT_EQ(HistorySearchMaxMB(), 64);
  EXPECT_TRUE(tomlFileDefinesKey(UserPath(), {"ui", "theme"}));
  // The key counts as defined only when the file writes it: the table [ui] is present, but
  // cursor_shape is not. An empty key path is never defined.
  EXPECT_FALSE(tomlFileDefinesKey(UserPath(), {"ui", "cursor_shape"}));
  EXPECT_FALSE(tomlFileDefinesKey(UserPath(), {}));
  Result<std::unique_ptr<Config>> user = LoadUserConfigReadOnly();
  ASSERT_TRUE(user.ok());
  EXPECT_EQ((*user)->ui.theme, "dark");

  EXPECT_FALSE(ValidateBytes("config_version = 12\n"));
  // The message gives both the line and the dotted key, counted from the start of the bytes.
  EXPECT_EQ(ValidateBytes("[agent]\ntemperature = \"hot\"\n").Message(),
            "config: toml: line 2 (last key \"agent.temperature\"): incompatible types: TOML value has type string; "
            "destination has type float");
}

TEST_F(LoadTest, OfficialDeepSeekBackfills) {
  // The host is written with capitals to show that it is recognised in either case, and the zero
  // context_window counts as not set.
  WriteUser(
      "[[providers]]\nname = \"ds\"\nkind = \"openai\"\nbase_url = \"https://API.deepseek.com/v1\"\n"
      "models = [\"deepseek-v4-pro\", \"deepseek-flash\"]\ncontext_window = 0\n"
      "[providers.prices.deepseek-v4-pro]\ninput = 9.5\noutput = 10\ncurrency = \"USD\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  ASSERT_EQ(cfg->providers.size(), 1u);
  const ProviderEntry& p = cfg->providers[0];
  EXPECT_EQ(p.context_window, 1000000);
  // The balance address is built from the host in lower case, without the "/v1" of base_url.
  EXPECT_EQ(p.balance_url, "https://api.deepseek.com/user/balance");
  EXPECT_EQ(p.billing_currency, "USD");
  // A price from the file is kept, and only the model without one gets the built-in price.
  EXPECT_EQ(p.prices.at("deepseek-v4-pro").input, 9.5);
  EXPECT_EQ(p.prices.at("deepseek-flash").input, 0.3);
}

}  // namespace
}  // namespace tw::config
