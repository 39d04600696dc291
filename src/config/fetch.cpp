// The model list of a provider connection: candidate URLs, the key header,
// and the first candidate that answers.

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "config/internal.h"
#include "config/provider_settings.h"
#include "provider/openai/models.h"
#include "provider/openai/vendor.h"
#include "provider/opencode_go_contract.h"

namespace tw::config {
namespace {

// Gateway path suffixes, in the order tried.
constexpr std::string_view kGatewaySuffixes[] = {"/api/claudecode", "/api/anthropic", "/apps/anthropic",
                                                 "/api/coding",     "/claudecode",    "/anthropic",
                                                 "/step_plan",      "/coding",        "/claude"};

}  // namespace

// Accepts a last segment of "v" followed by digits alone: "/v1" and "/v12" pass, "/v1beta" and
// "/v" do not.
bool endsWithVersionSegment(std::string_view text) {
  const size_t slash = text.rfind('/');
  const std::string_view seg = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (seg.size() < 2 || seg[0] != 'v') return false;
  return std::all_of(seg.begin() + 1, seg.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> canonicalVendorModelsURL(std::string_view raw_url) {
  if (std::optional<std::string> u = provider::openai::CanonicalTokenRhythmModelsURL(raw_url)) return u;
  return provider::openai::CanonicalStepFunPlanModelsURL(raw_url);
}

Result<std::vector<std::string>> BuildModelFetchURLs(std::string_view base_url, std::string_view models_url) {
  // An explicit models URL is the single candidate, with no fallback to guesses from the base URL.
  // It is replaced by the vendor's canonical form if there is one.
  if (std::string_view m = TrimSpace(models_url); !m.empty()) {
    return std::vector<std::string>{canonicalVendorModelsURL(m).value_or(std::string(m))};
  }
  if (std::optional<std::string> c = canonicalVendorModelsURL(base_url)) return std::vector<std::string>{*c};
  std::string s = TrimTrailingSlashes(TrimSpace(base_url));
  if (HasSuffix(s, "/messages")) s.resize(s.size() - std::string_view("/messages").size());
  if (s.empty()) return Error::New("fetch models: base_url is required");
  std::vector<std::string> out = {s + "/models"};
  if (!endsWithVersionSegment(s) || !HasSuffix(s, "/v1")) out.push_back(s + "/v1/models");
  const std::string_view t = HasSuffix(s, "/v1") ? std::string_view(s).substr(0, s.size() - 3) : std::string_view(s);
  for (std::string_view suffix : kGatewaySuffixes) {
    if (!HasSuffix(t, suffix) || t.size() == suffix.size()) continue;
    const std::string p = TrimTrailingSlashes(t.substr(0, t.size() - suffix.size()));
    out.push_back(p + "/models");
    out.push_back(p + "/v1/models");
    break;
  }
  std::vector<std::string> unique;
  for (std::string& u : out) {
    // Duplicates are dropped by search rather than through a set, because the order of the
    // candidates is the order in which they are tried.
    if (!u.empty() && std::find(unique.begin(), unique.end(), u) == unique.end()) unique.push_back(std::move(u));
  }
  return unique;
}

// An empty mode is returned for a null entry and for kinds other than anthropic. The kind is
// compared trimmed and without case.
std::string modelFetchAuthMode(const ProviderEntry* entry) {
  if (entry == nullptr || ToLowerASCII(TrimSpace(entry->kind)) != "anthropic") return "";
  return entry->auth_header ? "bearer" : "x-api-key";
}

// Tries the candidates in order and returns the first successful answer, even if its list is
// empty. A missing base URL or a missing required key is reported before a request is made; the
// base URL is needed even when models_url is set.
Result<std::vector<provider::ModelInfo>> FetchModelCatalogWithProxy(const ProviderEntry& entry, const Context& ctx,
                                                                    const netclient::ProxySpec& proxy) {
  if (TrimSpace(entry.base_url).empty()) return Errorf("fetch models: provider %q has no base_url", entry.name);
  const std::string key = entry.APIKey();
  if (entry.RequiresAPIKey() && key.empty()) {
    return Errorf("fetch models: provider %q has no API key (set %s in .env)", entry.name, entry.api_key_env);
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> candidates, BuildModelFetchURLs(entry.base_url, entry.models_url));
  provider::openai::modelFetchOptions options;
  options.headers = entry.headers;
  options.auth_mode = modelFetchAuthMode(&entry);
  options.proxy = proxy;
  Error first_failure;
  Error last_failure;
  for (const std::string& url : candidates) {
    Result<std::vector<provider::ModelInfo>> got =
        provider::openai::FetchModelCatalogWithOptions(ctx, url, key, options);
    if (got.ok()) {
      std::vector<std::string> ids;
      for (const provider::ModelInfo& m : *got) ids.push_back(m.id);
      // The filter works on plain ids, so they are copied out first and its answer is turned into
      // a set. Walking the fetched list against that set keeps the full model records in the order
      // received.
      const std::vector<std::string> kept_list =
          provider::FilterOpenCodeGoRequestModels(entry.kind, entry.base_url, entry.request_url, ids);
      const std::set<std::string> kept(kept_list.begin(), kept_list.end());
      std::vector<provider::ModelInfo> out;
      for (provider::ModelInfo& m : *got) {
        if (kept.count(m.id)) out.push_back(std::move(m));
      }
      return out;
    }
    last_failure = got.error();
    // A miss merely says that a guessed URL does not exist. The first failure of another sort
    // tells the user more, so it is kept while the remaining candidates are still tried.
    if (!first_failure && !provider::openai::IsModelFetchEndpointMiss(last_failure)) first_failure = last_failure;
  }
  // If every candidate was a miss, the last one is returned. There is at least one candidate here,
  // so an error has been recorded.
  return first_failure ? first_failure : last_failure;
}

// Reduces the filtered catalog to its ids in the same order; errors pass through unchanged.
Result<std::vector<std::string>> FetchModelsWithProxy(const ProviderEntry& entry, const Context& ctx,
                                                      const netclient::ProxySpec& proxy) {
  TW_ASSIGN_OR_RETURN(std::vector<provider::ModelInfo> models, FetchModelCatalogWithProxy(entry, ctx, proxy));
  std::vector<std::string> ids;
  for (const provider::ModelInfo& m : models) ids.push_back(m.id);
  return ids;
}

}  // namespace tw::config
