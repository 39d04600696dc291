#pragma once

// What a tool is: the five operations every tool has, and the optional
// abilities a tool may add. Each ability is its own small interface; callers
// ask for one with Ability<T>(tool) (a dynamic_cast), so a tool declares an
// ability simply by deriving from it.
//
// Tools are immutable values shared as ToolPtr (shared_ptr<const Tool>);
// whatever a call changes lives outside the tool. Every operation may be
// called from several tool-call threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "diff/diff.h"
#include "goal/goal.h"
#include "tool/read_window.h"

namespace tw::event {
struct ShellExecution;
}  // namespace tw::event

namespace tw::tool {

struct ArgumentViolation;

// The interface of every tool.
class Tool {
 public:
  virtual ~Tool() = default;
  // The description offered to the model.
  virtual std::string Description() const = 0;
  // Runs the tool with the raw JSON object the model sent; gives the
  // model-facing text. The context carries the call's bindings (bindings.h).
  virtual Result<std::string> Execute(const Context& ctx, std::string_view arguments) const = 0;
  // The unique name under which the tool is registered and called.
  virtual std::string Name() const = 0;
  // True when the tool never changes the workspace or outside state.
  virtual bool ReadOnly() const = 0;
  // The JSON schema of the arguments, as raw JSON.
  virtual std::string Schema() const = 0;
};

using ToolPtr = std::shared_ptr<const Tool>;

// The ability A of tool, or nullptr when the tool does not have it.
template <class A>
const A* Ability(const Tool* tool) {
  return dynamic_cast<const A*>(tool);
}
template <class A>
const A* Ability(const ToolPtr& tool) {
  return dynamic_cast<const A*>(tool.get());
}

// ---------------------------------------------------------------------------
// Records exchanged by the abilities.

// A file that the host asks the user about before a tool writes it.
struct ConfigWriteRequest {
  std::string path;
};

// One program an install would add: what starts it ("MCP server docs",
// "PreToolUse hook", "runtime"), the program and its arguments exactly as
// they would be started.
struct InstallProgram {
  std::string what;
  std::string program;
  std::vector<std::string> args;
};

// An install that adds programs running on this machine outside the
// sandbox, put to the user before anything is written or started.
struct InstallApprovalRequest {
  std::string kind;    // "mcp" or "plugin"
  std::string name;    // the server's or package's name
  std::string source;  // as the model named it
  std::string scope;   // "global" or "project"
  std::string target;  // the file or folder the install writes
  std::vector<InstallProgram> programs;
  std::vector<std::string> notes;  // what else the user should know
};

// The result of a shell-like tool that reports how it ran: the text, the
// run's record and the call's error, which travels beside the text (a failed
// command still has output the model needs).
struct DetailedResult {
  std::string output;
  std::vector<std::string> images;
  std::shared_ptr<const event::ShellExecution> execution;
  Error err;
};

// A deep copy of a shell execution record; null stays null.
std::shared_ptr<const event::ShellExecution> CloneShellExecution(
    const std::shared_ptr<const event::ShellExecution>& execution);

// Text and images of an image-producing tool.
struct ImageResult {
  std::string text;
  std::vector<std::string> images;
};

// Text and read envelope of a reader.
struct ReadResult {
  std::string text;
  ReadResultEnvelope envelope;
};

// The real target of a proxy tool's call.
struct ResolvedCall {
  std::string display_name;
  std::string target_name;  // the name permission checks and evidence use
  std::string args;         // raw JSON for permission, evidence and execution
  ToolPtr target;
  bool read_only = false;
  std::string proxy_action;  // such as "call"
  std::string capability_id;
  bool skip_execute = false;
  bool host_completed = false;
  std::string result;  // with host_completed
  bool unavailable = false;
  std::string unavailable_reason;
  // Run after approval and before execution; its error ends the call.
  std::function<Error()> commit;
};

// How one call may be scheduled. It runs beside others only when known,
// read-only and parallel-safe; a tool changes `generation` whenever its
// safety metadata or schema changes.
struct CallClass {
  bool known = false;
  bool read_only = false;
  bool parallel_safe = false;
  std::string resource_key;
  std::string generation;
};

// The effects one call would have.
struct EffectHint {
  bool known = false;
  bool read_only = false;
  bool destructive = false;
  bool privileged = false;
  bool uses_network = false;
  bool executes_code = false;
  std::vector<std::string> targets;
};

// What an interrupted call actually did.
struct EffectInspection {
  std::string state;
  bool fenced = false;
  std::string summary;
};

// The directories a shell call asks to write.
struct WriteAccessDeclaration {
  std::vector<std::string> directories;
  std::string justification;
  std::string requested_preset;
  std::string denial_id;
};

// The argument contract of a capability.
struct CapabilityArgumentContract {
  json::RawMessage schema;   // "input_schema"
  json::RawMessage example;  // "call_example", left out when empty
};
TW_JSON_RECORD(CapabilityArgumentContract, TW_JSON_FIELD(schema, "input_schema"),
               TW_JSON_FIELD(example, "call_example", json::OmitEmpty));

// Who acts on a goal: "goal-round" or "direct-human".
inline constexpr std::string_view kGoalSourceRound = "goal-round";
inline constexpr std::string_view kGoalSourceHuman = "direct-human";

// Who is acting on a goal and under which run.
struct GoalAuthority {
  std::string source;  // kGoalSourceRound or kGoalSourceHuman
  std::string session_id;
  std::string runtime_epoch;
  uint64_t activity_id = 0;
  std::string goal_id;
  uint64_t revision = 0;
  uint64_t round = 0;

  // A goal round may "complete" and "blocked"; a direct human action may
  // also "create", "edit", "pause", "resume" and "clear". Exact comparison.
  bool Allows(std::string_view action) const;
};

// A change of the session goal; `action` is one of "create", "edit",
// "pause", "resume", "complete", "blocked", "clear".
struct GoalUpdateRequest {
  goal::Ref ref;
  std::string action;
  std::optional<std::string> objective;
  goal::RoundLimitChange max_goal_rounds;
  std::optional<goal::BlockReason> blocked_reason;
};

// ---------------------------------------------------------------------------
// Optional abilities of a tool.

// Checks beyond the JSON schema; appended after the schema's violations.
class ArgumentValidator {
 public:
  virtual ~ArgumentValidator() = default;
  virtual std::vector<ArgumentViolation> ValidateArguments(std::string_view arguments) const = 0;
};

// Whether the tool can be used in a context.
class ContextualTool {
 public:
  virtual ~ContextualTool() = default;
  virtual bool ProviderVisible(const Context& ctx) const = 0;
};

// Why a contextual tool is unavailable.
class ContextualAvailabilityReason {
 public:
  virtual ~ContextualAvailabilityReason() = default;
  virtual std::string UnavailableReason(const Context& ctx) const = 0;
};

// The change a call would make, without making it.
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual Result<diff::Change> Preview(const Context& ctx, std::string_view arguments) const = 0;
  // The file the call would change: the preview's path, kind and old text
  // (its other members may be left empty), for a caller that records the
  // file before it changes. By default the whole preview.
  virtual Result<diff::Change> PreviewTarget(const Context& ctx, std::string_view arguments) const {
    return Preview(ctx, arguments);
  }
  // The preview's path, kind, counts and diff (its texts may be left
  // empty), for a caller that shows the change. By default the whole preview.
  virtual Result<diff::Change> PreviewDiff(const Context& ctx, std::string_view arguments) const {
    return Preview(ctx, arguments);
  }
};

// A tool backed by an MCP server.
class MCPMetadata {
 public:
  virtual ~MCPMetadata() = default;
  virtual std::string MCPRawToolName() const = 0;
  virtual std::string MCPServerName() const = 0;
};

class MCPVisibleMetadata {
 public:
  virtual ~MCPVisibleMetadata() = default;
  virtual std::string MCPVisibleToolName() const = 0;
};

class MCPPackageMetadata {
 public:
  virtual ~MCPPackageMetadata() = default;
  virtual std::string MCPPackageName() const = 0;
};

class MCPAnnotations {
 public:
  virtual ~MCPAnnotations() = default;
  virtual bool MCPDestructiveHint() const = 0;
};

class MCPServerAuthorization {
 public:
  virtual ~MCPServerAuthorization() = default;
  virtual bool MCPServerAuthorized() const = 0;
};

// A shell-like tool that reports how it ran. The descriptor describes the
// shell before any run (shell, version, platform, "&&" support).
class DetailedExecutor {
 public:
  virtual ~DetailedExecutor() = default;
  virtual DetailedResult ExecuteDetailed(const Context& ctx, std::string_view arguments) const = 0;
  virtual std::shared_ptr<const event::ShellExecution> ExecutionDescriptor(std::string_view arguments) const = 0;
};

class ImageTool {
 public:
  virtual ~ImageTool() = default;
  virtual Result<ImageResult> ExecuteWithImages(const Context& ctx, std::string_view arguments) const = 0;
};

class ReadExecutor {
 public:
  virtual ~ReadExecutor() = default;
  virtual Result<ReadResult> ExecuteRead(const Context& ctx, std::string_view arguments) const = 0;
};

// The path a read call would read; an error rejects a cursor for the call.
class ReadPathResolver {
 public:
  virtual ~ReadPathResolver() = default;
  virtual Result<std::string> ResolveReadPath(std::string_view arguments) const = 0;
};

class ReadEnvelopeProvider {
 public:
  virtual ~ReadEnvelopeProvider() = default;
  virtual std::optional<ReadResultEnvelope> ReadEnvelope(const Context& ctx, std::string_view arguments,
                                                         std::string_view output) const = 0;
};

// A proxy tool names the real target of a call.
class CallResolver {
 public:
  virtual ~CallResolver() = default;
  virtual Result<ResolvedCall> ResolveCall(const Context& ctx, std::string_view arguments) const = 0;
};

// Must answer the same for the same call while the tool is unchanged.
class BatchClassifier {
 public:
  virtual ~BatchClassifier() = default;
  virtual CallClass ClassifyCall(std::string_view arguments) const = 0;
};

class EffectHintProvider {
 public:
  virtual ~EffectHintProvider() = default;
  virtual tool::EffectHint EffectHint(std::string_view arguments) const = 0;
};

// After an interrupted call, what actually happened. RecoveryScope names
// where the effects land and must not be empty.
class EffectVerifier {
 public:
  virtual ~EffectVerifier() = default;
  virtual Result<EffectInspection> InspectEffect(const Context& ctx, std::string_view text,
                                                 std::string_view arguments) const = 0;
  virtual std::string RecoveryScope() const = 0;
};

class WriteAccessDeclarer {
 public:
  virtual ~WriteAccessDeclarer() = default;
  virtual Result<WriteAccessDeclaration> DeclareWriteAccess(std::string_view arguments) const = 0;
};

class PlanModeClassifier {
 public:
  virtual ~PlanModeClassifier() = default;
  virtual bool PlanModeSafe() const = 0;
};

// A read-only tool that still changes state of the host; strict read-only
// agents do not run it. (The interface carries a "Tool" suffix because C++
// does not allow a member named like its class.)
class ReadOnlyExecutionHostMutationTool {
 public:
  virtual ~ReadOnlyExecutionHostMutationTool() = default;
  virtual bool ReadOnlyExecutionHostMutation() const = 0;
};

// The words that complete "blocked: read-only agent cannot " for a tool
// that is not read-only.
class ReadOnlyExecutionBlockReasonTool {
 public:
  virtual ~ReadOnlyExecutionBlockReasonTool() = default;
  virtual std::string ReadOnlyExecutionBlockReason() const = 0;
};

// A team coordination tool that stays usable under a read-only ceiling.
class ReadOnlyTeamCoordinationTool {
 public:
  virtual ~ReadOnlyTeamCoordinationTool() = default;
  virtual bool ReadOnlyTeamCoordination() const = 0;
};

// ---------------------------------------------------------------------------
// Interfaces the host implements for tools (reached through bindings.h).

class ConfigWriteApprover {
 public:
  virtual ~ConfigWriteApprover() = default;
  struct Decision {
    bool approved = false;
    std::string text;
  };
  virtual Result<Decision> ApproveManagedConfigWrite(const Context& ctx, const ConfigWriteRequest& request) const = 0;
};

// An approver that can also put an install of programs to the user. The
// answer holds for that one install only: it is never remembered.
class InstallApprover {
 public:
  virtual ~InstallApprover() = default;
  virtual Result<ConfigWriteApprover::Decision> ApproveInstall(const Context& ctx,
                                                               const InstallApprovalRequest& request) const = 0;
};

// An approver that can tell the write is already allowed for this session.
class ConfigWriteSessionChecker {
 public:
  virtual ~ConfigWriteSessionChecker() = default;
  virtual bool ManagedConfigWriteSessionAllowed(const Context& ctx, const ConfigWriteRequest& request) const = 0;
};

// The session's goal machine behind the goal tools.
class GoalLifecycleOwner {
 public:
  virtual ~GoalLifecycleOwner() = default;
  virtual Result<goal::View> CreateGoal(const Context& ctx, const goal::CreateRequest& request,
                                        const GoalAuthority& authority) = 0;
  virtual Result<std::optional<goal::View>> GetGoal(const Context& ctx) = 0;
  virtual Result<goal::View> UpdateGoal(const Context& ctx, const GoalUpdateRequest& request,
                                        const GoalAuthority& authority) = 0;
};

// The agent's context compression and the team service; their operations
// come with the compress and team tools.
class ContextCompressor;
class TeamDirectory;

// ---------------------------------------------------------------------------
// Contextual availability and references.

// Empty when the tool may be used in ctx; otherwise why not (the agent
// refuses the call with "blocked: " and this text).
std::string ContextualUnavailableReason(const Context& ctx, const Tool& tool);

// "mcp-server:<server>": the trimmed server, and whether it is non-empty and
// holds no "/".
std::pair<std::string, bool> ParseMCPServerReference(std::string_view reference);

struct MCPToolReference {
  std::string server;
  std::string tool;
  bool ok = false;
};
// "mcp-tool:<server>/<tool>": both sides trimmed (returned even when not
// ok); ok when a "/" was found and both sides are non-empty.
MCPToolReference ParseMCPToolReference(std::string_view reference);

// The notice appended to a subagent's result that asks for a decision.
extern const std::string_view kSubagentBoundaryNotice;

// Appends the subagent boundary notice when the text reads like approval or
// a user's choice (and does not carry the notice yet).
std::string GuardSubagentHostDecisionText(std::string_view text);

}  // namespace tw::tool
