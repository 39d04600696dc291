/*
 * Passes the chat's dialog operations on to the bound controller, which does the actual work.
 * Without a controller, the approvals, answers and mode changes are dropped, the string getters
 * return an empty string, and operations that return an Error or a Result fail with one shared
 * error. Plan mode differs: it then goes to the bound agent, if there is one. Both summary
 * operations run through Summarize, which picks the controller call by direction.
 */
#include "control/chat_dialogs.h"

#include "agent/agent.h"
#include "checkpoint/records.h"
#include "checkpoint/transaction.h"
#include "control/controller.h"
#include "event/event.h"

namespace tw::control {

namespace {
Error closedSession() {
  return Error::New("the chat has no session");
}
}  // namespace

void ChatDialogSession::Approve(std::string_view id, bool allow, bool for_session, bool persistent) {
  if (const auto& c = controller()) c->Approve(std::string(id), allow, for_session, persistent);
}

void ChatDialogSession::AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) {
  if (const auto& c = controller()) c->AnswerQuestion(std::string(id), answers);
}

void ChatDialogSession::AnswerMCPInteraction(std::string_view id, std::string_view action,
                                             const std::map<std::string, json::RawMessage>& content) {
  if (const auto& c = controller()) c->AnswerMCPInteraction(std::string(id), std::string(action), content);
}

std::string ChatDialogSession::ToolApprovalMode() const {
  const auto& c = controller();
  return c ? c->ToolApprovalMode() : std::string();
}

void ChatDialogSession::SetToolApprovalMode(std::string_view mode) {
  if (const auto& c = controller()) c->SetToolApprovalMode(mode);
}

void ChatDialogSession::ClearGoal() {
  if (const auto& c = controller()) c->ClearGoal();
}

// The controller has precedence, and the agent is set directly only when none is bound. With
// neither of them the call has no effect.
void ChatDialogSession::SetPlanMode(bool on) {
  if (const auto& c = controller()) {
    c->SetPlanMode(on);
  } else if (agent_) {
    agent_->SetPlanMode(on);
  }
}

Result<std::vector<checkpoint::Meta>> ChatDialogSession::Checkpoints() const {
  const auto& c = controller();
  if (!c) return closedSession();
  return c->Checkpoints();
}

Result<checkpoint::RewindPlan> ChatDialogSession::PrepareRewind(int64_t turn, int scope) {
  const auto& c = controller();
  if (!c) return closedSession();
  // The controller returns a plan and an error side by side. A set error wins and the plan is
  // dropped, so the caller gets exactly one of the two.
  auto [plan, err] = c->PrepareRewind(turn, scope);
  if (err) return err;
  return plan;
}

Result<checkpoint::RewindResult> ChatDialogSession::CommitRewindInPlace(std::string_view plan_id) {
  const auto& c = controller();
  if (!c) return closedSession();
  auto [result, err] = c->CommitRewindInPlace(std::string(plan_id));
  if (err) return err;
  return result;
}

// Only success or failure is reported: the string the controller returns on success is dropped,
// and an empty Error means success.
Error ChatDialogSession::Fork(int64_t turn) {
  const auto& c = controller();
  if (!c) return closedSession();
  Result<std::string> r = c->Fork(turn);
  return r.ok() ? Error() : r.error();
}

Error ChatDialogSession::ForkNamed(int64_t turn, std::string_view name) {
  const auto& c = controller();
  if (!c) return closedSession();
  Result<std::string> r = c->ForkNamed(turn, std::string(name));
  return r.ok() ? Error() : r.error();
}

Error ChatDialogSession::Branch(std::string_view name) {
  const auto& c = controller();
  if (!c) return closedSession();
  Result<std::string> r = c->Branch(std::string(name));
  return r.ok() ? Error() : r.error();
}

Error ChatDialogSession::SwitchBranch(std::string_view id_or_name) {
  const auto& c = controller();
  if (!c) return closedSession();
  auto r = c->SwitchBranch(std::string(id_or_name));
  return r.ok() ? Error() : r.error();
}

std::string ChatDialogSession::CurrentBranchID() const {
  const auto& c = controller();
  return c ? c->CurrentBranchID() : std::string();
}

Error ChatDialogSession::ClearSession() {
  const auto& c = controller();
  if (!c) return closedSession();
  return c->ClearSession();
}

// Unlike ChatSession::Snapshot, which reports success when no controller is bound, this override
// reports the missing session as an error.
Error ChatDialogSession::Snapshot() {
  const auto& c = controller();
  if (!c) return closedSession();
  return c->Snapshot();
}

// Runs under the background context, so the caller has no way to end the summary through it. Code
// that must stop one calls Summarize with its own context.
Error ChatDialogSession::SummarizeFrom(int64_t turn) {
  return Summarize(Background(), turn, true);
}

Error ChatDialogSession::SummarizeUpTo(int64_t turn) {
  return Summarize(Background(), turn, false);
}

// With `from` true the controller's SummarizeFrom runs, otherwise SummarizeUpTo; the turn number
// is passed on unchanged.
Error ChatDialogSession::Summarize(const Context& ctx, int64_t turn, bool from) {
  const auto& c = controller();
  if (!c) return closedSession();
  return from ? c->SummarizeFrom(ctx, turn) : c->SummarizeUpTo(ctx, turn);
}

}  // namespace tw::control
