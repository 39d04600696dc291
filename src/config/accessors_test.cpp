/*
 * Pins down how the configuration accessors clean up raw settings. Most tests take a record from
 * Default(), assign fields by hand and compare what the accessors return, so an expectation
 * depends on the assignments above it and on their order. The plug-in, skill-key and file-writing
 * tests also go through temporary directories, because a store, a TOML file or file modes are part
 * of the result there. No test hands state to the next one.
 */
#include "config/accessors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/network.h"
#include "config/paths.h"
#include "config/provider_settings.h"
#include "secrets/mask.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

using ::testing::ElementsAre;

TEST(AccessorsTest, StringPreferences) {
  Config c = Default();
  c.ui.theme = " Dark ";
  c.ui.theme_style = " Glacier";
  c.ui.cursor_shape = "UNDERLINE";
  c.desktop.theme = "sepia";
  c.desktop.language = " ZH ";
  c.desktop.layout_style = "Creation ";
  c.desktop.close_behavior = "exit";
  c.desktop.status_bar_style = "Text";
  c.desktop.external_opener = " VSCode ";
  c.desktop.conversation_width = " FULL ";
  // An unknown mode gives the stricter read-only, while an absent record gives workspace-write
  // further down; the two fallbacks differ and must not be merged.
  c.desktop.default_tool_approval_mode = "weird";
  c.telemetry.cli_metrics = " Off ";
  c.language = " Chinese ";
  c.agent.reasoning_language = "zh-CN";
  c.network.proxy_mode = "Custom ";
  EXPECT_EQ(c.UITheme(), "dark");
  c.ui.theme = "Plain";
  EXPECT_EQ(c.UITheme(), "plain");
  c.desktop.theme = "plain";  // the desktop has no plain theme
  EXPECT_EQ(c.DesktopTheme(), "auto");
  c.desktop.theme = "sepia";
  EXPECT_EQ(c.UIThemeStyle(), "glacier");
  EXPECT_EQ(c.UICursorShape(), "underline");
  EXPECT_EQ(c.DesktopTheme(), "auto");
  // The style set for the terminal UI does not carry over to the desktop's own field.
  EXPECT_EQ(c.DesktopThemeStyle(), "");
  EXPECT_EQ(c.DesktopLanguage(), "zh");
  EXPECT_EQ(c.DesktopLayoutStyle(), "creation");
  EXPECT_EQ(c.DesktopCloseBehavior(), "background");
  EXPECT_EQ(c.DesktopStatusBarStyle(), "text");
  EXPECT_EQ(DesktopExternalOpener(&c), "vscode");
  EXPECT_EQ(DesktopConversationWidth(&c), "full");
  EXPECT_EQ(DesktopDefaultToolApprovalMode(&c), "read-only");
  EXPECT_EQ(CLITelemetryMode(&c), "off");
  EXPECT_TRUE(CLITelemetryConfigured(&c));
  EXPECT_EQ(ResponseLanguage(&c), "zh");
  EXPECT_EQ(ReasoningLanguage(&c), "auto");
  EXPECT_EQ(c.NetworkProxyMode(), "custom");

  // Absent records give the fallbacks.
  EXPECT_EQ(DesktopConversationWidth(nullptr), "standard");
  EXPECT_EQ(DesktopDefaultToolApprovalMode(nullptr), "workspace-write");
  EXPECT_EQ(CLITelemetryMode(nullptr), "auto");
  EXPECT_FALSE(CLITelemetryConfigured(nullptr));
  // With no record at all these switches count as on.
  EXPECT_TRUE(EnvironmentEnabled(nullptr));
  EXPECT_TRUE(DesktopMetrics(nullptr));
  EXPECT_TRUE(ImplicitSkillInvocationEnabled(nullptr));
  EXPECT_EQ(SkillMaxDepth(nullptr), 3);
  EXPECT_FALSE(HasLoadWarnings(nullptr));

  struct Lang {
    std::string in, want;
  };
  // One table drives both functions, so their outcomes cannot drift apart. A regional tag such as
  // "zh-CN" is not an accepted spelling and ends as "auto", though "CN" alone gives "zh".
  for (const Lang& l : std::vector<Lang>{{" Chinese ", "zh"},
                                         {"zh-CN", "auto"},
                                         {"\xE4\xB8\xAD\xE6\x96\x87", "zh"},
                                         {"CN", "zh"},
                                         {"English", "en"},
                                         {"model_default", "auto"},
                                         {"", "auto"}}) {
    EXPECT_EQ(NormalizeLanguage(l.in), l.want) << l.in;
    EXPECT_EQ(NormalizeReasoningLanguage(l.in), l.want) << l.in;
  }
}

TEST(AccessorsTest, LimitsAndModes) {
  Config c = Default();
  c.tools.bash_timeout_seconds = 0;
  c.tools.mcp_call_timeout_seconds = 0;
  c.tools.mcp_startup_timeout_seconds = -1;
  c.tools.background_jobs.stalled_warning_seconds = 100000;
  c.skills.max_depth = 9;
  // Zero is a real setting for the bash timeout and is kept; a negative value gives the default of
  // 120 below. For the MCP timeouts, zero and negative values both give the default.
  EXPECT_EQ(c.BashTimeoutSeconds(), 0);
  EXPECT_EQ(c.MCPCallTimeoutSeconds(), 300);
  EXPECT_EQ(c.MCPStartupTimeoutSeconds(), 30);
  // 100000 is cut to 86400, the number of seconds in a day.
  EXPECT_EQ(c.BackgroundJobStalledWarningSeconds(), 86400);
  // 64 << 20 is 67108864 bytes. The untouched default and a negative setting lead to the same
  // limit.
  EXPECT_EQ(c.MaxServerMessageBytes(), int64_t{64} << 20);
  c.tools.max_server_message_bytes = -5;
  EXPECT_EQ(c.MaxServerMessageBytes(), int64_t{64} << 20);
  c.tools.max_server_message_bytes = 4096;
  EXPECT_EQ(c.MaxServerMessageBytes(), 4096);
  // The depth is held between 1 and 5: 9 becomes 5 and -2 becomes 1.
  EXPECT_EQ(SkillMaxDepth(&c), 5);
  c.skills.max_depth = -2;
  EXPECT_EQ(SkillMaxDepth(&c), 1);
  c.tools.bash_timeout_seconds = -1;
  c.tools.background_jobs.stalled_warning_seconds = std::nullopt;
  EXPECT_EQ(c.BashTimeoutSeconds(), 120);
  EXPECT_EQ(c.BackgroundJobStalledWarningSeconds(), 900);
  EXPECT_EQ(c.LSPRequestTimeoutSeconds(), 30);
  c.lsp.request_timeout_seconds = 0;
  EXPECT_EQ(c.LSPRequestTimeoutSeconds(), 30);
  c.lsp.request_timeout_seconds = 5;
  EXPECT_EQ(c.LSPRequestTimeoutSeconds(), 5);

  c.sandbox.bash = " off ";
  EXPECT_EQ(BashMode(c), "off");
  EXPECT_EQ(BashModeForGOOS(c, "linux"), "off");
  c.sandbox.bash = "OFF";
  // Blanks around the value are trimmed but case is not folded, so "OFF" does not switch the
  // sandbox off on darwin. On windows the setting makes no difference.
  EXPECT_EQ(BashModeForGOOS(c, "darwin"), "enforce");
  EXPECT_EQ(BashModeForGOOS(c, "windows"), "off");
}

TEST(AccessorsTest, StatusBarItemsAndSkills) {
  EXPECT_THAT(normalizeDesktopStatusBarItems({" cost", "cost", "nope"}), ElementsAre("cost"));
  // Items are matched with their case, so "Cost" is unknown; as nothing known is left, the full
  // set comes back.
  EXPECT_EQ(normalizeDesktopStatusBarItems({"Cost"}).size(), 16u);

  Config c = Default();
  c.skills.disabled_skills = {"-bad", "ok", " ok "};
  // "-bad" is dropped from the list, and the two spellings of "ok" become one entry.
  EXPECT_THAT(c.DisabledSkillNames(), ElementsAre("ok"));
  EXPECT_TRUE(c.IsSkillDisabled("  ok "));
  EXPECT_FALSE(c.IsSkillDisabled("Ok"));
  EXPECT_FALSE(c.IsSkillDisabled("-bad"));

  Error err = c.KeepProjectSkillKey("enabled");
  // An Error tests true when it holds a failure. The refused key must leave the set of kept keys
  // unchanged.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown project skill key \"enabled\"");
  EXPECT_TRUE(c.explicit_project_skill_keys.empty());
  EXPECT_FALSE(c.KeepProjectSkillKey(" max_depth "));
  // The key is stored trimmed, so later lookups use the plain name.
  EXPECT_TRUE(c.explicit_project_skill_keys.contains("max_depth"));

  tw::testing::TempDir dir;
  dir.WriteFile("c.toml", "[skills]\nmax_depth = 2\n");
  EXPECT_TRUE(ConfigFileDefinesSkillKey(dir.Join("c.toml"), "max_depth"));
  EXPECT_FALSE(ConfigFileDefinesSkillKey(dir.Join("c.toml"), "paths"));
  EXPECT_FALSE(ConfigFileDefinesSkillKey(dir.Join("c.toml"), "enabled"));
}

TEST(AccessorsTest, RootsAndProxy) {
  Config c = Default();
  c.sandbox.forbid_read = {"secrets", "/etc/private", ""};
  // A relative root is joined to the given root, an absolute one is kept, and an empty one is
  // dropped.
  EXPECT_THAT(c.ForbidReadRootsForRoot("/w"), ElementsAre("/w/secrets", "/etc/private"));
  c.sandbox.allow_write = {"", "/tmp/x"};
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // An empty root falls back to the current directory, which comes first in the list.
  EXPECT_THAT(c.WriteRootsForRoot(""), ElementsAre(std::string(cwd), "/tmp/x"));
  EXPECT_THAT(c.AllowWriteRoots(), ElementsAre("/tmp/x"));
  c.sandbox.workspace_root = "/ws";
  // A configured workspace root takes the place of the root passed in.
  EXPECT_THAT(c.WriteRootsForRoot("/r"), ElementsAre("/ws", "/tmp/x"));

  ProviderEntry a;
  a.name = "a";
  a.base_url = "https://h.example:8443/v1";
  a.no_proxy = true;
  ProviderEntry b = a;
  b.name = "b";
  b.base_url = " https://h.example:9443 ";
  c.providers = {a, b};
  // Both providers share a host and differ in port. Hosts are listed without port and once each,
  // so one name remains.
  EXPECT_THAT(directProxyHosts(c), ElementsAre("h.example"));
  EXPECT_EQ(c.Provider("b")->base_url, b.base_url);
  EXPECT_EQ(c.Provider("B"), nullptr);
  c.network.proxy_mode = "Custom ";
  // In custom mode the list is empty although both providers ask for no proxy.
  EXPECT_TRUE(directProxyHosts(c).empty());

  c.network.proxy.password = "pw-for-proxy-7781";
  const netclient::ProxySpec proxy = NetworkProxySpec(c);
  EXPECT_EQ(proxy.password, "pw-for-proxy-7781");
  // A Masker built with no arguments already replaces the password, so the password must have been
  // registered before this line.
  EXPECT_EQ(secrets::Masker().String("user:pw-for-proxy-7781@"), "user:[secret:network.proxy.password]@");
}

TEST(AccessorsTest, EnabledPlugins) {
  tw::testing::TempHome home;
  tw::testing::TempDir root;
  Config c = Default();
  PluginEntry user;
  user.name = "u";
  user.command = "node";
  user.source = std::string(kSourceUserConfig);
  // Differs from the user's entry in name and source alone, so the source explains the different
  // result.
  PluginEntry proj = user;
  proj.name = "p";
  proj.source = std::string(kSourceProjectConfig);
  PluginEntry off = user;
  off.name = "off";
  off.auto_start = false;
  c.plugins = {user, proj, off};
  auto names = [](const std::vector<PluginEntry>& list) {
    std::vector<std::string> out;
    for (const PluginEntry& p : list) out.push_back(p.name);
    return out;
  };
  // Without a store the declared defaults decide: the project's entry stays off until someone
  // turns it on, even though it does not set auto_start to false.
  EXPECT_THAT(names(EnabledPlugins(&c, root.path(), nullptr)), ElementsAre("u"));
  std::unique_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  ASSERT_FALSE(store->SetServerEnabled(root.path(), true, proj));
  ASSERT_FALSE(store->SetServerEnabled(root.path(), true, off));
  // Decisions in the store override both the project origin and auto_start = false. The result
  // keeps the order of the configuration.
  EXPECT_THAT(names(EnabledPlugins(&c, root.path(), store.get())), ElementsAre("u", "p", "off"));
  EXPECT_TRUE(EnabledPlugins(nullptr, "", nullptr).empty());
  EXPECT_TRUE(UserAuthorized("plugin_package"));
  EXPECT_FALSE(UserAuthorized(""));
  EXPECT_TRUE(ProjectScoped("project_mcp_json"));
  EXPECT_FALSE(ProjectScoped("user_config"));
  EXPECT_TRUE(ShouldAutoStart(user));
  EXPECT_FALSE(ShouldAutoStart(off));
}

TEST(AccessorsTest, WriteFileUsesTheScopeOfThePath) {
  tw::testing::TempHome home;
  tw::testing::TempDir project;
  Config c = Default();
  c.network.proxy_mode = "env";
  ASSERT_FALSE(c.WriteFile(userConfigPath()));
  ASSERT_FALSE(c.WriteFile(project.Join("tarnwick.toml")));
  struct stat st;
  ASSERT_EQ(::stat(userConfigPath().c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(project.Join("tarnwick.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // [notifications] belongs to the user's file only; [network] reaches a
  // project file only because it differs from the default.
  EXPECT_NE(home.ReadFile("home/.tarnwick/config.toml").find("[notifications]"), std::string::npos);
  EXPECT_EQ(project.ReadFile("tarnwick.toml").find("[notifications]"), std::string::npos);
  EXPECT_NE(project.ReadFile("tarnwick.toml").find("[network]"), std::string::npos);
}

}  // namespace
}  // namespace tw::config
