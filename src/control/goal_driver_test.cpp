// The goal owner, the goal authorities and the goal driver against the real
// session store in a temporary home: a scripted turn runner plays the model
// and calls the goal owner bound in its turn's context, as the goal tools do.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "goal/view.h"
#include "gtest/gtest.h"
#include "provider/usage.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "sessioninbox/store.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/bindings.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::control {
namespace {

// Plays the model: the person's turn and each goal round call the scripts
// with the turn's context; every input is kept.
class goalRunner : public agent::Runner {
 public:
  using Script = std::function<Error(const Context&, const tool::GoalLifecycleBinding&)>;
  // The binding in the turn's context decides which script plays: one whose authority source is
  // kGoalSourceRound takes the round script, anything else the person's. The input is recorded
  // before the binding is checked, so a turn without a binding still counts in Inputs() although
  // it fails.
  Error Run(const Context& ctx, std::string_view input) override {
    std::optional<tool::GoalLifecycleBinding> b = tool::GoalLifecycleFromContext(ctx);
    // A copy made under the lock and called after it is released. Scripts block on latches and
    // contexts for as long as a test likes, and holding mu_ through that would lock out Inputs()
    // and Set().
    Script script;
    {
      std::lock_guard lock(mu_);
      inputs_.emplace_back(input);
      const bool round = b && b->authority.source == tool::kGoalSourceRound;
      script = round ? round_ : human_;
    }
    if (!b) return Error::New("no goal lifecycle bound");
    // An empty script is a turn that succeeds and does nothing, which is what tests ask for when
    // they pass nullptr to Set().
    return script ? script(ctx, *b) : Error();
  }
  // Replaces both scripts together. A turn already running keeps the copy it took, so the change
  // reaches the next turn.
  void Set(Script human, Script round) {
    std::lock_guard lock(mu_);
    human_ = std::move(human);
    round_ = std::move(round);
  }
  // Returns a copy, because a turn on another thread may append while the test reads.
  std::vector<std::string> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }

 private:
  // Guards the two scripts and the inputs. It is not held while a script runs.
  std::mutex mu_;
  Script human_;
  Script round_;
  std::vector<std::string> inputs_;
};

// A one-shot signal a round waits on or raises.
struct latch {
  // The flag stays up, so a Wait() that comes after the Raise() returns at once; the order of the
  // two threads does not matter.
  void Raise() {
    std::lock_guard lock(mu);
    up = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate covers both a signal raised before the wait and a spurious wakeup.
    cv.wait(lock, [&] { return up; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
};

// Builds a file-backed session service in a temporary home and an agent on a scripted provider for
// each test. Most of the tests then call Start() to get a controller with a session, install
// scripts in runner_, drive turns through c_, and read the outcome from the goal view, the
// recorded inputs and the session's commits. Settle() belongs between the driving and the reading,
// because rounds and work-time commits happen on the goal driver and not in the test's own calls.
class GoalDriverTest : public ::testing::Test {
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
  // The controller closes before the service it writes through shuts down. c_ is null when a test
  // has already closed and reset it.
  void TearDown() override {
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  // Makes a controller and its session on the shared service. Tests that loop over rows call it
  // once a row, after closing and resetting the controller before it. With the default zeros
  // neither a token budget nor a round cap stops a goal here, so a goal without a limit of its own
  // runs until a round ends it.
  void Start(int64_t budget = 0, int64_t round_cap = 0) {
    Options o;
    o.sink = front_;
    o.runner = runner_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    // With this and the session service the goal is written to the session as "goal/state" events,
    // which GoalCommits() reads. WithoutAnExclusiveSessionTheGoalLivesInMemory covers a controller
    // that has neither.
    o.exclusive_session = true;
    o.goal_token_budget = budget;
    o.goal_round_cap = round_cap;
    // Time stands still unless a test advances it, which is what lets the work-time tests expect
    // exact milliseconds.
    o.clock = &clock_;
    c_ = Controller::New(o);
    auto ref = c_->EnsureSession(Background(), session::CreateOptions{});
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    ref_ = *ref;
  }
  // Looks the runtime up afresh on each call through ref_, so it is for use after Start() has set
  // that.
  std::shared_ptr<session::Session> Session() { return service_->Runtime(ref_.host_id, ref_.session_id)->Session(); }
  // The operation ids of the batches that carry a "goal/state" event.
  std::vector<std::string> GoalCommits() {
    std::vector<std::string> out;
    auto page = Session()->AcceptedPage(Background(), 0, 1000);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    if (!page.ok()) return out;
    for (const session::Commit& c : page->commits) {
      for (const session::Event& e : c.events) {
        // One entry for each matching event, in commit order, so back() is the operation that last
        // changed the goal. Several tests rely on that order.
        if (e.kind == "goal/state") out.push_back(c.operation_id);
      }
    }
    return out;
  }
  // For tests that expect a goal to exist. ASSERT macros need a void function, so a missing goal
  // is recorded with EXPECT and an empty view is returned, which lets the test go on without
  // dereferencing nothing.
  goal::View Current() {
    Result<std::optional<goal::View>> v = c_->GetGoal(Background());
    EXPECT_TRUE(v.ok() && v->has_value());
    return v.ok() && v->has_value() ? **v : goal::View{};
  }
  // The person's turn creates the goal.
  static goalRunner::Script Create(std::optional<uint64_t> limit) {
    // The limit is captured by value because the script outlives this call. No limit leaves the
    // goal bounded by the configured cap or budget alone.
    return [limit](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
      return b.owner->CreateGoal(ctx, goal::CreateRequest{"Write notes.md", limit}, b.authority).error();
    };
  }
  // Waits until the goal driver and the turn loop are both at rest.
  void Settle() {
    for (;;) {
      // The two are checked twice because each can wake the other: a turn that ends just after the
      // first wait may give the driver new work, and the driver may then start another turn. Only
      // a driver that is idle again, with still no turn running, counts as rest.
      c_->WaitGoalDriverIdleForTest();
      if (!c_->Running()) {
        c_->WaitGoalDriverIdleForTest();
        if (!c_->Running()) return;
      }
      std::this_thread::yield();
    }
  }
  // Polls with no deadline, so the condition must be one that the running driver is bound to
  // reach.
  void WaitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The operation ids of the work-time commits.
  std::vector<std::string> WorkCommits() {
    std::vector<std::string> out;
    for (const std::string& id : GoalCommits()) {
      if (HasPrefix(id, "goal-control:work-duration:")) out.push_back(id);
    }
    return out;
  }
  // A round that notes the goal's work time and completes the goal.
  goalRunner::Script NoteAndComplete(std::vector<int64_t>* seen) {
    // The pointer is kept in the script, so the vector must outlive the rounds that push to it.
    return [seen](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
      const goal::View v = **b.owner->GetGoal(ctx);
      // Read before the goal is completed and before this round's own time is committed, so the
      // value holds only the time of earlier turns.
      seen->push_back(v.work_duration_ms);
      // The reference names the revision just read; an update is made against that state of the
      // goal.
      tool::GoalUpdateRequest complete{goal::Ref{v.id, v.revision}, "complete", std::nullopt, {}, std::nullopt};
      return b.owner->UpdateGoal(ctx, complete, b.authority).error();
    };
  }

  // Declared first and so destroyed last: the controller holds a plain pointer to it.
  FakeClock clock_;
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<goalRunner> runner_ = std::make_shared<goalRunner>();
  std::shared_ptr<event::testing::Recorder> front_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  session::SessionRef ref_;
};

TEST_F(GoalDriverTest, ARoundRunsWithTheContinuationPromptAndCompletesTheGoal) {
  Start();
  std::vector<std::string> refusals;
  // The round tries three refused actions and then the permitted one. The messages are kept in a
  // vector and compared after the driver has come to rest.
  runner_->Set(Create(3), [&](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
    // The first dereference opens the Result, the second the optional. Both hold a value here
    // because a round runs only on an existing goal.
    const goal::View v = **b.owner->GetGoal(ctx);
    // A round may only complete or block its goal, with its own authority.
    refusals.push_back(
        b.owner->CreateGoal(ctx, goal::CreateRequest{"other", std::nullopt}, b.authority).error().Message());
    tool::GoalUpdateRequest pause{goal::Ref{v.id, v.revision}, "pause", std::nullopt, {}, std::nullopt};
    refusals.push_back(b.owner->UpdateGoal(ctx, pause, b.authority).error().Message());
    tool::GoalAuthority behind = b.authority;
    // The first round has number 1, so this authority claims round 0 and is refused as stale.
    behind.round -= 1;
    tool::GoalUpdateRequest complete{goal::Ref{v.id, v.revision}, "complete", std::nullopt, {}, std::nullopt};
    refusals.push_back(b.owner->UpdateGoal(ctx, complete, behind).error().Message());
    // The very request that was refused with the stale authority succeeds with the true one, still
    // at revision v.revision, so the refusals did not change the goal.
    return b.owner->UpdateGoal(ctx, complete, b.authority).error();
  });
  ASSERT_FALSE(c_->RunTurn(Background(), "set a goal"));
  Settle();

  const std::vector<std::string> inputs = runner_->Inputs();
  // The person's turn and a single round: the goal allows three, but completing it ends the run.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(HasPrefix(inputs[1],
                        "Continue making concrete progress on the current goal. Verify the work you perform.\n\n"
                        "<goal-round>\n"))
      << inputs[1];
  // The prompt tells the model where it stands: round 1 of the 3 that Create(3) allowed.
  EXPECT_NE(inputs[1].find("\"round\":1,\"maxGoalRounds\":3"), std::string::npos) << inputs[1];
  EXPECT_EQ(refusals, (std::vector<std::string>{"current execution is not allowed to perform this goal action",
                                                "current execution is not allowed to perform this goal action",
                                                "goal round authority is stale"}));
  const goal::View v = Current();
  EXPECT_EQ(v.phase, "complete");
  EXPECT_EQ(v.rounds_started, 1u);
  EXPECT_EQ(c_->GoalStatus(), "complete");
  // One durable change each: the creation, the admission with the round's
  // start, the completion, and the round's work time.
  const std::vector<std::string> commits = GoalCommits();
  ASSERT_EQ(commits.size(), 4u);
  EXPECT_EQ(commits[0], "goal:" + ref_.session_id + ":" + v.id + ":1:create");
  EXPECT_NE(commits[1].find("turn"), std::string::npos) << commits[1];
  // The number in the id goes from 1 to 2 although the admission was committed in between, so
  // starting a round does not use up a revision.
  EXPECT_EQ(commits[2], "goal:" + ref_.session_id + ":" + v.id + ":2:complete");
  EXPECT_TRUE(HasPrefix(commits[3], "goal-control:work-duration:")) << commits[3];
  // The fake clock never moved, yet the round counts as one millisecond, the least a span adds.
  // The person's turn adds nothing, since there was no goal when it began.
  EXPECT_EQ(v.work_duration_ms, 1);
}

TEST_F(GoalDriverTest, TheRoundLimitAndTheTokenBudgetBlockTheGoal) {
  struct row {
    int64_t budget;
    uint64_t limit;
    int64_t spent_per_round;
    uint64_t rounds;
    std::string code;
    std::string message;
  };
  // A budget of 0 sets no token limit, so the first row runs all its 3 rounds. The last row has
  // rounds to spare when its tokens run out, and only that one can go on after a resume.
  const std::vector<row> rows = {
      {0, 3, 0, 3, "round-limit", "the configured automatic goal round limit was reached"},
      // The budget is tested first: with both spent the block is the budget's.
      {20000000, 1, 20000000, 1, "resource-budget",
       "the configured goal token budget was reached (20000000/20000000 tokens)"},
      {20000000, 3, 20000000, 1, "resource-budget",
       "the configured goal token budget was reached (20000000/20000000 tokens)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code + " " + std::to_string(r.limit));
    // A fresh runner for each row, so that Inputs() counts this row's turns alone.
    runner_ = std::make_shared<goalRunner>();
    Start(r.budget);
    const int64_t spend = r.spent_per_round;
    // Sends a usage event through the controller's sink, the way by which the goal's tokens and
    // requests get counted. Each call reports one request, so the requests expected below equal
    // the rounds.
    auto use = [this](int64_t total) {
      event::Event e;
      e.kind = event::Kind::kUsage;
      auto u = std::make_shared<provider::Usage>();
      u->total_tokens = total;
      u->request_count = 1;
      e.usage = u;
      c_->Sink()->Emit(e);
    };
    runner_->Set(
        [&](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
          // A person's usage is not the goal's.
          use(999);
          // Create() returns a script, which is called here at once with this turn's own context
          // and authority.
          return Create(r.limit)(ctx, b);
        },
        [&](const Context&, const tool::GoalLifecycleBinding&) -> Error {
          use(spend);
          return Error();
        });
    ASSERT_FALSE(c_->RunTurn(Background(), "set a goal"));
    Settle();
    const goal::View v = Current();
    EXPECT_EQ(v.phase, "blocked");
    EXPECT_EQ(v.rounds_started, r.rounds);
    ASSERT_TRUE(v.blocked_reason);
    EXPECT_EQ(v.blocked_reason->code, r.code);
    EXPECT_EQ(v.blocked_reason->message, r.message);
    // One input more than the rounds, for the person's turn.
    EXPECT_EQ(runner_->Inputs().size(), r.rounds + 1);
    const GoalRuntimeView rt = c_->GoalRuntime();
    // For the budget rows this is 20000000 * 1. The 999 tokens of the person's turn would show
    // here if they were charged to the goal.
    EXPECT_EQ(rt.tokens_used, spend * static_cast<int64_t>(r.rounds));
    EXPECT_EQ(rt.requests_used, static_cast<int64_t>(r.rounds));
    // rfind with position 0 is a prefix test. The host writes the block itself, under an operation
    // id that carries the reason's code.
    EXPECT_EQ(GoalCommits().back().rfind("goal-control:" + r.code + ":", 0), 0u) << GoalCommits().back();
    // True for the last row only: limit 3 with 1 round run. In the row with limit 1 the rounds are
    // spent as well, so a resume would have none left.
    if (r.code == "resource-budget" && r.limit > r.rounds) {
      // Resuming adds one budget to the limit and keeps the count; the next
      // rounds run until the round limit.
      runner_->Set(nullptr, [](const Context&, const tool::GoalLifecycleBinding&) { return Error(); });
      ASSERT_TRUE(c_->ResumeGoal());
      // The budget once for the start and once for the extension: 20000000 * (1 + 1).
      EXPECT_EQ(c_->GoalRuntime().tokens_limit, 40000000);
      EXPECT_EQ(c_->GoalRuntime().budget_extensions, 1);
      // The resumed rounds run on the driver and not inside a call of this test, so the test polls
      // for the next block and then settles.
      WaitUntil([&] { return Current().phase == "blocked"; });
      Settle();
      EXPECT_EQ(Current().blocked_reason->code, "round-limit");
      EXPECT_EQ(Current().rounds_started, r.limit);
      // Rounds 2 and 3 spent nothing, so the count stays at the first round's 20000000, below the
      // new limit, and the round limit is what stops the goal.
      EXPECT_EQ(c_->GoalRuntime().tokens_used, 20000000);
    }
    // Closed before the iteration ends, because the scripts refer to its locals, and reset so that
    // TearDown does not close the controller a second time.
    c_->Close();
    c_.reset();
  }
}

// The configured round cap stops a goal that never ends (its rounds answer
// plainly), also one whose own limit is higher: the model cannot ask its way
// past the cap. A lower limit of the goal's own still stops it first. The
// stop is one warning notice, whose text is the line a run ends with;
// resuming a goal stopped at the cap allows as many rounds again.
TEST_F(GoalDriverTest, TheRoundCapStopsAGoalThatNeverEnds) {
  struct row {
    std::optional<uint64_t> own_limit;
    uint64_t rounds;
    std::string code;
    std::string notice;
    std::string line;
  };
  // The smaller of the cap and the goal's own limit wins: with a cap of 2, no limit and a limit of
  // 1000 both give 2 rounds, while a limit of 1 gives 1 and is reported with its own code and
  // line.
  const std::vector<row> rows = {
      {std::nullopt, 2, "round-cap", std::string(kGoalRoundCapNotice),
       "Goal stopped after 2 automatic rounds: the round cap was reached ([agent] max_goal_rounds = 2)."},
      {1000, 2, "round-cap", std::string(kGoalRoundCapNotice),
       "Goal stopped after 2 automatic rounds: the round cap was reached ([agent] max_goal_rounds = 2)."},
      {1, 1, "round-limit", std::string(kGoalRoundLimitNotice),
       "Goal stopped: it reached its own limit of 1 automatic rounds."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code + " " + std::to_string(r.own_limit.value_or(0)));
    runner_ = std::make_shared<goalRunner>();
    // A fresh recorder as well, so that the notices gathered below are this row's alone.
    front_ = std::make_shared<event::testing::Recorder>();
    Start(0, 2);
    runner_->Set(Create(r.own_limit), [](const Context&, const tool::GoalLifecycleBinding&) { return Error(); });
    // Empty as long as no limit has stopped the goal.
    EXPECT_EQ(c_->GoalLimitStop(), "");
    ASSERT_FALSE(c_->RunTurn(Background(), "keep going forever"));
    Settle();
    const goal::View v = Current();
    EXPECT_EQ(v.phase, "blocked");
    EXPECT_EQ(v.rounds_started, r.rounds);
    ASSERT_TRUE(v.blocked_reason);
    EXPECT_EQ(v.blocked_reason->code, r.code);
    EXPECT_EQ(runner_->Inputs().size(), r.rounds + 1);
    EXPECT_EQ(c_->GoalLimitStop(), r.line);
    std::vector<std::string> stops;
    for (const event::Event& e : front_->Events()) {
      if (e.kind == event::Kind::kNotice && HasPrefix(e.code, "goal_")) stops.push_back(e.code + ": " + e.text);
    }
    // Comparing the whole vector also proves that the stop was announced once and not once per
    // check.
    EXPECT_EQ(stops, std::vector<std::string>{r.notice + ": " + r.line});
    if (r.code == "round-cap") {
      // Going on past the cap: as many rounds again, then the cap stops it.
      ASSERT_TRUE(c_->ResumeGoal());
      WaitUntil([&] { return Current().phase == "blocked"; });
      Settle();
      EXPECT_EQ(Current().blocked_reason->code, "round-cap");
      // 2 rounds before the resume and 2 after it. The count goes on and does not restart, and
      // with the person's turn that makes 5 inputs.
      EXPECT_EQ(Current().rounds_started, 4u);
      EXPECT_EQ(runner_->Inputs().size(), 5u);
      // The line gives all 4 rounds run, while the configured cap in it is still 2.
      EXPECT_EQ(c_->GoalLimitStop(),
                "Goal stopped after 4 automatic rounds: the round cap was reached ([agent] max_goal_rounds = 2).");
    }
    c_->Close();
    c_.reset();
  }
}

TEST_F(GoalDriverTest, ACancelledRoundPausesTheGoalAndAFailedOneDisarmsIt) {
  enum endKind { kCancel, kProviderError, kThrow };
  for (const endKind end : {kCancel, kProviderError, kThrow}) {
    const bool cancel = end == kCancel;
    SCOPED_TRACE(end);
    runner_ = std::make_shared<goalRunner>();
    Start();
    latch in_round;
    // The goal has no limit and the controller no cap or budget, so only the way the round ends
    // can stop it.
    runner_->Set(Create(std::nullopt), [&](const Context& ctx, const tool::GoalLifecycleBinding&) -> Error {
      if (end == kProviderError) return Error::New("provider: HTTP 500");
      // A round body that throws ends like a failed one.
      if (end == kThrow) throw std::runtime_error("boom");
      // Only the cancel case gets here: the round reports that it has begun and then blocks until
      // its context ends.
      in_round.Raise();
      ctx.Wait();
      return ctx.Err();
    });
    // RunTurn stays with the goal through its rounds, so it needs its own thread for the test to
    // cancel meanwhile. It returns no error in any of the three cases; how the round ended is read
    // from the goal.
    std::thread run([&] { EXPECT_FALSE(c_->RunTurn(Background(), "set a goal")); });
    if (cancel) {
      // Cancelling earlier could hit the person's turn, which still has to create the goal.
      in_round.Wait();
      c_->Cancel();
    }
    run.join();
    Settle();
    const goal::View v = Current();
    // The person's turn and one round: none of the three endings is followed by another attempt.
    ASSERT_EQ(runner_->Inputs().size(), 2u);
    if (cancel) {
      EXPECT_EQ(v.phase, "paused");
      // Revision 1 is the creation and 2 the pause; the start of the round between them raised
      // nothing.
      EXPECT_EQ(v.revision, 2u);
      EXPECT_EQ(GoalCommits().back().rfind("goal-control:cancelled-goal-round:", 0), 0u) << GoalCommits().back();
    } else {
      // The phase stays "active" after a failure. It is the activation that says the driver will
      // not go on, so the phase alone does not tell whether a goal is running. An exception gives
      // the same stop reason as a returned error.
      EXPECT_EQ(v.phase, "active");
      EXPECT_EQ(v.activation, "disarmed");
      EXPECT_EQ(v.stop_reason, "model-error");
      EXPECT_EQ(c_->GoalStatus(), "stopped");
      // The person's next turn is framed by the goal waiting for recovery.
      runner_->Set(nullptr, nullptr);
      ASSERT_FALSE(c_->RunTurn(Background(), "go on"));
      const std::string framed = runner_->Inputs().back();
      EXPECT_TRUE(HasPrefix(framed, "An existing long-running goal is waiting for recovery.")) << framed;
      EXPECT_NE(framed.find("\"stopReason\":\"model-error\"}\n</goal-recovery>"), std::string::npos) << framed;
      // The person's own words come last, after the framing, and are unchanged.
      EXPECT_TRUE(HasSuffix(framed, "explicit host UI or command.\n\ngo on")) << framed;
    }
    c_->Close();
    c_.reset();
  }
}

TEST_F(GoalDriverTest, ClearingTheGoalDuringARoundCancelsItAndCommitsNoGoal) {
  Start();
  latch in_round;
  runner_->Set(Create(3), [&](const Context& ctx, const tool::GoalLifecycleBinding&) -> Error {
    in_round.Raise();
    ctx.Wait();
    return ctx.Err();
  });
  std::thread run([&] { EXPECT_FALSE(c_->RunTurn(Background(), "set a goal")); });
  in_round.Wait();
  // The round is blocked on its context, so the join below can return only because clearing the
  // goal cancels that context.
  c_->ClearGoal();
  run.join();
  Settle();
  EXPECT_EQ(runner_->Inputs().size(), 2u);
  Result<std::optional<goal::View>> v = c_->GetGoal(Background());
  ASSERT_TRUE(v.ok());
  // No goal is a successful result with an empty optional and not an error.
  EXPECT_FALSE(v->has_value());
  EXPECT_EQ(c_->GoalStatus(), "stopped");
  // The clear is the last goal commit: the cancelled round adds neither a pause nor its work time
  // after it.
  EXPECT_EQ(GoalCommits().back().rfind("goal-control:clear:", 0), 0u) << GoalCommits().back();
}

TEST_F(GoalDriverTest, TheHostsGoalOperations) {
  Start();
  // No goal: nothing to write.
  const size_t before = GoalCommits().size();
  // A blank objective while there is no goal succeeds and writes nothing.
  ASSERT_FALSE(c_->SetGoalDurable("  "));
  EXPECT_EQ(GoalCommits().size(), before);
  EXPECT_EQ(c_->EditGoalDurable("x", std::nullopt).Message(), "no goal is available to edit");
  // A set goal runs; the same objective again changes nothing.
  runner_->Set(nullptr, [](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
    const goal::View v = **b.owner->GetGoal(ctx);
    tool::GoalUpdateRequest done{goal::Ref{v.id, v.revision}, "complete", std::nullopt, {}, std::nullopt};
    return b.owner->UpdateGoal(ctx, done, b.authority).error();
  });
  // The objective is trimmed before it is stored. Setting a goal arms it but starts no round by
  // itself, so the commit counts below are exact even though the round script would complete the
  // goal.
  ASSERT_FALSE(c_->SetGoalDurable(" ship it "));
  EXPECT_EQ(c_->Goal(), "ship it");
  EXPECT_EQ(c_->GoalStatus(), "running");
  // Kept to show further down that a different objective makes a new goal instead of editing this
  // one.
  const std::string id = Current().id;
  EXPECT_EQ(GoalCommits().size(), before + 1);
  EXPECT_EQ(GoalCommits().back().rfind("goal-control:set:", 0), 0u);
  ASSERT_FALSE(c_->SetGoalDurable("ship it"));
  EXPECT_EQ(GoalCommits().size(), before + 1);
  // Paused: the status is "stopped"; a tool may not resume it.
  ASSERT_TRUE(c_->PauseGoal());
  EXPECT_EQ(c_->GoalStatus(), "stopped");
  EXPECT_EQ(Current().phase, "paused");
  // False because the goal is already paused and there is nothing to change.
  EXPECT_FALSE(c_->PauseGoal());
  // The composer's goal goes the same way.
  Result<std::vector<std::string>> profile = c_->ApplyComposerProfile(false, "workspace-write", "ship that");
  ASSERT_TRUE(profile.ok()) << profile.error().Message();
  EXPECT_EQ(c_->Goal(), "ship that");
  EXPECT_NE(Current().id, id);
  // The goal command's resume and edit go on to run the driver.
  ASSERT_TRUE(c_->PauseGoal());
  // An edit works on a paused goal and leaves it paused; the resume below is what sets the rounds
  // going.
  ASSERT_FALSE(c_->EditGoalDurable("ship those", 2));
  EXPECT_EQ(Current().max_goal_rounds, std::optional<uint64_t>(2));
  ASSERT_TRUE(c_->ResumeGoal());
  WaitUntil([&] { return Current().phase == "complete"; });
  Settle();
  EXPECT_EQ(Current().objective, "ship those");
}

TEST_F(GoalDriverTest, AToolResumeOfAPausedGoalAndAnUnknownActionAreRefused) {
  Start();
  std::vector<std::string> errors;
  runner_->Set(
      [&](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
        Result<goal::View> v = b.owner->CreateGoal(ctx, goal::CreateRequest{"Write notes.md", 2}, b.authority);
        if (!v.ok()) return v.error();
        tool::GoalUpdateRequest req{goal::Ref{v->id, v->revision}, "pause", std::nullopt, {}, std::nullopt};
        Result<goal::View> paused = b.owner->UpdateGoal(ctx, req, b.authority);
        if (!paused.ok()) return paused.error();
        // The pause raised the revision. With the old one the next request could be refused for
        // being out of date and would not show that the resume itself is refused.
        req.ref.revision = paused->revision;
        req.action = "resume";
        errors.push_back(b.owner->UpdateGoal(ctx, req, b.authority).error().Message());
        req.action = "clear";
        errors.push_back(b.owner->UpdateGoal(ctx, req, b.authority).error().Message());
        // Another activity's authority is refused.
        tool::GoalAuthority old = b.authority;
        // Shifts the id to another activity while all other fields stay valid, so the mismatch
        // alone causes the refusal.
        old.activity_id -= 1;
        errors.push_back(b.owner->CreateGoal(ctx, goal::CreateRequest{"other", std::nullopt}, old).error().Message());
        return Error();
      },
      nullptr);
  ASSERT_FALSE(c_->RunTurn(Background(), "set a goal"));
  Settle();
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "a user-paused goal must be resumed through an explicit UI or command action",
                        "unsupported goal action \"clear\"", "goal authority no longer matches the active runtime"}));
  // Only the person's turn ran: a paused goal gets no round although its limit allows two.
  EXPECT_EQ(runner_->Inputs().size(), 1u);
  EXPECT_EQ(Current().phase, "paused");
}

TEST_F(GoalDriverTest, ALoadErrorRefusesEveryChange) {
  Start();
  std::shared_ptr<session::Runtime> rt = service_->Runtime(ref_.host_id, ref_.session_id);
  // The in-memory machine's document is not the lifecycle's.
  ASSERT_FALSE(c_->appendDomainState("goal/state", R"({"schemaVersion":1,"goal":"x"})", "goal-update"));
  // Installs the lifecycle again so that it loads the document just stored. That document has
  // schemaVersion 1 and the error speaks of version 0, so schemaVersion is not what the lifecycle
  // reads as its version.
  c_->installGoalLifecycle(rt);
  std::string created;
  runner_->Set(
      [&](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
        // The turn itself still runs with a binding; it is the change to the goal that is refused,
        // with the load error inside the message.
        created = b.owner->CreateGoal(ctx, goal::CreateRequest{"x", std::nullopt}, b.authority).error().Message();
        return Error();
      },
      nullptr);
  // The run reports the goal it cannot read.
  EXPECT_EQ(c_->RunTurn(Background(), "set a goal").Message(), "unsupported goal state version 0");
  EXPECT_EQ(created, "goal lifecycle is unavailable: unsupported goal state version 0");
  // The host's way of setting a goal is refused too, so the unreadable document is not
  // overwritten.
  EXPECT_EQ(c_->SetGoalDurable("y").Message(), "unsupported goal state version 0");
  EXPECT_EQ(c_->GoalStatus(), "stopped");
}

TEST_F(GoalDriverTest, ARebuiltControllerInheritsTheGoalsCountersWithoutOverflow) {
  Start(1000);
  // Round 1 spends 1000 of 1000 tokens and the budget blocks the goal. The resume raises the limit
  // to 2000, round 2 spends nothing, and the goal's own limit of 2 rounds then blocks it. This
  // leaves a used count and an extension to inherit.
  runner_->Set(Create(2), [&](const Context&, const tool::GoalLifecycleBinding& b) -> Error {
    // The first round spends the whole budget; the one after the resume
    // spends nothing.
    if (b.authority.round == 1) {
      event::Event e;
      e.kind = event::Kind::kUsage;
      auto u = std::make_shared<provider::Usage>();
      u->total_tokens = 1000;
      e.usage = u;
      c_->Sink()->Emit(e);
    }
    return Error();
  });
  ASSERT_FALSE(c_->RunTurn(Background(), "set a goal"));
  Settle();
  ASSERT_EQ(Current().blocked_reason->code, "resource-budget");
  ASSERT_TRUE(c_->ResumeGoal());
  WaitUntil([&] { return Current().phase == "blocked"; });
  Settle();
  ASSERT_EQ(Current().blocked_reason->code, "round-limit");
  ASSERT_EQ(c_->GoalRuntime().budget_extensions, 1);

  // A budget of 2^62 for two slices saturates instead of wrapping negative.
  Options o;
  o.sink = front_;
  o.runner = runner_;
  o.session_service = service_;
  o.exclusive_session = true;
  // One slice plus one inherited extension is 2 * 2^62 = 2^63, one more than the largest int64_t.
  o.goal_token_budget = int64_t{1} << 62;
  auto p = tw::testing::ScriptedChatProvider(server_.url());
  ASSERT_TRUE(p.ok());
  o.executor = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr,
                                 agent::AgentOptions{});
  ASSERT_FALSE(c_->Snapshot());
  std::shared_ptr<Controller> fresh = Controller::New(o);
  // The second controller opens the same session through the same service, while the first one
  // still exists to hand over its counters.
  Result<session::SessionRef> opened = fresh->OpenSessionFromService(Background(), service_, ref_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // The tokens used and the extension come from the old controller, but the limit is worked out
  // from the new controller's own budget.
  ASSERT_FALSE(fresh->InheritLifecycleFrom(c_));
  const GoalRuntimeView rt = fresh->GoalRuntime();
  EXPECT_EQ(rt.tokens_used, 1000);
  EXPECT_EQ(rt.budget_extensions, 1);
  EXPECT_EQ(rt.tokens_limit, INT64_MAX);
  EXPECT_EQ(fresh->Turn(), c_->Turn());
  // TearDown closes only c_, so this controller has to be closed here.
  fresh->Close();
}

TEST_F(GoalDriverTest, QueuedUserWorkStartsNoRoundAndTheGoalStaysArmed) {
  Start();
  runner_->Set(
      [&](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
        // TW_TRY returns the error from the script if the step fails, which would then show as a
        // failed turn. The goal must exist before the inbox gets its entry, so that the driver
        // meets both at the end of this turn.
        TW_TRY(Create(std::nullopt)(ctx, b));
        // A follow-up waits in the paused inbox.
        TW_TRY(c_->SetInboxPaused(true));
        InboxRequest r;
        r.Display = r.Raw = r.Submit = "later";
        return c_->EnqueueInbox(r).error();
      },
      [](const Context&, const tool::GoalLifecycleBinding&) { return Error::New("no round may start"); });
  // The goal stays armed and no round can end it, so RunTurn would go on waiting; a context that
  // can be cancelled is the way out.
  auto [ctx, cancel] = WithCancel(Background());
  latch returned;
  Error run_err;
  // Runs apart from the test because it does not return until cancel() is called. run_err is read
  // only after the join, so the two threads do not touch it together.
  std::thread run([&] {
    run_err = c_->RunTurn(ctx, "set a goal");
    returned.Raise();
  });
  // The run waits for the armed goal; the driver starts no round.
  WaitUntil([&] { return runner_->Inputs().size() == 1 && !c_->Running(); });
  Settle();
  EXPECT_EQ(runner_->Inputs().size(), 1u);
  EXPECT_EQ(c_->GoalStatus(), "running");
  // No round was even admitted, which is more than the runner having seen no input.
  EXPECT_EQ(Current().rounds_started, 0u);
  // Ending the run's context ends its wait.
  cancel();
  returned.Wait();
  run.join();
  // Ending the caller's context is reported as an error, unlike a round ended through the
  // controller's Cancel(), after which RunTurn returns none.
  EXPECT_TRUE(Is(run_err, kErrCanceled)) << run_err.Message();
  EXPECT_EQ(runner_->Inputs().size(), 1u);
}

TEST_F(GoalDriverTest, InputAnotherStoreQueuedJustBeforeTheAttemptStartsNoRound) {
  Start();
  runner_->Set(nullptr,
               [](const Context&, const tool::GoalLifecycleBinding&) { return Error::New("no round may start"); });
  ASSERT_FALSE(c_->SetGoalDurable("ship it"));
  Settle();
  // Checked here so that the empty list at the end says something about the edit and not about the
  // setting of the goal.
  ASSERT_TRUE(runner_->Inputs().empty());
  // Another process's store on the same inbox queues a prompt (in its paused
  // inbox, so that nothing dispatches it); the controller's own store hears
  // nothing of it.
  Result<std::string> dir = service_->SessionDir(Background(), ref_.host_id, ref_.session_id);
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // Opened with the session's id on the "inbox" folder of its directory, so both stores work on
  // the same files.
  auto other = sessioninbox::Store::OpenAt("session-id:" + ref_.session_id, JoinPath(*dir, "inbox"), 0, 0, 0);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  ASSERT_FALSE((*other)->SetPaused(true));
  sessioninbox::EnqueueRequest r;
  r.Envelope.display_text = "later";
  ASSERT_TRUE((*other)->Enqueue(r).ok());
  (*other)->Close();
  // The edit of the armed goal kicks the driver, which starts no round.
  ASSERT_FALSE(c_->EditGoalDurable("ship it now", std::nullopt));
  Settle();
  // The controller's store got no signal, so the driver can know of the entry only by looking at
  // the stored inbox when it makes its attempt.
  EXPECT_TRUE(runner_->Inputs().empty());
  // A second proof: the round script returns an error, and a failed round would have left the
  // status at "stopped".
  EXPECT_EQ(c_->GoalStatus(), "running");
  EXPECT_EQ(Current().rounds_started, 0u);
}

TEST_F(GoalDriverTest, APublishedSessionRestoresTheGoalMachineOrIsRefused) {
  Start();
  // A copy, since the session is opened again by a controller that did not come from Start().
  const session::SessionRef ref = ref_;
  ASSERT_FALSE(c_->appendDomainState("goal/state", R"({"schemaVersion":2})", "goal-update"));
  // The first controller held the session exclusively and must let it go before the next one can
  // open it.
  c_->Close();
  Options o;
  o.sink = front_;
  o.runner = runner_;
  o.executor = agent_;
  o.session_service = service_;
  o.exclusive_session = true;
  c_ = Controller::New(o);
  Result<session::SessionRef> opened = c_->OpenSession(Background(), ref);
  // The goal document is checked while the session is opened, so a schema that cannot be restored
  // fails the whole opening and not a later goal call.
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "restore v3 goal state: unsupported goal schema: 2");
}

TEST_F(GoalDriverTest, WithoutAnExclusiveSessionTheGoalLivesInMemory) {
  Options o;
  o.sink = front_;
  o.runner = runner_;
  o.goal_token_budget = 1000;
  // Start() is not used: without a session service there is no session to ensure, and ref_ stays
  // empty.
  c_ = Controller::New(o);
  ASSERT_FALSE(c_->SetGoalDurable("  ship it "));
  EXPECT_EQ(c_->Goal(), "ship it");
  EXPECT_EQ(c_->GoalStatus(), "running");
  EXPECT_EQ(c_->GoalRuntime().tokens_limit, 1000);
  ASSERT_TRUE(c_->PauseGoal());
  // A paused goal in memory reports "blocked" with the cause "manual", where a goal kept in a
  // session reports "stopped".
  EXPECT_EQ(c_->GoalStatus(), "blocked");
  EXPECT_EQ(c_->GoalRuntime().stop_cause, "manual");
  std::string last_notice;
  for (const event::Event& e : front_->Events()) {
    // Overwritten on each notice, so the text left after the loop is that of the latest one.
    if (e.kind == event::Kind::kNotice) last_notice = e.text;
  }
  EXPECT_EQ(last_notice, "goal paused \u2014 /goal resume continues it");
  ASSERT_TRUE(c_->ResumeGoal());
  EXPECT_EQ(c_->GoalStatus(), "running");
  // Editing in place needs the stored goal. In memory, setting, pausing, resuming and clearing
  // work and this does not.
  EXPECT_EQ(c_->EditGoalDurable("x", std::nullopt).Message(), "editing a goal in place requires a linear v3 session");
  c_->ClearGoal();
  EXPECT_EQ(c_->Goal(), "");
  EXPECT_EQ(c_->GoalStatus(), "stopped");
}

TEST_F(GoalDriverTest, WorkTimeAddsWholeMillisecondsOfTurnsOnTheArmedGoal) {
  Start();
  // Captured by reference, so the loop below sets how far the clock moves in the next person's
  // turn.
  Duration turn{};
  std::vector<int64_t> seen;
  runner_->Set(
      [&](const Context&, const tool::GoalLifecycleBinding&) -> Error {
        clock_.Advance(turn);
        return Error();
      },
      NoteAndComplete(&seen));
  // Each person's turn runs on a fresh goal; its round sees the turn's time.
  for (Duration d : {Duration(std::chrono::microseconds(400)), Duration(std::chrono::microseconds(1'999'900))}) {
    // The goal of the first pass is complete by the second, so the same objective makes a new goal
    // here, whereas on a live goal it would change nothing.
    ASSERT_FALSE(c_->SetGoalDurable("Ship It"));
    turn = d;
    ASSERT_FALSE(c_->RunTurn(Background(), "work"));
    Settle();
  }
  // 400 microseconds are less than a millisecond and count as 1; 1999900 microseconds are 1999.9
  // ms and are cut down to 1999, not rounded up.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 1999}));
  // The last round took no time and still adds one millisecond.
  EXPECT_EQ(Current().phase, "complete");
  // 1999 from the person's turn and 1 from the round.
  EXPECT_EQ(Current().work_duration_ms, 2000);
  // Two goals, each with one commit for the person's turn and one for its round.
  EXPECT_EQ(WorkCommits().size(), 4u);
  // A complete goal opens no span.
  ASSERT_FALSE(c_->RunTurn(Background(), "more"));
  Settle();
  EXPECT_EQ(Current().work_duration_ms, 2000);
  EXPECT_EQ(WorkCommits().size(), 4u);
}

TEST_F(GoalDriverTest, WorkTimeGoesOnlyToTheGoalTheTurnBeganOn) {
  Start();
  // A hook that runs inside the person's turn after the clock has moved, so that the goal changes
  // while its span is open.
  std::function<void()> during;
  std::vector<int64_t> seen;
  runner_->Set(
      [&](const Context&, const tool::GoalLifecycleBinding&) -> Error {
        clock_.Advance(std::chrono::milliseconds(5));
        if (during) during();
        return Error();
      },
      NoteAndComplete(&seen));

  // Paused by the person during the turn: the goal still receives the time.
  ASSERT_FALSE(c_->SetGoalDurable("Ship It"));
  during = [&] { EXPECT_TRUE(c_->PauseGoal()); };
  ASSERT_FALSE(c_->RunTurn(Background(), "work"));
  Settle();
  EXPECT_EQ(Current().phase, "paused");
  // The span was opened on the armed goal at the start of the turn, and a pause keeps the goal's
  // identity, so the 5 ms still reach it.
  EXPECT_EQ(Current().work_duration_ms, 5);
  EXPECT_EQ(WorkCommits().size(), 1u);
  // A turn that starts on a paused goal adds nothing.
  during = nullptr;
  ASSERT_FALSE(c_->RunTurn(Background(), "work"));
  Settle();
  // Whether time counts is settled when the turn begins: the clock moved 5 ms again, but the goal
  // was paused from the start.
  EXPECT_EQ(Current().work_duration_ms, 5);
  EXPECT_EQ(WorkCommits().size(), 1u);

  // Replaced during the turn: the new goal receives nothing from it (its own
  // round then adds its millisecond).
  ASSERT_FALSE(c_->SetGoalDurable("First"));
  during = [&] { EXPECT_FALSE(c_->SetGoalDurable("Second")); };
  ASSERT_FALSE(c_->RunTurn(Background(), "work"));
  Settle();
  // The round ran on "Second" and saw 0: the turn's 5 ms belonged to "First" and were not handed
  // on.
  EXPECT_EQ(seen, (std::vector<int64_t>{0}));
  EXPECT_EQ(Current().objective, "Second");
  EXPECT_EQ(Current().work_duration_ms, 1);
  // The commit from the paused goal and the one from the round on "Second"; the replaced goal got
  // none.
  EXPECT_EQ(WorkCommits().size(), 2u);

  // Cleared during the turn: nothing is added.
  ASSERT_FALSE(c_->SetGoalDurable("Third"));
  during = [&] { c_->ClearGoal(); };
  ASSERT_FALSE(c_->RunTurn(Background(), "work"));
  Settle();
  Result<std::optional<goal::View>> none = c_->GetGoal(Background());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Still the two from before, since the cleared goal was gone when the turn's time was to be
  // added.
  EXPECT_EQ(WorkCommits().size(), 2u);
}

TEST_F(GoalDriverTest, PlanModeStoresOnlyAChange) {
  Start();
  // Pairs each "plan/state" event's operation id with its payload, in commit order, so the tests
  // below can tell a repeated switch from a stored change.
  const auto plan_events = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    auto page = Session()->AcceptedPage(Background(), 0, 1000);
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return out;
    for (const session::Commit& commit : page->commits) {
      for (const session::Event& e : commit.events) {
        if (e.kind == "plan/state") out.emplace_back(commit.operation_id, e.payload.str());
      }
    }
    return out;
  };
  c_->SetPlanMode(true);
  // The same value again, which must leave the log with one event.
  c_->SetPlanMode(true);
  EXPECT_TRUE(c_->PlanMode());
  std::vector<std::pair<std::string, std::string>> events = plan_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(HasPrefix(events[0].first, "domain:plan/state:mode:")) << events[0].first;
  EXPECT_EQ(events[0].second, R"({"enabled":true})");

  // Setting a goal with the command switches plan mode off, stored once more.
  runner_->Set(
      [&](const Context& ctx, const tool::GoalLifecycleBinding& b) -> Error {
        const goal::View v = **b.owner->GetGoal(ctx);
        tool::GoalUpdateRequest complete{goal::Ref{v.id, v.revision}, "complete", std::nullopt, {}, std::nullopt};
        return b.owner->UpdateGoal(ctx, complete, b.authority).error();
      },
      nullptr);
  // The command only hands the turn over, so Settle() has to follow before anything is read. The
  // turn it starts is not a goal round and runs the first script, which completes the goal at
  // once; no round follows.
  c_->SubmitDisplayWithResult("/goal   Ship It  ", "/goal   Ship It  ");
  Settle();
  EXPECT_FALSE(c_->PlanMode());
  events = plan_events();
  // One event more: switching plan mode off went through the same stored switch as SetPlanMode().
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, R"({"enabled":false})");
  const std::vector<std::string> inputs = runner_->Inputs();
  ASSERT_FALSE(inputs.empty());
  EXPECT_NE(inputs[0].find("Start pursuing the active goal now."), std::string::npos) << inputs[0];
  EXPECT_EQ(Current().objective, "Ship It");
}

TEST_F(GoalDriverTest, AFailedPlanModeAppendIsLoggedAndTheSwitchHolds) {
  Start();
  // Closing the session under the controller makes the append that follows fail.
  ASSERT_FALSE(Session()->Close(Background()));
  auto capture = std::make_shared<log::CaptureSink>();
  std::shared_ptr<log::Sink> previous = log::SetSink(capture);
  c_->SetPlanMode(true);
  // Log sinks are set for the whole process, so the former one is put back right after the call,
  // before any check; the capture then holds little more than this call's entries.
  log::SetSink(previous);
  // The switch in memory is not undone when storing it fails. The failure is only a warning in the
  // log, which must carry the error under "err".
  EXPECT_TRUE(c_->PlanMode());
  bool logged = false;
  for (const log::Entry& e : capture->Entries()) {
    if (e.message == "controller: append plan mode event" && e.level == log::Level::kWarn) {
      logged = e.AttrText("err").has_value();
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(GoalDriverTest, AComposerProfileSwitchesPlanModeThroughTheStoredSwitch) {
  Start();
  const auto plan_payloads = [&] {
    std::vector<std::string> out;
    auto page = Session()->AcceptedPage(Background(), 0, 1000);
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return out;
    for (const session::Commit& commit : page->commits) {
      for (const session::Event& e : commit.events) {
        if (e.kind == "plan/state") out.push_back(e.payload.str());
      }
    }
    return out;
  };
  ASSERT_TRUE(c_->ApplyComposerProfile(true, "workspace-write", "").ok());
  // An identical profile succeeds again but stores no second event.
  ASSERT_TRUE(c_->ApplyComposerProfile(true, "workspace-write", "").ok());
  EXPECT_TRUE(c_->PlanMode());
  EXPECT_EQ(plan_payloads(), (std::vector<std::string>{R"({"enabled":true})"}));
  // A refused profile leaves the switch alone.
  EXPECT_FALSE(c_->ApplyComposerProfile(false, "plan", "").ok());
  // The refused profile asked for plan mode off, so a switch made before the check would show here
  // as false.
  EXPECT_TRUE(c_->PlanMode());
  ASSERT_TRUE(c_->ApplyComposerProfile(false, "workspace-write", "").ok());
  EXPECT_FALSE(c_->PlanMode());
  // Three accepted profiles, two stored changes: neither the repeat nor the refused one left an
  // event.
  EXPECT_EQ(plan_payloads(), (std::vector<std::string>{R"({"enabled":true})", R"({"enabled":false})"}));
}

}  // namespace
}  // namespace tw::control
