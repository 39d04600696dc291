// The exact texts a headless run shows when it cannot go on, and the lines
// the plain-text output leaves out.

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

TEST_F(RunE2E, FailureTexts) {
  // An unknown model names the role, the reference and what is configured.
  Outcome unknown = Run({"run", "--model", "nope", "hi"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "error: execution_model \"nope\": unknown model \"nope\" (configured: acme); note: defining [[providers]] "
            "replaces the built-in presets, so add a [[providers]] entry for it or use a configured name, or run "
            "`tarnwick setup` to reconfigure\n");
  EXPECT_EQ(server_.request_count(), 0u);

  // A run that fails after it started, with no answer line left open,
  // writes its error line alone, in the text format and in a machine format
  // alike (the latter only on its result line).
  server_.Enqueue(testing::JsonResponse(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"));
  Outcome failed = Run({"run", "hi"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err.rfind("error: ", 0), 0u) << failed.err;
  server_.Enqueue(testing::JsonResponse(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"));
  Outcome json = Run({"run", "--output-format", "json", "hi"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, "");

  // A cut answer is kept and its line ended; the error line follows with
  // no blank line.
  server_.Enqueue(
      StreamResponse(Sse({R"({"choices":[{"delta":{"content":"Partial answer"}}]})"}), testing::StreamEnd::kReset));
  Outcome cut = Run({"run", "hi"});
  EXPECT_EQ(cut.code, 1);
  ASSERT_NE(cut.out.find("Partial answer"), std::string::npos) << cut.out;
  EXPECT_EQ(cut.out.back(), '\n') << cut.out;
  EXPECT_EQ(cut.err.rfind("error: ", 0), 0u) << cut.err;
}

TEST_F(RunE2E, APipedRunShowsNoBareNoticeMarker) {
  ScriptReadThenDone();
  Outcome o = Run({"run", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find("  · \n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("  ! \n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace tw
