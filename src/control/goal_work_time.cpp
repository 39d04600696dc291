// Goal work time: each model turn that starts while the durable goal is
// active and armed is one work span; its length is added to the goal when
// the turn's run returns, through one durable goal change.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "control/controller.h"
#include "goal/machine.h"
#include "goal/view.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

// finishGoalWork recognises this outcome by its message, so another failure must not reuse the
// text, or it would be dropped as well.
constexpr std::string_view kRetiredWork = "goal work belongs to a retired activity";

}  // namespace

// The runtime, epoch, turn token and goal id together identify the activity being timed, and
// finishing compares all four. `err` keeps the outcome of the single finish for later callers.
struct Controller::goalWorkSpan {
  std::shared_ptr<session::Runtime> runtime;
  std::string epoch;
  uint64_t token = 0;
  std::string goal_id;
  MonoTime started;
  std::once_flag once;
  Error err;
};

// Returns null when there is nothing to time, which finishGoalWork accepts as a success without
// work.
std::shared_ptr<Controller::goalWorkSpan> Controller::beginGoalWork() {
  binding b = v3Binding();
  if (!b.runtime) return nullptr;
  auto [view, err] = goalLifecycleView();
  if (err || !view || view->phase != "active" || view->activation != "armed") return nullptr;
  const session::RuntimeSnapshot s = b.runtime->StateSnapshot();
  if (s.phase != session::kPhaseRunning) return nullptr;
  auto [token, turn_id, running] = currentTurnToken();
  (void)turn_id;
  if (!running) return nullptr;
  auto span = std::make_shared<goalWorkSpan>();
  span->runtime = b.runtime;
  span->epoch = s.epoch;
  span->token = token;
  span->goal_id = view->id;
  // Taken from the monotonic clock, so a change of the wall clock does not alter the measured
  // length.
  span->started = clock_->Monotonic();
  return span;
}

Error Controller::finishGoalWork(const std::shared_ptr<goalWorkSpan>& span, MonoTime end) {
  if (!span) return Error();
  // A repeated finish adds no time twice: it returns the stored outcome of the first, which is not
  // retried after a failure.
  std::call_once(span->once, [&] {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - span->started).count();
    // The cast truncates, so a turn of 0.4 ms gives 0 and is counted as 1, while 1.9 ms is also
    // counted as 1.
    if (ms < 1) ms = 1;
    Result<goal::View> added = applyHostGoalMutationForRuntime(
        Background(), "work-duration", span->runtime, [&](goal::Machine& m) -> Result<goal::View> {
          // Compared again inside the mutation, since the session, turn or goal may have changed
          // while the turn ran.
          binding b = v3Binding();
          if (b.runtime != span->runtime) return Error::New(std::string(kRetiredWork));
          const session::RuntimeSnapshot s = b.runtime->StateSnapshot();
          if (s.epoch != span->epoch) return Error::New(std::string(kRetiredWork));
          // A span starts only in the running phase, but a turn that is being cancelled still has
          // its time counted.
          if (s.phase != session::kPhaseRunning && s.phase != session::kPhaseCancelling) {
            return Error::New(std::string(kRetiredWork));
          }
          auto [token, turn_id, running] = currentTurnToken();
          (void)turn_id;
          if (!running || token != span->token) return Error::New(std::string(kRetiredWork));
          std::optional<goal::View> current = m.Get();
          if (!current || current->id != span->goal_id) return Error::New(std::string(kRetiredWork));
          // The revision is the one just read, so edits to the goal during the turn do not matter
          // as long as its id is the same.
          return m.AddWorkDuration(goal::Ref{current->id, current->revision}, ms);
        });
    span->err = added.ok() ? Error() : added.error();
    // Time of a retired activity is discarded and reported as success.
    if (span->err && span->err.Message() == kRetiredWork) span->err = Error();
  });
  return span->err;
}

void Controller::recordGoalWork(const std::shared_ptr<goalWorkSpan>& span, MonoTime end) {
  if (Error err = finishGoalWork(span, end))
    log::Warn("controller: persist goal work duration", {{"err", err.Message()}});
}

}  // namespace tw::control
