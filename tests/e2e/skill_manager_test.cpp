// The skill manager in the chat on a pseudo-terminal: "/skills" lists the
// project's and the user's skills, Space switches one off, Enter saves the
// choice into config.toml and rebuilds the session, and the skill list the
// model reads next (use_capability's list) no longer offers the skill.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/path.h"
#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

class SkillManagerE2E : public RunE2E {
 protected:
  // The content of the last message with role "tool" of a request.
  static std::string LastToolResult(const json::Value& body) {
    std::optional<json::Value> msgs = body.Find("messages");
    std::string out = "<none>";
    for (size_t i = 0; msgs && i < msgs->size(); ++i) {
      if (Str(msgs->At(i), "role") == "tool") out = Str(msgs->At(i), "content");
    }
    return out;
  }
  std::string ReadConfig() const {
    std::ifstream in(home_.Join("home/.tarnwick/config.toml"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static ::testing::AssertionResult Submit(testing::PtyTerminal& t, const std::string& text) {
    if (Error err = t.Type(text)) return ::testing::AssertionFailure() << err.Message();
    if (Error err = t.Key("enter")) return ::testing::AssertionFailure() << err.Message();
    return ::testing::AssertionSuccess();
  }
};

TEST_F(SkillManagerE2E, DisablingASkillRefreshesTheSession) {
  const std::string deploy = JoinPath(ws_, ".tarnwick/skills/deploy");
  fs::create_directories(deploy);
  std::ofstream(JoinPath(deploy, "SKILL.md")) << "---\ndescription: Ship the build to staging\n---\n\nDeploy.\n";
  home_.WriteFile("home/.tarnwick/skills/lint/SKILL.md", "---\ndescription: Lint the whole tree\n---\n\nLint.\n");
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);

  // The session's skill list as the model reads it: use_capability's list.
  const std::string list = R"({"action":"list"})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "use_capability", list), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("First answer."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "hello"));
  ASSERT_TRUE(t->WaitText("First answer.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string first = LastToolResult(Body(1));
  EXPECT_NE(first.find("skill:deploy"), std::string::npos) << first;
  EXPECT_NE(first.find("skill:lint"), std::string::npos) << first;

  bool first_look = true;
  ASSERT_TRUE(GiveUntilTaken(
      *t,
      [&] {
        ASSERT_TRUE(Submit(*t, "/skills"));
        ASSERT_TRUE(t->WaitText("Manage skills")) << t->Screen().Dump();
        ASSERT_TRUE(t->WaitText("Global skills")) << t->Screen().Dump();
        if (first_look) {
          first_look = false;
          const testing::TermScreen screen = t->Screen();
          const int project = screen.FindRow("Project skills");
          const int global = screen.FindRow("Global skills");
          ASSERT_GE(project, 0) << screen.Dump();
          EXPECT_LT(project, global) << screen.Dump();
          EXPECT_LT(screen.FindRow("deploy"), global) << screen.Dump();
        }
        ASSERT_FALSE(t->Key("space"));
        ASSERT_TRUE(t->WaitText("\xe2\x97\x8b off")) << t->Screen().Dump();
        ASSERT_FALSE(t->Key("enter"));
      },
      "disabled skill deploy \xe2\x80\x94 refreshing session",
      "finish or cancel active work and stop background jobs before changing skills"))
      << t->Screen().Dump();
  // The model stays: the chat says what changed.
  ASSERT_TRUE(t->WaitText("skills refreshed", std::chrono::seconds(60))) << t->Screen().Dump();
  EXPECT_EQ(t->Screen().Dump().find("switched to "), std::string::npos) << t->Screen().Dump();
  EXPECT_NE(ReadConfig().find("disabled_skills = [\"deploy\"]"), std::string::npos) << ReadConfig();

  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "use_capability", list), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Second answer."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "again"));
  ASSERT_TRUE(t->WaitText("Second answer.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 4u);
  const std::string second = LastToolResult(Body(3));
  EXPECT_EQ(second.find("skill:deploy"), std::string::npos) << second;
  EXPECT_NE(second.find("skill:lint"), std::string::npos) << second;
  // The conversation carried over.
  EXPECT_NE(server_.requests()[2].body.find("First answer."), std::string::npos);
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw::e2e
