/*
 * Decides whether a tool call may run. An Engine passes the same CallContext to each of its guards
 * and merges their answers into one decision, the strictest winning. The guards do not classify
 * the call themselves: they rely on the profile and verification fields, which have to be filled
 * in beforehand, and ClassifyCall and VerificationCall compute such values. A default
 * GuardDecision means that a guard has no objection.
 */
#include "runtimepolicy/guard.h"

#include "base/json.h"
#include "base/strings.h"
#include "evidence/verification.h"

namespace tw::runtimepolicy {

namespace {

GuardDecision block(std::string reason, std::string message) {
  GuardDecision d;
  d.action = GuardAction::kBlock;
  d.reasons.push_back(std::move(reason));
  d.message = std::move(message);
  return d;
}

// The ledger's shell names: "bash", "shell", "pwsh", "powershell".
bool isShell(std::string_view name) {
  return evidence::IsShellToolName(name);
}

// Finds outward-facing calls by substring, first in the tool's name and then in a shell command. A
// tool named "Git_Push" matches by name; "bash" running "git push origin" matches by its command.
bool externalLooking(const CallContext& cc) {
  const std::string name = ToLower(TrimSpace(cc.tool_name));
  for (std::string_view w : {"deploy", "publish", "push"}) {
    if (name.find(w) != std::string::npos) return true;
  }
  const std::string command = ToLower(ShellCommandOf(cc.tool_name, cc.args));
  // Not a shell call, or no readable command, so the name alone has decided.
  if (command.empty()) return false;
  for (std::string_view w : {"git push", "publish", "kubectl", "deploy", "helm push"}) {
    if (command.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string ShellCommandOf(std::string_view tool_name, std::string_view args) {
  if (!isShell(tool_name)) return "";
  Result<json::Value> v = json::Value::Parse(args);
  // Parsing can succeed on an array or a number, which has no "command" to look up.
  if (!v.ok() || !v->IsObject()) return "";
  std::optional<json::Value> c = v->Find("command");
  if (!c || !c->IsString()) return "";
  return std::string(TrimSpace(c->AsString()));
}

EffectView ClassifyCall(std::string_view tool_name, std::string_view args, bool read_only,
                        const evidence::CallHint& hint) {
  evidence::EffectInput in;
  in.tool_name = std::string(tool_name);
  in.args = std::string(args);
  in.read_only = read_only;
  in.hint = hint;
  return evidence::ClassifyEffect(in);
}

bool VerificationCall(std::string_view tool_name, std::string_view args) {
  std::string command = ShellCommandOf(tool_name, args);
  return !command.empty() && evidence::IsVerificationCommand(command);
}

GuardDecision PlanGuard::BeforeTool(const CallContext& cc) const {
  if (cc.plan_read_only && cc.profile.MutatesState()) {
    return block("plan_boundary", "blocked: plan mode forbids workspace mutations until the plan is approved");
  }
  return {};
}

GuardDecision ConstraintGuard::BeforeTool(const CallContext& cc) const {
  // The first rule that objects returns, so a call breaking several rules reports just one of
  // them.
  const Constraints& c = constraints;
  if (cc.profile.MutatesState() && !c.AllowsMutation()) {
    return block("user_constraint", "blocked: the current constraints forbid state mutation");
  }
  // Either sign is enough: a profile that declares external state, or a name or command that looks
  // like it.
  if ((cc.profile.external_state || externalLooking(cc)) && c.forbid_external) {
    return block("user_constraint", "blocked: the current constraints forbid push/publish/deploy-style actions");
  }
  if (cc.verification && c.forbid_tests) {
    return block("user_constraint", "blocked: the current constraints forbid verification commands");
  }
  // Tests are known to be permitted by now, so a refusal here can only come from the allowlist.
  // With "go test" allowed, the verification command "npm test" is blocked.
  if (cc.verification && !c.AllowsCommand(ShellCommandOf(cc.tool_name, cc.args))) {
    return block("user_constraint", "blocked: verification command is outside the user allowlist");
  }
  return {};
}

GuardDecision MutationDependencyGuard::BeforeTool(const CallContext& cc) const {
  // Calls that neither mutate nor verify still run after a failed mutation.
  if (blocked && (cc.profile.MutatesState() || cc.verification)) {
    return block("receipt",
                 "blocked: an earlier mutation in this batch failed; later mutations and verifications cannot run");
  }
  return {};
}

GuardDecision OpaqueWriterGuard::BeforeTool(const CallContext& cc) const {
  // Shell tools pass here even when their effects are unknown.
  if (cc.profile.known || cc.profile.read_only || isShell(cc.tool_name)) return {};
  if (cc.interactive) {
    GuardDecision d;
    d.action = GuardAction::kNeedsApproval;
    d.reasons.emplace_back("opaque_writer");
    d.message = "unknown writer requires explicit approval";
    return d;
  }
  return block("opaque_writer", "blocked: unknown writer cannot run without an interactive approval channel");
}

GuardDecision MergeDecisions(const std::vector<GuardDecision>& decisions) {
  GuardDecision merged;
  for (const GuardDecision& d : decisions) {
    // A stricter decision takes over the action, but replaces the message only if it has one of
    // its own. Needs-approval followed by block gives block with the block's message and the
    // reasons of both.
    if (d.action > merged.action) {
      merged.action = d.action;
      if (!d.message.empty()) merged.message = d.message;
    } else if (d.action == merged.action && merged.message.empty()) {
      merged.message = d.message;
    }
    merged.reasons.insert(merged.reasons.end(), d.reasons.begin(), d.reasons.end());
  }
  return merged;
}

Engine::Engine(Constraints constraints, std::vector<std::shared_ptr<const Guard>> guards)
    : guards_(std::move(guards)), constraints_(std::move(constraints)) {}

GuardDecision Engine::BeforeTool(const CallContext& cc) const {
  // Held while all guards run. The mutex is not recursive, so a guard must not call back into the
  // same engine.
  std::lock_guard lock(mu_);
  std::vector<GuardDecision> decisions;
  decisions.reserve(guards_.size());
  for (const std::shared_ptr<const Guard>& g : guards_) {
    // Null guards are skipped. The loop goes on after a block so that the reasons of later guards
    // are collected too.
    if (g) decisions.push_back(g->BeforeTool(cc));
  }
  return MergeDecisions(decisions);
}

std::shared_ptr<Engine> NewEngine(Constraints constraints, std::vector<std::shared_ptr<const Guard>> guards) {
  return std::make_shared<Engine>(std::move(constraints), std::move(guards));
}

std::shared_ptr<Engine> NewTurnEngine(const Constraints& constraints) {
  // The constraints are copied twice: the engine's copy only answers constraints(), and the
  // guard's copy is the one enforced. Order decides the message when two guards block: a mutation
  // in plan mode that the user also forbade reports the plan boundary, with both reasons.
  return NewEngine(constraints,
                   {std::make_shared<PlanGuard>(), std::make_shared<ConstraintGuard>(constraints),
                    std::make_shared<MutationDependencyGuard>(false), std::make_shared<OpaqueWriterGuard>()});
}

GuardDecision BeforeTool(const Engine* engine, const CallContext& cc) {
  if (!engine) return {};
  return engine->BeforeTool(cc);
}

}  // namespace tw::runtimepolicy
