// What the chat shows when the provider fails: its errors in the words a
// headless run uses, inside the transcript's margin; a malformed stream
// event skipped and counted instead of ending a good answer.

#include <string>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

class ChatFailuresE2E : public RunE2E {
 protected:
  std::unique_ptr<testing::PtyTerminal> Chat() { return StartChatTerminal(ColourTerminal({}, ws_)); }
};

// An overloaded provider's 529 with a JSON body: `tarnwick run` says what
// happened, the provider's message and what to do; the chat shows those
// same lines, every row of them inside the margin.
TEST_F(ChatFailuresE2E, AProviderErrorIsToldInTheRunsWordsInsideTheMargin) {
  testing::ScriptedResponse busy = testing::JsonResponse(529, R"({"error":{"message":"the model is overloaded"}})");
  busy.headers.push_back({"x-should-retry", "false"});
  server_.Enqueue(busy);
  const Outcome run = Run({"run", "Hi"});
  EXPECT_EQ(run.err,
            "error: acme · Chat Completions: Server error (HTTP 529): the provider could not answer this request. "
            "Please try again shortly.\nthe model is overloaded\n");

  server_.Enqueue(busy);
  auto t = Chat();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("hi"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("the model is overloaded")) << t->Screen().Dump();
  const testing::TermScreen& s = t->Screen();
  const int first = s.FindRow("error: acme");
  const int reason = s.FindRow("the model is overloaded");
  ASSERT_GE(first, 0) << s.Dump();
  EXPECT_EQ(s.Text().find("status 529"), std::string::npos) << s.Dump();
  EXPECT_EQ(s.Text().find("{\"error\""), std::string::npos) << s.Dump();
  // The run's words, wrapped: the same text once the rows are joined.
  std::string joined;
  for (int r = first; r <= reason; ++r) {
    const std::string row = s.Row(r);
    EXPECT_TRUE(row.starts_with("  ") && row[2] != ' ') << "row " << r << " outside the margin:\n" << s.Dump();
    if (!joined.empty()) joined += ' ';
    joined += std::string(TrimSpace(row));
  }
  EXPECT_EQ(joined,
            "error: acme · Chat Completions: Server error (HTTP 529): the provider could not answer this request. "
            "Please try again shortly. the model is overloaded")
      << s.Dump();
  QuitIdleChat(*t);
}

// One malformed event in the middle of an answer is skipped: the answer is
// whole, and one notice at the end of the turn counts what was skipped.
TEST_F(ChatFailuresE2E, AMalformedEventIsSkippedAndCounted) {
  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"first half, "}}]})",
                                      R"({"choices":[{"delta":)", Answer("second half."), "[DONE]"})));
  auto t = Chat();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("hi"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("first half, second half.")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("the provider sent 1 malformed stream event; it was skipped")) << t->Screen().Dump();
  const std::string text = t->Text();
  EXPECT_EQ(text.find("decode stream"), std::string::npos) << t->Screen().Dump();
  EXPECT_EQ(text.find("error:"), std::string::npos) << t->Screen().Dump();
  EXPECT_EQ(RowsShowing(t->Screen(), "malformed stream event"), 1) << t->Screen().Dump();
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
