/*
 * Checks how a conversation and a client's settings turn into the JSON body of a chat-completions
 * call, down to member order and the fields that vary by vendor. A Config goes through newClient
 * to give a clientState; buildRequest combines that with a Request, and the result is either
 * inspected as a struct or marshalled and compared as text. Several tests change the returned
 * state directly to set one option without going through Config. The tests stop at the encoded
 * body and read no response. Expected strings are exact, so a change in field order or escaping
 * shows up here as a failure.
 */
#include "provider/openai/request.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/strings.h"
#include "provider/schema.h"
#include "provider/vendor_hosts.h"

namespace tw::provider::openai {
namespace {

// The three reference forms an image entry can take in these tests. The data URL and the web URL
// go out as image_url parts, while the file id goes out as a file part with a file_id member.
constexpr char kPNG[] = "data:image/png;base64,AAAA";
constexpr char kWebImage[] = "https://img.example/a.png";
constexpr char kFileID[] = "file-api-abc";

// Goes through newClient, so the state holds what the client derives from the settings and the
// base URL. It is returned by value, which lets a test edit fields such as vision or extra_body
// without touching a client.
clientState State(const Config& c) {
  Result<std::shared_ptr<client>> cl = newClient(c, RealClock());
  EXPECT_TRUE(cl.ok()) << cl.error().Message();
  return (*cl)->state();
}

// Shorthand for tests where only the endpoint and the model matter. The proxy mode is set
// explicitly to "off"; the table tests build their own Config and leave it unset.
clientState State(std::string base_url, std::string model = "m") {
  Config c;
  c.name = "acme";
  c.base_url = std::move(base_url);
  c.model = std::move(model);
  netclient::ProxySpec direct;
  direct.mode = "off";
  c.extra["proxy_spec"] = direct;
  return State(c);
}

// A marshalling error is recorded as a test failure and yields an empty string, so the caller's
// comparison fails too instead of dereferencing a Result that holds no value.
std::string Body(const clientState& c, const Request& r) {
  Result<std::string> body = MarshalJSON(buildRequest(c, r));
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : "";
}

Message Msg(std::string role, std::string content) {
  return Message{.role = std::move(role), .content = std::move(content)};
}

// Message contents go into the body without a copy of their own: the body
// borrows them from the request's (normalised) list and keeps that list, so
// it outlives the request it was built from, also as a copy, and also when
// normalising made a new list (here: an orphan tool result is dropped).
TEST(ChatRequestTest, BodyBorrowsContentsAndKeepsThem) {
  clientState c = State("https://x.example/v1");
  // 64 KiB of a letter that needs no JSON escaping, so the encoded body can be searched for the
  // same characters between plain quotes.
  const std::string big(64 << 10, 'r');
  // Declared outside the block so that it is still alive after the request and the first body are
  // destroyed.
  std::optional<chatRequest> kept;
  {
    // No assistant message makes a call with the id "gone", so normalising drops this result and
    // three messages become two.
    Message orphan = Msg("tool", "orphan");
    orphan.tool_call_id = "gone";
    Request r;
    r.messages = MessageList({Msg("user", big), orphan, Msg("assistant", "answer")});
    chatRequest body = buildRequest(c, r);
    ASSERT_EQ(body.messages.size(), 2u);
    ASSERT_EQ(body.borrowed_from.size(), 2u);
    // Compares addresses, not text: the message must point at the very string inside the list the
    // body keeps. The message's own text member stays empty, which shows that no second copy was
    // made.
    EXPECT_EQ(body.messages[0].content.borrowed, &body.borrowed_from[0].content.str());
    EXPECT_TRUE(body.messages[0].content.text.empty());
    // A copy, not a move: its borrowed pointers must still lead to live strings once the original
    // body is gone at the end of the block.
    kept = body;
  }
  Result<std::string> text = MarshalJSON(*kept);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_NE(text->find("\"content\":\"" + big + "\""), std::string::npos);
  EXPECT_NE(text->find("\"content\":\"answer\""), std::string::npos);
  EXPECT_EQ(text->find("orphan"), std::string::npos);
}

// Images of tool results travel in one user message placed after the whole run of consecutive tool
// messages, so the results stay directly behind the assistant message that made the calls.
TEST(ChatRequestTest, ToolImagesFollowTheirRun) {
  clientState c = State("https://x.example/v1");
  c.vision = true;
  c.vision_detail = "low";
  Message t1 = Msg("tool", "one");
  t1.tool_call_id = "a";
  t1.images = {kPNG};
  Message t2 = Msg("tool", "two");
  t2.tool_call_id = "b";
  // The second entry is none of the accepted forms; it must vanish from the caption message
  // without taking its neighbour along.
  t2.images = {kWebImage, "not an image"};
  Message t3 = Msg("tool", "three");
  t3.tool_call_id = "c";
  t3.images = {kFileID};
  // The ids a, b and c match the three results. A result without a matching call would be dropped
  // as an orphan, and its images would not be seen here.
  Message calls = Msg("assistant", "");
  calls.tool_calls = {ToolCall{.id = "a", .name = "t", .arguments = "{}"},
                      ToolCall{.id = "b", .name = "t", .arguments = "{}"},
                      ToolCall{.id = "c", .name = "t", .arguments = "{}"}};
  Message last_call = Msg("assistant", "");
  last_call.tool_calls = {ToolCall{.id = "d", .name = "t", .arguments = "{}"}};
  // Copies the image of the first result as well, so the second run needs a user message of its
  // own, this time at the very end of the list.
  Message t4 = t1;
  t4.tool_call_id = "d";
  Request r;
  r.messages = MessageList({calls, t1, t2, t3, Msg("assistant", "done"), last_call, t4});
  chatRequest body = buildRequest(c, r);
  std::vector<std::string> roles;
  for (const chatMessage& m : body.messages) roles.push_back(m.role);
  // Seven messages become nine: the run a, b, c gains one user message at index 4, and the run
  // with d gains one at index 8. This is an ASSERT because index 4 is read next.
  ASSERT_EQ(roles, (std::vector<std::string>{"assistant", "tool", "tool", "tool", "user", "assistant", "assistant",
                                             "tool", "user"}));
  // Parts follow the order of the tool messages: PNG from a, web image from b, file from c. The
  // "low" detail appears on the image_url parts only, not on the file part.
  Result<std::string> caption = json::Marshal(body.messages[4]);
  EXPECT_EQ(*caption,
            R"({"role":"user","content":[{"type":"text","text":"Images returned by the preceding tool call(s):"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}},)"
            R"({"type":"image_url","image_url":{"url":"https://img.example/a.png","detail":"low"}},)"
            R"({"type":"file","file_id":"file-api-abc"}]})");
  // Tool results carry their tool's name, except on the OpenCode Go chat route.
  EXPECT_EQ(*json::Marshal(body.messages[1]), R"({"role":"tool","content":"one","tool_call_id":"a","name":"t"})");
  clientState gateway = State("https://" + CurrentVendorHosts()->opencode_go_host + "/zen/go/v1", "glm-5.1");
  EXPECT_EQ(*json::Marshal(buildRequest(gateway, r).messages[1]),
            R"({"role":"tool","content":"one","tool_call_id":"a"})");
}

// One conversation is encoded twice, first for a plain model without vision and then for a Gemini
// model with vision, so the differences come from the state and not from the messages.
TEST(ChatRequestTest, MessageShapes) {
  clientState c = State("https://x.example/v1");
  Message call = Msg("assistant", "");
  call.tool_calls = {ToolCall{.id = "c1", .name = "read", .arguments = R"({"p":1})", .thought_signature = "sig"}};
  Message call_text = call;
  call_text.content = "Reading";
  call_text.tool_calls[0].id = "c2";
  Message result1 = Msg("tool", "r1");
  result1.tool_call_id = "c1";
  Message result2 = Msg("tool", "r2");
  result2.tool_call_id = "c2";
  Message user = Msg("user", "look");
  user.images = {kPNG};
  Request r;
  r.messages = MessageList({user, call, result1, call_text, result2});
  // A negative limit counts as no limit: the expected body has no token limit member at all.
  r.max_tokens = -5;
  const std::string body = Body(c, r);
  // With vision off the user's image is left out and the content stays a plain string. An
  // assistant message with calls but no text sends null, the one with text keeps "Reading", and
  // the thought signature is absent for this model.
  EXPECT_EQ(
      body,
      R"({"model":"m","messages":[{"role":"user","content":"look"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}}]},)"
      R"({"role":"tool","content":"r1","tool_call_id":"c1","name":"read"},)"
      R"({"role":"assistant","content":"Reading","tool_calls":[{"id":"c2","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}}]},)"
      R"({"role":"tool","content":"r2","tool_call_id":"c2","name":"read"}],)"
      R"("stream":true,"stream_options":{"include_usage":true}})");

  // Gemini models carry the thought signature; vision sends the user's images.
  clientState g = State("https://router.example/v1", "google/gemini-3-pro");
  g.vision = true;
  std::string gbody = Body(g, r);
  EXPECT_TRUE(Contains(gbody, R"("extra_content":{"google":{"thought_signature":"sig"}})")) << gbody;
  EXPECT_TRUE(Contains(
      gbody,
      R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})"))
      << gbody;
}

TEST(ChatRequestTest, LimitsTemperatureAndExtraBody) {
  clientState c = State("https://x.example/v1");
  c.max_output_tokens = 4096;
  // The metadata is deliberately out of order and holds angle brackets, to show that raw values
  // are re-encoded when merged, not pasted in.
  c.extra_body = ExtraBody{{"top_p", json::RawMessage("0.9")}, {"metadata", json::RawMessage(R"({"b":1,"a":"<x>"})")}};
  Request r;
  r.messages = MessageList({Msg("user", "hi")});
  r.temperature = 0.5;
  // With extra members the whole body comes out sorted by key, nested objects included: "content"
  // now precedes "role", and metadata's b, a becomes a, b. The request sets no limit, so the
  // state's 4096 applies.
  EXPECT_EQ(Body(c, r),
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"metadata":{"a":"\u003cx\u003e","b":1},)"
            R"("model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0.5,"top_p":0.9})");

  // Kimi K3: no temperature, the limit under max_completion_tokens, sampling extras dropped, effort "max".
  clientState k = State("https://api.moonshot.ai/v1", "kimi-k3");
  k.max_output_tokens = 4096;
  k.extra_body = ExtraBody{{"top_p", json::RawMessage("0.9")}, {"user", json::RawMessage(R"("u")")}};
  EXPECT_EQ(Body(k, r),
            R"({"max_completion_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"kimi-k3",)"
            R"("reasoning_effort":"max","stream":true,"stream_options":{"include_usage":true},"user":"u"})");

  // The model is still "m", so here the host selects max_completion_tokens. The state has no limit
  // of its own; the 100 comes from the request.
  clientState o = State("https://api.openai.com/v1");
  r.max_tokens = 100;
  EXPECT_TRUE(Contains(Body(o, r), R"("max_completion_tokens":100)"));
}

TEST(ChatRequestTest, VendorReasoningFields) {
  struct Case {
    const char* name;
    std::string base;
    std::string model;
    std::map<std::string, std::string> settings;
    // Effort asked for by this one request; empty means no override, and the configured settings
    // decide.
    std::string override_effort;
    std::string want;  // the reasoning members of the body
  };
  // A want string is a run of adjacent members, so it also fixes their order. The two ollama
  // entries end with the brace that closes the body, which proves that nothing, such as a thinking
  // member, follows stream_options.
  const Case cases[] = {
      {"deepseek default",
       "https://api.deepseek.com",
       "deepseek-v4-pro",
       {},
       "",
       R"("reasoning_effort":"high","thinking":{"type":"enabled"})"},
      {"deepseek disabled by effort",
       "https://api.deepseek.com",
       "deepseek-v4-pro",
       {{"effort", "disabled"}},
       "",
       R"("thinking":{"type":"disabled"})"},
      {"deepseek disabled, override high",
       "https://api.deepseek.com",
       "deepseek-v4-pro",
       {{"effort", "disabled"}},
       "high",
       R"("reasoning_effort":"high","thinking":{"type":"enabled"})"},
      {"deepseek thinking locked",
       "https://api.deepseek.com",
       "deepseek-v4-pro",
       {{"thinking", "disabled"}},
       "disabled",
       R"("thinking":{"type":"disabled"})"},
      {"minimax", "https://api.minimax.io/v1", "m", {}, "", R"("thinking":{"type":"adaptive"})"},
      {"zhipu",
       "https://open.bigmodel.cn/api/paas/v4",
       "glm",
       {{"thinking", "enabled"}},
       "",
       R"("thinking":{"type":"enabled"})"},
      {"zhipu override",
       "https://open.bigmodel.cn/api/paas/v4",
       "glm",
       {},
       "disabled",
       R"("thinking":{"type":"disabled"})"},
      {"longcat",
       "https://api.longcat.chat/openai",
       "m",
       {{"effort", "disabled"}},
       "",
       R"("thinking":{"type":"disabled"})"},
      {"ollama none", "https://ollama.com/v1", "m", {}, "none", R"("stream_options":{"include_usage":true}})"},
      {"ollama off",
       "https://ollama.com/v1",
       "m",
       {{"effort", "off"}},
       "",
       R"("stream_options":{"include_usage":true}})"},
      {"other with thinking",
       "https://x.example/v1",
       "m",
       {{"thinking", "enabled"}},
       "",
       R"("thinking":{"type":"enabled"})"},
      {"openai-style effort",
       "https://x.example/v1",
       "m",
       {{"reasoning_protocol", "openai"}, {"effort", "low"}},
       "",
       R"("reasoning_effort":"low")"},
  };
  for (const Case& tc : cases) {
    Config config;
    config.name = "acme";
    config.base_url = tc.base;
    config.model = tc.model;
    // Settings enter through Config, so the client's own parsing of effort, thinking and
    // reasoning_protocol is covered along with the body.
    for (const auto& [k, v] : tc.settings) config.extra[k] = v;
    clientState c = State(config);
    Request r;
    r.messages = MessageList({Msg("user", "hi")});
    r.effort_override = tc.override_effort;
    const std::string body = Body(c, r);
    EXPECT_TRUE(Contains(body, tc.want)) << tc.name << ": " << body;
    // Finding the wanted text cannot show that another field is absent, so these cases get a
    // second check. They are picked by name: rename one in the table and it must be renamed here,
    // or the check silently stops running.
    if (std::string(tc.name) == "deepseek disabled by effort" || std::string(tc.name) == "ollama none" ||
        std::string(tc.name) == "ollama off") {
      EXPECT_FALSE(Contains(body, "reasoning_effort")) << tc.name << ": " << body;
    }
  }
}

// Decides which earlier assistant messages are sent back with a reasoning_content member. The
// three samples are one with reasoning text, one with a tool call but no reasoning, and one with
// neither.
TEST(ChatRequestTest, ReasoningReplay) {
  Message with_reasoning = Msg("assistant", "a");
  with_reasoning.reasoning_content = "why";
  Message with_call = Msg("assistant", "");
  with_call.tool_calls = {ToolCall{.id = "c", .name = "n", .arguments = "{}"}};
  Message plain = Msg("assistant", "b");

  struct Case {
    const char* name;
    std::string base;
    std::string model;
    std::map<std::string, std::string> settings;
    std::vector<bool> want;  // reasoning_content sent for with_reasoning, with_call, plain
  };
  const Case cases[] = {
      {"deepseek replay on: always", "https://api.deepseek.com", "deepseek-v4-pro", {}, {true, true, true}},
      {"deepseek disabled: text only",
       "https://api.deepseek.com",
       "deepseek-v4-pro",
       {{"effort", "disabled"}},
       {true, false, false}},
      {"kimi k3", "https://api.moonshot.ai/v1", "kimi-k3", {}, {true, true, false}},
      {"zhipu", "https://open.bigmodel.cn/api/paas/v4", "glm", {}, {true, true, false}},
      {"zhipu disabled",
       "https://open.bigmodel.cn/api/paas/v4",
       "glm",
       {{"thinking", "disabled"}},
       {true, false, false}},
      {"other thinking enabled", "https://x.example/v1", "m", {{"thinking", "enabled"}}, {true, true, false}},
      {"other", "https://x.example/v1", "m", {}, {false, false, false}},
  };
  for (const Case& tc : cases) {
    Config config;
    config.name = "acme";
    config.base_url = tc.base;
    config.model = tc.model;
    for (const auto& [k, v] : tc.settings) config.extra[k] = v;
    clientState c = State(config);
    Message result = Msg("tool", "ok");
    result.tool_call_id = "c";
    Request r;
    r.messages = MessageList({with_reasoning, with_call, result, plain});
    chatRequest body = buildRequest(c, r);
    ASSERT_EQ(body.messages.size(), 4u);
    // The tool result sits at index 2, so the three assistant messages are at 0, 1 and 3.
    const size_t assistant[] = {0, 1, 3};
    for (size_t i = 0; i < 3; ++i) {
      // Tests presence, not text: a message without reasoning of its own counts as sent when the
      // member is there, even if empty.
      EXPECT_EQ(body.messages[assistant[i]].reasoning_content.has_value(), tc.want[i]) << tc.name << " message " << i;
    }
  }
}

TEST(ChatRequestTest, PrefixBody) {
  clientState c = State("https://api.deepseek.com", "deepseek-v4-flash");
  Request r;
  r.messages = MessageList({Msg("user", "hi")});
  // The same call streamWithPrefixContinuation makes after an answer is cut at the output limit:
  // the partial text becomes a final assistant message marked as a prefix. With thinking on,
  // reasoning_content is sent even when empty.
  chatRequest body = buildPrefixRequest(c, "Hel", "", r);
  EXPECT_EQ(*json::Marshal(body.messages.back()),
            R"({"role":"assistant","content":"Hel","prefix":true,"reasoning_content":""})");
  // With thinking disabled the member is left out altogether, although "r" is passed as reasoning.
  c.thinking_type = "disabled";
  body = buildPrefixRequest(c, "Hel", "r", r);
  EXPECT_EQ(*json::Marshal(body.messages.back()), R"({"role":"assistant","content":"Hel","prefix":true})");
}

TEST(ChatRequestTest, ExtraBodyCleaning) {
  // Keys are trimmed and compared without regard to case. " Model " and "STREAM" clash with
  // members the body sets itself, and the empty key names nothing, so of four entries only top_k
  // remains, stored under its trimmed name.
  const ExtraBody extra = {{" Model ", json::RawMessage("1")},
                           {"STREAM", json::RawMessage("1")},
                           {" top_k ", json::RawMessage("5")},
                           {"", json::RawMessage("1")}};
  std::optional<ExtraBody> clean = cleanExtraBody(&extra);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->size(), 1u);
  EXPECT_EQ(clean->count("top_k"), 1u);
  // The names to omit are matched the same way, so " TOP_K " removes top_k. That was the last
  // entry, and the result is no extra body rather than an empty one.
  EXPECT_FALSE(omitExtraBodyFields(clean, {" TOP_K "}));

  clientState c = State("https://x.example/v1");
  // Set on the state directly, so the malformed value is first met while encoding, which must
  // return an error and not emit a broken body.
  c.extra_body = ExtraBody{{"bad", json::RawMessage("{not json")}};
  Request r;
  EXPECT_FALSE(MarshalJSON(buildRequest(c, r)).ok());
}

TEST(ChatRequestTest, MiMoToolSchemas) {
  Request r;
  // Here "items" is an array, the tuple form of a JSON schema, which is what the encoding with the
  // flag set rewrites. The second tool has no parameters, to reach the default schema.
  r.tools = {ToolSchema{.name = "pair",
                        .parameters = json::RawMessage(
                            R"({"type":"object","properties":{"p":{"type":"array","items":[{"type":"string"}]}}})")},
             ToolSchema{.name = "none", .deferred = true, .strict = true}};
  std::vector<chatTool> plain = encodeChatTools(false, r);
  // This schema is already compact and comes back byte for byte when the flag is off.
  EXPECT_EQ(plain[0].function.parameters.str(), r.tools[0].parameters.str());
  EXPECT_EQ(plain[1].function.parameters.str(), std::string(kDefaultToolSchema));
  EXPECT_TRUE(plain[1].defer_loading);
  EXPECT_TRUE(plain[1].function.strict);
  Request spaced;
  spaced.tools = {ToolSchema{
      .name = "s", .parameters = json::RawMessage("{ \"type\" : \"object\", \"description\": \"a<b\", \"n\": 1.50 }")}};
  // Compacting removes whitespace only: key order stays and 1.50 keeps its trailing zero, so
  // numbers are not parsed and reprinted. The "<" is escaped as in the rest of the body.
  EXPECT_EQ(encodeChatTools(false, spaced)[0].function.parameters.str(),
            R"({"type":"object","description":"a\u003cb","n":1.50})");
  std::vector<chatTool> mimo = encodeChatTools(true, r);
  // With the flag set, the array under "items" moves to "prefixItems" with its element schemas
  // unchanged.
  EXPECT_TRUE(Contains(mimo[0].function.parameters.str(), R"("prefixItems":[{"type":"string"}])"));
}

}  // namespace
}  // namespace tw::provider::openai
