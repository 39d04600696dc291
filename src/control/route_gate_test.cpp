// The planner route gate: tables of turns and the route and reason each gets.

#include "control/route_gate.h"

#include <string>
#include <vector>

#include "base/context.h"
#include "control/compose.h"
#include "gtest/gtest.h"

namespace tw::control {
namespace {

// Checks the gate by table: each row pairs a text with the route and reason it must get, and
// ExpectRoutes runs DecidePlannerRoute on it under one context. The first test uses a bare
// context, so the words alone decide; the second attaches metadata and shows which facts outrank
// the words. The last two tests call the lexical helpers directly.
struct row {
  std::string text;
  std::string route;
  std::string reason;
};

// EXPECT rather than ASSERT lets the later rows run after a mismatch, and the streamed text names
// the row that failed.
void ExpectRoutes(const Context& ctx, const std::vector<row>& rows) {
  for (const row& r : rows) {
    agent::PlannerDecision d = DecidePlannerRoute(ctx, r.text);
    EXPECT_EQ(d.Route, r.route) << r.text;
    EXPECT_EQ(d.Reason, r.reason) << r.text;
  }
}

// Near pairs mark the limits of each rule. "ok" is a short reply, but "ok, fix the tests" carries
// work and falls to default_executor; "no need to" before the approval phrase turns
// plan_for_approval into plan_and_execute; a quoted "plan only" is ignored.
TEST(DecidePlannerRoute, TheTextsOfAPersonsTurn) {
  const std::string ex = "executor_only";
  ExpectRoutes(Background(),
               {
                   {"ok", ex, "short_reply"},
                   {"好的", ex, "short_reply"},
                   {"2", ex, "short_reply"},
                   {"B.", ex, "short_reply"},
                   {"选2", ex, "short_reply"},
                   {"choose option b", ex, "short_reply"},
                   {"继续吧", ex, "short_reply"},
                   {"ok, fix the tests", ex, "default_executor"},
                   {"continue the migration", ex, "default_executor"},
                   {"Thanks!", ex, "conversation"},
                   {"谢谢。", ex, "conversation"},
                   {"thanks, now fix it", ex, "default_executor"},
                   {"   ", ex, "conversation"},
                   {"/review main.cpp", ex, "slash_command"},
                   {"Give me a plan only", "plan_only", "user_plan_only"},
                   {"plan first then implement the cache", "plan_and_execute", "user_plan_and_execute"},
                   {"请先出方案再执行", "plan_and_execute", "user_plan_and_execute"},
                   {"Draft a plan and wait for my approval", "plan_for_approval", "user_plan_for_approval"},
                   {"Draft a plan, no need to wait for my approval", "plan_and_execute", "user_plan_and_execute"},
                   {"不要修改代码，先给我方案", "plan_only", "user_plan_only"},
                   {"summarise the text \"plan only\" from the doc", ex, "default_executor"},
                   {"Just do it", ex, "user_direct"},
                   {"don't plan, just fix it", ex, "user_direct"},
                   {"I don't plan to change the API, just tell me what it does", ex, "default_executor"},
                   {"fix it", ex, "default_executor"},
               });
}

TEST(DecidePlannerRoute, TheTurnsMetadata) {
  const std::string ex = "executor_only";
  plannerTurnMetadata plan;
  plan.ExplicitPlanMode = true;
  // Plan mode outranks the wording: the same text gets plan_for_approval under the bare context
  // above.
  ExpectRoutes(WithPlannerTurnMetadata(Background(), plan),
               {{"Draft a plan and wait for my approval", ex, "explicit_plan_mode"}});
  // Plan mode is also recognised without metadata, from the notice at the head of the input.
  ExpectRoutes(Background(), {{std::string(kPlanModeNotice) + "\n\nadd a cache", ex, "explicit_plan_mode"}});
  plannerTurnMetadata synthetic;
  synthetic.Synthetic = true;
  ExpectRoutes(WithPlannerTurnMetadata(Background(), synthetic), {{"Give me a plan only", ex, "synthetic"}});
  plannerTurnMetadata goal;
  goal.ExplicitGoalStart = true;
  // A goal start is weaker than a direct request, so "Just do it" keeps user_direct.
  ExpectRoutes(WithPlannerTurnMetadata(Background(), goal),
               {{"Start pursuing the active goal now.", "plan_and_execute", "explicit_goal_start"},
                {"Just do it", ex, "user_direct"}});
  plannerTurnMetadata talk;
  talk.HasConversationContext = true;
  // Earlier conversation turns a vague "fix it" into a continuation, while naming a file, with or
  // without "@", puts it back on default_executor.
  ExpectRoutes(WithPlannerTurnMetadata(Background(), talk), {{"fix it", ex, "context_continuation"},
                                                             {"修一下", ex, "context_continuation"},
                                                             {"fix it in utils.py", ex, "default_executor"},
                                                             {"fix it like @main.cpp says", ex, "default_executor"}});
  // The person's own words decide, not the composed input.
  talk.UserText = "  ok ";
  // The spaces around "ok" in UserText do not stop it being a short reply.
  ExpectRoutes(WithPlannerTurnMetadata(Background(), talk), {{"<goal>x</goal>\n\nok", ex, "short_reply"}});
}

TEST(PlannerDirectiveText, QuotesBecomeSpaces) {
  struct quoted {
    std::string in;
    std::string out;
  };
  // The quote marks are blanked too: "plan only" is 9 characters and its quotes make 11. An
  // escaped backtick does not close its span, and an apostrophe inside a word opens none. Curly
  // quotes take three bytes each in UTF-8 but become one space each, so the output can have fewer
  // bytes than the input.
  for (const quoted& q : std::vector<quoted>{
           {"say \"plan only\" now", "say " + std::string(11, ' ') + " now"},
           {"a `x\\`y` b", "a " + std::string(6, ' ') + " b"},
           {"don't 'plan only' it", "don't " + std::string(11, ' ') + " it"},
           {"\u201cplan\u201d x", std::string(6, ' ') + " x"},
           {"it's fine", "it's fine"},
       }) {
    EXPECT_EQ(PlannerDirectiveText(q.in), q.out) << q.in;
  }
}

// Chinese is written without spaces between words, so 重构 has to match inside a longer run, whereas
// "plan" must not match "planning". A term that is only a space matches nothing.
TEST(PlannerTermContained, WordsAndSubstrings) {
  EXPECT_TRUE(PlannerTermContained("please run it", "run"));
  EXPECT_FALSE(PlannerTermContained("running", "run"));
  EXPECT_TRUE(PlannerTermContained("an e2e test", "e2e"));
  EXPECT_FALSE(PlannerTermContained("e2etest", "e2e"));
  EXPECT_FALSE(PlannerTermContained("planning", "plan"));
  EXPECT_TRUE(PlannerTermContained("先重构一下", "重构"));
  EXPECT_TRUE(PlannerTermContained("an end-to-end run", "end-to-end"));
  EXPECT_FALSE(PlannerTermContained("anything", " "));
}

}  // namespace
}  // namespace tw::control
