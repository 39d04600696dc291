/*
 * Adds up token use and cost for a session and moves its status along as events and turns arrive.
 * Changes to a live telemetry go through statusTelemetry::mutate, which edits the shared Fields
 * under one lock and raises the sequence number. A turn runs beginTurn, then onEvent for what
 * happens meanwhile, then finishTurn, which picks the phase and outcome. Usage events feed two
 * accumulators, one cleared by beginTurn and one that runs on. snapshot gives the client form and
 * persisted the stored form, which restoreStatusTelemetry turns back into a live object.
 */
#include "acp/status.h"

#include <cmath>

#include "agent/run_budget.h"
#include "base/strings.h"
#include "billing/money.h"
#include "event/cost_quote.h"
#include "secrets/redact.h"

namespace tw::acp {

// One line here answers each TW_JSON_RECORD in the header, so a new record needs both.
TW_JSON_DEFINE(TarnwickUsage);
TW_JSON_DEFINE(TarnwickGoalRuntime);
TW_JSON_DEFINE(persistedUsageAccumulator);
TW_JSON_DEFINE(TarnwickTurnOutcome);
TW_JSON_DEFINE(TarnwickFinalReadiness);
TW_JSON_DEFINE(TarnwickStatusGoal);
TW_JSON_DEFINE(TarnwickStatusUsage);
TW_JSON_DEFINE(TarnwickSessionStatus);
TW_JSON_DEFINE(TarnwickStatusUpdate);
TW_JSON_DEFINE(persistedStatusTelemetry);

// ---------------------------------------------------------------------------
// usageAccumulator

void usageAccumulator::addQuoted(const provider::Usage* usage, const provider::Pricing* pricing,
                                 const billing::CostQuote* quote, std::string_view usage_source) {
  if (usage == nullptr) return;
  prompt_tokens_ += usage->prompt_tokens;
  completion_tokens_ += usage->completion_tokens;
  reasoning_tokens_ += usage->reasoning_tokens;
  cache_hit_tokens_ += usage->cache_hit_tokens;
  cache_miss_tokens_ += usage->cache_miss_tokens;
  // One estimated event marks the whole sum as estimated; only a fresh accumulator starts without
  // the mark.
  if (usage->estimated) estimated_ = true;
  // Counted before any price is looked at, so an unpriced event leaves events_ ahead of
  // priced_events_, and wire then holds back the running cost.
  events_ += 1;

  std::string source(TrimSpace(usage_source));
  // A blank source counts as the executor, so mixing blank and "executor" events does not make the
  // sum "mixed".
  if (source.empty()) source = "executor";
  if (source_.empty()) {
    source_ = source;
  } else if (source_ != source) {
    // Once mixed it stays mixed, since a source of any other name differs from it too.
    source_ = "mixed";
  }

  std::shared_ptr<const billing::CostQuote> computed;
  // A quote that came with the event wins. Only without one is a quote made from the pricing, by
  // way of a usage event built from copies of both records.
  if (quote == nullptr && pricing != nullptr) {
    event::Event e;
    e.kind = event::Kind::kUsage;
    e.usage = std::make_shared<provider::Usage>(*usage);
    e.pricing = std::make_shared<provider::Pricing>(*pricing);
    e.usage_source = source;
    computed = event::EnsureCostQuote(nullptr, e);
    // computed owns this quote and is declared outside the block, which keeps the raw pointer
    // valid to the end of the method.
    quote = computed.get();
  }
  // The tokens are already counted here; an event with neither quote nor price just stays
  // unpriced.
  if (quote == nullptr) return;

  priced_events_ += 1;
  // Both counters rise together, so they can differ only after restore, which brings back
  // priced_events_ but no ledger entries.
  quote_events_ += 1;
  // A cost worked out from a quote makes the sum an estimate even where the token counts are
  // exact.
  estimated_ = true;
  if (!ledger_) {
    ledger_ = std::make_shared<billing::Ledger>();
    ledger_->version = 1;
  }
  // The cache write counts go only to the ledger; the accumulator keeps no sum of its own for
  // them.
  billing::UsageTokens tokens;
  tokens.prompt_tokens = usage->prompt_tokens;
  tokens.completion_tokens = usage->completion_tokens;
  tokens.cache_hit_tokens = usage->cache_hit_tokens;
  tokens.cache_miss_tokens = usage->cache_miss_tokens;
  tokens.cache_write_tokens = usage->cache_write_tokens;
  tokens.cache_write_billed_tokens = usage->cache_write_billed_tokens;
  tokens.estimated = usage->estimated;
  ledger_->Add(tokens, *quote, std::nullopt);

  if (quote->selected) {
    const std::string code = quote->SelectedCurrencyCode();
    // The first priced event sets the currency and starts cost_complete_ from its quote; later
    // ones can only turn the flag false. After a restore with priced events this branch is not
    // taken, so the stored flag carries on.
    if (priced_events_ == 1) {
      currency_ = code;
      cost_complete_ = quote->complete;
    } else if (currency_ != code) {
      currency_ = code;
    }
    if (!quote->complete) cost_complete_ = false;
    estimated_cost_ += quote->selected->Float64();
  } else if (pricing != nullptr) {
    // With no selected amount the original one is added instead, and the cost counts as incomplete
    // from then on.
    cost_complete_ = false;
    estimated_cost_ += quote->original.Float64();
    if (currency_.empty()) currency_ = billing::NormalizeCurrency(quote->original.currency);
  }
}

TarnwickUsage usageAccumulator::wire() const {
  TarnwickUsage u;
  u.prompt_tokens = prompt_tokens_;
  u.completion_tokens = completion_tokens_;
  u.reasoning_tokens = reasoning_tokens_;
  u.cache_hit_tokens = cache_hit_tokens_;
  u.cache_miss_tokens = cache_miss_tokens_;
  // Reasoning tokens are reported apart and not added: 10 prompt and 5 completion tokens give 15
  // whatever the reasoning count.
  u.total_tokens = prompt_tokens_ + completion_tokens_;
  u.estimated = estimated_;
  u.usage_source = source_.empty() ? "executor" : source_;
  const int64_t cache = cache_hit_tokens_ + cache_miss_tokens_;
  // Without cache tokens the ratio stays unset rather than dividing by zero. With 2 hits and 6
  // misses it is 2 / 8 = 0.25.
  if (cache != 0) u.cache_hit_ratio = static_cast<double>(cache_hit_tokens_) / static_cast<double>(cache);

  // The ledger speaks only when it holds all priced events. After restoring 2 priced events and
  // adding 1 more, priced_events_ is 3 but quote_events_ is 1; the ledger total would miss two, so
  // the running sum below is used.
  if (ledger_ && priced_events_ == quote_events_ && !ledger_->entries.empty()) {
    billing::CostQuote total = ledger_->Total("");
    u.cost_complete = total.cost_complete;
    u.display_complete = total.display_complete;
    u.display_status = total.display_status;
    u.aggregate_mode = total.aggregate_mode;
    u.original_totals = total.original_totals;
    // Infinity and NaN have no form in JSON, so such an amount is left unset, and its currency
    // with it.
    if (total.selected && std::isfinite(total.selected->Float64())) {
      u.estimated_cost = total.selected->Float64();
      u.currency = total.SelectedCurrencyCode();
    }
    u.cost_quote = std::move(total);
    return u;
  }
  // The running sum is shown only if all events had a price. With 3 events and 2 priced there is
  // no cost, since a partial sum would read as the full one.
  if (events_ > 0 && events_ == priced_events_ && !currency_.empty() && std::isfinite(estimated_cost_)) {
    u.estimated_cost = estimated_cost_;
    u.currency = currency_;
    u.cost_complete = cost_complete_;
  }
  return u;
}

// Keeps the running sums but neither the ledger nor quote_events_. A new accumulator field must be
// copied here and in restore if it is to outlive a reload.
persistedUsageAccumulator usageAccumulator::persisted() const {
  persistedUsageAccumulator p;
  p.prompt_tokens = prompt_tokens_;
  p.completion_tokens = completion_tokens_;
  p.reasoning_tokens = reasoning_tokens_;
  p.cache_hit_tokens = cache_hit_tokens_;
  p.cache_miss_tokens = cache_miss_tokens_;
  p.estimated = estimated_;
  p.events = events_;
  p.priced_events = priced_events_;
  p.estimated_cost = estimated_cost_;
  p.currency = currency_;
  p.source = source_;
  // Left unset without priced events, so nothing is claimed about a cost that does not exist.
  if (priced_events_ > 0) p.cost_complete = cost_complete_;
  return p;
}

usageAccumulator usageAccumulator::restore(const persistedUsageAccumulator& p) {
  usageAccumulator a;
  a.prompt_tokens_ = p.prompt_tokens;
  a.completion_tokens_ = p.completion_tokens;
  a.reasoning_tokens_ = p.reasoning_tokens;
  a.cache_hit_tokens_ = p.cache_hit_tokens;
  a.cache_miss_tokens_ = p.cache_miss_tokens;
  a.estimated_ = p.estimated;
  a.events_ = p.events;
  a.priced_events_ = p.priced_events;
  a.estimated_cost_ = p.estimated_cost;
  a.currency_ = p.currency;
  a.source_ = p.source;
  // A stored form without the flag is taken as complete if it has priced events and a currency: 2
  // priced events in USD give true, no priced events give false.
  a.cost_complete_ = p.cost_complete ? *p.cost_complete : (p.priced_events > 0 && !p.currency.empty());
  return a;
}

// ---------------------------------------------------------------------------
// Texts

std::string clipStatusValue(std::string_view text, int64_t limit) {
  if (limit < 1) return "";
  // The replacement comes before the cut because it can lengthen the text: a single bad byte
  // becomes the three bytes of U+FFFD.
  std::string s = ValidUTF8(text) ? std::string(text) : ToValidUTF8(text, "\xEF\xBF\xBD");
  if (s.size() <= static_cast<size_t>(limit)) return s;
  // Reached only when the text is longer than limit, so s[cut] exists. Bytes of the form 10xxxxxx
  // continue a character; while the first dropped byte is one of them the cut moves back, and the
  // character goes as a whole. With limit 16384 and a two-byte character at 16383 and 16384, the
  // cut ends at 16383.
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

std::string clipStatusText(std::string_view text, int64_t limit) {
  // Redaction sees the whole text before the cut; cutting first could leave part of a secret that
  // no longer matches what the redactor looks for.
  return clipStatusValue(TrimSpace(secrets::Redact(text)), limit);
}

std::string clipStatusCredentialText(std::string_view text, int64_t limit) {
  return clipStatusValue(TrimSpace(secrets::RedactCredentials(text)), limit);
}

std::string clipStatusError(const Error& err, int64_t limit) {
  if (!err) return "";
  if (provider::IsOpaqueBadRequest(err)) {
    return clipStatusCredentialText("The upstream rejected the request but did not provide a specific reason.", limit);
  }
  return clipStatusCredentialText(err.Message(), limit);
}

std::vector<std::string> redactStatusTexts(const std::vector<std::string>& texts, int64_t limit) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(clipStatusText(t, limit));
  return out;
}

std::string normalizeStatusEffort(const std::optional<std::string>& effort) {
  if (!effort) return "auto";
  std::string e(TrimSpace(*effort));
  return e.empty() ? "auto" : e;
}

namespace {

// Looks for the words anywhere in the text, whatever their case. Planning is tried first, so
// "planning before executing" gives planning; a text with none of the words gives working.
std::string phaseFromText(std::string_view text) {
  const std::string t = ToLower(TrimSpace(text));
  if (t.find("planning") != std::string::npos) return "planning";
  if (t.find("executing") != std::string::npos || t.find("implementing") != std::string::npos) {
    return "implementing";
  }
  return "working";
}

// These limits are in bytes, not characters, as clipStatusValue counts them.
constexpr int64_t kReasonLimit = 2048;
constexpr int64_t kSummaryLimit = 16384;
constexpr int64_t kRiskLimit = 2048;

}  // namespace

std::string normalizeStatusPhase(std::string_view source, std::string_view text) {
  const std::string_view s = TrimSpace(source);
  // A known source decides before the text is read: planner with the text "EXECUTING" still gives
  // planning. The match is exact, so "Planner" falls through to the text.
  if (s == "planner") return "planning";
  if (s == "executor") return "implementing";
  return phaseFromText(text);
}

std::string normalizePersistedStatusPhase(std::string_view phase) {
  // Phases that a reload keeps as they are. A new phase must be added here, or it comes back as
  // what phaseFromText makes of it, which is working for a name without its words.
  static constexpr std::string_view kKept[] = {"idle",
                                               "error",
                                               "paused",
                                               "working",
                                               "planning",
                                               "starting",
                                               "cancelled",
                                               "completed",
                                               "implementing",
                                               "review_ready",
                                               "waiting_input",
                                               "recovery_paused",
                                               "readiness_paused",
                                               "checking_readiness",
                                               "waiting_permission"};
  const std::string_view p = TrimSpace(phase);
  for (std::string_view k : kKept) {
    if (p == k) return std::string(p);
  }
  // "Planning" is not in the list but still ends as planning here; an empty phase becomes working.
  return phaseFromText(p);
}

// ---------------------------------------------------------------------------
// statusTelemetry

statusTelemetry::Published statusTelemetry::onEvent(const event::Event& e) {
  switch (e.kind) {
    case event::Kind::kUsage:
      // Both sums take the event in one change, so no snapshot shows it in the turn but not in the
      // session. The sequence rises even if the event has no usage record.
      mutate([&](Fields& f) {
        f.turn_usage.addQuoted(e.usage.get(), e.pricing.get(), e.cost_quote.get(), e.usage_source);
        f.cumulative.addQuoted(e.usage.get(), e.pricing.get(), e.cost_quote.get(), e.usage_source);
      });
      return {"usage", true};
    case event::Kind::kPhase:
      mutate([&](Fields& f) { f.phase = normalizeStatusPhase(e.source, e.text.view()); });
      return {"phase", true};
    case event::Kind::kApprovalRequest:
      mutate([](Fields& f) { f.phase = "waiting_permission"; });
      return {"phase", true};
    case event::Kind::kAskRequest:
      mutate([](Fields& f) { f.phase = "waiting_input"; });
      return {"phase", true};
    case event::Kind::kToolDispatch:
      // Moves the phase on, for example from waiting_permission, and raises the sequence, yet
      // tells the caller not to publish; the next snapshot shows it.
      mutate([](Fields& f) { f.phase = "implementing"; });
      return {"", false};
    default:
      // Other kinds touch nothing, so the sequence stays where it is.
      return {"", false};
  }
}

// Clears what belongs to the previous turn in a single change; cumulative and the sequence run on.
void statusTelemetry::beginTurn() {
  mutate([](Fields& f) {
    f.state = "running";
    f.phase = "starting";
    f.turn_outcome = TarnwickTurnOutcome{};
    f.final_readiness = TarnwickFinalReadiness{};
    f.turn_usage = usageAccumulator{};
    f.goal_override.clear();
  });
}

std::string statusTelemetry::finishTurn(const Error& err, bool cancelled, std::string_view goal_status,
                                        std::string_view final_text) {
  std::string name = "completion";
  mutate([&](Fields& f) {
    f.state = "idle";
    f.final_readiness.summary = clipStatusText(final_text, kSummaryLimit);
    f.final_readiness.risks.clear();
    f.goal_override.clear();
    TarnwickTurnOutcome out;
    // The order of the cases matters. Cancelling wins over an error and over a blocked goal, a
    // blocked goal wins over an error, and a run pause, which also arrives as an error, is picked
    // out before the general error case.
    if (cancelled) {
      f.phase = "cancelled";
      out.kind = "cancelled";
      f.goal_override = "cancelled";
    } else if (!err && goal_status == "complete") {
      f.phase = "review_ready";
      out.kind = "completed";
      // This method only ever sets the flag to true, so the other cases rely on beginTurn having
      // cleared it.
      f.final_readiness.ready_for_review = true;
    } else if (!err && (goal_status.empty() || goal_status == "stopped")) {
      f.phase = "completed";
      out.kind = "completed";
      f.final_readiness.ready_for_review = true;
    } else if (goal_status == "blocked") {
      f.phase = "paused";
      out.kind = "paused";
      out.reason = "goal blocked";
      name = "pause";
    } else if (err && agent::InspectRunPause(err).pause) {
      f.phase = "paused";
      out.kind = "paused";
      out.reason = clipStatusError(err, kReasonLimit);
      name = "pause";
    } else if (err) {
      f.phase = "error";
      out.kind = "error";
      out.reason = clipStatusError(err, kReasonLimit);
      out.diagnostic = provider::DiagnoseFailure(err);
      f.goal_override = "failed";
      name = "error";
    } else {
      // Reached without an error when the goal has some other status, such as "running".
      f.phase = "paused";
      out.kind = "paused";
      out.reason = "goal is not complete";
      name = "pause";
    }
    f.turn_outcome = std::move(out);
  });
  return name;
}

statusTelemetry::Snapshot statusTelemetry::snapshot() const {
  // One lock spans the whole copy, so the sequence, phase and usage belong to the same moment.
  std::lock_guard<Mutex> l(mu_);
  Snapshot s;
  s.sequence = f_.sequence;
  s.state = f_.state;
  s.phase = f_.phase;
  s.turn_outcome = f_.turn_outcome;
  // finishTurn has already clipped its error texts; doing it again here also covers Fields handed
  // straight to the constructor.
  s.turn_outcome.reason = clipStatusCredentialText(s.turn_outcome.reason, kReasonLimit);
  s.final_readiness.ready_for_review = f_.final_readiness.ready_for_review;
  s.final_readiness.summary = clipStatusText(f_.final_readiness.summary, kSummaryLimit);
  s.final_readiness.risks = redactStatusTexts(f_.final_readiness.risks, kRiskLimit);
  s.turn_usage = f_.turn_usage.wire();
  s.cumulative = f_.cumulative.wire();
  s.goal_override = f_.goal_override;
  return s;
}

// Reads under the same lock as snapshot and leaves the sequence alone, so saving does not count as
// a change.
persistedStatusTelemetry statusTelemetry::persisted() const {
  std::lock_guard<Mutex> l(mu_);
  persistedStatusTelemetry p;
  p.sequence = f_.sequence;
  p.state = f_.state;
  p.phase = f_.phase;
  p.turn_outcome = f_.turn_outcome;
  p.turn_outcome.reason = clipStatusCredentialText(p.turn_outcome.reason, kReasonLimit);
  p.final_readiness.ready_for_review = f_.final_readiness.ready_for_review;
  p.final_readiness.summary = clipStatusText(f_.final_readiness.summary, kSummaryLimit);
  p.final_readiness.risks = redactStatusTexts(f_.final_readiness.risks, kRiskLimit);
  p.turn_usage = f_.turn_usage.persisted();
  p.cumulative = f_.cumulative.persisted();
  p.goal_override = f_.goal_override;
  return p;
}

std::shared_ptr<statusTelemetry> restoreStatusTelemetry(const std::optional<persistedStatusTelemetry>& stored) {
  if (!stored) return std::make_shared<statusTelemetry>();
  statusTelemetry::Fields f;
  const bool was_running = stored->state == "running";
  f.sequence = stored->sequence;
  // A telemetry that was just loaded has no turn running, whatever the stored state says.
  f.state = "idle";
  f.phase = normalizePersistedStatusPhase(stored->phase);
  f.turn_outcome = stored->turn_outcome;
  f.turn_outcome.reason = clipStatusCredentialText(f.turn_outcome.reason, kReasonLimit);
  if (f.turn_outcome.kind.empty()) f.turn_outcome.kind = "none";
  f.final_readiness.ready_for_review = stored->final_readiness.ready_for_review;
  f.final_readiness.summary = clipStatusText(stored->final_readiness.summary, kSummaryLimit);
  f.final_readiness.risks = redactStatusTexts(stored->final_readiness.risks, kRiskLimit);
  f.turn_usage = usageAccumulator::restore(stored->turn_usage);
  f.cumulative = usageAccumulator::restore(stored->cumulative);
  f.goal_override = stored->goal_override;
  if (was_running) {
    // f is not behind mutate yet, so the sequence is raised by hand: a stored 7 comes back as 8,
    // which marks the interruption as a new status.
    f.sequence += 1;
    // Replaces the phase taken over above; the token sums of the interrupted turn are kept.
    f.phase = "recovery_paused";
    f.turn_outcome = TarnwickTurnOutcome{};
    f.turn_outcome.kind = "paused";
    f.turn_outcome.reason = "previous turn interrupted";
    f.final_readiness.ready_for_review = false;
  }
  return std::make_shared<statusTelemetry>(std::move(f));
}

}  // namespace tw::acp
