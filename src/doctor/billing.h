#pragma once

// How costs will be shown and priced for a configuration: the display
// currency, run-time conversion (always off) and, per provider, its billing
// currency and mode, the configured price of its current model and whether
// that price is an official catalog row or the user's own.

#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace tw::doctor {

struct FXReport {
  bool Enabled = false;
  std::string Source = "disabled";
  std::string CachePath;
  // Conversion is disabled, so this is always the zero time.
  std::string FetchedAt = "0001-01-01T00:00:00Z";
  bool Stale = false, HasTable = false;
  std::string Observation;
};
struct ProviderBillingInfo {
  std::string Name, Model, BillingCurrency, BillingMode, PriceCurrency;
  double PriceInput = 0, PriceOutput = 0, PriceCacheHit = 0;
  bool CatalogMatch = false;
  std::string CatalogSource, Fingerprint;
  bool CustomPrice = false;
};
struct BillingReport {
  std::string DisplayCurrencyPref, DisplayCurrency;
  FXReport FX;
  std::vector<ProviderBillingInfo> Providers;
  std::vector<std::string> CatalogNotes;
};

TW_JSON_RECORD(FXReport, TW_JSON_FIELD(Enabled, "enabled"), TW_JSON_FIELD(Source, "source"),
               TW_JSON_FIELD(CachePath, "cache_path", json::OmitEmpty), TW_JSON_FIELD(FetchedAt, "fetched_at"),
               TW_JSON_FIELD(Stale, "stale"), TW_JSON_FIELD(HasTable, "has_table"),
               TW_JSON_FIELD(Observation, "latest_observation", json::OmitEmpty));
TW_JSON_RECORD(ProviderBillingInfo, TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(Model, "model", json::OmitEmpty),
               TW_JSON_FIELD(BillingCurrency, "billing_currency", json::OmitEmpty),
               TW_JSON_FIELD(BillingMode, "billing_mode", json::OmitEmpty),
               TW_JSON_FIELD(PriceCurrency, "price_currency", json::OmitEmpty),
               TW_JSON_FIELD(PriceInput, "price_input", json::OmitEmpty),
               TW_JSON_FIELD(PriceOutput, "price_output", json::OmitEmpty),
               TW_JSON_FIELD(PriceCacheHit, "price_cache_hit", json::OmitEmpty),
               TW_JSON_FIELD(CatalogMatch, "catalog_match"),
               TW_JSON_FIELD(CatalogSource, "catalog_source", json::OmitEmpty),
               TW_JSON_FIELD(Fingerprint, "pricing_fingerprint", json::OmitEmpty),
               TW_JSON_FIELD(CustomPrice, "custom_price"));
TW_JSON_RECORD(BillingReport, TW_JSON_FIELD(DisplayCurrencyPref, "display_currency_pref"),
               TW_JSON_FIELD(DisplayCurrency, "display_currency"), TW_JSON_FIELD(FX, "fx"),
               TW_JSON_FIELD(Providers, "providers"), TW_JSON_FIELD(CatalogNotes, "catalog_notes", json::OmitEmpty));

// cfg null: the built-in defaults. Cannot fail.
BillingReport CollectBilling(const config::Config* cfg);
std::string RenderBillingText(const BillingReport& r);
// The provider name under which the official catalog is searched.
std::string officialKindForBilling(const config::ProviderEntry* entry);

}  // namespace tw::doctor
