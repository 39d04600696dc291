// Write access of a tool call: before the ordinary permission gate looks at
// a writing call, the call's tool says what it intends to write, and the
// installed write-access gate (or, without one, the writable roots alone)
// decides whether the call may go on and under which extra roots and preset
// it runs. Also the controller's setters of these collaborators and the
// binding of a sub-agent's tools to a copy of the parent's roots.

#include <cstdlib>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/subagent_registry.h"
#include "agent/tool_call.h"
#include "agent/write_access.h"
#include "agent/write_coordination.h"
#include "base/json.h"
#include "base/strings.h"
#include "sandbox/confinement.h"
#include "sandbox/writable_roots.h"
#include "tool/bindings.h"
#include "tool/builtin/confine.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// Ends in "Needed: " because the joined directory list is appended directly.
constexpr std::string_view kOutsideRoots =
    "this directory is outside the writable roots. Restart with --add-dir /abs/path, add it to [sandbox].allow_write "
    "in tarnwick.toml, or use an interactive session to approve the directory. Needed: ";

// An unset HOME gives an empty string; building a std::string from the null pointer would be
// undefined behaviour.
std::string userHome() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

}  // namespace

// Adds the "blocked:" prefix only when it is missing, so "write access was denied" becomes
// "blocked: write access was denied" and a prefixed text is not marked twice. The first line is
// taken before t is moved into the output, since t must not be read after that.
toolOutcome writeAccessBlocked(std::string_view text) {
  std::string t(TrimSpace(text));
  if (!HasPrefix(t, "blocked:")) t = "blocked: " + t;
  toolOutcome o;
  o.err_msg = firstLine(t);
  o.output = std::move(t);
  o.blocked = true;
  return o;
}

// For a shell tool the subject is the command taken from the arguments; for other tools it is the
// trimmed argument text itself.
std::string permissionSubject(const toolCallPlan& plan) {
  if (tool::IsShellToolName(plan.evidence_name)) return bashCommandFromArgs(plan.perm_args);
  return std::string(TrimSpace(plan.perm_args));
}

std::string SubagentWriteAccessMessage(const std::vector<std::string>& dirs) {
  std::string out =
      "this sub-agent cannot expand write access. Ask the parent agent to request the directories (bash "
      "additional_write_dirs, or write the file after the parent is granted that directory).";
  if (!dirs.empty()) out += " Needed directories: " + Join(dirs, ", ");
  return out;
}

// Works in place: the bound tools are added to the registry passed in, and that same registry is
// returned beside the child's root set. If either argument is null, both come back as they were
// and nothing is bound.
std::pair<std::shared_ptr<tool::Registry>, std::shared_ptr<sandbox::WritableRootSet>> BindChildWriteRoots(
    const std::shared_ptr<tool::Registry>& registry, const std::shared_ptr<sandbox::WritableRootSet>& roots) {
  if (!registry || !roots) return {registry, roots};
  std::shared_ptr<sandbox::WritableRootSet> child = sandbox::CloneRestricted(roots.get(), {});
  for (const std::string& name : registry->Names()) {
    tool::ToolPtr t = registry->Get(name);
    if (!t) continue;
    // The inner tool is bound and then wrapped anew, so the child's bash keeps its
    // foregroundOnlyBash layer around the bound tool.
    if (auto* wrapper = tool::Ability<foregroundOnlyBash>(t)) {
      registry->Add(std::make_shared<foregroundOnlyBash>(tool::builtin::BindWriteRootSet(wrapper->inner(), child)));
      continue;
    }
    registry->Add(tool::builtin::BindWriteRootSet(t, child));
  }
  return {registry, child};
}

// ---------------------------------------------------------------------------
// The agent's write services.

void Agent::SetConfigWriteApprover(std::shared_ptr<const tool::ConfigWriteApprover> approver) {
  // The setters take the lock exclusively, while readers copy the pointer under a shared lock. A
  // call that has already copied the old approver goes on with it.
  std::unique_lock lock(impl_->write.mu);
  impl_->write.approver = std::move(approver);
}

void Agent::SetWriteAccessGate(std::shared_ptr<WriteAccessGate> gate) {
  std::unique_lock lock(impl_->write.mu);
  impl_->write.gate = std::move(gate);
}

void Agent::SetWriteRoots(std::shared_ptr<sandbox::WritableRootSet> roots) {
  std::unique_lock lock(impl_->write.mu);
  impl_->write.roots = std::move(roots);
}

void Agent::SetAsker(std::shared_ptr<Asker> asker) {
  std::unique_lock lock(impl_->write.mu);
  impl_->write.asker = std::move(asker);
}

// An asker installed through SetAsker wins over the configured one. The shared pointer returned
// keeps the asker alive after the lock is released, even if it is replaced.
std::shared_ptr<Asker> Agent::currentAsker() const {
  std::shared_lock lock(impl_->write.mu);
  return impl_->write.asker ? impl_->write.asker : impl_->cfg.asker;
}

void Agent::SetInteractionBroker(std::shared_ptr<mcpinteraction::Broker> broker) {
  std::unique_lock lock(impl_->write.mu);
  impl_->write.broker = std::move(broker);
}

std::shared_ptr<mcpinteraction::Broker> Agent::currentInteractionBroker() const {
  std::shared_lock lock(impl_->write.mu);
  return impl_->write.broker;
}

// The function is stored, not its result, so the preset is asked for afresh at each use.
void Agent::SetPermissionPresetProvider(std::function<std::string()> provider) {
  std::unique_lock lock(impl_->write.mu);
  impl_->write.preset_provider = std::move(provider);
}

// Both conditions must hold: at depth 1 the answer is false even when fixed_write_access is not
// set.
bool Agent::writeAccessExpandable() const {
  return impl_->cfg.subagent_depth == 0 && !impl_->cfg.fixed_write_access;
}

// An empty result lets the call go on; one with stop set ends it with a blocked outcome. It has to
// run before stampWriteRoots, which reads the roots and preset that an approval stores in the
// plan.
stageResult Agent::applyWriteAccess(const Context& ctx, toolCallPlan& plan) {
  if (plan.read_only) return {};
  auto* declarer = tool::Ability<tool::WriteAccessDeclarer>(plan.exec_tool);
  if (!declarer) return {};
  Result<tool::WriteAccessDeclaration> decl = declarer->DeclareWriteAccess(plan.perm_args);
  // A tool that cannot state its writes is stopped, since neither the gate nor the roots would
  // have anything to judge.
  if (!decl.ok()) {
    stageResult r;
    r.stop = true;
    r.outcome.output = "error: " + decl.error().Message();
    r.outcome.err_msg = firstLine(decl.error().Message());
    r.outcome.blocked = true;
    return r;
  }
  // Tested ahead of the gate, so a gate's approval cannot lift the call above this ceiling. A
  // blank preset requests nothing and passes.
  if (!TrimSpace(decl->requested_preset).empty() && !tool::ExecutionPresetAllowed(ctx, decl->requested_preset)) {
    return {true, writeAccessBlocked("the requested execution preset exceeds the delegated turn's ceiling")};
  }
  std::shared_ptr<WriteAccessGate> gate;
  std::shared_ptr<sandbox::WritableRootSet> roots;
  {
    // Copies both pointers and releases the lock before the gate runs, so a slow gate does not
    // hold up the setters and may call them itself.
    std::shared_lock lock(impl_->write.mu);
    gate = impl_->write.gate;
    roots = impl_->write.roots;
  }
  if (gate) {
    WriteAccessCheck check;
    check.tool = plan.perm_name;
    check.subject = permissionSubject(plan);
    check.args = plan.perm_args;
    check.read_only = plan.read_only;
    check.declaration = *decl;
    check.expandable = writeAccessExpandable();
    Result<WriteAccessDecision> d = gate->CheckWriteAccess(ctx, check);
    // A failing gate blocks the call; it does not fall back to the check of the writable roots
    // below.
    if (!d.ok()) {
      stageResult r;
      r.stop = true;
      r.outcome.output = "blocked: " + d.error().Message();
      r.outcome.err_msg = firstLine(r.outcome.output);
      r.outcome.blocked = true;
      return r;
    }
    if (d->allow) {
      // The plan is changed only on approval, so a denied call leaves no extra roots or preset
      // behind in it.
      plan.per_call_write_roots = d->per_call_roots;
      plan.skip_ordinary_gate = d->skip_ordinary_gate;
      plan.permission_preset = d->permission_preset;
      return {};
    }
    std::string reason(TrimSpace(d->reason));
    if (reason.empty()) reason = "write access was denied";
    return {true, writeAccessBlocked(reason)};
  }
  // Without a gate only the roots decide, so with no root set or no declared directories there is
  // nothing to compare and the call goes on.
  if (!roots || decl->directories.empty()) return {};
  const std::string home = impl_->cfg.home_dir.empty() ? userHome() : impl_->cfg.home_dir;
  Result<sandbox::NormalizedWriteDirs> dirs =
      sandbox::NormalizeWriteDirs(decl->directories, impl_->cfg.workspace_root, home, impl_->cfg.state_root);
  if (!dirs.ok()) return {true, writeAccessBlocked(dirs.error().Message())};
  // The comparison uses the normalized directories, while the messages below list their display
  // forms.
  if (sandbox::Missing(roots.get(), dirs->dirs).empty()) return {};
  const std::string list = Join(dirs->display, ", ");
  // An agent that may expand access is told how to add the directory; a sub-agent or one with
  // fixed access is told to ask its parent.
  if (writeAccessExpandable()) return {true, writeAccessBlocked(std::string(kOutsideRoots) + list)};
  return {true, writeAccessBlocked(SubagentWriteAccessMessage(dirs->display))};
}

// A preset granted to this call comes before the provider's current one. The provider is copied
// under the lock and called outside it, so it may use the agent's setters without deadlock.
Context Agent::stampWriteRoots(const Context& ctx, const toolCallPlan& plan) const {
  std::function<std::string()> provider;
  {
    std::shared_lock lock(impl_->write.mu);
    provider = impl_->write.preset_provider;
  }
  Context c = ctx;
  if (!plan.permission_preset.empty()) {
    c = sandbox::WithPermissionPreset(c, plan.permission_preset);
  } else if (provider) {
    c = sandbox::WithPermissionPreset(c, provider());
  }
  if (!plan.per_call_write_roots.empty()) c = sandbox::WithPerCallWriteRoots(c, plan.per_call_write_roots);
  return c;
}

// Gives the provider's preset alone, without regard to one granted to a single call, and "" when
// no provider is set.
std::string Agent::currentPermissionPreset() const {
  std::function<std::string()> provider;
  {
    std::shared_lock lock(impl_->write.mu);
    provider = impl_->write.preset_provider;
  }
  return provider ? provider() : std::string();
}

std::shared_ptr<const tool::ConfigWriteApprover> Agent::configWriteApprover() const {
  std::shared_lock lock(impl_->write.mu);
  return impl_->write.approver;
}

}  // namespace tw::agent
