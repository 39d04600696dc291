// Run budgets, the pauses of the round limit and the task budget, and the
// finalization round that a turn gets before it pauses.

#include "agent/run_budget.h"

#include <cmath>
#include <cstdio>

#include "agent/agent_internal.h"
#include "agent/recovery_errors.h"
#include "agent/submit_plan.h"
#include "base/humanize.h"
#include "billing/quote.h"
#include "event/cost_quote.h"
#include "event/event.h"
#include "evidence/evidence.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::agent {

namespace {

// Payloads of the two pause errors. InspectRunPause and isToolLoopPause recognise a pause by these
// types, so the message text can change without affecting them.
struct maxStepsPauseInfo {
  int steps = 0;
  std::string key;
};
struct taskBudgetPauseInfo {
  std::string axis;
  std::string detail;
};

// Serves both as the tool message the model reads and as the output and error of the result event,
// so the history and the front end give the same reason.
constexpr std::string_view kGraceBlocked =
    "blocked: the tool-call round budget is exhausted; no more tools will run in this turn";

}  // namespace

// Each pause error carries its sentinel next to its typed payload: the sentinel identifies the
// kind of pause, the payload holds the details.
const Error kErrMaxStepsPause = Error::Sentinel("paused at the tool-call round limit");
const Error kErrTaskBudgetPause = Error::Sentinel("paused at the task budget");

// With 20 steps and the key "max_steps", the text begins "paused after 20 tool-call rounds
// (max_steps)" and names the key again as the setting to raise. The key is copied, so the error
// does not depend on the caller's string.
Error maxStepsPause(int steps, std::string_view key) {
  std::string k(key);
  std::string msg = "paused after " + std::to_string(steps) + " tool-call rounds (" + k +
                    ") — the work so far is saved; send another message to continue, or set " + k +
                    " higher or to 0 for no limit";
  return Error::Typed(maxStepsPauseInfo{steps, k}, std::move(msg), {kErrMaxStepsPause});
}

Error taskBudgetPause(std::string_view axis, std::string_view detail) {
  std::string msg = "paused after reaching this task's " + std::string(axis) + " budget (" + std::string(detail) +
                    ") — the work so far is saved; send another message to continue";
  return Error::Typed(taskBudgetPauseInfo{std::string(axis), std::string(detail)}, std::move(msg),
                      {kErrTaskBudgetPause});
}

// Fills in just the fields that belong to the kind it finds. No error, or an error of another
// type, comes back with `pause` false, so a caller has to test that before reading the rest.
RunPause InspectRunPause(const Error& err) {
  RunPause out;
  if (!err) return out;
  if (const auto* info = As<maxStepsPauseInfo>(err)) {
    out.pause = true;
    out.kind = "max_steps";
    out.steps = info->steps;
    out.key = info->key;
    return out;
  }
  if (const auto* info = As<taskBudgetPauseInfo>(err)) {
    out.pause = true;
    out.kind = "task_budget";
    out.axis = info->axis;
    out.detail = info->detail;
    return out;
  }
  if (const auto* info = As<IncompleteReadError>(err)) {
    out.pause = true;
    out.kind = "incomplete_read";
    out.detail = info->reason;
    return out;
  }
  return out;
}

// Narrower than InspectRunPause: an incomplete read is a run pause but not a tool-loop pause.
bool isToolLoopPause(const Error& err) {
  return As<maxStepsPauseInfo>(err) != nullptr || As<taskBudgetPauseInfo>(err) != nullptr;
}

void runBudget::observeQuote(const provider::Usage* usage, const billing::CostQuote* quote) {
  ++rounds;
  if (!usage) return;
  // A usage record without a positive request count still stands for one request.
  requests += usage->request_count > 0 ? usage->request_count : 1;
  prompt_tokens += usage->prompt_tokens;
  output_tokens += usage->completion_tokens;
  if (usage->unknown) unpriced_turns = true;
  // A quote that is incomplete only because usage is unknown still adds to the cost, but any quote
  // without a currency is left out. Nothing here clears `unpriced_turns`, so one unpriced round
  // marks the whole budget.
  if (quote && (quote->cost_complete || quote->incomplete_reason == "usage_unknown") &&
      !quote->original.currency.empty()) {
    cost += quote->original.Float64();
    ++priced_rounds;
  } else {
    unpriced_turns = true;
  }
}

event::RunBudgetTotals runBudget::totals(WallTime now) const {
  event::RunBudgetTotals t;
  t.rounds = rounds;
  t.requests = requests;
  t.prompt_tokens = prompt_tokens;
  t.output_tokens = output_tokens;
  t.cost = cost;
  // The total is reported as priced just when at least one round had a price and none lacked one.
  // With one round at 0.02 and one unpriced, `cost` is 0.02 and `priced` is false.
  t.priced = !unpriced_turns && priced_rounds > 0;
  if (started) t.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count();
  return t;
}

// A limit of zero or less switches its axis off, and when several limits are reached the order of
// the tests decides which is reported. Reaching a limit exactly counts: 900 prompt and 100 output
// tokens against a limit of 1000 give the "token" axis.
std::pair<std::string, std::string> runBudget::exceeded(Duration wall, int64_t tokens, double cost_limit,
                                                        WallTime now) const {
  if (tokens > 0 && prompt_tokens + output_tokens >= tokens) {
    return {"token", "task used " + std::to_string(prompt_tokens + output_tokens) + " tokens, reaching the " +
                         std::to_string(tokens) + " budget"};
  }
  // The known spend is compared even if other rounds had no price; `priced_rounds` just has to
  // show that there is some known spend.
  if (cost_limit > 0 && priced_rounds > 0 && cost >= cost_limit) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "task spend %.4f reached the %.4f budget", cost, cost_limit);
    return {"cost", buf};
  }
  // A budget that has not started has run for zero time, so it cannot reach a time limit.
  Duration elapsed = started ? Duration(now - *started) : Duration::zero();
  if (wall > Duration::zero() && elapsed >= wall) {
    double secs = std::chrono::duration<double>(elapsed).count();
    // Rounding affects the message alone, where 90.4 seconds is shown as 90; the comparison above
    // uses the exact time.
    Duration rounded = std::chrono::seconds(static_cast<int64_t>(std::round(secs)));
    return {"time", "task ran " + FormatDuration(rounded) + ", past the " + FormatDuration(wall) + " budget"};
  }
  return {};
}

// `kind` selects the frame and `planning` the instruction inside it. The task budget text names
// `axis` and ignores `key`; any other kind is treated as the round limit and names `key`.
std::string finalizationNudge(std::string_view kind, std::string_view axis, std::string_view key, bool planning) {
  std::string instruction =
      planning ? "Do not call any more research tools. Synthesize the evidence already collected into the best "
                 "executor-ready plan you can, label remaining uncertainty, and call submit_plan now."
               : "Do not call any more tools. Synthesize a final answer from the work already completed: what was "
                 "accomplished, what remains, and any decision the user should make.";
  if (kind == "task_budget") {
    return "This task has reached its " + std::string(axis) + " budget. " + instruction +
           " Use the evidence already collected and label what is still uncertain; the user can continue in the "
           "next message.";
  }
  return "Your tool-call round limit (" + std::string(key) + ") has been reached. " + instruction +
         " The user can increase " + std::string(key) + " or continue in the next turn if more work is needed.";
}

// ---------------------------------------------------------------------------
// The agent's side.

void Agent::ResetTaskBudget() {
  Impl& im = *impl_;
  // The limit lives in the same struct as the counters, so it is saved across the reset. Clearing
  // `started` as well lets the next observed round set a new start time.
  TaskBudget limit = im.task_budget.limit;
  im.task_budget = runBudget{};
  im.task_budget.limit = limit;
}

std::vector<std::string> Agent::HostProgressSignatures() const {
  std::shared_ptr<evidence::Ledger> ledger = Ledger();
  if (!ledger) return {};
  return ledger->SuccessfulProgressSignaturesSince(0);
}

void Agent::observeRunBudget(const provider::Usage* usage, std::shared_ptr<const billing::CostQuote> quote) {
  Impl& im = *impl_;
  // Without a ready quote, one is worked out from the usage and the configured pricing. The event
  // is just the input for EnsureCostQuote and is not emitted here.
  if (!quote && usage && im.cfg.pricing) {
    event::Event e;
    e.kind = event::Kind::kUsage;
    e.model_ref = im.cfg.model_ref;
    e.usage = std::make_shared<const provider::Usage>(*usage);
    e.pricing = im.cfg.pricing;
    e.usage_source = im.cfg.usage_source;
    quote = event::EnsureCostQuote(nullptr, e);
  }
  im.turn.budget.observeQuote(usage, quote.get());
  // The task takes its start from the first turn observed after a reset and keeps it over later
  // turns, so task time includes the gaps between turns. The turn's own start has to be set before
  // this point to be picked up.
  if (!im.task_budget.started) im.task_budget.started = im.turn.budget.started;
  im.task_budget.observeQuote(usage, quote.get());
  event::RunBudgetSample sample;
  // Read once, so that the elapsed times of turn and task refer to the same moment.
  WallTime now = im.clock->Now();
  sample.turn = im.turn.budget.totals(now);
  sample.task = im.task_budget.totals(now);
  if (quote) sample.currency = provider::CurrencySymbol(quote->original.currency);
  event::RecordRunBudget(sink(), std::move(sample));
}

// Relies on the cause stored by armFinalizationRound; any kind other than "task_budget" is
// reported as the round limit.
Error Agent::gracePause() const {
  const turnRuntime& t = impl_->turn;
  if (t.land_cause.kind == "task_budget") return taskBudgetPause(t.land_cause.axis, t.land_cause.detail);
  return maxStepsPause(t.run_max_steps, t.run_max_steps_key);
}

Error Agent::armFinalizationRound(const Context& ctx, std::string kind, std::string axis, std::string detail) {
  turnRuntime& t = impl_->turn;
  // Arms once per turn state: a later call succeeds without adding a second nudge, and the first
  // cause stays the one gracePause reports.
  if (t.grace_round) return Error();
  t.grace_round = true;
  t.land_cause.kind = std::move(kind);
  t.land_cause.axis = std::move(axis);
  t.land_cause.detail = std::move(detail);
  // A planner run is asked to submit its plan now; any other run for a
  // final answer.
  provider::Message m;
  // The message has the user role so the model answers it, while the origin records that the host
  // wrote it.
  m.role = "user";
  m.origin = "host";
  m.content = withTurnPreferences(finalizationNudge(t.land_cause.kind, t.land_cause.axis, t.run_max_steps_key,
                                                    planSubmissionFromContext(ctx) != nullptr));
  // The nudge is committed before the notice goes out, so a failed append returns its error
  // without announcing a final round. `grace_round` is already set by then.
  if (Error err = appendCommittedMessages(ctx, "finalization-nudge", {std::move(m)})) return err;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.code = "tool_budget";
  e.text = t.land_cause.kind == "task_budget" ? "This task reached its spend budget; asking for a final answer."
                                              : "Tool round limit reached; asking the assistant to summarize progress.";
  e.detail = t.land_cause.detail;
  sink()->Emit(std::move(e));
  return Error();
}

// False means the calls may go ahead. Otherwise the result is an error: the append failure, or the
// pause that ends the turn once the calls have been answered; true is not returned.
Result<bool> Agent::stopUnexecutedBoundaryCalls(const Context& ctx, const std::vector<provider::ToolCall>& calls) {
  // The one finalizer a grace round allows is a planner's plan submission.
  if (!impl_->turn.grace_round) return false;
  // Both conditions are needed: a run without a plan submission in its context has its calls
  // blocked even if they would pass singleTurnFinalizer.
  if (planSubmissionFromContext(ctx) && singleTurnFinalizer(calls)) return false;
  std::vector<provider::Message> results;
  // Every blocked call gets a message with its own id, because chat APIs with tool calls expect
  // each call in the history to have a matching result.
  for (const provider::ToolCall& call : calls) {
    provider::Message m;
    m.role = "tool";
    m.tool_call_id = call.id;
    m.name = call.name;
    m.content = std::string(kGraceBlocked);
    m.tool_run_state = std::string(provider::kToolNotStarted);
    results.push_back(std::move(m));
  }
  // All answers are appended in one step before any event is sent, so if this fails no front end
  // sees a result that the history lacks.
  if (Error err = appendCommittedMessages(ctx, "unexecuted-grace-tools", std::move(results))) return err;
  // Front ends show a dispatched call as running until its result arrives:
  // each answered call gets its failed result event.
  for (const provider::ToolCall& call : calls) {
    event::Event e;
    e.kind = event::Kind::kToolResult;
    e.message_id = MessageIdentity(ctx);
    e.tool.id = call.id;
    e.tool.name = call.name;
    e.tool.args = call.arguments;
    e.tool.output = std::string(kGraceBlocked);
    e.tool.err = std::string(kGraceBlocked);
    // The event says failed while the stored message says not started: the history keeps the fact
    // that the tool never ran, and the front end gets a final state to show.
    e.tool.run_state = std::string(provider::kToolFailed);
    e.tool.read_only = toolReadOnly(call.name);
    sink()->Emit(std::move(e));
  }
  // The pause is returned after the history and the front ends are settled, so the next message
  // can continue from a complete conversation.
  return gracePause();
}

}  // namespace tw::agent
