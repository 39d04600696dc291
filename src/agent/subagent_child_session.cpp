// The child agent session of a subagent run: a fresh agent over the run's
// own conversation, temporary directory and persistent shell, its framed
// first message, the merge of its evidence into the parent's ledger and
// its answer from the newest assistant message.

#include <cstdio>

#include "agent/agent.h"
#include "agent/response_language.h"
#include "agent/subagent_lifecycle.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_result.h"
#include "agent/subagent_store.h"
#include "agent/turn_context.h"
#include "base/strings.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "jobs/jobs.h"
#include "memory/queue.h"
#include "persistentshell/manager.h"
#include "runtimepolicy/constraints.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/bindings.h"

namespace tw::agent {

namespace {

// Ends in a blank line because it is glued directly in front of the task text.
// RunSubAgentWithSession adds it only at a depth above 0 and only on a fresh conversation, so a
// continued child doesn't get it twice.
constexpr std::string_view kSubagentStartBlock =
    "<subagent-context event=\"SubagentStart\">\nBefore acting, check the available skills and tools. If a relevant "
    "skill is available, invoke it before continuing. Do not delegate to another sub-agent.\n</subagent-context>\n\n";

// The root as a double-quoted literal: the quote, the backslash and
// characters that are not printable escaped; printable non-ASCII kept.
std::string quoteSubagentRoot(std::string_view root) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps UTF-8 intact: a byte such as 0xc3 is above 0x20 and is
  // copied as it is, while as a signed char it would be negative and fall into the escape branch
  // below.
  for (unsigned char c : root) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The longest output is four characters and the terminator, so 8 bytes are enough: 0x1b
          // becomes \x1b, with the zero padding keeping two digits for small values.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// A blank root yields an empty string, which withWorkspaceContext takes as "no block". The quoting
// keeps a line break inside the root from starting a new line of the block.
std::string subagentWorkspaceContext(std::string_view root) {
  const std::string_view r = TrimSpace(root);
  if (r.empty()) return {};
  return "<workspace-context event=\"SubagentWorkspace\">\nCurrent workspace: " + quoteSubagentRoot(r) +
         "\nFile tools interpret relative paths against this workspace. For project inspection, prefer \".\" or "
         "relative paths unless the user explicitly named another absolute path.\n</workspace-context>";
}

// Only a transcript of exactly one system message counts. A null conversation, an empty one and
// one that already holds a user turn are all not fresh, so none of them gets the start block.
bool isFreshSubagentSession(const Session* conversation) {
  if (!conversation) return false;
  const Transcript t = conversation->Snapshot();
  return t.size() == 1 && t.front().role == "system";
}

// Runs for every prompt, continued conversations included, unlike the start block, which depends
// on freshness.
std::string SubagentRunner::withWorkspaceContext(std::string_view prompt) const {
  const std::string block = subagentWorkspaceContext(workspace_root_);
  if (block.empty()) return std::string(prompt);
  return block + "\n\n" + std::string(prompt);
}

// The caller owns the returned function and must run it once when the child is done, as it
// balances the two Retain calls. Its captured copies keep both managers alive until then, even if
// the context is dropped earlier.
std::pair<Context, std::function<void()>> withSubagentSessionTemp(const Context& ctx) {
  sessiontemp::Manager temps = sessiontemp::New();
  temps.Retain();
  std::shared_ptr<persistentshell::Manager> shells = persistentshell::New();
  shells->Retain();
  Context c = sessiontemp::WithManager(ctx, temps);
  c = persistentshell::WithManager(c, shells);
  return {c, [temps, shells] {
            // Released in the reverse order of the Retain calls: the shells go before the
            // temporary directories.
            shells->Release();
            temps.Release();
          }};
}

void mergeChildEvidence(const Context& ctx, const Agent* child) {
  std::shared_ptr<evidence::Ledger> parent = evidence::FromContext(ctx);
  if (!parent) return;
  evidence::ChildEvidenceSummary summary;
  // A missing child or ledger leaves the summary empty, and the parent still gets a merge call
  // with it; only a missing parent ledger skips the merge.
  if (child) {
    if (std::shared_ptr<evidence::Ledger> ledger = child->Ledger()) summary = ledger->Summary();
  }
  parent->MergeChild(summary);
}

// The options common to writing and read-only runs. The classifier text and the write roots are
// left to the two callers, which treat them differently.
AgentOptions SubagentRunner::subagentOptions(const Context& ctx, int max_steps, const subSessionParams& p) const {
  AgentOptions o;
  o.usage_source = "subagent";
  o.max_steps = max_steps;
  o.max_output_tokens = childOutputBudget(ctx);
  o.temperature = opts_.temperature;
  o.ablation = ablation_;
  // The callback, when set, is asked at each run, so a ratio changed since startup reaches the
  // next child; the initial value serves only without it.
  o.compact_ratio = opts_.compaction_current ? opts_.compaction_current() : opts_.compaction_initial;
  o.model_ref = p.model_ref;
  o.workspace_root = workspace_root_;
  o.subagent_depth = p.depth;
  o.context_window = p.runtime.context_window;
  o.pricing = p.runtime.pricing;
  o.gate = opts_.gate;
  o.workspace_lease = workspace_lease_;
  o.image_input = opts_.image_input;
  if (hooks_for_session_) o.tool_hooks = hooks_for_session_(p.recovery_task_id);
  o.mutation_observer = p.mutation_observer;
  o.fixed_write_access = true;
  o.response_language = ResponseLanguageFromContext(ctx);
  o.reasoning_language = ReasoningLanguageFromContext(ctx);
  // An inherited execution context takes precedence over plain constraints, which are wrapped into
  // a new one only when there is none. With neither, the field keeps its default.
  if (std::optional<runtimepolicy::InheritedExecutionContext> inherited = runtimepolicy::InheritedFromContext(ctx)) {
    o.inherited_execution = *inherited;
  } else if (std::optional<runtimepolicy::Constraints> constraints = runtimepolicy::FromContext(ctx)) {
    runtimepolicy::InheritedExecutionContext in;
    in.constraints = *constraints;
    o.inherited_execution = in;
  }
  o.require_visible_final = true;
  if (p.run && p.run->Persistence) {
    // The cast gives null when the persistence doesn't also implement SessionCheckpointer, so the
    // field is then left without a checkpointer.
    o.session_checkpointer = std::dynamic_pointer_cast<SessionCheckpointer>(p.run->Persistence);
  }
  return o;
}

namespace {

// The images handed down for a child's first turn: the subagent image
// inputs when there are any, else the turn's subagent image candidates
// (none when it has none). What the parent's own turn was sent never
// reaches the child by itself.
Context withSubagentTurnImages(const Context& ctx) {
  if (const auto* inputs = SubagentImageInputs(ctx); inputs && !inputs->empty()) {
    return WithUserImageInputs(ctx, *inputs);
  }
  // The image inputs are cleared first, and the candidates are set even when empty. Both steps
  // override what ctx carries; skipping either would let the parent's own images through.
  Context c = WithUserImageInputs(ctx, {});
  const std::vector<std::string>* candidates = SubagentImageCandidates(ctx);
  return WithUserImages(c, candidates ? *candidates : std::vector<std::string>());
}

}  // namespace

Result<std::string> SubagentRunner::runSubSession(const Context& ctx, std::string_view prompt,
                                                  std::shared_ptr<tool::Registry> registry, event::SinkPtr sink,
                                                  int max_steps, const subSessionParams& p) const {
  AgentOptions o = subagentOptions(ctx, max_steps, p);
  // The classifier gets the bare prompt, not the text with the workspace block. It has to be set
  // here, because RunSubAgentWithSession fills a blank one from the framed task.
  o.classifier_task_text = std::string(prompt);
  Context c = withSubagentTurnImages(ctx);
  const std::string first = withWorkspaceContext(prompt);
  if (p.write_roots) o.write_roots = p.write_roots;
  // Without a run the conversation is null, which the callee turns into an error.
  return RunSubAgentWithSession(c, p.runtime.provider, std::move(registry), p.run ? p.run->Session : nullptr, first,
                                std::move(o), std::move(sink), opts_.plan_mode_notice);
}

Result<std::string> SubagentRunner::runReadOnlySubSession(const Context& ctx, std::string_view prompt,
                                                          std::shared_ptr<tool::Registry> registry, event::SinkPtr sink,
                                                          int max_steps, subSessionParams p) const {
  // p is taken by value, so dropping the write roots here leaves the caller's parameters
  // untouched.
  p.write_roots = nullptr;
  AgentOptions o = subagentOptions(ctx, max_steps, p);
  o.classifier_task_text = std::string(prompt);
  Context c = withSubagentTurnImages(ctx);
  return RunReadOnlySubAgentWithSession(c, p.runtime.provider, std::move(registry), p.run ? p.run->Session : nullptr,
                                        withWorkspaceContext(prompt), std::move(o), std::move(sink),
                                        opts_.plan_mode_notice);
}

Result<std::string> RunSubAgentWithSession(const Context& parent, std::shared_ptr<provider::Provider> prov,
                                           std::shared_ptr<tool::Registry> registry, SessionPtr conversation,
                                           std::string_view task, AgentOptions options, event::SinkPtr sink,
                                           std::string_view plan_mode_notice) {
  if (!conversation) return Error::New("sub-agent session is nil");
  Context ctx = WithoutTurnContextBundle(parent);
  ctx = tool::WithoutGoalLifecycle(ctx);
  // The queue is either replaced or removed, so the child never uses one that merely came along in
  // the parent's context. The jobs manager differs: it stays in the context when options.jobs is
  // set.
  ctx = options.memory_queue ? memory::WithQueue(ctx, options.memory_queue) : memory::WithoutQueue(ctx);
  if (!options.jobs) ctx = jobs::WithoutManager(ctx);
  auto [temp_ctx, release] = withSubagentSessionTemp(ctx);
  // The destructor releases the temporary directory and shells on every return below, errors
  // included. The child is declared later and so gives up its reference first.
  struct releaseOnExit {
    std::function<void()> fn;
    ~releaseOnExit() { fn(); }
  } release_on_exit{std::move(release)};
  ctx = temp_ctx;
  if (options.subagent_depth > 0) ctx = WithSubagentDepth(ctx, options.subagent_depth);
  std::string text(task);
  // Must come before the framing below, so that the fallback is the task as it was passed, without
  // the start block or the plan mode notice.
  if (TrimSpace(options.classifier_task_text).empty()) options.classifier_task_text = text;
  std::optional<CallContextInfo> call = CallContext(ctx);
  const bool plan_mode = call && call->plan_mode;
  if (options.subagent_depth > 0 && isFreshSubagentSession(conversation.get())) {
    text = std::string(kSubagentStartBlock) + text;
  }
  // The notice goes in front of the start block, giving the order notice, start block, task. The
  // search keeps it from appearing twice when the task already contains it.
  if (plan_mode && !plan_mode_notice.empty() && text.find(plan_mode_notice) == std::string::npos) {
    text = std::string(plan_mode_notice) + "\n\n" + text;
  }
  options.require_visible_final = true;
  // The delegation text and the roots are copied out now because options is moved into Agent::New
  // and can't be read afterwards.
  const std::string delegation = options.classifier_task_text;
  std::shared_ptr<sandbox::WritableRootSet> roots = options.write_roots;
  std::shared_ptr<Agent> child =
      Agent::New(std::move(prov), std::move(registry), conversation, std::move(sink), std::move(options));
  child->SetPlanMode(plan_mode);
  if (roots) child->SetWriteRoots(roots);
  Error err = child->Run(ctx, text);
  // Merged before the error check, so that what a failed or cancelled child did still reaches the
  // parent's ledger.
  mergeChildEvidence(ctx, child.get());
  // Wrapping with %w keeps the cause reachable, which terminalSubagentLifecycle relies on to find
  // a carried outcome.
  if (err) return Errorf("sub-agent: %w", err);
  // The child ran on this same conversation object, so its newest assistant message is found here.
  // A run that ended without error but left no text still counts as a failure.
  const std::string answer = latestAssistantAnswer(conversation.get());
  if (answer.empty()) return Error::New("sub-agent finished without producing a final answer");
  return composeSubagentAnswer(ctx, answer, child.get(), delegation);
}

Result<std::string> RunReadOnlySubAgentWithSession(const Context& ctx, std::shared_ptr<provider::Provider> prov,
                                                   std::shared_ptr<tool::Registry> registry, SessionPtr conversation,
                                                   std::string_view task, AgentOptions options, event::SinkPtr sink,
                                                   std::string_view plan_mode_notice) {
  // Read-only holds on two levels: the flag in the options and a registry narrowed before the
  // child exists. Everything else follows the path of an ordinary run.
  options.read_only_execution = true;
  options.planner_mcp_execution = false;
  std::shared_ptr<tool::Registry> narrowed = strictReadOnlyExecutionRegistry(registry.get());
  return RunSubAgentWithSession(ctx, std::move(prov), std::move(narrowed), std::move(conversation), task,
                                std::move(options), std::move(sink), plan_mode_notice);
}

}  // namespace tw::agent
