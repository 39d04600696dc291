/*
 * Runs real server builds against temporary homes and workspaces and checks what lands in the tool
 * registry, which servers the host reports, and what is sent to the event sink or the error
 * writer. Most tests follow one path: fill the inputs, build, look tools up by their
 * `mcp__server__tool` names, then close. The registry and the host are asserted separately because
 * a tool can be registered while its server is not running. The last test needs no process: it
 * feeds hand-made specs and cached tools straight to the binding function.
 */
#include "boot/mcp_servers.h"

#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "boot/boot.h"
#include "control/controller.h"

#include "config/config.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "plugin/host.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "skill/skill.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

// The inputs keep a bare pointer to `cfg`, so the configuration must outlive the build. Everything
// left unset keeps its default: no admission, no host-session servers, no sink and no error
// writer.
MCPServerInputs inputs(const config::Config& cfg, const std::string& root, std::shared_ptr<tool::Registry> reg) {
  MCPServerInputs in;
  in.cfg = &cfg;
  in.root = root;
  in.registry = std::move(reg);
  return in;
}

// A server the admission refuses gets no toolset at all (not even the
// connect tool that would start it); without an admission every configured
// server gets one.
TEST(BuildMCPServersTest, RefusedServersGetNoToolset) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  for (const char* name : {"alpha", "beta"}) {
    config::PluginEntry e;
    e.name = name;
    // This command would exit at once without speaking MCP. That does no harm, since the build
    // only registers toolsets for configured entries and starts none of them.
    e.command = "/bin/true";
    e.source = std::string(config::kSourceUserConfig);
    cfg.plugins.push_back(e);
  }
  // A null function stands for no admission. The other two rows admit one server by name and none
  // at all, so the row with alpha alone shows that the refusal works per server.
  struct Case {
    std::function<bool(std::string_view)> admits;
    bool alpha, beta;
  } cases[] = {
      {nullptr, true, true},
      {[](std::string_view s) { return s == "alpha"; }, true, false},
      {[](std::string_view) { return false; }, false, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own registry; a shared one could still hold the connect tools of the case
    // before and hide a refusal.
    auto reg = std::make_shared<tool::Registry>();
    MCPServerInputs in = inputs(cfg, ws.path(), reg);
    in.admits = c.admits;
    MCPServers mcp = buildMCPServers(in);
    EXPECT_EQ(reg->Get("mcp__alpha__connect") != nullptr, c.alpha);
    EXPECT_EQ(reg->Get("mcp__beta__connect") != nullptr, c.beta);
    // Even the admitted servers are only registered, not running, once the build returns.
    EXPECT_TRUE(mcp.host->ServerNames().empty());
    mcp.close();
  }
}

// The servers a host session hands in are connected while the runtime is
// built: their tools are in the registry when the build returns.
TEST(BuildMCPServersTest, HostSessionServersAreConnectedAtBuildTime) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  auto reg = std::make_shared<tool::Registry>();
  MCPServerInputs in = inputs(cfg, ws.path(), reg);
  plugin::Spec everything;
  everything.Name = "everything";
  everything.Command = "node";
  everything.Args = {script};
  in.extra = {everything};
  auto rec = std::make_shared<event::testing::Recorder>();
  in.sink = rec;
  MCPServers mcp = buildMCPServers(in);
  EXPECT_EQ(mcp.host->ServerNames(), (std::vector<std::string>{"everything"}));
  EXPECT_NE(reg->Get("mcp__everything__echo"), nullptr);
  // A connected server offers its real tools, so the connect tool that a lazy toolset would show
  // must not be there.
  EXPECT_EQ(reg->Get("mcp__everything__connect"), nullptr);
  for (const event::Event& e : rec->Events()) EXPECT_NE(e.text, "An MCP server failed to start.") << e.detail;
  // It is part of the capability inventory, as a host-session server.
  ASSERT_EQ(mcp.capability_specs.size(), 1u);
  EXPECT_EQ(mcp.capability_specs[0].ConfigSource, "host_session");
  mcp.close();
}

// Through a whole build: the caller's server's tools are the runtime's.
TEST(BuildMCPServersTest, ARuntimeOffersTheCallersServersTools) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  // The default configuration is used as it is, so the build must not insist on an API key.
  o.require_credentials = false;
  o.config = std::make_shared<config::Config>(config::Default());
  // The stream is handed over by address. It is declared before `built`, so it is destroyed after
  // the runtime that may write to it.
  o.err = &err;
  o.skill_watch = false;
  plugin::Spec everything;
  everything.Name = "everything";
  everything.Command = "node";
  everything.Args = {script};
  o.extra_plugins = {everything};
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_NE(built->tools->Get("mcp__everything__echo"), nullptr);
  built->controller->Close();
}

// A host-session server that never answers costs the build about five
// seconds: one warning names it, its cached tools stand in for it, and the
// build goes on.
TEST(BuildMCPServersTest, AServerThatNeverAnswersGetsItsCachedTools) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  plugin::Spec slow;
  slow.Name = "slow";
  slow.Command = "/bin/sh";
  // `exec` replaces the shell with the sleep, so ending the process leaves no child behind. Ten
  // minutes is far beyond the five seconds a host-session server gets.
  slow.Args = {"-c", "exec sleep 600"};
  slow.WorkspaceRoot = ws.path();
  plugin::CachedSchema cached;
  // The key is computed from the spec, so the command, arguments and workspace root have to be set
  // before this line; a field changed afterwards could make the build look for another key.
  cached.CacheKey = plugin::SchemaCacheKey(slow);
  plugin::CachedTool lookup;
  lookup.Name = "lookup";
  lookup.Description = "Looks a thing up.";
  cached.Tools = {lookup};
  // The call returns an error value, so false means the schema was saved.
  ASSERT_FALSE(plugin::SaveCachedSchema("slow", cached));

  auto reg = std::make_shared<tool::Registry>();
  MCPServerInputs in = inputs(cfg, ws.path(), reg);
  in.extra = {slow};
  auto rec = std::make_shared<event::testing::Recorder>();
  in.sink = rec;
  MCPServers mcp = buildMCPServers(in);
  std::vector<event::Event> failed;
  for (const event::Event& e : rec->Events()) {
    if (e.text == "An MCP server failed to start.") failed.push_back(e);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, event::kLevelWarning);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  // The next check asks for more text after it, that is, for a reason.
  EXPECT_EQ(failed[0].detail.rfind("mcp slow: ", 0), 0u) << failed[0].detail;
  EXPECT_GT(failed[0].detail.size(), std::string("mcp slow: ").size());
  EXPECT_NE(reg->Get("mcp__slow__lookup"), nullptr);
  // The lookup tool above comes from the cache alone: it is registered although the host has no
  // connection to the server.
  EXPECT_TRUE(mcp.host->ServerNames().empty());
  mcp.close();
}

// With an error writer, the servers' standard error goes there.
TEST(BuildMCPServersTest, ServersWriteTheirStandardErrorToTheErrorWriter) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  auto reg = std::make_shared<tool::Registry>();
  MCPServerInputs in = inputs(cfg, ws.path(), reg);
  plugin::Spec talkative;
  talkative.Name = "talkative";
  talkative.Command = tw::testing::ScriptedMCPServer();
  talkative.Args = {R"({"stderrText":"hello from the server\n"})"};
  in.extra = {talkative};
  // The writer may run on another thread than the test, hence the lock. It holds the mutex and the
  // string by shared pointer, so both live as long as any copy of it.
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::string>();
  in.stderr_writer = [mu, seen](std::string_view text) {
    std::lock_guard lock(*mu);
    seen->append(text);
  };
  MCPServers mcp = buildMCPServers(in);
  EXPECT_EQ(mcp.host->ServerNames(), (std::vector<std::string>{"talkative"}));
  // Standard error arrives independently of the MCP handshake, so the text may come after the
  // build has returned; the check polls instead of looking once.
  EXPECT_TRUE(tw::testing::Eventually([&] {
    std::lock_guard lock(*mu);
    return seen->find("hello from the server") != std::string::npos;
  }));
  mcp.close();
}

// install_source's servers start on the runtime's host at once; removing
// one, or undoing its install, takes its tools away again.
TEST(InstallSourceServersTest, AddedServersStartAndGoAgain) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  auto reg = std::make_shared<tool::Registry>();
  // Left without Bind on purpose: Add has to answer with an error rather than touch a host it does
  // not have.
  InstallSourceServers unbound;
  config::PluginEntry e;
  e.name = "added";
  e.command = tw::testing::ScriptedMCPServer();
  e.args = {"{}"};
  e.source = std::string(config::kSourceUserConfig);
  Result<InstallSourceServers::Connected> refused = unbound.Add(e);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "MCP servers are unavailable");

  MCPServers mcp = buildMCPServers(inputs(cfg, ws.path(), reg));
  InstallSourceServers servers;
  servers.Bind(mcp, ws.path(), reg, nullptr);
  Result<InstallSourceServers::Connected> added = servers.Add(e);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_GT(added->tool_count, 0);
  EXPECT_NE(reg->Get("mcp__added__tool-0"), nullptr);
  EXPECT_TRUE(servers.Remove("added"));
  EXPECT_EQ(reg->Get("mcp__added__tool-0"), nullptr);
  // The first removal took the server away, so a second one finds nothing and reports false.
  EXPECT_FALSE(servers.Remove("added"));

  // The same entry can be installed again after its removal, and this second install is the one
  // that gets undone.
  added = servers.Add(e);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  // Calling an empty std::function throws, so its presence is asserted first.
  ASSERT_TRUE(added->undo);
  added->undo();
  EXPECT_EQ(reg->Get("mcp__added__tool-0"), nullptr);
  EXPECT_TRUE(mcp.host->ServerNames().empty());
  mcp.close();
}

// A package's skill may use the cached tools of its package's servers that
// are not registered, under their visible names.
TEST(SkillMCPBindingsTest, CachedToolsOfThePackagesServers) {
  plugin::Spec mine;
  mine.Name = "srv";
  mine.Package = "acme";
  mine.StripRawPrefix = "acme_";
  // Both copies keep the raw prefix of `mine`. `stale` also keeps its package and differs by name,
  // while `other` belongs to another package.
  plugin::Spec stale = mine;
  stale.Name = "old";
  plugin::Spec other = mine;
  other.Name = "theirs";
  other.Package = "beta";
  plugin::CachedTool lookup;
  lookup.Name = "acme_lookup";
  capability::CachedTools cached = {{"srv", {lookup}}, {"old", {lookup}}, {"theirs", {lookup}}};
  // Only `old` is marked as not current, which must drop its cached tool even though its package
  // matches the skill's.
  capability::FreshMap fresh = {{"srv", true}, {"old", false}, {"theirs", true}};
  skill::Skill s;
  s.Name = "fmt";
  s.Plugin = "acme";
  // The registry stays empty, so no server counts as registered and the bindings can come only
  // from the cache.
  tool::Registry reg;
  std::vector<tool::MCPBinding> got = skillMCPBindings(&reg, {mine, stale, other}, cached, fresh, s);
  // Of three cached tools one is left: `old` fails on freshness and `theirs` on its package. For
  // `srv`, the prefix `acme_` is cut from `acme_lookup` to give `lookup`, which the callable name
  // uses, while the capability id keeps the raw name.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].package, "acme");
  EXPECT_EQ(got[0].server, "srv");
  EXPECT_EQ(got[0].raw_name, "acme_lookup");
  EXPECT_EQ(got[0].visible_name, "lookup");
  EXPECT_EQ(got[0].callable_name, "mcp__srv__lookup");
  EXPECT_EQ(got[0].capability_id, "mcp-tool:srv/acme_lookup");
  s.Plugin = "";
  EXPECT_TRUE(skillMCPBindings(&reg, {mine}, cached, fresh, s).empty());
}

}  // namespace
}  // namespace tw::boot
