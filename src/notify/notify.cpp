/*
 * Turns selected events into short desktop notifications and starts the program that shows them.
 * Sink::Emit first hands the event to the inner sink, then lets SendEvent pick a text or stay
 * silent. A platform's Send ends in startNotifier, which returns once the child runs.
 */
#include "notify/notify.h"

#include <thread>

#include "base/process_threads.h"
#include "base/strings.h"
#include "event/event.h"
#include "proc/command.h"
#include "secrets/redact.h"

namespace tw::notify {

void SendEvent(Sender* sender, bool enabled, bool turn_done, bool approval_request, bool ask_request,
               const event::Event& e) {
  if (!enabled || sender == nullptr || e.replayed) return;
  const char* body = nullptr;
  switch (e.kind) {
    case event::Kind::kApprovalRequest:
      if (approval_request) body = "Approval needed";
      break;
    case event::Kind::kAskRequest:
      if (ask_request) body = "Question needs your answer";
      break;
    case event::Kind::kTurnDone:
      if (turn_done) body = e.err ? "Turn failed" : "Turn finished";
      break;
    default:
      break;
  }
  // A null body covers both an unlisted kind and a kind whose switch is off.
  if (body == nullptr) return;
  (void)sender->Send(Message{"Tarnwick", body});
}

void Sink::Emit(event::Event e) {
  if (!event::IsNilSink(inner_)) {
    // The decision needs only these fields, so the event itself moves on.
    event::Event probe;
    // Copied before the move, because e must not be read once inner_ has received it.
    probe.kind = e.kind;
    probe.replayed = e.replayed;
    probe.err = e.err;
    inner_->Emit(std::move(e));
    SendEvent(sender_.get(), cfg_.Enabled, cfg_.TurnDone, cfg_.ApprovalRequest, cfg_.AskRequest, probe);
    return;
  }
  SendEvent(sender_.get(), cfg_.Enabled, cfg_.TurnDone, cfg_.ApprovalRequest, cfg_.AskRequest, e);
}

std::string appleScriptString(std::string_view text) {
  // Backslashes go first: in the other order the backslash put before a quote would itself be
  // doubled, and the quote would end the literal.
  return ReplaceAll(ReplaceAll(text, "\\", "\\\\"), "\"", "\\\"");
}

std::string appleScript(const Message& m) {
  return "display notification \"" + appleScriptString(m.Body) + "\" with title \"" + appleScriptString(m.Title) + "\"";
}

namespace internal {

Error startNotifier(std::string program, std::vector<std::string> args) {
  proc::Cmd cmd = proc::Command(std::move(program), std::move(args));
  cmd.env = secrets::ProcessEnv();
  cmd.stdin_from = proc::InputSpec::Null();
  cmd.stdout_to = proc::OutputSpec::Null();
  cmd.stderr_to = proc::OutputSpec::Null();
  // A failed start returns here, so the thread below only waits for a started child.
  TW_TRY(cmd.Start());
  // The child is only waited for (its exit status does not matter); the
  // thread ends with it.
  GoProcessThread([cmd = std::make_shared<proc::Cmd>(std::move(cmd))] { (void)cmd->Wait(); });
  return {};
}

}  // namespace internal

}  // namespace tw::notify
