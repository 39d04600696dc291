/*
 * Builds a Config by decoding files over the built-in defaults: first the user file, then the
 * project file, then .mcp.json and installed packages, and normalises the result. Each decode
 * writes straight into the same record, so loadForRoot copies what the user layer left before the
 * project file is decoded, and afterwards restores, merges or narrows from those copies. One
 * LayerCache per load lets these steps share a single read of each file. Loads for editing take
 * one file over the defaults without layering. The last functions fill in defaults for official
 * DeepSeek providers.
 */
#include "config/load.h"

#include <functional>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/credentials.h"
#include "config/internal.h"
#include "config/paths.h"
#include "config/plugin_cmdline.h"
#include "textenc/textenc.h"

namespace tw::config {
namespace {

// An empty root and "." both become ".", the value InRoot tests for to leave file names without a
// prefix.
std::string EffectiveRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  return CleanPath(root);
}

std::string InRoot(const std::string& root, std::string_view name) {
  return root == "." ? std::string(name) : JoinPath(root, name);
}

// One snapshot of a layer file for a whole load: read and parsed once,
// decoded into an empty record once, whichever steps ask for it.
struct LayerFile {
  // Kept apart from err because mergeFileSnapshotWithRead returns it as it is, while it puts the
  // file's path in front of err.
  Error stat_err;
  bool exists = false;
  Error err;  // reading, parsing or decoding into an empty record
  // Null unless the text parsed. It is kept so that the same document can be decoded a second
  // time, onto a record that already has values.
  std::shared_ptr<const ParsedTOML> parsed;
  // What the file says on its own, with no other layer mixed in; the merges by name work from this
  // record.
  Config empty;
  DecodeMetadata meta;
};

// Failures are cached like successes, so a file that changes on disk during a load is still seen
// the same way by every step. The returned reference stays valid while other paths are added,
// since a std::map does not move its nodes, but it ends with the cache.
class LayerCache {
 public:
  const LayerFile& Get(const std::string& path) {
    auto [it, inserted] = files_.try_emplace(path);
    if (inserted) Fill(path, it->second);
    return it->second;
  }

 private:
  // Stops at the first failure and leaves the later fields at their defaults. A missing file is no
  // error: both error fields stay empty and exists is false.
  static void Fill(const std::string& path, LayerFile& f) {
    Result<ConfigPathStat> st = statConfigPath(path);
    if (!st.ok()) {
      f.stat_err = st.error();
      return;
    }
    f.exists = st->exists;
    if (!f.exists) return;
    Result<std::string> bytes = textenc::ReadFileUTF8(st->read_path);
    if (!bytes.ok()) {
      f.err = bytes.error();
      return;
    }
    Result<std::shared_ptr<const ParsedTOML>> parsed = parseTOMLDocument(*bytes);
    if (!parsed.ok()) {
      f.err = parsed.error();
      return;
    }
    f.parsed = *parsed;
    f.err = decodeParsedTOML(*f.parsed, f.empty, &f.meta);
  }

  std::map<std::string, LayerFile> files_;
};

// Decodes one layer file onto `cfg`; a missing file changes nothing. A file
// that does not decode on its own leaves `cfg` untouched.
Error mergeFileSnapshotWithRead(Config& cfg, const std::string& path, LayerCache& cache, DecodeMetadata* meta) {
  *meta = {};
  const LayerFile& f = cache.Get(path);
  if (f.stat_err) return f.stat_err;
  if (!f.exists) return {};
  // The trial decode in the cache has already failed, so this returns before cfg is touched.
  if (f.err) return Errorf("config %s: %w", path, f.err);
  // Collected locally and handed over only on success. After an error *meta is empty, so a
  // caller's IsDefined check answers false.
  DecodeMetadata md;
  if (Error err = decodeParsedTOML(*f.parsed, cfg, &md)) return Errorf("config %s: %w", path, err);
  if (md.IsDefined({"providers"})) {
    // A copy, because the marking writes to it and the cached record is shared with later steps.
    // The marks come from this file alone and are carried over by trimmed name; a provider without
    // a match ends up with an empty currency.
    Config third = f.empty;
    markPersistedDeepSeekOfficialPricing(third);
    for (ProviderEntry& p : cfg.providers) {
      p.persisted_official_currency.clear();
      for (const ProviderEntry& q : third.providers) {
        if (TrimSpace(q.name) == TrimSpace(p.name)) {
          p.persisted_official_currency = q.persisted_official_currency;
          break;
        }
      }
    }
  }
  *meta = std::move(md);
  return {};
}

// A layer file decoded into an empty record for a name merge; nothing for
// a missing file.
Result<std::optional<std::pair<Config, DecodeMetadata>>> DecodeLayerFile(const std::string& path, LayerCache& cache) {
  const LayerFile& f = cache.Get(path);
  if (f.stat_err) return Errorf("config %s: %w", path, f.stat_err);
  if (!f.exists) return std::optional<std::pair<Config, DecodeMetadata>>();
  if (f.err) return Errorf("config %s: %w", path, f.err);
  // Returns copies, so a merge may move entries out of the record without emptying the cached one.
  return std::optional<std::pair<Config, DecodeMetadata>>(std::make_pair(f.empty, f.meta));
}

// The last entry of a name wins but keeps the position of the first. With a and b in the user file
// and b and c in the project file, the result is a, the project's b, then c. Names are compared
// exactly, without trimming.
Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& files, LayerCache& cache) {
  std::vector<PluginEntry> merged;
  for (const std::string& path : files) {
    TW_ASSIGN_OR_RETURN(auto decoded, DecodeLayerFile(path, cache));
    if (!decoded) continue;
    const bool user = isUserConfigPath(path);
    for (const PluginEntry& raw : decoded->first.plugins) {
      PluginEntry p = NormalizePluginCommandLine(raw).entry;
      p.source = std::string(user ? kSourceUserConfig : kSourceProjectConfig);
      bool replaced = false;
      for (PluginEntry& m : merged) {
        if (m.name == p.name) {
          m = p;
          replaced = true;
          break;
        }
      }
      if (!replaced) merged.push_back(std::move(p));
    }
  }
  return merged;
}

// Unlike plug-ins, a user entry beats a project entry of the same trimmed name, whatever the order
// of the files. With x and y from the user and y and z from the project, providers holds x, the
// user's y and z, and shadowed holds the project's y.
Result<ProvidersMerge> mergeTOMLProvidersCached(const std::vector<std::string>& files, LayerCache& cache) {
  ProvidersMerge out;
  for (const std::string& path : files) {
    TW_ASSIGN_OR_RETURN(auto decoded, DecodeLayerFile(path, cache));
    if (!decoded) continue;
    Config& file = decoded->first;
    markPersistedDeepSeekOfficialPricing(file);
    if (file.providers.empty()) continue;
    // Stays false when no file lists a provider, which tells loadForRoot to leave the providers it
    // already has.
    out.any = true;
    const std::string scope = isUserConfigPath(path) ? "user" : "project";
    for (ProviderEntry& p : file.providers) {
      normalizeProviderEffortFields(p);
      // An owned string, so that it survives moving p into one of the lists below.
      const std::string key(TrimSpace(p.name));
      auto src = out.sources.find(key);
      if (src == out.sources.end()) {
        out.sources[key] = scope;
        out.providers.push_back(std::move(p));
        continue;
      }
      if (src->second == scope) continue;  // the first of one file wins
      // Reached when a project file stands before the user file in the list: the user's entry
      // takes over the project's slot, and the project's entry is kept as shadowed.
      if (scope == "user") {
        for (ProviderEntry& m : out.providers) {
          if (TrimSpace(m.name) == key) {
            out.shadowed.push_back(std::move(m));
            m = std::move(p);
            break;
          }
        }
        src->second = "user";
      } else {
        out.shadowed.push_back(std::move(p));
      }
    }
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> mergeTOMLProviderAccess(const std::vector<std::string>& files,
                                                                        LayerCache& cache) {
  std::vector<std::string> merged;
  std::set<std::string> taken;
  bool user_defines = false;
  for (const std::string& path : files) {
    TW_ASSIGN_OR_RETURN(auto decoded, DecodeLayerFile(path, cache));
    if (!decoded || !decoded->second.IsDefined({"desktop", "provider_access"})) continue;
    // Defining the key is enough, even with an empty list; the names from the project file are
    // then still merged in.
    if (isUserConfigPath(path)) user_defines = true;
    for (const std::string& raw : decoded->first.desktop.provider_access.value_or(std::vector<std::string>{})) {
      std::string name(TrimSpace(raw));
      if (name.empty() || !taken.insert(name).second) continue;
      merged.push_back(std::move(name));
    }
  }
  // Names from a project alone are discarded. A user list of a and b with a project list of b and
  // c gives a, b, c; without the user's list there is no result at all.
  if (!user_defines) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(merged));
}

// The snapshot must pass ValidateBytes before it is decoded onto cfg. Any error means that the
// caller should not use cfg.
Error loadLastKnownGoodUserConfig(Config& cfg) {
  const std::string path = LastKnownGoodConfigPath();
  if (path.empty()) return Error::New("last-known-good path unavailable");
  TW_ASSIGN_OR_RETURN(std::string bytes, textenc::ReadFileUTF8(path));
  TW_TRY(ValidateBytes(bytes));
  DecodeMetadata meta;
  if (Error err = decodeTOMLBytes(bytes, cfg, &meta)) return Errorf("last-known-good: %w", err);
  return {};
}

Config DefaultsWithEnv(const std::optional<StringMap>& env) {
  Config cfg = Default();
  cfg.setExpansionEnv(env ? &*env : nullptr);
  return cfg;
}

// An unreadable or invalid user file, project file or .mcp.json becomes a load warning and the
// load goes on. Only a failed access-path check or a failed final normalisation makes the load
// itself fail.
Result<std::unique_ptr<Config>> loadForRoot(std::string_view root_arg, bool with_credentials) {
  const std::string root = EffectiveRoot(root_arg);
  const std::optional<StringMap> env = loadProjectDotEnvForExpansion(root);
  if (with_credentials) loadCredentialStoreForRoot(root);
  auto cfg = std::make_unique<Config>(DefaultsWithEnv(env));

  const std::string project_path = InRoot(root, "tarnwick.toml");
  const std::string user_path = userConfigPath();
  // An empty user path means there is no user layer; the load then starts from the defaults and
  // the project file.
  if (!user_path.empty()) TW_TRY(resolveConfigAccessPath(user_path, true));
  TW_TRY(resolveConfigAccessPath(project_path, false));

  LayerCache cache;
  std::vector<std::string> layers;
  if (!user_path.empty()) {
    DecodeMetadata meta;
    if (Error err = mergeFileSnapshotWithRead(*cfg, user_path, cache, &meta)) {
      // A separate record, so that a snapshot that fails halfway cannot leave its values in cfg.
      auto fallback = std::make_unique<Config>(DefaultsWithEnv(env));
      // An Error tests true when it holds a failure, so the negation here is the success case.
      if (!loadLastKnownGoodUserConfig(*fallback)) {
        cfg = std::move(fallback);
        cfg->addLoadWarning(
            Sprintf("user config %s is invalid (%v); using last-known-good snapshot in memory without modifying the "
                    "original file",
                    user_path, err));
      } else {
        cfg->addLoadWarning(Sprintf(
            "user config %s is invalid (%v); using built-in defaults in memory without modifying the original file",
            user_path, err));
      }
    } else if (meta.IsDefined({"agent", "system_prompt_file"})) {
      cfg->system_prompt_file_source = PromptFileSource::kUser;
    }
    // Added even when the file was invalid. If it failed on its own, the merges below meet the
    // same cached error, warn, and keep the lists saved from the fallback or the defaults.
    layers.push_back(user_path);
  }
  // Covers a prompt file that came without metadata, as from the last-known-good snapshot. It has
  // to run before the project layer, or a project's prompt file would be credited to the user.
  if (cfg->system_prompt_file_source == PromptFileSource::kNone && !cfg->agent.system_prompt_file.empty()) {
    cfg->system_prompt_file_source = PromptFileSource::kUser;
  }

  // What the user layer left, for the parts a project cannot set and for
  // the lists that a failed name merge keeps.
  const SecretsConfig user_secrets = cfg->secrets;
  const TelemetryConfig user_telemetry = cfg->telemetry;
  const StatuslineConfig user_statusline = cfg->statusline;
  // Must be taken before the project file is decoded, since narrow later sets these values against
  // what the project changed.
  const HeldScope held = holdUserScope(*cfg);
  const std::vector<PluginEntry> user_plugins = cfg->plugins;
  const std::vector<ProviderEntry> user_providers = cfg->providers;
  const std::optional<std::vector<std::string>> user_access = cfg->desktop.provider_access;

  layers.push_back(project_path);
  {
    DecodeMetadata meta;
    if (Error err = mergeFileSnapshotWithRead(*cfg, project_path, cache, &meta)) {
      cfg->addLoadWarning(Sprintf("project config %s is invalid (%v); ignored for this workspace", project_path, err));
      // Takes the broken project file out of the merges, so that they still succeed with the user
      // file alone.
      layers.pop_back();
    } else if (meta.IsDefined({"agent", "system_prompt_file"})) {
      cfg->system_prompt_file_source = PromptFileSource::kProject;
    }
  }
  // The project's decode may have written these three sections, so the user's values are put back
  // whole rather than merged.
  cfg->secrets = user_secrets;
  cfg->telemetry = user_telemetry;
  cfg->statusline = user_statusline;

  // A failed merge keeps the list as the user layer left it: the project
  // file's decode must not replace it wholesale.
  if (Result<std::vector<PluginEntry>> plugins = mergeTOMLPlugins(layers, cache); plugins.ok()) {
    cfg->plugins = std::move(*plugins);
  } else {
    cfg->addLoadWarning(
        Sprintf("plugin configuration could not be merged (%v); continuing without those entries", plugins.error()));
    cfg->plugins = user_plugins;
  }
  if (Result<ProvidersMerge> providers = mergeTOMLProvidersCached(layers, cache); providers.ok()) {
    if (providers->any) {
      cfg->providers = std::move(providers->providers);
      cfg->provider_sources = std::move(providers->sources);
      cfg->shadowed_project_providers = std::move(providers->shadowed);
    }
  } else {
    cfg->addLoadWarning(Sprintf("provider configuration could not be merged (%v); keeping providers already loaded",
                                providers.error()));
    cfg->providers = user_providers;
  }
  if (Result<std::optional<std::vector<std::string>>> access = mergeTOMLProviderAccess(layers, cache); access.ok()) {
    // No result: the project file alone cannot set provider access, so
    // the user layer's value stands even though the project's decode
    // wrote over it.
    cfg->desktop.provider_access = *access ? std::move(*access) : user_access;
  } else {
    cfg->addLoadWarning(Sprintf("provider access configuration could not be merged (%v)", access.error()));
    cfg->desktop.provider_access = user_access;
  }

  // Needs the merged plug-ins and providers, so it follows the merges. Entries from .mcp.json and
  // installed packages are added only after it.
  narrow(held, *cfg, root);

  if (Result<std::vector<PluginEntry>> mcp = loadMCPJSON(InRoot(root, ".mcp.json")); mcp.ok()) {
    mergeMCPJSON(*cfg, std::move(*mcp));
  } else {
    cfg->addLoadWarning(
        Sprintf("project .mcp.json is invalid (%v); MCP servers from that file are ignored", mcp.error()));
  }
  // Package problems never stop a load; they show as load warnings.
  for (const std::string& w : mergeInstalledPluginPackages(*cfg, root)) cfg->addLoadWarning(w);

  TW_TRY(normalizeLoadedConfig(*cfg));
  cfg->setExpansionEnv(env ? &*env : nullptr);
  // Comes last so that keys are resolved for the final, normalised list of providers.
  if (with_credentials) resolveProviderCredentialsForRoot(root, *cfg);
  return cfg;
}

// Remembers skill keys that a project file sets to their zero value, such as max_depth = 0. The
// record alone cannot tell this from a key that is absent; the metadata can. User files are
// skipped.
void markExplicitDefaultProjectSkillKeys(Config& cfg, std::string_view path, const DecodeMetadata& meta) {
  if (isUserConfigPath(path)) return;
  const SkillsConfig& s = cfg.skills;
  const std::pair<const char*, bool> keys[] = {
      {"paths", s.paths.empty()},
      {"excluded_paths", s.excluded_paths.empty()},
      {"disabled_skills", s.disabled_skills.empty()},
      {"disable_implicit_invocation", !s.disable_implicit_invocation},
      {"max_depth", s.max_depth == 0},
  };
  for (const auto& [key, zero] : keys) {
    if (zero && meta.IsDefined({"skills", key})) cfg.explicit_project_skill_keys.insert(key);
  }
}

// A project file uses the dotenv files of its own directory; a blank path or the user file uses
// those of the current directory.
void LoadEditDotEnv(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty() || isUserConfigPath(trimmed)) {
    loadDotEnvForRoot(".");
  } else {
    loadDotEnvForRoot(Dir(trimmed));
  }
}

// Reads one file over the defaults and reports a broken file as an error. A missing file is not an
// error and gives the plain defaults.
Result<std::unique_ptr<Config>> loadForEditStrict(std::string_view path, bool with_env) {
  if (with_env) LoadEditDotEnv(path);
  auto cfg = std::make_unique<Config>(Default());
  DecodeMetadata meta;
  LayerCache cache;
  TW_TRY(mergeFileSnapshotWithRead(*cfg, std::string(path), cache, &meta));
  // Looks at the values as decoded, before normalisation can change them.
  markExplicitDefaultProjectSkillKeys(*cfg, path, meta);
  normalizeConfigForEdit(*cfg);
  return cfg;
}

std::unique_ptr<Config> loadForEdit(std::string_view path, bool with_env) {
  Result<std::unique_ptr<Config>> cfg = loadForEditStrict(path, with_env);
  if (cfg.ok()) return std::move(*cfg);
  log::Warn("config: load for edit failed, using defaults", {{"path", path}, {"err", cfg.error()}});
  if (with_env) LoadEditDotEnv(path);
  auto defaults = std::make_unique<Config>(Default());
  normalizeConfigForEdit(*defaults);
  defaults->edit_load_err = cfg.error();
  return defaults;
}

}  // namespace

// Uses a cache of its own, so each call reads the files afresh.
Result<ProvidersMerge> mergeTOMLProviders(const std::vector<std::string>& files) {
  LayerCache cache;
  return mergeTOMLProvidersCached(files, cache);
}

Result<std::unique_ptr<Config>> Load() {
  return loadForRoot(".", true);
}
Result<std::unique_ptr<Config>> LoadForRoot(std::string_view root) {
  return loadForRoot(root, true);
}
Result<std::unique_ptr<Config>> LoadForRootReadOnly(std::string_view root) {
  return loadForRoot(root, true);
}
// Skips both loading the credential store and resolving provider keys; the project's dotenv values
// are still read for expansion.
Result<std::unique_ptr<Config>> LoadForRootWithoutCredentialsReadOnly(std::string_view root) {
  return loadForRoot(root, false);
}

// Unlike loadForRoot, an invalid user file is returned as an error here, with no fall back to the
// last-known-good snapshot.
Result<std::unique_ptr<Config>> LoadUserConfigReadOnly() {
  auto cfg = std::make_unique<Config>(Default());
  if (std::string user = userConfigPath(); !user.empty()) {
    DecodeMetadata meta;
    LayerCache cache;
    TW_TRY(mergeFileSnapshotWithRead(*cfg, user, cache, &meta));
    if (meta.IsDefined({"agent", "system_prompt_file"})) cfg->system_prompt_file_source = PromptFileSource::kUser;
  }
  normalizeConfigForEdit(*cfg);
  return cfg;
}

std::unique_ptr<Config> LoadForEdit(std::string_view path) {
  return loadForEdit(path, true);
}
std::unique_ptr<Config> LoadForEditWithoutCredentials(std::string_view path) {
  return loadForEdit(path, false);
}
Result<std::unique_ptr<Config>> LoadForEditReadOnlyStrict(std::string_view path) {
  return loadForEditStrict(path, true);
}
Result<std::unique_ptr<Config>> LoadForEditWithoutCredentialsReadOnlyStrict(std::string_view path) {
  return loadForEditStrict(path, false);
}

// Decodes over a scratch copy of the defaults that is then thrown away, so only the verdict
// remains.
Error ValidateBytes(std::string_view bytes) {
  Config cfg = Default();
  DecodeMetadata meta;
  if (Error err = decodeTOMLBytes(bytes, cfg, &meta)) return Errorf("config: %w", err);
  return {};
}

std::string LastKnownGoodConfigPath() {
  std::string dir = userSupportDir();
  return dir.empty() ? "" : JoinPath(dir, "repair", "config.toml.last-known-good");
}

// Reads just this one value from the user file, without building a Config. A missing path, a
// failed read and a failed decode all give 0, the same answer as an absent key.
int64_t HistorySearchMaxMB() {
  const std::string user = userConfigPath();
  if (user.empty()) return 0;
  Result<std::string> read_path = resolveConfigReadPath(user);
  if (!read_path.ok()) return 0;
  Result<std::string> bytes = textenc::ReadFileUTF8(*read_path);
  if (!bytes.ok()) return 0;
  Result<int64_t> max_mb = decodeHistorySearchMaxMB(*bytes);
  return max_mb.ok() ? *max_mb : 0;
}

// A file that cannot be read or decoded also answers false, so false does not prove that the key
// is absent.
bool tomlFileDefinesKey(std::string_view path, const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  Config scratch;
  DecodeMetadata meta;
  if (decodeTOMLFile(path, scratch, &meta)) return false;
  return meta.IsDefined(keys);
}

// *defined is written only on success, and the pointer may be null. An empty key path counts as
// not defined.
Error decodeConfigFileAlone(std::string_view path, Config& cfg, const std::vector<std::string>& keys, bool* defined) {
  DecodeMetadata meta;
  TW_TRY(decodeTOMLFile(path, cfg, &meta));
  if (defined) *defined = !keys.empty() && meta.IsDefined(keys);
  return {};
}

// The error is dropped: a missing file, or one that does not decode on its own, leaves cfg as it
// was and the caller is not told.
void mergeFile(Config& cfg, std::string_view path) {
  DecodeMetadata meta;
  LayerCache cache;
  (void)mergeFileSnapshotWithRead(cfg, std::string(path), cache, &meta);
}

// ---------------------------------------------------------------------------
// Official DeepSeek entries.

std::string officialProviderHost(std::string_view raw) {
  Result<url::URL> u = url::Parse(TrimSpace(raw));
  if (!u.ok()) return "";
  return ToLowerASCII(u->Hostname());
}

// Decided by the host of base_url alone; the entry's name, kind and path play no part. A URL that
// does not parse has an empty host and so is never official.
std::string officialProviderKind(const ProviderEntry& entry) {
  return EqualFoldASCII(officialProviderHost(entry.base_url), kOfficialDeepSeekHost) ? "deepseek" : "";
}

std::set<std::string> desktopProviderAccessMap(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    std::string t(TrimSpace(n));
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Ignores case and surrounding blanks on both sides. If two keys differ only in these, the one
// that sorts first in the map is taken.
std::optional<provider::Pricing> pricingForModelKey(const std::map<std::string, provider::Pricing>& prices,
                                                    std::string_view model) {
  const std::string want = ToLower(TrimSpace(model));
  for (const auto& [key, price] : prices) {
    if (ToLower(TrimSpace(key)) == want) return price;
  }
  return std::nullopt;
}

void backfillDeepSeekOfficialEndpointDefaults(ProviderEntry& entry) {
  if (TrimSpace(entry.balance_url).empty()) {
    entry.balance_url = "https://" + std::string(kOfficialDeepSeekHost) + "/user/balance";
  }
  // Zero and negative sizes both count as unset.
  if (entry.context_window <= 0) entry.context_window = 1000000;
}

void backfillDeepSeekOfficialPrices(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    if (officialProviderKind(p) != "deepseek") continue;
    // Runs before the price check below, so an entry that has its own price still gets the
    // endpoint defaults.
    backfillDeepSeekOfficialEndpointDefaults(p);
    std::string currency = ProviderBillingCurrency(p);
    if (currency.empty()) currency = p.persisted_official_currency;
    if (currency.empty()) currency = "USD";
    // A price set for the whole entry rules out adding any per-model prices.
    if (p.price) continue;
    const std::map<std::string, provider::Pricing> table = DeepSeekV4PricesForCurrency(currency);
    std::vector<std::string> models = p.models;
    if (models.empty() && !p.model.empty()) models.push_back(p.model);
    for (const std::string& m : models) {
      auto it = table.find(m);
      // The table is searched by exact name, but an existing price is found without regard to
      // case, so a user's price under "M1" keeps one from being added for "m1".
      if (it != table.end() && !pricingForModelKey(p.prices, m)) p.prices[m] = it->second;
    }
  }
}

// Fills thinking only when it is blank, so a value set in the file stays as it is.
void backfillDeepSeekAnthropicCapabilities(ProviderEntry& entry) {
  if (EqualFoldASCII(TrimSpace(entry.kind), "anthropic") && IsOfficialDeepSeekWebSearchEndpoint(entry) &&
      TrimSpace(entry.thinking).empty()) {
    entry.thinking = "enabled";
  }
}

}  // namespace tw::config
