// The synchronous runs and the run of an admitted turn: the model turn (or
// a guarded body), the stop hook, the terminal event with the completion
// receipt and a pending protocol recovery, and the loop's return to idle.

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/strings.h"
#include "control/explain.h"
#include "control/route_gate.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "goal/machine.h"
#include "hook/runner.h"
#include "provider/observation.h"
#include "session/runtime.h"
#include "session/session.h"
#include "turnevent/ledger.h"

namespace tw::control {

void Controller::emitReferenceNotice(const std::string& text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = text;
  e.level = event::kLevelWarning;
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

Error Controller::Run(const Context& ctx, std::string_view prompt) {
  auto spec = std::make_shared<turnSpec>();
  spec->ctx = ctx;
  spec->input = std::string(prompt);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<admittedTurn> turn, admitTurn(spec, nullptr));
  return waitForGoalTerminal(ctx, runAdmittedTurn(turn));
}

Error Controller::RunTurn(const Context& ctx, std::string_view text) {
  return RunTurnWithRaw(ctx, text, text);
}

Error Controller::RunTurnWithRaw(const Context& ctx, std::string_view input, std::string_view raw,
                                 std::string_view skill) {
  const std::string invoked(TrimSpace(skill));
  if (invoked.empty()) return runReady(ctx, input, raw);
  return runReady(WithValue(ctx, invokedSkillKey, invoked), input, raw);
}

Error Controller::runAdmittedTurn(const std::shared_ptr<admittedTurn>& turn) {
  const std::shared_ptr<turnSpec>& spec = turn->spec;
  const Context& turn_ctx = turn->turn_ctx;
  const std::string& turn_id = turn->turn_id;
  Error err = turn->start_err;
  // Where a cancel cuts the conversation back to (model turns only).
  bool boundary = false;
  int64_t turn_start_count = 0;
  provider::Message turn_user;
  if (!err) {
    if (spec->body) {
      // A body that throws ends its turn like a failure.
      try {
        err = spec->body(withTurnContext(turn_ctx, true));
      } catch (const std::exception& ex) {
        err = Errorf("internal error: %v", ex.what());
      } catch (...) {
        err = Error::New("internal error: unknown exception");
      }
    } else {
      const Context ref_ctx = spec->transform ? spec->transform(turn_ctx) : turn_ctx;
      const std::string& ref_text = spec->ref_text.empty() ? spec->input : spec->ref_text;
      if (!turn->refs) {
        const resolvedReferences* frozen = frozenTurnReferences(spec->ctx);
        turn->refs = frozen           ? *frozen
                     : spec->resolver ? spec->resolver(ref_ctx, ref_text)
                                      : resolveRefsForTurn(ref_ctx, ref_text, false);
      }
      for (const std::string& m : turn->refs->errs) emitReferenceNotice(m);
      std::string input = composeUserTurn(spec->input, turn->refs->block);
      // Every provider request of the turn is observed for its diagnostics.
      beginProviderDiagnosticTurn(turn_id);
      Context observed =
          provider::WithRequestObserver(ref_ctx, [weak = weak_from_this(), turn_id](provider::RequestObservation o) {
            if (std::shared_ptr<Controller> self = weak.lock()) self->recordProviderRequest(turn_id, o);
          });
      // The text as the person typed it (what the stored session shows and
      // replays, never the composed input), and the answer's format.
      observed = agent::WithRawUserInput(observed, spec->raw.empty() ? spec->input : spec->raw);
      // The session the turn's tools act for (the owner of subagent runs).
      observed = agent::WithParentSession(observed, parentSessionID());
      if (!spec->format.empty()) observed = agent::WithResponseFormat(observed, spec->format);
      // The turn's images; a text-only model gets their description first.
      if (spec->orchestrated) {
        orchestratedTurnRequest request;
        request.input = spec->input;
        request.imageRefText = spec->image_ref_text;
        auto [user, candidates] = imagesForOrchestratedTurn(observed, request);
        observed = withPreparedTurnImages(
            agent::WithSubagentImageCandidates(agent::WithUserImages(observed, std::move(user)), candidates));
      } else {
        observed = withTurnImages(observed, ref_text);
      }
      const std::vector<std::string>* user_images = agent::UserImages(observed);
      auto [vision_input, vision_ctx, vision_err] =
          prepareVisionTurn(observed, input, user_images ? *user_images : std::vector<std::string>{});
      input = std::move(vision_input);
      observed = std::move(vision_ctx);
      if (vision_err) err = vision_err;
      // What a cancel keeps: the messages before the turn and its user message.
      turn_start_count = messageCount();
      turn_user.role = "user";
      turn_user.id = agent::NewMessageID();
      turn_user.content = input;
      turn_user.raw_content = spec->raw.empty() ? spec->input : spec->raw;
      turn_user.created_at = UnixMillis(RealClock().Now());
      if (!err) {
        boundary = true;
        noteTerminationBoundary(true, turn_user);
        autosaveWhileRunning(turn->done);
        try {
          // A person's own turn acts on the goal with direct-human authority.
          if (!spec->synthetic) observed = withDirectHumanGoalAuthority(observed);
          if (!PlannerTurnMetadataFrom(observed)) {
            observed = withPlannerTurnMetadata(observed, turn_user.raw_content, spec->synthetic,
                                               static_cast<size_t>(turn_start_count));
          }
          err = runModelTurn(withTurnContext(observed, false), input);
        } catch (const std::exception& ex) {
          err = Errorf("internal error: %v", ex.what());
        } catch (...) {
          err = Error::New("internal error: unknown exception");
        }
      }
    }
  }
  const bool cancelled = static_cast<bool>(turn_ctx.Err());
  bool user_cancelled = static_cast<bool>(spec->ctx.Err());
  {
    std::lock_guard lock(mu_);
    user_cancelled = user_cancelled || turns_.cancelRequested;
  }
  if (cancelled && user_cancelled) stopGoal();
  if (boundary && cancelled && user_cancelled) {
    stripCancelledVisibleTurnMessagesAfterWithFallbackAt(turn_start_count, turn_user.created_at, turn_user);
  } else if (boundary && err && hasInterruptedDisplayAfter(turn_start_count, turn_user.created_at, turn_user)) {
    stripCancelledVisibleTurnMessagesAfterWithFallbackAt(turn_start_count, turn_user.created_at, turn_user);
  }
  const std::optional<int64_t> checkpoint_turn = finishTurnCheckpoint(turn->checkpoint.get());
  if (err && !cancelled) authentication_.recordFailure(err, model_ref_);
  const Context after = WithoutCancel(spec->ctx);
  if (hooks_ && !spec->input.empty()) hooks_->StopResult(after, "", turn->turn_number, err);
  // What the front end reports: the provider's failure as a sentence that
  // says what to do; the original stays the cause.
  err = explainError(err);
  auto finishing = std::make_shared<Notification>();
  {
    std::lock_guard lock(mu_);
    if (turns_.phase == "running" || turns_.phase == "cancelling") turns_.phase = "finalizing";
    finishing_ = finishing;
  }
  // The turn ends once its terminal event is committed; the front end
  // receives it from the durable path (a failed turn_done when the commit
  // failed).
  event::Event turn_done;
  turn_done.kind = event::Kind::kTurnDone;
  turn_done.session_id = parentSessionID();
  turn_done.turn_id = turn_id;
  turn_done.err = err;
  turn_done.cancelled = cancelled;
  turn_done.checkpoint_turn = checkpoint_turn;
  if (executor_) {
    turn_done.receipt = executor_->CompletionReceipt();
    if (std::optional<provider::ProtocolRecoveryAction> pr = executor_->PendingProtocolRecovery()) {
      turn_done.protocol_recovery = std::make_shared<const provider::ProtocolRecoveryAction>(std::move(*pr));
    }
  }
  applyToolRecoveryTurnStatus(turn_done, turn->checkpoint.get());
  Sink()->Emit(std::move(turn_done));
  Error fin = turnEventLedgerError();
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    // The runtime's phase ends with the turn (a recovery stays).
    if (turns_.phase != "recovery_required" && turns_.runtime && turns_.generation != 0) {
      turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseIdle), "");
    }
    // A turn whose cancellation grace expired leaves the session in recovery.
    if (closed) {
      turns_.phase = "closed";
    } else if (turns_.phase != "recovery_required") {
      turns_.phase = "idle";
    }
    turns_.cancel = nullptr;
    turns_.done = nullptr;
    turns_.turnID.clear();
    turns_.cancelRequested = false;
    if (finishing_ == finishing) finishing_ = nullptr;
  }
  turn->cancel();
  turn->done->Notify();
  finishing->Notify();
  if (spec->goal_round) finishGoalRoundActivity(spec->goal_round);
  if (closed) finalizeControllerClose();
  refreshRuntimeState();
  afterTurnEnded();
  // Typed follow-ups wait in the durable inbox; the next one runs now.
  maybeDispatchInbox();
  // The driver has a round to start only for an active, armed goal; whatever
  // arms one later (a resume, an inherited goal) kicks it itself. Skipping
  // the kick otherwise spares every turn a task, and a synchronous run its
  // wait for that task to look.
  if (goal::ActiveAndArmed(goalLifecycleView().first)) kickGoalDriver();
  if (!err && fin) return fin.Wrap("finalize turn");
  return err;
}

}  // namespace tw::control
