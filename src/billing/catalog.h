#pragma once

// The official price catalogue: the published list prices of a few vendors
// (DeepSeek, LongCat, MiMo) as a built-in table, with dated price schedules and
// DeepSeek's peak / off-peak bands at UTC+8. Used to recognise configured
// prices as official ones, to value a cost in the other currency of the same
// official list, and to price a call at the band in force when it happened.
// Read-only data and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tw::billing {

inline constexpr std::string_view kRateBandPeak = "peak";
inline constexpr std::string_view kRateBandOffPeak = "off_peak";
inline constexpr std::string_view kRateBandMixed = "mixed";

inline constexpr std::string_view kBillingModePayg = "payg";
inline constexpr std::string_view kBillingModeSubscriptionEquivalent = "subscription_equivalent";

inline constexpr std::string_view kScheduleDeepSeekV4Aug17 = "deepseek-v4-2026-08-17";
inline constexpr std::string_view kScheduleDeepSeekV4Sep10 = "deepseek-v4-2026-09-10";

// The prices of one model in one currency, each per one million tokens.
struct RateCard {
  double cache_hit = 0;  // input tokens served from the prompt cache
  double input = 0;      // uncached input tokens
  double output = 0;     // output tokens
  std::string currency;  // a code, alias or sign (see NormalizeCurrency)

  bool operator==(const RateCard&) const = default;
};

// One row of the official catalogue.
struct CatalogEntry {
  std::string provider;  // provider kind, lower case: "deepseek", "longcat", "mimo"
  std::string model;     // the vendor's model id, compared exactly
  std::string currency;  // "CNY" or "USD"
  double cache_hit = 0;
  double input = 0;
  double output = 0;
  std::string schedule_id;                 // empty for rows always in force
  std::string rate_band;                   // "peak", "off_peak" or empty
  std::optional<WallTime> effective_from;  // inclusive
  std::optional<WallTime> effective_to;    // exclusive
  std::string doc_url;                     // the vendor's price page
  std::string billing_mode;                // "payg" or "subscription_equivalent"
  std::string notes;
  std::string fingerprint;  // PricingFingerprint of currency and prices

  RateCard Rates() const { return RateCard{cache_hit, input, output, currency}; }
};

// A new list of the catalogue's rows, in lookup order, fingerprints filled.
std::vector<CatalogEntry> OfficialCatalog();

// 16 lower-case hex digits of the SHA-256 of "%s|%.12g|%.12g|%.12g" with the
// normalised currency and the three prices: equal prices in equal currencies
// always give equal fingerprints.
std::string PricingFingerprint(std::string_view currency, double cache_hit, double input, double output);

// DeepSeek's band at instant t: "off_peak" on the listed holidays (dates at
// UTC+8) and at week-ends, "peak" from 09:00 to 12:00 and 14:00 to 18:00 at
// UTC+8, "off_peak" otherwise.
std::string DeepSeekRateBand(WallTime t);

// The rate of a scheduled model resolved at one instant.
struct ScheduledRate {
  RateCard rates;
  std::string band;  // "peak", "off_peak" or empty for band-less rows
  std::string schedule_id;
  WallTime at;  // the instant used
};

// The rate card in force under schedule `schedule_id` at `at` (now on `clock`
// when unset), or nothing when the schedule is empty or no row applies.
std::optional<ScheduledRate> ResolveScheduledRate(std::string_view provider_kind, std::string_view model_id,
                                                  std::string_view currency, std::string_view billing_mode,
                                                  std::string_view schedule_id, std::optional<WallTime> at,
                                                  Clock& clock = RealClock());

// The row for a model without date test: an unscheduled row at once, else the
// peak row that became effective last, else the first row of another band.
std::optional<CatalogEntry> LookupCatalog(std::string_view provider_kind, std::string_view model_id,
                                          std::string_view currency, std::string_view billing_mode);

// The first row with exactly this schedule and band that is in force at `at`.
std::optional<CatalogEntry> LookupCatalogAt(std::string_view provider_kind, std::string_view model_id,
                                            std::string_view currency, std::string_view billing_mode,
                                            std::string_view schedule_id, std::string_view band, WallTime at);

// The first unscheduled or peak row whose prices equal the given ones exactly
// (no date test, billing mode not compared: a "payg" row wins).
std::optional<CatalogEntry> MatchesCatalog(std::string_view provider_kind, std::string_view model_id,
                                           std::string_view currency, double cache_hit, double input, double output);

// True when some scheduled peak row of this identity has exactly the rate
// card's prices (the rate card's own currency is not consulted).
bool MatchesOfficialPeakAnchor(std::string_view provider_kind, std::string_view model_id, std::string_view currency,
                               std::string_view billing_mode, const RateCard& rates);

}  // namespace tw::billing
