// Pieces of the tool-call pipeline owned by the turn loop: the call context,
// the read-only execution ceiling and the dispatch event of a call.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/tool_output_truncation.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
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

}  // namespace

// The plan flag is stored twice, under planmode's own marker and in the call info, and both come
// from the same argument so that they agree.
Context withCallContext(const Context& ctx, std::string id, event::SinkPtr sink, std::shared_ptr<Asker> asker,
                        bool plan_mode) {
  Context c = planmode::WithActive(ctx, plan_mode);
  return WithValue(c, kCallContextKey, CallContextInfo{std::move(id), std::move(sink), plan_mode, std::move(asker)});
}

// Returns a copy of the stored info, or nothing when the context was not prepared by
// withCallContext.
std::optional<CallContextInfo> CallContext(const Context& ctx) {
  const CallContextInfo* v = ctx.Value(kCallContextKey);
  if (!v) return std::nullopt;
  return *v;
}

// Either source is enough: the agent's own configuration, or a ceiling the context carries. A
// context therefore cannot lift the restriction of an agent configured as read-only.
bool Agent::enforcesReadOnly(const Context& ctx) const {
  if (impl_->cfg.read_only_execution) return true;
  return tool::ExecutionCeiling(ctx) == "read-only";
}

// An unknown or ambiguous name answers false, so it is treated like a tool that may change state.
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

// A null tool keeps every default. Since read_only is then false, a direct call without a tool
// ends in the state-changing refusal under the ceiling.
ceilingFacts factsOf(const tool::Tool* t) {
  ceilingFacts f;
  if (!t) return f;
  f.present = true;
  f.read_only = t->ReadOnly();
  auto* meta = tool::Ability<tool::MCPMetadata>(t);
  // Both the server name and the raw tool name must be non-blank; one alone does not make an
  // installed MCP tool.
  f.installed_mcp = meta && !TrimSpace(meta->MCPServerName()).empty() && !TrimSpace(meta->MCPRawToolName()).empty();
  auto* auth = tool::Ability<tool::MCPServerAuthorization>(t);
  f.authorized = auth && auth->MCPServerAuthorized();
  auto* ann = tool::Ability<tool::MCPAnnotations>(t);
  f.destructive = ann && ann->MCPDestructiveHint();
  // Recognised by the name prefix, unlike the other facts, which the tool reports itself.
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

// Returns an unblocked verdict when no ceiling applies. Otherwise a direct call is judged by the
// tool's facts and a resolved proxy call by its action, target and read-only answer. The checks
// run in order and the first refusal supplies the message.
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
    // A host-mutating tool passes in two ways: as an authorized, non-destructive, installed MCP
    // reader, or as a read-only team tool of a top-level agent whose ceiling comes from the
    // context alone.
    if (!f.host_mutation) return false;
    bool startup_ok = f.read_only && !f.destructive && f.authorized && f.installed_mcp;
    bool team_ok = !impl_->cfg.read_only_execution && impl_->cfg.subagent_depth == 0 &&
                   tool::ExecutionCeiling(ctx) == "read-only" && f.read_only && f.team_coordination;
    return !startup_ok && !team_ok;
  };

  if (!res) {
    const ceilingFacts f = factsOf(t);
    // For a planner, authorization and the destructive hint decide about an installed MCP tool.
    // Its read-only flag is not asked, so this branch must come before the general check below.
    if (planner && f.installed_mcp) {
      if (!f.authorized) return refuse("execute an MCP capability from an unauthorized server");
      if (f.destructive) return refuseForExecutor(t->Name());
      return v;
    }
    if (!f.read_only) {
      // The tool's own reason, when it is not blank, replaces the generic wording.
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
    // An inspection must come back already answered: nothing left to execute, no target, and
    // marked read-only. Any other combination is refused as malformed.
    if (res->skip_execute && !res->target && res->read_only) return v;
    return refuse("execute a malformed dynamic inspection");
  }
  if (action != "call") return refuse("execute an unknown dynamic capability action");
  if (!res->target) {
    std::string_view cap = res->capability_id;
    // A planner may have a server-level capability that the host already completed, though it has
    // no target. The prefix is eleven characters long, so "mcp-server:db" leaves "db" and passes,
    // while a blank remainder is refused.
    if (planner && res->host_completed && res->skip_execute && res->read_only && !res->unavailable &&
        cap.starts_with("mcp-server:") && !TrimSpace(cap.substr(11)).empty()) {
      return v;
    }
    return refuse("execute an unresolved dynamic capability");
  }
  const ceilingFacts f = factsOf(res->target.get());
  // The target's name counts too, so a tool named "mcp__..." that reports no MCP metadata is still
  // held to the authorization check.
  const bool mcp_target = f.installed_mcp || TrimSpace(res->target_name).starts_with("mcp__");
  if (planner && (f.installed_mcp || f.lifecycle_connect || mcp_target)) {
    // Both branches demand authorization; they differ in the wording of the refusal.
    if (f.lifecycle_connect) {
      if (!f.authorized) return refuse("start an unauthorized MCP server");
    } else if (!f.authorized) {
      return refuse("execute an MCP capability from an unauthorized server");
    }
    // The capability id stands in when the resolver gave no target name.
    if (f.destructive) return refuseForExecutor(res->target_name.empty() ? res->capability_id : res->target_name);
    return v;
  }
  // Authorization, the destructive hint and host mutation are still checked on the target, because
  // the resolver's read-only answer alone does not cover them.
  if (res->read_only) {
    if (f.installed_mcp && !f.authorized) return refuse("execute a dynamic reader from an unauthorized MCP server");
    if (f.destructive) return refuse("execute a destructive MCP capability");
    if (blocksHostMutation(f)) return refuse("start or mutate a host capability");
    return v;
  }
  if (!TrimSpace(f.block_reason).empty()) return refuse(f.block_reason);
  return refuse("execute a state-changing dynamic capability");
}

Agent::CeilingVerdict Agent::ceilingVerdict(const Context& ctx, const tool::Tool* t, std::string_view args) const {
  // The resolver is looked up just when a ceiling applies, so an unrestricted agent does not pay
  // for a resolution here.
  auto* resolver = t && enforcesReadOnly(ctx) ? tool::Ability<tool::CallResolver>(t) : nullptr;
  if (!resolver) return readOnlyExecutionBlock(ctx, t);
  // A proxy call is judged by what it resolves to; one that cannot be
  // resolved counts as unresolved.
  Result<tool::ResolvedCall> res = resolver->ResolveCall(ctx, args);
  if (!res.ok()) {
    tool::ResolvedCall unresolved;
    // With this action and no target, the block check reaches its unresolved branch and refuses. A
    // failed resolution therefore never lets the call through.
    unresolved.proxy_action = "call";
    return readOnlyExecutionBlock(ctx, t, &unresolved);
  }
  return readOnlyExecutionBlock(ctx, t, &*res);
}

// Builds the event from the call as it stands, including any file preview already filled in, and
// returns the error of the checked emit so that the caller can react to it.
Error Agent::emitFullToolDispatch(const Context& ctx, bool refreshed, const provider::ToolCall& call) {
  event::Event e;
  e.kind = event::Kind::kToolDispatch;
  e.message_id = MessageIdentity(ctx);
  e.tool.run_state = std::string(provider::kToolPending);
  e.tool.id = call.id;
  e.tool.name = call.name;
  e.tool.args = call.arguments;
  // Looked up again by name, so an unknown or ambiguous tool is reported as not read-only.
  e.tool.read_only = toolReadOnly(call.name);
  e.tool.refreshed = refreshed;
  e.tool.file_diff.diff = call.diff;
  e.tool.file_diff.added = call.added;
  e.tool.file_diff.removed = call.removed;
  return event::EmitChecked(sink(), std::move(e));
}

}  // namespace tw::agent
