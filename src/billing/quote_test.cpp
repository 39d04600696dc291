/*
 * Checks how token usage and a rate card become a cost quote, how a finished or stored quote is
 * re-selected and normalised, and which JSON text it is kept as. Small builders supply the token
 * counts, prices and a fixed instant; BuildQuote turns them into an original amount, valuations by
 * currency, a selected amount and status flags, which the tests read back. Prices are per million
 * tokens, and a rate card is written in the order cache hit, input, output, currency. The instant
 * matters because catalogue prices depend on the rate band in force at that moment.
 */
#include "billing/quote.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tw::billing {
namespace {

using namespace std::chrono;

// The result is in UTC, because sys_days counts from the system clock's epoch. Bands below are
// reasoned about at UTC+8, so At(2026, 9, 14, 2) stands for Monday 10:00 there.
WallTime At(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return WallTime(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s));
}

// The cache write counts are not parameters and keep their defaults; a test that needs them sets
// the fields on the returned value.
UsageTokens Tokens(int64_t prompt, int64_t completion, int64_t hit = 0, int64_t miss = 0) {
  UsageTokens u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.cache_hit_tokens = hit;
  u.cache_miss_tokens = miss;
  return u;
}

QuoteInput Input(UsageTokens usage, RateCard rates) {
  QuoteInput in;
  in.usage = usage;
  in.rates = std::move(rates);
  // A fixed instant keeps the results independent of the day the tests run: the as-of date
  // "2026-09-14" expected below comes from here. Tests about bands overwrite or reset it.
  in.occurred_at = At(2026, 9, 14, 2);
  return in;
}

TEST(OriginalCostTest, CountsUncachedInputCacheHitsAndWrites) {
  struct Case {
    const char* name;
    UsageTokens usage;
    RateCard rates;
    const char* want;
  };
  // The billed count stands in for the raw write count: 1000 prompt tokens, less 400 written, plus
  // 500 billed, are charged as 1100 input tokens. Without a billed count, writes above the
  // uncached input (2000 against 1000) or below zero add nothing.
  UsageTokens writes = Tokens(1000, 0);
  writes.cache_write_tokens = 400;
  writes.cache_write_billed_tokens = 500;
  UsageTokens big_writes = Tokens(1000, 0);
  big_writes.cache_write_tokens = 2000;
  UsageTokens negative_writes = Tokens(1000, 0);
  negative_writes.cache_write_tokens = -5;
  // In the first row 200,000 hits at 0.1 cost 0.02, the other 800,000 prompt tokens at 3 cost 2.4
  // and 100,000 completion tokens at 9 cost 0.9, together 3.32. Once misses are reported they are
  // the uncached input: 500,000 at 2 give 1, although the prompt holds 1,000,000. A price of
  // 1,000,000 makes one token cost one unit, so those rows read as token counts.
  const Case cases[] = {
      {"hits without misses", Tokens(1'000'000, 100'000, 200'000, 0), {0.1, 3, 9, "CNY"}, "3.32"},
      {"no cache figures", Tokens(1'000'000, 0), {0.1, 3, 9, "CNY"}, "3"},
      {"misses win", Tokens(1'000'000, 0, 100, 500'000), {0, 2, 0, "CNY"}, "1"},
      {"hits not below prompt", Tokens(100, 0, 100, 0), {1'000'000, 1'000'000, 0, "CNY"}, "100"},
      {"billed writes", writes, {0, 1'000'000, 0, "CNY"}, "1100"},
      {"writes cut to uncached", big_writes, {0, 1'000'000, 0, "CNY"}, "1000"},
      {"negative writes", negative_writes, {0, 1'000'000, 0, "CNY"}, "1000"},
      {"nothing", UsageTokens{}, {1, 1, 1, "CNY"}, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginalCostAmount(c.rates, c.usage).String(), c.want) << c.name;
}

TEST(BuildQuoteTest, PricesInTheRateCardCurrency) {
  // The card says "rmb" while the amounts come out in "CNY", so the currency is normalised on the
  // way. The fingerprint is compared with one built from the card's own spelling.
  QuoteInput in = Input(Tokens(1'000'000, 100'000, 200'000, 0), {0.1, 3, 9, "rmb"});
  in.model_ref = " acme/model-x ";
  in.usage_source = "executor";
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.original, (Money{"3.32", "CNY"}));
  ASSERT_TRUE(q.selected.has_value());
  EXPECT_EQ(*q.selected, q.original);
  EXPECT_TRUE(q.estimated && q.cost_complete && q.display_complete && q.complete);
  EXPECT_EQ(q.display_status, "matched");
  EXPECT_EQ(q.aggregate_mode, "single_currency");
  EXPECT_EQ(q.billing_mode, "payg");
  EXPECT_EQ(q.model_ref, "acme/model-x");
  EXPECT_EQ(q.pricing_fingerprint, PricingFingerprint("rmb", 0.1, 3, 9));
  // No catalogue row applies to this model, so the quote carries no band, no rating time and no
  // catalogue source; the card alone sets the price.
  EXPECT_TRUE(q.rate_band.empty());
  EXPECT_TRUE(q.rated_at.empty());
  EXPECT_TRUE(q.catalog_source.empty());
  ASSERT_EQ(q.valuations.size(), 1u);
  // This reference points into the map of q and must not be used once q is assigned again below.
  const Valuation& v = q.valuations.at("CNY");
  EXPECT_EQ(v.money, q.original);
  EXPECT_EQ(v.basis, "identity");
  EXPECT_EQ(v.source, "rate_card");
  EXPECT_EQ(v.as_of, "2026-09-14");

  // A fingerprint or source given by the caller is trimmed and kept, and the source then replaces
  // "rate_card" on the identity valuation.
  in.pricing_fingerprint = " fp ";
  in.catalog_source = " config ";
  q = BuildQuote(in);
  EXPECT_EQ(q.pricing_fingerprint, "fp");
  EXPECT_EQ(q.catalog_source, "config");
  EXPECT_EQ(q.valuations.at("CNY").source, "config");
}

TEST(BuildQuoteTest, FallsBackWhenTheDisplayCurrencyIsUnavailable) {
  // An empty card currency counts as CNY. Nothing values that in EUR, so the cost itself stays
  // complete while the display does not, and the original amount is selected in place of the
  // requested currency.
  QuoteInput in = Input(Tokens(1000, 1000), {1, 1, 1, ""});
  in.display.currency = "eur";
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.original.currency, "CNY");
  EXPECT_EQ(q.display_status, "fallback_original");
  EXPECT_FALSE(q.complete);
  EXPECT_FALSE(q.display_complete);
  EXPECT_TRUE(q.cost_complete);
  EXPECT_EQ(q.incomplete_reason, "display_unavailable");
  ASSERT_TRUE(q.selected.has_value());
  EXPECT_EQ(*q.selected, q.original);
}

TEST(BuildQuoteTest, MissingUsageIsUnavailable) {
  // Zero usage is treated as missing rather than as a free call: nothing is selected and no
  // completeness flag is set, yet the original still holds "0" in the card's currency.
  CostQuote q = BuildQuote(Input(UsageTokens{}, {1, 1, 1, "USD"}));
  EXPECT_EQ(q.display_status, "unavailable");
  EXPECT_EQ(q.incomplete_reason, "missing_price_or_usage");
  EXPECT_FALSE(q.selected.has_value());
  EXPECT_FALSE(q.cost_complete || q.display_complete || q.complete);
  EXPECT_EQ(q.original, (Money{"0", "USD"}));
}

TEST(BuildQuoteTest, OfficialPeakPricesFollowTheBandInForce) {
  // The configured prices equal the peak row. Off peak each of them is halved, to 0.15, 4.5 and
  // 13.5, so the quote must take its prices from the schedule and not from the card.
  QuoteInput in = Input(Tokens(1'000'000, 1'000'000), {0.3, 9, 27, "CNY"});
  in.provider_kind = "deepseek";
  in.model_id = "deepseek-v4-pro";
  in.schedule_id = "deepseek-v4-2026-09-10";
  in.pricing_fingerprint = "configured";
  // 02:00 UTC is 10:00 at UTC+8, the same hour that is peak on the Monday below; only the weekend
  // makes it off peak. The added half second shows that the rating time keeps its fraction,
  // written without trailing zeros.
  in.occurred_at = At(2026, 9, 12, 2, 0, 0) + nanoseconds(500'000'000);  // a Saturday
  in.display.currency = "USD";
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.rate_band, "off_peak");
  EXPECT_EQ(q.rated_at, "2026-09-12T02:00:00.5Z");
  // The caller's "configured" fingerprint gives way to that of the prices really applied, so that
  // the quote can be traced to its band.
  EXPECT_EQ(q.pricing_fingerprint, PricingFingerprint("CNY", 0.15, 4.5, 13.5));
  EXPECT_EQ(q.original, (Money{"18", "CNY"}));  // 4.5 + 13.5
  EXPECT_FALSE(q.catalog_source.empty());
  // Valid only until q is assigned again for the Monday case, which is why that part looks the
  // valuation up anew.
  const Valuation& usd = q.valuations.at("USD");
  EXPECT_EQ(usd.basis, "official_table");
  EXPECT_EQ(usd.money, (Money{"2.64", "USD"}));  // 0.66 + 1.98
  EXPECT_EQ(usd.source, q.catalog_source);
  ASSERT_TRUE(q.selected.has_value());
  EXPECT_EQ(*q.selected, usd.money);
  EXPECT_EQ(q.display_status, "matched");
  EXPECT_TRUE(q.complete);

  // On a Monday morning at UTC+8 the peak row applies.
  in.occurred_at = At(2026, 9, 14, 2);
  q = BuildQuote(in);
  EXPECT_EQ(q.rate_band, "peak");
  EXPECT_EQ(q.rated_at, "2026-09-14T02:00:00Z");
  // Twice the weekend amounts: 9 + 27 in CNY, and 5.28 against 2.64 in USD.
  EXPECT_EQ(q.original, (Money{"36", "CNY"}));
  EXPECT_EQ(q.valuations.at("USD").money, (Money{"5.28", "USD"}));
}

TEST(BuildQuoteTest, UsesTheClockWhenTheCallHasNoInstant) {
  QuoteInput in = Input(Tokens(1'000'000, 0), {0.3, 9, 27, "CNY"});
  in.model_ref = "deepseek/deepseek-v4-pro";
  in.schedule_id = "deepseek-v4-2026-09-10";
  // With no instant in the input, BuildQuote reads the clock passed to it; a fake one makes the
  // band predictable.
  in.occurred_at.reset();
  FakeClock clock(At(2026, 9, 14, 6, 30));  // Monday 14:30 at UTC+8
  CostQuote q = BuildQuote(in, clock);
  EXPECT_EQ(q.rate_band, "peak");
  EXPECT_EQ(q.rated_at, "2026-09-14T06:30:00Z");
  // Four hours on it is 10:30 UTC, past the peak hours but still the same date, so the input price
  // drops from 9 to 4.5 while the as-of date stays.
  clock.Advance(hours(4));  // 18:30 at UTC+8
  q = BuildQuote(in, clock);
  EXPECT_EQ(q.rate_band, "off_peak");
  EXPECT_EQ(q.original, (Money{"4.5", "CNY"}));
  EXPECT_EQ(q.valuations.at("CNY").as_of, "2026-09-14");
}

TEST(BuildQuoteTest, ResolvesTheCatalogIdentity) {
  // Provider taken from the model reference.
  QuoteInput in = Input(Tokens(1'000'000, 0), {0.3, 9, 27, "CNY"});
  // The provider part matches whatever its letter case. No schedule is named here, so the latest
  // rows are used.
  in.model_ref = "DeepSeek/deepseek-v4-pro";
  CostQuote q = BuildQuote(in);
  EXPECT_FALSE(q.catalog_source.empty());
  ASSERT_TRUE(q.valuations.count("USD"));
  EXPECT_EQ(q.valuations.at("USD").money, (Money{"1.32", "USD"}));  // the latest USD peak row

  // A reference ending in "/" is the whole model; it matches no row.
  in.model_ref = "deepseek/";
  // The USD valuation exists only through a catalogue match, so its absence shows that the model
  // was not recognised.
  q = BuildQuote(in);
  EXPECT_TRUE(q.catalog_source.empty());
  EXPECT_FALSE(q.valuations.count("USD"));

  // A model id alone names its vendor.
  in = Input(Tokens(1'000'000, 0), {0.04, 2, 8, "CNY"});
  in.model_id = "LongCat-2.0";
  in.display.currency = "USD";
  q = BuildQuote(in);
  EXPECT_EQ(q.valuations.at("USD").money, (Money{"0.3", "USD"}));
  EXPECT_EQ(*q.selected, (Money{"0.3", "USD"}));

  // A currency that has no official valuation is remembered as the reason.
  in.rates.input = 2.5;
  // Moving the input price from 2 to 2.5 is enough to lose the USD valuation found just before, so
  // the display falls back to CNY.
  q = BuildQuote(in);
  EXPECT_EQ(q.display_status, "fallback_original");
  EXPECT_EQ(q.incomplete_reason, "display_unavailable");
}

TEST(QuoteSelectorsTest, SelectForDisplayAndWithSelected) {
  // 1000 tokens at 1000 per million cost exactly 1.
  CostQuote q = BuildQuote(Input(Tokens(1000, 0), {0, 1000, 0, "CNY"}));
  EXPECT_EQ(q.SelectForDisplay(""), (Money{"1", "CNY"}));
  EXPECT_EQ(q.SelectForDisplay("rmb"), (Money{"1", "CNY"}));
  EXPECT_FALSE(q.SelectForDisplay("EUR").has_value());

  // WithSelected returns a changed copy. The copy keeps its valuations even when the selection
  // fails, so a later call can select CNY again and clear the reason.
  CostQuote eur = q.WithSelected("EUR");
  EXPECT_FALSE(eur.selected.has_value());
  EXPECT_FALSE(eur.complete);
  EXPECT_EQ(eur.incomplete_reason, "display_unavailable");
  EXPECT_TRUE(q.selected.has_value());  // the original is unchanged

  CostQuote back = eur.WithSelected("CNY");
  EXPECT_EQ(back.selected, (Money{"1", "CNY"}));
  EXPECT_TRUE(back.complete);
  EXPECT_TRUE(back.incomplete_reason.empty());

  EXPECT_DOUBLE_EQ(q.SelectedCostFloat(), 1.0);
  EXPECT_EQ(q.SelectedCurrencyCode(), "CNY");
  EXPECT_EQ(q.SelectedCurrencySymbol(), "\u00a5");
  // The code and the symbol are worked out from the selected currency after normalising it, so a
  // lower-case "usd" still reads as "USD" and "$".
  q.selected = Money{"2.5", "usd"};
  EXPECT_DOUBLE_EQ(q.SelectedCostFloat(), 2.5);
  EXPECT_EQ(q.SelectedCurrencyCode(), "USD");
  EXPECT_EQ(q.SelectedCurrencySymbol(), "$");
}

TEST(QuoteSelectorsTest, NormalizeQuote) {
  // Only the overall flag is stored here; the cost and display flags and the status are derived
  // from it. An empty aggregate mode without totals stays empty.
  CostQuote stored;
  stored.original = Money{"1", "CNY"};
  stored.complete = true;
  CostQuote n = NormalizeQuote(stored);
  EXPECT_TRUE(n.cost_complete && n.display_complete && n.complete);
  EXPECT_EQ(n.display_status, "matched");
  EXPECT_TRUE(n.aggregate_mode.empty());

  // Unknown words are not kept: the status is worked out again from the flags and the selection,
  // the mode becomes "single_currency" and the band is cleared.
  stored = CostQuote{};
  stored.original = Money{"1", "CNY"};
  stored.cost_complete = true;
  stored.display_status = "weird";
  stored.aggregate_mode = "odd";
  stored.rate_band = "night";
  stored.selected = stored.original;
  n = NormalizeQuote(stored);
  EXPECT_EQ(n.display_status, "fallback_original");
  EXPECT_EQ(n.aggregate_mode, "single_currency");
  EXPECT_TRUE(n.rate_band.empty());
  EXPECT_FALSE(n.complete);

  stored = CostQuote{};
  stored.incomplete_reason = "no_price";
  stored.original = Money{"1", "CNY"};
  // Totals in two currencies cannot be added up, so the mode becomes "currency_buckets".
  stored.original_totals = {Money{"1", "CNY"}, Money{"1", "USD"}};
  n = NormalizeQuote(stored);
  EXPECT_EQ(n.display_status, "unavailable");
  EXPECT_EQ(n.aggregate_mode, "currency_buckets");
}

// The cost flag alone is enough. The overall flag counts unless the reason concerns the cost
// itself, as mixed currencies do; a display problem does not spoil it.
TEST(QuoteSelectorsTest, CompleteCostFact) {
  CostQuote q;
  q.cost_complete = true;
  EXPECT_TRUE(quoteHasCompleteCostFact(q));
  q = CostQuote{};
  q.complete = true;
  q.incomplete_reason = "mixed_original_currencies";
  EXPECT_FALSE(quoteHasCompleteCostFact(q));
  q.incomplete_reason = "display_unavailable";
  EXPECT_TRUE(quoteHasCompleteCostFact(q));
  q.complete = false;
  q.original = Money{"1", "CNY"};
  EXPECT_FALSE(quoteHasCompleteCostFact(q));
  // With both flags off, an identity valuation equal to the original still proves the cost; "rmb"
  // and "CNY" compare as one currency.
  q.valuations["CNY"] = Valuation{Money{"1", "rmb"}, "identity", "rate_card", "2026-01-01", std::nullopt, false};
  EXPECT_TRUE(quoteHasCompleteCostFact(q));
}

TEST(FirstNonEmptyTest, TrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

}  // namespace
}  // namespace tw::billing

namespace tw::billing {
namespace {

// The text is compared byte for byte, so key order and the omission of empty fields, such as the
// rate band, are part of the stored form.
TEST(QuoteJsonTest, WritesTheStoredForm) {
  QuoteInput in = Input(Tokens(1'000'000, 0), {0, 1.5, 0, "usd"});
  in.model_ref = "acme/m";
  in.pricing_fingerprint = "fp";
  in.display.currency = "USD";
  Result<std::string> text = json::Marshal(BuildQuote(in));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(
      *text,
      R"({"original":{"amount":"1.5","currency":"USD"},)"
      R"("valuations":{"USD":{"money":{"amount":"1.5","currency":"USD"},"basis":"identity","source":"rate_card","asOf":"2026-09-14"}},)"
      R"("selected":{"amount":"1.5","currency":"USD"},"billingMode":"payg","estimated":true,"costComplete":true,)"
      R"("displayComplete":true,"complete":true,"displayStatus":"matched","aggregateMode":"single_currency",)"
      R"("modelRef":"acme/m","pricingFingerprint":"fp"})");

  // Even a bare quote writes its original amount and the four flags, while the empty optional
  // fields are left out; "stale" appears only when true.
  CostQuote bare;
  bare.original = Money{"0", ""};
  bare.valuations["CNY"] = Valuation{Money{"1", "CNY"},
                                     "identity",
                                     "aggregate",
                                     "2026-09-14",
                                     RateSnapshot{"USD", "CNY", 7.1, "bank", "2026-09-13", true},
                                     true};
  text = json::Marshal(bare);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"original":{"amount":"0","currency":""},"valuations":{"CNY":{"money":{"amount":"1","currency":"CNY"},)"
            R"("basis":"identity","source":"aggregate","asOf":"2026-09-14","rateSnapshot":{"base":"USD","quote":"CNY",)"
            R"("rate":7.1,"source":"bank","asOf":"2026-09-13","stale":true},"stale":true}},"estimated":false,)"
            R"("costComplete":false,"displayComplete":false,"complete":false})");

  // Reading the text back must restore an equal quote, which also shows that the omitted keys
  // return as defaults.
  Result<CostQuote> back = json::Unmarshal<CostQuote>(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, bare);
}

}  // namespace
}  // namespace tw::billing
