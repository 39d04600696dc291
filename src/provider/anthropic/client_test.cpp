/*
 * Checks the adapter offline, from configuration to encoded request body. Most tests start from
 * Base, change a few settings, build a Client through New and then read its fields, ask its
 * reasoning questions or compare the JSON it would send. BodyOf runs BuildRequest and
 * EncodeRequest directly, and some tests stop one step earlier at assembleMessages to look at
 * single content blocks. Expected bodies are compared byte for byte or by their ending, so the
 * order of JSON members matters as much as their values.
 */
#include "provider/anthropic/client.h"

#include <gtest/gtest.h>

#include "provider/anthropic/messages.h"
#include "sessioncontext/sessioncontext.h"

namespace tw::provider::anthropic {
namespace {

// The default URL is neither the vendor's root nor a DeepSeek host, so an unchanged Base takes the
// generic dialect with 16384 output tokens. Tests for the other dialects pass their own URL.
Config Base(std::string base_url = "https://gateway.example/anthropic") {
  Config c;
  c.name = "claude";
  c.protocol = "anthropic";
  c.base_url = std::move(base_url);
  c.model = "claude-x";
  c.api_key = "k";
  return c;
}

// A failed New is recorded as a test failure and gives null, but the test goes on. Callers that
// use the pointer at once therefore need a configuration that New accepts.
std::shared_ptr<Client> Make(Config c) {
  Result<std::shared_ptr<Client>> client = New(c);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

Message Msg(std::string_view role, std::string content) {
  Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

ToolCall Call(std::string id, std::string args = "{}") {
  ToolCall c;
  c.id = std::move(id);
  c.name = "read";
  c.arguments = std::move(args);
  return c;
}

// The id must match that of a Call for the result to be paired with it; both helpers use the tool
// name "read".
Message ToolOut(std::string id, std::string content) {
  Message m = Msg(kRoleTool, std::move(content));
  m.tool_call_id = std::move(id);
  m.name = "read";
  return m;
}

// Skips Stream, so there is no masking, no effort check and no network. An encoding failure is
// recorded and gives an empty string, which then fails the caller's comparison too.
std::string BodyOf(const Client& c, const Request& r) {
  tw::Result<std::string> body = EncodeRequest(c.BuildRequest(r));
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : std::string();
}

TEST(AnthropicClientTest, Construction) {
  Config unnamed = Base();
  unnamed.name = "";
  EXPECT_EQ(Make(unnamed)->Name(), "anthropic");
  unnamed.model = "";
  // The fallback name applies to the finished client only; the error quotes the configured name,
  // which is empty here.
  EXPECT_EQ(New(unnamed).error().Message(), "anthropic: model is required for provider \"\"");

  Config bad_proxy = Base();
  netclient::ProxySpec proxy_spec;
  // Custom mode without a server cannot make a client, and the text expected below shows the
  // adapter's prefix in front of the network error.
  proxy_spec.mode = "custom";
  bad_proxy.extra["proxy_spec"] = proxy_spec;
  EXPECT_EQ(New(bad_proxy).error().Message(),
            "anthropic: network: network proxy server is required when proxy_mode = custom");

  Config none = Base();
  none.extra["reasoning_protocol"] = std::string("none");
  // With the protocol "none" the connection offers no efforts, so "high" is refused. "auto" passes
  // because it stands for no configured effort.
  none.extra["effort"] = std::string("high");
  EXPECT_FALSE(New(none).ok());
  none.extra["effort"] = std::string("auto");
  EXPECT_TRUE(New(none).ok());

  Config blank = Base();
  // The leading space makes the effort invalid: unlike "thinking" and "reasoning_protocol", it is
  // not trimmed into an accepted value.
  blank.extra["effort"] = std::string(" high");
  EXPECT_FALSE(New(blank).ok());
}

TEST(AnthropicClientTest, Endpoints) {
  struct Case {
    std::string base;
    std::string request_url;
    std::string root;
    std::string endpoint;
  };
  // In order: the public default, a base that already ends in the endpoint and a slash, a base
  // ending in "/v1", an override that repeats the base with another case of the host, and a true
  // override. Only the last one changes the endpoint, and its root still comes from the base.
  const Case cases[] = {
      {"", "", "https://api.anthropic.com", "https://api.anthropic.com/v1/messages"},
      {"https://g.example/api/v1/messages/", "", "https://g.example/api", "https://g.example/api/v1/messages"},
      {"https://g.example/api/v1", "", "https://g.example/api", "https://g.example/api/v1/messages"},
      {"https://g.example/api", "https://G.example/api/v1/", "https://g.example/api",
       "https://g.example/api/v1/messages"},
      {"https://g.example/api", "https://other.example/m", "https://g.example/api", "https://other.example/m"},
  };
  for (const Case& c : cases) {
    // New puts in the public root for a blank base before it calls resolveEndpoints, so the test
    // does the same.
    auto [root, endpoint] = resolveEndpoints(c.base.empty() ? std::string(kPublicAPIRoot) : c.base, c.request_url);
    EXPECT_EQ(root, c.root) << c.base;
    EXPECT_EQ(endpoint, c.endpoint) << c.base;
  }

  // Two reserved names in other letter cases and a blank name are dropped. "x-trace" stays
  // although its value is empty, since only names decide, and the value of "x-team" is trimmed to
  // "a".
  std::map<std::string, std::string> headers{
      {" Anthropic-Version ", "x"}, {"X-API-KEY", "y"}, {"x-trace", ""}, {"  ", "z"}, {"x-team", " a "}};
  std::optional<std::map<std::string, std::string>> clean = cleanCustomHeaders(&headers);
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(*clean, (std::map<std::string, std::string>{{"x-team", "a"}, {"x-trace", ""}}));
  EXPECT_FALSE(cleanCustomHeaders(nullptr).has_value());
  EXPECT_EQ(canonicalHeaderKey("x-trace-id"), "X-Trace-Id");
}

TEST(AnthropicClientTest, ReasoningOptions) {
  auto ids = [](const Config& c) { return ReasoningForConfig(c).IDs(); };
  Config plain = Base();
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));

  Config none = Base();
  none.extra["reasoning_protocol"] = std::string("none");
  ReasoningCapability none_cap = ReasoningForConfig(none);
  // The option list is present but empty, which states that there are no efforts; an absent list
  // would be a different answer.
  ASSERT_TRUE(none_cap.options.has_value());
  EXPECT_TRUE(none_cap.options->empty());

  Config deepseek = Base("https://api.deepseek.com/anthropic");
  EXPECT_EQ(ids(deepseek), (std::vector<std::string>{"disabled", "low", "high", "max"}));
  EXPECT_EQ(ReasoningForConfig(deepseek).default_effort, "high");
  // Turning thinking off narrows the four DeepSeek efforts to "disabled" alone.
  deepseek.extra["thinking"] = std::string("disabled");
  EXPECT_EQ(ids(deepseek), (std::vector<std::string>{"disabled"}));

  Config enabled = Base();
  enabled.extra["thinking"] = std::string("enabled");
  // The configured list is filtered by the thinking mode: "high" is dropped, and the remaining two
  // keep their order.
  enabled.extra["supported_efforts"] = std::vector<std::string>{"enabled", "disabled", "high"};
  EXPECT_EQ(ids(enabled), (std::vector<std::string>{"enabled", "disabled"}));
  EXPECT_EQ(ReasoningForConfig(enabled).default_effort, "enabled");

  // The protocol setting makes the dialect, not the output limit.
  Config dialect = Base();
  dialect.extra["reasoning_protocol"] = std::string("deepseek");
  std::shared_ptr<Client> c = Make(dialect);
  EXPECT_TRUE(c->deepseek_);
  EXPECT_EQ(c->default_max_tokens_, 16384);
  EXPECT_EQ(Make(Base("https://api.deepseek.com/anthropic"))->default_max_tokens_, 384000);
  Config adaptive = Base();
  adaptive.extra["thinking"] = std::string("adaptive");
  // The effort matters here because adaptive thinking takes its limit from AutoOutputBudget, which
  // gives 65536 for "max" instead of the plain 16384.
  adaptive.extra["effort"] = std::string("max");
  EXPECT_EQ(Make(adaptive)->default_max_tokens_, 65536);
}

TEST(AnthropicClientTest, ReplayAnswers) {
  // An assistant turn with a tool call and no stored reasoning: the native endpoint with thinking
  // enabled requires a replay for it, while the same setting on a gateway does not.
  Message tool_turn = Msg(kRoleAssistant, "");
  tool_turn.tool_calls = {Call("c")};
  Config native = Base("https://api.anthropic.com");
  native.extra["thinking"] = std::string("enabled");
  std::shared_ptr<Client> vendor = Make(native);
  EXPECT_TRUE(vendor->native_anthropic_);
  EXPECT_TRUE(vendor->RequiresAssistantReasoningReplay(tool_turn));
  EXPECT_TRUE(vendor->ReasoningReplayCapabilities().require_signature);
  Config compat = Base();
  compat.extra["thinking"] = std::string("enabled");
  EXPECT_FALSE(Make(compat)->RequiresAssistantReasoningReplay(tool_turn));

  Config adaptive = Base("https://api.anthropic.com");
  adaptive.extra["thinking"] = std::string("adaptive");
  Message unsigned_blocks = Msg(kRoleAssistant, "answer");
  // Both signatures are empty, so the blocks cannot be replayed as signed thinking. The conversion
  // puts their texts before the answer, parted by blank lines, and clears the blocks and the state
  // so that the reasoning is not carried twice.
  unsigned_blocks.thinking_blocks = {ThinkingBlock{"thinking", "first", "", ""},
                                     ThinkingBlock{"thinking", "second", "", ""}};
  unsigned_blocks.reasoning_state = "complete";
  auto [converted, ok] = Make(adaptive)->ConvertReasoningReplay(unsigned_blocks);
  ASSERT_TRUE(ok);
  EXPECT_EQ(converted.content, "first\n\nsecond\n\nanswer");
  EXPECT_TRUE(converted.thinking_blocks.empty());
  EXPECT_TRUE(converted.reasoning_state.empty());

  std::shared_ptr<Client> deepseek = Make(Base("https://api.deepseek.com/anthropic"));
  Message reasoned = Msg(kRoleAssistant, "a");
  reasoned.reasoning_content = "why";
  // The stored block differs from reasoning_content on purpose: DeepSeek replays "why" as one
  // unsigned block and leaves out "stored" with its signature.
  reasoned.thinking_blocks = {ThinkingBlock{"thinking", "stored", "sig", ""}};
  std::vector<ContentBlock> blocks = deepseek->ReplayReasoningBlocks(reasoned);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].thinking, "why");
  EXPECT_TRUE(blocks[0].signature.empty());
  EXPECT_TRUE(deepseek->RequiresToolCallReasoning());
  EXPECT_EQ(deepseek->ContextBudgetPolicy().max_output_tokens, 384000);
  const std::vector<std::string> parts{
      "anthropic", "claude", "https://api.deepseek.com/anthropic/v1/messages", "claude-x", "deepseek-anthropic",
      "",          ""};
  std::string identity;
  // The parts are joined by NUL bytes, with none before the first. The last two parts are empty,
  // so the identity ends in two NUL bytes that a C string comparison would miss.
  for (size_t i = 0; i < parts.size(); ++i) identity += (i ? std::string(1, '\0') : std::string()) + parts[i];
  EXPECT_EQ(deepseek->MissingToolCallReasoningWarningIdentity(), identity);
}

TEST(AnthropicClientTest, ThinkingAndEffortPerDialect) {
  struct Case {
    const char* name;
    std::string base;
    std::string thinking;
    std::string effort;
    std::string override_effort;
    const char* want;  // the members after "messages"
  };
  // An effort alone switches the generic dialect to adaptive thinking. A request's override beats
  // the configuration both ways: "disabled" turns enabled thinking off and drops output_config,
  // and "high" turns disabled DeepSeek thinking on.
  const Case cases[] = {
      {"adaptive from effort", "https://g.example", "", "high", "",
       R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},"stream":true})"},
      {"no thinking", "https://g.example", "", "", "", R"("stream":true})"},
      {"enabled", "https://g.example", "enabled", "", "disabled", R"("thinking":{"type":"disabled"},"stream":true})"},
      {"deepseek disabled", "https://api.deepseek.com/anthropic", "", "disabled", "",
       R"("thinking":{"type":"disabled"},"stream":true})"},
      {"deepseek override", "https://api.deepseek.com/anthropic", "", "disabled", "high",
       R"("thinking":{"type":"enabled"},"output_config":{"effort":"high"},"stream":true})"},
  };
  for (const Case& c : cases) {
    Config config = Base(c.base);
    if (!c.thinking.empty()) config.extra["thinking"] = c.thinking;
    if (!c.effort.empty()) config.extra["effort"] = c.effort;
    std::shared_ptr<Client> client = Make(config);
    ASSERT_NE(client, nullptr) << c.name;
    Request r;
    r.effort_override = c.override_effort;
    // Set in every case to show that the temperature goes out in the DeepSeek dialect and is left
    // out in the generic one, even when no thinking is asked for.
    r.temperature = 0.5;
    std::string body = BodyOf(*client, r);
    // The encoded body ends in a newline, so it is added to the expected ending.
    EXPECT_TRUE(body.ends_with(std::string(c.want) + "\n")) << c.name << ": " << body;
    EXPECT_EQ(body.find("temperature") != std::string::npos, client->deepseek_) << c.name;
  }
}

TEST(AnthropicClientTest, MessagesAndCacheMarks) {
  std::shared_ptr<Client> c = Make(Base());
  // Built by the session context package so that the adapter recognizes it inside a user message,
  // splits the text around it into three blocks and puts a cache mark on the context block.
  const std::string block = sessioncontext::Build(sessioncontext::Sections{"env", "", "", ""}).content;
  Message assistant = Msg(kRoleAssistant, "");
  // The calls are in the order a, b and their results arrive as b, a. The body must list the
  // results in call order, with "(no output)" for the empty one and {} for the empty arguments.
  assistant.tool_calls = {Call("a", ""), Call("b", R"({"x":1})")};
  ServerSearchCall search;
  search.id = "srv";
  Message searched = Msg(kRoleAssistant, "found");
  searched.server_search = {search};
  Request r;
  r.messages = MessageList{Msg(kRoleSystem, "rules"),
                           Msg(kRoleUser, "before " + block + " after"),
                           assistant,
                           ToolOut("b", "two"),
                           ToolOut("a", ""),
                           Msg(kRoleUser, "next"),
                           searched};
  const std::string body = BodyOf(*c, r);
  // The user text "next" joins the tool results in one user message, behind them. The three cache
  // marks fall on the system text, the session context and the last block of the last message.
  EXPECT_EQ(
      body,
      R"({"model":"claude-x","max_tokens":16384,"system":[{"type":"text","text":"rules","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"before "},{"type":"text","text":)" +
          json::Quote(block) +
          R"(,"cache_control":{"type":"ephemeral"}},{"type":"text","text":" after"}]},)"
          R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":{}},)"
          R"({"type":"tool_use","id":"b","name":"read","input":{"x":1}}]},)"
          R"x({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"(no output)"},)x"
          R"({"type":"tool_result","tool_use_id":"b","content":"two"},{"type":"text","text":"next"}]},)"
          R"({"role":"assistant","content":[{"type":"server_tool_use","id":"srv","name":"web_search","input":{}},)"
          R"({"type":"web_search_tool_result","tool_use_id":"srv","content":[]},)"
          R"({"type":"text","text":"found","cache_control":{"type":"ephemeral"}}]}],"stream":true})"
          "\n");

  // Without system blocks the last tool takes the first mark; no tools and
  // no messages: no mark at all.
  Request tools_only;
  ToolSchema schema;
  // No parameters are set, so the body must supply an object schema with empty properties.
  schema.name = "noargs";
  tools_only.tools = {schema};
  EXPECT_EQ(BodyOf(*c, tools_only),
            R"({"model":"claude-x","max_tokens":16384,"messages":null,"tools":[{"name":"noargs","input_schema":)"
            R"({"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}}],"stream":true})"
            "\n");
}

// Raw JSON (tool schemas, tool call inputs) goes into the body as the rest of
// it: compact, with "<", ">" and "&" escaped, members in their own order.
TEST(AnthropicClientTest, RawJSONCompactAndEscapedInBody) {
  std::shared_ptr<Client> c = Make(Base());
  Request r;
  ToolSchema schema;
  schema.name = "t";
  // The line breaks and spaces between members must go, while the spaces inside the description
  // stay. "type" before "description" is not alphabetical, which would reveal sorting.
  schema.parameters = json::RawMessage("{\n  \"type\": \"object\",\n  \"description\": \"a <b> & c\"\n}");
  r.tools = {schema};
  Message call = Msg(kRoleAssistant, "");
  call.tool_calls = {Call("a", "{ \"q\" : \"<x>\" }")};
  r.messages = {Msg(kRoleUser, "hi"), call, ToolOut("a", "ok")};
  const std::string body = BodyOf(*c, r);
  EXPECT_NE(body.find(R"("input_schema":{"type":"object","description":"a \u003cb\u003e \u0026 c"})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("input":{"q":"\u003cx\u003e"})"), std::string::npos) << body;
  // The first newline found is also the last byte, so none of the schema's line breaks got
  // through.
  EXPECT_EQ(body.find('\n'), body.size() - 1) << body;
}

TEST(AnthropicClientTest, ThinkingBlocksLeadMergedAssistantMessages) {
  std::vector<ContentBlock> existing(1);
  existing[0].type = "text";
  std::vector<ContentBlock> incoming(2);
  incoming[0].type = "redacted_thinking";
  incoming[1].type = "tool_use";
  // Only the thinking block moves to the front. The incoming tool_use stays behind the existing
  // text, so the order among the other blocks is kept.
  std::vector<ContentBlock> merged = mergeThinkingFirst(existing, incoming);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].type, "redacted_thinking");
  EXPECT_EQ(merged[1].type, "text");
  EXPECT_EQ(merged[2].type, "tool_use");
}

TEST(AnthropicClientTest, ImagesPerDialect) {
  Config vision = Base();
  vision.extra["vision"] = true;
  std::shared_ptr<Client> c = Make(vision);
  ASSERT_TRUE(c->vision_);
  Message with_data = ToolOut("t1", "shot");
  with_data.images = {"data:image/png;base64,AAAA"};
  Message url_only = ToolOut("t2", "link");
  url_only.images = {"https://example.com/a.png"};
  // In the generic dialect, inline image data goes inside its own tool_result, as text plus image.
  // A result whose image is only a link keeps its plain text and gets no image block.
  BuiltMessages built = assembleMessages(*c, {with_data, url_only});
  ASSERT_EQ(built.messages.size(), 1u);
  ASSERT_EQ(built.messages[0].content.size(), 2u);
  EXPECT_EQ(built.messages[0].content[0].content_blocks.size(), 2u);
  EXPECT_EQ(built.messages[0].content[1].content_text, "link");

  Config deepseek = Base("https://api.deepseek.com/anthropic");
  // Neither a "vision" setting nor model info is given, so images are allowed here on the strength
  // of the host, the endpoint and the model name.
  deepseek.model = "deepseek-v4-flash";
  std::shared_ptr<Client> ds = Make(deepseek);
  ASSERT_TRUE(ds->vision_);
  Message second = ToolOut("t2", "more");
  second.images = {"https://example.com/b.png"};
  // DeepSeek images leave the tool results and follow after both of them, in result order, and the
  // user text comes last: 2 results, 2 images and 1 text make the 5 blocks. A linked image is sent
  // here as a "url" source.
  built = assembleMessages(*ds, {with_data, second, Msg(kRoleUser, "go")});
  ASSERT_EQ(built.messages.size(), 1u);
  const std::vector<ContentBlock>& content = built.messages[0].content;
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0].type, "tool_result");
  EXPECT_EQ(content[1].type, "tool_result");
  EXPECT_EQ(content[2].source->type, "base64");
  EXPECT_EQ(content[3].source->type, "url");
  EXPECT_EQ(content[4].text, "go");
}

// A tool call's input is its arguments' own buffer, not a copy of them (a
// file's content in a write's arguments can be megabytes), and an empty
// argument text becomes {}.
TEST(AnthropicClientTest, ToolUseInputSharesTheCallArguments) {
  std::shared_ptr<Client> c = Make(Base());
  Message call = Msg(kRoleAssistant, "");
  // The file content is 1048576 characters long, a size at which a copy would be costly.
  call.tool_calls = {Call("a", R"({"path":"f","content":")" + std::string(size_t{1} << 20, 'x') + "\"}"),
                     Call("b", "")};
  BuiltMessages built = assembleMessages(*c, {call});
  ASSERT_EQ(built.messages.size(), 1u);
  const std::vector<ContentBlock>& content = built.messages[0].content;
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].type, "tool_use");
  // The braces above copy the message into a list, so the shared buffer has to survive that copy
  // as well as the building of the block. Equal text alone would not prove this, hence the
  // separate check.
  EXPECT_TRUE(content[0].input.text().SharesWith(call.tool_calls[0].arguments));
  EXPECT_EQ(content[0].input.str(), call.tool_calls[0].arguments);
  EXPECT_EQ(content[1].input.str(), "{}");
}

}  // namespace
}  // namespace tw::provider::anthropic

namespace tw::provider::anthropic {
namespace {

TEST(AnthropicClientTest, RegisteredUnderItsKind) {
  Result<std::shared_ptr<Provider>> p = provider::New("anthropic", Base());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_NE(dynamic_cast<Client*>(p->get()), nullptr);
  ASSERT_NE(LookupReasoning("anthropic"), nullptr);
}

}  // namespace
}  // namespace tw::provider::anthropic
