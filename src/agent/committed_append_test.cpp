/*
 * Tests drive an agent built on a scripted provider, a recording event sink and a fake store, and
 * check what reaches the store, the session and the events. Appends are called directly to show
 * that the store sees a batch before the session does. Boundary calls show which errors gain the
 * save-failure text and which pass unchanged. Whole runs show that a model-context commit which is
 * not durable stops a run until the store accepts it, and that a failed checkpoint at user
 * admission does not. Store failures are set on the fake between calls, so the order of steps
 * within a test matters.
 */
#include "agent/agent.h"
#include "agent/context_projection.h"
#include "agent/session_checkpoint.h"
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

class CommittedAppendTest : public ::testing::Test {
 protected:
  // Agents made in one test share the provider script and the event recorder but have separate
  // sessions. A null argument gives an agent without a store.
  std::shared_ptr<Agent> Make(std::shared_ptr<SessionCheckpointer> cp) {
    AgentOptions o;
    o.session_checkpointer = std::move(cp);
    return Agent::New(prov_, std::make_shared<tool::Registry>(), std::make_shared<Session>(), rec_, o);
  }
  void Final(std::string text) {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  size_t Count(event::Kind kind) const {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const event::Event& e : rec_->Events()) n += e.kind == kind;
    return n;
  }

  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// Only the boundary ability, failing at "user_admitted".
class FakeCheckpointerWithoutRecorder : public SessionCheckpointer {
 public:
  // The name is noted before the result is chosen, so the failing boundary appears in the list as
  // well.
  Error CheckpointSession(const Context&, std::string_view boundary) override {
    boundaries.emplace_back(boundary);
    return boundary == kBoundaryUserAdmitted ? Error::New("no disk") : Error();
  }
  std::vector<std::string> boundaries;
};

// With the default empty identifier the message is left for the append to name.
provider::Message User(std::string text, std::string id = "") {
  provider::Message m;
  m.role = "user";
  m.content = std::move(text);
  m.id = std::move(id);
  return m;
}

TEST_F(CommittedAppendTest, RecordsBeforeMemory) {
  auto cp = std::make_shared<FakeCheckpointer>();
  auto a = Make(cp);
  // Only the middle message lacks an identifier, so the checks at index 1 follow a generated one
  // through the store, the caller's list and the session.
  std::vector<provider::Message> list{User("a", "1"), User("b"), User("c", "3")};
  ASSERT_FALSE(a->appendCommittedMessages(Background(), "assistant-attempt", list));
  FakeCheckpointer::Calls calls = cp->calls();
  ASSERT_EQ(calls.message_batches.size(), 1u);
  const auto& [reason, recorded] = calls.message_batches[0];
  EXPECT_EQ(reason, "assistant-attempt");
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[1].id.size(), 26u) << "identifiers are filled before the store sees the batch";
  EXPECT_EQ(recorded[1].id, list[1].id);
  EXPECT_EQ(a->Session()->Snapshot()[1].id, list[1].id);

  cp->messages.err = Error::New("disk full");
  std::vector<provider::Message> more{User("d")};
  Error err = a->appendCommittedMessages(Background(), "assistant-attempt", more);
  EXPECT_EQ(err.Message(), "disk full") << "the store's error comes back unchanged";
  // Still the three messages of the first append: the refused one did not reach memory.
  EXPECT_EQ(a->Session()->Len(), 3u);

  std::vector<provider::Message> none;
  EXPECT_FALSE(a->appendCommittedMessages(Background(), "x", none));
  // The first batch and the refused one. The empty list returned before the store was called.
  EXPECT_EQ(cp->calls().message_batches.size(), 2u);

  // Without a checkpointer it is a plain append that still fills identifiers.
  auto plain = Make(nullptr);
  std::vector<provider::Message> one{User("e")};
  ASSERT_FALSE(plain->appendCommittedMessages(Background(), "x", one));
  EXPECT_FALSE(one[0].id.empty());
  EXPECT_EQ(plain->Session()->Len(), 1u);
}

TEST_F(CommittedAppendTest, Boundaries) {
  auto cp = std::make_shared<FakeCheckpointer>();
  auto a = Make(cp);
  EXPECT_FALSE(a->checkpointSession(Background(), kBoundaryBeforeTopLevelTool));

  cp->checkpoint.err = Error::New("flush failed");
  Error err = a->checkpointSession(Background(), kBoundaryBeforeModel);
  EXPECT_EQ(err.Message(), std::string(kSessionSaveFailureText) + ": flush failed");

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  cp->checkpoint.err = Error();
  err = a->checkpointSession(ctx, kBoundaryBeforeTopLevelTool);
  EXPECT_TRUE(Is(err, kErrCanceled)) << "the store succeeded but the context ended";

  // A deadline error wrapped by the store is still recognised by Is, so the expected text has no
  // save-failure prefix.
  cp->checkpoint.err = Errorf("flush: %w", kErrDeadlineExceeded);
  err = a->checkpointSession(Background(), kBoundaryBeforeModel);
  EXPECT_EQ(err.Message(), "flush: " + kErrDeadlineExceeded.Message());

  EXPECT_FALSE(Make(nullptr)->checkpointSession(Background(), kBoundaryBeforeModel));
}

TEST_F(CommittedAppendTest, APendingModelContextBlocksEveryRequestUntilDurable) {
  auto cp = std::make_shared<FakeCheckpointer>();
  cp->model_context.durable = false;
  auto a = Make(cp);
  CompactionState st;
  auto receipt = std::make_shared<ContextMaintenanceReceipt>();
  receipt->status = "applied";
  receipt->operation_id = "op";
  st.last_receipt = receipt;
  // The confirmation emits its event from this receipt, so the state must hold one for the event
  // counts below to mean anything.
  a->replaceCompactionState(st);
  SessionModelContextCommit commit;
  commit.operation_id = "op";
  commit.reason = "compaction";
  commit.messages = {User("summary", "s")};
  a->setPendingModelContextCommit(commit);
  EXPECT_EQ(a->CheckpointState(), "pending");

  const std::string want =
      std::string(kSessionSaveFailureText) + ": confirm pending model context: commit is not durable";
  for (int i = 0; i < 2; ++i) {
    // The reply stays queued, because the run ends at the boundary before the model is asked.
    Final("never");
    Error err = a->Run(Background(), "go");
    EXPECT_EQ(err.Message(), want);
  }
  EXPECT_EQ(a->CheckpointState(), "pending");
  // Each refused run tried the same commit once more, and no maintenance event was emitted for
  // either.
  EXPECT_EQ(cp->calls().model_contexts.size(), 2u);
  EXPECT_EQ(Count(event::Kind::kContextMaintenance), 0u);

  cp->model_context.durable = true;
  // Needs no Final of its own: a reply queued for the refused runs is still waiting.
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_EQ(a->CheckpointState(), "applied");
  EXPECT_EQ(Count(event::Kind::kContextMaintenance), 1u);
  EXPECT_EQ(cp->calls().model_contexts.size(), 3u);
  // The third attempt still carries the original message, so the two failures left the pending
  // commit intact.
  EXPECT_EQ(cp->calls().model_contexts.at(2).messages.at(0).content, "summary");
  Final("again");
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_EQ(cp->calls().model_contexts.size(), 3u) << "a confirmed commit is not sent again";

  // A store that cannot record model contexts: a wiring fault, unwrapped.
  auto b = Make(std::make_shared<FakeCheckpointerWithoutRecorder>());
  // This store lacks the recorder interface, so the confirmation ends before a record is
  // attempted.
  b->setPendingModelContextCommit(commit);
  EXPECT_EQ(b->confirmPendingModelContext(Background()).Message(),
            "confirm pending model context: recorder unavailable");
}

TEST_F(CommittedAppendTest, AFailedUserAdmittedCheckpointIsIgnored) {
  auto cp = std::make_shared<FakeCheckpointerWithoutRecorder>();
  auto a = Make(cp);
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "hello"));
  // The second boundary shows that the run went on after the first one returned an error.
  EXPECT_EQ(cp->boundaries, (std::vector<std::string>{"user_admitted", "before_model"}));
  EXPECT_EQ(Count(event::Kind::kUserMessage), 1u);
}

}  // namespace
}  // namespace tw::agent
