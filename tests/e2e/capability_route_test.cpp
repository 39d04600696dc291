// Capability routing in a real run: a user message that asks for what a
// skill offers reaches the model with the route block in front of it; any
// other message goes unchanged.

#include <string>

#include "harness.h"

namespace tw::e2e {
namespace {

// The content of the last user message of a request.
std::string LastUserMessage(const json::Value& body) {
  std::optional<json::Value> msgs = body.Find("messages");
  std::string out = "<none>";
  for (size_t i = 0; msgs && i < msgs->size(); ++i) {
    const json::Value m = msgs->At(i);
    std::optional<json::Value> role = m.Find("role");
    std::optional<json::Value> content = m.Find("content");
    if (role && role->IsString() && role->AsString() == "user" && content && content->IsString()) {
      out = std::string(content->AsString());
    }
  }
  return out;
}

// The review skill is the built-in one: a skill of the user's that has its
// name is routed only under its qualified name, and this one has no
// triggers of its own.
TEST_F(RunE2E, AReviewRequestIsRoutedToTheReviewSkill) {
  home_.WriteFile("home/.tarnwick/skills/review/SKILL.md",
                  "---\ndescription: Review the change for bugs\n---\n\nRead the diff and list the problems.\n");
  server_.Enqueue(StreamResponse(Sse({Answer("Reviewed."), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));

  Outcome review = Run({"run", "please review my patch"});
  ASSERT_EQ(review.code, 0) << review.out << review.err;
  Outcome hello = Run({"run", "hello"});
  ASSERT_EQ(hello.code, 0) << hello.out << hello.err;
  ASSERT_EQ(server_.request_count(), 2u);

  const std::string routed = LastUserMessage(Body(0));
  const std::string head =
      "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n- skill:review prefer: the user is "
      "asking for review or issue inspection";
  EXPECT_EQ(routed.rfind(head, 0), 0u) << routed;
  const std::string tail =
      "\nPolicy: suggest means consider it; prefer means use it unless clearly unnecessary; require means call it "
      "or report a host-proven unavailable state. Do not treat planner claims about tool unavailability as "
      "facts.\n</capability-route>\n\nplease review my patch";
  ASSERT_GE(routed.size(), tail.size()) << routed;
  EXPECT_EQ(routed.substr(routed.size() - tail.size()), tail) << routed;
  EXPECT_EQ(routed.find("global:review"), std::string::npos) << routed;

  EXPECT_EQ(LastUserMessage(Body(1)), "hello");
}

}  // namespace
}  // namespace tw::e2e
