// The chat's session operations beyond turns: the defaults of what a build
// does not offer yet, and ChatSession's operations over its Controller.

#include "base/error.h"
#include "control/chat_turns.h"
#include "control/controller.h"

namespace tw::control {

// The text in `what` becomes the start of the sentence, so it has to read as its subject:
// "steering" gives "steering is not available in this build yet".
Error NotAvailableYet(std::string_view what) {
  return Error::New(std::string(what) + " is not available in this build yet");
}

// Names only the command in the refusal: for "/goal Ship it" the space is at 5 and the word is
// "/goal". Without a space, find returns npos and substr takes the whole line.
Error ChatTurnControl::SubmitCommand(std::string_view line) {
  std::string_view word = line.substr(0, line.find(' '));
  return NotAvailableYet(word);
}

// The line serves both as the text to display and as the text to submit. The controller's result
// is discarded, so an error here means only that no controller is bound.
Error ChatSession::SubmitCommand(std::string_view line) {
  // The local shared_ptr keeps the controller alive until the call returns, even if Bind replaces
  // it on another thread meanwhile. The other operations here do the same.
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("controller not ready");
  (void)c->SubmitDisplayWithResult(line, line);
  return Error();
}

Error ChatTurnControl::ReloadCommands(const Context&) {
  return NotAvailableYet("reloading custom commands");
}
std::vector<command::Command> ChatTurnControl::Commands() const {
  return {};
}
// The false marks "not found", so the caller can tell it from a command that expands to an empty
// text.
std::pair<std::string, bool> ChatTurnControl::CustomCommand(std::string_view) const {
  return {"", false};
}

Error ChatSession::ReloadCommands(const Context& ctx) {
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("controller not ready");
  return c->ReloadCommands(ctx);
}
// The list is copied out, so the caller's commands do not change when ReloadCommands runs later.
std::vector<command::Command> ChatSession::Commands() const {
  std::shared_ptr<Controller> c = current();
  return c ? *c->Commands() : std::vector<command::Command>{};
}
std::pair<std::string, bool> ChatSession::CustomCommand(std::string_view input) const {
  std::shared_ptr<Controller> c = current();
  return c ? c->CustomCommand(input) : std::pair<std::string, bool>{"", false};
}
std::vector<skill::Skill> ChatSession::DisabledSkills() const {
  std::shared_ptr<Controller> c = current();
  return c ? c->DisabledSkills() : std::vector<skill::Skill>{};
}

Error ChatTurnControl::NewSession() {
  return NotAvailableYet("starting a new session");
}
Error ChatTurnControl::ClearSession() {
  return NotAvailableYet("clearing the context");
}
// Reports an empty inbox that is not paused instead of refusing, so a caller that only displays
// the queue needs no special case. The operations below that read or change items do refuse.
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

// With no controller there is nothing to persist, and that counts as success; NewSession and
// ClearSession fail in the same situation.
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

// An empty string means that no controller is bound, not a mode of its own.
std::string ChatSession::ToolApprovalMode() const {
  std::shared_ptr<Controller> c = current();
  return c ? c->ToolApprovalMode() : std::string();
}

// The inbox operations: the chat's records from the controller's.

Result<ChatInboxSnapshot> ChatSession::InboxSnapshot() const {
  // A missing controller is an error here, not an empty inbox as in the default, so the caller can
  // tell "nothing queued" from "no session".
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("no session controller");
  // Everything below is read from this one copy, so the revision, the flags and the items belong
  // together.
  const sessioninbox::InboxSnapshot s = c->InboxSnapshot();
  ChatInboxSnapshot out;
  out.revision = static_cast<uint64_t>(s.revision);
  out.paused = s.paused;
  out.recovered = s.recovered;
  out.recoveredN = s.recovered_count;
  out.items.reserve(s.items.size());
  // The braces fill ChatInboxItem by position: id, intent, state, preview. All four fields are
  // strings, so a swapped pair could still compile; keep this order in step with the struct.
  for (const sessioninbox::InboxItemMeta& m : s.items) out.items.push_back({m.id, m.intent, m.state, m.preview});
  return out;
}

// Raw and Submit both receive the typed text, and only Display may differ from it. A failure of
// the controller returns from inside the macro, before a receipt is built.
Result<ChatInboxReceipt> ChatSession::TryEnqueueAndSteer(std::string_view display, std::string_view raw) {
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("no session controller");
  InboxRequest req;
  req.Display = std::string(display);
  req.Raw = std::string(raw);
  req.Submit = std::string(raw);
  TW_ASSIGN_OR_RETURN(sessioninbox::InboxReceipt receipt, c->TryEnqueueAndSteer(req));
  return ChatInboxReceipt{receipt.item_id, receipt.disposition};
}

Result<std::string> ChatSession::ReadInboxItem(std::string_view id) const {
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("no session controller");
  TW_ASSIGN_OR_RETURN(auto item, c->ReadInboxItem(id));
  // The controller returns a pair; only the submit text from its second part is handed on.
  return item.second.submit_text;
}

// The controller answers with the item's new metadata. The chat gets only success or the error and
// has to take a fresh InboxSnapshot to see the change.
Error ChatSession::UpdateInboxItem(std::string_view id, std::string_view display, std::string_view raw,
                                   std::string_view submit) {
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("no session controller");
  Result<sessioninbox::InboxItemMeta> updated = c->UpdateInboxItem(id, display, raw, submit);
  return updated.ok() ? Error() : updated.error();
}

Error ChatSession::DeleteInboxItem(std::string_view id) {
  std::shared_ptr<Controller> c = current();
  return c ? c->DeleteInboxItem(id) : Error::New("no session controller");
}

// The target index goes to the controller unchanged; no range check happens at this level.
Error ChatSession::MoveInboxItem(std::string_view id, int to) {
  std::shared_ptr<Controller> c = current();
  return c ? c->MoveInboxItem(id, to) : Error::New("no session controller");
}

Error ChatSession::RetryInboxItem(std::string_view id) {
  std::shared_ptr<Controller> c = current();
  return c ? c->RetryInboxItem(id) : Error::New("no session controller");
}

Error ChatSession::RefreshInboxReferences(std::string_view id) {
  std::shared_ptr<Controller> c = current();
  return c ? c->RefreshInboxReferences(id) : Error::New("no session controller");
}

// As with the other item operations, the controller's own error is returned as it is, and "no
// session controller" appears only when none is bound.
Error ChatSession::SetInboxPaused(bool paused) {
  std::shared_ptr<Controller> c = current();
  return c ? c->SetInboxPaused(paused) : Error::New("no session controller");
}

}  // namespace tw::control
