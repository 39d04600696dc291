#pragma once

// The provider setup session: every change the setup manager makes is
// applied at once to an in-memory copy of one configuration file and
// recorded as a typed operation that carries the value it replaced. Key
// values stay in the session's memory. Nothing reaches disk before
// commitProviderSetupSession, which takes the edit locks, loads the file
// afresh, replays the operations against that load and refuses the whole
// save when an item the session changed was changed on disk meanwhile; it
// then stages the keys through the crash-safe credential commit and writes
// only the settings that changed, merged into the file as it is then.
//
// One thread uses a session; it is committed at most once.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"

namespace tw::cli::setup {

using providerSetupOperationKind = uint8_t;
inline constexpr providerSetupOperationKind providerSetupOpProvider = 0;
inline constexpr providerSetupOperationKind providerSetupOpDefaultModel = 1;
inline constexpr providerSetupOperationKind providerSetupOpLanguage = 2;
inline constexpr providerSetupOperationKind providerSetupOpAccessDeclared = 3;
inline constexpr providerSetupOperationKind providerSetupOpAccess = 4;

// One staged change. Provider snapshots are the stored form of the entry
// (ProviderEntryConfigSnapshot), taken when the change was staged.
struct providerSetupOperation {
  providerSetupOperationKind kind = providerSetupOpProvider;
  std::string providerName;
  std::optional<config::ProviderEntry> beforeProvider;  // none: no provider of that name existed
  std::optional<config::ProviderEntry> afterProvider;   // none: the provider was removed
  std::string beforeString;
  std::string afterString;
  std::string accessName;
  bool projectScoped = false;
  bool beforeBool = false;
  bool afterBool = false;
};

// The item that changed on disk while the session was open; the message is
// the item: "provider \"x\"", "default_model", "language",
// "desktop.provider_access", "desktop.provider_access[\"x\"]" or
// "configuration file".
struct providerSetupConflictError {
  std::string item;
};
Error conflictError(std::string item);

struct providerSetupSession {
  config::Config cfg;
  std::map<std::string, config::ProviderEntry> originalProviders;
  std::string originalDefault;
  std::map<std::string, std::string> pendingCredentials;            // variable -> key
  std::map<std::string, std::string> pendingConnectionCredentials;  // provider -> key
  std::map<std::string, std::string> typedKeyEnv;                   // provider -> typed variable
  std::set<std::string> removed;
  bool accessDeclared = false;
  bool projectScoped = false;
  std::vector<std::string> declaredProviders;
  std::vector<providerSetupOperation> operations;

  // Stages the built-in official price update; a provider whose stored form
  // changed gets an operation.
  void applyDeepSeekOfficialDefaultPricing();
  // originalProviders from the providers as they are now.
  void resetProviderSummaryBaseline();

  // Adds or replaces each entry; a validation error stops at that entry.
  Error upsert(const std::vector<config::ProviderEntry>& entries);
  // As upsert, refusing (before anything is staged) a name that exists or
  // repeats within the list.
  Error add(const std::vector<config::ProviderEntry>& entries);
  Error remove(std::string_view name);

  void addProviderAccess(const std::vector<config::ProviderEntry>& entries);
  void removeProviderAccess(std::string_view name);
  void recordAccessTransition(const std::vector<std::string>& before);

  Error setCredentialForProviders(const std::vector<std::string>& providers, std::string_view variable,
                                  std::string_view value);

  Error setDefaultModel(std::string_view reference);
  void repairDanglingDefaultFor(const config::ProviderEntry& entry);
  void promoteDefaultToNewProviders(const std::vector<config::ProviderEntry>& entries);
  bool providerUsable(const config::ProviderEntry* entry) const;
  bool defaultModelUsable() const;

  // The "Pending changes" lines.
  std::vector<std::string> summary() const;

  // Applies the operations, in order, to a fresh load of the file; the
  // first whose precondition fails gives a providerSetupConflictError.
  Error replayOperations(config::Config& target, bool& declared,
                         const std::vector<std::string>& declared_providers) const;

  const config::ProviderEntry* provider(std::string_view name) const;
};

providerSetupSession newProviderSetupSessionForPath(config::Config cfg, std::string_view path);

// name, kind, base_url, the run-time model, models, default and api_key_env.
bool providerSetupEqual(const config::ProviderEntry& a, const config::ProviderEntry& b);
bool providerSetupAccessContains(const std::vector<std::string>& list, std::string_view name);

struct fileSnapshot {
  bool exists = false;
  std::string content;
};
// A missing file is (false, "") without an error.
Result<fileSnapshot> readProviderSetupFileSnapshot(std::string_view path);

// Writes the session's changes into the file at path and its keys into the
// user credential store; false (and nothing locked) when nothing is staged.
Result<bool> commitProviderSetupSession(const providerSetupSession& session, std::string_view path);

}  // namespace tw::cli::setup
