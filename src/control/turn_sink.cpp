// The turn event sink: one ordered stream per controller, at whose far end
// an event of a running turn is committed to the session log and the turn
// ledger before anyone sees it.

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/explain.h"
#include "control/sinks.h"
#include "control/turn_events.h"
#include "event/coalesce.h"
#include "event/event.h"
#include "eventwire/wire.h"
#include "session/runtime.h"
#include "session/session.h"
#include "session/unsaved_turns.h"
#include "transcript/projection.h"

namespace tw::control {

namespace {

constexpr auto kStreamWindow = std::chrono::milliseconds(16);
// Limits the session append of a turn's end only; the other events are appended with the
// background context, which has no deadline.
constexpr auto kTerminalCommitTimeout = std::chrono::seconds(15);

std::string turnEventKindNumber(event::Kind k) {
  return std::to_string(static_cast<int>(k));
}

int64_t frameCreatedAt() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Builds the chain backwards: the durable sink, the coalescing stream in front of it, then this
// sink. The durable sink learns its owner last, since the owner needs the stream first. Events
// travel down the chain and come back through the owner's persistAndPublish, which hands them to
// the inner sink.
std::shared_ptr<turnEventSink> turnEventSink::New(std::weak_ptr<Controller> c, event::SinkPtr inner) {
  auto durable = std::make_shared<turnEventDurableSink>();
  event::SinkPtr stream = event::Coalesce(durable, kStreamWindow);
  auto s = std::make_shared<turnEventSink>(std::move(c), std::move(inner), std::move(stream));
  s->durable_ = durable;
  durable->setOwner(s);
  return s;
}

turnEventSink::turnEventSink(std::weak_ptr<Controller> c, event::SinkPtr inner, event::SinkPtr stream)
    : event::AuditForwarder(stream), c_(std::move(c)), inner_(std::move(inner)), stream_(std::move(stream)) {}

// The copied pointer keeps the sink alive during a delivery, so setInner can swap it meanwhile
// without waiting for that delivery.
event::SinkPtr turnEventSink::innerSnapshot() const {
  std::shared_lock lock(inner_mu_);
  return inner_;
}

void turnEventSink::setInner(event::SinkPtr inner) {
  std::lock_guard lock(inner_mu_);
  inner_ = std::move(inner);
}

// State snapshots go to the inner sink directly, past the coalescing stream.
void turnEventSink::RuntimeStateChanged(event::RuntimeStateSnapshot s) {
  event::PublishRuntimeState(innerSnapshot(), std::move(s));
}

// Kinds that are not synchronous are handed to the stream without a result. For the others the
// commit result is awaited, and as Emit cannot return an error, a failure goes to
// failTurnEventLedger.
void turnEventSink::Emit(event::Event e) {
  observe(e);
  if (!synchronousTurnEventKind(e.kind)) {
    stream_->Emit(std::move(e));
    return;
  }
  if (Error err = event::EmitChecked(stream_, std::move(e))) {
    if (std::shared_ptr<Controller> c = c_.lock()) c->failTurnEventLedger(err);
  }
}

Error turnEventSink::EmitChecked(event::Event e) {
  observe(e);
  Error err;
  // A prompt answered from inside a hand-over would otherwise wait for the
  // draining task that is making that very hand-over.
  if (publish_.load() > 0 && e.kind == event::Kind::kPromptAnswered) {
    // This skips the stream but still runs persistAndPublish, so the answer is committed like
    // other events.
    err = durable_->EmitChecked(std::move(e));
  } else {
    err = event::EmitChecked(stream_, std::move(e));
  }
  if (err) {
    if (std::shared_ptr<Controller> c = c_.lock()) c->failTurnEventLedger(err);
  }
  return err;
}

// Runs on the emitting side before the stream can merge anything, so the ledger observes each
// event as it was emitted.
void turnEventSink::observe(const event::Event& e) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return;
  if (turnevent::Ledger l = c->turnEventLedger()) l.ObserveRawEvent(e);
  c->observeTeamEvent(e);
}

// Counts the hand-overs in progress, which EmitChecked reads. It is a count because they nest: a
// prompt raises it to 1, an answer given inside that hand-over raises it to 2, and each return
// takes one off. The local guard lowers it even if the inner sink throws.
void turnEventSink::publishInner(const event::Event& e) {
  event::SinkPtr inner = innerSnapshot();
  if (!inner) return;
  publish_.fetch_add(1);
  struct done {
    std::atomic<int32_t>& n;
    ~done() { n.fetch_sub(1); }
  } on_exit{publish_};
  inner->Emit(e);
}

// Publishes an event that belongs to no active turn: nothing is appended to the turn ledger, and a
// transcript frame is built here in place of the ledger's envelope.
Error turnEventSink::publishOutsideTurn(const std::shared_ptr<Controller>& c, const turnevent::Ledger& ledger,
                                        const event::Event& e) {
  // In recovery, events that belong to a turn are dropped and count as success, so they change
  // neither the runtime state nor what front ends show.
  if (ledger.CurrentStatus() == event::kStatusRecoveryRequired && turnScopedKind(e.kind)) return Error();
  c->refreshRuntimeState(e);
  if (Controller::binding b = c->v3Binding(); b.exclusive && b.runtime && b.runtime->Transcript()) {
    turnevent::Envelope frame;
    frame.kind = std::string(eventwire::KindName(e.kind));
    frame.created_at = frameCreatedAt();
    frame.event = eventwire::ToWire(e);
    frame.schema_version = 0;
    // A frame that cannot be published returns here, before the inner sink sees the event.
    TW_TRY(b.runtime->PublishTranscriptFrame(frame));
  }
  publishInner(e);
  return Error();
}

// Appends to the session log first and to the turn ledger second, so a failed session append
// leaves the ledger without the event. The caller must tell three outcomes apart: an error, a
// dropped event (no error, appended false) and an appended one.
turnEventSink::committed turnEventSink::commitEnvelope(const std::shared_ptr<Controller>& c, turnevent::Ledger& ledger,
                                                       const std::string& status, event::Event e) {
  committed out;
  const bool terminal = e.kind == event::Kind::kTurnDone;
  std::unique_lock<Mutex> snapshot_lock;
  // A turn's end takes snapshot_mu_ before commit_mu_. Code that needs both has to keep this
  // order, or two threads can block each other for good.
  if (terminal) snapshot_lock = std::unique_lock<Mutex>(c->snapshot_mu_);
  std::lock_guard commit(c->commit_mu_);
  if (c->discardLateTurnEvent(e)) {
    log::Info("controller: discarded late turn event", {{"kind", turnEventKindNumber(e.kind)}, {"turnId", e.turn_id}});
    out.event = std::move(e);
    return out;
  }
  Context ctx = Background();
  std::function<void()> cancel_timeout;
  if (terminal) {
    auto [timed, cancel] = WithTimeout(Background(), kTerminalCommitTimeout);
    ctx = timed;
    cancel_timeout = cancel;
  }
  // Releases the timeout on each return path below; for events without a timeout the function is
  // empty.
  struct release {
    std::function<void()>& fn;
    ~release() {
      if (fn) fn();
    }
  } release_timeout{cancel_timeout};
  // The id must be set before the append so that the session log and the ledger carry the same
  // one. For session "s1" at event sequence 41 it is "notice:s1:42".
  if (e.kind == event::Kind::kNotice && e.code == "mcp_tools_list" && e.message_id.empty()) {
    if (std::shared_ptr<session::Session> s = c->attachedSession()) {
      e.message_id = "notice:" + s->ID() + ":" + std::to_string(s->EventSequence() + 1);
    }
  }
  if (Error err = c->appendSessionEventLocked(ctx, e)) {
    out.err = err;
    out.event = std::move(e);
    return out;
  }
  // Done before the ledger append, because the final envelope is built from the event and has to
  // include the read completion.
  if (terminal) {
    if (std::optional<provider::ReadCompletion> rc = updateTurnLedgerTranscript(c->executor_, ledger)) {
      e.read_completion = std::make_shared<const provider::ReadCompletion>(std::move(*rc));
    }
  }
  turnevent::AppendEnvelopeResult r = ledger.AppendEnvelope(status, std::move(e));
  out.event = std::move(r.event);
  out.envelope = std::move(r.envelope);
  out.err = r.err;
  // An envelope that the ledger did not accept, or that has no sequence number, counts as not
  // appended, and the caller then publishes nothing.
  out.appended = r.accepted && !r.err && out.event.sequence != 0;
  if (out.appended) c->applyMemoryTranscriptEnvelope(out.envelope);
  return out;
}

// Takes an event from commit to display. Within a turn the order is ledger, disk flush where
// needed, transcript frame, runtime state, inner sink; an error at a step returns before the later
// ones, so front ends do not see an event whose commit failed.
Error turnEventSink::persistAndPublish(event::Event e) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return Error();
  if (e.kind == event::Kind::kSessionOperation) {
    TW_TRY(c->persistMaintenanceOperation(e));
    return publishOutsideTurn(c, c->turnEventLedger(), e);
  }
  // Such an event is a request to save the session: it is neither committed nor shown, and the
  // emitter gets the checkpoint's error.
  if (e.recovery_checkpoint) return c->CheckpointSession(Background(), "before_top_level_tool");
  turnevent::Ledger ledger = c->turnEventLedger();
  // Without a ledger there is nothing to commit to, but the event still reaches the runtime state
  // and the inner sink.
  if (!ledger) {
    c->projectVolatileTodo(e);
    c->refreshRuntimeState(e);
    publishInner(e);
    return Error();
  }
  const std::string active = ledger.ActiveTurnID();
  // A status naming another turn is dropped: with "t1" active, a status for "t2" ends here. One
  // without a turn id goes on.
  if (e.kind == event::Kind::kTurnStatus && !e.turn_id.empty() && e.turn_id != active) return Error();
  if (active.empty()) return publishOutsideTurn(c, ledger, e);
  // The open stream's output is kept for the autosave checkpoints.
  c->turn_events_->openStream->observe(e);
  // A repeated start of a turn already in progress is swallowed, so it is not recorded again.
  if (e.kind == event::Kind::kTurnStarted && ledger.CurrentStatus() == event::kStatusInProgress) return Error();
  const std::string status = publicationTurnStatus(ledger, e);
  // A write intent only waits for everything queued before it.
  if (e.write_intent) return Error();
  // Kept aside because the event is moved into the commit, while the steps after it still depend
  // on its kind.
  const event::Kind kind = e.kind;
  const bool writing_start = kind == event::Kind::kToolStarted && !e.tool.read_only && !e.tool.attempt_id.empty();
  // A started call's recovery identity is bound to the turn's file
  // checkpoint before anyone learns that it started.
  if (kind == event::Kind::kToolStarted) TW_TRY(c->stampToolRecoveryCheckpoint(e.tool.attempt_id));
  committed r = commitEnvelope(c, ledger, status, std::move(e));
  if (r.err) return r.err;
  if (!r.appended) return Error();
  // A front end that shows a tool result, or the end of a turn, can trust it
  // is on disk; the start of a writing call is on disk before the call acts.
  if (kind == event::Kind::kTurnDone || kind == event::Kind::kToolResult || writing_start) {
    if (std::shared_ptr<session::Session> s = c->attachedSession()) {
      // A failed flush keeps the event from being published, although its envelope is already in
      // the ledger.
      if (session::DurableResult d = s->Flush(Background()); d.error) return d.error;
    }
  }
  if (Controller::binding b = c->v3Binding(); b.exclusive && b.runtime && b.runtime->Transcript()) {
    TW_TRY(b.runtime->PublishTranscriptFrame(r.envelope));
  }
  c->recordTurnLifecycle(r.event);
  c->refreshRuntimeState(r.event);
  const std::string turn_id = r.event.turn_id;
  publishInner(r.event);
  // Acknowledged only after the hand-over to the inner sink. A failure here is just logged, as the
  // turn's end is already committed and shown.
  if (kind == event::Kind::kTurnDone && !ledger.ProjectionAckRequired()) {
    if (Error err = ledger.AcknowledgeProjection(turn_id)) {
      log::Warn("controller: acknowledge turn projection", {{"err", err.Message()}, {"turnId", turn_id}});
    }
  }
  return Error();
}

event::SinkPtr turnEventDurableSink::ownerInner() const {
  std::shared_ptr<turnEventSink> owner = owner_.lock();
  return owner ? owner->innerSnapshot() : nullptr;
}

// The error can be dropped because EmitChecked has already logged it and, unless it is benign,
// reported it to the controller.
void turnEventDurableSink::Emit(event::Event e) {
  (void)EmitChecked(std::move(e));
}

// Runs the commit and decides what a failure means. A benign one is logged and becomes success
// unless the event ends a turn; others are logged, passed to failTurnEventLedger and returned.
Error turnEventDurableSink::EmitChecked(event::Event e) {
  std::shared_ptr<turnEventSink> owner = owner_.lock();
  if (!owner) return Error();
  const event::Kind kind = e.kind;
  const bool terminal = kind == event::Kind::kTurnDone;
  event::Event done;
  // The original is moved into the commit, so this copy is what remains to report a failed turn
  // end.
  if (terminal) done = e;
  Error err = owner->persistAndPublish(std::move(e));
  if (!err) return Error();
  const commitErrorClass cls = classifyCommitError(err);
  // A lost turn end is never benign: the front end must learn that the turn
  // ended and the ledger must not stay open for good.
  if (cls == commitErrorClass::kBenign && !terminal) {
    log::Info("controller: lifecycle event commit", {{"err", err.Message()}, {"kind", turnEventKindNumber(kind)}});
    return Error();
  }
  std::shared_ptr<Controller> c = owner->c_.lock();
  // A detached failure does not put the controller into recovery, but the steps further down still
  // run: the error is logged and returned, and the front end gets its turn end.
  if (terminal && cls != commitErrorClass::kDetached && c) {
    c->disarmGoalLifecycle("persistence-error");
    {
      std::lock_guard lock(c->mu_);
      c->enterRecoveryLocked("terminal_commit_failed");
    }
    // Followers of the live transcript learn that the turn was not saved.
    if (Controller::binding b = c->v3Binding(); b.exclusive && b.runtime) {
      if (std::shared_ptr<transcript::Projection> t = b.runtime->Transcript()) t->PersistenceFailed();
    }
    // A turn end the full disk refused is marked beside the log (an empty
    // file, which the full disk still takes): if this process ends before
    // the turn can be written, the resumed session says it was not saved.
    if (IsDiskFull(err)) c->markUnsavedTurn(done.turn_id.empty() ? c->activeLedgerTurnID() : done.turn_id);
  }
  log::Error("controller: append turn event ledger", {{"err", err.Message()}, {"kind", turnEventKindNumber(kind)}});
  // Only a turn's end gets here with a benign class. The wrapping marks it as a lost ending and
  // keeps the first cause findable with Is.
  if (cls == commitErrorClass::kBenign) err = Errorf("%w: %w", kErrTerminationNotDurable, err);
  if (c) c->failTurnEventLedger(err);
  if (terminal) {
    // A turn that had already failed keeps its own error beside the commit error. The event goes
    // straight to the inner sink, since the commit path has just failed and the front end still
    // has to see the turn end.
    done.err = done.err ? Join({done.err, err}) : err;
    done.status = std::string(event::kStatusFailed);
    if (event::SinkPtr inner = owner->innerSnapshot()) inner->Emit(std::move(done));
  }
  return err;
}

// This and the methods below commit nothing: they pass records on to the inner sink the owner has
// at that moment, so a swap through setInner takes effect for the next record.
void turnEventDurableSink::RecordAnchorSafetyAudit(event::AnchorSafetyAudit a) {
  event::RecordAnchorSafetyAudit(ownerInner(), std::move(a));
}
void turnEventDurableSink::RecordTurnCompletion() {
  event::RecordTurnCompletion(ownerInner());
}
void turnEventDurableSink::RecordContractShadow(event::ContractShadowAudit a) {
  event::RecordContractShadow(ownerInner(), std::move(a));
}
void turnEventDurableSink::RecordMemoryRecall(event::MemoryRecallAudit a) {
  event::RecordMemoryRecall(ownerInner(), std::move(a));
}
void turnEventDurableSink::RecordDelegationAdmission(event::DelegationAdmissionAudit a) {
  event::RecordDelegationAdmission(ownerInner(), std::move(a));
}
void turnEventDurableSink::RecordDelegationAudit(evidence::DelegationAudit a) {
  event::RecordDelegationAudit(ownerInner(), std::move(a));
}
void turnEventDurableSink::RecordOutcomeProgress(evidence::OutcomeSample s) {
  event::RecordOutcomeProgress(ownerInner(), std::move(s));
}
void turnEventDurableSink::RecordProtocolRecovery(event::ProtocolRecoveryAudit a) {
  event::RecordProtocolRecovery(ownerInner(), std::move(a));
}
void turnEventDurableSink::RecordRunBudget(event::RunBudgetSample s) {
  event::RecordRunBudget(ownerInner(), std::move(s));
}
void turnEventDurableSink::RuntimeStateChanged(event::RuntimeStateSnapshot s) {
  event::PublishRuntimeState(ownerInner(), std::move(s));
}
void turnEventDurableSink::RecordSubagentLifecycle(event::SubagentLifecycleInfo i) {
  event::RecordSubagentLifecycle(ownerInner(), std::move(i));
}
void turnEventDurableSink::RecordWorkspaceMutation(event::WorkspaceMutation m) {
  event::RecordWorkspaceMutation(ownerInner(), std::move(m));
}

}  // namespace tw::control
