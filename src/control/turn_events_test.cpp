// The turn event sink, the durable session events and the runtime state
// against the real session store in a temporary home: a scripted turn
// runner emits through the controller's chain and the test reads the log
// back through the session service.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/turn_events.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "session/errors.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "team/seat.h"
#include "teamroster/roster.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"
#include "transcript/projection.h"
#include "turnevent/ledger.h"

namespace tw::control {
namespace {

// Runs the test's script as the body of a turn.
class scriptRunner : public agent::Runner {
 public:
  // A null script is a valid turn that succeeds without emitting anything; several tests use it
  // for a plain first turn.
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

// The front end: records every event with the log position at its arrival.
class orderSink final : public event::Sink, public event::AuditForwarder {
 public:
  // The forwarder base gets no next sink: audits end here and are recorded by the override below.
  orderSink() : event::AuditForwarder(nullptr) {}
  struct seen {
    event::Event e;
    uint64_t committed = 0;  // the session's last sequence when it arrived
  };
  // The log position is read before the event is stored, so it shows what was committed when the
  // event arrived. mu_ is released around the call into the session, so that no lock of the
  // session is taken while holding it.
  void Emit(event::Event e) override {
    std::shared_ptr<session::Session> s;
    {
      std::lock_guard lock(mu_);
      s = session_;
    }
    // Zero until watch has been called, so events from before the session was known carry no
    // position.
    const uint64_t committed = s ? s->EventSequence() : 0;
    std::lock_guard lock(mu_);
    log_.push_back(std::string(event::KindName(e.kind)));
    seen_.push_back({std::move(e), committed});
  }
  // Audits go into the log only, not into seen_. The prefix keeps them apart from the names of
  // event kinds, and their place among those names is what the delta test checks.
  void RecordMemoryRecall(event::MemoryRecallAudit a) override {
    std::lock_guard lock(mu_);
    log_.push_back("recall:" + a.suppressed);
  }
  // State records have their own list because they are published separately from the events. A
  // test waits for the publication to finish before it reads them.
  void RuntimeStateChanged(event::RuntimeStateSnapshot s) override {
    std::lock_guard lock(mu_);
    states_.push_back(std::move(s));
  }
  // Start calls this once the session exists, since the sink has to be handed to the controller
  // before that.
  void watch(std::shared_ptr<session::Session> s) {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
  }
  // Hands out a copy, so a test can walk the list while further events arrive.
  std::vector<seen> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<event::RuntimeStateSnapshot> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<session::Session> session_;
  std::vector<seen> seen_;
  std::vector<std::string> log_;
  std::vector<event::RuntimeStateSnapshot> states_;
};

event::Event Tool(event::Kind kind, std::string id, std::string name) {
  event::Event e;
  e.kind = kind;
  e.tool.id = std::move(id);
  e.tool.name = std::move(name);
  return e;
}

// The fixture binds controllers exclusively to a real store. Start does the usual setup; tests
// that need another agent, runtime or seat change the options from Base and build c_ themselves.
class TurnEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  }
  void TearDown() override {
    // Both controllers close before the service they write through is shut down. One test closes
    // c_ itself as well, so Close is called twice there and has to accept that.
    if (c_) c_->Close();
    if (other_) other_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  Options Base() {
    Options o;
    o.sink = front_;
    o.runner = runner_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    // Together with the service this makes the controller own the session, which is what lets its
    // events become commits on the log.
    o.exclusive_session = true;
    return o;
  }

  // A controller bound to a fresh session.
  void Start() {
    c_ = Controller::New(Base());
    // The controller is built without a session; this call creates and binds one. ref_ must be set
    // before Session() is used, because the lookup goes by its ids.
    auto ref = c_->EnsureSession(Background(), session::CreateOptions{});
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    ref_ = *ref;
    front_->watch(Session());
  }
  // Looks the runtime up on every call and uses the result unchecked, so it is valid only once
  // ref_ names a session the service has open.
  std::shared_ptr<session::Session> Session() { return service_->Runtime(ref_.host_id, ref_.session_id)->Session(); }

  std::vector<session::Commit> Commits() {
    // Asks from the start of the log for a single page with a limit of 1000, which is ample for
    // the few commits these tests write.
    auto page = Session()->AcceptedPage(Background(), 0, 1000);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }
  static std::vector<std::string> Kinds(const session::Commit& c) {
    std::vector<std::string> out;
    for (const session::Event& e : c.events) out.push_back(e.kind);
    return out;
  }
  // Returns a pointer into commits, or null when no operation id matches. The vector must outlive
  // the pointer; a temporary one is enough only within a single expression.
  const session::Commit* Batch(const std::vector<session::Commit>& commits, std::string_view prefix) {
    for (const session::Commit& c : commits) {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test.
      if (c.operation_id.rfind(prefix, 0) == 0) return &c;
    }
    return nullptr;
  }

  // Declared first and so destroyed last: the store's files stay in place until the service and
  // the controllers are gone.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<scriptRunner> runner_ = std::make_shared<scriptRunner>();
  std::shared_ptr<orderSink> front_ = std::make_shared<orderSink>();
  std::shared_ptr<Controller> c_;
  std::shared_ptr<Controller> other_;
  session::SessionRef ref_;
};

TEST_F(TurnEventsTest, ATurnIsOnTheLogBeforeTheFrontEndSeesIt) {
  Start();
  runner_->script = [&](const Context&) -> Error {
    // The controller's sink, not front_: events given to it pass through the ledger and the commit
    // before they reach the front end.
    event::SinkPtr sink = c_->Sink();
    event::Event call = Tool(event::Kind::kToolDispatch, "call_1", "todo_write");
    call.tool.args = R"({"todos":[{"content":"ship","status":"pending"}]})";
    sink->Emit(call);
    event::Event started = Tool(event::Kind::kToolStarted, "call_1", "todo_write");
    started.tool.attempt_id = "att_1";
    sink->Emit(started);
    event::Event result = Tool(event::Kind::kToolResult, "call_1", "todo_write");
    result.tool.output = "ok";
    result.tool.todo_written = true;
    result.tool.todos = {event::Todo{"ship", "pending"}};
    provider::Message m;
    m.id = "msg_tool_1";
    m.role = "tool";
    m.tool_call_id = "call_1";
    m.content = "ok";
    result.committed_message = std::make_shared<const provider::Message>(m);
    sink->Emit(result);
    // The agent's own record of the tool message finds it already written.
    return c_->RecordSessionMessages(Background(), "tool-result", {m});
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));

  const std::vector<session::Commit> commits = Commits();
  const std::vector<orderSink::seen> seen = front_->Seen();
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().e.kind, event::Kind::kTurnDone);
  const std::string turn = seen.back().e.turn_id;
  ASSERT_EQ(turn.rfind("turn_", 0), 0u) << turn;

  std::vector<std::pair<std::string, std::vector<std::string>>> batches;
  for (const session::Commit& c : commits) {
    // Leaving out the creation commit shifts the indexes by one: batches[0] is commits[1]. The
    // switch further down uses the indexes of commits.
    if (c.operation_id == "session-create") continue;
    batches.emplace_back(c.operation_id, Kinds(c));
  }
  // One batch each for the turn's start, the dispatch, the tool's start, the result and the turn's
  // end. The separate recording of the tool message at the end of the script adds none.
  ASSERT_EQ(batches.size(), 5u);
  const std::string prefix = "runtime:" + turn + ":";
  // The operation id names the turn, and its ending differs between the kinds of event emitted
  // here, so the four batches of one turn stay distinct.
  EXPECT_TRUE(batches[0].first.rfind(prefix, 0) == 0 && batches[0].first.ends_with(":0")) << batches[0].first;
  EXPECT_EQ(batches[0].second, (std::vector<std::string>{"turn/start"}));
  EXPECT_TRUE(batches[1].first.ends_with(":4")) << batches[1].first;
  EXPECT_EQ(batches[1].second, (std::vector<std::string>{"tool/call"}));
  EXPECT_TRUE(batches[2].first.ends_with(":32")) << batches[2].first;
  EXPECT_EQ(batches[2].second, (std::vector<std::string>{"tool/start"}));
  EXPECT_TRUE(batches[3].first.ends_with(":5")) << batches[3].first;
  // The message comes before the result that refers to it. Since the three share a commit, a
  // reader of the log finds either all of them or none.
  EXPECT_EQ(batches[3].second, (std::vector<std::string>{"message/complete", "todo/write", "tool/result"}));
  // This id has nothing but the turn in it, so one turn has one possible name for its final batch.
  EXPECT_EQ(batches[4].first, "turn-finalize:" + turn);
  EXPECT_EQ(batches[4].second.back(), "turn/end");
  EXPECT_EQ(commits.back().events.back().payload.str(), R"({"status":"completed"})");
  EXPECT_EQ(commits[1].events[0].payload.str(), R"({"status":"in_progress"})");

  // Sequences 1..k in order, each delivered only once its batch was in.
  uint64_t want = 1;
  for (const orderSink::seen& s : seen) {
    // Events without a sequence are not part of the turn's numbered stream and must not advance
    // the count.
    if (s.e.sequence == 0) continue;
    // The expected number moves on with each sequenced event, so a gap, a repeat or a swap fails
    // at the first event concerned.
    EXPECT_EQ(s.e.sequence, want++) << event::KindName(s.e.kind);
    const session::Commit* b = nullptr;
    switch (s.e.kind) {
      case event::Kind::kTurnStarted:
        b = &commits[1];
        break;
      case event::Kind::kToolDispatch:
        b = &commits[2];
        break;
      case event::Kind::kToolStarted:
        b = &commits[3];
        break;
      case event::Kind::kToolResult:
        b = &commits[4];
        break;
      case event::Kind::kTurnDone:
        b = &commits[5];
        break;
      default:
        break;
    }
    if (b) {
      // At least the first sequence, not exactly: the log may already have moved on when the event
      // arrives, but it must not lie behind the event's own batch.
      EXPECT_GE(s.committed, b->first_sequence) << event::KindName(s.e.kind);
    }
  }
  // Starting from 1, five sequenced events leave the counter at 6, so none of them went missing.
  EXPECT_EQ(want, 6u);
  // The tool result and the turn's end are on disk.
  EXPECT_GE(Session()->StateSnapshot().durable_sequence, commits.back().first_sequence);
}

TEST_F(TurnEventsTest, DeltasMergeAndAnAuditKeepsItsPlace) {
  Start();
  runner_->script = [&](const Context&) -> Error {
    event::SinkPtr sink = c_->Sink();
    // One character a delta makes the joined text a count of the deltas: a lost or doubled one
    // changes its length.
    for (int i = 0; i < 1000; ++i) sink->Emit(event::testing::TextDelta("a"));
    event::MemoryRecallAudit audit;
    audit.suppressed = "between";
    // The audit has to push out the text collected so far. If the merge ran across it, letters
    // from both sides would end up in one delivery.
    event::RecordMemoryRecall(sink, audit);
    for (int i = 0; i < 1000; ++i) sink->Emit(event::testing::TextDelta("b"));
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));
  std::string text;
  size_t texts = 0;
  bool audit_seen = false;
  for (const orderSink::seen& s : front_->Seen()) {
    if (s.e.kind != event::Kind::kText) continue;
    ++texts;
    text += s.e.text;
  }
  // Merging may change how the text is cut, but neither its content nor its order.
  EXPECT_EQ(text, std::string(1000, 'a') + std::string(1000, 'b'));
  // Merged within the stream's window: far fewer deliveries than deltas.
  EXPECT_LT(texts, 200u);
  // Draws the arrivals as a string, one t for each delivered text and a bar for the audit: three
  // texts, the audit and two more give ttt|tt.
  std::string order;
  for (const std::string& l : front_->Log()) {
    if (l == "recall:between") {
      audit_seen = true;
      order += "|";
    } else if (l == "text") {
      order += "t";
    }
  }
  ASSERT_TRUE(audit_seen);
  // Every a-text arrived before the audit, every b-text after it.
  size_t bar = order.find('|');
  size_t a_texts = 0;
  for (const orderSink::seen& s : front_->Seen()) {
    // A delivery that mixed both letters would count here too, and the count would then no longer
    // match the bar's position.
    if (s.e.kind == event::Kind::kText && s.e.text.find('a') != std::string::npos) ++a_texts;
  }
  // The bar's index equals the number of texts before it. With ttt|tt it is 3, so exactly three
  // deliveries may contain an a.
  EXPECT_EQ(bar, a_texts);
}

TEST_F(TurnEventsTest, StragglersAndMaintenanceRecords) {
  Start();
  ASSERT_FALSE(c_->Run(Background(), "first"));
  const std::string first = front_->Seen().back().e.turn_id;
  runner_->script = [&](const Context&) -> Error {
    event::SinkPtr sink = c_->Sink();
    event::Event late = Tool(event::Kind::kToolResult, "old_call", "read");
    // The event names the first turn while the second is running, as a tool does that finishes
    // after its turn has ended.
    late.turn_id = first;
    sink->Emit(late);
    // Taken after the late result, so the comparison below concerns the session operation alone.
    const uint64_t before = c_->turnEventLedger().GetRuntimeIdentity().sequence;
    event::Event op;
    op.kind = event::Kind::kSessionOperation;
    auto info = std::make_shared<event::SessionOperationInfo>();
    info->operation_id = "op1";
    info->operation_revision = 1;
    info->kind = "compact";
    info->activity = "compacting";
    info->status = "running";
    op.session_operation = info;
    sink->Emit(op);
    // A maintenance operation is written to the log without using up a number of the running turn,
    // whose sequence has to stay free of gaps.
    EXPECT_EQ(c_->turnEventLedger().GetRuntimeIdentity().sequence, before);
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "second"));
  // The late result must show up on neither side: not at the front end, and, in the loop after
  // this, not on the log.
  for (const orderSink::seen& s : front_->Seen()) EXPECT_NE(s.e.tool.id, "old_call");
  const std::vector<session::Commit> commits = Commits();
  for (const session::Commit& c : commits) {
    for (const session::Event& e : c.events) {
      if (e.kind == "tool/result") ADD_FAILURE() << "late result written: " << c.operation_id;
    }
  }
  // The id is made of the operation's id and its revision, here op1 and 1, so a later revision of
  // the same operation would be a batch of its own.
  const session::Commit* m = Batch(commits, "session-maintenance:op1:1");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->events.size(), 1u);
  EXPECT_EQ(m->events[0].kind, "diagnostic");
  EXPECT_TRUE(m->events[0].optional);
  // Although emitted during a turn, the record belongs to the session, so its commit names no
  // turn.
  EXPECT_TRUE(m->turn_id.empty());
  auto payload = json::Value::Parse(m->events[0].payload.str());
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->Find("type")->AsString(), "session-maintenance-v1");
  EXPECT_EQ(payload->Find("displayRecord")->Find("role")->AsString(), "compaction");
  EXPECT_EQ(payload->Find("displayRecord")->Find("id")->AsString(), "maintenance:op1");
  // Position 1 is right behind the opening brace: the display record has to be the first key of
  // the payload.
  EXPECT_EQ(m->events[0].payload.str().find("\"displayRecord\""), 1u);

  // A maintenance record recorded twice is committed once.
  agent::SessionContextMaintenance rec;
  rec.generation = 3;
  rec.lineage_key = "k";
  rec.receipt = std::make_shared<agent::ContextMaintenanceReceipt>();
  rec.receipt->operation_id = "compact-1";
  rec.receipt->status = std::string(agent::kMaintenanceApplied);
  Error err;
  // The result tells two things apart: that the log took the record, and that it is safely stored.
  agent::SessionModelContextCommitResult r1 = c_->RecordSessionContextMaintenance(Background(), rec, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r1.accepted && r1.durable);
  const uint64_t after_first = Session()->EventSequence();
  agent::SessionModelContextCommitResult r2 = c_->RecordSessionContextMaintenance(Background(), rec, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r2.accepted && r2.durable);
  // The repeat reports the same success as the first call but leaves the log where it was, so a
  // caller may retry without checking first.
  EXPECT_EQ(Session()->EventSequence(), after_first);
  std::optional<agent::SessionContextMaintenance> back = c_->SessionContextMaintenance();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation, 3u);
  // The suffix has a fixed length of 64 characters, so it is not the plain operation id, which has
  // nine here.
  EXPECT_EQ(Batch(Commits(), "context-maintenance:")->operation_id.size(),
            std::string("context-maintenance:").size() + 64);
}

TEST_F(TurnEventsTest, ALostRuntimeWritesNothing) {
  Start();
  const uint64_t before = Session()->EventSequence();
  // Another controller takes the runtime's execution over.
  std::shared_ptr<session::Runtime> rt = service_->Runtime(ref_.host_id, ref_.session_id);
  // An execution that does nothing; it exists only to hold the runtime in the controller's place.
  class idle : public session::ExecutionControl {
   public:
    bool Cancel() override { return false; }
    session::RuntimeSnapshot Snapshot() override { return {}; }
  };
  // The replacement names the generation the controller holds at present. From then on that
  // generation is out of date, and with it the controller's right to write.
  ASSERT_NE(rt->ReplaceExecution(c_->ExecutionGeneration(), std::make_shared<idle>()), 0u);
  EXPECT_FALSE(c_->sessionEventCommitAllowed());
  agent::SessionModelContextCommit commit;
  commit.operation_id = "op";
  Error err;
  agent::SessionModelContextCommitResult r = c_->RecordSessionModelContext(Background(), commit, &err);
  // The two recording calls report the loss differently: a model context commit returns an error,
  // while recording messages further down succeeds without writing.
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(err.Message(), "session execution generation no longer owns commit authority");
  provider::Message m;
  m.id = "x";
  m.role = "user";
  EXPECT_FALSE(c_->RecordSessionMessages(Background(), "s", {m}));
  // The unchanged sequence is the real proof, since a return value alone would not show whether
  // something was written.
  EXPECT_EQ(Session()->EventSequence(), before);
}

TEST_F(TurnEventsTest, AFailedTerminalCommitEntersRecovery) {
  Start();
  runner_->script = [&](const Context&) -> Error {
    // The log stops accepting: every later commit fails.
    EXPECT_FALSE(Session()->Close(Background()));
    return Error();
  };
  // The script itself succeeds. The error comes from the ledger: a turn without an error of its
  // own returns the failure to save its end.
  Error err = c_->Run(Background(), "go");
  ASSERT_TRUE(err);
  const std::vector<orderSink::seen> seen = front_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().e.kind, event::Kind::kTurnDone);
  // The front end still gets a terminal event, so it does not wait for a turn that is over, but
  // the status says that the turn failed.
  EXPECT_EQ(seen.back().e.status, "failed");
  // The end of a turn normally sets the phase back to idle; a required recovery is left standing.
  EXPECT_EQ(c_->Phase(), "recovery_required");
  EXPECT_TRUE(c_->turnEventLedgerError());
  // Dropping the script makes sure that the next error comes from the controller's refusal and not
  // from closing the session a second time.
  runner_->script = nullptr;
  Error next = c_->Run(Background(), "again");
  ASSERT_TRUE(next);
  EXPECT_NE(next.Message().find("recovery"), std::string::npos) << next.Message();
}

TEST(CommitErrorClasses, ClassesInOrder) {
  struct row {
    Error err;
    commitErrorClass want;
  };
  // Several rows wrap two errors to fix the order of the tests. A termination that was not made
  // durable is fatal even when its cause is a cancel, and a stale writer counts as detached
  // although it is wrapped as an unavailable ledger.
  const std::vector<row> rows = {
      {Error(), commitErrorClass::kNone},
      {Errorf("%w: %w", kErrTerminationNotDurable, kErrCanceled), commitErrorClass::kFatal},
      {Errorf("append: %w", kErrCanceled), commitErrorClass::kBenign},
      {kErrDeadlineExceeded, commitErrorClass::kBenign},
      {session::ErrOperationConflict, commitErrorClass::kBenign},
      {Errorf("%w: %w", kErrTurnEventLedgerUnavailable, session::ErrStaleWriterGeneration),
       commitErrorClass::kDetached},
      {session::ErrStaleExecutionGeneration, commitErrorClass::kDetached},
      {session::ErrRuntimeNotAttached, commitErrorClass::kDetached},
      {session::ErrReadOnlyHandle, commitErrorClass::kDetached},
      {session::ErrRuntimeRetiring, commitErrorClass::kDetached},
      {Error::New("disk full"), commitErrorClass::kFatal},
  };
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(classifyCommitError(rows[i].err), rows[i].want) << i;
}

// The committed ids of a turn: each once, found again, and listed in the
// byte order a set of strings keeps (the retraction of a turn lists them so).
TEST(MessageIDSet, KeepsEachIDOnceInByteOrder) {
  messageIDSet ids;
  // Chosen for the edges of a byte comparison: repeats, the empty id, a byte above 127, an
  // embedded zero byte (hence the explicit length of 6), ids that are prefixes of others, and one
  // of 305 characters.
  const std::vector<std::string> added = {"msg_b",
                                          "msg_a",
                                          "msg_b",
                                          "",
                                          "msg_\xff",
                                          "msg_A",
                                          "msg_a",
                                          "m",
                                          std::string("msg_\0x", 6),
                                          "msg_ab",
                                          "msg_a" + std::string(300, 'z')};
  // The reference for both results and order. Eleven inputs leave nine ids, sorted as the empty
  // one, m, then msg_ followed by the zero byte, A, a, ab, a with its z's, b and the high byte.
  std::set<std::string> want;
  for (const std::string& id : added) {
    // Insert must answer as the set does: true for a new id, false for one already there.
    EXPECT_EQ(ids.insert(id), want.insert(id).second) << id;
  }
  ASSERT_EQ(ids.size(), want.size());
  size_t i = 0;
  for (const std::string& id : want) {
    EXPECT_EQ(ids[i++], id);
    EXPECT_TRUE(ids.contains(id)) << id;
  }
  // These fall between stored ids, so a search for the first id not below them lands on a
  // neighbour. msg_aa lands on msg_ab, for example, and must still be reported as absent.
  for (const char* absent : {"msg", "msg_", "msg_c", "msg_aa", "msg_a\xff"}) {
    EXPECT_FALSE(ids.contains(absent)) << absent;
  }
}

// The event is built up step by step so that each new field has to outrank the earlier ones:
// recovery before interruption, interruption before failure, failure before completion.
TEST(TurnStatus, TerminalAndPublication) {
  event::Event done;
  done.kind = event::Kind::kTurnDone;
  EXPECT_EQ(terminalTurnStatus(done), "completed");
  done.err = Error::New("boom");
  EXPECT_EQ(terminalTurnStatus(done), "failed");
  done.cancelled = true;
  EXPECT_EQ(terminalTurnStatus(done), "interrupted");
  done.cancelled = false;
  // The flag is off again, yet an error that wraps a cancellation still counts as an interruption
  // and not as a failure.
  done.err = Errorf("stream: %w", kErrCanceled);
  EXPECT_EQ(terminalTurnStatus(done), "interrupted");
  auto rec = std::make_shared<event::RecoveryStatus>();
  rec->state = "recovery_required";
  done.recovery = rec;
  // With the error and the flag both set, the recovery state still decides.
  done.cancelled = true;
  EXPECT_EQ(terminalTurnStatus(done), "recovery_required");

  turnevent::Ledger ledger = turnevent::Ledger::NewMemory("s");
  // The ledger needs a turn that has begun, so that its current status means something for the
  // events without one.
  ASSERT_TRUE(ledger.Begin().ok());
  event::Event approval;
  approval.kind = event::Kind::kApprovalRequest;
  EXPECT_EQ(publicationTurnStatus(ledger, approval), "waiting_user");
  event::Event status;
  status.kind = event::Kind::kTurnStatus;
  // An event without a status takes the ledger's; the next check shows that a status of its own
  // wins.
  EXPECT_EQ(publicationTurnStatus(ledger, status), ledger.CurrentStatus());
  status.status = "cancelling";
  EXPECT_EQ(publicationTurnStatus(ledger, status), "cancelling");
}

TEST_F(TurnEventsTest, RuntimeStateChangesOnlyWhenSomethingChanged) {
  Start();
  // Publication runs behind the change itself. Without this wait a late record could arrive after
  // the count is taken.
  c_->waitRuntimeStatePublished();
  const size_t published_before = front_->States().size();
  event::RuntimeStateSnapshot idle = c_->RuntimeStateSnapshot();
  EXPECT_EQ(idle.phase, "idle");
  // The epoch is 32 hexadecimal characters, which is 16 random bytes; revisions can be compared
  // only between records that share it.
  EXPECT_EQ(idle.projection_epoch.size(), 32u);
  EXPECT_EQ(idle.session_codec, "tarnwick.session.linear/v4");
  // Nothing changed: nothing committed, nothing published.
  EXPECT_EQ(c_->RuntimeStateSnapshot().revision, idle.revision);
  auto text = json::Marshal(idle);
  ASSERT_TRUE(text.ok());
  // Empty lists must appear as [] in the text, so that a reader can walk them without first
  // testing for null.
  EXPECT_NE(text->find(R"("todos":[])"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("pendingInteractions":[])"), std::string::npos) << *text;

  std::vector<std::string> during;
  runner_->script = [&](const Context&) -> Error {
    event::Event reasoning = event::testing::TextDelta("hm", "m1", event::Kind::kReasoning);
    EXPECT_FALSE(event::EmitChecked(c_->Sink(), reasoning));
    // Reads the record as last published, without refreshing it, so the activity seen here was set
    // by the event just emitted.
    event::RuntimeStateSnapshot a = c_->PublishedRuntimeStateSnapshot();
    during.push_back(a.phase + "/" + a.activity);
    EXPECT_FALSE(event::EmitChecked(c_->Sink(), event::testing::TextDelta("hello")));
    event::RuntimeStateSnapshot b = c_->PublishedRuntimeStateSnapshot();
    during.push_back(b.phase + "/" + b.activity);
    EXPECT_TRUE(b.cancellable);
    EXPECT_EQ(b.turn_id, c_->activeLedgerTurnID());
    // The sequence alone advanced: no new revision.
    EXPECT_FALSE(event::EmitChecked(c_->Sink(), event::testing::TextDelta(" again")));
    // The third delta is text like the second, so no visible field changes. A revision for each
    // delta would flood the front end with equal records.
    EXPECT_EQ(c_->PublishedRuntimeStateSnapshot().revision, b.revision);
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));
  EXPECT_EQ(during, (std::vector<std::string>{"executing/thinking", "executing/streaming"}));
  c_->waitRuntimeStatePublished();
  const std::vector<event::RuntimeStateSnapshot> states = front_->States();
  ASSERT_GT(states.size(), published_before);
  // Records reach the front end in commit order, newest last.
  for (size_t i = 1; i < states.size(); ++i) {
    // Revisions are compared within one epoch only, since binding another session may start the
    // count again.
    if (states[i].projection_epoch == states[i - 1].projection_epoch) {
      EXPECT_GT(states[i].revision, states[i - 1].revision);
    }
  }
  // Intermediate records may be replaced by newer ones before they go out, but the last one
  // delivered must be the current one.
  EXPECT_EQ(states.back().revision, c_->PublishedRuntimeStateSnapshot().revision);
  EXPECT_EQ(states.back().phase, "idle");
}

TEST_F(TurnEventsTest, ACompactionSurvivesAReopen) {
  agent::AgentOptions ao;
  ao.system_prompt = "sys";
  ao.model_ref = "acme/m";
  // The seeded history is ten messages of 1300 characters, 13,000 in all; against this window that
  // is enough to make the next turn compact first.
  ao.context_window = 4000;
  auto p = tw::testing::ScriptedChatProvider(server_.url());
  ASSERT_TRUE(p.ok());
  agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  Options o = Base();
  // The agent is its own runner here, because the compaction is part of a real model turn that a
  // script would bypass.
  o.runner = agent_;
  o.system_prompt = "sys";
  c_ = Controller::New(o);
  auto ref = c_->EnsureSession(Background(), session::CreateOptions{});
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  ref_ = *ref;
  // A history that crosses the compaction trigger, on the log and in the
  // conversation alike.
  std::vector<provider::Message> history;
  for (int i = 0; i < 10; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    // Each message is filled with a letter of its own, a to j, so an original message is easy to
    // tell from the summary later on.
    m.content = std::string(1300, static_cast<char>('a' + i));
    m.id = agent::NewMessageID();
    history.push_back(m);
  }
  ASSERT_FALSE(c_->RecordSessionMessages(Background(), "seed", history));
  agent_->Session()->AddBatch(history);
  // The answers are used in the order they are queued: the first serves the summary request, the
  // second the turn itself. The count of two requests below confirms it.
  server_.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("S"), "[DONE]"})));
  server_.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("done"), "[DONE]"})));
  ASSERT_FALSE(c_->Run(Background(), "next"));
  ASSERT_EQ(server_.request_count(), 2u);
  ASSERT_EQ(agent_->CheckpointState(), "applied");
  int batches = 0;
  for (const session::Commit& c : Commits()) {
    if (c.operation_id.rfind("model-context-maintenance:", 0) != 0) continue;
    ++batches;
    // The new context and its maintenance record share a batch, so a reopen cannot find one
    // without the other.
    EXPECT_EQ(Kinds(c), (std::vector<std::string>{"model/context-replace", "context/maintenance"}));
    EXPECT_TRUE(c.turn_id.empty());
  }
  EXPECT_EQ(batches, 1);
  // The session is bound exclusively, so the first controller lets go of it before the second one
  // opens it.
  c_->Close();
  c_.reset();

  // A new controller on the same session restores the compaction.
  auto again =
      agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  Options o2 = Base();
  o2.runner = again;
  o2.executor = again;
  o2.system_prompt = "sys";
  c_ = Controller::New(o2);
  auto opened = c_->OpenSession(Background(), ref_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // The agent started empty: its checkpoint came from the log and not from a compaction of its
  // own, which would read applied.
  EXPECT_EQ(again->CheckpointState(), "restored");
  server_.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("again"), "[DONE]"})));
  ASSERT_FALSE(c_->Run(Background(), "more"));
  // A single request more than before: the restored history is short enough that the turn needs no
  // second summary.
  ASSERT_EQ(server_.request_count(), 3u);
  auto model = tw::testing::ChatRequestMessages(server_.requests()[2].body);
  ASSERT_GE(model.size(), 2u);
  // The summary stands in the second message of the request, in place of the early history.
  EXPECT_NE(model[1].second.find("<compaction-summary>"), std::string::npos) << model[1].second;
  for (const auto& [role, content] : model) EXPECT_NE(content, history[0].content);
}

// A stored goal document with an active goal.
constexpr std::string_view kActiveGoal =
    R"({"current":{"id":"g1","revision":3,"objective":"ship","phase":"active","maxGoalRounds":null,)"
    R"("roundsStarted":0,"createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z"},"version":1})";

TEST_F(TurnEventsTest, DomainStateAndHistoryReplacementAreOneBatchEach) {
  Start();
  const uint64_t before = Session()->EventSequence();
  // An empty document is accepted without an error and without a commit, as the unchanged sequence
  // shows.
  EXPECT_FALSE(c_->appendDomainState("goal/state", "", "goal-update"));
  EXPECT_EQ(Session()->EventSequence(), before);
  ASSERT_FALSE(c_->appendDomainState("goal/state", kActiveGoal, "goal-update"));
  provider::Message m;
  m.id = "msg_1";
  m.role = "user";
  m.content = "hi";
  ASSERT_FALSE(c_->replaceSessionEventProjection(Background(), "extension-system-prompt", {m}));
  Error empty = c_->replaceSessionEventProjection(Background(), "extension-system-prompt", {});
  ASSERT_FALSE(empty) << empty.Message();
  const std::vector<session::Commit> commits = Commits();
  ASSERT_GE(commits.size(), 3u);
  // Counted from the end, because the last three commits are those of this test: the goal, the
  // replacement by one message, and the replacement by none.
  const session::Commit& goal = commits[commits.size() - 3];
  // The name ends in the sequence the batch is about to take. If the log stood at 4, the goal
  // would be named with 5 and the replacement after it with 6.
  EXPECT_EQ(goal.operation_id, "domain:goal/state:goal-update:" + std::to_string(before + 1));
  ASSERT_EQ(Kinds(goal), std::vector<std::string>{"goal/state"});
  EXPECT_EQ(goal.events[0].payload.str(), kActiveGoal);
  const session::Commit& replaced = commits[commits.size() - 2];
  EXPECT_EQ(replaced.operation_id, "context-replace:extension-system-prompt:" + std::to_string(before + 2));
  ASSERT_EQ(Kinds(replaced), std::vector<std::string>{"history/replace"});
  EXPECT_NE(replaced.events[0].payload.str().find(R"("id":"msg_1")"), std::string::npos);
  // An empty history is written as an empty list, which the log accepts.
  EXPECT_EQ(commits.back().events[0].payload.str(), R"({"messages":[],"reason":"extension-system-prompt"})");
  // The empty list really clears the history; it is not taken to mean that nothing was given.
  EXPECT_TRUE(Session()->ExecutionSnapshot().projection.messages.empty());

  // Once another execution holds the runtime nothing more is written.
  class idle : public session::ExecutionControl {
   public:
    bool Cancel() override { return false; }
    session::RuntimeSnapshot Snapshot() override { return {}; }
  };
  std::shared_ptr<session::Runtime> rt = service_->Runtime(ref_.host_id, ref_.session_id);
  ASSERT_NE(rt->ReplaceExecution(c_->ExecutionGeneration(), std::make_shared<idle>()), 0u);
  const uint64_t after = Session()->EventSequence();
  // Both calls report success although they write nothing: losing the runtime is not treated as a
  // failure of the caller.
  EXPECT_FALSE(c_->appendDomainState("plan/state", R"({"mode":"plan"})", "mode"));
  EXPECT_FALSE(c_->replaceSessionEventProjection(Background(), "r", {m}));
  EXPECT_EQ(Session()->EventSequence(), after);
}

TEST_F(TurnEventsTest, AModelContextReplacementIsNamedByItsContent) {
  Start();
  provider::Message m;
  m.id = "msg_ctx";
  m.role = "user";
  m.content = "rebuilt";
  provider::Message local;
  local.id = "msg_local";
  local.role = "tool";
  // Marks a message for display only. It must stay out of the payload, and so out of the projected
  // conversation as well.
  local.local_only = true;
  local.content = "shown, never sent";
  // The payload names this position as its source, so a reader can tell up to which point of the
  // log the new context replaces the old one.
  const uint64_t before = Session()->EventSequence();
  ASSERT_FALSE(c_->replaceSessionModelContext(Background(), {m, local}, "agent-rebuild"));
  const std::vector<session::Commit> commits = Commits();
  const session::Commit& c = commits.back();
  ASSERT_EQ(c.operation_id.rfind("model-context:", 0), 0u) << c.operation_id;
  // The suffix always has 32 characters here, unlike the domain and history batches, which are
  // named by a sequence number.
  EXPECT_EQ(c.operation_id.size(), std::string("model-context:").size() + 32);
  EXPECT_EQ(Kinds(c), (std::vector<std::string>{"model/context-replace", "session/config"}));
  const std::string payload = c.events[0].payload.str();
  EXPECT_NE(payload.find(R"("reason":"agent-rebuild","sourceSequences":[)" + std::to_string(before) + "]"),
            std::string::npos)
      << payload;
  EXPECT_EQ(payload.find("msg_local"), std::string::npos) << payload;
  // The conversation is the projected context.
  std::vector<provider::Message> now = agent_->Session()->Snapshot().ToVector();
  // Two messages were passed in and one is left: the conversation is reloaded from what was
  // written, not from the argument.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].id, "msg_ctx");

  // Without commit authority the batch waits and the conversation changes.
  class idle : public session::ExecutionControl {
   public:
    bool Cancel() override { return false; }
    session::RuntimeSnapshot Snapshot() override { return {}; }
  };
  std::shared_ptr<session::Runtime> rt = service_->Runtime(ref_.host_id, ref_.session_id);
  ASSERT_NE(rt->ReplaceExecution(c_->ExecutionGeneration(), std::make_shared<idle>()), 0u);
  const uint64_t after = Session()->EventSequence();
  m.content = "waiting";
  ASSERT_FALSE(c_->replaceSessionModelContext(Background(), {m}, "agent-preset"));
  m.content = "waiting again";
  // The second call replaces the first while neither is written, so the conversation must show the
  // later text alone.
  ASSERT_FALSE(c_->replaceSessionModelContext(Background(), {m}, "agent-preset"));
  EXPECT_EQ(Session()->EventSequence(), after);
  now = agent_->Session()->Snapshot().ToVector();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].content, "waiting again");
}

TEST_F(TurnEventsTest, TheGoalLifecycleComesFromTheLogAndIsDisarmedByALostTurnEnd) {
  Start();
  std::shared_ptr<session::Runtime> rt = service_->Runtime(ref_.host_id, ref_.session_id);
  EXPECT_FALSE(c_->RuntimeStateSnapshot().goal);
  // The goal machine's own document is not a lifecycle document.
  ASSERT_FALSE(c_->appendDomainState("goal/state", R"({"schemaVersion":1,"goal":"x"})", "goal-update"));
  // The lifecycle is read from the log only when it is installed, so each appended document needs
  // a new install before the snapshot shows it.
  c_->installGoalLifecycle(rt);
  event::RuntimeStateSnapshot s = c_->RuntimeStateSnapshot();
  EXPECT_FALSE(s.goal);
  // The document has no version key, only a schemaVersion, so its version reads as 0 and is
  // refused. The error is shown while the goal stays absent.
  EXPECT_EQ(s.goal_error, "unsupported goal state version 0");

  ASSERT_FALSE(c_->appendDomainState("goal/state", kActiveGoal, "goal-update"));
  c_->installGoalLifecycle(rt);
  s = c_->RuntimeStateSnapshot();
  EXPECT_TRUE(s.goal_error.empty());
  ASSERT_TRUE(s.goal);
  EXPECT_EQ(s.goal->id, "g1");
  // A goal read back from the log is active but disarmed, and the goal driver is started only for
  // one that is both active and armed. Opening a session therefore sets off no rounds on its own.
  EXPECT_EQ(s.goal->activation, "disarmed");
  EXPECT_EQ(s.goal->stop_reason, "cold-restore");
  auto text = json::Marshal(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("goal":{"id":"g1","revision":3,)"), std::string::npos) << *text;

  // A turn end that cannot be made durable disarms the goal.
  runner_->script = [&](const Context&) -> Error {
    EXPECT_FALSE(Session()->Close(Background()));
    return Error();
  };
  ASSERT_TRUE(c_->Run(Background(), "go"));
  EXPECT_EQ(c_->Phase(), "recovery_required");
  s = c_->RuntimeStateSnapshot();
  ASSERT_TRUE(s.goal);
  // The reason changes from cold-restore to persistence-error, while the revision stays at 3,
  // because no new goal document could be written.
  EXPECT_EQ(s.goal->stop_reason, "persistence-error");
  EXPECT_EQ(s.goal->revision, 3u);
  // The live transcript's followers learn that the turn was not saved.
  Result<transcript::Snapshot> live = rt->Transcript()->GetSnapshot(transcript::PageRequest{});
  ASSERT_TRUE(live.ok()) << live.error().Message();
  // The live projection still answers with the log closed, which is how followers hear of the
  // failure at all.
  EXPECT_EQ(live->runtime.status, "recovery_required");
}

TEST_F(TurnEventsTest, AnEmptyLogIsSeededAndTheConversationFollowsTheLog) {
  // The runtime is created through the service itself, so its log is still empty when the
  // controller meets it; only an empty log is seeded.
  Result<std::shared_ptr<session::Runtime>> rt = service_->Create(Background(), session::CreateOptions{});
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  ASSERT_EQ((*rt)->Session()->EventSequence(), 0u);
  provider::Message with_id;
  with_id.id = "msg_a";
  with_id.role = "user";
  with_id.content = "first";
  provider::Message without_id;
  without_id.role = "assistant";
  without_id.content = "second";
  agent_->Session()->AddBatch({with_id, without_id});
  Options o = Base();
  // Handing over the runtime binds the session during construction, so the seeding is already done
  // when New returns.
  o.session_runtime = *rt;
  c_ = Controller::New(o);
  auto page = (*rt)->Session()->AcceptedPage(Background(), 0, 100);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // Both messages go into one commit, so a half-seeded log cannot be left behind.
  ASSERT_EQ(page->commits.size(), 1u);
  EXPECT_EQ(page->commits[0].operation_id, "messages:session-open:1");
  EXPECT_EQ(Kinds(page->commits[0]), (std::vector<std::string>{"message/complete", "message/complete"}));
  // The conversation now is the log's: the message without an id has the
  // one it was written with.
  std::vector<provider::Message> now = agent_->Session()->Snapshot().ToVector();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, "msg_a");
  EXPECT_FALSE(now[1].id.empty());
  // Searches for the id with its JSON quotes, so that a longer id containing it would not match.
  EXPECT_NE(page->commits[0].events[1].payload.str().find(json::Quote(now[1].id)), std::string::npos);
  // Gives up the runtime, so that the second controller can bind to the same log.
  c_->Close();

  // A controller built on the same log by an agent with another
  // conversation takes the log's, and writes nothing.
  auto p = tw::testing::ScriptedChatProvider(server_.url());
  ASSERT_TRUE(p.ok());
  agent::AgentOptions ao;
  ao.model_ref = "acme/m";
  auto other_agent =
      agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  provider::Message stray;
  stray.id = "msg_stray";
  stray.role = "user";
  stray.content = "elsewhere";
  other_agent->Session()->AddBatch({stray});
  Options o2 = Base();
  o2.executor = other_agent;
  o2.session_runtime = *rt;
  const uint64_t logged = (*rt)->Session()->EventSequence();
  other_ = Controller::New(o2);
  // Compares whole messages, ids included: the stray message is gone and both controllers' agents
  // hold the same conversation.
  EXPECT_EQ(other_agent->Session()->Snapshot().ToVector(), now);
  EXPECT_EQ((*rt)->Session()->EventSequence(), logged);
}

TEST_F(TurnEventsTest, APendingPromptIsWaitingInput) {
  Start();
  event::RuntimeStateSnapshot waiting;
  event::RuntimeStateSnapshot answered;
  runner_->script = [&](const Context&) -> Error {
    // The text sets the activity to streaming first, so the pending prompt has to override an
    // activity that is already there.
    EXPECT_FALSE(event::EmitChecked(c_->Sink(), event::testing::TextDelta("hello")));
    c_->PromptOwner().Register(PromptIdentity{"prompt_1", "call_1", c_->activeLedgerTurnID(), "", "approval"}, nullptr);
    // Registering a prompt emits no event in this test. The snapshot call refreshes the state
    // itself, which is how the prompt shows up.
    waiting = c_->RuntimeStateSnapshot();
    c_->PromptOwner().Withdraw("prompt_1");
    answered = c_->RuntimeStateSnapshot();
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));
  EXPECT_EQ(waiting.phase, "executing");
  EXPECT_EQ(waiting.activity, "waiting_input");
  EXPECT_TRUE(waiting.pending_prompt);
  // A turn that waits for an answer is still running and can be cancelled.
  EXPECT_TRUE(waiting.cancellable);
  ASSERT_EQ(waiting.interactions.size(), 1u);
  EXPECT_EQ(waiting.interactions[0].request_id, "prompt_1");
  EXPECT_EQ(waiting.interactions[0].kind, "approval");
  // A refresh without an event of an executing turn reads "thinking".
  EXPECT_EQ(answered.activity, "thinking");
  // The withdrawal clears the flag and the list together, so no trace of the prompt is left to
  // answer.
  EXPECT_FALSE(answered.pending_prompt);
  EXPECT_TRUE(answered.interactions.empty());
}

TEST_F(TurnEventsTest, ASeatReportsItsActivityToTheTeam) {
  // The seat's turn frames its team tail from a real roster.
  tw::testing::TempDir team_dir;
  team::ServiceOptions so;
  so.store = teamroster::Store{team_dir.Join("team")};
  auto service = std::make_shared<team::Service>(std::move(so));
  team::SeatRef ref;
  // The ids are made while the members are added, so the callback passes them out through ref,
  // which is captured by reference. Returning no error lets the update go through.
  auto roster = teamroster::Update(Background(), service->store(), [&](teamroster::Roster& r) {
    teamroster::Agent a;
    a.name = "Ann";
    a.main = true;
    a.createdBy = "user";
    ref.agent_id = r.AddAgent(a).id;
    // The same record is changed and added again for the second member, who must not be marked as
    // main too.
    a.name = "Bob";
    a.main = false;
    const std::string bob = r.AddAgent(a).id;
    teamroster::Group g;
    g.name = "Build";
    g.members = {ref.agent_id, bob};
    g.mode = "everyone";
    g.createdBy = "user";
    ref.group_id = r.AddGroup(g).id;
    return Error();
  });
  ASSERT_TRUE(roster.ok()) << roster.error().Message();
  Options o = Base();
  // The seat is what connects the controller to the team; its events then reach the service that
  // is asked below.
  o.team_seat = std::make_shared<team::Seat>(service, ref);
  c_ = Controller::New(o);
  auto created = c_->EnsureSession(Background(), session::CreateOptions{});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  team::SeatActivity during;
  runner_->script = [&](const Context&) -> Error {
    EXPECT_FALSE(event::EmitChecked(c_->Sink(), Tool(event::Kind::kToolStarted, "call_1", "bash")));
    // Read between the start and the result of the tool, the only time at which the tool counts as
    // running.
    during = service->Seen(ref);
    EXPECT_FALSE(event::EmitChecked(c_->Sink(), Tool(event::Kind::kToolResult, "call_1", "bash")));
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));
  EXPECT_NE(during.tool_since, WallTime{});
  const team::SeatActivity after = service->Seen(ref);
  // A default time means that no tool is running: the result has cleared the mark set by the
  // start.
  EXPECT_EQ(after.tool_since, WallTime{});
  // Equal times are allowed, since the clock need not move between two events that follow each
  // other this closely.
  EXPECT_GE(after.last_event, during.last_event);
}

TEST(RuntimeStateWithoutSession, PersistenceIsUnavailable) {
  auto front = std::make_shared<orderSink>();
  Options o;
  o.sink = front;
  // No service, executor or runner is set: the state must be readable even from a controller that
  // has nothing to run or save.
  std::shared_ptr<Controller> c = Controller::New(o);
  event::RuntimeStateSnapshot s = c->RuntimeStateSnapshot();
  // Reading the state builds the first record, and counting starts at 1.
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.persistence, "unavailable");
  EXPECT_TRUE(s.todos.empty());
  // Waiting first makes the empty list meaningful: a record still on its way would otherwise be
  // missed.
  c->waitRuntimeStatePublished();
  // The first record is read, not published.
  EXPECT_TRUE(front->States().empty());
  c->Close();
}

}  // namespace
}  // namespace tw::control
