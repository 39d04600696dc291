/*
 * Adds a list of priced calls up into one quote. AggregateQuotes answers an empty list at once;
 * otherwise it feeds every quote to an accumulator and then finishes it. Adding collects original
 * amounts per currency, valuations per currency, and completeness flags that drop to false when a
 * fact is missing and never recover. Finishing reads those flags to decide between one total, the
 * plain original, separate currency buckets, or no amount at all.
 */
#include "billing/aggregate.h"

#include <chrono>
#include <cstdio>
#include <set>

namespace tw::billing {
namespace {

std::string TodayUTC(Clock& clock) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(clock.Now())};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

CostQuote emptyAggregate(std::string_view display) {
  CostQuote out;
  out.original = MoneyOf(Amount(), display);
  out.estimated = true;
  out.display_status = kDisplayUnavailable;
  out.aggregate_mode = kAggregateSingleCurrency;
  out.incomplete_reason = kReasonNoUsage;
  return out;
}

// Adds quotes up in one pass; discarded after finish().
class QuoteAccumulator {
 public:
  QuoteAccumulator(std::string display, Clock& clock) : display_(std::move(display)), today_(TodayUTC(clock)) {
    out_.estimated = true;
  }

  void add(const CostQuote& quote) {
    CostQuote q = NormalizeQuote(quote);
    if (!quoteHasCompleteCostFact(q)) {
      cost_facts_complete_ = false;
      // The first reason given is kept; later incomplete quotes do not replace it.
      if (out_.incomplete_reason.empty()) out_.incomplete_reason = q.incomplete_reason;
    }
    if (!q.billing_mode.empty()) modes_.insert(q.billing_mode);
    if (q.rate_band == kRateBandPeak || q.rate_band == kRateBandOffPeak) {
      rate_bands_.insert(q.rate_band);
    } else {
      // One quote without a known band is enough to leave the aggregate's band empty.
      unknown_rate_band_ = true;
    }
    // Dates written year first sort correctly as text, and an empty date never wins.
    if (q.rate_date > out_.rate_date) out_.rate_date = q.rate_date;

    const std::string c = NormalizeCurrency(q.original.currency);
    // A quote that is itself a multi-currency aggregate carries its amounts here, so its buckets
    // are added instead of its single original; adding both would count money twice.
    if (!q.original_totals.empty()) {
      for (const Money& m : q.original_totals) addOriginal(m.amount, NormalizeCurrency(m.currency));
    } else {
      addOriginal(q.original.amount, c);
    }

    bool has_own_valuation = false;
    bool has_display_valuation = false;
    for (const auto& [code, valuation] : q.valuations) {
      std::string k = NormalizeCurrency(code);
      if (k == c) has_own_valuation = true;
      if (k == display_) has_display_valuation = true;
      addValuation(k, valuation);
    }
    // This quote has no value in the display currency, so a display total would leave it out. A
    // quote already in that currency is exempt, because the identity valuation below fills the
    // gap.
    if (!display_.empty() && !has_display_valuation && c != display_) display_complete_ = false;
    if (!c.empty() && !has_own_valuation) {
      addValuation(c, Valuation{q.original, std::string(kBasisIdentity), std::string(kSourceAggregate), today_,
                                std::nullopt, false});
    }
  }

  CostQuote finish() {
    out_.cost_complete = cost_facts_complete_;
    if (original_complete_ && !original_currency_.empty()) {
      out_.original = MoneyOf(original_total_, original_currency_);
      // Must run before the display lookup below, which may ask for this very currency.
      syncOriginalValuation();
    } else {
      out_.original = Money{"0", ""};
    }
    // The map is sorted by code, so buckets come out as CNY before USD whatever the order of the
    // quotes.
    if (original_totals_.size() > 1) {
      for (const auto& [code, total] : original_totals_) out_.original_totals.push_back(MoneyOf(total, code));
    }
    if (modes_.size() == 1) out_.billing_mode = *modes_.begin();
    if (!unknown_rate_band_) {
      if (rate_bands_.size() == 1) out_.rate_band = *rate_bands_.begin();
      // The set takes in just the two known bands, so a size of two means both occurred.
      if (rate_bands_.size() == 2) out_.rate_band = kRateBandMixed;
    }

    auto display_valuation = out_.valuations.find(display_);
    if (display_.empty() && original_complete_ && cost_facts_complete_) {
      Select(out_.original, kAggregateSingleCurrency);
    } else if (!display_.empty() && display_valuation != out_.valuations.end() && display_complete_ &&
               cost_facts_complete_) {
      // The mode describes the originals, not the display: CNY quotes shown through USD valuations
      // still count as a single currency.
      Select(display_valuation->second.money,
             original_totals_.size() < 2 ? kAggregateSingleCurrency : kAggregateCommonValuation);
    } else {
      out_.display_complete = out_.complete = false;
      std::string_view reason;
      if (cost_facts_complete_ && original_complete_) {
        out_.selected = out_.original;
        out_.display_status = kDisplayFallbackOriginal;
        out_.aggregate_mode = kAggregateSingleCurrency;
        reason = kReasonDisplayUnavailable;
      } else if (cost_facts_complete_) {
        out_.selected.reset();
        out_.display_status = kDisplayBucketed;
        out_.aggregate_mode = kAggregateCurrencyBuckets;
        reason = kReasonCurrencyBuckets;
      } else {
        out_.selected.reset();
        out_.display_status = kDisplayUnavailable;
        reason = kReasonIncompleteCostFact;
      }
      // add stores a reason just for quotes with missing cost facts, so the fallback and bucket
      // cases always report their own.
      out_.incomplete_reason = firstNonEmpty({out_.incomplete_reason, reason});
    }
    out_.estimated = true;
    // Moving a member out leaves the accumulator spent, so finish may run once.
    return std::move(out_);
  }

 private:
  // Keeps a bucket per currency and a total for the first currency seen. A second currency makes
  // that total unusable, and finish then ignores it.
  void addOriginal(std::string_view amount_text, const std::string& currency) {
    Amount amount = Money{std::string(amount_text), currency}.AmountValue();
    if (!currency.empty()) original_totals_[currency] = original_totals_[currency].Add(amount);
    if (original_currency_.empty()) {
      original_currency_ = currency;
      original_total_ = amount;
    } else if (currency == original_currency_) {
      original_total_ = original_total_.Add(amount);
    } else {
      original_complete_ = false;
    }
  }

  void addValuation(const std::string& k, const Valuation& v) {
    if (k.empty()) return;
    Amount& total = totals_[k];
    total = total.Add(v.money.AmountValue());
    // The first valuation in a currency supplies basis, source and date; later ones change just
    // the amount and can turn stale on, never off.
    auto [it, inserted] = out_.valuations.try_emplace(k, v);
    it->second.money = MoneyOf(total, k);
    if (!inserted) it->second.stale = it->second.stale || v.stale;
  }

  void syncOriginalValuation() {
    auto [it, inserted] = out_.valuations.try_emplace(
        original_currency_,
        Valuation{Money{}, std::string(kBasisIdentity), std::string(kSourceAggregate), today_, std::nullopt, false});
    it->second.money = out_.original;
  }

  void Select(const Money& money, std::string_view mode) {
    out_.selected = money;
    out_.display_complete = out_.complete = true;
    out_.display_status = kDisplayMatched;
    out_.aggregate_mode = mode;
  }

  CostQuote out_;
  std::string display_;
  std::string today_;
  // Running sums behind the valuations in out_, whose money is rewritten from them after each
  // addition.
  std::map<std::string, Amount> totals_;
  std::string original_currency_;
  Amount original_total_;
  std::map<std::string, Amount> original_totals_;
  bool original_complete_ = true;
  bool cost_facts_complete_ = true;
  bool display_complete_ = true;
  std::set<std::string> modes_;
  std::set<std::string> rate_bands_;
  bool unknown_rate_band_ = false;
};

}  // namespace

CostQuote AggregateQuotes(const std::vector<CostQuote>& quotes, std::string_view display, Clock& clock) {
  // Normalised first, because the accumulator compares it with normalised codes.
  std::string d = NormalizeCurrency(display);
  if (quotes.empty()) return emptyAggregate(d);
  QuoteAccumulator acc(d, clock);
  for (const CostQuote& q : quotes) acc.add(q);
  return acc.finish();
}

}  // namespace tw::billing
