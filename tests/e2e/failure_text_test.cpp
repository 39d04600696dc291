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
