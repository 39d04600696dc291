/*
 * Checks the lookup on a hand-built conversation, then through a controller. The first test mixes
 * answered calls, a result without a call and two provider-side searches in one message list, and
 * queries it by id, comparing fields and the marshalled JSON. The second shows that the controller
 * answers from the conversation of the agent it was given.
 */
#include "control/tool_result.h"

#include "agent/agent.h"
#include "control/controller.h"
#include "gtest/gtest.h"
#include "provider/server_search.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

provider::Message Assistant(std::vector<provider::ToolCall> calls) {
  provider::Message m;
  m.role = provider::kRoleAssistant;
  m.tool_calls = std::move(calls);
  return m;
}
provider::ToolCall Call(std::string id, std::string args) {
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = "bash";
  c.arguments = std::move(args);
  return c;
}
provider::Message Result(std::string id, std::string output) {
  provider::Message m;
  m.role = provider::kRoleTool;
  m.tool_call_id = std::move(id);
  m.name = "bash";
  m.content = std::move(output);
  return m;
}

TEST(ToolResult, LooksUpTheNewestResultWithItsCall) {
  provider::Message shown = Result("c2", "two");
  shown.tool_execution = provider::ToolExecution{};
  shown.tool_execution->kind = "shell";
  shown.tool_execution->exit_code = 0;
  shown.presented_files = provider::PresentedFilesMetadata{1, {{"out.txt", "the log"}}};
  // Same metadata with version 2, which the lookup must leave out although it lists a file.
  provider::Message later_version = Result("c3", "three");
  later_version.presented_files = provider::PresentedFilesMetadata{2, {{"x", ""}}};
  provider::Message search;
  search.role = provider::kRoleAssistant;
  // Two searches in one assistant message: one whose sources were not provided, one with a result
  // list, so that both output forms are covered.
  provider::ServerSearchCall hidden;
  hidden.id = "s1";
  hidden.query = " weather ";
  hidden.sources_status = "not_provided";
  provider::ServerSearchCall listed;
  listed.id = "s2";
  listed.query = "news";
  listed.results = {{"Title", "https://example.com"}};
  search.server_search = {hidden, listed};
  // Calls c1 and c2 share one assistant message, so finding the arguments of c2 means matching the
  // id inside the message and not just taking the nearest call.
  const std::vector<provider::Message> messages = {
      Assistant({Call("c1", R"({"command":"old"})"), Call("c2", R"({"command":"ls"})")}),
      Result("c1", "one"),
      shown,
      Assistant({Call("c3", R"({"command":"pwd"})")}),
      later_version,
      Result("orphan", "no call"),
      search,
  };

  std::optional<ToolResultData> r = lookupToolResult(messages, "c2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "bash");
  EXPECT_EQ(r->Args, R"({"command":"ls"})");
  EXPECT_EQ(r->Output, "two");
  ASSERT_TRUE(r->Execution);
  EXPECT_EQ(r->Execution->kind, "shell");
  ASSERT_EQ(r->PresentedFiles.size(), 1u);
  EXPECT_EQ(r->PresentedFiles[0].path, "out.txt");
  // The arguments stay a JSON string, so their quotes appear escaped, and the unset mcpApp member
  // is missing altogether.
  EXPECT_EQ(json::Marshal(*r).value(),
            R"({"name":"bash","args":"{\"command\":\"ls\"}","output":"two","execution":{"kind":"shell",)"
            R"("supportsAndAnd":false,"exitCode":0},"presentedFiles":[{"path":"out.txt","description":"the log"}]})");

  r = lookupToolResult(messages, "c3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Args, R"({"command":"pwd"})");
  EXPECT_TRUE(r->PresentedFiles.empty());  // only version 1 is shown
  EXPECT_EQ(json::Marshal(*r).value(), R"({"name":"bash","args":"{\"command\":\"pwd\"}","output":"three"})");

  // A result whose call is not in the list is still returned, with empty arguments.
  r = lookupToolResult(messages, "orphan");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Args, "");

  r = lookupToolResult(messages, "s1");
  ASSERT_TRUE(r);
  // The query was stored as " weather "; the formatted arguments carry it without the surrounding
  // spaces.
  EXPECT_EQ(r->Args, R"({"query":"weather"})");
  EXPECT_EQ(r->Output, R"({"sources":[],"sources_status":"not_provided"})");
  r = lookupToolResult(messages, "s2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, provider::FormatServerSearchOutput(listed.results));

  EXPECT_FALSE(lookupToolResult(messages, ""));
  EXPECT_FALSE(lookupToolResult(messages, "unknown"));
}

TEST(ToolResult, TheControllerReadsTheAgentsConversation) {
  // With no agent set there is no conversation to read, so the lookup yields nothing instead of
  // failing.
  auto c = std::make_shared<Controller>(nullptr);
  EXPECT_FALSE(c->ToolResult("c1"));
  auto conversation = std::make_shared<agent::Session>(
      std::vector<provider::Message>{Assistant({Call("c1", "{}")}), Result("c1", "done")});
  c->SetAgent(agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), conversation, nullptr, {}));
  std::optional<ToolResultData> r = c->ToolResult("c1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "done");
  EXPECT_EQ(r->Args, "{}");
}

}  // namespace
}  // namespace tw::control
