/*
 * Keeps the running usage and cost of a ledger and converts its entries to and from JSON. Each
 * added call is normalised, turned into a key and either starts an entry or is merged into the one
 * with that key; the token counts are then added the same way in both cases. Merging keeps one sum
 * while the currencies agree and switches the entry to per-currency buckets when they do not. The
 * total is not stored: it is aggregated from the entries' quotes on each request.
 */
#include "billing/ledger.h"

#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "billing/aggregate.h"

namespace tw::billing {
namespace {

// Per-currency sums of `list` and of q's own amounts, sorted by code.
std::vector<Money> mergeOriginalTotals(const std::vector<Money>& list, const CostQuote& q) {
  // The map merges aliases under one code and also gives the result its order by code.
  std::map<std::string, Amount> sums;
  auto add = [&](const Money& m) {
    std::string code = NormalizeCurrency(m.currency);
    // An amount without a currency code has no bucket to go to and is left out. A new code starts
    // from a default Amount, which is zero.
    if (!code.empty()) sums[code] = sums[code].Add(m.AmountValue());
  };
  for (const Money& m : list) add(m);
  // A quote with buckets may still carry an old single-currency original beside them, so just one
  // of the two is added; taking both would count that money twice.
  if (!q.original_totals.empty()) {
    for (const Money& m : q.original_totals) add(m);
  } else {
    add(q.original);
  }
  std::vector<Money> out;
  out.reserve(sums.size());
  for (const auto& [code, sum] : sums) out.push_back(MoneyOf(sum, code));
  return out;
}

// Overwrites any earlier reason with the mixed-currency one, so MergeQuote must call it before it
// looks at q's own reason.
void MarkBucketed(CostQuote& e) {
  e.cost_complete = true;
  e.display_complete = e.complete = false;
  e.display_status = kDisplayBucketed;
  e.aggregate_mode = kAggregateCurrencyBuckets;
  e.incomplete_reason = kReasonMixedOriginalCurrencies;
}

// Merges q into the entry's quote e; fields not named here keep the values of
// the entry's first quote.
void MergeQuote(CostQuote& e, const CostQuote& q) {
  e.rated_at.clear();
  // Buckets are tested first: once an entry has them, later quotes go into the buckets even if
  // their currency equals that of e.original.
  if (!e.original_totals.empty()) {
    e.original_totals = mergeOriginalTotals(e.original_totals, q);
    MarkBucketed(e);
  } else if (Result<Money> sum = AddMoney(e.original, q.original); sum.ok()) {
    e.original = *std::move(sum);
  } else {
    // The entry keeps its last single-currency Original beside the buckets.
    e.original_totals = mergeOriginalTotals({e.original}, q);
    MarkBucketed(e);
  }
  // The slot is looked up by normalised code, so a valuation under "rmb" is added to the one under
  // "CNY".
  for (const auto& [code, valuation] : q.valuations) {
    std::string k = NormalizeCurrency(code);
    auto it = e.valuations.find(k);
    if (it == e.valuations.end()) {
      e.valuations.emplace(k, valuation);
      continue;
    }
    // If the two currencies cannot be added, the slot keeps its previous money and stale flag.
    if (Result<Money> sum = AddMoney(it->second.money, valuation.money); sum.ok()) {
      it->second.money = *std::move(sum);
      // Staleness sticks: one stale part makes the whole sum stale.
      if (valuation.stale) it->second.stale = true;
    }
  }
  if (q.estimated) e.estimated = true;
  if (!q.complete) {
    e.display_complete = e.complete = false;
    // The first reason is kept; later incomplete quotes do not replace it.
    if (e.incomplete_reason.empty()) e.incomplete_reason = q.incomplete_reason;
  }
  e.cost_complete = e.cost_complete && q.cost_complete;
  // The bucketed status must survive, because q describes a single quote and knows nothing of the
  // entry's buckets.
  if (e.display_status != kDisplayBucketed) e.display_status = q.display_status;
}

}  // namespace

void WriteJson(json::Writer& w, const LedgerEntry& e) {
  w.BeginObject();
  w.Key("key").String(e.key);
  w.Key("modelRef").String(e.model_ref);
  w.Key("usageSource").String(e.usage_source);
  w.Key("pricingFingerprint").String(e.pricing_fingerprint);
  // The one member that may be left out; zero counts and empty strings elsewhere are still
  // written.
  if (!e.rate_date.empty()) w.Key("rateDate").String(e.rate_date);
  w.Key("occurredAt").String(FormatRFC3339Nano(e.occurred_at));
  w.Key("quote").Write(e.quote);
  w.Key("promptTokens").Int(e.prompt_tokens);
  w.Key("completionTokens").Int(e.completion_tokens);
  w.Key("totalTokens").Int(e.total_tokens);
  w.Key("cacheHitTokens").Int(e.cache_hit_tokens);
  w.Key("cacheMissTokens").Int(e.cache_miss_tokens);
  w.Key("requestCount").Int(e.request_count);
  w.EndObject();
}

tw::Error ReadJson(const json::Value& v, LedgerEntry& e) {
  // Null leaves the entry as it was and is not an error.
  if (v.IsNull()) return tw::Error();
  if (!v.IsObject()) return json::TypeMismatch(v, "object");
  // A missing member keeps the field's current value. Fields are filled in place, so after an
  // error those read earlier already hold their new values.
  auto read = [&](std::string_view key, auto& field) -> tw::Error {
    std::optional<json::Value> member = v.Find(key);
    if (!member) return tw::Error();
    return json::UnmarshalValue(*member, field);
  };
  TW_TRY(read("key", e.key));
  TW_TRY(read("modelRef", e.model_ref));
  TW_TRY(read("usageSource", e.usage_source));
  TW_TRY(read("pricingFingerprint", e.pricing_fingerprint));
  TW_TRY(read("rateDate", e.rate_date));
  if (std::optional<json::Value> at = v.Find("occurredAt"); at && !at->IsNull()) {
    if (!at->IsString()) return json::TypeMismatch(*at, "time");
    TW_ASSIGN_OR_RETURN(e.occurred_at, ParseRFC3339(at->AsString()));
  }
  TW_TRY(read("quote", e.quote));
  TW_TRY(read("promptTokens", e.prompt_tokens));
  TW_TRY(read("completionTokens", e.completion_tokens));
  TW_TRY(read("totalTokens", e.total_tokens));
  TW_TRY(read("cacheHitTokens", e.cache_hit_tokens));
  TW_TRY(read("cacheMissTokens", e.cache_miss_tokens));
  TW_TRY(read("requestCount", e.request_count));
  return tw::Error();
}

std::string LedgerKey(std::string_view model_ref, std::string_view usage_source, std::string_view fingerprint,
                      std::string_view rate_date) {
  std::string key(TrimSpace(model_ref));
  // The bar is added even for an empty part, so each part keeps its position: model "m", source
  // "executor", fingerprint "ab" and no date give "m|executor|ab|".
  for (std::string_view part : {usage_source, fingerprint, rate_date}) {
    key += '|';
    key += TrimSpace(part);
  }
  return key;
}

void Ledger::Add(const UsageTokens& usage, const CostQuote& quote, std::optional<WallTime> at, Clock& clock) {
  if (version == 0) version = 1;
  const WallTime t = at ? *at : clock.Now();
  // The key is built from the normalised quote, so that calls differing just in what normalising
  // removes share an entry.
  CostQuote q = NormalizeQuote(quote);
  const std::string source = q.usage_source.empty() ? std::string("executor") : q.usage_source;
  const std::string key = LedgerKey(q.model_ref, source, q.pricing_fingerprint, q.rate_date);

  auto it = entries.find(key);
  if (it == entries.end()) {
    LedgerEntry entry;
    entry.key = key;
    entry.model_ref = q.model_ref;
    entry.usage_source = source;
    entry.pricing_fingerprint = q.pricing_fingerprint;
    entry.rate_date = q.rate_date;
    entry.occurred_at = t;
    // The move comes last, after the other fields have been copied from q.
    entry.quote = std::move(q);
    it = entries.emplace(key, std::move(entry)).first;
  } else {
    MergeQuote(it->second.quote, q);
  }

  LedgerEntry& e = it->second;
  e.prompt_tokens += usage.prompt_tokens;
  e.completion_tokens += usage.completion_tokens;
  e.total_tokens += usage.prompt_tokens + usage.completion_tokens;
  // Without any cache split the whole prompt counts as missed: 100 prompt tokens with 0 hits and 0
  // misses add 100 misses.
  if (usage.cache_hit_tokens + usage.cache_miss_tokens > 0) {
    e.cache_hit_tokens += usage.cache_hit_tokens;
    e.cache_miss_tokens += usage.cache_miss_tokens;
  } else {
    e.cache_miss_tokens += usage.prompt_tokens;
  }
  e.request_count += 1;
  // Calls may be added out of order, so an older instant must not move the time back.
  if (t > e.occurred_at) e.occurred_at = t;
}

CostQuote Ledger::Total(std::string_view display, Clock& clock) const {
  std::vector<const LedgerEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, entry] : entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const LedgerEntry* a, const LedgerEntry* b) {
    // Entries that compare equal here, such as two prices of one model, keep the map's key order
    // because the sort is stable; the aggregation thus sees the quotes in a repeatable order.
    return a->quote.model_ref + a->quote.usage_source < b->quote.model_ref + b->quote.usage_source;
  });
  std::vector<CostQuote> quotes;
  quotes.reserve(sorted.size());
  for (const LedgerEntry* e : sorted) quotes.push_back(e->quote);
  return AggregateQuotes(quotes, display, clock);
}

std::map<std::string, std::vector<LedgerEntry>> Ledger::EntriesBySource() const {
  std::map<std::string, std::vector<LedgerEntry>> out;
  // Grouping uses the entry's own source, which holds "executor" when the quote named none.
  for (const auto& [key, entry] : entries) out[entry.usage_source].push_back(entry);
  return out;
}

TW_JSON_DEFINE(Ledger);

}  // namespace tw::billing
