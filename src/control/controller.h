#pragma once

// The session controller, as far as the agent needs it: bound to a writable
// session, it makes the agent's conversation durable. It is installed as the
// agent's session checkpointer: every committed batch of messages becomes
// "message/complete" events of one session batch, an edited message a
// "message/upsert" event, and the checkpoints before a model request or a
// top-level tool flush the session to disk.
//
// Threads: the recorder operations may be called from any thread; commits
// are serialised by the controller's commit lock.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/services.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "control/goal_usage_tee.h"
#include "event/sink.h"
#include "sessiontemp/sessiontemp.h"

namespace tw::agent {
class Agent;
}  // namespace tw::agent
namespace tw::event {
struct Event;
}  // namespace tw::event
namespace tw::jobs {
class SessionBackgroundScope;
}  // namespace tw::jobs
namespace tw::persistentshell {
class Manager;
}  // namespace tw::persistentshell
namespace tw::provider {
struct Message;
}  // namespace tw::provider
namespace tw::session {
class Session;
class FilesystemPersistence;
}  // namespace tw::session
namespace tw::permission {
class Gate;
}  // namespace tw::permission

namespace tw::control {

// The authentication state of a model that could not be used: "missing_credential",
// "authentication_rejected" or "credential_store_unavailable", with an optional code.
// Carried as a typed payload: As<AuthenticationError>(err).
struct AuthenticationError {
  std::string status;
  std::string code;
};

// What a runtime build hands the controller.
struct ControllerOptions {
  std::shared_ptr<session::FilesystemPersistence> sessions;  // where sessions are created and opened
  std::string base_prompt;                                   // the system prompt of a new conversation
  std::string model_ref;
  std::string agent_preset = "default";
  event::SinkPtr sink;  // the front end's sink chain; wrapped in a goal usage tee unless it is one
  std::shared_ptr<permission::Gate> gate;
  std::string cwd;
  // The runtime's background scope (job manager and workspace lease); the
  // controller holds one reference and releases it in Close.
  std::shared_ptr<jobs::SessionBackgroundScope> background;
  // The session's temporary-directory and persistent-shell managers (either
  // may be missing). The controller takes an owner reference on each in New
  // and gives it back in Close; the last owner's release removes the
  // directories and ends the shell.
  sessiontemp::Manager session_temp;
  std::shared_ptr<persistentshell::Manager> persistent_shell;
};

class Controller : public agent::SessionCheckpointer,
                   public agent::SessionEventRecorder,
                   public agent::SessionMessageMutationRecorder,
                   public agent::SessionCacheIdentity,
                   public std::enable_shared_from_this<Controller> {
 public:
  // A controller on a writable session (null: nothing is recorded).
  explicit Controller(std::shared_ptr<session::Session> session);
  // A controller without a bound session; the agent is attached with SetAgent.
  static std::shared_ptr<Controller> New(ControllerOptions options);
  void SetAgent(std::shared_ptr<agent::Agent> agent);

  // The sink the agent emits into: durable session events first, then the
  // front end's chain. Events it cannot record end the turn.
  event::SinkPtr AgentSink();
  // The head of the front end's chain (never null after New).
  const std::shared_ptr<GoalUsageTee>& GoalUsage() const { return goal_usage_tee_; }

  // Keeps a bound session; otherwise opens `id` when given and creates a new
  // session else (seeded with the base conversation under "session-create").
  Error EnsureSession(const Context& ctx, std::string_view id, std::string_view cwd, std::string_view parent,
                      std::string_view origin, std::string_view kind);
  // Opens a stored session for writing and loads its conversation into the agent.
  Error OpenSessionFromService(const Context& ctx, std::string_view id);
  // Runs one turn on the bound session.
  Error Run(const Context& ctx, std::string_view prompt);
  // The bound session's id, or "".
  std::string SessionRef() const;
  // Closes the bound session (flushing it) and releases the runtime.
  Error Close(const Context& ctx);
  // The owned managers; missing ones after Close.
  const sessiontemp::Manager& SessionTemp() const { return options_.session_temp; }
  const std::shared_ptr<persistentshell::Manager>& PersistentShell() const { return options_.persistent_shell; }
  // Headless approval: the mode's rules decide, nothing is ever asked.
  void ApplyHeadlessApprovalMode(std::string_view mode);
  const std::string& ToolApprovalMode() const { return approval_mode_; }

  // Commits one turn event as its durable form (turn/start, tool/call,
  // tool/result, assistant/attempt, tool/start); other kinds write nothing.
  // A notice marked as a recovery checkpoint, and the start of a writing
  // call's attempt, flush the session ("before_top_level_tool") and return
  // the flush's error, so that the call does not act unrecorded.
  Error recordAgentEvent(const Context& ctx, const event::Event& e);

  // Commits one "message/complete" event per message as one batch with the
  // operation id "messages:<scope>:<next sequence>". A message without an id
  // fails the whole call with "record session message: missing stable
  // message id". Nothing to do without a session or messages.
  Error RecordSessionMessages(const Context& ctx, std::string_view scope,
                              const std::vector<provider::Message>& messages) override;
  // Commits one "message/upsert" event keyed by the message's id.
  Error RecordSessionMessageUpsert(const Context& ctx, std::string_view scope,
                                   const provider::Message& message) override;
  // "before_top_level_tool" and "before_model" flush the session and return
  // its error; any other boundary returns at once.
  Error CheckpointSession(const Context& ctx, std::string_view boundary) override;
  // The session id.
  std::string ProviderCacheSessionIdentity() override;

  // Waits until every accepted event is durable; the durable sequence.
  Result<uint64_t> flushSessionEvents(const Context& ctx);

  // The conversation the session log holds, oldest first.
  std::vector<provider::Message> SessionMessages() const;

 private:
  Error bindSession(std::shared_ptr<session::Session> s, bool seed);
  Error finalizeTurn(const Context& ctx, std::string_view status);

  ControllerOptions options_;
  std::shared_ptr<GoalUsageTee> goal_usage_tee_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<session::Session> session_;
  std::mutex commit_mu_;
  std::string turn_id_;
  std::string approval_mode_ = "workspace-write";
  Error record_err_;  // the first event that could not be recorded in this turn
};

}  // namespace tw::control
