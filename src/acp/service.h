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
#include "sessioninbox/records.h"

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
namespace tw::session {
class Runtime;
class Service;
}  // namespace tw::session
namespace tw::provider {
struct Descriptor;
}  // namespace tw::provider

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
  // Whether the store holds the session; a failure of the store is the
  // error. Without a session service nothing is stored.
  virtual Result<bool> StoredSessionExists(const Context& ctx, const std::string& session_id) {
    (void)ctx;
    (void)session_id;
    return false;
  }
  // Opens the stored session and binds the controller to it.
  virtual Error OpenStoredSession(const Context& ctx, const std::string& session_id) {
    (void)ctx;
    return Error::New("session not found: " + session_id);
  }
};

struct Controller;

// Optional: the durable inbox of the controller's session, through which an
// editor steers a running turn and queues follow-ups. Every operation but
// EnsureBound expects the session to be bound.
class SessionInbox {
 public:
  virtual ~SessionInbox() = default;
  // Binds a durable session when none is bound yet.
  virtual Error EnsureBound(const Context& ctx) = 0;
  // A turn runs on the controller.
  virtual bool Running() const = 0;
  // Stores the text as an item; "steer" hands it to the running turn when
  // that can take it, "followup" queues it.
  // `source`: who queued it ("acp" for the inbox methods, "" for a steer).
  virtual Result<sessioninbox::InboxReceipt> Enqueue(std::string_view intent, std::string_view text,
                                                     std::string_view idempotency, std::string_view source) = 0;
  virtual sessioninbox::InboxSnapshot InboxState() = 0;
  virtual Result<std::pair<sessioninbox::InboxItemMeta, sessioninbox::PromptEnvelope>> Read(std::string_view id) = 0;
  virtual Result<sessioninbox::InboxItemMeta> Update(std::string_view id, std::string_view text) = 0;
  virtual Error Delete(std::string_view id) = 0;
  virtual Error Move(std::string_view id, int index) = 0;
  virtual Error SetPaused(bool paused) = 0;
  virtual Error Retry(std::string_view id) = 0;
  virtual Error Refresh(std::string_view id) = 0;
  // Runs a queued item as a turn and waits for its end.
  virtual Error RunInboxTurn(const Context& ctx, std::string_view id) = 0;
};

// Optional: how a controller hands its session over to a replacement built
// for another configuration (the command's factory puts the real
// controller's replacement steps behind it).
class SessionReplacement {
 public:
  virtual ~SessionReplacement() = default;
  // Puts `next` in this controller's place on the same session; refused
  // while the session changes or its jobs cannot move.
  virtual Error ActivateReplacement(const Controller& next) = 0;
  // Starts the replacement's goal driver again after the swap.
  virtual void ActivateGoalDriverAfterRebuild() {}

  // The session service and writer runtime the controller is bound to;
  // both null when it has none.
  struct Binding {
    std::shared_ptr<session::Service> service;
    std::shared_ptr<session::Runtime> runtime;
  };
  virtual Binding SessionBinding() const { return {}; }
  // Whether work that depends on the runtime (a turn, a prompt, a job bound
  // to the runtime) keeps the background jobs from moving to a replacement.
  virtual bool ModelReplacementBlocked() const { return true; }
  // The background jobs held for a replacement while it is built: the
  // scope to build it with, the commit to the built controller (refused
  // when that does not use the scope) and the release, which does nothing
  // once committed. Admission of new jobs waits until the hand-over ends.
  struct BackgroundReservation {
    std::shared_ptr<jobs::SessionBackgroundScope> scope;
    std::function<Error(const Controller& next)> commit;
    std::function<void()> release;
    Error err;
  };
  virtual BackgroundReservation ReserveBackgroundReplacement() {
    return {nullptr, [](const Controller&) { return Error(); }, [] {}, Error()};
  }
  // The scope a replacement without jobs to carry shares (null: none).
  virtual std::shared_ptr<jobs::SessionBackgroundScope> BackgroundScope() const { return nullptr; }
  // The session temporary-directory and persistent-shell managers a
  // model-only replacement shares (null: none).
  virtual std::shared_ptr<void> SessionTemp() const { return nullptr; }
  virtual std::shared_ptr<persistentshell::Manager> PersistentShell() const { return nullptr; }
  // Called on a replacement: takes over the goal lifecycle and the session
  // authorisations of `previous`; refused while a goal continuation of it
  // is active.
  virtual Error InheritLifecycle(const Controller& previous) {
    (void)previous;
    return Error();
  }
  // Called on a replacement bound to the session: the conversation becomes
  // its model context.
  virtual Error AdoptRebuiltModelContext(const std::vector<provider::Message>& messages) {
    (void)messages;
    return Error();
  }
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
  std::shared_ptr<SessionReplacement> replacement;
  std::shared_ptr<SessionInbox> inbox;

  explicit operator bool() const { return lifecycle != nullptr; }
  bool operator==(const Controller& o) const { return lifecycle == o.lifecycle; }
  template <class C>
  static Controller Of(const std::shared_ptr<C>& c) {
    Controller out{c, c, nullptr, nullptr, nullptr, nullptr, nullptr};
    if constexpr (std::is_base_of_v<SessionTurns, C>) out.turns = c;
    if constexpr (std::is_base_of_v<SessionStore, C>) out.store = c;
    if constexpr (std::is_base_of_v<SessionCommands, C>) out.commands = c;
    if constexpr (std::is_base_of_v<SessionReplacement, C>) out.replacement = c;
    if constexpr (std::is_base_of_v<SessionInbox, C>) out.inbox = c;
    return out;
  }
};

// What the factory builds a controller with.
// A controller built with a session runtime replaces the session's current
// controller on that runtime: it goes on with the session and keeps its
// stored system prompt.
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

// A configuration change deferred until the running turn or maintenance
// ends: axis "model" (with `model`) or "thought_level" (with
// `effort_override`; present and empty is "auto").
struct sessionConfigDelta {
  std::string axis;
  std::string model;
  std::optional<std::string> effort_override;
};
using pendingConfigChange = sessionConfigDelta;

// The pending list with `delta` merged in: at most one entry per axis; a
// changed model moves to the end, anything else replaces in place.
std::vector<sessionConfigDelta> mergePendingConfig(std::vector<sessionConfigDelta> pending, sessionConfigDelta delta);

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
  std::vector<sessionConfigDelta> pendingConfig() const;
  // Drops the pending entries of the given axes; with `only_idle`, only
  // when the session is not deleted, runs no prompt and no maintenance.
  void dropPendingAxes(const std::vector<sessionConfigDelta>& deltas, bool only_idle);
  bool maintenanceRunning() const;
  // Owes a reload when a prompt or maintenance runs (and the session lives);
  // true when it was owed.
  bool oweReloadIfBusy();
  // The owed reload, taken when the session is idle with nothing pending.
  bool takeOwedReload();
  // Starts a reload's maintenance, or owes the reload while a prompt (or
  // the controller's own turn) or a maintenance runs (false).
  std::optional<std::string> effortOverride() const;
  std::string model() const;
  // What a rebuild carries over from the session.
  struct RebuildCapture {
    std::string cwd;
    std::vector<plugin::Spec> mcp_servers;
    std::string mode;
    bool goal_draft = false;
    std::string tool_approval_mode;
  };
  // Starts a rebuild's maintenance (its marker in `done`), taking the
  // deltas' axes off the pending list; or, while a prompt (or the
  // controller's own turn) or a maintenance runs, merges the deltas into
  // the pending list and returns false.
  bool beginRebuild(const std::vector<sessionConfigDelta>& deltas, bool controller_running,
                    std::shared_ptr<Notification>& done, RebuildCapture& cap);
  // Starts a reload's maintenance, or owes the reload while a prompt (or
  // the controller's own turn) or a maintenance runs (false).
  bool beginReload(bool controller_running, std::shared_ptr<Notification>& done, RebuildCapture& cap);

  // The directory, model and effort override the configuration state is
  // asked for, read together.
  SessionConfigStateParams configStateParams() const;
  std::string currentToolApprovalMode() const;
  std::vector<plugin::Spec> mcpServers() const;
  void setRuntimeState(SessionRuntimeState st);
  // Puts a replacement controller in place together with the configuration
  // it was built for.
  void installReplacement(Controller ctrl, std::string model, std::optional<std::string> effort_override,
                          std::string tool_approval_mode, SessionRuntimeState runtime_state, std::string mode_id,
                          bool goal_draft);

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
  std::vector<sessionConfigDelta> pending_config_;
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
  // Registers the session unless its id is live already (then false).
  bool addSessionIfAbsent(std::shared_ptr<acpSession> s);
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
  Result<Reply> sessionLoad(const Context& ctx, std::string_view params);
  Result<Reply> sessionResume(const Context& ctx, std::string_view params);
  // Opens a stored session (or answers a live one again) for session/load
  // (replay on: its history is sent before the answer) and session/resume.
  Result<SessionConfigState> openExistingSession(const Context& ctx, std::string_view method,
                                                 const std::string& session_id, std::string_view cwd,
                                                 const std::vector<MCPServerSpec>& mcp_servers, bool replay);
  // The session's slash commands and its plan, after an opening's answer.
  void sendSessionProjection(const std::shared_ptr<acpSession>& s);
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

  // --- configuration options
  Result<Reply> sessionSetConfigOption(const Context& ctx, std::string_view params);
  // The factory's state for a directory; an empty state when the factory
  // offers none.
  Result<SessionConfigState> sessionConfigState(const Context& ctx, const std::string& cwd, const std::string& model,
                                                const std::optional<std::string>& effort_override) const;
  // The full state of a live session: the factory's, the extension models
  // of its controller, its tool approval option.
  Result<SessionConfigState> configStateForSession(const Context& ctx, const std::shared_ptr<acpSession>& s) const;
  Result<SessionConfigState> resolveSessionConfigDeltas(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                                        const std::vector<sessionConfigDelta>& deltas) const;
  Result<SessionConfigState> switchSessionConfig(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                                 const std::vector<sessionConfigDelta>& deltas);
  Result<SessionConfigState> switchSessionToolApproval(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                                       std::string_view value);
  // Rebuilds the session's runtime for the deltas, or queues them while a
  // turn or maintenance runs. The caller holds stateChangeMu; `started`
  // tells whether a maintenance was started (and ended).
  Error rebuildSessionLocked(const Context& ctx, const std::shared_ptr<acpSession>& s,
                             const std::vector<sessionConfigDelta>& deltas, bool& started,
                             const SessionConfigState& resolved);
  Result<Controller> buildConfigReplacement(const Context& ctx, const Controller& old, bool model_only,
                                            SessionParams params);
  // What a failed install of a rebuilt controller reports: `failure` forms
  // a failed step's error from the step's prefix and its cause.
  struct rebuildFailureTexts {
    Error (*failure)(std::string_view what, const Error& err);
    std::string_view snapshot_after;  // the prefix of a failed snapshot of the new controller
    Error deleted;                    // the session was deleted meanwhile
    Error changed;                    // another change replaced the controller meanwhile
  };
  // Puts the rebuilt controller `next` in the place of `old`: snapshots next,
  // checks that the session is still there with old in force, hands old's
  // replacement over, runs `install` (which puts next into the session),
  // saves the session's metadata, starts next's goal driver, binds its
  // prompts, releases old's resources and sends the commands. A step that
  // fails before `install` releases next's resources and returns its error
  // from `texts`.
  Error installRebuiltController(const std::shared_ptr<acpSession>& s, const Controller& old, const Controller& next,
                                 bool mcp_interactions, const rebuildFailureTexts& texts,
                                 const std::function<void()>& install);
  // Applies the deferred changes; returns the first error.
  Error applyPendingSessionConfig(const Context& ctx, const std::shared_ptr<acpSession>& s);
  // A warning notice "session config switch failed <moment>: <error>" and
  // the options in force.
  void reportPendingSessionConfigError(const Context& ctx, const std::shared_ptr<acpSession>& s, const Error& err,
                                       std::string_view moment);
  // Reports a tool approval mode the controller changed on its own.
  void emitToolApprovalDrift(const Context& ctx, const std::shared_ptr<acpSession>& s);
  void sendConfigOptions(const std::string& session_id, const std::vector<SessionConfigOption>& options);

  // --- steering, reload and the inbox
  Result<Reply> sessionSteer(const Context& ctx, std::string_view params);
  Result<Reply> sessionReloadExtensions(const Context& ctx, std::string_view params);
  Result<SessionReloadExtensionsResult> reloadSessionExtensions(const Context& ctx,
                                                                const std::shared_ptr<acpSession>& s);
  Result<SessionReloadExtensionsResult> reloadSessionExtensionsLocked(const Context& ctx,
                                                                      const std::shared_ptr<acpSession>& s,
                                                                      SessionRebuilder& rebuilder, bool& started);
  // Runs an owed reload once the session is idle.
  void drainPendingReload(const Context& ctx, const std::shared_ptr<acpSession>& s);
  // The inbox of a live session's controller with a durable session bound.
  Result<std::shared_ptr<SessionInbox>> sessionAPI(const Context& ctx, const std::string& session_id);
  // Registers the nine inbox methods.
  void registerInboxHandlers();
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

// The options with the tool approval option for `mode` in place of the
// first "tool_approval" one, or appended.
std::vector<SessionConfigOption> withToolApprovalConfig(std::vector<SessionConfigOption> options,
                                                        std::string_view mode);
// The first option whose trimmed id is the trimmed `id`.
const SessionConfigOption* findConfigOption(const std::vector<SessionConfigOption>& options, std::string_view id);
// The option's category, else the one its id implies.
std::string configOptionCategory(const SessionConfigOption& option);
// The state with the models that extensions serve added to its model option.
SessionConfigState enrichStateWithExtensionModels(SessionConfigState state,
                                                  const std::vector<provider::Descriptor>& catalog);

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
// Runs the follow-ups still queued in the inbox after a turn that ended
// without error; returns the turn's error, else the first follow-up's.
Error drainACPInbox(const Context& ctx, const Controller& ctrl, const Error& turn_err);

// The content of the newest assistant message that is not blank.
std::string finalAssistantSummary(const Controller& ctrl);

// The result every "initialize" answers with.
InitializeResult initializeResult(const AgentInfo& info);

// Runs the server on in_fd / out_fd until end of input (no error), a read
// error or the end of ctx, then closes every live session.
Error Serve(const Context& ctx, int in_fd, int out_fd, std::shared_ptr<Factory> factory, std::string name,
            std::string version);

}  // namespace tw::acp
