/*
 * Takes a planner's finished plan as tool arguments, checks it and keeps it as a numbered
 * revision. The PlanSubmission travels in the call context: the tool looks it up there, and
 * without one it refuses to run. A plan is parsed, normalized and validated before it is recorded,
 * and the reply is built from the recorded copy and its difference from the previous revision. The
 * planner's registry is assembled here too, from the submit tool and a filtered view of the
 * runtime's tools.
 */
#include "agent/submit_plan.h"

#include <vector>

#include "agent/read_only_registry.h"
#include "base/json.h"
#include "base/strings.h"
#include "capability/subagent_proxy.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// The context holds a shared pointer, so the submission lives at least as long as a context that
// carries it.
const ContextKey<std::shared_ptr<PlanSubmission>> kPlanSubmissionKey{"agent.planSubmission"};

// Only objective and steps are required, and within a step only title. The keys have to match
// those that decoding into plancontract::Plan reads. The schema does not replace the checks in
// Execute, which validates the decoded plan itself.
constexpr std::string_view kSubmitPlanSchema =
    R"({"type":"object","properties":{)"
    R"("objective":{"type":"string","description":"What this plan achieves, in one sentence."},)"
    R"("assumptions":{"type":"array","description":"Premises the plan rests on that you did NOT verify. Label them here instead of stating them as facts.","items":{"type":"object","properties":{)"
    R"("text":{"type":"string","description":"The unverified premise."},)"
    R"("confirm":{"type":"string","description":"The cheapest check that would settle it."}},"required":["text"]}},)"
    R"("non_goals":{"type":"array","description":"Explicitly out of scope.","items":{"type":"string"}},)"
    R"("steps":{"type":"array","description":"Ordered steps. Top-level steps are phases; give a step a parent_id to make it a sub-step of that phase.","minItems":1,"items":{"type":"object","properties":{)"
    R"("id":{"type":"string","description":"Short id such as s1. Only needed when another step references it."},)"
    R"("parent_id":{"type":"string","description":"The id of the phase this step belongs to. Omit for a phase."},)"
    R"("title":{"type":"string","description":"Imperative description of the step."},)"
    R"("depends_on":{"type":"array","description":"Ids of sibling steps that must happen first.","items":{"type":"string"}},)"
    R"("verified_files":{"type":"array","description":"Paths you actually opened and read.","items":{"type":"string"}},)"
    R"("candidate_files":{"type":"array","description":"Paths you inferred but did NOT read. Never list an unread path as verified.","items":{"type":"string"}},)"
    R"("risks":{"type":"array","description":"What could go wrong in this step.","items":{"type":"string"}}},"required":["title"]}},)"
    R"("requires_approval":{"type":"boolean","description":"Request that execution stop for explicit user approval. The host owns the final decision."}},)"
    R"("required":["objective","steps"]})";

// The tools a planner never gets: delegation, skill running, session titles,
// installation, background jobs, slash commands and the task list.
const std::vector<std::string>& plannerExcludedTools() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {"spawn_agents",
                                                 "task",
                                                 "read_only_task",
                                                 "run_skill",
                                                 "read_only_skill",
                                                 "explore",
                                                 "research",
                                                 "review",
                                                 "security_review",
                                                 "read_skill",
                                                 "parallel_tasks",
                                                 "fleet",
                                                 "read_subagent_result",
                                                 "set_session_title",
                                                 "install_skill",
                                                 "install_source",
                                                 "job_output",
                                                 "slash_command",
                                                 "todo_write"};
  return names;
}

}  // namespace

// Static with a pointer argument so that callers can pass the result of a context lookup without a
// null check. Plan and flag are read under one lock and so belong to the same state.
std::pair<plancontract::Plan, bool> PlanSubmission::Plan(const PlanSubmission* s) {
  if (!s) return {plancontract::Plan{}, false};
  std::lock_guard lock(s->mu_);
  return {s->plan_, s->attempts_ > 0};
}

std::pair<plancontract::Diff, bool> PlanSubmission::Revised(const PlanSubmission* s) {
  if (!s) return {plancontract::Diff{}, false};
  std::lock_guard lock(s->mu_);
  // After the first plan the previous one is still the empty default, and comparing with it would
  // report the whole plan as a change.
  if (s->attempts_ < 2) return {plancontract::Diff{}, false};
  return {plancontract::Compare(s->previous_, s->plan_), true};
}

int PlanSubmission::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

// The old plan has to move to previous_ before plan_ is overwritten. The revision comes from the
// counter and replaces whatever the submitted plan carried: on the second call attempts_ goes from
// 1 to 2, previous_ holds revision 1 and plan_ becomes revision 2.
plancontract::Plan PlanSubmission::record(plancontract::Plan plan) {
  std::lock_guard lock(mu_);
  previous_ = std::move(plan_);
  ++attempts_;
  plan.Revision = attempts_;
  plan_ = std::move(plan);
  return plan_;
}

Context WithPlanSubmission(const Context& ctx, std::shared_ptr<PlanSubmission> submission) {
  return WithValue(ctx, kPlanSubmissionKey, std::move(submission));
}

// The pointer is borrowed. It stays valid while the context or another owner holds the submission.
PlanSubmission* planSubmissionFromContext(const Context& ctx) {
  const std::shared_ptr<PlanSubmission>* s = ctx.Value(kPlanSubmissionKey);
  return s ? s->get() : nullptr;
}

std::string SubmitPlanTool::Description() const {
  return "Submit your finished plan as structured data. This is how a plan reaches the host — the host renders it for "
         "the user and hands it to the executor, so do NOT also restate the plan in prose. Every step needs a "
         "`title`; a step with a `parent_id` is a sub-step of that phase (two levels, keep phases few). Record what "
         "you actually READ as `verified_files` and what you only INFERRED as `candidate_files` — never present a "
         "guess as a verified path. Label anything unproven in `assumptions`. Set `requires_approval` when execution "
         "should stop for the user first; the host decides whether it actually gates.";
}

std::string SubmitPlanTool::Schema() const {
  return std::string(kSubmitPlanSchema);
}

// Turns one call into a revision or an error. Each failure returns before record, so a rejected
// plan uses up no revision number and the last accepted plan stays in place.
Result<std::string> SubmitPlanTool::Execute(const Context& ctx, std::string_view arguments) const {
  PlanSubmission* submission = planSubmissionFromContext(ctx);
  if (!submission) {
    return Error::New("submit_plan is only available while planning; there is no plan to submit in this phase");
  }
  plancontract::Plan plan;
  if (Error err = json::UnmarshalInto(arguments, plan)) return Errorf("invalid args: %w", err);
  // Normalizing comes first, so that validation judges the same form of the plan that is then
  // recorded.
  plan = plancontract::Normalize(plan);
  if (Error err = plancontract::Validate(plan)) return Errorf("plan not accepted: %w", err);
  const plancontract::Plan recorded = submission->record(std::move(plan));
  int phases = 0, sub_steps = 0;
  // The conditional picks which counter to increment. Two steps without a parent and three with
  // one give 2 phases and 3 sub-steps.
  for (const plancontract::Step& s : recorded.Steps) ++(s.ParentID.empty() ? phases : sub_steps);
  std::string approval_note =
      recorded.RequiresApproval ? " Approval was requested; the host decides whether execution gates." : "";
  std::string revision_note;
  // Revised takes the mutex itself, which works because record has already released it. A first
  // plan, or a revision that Moved does not count as a change, gets no note.
  if (auto [diff, revised] = PlanSubmission::Revised(submission); revised && plancontract::Moved(diff)) {
    revision_note = "\n\n" + plancontract::RenderDiff(diff);
    if (plancontract::NeedsApproval(diff)) {
      revision_note += "\n\nThis revision expands the approved scope; the host may gate it again.";
    }
  }
  return Sprintf(
      "Plan revision %d accepted: %d phase(s), %d sub-step(s). The host renders it for the user and hands it to the "
      "executor — do not restate it.%s%s",
      recorded.Revision, phases, sub_steps, approval_note, revision_note);
}

std::shared_ptr<tool::Registry> PlannerToolRegistry(const std::shared_ptr<tool::Registry>& runtime) {
  auto out = std::make_shared<tool::Registry>();
  out->Add(std::make_shared<SubmitPlanTool>());
  std::shared_ptr<tool::Registry> readers = FilterReadOnlyRegistry(runtime, plannerExcludedTools());
  for (const std::string& name : readers->Names()) {
    // Any use_capability found among the readers is skipped because a copy of its own is added
    // below. Names starting with "mcp__" are left out entirely.
    if (name == "use_capability" || HasPrefix(name, "mcp__")) continue;
    if (tool::ToolPtr t = readers->Get(name)) out->Add(t);
  }
  if (runtime) {
    // Looked up in the runtime and not among the filtered readers, so the read-only filter has no
    // say over it. If cloning yields nothing, the planner goes without the tool.
    if (tool::ToolPtr proxy = runtime->Get("use_capability")) {
      if (tool::ToolPtr copy = capability::cloneCapabilityFrontend(proxy)) out->Add(copy);
    }
  }
  return out;
}

}  // namespace tw::agent
