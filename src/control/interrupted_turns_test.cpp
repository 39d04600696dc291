// The controller's interrupted-turn operations over an agent's
// conversation: display records after a turn's start, silent cancels, the
// recovery status of a turn's end, the tool-recovery snapshot and the
// synthetic-turn cut.

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "control/termination.h"
#include "event/event.h"
#include "event/sink.h"
#include "gtest/gtest.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// Checks how the controller reads an agent's conversation after a turn was cut short, and what it
// then reports or removes. The fixture joins a controller to an agent whose session the tests
// overwrite wholesale through Set, so each case starts from an exact message list and no model
// reply is needed. From builds the checkpoint of a guarded turn, which tells the controller where
// that turn's messages begin. Results come back as return values, as the recovery field of an
// event, or as the messages left in the session.
provider::Message M(std::string role, std::string id, std::string content, int64_t created = 0) {
  provider::Message m;
  m.role = std::move(role);
  m.id = std::move(id);
  m.content = std::move(content);
  m.created_at = created;
  return m;
}

class InterruptedTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    agent::AgentOptions ao;
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = event::DiscardSink;
    o.executor = agent_;
    c_ = Controller::New(o);
  }
  void TearDown() override {
    c_->Close();
    server_.Stop();
  }
  // The controller's executor is this same agent, so its next call works on the replaced list.
  void Set(std::vector<provider::Message> m) { agent_->Session()->Replace(std::move(m)); }
  // The index is where the turn's own output starts: with the prompt at index 0, From(1) begins at
  // the message right after it.
  guardedTurnCompletion From(int64_t index) {
    guardedTurnCompletion g;
    g.checkpoint = std::make_shared<guardedTurnCheckpoint>();
    g.checkpoint->messageIndex = index;
    return g;
  }

  tw::testing::ScriptedServer server_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Controller> c_;
};

TEST_F(InterruptedTurnsTest, DisplayRecordsAfterTheTurnsStart) {
  provider::Message record = M("tool", "r", "shown");
  record.local_only = true;
  provider::Message plain = record;
  plain.id = "p";
  Set({M("user", "u", "go", 100), plain});
  EXPECT_FALSE(c_->hasInterruptedDisplayAfter(0, 100, M("user", "", "go")));
  record.interrupted_turn = provider::InterruptedTurnRecovery{};
  // The marked record stands behind the unmarked one, so the search must go past the first record
  // after the turn's start.
  Set({M("user", "u", "go", 100), plain, record});
  EXPECT_TRUE(c_->hasInterruptedDisplayAfter(0, 100, M("user", "", "go")));
}

TEST_F(InterruptedTurnsTest, SilentCancelsAndTheTurnEndsRecoveryStatus) {
  struct Case {
    std::vector<provider::Message> tail;
    bool silent;
  };
  provider::Message reasoning = M("assistant", "a", "");
  reasoning.reasoning_content = "hm";
  // An empty assistant message, or only steering and system messages, leaves the turn silent; tool
  // output or reasoning without visible text does not.
  const Case cases[] = {
      {{M("assistant", "a", "")}, true},
      {{M("tool", "t", "output")}, false},
      {{reasoning}, false},
      {{M("user", "u2", "steer"), M("system", "s", "x")}, true},
  };
  for (const Case& c : cases) {
    std::vector<provider::Message> m = {M("user", "u", "go")};
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    Set(m);
    guardedTurnCompletion g = From(1);
    EXPECT_EQ(c_->cancelledTurnWasSilent(&g), c.silent) << c.tail[0].role;
    // A fresh event per case, because the cases that are not silent assert that recovery stays
    // unset.
    event::Event done;
    c_->applyToolRecoveryTurnStatus(done, &g);
    if (c.silent) {
      ASSERT_TRUE(done.recovery);
      EXPECT_EQ(done.recovery->state, "interrupted");
      EXPECT_EQ(done.recovery->reason, "silent_interruption");
    } else {
      EXPECT_FALSE(done.recovery);
    }
  }
  // The last case left three messages in the session, so index 9 lies past the end. That must give
  // false, as a null completion does, and not count as a turn without output.
  guardedTurnCompletion beyond = From(9);
  EXPECT_FALSE(c_->cancelledTurnWasSilent(&beyond));
  EXPECT_FALSE(c_->cancelledTurnWasSilent(nullptr));

  // An unresolved tool call outweighs a silent cancel.
  provider::Message a = M("assistant", "a", "");
  provider::ToolCall call;
  call.id = "c1";
  call.name = "bash";
  call.arguments = R"({"command":"touch x"})";
  provider::ToolCallRecord rec;
  rec.identity.attempt_id = "att1";
  rec.identity.call_id = "c1";
  rec.identity.canonical_tool = "bash";
  // The assistant message has no content, just like the first silent case. The call that started
  // and has no result is what turns the status into unknown.
  rec.state = "started";
  call.recovery = rec;
  a.tool_calls = {call};
  Set({M("user", "u", "go"), a});
  guardedTurnCompletion g = From(1);
  event::Event done;
  c_->applyToolRecoveryTurnStatus(done, &g);
  ASSERT_TRUE(done.recovery);
  EXPECT_EQ(done.recovery->state, "unknown");
  EXPECT_EQ(done.recovery->reason, "tool_effect_unconfirmed");

  // The snapshot lists the call without its arguments.
  ToolRecoverySnapshot snap = c_->ToolRecoverySnapshot();
  ASSERT_EQ(snap.Calls.size(), 1u);
  EXPECT_TRUE(snap.Calls[0].arguments.empty());
  EXPECT_EQ(snap.Revision.size(), 64u);
  // No store: binding the started call's identity has nothing to do.
  EXPECT_FALSE(c_->stampToolRecoveryCheckpoint("att1"));
}

TEST_F(InterruptedTurnsTest, TheSnapshotOfAnUnchangedStateKeepsItsRevision) {
  Set({M("user", "u", "go"), M("assistant", "a", "done")});
  ToolRecoverySnapshot a = c_->ToolRecoverySnapshot();
  ToolRecoverySnapshot b = c_->ToolRecoverySnapshot();
  EXPECT_TRUE(a.Calls.empty());
  EXPECT_EQ(a.Revision, b.Revision);
  const std::string text = MarshalToolRecoverySnapshot(a);
  // A list without calls has to be written as [], neither null nor left out.
  EXPECT_NE(text.find(R"("calls":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("silent":false)"), std::string::npos) << text;
}

TEST_F(InterruptedTurnsTest, ACancelledSyntheticTurnLosesEverythingFromItsStart) {
  Set({M("user", "u0", "old", 50), M("assistant", "a0", "x", 60), M("user", "u1", "synthetic", 150),
       M("assistant", "a1", "y", 160)});
  EXPECT_EQ(c_->messageCount(), 4);
  // The start time decides here, not the index alone: u1 was created at 150, after 100, and goes
  // although it sits at index 2, before the given 3. The messages from 50 and 60 stay.
  c_->stripInterruptedSyntheticTurnMessagesAfter(3, 100);
  std::vector<provider::Message> now = agent_->Session()->Snapshot().ToVector();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, "u0");
  EXPECT_EQ(now[1].id, "a0");
}

}  // namespace
}  // namespace tw::control
