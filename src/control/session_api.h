#pragma once

// The session interface of the front ends, as role interfaces that the one
// Controller implements. A front end holds one Controller value and sees it
// through the roles it needs: SessionLifecycle (the operations of the
// session core), IdentityLifecycle (binding, opening and creating the
// session from a front end that resumes or switches sessions itself) and
// PublishedRuntimeStateReader, ApprovalLifecycle (prompts and approvals).
// The roles of the turn pipeline, goals, references and built-in commands
// join as those parts are built.
//
// Every operation may be called from any thread at any time, also while a
// turn runs; only the plain accessors return quickly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "control/tool_result.h"
#include "session/manifest.h"
#include "session/runtime.h"

namespace tw::agent {
struct ContextMaintenanceSnapshot;
}  // namespace tw::agent
namespace tw::event {
struct AskAnswer;
struct AskQuestion;
class Sink;
struct RuntimeStateSnapshot;
}  // namespace tw::event
namespace tw::jobs {
struct TeardownResult;
struct View;
}  // namespace tw::jobs
namespace tw::provider {
struct Descriptor;
}  // namespace tw::provider
namespace tw::sandbox {
struct Shell;
}  // namespace tw::sandbox
namespace tw::session {
class Service;
}  // namespace tw::session

namespace tw::control {

// A session replacement asked of a front end's rotation hook: the old
// session and why ("new" or "clear").
struct SessionRotationRequest {
  session::SessionRef source;
  std::string reason;
};

// A front end's answer: the new session's creation options and an optional
// commit, called after the new session is bound in its service and before
// the controller switches to it; when it fails the controller stays on the
// old session.
struct SessionRotationPlan {
  session::CreateOptions create_options;
  std::function<Error(const Context&, const session::SessionRef&)> commit;
};

// The destruction of one session's background jobs (BeginDestroySession).
// WaitFor waits at most the given duration, bounded by the job manager's
// teardown grace (a negative duration means the full grace), and returns
// the jobs that timed out; WaitAll waits without limit; Finish ends the
// destruction (call it once, after waiting). Async: there were jobs to stop.
struct SessionDestroyHandle {
  std::function<jobs::TeardownResult(Duration)> WaitFor;
  std::function<void()> WaitAll;
  std::function<void()> Finish;
  bool Async = false;
};

// The operations of the session core.
class SessionLifecycle {
 public:
  virtual ~SessionLifecycle() = default;
  // Stops the background jobs of a session; see SessionDestroyHandle.
  virtual SessionDestroyHandle BeginDestroySession(const std::string& session_id) = 0;
  // The shell the session runs commands in.
  virtual sandbox::Shell BoundShell() const = 0;
  // "/clear": replaces the session by an empty one and deletes the old one.
  // Refused while a turn runs ("cannot clear while a turn is running: ...").
  virtual Error ClearSession() = 0;
  // Closes the controller, firing the session end; see close.cpp.
  virtual void Close() = 0;
  // Closes after the session was destroyed: jobs stopped without waiting.
  virtual void CloseAfterDestroy() = 0;
  virtual agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const = 0;
  // Makes sure a session is bound, creating a fresh one when none is.
  virtual Result<session::SessionRef> EnsureSession(const Context& ctx, const session::CreateOptions& options) = 0;
  virtual bool ImageInputEnabled() const = 0;
  // The background jobs running for the bound session.
  virtual std::vector<jobs::View> Jobs() const = 0;
  virtual std::string Label() const = 0;
  virtual std::string ModelRef() const = 0;
  // "/new": starts a fresh session in place of the current one.
  virtual Error NewSession() = 0;
  virtual std::vector<provider::Descriptor> ProviderCatalog() const = 0;
  // Closes without firing the session end.
  virtual void ReleaseResources() = 0;
  virtual event::RuntimeStateSnapshot RuntimeStateSnapshot() = 0;
  virtual std::string SessionDir() const = 0;
  // "session-id:<id>" of the bound session, "" without one.
  virtual std::string SessionRoute() const = 0;
  // Saves the session now.
  virtual Error Snapshot() = 0;
  // The call, output and state of a tool call of the conversation; none
  // for an unknown id.
  virtual std::optional<ToolResultData> ToolResult(const std::string& tool_call_id) const = 0;
  virtual std::string WorkspaceRoot() const = 0;
};

// Binding, opening and creating the controller's session.
class IdentityLifecycle {
 public:
  virtual ~IdentityLifecycle() = default;
  // Creates, seeds ("session-create"), publishes and binds a new session;
  // an empty id lets the store choose.
  virtual Result<session::SessionRef> BindFreshSession(const Context& ctx, const std::string& session_id) = 0;
  // Seeds a reserved session that has no model messages yet, without
  // binding it; one that has them is only flushed.
  virtual Error InitializeEmptySession(const Context& ctx, const session::SessionRef& ref) = 0;
  // Opens an existing session of the bound service and binds it.
  virtual Result<session::SessionRef> OpenSession(const Context& ctx, const session::SessionRef& ref) = 0;
  virtual Result<session::SessionRef> OpenSessionFromService(const Context& ctx,
                                                             const std::shared_ptr<session::Service>& service,
                                                             const session::SessionRef& ref) = 0;
  // The bound session's reference; false without one.
  virtual std::pair<session::SessionRef, bool> SessionRef() const = 0;
  virtual std::shared_ptr<session::Service> SessionService() const = 0;
  virtual bool UsesExclusiveSession() const = 0;
};

// The prompts to the person and the session's tool approval mode: the
// operations front ends answer prompts and change approvals through.
class ApprovalLifecycle {
 public:
  virtual ~ApprovalLifecycle() = default;
  // AnswerMCPInteractionChecked without its error.
  virtual void AnswerMCPInteraction(const std::string& id, const std::string& action,
                                    const std::map<std::string, json::RawMessage>& content) = 0;
  // Answers a pending MCP elicitation ("accept", "decline", "cancel").
  virtual Error AnswerMCPInteractionChecked(const std::string& id, const std::string& action,
                                            const std::map<std::string, json::RawMessage>& content) = 0;
  virtual void AnswerQuestion(const std::string& id, const std::vector<event::AskAnswer>& answers) = 0;
  // Answers a pending question; fails when it is not pending.
  virtual Error AnswerQuestionChecked(const std::string& id, const std::vector<event::AskAnswer>& answers) = 0;
  // The composer's plan flag, mode and goal without a revision check; the
  // ids of the background jobs that had to stop.
  virtual Result<std::vector<std::string>> ApplyComposerProfile(bool plan, std::string_view mode,
                                                                std::string_view goal) = 0;
  // Answers a pending approval (allow, for the session, persistent; a
  // persistent allow is refused); errors are dropped.
  virtual void Approve(const std::string& id, bool allow, bool session, bool persist) = 0;
  virtual Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                                    const std::vector<event::AskQuestion>& questions) = 0;
  // Whether the tool approval mode is "danger-full-access".
  virtual bool AutoApproveTools() const = 0;
  // Tool approvals are put to the person from now on.
  virtual void EnableInteractiveApproval() = 0;
  // Re-emits the pending prompts into the controller's own sink.
  virtual void ReplayPendingPrompts() = 0;
  // Re-emits every pending approval, question and MCP interaction into the
  // given sink, synchronously.
  virtual void ReplayPendingPromptsTo(const std::shared_ptr<event::Sink>& sink) = 0;
  // The same into the sink the function returns, under the prompt lock.
  virtual void ReplayPendingPromptsWith(const std::function<std::shared_ptr<event::Sink>()>& sink) = 0;
  // Resolves a pending approval with a sandbox approval scope.
  virtual Error ResolveApproval(const std::string& id, bool allow, std::string_view scope) = 0;
  // Applies a tool approval mode, dropping the list of stopped jobs.
  virtual void SetToolApprovalMode(std::string_view mode) = 0;
  virtual std::string ToolApprovalMode() const = 0;
};

// Reads the last published runtime state without refreshing it.
class PublishedRuntimeStateReader {
 public:
  virtual ~PublishedRuntimeStateReader() = default;
  virtual event::RuntimeStateSnapshot PublishedRuntimeStateSnapshot() const = 0;
};

}  // namespace tw::control
