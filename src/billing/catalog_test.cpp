/*
 * Checks the built-in price catalogue through its public functions against fixed rows, prices,
 * bands and one known hash. Several expectations pin row positions, so a row inserted into the
 * catalogue shifts the indexes used here, which are one less than the row numbers in the comments.
 * Instants are built in UTC by one helper, while the bands follow UTC+8, so an expected band has
 * to be read eight hours later than the hour written. The tests share no state, and every dated
 * lookup is given its instant, so no result depends on the current time.
 */
#include "billing/catalog.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tw::billing {
namespace {

using namespace std::chrono;

// The arguments are UTC: 09:00 at UTC+8 is written as hour 1, and the hours before 08:00 at UTC+8
// belong to the UTC day before.
WallTime At(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return WallTime(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s));
}

TEST(CatalogTest, HasTheRowsInOrderWithFingerprints) {
  std::vector<CatalogEntry> rows = OfficialCatalog();
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows[14].model, "deepseek-v4-pro");  // row 15
  EXPECT_EQ(rows[14].input, 3);
  EXPECT_FALSE(rows[14].effective_from.has_value());
  // The end is exclusive: the row stops applying at this instant, which is midnight of 17 August
  // at UTC+8.
  EXPECT_EQ(rows[14].effective_to, At(2026, 8, 16, 16));
  EXPECT_EQ(rows[23].billing_mode, "subscription_equivalent");  // row 24
  EXPECT_EQ(rows[23].notes, "payg_equivalent_not_plan_bill");
  EXPECT_EQ(rows[25].model, "deepseek-flash");  // row 26
  EXPECT_EQ(rows[40].rate_band, "off_peak");    // row 41
  for (const CatalogEntry& row : rows) {
    // Recomputing from the row's own fields catches a price that was edited without its
    // fingerprint.
    EXPECT_EQ(row.fingerprint, PricingFingerprint(row.currency, row.cache_hit, row.input, row.output));
    EXPECT_FALSE(row.doc_url.empty());
  }
  // The caller owns its copy.
  rows[0].model = "changed";
  EXPECT_EQ(OfficialCatalog()[0].model, "deepseek-v4-flash");
}

TEST(CatalogTest, FingerprintIsStableAndCurrencyNormalised) {
  std::string fp = PricingFingerprint("CNY", 0.1, 3, 9);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The alias is trimmed and mapped to CNY before hashing, and 3.0 prints as "3" under %.12g, so
  // both calls hash the same text.
  EXPECT_EQ(fp, PricingFingerprint(" rmb ", 0.1, 3.0, 9.0));
  EXPECT_NE(fp, PricingFingerprint("USD", 0.1, 3, 9));
  // SHA-256 of "CNY|0.1|3|9".
  EXPECT_EQ(fp, "28db675dd408a9f6");
}

TEST(CatalogTest, DeepSeekRateBand) {
  struct Case {
    WallTime t;
    const char* want;
  };
  // The cases sit at the band edges: 00:59:59 and 01:00 UTC are 08:59:59 and 09:00 at UTC+8, 04:00
  // ends the morning band at 12:00, 06:00 opens the afternoon band at 14:00 and 10:00 ends it at
  // 18:00.
  const Case cases[] = {
      {At(2026, 9, 14, 2), "peak"},  // Monday 10:00 at UTC+8
      {At(2026, 9, 14, 5), "off_peak"},     {At(2026, 9, 14, 0, 59, 59), "off_peak"},
      {At(2026, 9, 14, 1), "peak"},         {At(2026, 9, 14, 3, 59, 59), "peak"},
      {At(2026, 9, 14, 4), "off_peak"},     {At(2026, 9, 14, 6), "peak"},
      {At(2026, 9, 14, 9, 59, 59), "peak"}, {At(2026, 9, 14, 10), "off_peak"},
      {At(2026, 9, 12, 2), "off_peak"},   // Saturday
      {At(2026, 9, 13, 2), "off_peak"},   // Sunday
      {At(2026, 10, 1, 2), "off_peak"},   // holiday, a Thursday
      {At(2026, 9, 30, 16), "off_peak"},  // 2026-10-01 00:00 at UTC+8
      {At(2026, 10, 8, 2), "peak"},       // first working day after the holiday
  };
  for (const Case& c : cases) EXPECT_EQ(DeepSeekRateBand(c.t), c.want) << UnixMillis(c.t);
}

TEST(CatalogTest, ResolveScheduledRate) {
  auto r = ResolveScheduledRate("deepseek", "deepseek-v4-pro", "CNY", "", "deepseek-v4-2026-09-10", At(2026, 9, 14, 2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rates, (RateCard{0.3, 9, 27, "CNY"}));
  EXPECT_EQ(r->band, "peak");
  EXPECT_EQ(r->schedule_id, "deepseek-v4-2026-09-10");
  EXPECT_EQ(r->at, At(2026, 9, 14, 2));

  // 9 September is before this schedule begins, so there is no fallback to an older price.
  EXPECT_FALSE(
      ResolveScheduledRate("deepseek", "deepseek-v4-pro", "CNY", "", "deepseek-v4-2026-09-10", At(2026, 9, 9, 2)));

  // Before 17 August the schedule resolves to a band-less row, hence the empty band below.
  r = ResolveScheduledRate("deepseek", "deepseek-v4-pro", "CNY", "", "deepseek-v4-2026-08-17", At(2026, 8, 10, 0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rates, (RateCard{0.025, 3, 6, "CNY"}));
  EXPECT_EQ(r->band, "");

  // Saturday during the first schedule: the off-peak row.
  r = ResolveScheduledRate(" DeepSeek ", "deepseek-v4-flash", "usd", "payg", "deepseek-v4-2026-08-17",
                           At(2026, 8, 22, 2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rates, (RateCard{0.007, 0.22, 0.66, "USD"}));
  EXPECT_EQ(r->band, "off_peak");

  // After T2 no row of the first schedule is in force.
  EXPECT_FALSE(
      ResolveScheduledRate("deepseek", "deepseek-v4-pro", "CNY", "", "deepseek-v4-2026-08-17", At(2026, 9, 14, 2)));
  // A schedule of blanks counts as empty.
  EXPECT_FALSE(ResolveScheduledRate("deepseek", "deepseek-v4-pro", "CNY", "", "  ", At(2026, 9, 14, 2)));
  // Model ids are case-sensitive, unlike the provider kind, which was accepted above as " DeepSeek
  // ".
  EXPECT_FALSE(
      ResolveScheduledRate("deepseek", "DeepSeek-V4-Pro", "CNY", "", "deepseek-v4-2026-09-10", At(2026, 9, 14, 2)));
}

TEST(CatalogTest, Lookups) {
  auto row = MatchesCatalog("mimo", "mimo-v2.5-pro", "CNY", 0.025, 3, 6);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->billing_mode, "payg");
  EXPECT_EQ(row->doc_url, OfficialCatalog()[20].doc_url);

  row = LookupCatalog("deepseek", "deepseek-v4-pro", "USD", "payg");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->schedule_id, "deepseek-v4-2026-09-10");  // row 40, not row 11
  EXPECT_EQ(row->rate_band, "peak");
  EXPECT_EQ(row->input, 1.32);

  row = LookupCatalog(" DeepSeek ", "deepseek-v4-pro", "USD", "");
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(LookupCatalog("deepseek", "DeepSeek-V4-Pro", "USD", "").has_value());

  row = LookupCatalog("longcat", "LongCat-2.0", "usd", "");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->input, 0.3);

  row = LookupCatalogAt("deepseek", "deepseek-v4-pro", "USD", "", "deepseek-v4-2026-09-10", "off_peak",
                        At(2026, 9, 12, 2));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->input, 0.66);
  // Same row as above, but on 1 September it is not yet in force.
  EXPECT_FALSE(LookupCatalogAt("deepseek", "deepseek-v4-pro", "USD", "", "deepseek-v4-2026-09-10", "off_peak",
                               At(2026, 9, 1, 2)));

  EXPECT_TRUE(MatchesOfficialPeakAnchor("deepseek", "deepseek-v4-pro", "CNY", "", RateCard{0.3, 9, 27, ""}));
  // These are half the peak prices; a price outside the peak band is no anchor.
  EXPECT_FALSE(MatchesOfficialPeakAnchor("deepseek", "deepseek-v4-pro", "CNY", "", RateCard{0.15, 4.5, 13.5, ""}));
  // The same prices match a row in MatchesCatalog above, but not a scheduled peak row.
  EXPECT_FALSE(MatchesOfficialPeakAnchor("mimo", "mimo-v2.5-pro", "CNY", "", RateCard{0.025, 3, 6, ""}));
  EXPECT_FALSE(MatchesOfficialPeakAnchor("deepseek", "deepseek-v4-pro", "CNY", "subscription_equivalent",
                                         RateCard{0.3, 9, 27, ""}));
}

}  // namespace
}  // namespace tw::billing
