/*
 * Ties a session to the execution working on it and keeps the phase, activity and cancel state
 * that clients see in snapshots. An execution is bound under a generation number, and the calls
 * that begin, report, commit or unbind take that number, so a holder that has been replaced is
 * refused. Phase and activity change under mu_, while the binding, the revision and the cancel
 * flag can also be read without it, which lets a cancel get through while a commit holds the
 * mutex. The first half prepares the session's projection for execution by putting tool state that
 * is kept beside the messages back into them.
 */
#include "session/runtime.h"

#include <set>
#include <thread>

#include "base/log.h"
#include "session/errors.h"
#include "session/service.h"
#include "session/transcript_binding.h"
#include "transcript/projection.h"

namespace tw::session {

// Recovery counts as busy although nothing may be running: close refuses a busy phase while an
// execution is bound, so a session awaiting recovery is not closed under its owner.
bool PhaseBusy(std::string_view phase) {
  return phase == kPhaseRunning || phase == kPhaseCancelling || phase == kPhaseFinalizing ||
         phase == kPhaseRecoveryRequired;
}

// Activity, session snapshot and persistence error are left out when empty; the other fields are
// written even when blank, so a reader must treat just those three as optional.
void WriteJson(json::Writer& w, const RuntimeSnapshot& s) {
  w.BeginObject();
  w.Key("session").Write(s.ref);
  w.Key("runtimeEpoch").String(s.epoch);
  w.Key("activityRevision").Uint(s.activity_revision);
  w.Key("phase").String(s.phase);
  if (!s.activity.empty()) w.Key("activity").String(s.activity);
  if (s.session) {
    w.Key("sessionSnapshot").BeginObject();
    w.Key("eventSequence").Uint(s.session->event_sequence);
    w.Key("durableSequence").Uint(s.session->durable_sequence);
    w.Key("persistenceStatus").String(s.session->persistence_status);
    if (!s.session->persistence_error.empty()) w.Key("persistenceError").String(s.session->persistence_error);
    w.Key("projection").Write(s.session->projection);
    w.EndObject();
  }
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Execution snapshots.

void restoreExecutionToolEvidence(Projection& p) {
  if (p.tool_call_evidence.empty()) return;
  std::set<std::string> present;
  std::set<std::string> attempts;
  MessagePtrs out;
  out.reserve(p.model_messages.size());
  for (const MessagePtr& mp : p.model_messages) {
    if (!mp) continue;
    present.insert(mp->id);
    const EvidenceList* found = p.tool_call_evidence.find(mp->id);
    if (found && *found && !(*found)->empty()) {
      // The message is held by shared pointer and may be in use by other holders of the
      // projection, so the change is made on a copy.
      auto copy = std::make_shared<provider::Message>(*mp);
      for (const toolCallEvidence& ev : **found) {
        for (provider::ToolCall& call : copy->tool_calls) {
          if (call.id == ev.id && call.name == ev.name) {
            if (ev.recovery) {
              call.recovery = *ev.recovery;
            } else {
              // The evidence wins over the message in both directions: evidence without a recovery
              // record clears the one on the call.
              call.recovery.reset();
            }
            call.write_intents = ev.write_intents;
          }
        }
      }
      out.push_back(copy);
    } else {
      out.push_back(mp);
    }
    for (const provider::ToolCall& call : out.back()->tool_calls) {
      if (call.recovery) attempts.insert(call.recovery->identity.attempt_id);
    }
  }
  p.tool_call_evidence.forEach([&](const std::string& message_id, const EvidenceList& list) {
    if (present.count(message_id) || !list) return;
    for (provider::Message& m : evidenceMessages(message_id, *list)) {
      std::string attempt;
      for (const provider::ToolCall& call : m.tool_calls) {
        if (call.recovery) attempt = call.recovery->identity.attempt_id;
      }
      if (attempts.count(attempt)) continue;
      attempts.insert(attempt);
      out.push_back(std::make_shared<const provider::Message>(std::move(m)));
    }
  });
  p.model_messages = std::move(out);
  // The index belonged to the replaced list; dropped nulls and appended messages may have shifted
  // positions.
  p.model_message_index.Reset();
}

// Tool results without a run state first get the recorded one, then the evidence is restored, and
// a pending protocol recovery goes last as a local-only tool message. The changes are made to the
// snapshot's projection, with each altered message copied first.
session::Snapshot Session::ExecutionSnapshot() {
  session::Snapshot snap = snapshot(false, true);
  Projection& p = snap.projection;
  if (!p.rejected_tool_results.empty()) {
    for (size_t i = 0; i < p.model_messages.size(); ++i) {
      const MessagePtr& mp = p.model_messages[i];
      if (!mp || mp->local_only || mp->role != "tool" || !mp->tool_run_state.empty()) continue;
      auto it = p.rejected_tool_results.find(mp->id);
      if (it == p.rejected_tool_results.end()) continue;
      const rejectedToolResult& r = it->second;
      // The message id alone is not enough: the record must also agree on the call id and the tool
      // name, or the result keeps its empty state.
      if (r.tool_call_id != mp->tool_call_id || r.name != mp->name) continue;
      if (r.state != "not_started" && r.state != "cancelled") continue;
      auto copy = std::make_shared<provider::Message>(*mp);
      copy->tool_run_state = r.state;
      p.model_messages.set(i, std::move(copy));
    }
  }
  restoreExecutionToolEvidence(p);
  if (p.protocol_recovery) {
    auto m = std::make_shared<provider::Message>();
    m->role = "tool";
    m->id = p.protocol_recovery->message_id;
    m->local_only = true;
    m->protocol_recovery = p.protocol_recovery->record;
    p.model_messages.push_back(m);
  }
  return snap;
}

// ---------------------------------------------------------------------------
// Runtime.

Result<std::shared_ptr<Runtime>> Runtime::newRuntime(const std::string& host_id, const std::string& session_id,
                                                     std::shared_ptr<session::Session> session) {
  if (!session) return ErrRuntimeNotAttached;
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->ref_ = SessionRef{host_id, session_id};
  rt->epoch_ = randomID();
  rt->session_ = std::move(session);
  // The epoch has to exist by now, as the transcript is installed under it. On failure the
  // half-built runtime is dropped and the caller gets the error.
  auto t = rt->session_->installTranscript(rt->epoch_);
  if (!t.ok()) {
    if (const auto* tie = As<TranscriptInitializationError>(t.error())) {
      log::LogAttrs(log::Level::kError, "session transcript initialization failed", {tie->LogValue("diagnostic")});
    }
    return t.error();
  }
  rt->transcript_ = *t;
  rt->revision_.store(1);
  return rt;
}

Runtime::~Runtime() {
  // Tasks queued by Cancel hold a plain pointer to this object and lock mu_, so they must end
  // before the members go.
  tasks_.Wait();
}

RuntimeSnapshot Runtime::activityLocked() const {
  RuntimeSnapshot s;
  s.ref = ref_;
  s.epoch = epoch_;
  s.activity_revision = revision_.load();
  s.phase = phase_;
  if (phase_ == kPhaseRunning && canceling_.load()) s.phase = std::string(kPhaseCancelling);
  s.activity = activity_;
  return s;
}

RuntimeSnapshot Runtime::activitySnapshot() const {
  std::lock_guard l(mu_);
  return activityLocked();
}

// The activity is copied under mu_ and the session read after its release, so the two parts can
// come from slightly different moments. The two variants below work the same way.
RuntimeSnapshot Runtime::Snapshot() {
  RuntimeSnapshot s = activitySnapshot();
  s.session = session_->Snapshot();
  return s;
}

RuntimeSnapshot Runtime::StateSnapshot() {
  RuntimeSnapshot s = activitySnapshot();
  s.session = session_->StateSnapshot();
  return s;
}

RuntimeSnapshot Runtime::ExecutionSnapshot() {
  RuntimeSnapshot s = activitySnapshot();
  s.session = session_->ExecutionSnapshot();
  return s;
}

std::pair<transcript::FollowResponse, Error> Runtime::FollowTranscript(const Context& ctx,
                                                                       const transcript::FollowRequest& request) {
  return session_->followTranscript(ctx, request);
}

Error Runtime::PublishTranscriptFrame(const turnevent::Envelope& envelope) {
  return session_->publishTranscriptFrame(envelope);
}

// Acts only if binding, revision and phase are still those of the cancelled run, so a mark that
// arrives late cannot touch a newer execution.
void Runtime::markCancel(const std::shared_ptr<executionBinding>& binding, uint64_t revision) {
  // Called with mu_ held.
  if (execution_.load() != binding || revision_.load() != revision || phase_ != kPhaseRunning) return;
  canceling_.store(true);
  phase_ = std::string(kPhaseCancelling);
  // Maintenance keeps its name because FinishMaintenanceExecution recognises its run by it.
  if (activity_ != "maintenance") activity_ = "cancelling";
  bumpLocked();
}

// Never waits for mu_, which a commit may hold for its whole length. True means that the control
// accepted the cancel; the phase may follow a little later.
bool Runtime::Cancel() {
  for (;;) {
    std::shared_ptr<executionBinding> binding = execution_.load();
    if (!binding || !binding->control) return false;
    // Read before the control is cancelled: if the state moves on in the meantime, markCancel sees
    // another revision and leaves the newer state alone.
    uint64_t revision = revision_.load();
    if (!binding->control->Cancel()) {
      // The refusal came from a binding that has since been replaced, so the current one is tried.
      if (execution_.load() != binding) continue;
      return false;
    }
    std::unique_lock l(mu_, std::try_to_lock);
    if (l.owns_lock()) {
      markCancel(binding, revision);
    } else {
      Runtime* self = this;
      tasks_.Go([self, binding, revision] {
        std::lock_guard lock(self->mu_);
        self->markCancel(binding, revision);
      });
    }
    return true;
  }
}

void Runtime::RequireRecovery(const std::string& reason) {
  std::lock_guard l(mu_);
  if (phase_ == kPhaseClosed) return;
  phase_ = std::string(kPhaseRecoveryRequired);
  activity_ = reason;
  bumpLocked();
}

void Runtime::LeaveRecovery(uint64_t generation) {
  {
    std::lock_guard l(mu_);
    if (phase_ != kPhaseRecoveryRequired) return;
    if (!ownsLocked(generation)) return;
    phase_ = std::string(kPhaseIdle);
    activity_.clear();
    canceling_.store(false);
    bumpLocked();
  }
  // Called after mu_ is released, since a call back into this runtime would otherwise block on it.
  if (auto service = owner_.lock()) service->scheduleIdleRetirement(shared_from_this());
}

// The first caller does the work; later ones wait for it and return the same error. A busy refusal
// comes before close_started_ is set, so the close can be tried again. The caller's context is not
// used and cannot cut the close short.
Error Runtime::close(const Context&) {
  std::unique_lock l(mu_);
  if (close_started_) {
    std::shared_ptr<Notification> done = close_done_;
    l.unlock();
    done->Wait();
    l.lock();
    return close_err_;
  }
  if (PhaseBusy(phase_) && execution_.load()) return ErrRuntimeBusy;
  close_started_ = true;
  close_done_ = std::make_shared<Notification>();
  phase_ = std::string(kPhaseClosed);
  activity_.clear();
  // With the phase closed before mu_ is let go, no execution can be bound or begun while the
  // session shuts down.
  bumpLocked();
  std::shared_ptr<Notification> done = close_done_;
  l.unlock();
  if (transcript_) transcript_->CloseFollowers();
  Error err = session_->close(Context());
  l.lock();
  // Stored before the notification, so that a woken waiter finds the result.
  close_err_ = err;
  l.unlock();
  done->Notify();
  return err;
}

// ---------------------------------------------------------------------------
// Execution generations.

bool Runtime::ownsLocked(uint64_t generation) const {
  // Zero is what a failed bind returns, so it never counts as ownership.
  if (generation == 0) return false;
  auto b = execution_.load();
  return b && b->generation == generation;
}

uint64_t Runtime::BindExecution(std::shared_ptr<ExecutionControl> control) {
  if (!control) return 0;
  std::lock_guard l(mu_);
  if (phase_ == kPhaseClosed || phase_ == kPhaseRecoveryRequired || execution_.load()) return 0;
  // fetch_add gives the old value: with the counter at 4, this generation is 5.
  uint64_t gen = bind_gen_.fetch_add(1) + 1;
  execution_.store(std::make_shared<executionBinding>(executionBinding{gen, std::move(control)}));
  bumpLocked();
  return gen;
}

// Swaps the control only in the idle phase. From then on the old generation fails every ownership
// check.
uint64_t Runtime::ReplaceExecution(uint64_t generation, std::shared_ptr<ExecutionControl> control) {
  if (generation == 0 || !control) return 0;
  std::lock_guard l(mu_);
  if (!ownsLocked(generation) || phase_ != kPhaseIdle) return 0;
  uint64_t gen = bind_gen_.fetch_add(1) + 1;
  execution_.store(std::make_shared<executionBinding>(executionBinding{gen, std::move(control)}));
  bumpLocked();
  return gen;
}

std::pair<uint64_t, Result<Commit>> Runtime::ReplaceExecutionAndCommit(uint64_t generation,
                                                                       std::shared_ptr<ExecutionControl> control,
                                                                       PreparedBatch& batch) {
  if (!control) {
    batch.Release();
    return {0, ErrStaleExecutionGeneration};
  }
  std::lock_guard l(mu_);
  auto current = execution_.load();
  // Generation 0 stands for "nothing bound yet". With nothing bound, 0 passes and 3 is refused;
  // with 3 bound, 3 passes and 0 or 2 is refused.
  bool refused =
      (generation != 0 && !current) || (current && current->generation != generation) || phase_ != kPhaseIdle;
  if (refused) {
    batch.Release();
    return {0, ErrStaleExecutionGeneration};
  }
  // The commit comes before the swap, so a failed commit leaves the old binding and its generation
  // in force.
  Result<Commit> c = session_->commitPrepared(std::nullopt, batch);
  if (!c.ok()) return {0, c.error()};
  uint64_t gen = bind_gen_.fetch_add(1) + 1;
  execution_.store(std::make_shared<executionBinding>(executionBinding{gen, std::move(control)}));
  bumpLocked();
  return {gen, std::move(c)};
}

bool Runtime::ExecutionBound() const {
  return execution_.load() != nullptr;
}

// Takes no lock, so the answer can be outdated on return; the commit calls check again under mu_.
bool Runtime::OwnsExecution(uint64_t generation) const {
  if (generation == 0) return false;
  auto b = execution_.load();
  return b && b->generation == generation;
}

bool Runtime::BeginExecution(uint64_t generation, const std::string& activity) {
  std::lock_guard l(mu_);
  if (!ownsLocked(generation) || (phase_ != kPhaseIdle && phase_ != kPhaseFinalizing)) return false;
  phase_ = std::string(kPhaseRunning);
  activity_ = activity;
  // A cancel of the previous run must not carry over into this one.
  canceling_.store(false);
  bumpLocked();
  return true;
}

// The check and the commit share one hold of mu_, so no replacement can slip in between. A refused
// batch is released here.
Result<Commit> Runtime::CommitPreparedForExecution(uint64_t generation, PreparedBatch& batch) {
  std::lock_guard l(mu_);
  if (!ownsLocked(generation)) {
    batch.Release();
    return ErrStaleExecutionGeneration;
  }
  return session_->commitPrepared(std::nullopt, batch);
}

// One generation can run several turns, so the turn id is compared as well.
Result<Commit> Runtime::CommitPreparedForTurn(uint64_t generation, const std::string& turn_id, PreparedBatch& batch) {
  std::lock_guard l(mu_);
  if (!ownsLocked(generation) || session_->StateSnapshot().projection.turn_id != turn_id) {
    batch.Release();
    return ErrStaleExecutionGeneration;
  }
  return session_->commitPrepared(std::nullopt, batch);
}

void Runtime::UnbindExecution(uint64_t generation) {
  std::lock_guard l(mu_);
  if (!ownsLocked(generation)) return;
  // A running, cancelling or finalizing execution stays bound; the call then does nothing.
  if (phase_ != kPhaseIdle && phase_ != kPhaseClosed && phase_ != kPhaseRecoveryRequired) return;
  execution_.store(nullptr);
  bumpLocked();
}

void Runtime::NoteExecution(uint64_t generation, const RuntimePhase& phase, const std::string& activity) {
  {
    std::lock_guard l(mu_);
    if (!ownsLocked(generation)) return;
    if (phase_ == kPhaseClosed) return;
    // An execution's own report cannot end recovery, except by closing; LeaveRecovery does that.
    if (phase_ == kPhaseRecoveryRequired && phase != kPhaseRecoveryRequired && phase != kPhaseClosed) return;
    // A repeated report ends here, so a second idle does not schedule retirement again.
    if (phase == phase_ && activity == activity_) return;
    phase_ = phase;
    activity_ = activity;
    bumpLocked();
    canceling_.store(phase == kPhaseCancelling || phase == kPhaseRecoveryRequired);
  }
  if (phase == kPhaseIdle) {
    if (auto service = owner_.lock()) service->scheduleIdleRetirement(shared_from_this());
  }
}

// Moves to finalizing only if the session's persistence has neither failed nor become uncertain
// and no recovery is required. On false the phase stays as it was.
bool Runtime::FinishMaintenanceExecution(uint64_t generation) {
  std::lock_guard l(mu_);
  if (!ownsLocked(generation) || activity_ != "maintenance" || phase_ == kPhaseClosed) return false;
  session::Snapshot snap = session_->StateSnapshot();
  if (snap.persistence_status == "failed" || snap.persistence_status == "uncertain") return false;
  if (snap.projection.recovery && snap.projection.recovery->state == "recovery_required") return false;
  phase_ = std::string(kPhaseFinalizing);
  canceling_.store(false);
  bumpLocked();
  return true;
}

bool Runtime::executionBusy() const {
  std::lock_guard l(mu_);
  return PhaseBusy(phase_) && execution_.load() != nullptr;
}

TW_JSON_DEFINE(SessionRef);

}  // namespace tw::session
