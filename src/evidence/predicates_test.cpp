/*
 * Checks review report parsing, the ledger's questions about past receipts, and the rules for
 * which shell commands show a file's content. Receipts go through ReceiptFromToolCall, so paths
 * and flags are derived from tool name and JSON arguments as for a real call. A ledger numbers its
 * receipts from 0 in the order of Record calls, and the marks passed to the "After" methods are
 * such indexes, so an inserted Record shifts the expectations below it.
 */
#include "base/strings.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "evidence/review.h"
#include "evidence/verification.h"
#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

// A receipt as the pipeline builds it; reading tools declare themselves
// read-only.
Receipt Call(std::string tool, std::string args, bool ok = true) {
  bool read_only = tool == "read_file" || tool == "ls" || tool == "grep";
  return ReceiptFromToolCall(tool, args, ok, read_only);
}

// Output size is set by hand because it isn't part of the arguments. It defaults to a value above
// 0, since a command without output can't prove that content was shown. Quoting keeps the
// arguments valid JSON when the command holds quotes or backslashes.
Receipt Shell(std::string command, int64_t output_bytes = 10) {
  Receipt r = Call("bash", "{\"command\":" + json::Quote(command) + "}");
  r.output_bytes = output_bytes;
  return r;
}

// Parsing ignores the case of keys, trims and lowercases kind and verdict, and normalizes paths,
// so "./a/../b.txt" becomes "b.txt".
TEST(ReviewReportTest, ParseAndQuestions) {
  Result<ReviewReport> r =
      ParseReviewReport(R"({"KIND":" Security ","verdict":"PASS","reviewed_paths":["./a/../b.txt"]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->kind, "security");
  EXPECT_EQ(r->verdict, "pass");
  EXPECT_EQ(r->reviewed_paths, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(r->findings.empty());

  struct Case {
    const char* args;
    const char* error;
  };
  const Case errors[] = {
      {R"({"verdict":"pass","reviewed_paths":["a"]})", "review_report.kind must be review or security"},
      {R"({"kind":"review","verdict":"ok","reviewed_paths":["a"]})",
       "review_report.verdict must be pass, warn, or block"},
      {R"({"kind":"review","verdict":"pass","reviewed_paths":[" "]})",
       "review_report.reviewed_paths must be non-empty"},
      {R"({"kind":"review","verdict":"pass","reviewed_paths":["a"],"blocking_findings":[{"summary":" "}]})",
       "review_report.findings require a non-empty summary"},
      {R"({"kind":"review","verdict":"pass","reviewed_paths":"a"})", "invalid review_report JSON: "},
  };
  for (const Case& c : errors) {
    Result<ReviewReport> e = ParseReviewReport(c.args);
    ASSERT_FALSE(e.ok()) << c.args;
    // Compared as a prefix because the JSON error goes on with the parser's own message.
    EXPECT_TRUE(HasPrefix(e.error().Message(), c.error)) << e.error().Message();
  }

  // The two split lists replace "findings" when present: "old" is gone, and the severities come
  // from the list an entry stood in.
  Result<ReviewReport> both = ParseReviewReport(
      R"({"kind":"review","verdict":"pass","reviewed_paths":["a"],"findings":[{"summary":"old"}],
          "blocking_findings":[{"summary":"b"}],"non_blocking":[{"summary":"n"}]})");
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->findings.size(), 2u);
  EXPECT_EQ(both->findings[0].severity, "block");
  EXPECT_EQ(both->findings[1].severity, "info");
  EXPECT_TRUE(both->HasBlockingFinding());

  // A severity given in the entry wins over the list's default, so this "low" finding doesn't
  // block.
  Result<ReviewReport> low = ParseReviewReport(
      R"({"kind":"review","verdict":"pass","reviewed_paths":["a"],"blocking_findings":[{"severity":"low","summary":"x"}]})");
  EXPECT_FALSE(low->HasBlockingFinding());
  // The warn verdict adds a summary line of its own ahead of the finding.
  Result<ReviewReport> warn = ParseReviewReport(
      R"({"kind":"review","verdict":"warn","reviewed_paths":["pkg/a.txt"],"findings":[{"severity":"Medium","path":"a.txt","summary":"x"}]})");
  EXPECT_EQ(warn->WarningSummaries(), (std::vector<std::string>{"review verdict=warn", "a.txt: x"}));
  // Absolute and relative forms match in both directions, here and in the next report, where case
  // is ignored too. An empty list is always covered.
  EXPECT_TRUE(warn->CoversPaths({"/repo/pkg/a.txt"}));
  EXPECT_TRUE(warn->CoversPaths({}));
  Result<ReviewReport> abs =
      ParseReviewReport(R"({"kind":"review","verdict":"pass","reviewed_paths":["/repo/pkg/a.txt"]})");
  EXPECT_TRUE(abs->CoversPaths({"PKG/A.txt"}));
  // A bare file name covers only exactly itself: neither another case nor a longer path ending in
  // it is accepted.
  Result<ReviewReport> bare = ParseReviewReport(R"({"kind":"review","verdict":"pass","reviewed_paths":["a.txt"]})");
  EXPECT_TRUE(bare->CoversPaths({"a.txt"}));
  EXPECT_FALSE(bare->CoversPaths({"A.txt"}));
  EXPECT_FALSE(bare->CoversPaths({"/repo/pkg/a.txt"}));
}

TEST(LedgerPredicatesTest, CompletedReviewNeedsTheChangeLookedAt) {
  // Records a write, an optional receipt and then a review, so the result shows whether the middle
  // receipt counts as looking at the change to a.txt.
  auto withBetween = [](std::optional<Receipt> between) {
    Ledger l;
    l.Record(Call("write_file", R"({"path":"a.txt"})"));
    if (between) l.Record(*between);
    l.Record(Call("review", "{}"));
    return l.HasCompletedReview();
  };
  EXPECT_FALSE(withBetween(std::nullopt));
  EXPECT_TRUE(withBetween(Call("read_file", R"({"path":"a.txt"})")));
  EXPECT_FALSE(withBetween(Call("read_file", R"({"path":"b.txt"})")));
  EXPECT_TRUE(withBetween(Shell("git status")));
  EXPECT_TRUE(withBetween(Shell("wc -l a.txt")));
  // This command may mutate, so it can't stand as a look at the change, and if it counts as a
  // mutation itself, nothing was viewed after it.
  EXPECT_FALSE(withBetween(Shell("rm b.txt a.txt.bak")));
  EXPECT_FALSE(withBetween(Call("read_file", R"({"path":"a.txt"})", false)));

  Ledger bg;
  bg.Record(Call("write_file", R"({"path":"a.txt"})"));
  bg.Record(Call("read_file", R"({"path":"a.txt"})"));
  // A background task gives no finished review, even though a.txt was read before it.
  bg.Record(Call("task", R"({"profile":"review","run_in_background":true})"));
  EXPECT_FALSE(bg.HasCompletedReview());
  // A report on another file doesn't help; the next one names a.txt and completes the review.
  bg.Record(Call("review_report", R"({"kind":"review","verdict":"pass","reviewed_paths":["b.txt"]})"));
  EXPECT_FALSE(bg.HasCompletedReview());
  bg.Record(Call("review_report", R"({"kind":"review","verdict":"pass","reviewed_paths":["a.txt"]})"));
  EXPECT_TRUE(bg.HasCompletedReview());

  // Without any mutation there is no change that must be looked at first.
  Ledger none;
  none.Record(Call("task", R"({"profile":"review"})"));
  EXPECT_TRUE(none.HasCompletedReview());
}

TEST(LedgerPredicatesTest, PathsTodosIndexesAndCoverage) {
  Ledger l;
  l.Record(Call("read_file", R"({"path":"x"})"));
  l.Record(Call("multi_edit", R"({"paths":["y","z"]})"));
  // The edit is newer, so its paths come first in their own order, and the limit of 2 leaves no
  // room for x.
  EXPECT_EQ(l.TouchedPaths(2, false), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(l.TouchedPaths(3, false), (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_EQ(l.TouchedPaths(3, true), (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(l.TouchedPaths(0, false).empty());
  // Wanted paths are trimmed before matching. The blank one below leaves nothing to look for,
  // which is false and not trivially true.
  EXPECT_TRUE(l.HasSuccessfulWrite({"y", " z "}));
  EXPECT_FALSE(l.HasSuccessfulWrite({"x"}));
  EXPECT_FALSE(l.HasSuccessfulWrite({" "}));
  EXPECT_TRUE(l.HasSuccessfulReadOrWrite({"x", "z"}));
  EXPECT_EQ(l.LatestSuccessfulWriteIndex({"z"}), 1);
  EXPECT_EQ(l.LatestSuccessfulMutationIndex(), 1);
  EXPECT_FALSE(l.LatestTodos());
  EXPECT_FALSE(l.HasSuccessfulVerificationCommandAfter(1));
  l.Record(Call("todo_write", R"({"todos":[]})"));
  // A recorded empty list differs from no list, but it still gives no acceptance criteria.
  ASSERT_TRUE(l.LatestTodos());
  EXPECT_TRUE(l.LatestTodos()->empty());
  EXPECT_FALSE(l.HasSuccessfulAcceptanceCriteria());
  l.Record(Call("remember", "{}"));
  EXPECT_TRUE(l.HasSuccessfulToolReceipt(" remember "));
  EXPECT_FALSE(l.HasSuccessfulToolReceipt("Remember"));
  // The remember receipt is excluded by name, so it is the earlier multi_edit that answers true.
  EXPECT_TRUE(l.HasSuccessfulMutationOtherThan({"remember"}));
  l.Record(Shell("go test ./..."));
  // The test command has index 4: a mark of 3 includes it and a mark of 4 starts behind it.
  EXPECT_TRUE(l.HasSuccessfulVerificationCommandAfter(3));
  EXPECT_FALSE(l.HasSuccessfulVerificationCommandAfter(4));

  // Coverage after a mark.
  Ledger c;
  c.Record(Call("read_file", R"({"path":"/repo/src/app.txt"})"));
  c.Record(Call("write_file", R"({"path":"src/app.txt"})"));
  // The only read lies before the mark at 1. The same read recorded after the write then covers
  // the path, despite the /repo prefix and the different case.
  EXPECT_FALSE(c.HasHostReviewCoverageAfter(1, {"SRC/App.txt"}));
  c.Record(Call("read_file", R"({"path":"/repo/src/app.txt"})"));
  EXPECT_TRUE(c.HasHostReviewCoverageAfter(1, {"SRC/App.txt"}));
  EXPECT_FALSE(c.HasHostReviewCoverageAfter(1, {}));
  c.Record(Shell("git diff"));
  // The whole diff is enough without paths. The ledger now has four receipts, so the mark of 4
  // below lies past the end and gives false.
  EXPECT_TRUE(c.HasHostReviewCoverageAfter(1, {}));
  EXPECT_FALSE(c.HasHostReviewCoverageAfter(4, {}));
  EXPECT_TRUE(c.HasReadEvidenceForPath("src/APP.txt"));
  EXPECT_FALSE(c.HasReadEvidenceForPath(" "));
}

TEST(LedgerPredicatesTest, StructuredReviewsAndContentShown) {
  Ledger l;
  l.Record(Call("review_report", R"({"kind":"security","verdict":"block","reviewed_paths":["a"]})"));
  l.Record(Call("review_report", R"({"kind":"security","verdict":"pass","reviewed_paths":["a"]})"));
  l.Record(Call("review_report", R"({"kind":"security","verdict":"pass","reviewed_paths":["b"]})"));
  l.Record(Call("review_report", "not json"));
  // From the start the first match is the blocking report at 0, which hides the passing one. With
  // the mark at 0 the report at 1 is found instead.
  Ledger::StructuredReview s = l.HasStructuredReviewAfter("security", -1, {"a"});
  EXPECT_TRUE(s.found && s.blocking);
  EXPECT_FALSE(l.HasSuccessfulStructuredReviewAfter("security", -1, {"a"}));
  EXPECT_TRUE(l.HasSuccessfulStructuredReviewAfter("security", 0, {"a"}));
  // The parsed kind is lowercase and the argument is compared as it stands, so a capital letter
  // finds nothing.
  EXPECT_FALSE(l.HasStructuredReviewAfter("Security", -1, {}).found);
  // Two of the three security reports pass; the blocking one and the unparsable one are left out.
  EXPECT_EQ(l.CountSuccessfulReviewReportsOfKind("security"), 2);
  EXPECT_TRUE(l.HasSuccessfulReviewReportOfKind("security"));

  struct Case {
    const char* command;
    const char* path;
    bool want;
  };
  // Only commands that print the file's content as their own output count. A statistic, a redirect
  // or a pipe doesn't, and git show needs the REV:path form.
  const Case cases[] = {
      {"cat src/a.go", "src/a.go", true},
      {"cat src/a.go", "a.go", true},
      {"head -n 5 src/a.go", "src/a.go", true},
      {"head -q src/a.go", "src/a.go", false},
      {"git diff --stat src/a.go", "src/a.go", false},
      {"git diff HEAD -- src/a.go", "src/a.go", true},
      {"git show HEAD:src/a.go", "src/a.go", true},
      {"git show src/a.go", "src/a.go", false},
      {"cat src/a.go > out.txt", "src/a.go", false},
      {"cat src/a.go | head", "src/a.go", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandShowsContentForPath(c.command, c.path), c.want) << c.command;
  // The directory and case of the program name don't matter, but a path argument or a redirect
  // means the whole diff was not shown.
  EXPECT_TRUE(CommandShowsWholeGitDiff("/usr/bin/GIT Diff"));
  EXPECT_FALSE(CommandShowsWholeGitDiff("git diff a.txt"));
  EXPECT_FALSE(CommandShowsWholeGitDiff("git diff > x"));
}

}  // namespace
}  // namespace tw::evidence
