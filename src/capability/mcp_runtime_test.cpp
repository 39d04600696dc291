/*
 * Drives the MCP capability runtime against an in-process plugin host and tool registry, feeding
 * it tool lists by hand instead of starting servers. A test makes a Fixture, builds a runtime from
 * specs, changes it by configuring, upserting, enabling or removing servers, and then reads the
 * outcome back. The outcome shows in three places: the runtime's server table, registry lookups
 * under names like mcp__docs__search, and the observations that active front ends receive. Order
 * matters in many tests, because a suspended prefix, a connected server or an activated front end
 * changes what the next call does.
 */
#include "capability/mcp_runtime.h"

#include <gtest/gtest.h>

#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/use_capability.h"
#include "config/config.h"
#include "plugin/host.h"
#include "plugin/lazy.h"
#include "plugin/schema_cache.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::capability {
namespace {

// Two specs with one name but different commands stand for different runtime identities; the tests
// use spec("docs", "elsewhere") for a server that must not pass as docs.
plugin::Spec spec(std::string name, std::string command = "server-bin") {
  plugin::Spec s;
  s.Name = std::move(name);
  s.Command = std::move(command);
  return s;
}

// The default source is the user's own configuration, so a server that is off records a plain
// kDisabled. Passing the project source instead yields kAwaitingUserDecision.
config::PluginEntry entry(std::string name, std::string source = std::string(config::kSourceUserConfig)) {
  config::PluginEntry e;
  e.name = std::move(name);
  e.command = "server-bin";
  e.source = std::move(source);
  return e;
}

// A tool registered outside the runtime under a server's prefix.
class plainTool : public tool::Tool {
 public:
  explicit plainTool(std::string name) : name_(std::move(name)) {}
  // The full registered name, prefix included. The registry hides or shows the tool by this
  // prefix, although the runtime knows nothing of the tool.
  std::string Name() const override { return name_; }
  std::string Description() const override { return "plain"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string("ok"); }

 private:
  std::string name_;
};

// Host tools of the spec's server (lazy tools of a server never started).
std::vector<tool::ToolPtr> hostTools(const std::shared_ptr<plugin::Host>& host, const plugin::Spec& s,
                                     std::vector<std::string> names) {
  // Wrapping the names in a cached schema lets LazyToolset make tools that carry the spec's
  // identity and raw MCP names with no process behind them. A tool given as "search" for docs is
  // registered as mcp__docs__search.
  plugin::CachedSchema schema;
  schema.Version = plugin::kCachedSchemaVersion;
  for (std::string& n : names) {
    plugin::CachedTool t;
    t.Name = std::move(n);
    t.Description = "does " + t.Name;
    t.Schema = json::RawMessage(R"({"type":"object"})");
    t.ReadOnly = true;
    schema.Tools.push_back(std::move(t));
  }
  return plugin::LazyToolset(schema, host, nullptr, Background(), s, false);
}

// Members are built top to bottom and destroyed in reverse, so the temporary home is in place
// before the host exists and outlives it. The registry must be owned here because the runtime
// holds it only weakly.
struct Fixture {
  testing::TempHome home;
  std::shared_ptr<plugin::Host> host = std::make_shared<plugin::Host>();
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  // The destructor body runs before any member is destroyed, so the host is closed while the
  // registry and the home still exist.
  ~Fixture() { host->Close(); }
  std::shared_ptr<MCPCapabilityRuntime> runtime(const std::vector<plugin::Spec>& specs) {
    return MCPCapabilityRuntime::New(Background(), host, specs, registry, nullptr);
  }
};

TEST(MCPRuntimeTest, ServersAreKeyedByTrimmedNameAndTheLaterSpecWins) {
  Fixture f;
  // The blank name trims to nothing and is skipped; " docs " and "docs" trim to one key, so the
  // second spec replaces the first and one server with the command "second" is left.
  auto rt = f.runtime({spec("   "), spec(" docs ", "first"), spec("docs", "second")});
  std::vector<MCPRuntimeServer> servers = rt->configuredServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].entry.name, "docs");
  EXPECT_EQ(servers[0].spec.Command, "second");
  EXPECT_TRUE(servers[0].enabled);
  EXPECT_EQ(servers[0].decision, config::MCPDecision::kEnabled);
  EXPECT_TRUE(rt->serverEnabled("  docs"));
  EXPECT_FALSE(rt->serverRegistered(""));
}

TEST(MCPRuntimeTest, TheEnabledSetAndTheConfigurationDecide) {
  Fixture f;
  auto rt = f.runtime({});
  const std::vector<config::PluginEntry> entries = {
      entry("user"), entry("docs", std::string(config::kSourceProjectMCPJSON)), entry("on")};
  // Only "on" is in the set, so the other three are registered but off, each for its own recorded
  // reason.
  const NameSet enabled = {"on"};
  rt->ConfigureServers(entries, {spec("user"), spec("docs"), spec("bare"), spec("on")}, &enabled);
  // Both tools are added after the configuration, which shows that a suspended prefix also hides
  // tools that arrive later.
  f.registry->Add(std::make_shared<plainTool>("mcp__docs__search"));
  f.registry->Add(std::make_shared<plainTool>("mcp__on__search"));
  // The flag and the decision are separate facts: "bare" is off while its decision reads kEnabled.
  // Whoever needs to know if a server may be called must ask serverEnabled, not the decision.
  struct Case {
    std::string name;
    bool enabled;
    config::MCPDecision decision;
  } cases[] = {
      {"user", false, config::MCPDecision::kDisabled},
      {"docs", false, config::MCPDecision::kAwaitingUserDecision},
      // No configuration entry: nothing to review.
      {"bare", false, config::MCPDecision::kEnabled},
      {"on", true, config::MCPDecision::kEnabled},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt->serverEnabled(c.name), c.enabled) << c.name;
    EXPECT_EQ(rt->recordedDecision(c.name), c.decision) << c.name;
  }
  // The prefix of a server that is off is suspended.
  EXPECT_EQ(f.registry->Get("mcp__docs__search"), nullptr);
  EXPECT_NE(f.registry->Get("mcp__on__search"), nullptr);

  UseCapabilityTool proxy(FrontendParts{.runtime = rt});
  // The wording follows the recorded decision: a server awaiting the user explains how to enable
  // it, one merely off gets the short text, and an unknown name is reported as not registered.
  EXPECT_EQ(proxy.serverUnavailableReason("docs"),
            "MCP server \"docs\" is off [awaiting_user_decision]: this project declares it, and it starts only "
            "after the user reviews and enables it (tarnwick mcp enable docs, /mcp connect, or the MCP panel). "
            "Tell the user if it is needed.");
  EXPECT_EQ(proxy.serverUnavailableReason("user"), "MCP server \"user\" is disabled in this session");
  EXPECT_EQ(proxy.serverUnavailableReason("nope"), "MCP server \"nope\" is not registered in this session");
  // Without a runtime there is no table to look in, so the answer is the disabled text rather than
  // "not registered".
  EXPECT_EQ(UseCapabilityTool().serverUnavailableReason("docs"), "MCP server \"docs\" is disabled in this session");
}

TEST(MCPRuntimeTest, AServerTheAdmissionRefusesStaysOff) {
  Fixture f;
  auto rt = f.runtime({});
  // The predicate compares the name exactly, so the refusal of " blocked " just below proves that
  // the runtime trims before asking. It is set before the upsert because it takes effect only at
  // the next change to a server.
  rt->SetServerAdmission([](std::string_view name) { return name != "blocked"; });
  EXPECT_FALSE(rt->AdmitsServer(" blocked "));
  EXPECT_TRUE(rt->AdmitsServer("docs"));
  rt->UpsertServer(entry("blocked"), spec("blocked"), true);
  EXPECT_FALSE(rt->serverEnabled("blocked"));
  EXPECT_EQ(rt->recordedDecision("blocked"), config::MCPDecision::kDisabled);
  // True reports that the name is registered, not that it was switched on; the refusal still holds
  // and the server stays off.
  EXPECT_TRUE(rt->SetServerEnabled("blocked", true));
  EXPECT_FALSE(rt->serverEnabled("blocked"));
  EXPECT_EQ(rt->recordedDecision("blocked"), config::MCPDecision::kDisabled);
  EXPECT_FALSE(rt->SetServerEnabled("never", true));
}

TEST(MCPRuntimeTest, RemovingANameNeverConfiguredStillSuspendsItsPrefix) {
  Fixture f;
  auto rt = f.runtime({});
  // False because the name is unknown, yet the prefix is suspended anyway, so the tool added next
  // cannot be found.
  EXPECT_FALSE(rt->RemoveServer(" ghost "));
  f.registry->Add(std::make_shared<plainTool>("mcp__ghost__t"));
  EXPECT_EQ(f.registry->Get("mcp__ghost__t"), nullptr);
  // An upsert that enables the name opens it again.
  rt->UpsertServer(entry("ghost"), spec("ghost"), true);
  f.registry->Add(std::make_shared<plainTool>("mcp__ghost__t"));
  EXPECT_NE(f.registry->Get("mcp__ghost__t"), nullptr);
  EXPECT_TRUE(rt->RemoveServer("ghost"));
  EXPECT_EQ(f.registry->Get("mcp__ghost__t"), nullptr);
}

TEST(MCPRuntimeTest, AnAppliedListChangeReplacesTheServersToolsAndReachesActiveFrontEnds) {
  Fixture f;
  const plugin::Spec docs = spec("docs");
  auto rt = f.runtime({docs, spec("other")});
  // Registered behind the runtime's back, this tool still goes with the first applied list, since
  // a change replaces whatever stands under the server's prefix.
  f.registry->Add(std::make_shared<plainTool>("mcp__docs__old"));
  auto audit = std::make_shared<Audit>();
  std::shared_ptr<UseCapabilityTool> front = rt->NewFrontend(nullptr, audit);
  std::vector<MCPListObservation> seen;
  front->bindMCPListObserver([&](const MCPListObservation& o) { seen.push_back(o); });

  // Not active: the change applies, nobody hears of it.
  rt->applyToolListChange(hostTools(f.host, docs, {"search"}), docs);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(f.registry->Get("mcp__docs__old"), nullptr);
  EXPECT_NE(f.registry->Get("mcp__docs__search"), nullptr);

  // Creating a front end and binding an observer is not enough; only from this activation until
  // the release is called does it hear of changes.
  std::function<void()> release = front->activateMCPListObserver();
  // A tool of another identity is listed but not registered.
  std::vector<tool::ToolPtr> tools = hostTools(f.host, docs, {"read", "write"});
  // Same server name but another command, so the tool counts in the reported list while the
  // registry refuses it under docs.
  tools.push_back(hostTools(f.host, spec("docs", "elsewhere"), {"foreign"})[0]);
  rt->applyToolListChange(tools, docs);
  EXPECT_EQ(f.registry->Get("mcp__docs__search"), nullptr);
  EXPECT_NE(f.registry->Get("mcp__docs__read"), nullptr);
  EXPECT_EQ(f.registry->Get("mcp__docs__foreign"), nullptr);
  ASSERT_EQ(seen.size(), 1u);
  // The expected size covers all three reported tools, the foreign one included, just as
  // tool_count is 3 although two were registered.
  size_t bytes = 0;
  for (const tool::ToolPtr& t : tools) bytes += t->Schema().size();
  EXPECT_EQ(*json::Marshal(seen[0]),
            R"({"server":"docs","source":"remote","trigger":"list_changed","duration_ms":0,"tool_count":3,)"
            R"("schema_bytes":)" +
                std::to_string(bytes) + R"(,"network_call":true})");
  // The live list likewise keeps the reported tools in their reported order, unlike the registry.
  std::optional<CachedTools> live = rt->ConnectedProxyTools();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->at("docs").size(), 3u);
  EXPECT_EQ(live->at("docs")[0].Name, "read");
  EXPECT_TRUE(live->at("docs")[0].ReadOnly);

  // An empty list empties the prefix and leaves the server connected.
  rt->applyToolListChange({}, docs);
  EXPECT_EQ(f.registry->Get("mcp__docs__read"), nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].tool_count, 0);
  EXPECT_EQ(seen[1].schema_bytes, 0);
  // Connection is recorded apart from the tools, so a server with no tools still counts as
  // connected.
  EXPECT_TRUE(rt->sharedState()->connected().count("docs"));
  // Three changes have been applied but two are counted: the first came while no front end was
  // active, so this front end's audit never saw it.
  EXPECT_EQ(audit->Snapshot().mcp_lists.remote, 2);
  EXPECT_EQ(audit->Snapshot().mcp_lists.triggers.at("list_changed"), 2);

  // Unregistered, disabled or another identity: nothing changes, nobody hears.
  rt->SetServerEnabled("other", false);
  rt->applyToolListChange(hostTools(f.host, spec("ghost"), {"x"}), spec("ghost"));
  // The name is registered, but the server was switched off just before, which is enough to ignore
  // its list.
  rt->applyToolListChange(hostTools(f.host, spec("other"), {"x"}), spec("other"));
  rt->applyToolListChange(hostTools(f.host, spec("docs", "elsewhere"), {"x"}), spec("docs", "elsewhere"));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(f.registry->Get("mcp__docs__x"), nullptr);
  EXPECT_EQ(f.registry->Get("mcp__other__x"), nullptr);

  release();
  // The change still applies to the registry and shared state; only the notification stops once
  // the count is back to zero.
  rt->applyToolListChange({}, docs);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(MCPRuntimeTest, AFrontEndActivatedTwiceStaysActiveUntilBothReleases) {
  Fixture f;
  const plugin::Spec docs = spec("docs");
  auto rt = f.runtime({docs});
  std::shared_ptr<UseCapabilityTool> front = rt->NewFrontend(nullptr, nullptr);
  int heard = 0;
  front->bindMCPListObserver([&](const MCPListObservation&) { ++heard; });
  std::function<void()> first = front->activateMCPListObserver();
  std::function<void()> second = front->activateMCPListObserver();
  first();
  // The count goes from 2 to 1 at the first call and stays there, so the second activation keeps
  // the front end listening.
  first();  // a second call of one release changes nothing
  rt->applyToolListChange({}, docs);
  EXPECT_EQ(heard, 1);
  second();
  rt->applyToolListChange({}, docs);
  EXPECT_EQ(heard, 1);
  // Without a runtime activation does nothing.
  UseCapabilityTool().activateMCPListObserver()();
}

TEST(MCPRuntimeTest, UpsertingAConnectedServerForgetsItsLiveTools) {
  Fixture f;
  const plugin::Spec docs = spec("docs");
  auto rt = f.runtime({docs});
  rt->applyToolListChange(hostTools(f.host, docs, {"search"}), docs);
  ASSERT_TRUE(rt->ConnectedProxyTools());
  // Even an identical spec resets the connection, because any upsert stores the server anew.
  rt->UpsertServer(entry("docs"), docs, true);
  EXPECT_TRUE(rt->serverEnabled("docs"));
  // The result is absent rather than an empty map, since docs was the only connected server.
  EXPECT_FALSE(rt->ConnectedProxyTools());
  EXPECT_FALSE(rt->sharedState()->connected().count("docs"));
}

TEST(MCPRuntimeTest, CatalogStateAndProxyTools) {
  Fixture f;
  auto empty = f.runtime({});
  MCPCatalogState none = empty->CapabilityCatalogState();
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.cached || none.cache_key_ok || none.disabled || none.proxy_tools);

  const plugin::Spec a = spec("a"), b = spec("b");
  plugin::CachedSchema schema;
  plugin::CachedTool t;
  t.Name = "cached_tool";
  t.Schema = json::RawMessage(R"({"type":"object"})");
  schema.Tools.push_back(t);
  schema.CacheKey = plugin::SchemaCacheKey(b);
  // Saved before the runtime is built, because cached schemas are read when a server is
  // configured. The call returns an error, so false means it was written.
  ASSERT_FALSE(plugin::SaveCachedSchema("b", schema));
  // Given as b, a on purpose: the entries below must come out sorted by name.
  auto rt = f.runtime({b, a});
  rt->applyToolListChange(hostTools(f.host, a, {"x"}), a);
  rt->applyToolListChange(hostTools(f.host, b, {"y"}), b);
  rt->SetServerEnabled("a", false);
  MCPCatalogState s = rt->CapabilityCatalogState();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].name, "a");
  EXPECT_EQ(s.entries[1].name, "b");
  ASSERT_TRUE(s.cached && s.cache_key_ok && s.disabled && s.proxy_tools);
  // The cached list and the live list stay apart: b shows "cached_tool" here and "y" in
  // proxy_tools.
  EXPECT_EQ(s.cached->at("b")[0].Name, "cached_tool");
  EXPECT_TRUE(s.cache_key_ok->at("b"));
  EXPECT_EQ(*s.disabled, NameSet{"a"});
  // The server disabled after it connected is left out.
  EXPECT_EQ(s.proxy_tools->size(), 1u);
  EXPECT_EQ(s.proxy_tools->at("b")[0].Name, "y");
}

TEST(MCPRuntimeTest, SerialServersAndTheirGateGoThroughTheTable) {
  Fixture f;
  auto rt = f.runtime({});
  config::PluginEntry browser = entry("chrome-devtools");
  // A null set means no restriction, so both servers are enabled; an empty set would leave both
  // off.
  rt->ConfigureServers({browser, entry("docs")}, {spec("chrome-devtools"), spec("docs")}, nullptr);
  EXPECT_TRUE(rt->serverIsSerial(" chrome-devtools "));
  EXPECT_FALSE(rt->serverIsSerial("docs"));
  // An unregistered name is not serial.
  EXPECT_FALSE(rt->serverIsSerial("chrome-unknown"));
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  // A server that is not serial runs at once, even on an ended context.
  EXPECT_FALSE(rt->withServerGate(cancelled, "docs", [&] {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);
  // The free gate of a serial server is taken at once too; the context only
  // matters while another call holds it.
  Error err = rt->withServerGate(Background(), "chrome-devtools", [] { return Error::New("boom"); });
  // The operation's own error comes back through the gate.
  EXPECT_EQ(err.Message(), "boom");
}

TEST(MCPRuntimeTest, FrontEndsShareTheRuntimeAndDetachedOnesStandAlone) {
  Fixture f;
  auto rt = f.runtime({});
  auto ledger = std::make_shared<Ledger>();
  std::shared_ptr<UseCapabilityTool> a = NewFrontend(rt, ledger, nullptr);
  std::shared_ptr<UseCapabilityTool> b = NewFrontend(rt, nullptr, nullptr);
  EXPECT_EQ(a->sharedState(), b->sharedState());
  EXPECT_EQ(a->sharedState(), rt->sharedState());
  EXPECT_EQ(a->runtime(), rt);
  EXPECT_EQ(a->ledger(), ledger);
  EXPECT_EQ(a->registry(), f.registry);
  // A copy for another agent keeps the runtime, not the ledger.
  std::shared_ptr<UseCapabilityTool> copy = a->cloneForAgent();
  EXPECT_EQ(copy->runtime(), rt);
  EXPECT_EQ(copy->sharedState(), rt->sharedState());
  // A ledger belongs to one agent, so the copy starts with none while still seeing the same
  // servers and connections.
  EXPECT_FALSE(copy->ledger());
  std::shared_ptr<UseCapabilityTool> detached = NewFrontend(nullptr, ledger, nullptr);
  EXPECT_FALSE(detached->runtime());
  EXPECT_FALSE(detached->host());
  ASSERT_TRUE(detached->sharedState());
  // A detached front end gets its own state, so nothing it records reaches the runtime's front
  // ends.
  EXPECT_NE(detached->sharedState(), rt->sharedState());
}

}  // namespace
}  // namespace tw::capability
