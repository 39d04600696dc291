// The goal operations of a controller: the owner behind the goal tools,
// with the check of the caller's goal authority and the durable commit of
// every change, and the goal operations of the front ends. With an
// exclusive session binding the goal lives in the durable goal lifecycle;
// otherwise in the controller's in-memory goal machine.

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "goal/machine.h"
#include "goal/prompts.h"
#include "session/errors.h"
#include "session/runtime.h"
#include "session/session.h"
#include "tool/bindings.h"
#include "tool/tool.h"

namespace tw::control {

namespace {

constexpr std::string_view kCodeAuthority = "GOAL_USER_AUTHORITY_REQUIRED";
constexpr std::string_view kCodeStale = "GOAL_STALE_REVISION";

// The code travels with the message inside a goal::Error, so a caller can tell the refusals apart
// without reading the text.
Error goalError(std::string_view code, std::string message) {
  return goal::Error{std::string(code), std::move(message)}.ToError();
}

// The goal tools hold the controller weakly: a tool call that outlives the
// controller finds no session.
class controllerGoalOwner final : public tool::GoalLifecycleOwner {
 public:
  explicit controllerGoalOwner(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<goal::View> CreateGoal(const Context& ctx, const goal::CreateRequest& request,
                                const tool::GoalAuthority& authority) override {
    // The locked pointer keeps the controller alive until the call returns, even if its last other
    // owner lets go meanwhile.
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return kErrSessionNotAttached;
    return c->CreateGoal(ctx, request, authority);
  }
  Result<std::optional<goal::View>> GetGoal(const Context& ctx) override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return kErrSessionNotAttached;
    return c->GetGoal(ctx);
  }
  Result<goal::View> UpdateGoal(const Context& ctx, const tool::GoalUpdateRequest& request,
                                const tool::GoalAuthority& authority) override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return kErrSessionNotAttached;
    return c->UpdateGoal(ctx, request, authority);
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace

// weak_from_this needs a controller that is already held by a shared_ptr; called from the
// constructor it would give an empty pointer, and each tool call would then find no session.
std::shared_ptr<tool::GoalLifecycleOwner> Controller::goalLifecycleOwner() {
  return std::make_shared<controllerGoalOwner>(weak_from_this());
}

bool Controller::exclusiveGoalBinding() const {
  return v3Binding().exclusive;
}

// The machine and its load error are read under one lock, so they belong together. The caller uses
// the machine after the lock is released, which is why applyGoalMutation changes a clone and not
// this object.
std::pair<std::shared_ptr<goal::Machine>, Error> Controller::goalLifecycleMachine() const {
  std::shared_lock lock(goal_lifecycle_mu_);
  return {goal_lifecycle_, goal_lifecycle_load_err_};
}

// Swaps in the clone only if the machine it was made from is still the installed one, so a clone
// of an outdated machine cannot overwrite a newer goal. Nothing is installed after a load error
// either. Readers that hold the old pointer keep a consistent machine.
bool Controller::installGoalLifecycleClone(const std::shared_ptr<goal::Machine>& seen,
                                           std::shared_ptr<goal::Machine> clone) {
  std::unique_lock lock(goal_lifecycle_mu_);
  if (goal_lifecycle_ != seen || goal_lifecycle_load_err_) return false;
  goal_lifecycle_ = std::move(clone);
  return true;
}

// Writes the whole encoded machine as a single "goal/state" event, not a difference to the state
// before. A null runtime or one without a session gives kErrSessionNotAttached.
Error Controller::appendGoalStateEvent(const std::shared_ptr<session::Runtime>& runtime, const Context& ctx,
                                       std::string operation_id, const std::string& document) {
  std::shared_ptr<session::Session> s = runtime ? runtime->Session() : nullptr;
  if (!s) return kErrSessionNotAttached;
  session::Batch batch;
  batch.operation_id = std::move(operation_id);
  session::Event e;
  e.kind = "goal/state";
  e.payload = json::RawMessage(document);
  batch.events.push_back(std::move(e));
  // The lock covers both the reading of the turn id and the append, so another commit under it
  // cannot come between them and leave the batch with an outdated turn.
  std::lock_guard lock(commit_mu_);
  batch.turn_id = s->StateSnapshot().projection.turn_id;
  Result<session::Commit> c = appendSessionBatch(ctx, s, std::move(batch));
  return c.ok() ? Error() : c.error();
}

// Checks from the general to the specific: the action must be allowed, the session bound
// exclusively, the activity still the issuing one, and for a round the goal unchanged. It returns
// the runtime it checked, so the caller records the change there and does not look the binding up
// again.
Result<std::shared_ptr<session::Runtime>> Controller::validateGoalAuthority(std::string_view action,
                                                                            const tool::GoalAuthority& authority) {
  if (!authority.Allows(action)) {
    return goalError(kCodeAuthority, "current execution is not allowed to perform this goal action");
  }
  binding b = v3Binding();
  if (!b.exclusive || !b.runtime) return kErrSessionNotAttached;
  // Goal tools act only inside the running activity that issued their
  // authority.
  const session::RuntimeSnapshot s = b.runtime->activitySnapshot();
  // All four must match. An authority issued for activity 7 is refused once activity 8 runs, even
  // in the same session and epoch.
  if (s.phase != session::kPhaseRunning || s.ref.session_id != authority.session_id ||
      s.epoch != authority.runtime_epoch || s.activity_revision != authority.activity_id) {
    return goalError(kCodeAuthority, "goal authority no longer matches the active runtime");
  }
  // Only an authority issued for a goal round is tied to the goal's state. If it names revision 4
  // and the goal stands at 5, the round is acting on an old goal and gets the stale code.
  if (authority.source == tool::kGoalSourceRound) {
    auto [view, err] = goalLifecycleView();
    if (err) return err;
    if (!view || view->id != authority.goal_id || view->revision != authority.revision ||
        view->rounds_started != authority.round) {
      return goalError(kCodeStale, "goal round authority is stale");
    }
  }
  return b.runtime;
}

// Runs a change in a strict order: check the authority, change a clone, encode it, append it to
// the session, and install it last. A failure at any step before the install returns with the
// installed machine as it was.
Result<goal::View> Controller::applyGoalMutation(const Context& ctx, std::string_view action,
                                                 const goalMutation& mutation, const tool::GoalAuthority& authority) {
  if (!mutation) return kErrSessionNotAttached;
  // Held from the authority check to the install. Otherwise two tool calls could clone the same
  // machine, and the second would record a state that lacks the first one's change.
  std::lock_guard mutation_lock(goal_lifecycle_mutation_mu_);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Runtime> runtime, validateGoalAuthority(action, authority));
  auto [machine, load_err] = goalLifecycleMachine();
  if (load_err) return Errorf("goal lifecycle is unavailable: %w", load_err);
  if (!machine) return kErrSessionNotAttached;
  std::shared_ptr<goal::Machine> clone = machine->Clone();
  TW_ASSIGN_OR_RETURN(goal::View view, mutation(*clone));
  TW_ASSIGN_OR_RETURN(std::string document, clone->Encode());
  // The id uses the view after the change, for example "goal:s1:g1:3:pause" when the pause led to
  // revision 3.
  const std::string operation_id =
      Sprintf("goal:%s:%s:%d:%s", runtime->Ref().session_id, view.id, view.revision, std::string(action));
  // A tool call cancelled after its change was made still records it.
  const Context append_ctx = ctx.Err() ? Background() : ctx;
  // The append comes before the install, so a failed write leaves no change in memory that the
  // session does not hold.
  TW_TRY(appendGoalStateEvent(runtime, append_ctx, operation_id, document));
  // The binding may have moved to another runtime during the append. The change then stays
  // recorded in the session it was made for, but is not put into this controller's memory.
  binding b = v3Binding();
  if (b.exclusive && b.runtime == runtime) {
    installGoalLifecycleClone(machine, std::move(clone));
    refreshRuntimeState();
  }
  return view;
}

// --- The goal tools' owner.

Result<std::optional<goal::View>> Controller::GetGoal(const Context&) {
  auto [view, err] = goalLifecycleView();
  if (err) return err;
  return view;
}

Result<goal::View> Controller::CreateGoal(const Context& ctx, const goal::CreateRequest& request,
                                          const tool::GoalAuthority& authority) {
  Result<goal::View> view =
      applyGoalMutation(ctx, "create", [&request](goal::Machine& m) { return m.Create(request); }, authority);
  // The usage counters restart only once the new goal is recorded; a refused create keeps the
  // usage of the existing goal.
  if (view.ok()) resetGoalResourceBudget();
  return view;
}

// Maps the action name to one machine operation and runs it through applyGoalMutation, so the
// authority is checked before the action name is looked at here. An unknown name fails inside the
// callback, and nothing is recorded.
Result<goal::View> Controller::UpdateGoal(const Context& ctx, const tool::GoalUpdateRequest& request,
                                          const tool::GoalAuthority& authority) {
  const std::string action = request.action;
  // True only when the authority comes from a human; it is handed on to Resume and Block.
  const bool direct = authority.source == tool::kGoalSourceHuman;
  return applyGoalMutation(
      ctx, action,
      [&](goal::Machine& m) -> Result<goal::View> {
        if (action == "edit") {
          // A reason sent with an edit is refused, not silently dropped.
          if (request.blocked_reason) {
            return goalError("GOAL_INVALID_EDIT", "blocked_reason is valid only with action blocked");
          }
          return m.Edit(request.ref, goal::EditRequest{request.objective, request.max_goal_rounds});
        }
        if (action == "pause") return m.Pause(request.ref);
        if (action == "resume") {
          // A paused goal is refused here even with human authority. ResumeGoal calls the machine
          // without this check, so it is the way to continue such a goal.
          if (std::optional<goal::View> current = m.Get(); current && current->phase == "paused") {
            return goalError(kCodeAuthority,
                             "a user-paused goal must be resumed through an explicit UI or command action");
          }
          return m.Resume(request.ref, direct);
        }
        if (action == "blocked") {
          if (!request.blocked_reason) {
            return goalError("GOAL_INVALID_BLOCK_REASON", "blocked action requires blocked_reason");
          }
          return m.Block(request.ref, *request.blocked_reason, direct, 3);
        }
        if (action == "complete") return m.Complete(request.ref);
        return goalError("GOAL_INVALID_TRANSITION", Sprintf("unsupported goal action %q", action));
      },
      authority);
}

// --- The front ends' goal operations.

Error Controller::SetGoalDurable(std::string_view text) {
  const std::string t(TrimSpace(text));
  if (!exclusiveGoalBinding()) {
    goals_->set(t);
    return Error();
  }
  auto [view, err] = goalLifecycleView();
  if (err) return err;
  if (!t.empty()) {
    // Setting the same text on a goal that is already running changes nothing, so its usage goes
    // on counting. On a paused or disarmed goal the same text goes through Replace and starts
    // afresh.
    if (view && view->objective == t && goal::ActiveAndArmed(view)) return Error();
    Result<goal::View> set = applyHostGoalMutationForRuntime(Background(), "set", nullptr, [&t](goal::Machine& m) {
      return m.Replace(goal::CreateRequest{t, std::nullopt});
    });
    if (!set.ok()) return set.error();
    resetGoalResourceBudget();
    return Error();
  }
  if (!view) return Error();
  // Clear hands back no view, but a mutation has to return one, so the view from before the clear
  // is kept and returned.
  const goal::View cleared = *view;
  Result<goal::View> clear = applyHostGoalMutationForRuntime(Background(), "clear", nullptr,
                                                             [&cleared](goal::Machine& m) -> Result<goal::View> {
                                                               TW_TRY(m.Clear(goal::Ref{cleared.id, cleared.revision}));
                                                               return cleared;
                                                             });
  if (!clear.ok()) return clear.error();
  resetGoalResourceBudget();
  return Error();
}

void Controller::SetGoal(std::string_view text) {
  if (Error err = SetGoalDurable(text)) notice("goal: " + err.Message());
}

// Returns false when there is no goal or the machine refuses to resume it. A goal that was blocked
// by a spent limit also gets that limit raised, since otherwise it would run straight into it
// again.
bool Controller::ResumeGoal() {
  if (!exclusiveGoalBinding()) {
    // The cause has to be read first, because resume clears it.
    const bool budget_spent = goals_->runtimeView().stop_cause == "budget_spend";
    if (!goals_->resume()) return false;
    persistGoalState();
    if (executor_) {
      if (budget_spent) executor_->ResetTaskBudget();
      executor_->RestoreDeliveryCheckpoint(goals_->deliveryState());
    }
    return true;
  }
  auto [view, err] = goalLifecycleView();
  if (err || !view) return false;
  const goal::View before = *view;
  Result<goal::View> resumed = applyHostGoalMutationForRuntime(
      Background(), "resume", nullptr,
      [&before](goal::Machine& m) { return m.Resume(goal::Ref{before.id, before.revision}, true); });
  if (!resumed.ok()) return false;
  if (before.phase == "blocked" && before.blocked_reason && before.blocked_reason->code == "resource-budget" &&
      goal_token_budget_ > 0) {
    std::lock_guard lock(goal_resource_mu_);
    // Adds one more budget to the limit: 1000 with a budget of 500 becomes 1500. The comparison is
    // made by subtraction, so the sum is never formed when it would overflow.
    goal_token_limit_ =
        goal_token_limit_ > INT64_MAX - goal_token_budget_ ? INT64_MAX : goal_token_limit_ + goal_token_budget_;
    goal_budget_extensions_ += 1;
  }
  // Going on past the cap allows as many rounds again, from where it stopped.
  if (before.phase == "blocked" && before.blocked_reason && before.blocked_reason->code == "round-cap" &&
      goal_round_cap_ > 0) {
    std::lock_guard lock(goal_resource_mu_);
    // With 12 rounds started and a cap of 10, the goal may now go up to round 22.
    goal_round_cap_limit_ = before.rounds_started + static_cast<uint64_t>(goal_round_cap_);
  }
  // Comes after both limits are raised, so a round started from here meets the new ones.
  kickGoalDriver();
  return true;
}

// Pauses a running goal and returns false if there is none. In an exclusive session the goal is
// disarmed first, then the pause is recorded, and only then is a running round cancelled.
bool Controller::PauseGoal() {
  static constexpr std::string_view kPaused = "goal paused \u2014 /goal resume continues it";
  if (!exclusiveGoalBinding()) {
    if (!goals_->active()) return false;
    goals_->pauseFor("manual", "paused by the user");
    persistGoalState();
    notice(std::string(kPaused));
    return true;
  }
  auto [view, err] = goalLifecycleView();
  if (err || !view || view->phase != "active") return false;
  disarmGoalLifecycle("user-paused");
  const goal::Ref ref{view->id, view->revision};
  Result<goal::View> paused = applyHostGoalMutationForRuntime(Background(), "pause", nullptr,
                                                              [&ref](goal::Machine& m) { return m.Pause(ref); });
  if (!paused.ok()) return false;
  // The driver's state is copied under its lock and Cancel is called after the release, so
  // cancelling never runs with that lock held by this method. With no driver round active, nothing
  // is cancelled.
  bool round_running = false;
  {
    std::lock_guard lock(goal_driver_mu_);
    round_running = goal_driver_active_ != nullptr;
  }
  if (round_running) Cancel();
  notice(std::string(kPaused));
  return true;
}

// Gathers the numbers from two places: rounds, duration and stop reason from the goal, tokens and
// requests from the controller's own counters. They are read one after the other, so they need not
// stem from the same instant. Without a goal the view stays at its defaults.
GoalRuntimeView Controller::GoalRuntime() const {
  if (!exclusiveGoalBinding()) return goals_->runtimeView();
  GoalRuntimeView out;
  auto [view, err] = goalLifecycleView();
  if (err || !view) return out;
  {
    std::lock_guard lock(goal_resource_mu_);
    out.tokens_used = goal_tokens_used_;
    out.requests_used = goal_requests_used_;
    out.tokens_limit = goal_token_limit_;
    out.budget_extensions = goal_budget_extensions_;
  }
  // The round count is unsigned, so it is capped before the cast; a larger value would turn
  // negative.
  out.turns_used = static_cast<int64_t>(std::min<uint64_t>(view->rounds_started, INT64_MAX));
  out.work_duration_ms = view->work_duration_ms;
  out.stop_cause = view->stop_reason;
  return out;
}

// The round limit is the lower of the goal's own maximum and the controller's current cap limit,
// where 0 means none. A goal maximum of 30 and a cap limit of 20 give 20; with the cap off the
// result is 30.
Controller::GoalLimitsView Controller::GoalLimits() const {
  GoalLimitsView out;
  if (!exclusiveGoalBinding()) return out;
  auto [view, err] = goalLifecycleView();
  if (err || !view) return out;
  out.rounds = view->rounds_started;
  if (view->max_goal_rounds) out.round_limit = *view->max_goal_rounds;
  std::lock_guard lock(goal_resource_mu_);
  if (goal_round_cap_ > 0 && (out.round_limit == 0 || goal_round_cap_limit_ < out.round_limit)) {
    out.round_limit = goal_round_cap_limit_;
  }
  out.tokens_used = goal_tokens_used_;
  out.token_limit = goal_token_limit_;
  return out;
}

// Disarms the goal before clearing it and cancels a running round last, in the same order as
// PauseGoal.
void Controller::ClearGoal() {
  if (!exclusiveGoalBinding()) {
    SetGoal("");
    return;
  }
  disarmGoalLifecycle("cleared");
  (void)SetGoalDurable("");
  bool round_running = false;
  {
    std::lock_guard lock(goal_driver_mu_);
    round_running = goal_driver_active_ != nullptr;
  }
  if (round_running) Cancel();
}

// An empty string stands both for no goal and for a goal that could not be loaded.
std::string Controller::Goal() const {
  if (!exclusiveGoalBinding()) return goals_->goalText();
  auto [view, err] = goalLifecycleView();
  return err || !view ? std::string() : view->objective;
}

// An active goal counts as "running" only while it is armed. A paused goal, an active but disarmed
// one and a failed load are all shown as "stopped".
std::string Controller::GoalStatus() const {
  if (!exclusiveGoalBinding()) return goals_->statusForDisplay();
  auto [view, err] = goalLifecycleView();
  if (err || !view) return "stopped";
  if (view->phase == "blocked") return "blocked";
  if (view->phase == "complete") return "complete";
  if (goal::ActiveAndArmed(view)) return "running";
  return "stopped";
}

// Changes the goal in place, which needs an exclusive session and an existing goal. The revision
// read at the start goes along with the edit, which ties the edit to the goal as it was read.
Error Controller::EditGoalDurable(std::string_view objective, std::optional<uint64_t> max_goal_rounds) {
  if (!exclusiveGoalBinding()) return Error::New("editing a goal in place requires a linear v3 session");
  auto [view, err] = goalLifecycleView();
  if (err) return err;
  if (!view) return Error::New("no goal is available to edit");
  const goal::View before = *view;
  goal::EditRequest edit;
  edit.objective = std::string(TrimSpace(objective));
  edit.max_goal_rounds = goal::RoundLimitChange{true, max_goal_rounds};
  Result<goal::View> edited = applyHostGoalMutationForRuntime(
      Background(), "edit", nullptr,
      [&before, &edit](goal::Machine& m) { return m.Edit(goal::Ref{before.id, before.revision}, edit); });
  if (!edited.ok()) return edited.error();
  // Looks at the goal as it was before the edit: a running goal goes on with its new text, while
  // editing a stopped one does not start it.
  if (goal::ActiveAndArmed(before)) kickGoalDriver();
  return Error();
}

// Puts the recovery prompt in front of the text. When there is no goal, or the goal or its prompt
// cannot be had, the text passes unchanged, so a goal problem does not hold up the text itself.
std::string Controller::withGoalRecoveryFrame(std::string text) const {
  if (!exclusiveGoalBinding()) return text;
  auto [view, err] = goalLifecycleView();
  if (err || !view) return text;
  Result<std::string> frame = goal::RecoveryPrompt(*view);
  if (!frame.ok()) return text;
  return *frame + "\n\n" + text;
}

// --- The rebuild hand-over.

Error Controller::InheritLifecycleFrom(const std::shared_ptr<Controller>& previous) {
  if (!previous || previous.get() == this) return Error();
  bool started = false;
  int64_t turn = 0;
  {
    std::lock_guard lock(previous->mu_);
    started = previous->started_once_;
    turn = previous->turn_count_;
  }
  {
    std::lock_guard lock(mu_);
    started_once_ = started;
    // Takes the larger count, so turns this controller has already counted are not lost. The two
    // mu_ locks are taken one after the other, never together.
    turn_count_ = std::max(turn_count_, turn);
  }
  const binding before = previous->v3Binding();
  const binding after = v3Binding();
  if (!before.exclusive || !after.exclusive || !before.runtime || before.runtime != after.runtime) return Error();
  TW_TRY(inheritGoalFrom(*previous));
  refreshRuntimeState();
  return Error();
}

// Moves the goal first and its usage and limits second, with the previous driver locked
// throughout. A pending or active round gives ErrRuntimeBusy before anything has been changed.
Error Controller::inheritGoalFrom(Controller& previous_controller) {
  Controller* previous = &previous_controller;
  // The previous controller starts no round while its goal moves over.
  std::lock_guard driver(previous->goal_driver_mu_);
  if (previous->goal_driver_pending_ || previous->goal_driver_active_) return session::ErrRuntimeBusy;
  auto [old_machine, old_err] = previous->goalLifecycleMachine();
  if (old_err) return old_err;
  std::optional<goal::View> inherited;
  {
    std::unique_lock lock(goal_lifecycle_mu_);
    if (goal_lifecycle_load_err_) return goal_lifecycle_load_err_;
    // Works on a clone, or on an empty machine if none was loaded, and installs it only after
    // InheritRuntimeFrom succeeds; an error leaves this controller's machine untouched.
    std::shared_ptr<goal::Machine> clone =
        goal_lifecycle_ ? std::shared_ptr<goal::Machine>(goal_lifecycle_->Clone()) : std::make_shared<goal::Machine>();
    TW_TRY(clone->InheritRuntimeFrom(old_machine.get()));
    inherited = clone->Get();
    goal_lifecycle_ = std::move(clone);
  }
  // The values pass through locals, so the two controllers' resource locks are never held
  // together.
  int64_t tokens = 0, requests = 0, limit = 0, extensions = 0, old_budget = 0, old_cap = 0;
  uint64_t cap_limit = 0;
  std::string limit_stop;
  {
    std::lock_guard lock(previous->goal_resource_mu_);
    old_cap = previous->goal_round_cap_;
    cap_limit = previous->goal_round_cap_limit_;
    limit_stop = previous->goal_limit_stop_;
    tokens = previous->goal_tokens_used_;
    requests = previous->goal_requests_used_;
    limit = previous->goal_token_limit_;
    extensions = previous->goal_budget_extensions_;
    old_budget = previous->goal_token_budget_;
  }
  {
    // A changed round cap shifts the limit by the difference. If a cap of 10 had grown to a limit
    // of 25, a new cap of 20 gives 35, which keeps the 15 extra rounds.
    std::lock_guard lock(goal_resource_mu_);
    goal_tokens_used_ = tokens;
    goal_requests_used_ = requests;
    goal_budget_extensions_ = extensions;
    goal_token_limit_ = limit;
    goal_limit_stop_ = std::move(limit_stop);
    // The rounds already allowed past the old cap stay allowed under a new one.
    goal_round_cap_limit_ =
        old_cap == goal_round_cap_
            ? cap_limit
            : cap_limit - static_cast<uint64_t>(std::max<int64_t>(old_cap, 0)) + static_cast<uint64_t>(goal_round_cap_);
    // With the same budget the copied limit holds as it is. With a new one it is worked out again:
    // a budget of 1000 after 2 extensions gives 1000 × 3 = 3000.
    if (old_budget != goal_token_budget_) {
      // budget × (extensions + 1), saturating: a large budget never wraps
      // negative and turns the budget off.
      const int64_t slices = extensions < 0 ? 1 : (extensions == INT64_MAX ? INT64_MAX : extensions + 1);
      if (goal_token_budget_ <= 0) {
        goal_token_limit_ = 0;
      } else if (slices > INT64_MAX / goal_token_budget_) {
        goal_token_limit_ = INT64_MAX;
      } else {
        goal_token_limit_ = goal_token_budget_ * slices;
      }
    }
  }
  // Only notes that a running goal was taken over. Its rounds start later, through
  // ActivateGoalDriverAfterRebuild.
  if (inherited && inherited->phase == "active" && inherited->activation == goal::kActivationArmed) {
    goal_driver_inherited_.store(true);
  }
  return Error();
}

void Controller::ActivateGoalDriverAfterRebuild() {
  // The exchange clears the mark as it reads it, so a second call does not kick the driver again.
  if (goal_driver_inherited_.exchange(false)) kickGoalDriver();
}

}  // namespace tw::control
