// The run-time policy question of a call (its effect profile and the turn's
// guards), the outcome of a proxied call resolved without running anything,
// and the reminders on the results of identical calls made in a row.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/tool_call.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "evidence/verification.h"
#include "runtimepolicy/guard.h"
#include "tool/bindings.h"

namespace tw::agent {

namespace {

// Without a tool the hint stays at its defaults with present unset. The read-only and destructive
// flags are joined from several sources, so an EffectHint can set them but not clear what the tool
// itself declares; the other fields come from the EffectHint alone.
evidence::CallHint effectHintOf(const tool::ToolPtr& t, std::string_view args) {
  evidence::CallHint h;
  if (!t) return h;
  h.present = true;
  h.read_only = t->ReadOnly();
  if (auto* ann = tool::Ability<tool::MCPAnnotations>(t)) h.destructive = ann->MCPDestructiveHint();
  if (auto* hp = tool::Ability<tool::EffectHintProvider>(t)) {
    tool::EffectHint th = hp->EffectHint(args);
    h.known = th.known;
    h.privileged = th.privileged;
    h.uses_network = th.uses_network;
    h.executes_code = th.executes_code;
    h.targets = th.targets;
    h.read_only = h.read_only || th.read_only;
    h.destructive = h.destructive || th.destructive;
  }
  return h;
}

}  // namespace

// Gives arguments a form in which repeats can be compared. Text that json::Canonical rejects is
// only trimmed, so malformed arguments still compare equal when resent unchanged.
std::string canonicalToolArguments(std::string_view args) {
  Result<std::string> c = json::Canonical(args, json::CanonicalNumbers::kShortest);
  if (c.ok()) return *c;
  return std::string(TrimSpace(args));
}

// Classifies a call without a plan or a turn. For an unknown tool read_only is false and the hint
// is absent, so the answer rests on the name, the arguments and the paths found in them.
bool planBoundaryRefuses(const tool::ToolPtr& t, std::string_view name, std::string_view arguments) {
  evidence::EffectInput in;
  in.tool_name = std::string(name);
  in.args = std::string(arguments);
  in.read_only = t && t->ReadOnly();
  in.hint = effectHintOf(t, arguments);
  in.paths = evidence::ToolCallPaths(arguments);
  return evidence::ClassifyEffect(in).MutatesState();
}

// Besides the decision it fills plan.profile and plan.effects. Without an engine it returns a
// default decision and leaves both as they were.
runtimepolicy::GuardDecision Agent::pipelineDecision(turnRuntime* rt, toolCallPlan& plan) {
  if (!rt || !rt->engine) return {};
  evidence::EffectInput in;
  in.tool_name = plan.evidence_name;
  in.args = plan.evidence_args;
  in.read_only = plan.read_only;
  // The hint is asked of the tool that will run, with the arguments it will get; name, arguments
  // and paths use the evidence pair. Mixing the pairs would describe a different call.
  in.hint = effectHintOf(plan.exec_tool, plan.exec_args);
  in.paths = evidence::ToolCallPaths(plan.evidence_args);
  plan.profile = evidence::ClassifyEffect(in);
  plan.effects = evidence::ToToolEffects(plan.profile);

  runtimepolicy::CallContext cc;
  cc.tool_name = plan.evidence_name;
  cc.args = plan.evidence_args;
  cc.profile = plan.profile;
  // Either source is enough to hold the call to read-only.
  cc.plan_read_only = plan_mode_.load() || rt->constraints.plan_mode_read_only;
  cc.interactive = false;
  cc.verification = runtimepolicy::VerificationCall(plan.evidence_name, plan.evidence_args);
  cc.tests_forbidden = rt->constraints.forbid_tests;
  cc.workspace_root = impl_->cfg.workspace_root;
  return rt->engine->BeforeTool(cc);
}

// No tool runs here, yet the call still leaves a receipt when there is a ledger, for an
// unavailable capability too.
toolOutcome Agent::resolvedSkipOutcome(const toolCallPlan& plan, const tool::ResolvedCall& resolved) {
  toolOutcome o;
  if (resolved.proxy_action == "call" && !resolved.unavailable) {
    noteCapabilityInvocation(plan.call.name, plan.call.arguments, Error());
  }
  if (std::shared_ptr<evidence::Ledger> ledger = Ledger()) {
    evidence::Receipt r = evidence::ReceiptFromToolCall(plan.call.name, json::RawMessage(plan.call.arguments),
                                                        !resolved.unavailable, true);
    ledger->Record(std::move(r));
  }
  // An unavailable result is returned whole, without the size bounding below, and only the first
  // line of the reason becomes the error.
  if (resolved.unavailable) {
    o.output = resolved.result;
    o.err_msg = firstLine(resolved.unavailable_reason);
    return o;
  }
  visibleResult v = boundProviderVisibleResult(resolved.result, plan.call.name, plan.call.id);
  o.output = std::move(v.visible);
  o.output_masked_with = std::move(v.mask);
  // Has to be worked out before the notice and the raw text are moved out of v in the lines below.
  o.truncated = !v.notice.empty() || !v.raw.empty();
  o.trunc_msg = std::move(v.notice);
  o.raw_output = std::move(v.raw);
  o.raw_output_ref = std::move(v.raw_ref);
  return o;
}

// Goes through the calls in order because the streak carries from one to the next; the shorter
// list sets the end.
void Agent::applyRepeatReminders(turnRuntime* rt, const std::vector<provider::ToolCall>& calls,
                                 std::vector<std::string>& results) {
  for (size_t i = 0; i < calls.size() && i < results.size(); ++i)
    applyRepeatReminder(rt, calls[i], results[i], nullptr);
}

// The streak lives in rt and so spans separate batches of calls that share it. A different name or
// different arguments start it again: A, A, B, A ends with a count of 1. A caller that passes
// canonical must have derived it from this call's arguments; null means it is computed here.
void Agent::applyRepeatReminder(turnRuntime* rt, const provider::ToolCall& call, std::string& result,
                                std::shared_ptr<const std::string> canonical) {
  if (!rt) return;
  std::string name = ToLowerASCII(TrimSpace(call.name));
  if (!canonical) canonical = std::make_shared<const std::string>(canonicalToolArguments(call.arguments));
  // The pointer is null until a first call has been noted, so it is tested before it is read.
  if (rt->repeat_arguments && name == rt->repeat_name && *canonical == *rt->repeat_arguments) {
    ++rt->repeat_count;
  } else {
    rt->repeat_name = std::move(name);
    rt->repeat_arguments = std::move(canonical);
    rt->repeat_count = 1;
  }
  // Exact matches, so the 4th, 6th and 7th repeats and those after the 8th add nothing. The
  // reminder goes behind the tool's own output.
  if (rt->repeat_count == 3 || rt->repeat_count == 5 || rt->repeat_count == 8) {
    result += Sprintf(
        "\n\n[repeat reminder] %s was called %d consecutive times with the same arguments. Check whether another "
        "call is useful before repeating it again.",
        call.name, rt->repeat_count);
  }
}

}  // namespace tw::agent
