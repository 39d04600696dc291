#include "extension/providerconv/providerconv.h"

#include <gtest/gtest.h>

namespace tw::extension::providerconv {
namespace {

TEST(ProviderConv, MessagesKeepWhatTheProtocolCarries) {
  provider::Message m;
  m.role = "assistant";
  m.id = "local-id";
  m.content = "hi";
  m.reasoning_content = "because";
  m.thinking_blocks.push_back({"thinking", "because", "sig", ""});
  provider::ToolCall c;
  c.id = "c1";
  c.name = "bash";
  c.arguments = R"({"command":"ls"})";
  c.thought_signature = "ts";
  c.diff = "lost";
  m.tool_calls.push_back(c);
  m.local_only = true;
  std::vector<protocol::ProviderMessage> p = MessagesToProtocol({m});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].reasoning_signature, "sig");  // from the single thinking block
  std::vector<provider::Message> back = MessagesFromProtocol(p);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].content, "hi");
  EXPECT_EQ(back[0].reasoning_signature, "sig");
  EXPECT_EQ(back[0].thinking_blocks, m.thinking_blocks);
  ASSERT_EQ(back[0].tool_calls.size(), 1u);
  EXPECT_EQ(back[0].tool_calls[0].thought_signature, "ts");
  EXPECT_TRUE(back[0].tool_calls[0].diff.empty());
  EXPECT_TRUE(back[0].id.empty());
  EXPECT_FALSE(back[0].local_only);
}

TEST(ProviderConv, RequestsLoseEffortAndToolSearch) {
  provider::Request r;
  provider::Message u;
  u.role = "user";
  u.content = "go";
  r.messages = provider::MessageList({u});
  provider::ToolSchema t;
  t.name = "bash";
  t.description = "runs";
  t.parameters = json::RawMessage(R"({"type":"object"})");
  t.strict = true;
  r.tools.push_back(t);
  r.temperature = 0.5;
  r.max_tokens = 100;
  r.response_format = provider::ResponseFormat{"json_object"};
  r.effort_override = "high";
  r.tool_search = provider::ToolSearch{true};
  provider::Request back = RequestFromProtocol(RequestToProtocol(r));
  EXPECT_EQ(back.messages.size(), 1u);
  EXPECT_EQ(back.tools.at(0).parameters, t.parameters);
  EXPECT_FALSE(back.tools.at(0).strict);
  EXPECT_EQ(back.temperature, 0.5);
  EXPECT_EQ(back.max_tokens, 100);
  EXPECT_EQ(back.response_format->type, "json_object");
  EXPECT_TRUE(back.effort_override.empty());
  EXPECT_FALSE(back.tool_search);
}

TEST(ProviderConv, EmptyRequestListsGoOutAsArrays) {
  const protocol::ProviderRequest p = RequestToProtocol(provider::Request{});
  EXPECT_EQ(*json::Marshal(p), R"({"messages":[],"tools":[],"maxTokens":0})");
  EXPECT_FALSE(p.Validate());
}

}  // namespace
}  // namespace tw::extension::providerconv
