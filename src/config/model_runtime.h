#pragma once

// The model runtime of a session: a configuration snapshot with frozen keys,
// its keyed fingerprint, the rules under which a running session may go on
// with newer settings, and model selection (canonical references, the
// selection identity of OpenCode Go connections, resuming saved sessions).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "config/web_search.h"

namespace tw::config {

// Loads the root's configuration under the user-configuration edit lock and
// then the credential edit lock, and freezes every provider's key.
Result<std::unique_ptr<Config>> LoadModelRuntimeSnapshot(std::string_view root);
// Every entry's key becomes what APIKey returns now, once and for all.
void FreezeProviderCredentials(Config& cfg);
// HMAC-SHA-256 (the process's fingerprint key) of everything a model runtime
// depends on; "" when the document cannot be encoded.
std::string ModelRuntimeFingerprint(const Config& cfg, std::string_view model_ref);
// Nothing when a session running on `running` may go on under `fresh`, else
// the first reason why not.
Error ValidateModelRuntimeContinuation(const Config* running, const Config* fresh);
Error validateContinuationRoute(const ProviderEntry& running, const ProviderEntry& fresh);
bool continuationEndpointAllowed(std::string_view running_url, std::string_view new_url);
// "scheme://host[:port]" of an http(s) URL; "" for anything else.
std::string SafeModelConnectionTarget(std::string_view raw_url);
// Lower-case hex SHA-256 of the bytes.
std::string openCodeGoDigest(std::string_view bytes);
// The stable identity of an OpenCode Go connection (no credential value).
std::string openCodeGoIdentity(const ProviderEntry& entry);
// Model overrides with display names emptied and empty overrides dropped.
std::map<std::string, ProviderModelOverride> normalizedRuntimeModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides);

// The sentinel inside the failure of ResolveSavedModel.
extern const Error kErrModelConnectionChanged;

// The canonical "provider/model" of a reference, or the reference itself.
std::string ResolveSelectedModel(const Config& cfg, std::string_view ref);
// 64 hex digits for an OpenCode Go connection, else "".
std::string ModelSelectionIdentity(const Config& cfg, std::string_view ref);
Result<std::string> ResolveSavedModel(const Config& cfg, std::string_view saved_ref, std::string_view saved_identity);
// Whether the provider core recognises the entry as an OpenCode Go gateway route.
bool isOpenCodeGoRoute(const ProviderEntry& entry);
std::optional<ProviderEntry> resolveOpenCodeGoAutomaticSearch(const Config& cfg, const ProviderEntry* session,
                                                              const WebSearchPrepare& prepare);
// The file holding the provider's entry: the project file under `root` for
// a project-scope provider, else the user's config.toml.
Result<std::string> ProviderEditPath(const Config& cfg, std::string_view root, std::string_view name);

}  // namespace tw::config
