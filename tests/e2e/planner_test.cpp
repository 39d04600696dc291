// A planner model in front of the executor, on the same scripted server: the
// planner researches read-only and submits a plan, the executor starts from
// the handoff, and the turn's events come in their order.

#include <sstream>

#include "base/strings.h"
#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

constexpr std::string_view kPlan =
    R"({"objective":"Add a README","steps":[{"id":"p1","title":"Survey the tree","verified_files":["a.txt"]},)"
    R"({"title":"Read a.txt","parent_id":"p1"},{"id":"p2","title":"Write README.md"},)"
    R"({"title":"Describe the build","parent_id":"p2"},{"title":"Describe the layout","parent_id":"p2"}]})";

class PlannerE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                        server_.url() +
                        "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n[agent]\nplanner_model = \"acme\"\n",
                    0600);
  }
  void ScriptPlannedTurn() {
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_p", "submit_plan", std::string(kPlan)), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("README added."), "[DONE]"})));
  }
  std::vector<std::string> ToolNames(size_t request) const {
    std::vector<std::string> out;
    json::Value body = Body(request);
    if (auto tools = body.Find("tools"); tools && tools->IsArray()) {
      for (const json::Value& t : tools->Elements()) {
        if (auto f = t.Find("function")) out.push_back(Str(*f, "name"));
      }
    }
    return out;
  }
  std::string LastUserContent(size_t request) const {
    std::string out;
    json::Value body = Body(request);
    if (auto messages = body.Find("messages"); messages && messages->IsArray()) {
      for (const json::Value& m : messages->Elements()) {
        if (Str(m, "role") == "user") out = Str(m, "content");
      }
    }
    return out;
  }
  static std::vector<json::Value> Lines(const std::string& out) {
    std::vector<json::Value> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = json::Value::Parse(line); v.ok()) lines.push_back(*v);
    }
    return lines;
  }
};

TEST_F(PlannerE2E, ThePlannerPlansAndTheExecutorStartsFromTheHandoff) {
  ScriptPlannedTurn();
  Outcome o = Run({"run", "plan first, then add a README"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("README added."), std::string::npos) << o.out;
  EXPECT_EQ(o.err.find("planner_model is configured but not supported"), std::string::npos) << o.err;
  ASSERT_EQ(server_.requests().size(), 2u);

  const std::vector<std::string> planner_tools = ToolNames(0);
  EXPECT_NE(std::find(planner_tools.begin(), planner_tools.end(), "submit_plan"), planner_tools.end());
  for (const std::string& name : planner_tools) {
    EXPECT_TRUE(name != "write_file" && name != "edit_file" && name != "multi_edit" && name != "bash" &&
                name != "todo_write" && name != "read_skill" && name != "spawn_agents" && !HasPrefix(name, "mcp__"))
        << name;
  }
  EXPECT_TRUE(HasPrefix(LastUserContent(1), "# Tarnwick executor handoff")) << LastUserContent(1).substr(0, 200);
  const std::vector<std::string> executor_tools = ToolNames(1);
  EXPECT_EQ(std::find(executor_tools.begin(), executor_tools.end(), "submit_plan"), executor_tools.end());
}

TEST_F(PlannerE2E, TheTurnsEventsComeInOrder) {
  ScriptPlannedTurn();
  Outcome o = Run({"run", "--output-format", "stream-json", "plan first, then add a README"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::vector<std::string> seen;
  for (const json::Value& l : Lines(o.out)) {
    const std::string kind = Str(l, "kind");
    if (kind == "turn_started" && seen.empty()) seen.push_back(kind);
    if (kind == "user_message" && Str(l, "source") == "executor") seen.push_back(kind + ":" + Str(l, "text"));
    if (kind == "phase" && (HasSuffix(Str(l, "text"), " · planning") || HasSuffix(Str(l, "text"), " · executing"))) {
      const auto detail = l.Find("detail");
      seen.push_back(kind + ":" + Str(l, "source") + ":" + (detail ? std::string(detail->AsString()) : ""));
    }
    if (kind == "text" && Str(l, "source") == "planner") {
      EXPECT_TRUE(HasPrefix(Str(l, "text"), "**Objective** — Add a README")) << Str(l, "text");
      seen.push_back(kind + ":planner");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"turn_started", "user_message:plan first, then add a README",
                                            "phase:planner:planner route=plan_and_execute reason=user_plan_and_execute",
                                            "text:planner", "phase:executor:"}))
      << o.out;

  // The redacted stream keeps the same order of kinds.
  ScriptPlannedTurn();
  Outcome redacted = Run({"run", "--events-jsonl", "plan first, then add a README"});
  ASSERT_EQ(redacted.code, 0) << redacted.err;
  std::vector<std::string> kinds;
  for (const json::Value& l : Lines(redacted.out)) {
    const std::string kind = Str(l, "kind");
    if (kind == "turn_started" || kind == "user_message" || kind == "phase" || kind == "text") kinds.push_back(kind);
  }
  const std::vector<std::string> want = {"turn_started", "user_message", "phase", "text", "phase"};
  auto it = kinds.begin();
  for (const std::string& k : want) {
    it = std::find(it, kinds.end(), k);
    ASSERT_NE(it, kinds.end()) << k << " missing in order: " << redacted.out;
    ++it;
  }
}

TEST_F(PlannerE2E, TheChatShowsThePlanBeforeTheExecutorsAnswer) {
  ScriptPlannedTurn();
  testing::PtyOptions po = ColourTerminal({}, ws_);
  po.rows = 40;
  po.cols = 100;
  auto term = testing::PtyTerminal::Spawn(std::move(po));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  ASSERT_TRUE(t.WaitText("\xe2\x80\xba"));
  ASSERT_FALSE(t.Type("plan first, then add a README"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("README added.")) << t.Screen().Dump();
  const testing::TermScreen s = t.Screen();
  const int planning = s.FindRow("acme \xc2\xb7 planning");
  const int plan = s.FindRow("Survey the tree");
  const int executing = s.FindRow("acme \xc2\xb7 executing");
  const int answer = s.FindRow("README added.");
  EXPECT_GE(planning, 0) << s.Dump();
  EXPECT_LT(planning, plan) << s.Dump();
  EXPECT_LT(plan, executing) << s.Dump();
  EXPECT_LT(executing, answer) << s.Dump();
  QuitIdleChat(t);
  EXPECT_TRUE(t.CheckRestored());
}

}  // namespace
}  // namespace tw
