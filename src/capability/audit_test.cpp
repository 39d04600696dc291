/*
 * Checks the audit's arithmetic and JSON form by recording a few events and reading a snapshot.
 * The first test compares whole JSON texts, which pins key names and their order; the second reads
 * routing, gate and router counters directly. Names that match nothing are mixed in to show which
 * counters they leave alone.
 */
#include "capability/audit.h"

#include <gtest/gtest.h>

#include "capability/route.h"

namespace tw::capability {
namespace {

TEST(AuditTest, GroupRecordsAsJSONUseTheFieldNames) {
  Audit a;
  a.RecordCapabilityDiscovery("search", 3, 120, true);
  // The unknown action raises no action count, but its amounts add up: 3 + 1 = 4 results and 120 +
  // 1 = 121 bytes.
  a.RecordCapabilityDiscovery("other", 1, 1, false);
  // Unknown source with a trigger, then known source without one: each call raises only one of the
  // two kinds of count, while both add their amounts.
  a.RecordMCPList("elsewhere", "startup", 7, 2, 50);
  a.RecordMCPList("remote", "", 1, 1, 1);
  a.RecordArgumentValidation(true, false, false);
  a.RecordRemoteDispatch();
  a.RecordPhaseMs("provider", 9);
  a.RecordPhaseMs("provider", 0);
  a.RecordPhaseMs("nope", 4);
  AuditSnapshot s = a.Snapshot();
  EXPECT_EQ(*json::Marshal(s.discovery),
            R"({"Lists":0,"Searches":1,"Inspects":0,"ResultCount":4,"ResultBytes":121,"NetworkCalls":1})");
  EXPECT_EQ(*json::Marshal(s.mcp_lists),
            R"({"SharedHost":0,"DiskCache":0,"Remote":1,"DurationMs":8,"ToolCount":3,"SchemaBytes":51,)"
            R"("triggers":{"startup":1}})");
  EXPECT_EQ(*json::Marshal(s.arguments), R"({"Validations":1,"Fail":1,"Skip":0,"RemoteDispatch":1})");
  EXPECT_EQ(*json::Marshal(s.phases), R"({"ProviderWaitMs":9,"ToolExecMs":0,"SubagentWaitMs":0,"UserWaitMs":0,)"
                                      R"("CompactMs":0,"ReviewMs":0})");
  // With no trigger recorded the key is left out, not written as an empty object.
  EXPECT_EQ(*json::Marshal(Audit().Snapshot().mcp_lists),
            R"({"SharedHost":0,"DiskCache":0,"Remote":0,"DurationMs":0,"ToolCount":0,"SchemaBytes":0})");
  EXPECT_EQ(*json::Marshal(s.loop_guard),
            R"({"RepeatFailures":0,"RepeatClarifications":0,"SoftBudgetNudges":0,"BlockedCalls":0})");
  EXPECT_EQ(*json::Marshal(s.tool_exec),
            R"({"Calls":0,"ReadOnly":0,"Parallel":0,"QueueMs":0,"ExecMs":0,"RawBytes":0,"VisibleBytes":0})");
  // The snapshot owns its trigger counts.
  a.RecordMCPList("remote", "startup", 0, 0, 0);
  // The audit itself now holds 2 for this trigger.
  EXPECT_EQ(s.mcp_lists.triggers.at("startup"), 1);
}

TEST(AuditTest, RoutingAndGateCounters) {
  Audit a;
  RouteDecision d;
  // The fourth candidate has an empty policy, hence 4 candidates but a policy sum of 3.
  d.candidates = {{"a", "require", "", {}}, {"b", "prefer", "", {}}, {"c", "suggest", "", {}}, {"d", "", "", {}}};
  a.RecordDecision(d);
  a.RecordRoute(true, false);
  a.RecordGate(true, true, true);
  // RecordGate already counted one recovery per side; this adds a second for prefer alone.
  a.RecordGateRecovery(false, true);
  a.RecordRouterUsage(10, 2, 30, 0.5);
  a.RecordReviewBlock(true);
  a.RecordLoopGuard("soft_budget");
  // The capital letter keeps this from matching, so the count stays at 1.
  a.RecordLoopGuard("Soft_budget");
  a.RecordDecline();
  AuditSnapshot s = a.Snapshot();
  EXPECT_EQ(s.routed_candidates, 4);
  EXPECT_EQ(s.routed_require + s.routed_prefer + s.routed_suggest, 3);
  EXPECT_EQ(s.routes, 1);
  EXPECT_EQ(s.semantic_routes, 1);
  EXPECT_EQ(s.semantic_fallbacks, 0);
  EXPECT_EQ(s.require_missing + s.prefer_missing + s.require_recovered, 3);
  EXPECT_EQ(s.prefer_recovered, 2);
  EXPECT_EQ(s.router_prompt_tokens, 10);
  EXPECT_EQ(s.router_cost, 0.5);
  EXPECT_EQ(s.security_review_blocks, 1);
  EXPECT_EQ(s.review_blocks, 0);
  EXPECT_EQ(s.loop_guard.soft_budget_nudges, 1);
  EXPECT_EQ(s.declines, 1);
}

}  // namespace
}  // namespace tw::capability
