#pragma once

// The credential store: provider API keys live in one dotenv file in the
// data home, <home>/.env, under the variable names that provider entries
// name in `api_key_env`. Keys never stand in a configuration file. A
// provider's key comes from the store alone: a project `.env`, the `.env`
// of the user's home and exported shell variables never supply one (they
// are only reported as shadowed).
//
// Rewrites keep every other line of the file (comments, blank lines, other
// names) and are atomic (mode 0600); every writer holds the credential edit
// lock (LockUserCredentialEdits). Readers take no lock.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"

namespace tw::config {

inline constexpr std::string_view kCredentialStoreLabel = "Tarnwick credentials (.env)";

// Letters, digits and "_", not beginning with a digit (after trimming).
bool IsValidCredentialKey(std::string_view name);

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
  std::vector<CredentialSource> shadowed;  // other files that define the name differently
};

// Resolves credential names for one workspace root, caching per name.
// Thread-safe; resolvers share nothing.
class CredentialResolver {
 public:
  explicit CredentialResolver(std::string_view root);
  CredentialResolution ResolveGlobalFirst(std::string_view name);

 private:
  std::string root_;
  std::mutex mu_;
  std::map<std::string, CredentialResolution> cache_;  // guarded by mu_
};
std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root);
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name);

// "provider %q: no API key; add %s=<key> to %s or run 'tarnwick setup'
// (exported shell variables are not read)".
Error missingAPIKeyError(std::string_view model_ref, std::string_view env_name);

// The sorted, unique `api_key_env` names of the providers.
std::vector<std::string> credentialEnvNamesFromConfig(const Config& cfg);
// Those plus every valid name assigned in the store.
std::vector<std::string> CredentialEnvNames(const Config& cfg);
std::vector<std::string> credentialEnvNamesForRoot(std::string_view root);

// Takes the credential edit lock (a process mutex and the store's lock
// file, 5 s): "credentials store unavailable", "lock credential edits: ...".
Result<std::function<void()>> LockUserCredentialEdits();

// "unavailable", "missing", "unreadable" or "sha256:<hex of the raw bytes>".
std::string CredentialStoreRevision();

// Line-preserving rewrites of a store file.
Error storeCredentialsInFile(std::string_view path, const std::map<std::string, std::string>& values);
Result<std::string> storeCredentialAssignmentsLocked(const std::map<std::string, std::string>& values);
void pinCredentialAssignments(const std::map<std::string, std::string>& values);
// Withdraws a name: its lines go and "# tarnwick-cleared NAME" is appended.
Error removeCredentialFromFile(std::string_view path, std::string_view name);
// Removes the assignment lines of a name without a cleared marker.
Error removeCredentialAssignmentLines(std::string_view path, std::string_view name);
Error writeCredentialFileLines(std::string_view path, const std::vector<std::string>& lines);
Result<std::vector<std::string>> readCredentialFileLines(std::string_view path);
// The written form of one assignment (quoted and escaped when needed).
std::string formatCredentialLine(std::string_view name, std::string_view value);

bool credentialCurrentStoreHasKey(std::string_view name);
bool credentialCurrentStoreClearedKey(std::string_view name);
bool envFileHasValue(std::string_view path, std::string_view name);
bool envFileHasClearedKey(std::string_view path, std::string_view name);

void recordExistingCredentialSource(std::string_view name);

// The entry's billing currency, else the currency of its prices; "" when none.
std::string ProviderBillingCurrency(const ProviderEntry& entry);
// The official DeepSeek V4 prices by model, in yuan for a currency that
// normalises to CNY, else in dollars. A new table on every call.
std::map<std::string, provider::Pricing> DeepSeekV4PricesForCurrency(std::string_view currency);
// Whether the entry is the official DeepSeek endpoint with server web search.
bool IsOfficialDeepSeekWebSearchEndpoint(const ProviderEntry& entry);

}  // namespace tw::config
