// The turn pipeline as far as the session core needs it: admission, the
// session start, the prompt and stop hooks around one turn, cancellation.

#include "agent/agent.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/explain.h"
#include "event/event.h"
#include "hook/runner.h"
#include "provider/observation.h"
#include "session/runtime.h"
#include "session/session.h"
#include "turnevent/ledger.h"

namespace tw::control {

namespace {

std::string composeInput(const std::vector<std::string>& hook_contexts, std::string_view prompt) {
  std::string out;
  for (const std::string& c : hook_contexts) out += c + "\n\n";
  out += prompt;
  return out;
}

}  // namespace

void Controller::emitReferenceNotice(const std::string& text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = text;
  e.level = event::kLevelWarning;
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

Error Controller::Run(const Context& ctx, std::string_view prompt) {
  if (!runner_) return Error::New("controller has no agent");
  // A named attachment image that cannot be used refuses the turn before
  // anything is admitted; the resolution is then reused by the turn.
  std::optional<resolvedReferences> refs;
  if (hasExplicitImageAttachment(prompt)) {
    refs = resolveRefsForTurn(ctx, prompt, false);
    if (!refs->imageErrs.empty()) {
      const std::string text = ImageReferenceFailures{refs->imageErrs}.Error();
      emitReferenceNotice(text);
      return Error::New(text);
    }
  }
  auto admit = [&]() -> Error {
    if (closed_) return Error::New("controller is closed");
    if (rotating_) return Error::New("cannot start a turn while the session is being replaced");
    if (turns_.phase == "recovery_required") {
      return Error::New("session recovery is required before another turn can start");
    }
    if (turns_.done) return kErrTurnAlreadyRunning;
    // A ledger that could not record the last turn refuses the next one.
    if (Error err = turnEventLedgerError()) return err;
    return Error();
  };
  {
    std::lock_guard lock(mu_);
    TW_TRY(admit());
  }
  TW_TRY(authentication_.admissionError());
  TW_TRY(ensureWriteAuthorityReady(ctx));
  maybeSessionStart(ctx);
  int64_t turn_number = 0;
  {
    std::lock_guard lock(mu_);
    turn_number = turn_count_ + 1;
  }
  if (hooks_) {
    hook::Runner::Blocked b = hooks_->PromptSubmit(ctx, prompt, turn_number);
    if (b.blocked) return Errorf("prompt blocked by hook: %s", b.reason);
  }
  auto [turn_ctx, cancel] = WithCancel(ctx);
  auto done = std::make_shared<Notification>();
  {
    std::lock_guard lock(mu_);
    if (Error err = admit()) {
      cancel();
      return err;
    }
    turns_.phase = "running";
    turns_.cancel = cancel;
    turns_.done = done;
    turns_.cancelRequested = false;
    turns_.token = ++turns_.lastToken;
    turn_count_ = turn_number;
    if (turns_.runtime && turns_.generation != 0) {
      turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseRunning), "");
    }
  }
  // The ledger names the turn; its events are committed under that id.
  std::string turn_id;
  if (turnevent::Ledger ledger = turnEventLedger()) {
    Result<std::string> begun = ledger.Begin();
    if (!begun.ok()) {
      std::lock_guard lock(mu_);
      turns_.phase = closed_ ? "closed" : "idle";
      if (turns_.runtime && turns_.generation != 0) {
        turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseIdle), "");
      }
      turns_.cancel = nullptr;
      turns_.done = nullptr;
      cancel();
      done->Notify();
      return begun.error();
    }
    turn_id = *begun;
  }
  {
    std::lock_guard lock(mu_);
    turns_.turnID = turn_id;
  }
  // The admitted turn is on the log before the agent runs; the agent's own
  // turn_started then finds the turn in progress and passes no further.
  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  started.session_id = parentSessionID();
  started.turn_id = turn_id;
  started.status = std::string(event::kStatusInProgress);
  Sink()->Emit(std::move(started));
  // The turn's checkpoint opens where its first message will stand.
  auto checkpoint_completion = std::make_shared<guardedTurnCompletion>();
  beginCheckpoint(prompt, checkpoint_completion.get());
  refreshRuntimeState();
  if (!refs) refs = resolveRefsForTurn(turn_ctx, prompt, false);
  for (const std::string& m : refs->errs) emitReferenceNotice(m);
  const std::string input = composeInput(takeHookContexts(), withReferencedContext(refs->block, prompt));
  // Every provider request of the turn is observed for its diagnostics.
  beginProviderDiagnosticTurn(turn_id);
  const Context observed =
      provider::WithRequestObserver(turn_ctx, [weak = weak_from_this(), turn_id](provider::RequestObservation o) {
        if (std::shared_ptr<Controller> self = weak.lock()) self->recordProviderRequest(turn_id, o);
      });
  Error err = runner_->Run(withTurnContext(observed, false), input);
  const std::optional<int64_t> checkpoint_turn = finishTurnCheckpoint(checkpoint_completion.get());
  const bool cancelled = static_cast<bool>(turn_ctx.Err());
  if (err && !cancelled) authentication_.recordFailure(err, model_ref_);
  const Context after = WithoutCancel(ctx);
  if (hooks_) hooks_->StopResult(after, "", turn_number, err);
  // What the front end reports: the provider's failure as a sentence that
  // says what to do; the original stays the cause.
  err = explainError(err);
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
  }
  cancel();
  done->Notify();
  if (closed) finalizeControllerClose();
  refreshRuntimeState();
  maybeDispatchInbox();
  if (!err && fin) return fin.Wrap("finalize turn");
  return err;
}

void Controller::Cancel() {
  std::function<void()> cancel;
  std::shared_ptr<Notification> done;
  {
    std::lock_guard lock(mu_);
    if (!turns_.cancel) return;
    cancel = turns_.cancel;
    done = turns_.done;
    turns_.cancelRequested = true;
    if (turns_.phase == "running") turns_.phase = "cancelling";
  }
  cancel();
  startCancellationWatchdog(done);
  refreshRuntimeState();
}

}  // namespace tw::control
