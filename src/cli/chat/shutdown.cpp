// The orderly shutdown: however the chat is left, the session is persisted
// and the program quits; the watchdog learns through the completion record
// that its kill is not needed.

#include <unistd.h>

#include "cli/chat/chat.h"
#include "control/chat_turns.h"
#include "tui/restore.h"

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

void terminalKiller::returned() {
  std::lock_guard lock(mu_);
  returned_ = true;
  program_ = nullptr;
  cv_.notify_all();
}

void terminalKiller::kill() {
  std::unique_lock lock(mu_);
  if (returned_) return;
  tui::RestoreNow();
  if (program_ != nullptr) program_->Quit();
  if (cv_.wait_for(lock, grace, [&] { return returned_; })) return;
  lock.unlock();
  tui::RestoreNow();
  if (exitFn) {
    exitFn();
    return;
  }
  ::_exit(1);
}

}  // namespace tw::cli::chat
