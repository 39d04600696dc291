#pragma once

// A usage ledger: running token counts and costs of a run, a chat tab or a
// protocol session, one entry per model, spender, price and rate date. Quotes
// of one key merge into one entry (currencies that cannot be added are kept in
// buckets), and the total is the aggregation of the entries.
// A ledger has no lock: its owner serialises every call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "billing/quote.h"

namespace tw::billing {

// One entry of a ledger (JSON keys in comments).
struct LedgerEntry {
  std::string key;                  // "key"
  std::string model_ref;            // "modelRef"
  std::string usage_source;         // "usageSource": "executor" when the quote named none
  std::string pricing_fingerprint;  // "pricingFingerprint"
  std::string rate_date;            // "rateDate", omitted when empty
  WallTime occurred_at;             // "occurredAt" (RFC 3339): the latest instant added
  CostQuote quote;                  // "quote": the merged quote
  int64_t prompt_tokens = 0;        // "promptTokens"
  int64_t completion_tokens = 0;    // "completionTokens"
  int64_t total_tokens = 0;         // "totalTokens"
  int64_t cache_hit_tokens = 0;     // "cacheHitTokens"
  int64_t cache_miss_tokens = 0;    // "cacheMissTokens"
  int64_t request_count = 0;        // "requestCount"
};

// Written with its members in the order above; "occurredAt" in RFC 3339 form.
void WriteJson(json::Writer& w, const LedgerEntry& e);
tw::Error ReadJson(const json::Value& v, LedgerEntry& e);

// The key of an entry: the four trimmed parts joined by "|" (always three "|").
std::string LedgerKey(std::string_view model_ref, std::string_view usage_source, std::string_view fingerprint,
                      std::string_view rate_date);

struct Ledger {
  int version = 0;                             // "version": 1 once anything was added
  std::map<std::string, LedgerEntry> entries;  // "entries"

  // Adds one priced call; `at` unset means now on `clock`.
  void Add(const UsageTokens& usage, const CostQuote& quote, std::optional<WallTime> at, Clock& clock = RealClock());
  // The aggregate of all entries for display in `display`.
  CostQuote Total(std::string_view display, Clock& clock = RealClock()) const;
  CostQuote SelectDisplay(std::string_view display, Clock& clock = RealClock()) const { return Total(display, clock); }
  // The entries grouped by usage source; order inside a group is not defined.
  std::map<std::string, std::vector<LedgerEntry>> EntriesBySource() const;
};
TW_JSON_RECORD(Ledger, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(entries, "entries"));

}  // namespace tw::billing
