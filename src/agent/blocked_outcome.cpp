// Refusals of a tool call (with the preflight descriptor of a shell call
// that did not run), the capability bookkeeping of every invocation and the
// run-time policy preflight of the policy stage.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/tool_call.h"
#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "evidence/effects.h"
#include "runtimepolicy/guard.h"
#include "skill/errors.h"

namespace tw::agent {

namespace {

// Either name is enough, so a plan whose evidence name and called name differ still gets a shell
// descriptor when one of them is a shell tool.
bool isShellCall(const toolCallPlan& plan) {
  return tool::IsShellToolName(plan.evidence_name) || tool::IsShellToolName(plan.call.name);
}

// Unparsable arguments, a non-object, a missing key and a non-string value all give "", so callers
// cannot tell them apart. The value is trimmed, so a blank string counts as missing too.
std::string stringField(std::string_view args, std::string_view key) {
  Result<json::Value> v = json::Value::Parse(args);
  if (!v.ok() || !v->IsObject()) return "";
  std::optional<json::Value> f = v->Find(key);
  if (!f || !f->IsString()) return "";
  return std::string(TrimSpace(f->AsString()));
}

// The check keeps a text that already carries the prefix from getting it twice.
std::string withBlockedPrefix(std::string_view text) {
  if (HasPrefix(text, "blocked:")) return std::string(text);
  return "blocked: " + std::string(text);
}

}  // namespace

std::shared_ptr<const event::ShellExecution> shellPreflightExecution(const toolCallPlan& plan) {
  auto e = std::make_shared<event::ShellExecution>();
  e->kind = "shell";
  e->state = "not_run";
  e->failure_phase = "preflight";
  e->mutation_risk = "not_started";
  e->verification = "not_verification";
  // The tool set for execution wins over the planned one, because the descriptor is asked for with
  // exec_args.
  const tool::ToolPtr& t = plan.exec_tool ? plan.exec_tool : plan.tool;
  if (auto* detailed = tool::Ability<tool::DetailedExecutor>(t)) {
    // Only the shell's identity is copied. The state, phase and risk set above stay, so the
    // descriptor still says that nothing ran.
    if (std::shared_ptr<const event::ShellExecution> d = detailed->ExecutionDescriptor(plan.exec_args)) {
      e->shell = d->shell;
      e->shell_version = d->shell_version;
      e->platform = d->platform;
      e->supports_and_and = d->supports_and_and;
    }
  }
  return e;
}

toolOutcome blockedShellOutcome(const toolCallPlan& plan, toolOutcome outcome) {
  // An execution already on the outcome is kept; the preflight descriptor only fills a gap.
  if (!outcome.execution && isShellCall(plan)) outcome.execution = shellPreflightExecution(plan);
  return outcome;
}

// The output is the message unchanged, without the prefix that policyBlock adds, and the error
// text is just its first line.
toolOutcome Agent::blockedToolOutcome(const toolCallPlan& plan, std::string_view message) const {
  toolOutcome o;
  o.output = std::string(message);
  o.blocked = true;
  o.err_msg = firstLine(message);
  if (isShellCall(plan)) o.execution = shellPreflightExecution(plan);
  return o;
}

// Each text stands in for the other when it is blank. An empty message with the reason "no
// network" gives "blocked: no network" as both output and error, while a blank reason makes the
// error the first line of the output.
stageResult policyBlock(std::string_view message, std::string_view reason) {
  std::string_view m = TrimSpace(message);
  std::string_view why = TrimSpace(reason);
  stageResult r;
  r.stop = true;
  r.outcome.output = withBlockedPrefix(m.empty() ? why : m);
  std::string err_text = why.empty() ? r.outcome.output : withBlockedPrefix(why);
  r.outcome.blocked = true;
  r.outcome.err_msg = firstLine(err_text);
  return r;
}

// The server ends at the first "__" after the prefix, so "mcp__docs__get__page" gives server
// "docs" and tool "get__page". An empty server or an empty tool leaves ok unset by this function.
mcpNameSplit splitMCP(std::string_view name) {
  mcpNameSplit out;
  if (name.size() <= 4 || !HasPrefix(name, "mcp__")) return out;
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return out;
  out.server = std::string(rest.substr(0, sep));
  out.tool = std::string(rest.substr(sep + 2));
  out.ok = true;
  return out;
}

std::string capabilityIDFromToolCall(std::string_view name, std::string_view args) {
  for (std::string_view skill :
       {"review", "explore", "research", "run_skill", "read_skill", "read_only_skill", "security_review"}) {
    if (name != skill) continue;
    std::string n = stringField(args, "name");
    // These tools name their own skill, so a call without a name falls back to the tool name. For
    // run_skill, read_skill and read_only_skill a missing name gives no ID.
    if (n.empty() && (name == "review" || name == "explore" || name == "research" || name == "security_review")) {
      n = std::string(name);
    }
    // The skill ID is spelled with a hyphen, so a bare security_review call becomes
    // "skill:security-review".
    if (n == "security_review") n = "security-review";
    return n.empty() ? "" : "skill:" + n;
  }
  if (name == "use_capability") return stringField(args, "capability_id");
  if (mcpNameSplit s = splitMCP(name); s.ok) return "mcp-tool:" + s.server + "/" + s.tool;
  return "";
}

void Agent::SeedCapabilityRoute(const std::vector<capability::RouteCandidate>& candidates, bool closed_loop,
                                bool capability_proxy) {
  std::shared_ptr<capability::Ledger> ledger;
  {
    // The lock covers only the pointer. The local copy keeps the ledger alive for the reset and
    // seeding, which run after the lock is released.
    std::lock_guard lock(impl_->capability_mu);
    if (!impl_->capability_ledger) impl_->capability_ledger = std::make_shared<capability::Ledger>();
    ledger = impl_->capability_ledger;
  }
  // The same ledger object is reused and must be reset before seeding, or the reset would drop the
  // new candidates. Holders of the pointer see the new route.
  ledger->Reset();
  ledger->SeedCandidates(candidates, closed_loop, capability_proxy);
}

std::shared_ptr<capability::Ledger> Agent::CapabilityLedger() const {
  std::lock_guard lock(impl_->capability_mu);
  return impl_->capability_ledger;
}

std::shared_ptr<capability::Audit> Agent::CapabilityAudit() const {
  return impl_->cfg.capability_audit;
}

void Agent::noteCapabilityInvocation(std::string_view name, std::string_view args, const Error& err) {
  std::shared_ptr<capability::Ledger> ledger = CapabilityLedger();
  // Without a ledger nothing is recorded, not even in the audit.
  if (!ledger) return;
  capability::Audit* audit = impl_->cfg.capability_audit.get();
  // This comes before the ID check, so a proxy call with a missing capability_id is still audited.
  // The action is compared without regard to ASCII case.
  if (name == "use_capability" && audit && EqualFoldASCII(stringField(args, "action"), "call")) {
    audit->RecordMCPProxy(false, true, static_cast<bool>(err));
  }
  std::string id = capabilityIDFromToolCall(name, args);
  if (id.empty()) return;
  const bool skill = HasPrefix(id, "skill:");
  if (err) {
    ledger->setOutcome(id, "failed", err.Message(), "");
    if (skill && audit) audit->RecordSkill(true, Is(err, skill::kErrSkillInvocationUnavailable));
    return;
  }
  ledger->setOutcome(id, "succeeded", "", "");
  if (skill && audit) audit->RecordSkill(false, false);
}

std::vector<std::string> Agent::scratchRoots() const {
  return {};
}

stageResult Agent::applyExecutionPreflight(turnRuntime* rt, toolCallPlan& plan) {
  // With a policy engine the decision classifies the call itself (with the
  // tool's hints) and its effects replace these.
  if (!rt || !rt->engine) {
    // The effects must be set before pipelineDecision, which is handed the plan.
    plan.effects = evidence::ClassifyToolCall(plan.evidence_name, plan.evidence_args, plan.read_only);
  }
  runtimepolicy::GuardDecision d = pipelineDecision(rt, plan);
  if (d.action == runtimepolicy::GuardAction::kBlock || d.action == runtimepolicy::GuardAction::kNeedsApproval) {
    // The permission gate has no interactive approval channel yet, so a call
    // that needs explicit approval is refused like a blocked one.
    return policyBlock(d.message, firstLine(d.message));
  }
  return {};
}

}  // namespace tw::agent
