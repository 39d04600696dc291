// One tool call, from the model's ToolCall to its toolOutcome: the only road
// by which a tool runs for the model. Five stages over one call plan (parse,
// policy, preparation, the recovery barrier, execution), then the exit steps
// on every way out. Every refusal is an outcome whose text the model reads.

#include "agent/tool_call.h"
#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/compress.h"
#include "agent/decision_memory.h"
#include "agent/dispatch.h"
#include "agent/subagent_scheduler.h"
#include "agent/tool_result_output.h"
#include "agent/write_coordination.h"
#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/mcp_availability.h"
#include "checkpoint/observer.h"
#include "checkpoint/store.h"
#include "diff/diff.h"
#include "event/event.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "evidence/write_scope.h"
#include "mcpinteraction/broker.h"
#include "provider/tool_run_state.h"
#include "secrets/mask.h"
#include "secrets/redact.h"
#include "secrets/structured.h"
#include "tool/bindings.h"
#include "tool/mcp_app.h"

namespace tw::agent {

namespace {

constexpr std::string_view kSecretPlaceholderText =
    "A masked secret placeholder cannot be executed or written. Use its authorized direct environment variable "
    "instead.";

// Runs its function when it leaves scope.
struct exitSteps {
  std::function<void()> fn;
  ~exitSteps() {
    if (fn) fn();
  }
};

bool installedMCP(const tool::ToolPtr& t) {
  auto* meta = tool::Ability<tool::MCPMetadata>(t);
  return meta && !TrimSpace(meta->MCPServerName()).empty() && !TrimSpace(meta->MCPRawToolName()).empty();
}

bool authorizedNonDestructive(const tool::ToolPtr& t) {
  auto* auth = tool::Ability<tool::MCPServerAuthorization>(t);
  auto* ann = tool::Ability<tool::MCPAnnotations>(t);
  return auth && auth->MCPServerAuthorized() && !(ann && ann->MCPDestructiveHint());
}

std::string withoutTrailingNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

provider::ToolRunState outcomeRunState(const toolOutcome& outcome) {
  if (!outcome.run_state.empty()) return outcome.run_state;
  if (!outcome.executed) return std::string(provider::kToolNotStarted);
  // The output and the error are read as one text; without an error, that
  // text trims to the output itself, which is read without a joined copy.
  if (outcome.err_msg.empty()) return provider::ToolResultTextRunState(outcome.output);
  return provider::ToolResultTextRunState(outcome.output + "\n" + outcome.err_msg);
}

toolOutcome Agent::executeOne(const Context& ctx, turnRuntime* rt, const provider::ToolCall& call) {
  if (secrets::ContainsPlaceholderJSON(call.arguments)) {
    toolOutcome o;
    o.output = std::string(kSecretPlaceholderText);
    o.blocked = true;
    o.err_msg = "secret.placeholder";
    return o;
  }
  toolCallPlan plan;
  plan.call = call;
  toolOutcome outcome;
  {
    exitSteps exit{[&] {
      // Workspace mutation and the effective call.
      finalizeWorkspaceMutationOutcome(outcome, plan);
      outcome.read_task_id = plan.read_task_id;
      outcome.read_envelope = plan.read_envelope;
      outcome.read_active_millis = plan.read_active_millis;
      if (plan.mutation_observed && !plan.mutation_after_done) observeAfterMutation(plan);
      if (plan.release_mutation_write) plan.release_mutation_write();
      if (plan.release_parent_write) plan.release_parent_write();
      if (plan.release_lease) plan.release_lease();
      if (plan.resolved_meta) {
        outcome.resolved = true;
        outcome.resolved_name = plan.resolved_meta->target_name;
        outcome.capability_id = plan.resolved_meta->capability_id;
        outcome.resolved_read_only = plan.resolved_meta->read_only;
      }
      outcome.run_state = outcomeRunState(outcome);
      // Registered secrets are masked, and credentials that nobody
      // registered are redacted where their shape shows them.
      secrets::Mask mask = secrets::Masker();
      // An output masked as it was made, with the very mask still current
      // (the registry keeps one snapshot until its values change), is not
      // masked a second time.
      if (!outcome.output_masked_with || &outcome.output_masked_with->Values() != &mask.Values()) {
        outcome.output = mask.String(std::move(outcome.output));
        secrets::RedactCredentialShapes(outcome.output);
        // A secret learnt since the output was masked changes the kept text,
        // and with it the reference kept beside it.
        // Both run: the shapes are redacted whether or not the mask changed it.
        const bool masked = mask.Apply(outcome.raw_output);
        const bool redacted = secrets::RedactCredentialShapes(outcome.raw_output);
        if (masked || redacted) outcome.raw_output_ref.clear();
      }
      outcome.err_msg = mask.String(std::move(outcome.err_msg));
      secrets::RedactCredentialShapes(outcome.err_msg);
      if (outcome.execution) {
        auto copy = std::make_shared<event::ShellExecution>(*outcome.execution);
        copy->output_tail = mask.String(std::move(copy->output_tail));
        secrets::RedactCredentialShapes(copy->output_tail);
        outcome.execution = std::move(copy);
      }
    }};

    plan.cctx = withAgentContext(ctx);
    if (rt) plan.cctx = withTurnState(plan.cctx, rt->loop);
    stageResult r = parseToolCall(plan.cctx, rt, plan);
    if (!r.stop) r = resolveToolPolicy(plan.cctx, rt, plan);
    if (!r.stop) r = prepareToolExecution(plan.cctx, plan);
    if (r.stop) {
      outcome = std::move(r.outcome);
    } else if (r = checkToolRecoveryStart(plan.cctx, plan); r.stop) {
      outcome = std::move(r.outcome);
    } else {
      outcome = finishToolExecution(plan.cctx, plan);
      // This attempt's record is the one to finish.
      outcome.recovery_attempt_id = plan.call.recovery ? plan.call.recovery->identity.attempt_id : "";
      outcome.canonical_arguments = plan.canonical_arguments;
    }
  }
  return outcome;
}

stageResult Agent::prepareToolExecution(const Context& ctx, toolCallPlan& plan) {
  if (stageResult w = prepareWriteCoordination(ctx, plan); w.stop) return w;
  const std::shared_ptr<checkpoint::MutationObserver> observer = MutationObserver();
  if ((plan.effects.workspace_mutation || plan.hooks_may_mutate_workspace) && observer && observer->store()) {
    if (std::shared_ptr<checkpoint::MutationBarrier> barrier = observer->store()->Barrier()) {
      if (Error err = barrier->EnterWrite()) {
        stageResult r;
        r.stop = true;
        r.outcome.output = "blocked: " + err.Message();
        r.outcome.blocked = true;
        r.outcome.err_msg = "blocked: mutation barrier unavailable";
        return r;
      }
      plan.release_mutation_write = [barrier] { barrier->ExitWrite(); };
    }
  }
  if (plan.effects.workspace_mutation) {
    observeBeforeMutation(ctx, plan);
    plan.mutation_observed = !plan.mutation_path.empty();
  }
  if (plan.hooks_may_mutate_workspace && observer) {
    observer->RecordGap("hook_write", "tool hook may write paths that are not declared by the tool", plan.evidence_name,
                        "");
  }
  if (std::shared_ptr<ToolHooks> hooks = toolHooks()) {
    ToolHooks::PreResult pre = hooks->PreToolUse(ctx, plan.perm_name, plan.perm_args);
    if (pre.block) {
      stageResult r;
      r.stop = true;
      r.outcome.output = "blocked: " + (pre.reason.empty() ? std::string("blocked by a PreToolUse hook") : pre.reason);
      r.outcome.blocked = true;
      r.outcome.err_msg = "blocked by PreToolUse hook";
      return r;
    }
  }
  Context c = withCallContext(ctx, plan.call.id, sink(), currentAsker(), plan_mode_.load());
  auto [with_app, app] = tool::WithMCPAppCollector(c);
  auto [with_files, files] = tool::WithPresentedFilesCollector(with_app);
  c = with_files;
  plan.presented_files = files;
  plan.mcp_app = app;
  // The ledger this call records into is fixed when it starts.
  c = evidence::WithLedger(c, Ledger());
  c = withLanguagePreferences(c);
  c = tool::WithContextCompressor(c, newAgentContextCompressor(weak_from_this()));
  c = mcpinteraction::WithBroker(c, currentInteractionBroker());
  if (std::shared_ptr<const tool::ConfigWriteApprover> approver = configWriteApprover()) {
    c = tool::WithConfigWriteApprover(c, std::move(approver));
  }
  if (plan.parent_write_claim_id != 0) c = WithParentWriteClaimID(c, plan.parent_write_claim_id);
  event::SinkPtr out = sink();
  std::string id = plan.call.id;
  std::string name = plan.call.name;
  // Progress reaches the sinks a whole line at a time (a private key block
  // whole), with credentials that their shape shows redacted as in the
  // result.
  auto progress = std::make_shared<toolProgressRedactor>();
  auto emitProgress = [out, id, name](std::string text) {
    if (text.empty()) return;
    event::Event e;
    e.kind = event::Kind::kToolProgress;
    e.tool.id = id;
    e.tool.name = name;
    e.tool.output = std::move(text);
    out->Emit(std::move(e));
  };
  c = tool::WithProgress(c, [progress, emitProgress](std::string_view text) { emitProgress(progress->Write(text)); });
  plan.flush_progress = [progress, emitProgress] { emitProgress(progress->Finish()); };
  c = tool::WithNotice(c, [out](std::string_view code, std::string_view text) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.code = std::string(code);
    e.text = std::string(text);
    e.level = event::kLevelWarning;
    out->Emit(std::move(e));
  });
  plan.cctx = stampWriteRoots(c, plan);
  return {};
}

toolOutcome Agent::finishToolExecution(const Context& ctx, toolCallPlan& plan) {
  Impl& im = *impl_;
  // The barrier before a top-level call's dispatch. A read-only call whose
  // start already passed the same checkpoint skips it: what was queued
  // since is only the announcement of its start, which a crash during a
  // call that changes nothing cannot leave half done, and it becomes
  // durable with the call's result (one fsync less a read).
  if (im.cfg.subagent_depth == 0 && !(plan.read_only && plan.start_checkpointed)) {
    if (Error err = checkpointSession(ctx, "before_top_level_tool")) {
      std::string message = "session durability checkpoint failed before tool dispatch: " + err.Message();
      toolOutcome o;
      o.output = "error: " + message;
      o.err_msg = message;
      o.blocked = true;
      return o;
    }
  }
  plan.executed = true;
  Context exec = withWriteRecovery(plan.cctx, plan.call);
  if (plan.read_only && installedMCP(plan.run_tool) && authorizedNonDestructive(plan.run_tool)) {
    exec = tool::WithReaderExecutionIntent(exec);
  }
  if (im.cfg.planner_mcp_execution && (installedMCP(plan.run_tool) || HasPrefix(TrimSpace(plan.perm_name), "mcp__")) &&
      authorizedNonDestructive(plan.run_tool)) {
    exec = tool::WithNonDestructiveMCPExecutionIntent(exec);
  }
  if (std::shared_ptr<capability::Audit> audit = im.cfg.capability_audit) {
    exec = tool::WithRemoteDispatchObserver(exec, [audit] { audit->RecordRemoteDispatch(); });
  }
  plan.cctx = exec;

  invocationResult inv = dispatchResolvedTool(exec, plan);
  if (plan.flush_progress) plan.flush_progress();
  std::string text = std::move(inv.text);
  Error err = inv.err;

  if (std::optional<std::string> blocked = tool::BlockedMessage(err)) {
    toolOutcome o = blockedToolOutcome(plan, *blocked);
    o.executed = true;
    return o;
  }
  noteCapabilityInvocation(plan.call.name, plan.call.arguments, err);
  std::shared_ptr<ToolHooks> hooks = toolHooks();
  if (hooks) {
    if (err) {
      hooks->PostToolUseFailure(exec, plan.perm_name, plan.perm_args, text, err);
    } else {
      hooks->PostToolUse(exec, plan.perm_name, plan.perm_args, text);
    }
  }
  observeAfterMutation(plan);
  plan.mutation_after_done = true;
  recordToolReceipts(plan, text, inv.execution, err);

  toolOutcome o;
  o.execution = inv.execution;
  if (err) {
    if (!json::Valid(plan.call.arguments) && plan.tool) {
      text = withoutTrailingNewlines(std::move(text)) +
             "\nThe arguments were not valid JSON. Re-emit them exactly per this schema:\n" + plan.tool->Schema();
    }
    visibleResult v = boundProviderVisibleResult("error: " + err.Message() + "\n" + text, plan.call.name, plan.call.id);
    if (inv.execution && inv.execution->state == "cancelled") {
      // The shell reports the command cancelled: its process group was
      // killed with the turn.
      o.run_state = std::string(provider::kToolCancelled);
    } else {
      o.run_state = std::string(uncertainToolError(err) ? provider::kToolUnknown : provider::kToolFailed);
    }
    o.output = std::move(v.visible);
    o.output_masked_with = std::move(v.mask);
    o.err_msg = firstLine(err.Message());
    o.truncated = !v.notice.empty() || !v.raw.empty();
    o.trunc_msg = std::move(v.notice);
    o.raw_output = std::move(v.raw);
    o.raw_output_ref = std::move(v.raw_ref);
    if (const SubagentRunError* sub = As<SubagentRunError>(err)) o.subagent_outcome = sub->outcome;
    if (const tool::OperationError* op = As<tool::OperationError>(err)) {
      o.diagnostic = op->diagnostic;
      o.diagnostic->operation_id = plan.call.id;
    }
    return o;
  }
  if (hooks && isDelegationToolName(plan.perm_name)) hooks->SubagentStop(exec, text);
  // A model that takes no images gets their summary in the text.
  if (!inv.images.empty() && !ctx.Done()) text = processToolImages(exec, text, inv.images).text;
  toolOutcome probe;
  probe.executed = true;
  probe.output = text;
  o.run_state = outcomeRunState(probe);
  visibleResult v = boundProviderVisibleResult(text, plan.call.name, plan.call.id);
  o.output = std::move(v.visible);
  o.output_masked_with = std::move(v.mask);
  o.images = std::move(inv.images);
  o.truncated = !v.notice.empty() || !v.raw.empty();
  o.trunc_msg = std::move(v.notice);
  o.raw_output = std::move(v.raw);
  o.raw_output_ref = std::move(v.raw_ref);
  if (plan.presented_files) {
    for (const tool::PresentedFile& f : plan.presented_files()) {
      o.presented_files.push_back(provider::PresentedFile{f.path, f.description});
    }
  }
  o.mcp_app = capability::toProviderMCPApp(plan.mcp_app.get());
  return o;
}

void Agent::observeBeforeMutation(const Context& ctx, toolCallPlan& plan) {
  const std::shared_ptr<checkpoint::MutationObserver> observer = MutationObserver();
  if (!observer) return;
  const std::string tool_name = plan.evidence_name.empty() ? plan.call.name : plan.evidence_name;
  if (auto* previewer = tool::Ability<tool::Previewer>(plan.exec_tool)) {
    // Only the file and its current text are recorded here.
    Result<diff::Change> change = previewer->PreviewTarget(ctx, plan.exec_args);
    if (change.ok() && !change->path.empty()) {
      if (evidence::ClassifyWriteScope(change->path, impl_->cfg.workspace_root, scratchRoots()) ==
          evidence::WriteScope::kScratch) {
        observer->RecordGap("scratch", "scratch path is not a project file", tool_name, change->path);
      } else {
        observer->BeforeMutationFromChange(tool_name, *change);
      }
      plan.mutation_path = change->path;
      return;
    }
  }
  if (tool::IsShellToolName(tool_name)) {
    observer->RecordGap("bash_side_effect", "shell side effects are not path-tracked", tool_name, "");
  } else if (!plan.read_only) {
    observer->RecordGap("mcp_external", "tool cannot describe local write paths", tool_name, "");
  }
}

bool Agent::observeAfterMutation(toolCallPlan& plan) {
  const std::shared_ptr<checkpoint::MutationObserver> observer = MutationObserver();
  if (plan.mutation_path.empty() || !observer) return false;
  const std::string tool_name = plan.evidence_name.empty() ? plan.call.name : plan.evidence_name;
  if (!observer->AfterMutation(plan.mutation_path, tool_name)) return false;
  plan.effects.state_mutation = true;
  plan.effects.workspace_mutation = true;
  plan.effects.content_mutation = true;
  return true;
}

std::shared_ptr<ToolHooks> Agent::toolHooks() const {
  return impl_->cfg.tool_hooks;
}

Error SubagentRunError::ToError() const {
  std::string text = cause ? cause.Message() : "subagent run failed";
  return Error::Typed(*this, text, {cause});
}

}  // namespace tw::agent
