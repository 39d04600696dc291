/*
 * Runs real clients against peer processes: a scripted MCP server for time-outs, progress and
 * catalog changes, and published Node servers for approval, files and images. Each test starts a
 * client through the fixture or Client::start, lists its tools and calls them, then checks exact
 * error texts and side effects such as files and log lines. Those that need a Node server name its
 * package first through TW_REQUIRE_MCP_PEER.
 */
#include "plugin/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/context.h"
#include "base/strings.h"
#include "mcplaunch/fingerprint.h"
#include "mcplaunch/store.h"
#include "plugin/launch_approval.h"
#include "plugin/projection.h"
#include "plugin/remote_tool.h"
#include "plugin/startup.h"
#include "plugin/stdio.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "tool/bindings.h"

namespace tw::plugin {
namespace {

// Shares a temporary directory and the helpers for starting clients. SetUp replaces the shell PATH
// lookup with a stub and TearDown removes it, so the stub does not outlast a test.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
  }
  void TearDown() override { setStdioShellPATHLookupForTesting(nullptr); }

  // script is a JSON text handed to the scripted server as its one argument. Authorized is set
  // here so that these tests do not go through an approval.
  Spec scripted(std::string name, const std::string& script) {
    Spec s;
    s.Name = std::move(name);
    s.Command = testing::ScriptedMCPServer();
    s.Args = {script};
    s.Authorized = true;
    return s;
  }
  // Returns null after recording the failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers must therefore assert the pointer before they use it.
  std::shared_ptr<Client> start(const Spec& s, const HostProfile& profile = "core-v1") {
    auto c = Client::start(Background(), Background(), profile, s);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
  // The pointer is borrowed from tools: the vector, or another owner of the tool, must outlive it.
  // Matching is by the server's raw name, not by the published one.
  static const remoteTool* find(const std::vector<tool::ToolPtr>& tools, std::string_view raw) {
    for (const auto& t : tools) {
      if (auto* rt = dynamic_cast<const remoteTool*>(t.get()); rt && rt->MCPRawToolName() == raw) return rt;
    }
    return nullptr;
  }
  tw::testing::TempDir dir_;
};

// Covers both sources of a deadline: the client's own time-out, which is reworded, and the
// caller's, which is not.
TEST_F(ClientTest, PerToolTimeoutIsReportedAndNotRetried) {
  const std::string log = dir_.Join("calls.log");
  Spec s = scripted("docs", R"({"slowTools":["search"],"log":")" + log + "\"}");
  // Without this entry or a server-wide value the call would wait for the 300 s default.
  s.ToolTimeouts["search"] = std::chrono::seconds(1);
  auto c = start(s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->capabilities().tools);
  EXPECT_TRUE(c->capabilities().toolsListChanged);
  EXPECT_EQ(c->protocolVersion(), "2026-07-28");
  Result<std::string> r = c->call(Background(), "tools/call", R"({"name":"search","arguments":{}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "MCP tool \"docs.search\" timed out after 1s; execution may have completed, so it was not retried "
            "automatically; increase tool_timeout_seconds or call_timeout_seconds to allow longer runs: context "
            "deadline exceeded");
  // The long message still wraps the deadline error, so callers can test for the cause without
  // reading text.
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  const std::string calls = dir_.ReadFile("calls.log");
  EXPECT_NE(calls.find("tools/call search"), std::string::npos);
  // The first and the last match are at the same place, so the server saw exactly one call: the
  // time-out caused no retry.
  EXPECT_EQ(calls.find("tools/call search"), calls.rfind("tools/call search"));

  // A caller's own deadline gets no added budget: the transport's error.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  // The context has a deadline of its own, 200 ms, so callTimeout is not asked and the 1 s entry
  // plays no part.
  r = c->call(ctx, "tools/call", R"({"name":"search"})");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().find("timed out after"), std::string::npos);
  EXPECT_EQ(formatTimeout(std::chrono::seconds(90)), "90s");
  EXPECT_EQ(formatTimeout(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatTimeout(std::chrono::milliseconds(250)), "250ms");
  c->close();
  // The second close finds the once flag used and does nothing.
  c->close();
}

// The params carry a _meta member already, so the token has to be merged in beside it.
TEST_F(ClientTest, ProgressTokensAreAddedToACopy) {
  Spec s = scripted("p", "{}");
  auto c = start(s);
  ASSERT_TRUE(c);
  std::vector<std::string> seen;
  // Progress may be reported from a transport thread while the test thread waits in call, so seen
  // needs a lock.
  std::mutex mu;
  Context ctx = tool::WithProgress(Background(), [&](std::string_view t) {
    std::lock_guard lock(mu);
    seen.emplace_back(t);
  });
  // The second round shows that a token and its handler can be set up again after the first were
  // removed.
  for (int i = 0; i < 2; ++i) {
    Result<std::string> r =
        c->call(ctx, "tools/call", R"({"name":"progress","arguments":{"steps":2},"_meta":{"other":1}})");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::lock_guard lock(mu);
  // Two calls of two steps each could report more; the lower bound leaves room for notices that
  // are not delivered in time.
  EXPECT_GE(seen.size(), 2u);
  EXPECT_EQ(parseServerExtensions("{}"), std::nullopt);
  EXPECT_EQ(parseServerExtensions(R"({"io.modelcontextprotocol/ui":{}})")->count("io.modelcontextprotocol/ui"), 1u);
}

// Walks one spec through three states: not approved, approved, and changed after the approval.
TEST_F(ClientTest, ProjectServerRunsOnlyAsApproved) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-filesystem");
  dir_.WriteFile("ws/hello.txt", "hello from the workspace");
  const std::string started = dir_.Join("started");
  // The wrapper leaves a file behind before it becomes node, so the file tells whether a process
  // was started at all. Mode 0755 lets it run as a command.
  dir_.WriteFile("bin/fs", "#!/bin/sh\ntouch " + started + "\nexec node \"$@\"\n", 0755);
  Spec s;
  s.Name = "fs";
  s.Command = dir_.Join("bin/fs");
  s.Args = {script, dir_.Join("ws")};
  s.WorkspaceRoot = dir_.Join("ws");
  s.ConfigSource = "project_mcp_json";
  // Marks the spec as one that needs approval; Authorized is left at its default, unlike in the
  // other tests.
  s.RequireLaunchApproval = true;
  // Approvals are kept below the temporary directory, so the test does not depend on any stored
  // earlier.
  s.LaunchManager = mcplaunch::ForWorkspace(dir_.Join("data"), dir_.Join("ws"));

  auto blocked = Client::start(Background(), Background(), "core-v1", s);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(startupFailureDetails(blocked.error()).stage, "authorization");
  EXPECT_TRUE(requiresLaunchApproval(blocked.error()));
  EXPECT_NE(blocked.error().Message().find(
                "project-provided MCP server \"fs\" is blocked before process or network startup until the user "
                "authorizes it"),
            std::string::npos);
  // access returns 0 for an existing file; any other result shows that the wrapper did not run.
  EXPECT_NE(::access(started.c_str(), F_OK), 0);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(AuthorizeSpecLaunch(Background(), s));
  auto c = start(s);
  ASSERT_TRUE(c);
  // The client keeps the spec as start resolved it, which is where the approval shows.
  EXPECT_TRUE(c->spec().Authorized);
  auto tools = c->listTools(Background());
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  const remoteTool* read = find(*tools, "read_text_file");
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->MCPServerAuthorized());
  c->close();

  Spec more = s;
  // One more environment variable is enough to void the approval, and the message says "changed"
  // instead of asking for a first one.
  more.Env["EXTRA"] = "1";
  auto changed = Client::start(Background(), Background(), "core-v1", more);
  ASSERT_FALSE(changed.ok());
  EXPECT_NE(changed.error().Message().find("project-provided MCP server \"fs\" changed; blocked before process or "
                                           "network startup and requires explicit re-authorization"),
            std::string::npos);
}

// Follows tools from listing to call: names and hints, a normal read, an error from the server,
// and calls refused before they are sent.
TEST_F(ClientTest, RemoteToolsOfTheFilesystemServer) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-filesystem");
  dir_.WriteFile("ws/hello.txt", "hello from the workspace");
  // Lies beside ws, the one directory the server is given, so that reading it must fail at the
  // server.
  dir_.WriteFile("outside/secret.txt", "outside");
  Spec s;
  s.Name = "fs";
  s.Command = "node";
  s.Args = {script, dir_.Join("ws")};
  s.Authorized = true;
  auto c = start(s);
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  // The counter starts at 0 and the first publication raises it to 1.
  EXPECT_EQ(c->catalogGeneration(), 1u);
  const remoteTool* read = find(*tools, "read_text_file");
  const remoteTool* write = find(*tools, "write_file");
  ASSERT_NE(read, nullptr);
  ASSERT_NE(write, nullptr);
  // The published name joins "mcp", the server's name and the tool's name with double underscores.
  EXPECT_EQ(read->Name(), "mcp__fs__read_text_file");
  EXPECT_TRUE(read->ReadOnly());
  EXPECT_FALSE(write->ReadOnly());

  Result<std::string> text = read->Execute(Background(), R"({"path":")" + dir_.Join("ws/hello.txt") + "\"}");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_NE(text->find("hello from the workspace"), std::string::npos);

  Result<std::string> outside = read->Execute(Background(), R"({"path":")" + dir_.Join("outside/secret.txt") + "\"}");
  ASSERT_FALSE(outside.ok());
  // This prefix marks an answer in which the server itself reported an error, as opposed to a
  // failed request. The typed error is found in the chain and is not retryable.
  EXPECT_EQ(outside.error().Message().rfind("plugin tool reported error: ", 0), 0u) << outside.error().Message();
  const auto* app_err = As<mcpApplicationError>(outside.error());
  ASSERT_NE(app_err, nullptr);
  EXPECT_FALSE(app_err->retryable);

  const std::string target = dir_.Join("ws/new.txt");
  // A reader's context may not run a tool that is not read-only. The missing file confirms that
  // the write did not reach the server.
  Context reader = tool::WithReaderExecutionIntent(Background());
  Result<std::string> w = write->Execute(reader, R"({"path":")" + target + R"(","content":"x"})");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(),
            "MCP server \"fs\" changed the authorization or security metadata for tool \"write_file\"; the call was "
            "blocked before dispatch — refresh the server from a parent session before retrying");
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  // The observer runs when a call is dispatched, so a flag that is still false proves the refusal
  // came earlier.
  bool dispatched = false;
  Context observed = tool::WithRemoteDispatchObserver(Background(), [&] { dispatched = true; });
  Result<std::string> secret =
      write->Execute(observed, R"({"path":")" + target + R"(","content":"x","meta":{"a":{"b":"[secret:API_KEY]"}}})");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().Message(),
            "masked secret placeholders cannot be sent to MCP tools; use an authorized credential mechanism");
  EXPECT_FALSE(dispatched);
  // Arguments must be a JSON object; an array is refused as invalid.
  EXPECT_EQ(read->Execute(Background(), "[1]").error().Message().rfind("invalid args: ", 0), 0u);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  c->close();
  // The tool outlives the connection because tools still owns it, and a call then reports the
  // closed server.
  EXPECT_EQ(read->Execute(Background(), "{}").error().Message(), "MCP server \"fs\" is closed");
}

TEST_F(ClientTest, TinyImageOfTheEverythingServer) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  Spec s;
  s.Name = "everything";
  s.Command = "node";
  s.Args = {script};
  s.Authorized = true;
  auto c = start(s);
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  const remoteTool* tiny = find(*tools, "get-tiny-image");
  ASSERT_NE(tiny, nullptr);
  // ExecuteWithImages returns pictures apart from the text: the image becomes a data URL, and the
  // text keeps a marker with its type.
  auto r = tiny->ExecuteWithImages(Background(), "{}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_EQ(r->images[0].rfind("data:image/png;base64,", 0), 0u);
  EXPECT_NE(r->text.find("[image: image/png]"), std::string::npos);
}

// Publishes one catalog after another from a file the server lists from, and checks which changes
// raise the generation and which make earlier tools unusable.
TEST_F(ClientTest, CatalogGenerationsFollowRealChangesOnly) {
  const std::string file = dir_.Join("tools.json");
  // Writes "b" before "a", so that the sorted order of the result is not just the server's. dup
  // adds a second "a" at the end.
  auto tools = [&](std::string_view a_desc, bool dup = false, std::string_view a_schema = R"({"type":"object"})") {
    std::string t = R"([{"name":"b","inputSchema":{"type":"object"}},{"name":"a","description":")" +
                    std::string(a_desc) + R"(","inputSchema":)" + std::string(a_schema) +
                    R"(,"outputSchema":{"y":1,"x":2}})";
    if (dup) t += R"(,{"name":"a"})";
    dir_.WriteFile("tools.json", t + "]");
  };
  tools("first");
  Spec s = scripted("x", R"({"results":{"a":{"content":[{"type":"text","text":"A"}]}},"toolsFile":")" + file + "\"}");
  auto c = start(s);
  ASSERT_TRUE(c);
  auto first = c->listTools(Background());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0]->Name(), "mcp__x__a");
  // The later checks count from this value, so they state the number of changes and not an
  // absolute generation.
  const uint64_t g1 = c->catalogGeneration();

  // Reordered tools and output-schema keys: the same catalog.
  dir_.WriteFile("tools.json",
                 R"([{"name":"a","description":"first","inputSchema":{"type":"object"},"outputSchema":{"x":2,"y":1}},)"
                 R"({"name":"b","inputSchema":{"type":"object"}}])");
  // The second argument is the notice count to mark as applied; the test raises it by hand, from 1
  // to 5, with each refresh.
  auto same = c->refreshTools(Background(), 1);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_FALSE(same->second);
  EXPECT_EQ(c->catalogGeneration(), g1);
  // Equal addresses show that the new snapshot was dropped and the earlier tool objects were kept.
  EXPECT_EQ(same->first[0].get(), (*first)[0].get());

  // A new description is a new catalog, but a call of the tool of the
  // earlier one goes on: what it may do is the same.
  tools("second");
  auto changed = c->refreshTools(Background(), 2);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->second);
  EXPECT_EQ(c->catalogGeneration(), g1 + 1);
  // Still owned by first, although the client has replaced its catalog.
  auto* old_a = dynamic_cast<const remoteTool*>((*first)[0].get());
  Result<std::string> same_call = old_a->Execute(Background(), "{}");
  ASSERT_TRUE(same_call.ok()) << same_call.error().Message();
  EXPECT_EQ(*same_call, "A");

  // A changed input schema refuses the tools of the earlier catalogs.
  tools("second", false, R"({"type":"object","properties":{"q":{"type":"string"}}})");
  auto schema = c->refreshTools(Background(), 3);
  ASSERT_TRUE(schema.ok());
  EXPECT_TRUE(schema->second);
  EXPECT_EQ(c->catalogGeneration(), g1 + 2);
  // Both earlier tools carry the identity with the plain object schema, so the new property "q"
  // makes both mismatch.
  for (const tool::ToolPtr& earlier : {(*first)[0], changed->first[0]}) {
    EXPECT_EQ(earlier->Execute(Background(), "{}").error().Message(),
              "MCP server \"x\" changed tool \"a\" after this call was authorized; retry so Tarnwick can apply the "
              "current schema and safety metadata");
  }

  tools("third", true);
  // The listing fails before anything is published, so the generation and the two cached tools
  // stay as they were.
  auto dup = c->refreshTools(Background(), 4);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "plugin \"x\": tools/list returned duplicate tool name \"a\"");
  EXPECT_EQ(c->catalogGeneration(), g1 + 2);
  EXPECT_EQ(c->cachedTools()->size(), 2u);

  // An App's resource and CSP are part of the catalog.
  dir_.WriteFile("tools.json",
                 R"([{"name":"a","description":"second","inputSchema":{"type":"object"},"outputSchema":{"y":1,"x":2},)"
                 R"("_meta":{"ui":{"resourceUri":"ui://a/v2"}}},{"name":"b","inputSchema":{"type":"object"}}])");
  auto ui = c->refreshTools(Background(), 5);
  ASSERT_TRUE(ui.ok());
  EXPECT_TRUE(ui->second);
  // This tool differs from the published one twice: its input schema still has "q", and it names
  // no App resource.
  EXPECT_EQ(schema->first[0]->Execute(Background(), "{}").error().Message(),
            "MCP server \"x\" changed tool \"a\" after this call was authorized; retry so Tarnwick can apply the "
            "current schema and safety metadata");

  // A notice not yet applied: a call waits for the refresh it starts, and
  // a tool the refresh left as it was answers.
  for (int i = 0; i < 6; ++i) c->noteToolListChanged();
  // The last publication recorded revision 5, so six notices make the catalog stale (5 < 6), while
  // five would not have.
  ASSERT_TRUE(c->toolCatalogStale());
  // Shortens the first delay of a refresh cycle from 300 ms to keep the test quick.
  c->setRefreshDelayForTesting(std::chrono::milliseconds(1));
  Result<std::string> waited = ui->first[0]->Execute(Background(), "{}");
  ASSERT_TRUE(waited.ok()) << waited.error().Message();
  EXPECT_EQ(*waited, "A");
  // The refresh recorded the sixth notice as applied, even though the listing itself had not
  // changed.
  EXPECT_FALSE(c->toolCatalogStale());
}

}  // namespace
}  // namespace tw::plugin
