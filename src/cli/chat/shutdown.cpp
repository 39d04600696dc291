// The orderly shutdown: however the chat is left, the session is persisted
// and the program quits; the watchdog learns through the completion record
// that its kill is not needed.

#include "cli/chat/chat.h"
#include "control/chat_turns.h"

namespace tw::cli::chat {

tui::Cmd chatTUI::shutdownAndQuit(const std::shared_ptr<tuiShutdownCompletion>& completion, bool /*userInitiated*/) {
  struct completeOnExit {
    std::shared_ptr<tuiShutdownCompletion> c;
    ~completeOnExit() {
      if (c) c->complete();
    }
  } guard{completion};
  if (turnCtl) shutdownErr = turnCtl->Snapshot();
  // The session has stored every event; nothing drains the queue from here on.
  if (eventCh) eventCh->Close();
  return tui::Quit();
}

}  // namespace tw::cli::chat
