/*
 * Checks the lifecycle records, the mapping of errors to terminal phases, and the answer text with
 * its audit. A capturing sink stores what the functions emit, and a persistence without real
 * storage lets a true store prepare a run, so that the reference and creation time come from the
 * code in use. Each test builds its own sink or errors and shares nothing with the others.
 */
#include "agent/subagent_lifecycle.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/subagent_result.h"
#include "agent/subagent_store.h"
#include "base/context.h"
#include "event/event.h"
#include "evidence/audit.h"
#include "evidence/evidence.h"
#include "provider/errors.h"
#include "provider/message.h"
#include "testing/temp_home.h"

namespace tw::agent {
namespace {

// Implements the two audit interfaces beside the plain sink, as the records arrive through them
// and not through Emit, which is ignored. The lock covers the writes only; the tests read the
// vectors after the calls have returned.
class CaptureSink final : public event::Sink,
                          public event::SubagentLifecycleAuditSink,
                          public event::DelegationAuditSink {
 public:
  void Emit(event::Event) override {}
  void RecordSubagentLifecycle(event::SubagentLifecycleInfo info) override {
    std::lock_guard l(mu);
    lifecycle.push_back(std::move(info));
  }
  void RecordDelegationAudit(evidence::DelegationAudit audit) override {
    std::lock_guard l(mu);
    audits.push_back(std::move(audit));
  }
  std::mutex mu;
  std::vector<event::SubagentLifecycleInfo> lifecycle;
  std::vector<evidence::DelegationAudit> audits;
};

class NullTranscript : public SubagentTranscript {
 public:
  Error Flush(const Context&) override { return {}; }
  Error Close(const Context&) override { return {}; }
};
// Creates transcripts that accept every call and reads back empty ones, so a run can be prepared
// with nothing written by this class. Only the root is real.
class NullPersistence : public SubagentPersistence {
 public:
  explicit NullPersistence(std::string root) : root_(std::move(root)) {}
  std::string Root() const override { return root_; }
  Result<std::shared_ptr<SubagentTranscript>> Create(const Context&, const SubagentMeta&,
                                                     const std::vector<provider::Message>&) override {
    return std::shared_ptr<SubagentTranscript>(std::make_shared<NullTranscript>());
  }
  Error Delete(const Context&, std::string_view) override { return {}; }
  Result<std::vector<provider::Message>> Read(const Context&, std::string_view) override {
    return std::vector<provider::Message>{};
  }

 private:
  std::string root_;
};

// Follows one run through created, running and completed, then checks that calls lacking a sink or
// a run add nothing, which leaves 3 records out of 5 calls.
TEST(SubagentLifecycleTest, RecordsOfARun) {
  tw::testing::TempDir dir;
  auto store = NewSubagentStore(std::make_shared<NullPersistence>(dir.path()));
  SubagentSpec spec;
  spec.Kind = spec.Name = "task";
  spec.WorkspaceRoot = dir.path();
  spec.ParentSession = "parent";
  auto run = store->PrepareFresh(spec);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  auto sink = std::make_shared<CaptureSink>();

  emitSubagentLifecycle(sink, "child_created", "call_1", "review", run->get(), "acme/m", "high", nullptr);
  emitSubagentLifecycle(sink, "child_running", "call_1", "review", run->get(), "acme/m", "high", nullptr);
  // The answer "four" is 4 bytes long, which is the output_bytes value expected below.
  SubagentOutcome done{(*run)->Ref, "completed", "four", "", false};
  emitSubagentLifecycle(sink, "child_completed", "call_1", "review", run->get(), "acme/m", "high", &done);
  // Nothing without a sink or a run.
  emitSubagentLifecycle(nullptr, "child_created", "call_1", "review", run->get(), "", "", nullptr);
  emitSubagentLifecycle(sink, "child_created", "call_1", "review", nullptr, "", "", nullptr);
  ASSERT_EQ(sink->lifecycle.size(), 3u);
  const event::SubagentLifecycleInfo& created = sink->lifecycle[0];
  EXPECT_EQ(created.phase, "child_created");
  EXPECT_EQ(created.ref, (*run)->Ref);
  EXPECT_EQ(created.parent_tool_call_id, "call_1");
  EXPECT_EQ(created.skill, "review");
  EXPECT_EQ(created.model, "acme/m");
  EXPECT_EQ(created.effort, "high");
  EXPECT_EQ(created.status, "queued");
  EXPECT_GT(created.start_unix_ms, 0);
  // Without an outcome no end time is set, so the field stays 0.
  EXPECT_EQ(created.end_unix_ms, 0);
  EXPECT_EQ(sink->lifecycle[1].status, "running");
  const event::SubagentLifecycleInfo& end = sink->lifecycle[2];
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.output_bytes, 4);
  // Greater or equal, because start and end can fall in the same millisecond.
  EXPECT_GE(end.end_unix_ms, created.start_unix_ms);
  // An Error converts to true when set, so this asserts that the release succeeded.
  ASSERT_FALSE((*run)->Release());
}

// Covers the three sources of an outcome: no error, an outcome carried by the error, and one
// derived from it.
TEST(SubagentLifecycleTest, TerminalPhases) {
  auto [phase, outcome] = terminalSubagentLifecycle(Error());
  EXPECT_EQ(phase, "child_completed");
  EXPECT_EQ(outcome.status, "completed");

  SubagentRunError carried;
  carried.outcome = SubagentOutcome{"sa_x", "partial", "half", "max_steps", true};
  carried.cause = Error::New("paused");
  // The extra Wrap proves that the carried outcome is found below the outermost error and returned
  // whole, with reference and partial answer.
  auto [p2, o2] = terminalSubagentLifecycle(carried.ToError().Wrap("run"));
  EXPECT_EQ(p2, "child_partial");
  EXPECT_EQ(o2, carried.outcome);

  // The cancellation is also wrapped, so it has to be recognised by its cause and not by the
  // message.
  auto [p3, o3] = terminalSubagentLifecycle(Errorf("stopped: %w", kErrCanceled));
  EXPECT_EQ(p3, "child_cancelled");
  EXPECT_EQ(o3.error_code, "cancelled");
  EXPECT_EQ(terminalSubagentLifecycle(Error::New("boom")).first, "child_failed");
}

// Three receipts, an edit, a failed command and a read, show which of them reach the answer text
// and how each is counted in the audit.
TEST(SubagentLifecycleTest, AnswersCarryHostReceiptsAndTheDelegationIsAudited) {
  auto sink = std::make_shared<CaptureSink>();
  // The audit goes to the sink in this call context and takes its depth from the same context, so
  // both have to be set.
  const Context ctx = WithSubagentDepth(withCallContext(Background(), "call_1", sink, nullptr, false), 1);
  EXPECT_EQ(SubagentDepth(ctx), 1);
  EXPECT_EQ(SubagentDepth(Background()), 0);

  // No provider or registry is needed: the child never runs and serves only as the owner of a
  // ledger.
  auto child = Agent::New(nullptr, nullptr, std::make_shared<Session>(), nullptr, {});
  evidence::Receipt edit;
  edit.tool_name = "edit_file";
  edit.success = true;
  edit.write = edit.mutation = true;
  edit.paths = {"src/main.cc"};
  child->Ledger()->Record(edit);
  evidence::Receipt test;
  test.tool_name = "bash";
  test.command = "make test";
  test.exit_code = 1;
  test.verification = "failed";
  child->Ledger()->Record(test);
  // The read counts as a tool call and an evidence path but doesn't show in the host receipts,
  // which list changes and commands.
  evidence::Receipt read;
  read.tool_name = "read_file";
  read.success = true;
  read.read = true;
  read.paths = {"docs/notes.md"};
  child->Ledger()->Record(read);

  EXPECT_EQ(composeSubagentAnswer(ctx, "Fixed it.", child.get(), "fix src/main.cc, see docs"),
            "Fixed it.\n\nHost receipts (recorded by the host as the sub-agent ran, not claimed by it):\n  changed: "
            "src/main.cc\n  commands: make test (verification failed, exit 1)");
  ASSERT_EQ(sink->audits.size(), 1u);
  const evidence::DelegationAudit& a = sink->audits[0];
  EXPECT_EQ(a.depth, 1);
  EXPECT_EQ(a.tool_calls, 3);
  // Only the edit names a changed path, so there is 1 mutation among 3 tool calls.
  EXPECT_EQ(a.mutations, 1);
  EXPECT_EQ(a.mutation_paths, (std::vector<std::string>{"src/main.cc"}));
  // The delegation names src/main.cc in full; the word "docs" alone doesn't count as naming
  // docs/notes.md. The edited and the read file together make the 2 evidence paths.
  EXPECT_EQ(a.parent_named_files, 1);
  EXPECT_EQ(a.evidence_paths, 2);

  // Without a child the answer stays as it is.
  EXPECT_EQ(composeSubagentAnswer(ctx, "Nothing to do.", nullptr, "look"), "Nothing to do.");
  // An audit is recorded even without a child, with zero tool calls, so each composed answer
  // leaves one.
  EXPECT_EQ(sink->audits.size(), 2u);
  EXPECT_EQ(sink->audits[1].tool_calls, 0);
}

}  // namespace
}  // namespace tw::agent
