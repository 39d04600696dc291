// Stage 2 of a tool call: whether the parsed call may run, and in whose
// name. Plan mode, the capability proxy's resolution of the call to its real
// target, the argument checks, the extensions' interception, resolved skips,
// contextual availability, the run-time policy, write access and finally
// the permission gate, in that order. The first gate that refuses ends the
// call; its outcome is what the model reads.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/extension_points.h"
#include "agent/tool_call.h"
#include "agent/write_coordination.h"
#include "base/strings.h"
#include "evidence/effects.h"
#include "planmode/planmode.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::agent {

namespace {

planmode::ToolKind planModeKind(const tool::Tool* t) {
  auto* c = t ? tool::Ability<tool::PlanModeClassifier>(t) : nullptr;
  if (!c) return planmode::ToolKind::kUnclassified;
  return c->PlanModeSafe() ? planmode::ToolKind::kSafe : planmode::ToolKind::kUnsafe;
}

bool isInstalledMCPTool(const tool::Tool* t) {
  auto* meta = t ? tool::Ability<tool::MCPMetadata>(t) : nullptr;
  return meta && !TrimSpace(meta->MCPServerName()).empty() && !TrimSpace(meta->MCPRawToolName()).empty();
}

bool isMCPExecutionTarget(const tool::Tool* t, std::string_view name) {
  return isInstalledMCPTool(t) || HasPrefix(TrimSpace(name), "mcp__");
}

bool isMCPLifecycleConnectTarget(const tool::Tool* t) {
  return t && HasPrefix(TrimSpace(t->Name()), "mcp_connect__");
}

bool mcpServerAuthorized(const tool::Tool* t) {
  auto* auth = t ? tool::Ability<tool::MCPServerAuthorization>(t) : nullptr;
  return auth && auth->MCPServerAuthorized();
}

bool mcpDestructive(const tool::Tool* t) {
  auto* ann = t ? tool::Ability<tool::MCPAnnotations>(t) : nullptr;
  return ann && ann->MCPDestructiveHint();
}

stageResult blockedStage(std::string output, std::string err_msg) {
  stageResult r;
  r.stop = true;
  r.outcome.output = std::move(output);
  r.outcome.blocked = true;
  r.outcome.err_msg = std::move(err_msg);
  return r;
}

stageResult planModeRefusal(std::string message) {
  return blockedStage(std::move(message), "blocked: tool is unavailable during planning");
}

stageResult fromExtension(const extensionToolOutcome& o) {
  stageResult r;
  r.stop = true;
  r.outcome.output = o.output;
  r.outcome.blocked = o.blocked;
  r.outcome.err_msg = o.err_msg;
  return r;
}

}  // namespace

stageResult Agent::resolveToolPolicy(const Context& ctx, turnRuntime* rt, toolCallPlan& plan) {
  if (stageResult s = applyPlanModeAndProxy(ctx, plan); s.stop) return s;
  if (stageResult s = applyResolvedTargetGates(rt, plan); s.stop) return s;

  // An extension may block the call or substitute another; a substituted
  // call passes every earlier gate as if the model had written it. (The
  // call, large arguments and all, is copied only for extensions to see.)
  if (impl_->cfg.extensions) {
    provider::ToolCall call = plan.call;
    extensionToolOutcome ext;
    if (interceptToolBefore(ctx, call, ext)) return fromExtension(ext);
    if (call.name != plan.call.name || call.arguments != plan.call.arguments) {
      toolCallPlan fresh;
      fresh.call = std::move(call);
      fresh.cctx = plan.cctx;
      plan = std::move(fresh);
      if (stageResult s = parseToolCall(ctx, rt, plan); s.stop) return s;
      if (stageResult s = applyPlanModeAndProxy(ctx, plan); s.stop) return s;
      if (stageResult s = applyResolvedTargetGates(rt, plan); s.stop) return s;
    }
  }

  if (stageResult s = commitResolvedSkip(plan); s.stop) return s;
  if (stageResult s = applyContextualToolGate(ctx, plan); s.stop) return s;
  if (stageResult s = applyExecutionPreflight(rt, plan); s.stop) {
    s.outcome = blockedShellOutcome(plan, std::move(s.outcome));
    return s;
  }
  return applyRecoveryAndPermission(ctx, plan);
}

stageResult Agent::applyPlanModeAndProxy(const Context& ctx, toolCallPlan& plan) {
  static const planmode::Policy kPolicy;
  if (plan_mode_.load()) {
    if (auto [blocked, message] = kPolicy.Decide(plan.canonical_name, planModeKind(plan.tool.get())); blocked) {
      return planModeRefusal(std::move(message));
    }
  }
  if (auto* resolver = tool::Ability<tool::CallResolver>(plan.tool)) {
    Result<tool::ResolvedCall> res = resolver->ResolveCall(ctx, plan.call.arguments);
    if (!res.ok()) return {true, proxyResolutionError(plan, res.error())};
    plan.resolved = std::move(*res);
    plan.resolved_meta = &plan.resolved;
    if (!plan.resolved.target_name.empty()) {
      plan.perm_name = plan.resolved.target_name;
      plan.evidence_name = plan.resolved.target_name;
    }
    if (!plan.resolved.args.empty() && !plan.resolved.unavailable) {
      plan.perm_args = plan.resolved.args;
      plan.evidence_args = plan.resolved.args;
      plan.exec_args = plan.resolved.args;
    }
    if (plan.resolved.target) plan.exec_tool = plan.resolved.target;
    if (stageResult s = contextualToolGateOutcome(ctx, plan.exec_tool.get(), plan.perm_name); s.stop) return s;
    plan.read_only = plan.resolved.read_only;
    plan.effects = evidence::ClassifyToolCall(plan.evidence_name, plan.evidence_args, plan.read_only);
    if (CeilingVerdict v = readOnlyExecutionBlock(ctx, plan.tool.get(), &plan.resolved); v.blocked) {
      return {true, blockedShellOutcome(plan, blockedStage(v.output, v.err_msg).outcome)};
    }
  } else if (CeilingVerdict v = readOnlyExecutionBlock(ctx, plan.tool.get()); v.blocked) {
    return {true, blockedShellOutcome(plan, blockedStage(v.output, v.err_msg).outcome)};
  }
  // Plan mode is read again: a call may see it switch between its checks.
  if (!plan.resolved.target_name.empty() && plan.resolved_meta == &plan.resolved && plan_mode_.load()) {
    if (auto [blocked, message] = kPolicy.Decide(plan.perm_name, planModeKind(plan.exec_tool.get())); blocked) {
      return planModeRefusal(std::move(message));
    }
  }
  if (plan_mode_.load() && isMCPExecutionTarget(plan.exec_tool.get(), plan.perm_name)) {
    const bool authorized = mcpServerAuthorized(plan.exec_tool.get());
    const bool destructive = mcpDestructive(plan.exec_tool.get());
    if (!authorized || destructive || !(plan.read_only || impl_->cfg.planner_mcp_execution)) {
      std::string_view kind =
          (plan.read_only && !authorized) ? "reader from an unauthorized server" : "writer/destructive target";
      return blockedStage(Sprintf("blocked: MCP %s %q is unavailable during Plan mode; finish or exit Plan mode "
                                  "before requesting this call",
                                  kind, plan.perm_name),
                          "blocked: MCP target is unavailable during planning");
    }
  }
  return {};
}

toolOutcome Agent::proxyResolutionError(const toolCallPlan&, const Error& err) {
  toolOutcome o;
  o.output = "error: " + err.Message();
  o.err_msg = firstLine(err.Message());
  return o;
}

stageResult Agent::commitResolvedSkip(toolCallPlan& plan) {
  if (!plan.resolved_meta) return {};
  if (plan.resolved_meta->commit) {
    if (Error err = plan.resolved_meta->commit()) {
      stageResult r;
      r.stop = true;
      r.outcome.output = "error: " + err.Message();
      r.outcome.err_msg = firstLine(err.Message());
      return r;
    }
  }
  if (plan.resolved_meta->skip_execute) return {true, resolvedSkipOutcome(plan, *plan.resolved_meta)};
  return {};
}

stageResult Agent::contextualToolGateOutcome(const Context& ctx, const tool::Tool* t, std::string_view name) {
  if (!t) return {};
  std::string reason = tool::ContextualUnavailableReason(ctx, *t);
  if (reason.empty()) return {};
  std::string message = "blocked: " + reason;
  if (name == "get_goal" || name == "create_goal" || name == "update_goal") {
    message = "goal tools require the current top-level host-attested goal context — no goal state was changed";
  } else if (name == "job_kill" || name == "job_output") {
    message = "background jobs are not available in this context";
  }
  std::string err = firstLine(message);
  return blockedStage(std::move(message), std::move(err));
}

stageResult Agent::applyContextualToolGate(const Context& ctx, toolCallPlan& plan) {
  if (!plan.tool) return {};
  if (stageResult s = contextualToolGateOutcome(ctx, plan.tool.get(), plan.canonical_name); s.stop) return s;
  if (plan.exec_tool) return contextualToolGateOutcome(ctx, plan.exec_tool.get(), plan.perm_name);
  return {};
}

stageResult Agent::applyRecoveryAndPermission(const Context& ctx, toolCallPlan& plan) {
  if (stageResult s = applyWriteAccess(ctx, plan); s.stop) {
    s.outcome = blockedShellOutcome(plan, std::move(s.outcome));
    return s;
  }
  std::shared_ptr<Gate> gate;
  {
    std::shared_lock lock(impl_->gate_mu);
    gate = impl_->gate;
  }
  const tool::Tool* exec = plan.exec_tool.get();
  const bool mcp_identity = isInstalledMCPTool(exec) || isMCPLifecycleConnectTarget(exec);
  const bool read_only_preset = currentPermissionPreset() == "read-only";
  const bool read_only_preset_write = read_only_preset && !plan.read_only;

  if (mcp_identity && !read_only_preset_write) {
    if (!mcpServerAuthorized(exec)) {
      return blockedStage(
          "blocked: this project MCP server identity has not been authorized; approve the server from a parent "
          "session and retry",
          "blocked: MCP server identity is not authorized");
    }
    auto* deny = dynamic_cast<ExplicitDenyGate*>(gate.get());
    if (deny && deny->ExplicitlyDenies(plan.perm_name, plan.perm_args)) {
      return blockedStage(
          "blocked: denied by permission policy — this tool/command is on the deny list. Do not retry it; choose "
          "another approach or stop and explain.",
          "blocked by permission policy");
    }
    return {};
  }
  if (!gate || plan.skip_ordinary_gate) return {};

  Result<Gate::Decision> d = gate->Check(ctx, plan.perm_name, plan.perm_args, plan.read_only);
  if (!d.ok()) {
    return {
        true,
        blockedShellOutcome(
            plan, blockedStage(Sprintf("blocked: %s (%v)", "", d.error()), Sprintf("blocked: %v", d.error())).outcome)};
  }
  bool allowed = d->allowed;
  extensionToolOutcome ext;
  if (interceptExtensionPermission(ctx, extensionPermissionCall{plan.perm_name, plan.perm_args, plan.read_only},
                                   allowed, ext)) {
    return {true, blockedShellOutcome(plan, fromExtension(ext).outcome)};
  }
  if (!allowed) {
    return {true,
            blockedShellOutcome(plan, blockedStage("blocked: " + d->reason, "blocked by permission policy").outcome)};
  }
  if (!plan.read_only && read_only_preset) plan.permission_preset = "workspace-write";
  return {};
}

}  // namespace tw::agent
