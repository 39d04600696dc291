#pragma once

// Reading provider credentials: the credential store (the `.env` file of
// the data home), source labels, and the official DeepSeek price tables
// that provider entries fall back to.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tw::config {

inline constexpr std::string_view kCredentialStoreLabel = "Tarnwick credentials (.env)";

struct StoredCredential {
  std::string value;
  std::string kind;  // "credentials"
  std::string path;
  std::string label;
  bool found = false;
};
// The non-empty value stored under exactly `name` in the credential store.
StoredCredential storedCredentialValue(std::string_view name);

// The label when not blank, else the label of the kind ("home .env",
// "Tarnwick credentials", "environment variable", "project .env"), else "".
std::string credentialSourceLabel(std::string_view kind, std::string_view path, std::string_view label);

struct CredentialResolution {
  std::string name;
  bool set = false;
  std::string value;
  CredentialSource source;
};
// Looks for the trimmed name in the credential store, then the process
// environment, then the root's `.env`.
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name);

// Letters, digits and "_", not beginning with a digit.
bool IsValidCredentialKey(std::string_view name);

// "provider %q: no API key; add %s=<key> to %s or run 'tarnwick setup'
// (exported shell variables are not read)".
Error missingAPIKeyError(std::string_view model_ref, std::string_view env_name);

// The entry's billing currency, else the currency of its prices; "" when none.
std::string ProviderBillingCurrency(const ProviderEntry& entry);
// The official DeepSeek V4 prices by model, in yuan for a currency that
// normalises to CNY, else in dollars. A new table on every call.
std::map<std::string, provider::Pricing> DeepSeekV4PricesForCurrency(std::string_view currency);
// Whether the entry is the official DeepSeek endpoint with server web search.
bool IsOfficialDeepSeekWebSearchEndpoint(const ProviderEntry& entry);

}  // namespace tw::config
