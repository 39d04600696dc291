#pragma once

// What the chat's dialogs ask of their session: answering approvals,
// questions and MCP requests, the permission mode and plan mode, and the
// checkpoint, rewind and branch operations of the rewind picker and the
// branch commands. The composer's role (ComposerSession) covers reading the
// conversation and sending prompts; a session the chat drives offers both.
//
// Every operation may be called from the chat's update thread at any time.
// Answers for a prompt that is no longer pending are ignored by the session.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::event {
struct AskAnswer;
}  // namespace tw::event

namespace tw::checkpoint {
struct Meta;
struct RewindPlan;
struct RewindResult;
}  // namespace tw::checkpoint

namespace tw::control {

class DialogSession {
 public:
  virtual ~DialogSession() = default;

  // ---- prompts
  // Answers an approval request: allow, for the rest of the session, and
  // persistently (the chat never sets the last one).
  virtual void Approve(std::string_view id, bool allow, bool for_session, bool persistent) = 0;
  virtual void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) = 0;
  // action: "accept", "decline" or "cancel"; content: the accepted form's
  // values by field (empty otherwise), each a JSON value.
  virtual void AnswerMCPInteraction(std::string_view id, std::string_view action,
                                    const std::map<std::string, json::RawMessage>& content) = 0;
  // Cancels the running turn (nothing when none runs).
  virtual void Cancel() = 0;

  // ---- permission mode and plan mode
  // "read-only", "workspace-write" or "danger-full-access".
  virtual std::string ToolApprovalMode() const = 0;
  virtual void SetToolApprovalMode(std::string_view mode) = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual void ClearGoal() = 0;

  // ---- checkpoints, rewind and branches
  // Oldest turn first.
  virtual Result<std::vector<checkpoint::Meta>> Checkpoints() const = 0;
  // scope: 0 code, 1 conversation, 2 both.
  virtual Result<checkpoint::RewindPlan> PrepareRewind(int64_t turn, int scope) = 0;
  virtual Result<checkpoint::RewindResult> CommitRewindInPlace(std::string_view plan_id) = 0;
  // Forks a branch at the 0-based turn (named when the name is not empty).
  virtual Error Fork(int64_t turn) = 0;
  virtual Error ForkNamed(int64_t turn, std::string_view name) = 0;
  // Creates a branch of the current state (named when not empty).
  virtual Error Branch(std::string_view name) = 0;
  virtual Error SwitchBranch(std::string_view id_or_name) = 0;
  virtual std::string CurrentBranchID() const = 0;
  // Discards the current context, keeping only the system prompt.
  virtual Error ClearSession() = 0;
  // Saves the current session before another one is opened.
  virtual Error Snapshot() = 0;
  // Compresses the history after / before the turn (history kept).
  virtual Error SummarizeFrom(int64_t turn) = 0;
  virtual Error SummarizeUpTo(int64_t turn) = 0;
};

}  // namespace tw::control
