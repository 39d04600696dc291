// Write coordination of a tool call: a call that may change the workspace
// holds the workspace write lease (against other runtimes and processes)
// and the parent's writer slot (against writable sub-agents) while it runs;
// every file write a tool announces is stored on the call and made durable
// before its bytes are written; and a finished call leaves a record of the
// workspace change it made.

#include <mutex>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/subagent_scheduler.h"
#include "agent/tool_call.h"
#include "agent/write_access.h"
#include "agent/write_coordination.h"
#include "base/json.h"
#include "base/json_skip.h"
#include "base/path.h"
#include "base/strings.h"
#include "event/event.h"
#include "evidence/effects.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "tool/bindings.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace tw::agent {

namespace {

// Only for these names does acquireWorkspaceLease narrow its hold to paths. A name added here must
// keep its one path in "path", or get its own branch in extractWritePathsFromArgs as move_file
// has.
constexpr std::string_view kPathBoundWriteTools[] = {"write_file",    "edit_file",    "multi_edit",   "move_file",
                                                     "notebook_edit", "delete_range", "delete_symbol"};

// Records reach the sink one at a time for the whole process.
std::mutex& workspaceMutationMu() {
  static std::mutex mu;
  return mu;
}

struct movePaths {
  std::string source_path;
  std::string destination_path;
};
TW_JSON_FIELDS(movePaths, TW_JSON_FIELD(source_path, "source_path"),
               TW_JSON_FIELD(destination_path, "destination_path"));

struct singlePath {
  std::string path;
};
TW_JSON_FIELDS(singlePath, TW_JSON_FIELD(path, "path"));

bool mcpConnectTarget(std::string_view name) {
  return HasPrefix(TrimSpace(name), "mcp_connect__");
}

}  // namespace

bool isPathBoundWriteTool(std::string_view name) {
  for (std::string_view t : kPathBoundWriteTools) {
    if (name == t) return true;
  }
  return false;
}

// With root "/w", " sub/../a.txt " is trimmed, joined and cleaned to "/w/a.txt". An absolute path
// comes back trimmed but not cleaned, so "/abs/../b" keeps its "..".
std::string resolveMaybeRelative(std::string_view root, std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty() || HasPrefix(p, "/") || TrimSpace(root).empty()) return std::string(p);
  return CleanPath(JoinPath(root, p));
}

Result<std::vector<std::string>> extractWritePathsFromArgs(std::string_view tool_name, std::string_view root,
                                                           std::string_view args) {
  std::vector<std::string> out;
  // Only the path is decoded (a write's content can be megabytes); any
  // other form is read whole and refused as before.
  if (tool_name != "move_file") {
    if (const std::optional<std::string> path = json::StringMember(args, "path")) {
      if (TrimSpace(*path).empty()) return Error::New("path is required");
      out.push_back(resolveMaybeRelative(root, *path));
      return out;
    }
  }
  if (tool_name == "move_file") {
    movePaths p;
    if (Error err = json::UnmarshalInto(args, p)) return Error::New("invalid args: " + err.Message());
    // Both ends are checked before either is added, so a move never yields just one path: the
    // source disappears and the destination appears, and the lease must cover the two.
    if (TrimSpace(p.source_path).empty() || TrimSpace(p.destination_path).empty()) {
      return Error::New("source_path and destination_path are required");
    }
    out.push_back(resolveMaybeRelative(root, p.source_path));
    out.push_back(resolveMaybeRelative(root, p.destination_path));
    return out;
  }
  // Reached when "path" was not found as a string. Decoding the whole object tells the failures
  // apart: {"path":7} ends as "invalid args", {"content":"x"} as "path is required".
  singlePath p;
  if (Error err = json::UnmarshalInto(args, p)) return Error::New("invalid args: " + err.Message());
  if (TrimSpace(p.path).empty()) return Error::New("path is required");
  out.push_back(resolveMaybeRelative(root, p.path));
  return out;
}

std::shared_ptr<const event::WorkspaceMutation> workspaceMutationForCall(std::string_view call_id,
                                                                         std::string_view tool_name,
                                                                         std::string_view args, bool read_only) {
  std::string_view name = TrimSpace(tool_name);
  // These names return before the arguments are parsed or classified, so arguments that look like
  // a write cannot turn them into a change.
  if (name.empty() || evidence::IsNonMutationMetaTool(name) || evidence::IsTeamStateTool(name) ||
      HasPrefix(name, "mcp_connect__") || name == "job_kill" || name == "remember" || name == "forget") {
    return nullptr;
  }
  // The paths serve the classification and the record: the arguments are
  // read once (a write's carry a file's whole content).
  std::vector<std::string> paths = evidence::ToolCallPaths(args);
  evidence::ToolEffects effects = evidence::ClassifyToolCall(name, args, read_only, paths);
  if (!effects.workspace_mutation) return nullptr;
  auto m = std::make_shared<event::WorkspaceMutation>();
  m->tool_id = std::string(call_id);
  m->tool_name = std::string(name);
  // The move comes after the classification has read the paths, and the next line tests m->paths
  // because the local vector has been given away.
  m->paths = std::move(paths);
  // A shell command can touch files its arguments don't list, and a call with no paths names
  // nothing, so both count as touching everything. The command "rm -f a.txt" sets this; write_file
  // on "a.txt" doesn't.
  m->all_paths = tool::IsShellToolName(name) || m->paths.empty();
  m->content = effects.content_mutation;
  m->tree = effects.content_mutation;
  m->working_tree = effects.content_mutation;
  m->git_meta = effects.repository_mutation;
  return m;
}

void finalizeWorkspaceMutationOutcome(toolOutcome& outcome, const toolCallPlan& plan) {
  outcome.executed = plan.executed;
  if (!plan.executed) return;
  const std::string run_name = plan.run_tool ? plan.run_tool->Name() : plan.perm_name;
  // Both names are tested because a proxy call may run a target whose name differs from the
  // permission name; a connect under either one leaves no record.
  if (mcpConnectTarget(run_name) || mcpConnectTarget(plan.perm_name)) return;
  outcome.workspace_mutation =
      workspaceMutationForCall(plan.call.id, plan.evidence_name, plan.evidence_args, plan.read_only);
}

void recordWorkspaceMutation(const event::SinkPtr& sink,
                             const std::shared_ptr<const event::WorkspaceMutation>& mutation) {
  if (!mutation) return;
  // The lock is held while the sink works, so a sink must not record another mutation from inside
  // this call on the same thread: the mutex isn't recursive.
  std::lock_guard lock(workspaceMutationMu());
  event::RecordWorkspaceMutation(sink, *mutation);
}

// ---------------------------------------------------------------------------
// Leases and the writer slot.

bool Agent::hooksMayMutateWorkspace() const {
  std::shared_ptr<ToolHooks> hooks = toolHooks();
  if (!hooks) return false;
  // Hooks that can't report are assumed to write. Of installed hooks, only a reporter that answers
  // false lets a read-only call go on without the lease and the slot.
  auto* reporter = dynamic_cast<toolMutationHookReporter*>(hooks.get());
  return !reporter || reporter->ToolMutationHooksEnabled();
}

// Takes the workspace lease first and the writer slot second. Each release goes onto the plan as
// soon as it is held, so when the slot is refused the lease is already there for the caller to
// give back.
stageResult Agent::prepareWriteCoordination(const Context& ctx, toolCallPlan& plan) {
  plan.run_tool = plan.exec_tool;
  plan.run_args = plan.exec_args;
  plan.hooks_may_mutate_workspace = hooksMayMutateWorkspace();
  // A call resolved through a proxy is judged by its target: the lease and the slot must follow
  // the tool that will really run, not the proxy's own name and arguments.
  if (plan.resolved_meta == &plan.resolved && plan.resolved.target) {
    plan.run_tool = plan.resolved.target;
    plan.run_args = plan.resolved.args.empty() ? "{}" : plan.resolved.args;
  }
  if ((plan.effects.workspace_mutation || plan.hooks_may_mutate_workspace) && impl_->cfg.workspace_lease) {
    Result<std::function<void()>> release = acquireWorkspaceLease(ctx, plan);
    if (!release.ok()) {
      stageResult r;
      r.stop = true;
      r.outcome.output = "blocked: the workspace did not become available for writing: " + release.error().Message();
      r.outcome.blocked = true;
      r.outcome.err_msg = "blocked: workspace write lease unavailable";
      return r;
    }
    plan.release_lease = std::move(*release);
  }
  Result<parentWriteReservation> reservation = reserveCoordinatedParentWrite(plan);
  if (!reservation.ok()) {
    stageResult r;
    r.stop = true;
    r.outcome.output = "blocked: " + reservation.error().Message();
    r.outcome.blocked = true;
    r.outcome.err_msg = "blocked: another writable operation holds the session writer slot";
    return r;
  }
  plan.release_parent_write = std::move(reservation->release);
  plan.parent_write_claim_id = reservation->id;
  return {};
}

Result<std::function<void()>> Agent::acquireWorkspaceLease(const Context& ctx, const toolCallPlan& plan) {
  const std::shared_ptr<workspacelease::Owner>& owner = impl_->cfg.workspace_lease;
  if (!owner || !plan.run_tool) return std::function<void()>([] {});
  const std::string name = plan.run_tool->Name();
  std::vector<std::string> paths;
  // Hooks may write anywhere, so they rule out a narrowed hold. Arguments that don't decode leave
  // paths empty too, which widens the hold to the workspace rather than failing here.
  if (!plan.hooks_may_mutate_workspace && isPathBoundWriteTool(name)) {
    Result<std::vector<std::string>> p = extractWritePathsFromArgs(name, impl_->cfg.workspace_root, plan.run_args);
    if (p.ok()) paths = std::move(*p);
  }
  Result<workspacelease::Release> held = paths.empty() ? owner->HoldWrite(ctx) : owner->HoldWriteForPaths(ctx, paths);
  if (!held.ok()) return held.error();
  return std::function<void()>(std::move(*held));
}

Result<Agent::parentWriteReservation> Agent::reserveCoordinatedParentWrite(const toolCallPlan& plan) {
  const std::shared_ptr<SubagentScheduler>& scheduler = impl_->cfg.subagent_scheduler;
  // Hooks can write even around a read-only or delegation call, so this branch skips the
  // exemptions in reserveParentWrite. It applies at depth 0 only, as a sub-agent doesn't claim the
  // parent's slot.
  if (plan.hooks_may_mutate_workspace && scheduler && impl_->cfg.subagent_depth == 0) {
    WritePathSet paths{true, impl_->cfg.workspace_root};
    Result<SubagentScheduler::Claim> claim = scheduler->ReserveParentWriteWithID(paths);
    if (!claim.ok()) return claim.error();
    return parentWriteReservation{std::move(claim->release), claim->id};
  }
  Result<std::function<void()>> release =
      reserveParentWrite(plan.run_tool, plan.run_args, !plan.effects.workspace_mutation);
  if (!release.ok()) return release.error();
  return parentWriteReservation{std::move(*release), 0};
}

Result<std::function<void()>> Agent::reserveParentWrite(const tool::ToolPtr& t, std::string_view, bool exempt) {
  const std::shared_ptr<SubagentScheduler>& scheduler = impl_->cfg.subagent_scheduler;
  // A delegation call takes no slot, since holding it would keep out the writable sub-agents that
  // the call starts. The no-op release lets the caller treat every success alike.
  if (!scheduler || impl_->cfg.subagent_depth != 0 || exempt || !t || isDelegationToolName(t->Name())) {
    return std::function<void()>([] {});
  }
  // The arguments are not looked at: the claim is always the whole workspace, so two writes to
  // different files still exclude each other.
  Result<SubagentScheduler::Claim> claim =
      scheduler->ReserveParentWriteWithID(WritePathSet{true, impl_->cfg.workspace_root});
  if (!claim.ok()) return claim.error();
  return std::move(claim->release);
}

// ---------------------------------------------------------------------------
// Write intents.

bool Session::addWriteIntent(std::string_view call_id, std::string_view intent) {
  std::unique_lock lock(mu_);
  for (size_t i = messages_.size(); i-- > 0;) {
    const provider::Message& m = *messages_[i];
    for (size_t k = 0; k < m.tool_calls.size(); ++k) {
      if (m.tool_calls[k].id != call_id) continue;
      // Messages are shared and const, so the changed one is a copy put in the old one's place; a
      // holder of the former pointer keeps what it had.
      provider::Message changed = m;
      changed.tool_calls[k].write_intents.push_back(json::RawMessage(std::string(intent)));
      messages_[i] = std::make_shared<const provider::Message>(std::move(changed));
      ++version_;
      ++rewrite_version_;
      return true;
    }
  }
  return false;
}

// The hook holds the agent weakly, so the context cannot keep it alive, and copies the id because
// the call reference may be gone when the hook runs.
Context Agent::withWriteRecovery(const Context& ctx, const provider::ToolCall& call) {
  std::weak_ptr<Agent> self = weak_from_this();
  std::string id = call.id;
  // The hook runs on the tool's task with the call's own context.
  Context hook_ctx = ctx;
  return tool::WithWriteIntentHook(ctx, [self, id, hook_ctx](const tool::FileWriteIntent& intent) -> Error {
    std::shared_ptr<Agent> a = self.lock();
    if (!a) return Error::New("write intent has no durable tool call: " + id);
    Result<std::string> encoded = json::Marshal(intent);
    if (!encoded.ok()) return encoded.error();
    {
      // One lock covers adding the intent and recording the message, so another call's hook can't
      // come between the two steps.
      std::lock_guard lock(a->impl_->tool_metadata_mu);
      if (!a->Session()->addWriteIntent(id, *encoded)) {
        return Error::New("write intent has no durable tool call: " + id);
      }
      if (Error err = a->recordToolMetadata(hook_ctx, id, "write-intent")) return err;
    }
    // Made after the record and outside the metadata lock. An error from any step goes back to the
    // tool, which must not write then.
    if (Error err = a->checkpointSession(hook_ctx, "before_top_level_tool")) return err;
    event::Event notice;
    notice.kind = event::Kind::kNotice;
    notice.write_intent = true;
    return event::EmitChecked(a->sink(), std::move(notice));
  });
}

}  // namespace tw::agent
