#pragma once

// What a turn and a task cost, and the pauses of the round limit and the
// task budget.

#include <cstdint>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "base/clock.h"
#include "event/sink.h"

namespace tw::billing {
struct CostQuote;
}  // namespace tw::billing

namespace tw::agent {

// Counts rounds, requests, tokens and money. The turn's budget only
// reports; the task's also carries the limit.
struct runBudget {
  std::optional<WallTime> started;
  int64_t rounds = 0;
  int64_t requests = 0;
  int64_t prompt_tokens = 0;
  int64_t output_tokens = 0;
  double cost = 0;
  int64_t priced_rounds = 0;
  bool unpriced_turns = false;
  TaskBudget limit;

  // Counts one round; without usage only the round.
  void observeQuote(const provider::Usage* usage, const billing::CostQuote* quote);
  event::RunBudgetTotals totals(WallTime now) const;
  // The first limit reached (tokens, cost, time) as axis and detail; both
  // empty when none is.
  std::pair<std::string, std::string> exceeded(Duration wall, int64_t tokens, double cost_limit, WallTime now) const;
};

// "paused after %d tool-call rounds (%s) — ..." (sentinel kErrMaxStepsPause).
Error maxStepsPause(int steps, std::string_view key);
// "paused after reaching this task's %s budget (%s) — ..." (sentinel
// kErrTaskBudgetPause).
Error taskBudgetPause(std::string_view axis, std::string_view detail);
extern const Error kErrMaxStepsPause;
extern const Error kErrTaskBudgetPause;

// What InspectRunPause finds in a turn's error: a run pause of kind
// "max_steps" (the round limit and its setting), "task_budget" (the axis
// and a detail) or "incomplete_read" (the reason), or no pause.
struct RunPause {
  bool pause = false;
  std::string kind;
  int steps = 0;
  std::string key;     // the setting of the round limit
  std::string axis;    // the exhausted budget
  std::string detail;  // the budget's detail, or the read's reason
};
RunPause InspectRunPause(const Error& err);

// The nudge of the finalization round.
std::string finalizationNudge(std::string_view kind, std::string_view axis, std::string_view key, bool planning);

}  // namespace tw::agent
