// use_capability against real MCP servers (the scripted server of
// testing/mcp): a server connected on demand within the bounded wait, a
// cached read-only tool refused when its live form is not, the batch class
// of a live tool and the directory of a connected server.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability.h"
#include "config/config.h"
#include "plugin/host.h"
#include "plugin/schema_cache.h"
#include "plugin/stdio.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"
#include "tool/validate.h"

namespace tw::capability {
namespace {

// Drives the front end through ResolveCall, Execute and ClassifyCall while a real child process
// plays the MCP server. The fixture's server() writes a tool list and builds a spec, and
// frontend() joins host, runtime, registry, ledger and audit around a fake clock. The tests then
// read the outcome from the returned text, the ledger, the audit and the server's own log.
// Connects take real time, but the five-second limit passes only when a test advances the clock.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UseCapabilityMCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the lookup of the shell's PATH, so the result does not depend on the machine's
    // shell setup. The hook is global, which is why TearDown resets it.
    plugin::setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
  }
  void TearDown() override {
    host_->Close();
    plugin::setStdioShellPATHLookupForTesting(nullptr);
  }

  // A scripted server listing the tools of tools_json; with a gate, it
  // starts only once the gate file exists.
  plugin::Spec server(const std::string& name, const std::string& tools_json, const std::string& gate = "") {
    const std::string tools = home_.Join(name + "-tools.json");
    std::ofstream(tools) << tools_json;
    const std::string script = R"({"toolsFile":)" + json::Quote(tools) + R"(,"log":)" + json::Quote(log(name)) + "}";
    plugin::Spec s;
    s.Name = name;
    s.Authorized = true;
    if (gate.empty()) {
      s.Command = testing::ScriptedMCPServer();
      s.Args = {script};
    } else {
      s.Command = "/bin/sh";
      // After -c and the script, sh binds the remaining arguments from $0: the gate file, the
      // server program and its script. exec replaces the shell, so the server takes over the pipes
      // the host opened.
      s.Args = {"-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done; exec \"$1\" \"$2\"", gate,
                testing::ScriptedMCPServer(), script};
    }
    return s;
  }
  std::string log(const std::string& name) const { return home_.Join(name + ".log"); }

  // Replaces runtime_ on each call, so a test that needs several servers passes them together. No
  // catalog is set, which leaves the cached and live facts as the source of a tool's
  // classification.
  std::shared_ptr<UseCapabilityTool> frontend(const std::vector<plugin::Spec>& specs) {
    runtime_ = MCPCapabilityRuntime::New(Background(), host_, specs, registry_, nullptr);
    FrontendParts parts;
    parts.host = host_;
    parts.runtime = runtime_;
    parts.registry = registry_;
    parts.ledger = ledger_;
    parts.audit = audit_;
    parts.state = runtime_->sharedState();
    parts.clock = &clock_;
    return std::make_shared<UseCapabilityTool>(std::move(parts));
  }

  // Members are destroyed in reverse order, so the directory and the clock outlive the host and
  // runtime that use them.
  testing::TempHome home_;
  FakeClock clock_;
  std::shared_ptr<plugin::Host> host_ = std::make_shared<plugin::Host>();
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  std::shared_ptr<Audit> audit_ = std::make_shared<Audit>();
  std::shared_ptr<MCPCapabilityRuntime> runtime_;
};

constexpr std::string_view kEcho =
    R"([{"name":"echo","inputSchema":{"type":"object","properties":{"message":{"type":"string"}}},"annotations":{"readOnlyHint":true}}])";

TEST_F(UseCapabilityMCPTest, ASlowServerIsWaitedForFiveSecondsAndThenFoundConnected) {
  const std::string gate = home_.Join("docs.gate");
  auto fe = frontend({server("docs", std::string(kEcho), gate)});
  const std::string call = R"({"action":"call","capability_id":"mcp-tool:docs/echo","arguments":{"message":"hi"}})";
  Result<tool::ResolvedCall> first = fe->ResolveCall(Background(), call);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->target_name, "mcp__docs__echo");
  ASSERT_TRUE(first->target);
  EXPECT_FALSE(host_->HasClient("docs"));

  Result<std::string> out = Error::New("not run");
  // Execute blocks until the clock moves, so it needs its own thread. out is read only after the
  // join.
  std::thread caller([&] { out = first->target->Execute(Background(), first->args); });
  // Advancing before the call has set its timer would move the clock past nothing, and with the
  // gate still shut the call would wait for good.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(std::chrono::seconds(5));
  caller.join();
  ASSERT_FALSE(out.ok());
  const std::string kWaiting =
      "MCP server \"docs\" is still initializing after 5s; startup continues in background (limit 30s) — retry on a "
      "later turn";
  // The spec sets no startup timeout, so the 30 s are what ResolvedStartupTimeout gives for such a
  // spec, printed by compactDuration.
  EXPECT_EQ(out.error().Message(), kWaiting);
  ASSERT_TRUE(ledger_->Get("mcp-tool:docs/echo"));
  EXPECT_EQ(ledger_->Get("mcp-tool:docs/echo")->outcome, kOutcomeUnavailable);
  EXPECT_EQ(ledger_->Get("mcp-tool:docs/echo")->failure_reason, kWaiting);

  // The start goes on in the background; a later call runs at once.
  std::ofstream(gate).close();
  // The same background connect finishes here in real time; no second call has asked for it.
  ASSERT_TRUE(testing::Eventually([&] { return host_->HasClient("docs"); }));
  Result<tool::ResolvedCall> later = fe->ResolveCall(Background(), call);
  ASSERT_TRUE(later.ok()) << later.error().Message();
  ASSERT_TRUE(later->target);
  Result<std::string> echoed = later->target->Execute(Background(), later->args);
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(*echoed, "Echo: hi");
  // The first call's timer has fired and the later call left none behind.
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // The live tool is read-only and its server parallel: it may join a
  // batch; once the server is marked serial it never does.
  tool::CallClass c = fe->ClassifyCall(call);
  EXPECT_TRUE(c.known && c.read_only && c.parallel_safe);
  EXPECT_EQ(c.resource_key, "docs/echo");
  std::optional<std::vector<tool::ToolPtr>> live = host_->CachedTools("docs");
  ASSERT_TRUE(live && live->size() == 1);
  // The generation is the fingerprint of the live schema, so a changed schema gives the call
  // another generation.
  EXPECT_EQ(c.generation, tool::SchemaFingerprint(live->front()->Schema()));
  config::PluginEntry serial;
  serial.name = "docs";
  serial.concurrency = "serial";
  // The server's spec is built the same way as before and just the concurrency differs, so the
  // change in parallel_safe can come from nothing else.
  runtime_->ConfigureServers({serial}, {server("docs", std::string(kEcho), gate)}, nullptr);
  c = fe->ClassifyCall(call);
  EXPECT_TRUE(c.known && c.read_only);
  EXPECT_FALSE(c.parallel_safe);

  // A connected server's identifier lists its tools without running one.
  Result<tool::ResolvedCall> dir =
      fe->ResolveCall(Background(), R"({"action":"call","capability_id":"mcp-server:docs"})");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->skip_execute && dir->host_completed && dir->read_only);
  EXPECT_TRUE(
      HasPrefix(dir->result, "connected MCP server \"docs\"; 1 tools:\n[\n  {\n    \"id\": \"mcp-tool:docs/echo\","))
      << dir->result;
}

TEST_F(UseCapabilityMCPTest, ACachedReaderThatIsNoLongerReadOnlyNeverRuns) {
  plugin::Spec ro =
      server("ro", R"([{"name":"t","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":false}}])");
  plugin::CachedSchema cached;
  cached.Version = plugin::kCachedSchemaVersion;
  // The key is computed from the very spec given to the front end, so the lookup accepts this
  // entry as belonging to the server.
  cached.CacheKey = plugin::SchemaCacheKey(ro);
  plugin::CachedTool t;
  t.Name = "t";
  t.Schema = json::RawMessage(R"({"type":"object"})");
  t.ReadOnly = true;
  cached.Tools.push_back(t);
  // An Error is true when something failed, so ASSERT_FALSE demands that the save worked.
  ASSERT_FALSE(plugin::SaveCachedSchemaForProfile(plugin::HostProfile("core-v1"), "ro", cached));
  auto fe = frontend({ro});

  // Discovery reads the cache and starts nothing.
  Result<tool::ResolvedCall> look =
      fe->ResolveCall(Background(), R"({"action":"call","capability_id":"mcp-tool:ro/t"})");
  ASSERT_TRUE(look.ok()) << look.error().Message();
  EXPECT_TRUE(look->read_only);
  EXPECT_FALSE(host_->HasClient("ro"));

  // The wait ends with the connect (the fake clock never reaches 5 s).
  Result<std::string> out = fe->Execute(Background(), R"({"action":"call","capability_id":"mcp-tool:ro/t"})");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(HasPrefix(out.error().Message(), "MCP server \"ro\" no longer marks tool \"t\" as read-only;"))
      << out.error().Message();
  EXPECT_TRUE(host_->HasClient("ro"));
  // The server connected, yet its log shows no tool request: the refusal came before the call
  // left.
  EXPECT_EQ(readFile(log("ro")).find("tools/call"), std::string::npos);
  // The connect listed the tools over the network and is counted once, although the call was
  // refused.
  EXPECT_EQ(audit_->Snapshot().mcp_lists.remote, 1);
}

TEST_F(UseCapabilityMCPTest, ADisabledServerIsRefusedBeforeAnythingStarts) {
  auto fe = frontend({server("docs", std::string(kEcho))});
  ASSERT_TRUE(runtime_->SetServerEnabled("docs", false));
  Result<tool::ResolvedCall> r =
      fe->ResolveCall(Background(), R"({"action":"call","capability_id":"mcp-tool:docs/echo","arguments":null})");
  // A disabled server is not a resolution error: the call resolves, with the refusal as its result
  // text. Null arguments are accepted as well.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->result, "capability unavailable: MCP server \"docs\" is disabled in this session");
  // The ledger is read after commit() because the outcome belongs to that step; a false Error
  // means it succeeded.
  ASSERT_FALSE(r->commit());
  EXPECT_EQ(ledger_->Get("mcp-tool:docs/echo")->outcome, kOutcomeUnavailable);
  EXPECT_FALSE(host_->HasClient("docs"));
}

}  // namespace
}  // namespace tw::capability
