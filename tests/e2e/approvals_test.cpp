// Approvals in a run without a person: a tool that needs a fresh human
// answer is refused with a reason the model can act on, the run goes on,
// and the memory it would have changed stays as it was.

#include "base/path.h"
#include "harness.h"
#include "memory/memory.h"

namespace tw {
namespace {

using namespace e2e;

TEST_F(RunE2E, ForgetInAHeadlessRunIsRefusedAndTheMemoryStays) {
  const memory::Store store = memory::StoreFor(home_.state_home(), ws_);
  fs::create_directories(store.dir);
  const std::string fact_path = JoinPath(store.dir, "deploy-target.md");
  const std::string fact =
      "---\nname: deploy-target\ndescription: where staging deploys go\ntype: project\n---\nStaging deploys go to "
      "eu-west-2.\n";
  std::ofstream(fact_path) << fact;
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(store.dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();

  server_.Enqueue(StreamResponse(Sse({ToolCall("call_f", "forget", R"({"name":"deploy-target"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("I could not forget it."), "[DONE]"})));
  const size_t first = server_.request_count();
  Outcome o = Run({"run", "--output-format", "json", "forget where staging deploys go"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), first + 2) << o.out << o.err;

  std::optional<json::Value> msgs = Body(first + 1).Find("messages");
  ASSERT_TRUE(msgs.has_value());
  std::string tool_result = "<none>";
  for (size_t i = 0; i < msgs->size(); ++i) {
    if (Str(msgs->At(i), "role") == "tool") tool_result = Str(msgs->At(i), "content");
  }
  EXPECT_NE(tool_result.find("this tool requires fresh human approval and cannot run in a non-interactive session. "
                             "Use an interactive session or a user-initiated memory command."),
            std::string::npos)
      << tool_result;

  std::ifstream in(fact_path);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, fact);
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace tw
