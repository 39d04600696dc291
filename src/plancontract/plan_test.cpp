/*
 * Checks the plan operations on small hand-built plans, comparing step ids, error messages and
 * Markdown with exact expected values. The helpers build a step, build a plan and reduce a step
 * list to its ids, so an expected order reads as a list of strings. Some cases pass raw plans
 * straight to Validate or Ordered, while Compare and Render normalise their input themselves. The
 * JSON case goes through the record declarations instead, once in each direction.
 */
#include "plancontract/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::plancontract {
namespace {

// With the defaults, S(id, title) is a phase without dependencies; a parent makes it a sub-step.
Step S(std::string id, std::string title, std::string parent = "", std::vector<std::string> deps = {}) {
  Step s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.ParentID = std::move(parent);
  s.DependsOn = std::move(deps);
  return s;
}

std::vector<std::string> IDs(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) out.push_back(s.ID);
  return out;
}

// Revision stays 0 here, and Normalize raises it to 1. The rendered differences below therefore
// start at revision 1.
Plan P(std::vector<Step> steps, std::string objective = "Ship it") {
  Plan p;
  p.Objective = std::move(objective);
  p.Steps = std::move(steps);
  return p;
}

TEST(PlanNormalize, NumbersMissingAndRepeatedIDsAfterTheTakenOnes) {
  // The first "s1" keeps its id and the later one is renumbered in step order, together with the
  // steps that have none.
  EXPECT_EQ(IDs(Normalize(P({S("s1", "a"), S("", "b"), S("s1", "c"), S("", "d")})).Steps),
            (std::vector<std::string>{"s1", "plan_step_01", "plan_step_02", "plan_step_03"}));
  // An id given further down counts as taken too: the second step holds plan_step_01, so the first
  // one gets 02.
  EXPECT_EQ(IDs(Normalize(P({S("", "a"), S("plan_step_01", "b")})).Steps),
            (std::vector<std::string>{"plan_step_02", "plan_step_01"}));
}

TEST(PlanNormalize, CleansTextsListsParentsAndDependencies) {
  // Step e has a blank title and is dropped. Of f's dependencies, "f" is the step itself, "zz"
  // names no step and " a" repeats "a" once trimmed, which leaves a and d.
  Plan p = P({S(" a ", "  phase a "), S("b", "sub of a", "a"), S("c", "sub of sub", "b"), S("d", "orphan", "zz"),
              S("e", "   "), S("f", "deps", "", {"f", "zz", "a", " a", "d"})},
             "  Goal ");
  p.Revision = 0;
  p.NonGoals = {" x ", "", "x", "y"};
  p.Assumptions = {Assumption{"  ", "c"}, Assumption{" t ", " check "}};
  p.Steps[0].Risks = {" r ", "r", ""};
  const Plan n = Normalize(p);
  EXPECT_EQ(n.Objective, "Goal");
  EXPECT_EQ(n.Revision, 1);
  EXPECT_EQ(n.NonGoals, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(n.Assumptions.size(), 1u);
  EXPECT_EQ(n.Assumptions[0], (Assumption{"t", "check"}));
  ASSERT_EQ(IDs(n.Steps), (std::vector<std::string>{"a", "b", "c", "d", "f"}));
  EXPECT_EQ(n.Steps[0].Title, "phase a");
  EXPECT_EQ(n.Steps[0].Risks, (std::vector<std::string>{"r"}));
  EXPECT_EQ(n.Steps[1].ParentID, "a");
  EXPECT_EQ(n.Steps[2].ParentID, "a");  // moved to the top of its chain
  EXPECT_EQ(n.Steps[3].ParentID, "");   // unknown parent: a phase
  EXPECT_EQ(n.Steps[4].DependsOn, (std::vector<std::string>{"a", "d"}));
  EXPECT_FALSE(Validate(n));
}

TEST(PlanNormalize, AParentLoopIsCutWhereItCloses) {
  // Following a leads to b and back to a, so b loses its parent and becomes the phase while a
  // stays under it. A step that is its own parent simply becomes a phase.
  const Plan n = Normalize(P({S("a", "a", "b"), S("b", "b", "a"), S("c", "c", "c")}));
  EXPECT_EQ(n.Steps[0].ParentID, "b");
  EXPECT_EQ(n.Steps[1].ParentID, "");
  EXPECT_EQ(n.Steps[2].ParentID, "");
}

TEST(PlanOrdered, CyclesGoLastAndValidateNamesTheWholeGroup) {
  const Plan p = P({S("a", "A", "", {"b"}), S("b", "B", "", {"a"}), S("c", "C")});
  // Only c is free to run, so it goes first; a and b wait for each other and follow in input
  // order. The message still names c, because it covers all the siblings sorted together.
  EXPECT_EQ(IDs(Ordered(p)), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(Validate(p).Message(), "steps a, b, c form a dependency cycle");
}

TEST(PlanOrdered, PhasesThenTheirSubStepsByDependency) {
  const Plan p =
      P({S("p2", "P2", "", {"p1"}), S("x", "X", "p1", {"y"}), S("p1", "P1"), S("y", "Y", "p1"), S("z", "Z", "p2")});
  // p1 precedes p2 by dependency although it is listed later, and y precedes x within p1.
  // Sub-steps stay directly behind their own phase.
  EXPECT_EQ(IDs(Ordered(p)), (std::vector<std::string>{"p1", "y", "x", "p2", "z"}));
  EXPECT_TRUE(Ordered(Plan{}).empty());
}

TEST(PlanValidate, ReportsEveryProblemOnItsOwnLine) {
  struct Case {
    Plan plan;
    std::string want;
  };
  std::vector<Step> fifty, fifty_one;
  for (int i = 1; i <= 51; ++i) {
    (i <= 50 ? fifty : fifty_one).push_back(S("s" + std::to_string(i), "t"));
  }
  // The loop put only step 51 in fifty_one; the first fifty go in front of it to make one step too
  // many.
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  const Case cases[] = {
      {P({}, " "), "plan has no objective\nplan has no steps"},
      {P(fifty_one), "plan has 51 steps; the limit is 50"},
      {P(fifty), ""},
      {P({S("x", " "), S("x", "t"), S(" ", "u")}),
       "step \"x\" has no title\nstep id \"x\" is used more than once\nstep \"u\" has no id"},
  };
  for (const Case& c : cases) EXPECT_EQ(Validate(c.plan).Message(), c.want);
}

TEST(PlanCompare, ItselfIsPreservedAndMovesNothing) {
  const Plan p = P({S("a", "A"), S("b", "B", "a")});
  const Diff d = Compare(p, p);
  EXPECT_TRUE(d.Added.empty() && d.Removed.empty() && d.Changed.empty());
  EXPECT_EQ(IDs(d.Preserved), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(Moved(d));
  EXPECT_EQ(RenderDiff(d), "");
}

TEST(PlanCompare, WhatNeedsApproval) {
  const Plan before = P({S("a", "A"), S("b", "B", "a")});
  Plan more = before;
  more.Steps[1].CandidateFiles = {"x.cpp"};
  EXPECT_TRUE(NeedsApproval(Compare(before, more)));
  // The same pair backwards loses a candidate file: the plan has moved, but its scope has not
  // grown, so no approval is needed.
  EXPECT_FALSE(NeedsApproval(Compare(more, before)));
  EXPECT_TRUE(Moved(Compare(more, before)));

  Plan renamed = before;
  // Steps are matched by id, so a new id on an otherwise equal step reads as one removal and one
  // addition, and the addition needs approval.
  renamed.Steps[1].ID = "c";
  const Diff d = Compare(before, renamed);
  EXPECT_EQ(IDs(d.Added), (std::vector<std::string>{"c"}));
  EXPECT_EQ(IDs(d.Removed), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(NeedsApproval(d));

  Plan retitled = before;
  retitled.Steps[0].Title = "A2";
  retitled.Revision = 2;
  const Diff r = Compare(before, retitled);
  EXPECT_FALSE(NeedsApproval(r));
  ASSERT_EQ(r.Changed.size(), 1u);
  EXPECT_EQ(r.Changed[0].Fields, (std::vector<std::string>{"title"}));
  EXPECT_EQ(RenderDiff(r), "**Revision 1 → 2**\n\n**Changed**\n  a  A2 (title)\n\n**Preserved**\n  b  B");

  Plan goal = before;
  goal.Objective = "Other";
  goal.Steps.pop_back();
  EXPECT_EQ(
      RenderDiff(Compare(before, goal)),
      "**Revision 1 → 1**\n\n**Objective**\n  was: Ship it\n  now: Other\n\n**Removed**\n  b  B\n\n**Preserved**\n"
      "  a  A");
}

TEST(PlanRender, SectionsStepsAndDetails) {
  Plan p = P({S("a", "Phase A"), S("b", "Sub B", "a"), S("c", "Phase C")});
  // The list marker "1. " is stripped, but "1.5 seconds" must keep its number.
  p.Assumptions = {Assumption{"1. the API is stable", "read api.h"}, Assumption{"1.5 seconds", ""}};
  p.NonGoals = {"- no docs"};
  p.Steps[0].VerifiedFiles = {"a.cpp", "b.cpp"};
  p.Steps[1].CandidateFiles = {"c.cpp"};
  p.Steps[1].Risks = {"slow", "flaky"};
  p.RequiresApproval = true;
  EXPECT_EQ(Render(p),
            "**Objective** — Ship it\n\n**Assumptions**\n  the API is stable (confirm: read api.h)\n  1.5 seconds\n\n"
            "**Non-goals**\n  no docs\n\n**Plan**\n1. Phase A\n   verified: a.cpp, b.cpp\n   - Sub B\n     candidate: "
            "c.cpp\n     risk: slow\n     risk: flaky\n2. Phase C");
  EXPECT_EQ(Render(Plan{}), "");
}

TEST(PlanJSON, KeysAndOmissions) {
  Plan p = P({S("a", "A")});
  // ID and Revision are set only to prove that neither reaches the JSON; empty lists and a false
  // approval flag are left out as well.
  p.ID = "hidden";
  p.Revision = 3;
  auto text = json::Marshal(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"objective":"Ship it","steps":[{"id":"a","title":"A"}]})");
  // The unknown key "x" must not make the parse fail.
  auto back = json::Unmarshal<Plan>(
      R"({"objective":"o","steps":[{"title":"t","parent_id":"p","risks":["r"]}],"requires_approval":true,"x":1})");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->RequiresApproval);
  EXPECT_EQ(back->Steps[0].ParentID, "p");
  EXPECT_EQ(back->Steps[0].Risks, (std::vector<std::string>{"r"}));
}

}  // namespace
}  // namespace tw::plancontract
