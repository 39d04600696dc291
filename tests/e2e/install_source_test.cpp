// install_source in a headless run: allowed by a permission rule, the model
// installs a skill folder of the workspace, which lands in the project's
// skill folder; a source on an internal address is refused before anything
// is fetched.

#include "harness.h"

namespace tw::e2e {
namespace {

class InstallSourceE2E : public RunE2E {};

TEST_F(InstallSourceE2E, InstallsASkillFolderAndRefusesInternalAddresses) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml",
                  config + "[permissions]\nmode = \"deny\"\nallow = [\"install_source\"]\n", 0600);
  fs::create_directories(JoinPath(ws_, "incoming/review"));
  std::ofstream(JoinPath(ws_, "incoming/review/SKILL.md"))
      << "---\nname: review\ndescription: Review a change.\n---\n# Review\n\nRead the diff first.\n";

  const size_t first = server_.request_count();
  const std::string local = R"({"source":")" + JoinPath(ws_, "incoming/review") + R"(","apply":true})";
  const std::string internal = R"({"source":"http://10.1.2.3/x/SKILL.md","kind":"skill","apply":true})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "install_source", local), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "install_source", internal), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Install the review skill"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), first + 3) << o.err;

  auto result = [&](size_t i) {
    json::Value body = Body(first + i);
    auto msgs = body.Find("messages");
    return msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string();
  };
  const std::string installed = result(1);
  EXPECT_NE(installed.find(R"("status":"done")"), std::string::npos) << installed;
  EXPECT_TRUE(fs::exists(JoinPath(ws_, ".tarnwick/skills/review/SKILL.md")));
  const std::string refused = result(2);
  EXPECT_NE(refused.find("refusing to fetch internal address 10.1.2.3"), std::string::npos) << refused;
}

}  // namespace
}  // namespace tw::e2e
