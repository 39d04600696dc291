#pragma once

// updateSink: the event sink of one editor session. It is the one place
// where the controller's events become what the editor sees:
// "session/update" notifications (message and thought chunks, tool calls
// and their results, plans, extension surfaces) and, for events that wait
// for a person, requests to the editor (tool approvals and questions as
// "session/request_permission", MCP elicitations as the server's own
// interaction request).
//
// Emit never waits for the editor: notifications are written and
// forgotten (a failed write loses that update alone), and every request
// that waits for an answer runs on a task of its own, counted in the
// WaitGroup the sink was made with, which its owner joins after the
// connection has ended. The sink's lock guards the bindings and the turn
// context and is never held across a call to the editor or the controller.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/lock_rank.h"
#include "base/sync.h"
#include "control/session_api.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/message.h"

namespace tw::acp {

// The tool-output limit of an update: 8,000 bytes.
inline constexpr size_t kToolOutputLimit = 8000;

// The ACP tool kind of a tool: "read", "edit", "search", "execute" or "other".
std::string toolKindFor(std::string_view name);
// The text cut to its longest valid UTF-8 prefix of at most 8,000 bytes,
// with a note of how many bytes were cut.
std::string clip(std::string_view text);
// The plan entries of a to-do list: blank items dropped, priority "medium",
// unknown statuses "pending".
std::vector<PlanEntry> planEntriesFromTodos(const std::vector<event::Todo>& todos);
// The plain text of an extension surface: its first view of status, card,
// form and notification.
std::string extensionSurfaceText(const event::ExtensionSurfacePayload& payload);
// The client declared _meta.tarnwick.mcpInteraction with supported true and
// schema version 1.
bool clientMCPInteractionSupported(const ClientCapabilities& caps);

class updateSink final : public event::Sink, public std::enable_shared_from_this<updateSink> {
 public:
  using ApproveFn = std::function<void(const std::string& id, bool allow, bool session, bool persistent)>;
  using AnswerFn = std::function<void(const std::string& id, const std::vector<event::AskAnswer>& answers)>;
  using AnswerMCPFn = std::function<Error(const std::string& id, const std::string& action,
                                          const std::map<std::string, json::RawMessage>& content)>;

  // conn and tasks must outlive the sink's tasks (the owner of tasks joins
  // them before either goes); cwd is the session's working directory as given.
  updateSink(Notifier* conn, WaitGroup* tasks, std::string session_id, std::string cwd, bool extension_surface);

  void Emit(event::Event e) override;

  // The status observer, handed each event before it is mapped.
  void setStatus(std::function<void(const event::Event&)> status);

  void setTurnContext(const Context& ctx);
  void clearTurnContext();
  // The running turn's context, or a background context between turns.
  Context currentTurnContext() const;

  // Points approvals, questions and MCP interactions at the controller.
  void bindControllerPrompts(const std::shared_ptr<control::ApprovalLifecycle>& ctrl, bool mcp_interaction_supported);
  void bindPrompts(ApproveFn approve, AnswerFn answer);
  void bindMCPInteraction(bool supported, AnswerMCPFn answer);

  // Sends the updates of a stored conversation, in order: user words, the
  // assistant's reasoning, text and tool calls (completed), and tool
  // results; pinned-context revisions and other roles send nothing.
  void replay(const std::vector<provider::Message>& history);

  // One location for a tool whose arguments carry a path, else none.
  std::vector<ToolCallLocation> toolLocations(std::string_view name, std::string_view args) const;
  // The path made absolute against cwd (unchanged when absolute or without cwd).
  std::string absPath(std::string_view path) const;

  // Builds the permission request of an approval (exposed for tests).
  PermissionRequestParams permissionRequest(const event::Approval& approval) const;
  // The approval metadata ({"tarnwick":{...}}).
  std::string permissionMeta(const event::Approval& approval) const;

  const std::string& sessionID() const { return session_id_; }

 private:
  void notifyUpdate(const std::string& update_json);
  template <class T>
  void sendUpdate(const T& update);
  void sendText(std::string_view kind, std::string text);
  void emitExtension(const event::Event& e);
  void emitPrompt(const event::Event& e);
  void requestPermission(const Context& ctx, const event::Approval& approval);
  void requestAsk(const Context& ctx, const std::string& ask_id, const std::vector<event::AskQuestion>& questions);
  std::optional<std::string> requestAskQuestion(const Context& ctx, const std::string& ask_id,
                                                const event::AskQuestion& question);
  void emitMCPInteraction(const event::MCPInteraction& interaction);
  toolCall toolCallFor(const event::Tool& tool, std::string status) const;

  Notifier* const conn_;
  WaitGroup* const tasks_;
  const std::string session_id_;
  const std::string cwd_;
  const bool extension_surface_;

  mutable Mutex mu_{"acp.updateSink.mu", LockRank::kACPSink};
  std::function<void(const event::Event&)> status_;  // guarded by mu_
  ApproveFn approve_;                                // guarded by mu_
  AnswerFn answer_;                                  // guarded by mu_
  bool mcp_interaction_supported_ = false;           // guarded by mu_
  AnswerMCPFn answer_mcp_;                           // guarded by mu_
  std::optional<Context> turn_ctx_;                  // guarded by mu_
};

}  // namespace tw::acp
