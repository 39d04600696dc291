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

TEST(ProviderConv, ChunksFromExtensionsCarryNoHostOnlyParts) {
  struct Case {
    std::string type;
    provider::ChunkType want;
  } cases[] = {{"text", provider::ChunkText},          {"reasoning", provider::ChunkReasoning},
               {"tool_call", provider::ChunkToolCall}, {"usage", provider::ChunkUsage},
               {"done", provider::ChunkDone},          {"error", provider::ChunkError},
               {"delta", provider::ChunkError}};
  for (const Case& c : cases) {
    protocol::ProviderChunk p;
    p.type = c.type;
    provider::Chunk got = ChunkFromProtocol(p);
    EXPECT_EQ(got.type, c.want) << c.type;
    EXPECT_FALSE(got.err) << c.type;
    EXPECT_FALSE(got.thinking_block);
  }
  protocol::ProviderChunk e;
  e.type = "error";
  e.error = protocol::ProviderError{"provider_interrupted", "upstream said Bearer abcdefghijklmnopqrstuvwxyz0123"};
  provider::Chunk interrupted = ChunkFromProtocol(e);
  ASSERT_NE(As<provider::StreamInterruptedError>(interrupted.err), nullptr);
  EXPECT_EQ(interrupted.err.Message().find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos)
      << interrupted.err.Message();
  e.error->code = "provider_failed";
  provider::Chunk failed = ChunkFromProtocol(e);
  EXPECT_EQ(As<provider::StreamInterruptedError>(failed.err), nullptr);
  EXPECT_EQ(failed.err.Message(), interrupted.err.Message());

  protocol::ProviderChunk call;
  call.type = "tool_call";
  call.tool_call = protocol::ProviderToolCall{"c1", "bash", "{}", "ts"};
  call.usage = protocol::ProviderUsage{1, 2, 3, 0, 0, 0, "stop"};
  provider::Chunk got = ChunkFromProtocol(call);
  ASSERT_TRUE(got.tool_call);
  EXPECT_EQ(got.tool_call->thought_signature, "ts");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ(got.usage->total_tokens, 3);
  EXPECT_EQ(got.usage->finish_reason, "stop");
}

TEST(ProviderConv, DescriptorsAreCopiedAsDeclared) {
  protocol::ProviderDescriptor d;
  d.ref = "plugin/acme/fast";
  d.display_name = "Fast";
  d.context_window = 1000;
  d.input_modalities = {"text", "image"};
  d.efforts = {};
  d.reasoning = true;
  provider::Descriptor got = DescriptorFromProtocol(d);
  EXPECT_EQ(got.ref, "plugin/acme/fast");
  EXPECT_EQ(got.input_modalities, (std::vector<provider::ModelModality>{"text", "image"}));
  EXPECT_TRUE(got.efforts.empty());
  EXPECT_TRUE(got.reasoning);
  EXPECT_FALSE(got.reasoning_unknown);
}

}  // namespace
}  // namespace tw::extension::providerconv
