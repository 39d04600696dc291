/*
 * Checks the report's facts against ledgers filled by hand. Three helpers build the receipts of a
 * file write, a shell command and an update_goal call, and the order of the Record calls stands
 * for time. The tests vary that order to show which run, review or claim counts as the latest.
 * Several record more and build the report again, since BuildFacts keeps nothing between calls.
 */
#include "completion/completion.h"

#include <gtest/gtest.h>

#include "evidence/evidence.h"

namespace tw::completion {
namespace {

evidence::Receipt write(std::string path, bool success = true) {
  evidence::Receipt r;
  r.tool_name = "write_file";
  r.success = success;
  r.write = true;
  r.paths = {std::move(path)};
  return r;
}

// Success and exit code are set separately, so a test can make them disagree.
evidence::Receipt shell(std::string command, bool success, std::optional<int64_t> exit = 0) {
  evidence::Receipt r;
  r.tool_name = "bash";
  r.success = success;
  r.command = std::move(command);
  r.exit_code = exit;
  // Reads r.command because the parameter has been moved from by now.
  r.tool_call_id = "call_" + r.command;
  return r;
}

evidence::Receipt goal(std::string args) {
  evidence::Receipt r;
  r.tool_name = "update_goal";
  r.success = true;
  r.args = json::RawMessage(std::move(args));
  return r;
}

TEST(BuildFacts, EmptyAndAbsentLedgers) {
  evidence::Ledger empty;
  // The casts give both list elements one type; a bare nullptr beside a pointer would leave the
  // list's type undeducible.
  for (const evidence::Ledger* l :
       {static_cast<const evidence::Ledger*>(nullptr), static_cast<const evidence::Ledger*>(&empty)}) {
    Report r = BuildFacts(l, "/ws", {});
    EXPECT_EQ(r.assessment_kind, "facts");
    EXPECT_EQ(r.verdict, Verdict::kUnknown);
    EXPECT_EQ(r.mutations, 0);
    EXPECT_TRUE(r.changes.empty());
    EXPECT_TRUE(r.verifications.empty());
    EXPECT_TRUE(r.gaps.empty());
  }
}

TEST(BuildFacts, ScratchWritesAreNoChangesButOutsideWritesAre) {
  evidence::Ledger l;
  l.Record(write("/scratchroot/tmp.txt"));
  l.Record(write("/elsewhere/out.txt"));
  l.Record(write("/ws/a.go"));
  l.Record(write("/ws/a.go"));
  Report r = BuildFacts(&l, "/ws", {"/scratchroot"});
  // Mutations count receipts and changes count paths. Of four writes one is scratch, which leaves
  // 3 mutations, and the two writes to a.go share one change.
  EXPECT_EQ(r.mutations, 3);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_EQ(r.changes[0].path, "/elsewhere/out.txt");
  EXPECT_EQ(r.changes[1].path, "/ws/a.go");
  EXPECT_FALSE(r.changes[1].reviewed);
  EXPECT_EQ(r.Summary(), "2 changes, 0 checks");
}

TEST(BuildFacts, ReviewedAfterTheLatestWrite) {
  evidence::Ledger l;
  l.Record(write("/ws/a.go"));
  evidence::Receipt read;
  read.tool_name = "read_file";
  read.success = true;
  read.read = true;
  read.paths = {"/ws/a.go"};
  l.Record(read);
  Report r = BuildFacts(&l, "/ws", {});
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_TRUE(r.changes[0].reviewed);
  // A second write makes the earlier read too old, so the same path falls back to not reviewed.
  l.Record(write("/ws/a.go"));
  r = BuildFacts(&l, "/ws", {});
  EXPECT_FALSE(r.changes[0].reviewed);
}

TEST(BuildFacts, LatestRunOfACommandAndStaleness) {
  struct Case {
    const char* name;
    bool write_between;
    bool write_after;
    bool want_stale;
  };
  // In "between" the order is failed run 0, write 1, passing run 2, and the run is newer than the
  // write. In "after" it is failed run 0, passing run 1, write 2, so the passing run is stale.
  // Both runs share one entry, and the first failure leaves no trace.
  for (const Case& c :
       {Case{"plain", false, false, false}, Case{"between", true, false, false}, Case{"after", false, true, true}}) {
    evidence::Ledger l;
    l.Record(shell("go test ./...", false, 1));
    if (c.write_between) l.Record(write("/ws/a.go"));
    l.Record(shell("go test ./...", true, 0));
    if (c.write_after) l.Record(write("/ws/a.go"));
    Report r = BuildFacts(&l, "/ws", {});
    ASSERT_EQ(r.verifications.size(), 1u) << c.name;
    EXPECT_TRUE(r.verifications[0].passed) << c.name;
    EXPECT_EQ(r.verifications[0].stale, c.want_stale) << c.name;
    EXPECT_EQ(r.verifications[0].command, "go test ./...");
  }
}

TEST(BuildFacts, VerificationTags) {
  evidence::Ledger l;
  evidence::Receipt not_run = shell("go test ./...", true);
  not_run.verification = "not_run";
  l.Record(not_run);
  Report r = BuildFacts(&l, "/ws", {});
  EXPECT_TRUE(r.verifications.empty());
  evidence::Receipt failed = shell("go test ./...", true, 0);
  // The tag outweighs a successful receipt with exit code 0.
  failed.verification = "failed";
  l.Record(failed);
  r = BuildFacts(&l, "/ws", {});
  ASSERT_EQ(r.verifications.size(), 1u);
  EXPECT_FALSE(r.verifications[0].passed);
}

TEST(BuildFacts, ClaimsAndGaps) {
  evidence::Ledger l;
  l.Record(shell("go vet ./...", false, 2));
  l.Record(shell("go test ./...", true));
  l.Record(write("/ws/a.go"));
  // Four items are claimed, one of them blank and dropped. "make check" has no run. "go vet"
  // failed and also came before the write, but the failure is named first. "go test" passed at
  // position 1, before the write at 2. The spaces round "go vet" are trimmed, or it would not
  // match its run.
  l.Record(goal(
      R"({"completion":{"verified":["make check"," go vet ./... ","go test ./...",""],"unverified":["docs"],"risks":["r1"]}})"));
  Report r = BuildFacts(&l, "/ws", {});
  ASSERT_EQ(r.gaps.size(), 4u);
  EXPECT_EQ(r.gaps[0].detail, "make check \u2014 claimed as verification, but no run of it was recorded");
  EXPECT_EQ(r.gaps[1].detail, "go vet ./... \u2014 claimed as verification, but its last run failed");
  EXPECT_EQ(r.gaps[2].detail, "go test ./... \u2014 claimed as verification, but it last ran before the latest change");
  EXPECT_EQ(r.gaps[3].kind, GapKind::kDeclaredUnverified);
  EXPECT_EQ(r.gaps[3].detail, "docs");
  EXPECT_EQ(r.risks, std::vector<std::string>{"r1"});
  EXPECT_EQ(r.GapKinds(), (std::vector<std::string>{"unbacked_claim", "declared_unverified"}));

  // Arguments that do not decode keep the claim; a later call without a
  // completion member empties it.
  l.Record(goal(R"({"completion":{"verified":"not a list"}})"));
  EXPECT_EQ(BuildFacts(&l, "/ws", {}).claimed.unverified, std::vector<std::string>{"docs"});
  l.Record(goal(R"({"status":"active"})"));
  Report after = BuildFacts(&l, "/ws", {});
  EXPECT_TRUE(after.claimed.Empty());
  EXPECT_TRUE(after.gaps.empty());
}

TEST(Names, VerdictsAndGapKinds) {
  EXPECT_EQ(String(Verdict::kPartial), "partial");
  // 9 and, below, 8 lie just outside the named values, as a cast from stored data could.
  EXPECT_EQ(String(static_cast<Verdict>(9)), "unknown");
  EXPECT_EQ(String(GapKind::kUnreviewedChange), "unreviewed_change");
  EXPECT_EQ(String(static_cast<GapKind>(8)), "unknown");
}

}  // namespace
}  // namespace tw::completion
