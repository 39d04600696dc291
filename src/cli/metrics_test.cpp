// The run metrics sink: what it counts, the partial snapshots it keeps at
// most every interval, and the final file that replaces them.

#include "cli/metrics.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/json.h"
#include "capability/audit.h"
#include "capability/route.h"
#include "event/event.h"
#include "evidence/audit.h"
#include "provider/usage.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// Reads all bytes in binary mode, so line ends are compared as written. A file that can't be
// opened gives an empty string, with no failure raised at this point.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses EXPECT because an ASSERT macro can't stand in a function that returns a value. On bad text
// the test is marked as failed and goes on with a default Value.
json::Value parse(const std::string& text) {
  Result<json::Value> v = json::Value::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Without a currency the event carries no cost quote, which is how the tests make an unpriced
// step. No source is set; the first test expects such events under "executor".
event::Event usage(int64_t prompt, int64_t completion, std::string currency = "", double amount = 0) {
  event::Event e;
  e.kind = event::Kind::kUsage;
  auto u = std::make_shared<provider::Usage>();
  u->prompt_tokens = prompt;
  u->completion_tokens = completion;
  e.usage = u;
  if (!currency.empty()) {
    auto q = std::make_shared<billing::CostQuote>();
    q->original = billing::MoneyOf(billing::NewAmountFromFloat(amount), currency);
    q->selected = q->original;
    // The quote itself is complete, so an incomplete cost in a test must come from another step.
    q->cost_complete = true;
    e.cost_quote = q;
  }
  return e;
}

// A non-empty err makes the result count as a failure, and a non-empty parent makes it count as a
// subagent's call.
event::Event toolResult(std::string name, std::string err = "", std::string parent = "") {
  event::Event e;
  e.kind = event::Kind::kToolResult;
  e.tool.name = std::move(name);
  e.tool.err = std::move(err);
  e.tool.parent_id = std::move(parent);
  e.tool.duration_ms = 5;
  return e;
}

TEST(MetricsTest, CountsAndCurrencies) {
  // With no inner sink and no partial path the sink only counts in memory.
  metricsSink sink(nullptr, "");
  RunMetrics empty = sink.Snapshot();
  json::Value none = parse(encodeRunMetrics(empty));
  EXPECT_EQ(none.Find("steps")->NumberText(), "0");
  EXPECT_EQ(none.Find("currency")->AsString(), "");
  EXPECT_FALSE(none.Find("cost_complete")->AsBool());
  // The six capability groups are written even when all their counters are zero, whereas the maps
  // keyed by tool name are left out while empty.
  for (const char* key : {"capability_discovery", "capability_arguments", "capability_loop_guard",
                          "capability_mcp_lists", "capability_tool_exec", "capability_phases"}) {
    EXPECT_TRUE(none.Find(key).has_value()) << key;
  }
  EXPECT_FALSE(none.Find("tool_calls_by_name").has_value());

  // An unpriced first step keeps the cost incomplete; a second currency
  // resets the sum, a third step starts it again.
  sink.Emit(usage(10, 1));
  sink.Emit(usage(10, 1, "USD", 0.5));
  EXPECT_FALSE(sink.Snapshot().cost_complete);
  EXPECT_DOUBLE_EQ(sink.Snapshot().cost, 0.5);
  // The 2 CNY that cause the reset are not carried over: the cost is 0 after this event, and the
  // next 3 CNY bring it to 3, not 5.
  sink.Emit(usage(10, 1, "CNY", 2));
  EXPECT_EQ(sink.Snapshot().cost, 0);
  EXPECT_EQ(sink.Snapshot().currency, "");
  sink.Emit(usage(10, 1, "CNY", 3));
  RunMetrics m = sink.Snapshot();
  EXPECT_DOUBLE_EQ(m.cost, 3);
  EXPECT_EQ(m.currency, "CNY");
  EXPECT_EQ(m.steps, 4);
  EXPECT_EQ(m.prompt_tokens, 40);
  EXPECT_EQ(m.usage_by_source["executor"].calls, 4);
  // The reset touches only the single-currency sum; USD and CNY both keep a total of their own.
  EXPECT_EQ(m.original_totals.size(), 2u);

  // A result without a tool name is counted under "unknown".
  sink.Emit(toolResult(""));
  sink.Emit(toolResult("bash", "exit 1", "call_parent"));
  // Depths 1, 2 and 3 give two nested runs, since depth 1 is not nested. All three change the same
  // path, which counts as one duplicate path however often it repeats.
  for (int i = 0; i < 3; ++i) {
    evidence::DelegationAudit a;
    a.depth = i + 1;
    a.mutation_paths = {"src/a.cpp"};
    a.mutations = 1;
    sink.RecordDelegationAudit(a);
  }
  sink.RecordProtocolRecovery({"missing_reasoning_retry_attempted"});
  sink.RecordProtocolRecovery({"something_else"});
  m = sink.Snapshot();
  EXPECT_EQ(m.tool_calls, 2);
  EXPECT_EQ(m.tool_failures, 1);
  EXPECT_EQ(m.subagent_tool_calls, 1);
  EXPECT_EQ(m.tool_calls_by_name["unknown"], 1);
  EXPECT_EQ(m.tool_failures_by_name["bash"], 1);
  EXPECT_EQ(m.subagent_runs, 3);
  EXPECT_EQ(m.subagent_nested_runs, 2);
  EXPECT_EQ(m.duplicate_work_paths, 1);
  // No usage event came after the check for 4 steps, so the fifth step comes from the tool
  // results, audits or recoveries recorded in between.
  EXPECT_EQ(m.steps, 5);
  json::Value all = parse(encodeRunMetrics(m));
  // The encoded key differs from the recorded kind: "missing_reasoning_retry_attempted" appears as
  // "missing_reasoning_retries". A kind that was not recorded gets no key.
  EXPECT_EQ(all.Find("missing_reasoning_retries")->NumberText(), "1");
  EXPECT_FALSE(all.Find("missing_reasoning_detected").has_value());

  metricsSink many(nullptr, "");
  // 100 priced events leave 64 quotes, so the kept list is bounded and a long run can't grow the
  // record without limit.
  for (int i = 0; i < 100; ++i) many.Emit(usage(1, 1, "USD", 0.01));
  EXPECT_EQ(many.Snapshot().cost_quotes.size(), 64u);
}

TEST(MetricsTest, PartialSnapshotsAndFinalFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/m.json";
  auto now = std::chrono::steady_clock::time_point{};
  // The clock reads `now` by reference, so the test moves time by changing the variable and never
  // has to sleep.
  metricsSink sink(nullptr, path + ".partial", std::chrono::seconds(2), [&] { return now; });
  sink.Emit(toolResult("a"));  // the first event always writes
  json::Value first = parse(slurp(path + ".partial"));
  EXPECT_FALSE(first.Find("complete")->AsBool());
  EXPECT_EQ(first.Find("tool_calls")->NumberText(), "1");
  // One second after the first write is less than the two-second interval, so "b" is counted in
  // memory while the file still says 1.
  now += std::chrono::seconds(1);
  sink.Emit(toolResult("b"));
  EXPECT_EQ(parse(slurp(path + ".partial")).Find("tool_calls")->NumberText(), "1");
  // Exactly two seconds after the last write is already due. The file goes from 1 to 3 because the
  // snapshot holds the whole record, including "b".
  now += std::chrono::seconds(1);
  sink.Emit(toolResult("c"));
  EXPECT_EQ(parse(slurp(path + ".partial")).Find("tool_calls")->NumberText(), "3");

  // Snapshot returns a copy, so setting the outcome and arm here does not change the sink's own
  // record.
  RunMetrics m = sink.Snapshot();
  m.outcome = "success";
  m.arm = "full";
  ASSERT_FALSE(writeMetrics(path, m));
  json::Value done = parse(slurp(path));
  EXPECT_TRUE(done.Find("complete")->AsBool());
  EXPECT_EQ(done.Find("outcome")->AsString(), "success");
  EXPECT_EQ(::access((path + ".partial").c_str(), F_OK), -1);
  // rfind from position 0 returns 0 only when the text starts with this prefix. It pins the
  // indentation and the first key, which parsing would not notice.
  EXPECT_EQ(slurp(path).rfind("{\n  \"prompt_tokens\": 0,\n", 0), 0u);
}

TEST(MetricsTest, TheCapabilityAuditReachesEveryCounter) {
  capability::Audit audit;
  capability::RouteDecision d;
  // One "prefer" and one "suggest" candidate make the total 2 while each split counter is 1, so a
  // mix-up between total and split would show.
  d.candidates.push_back(capability::RouteCandidate{"skill:review", "prefer", "r", {}});
  d.candidates.push_back(capability::RouteCandidate{"skill:lint", "suggest", "r", {}});
  audit.RecordRoute(true, false);
  audit.RecordDecision(d);
  audit.RecordDecline();
  audit.RecordGate(true, false, true);
  audit.RecordReviewBlock(true);
  audit.RecordRouterUsage(100, 5, 30, 0.5);
  audit.RecordCapabilityDiscovery("search", 3, 120, false);
  audit.RecordLoopGuard("soft_budget");
  audit.RecordMCPList("remote", "list_changed", 0, 4, 200);
  RunMetrics m;
  m.MergeCapabilityAudit(&audit);
  // Merging null after the real audit must leave the counters as they are; the values of 1 below
  // would reveal a second merge.
  m.MergeCapabilityAudit(nullptr);
  json::Value v = parse(encodeRunMetrics(m));
  struct Case {
    std::string key;
    int64_t want;
  } flat[] = {
      {"capability_routes", 1},
      {"capability_routed_candidates", 2},
      {"capability_routed_prefer", 1},
      {"capability_routed_suggest", 1},
      {"capability_declines", 1},
      {"capability_semantic_routes", 1},
      {"capability_require_missing", 1},
      {"capability_require_recovered", 1},
      {"capability_security_review_blocks", 1},
      {"capability_router_latency_ms", 30},
  };
  for (const Case& c : flat) {
    // ASSERT stops the test before the next line dereferences a missing key.
    ASSERT_TRUE(v.Find(c.key)) << c.key;
    EXPECT_EQ(v.Find(c.key)->AsInt64().value(), c.want) << c.key;
  }
  // The router's tokens are counted from its usage events, not twice.
  EXPECT_FALSE(v.Find("capability_router_prompt_tokens"));
  EXPECT_EQ(v.Find("capability_discovery")->Find("Searches")->AsInt64().value(), 1);
  EXPECT_EQ(v.Find("capability_discovery")->Find("ResultBytes")->AsInt64().value(), 120);
  EXPECT_EQ(v.Find("capability_loop_guard")->Find("SoftBudgetNudges")->AsInt64().value(), 1);
  json::Value lists = *v.Find("capability_mcp_lists");
  EXPECT_EQ(lists.Find("Remote")->AsInt64().value(), 1);
  EXPECT_EQ(lists.Find("SchemaBytes")->AsInt64().value(), 200);
  // The triggers live in a separate map of the record but are encoded as an object inside
  // "capability_mcp_lists".
  EXPECT_EQ(lists.Find("triggers")->Find("list_changed")->AsInt64().value(), 1);
}

}  // namespace
}  // namespace tw::cli
