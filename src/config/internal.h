#pragma once

// Helpers shared by the files of package config; not for other packages.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "config/provider_settings.h"

namespace tw::config {

// A directory variable: trimmed, expanded, "~" resolved, absolute, clean;
// "" when unset or blank (paths.cpp).
std::string cleanEnvDir(std::string_view name);

// s without its trailing slashes (endpoints.cpp).
std::string TrimTrailingSlashes(std::string_view s);

// Builds the preset, override, catalog and endpoint tables once; a damaged
// table ends the process (presets.cpp).
void initProviderTables();
// Whether `data` is the tables' data as the build checked it (its checksum
// is the one recorded then), and the start-up check that ends the process
// when the compiled-in copy is not (presets.cpp).
bool providerTableDataIntact(std::string_view data);
void checkProviderTableData();

// ---------------------------------------------------------------------------
// Decoding (decode.cpp).

// Which key paths a TOML document defines, in document order. Keys inside
// the tables of an array of tables carry no index ("providers", "model").
class DecodeMetadata {
 public:
  bool IsDefined(std::initializer_list<std::string_view> path) const;
  bool IsDefined(const std::vector<std::string>& path) const;
  const std::vector<std::vector<std::string>>& Keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }

  std::vector<std::vector<std::string>> keys_;
};

// Resolves the path for reading, reads it and decodes it onto `cfg`.
Error decodeTOMLFile(std::string_view path, Config& cfg, DecodeMetadata* meta);
Error decodeTOMLFileResolved(std::string_view path, Config& cfg, DecodeMetadata* meta);
// Decodes bytes in any recognised text encoding onto `cfg`, then checks the
// inputs, the schema version and the retired keys. The metadata is filled
// whenever the text parsed, also together with a refusal.
Error decodeTOMLBytes(std::string_view bytes, Config& cfg, DecodeMetadata* meta);
// Replaces the record's providers by those the text alone defines.
Error isolateDecodedProviders(std::string_view text, Config& cfg, const DecodeMetadata& meta);

// A document parsed once and decoded any number of times: decodeParsedTOML
// does what decodeTOMLBytes does after the parse.
struct ParsedTOML;
Result<std::shared_ptr<const ParsedTOML>> parseTOMLDocument(std::string_view bytes);
Error decodeParsedTOML(const ParsedTOML& doc, Config& cfg, DecodeMetadata* meta);
// `history_search.max_mb` of a document (no Config checks); 0 when absent.
Result<int64_t> decodeHistorySearchMaxMB(std::string_view bytes);
// The result of a line edit of a configuration file, checked before it is
// written: the edit's refusal, or a text that no longer reads while the
// original did, fails with "save config <path>: ...".
Error checkEditedTOML(std::string_view path, std::string_view before, const Result<std::string>& after);

// ---------------------------------------------------------------------------
// Validation and normalisation (validate.cpp).

Error validateCurrentConfigInputs(const Config& cfg);
Error validatePermissionPresetFields(const Config& cfg);
Error normalizeLoadedConfig(Config& cfg);
void normalizeConfigForEdit(Config& cfg);

// ---------------------------------------------------------------------------
// Plug-in command lines (plugin_cmdline.cpp).

std::string pluginEntryTransport(const PluginEntry& entry);
std::optional<std::vector<std::string>> splitPluginCommandLine(std::string_view line);
bool shouldSplitPluginCommand(std::string_view line, std::string_view first_word);
bool knownMCPCommandRunner(std::string_view program);
std::string commandBase(std::string_view program);
bool preservesUnquotedWindowsPath(std::string_view line);

// ---------------------------------------------------------------------------
// Expansion (expand.cpp).

// Answers a variable's value and whether it counts as set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::string expandVarsWithLookup(std::string_view text, const EnvLookup& lookup);
// The process environment first (an empty value there counts as unset and
// ends the lookup), then the non-empty values of `env`.
EnvLookup scopedEnvLookup(ExpansionEnv env);
StringMap expandMap(const StringMap& values, const EnvLookup& lookup);

// ---------------------------------------------------------------------------
// Dotenv files (dotenv_files.cpp).

struct DotEnvFile {
  std::string path;
  std::vector<std::pair<std::string, std::string>> entries;  // file order, later wins
  // Every key that is not blank, trimmed, that `accept` takes (all without
  // a predicate); nothing when none is left.
  std::optional<StringMap> filtered(const std::function<bool(std::string_view)>& accept = {}) const;
};
std::optional<DotEnvFile> readDotEnvFile(std::string_view path);
std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root);
std::optional<StringMap> loadDotEnvForRoot(std::string_view root);
bool isProjectDotEnvControlKey(std::string_view key);
void loadDotEnvFileAs(std::string_view path, std::string_view kind, std::string_view label);
std::optional<std::string> envFileValue(std::string_view path, std::string_view key);

// ---------------------------------------------------------------------------
// Credentials and provider normalisers (credentials.cpp).

void loadCredentialStoreForRoot(std::string_view root);
void recordCredentialSource(std::string_view name, std::string_view value, std::string_view kind, std::string_view path,
                            std::string_view label);
void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg);
void markPersistedDeepSeekOfficialPricing(Config& cfg);
void freezeProviderBillingCurrencies(Config& cfg);
void applyDeepSeekOfficialDefaultPricingWithOverride(Config& cfg, bool override_persisted);
void normalizeOfficialDeepSeekModels(Config& cfg);

// Official DeepSeek helpers (load.cpp).
std::string officialProviderKind(const ProviderEntry& entry);
std::string officialProviderHost(std::string_view url);
std::set<std::string> desktopProviderAccessMap(const std::vector<std::string>& names);
std::optional<provider::Pricing> pricingForModelKey(const std::map<std::string, provider::Pricing>& prices,
                                                    std::string_view model);
void backfillDeepSeekOfficialPrices(Config& cfg);
void backfillDeepSeekOfficialEndpointDefaults(ProviderEntry& entry);
void backfillDeepSeekAnthropicCapabilities(ProviderEntry& entry);

// ---------------------------------------------------------------------------
// Name merges of the layered load (load.cpp).

struct ProvidersMerge {
  std::vector<ProviderEntry> providers;
  std::map<std::string, ProviderSourceScope> sources;
  std::vector<ProviderEntry> shadowed;
  bool any = false;
};
Result<ProvidersMerge> mergeTOMLProviders(const std::vector<std::string>& files);

// ---------------------------------------------------------------------------
// Project narrowing and the other layers (scope.cpp).

struct HeldScope {
  SandboxConfig sandbox;
  PermissionsConfig permissions;
  std::string default_tool_approval_mode;
  ShellConfig shell;
  std::string rg_path;
  std::optional<int64_t> max_server_message_bytes;
  std::map<std::string, LSPServer> lsp_servers;
  StringMap environment_tools;
  BrowserConfig browser;
  NetworkConfig network;
  std::string desktop_language;
  std::string display_currency;
  // heldEndpoints: the user's providers, default model and agent table.
  std::vector<ProviderEntry> providers;
  std::string default_model;
  AgentConfig agent;
};
HeldScope holdUserScope(const Config& cfg);
void narrow(const HeldScope& held, Config& cfg, std::string_view root);
Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path);
void mergeMCPJSON(Config& cfg, std::vector<PluginEntry> entries);
std::vector<std::string> mergeInstalledPluginPackages(Config& cfg, std::string_view root);

// ---------------------------------------------------------------------------
// Project trust (narrow.cpp, project_programs.cpp, endpoint_gate.cpp).

class ProjectProgramStore;
// The root made absolute, links resolved, cleaned, when it is an existing
// directory; else "".
std::string workspaceDir(std::string_view root);
std::string normalizedMode(std::string_view mode);
void narrowSandbox(const HeldScope& held, Config& cfg, std::string_view workspace_dir);
void narrowPermissions(const HeldScope& held, Config& cfg);
// Files the program under pending or admitted and records a refusal.
bool admit(Config& cfg, const ProjectProgramStore& store, std::string_view workspace, std::string_view key,
           ProjectProgram program);
void gatePrograms(const HeldScope& held, Config& cfg, const ProjectProgramStore& store, std::string_view workspace);
void gateEndpoints(const HeldScope& held, Config& cfg, const ProjectProgramStore& store, std::string_view workspace);
bool configDirectoryCovers(std::string_view dir, std::string_view path);

// Small file helpers of the per-user trust files.
Result<std::string> readWholeFile(std::string_view path);
// The lock file with a 5-second wait: the whole wait when bound_local_wait,
// else only the cross-process part.
Result<std::function<void()>> lockTrustFile(std::string_view lock_path, bool bound_local_wait);

// Whether two rendered floats differ (NaN always counts as a change).
bool floatDiffers(double a, double b);

}  // namespace tw::config
