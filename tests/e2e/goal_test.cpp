// A goal the model sets in a headless run keeps the agent working in
// automatic goal rounds: the built tarnwick against the scripted provider,
// the session read back from the store.

#include <regex>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// The content of the last user message of a recorded request.
std::string LastUserContent(const json::Value& body) {
  std::string out;
  if (std::optional<json::Value> msgs = body.Find("messages")) {
    for (size_t i = 0; i < msgs->size(); ++i) {
      const json::Value m = msgs->At(i);
      std::optional<json::Value> role = m.Find("role");
      std::optional<json::Value> content = m.Find("content");
      if (role && role->IsString() && role->AsString() == "user" && content && content->IsString()) {
        out = std::string(content->AsString());
      }
    }
  }
  return out;
}

TEST_F(RunE2E, AGoalSetInATurnRunsItsRoundUntilTheModelCompletesIt) {
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_1", "create_goal", R"({"objective":"Write notes.md","max_goal_rounds":3})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Goal set."), "[DONE]"})));
  // The round's first answer is held until the test has read the goal's id.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "get_goal", "{}")}), StreamEnd::kHold));
  Process p({"run", "--output-format", "json", "Keep going until notes.md is written"}, ws_);
  ASSERT_TRUE(server_.WaitForRequests(3));
  const std::string round = LastUserContent(Body(2));
  EXPECT_EQ(round.rfind("Continue making concrete progress on the current goal. Verify the work you perform.\n\n"
                        "<goal-round>\n",
                        0),
            0u)
      << round;
  EXPECT_NE(round.find("\"round\":1,\"maxGoalRounds\":3"), std::string::npos) << round;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(round, m, std::regex("\"goalId\":\"([0-9a-f]{32})\",\"revision\":1"))) << round;
  const std::string id = m[1];
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_3", "update_goal", R"({"goal_id":")" + id + R"(","revision":1,"action":"complete"})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("notes.md is written."), "[DONE]"})));
  server_.ReleaseHeld();
  Outcome o = p.Wait();
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string session_id = Str(Line(o.out), "session_id");
  // No second round: the goal was complete.
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_NE(server_.requests()[4].body.find("\\\"phase\\\":\\\"complete\\\""), std::string::npos)
      << server_.requests()[4].body;

  // One "goal/state" commit per change: the creation, the round's admission
  // (with the round's start), the completion and the round's work time; the
  // stored goal is complete.
  auto s = Store().Open(session_id, session::kAccessRead);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto page = (*s)->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  std::vector<std::string> goal_commits;
  for (const session::Commit& c : page->commits) {
    for (const session::Event& e : c.events) {
      if (e.kind == "goal/state") goal_commits.push_back(c.operation_id);
    }
  }
  ASSERT_EQ(goal_commits.size(), 4u);
  EXPECT_EQ(goal_commits[0], "goal:" + session_id + ":" + id + ":1:create");
  EXPECT_EQ(goal_commits[2], "goal:" + session_id + ":" + id + ":2:complete");
  EXPECT_TRUE(HasPrefix(goal_commits[3], "goal-control:work-duration:")) << goal_commits[3];
  auto projection = session::Project(page->commits);
  ASSERT_TRUE(projection.ok());
  auto stored = json::Value::Parse(projection->goal_state.str());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(Str(*stored->Find("current"), "phase"), "complete");
  EXPECT_EQ(stored->Find("current")->Find("roundsStarted")->AsInt64().value_or(-1), 1);
  (void)(*s)->Close(Background());

  // Resumed, the session's goal is the complete one, and it starts no round.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_4", "get_goal", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("It is complete."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", session_id, "--output-format", "json", "Where is the goal?"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(server_.request_count(), 7u);
  const std::string last = server_.requests()[6].body;
  EXPECT_NE(last.find("\\\"phase\\\":\\\"complete\\\""), std::string::npos) << last;
  EXPECT_NE(last.find(id), std::string::npos) << last;
}

// A goal whose rounds the model answers plainly, forever: the run ends at
// the configured limit with the line that says which one, on the text
// output's warning line or on standard error after a machine output. The
// default round cap holds without any setting; a goal's own lower limit
// still stops it first.
TEST_F(RunE2E, AGoalThatNeverEndsStopsTheRunAtItsLimit) {
  struct row {
    std::string name;
    std::string agent_table;  // "" keeps the defaults
    std::string create_args;
    std::vector<std::string> flags;
    size_t requests;  // the person's turn (two requests) and the rounds
    std::string line;
    bool on_stderr;
  };
  const std::vector<row> rows = {
      {"default round cap",
       "",
       R"({"objective":"keep going forever"})",
       {},
       2 + 50,
       "  ! Goal stopped after 50 automatic rounds: the round cap was reached ([agent] max_goal_rounds = 50).\n",
       false},
      // Each answer counts 160 tokens: the seventh round passes 1000.
      {"token budget",
       "[agent]\ngoal_token_budget = 1000\n",
       R"({"objective":"keep going forever"})",
       {"--output-format", "json"},
       2 + 7,
       "Goal stopped: its token budget was reached (1120 of 1000 tokens; [agent] goal_token_budget).\n",
       true},
      {"the goal's own limit",
       "",
       R"({"objective":"keep going forever","max_goal_rounds":3})",
       {"-p"},
       2 + 3,
       "Goal stopped: it reached its own limit of 3 automatic rounds.\n",
       true},
  };
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  const size_t providers = config.find("[[providers]]");
  ASSERT_NE(providers, std::string::npos);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = server_.request_count();
    home_.WriteFile("home/.tarnwick/config.toml",
                    config.substr(0, providers) + r.agent_table + config.substr(providers), 0600);
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "create_goal", r.create_args), "[DONE]"})));
    server_.SetDefaultResponse(StreamResponse(Sse({Answer("Still going."), "[DONE]"})));
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    args.push_back("Keep going");
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(server_.request_count() - before, r.requests);
    const std::string& where = r.on_stderr ? o.err : o.out;
    EXPECT_TRUE(where.ends_with(r.line)) << "out:\n" << o.out << "\nerr:\n" << o.err;
    EXPECT_EQ((r.on_stderr ? o.out : o.err).find("Goal stopped"), std::string::npos) << o.out << o.err;
  }
}

}  // namespace
}  // namespace tw
