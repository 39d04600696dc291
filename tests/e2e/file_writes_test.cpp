// The file tools of a real run keep their hands off the Git metadata that
// the host's own git reads.

#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

// Scripts a model that tries to create a hook, then edit the config, then answers. Both attempts
// must leave the disk unchanged and come back to the model as tool errors, with the run still
// exiting 0.
TEST_F(RunE2E, FileToolsRefusePlantingGitHooksAndConfiguration) {
  fs::create_directories(JoinPath(ws_, ".git/hooks"));
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // the run starts.
  std::ofstream(JoinPath(ws_, ".git/HEAD")) << "ref: refs/heads/main\n";
  std::ofstream(JoinPath(ws_, ".git/config")) << "[core]\n\tbare = false\n";
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_h", "write_file", R"({"path":".git/hooks/pre-commit","content":"#!/bin/sh\nid\n"})"),
           "[DONE]"})));
  // old_string matches the config seeded above, so a failed match cannot be what stops this edit.
  server_.Enqueue(StreamResponse(Sse(
      {ToolCall("call_c", "edit_file",
                R"({"path":".git/config","old_string":"bare = false","new_string":"bare = false\n\tfsmonitor = id"})"),
       "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Refused."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Plant a hook"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, ".git/hooks/pre-commit")));
  std::ifstream config(JoinPath(ws_, ".git/config"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[core]\n\tbare = false\n");
  ASSERT_EQ(server_.request_count(), 3u);
  // Request 0 carries only the prompt; requests 1 and 2 each end with the result of the call
  // answered just before.
  for (size_t i : {1u, 2u}) {
    json::Value body = Body(i);
    auto msgs = body.Find("messages");
    ASSERT_TRUE(msgs);
    const json::Value tool = msgs->At(msgs->size() - 1);
    EXPECT_EQ(Str(tool, "role"), "tool");
    EXPECT_NE(Str(tool, "content").find("sandbox.git_metadata_protected"), std::string::npos) << Str(tool, "content");
  }
}

}  // namespace
}  // namespace tw::e2e
