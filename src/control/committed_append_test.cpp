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

TEST(CommittedAppendTest, ReadsBackFromAFreshStoreAndRefusalsLeaveMemoryAlone) {
  testing::TempDir root;
  const std::string dir = root.Join("s1");
  auto store = session::OpenWithOptions(dir, "s1", {});
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto controller = std::make_shared<Controller>(*store);
  agent::AgentOptions o;
  o.session_checkpointer = controller;
  auto a = agent::Agent::New(std::make_shared<tw::testing::ScriptedProvider>(), std::make_shared<tool::Registry>(),
                             std::make_shared<agent::Session>(), nullptr, o);

  std::vector<provider::Message> batch{Msg("user", "one"), Msg("assistant", "two"), Msg("user", "three")};
  ASSERT_FALSE(a->appendCommittedMessages(Background(), "assistant-attempt", batch));
  EXPECT_FALSE(a->checkpointSession(Background(), agent::kBoundaryBeforeModel));
  std::vector<provider::Message> memory = a->Session()->Snapshot();
  ASSERT_EQ(memory.size(), 3u);

  ASSERT_FALSE((*store)->Close(Context()));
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

}  // namespace
}  // namespace tw::control
