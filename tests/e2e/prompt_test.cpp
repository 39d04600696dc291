// What a run's first request starts with, and the extra directories a run
// accepts.

#include "boot/system_prompt.h"
#include "harness.h"
#include "memory/set.h"
#include "skill/catalog.h"

namespace tw {
namespace {

using namespace e2e;

std::string Blocks() {
  std::string out;
  for (std::string_view b :
       {boot::kUserChoicesBlock, boot::kWorkPracticesBlock, boot::kReplyLanguageBlock, boot::kSessionContextNote}) {
    out += "\n\n" + std::string(b);
  }
  return out;
}

TEST_F(RunE2E, TheSystemPromptIsTheBasePromptThenTheStandingBlocks) {
  auto SystemText = [](const json::Value& body) -> std::string {
    std::optional<json::Value> msgs = body.Find("messages");
    if (!msgs || msgs->size() == 0) return "<none>";
    json::Value first = msgs->At(0);
    return Str(first, "role") == "system" ? Str(first, "content") : "<none>";
  };
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  struct Case {
    std::string agent_table;  // the [agent] lines
    std::string want_base;
    std::string want_notice;  // a warning the run prints, or empty
  };
  std::ofstream(JoinPath(ws_, "prompt.md")) << "From the file.";
  const std::vector<Case> cases = {
      {"system_prompt = \"Inline.\"\n", "Inline.", ""},
      {"system_prompt = \"Inline.\"\nsystem_prompt_file = \"prompt.md\"\n", "From the file.", ""},
      {"system_prompt = \"Inline.\"\nsystem_prompt_file = \"missing.md\"\n", "Inline.",
       "  ! system_prompt_file \"missing.md\" not found at any configured location"},
  };
  for (const Case& c : cases) {
    home_.WriteFile("home/.tarnwick/config.toml", config + "[agent]\n" + c.agent_table, 0600);
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    const size_t before = server_.request_count();
    Outcome o = Run({"run", "hi"});
    ASSERT_EQ(o.code, 0) << c.agent_table << o.err;
    // The memory policy follows (the workspace has no instruction files),
    // then the skills block.
    const std::string memory_block = memory::Load(ws_, home_.state_home(), std::nullopt)->SystemBlock();
    EXPECT_EQ(SystemText(Body(before)),
              c.want_base + Blocks() + "\n\n" + memory_block + "\n\n" + std::string(skill::IndexBlock()))
        << c.agent_table;
    if (!c.want_notice.empty()) {
      EXPECT_NE(o.out.find(c.want_notice), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("; falling back to inline/default system prompt\n"), std::string::npos) << o.out;
    }
  }
  EXPECT_EQ(boot::kUserChoicesBlock.size(), 301u);
  EXPECT_EQ(boot::kWorkPracticesBlock.size(), 595u);
  EXPECT_EQ(boot::kReplyLanguageBlock.size(), 356u);
  EXPECT_EQ(boot::kSessionContextNote.size(), 300u);
}

TEST_F(RunE2E, AdditionalDirectoriesMustBeDirectories) {
  fs::create_directories(JoinPath(ws_, "extra"));
  struct Case {
    std::string arg;
    std::string want_err;  // empty: the run goes ahead
  };
  const std::vector<Case> cases = {
      {"./a.txt", "error: additional path \"./a.txt\" is not a directory\n"},
      {"nowhere", "error: resolve additional directory \"nowhere\": "},
      {"./extra", ""},
  };
  for (const Case& c : cases) {
    if (c.want_err.empty()) server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    const size_t before = server_.request_count();
    Outcome o = Run({"run", "--add-dir", c.arg, "x"});
    if (c.want_err.empty()) {
      EXPECT_EQ(o.code, 0) << o.err;
      continue;
    }
    EXPECT_EQ(o.code, 1) << c.arg;
    EXPECT_EQ(o.err.rfind(c.want_err, 0), 0u) << o.err;
    EXPECT_EQ(server_.request_count(), before) << c.arg;
  }
}

}  // namespace
}  // namespace tw
