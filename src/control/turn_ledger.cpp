// The controller's turn ledger: its binding to the session, the commit
// error classes, what a failed ledger does to the running turn, and the
// status each committed envelope carries.

#include <algorithm>
#include <utility>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/user_message_text.h"
#include "base/context.h"
#include "base/log.h"
#include "config/paths.h"
#include "control/controller.h"
#include "control/explain.h"
#include "control/turn_events.h"
#include "session/errors.h"
#include "session/runtime.h"
#include "session/session.h"
#include "session/unsaved_turns.h"
#include "transcript/projection.h"

namespace tw::control {

// Keeps the controller's record of turn events usable across session changes and failed commits.
// rebindTurnEvents installs a new in-memory ledger, failTurnEventLedger records a failure and
// stops the running turn, and retryRefusedCommits clears a failure caused by a full disk by
// flushing the store and binding again. Ledger state is guarded by turn_events_->mu and turn state
// by mu_; where both are held, mu_ is taken first. The free functions sort errors and events into
// the classes and statuses these steps rely on, and the ID set is a compact sorted index.
std::vector<messageIDSet::place>::const_iterator messageIDSet::lowerBound(std::string_view id) const {
  // The sorted entries are places in one shared text, so the comparison goes through textAt: the
  // order is that of the IDs, not of their offsets.
  return std::lower_bound(sorted_.begin(), sorted_.end(), id,
                          [this](place p, std::string_view v) { return textAt(p) < v; });
}

// Returns false for an ID already present. The text is appended and only the small places are
// shifted: inserting "b" and then "a" leaves the text "ba" and the places {1,1}, {0,1}.
bool messageIDSet::insert(std::string_view id) {
  const auto it = lowerBound(id);
  if (it != sorted_.end() && textAt(*it) == id) return false;
  // Taken before the append, while the size of the text is still the offset of the new ID. Both
  // numbers have 32 bits, so the joined text has to stay below 4 GiB.
  const place p{static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(id.size())};
  const size_t at = it - sorted_.begin();
  texts_.append(id);
  sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(at), p);
  return true;
}

bool messageIDSet::contains(std::string_view id) const {
  const auto it = lowerBound(id);
  return it != sorted_.end() && textAt(*it) == id;
}

const Error kErrTurnEventLedgerUnavailable = Error::Sentinel("turn event ledger unavailable");
const Error kErrTerminationNotDurable = Error::Sentinel("turn termination was not made durable");

commitErrorClass classifyCommitError(const Error& err) {
  if (!err) return commitErrorClass::kNone;
  // Tested first because such an error may also wrap a cancellation, which would otherwise make a
  // lost turn end look benign.
  if (Is(err, kErrTerminationNotDurable)) return commitErrorClass::kFatal;
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded) || Is(err, session::ErrOperationConflict)) {
    return commitErrorClass::kBenign;
  }
  if (Is(err, session::ErrRuntimeNotAttached) || Is(err, session::ErrStaleWriterGeneration) ||
      Is(err, session::ErrStaleExecutionGeneration) || Is(err, session::ErrReadOnlyHandle) ||
      Is(err, session::ErrRuntimeRetiring)) {
    return commitErrorClass::kDetached;
  }
  // An error that nobody has classified counts as fatal, so a new kind of failure stops the turn
  // until it is listed above.
  return commitErrorClass::kFatal;
}

// The order decides: required recovery outranks a cancellation, and a cancellation outranks an
// error. An event that is cancelled and also carries an error is therefore interrupted, not
// failed.
std::string terminalTurnStatus(const event::Event& e) {
  if (e.recovery && e.recovery->state == event::kStatusRecoveryRequired) {
    return std::string(event::kStatusRecoveryRequired);
  }
  if (e.cancelled) return std::string(event::kStatusInterrupted);
  if (e.err && Is(e.err, kErrCanceled)) return std::string(event::kStatusInterrupted);
  if (e.err) return std::string(event::kStatusFailed);
  return std::string(event::kStatusCompleted);
}

std::string publicationTurnStatus(const turnevent::Ledger& ledger, const event::Event& e) {
  // The event's own status, or else the ledger's, is used only for kinds not named below. A turn
  // start reports in progress whatever status it carries.
  std::string base = !e.status.empty() ? e.status : ledger.CurrentStatus();
  switch (e.kind) {
    case event::Kind::kTurnStarted:
      return std::string(event::kStatusInProgress);
    case event::Kind::kApprovalRequest:
    case event::Kind::kAskRequest:
    case event::Kind::kMCPInteraction:
      return std::string(event::kStatusWaitingUser);
    case event::Kind::kTurnDone:
      return terminalTurnStatus(e);
    default:
      return base;
  }
}

// Differs from turnScopedKind in two kinds: a session operation is listed only here, and tool
// progress only there. A new kind has to be considered for both lists.
bool synchronousTurnEventKind(event::Kind k) {
  switch (k) {
    case event::Kind::kTurnStarted:
    case event::Kind::kToolDispatch:
    case event::Kind::kToolResult:
    case event::Kind::kApprovalRequest:
    case event::Kind::kAskRequest:
    case event::Kind::kTurnDone:
    case event::Kind::kTurnStatus:
    case event::Kind::kPromptAnswered:
    case event::Kind::kMCPInteraction:
    case event::Kind::kToolStarted:
    case event::Kind::kSessionOperation:
      return true;
    default:
      return false;
  }
}

// discardLateTurnEvent relies on this list: a kind left out is let through even when its turn is
// long over.
bool turnScopedKind(event::Kind k) {
  switch (k) {
    case event::Kind::kTurnStarted:
    case event::Kind::kToolDispatch:
    case event::Kind::kToolResult:
    case event::Kind::kApprovalRequest:
    case event::Kind::kAskRequest:
    case event::Kind::kTurnDone:
    case event::Kind::kToolProgress:
    case event::Kind::kTurnStatus:
    case event::Kind::kPromptAnswered:
    case event::Kind::kMCPInteraction:
    case event::Kind::kToolStarted:
      return true;
    default:
      return false;
  }
}

// Copied out under the lock, so callers use the ledger without holding it. If a rebind happens
// meanwhile, they go on with the former one.
turnevent::Ledger Controller::turnEventLedger() const {
  std::shared_lock lock(turn_events_->mu);
  return turn_events_->ledger;
}

Error Controller::turnEventLedgerError() const {
  std::shared_lock lock(turn_events_->mu);
  return turn_events_->err;
}

std::string Controller::activeLedgerTurnID() const {
  turnevent::Ledger l = turnEventLedger();
  return l ? l.ActiveTurnID() : std::string();
}

void Controller::rebindTurnEvents() {
  binding b = v3Binding();
  // The runtime's session comes first, then the bare session; with neither, the ledger gets an
  // empty ID.
  std::string session_id = b.runtime ? b.runtime->Ref().session_id : std::string();
  if (!b.runtime && bare_session_) session_id = bare_session_->ID();
  // Large envelopes (whole tool outputs) wait in a file of the cache
  // directory rather than in memory.
  turnevent::LedgerOptions ledger_options;
  ledger_options.spill_dir = config::CacheDir();
  turnevent::Ledger next = turnevent::Ledger::NewMemory(std::move(session_id), std::move(ledger_options));
  // A controller without an exclusive runtime serves its own transcript.
  std::shared_ptr<transcript::Projection> projection;
  Error projection_err;
  if (!b.exclusive || !b.runtime) {
    Result<std::shared_ptr<transcript::Projection>> built = newMemoryTranscriptProjection(next);
    if (built.ok()) {
      projection = std::move(*built);
    } else {
      // A failed projection does not stop the rebind: the ledger is installed without one and the
      // error is kept beside it.
      projection_err = built.error();
      log::Warn("controller: build memory transcript projection", {{"err", projection_err.Message()}});
    }
  }
  {
    std::lock_guard lock(turn_events_->mu);
    turn_events_->ledger = std::move(next);
    ++turn_events_->ledgerGeneration;
    turn_events_->err = Error();
    turn_events_->volatileTodos.clear();
    turn_events_->volatileTodoWritten = false;
    // Followers of the outgoing projection are released before it is replaced, as they would
    // otherwise wait on one that the controller no longer serves.
    if (turn_events_->projection) turn_events_->projection->CloseFollowers();
    turn_events_->projection = std::move(projection);
    turn_events_->projectionErr = std::move(projection_err);
  }
  refreshRuntimeState();
}

void Controller::failTurnEventLedger(const Error& err) {
  // The destructor runs on each way out, including the early returns. It is declared before the
  // scoped locks, so the refresh happens after they are released.
  struct refreshOnExit {
    Controller* c;
    ~refreshOnExit() { c->refreshRuntimeState(); }
  } refresh{this};
  if (!err) return;
  const commitErrorClass cls = classifyCommitError(err);
  if (cls == commitErrorClass::kBenign) {
    log::Info("controller: lifecycle commit result", {{"err", err.Message()}});
    return;
  }
  {
    std::lock_guard lock(turn_events_->mu);
    // The first failure is kept. Later ones may merely follow from it, and retryRefusedCommits
    // looks for a full disk in the recorded error.
    if (!turn_events_->err) turn_events_->err = err;
  }
  // The running turn stops; nobody waits for an answer that can no longer
  // be recorded.
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // Only a running turn is cancelled, so a second failure during the cancellation does not call
    // it again.
    if (turns_.cancel && turns_.phase == "running") {
      turns_.phase = "cancelling";
      turns_.cancelRequested = true;
      cancel = turns_.cancel;
    }
  }
  // Called after mu_ is released, because a callback that took the same lock would deadlock.
  if (cancel) cancel();
  prompt_owner_.cancelMatching([](const PromptIdentity&) { return true; });
  approval_.clearAll();
}

Error Controller::emitTurnEventChecked(event::Event e) {
  // Looked up only when something is missing, and values already set on the event are kept. An
  // item the prompt owner does not know is emitted as it is.
  if (!e.item_id.empty() && (e.turn_id.empty() || e.prompt_kind.empty())) {
    auto [identity, found] = prompt_owner_.Identity(e.item_id);
    if (found) {
      if (e.turn_id.empty()) e.turn_id = identity.TurnID;
      if (e.prompt_kind.empty()) e.prompt_kind = identity.Kind;
    }
  }
  return event::EmitChecked(Sink(), std::move(e));
}

void Controller::SetTurnEventRoutingMetadata(const std::string& runtime_epoch, const std::string& submission_id) {
  SetPromptRuntimeEpoch(runtime_epoch);
  if (turnevent::Ledger l = turnEventLedger()) {
    l.RequireProjectionAck(true);
    l.SetRoutingMetadata(runtime_epoch, submission_id);
  }
  BindTranscriptRuntimeEpoch(runtime_epoch);
}

turnevent::MetricsSnapshot Controller::DrainTurnEventMetrics() {
  turnevent::Ledger l = turnEventLedger();
  return l ? l.DrainMetrics() : turnevent::MetricsSnapshot{};
}

void Controller::projectVolatileTodo(const event::Event& e) {
  std::lock_guard lock(turn_events_->mu);
  if (e.kind == event::Kind::kTurnStarted) {
    turn_events_->volatileTodos.clear();
    turn_events_->volatileTodoWritten = false;
  } else if (e.kind == event::Kind::kToolResult && e.tool.todo_written) {
    turn_events_->volatileTodos = e.tool.todos;
    turn_events_->volatileTodoWritten = true;
  }
}

std::pair<std::vector<event::Todo>, bool> Controller::volatileTodoState() const {
  std::shared_lock lock(turn_events_->mu);
  return {turn_events_->volatileTodos, turn_events_->volatileTodoWritten};
}

// The read completion of the turn's last answer, and the transcript facts
// the terminal envelope carries.
std::optional<provider::ReadCompletion> updateTurnLedgerTranscript(const std::shared_ptr<agent::Agent>& executor,
                                                                   turnevent::Ledger& ledger) {
  if (!executor) return std::nullopt;
  agent::SessionPtr conv = executor->Session();
  if (!conv) return std::nullopt;
  auto [baseline, rewrite] = conv->DisplayBaseline();
  // Set before the digest is computed, so the rewrite epoch reaches the ledger even if the digest
  // fails. In that case only the snapshot is left unset.
  ledger.SetTranscriptRewriteEpoch(static_cast<uint64_t>(rewrite));
  if (Result<std::string> digest = conv->ContentDigest(); !digest.ok()) {
    log::Warn("controller: compute terminal transcript digest", {{"err", digest.error().Message()}});
  } else {
    ledger.SetTranscriptSnapshot(static_cast<int64_t>(conv->TranscriptVersion()), *digest);
  }
  const std::vector<provider::Message> messages = baseline.ToVector();
  // Walks back from the newest message and stops at the user's message, so a completion of an
  // earlier turn is not reported. For question, answer with completion, question, answer without
  // one, the result is empty.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->read_completion) return it->read_completion;
    if (agent::IsUserAuthoredTurnMessage(*it)) return std::nullopt;
  }
  return std::nullopt;
}

bool Controller::discardLateTurnEvent(const event::Event& e) const {
  if (!turnScopedKind(e.kind) || e.turn_id.empty()) return false;
  std::lock_guard lock(mu_);
  // With no turn active, an event that names a turn is late by definition; otherwise its ID has to
  // match the active one. Events without a turn ID were let through above.
  if (turns_.phase == "idle" || turns_.phase == "closed" || turns_.turnID.empty()) return true;
  return turns_.turnID != e.turn_id;
}

// The caller holds mu_. A generation of 0 means there is no execution to note, but the runtime is
// told to require recovery all the same.
void Controller::enterRecoveryLocked(const std::string& reason) {
  turns_.phase = "recovery_required";
  turns_.recoveryReason = reason;
  if (turns_.runtime && turns_.generation != 0) {
    turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseRecoveryRequired), reason);
  }
  if (turns_.runtime) turns_.runtime->RequireRecovery(reason);
}

void Controller::markUnsavedTurn(const std::string& turn_id) {
  if (turn_id.empty()) return;
  std::shared_ptr<session::Session> s = attachedSession();
  // A session without a directory has nowhere to keep the mark.
  if (!s || s->dir().empty()) return;
  if (Error err = session::MarkUnsavedTurn(s->dir(), turn_id)) {
    log::Warn("controller: mark unsaved turn", {{"err", err.Message()}, {"turnId", turn_id}});
  }
}

void Controller::retryRefusedCommits(const Context& ctx) {
  // Reads turn state and so must be called with mu_ held. It accepts an idle controller or a
  // recovery caused by a refused commit; a recovery for another reason is left alone.
  auto retryable = [this] {
    if (closed_ || rotating_ || maintenance_ || turns_.done) return false;
    if (turns_.phase == "idle") return true;
    return turns_.phase == "recovery_required" &&
           (turns_.recoveryReason == "terminal_commit_failed" || turns_.recoveryReason == "termination_commit_failed");
  };
  {
    std::lock_guard lock(mu_);
    if (!retryable()) return;
  }
  if (!IsDiskFull(turnEventLedgerError())) return;
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return;
  // The binding kept the refused batches: a flush writes them now.
  if (session::DurableResult d = s->Flush(ctx); d.error) return;
  // A turn whose end the store refused is still open in the log: it is
  // closed as interrupted, with what it streamed, as the next process
  // would close it on resume; the ledger then starts again from the log.
  Result<session::Session::Recovered> r = s->RecoverInterrupted(ctx);
  if (!r.ok()) {
    log::Warn("controller: close refused turn", {{"err", r.error().Message()}});
    return;
  }
  // Marks stay for the turns that had to be closed without their end; a
  // turn whose refused end the flush wrote loses its mark.
  (void)session::ReconcileUnsavedTurns(s->dir(), s->Snapshot().projection);
  {
    std::lock_guard lock(mu_);
    // The lock was not held during the flush and the closing, so a turn may have started or a
    // rebind may have cleared the error. Both conditions are checked again before the ledger is
    // replaced.
    if (!retryable()) return;
    if (!IsDiskFull(turnEventLedgerError())) return;
  }
  // This also clears the recorded error, so a later call ends at the disk-full check instead of
  // repeating the work.
  rebindTurnEvents();
  std::lock_guard lock(mu_);
  log::Info("controller: refused commits stored", {{"reason", turns_.recoveryReason}});
  // The phase is read again because the lock was released for the rebind. An idle controller needs
  // nothing further; only a recovery has to be left, on the runtime too.
  if (turns_.phase == "recovery_required") {
    turns_.phase = "idle";
    turns_.recoveryReason.clear();
    if (turns_.runtime) turns_.runtime->LeaveRecovery(turns_.generation);
  }
}

}  // namespace tw::control
