// Provider-entry normalisers that the layered load calls, and the official
// DeepSeek price tables. Reasoning defaults, endpoint contracts and
// official model names are filled in by the provider-settings code; here
// they pass entries through unchanged.

#include "base/strings.h"
#include "config/credentials.h"
#include "config/internal.h"

namespace tw::config {
namespace {

std::string NormalizeDeepSeekPricingCurrency(std::string_view currency) {
  std::string c = ToUpperASCII(TrimSpace(currency));
  if (c == "$" || c == "US$" || c == "USD") return "USD";
  if (c == "\xC2\xA5" || c == "\xEF\xBF\xA5" || c == "RMB" || c == "CNY" || c == "CNH") return "CNY";
  return "";
}

}  // namespace

std::string ProviderBillingCurrency(const ProviderEntry& entry) {
  if (std::string_view c = TrimSpace(entry.billing_currency); !c.empty()) return std::string(c);
  if (entry.price && !TrimSpace(entry.price->currency).empty()) return std::string(TrimSpace(entry.price->currency));
  for (const auto& [model, price] : entry.prices) {
    if (!TrimSpace(price.currency).empty()) return std::string(TrimSpace(price.currency));
  }
  return "";
}

std::map<std::string, provider::Pricing> DeepSeekV4PricesForCurrency(std::string_view currency) {
  std::map<std::string, provider::Pricing> table;
  if (NormalizeDeepSeekPricingCurrency(currency) == "CNY") {
    for (const char* m : {"deepseek-flash", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp"}) {
      table[m] = {0.04, 2, 8, "CNY"};
    }
    table["deepseek-v4-pro"] = {0.3, 9, 27, "CNY"};
  } else {
    for (const char* m : {"deepseek-flash", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp"}) {
      table[m] = {0.006, 0.3, 1.2, "USD"};
    }
    table["deepseek-v4-pro"] = {0.044, 1.32, 3.96, "USD"};
  }
  return table;
}
bool IsOfficialDeepSeekWebSearchEndpoint(const ProviderEntry& entry) {
  return officialProviderKind(entry) == "deepseek" && entry.web_search.value_or(true);
}

void markPersistedDeepSeekOfficialPricing(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    if (officialProviderKind(p) != "deepseek" || p.prices.empty()) continue;
    bool all_official = true;
    std::string currency;
    for (const auto& [model, price] : p.prices) {
      const std::string c = NormalizeDeepSeekPricingCurrency(price.currency);
      std::map<std::string, provider::Pricing> table = DeepSeekV4PricesForCurrency(c);
      auto it = table.find(std::string(TrimSpace(model)));
      if (c.empty() || it == table.end() || it->second.cache_hit != price.cache_hit ||
          it->second.input != price.input || it->second.output != price.output) {
        all_official = false;
        break;
      }
      currency = c;
    }
    if (all_official) p.persisted_official_currency = currency;
  }
}

void normalizeProviderEffortFields(ProviderEntry& entry) {
  (void)entry;
}

void freezeProviderBillingCurrencies(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    if (!TrimSpace(p.billing_currency).empty()) continue;
    p.billing_currency = ProviderBillingCurrency(p);
    if (p.billing_currency.empty() && officialProviderKind(p) == "deepseek") p.billing_currency = "USD";
    if (TrimSpace(p.billing_mode).empty()) p.billing_mode = "payg";
  }
}

void applyDeepSeekOfficialDefaultPricingWithOverride(Config& cfg, bool override_persisted) {
  (void)cfg;
  (void)override_persisted;
}

void repairProviderEndpointContracts(Config& cfg) {
  (void)cfg;
}

void normalizeOfficialDeepSeekModels(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) backfillDeepSeekAnthropicCapabilities(p);
}

ProviderEntry ResolveReasoningEntry(ProviderEntry entry) {
  return entry;
}

}  // namespace tw::config
