// The goal driver: whenever the controller may have fallen idle, it starts
// the next automatic round of an "active", "armed" goal. A round is
// reserved against the idle runtime state the driver saw, the session is
// made durable, and the round is admitted in the goal lifecycle in the same
// step in which its turn starts. The end of the round decides the goal's
// fate: it stays armed (the driver is kicked again), it is paused after a
// person's cancel, or it is disarmed after a failure. Also the host's own
// durable goal changes, disarming, the goal authorities of turns and the
// wait of synchronous runs for the goal's end.

#include "agent/agent.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "goal/machine.h"
#include "goal/prompts.h"
#include "provider/usage.h"
#include "session/errors.h"
#include "session/runtime.h"
#include "session/session.h"
#include "sessioninbox/store.h"
#include "tool/bindings.h"
#include "tool/tool.h"

namespace tw::control {

const Error kErrGoalBudgetReached = Error::Sentinel("the goal token budget was reached");

namespace {

Error staleError(std::string message) {
  return goal::Error{"GOAL_STALE_REVISION", std::move(message)}.ToError();
}

}  // namespace

struct Controller::goalEligibility {
  std::optional<goal::View> view;
  std::shared_ptr<session::Runtime> runtime;
  session::RuntimeSnapshot snapshot;
  bool ok = false;
};

// --- The driver.

void Controller::kickGoalDriver() {
  std::shared_ptr<Controller> self = weak_from_this().lock();
  if (!self) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::lock_guard driver(goal_driver_mu_);
    // The running task looks again before it ends.
    if (goal_driver_pending_) return;
    goal_driver_pending_ = true;
    goal_driver_wg_.Add();
  }
  GoProcessThread([self = std::move(self)]() mutable {
    self->runGoalDriverTask();
    self.reset();
  });
}

void Controller::runGoalDriverTask() {
  bool started = false;
  try {
    started = driveOneGoalRound();
  } catch (const std::exception& ex) {
    log::Warn("controller: goal driver attempt", {{"err", ex.what()}});
  }
  bool again = false;
  {
    std::lock_guard lock(goal_driver_mu_);
    goal_driver_pending_ = false;
    // A round that already finished found the driver pending: its kick was
    // absorbed, so this task makes it.
    again = started && !goal_driver_active_;
  }
  if (again) kickGoalDriver();
  // Only now: the count never touches zero between a task and its successor.
  goal_driver_wg_.Done();
}

void Controller::WaitGoalDriverIdleForTest() {
  goal_driver_wg_.Wait();
}

// The person's input waiting in the durable inbox comes before any round;
// an inbox that cannot be written counts as waiting input too. What another
// store or process queued is seen: the snapshot is the manifest on disk,
// read again whenever the file is not the one the store last read.
bool Controller::pendingInboxWork() {
  std::shared_ptr<sessioninbox::Store> store = inboxStore();
  if (!store) return false;
  const sessioninbox::InboxSnapshot snapshot = store->CurrentSnapshot();
  if (snapshot.readonly) return true;
  for (const sessioninbox::InboxItemMeta& item : snapshot.items) {
    if (item.state == "queued" || item.state == "blocked" || item.state == "uncertain" ||
        item.state == "steer_accepted") {
      return true;
    }
  }
  return false;
}

Controller::goalEligibility Controller::goalRoundEligibility() {
  goalEligibility e;
  if (!PendingPromptIdentities().empty()) return e;
  if (hasPendingUserWork() || pendingInboxWork()) return e;
  {
    std::lock_guard lock(mu_);
    const std::string& phase = turns_.phase;
    if (phase == "running" || phase == "cancelling" || phase == "finalizing" || phase == "recovery_required") return e;
    if (rotating_ || closed_ || turns_.cancelRequested || maintenance_ || !queued_turns_.empty()) return e;
  }
  auto [view, err] = goalLifecycleView();
  if (err || !goal::ActiveAndArmed(view)) return e;
  binding b = v3Binding();
  if (!b.exclusive || !b.runtime) return e;
  session::RuntimeSnapshot snapshot = b.runtime->activitySnapshot();
  if (snapshot.phase != session::kPhaseIdle) return e;
  e.view = std::move(view);
  e.runtime = b.runtime;
  e.snapshot = std::move(snapshot);
  e.ok = true;
  return e;
}

bool Controller::driveOneGoalRound() {
  goalEligibility seen = goalRoundEligibility();
  if (!seen.ok) return false;
  const goal::Ref ref{seen.view->id, seen.view->revision};
  // The budget is tested before the round limit, the goal's own limit
  // before the configured cap.
  if (auto [used, limit, reached] = goalResourceBudget(); reached) {
    const std::string message = Sprintf("the configured goal token budget was reached (%d/%d tokens)", used, limit);
    stopGoalAtLimit(ref, goal::BlockReason{"resource-budget", message}, kGoalTokenBudgetNotice,
                    Sprintf("Goal stopped: its token budget was reached (%d of %d tokens; [agent] goal_token_budget).",
                            used, limit));
    return false;
  }
  const uint64_t rounds = seen.view->rounds_started;
  if (seen.view->max_goal_rounds && rounds >= *seen.view->max_goal_rounds) {
    stopGoalAtLimit(ref, goal::BlockReason{"round-limit", "the configured automatic goal round limit was reached"},
                    kGoalRoundLimitNotice,
                    Sprintf("Goal stopped: it reached its own limit of %d automatic rounds.", rounds));
    return false;
  }
  uint64_t cap_limit = 0;
  {
    std::lock_guard lock(goal_resource_mu_);
    cap_limit = goal_round_cap_ > 0 ? goal_round_cap_limit_ : 0;
  }
  if (cap_limit > 0 && rounds >= cap_limit) {
    stopGoalAtLimit(
        ref, goal::BlockReason{"round-cap", Sprintf("the automatic goal round cap was reached (%d rounds)", rounds)},
        kGoalRoundCapNotice,
        Sprintf("Goal stopped after %d automatic rounds: the round cap was reached ([agent] max_goal_rounds = %d).",
                rounds, goal_round_cap_));
    return false;
  }
  auto reservation = std::make_shared<goalRoundReservation>();
  reservation->session_id = seen.snapshot.ref.session_id;
  reservation->runtime_epoch = seen.snapshot.epoch;
  reservation->idle_activity_revision = seen.snapshot.activity_revision;
  reservation->goal = ref;
  reservation->round = seen.view->rounds_started + 1;
  // Everything before the round is durable before the round starts.
  const Context ctx = goal_driver_ctx_;
  if (session::DurableResult d = seen.runtime->Session()->Flush(ctx); d.error) {
    if (ctx.Err()) return false;
    disarmGoalLifecycle("persistence-error");
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.text = "Goal automatic continuation stopped because session persistence failed.";
    e.detail = d.error.Message();
    if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
    return false;
  }
  goalEligibility fresh = goalRoundEligibility();
  if (!fresh.ok || fresh.runtime != seen.runtime || fresh.snapshot.ref.session_id != reservation->session_id ||
      fresh.snapshot.epoch != reservation->runtime_epoch ||
      fresh.snapshot.activity_revision != reservation->idle_activity_revision || fresh.view->id != ref.id ||
      fresh.view->revision != ref.revision || fresh.view->rounds_started + 1 != reservation->round) {
    return false;
  }
  Result<std::string> prompt = goal::ContinuationPrompt(*fresh.view);
  if (!prompt.ok()) return false;
  {
    std::lock_guard lock(goal_driver_mu_);
    goal_driver_active_ = reservation;
  }
  const AdmissionCode code = runGuardedGoalRound(reservation, goalRoundBody(reservation, std::move(*prompt)));
  if (code == AdmissionCode::kStarted) return true;
  std::lock_guard lock(goal_driver_mu_);
  if (goal_driver_active_ == reservation) goal_driver_active_.reset();
  return false;
}

Controller::TurnBody Controller::goalRoundBody(std::shared_ptr<goalRoundReservation> reservation, std::string prompt) {
  return [weak = weak_from_this(), reservation = std::move(reservation),
          prompt = std::move(prompt)](const Context& ctx) -> Error {
    std::shared_ptr<Controller> self = weak.lock();
    if (!self) return kErrSessionNotAttached;
    Error err;
    // The round stops at the token budget, inside its turn as well.
    auto [budget_ctx, stop] = WithCancelCause(ctx);
    reservation->setStop(std::move(stop));
    try {
      Context round_ctx = agent::WithRawUserInput(budget_ctx, prompt);
      if (std::optional<tool::GoalAuthority> authority = self->goalAuthorityForRound(reservation)) {
        round_ctx = tool::WithGoalLifecycle(round_ctx, self->goalLifecycleOwner(), *authority);
      }
      err = self->runModelTurn(round_ctx, self->ComposeSynthetic(prompt));
    } catch (const std::exception& ex) {
      err = Errorf("internal error: %v", ex.what());
    } catch (...) {
      err = Error::New("internal error: unknown exception");
    }
    reservation->setResult(err, ctx.Err() && self->CancelRequested());
    return err;
  };
}

// --- Admission and the end of a round.

Error Controller::commitGoalRoundAdmission(const std::shared_ptr<goalRoundReservation>& reservation) {
  if (!reservation) return Error::New("missing goal round reservation");
  std::lock_guard mutation_lock(goal_lifecycle_mutation_mu_);
  binding b = v3Binding();
  if (!b.runtime) return kErrSessionNotAttached;
  const session::RuntimeSnapshot s = b.runtime->activitySnapshot();
  if (s.phase != session::kPhaseRunning || s.ref.session_id != reservation->session_id ||
      s.epoch != reservation->runtime_epoch || s.activity_revision != reservation->idle_activity_revision + 1) {
    return staleError("goal round runtime reservation is stale");
  }
  auto [machine, load_err] = goalLifecycleMachine();
  if (load_err) return load_err;
  if (!machine) return kErrSessionNotAttached;
  std::shared_ptr<goal::Machine> clone = machine->Clone();
  TW_ASSIGN_OR_RETURN(goal::View view, clone->AdmitRound(reservation->goal));
  if (view.rounds_started != reservation->round) return staleError("goal round number changed before admission");
  TW_ASSIGN_OR_RETURN(std::string document, clone->Encode());
  // The round's turn start and the admitted goal are one durable batch.
  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  started.session_id = parentSessionID();
  {
    std::lock_guard lock(mu_);
    started.turn_id = turns_.turnID;
  }
  started.status = std::string(event::kStatusInProgress);
  started.domain_kind = "goal/state";
  started.domain_payload = json::RawMessage(std::move(document));
  TW_TRY(emitTurnEventChecked(std::move(started)));
  if (!installGoalLifecycleClone(machine, std::move(clone))) {
    return staleError("goal lifecycle changed during round admission");
  }
  reservation->setAdmitted(view);
  refreshRuntimeState();
  return Error();
}

void Controller::finishGoalRoundActivity(const std::shared_ptr<goalRoundReservation>& reservation) {
  if (!reservation) return;
  // The round counts as running until its outcome is applied: a synchronous
  // run waiting for the goal sees the stored outcome, not the moment between.
  struct release {
    Controller* c;
    const std::shared_ptr<goalRoundReservation>& r;
    ~release() {
      std::lock_guard lock(c->goal_driver_mu_);
      if (c->goal_driver_active_ == r) c->goal_driver_active_.reset();
    }
  } released{this, reservation};
  if (!reservation->admittedView()) return;
  // Stopped at the budget inside the round: the goal stays armed, and the
  // kick that follows blocks it at the budget as between rounds.
  if (reservation->stoppedForBudget()) return;
  auto [err, cancelled] = reservation->result();
  if (cancelled || Is(err, kErrCanceled)) {
    auto [view, view_err] = goalLifecycleView();
    if (view_err || !view || view->id != reservation->goal.id || view->phase != "active") return;
    const goal::Ref ref{view->id, view->revision};
    Result<goal::View> paused = applyHostGoalMutationForRuntime(Background(), "cancelled-goal-round", nullptr,
                                                                [&ref](goal::Machine& m) { return m.Pause(ref); });
    if (!paused.ok()) disarmGoalLifecycle("cancelled");
    return;
  }
  if (err) disarmGoalLifecycle("model-error");
}

// --- Authorities of turns.

std::optional<tool::GoalAuthority> Controller::goalAuthorityForRound(
    const std::shared_ptr<goalRoundReservation>& reservation) {
  if (!reservation) return std::nullopt;
  std::optional<goal::View> admitted = reservation->admittedView();
  if (!admitted) return std::nullopt;
  binding b = v3Binding();
  if (!b.runtime) return std::nullopt;
  const session::RuntimeSnapshot s = b.runtime->activitySnapshot();
  if (s.phase != session::kPhaseRunning || s.ref.session_id != reservation->session_id ||
      s.epoch != reservation->runtime_epoch) {
    return std::nullopt;
  }
  tool::GoalAuthority a;
  a.source = std::string(tool::kGoalSourceRound);
  a.session_id = reservation->session_id;
  a.runtime_epoch = reservation->runtime_epoch;
  a.activity_id = s.activity_revision;
  a.goal_id = admitted->id;
  a.revision = admitted->revision;
  a.round = admitted->rounds_started;
  return a;
}

std::optional<tool::GoalAuthority> Controller::directHumanGoalAuthority() {
  binding b = v3Binding();
  if (!b.runtime) return std::nullopt;
  const session::RuntimeSnapshot s = b.runtime->activitySnapshot();
  if (s.phase != session::kPhaseRunning) return std::nullopt;
  tool::GoalAuthority a;
  a.source = std::string(tool::kGoalSourceHuman);
  a.session_id = s.ref.session_id;
  a.runtime_epoch = s.epoch;
  a.activity_id = s.activity_revision;
  return a;
}

Context Controller::withDirectHumanGoalAuthority(const Context& ctx) {
  std::optional<tool::GoalAuthority> authority = directHumanGoalAuthority();
  if (!authority) return ctx;
  return tool::WithGoalLifecycle(ctx, goalLifecycleOwner(), std::move(*authority));
}

// --- Host changes and disarming.

Result<goal::View> Controller::applyHostGoalMutationForRuntime(const Context&, std::string_view reason,
                                                               const std::shared_ptr<session::Runtime>& expected,
                                                               const goalMutation& mutation) {
  if (!mutation) return kErrSessionNotAttached;
  std::lock_guard mutation_lock(goal_lifecycle_mutation_mu_);
  auto [machine, load_err] = goalLifecycleMachine();
  if (load_err) return load_err;
  if (!machine) return kErrSessionNotAttached;
  std::shared_ptr<goal::Machine> clone = machine->Clone();
  TW_ASSIGN_OR_RETURN(goal::View view, mutation(*clone));
  TW_ASSIGN_OR_RETURN(std::string document, clone->Encode());
  binding b = v3Binding();
  if (!b.runtime) return kErrSessionNotAttached;
  if (expected && expected != b.runtime) return Error::New("goal work belongs to a retired activity");
  const session::RuntimeSnapshot s = b.runtime->activitySnapshot();
  if (s.phase == session::kPhaseRecoveryRequired) return Error::New("session runtime requires recovery");
  if (s.phase != session::kPhaseIdle && s.phase != session::kPhaseRunning && s.phase != session::kPhaseCancelling &&
      s.phase != session::kPhaseFinalizing) {
    return session::ErrRuntimeBusy;
  }
  const uint64_t next = b.runtime->Session()->StateSnapshot().event_sequence + 1;
  const std::string operation_id = Sprintf("goal-control:%s:%d:%s", std::string(reason), next, s.epoch);
  TW_TRY(appendGoalStateEvent(b.runtime, Background(), operation_id, document));
  if (v3Binding().runtime == b.runtime) {
    installGoalLifecycleClone(machine, std::move(clone));
    refreshRuntimeState();
  }
  return view;
}

void Controller::disarmGoalLifecycle(std::string_view reason) {
  {
    std::lock_guard mutation_lock(goal_lifecycle_mutation_mu_);
    auto [machine, load_err] = goalLifecycleMachine();
    if (!machine) return;
    machine->Disarm(TrimSpace(reason));
  }
  refreshRuntimeState();
}

// --- Budget and usage.

std::tuple<int64_t, int64_t, bool> Controller::goalResourceBudget() const {
  std::lock_guard lock(goal_resource_mu_);
  return {goal_tokens_used_, goal_token_limit_, goal_token_limit_ >= 1 && goal_tokens_used_ >= goal_token_limit_};
}

void Controller::resetGoalResourceBudget() {
  std::lock_guard lock(goal_resource_mu_);
  goal_tokens_used_ = 0;
  goal_requests_used_ = 0;
  goal_token_limit_ = goal_token_budget_;
  goal_budget_extensions_ = 0;
  goal_round_cap_limit_ = static_cast<uint64_t>(goal_round_cap_);
}

void Controller::stopGoalAtLimit(const goal::Ref& ref, const goal::BlockReason& reason, std::string_view notice_code,
                                 std::string line) {
  Result<goal::View> blocked = applyHostGoalMutationForRuntime(
      Background(), reason.code, nullptr, [&](goal::Machine& m) { return m.Block(ref, reason, true, 0); });
  if (!blocked.ok()) return;
  {
    std::lock_guard lock(goal_resource_mu_);
    goal_limit_stop_ = line;
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.code = std::string(notice_code);
  e.text = std::move(line);
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

std::string Controller::GoalLimitStop() const {
  std::lock_guard lock(goal_resource_mu_);
  return goal_limit_stop_;
}

void Controller::recordGoalLifecycleUsage(const event::Event& e) {
  if (!e.usage || !v3Binding().runtime) return;
  std::shared_ptr<goalRoundReservation> active;
  {
    std::lock_guard lock(goal_driver_mu_);
    active = goal_driver_active_;
  }
  if (!active || !active->isAdmitted()) return;
  const provider::Usage& u = *e.usage;
  const int64_t tokens = u.total_tokens > 0 ? u.total_tokens : u.prompt_tokens + u.completion_tokens;
  bool reached = false;
  {
    std::lock_guard lock(goal_resource_mu_);
    if (tokens > 0) goal_tokens_used_ = goal_tokens_used_ > INT64_MAX - tokens ? INT64_MAX : goal_tokens_used_ + tokens;
    if (u.request_count > 0) goal_requests_used_ += u.request_count;
    reached = goal_token_limit_ >= 1 && goal_tokens_used_ >= goal_token_limit_;
  }
  // No request of the round goes past the budget unasked.
  if (reached) active->stopForBudget();
}

// --- Synchronous runs.

Error Controller::waitForGoalTerminal(const Context& ctx, Error err) {
  if (err) return err;
  if (!v3Binding().runtime) return Error();
  for (;;) {
    auto [view, view_err] = goalLifecycleView();
    if (view_err) return view_err;
    bool round_running = false;
    {
      std::lock_guard lock(goal_driver_mu_);
      round_running = goal_driver_active_ != nullptr || goal_driver_pending_;
    }
    // The round that ended the goal finishes its turn before the run returns.
    if (!goal::ActiveAndArmed(view) && !round_running) return Error();
    if (ctx.WaitFor(std::chrono::milliseconds(10))) {
      Cancel();
      return ctx.Err();
    }
  }
}

}  // namespace tw::control
