// The chat's reports to its diagnostics: turns starting and the status line
// of the current controller.

#include "base/error.h"
#include "cli/chat/chat.h"
#include "control/chat_turns.h"

namespace tw::cli::chat {

// Hands the diagnostics two callbacks bound to the current turn controller: one cancels its turn
// and shares ownership of it, the other reports its runtime state through a weak pointer. Without
// diagnostics neither method does anything.
void chatTUI::noteWatchdogRunning() {
  if (!diagnostics) return;
  std::shared_ptr<control::ChatTurnControl> c = turnCtl;
  if (!c) {
    diagnostics->NoteRunning(nullptr);
    return;
  }
  diagnostics->NoteRunning([c] { c->Cancel(); });
}

void chatTUI::updateWatchdogStatusProvider() {
  if (!diagnostics || !turnCtl) return;
  std::weak_ptr<control::ChatTurnControl> weak = turnCtl;
  diagnostics->SetStatusProvider([weak]() -> std::string {
    std::shared_ptr<control::ChatTurnControl> c = weak.lock();
    // The provider does not keep the controller alive; once it is gone, the status is empty.
    if (!c) return "";
    event::RuntimeStateSnapshot s = c->RuntimeState();
    return Sprintf("running=%v pending_prompt=%v cancel_requested=%v cancellable=%v background_jobs=%d", s.running,
                   s.pending_prompt, s.cancel_requested, s.cancellable, static_cast<long long>(s.background_jobs));
  });
}

}  // namespace tw::cli::chat
