// Memory across runs: the instruction files reach the model's system
// message, a fact the model saves lands in the project store, and the next
// run in the same workspace sees it in its session context and finds it.

#include "memory/memory.h"
#include "base/path.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

TEST_F(RunE2E, InstructionsReachTheModelAndSavedFactsOutliveTheRun) {
  auto SystemMessage = [](const json::Value& body) -> std::string {
    std::optional<json::Value> msgs = body.Find("messages");
    if (!msgs || msgs->size() == 0) return "<none>";
    return Str(msgs->At(0), "content");
  };
  // The content of the request's last message with role "tool".
  auto LastToolResult = [](const json::Value& body) {
    std::optional<json::Value> msgs = body.Find("messages");
    std::string out = "<none>";
    for (size_t i = 0; msgs && i < msgs->size(); ++i) {
      if (Str(msgs->At(i), "role") == "tool") out = Str(msgs->At(i), "content");
    }
    return out;
  };
  std::ofstream(JoinPath(ws_, "AGENTS.md")) << "Answer in French.\n";
  home_.WriteFile("home/.tarnwick/TARNWICK.md", "Keep replies short.\n");

  const std::string fact =
      R"({"title":"Deploy target","type":"project","description":"where staging deploys go","body":"Staging deploys go to eu-west-2."})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_r", "remember", fact), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Noted."), "[DONE]"})));
  const size_t first = server_.request_count();
  Outcome o = Run({"run", "remember where staging deploys go"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  const std::string system = SystemMessage(Body(first));
  EXPECT_NE(system.find("\n\n# Memory\n\nThe latest host-generated `<session-context>`"), std::string::npos);
  const size_t instructions = system.find("\n\n# Instructions\n\n");
  ASSERT_NE(instructions, std::string::npos) << system;
  const size_t user = system.find("\n## user/TARNWICK.md (user)\n\nKeep replies short.\n");
  const size_t project = system.find("\n## workspace/AGENTS.md (project, applies to workspace)\n\nAnswer in French.");
  EXPECT_NE(user, std::string::npos) << system.substr(instructions);
  EXPECT_NE(project, std::string::npos) << system.substr(instructions);
  EXPECT_LT(user, project);

  const std::string saved = LastToolResult(Body(first + 1));
  EXPECT_EQ(saved.rfind("Saved memory id=mem-", 0), 0u) << saved;
  EXPECT_NE(saved.find("(project background) as project/deploy-target.md"), std::string::npos) << saved;
  const memory::Store store = memory::StoreFor(home_.state_home(), ws_);
  EXPECT_TRUE(fs::exists(JoinPath(store.dir, "deploy-target.md"))) << store.dir;

  // A new run (a new session) in the same workspace finds the fact.
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_s", "memory", R"({"operation":"search","query":"staging deploys"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("eu-west-2."), "[DONE]"})));
  const size_t second = server_.request_count();
  o = Run({"run", "where do staging deploys go?"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // Its first request already carries the fact in the memory index of the
  // session context.
  std::string context = "<none>";
  if (std::optional<json::Value> msgs = Body(second).Find("messages")) {
    for (size_t i = 0; i < msgs->size(); ++i) {
      const std::string content = Str(msgs->At(i), "content");
      if (Str(msgs->At(i), "role") == "user" && content.find("<session-context") != std::string::npos)
        context = content;
    }
  }
  EXPECT_NE(context.find("### Background memory index"), std::string::npos) << context;
  EXPECT_NE(context.find("deploy-target"), std::string::npos) << context;
  const std::string found = LastToolResult(Body(second + 1));
  EXPECT_EQ(found.rfind("Memory search results for \"staging deploys\":\n\n1. score=", 0), 0u) << found;
  EXPECT_NE(found.find("   reference: project/deploy-target.md\n"), std::string::npos) << found;
}

// TARNWICK_EXPERIMENT_NO_MEMORY=1 keeps the instruction files and takes the
// memory policy out of the request; any other value leaves memory on.
TEST_F(RunE2E, TheNoMemorySwitchTakesOnlyTheValueOne) {
  std::ofstream(JoinPath(ws_, "AGENTS.md")) << "Answer in French.\n";
  for (const auto& [value, memory_on] : {std::pair{"1", false}, std::pair{"true", true}}) {
    ::setenv("TARNWICK_EXPERIMENT_NO_MEMORY", value, 1);
    server_.Enqueue(StreamResponse(Sse({Answer("Oui."), "[DONE]"})));
    const size_t at = server_.request_count();
    Outcome o = Run({"run", "hi"});
    ::unsetenv("TARNWICK_EXPERIMENT_NO_MEMORY");
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const std::string request = server_.requests().at(at).body;
    EXPECT_EQ(request.find("may contain pinned preferences") != std::string::npos, memory_on)
        << value << ": " << request;
    EXPECT_NE(request.find("Answer in French."), std::string::npos) << value;
  }
}

}  // namespace
}  // namespace tw
