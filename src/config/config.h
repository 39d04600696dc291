#pragma once

// The settings of both programs: one record, `Config`, read from the user's
// `config.toml` in the data home and a project's `tarnwick.toml`, laid over
// the built-in defaults of `Default`. Loading (load.h) builds a fresh record
// for every caller and never writes a file; nothing caches a Config.
//
// The record is plain data without a lock: any number of threads may read a
// Config that no thread changes. Field names follow the TOML keys.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/project_scope.h"
#include "provider/usage.h"

namespace tw::config {

// The schema version that files must carry (or omit).
inline constexpr int64_t kCurrentConfigVersion = 12;

using StringMap = std::map<std::string, std::string>;
// The project `.env` values used for ${VAR} expansion; shared, never changed
// once attached (expand.h).
using ExpansionEnv = std::shared_ptr<const StringMap>;

struct UIConfig {
  std::string theme;
  std::string theme_style;
  bool show_reasoning = false;
  bool show_turn_usage = false;
  std::string cursor_shape;
};

// `[cli]` holds no keys; its contents are ignored.
struct CLIConfig {};

struct DesktopConfig {
  std::string language;
  std::string layout_style;
  std::string theme;
  std::string theme_style;
  std::string terminal_theme;
  std::string external_opener;
  std::string close_behavior;
  std::string status_bar_style;
  std::vector<std::string> status_bar_items;
  std::string default_tool_approval_mode;
  std::optional<bool> check_updates;
  std::optional<bool> telemetry;
  std::optional<bool> metrics;
  // Unset admits every provider; a set list, even empty, only those it names.
  std::optional<std::vector<std::string>> provider_access;
  std::string session_experience;
  std::string conversation_width;
};

struct BillingConfig {
  std::string display_currency;
};

struct TelemetryConfig {
  std::string cli_metrics;
};

struct NotificationsConfig {
  bool enabled = false;
  bool turn_done = false;
  bool approval_request = false;
  bool ask_request = false;
};

struct AgentConfig {
  std::string system_prompt;
  std::string system_prompt_file;
  double temperature = 0;
  std::string planner_model;
  std::string web_search_model;
  std::string vision_model;
  std::string guardian_model;
  double guardian_temperature = 0;
  std::string subagent_model;
  StringMap subagent_models;
  std::string subagent_effort;
  StringMap subagent_efforts;
  int64_t max_subagent_depth = 0;
  double task_cost_budget = 0;
  double task_time_budget_minutes = 0;
  // A goal's token budget over its automatic rounds and the rounds it runs
  // before it stops (Default(): 5,000,000 and 50); 0 turns either off.
  int64_t goal_token_budget = 0;
  int64_t max_goal_rounds = 0;
  int64_t max_subagent_concurrency = 0;
  int64_t max_parallel_writers = 0;
  std::string output_style;
  std::string reasoning_language;
  double compact_ratio = 0;
};

// Per-model settings of a gateway that serves mixed models.
struct ProviderModelOverride {
  std::string display_name;
  std::string reasoning_protocol;
  // Present (even empty) counts as set.
  std::optional<std::vector<std::string>> supported_efforts;
  std::string default_effort;
  std::optional<bool> vision;
  std::optional<bool> web_search;
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
};

// Where a credential value came from.
struct CredentialSource {
  std::string kind;  // "credentials", "environment", "home_env", "project_env"
  std::string path;
  std::string label;
};

// One connection to a model vendor or gateway (`[[providers]]`).
struct ProviderEntry {
  std::string display_name;
  std::string name;
  std::string kind;
  std::string base_url;
  std::string request_url;
  std::string model;  // in memory: the model this copy is resolved to
  std::vector<std::string> models;
  std::string models_url;
  std::string default_model;  // key "default"
  std::string api_key_env;
  std::string preset_id;
  int64_t preset_version = 0;
  StringMap headers;
  // Extra top-level members of the JSON request body, each as JSON text.
  std::map<std::string, json::RawMessage> extra_body;
  bool auth_header = false;
  std::string responses_mode;
  std::string resolved_api_key;      // in memory
  bool credentials_frozen = false;   // in memory
  CredentialSource resolved_source;  // in memory
  std::string balance_url;
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
  std::shared_ptr<provider::Pricing> price;  // in memory: price of `model`
  std::map<std::string, provider::Pricing> prices;
  std::string billing_currency;
  std::string billing_mode;
  std::string persisted_official_currency;  // in memory
  std::string thinking;
  std::string effort;
  bool vision = false;                     // in memory
  std::vector<std::string> vision_models;  // in memory
  std::string vision_detail;
  std::optional<bool> web_search;
  std::string reasoning_protocol;
  std::vector<std::string> supported_efforts;
  std::string default_effort;
  bool reasoning_automatic = false;           // in memory
  bool reasoning_protocol_automatic = false;  // in memory
  bool reasoning_default_automatic = false;   // in memory
  bool reasoning_metadata_unknown = false;    // in memory
  std::map<std::string, ProviderModelOverride> model_overrides;
  std::optional<bool> vision_override;  // in memory
  bool no_proxy = false;

  // Model resolution and keys (resolve.cpp).

  // `models` when not empty, else {model} when set, else empty.
  std::vector<std::string> ModelList() const;
  // ModelList filtered by IsLikelyChatModel.
  std::vector<std::string> ChatModelList() const;
  // `default` when set, else the first model, else "".
  std::string DefaultModel() const;
  bool HasModel(std::string_view model) const;
  // A new copy of the model's price, or nothing.
  std::optional<provider::Pricing> PriceForModel(std::string_view model) const;
  // The override stored under exactly the trimmed model id.
  const ProviderModelOverride* modelOverrideForModel(std::string_view model) const;
  // Applies the override of `model` to this entry.
  void applyModelOverride();
  // The key from the resolved value or the credential store; exported shell
  // variables are not read.
  std::string APIKey() const;
  std::string APIKeySourceLabel() const;
  // For connection probes before a key is stored: takes the key from the
  // process environment.
  void ResolveAPIKeyFromProcessEnvForProbe();
  bool RequiresAPIKey() const;
  bool Configured() const;
};

// Where a plug-in entry was declared.
using MCPConfigSource = std::string;
inline constexpr std::string_view kSourceUserConfig = "user_config";
inline constexpr std::string_view kSourceProjectConfig = "project_config";
inline constexpr std::string_view kSourceProjectMCPJSON = "project_mcp_json";
inline constexpr std::string_view kSourcePluginPackage = "plugin_package";

// One MCP server or plug-in process (`[[plugins]]`).
struct PluginEntry {
  std::string name;
  std::string type;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::string url;
  StringMap headers;
  int64_t startup_timeout_seconds = 0;
  int64_t call_timeout_seconds = 0;
  std::map<std::string, int64_t> tool_timeout_seconds;
  std::string concurrency;
  std::optional<bool> auto_start;
  MCPConfigSource source;      // in memory
  ExpansionEnv expansion_env;  // in memory: absent or the configuration's map

  // A copy with ${VAR} expanded in command, args, url, env and header values
  // (expand.cpp).
  PluginEntry ExpandedPlugin() const;
};

// The largest message of an MCP or language server without
// tools.max_server_message_bytes: 64 MiB.
inline constexpr int64_t kDefaultMaxServerMessageBytes = int64_t{64} << 20;

struct BackgroundJobsConfig {
  std::optional<int64_t> stalled_warning_seconds;
};
struct SearchConfig {
  std::string engine;
  std::string rg_path;
};
struct ShellConfig {
  std::string prefer;
  std::string path;
};
struct ToolsConfig {
  std::vector<std::string> enabled;
  std::optional<int64_t> bash_timeout_seconds;
  std::optional<int64_t> mcp_startup_timeout_seconds;
  std::optional<int64_t> mcp_call_timeout_seconds;
  // The largest JSON-RPC message an MCP or language server may send.
  std::optional<int64_t> max_server_message_bytes;
  BackgroundJobsConfig background_jobs;
  SearchConfig search;
  ShellConfig shell;
};

struct CheckpointsConfig {
  int64_t retain_turns = 0;
  int64_t blob_quota_bytes = 0;
};

struct PermissionsConfig {
  std::string mode;
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
};

struct SandboxConfig {
  std::string workspace_root;
  std::vector<std::string> allow_write;
  std::vector<std::string> forbid_read;
  std::string bash;
  bool network = false;
  // With the network on, confined commands get this machine's own network
  // (its loopback services included) instead of a network namespace whose
  // traffic a user-mode forwarder carries out.
  bool host_loopback = false;
};

struct NetworkProxyConfig {
  std::string type;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;
};

struct NetworkConfig {
  std::string proxy_mode;
  std::string proxy_url;
  std::string no_proxy;
  NetworkProxyConfig proxy;
};

struct EnvironmentConfig {
  std::optional<bool> enabled;
  bool offline = false;
  StringMap tools;
};

struct SkillsConfig {
  std::vector<std::string> paths;
  std::vector<std::string> excluded_paths;
  std::vector<std::string> disabled_skills;
  bool disable_implicit_invocation = false;
  int64_t max_depth = 0;
};

struct StatuslineConfig {
  std::string command;
};

struct LSPServer {
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::string language_id;
  std::vector<std::string> extensions;
  std::string install_hint;
};

struct LSPConfig {
  bool enabled = false;
  // How long a language-server request waits for its answer (the
  // handshake's too); unset or not positive: 30 seconds.
  std::optional<int64_t> request_timeout_seconds;
  std::map<std::string, LSPServer> servers;
};

struct BrowserConfig {
  bool enabled = false;
  std::string endpoint;
  bool allow_remote_endpoint = false;
  std::string chrome_path;
  std::vector<std::string> chrome_args;
  std::string user_data_dir;
  bool headless = false;
};

struct SecretsConfig {
  bool filter_subprocess_env = false;
  bool protect_sensitive_files = false;
};

// The open model credential commit of an edit (credential_commit.h).
struct ModelCredentialCommitJournal;

// Where `agent.system_prompt_file` came from.
enum class PromptFileSource : int { kNone = 0, kUser = 1, kProject = 2 };

// The layer file that supplied a merged provider entry: "user" or "project".
using ProviderSourceScope = std::string;

struct Config {
  int64_t config_version = 0;
  std::string default_model;
  std::string language;
  UIConfig ui;
  CLIConfig cli;
  DesktopConfig desktop;
  BillingConfig billing;
  TelemetryConfig telemetry;
  NotificationsConfig notifications;
  AgentConfig agent;
  std::vector<ProviderEntry> providers;
  ToolsConfig tools;
  CheckpointsConfig checkpoints;
  PermissionsConfig permissions;
  SandboxConfig sandbox;
  NetworkConfig network;
  EnvironmentConfig environment;
  std::vector<PluginEntry> plugins;
  SkillsConfig skills;
  StatuslineConfig statusline;
  LSPConfig lsp;
  BrowserConfig browser;
  SecretsConfig secrets;

  // In memory only; never read from or written to a file.
  PromptFileSource system_prompt_file_source = PromptFileSource::kNone;
  std::map<std::string, ProviderSourceScope> provider_sources;
  std::vector<ProviderEntry> shadowed_project_providers;
  ExpansionEnv expansion_env;
  std::map<std::string, std::string> plugin_package_owners;
  std::map<std::string, std::vector<std::string>> plugin_package_skill_owners;
  std::map<std::string, std::vector<std::string>> plugin_package_agent_owners;
  std::set<std::string> explicit_project_skill_keys;
  std::vector<std::string> staged_model_credentials;
  std::shared_ptr<ModelCredentialCommitJournal> model_credential_commit;
  Error edit_load_err;
  std::vector<std::string> load_warnings;
  ProjectScopeReport project_scope;

  const std::vector<std::string>& LoadWarnings() const { return load_warnings; }
  bool HasLoadWarnings() const { return !load_warnings.empty(); }

  // Model resolution (resolve.cpp). A reference is "<provider>/<model>", a
  // provider name or a model id; comparisons are exact.

  // A resolved copy of the provider entry, or nothing.
  std::optional<ProviderEntry> ResolveModel(std::string_view ref) const;
  struct Pick {
    std::string id;
    bool fell_back = false;
    bool found = false;
  };
  Pick ResolveModelWithFallback(std::string_view ref) const;
  Pick ResolveNewSessionChatModel() const;
  Pick ResolveDesktopNewSessionModel() const;
  // Checks that the reference resolves to a usable provider entry.
  Error Validate(std::string_view ref) const;
  // The provider names in order, joined with ", ".
  std::string providerNames() const;

  // ${VAR} expansion with the configuration's project `.env` values
  // (expand.cpp).
  std::string expandVars(std::string_view text) const;
  // Attaches the expansion environment to the record and its
  // workspace-scoped plug-in entries.
  void setExpansionEnv(const StringMap* values);

  void addLoadWarning(std::string_view text);

  // Model credential commits, claims and rotation (credential_commit.cpp).
  // The operations ending in Locked expect the caller to hold the
  // configuration file's edit lock and the credential edit lock.

  Error BeginModelCredentialCommitLocked(std::string_view config_path, std::string_view request_id,
                                         std::string_view request_digest = {});
  // Stages the value under a fresh TARNWICK_CONNECTION_<32 hex>_KEY.
  Result<std::string> StageModelCredentialLocked(std::string_view value);
  Result<std::string> stageModelCredentialLocked(std::string_view name, std::string_view value);
  // Whether `name` may become provider `provider`'s key variable.
  Error CredentialKeyClaimable(std::string_view name, std::string_view provider) const;
  Result<std::string> StageNamedModelCredentialLocked(std::string_view name, std::string_view provider,
                                                      std::string_view value);
  // Sets the key of the connection made of `providers`: in place (the old
  // value kept under a backup name until the commit ends) when they alone
  // read one variable, else under a fresh staged name.
  Result<std::string> RotateModelCredentialLocked(const std::vector<std::string>& providers, std::string_view value);
  // Writes a configuration text; through the open commit when there is one.
  Error writeModelConfigResolved(std::string_view path, std::string_view text, mode_t mode);
  Error publishModelConfigBytes(std::string_view path, std::string_view bytes, mode_t mode);
  Error MarkModelCredentialConfigCommittedLocked(std::string_view config_path,
                                                 std::optional<std::string_view> result_revision = std::nullopt);
  Error CompleteModelCredentialCommitLocked();
  // Runs on every way out of an edit: withdraws what the edit staged and
  // did not publish.
  void CleanupStagedModelCredentialsLocked(std::string_view config_path);

  // Saving (save.cpp).

  // Writes the user file whole (0600) or merges a project file's delta
  // into its text (0644).
  Error SaveTo(std::string_view path);
  // The user file: only its [[plugins]] tables are replaced by this
  // configuration's (the rest of its text stays byte for byte; a missing or
  // blank file is written whole). Any other file: SaveTo.
  Error SavePluginTablesTo(std::string_view path);
  Error SaveToScope(std::string_view path, std::string_view scope);
  Error Save();
  Error SaveForRoot(std::string_view root);

  // Model settings save (model_settings.cpp): the user rendering before a
  // change, and the three-way save that applies only the change from that
  // baseline to the new rendering onto what the file holds now.
  std::string ModelSettingsBaseline() const;
  Error SaveModelSettingsTo(std::string_view path, std::string_view baseline);

  // Project trust (project_scope.cpp, narrow.cpp, project_programs.cpp,
  // endpoint_gate.cpp).

  // Records an ignored project setting and, except for permissions.allow,
  // sandbox.allow_write and sandbox.workspace_root, the load warning
  // "project config sets <key> = <quoted value>; ignored: <reason text>".
  void ignoreProject(std::string_view key, std::string_view value, std::string_view reason);
  // Copies of the recorded lists.
  std::vector<IgnoredProjectSetting> IgnoredProjectSettings() const;
  std::vector<ProjectProgram> PendingProjectPrograms() const;
  // An operation that verifies the admitted program of that kind and name
  // before it starts; empty when there is none or it names no files.
  std::function<Error()> ProjectProgramVerifier(std::string_view kind, std::string_view name) const;
  // Whether the reference is blank or resolves to a provider entry.
  bool resolves(std::string_view ref) const;
  // Configured sandbox paths: expanded from the process environment,
  // resolved against `base` through symbolic links (a missing tail allowed).
  std::string expandSandboxPath(std::string_view value) const;
  std::optional<std::string> configPath(std::string_view base, std::string_view value) const;
  bool equivalentConfigPath(std::string_view base, std::string_view a, std::string_view b) const;
  bool authorizedPath(std::string_view base, const std::vector<std::string>& dirs, std::string_view value) const;
  // The resolved value and whether the workspace directory covers it.
  std::pair<std::string, bool> workspacePath(std::string_view workspace_dir, std::string_view value) const;
  // Whether a configured program path points where sandboxed commands (or
  // the workspace) could replace it.
  bool namesWritablePath(std::string_view workspace, std::string_view value) const;
  std::vector<std::string> writableRoots(std::string_view workspace) const;
  // "deep" or "standard".
  std::string DesktopSessionExperience() const;
  // "session experience %q: must be standard|deep".
  Error SetDesktopSessionExperience(std::string_view value);

  // Installed plug-in packages (plugin_packages.cpp).

  // The package that contributed the MCP server of that (trimmed) name.
  std::optional<std::string> PluginPackageOwner(std::string_view server) const;
  // Copies of the canonical directory -> package names tables; nothing
  // when empty.
  std::optional<std::map<std::string, std::vector<std::string>>> PluginPackageSkillOwners() const;
  std::optional<std::map<std::string, std::vector<std::string>>> PluginPackageAgentOwners() const;
  void addPluginSkillRoot(std::string_view dir, std::string_view package, bool agent);
  // Moves model references of the form plugin/<package>/<model> to the
  // first usable provider with a model (cleared when there is none).
  bool RemovePluginModelRefs(std::string_view package);

  // Provider entry edits (provider_edits.cpp). A failure leaves the record
  // unchanged.

  Error UpsertProvider(ProviderEntry entry);
  // Keeps the replaced entry's official currency and, when api_key_env is
  // unchanged, its resolved key, key source and image-input override.
  Error UpsertProviderPreservingRuntime(ProviderEntry entry);
  Error RemoveProvider(std::string_view name);
  void RetargetProviderRefs(const std::vector<std::string>& names, std::string_view replacement);
  bool modelRefTargetsProvider(std::string_view ref, std::string_view provider) const;
  bool retargetModelRefs(const std::function<bool(std::string_view)>& matches, std::string_view replacement);
  std::string providerRemovalFallback(std::string_view excluded) const;

  // Preference setters (setters.cpp). Each stores the canonical value or
  // fails with its fixed text; SetNetwork and SetDesktopAppearance may have
  // changed the record when they fail, so a failed edit must be dropped.

  Error SetDefaultModel(std::string_view ref);
  Error SetPlannerModel(std::string_view provider_name);
  Error SetVisionModel(std::string_view ref);
  Error SetDesktopDefaultToolApprovalMode(std::string_view mode);
  Error SetProviderEffort(std::string_view provider_name, std::string_view level);
  Error SetProviderThinking(std::string_view provider_name, std::string_view mode);
  Error SetLanguage(std::string_view language);
  Error SetReasoningLanguage(std::string_view language);
  Error SetDesktopLanguage(std::string_view language);
  Error SetDesktopAppearance(std::string_view theme, std::string_view theme_style);
  Error SetDesktopTerminalTheme(std::string_view theme);
  Error SetDesktopLayoutStyle(std::string_view style);
  Error SetDesktopExternalOpener(std::string_view opener_id);
  Error SetDesktopCloseBehavior(std::string_view behavior);
  Error SetDesktopStatusBarStyle(std::string_view style);
  Error SetDesktopStatusBarItems(const std::vector<std::string>& items);
  Error SetDesktopConversationWidth(std::string_view width);
  Error SetDesktopCheckUpdates(bool on);
  Error SetDesktopTelemetry(bool on);
  Error SetDesktopMetrics(bool on);
  Error SetShowReasoning(bool on);
  Error SetCompactRatio(double ratio);
  Error SetCLITelemetryMode(std::string_view mode);
  Error SetNetwork(std::string_view proxy_mode, std::string_view proxy_url, std::string_view no_proxy,
                   std::string_view proxy_type, std::string_view server, int64_t port, std::string_view username,
                   std::string_view password);

  // Permission rule and skill path edits (rule_edits.cpp).

  Error SetPermissionMode(std::string_view mode);
  Error AddPermissionRule(std::string_view list, std::string_view rule);
  Result<bool> RemovePermissionRule(std::string_view list, std::string_view rule);
  Result<std::vector<std::string>*> ruleList(std::string_view list);
  Error AddSkillPath(std::string_view path);
  Result<bool> RemoveSkillPath(std::string_view path);
  Error RestoreSkillPath(std::string_view path);
  Error ExcludeSkillPath(std::string_view path);
  Error SetSkillPathEnabled(std::string_view path, bool enabled);
  void removeExcludedSkillPath(std::string_view canonical);
  Error SetSkillEnabled(std::string_view name, bool enabled);
  void SetSkillImplicitInvocation(bool enabled);
  // disabled_skills trimmed, invalid names and repeats dropped, order kept.
  std::vector<std::string> DisabledSkillNames() const;

  // Preferences, limits and roots, normalised (accessors.cpp).
  std::string UITheme() const;
  std::string UIThemeStyle() const;
  std::string UICursorShape() const;
  std::string DesktopLanguage() const;
  std::string DesktopTheme() const;
  std::string DesktopThemeStyle() const;
  std::string DesktopTerminalTheme() const;
  std::string DesktopLayoutStyle() const;
  std::string DesktopCloseBehavior() const;
  std::string DesktopStatusBarStyle() const;
  std::vector<std::string> DesktopStatusBarItems() const;
  std::string NetworkProxyMode() const;
  int64_t BashTimeoutSeconds() const;
  int64_t MCPStartupTimeoutSeconds() const;
  int64_t MCPCallTimeoutSeconds() const;
  // tools.max_server_message_bytes when above zero, else 64 MiB.
  int64_t MaxServerMessageBytes() const;
  int64_t LSPRequestTimeoutSeconds() const;
  int64_t BackgroundJobStalledWarningSeconds() const;
  std::vector<std::string> SkillCustomPaths() const;
  std::vector<std::string> SkillExcludedPaths() const;
  bool IsSkillDisabled(std::string_view name) const;
  Error KeepProjectSkillKey(std::string_view key);
  std::vector<std::string> WriteRootsForRoot(std::string_view root) const;
  std::vector<std::string> WriteRoots() const;
  std::vector<std::string> AllowWriteRoots() const;
  std::vector<std::string> ForbidReadRootsForRoot(std::string_view root) const;
  std::vector<std::string> ForbidReadRoots() const;
  ProviderEntry* Provider(std::string_view name);
  const ProviderEntry* Provider(std::string_view name) const;
  Error WriteFile(std::string_view path) const;

  // The base system prompt (system_prompt.cpp).
  Result<std::string> ResolveSystemPromptForRoot(std::string_view root) const;
  Result<std::string> ResolveSystemPrompt() const;
  std::string InlineSystemPrompt() const;

  // MCP server entries of a record loaded for editing (mcp_edits.cpp).
  Error UpsertPlugin(const PluginEntry& entry);
  bool RemovePlugin(std::string_view name);
  struct ClearedPlugin {
    PluginEntry entry;
    bool changed = false;
  };
  Result<ClearedPlugin> ClearPluginAuthentication(std::string_view name);
};

// The built-in defaults: a new record that shares nothing with any other.
Config Default();

// The sixteen status bar items, in their default order.
const std::vector<std::string>& DefaultStatusBarItems();

// The built-in prompt of `agent.system_prompt`.
extern const std::string_view kBuiltinSystemPrompt;

// The DeepSeek vendor's official API host and base URL of the built-in
// provider entries.
extern const std::string_view kOfficialDeepSeekHost;
extern const std::string_view kOfficialDeepSeekBaseURL;

// Whether a model id names a chat model (not embeddings, speech, moderation,
// reranking or image generation).
bool IsLikelyChatModel(std::string_view model);

// Whether a base URL is on this machine or a private network, where a
// provider may run without a key.
bool providerBaseURLAllowsMissingAPIKey(std::string_view base_url);

}  // namespace tw::config
