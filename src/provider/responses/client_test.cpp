/*
 * Tests the responses client from its configuration to the text it sends. Many cases build a
 * Config with Base, pass it to New and read the public fields or the body directly; bodies are
 * compared as strings, which works because their members are written in sorted order. One test
 * runs two requests against a scripted local server to check that the second continues the first
 * response, which depends on the recorded digest matching the caller's history. The final test
 * reaches the adapter through the registries.
 */
#include "provider/responses/client.h"

#include <gtest/gtest.h>

#include "provider/vendor_hosts.h"
#include "testing/http_server.h"

namespace tw::provider::responses {
namespace {

Config Base(std::string base_url = "https://api.openai.com/v1") {
  Config c;
  c.name = "conn";
  c.protocol = "responses";
  c.base_url = std::move(base_url);
  c.model = "m";
  return c;
}

Message Msg(std::string_view role, std::string content) {
  Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

// Takes the request by value to add the message q when there is none, which is why q appears in
// the expected bodies. A failed build is recorded and gives an empty string.
std::string BodyOf(const Client& c, Request r) {
  if (r.messages.empty()) r.messages = MessageList{Msg(kRoleUser, "q")};
  Result<Client::Body> body = c.buildRequestBody(r);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? body->json : std::string();
}

TEST(ResponsesClientTest, VendorsAndModes) {
  struct Case {
    const char* url;
    const char* vendor;
  };
  // Covers a port, a subdomain, a name that merely ends in the same letters, and an address
  // without a scheme; the latter two must not match.
  const Case cases[] = {
      {"https://api.deepseek.com:8443/v1", "deepseek"},
      {"https://x.deepseek.com", "deepseek"},
      {"https://notdeepseek.com", ""},
      {"api.deepseek.com/v1", ""},
      {"https://dashscope.aliyuncs.com/api/v2", "dashscope"},
      {"https://api.xiaomimimo.com/v1", "mimo"},
      {"https://api.stepfun.com/v1", "stepfun"},
      {"https://api.openai.com/v1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectVendor(c.url), c.vendor) << c.url;

  Config ds = Base("https://api.deepseek.com");
  // An explicit mode survives upper case and a trailing space and beats DeepSeek's stateless
  // default. The unrecognised value auto falls back to the default of the vendor.
  ds.mode = "STATEFUL ";
  EXPECT_EQ(ds.ContinuationMode(), "stateful");
  ds.mode = "auto";
  EXPECT_EQ(ds.ContinuationMode(), "stateless");
  Config dash = Base("https://dashscope.aliyuncs.com/v1");
  dash.mode = "auto";
  EXPECT_EQ(dash.ContinuationMode(), "stateful");
  EXPECT_EQ(Base().ContinuationMode(), "stateful");

  // The override differs from the base only by the space, so it counts as no override and
  // /responses is appended.
  auto [base, endpoint] = resolveEndpoints("https://g.example/v1/ ", "https://g.example/v1/");
  EXPECT_EQ(base, "https://g.example/v1");
  EXPECT_EQ(endpoint, "https://g.example/v1/responses");
}

TEST(ResponsesClientTest, Construction) {
  Config mimo = Base("https://api.xiaomimimo.com/v1");
  mimo.effort = "high";
  // New reads the Config at this moment, so the same object can be altered for the next case.
  // Without an effort the budget lies between those of off and high.
  EXPECT_EQ(New(mimo)->max_output_tokens_, 65536);
  mimo.effort = "off";
  EXPECT_EQ(New(mimo)->max_output_tokens_, 16384);
  mimo.effort = "";
  EXPECT_EQ(New(mimo)->max_output_tokens_, 32768);
  EXPECT_EQ(New(Base("https://api.deepseek.com"))->max_output_tokens_, 0);

  Config odd = Base("https://llm.example/v1");
  // The value must be a std::string, since a string literal would be stored as a char pointer and
  // ignored. Spaces and case do not matter here.
  odd.extra["reasoning_protocol"] = std::string("  DeepSeek ");
  std::shared_ptr<Client> c = New(odd);
  EXPECT_TRUE(c->caps_.toolCallReasoning);
  EXPECT_EQ(c->vendor_, "");
  EXPECT_TRUE(c->ReasoningCapability().unknown);

  Config seeing = Base();
  // The model information names text alone and outranks the vision setting; once it is reset, the
  // setting decides.
  seeing.extra["vision"] = true;
  ModelInfo info;
  info.input_modalities = {"text"};
  seeing.model_info = info;
  EXPECT_FALSE(New(seeing)->vision_);
  seeing.model_info.reset();
  EXPECT_TRUE(New(seeing)->vision_);
  EXPECT_EQ(New(seeing)->ModelInfo().input_modalities, (std::vector<std::string>{"text", "image"}));

  EXPECT_NE(New(Base())->identity_headers_.Get("X-Opencode-Session"),
            New(Base())->identity_headers_.Get("X-Opencode-Session"));

  Config gpt = Base();
  gpt.model = " GPT-5.5-mini ";
  EXPECT_TRUE(New(gpt)->NativeToolSearchAvailable());
  // The model would qualify, but the host is not first-party.
  Config elsewhere = Base("https://gateway.example/v1");
  elsewhere.model = "gpt-5.4";
  EXPECT_FALSE(New(elsewhere)->NativeToolSearchAvailable());

  // Both kinds build the same client apart from the protocol.
  provider::Config f;
  f.name = "conn";
  f.protocol = "dashscope-responses";
  f.base_url = "https://dashscope.aliyuncs.com/v1";
  f.model = "qwen";
  f.extra["mode"] = std::string("stateless");
  Result<std::shared_ptr<Provider>> p = newFromConfig(f);
  ASSERT_TRUE(p.ok());
  auto* dash = dynamic_cast<Client*>(p->get());
  ASSERT_NE(dash, nullptr);
  EXPECT_EQ(dash->mode_, "stateless");
  // Follows from the host, not from the protocol kind.
  EXPECT_TRUE(dash->session_cache_);
  EXPECT_EQ(dash->identity_.protocol, "dashscope-responses");
}

TEST(ResponsesClientTest, ReasoningAndPolicies) {
  auto caps = [](Config c, std::vector<std::pair<std::string, std::any>> extra) {
    provider::Config f;
    f.base_url = c.base_url;
    f.model = c.model;
    for (auto& [k, v] : extra) f.extra[k] = v;
    return ReasoningForConfig(f);
  };
  // The exact value none empties the list of efforts, even against a configured one. The next case
  // differs by a leading space and gets DeepSeek's own list.
  EXPECT_TRUE(caps(Base("https://api.deepseek.com"), {{"reasoning_protocol", std::string("none")},
                                                      {"supported_efforts", std::vector<std::string>{"low"}}})
                  .options->empty());
  EXPECT_EQ(caps(Base("https://api.deepseek.com"), {{"reasoning_protocol", std::string(" none")}}).IDs(),
            (std::vector<std::string>{"none", "low", "high", "max"}));
  ReasoningCapability openai = caps(Base(), {{"reasoning_protocol", std::string("openai")},
                                             {"supported_efforts", std::vector<std::string>{"minimal", "low"}}});
  EXPECT_EQ(openai.IDs(), (std::vector<std::string>{"minimal", "low"}));
  EXPECT_EQ(openai.default_effort, "minimal");
  EXPECT_TRUE(caps(Base("https://llm.example"), {}).unknown);

  Config ds = Base("https://api.deepseek.com");
  // Effort off lifts the duty to replay tool-call reasoning that DeepSeek's row sets.
  ds.effort = "off";
  std::shared_ptr<Client> off = New(ds);
  EXPECT_FALSE(off->RequiresToolCallReasoning());
  EXPECT_EQ(off->ReasoningReplayCapabilities().empty_fallback, "");
  Message calls = Msg(kRoleAssistant, "");
  // One blank tool call is enough to make this a tool-call turn. Replay is still not required
  // until the message holds a stored reasoning item.
  calls.tool_calls.resize(1);
  EXPECT_FALSE(off->RequiresAssistantReasoningReplay(calls));
  calls.responses_items = {json::RawMessage(R"({"type":"reasoning","summary":[]})")};
  EXPECT_TRUE(off->RequiresAssistantReasoningReplay(calls));
  EXPECT_EQ(off->SharedWindowInputPolicy(), (provider::SharedWindowInputPolicy{true, true}));
  EXPECT_EQ(off->ContextBudgetPolicy().max_output_tokens, 384000);

  EXPECT_FALSE(New(Base("https://api.xiaomimimo.com/v1"))->WarnOnMissingToolCallReasoning());
  Config step = Base("https://api.stepfun.com/v1");
  EXPECT_TRUE(New(step)->WarnOnMissingToolCallReasoning());
  EXPECT_EQ(New(step)->ReasoningReplayCapabilities().empty_fallback, "omit-item");
  step.model = "step-FLASH";
  EXPECT_FALSE(New(step)->WarnOnMissingToolCallReasoning());

  std::shared_ptr<Client> dash = New(Base("https://dashscope.aliyuncs.com/v1"));
  EXPECT_EQ(dash->SharedWindowInputPolicy(), (provider::SharedWindowInputPolicy{false, false}));
  EXPECT_EQ(dash->ContextBudgetPolicy(), provider::ContextBudgetPolicy{});
}

TEST(ResponsesClientTest, BodyMembers) {
  struct Case {
    const char* name;
    std::string base;
    std::string effort;
    std::string override_effort;
    int64_t max_tokens;
    const char* want_prefix;
  };
  // Effort auto leaves out the reasoning member, while off and disabled become none. An override
  // spelled Off is not recognised and goes out as written. A negative request limit leaves
  // max_output_tokens out. Three entries end in a comma: they are prefixes, and what follows is
  // not checked.
  const Case cases[] = {
      {"auto", "https://api.openai.com/v1", "auto", "", 0,
       R"({"input":[{"content":"q","role":"user"}],"model":"m","stream":true})"},
      {"off", "https://api.openai.com/v1", "off", "", 0,
       R"({"input":[{"content":"q","role":"user"}],"model":"m","reasoning":{"effort":"none"},)"},
      {"disabled override", "https://api.openai.com/v1", "", "disabled", 0,
       R"({"input":[{"content":"q","role":"user"}],"model":"m","reasoning":{"effort":"none"},)"},
      {"case kept", "https://api.openai.com/v1", "", "Off", 0,
       R"({"input":[{"content":"q","role":"user"}],"model":"m","reasoning":{"effort":"Off"},)"},
      {"negative limit", "https://api.deepseek.com", "", "", -1,
       R"({"input":[{"content":"q","role":"user"}],"model":"m","stream":true})"},
      {"mimo default", "https://api.xiaomimimo.com/v1", "", "", 0,
       R"({"input":[{"content":"q","role":"user"}],"max_output_tokens":32768,"model":"m","stream":true})"},
  };
  for (const Case& c : cases) {
    Config config = Base(c.base);
    config.effort = c.effort;
    std::shared_ptr<Client> client = New(config);
    Request r;
    r.effort_override = c.override_effort;
    r.max_tokens = c.max_tokens;
    EXPECT_TRUE(BodyOf(*client, r).starts_with(c.want_prefix)) << c.name << ": " << BodyOf(*client, r);
  }

  Config search = Base();
  search.web_search = true;
  search.extra["client_web_search"] = true;
  Request none;
  // Client search takes the place of the provider's own, so no web_search entry is written, yet
  // the array stays in the body.
  EXPECT_NE(BodyOf(*New(search), none).find(R"("tools":[])"), std::string::npos);

  Config native = Base();
  native.web_search = true;
  // Sets several options at once and is used again for MiMo below, so what is missing there is
  // left out because of the connection, not the request.
  Request r;
  r.tool_search = ToolSearch{true};
  r.temperature = 0.25;
  r.response_format = ResponseFormat{"json_object"};
  ToolSchema tool;
  tool.name = "ls";
  tool.strict = true;
  r.tools = {tool};
  EXPECT_EQ(
      BodyOf(*New(native), r),
      R"({"input":[{"content":"q","role":"user"}],"model":"m","stream":true,"temperature":0.25,)"
      R"("text":{"format":{"type":"json_object"}},"tools":[{"type":"tool_search"},{"type":"web_search"},)"
      R"({"description":"","name":"ls","parameters":{"properties":{},"required":[],"type":"object"},"strict":true,"type":"function"}]})");
  // Parameters as written by their owner go into the body compact and sorted
  // like the rest of it.
  Request spaced;
  ToolSchema pretty;
  pretty.name = "p";
  pretty.parameters = json::RawMessage("{\n  \"type\": \"object\",\n  \"properties\": {}\n}");
  spaced.tools = {pretty};
  EXPECT_NE(BodyOf(*New(Base()), spaced).find(R"("parameters":{"properties":{},"type":"object"})"), std::string::npos)
      << BodyOf(*New(Base()), spaced);
  // MiMo never sends a temperature; off the first-party host no strictness.
  Config mimo = Base("https://api.xiaomimimo.com/v1");
  EXPECT_EQ(BodyOf(*New(mimo), r).find("temperature"), std::string::npos);
  EXPECT_EQ(BodyOf(*New(mimo), r).find("strict"), std::string::npos);
  EXPECT_EQ(BodyOf(*New(mimo), r).find("tool_search"), std::string::npos);
}

TEST(ResponsesClientTest, TransientAndStaleErrors) {
  APIError stale;
  stale.status = 400;
  stale.body = R"({"error":{"message":"Previous response with id 'r' not found."}})";
  // Must be recognised through the wrapping. The same body with status 404 is not taken for a
  // stale identifier.
  EXPECT_TRUE(isStalePreviousResponseError(stale.ToError().Wrap("send")));
  stale.status = 404;
  EXPECT_FALSE(isStalePreviousResponseError(stale.ToError()));

  APIError transient;
  transient.status = 400;
  transient.body = R"({"type":"invalid_request_error","message":"Invalid request error","trace_id":"t"})";
  // A trailing slash is accepted. The next two cases show that host and path must both fit: first
  // the path lacks its provider part, then the host differs.
  EXPECT_TRUE(
      isCommandCodeTransientResponsesError("https://api.commandcode.ai/provider/v1/responses/", transient.ToError()));
  EXPECT_FALSE(isCommandCodeTransientResponsesError("https://api.commandcode.ai/v1/responses", transient.ToError()));
  EXPECT_FALSE(
      isCommandCodeTransientResponsesError("https://other.example/provider/v1/responses", transient.ToError()));
}

// The digest recorded when a response completes equals the one computed for
// the caller's stored history, also with reasoning and search items, so the
// follow-up continues on the server.
TEST(ResponsesClientTest, CompletionAndRequestDigestsAgree) {
  testing::ScriptedServer server;
  const std::string reasoning =
      R"({"id":"rs_1","type":"reasoning","status":"completed","summary":[{"type":"summary_text","text":"S"}],"encrypted_content":"E"})";
  const std::string search =
      R"({"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"q"}})";
  // The server answers in the order queued. The reasoning item comes twice, as a finished item and
  // again in the completed response, but must be delivered once, hence the two items expected
  // below.
  server.Enqueue(testing::StreamResponse(testing::Sse({
      R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","content_index":0,"delta":"S"})",
      R"({"type":"response.output_item.done","item":)" + reasoning + "}",
      R"({"type":"response.output_item.done","item":)" + search + "}",
      R"({"type":"response.output_text.delta","item_id":"m","content_index":0,"delta":"Answer"})",
      R"({"type":"response.completed","response":{"id":"resp_1","output":[)" + reasoning + "]}}",
  })));
  server.Enqueue(
      testing::StreamResponse(testing::Sse({R"({"type":"response.completed","response":{"id":"resp_2"}})"})));
  // The local host matches no vendor, so the mode is stateful, which the follow-up needs.
  Config config = Base(server.url());
  config.web_search = true;
  std::shared_ptr<Client> client = New(config);

  std::vector<Message> history{Msg(kRoleSystem, "sys"), Msg(kRoleUser, "hi")};
  Request first;
  first.messages = MessageList(history);
  Result<ChunkStream> stream = client->Stream(Background(), first);
  ASSERT_TRUE(stream.ok());
  // The assistant message as a consumer assembles it from the chunks.
  Message answer = Msg(kRoleAssistant, "");
  // Reads to the end, because the digest is recorded at the terminal event and is compared below.
  for (;;) {
    Result<Chunk> c = stream->Receive();
    if (!c.ok()) break;
    if (c->type == ChunkText) answer.content += c->text;
    if (c->type == ChunkReasoning) {
      answer.reasoning_content += c->text;
      // Later chunks may lack the id or status, and an empty value must not wipe the one already
      // seen.
      if (!c->reasoning_id.empty()) answer.reasoning_id = c->reasoning_id;
      if (!c->reasoning_status.empty()) answer.reasoning_status = c->reasoning_status;
    }
    if (c->type == ChunkResponsesItem) answer.responses_items.push_back(c->responses_item);
  }
  ASSERT_EQ(answer.responses_items.size(), 2u);
  history.push_back(answer);
  // Compares the caller's three messages, system, user and answer, with the two sent plus the
  // answer the client rebuilt itself.
  EXPECT_EQ(client->conversationDigest(history), client->continuationState().second);

  history.push_back(Msg(kRoleUser, "next"));
  Request second;
  second.messages = MessageList(history);
  Result<ChunkStream> next = client->Stream(Background(), second);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(server.WaitForRequests(2));
  // Just the new user message goes out as input, with the identifier of the first response; hi and
  // the answer are not repeated. The system text is sent again as instructions.
  EXPECT_EQ(server.requests()[1].body,
            R"({"input":"next","instructions":"sys","model":"m","previous_response_id":"resp_1","stream":true,)"
            R"("tools":[{"type":"web_search"}]})");
}

}  // namespace
}  // namespace tw::provider::responses

namespace tw::provider::responses {
namespace {

TEST(ResponsesClientTest, RegisteredUnderBothKinds) {
  for (const char* kind : {"responses", "dashscope-responses"}) {
    provider::Config f;
    f.name = "conn";
    f.protocol = kind;
    f.base_url = "https://api.openai.com/v1";
    f.model = "m";
    // The test registers nothing itself, so success proves that the start-up registration ran.
    Result<std::shared_ptr<Provider>> p = provider::New(kind, f);
    ASSERT_TRUE(p.ok()) << kind;
    EXPECT_NE(dynamic_cast<Client*>(p->get()), nullptr);
    EXPECT_NE(LookupReasoning(kind), nullptr);
  }
}

}  // namespace
}  // namespace tw::provider::responses
