/*
 * Checks how one agent's evidence flows into another's ledger, how paths are pulled out of a task
 * text, and how claimed commands are matched against recorded ones. Receipts come from a small
 * builder and pass through real Ledger objects, so the sequence numbers, ids and filtering seen
 * here are those the ledger produces. The path and audit tests call the free functions directly
 * with literal texts.
 */
#include "evidence/child.h"

#include "evidence/command_match.h"
#include "evidence/evidence.h"
#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

// Leaves id and sequence at their defaults, so a test that compares them must first pass the
// receipt through a Ledger.
Receipt R(std::string tool, bool ok, bool mutation, std::vector<std::string> paths, std::string command = "") {
  Receipt r;
  r.tool_name = std::move(tool);
  r.success = ok;
  r.mutation = mutation;
  r.paths = std::move(paths);
  r.command = std::move(command);
  return r;
}

// Of the five child receipts only read_file and edit_file reach the parent. They keep the ids from
// indexes 1 and 4 of the summary but are renumbered 2 and 3, after the parent's own ls.
TEST(ChildEvidenceTest, MergeKeepsIdsAndSkipsBookkeeping) {
  Ledger child;
  for (const char* t : {"ask", "read_file", "todo_write", "complete_subtask", "edit_file"})
    child.Record(R(t, true, std::string(t) == "edit_file", {"a.txt"}));
  Ledger parent;
  parent.Record(R("ls", true, false, {}));
  ChildEvidenceSummary s = child.Summary();
  parent.MergeChild(s);
  std::vector<Receipt> got = parent.Receipts();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].sequence, 2u);
  EXPECT_EQ(got[2].sequence, 3u);
  EXPECT_EQ(got[1].id, s.receipts[1].id);
  EXPECT_EQ(got[2].id, s.receipts[4].id);
  // Merging the same summary again is not deduplicated: 3 receipts plus the same 2 make 5.
  parent.MergeChildren({s});
  EXPECT_EQ(parent.Len(), 5u);

  // The failed edit of c counts neither as mutation nor as evidence, the empty path is dropped,
  // and both lists come back sorted.
  ChildEvidenceSummary sum{{R("edit_file", true, true, {"b", "a"}), R("edit_file", false, true, {"c"}),
                            R("read_file", true, false, {"d", ""})},
                           ""};
  EXPECT_TRUE(sum.HasMutation());
  EXPECT_EQ(sum.MutationPaths(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sum.EvidencePaths(), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(ChildEvidenceTest, NamedPathsAndAudit) {
  EXPECT_EQ(NamedPaths("Fix src/app.txt:12, see docs/guide.md."),
            (std::vector<std::string>{"docs/guide.md", "src/app.txt"}));
  // The repeated lib.cc collapses to one entry and loses its @, while a bare word, an
  // abbreviation, a word ending in a dot and a dot-only name are not taken as paths.
  EXPECT_EQ(NamedPaths("@lib.cc and lib.cc src/x.go:10-20 https://a.b/c README e.g. notes. .env"),
            (std::vector<std::string>{"lib.cc", "src/x.go"}));
  auto [hints, files] = SplitNamedPaths({"src/app", "report.md", "a.c"});
  EXPECT_EQ(hints, (std::vector<std::string>{"src/app", "a.c"}));
  EXPECT_EQ(files, (std::vector<std::string>{"report.md"}));
  EXPECT_TRUE(UnderNamedPath({"app.txt"}, "src/app.txt"));
  EXPECT_TRUE(UnderNamedPath({"src/app"}, "lib/src/app/x.txt"));
  EXPECT_FALSE(UnderNamedPath({"app.txt"}, "myapp.txt"));
  EXPECT_FALSE(UnderNamedPath({"."}, "."));
  EXPECT_FALSE(UnderNamedPath({"a"}, ""));

  DelegationAudit a;
  // The text gives one hint and no named file. Both evidence paths count as discovered, even
  // src/app/a.go, which lies under the hint.
  ClassifyEvidenceOrigin(a, "look at src/app", {"src/app/a.go", "b.go"});
  EXPECT_EQ(a.parent_scope_hints, 1);
  EXPECT_EQ(a.parent_named_files, 0);
  EXPECT_EQ(a.evidence_paths, 2);
  EXPECT_EQ(a.discovered_paths, 2);
}

TEST(CommandMatchTest, ClaimsAgainstRecordedCommands) {
  struct Case {
    const char* claim;
    const char* recorded;
    bool want;
  };
  const Case cases[] = {
      {"go test ./...", "go test -v ./...", true},
      {"go test ./...", "cd app && go test -v ./...", true},
      {"go test ./...", "go vet ./...", false},
      {"make", "make test", false},
      {"make", "make", true},
      {"go test ./pkg/a ./pkg/b", "go test ./pkg/b ./pkg/a", true},
      {"go build ./... && go test ./...", "go test ./...", false},
      {"  ", "ls", false},
      {"for f in a; do echo $f; done", "for f in a; do echo $f; done", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandMatches(c.claim, c.recorded), c.want) << c.claim << " / " << c.recorded;

  Ledger l;
  l.Record(R("bash", true, false, {}, "go test ./a"));
  l.Record(R("shell", true, false, {}, "cat B.txt"));
  l.Record(R("bash", false, false, {}, "make lint"));
  l.Record(R("bash", true, false, {}, "cat a.txt"));
  l.Record(R("bash", true, false, {}, ""));
  EXPECT_TRUE(l.HasSuccessfulCommand("go test ./a"));
  EXPECT_FALSE(l.HasSuccessfulCommand(" "));
  EXPECT_TRUE(l.HasFailedCommand("make lint"));
  // The only match sits at index 0 and the search starts one past the given index, so 0 misses it,
  // while -5 is clamped to the start.
  EXPECT_FALSE(l.HasSuccessfulCommandAfter("go test ./a", 0));
  EXPECT_TRUE(l.HasSuccessfulCommandAfter("go test ./a", -5));
  EXPECT_EQ(l.SuccessfulCommands(2), (std::vector<std::string>{"cat a.txt", "cat B.txt"}));
  EXPECT_TRUE(l.SuccessfulCommands(0).empty());
  EXPECT_TRUE(l.HasSuccessfulBashMentioningPaths({"./a", "A.TXT"}));
  EXPECT_FALSE(l.HasSuccessfulBashMentioningPaths({"b.txt"}));
}

}  // namespace
}  // namespace tw::evidence
