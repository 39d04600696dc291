// The controller's MCP manager and its server management against real MCP
// servers (the scripted one and the npm peers of testing/mcp-peers), a
// temporary home and a temporary workspace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "capability/mcp_runtime.h"
#include "config/config.h"
#include "control/controller.h"
#include "control/mcp_manager.h"
#include "event/event.h"
#include "event/sink.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "plugin/stdio.h"
#include "pluginpkg/installed.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;

// HasPrefix yields a bool, so each matching name adds 1 and the others add 0.
size_t countPrefix(const tool::Registry& reg, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& name : reg.AllNames()) n += HasPrefix(name, prefix);
  return n;
}

// Drives a bare mcpManager without a controller, so the specs are built by hand and reach it
// without passing through mcpSpec. The shell PATH lookup is replaced by one that returns nothing,
// which keeps the results independent of the developer's shell setup.
class MCPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin::setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
    manager_.init(reg_, "");
  }
  // The manager closes its host and servers while the replaced lookup is still in place; only then
  // is the real one restored.
  void TearDown() override {
    manager_.close();
    plugin::setStdioShellPATHLookupForTesting(nullptr);
  }
  // Authorized is set by hand, because these specs have no configuration source from which mcpSpec
  // could derive it.
  static plugin::Spec node(std::string name, const std::string& script, std::vector<std::string> args = {}) {
    plugin::Spec s;
    s.Name = std::move(name);
    s.Command = "node";
    s.Args = {script};
    for (std::string& a : args) s.Args.push_back(std::move(a));
    s.Authorized = true;
    return s;
  }
  static plugin::Spec scripted(std::string name) {
    plugin::Spec s;
    s.Name = std::move(name);
    s.Command = tw::testing::ScriptedMCPServer();
    s.Args = {"{}"};
    s.Authorized = true;
    return s;
  }

  // Declared first and so destroyed last: the temporary home outlives the registry and the manager
  // that use it.
  tw::testing::TempHome home_;
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  mcpManager manager_;
};

// Covers what can be answered without any server. Profile names match exactly, so "Interactive-V1"
// falls back to "core-v1" just as "other" does.
TEST_F(MCPManagerTest, ProfilesAndPrefixes) {
  for (const auto& [given, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "core-v1"},
                                                        {"Interactive-V1", "core-v1"},
                                                        {"interactive-v1", "interactive-v1"},
                                                        {"desktop-apps-2026-01-26-v1", "desktop-apps-2026-01-26-v1"},
                                                        {"other", "core-v1"}}) {
    mcpManager m;
    m.init(nullptr, given);
    EXPECT_EQ(m.hostProfileOf(), want) << given;
  }
  EXPECT_EQ(plugin::ToolPrefix("github"), "mcp__github__");
  // The space becomes an underscore and a hash is added, so "my server" cannot share a prefix with
  // a server really called "my_server".
  EXPECT_EQ(plugin::ToolPrefix("my server"), "mcp__my_server_809ef0__");
  // Without a host: empty reads, the resource refusal, the profile's views.
  EXPECT_TRUE(manager_.serverNames().empty());
  EXPECT_FALSE(manager_.disconnect("x"));
  EXPECT_EQ(manager_.readResource(Background(), "x", "y").error().Message(), "no MCP servers connected");
  EXPECT_FALSE(manager_.capabilityViews().empty());
  // Checked after the reads on purpose: the views came from a temporary host, and none of these
  // calls may leave one behind in the manager.
  EXPECT_EQ(manager_.hostRef(), nullptr);
}

// The second connectSpec takes the already-connected branch, which lists the tools instead of
// starting the server. Equal counts before and after show that the prefix was replaced and neither
// lost nor doubled.
TEST_F(MCPManagerTest, ReconnectingReplacesTheServersToolsUnderItsPrefix) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  Result<int> first = manager_.connectSpec(node("github", script));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_GT(*first, 0);
  EXPECT_TRUE(reg_->Get("mcp__github__echo"));
  EXPECT_EQ(countPrefix(*reg_, "mcp__github__"), static_cast<size_t>(*first));
  // Already connected: the current tools are registered again, once.
  Result<int> again = manager_.connectSpec(node("github", script));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(countPrefix(*reg_, "mcp__github__"), static_cast<size_t>(*first));
  EXPECT_TRUE(manager_.hasServer("github"));
  // Server names are case-sensitive, so a differently spelled name is another server.
  EXPECT_FALSE(manager_.hasServer("GitHub"));

  // A name that is not a plain word keeps its hash in the prefix.
  Result<int> spaced = manager_.connectSpec(scripted("my server"));
  ASSERT_TRUE(spaced.ok()) << spaced.error().Message();
  EXPECT_TRUE(reg_->Get("mcp__my_server_809ef0__tool-0"));

  EXPECT_TRUE(manager_.disconnect("my server"));
  EXPECT_EQ(countPrefix(*reg_, "mcp__my_server_809ef0__"), 0u);
  // The first call removed the client, so the host no longer knows the name and the manager
  // reports no change.
  EXPECT_FALSE(manager_.disconnect("my server"));
  EXPECT_EQ(manager_.serverNames(), std::vector<std::string>{"github"});
}

// Suspension has to hold against three ways back in: the tools already registered, a lazy start
// that finishes later, and a direct registration. Only a new connect or registration through the
// manager lifts it.
TEST_F(MCPManagerTest, ASuspendedPrefixStaysEmptyUntilTheNextConnect) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-filesystem");
  const std::string dir = home_.Join("files");
  fs::create_directories(dir);
  const plugin::Spec files = node("files", script, {dir});
  Result<int> lazy = manager_.registerSpecOnDemand(files);
  ASSERT_TRUE(lazy.ok()) << lazy.error().Message();
  // Fetched before the suspension, because afterwards the registry no longer hands it out. The
  // held pointer keeps the tool usable, as it would be for a call already under way.
  tool::ToolPtr connect = reg_->Get("mcp__files__connect");
  ASSERT_TRUE(connect);
  ASSERT_NE(manager_.hostRef(), nullptr);

  ASSERT_TRUE(manager_.suspendToolPrefix("files"));
  EXPECT_EQ(countPrefix(*reg_, "mcp__files__"), 0u);
  // The lazy start completes (its schema is cached after the swap) and
  // puts nothing into the registry.
  (void)connect->Execute(Background(), "{}");
  const std::string cache = home_.Join("cache/mcp");
  // The cache file is the visible sign that the lazy start got through, so the count after it is
  // not merely taken too early. With the error_code overload a missing directory yields an empty
  // loop instead of an exception, and Eventually can simply ask again.
  auto cached = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) {
      if (HasPrefix(e.path().filename().string(), "files.")) return true;
    }
    return false;
  };
  ASSERT_TRUE(tw::testing::Eventually(cached));
  EXPECT_EQ(countPrefix(*reg_, "mcp__files__"), 0u);
  // Adding the tool by hand goes straight to the registry without registerTools, so nothing
  // resumes the prefix and the tool is kept out.
  manager_.registerTool(connect);
  EXPECT_EQ(countPrefix(*reg_, "mcp__files__"), 0u);

  // The next connect lifts the suspension.
  Result<int> live = manager_.connectSpec(files);
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_EQ(countPrefix(*reg_, "mcp__files__"), static_cast<size_t>(*live));
  // Either name is accepted for the peer's reading tool, so the test does not depend on which one
  // it offers.
  EXPECT_TRUE(reg_->Get("mcp__files__read_text_file") || reg_->Get("mcp__files__read_file"));
}

// Builds an installed, enabled package in memory only. The test that uses it just lists and tries
// to remove the server, so the command is not launched.
pluginpkg::InstalledPackage packageWithServer(const std::string& name, const std::string& root,
                                              const std::string& server) {
  pluginpkg::InstalledPackage p;
  p.installed.name = name;
  p.installed.root = root;
  p.installed.enabled = true;
  p.package.root = root;
  pluginpkg::MCPServer s;
  s.command = "/usr/bin/srv";
  p.package.manifest.mcp_servers[server] = s;
  return p;
}

// Runs whole controllers against a temporary home and workspace. Every controller from Make shares
// reg_, so a test can look at registered tools directly.
class MCPServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin::setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
    // The loader returns loaded_ as it is at the time of the call, so a test sets its packages
    // before the configuration is read. It captures this and therefore must be taken out again in
    // TearDown.
    previous_ = pluginpkg::SetLoadInstalledForTest([this](std::string_view) { return loaded_; });
  }
  void TearDown() override {
    // Taken down from the users to the used: the controllers first, then this fixture's hold on
    // the runtime, then the host beneath it. The package loader and the PATH lookup are restored
    // only after that.
    for (auto& c : controllers_) c->Close();
    if (runtime_) runtime_.reset();
    if (host_) host_->Close();
    pluginpkg::SetLoadInstalledForTest(std::move(previous_));
    plugin::setStdioShellPATHLookupForTesting(nullptr);
  }
  // A host and a capability runtime are made only when an admission rule is given. The other tests
  // pass none and leave o.mcp_capability_runtime at its default.
  std::shared_ptr<Controller> Make(std::string preset = "", capability::ServerAdmission admit = nullptr) {
    Options o;
    o.workspace_root = workspace_.path();
    o.tools = reg_;
    o.agent_preset = std::move(preset);
    if (admit) {
      host_ = std::make_shared<plugin::Host>();
      runtime_ = capability::MCPCapabilityRuntime::New(Background(), host_, {}, reg_, nullptr);
      runtime_->SetServerAdmission(std::move(admit));
      o.mcp_capability_runtime = runtime_;
    }
    auto c = Controller::New(std::move(o));
    controllers_.push_back(c);
    return c;
  }
  std::string UserConfig() const { return home_.Join("home/.tarnwick/config.toml"); }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // The source is left blank; AddMCPServer fills in the user source, and the spec test sets its
  // own.
  static config::PluginEntry scripted(std::string name) {
    config::PluginEntry e;
    e.name = std::move(name);
    e.command = tw::testing::ScriptedMCPServer();
    e.args = {"{}"};
    return e;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir workspace_;
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<plugin::Host> host_;
  std::shared_ptr<capability::MCPCapabilityRuntime> runtime_;
  pluginpkg::LoadResult loaded_;
  pluginpkg::LoadInstalledFunc previous_;
  std::vector<std::shared_ptr<Controller>> controllers_;
};

// The refusal must come before both the connection and the save, so the test looks at each: no
// user configuration file appears and no server is connected. The project's "srv" is never
// started, which is why its name still counts as disconnected.
TEST_F(MCPServersTest, AddingANameTheProjectDeclaresWritesNothing) {
  workspace_.WriteFile(".mcp.json", R"({"mcpServers":{"x":{"command":"srv"}}})");
  auto c = Make();
  Result<int> added = c->AddMCPServer(scripted("x"));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().Message(),
            "MCP server \"x\" is already configured by project_mcp_json; edit or remove that declaration before "
            "installing a global server with the same name");
  EXPECT_FALSE(exists(UserConfig()));
  EXPECT_TRUE(c->MCPManager().serverNames().empty());
  EXPECT_EQ(c->ConfiguredMCPNames(), std::vector<std::string>{"x"});
  EXPECT_EQ(c->DisconnectedMCPNames(), std::vector<std::string>{"x"});
}

// Follows one server through its whole life, each step relying on the state the one before left
// behind.
TEST_F(MCPServersTest, AGlobalServerIsConnectedSavedAndRemoved) {
  auto c = Make();
  Result<int> added = c->AddMCPServer(scripted("docs"));
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_GT(*added, 0);
  EXPECT_TRUE(reg_->Get("mcp__docs__tool-0"));
  EXPECT_NE(home_.ReadFile("home/.tarnwick/config.toml").find("docs"), std::string::npos)
      << home_.ReadFile("home/.tarnwick/config.toml");
  EXPECT_TRUE(c->DisconnectedMCPNames().empty());

  // Only the tools go here. The server is still listed as connected, and that is why the removal
  // below reports a closed connection.
  EXPECT_TRUE(c->UnregisterMCPServerTools("docs"));
  EXPECT_FALSE(reg_->Get("mcp__docs__tool-0"));
  EXPECT_EQ(c->MCPManager().serverNames(), std::vector<std::string>{"docs"});

  auto [closed, err] = c->RemoveMCPServer("docs");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(c->ConfiguredMCPNames().empty());
  EXPECT_TRUE(c->MCPManager().serverNames().empty());
  // With the declaration gone, a second removal and a connect by name fail for different reasons,
  // and each has its own message.
  EXPECT_EQ(c->RemoveMCPServer("docs").second.Message(), "no removable MCP server named \"docs\"");
  EXPECT_EQ(c->ConnectConfiguredMCPServer("docs").error().Message(), "no configured MCP server named \"docs\"");
}

// The unparsable file is the probe for ConnectConfiguredMCPServer: had it loaded the configuration
// before asking the preset, the message could not be counted on to be the refusal.
TEST_F(MCPServersTest, APresetThatExcludesTheServerRefusesBeforeAnyConfigurationRead) {
  // The refusal comes before the configuration is read or written.
  home_.WriteFile("home/.tarnwick/config.toml", "this is [not toml\n");
  auto c = Make("reviewer", [](std::string_view server) { return server == "allowed"; });
  const std::string want = "MCP server \"x\" is excluded by agent preset \"reviewer\"";
  EXPECT_EQ(c->ConnectConfiguredMCPServer("x").error().Message(), want);
  EXPECT_EQ(c->ConnectMCPServer(scripted("x")).error().Message(), want);
  EXPECT_EQ(c->RegisterMCPServerOnDemand(scripted("x")).error().Message(), want);
  Result<int> added = c->AddMCPServer(scripted("x"));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().Message(), want);
  // The text must be exactly what the test wrote, which shows that no call replaced the file.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), "this is [not toml\n");
  EXPECT_TRUE(c->MCPManager().serverNames().empty());
}

// The package is set before Make so that the controller's configuration contains "x". The name is
// still configured afterwards, so the refusal came before any change.
TEST_F(MCPServersTest, APackagesServerIsRemovedOnlyWithItsPackage) {
  loaded_.packages = {packageWithServer("p", home_.Join("pkgs/p"), "x")};
  auto c = Make();
  ASSERT_EQ(c->ConfiguredMCPNames(), std::vector<std::string>{"x"});
  auto [closed, err] = c->RemoveMCPServer("x");
  EXPECT_FALSE(closed);
  EXPECT_EQ(err.Message(), "MCP server \"x\" is managed by plugin \"p\"; disable or remove the plugin instead");
  EXPECT_EQ(c->ConfiguredMCPNames(), std::vector<std::string>{"x"});
}

// Each row gives a source and the expected authorisation, launch approval and workspace directory.
// Only the two project sources need approval and default to the workspace, and a source that is
// blank or has a stray space gets none of the three.
TEST_F(MCPServersTest, SpecsOfTheProjectNeedLaunchApproval) {
  auto c = Make();
  struct Case {
    std::string source;
    bool authorized, approval, dir;
  };
  for (const Case& k : std::vector<Case>{{"user_config", true, false, false},
                                         {"project_config", true, true, true},
                                         {"project_mcp_json", true, true, true},
                                         {"plugin_package", true, false, false},
                                         {"", false, false, false},
                                         {" user_config", false, false, false}}) {
    config::PluginEntry e = scripted("s");
    e.source = k.source;
    e.call_timeout_seconds = 0;
    // One entry for each rule: a name to trim, a name that is blank once trimmed, and a limit that
    // is not positive. Only the first survives, hence the size of 1.
    e.tool_timeout_seconds = {{" echo ", 5}, {" ", 3}, {"slow", 0}};
    const plugin::Spec s = c->mcpSpec(e);
    EXPECT_EQ(s.Authorized, k.authorized) << k.source;
    EXPECT_EQ(s.RequireLaunchApproval, k.approval) << k.source;
    // A launch manager can be expected for project rows because the temporary home gives mcpSpec a
    // place to create one; for the other rows it must stay null.
    EXPECT_EQ(s.LaunchManager != nullptr, k.approval) << k.source;
    EXPECT_EQ(s.Dir == workspace_.path(), k.dir) << k.source;
    EXPECT_EQ(s.ProcessMode, "host");
    EXPECT_EQ(s.CallTimeout, Duration::zero());
    ASSERT_EQ(s.ToolTimeouts.size(), 1u);
    EXPECT_EQ(s.ToolTimeouts.at("echo"), std::chrono::seconds(5));
  }
}

// Counts events without looking at their kind. The counter is atomic because the test polls it
// while the host may emit from another thread.
class promptReadySink : public event::Sink {
 public:
  void Emit(event::Event) override { n.fetch_add(1); }
  std::atomic<int> n{0};
};

// The host is created, connected and filled by the test, then handed over, which is how a host
// shared between runtimes reaches a controller. Before that the same prompt lookup must come back
// as not found.
TEST_F(MCPServersTest, PromptsAndResourcesComeFromTheHostTheControllerWasHanded) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  auto c = Make();
  EXPECT_FALSE(c->MCPPrompt(Background(), "/mcp__everything__simple_prompt").found);
  host_ = std::make_shared<plugin::Host>(plugin::HostProfile("interactive-v1"));
  plugin::Spec spec;
  spec.Name = "everything";
  spec.Command = "node";
  spec.Args = {script};
  spec.Authorized = true;
  ASSERT_TRUE(host_->Add(Background(), spec).ok());
  auto sink = std::make_shared<promptReadySink>();
  host_->StartPhaseB(Background(), sink);
  // Waits for the sink to see events before the host is handed over, since the prompts are read
  // only once below and a late listing would be missed.
  ASSERT_TRUE(tw::testing::Eventually([&] { return sink->n.load() >= 2; }));
  c->SetMCPResourceHost(host_);
  EXPECT_EQ(c->Host(), host_);
  EXPECT_EQ(c->MCPHostProfile(), "interactive-v1");
  EXPECT_EQ(c->MCPManager().serverNames(), std::vector<std::string>{"everything"});

  // Points into the prompts vector below, so that vector has to stay alive and unchanged until the
  // last use.
  const plugin::Prompt* with_arg = nullptr;
  const std::vector<plugin::Prompt> prompts = c->MCPManager().prompts();
  for (const plugin::Prompt& p : prompts) {
    // Picks the first prompt whose first argument is required, so the single word after the
    // command has an argument to land in. Finding "zebra" in the text then proves that it was
    // passed on.
    if (!p.Args.empty() && p.Args.front().Required && !with_arg) with_arg = &p;
  }
  ASSERT_NE(with_arg, nullptr);
  Controller::mcpPromptText text = c->MCPPrompt(Background(), "/" + with_arg->Name + " zebra");
  ASSERT_TRUE(text.found);
  ASSERT_FALSE(text.err) << text.err.Message();
  EXPECT_NE(text.text.find("zebra"), std::string::npos) << text.text;
  EXPECT_FALSE(c->MCPPrompt(Background(), "/mcp__everything__nothing").found);
  // This message comes from the host. Without one the manager would answer "no MCP servers
  // connected", so the wording also shows that the handed host was asked.
  EXPECT_EQ(c->MCPManager().readResource(Background(), "none", "x").error().Message(), "no MCP server named \"none\"");
  // The handed host is not the manager's to close.
  c->Close();
  // Handing the host over cleared the manager's ownership, so closing the controller leaves it
  // open. TearDown closes it.
  EXPECT_FALSE(host_->closed());
}

}  // namespace
}  // namespace tw::control
