// The chat's session operations beyond turns: the defaults of what a build
// does not offer yet, and ChatSession's operations over its Controller.

#include "base/error.h"
#include "control/chat_turns.h"
#include "control/controller.h"

namespace tw::control {

Error NotAvailableYet(std::string_view what) {
  return Error::New(std::string(what) + " is not available in this build yet");
}

Error ChatTurnControl::NewSession() {
  return NotAvailableYet("starting a new session");
}
Error ChatTurnControl::ClearSession() {
  return NotAvailableYet("clearing the context");
}
Result<ChatInboxSnapshot> ChatTurnControl::InboxSnapshot() const {
  return ChatInboxSnapshot{};
}
Result<ChatInboxReceipt> ChatTurnControl::TryEnqueueAndSteer(std::string_view, std::string_view) {
  return NotAvailableYet("steering");
}
Result<std::string> ChatTurnControl::ReadInboxItem(std::string_view) const {
  return NotAvailableYet("the durable inbox");
}
Error ChatTurnControl::UpdateInboxItem(std::string_view, std::string_view, std::string_view, std::string_view) {
  return NotAvailableYet("the durable inbox");
}
Error ChatTurnControl::DeleteInboxItem(std::string_view) {
  return NotAvailableYet("the durable inbox");
}
Error ChatTurnControl::MoveInboxItem(std::string_view, int) {
  return NotAvailableYet("the durable inbox");
}
Error ChatTurnControl::RetryInboxItem(std::string_view) {
  return NotAvailableYet("the durable inbox");
}
Error ChatTurnControl::RefreshInboxReferences(std::string_view) {
  return NotAvailableYet("the durable inbox");
}
Error ChatTurnControl::SetInboxPaused(bool) {
  return NotAvailableYet("the durable inbox");
}

event::RuntimeStateSnapshot ChatSession::RuntimeState() {
  std::shared_ptr<Controller> c = current();
  return c ? c->RuntimeStateSnapshot() : event::RuntimeStateSnapshot{};
}

Error ChatSession::Snapshot() {
  std::shared_ptr<Controller> c = current();
  return c ? c->Snapshot() : Error();
}

Error ChatSession::NewSession() {
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("no session controller");
  return c->NewSession();
}

Error ChatSession::ClearSession() {
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("no session controller");
  return c->ClearSession();
}

std::string ChatSession::ToolApprovalMode() const {
  std::shared_ptr<Controller> c = current();
  return c ? c->ToolApprovalMode() : std::string();
}

}  // namespace tw::control
