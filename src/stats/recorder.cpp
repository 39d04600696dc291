/*
 * Passes events to an inner sink and turns those that carry usage or end a turn into records for
 * the directory's dispatcher. NewRecorder ties together the writer, the optional usage manager and
 * the dispatcher. Emit sorts events by kind and hands the needed parts to recordProviderUsage or
 * recordTurnCompletion, which build a record and offer it. Flush then waits first for the
 * dispatcher and afterwards for the catalog.
 */
#include "stats/recorder.h"

#include "base/strings.h"
#include "base/time.h"
#include "billing/quote.h"
#include "event/event.h"
#include "provider/usage.h"
#include "stats/manager.h"
#include "usagecatalog/catalog.h"

namespace tw::stats {

// The clock is kept as a bare pointer, so a clock passed in must outlive the recorder.
Recorder::Recorder(event::SinkPtr inner, Writer writer, std::shared_ptr<recordDispatcher> dispatcher,
                   std::string source, const Clock* clock)
    : AuditForwarder(std::move(inner)),
      writer_(std::move(writer)),
      dispatcher_(std::move(dispatcher)),
      source_(std::move(source)),
      clock_(clock ? clock : &RealClock()) {}

std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source,
                                      const Clock* clock) {
  return NewRecorder(std::move(inner), dir, source, clock, true);
}

std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source,
                                      const Clock* clock, bool open_catalog) {
  Writer w{std::string(TrimSpace(dir)), nullptr};
  // The manager has to be set before dispatcherFor sees the writer, and dispatcherFor has to run
  // before the writer is moved into the recorder below.
  if (open_catalog) w.manager = managerForUsage(w.dir);
  std::shared_ptr<recordDispatcher> d = dispatcherFor(w);
  return std::make_shared<Recorder>(std::move(inner), std::move(w), std::move(d), std::string(TrimSpace(source)),
                                    clock);
}

void Recorder::Emit(event::Event e) {
  // A usage event that only counts requests is recorded but not shown.
  const bool request_only =
      e.kind == event::Kind::kUsage && e.usage && e.usage->total_tokens <= 0 && e.usage->request_count > 0;
  // With 0 tokens and 3 requests the event ends here and the inner sink never sees it. With 0
  // tokens and 0 requests it goes on to the switch, is forwarded, and is then dropped by
  // recordProviderUsage.
  if (request_only) {
    recordProviderUsage(e.model_ref, e.usage.get(), e.cost_quote.get(), e.usage_source, e.team.get());
    return;
  }
  // The fields the records need are taken before the event moves on.
  switch (e.kind) {
    case event::Kind::kUsage: {
      // The shared pointers keep the usage, quote and team alive after the event has been moved
      // into the inner sink.
      std::shared_ptr<const provider::Usage> usage = e.usage;
      std::shared_ptr<const billing::CostQuote> quote = e.cost_quote;
      std::shared_ptr<const event::TeamUsageAttribution> team = e.team;
      std::string model = e.model_ref, usage_source = e.usage_source;
      if (!event::IsNilSink(inner_)) inner_->Emit(std::move(e));
      recordProviderUsage(model, usage.get(), quote.get(), usage_source, team.get());
      return;
    }
    case event::Kind::kGuardianAssessment: {
      std::shared_ptr<const provider::Usage> usage = e.guardian.usage;
      std::shared_ptr<const event::TeamUsageAttribution> team = e.team;
      std::string model = e.model_ref;
      if (!event::IsNilSink(inner_)) inner_->Emit(std::move(e));
      // No quote and no usage source are passed, so the record leaves cost_complete unset and its
      // quote() reports "pricing_missing".
      if (usage) recordProviderUsage(model, usage.get(), nullptr, "", team.get());
      return;
    }
    case event::Kind::kTurnDone:
      if (!event::IsNilSink(inner_)) inner_->Emit(std::move(e));
      recordTurnCompletion();
      return;
    default:
      if (!event::IsNilSink(inner_)) inner_->Emit(std::move(e));
      return;
  }
}

// Works apart from the kTurnDone case in Emit: each of the two calls queues a turn record of its
// own.
void Recorder::RecordTurnCompletion() {
  recordTurnCompletion();
  event::RecordTurnCompletion(inner_);
}

Error Recorder::Flush(const Context& ctx) {
  // The dispatcher comes first because records still in its queue have not reached the catalog
  // yet. If this wait fails, the catalog is not flushed.
  TW_TRY(flushDispatcher(dispatcher_.get(), ctx));
  if (writer_.manager) {
    // The catalog opens in the background, so it can still be null here; there is then nothing to
    // flush and the call succeeds.
    if (std::shared_ptr<usagecatalog::Catalog> cat = writer_.manager->catalog()) return cat->Flush(ctx);
  }
  return {};
}

void Recorder::recordProviderUsage(const std::string& model_ref, const provider::Usage* usage,
                                   const billing::CostQuote* quote, std::string_view usage_source,
                                   const event::TeamUsageAttribution* team) {
  // Looking at the queue first saves building a record that would be dropped. Another thread can
  // fill the queue after this check, so the offer at the end may still fail, and its result is
  // ignored on purpose.
  if (usage == nullptr || dispatcherFull(dispatcher_.get())) return;
  if (usage->total_tokens < 1 && usage->request_count < 1) return;
  record r;
  // Taken when the event arrives, not when the line is written, so a record that waits in the
  // queue past midnight keeps its own day.
  r.ts = LocalNow(*clock_);
  r.model = model_ref;
  r.source = source_;
  r.prompt = usage->prompt_tokens;
  r.completion = usage->completion_tokens;
  r.reasoning = usage->reasoning_tokens;
  r.cache_hit = usage->cache_hit_tokens;
  r.cache_miss = usage->cache_miss_tokens;
  r.total = usage->total_tokens;
  // Usage that reports tokens but no request count stands for one request: 50 tokens with a count
  // of 0 is stored as "requests": 1.
  r.requests = usage->request_count > 0 ? usage->request_count : 1;
  r.usage_source = std::string(TrimSpace(usage_source));
  if (team) {
    r.agent_id = team->agent_id;
    r.group_id = team->group_id;
    r.seat_id = team->seat_id;
  }
  if (quote) {
    r.cost_amount = quote->original.amount;
    r.cost_currency = quote->original.currency;
    r.pricing_fingerprint = quote->pricing_fingerprint;
    r.rate_date = quote->rate_date;
    r.rate_band = quote->rate_band;
    r.rated_at = quote->rated_at;
    r.incomplete_reason = quote->incomplete_reason;
    r.billing_mode = quote->billing_mode;
    r.display_status = quote->display_status;
    r.aggregate_mode = quote->aggregate_mode;
    r.cost_estimated = quote->estimated;
    // Assigning these optionals, even with false, is what marks the record as having had a quote;
    // quote() tests for that.
    r.cost_complete = quote->cost_complete;
    r.display_complete = quote->display_complete;
    r.original_totals.reserve(quote->original_totals.size());
    // Must match the split in record::quote(), which takes the text before the first colon as the
    // currency.
    for (const billing::Money& m : quote->original_totals) r.original_totals.push_back(m.currency + ":" + m.amount);
    if (quote->selected) {
      r.selected_amount = quote->selected->amount;
      r.selected_currency = quote->selected->currency;
    }
    // Only the CNY and USD valuations have a place in the record, and only their amounts are kept;
    // valuations in other currencies are not stored.
    if (auto it = quote->valuations.find("CNY"); it != quote->valuations.end())
      r.valuation_cny = it->second.money.amount;
    if (auto it = quote->valuations.find("USD"); it != quote->valuations.end())
      r.valuation_usd = it->second.money.amount;
  }
  (void)offerRecord(dispatcher_.get(), std::move(r));
}

void Recorder::recordTurnCompletion() {
  if (dispatcherFull(dispatcher_.get())) return;
  record r;
  r.ts = LocalNow(*clock_);
  r.source = source_;
  r.turn = true;
  (void)offerRecord(dispatcher_.get(), std::move(r));
}

}  // namespace tw::stats
