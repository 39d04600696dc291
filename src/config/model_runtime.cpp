// The model runtime of a session: snapshot, fingerprint, continuation and
// model selection.

#include "config/model_runtime.h"

#include <algorithm>
#include <tuple>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/provider_settings.h"
#include "config/tables.h"
#include "provider/opencode_go_contract.h"

namespace tw::config {

// ResolveSavedModel wraps this with %w, so a caller can recognise the case without comparing
// message text.
const Error kErrModelConnectionChanged = Error::Sentinel("MODEL_CONNECTION_CHANGED");

namespace {

// Each byte gives two lower-case digits, high half first: 0xAF becomes "af". The loop variable
// must be unsigned, since a negative char would index outside the table.
std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An empty map is written as null, not as {}.
void writeStringMap(json::Writer& w, const StringMap& m) {
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

// An empty list is written as null. The order of a list is kept, so reordering the models of a
// provider changes the fingerprint.
void writeStringList(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Keeps three states apart: unset is null, which differs from an explicit false.
void writeOptBool(json::Writer& w, const std::optional<bool>& b) {
  if (b) {
    w.Bool(*b);
  } else {
    w.Null();
  }
}

void writeExtraBody(json::Writer& w, const std::map<std::string, json::RawMessage>& body) {
  if (body.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : body) w.Key(k).Raw(v.str());
  w.EndObject();
}

void writePricing(json::Writer& w, const provider::Pricing& p) {
  w.BeginObject();
  w.Key("CacheHit").Double(p.cache_hit);
  w.Key("Input").Double(p.input);
  w.Key("Output").Double(p.output);
  w.Key("Currency").String(p.currency);
  w.EndObject();
}

// Does not look at display_name, so an override with nothing but a label counts as empty. An
// effort list that is set but has no elements still counts as content, because it is the optional
// that is tested and not its length.
bool overrideIsEmpty(const ProviderModelOverride& o) {
  return o.reasoning_protocol.empty() && !o.supported_efforts && o.default_effort.empty() && !o.vision &&
         !o.web_search && o.context_window <= 0 && o.max_output_tokens == 0;
}

// Both maps are sorted by key, so after the size check they can be walked in step; the first
// differing key or field ends the comparison. display_name is compared too, but
// validateContinuationRoute passes normalised maps in which it is blank.
bool overridesEqual(const std::map<std::string, ProviderModelOverride>& a,
                    const std::map<std::string, ProviderModelOverride>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    const ProviderModelOverride& x = ia->second;
    const ProviderModelOverride& y = ib->second;
    if (ia->first != ib->first ||
        std::tie(x.display_name, x.reasoning_protocol, x.supported_efforts, x.default_effort, x.vision, x.web_search,
                 x.context_window, x.max_output_tokens) !=
            std::tie(y.display_name, y.reasoning_protocol, y.supported_efforts, y.default_effort, y.vision,
                     y.web_search, y.context_window, y.max_output_tokens)) {
      return false;
    }
  }
  return true;
}

// Values are compared as JSON text, not by meaning: 1 and 1.0 count as different.
bool extraBodyEqual(const std::map<std::string, json::RawMessage>& a,
                    const std::map<std::string, json::RawMessage>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.str() != ib->second.str()) return false;
  }
  return true;
}

// One provider of the fingerprint document: the entry with the fields that
// do not change what the runtime does emptied, and its key.
void writeProviderSnapshot(json::Writer& w, const ProviderEntry& p) {
  // The key names, their order and the blank placeholders are all part of the digested text, so
  // changing one of them changes the fingerprint of an unchanged configuration.
  w.BeginObject();
  w.Key("Entry").BeginObject();
  w.Key("DisplayName").String("");
  w.Key("Name").String(p.name);
  w.Key("Kind").String(p.kind);
  w.Key("BaseURL").String(p.base_url);
  w.Key("RequestURL").String(p.request_url);
  w.Key("Model").String(p.model);
  w.Key("Models");
  writeStringList(w, p.models);
  w.Key("ModelsURL").String("");
  w.Key("DefaultModel").String(p.default_model);
  // Left blank because the resolved key is written at the end: moving the same key to another
  // variable does not change the fingerprint.
  w.Key("APIKeyEnv").String("");
  w.Key("PresetID").String("");
  w.Key("PresetVersion").Int(0);
  w.Key("Headers");
  writeStringMap(w, p.headers);
  w.Key("ExtraBody");
  writeExtraBody(w, p.extra_body);
  w.Key("AuthHeader").Bool(p.auth_header);
  w.Key("ResponsesMode").String(p.responses_mode);
  w.Key("BalanceURL").String("");
  w.Key("ContextWindow").Int(p.context_window);
  w.Key("MaxOutputTokens").Int(p.max_output_tokens);
  w.Key("Price");
  if (p.price) {
    writePricing(w, *p.price);
  } else {
    w.Null();
  }
  w.Key("Prices");
  if (p.prices.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : p.prices) {
      w.Key(k);
      writePricing(w, v);
    }
    w.EndObject();
  }
  w.Key("BillingCurrency").String(p.billing_currency);
  w.Key("BillingMode").String(p.billing_mode);
  w.Key("Thinking").String(p.thinking);
  w.Key("Effort").String(p.effort);
  w.Key("Vision").Bool(p.vision);
  w.Key("VisionModels");
  writeStringList(w, p.vision_models);
  w.Key("VisionDetail").String(p.vision_detail);
  w.Key("WebSearch");
  writeOptBool(w, p.web_search);
  w.Key("ReasoningProtocol").String(p.reasoning_protocol);
  w.Key("SupportedEfforts");
  writeStringList(w, p.supported_efforts);
  w.Key("DefaultEffort").String(p.default_effort);
  w.Key("ModelOverrides");
  // Normalised first, so adding or editing only the display name of a model leaves the fingerprint
  // as it was.
  std::map<std::string, ProviderModelOverride> overrides = normalizedRuntimeModelOverrides(p.model_overrides);
  if (overrides.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, o] : overrides) {
      w.Key(k).BeginObject();
      w.Key("DisplayName").String(o.display_name);
      w.Key("ReasoningProtocol").String(o.reasoning_protocol);
      w.Key("SupportedEfforts");
      // Written out here instead of through writeStringList, which would turn an empty list into
      // null. An override that allows no efforts must differ from one that does not set them.
      if (o.supported_efforts) {
        w.BeginArray();
        for (const std::string& e : *o.supported_efforts) w.String(e);
        w.EndArray();
      } else {
        w.Null();
      }
      w.Key("DefaultEffort").String(o.default_effort);
      w.Key("Vision");
      writeOptBool(w, o.vision);
      w.Key("WebSearch");
      writeOptBool(w, o.web_search);
      w.Key("ContextWindow").Int(o.context_window);
      w.Key("MaxOutputTokens").Int(o.max_output_tokens);
      w.EndObject();
    }
    w.EndObject();
  }
  w.Key("NoProxy").Bool(p.no_proxy);
  w.EndObject();
  // Puts the API key itself into the text, so the document must not be logged or returned;
  // ModelRuntimeFingerprint hands out only a keyed digest of it.
  w.Key("Key").String(p.APIKey());
  w.EndObject();
}

// Entries are compared by position, so the same plug-ins in another order count as a change.
bool pluginsEqual(const std::vector<PluginEntry>& a, const std::vector<PluginEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const PluginEntry& x = a[i];
    const PluginEntry& y = b[i];
    if (std::tie(x.name, x.type, x.command, x.args, x.env, x.url, x.headers, x.startup_timeout_seconds,
                 x.call_timeout_seconds, x.tool_timeout_seconds, x.concurrency, x.auto_start, x.source) !=
        std::tie(y.name, y.type, y.command, y.args, y.env, y.url, y.headers, y.startup_timeout_seconds,
                 y.call_timeout_seconds, y.tool_timeout_seconds, y.concurrency, y.auto_start, y.source)) {
      return false;
    }
    // The expansion environment compares by its values, not by identity.
    if (static_cast<bool>(x.expansion_env) != static_cast<bool>(y.expansion_env)) return false;
    // The line before made sure that both environments are set or both are unset, so y's can be
    // dereferenced once x's is known to be set.
    if (x.expansion_env && *x.expansion_env != *y.expansion_env) return false;
  }
  return true;
}

// Any difference counts, a loosened rule as much as a tightened one. A field added to these
// structures is ignored until it is listed on both sides, at the same position.
bool policyEqual(const Config& a, const Config& b) {
  const PermissionsConfig& pa = a.permissions;
  const PermissionsConfig& pb = b.permissions;
  const SandboxConfig& sa = a.sandbox;
  const SandboxConfig& sb = b.sandbox;
  return std::tie(pa.mode, pa.allow, pa.ask, pa.deny) == std::tie(pb.mode, pb.allow, pb.ask, pb.deny) &&
         std::tie(sa.workspace_root, sa.allow_write, sa.forbid_read, sa.bash, sa.network) ==
             std::tie(sb.workspace_root, sb.allow_write, sb.forbid_read, sb.bash, sb.network) &&
         a.secrets.filter_subprocess_env == b.secrets.filter_subprocess_env &&
         a.secrets.protect_sensitive_files == b.secrets.protect_sensitive_files && pluginsEqual(a.plugins, b.plugins);
}

// Plain equality again, over tool, network and skill settings. Both tie lists must name the same
// fields in the same order, or unrelated values are compared.
bool toolPolicyEqual(const Config& a, const Config& b) {
  const ToolsConfig& ta = a.tools;
  const ToolsConfig& tb = b.tools;
  const NetworkConfig& na = a.network;
  const NetworkConfig& nb = b.network;
  const SkillsConfig& ka = a.skills;
  const SkillsConfig& kb = b.skills;
  return std::tie(ta.enabled, ta.bash_timeout_seconds, ta.mcp_startup_timeout_seconds, ta.mcp_call_timeout_seconds,
                  ta.max_server_message_bytes, ta.background_jobs.stalled_warning_seconds, ta.search.engine,
                  ta.search.rg_path, ta.shell.prefer, ta.shell.path) ==
             std::tie(tb.enabled, tb.bash_timeout_seconds, tb.mcp_startup_timeout_seconds, tb.mcp_call_timeout_seconds,
                      tb.max_server_message_bytes, tb.background_jobs.stalled_warning_seconds, tb.search.engine,
                      tb.search.rg_path, tb.shell.prefer, tb.shell.path) &&
         std::tie(na.proxy_mode, na.proxy_url, na.no_proxy, na.proxy.type, na.proxy.server, na.proxy.port,
                  na.proxy.username, na.proxy.password) == std::tie(nb.proxy_mode, nb.proxy_url, nb.no_proxy,
                                                                    nb.proxy.type, nb.proxy.server, nb.proxy.port,
                                                                    nb.proxy.username, nb.proxy.password) &&
         std::tie(ka.paths, ka.excluded_paths, ka.disabled_skills, ka.disable_implicit_invocation, ka.max_depth) ==
             std::tie(kb.paths, kb.excluded_paths, kb.disabled_skills, kb.disable_implicit_invocation, kb.max_depth);
}

// Zero or less means no limit. Going from 10 to 5 or from 0 to 5 tightens; going from 5 to 10 or
// from 10 to 0 does not.
bool budgetTightened(double old_value, double new_value) {
  return new_value > 0 && (old_value <= 0 || new_value < old_value);
}

bool inList(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Snapshot and fingerprint.

Result<std::unique_ptr<Config>> LoadModelRuntimeSnapshot(std::string_view root) {
  // The configuration lock is taken before the credential lock and released after it. Both are
  // held during the load, so the settings and the keys belong to the same state.
  ReleaseFunc release_config = LockUserConfigEdits();
  Result<std::function<void()>> release_credentials = LockUserCredentialEdits();
  if (!release_credentials.ok()) {
    release_config();
    return release_credentials.error();
  }
  auto release_both = [&] {
    (*release_credentials)();
    release_config();
  };
  // LockUserConfigEdits returns only a release function, so whether the lock was really obtained
  // has to be asked separately, before anything is read.
  if (Error err = currentUserConfigEditLockError()) {
    release_both();
    return err;
  }
  Result<std::unique_ptr<Config>> cfg = LoadForRoot(root);
  if (!cfg.ok()) {
    release_both();
    return cfg.error();
  }
  // Must happen before the locks are released: the keys are resolved here, and a credential edit
  // in between could pair new keys with the old settings.
  FreezeProviderCredentials(**cfg);
  release_both();
  return cfg;
}

// Stores each provider's key in its entry and marks the entry as frozen. A provider whose key
// resolves to nothing is frozen as well, with that empty result.
void FreezeProviderCredentials(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    p.resolved_api_key = p.APIKey();
    p.credentials_frozen = true;
  }
}

// Works on copies with the display name blanked, then drops what is empty. An override with only a
// label disappears, while one with a label and a vision flag stays with just the flag. The
// fingerprint and the continuation check both use this, so they agree that labels do not matter.
std::map<std::string, ProviderModelOverride> normalizedRuntimeModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides) {
  std::map<std::string, ProviderModelOverride> out;
  for (const auto& [model, o] : overrides) {
    ProviderModelOverride copy = o;
    copy.display_name.clear();
    if (!overrideIsEmpty(copy)) out.emplace(model, std::move(copy));
  }
  return out;
}

// Serialises the settings that shape the runtime into one JSON document and returns its keyed
// digest in hex. Providers are written in configuration order, so swapping two of them changes the
// result.
std::string ModelRuntimeFingerprint(const Config& cfg, std::string_view model_ref) {
  json::Writer w;
  w.BeginObject();
  // The reference goes in as given and is not resolved, so two spellings that select the same
  // model give different fingerprints.
  w.Key("Model").String(model_ref);
  w.Key("Providers");
  if (cfg.providers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ProviderEntry& p : cfg.providers) writeProviderSnapshot(w, p);
    w.EndArray();
  }
  w.Key("Access");
  // No access list gives null and an empty list gives []. The difference matters: in the
  // continuation check a missing list admits every provider and an empty one admits none.
  if (cfg.desktop.provider_access) {
    w.BeginArray();
    for (const std::string& s : *cfg.desktop.provider_access) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  const AgentConfig& a = cfg.agent;
  w.Key("Planner").String(a.planner_model);
  w.Key("Vision").String(a.vision_model);
  w.Key("Search").String(a.web_search_model);
  w.Key("Guardian").String(a.guardian_model);
  w.Key("Subagent").String(a.subagent_model);
  w.Key("Effort").String(a.subagent_effort);
  w.Key("SubagentModels");
  writeStringMap(w, a.subagent_models);
  w.Key("SubagentEfforts");
  writeStringMap(w, a.subagent_efforts);
  w.Key("Concurrency").Int(a.max_subagent_concurrency);
  w.EndObject();
  std::string doc = w.Take();
  // An empty result means that the document could not be written, so two empty fingerprints do not
  // show that two configurations are equal.
  if (w.error()) return "";
  // The digest is keyed because the document contains API keys: without the secret, guesses at
  // them cannot be tested against a fingerprint.
  return hexOf(HmacSha256(ProcessFingerprintKey(), doc));
}

// ---------------------------------------------------------------------------
// Continuation.

bool continuationEndpointAllowed(std::string_view running_url, std::string_view new_url) {
  // Identical texts pass before any parsing, so an unchanged URL is accepted even if it is empty
  // or does not parse.
  if (running_url == new_url) return true;
  Result<url::URL> a = url::Parse(running_url);
  Result<url::URL> b = url::Parse(new_url);
  if (!a.ok() || !b.ok() || a->user || b->user) return false;
  return a->raw_query == b->raw_query && a->path == b->path && a->raw_path == b->raw_path;
}

// The checks run from authentication and endpoint to limits, and the first difference decides the
// message. The messages name no values, so headers and keys do not leak into them.
Error validateContinuationRoute(const ProviderEntry& running, const ProviderEntry& fresh) {
  const Error auth_changed = Errorf("provider authentication parameters changed");
  if (running.kind != fresh.kind || running.auth_header != fresh.auth_header || running.headers != fresh.headers ||
      !extraBodyEqual(running.extra_body, fresh.extra_body)) {
    return auth_changed;
  }
  if (!continuationEndpointAllowed(running.base_url, fresh.base_url) ||
      !continuationEndpointAllowed(running.request_url, fresh.request_url)) {
    return auth_changed;
  }
  // Limits must be equal, so even a larger context window ends the continuation, unlike the
  // budgets in ValidateModelRuntimeContinuation, which may grow.
  if (running.max_output_tokens != fresh.max_output_tokens || running.context_window != fresh.context_window ||
      !overridesEqual(normalizedRuntimeModelOverrides(running.model_overrides),
                      normalizedRuntimeModelOverrides(fresh.model_overrides)) ||
      running.supported_efforts != fresh.supported_efforts) {
    return Errorf("model limits or capability restrictions changed");
  }
  return {};
}

// Decides whether a running session may go on under a freshly loaded configuration; an empty Error
// means yes. The order of the checks only determines which reason is reported when several apply.
Error ValidateModelRuntimeContinuation(const Config* running, const Config* fresh) {
  if (!running || !fresh) return Errorf("configuration cannot be verified");
  if (!policyEqual(*running, *fresh)) return Errorf("permissions or runtime policy changed");
  if (!toolPolicyEqual(*running, *fresh)) return Errorf("tool or network policy changed");
  const AgentConfig& ra = running->agent;
  const AgentConfig& fa = fresh->agent;
  // Concurrency may stay the same or rise from a positive value: 4 to 8 passes, 4 to 2 does not.
  // From 0 no change is accepted, not even to 8.
  if (ra.max_subagent_concurrency != fa.max_subagent_concurrency &&
      !(ra.max_subagent_concurrency > 0 && fa.max_subagent_concurrency > ra.max_subagent_concurrency)) {
    return Errorf("model execution limits changed");
  }
  if (budgetTightened(ra.task_cost_budget, fa.task_cost_budget) ||
      budgetTightened(ra.task_time_budget_minutes, fa.task_time_budget_minutes) ||
      budgetTightened(static_cast<double>(ra.goal_token_budget), static_cast<double>(fa.goal_token_budget)) ||
      budgetTightened(static_cast<double>(ra.max_goal_rounds), static_cast<double>(fa.max_goal_rounds))) {
    return Errorf("model execution budgets were tightened");
  }
  const std::optional<std::vector<std::string>>& running_access = running->desktop.provider_access;
  const std::optional<std::vector<std::string>>& fresh_access = fresh->desktop.provider_access;
  for (const ProviderEntry& p : running->providers) {
    // A provider that the running session had no access to is not checked, so it may change or
    // vanish freely.
    if (running_access && !inList(*running_access, p.name)) continue;
    const ProviderEntry* counterpart = nullptr;
    for (const ProviderEntry& q : fresh->providers) {
      if (q.name == p.name) {
        counterpart = &q;
        break;
      }
    }
    // Being absent from the fresh providers and being left out of the fresh access list are
    // reported alike.
    if (!counterpart || (fresh_access && !inList(*fresh_access, p.name))) {
      return Errorf("provider access was removed");
    }
    // Compares the resolved keys, so renaming the key's variable passes as long as its value is
    // the same.
    if (p.APIKey() != counterpart->APIKey()) return Errorf("provider credentials changed");
    TW_TRY(validateContinuationRoute(p, *counterpart));
    const std::vector<std::string> available = counterpart->ModelList();
    // Checked in one direction: a running list of a and b accepts a, b and c, but fails if b is
    // gone.
    for (const std::string& m : p.ModelList()) {
      if (!inList(available, m)) return Errorf("a model in the current runtime is no longer available");
    }
  }
  return {};
}

std::string SafeModelConnectionTarget(std::string_view raw_url) {
  Result<url::URL> u = url::Parse(raw_url);
  if (!u.ok() || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return "";
  return u->scheme + "://" + u->host;
}

// ---------------------------------------------------------------------------
// OpenCode Go identity.

std::string openCodeGoDigest(std::string_view bytes) {
  return Sha256Hex(bytes);
}

// Digests the name of the key variable, not the key, so replacing the key's value keeps the
// identity while pointing to another variable changes it. The provider's name and URLs are left
// out, which lets two entries with different routes share one identity.
std::string openCodeGoIdentity(const ProviderEntry& entry) {
  json::Writer w;
  w.BeginObject();
  w.Key("Key").String(TrimSpace(entry.api_key_env));
  w.Key("Headers");
  writeStringMap(w, normalizedProviderHeaders(entry.headers));
  w.Key("Body");
  writeExtraBody(w, entry.extra_body);
  w.Key("Auth").Bool(entry.auth_header);
  w.Key("NoProxy").Bool(entry.no_proxy);
  w.EndObject();
  return openCodeGoDigest(w.Take());
}

bool isOpenCodeGoRoute(const ProviderEntry& entry) {
  return provider::OpenCodeGoRequestRoute(entry.kind, entry.base_url, entry.request_url).has_value();
}

// ---------------------------------------------------------------------------
// Model selection.

std::string ResolveSelectedModel(const Config& cfg, std::string_view ref) {
  std::optional<ProviderEntry> entry = cfg.ResolveModel(ref);
  // An unknown reference comes back unchanged instead of as an error, so callers cannot tell from
  // the result that it did not resolve.
  if (!entry) return std::string(ref);
  return entry->name + "/" + entry->model;
}

// Empty if the reference does not resolve or its provider is not on an OpenCode Go route. The
// parts are digested as a JSON array, which keeps their borders: "ab","c" and "a","bc" give
// different texts.
std::string ModelSelectionIdentity(const Config& cfg, std::string_view ref) {
  std::optional<ProviderEntry> entry = cfg.ResolveModel(ref);
  if (!entry || !isOpenCodeGoRoute(*entry)) return "";
  json::Writer w;
  w.BeginArray();
  w.String(entry->name);
  w.String(entry->model);
  w.String(entry->kind);
  w.String(entry->base_url);
  w.String(entry->request_url);
  w.String(openCodeGoIdentity(*entry));
  w.EndArray();
  return Sha256Hex(w.Take());
}

Result<std::string> ResolveSavedModel(const Config& cfg, std::string_view saved_ref, std::string_view saved_identity) {
  // A selection saved without an identity has nothing to compare and is resolved against the
  // current configuration.
  if (saved_identity.empty()) return ResolveSelectedModel(cfg, saved_ref);
  const std::string current = ModelSelectionIdentity(cfg, saved_ref);
  // The current identity must be non-empty and equal to the saved one. If the provider has left
  // the OpenCode Go route or no longer resolves, it is empty, and the saved selection is refused
  // rather than sent over another connection.
  if (!current.empty() && current == saved_identity) return ResolveSelectedModel(cfg, saved_ref);
  return Errorf("%w: saved connection for %q has changed; explicitly select a model to use the current connection",
                kErrModelConnectionChanged, saved_ref);
}

// Looks for a provider with the same identity as the session's, in configuration order, and
// returns the first one that prepare accepts. A null session or one on another kind of route gives
// none.
std::optional<ProviderEntry> resolveOpenCodeGoAutomaticSearch(const Config& cfg, const ProviderEntry* session,
                                                              const WebSearchPrepare& prepare) {
  if (!session || !isOpenCodeGoRoute(*session)) return std::nullopt;
  const std::string identity = openCodeGoIdentity(*session);
  for (const ProviderEntry& p : cfg.providers) {
    if (!isOpenCodeGoRoute(p) || openCodeGoIdentity(p) != identity) continue;
    // Resolved by the provider's name alone, so the session's model plays no part in the choice.
    std::optional<ProviderEntry> resolved = cfg.ResolveModel(p.name);
    if (!resolved) continue;
    // An empty answer from prepare only rejects this candidate; the search goes on with the next
    // provider.
    if (std::optional<ProviderEntry> prepared = prepare(*resolved)) return prepared;
  }
  return std::nullopt;
}

Result<std::string> ProviderEditPath(const Config& cfg, std::string_view root, std::string_view name) {
  const ProviderEntry* found = nullptr;
  for (const ProviderEntry& p : cfg.providers) {
    if (p.name == name) {
      found = &p;
      break;
    }
  }
  // Unknown names are refused first, so a path is returned only for a provider that the loaded
  // configuration contains.
  if (!found) return Errorf("unknown provider %q", name);
  auto it = cfg.provider_sources.find(std::string(TrimSpace(name)));
  // Only a recorded source of "project" leads to the project's file; a provider with another
  // source, or with none recorded, is edited in the user configuration.
  if (it != cfg.provider_sources.end() && it->second == "project") return JoinPath(root, "tarnwick.toml");
  return userConfigPath();
}

}  // namespace tw::config
