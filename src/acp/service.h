#pragma once

// The editor-facing server: Serve, the session factory it asks for
// controllers, the record every handler shares (`service`) and one live
// session (`acpSession`).
//
// The server never assembles runtimes: a Factory gives it one controller
// per editor session, which it sees through the controller's role
// interfaces only. Every request runs on a task of its own (conn.h); the
// service's lock guards the registry and the client's capabilities and is
// never held across a call to a controller or a request to the editor.
// Lock order: the service's lock, then a session's `mu`; a session's
// `stateChangeMu` may be held while `mu` is taken, never the other way.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "acp/commands.h"
#include "acp/conn.h"
#include "acp/meta.h"
#include "acp/status.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lock_rank.h"
#include "base/result.h"
#include "base/sync.h"
#include "control/goal_machine.h"
#include "control/session_api.h"
#include "event/sink.h"
#include "plugin/spec.h"
#include "provider/message.h"
#include "provider/protocol_recovery.h"

namespace tw::tool::builtin {
class FileOverlay;
class TerminalRunner;
}  // namespace tw::tool::builtin
namespace tw::jobs {
class SessionBackgroundScope;
}  // namespace tw::jobs
namespace tw::persistentshell {
class Manager;
}  // namespace tw::persistentshell

namespace tw::acp {

class updateSink;
class statusTelemetry;

// The prompt turns of a session's controller: synchronous turns, protocol
// recovery, the conversation and the goal. The command's factory puts the
// real controller behind it; a controller without it runs no prompts.
class SessionTurns {
 public:
  virtual ~SessionTurns() = default;
  // `skill`: the skill the prompt invoked, "" when none.
  virtual Error RunTurnWithRaw(const Context& ctx, std::string_view input, std::string_view raw,
                               std::string_view skill) = 0;
  // None while a turn runs or when nothing is pending.
  virtual std::optional<provider::ProtocolRecoveryAction> PendingProtocolRecovery() const = 0;
  // Refused with agent::ErrProtocolRecoveryUnavailable, before `admitted`
  // is called, when no pending recovery matches the id (blank: any).
  virtual Error RunProtocolRecoveryWithAdmission(const Context& ctx, std::string_view id, std::string_view guidance,
                                                 const std::function<Error()>& admitted) = 0;
  virtual std::vector<provider::Message> History() const = 0;
  virtual std::string Goal() const = 0;
  // "running", "stopped", "blocked", "complete" or another display text.
  virtual std::string GoalStatus() const = 0;
  virtual control::GoalRuntimeView GoalRuntime() const = 0;
  // Sets the goal durably (empty: clears it).
  virtual Error SetGoalDurable(std::string_view objective) = 0;
  virtual bool PlanMode() const = 0;
  virtual void SetPlanMode(bool on) = 0;
};

// The durable session a controller is bound to in the session store.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The controller is bound to a session service.
  virtual bool HasSessionService() const = 0;
  // Creates the durable session under the given identifier.
  virtual Error BindFreshSession(const Context& ctx, const std::string& session_id) = 0;
  // Removes it; a session that is not there is no error.
  virtual Error DeleteStoredSession(const Context& ctx, const std::string& session_id) = 0;
};

// One session's controller, seen through the roles the server calls; all
// name the same controller (one shared pointer and its aliases). `turns`
// and `store` are null when the controller does not take those roles.
struct Controller {
  std::shared_ptr<control::SessionLifecycle> lifecycle;
  std::shared_ptr<control::ApprovalLifecycle> approvals;
  std::shared_ptr<SessionTurns> turns;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<SessionCommands> commands;

  explicit operator bool() const { return lifecycle != nullptr; }
  bool operator==(const Controller& o) const { return lifecycle == o.lifecycle; }
  template <class C>
  static Controller Of(const std::shared_ptr<C>& c) {
    Controller out{c, c, nullptr, nullptr, nullptr};
    if constexpr (std::is_base_of_v<SessionTurns, C>) out.turns = c;
    if constexpr (std::is_base_of_v<SessionStore, C>) out.store = c;
    if constexpr (std::is_base_of_v<SessionCommands, C>) out.commands = c;
    return out;
  }
};

// What the factory builds a controller with.
struct SessionParams {
  std::shared_ptr<session::Runtime> session_runtime;  // a replacement's runtime; null otherwise
  std::shared_ptr<jobs::SessionBackgroundScope> background_scope;
  std::shared_ptr<void> session_temp;  // carried over to a replacement
  std::shared_ptr<persistentshell::Manager> persistent_shell;
  bool mcp_interactions = false;          // the client answers MCP interaction requests
  std::string cwd;                        // absolute
  std::vector<plugin::Spec> mcp_servers;  // the client's MCP servers
  event::SinkPtr sink;                    // the session's update sink
  std::string model;                      // empty: the configured default
  std::optional<std::string> effort_override;
  std::shared_ptr<const tool::builtin::FileOverlay> file_overlay;  // the client's files; may be null
  std::shared_ptr<const tool::builtin::TerminalRunner> terminal;   // the client's terminals; may be null
};

// Where the server gets its controllers. NewSession may be called from
// several tasks at once.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual Result<Controller> NewSession(const Context& ctx, const SessionParams& params) = 0;
};

// Optional: the sessions directory (where the editor's session metadata
// lives), looked for on the factory by a cast.
class SessionDirProvider {
 public:
  virtual ~SessionDirProvider() = default;
  virtual std::string SessionDir() const = 0;
};

// Optional: the configuration a session starts with for a directory.
struct SessionConfigStateParams {
  std::string cwd;
  std::string model;
  std::optional<std::string> effort_override;
};
struct SessionConfigState {
  std::string model;
  std::optional<std::string> effort_override;
  std::vector<SessionConfigOption> config_options;
};
class SessionConfigStateProvider {
 public:
  virtual ~SessionConfigStateProvider() = default;
  virtual Result<SessionConfigState> GetSessionConfigState(const Context& ctx,
                                                           const SessionConfigStateParams& params) = 0;
};

// Optional: the planner mode and sandbox state of a session's runtime.
struct SessionRuntimeStateParams {
  std::string cwd;
  std::string model;
};
class SessionRuntimeStateProvider {
 public:
  virtual ~SessionRuntimeStateProvider() = default;
  virtual Result<SessionRuntimeState> GetSessionRuntimeState(const Context& ctx,
                                                             const SessionRuntimeStateParams& params) = 0;
};

// Optional: a new controller in place of a session's current one.
class SessionRebuilder {
 public:
  virtual ~SessionRebuilder() = default;
  virtual Result<Controller> RebuildSession(const Context& ctx, const SessionParams& params,
                                            const Controller& current) = 0;
};

struct AgentInfo {
  std::string name;
  std::string version;
};

// Trimmed and lower-cased; "goal" and "plan" stay, anything else is "normal".
std::string normalizeACPCollaborationMode(std::string_view mode);

// A configuration change deferred until the running turn ends.
struct pendingConfigChange {
  std::string config_id;
  std::string value;
};

// One live session. `mu` guards every field below it; `stateChangeMu` is
// held across a whole change of the session's state.
class acpSession {
 public:
  acpSession(std::string id, Controller ctrl, std::shared_ptr<updateSink> sink, std::string cwd);

  const std::string id;

  // A derived context, its cancel and whether the prompt may start: refused
  // while a state change holds stateChangeMu, a prompt runs, the session is
  // deleted, a rebuild runs or deferred configuration waits.
  struct Begun {
    Context ctx;
    std::function<void()> cancel;
    bool ok = false;
  };
  Begun begin(const Context& ctx);
  // The prompt has ended (its context is its caller's to cancel).
  void finish();
  // Cancels the running prompt without waiting.
  void abort();
  // Cancels it and waits for it and for a running rebuild.
  void abortAndWait();
  // The same after marking the session deleted, so no prompt begins again.
  void deleteAndWait();
  // Marks a background rebuild as running; finishMaintenance ends it.
  std::shared_ptr<Notification> startMaintenance();
  void finishMaintenance(const std::shared_ptr<Notification>& done);

  std::string swapModeID(std::string mode);
  std::string currentModeID() const;
  void setGoalDraftMode(bool on);
  bool takeGoalDraftMode();
  bool isGoalDraftMode() const;
  void setToolApprovalMode(std::string_view mode);
  std::string swapToolApprovalMode(std::string_view mode);
  std::string toolApprovalMode() const;
  void addPendingConfig(pendingConfigChange change);
  std::vector<pendingConfigChange> takePendingConfig();

  Controller currentCtrl() const;
  void setCtrl(Controller ctrl);

  // Editor-facing state, kept in the metadata file.
  struct State {
    std::string meta_path;
    std::string model;
    std::optional<std::string> effort_override;
    std::vector<plugin::Spec> mcp_servers;
    SessionRuntimeState runtime_state;
    std::string title;
    std::optional<WallTime> created_at;
    std::optional<WallTime> updated_at;
  };
  void setState(State st);
  std::string metaPath() const;
  std::shared_ptr<statusTelemetry> status() const;
  // Attaches a fresh telemetry when there is none; returns the current one.
  std::shared_ptr<statusTelemetry> ensureStatus();
  void setStatus(std::shared_ptr<statusTelemetry> status);
  bool deleted() const;

  // The metadata record of the session's fields.
  acpSessionMeta meta() const;
  // The listing form; _meta carries messageCount when the history has messages.
  SessionInfo info() const;
  // The session's status record.
  TarnwickSessionStatus statusSnapshot() const;
  // Saves the metadata (errors ignored); a deleted session writes nothing.
  void saveMetaIfPresent();
  // The end of a prompt turn: titles a new session, updates its time and
  // writes the metadata (errors ignored).
  void persistAfterTurn(std::string_view prompt);
  const std::shared_ptr<updateSink>& sink() const { return sink_; }
  std::string cwd() const;
  bool running() const;

  // Held for a whole state change; a prompt only tries it.
  Mutex stateChangeMu{"acp.session.stateChangeMu", LockRank::kACPSessionStateChange};

 private:
  const std::shared_ptr<updateSink> sink_;
  mutable Mutex mu_{"acp.session.mu", LockRank::kACPSession};
  Controller ctrl_;
  std::string cwd_;
  std::vector<plugin::Spec> mcp_servers_;
  std::string model_;
  std::optional<std::string> effort_override_;
  std::string tool_approval_mode_;
  std::string mode_id_;
  bool goal_draft_mode_ = false;
  std::vector<pendingConfigChange> pending_config_;
  bool pending_reload_ = false;
  std::function<void()> cancel_;
  std::shared_ptr<Notification> done_;
  bool running_ = false;
  bool deleted_ = false;
  std::shared_ptr<Notification> maintenance_done_;
  std::string meta_path_;
  SessionRuntimeState runtime_state_;
  std::string title_;
  std::optional<WallTime> created_at_;
  std::optional<WallTime> updated_at_;
  std::shared_ptr<statusTelemetry> status_;

  acpSessionMeta metaLocked() const;
};

// The record that every handler shares; lives as long as one Serve.
class service {
 public:
  service(Conn& conn, std::shared_ptr<Factory> factory, AgentInfo info);

  // Registers every method of the table on the connection.
  void registerHandlers();

  void setClientCapabilities(ClientCapabilities caps);
  ClientCapabilities clientCapabilities() const;
  // The stored capabilities' _meta.tarnwick.extensionSurface.supported is true.
  bool extensionSurfaceSupported() const;
  // Fills the client's file, terminal and MCP interaction abilities in.
  void bindClientIO(SessionParams& params, const std::string& session_id) const;

  void addSession(std::shared_ptr<acpSession> s);
  std::shared_ptr<acpSession> session(const std::string& id) const;
  std::shared_ptr<acpSession> takeSession(const std::string& id);
  std::vector<std::shared_ptr<acpSession>> liveSessions() const;
  // The factory's sessions directory, else the first a live controller
  // names, else "".
  std::string sessionDir() const;

  Result<Reply> initialize(const Context& ctx, std::string_view params);
  Result<Reply> authenticate(const Context& ctx, std::string_view params);
  Result<Reply> sessionNew(const Context& ctx, std::string_view params);
  Result<Reply> sessionPrompt(const Context& ctx, std::string_view params);
  Result<Reply> sessionStatus(const Context& ctx, std::string_view params);
  Result<Reply> sessionClose(const Context& ctx, std::string_view params);
  Result<Reply> sessionList(const Context& ctx, std::string_view params);
  Result<Reply> sessionDelete(const Context& ctx, std::string_view params);
  Result<Reply> sessionSetMode(const Context& ctx, std::string_view params);
  void sessionCancel(const Context& ctx, std::string_view params);

  // An absolute, cleaned directory: the requested one, else the stored one
  // of the session, else the process's.
  Result<std::string> resolveSessionCwd(std::string_view requested, const std::string& session_id) const;
  // The stored metadata of a session; any failure counts as not found.
  std::optional<acpSessionMeta> loadMeta(const std::string& session_id) const;
  Result<SessionRuntimeState> sessionRuntimeState(const Context& ctx, const std::string& cwd,
                                                  const std::string& model) const;
  // Connects the session's update sink to its status telemetry.
  void bindStatusEvents(const std::shared_ptr<acpSession>& s);
  void publishStatus(const std::shared_ptr<acpSession>& s, std::string_view event);
  // The post-turn work: drift, finish, deferred configuration, drift.
  void finishTurn(const Context& ctx, const std::shared_ptr<acpSession>& s);
  // Reports a mode change the turn made (current_mode_update) and saves it.
  void emitModeDrift(const std::shared_ptr<acpSession>& s);
  // Sends the session's slash commands; an empty list sends nothing.
  void sendAvailableCommands(const std::shared_ptr<acpSession>& s);

  // Stops every live session and closes its controller; once, at the end.
  void closeAll();

  Conn& conn() { return conn_; }
  // Counts the update sinks' prompt tasks; Serve joins them after closeAll.
  WaitGroup* tasks() { return &tasks_; }

 private:
  Conn& conn_;
  const std::shared_ptr<Factory> factory_;
  const AgentInfo info_;
  WaitGroup tasks_;
  mutable Mutex mu_{"acp.service.mu", LockRank::kACPService};
  std::map<std::string, std::shared_ptr<acpSession>> sessions_;
  ClientCapabilities client_caps_;
};

// The modes every session offers: normal, plan and goal.
SessionModeState sessionModes(std::string_view current);
// The tool approval option with its current value.
SessionConfigOption toolApprovalOption(std::string_view current);
// The stop reason of a prompt and a warning text, or the request's error.
struct StopReason {
  std::string reason;
  std::string notice;
};
Result<StopReason> promptStopReason(const Error& err, bool cancelled, const std::string& session_id);
// The content of the newest assistant message that is not blank.
std::string finalAssistantSummary(const Controller& ctrl);

// The result every "initialize" answers with.
InitializeResult initializeResult(const AgentInfo& info);

// Runs the server on in_fd / out_fd until end of input (no error), a read
// error or the end of ctx, then closes every live session.
Error Serve(const Context& ctx, int in_fd, int out_fd, std::shared_ptr<Factory> factory, std::string name,
            std::string version);

}  // namespace tw::acp
