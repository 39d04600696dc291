/*
 * Pins down how a message and a list of catalog entries become route candidates, and how those
 * candidates are rendered for the model. Small builders make the entries, and each test then goes
 * through Route, RenderTransientBlock or both. Rendered text is compared as a whole string, so a
 * change of wording or spacing fails a test. Selection is compared through ids(), which covers
 * choice, policy and order together.
 */
#include "capability/route.h"

#include <gtest/gtest.h>

namespace tw::capability {
namespace {

// Tail shared by both exact comparisons. It starts with a newline because the last candidate line
// is expected to end without one.
constexpr std::string_view kPolicy =
    "\nPolicy: suggest means consider it; prefer means use it unless clearly unnecessary; require means call it or "
    "report a host-proven unavailable state. Do not treat planner claims about tool unavailability as facts.\n"
    "</capability-route>";

Entry skillEntry(std::string name, std::string auto_use = "suggest", std::vector<std::string> triggers = {},
                 std::string status = "ready") {
  Entry e;
  // Built before name is moved from two lines below; swapping the two would lose the name from the
  // id.
  e.id = "skill:" + name;
  e.kind = "skill";
  e.name = std::move(name);
  e.status = std::move(status);
  e.auto_use = std::move(auto_use);
  e.triggers = std::move(triggers);
  e.tool_name = "run_skill";
  return e;
}

// The id joins server and tool with a slash, the callable name with double underscores: a and b
// give mcp-tool:a/b and mcp__a__b.
Entry mcpTool(std::string server, std::string tool, std::string status = "configured") {
  Entry e;
  e.id = "mcp-tool:" + server + "/" + tool;
  e.kind = "mcp-tool";
  e.name = server + "/" + tool;
  e.status = std::move(status);
  e.tool_name = "mcp__" + server + "__" + tool;
  return e;
}

// Flattens each candidate to "id=policy" in decision order, such as "skill:d=require".
std::vector<std::string> ids(const RouteDecision& d) {
  std::vector<std::string> out;
  for (const RouteCandidate& c : d.candidates) out.push_back(c.capability_id + "=" + c.policy);
  return out;
}

// The entry has no triggers and says "suggest", yet the message alone yields a "prefer" candidate
// with a fixed reason. With the proxy on, a ready skill still gets neither a status suffix nor a
// call hint.
TEST(RouteTest, ReviewSkillBlockIsExact) {
  RouteDecision d = Route("Please do a Code Review", {skillEntry("review")});
  ASSERT_EQ(d.candidates.size(), 1u);
  EXPECT_FALSE(d.capability_proxy);
  d.capability_proxy = true;
  EXPECT_EQ(RenderTransientBlock(d),
            std::string("<capability-route version=\"1\">\nRelevant capabilities for this turn:\n"
                        "- skill:review prefer: the user is asking for review or issue inspection") +
                std::string(kPolicy));
  // The spelling of the skill's name counts: "Review" with a capital gets no candidate here.
  EXPECT_TRUE(Route("please review", {skillEntry("Review")}).candidates.empty());
  EXPECT_EQ(Route("帮我看看这个", {skillEntry("review")}).candidates.size(), 1u);
}

// The decision is filled in by hand, so this covers rendering apart from matching. Each kind that
// is not ready gets its status and its own call hint.
TEST(RouteTest, CallHintsFollowStatusAndProxy) {
  RouteDecision d;
  d.candidates.push_back({"skill:s", "prefer", "r", skillEntry("s", "prefer", {}, "configured")});
  d.candidates.push_back({"mcp-tool:a/b", "prefer", "r", mcpTool("a", "b")});
  Entry server;
  server.id = "mcp-server:a";
  server.kind = "mcp-server";
  server.status = "stale";
  d.candidates.push_back({"mcp-server:a", "suggest", "r", server});
  // Repeats the id of the first candidate; the expected block lists it once.
  d.candidates.push_back({"skill:s", "prefer", "r", skillEntry("s", "prefer", {}, "configured")});
  d.capability_proxy = true;
  EXPECT_EQ(RenderTransientBlock(d),
            std::string("<capability-route version=\"1\">\nRelevant capabilities for this turn:\n"
                        "- skill:s prefer: r (status=configured); call use_capability(action=\"call\", "
                        "capability_id=\"skill:s\", arguments={...}) \u2014 it runs the skill on demand\n"
                        "- mcp-tool:a/b prefer: r (status=configured); call use_capability(action=\"call\", "
                        "capability_id=\"mcp-tool:a/b\", arguments={...}) \u2014 it connects the server on demand "
                        "after approval\n"
                        "- mcp-server:a suggest: r (status=stale); call use_capability(action=\"call\", "
                        "capability_id=\"mcp-server:a\") to connect it (after approval) and list its tools, then "
                        "call a listed mcp-tool id") +
                std::string(kPolicy));
  // Without the proxy the status stays but the hint goes. The newline in the searched text proves
  // that the line ends right after the status.
  d.capability_proxy = false;
  std::string plain = RenderTransientBlock(d);
  EXPECT_NE(plain.find("- skill:s prefer: r (status=configured)\n"), std::string::npos);
  EXPECT_EQ(plain.find("use_capability"), std::string::npos);
  // No candidates means no block at all, not a block holding just the policy text.
  EXPECT_EQ(RenderTransientBlock({}), "");
}

TEST(RouteTest, MatchingRules) {
  // Carries a trigger and a negative trigger, so "deploy as a dry run" hits both and the negative
  // one must win, whatever its case.
  Entry neg = skillEntry("neg", "prefer", {"deploy"});
  neg.negative_triggers = {"DRY RUN"};
  // Each row pairs a message and a catalog with the expected ids() output. "DEPLOYMENT" matches
  // the trigger "deploy" as a substring without regard to case, a blank trigger matches nothing,
  // and a stale entry still routes while a failed one does not.
  struct Case {
    std::string message;
    std::vector<Entry> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"   ", {skillEntry("a", "prefer", {"x"})}, {}},
      {"please DEPLOYMENT now", {skillEntry("d", "require", {"deploy"})}, {"skill:d=require"}},
      {"deploy as a dry run", {neg}, {}},
      {"anything", {skillEntry("w", "prefer", {"  "})}, {}},
      {"deploy", {skillEntry("o", "off", {"deploy"})}, {}},
      {"deploy", {skillEntry("f", "prefer", {"deploy"}, "failed")}, {}},
      {"deploy", {skillEntry("c", "prefer", {"deploy"}, "stale")}, {"skill:c=prefer"}},
      {"use mcp__a__b please", {mcpTool("a", "b")}, {"mcp-tool:a/b=prefer"}},
      {"use the a server", {mcpTool("a", "b")}, {}},
      {"go", {skillEntry("s", "suggest", {"go"}), mcpTool("z", "go", "ready")}, {"skill:s=suggest"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(Route(c.message, c.entries)), c.want) << c.message;
}

// All eight entries match "go" and five survive: prefer comes before suggest, and ids ascend
// within a policy although the catalog lists s6 first.
TEST(RouteTest, LimitsAndOrder) {
  std::vector<Entry> entries;
  for (std::string n : {"s6", "s5", "s4", "s3", "s2", "s1"}) entries.push_back(skillEntry(n, "suggest", {"go"}));
  entries.push_back(skillEntry("p2", "prefer", {"go"}));
  entries.push_back(skillEntry("p1", "prefer", {"go"}));
  EXPECT_EQ(ids(Route("go", entries)),
            (std::vector<std::string>{"skill:p1=prefer", "skill:p2=prefer", "skill:s1=suggest", "skill:s2=suggest",
                                      "skill:s3=suggest"}));
  // Three require and four prefer entries make seven, all kept, so the limit of five does not cut
  // strong candidates. The single suggest entry is dropped.
  std::vector<Entry> strong;
  for (std::string n : {"r1", "r2", "r3"}) strong.push_back(skillEntry(n, "require", {"go"}));
  for (std::string n : {"p1", "p2", "p3", "p4"}) strong.push_back(skillEntry(n, "prefer", {"go"}));
  strong.push_back(skillEntry("s1", "suggest", {"go"}));
  RouteDecision d = Route("go", strong);
  EXPECT_EQ(d.candidates.size(), 7u);
  EXPECT_EQ(d.candidates.front().policy, "require");
  EXPECT_EQ(d.candidates.back().policy, "prefer");
}

}  // namespace
}  // namespace tw::capability
