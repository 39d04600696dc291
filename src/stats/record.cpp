#include "stats/record.h"

#include "base/json.h"
#include "billing/quote.h"

namespace tw::stats {

namespace {

void text(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
void count(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void flag(json::Writer& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}

Error wrongType(std::string_view key) {
  return Errorf("usage record: %s has the wrong type", key);
}

}  // namespace

std::string EncodeRecord(const record& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("ts").String(r.ts.FormatRFC3339Nano());
  text(w, "model", r.model);
  text(w, "source", r.source);
  count(w, "prompt", r.prompt);
  count(w, "completion", r.completion);
  count(w, "reasoning", r.reasoning);
  count(w, "cache_hit", r.cache_hit);
  count(w, "cache_miss", r.cache_miss);
  count(w, "total", r.total);
  count(w, "requests", r.requests);
  flag(w, "turn", r.turn);
  text(w, "agent_id", r.agent_id);
  text(w, "group_id", r.group_id);
  text(w, "seat_id", r.seat_id);
  text(w, "usage_source", r.usage_source);
  text(w, "cost_amount", r.cost_amount);
  text(w, "cost_currency", r.cost_currency);
  text(w, "selected_amount", r.selected_amount);
  text(w, "selected_currency", r.selected_currency);
  if (r.cost_complete) w.Key("cost_complete").Bool(*r.cost_complete);
  if (r.display_complete) w.Key("display_complete").Bool(*r.display_complete);
  text(w, "display_status", r.display_status);
  text(w, "aggregate_mode", r.aggregate_mode);
  if (!r.original_totals.empty()) {
    w.Key("original_totals").BeginArray();
    for (const std::string& t : r.original_totals) w.String(t);
    w.EndArray();
  }
  flag(w, "cost_estimated", r.cost_estimated);
  text(w, "pricing_fingerprint", r.pricing_fingerprint);
  text(w, "rate_date", r.rate_date);
  text(w, "rate_band", r.rate_band);
  text(w, "rated_at", r.rated_at);
  text(w, "incomplete_reason", r.incomplete_reason);
  text(w, "billing_mode", r.billing_mode);
  text(w, "valuation_cny", r.valuation_cny);
  text(w, "valuation_usd", r.valuation_usd);
  w.EndObject();
  return w.Take();
}

Result<record> DecodeRecord(std::string_view line) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(line));
  if (!v.IsObject()) return Error::New("usage record: not a JSON object");
  record r;
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view k = v.KeyAt(i);
    const json::Value m = v.ValueAt(i);
    // null leaves a member as it is, as for every JSON record of the system.
    if (m.IsNull()) continue;
    auto str = [&](std::string& out) -> Error {
      if (!m.IsString()) return wrongType(k);
      out = std::string(m.AsString());
      return {};
    };
    auto num = [&](int64_t& out) -> Error {
      if (!m.IsNumber()) return wrongType(k);
      Result<int64_t> x = m.AsInt64();
      if (!x.ok()) return wrongType(k);
      out = *x;
      return {};
    };
    auto boolean = [&](bool& out) -> Error {
      if (!m.IsBool()) return wrongType(k);
      out = m.AsBool();
      return {};
    };
    Error err;
    if (k == "ts") {
      if (!m.IsString()) return wrongType(k);
      Result<Time> t = Time::ParseRFC3339(m.AsString());
      if (!t.ok()) return t.error();
      r.ts = *t;
    } else if (k == "model") {
      err = str(r.model);
    } else if (k == "source") {
      err = str(r.source);
    } else if (k == "prompt") {
      err = num(r.prompt);
    } else if (k == "completion") {
      err = num(r.completion);
    } else if (k == "reasoning") {
      err = num(r.reasoning);
    } else if (k == "cache_hit") {
      err = num(r.cache_hit);
    } else if (k == "cache_miss") {
      err = num(r.cache_miss);
    } else if (k == "total") {
      err = num(r.total);
    } else if (k == "requests") {
      err = num(r.requests);
    } else if (k == "turn") {
      err = boolean(r.turn);
    } else if (k == "agent_id") {
      err = str(r.agent_id);
    } else if (k == "group_id") {
      err = str(r.group_id);
    } else if (k == "seat_id") {
      err = str(r.seat_id);
    } else if (k == "usage_source") {
      err = str(r.usage_source);
    } else if (k == "cost_amount") {
      err = str(r.cost_amount);
    } else if (k == "cost_currency") {
      err = str(r.cost_currency);
    } else if (k == "selected_amount") {
      err = str(r.selected_amount);
    } else if (k == "selected_currency") {
      err = str(r.selected_currency);
    } else if (k == "cost_complete") {
      bool b = false;
      err = boolean(b);
      r.cost_complete = b;
    } else if (k == "display_complete") {
      bool b = false;
      err = boolean(b);
      r.display_complete = b;
    } else if (k == "display_status") {
      err = str(r.display_status);
    } else if (k == "aggregate_mode") {
      err = str(r.aggregate_mode);
    } else if (k == "original_totals") {
      if (!m.IsArray()) return wrongType(k);
      r.original_totals.clear();
      for (size_t j = 0; j < m.size(); ++j) {
        json::Value e = m.At(j);
        if (!e.IsString()) return wrongType(k);
        r.original_totals.emplace_back(e.AsString());
      }
    } else if (k == "cost_estimated") {
      err = boolean(r.cost_estimated);
    } else if (k == "pricing_fingerprint") {
      err = str(r.pricing_fingerprint);
    } else if (k == "rate_date") {
      err = str(r.rate_date);
    } else if (k == "rate_band") {
      err = str(r.rate_band);
    } else if (k == "rated_at") {
      err = str(r.rated_at);
    } else if (k == "incomplete_reason") {
      err = str(r.incomplete_reason);
    } else if (k == "billing_mode") {
      err = str(r.billing_mode);
    } else if (k == "valuation_cny") {
      err = str(r.valuation_cny);
    } else if (k == "valuation_usd") {
      err = str(r.valuation_usd);
    }
    if (err) return err;
  }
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
  if (display_complete) q.display_complete = q.complete = *display_complete;
  if (!cost_complete) {
    q.incomplete_reason = "pricing_missing";
    q.estimated = true;
  }
  if (!selected_currency.empty()) q.selected = billing::Money{selected_amount, selected_currency};
  for (const std::string& t : original_totals) {
    size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    q.original_totals.push_back(billing::Money{t.substr(colon + 1), t.substr(0, colon)});
  }
  if (!valuation_cny.empty()) {
    billing::Valuation v;
    v.money = billing::Money{valuation_cny, "CNY"};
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
