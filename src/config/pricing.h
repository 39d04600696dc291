#pragma once

// Prices and billing currency of provider entries: the display-currency
// preference, billing currency and mode, rate cards and pricing contexts, and
// the official DeepSeek V4 price schedules.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "billing/catalog.h"
#include "billing/quote.h"
#include "config/config.h"

namespace tw::config {

// The official DeepSeek schedule of peak-band list prices.
inline constexpr std::string_view kDeepSeekOfficialScheduleID = "deepseek-v4-2026-09-10";
// The vendor's official price page, used as the catalogue source of the schedule.
extern const std::string_view kDeepSeekOfficialPricingURL;

// "CNY", "USD" or "" (automatic) after trimming and upper-casing.
std::string normalizeDisplayCurrency(std::string_view value);
// The normalised stored preference; "" for an absent configuration.
std::string DisplayCurrencyPref(const Config* cfg);
std::string ExplicitDisplayCurrency(const Config* cfg);
// "", "auto" clear; "CNY"/"USD" (any case) store the code; anything else
// fails with `display currency "x": must be auto|CNY|USD` and keeps the value.
Error SetDisplayCurrency(Config* cfg, std::string_view value);

// "payg" or "subscription_equivalent" (stored token_plan, subscription or
// subscription_equivalent in any case).
std::string ProviderBillingMode(const ProviderEntry* entry);
billing::RateCard RateCardForModel(const ProviderEntry& entry, std::string_view model);
billing::PricingContext PricingContextForModel(const ProviderEntry* entry, std::string_view model);

// The billing currency of the first official DeepSeek connection that has
// one, else "USD".
std::string DeepSeekOfficialPricingCurrency(const Config& cfg);
// Fills a blank billing currency of every official DeepSeek billing endpoint.
void ApplyDeepSeekOfficialDefaultPricing(Config& cfg);

// "USD", "CNY" or "" for a currency text of the schedules.
std::string normalizeDeepSeekPricingCurrency(std::string_view currency);
std::optional<provider::Pricing> deepSeekV4PriceForModel(std::string_view currency, std::string_view model);
bool samePricingNormalizedCurrency(const provider::Pricing* a, const provider::Pricing* b);
bool isKnownDeepSeekOfficialPricing(std::string_view model, const provider::Pricing* price);
bool isOfficialDeepSeekBillingEndpoint(const ProviderEntry& entry);
bool isMiMoTokenPlanProvider(const ProviderEntry& entry);
bool isStandardDeepSeekProviderTemplate(const ProviderEntry& entry);
std::string completeDeepSeekOfficialPricingCurrency(const ProviderEntry& entry);
void backfillOfficialDeepSeekVisionPrice(ProviderEntry& entry);

}  // namespace tw::config
