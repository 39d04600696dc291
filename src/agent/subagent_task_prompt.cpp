// The child task prompt and the step and output budgets of a child.

#include "agent/subagent_registry.h"
#include "base/strings.h"

namespace tw::agent {

namespace {

const ContextKey<int64_t> kChildOutputBudgetKey{"agent.childOutputBudget"};

constexpr std::string_view kReviewOutputFormat =
    "Return a concise review explaining findings and remaining uncertainty. Do not restate full files or full test "
    "logs.";

// Blanks around the name are ignored but case matters. Both the hyphen and the underscore spelling
// of the security profile are accepted.
bool reviewProfile(std::string_view profile) {
  const std::string_view p = TrimSpace(profile);
  return p == "review" || p == "team-architect" || p == "security-review" || p == "security_review";
}

}  // namespace

// Text of blanks counts as absent, while a list counts as soon as it has an entry, even a blank
// one.
bool ctxHasFacts(const ContextRequest& c) {
  return !c.decisions.empty() || !TrimSpace(c.evidence_summary).empty() || !c.file_anchors.empty() ||
         !TrimSpace(c.output_format).empty();
}

// Sections appear only when they have content. Without any, the result is the objective under its
// heading and the closing instruction, which is added in every case.
std::string composeChildTaskPrompt(const ProfileExecSpec& spec) {
  std::string out = "## Task\n";
  out += TrimSpace(spec.task.objective);
  const ContextRequest& c = spec.context;
  if (ctxHasFacts(c)) {
    if (!c.decisions.empty()) {
      out += "\n\n## Confirmed decisions\n";
      for (const acceptedDecision& d : c.decisions) out += "- " + d.question + " (" + d.id + "): " + d.answer + "\n";
    }
    if (!TrimSpace(c.evidence_summary).empty()) {
      out += "\n## Evidence summary\n";
      out += TrimSpace(c.evidence_summary);
      out += "\n";
    }
    if (!c.file_anchors.empty()) {
      out += "\n## File anchors\n";
      for (const std::string& a : c.file_anchors) out += "- " + a + "\n";
    }
    if (!TrimSpace(c.output_format).empty()) {
      out += "\n## Output format\n";
      out += TrimSpace(c.output_format);
      out += "\n";
    }
  }
  out += "\nDo not copy or reconstruct the parent session. Use only this pack plus tools.";
  return std::string(TrimSpace(out));
}

// Fills in only what is unset: a limit of 0 becomes 2048 while 500 stays. Applying it twice
// therefore changes nothing more.
void applyReviewBudget(ProfileExecSpec* spec) {
  if (!spec || !reviewProfile(spec->worker.profile)) return;
  if (spec->sched.max_output_tokens < 1) spec->sched.max_output_tokens = 2048;
  if (TrimSpace(spec->context.output_format).empty()) spec->context.output_format = std::string(kReviewOutputFormat);
}

Context withChildOutputBudget(const Context& ctx, int64_t tokens) {
  return WithValue(ctx, kChildOutputBudgetKey, tokens);
}

// 0 stands for no budget in the context.
int64_t childOutputBudget(const Context& ctx) {
  const int64_t* v = ctx.Value(kChildOutputBudgetKey);
  return v ? *v : 0;
}

// Half of the configured steps but at least 5: 30 gives 15, and 8 gives 5 because its half is 4. A
// limit of 0 or less gives 0.
int SubagentRunner::childMaxSteps() const {
  if (opts_.max_steps <= 0) return 0;
  return std::max(5, opts_.max_steps / 2);
}

std::pair<Context, int> SubagentRunner::childMaxStepsForSpec(const Context& ctx, ProfileExecSpec* spec) const {
  // Must run before the token limit is read below, since it may set that limit. It changes the
  // caller's spec and accepts null.
  applyReviewBudget(spec);
  if (!spec) return {ctx, childMaxSteps()};
  Context out = ctx;
  if (spec->sched.max_output_tokens > 0) out = withChildOutputBudget(ctx, spec->sched.max_output_tokens);
  return {out, spec->sched.max_steps > 0 ? spec->sched.max_steps : childMaxSteps()};
}

}  // namespace tw::agent
