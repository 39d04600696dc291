/*
 * Checks how installed packages reach a loaded configuration: server paths and environment, name
 * clashes, skill and agent owners, and the order of command roots. The fixture replaces the
 * package loader with one that returns loaded_, so a test fills loaded_ first and then calls
 * MustLoad or CommandRootsForRoot. Temporary home and project directories supply the configuration
 * files and the expected paths. The last two tests need no fixture and call the expansion helpers
 * and RemovePluginModelRefs directly.
 */
#include "config/plugin_packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "config/edits.h"
#include "config/load.h"
#include "pluginpkg/installed.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

pluginpkg::InstalledPackage Pkg(const std::string& name, const std::string& root, const std::string& version = "") {
  pluginpkg::InstalledPackage p;
  p.installed.name = name;
  p.installed.root = root;
  p.installed.version = version;
  p.installed.enabled = true;
  // The merge takes paths from package.root but name and version from installed, so the helper has
  // to fill both halves.
  p.package.root = root;
  return p;
}

class PluginPackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads loaded_ when it is called, not when it is installed, so tests can set the
    // packages after SetUp. It captures this, which is why TearDown must put the previous loader
    // back before the fixture goes away.
    previous_ = pluginpkg::SetLoadInstalledForTest([this](std::string_view) { return loaded_; });
  }
  void TearDown() override { pluginpkg::SetLoadInstalledForTest(std::move(previous_)); }

  std::unique_ptr<Config> MustLoad() {
    Result<std::unique_ptr<Config>> cfg = LoadForRootWithoutCredentialsReadOnly(project_.path());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    // A failed load is reported above, and the empty Config lets the caller go on without
    // dereferencing a null pointer.
    return cfg.ok() ? std::move(*cfg) : std::make_unique<Config>();
  }
  const PluginEntry* Find(const Config& cfg, std::string_view name) {
    for (const PluginEntry& p : cfg.plugins) {
      // The pointer leads into cfg.plugins and is valid only while that Config lives and its list
      // is not changed.
      if (p.name == name) return &p;
    }
    return nullptr;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
  pluginpkg::LoadResult loaded_;
  pluginpkg::LoadInstalledFunc previous_;
};

TEST_F(PluginPackagesTest, ServersGetPackagePathsAndIdentity) {
  const std::string root = home_.Join("pkgs/a");
  pluginpkg::InstalledPackage a = Pkg("a", root, "1.2");
  pluginpkg::MCPServer s;
  s.command = "${CLAUDE_PLUGIN_ROOT}/bin/server";
  // The trailing "S" shows that the bare variable is replaced even inside a longer name.
  s.args = std::vector<std::string>{"--project=${CLAUDE_PROJECT_DIR}", "$CLAUDE_PLUGIN_ROOTS"};
  s.env = StringMap{{"TARNWICK_PLUGIN_NAME", "spoof"}, {"DATA", "$CLAUDE_PLUGIN_ROOT/data"}};
  a.package.manifest.mcp_servers["x"] = s;
  // The map holds a copy of s, so the same variable can be changed and reused for the next server.
  s.command = "bin/server";
  s.args.reset();
  s.env.reset();
  a.package.manifest.mcp_servers["rel"] = s;
  s.command = "/usr/bin/srv";
  a.package.manifest.mcp_servers["abs"] = s;
  a.warnings = {"old manifest field"};
  pluginpkg::InstalledPackage b = Pkg("b", home_.Join("pkgs/b"));
  b.package.manifest.mcp_servers["abs"] = s;  // identical, absolute: one server
  s.command = "bin/server";
  b.package.manifest.mcp_servers["rel"] = s;  // relative: differs by root
  // The packages are given in reverse name order; "a" can win the shared names only if the merge
  // sorts them.
  loaded_.packages = {b, a};
  loaded_.warnings = {"state: note"};

  std::unique_ptr<Config> cfg = MustLoad();
  const PluginEntry* x = Find(*cfg, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->command, root + "/bin/server");
  EXPECT_THAT(x->args, ElementsAre("--project=" + project_.path(), root + "S"));
  EXPECT_EQ(x->source, kSourcePluginPackage);
  EXPECT_EQ(x->env.at("TARNWICK_PLUGIN_NAME"), "a");
  EXPECT_EQ(x->env.at("TARNWICK_PLUGIN_VERSION"), "1.2");
  EXPECT_EQ(x->env.at("DATA"), root + "/data");
  EXPECT_EQ(x->env.at("CLAUDE_PROJECT_DIR"), project_.path());
  EXPECT_EQ(x->env.at("TARNWICK_WORKSPACE_ROOT"), project_.path());
  EXPECT_EQ(Find(*cfg, "rel")->command, root + "/bin/server");
  // Only package "a" has a version, so this variable shows that its entry was kept and not the one
  // from "b".
  EXPECT_EQ(Find(*cfg, "abs")->env.count("TARNWICK_PLUGIN_VERSION"), 1u);
  EXPECT_EQ(cfg->PluginPackageOwner(" abs "), std::optional<std::string>("a"));
  EXPECT_EQ(cfg->PluginPackageOwner("none"), std::nullopt);

  EXPECT_THAT(cfg->LoadWarnings(), Contains("state: note"));
  EXPECT_THAT(cfg->LoadWarnings(), Contains("a: old manifest field"));
  EXPECT_THAT(cfg->LoadWarnings(), Contains("b: plugin MCP server \"rel\" conflicts with package a and was skipped"));
  // Both packages define "abs" with the same absolute command. The entries differ just in identity
  // variables, so the second one must vanish without a warning.
  EXPECT_EQ(std::count_if(cfg->LoadWarnings().begin(), cfg->LoadWarnings().end(),
                          [](const std::string& w) { return w.find("\"abs\"") != std::string::npos; }),
            0);
}

TEST_F(PluginPackagesTest, ConfiguredNamesWin) {
  home_.WriteFile("home/.tarnwick/config.toml", "[[plugins]]\nname = \"x\"\ncommand = \"mine\"\n");
  pluginpkg::InstalledPackage p = Pkg("pkg", home_.Join("p"));
  p.package.manifest.mcp_servers["x"].command = "/bin/theirs";
  loaded_.packages = {p};
  std::unique_ptr<Config> cfg = MustLoad();
  // The configured entry has no package owner, so the merge leaves it alone and only warns.
  EXPECT_EQ(Find(*cfg, "x")->command, "mine");
  EXPECT_THAT(cfg->LoadWarnings(),
              Contains("pkg: plugin MCP server \"x\" skipped because config already defines that name"));
}

TEST_F(PluginPackagesTest, SkillAndAgentRootsAreRecordedOnce) {
  const std::string root = home_.Join("p");
  project_.WriteFile("unused", "");
  pluginpkg::InstalledPackage p = Pkg("pkg", root);
  p.package.manifest.skills = {"skills"};
  p.package.manifest.agents = {"agents"};
  home_.WriteFile("p/skills/.keep", "");
  // The configuration already names the skills folder in another spelling. The canonical
  // comparison must find it, so the list keeps this spelling and gains only the agents folder.
  home_.WriteFile("home/.tarnwick/config.toml", "[skills]\npaths = [\"" + root + "/./skills/\"]\n");
  loaded_.packages = {p};
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_THAT(cfg->skills.paths, ElementsAre(root + "/./skills/", root + "/agents"));
  auto skill_owners = cfg->PluginPackageSkillOwners();
  ASSERT_TRUE(skill_owners);
  EXPECT_THAT((*skill_owners)[root + "/skills"], ElementsAre("pkg"));
  // An agent directory is recorded in both owner tables, while the skills directory is missing
  // from the agent table, whose size is therefore 1.
  EXPECT_THAT((*skill_owners)[root + "/agents"], ElementsAre("pkg"));
  auto agent_owners = cfg->PluginPackageAgentOwners();
  ASSERT_TRUE(agent_owners);
  EXPECT_EQ(agent_owners->size(), 1u);
  // Without owners the getter returns nullopt, not an empty map.
  EXPECT_FALSE(Config().PluginPackageSkillOwners());
}

TEST_F(PluginPackagesTest, CommandRoots) {
  pluginpkg::InstalledPackage p = Pkg("pkg", home_.Join("p"));
  p.package.manifest.commands = {"cmds"};
  // The same package twice yields one root, because plug-in name and path both match.
  loaded_.packages = {p, p};
  const std::string h = home_.home();
  std::vector<command::Root> roots = CommandRootsForRoot(project_.path());
  std::vector<std::string> want = {
      home_.Join("p/cmds"),
      h + "/.claude/commands",
      h + "/.agent/commands",
      h + "/.agents/commands",
      h + "/.tarnwick/commands",
      home_.state_home() + "/commands",
      project_.path() + "/.claude/commands",
      project_.path() + "/.agent/commands",
      project_.path() + "/.agents/commands",
      project_.path() + "/.tarnwick/commands",
  };
  // The exact list fixes the ascending precedence: packages, user conventions, home, state, then
  // the workspace.
  EXPECT_EQ(CommandDirsForRoot(project_.path()), want);
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots[0].plugin, "pkg");
  // A package's folder is read without leaving the package; the user's are
  // not bounded.
  EXPECT_EQ(roots[0].boundary, p.package.root);
  EXPECT_EQ(roots[1].plugin, "");
  EXPECT_EQ(roots[1].boundary, "");
  // The project's folders are read without leaving them.
  EXPECT_EQ(roots.back().path, project_.path() + "/.tarnwick/commands");
  EXPECT_EQ(roots.back().boundary, roots.back().path);
}

TEST(PluginPackageValuesTest, Expansion) {
  EXPECT_EQ(pluginPackageCommand("/p", "${CLAUDE_PLUGIN_ROOT}/bin/server"), "/p/bin/server");
  EXPECT_EQ(pluginPackageCommand("/p", " bin/server "), "/p/bin/server");
  // Even a bare program name is joined to the package root and is not left for a search of PATH.
  EXPECT_EQ(pluginPackageCommand("/p", "node"), "/p/node");
  EXPECT_EQ(pluginPackageCommand("/p", "/usr/bin/node"), "/usr/bin/node");
  EXPECT_EQ(pluginPackageCommand("/p", ""), "");
  EXPECT_EQ(pluginPackageWorkspaceValue("/p", ".", "$CLAUDE_PROJECT_DIR/x:${CLAUDE_PLUGIN_ROOT}"), "./x:/p");
}

TEST(RemovePluginModelRefsTest, MovesReferencesAway) {
  Config cfg;
  cfg.default_model = "plugin/p/m";
  cfg.agent.vision_model = "plugin/p/v";
  // This reference has no model part, and the check below expects it to stay as it is.
  cfg.agent.planner_model = "plugin/p";
  cfg.agent.subagent_models = {{"r", "plugin/p/m"}, {"s", "plugin/q/m"}};
  // No provider is configured, so the fallback is empty: single references are cleared and the
  // subagent entry "r" is removed, while "s" belongs to another package and stays.
  EXPECT_TRUE(cfg.RemovePluginModelRefs(" p "));
  EXPECT_EQ(cfg.default_model, "");
  EXPECT_EQ(cfg.agent.vision_model, "");
  EXPECT_EQ(cfg.agent.planner_model, "plugin/p");
  EXPECT_THAT(cfg.agent.subagent_models, ElementsAre(std::make_pair(std::string("s"), std::string("plugin/q/m"))));
  EXPECT_FALSE(cfg.RemovePluginModelRefs(""));

  ProviderEntry local;
  local.name = "local";
  local.kind = "openai";
  local.base_url = "http://127.0.0.1:1";
  local.models = {"m"};
  cfg.providers = {local};
  cfg.default_model = "plugin/q/m";
  // With a provider present the fallback is "local", so references are rewritten instead of
  // cleared, and "s" now follows because it belongs to "q".
  EXPECT_TRUE(cfg.RemovePluginModelRefs("q"));
  EXPECT_EQ(cfg.default_model, "local");
  EXPECT_EQ(cfg.agent.subagent_models.at("s"), "local");
}

}  // namespace
}  // namespace tw::config
