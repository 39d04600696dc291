/*
 * Prices the token usage of a model call and decides which money to show for it. BuildQuote runs a
 * short-lived state object that settles currency, time and catalogue identity, swaps in scheduled
 * prices where they apply, computes the original cost, and then reprices the same usage from
 * matching official tables in other currencies. Display selection comes last because it reads the
 * valuations gathered before it. The CostQuote methods later choose among those stored valuations
 * without pricing again, and NormalizeQuote makes the status fields of a stored quote consistent.
 */
#include "billing/quote.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/strings.h"
#include "base/time.h"

namespace tw::billing {
namespace {

using namespace std::chrono;

// The calendar date of t in UTC, YYYY-MM-DD.
std::string UTCDate(WallTime t) {
  // Floor rounds towards the past, so an instant before 1970 keeps its own date: one hour before
  // the epoch is 1969-12-31, where truncation would give 1970-01-01.
  year_month_day ymd{floor<days>(t)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The key for catalogue lookups. The provider is held in lower case, while the model keeps the
// caller's case.
struct QuoteCatalogIdentity {
  std::string provider;
  std::string model;
};

// An explicit model_id wins, and model_ref is then not consulted at all. Otherwise the reference
// is split at its last slash: with no provider_kind, "Proxy/deepseek/chat-a" gives model "chat-a"
// and provider "proxy/deepseek", which the vendor loop then reduces to "deepseek".
QuoteCatalogIdentity resolveCatalogIdentity(const QuoteInput& in) {
  QuoteCatalogIdentity id{ToLower(TrimSpace(in.provider_kind)), std::string(TrimSpace(in.model_id))};
  if (id.model.empty()) {
    std::string_view ref = TrimSpace(in.model_ref);
    size_t slash = ref.rfind('/');
    // A reference that ends in a slash has no model part after it, so it is kept whole as the
    // model.
    if (slash != std::string_view::npos && slash + 1 < ref.size()) {
      id.model = std::string(ref.substr(slash + 1));
      if (id.provider.empty()) id.provider = ToLower(ref.substr(0, slash));
    } else {
      id.model = std::string(ref);
    }
  }
  // A substring is enough, so a provider such as "my-deepseek-proxy" is looked up under the plain
  // vendor name. The first vendor in the list that matches wins.
  for (std::string_view vendor : {"deepseek", "longcat", "mimo"}) {
    if (Contains(id.provider, vendor)) {
      id.provider = std::string(vendor);
      break;
    }
  }
  // Last resort when neither the input nor the reference named a provider. The prefixes are
  // case-sensitive because the model text was not lower-cased.
  if (id.provider.empty()) {
    if (HasPrefix(id.model, "deepseek")) {
      id.provider = "deepseek";
    } else if (HasPrefix(id.model, "LongCat") || HasPrefix(id.model, "longcat")) {
      id.provider = "longcat";
    } else if (HasPrefix(id.model, "mimo")) {
      id.provider = "mimo";
    }
  }
  return id;
}

// Exact equality without tolerance: a card that differs in any one of the three prices does not
// count as the official one.
bool SamePrices(const CatalogEntry& row, const RateCard& rates) {
  return row.cache_hit == rates.cache_hit && row.input == rates.input && row.output == rates.output;
}

// The state of one BuildQuote call.
class QuoteBuildState {
 public:
  // Keeps a reference to the input, which must outlive this object. The CNY default goes into
  // currency_ only; rates_.currency keeps the configured text, and catalogue matching tries both.
  QuoteBuildState(const QuoteInput& in, Clock& clock) : in_(in), rates_(in.rates) {
    currency_ = NormalizeCurrency(rates_.currency);
    if (currency_.empty()) currency_ = "CNY";
    std::string_view mode = TrimSpace(in.billing_mode);
    billing_mode_ = mode.empty() ? std::string(kBillingModePayg) : std::string(mode);
    // Read once, so the rate band, the catalogue lookups and the date stamps all refer to the same
    // instant.
    at_ = in.occurred_at ? *in.occurred_at : clock.Now();
    id_ = resolveCatalogIdentity(in);
    scheduled_ = !TrimSpace(in.schedule_id).empty();
  }

  // Call once per object, since the finished quote is moved out at the end. The steps depend on
  // their order: prices are settled before cost and fingerprint, and the catalogue match precedes
  // the other currencies.
  CostQuote Build(Clock& clock) {
    // Configured prices equal to an official peak price are priced at the
    // band in force at the moment of use.
    bool rescheduled = false;
    if (MatchesOfficialPeakAnchor(id_.provider, id_.model, rates_.currency, billing_mode_, rates_)) {
      if (auto r = ResolveScheduledRate(id_.provider, id_.model, rates_.currency, billing_mode_, in_.schedule_id, at_,
                                        clock)) {
        // From here on the scheduled prices replace the configured ones, so the cost, the
        // fingerprint and the catalogue comparison all use them.
        rates_ = r->rates;
        q_.rate_band = r->band;
        q_.rated_at = FormatRFC3339Nano(at_);
        rescheduled = true;
      }
    }
    std::string fingerprint(TrimSpace(in_.pricing_fingerprint));
    // A fingerprint supplied by the caller describes the configured prices, so it no longer fits
    // once they have been replaced.
    if (fingerprint.empty() || rescheduled) {
      fingerprint = PricingFingerprint(rates_.currency, rates_.cache_hit, rates_.input, rates_.output);
    }

    q_.original = MoneyOf(OriginalCostAmount(rates_, in_.usage), currency_);
    // Starts as complete and matched; the steps below can only withdraw these flags.
    q_.estimated = q_.cost_complete = q_.display_complete = q_.complete = true;
    q_.display_status = kDisplayMatched;
    q_.aggregate_mode = kAggregateSingleCurrency;
    q_.billing_mode = billing_mode_;
    q_.model_ref = TrimSpace(in_.model_ref);
    q_.usage_source = TrimSpace(in_.usage_source);
    q_.catalog_source = TrimSpace(in_.catalog_source);
    q_.pricing_fingerprint = fingerprint;
    // The quote's own currency is entered as a valuation too, so asking to see that currency
    // succeeds by the same map lookup as any other.
    q_.valuations[currency_] = Valuation{q_.original,
                                         std::string(kBasisIdentity),
                                         firstNonEmpty({in_.catalog_source, kSourceRateCard}),
                                         UTCDate(at_),
                                         std::nullopt,
                                         false};

    const UsageTokens& u = in_.usage;
    // One positive count is enough to make the usage known. The negated comparison also treats a
    // NaN billed count as absent.
    if (u.prompt_tokens <= 0 && u.completion_tokens <= 0 && u.cache_hit_tokens <= 0 && u.cache_miss_tokens <= 0 &&
        u.cache_write_tokens <= 0 && !(u.cache_write_billed_tokens > 0)) {
      q_.cost_complete = q_.display_complete = q_.complete = false;
      q_.display_status = kDisplayUnavailable;
      if (q_.incomplete_reason.empty()) q_.incomplete_reason = kReasonMissingPriceOrUsage;
    }

    matchOfficialCatalog();
    // A CNY quote tries USD alone, while a EUR quote tries both. A failure is noted per currency
    // and matters only if the user asks for that currency.
    for (std::string_view k : {"CNY", "USD"}) {
      if (k == currency_) continue;
      if (!addOfficialValuation(k)) reasons_[std::string(k)] = kReasonDisplayUnavailable;
    }
    selectDisplay();
    return std::move(q_);
  }

 private:
  // A scheduled rate card is looked up in the quote's currency; an
  // unscheduled one in `currency`.
  std::optional<CatalogEntry> Match(std::string_view currency) const {
    if (scheduled_) {
      auto row =
          LookupCatalogAt(id_.provider, id_.model, currency_, in_.billing_mode, in_.schedule_id, q_.rate_band, at_);
      // The row found must also carry the prices in use; otherwise the card is a custom one and
      // must not borrow official prices in other currencies.
      if (row && SamePrices(*row, rates_)) return row;
      return std::nullopt;
    }
    return MatchesCatalog(id_.provider, id_.model, currency, rates_.cache_hit, rates_.input, rates_.output);
  }

  void matchOfficialCatalog() {
    official_ = Match(rates_.currency);
    // The second try uses the normalised code, so a card marked "rmb" or left without a currency
    // can still match a CNY row.
    if (!official_ && !id_.provider.empty() && !id_.model.empty()) official_ = Match(currency_);
    // Fills the quote's source only. The identity valuation was built earlier and keeps
    // "rate_card" when the caller gave no source.
    if (official_ && q_.catalog_source.empty()) q_.catalog_source = official_->doc_url;
  }

  // Prices the same tokens again from the official row in currency k. With a million uncached
  // input tokens and input prices of 2 CNY and 0.3 USD, the valuations are 2 CNY and 0.3 USD,
  // whatever the exchange rate. Returns false when the card matched no official row or the model
  // has none in k.
  bool addOfficialValuation(std::string_view k) {
    if (!official_) return false;
    const CatalogEntry& m = *official_;
    std::optional<CatalogEntry> row =
        scheduled_ ? LookupCatalogAt(m.provider, m.model, k, m.billing_mode, in_.schedule_id, q_.rate_band, at_)
                   : LookupCatalog(m.provider, m.model, k, m.billing_mode);
    if (!row) return false;
    q_.valuations[std::string(k)] = Valuation{MoneyOf(OriginalCostAmount(row->Rates(), in_.usage), k),
                                              std::string(kBasisOfficialTable),
                                              row->doc_url,
                                              UTCDate(at_),
                                              std::nullopt,
                                              false};
    return true;
  }

  void selectDisplay() {
    // Without a complete cost nothing is selected, not even the zero original, so an unknown cost
    // is not presented as free.
    if (!q_.cost_complete) {
      q_.selected.reset();
      q_.display_complete = q_.complete = false;
      q_.display_status = kDisplayUnavailable;
      return;
    }
    std::string d = in_.display.NormalizedCurrency();
    if (d.empty()) {
      q_.selected = q_.original;
      return;
    }
    if (auto it = q_.valuations.find(d); it != q_.valuations.end()) {
      q_.selected = it->second.money;
      return;
    }
    // The cost itself is still known, so cost_complete stays true and only the display flags drop.
    // A request for a currency outside the pair tried above, such as GBP on a CNY quote, finds no
    // noted reason and takes the default one.
    q_.selected = q_.original;
    q_.display_complete = q_.complete = false;
    q_.display_status = kDisplayFallbackOriginal;
    auto reason = reasons_.find(d);
    q_.incomplete_reason =
        firstNonEmpty({reason != reasons_.end() ? std::string_view(reason->second) : "", kReasonDisplayUnavailable});
  }

  const QuoteInput& in_;
  RateCard rates_;
  std::string currency_;
  std::string billing_mode_;
  WallTime at_;
  QuoteCatalogIdentity id_;
  bool scheduled_ = false;
  std::optional<CatalogEntry> official_;
  std::map<std::string, std::string> reasons_;  // per currency that could not be valued
  CostQuote q_;
};

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Example: prompt 1000, hits 400, no misses reported, 200 written but billed as 250, output 100.
// Uncached is 600, billed input 400 + 250 = 650, and at prices 2, 0.5 and 8 the cost is (1300 +
// 200 + 800) / 1000000 = 0.0023.
Amount OriginalCostAmount(const RateCard& rates, const UsageTokens& usage) {
  const int64_t prompt = usage.prompt_tokens, hit = usage.cache_hit_tokens, miss = usage.cache_miss_tokens;
  int64_t uncached = 0;
  // With no cache figures the whole prompt is uncached. A reported miss count is taken as it
  // stands, even if it disagrees with the prompt; otherwise misses are the prompt less the hits,
  // or 0 when the hits cover it.
  if (hit + miss == 0 && prompt > 0) {
    uncached = prompt;
  } else if (miss != 0) {
    uncached = miss;
  } else if (hit > 0 && hit < prompt) {
    uncached = prompt - hit;
  }
  // Written tokens are part of the uncached input and cannot exceed it. The inner max keeps the
  // upper bound from dropping below 0 on a negative miss count, which std::clamp does not permit.
  int64_t written = std::clamp<int64_t>(usage.cache_write_tokens, 0, std::max<int64_t>(uncached, 0));
  double billed = 0;
  // Without a reported billed count, writes cost the same as other uncached input. A billed count
  // is ignored when no tokens were written.
  if (written != 0) billed = usage.cache_write_billed_tokens > 0 ? usage.cache_write_billed_tokens : double(written);
  double cost =
      ((static_cast<double>(uncached - written) + billed) * rates.input + static_cast<double>(hit) * rates.cache_hit +
       static_cast<double>(usage.completion_tokens) * rates.output) /
      1'000'000;
  return NewAmountFromFloat(cost);
}

CostQuote BuildQuote(const QuoteInput& input, Clock& clock) {
  return QuoteBuildState(input, clock).Build(clock);
}

std::optional<Money> CostQuote::SelectForDisplay(std::string_view currency) const {
  std::string d = NormalizeCurrency(currency);
  if (d.empty()) return original;
  if (auto it = valuations.find(d); it != valuations.end()) return it->second.money;
  // Reached when the map has no entry for the quote's own currency, as in a quote with no
  // valuations.
  if (d == NormalizeCurrency(original.currency)) return original;
  return std::nullopt;
}

CostQuote CostQuote::WithSelected(std::string_view currency) const {
  CostQuote out = *this;
  if (std::optional<Money> money = SelectForDisplay(currency)) {
    out.selected = std::move(money);
    // Must run before the next two lines, because the check reads both complete and
    // incomplete_reason. If it fails, the money is still selected but the copied completeness and
    // reason stay.
    if (quoteHasCompleteCostFact(out)) {
      out.complete = true;
      out.incomplete_reason.clear();
    }
  } else {
    out.selected.reset();
    out.complete = false;
    // An earlier reason is kept, as it may explain a missing cost and not just a missing currency.
    if (out.incomplete_reason.empty()) out.incomplete_reason = kReasonDisplayUnavailable;
  }
  return out;
}

double CostQuote::SelectedCostFloat() const {
  return selected ? selected->Float64() : original.Float64();
}

std::string CostQuote::SelectedCurrencyCode() const {
  // A selected money without a currency falls back to the original's code.
  return NormalizeCurrency(selected && !selected->currency.empty() ? selected->currency : original.currency);
}

std::string CostQuote::SelectedCurrencySymbol() const {
  return CurrencySymbol(selected && !selected->currency.empty() ? selected->currency : original.currency);
}

// Weighs the evidence in order: the explicit flag, then reasons that speak against the cost
// itself, then the overall flag, then a valuation in the original currency. Display reasons such
// as "display_unavailable" do not count against the cost.
bool quoteHasCompleteCostFact(const CostQuote& quote) {
  if (quote.cost_complete) return true;
  if (IsOneOf(quote.incomplete_reason, {kReasonNoPrice, kReasonIncompleteCostFact, kReasonMissingPriceOrUsage,
                                        kReasonMixedOriginalCurrencies})) {
    return false;
  }
  if (quote.complete) return true;
  std::string code = NormalizeCurrency(quote.original.currency);
  if (code.empty()) return false;
  auto it = quote.valuations.find(code);
  return it != quote.valuations.end() && SameCurrency(it->second.money.currency, code);
}

CostQuote NormalizeQuote(CostQuote q) {
  // Has to come first: the last assignment overwrites complete with display_complete, so a quote
  // carrying only complete would otherwise end up incomplete.
  if (!q.cost_complete && !q.display_complete && q.complete) q.cost_complete = q.display_complete = true;
  if (!IsOneOf(q.display_status, {kDisplayMatched, kDisplayFallbackOriginal, kDisplayBucketed, kDisplayUnavailable})) {
    q.display_status.clear();
  }
  if (!IsOneOf(q.aggregate_mode, {kAggregateSingleCurrency, kAggregateCommonValuation, kAggregateCurrencyBuckets})) {
    q.aggregate_mode.clear();
  }
  // Unlike the two fields above, an unknown band is only cleared; nothing below derives a new one.
  if (!IsOneOf(q.rate_band, {kRateBandPeak, kRateBandOffPeak, kRateBandMixed})) q.rate_band.clear();
  // Derives the status from the incoming complete flag. An incomplete quote that still has an
  // original amount and currency, say "1.5" CNY, becomes "fallback_original"; one lacking either,
  // or marked "no_price", becomes "unavailable".
  if (q.display_status.empty()) {
    if (q.complete) {
      q.display_status = kDisplayMatched;
    } else if (q.original.currency.empty() || q.original.amount.empty() || q.incomplete_reason == kReasonNoPrice) {
      q.display_status = kDisplayUnavailable;
    } else {
      q.display_status = kDisplayFallbackOriginal;
    }
  }
  if (q.aggregate_mode.empty()) {
    // More than one original total means separate currencies. With at most one total and nothing
    // selected, the mode stays empty.
    if (q.original_totals.size() > 1) {
      q.aggregate_mode = kAggregateCurrencyBuckets;
    } else if (q.selected) {
      q.aggregate_mode = kAggregateSingleCurrency;
    }
  }
  q.complete = q.display_complete;
  return q;
}

TW_JSON_DEFINE(DisplayRequest);
TW_JSON_DEFINE(RateSnapshot);
TW_JSON_DEFINE(Valuation);
TW_JSON_DEFINE(CostQuote);

}  // namespace tw::billing
