/*
 * Checks how quotes are totalled, how a ledger merges calls into entries, and how a ledger
 * survives a trip through JSON. The helpers build quotes that are complete in one currency, and
 * each test then removes or changes the facts it is about. Times come from a fake clock, so the
 * dates and timestamps expected here are fixed.
 */
#include "billing/aggregate.h"

#include <chrono>

#include <gtest/gtest.h>

#include "billing/ledger.h"

namespace tw::billing {
namespace {

using namespace std::chrono;

WallTime At(int y, unsigned mo, unsigned d, int h) {
  return WallTime(sys_days(year{y} / month{mo} / day{d}) + hours(h));
}

// The fixed source and the date 2026-09-01 differ from what the aggregate writes itself, so a test
// can tell an inherited valuation from a created one.
Valuation Val(std::string amount, std::string currency, std::string basis = "identity") {
  return Valuation{
      Money{std::move(amount), std::move(currency)}, std::move(basis), "src", "2026-09-01", std::nullopt, false};
}

// A complete single-call quote of `amount` in `currency`.
CostQuote Quote(std::string amount, std::string currency) {
  // The rate band stays unset, which the aggregate counts as unknown; the band test relies on
  // this.
  CostQuote q;
  q.original = Money{amount, currency};
  q.valuations[currency] = Val(amount, currency);
  q.selected = q.original;
  q.billing_mode = "payg";
  q.estimated = q.cost_complete = q.display_complete = q.complete = true;
  q.display_status = "matched";
  q.aggregate_mode = "single_currency";
  return q;
}

class AggregateTest : public ::testing::Test {
 protected:
  // Noon on 20 September 2026 UTC, which dates the identity valuations as 2026-09-20.
  FakeClock clock_{At(2026, 9, 20, 12)};
};

TEST_F(AggregateTest, EmptyListHasNoUsage) {
  // The lower-case code also checks that the display currency is normalised before it reaches the
  // empty result.
  CostQuote q = AggregateQuotes({}, "usd", clock_);
  EXPECT_EQ(q.original, (Money{"0", "USD"}));
  EXPECT_EQ(q.display_status, "unavailable");
  EXPECT_EQ(q.aggregate_mode, "single_currency");
  EXPECT_EQ(q.incomplete_reason, "no_usage");
  EXPECT_TRUE(q.estimated);
  EXPECT_FALSE(q.cost_complete || q.display_complete || q.complete);
  EXPECT_TRUE(q.valuations.empty());
}

TEST_F(AggregateTest, SumsOneCurrencyExactly) {
  // With no display currency, the sum of a single original currency is itself the selected amount.
  CostQuote q = AggregateQuotes({Quote("1.2", "CNY"), Quote("0.3", "CNY")}, "", clock_);
  EXPECT_EQ(q.original, (Money{"1.5", "CNY"}));
  EXPECT_EQ(q.selected, (Money{"1.5", "CNY"}));
  EXPECT_EQ(q.display_status, "matched");
  EXPECT_EQ(q.aggregate_mode, "single_currency");
  // Buckets are filled just for two or more currencies.
  EXPECT_TRUE(q.original_totals.empty());
  EXPECT_TRUE(q.complete);
  EXPECT_EQ(q.billing_mode, "payg");
  EXPECT_EQ(q.valuations.at("CNY").money, (Money{"1.5", "CNY"}));
  EXPECT_EQ(q.valuations.at("CNY").source, "src");  // the first quote's valuation supplies the source
}

TEST_F(AggregateTest, MixedCurrenciesUseACommonValuation) {
  CostQuote cny = Quote("1", "CNY");
  cny.valuations["USD"] = Val("0.14", "USD", "official_table");
  CostQuote usd = Quote("0.5", "USD");
  usd.valuations["CNY"] = Val("3.6", "CNY", "official_table");
  // Stale is set on the second CNY valuation alone, so the total must pick it up from a later
  // quote.
  usd.valuations["CNY"].stale = true;

  CostQuote q = AggregateQuotes({cny, usd}, "usd", clock_);
  // Two original currencies have no common sum, hence zero without a currency; the real amounts
  // are in the buckets.
  EXPECT_EQ(q.original, (Money{"0", ""}));
  EXPECT_EQ(q.original_totals, (std::vector<Money>{{"1", "CNY"}, {"0.5", "USD"}}));
  // 1 from the CNY quote plus 3.6 from the valuation of the USD quote.
  EXPECT_EQ(q.valuations.at("CNY").money, (Money{"4.6", "CNY"}));
  EXPECT_TRUE(q.valuations.at("CNY").stale);
  // 0.14 from the valuation of the CNY quote plus 0.5 from the USD quote.
  EXPECT_EQ(q.valuations.at("USD").money, (Money{"0.64", "USD"}));
  EXPECT_EQ(q.selected, (Money{"0.64", "USD"}));
  EXPECT_EQ(q.display_status, "matched");
  EXPECT_EQ(q.aggregate_mode, "common_valuation");
  EXPECT_TRUE(q.complete);

  // Without the USD valuation of the CNY quote the currencies stay in buckets.
  cny.valuations.erase("USD");
  // A USD sum would now be 0.5 and leave the CNY quote out, so no amount is selected even though
  // every cost fact is present.
  q = AggregateQuotes({cny, usd}, "USD", clock_);
  EXPECT_EQ(q.display_status, "bucketed");
  EXPECT_EQ(q.aggregate_mode, "currency_buckets");
  EXPECT_EQ(q.incomplete_reason, "currency_buckets");
  EXPECT_FALSE(q.selected.has_value());
  EXPECT_TRUE(q.cost_complete);
  EXPECT_FALSE(q.complete);
}

TEST_F(AggregateTest, SingleCurrencyWithoutTheDisplayCurrencyFallsBack) {
  // Nothing has a EUR value, but one original currency still gives an exact sum, so 2 CNY is shown
  // with the reason why it is not in EUR.
  CostQuote q = AggregateQuotes({Quote("2", "CNY")}, "EUR", clock_);
  EXPECT_EQ(q.display_status, "fallback_original");
  EXPECT_EQ(q.aggregate_mode, "single_currency");
  EXPECT_EQ(q.incomplete_reason, "display_unavailable");
  EXPECT_EQ(q.selected, (Money{"2", "CNY"}));
}

TEST_F(AggregateTest, RateBandsModesAndDates) {
  CostQuote peak = Quote("1", "CNY");
  peak.rate_band = "peak";
  peak.rate_date = "2026-09-01";
  CostQuote off = Quote("1", "CNY");
  off.rate_band = "off_peak";
  off.rate_date = "2026-09-03";
  off.billing_mode = "subscription_equivalent";
  CostQuote q = AggregateQuotes({peak, off}, "", clock_);
  EXPECT_EQ(q.rate_band, "mixed");
  // The later of the two dates wins.
  EXPECT_EQ(q.rate_date, "2026-09-03");
  // Two different billing modes have no common answer, so the field is left empty.
  EXPECT_TRUE(q.billing_mode.empty());
  EXPECT_EQ(AggregateQuotes({peak, peak}, "", clock_).rate_band, "peak");
  // The third quote has no band, which outweighs the two known ones.
  EXPECT_TRUE(AggregateQuotes({peak, off, Quote("1", "CNY")}, "", clock_).rate_band.empty());
}

TEST_F(AggregateTest, IncompleteCostFactsMakeTheTotalUnavailable) {
  // The zero amount adds nothing to the sum; it is the cleared flags that must spoil the total.
  CostQuote missing = Quote("0", "CNY");
  missing.cost_complete = missing.display_complete = missing.complete = false;
  missing.selected.reset();
  missing.display_status = "unavailable";
  missing.incomplete_reason = "missing_price_or_usage";
  CostQuote q = AggregateQuotes({Quote("1", "CNY"), missing}, "", clock_);
  EXPECT_EQ(q.display_status, "unavailable");
  // The quote's own reason takes precedence over the aggregate's general one for incomplete cost
  // facts.
  EXPECT_EQ(q.incomplete_reason, "missing_price_or_usage");
  EXPECT_FALSE(q.cost_complete);
  EXPECT_FALSE(q.selected.has_value());
}

TEST_F(AggregateTest, AddsAnIdentityValuationWhenAQuoteHasNone) {
  // No valuations and a lower-case code: the aggregate has to normalise the currency and create
  // the USD valuation itself.
  CostQuote bare;
  bare.original = Money{"1.25", "usd"};
  bare.complete = true;
  CostQuote q = AggregateQuotes({bare}, "", clock_);
  const Valuation& v = q.valuations.at("USD");
  EXPECT_EQ(v.money, (Money{"1.25", "USD"}));
  EXPECT_EQ(v.basis, "identity");
  EXPECT_EQ(v.source, "aggregate");
  // Taken from the fake clock, as the quote brings no date.
  EXPECT_EQ(v.as_of, "2026-09-20");
  EXPECT_EQ(q.selected, (Money{"1.25", "USD"}));
}

TEST(LedgerTest, MergesCallsOfOneKey) {
  FakeClock clock(At(2026, 9, 20, 12));
  Ledger ledger;
  CostQuote q = Quote("1", "CNY");
  q.model_ref = "deepseek/deepseek-v4-pro";
  q.usage_source = "executor";
  q.pricing_fingerprint = "fp1";
  q.rated_at = "2026-09-20T01:00:00Z";
  UsageTokens u;
  u.prompt_tokens = 100;
  u.completion_tokens = 10;
  u.cache_hit_tokens = 40;
  u.cache_miss_tokens = 60;
  // Both calls share model, source and fingerprint, so they land in one entry whose counts are the
  // sums of the two.
  ledger.Add(u, q, At(2026, 9, 20, 1), clock);
  ledger.Add(u, q, At(2026, 9, 20, 3), clock);
  ASSERT_EQ(ledger.entries.size(), 1u);
  EXPECT_EQ(ledger.version, 1);
  const LedgerEntry& e = ledger.entries.begin()->second;
  EXPECT_EQ(e.key, "deepseek/deepseek-v4-pro|executor|fp1|");
  EXPECT_EQ(e.request_count, 2);
  EXPECT_EQ(e.prompt_tokens, 200);
  // Twice 100 prompt and 10 completion tokens.
  EXPECT_EQ(e.total_tokens, 220);
  EXPECT_EQ(e.cache_hit_tokens, 80);
  EXPECT_EQ(e.cache_miss_tokens, 120);
  EXPECT_EQ(e.occurred_at, At(2026, 9, 20, 3));
  EXPECT_EQ(e.quote.original, (Money{"2", "CNY"}));
  EXPECT_EQ(e.quote.valuations.at("CNY").money, (Money{"2", "CNY"}));
  // The rating time is dropped on merging, though both calls carried the same one.
  EXPECT_TRUE(e.quote.rated_at.empty());

  // Different prices make another entry.
  q.pricing_fingerprint = "fp2";
  // Without a time of its own, a call is filed at the clock's time.
  ledger.Add(u, q, std::nullopt, clock);
  EXPECT_EQ(ledger.entries.size(), 2u);
  EXPECT_EQ(ledger.entries.at("deepseek/deepseek-v4-pro|executor|fp2|").occurred_at, clock.Now());
  // Both entries are added: 2 CNY under fp1 and 1 CNY under fp2.
  EXPECT_EQ(ledger.Total("", clock).original, (Money{"3", "CNY"}));
}

TEST(LedgerTest, FilesQuotesWithoutSourceUnderExecutor) {
  FakeClock clock(At(2026, 9, 20, 12));
  Ledger ledger;
  CostQuote q = Quote("1", "CNY");
  q.model_ref = " m ";
  UsageTokens u;
  u.prompt_tokens = 70;
  ledger.Add(u, q, std::nullopt, clock);
  // The model reference is trimmed for the key, and a missing source is filled in there as well as
  // in the entry.
  ASSERT_EQ(ledger.entries.count("m|executor||"), 1u);
  const LedgerEntry& e = ledger.entries.at("m|executor||");
  EXPECT_EQ(e.usage_source, "executor");
  EXPECT_EQ(e.cache_miss_tokens, 70);  // no cache figures: all prompt tokens missed
  EXPECT_EQ(e.cache_hit_tokens, 0);
  auto by_source = ledger.EntriesBySource();
  // Must come before the lookup below, where operator[] would create a missing group.
  ASSERT_EQ(by_source.size(), 1u);
  EXPECT_EQ(by_source["executor"].size(), 1u);
}

TEST(LedgerTest, KeepsCurrenciesApartInBuckets) {
  FakeClock clock(At(2026, 9, 20, 12));
  Ledger ledger;
  UsageTokens u;
  ledger.Add(u, Quote("0.5", "USD"), std::nullopt, clock);
  ledger.Add(u, Quote("1", "CNY"), std::nullopt, clock);
  ledger.Add(u, Quote("2", "CNY"), std::nullopt, clock);
  // The currency is not part of the key, so USD and CNY calls meet in one entry.
  ASSERT_EQ(ledger.entries.size(), 1u);
  const CostQuote& e = ledger.entries.begin()->second.quote;
  // 1 and 2 CNY make 3. The buckets are sorted by code, although the USD call came first.
  EXPECT_EQ(e.original_totals, (std::vector<Money>{{"3", "CNY"}, {"0.5", "USD"}}));
  // A merged entry keeps the first call's currency here, unlike AggregateQuotes, which gives zero
  // without a currency.
  EXPECT_EQ(e.original, (Money{"0.5", "USD"}));
  EXPECT_EQ(e.display_status, "bucketed");
  EXPECT_EQ(e.aggregate_mode, "currency_buckets");
  EXPECT_EQ(e.incomplete_reason, "mixed_original_currencies");
  EXPECT_TRUE(e.cost_complete);
  EXPECT_FALSE(e.complete);
  EXPECT_EQ(e.valuations.at("CNY").money, (Money{"3", "CNY"}));
  EXPECT_EQ(e.valuations.at("USD").money, (Money{"0.5", "USD"}));

  CostQuote total = ledger.Total("", clock);
  // The total has to read the entry's buckets; its original alone would lose the 3 CNY.
  EXPECT_EQ(total.original_totals, (std::vector<Money>{{"3", "CNY"}, {"0.5", "USD"}}));
  EXPECT_EQ(total.display_status, "bucketed");
}

TEST(LedgerTest, EmptyLedgerTotalsToNoUsage) {
  FakeClock clock(At(2026, 9, 20, 12));
  Ledger ledger;
  CostQuote total = ledger.Total("cny", clock);
  EXPECT_EQ(total.original, (Money{"0", "CNY"}));
  EXPECT_EQ(total.incomplete_reason, "no_usage");
  // With no entries, choosing a display currency and totalling give the same quote.
  EXPECT_EQ(ledger.SelectDisplay("cny", clock), total);
  EXPECT_TRUE(ledger.EntriesBySource().empty());
  // An untouched ledger has version 0; the merge test sees 1 after calls were added.
  EXPECT_EQ(ledger.version, 0);
}

}  // namespace
}  // namespace tw::billing

namespace tw::billing {
namespace {

TEST(LedgerJsonTest, RoundTrips) {
  FakeClock clock(At(2026, 9, 20, 12));
  Ledger ledger;
  CostQuote q = Quote("1", "CNY");
  q.model_ref = "m";
  UsageTokens u;
  u.prompt_tokens = 10;
  // The 250 milliseconds check that fractions of a second survive; they are written as .25,
  // without the trailing zero.
  ledger.Add(u, q, At(2026, 9, 20, 1) + std::chrono::milliseconds(250), clock);
  Result<std::string> text = json::Marshal(ledger);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // The exact text pins field names and their order. Unset quote fields such as the rate band are
  // left out, while the entry writes its empty fingerprint and zero counts.
  EXPECT_EQ(*text,
            R"({"version":1,"entries":{"m|executor||":{"key":"m|executor||","modelRef":"m","usageSource":"executor",)"
            R"("pricingFingerprint":"","occurredAt":"2026-09-20T01:00:00.25Z","quote":{"original":{"amount":"1",)"
            R"("currency":"CNY"},"valuations":{"CNY":{"money":{"amount":"1","currency":"CNY"},"basis":"identity",)"
            R"("source":"src","asOf":"2026-09-01"}},"selected":{"amount":"1","currency":"CNY"},"billingMode":"payg",)"
            R"("estimated":true,"costComplete":true,"displayComplete":true,"complete":true,"displayStatus":"matched",)"
            R"("aggregateMode":"single_currency","modelRef":"m"},"promptTokens":10,"completionTokens":0,)"
            R"("totalTokens":10,"cacheHitTokens":0,"cacheMissTokens":10,"requestCount":1}}})");
  Result<Ledger> back = json::Unmarshal<Ledger>(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->entries.size(), 1u);
  const LedgerEntry& e = back->entries.begin()->second;
  EXPECT_EQ(e.occurred_at, ledger.entries.begin()->second.occurred_at);
  EXPECT_EQ(e.quote, ledger.entries.begin()->second.quote);
  // Writing the decoded ledger again must give the same text, which also covers fields not
  // compared above.
  EXPECT_EQ(*json::Marshal(*back), *text);
  // A malformed time has to fail the whole decode instead of yielding an entry with a default
  // time.
  EXPECT_FALSE(json::Unmarshal<Ledger>(R"({"entries":{"k":{"occurredAt":"yesterday"}}})").ok());
}

}  // namespace
}  // namespace tw::billing
