// Committed appends of the agent through the controller on a real session
// store: what joins the conversation is what a fresh store reads back, and
// nothing joins it when the store refuses.

#include "agent/agent.h"
#include "agent/session_checkpoint.h"
#include "control/controller.h"
#include "gtest/gtest.h"
#include "session/open.h"
#include "session/session.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A controller on a real store and an agent that records through it.
class CommittedAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = session::OpenWithOptions(dir, "s1", {});
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store = *opened;
    controller = std::make_shared<Controller>(store);
    agent::AgentOptions o;
    o.session_checkpointer = controller;
    a = agent::Agent::New(std::make_shared<tw::testing::ScriptedProvider>(), std::make_shared<tool::Registry>(),
                          std::make_shared<agent::Session>(), nullptr, o);
  }

  testing::TempDir root;
  const std::string dir = root.Join("s1");
  std::shared_ptr<session::Session> store;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<agent::Agent> a;
};

TEST_F(CommittedAppendTest, ReadsBackFromAFreshStoreAndRefusalsLeaveMemoryAlone) {
  std::vector<provider::Message> batch{Msg("user", "one"), Msg("assistant", "two"), Msg("user", "three")};
  ASSERT_FALSE(a->appendCommittedMessages(Background(), "assistant-attempt", batch));
  EXPECT_FALSE(a->checkpointSession(Background(), agent::kBoundaryBeforeModel));
  std::vector<provider::Message> memory = a->Session()->Snapshot();
  ASSERT_EQ(memory.size(), 3u);

  ASSERT_FALSE(store->Close(Context()));
  std::vector<provider::Message> refused{Msg("user", "four")};
  EXPECT_TRUE(a->appendCommittedMessages(Background(), "assistant-attempt", refused));
  EXPECT_EQ(a->Session()->Len(), 3u);

  auto reopened = session::OpenWithOptions(dir, "s1", {});
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  Controller again(*reopened);
  std::vector<provider::Message> stored = again.SessionMessages();
  ASSERT_EQ(stored.size(), memory.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].id, memory[i].id);
    EXPECT_EQ(stored[i].content, memory[i].content);
  }
  EXPECT_FALSE((*reopened)->Close(Context()));
}

// The session log keeps the agent's own records where they read back equal:
// appended messages, an upsert of a call's recovery record and a tool
// result are one record each in the conversation and the session's
// projection. A later change of the conversation is a new record, so what
// the session holds stays as it was until the change is recorded; the
// model-visible forms still leave the storage-only fields out, and a fresh
// store reads back exactly the conversation.
TEST_F(CommittedAppendTest, TheSessionSharesTheConversationsRecords) {
  provider::Message call = Msg("assistant", "");
  provider::ToolCall c;
  c.id = "c1";
  c.name = "read_file";
  c.arguments = R"({"path":"big.txt"})";
  call.tool_calls.push_back(c);
  std::vector<provider::Message> batch{Msg("user", "read it"), call};
  ASSERT_FALSE(a->appendCommittedMessages(Background(), "assistant-attempt", std::move(batch)));
  provider::Message result = Msg("tool", "the file");
  result.tool_call_id = "c1";
  result.name = "read_file";
  result.tool_run_state = "completed";
  result.tool_execution = provider::ToolExecution{};
  result.tool_execution->kind = "file";
  ASSERT_FALSE(
      a->appendCommittedRecords(Background(), "tool-result", {std::make_shared<const provider::Message>(result)}));

  auto held = [&] { return store->Snapshot().projection.messages.items(); };
  agent::Transcript memory = a->Session()->Snapshot();
  ASSERT_EQ(memory.size(), 3u);
  ASSERT_EQ(held().size(), 3u);
  for (size_t i = 0; i < memory.size(); ++i) EXPECT_EQ(held()[i].get(), memory.refs()[i].get()) << i;
  const std::vector<std::shared_ptr<const provider::Message>> visible = controller->SessionMessageRecords();
  ASSERT_EQ(visible.size(), 3u);
  EXPECT_EQ(visible[0].get(), memory.refs()[0].get()) << "a message with nothing to leave out is its own form";
  EXPECT_NE(visible[2].get(), memory.refs()[2].get());
  EXPECT_FALSE(visible[2]->tool_execution);
  EXPECT_TRUE(memory[2].tool_execution);

  // The call's recovery record: a new record in the conversation, shared
  // with the session once recorded.
  provider::ToolCallRecord record;
  record.identity.attempt_id = "attempt-1";
  record.identity.call_id = "c1";
  record.state = "started";
  ASSERT_TRUE(a->Session()->setToolRecoveryRecord("c1", record));
  EXPECT_EQ(held()[1].get(), memory.refs()[1].get()) << "not recorded yet";
  EXPECT_FALSE(held()[1]->tool_calls[0].recovery);
  agent::Transcript changed = a->Session()->Snapshot();
  ASSERT_FALSE(controller->RecordSessionMessageUpsertShared(Background(), "tool-recovery", changed.refs()[1]));
  EXPECT_EQ(held()[1].get(), changed.refs()[1].get());
  EXPECT_FALSE(memory[1].tool_calls[0].recovery) << "the earlier record is unchanged";
  EXPECT_FALSE(controller->SessionMessageRecords()[1]->tool_calls[0].recovery);

  // Without the record, the session decodes a message of its own again.
  ASSERT_FALSE(controller->RecordSessionMessageUpsert(Background(), "tool-recovery", changed[1]));
  EXPECT_NE(held()[1].get(), changed.refs()[1].get()) << "a plain upsert decodes its own message";
  EXPECT_EQ(*held()[1], changed[1]);

  ASSERT_FALSE(store->Close(Context()));
  auto reopened = session::OpenWithOptions(dir, "s1", {});
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  const session::MessagePtrs stored = (*reopened)->DeriveMessages();
  ASSERT_EQ(stored.size(), visible.size());
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(*stored[i], *visible[i]) << i;
  const session::Snapshot exec = (*reopened)->ExecutionSnapshot();
  ASSERT_EQ(exec.projection.model_messages.size(), 3u);
  ASSERT_EQ(exec.projection.model_messages[1]->tool_calls.size(), 1u);
  EXPECT_EQ(exec.projection.model_messages[1]->tool_calls[0].recovery, record) << "the recorded recovery is stored";
  EXPECT_FALSE((*reopened)->Close(Context()));
}

}  // namespace
}  // namespace tw::control
