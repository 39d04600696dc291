// Execution authority, recovery and the session's inbox, against the real
// session store in a temporary state home and real agents talking to the
// scripted SSE server: the watchdog of a cancelled turn that does not end,
// a session's adoption of the controller's agent preset (committed at once
// or when the execution is activated), the preset lock, the hand-over to a
// replacement controller and the inbox of the bound session.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent.h"
#include "base/json.h"
#include "base/path.h"
#include "control/controller.h"
#include "control/explain.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "hook/runner.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/session.h"
#include "sessioninbox/store.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;
using testing::Sse;
using testing::StreamResponse;

// A turn runner that ignores its cancellation: only release_ ends it.
class stuckRunner : public agent::Runner {
 public:
  // The context has no name here, so the runner cannot even look at a cancellation. started_ tells
  // the test thread that the turn is really running, and after release_ the runner returns an
  // error, which Run hands back late, long after the turn was reported as done.
  Error Run(const Context&, std::string_view) override {
    started_.Notify();
    release_.Wait();
    return Error::New("turn cancelled");
  }
  Notification started_;
  Notification release_;
};

// Records events and signals the first turn_done.
class turnDoneSink : public event::Sink {
 public:
  // Keeps the first turn_done and drops later ones, so the late end of a stuck turn cannot replace
  // the event under test. The event is stored before done_ is notified, so whoever wakes up on
  // done_ finds it in place. The check and the store share one lock, which keeps two emitting
  // threads from both counting as first.
  void Emit(event::Event e) override {
    if (e.kind == event::Kind::kTurnDone) {
      std::lock_guard lock(mu_);
      if (!done_.HasBeenNotified()) {
        first_ = e;
        done_.Notify();
      }
    }
  }
  // Returns a copy made under the lock. It means something only after done_ was notified; before
  // that it is a default event.
  event::Event First() {
    std::lock_guard lock(mu_);
    return first_;
  }
  Notification done_;

 private:
  std::mutex mu_;
  event::Event first_;
};

class ExecutionTest : public ::testing::Test {
 protected:
  // One service serves all controllers of a test, which is how two of them can meet on the same
  // session runtime. log_ is only a path at this point: the file comes into being when a hook
  // first writes to it.
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    log_ = home_.Join("hooks.log");
  }
  // The order matters: the controllers close first, then the service they share shuts down, and
  // the scripted server stops last, after everything that could still send it a request. An Error
  // is true when it holds a failure, so EXPECT_FALSE here asks for success.
  void TearDown() override {
    for (auto& c : controllers_) c->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  // Every call builds an agent with its own empty conversation and an empty tool registry, so
  // controllers made from separate calls have in common only what the fixture gives them.
  std::shared_ptr<agent::Agent> NewAgent() {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    EXPECT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    return agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  }
  // Each call makes a new agent, but a copy of the returned Options shares it. Events of all
  // controllers built from here land in the one rec_ unless the test sets another sink.
  Options Base() {
    Options o;
    o.executor = NewAgent();
    o.sink = rec_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    o.workspace_root = home_.path();
    return o;
  }
  // Remembers the controller so that TearDown closes it. A test may close one itself as well;
  // Close is then called a second time.
  std::shared_ptr<Controller> Make(Options o) {
    auto c = Controller::New(std::move(o));
    controllers_.push_back(c);
    return c;
  }
  // The shell command copies what it gets on standard input into the log, so an input of {} would
  // append the line "end {}". The path stands in single quotes, so it must not contain one itself.
  std::shared_ptr<hook::Runner> SessionEndHook() {
    hook::ResolvedHook h;
    h.event = "SessionEnd";
    h.command = "printf 'end %s\\n' \"$(cat)\" >> '" + log_ + "'";
    h.scope = "global";
    return hook::Runner::New({h}, home_.path(), nullptr, nullptr);
  }
  // A log that was never created reads as "", the same as an empty one, so "" means that no hook
  // wrote anything.
  std::string HookLog() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Opens a binding of its own beside those of the controllers, flushes so that the count covers
  // what was still on its way to the store, reads at most 1000 commits from the start and releases
  // the binding again. A failure marks the test as failed and yields an empty list.
  std::vector<session::Commit> Commits(const session::SessionRef& ref) {
    auto b = service_->Open(Background(), ref.host_id, ref.session_id);
    EXPECT_TRUE(b.ok());
    if (!b.ok()) return {};
    EXPECT_FALSE((*b)->Runtime()->Session()->Flush(Background()).error);
    auto page = (*b)->Runtime()->Session()->Read(Background(), 0, 1000);
    EXPECT_FALSE((*b)->Release(Background()));
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }
  // On failure the path is empty, which fs::is_directory then answers with false.
  std::string InboxDir(const session::SessionRef& ref) {
    auto dir = service_->SessionDir(Background(), ref.host_id, ref.session_id);
    EXPECT_TRUE(dir.ok());
    return dir.ok() ? JoinPath(*dir, "inbox") : std::string();
  }
  // A turn answered by the scripted provider.
  void AnsweredTurn(const std::shared_ptr<Controller>& c) {
    // The answer is queued before Run, since Run sends the request and waits for the stream to
    // end. A failed ASSERT leaves only this helper, not the test that called it.
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
    ASSERT_FALSE(c->Run(Background(), "hi"));
  }

  // Declared first and so destroyed last: the directory outlives the server, the service and the
  // controllers that work in it.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::vector<std::shared_ptr<Controller>> controllers_;
  std::string log_;
};

// The runner holds Run until the test releases it, so the turn_done seen before that can only come
// from the watchdog. The test then checks that the recovery outlives the turn, its controller's
// view and a new binding.
TEST_F(ExecutionTest, ACancelledTurnThatDoesNotEndLeavesTheSessionRequiringRecovery) {
  auto runner = std::make_shared<stuckRunner>();
  auto sink = std::make_shared<turnDoneSink>();
  Options o = Base();
  o.runner = runner;
  o.sink = sink;
  auto c = Make(o);
  // Without the short grace the test would have to sit out the regular one.
  c->SetCancelGraceForTest(std::chrono::milliseconds(20));
  auto ref = c->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  Error turn_err;
  // Run returns only after release_, hence the thread. turn_err is read after the join alone, so
  // it needs no lock.
  std::thread turn([&] { turn_err = c->Run(Background(), "work"); });
  // Cancelling before the runner has started could miss the turn.
  runner->started_.Wait();
  c->Cancel();
  // The two minutes are only a ceiling for a slow machine; the event is due about 20 ms after the
  // cancel.
  ASSERT_TRUE(sink->done_.WaitFor(std::chrono::seconds(120)));
  event::Event done = sink->First();
  EXPECT_TRUE(done.cancelled);
  EXPECT_EQ(done.status, "recovery_required");
  EXPECT_EQ(done.outcome, "unknown");
  ASSERT_NE(done.recovery, nullptr);
  EXPECT_EQ(done.recovery->state, "recovery_required");
  EXPECT_EQ(done.recovery->phase, "cancellation_grace_expired");
  EXPECT_EQ(done.recovery->reason, "cancellation_grace_expired");
  EXPECT_TRUE(done.recovery->requires_user_decision);
  EXPECT_EQ(c->Phase(), "recovery_required");
  // The recovery is also kept in the session's runtime, not just in the controller, and that is
  // where another controller can find it later.
  auto rt = service_->Runtime(ref->host_id, ref->session_id);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->StateSnapshot().phase, "recovery_required");

  // The late end of the turn keeps the recovery; no turn is admitted.
  runner->release_.Notify();
  turn.join();
  EXPECT_TRUE(turn_err);
  EXPECT_EQ(c->Phase(), "recovery_required");
  EXPECT_EQ(c->Run(Background(), "again").Message(), "session recovery is required before another turn can start");

  // Another controller that binds the session finds it requiring recovery.
  auto other = Make(Base());
  ASSERT_TRUE(other->OpenSession(Background(), *ref).ok());
  EXPECT_EQ(other->Phase(), "recovery_required");
  EXPECT_EQ(other->Run(Background(), "again").Message(), "session recovery is required before another turn can start");
  // The refusal names the way out, and a new session takes turns again.
  EXPECT_NE(explainError(other->Run(Background(), "again")).Message().find("/new"), std::string::npos);
  // The recovery belongs to the old session, so moving to a new one brings this controller back to
  // idle.
  ASSERT_FALSE(other->NewSession());
  EXPECT_EQ(other->Phase(), "idle");
}

// The counterpart with a real agent, which does obey its cancellation and so ends inside the
// unchanged grace.
TEST_F(ExecutionTest, ACancelledTurnThatEndsInTimeLeavesNoRecovery) {
  auto c = Make(Base());
  ASSERT_TRUE(c->BindFreshSession(Background(), "").ok());
  // The stream is held open until the turn is cancelled.
  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"}), tw::testing::StreamEnd::kHold));
  std::thread turn([&] { (void)c->Run(Background(), "work"); });
  // A text event shows that "Hel" has arrived, so the cancel strikes in the middle of a stream and
  // not before the request.
  auto streaming = [&] {
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == event::Kind::kText) return true;
    }
    return false;
  };
  while (!streaming()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c->Cancel();
  turn.join();
  EXPECT_EQ(c->Phase(), "idle");
  // An idle phase alone could deceive; a complete second turn shows that the controller really
  // admits work again.
  AnsweredTurn(c);
}

TEST_F(ExecutionTest, APublishedSessionAdoptsThePresetAtOnceOrWhenTheExecutionIsActivated) {
  // No one holds the new session's execution: the adoption commits at once.
  Options reviewer = Base();
  reviewer.agent_preset = "reviewer";
  auto owner = Make(Base());
  auto plain = owner->BindFreshSession(Background(), "");
  ASSERT_TRUE(plain.ok());
  // The binding is given up so that the next controller finds the execution free.
  ASSERT_FALSE(owner->ReleaseSessionRuntimeBinding());
  auto first = Make(reviewer);
  ASSERT_TRUE(first->OpenSession(Background(), *plain).ok());
  auto commits = Commits(*plain);
  // A fresh session has one commit from its creation; the adoption adds the second, at index 1.
  ASSERT_EQ(commits.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(commits[1].operation_id.rfind("agent-preset:", 0), 0u) << commits[1].operation_id;
  ASSERT_EQ(commits[1].events.size(), 1u);
  EXPECT_EQ(commits[1].events[0].kind, "session/agent-preset");
  EXPECT_EQ(commits[1].events[0].payload.str(), R"({"preset":"reviewer"})");
  EXPECT_TRUE(service_->Runtime(plain->host_id, plain->session_id)->OwnsExecution(first->ExecutionGeneration()));

  // Another controller holds it: the batch waits for the activation.
  auto holder = Make(Base());
  auto held = holder->BindFreshSession(Background(), "");
  ASSERT_TRUE(held.ok());
  // Noted before the hand-over, because the activation is told which generation it takes over from
  // and the last check needs the old number again.
  const uint64_t holder_generation = holder->ExecutionGeneration();
  auto second = Make(reviewer);
  ASSERT_TRUE(second->OpenSession(Background(), *held).ok());
  auto rt = service_->Runtime(held->host_id, held->session_id);
  // Still only the creation commit: opening the session without holding its execution writes
  // nothing.
  EXPECT_EQ(Commits(*held).size(), 1u);
  EXPECT_FALSE(rt->OwnsExecution(second->ExecutionGeneration()));
  // One call moves the execution to second and writes the waiting batch, so the count goes from 1
  // to 2.
  second->ActivateSessionExecution(holder_generation);
  commits = Commits(*held);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].events[0].payload.str(), R"({"preset":"reviewer"})");
  EXPECT_TRUE(rt->OwnsExecution(second->ExecutionGeneration()));
  EXPECT_FALSE(rt->OwnsExecution(holder_generation));
}

TEST_F(ExecutionTest, AGenerationOfAnotherRuntimeGivesNoAuthority) {
  // Both runtimes number their executions from 1.
  auto x = Make(Base());
  auto a = x->BindFreshSession(Background(), "");
  ASSERT_TRUE(a.ok());
  auto y = Make(Base());
  auto b = y->BindFreshSession(Background(), "");
  ASSERT_TRUE(b.ok());
  auto rt = service_->Runtime(b->host_id, b->session_id);
  // The equal numbers are what gives the test its force: were they different, a bare comparison of
  // numbers would refuse x as well.
  ASSERT_EQ(x->ExecutionGeneration(), y->ExecutionGeneration());
  ASSERT_TRUE(x->OpenSession(Background(), *b).ok());
  EXPECT_FALSE(rt->OwnsExecution(x->ExecutionGeneration()));
  EXPECT_TRUE(rt->OwnsExecution(y->ExecutionGeneration()));
  // Its commits do not reach the session in y's name.
  const size_t before = Commits(*b).size();
  (void)x->RecordSessionMessages(Background(), "test", {provider::Message{.role = "user", .id = "m1", .content = "x"}});
  // The result of the call above is dropped; the unchanged count is the proof that nothing was
  // written.
  EXPECT_EQ(Commits(*b).size(), before);
}

// Two sessions differ only in whether a turn ran: other may open and adopt the fresh one, but is
// refused on the one that ran.
TEST_F(ExecutionTest, ASessionThatRanATurnKeepsItsPreset) {
  auto c = Make(Base());
  auto ran = c->BindFreshSession(Background(), "");
  ASSERT_TRUE(ran.ok());
  AnsweredTurn(c);
  // Moves c from the session that ran to a second one without turns; the first stays in the store.
  auto fresh = c->BindFreshSession(Background(), "");
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE(c->ReleaseSessionRuntimeBinding());

  Options reviewer = Base();
  reviewer.agent_preset = "reviewer";
  auto other = Make(reviewer);
  ASSERT_TRUE(other->OpenSession(Background(), *fresh).ok());
  auto refused = other->OpenSession(Background(), *ran);
  ASSERT_FALSE(refused.ok());
  // The session was made with no preset at all, yet the message calls it "default".
  EXPECT_EQ(refused.error().Message(),
            "agent preset is locked once a session has run a turn: session uses \"default\", this agent is "
            "\"reviewer\"");
  // The refused open changes nothing: other is still bound to the session it had before.
  EXPECT_EQ(other->SessionRoute(), "session-id:" + fresh->session_id);
}

// No preset and "default" name the same preset: either opens a session the
// other ran, and nothing is adopted.
TEST_F(ExecutionTest, NoPresetAndTheDefaultPresetAreOne) {
  Options named = Base();
  named.agent_preset = "default";
  auto c = Make(named);
  auto ran = c->BindFreshSession(Background(), "");
  ASSERT_TRUE(ran.ok());
  AnsweredTurn(c);
  ASSERT_FALSE(c->ReleaseSessionRuntimeBinding());

  auto unnamed = Make(Base());
  // Counted after the release and before the second open, so an adoption would show up as one more
  // commit.
  const size_t before = Commits(*ran).size();
  ASSERT_TRUE(unnamed->OpenSession(Background(), *ran).ok());
  EXPECT_EQ(Commits(*ran).size(), before);
}

// Two hand-overs are refused, for the workspace and for the session, before the third is accepted;
// only then is the old controller closed.
TEST_F(ExecutionTest, ARetiredControllerNoLongerEndsTheSession) {
  Options o = Base();
  // Only the old controller gets the hook, so any line in the log would have to come from it.
  o.hooks = SessionEndHook();
  auto old_controller = Make(o);
  auto ref = old_controller->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok());
  AnsweredTurn(old_controller);
  ASSERT_FALSE(old_controller->ReleaseSessionRuntimeBinding());

  Options elsewhere = Base();
  elsewhere.workspace_root = home_.Join("other");
  auto stranger = Make(elsewhere);
  EXPECT_EQ(ActivateControllerReplacement(old_controller, stranger).Message(),
            "background ownership cannot cross workspaces");

  auto successor = Make(Base());
  ASSERT_TRUE(successor->OpenSession(Background(), *ref).ok());
  // The old controller gave up its binding above, so the two are not on the same session. Opening
  // the session with it again is what lets the next attempt pass.
  EXPECT_EQ(ActivateControllerReplacement(old_controller, successor).Message(),
            "background ownership cannot cross sessions");
  ASSERT_TRUE(old_controller->OpenSession(Background(), *ref).ok());
  ASSERT_FALSE(ActivateControllerReplacement(old_controller, successor));
  // The controller does close, as Closed() shows, but it no longer owns the session's end and its
  // hook stays silent.
  old_controller->Close();
  EXPECT_TRUE(old_controller->Closed()->HasBeenNotified());
  EXPECT_EQ(HookLog(), "");
}

TEST_F(ExecutionTest, TheBoundSessionsInboxIsOpenedPausedOnRotationAndReportsARecovery) {
  auto c = Make(Base());
  auto first = c->BindFreshSession(Background(), "");
  ASSERT_TRUE(first.ok());
  const std::string dir = InboxDir(*first);
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  {
    // Another writer of the same inbox (the desktop, another process).
    auto other = sessioninbox::Store::OpenAt("session-id:" + first->session_id, dir, 0, 0, 0);
    ASSERT_TRUE(other.ok()) << other.error().Message();
    sessioninbox::EnqueueRequest r;
    r.Envelope.display_text = "later";
    ASSERT_TRUE((*other)->Enqueue(r).ok());
    (*other)->Close();
  }
  // Rotation binds a second session with an inbox of its own and leaves the first one's inbox
  // paused, with the entry queued above still in it.
  ASSERT_FALSE(c->NewSession());
  auto [second, ok] = c->SessionRef();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fs::is_directory(InboxDir(second)));
  {
    auto other = sessioninbox::Store::OpenAt("session-id:" + first->session_id, dir, 0, 0, 0);
    ASSERT_TRUE(other.ok());
    // Read through a newly opened store, so the pause was written to the inbox and is not just a
    // flag in the controller.
    EXPECT_TRUE((*other)->Snapshot().paused);
    // A crash left it recovered: reopening the session says so.
    ASSERT_FALSE((*other)->ForcePause(true, 1));
    (*other)->Close();
  }
  ASSERT_TRUE(c->OpenSession(Background(), *first).ok());
  bool reported = false;
  // rec_ holds the events of the whole test, so all are searched. The 1 in the notice is the count
  // given to ForcePause above.
  for (const event::Event& e : rec_->Events()) {
    if (e.kind == event::Kind::kNotice &&
        e.text == "Recovered 1 pending instruction(s). Inbox is paused — review with /queue before resuming.") {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace tw::control
