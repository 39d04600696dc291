/*
 * Runs the host against real child processes: a Node reference server where its script is
 * available, and a scripted peer whose JSON argument sets its behaviour. The tests follow a server
 * from start through listing, calling and caching to removal, and also check lazy start,
 * registration scopes and app instances. They share a fixture with a temporary home, where logs
 * and cache files land, so one test's cache does not feed another. Several tests depend on real
 * time, because fetches and lazy starts run in the background. Many expected messages are compared
 * word for word, so rewording one in the host means changing it here too.
 */
#include "plugin/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "base/strings.h"
#include "event/event.h"
#include "event/sink.h"
#include "plugin/client.h"
#include "plugin/launch_approval.h"
#include "plugin/lazy.h"
#include "plugin/schema_cache.h"
#include "plugin/stdio.h"
#include "provider/schema.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::plugin {
namespace {

// Keeps the text of each event. The mutex is needed because surface tasks emit from their own
// threads while the test polls snapshot.
class recordingSink : public event::Sink {
 public:
  void Emit(event::Event e) override {
    std::lock_guard lock(mu);
    texts.push_back(e.text);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return texts;
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup hook is set through a free function and would outlive the fixture, so TearDown
    // resets it.
    setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
  }
  void TearDown() override { setStdioShellPATHLookupForTesting(nullptr); }

  // The script is handed over as the single argument; "{}" asks for no special behaviour.
  Spec scripted(std::string name, const std::string& script) {
    Spec s;
    s.Name = std::move(name);
    s.Command = testing::ScriptedMCPServer();
    s.Args = {script};
    s.Authorized = true;
    return s;
  }
  // The fixed name matters, because it becomes part of the tool names and of the cache file name
  // that the tests look for.
  Spec everything(const std::string& script) {
    Spec s;
    s.Name = "everything";
    s.Command = "node";
    s.Args = {script};
    s.Authorized = true;
    return s;
  }
  static bool has(const std::vector<tool::ToolPtr>& tools, std::string_view name) {
    for (const auto& t : tools) {
      if (t->Name() == name) return true;
    }
    return false;
  }
  // Counts lines that equal the text exactly; the comparison adds 1 or 0 for each line.
  size_t lines(const std::string& path, std::string_view what) {
    size_t n = 0;
    for (const std::string& l : Split(home_.ReadFile(path), "\n")) n += l == what;
    return n;
  }
  // Holds the call logs and the schema cache for one test.
  tw::testing::TempHome home_;
};

TEST_F(HostTest, AddStartsOneServerAndCloseEndsEverything) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  auto host = std::make_shared<Host>();
  Result<std::vector<tool::ToolPtr>> tools = host->Add(Background(), everything(script));
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  EXPECT_TRUE(has(*tools, "mcp__everything__echo"));
  // Add treats a second connection under the same name as an error, while EnsureConnected accepts
  // the existing one.
  Result<std::vector<tool::ToolPtr>> again = host->Add(Background(), everything(script));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "plugin server already connected: \"everything\"");
  EXPECT_TRUE(IsServerAlreadyConnected(again.error()));
  EXPECT_TRUE(host->EnsureConnected(Background(), everything(script)).ok());
  EXPECT_EQ(host->ServerNames(), std::vector<std::string>{"everything"});

  // Two concurrent adds of a new server start one child.
  const std::string log = home_.Join("calls.log");
  Spec docs = scripted("docs", R"({"log":")" + log + "\"}");
  // Result is given a starting value here, and each thread overwrites its own, so the two need no
  // lock.
  Result<std::vector<tool::ToolPtr>> a = Error::New("unset"), b = Error::New("unset");
  std::thread t1([&] { a = host->Add(Background(), docs); });
  std::thread t2([&] { b = host->Add(Background(), docs); });
  t1.join();
  t2.join();
  // The peer logs the calls it receives, so a single initialize line proves that the two adds
  // shared one start.
  EXPECT_EQ(lines("calls.log", "initialize"), 1u);
  // Which thread wins is open: the loser may share the result or be told that the server is
  // connected, but at least one must succeed.
  EXPECT_TRUE(a.ok() || IsServerAlreadyConnected(a.error()));
  EXPECT_TRUE(b.ok() || IsServerAlreadyConnected(b.error()));
  EXPECT_TRUE(a.ok() || b.ok());

  auto [prefix, removed] = host->Remove("docs");
  EXPECT_TRUE(removed);
  EXPECT_EQ(prefix, "mcp__docs__");
  // An unknown name is no error; it gives an empty prefix and false.
  EXPECT_EQ(host->Remove("nothing"), (std::pair<std::string, bool>{"", false}));

  host->Close();
  // Closing twice must do no harm.
  host->Close();
  EXPECT_TRUE(host->ServerNames().empty());
  Result<std::vector<tool::ToolPtr>> after = host->ToolsFor(Background(), "everything");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "plugin host is closed");
  // The tools outlive the host's connection in the test's hands; calling one after Close must give
  // an error and not hang or crash.
  for (const auto& t : *tools) {
    if (t->Name() == "mcp__everything__echo") {
      EXPECT_FALSE(t->Execute(Background(), R"({"message":"x"})").ok());
    }
  }
}

TEST_F(HostTest, PromptsAndResourcesOfEverything) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  auto host = std::make_shared<Host>(HostProfile("interactive-v1"));
  ASSERT_TRUE(host->Add(Background(), everything(script)).ok());
  auto sink = std::make_shared<recordingSink>();
  host->StartPhaseB(Background(), sink);
  // The fetches run as surface tasks; wait for both events.
  std::vector<std::string> seen;
  // Polls up to 3000 times with 10 ms pauses, about 30 s, and stops early once the prompt and
  // resource events are both in.
  for (int i = 0; i < 3000; ++i) {
    seen = sink->snapshot();
    if (seen.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<Prompt> prompts = host->Prompts();
  ASSERT_FALSE(prompts.empty());
  // The event counts one server's items, which equals the combined list only because a single
  // server is connected.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      Sprintf("everything: prompts ready (%d items)", {static_cast<int64_t>(prompts.size())})),
            seen.end());
  const Prompt* with_arg = nullptr;
  for (const Prompt& p : prompts) {
    EXPECT_EQ(p.Name, "mcp__everything__" + normalizeName(p.Raw));
    // Picks the first prompt whose leading argument is required, so that the call below really has
    // to carry a value.
    if (!p.Args.empty() && p.Args.front().Required && !with_arg) with_arg = &p;
  }
  ASSERT_NE(with_arg, nullptr);
  std::map<std::string, std::string> args;
  for (const PromptArg& a : with_arg->Args) args[a.Name] = "zebra";
  Result<std::string> text = with_arg->Get(Background(), args);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Finding the word in the answer shows that the arguments reached the server and were filled
  // into the prompt.
  EXPECT_NE(text->find("zebra"), std::string::npos) << *text;

  const std::vector<Resource> resources = host->Resources();
  ASSERT_FALSE(resources.empty());
  Result<std::string> read = host->ReadResource(Background(), "everything", resources.front().URI);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_FALSE(read->empty());
  // An unknown server is refused by name before any request is made.
  EXPECT_EQ(host->ReadResource(Background(), "none", "x").error().Message(), "no MCP server named \"none\"");
  host->Close();
}

TEST_F(HostTest, BatchStartRecordsFailuresAndWritesTheCache) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  // The failing server stands between two good ones, so the test shows that its failure neither
  // stops the later start nor disturbs the order of names.
  std::vector<Spec> specs = {everything(script), scripted("broken", R"({"initialize":"exit","stderrText":"boom"})"),
                             scripted("docs", "{}")};
  StartPolicy policy;
  Result<Host::StartResult> r = Host::Start(Background(), specs, policy);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->host->ServerNames(), (std::vector<std::string>{"everything", "docs"}));
  std::vector<Failure> failures = r->host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "broken");
  // The failure records the stage reached and what the child wrote to stderr before it exited.
  EXPECT_EQ(failures[0].Stage, "initialize");
  EXPECT_EQ(failures[0].Stderr, "boom");
  std::vector<ServerStatus> status = r->host->Servers();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_GT(status[0].Tools, 0);
  EXPECT_EQ(status[0].HostProfile, "core-v1");
  r->host->Close();

  struct stat st{};
  // Start wrote this file itself; the test never saves a schema. The name carries the server and a
  // suffix for the host profile.
  ASSERT_EQ(::stat((home_.cache_home() + "/mcp/everything.host-44136fa355b3.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::optional<CachedSchema> cached = LoadCachedSchemaForSpec(specs[0]);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Version, 3);
  EXPECT_EQ(cached->Profile, "core-v1");
  EXPECT_FALSE(cached->Tools.empty());

  // The same specs that gave a partial result above must now fail as a whole.
  policy.AbortOnError = true;
  Result<Host::StartResult> aborted = Host::Start(Background(), specs, policy);
  ASSERT_FALSE(aborted.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(aborted.error().Message().rfind("start plugin \"broken\": ", 0), 0u) << aborted.error().Message();
}

TEST_F(HostTest, LazyConnectToolGivesWayToTheLiveTools) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  auto host = std::make_shared<Host>();
  auto reg = std::make_shared<tool::Registry>();
  // Without a cached schema the real tools are unknown, so one connect tool stands in for them.
  std::vector<tool::ToolPtr> lazy = LazyToolset(std::nullopt, host, reg, Background(), everything(script), false);
  ASSERT_EQ(lazy.size(), 1u);
  EXPECT_EQ(lazy[0]->Name(), "mcp__everything__connect");
  EXPECT_EQ(lazy[0]->Schema(), R"({"type":"object"})");
  for (const auto& t : lazy) reg->Add(t);
  // Building and registering the lazy tools must not start the server.
  EXPECT_TRUE(host->ServerNames().empty());
  // The first call starts the server and waits for it (a loaded machine
  // gets more than the program's 5 s).
  setLazyWaitBudgetForTesting(std::chrono::seconds(120));
  Result<std::string> first = lazy[0]->Execute(Background(), "{}");
  // The budget is shared by the whole process, so it goes back to 5 s before any assertion can
  // leave the test.
  setLazyWaitBudgetForTesting(std::chrono::seconds(5));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, "MCP server \"everything\" is connected; its real tools are now available on the next turn");
  tool::ToolPtr echo = reg->Get("mcp__everything__echo");
  ASSERT_TRUE(echo);
  EXPECT_FALSE(reg->Get("mcp__everything__connect"));
  // The server announces a changed tool list once it is initialised; the
  // first call waits for the refresh that follows and answers.
  Result<std::string> hi = echo->Execute(Background(), R"({"message":"hi"})");
  ASSERT_TRUE(hi.ok()) << hi.error().Message();
  EXPECT_EQ(*hi, "Echo: hi");
  host->Close();

  // The next toolset is made from the cache the start wrote.
  std::optional<CachedSchema> cached = LoadCachedSchemaForSpec(everything(script));
  ASSERT_TRUE(cached);
  auto host2 = std::make_shared<Host>();
  std::vector<tool::ToolPtr> again = LazyToolset(cached, host2, reg, Background(), everything(script), false);
  // The second host has connected to nothing, yet echo is already offered, because its description
  // comes from the cache.
  EXPECT_TRUE(has(again, "mcp__everything__echo"));
  host2->Close();
}

// Each case pairs a raw cached schema with the text the lazy tool must show. In the first, keys
// and the required list are sorted and 1.0 becomes 1; text that is not JSON passes through
// unchanged.
TEST_F(HostTest, LazyCachedSchemasReachTheRegistryInTheirCanonicalForm) {
  struct Case {
    std::string name, raw, schema;
  };
  const std::vector<Case> cases = {
      {"unsorted",
       R"({"type":"object","required":["b","a"],"properties":{"b":{"type":"number","maximum":1.0},"a":{}}})",
       R"({"properties":{"a":{},"b":{"maximum":1,"type":"number"}},"required":["a","b"],"type":"object"})"},
      {"canonical", R"({"properties":{},"required":[],"type":"object"})",
       R"({"properties":{},"required":[],"type":"object"})"},
      {"escaped", R"({"description":"a<b"})",
       R"({"description":"a\u003cb","properties":{},"required":[],"type":"object"})"},
      {"untyped", R"({"type":"string"})", R"({"type":"string"})"},
      {"null", "null", std::string(provider::kDefaultToolSchema)},
      {"not_json", "{oops", "{oops"},
      {"empty", "", R"({"type":"object"})"},
  };
  CachedSchema cached;
  for (const Case& c : cases) {
    CachedTool t;
    t.Name = c.name;
    // An empty raw text leaves the field unset, which is a different case from the JSON text null
    // and has a different expected schema.
    if (!c.raw.empty()) t.Schema = json::RawMessage(c.raw);
    cached.Tools.push_back(std::move(t));
  }
  auto host = std::make_shared<Host>();
  auto reg = std::make_shared<tool::Registry>();
  std::vector<tool::ToolPtr> lazy = LazyToolset(cached, host, reg, Background(), scripted("docs", "{}"), false);
  ASSERT_EQ(lazy.size(), cases.size());
  for (const auto& t : lazy) reg->Add(t);
  std::map<std::string, std::string> stored;
  // Stored schemas are looked up by name, so the check does not depend on the order in which the
  // registry lists its entries.
  for (const tool::ContractEntry& e : reg->AllContractEntries()) stored[e.name] = e.schema;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lazy[i]->Schema(), cases[i].schema) << cases[i].name;
    // Canonicalizing the tool's own schema must give what the registry stored, so both sides agree
    // on one form.
    EXPECT_EQ(stored[lazy[i]->Name()], provider::CanonicalizeSchema(lazy[i]->Schema())) << cases[i].name;
  }
  EXPECT_TRUE(host->ServerNames().empty());
  host->Close();
}

TEST_F(HostTest, LazyStartThatOutlastsTheWait) {
  auto host = std::make_shared<Host>();
  auto reg = std::make_shared<tool::Registry>();
  Spec slow;
  slow.Name = "slow";
  slow.Command = "/bin/sh";
  // The 20 s sleep lies between the 5 s wait and the 30 s start limit, so the call gives up while
  // the start is still under way. exec then lets the server take the shell's place.
  slow.Args = {"-c", "sleep 20; exec " + testing::ScriptedMCPServer() + " '{}'"};
  slow.Authorized = true;
  CachedSchema cached;
  CachedTool t;
  t.Name = "echo";
  t.Schema = json::RawMessage(R"({"type":"object"})");
  // With echo in the cache, the call goes through an ordinary cached tool and not through the
  // connect tool.
  cached.Tools.push_back(t);
  std::vector<tool::ToolPtr> lazy = LazyToolset(cached, host, reg, Background(), slow, false);
  ASSERT_EQ(lazy.size(), 1u);
  Result<std::string> r = lazy[0]->Execute(Background(), "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "MCP server \"slow\" is still initializing after 5s; startup continues in background (limit 30s) — retry "
            "this tool on a later turn");
  // Closing the host during the start turns the next call's answer from still initializing into a
  // failed start.
  host->Close();
  Result<std::string> closed = lazy[0]->Execute(Background(), "{}");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message().rfind("MCP server \"slow\" failed to start: ", 0), 0u);
}

TEST_F(HostTest, ScopesKeepAClientWhileAClaimIsLeft) {
  auto host = std::make_shared<Host>();
  RegistrationScopePtr one = host->BeginRegistrationScope();
  RegistrationScopePtr two = host->BeginRegistrationScope();
  // IDs count from 1 in each new host.
  EXPECT_EQ(one->ID(), 1u);
  ASSERT_TRUE(host->Add(ContextWithRegistrationScope(Background(), one), scripted("docs", "{}")).ok());
  // The second scope claims the client that the first one brought in, merely by asking for its
  // tools.
  ASSERT_TRUE(host->ToolsFor(ContextWithRegistrationScope(Background(), two), "docs").ok());
  ASSERT_EQ(one->Snapshot().size(), 1u);
  EXPECT_EQ(one->Snapshot()[0].ID, 1u);
  // The claims go from {1, 2} to {2}, so the server must still be listed.
  one->AbortAndRollback();
  EXPECT_EQ(host->ServerNames(), std::vector<std::string>{"docs"});
  // An aborted scope cannot be committed afterwards.
  EXPECT_FALSE(one->Commit());
  // This takes away the last claim, and the client was never committed, so it is removed.
  two->AbortAndRollback();
  EXPECT_TRUE(host->ServerNames().empty());

  RegistrationScopePtr aborted = host->BeginRegistrationScope();
  aborted->AbortAndRollback();
  // The scope is already aborted when the client is recorded, so Add must fail and leave nothing
  // behind in the host.
  Result<std::vector<tool::ToolPtr>> refused =
      host->Add(ContextWithRegistrationScope(Background(), aborted), scripted("docs", "{}"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "plugin: registration scope aborted");
  EXPECT_TRUE(host->ServerNames().empty());
  host->Close();
}

TEST_F(HostTest, AppsRegistryBudgetsAndVerdicts) {
  auto host = std::make_shared<Host>(HostProfile("desktop-apps-2026-01-26-v1"));
  AppInstance first = host->RegisterAppInstance("apps", "show", 1, "c1", "ui://a");
  EXPECT_EQ(first.Token.size(), 48u);
  std::optional<Context> ctx = host->AppInstanceContext(first.Token);
  ASSERT_TRUE(ctx);
  // With the first instance this makes 33 registrations against a limit of 32, so the oldest is
  // released: its context ends, its token is forgotten and the count stays at 32.
  for (int i = 0; i < 32; ++i) host->RegisterAppInstance("apps", "show", 1, "c", "ui://a");
  EXPECT_TRUE(ctx->Done());
  EXPECT_FALSE(host->LookupAppInstance(first.Token));
  EXPECT_EQ(host->appInstanceCount(), 32u);
  // A registered app instance does not mean that its server is connected; reading still needs a
  // live client.
  EXPECT_EQ(host->ReadResourceForApp(Background(), "apps", "ui://a").error().Message(),
            "server \"apps\" not connected");

  MCPInstallResult ready = ReadyInstallResult("  docs ", 3);
  // The expected JSON also shows that the blanks around the name are trimmed.
  EXPECT_EQ(
      MCPInstallResultJSON(ready),
      R"({"name":"docs","state":"ready","toolCount":3,"action":"none","message":"\"docs\" is available with 3 tools"})");
  // The suggested action follows from the error's text, so different messages can lead to
  // different advice.
  EXPECT_EQ(InstallResultForError("d", Error::New("OAuth failed")).Action, "authenticate");
  EXPECT_EQ(InstallResultForError("d", Error::New("timeout")).State, "issue");

  // A host built with no profile reports as core-v1 and lists the same four rows before any server
  // connects.
  std::vector<CapabilityView> rows = Host().CapabilityViews();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Detail, "No server connected yet; JSON-RPC protocol revision negotiated per server");
  EXPECT_EQ(rows[2].Detail, "Host profile core-v1 declares no elicitation");
  EXPECT_EQ(rows[3].State, "unavailable");
  host->Close();
}

TEST(SchemaCacheTest, LongNamesStayWithinAFileName) {
  tw::testing::TempHome home;
  // At 300 characters the name is longer than the 255 that a file name may have here.
  const std::string name(300, 'a');
  const std::string path = cachePath(name);
  EXPECT_LE(Base(path).size(), 255u);
  // The two names have equal length and differ only in their last character. Plain cutting would
  // map both to one file, so the path has to depend on the whole name.
  EXPECT_NE(cachePath(std::string(299, 'a') + "b"), path);
  CachedSchema s;
  Spec spec;
  spec.Name = name;
  s.CacheKey = SchemaCacheKey(spec);
  // The returned error is false when saving worked, hence the negative form.
  ASSERT_FALSE(SaveCachedSchema(name, s));
  EXPECT_TRUE(LoadCachedSchemaForSpec(spec));
  // The state directory for the same name must keep to the same limit.
  EXPECT_LE(Base(MCPStateDir(home.path(), "", name)).size(), 255u);
  // A short name stays readable in the file name. The suffix differs from the core-v1 one in the
  // batch test, so the two profiles keep separate cache files.
  EXPECT_EQ(Base(cachePathForProfile("filesystem", HostProfile("desktop-apps-2026-01-26-v1"))),
            "filesystem.host-c06eb61eadb2.json");
}

}  // namespace
}  // namespace tw::plugin
