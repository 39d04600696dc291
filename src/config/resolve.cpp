// Model references to provider entries, and provider keys.

#include <arpa/inet.h>

#include <functional>

#include "base/environment.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/credentials.h"
#include "config/internal.h"

namespace tw::config {
namespace {

// The official API hosts of vendors whose entries always need a key.
constexpr std::string_view kOfficialKeyHosts[] = {
    "api.openai.com", "api.deepseek.com", "api.minimax.io", "api.xiaomimimo.com", "token-plan.xiaomimimo.com",
};

// Returns a copy of the entry bound to one model and leaves the configured entry alone. The order
// matters: the model is set first because both the price lookup and the override read it, and the
// reasoning step comes last so that it sees the overridden fields. As the model is already set, an
// entry's single price serves the chosen model when the price table has no row for it.
ProviderEntry ResolveWith(const ProviderEntry& entry, const std::string& model) {
  ProviderEntry copy = entry;
  copy.model = model;
  std::optional<provider::Pricing> price = copy.PriceForModel(model);
  copy.price = price ? std::make_shared<provider::Pricing>(*price) : nullptr;
  copy.applyModelOverride();
  return ResolveReasoningEntry(std::move(copy));
}

// Tries three readings of the reference in turn: provider/model, then a provider name, then a bare
// model name. With a provider "gw" offering "m1", the references "gw/m1" and "m1" can both lead to
// it, while "gw" gives its default model.
std::optional<ProviderEntry> resolveCurrentModel(const std::vector<ProviderEntry>& providers, std::string_view ref) {
  if (ref.empty()) return std::nullopt;
  // The split is at the first slash, so "gw/org/m" asks provider "gw" for the model "org/m".
  if (size_t slash = ref.find('/'); slash != std::string_view::npos) {
    const std::string_view name = ref.substr(0, slash);
    const std::string model(ref.substr(slash + 1));
    for (const ProviderEntry& p : providers) {
      if (p.name != name) continue;
      if (p.HasModel(model)) return ResolveWith(p, model);
      // Only the first provider of that name is asked. The search then goes on with the whole
      // reference, since a model name may itself contain a slash.
      break;
    }
  }
  for (const ProviderEntry& p : providers) {
    if (p.name == ref) return ResolveWith(p, p.DefaultModel());
  }
  // When several providers offer the same model, the one listed first wins.
  for (const ProviderEntry& p : providers) {
    if (p.HasModel(ref)) return ResolveWith(p, std::string(ref));
  }
  return std::nullopt;
}

std::string CanonicalID(const ProviderEntry& e) {
  return e.name + "/" + e.model;
}

// The new-conversation choice among the providers that `pass` admits.
Config::Pick resolveNewSessionChatModel(const Config& cfg, const std::function<bool(std::string_view)>& pass,
                                        bool accept_unresolved_default) {
  Config::Pick out;
  const std::string def(TrimSpace(cfg.default_model));
  bool keep_default = false;
  if (!def.empty()) {
    // A default that resolves but is filtered out or is no chat model is dropped here, and the
    // search moves on to the providers.
    if (std::optional<ProviderEntry> r = cfg.ResolveModel(def)) {
      if ((!pass || pass(r->name)) && IsLikelyChatModel(r->model)) {
        if (r->Configured()) return {def, false, true};
        // The default would do but lacks its key. It is held back in case a provider that is ready
        // to use turns up below.
        keep_default = true;
      }
    } else if (accept_unresolved_default) {
      // The name is handed back as written, although no provider matches it.
      return {def, false, true};
    }
  }
  std::string first_id;
  for (const ProviderEntry& p : cfg.providers) {
    if (pass && !pass(p.name)) continue;
    std::vector<std::string> chat = p.ChatModelList();
    if (chat.empty()) continue;
    std::string pick = p.DefaultModel();
    // A provider's default may be, say, an embedding model; its first chat model then takes the
    // place.
    if (std::find(chat.begin(), chat.end(), pick) == chat.end()) pick = chat.front();
    std::string id = p.name + "/" + pick;
    if (p.Configured()) return {id, true, true};
    // Remembers the first suitable provider without a key, for use when none is configured.
    if (first_id.empty()) first_id = id;
  }
  // With no provider ready, the user's own default goes ahead of another provider that also lacks
  // a key.
  if (keep_default) return {def, false, true};
  if (!first_id.empty()) return {first_id, true, true};
  return out;
}

}  // namespace

// A non-empty list hides the single model field entirely; HasModel follows the same rule.
std::vector<std::string> ProviderEntry::ModelList() const {
  if (!models.empty()) return models;
  if (!model.empty()) return {model};
  return {};
}

std::vector<std::string> ProviderEntry::ChatModelList() const {
  std::vector<std::string> out;
  // The loop walks a temporary copy that lives until the loop ends, so moving names out of it does
  // not disturb the entry.
  for (std::string& m : ModelList()) {
    if (IsLikelyChatModel(m)) out.push_back(std::move(m));
  }
  return out;
}

// An explicit default is returned without a check that the list contains it, and the result is
// empty when no model is set at all.
std::string ProviderEntry::DefaultModel() const {
  if (!default_model.empty()) return default_model;
  if (!models.empty()) return models.front();
  return model;
}

bool ProviderEntry::HasModel(std::string_view m) const {
  if (!models.empty()) return std::find(models.begin(), models.end(), m) != models.end();
  return !model.empty() && model == m;
}

// The price table goes first; the entry's single price counts only for the model the entry is
// currently bound to.
std::optional<provider::Pricing> ProviderEntry::PriceForModel(std::string_view m) const {
  const std::string trimmed(TrimSpace(m));
  if (auto it = prices.find(trimmed); it != prices.end()) return it->second;
  if (trimmed == model && price) return *price;
  return std::nullopt;
}

// The pointer refers into this entry's own map, so it is good only while that map is left
// unchanged. Null means a blank name or no override.
const ProviderModelOverride* ProviderEntry::modelOverrideForModel(std::string_view m) const {
  const std::string trimmed(TrimSpace(m));
  if (trimmed.empty() || model_overrides.empty()) return nullptr;
  auto it = model_overrides.find(trimmed);
  return it == model_overrides.end() ? nullptr : &it->second;
}

// Only values the override really sets replace the provider's. Clearing the automatic flags marks
// those values as explicitly chosen.
void ProviderEntry::applyModelOverride() {
  const ProviderModelOverride* found = modelOverrideForModel(model);
  if (found == nullptr) return;
  const ProviderModelOverride o = *found;
  if (!o.reasoning_protocol.empty()) {
    reasoning_protocol = o.reasoning_protocol;
    reasoning_protocol_automatic = false;
  }
  if (o.supported_efforts) {
    supported_efforts = *o.supported_efforts;
    reasoning_automatic = false;
  }
  // An override that lists efforts but no default empties the provider's default, which might not
  // be in the new list.
  if (!o.default_effort.empty() || o.supported_efforts) {
    default_effort = o.default_effort;
    reasoning_default_automatic = false;
  }
  if (o.vision) vision_override = o.vision;
  if (o.web_search) web_search = o.web_search;
  // Zero means not set in both lines, but a negative output limit is still copied.
  if (o.context_window > 0) context_window = o.context_window;
  if (o.max_output_tokens != 0) max_output_tokens = o.max_output_tokens;
}

std::string ProviderEntry::APIKey() const {
  // A frozen entry answers with what was resolved earlier, even if that is empty, and does not
  // consult the credential store.
  if (credentials_frozen || !resolved_api_key.empty()) return resolved_api_key;
  if (api_key_env.empty()) return "";
  StoredCredential stored = storedCredentialValue(api_key_env);
  return stored.found ? stored.value : "";
}

void ProviderEntry::ResolveAPIKeyFromProcessEnvForProbe() {
  const std::string name(TrimSpace(api_key_env));
  if (name.empty()) return;
  std::optional<std::string> v = env::Lookup(name);
  // An unset or blank variable leaves an earlier key and its source as they were.
  if (!v || TrimSpace(*v).empty()) return;
  // From here on APIKey() returns this value without a lookup; key and source are set together so
  // that the label matches.
  resolved_api_key = std::string(TrimSpace(*v));
  resolved_source = {"environment", "", "setup prompt"};
}

std::string ProviderEntry::APIKeySourceLabel() const {
  if (TrimSpace(api_key_env).empty()) return "";
  if (!resolved_api_key.empty()) {
    return credentialSourceLabel(resolved_source.kind, resolved_source.path, resolved_source.label);
  }
  CredentialResolution r = ResolveCredentialForRootGlobalFirst(".", api_key_env);
  return credentialSourceLabel(r.source.kind, r.source.path, r.source.label);
}

// A named key variable makes a key necessary unless the URL points to a local or private address.
// Without a variable, only an exact match with a listed host does.
bool ProviderEntry::RequiresAPIKey() const {
  if (!TrimSpace(api_key_env).empty()) return !providerBaseURLAllowsMissingAPIKey(base_url);
  const std::string host = officialProviderHost(base_url);
  for (std::string_view h : kOfficialKeyHosts) {
    if (host == h) return true;
  }
  return false;
}

bool ProviderEntry::Configured() const {
  // The requirement is tested first, so entries that need no key skip the credential lookup.
  return !RequiresAPIKey() || !APIKey().empty();
}

// Judges the host by its text alone: a name is not looked up in DNS, so one that leads to a
// private address still gets false. So does a URL that fails to parse.
bool providerBaseURLAllowsMissingAPIKey(std::string_view base_url) {
  Result<url::URL> u = url::Parse(TrimSpace(base_url));
  if (!u.ok()) return false;
  std::string host = ToLowerASCII(u->Hostname());
  // inet_pton rejects the brackets of an IPv6 literal, so they have to go first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || HasSuffix(host, ".localhost")) return true;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) {
    // The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 20 &
    // 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
    return v4[0] == 127 ||                            // loopback
           v4[0] == 10 ||                             // private
           (v4[0] == 172 && (v4[1] & 0xF0) == 16) ||  // private
           (v4[0] == 192 && v4[1] == 168) ||          // private
           (v4[0] == 169 && v4[1] == 254);            // link-local
  }
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, kLoopback)) return true;
    if ((v6[0] & 0xFE) == 0xFC) return true;                   // unique local fc00::/7
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
    // An IPv4-mapped address answers as its IPv4 form.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(v6, v6 + 12, kMapped)) {
      const unsigned char* a = v6 + 12;
      return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
             (a[0] == 169 && a[1] == 254);
    }
  }
  return false;
}

// Guesses from the name alone. Phrases are sought in the whole name; single words must equal a
// complete part between separators, so "whisper-1" is refused while "basra" passes despite
// containing "asr".
bool IsLikelyChatModel(std::string_view model) {
  std::string id = ToLowerASCII(TrimSpace(model));
  if (id.empty()) return false;
  for (std::string_view bad : {"text-embedding", "text-to-speech", "speech-to-text"}) {
    if (Contains(id, bad)) return false;
  }
  std::string token;
  auto check = [&token]() {
    static constexpr std::string_view kBad[] = {"asr",        "stt",    "tts",  "whisper",      "embedding",
                                                "moderation", "rerank", "dall", "transcription"};
    for (std::string_view b : kBad) {
      if (token == b) return false;
    }
    return true;
  };
  for (char c : id) {
    if (c == '-' || c == '.' || c == '/' || c == '_' || c == ':') {
      // Two separators in a row leave an empty part, which is skipped.
      if (!token.empty() && !check()) return false;
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  // The last part has no separator after it and so is checked here.
  return token.empty() || check();
}

std::optional<ProviderEntry> Config::ResolveModel(std::string_view ref) const {
  return resolveCurrentModel(providers, ref);
}

Config::Pick Config::ResolveModelWithFallback(std::string_view ref) const {
  const std::string_view trimmed = TrimSpace(ref);
  if (!trimmed.empty()) {
    // A reference that resolves is accepted even without a key, whereas the fallbacks below must
    // be configured.
    if (std::optional<ProviderEntry> r = ResolveModel(trimmed)) return {CanonicalID(*r), false, true};
  }
  // If the reference was the default itself, it has just failed, so trying it again is pointless.
  if (trimmed != default_model && !default_model.empty()) {
    if (std::optional<ProviderEntry> r = ResolveModel(default_model); r && r->Configured()) {
      return {CanonicalID(*r), true, true};
    }
  }
  for (const ProviderEntry& p : providers) {
    if (!p.ModelList().empty() && p.Configured()) return {p.name + "/" + p.DefaultModel(), true, true};
  }
  return {};
}

Config::Pick Config::ResolveNewSessionChatModel() const {
  return resolveNewSessionChatModel(*this, {}, true);
}

Config::Pick Config::ResolveDesktopNewSessionModel() const {
  // An unset list means no filter, while a list that is set but empty still applies one. In both
  // cases an unresolvable default is refused, unlike in ResolveNewSessionChatModel.
  if (!desktop.provider_access) return resolveNewSessionChatModel(*this, {}, false);
  const std::set<std::string> allowed = desktopProviderAccessMap(*desktop.provider_access);
  return resolveNewSessionChatModel(
      *this, [&allowed](std::string_view name) { return allowed.count(std::string(TrimSpace(name))) > 0; }, false);
}

std::string Config::providerNames() const {
  std::vector<std::string_view> names;
  for (const ProviderEntry& p : providers) names.push_back(p.name);
  return Join(names, ", ");
}

// Returns the first problem found, or an empty Error when there is none. The key comes last, so
// faults in the entry itself are reported before a missing credential.
Error Config::Validate(std::string_view ref) const {
  std::optional<ProviderEntry> r = ResolveModel(ref);
  if (!r) return Errorf("unknown model %q (configured: %s)", ref, providerNames());
  if (r->kind.empty()) return Errorf("provider %q: kind is required", ref);
  if (r->base_url.empty()) return Errorf("provider %q: base_url is required", ref);
  if (!TrimSpace(r->api_key_env).empty() && !IsValidCredentialKey(r->api_key_env)) {
    return Errorf("provider %q: api_key_env is invalid; use letters, numbers, and underscores, not a model name", ref);
  }
  if (r->RequiresAPIKey() && r->APIKey().empty()) return missingAPIKeyError(ref, r->api_key_env);
  return {};
}

}  // namespace tw::config
