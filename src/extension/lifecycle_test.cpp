/*
 * Checks the transition table, the registry that applies it to components, and the metrics
 * counters. The table test compares every pair of states with a list of its own, so a change to
 * the table has to be repeated here. The registry tests take one component through accepted and
 * refused changes on a fake clock, which makes the recorded instants exact. Within a test the
 * order of calls matters, because error text and diagnostics carry over from step to step.
 */
#include "extension/lifecycle.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tw::extension {
namespace {

TEST(LifecycleTest, TheTableDecidesEveryChange) {
  const std::vector<std::string> states = {"Inactive", "Preparing", "Active", "Draining", "Failed"};
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"Inactive", "Preparing"}, {"Inactive", "Failed"}, {"Preparing", "Active"}, {"Preparing", "Failed"},
      {"Preparing", "Inactive"}, {"Active", "Draining"}, {"Active", "Failed"},    {"Draining", "Inactive"},
      {"Draining", "Failed"},    {"Failed", "Inactive"}, {"Failed", "Preparing"},
  };
  for (const std::string& from : states) {
    for (const std::string& to : states) {
      // Staying in the same state is legal too, so the 25 pairs split into 5 + 11 legal ones and 9
      // refused.
      bool want = from == to;
      for (const auto& [f, t] : allowed) want = want || (f == from && t == to);
      EXPECT_EQ(LegalTransition(from, to), want) << from << " -> " << to;
    }
    EXPECT_FALSE(LegalTransition(from, "active"));
    EXPECT_FALSE(LegalTransition(from, ""));
  }
}

TEST(LifecycleTest, ARefusedTransitionLeavesAnInactiveStatusWithoutInstant) {
  FakeClock clock;
  LifecycleRegistry reg(3, &clock);
  EXPECT_EQ(reg.Generation(), 3u);
  // The id was not passed to Ensure before: the refused call itself creates the status that is
  // read below.
  Error err = reg.Transition("plugin/x", "Active");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "extension: illegal lifecycle transition plugin/x: Inactive -> Active");
  std::optional<ComponentStatus> s = reg.Status("plugin/x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "Inactive");
  EXPECT_EQ(s->generation, 3u);
  EXPECT_EQ(*json::Marshal(*s),
            R"({"id":"plugin/x","state":"Inactive","generation":3,"updatedAt":"0001-01-01T00:00:00Z"})");
  // The refusal comes from the lower-case name; the next call shows that refusals do not block a
  // legal change.
  EXPECT_TRUE(reg.Transition("plugin/x", "active"));
  EXPECT_FALSE(reg.Transition("plugin/x", "Preparing"));
  EXPECT_EQ(reg.Status("plugin/x")->updated_at, Time::FromWallTime(clock.Now()));
  EXPECT_FALSE(reg.Status("unknown"));
}

TEST(LifecycleTest, DetailsBecomeDiagnosticsAndFailuresKeepTheirText) {
  FakeClock clock;
  LifecycleRegistry reg(1, &clock);
  reg.Ensure("tool/a");
  const Time first = reg.Status("tool/a")->updated_at;
  clock.Advance(std::chrono::seconds(1));
  reg.Ensure("tool/a");  // keeps the first status
  // The clock has moved one second, so an equal instant proves that the second Ensure rewrote
  // nothing.
  EXPECT_EQ(reg.Status("tool/a")->updated_at, first);
  reg.Ensure("");
  EXPECT_EQ(reg.All().size(), 1u);

  ASSERT_FALSE(reg.Transition("tool/a", "Preparing", "waiting for mcp"));
  ASSERT_FALSE(reg.Transition("tool/a", "Preparing"));  // same state: allowed, refreshes the instant
  EXPECT_EQ(reg.Status("tool/a")->updated_at, Time::FromWallTime(clock.Now()));
  reg.Fail("tool/a", Error::New("boom"));
  ComponentStatus s = *reg.Status("tool/a");
  EXPECT_EQ(s.state, "Failed");
  EXPECT_EQ(s.error, "boom");
  EXPECT_EQ(s.diagnostics, (std::vector<std::string>{"waiting for mcp", "boom"}));
  ASSERT_FALSE(reg.Transition("tool/a", "Preparing", "retry"));
  // Leaving "Failed" keeps the old error text, while "retry" becomes the third diagnostic.
  s = *reg.Status("tool/a");
  EXPECT_EQ(s.error, "boom");
  EXPECT_EQ(s.diagnostics.size(), 3u);
  // A copy cannot change the registry.
  s.diagnostics.clear();
  EXPECT_EQ(reg.Status("tool/a")->diagnostics.size(), 3u);
  // Failed to Failed is a same-state change and accepted, but an empty error has no text to add.
  reg.Fail("tool/a", Error());
  EXPECT_EQ(reg.Status("tool/a")->state, "Failed");
  EXPECT_EQ(reg.Status("tool/a")->diagnostics.size(), 3u);

  RuntimeStatus rs = reg.StatusReport(nullptr, {});
  EXPECT_EQ(rs.published_generation, 1u);
  EXPECT_EQ(rs.components.size(), 1u);
  EXPECT_FALSE(rs.plan);
  std::string text = *json::Marshal(rs);
  // rfind from position 0 is a prefix test, which leaves the rest of the component unchecked.
  EXPECT_EQ(text.rfind(R"({"publishedGeneration":1,"components":[{"id":"tool/a","state":"Failed")", 0), 0u) << text;
  EXPECT_EQ(text.find("receipts"), std::string::npos);
}

TEST(LifecycleTest, MetricsCountAndAverage) {
  LifecycleMetrics m;
  LifecycleMetricsSnapshot s = m.Snapshot();
  EXPECT_EQ(s.avg_activate_ns, 0u);
  EXPECT_EQ(s.avg_drain_ns, 0u);
  EXPECT_EQ(s.avg_graph_build_ns, 0u);
  EXPECT_EQ(s.avg_plan_diff_ns, 0u);
  m.ObserveDrain(std::chrono::nanoseconds(10));
  m.ObserveDrain(std::chrono::nanoseconds(21));
  m.sidecars_started.fetch_add(2);
  s = m.Snapshot();
  // (10 + 21) / 2 is 15.5, cut to 15 by integer division.
  EXPECT_EQ(s.avg_drain_ns, 15u);
  EXPECT_EQ(s.sidecars_started, 2u);
  EXPECT_EQ(&Metrics(), &Metrics());
}

}  // namespace
}  // namespace tw::extension
