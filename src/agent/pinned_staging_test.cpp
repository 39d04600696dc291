/*
 * Runs whole turns against a scripted provider and a fake checkpointer, and checks which pinned
 * revisions reach the conversation. The fixture builds a fresh agent for each test; a test stages
 * files, queues a reply and runs the agent, in that order, since a turn sends only what was staged
 * before it. Results are read back from the recorded append batches and from the session's
 * messages. Two tests also call preparePinnedRevision directly, to look at a plan without
 * committing it.
 */
#include "agent/agent.h"
#include "agent/context_runtime.h"
#include "agent/pinned_revision.h"
#include "agent/turn_context.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/fake_checkpointer.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using testing::FakeCheckpointer;
using testing::ProviderScript;
using testing::ScriptedProvider;

class PinnedStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentOptions o;
    o.session_checkpointer = cp_;
    agent_ = Agent::New(prov_, std::make_shared<tool::Registry>(), std::make_shared<Session>(), nullptr, o);
  }
  // Has to be called before Run, which takes its model reply from this queue.
  void Final() {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  // Bodies are 2000 bytes of one letter, so they outweigh the markup around them when checkpoint
  // and delta sizes are compared. A non-empty changed replaces the body of f0.md alone; the other
  // files stay identical between calls.
  static PinnedContextSnapshot Files(int n, std::string changed = "") {
    PinnedContextSnapshot s;
    for (int i = 0; i < n; ++i) {
      std::string body(2000, static_cast<char>('a' + i % 26));
      if (i == 0 && !changed.empty()) body = changed;
      s.files.push_back({"f" + std::to_string(i) + ".md", body, "", 0});
    }
    return s;
  }
  // The kinds of the revisions in the conversation, in order.
  std::vector<std::string> Revisions() const {
    std::vector<std::string> out;
    for (const provider::Message& m : agent_->Session()->Snapshot()) {
      if (!IsPinnedContextRevision(m)) continue;
      // A revision without the delta mark is counted as a checkpoint.
      out.push_back(m.content.find("kind=\"delta\"") != std::string::npos ? "delta" : "checkpoint");
    }
    return out;
  }

  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FakeCheckpointer> cp_ = std::make_shared<FakeCheckpointer>();
  std::shared_ptr<Agent> agent_;
};

TEST_F(PinnedStagingTest, OneCommittedAppendPerTurnAndOneRevisionPerChange) {
  TurnContextBundle bundle;
  bundle.executor = sessioncontext::Build({"os: linux", "", "", ""});
  Context ctx = WithTurnContextBundle(Background(), bundle);

  ASSERT_FALSE(agent_->StagePinnedContext(Files(1)));
  Final();
  ASSERT_FALSE(agent_->Run(ctx, "first"));
  auto batches = cp_->calls().message_batches;
  ASSERT_GE(batches.size(), 1u);
  EXPECT_EQ(batches[0].first, "turn-admission");
  // Context block, revision and user message arrive in one batch, in the order
  // appendPinnedRevisionAndUser pushes them.
  ASSERT_EQ(batches[0].second.size(), 3u);
  EXPECT_TRUE(isSessionContextMessage(batches[0].second[0]));
  EXPECT_TRUE(IsPinnedContextRevision(batches[0].second[1]));
  EXPECT_EQ(batches[0].second[2].content, "first");

  // The same set before the next turn: no revision.
  ASSERT_FALSE(agent_->StagePinnedContext(Files(1)));
  Final();
  ASSERT_FALSE(agent_->Run(ctx, "second"));
  EXPECT_EQ(Revisions(), std::vector<std::string>{"checkpoint"});

  // The only file changed: a checkpoint (a delta would carry the same body).
  ASSERT_FALSE(agent_->StagePinnedContext(Files(1, "new body")));
  Final();
  ASSERT_FALSE(agent_->Run(ctx, "third"));
  EXPECT_EQ(Revisions(), (std::vector<std::string>{"checkpoint", "checkpoint"}));
}

TEST_F(PinnedStagingTest, OneSmallChangeAmongManyIsADelta) {
  ASSERT_FALSE(agent_->StagePinnedContext(Files(8)));
  Final();
  ASSERT_FALSE(agent_->Run(Background(), "first"));
  // A checkpoint would repeat seven unchanged bodies, 14000 bytes, while a delta carries little
  // more than the changed file, so the shorter delta is chosen.
  ASSERT_FALSE(agent_->StagePinnedContext(Files(8, "small")));
  Final();
  ASSERT_FALSE(agent_->Run(Background(), "second"));
  EXPECT_EQ(Revisions(), (std::vector<std::string>{"checkpoint", "delta"}));
  // Replays the stored messages alone, which shows that the checkpoint and the delta together give
  // back the staged set.
  pinnedContextState replayed = pinnedContextStateFromMessages(agent_->Session()->Snapshot());
  EXPECT_FALSE(replayed.broken);
  EXPECT_EQ(replayed.files.at("f0.md").content, "small");

  // Withdrawing every pin: a checkpoint with an empty manifest.
  ASSERT_FALSE(agent_->StagePinnedContext({}));
  Final();
  ASSERT_FALSE(agent_->Run(Background(), "third"));
  EXPECT_EQ(Revisions(), (std::vector<std::string>{"checkpoint", "delta", "checkpoint"}));
}

TEST_F(PinnedStagingTest, AFailedAdmissionLeavesTheAppliedState) {
  ASSERT_FALSE(agent_->StagePinnedContext(Files(2)));
  // Makes the admission append fail, so neither the user message nor the revision may stay in the
  // session.
  cp_->messages.err = Error::New("disk full");
  Final();
  EXPECT_EQ(agent_->Run(Background(), "first").Message(), "disk full");
  EXPECT_EQ(agent_->Session()->Len(), 0u);

  cp_->messages.err = Error();
  // Staged again because the failed turn already took the first set when it prepared its plan.
  ASSERT_FALSE(agent_->StagePinnedContext(Files(2)));
  Result<pinnedRevisionPlan> plan = agent_->preparePinnedRevision();
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(plan->message.has_value()) << "the next plan starts from the old applied state";
  EXPECT_NE(plan->message->content.find("kind=\"checkpoint\""), std::string::npos);

  // Nothing staged: an empty plan.
  Result<pinnedRevisionPlan> empty = agent_->preparePinnedRevision();
  // The plan above took the staged set without being committed, and that is enough to leave
  // nothing for this call.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(empty->message.has_value());

  // A staging error leaves the staged set as it was.
  PinnedContextSnapshot bad;
  bad.files.push_back({"../x", "", "", 0});
  EXPECT_EQ(agent_->StagePinnedContext(bad).Message(), "invalid pinned context path \"../x\"");
}

TEST_F(PinnedStagingTest, ARewrittenConversationIsReplayedAfresh) {
  ASSERT_FALSE(agent_->StagePinnedContext(Files(1)));
  Final();
  ASSERT_FALSE(agent_->Run(Background(), "first"));
  // A rewind drops the revision: the next turn must send it again.
  agent_->Session()->Rewrite({}, "rewind_truncate");
  ASSERT_FALSE(agent_->StagePinnedContext(Files(1)));
  Result<pinnedRevisionPlan> plan = agent_->preparePinnedRevision();
  // The files equal those already sent, so only the changed rewrite version, which forces a full
  // replay of the now empty conversation, makes a message necessary.
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->message.has_value());
}

}  // namespace
}  // namespace tw::agent
