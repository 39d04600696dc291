// The tool calls of a round: dispatch events, the read-only execution
// ceiling, the permission gate, the run, the committed tool message and the
// receipt in the task's evidence ledger. Calls run one after another.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/tool_output_truncation.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/context.h"
#include "evidence/effects.h"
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

namespace {

// What the read-only ceiling asks of one tool (absent tools answer no).
struct ceilingFacts {
  bool present = false;
  bool read_only = false;
  bool installed_mcp = false;
  bool authorized = false;
  bool destructive = false;
  bool lifecycle_connect = false;
  bool host_mutation = false;
  bool team_coordination = false;
  std::string block_reason;
};

ceilingFacts factsOf(const tool::Tool* t) {
  ceilingFacts f;
  if (!t) return f;
  f.present = true;
  f.read_only = t->ReadOnly();
  auto* meta = tool::Ability<tool::MCPMetadata>(t);
  f.installed_mcp = meta && !TrimSpace(meta->MCPServerName()).empty() && !TrimSpace(meta->MCPRawToolName()).empty();
  auto* auth = tool::Ability<tool::MCPServerAuthorization>(t);
  f.authorized = auth && auth->MCPServerAuthorized();
  auto* ann = tool::Ability<tool::MCPAnnotations>(t);
  f.destructive = ann && ann->MCPDestructiveHint();
  f.lifecycle_connect = TrimSpace(t->Name()).starts_with("mcp_connect__");
  auto* host = tool::Ability<tool::ReadOnlyExecutionHostMutationTool>(t);
  f.host_mutation = host && host->ReadOnlyExecutionHostMutation();
  auto* team = tool::Ability<tool::ReadOnlyTeamCoordinationTool>(t);
  f.team_coordination = team && team->ReadOnlyTeamCoordination();
  auto* reason = tool::Ability<tool::ReadOnlyExecutionBlockReasonTool>(t);
  if (reason) f.block_reason = reason->ReadOnlyExecutionBlockReason();
  return f;
}

}  // namespace

Agent::CeilingVerdict Agent::readOnlyExecutionBlock(const Context& ctx, const tool::Tool* t,
                                                    const tool::ResolvedCall* res) const {
  CeilingVerdict v;
  if (!enforcesReadOnly(ctx)) return v;
  auto refuse = [&](std::string_view what) {
    v.blocked = true;
    v.output = std::string(kReadOnlyPrefix) + std::string(what);
    v.err_msg = std::string(kReadOnlyReason);
    return v;
  };
  auto refuseForExecutor = [&](std::string_view name) {
    v.blocked = true;
    v.output = "blocked: MCP capability " + std::string(name) +
               " is destructive and is reserved for the Executor. Write the required operation into the "
               "plan/handoff so the Coordinator can hand it to the Executor; do not treat this as missing MCP "
               "configuration or an unavailable capability.";
    v.err_msg = "blocked: destructive MCP reserved for executor";
    return v;
  };
  const bool planner = impl_->cfg.planner_mcp_execution;
  // A team turn-passing tool may run under a read-only context ceiling of a
  // top-level agent; a read-only agent or a child run may not.
  auto blocksHostMutation = [&](const ceilingFacts& f) {
    if (!f.host_mutation) return false;
    bool startup_ok = f.read_only && !f.destructive && f.authorized && f.installed_mcp;
    bool team_ok = !impl_->cfg.read_only_execution && impl_->cfg.subagent_depth == 0 &&
                   tool::ExecutionCeiling(ctx) == "read-only" && f.read_only && f.team_coordination;
    return !startup_ok && !team_ok;
  };

  if (!res) {
    const ceilingFacts f = factsOf(t);
    if (planner && f.installed_mcp) {
      if (!f.authorized) return refuse("execute an MCP capability from an unauthorized server");
      if (f.destructive) return refuseForExecutor(t->Name());
      return v;
    }
    if (!f.read_only) {
      if (!TrimSpace(f.block_reason).empty()) return refuse(f.block_reason);
      return refuse("execute a state-changing tool");
    }
    if (f.installed_mcp && !f.authorized) return refuse("execute a reader from an unauthorized MCP server");
    if (f.destructive) return refuse("execute a destructive MCP capability");
    if (blocksHostMutation(f)) return refuse("start or mutate a host capability");
    return v;
  }

  // A proxy call: the resolver's read-only answer decides, not the target's.
  const std::string& action = res->proxy_action;
  if (action == "decline") return refuse("decline a capability decision");
  if (action == "list" || action == "search" || action == "inspect") {
    if (res->skip_execute && !res->target && res->read_only) return v;
    return refuse("execute a malformed dynamic inspection");
  }
  if (action != "call") return refuse("execute an unknown dynamic capability action");
  if (!res->target) {
    std::string_view cap = res->capability_id;
    if (planner && res->host_completed && res->skip_execute && res->read_only && !res->unavailable &&
        cap.starts_with("mcp-server:") && !TrimSpace(cap.substr(11)).empty()) {
      return v;
    }
    return refuse("execute an unresolved dynamic capability");
  }
  const ceilingFacts f = factsOf(res->target.get());
  const bool mcp_target = f.installed_mcp || TrimSpace(res->target_name).starts_with("mcp__");
  if (planner && (f.installed_mcp || f.lifecycle_connect || mcp_target)) {
    if (f.lifecycle_connect) {
      if (!f.authorized) return refuse("start an unauthorized MCP server");
    } else if (!f.authorized) {
      return refuse("execute an MCP capability from an unauthorized server");
    }
    if (f.destructive) return refuseForExecutor(res->target_name.empty() ? res->capability_id : res->target_name);
    return v;
  }
  if (res->read_only) {
    if (f.installed_mcp && !f.authorized) return refuse("execute a dynamic reader from an unauthorized MCP server");
    if (f.destructive) return refuse("execute a destructive MCP capability");
    if (blocksHostMutation(f)) return refuse("start or mutate a host capability");
    return v;
  }
  if (!TrimSpace(f.block_reason).empty()) return refuse(f.block_reason);
  return refuse("execute a state-changing dynamic capability");
}

namespace {

// The turn's guards, asked before the permission gate. A block is refused,
// and so is a call needing approval: the pipeline has no interactive
// approval channel of its own. The effects are the ledger's classification
// of the call, with what the tool declares about it.
std::optional<std::string> guardRefusal(const runtimepolicy::Engine* engine, const tool::Tool* t,
                                        const provider::ToolCall& call, bool read_only, bool plan_read_only,
                                        const std::string& workspace_root) {
  runtimepolicy::CallContext cc;
  cc.workspace_root = workspace_root;
  if (engine) cc.tests_forbidden = engine->constraints().forbid_tests;
  cc.tool_name = call.name;
  cc.args = call.arguments;
  evidence::CallHint hint;
  if (auto* provider = tool::Ability<tool::EffectHintProvider>(t)) {
    tool::EffectHint h = provider->EffectHint(call.arguments);
    hint = evidence::CallHint{.present = true,
                              .known = h.known,
                              .read_only = h.read_only,
                              .destructive = h.destructive,
                              .privileged = h.privileged,
                              .uses_network = h.uses_network,
                              .executes_code = h.executes_code,
                              .targets = std::move(h.targets)};
  }
  cc.profile = runtimepolicy::ClassifyCall(call.name, call.arguments, read_only, hint);
  cc.verification = runtimepolicy::VerificationCall(call.name, call.arguments);
  cc.plan_read_only = plan_read_only;
  runtimepolicy::GuardDecision d = runtimepolicy::BeforeTool(engine, cc);
  if (d.action < runtimepolicy::GuardAction::kNeedsApproval) return std::nullopt;
  std::string message = d.message.empty() ? "the turn's guards refused this call" : d.message;
  if (!message.starts_with("blocked: ")) message = "blocked: " + message;
  return message;
}

}  // namespace

Agent::CeilingVerdict Agent::ceilingVerdict(const Context& ctx, const tool::Tool* t, std::string_view args) const {
  auto* resolver = t && enforcesReadOnly(ctx) ? tool::Ability<tool::CallResolver>(t) : nullptr;
  if (!resolver) return readOnlyExecutionBlock(ctx, t);
  // A proxy call is judged by what it resolves to; one that cannot be
  // resolved counts as unresolved.
  Result<tool::ResolvedCall> res = resolver->ResolveCall(ctx, args);
  if (!res.ok()) {
    tool::ResolvedCall unresolved;
    unresolved.proxy_action = "call";
    return readOnlyExecutionBlock(ctx, t, &unresolved);
  }
  return readOnlyExecutionBlock(ctx, t, &*res);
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
  } else if (CeilingVerdict v = ceilingVerdict(ctx, resolved.tool.get(), call.arguments); v.blocked) {
    output = v.output;
    err_msg = v.err_msg;
    run_state = std::string(provider::kToolFailed);
  } else if (std::optional<std::string> refusal =
                 guardRefusal(im.turn.engine.get(), resolved.tool.get(), call, read_only,
                              plan_mode_.load() || im.turn.constraints.plan_mode_read_only, im.cfg.workspace_root)) {
    output = *refusal;
    err_msg = *refusal;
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
      call_ctx = withLanguagePreferences(call_ctx);
      ran = true;
      std::vector<std::string> images;
      if (auto* detailed = tool::Ability<tool::DetailedExecutor>(resolved.tool)) {
        tool::DetailedResult r = detailed->ExecuteDetailed(call_ctx, call.arguments);
        output = std::move(r.output);
        images = std::move(r.images);
        call_err = std::move(r.err);
        execution = std::move(r.execution);
      } else if (auto* imaging = tool::Ability<tool::ImageTool>(resolved.tool)) {
        Result<tool::ImageResult> r = imaging->ExecuteWithImages(call_ctx, call.arguments);
        if (r.ok()) {
          output = std::move(r->text);
          images = std::move(r->images);
        } else {
          call_err = r.error();
        }
      } else {
        Result<std::string> r = resolved.tool->Execute(call_ctx, call.arguments);
        if (r.ok()) {
          output = std::move(*r);
        } else {
          call_err = r.error();
        }
      }
      if (!call_err && !ctx.Done() && !images.empty()) output = processToolImages(call_ctx, output, images).text;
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

  // The model sees a bounded text; the message keeps the complete result.
  auto [visible, truncation_note] = truncateToolOutputFor(output, call.name, call.id);
  provider::Message msg;
  msg.role = "tool";
  msg.tool_call_id = call.id;
  msg.name = call.name;
  msg.content = visible;
  if (!truncation_note.empty()) msg.raw_content = output;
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
  e.tool.output = std::move(visible);
  e.tool.err = err_msg;
  e.tool.read_only = read_only;
  e.tool.execution = execution;
  e.tool.truncated = !truncation_note.empty();
  Error emit_err = event::EmitChecked(sink(), std::move(e));
  if (!emit_err && !truncation_note.empty()) {
    event::Event notice;
    notice.kind = event::Kind::kNotice;
    notice.text = truncation_note;
    sink()->Emit(std::move(notice));
  }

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
  if (r.success && TrimSpace(call.name) == "todo_write") {
    std::vector<evidence::TodoItem> todos = r.todos;
    for (evidence::TodoItem& t : todos) t.content = std::string(TrimSpace(t.content));
    setTodoState(todos);
  }
  ledger->Record(std::move(r));

  if (commit_err) return commit_err;
  if (emit_err) return emit_err;
  return ctx.Err();
}

}  // namespace tw::agent
