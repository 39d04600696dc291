#pragma once

// What a sub-agent is given to work with: its own tool registry cut from the
// parent's (writable or read-only), the foreground-only shell of a writable
// child and the writable roots bound into a writable child's tools.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ablation/ablation.h"
#include "agent/agent.h"
#include "agent/subagent_outcome.h"
#include "agent/subagent_profiles.h"
#include "agent/tool_call.h"
#include "agent/turn_loop_state.h"
#include "agent/write_access.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "tool/tool.h"

namespace tw::capability {
class MCPCapabilityRuntime;
}  // namespace tw::capability
namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox
namespace tw::tool {
class Registry;
}  // namespace tw::tool
namespace tw::skill {
struct Skill;
struct SubagentRunOptions;
}  // namespace tw::skill

namespace tw::agent {

class SubagentRun;
class SubagentStore;
class SubagentScheduler;

// The writable child's shell: the inner shell tool limited to foreground
// commands. A call with "run_in_background" true is refused with a
// BlockedError; every other call runs the inner tool unchanged.
class foregroundOnlyBash final : public tool::Tool, public tool::WriteAccessDeclarer {
 public:
  explicit foregroundOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}

  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  bool ReadOnly() const override;
  // The inner tool's declaration when it declares write access; an empty
  // declaration otherwise.
  Result<tool::WriteAccessDeclaration> DeclareWriteAccess(std::string_view arguments) const override;

  const tool::ToolPtr& inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
};

// The read-only child's shell: the inner shell tool limited to commands the
// permission layer classifies as read-only; any other call is refused with
// a BlockedError and runs nothing.
class readOnlyBash final : public tool::Tool {
 public:
  explicit readOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}

  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  bool ReadOnly() const override { return true; }

  const tool::ToolPtr& inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
};

// A new registry of the parent's tools of the allowed names (all of them for
// an empty list; patterns expanded, shell names meaning the parent's shell)
// in the list's order, without the denied names and capability identifiers.
std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry* parent, const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& denied);
// The tools of a read-only child's run: read-only, not destructive, MCP tools
// only of authorised servers, and a tool that may change the host only when
// it is such an MCP tool (its server may start).
std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* registry);
// The planner's tools: "use_capability" always, no direct MCP tools, and
// every other read-only tool that is neither destructive nor changes the host.
std::shared_ptr<tool::Registry> plannerExecutionRegistry(const tool::Registry* registry);

// The registry of a writable child at `depth`: the parent's tools of the
// allowed names (all of them for an empty list), without the tools a child
// may not use and without direct MCP tools, its shell wrapped in
// foregroundOnlyBash. Shell names in the list mean the parent's shell.
// When the parent has use_capability, the child's is a front end of
// `runtime` when there is one, else a copy of the parent's.
std::shared_ptr<tool::Registry> SubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth,
    const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime = nullptr);
// The registry of a read-only child: only the allowed tools that answer
// ReadOnly true, without MCP tools and without the tools a child may not use;
// its shell wrapped in readOnlyBash.
std::shared_ptr<tool::Registry> ReadOnlySubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth,
    const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime = nullptr);

// One delegated task, as spawn_agents and skill runs hand it to the runner
// (passed by value: a run changes only its own copy).
struct TaskSpec {
  std::string objective;    // the task text; must not be blank
  std::string description;  // short label (the task title)
};
struct WorkerSpec {
  std::string kind;  // "task" or "skill"
  std::string name;
  std::string profile;
  std::string system_prompt;  // empty: the runner's
  bool use_profile_prompt = false;
  std::string model;
  std::string effort;
};
// What a sub-agent profile grants.
struct CapabilityGrant {
  bool read_only = false;
  bool allow_no_tools = false;
  std::vector<std::string> call_tools;
  std::vector<std::string> profile_tools;
  WritePathSet write_paths;
};
struct ContextRequest {
  std::string continue_from;  // retired; must be empty
  bool ephemeral = false;     // no persisted run
  std::vector<acceptedDecision> decisions;
  std::string evidence_summary;
  std::vector<std::string> file_anchors;
  std::string output_format;
};
struct SchedulerPolicy {
  // Signalled when the previous writer of the call ended; the run waits for
  // it before it asks for a slot. Null: no predecessor.
  std::shared_ptr<Notification> after_writer;
  int max_steps = 0;  // <= 0: the default share
  int64_t max_output_tokens = 0;
  bool run_in_background = false;  // retired; must be false
  bool nested = false;
};
struct ProfileExecSpec {
  TaskSpec task;
  WorkerSpec worker;
  CapabilityGrant grant;
  ContextRequest context;
  SchedulerPolicy sched;
};

// The options beside the objective, description and profile of a task.
struct taskRequest {
  std::vector<std::string> write_paths;  // retired; must be empty
  std::vector<std::string> tools;
  int max_steps = 0;
  std::string model;
  std::string effort;
  std::string continue_from;
  bool run_in_background = false;
  bool read_only = false;
};

// The child's task prompt (see composeChildTaskPrompt).
std::string composeChildTaskPrompt(const ProfileExecSpec& spec);
bool ctxHasFacts(const ContextRequest& c);
// A review profile without an output limit gets 2048 tokens, without an
// output format the review format.
void applyReviewBudget(ProfileExecSpec* spec);
// The child output budget a context carries (0: none).
Context withChildOutputBudget(const Context& ctx, int64_t tokens);
int64_t childOutputBudget(const Context& ctx);

// The workspace block of a child's first message; empty for a blank root.
std::string subagentWorkspaceContext(std::string_view root);
// Whether the conversation holds exactly one message, a system one.
bool isFreshSubagentSession(const Session* conversation);
// Whether every child started under ctx must be read-only: the read-only
// spawner's mark, plan mode of the call or the context, or the execution
// ceiling "read-only".
bool forceReadOnlySpawn(const Context& ctx);
Context withForcedReadOnlySpawn(const Context& ctx);

// The runner's model resolver for a child naming its own model or effort.
struct subSessionRuntime {
  std::shared_ptr<provider::Provider> provider;
  std::shared_ptr<const provider::Pricing> pricing;
  int64_t context_window = 0;
};
using SubagentProviderResolver =
    std::function<Result<subSessionRuntime>(const std::string& model, const std::string& effort)>;

struct SubagentRunnerOptions {
  std::shared_ptr<const imageinput::Config> image_input;
  std::shared_ptr<ImageRequestResolver> image_resolver;
  std::function<std::shared_ptr<ToolHooks>(const std::string& session_id)> hooks_for_session;
  std::shared_ptr<provider::Provider> prov;
  std::shared_ptr<const provider::Pricing> pricing;
  std::shared_ptr<tool::Registry> parent_reg;
  int max_steps = 0;
  int64_t context_window = 0;
  double compaction_initial = 0;
  std::function<double()> compaction_current;
  double temperature = 0;
  std::string archive_dir;
  std::string sys_prompt;
  std::shared_ptr<Gate> gate;
  std::string subagent_model;
  std::string subagent_effort;
  SubagentProviderResolver resolve_provider;
  // The workflow notice a child in plan mode gets in front of its first
  // message (the controller's own); empty: none.
  std::string plan_mode_notice;
};

// The default system prompt of children.
extern const std::string_view kDefaultSubagentSystemPrompt;

// Runs one child agent for one delegated task and hands back its answer.
// Holds configuration only (set before the first run), so one runner serves
// any number of concurrent runs.
class SubagentRunner : public std::enable_shared_from_this<SubagentRunner> {
 public:
  SubagentRunner(std::shared_ptr<tool::Registry> parent, std::shared_ptr<sandbox::WritableRootSet> roots,
                 std::shared_ptr<SubagentStore> store = nullptr);
  ~SubagentRunner();

  struct childTools {
    std::shared_ptr<tool::Registry> registry;
    std::shared_ptr<sandbox::WritableRootSet> roots;  // none for a read-only child
  };
  // A read-only grant gets the read-only registry and no roots; one holding
  // no tool fails with "no read-only tools available for this sub-agent"
  // unless the grant allows no tools. A writable grant gets the writable
  // registry bound to a copy of the runner's roots.
  Result<childTools> buildSubagentRegistry(const std::vector<std::string>& allowed, int depth,
                                           const ProfileExecSpec& run_spec) const;

  // The result text of a failed run with its outcome persisted; the error
  // carries the SubagentRunError, joined with the store's error when saving
  // failed.
  std::pair<std::string, Error> FailedSubagentResult(SubagentRun* run, const Error& err) const;
  // Ends a run: closes its transcript, persists "completed" when all went
  // well (a failure to do so fails the run), and releases it on every path.
  std::pair<std::string, Error> finishSubagentRun(SubagentRun* run, std::string_view output, Error err) const;

  // Setters, used while the runtime is assembled, before any run.
  SubagentRunner& WithTranscripts(std::shared_ptr<SubagentStore> store, std::string_view workspace_root,
                                  std::string_view base_model, std::string_view base_effort);
  SubagentRunner& WithTranscriptIdentityResolver(
      std::function<std::pair<std::string, std::string>(const std::string&, const std::string&)> fn);
  SubagentRunner& WithAblation(ablation::Set set);
  SubagentRunner& WithWorkspaceLease(std::shared_ptr<workspacelease::Owner> lease);
  SubagentRunner& WithScheduler(std::shared_ptr<SubagentScheduler> scheduler);
  SubagentRunner& WithProfileLookup(ProfileLookup lookup);
  SubagentRunner& WithProfileConfigResolvers(std::function<std::string(const std::string&)> model,
                                             std::function<std::string(const std::string&)> effort);
  SubagentRunner& WithProfileDefaults(std::string_view model, std::string_view effort);
  SubagentRunner& WithWriteRoots(std::shared_ptr<sandbox::WritableRootSet> roots);
  SubagentRunner& WithMutationObserver(std::shared_ptr<checkpoint::MutationObserver> observer);
  SubagentRunner& WithImageRequestResolver(std::shared_ptr<ImageRequestResolver> resolver);
  // The runtime's MCP capability runtime: each child's use_capability is a
  // front end of its own over it.
  SubagentRunner& WithMCPCapabilityRuntime(std::shared_ptr<capability::MCPCapabilityRuntime> runtime);

  std::shared_ptr<SubagentScheduler> Scheduler() const { return scheduler_; }
  const std::string& workspaceRoot() const { return workspace_root_; }
  const tool::Registry* parentRegistry() const { return parent_.get(); }
  const ProfileLookup& profileLookup() const { return profile_lookup_; }
  bool hasSessionHooks() const { return static_cast<bool>(hooks_for_session_); }
  std::shared_ptr<ToolHooks> sessionHooks(const std::string& id) const;

  // Runs one spec to its end on the caller's thread (see the runner's
  // algorithm): the answer text and error may both be set.
  std::pair<std::string, Error> RunProfileSpec(const Context& ctx, ProfileExecSpec spec) const;
  Result<ProfileExecSpec> buildTaskSpec(const Context& ctx, std::string_view objective, std::string_view description,
                                        std::string_view profile, const taskRequest& request) const;
  // Checks a spec without starting anything; may set its grant read-only.
  Error preflight(const Context& ctx, ProfileExecSpec& spec) const;
  // Runs a skill as a fresh subagent.
  Result<std::string> RunSkill(const Context& ctx, const skill::Skill& skill, std::string_view task,
                               const skill::SubagentRunOptions& options) const;
  // Whether the run counts as a writer for ordering and admission.
  bool writableRun(const ProfileExecSpec& spec) const;

  // 1 at the top level; "subagents cannot delegate" inside a child.
  Result<int> nextSubagentDepth(const Context& ctx) const;
  // Half the parent's step limit, at least 5; 0 without a limit.
  int childMaxSteps() const;
  // The step limit and the context carrying the output budget.
  std::pair<Context, int> childMaxStepsForSpec(const Context& ctx, ProfileExecSpec* spec) const;
  std::pair<std::string, std::string> effectiveIdentity(const std::string& model, const std::string& effort) const;
  std::string usageModelRef(const std::string& model, const std::string& effort) const;
  Result<subSessionRuntime> resolveSubSessionRuntime(const std::string& model, const std::string& effort) const;
  std::string withWorkspaceContext(std::string_view prompt) const;

  // What the child session of one run is given.
  struct subSessionParams {
    subSessionRuntime runtime;
    SubagentRun* run = nullptr;
    int depth = 1;
    std::string recovery_task_id;
    std::string model_ref;
    std::shared_ptr<checkpoint::MutationObserver> mutation_observer;
    std::shared_ptr<sandbox::WritableRootSet> write_roots;  // writable children only
  };
  Result<std::string> runSubSession(const Context& ctx, std::string_view prompt,
                                    std::shared_ptr<tool::Registry> registry, event::SinkPtr sink, int max_steps,
                                    const subSessionParams& p) const;
  Result<std::string> runReadOnlySubSession(const Context& ctx, std::string_view prompt,
                                            std::shared_ptr<tool::Registry> registry, event::SinkPtr sink,
                                            int max_steps, subSessionParams p) const;
  AgentOptions subagentOptions(const Context& ctx, int max_steps, const subSessionParams& p) const;

  friend std::shared_ptr<SubagentRunner> NewSubagentRunner(SubagentRunnerOptions options);

 private:
  Result<std::unique_ptr<SubagentRun>> prepareTranscriptRunWithPrompt(
      const Context& ctx, const std::shared_ptr<tool::Registry>& registry, const std::string& model,
      const std::string& effort, const std::string& parent_session, const std::string& parent_tool_call_id,
      const std::string& continue_from, const std::string& system_prompt, const std::string& kind,
      const std::string& name) const;

  std::shared_ptr<tool::Registry> parent_;
  std::shared_ptr<sandbox::WritableRootSet> roots_;
  std::shared_ptr<SubagentStore> store_;
  SubagentRunnerOptions opts_;
  std::string workspace_root_;
  std::string base_model_;
  std::string base_effort_;
  std::function<std::pair<std::string, std::string>(const std::string&, const std::string&)> identity_profile_;
  ablation::Set ablation_;
  std::shared_ptr<workspacelease::Owner> workspace_lease_;
  std::shared_ptr<SubagentScheduler> scheduler_;
  ProfileLookup profile_lookup_;
  std::function<std::string(const std::string&)> profile_config_model_;
  std::function<std::string(const std::string&)> profile_config_effort_;
  std::string profile_default_model_;
  std::string profile_default_effort_;
  bool has_profile_defaults_ = false;
  std::shared_ptr<checkpoint::MutationObserver> mutation_observer_;
  std::function<std::shared_ptr<ToolHooks>(const std::string&)> hooks_for_session_;
  std::shared_ptr<capability::MCPCapabilityRuntime> mcp_runtime_;
};

// A runner over the options, with a scheduler of 6 runs and the default
// system prompt when the options bring none.
std::shared_ptr<SubagentRunner> NewSubagentRunner(SubagentRunnerOptions options);

// "subagent:" and the run reference, else the call id, else "subagent".
std::string subagentRecoveryTaskID(const Context& ctx, std::string_view ref);
// ctx without goal lifecycle, memory queue and job manager, with the
// parent's plan-mode flag.
Context childToolIdentityContext(const Context& ctx);
// The nested sink over the call context's sink, else the discarding sink.
event::SinkPtr subSink(const Context& ctx);

// The child's agent run over a conversation (see the child session).
Result<std::string> RunSubAgentWithSession(const Context& ctx, std::shared_ptr<provider::Provider> prov,
                                           std::shared_ptr<tool::Registry> registry, SessionPtr conversation,
                                           std::string_view task, AgentOptions options, event::SinkPtr sink,
                                           std::string_view plan_mode_notice);
Result<std::string> RunReadOnlySubAgentWithSession(const Context& ctx, std::shared_ptr<provider::Provider> prov,
                                                   std::shared_ptr<tool::Registry> registry, SessionPtr conversation,
                                                   std::string_view task, AgentOptions options, event::SinkPtr sink,
                                                   std::string_view plan_mode_notice);
// A fresh temporary-directory manager and persistent-shell manager in the
// context; the release step lets both go (closing the shell, removing the
// directory).
std::pair<Context, std::function<void()>> withSubagentSessionTemp(const Context& ctx);
// Merges the child agent's evidence into the ledger ctx carries.
void mergeChildEvidence(const Context& ctx, const Agent* child);

}  // namespace tw::agent
