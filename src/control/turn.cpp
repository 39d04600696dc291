// The turn pipeline as far as the session core needs it: admission, the
// session start, the prompt and stop hooks around one turn, cancellation.

#include "agent/agent.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/event.h"
#include "hook/runner.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

std::string composeInput(const std::vector<std::string>& hook_contexts, std::string_view prompt) {
  std::string out;
  for (const std::string& c : hook_contexts) out += c + "\n\n";
  out += prompt;
  return out;
}

}  // namespace

Error Controller::Run(const Context& ctx, std::string_view prompt) {
  if (!runner_) return Error::New("controller has no agent");
  auto admit = [&]() -> Error {
    if (closed_) return Error::New("controller is closed");
    if (rotating_) return Error::New("cannot start a turn while the session is being replaced");
    if (turns_.phase == "recovery_required") {
      return Error::New("session recovery is required before another turn can start");
    }
    if (turns_.done) return kErrTurnAlreadyRunning;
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
  }
  {
    std::lock_guard lock(commit_mu_);
    record_err_ = Error();
    turn_id_.clear();
  }
  refreshRuntimeState();
  const std::string input = composeInput(takeHookContexts(), prompt);
  auto checkpoint_completion = std::make_shared<guardedTurnCompletion>();
  armTurnCheckpoint(prompt, checkpoint_completion);
  Error err = runner_->Run(withTurnContext(turn_ctx, false), input);
  const std::optional<int64_t> checkpoint_turn = finishTurnCheckpoint(checkpoint_completion.get());
  const bool cancelled = static_cast<bool>(turn_ctx.Err());
  std::string turn_id;
  {
    std::lock_guard lock(commit_mu_);
    if (!err && record_err_) err = record_err_;
    turn_id = turn_id_;
  }
  if (err && !cancelled) authentication_.recordFailure(err, model_ref_);
  const Context after = WithoutCancel(ctx);
  if (hooks_) hooks_->StopResult(after, "", turn_number, err);
  std::string status = "completed";
  if (err) status = cancelled ? "cancelled" : "failed";
  Error fin = finalizeTurn(after, status);
  event::Event turn_done;
  turn_done.kind = event::Kind::kTurnDone;
  turn_done.session_id = parentSessionID();
  turn_done.turn_id = turn_id;
  turn_done.err = err;
  turn_done.cancelled = cancelled;
  turn_done.checkpoint_turn = checkpoint_turn;
  goal_usage_tee_->Emit(turn_done);
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    // A cancel noted on the runtime ends with the turn.
    if (turns_.phase == "cancelling" && turns_.runtime && turns_.generation != 0) {
      turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseIdle), "");
    }
    turns_.phase = closed ? "closed" : "idle";
    turns_.cancel = nullptr;
    turns_.done = nullptr;
    turns_.turnID.clear();
    turns_.cancelRequested = false;
  }
  cancel();
  done->Notify();
  if (closed) finalizeControllerClose();
  refreshRuntimeState();
  if (!err && fin) return fin.Wrap("finalize turn");
  return err;
}

void Controller::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (!turns_.cancel) return;
    cancel = turns_.cancel;
    turns_.cancelRequested = true;
    if (turns_.phase == "running") turns_.phase = "cancelling";
  }
  cancel();
  refreshRuntimeState();
}

Error Controller::finalizeTurn(const Context& ctx, std::string_view status) {
  std::shared_ptr<session::Session> s = boundSession();
  std::lock_guard lock(commit_mu_);
  if (!s || turn_id_.empty()) return Error();
  session::Batch batch;
  batch.turn_id = turn_id_;
  batch.operation_id = "turn-finalize:" + turn_id_;
  session::Event e;
  e.kind = "turn/end";
  e.payload = json::RawMessage("{\"status\":" + json::Quote(status) + "}");
  batch.events.push_back(std::move(e));
  Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
  if (!c.ok()) return c.error();
  return s->Flush(ctx).error;
}

}  // namespace tw::control
