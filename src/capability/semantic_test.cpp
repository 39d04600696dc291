// The semantic router against the chat-completions adapter and the scripted
// SSE server on 127.0.0.1: the request it sends, the picks it merges, the
// cache on a fake clock and the usage it reports.

#include "capability/semantic.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "capability/audit.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "provider/provider.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"

namespace tw::capability {
namespace {

using tw::testing::Sse;
using tw::testing::StreamResponse;

// Leaves auto_use at "suggest" and source unset, so the skill enters the pool by a word match and
// not through the rule for Han text.
Entry skillEntry(std::string name, std::string description, std::string status = "ready") {
  Entry e;
  e.id = "skill:" + name;
  e.kind = "skill";
  e.name = std::move(name);
  e.description = std::move(description);
  e.status = std::move(status);
  e.auto_use = "suggest";
  return e;
}

// The fingerprint is taken from the stored entries, after the move, and forms half of the router's
// cache key.
Catalog catalogOf(std::vector<Entry> entries) {
  Catalog c;
  c.entries = std::move(entries);
  c.fingerprint = catalogFingerprint(c.entries);
  return c;
}

// Connects a router to a scripted server, an event recorder, an audit and a fake clock. The
// starting decision holds two weak candidates, which leaves room for three more below the limit of
// five.
class SemanticRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    router_.provider = *p;
    // The surrounding spaces check that the usage event carries the trimmed name.
    router_.model = " acme/router ";
    router_.sink = recorder_;
    router_.audit = audit_;
    router_.clock = &clock_;
    // All five descriptions contain "deploy", so the status alone keeps f out of the pool.
    catalog_ =
        catalogOf({skillEntry("a", "deploy things"), skillEntry("b", "deploy more"), skillEntry("c", "deploy again"),
                   skillEntry("d", "deploy last"), skillEntry("f", "deploy broken", "failed")});
    decision_.candidates = {{"skill:a", "suggest", "word", catalog_.entries[0]},
                            {"skill:b", "suggest", "word", catalog_.entries[1]}};
  }
  void TearDown() override { server_.Stop(); }

  tw::testing::ScriptedServer server_;
  std::shared_ptr<event::testing::Recorder> recorder_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Audit> audit_ = std::make_shared<Audit>();
  // Lets the test move past cache lifetimes without waiting. Declared before router_, which keeps
  // a pointer to it, so it is destroyed later.
  FakeClock clock_;
  SemanticRouter router_;
  Catalog catalog_;
  RouteDecision decision_;
};

// The reply names four skills behind some prose. Parsing keeps a, b and c; a and b are already in
// the decision, so c alone is added and the total is three. The merge would have had room for d,
// which shows that the limit on picks applies first.
TEST_F(SemanticRouterTest, MergesPicksCachesThemAndReportsUsage) {
  server_.Enqueue(
      StreamResponse(Sse({tw::testing::ChatAnswer(R"(Here: ["skill:a","skill:b","skill:c","skill:d"])"), "[DONE]"})));
  RouteDecision d = router_.RouteSemantic(Background(), "Please DEPLOY it", catalog_, decision_);
  ASSERT_EQ(d.candidates.size(), 3u);
  EXPECT_EQ(d.candidates[2].capability_id, "skill:c");
  EXPECT_EQ(d.candidates[2].policy, "suggest");
  EXPECT_EQ(d.candidates[2].reason, "lightweight semantic match");

  ASSERT_EQ(server_.request_count(), 1u);
  const std::string body = server_.requests()[0].body;
  auto v = json::Value::Parse(body);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->Find("tools"));
  ASSERT_TRUE(v->Find("temperature"));
  // The fallback of -1 makes a temperature that is not a number fail the comparison.
  EXPECT_EQ(v->Find("temperature")->AsDouble().value_or(-1), 0.0);
  auto messages = tw::testing::ChatRequestMessages(body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "user");
  // The task appears in lower case because the prompt is built from the normalised message.
  EXPECT_TRUE(messages[0].second.starts_with(
      "Select up to 3 capability IDs relevant to the user task. Reply with ONLY a JSON array of strings, e.g. "
      "[\"skill:review\"]. If none fit, reply [].\n\nTask:\nplease deploy it\n\nCandidates:\n"
      "- skill:a (skill): deploy things\n"));
  EXPECT_EQ(messages[0].second.find("skill:f"), std::string::npos);

  // The recorder may hold other kinds of event, so usage events are picked out before counting:
  // one model call must give exactly one.
  std::vector<event::Event> usages;
  for (const event::Event& e : recorder_->Events()) {
    if (e.kind == event::Kind::kUsage) usages.push_back(e);
  }
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].usage_source, "capability-router");
  EXPECT_EQ(usages[0].model_ref, "acme/router");
  EXPECT_GT(audit_->Snapshot().router_prompt_tokens, 0);

  // Within five minutes the same message is answered from the cache.
  clock_.Advance(std::chrono::minutes(4));
  // Differs from the first message in case, yet maps to the same key. No second reply is queued,
  // and the request count stays at one.
  RouteDecision again = router_.RouteSemantic(Background(), "please deploy it", catalog_, decision_);
  ASSERT_EQ(again.candidates.size(), 3u);
  EXPECT_EQ(again.candidates[2].reason, "semantic cache hit");
  EXPECT_EQ(server_.request_count(), 1u);

  // A strong candidate means no call at all.
  RouteDecision strong = decision_;
  // "deploy now" has not been asked before and would miss the cache, so the unchanged request
  // count shows that the "prefer" candidate stopped the call.
  strong.candidates[0].policy = "prefer";
  EXPECT_EQ(router_.RouteSemantic(Background(), "deploy now", catalog_, strong).candidates.size(), 2u);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(SemanticRouterTest, BadAnswersLeaveTheDecision) {
  // The reply has no brackets and is not JSON, so parsing fails and the two original candidates
  // come back.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("no idea"), "[DONE]"})));
  RouteDecision d = router_.RouteSemantic(Background(), "deploy", catalog_, decision_);
  EXPECT_EQ(d.candidates.size(), 2u);
  // Nothing was cached: the next turn asks again.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer(R"(["skill:f","skill:a"])"), "[DONE]"})));
  // This reply parses, but f has failed and a is already present, so nothing is added. The count
  // of two requests below proves that the first answer was not stored.
  d = router_.RouteSemantic(Background(), "deploy", catalog_, decision_);
  EXPECT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(server_.request_count(), 2u);
}

// The second row goes through every clean-up step: " a " is trimmed, the repeated a and the empty
// string are skipped, and d falls to the limit of three. An object is rejected, while an empty
// array is a valid answer.
TEST(SemanticPiecesTest, ParseAndPool) {
  struct Case {
    std::string answer;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"  ", {}, false},
      {R"(Sure. [" a ","a","", "b", "c", "d"] done)", {"a", "b", "c"}, true},
      {"[]", {}, true},
      {"{\"x\":1}", {}, false},
  };
  for (const Case& c : cases) {
    auto got = parseSemanticIDs(c.answer);
    EXPECT_EQ(got.ok(), c.ok) << c.answer;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(parseSemanticIDs("").error().Message(), "empty semantic response");
  EXPECT_TRUE(parseSemanticIDs("nope").error().Message().starts_with("invalid semantic JSON: "));

  // Its text shares no word with the messages below, so it can enter the pool only as a built-in
  // skill under a Han message.
  Entry builtin = skillEntry("helper", "x");
  builtin.source = "builtin";
  Entry tool;
  tool.id = "tool:deploy";
  // A plain tool is not a kind the pool accepts, even though its name matches the message.
  tool.kind = "tool";
  tool.name = "deploy";
  tool.status = "ready";
  Entry off = skillEntry("off", "deploy");
  off.auto_use = "off";
  std::vector<Entry> entries = {builtin, tool, off, skillEntry("d", "deploy")};
  // Only d is left: "to" is too short to count, and the plain tool and the switched-off skill are
  // excluded despite matching "deploy".
  EXPECT_EQ(semanticPool("to deploy", entries).size(), 1u);
  EXPECT_TRUE(semanticPool("go on", entries).empty());
  // The message matches no text. The built-in helper gets in through the Han rule, whereas d, a
  // "suggest" skill without that source, does not.
  EXPECT_EQ(semanticPool("帮我部署", entries).size(), 1u);
  EXPECT_TRUE(containsHan("x中"));
  EXPECT_FALSE(containsHan("plain"));
}

}  // namespace
}  // namespace tw::capability
