// The tool calls of a round: dispatch events, the read-only execution
// ceiling, the permission gate, the run, the committed tool message and the
// receipt in the task's evidence ledger. Calls run one after another.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "evidence/write_scope.h"
#include "planmode/planmode.h"
#include "tool/bindings.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::agent {

namespace {

const ContextKey<CallContextInfo> kCallContextKey{"agent.callContext"};

constexpr std::string_view kReadOnlyPrefix = "blocked: read-only agent cannot ";
constexpr std::string_view kReadOnlyReason = "blocked by read-only execution boundary";

Context withCallContext(const Context& ctx, std::string id, event::SinkPtr sink, bool plan_mode) {
  Context c = planmode::WithActive(ctx, plan_mode);
  return WithValue(c, kCallContextKey, CallContextInfo{std::move(id), std::move(sink), plan_mode});
}

}  // namespace

std::optional<CallContextInfo> CallContext(const Context& ctx) {
  const CallContextInfo* v = ctx.Value(kCallContextKey);
  if (!v) return std::nullopt;
  return *v;
}

bool Agent::enforcesReadOnly(const Context& ctx) const {
  if (impl_->cfg.read_only_execution) return true;
  return tool::ExecutionCeiling(ctx) == "read-only";
}

bool Agent::toolReadOnly(std::string_view name) const {
  if (!impl_->tools) return false;
  tool::ResolvedName r = impl_->tools->ResolveCall(name);
  return r.tool && r.candidates.empty() && r.tool->ReadOnly();
}

Agent::CeilingVerdict Agent::readOnlyExecutionBlock(const Context& ctx, const tool::Tool* t) const {
  CeilingVerdict v;
  if (!enforcesReadOnly(ctx)) return v;
  auto refuse = [&](std::string_view what) {
    v.blocked = true;
    v.output = std::string(kReadOnlyPrefix) + std::string(what);
    v.err_msg = std::string(kReadOnlyReason);
    return v;
  };
  auto* meta = t ? tool::Ability<tool::MCPMetadata>(t) : nullptr;
  bool installed_mcp = meta && !TrimSpace(meta->MCPServerName()).empty() && !TrimSpace(meta->MCPRawToolName()).empty();
  auto* auth = t ? tool::Ability<tool::MCPServerAuthorization>(t) : nullptr;
  bool authorized = auth && auth->MCPServerAuthorized();
  auto* ann = t ? tool::Ability<tool::MCPAnnotations>(t) : nullptr;
  bool destructive = ann && ann->MCPDestructiveHint();
  if (impl_->cfg.planner_mcp_execution && installed_mcp) {
    if (!authorized) return refuse("execute an MCP capability from an unauthorized server");
    if (destructive) {
      v.blocked = true;
      v.output = "blocked: MCP capability " + t->Name() +
                 " is destructive and is reserved for the Executor. Write the required operation into the "
                 "plan/handoff so the Coordinator can hand it to the Executor; do not treat this as missing MCP "
                 "configuration or an unavailable capability.";
      v.err_msg = "blocked: destructive MCP reserved for executor";
      return v;
    }
    return v;
  }
  if (!t || !t->ReadOnly()) {
    auto* reason = t ? tool::Ability<tool::ReadOnlyExecutionBlockReasonTool>(t) : nullptr;
    if (reason && !TrimSpace(reason->ReadOnlyExecutionBlockReason()).empty()) {
      return refuse(reason->ReadOnlyExecutionBlockReason());
    }
    return refuse("execute a state-changing tool");
  }
  if (installed_mcp && !authorized) return refuse("execute a reader from an unauthorized MCP server");
  if (destructive) return refuse("execute a destructive MCP capability");
  auto* host = tool::Ability<tool::ReadOnlyExecutionHostMutationTool>(t);
  if (host && host->ReadOnlyExecutionHostMutation()) {
    bool startup_ok = t->ReadOnly() && !destructive && authorized && installed_mcp;
    bool team_ok = false;
    if (!impl_->cfg.read_only_execution && tool::ExecutionCeiling(ctx) == "read-only") {
      auto* team = tool::Ability<tool::ReadOnlyTeamCoordinationTool>(t);
      team_ok = team && team->ReadOnlyTeamCoordination();
    }
    if (!startup_ok && !team_ok) return refuse("start or mutate a host capability");
  }
  return v;
}

Error Agent::emitFullToolDispatch(const Context& ctx, bool refreshed, const provider::ToolCall& call) {
  event::Event e;
  e.kind = event::Kind::kToolDispatch;
  e.message_id = MessageIdentity(ctx);
  e.tool.run_state = std::string(provider::kToolPending);
  e.tool.id = call.id;
  e.tool.name = call.name;
  e.tool.args = call.arguments;
  e.tool.read_only = toolReadOnly(call.name);
  e.tool.refreshed = refreshed;
  e.tool.file_diff.diff = call.diff;
  e.tool.file_diff.added = call.added;
  e.tool.file_diff.removed = call.removed;
  return event::EmitChecked(sink(), std::move(e));
}

Error Agent::executeBatch(const Context& ctx, const std::vector<provider::ToolCall>& calls) {
  for (const provider::ToolCall& call : calls) {
    if (Error err = executeCall(ctx, call)) return err;
  }
  return Error();
}

Error Agent::executeCall(const Context& ctx, const provider::ToolCall& call) {
  Impl& im = *impl_;
  if (Error err = ctx.Err()) return err;
  if (im.cfg.subagent_depth == 0) {
    if (Error err = checkpointSession(ctx, "before_top_level_tool")) return err;
  }
  if (Error err = emitFullToolDispatch(ctx, false, call)) {
    return Errorf("persist tool dispatch %s: %w", call.id, err);
  }
  // The ledger this call records into, fixed when it starts.
  std::shared_ptr<evidence::Ledger> ledger = Ledger();

  tool::ResolvedName resolved;
  if (im.tools) resolved = im.tools->ResolveCall(call.name);
  const bool found = resolved.tool && resolved.candidates.empty();
  const bool read_only = found && resolved.tool->ReadOnly();

  std::string output;
  std::string err_msg;
  Error call_err;
  std::string run_state = std::string(provider::kToolCompleted);
  std::shared_ptr<const event::ShellExecution> execution;
  bool ran = false;

  if (!found) {
    auto [server, connected] = completedMCPConnect(im.tools.get(), call.name);
    if (connected) {
      output = "MCP server " + json::Quote(server) + " is connected; its real tools are now available";
    } else {
      output = "error: unknown tool " + json::Quote(call.name);
      err_msg = "unknown tool";
      run_state = std::string(provider::kToolFailed);
    }
  } else if (CeilingVerdict v = readOnlyExecutionBlock(ctx, resolved.tool.get()); v.blocked) {
    output = v.output;
    err_msg = v.err_msg;
    run_state = std::string(provider::kToolFailed);
  } else {
    std::shared_ptr<Gate> gate;
    {
      std::shared_lock lock(im.gate_mu);
      gate = im.gate;
    }
    bool allowed = true;
    if (gate) {
      Result<Gate::Decision> d = gate->Check(ctx, call.name, call.arguments, read_only);
      if (!d.ok()) return d.error();
      if (!d->allowed) {
        allowed = false;
        output = "error: permission denied: " + d->reason;
        err_msg = d->reason.empty() ? "permission denied" : d->reason;
        run_state = std::string(provider::kToolFailed);
      }
    }
    if (allowed) {
      Context call_ctx = withCallContext(withAgentContext(ctx), call.id, sink(), plan_mode_.load());
      call_ctx = evidence::WithLedger(call_ctx, ledger);
      ran = true;
      if (auto* detailed = tool::Ability<tool::DetailedExecutor>(resolved.tool)) {
        tool::DetailedResult r = detailed->ExecuteDetailed(call_ctx, call.arguments);
        output = std::move(r.output);
        call_err = std::move(r.err);
        execution = std::move(r.execution);
      } else {
        Result<std::string> r = resolved.tool->Execute(call_ctx, call.arguments);
        if (r.ok()) {
          output = std::move(*r);
        } else {
          call_err = r.error();
        }
      }
      if (ctx.Done() || (execution && execution->state == "cancelled")) {
        run_state = std::string(provider::kToolCancelled);
        if (!call_err) call_err = ctx.Err() ? ctx.Err() : Error::New("cancelled");
      } else if (call_err) {
        run_state = std::string(provider::kToolFailed);
      }
      if (call_err) {
        err_msg = call_err.Message();
        if (output.empty()) output = "error: " + err_msg;
      }
    }
  }

  provider::Message msg;
  msg.role = "tool";
  msg.tool_call_id = call.id;
  msg.name = call.name;
  msg.content = output;
  msg.tool_run_state = run_state;
  // A cancelled turn still commits the call's result: the conversation must
  // pair every committed call with its tool message.
  Context commit_ctx = ctx.Done() ? WithoutCancel(ctx) : ctx;
  Error commit_err = appendCommittedMessages(commit_ctx, "tool-result", {std::move(msg)});

  event::Event e;
  e.kind = event::Kind::kToolResult;
  e.message_id = MessageIdentity(ctx);
  e.tool.run_state = run_state;
  e.tool.id = call.id;
  e.tool.name = call.name;
  e.tool.args = call.arguments;
  e.tool.output = output;
  e.tool.err = err_msg;
  e.tool.read_only = read_only;
  e.tool.execution = execution;
  Error emit_err = event::EmitChecked(sink(), std::move(e));

  // A call resolved without running records as read-only; a ran call's
  // mutation is the pipeline's decision: never for meta tools or a blank
  // name, otherwise what its effects say.
  evidence::Receipt r =
      evidence::ReceiptFromToolCall(call.name, call.arguments, !call_err && err_msg.empty(), ran ? read_only : true);
  r.tool_call_id = call.id;
  std::string_view evidence_name = TrimSpace(call.name);
  r.mutation = ran && r.mutation && !evidence_name.empty() && !evidence::IsNonMutationMetaTool(evidence_name);
  if (r.success && (r.write || r.mutation) && !r.paths.empty()) {
    bool all_scratch = true;
    for (const std::string& p : evidence::ToolCallPaths(call.arguments)) {
      all_scratch =
          all_scratch && evidence::ClassifyWriteScope(p, im.cfg.workspace_root) == evidence::WriteScope::kScratch;
    }
    if (all_scratch) r.delivery_scope = evidence::WriteScope::kScratch;
  }
  r.ObserveOutput(output);
  if (execution) {
    r.exit_code = execution->exit_code;
    r.verification = execution->verification;
    r.interrupted = execution->state == "cancelled";
  }
  ledger->Record(std::move(r));

  if (commit_err) return commit_err;
  if (emit_err) return emit_err;
  return ctx.Err();
}

}  // namespace tw::agent
