/*
 * Drives a Ledger through seeding, outcome changes and reminders, and reads the result back
 * through Get, Snapshot and CheckFinalGate. Each test builds its own ledger, so nothing carries
 * over between them. The gate tests rely on call order: it reports required capabilities before
 * preferred ones, and a reminder changes what it says next.
 */
#include "capability/ledger.h"

#include <gtest/gtest.h>

namespace tw::capability {
namespace {

RouteCandidate cand(std::string id, std::string policy, std::string reason = "routed") {
  return RouteCandidate{std::move(id), std::move(policy), std::move(reason), {}};
}

// Two candidates with one id merge into a single record: "suggest" then "require" leaves
// "require", and the reason of the stronger one comes with it. Get trims the id it is given.
TEST(LedgerTest, SeedingKeepsTheStrongestPolicyAndTheOutcome) {
  Ledger l;
  l.SeedCandidates({cand("X", "suggest", "first"), cand("X", "require", "second")}, false, true);
  ASSERT_EQ(l.Snapshot().size(), 1u);
  EXPECT_EQ(l.Get(" X ")->policy, "require");
  EXPECT_EQ(l.Get("X")->reason, "second");
  EXPECT_EQ(l.Get("X")->outcome, "pending");
  l.MarkSucceeded("X");
  // Seeding again must not put a finished capability back to "pending".
  l.SeedCandidates({cand("X", "require")}, false, true);
  EXPECT_EQ(l.Get("X")->outcome, "succeeded");
}

TEST(LedgerTest, Transitions) {
  struct Case {
    std::string from;
    std::string to;
    std::string want;
  } cases[] = {
      {"pending", "invoked", "invoked"},          {"failed", "succeeded", "succeeded"},
      {"succeeded", "failed", "succeeded"},       {"succeeded", "unavailable", "unavailable"},
      {"declined", "succeeded", "succeeded"},     {"declined", "invoked", "declined"},
      {"unavailable", "declined", "unavailable"}, {"invoked", "declined", "declined"},
  };
  for (const Case& c : cases) {
    Ledger l;
    l.SeedCandidates({cand("X", "prefer")}, false, false);
    // Each record starts as "pending", so the starting state is itself reached by a transition;
    // only "declined" gets a decline reason.
    l.setOutcome("X", c.from, "", c.from == "declined" ? "no" : "");
    l.setOutcome("X", c.to, "why", "");
    EXPECT_EQ(l.Get("X")->outcome, c.want) << c.from << " -> " << c.to;
    // The failure reason is stored even where the outcome is refused, as in succeeded -> failed.
    EXPECT_EQ(l.Get("X")->failure_reason, "why");
  }
  Ledger l;
  // Marking an id that was never seeded creates its record, with the policy "suggest".
  l.MarkSucceeded("S");
  l.MarkFailed("S", "later");
  EXPECT_EQ(l.Get("S")->outcome, "succeeded");
  EXPECT_EQ(l.Get("S")->policy, "suggest");
  EXPECT_EQ(l.Get("S")->failure_reason, "later");
  EXPECT_NE(l.Get("S")->invoked_at, std::chrono::system_clock::time_point{});
  EXPECT_EQ(l.CheckFinalGate(), GateFailure{});
}

TEST(LedgerTest, DeclineNeedsAReason) {
  Ledger l;
  l.SeedCandidates({cand("X", "require")}, false, false);
  // A reason of blanks counts as empty, and the refused call leaves the outcome alone.
  Error err = l.MarkDeclined("X", "  ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "decline reason must be non-empty");
  EXPECT_EQ(l.Get("X")->outcome, "pending");
  EXPECT_FALSE(l.MarkDeclined("X", " not needed "));
  EXPECT_EQ(l.Get("X")->declined_reason, "not needed");
  // Declining does not satisfy a "require" policy, so X still blocks the gate.
  GateFailure g = l.CheckFinalGate();
  EXPECT_EQ(g.reason, "required capabilities not successfully invoked: X");
  EXPECT_EQ(g.require_ids, std::vector<std::string>{"X"});
}

TEST(LedgerTest, FinalGateStages) {
  Ledger l;
  l.SeedCandidates({cand("A", "require"), cand("B", "require"), cand("P", "prefer"), cand("S", "suggest")}, false,
                   false);
  l.MarkUnavailable("A", "server off");
  // An empty detail still leaves its separator, hence the "B: " at the end of the message.
  l.MarkUnavailable("B", "");
  GateFailure g = l.CheckFinalGate();
  EXPECT_EQ(g.reason, "required capabilities unavailable (host-proven): A: server off; B: ");
  EXPECT_TRUE(g.unavailable_ok);
  l.MarkSucceeded("A");
  l.MarkSucceeded("B");
  g = l.CheckFinalGate();
  EXPECT_EQ(g.reason,
            "preferred capabilities not yet used; call them or use_capability(action=\"decline\", reason=...): P");
  EXPECT_TRUE(g.prefer_remind);
  EXPECT_EQ(g.prefer_ids, std::vector<std::string>{"P"});
  // Unlike Get, MarkReminded takes the id exactly as passed, so " P " does not count as a reminder
  // for P.
  l.MarkReminded(" P ");
  EXPECT_TRUE(l.CheckFinalGate().prefer_remind);
  l.MarkReminded("P");
  g = l.CheckFinalGate();
  EXPECT_EQ(g.reason,
            "preferred capabilities still unused after reminder; call them or decline with a non-empty reason: P");
  EXPECT_FALSE(g.prefer_remind);
  ASSERT_FALSE(l.MarkDeclined("P", "not useful"));
  EXPECT_TRUE(l.CheckFinalGate().reason.empty());
  l.Reset();
  EXPECT_TRUE(l.Snapshot().empty());
}

}  // namespace
}  // namespace tw::capability
