// Summary requests through the real provider adapters against a scripted
// HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "base/json.h"
#include "event/recorder_for_test.h"
#include "netclient/proxy.h"
#include "provider/anthropic/client.h"
#include "provider/openai/client.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using testing::ScriptedServer;
using testing::Sse;
using testing::StreamEnd;
using testing::StreamResponse;

// One chunk that holds reasoning but no answer text, together with the finish reason and the
// usage; it drives the fallback from answer to reasoning.
std::string Reasoning(const std::string& text) {
  return R"({"choices":[{"delta":{"reasoning_content":)" + json::Quote(text) +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":20,"completion_tokens":2,"total_tokens":22}})";
}

// The raw JSON texts of the members of array `key` of a request body.
std::vector<std::string> Members(const std::string& body, std::string_view key) {
  // Raw text is kept so that comparisons catch any difference in the bytes sent, not just in the
  // parsed values. A body that does not parse fails the test and yields an empty list; a missing
  // key yields an empty list as well.
  Result<json::Value> v = json::Value::Parse(body);
  EXPECT_TRUE(v.ok()) << body;
  std::vector<std::string> out;
  if (!v.ok()) return out;
  for (const auto& [name, value] : v->Members()) {
    if (name != key) continue;
    for (const json::Value& item : value.Elements()) out.push_back(std::string(item.Raw()));
  }
  return out;
}

// Returns 0 for a missing key and -1 for a body that does not parse or a value that is no integer,
// so a test can try a second key name on 0.
int64_t IntMember(const std::string& body, std::string_view key) {
  Result<json::Value> v = json::Value::Parse(body);
  if (!v.ok()) return -1;
  for (const auto& [name, value] : v->Members()) {
    if (name == key) return value.AsInt64().ok() ? *value.AsInt64() : -1;
  }
  return 0;
}

// Each test gets its own scripted server, registry and recorder. Responses are queued before the
// call that consumes them, and the recorded requests are inspected afterwards. The learned output
// budget lives outside the agent, so it is reset on both sides of a test to keep one from
// affecting the next.
class SummaryWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLearnedOutputBudgetCacheForTesting();
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    prov_ = *p;
    tools_->Add(std::make_shared<tool::testing::FakeTool>("read", R"({"type":"object"})", "reads a file"));
  }
  void TearDown() override {
    server_.Stop();
    resetLearnedOutputBudgetCacheForTesting();
  }
  std::shared_ptr<Agent> Make(AgentOptions o = {}) {
    // Overrides the system prompt and model reference of the options passed in, and each agent
    // starts with an empty session.
    o.system_prompt = "S";
    o.model_ref = "acme/m";
    return Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
  }
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  ScriptedServer server_;
  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// Runs one ordinary turn, then summarizes the visible messages and compares the two request
// bodies. The turn sends the system message and "hello", which makes 2 messages; the summary adds
// the answer and the instruction, which makes 4.
TEST_F(SummaryWireTest, FoldOfTheVisiblePrefixBeginsLikeTheOrdinaryRequest) {
  auto a = Make();
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("hi there"), "[DONE]"})));
  ASSERT_FALSE(a->Run(Background(), "hello"));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("## Goal\nsay hi"), "[DONE]"})));

  Agent::summaryOutcome s = a->summarize(Background(), a->modelVisibleMessages(), "  keep the greeting  ");
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.text, "## Goal\nsay hi");

  ASSERT_EQ(server_.request_count(), 2u);
  std::string ordinary = server_.requests()[0].body;
  std::string summary = server_.requests()[1].body;
  std::vector<std::string> om = Members(ordinary, "messages");
  std::vector<std::string> sm = Members(summary, "messages");
  ASSERT_EQ(om.size(), 2u);
  ASSERT_EQ(sm.size(), 4u);
  // The shared messages must be equal as raw JSON, since a prompt cache matches on an identical
  // prefix.
  EXPECT_EQ(sm[0], om[0]);
  EXPECT_EQ(sm[1], om[1]);
  EXPECT_EQ(Members(summary, "tools"), Members(ordinary, "tools"));
  // Guards the comparison above, which two empty lists would also pass.
  EXPECT_FALSE(Members(summary, "tools").empty());
  Result<json::Value> last = json::Value::Parse(sm[3]);
  ASSERT_TRUE(last.ok());
  std::string content;
  for (const auto& [name, value] : last->Members()) {
    if (name == "content" && value.IsString()) content = std::string(value.AsString());
  }
  // The focus was passed with blanks on both sides and must arrive trimmed.
  EXPECT_EQ(content, compactionInstructionWithFocus("") +
                         "\n\nAdditional focus for this compaction (prioritize keeping this):\nkeep the greeting");
  int64_t limit = IntMember(summary, "max_tokens");
  // The output limit can appear under either name, so the second is tried when the first is
  // absent.
  if (limit == 0) limit = IntMember(summary, "max_completion_tokens");
  EXPECT_EQ(limit, 8192);

  auto usages = Of(event::Kind::kUsage);
  ASSERT_EQ(usages.size(), 2u);  // the turn's and the summary's
  EXPECT_EQ(usages[1].usage_source, "compaction");
}

// Sends three scripted answers through one agent: a truncated one, one with reasoning only, and a
// context-limit refusal.
TEST_F(SummaryWireTest, AnswersOfTheSummaryRequest) {
  auto a = Make();
  std::vector<provider::Message> fold{[] {
    provider::Message m;
    m.role = "user";
    m.content = "hello";
    return m;
  }()};

  // The finish reason "length" must turn a non-empty answer into an error with no text.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("half a brief", "length"), "[DONE]"})));
  Agent::summaryOutcome s = a->summarize(Background(), fold, "");
  ASSERT_NE(AsSummaryError(s.err), nullptr) << s.err.Message();
  EXPECT_EQ(AsSummaryError(s.err)->Code, "summary_output_truncated");
  EXPECT_TRUE(s.text.empty());

  server_.Enqueue(StreamResponse(Sse({Reasoning("the brief, as thought"), "[DONE]"})));
  s = a->summarize(Background(), fold, "");
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.text, "the brief, as thought");

  // A context-limit answer calibrates the estimate and teaches the window.
  server_.Enqueue(testing::JsonResponse(
      400,
      R"({"error":{"message":"This model's maximum context length is 50000 tokens. However, you requested 60000 tokens (52000 in the messages, 8000 in the completion).","type":"invalid_request_error"}})"));
  // The same enlarged fold is used for the refused request and for the shape looked up below, so
  // the calibration applies to it.
  fold[0].content = std::string(200000, 'x');
  s = a->summarize(Background(), fold, "");
  ASSERT_TRUE(s.err);
  EXPECT_EQ(AsSummaryError(s.err)->Code, "summary_provider_error");
  EXPECT_TRUE(provider::AsContextLimitError(s.err).has_value());
  EXPECT_EQ(a->effectiveContextWindow(), 50000);
  provider::Request sent = a->summaryRequest(fold, "");
  std::optional<int64_t> calibrated = a->calibratedPromptTokens(a->requestCalibrationShapeOf(sent));
  ASSERT_TRUE(calibrated.has_value());
  // The expected value is the 52000 tokens of the messages, not the 60000 requested, which include
  // 8000 for the completion.
  EXPECT_NEAR(static_cast<double>(*calibrated), 52000, 1);
}

// The server sends one partial delta and then holds the stream, so summarize can only return once
// the other thread cancels.
TEST_F(SummaryWireTest, CancelWhileTheServerHoldsTheStream) {
  auto a = Make();
  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"par"}}]})"}), StreamEnd::kHold));
  auto [ctx, cancel] = WithCancel(Background());
  // The init capture copies the cancel function, because a structured binding cannot be captured
  // directly before C++20.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the request ensures that the cancel hits a running call and not the early check
    // at the start; the short sleep gives the client time to begin reading.
    server_.WaitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  provider::Message m;
  m.role = "user";
  m.content = "hello";
  auto [work, finish] = a->beginCompactionRun(ctx);
  Agent::summaryOutcome s = a->summarize(work, {m}, "");
  canceller.join();
  Error err = finish(s.err);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  // A cancel must come out as such and not wrapped as a summary failure.
  EXPECT_EQ(AsSummaryError(err), nullptr);
  // The connection was closed: a held stream would otherwise keep the server's
  // connection thread, and Stop would have to break it.
  server_.Stop();
}

// Builds its own client in place of the chat provider that Make uses, and checks that the slim
// request keeps its shape in another wire format.
TEST_F(SummaryWireTest, SlimRequestThroughTheAnthropicAdapter) {
  provider::Config c;
  c.name = "claude";
  c.protocol = "anthropic";
  c.base_url = server_.url();
  c.model = "claude-x";
  c.api_key = "sk-test";
  auto client = provider::anthropic::New(c);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  AgentOptions o;
  o.model_ref = "claude/claude-x";
  auto a = Agent::New(*client, tools_, std::make_shared<Session>(), rec_, o);
  // Formats one server-sent event: the event line, the data line and the blank line that ends it.
  auto ev = [](std::string_view type, std::string_view json) {
    return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
  };
  server_.Enqueue(StreamResponse(
      {{ev("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":70}}})")},
       {ev("content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"brief"}})")},
       {ev("message_delta",
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})")},
       {ev("message_stop", R"({"type":"message_stop"})")}}));
  provider::Message m;
  m.role = "user";
  m.content = "hello";
  Agent::summaryOutcome s = a->summarizeTranscript(Background(), {m}, "");
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.text, "brief");
  ASSERT_EQ(server_.request_count(), 1u);
  std::string body = server_.requests()[0].body;
  EXPECT_NE(body.find("You compact an agent session transcript into a resume briefing."), std::string::npos);
  EXPECT_NE(body.find("Conversation transcript to compact:"), std::string::npos);
  // The slim request sets no tools, so the key must not appear in the body at all.
  EXPECT_EQ(body.find("\"tools\""), std::string::npos);
  EXPECT_EQ(IntMember(body, "max_tokens"), 8192);
}

}  // namespace
}  // namespace tw::agent
