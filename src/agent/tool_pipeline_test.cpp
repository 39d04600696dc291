// The tool-call pipeline: batches, the one-call road, recovery records and
// the pure pieces, against the real workspace tools on a temporary
// workspace where a real tool serves.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/tool_call.h"
#include "base/crypto.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "checkpoint/observer.h"
#include "checkpoint/store.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "provider/tool_run_state.h"
#include "secrets/mask.h"
#include "skill/errors.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/file_tools.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {

// Reaches the agent's private pipeline for the tests.
struct agentTestPeer {
  // Runs a round directly, without the turn loop, so that a test can pass its own context and look
  // at the returned error and outcomes. The session should already hold the assistant message with
  // these calls, which WithCalls sets up.
  static batchExecution executeBatch(Agent& a, const Context& ctx, const std::vector<provider::ToolCall>& calls) {
    return a.executeBatch(ctx, &a.impl_->turn, calls);
  }
  static std::vector<toolCallBatch> batches(const Agent& a, const std::vector<provider::ToolCall>& calls) {
    return a.toolCallBatches(calls);
  }
  // Changes results in place, working with the same turn state as a real round.
  static void reminders(Agent& a, const std::vector<provider::ToolCall>& calls, std::vector<std::string>& results) {
    a.applyRepeatReminders(&a.impl_->turn, calls, results);
  }
  // Counts calls that were answered as interrupted while their tool was still running.
  static int64_t stragglers(const Agent& a) { return a.impl_->stragglers.load(); }
};

namespace {

namespace fs = std::filesystem;
using testing::ProviderScript;
using testing::ScriptedProvider;
using tool::testing::FakeTool;

// Accepts any JSON object, so that calls to fake tools get past argument validation with whatever
// arguments a test gives them.
const std::string kAnyObject = R"({"type":"object"})";

// The default "{}" is an empty object, not an empty string, and so it fits kAnyObject.
provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

// A read-only tool that sleeps, counting how many of its calls run at once.
// With `stubborn` it ignores cancellation.
class SlowReader : public FakeTool {
 public:
  SlowReader(std::string name, Duration d, bool stubborn = false)
      : FakeTool(std::move(name), kAnyObject, "reads slowly", /*read_only=*/true), d_(d), stubborn_(stubborn) {}
  // Answers with the tool's name and the arguments, so a test can tell which call an answer
  // belongs to. running_ goes up before the sleep and down after it; the highest value it reached
  // is what peak() reports.
  Result<std::string> Execute(const Context& ctx, std::string_view args) const override {
    int now = ++running_;
    int seen = peak_.load();
    // Raises the peak without a lock. A failed exchange loads the current peak into seen: if one
    // thread has stored 5 while another holds 3, the second sees 5 and stops, so the peak never
    // goes down.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // The result of the cancellable sleep is dropped, so a cancelled call ends early but still
    // gives its usual answer, such as "quick:{}".
    if (stubborn_) {
      std::this_thread::sleep_for(d_);
    } else {
      (void)SleepFor(ctx, d_);
    }
    --running_;
    ++calls_;
    return Name() + ":" + std::string(args);
  }
  int peak() const { return peak_.load(); }
  int calls() const { return calls_.load(); }

 private:
  Duration d_;
  bool stubborn_;
  // Mutable because Execute is const, atomic because calls on one tool object run on several
  // threads.
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> peak_{0};
  mutable std::atomic<int> calls_{0};
};

// A read-only tool that ignores cancellation: it returns only once released.
class Stubborn : public FakeTool {
 public:
  Stubborn() : FakeTool("stubborn", kAnyObject, "never stops", /*read_only=*/true) {}
  Result<std::string> Execute(const Context&, std::string_view) const override {
    // started_ goes up before the wait and returned_ after it, so a test can cancel once the call
    // is surely inside and later check that it has come back. Without Release the loop has no end.
    started_ = true;
    while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    returned_ = true;
    return std::string("late");
  }
  void Release() { released_ = true; }
  bool started() const { return started_.load(); }
  bool returned() const { return returned_.load(); }

 private:
  mutable std::atomic<bool> started_{false};
  mutable std::atomic<bool> released_{false};
  mutable std::atomic<bool> returned_{false};
};

// A tool that fails with a fixed error and counts its attempts.
class FailingTool : public FakeTool {
 public:
  FailingTool(std::string name, bool read_only, std::string error)
      : FakeTool(std::move(name), kAnyObject, "fails", read_only), error_(std::move(error)) {}
  Result<std::string> Execute(const Context&, std::string_view) const override {
    // Counted before the failure is returned, so attempts() includes retries.
    ++attempts_;
    return Error::New(error_);
  }
  int attempts() const { return attempts_.load(); }

 private:
  std::string error_;
  mutable std::atomic<int> attempts_{0};
};

// Hooks that record nothing and block nothing: an empty PreResult lets the call go on. Their
// presence alone is what the tests use, since it makes calls run one at a time.
class Hooks : public ToolHooks {
 public:
  PreResult PreToolUse(const Context&, std::string_view, std::string_view) override { return {}; }
  void PostToolUse(const Context&, std::string_view, std::string_view, std::string_view) override {}
  void PostToolUseFailure(const Context&, std::string_view, std::string_view, std::string_view, const Error&) override {
  }
  void SubagentStop(const Context&, std::string_view) override {}
};

// Holds the pieces from which a test builds its agents. Agents made in one test share the registry
// and the provider, while Make gives each a new session. An agent keeps the recorder it was made
// with, so a test that wants a fresh one must replace rec_ before it calls Make.
class ToolPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved through symbolic links, so that the agent's workspace root and the tools' folders
    // are one spelling of the same path.
    ws_ = fs::canonical(ws_dir_.path()).string();
    std::ofstream(ws_ + "/a.txt") << "alpha\n";
    tools_->Add(tool::builtin::NewReadFile({.work_dir = ws_}));
    tool::builtin::WriterOptions w;
    w.roots = {ws_};
    w.work_dir = ws_;
    tools_->Add(tool::builtin::NewWriteFile(w));
  }

  std::shared_ptr<Agent> Make(AgentOptions o = {}) {
    // Set after the options arrive, so a test's own options cannot point the agent at another
    // folder.
    o.workspace_root = ws_;
    return Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
  }
  // One round of these calls, then a final answer.
  void Round(const std::vector<provider::ToolCall>& calls) {
    // Two replies go into the provider's queue: first the calls, closed by the finish reason
    // "tool_calls", then the text "ok" with "stop", which ends the run. One Run uses up both, so a
    // second Run needs its own replies queued.
    ProviderScript s;
    for (const provider::ToolCall& c : calls) s.chunks.push_back(ScriptedProvider::Call(c.id, c.name, c.arguments));
    s.chunks.push_back(ScriptedProvider::Usage(5, 1, "tool_calls"));
    prov_->Enqueue(std::move(s));
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  // The conversation with one assistant message holding the calls, as the
  // turn loop leaves it before a round.
  std::shared_ptr<Agent> WithCalls(const std::vector<provider::ToolCall>& calls, AgentOptions o = {}) {
    auto a = Make(std::move(o));
    provider::Message sys;
    sys.role = "system";
    sys.id = NewMessageID();
    provider::Message user;
    user.role = "user";
    user.id = NewMessageID();
    user.content = "go";
    provider::Message assistant;
    assistant.role = "assistant";
    assistant.id = NewMessageID();
    assistant.tool_calls = calls;
    // The calls must be in the session before executeBatch runs, since recovery records and
    // refreshed previews are kept on the calls inside this message.
    a->Session()->AddBatch({sys, user, assistant});
    return a;
  }
  // Reads whichever recorder rec_ holds now; once a test has replaced it, the events of earlier
  // agents are no longer seen here.
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Takes the answers from the session, in its order. A call whose result could not be emitted has
  // none here.
  std::vector<provider::Message> ToolMessages(const Agent& a) const {
    std::vector<provider::Message> out;
    for (const provider::Message& m : a.Session()->Snapshot()) {
      if (m.role == "tool") out.push_back(m);
    }
    return out;
  }
  std::optional<provider::ToolCallRecord> RecordOf(const Agent& a, const std::string& id) const {
    return a.Session()->toolRecoveryRecord(id);
  }

  testing::TempDir ws_dir_;
  std::string ws_;
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

TEST_F(ToolPipelineTest, BatchesOfReadersAndWriters) {
  auto a = Make();
  std::vector<provider::ToolCall> calls = {Call("1", "read_file"), Call("2", "read_file"), Call("3", "write_file"),
                                           Call("4", "read_file")};
  // Ranges are half-open: the two readers share calls 0 and 1, the writer is alone at 2, and the
  // reader after it opens a new batch instead of joining the first, so it reads what the writer
  // left. A batch with a single reader is still marked parallel.
  std::vector<toolCallBatch> want = {{0, 2, true}, {2, 3, false}, {3, 4, true}};
  EXPECT_EQ(partitionToolCalls(tools_.get(), calls), want);
  // Tools that never run side by side, whatever they say, and an unknown name.
  for (std::string name : {"todo_write", "compress", "get_goal", "create_goal", "update_goal", "job_output"}) {
    tools_->Add(std::make_shared<FakeTool>(name, kAnyObject));
    EXPECT_FALSE(parallelisableCall(tools_.get(), Call("x", name))) << name;
  }
  EXPECT_FALSE(parallelisableCall(tools_.get(), Call("x", "nope")));

  // With tool hooks present the same calls give no parallel batch, not even for the two leading
  // readers.
  AgentOptions o;
  o.tool_hooks = std::make_shared<Hooks>();
  auto hooked = Make(o);
  for (const toolCallBatch& b : agentTestPeer::batches(*hooked, calls)) EXPECT_FALSE(b.parallel);
}

TEST_F(ToolPipelineTest, TwentyReadersRunAtMostEightAtOnceInCallOrder) {
  // 100 ms is long enough for calls to overlap, which the lower bound on the peak needs.
  auto slow = std::make_shared<SlowReader>("slow_read", std::chrono::milliseconds(100));
  tools_->Add(slow);
  std::vector<provider::ToolCall> calls;
  // Distinct arguments keep the calls from counting as repeats; a reminder added to a result would
  // break the exact comparison of contents below.
  for (int i = 0; i < 20; ++i)
    calls.push_back(Call("c" + std::to_string(i), "slow_read", "{\"i\":" + std::to_string(i) + "}"));
  auto a = Make();
  Round(calls);
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_EQ(slow->calls(), 20);
  // Eight is the ceiling. The lower bound of two shows that the readers really overlapped; a
  // pipeline that ran them one by one would pass the first check alone.
  EXPECT_LE(slow->peak(), 8);
  EXPECT_GE(slow->peak(), 2);
  std::vector<event::Event> results = Of(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 20u);
  std::vector<provider::Message> msgs = ToolMessages(*a);
  ASSERT_EQ(msgs.size(), 20u);
  // Calls may finish in any order, but events and messages must follow the order in which the
  // model made the calls.
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(results[i].tool.id, calls[i].id);
    EXPECT_EQ(msgs[i].tool_call_id, calls[i].id);
    EXPECT_EQ(msgs[i].content, "slow_read:" + calls[i].arguments);
  }

  // A PreToolUse hook makes every call run alone.
  auto serial = std::make_shared<SlowReader>("serial_read", std::chrono::milliseconds(5));
  tools_->Add(serial);
  AgentOptions o;
  o.tool_hooks = std::make_shared<Hooks>();
  auto hooked = Make(o);
  std::vector<provider::ToolCall> few;
  for (int i = 0; i < 4; ++i) few.push_back(Call("s" + std::to_string(i), "serial_read"));
  Round(few);
  ASSERT_FALSE(hooked->Run(Background(), "go"));
  // The same kind of reader overlapped above; a peak of one means that no two of these did.
  EXPECT_EQ(serial->peak(), 1);
}

TEST_F(ToolPipelineTest, CancelledRoundStillAnswersEveryCall) {
  std::vector<provider::ToolCall> calls = {Call("1", "read_file", R"({"path":"a.txt"})"), Call("2", "write_file"),
                                           Call("3", "read_file", R"({"path":"a.txt"})")};
  auto a = WithCalls(calls);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the round starts, so no tool may run. The calls are still answered one by
  // one, as chat APIs commonly reject a conversation in which a tool call has no answer.
  cancel();
  batchExecution b = agentTestPeer::executeBatch(*a, ctx, calls);
  EXPECT_TRUE(Is(b.err, kErrCanceled)) << b.err.Message();
  std::vector<provider::Message> msgs = ToolMessages(*a);
  ASSERT_EQ(msgs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i].tool_call_id, calls[i].id);
    // The write call has empty arguments, yet it gets the same answer as the reads: the
    // cancellation is what is told, not a complaint about arguments.
    EXPECT_EQ(msgs[i].content, "cancelled: context cancelled before execution");
    EXPECT_EQ(msgs[i].tool_run_state, "not_started");
    // The outcome carries the short error, the message the longer sentence for the model.
    EXPECT_EQ(b.outcomes[i].err_msg, "context canceled");
  }
}

TEST_F(ToolPipelineTest, AStubbornParallelCallIsReportedInterrupted) {
  auto stubborn = std::make_shared<Stubborn>();
  // Would sleep for thirty seconds if it were not cancelled, so its answer below can only come
  // early because it obeyed.
  auto quick = std::make_shared<SlowReader>("quick", std::chrono::seconds(30));
  tools_->Add(stubborn);
  tools_->Add(quick);
  std::vector<provider::ToolCall> calls = {Call("1", "quick"), Call("2", "stubborn"), Call("3", "write_file")};
  AgentOptions o;
  // How long the round waits for running calls after a cancellation. The quick tool returns within
  // it; the stubborn one outlasts it and is given up.
  o.tool_cancel_grace = std::chrono::seconds(2);
  auto a = WithCalls(calls, o);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels once both readers are inside their tools; a peak above zero tells that the quick one
  // has begun. Cancelled earlier, a call could be answered as not started, and the interrupted
  // case would not be reached.
  std::thread canceller([&, cancel = cancel] {
    while (!stubborn->started() || quick->peak() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  batchExecution b = agentTestPeer::executeBatch(*a, ctx, calls);
  canceller.join();
  EXPECT_TRUE(Is(b.err, kErrCanceled)) << b.err.Message();
  std::vector<provider::Message> msgs = ToolMessages(*a);
  ASSERT_EQ(msgs.size(), 3u);
  // The prompt call honoured the cancellation and answered.
  EXPECT_EQ(msgs[0].content, "quick:{}");
  // The stubborn one is answered without waiting for it; its effect is
  // unknown, in its message and in its record.
  EXPECT_EQ(msgs[1].content, "interrupted: the tool did not stop after cancellation; its effect is unknown");
  EXPECT_EQ(msgs[1].tool_run_state, "unknown");
  std::optional<provider::ToolCallRecord> rec = RecordOf(*a, "2");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, "unknown");
  // The writer belongs to the next batch, which had not begun, so its effect is known: there is
  // none.
  EXPECT_EQ(msgs[2].content, "cancelled: context cancelled before execution");
  // The call has been answered but its tool is still running, and it stays counted until the tool
  // returns.
  EXPECT_EQ(agentTestPeer::stragglers(*a), 1);

  // The next run waits for the straggler before it starts.
  stubborn->Release();
  // The tool is released before this run, because the run waits for it to return. The replies are
  // queued by hand since no tool call is wanted this time.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(5, 1, "stop")}});
  ASSERT_FALSE(a->Run(Background(), "again"));
  EXPECT_EQ(agentTestPeer::stragglers(*a), 0);
  EXPECT_TRUE(stubborn->returned());
  // Nothing the straggler did reached the finished round.
  EXPECT_EQ(ToolMessages(*a).size(), 3u);
  EXPECT_EQ(ToolMessages(*a)[1].content, msgs[1].content);
}

TEST_F(ToolPipelineTest, OneCallIsDurableBeforeItActs) {
  auto a = Make();
  Round({Call("c1", "read_file", R"({"path":"a.txt"})")});
  ASSERT_FALSE(a->Run(Background(), "read"));
  // Collects the events of one call in order, to show that it is announced and checkpointed before
  // its tool starts. Partial dispatches are left out, so a single dispatch remains.
  std::vector<std::string> kinds;
  std::string attempt;
  for (const event::Event& e : rec_->Events()) {
    if (e.kind == event::Kind::kToolDispatch && !e.tool.partial) {
      kinds.push_back("dispatch:" + e.tool.run_state);
    } else if (e.kind == event::Kind::kNotice && e.recovery_checkpoint) {
      kinds.push_back("checkpoint");
    } else if (e.kind == event::Kind::kToolStarted) {
      kinds.push_back("started");
      attempt = e.tool.attempt_id;
    } else if (e.kind == event::Kind::kToolResult) {
      kinds.push_back("result");
    }
  }
  // The checkpoint must stand before "started". If the process died while the tool ran, the saved
  // conversation would already name the call, and its effect could be looked into.
  EXPECT_EQ(kinds, (std::vector<std::string>{"dispatch:pending", "checkpoint", "started", "result"}));
  // The id has 32 hex digits, and the started event and the record hold the same one, which ties
  // the two together.
  EXPECT_EQ(attempt.size(), 32u);
  EXPECT_EQ(attempt.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::optional<provider::ToolCallRecord> rec = RecordOf(*a, "c1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, "completed");
  EXPECT_EQ(rec->identity.attempt_id, attempt);
  EXPECT_EQ(rec->identity.canonical_tool, "read_file");
  // For this tool the scope is the session itself; a tool that implements EffectVerifier can name
  // another, as ScopedWriter does.
  EXPECT_EQ(rec->identity.resource_scope, "session:" + rec->identity.session_id);
  // The digest covers the content of the tool message, so the record can be matched to the answer
  // in the conversation.
  EXPECT_EQ(rec->result_digest, Sha256Hex(ToolMessages(*a).at(0).content));
  EXPECT_GT(rec->finished_at, 0);

  // A failing checkpoint notice blocks the call before it acts.
  rec_ = std::make_shared<event::testing::Recorder>();
  // Fails just the notice that carries the recovery checkpoint; an empty Error means success, so
  // other events pass. The recorder is replaced before Make, or the agent would still write to the
  // old one.
  rec_->FailWith([](const event::Event& e) { return e.recovery_checkpoint ? Error::New("disk full") : Error(); });
  auto b = Make();
  Round({Call("c2", "write_file", R"({"path":"b.txt","content":"x"})")});
  // The run itself ends without an error: a blocked call is an answer to the model, not a failure
  // of the run.
  ASSERT_FALSE(b->Run(Background(), "write"));
  EXPECT_TRUE(Of(event::Kind::kToolStarted).empty());
  EXPECT_EQ(ToolMessages(*b).at(0).content, "blocked: disk full");
  EXPECT_EQ(Of(event::Kind::kToolResult).at(0).tool.err, "disk full");
  EXPECT_EQ(RecordOf(*b, "c2")->state, "not_started");
  EXPECT_FALSE(fs::exists(ws_ + "/b.txt"));

  // An interruption that reaches the barrier on its way to disk is told as
  // an interruption, not in the store's words as a refusal.
  rec_ = std::make_shared<event::testing::Recorder>();
  // %w keeps kErrCanceled inside the longer text, so it can still be recognised. The run's own
  // context is not cancelled here, which leaves this wrapped error as the one sign of an
  // interruption.
  rec_->FailWith([](const event::Event& e) {
    return e.recovery_checkpoint ? Errorf("prepare event %s content: stage session content: %w", "0a1b", kErrCanceled)
                                 : Error();
  });
  auto c = Make();
  Round({Call("c3", "write_file", R"({"path":"c.txt","content":"x"})")});
  (void)c->Run(Background(), "write");
  const std::string text = ToolMessages(*c).at(0).content;
  EXPECT_EQ(text, "cancelled: context cancelled before execution");
  EXPECT_EQ(text.find("prepare event"), std::string::npos);
  EXPECT_EQ(RecordOf(*c, "c3")->state, "not_started");
  EXPECT_FALSE(fs::exists(ws_ + "/c.txt"));
}

TEST_F(ToolPipelineTest, ARecordHoldsTheCallsOwnArgumentBytes) {
  // The record keeps its call's arguments as the very bytes the call holds
  // (not a copy), and they read the same as the call's.
  const std::pair<std::string, std::string> cases[] = {{"read_file", R"({"path":"a.txt"})"},
                                                       {"write_file", R"({"path":"new.txt","content":"x"})"}};
  for (const auto& [name, args] : cases) {
    auto a = Make();
    Round({Call("c1", name, args)});
    ASSERT_FALSE(a->Run(Background(), "go")) << args;
    const provider::ToolCall* call = nullptr;
    // Kept in a variable because call points into it. Looping over a temporary would leave the
    // pointer dangling after the loop.
    Transcript snap = a->Session()->Snapshot();
    for (const provider::Message& m : snap) {
      for (const provider::ToolCall& c : m.tool_calls) {
        if (c.id == "c1") call = &c;
      }
    }
    ASSERT_NE(call, nullptr) << args;
    ASSERT_TRUE(call->recovery) << args;
    EXPECT_EQ(call->recovery->arguments.str(), args);
    // A copy would pass the comparison of text above; this one needs the same storage.
    EXPECT_TRUE(call->recovery->arguments.text().SharesWith(call->arguments)) << args;
  }
}

TEST_F(ToolPipelineTest, ARecordOfAnotherAttemptIsLeftAlone) {
  auto a = Make();
  provider::ToolCallRecord other;
  // This record belongs to an attempt that started and has no end, so its effect is not settled.
  // The new attempt has the same call id but must not overwrite it.
  other.identity.attempt_id = std::string(32, 'a');
  other.identity.call_id = "c1";
  other.state = "started";
  ProviderScript s;
  provider::Chunk call = ScriptedProvider::Call("c1", "read_file", R"({"path":"a.txt"})");
  // Placed on the call as it comes from the provider, so the record is there before the pipeline
  // first looks at the call.
  call.tool_call->recovery = other;
  s.chunks = {call, ScriptedProvider::Usage(5, 1, "tool_calls")};
  prov_->Enqueue(std::move(s));
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(5, 1, "stop")}});
  ASSERT_FALSE(a->Run(Background(), "read"));
  // The call ran (no checkpoint notice: the conversation did not change) ...
  EXPECT_EQ(ToolMessages(*a).at(0).content.find("alpha") != std::string::npos, true);
  EXPECT_EQ(Of(event::Kind::kToolStarted).size(), 1u);
  for (const event::Event& e : Of(event::Kind::kNotice)) EXPECT_FALSE(e.recovery_checkpoint);
  // ... and the unresolved record of the other attempt is still there.
  std::optional<provider::ToolCallRecord> rec = RecordOf(*a, "c1");
  ASSERT_TRUE(rec);
  // Whole records are compared, so a changed state or id would show, not just a missing record.
  EXPECT_EQ(*rec, other);
}

TEST_F(ToolPipelineTest, RefusalsTheModelReads) {
  AgentOptions o;
  o.capability_audit = std::make_shared<capability::Audit>();
  auto a = Make(o);
  // Three refusals for different causes: arguments that break the schema, a retired name that is
  // not registered here, and a secret placeholder where a path should be.
  Round({Call("c1", "read_file", "{}"), Call("c2", "task", "{}"),
         Call("c3", "read_file", R"({"path":"[secret:API_KEY]"})")});
  ASSERT_FALSE(a->Run(Background(), "go"));
  std::vector<event::Event> r = Of(event::Kind::kToolResult);
  ASSERT_EQ(r.size(), 3u);
  std::string prefix = "argument validation failed for \"read_file\" (schema fingerprint ";
  ASSERT_EQ(r[0].tool.output.rfind(prefix, 0), 0u) << r[0].tool.output;
  // The fingerprint depends on the tool's schema, so it is read from the output, checked to be 16
  // hex digits, and then expected again inside the error.
  std::string fp = r[0].tool.output.substr(prefix.size(), 16);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Starts right after the 16 digits and takes the 27 characters that close the header.
  EXPECT_EQ(r[0].tool.output.substr(prefix.size() + 16, 27), "; remote_dispatched=false):");
  EXPECT_EQ(r[0].tool.err, "argument_validation:read_file:" + fp + ":required");
  EXPECT_EQ(r[1].tool.output, "error: this delegation tool is retired; use spawn_agents with independent tasks");
  EXPECT_EQ(r[1].tool.err, "retired delegation tool");
  EXPECT_EQ(r[2].tool.err, "secret.placeholder");
  EXPECT_EQ(r[2].tool.run_state, "not_started");
  // Only the first reached validation; nothing was started.
  EXPECT_EQ(o.capability_audit->ArgumentValidation().failed, 1);
  EXPECT_TRUE(Of(event::Kind::kToolStarted).empty());
}

TEST_F(ToolPipelineTest, AFailedResultEmitStopsTheRound) {
  std::vector<provider::ToolCall> calls = {Call("c1", "write_file", R"({"path":"b.txt","content":"1"})"),
                                           Call("c2", "write_file", R"({"path":"c.txt","content":"2"})"),
                                           Call("c3", "write_file", R"({"path":"d.txt","content":"3"})")};
  // The sink fails for the first call's result alone, at a point where the tool has already
  // written its file.
  rec_->FailWith([](const event::Event& e) {
    return e.kind == event::Kind::kToolResult && e.tool.id == "c1" ? Error::New("sink closed") : Error();
  });
  auto a = WithCalls(calls);
  batchExecution b = agentTestPeer::executeBatch(*a, Background(), calls);
  EXPECT_EQ(b.err.Message(), "persist tool result c1: sink closed");
  std::vector<provider::Message> msgs = ToolMessages(*a);
  // The first call has no message, since its result could not be persisted. The other two are
  // answered as cancelled and do not run, though the context itself was not cancelled: the failed
  // emit ends the round for the calls behind it.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].tool_call_id, "c2");
  EXPECT_EQ(b.outcomes[1].output, "cancelled: context cancelled before execution");
  EXPECT_EQ(b.outcomes[1].err_msg, "context canceled");
  EXPECT_EQ(b.outcomes[2].err_msg, "context canceled");
  // The first write stands; a failed emit does not undo it.
  EXPECT_TRUE(fs::exists(ws_ + "/b.txt"));
  EXPECT_FALSE(fs::exists(ws_ + "/c.txt"));
}

TEST_F(ToolPipelineTest, TransientFailuresRetryOnlyReaders) {
  auto reader = std::make_shared<FailingTool>("flaky_read", true, "read: connection reset by peer");
  auto writer = std::make_shared<FailingTool>("flaky_write", false, "write: connection reset by peer");
  tools_->Add(reader);
  tools_->Add(writer);
  auto a = Make();
  Round({Call("c1", "flaky_read"), Call("c2", "flaky_write")});
  ASSERT_FALSE(a->Run(Background(), "go"));
  // One retry, so two attempts in all. The writer gets a single attempt for the same kind of
  // error, since a write that broke off may already have taken effect.
  EXPECT_EQ(reader->attempts(), 2);
  EXPECT_EQ(writer->attempts(), 1);
  std::vector<provider::Message> msgs = ToolMessages(*a);
  EXPECT_EQ(msgs.at(0).content, "error: read: connection reset by peer\n");
  EXPECT_EQ(msgs.at(0).tool_run_state, "failed");
  EXPECT_EQ(RecordOf(*a, "c2")->state, "failed");
}

TEST_F(ToolPipelineTest, ARefusedShellCallCarriesThePreflightDescriptor) {
  tool::builtin::BashOptions bo;
  bo.work_dir = ws_;
  tools_->Add(tool::builtin::NewBash(bo));
  AgentOptions o;
  // Makes the agent refuse both calls before they run. The shell call's event then carries a
  // descriptor that says so; the one for write_file, which runs no shell, has none.
  o.read_only_execution = true;
  auto a = Make(o);
  Round({Call("c1", "bash", R"({"command":"touch x"})"), Call("c2", "write_file", R"({"path":"x","content":""})")});
  ASSERT_FALSE(a->Run(Background(), "go"));
  std::vector<event::Event> r = Of(event::Kind::kToolResult);
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[0].tool.execution);
  EXPECT_EQ(r[0].tool.execution->state, "not_run");
  EXPECT_EQ(r[0].tool.execution->failure_phase, "preflight");
  EXPECT_EQ(r[0].tool.execution->mutation_risk, "not_started");
  // Which shell is used can differ between machines, so it is checked for being named and not for
  // its name.
  EXPECT_FALSE(r[0].tool.execution->shell.empty());
  EXPECT_FALSE(r[1].tool.execution);
}

TEST_F(ToolPipelineTest, RepeatReminders) {
  auto a = Make();
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < 9; ++i) {
    // Two spellings of the same arguments alternate. Key order, spacing and 10 written as 1e1 must
    // not matter, so the nine calls count as one unbroken run.
    calls.push_back(Call("r" + std::to_string(i), "read_file",
                         i % 2 ? R"({"path":"a.txt","limit":10})" : R"({ "limit" : 1e1, "path":"a.txt" })"));
  }
  std::vector<std::string> results(calls.size(), "x");
  agentTestPeer::reminders(*a, calls, results);
  for (size_t i = 0; i < results.size(); ++i) {
    // Counted from zero, these are the third, fifth and eighth calls in a row. The results between
    // them must stay untouched, so the model is not told at every repeat.
    bool want = i == 2 || i == 4 || i == 7;
    EXPECT_EQ(results[i] != "x", want) << i;
  }
  EXPECT_EQ(results[2],
            "x\n\n[repeat reminder] read_file was called 3 consecutive times with the same arguments. Check whether "
            "another call is useful before repeating it again.");
  // Another call in between restarts the count.
  std::vector<provider::ToolCall> broken = {Call("1", "a"), Call("2", "a"), Call("3", "b"), Call("4", "a"),
                                            Call("5", "a")};
  std::vector<std::string> out(broken.size(), "y");
  agentTestPeer::reminders(*a, broken, out);
  // The runs here are two, one and two calls long. None reaches three, so no reminder appears,
  // although "a" was called four times in all.
  for (const std::string& s : out) EXPECT_EQ(s, "y");
  // Arguments that are not JSON have no canonical form; they are kept as text without the spaces
  // around them.
  EXPECT_EQ(canonicalToolArguments("  not json "), "not json");
}

// Calls that ran count as repeats by their canonical arguments, numbers
// compared by value however they are written, strings by their text.
TEST_F(ToolPipelineTest, RepeatRemindersOfCallsThatRan) {
  tools_->Add(std::make_shared<SlowReader>("probe", std::chrono::milliseconds(0)));
  const std::vector<std::vector<std::string>> runs = {
      {R"({"n":1.0,"s":"a\"1"})", R"({"s":"a\"1","n":1})", R"({ "n" : 10e-1 , "s" : "a\u00221" })"},
      {R"({"path":"x-1"})", R"({ "path":"x-1" })", R"({"path":"x-1"} )"},
      {R"({"path":"x\\"})", R"({"path":"x\\\\"})", R"({"path":"x\\"})"},
  };
  for (size_t k = 0; k < runs.size(); ++k) {
    std::vector<provider::ToolCall> calls;
    for (size_t i = 0; i < runs[k].size(); ++i) {
      calls.push_back(Call("p" + std::to_string(k) + std::to_string(i), "probe", runs[k][i]));
    }
    // A new agent for each group, so that no count carries over from the one before.
    auto a = WithCalls(calls);
    batchExecution b = agentTestPeer::executeBatch(*a, Background(), calls);
    ASSERT_FALSE(b.err) << b.err.Message();
    ASSERT_EQ(b.outcomes.size(), 3u);
    const bool repeated = k != 2;
    // In the two equal groups the reminder comes with the third call and no sooner.
    for (size_t i = 0; i < 3; ++i) {
      const bool reminded = b.outcomes[i].output.find("[repeat reminder]") != std::string::npos;
      EXPECT_EQ(reminded, repeated && i == 2) << k << " " << i << ": " << b.outcomes[i].output;
    }
  }
}

// A writer whose effects land in a scope that must not be empty.
class ScopedWriter : public FakeTool, public tool::EffectVerifier {
 public:
  explicit ScopedWriter(std::string scope)
      : FakeTool("scoped_write", kAnyObject, "writes", /*read_only=*/false), scope_(std::move(scope)) {}
  // Counts the calls that reach the tool, so a test can show that a refusal came first.
  Result<std::string> Execute(const Context&, std::string_view) const override {
    ++runs_;
    return std::string("written");
  }
  Result<tool::EffectInspection> InspectEffect(const Context&, std::string_view, std::string_view) const override {
    return tool::EffectInspection{};
  }
  std::string RecoveryScope() const override { return scope_; }
  int runs() const { return runs_.load(); }

 private:
  std::string scope_;
  mutable std::atomic<int> runs_{0};
};

// A checkpointer whose "before_top_level_tool" boundary fails.
class FailingCheckpointer : public SessionCheckpointer {
 public:
  // Other boundaries pass, so the session can be saved everywhere but at the step just before a
  // tool is dispatched.
  Error CheckpointSession(const Context&, std::string_view boundary) override {
    return boundary == "before_top_level_tool" ? Error::New("disk full") : Error();
  }
};

TEST_F(ToolPipelineTest, BarriersBeforeExecution) {
  auto empty_scope = std::make_shared<ScopedWriter>("");
  tools_->Add(empty_scope);
  auto a = Make();
  Round({Call("c1", "scoped_write")});
  ASSERT_FALSE(a->Run(Background(), "go"));
  // Without an identity for where the effect lands, a later recovery could not look into it, so
  // the call is refused before the tool is entered and runs() stays at zero.
  EXPECT_EQ(ToolMessages(*a).at(0).content, "blocked: tool recovery sink identity unavailable");
  EXPECT_EQ(ToolMessages(*a).at(0).tool_run_state, "not_started");
  EXPECT_EQ(empty_scope->runs(), 0);

  // The second barrier: the session cannot be saved before the tool is dispatched. The model reads
  // advice first and the cause, "disk full", at the end; the run still ends without an error.
  AgentOptions o;
  o.session_checkpointer = std::make_shared<FailingCheckpointer>();
  auto b = Make(o);
  Round({Call("c2", "write_file", R"({"path":"b.txt","content":"x"})")});
  ASSERT_FALSE(b->Run(Background(), "go"));
  provider::Message m = ToolMessages(*b).at(0);
  EXPECT_EQ(m.content,
            "error: session durability checkpoint failed before tool dispatch: The conversation could not be saved. "
            "Keep it open and export a backup if available. Check free disk space and folder permissions before "
            "resuming: disk full");
  EXPECT_EQ(m.tool_run_state, "not_started");
  // The record agrees with the message, so neither of them suggests that the write may have
  // happened.
  EXPECT_EQ(RecordOf(*b, "c2")->state, "not_started");
  EXPECT_FALSE(fs::exists(ws_ + "/b.txt"));
}

TEST_F(ToolPipelineTest, WritersPassTheMutationBarrier) {
  auto store = std::make_shared<checkpoint::Store>("", ws_);
  store->Begin(1, "go", 0, "t1");
  AgentOptions o;
  o.mutation_observer = checkpoint::MutationObserver::New(store);
  auto a = Make(o);
  // Read before the run, because nothing else is left to see once a writer has passed. A higher
  // number afterwards shows that one went in, and Busy() being false that it came out again.
  uint64_t generation = store->Barrier()->Generation();
  Round({Call("c1", "write_file", R"({"path":"b.txt","content":"x"})")});
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_TRUE(fs::exists(ws_ + "/b.txt"));
  // The call entered the barrier as a writer and left it.
  EXPECT_GT(store->Barrier()->Generation(), generation);
  EXPECT_FALSE(store->Barrier()->Busy());

  // A closed barrier turns the writer away before it touches the disk. Agent and recorder are the
  // same as in the first round, so the last tool result is the one to look at.
  store->Barrier()->Close();
  Round({Call("c2", "write_file", R"({"path":"c.txt","content":"x"})")});
  ASSERT_FALSE(a->Run(Background(), "again"));
  std::vector<event::Event> r = Of(event::Kind::kToolResult);
  // The output gives the barrier's own reason, the error a general one.
  EXPECT_EQ(r.back().tool.output, "blocked: mutation barrier closed");
  EXPECT_EQ(r.back().tool.err, "blocked: mutation barrier unavailable");
  EXPECT_FALSE(fs::exists(ws_ + "/c.txt"));
}

TEST_F(ToolPipelineTest, ASecondWriterGetsAFreshPreview) {
  std::ofstream(ws_ + "/p.txt") << "one\n";
  std::vector<provider::ToolCall> calls = {Call("w1", "write_file", R"({"path":"p.txt","content":"two\n"})"),
                                           Call("w2", "write_file", R"({"path":"p.txt","content":"three\n"})")};
  // The previews the turn loop attached when the round was scheduled.
  calls[0].diff = "stale";
  calls[1].diff = "stale";
  auto a = WithCalls(calls);
  // w1 writes "two" first, so the preview of w2 has to be made again from the file as it is by
  // then.
  batchExecution b = agentTestPeer::executeBatch(*a, Background(), calls);
  ASSERT_FALSE(b.err) << b.err.Message();
  std::vector<event::Event> refreshed;
  for (const event::Event& e : Of(event::Kind::kToolDispatch)) {
    if (e.tool.refreshed) refreshed.push_back(e);
  }
  // The first writer is not refreshed, since nothing in this round had changed the file before it.
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].tool.id, "w2");
  EXPECT_NE(refreshed[0].tool.file_diff.diff.find("+three"), std::string::npos) << refreshed[0].tool.file_diff.diff;
  // The removed line is "two", not the "one" that the file began with, which proves that the diff
  // was made after w1 had written.
  EXPECT_NE(refreshed[0].tool.file_diff.diff.find("-two"), std::string::npos);
  // The conversation holds the fresh preview too.
  for (const provider::Message& m : a->Session()->Snapshot()) {
    for (const provider::ToolCall& c : m.tool_calls) {
      if (c.id == "w2") {
        EXPECT_EQ(c.diff, refreshed[0].tool.file_diff.diff);
      }
    }
  }
}

// Records what the hooks were told, and blocks the tool named "guarded".
class RecordingHooks : public ToolHooks, public toolMutationHookReporter {
 public:
  PreResult PreToolUse(const Context&, std::string_view tool, std::string_view) override {
    note("pre:" + std::string(tool));
    // A block without a reason; the model then reads the default text, "blocked by a PreToolUse
    // hook".
    if (tool == "guarded") return {true, ""};
    return {};
  }
  void PostToolUse(const Context&, std::string_view tool, std::string_view, std::string_view) override {
    note("post:" + std::string(tool));
  }
  void PostToolUseFailure(const Context&, std::string_view tool, std::string_view, std::string_view,
                          const Error&) override {
    note("failure:" + std::string(tool));
  }
  void SubagentStop(const Context&, std::string_view result) override { note("stop:" + std::string(result)); }
  // Hooks run around tool calls, so every call runs alone.
  bool ToolMutationHooksEnabled() const override { return true; }
  // Returns a copy made under the lock, so the caller can read it even while a hook adds a line.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Fails in the way its name says.
class OddTool : public FakeTool {
 public:
  explicit OddTool(std::string name) : FakeTool(std::move(name), kAnyObject, "odd", /*read_only=*/true) {}
  Result<std::string> Execute(const Context&, std::string_view) const override {
    if (Name() == "refuser") return tool::Blocked("blocked: not in this folder");
    if (Name() == "missing") return ErrnoError("open", "/nope/x.txt", ENOENT);
    if (Name() == "leaky") return std::string("token=sekrit-value-1234");
    // Names not listed above fail with a plain error, which is the way "task" takes. "guarded"
    // does not get this far, because the hook blocks it.
    return Error::New("broken");
  }
};

TEST_F(ToolPipelineTest, HooksRefusalsAndFailuresOfTheExecutionStage) {
  for (std::string name : {"guarded", "refuser", "missing", "leaky", "task"}) {
    tools_->Add(std::make_shared<OddTool>(name));
  }
  auto hooks = std::make_shared<RecordingHooks>();
  AgentOptions o;
  o.tool_hooks = hooks;
  auto a = Make(o);
  // From here on the value is masked in tool output. The list is not part of the agent, so the
  // value is taken out again after the run, lest it change what other tests see.
  secrets::RememberValues({{"TOKEN", "sekrit-value-1234"}});
  Round({Call("c1", "guarded"), Call("c2", "refuser"), Call("c3", "missing"), Call("c4", "leaky"), Call("c6", "task")});
  Error run_err = a->Run(Background(), "go");
  ASSERT_FALSE(run_err) << run_err.Message();
  secrets::ForgetValues({{"TOKEN", "sekrit-value-1234"}});
  std::vector<provider::Message> m = ToolMessages(*a);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].content, "blocked: blocked by a PreToolUse hook");
  EXPECT_EQ(m[1].content, "blocked: not in this folder");
  // The tool did run and gave the refusal as its own answer, so the state is "completed", while a
  // call stopped before its tool is "not_started".
  EXPECT_EQ(m[1].tool_run_state, "completed");
  EXPECT_EQ(m[2].tool_run_state, "failed");
  // The diagnostic takes its code from ENOENT and its operation id from the call, so a failure can
  // be traced back to the call that caused it.
  EXPECT_NE(m[2].tool_diagnostic.str().find(R"("code":"FS_NOT_FOUND")"), std::string::npos)
      << m[2].tool_diagnostic.str();
  EXPECT_NE(m[2].tool_diagnostic.str().find(R"("operation_id":"c3")"), std::string::npos);
  EXPECT_EQ(m[3].content, "token=[secret:TOKEN]");
  // A registered tool named "task" runs.
  EXPECT_EQ(m[4].content, "error: broken\n");
  // A refused call has a "pre" line and nothing more, whether the hook or the tool itself refused
  // it. The three that went through have one further line: "post" for success, "failure" for an
  // error.
  EXPECT_EQ(hooks->log(), (std::vector<std::string>{"pre:guarded", "pre:refuser", "pre:missing", "failure:missing",
                                                    "pre:leaky", "post:leaky", "pre:task", "failure:task"}));
  // Neither the refused calls nor the tool's own refusal left a receipt.
  for (const evidence::Receipt& r : a->Ledger()->Receipts()) {
    EXPECT_NE(r.tool_call_id, "c1");
    EXPECT_NE(r.tool_call_id, "c2");
  }
}

TEST(CILogSummaryTest, SummariesAndOrdinaryOutput) {
  std::string log;
  for (int i = 1; i <= 40; ++i) {
    // The two failure lines stand in the middle, outside both head and tail, so the summary can
    // show them only by searching the whole log.
    if (i == 20) {
      log += "BUILD FAILED\n";
    } else if (i == 21) {
      log += "  make: exit status 2  \n";
    } else {
      log += "line " + std::to_string(i) + "\n";
    }
  }
  std::string s = summarizeCIOutput(log);
  // The exit code is taken from the words "exit status 2", and a failure line is listed without
  // the spaces around it.
  EXPECT_EQ(s.rfind("CI/log summary (full original retained locally):\nexit_code: 2\nfailures:\n- BUILD FAILED\n"
                    "- make: exit status 2\nhead:\nline 1\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("line 8\n...\ntail:\nline 34\n"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("line 40"));

  std::string ordinary(8192, 'x');
  ordinary.replace(0, 4, "FAIL");
  ordinary.replace(100, 4, "FAIL");
  ordinary.replace(200, 4, "FAIL");
  // At 8192 bytes the text comes back unchanged, even with three failure words in it; a single
  // byte more gives a summary.
  EXPECT_EQ(summarizeCIOutput(ordinary), ordinary);
  EXPECT_NE(summarizeCIOutput(ordinary + "y"), ordinary + "y");

  std::string short_log = "TeamCity\nExit Code: -1\n";
  // A log far below that size can be summarised too. The code is read with its minus sign, and
  // since the head already holds the whole log, nothing is left for the tail.
  EXPECT_EQ(summarizeCIOutput(short_log),
            "CI/log summary (full original retained locally):\nexit_code: -1\nfailures:\n- Exit Code: -1\nhead:\n" +
                short_log + "\n...\ntail:");
  std::string many;
  for (int i = 0; i < 20; ++i) many += "error: " + std::to_string(i) + "\n";
  std::string m = summarizeCIOutput("BUILD FAILED\n" + many);
  // The failure list stops at twelve entries: BUILD FAILED and the errors 0 to 10. The dash in the
  // search keeps it to that list and away from the head and tail, which show lines without one.
  EXPECT_NE(m.find("- error: 10\n"), std::string::npos);
  EXPECT_EQ(m.find("- error: 11\n"), std::string::npos);
}

TEST(PipelinePiecesTest, RefusalsIdentifiersAndErrors) {
  // "blocked: " is put before a reason that lacks it and is not doubled where it is already there.
  // With no error text given, the first line of the output becomes the error, so a long reason
  // stays short there.
  stageResult plain = policyBlock("the plan forbids it\nmore", "");
  EXPECT_EQ(plain.outcome.output, "blocked: the plan forbids it\nmore");
  EXPECT_EQ(plain.outcome.err_msg, "blocked: the plan forbids it");
  stageResult kept = policyBlock("blocked: already", "blocked: already");
  EXPECT_EQ(kept.outcome.output, "blocked: already");
  EXPECT_EQ(kept.outcome.err_msg, "blocked: already");

  EXPECT_EQ(capabilityIDFromToolCall("review", "{}"), "skill:review");
  // run_skill names its skill in the arguments; with none given, no id can be made.
  EXPECT_EQ(capabilityIDFromToolCall("run_skill", "{}"), "");
  // Underscores in the name become hyphens in the id.
  EXPECT_EQ(capabilityIDFromToolCall("security_review", R"({"name":"security_review"})"), "skill:security-review");
  // The server's name ends at the first double underscore after the prefix. A later one belongs to
  // the tool, so a__b stays whole.
  EXPECT_EQ(capabilityIDFromToolCall("mcp__srv__a__b", "{}"), "mcp-tool:srv/a__b");
  // With the tool or the server part empty the result is no id at all, instead of half of one.
  EXPECT_EQ(capabilityIDFromToolCall("mcp__srv__", "{}"), "");
  EXPECT_EQ(capabilityIDFromToolCall("mcp____tool", "{}"), "");
  EXPECT_EQ(capabilityIDFromToolCall("use_capability", R"({"capability_id":" cap:x "})"), "cap:x");

  EXPECT_TRUE(isTransientToolError(Error::New("read: EOF")));
  EXPECT_TRUE(isTransientToolError(Error::New("Service Unavailable")));
  // Not retried, although it is a timeout: once a call has been sent, it is open whether it took
  // effect.
  EXPECT_FALSE(isTransientToolError(Error::New("timeout after dispatch")));
  EXPECT_FALSE(isTransientToolError(kErrCanceled));
  // The text "odd" would not count as transient; the error's type alone says that it may be
  // retried.
  EXPECT_TRUE(isTransientToolError(Error::Typed(RetryableToolError{true}, "odd")));
  // Wrapping adds text but keeps the cause, so the deadline is still found.
  EXPECT_TRUE(uncertainToolError(kErrDeadlineExceeded.Wrap("run")));
  EXPECT_FALSE(uncertainToolError(Error::New("boom")));

  toolOutcome executed;
  executed.executed = true;
  executed.output = "fine";
  EXPECT_EQ(outcomeRunState(executed), "completed");
  // A tool that ran and then reports a cancellation may have done part of its work, so the state
  // is "unknown" although executed is set and no error is given.
  executed.output = "stopped: context canceled";
  EXPECT_EQ(outcomeRunState(executed), "unknown");
  // A default outcome does not have executed set, and that alone makes it "not_started".
  EXPECT_EQ(outcomeRunState(toolOutcome{}), "not_started");
  // The output and error read as the one text "<output>\n<error>" would be.
  for (const char* output : {"", "fine", "  Cancelled: context cancelled before execution \n", "cancelled:",
                             "[no result: the previous turn was interrupted before this tool call completed]\n",
                             "write outcome", "context", "\xE2\x86\x92 Write Outcome Unknown: x"}) {
    // Eight outputs with five errors give 40 pairs. Some split a phrase between the two, such as
    // "context" with " canceled" or "write outcome" with " unknown: y", which a look at each part
    // by itself could miss.
    for (const char* err : {"", " unknown: y", " canceled", "boom", "\n"}) {
      toolOutcome o;
      o.executed = true;
      o.output = output;
      o.err_msg = err;
      provider::Message joined;
      joined.role = std::string(provider::kRoleTool);
      joined.content = std::string(output) + "\n" + err;
      EXPECT_EQ(outcomeRunState(o), provider::ToolResultRunState(joined)) << output << " / " << err;
    }
  }
  EXPECT_EQ(bashCommandFromArgs(R"({"command":"  ls -l "})"), "ls -l");
  // Valid JSON, but an array has no "command", so the answer is empty instead of an error.
  EXPECT_EQ(bashCommandFromArgs("[1]"), "");
  EXPECT_EQ(escapeJSONString("a<\"b"), "a\\u003c\\\"b");
}

TEST(PipelinePiecesTest, ArgumentMessages) {
  auto strict = std::make_shared<FakeTool>(
      "lookup", R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
  // The call goes through an outer tool: call.name is what the model called, perm_name the target
  // that the message has to name.
  toolCallPlan plan;
  plan.call.name = "use_capability";
  plan.perm_name = "run_skill";
  plan.exec_tool = strict;
  // The parameters sit one "arguments" level too deep for the schema, which is what the last
  // paragraph of the message explains.
  plan.exec_args = R"({"arguments":{"q":"x"}})";
  plan.resolved.capability_id = " skill:review ";
  std::vector<tool::ArgumentViolation> v = {{"", "required", "q"}};
  // The empty path of the violation stands for the whole object and is shown as "/". The
  // fingerprint of 64 digits is cut to its first 16, and the spaces around the capability id are
  // dropped.
  std::string m = argumentValidationMessage(plan, std::string(64, 'f'), v, false, Error());
  EXPECT_EQ(m,
            "argument validation failed for \"run_skill\" (schema fingerprint ffffffffffffffff; "
            "remote_dispatched=false):\n- /: required; expected q\nThe target was not executed. Correct the target "
            "parameters inside use_capability.arguments; keep the outer capability call envelope.\nUse this exact "
            "nested call shape:\n{\"action\":\"call\",\"capability_id\":\"skill:review\",\"arguments\":{\"arguments\":"
            "\"specific review or implementation task\"}}\nNormal permission checks still apply.\nThe sole "
            "\"arguments\" wrapper does not match this tool's schema; its inner object matches the expected "
            "parameters. Remove that one wrapper from the target parameters when retrying; keep any outer capability "
            "call envelope.");
  // The wrapper is redundant when "arguments" is the sole key and the object inside fits the
  // schema. A second key, or an inner object that lacks the required q, rules that out, since
  // removing the wrapper would not give a valid call.
  EXPECT_TRUE(hasRedundantArgumentWrapper(strict, R"({"arguments":{"q":"x"}})"));
  EXPECT_FALSE(hasRedundantArgumentWrapper(strict, R"({"arguments":{"q":"x"},"more":1})"));
  EXPECT_FALSE(hasRedundantArgumentWrapper(strict, R"({"arguments":{}})"));

  // Eight violations of over 1000 bytes come to more than 8000, about twice the limit of 4096. The
  // closing "[truncated]" counts towards that limit.
  std::vector<tool::ArgumentViolation> many(8, {"/p", "type", std::string(1000, 'e')});
  plan.resolved.capability_id.clear();
  std::string bounded = argumentValidationMessage(plan, "ab", many, false, Error());
  EXPECT_LE(bounded.size(), 4096u);
  EXPECT_TRUE(bounded.ends_with("\n[truncated]"));
  // A fingerprint shorter than 16 characters is shown whole.
  EXPECT_NE(bounded.find("(schema fingerprint ab;"), std::string::npos);
  // With the schema itself at fault the message is another one: new arguments could not help, so
  // the model is told that rewriting them is no use.
  EXPECT_EQ(argumentValidationMessage(plan, std::string(64, '0'), {}, false, Error::New("bad schema")),
            "host configuration error: tool \"run_skill\" has an invalid argument schema (schema fingerprint "
            "0000000000000000); execution was not dispatched. The host schema must be corrected; rewriting call "
            "arguments cannot fix it.");

  // "{}" lacks the required q, so the call is turned away. The third argument is the id that the
  // message tells the model to inspect for the schema.
  auto [rejected, message] = hostValidateBeforeDispatch(strict, "{}", "mcp-tool:srv/lookup");
  EXPECT_TRUE(rejected);
  EXPECT_NE(message.find("Inspect \"mcp-tool:srv/lookup\" for its exact argument schema"), std::string::npos);
  EXPECT_FALSE(hostValidateBeforeDispatch(strict, R"({"q":"x"})", "").first);
}

TEST(PipelinePiecesTest, CapabilityBookkeeping) {
  capability::Ledger ledger;
  // The second candidate repeats the id and so adds no second entry. A seeded entry is "pending"
  // until an outcome is noted for it.
  ledger.SeedCandidates({{"skill:review", "required", "routed"}, {"skill:review", "", "again"}}, true, false);
  ASSERT_EQ(ledger.Entries().size(), 1u);
  EXPECT_EQ(ledger.Entry("skill:review")->outcome, "pending");
  ledger.setOutcome("skill:review", "failed", "why", "");
  EXPECT_EQ(ledger.Entry("skill:review")->outcome, "failed");
  // Drops the seeded entries as well, not just their outcomes.
  ledger.Reset();
  EXPECT_TRUE(ledger.Entries().empty());
  EXPECT_EQ(skill::kErrSkillInvocationUnavailable.Message(), "skill invocation unavailable");
}

TEST_F(ToolPipelineTest, InvocationsReachTheCapabilityLedger) {
  AgentOptions o;
  o.capability_audit = std::make_shared<capability::Audit>();
  auto a = Make(o);
  // There is no ledger until a route is seeded, so the seeding has to come before the run whose
  // outcomes are to be noted.
  EXPECT_FALSE(a->CapabilityLedger());
  a->SeedCapabilityRoute({{"mcp-tool:srv/query", "required", "routed"}}, false, true);
  // The name maps to the seeded id "mcp-tool:srv/query"; without that match the seeded entry would
  // not receive the outcome.
  tools_->Add(std::make_shared<FakeTool>("mcp__srv__query", kAnyObject));
  Round({Call("c1", "mcp__srv__query"), Call("c2", "review", "{}")});
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_EQ(a->CapabilityLedger()->Entry("mcp-tool:srv/query")->outcome, "succeeded");
  // An unknown tool never executed: nothing noted for it.
  EXPECT_FALSE(a->CapabilityLedger()->Entry("skill:review"));
  // Both calls were run (the unknown one to its refusal), each alone.
  capability::ToolExecAudit exec = a->CapabilityAudit()->ToolExecution();
  // The refused call is counted among the calls, even though it reached no tool and left nothing
  // in the ledger.
  EXPECT_EQ(exec.calls, 2);
  EXPECT_EQ(exec.read_only, 1);
  EXPECT_EQ(exec.parallel, 0);
}

}  // namespace
}  // namespace tw::agent
