// A deny rule of the shell holds in a headless run wherever the denied
// program may run, and a line whose command is not known before it runs is
// refused there (it would be asked), even in the mode "allow".

#include "harness.h"

namespace tw::e2e {
namespace {

class DenyRulesE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
    home_.WriteFile("home/.tarnwick/config.toml", config + "[permissions]\nmode = \"allow\"\ndeny = [\"Bash(rm:*)\"]\n",
                    0600);
  }
};

TEST_F(DenyRulesE2E, NestedAndUnknownCommandsDoNotRun) {
  const std::string lines[] = {
      "echo $(rm a.txt)",
      "bash -c 'nohup rm a.txt'",
      "ls | xargs rm",
      "$(printf rm) a.txt",
  };
  for (size_t i = 0; i < std::size(lines); ++i) {
    const std::string args = "{\"command\":" + json::Quote(lines[i]) + "}";
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_" + std::to_string(i), "bash", args), "[DONE]"})));
  }
  server_.Enqueue(StreamResponse(Sse({Answer("Could not remove it."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Remove a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "a.txt")));
  ASSERT_EQ(server_.request_count(), std::size(lines) + 1);
  for (size_t i = 0; i < std::size(lines); ++i) {
    json::Value body = Body(i + 1);
    auto msgs = body.Find("messages");
    ASSERT_TRUE(msgs);
    const std::string content = Str(msgs->At(msgs->size() - 1), "content");
    if (i + 1 < std::size(lines)) {
      EXPECT_NE(content.find("Matched permission rule: deny Bash(rm:*)"), std::string::npos) << lines[i] << content;
    } else {
      // Asked, and refused: nobody answers in a headless run.
      EXPECT_TRUE(content.starts_with("blocked:")) << lines[i] << content;
      EXPECT_EQ(content.find("Matched permission rule"), std::string::npos) << lines[i] << content;
    }
  }
}

}  // namespace
}  // namespace tw::e2e
