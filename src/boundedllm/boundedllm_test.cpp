// The bounded call against the chat-completions adapter and the scripted SSE
// server on 127.0.0.1: what goes out, the byte limits on both sides, the time
// limit and the usage report.

#include "boundedllm/boundedllm.h"

#include <string>

#include "base/json.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "provider/provider.h"
#include "provider/usage.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"

namespace tw::boundedllm {
namespace {

using testing::Sse;
using testing::StreamResponse;

// One streamed chunk with a piece of answer text and no usage. json::Quote supplies the quotes
// around the text, so none stand in the literal.
std::string Delta(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + R"(}}]})";
}

// Each test gets its own scripted server and recorder. SetUp fills options that would produce a
// report, and the tests change only the limits or fields they are about.
class BoundedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    opts_.provider = *p;
    opts_.model = "acme/m";
    opts_.sink = recorder_;
    opts_.usage_source = "title";
  }
  void TearDown() override { server_.Stop(); }

  // Filters the recorder down to usage events. The list grows over a test, so tests with several
  // calls compare counts or index into it.
  std::vector<event::Event> Usages() const {
    std::vector<event::Event> out;
    for (const event::Event& e : recorder_->Events()) {
      if (e.kind == event::Kind::kUsage) out.push_back(e);
    }
    return out;
  }

  tw::testing::ScriptedServer server_;
  std::shared_ptr<event::testing::Recorder> recorder_ = std::make_shared<event::testing::Recorder>();
  CallOptions opts_;
};

TEST_F(BoundedCall, SendsOneToolLessRequestAndReportsItsUsageUnderTheLabel) {
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("  Fix the parser "), "[DONE]"})));
  opts_.max_tokens = 512;
  Result<std::string> got = Call(Background(), "policy", "excerpt", opts_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "  Fix the parser ");  // raw, not trimmed

  ASSERT_EQ(server_.request_count(), 1u);
  const std::string body = server_.requests()[0].body;
  auto messages = tw::testing::ChatRequestMessages(body);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], std::make_pair(std::string("system"), std::string("policy")));
  EXPECT_EQ(messages[1], std::make_pair(std::string("user"), std::string("excerpt")));
  auto v = json::Value::Parse(body);
  ASSERT_TRUE(v.ok());
  // The tools member must be absent altogether, not merely an empty list.
  EXPECT_FALSE(v->Find("tools"));
  ASSERT_TRUE(v->Find("temperature"));
  EXPECT_EQ(v->Find("temperature")->AsDouble().value_or(-1), 0.0);
  // Looks for the digits anywhere in the body, so the check does not depend on the name of the
  // field that carries the token limit.
  EXPECT_NE(body.find("512"), std::string::npos);

  auto usages = Usages();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].source, "title");
  EXPECT_EQ(usages[0].usage_source, "title");
  EXPECT_EQ(usages[0].model_ref, "acme/m");
  ASSERT_TRUE(usages[0].usage);
  EXPECT_EQ(usages[0].usage->total_tokens, 22);
  EXPECT_EQ(usages[0].usage->request_count, 1);
}

TEST_F(BoundedCall, InputLimitsRefuseBeforeAnythingIsSent) {
  struct Case {
    size_t system, request;
    int64_t max_system, max_request;
    std::string want;  // "" accepted
  };
  // A limit of 0 selects the default. The first four rows sit on either side of the defaults: 2048
  // and 2049 bytes of policy, then 2000 + 6192 = 8192 and 2000 + 6193 = 8193 bytes in total. The
  // last two set limits of their own: 11 bytes against 10, and 5 + 6 = 11 against 10.
  const Case cases[] = {
      {2048, 0, 0, 0, ""},
      {2049, 0, 0, 0, "bounded reviewer system policy exceeds 2048 bytes"},
      {2000, 6192, 0, 0, ""},
      {2000, 6193, 0, 0, "bounded reviewer request exceeds 8192 bytes"},
      {11, 0, 10, 0, "bounded reviewer system policy exceeds 10 bytes"},
      {5, 6, 0, 10, "bounded reviewer request exceeds 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Server and recorder are shared by all rows, so each row is measured against the counts it
    // starts with.
    const size_t usages_before = Usages().size();
    const size_t before = server_.request_count();
    // A response is queued only when a request is expected; one queued for a refused row would be
    // left over for a later call.
    if (c.want.empty()) server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
    CallOptions o = opts_;
    o.max_system_bytes = c.max_system;
    o.max_request_bytes = c.max_request;
    Result<std::string> got = Call(Background(), std::string(c.system, 's'), std::string(c.request, 'r'), o);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(server_.request_count(), before + 1);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_EQ(server_.request_count(), before);
      // Refusals return before the reporting guard exists, so no usage event may appear for them.
      EXPECT_EQ(Usages().size(), usages_before);
    }
  }
  CallOptions none = opts_;
  none.provider = nullptr;
  Result<std::string> got = Call(Background(), "p", "r", none);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "bounded reviewer provider unavailable");
}

TEST_F(BoundedCall, AnAnswerPastItsByteLimitIsCutOff) {
  opts_.max_output_bytes = 8;
  // 4 + 4 bytes fill the limit of 8 exactly, and the closing chunk adds empty text, so the call
  // succeeds.
  server_.Enqueue(StreamResponse(Sse({Delta("1234"), Delta("5678"), tw::testing::ChatAnswer(""), "[DONE]"})));
  Result<std::string> exact = Call(Background(), "p", "r", opts_);
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(*exact, "12345678");

  // 4 + 5 = 9 bytes pass the limit at the second piece, so the call ends before "more" and the
  // usage in the last answer are reached.
  server_.Enqueue(StreamResponse(Sse({Delta("1234"), Delta("56789"), tw::testing::ChatAnswer("more"), "[DONE]"})));
  Result<std::string> over = Call(Background(), "p", "r", opts_);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "bounded reviewer output exceeded 8 bytes");
  // The failed call still reports the request it spent.
  auto usages = Usages();
  // The first event belongs to the exact call, the second to the one cut off.
  ASSERT_EQ(usages.size(), 2u);
  EXPECT_EQ(usages[1].usage->request_count, 1);
}

TEST_F(BoundedCall, ProviderFailuresAndTheTimeLimit) {
  // A refused request: the provider's error, with the attempt reported.
  server_.Enqueue(testing::JsonResponse(500, R"({"error":{"message":"boom"}})"));
  Result<std::string> refused = Call(Background(), "p", "r", opts_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("boom"), std::string::npos);
  auto usages = Usages();
  ASSERT_EQ(usages.size(), 1u);
  // No usage chunk arrived, so the token figures are marked unknown while the attempt is still
  // counted.
  EXPECT_TRUE(usages[0].usage->unknown);
  EXPECT_EQ(usages[0].usage->request_count, 1);

  // A stream that ends with nothing: an empty answer, no error.
  server_.Enqueue(StreamResponse(Sse({"[DONE]"})));
  // The context has not ended here, so an empty answer counts as success; the next case differs
  // only in that the time limit runs out.
  Result<std::string> empty = Call(Background(), "p", "r", opts_);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(*empty, "");

  // The time limit before any text: the deadline error.
  opts_.timeout = std::chrono::milliseconds(200);
  // The stream is held open without sending anything, so only the time limit can end the call.
  server_.Enqueue(StreamResponse({}, testing::StreamEnd::kHold));
  Result<std::string> late = Call(Background(), "p", "r", opts_);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded)) << late.error().Message();
  // Lets the held connection go before the next response is queued.
  server_.ReleaseHeld();

  // Text before the time limit: the text, without error. On a machine
  // loaded hard enough the text can reach the call only after a short limit
  // (it then ends with the deadline and nothing): the limit grows until the
  // text comes first.
  Result<std::string> partial = Error::New("not called");
  for (int seconds : {3, 6, 12}) {
    opts_.timeout = std::chrono::seconds(seconds);
    // One piece of text followed by silence: the call takes the text, then waits until its limit
    // ends it. Each round that works therefore lasts about its whole limit, 3 seconds for the
    // first.
    server_.Enqueue(StreamResponse(Sse({Delta("partial")}), testing::StreamEnd::kHold));
    partial = Call(Background(), "p", "r", opts_);
    server_.ReleaseHeld();
    // Only a deadline error is worth another round; success or a different error stops the loop
    // and is judged below.
    if (partial.ok() || !Is(partial.error(), kErrDeadlineExceeded)) break;
  }
  ASSERT_TRUE(partial.ok()) << partial.error().Message();
  EXPECT_EQ(*partial, "partial");
}

TEST_F(BoundedCall, NoReportWithoutLabelOrSink) {
  // Round 0 drops the label and keeps the sink, round 1 the reverse, so each condition is shown to
  // suppress the report alone. The answers must still come through.
  for (int i = 0; i < 2; ++i) {
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("x"), "[DONE]"})));
    CallOptions o = opts_;
    if (i == 0) o.usage_source.clear();
    if (i == 1) o.sink = nullptr;
    ASSERT_TRUE(Call(Background(), "p", "r", o).ok());
  }
  EXPECT_TRUE(Usages().empty());
}

}  // namespace
}  // namespace tw::boundedllm
