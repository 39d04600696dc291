// What a failed run tells the person on standard error.

#include "tests/e2e/harness.h"

namespace tw {
namespace {

using e2e::Outcome;
using e2e::RunE2E;

TEST_F(RunE2E, ARateLimitedRunSaysWhatToDo) {
  testing::ScriptedResponse limited = testing::JsonResponse(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"x-trace-id", "abc"});
  server_.Enqueue(limited);
  Outcome o = Run({"run", "Hi"});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("acme · Chat Completions: Rate limit reached (HTTP 429): too many requests (TPM/RPM). Slow "
                       "down or try again shortly.\nslow down\nTrace ID: abc"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace tw
