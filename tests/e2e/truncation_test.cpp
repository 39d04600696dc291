// A model that stops at its output limit inside a tool call's arguments:
// the call is answered without running and the turn goes on; arguments cut
// off round after round end the turn.

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// A read_file call whose arguments the output limit cut off.
std::string CutOffCall(const std::string& id) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a"}}]},"finish_reason":"length"}],)"
         R"("usage":{"prompt_tokens":150,"completion_tokens":10,"total_tokens":160}})";
}

TEST_F(RunE2E, CutOffToolCallsAreAnsweredAndTheTurnGoesOn) {
  server_.Enqueue(StreamResponse(Sse({CutOffCall("call_1"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({CutOffCall("call_2"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Str(Line(o.out), "result"), "Done.");
  ASSERT_EQ(server_.request_count(), 3u);
  // The replayed calls carry arguments a provider accepts, and each has its
  // not-executed answer.
  json::Value last = Body(2);
  int calls = 0, answers = 0;
  for (const json::Value& m : last.Find("messages")->Elements()) {
    if (std::optional<json::Value> tc = m.Find("tool_calls"); tc && tc->IsArray()) {
      for (const json::Value& c : tc->Elements()) {
        ++calls;
        EXPECT_EQ(Str(*c.Find("function"), "arguments"), "{}");
      }
    }
    if (Str(m, "role") == "tool") {
      ++answers;
      EXPECT_NE(Str(m, "content").find("model output reached its length limit"), std::string::npos);
    }
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(answers, 2);
}

TEST_F(RunE2E, ArgumentsCutOffFourTimesEndTheTurn) {
  for (int i = 0; i < 4; ++i) server_.Enqueue(StreamResponse(Sse({CutOffCall("call_" + std::to_string(i)), "[DONE]"})));
  Outcome o = Run({"run", "Read a.txt"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("tool arguments remained truncated after three recovery rounds"), std::string::npos) << o.err;
  EXPECT_EQ(server_.request_count(), 4u);
}

}  // namespace
}  // namespace tw
