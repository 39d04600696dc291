#pragma once

// Cost quotes: the priced usage of one model call, or after aggregation of
// many. A quote holds the cost in its rate card's currency, the same cost in
// other currencies where the official catalogue allows it (no exchange rates
// are ever applied), the money shown to the user and how complete each fact
// is. Pure functions; a quote is a plain value, copied by every selector.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "billing/catalog.h"
#include "billing/money.h"

namespace tw::billing {

// Valuation bases and sources.
inline constexpr std::string_view kBasisIdentity = "identity";
inline constexpr std::string_view kBasisOfficialTable = "official_table";
inline constexpr std::string_view kSourceRateCard = "rate_card";
inline constexpr std::string_view kSourceAggregate = "aggregate";

// Display statuses.
inline constexpr std::string_view kDisplayMatched = "matched";
inline constexpr std::string_view kDisplayFallbackOriginal = "fallback_original";
inline constexpr std::string_view kDisplayBucketed = "bucketed";
inline constexpr std::string_view kDisplayUnavailable = "unavailable";

// Aggregate modes.
inline constexpr std::string_view kAggregateSingleCurrency = "single_currency";
inline constexpr std::string_view kAggregateCommonValuation = "common_valuation";
inline constexpr std::string_view kAggregateCurrencyBuckets = "currency_buckets";

// Incomplete reasons.
inline constexpr std::string_view kReasonMissingPriceOrUsage = "missing_price_or_usage";
inline constexpr std::string_view kReasonDisplayUnavailable = "display_unavailable";
inline constexpr std::string_view kReasonNoPrice = "no_price";
inline constexpr std::string_view kReasonUsageUnknown = "usage_unknown";
inline constexpr std::string_view kReasonNoUsage = "no_usage";
inline constexpr std::string_view kReasonIncompleteCostFact = "incomplete_cost_fact";
inline constexpr std::string_view kReasonCurrencyBuckets = "currency_buckets";
inline constexpr std::string_view kReasonMixedOriginalCurrencies = "mixed_original_currencies";

// The token counts of one call.
struct UsageTokens {
  int64_t prompt_tokens = 0;             // all input tokens
  int64_t completion_tokens = 0;         // output tokens
  int64_t cache_hit_tokens = 0;          // input served from the prompt cache
  int64_t cache_miss_tokens = 0;         // input not served from it, when reported
  int64_t cache_write_tokens = 0;        // input written into the cache
  double cache_write_billed_tokens = 0;  // what cache writes are billed as; 0 when not reported
  bool estimated = false;                // the program's estimate, not the provider's report
};

// The currency the user wants to see.
struct DisplayRequest {
  std::string currency;  // JSON "currency", omitted when empty
  std::string source;    // JSON "source", omitted when empty: "explicit" or "auto"

  std::string NormalizedCurrency() const { return NormalizeCurrency(currency); }
};

TW_JSON_RECORD(DisplayRequest, TW_JSON_FIELD(currency, "currency", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty));

// Where a model's prices come from, as the configuration knows it.
struct PricingContext {
  std::string provider_kind;
  std::string model_id;
  std::string billing_mode;
  std::string schedule_id;
  std::string catalog_source;
};

// Everything BuildQuote needs.
struct QuoteInput {
  UsageTokens usage;
  RateCard rates;                       // configured prices per million tokens
  std::optional<WallTime> occurred_at;  // unset means now
  DisplayRequest display;
  std::string billing_mode;         // "payg" when empty
  std::string model_ref;            // as the user selected it, e.g. provider/model
  std::string usage_source;         // the part of the system that spent the tokens
  std::string catalog_source;       // where the rate card came from
  std::string pricing_fingerprint;  // of the rate card, when the caller has one
  std::string schedule_id;          // price schedule of the model, if any
  std::string provider_kind;        // catalogue identity, when known
  std::string model_id;
};

// An exchange-rate record carried unchanged inside a stored valuation; quote
// building never creates one.
struct RateSnapshot {
  std::string base;    // "base"
  std::string quote;   // "quote"
  double rate = 0;     // "rate"
  std::string source;  // "source"
  std::string as_of;   // "asOf"
  bool stale = false;  // "stale", omitted when false

  bool operator==(const RateSnapshot&) const = default;
};

TW_JSON_RECORD(RateSnapshot, TW_JSON_FIELD(base, "base"), TW_JSON_FIELD(quote, "quote"), TW_JSON_FIELD(rate, "rate"),
               TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(as_of, "asOf"),
               TW_JSON_FIELD(stale, "stale", json::OmitEmpty));

// The cost expressed in one currency.
struct Valuation {
  Money money;                       // "money"
  std::string basis;                 // "basis": "identity" or "official_table"
  std::string source;                // "source"
  std::string as_of;                 // "asOf": YYYY-MM-DD (UTC)
  std::optional<RateSnapshot> rate;  // "rateSnapshot", omitted when absent
  bool stale = false;                // "stale", omitted when false

  bool operator==(const Valuation&) const = default;
};

TW_JSON_RECORD(Valuation, TW_JSON_FIELD(money, "money"), TW_JSON_FIELD(basis, "basis"), TW_JSON_FIELD(source, "source"),
               TW_JSON_FIELD(as_of, "asOf"), TW_JSON_FIELD(rate, "rateSnapshot", json::OmitEmpty),
               TW_JSON_FIELD(stale, "stale", json::OmitEmpty));

// The priced usage of one call or of many, with its JSON keys in comments.
struct CostQuote {
  Money original;                               // "original"
  std::vector<Money> original_totals;           // "originalTotals", omitted when empty; sorted by code
  std::map<std::string, Valuation> valuations;  // "valuations", omitted when empty; keyed by code
  std::optional<Money> selected;                // "selected", omitted when absent
  std::string billing_mode;                     // "billingMode"
  bool estimated = false;                       // "estimated"
  bool cost_complete = false;                   // "costComplete"
  bool display_complete = false;                // "displayComplete"
  bool complete = false;                        // "complete"
  std::string display_status;                   // "displayStatus"
  std::string aggregate_mode;                   // "aggregateMode"
  std::string model_ref;                        // "modelRef"
  std::string usage_source;                     // "usageSource"
  std::string pricing_fingerprint;              // "pricingFingerprint"
  std::string rate_date;                        // "rateDate": kept and compared, never set by building
  std::string rate_band;                        // "rateBand": "peak", "off_peak" or "mixed"
  std::string rated_at;                         // "ratedAt": RFC 3339 UTC of a scheduled resolution
  std::string incomplete_reason;                // "incompleteReason"
  std::string catalog_source;                   // "catalogSource"

  // The money in `currency`: Original for no currency or its own currency, a
  // valuation otherwise; nothing when the quote cannot show that currency.
  std::optional<Money> SelectForDisplay(std::string_view currency) const;
  // A copy with Selected and completeness set for `currency`.
  CostQuote WithSelected(std::string_view currency) const;
  // The shown amount (Selected, else Original) as a float.
  double SelectedCostFloat() const;
  // Symbol and code of the shown currency (Selected's, else Original's).
  std::string SelectedCurrencySymbol() const;
  std::string SelectedCurrencyCode() const;

  bool operator==(const CostQuote&) const = default;
};

TW_JSON_RECORD(
    CostQuote, TW_JSON_FIELD(original, "original"), TW_JSON_FIELD(original_totals, "originalTotals", json::OmitEmpty),
    TW_JSON_FIELD(valuations, "valuations", json::OmitEmpty), TW_JSON_FIELD(selected, "selected", json::OmitEmpty),
    TW_JSON_FIELD(billing_mode, "billingMode", json::OmitEmpty), TW_JSON_FIELD(estimated, "estimated"),
    TW_JSON_FIELD(cost_complete, "costComplete"), TW_JSON_FIELD(display_complete, "displayComplete"),
    TW_JSON_FIELD(complete, "complete"), TW_JSON_FIELD(display_status, "displayStatus", json::OmitEmpty),
    TW_JSON_FIELD(aggregate_mode, "aggregateMode", json::OmitEmpty),
    TW_JSON_FIELD(model_ref, "modelRef", json::OmitEmpty), TW_JSON_FIELD(usage_source, "usageSource", json::OmitEmpty),
    TW_JSON_FIELD(pricing_fingerprint, "pricingFingerprint", json::OmitEmpty),
    TW_JSON_FIELD(rate_date, "rateDate", json::OmitEmpty), TW_JSON_FIELD(rate_band, "rateBand", json::OmitEmpty),
    TW_JSON_FIELD(rated_at, "ratedAt", json::OmitEmpty),
    TW_JSON_FIELD(incomplete_reason, "incompleteReason", json::OmitEmpty),
    TW_JSON_FIELD(catalog_source, "catalogSource", json::OmitEmpty));

// The cost of `usage` at `rates`: uncached input (with cache writes billed at
// the input price) plus cache hits plus output, converted once to an Amount.
Amount OriginalCostAmount(const RateCard& rates, const UsageTokens& usage);

// Prices one call. Never fails: missing usage gives an "unavailable" quote and
// a rate card without currency is taken as CNY. `clock` gives the instant when
// the input has none.
CostQuote BuildQuote(const QuoteInput& input, Clock& clock = RealClock());

// Brings a stored quote (which may carry only "complete") to the current rules;
// used before quotes are added up.
CostQuote NormalizeQuote(CostQuote quote);

// Whether the quote's cost facts are complete.
bool quoteHasCompleteCostFact(const CostQuote& quote);

// The first text that is non-empty after trimming, trimmed; "" when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace tw::billing
