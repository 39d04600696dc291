#include "boot/plugin_specs.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "plugin/spec.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

config::PluginEntry entry(std::string name, std::string_view source) {
  config::PluginEntry e;
  e.name = std::move(name);
  e.command = "/bin/true";
  e.source = std::string(source);
  return e;
}

TEST(PluginSpecsTest, SpecsOfConfiguredEntries) {
  PluginSpecOptions opts;
  opts.DefaultStartupTimeout = std::chrono::seconds(30);
  opts.DefaultCallTimeout = std::chrono::seconds(300);
  opts.ConfigSource = "fallback";
  opts.PackageOwners = {{"pkg", " acme "}};

  config::PluginEntry user = entry("user", config::kSourceUserConfig);
  user.startup_timeout_seconds = 0;
  user.call_timeout_seconds = 7;
  user.tool_timeout_seconds = {{"a", 0}, {"b", -3}, {" ", 9}};
  config::PluginEntry project = entry("proj", config::kSourceProjectMCPJSON);
  project.tool_timeout_seconds = {{" lookup ", 12}};
  config::PluginEntry pkg = entry("pkg", config::kSourcePluginPackage);
  config::PluginEntry other = entry("other", "");

  std::vector<plugin::Spec> specs = PluginSpecsForRootWithOptions({user, project, pkg, other}, " /ws ", opts);
  ASSERT_EQ(specs.size(), 4u);
  // A zero start-up time-out leaves the default to the host; only positive
  // tool time-outs with a name survive, and none gives no map at all.
  EXPECT_EQ(specs[0].StartupTimeout, Duration::zero());
  EXPECT_EQ(specs[0].DefaultStartupTimeout, std::chrono::seconds(30));
  EXPECT_EQ(specs[0].CallTimeout, std::chrono::seconds(7));
  EXPECT_TRUE(specs[0].ToolTimeouts.empty());
  EXPECT_EQ(specs[0].Dir, "");  // the user's server gets no directory here
  EXPECT_EQ(specs[0].WorkspaceRoot, "/ws");
  EXPECT_TRUE(specs[0].Authorized);
  EXPECT_EQ(specs[0].ProcessMode, "host");
  EXPECT_EQ(specs[0].StateDir, "");  // no state home
  // A project's server runs in the workspace, and only once approved.
  EXPECT_EQ(specs[1].Dir, "/ws");
  EXPECT_TRUE(specs[1].RequireLaunchApproval);
  EXPECT_EQ(specs[1].ToolTimeouts, (std::map<std::string, Duration>{{"lookup", std::chrono::seconds(12)}}));
  EXPECT_EQ(specs[2].Package, "acme");
  EXPECT_TRUE(specs[2].Authorized);
  // Another source starts unauthorised under the options' source word.
  EXPECT_FALSE(specs[3].Authorized);
  EXPECT_EQ(specs[3].ConfigSource, "fallback");
}

TEST(PluginSpecsTest, IsolationOfConfinedServers) {
  tw::testing::TempDir state;
  PluginSpecOptions opts;
  opts.WriterRoots = {"/ws", "/extra"};
  opts.ForbidReadRoots = {"/secret"};
  opts.Network = true;
  plugin::Spec s;
  s.Name = "db";
  s.ProcessMode = "confined";
  // A blank state home: neither state directory nor sandbox.
  applyMCPIsolation(s, "/ws", opts);
  EXPECT_EQ(s.StateDir, "");
  EXPECT_FALSE(s.Sandbox.Enforce());

  opts.StateHome = state.path();
  applyMCPIsolation(s, "/ws", opts);
  ASSERT_FALSE(s.StateDir.empty());
  EXPECT_EQ(s.StateDir.rfind(state.path() + "/mcp-state/", 0), 0u) << s.StateDir;
  EXPECT_TRUE(s.Sandbox.Enforce());
  EXPECT_TRUE(s.Sandbox.minimal_writes);
  EXPECT_EQ(s.Sandbox.write_roots, (std::vector<std::string>{s.StateDir, "/ws", "/extra"}));
  EXPECT_EQ(s.Sandbox.forbid_read_roots, opts.ForbidReadRoots);
  EXPECT_TRUE(s.Sandbox.network);

  // A host server gets its state directory but no sandbox.
  plugin::Spec h;
  h.Name = "db";
  applyMCPIsolation(h, "/ws", opts);
  EXPECT_EQ(h.ProcessMode, "host");
  EXPECT_EQ(h.StateDir, s.StateDir);
  EXPECT_FALSE(h.Sandbox.Enforce());
}

TEST(PluginSpecsTest, HostSessionSpecs) {
  PluginSpecOptions opts;
  opts.DefaultStartupTimeout = std::chrono::seconds(30);
  opts.DefaultCallTimeout = std::chrono::seconds(300);
  plugin::Spec plain;
  plain.Name = "editor";
  plugin::Spec gated = plain;
  gated.Name = "gated";
  gated.RequireLaunchApproval = true;
  gated.ConfigSource = "acp";
  gated.DefaultCallTimeout = std::chrono::seconds(9);
  plugin::Spec graph = plain;
  graph.Name = " CodeGraph ";
  std::vector<plugin::Spec> got = prepareHostSessionSpecs({plain, gated, graph}, "/ws", opts);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ConfigSource, "host_session");
  EXPECT_TRUE(got[0].Authorized);
  EXPECT_EQ(got[0].WorkspaceRoot, "/ws");
  EXPECT_EQ(got[0].DefaultCallTimeout, std::chrono::seconds(300));
  EXPECT_EQ(got[0].DefaultStartupTimeout, std::chrono::seconds(30));
  EXPECT_EQ(got[0].ProcessMode, "host");
  EXPECT_FALSE(got[1].Authorized);
  EXPECT_EQ(got[1].ConfigSource, "acp");
  EXPECT_EQ(got[1].DefaultCallTimeout, std::chrono::seconds(9));
  // The known code-graph server runs in the workspace at low priority.
  EXPECT_TRUE(got[2].LowPriority);
  EXPECT_EQ(got[2].Dir, "/ws");
}

// A spec the session adds later gets the runtime's launch manager, source
// and start-up default, and its isolation.
TEST(PluginSpecsTest, SpecsAddedLater) {
  tw::testing::TempDir state;
  PluginSpecOptions opts;
  opts.DefaultStartupTimeout = std::chrono::seconds(30);
  opts.ConfigSource = "session";
  opts.StateHome = state.path();
  plugin::Spec s;
  s.Name = "later";
  s.StartupTimeout = std::chrono::seconds(4);
  plugin::Spec got = prepareAddedSpec(s, "/ws", opts);
  EXPECT_EQ(got.ConfigSource, "session");
  EXPECT_EQ(got.DefaultStartupTimeout, std::chrono::seconds(30));
  EXPECT_EQ(got.StartupTimeout, std::chrono::seconds(4));
  EXPECT_EQ(got.ProcessMode, "host");
  EXPECT_FALSE(got.StateDir.empty());
  s.ConfigSource = "user_config";
  s.DefaultStartupTimeout = std::chrono::seconds(2);
  got = prepareAddedSpec(s, "/ws", opts);
  EXPECT_EQ(got.ConfigSource, "user_config");
  EXPECT_EQ(got.DefaultStartupTimeout, std::chrono::seconds(2));
}

// A host-session spec named like a configured server takes its place in the
// inventory, after the configured ones, and its name counts as enabled.
TEST(PluginSpecsTest, HostSessionSpecsReplaceConfiguredOnesInTheInventory) {
  PluginSpecOptions opts;
  std::vector<config::PluginEntry> entries = {entry("a", config::kSourceUserConfig),
                                              entry("b", config::kSourceUserConfig)};
  std::set<std::string, std::less<>> enabled = {"a"};
  ServerInventory none = capabilityServerInventory(entries, "/ws", {}, &enabled, opts);
  EXPECT_EQ(none.entries.size(), 2u);
  ASSERT_EQ(none.specs.size(), 2u);
  plugin::Spec host;
  host.Name = " b ";
  host.Command = "/bin/editor-tool";
  ServerInventory inv = capabilityServerInventory(entries, "/ws", {host}, &enabled, opts);
  ASSERT_EQ(inv.entries.size(), 1u);
  EXPECT_EQ(inv.entries[0].name, "a");
  ASSERT_EQ(inv.specs.size(), 2u);
  EXPECT_EQ(inv.specs[0].Name, "a");
  EXPECT_EQ(inv.specs[1].Command, "/bin/editor-tool");
  EXPECT_EQ(enabled, (std::set<std::string, std::less<>>{"a", "b"}));
}

// The project's servers that wait for the user are named once per process;
// a changed command names its server again.
TEST(PluginSpecsTest, TheProjectMCPNoticeComesOncePerDecision) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  cfg.plugins.push_back(entry("user-one", config::kSourceUserConfig));
  config::PluginEntry proj = entry("proj", config::kSourceProjectMCPJSON);
  proj.command = "/usr/bin/proj-server";
  proj.args = {"--stdio"};
  cfg.plugins.push_back(proj);
  auto rec = std::make_shared<event::testing::Recorder>();
  emitProjectMCPDecisionNotice(rec, &cfg, ws.path());
  std::vector<event::Event> got = rec->Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, event::Kind::kNotice);
  EXPECT_EQ(got[0].level, event::kLevelWarning);
  EXPECT_EQ(got[0].text, "This project declares MCP servers that stay off until you enable them.");
  const std::string line = "  proj [awaiting_user_decision]: " + config::MCPLaunchLine(proj);
  EXPECT_EQ(got[0].detail, line +
                               "\nReview each one (full declaration: `tarnwick mcp get <name>`), then enable it with "
                               "`tarnwick mcp enable <name>`, /mcp connect, or the MCP panel.");
  // A second runtime of the same workspace says nothing.
  emitProjectMCPDecisionNotice(rec, &cfg, ws.path());
  EXPECT_EQ(rec->Events().size(), 1u);
  // A changed command is a new declaration.
  cfg.plugins[1].command = "/usr/bin/other-server";
  emitProjectMCPDecisionNotice(rec, &cfg, ws.path());
  got = rec->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].detail.find("  proj [awaiting_user_decision]: " + config::MCPLaunchLine(cfg.plugins[1])),
            std::string::npos)
      << got[1].detail;
  // Without a sink or a configuration nothing happens.
  emitProjectMCPDecisionNotice(nullptr, &cfg, ws.path());
  emitProjectMCPDecisionNotice(rec, nullptr, ws.path());
  EXPECT_EQ(rec->Events().size(), 2u);
}

// The approval of a project's server covers what a run starts: until it is
// given the start is refused for it; a new environment name or another
// program makes it wait again; a server of the user's never waits.
TEST(PluginSpecsTest, AProjectServerIsApprovedAsARunStartsIt) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  ws.WriteFile("srv.sh", "#!/bin/sh\nexit 0\n", 0755);
  config::PluginEntry proj = entry("proj", config::kSourceProjectMCPJSON);
  proj.command = "./srv.sh";
  EXPECT_TRUE(MCPServerLaunchAwaitsApproval(Background(), ws.path(), proj));
  ASSERT_FALSE(ApproveProjectMCPServer(Background(), ws.path(), proj));
  EXPECT_FALSE(MCPServerLaunchAwaitsApproval(Background(), ws.path(), proj));
  EXPECT_EQ(config::MCPServerDecision(ws.path(), proj), config::MCPDecision::kEnabled);

  config::PluginEntry more = proj;
  more.env["EXTRA"] = "1";
  EXPECT_TRUE(MCPServerLaunchAwaitsApproval(Background(), ws.path(), more));
  ws.WriteFile("srv.sh", "#!/bin/sh\nexit 10\n", 0755);
  EXPECT_TRUE(MCPServerLaunchAwaitsApproval(Background(), ws.path(), proj));

  // A program that cannot be found is not approved, and nothing is enabled.
  config::PluginEntry missing = entry("missing", config::kSourceProjectMCPJSON);
  missing.command = "./not-there";
  EXPECT_FALSE(MCPServerLaunchAwaitsApproval(Background(), ws.path(), missing));
  EXPECT_TRUE(ApproveProjectMCPServer(Background(), ws.path(), missing));
  EXPECT_EQ(config::MCPServerDecision(ws.path(), missing), config::MCPDecision::kAwaitingUserDecision);

  const config::PluginEntry user = entry("user", config::kSourceUserConfig);
  EXPECT_FALSE(MCPServerLaunchAwaitsApproval(Background(), ws.path(), user));
  EXPECT_FALSE(ApproveMCPServerLaunch(Background(), ws.path(), user));
}

}  // namespace
}  // namespace tw::boot
