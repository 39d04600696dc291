// Automatic context maintenance end to end: the chat-completions adapter
// against the scripted SSE server, a small window, and the controller as the
// agent's checkpointer on a real session store.

#include "agent/agent.h"
#include "agent/context_projection.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "netclient/proxy.h"
#include "provider/openai/client.h"
#include "session/open.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"

namespace tw::control {
namespace {

using testing::Sse;
using testing::StreamResponse;

// The fresh id is needed because the controller refuses to record a message that has none, and
// these messages pass through it as the agent's checkpointer.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = agent::NewMessageID();
  return m;
}

// Each test queues the server's replies, builds an agent with Make and runs one turn. It then
// compares three views of that turn: the request bodies the server received, the events in
// recorder_, and the transcript in conversation_.
class ContextCompaction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    prov_ = *p;
    auto s = session::OpenWithOptions(root_.Join("s1"), "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
    controller_ = std::make_shared<Controller>(store_);
  }
  void TearDown() override {
    server_.Stop();
    // store_ is still null when an assertion in SetUp stopped it early. Close returns an error
    // value, so false means it succeeded.
    if (store_) {
      EXPECT_FALSE(store_->Close(Context()));
    }
  }
  // The agent shares conversation_ with the fixture, so a test can read the transcript after the
  // run. The window of 4000 is small enough for a few long messages to trigger maintenance.
  std::shared_ptr<agent::Agent> Make(std::vector<provider::Message> history) {
    conversation_ = std::make_shared<agent::Session>(std::move(history));
    agent::AgentOptions o;
    o.model_ref = "acme/m";
    o.system_prompt = "sys";
    o.context_window = 4000;
    o.session_checkpointer = controller_;
    return agent::Agent::New(prov_, nullptr, conversation_, recorder_, o);
  }
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : recorder_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  tw::testing::TempDir root_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<session::Session> store_;
  std::shared_ptr<Controller> controller_;
  std::shared_ptr<event::testing::Recorder> recorder_ = std::make_shared<event::testing::Recorder>();
  agent::SessionPtr conversation_;
};

// Ten messages of 1300 characters, 13000 in all, press on the window of 4000. Replies are served
// in the order they were queued, so "S" answers the summary request and "done" answers the turn
// itself.
TEST_F(ContextCompaction, TheTurnThatCrossesTheTriggerFoldsIntoASummary) {
  std::vector<provider::Message> history;
  // Each message repeats its own letter, from 'a' to 'j', so the kept tail can be told from its
  // neighbours. The last one, i = 9, is an assistant message, which leaves the next user prompt in
  // a valid place.
  for (int i = 0; i < 10; ++i) history.push_back(Msg(i % 2 == 0 ? "user" : "assistant", std::string(1300, 'a' + i)));
  auto a = Make(history);
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("S"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("done"), "[DONE]"})));
  ASSERT_FALSE(a->Run(Background(), "next"));

  ASSERT_EQ(server_.request_count(), 2u);
  auto summary_request = tw::testing::ChatRequestMessages(server_.requests()[0].body);
  ASSERT_FALSE(summary_request.empty());
  EXPECT_NE(summary_request.back().second.find("Compact the preceding conversation prefix"), std::string::npos);
  auto model = tw::testing::ChatRequestMessages(server_.requests()[1].body);
  // Guards the fixed indexes below, including model.size() - 2, before they are used.
  ASSERT_GE(model.size(), 3u);
  EXPECT_EQ(model[0], std::make_pair(std::string("system"), std::string("sys")));
  EXPECT_EQ(model[1].second,
            "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to save "
            "context):\nS\n</compaction-summary>");
  EXPECT_EQ(model.back(), std::make_pair(std::string("user"), std::string("next")));
  EXPECT_EQ(model[model.size() - 2].second, history.back().content);  // the kept tail

  auto started = Of(event::Kind::kCompactionStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].compaction.trigger, "pressure");
  bool telemetry = false;
  // Other notices may be recorded in the same run, so one match among them is enough.
  for (const event::Event& e : Of(event::Kind::kNotice)) {
    telemetry =
        telemetry || (e.text == "compaction telemetry" && HasPrefix(e.detail, "trigger=pressure mode=summarized"));
  }
  EXPECT_TRUE(telemetry);
  auto maintenance = Of(event::Kind::kContextMaintenance);
  ASSERT_EQ(maintenance.size(), 1u);
  EXPECT_EQ(maintenance[0].maintenance->status, "applied");
  EXPECT_TRUE(HasPrefix(maintenance[0].maintenance->operation_id, "summary-1-"));
  auto done = Of(event::Kind::kCompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_GT(done[0].compaction.messages, 0);
  EXPECT_EQ(done[0].compaction.summary, "S");
  // Ten history messages plus the prompt "next" and the answer "done" make 12. The fold changes
  // what is sent to the model, not the stored conversation.
  EXPECT_EQ(conversation_->Len(), history.size() + 2);  // nothing left the transcript
  EXPECT_EQ(a->CheckpointState(), "applied");
}

// Only one reply is queued and only one request is expected, since cutting the tool result down
// has to make enough room without asking the model for a summary.
TEST_F(ContextCompaction, ALongToolResultIsPrunedWithoutASummary) {
  std::string result;
  // The letters cycle, so a head or tail cut that is off by one character no longer compares
  // equal.
  for (int i = 0; i < 20000; ++i) result += static_cast<char>('a' + i % 26);
  provider::Message call = Msg("assistant", "");
  provider::ToolCall c;
  c.id = "c1";
  c.name = "read";
  c.arguments = R"({"path":"big.txt"})";
  call.tool_calls.push_back(c);
  provider::Message tool = Msg("tool", result);
  // The result carries the same id as the call above, which is what pairs the two messages.
  tool.tool_call_id = "c1";
  tool.name = "read";
  auto a = Make({Msg("user", "read it"), call, tool, Msg("assistant", "read")});
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("done"), "[DONE]"})));
  ASSERT_FALSE(a->Run(Background(), "next"));

  ASSERT_EQ(server_.request_count(), 1u);
  // The first 4096 and the last 1024 characters stay, the tail starting at offset 18976. The
  // marker stands for the 14880 characters between them.
  std::string pruned = result.substr(0, 4096) + "[... tool result middle pruned ...]" + result.substr(20000 - 1024);
  bool seen = false;
  for (const auto& [role, content] : tw::testing::ChatRequestMessages(server_.requests()[0].body))
    seen = seen || content == pruned;
  EXPECT_TRUE(seen);
  EXPECT_TRUE(Of(event::Kind::kCompactionStarted).empty());
  auto maintenance = Of(event::Kind::kContextMaintenance);
  ASSERT_EQ(maintenance.size(), 1u);
  EXPECT_EQ(maintenance[0].maintenance->action, "prune");
  EXPECT_EQ(maintenance[0].maintenance->affected_tool_results, 1);
  const std::string& id = maintenance[0].maintenance->operation_id;
  ASSERT_TRUE(HasPrefix(id, "prune-1-"));
  // The prefix has 8 characters and 32 follow it, so the whole id is 40 long.
  EXPECT_EQ(id.size(), std::string("prune-1-").size() + 32);
  EXPECT_EQ(conversation_->Snapshot()[2].content, result);  // the transcript keeps the whole result
}

}  // namespace
}  // namespace tw::control
