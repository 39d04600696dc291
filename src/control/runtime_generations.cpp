// Which extension runtime generation a controller belongs to and whether it
// still admits work; the hand-over of a session's background jobs to a
// replacement controller; and the checks behind the model settings screen.

#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "control/controller.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "jobs/jobs.h"
#include "taskmonitor/recorder.h"

namespace tw::control {

// Places a controller among the generations its runtime owner's gate publishes, and from that
// reports a phase, refuses new work and judges a resume. It also moves a background scope between
// controllers: a reservation pauses job admission, its commit passes the resume callback to the
// successor, and finishBackgroundReplacement publishes or rolls back before running that callback.
// The remaining functions compare a model choice with the applied and the configured settings and
// write the details as JSON. Staged callbacks are stored under mu_ but run after it is released.
const Error kErrReplacementBlocked = Error::Sentinel("runtime-dependent work prevents configuration replacement");
// Returned by a reservation's commit when the successor is null or holds a different scope.
const Error kErrBackgroundOwnershipNotPreserved =
    Error::Sentinel("session factory did not preserve background ownership");
const Error kErrUnsupportedModelApplicationChoice = Error::Sentinel("unsupported model application choice");
// Covers both a choice that no longer matches at the first comparison and a configuration that
// changes while the continuation is being checked.
const Error kErrModelConfigurationChanged =
    Error::Sentinel("model configuration or runtime changed; review the current settings");
// Joined with the continuation's own error, so a caller can match this sentinel and still show the
// cause.
const Error kErrCurrentConfigurationUnusable = Error::Sentinel("current configuration cannot be used");
const Error kErrCannotVerifyConfiguration = Error::Sentinel("runtime cannot verify the current configuration");

void Controller::initializeRuntimeGenerations(const Options& o) {
  // Controllers that are to share a gate and receipts must be passed the same owner; the fallback
  // asks for a new one.
  runtime_owner_ = o.runtime_owner ? o.runtime_owner : extension::NewRuntimeOwner();
  extension_ui_ = o.extension_ui;
  model_connection_target_ = o.model_connection_target;
  model_settings_revision_ = o.model_settings_revision;
  current_model_settings_ = o.current_model_settings;
  model_continuation_ = o.model_continuation;
  background_given_ = static_cast<bool>(o.background);
  // Built while the scope's jobs still report to the old controller.
  background_candidate_ = o.background && o.background->manager() && o.background->manager()->ReplacementInProgress();
}

// --- Runtime generations.

void Controller::SetRuntimeGeneration(uint64_t generation) {
  std::lock_guard lock(mu_);
  runtime_generation_ = generation;
}

uint64_t Controller::RuntimeGeneration() const {
  std::lock_guard lock(mu_);
  return runtime_generation_;
}

// Worked out from the gate on each call and never stored, so publishing generation 6 turns a
// controller on 5 from Active to Draining without touching it. Generation 0 means none was
// assigned. A generation that is not published, draining or stale is also Unknown.
std::string Controller::RuntimePhase() const {
  const uint64_t generation = RuntimeGeneration();
  if (generation == 0) return "Unknown";
  const std::shared_ptr<extension::PublishGate> gate = runtime_owner_ ? runtime_owner_->gate : nullptr;
  if (!gate) return "Unknown";
  if (generation == gate->Published()) return "Active";
  if (gate->IsDraining(generation) || gate->IsStale(generation)) return "Draining";
  return "Unknown";
}

// Reads runtime_generation_ without locking, so it can be called where mu_ is already held. A
// controller with no generation or no gate is never refused.
bool Controller::rejectDrainingGenerationLocked() const {
  const uint64_t generation = runtime_generation_;
  if (generation == 0) return false;
  const std::shared_ptr<extension::PublishGate> gate = runtime_owner_ ? runtime_owner_->gate : nullptr;
  if (!gate) return false;
  if (gate->AdmitNewWork(generation) && !gate->IsStale(generation) && !gate->IsDraining(generation)) return false;
  // Each refused call adds one, so calling this merely to look at the state would distort the
  // count.
  extension::Metrics().admit_rejects.fetch_add(1);
  return true;
}

extension::ResumeDecision Controller::LastResumeDecision() const {
  std::lock_guard lock(mu_);
  return last_resume_decision_;
}

extension::ResumeDecision Controller::AssessResume() {
  uint64_t generation = RuntimeGeneration();
  // A controller without a generation of its own is judged by the receipts of the published one.
  if (generation == 0 && runtime_owner_ && runtime_owner_->gate) generation = runtime_owner_->gate->Published();
  extension::ResumeDecision d =
      extension::DecideResume(runtime_owner_ ? runtime_owner_->receipts.get() : nullptr, generation);
  // The decision is made before the lock is taken, so when two assessments overlap the last one to
  // get here is the one remembered.
  std::lock_guard lock(mu_);
  last_resume_decision_ = d;
  return d;
}

// --- Background replacement.

Controller::backgroundReservation Controller::ReserveBackgroundReplacement(
    const std::shared_ptr<SessionLifecycle>& replaced) {
  // There are three outcomes: no scope gives callbacks that do nothing, a refusal sets err and
  // assigns neither callback, and success gives a commit and a release that share one state. Check
  // err before calling either.
  backgroundReservation out;
  std::shared_ptr<Controller> c = std::dynamic_pointer_cast<Controller>(replaced);
  std::shared_ptr<jobs::SessionBackgroundScope> scope = c ? c->background_ : nullptr;
  if (!scope || !scope->manager()) {
    out.commit = [](const std::shared_ptr<Controller>&) { return Error(); };
    out.release = [] {};
    return out;
  }
  // Tested before BeginReplacement, so a refused attempt leaves job admission running.
  if (ModelReplacementBlocked(replaced)) {
    out.err = kErrReplacementBlocked;
    return out;
  }
  // The returned function ends the pause. From here on some path has to run it, or the manager
  // goes on refusing new work.
  Result<std::function<void()>> begun = scope->manager()->BeginReplacement(c->parentSessionID());
  if (!begun.ok()) {
    out.err = begun.error();
    return out;
  }
  // Both closures hold this through a shared pointer because they outlive the call. The committed
  // flag decides which side has to end the pause.
  struct shared {
    std::mutex mu;
    bool committed = false;
    std::function<void()> release;
  };
  auto state = std::make_shared<shared>();
  state->release = std::move(*begun);
  out.scope = scope;
  out.commit = [state, scope](const std::shared_ptr<Controller>& next) -> Error {
    // The successor must hold the very same scope object. A refused commit leaves committed false,
    // so the caller can try another successor or still release.
    if (!next || next->background_ != scope) return kErrBackgroundOwnershipNotPreserved;
    std::function<void()> release;
    {
      std::lock_guard lock(state->mu);
      release = state->release;
      state->committed = true;
    }
    // Runs after state->mu is dropped, because staging takes the successor's mu_ and the two locks
    // are thus never nested.
    next->StageBackgroundReplacement(std::move(release));
    return Error();
  };
  out.release = [state] {
    std::function<void()> release;
    {
      std::lock_guard lock(state->mu);
      // After a commit the new controller owns the release.
      if (state->committed) return;
      // Emptying the slot makes a second release do nothing.
      release = std::exchange(state->release, nullptr);
    }
    if (release) release();
  };
  return out;
}

bool Controller::ModelReplacementBlocked(const std::shared_ptr<SessionLifecycle>& value) {
  if (!value) return false;
  // Finalisation gives the scope back; a controller that was built on one
  // still counts as having it.
  if (std::shared_ptr<Controller> c = std::dynamic_pointer_cast<Controller>(value); c && c->background_given_) {
    {
      // A closed controller, a turn in any of these phases, a requested cancel and maintenance
      // each block on their own. The lock covers only these fields and is dropped before the
      // prompt owner and the job manager are asked.
      std::lock_guard lock(c->mu_);
      const std::string& phase = c->turns_.phase;
      if (c->closed_ || phase == "running" || phase == "cancelling" || phase == "finalizing" ||
          phase == "recovery_required" || c->turns_.cancelRequested || c->maintenance_) {
        return true;
      }
    }
    if (auto [ids, revision] = c->prompt_owner_.IdentitiesRevision(); ids && !ids->empty()) return true;
    std::shared_ptr<jobs::SessionBackgroundScope> scope = c->background_;
    std::shared_ptr<jobs::Manager> manager = scope ? scope->manager() : nullptr;
    // Only the jobs the manager reports as blocking count here, so a session can be replaced while
    // other jobs still run.
    return manager && !manager->BlockingJobs(c->parentSessionID()).empty();
  }
  // Without a scope only the snapshot is available, and there one background job of any kind
  // blocks.
  const event::RuntimeStateSnapshot s = value->RuntimeStateSnapshot();
  return s.running || s.pending_prompt || s.background_jobs > 0;
}

std::vector<jobs::View> Controller::ModelReplacementJobs() const {
  std::shared_ptr<jobs::SessionBackgroundScope> scope = background_;
  // Without a manager nothing can tell blocking jobs from others, so the whole job list is
  // returned.
  if (!scope || !scope->manager()) return Jobs();
  return scope->manager()->BlockingJobs(parentSessionID());
}

// Held until finishBackgroundReplacement, which runs it on success and on failure alike.
void Controller::StageBackgroundReplacement(std::function<void()> release) {
  std::lock_guard lock(mu_);
  background_release_ = std::move(release);
}

// Run only if the hand-over ends without publication, and before the release.
void Controller::StageReplacementRollback(std::function<void()> rollback) {
  std::lock_guard lock(mu_);
  background_rollback_ = std::move(rollback);
}

void Controller::StageReplacementPublication(std::function<void()> publish) {
  std::lock_guard lock(mu_);
  background_publish_ = std::move(publish);
}

// Ends a hand-over one way or the other. The callbacks are taken out under the lock, so a second
// call finds none left to run, and they are called without mu_ because they may come back into the
// controller.
void Controller::finishBackgroundReplacement(bool publish) {
  std::function<void()> release;
  std::function<void()> rollback;
  std::function<void()> publication;
  {
    std::lock_guard lock(mu_);
    release = std::exchange(background_release_, nullptr);
    rollback = std::exchange(background_rollback_, nullptr);
    publication = std::exchange(background_publish_, nullptr);
  }
  if (publish) {
    if (publication) publication();
    if (std::shared_ptr<jobs::SessionBackgroundScope> scope = background_) {
      // The scope is bound to this controller's sink and recorder before the candidate flag drops,
      // so the controller does not claim runtime events ahead of the binding.
      scope->Bind(Sink(), task_recorder_);
      std::lock_guard lock(mu_);
      background_candidate_ = false;
    }
  } else if (rollback) {
    rollback();
  }
  // Last on both paths: admission stays paused until the scope is bound here or the rollback has
  // run.
  if (release) release();
}

bool Controller::isBackgroundCandidate() const {
  std::lock_guard lock(mu_);
  return background_candidate_;
}

// During a hand-over both sides answer false, the successor as a candidate and the old controller
// because a replacement is in progress. A controller without a scope has nobody to yield to and
// answers true.
bool Controller::receivesBackgroundRuntimeEvents() const {
  {
    std::lock_guard lock(mu_);
    if (background_candidate_ || background_retired_ || closed_) return false;
  }
  std::shared_ptr<jobs::SessionBackgroundScope> scope = background_;
  if (!scope || !scope->manager()) return true;
  return !scope->manager()->ReplacementInProgress();
}

// --- Model settings checks.

Controller::modelSettingsState Controller::ModelSettingsState() const {
  modelSettingsState out;
  // Without a settings callback every field stays empty, which means untracked rather than failed.
  // A failed read, in contrast, keeps the applied revision and sets err.
  if (!current_model_settings_) return out;
  out.applied = model_settings_revision_;
  Result<std::string> desired = current_model_settings_();
  if (desired.ok()) {
    out.desired = *desired;
  } else {
    out.err = desired.error();
  }
  return out;
}

Error Controller::ValidateModelContinuation() const {
  // A missing check counts as a refusal, not as a pass.
  if (!model_continuation_) return kErrCannotVerifyConfiguration;
  return model_continuation_();
}

// Compares identity and revisions only; the mode and the continuation are left to
// ValidateModelApplicationChoice. Without a settings callback both revisions are empty, so the
// choice must carry empty ones as well.
Error Controller::ValidateModelApplicationIdentity(const ModelApplicationChoice& choice) const {
  std::string applied;
  std::string desired;
  if (current_model_settings_) {
    TW_ASSIGN_OR_RETURN(desired, current_model_settings_());
    applied = model_settings_revision_;
  }
  if (choice.expected_runtime_identity != runtime_identity_ || choice.expected_applied_revision != applied ||
      choice.expected_desired_revision != desired) {
    return kErrModelConfigurationChanged;
  }
  return Error();
}

// The cheap tests come first: the mode, then the identity and revisions, then the continuation,
// then a second read of the desired revision. If the choice expects rev-2 and the second read
// gives rev-3, it is refused although the first comparison passed.
Error Controller::ValidateModelApplicationChoice(const ModelApplicationChoice& choice) const {
  if (choice.mode != "applied_once") return kErrUnsupportedModelApplicationChoice;
  std::string applied;
  std::string desired;
  if (current_model_settings_) {
    TW_ASSIGN_OR_RETURN(desired, current_model_settings_());
    applied = model_settings_revision_;
  }
  if (choice.expected_runtime_identity != runtime_identity_ || choice.expected_applied_revision != applied ||
      choice.expected_desired_revision != desired) {
    return kErrModelConfigurationChanged;
  }
  if (Error err = ValidateModelContinuation()) return Join({kErrCurrentConfigurationUnusable, err});
  // The configuration may have changed while the continuation was checked.
  std::string again;
  if (current_model_settings_) {
    TW_ASSIGN_OR_RETURN(again, current_model_settings_());
  }
  if (again != desired) return kErrModelConfigurationChanged;
  return Error();
}

// The blocking set is computed afresh, so ids of jobs that have ended or do not block are skipped.
// Cancel results are dropped; a caller that needs the jobs gone has to ask again.
void Controller::CancelModelApplicationBlockers(const std::vector<std::string>& job_ids) {
  std::set<std::string> blocking;
  for (const jobs::View& v : ModelReplacementJobs()) blocking.insert(v.id);
  for (const std::string& id : job_ids) {
    if (blocking.contains(id)) (void)CancelJob(id);
  }
}

// Derives the list from applying, blocking_jobs and can_use_applied, so call it after those are
// set and again whenever they change. While applying, no action is offered.
void ModelApplicationDetails::SetAvailableActions() {
  available_actions.clear();
  if (applying) return;
  available_actions.emplace_back("retry");
  if (!blocking_jobs.empty()) {
    available_actions.emplace_back("view_blockers");
    available_actions.emplace_back("stop_selected");
  }
  if (can_use_applied) available_actions.emplace_back("applied_once");
}

// Optional strings are left out when empty, but both arrays are written even with no entries. The
// actions are written as they stand, so SetAvailableActions has to run first.
void WriteJson(json::Writer& w, const ModelApplicationDetails& d) {
  w.BeginObject();
  w.Key("code").String(d.code);
  w.Key("runtimeIdentity").String(d.runtime_identity);
  if (!d.confirmation_token.empty()) w.Key("confirmationToken").String(d.confirmation_token);
  w.Key("appliedRevision").String(d.applied_revision);
  w.Key("desiredRevision").String(d.desired_revision);
  w.Key("model").String(d.model);
  if (!d.connection_target.empty()) w.Key("connectionTarget").String(d.connection_target);
  w.Key("blockingJobs").BeginArray();
  for (const jobs::View& v : d.blocking_jobs) {
    w.BeginObject();
    w.Key("id").String(v.id);
    w.Key("kind").String(v.kind);
    w.Key("label").String(v.label);
    w.Key("status").String(v.status);
    w.Key("startedAt").Int(v.started_at);
    w.EndObject();
  }
  w.EndArray();
  w.Key("canUseApplied").Bool(d.can_use_applied);
  if (!d.continuation_unavailable.empty()) w.Key("continuationUnavailable").String(d.continuation_unavailable);
  w.Key("applying").Bool(d.applying);
  w.Key("availableActions").BeginArray();
  for (const std::string& a : d.available_actions) w.String(a);
  w.EndArray();
  w.EndObject();
}

}  // namespace tw::control
