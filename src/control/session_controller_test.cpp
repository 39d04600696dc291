// The session core against the real session store in a temporary state
// home: binding, opening, /new and /clear, the session hooks (real hook
// scripts) and close, with a scripted turn runner and a recording sink.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/sinks.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "hook/runner.h"
#include "sandbox/writable_roots.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// A turn runner that waits until it is released or its turn is cancelled.
class scriptedRunner : public agent::Runner {
 public:
  // The input is stored before started_ is notified, so a test that returns from started_.Wait()
  // knows the turn is live and its text recorded. An Error tests true when it holds a failure, so
  // the default one returned here means success.
  Error Run(const Context& ctx, std::string_view input) override {
    {
      std::lock_guard lock(mu_);
      inputs_.emplace_back(input);
    }
    started_.Notify();
    if (!block_) return Error();
    // Waits outside mu_, so Inputs() stays callable while a turn is held. Cancelling ctx makes the
    // wait fail, and that becomes the turn's own error.
    Error err = release_.Wait(ctx);
    return err ? Error::New("turn cancelled") : Error();
  }
  std::vector<std::string> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  // A plain bool read on the turn's thread: set it before that thread starts or after it is
  // joined.
  bool block_ = false;
  Notification started_;
  Notification release_;

 private:
  std::mutex mu_;
  std::vector<std::string> inputs_;
};

// A missing file reads as an empty string, which lets HookLog() return no lines when no hook has
// run.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

hook::ResolvedHook Hook(std::string event, std::string command) {
  hook::ResolvedHook h;
  h.event = std::move(event);
  h.command = std::move(command);
  h.scope = "global";
  return h;
}

class SessionControllerTest : public ::testing::Test {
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
    // One agent serves every controller a test builds. Its system prompt and model ref match those
    // in Base().
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    runner_ = std::make_shared<scriptedRunner>();
    log_ = home_.Join("hooks.log");
  }
  // Controllers close before the service they use shuts down. A test that makes a local controller
  // closes it itself; c_ may be null, or already closed by the test.
  void TearDown() override {
    if (c_) c_->Close();
    Error shut = service_->Shutdown(Background());
    EXPECT_FALSE(shut) << shut.Message();
    server_.Stop();
  }

  // Every call hands out the same sink, runner, agent and service, and the hooks append to the
  // same log, so hook lines add up across the controllers of one test.
  Options Base(bool with_hooks = true) {
    Options o;
    o.sink = rec_;
    o.runner = runner_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.model_selection_identity = "acme/m#1";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    if (with_hooks) {
      // Each script gets its payload on stdin and appends one line, such as start {...}, to the
      // log. That printf is redirected, so the start hook's stdout holds only the echoed sentence,
      // which the controller takes as context for the next turn.
      hooks_ = hook::Runner::New(
          {Hook("SessionStart", "printf 'start %s\\n' \"$(cat)\" >> '" + log_ + "'; echo use the staging database"),
           Hook("SessionEnd", "printf 'end %s\\n' \"$(cat)\" >> '" + log_ + "'")},
          home_.path(), nullptr, nullptr);
      o.hooks = hooks_;
    }
    return o;
  }

  // Hook log lines as (event word, payload).
  struct hookLine {
    std::string first;
    std::string payload;
    // Failures come back as marker strings rather than aborting, so a failed EXPECT_EQ shows
    // whether the payload was bad or only lacked the key.
    std::string Field(std::string_view key) const {
      auto v = json::Value::Parse(payload);
      if (!v.ok()) return "<unparsable>";
      std::optional<json::Value> f = v->Find(key);
      return f ? std::string(f->AsString()) : "<missing>";
    }
  };
  std::vector<hookLine> HookLog() {
    std::vector<hookLine> out;
    std::istringstream in(ReadAll(log_));
    for (std::string line; std::getline(in, line);) {
      // Splits at the first space only, as the JSON may hold more: end {"a": 1} gives end and
      // {"a": 1}. With no space, npos + 1 wraps to 0 and both parts are the whole line.
      const size_t sp = line.find(' ');
      out.push_back({line.substr(0, sp), line.substr(sp + 1)});
    }
    return out;
  }

  // Reads through a binding of its own and releases it before returning, so it works while a
  // controller has the session bound. It does not flush; a caller that needs pending commits
  // flushes first.
  std::vector<session::Commit> Commits(const session::SessionRef& ref) {
    auto b = service_->Open(Background(), ref.host_id, ref.session_id);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().Message());
    if (!b.ok()) return {};
    auto page = (*b)->Runtime()->Session()->Read(Background(), 0, 1000);
    EXPECT_FALSE((*b)->Release(Background()));
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }

  // Declared first so that it is destroyed last: the session store and the hook log live under
  // this directory.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<scriptedRunner> runner_;
  std::shared_ptr<hook::Runner> hooks_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  std::string log_;
};

TEST_F(SessionControllerTest, NewWithEmptyOptions) {
  auto c = Controller::New(Options{});
  // Walks the wrapped sinks from the outside in: inbox, turn, goal usage tee, then the discarding
  // sink that stands in when the options give none. A change in the wrapping order fails at the
  // matching cast.
  auto inbox = std::dynamic_pointer_cast<inboxEventSink>(c->Sink());
  ASSERT_NE(inbox, nullptr);
  auto turn = std::dynamic_pointer_cast<turnEventSink>(inbox->inner());
  ASSERT_NE(turn, nullptr);
  auto tee = std::dynamic_pointer_cast<GoalUsageTee>(turn->inner());
  ASSERT_NE(tee, nullptr);
  EXPECT_EQ(tee->Inner(), event::DiscardSink);
  EXPECT_EQ(c->Authentication().status, "ready");
  EXPECT_EQ(c->Authentication().code, "");
  c->Close();
  EXPECT_TRUE(c->Closed()->HasBeenNotified());

  // Pairs of requested and resulting host profile: the unknown "x" and the empty name fall back to
  // core-v1, the other two pass through unchanged.
  for (auto [profile, want] :
       std::vector<std::pair<std::string, std::string>>{{"x", "core-v1"},
                                                        {"", "core-v1"},
                                                        {"interactive-v1", "interactive-v1"},
                                                        {"desktop-apps-2026-01-26-v1", "desktop-apps-2026-01-26-v1"}}) {
    Options o;
    o.mcp_host_profile = profile;
    // Only the status is set, so the code checked below must be derived from it. The ready state
    // above leaves the code empty.
    o.authentication.status = "missing_credential";
    auto ci = Controller::New(o);
    EXPECT_EQ(ci->MCPHostProfile(), want) << profile;
    EXPECT_EQ(ci->Authentication().code, "missing_credential");
    ci->Close();
  }
}

TEST_F(SessionControllerTest, BindFreshSessionWritesTheFirstBatchExactly) {
  c_ = Controller::New(Base(false));
  auto ref = c_->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  EXPECT_EQ(c_->SessionRoute(), "session-id:" + ref->session_id);
  auto [bound, ok] = c_->SessionRef();
  EXPECT_TRUE(ok);
  EXPECT_EQ(bound, *ref);
  auto rt = service_->Runtime(ref->host_id, ref->session_id);
  ASSERT_NE(rt, nullptr);
  // Binding also gives this controller the right to execute: the runtime must recognise the
  // controller's current generation as its owner.
  EXPECT_TRUE(rt->OwnsExecution(c_->ExecutionGeneration()));

  // The first batch is not flushed on its own (a turn's start flushes it
  // with its own commit).
  ASSERT_FALSE(rt->Session()->Flush(Background()).error);
  auto commits = Commits(*ref);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].operation_id, "session-create");
  ASSERT_EQ(commits[0].events.size(), 2u);
  EXPECT_EQ(commits[0].events[0].kind, "message/complete");
  // Parsed rather than compared as text because the message carries a generated id, of which only
  // the length can be checked.
  auto msg = json::Value::Parse(commits[0].events[0].payload.str());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->Find("message")->Find("role")->AsString(), "system");
  EXPECT_EQ(msg->Find("message")->Find("content")->AsString(), "S");
  EXPECT_EQ(msg->Find("message")->Find("id")->AsString().size(), 26u);
  EXPECT_EQ(commits[0].events[1].kind, "session/config");
  // Compared as exact text, so key order and spacing count too. The two values come from
  // model_selection_identity and model_ref in Base().
  EXPECT_EQ(commits[0].events[1].payload.str(), R"({"modelIdentity":"acme/m#1","modelRef":"acme/m"})");

  // A given id is used as given.
  auto named = c_->BindFreshSession(Background(), "chosen-id");
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->session_id, "chosen-id");
}

TEST_F(SessionControllerTest, OpenSessionRestoresAndReopeningWritesNothing) {
  c_ = Controller::New(Base());
  auto first = c_->BindFreshSession(Background(), "");
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(c_->Run(Background(), "hello"));
  auto second = c_->BindFreshSession(Background(), "");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(agent_->Session()->Len(), 1u);  // the new conversation: the system prompt

  auto opened = c_->OpenSession(Background(), *first);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(c_->SessionRoute(), "session-id:" + first->session_id);
  // The scripted runner adds no messages to the agent, so the restored conversation is the system
  // prompt alone even though a turn ran in it.
  EXPECT_EQ(agent_->Session()->Len(), 1u);
  // Both counts are taken after the first open, so a difference below can only come from opening
  // the session that is already bound.
  const size_t hook_lines = HookLog().size();
  const size_t commits = Commits(*first).size();

  auto again = c_->OpenSession(Background(), *first);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Commits(*first).size(), commits);
  EXPECT_EQ(HookLog().size(), hook_lines);

  // A failed open leaves the bound session in place.
  auto missing = c_->OpenSession(Background(), session::SessionRef{"local", "no-such-session"});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(c_->SessionRoute(), "session-id:" + first->session_id);
}

TEST_F(SessionControllerTest, RotationRefusals) {
  c_ = Controller::New(Base(false));
  ASSERT_TRUE(c_->BindFreshSession(Background(), "").ok());
  runner_->block_ = true;
  std::thread turn([&] { (void)c_->Run(Background(), "work"); });
  // Without this wait, ClearSession() could run before the turn has begun and succeed.
  runner_->started_.Wait();
  // Clearing wraps the refusal of the new-session step, hence the two parts of the message. The
  // next check matches the error by identity, not by text.
  EXPECT_EQ(c_->ClearSession().Message(),
            "cannot clear while a turn is running: cannot start a new session while a turn is running");
  EXPECT_TRUE(Is(c_->NewSession(), kErrRotationTurnRunning));
  runner_->release_.Notify();
  turn.join();

  // Two /new at once: the rotation hook holds the first one open.
  Notification in_hook, go_on;
  Options o = Base(false);
  o.on_session_rotation = [&](const Context&, const SessionRotationRequest& r) -> Result<SessionRotationPlan> {
    EXPECT_EQ(r.reason, "new");
    in_hook.Notify();
    go_on.Wait();
    return SessionRotationPlan{};
  };
  auto c2 = Controller::New(o);
  ASSERT_TRUE(c2->BindFreshSession(Background(), "").ok());
  Error first;
  std::thread t([&] { first = c2->NewSession(); });
  in_hook.Wait();
  // The refusal has to come at once. If this call waited for the first rotation or entered the
  // hook itself, go_on would never be notified and the test would hang.
  EXPECT_EQ(c2->NewSession().Message(), "cannot start a new session while another session change is in progress");
  go_on.Notify();
  t.join();
  // Written by the other thread, so it is read only after the join.
  EXPECT_FALSE(first) << first.Message();
  c2->Close();
}

TEST_F(SessionControllerTest, IdleClearEndsStartsAndDeletes) {
  auto roots = sandbox::NewWritableRootSet({home_.path()});
  Options o = Base();
  o.writable_roots = roots;
  c_ = Controller::New(o);
  auto old_ref = c_->BindFreshSession(Background(), "");
  ASSERT_TRUE(old_ref.ok());
  ASSERT_FALSE(c_->Run(Background(), "hi"));
  // Granted after binding, so the root belongs to the old session; clearing must drop it along
  // with that session.
  roots->GrantSession({home_.path() + "/extra"});
  ASSERT_FALSE(c_->ClearSession());
  auto [new_ref, ok] = c_->SessionRef();
  ASSERT_TRUE(ok);
  EXPECT_NE(new_ref, *old_ref);

  auto log = HookLog();
  // Three lines: the startup start, the end of the old session and the start of the new one. The
  // last is logged by the clear itself, before any turn runs in the new session.
  ASSERT_EQ(log.size(), 3u) << ReadAll(log_);
  EXPECT_EQ(log[0].first, "start");
  EXPECT_EQ(log[0].Field("source"), "startup");
  EXPECT_EQ(log[1].first, "end");
  EXPECT_EQ(log[1].Field("reason"), "clear");
  EXPECT_EQ(log[1].Field("sessionId"), old_ref->session_id);
  EXPECT_EQ(log[2].first, "start");
  EXPECT_EQ(log[2].Field("source"), "clear");
  EXPECT_EQ(log[2].Field("sessionId"), new_ref.session_id);
  // A cleared session is deleted from the store, so it can no longer be opened.
  EXPECT_FALSE(service_->Open(Background(), old_ref->host_id, old_ref->session_id).ok());
  EXPECT_TRUE(roots->SessionRoots().empty());
  // The start's context waits for the next turn; no second start.
  ASSERT_FALSE(c_->Run(Background(), "next"));
  // The hook's output is put before the user's text with a blank line between them.
  EXPECT_EQ(runner_->Inputs().back(), "use the staging database\n\nnext");
  EXPECT_EQ(HookLog().size(), 3u);

  // /new keeps the old session.
  ASSERT_FALSE(c_->NewSession());
  auto kept = service_->Open(Background(), new_ref.host_id, new_ref.session_id);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE((*kept)->Release(Background()));
}

TEST_F(SessionControllerTest, ClearStartsTheNewSessionEvenWhenTheDeleteFails) {
  c_ = Controller::New(Base());
  auto old_ref = c_->BindFreshSession(Background(), "");
  ASSERT_TRUE(old_ref.ok());
  ASSERT_FALSE(c_->Run(Background(), "hi"));
  // The store's trash is not a directory: the delete is refused.
  const std::string dir = home_.Join("sessions/" + old_ref->session_id);
  // A plain file now occupies the trash path. The temporary stream closes at the end of the
  // statement, so the file is in place before the clear.
  std::ofstream(home_.Join("sessions/.trash")) << "not a directory";
  Error err = c_->ClearSession();
  auto [new_ref, ok] = c_->SessionRef();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test. The tail is the store's own error text and is left
  // open.
  EXPECT_EQ(err.Message().rfind("new session " + new_ref.session_id + " is active; delete cleared session: ", 0), 0u)
      << err.Message();
  auto log = HookLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().first, "start");
  EXPECT_EQ(log.back().Field("source"), "clear");
  EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST_F(SessionControllerTest, FailedRotationCommitLeavesTheOldSessionBound) {
  Options o = Base(false);
  o.on_session_rotation = [](const Context&, const SessionRotationRequest&) -> Result<SessionRotationPlan> {
    SessionRotationPlan p;
    // Runs during the rotation with a session ref and refuses it. NewSession() must return this
    // error unchanged and undo nothing that the old session needs.
    p.commit = [](const Context&, const session::SessionRef&) { return Error::New("workspace state refused"); };
    return p;
  };
  c_ = Controller::New(o);
  auto old_ref = c_->BindFreshSession(Background(), "");
  ASSERT_TRUE(old_ref.ok());
  EXPECT_EQ(c_->NewSession().Message(), "workspace state refused");
  EXPECT_EQ(c_->SessionRoute(), "session-id:" + old_ref->session_id);
  // The route alone is not enough: the controller must still own execution of the old session, or
  // the turn below could not run.
  EXPECT_TRUE(service_->Runtime(old_ref->host_id, old_ref->session_id)->OwnsExecution(c_->ExecutionGeneration()));
  ASSERT_FALSE(c_->Run(Background(), "still here"));
}

TEST_F(SessionControllerTest, CloseIdleAndMidTurn) {
  c_ = Controller::New(Base());
  ASSERT_TRUE(c_->BindFreshSession(Background(), "").ok());
  c_->Close();
  EXPECT_TRUE(c_->Closed()->HasBeenNotified());
  EXPECT_EQ(c_->Phase(), "closed");
  EXPECT_TRUE(HookLog().empty());  // no turn started: no session end
  // A closed controller refuses a turn with an error.
  EXPECT_TRUE(c_->Run(Background(), "late"));

  auto c2 = Controller::New(Base());
  ASSERT_TRUE(c2->BindFreshSession(Background(), "").ok());
  runner_->block_ = true;
  Error turn_err;
  std::thread turn([&] { turn_err = c2->Run(Background(), "work"); });
  runner_->started_.Wait();
  // release_ is never notified in this test, so the blocked turn can end only because Close()
  // cancels its context. The second call checks that closing again is harmless.
  c2->Close();
  c2->Close();
  c2->Closed()->Wait();
  turn.join();
  EXPECT_TRUE(turn_err);
  EXPECT_EQ(c2->Phase(), "closed");
  auto log = HookLog();
  // The start from c2's turn and its end; c_ logged nothing as it ran no turn.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].first, "end");
  EXPECT_EQ(log[1].Field("reason"), "other");

  // ReleaseResources never fires the session end.
  auto c3 = Controller::New(Base());
  ASSERT_TRUE(c3->BindFreshSession(Background(), "").ok());
  // Changed only after the join above. Left true, the next Run() would block this thread for good.
  runner_->block_ = false;
  ASSERT_FALSE(c3->Run(Background(), "hi"));
  c3->ReleaseResources();
  c3->Close();
  // The two earlier lines plus c3's start. Neither ReleaseResources() nor the Close() after it
  // adds an end.
  EXPECT_EQ(HookLog().size(), 3u);
}

TEST(AuthenticationGate, RecordsOnlyAuthenticationFailures) {
  authenticationGate g;
  g.init({}, "acme/m", nullptr);
  g.recordFailure(Error::New("title failed"), "acme/m");
  provider::APIError limited;
  limited.status = 429;
  g.recordFailure(limited.ToError(), "acme/m");
  // Neither a plain error nor a provider error with status 429 closes the gate.
  EXPECT_FALSE(g.admissionError());
  provider::APIError refused;
  refused.status = 401;
  // The 401 is wrapped, so the gate has to search the error chain rather than look at the
  // outermost error.
  g.recordFailure(Errorf("request: %w", refused.ToError()), "acme/m");
  Error err = g.admissionError();
  ASSERT_TRUE(err);
  ASSERT_NE(As<AuthenticationError>(err), nullptr);
  EXPECT_EQ(As<AuthenticationError>(err)->state.status, "authentication_rejected");
}

// Notes are counted per exact argument string: two notes allow two claims and the third fails. The
// spaced {"a": 1} is a different key although the JSON is equal.
TEST(MemoryManager, ClaimsAutoWritesByArgumentBytes) {
  memoryManager m;
  EXPECT_FALSE(m.claimAutoWrite(R"({"a":1})"));
  m.noteAutoWrite(R"({"a":1})", true);
  m.noteAutoWrite(R"({"a":1})", true);
  EXPECT_FALSE(m.claimAutoWrite(R"({"a": 1})"));
  EXPECT_TRUE(m.claimAutoWrite(R"({"a":1})"));
  EXPECT_TRUE(m.claimAutoWrite(R"({"a":1})"));
  EXPECT_FALSE(m.claimAutoWrite(R"({"a":1})"));
  m.noteAutoWrite("x", true);
  // A note with false takes back one made with true, leaving nothing to claim.
  m.noteAutoWrite("x", false);
  EXPECT_FALSE(m.claimAutoWrite("x"));
}

}  // namespace
}  // namespace tw::control

namespace tw::control {
namespace {

TEST_F(SessionControllerTest, SetSessionTitleRecordsTheBoundSessionsTitle) {
  c_ = Controller::New(Base(false));
  // Before a session is bound there is nothing to title, and the call reports that as an error.
  EXPECT_EQ(c_->SetSessionTitle(Background(), "Plan").Message(), "session runtime is not attached");
  auto ref = c_->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto title = [&] {
    auto snap = service_->Query()->Snapshot(Background(), ref->session_id);
    EXPECT_TRUE(snap.ok());
    return snap.ok() ? snap->projection.title : std::string("<unreadable>");
  };

  // The commits as the log holds them once flushed.
  auto flushed = [&] {
    auto rt = service_->Runtime(ref->host_id, ref->session_id);
    EXPECT_NE(rt, nullptr);
    if (rt) {
      EXPECT_FALSE(rt->Session()->Flush(Background()).error);
    }
    return Commits(*ref);
  };

  ASSERT_FALSE(c_->SetSessionTitle(Background(), "Plan \"A\""));
  // Checked before flushed() is called, so the projection must show the new title without an
  // explicit flush.
  EXPECT_EQ(title(), "Plan \"A\"");
  auto commits = flushed();
  // The session-create commit from binding, then the title's. Only the prefix of its operation id
  // is fixed, as the rest differs for each call.
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_TRUE(commits[1].operation_id.starts_with("session-title:")) << commits[1].operation_id;
  ASSERT_EQ(commits[1].events.size(), 1u);
  EXPECT_EQ(commits[1].events[0].kind, "session/title");
  EXPECT_EQ(commits[1].events[0].payload.str(), R"({"title":"Plan \"A\""})");

  // Every title is its own operation; an empty one clears the title.
  ASSERT_FALSE(c_->SetSessionTitle(Background(), ""));
  commits = flushed();
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_NE(commits[2].operation_id, commits[1].operation_id);
  EXPECT_EQ(title(), "");
}

}  // namespace
}  // namespace tw::control
