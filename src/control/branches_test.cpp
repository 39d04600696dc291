// The branch texts: the /branch argument, the tree with its connectors and
// titles, one-line shortening by code points, picking a /switch target, and
// the /rewind argument and confirmation rules.

#include <string>
#include <vector>

#include "control/branches.h"
#include "control/rewind.h"
#include "gtest/gtest.h"

namespace tw::control {
namespace {

// Pins the exact output of the branch text functions and the rules for rewind arguments and
// confirmation. The cases need no store or controller: they feed literal strings, BranchInfo
// records from the small builder here and hand-filled checkpoint plans to the functions. Whole
// strings are compared, so a change in spacing, connectors or error wording fails a test.
BranchInfo B(std::string id, std::string parent = "", std::string name = "", int64_t turns = 1) {
  BranchInfo b;
  b.ID = std::move(id);
  b.ParentID = std::move(parent);
  b.Name = std::move(name);
  b.Turns = turns;
  return b;
}

TEST(BranchTarget, ParsesTurnAndName) {
  struct row {
    std::string text;
    bool ok;
    int64_t turn;
    std::string name;
    bool has_turn;
  };
  // The rows mark the border between a number and a title. "3x later" and "+-5 x" do not start
  // with a whole number, so all their text is the title, while "+4 x" is turn 4. Spaces inside a
  // name are kept; those around it are not.
  const std::vector<row> rows = {
      {"3  fix the  parser ", true, 3, "fix the  parser", true},
      {"3", true, 3, "", true},
      {"experiment", true, 0, "experiment", false},
      {"  two words ", true, 0, "two words", false},
      {"", true, 0, "", false},
      {"   ", true, 0, "", false},
      {"0 name", false, 0, "", false},
      {"-2", false, 0, "", false},
      {"3x later", true, 0, "3x later", false},
      {"+-5 x", true, 0, "+-5 x", false},
      {"+4 x", true, 4, "x", true},
  };
  for (const row& r : rows) {
    Result<BranchTarget> t = ParseBranchTarget(r.text);
    ASSERT_EQ(t.ok(), r.ok) << r.text;
    // For a refused row only the message is compared; its turn, name and has_turn are not read.
    if (!r.ok) {
      EXPECT_EQ(t.error().Message(), "usage: /branch [turn] [name]") << r.text;
      continue;
    }
    EXPECT_EQ(t->turn, r.turn) << r.text;
    EXPECT_EQ(t->name, r.name) << r.text;
    EXPECT_EQ(t->hasTurn, r.has_turn) << r.text;
  }
}

TEST(BranchTree, DrawsParentsChildrenAndCurrent) {
  EXPECT_EQ(FormatBranchTree({}, ""), "branches: none");
  // Even a single root gets the closing connector, and a count of one is written without the
  // plural s.
  EXPECT_EQ(FormatBranchTree({B("solo", "", "only one")}, "solo"), "branches:\n└─ solo  only one  1 turn  current");

  // P is the last root; C1 has the only grandchild.
  std::vector<BranchInfo> list = {B("P", "", "parent", 2), B("C1", "P", "first", 0), B("C2", "P", "second", 3),
                                  B("G", "C1", "grand", 1)};
  // C1 has a sibling below it, so the line of its child G carries a vertical bar. P is the last
  // root, so its children are indented with spaces alone.
  EXPECT_EQ(FormatBranchTree(list, "P"),
            "branches:\n"
            "└─ P  parent  2 turns  current\n"
            "   ├─ C1  first  0 turns\n"
            "   │  └─ G  grand  1 turn\n"
            "   └─ C2  second  3 turns");

  // A parent outside the list makes a root; a cycle is drawn after the roots.
  std::vector<BranchInfo> odd = {B("x", "gone", "orphan"), B("a", "b", "in a cycle"), B("b", "a", "in b cycle")};
  // The orphan x is the only real root and so gets the closing connector although more lines
  // follow. In the cycle a comes first in the list, so it is drawn on top with b below it, and the
  // drawing stops before reaching a again.
  EXPECT_EQ(FormatBranchTree(odd, ""),
            "branches:\n"
            "└─ x  orphan  1 turn\n"
            "└─ a  in a cycle  1 turn\n"
            "   └─ b  in b cycle  1 turn");
}

TEST(BranchTree, TitlesAndShortIdentifiers) {
  BranchInfo b = B(std::string(30, 'a'));
  // The limit is 18, but the three dots count as one: 17 characters are kept and the result is 20
  // long.
  EXPECT_EQ(shortBranchID(b.ID), std::string(17, 'a') + "...");
  EXPECT_EQ(branchTitle(0, b), "(untitled)");
  b.Preview = "  {\"error\": \"bad\"} ";
  // White space around the JSON does not hide it, and an error key decides the label.
  EXPECT_EQ(branchTitle(0, b), "JSON payload: error");
  b.Preview = R"({"msg":"OK","result":"Success"})";
  EXPECT_EQ(branchTitle(0, b), "JSON response: success");
  b.Preview = R"({"value":1})";
  // An object without a telling key gets the plain label.
  EXPECT_EQ(branchTitle(0, b), "JSON object");
  b.Preview = "[1,2]";
  EXPECT_EQ(branchTitle(0, b), "JSON array");
  b.Preview = "first line\n\tsecond   line";
  EXPECT_EQ(branchTitle(0, b), "first line second line");
  b.Name = "  named  ";
  // The preview is still set here, so this also shows that the name is preferred.
  EXPECT_EQ(branchTitle(0, b), "named");
  // Widths 32, 28, 24, 20, then 18; code points, not bytes.
  b.Name = std::string(40, 'n');
  EXPECT_EQ(branchTitle(0, b), std::string(31, 'n') + "...");
  // Depth 2 has width 24, so 23 characters stay before the dots.
  EXPECT_EQ(branchTitle(2, b), std::string(23, 'n') + "...");
  // Depth 7 lies past the listed steps and gets the smallest width, 18.
  EXPECT_EQ(branchTitle(7, b), std::string(17, 'n') + "...");
  EXPECT_EQ(oneLineBranch("ééééé", 4), "ééé...");
  // A limit of 1 leaves no room for a cut mark, so the text is cut without dots.
  EXPECT_EQ(oneLineBranch("ééééé", 1), "é");
  EXPECT_EQ(oneLineBranch("ééééé", 5), "ééééé");
  // A limit of 0 means no limit, and the ideographic space collapses like any other white space.
  EXPECT_EQ(oneLineBranch(" a \u3000 b ", 0), "a b");
}

TEST(BranchResolve, ExactPrefixTitleAndAmbiguity) {
  // Two titles differ only in case and a trailing space, so they count as the same title below.
  std::vector<BranchInfo> list = {B("ab12", "", "Shared"), B("ab", "", "other"), B("abc9", "", "shared ")};
  // An exact identifier wins although it is also a prefix of others.
  Result<BranchInfo> exact = resolveBranch(list, "ab");
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->ID, "ab");
  EXPECT_EQ(resolveBranch(list, "AB12")->ID, "ab12");
  // A prefix is enough when a single identifier starts with it, as only abc9 does here.
  EXPECT_EQ(resolveBranch(list, "abc")->ID, "abc9");
  // All three identifiers start with a, and none equals it.
  EXPECT_EQ(resolveBranch(list, "a").error().Message(), "branch \"a\" is ambiguous");
  EXPECT_EQ(resolveBranch(list, "shared").error().Message(), "branch \"shared\" is ambiguous");
  EXPECT_EQ(resolveBranch(list, "OTHER")->ID, "ab");
  EXPECT_EQ(resolveBranch(list, "zz").error().Message(), "branch \"zz\" not found");
  EXPECT_EQ(branchDisplayName(list[0]), "Shared (ab12)");
  EXPECT_EQ(branchDisplayName(B("id1", "", "  ")), "id1");
}

TEST(RewindCommand, ParsesTurnAndScope) {
  std::vector<checkpoint::Meta> none;
  // With no checkpoints even an empty argument is an error, as there is no last turn to fall back
  // on.
  EXPECT_EQ(ParseRewindTarget("", none).error().Message(), "no checkpoints available");
  std::vector<checkpoint::Meta> three(3);
  for (int i = 0; i < 3; ++i) three[i].turn = i;
  auto last = ParseRewindTarget("  ", three);
  ASSERT_TRUE(last.ok());
  // A blank argument picks the last checkpoint, turn 2 of 0 to 2, and rewinds both code and
  // conversation.
  EXPECT_EQ(*last, (std::pair<int64_t, checkpoint::RewindScope>{2, kRewindBoth}));
  EXPECT_EQ(*ParseRewindTarget("1", three), (std::pair<int64_t, checkpoint::RewindScope>{1, kRewindBoth}));
  // The scope is read in any case, and words after it are ignored.
  EXPECT_EQ(*ParseRewindTarget("1 CODE extra", three), (std::pair<int64_t, checkpoint::RewindScope>{1, kRewindCode}));
  EXPECT_EQ(*ParseRewindTarget("0 Conversation", three),
            (std::pair<int64_t, checkpoint::RewindScope>{0, kRewindConversation}));
  EXPECT_EQ(ParseRewindTarget("2 foo", three).error().Message(), "unknown scope \"foo\"");
  EXPECT_EQ(ParseRewindTarget("two", three).error().Message(), "invalid turn: parse \"two\": invalid syntax");
  EXPECT_FALSE(ParseRewindTarget("+-1", three).ok());
  EXPECT_EQ(ParseRewindTarget("+1", three)->first, 1);
}

TEST(RewindCommand, ConfirmationRule) {
  checkpoint::RewindPlan p;
  p.scope = kRewindCode;
  p.can_files = true;
  p.coverage_gaps = {{"scratch", "", "", "tmp/a"}, {"scratch", "", "", "tmp/b"}};
  // Gaps of the scratch kind alone do not ask for confirmation, even when there are several.
  EXPECT_FALSE(RewindPlanRequiresConfirmation(p));
  EXPECT_FALSE(ValidateUnconfirmedRewindPlan(p));

  // One gap of another kind is enough to ask.
  p.coverage_gaps.push_back({"bash_side_effect", "", "bash", ""});
  Error err = ValidateUnconfirmedRewindPlan(p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrRewindNeedsConfirmation));
  // The message counts every gap, the two scratch ones included, hence 3.
  EXPECT_EQ(err.Message(), "partial checkpoint coverage requires explicit confirmation (3 coverage gap(s))");

  checkpoint::RewindPlan expired;
  expired.scope = kRewindBoth;
  expired.can_files = expired.can_conversation = true;
  // Expired file contents ask for confirmation on their own, without a single gap.
  expired.expired_file_payload = true;
  EXPECT_TRUE(Is(ValidateUnconfirmedRewindPlan(expired), kErrRewindNeedsConfirmation));

  // A conversation-only plan never asks, however many gaps it has.
  p.scope = kRewindConversation;
  p.can_conversation = true;
  EXPECT_FALSE(ValidateUnconfirmedRewindPlan(p));

  checkpoint::RewindPlan blocked;
  blocked.scope = kRewindBoth;
  blocked.can_conversation = true;
  blocked.disabled_reason = "conversation boundary unavailable";
  // A plan with a disabled reason gets a different error, which carries that reason.
  EXPECT_EQ(ValidateUnconfirmedRewindPlan(blocked).Message(), "rewind unavailable: conversation boundary unavailable");
}

}  // namespace
}  // namespace tw::control
