/*
 * Builds the billing section of the doctor report and prints it as text. CollectBilling copies
 * each provider's billing settings from the configuration, looks up the price of its current model
 * and compares that price with the official catalog, using officialKindForBilling to choose the
 * catalog name. RenderBillingText then works from the finished report alone, so the text and the
 * JSON form share one source.
 */
#include "doctor/billing.h"

#include <cstdio>

#include "base/strings.h"
#include "billing/catalog.h"
#include "billing/money.h"
#include "config/credentials.h"
#include "config/pricing.h"

namespace tw::doctor {

TW_JSON_DEFINE(FXReport);
TW_JSON_DEFINE(ProviderBillingInfo);
TW_JSON_DEFINE(BillingReport);

namespace {

// Four significant digits without trailing zeros: 0.5 stays 0.5, 2 stays 2, and 123456 becomes
// 1.235e+05.
std::string g4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

}  // namespace

// The kinds are tried in list order against both name and URL, ignoring case, so a deepseek URL
// wins over a longcat name. Without a hit the lowercased name itself is returned; a null entry
// gives an empty string.
std::string officialKindForBilling(const config::ProviderEntry* entry) {
  if (entry == nullptr) return "";
  const std::string name = ToLower(entry->name), base = ToLower(entry->base_url);
  for (const char* kind : {"deepseek", "longcat", "mimo"}) {
    if (name.find(kind) != std::string::npos || base.find(kind) != std::string::npos) return kind;
  }
  return name;
}

BillingReport CollectBilling(const config::Config* cfg_in) {
  // Declared outside the branch because cfg may point at it until the function ends.
  config::Config defaults;
  const config::Config* cfg = cfg_in;
  if (cfg == nullptr) {
    defaults = config::Default();
    cfg = &defaults;
  }
  BillingReport r;
  r.DisplayCurrency = config::normalizeDisplayCurrency(cfg->billing.display_currency);
  // A currency that normalizes to nothing is reported as the preference "auto", while
  // DisplayCurrency stays empty.
  r.DisplayCurrencyPref = r.DisplayCurrency.empty() ? "auto" : r.DisplayCurrency;
  for (const config::ProviderEntry& p : cfg->providers) {
    ProviderBillingInfo info;
    info.Name = p.name;
    info.Model = p.model;
    info.BillingCurrency = config::ProviderBillingCurrency(p);
    info.BillingMode = config::ProviderBillingMode(&p);
    // Without a price for the current model both CatalogMatch and CustomPrice stay false; with
    // one, exactly one of them is set.
    if (auto price = p.PriceForModel(p.model)) {
      info.PriceCurrency = billing::NormalizeCurrency(price->currency);
      info.PriceInput = price->input;
      info.PriceOutput = price->output;
      info.PriceCacheHit = price->cache_hit;
      info.Fingerprint = billing::PricingFingerprint(info.PriceCurrency, price->cache_hit, price->input, price->output);
      // The currency is normalized first, so the fingerprint and the catalog comparison see the
      // same code. Both take the cache-hit price before input and output.
      if (auto row = billing::MatchesCatalog(officialKindForBilling(&p), p.model, info.PriceCurrency, price->cache_hit,
                                             price->input, price->output)) {
        info.CatalogMatch = true;
        info.CatalogSource = row->doc_url;
      } else {
        info.CustomPrice = true;
      }
    }
    r.Providers.push_back(std::move(info));
  }
  r.CatalogNotes = {
      "User-custom prices always win over the official catalog.",
      "MiMo Token Plan costs are pay-as-you-go equivalents, not plan invoices.",
      "Runtime FX is disabled; only identity and official regional rate-card estimates are used.",
      "Switching display_currency never rewrites provider billing_currency or list prices.",
  };
  return r;
}

std::string RenderBillingText(const BillingReport& r) {
  std::string o = "tarnwick doctor billing\n";
  o += "  display preference: " + r.DisplayCurrencyPref + "\n";
  o += "  display resolved:   " + r.DisplayCurrency + "\n";
  o += "  fx source:          " + r.FX.Source + "\n";
  o += std::string("  fx enabled:         ") + (r.FX.Enabled ? "true" : "false") + "\n";
  o += "  auto strategy:      wallet currency, then pricing basis\n";
  o += "\n  providers:\n";
  for (const ProviderBillingInfo& p : r.Providers) {
    o += "    - " + p.Name + " model=" + p.Model + " billing=" + p.BillingCurrency + " mode=" + p.BillingMode;
    // The order is currency, input, output, as in CNY/0.5/2; the cache-hit price appears in the
    // JSON form but not here.
    if (!p.PriceCurrency.empty()) o += " price=" + p.PriceCurrency + "/" + g4(p.PriceInput) + "/" + g4(p.PriceOutput);
    if (p.CatalogMatch) {
      o += " [official: " + p.CatalogSource + "]";
    } else if (p.CustomPrice) {
      o += " [custom price protected]";
    }
    o += "\n";
    if (!p.Fingerprint.empty()) o += "      fingerprint=" + p.Fingerprint + "\n";
  }
  if (!r.CatalogNotes.empty()) {
    o += "\n  notes:\n";
    for (const std::string& n : r.CatalogNotes) o += "    - " + n + "\n";
  }
  return o;
}

}  // namespace tw::doctor
