// Turn admission: the checks that refuse a new turn, the hooks around it,
// the ledger's turn and the turn's durable start, and the guarded turns
// (a body of the caller's run as the turn) with their admission codes.

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/user_message_text.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/explain.h"
#include "control/goal_machine.h"
#include "control/route_gate.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "hook/runner.h"
#include "runtimepolicy/constraints.h"
#include "session/runtime.h"
#include "session/session.h"
#include "turnevent/ledger.h"

namespace tw::control {

const Error kErrRefusalNoticed = Error::New("refusal already noticed");

std::pair<Error, Controller::AdmissionCode> Controller::admissionRefusalLocked() const {
  if (closed_) return {Error::New("controller is closed"), AdmissionCode::kClosed};
  if (rotating_) {
    return {Error::New("cannot start a turn while the session is being replaced"), AdmissionCode::kRotating};
  }
  if (turns_.phase == "recovery_required") {
    // A turn end the full disk refused holds the session only until there
    // is space for it (the next admission stores it first): the refusal is
    // the disk's, not one that asks for a new session.
    if (turns_.recoveryReason == "terminal_commit_failed" || turns_.recoveryReason == "termination_commit_failed") {
      if (Error err = turnEventLedgerError(); IsDiskFull(err)) {
        return {Errorf("%w: %w", kErrRecoveryRequired, err), AdmissionCode::kRecoveryRequired};
      }
    }
    return {kErrRecoveryRequired, AdmissionCode::kRecoveryRequired};
  }
  if (turns_.done || turns_.phase != "idle") return {kErrTurnAlreadyRunning, AdmissionCode::kBusy};
  // A turn never runs beside a maintenance operation.
  if (maintenance_) return {kErrMaintenanceRunning, AdmissionCode::kBusy};
  // A ledger that could not record the last turn refuses the next one.
  if (Error err = turnEventLedgerError()) return {err, AdmissionCode::kRecoveryRequired};
  return {Error(), AdmissionCode::kStarted};
}

Result<std::shared_ptr<Controller::admittedTurn>> Controller::admitTurn(const std::shared_ptr<turnSpec>& spec,
                                                                        AdmissionCode* code) {
  AdmissionCode ignored = AdmissionCode::kStarted;
  if (!code) code = &ignored;
  *code = AdmissionCode::kStarted;
  if (!runner_ && !spec->body) return Error::New("controller has no agent");
  const Context& ctx = spec->ctx;
  auto turn = std::make_shared<admittedTurn>();
  turn->spec = spec;
  // A named attachment image that cannot be used refuses the turn before
  // anything is admitted; the resolution is then reused by the turn.
  const std::string& ref_text = spec->ref_text.empty() ? spec->input : spec->ref_text;
  if (!spec->body && spec->refs) {
    turn->refs = spec->refs;
  } else if (!spec->body && hasExplicitImageAttachment(ref_text)) {
    turn->refs = spec->resolver ? spec->resolver(ctx, ref_text) : resolveRefsForTurn(ctx, ref_text, false);
    if (!turn->refs->imageErrs.empty()) {
      const std::string text = ImageReferenceFailures{turn->refs->imageErrs}.Error();
      emitReferenceNotice(text);
      // Noticed once: the callers' refusal reports do not repeat it.
      return Error::WithCauses(text, {kErrRefusalNoticed});
    }
  }
  retryRefusedCommits(ctx);
  {
    std::lock_guard lock(mu_);
    auto [err, c] = admissionRefusalLocked();
    if (err) {
      *code = c;
      return err;
    }
  }
  if (Error err = authentication_.admissionError()) {
    *code = AdmissionCode::kAuthenticationNotReady;
    return err;
  }
  TW_TRY(ensureWriteAuthorityReady(ctx));
  maybeSessionStart(ctx);
  int64_t turn_number = 0;
  {
    std::lock_guard lock(mu_);
    turn_number = turn_count_ + 1;
  }
  if (hooks_ && !spec->input.empty()) {
    hook::Runner::Blocked b = hooks_->PromptSubmit(ctx, spec->input, turn_number);
    if (b.blocked) return Errorf("prompt blocked by hook: %s", b.reason);
  }
  if (spec->setup) TW_TRY(spec->setup());
  auto [turn_ctx, cancel] = WithCancel(ctx);
  auto done = std::make_shared<Notification>();
  {
    std::lock_guard lock(mu_);
    auto [err, c] = admissionRefusalLocked();
    if (err) {
      *code = c;
      cancel();
      return err;
    }
    turns_.phase = "running";
    turns_.cancel = cancel;
    turns_.done = done;
    turns_.cancelRequested = false;
    turns_.token = ++turns_.lastToken;
    turn->token = turns_.token;
    turn_count_ = turn_number;
    if (turns_.runtime && turns_.generation != 0) {
      turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseRunning), "");
    }
  }
  // From here a cancel reaches the turn: its context exists before the turn
  // task does.
  turn->turn_ctx = WithValue(turn_ctx, executionTokenKey, turn->token);
  turn->cancel = cancel;
  turn->done = done;
  turn->turn_number = turn_number;
  // The ledger names the turn; its events are committed under that id.
  if (turnevent::Ledger ledger = turnEventLedger()) {
    if (spec->receipt) ledger.SetSubmissionID(spec->receipt->submission_id);
    Result<std::string> begun = ledger.Begin();
    if (!begun.ok()) {
      {
        std::lock_guard lock(mu_);
        turns_.phase = closed_ ? "closed" : "idle";
        if (turns_.runtime && turns_.generation != 0) {
          turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseIdle), "");
        }
        turns_.cancel = nullptr;
        turns_.done = nullptr;
      }
      cancel();
      done->Notify();
      return begun.error();
    }
    turn->turn_id = *begun;
  }
  {
    std::lock_guard lock(mu_);
    turns_.turnID = turn->turn_id;
  }
  if (executor_) {
    executor_->BeginTurnTodoState();
    if (spec->receipt) {
      turn->turn_ctx = agent::WithUserMessageIdentity(turn->turn_ctx, executor_->Session(), spec->receipt->message_id);
    }
  }
  // The admitted turn is on the log before the agent runs; the agent's own
  // turn_started then finds the turn in progress and passes no further. An
  // identified submission's receipt is written in the same batch, and the
  // submission is answered only once that batch is durable.
  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  started.session_id = parentSessionID();
  started.turn_id = turn->turn_id;
  started.status = std::string(event::kStatusInProgress);
  if (spec->receipt) {
    spec->receipt->turn_id = turn->turn_id;
    if (spec->receipt->session_id.empty()) spec->receipt->session_id = parentSessionID();
    {
      std::lock_guard lock(submission_pending_mu_);
      pending_receipt_ = spec->receipt;
    }
    Error err = emitTurnEventChecked(std::move(started));
    if (!err) err = flushSubmissionAdmission(ctx);
    {
      std::lock_guard lock(submission_pending_mu_);
      pending_receipt_.reset();
    }
    if (err) {
      log::Warn("controller: persist turn admission", {{"err", err.Message()}, {"turnId", turn->turn_id}});
      turn->start_err = Errorf("persist turn admission: %w", err);
    }
  } else if (spec->goal_round) {
    // A goal round's start carries the goal's admitted document; a refused
    // admission still records the start, and the round ends at once.
    Error err = commitGoalRoundAdmission(spec->goal_round);
    if (err) {
      Sink()->Emit(std::move(started));
    } else if (std::shared_ptr<session::Session> s = attachedSession()) {
      err = s->Flush(ctx).error;
    }
    if (err) {
      log::Warn("controller: persist turn admission", {{"err", err.Message()}, {"turnId", turn->turn_id}});
      turn->start_err = Errorf("persist turn admission: %w", err);
    }
  } else {
    Sink()->Emit(std::move(started));
  }
  // The turn's checkpoint opens where its first message will stand.
  turn->checkpoint = std::make_shared<guardedTurnCompletion>();
  beginCheckpoint(spec->input, turn->checkpoint.get());
  refreshRuntimeState();
  return turn;
}

void Controller::runGuardedWithAdmission(TurnBody body, std::shared_ptr<const preparedImageReferences> images,
                                         const Context& ctx, AdmissionCode* result) {
  auto spec = std::make_shared<turnSpec>();
  spec->ctx = images ? withPreparedImageReferences(ctx, *images) : ctx;
  spec->body = std::move(body);
  spec->images = std::move(images);
  admitOrQueue(std::move(spec), result);
}

void Controller::admitOrQueue(std::shared_ptr<turnSpec> spec, AdmissionCode* result) {
  AdmissionCode code = AdmissionCode::kStarted;
  Result<std::shared_ptr<admittedTurn>> turn = admitTurn(spec, &code);
  if (!turn.ok()) {
    if (code == AdmissionCode::kBusy) {
      std::unique_lock lock(mu_);
      if (!closed_) {
        queued_turns_.push_back(spec);
        code = AdmissionCode::kQueued;
      }
    } else {
      reportRefusal(turn.error());
    }
    if (result) *result = code;
    return;
  }
  if (result) *result = AdmissionCode::kStarted;
  startTurnTask(std::move(*turn));
}

Controller::AdmissionCode Controller::runGuardedGoalRound(std::shared_ptr<goalRoundReservation> reservation,
                                                          TurnBody body) {
  std::lock_guard submission(submission_mu_);
  auto spec = std::make_shared<turnSpec>();
  spec->body = std::move(body);
  spec->goal_round = std::move(reservation);
  spec->synthetic = true;
  AdmissionCode code = AdmissionCode::kStarted;
  Result<std::shared_ptr<admittedTurn>> turn = admitTurn(spec, &code);
  // A round never waits behind a turn: a busy loop answers busy.
  if (!turn.ok()) return code == AdmissionCode::kStarted ? AdmissionCode::kBusy : code;
  startTurnTask(std::move(*turn));
  return AdmissionCode::kStarted;
}

Error Controller::runReady(const Context& ctx, std::string_view input, std::string_view raw) {
  auto spec = std::make_shared<turnSpec>();
  spec->ctx = ctx;
  spec->input = std::string(input);
  spec->raw = std::string(raw);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<admittedTurn> turn, admitTurn(spec, nullptr));
  return waitForGoalTerminal(ctx, runAdmittedTurn(turn));
}

Error Controller::runOrchestratedTurn(const Context& ctx, std::string_view input, std::string_view raw,
                                      bool synthetic) {
  auto spec = std::make_shared<turnSpec>();
  spec->ctx = withPlannerTurnMetadata(ctx, raw.empty() ? input : raw, synthetic, static_cast<size_t>(messageCount()));
  spec->input = std::string(input);
  spec->raw = std::string(raw);
  spec->synthetic = synthetic;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<admittedTurn> turn, admitTurn(spec, nullptr));
  return runAdmittedTurn(turn);
}

Context Controller::withPlannerTurnMetadata(const Context& ctx, std::string_view user_text, bool synthetic,
                                            size_t message_count) {
  const std::string text = agent::StripTransientUserBlocks(user_text);
  runtimepolicy::Constraints constraints =
      runtimepolicy::ParseConstraints(runtimepolicy::StripQuotedConstraints(TrimSpace(text)));
  const bool plan = PlanMode();
  if (plan) {
    constraints.plan_mode_read_only = true;
    constraints.forbid_mutation = true;
  }
  Context out = runtimepolicy::WithContext(ctx, std::move(constraints));
  plannerTurnMetadata meta;
  meta.UserText = std::string(user_text);
  meta.Synthetic = synthetic;
  meta.ExplicitPlanMode = plan;
  meta.ExplicitGoalStart = goals_->consumeExplicitStart();
  meta.HasConversationContext = message_count > 1;
  return WithPlannerTurnMetadata(out, std::move(meta));
}

}  // namespace tw::control
