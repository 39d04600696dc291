#pragma once

// The turn pipeline's own records, shared by turn.cpp, turn_loop.cpp,
// admission.cpp and submissions.cpp; not for other packages.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/sync.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "control/refs_resolve.h"
#include "goal/view.h"
#include "session/projection.h"

namespace tw::control {

// What one turn runs.
struct Controller::turnSpec {
  // The caller's context (the turn's context derives from it; a queued turn
  // keeps it until it starts).
  Context ctx = Background();
  // The model input and the text the person typed ("" : the input).
  std::string input;
  std::string raw;
  // The structured response format a turn answers in ("" : free text).
  std::string format;
  // A guarded body replaces the model run when set.
  TurnBody body;
  // The images prepared before admission.
  std::shared_ptr<const preparedImageReferences> images;
  // The receipt an identified submission records with the turn's start
  // (its turn id is filled at admission).
  std::optional<session::SubmissionReceipt> receipt;
  // Runs after the admission checks, before anything is recorded.
  std::function<Error()> setup;
  std::shared_ptr<goalRoundReservation> goal_round;
  bool synthetic = false;
  // --- Reference turns and turn images (refs_turn.cpp, turn_images.cpp)
  // The text whose references the turn resolves ("" : the input), the
  // resolver (none: unscoped), the references already resolved before
  // admission, and the transform of the turn's context (none: unchanged).
  std::string ref_text;
  refResolver resolver;
  std::optional<resolvedReferences> refs;
  std::function<Context(const Context&)> transform;
  // An orchestrated turn takes its images from the image-reference text.
  bool orchestrated = false;
  std::string image_ref_text;
};

// An admitted turn, from its durable start to its end.
struct Controller::admittedTurn {
  std::shared_ptr<turnSpec> spec;
  Context turn_ctx = Background();
  std::function<void()> cancel;
  std::shared_ptr<Notification> done;
  int64_t turn_number = 0;
  std::string turn_id;
  uint64_t token = 0;
  std::shared_ptr<guardedTurnCompletion> checkpoint;
  std::optional<resolvedReferences> refs;
  // Set when the turn's start could not be made durable: the turn ends at
  // once with it.
  Error start_err;
};

// The cause with which a goal round's turn is cancelled once the goal's
// token budget is reached inside it.
extern const Error kErrGoalBudgetReached;

// One automatic goal round, reserved by the goal driver against the runtime
// state it saw while idle; shared by the driver, the turn task, the usage
// recorder and the authority builder.
struct Controller::goalRoundReservation {
  std::string session_id;
  std::string runtime_epoch;
  uint64_t idle_activity_revision = 0;
  goal::Ref goal;
  uint64_t round = 0;  // the goal's RoundsStarted + 1

  void setAdmitted(const goal::View& v) {
    std::lock_guard lock(mu);
    admitted = v;
  }
  std::optional<goal::View> admittedView() const {
    std::lock_guard lock(mu);
    return admitted;
  }
  // Whether the round was admitted, without a copy of its view (the usage
  // recorder asks on every usage event).
  bool isAdmitted() const {
    std::lock_guard lock(mu);
    return admitted.has_value();
  }
  void setResult(Error err, bool user_cancelled) {
    std::lock_guard lock(mu);
    run_err = std::move(err);
    cancelled = user_cancelled;
  }
  std::pair<Error, bool> result() const {
    std::lock_guard lock(mu);
    return {run_err, cancelled};
  }
  // The round's turn body hands over the cancel of its context; stopping
  // for the token budget cancels it (at once when it is already handed
  // over, else as soon as it is).
  void setStop(std::function<void(Error)> fn) {
    bool now = false;
    {
      std::lock_guard lock(mu);
      stop = std::move(fn);
      now = budget_stopped;
    }
    if (now) stop(kErrGoalBudgetReached);
  }
  void stopForBudget() {
    std::function<void(Error)> fn;
    {
      std::lock_guard lock(mu);
      if (budget_stopped) return;
      budget_stopped = true;
      fn = stop;
    }
    if (fn) fn(kErrGoalBudgetReached);
  }
  bool stoppedForBudget() const {
    std::lock_guard lock(mu);
    return budget_stopped;
  }

 private:
  mutable Mutex mu{"controller goalRoundReservation.mu", LockRank::kControllerGoalReservation};
  std::optional<goal::View> admitted;  // guarded by mu
  Error run_err;                       // guarded by mu
  bool cancelled = false;              // guarded by mu
  std::function<void(Error)> stop;     // guarded by mu
  bool budget_stopped = false;         // guarded by mu
};

// The cause of a refusal that its own notice already reported: the refusal
// reports of the submission paths stay silent for it.
extern const Error kErrRefusalNoticed;

// The context key under which a turn's context carries its execution token.
inline const ContextKey<uint64_t> executionTokenKey{"executionToken"};
// The context key under which a turn's context carries the name of the
// skill its input invoked.
inline const ContextKey<std::string> invokedSkillKey{"invokedSkill"};

}  // namespace tw::control
