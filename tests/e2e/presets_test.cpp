// Agent presets in a real run: a project preset's body joins the system
// prompt and its tools list is all the model is offered.

#include <fstream>

#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

std::vector<std::string> OfferedTools(const json::Value& body) {
  std::vector<std::string> names;
  auto tools = body.Find("tools");
  if (!tools) return names;
  for (size_t i = 0; i < tools->size(); ++i) {
    auto fn = tools->At(i).Find("function");
    if (fn && fn->Find("name")) names.emplace_back(fn->Find("name")->AsString());
  }
  return names;
}

TEST_F(RunE2E, AProjectPresetRestrictsToolsAndAddsItsBody) {
  fs::create_directories(JoinPath(ws_, ".tarnwick/presets"));
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/reviewer.md"))
      << "---\nname: Reviewer\ntools: [read_file, grep, frobnicate]\n---\nReview only; never change files.\n";
  server_.Enqueue(StreamResponse(Sse({Answer("Looks fine."), "[DONE]"})));
  Outcome o = Run({"run", "--preset", "reviewer", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 1u);
  std::vector<std::string> tools = OfferedTools(Body(0));
  EXPECT_NE(std::find(tools.begin(), tools.end(), "read_file"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "grep"), tools.end());
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "bash"), tools.end());
  for (const std::string& t : tools) {
    EXPECT_TRUE(t == "read_file" || t == "grep" || t == "use_capability") << t;
  }
  EXPECT_NE(server_.requests()[0].body.find("Review only; never change files."), std::string::npos);
  EXPECT_NE((o.out + o.err).find("agent preset \"reviewer\" lists unavailable tools: frobnicate"), std::string::npos)
      << o.out << o.err;

  // A broken preset file fails the run with its path and reason.
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/reviewer.md")) << "---\nnope: 1\n---\nx\n";
  o = Run({"run", "--preset", "reviewer", "hi"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find(JoinPath(ws_, ".tarnwick/presets/reviewer.md") + ": frontmatter: "), std::string::npos) << o.err;
}

}  // namespace
}  // namespace tw::e2e
