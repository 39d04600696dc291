#include "goal/machine.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tw::goal {
namespace {

constexpr std::string_view kActive =
    R"({"current":{"id":"g1","revision":2,"objective":"ship it","phase":"active","maxGoalRounds":5,)"
    R"("roundsStarted":1,"createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06.5Z"},)"
    R"("extraKey":{"kept":[1,2]},"version":1})";

TEST(GoalMachineTest, RestoredGoalIsDisarmedAndDisarmKeepsItsRevision) {
  Machine m;
  EXPECT_FALSE(m.Get());
  EXPECT_FALSE(m.Disarm("cancelled"));
  Result<std::optional<View>> v = m.Restore(kActive);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  ASSERT_TRUE(*v);
  EXPECT_EQ((*v)->activation, "disarmed");
  EXPECT_EQ((*v)->stop_reason, "cold-restore");
  EXPECT_EQ((*v)->revision, 2u);
  std::optional<View> d = m.Disarm("  persistence-error ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stop_reason, "persistence-error");
  EXPECT_EQ(d->revision, 2u);
  EXPECT_EQ(m.Get(), d);
  // The stored document comes back with its unknown key, keys sorted.
  Result<std::string> doc = m.Encode();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, R"({"current":{"id":"g1","revision":2,"objective":"ship it","phase":"active","maxGoalRounds":5,)"
                  R"("roundsStarted":1,"createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06.5Z"},)"
                  R"("extraKey":{"kept":[1,2]},"version":1})");
}

TEST(GoalMachineTest, DisarmLeavesAGoalThatIsNotActiveAlone) {
  Machine m;
  ASSERT_TRUE(m.Restore(R"({"version":1,"current":{"id":"g","revision":1,"objective":"o","phase":"paused",)"
                        R"("maxGoalRounds":null,"roundsStarted":0,"createdAt":"2026-01-01T00:00:00Z",)"
                        R"("updatedAt":"2026-01-01T00:00:00Z"}})")
                  .ok());
  std::optional<View> d = m.Disarm("cancelled");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stop_reason, "cold-restore");
}

TEST(GoalMachineTest, RefusedDocumentsLeaveTheMachineAsItWas) {
  struct row {
    std::string doc;
    std::string code;
    std::string message;
  };
  const std::string good_times = R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z")";
  auto goal = [&](std::string members) {
    return R"({"version":1,"current":{"id":"g","revision":1,"objective":"o","roundsStarted":0,)" + members + "}}";
  };
  const std::vector<row> rows = {
      {"not json", "GOAL_UNSUPPORTED_VERSION", "decode goal state: "},
      {R"({"schemaVersion":1,"goal":"x"})", "GOAL_UNSUPPORTED_VERSION", "unsupported goal state version 0"},
      {R"({"version":2,"current":null})", "GOAL_UNSUPPORTED_VERSION", "unsupported goal state version 2"},
      {goal(R"("phase":"active","workDurationMs":-1,)" + good_times), "GOAL_UNSUPPORTED_VERSION",
       "goal state has negative work duration"},
      {goal(R"("phase":"blocked",)" + good_times), "GOAL_INVALID_BLOCK_REASON",
       "blocked goal requires a code and message"},
      {goal(R"("phase":"active","blockedReason":{"code":"c","message":"m"},)" + good_times), "GOAL_UNSUPPORTED_VERSION",
       "non-blocked goal contains blockedReason"},
      {goal(R"("phase":"done",)" + good_times), "GOAL_UNSUPPORTED_VERSION", "unsupported goal phase \"done\""},
      {goal(R"("phase":"active","maxGoalRounds":0,)" + good_times), "GOAL_INVALID_MAX_ROUNDS",
       "max goal rounds must be positive and not below admitted rounds"},
      {goal(R"("phase":"active","createdAt":"2026-01-02T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z")"),
       "GOAL_UNSUPPORTED_VERSION", "goal state has invalid timestamps"},
  };
  for (const row& r : rows) {
    Machine m;
    ASSERT_TRUE(m.Restore(kActive).ok());
    Result<std::optional<View>> v = m.Restore(r.doc);
    ASSERT_FALSE(v.ok()) << r.doc;
    const Error* g = As<Error>(v.error());
    ASSERT_NE(g, nullptr) << r.doc;
    EXPECT_EQ(g->code, r.code) << r.doc;
    EXPECT_EQ(v.error().Message().rfind(r.message, 0), 0u) << v.error().Message();
    ASSERT_TRUE(m.Get());
    EXPECT_EQ(m.Get()->id, "g1");
  }
}

}  // namespace
}  // namespace tw::goal
