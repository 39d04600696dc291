/*
 * Turns usage records into JSON lines and back, and rebuilds a billing quote from a record's flat
 * cost fields. The field table drives both directions: EncodeRecord writes through it and
 * DecodeRecord reads through it, with the two stamp functions handling the time. quote() works on
 * the members alone, so it gives the same answer for a record just built and for one read from a
 * line.
 */
#include "stats/record.h"

#include "base/json.h"
#include "billing/quote.h"

namespace tw::stats {

// The order of this table is the order of the keys in the line, and the tests compare whole lines
// byte for byte. For the two optional flags, OmitEmpty leaves out an unset value but still writes
// a stored false.
TW_JSON_FIELDS(record, TW_JSON_FIELD(ts, "ts"), TW_JSON_FIELD(model, "model", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(prompt, "prompt", json::OmitEmpty),
               TW_JSON_FIELD(completion, "completion", json::OmitEmpty),
               TW_JSON_FIELD(reasoning, "reasoning", json::OmitEmpty),
               TW_JSON_FIELD(cache_hit, "cache_hit", json::OmitEmpty),
               TW_JSON_FIELD(cache_miss, "cache_miss", json::OmitEmpty), TW_JSON_FIELD(total, "total", json::OmitEmpty),
               TW_JSON_FIELD(requests, "requests", json::OmitEmpty), TW_JSON_FIELD(turn, "turn", json::OmitEmpty),
               TW_JSON_FIELD(agent_id, "agent_id", json::OmitEmpty),
               TW_JSON_FIELD(group_id, "group_id", json::OmitEmpty), TW_JSON_FIELD(seat_id, "seat_id", json::OmitEmpty),
               TW_JSON_FIELD(usage_source, "usage_source", json::OmitEmpty),
               TW_JSON_FIELD(cost_amount, "cost_amount", json::OmitEmpty),
               TW_JSON_FIELD(cost_currency, "cost_currency", json::OmitEmpty),
               TW_JSON_FIELD(selected_amount, "selected_amount", json::OmitEmpty),
               TW_JSON_FIELD(selected_currency, "selected_currency", json::OmitEmpty),
               TW_JSON_FIELD(cost_complete, "cost_complete", json::OmitEmpty),
               TW_JSON_FIELD(display_complete, "display_complete", json::OmitEmpty),
               TW_JSON_FIELD(display_status, "display_status", json::OmitEmpty),
               TW_JSON_FIELD(aggregate_mode, "aggregate_mode", json::OmitEmpty),
               TW_JSON_FIELD(original_totals, "original_totals", json::OmitEmpty),
               TW_JSON_FIELD(cost_estimated, "cost_estimated", json::OmitEmpty),
               TW_JSON_FIELD(pricing_fingerprint, "pricing_fingerprint", json::OmitEmpty),
               TW_JSON_FIELD(rate_date, "rate_date", json::OmitEmpty),
               TW_JSON_FIELD(rate_band, "rate_band", json::OmitEmpty),
               TW_JSON_FIELD(rated_at, "rated_at", json::OmitEmpty),
               TW_JSON_FIELD(incomplete_reason, "incomplete_reason", json::OmitEmpty),
               TW_JSON_FIELD(billing_mode, "billing_mode", json::OmitEmpty),
               TW_JSON_FIELD(valuation_cny, "valuation_cny", json::OmitEmpty),
               TW_JSON_FIELD(valuation_usd, "valuation_usd", json::OmitEmpty));

void WriteJson(json::Writer& w, const stamp& t) {
  w.String(t.FormatRFC3339Nano());
}

// A null leaves t as it was and counts as success, like a missing key. On a parse error the
// function returns before the assignment, so t is unchanged then too.
Error ReadJson(const json::Value& v, stamp& t) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  TW_ASSIGN_OR_RETURN(Time parsed, Time::ParseRFC3339(v.AsString()));
  t = parsed;
  return {};
}

std::string EncodeRecord(const record& r) {
  json::Writer w;
  w.Write(r);
  return w.Take();
}

Result<record> DecodeRecord(std::string_view line) {
  // Starts from the default values, which is what makes a key missing from the line read as zero,
  // empty or unset.
  record r;
  TW_TRY(json::UnmarshalInto(line, r));
  return r;
}

billing::CostQuote record::quote() const {
  billing::CostQuote q;
  q.original = billing::Money{cost_amount, cost_currency};
  q.estimated = cost_estimated;
  q.incomplete_reason = incomplete_reason;
  q.billing_mode = billing_mode;
  q.display_status = display_status;
  q.aggregate_mode = aggregate_mode;
  q.pricing_fingerprint = pricing_fingerprint;
  q.rate_date = rate_date;
  q.rate_band = rate_band;
  q.rated_at = rated_at;
  q.model_ref = model;
  q.usage_source = usage_source;
  if (cost_complete) q.cost_complete = *cost_complete;
  // The record stores one flag for both members of the quote, so complete and display_complete
  // come back equal.
  if (display_complete) q.display_complete = q.complete = *display_complete;
  // An unset cost_complete marks a record made without a quote. This must stay below the copies
  // above, because it replaces the stored reason and estimated flag.
  if (!cost_complete) {
    q.incomplete_reason = "pricing_missing";
    q.estimated = true;
  }
  // The currency decides whether a selected amount exists; an amount stored without one is
  // ignored.
  if (!selected_currency.empty()) q.selected = billing::Money{selected_amount, selected_currency};
  for (const std::string& t : original_totals) {
    // Splits at the first colon: "USD:0.5" gives currency "USD" and amount "0.5". An entry without
    // a colon is skipped and the rest are still read.
    size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    q.original_totals.push_back(billing::Money{t.substr(colon + 1), t.substr(0, colon)});
  }
  if (!valuation_cny.empty()) {
    billing::Valuation v;
    v.money = billing::Money{valuation_cny, "CNY"};
    // A record keeps no date of its own for a valuation, so the rate date of the quote stands in
    // for both currencies.
    v.as_of = rate_date;
    q.valuations["CNY"] = v;
  }
  if (!valuation_usd.empty()) {
    billing::Valuation v;
    v.money = billing::Money{valuation_usd, "USD"};
    v.as_of = rate_date;
    q.valuations["USD"] = v;
  }
  return q;
}

}  // namespace tw::stats
