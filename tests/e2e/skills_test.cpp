// Skills in a real run: a skill of the workspace reaches the model through
// read_skill, and a skill the model writes with install_skill is callable
// with run_skill in the same run and stays in the workspace afterwards.

#include <filesystem>
#include <fstream>
#include <string>

#include "base/path.h"
#include "harness.h"

namespace tw::e2e {
namespace {

TEST_F(RunE2E, SkillsAreReadInstalledAndRunInOneRun) {
  // The content of the last message with role "tool" of a request.
  auto LastToolResult = [](const json::Value& body) {
    std::optional<json::Value> msgs = body.Find("messages");
    std::string out = "<none>";
    for (size_t i = 0; msgs && i < msgs->size(); ++i) {
      if (Str(msgs->At(i), "role") == "tool") out = Str(msgs->At(i), "content");
    }
    return out;
  };
  const std::string lint = JoinPath(ws_, ".tarnwick/skills/lint");
  fs::create_directories(lint);
  std::ofstream(JoinPath(lint, "SKILL.md")) << "---\ndescription: Lint it\n---\n\nRun the linter.\n";
  // Configured skill paths no longer draw the "not supported" notice.
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << "[skills]\npaths = [\"team-skills\"]\n";

  const std::string install =
      R"({"name":"notes","description":"Keep notes","body":"Write what you did into NOTES.md."})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_r", "read_skill", R"({"name":"lint"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_i", "install_skill", install), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_n", "run_skill", R"({"name":"notes"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "lint, then keep notes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ((o.out + o.err).find("skills are configured"), std::string::npos) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), 4u);

  const std::string read = LastToolResult(Body(1));
  EXPECT_EQ(read.rfind("<skill-pin name=\"lint\">\n# Skill: lint\n> Lint it\n", 0), 0u) << read;
  EXPECT_NE(read.find("Run the linter."), std::string::npos) << read;
  const std::string path = JoinPath(ws_, ".tarnwick/skills/notes/SKILL.md");
  const std::string installed = LastToolResult(Body(2));
  EXPECT_NE(installed.find(R"("ok":true,"path":")" + path + R"(")"), std::string::npos) << installed;
  const std::string ran = LastToolResult(Body(3));
  EXPECT_EQ(ran.rfind("<skill-pin name=\"notes\">\n# Skill: notes\n> Keep notes\n", 0), 0u) << ran;
  EXPECT_NE(ran.find("Write what you did into NOTES.md."), std::string::npos) << ran;

  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "---\nname: notes\ndescription: Keep notes\n---\n\nWrite what you did into NOTES.md.\n");
}

}  // namespace
}  // namespace tw::e2e
