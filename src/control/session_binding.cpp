// Session binding: creating, opening and publishing the controller's
// session, the execution authority over it, and its release.

#include "agent/agent.h"
#include "agent/coordinator.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/execution_control.h"
#include "control/payload.h"
#include "extension/dispatch/dispatch.h"
#include "guardian/guardian.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "persistentshell/manager.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::control {

namespace dispatch = extension::dispatch;

namespace {

// Copies the messages in order, for seeding a session's log from a conversation that was just
// built from the base prompt.
std::vector<provider::Message> conversationMessages(const agent::Session& conversation) {
  std::vector<provider::Message> out;
  for (const provider::Message& m : conversation.Snapshot()) out.push_back(m);
  return out;
}

// The projection's model messages, with the transcript's interrupted
// display records, as shared records: the conversation holds the session's
// own immutable messages, not a copy of them.
agent::Transcript modelMessages(const session::Session& s, const session::Snapshot& snap) {
  std::vector<agent::MessageRef> out;
  for (session::MessagePtr& m : s.ResumedConversation(snap.projection.model_messages.items())) {
    // Null entries are dropped, so the transcript holds only real messages.
    if (m) out.push_back(std::move(m));
  }
  return agent::Transcript(std::move(out));
}

// Decodes a non-empty plan state: an object whose "enabled", when present,
// is a boolean. The flag, or the decoding error.
Result<bool> decodePlanState(const json::RawMessage& raw) {
  // Nothing stored, null, {} and {"enabled":null} all mean off. {"enabled":true} means on, while
  // [] or {"enabled":1} is an error.
  if (raw.empty()) return false;
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(raw.str()));
  if (v.IsNull()) return false;
  if (!v.IsObject()) return Error::New("plan state is not an object");
  std::optional<json::Value> enabled = v.Find("enabled");
  if (!enabled || enabled->IsNull()) return false;
  if (!enabled->IsBool()) return Error::New("plan state \"enabled\" is not a boolean");
  return enabled->AsBool();
}

// Checks the stored plan and goal state without applying them. It runs before a publication
// changes anything, so that the restoring step afterwards has no failure to report. Of the goal
// only the outer shape is checked here: null or an object.
Error validateSessionDomainProjection(const session::Projection& p) {
  if (Result<bool> plan = decodePlanState(p.plan_state); !plan.ok()) {
    return Errorf("restore v3 plan state: %w", plan.error());
  }
  if (!p.goal_state.empty()) {
    Result<json::Value> goal = json::Value::Parse(p.goal_state.str());
    if (!goal.ok()) return Errorf("restore v3 goal state: %w", goal.error());
    if (!goal->IsNull() && !goal->IsObject()) {
      return Errorf("restore v3 goal state: %w", Error::New("goal state is not an object"));
    }
  }
  return Error();
}

}  // namespace

session::Event modelConfigEvent(const std::string& model_ref, const std::string& identity) {
  session::Event e;
  e.kind = "session/config";
  e.payload =
      json::RawMessage("{\"modelIdentity\":" + json::Quote(identity) + ",\"modelRef\":" + json::Quote(model_ref) + "}");
  return e;
}

// Builds one batch, the messages first, then the model configuration and the agent preset, and
// appends it under the given operation id. One message with a model and a preset set gives three
// events, hence the reserve of two extra. A null session or an empty batch is a success that
// appends nothing.
Error Controller::seedRuntimeSession(const Context& ctx, const std::shared_ptr<session::Session>& s,
                                     const std::string& operation_id, const std::vector<provider::Message>& messages) {
  if (!s) return Error();
  session::Batch batch;
  batch.operation_id = operation_id;
  batch.events.reserve(messages.size() + 2);
  for (const provider::Message& m : messages) {
    // Returns before the append, so a message without an id leaves the session's log untouched.
    if (m.id.empty()) return Error::New("initial v3 message has no stable id");
    TW_ASSIGN_OR_RETURN(std::string stored, m.MarshalJSON());
    session::Event e;
    e.kind = "message/complete";
    e.payload = json::RawMessage("{\"message\":" + stored + "}");
    batch.events.push_back(std::move(e));
  }
  // A model reference of blanks only is left out; any other is written as it stands, untrimmed.
  if (!TrimSpace(model_ref_).empty()) batch.events.push_back(modelConfigEvent(model_ref_, model_selection_identity_));
  if (!agent_preset_.empty()) {
    session::Event e;
    e.kind = "session/agent-preset";
    e.payload = json::RawMessage("{\"preset\":" + json::Quote(agent_preset_) + "}");
    batch.events.push_back(std::move(e));
  }
  if (batch.events.empty()) return Error();
  // Appends without flushing; whether the seed has to reach the disk at once is the caller's
  // decision.
  Result<session::Commit> c = s->Append(ctx, batch);
  return c.ok() ? Error() : c.error();
}

Result<session::SessionRef> Controller::BindFreshSession(const Context& ctx, const std::string& session_id) {
  session::CreateOptions o;
  o.session_id = session_id;
  return bindFreshSessionWithCommit(ctx, nullptr, o);
}

Result<session::SessionRef> Controller::BindFreshSessionWithOptions(const Context& ctx,
                                                                    const session::CreateOptions& options) {
  return bindFreshSessionWithCommit(ctx, nullptr, options);
}

// Prepares a runtime, seeds it, publishes it in its service and then makes it the controller's
// session. The order matters: the seed must be in the log before others can find the session, and
// the last step accepts only a runtime that its service already knows. The commit, if given, runs
// inside that last step.
Result<session::SessionRef> Controller::bindFreshSessionWithCommit(const Context& ctx, const commitFunc& commit,
                                                                   const session::CreateOptions& options) {
  // The service used for creation is also passed on as the candidate, so the session is bound in
  // the service that made it even if the controller is bound to another.
  std::shared_ptr<session::Service> service = SessionCreationService();
  if (!service || !executor_) return Error::New("v3 session service is unavailable");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::PreparedRuntime> prepared, service->PrepareCreate(ctx, options));
  std::shared_ptr<session::Runtime> runtime = prepared->Runtime();
  std::shared_ptr<agent::Session> conversation = agent::NewSession(basePrompt());
  // Cleanup runs on a background context, since the caller's may already be cancelled, and returns
  // the first error rather than its own.
  auto discard = [&](Error err) -> Error {
    (void)service->Discard(Background(), prepared);
    return err;
  };
  // The seed is not flushed on its own: the first durable commit after it
  // (the turn's start) carries it to disk in the same flush, and a session
  // whose log is still empty after a crash opens as a new one would.
  if (Error err = seedRuntimeSession(ctx, runtime->Session(), "session-create", conversationMessages(*conversation))) {
    return discard(err);
  }
  // The dividing line for cleanup: until this succeeds a failure discards the prepared runtime;
  // afterwards it closes the owner received here.
  Result<session::RuntimeOwner> owner = service->Publish(prepared);
  if (!owner.ok()) return discard(owner.error());
  Result<std::shared_ptr<session::Runtime>> prev =
      publishSessionRuntimeWithCommit(ctx, runtime, conversation, true, commit, service);
  if (!prev.ok()) {
    (void)owner->Close(Background());
    return prev.error();
  }
  return runtime->Ref();
}

// The service and runtime are filled in even when bound is false, so callers must look at bound
// before treating them as the controller's exclusive session.
Controller::sessionBinding Controller::SessionBinding() const {
  const binding b = v3Binding();
  sessionBinding out{b.service, b.runtime, false};
  out.bound = b.exclusive && b.service && b.runtime;
  return out;
}

Error Controller::AdoptRebuiltModelContext(const std::vector<provider::Message>& messages) {
  const binding b = v3Binding();
  if (!b.exclusive || !b.runtime) return Error::New("model-context adoption requires an exclusive v3 session");
  std::vector<provider::Message> adopted = messages;
  // An empty list means "keep the context": the attached session's current model messages are
  // adopted again.
  if (adopted.empty()) {
    if (std::shared_ptr<session::Session> s = attachedSession()) {
      for (const provider::Message& m : modelMessages(*s, s->ExecutionSnapshot())) adopted.push_back(m);
    }
  }
  return replaceSessionModelContext(Background(), adopted, "agent-rebuild");
}

Result<session::SessionRef> Controller::OpenSession(const Context& ctx, const session::SessionRef& ref) {
  return OpenSessionFromService(ctx, SessionService(), ref);
}

Result<session::SessionRef> Controller::OpenSessionFromService(const Context& ctx,
                                                               const std::shared_ptr<session::Service>& service,
                                                               const session::SessionRef& ref) {
  if (!service || !executor_) return Error::New("v3 session service is unavailable");
  binding b = v3Binding();
  // Already open: the service, the reference and the runtime instance must all match. If the
  // service now holds another runtime for this reference, the session is opened anew. On this path
  // nothing is rebound and the load policy does not run.
  if (b.service == service && b.runtime && b.runtime->Ref() == ref &&
      service->Runtime(ref.host_id, ref.session_id) == b.runtime) {
    return ref;
  }
  // A temporary binding for the time of the publication, which takes a binding of its own. It is
  // released on success and on failure alike.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::ClientBinding> temp, service->Open(ctx, ref.host_id, ref.session_id));
  std::shared_ptr<session::Runtime> runtime = temp->Runtime();
  std::shared_ptr<agent::Session> conversation = agent::NewSession("")->CloneWithShared(
      modelMessages(*runtime->Session(), runtime->Session()->ExecutionSnapshot()));
  Result<std::shared_ptr<session::Runtime>> prev =
      publishSessionRuntimeWithCommit(ctx, runtime, conversation, true, nullptr, service);
  // A failed release is only logged; the outcome of the open depends on the publication alone.
  if (Error rel = temp->Release(Background()); rel && prev.ok()) {
    log::Warn("controller: release v3 attach binding", {{"err", rel.Message()}});
  } else if (rel) {
    log::Warn("controller: release failed v3 attach binding", {{"err", rel.Message()}});
  }
  if (!prev.ok()) return prev.error();
  // A failing session policy only warns: the session stays open.
  if (Error err = extensionSessionPhase(ctx, dispatch::kPointSessionLoad, "load", ref.session_id)) {
    extensionWarn("session policy failed at session.load", err);
  }
  return runtime->Ref();
}

// The one place where a runtime becomes the controller's session. Every
// step that can fail runs before anything of the controller changes, and
// the outside commit (a rotation plan's) is the last of them: when it
// fails the controller stays on its previous session and no domain state
// of the new one has been restored.
Result<std::shared_ptr<session::Runtime>> Controller::publishSessionRuntimeWithCommit(
    const Context& ctx, const std::shared_ptr<session::Runtime>& runtime, std::shared_ptr<agent::Session> conversation,
    bool rotate_temp, const commitFunc& commit, const std::shared_ptr<session::Service>& candidate) {
  if (!runtime || !conversation) return Error::New("v3 runtime publication candidate is unavailable");
  std::shared_ptr<session::Service> service = candidate ? candidate : SessionService();
  if (!service) return Error::New("v3 session service is unavailable");
  const session::SessionRef ref = runtime->Ref();
  // The reference alone is not enough: a different runtime object with the same host and session
  // id is refused, because the service would not be tracking the one installed here.
  if (service->Runtime(ref.host_id, ref.session_id) != runtime) {
    return Error::New("v3 runtime candidate is not the exact published service instance");
  }
  // Held to the end of the publication, as is snapshot_mu_ below. The order is permission_mu_,
  // then snapshot_mu_, then the briefly held locks; code that takes them the other way round can
  // deadlock with a session switch.
  std::lock_guard permission(permission_mu_);
  const session::Snapshot snap = runtime->Session()->ExecutionSnapshot();
  TW_TRY(validateSessionDomainProjection(snap.projection));
  TW_TRY(checkGoalEventRestore(snap.projection.goal_state.str()));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::PreparedBatch> preset,
                      prepareAgentPresetPublication(ctx, runtime, conversation, snap.projection));
  auto release_preset = [&] {
    if (preset) preset->Release();
  };
  // The new binding is taken before the previous one is given up at the end, so reopening the same
  // session leaves no moment without a binding.
  Result<std::shared_ptr<session::ClientBinding>> bound = service->Bind(runtime);
  if (!bound.ok()) {
    release_preset();
    return Errorf("bind v3 runtime: %w", bound.error());
  }
  std::shared_ptr<session::ClientBinding> new_binding = *bound;
  auto fail = [&](Error err) -> Error {
    release_preset();
    (void)new_binding->Release(Background());
    return err;
  };
  std::lock_guard snapshot(snapshot_mu_);
  {
    std::lock_guard lock(mu_);
    // Checked under mu_ after the slow preparation, since the controller may have been closed
    // meanwhile; a closed one must not receive a session.
    if (closed_) return fail(kErrSessionNotAttached);
  }
  // The exchange hands the prepared batch over and leaves preset null, so a later fail() does not
  // release it a second time.
  Result<uint64_t> preset_generation = acceptAgentPresetPublication(runtime, std::exchange(preset, nullptr));
  if (!preset_generation.ok()) return fail(preset_generation.error());
  if (commit) {
    if (Error err = commit(ctx, ref)) {
      // The preset's adoption may have taken the runtime's execution.
      if (*preset_generation != 0) runtime->UnbindExecution(*preset_generation);
      dropPendingExecutionCommit(runtime);
      return fail(err);
    }
  }
  // Nothing below fails.
  restoreSessionDomainProjection(runtime);
  // Read before the new execution is installed, which overwrites turns_.generation; the previous
  // runtime is unbound with this number further down.
  uint64_t previous_generation = 0;
  {
    std::lock_guard lock(mu_);
    previous_generation = turns_.generation;
  }
  std::shared_ptr<session::Runtime> previous;
  std::shared_ptr<session::ClientBinding> previous_binding;
  {
    // The session and the permission revision change together under the prompt and permission
    // locks, so code holding either lock sees the old pair or the new pair, not a mixture.
    std::lock_guard prompt(prompt_resolve_mu_);
    std::lock_guard state(permission_state_mu_);
    {
      std::lock_guard lock(v3_binding_mu_);
      previous = std::exchange(session_runtime_, runtime);
      previous_binding = std::exchange(session_binding_, new_binding);
      session_service_ = service;
      exclusive_session_ = true;
    }
    permission_revision_.fetch_add(1);
  }
  // Has to follow the swap: it binds an execution only if the runtime is already the bound one.
  installPublishedSessionExecution(runtime, *preset_generation);
  setActiveJobSession();
  // When the same runtime is published again, unbinding it here would be aimed at the runtime that
  // has just been installed.
  if (previous && previous != runtime) previous->UnbindExecution(previous_generation);
  rebindTurnEvents();
  if (executor_) executor_->SetSession(std::move(conversation));
  resetPublishedTranscript();
  rebindCheckpoints();
  pauseInboxOnRotate();
  if (rotate_temp) rotateSessionTemp();
  rebindInbox();
  // So does a planner's conversation.
  if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) coordinator->ResetPlannerSession();
  // The guardian's review conversation belongs to the session it reviewed.
  if (guardian_) guardian_->Reset();
  // Comes after the rebinding, so the record describes the new session; the changed runtime makes
  // it start a new projection epoch.
  refreshRuntimeState();
  bindAttachmentService();
  // The old binding goes last. A failure is only logged, because the new session is already in
  // place and cannot be taken back.
  if (previous_binding && previous_binding != new_binding) {
    if (Error err = previous_binding->Release(Background())) {
      log::Warn("controller: retire previous v3 binding after publication", {{"err", err.Message()}});
    }
  }
  // The runtime that was replaced, or null when none was bound before; success must be read from
  // the result, not from the pointer.
  return previous;
}

// Loads plan mode and goal from the runtime it is given, not from the controller's binding, which
// still points to the previous session at this moment.
void Controller::restoreSessionDomainProjection(const std::shared_ptr<session::Runtime>& runtime) {
  // Checked before the publication changed anything.
  Result<bool> plan = decodePlanState(runtime->Session()->ExecutionSnapshot().projection.plan_state);
  const bool on = plan.ok() && *plan;
  {
    // mu_ covers just the flag and is released before the runner is told.
    std::lock_guard lock(mu_);
    plan_mode_ = on;
  }
  // Loaded, not changed: nothing is appended.
  tellRunnerPlanMode(on);
  restoreGoalMachine(runtime->Session()->ExecutionSnapshot().projection.goal_state.str());
  installGoalLifecycle(runtime);
}

// The control gets a weak reference, so a runtime that keeps it does not keep the controller
// alive.
std::shared_ptr<session::ExecutionControl> Controller::newExecutionControl() {
  return std::make_shared<executionControl>(weak_from_this());
}

// Asks the bound runtime for execution authority and records the generation it issues, both in the
// atomic and, under mu_, beside the turn state. Zero means refused: the runtime is still recorded,
// but without a generation.
void Controller::bindExecutionControl() {
  binding b = v3Binding();
  if (!b.runtime) return;
  const uint64_t generation = b.runtime->BindExecution(newExecutionControl());
  if (generation == 0) {
    // Another execution holds this runtime (or it needs recovery): the
    // controller has no commit authority over it. A generation of an
    // earlier runtime is never kept, since another runtime's execution may
    // carry the same number.
    execution_generation_.store(0);
    std::lock_guard lock(mu_);
    turns_.generation = 0;
    turns_.runtime = b.runtime;
    // A session left requiring recovery runs no turn until it is recovered.
    if (b.runtime->activitySnapshot().phase == session::kPhaseRecoveryRequired && !closed_) {
      turns_.phase = "recovery_required";
    }
    return;
  }
  execution_generation_.store(generation);
  std::lock_guard lock(mu_);
  turns_.generation = generation;
  turns_.runtime = b.runtime;
  // The recovery another session required stays with that session: the
  // one bound now (a new one, or one reopened) takes turns again.
  if (turns_.phase == "recovery_required" && !closed_) turns_.phase = "idle";
}

// A nonzero generation means the preset's adoption has already taken the execution, and it is
// recorded as it is. With zero, the check at the end decides whether an execution still has to be
// bound.
void Controller::installPublishedSessionExecution(const std::shared_ptr<session::Runtime>& runtime,
                                                  uint64_t generation) {
  if (generation != 0) {
    execution_generation_.store(generation);
    std::lock_guard lock(mu_);
    turns_.generation = generation;
    turns_.runtime = runtime;
    if (turns_.phase == "recovery_required" && !closed_) turns_.phase = "idle";
  }
  bool same_runtime = false;
  {
    std::lock_guard lock(mu_);
    same_runtime = turns_.runtime == runtime;
  }
  // A generation is only meaningful for the runtime that issued it.
  if (v3Binding().runtime == runtime && (!same_runtime || !runtime->OwnsExecution(execution_generation_.load()))) {
    bindExecutionControl();
  }
}

// The generation is copied under mu_ and the runtime is called without the lock. A null runtime is
// ignored.
void Controller::unbindExecutionControl(const std::shared_ptr<session::Runtime>& runtime) {
  if (!runtime) return;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = turns_.generation;
  }
  runtime->UnbindExecution(generation);
}

// Takes runtime and client out under the lock and then works without it, giving up the execution
// before the client binding. A second call finds both null and returns no error. The service and
// the exclusive flag are left as they were.
Error Controller::ReleaseSessionRuntimeBinding() {
  std::shared_ptr<session::Runtime> runtime;
  std::shared_ptr<session::ClientBinding> client;
  {
    std::lock_guard lock(v3_binding_mu_);
    runtime = std::exchange(session_runtime_, nullptr);
    client = std::exchange(session_binding_, nullptr);
  }
  unbindExecutionControl(runtime);
  return client ? client->Release(Background()) : Error();
}

// For callers that cannot return an error. The argument serves only to choose the warning; it has
// no part in the release.
void Controller::releaseSessionRuntimeBinding(const std::shared_ptr<session::Service>& seen) {
  if (Error err = ReleaseSessionRuntimeBinding()) {
    log::Warn("controller: release exclusive v3 binding", {{"err", err.Message()}});
  } else if (!seen) {
    log::Warn("controller: exclusive v3 runtime has no service binding");
  }
}

void Controller::rotateSessionTemp() {
  session_temp_.Rotate();
  if (persistent_shell_) persistent_shell_->Rotate();
}

// Points the job manager at the bound session and its artifact directory, or at no session when
// none is bound. Problems are only logged, since this runs in the part of a publication that can
// no longer fail.
void Controller::setActiveJobSession() {
  if (!jobs_) return;
  binding b = v3Binding();
  if (!b.service || !b.runtime) {
    jobs_->SetActiveSession("");
    return;
  }
  const session::SessionRef ref = b.runtime->Ref();
  Result<std::string> dir = b.service->SessionDir(Background(), ref.host_id, ref.session_id);
  if (!dir.ok()) {
    log::Warn("controller: resolve task artifact directory", {{"err", dir.error().Message()}});
    return;
  }
  if (Error err = jobs_->BindSession(ref.session_id, *dir)) {
    log::Warn("controller: bind task artifacts", {{"err", err.Message()}});
  }
}

// The lock makes concurrent callers take turns: the first creates the session and the second finds
// it bound and gets the same reference. The context is checked after the lock because the wait may
// have outlasted it.
Result<session::SessionRef> Controller::EnsureSession(const Context& ctx, const session::CreateOptions& options) {
  std::lock_guard init(session_init_mu_);
  TW_TRY(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (closed_) return kErrSessionNotAttached;
  }
  binding b = v3Binding();
  // With a session already bound, the options are ignored.
  if (b.runtime) return b.runtime->Ref();
  if (b.exclusive && b.service && executor_) {
    // Binding a fresh session replaces the executor's conversation, so one that has content but no
    // session is refused rather than lost.
    if (executor_->Session() && executor_->Session()->HasContent()) {
      return Error::New("cannot create a current session over an unbound conversation");
    }
    return bindFreshSessionWithCommit(ctx, nullptr, options);
  }
  return Error::New("current session service is unavailable");
}

// Works through a temporary binding and leaves the controller's own session alone. Unlike the
// binding of a fresh session it flushes explicitly, as no turn follows here to carry the seed to
// disk.
Error Controller::InitializeEmptySession(const Context& ctx, const session::SessionRef& ref) {
  std::shared_ptr<session::Service> service = SessionService();
  if (!service) return Error::New("session service is unavailable");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::ClientBinding> temp, service->Open(ctx, ref.host_id, ref.session_id));
  std::shared_ptr<session::Session> s = temp->Runtime()->Session();
  Error err;
  // Seeds only a session without model messages, so calling this again does not add the base
  // prompt twice.
  if (s->ExecutionSnapshot().projection.model_messages.empty()) {
    err = seedRuntimeSession(ctx, s, "session-create", conversationMessages(*agent::NewSession(basePrompt())));
  }
  // Skipped when seeding failed; the release below happens either way, and if both fail the caller
  // gets the two errors joined.
  if (!err) err = s->Flush(ctx).error;
  Error rel = temp->Release(Background());
  if (err && rel) return Join({err, rel});
  return err ? err : rel;
}

}  // namespace tw::control
