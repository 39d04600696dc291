// The turn pipeline against the real session store in a temporary state
// home: identified submissions (idempotent, conflicting, refused, durable
// before they are answered, also across a killed process), the plain
// submissions' queue behind a running turn, guarded turns, and the cancel
// entry points.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/agent.h"
#include "base/path.h"
#include "control/controller.h"
#include "control/submissions.h"
#include "event/event.h"
#include "event/records.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;

// A turn runner that records its inputs. While held, a turn waits until it
// is released or its context ends (a cooperative runner).
class heldRunner : public agent::Runner {
 public:
  // Notes the input and the context's state under the lock before it waits, so that a test can
  // inspect a turn while it is still held. The result comes from the context alone: no error after
  // a plain release, the context's error after a cancel.
  Error Run(const Context& ctx, std::string_view input) override {
    {
      std::lock_guard lock(mu_);
      inputs_.emplace_back(input);
      // Sampled before the wait, which sets a cancel that came before the runner was entered apart
      // from one that came while the turn was held.
      cancelled_at_start_.push_back(static_cast<bool>(ctx.Err()));
      ++started_;
      cv_.notify_all();
    }
    // The wait below wakes every 5 ms because the end of the context does not notify cv_; only a
    // release through Hold does. Without the timeout a cancelled turn would stay here until it was
    // released.
    std::unique_lock lock(mu_);
    while (held_ && !ctx.Err()) cv_.wait_for(lock, 5ms);
    return ctx.Err();
  }
  // The setting stays until it is changed, so it also covers turns that start later; tests call it
  // before they submit.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // Counts starts over the whole life of the runner, not since the last call, so a second turn is
  // awaited with 2. False means that 120 seconds passed first.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return started_ >= n; });
  }
  std::vector<std::string> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  std::vector<bool> CancelledAtStart() {
    std::lock_guard lock(mu_);
    return cancelled_at_start_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int started_ = 0;
  std::vector<std::string> inputs_;
  std::vector<bool> cancelled_at_start_;
};

// Records what reaches the front end and wakes waiters on every turn end.
class frontSink : public event::Sink {
 public:
  // The callback is copied under the lock and called after the lock is released. It may call into
  // the controller, as the cancel test does, and an Emit reached from there on the same thread
  // would block on mu_ if it were still held.
  void Emit(event::Event e) override {
    std::function<void()> on_start;
    {
      std::lock_guard lock(mu_);
      if (e.kind == event::Kind::kTurnStarted) on_start = on_start_;
      if (e.kind == event::Kind::kNotice) notices_.push_back(e.text);
      // The whole event is kept, since the tests read its turn id, its cancelled flag and its
      // error.
      if (e.kind == event::Kind::kTurnDone) done_.push_back(e);
      cv_.notify_all();
    }
    if (on_start) on_start();
  }
  // The count is cumulative, as done_ is not cleared between turns: after one finished turn, the
  // next one is awaited with 2. The event alone does not show that the controller has stopped
  // running, so most tests call WaitIdle afterwards.
  bool WaitDone(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return done_.size() >= n; });
  }
  std::vector<event::Event> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // The callback stays installed and runs for every later turn start, on the thread that emits the
  // event.
  void OnTurnStarted(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_start_ = std::move(f);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> done_;
  std::vector<std::string> notices_;
  std::function<void()> on_start_;
};

// Returns null when the service cannot be made. Each call builds a fresh persistence object over
// the root, so a second service on the same root sees only what the first one put on disk. The
// name "local" is also the host id with which the child process opens its session.
std::shared_ptr<session::Service> NewService(const std::string& root) {
  auto s = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  return s.ok() ? *s : nullptr;
}

// The options shared by the fixture's controllers and the child process. Turns go to the given
// runner, which is how the tests observe their inputs; the sink may be null, as it is in the
// child.
Options BaseOptions(const std::shared_ptr<session::Service>& service, std::shared_ptr<agent::Runner> runner,
                    event::SinkPtr sink, const std::string& ws) {
  agent::AgentOptions ao;
  ao.workspace_root = ws;
  Options o;
  o.executor =
      agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  o.runner = std::move(runner);
  o.sink = std::move(sink);
  o.session_service = service;
  o.exclusive_session = true;
  o.workspace_root = ws;
  return o;
}

// Display gets the same text as Input, so two requests built from equal arguments have equal
// fingerprints. The tests rely on this when they build a request anew for a lookup. Input is
// copied first because the move leaves the argument unspecified.
SubmissionRequest Request(std::string id, std::string input) {
  SubmissionRequest r;
  r.ID = std::move(id);
  r.Input = input;
  r.Display = std::move(input);
  return r;
}

class SubmissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = NewService(home_.Join("sessions"));
    ASSERT_NE(service_, nullptr);
    c_ = Controller::New(BaseOptions(service_, runner_, sink_, home_.path()));
    auto ref = c_->BindFreshSession(Background(), "");
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    ref_ = *ref;
  }
  // The order matters: a held turn must be released before it can finish, the controller must be
  // fully closed before its service goes, and the service is shut down last. Some tests have
  // closed the controller themselves, so Close has to bear a second call.
  void TearDown() override {
    runner_->Hold(false);
    c_->Close();
    c_->Closed()->Wait();
    EXPECT_FALSE(service_->Shutdown(Background()));
  }
  // Looks the runtime up on each call instead of keeping a pointer, because tests replace
  // service_; null when the service has no runtime for the session.
  std::shared_ptr<session::Session> Session() {
    auto rt = service_->Runtime(ref_.host_id, ref_.session_id);
    return rt ? rt->Session() : nullptr;
  }
  // Flushes first so that commits still waiting to be written are part of the result. A failed
  // flush marks the test as failed but reading goes on; a failed read gives an empty list.
  std::vector<session::Commit> Commits() {
    auto s = Session();
    EXPECT_NE(s, nullptr);
    if (!s) return {};
    EXPECT_FALSE(s->Flush(Background()).error);
    auto page = s->Read(Background(), 0, 1000);
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }
  // Counts events, not commits: two acceptances inside one commit would give 2. The comparison
  // adds 0 or 1.
  int Accepted() {
    int n = 0;
    for (const session::Commit& c : Commits()) {
      for (const session::Event& e : c.events) {
        n += e.kind == "submission/accepted";
      }
    }
    return n;
  }
  // Polls for at most 12000 times 10 ms, which is 120 seconds, the same limit as the waits of the
  // runner and the sink. The assertion leaves only this helper, so the calling test continues
  // after a timeout.
  void WaitIdle() {
    for (int i = 0; i < 12000 && c_->Running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(c_->Running());
  }

  // Declared first and therefore destroyed last, so the directory outlives the service and the
  // controller that use it.
  tw::testing::TempHome home_;
  std::shared_ptr<session::Service> service_;
  // The runner and the sink outlive a single controller: tests pass them to a second one, and
  // their counts carry on across both.
  std::shared_ptr<heldRunner> runner_ = std::make_shared<heldRunner>();
  std::shared_ptr<frontSink> sink_ = std::make_shared<frontSink>();
  std::shared_ptr<Controller> c_;
  session::SessionRef ref_;
};

TEST(SubmissionRequestTest, SerialisedFormLeavesTheIdentityOut) {
  SubmissionRequest r = Request("id-1", "hello");
  r.Invocations = {{"review", "skill", 3}};
  r.DraftIDs = {"d1"};
  const std::string wire = MarshalSubmissionRequest(r);
  // Searches for the identity's value, not for a key, so it would be caught under whatever name it
  // was written.
  EXPECT_EQ(wire.find("id-1"), std::string::npos) << wire;
  for (const char* key : {"\"input\"", "\"display\"", "\"invocations\"", "\"draftIds\"", "\"offset\":3"}) {
    EXPECT_NE(wire.find(key), std::string::npos) << key << " in " << wire;
  }
  auto back = UnmarshalSubmissionRequest(wire);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->ID, "");
  EXPECT_EQ(back->Input, "hello");
  EXPECT_EQ(back->Invocations, r.Invocations);
  // The fingerprint follows the input, never the identity.
  SubmissionRequest other = r;
  other.ID = "id-2";
  EXPECT_EQ(SubmissionFingerprint(r), SubmissionFingerprint(other));
  other.Input = "hello!";
  EXPECT_NE(SubmissionFingerprint(r), SubmissionFingerprint(other));
  // SHA-256 yields 32 bytes, written as two hex digits each.
  EXPECT_EQ(SubmissionFingerprint(r).size(), 64u);
}

TEST(SubmissionRequestTest, ValidationAndRoutes) {
  struct Case {
    std::string id;
    std::string action;
    std::string want;
  };
  // The length case uses 257 bytes, one more than the 256 allowed. The NUL case passes its length
  // of 3 explicitly; built from the bare literal, the string would end at the NUL and be the valid
  // identifier "a".
  for (const Case& c : std::vector<Case>{{"ok", "", ""},
                                         {"ok", "shell", ""},
                                         {"ok", "protocol_recovery", ""},
                                         {"ok", "steer", "unsupported submission action"},
                                         {std::string(257, 'a'), "", "invalid submission identity"},
                                         {std::string("a\0b", 3), "", "invalid submission identity"},
                                         {"a\nb", "", "invalid submission identity"},
                                         {"a\rb", "", "invalid submission identity"}}) {
    SubmissionRequest r = Request(c.id, "x");
    r.Action = c.action;
    // An accepted request gives an error whose message is empty, so the same comparison serves
    // both outcomes.
    EXPECT_EQ(ValidateSubmissionRequest(r).Message(), c.want) << c.action;
  }
  for (const char* handled : {"/compact", "  /goal pause", "/new", "/clear", "/context", "/rewind 2", "# note"}) {
    EXPECT_EQ(ClassifyInputRoute(handled), kSubmitManagementHandled) << handled;
  }
  // Near misses: a command must match as a whole word, a note needs a space after the "#", and a
  // text of several lines is a turn even if it starts like a note.
  for (const char* turn : {"hello", "/compactly", "#heading", "# two\nlines"}) {
    EXPECT_EQ(ClassifyInputRoute(turn), kSubmitTurnStarted) << turn;
  }
}

// A reader whose published state shows a maintenance operation.
class maintenanceState : public PublishedRuntimeStateReader {
 public:
  explicit maintenanceState(std::string activity) : activity_(std::move(activity)) {}
  event::RuntimeStateSnapshot PublishedRuntimeStateSnapshot() const override {
    event::RuntimeStateSnapshot s;
    // An empty activity leaves the maintenance part unset, which stands for a state without
    // maintenance.
    if (!activity_.empty()) {
      s.maintenance.emplace();
      s.maintenance->operation_id = "op-7";
      s.maintenance->activity = activity_;
    }
    return s;
  }

 private:
  std::string activity_;
};

TEST(SubmissionRequestTest, CompactWhileMaintenanceRunsConflicts) {
  maintenanceState running("compacting");
  // The spaces around the command and the argument after it do not hide the "/compact".
  auto [r, err] = MaintenanceCommandConflict(running, " /compact now ");
  EXPECT_EQ(r.Disposition, "management_handled");
  EXPECT_EQ(r.OperationID, "op-7");
  EXPECT_TRUE(Is(err, kErrMaintenanceRunning));
  // The error matches both identities because the maintenance refusal wraps the general one, so
  // callers that test only for a running turn also recognise it.
  EXPECT_TRUE(Is(err, kErrTurnAlreadyRunning));
  EXPECT_EQ(err.Message(), "turn already running: session maintenance is already running");
  maintenanceState recovering("recovery_required");
  EXPECT_TRUE(Is(MaintenanceCommandConflict(recovering, "/compact").second, kErrRecoveryRequired));
  maintenanceState idle("");
  EXPECT_FALSE(MaintenanceCommandConflict(idle, "/compact").second);
  // Running maintenance alone is no conflict; the input must be the compact command itself.
  EXPECT_FALSE(MaintenanceCommandConflict(running, "/compactly").second);
}

TEST_F(SubmissionsTest, TheSameSubmissionFromEightThreadsIsOneTurn) {
  // Holding the runner keeps the turn alive while all eight calls arrive. The seven that come
  // second must therefore get the stored receipt even though the controller is busy, where a new
  // identity would be refused.
  runner_->Hold(true);
  const SubmissionRequest req = Request("sub-1", "do it");
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. The initial error shows up if a slot is not filled.
  std::vector<Result<session::SubmissionReceipt>> got(8, Error::New("unset"));
  std::vector<std::thread> threads;
  // The index is captured by value since the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = c_->SubmitIdentified(req); });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(got[0].ok()) << got[0].error().Message();
  for (const auto& r : got) {
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, *got[0]);
  }
  EXPECT_FALSE(got[0]->turn_id.empty());
  EXPECT_EQ(got[0]->submission_id, "sub-1");
  EXPECT_EQ(c_->TurnIDForSubmission("sub-1"), got[0]->turn_id);
  auto [token, turn_id, running] = c_->currentTurnToken();
  EXPECT_TRUE(running);
  EXPECT_EQ(turn_id, got[0]->turn_id);
  EXPECT_NE(token, 0u);
  EXPECT_EQ(c_->Turn(), 1);
  runner_->Hold(false);
  ASSERT_TRUE(sink_->WaitDone(1));
  WaitIdle();
  EXPECT_EQ(runner_->Inputs(), std::vector<std::string>{"do it"});
  EXPECT_EQ(Accepted(), 1);

  // Once more after the turn: the first receipt, nothing new on the log.
  const size_t commits = Commits().size();
  auto again = c_->SubmitIdentified(req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *got[0]);
  // Other input under the identity is refused and leaves the log as it was.
  auto conflict = c_->SubmitIdentified(Request("sub-1", "something else"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Message(), "submission identity conflicts with different input");
  // A conflict sets both fields: the identity is found, and the error says that its input differs.
  Controller::SubmissionLookup lookup = c_->LookupSubmission(Request("sub-1", "something else"));
  EXPECT_TRUE(lookup.found);
  EXPECT_TRUE(Is(lookup.err, kErrSubmissionIdentityConflict));
  EXPECT_EQ(Commits().size(), commits);
  EXPECT_EQ(runner_->Inputs().size(), 1u);
}

TEST_F(SubmissionsTest, ARefusedSubmissionAppendsNothingAndSaysWhy) {
  runner_->Hold(true);
  ASSERT_TRUE(c_->SubmitIdentified(Request("first", "one")).ok());
  // The commit count below is the baseline for the refusals. It is taken only once the held turn
  // has reached the runner, so the records of its start are already included.
  ASSERT_TRUE(runner_->WaitStarted(1));
  const size_t commits = Commits().size();
  // A busy controller answers "turn already running" and queues nothing.
  auto busy = c_->SubmitIdentified(Request("second", "two"));
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(Is(busy.error(), errSubmissionNotAccepted)) << busy.error().Message();
  EXPECT_TRUE(Is(busy.error(), kErrTurnAlreadyRunning)) << busy.error().Message();
  EXPECT_NE(busy.error().Message().find("submission not accepted"), std::string::npos);
  // The refusal reaches the front end as a notice as well as the caller as an error.
  std::vector<std::string> notices = sink_->Notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "turn already running"), notices.end());
  // A setup step that fails refuses the submission with its cause.
  auto setup = c_->SubmitIdentifiedWithSetup(Background(), Request("third", "three"),
                                             [] { return Error::New("setup refused"); });
  ASSERT_FALSE(setup.ok());
  // The controller is still busy at this point, so only the refusal itself is checked; the cause
  // is checked below with an idle controller.
  EXPECT_TRUE(Is(setup.error(), errSubmissionNotAccepted));
  EXPECT_FALSE(c_->LookupSubmission(Request("second", "two")).found);
  EXPECT_EQ(c_->TurnIDForSubmission("second"), "");
  EXPECT_EQ(Commits().size(), commits);
  runner_->Hold(false);
  ASSERT_TRUE(sink_->WaitDone(1));
  WaitIdle();
  // An idle controller whose setup fails records nothing either.
  const size_t after = Commits().size();
  setup = c_->SubmitIdentifiedWithSetup(Background(), Request("fourth", "four"),
                                        [] { return Error::New("setup refused"); });
  ASSERT_FALSE(setup.ok());
  EXPECT_TRUE(Is(setup.error(), errSubmissionNotAccepted));
  EXPECT_NE(setup.error().Message().find("setup refused"), std::string::npos);
  EXPECT_EQ(Commits().size(), after);
  notices = sink_->Notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "setup refused"), notices.end());
  EXPECT_EQ(runner_->Inputs(), std::vector<std::string>{"one"});
  // A prepared submission belongs to the controller that prepared it.
  auto prepared = c_->PrepareSubmission(Background(), Request("fifth", "five"));
  ASSERT_TRUE(prepared.ok());
  auto other = Controller::New(BaseOptions(service_, runner_, sink_, home_.path()));
  // The second controller shares service, runner and sink with the first, so only the owner of the
  // prepared submission differs.
  EXPECT_EQ(other->SubmitPreparedWithSetup(Background(), *prepared, nullptr).error().Message(),
            "invalid prepared submission owner");
  other->Close();
  // The refused attempt has not used up the prepared submission; its owner can still start it.
  auto ok = c_->SubmitPreparedWithSetup(Background(), *prepared, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The second turn end belongs to "five". The refused submissions ended no turn, so they do not
  // count here.
  ASSERT_TRUE(sink_->WaitDone(2));
}

TEST_F(SubmissionsTest, AClosedControllerRefusesSubmissions) {
  const size_t commits = Commits().size();
  c_->Close();
  auto r = c_->SubmitIdentified(Request("late", "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), errSubmissionNotAccepted)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("controller is closed"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(c_->Running());
  // The log is read back through a second service, which shows what is on disk rather than what
  // the first one holds in memory. The session is opened there only after the first service has
  // shut down.
  auto s = NewService(home_.Join("sessions"));
  (void)service_->Shutdown(Background());
  auto b = s->Open(Background(), ref_.host_id, ref_.session_id);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  auto page = (*b)->Runtime()->Session()->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->commits.size(), commits);
  EXPECT_FALSE((*b)->Release(Background()));
  EXPECT_FALSE(s->Shutdown(Background()));
}

TEST_F(SubmissionsTest, PlainSubmissionsQueueBehindTheRunningTurn) {
  std::atomic<int> idle_calls{0};
  // The counter is atomic because the hook may run on another thread than the test.
  c_->SetIdleDispatchHook([&] { idle_calls.fetch_add(1); });
  runner_->Hold(true);
  c_->Send("first");
  ASSERT_TRUE(runner_->WaitStarted(1));
  EXPECT_TRUE(c_->Running());
  c_->Submit("second");
  // The shown text comes first and the input second; the runner gets "third", not "third shown".
  c_->SubmitDisplay("third shown", "third");
  EXPECT_TRUE(c_->hasPendingUserWork());
  EXPECT_EQ(runner_->Inputs().size(), 1u);
  runner_->Hold(false);
  ASSERT_TRUE(sink_->WaitDone(3));
  WaitIdle();
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(c_->hasPendingUserWork());
  // Queued submissions count as turns of their own and are not merged into the running one.
  EXPECT_EQ(c_->Turn(), 3);
  // The loop fell idle once, after the last queued turn.
  for (int i = 0; i < 12000 && idle_calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(idle_calls.load(), 1);
  // Each turn ended on its own, in order.
  std::vector<event::Event> done = sink_->Done();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_NE(done[0].turn_id, done[1].turn_id);
  EXPECT_NE(done[1].turn_id, done[2].turn_id);
  for (const event::Event& e : done) EXPECT_FALSE(e.err) << e.err.Message();
}

TEST_F(SubmissionsTest, ACancelBeforeTheTurnTaskRunsIsNotLost) {
  // The cancel arrives while the turn's start is being recorded, before the
  // turn task exists.
  sink_->OnTurnStarted([this] { c_->Cancel(); });
  // A held runner can end only through its context, so a lost cancel would show as a timeout in
  // WaitDone.
  runner_->Hold(true);
  auto r = c_->SubmitIdentified(Request("c1", "work"));
  // The cancelled submission is still an accepted one: the caller gets its receipt, and the turn
  // end below carries the same turn id.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(sink_->WaitDone(1));
  WaitIdle();
  std::vector<event::Event> done = sink_->Done();
  EXPECT_TRUE(done[0].cancelled);
  EXPECT_EQ(done[0].turn_id, r->turn_id);
  ASSERT_EQ(runner_->CancelledAtStart().size(), 1u);
  EXPECT_TRUE(runner_->CancelledAtStart()[0]);
  // The request is cleared with the turn it stopped, so it does not carry over to the next one.
  EXPECT_FALSE(c_->CancelRequested());
}

TEST_F(SubmissionsTest, CancelReturnsAtOnceAndTheTurnEndsCancelled) {
  // With nothing to stop, the cancel still counts as accepted and reports that the session was
  // idle.
  CancelReceipt idle = c_->CancelSessionFrom("desktop");
  EXPECT_TRUE(idle.accepted);
  EXPECT_TRUE(idle.alreadyIdle);
  EXPECT_EQ(idle.sessionRef, ref_.session_id);
  runner_->Hold(true);
  ASSERT_TRUE(c_->SubmitIdentified(Request("c2", "long work")).ok());
  ASSERT_TRUE(runner_->WaitStarted(1));
  // The cancel of the idle session has left no request behind that would hit this turn.
  EXPECT_FALSE(c_->CancelRequested());
  // The runner is not released before the turn ends, so the end awaited below must come from this
  // cancel.
  CancelReceipt r = c_->CancelSessionFrom("desktop");
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.alreadyIdle);
  EXPECT_FALSE(r.recoveryRequired);
  ASSERT_TRUE(sink_->WaitDone(1));
  WaitIdle();
  EXPECT_TRUE(sink_->Done()[0].cancelled);
  EXPECT_EQ(c_->Phase(), "idle");
  // A false flag is written out rather than dropped, so a reader of the JSON can tell it from an
  // absent one.
  const std::string json = *json::Marshal(r);
  EXPECT_NE(json.find("\"alreadyIdle\":false"), std::string::npos) << json;
  // The loop takes the next turn.
  runner_->Hold(false);
  EXPECT_FALSE(c_->Run(Background(), "next"));
}

TEST_F(SubmissionsTest, AGuardedBodyThatThrowsEndsItsTurn) {
  // Starts as kBusy so that the kStarted expected below must have been written by the call.
  Controller::AdmissionCode code = Controller::AdmissionCode::kBusy;
  c_->runGuardedWithAdmission([](const Context&) -> Error { throw std::runtime_error("boom"); }, nullptr, Background(),
                              &code);
  EXPECT_EQ(code, Controller::AdmissionCode::kStarted);
  ASSERT_TRUE(sink_->WaitDone(1));
  WaitIdle();
  // The exception becomes the error of the turn end, with a prefix before its own text, and the
  // controller returns to idle.
  EXPECT_EQ(sink_->Done()[0].err.Message(), "internal error: boom");
  EXPECT_EQ(c_->Phase(), "idle");
  // A goal round never waits: while a turn runs it is refused as busy.
  runner_->Hold(true);
  c_->Send("hold");
  ASSERT_TRUE(runner_->WaitStarted(1));
  bool ran = false;
  EXPECT_EQ(c_->runGuardedGoalRound(nullptr,
                                    [&](const Context&) {
                                      ran = true;
                                      return Error();
                                    }),
            Controller::AdmissionCode::kBusy);
  runner_->Hold(false);
  ASSERT_TRUE(sink_->WaitDone(2));
  WaitIdle();
  // The same call is admitted once the controller is idle, so the earlier refusal came from the
  // running turn and not from the null argument.
  EXPECT_EQ(c_->runGuardedGoalRound(nullptr,
                                    [&](const Context&) {
                                      ran = true;
                                      return Error();
                                    }),
            Controller::AdmissionCode::kStarted);
  ASSERT_TRUE(sink_->WaitDone(3));
  WaitIdle();
  EXPECT_TRUE(ran);
  c_->Close();
  // After Close the answer is kClosed, which a caller can tell from a passing kBusy.
  EXPECT_EQ(c_->runGuardedGoalRound(nullptr, [](const Context&) { return Error(); }),
            Controller::AdmissionCode::kClosed);
}

// args: store root, workspace, session id, receipt file. Submits, writes the
// receipt's turn id, signals ready and waits to be killed.
TW_TEST_HELPER(SubmitThenWait) {
  auto service = NewService(args.at(0));
  // The exit codes 10, 11 and 12 tell which step failed: making the service, opening the session
  // or submitting.
  if (!service) return 10;
  auto runner = std::make_shared<heldRunner>();
  // Keeps the turn unfinished, so the process dies in the middle of it and the receipt cannot owe
  // its survival to a completed turn.
  runner->Hold(true);
  auto c = Controller::New(BaseOptions(service, runner, nullptr, args.at(1)));
  if (!c->OpenSession(Background(), {"local", args.at(2)}).ok()) return 11;
  auto r = c->SubmitIdentified(Request("crash-1", "survive"));
  if (!r.ok()) return 12;
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the ready signal lets the parent kill this process.
  std::ofstream(args.at(3)) << r->turn_id;
  tw::testing::SignalReady();
  // The loop is needed because pause returns after a handled signal.
  for (;;) pause();
}

TEST_F(SubmissionsTest, AReceiptSurvivesAKilledProcess) {
  const std::string root = home_.Join("sessions");
  const std::string id = ref_.session_id;
  // The session is handed to the child.
  c_->Close();
  c_->Closed()->Wait();
  // The child opens the same session from the same root, so this process must have given it up
  // completely first.
  ASSERT_FALSE(service_->Shutdown(Background()));
  const std::string receipt_file = home_.Join("receipt.txt");
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("SubmitThenWait", {root, home_.path(), id, receipt_file});
  ASSERT_TRUE(child.WaitReady());
  // SIGKILL cannot be caught, so the child runs no cleanup. Whatever the parent finds afterwards
  // was stored before the submission was answered.
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait().signal, SIGKILL);
  std::ifstream in(receipt_file);
  std::string turn_id;
  in >> turn_id;
  ASSERT_FALSE(turn_id.empty());

  // The new objects replace the fixture's members, so TearDown closes these and not the ones
  // already shut down.
  service_ = NewService(root);
  c_ = Controller::New(BaseOptions(service_, runner_, sink_, home_.path()));
  ASSERT_TRUE(c_->OpenSession(Background(), ref_).ok());
  // The lookup needs the child's identifier and also its text, since other input would be reported
  // as a conflict.
  Controller::SubmissionLookup found = c_->LookupSubmission(Request("crash-1", "survive"));
  EXPECT_TRUE(found.found);
  EXPECT_FALSE(found.err) << found.err.Message();
  EXPECT_EQ(found.receipt.turn_id, turn_id);
  EXPECT_EQ(c_->TurnIDForSubmission("crash-1"), turn_id);
}

}  // namespace
}  // namespace tw::control
