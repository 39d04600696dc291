// What a failed run tells the person on standard error.

#include "tests/e2e/harness.h"

namespace tw {
namespace {

using e2e::Outcome;
using e2e::RunE2E;

TEST_F(RunE2E, ARateLimitedRunSaysWhatToDo) {
  testing::ScriptedResponse limited = testing::JsonResponse(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"x-trace-id", "abc"});
  // Not to be retried: the explanation comes at once.
  limited.headers.push_back({"x-should-retry", "false"});
  server_.Enqueue(limited);
  Outcome o = Run({"run", "Hi"});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("acme · Chat Completions: Rate limit reached (HTTP 429): too many requests (TPM/RPM). Slow "
                       "down or try again shortly.\nslow down\nTrace ID: abc"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(server_.request_count(), 1u);
}

// A server fault's answer is often a whole error page: the failure is one
// line after the newline that ends the answer, with the page inside it, its
// white space made single blanks, cut short and without the credentials it
// echoed.
TEST_F(RunE2E, AServerFaultIsToldOnOneLine) {
  const std::string page =
      "<html>\n<head><title>500</title></head>\n<body>\n  <h1>Internal Server Error</h1>\n"
      "  <p>upstream said: Bearer sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345</p>\n" +
      std::string(400, 'x') + "\n</body>\n</html>\n";
  testing::ScriptedResponse fault = testing::JsonResponse(500, page);
  fault.headers.push_back({"x-should-retry", "false"});
  server_.Enqueue(fault);
  Outcome o = Run({"run", "Hi"});
  EXPECT_EQ(o.code, 1);
  // Nothing was answered, so no blank line comes first.
  ASSERT_EQ(o.err.rfind("error: ", 0), 0u) << o.err;
  const std::string& line = o.err;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << o.err;
  EXPECT_EQ(line.rfind("error: acme · Chat Completions: Server error (HTTP 500): the provider hit an internal fault. "
                       "Please try again later. (<html> <head><title>500</title></head> <body> <h1>Internal Server "
                       "Error</h1> <p>upstream said: ",
                       0),
            0u)
      << o.err;
  EXPECT_EQ(line.find("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << o.err;
  EXPECT_TRUE(HasSuffix(line, "xx…)\n")) << o.err;
  EXPECT_LT(line.size(), 400u) << o.err;
}

TEST_F(RunE2E, AFailedTurnKeepsWhatItsProviderRequestsDid) {
  testing::ScriptedResponse limited = testing::JsonResponse(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"x-should-retry", "false"});
  server_.Enqueue(limited);
  Outcome o = Run({"run", "--output-format", "json", "Hi"});
  EXPECT_EQ(o.code, 1);
  const std::string id = Str(Line(o.out), "session_id");
  auto s = Store().Open(id, session::kAccessRead);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto page = (*s)->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  (void)(*s)->Close(Background());
  const session::Commit* finalize = nullptr;
  for (const session::Commit& c : page->commits) {
    if (c.operation_id.rfind("turn-finalize:", 0) == 0) finalize = &c;
  }
  ASSERT_NE(finalize, nullptr);
  ASSERT_FALSE(finalize->events.empty());
  const session::Event& diag = finalize->events.front();
  EXPECT_EQ(diag.kind, "diagnostic/provider");
  EXPECT_TRUE(diag.optional);
  auto payload = json::Value::Parse(diag.payload.str());
  ASSERT_TRUE(payload.ok()) << diag.payload.str();
  EXPECT_EQ(payload->Find("requestLimit")->AsInt64().value_or(0), 128);
  EXPECT_EQ(payload->Find("failure")->Find("status")->AsInt64().value_or(0), 429);
  auto requests = payload->Find("requests")->Elements();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Find("status")->AsInt64().value_or(0), 429);
  EXPECT_EQ(finalize->events.back().kind, "turn/end");
}

}  // namespace
}  // namespace tw
