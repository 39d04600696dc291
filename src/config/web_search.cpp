// Web search resolution.

#include "config/web_search.h"

#include "base/strings.h"
#include "base/url.h"
#include "config/credentials.h"
#include "config/model_runtime.h"
#include "config/presets.h"
#include "config/provider_settings.h"
#include "config/render.h"
#include "provider/opencode_go.h"

namespace tw::config {

const std::string_view kOfficialDeepSeekAnthropicURL = "https://api.deepseek.com/anthropic";

namespace {

std::string kindOf(const ProviderEntry& entry) {
  return ToLowerASCII(TrimSpace(entry.kind));
}

// Search switched off on a connection that could search (natively, as an
// official DeepSeek endpoint or through the OpenCode Go gateway).
bool searchSwitchedOff(const ProviderEntry& entry) {
  // An unset switch is not "off"; only a stored false counts. A stored false on a connection that
  // could not search anyway does not count either, so the automatic choice may still move on to
  // other connections.
  return entry.web_search.has_value() && !*entry.web_search &&
         (SupportsServerWebSearch(entry) || IsOfficialDeepSeekSearchEndpoint(&entry) || isOpenCodeGoRoute(entry));
}

std::string trimTrailingSlashes(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool SupportsServerWebSearch(const ProviderEntry& entry) {
  const std::string kind = kindOf(entry);
  return kind == "anthropic" || kind == "responses";
}

bool IsOfficialDeepSeekWebSearchEndpoint(const ProviderEntry& entry) {
  if (!SupportsServerWebSearch(entry)) return false;
  DeepSeekEndpointPath ep = deepSeekOpenAIEndpointPath(entry.base_url);
  if (!ep.valid) return false;
  // The path has to fit the protocol: "/anthropic" for the anthropic kind, and none at all for
  // responses. A base URL ending in "/v1" therefore fails here for both kinds.
  return kindOf(entry) == "anthropic" ? ep.path == "/anthropic" : ep.path.empty();
}

bool overridesBaseRoute(const ProviderEntry& entry, std::string_view request_url) {
  // A blank URL replaces nothing, so the derived route stands.
  if (TrimSpace(request_url).empty()) return false;
  std::optional<std::string> stored = normalizedExactProviderRequestURL(request_url);
  std::optional<std::string> derived =
      normalizedExactProviderRequestURL(ProviderRequestURL(normalizedProviderProtocol(entry.kind), entry.base_url));
  // Only two URLs that both normalize and are equal count as the same route. If either one cannot
  // be normalized, the stored URL is treated as an override.
  return !(stored && derived && *stored == *derived);
}

bool IsOfficialDeepSeekSearchEndpoint(const ProviderEntry* entry) {
  if (!entry || overridesBaseRoute(*entry, entry->request_url)) return false;
  if (IsOfficialDeepSeekWebSearchEndpoint(*entry)) return true;
  if (kindOf(*entry) != "openai") return false;
  ProviderEntry probe;
  probe.kind = "responses";
  std::string base = trimTrailingSlashes(TrimSpace(entry->base_url));
  probe.base_url = std::string(TrimSuffix(base, "/v1"));
  return IsOfficialDeepSeekWebSearchEndpoint(probe);
}

bool IsOpenCodeGoDeepSeekWebSearchEndpoint(const ProviderEntry& entry) {
  if (!SupportsServerWebSearch(entry)) return false;
  std::optional<std::string> path = provider::officialOpenCodeGoPath(TrimSpace(entry.base_url));
  if (!path) return false;
  std::vector<std::string> models = entry.ModelList();
  // The entry must list exactly one model, compared without regard to case or outer spaces. A
  // second model disqualifies it, even when the first one matches.
  if (models.size() != 1 || !EqualFoldASCII(TrimSpace(models[0]), "deepseek-v4-flash")) return false;
  return *path == (kindOf(entry) == "anthropic" ? "/zen/go" : "/zen/go/v1");
}

bool HasServerWebSearchCapability(const ProviderEntry& entry) {
  // Tells what the endpoint can do and ignores the web_search switch, so it stays true for a
  // connection whose search is off.
  return IsOfficialDeepSeekWebSearchEndpoint(entry) || IsOpenCodeGoDeepSeekWebSearchEndpoint(entry);
}

bool EffectiveWebSearch(const ProviderEntry& entry) {
  // The kind is tested before the switch, so a stored true cannot turn on native search for an
  // openai entry.
  if (!SupportsServerWebSearch(entry)) return false;
  if (entry.web_search) return *entry.web_search;
  return IsOfficialDeepSeekWebSearchEndpoint(entry);
}

bool EffectiveIndependentWebSearch(const ProviderEntry* entry) {
  if (!entry) return false;
  const bool official = IsOfficialDeepSeekSearchEndpoint(entry);
  if (!SupportsServerWebSearch(*entry) && !official) return false;
  // An explicit switch wins in both directions. Only an unset one falls through to the endpoint's
  // default below.
  if (entry->web_search) return *entry->web_search;
  // The two tests differ for an anthropic entry with an overriding request URL: it is not official
  // by the second, but its base URL alone still turns search on by the first.
  return EffectiveWebSearch(*entry) || official;
}

std::optional<ProviderEntry> prepareWebSearchEntry(const ProviderEntry& entry) {
  // The model must already be chosen, so callers pass entries that went through model resolution
  // rather than raw ones from the provider list.
  if (!EffectiveIndependentWebSearch(&entry) || !entry.Configured() || entry.model.empty()) return std::nullopt;
  ProviderEntry copy = cloneProviderEntry(entry);
  if (IsOfficialDeepSeekSearchEndpoint(&entry)) {
    copy.kind = "anthropic";
    copy.base_url = std::string(kOfficialDeepSeekAnthropicURL);
    // For an openai entry, a stored request URL names the chat route. Kept beside the new kind and
    // base URL, it would count as an override of the anthropic route.
    copy.request_url.clear();
    copy.reasoning_protocol = "deepseek";
  }
  copy.web_search = true;
  copy.responses_mode = "stateless";
  return copy;
}

Result<ProviderEntry> ResolveWebSearchModel(const Config& cfg, std::string_view ref) {
  std::string_view trimmed = TrimSpace(ref);
  // Splits at the first slash, so "p/a/b" means provider "p" and model "a/b". Only the outer
  // spaces of the reference are trimmed, not those around the slash.
  size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) return Errorf("search model must use provider/model");
  std::string_view name = trimmed.substr(0, slash);
  std::string_view model = trimmed.substr(slash + 1);
  // An unset access list permits every connection, while a list that is set but empty refuses them
  // all. This runs before the provider lookup, so an unlisted name is reported as not added even
  // if no such provider exists.
  if (cfg.desktop.provider_access) {
    const std::vector<std::string>& access = *cfg.desktop.provider_access;
    if (std::find(access.begin(), access.end(), name) == access.end()) {
      return Errorf("search connection is not added");
    }
  }
  const ProviderEntry* found = nullptr;
  for (const ProviderEntry& p : cfg.providers) {
    if (p.name == name) {
      found = &p;
      break;
    }
  }
  if (!found) return Errorf("search model is no longer available");
  std::vector<std::string> models = found->ModelList();
  if (std::find(models.begin(), models.end(), model) == models.end()) {
    return Errorf("search model is no longer available");
  }
  ProviderEntry copy = cloneProviderEntry(*found);
  copy.model = std::string(model);
  std::optional<provider::Pricing> price = copy.PriceForModel(model);
  // Replaces the price cloned with the entry, so that a model without one ends up with null rather
  // than another model's price.
  copy.price = price ? std::make_shared<provider::Pricing>(*price) : nullptr;
  copy.applyModelOverride();
  // These checks look at the copy with its model and override in place. The protocol comes first,
  // so a connection that cannot search is reported as such even when its switch is also off.
  if (!SupportsServerWebSearch(copy) && !IsOfficialDeepSeekSearchEndpoint(&copy)) {
    return Errorf("connection does not support the native search protocol");
  }
  if (!EffectiveIndependentWebSearch(&copy)) return Errorf("search is disabled on this connection");
  if (!copy.Configured()) return Errorf("search connection has no credentials");
  return copy;
}

Error SetWebSearchModel(Config* cfg, std::string_view ref) {
  if (!cfg) return Errorf("nil config");
  std::string_view trimmed = TrimSpace(ref);
  if (trimmed.empty() || EqualFoldASCII(trimmed, "auto")) {
    cfg->agent.web_search_model = "auto";
    return {};
  }
  // The reference must resolve fully, credentials included, before anything is stored. It is
  // resolved again at each use, so a stored model can still become invalid later.
  TW_ASSIGN_OR_RETURN(ProviderEntry entry, ResolveWebSearchModel(*cfg, trimmed));
  cfg->agent.web_search_model = entry.name + "/" + entry.model;
  return {};
}

std::optional<ProviderEntry> resolveAutomaticWebSearchProvider(const Config* cfg, const ProviderEntry* entry) {
  if (!cfg) return std::nullopt;
  if (entry && searchSwitchedOff(*entry)) return std::nullopt;
  if (entry) {
    if (std::optional<ProviderEntry> own = prepareWebSearchEntry(*entry)) return own;
    // The answer is final even when empty: an OpenCode Go session does not fall through to the
    // other providers below.
    if (isOpenCodeGoRoute(*entry)) return resolveOpenCodeGoAutomaticSearch(*cfg, entry, prepareWebSearchEntry);
  }
  for (const ProviderEntry& p : cfg->providers) {
    // Resolving by the bare provider name selects a model, which the preparation step requires.
    // The first provider in configuration order that prepares successfully wins.
    std::optional<ProviderEntry> resolved = cfg->ResolveModel(p.name);
    if (!resolved) continue;
    if (std::optional<ProviderEntry> prepared = prepareWebSearchEntry(*resolved)) return prepared;
  }
  return std::nullopt;
}

WebSearchResolution ResolveWebSearch(const Config* cfg, const ProviderEntry* current) {
  WebSearchResolution out;
  if (!cfg) {
    out.status = std::string(kWebSearchUnavailable);
    return out;
  }
  const std::vector<std::string>& enabled = cfg->tools.enabled;
  // Offline mode and the tool list come before the assigned model, so even a malformed assignment
  // reports "disabled" here. An empty tool list restricts nothing.
  if (cfg->environment.offline ||
      (!enabled.empty() && std::find(enabled.begin(), enabled.end(), "web_search") == enabled.end())) {
    out.status = std::string(kWebSearchDisabled);
    return out;
  }
  std::string_view assigned = TrimSpace(cfg->agent.web_search_model);
  if (!assigned.empty() && !EqualFoldASCII(assigned, "auto")) {
    Result<ProviderEntry> entry = ResolveWebSearchModel(*cfg, assigned);
    // A failed assignment is reported with its reason and does not fall back to the automatic
    // choice.
    if (!entry.ok()) {
      out.status = std::string(kWebSearchInvalid);
      out.reason = entry.error().Message();
      return out;
    }
    // The resolved copy is already prepared; the automatic choice applied
    // to it gives the copy itself.
    std::optional<ProviderEntry> prepared = resolveAutomaticWebSearchProvider(cfg, &*entry);
    out.entry = std::make_shared<ProviderEntry>(prepared ? std::move(*prepared) : std::move(*entry));
    out.status = std::string(kWebSearchReady);
    return out;
  }
  // The automatic choice would also return nothing for this connection. Testing it here makes the
  // status "disabled" instead of "unavailable". An assigned model has returned above, so the
  // session's switch does not affect it.
  if (current && searchSwitchedOff(*current)) {
    out.status = std::string(kWebSearchDisabled);
    return out;
  }
  if (std::optional<ProviderEntry> chosen = resolveAutomaticWebSearchProvider(cfg, current)) {
    out.entry = std::make_shared<ProviderEntry>(std::move(*chosen));
    out.status = std::string(kWebSearchReady);
    return out;
  }
  out.status = std::string(kWebSearchUnavailable);
  return out;
}

std::shared_ptr<ProviderEntry> ResolveWebSearchProvider(const Config* cfg, const ProviderEntry* current) {
  // Null for every status but "ready", since no other branch sets the entry.
  return ResolveWebSearch(cfg, current).entry;
}

}  // namespace tw::config
