/*
 * Holds the table of official model prices and answers questions about it. The table is built on
 * first use and every lookup scans it from the top, most returning the first match, so row order
 * matters. Some rows belong to a dated price schedule with peak and off-peak bands, others hold at
 * all times. A scheduled lookup first derives the band from the time and then needs schedule,
 * band, validity and identity to agree; the matching functions go the other way, from given prices
 * to a row.
 */
#include "billing/catalog.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "base/crypto.h"
#include "base/strings.h"
#include "billing/money.h"

namespace tw::billing {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::sys_days;
using std::chrono::year_month_day;
using namespace std::chrono_literals;

constexpr std::string_view kDeepSeekDoc = "https://api-docs.deepseek.com/quick_start/pricing";
constexpr std::string_view kLongCatDocZh = "https://longcat.chat/platform/docs/zh/pricing.html";
constexpr std::string_view kLongCatDocEn = "https://longcat.chat/platform/docs/pricing.html";
constexpr std::string_view kMimoPaygDoc = "https://platform.xiaomimimo.com/#/docs/pricing";
constexpr std::string_view kMimoTokenPlanDoc = "https://platform.xiaomimimo.com/#/docs/token-plan";
// Carried by the two subscription rows, whose prices equal the payg rows of the same models.
constexpr std::string_view kPlanNote = "payg_equivalent_not_plan_bill";

constexpr std::chrono::year_month_day Date(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// T1 and T2: the starts of the two DeepSeek price schedules.
WallTime ScheduleAug17Start() {
  // 16:00 UTC on the 16th is midnight of 17 August at UTC+8.
  return WallTime(sys_days(Date(2026, 8, 16)) + 16h);
}
WallTime ScheduleSep10Start() {
  // 04:00 UTC is noon on 10 September at UTC+8.
  return WallTime(sys_days(Date(2026, 9, 10)) + 4h);
}

// An unknown id has no start, so ResolveScheduledRate leaves the band empty for it.
std::optional<WallTime> ScheduleStart(std::string_view schedule_id) {
  if (schedule_id == kScheduleDeepSeekV4Aug17) return ScheduleAug17Start();
  if (schedule_id == kScheduleDeepSeekV4Sep10) return ScheduleSep10Start();
  return std::nullopt;
}

// Whole days off-peak, as dates at UTC+8.
bool IsHoliday(year_month_day date) {
  struct Range {
    year_month_day first, last;
  };
  // Both ends count: 7 October is a holiday, 8 October is not. The ranges are all in 2026, so
  // dates in other years match nothing.
  static const std::array<Range, 7> kHolidays = {{
      {Date(2026, 1, 1), Date(2026, 1, 3)},
      {Date(2026, 2, 15), Date(2026, 2, 23)},
      {Date(2026, 4, 4), Date(2026, 4, 6)},
      {Date(2026, 5, 1), Date(2026, 5, 5)},
      {Date(2026, 6, 19), Date(2026, 6, 21)},
      {Date(2026, 9, 25), Date(2026, 9, 27)},
      {Date(2026, 10, 1), Date(2026, 10, 7)},
  }};
  sys_days day(date);
  for (const Range& r : kHolidays) {
    if (day >= sys_days(r.first) && day <= sys_days(r.last)) return true;
  }
  return false;
}

std::string normalizeBillingMode(std::string_view mode) {
  std::string_view trimmed = TrimSpace(mode);
  // A blank mode means payg, so callers may leave it out and still match the ordinary rows.
  return trimmed.empty() ? std::string(kBillingModePayg) : std::string(trimmed);
}

// The identity a lookup asks for, normalised once per lookup.
struct CatalogIdentity {
  // Provider case is ignored but model case is not: "LongCat-2.0" must be written exactly so,
  // apart from surrounding blanks.
  CatalogIdentity(std::string_view provider_kind, std::string_view model_id, std::string_view currency,
                  std::string_view billing_mode)
      : provider(ToLower(TrimSpace(provider_kind))),
        model(TrimSpace(model_id)),
        currency(NormalizeCurrency(currency)),
        billing_mode(normalizeBillingMode(billing_mode)) {}
  std::string provider;
  // A view into the caller's text, so an identity must not outlive the lookup's arguments.
  std::string_view model;
  std::string currency;
  std::string billing_mode;
};

// Row currencies are stored as codes already, so they compare as they are.
bool catalogIdentityMatches(const CatalogEntry& row, const CatalogIdentity& id) {
  return row.provider == id.provider && row.model == id.model && row.currency == id.currency &&
         row.billing_mode == id.billing_mode;
}

// The start is included and the end is not. At the exact moment T2 the August rows have ended and
// the September rows apply, so the two schedules neither overlap nor leave a gap.
bool catalogEntryEffective(const CatalogEntry& row, WallTime at) {
  if (row.effective_from && at < *row.effective_from) return false;
  if (row.effective_to) return at < *row.effective_to;
  return true;
}

// The braces in the table below fill these by position: cache hit, input, output.
struct Prices {
  double cache_hit, input, output;
};

void AddRow(std::vector<CatalogEntry>& rows, std::string_view provider, std::string_view model,
            std::string_view currency, Prices p, std::string_view schedule, std::string_view band,
            std::optional<WallTime> from, std::optional<WallTime> to, std::string_view doc,
            std::string_view mode = kBillingModePayg, std::string_view notes = "") {
  CatalogEntry e;
  e.provider = provider;
  e.model = model;
  e.currency = currency;
  e.cache_hit = p.cache_hit;
  e.input = p.input;
  e.output = p.output;
  e.schedule_id = schedule;
  e.rate_band = band;
  e.effective_from = from;
  e.effective_to = to;
  e.doc_url = doc;
  e.billing_mode = mode;
  e.notes = notes;
  // Built from currency and prices alone, so rows of different models with equal prices share a
  // fingerprint, as the two V4 flash models do.
  e.fingerprint = PricingFingerprint(e.currency, e.cache_hit, e.input, e.output);
  rows.push_back(std::move(e));
}

// Declared ahead because Rows needs it; the definition follows in the second unnamed namespace,
// which is the same one.
std::vector<CatalogEntry> BuildCatalog();

// The rows every lookup scans: built once, never changed, so lookups need no
// copy of their own (the caller of OfficialCatalog gets one).
const std::vector<CatalogEntry>& Rows() {
  // A local static is initialised once even when several threads arrive together. BuildCatalog
  // must not call Rows, as re-entering this initialisation is undefined.
  static const std::vector<CatalogEntry> rows = BuildCatalog();
  return rows;
}

}  // namespace

std::string PricingFingerprint(std::string_view currency, double cache_hit, double input, double output) {
  char prices[128];
  // The hashed text looks like "CNY|0.1|3|9". Twelve significant digits hide tiny floating-point
  // noise, and any change to this format changes every fingerprint.
  std::snprintf(prices, sizeof prices, "|%.12g|%.12g|%.12g", cache_hit, input, output);
  // The currency is normalised, so "cny" and "CNY" give the same result; the first 16 hex digits
  // of the hash are kept.
  return Sha256Hex(NormalizeCurrency(currency) + prices).substr(0, 16);
}

std::vector<CatalogEntry> OfficialCatalog() {
  return Rows();
}

namespace {

std::vector<CatalogEntry> BuildCatalog() {
  const WallTime t1 = ScheduleAug17Start();
  const WallTime t2 = ScheduleSep10Start();
  const std::string_view aug = kScheduleDeepSeekV4Aug17;
  const std::string_view sep = kScheduleDeepSeekV4Sep10;
  const std::string_view peak = kRateBandPeak;
  const std::string_view off = kRateBandOffPeak;
  const auto none = std::nullopt;

  std::vector<CatalogEntry> rows;
  // 12 + 6 + 7 + 12 + 4 rows. The number just avoids regrowth; a wrong one would not lose rows.
  rows.reserve(41);
  // DeepSeek V4 from T1 to T2, CNY then USD.
  AddRow(rows, "deepseek", "deepseek-v4-flash", "CNY", {0.1, 3, 9}, aug, peak, t1, t2, kDeepSeekDoc);
  // Off-peak prices are half the peak ones, here 0.05, 1.5 and 4.5 against 0.1, 3 and 9. This
  // holds for each pair in the table.
  AddRow(rows, "deepseek", "deepseek-v4-flash", "CNY", {0.05, 1.5, 4.5}, aug, off, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-flash-vision-exp", "CNY", {0.1, 3, 9}, aug, peak, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-flash-vision-exp", "CNY", {0.05, 1.5, 4.5}, aug, off, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "CNY", {0.3, 9, 27}, aug, peak, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "CNY", {0.15, 4.5, 13.5}, aug, off, t1, t2, kDeepSeekDoc);
  // USD prices are figures of their own, not conversions: 0.1 against 0.014 is a ratio of about
  // 7.1, 3 against 0.44 about 6.8.
  AddRow(rows, "deepseek", "deepseek-v4-flash", "USD", {0.014, 0.44, 1.32}, aug, peak, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-flash", "USD", {0.007, 0.22, 0.66}, aug, off, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-flash-vision-exp", "USD", {0.014, 0.44, 1.32}, aug, peak, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-flash-vision-exp", "USD", {0.007, 0.22, 0.66}, aug, off, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "USD", {0.044, 1.32, 3.96}, aug, peak, t1, t2, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "USD", {0.022, 0.66, 1.98}, aug, off, t1, t2, kDeepSeekDoc);
  // The same schedule's band-less prices before T1.
  AddRow(rows, "deepseek", "deepseek-v4-flash", "CNY", {0.02, 1, 2}, aug, "", none, t1, kDeepSeekDoc);
  // The empty band is what ResolveScheduledRate looks for before the schedule starts, and the end
  // at T1 hands over to the banded rows.
  AddRow(rows, "deepseek", "deepseek-v4-flash-vision-exp", "CNY", {0.02, 1, 2}, aug, "", none, t1, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "CNY", {0.025, 3, 6}, aug, "", none, t1, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-flash", "USD", {0.0028, 0.14, 0.28}, aug, "", none, t1, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-flash-vision-exp", "USD", {0.0028, 0.14, 0.28}, aug, "", none, t1,
         kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "USD", {0.003625, 0.435, 0.87}, aug, "", none, t1, kDeepSeekDoc);
  // Always in force.
  AddRow(rows, "longcat", "LongCat-2.0", "CNY", {0.04, 2, 8}, "", "", none, none, kLongCatDocZh);
  // Rows without a schedule id are returned at once by LookupCatalog and are out of reach for
  // ResolveScheduledRate, which refuses an empty id.
  AddRow(rows, "longcat", "LongCat-2.0", "USD", {0.006, 0.3, 1.2}, "", "", none, none, kLongCatDocEn);
  AddRow(rows, "mimo", "mimo-v2.5-pro", "CNY", {0.025, 3, 6}, "", "", none, none, kMimoPaygDoc);
  AddRow(rows, "mimo", "mimo-v2.5", "CNY", {0.02, 1, 2}, "", "", none, none, kMimoPaygDoc);
  AddRow(rows, "mimo", "mimo-v2-flash", "CNY", {0.07, 0.7, 2.1}, "", "", none, none, kMimoPaygDoc);
  // Same model and prices as the payg row above, told apart by billing mode. MatchesCatalog does
  // not compare the mode, so it finds the payg row first; keep that order.
  AddRow(rows, "mimo", "mimo-v2.5-pro", "CNY", {0.025, 3, 6}, "", "", none, none, kMimoTokenPlanDoc,
         kBillingModeSubscriptionEquivalent, kPlanNote);
  AddRow(rows, "mimo", "mimo-v2.5", "CNY", {0.02, 1, 2}, "", "", none, none, kMimoTokenPlanDoc,
         kBillingModeSubscriptionEquivalent, kPlanNote);
  // DeepSeek from T2: CNY peak, CNY off-peak, USD peak, USD off-peak per model.
  for (std::string_view model : {"deepseek-flash", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp"}) {
    // "deepseek-flash" has rows from T2 on and none in the August schedule.
    AddRow(rows, "deepseek", model, "CNY", {0.04, 2, 8}, sep, peak, t2, none, kDeepSeekDoc);
    AddRow(rows, "deepseek", model, "CNY", {0.02, 1, 4}, sep, off, t2, none, kDeepSeekDoc);
    AddRow(rows, "deepseek", model, "USD", {0.006, 0.3, 1.2}, sep, peak, t2, none, kDeepSeekDoc);
    AddRow(rows, "deepseek", model, "USD", {0.003, 0.15, 0.6}, sep, off, t2, none, kDeepSeekDoc);
  }
  // Prices are the same as in August, but the rows are needed again because lookups compare the
  // schedule id and the validity window.
  AddRow(rows, "deepseek", "deepseek-v4-pro", "CNY", {0.3, 9, 27}, sep, peak, t2, none, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "CNY", {0.15, 4.5, 13.5}, sep, off, t2, none, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "USD", {0.044, 1.32, 3.96}, sep, peak, t2, none, kDeepSeekDoc);
  AddRow(rows, "deepseek", "deepseek-v4-pro", "USD", {0.022, 0.66, 1.98}, sep, off, t2, none, kDeepSeekDoc);
  return rows;
}

}  // namespace

std::string DeepSeekRateBand(WallTime t) {
  // Fixed UTC+8 without daylight saving, as DeepSeek's schedule is stated.
  year_month_day local_date{std::chrono::floor<days>(t + 8h)};
  // Holidays come first, so a holiday on a working day is off-peak at every hour.
  if (IsHoliday(local_date)) return std::string(kRateBandOffPeak);
  // The weekday is taken from the UTC day, although holidays use UTC+8. The two dates differ just
  // from 16:00 UTC on, and those hours are off-peak anyway, so the answer is the same.
  sys_days utc_day = std::chrono::floor<days>(t);
  std::chrono::weekday wd{utc_day};
  if (wd == std::chrono::Saturday || wd == std::chrono::Sunday) return std::string(kRateBandOffPeak);
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t - WallTime(utc_day)).count();
  // 01:00 to 04:00 and 06:00 to 10:00 UTC, which is 09:00 to 12:00 and 14:00 to 18:00 at UTC+8.
  // The ends are excluded: 03:59 is minute 239 and peak, 04:00 is minute 240 and off-peak.
  if ((minutes >= 60 && minutes < 240) || (minutes >= 360 && minutes < 600)) return std::string(kRateBandPeak);
  return std::string(kRateBandOffPeak);
}

std::optional<ScheduledRate> ResolveScheduledRate(std::string_view provider_kind, std::string_view model_id,
                                                  std::string_view currency, std::string_view billing_mode,
                                                  std::string_view schedule_id, std::optional<WallTime> at,
                                                  Clock& clock) {
  // Without this check an empty id would match the rows that have no schedule, since their band is
  // empty too.
  if (TrimSpace(schedule_id).empty()) return std::nullopt;
  WallTime t = at ? *at : clock.Now();
  std::string band;
  // Before the start the band stays empty and selects the band-less rows. For the August id on 1
  // August 2026, "deepseek-v4-flash" in CNY gives 0.02, 1 and 2. The September id before T2 finds
  // nothing, as it has no such rows.
  if (std::optional<WallTime> start = ScheduleStart(schedule_id); start && t >= *start) band = DeepSeekRateBand(t);
  const CatalogIdentity id(provider_kind, model_id, currency, billing_mode);
  for (const CatalogEntry& row : Rows()) {
    // An August id used after T2 gets a band but no row in force, so the result is empty rather
    // than the September price.
    if (row.schedule_id != schedule_id || row.rate_band != band || !catalogEntryEffective(row, t)) continue;
    if (!catalogIdentityMatches(row, id)) continue;
    // The time is returned as well, so the caller learns which moment was used when none was
    // given.
    return ScheduledRate{row.Rates(), band, std::string(schedule_id), t};
  }
  return std::nullopt;
}

// Takes no time, so it gives a reference price: a row without a schedule if there is one,
// otherwise the peak row with the latest start. For "deepseek-v4-flash" in CNY that is 0.04, 2 and
// 8 from T2, not 0.1, 3 and 9 from T1, even while T2 lies in the future.
std::optional<CatalogEntry> LookupCatalog(std::string_view provider_kind, std::string_view model_id,
                                          std::string_view currency, std::string_view billing_mode) {
  const CatalogIdentity id(provider_kind, model_id, currency, billing_mode);
  const CatalogEntry* peak = nullptr;
  const CatalogEntry* other = nullptr;
  for (const CatalogEntry& row : Rows()) {
    if (!catalogIdentityMatches(row, id)) continue;
    // Ends the scan at once, ahead of any peak row already remembered.
    if (row.schedule_id.empty()) return row;
    if (row.rate_band == kRateBandPeak) {
      // An unset start counts as the earliest; the earlier row wins a tie.
      if (!peak || (row.effective_from && (!peak->effective_from || *row.effective_from > *peak->effective_from))) {
        peak = &row;
      }
    } else if (!other) {
      // Remembers the first row that is not peak, used when the identity has no peak row.
      other = &row;
    }
  }
  if (peak) return *peak;
  if (other) return *other;
  return std::nullopt;
}

std::optional<CatalogEntry> LookupCatalogAt(std::string_view provider_kind, std::string_view model_id,
                                            std::string_view currency, std::string_view billing_mode,
                                            std::string_view schedule_id, std::string_view band, WallTime at) {
  const CatalogIdentity id(provider_kind, model_id, currency, billing_mode);
  for (const CatalogEntry& row : Rows()) {
    // Unlike ResolveScheduledRate, the caller names the band, and empty values are compared like
    // others: an empty schedule and band find the rows that hold at all times.
    if (row.schedule_id == schedule_id && row.rate_band == band && catalogEntryEffective(row, at) &&
        catalogIdentityMatches(row, id)) {
      return row;
    }
  }
  return std::nullopt;
}

// Finds the row that given prices came from. Neither time nor billing mode is compared, so prices
// of an ended schedule still match.
std::optional<CatalogEntry> MatchesCatalog(std::string_view provider_kind, std::string_view model_id,
                                           std::string_view currency, double cache_hit, double input, double output) {
  const std::string provider = ToLower(TrimSpace(provider_kind));
  const std::string_view model = TrimSpace(model_id);
  const std::string code = NormalizeCurrency(currency);
  for (const CatalogEntry& row : Rows()) {
    // Off-peak and band-less scheduled rows are skipped. The prices before T1 for
    // "deepseek-v4-flash" in CNY, 0.02, 1 and 2, therefore match nothing.
    if (!row.schedule_id.empty() && row.rate_band != kRateBandPeak) continue;
    if (row.provider != provider || row.model != model || row.currency != code) continue;
    // Exact comparison of doubles: prices written with the same decimals match, while computed
    // ones may differ in the last bit and miss.
    if (row.cache_hit == cache_hit && row.input == input && row.output == output) return row;
  }
  return std::nullopt;
}

// Stricter than MatchesCatalog: the billing mode must agree and rows without a schedule do not
// count.
bool MatchesOfficialPeakAnchor(std::string_view provider_kind, std::string_view model_id, std::string_view currency,
                               std::string_view billing_mode, const RateCard& rates) {
  const CatalogIdentity id(provider_kind, model_id, currency, billing_mode);
  for (const CatalogEntry& row : Rows()) {
    if (row.schedule_id.empty() || row.rate_band != kRateBandPeak) continue;
    if (!catalogIdentityMatches(row, id)) continue;
    // The validity window is not checked, so 0.1, 3 and 9 for "deepseek-v4-flash" in CNY still
    // match after T2.
    if (row.cache_hit == rates.cache_hit && row.input == rates.input && row.output == rates.output) return true;
  }
  return false;
}

}  // namespace tw::billing
