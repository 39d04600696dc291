#pragma once

// The interactive chat's session with its dialogs: a ChatSession whose
// approvals, questions, MCP requests, permission mode, checkpoints and
// branches go to the bound Controller.
//
// Threads: every operation may be called from any thread; each takes the
// controller's own locks.

#include <memory>

#include "control/chat_turns.h"
#include "control/dialog_session.h"

namespace tw::agent {
class Agent;
}  // namespace tw::agent

namespace tw::control {

class ChatDialogSession : public ChatSession, public DialogSession {
 public:
  // The agent that runs the turns (plan mode is its flag); may be null.
  void BindAgent(std::shared_ptr<agent::Agent> agent) { agent_ = std::move(agent); }

  void Approve(std::string_view id, bool allow, bool for_session, bool persistent) override;
  void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) override;
  void AnswerMCPInteraction(std::string_view id, std::string_view action,
                            const std::map<std::string, json::RawMessage>& content) override;
  void Cancel() override { ChatSession::Cancel(); }

  std::string ToolApprovalMode() const override;
  void SetToolApprovalMode(std::string_view mode) override;
  void SetPlanMode(bool on) override;
  void ClearGoal() override;

  Result<std::vector<checkpoint::Meta>> Checkpoints() const override;
  Result<checkpoint::RewindPlan> PrepareRewind(int64_t turn, int scope) override;
  Result<checkpoint::RewindResult> CommitRewindInPlace(std::string_view plan_id) override;
  Error Fork(int64_t turn) override;
  Error ForkNamed(int64_t turn, std::string_view name) override;
  Error Branch(std::string_view name) override;
  Error SwitchBranch(std::string_view id_or_name) override;
  std::string CurrentBranchID() const override;
  Error ClearSession() override;
  Error Snapshot() override;
  Error SummarizeFrom(int64_t turn) override;
  Error SummarizeUpTo(int64_t turn) override;
  // --- summaries with the caller's context (chat_dialogs.cpp): the chat
  // runs them on its pool, so quitting the chat ends one that still runs
  Error Summarize(const Context& ctx, int64_t turn, bool from);

 private:
  std::shared_ptr<agent::Agent> agent_;
};

}  // namespace tw::control
