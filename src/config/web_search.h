#pragma once

// Web search resolution: which connections can search on the vendor's
// servers, whether search is on for them, and which connection and model the
// `web_search` tool of a session uses.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"

namespace tw::config {

inline constexpr std::string_view kWebSearchReady = "ready";
inline constexpr std::string_view kWebSearchDisabled = "disabled";
inline constexpr std::string_view kWebSearchInvalid = "invalid";
inline constexpr std::string_view kWebSearchUnavailable = "unavailable";

// The official DeepSeek Anthropic-compatible route that search entries use.
extern const std::string_view kOfficialDeepSeekAnthropicURL;

struct WebSearchResolution {
  std::shared_ptr<ProviderEntry> entry;  // the prepared search connection; only with "ready"
  std::string status;
  std::string reason;  // only with "invalid"
};

// The kind (trimmed, lower-cased) is "anthropic" or "responses".
bool SupportsServerWebSearch(const ProviderEntry& entry);
// IsOfficialDeepSeekWebSearchEndpoint is declared in credentials.h.
bool IsOfficialDeepSeekSearchEndpoint(const ProviderEntry* entry);
bool IsOpenCodeGoDeepSeekWebSearchEndpoint(const ProviderEntry& entry);
bool HasServerWebSearchCapability(const ProviderEntry& entry);
// Native search on for the entry's own requests.
bool EffectiveWebSearch(const ProviderEntry& entry);
// The entry may serve the `web_search` tool.
bool EffectiveIndependentWebSearch(const ProviderEntry* entry);
// Whether a stored request URL replaces the route derived from kind and base URL.
bool overridesBaseRoute(const ProviderEntry& entry, std::string_view request_url);

// The preparation step of the automatic choice: a deep copy made ready for
// searching, or nothing when the entry does not qualify.
std::optional<ProviderEntry> prepareWebSearchEntry(const ProviderEntry& entry);
using WebSearchPrepare = std::function<std::optional<ProviderEntry>(const ProviderEntry&)>;

// The assigned search model "provider/model", prepared, or a failure.
Result<ProviderEntry> ResolveWebSearchModel(const Config& cfg, std::string_view ref);
// Stores "auto" for "" or "auto", else the canonical "provider/model" of a
// reference that resolves; a failure stores nothing.
Error SetWebSearchModel(Config* cfg, std::string_view ref);
std::optional<ProviderEntry> resolveAutomaticWebSearchProvider(const Config* cfg, const ProviderEntry* entry);
WebSearchResolution ResolveWebSearch(const Config* cfg, const ProviderEntry* current);
std::shared_ptr<ProviderEntry> ResolveWebSearchProvider(const Config* cfg, const ProviderEntry* current);

}  // namespace tw::config
