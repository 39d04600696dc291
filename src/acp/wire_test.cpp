#include "acp/wire.h"

#include <gtest/gtest.h>

namespace tw::acp {
namespace {

ContentBlock resourceBlock(std::string text) {
  ContentBlock b;
  b.type = "resource";
  b.resource = ResourceContents{"file:///a", "", std::move(text)};
  return b;
}

TEST(WireTest, FlattenPromptJoinsTextsAndTrimsOnlyTheEnds) {
  ContentBlock image;
  image.type = "image";
  image.data = "AAAA";
  ContentBlock bare_resource;
  bare_resource.type = "resource";
  EXPECT_EQ(FlattenPrompt({TextBlock("a"), TextBlock(""), image}), "a");
  EXPECT_EQ(FlattenPrompt({TextBlock("  hello "), resourceBlock("file body"), TextBlock("\n")}), "hello \n\nfile body");
  EXPECT_EQ(FlattenPrompt({bare_resource, resourceBlock(""), TextBlock("x")}), "x");
  EXPECT_EQ(FlattenPrompt({}), "");
}

TEST(WireTest, EnvAndHeadersReadFromNameValueLists) {
  const struct {
    std::string json;
    std::string err;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {R"({"name":"n","env":null,"headers":[]})", "", {}, {}},
      {R"({"env":[{"name":"A","value":" v "}],"headers":[{"name":"X","value":"1"},{"name":"X","value":"2"}]})",
       "",
       {{"A", " v "}},
       {{"X", "2"}}},
      {R"({"env":{"A":"1"}})", "env must be an array of {name,value} objects", {}, {}},
      {R"({"env":"A=1"})", "env must be an array of {name,value} objects", {}, {}},
      {R"({"env":[{"name":1}]})", "env must be an array of {name,value} objects", {}, {}},
      {R"({"headers":[{"name":"X","value":"1"},{"name":" ","value":"2"}]})", "headers[1].name is required", {}, {}},
  };
  for (const auto& c : cases) {
    SessionNewParams params;
    Error err = DecodeParams(R"({"cwd":"/w","mcpServers":[)" + c.json + "]}", params);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err) << c.json;
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(params.mcp_servers.size(), 1u);
    EXPECT_EQ(params.mcp_servers[0].env.values, c.env) << c.json;
    EXPECT_EQ(params.mcp_servers[0].headers.values, c.headers) << c.json;
  }
}

TEST(WireTest, RecordsWriteTheirMembersInOrderAndLeaveEmptyOnesOut) {
  toolCall call;
  call.tool_call_id = "c1";
  call.title = "read_file";
  call.kind = "read";
  call.status = "pending";
  call.locations.push_back({"/w/p/src/a.txt", 10});
  SessionUpdateParams update{"s1", json::RawMessage(*json::Marshal(call))};
  EXPECT_EQ(*json::Marshal(update),
            R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"read_file",)"
            R"("kind":"read","status":"pending","locations":[{"path":"/w/p/src/a.txt","line":10}]}})");

  TerminalCreateParams create;
  create.session_id = "s1";
  create.command = "make";
  create.output_byte_limit = kTerminalOutputByteLimit;
  EXPECT_EQ(*json::Marshal(create), R"({"sessionId":"s1","command":"make","outputByteLimit":1048576})");

  EXPECT_EQ(*json::Marshal(planUpdate{}), R"({"sessionUpdate":"plan","entries":[]})");
  SessionCapabilities caps{EmptyCapability{}, EmptyCapability{}, std::nullopt, EmptyCapability{}};
  EXPECT_EQ(*json::Marshal(caps), R"({"list":{},"resume":{},"delete":{}})");
}

TEST(WireTest, RepliesDecodeWithAbsentMembersEmpty) {
  Result<PermissionRequestResult> picked =
      json::Unmarshal<PermissionRequestResult>(R"({"outcome":{"outcome":"selected"}})");
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(picked->outcome.outcome, "selected");
  EXPECT_EQ(picked->outcome.option_id, "");
  Result<MCPInteractionResult> interaction = json::Unmarshal<MCPInteractionResult>(R"({"action":"accept"})");
  ASSERT_TRUE(interaction.ok());
  EXPECT_TRUE(interaction->content.empty());
  Result<TerminalOutputResult> out =
      json::Unmarshal<TerminalOutputResult>(R"({"output":"x","truncated":false,"exitStatus":{"signal":"SIGTERM"}})");
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->exit_status);
  EXPECT_FALSE(out->exit_status->exit_code);
  EXPECT_EQ(out->exit_status->signal, "SIGTERM");
  EXPECT_FALSE(json::Unmarshal<SessionIDParams>(R"({"sessionId":5})").ok());
}

}  // namespace
}  // namespace tw::acp
