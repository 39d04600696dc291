// The credential reads and provider-entry normalisers that the layered load
// calls. Reasoning defaults, endpoint contracts and official model names
// are filled in by the provider-settings code; here they pass entries
// through unchanged.

#include "config/credentials.h"

#include <mutex>

#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/internal.h"
#include "config/paths.h"

namespace tw::config {
namespace {

struct RecordedCredential {
  std::string value;
  CredentialSource source;
};

std::mutex& SourcesMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, RecordedCredential>& Sources() {
  static std::map<std::string, RecordedCredential> sources;
  return sources;
}

std::string NormalizeDeepSeekPricingCurrency(std::string_view currency) {
  std::string c = ToUpperASCII(TrimSpace(currency));
  if (c == "$" || c == "US$" || c == "USD") return "USD";
  if (c == "\xC2\xA5" || c == "\xEF\xBF\xA5" || c == "RMB" || c == "CNY" || c == "CNH") return "CNY";
  return "";
}

// Names of the credential variables that the root's configuration uses.
std::vector<std::string> credentialEnvNamesForRoot(std::string_view root) {
  Config cfg = Default();
  if (std::string user = userConfigPath(); !user.empty()) {
    Config scratch;
    DecodeMetadata meta;
    if (!decodeTOMLFile(user, scratch, &meta) && meta.IsDefined({"providers"})) cfg.providers = scratch.providers;
  }
  std::string project = (root.empty() || root == ".") ? "tarnwick.toml" : JoinPath(root, "tarnwick.toml");
  Config scratch;
  DecodeMetadata meta;
  if (!decodeTOMLFile(project, scratch, &meta) && meta.IsDefined({"providers"})) {
    for (ProviderEntry& p : scratch.providers) cfg.providers.push_back(std::move(p));
  }
  std::vector<std::string> names;
  for (const ProviderEntry& p : cfg.providers) {
    std::string name(TrimSpace(p.api_key_env));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

StoredCredential storedCredentialValue(std::string_view name) {
  StoredCredential out;
  out.kind = "credentials";
  out.path = UserCredentialsPath();
  out.label = std::string(kCredentialStoreLabel);
  if (out.path.empty()) return out;
  std::optional<std::string> v = envFileValue(out.path, name);
  if (v && !v->empty()) {
    out.value = std::move(*v);
    out.found = true;
  }
  return out;
}

std::string credentialSourceLabel(std::string_view kind, std::string_view path, std::string_view label) {
  (void)path;
  if (!TrimSpace(label).empty()) return std::string(label);
  if (kind == "home_env") return "home .env";
  if (kind == "credentials") return "Tarnwick credentials";
  if (kind == "environment") return "environment variable";
  if (kind == "project_env") return "project .env";
  return "";
}

CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name) {
  CredentialResolution r;
  r.name = std::string(TrimSpace(name));
  if (r.name.empty()) return r;
  if (StoredCredential stored = storedCredentialValue(r.name); stored.found) {
    r.set = true;
    r.value = stored.value;
    r.source = {stored.kind, stored.path, stored.label};
    return r;
  }
  if (std::optional<std::string> v = env::Lookup(r.name); v && !v->empty()) {
    r.set = true;
    r.value = *v;
    r.source = {"environment", "", ""};
    {
      std::lock_guard lock(SourcesMutex());
      auto it = Sources().find(r.name);
      if (it != Sources().end() && it->second.value == *v) r.source = it->second.source;
    }
    return r;
  }
  const std::string env_path = (root.empty() || root == ".") ? ".env" : JoinPath(root, ".env");
  if (std::optional<std::string> v = envFileValue(env_path, r.name); v && !v->empty()) {
    r.set = true;
    r.value = *v;
    r.source = {"project_env", env_path, ""};
  }
  return r;
}

bool IsValidCredentialKey(std::string_view name) {
  std::string_view n = TrimSpace(name);
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Error missingAPIKeyError(std::string_view model_ref, std::string_view env_name) {
  std::string where = UserCredentialsPath();
  if (where.empty()) where = "the Tarnwick home .env";
  return Errorf(
      "provider %q: no API key; add %s=<key> to %s or run 'tarnwick setup' (exported shell variables are not read)",
      model_ref, env_name, where);
}

void recordCredentialSource(std::string_view name, std::string_view value, std::string_view kind, std::string_view path,
                            std::string_view label) {
  std::string n(TrimSpace(name));
  if (n.empty() || value.empty()) return;
  std::lock_guard lock(SourcesMutex());
  Sources()[n] = {std::string(value), {std::string(kind), std::string(path), credentialSourceLabel(kind, path, label)}};
}

void loadCredentialStoreForRoot(std::string_view root) {
  const std::string path = UserCredentialsPath();
  if (path.empty() || credentialEnvNamesForRoot(root).empty()) return;
  loadDotEnvFileAs(path, "credentials", kCredentialStoreLabel);
}

void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg) {
  (void)root;
  for (ProviderEntry& p : cfg.providers) {
    if (p.credentials_frozen || !p.resolved_api_key.empty() || TrimSpace(p.api_key_env).empty()) continue;
    StoredCredential stored = storedCredentialValue(TrimSpace(p.api_key_env));
    if (!stored.found) continue;
    p.resolved_api_key = stored.value;
    p.resolved_source = {stored.kind, stored.path, stored.label};
  }
}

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
