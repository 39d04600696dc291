// The first stage of a tool call (the name the model wrote becomes a
// registered tool and seeds the call plan) and the argument checks of the
// policy stage: no delegation from a subagent, the dispatch generation and
// validation against the executing tool's schema. The messages are written
// for the model: what was wrong, that nothing ran, and how to retry.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/tool_call.h"
#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "evidence/effects.h"
#include "tool/validate.h"

namespace tw::agent {

namespace {

// The suffix added in boundMessage, a newline plus "[truncated]", is 12 bytes, so 4084 + 12 = 4096
// keeps a cut message exactly within the bound. Change the suffix and the two constants together.
constexpr size_t kMessageBound = 4096;
constexpr size_t kMessageCut = 4084;

// Returns short texts untouched. A longer one is cut at byte 4084, or up to a few bytes earlier
// when that byte is a UTF-8 continuation byte (10xxxxxx), so no character is split.
std::string boundMessage(std::string text) {
  if (text.size() <= kMessageBound) return text;
  size_t cut = kMessageCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\n[truncated]";
}

// At most the first 16 characters. The model's message and the outcome's err_msg both use this
// form, so the two can be matched.
std::string shortFingerprint(std::string_view fp) {
  return std::string(fp.substr(0, std::min<size_t>(16, fp.size())));
}

// Malformed JSON and valid JSON that is not an object both give nullopt, so callers cannot tell
// the two apart.
std::optional<json::Value> parseObject(std::string_view text) {
  Result<json::Value> v = json::Value::Parse(text);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return *v;
}

}  // namespace

// The match is exact and case-sensitive. applyResolvedTargetGates relies on this list to stop
// delegation from subagents, so a new delegation tool has to be added here to be refused there.
bool isDelegationToolName(std::string_view name) {
  for (std::string_view d : {"task", "fleet", "review", "explore", "research", "run_skill", "spawn_agents",
                             "parallel_tasks", "read_only_task", "read_only_skill", "security_review"}) {
    if (name == d) return true;
  }
  return false;
}

// Quotes the text and strips the outer quotes, so the result can be placed between quotes already
// written in a JSON template: a"b becomes a\"b.
std::string escapeJSONString(std::string_view text) {
  std::string quoted = json::Quote(text);
  if (quoted.size() < 2) return "";
  return quoted.substr(1, quoted.size() - 2);
}

// Malformed arguments, a missing command and a command that is not a string all give "", the same
// as a blank command.
std::string bashCommandFromArgs(std::string_view args) {
  std::optional<json::Value> v = parseObject(args);
  if (!v) return "";
  std::optional<json::Value> c = v->Find("command");
  if (!c || !c->IsString()) return "";
  return std::string(TrimSpace(c->AsString()));
}

// Detects parameters wrapped once too often, such as {"arguments":{"path":"a"}} for a tool that
// takes path at its root. It answers true only when the inner object passes the tool's own schema
// in full, because the caller then tells the model to remove the wrapper.
bool hasRedundantArgumentWrapper(const tool::ToolPtr& t, std::string_view args) {
  if (!t) return false;
  std::optional<json::Value> schema = parseObject(t->Schema());
  if (!schema) return false;
  std::optional<json::Value> type = schema->Find("type");
  if (!type || !type->IsString() || type->AsString() != "object") return false;
  // With any of these keywords the top-level properties no longer tell the whole story of what the
  // schema accepts, so no advice is given.
  for (std::string_view k : {"$ref", "$dynamicRef", "$recursiveRef", "allOf", "anyOf", "oneOf", "not", "if", "then",
                             "else", "patternProperties", "dependencies", "dependentSchemas"}) {
    if (schema->Find(k)) return false;
  }
  std::optional<json::Value> props = schema->Find("properties");
  // A tool that declares its own "arguments" property may be meant to receive this very shape, so
  // it is left out.
  if (!props || !props->IsObject() || props->Find("arguments")) return false;
  std::optional<json::Value> a = parseObject(args);
  if (!a || a->size() != 1) return false;
  std::optional<json::Value> inner = a->Find("arguments");
  if (!inner || !inner->IsObject()) return false;
  tool::ArgumentValidation v = tool::ValidateArguments(t, inner->Raw());
  // A skipped validation proves nothing about the inner object, so it counts as no match.
  return !v.error && !v.skipped && v.violations.empty();
}

std::string argumentValidationMessage(const toolCallPlan& plan, std::string_view fingerprint,
                                      const std::vector<tool::ArgumentViolation>& violations, bool, const Error& err) {
  std::string fp = shortFingerprint(fingerprint);
  // A broken schema is reported apart from bad arguments, since no rewriting by the model can cure
  // it and retry advice would only cause loops.
  if (err) {
    return boundMessage(Sprintf(
        "host configuration error: tool %q has an invalid argument schema (schema fingerprint %s); execution was not "
        "dispatched. The host schema must be corrected; rewriting call arguments cannot fix it.",
        plan.perm_name, fp));
  }
  std::string out = Sprintf(
      "argument validation failed for %q (schema fingerprint %s; remote_dispatched=false):", plan.perm_name, fp);
  for (const tool::ArgumentViolation& v : violations) {
    // An empty path means the root of the arguments and is shown as "/".
    out += Sprintf("\n- %s: %s; expected %s", v.path.empty() ? "/" : v.path, v.keyword, v.expected);
  }
  std::string cap(TrimSpace(plan.resolved.capability_id));
  // A capability id means the target was reached through an outer call, so the advice must keep
  // that envelope and correct only what is inside it. Without one, the parameters belong at the
  // root.
  if (!cap.empty()) {
    out += Sprintf(
        "\nThe target was not executed. Correct the target parameters inside %s.arguments; keep the outer capability "
        "call envelope.",
        plan.call.name);
    // The two nested "arguments" keys are intended here: the outer one belongs to the capability
    // call, the inner one is the skill's parameter. The id is escaped because it is spliced into
    // literal JSON.
    if (HasPrefix(cap, "skill:") && plan.perm_name == "run_skill") {
      out += "\nUse this exact nested call shape:\n{\"action\":\"call\",\"capability_id\":\"" + escapeJSONString(cap) +
             "\",\"arguments\":{\"arguments\":\"specific review or implementation task\"}}";
    } else {
      out += Sprintf(
          "\nInspect %q for its exact argument schema, if needed, then retry action=call with a JSON object matching it.",
          cap);
    }
  } else {
    out += Sprintf(
        "\nThe call was not executed. Pass the parameters for %s directly at the root of its input object, correct the "
        "indicated errors and retry.",
        plan.perm_name);
  }
  out += "\nNormal permission checks still apply.";
  if (hasRedundantArgumentWrapper(plan.exec_tool, plan.exec_args)) {
    out +=
        "\nThe sole \"arguments\" wrapper does not match this tool's schema; its inner object matches the expected "
        "parameters. Remove that one wrapper from the target parameters when retrying; keep any outer capability call "
        "envelope.";
  }
  return boundMessage(std::move(out));
}

// First is true when the call is rejected, and second then holds the message. The temporary plan
// sets just the fields that argumentValidationMessage reads, so a field newly used there must be
// filled here too.
std::pair<bool, std::string> hostValidateBeforeDispatch(const tool::ToolPtr& t, std::string_view args,
                                                        std::string_view capability_id) {
  tool::ArgumentValidation v = tool::ValidateArguments(t, args);
  // Skipped is tested first, so a skipped validation passes even if it also carries an error.
  if (v.skipped || (!v.error && v.violations.empty())) return {false, ""};
  toolCallPlan plan;
  plan.perm_name = t ? t->Name() : "";
  plan.exec_tool = t;
  plan.exec_args = std::string(args);
  plan.call.name = "use_capability";
  plan.resolved.capability_id = std::string(capability_id);
  return {true, argumentValidationMessage(plan, v.fingerprint, v.violations, false, v.error)};
}

// Either stops with an outcome for the model or returns an empty result with the plan seeded.
// Ambiguity is tested first, then a resolved tool; the special refusals below are reached only
// when the name resolved to nothing.
stageResult Agent::parseToolCall(const Context& ctx, turnRuntime*, toolCallPlan& plan) {
  stageResult r;
  tool::ResolvedName res;
  if (impl_->tools) res = impl_->tools->ResolveCall(plan.call.name);
  const std::string& name = plan.call.name;
  if (!res.candidates.empty()) {
    std::string text = Sprintf("ambiguous MCP tool reference %q; use one of: %s", name, Join(res.candidates, ", "));
    r.stop = true;
    r.outcome.output = "error: " + text;
    r.outcome.err_msg = text;
    return r;
  }
  if (res.tool) {
    tool::ToolPtr t = res.tool;
    if (res.name == "spawn_agents") t = spawnToolForContext(ctx, t, plan.call.arguments);
    // Execution, permission and evidence start from the same name and arguments. They are separate
    // fields because later stages may change them one by one; applyArgumentValidation brings the
    // three argument texts back in line.
    plan.tool = t;
    plan.exec_tool = t;
    plan.canonical_name = res.name;
    plan.perm_name = res.name;
    plan.evidence_name = res.name;
    plan.perm_args = plan.call.arguments;
    plan.exec_args = plan.call.arguments;
    plan.evidence_args = plan.call.arguments;
    plan.read_only = t->ReadOnly();
    if (res.name == "read_file") {
      if (stageResult cursor = resolveReadCursor(plan); cursor.stop) return cursor;
    }
    // A shell tool's effects depend on its command, so they are classified from the arguments. A
    // command found read-only makes this one call read-only, whatever the tool declares; otherwise
    // the tool's own flag stands.
    if (tool::IsShellToolName(res.name)) {
      evidence::BashCallEffects bash = evidence::ClassifyBashToolCall(plan.exec_args);
      plan.effects = bash.effects;
      if (bash.read_only) {
        plan.read_only = true;
        plan.resolved_meta_own = tool::ResolvedCall{};
        plan.resolved_meta_own.target_name = res.name;
        plan.resolved_meta_own.read_only = true;
        // This points into the plan itself. A copied or moved plan would still point at the old
        // object, so the plan has to stay in place while resolved_meta is in use.
        plan.resolved_meta = &plan.resolved_meta_own;
      }
    } else {
      plan.effects = evidence::ClassifyToolCall(plan.evidence_name, plan.evidence_args, plan.read_only);
    }
    return r;
  }
  r.stop = true;
  // A registered tool with one of these names has already been returned above, so this answers
  // only names the registry no longer resolves.
  if (name == "task" || name == "fleet" || name == "parallel_tasks" || name == "read_only_task") {
    r.outcome.output = "error: this delegation tool is retired; use spawn_agents with independent tasks";
    r.outcome.err_msg = "retired delegation tool";
    return r;
  }
  if (name == "complete_subtask") {
    r.outcome.output = "error: complete_subtask is retired; return a final text answer";
    r.outcome.err_msg = "retired completion tool";
    return r;
  }
  // This stops the call without being a failure: err_msg stays empty and the text has no "error:"
  // prefix.
  if (auto [server, connected] = completedMCPConnect(impl_->tools.get(), name); connected) {
    r.outcome.output = Sprintf("MCP server %q is connected; its real tools are now available", server);
    return r;
  }
  r.outcome.output = Sprintf("error: unknown tool %q", name);
  r.outcome.err_msg = Sprintf("unknown tool %q", name);
  return r;
}

// Tests the name of the tool that will execute, not the name the model wrote, so a target reached
// through another tool is covered too. The order matters: a delegation refusal or a generation
// stop ends the call before its arguments are validated and audited.
stageResult Agent::applyResolvedTargetGates(turnRuntime* rt, toolCallPlan& plan) {
  if (impl_->cfg.subagent_depth > 0 && plan.exec_tool && isDelegationToolName(plan.exec_tool->Name())) {
    stageResult r;
    r.stop = true;
    r.outcome.output = "blocked: subagents cannot delegate";
    r.outcome.blocked = true;
    r.outcome.err_msg = "subagents cannot delegate";
    return r;
  }
  if (stageResult g = applyDispatchGenerationGate(rt, plan); g.stop) return g;
  return applyArgumentValidation(plan);
}

stageResult Agent::applyArgumentValidation(toolCallPlan& plan) {
  if (!plan.exec_tool) return {};
  // Texts already in normal form (as a model's arguments mostly are) are
  // left in place rather than copied over themselves.
  if (const std::string_view args = tool::NormalizedArguments(plan.exec_args); args != plan.exec_args) {
    // args may view into exec_args, so a new string is built before the assignment replaces that
    // buffer.
    plan.exec_args = std::string(args);
  }
  // From here on, the permission check, the evidence and the execution all see the same text.
  // Comparing first avoids copying large arguments that already agree.
  if (plan.perm_args != plan.exec_args) plan.perm_args = plan.exec_args;
  if (plan.evidence_args != plan.exec_args) plan.evidence_args = plan.exec_args;
  tool::ArgumentValidation v = tool::ValidateArguments(plan.exec_tool, plan.exec_args);
  const bool failed = v.error || !v.violations.empty();
  // Recorded before the early return so that passed and skipped validations are audited as well as
  // failures.
  if (impl_->cfg.capability_audit) impl_->cfg.capability_audit->RecordArgumentValidation(failed, v.skipped, false);
  if (v.skipped || !failed) return {};
  stageResult r;
  r.stop = true;
  r.outcome = argumentValidationFailure(plan, v.fingerprint, v.violations, false, v.error);
  return r;
}

toolOutcome Agent::argumentValidationFailure(const toolCallPlan& plan, std::string_view fingerprint,
                                             const std::vector<tool::ArgumentViolation>& violations, bool skipped,
                                             const Error& err) {
  // Only the first violation names the failure. err_msg then reads like
  // argument_validation:read_file:<16 characters>:required and holds no argument values, so the
  // same kind of mistake gives the same text on each attempt.
  std::string keyword = err ? "schema" : (violations.empty() ? "" : violations.front().keyword);
  std::string message = argumentValidationMessage(plan, fingerprint, violations, skipped, err);
  // Takes the name and arguments as the model sent them, not the resolved target's.
  noteCapabilityInvocation(plan.call.name, plan.call.arguments, Error::New(message));
  toolOutcome o;
  o.output = message;
  o.err_msg = "argument_validation:" + plan.perm_name + ":" + shortFingerprint(fingerprint) + ":" + keyword;
  return o;
}

}  // namespace tw::agent
