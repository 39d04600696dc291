#include <sys/stat.h>

#include <fstream>

#include "agent/agent.h"
#include "base/path.h"
#include "completion/completion.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "evidence/evidence.h"
#include "gtest/gtest.h"
#include "jobs/jobs.h"
#include "sessiontemp/sessiontemp.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;
using tool::testing::FakeTool;

TEST(CompletionReceiptConversion, VerdictsListsAndEmptyReports) {
  completion::Report partial;
  partial.assessment_kind = "facts";
  partial.verdict = completion::Verdict::kPartial;
  std::shared_ptr<event::CompletionReceipt> r = completionReceipt(partial);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "partial");
  EXPECT_EQ(r->assessment_kind, "facts");
  EXPECT_TRUE(r->changes.empty() && r->verifications.empty() && r->gaps.empty() && r->risks.empty());
  EXPECT_FALSE(r->interrupted);
  EXPECT_FALSE(r->diff);

  // Changes alone, without a mutation count or a verdict, do not make a receipt.
  completion::Report changes_only;
  changes_only.changes.push_back({"a.go", true});
  EXPECT_FALSE(completionReceipt(changes_only));

  completion::Report full;
  // Values outside the enums, 7 here and 9 for the gap kind below, must come out as "unknown" and
  // not fail.
  full.verdict = static_cast<completion::Verdict>(7);
  full.mutations = 1;
  full.changes.push_back({"a.go", true});
  full.verifications.push_back({"go test ./...", true, false, "call_1", true, 3});
  full.gaps.push_back({static_cast<completion::GapKind>(9), "odd"});
  full.gaps.push_back({completion::GapKind::kDeclaredUnverified, "docs"});
  full.risks = {"r"};
  r = completionReceipt(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "unknown");
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_TRUE(r->changes[0].reviewed);
  ASSERT_EQ(r->verifications.size(), 1u);
  EXPECT_EQ(r->verifications[0].tool_call_id, "call_1");
  EXPECT_TRUE(r->verifications[0].tool_result_id.empty());
  EXPECT_TRUE(r->verifications[0].interrupted);
  // The pointer is tested before it is read, since a null one stands for a missing exit code.
  ASSERT_TRUE(r->verifications[0].exit_code);
  EXPECT_EQ(*r->verifications[0].exit_code, 3);
  ASSERT_EQ(r->gaps.size(), 2u);
  EXPECT_EQ(r->gaps[0].kind, "unknown");
  EXPECT_EQ(r->gaps[1].kind, "declared_unverified");
  EXPECT_EQ(r->risks, std::vector<std::string>{"r"});
}

// One script answers one request to the model. A run with a single tool call therefore needs a
// ToolRound, whose reply stops for the call, and then a Final, whose reply ends the turn.
class TaskStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> Make(AgentOptions o = {}) {
    return Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
  }
  void ToolRound(std::string id, std::string name, std::string args = "{}") {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Call(std::move(id), std::move(name), std::move(args)),
                                   ScriptedProvider::Usage(5, 1, "tool_calls")}});
  }
  void Final(std::string text) {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(5, 1, "stop")}});
  }

  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

TEST_F(TaskStateTest, RestoreDeliveryCheckpointTrimsAndIgnoresBlankScopes) {
  auto a = Make();
  evidence::DeliveryCheckpoint cp;
  // work_observed is set along with the blank scope to show that the whole checkpoint is ignored,
  // not just its id.
  cp.scope_id = "  ";
  cp.work_observed = true;
  a->RestoreDeliveryCheckpoint(cp);
  EXPECT_EQ(a->DeliveryCheckpoint(), evidence::DeliveryCheckpoint{});
  cp.scope_id = " g1 ";
  cp.pending_mutation = true;
  a->RestoreDeliveryCheckpoint(cp);
  evidence::DeliveryCheckpoint got = a->DeliveryCheckpoint();
  EXPECT_EQ(got.scope_id, "g1");
  EXPECT_TRUE(got.work_observed);
  EXPECT_TRUE(got.pending_mutation);
  EXPECT_TRUE(a->ReadinessResult().ready);
  EXPECT_TRUE(a->ReadinessResult().missing.empty());
}

TEST_F(TaskStateTest, DeliveryScopeCheckpointFromTheLedger) {
  tools_->Add(std::make_shared<FakeTool>("remember", R"({"type":"object"})", "stores a fact", /*read_only=*/false));
  auto a = Make();
  evidence::DeliveryCheckpoint stored;
  stored.scope_id = "g1";
  stored.work_observed = true;
  // This flag is set for g1 only so that the check on g2 below can show that nothing is carried
  // over between scopes.
  stored.criteria_established = true;
  a->RestoreDeliveryCheckpoint(stored);

  // Another scope: its checkpoint starts empty and takes its flags from the
  // ledger alone; a remember call counts as the scope's state change.
  ToolRound("c1", "remember", R"({"fact":"x"})");
  Final("done");
  ASSERT_FALSE(a->Run(WithDeliveryExecutionScope(Background(), {"g2", ""}), "go"));
  evidence::DeliveryCheckpoint got = a->DeliveryCheckpoint();
  EXPECT_EQ(got.scope_id, "g2");
  EXPECT_FALSE(got.criteria_established);
  EXPECT_TRUE(got.mutation_observed);

  // The same scope keeps the ledger; a run outside any scope leaves the
  // checkpoint alone and restarts the ledger.
  size_t receipts = a->Ledger()->Len();
  Final("again");
  ASSERT_FALSE(a->Run(WithDeliveryExecutionScope(Background(), {"g2", ""}), "go"));
  // This run makes no tool call, so an unchanged count means the ledger was kept; a restarted one
  // would be empty, as after the run without a scope below.
  EXPECT_EQ(a->Ledger()->Len(), receipts);
  Final("plain");
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_EQ(a->Ledger()->Len(), 0u);
  EXPECT_EQ(a->DeliveryCheckpoint().scope_id, "g2");
  // An id of one space is stored in the context but read back as no scope.
  EXPECT_FALSE(DeliveryExecutionScopeFromContext(WithDeliveryExecutionScope(Background(), {" ", "t"})).second);
}

TEST_F(TaskStateTest, TodoStateFollowsSuccessfulTodoWrites) {
  tools_->Add(std::make_shared<FakeTool>("todo_write", R"({"type":"object"})", "writes todos", /*read_only=*/true));
  auto a = Make();
  // The list is installed only after the call's result event went out.
  std::vector<size_t> at_result;
  rec_->FailWith([&](const event::Event& e) {
    if (e.kind == event::Kind::kToolResult) at_result.push_back(a->TodoStateSnapshot().first.size());
    return Error();
  });
  ToolRound("c1", "todo_write", R"({"todos":[{"content":"  write tests ","status":"pending"}]})");
  Final("ok");
  ASSERT_FALSE(a->Run(Background(), "go"));
  // One result event was seen, and the list was still empty at that point.
  EXPECT_EQ(at_result, std::vector<size_t>{0});
  auto [todos, written] = a->TodoStateSnapshot();
  ASSERT_EQ(todos.size(), 1u);
  // The content was sent as "  write tests " and is stored without the outer spaces.
  EXPECT_EQ(todos[0].content, "write tests");
  EXPECT_TRUE(written);
  EXPECT_EQ(a->CurrentTaskTodoState().size(), 1u);

  // The empty seed must leave the one item in place, whereas the empty replacement further down
  // clears the list and still marks it as written.
  a->SeedTodoState({});
  EXPECT_EQ(a->CanonicalTodoState().size(), 1u);
  a->BeginTurnTodoState();
  EXPECT_FALSE(a->TodoStateSnapshot().second);
  a->ReplaceTodoState({});
  EXPECT_TRUE(a->CanonicalTodoState().empty());
  EXPECT_TRUE(a->TodoStateSnapshot().second);
}

TEST_F(TaskStateTest, CompletionReceiptOfTheTurn) {
  tools_->Add(std::make_shared<FakeTool>("update_goal", R"({"type":"object"})", "goal", /*read_only=*/true));
  auto a = Make();
  EXPECT_FALSE(a->CompletionReceipt());  // an empty ledger gives none
  // The gap comes from the arguments of the call, which declare "docs" as unverified. That alone
  // is enough to give the turn a receipt.
  ToolRound("c1", "update_goal", R"({"completion":{"unverified":["docs"]}})");
  Final("ok");
  ASSERT_FALSE(a->Run(Background(), "go"));
  std::shared_ptr<event::CompletionReceipt> r = a->CompletionReceipt();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->assessment_kind, "facts");
  ASSERT_EQ(r->gaps.size(), 1u);
  EXPECT_EQ(r->gaps[0].kind, "declared_unverified");
}

// Two files are written by the same tool, one in the scratch directory and one in the workspace,
// and only the second may appear among the changes.
TEST_F(TaskStateTest, WritesInTheSessionTemporaryDirectoryAreNoDelivery) {
  tools_->Add(std::make_shared<FakeTool>("write_file", R"({"type":"object"})", "writes", /*read_only=*/false));
  testing::TempDir ws;
  testing::TempDir scratch;
  AgentOptions o;
  o.workspace_root = ws.path();
  auto a = Make(o);
  sessiontemp::Manager temps =
      sessiontemp::NewWith(RealClock(), [&](const std::string&) -> Result<std::string> { return scratch.path(); });
  temps.Retain();
  Result<sessiontemp::Lease> lease = temps.Acquire();
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  ToolRound("c1", "write_file", R"({"path":")" + JoinPath(scratch.path(), "notes.txt") + R"(","content":"x"})");
  ToolRound("c2", "write_file", R"({"path":")" + JoinPath(ws.path(), "main.go") + R"(","content":"x"})");
  Final("ok");
  ASSERT_FALSE(a->Run(sessiontemp::WithManager(Background(), temps), "go"));
  std::shared_ptr<event::CompletionReceipt> r = a->CompletionReceipt();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].path, JoinPath(ws.path(), "main.go"));
}

class BackgroundEvidenceTest : public TaskStateTest {
 protected:
  void SetUp() override {
    std::string dir = jobs::ArtifactDir(tmp_.path());
    // The artifact directory has to exist before the stream opens a file in it, as a stream does
    // not create directories.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The stream is a temporary that closes at the end of the statement, so the record is complete
    // on disk before the session is bound below.
    std::ofstream(JoinPath(dir, "task-2.json"))
        << R"({"id":"task-2","kind":"task","status":"done","startedAt":1,"mutationEvidenceVersion":1,)"
        << R"("mutationEvidence":{"paths":["src/a.cc"]}})";
    manager_ = jobs::NewManager(nullptr);
    ASSERT_FALSE(manager_->BindSession("S", tmp_.path()));
  }
  void TearDown() override { manager_->Close(); }

  testing::TempDir tmp_;
  std::shared_ptr<jobs::Manager> manager_;
};

TEST_F(BackgroundEvidenceTest, LeasedAtTurnStartCommittedOnlyAfterSuccess) {
  AgentOptions o;
  o.jobs = manager_;
  auto a = Make(o);
  Context ctx = jobs::WithSession(Background(), "S");

  // A failing run leases the evidence but commits nothing.
  // (no script queued: the sampling fails)
  EXPECT_TRUE(a->Run(ctx, "go"));
  // The single receipt is the job's evidence, merged at the start of the turn before sampling
  // failed.
  EXPECT_EQ(a->Ledger()->Len(), 1u);
  // The job is still offered after the failure, so the next turn can lease it again.
  EXPECT_EQ(manager_->PendingEvidenceJobIDsForSession("S"), std::vector<std::string>{"task-2"});

  Final("ok");
  ASSERT_FALSE(a->Run(ctx, "go"));
  // Still one and not two: the run has no delivery scope, so it began with a fresh ledger and
  // merged the evidence once more.
  EXPECT_EQ(a->Ledger()->Len(), 1u);
  EXPECT_TRUE(manager_->PendingEvidenceJobIDsForSession("S").empty());

  // Committed evidence is not offered again.
  Final("ok");
  ASSERT_FALSE(a->Run(ctx, "go"));
  // The ledger was restarted and there was no pending job left to merge.
  EXPECT_EQ(a->Ledger()->Len(), 0u);
}

TEST_F(BackgroundEvidenceTest, NeverLeasedInPlanMode) {
  AgentOptions o;
  o.jobs = manager_;
  auto a = Make(o);
  a->SetPlanMode(true);
  Final("ok");
  ASSERT_FALSE(a->Run(jobs::WithSession(Background(), "S"), "go"));
  EXPECT_EQ(a->Ledger()->Len(), 0u);
  // Plan mode must not use the evidence up; it has to remain pending for a turn outside plan mode.
  EXPECT_EQ(manager_->PendingEvidenceJobIDsForSession("S"), std::vector<std::string>{"task-2"});
}

}  // namespace
}  // namespace tw::agent
