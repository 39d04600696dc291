/*
 * Feeds handmade rounds to both trackers and compares the resulting counts, runway, debt and
 * gains. The helpers fill in receipts directly, so no ledger or real tool call is involved.
 * Trackers carry state from round to round, so moving or adding a ScoreRound call changes the
 * expectations after it.
 */
#include "evidence/outcome.h"

#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

Receipt Cmd(std::string command, bool ok) {
  Receipt r;
  r.tool_name = "bash";
  r.command = std::move(command);
  r.success = ok;
  return r;
}

Receipt Read(std::string path, std::string args) {
  Receipt r;
  r.tool_name = "read_file";
  r.args = json::RawMessage(std::move(args));
  r.read = r.success = true;
  r.output_bytes = 5;
  r.paths = {std::move(path)};
  return r;
}

Receipt Write(std::string path) {
  Receipt r;
  r.tool_name = "write_file";
  r.write = r.mutation = r.success = true;
  r.paths = {std::move(path)};
  return r;
}

TEST(OutcomeTest, RunwayFallsAndIsSpentOnce) {
  OutcomeTracker t(std::make_shared<ProgressTracker>());
  // The balance starts at 24 and an empty round costs 4, so the sixth round reaches 0 and the
  // seventh stays there without being spent again.
  const int64_t want[] = {20, 16, 12, 8, 4, 0, 0};
  for (int i = 0; i < 7; ++i) {
    OutcomeSample s = t.ScoreRound({});
    EXPECT_EQ(s.round, i + 1);
    EXPECT_EQ(s.runway, want[i]);
    EXPECT_EQ(s.runway_spent, i == 5) << i;
    EXPECT_EQ(s.runway_dry, i + 1);
  }
  // A null legacy tracker is allowed. The balance goes 24 + 12 - 4 = 32, then 40, then is held at
  // the cap of 40.
  OutcomeTracker d(nullptr);
  EXPECT_EQ(d.ScoreRound({Cmd("go test ./...", true)}).runway, 32);
  EXPECT_EQ(d.ScoreRound({Cmd("go test ./...", true)}).runway, 40);
  EXPECT_EQ(d.ScoreRound({Cmd("go test ./...", true)}).runway, 40);
}

TEST(OutcomeTest, VerificationObjectiveAndRegression) {
  OutcomeTracker t(std::make_shared<ProgressTracker>());
  OutcomeSample r1 = t.ScoreRound({Cmd("pytest", false)});
  EXPECT_EQ(r1.verification, 1);
  EXPECT_EQ(r1.discriminating, 1);
  EXPECT_EQ(r1.exploration, 1);
  EXPECT_EQ(r1.legacy_gain, 2);
  EXPECT_TRUE(r1.local_exec_seen);
  OutcomeSample r2 = t.ScoreRound({Cmd("pytest", true)});
  EXPECT_EQ(r2.objective, 1);
  EXPECT_EQ(r2.exploration, 0);
  EXPECT_EQ(r2.legacy_gain, 2);
  OutcomeSample r3 = t.ScoreRound({Cmd("pytest", false)});
  EXPECT_EQ(r3.regression, 1);
  EXPECT_EQ(r3.exploration, 0);
  EXPECT_EQ(r3.legacy_gain, 2);

  ProgressTracker p;
  EXPECT_EQ(p.ScoreRound({Cmd("make", false)}), 2);
  EXPECT_EQ(p.ScoreRound({Cmd("make", false)}), -2);
}

TEST(OutcomeTest, DebtReadsAndSeed) {
  OutcomeTracker t(std::make_shared<ProgressTracker>());
  // Both writes count as blind, but the name "ab" is too short to be remembered, which the seed
  // and the last command below rely on.
  OutcomeSample w = t.ScoreRound({Write("src/handler.txt"), Write("x/ab")});
  EXPECT_EQ(w.debt_age, 1);
  EXPECT_EQ(w.blind_mutations, 2);
  OutcomeSample r = t.ScoreRound({Read("a.txt", R"({"path":"a.txt"})")});
  EXPECT_EQ(r.exploration, 1);
  EXPECT_EQ(r.debt_age, 2);
  EXPECT_EQ(r.blind_mutations, 2);
  EXPECT_EQ(t.ScoreRound({Read("a.txt", R"({"path":"a.txt"})")}).exploration, 0);
  // The path is known by now, so the one point comes from the changed arguments.
  EXPECT_EQ(t.ScoreRound({Read("a.txt", R"({"path":"a.txt","limit":3})")}).exploration, 1);
  EXPECT_EQ(t.ForkSeed().mutated_bases, std::vector<std::string>{"handler.txt"});
  OutcomeSample e = t.ScoreRound({Cmd("./run-it $X handler.txt", true)});
  EXPECT_EQ(e.discriminating, 1);
  EXPECT_EQ(e.debt_age, 0);
  EXPECT_EQ(e.blind_mutations, 0);
  EXPECT_EQ(t.ScoreRound({Cmd("./run-it $X ab", true)}).discriminating, 0);

  ProgressTracker p;
  for (int i = 0; i < 6; ++i) EXPECT_GT(p.ScoreRound({Read("f" + std::to_string(i), "{}")}), 0);
  // Seventh round in a row without action, so a new file earns nothing. The failed command then
  // resets the run.
  EXPECT_EQ(p.ScoreRound({Read("new", "{}")}), 0);
  EXPECT_EQ(p.ScoreRound({Cmd("ls", false)}), 2);
  EXPECT_EQ(p.ScoreRound({Read("newer", "{}")}), 1);
}

}  // namespace
}  // namespace tw::evidence
