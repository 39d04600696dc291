/*
 * Declares the records and classes that carry a session's status from events to the client and to
 * storage. statusTelemetry holds the live Fields behind one mutex, and the two accumulators inside
 * rely on that same lock. The Tarnwick records are what the client reads, the persisted ones what
 * a reload needs; TarnwickTurnOutcome and TarnwickFinalReadiness serve in both. Usage needs two
 * forms because the quote ledger is not stored. Each JSON record has its keys listed right below
 * it.
 */
#pragma once

// The status of one editor session: a usage accumulator per turn and per
// session (tokens, cache hits and estimated cost) and the status telemetry
// that the controller's events, the start and the end of every prompt turn
// feed; its client form is the answer of "_tarnwick/session/status" and
// the params of "_tarnwick/session/status_update", its stored form travels
// in the session's metadata file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/wire.h"
#include "base/error.h"
#include "base/json.h"
#include "base/lock_rank.h"
#include "base/sync.h"
#include "billing/ledger.h"
#include "billing/quote.h"
#include "control/goal_machine.h"
#include "event/event.h"
#include "provider/failure.h"
#include "provider/protocol_recovery.h"

namespace tw::acp {

// ---------------------------------------------------------------------------
// Records.

// The client form of one usage accumulator.
struct TarnwickUsage {
  // Prompt plus completion tokens, worked out by usageAccumulator::wire; the other counts are not
  // part of it.
  int64_t total_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  bool estimated = false;
  // Unset when no cache tokens were counted, so that "no cache data" differs from a ratio of 0.
  std::optional<double> cache_hit_ratio;
  // Set together with currency or not at all. Unset means that no cost can be given, not that the
  // cost is zero.
  std::optional<double> estimated_cost;
  std::optional<std::string> currency;
  std::optional<bool> cost_complete;
  // This and the display, aggregate, original total and quote fields below are filled only from
  // the ledger total; a cost taken from the running sum leaves them at their defaults.
  std::optional<bool> display_complete;
  std::string display_status;
  std::string aggregate_mode;
  std::vector<billing::Money> original_totals;
  std::optional<billing::CostQuote> cost_quote;
  // wire fills in "executor" when no event was counted, and "mixed" when the events came from
  // different sources.
  std::string usage_source;
};
// The ratio, cost and currency have no OmitEmpty, so the client gets the keys with null when they
// are unset.
TW_JSON_RECORD(TarnwickUsage, TW_JSON_FIELD(total_tokens, "totalTokens"), TW_JSON_FIELD(prompt_tokens, "promptTokens"),
               TW_JSON_FIELD(completion_tokens, "completionTokens"), TW_JSON_FIELD(reasoning_tokens, "reasoningTokens"),
               TW_JSON_FIELD(cache_hit_tokens, "cacheHitTokens"), TW_JSON_FIELD(cache_miss_tokens, "cacheMissTokens"),
               TW_JSON_FIELD(estimated, "estimated", json::OmitEmpty), TW_JSON_FIELD(cache_hit_ratio, "cacheHitRatio"),
               TW_JSON_FIELD(estimated_cost, "estimatedCost"), TW_JSON_FIELD(currency, "currency"),
               TW_JSON_FIELD(cost_complete, "costComplete", json::OmitEmpty),
               TW_JSON_FIELD(display_complete, "displayComplete", json::OmitEmpty),
               TW_JSON_FIELD(display_status, "displayStatus", json::OmitEmpty),
               TW_JSON_FIELD(aggregate_mode, "aggregateMode", json::OmitEmpty),
               TW_JSON_FIELD(original_totals, "originalTotals", json::OmitEmpty),
               TW_JSON_FIELD(cost_quote, "costQuote", json::OmitEmpty), TW_JSON_FIELD(usage_source, "usageSource"));

// The stored form of one accumulator (no quote ledger).
struct persistedUsageAccumulator {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  bool estimated = false;
  // Stored beside priced_events because their equality decides after a reload whether the cost may
  // be shown.
  int64_t events = 0;
  int64_t priced_events = 0;
  double estimated_cost = 0;
  std::string currency;
  std::string source;
  // Unset if nothing was priced. restore also accepts a priced form without it and then infers the
  // value from priced_events and currency.
  std::optional<bool> cost_complete;
};
// Stored sessions are read back by these keys, so renaming one would lose the values already saved
// under the old name.
TW_JSON_RECORD(persistedUsageAccumulator, TW_JSON_FIELD(prompt_tokens, "promptTokens"),
               TW_JSON_FIELD(completion_tokens, "completionTokens"), TW_JSON_FIELD(reasoning_tokens, "reasoningTokens"),
               TW_JSON_FIELD(cache_hit_tokens, "cacheHitTokens"), TW_JSON_FIELD(cache_miss_tokens, "cacheMissTokens"),
               TW_JSON_FIELD(estimated, "estimated", json::OmitEmpty), TW_JSON_FIELD(events, "events"),
               TW_JSON_FIELD(priced_events, "pricedEvents"), TW_JSON_FIELD(estimated_cost, "estimatedCost"),
               TW_JSON_FIELD(currency, "currency", json::OmitEmpty), TW_JSON_FIELD(source, "source", json::OmitEmpty),
               TW_JSON_FIELD(cost_complete, "costComplete", json::OmitEmpty));

// How the last turn ended. finishTurn writes the kinds completed, cancelled, paused and error;
// "none" stands until a turn has ended and again while the next one runs. Only the error kind gets
// a diagnostic there.
struct TarnwickTurnOutcome {
  std::optional<provider::FailureDiagnostic> diagnostic;
  std::string kind = "none";
  std::string reason;
};
TW_JSON_RECORD(TarnwickTurnOutcome, TW_JSON_FIELD(diagnostic, "diagnostic", json::OmitEmpty),
               TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

// The closing text of a turn and whether its result can be looked at. beginTurn empties it, and
// finishTurn sets ready_for_review only for turns that ended as completed.
struct TarnwickFinalReadiness {
  bool ready_for_review = false;
  std::string summary;
  std::vector<std::string> risks;
};
// With AlwaysList an empty risks list is written as [] instead of being left out.
TW_JSON_RECORD(TarnwickFinalReadiness, TW_JSON_FIELD(ready_for_review, "readyForReview"),
               TW_JSON_FIELD(summary, "summary"), TW_JSON_FIELD(risks, "risks", json::AlwaysList));

// A copy of the controller's goal runtime view.
struct TarnwickGoalRuntime {
  int64_t turns_used = 0;
  int64_t tokens_used = 0;
  int64_t requests_used = 0;
  int64_t work_duration_ms = 0;
  int64_t tokens_limit = 0;
  int64_t no_progress_turns = 0;
  std::string last_reason;
  std::string stop_cause;
  int64_t budget_extensions = 0;

  static TarnwickGoalRuntime From(const control::GoalRuntimeView& v) {
    // The values are matched by position, so this order must follow the fields above. Most of them
    // are int64_t, and the compiler would not notice two of those being swapped.
    return {v.turns_used,        v.tokens_used, v.requests_used, v.work_duration_ms, v.tokens_limit,
            v.no_progress_turns, v.last_reason, v.stop_cause,    v.budget_extensions};
  }
};
TW_JSON_RECORD(TarnwickGoalRuntime, TW_JSON_FIELD(turns_used, "turnsUsed"), TW_JSON_FIELD(tokens_used, "tokensUsed"),
               TW_JSON_FIELD(requests_used, "requestsUsed", json::OmitEmpty),
               TW_JSON_FIELD(work_duration_ms, "workDurationMs", json::OmitEmpty),
               TW_JSON_FIELD(tokens_limit, "tokensLimit"), TW_JSON_FIELD(no_progress_turns, "noProgressTurns"),
               TW_JSON_FIELD(last_reason, "lastReason", json::OmitEmpty),
               TW_JSON_FIELD(stop_cause, "stopCause", json::OmitEmpty),
               TW_JSON_FIELD(budget_extensions, "budgetExtensions"));

// Without a runtime or an objective the client gets only the status, as both keys are left out
// when empty.
struct TarnwickStatusGoal {
  std::string status = "none";
  std::string objective;
  std::optional<TarnwickGoalRuntime> runtime;
};
TW_JSON_RECORD(TarnwickStatusGoal, TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(objective, "objective", json::OmitEmpty),
               TW_JSON_FIELD(runtime, "runtime", json::OmitEmpty));

// turn covers the events since the last beginTurn, cumulative those of the whole session,
// including earlier runs restored from storage.
struct TarnwickStatusUsage {
  TarnwickUsage turn;
  TarnwickUsage cumulative;
};
TW_JSON_RECORD(TarnwickStatusUsage, TW_JSON_FIELD(turn, "turn"), TW_JSON_FIELD(cumulative, "cumulative"));

struct TarnwickSessionStatus {
  std::optional<provider::ProtocolRecoveryAction> protocol_recovery;
  // TarnwickStatusUpdate has a schema_version of its own with the same number; the two are
  // separate defaults and do not follow each other.
  int64_t schema_version = 2;
  uint64_t sequence = 0;
  std::string session_id;
  std::string state = "idle";
  std::string model;
  std::string effort = "auto";
  std::string mode = "normal";
  std::string planner_mode = "on";
  TarnwickStatusGoal goal;
  std::string phase = "idle";
  TarnwickTurnOutcome turn_outcome;
  TarnwickFinalReadiness final_readiness;
  SessionSandboxState sandbox;
  TarnwickStatusUsage usage;
};
TW_JSON_RECORD(TarnwickSessionStatus, TW_JSON_FIELD(protocol_recovery, "protocolRecovery", json::OmitEmpty),
               TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(sequence, "sequence"),
               TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(model, "model"),
               TW_JSON_FIELD(effort, "effort"), TW_JSON_FIELD(mode, "mode"), TW_JSON_FIELD(planner_mode, "plannerMode"),
               TW_JSON_FIELD(goal, "goal"), TW_JSON_FIELD(phase, "phase"), TW_JSON_FIELD(turn_outcome, "turnOutcome"),
               TW_JSON_FIELD(final_readiness, "finalReadiness"), TW_JSON_FIELD(sandbox, "sandbox"),
               TW_JSON_FIELD(usage, "usage"));

struct TarnwickStatusUpdate {
  int64_t schema_version = 2;
  uint64_t sequence = 0;
  std::string session_id;
  std::string event;
  TarnwickSessionStatus status;
};
TW_JSON_RECORD(TarnwickStatusUpdate, TW_JSON_FIELD(schema_version, "schemaVersion"),
               TW_JSON_FIELD(sequence, "sequence"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(event, "event"), TW_JSON_FIELD(status, "status"));

// Everything restoreStatusTelemetry needs. The state is stored although a reload always ends in
// idle: a stored "running" is how an interrupted turn is recognised.
struct persistedStatusTelemetry {
  uint64_t sequence = 0;
  std::string state;
  std::string phase;
  TarnwickTurnOutcome turn_outcome;
  TarnwickFinalReadiness final_readiness;
  persistedUsageAccumulator turn_usage;
  persistedUsageAccumulator cumulative;
  std::string goal_override;
};
TW_JSON_RECORD(persistedStatusTelemetry, TW_JSON_FIELD(sequence, "sequence"), TW_JSON_FIELD(state, "state"),
               TW_JSON_FIELD(phase, "phase"), TW_JSON_FIELD(turn_outcome, "turnOutcome"),
               TW_JSON_FIELD(final_readiness, "finalReadiness"), TW_JSON_FIELD(turn_usage, "turnUsage"),
               TW_JSON_FIELD(cumulative, "cumulative"), TW_JSON_FIELD(goal_override, "goalOverride", json::OmitEmpty));

// ---------------------------------------------------------------------------
// Usage.

// Adds up one source of usage events. No lock: its owner's guards it.
class usageAccumulator {
 public:
  // One usage event; without a usage record nothing changes.
  void addQuoted(const provider::Usage* usage, const provider::Pricing* pricing, const billing::CostQuote* quote,
                 std::string_view usage_source);
  // Takes the cost from the ledger if that covers all priced events, else from the running sum if
  // every event was priced, else gives none.
  TarnwickUsage wire() const;
  persistedUsageAccumulator persisted() const;
  // The result has no ledger, so a cost that was priced before the reload comes from the running
  // sum from then on.
  static usageAccumulator restore(const persistedUsageAccumulator& p);

  int64_t events() const { return events_; }
  int64_t pricedEvents() const { return priced_events_; }

 private:
  int64_t prompt_tokens_ = 0;
  int64_t completion_tokens_ = 0;
  int64_t reasoning_tokens_ = 0;
  int64_t cache_hit_tokens_ = 0;
  int64_t cache_miss_tokens_ = 0;
  // Set by an estimated usage record or by any priced event, and not cleared again.
  bool estimated_ = false;
  int64_t events_ = 0;
  // Counts events that had or got a quote; it never exceeds events_ as long as both start from
  // zero.
  int64_t priced_events_ = 0;
  double estimated_cost_ = 0;
  std::string currency_;
  std::string source_;
  // Can go from true to false but not back once the first priced event is in.
  bool cost_complete_ = false;
  // Priced events since this object was made or restored. It is not stored, which lets wire see
  // that the ledger lacks the earlier ones.
  int64_t quote_events_ = 0;
  // Null until the first priced event, and null again after a restore.
  std::shared_ptr<billing::Ledger> ledger_;
};

// ---------------------------------------------------------------------------
// Texts.

// Invalid UTF-8 replaced by U+FFFD, then cut to at most limit bytes at a
// character boundary; a limit below 1 gives "".
std::string clipStatusValue(std::string_view text, int64_t limit);
// Redact, trim, clipStatusValue.
std::string clipStatusText(std::string_view text, int64_t limit);
// RedactCredentials, trim, clipStatusValue.
std::string clipStatusCredentialText(std::string_view text, int64_t limit);
// The error's text as clipStatusCredentialText (an opaque rejection of the
// upstream gets a fixed text); no error gives "".
std::string clipStatusError(const Error& err, int64_t limit);
// Gives one text for each input in the same order, even where one ends up empty. The limit holds
// for each text, not for the list.
std::vector<std::string> redactStatusTexts(const std::vector<std::string>& texts, int64_t limit);
// A missing or blank effort gives "auto"; any other value is trimmed and passed on without a check
// against known names.
std::string normalizeStatusEffort(const std::optional<std::string>& effort);
// The phase of a phase event: its source, else words of its text.
std::string normalizeStatusPhase(std::string_view source, std::string_view text);
// Keeps a known phase exactly as stored and maps anything else by its words to planning,
// implementing or working.
std::string normalizePersistedStatusPhase(std::string_view phase);

// ---------------------------------------------------------------------------
// Telemetry.

class statusTelemetry {
 public:
  // The live state. It can be built freely before it is given to a statusTelemetry; after that it
  // is changed only through mutate.
  struct Fields {
    uint64_t sequence = 0;
    std::string state = "idle";
    std::string phase = "idle";
    TarnwickTurnOutcome turn_outcome;
    TarnwickFinalReadiness final_readiness;
    usageAccumulator turn_usage;
    usageAccumulator cumulative;
    std::string goal_override;
  };
  // A copy that needs no lock: the usage is already in client form, and the texts are redacted and
  // clipped.
  struct Snapshot {
    uint64_t sequence = 0;
    std::string state;
    std::string phase;
    TarnwickTurnOutcome turn_outcome;
    TarnwickFinalReadiness final_readiness;
    TarnwickUsage turn_usage;
    TarnwickUsage cumulative;
    std::string goal_override;
  };
  struct Published {
    // Names the update, "usage" or "phase"; empty when there is nothing to publish.
    std::string event;
    bool publish = false;
  };

  statusTelemetry() = default;
  // Takes the fields as they are, with their sequence and state; restoreStatusTelemetry cleans
  // them up beforehand.
  explicit statusTelemetry(Fields f) : f_(std::move(f)) {}

  // Applies a change and returns the new sequence.
  template <class F>
  uint64_t mutate(F&& change) {
    std::lock_guard<Mutex> l(mu_);
    // Runs with mu_ held, so the change should work on the Fields it is given and not call back
    // into this object.
    change(f_);
    // Raised once for each call, whatever the change did, and under the same lock, so two changes
    // never share a number.
    return ++f_.sequence;
  }
  Published onEvent(const event::Event& e);
  // Call it before the events of a turn: whatever they added to the turn's usage earlier would be
  // thrown away here.
  void beginTurn();
  // Returns the event name of the update.
  std::string finishTurn(const Error& err, bool cancelled, std::string_view goal_status, std::string_view final_text);
  Snapshot snapshot() const;
  persistedStatusTelemetry persisted() const;

 private:
  // Mutable so that the const readers snapshot and persisted can take it as well.
  mutable Mutex mu_{"acp.status.mu", LockRank::kUnranked};
  Fields f_;
};

// A telemetry from its stored form; fresh without one.
std::shared_ptr<statusTelemetry> restoreStatusTelemetry(const std::optional<persistedStatusTelemetry>& stored);

}  // namespace tw::acp
