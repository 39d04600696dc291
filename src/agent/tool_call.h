#pragma once

// The one-call pipeline's records and the pure pieces of the tool-call
// pipeline that do not need an agent: the outcome of one call, the call's
// working record, CI log summaries, argument messages, refusals, repeat
// keys, recovery digests, error classes and the batch partition. Private to
// the agent package.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/records.h"
#include "event/sink.h"
#include "evidence/effects.h"
#include "provider/message.h"
#include "secrets/mask.h"
#include "tool/errors.h"
#include "tool/read_window.h"
#include "tool/registry.h"
#include "tool/tool.h"
#include "tool/validate.h"

namespace tw::tool {
struct MCPAppResult;
}  // namespace tw::tool

namespace tw::agent {

// The outcome of a failed subagent run, as a delegation tool reports it.
struct SubagentOutcome {
  std::string ref;
  std::string status;
  std::string final_answer;
  std::string error_code;
  bool retryable = false;

  friend bool operator==(const SubagentOutcome&, const SubagentOutcome&) = default;
};

// The error of a subagent run that carries its outcome (As<SubagentRunError>).
struct SubagentRunError {
  SubagentOutcome outcome;
  Error cause;
  Error ToError() const;
};

// The call as it was effectively judged.
// The result record of one tool call, which the batch, the result message
// and the recovery record consume. A value; returned by value.
struct toolOutcome {
  provider::ToolRunState run_state;
  std::optional<provider::VisionSummary> vision_summary;
  std::string output;
  std::string raw_output;
  // toolResultRef(call id, raw_output), worked out while raw_output was
  // masked; empty when unknown (and cleared whenever raw_output changes).
  std::string raw_output_ref;
  // The mask output and raw_output were masked with (their credential
  // shapes redacted too) when both were set from a visibleResult; empty
  // otherwise. The final masking of the call skips them while that mask is
  // still the current one.
  std::optional<secrets::Mask> output_masked_with;
  std::vector<std::string> images;
  bool blocked = false;
  std::string err_msg;
  bool truncated = false;
  std::string trunc_msg;
  bool resolved = false;
  std::string resolved_name;
  std::string capability_id;
  bool resolved_read_only = false;
  bool executed = false;
  std::shared_ptr<const event::WorkspaceMutation> workspace_mutation;
  std::shared_ptr<const event::ShellExecution> execution;
  std::vector<provider::PresentedFile> presented_files;
  // The MCP app the call's tool reported, as the tool message carries it.
  std::optional<provider::MCPAppPresentation> mcp_app;
  std::string read_task_id;
  std::optional<tool::ReadResultEnvelope> read_envelope;
  std::optional<tool::OperationDiagnostic> diagnostic;
  int64_t read_active_millis = 0;
  std::optional<SubagentOutcome> subagent_outcome;
  // The recovery attempt this call made at its barrier; empty when it never
  // reached one. Only that attempt's record is finished.
  std::string recovery_attempt_id;
  // The call's arguments as canonicalToolArguments gives them, when the
  // barrier made that form on its way (null otherwise).
  std::shared_ptr<const std::string> canonical_arguments;
};

// The working record of one call, owned by one executeOne.
struct toolCallPlan {
  provider::ToolCall call;
  tool::ToolPtr tool;
  std::string canonical_name;
  std::string perm_name;
  std::string perm_args;
  tool::ToolPtr exec_tool;
  std::string exec_args;
  std::string evidence_name;
  std::string evidence_args;
  bool read_only = false;
  tool::ResolvedCall resolved;
  // Set when the call counts as resolved: `resolved` itself after a proxy
  // resolution, or resolved_meta_own for a read-only shell command.
  const tool::ResolvedCall* resolved_meta = nullptr;
  tool::ResolvedCall resolved_meta_own;
  evidence::ToolEffects effects;
  evidence::EffectProfile profile;
  tool::ToolPtr run_tool;
  std::string run_args;
  std::string read_task_id;
  std::optional<tool::ReadResultEnvelope> read_envelope;
  int64_t read_active_millis = 0;
  std::string read_snapshot;
  Context cctx;
  std::function<std::vector<tool::PresentedFile>()> presented_files;
  // Filled by an MCP app tool during the call.
  std::shared_ptr<tool::MCPAppResult> mcp_app;
  std::function<void()> release_parent_write;
  std::function<void()> release_mutation_write;
  std::function<void()> release_lease;
  // Passes on the call's progress text still held back (see
  // toolProgressRedactor); called once the tool returned.
  std::function<void()> flush_progress;
  int64_t parent_write_claim_id = 0;
  std::string mutation_path;
  // canonicalToolArguments(call.arguments), when the recovery barrier made it.
  std::shared_ptr<const std::string> canonical_arguments;
  bool mutation_observed = false;
  bool mutation_after_done = false;
  bool executed = false;
  // The recovery checkpoint that the call's start requested went through
  // (its notice reached the checked sink, which makes everything before
  // it durable before the start is announced).
  bool start_checkpointed = false;
  bool hooks_may_mutate_workspace = false;
  std::vector<std::string> per_call_write_roots;
  bool skip_ordinary_gate = false;
  std::string permission_preset;
};

// What one invocation of a tool gave.
struct invocationResult {
  std::string text;
  std::vector<std::string> images;
  std::shared_ptr<const event::ShellExecution> execution;
  Error err;
};

// Raw tool output made fit for the model: the visible text, the truncation
// notice ("" when nothing was cut) and the raw text to keep ("" when the
// visible text is the whole masked text).
struct visibleResult {
  std::string visible;
  std::string notice;
  std::string raw;
  std::string raw_ref;  // toolResultRef(call id, raw) when raw is set
  // The mask visible and raw were masked with (their credential shapes
  // redacted too).
  secrets::Mask mask;
};

// What executeBatch gives back. Each call's output, images and shell facts
// are its outcome's alone: the round's largest texts are not held a second
// time while its results are emitted.
struct batchExecution {
  std::vector<toolOutcome> outcomes;
  Error err;
};

// A stage's answer: stop with the outcome, or go on (the outcome is empty).
struct stageResult {
  bool stop = false;
  toolOutcome outcome;
};

class Asker;

// Adds the plan-mode flag and the call context record (call id, sink, asker).
Context withCallContext(const Context& ctx, std::string id, event::SinkPtr sink, std::shared_ptr<Asker> asker,
                        bool plan_mode);

// ---------------------------------------------------------------------------
// CI log summaries.

// The summary of a text that looks like a CI log, else the text unchanged.
std::string summarizeCIOutput(std::string_view text);
bool looksLikeCILog(std::string_view text);
// The first h and the last t lines (the whole text and "" when h + t cover it).
std::pair<std::string, std::string> ciHeadTail(std::string_view text, size_t h, size_t t);

// ---------------------------------------------------------------------------
// Outcomes.

// The run state of an outcome (see the one-call pipeline).
provider::ToolRunState outcomeRunState(const toolOutcome& outcome);
// The descriptor of a shell call refused before it ran.
std::shared_ptr<const event::ShellExecution> shellPreflightExecution(const toolCallPlan& plan);
// Adds the preflight descriptor to a shell call's refusal that has none.
toolOutcome blockedShellOutcome(const toolCallPlan& plan, toolOutcome outcome);
// A policy refusal; both texts begin with "blocked:".
stageResult policyBlock(std::string_view message, std::string_view reason);
// The capability a call concerns ("skill:…", "mcp-tool:server/tool", or a
// use_capability identifier); empty for none.
std::string capabilityIDFromToolCall(std::string_view name, std::string_view args);
struct mcpNameSplit {
  std::string server;
  std::string tool;
  bool ok = false;
};
mcpNameSplit splitMCP(std::string_view name);

// ---------------------------------------------------------------------------
// Arguments.

// The argument-validation message for the model (bounded to 4,096 bytes).
std::string argumentValidationMessage(const toolCallPlan& plan, std::string_view fingerprint,
                                      const std::vector<tool::ArgumentViolation>& violations, bool skipped,
                                      const Error& err);
bool hasRedundantArgumentWrapper(const tool::ToolPtr& tool, std::string_view args);
// The check an on-demand MCP proxy runs before it sends a call to a server:
// rejected with the model-facing message when the arguments fail the
// tool's schema (a skipped validation passes).
std::pair<bool, std::string> hostValidateBeforeDispatch(const tool::ToolPtr& tool, std::string_view args,
                                                        std::string_view capability_id);
std::string escapeJSONString(std::string_view text);
// The trimmed "command" of shell arguments, or "".
std::string bashCommandFromArgs(std::string_view args);
// The delegation tools (exact names).
bool isDelegationToolName(std::string_view name);
// For spawn_agents: the tool as given (the read-only variant comes with the
// subagent runner).
tool::ToolPtr spawnToolForContext(const Context& ctx, tool::ToolPtr tool, std::string_view args);

// ---------------------------------------------------------------------------
// Repeat reminders.

// Canonical argument text for repeat detection: sorted keys, compact,
// numbers in their shortest double form; the trimmed text when not JSON.
std::string canonicalToolArguments(std::string_view args);

// ---------------------------------------------------------------------------
// Recovery records.

std::string recoveryDigest(std::string_view bytes);
// Cancellation or an expired deadline anywhere in the chain.
bool uncertainToolError(const Error& err);
// An error a second attempt of a read-only call may cure.
bool isTransientToolError(const Error& err);
// The payload by which a tool's error says itself whether a second attempt
// may cure it (As<RetryableToolError>).
struct RetryableToolError {
  bool retryable = false;
};

// ---------------------------------------------------------------------------
// Batches.

struct toolCallBatch {
  int start = 0;
  int end = 0;
  bool parallel = false;
  friend bool operator==(const toolCallBatch&, const toolCallBatch&) = default;
};
bool parallelisableCall(const tool::Registry* registry, const provider::ToolCall& call);
std::vector<toolCallBatch> partitionToolCalls(const tool::Registry* registry,
                                              const std::vector<provider::ToolCall>& calls);

// Runs run(i) for i in [start, end) on their own threads, at most 8 at once,
// in index order, stopping new starts on cancellation. Waits for all of them,
// or after a cancellation at most `grace` more. Returns the first index not
// started and, per index below end, whether its run returned in time. `run`
// is copied into every task and must own what it uses.
std::pair<int, std::vector<bool>> runParallel(const Context& ctx, int start, int end, std::function<void(int)> run,
                                              Duration grace);

}  // namespace tw::agent
