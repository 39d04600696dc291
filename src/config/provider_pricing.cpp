// Prices and billing currency: display currency, billing currency and mode of
// provider entries, rate cards, pricing contexts and the official DeepSeek V4
// schedules, including the normalisers that the layered load runs.

#include <cmath>

#include "base/error.h"
#include "base/strings.h"
#include "billing/money.h"
#include "config/credentials.h"
#include "config/internal.h"
#include "config/pricing.h"
#include "config/render.h"

namespace tw::config {

const std::string_view kDeepSeekOfficialPricingURL = "https://api-docs.deepseek.com/quick_start/pricing";

namespace {

constexpr std::string_view kStandardDeepSeekBalanceURL = "https://api.deepseek.com/user/balance";
constexpr std::string_view kVisionModel = "deepseek-v4-flash-vision-exp";
constexpr const char* kFlashFamily[] = {"deepseek-flash", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp"};

bool officialDeepSeekConnection(const ProviderEntry& entry) {
  return officialProviderKind(entry) == "deepseek";
}

}  // namespace

// ---------------------------------------------------------------------------
// Display currency.

std::string normalizeDisplayCurrency(std::string_view value) {
  std::string c = ToUpperASCII(TrimSpace(value));
  return c == "CNY" || c == "USD" ? c : "";
}

std::string DisplayCurrencyPref(const Config* cfg) {
  return cfg ? normalizeDisplayCurrency(cfg->billing.display_currency) : "";
}

std::string ExplicitDisplayCurrency(const Config* cfg) {
  return DisplayCurrencyPref(cfg);
}

Error SetDisplayCurrency(Config* cfg, std::string_view value) {
  if (!cfg) return Errorf("nil config");
  std::string c = ToUpperASCII(TrimSpace(value));
  if (c.empty() || c == "AUTO") {
    cfg->billing.display_currency.clear();
    return {};
  }
  if (c != "CNY" && c != "USD") return Errorf("display currency %q: must be auto|CNY|USD", value);
  cfg->billing.display_currency = c;
  return {};
}

// ---------------------------------------------------------------------------
// Billing currency and mode of an entry.

std::string ProviderBillingCurrency(const ProviderEntry& entry) {
  if (std::string c = billing::NormalizeCurrency(entry.billing_currency); !c.empty()) return c;
  if (entry.price) {
    if (std::string c = billing::NormalizeCurrency(entry.price->currency); !c.empty()) return c;
  }
  // The table is ordered by model id, so the answer is stable.
  for (const auto& [model, price] : entry.prices) {
    if (std::string c = billing::NormalizeCurrency(price.currency); !c.empty()) return c;
  }
  return "";
}

std::string ProviderBillingMode(const ProviderEntry* entry) {
  if (!entry) return "payg";
  std::string m = ToLowerASCII(TrimSpace(entry->billing_mode));
  if (m == "token_plan" || m == "subscription" || m == "subscription_equivalent") return "subscription_equivalent";
  return "payg";
}

bool isMiMoTokenPlanProvider(const ProviderEntry& entry) {
  return Contains(ToLowerASCII(TrimSpace(entry.name)), "token-plan") ||
         Contains(ToLowerASCII(TrimSpace(entry.preset_id)), "token-plan");
}

void freezeProviderBillingCurrencies(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    if (!TrimSpace(p.billing_currency).empty()) {
      p.billing_currency = billing::NormalizeCurrency(p.billing_currency);
      continue;
    }
    p.billing_currency = ProviderBillingCurrency(p);
    if (p.billing_currency.empty() && officialDeepSeekConnection(p)) p.billing_currency = "USD";
    if (TrimSpace(p.billing_mode).empty()) {
      p.billing_mode = isMiMoTokenPlanProvider(p) ? "subscription_equivalent" : "payg";
    }
  }
}

// ---------------------------------------------------------------------------
// Rate cards and pricing contexts.

billing::RateCard RateCardForModel(const ProviderEntry& entry, std::string_view model) {
  std::optional<provider::Pricing> price = entry.PriceForModel(model);
  if (!price) return billing::RateCard{0, 0, 0, ProviderBillingCurrency(entry)};
  std::string currency = billing::NormalizeCurrency(price->currency);
  if (currency.empty()) currency = ProviderBillingCurrency(entry);
  return billing::RateCard{price->cache_hit, price->input, price->output, std::move(currency)};
}

bool isOfficialDeepSeekBillingEndpoint(const ProviderEntry& entry) {
  const std::string kind = ToLowerASCII(TrimSpace(entry.kind));
  if (kind == "openai") {
    DeepSeekEndpointPath ep = deepSeekOpenAIEndpointPath(entry.base_url);
    return ep.valid && (ep.path.empty() || ep.path == "/v1");
  }
  if (kind == "anthropic" || kind == "responses") return IsOfficialDeepSeekWebSearchEndpoint(entry);
  return false;
}

billing::PricingContext PricingContextForModel(const ProviderEntry* entry, std::string_view model) {
  billing::PricingContext ctx;
  if (!entry) return ctx;
  ctx.provider_kind = officialDeepSeekConnection(*entry) ? "deepseek" : "";
  ctx.model_id = std::string(TrimSpace(model));
  ctx.billing_mode = ProviderBillingMode(entry);
  const billing::RateCard card = RateCardForModel(*entry, ctx.model_id);
  if (std::optional<billing::CatalogEntry> row = billing::MatchesCatalog(ctx.provider_kind, ctx.model_id, card.currency,
                                                                         card.cache_hit, card.input, card.output)) {
    ctx.catalog_source = row->doc_url;
  }
  const std::string kind = ToLowerASCII(TrimSpace(entry->kind));
  if (ctx.provider_kind == "deepseek" && (kind == "openai" || kind == "responses" || kind == "anthropic") &&
      isOfficialDeepSeekBillingEndpoint(*entry) && ctx.billing_mode == "payg" &&
      billing::MatchesOfficialPeakAnchor(ctx.provider_kind, ctx.model_id, card.currency, ctx.billing_mode, card)) {
    ctx.schedule_id = std::string(kDeepSeekOfficialScheduleID);
    ctx.catalog_source = std::string(kDeepSeekOfficialPricingURL);
  }
  return ctx;
}

// ---------------------------------------------------------------------------
// Schedules and known official prices.

std::string normalizeDeepSeekPricingCurrency(std::string_view currency) {
  std::string c = ToUpperASCII(TrimSpace(currency));
  if (c == "$" || c == "US$" || c == "USD") return "USD";
  if (c == "\xC2\xA5" || c == "\xEF\xBF\xA5" || c == "RMB" || c == "CNY" || c == "CNH") return "CNY";
  return "";
}

std::map<std::string, provider::Pricing> DeepSeekV4PricesForCurrency(std::string_view currency) {
  std::map<std::string, provider::Pricing> table;
  if (normalizeDeepSeekPricingCurrency(currency) == "CNY") {
    for (const char* m : kFlashFamily) table[m] = {0.04, 2.0, 8.0, "\xC2\xA5"};
    table["deepseek-v4-pro"] = {0.3, 9.0, 27.0, "\xC2\xA5"};
  } else {
    for (const char* m : kFlashFamily) table[m] = {0.006, 0.3, 1.2, "$"};
    table["deepseek-v4-pro"] = {0.044, 1.32, 3.96, "$"};
  }
  return table;
}

std::optional<provider::Pricing> deepSeekV4PriceForModel(std::string_view currency, std::string_view model) {
  std::map<std::string, provider::Pricing> table = DeepSeekV4PricesForCurrency(currency);
  auto it = table.find(std::string(TrimSpace(model)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool samePricingNormalizedCurrency(const provider::Pricing* a, const provider::Pricing* b) {
  return a && b && a->cache_hit == b->cache_hit && a->input == b->input && a->output == b->output &&
         normalizeDeepSeekPricingCurrency(a->currency) == normalizeDeepSeekPricingCurrency(b->currency);
}

bool isKnownDeepSeekOfficialPricing(std::string_view model, const provider::Pricing* price) {
  if (TrimSpace(model).empty() || !price) return false;
  for (std::string_view currency : {"CNY", "USD"}) {
    std::optional<provider::Pricing> official = deepSeekV4PriceForModel(currency, model);
    if (official && samePricingNormalizedCurrency(&*official, price)) return true;
  }
  return false;
}

std::string DeepSeekOfficialPricingCurrency(const Config& cfg) {
  for (const ProviderEntry& p : cfg.providers) {
    if (!officialDeepSeekConnection(p)) continue;
    if (std::string c = ProviderBillingCurrency(p); !c.empty()) return c;
  }
  return "USD";
}

// ---------------------------------------------------------------------------
// The persisted official currency.

bool isStandardDeepSeekProviderTemplate(const ProviderEntry& entry) {
  return officialDeepSeekConnection(entry) && TrimSpace(entry.api_key_env) == "DEEPSEEK_API_KEY" &&
         TrimSpace(entry.balance_url) == kStandardDeepSeekBalanceURL && entry.context_window == 1000000;
}

std::string completeDeepSeekOfficialPricingCurrency(const ProviderEntry& entry) {
  std::vector<std::string> models = entry.models;
  if (models.empty() && !entry.model.empty()) models.push_back(entry.model);
  if (models.size() == 1 && entry.price && isKnownDeepSeekOfficialPricing(models[0], entry.price.get())) {
    return normalizeDeepSeekPricingCurrency(entry.price->currency);
  }
  if (entry.price || models.empty()) return "";
  std::string currency;
  for (const std::string& m : models) {
    auto it = entry.prices.find(std::string(TrimSpace(m)));
    if (it == entry.prices.end() || !isKnownDeepSeekOfficialPricing(m, &it->second)) return "";
    const std::string c = normalizeDeepSeekPricingCurrency(it->second.currency);
    if (c.empty() || (!currency.empty() && c != currency)) return "";
    currency = c;
  }
  return currency;
}

void markPersistedDeepSeekOfficialPricing(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    if (!officialDeepSeekConnection(p) || !isOfficialDeepSeekBillingEndpoint(p)) continue;
    p.persisted_official_currency = completeDeepSeekOfficialPricingCurrency(p);
    if (cfg.config_version >= kCurrentConfigVersion && isStandardDeepSeekProviderTemplate(p)) {
      p.persisted_official_currency.clear();
    }
  }
}

// ---------------------------------------------------------------------------
// Official default pricing and models.

void ApplyDeepSeekOfficialDefaultPricing(Config& cfg) {
  applyDeepSeekOfficialDefaultPricingWithOverride(cfg, false);
}

void applyDeepSeekOfficialDefaultPricingWithOverride(Config& cfg, bool override_persisted) {
  (void)override_persisted;  // prices are never changed here, so there is nothing to override
  for (ProviderEntry& p : cfg.providers) {
    if (!officialDeepSeekConnection(p) || !isOfficialDeepSeekBillingEndpoint(p)) continue;
    if (!TrimSpace(p.billing_currency).empty()) continue;
    p.billing_currency = ProviderBillingCurrency(p);
    if (p.billing_currency.empty()) p.billing_currency = "USD";
  }
}

void backfillOfficialDeepSeekVisionPrice(ProviderEntry& entry) {
  std::vector<std::string> models = entry.models;
  if (models.empty() && !entry.model.empty()) models.push_back(entry.model);
  if (std::find(models.begin(), models.end(), kVisionModel) == models.end()) return;
  for (const auto& [key, price] : entry.prices) {
    if (EqualFoldASCII(TrimSpace(key), kVisionModel)) return;
  }
  std::string currency = ProviderBillingCurrency(entry);
  if (currency.empty()) currency = "USD";
  if (std::optional<provider::Pricing> price = deepSeekV4PriceForModel(currency, kVisionModel)) {
    entry.prices[std::string(kVisionModel)] = *price;
  }
}

void normalizeOfficialDeepSeekModels(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    if (!officialDeepSeekConnection(p)) continue;
    backfillOfficialDeepSeekVisionPrice(p);
    backfillDeepSeekAnthropicCapabilities(p);
  }
}

}  // namespace tw::config
