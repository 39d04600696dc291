#pragma once

// The records and the shared operations of install_source, for the files of
// the package and their tests.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "installsource/installsource.h"
#include "netclient/http.h"
#include "pluginpkg/package.h"

namespace tw::installsource {

using StringMap = std::map<std::string, std::string>;

// The decoded arguments of one call.
struct Request {
  std::string op;
  std::string source;
  std::string kind;
  bool apply = false;
  std::string scope;
  std::string mode;
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  StringMap headers;
  bool replace = false;
  std::optional<bool> strict_flag;
  std::string plan_id;
  bool scope_explicit = false;  // not JSON

  bool strict() const { return strict_flag.value_or(true); }
};
TW_JSON_RECORD(Request, TW_JSON_FIELD(op, "op"), TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(apply, "apply"), TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(mode, "mode"),
               TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(transport, "transport"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(args, "args"), TW_JSON_FIELD(env, "env"), TW_JSON_FIELD(headers, "headers"),
               TW_JSON_FIELD(replace, "replace"), TW_JSON_FIELD(strict_flag, "strict"),
               TW_JSON_FIELD(plan_id, "planId"));

// One skill found in a source.
struct SkillCandidate {
  std::string Name;
  std::string Description;
  std::string SourcePath;
  std::string RootPath;
  bool IsDir = false;
  std::string Content;
};

// The runtime process a plug-in package declares.
struct RuntimePlanInfo {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> intercepts;
  std::vector<std::string> replaces;
  std::vector<std::string> capabilities;
  bool full_trust = true;
};
TW_JSON_RECORD(RuntimePlanInfo, TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(args, "args", json::OmitEmpty),
               TW_JSON_FIELD(intercepts, "intercepts", json::OmitEmpty),
               TW_JSON_FIELD(replaces, "replaces", json::OmitEmpty),
               TW_JSON_FIELD(capabilities, "capabilities", json::OmitEmpty), TW_JSON_FIELD(full_trust, "fullTrust"));

// One step of a plan.
struct Action {
  std::string kind;
  std::string action;
  std::string status;
  std::string risk_level;
  std::vector<std::string> risk_reasons;
  std::string name;
  std::string source;
  std::string target;
  std::string config_path;
  std::string scope;
  std::string mode;
  std::string transport;
  std::string url;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  StringMap headers;
  std::vector<std::string> skills;
  int64_t skill_count = 0;
  std::vector<std::string> agents;
  int64_t agent_count = 0;
  std::vector<std::string> commands;
  int64_t command_count = 0;
  std::string commit;
  std::string layout;
  std::string install_root;
  std::string canonical_path;
  bool discoverable = false;
  bool indexed = false;
  int64_t tool_count = 0;
  std::string compatibility;
  std::vector<std::string> mapped_capabilities;
  std::vector<pluginpkg::CompatibilityIssue> skipped_capabilities;
  int64_t hook_count = 0;
  int64_t prompt_count = 0;
  int64_t theme_count = 0;
  std::string manifest_kind;
  std::string version;
  std::optional<RuntimePlanInfo> runtime;
  std::vector<std::string> warnings;
  std::string error;
  std::string next;

  // Never in JSON.
  // What the install adds that runs on this machine outside the sandbox;
  // the user approves these before anything is written or started.
  std::vector<tool::InstallProgram> programs;
  std::vector<std::string> program_notes;  // what the approval should also say
  std::string prepared_root;               // a prepared plug-in directory
  config::PluginEntry entry;
  std::optional<SkillCandidate> skill;
  std::function<void()> disconnect;
  std::function<void()> cleanup;
};
TW_JSON_RECORD(
    Action, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(status, "status"),
    TW_JSON_FIELD(risk_level, "riskLevel"), TW_JSON_FIELD(risk_reasons, "riskReasons", json::OmitEmpty),
    TW_JSON_FIELD(name, "name", json::OmitEmpty), TW_JSON_FIELD(source, "source", json::OmitEmpty),
    TW_JSON_FIELD(target, "target", json::OmitEmpty), TW_JSON_FIELD(config_path, "configPath", json::OmitEmpty),
    TW_JSON_FIELD(scope, "scope", json::OmitEmpty), TW_JSON_FIELD(mode, "mode", json::OmitEmpty),
    TW_JSON_FIELD(transport, "transport", json::OmitEmpty), TW_JSON_FIELD(url, "url", json::OmitEmpty),
    TW_JSON_FIELD(command, "command", json::OmitEmpty), TW_JSON_FIELD(args, "args", json::OmitEmpty),
    TW_JSON_FIELD(env, "env", json::OmitEmpty), TW_JSON_FIELD(headers, "headers", json::OmitEmpty),
    TW_JSON_FIELD(skills, "skills", json::OmitEmpty), TW_JSON_FIELD(skill_count, "skillCount", json::OmitEmpty),
    TW_JSON_FIELD(agents, "agents", json::OmitEmpty), TW_JSON_FIELD(agent_count, "agentCount", json::OmitEmpty),
    TW_JSON_FIELD(commands, "commands", json::OmitEmpty), TW_JSON_FIELD(command_count, "commandCount", json::OmitEmpty),
    TW_JSON_FIELD(commit, "commit", json::OmitEmpty), TW_JSON_FIELD(layout, "layout", json::OmitEmpty),
    TW_JSON_FIELD(install_root, "installRoot", json::OmitEmpty),
    TW_JSON_FIELD(canonical_path, "canonicalPath", json::OmitEmpty),
    TW_JSON_FIELD(discoverable, "discoverable", json::OmitEmpty), TW_JSON_FIELD(indexed, "indexed", json::OmitEmpty),
    TW_JSON_FIELD(tool_count, "toolCount", json::OmitEmpty),
    TW_JSON_FIELD(compatibility, "compatibility", json::OmitEmpty),
    TW_JSON_FIELD(mapped_capabilities, "mappedCapabilities", json::OmitEmpty),
    TW_JSON_FIELD(skipped_capabilities, "skippedCapabilities", json::OmitEmpty),
    TW_JSON_FIELD(hook_count, "hookCount", json::OmitEmpty),
    TW_JSON_FIELD(prompt_count, "promptCount", json::OmitEmpty),
    TW_JSON_FIELD(theme_count, "themeCount", json::OmitEmpty),
    TW_JSON_FIELD(manifest_kind, "manifestKind", json::OmitEmpty), TW_JSON_FIELD(version, "version", json::OmitEmpty),
    TW_JSON_FIELD(runtime, "runtime", json::OmitEmpty), TW_JSON_FIELD(warnings, "warnings", json::OmitEmpty),
    TW_JSON_FIELD(error, "error", json::OmitEmpty), TW_JSON_FIELD(next, "next", json::OmitEmpty));

struct KindTally {
  int64_t skill = 0;
  int64_t mcp = 0;
  int64_t plugin = 0;
};
TW_JSON_RECORD(KindTally, TW_JSON_FIELD(skill, "skill"), TW_JSON_FIELD(mcp, "mcp"), TW_JSON_FIELD(plugin, "plugin"));

struct Response {
  bool ok = false;
  std::string status;
  std::string op;
  bool applied = false;
  std::string source;
  std::string name;
  std::string kind;
  KindTally kinds;
  std::string scope;
  std::string mode;
  std::string plan_id;
  std::vector<Action> actions;
  std::vector<std::string> warnings;
  std::string error;
  std::string next;
};
TW_JSON_RECORD(Response, TW_JSON_FIELD(ok, "ok"), TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(op, "op"),
               TW_JSON_FIELD(applied, "applied"), TW_JSON_FIELD(source, "source"),
               TW_JSON_FIELD(name, "name", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(kinds, "kinds"),
               TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(mode, "mode"),
               TW_JSON_FIELD(plan_id, "planId", json::OmitEmpty), TW_JSON_FIELD(actions, "actions"),
               TW_JSON_FIELD(warnings, "warnings", json::OmitEmpty), TW_JSON_FIELD(error, "error", json::OmitEmpty),
               TW_JSON_FIELD(next, "next", json::OmitEmpty));

// The install errors: a sentinel and a detail ("<sentinel>: <detail>").
extern const Error errAuthenticationRequired;
extern const Error errCommandNotFound;
extern const Error errTargetExists;
extern const Error errLinkEscapes;
extern const Error errHostDenied;
extern const Error errNoInstallableManifest;
extern const Error errManifestInvalid;
extern const Error errSourceUnreadable;
extern const Error errKindMismatch;
extern const Error errPluginIncompatible;
extern const Error errApprovalRequired;
Error newErr(const Error& sentinel, std::string_view detail);
std::string nextForError(const Error& err);

// Recognisers and normalisers.
bool isURL(std::string_view text);
bool looksLikeMarkdownURL(std::string_view text);
bool looksLikeMCPJSONURL(std::string_view text);
bool looksLikeRemoteMCPEndpoint(std::string_view text);
std::string rawGitHubBlobURL(std::string_view text, const GitHubHosts& hosts = {});
bool looksLikePackage(std::string_view text);
bool isExecutableMode(bool regular, unsigned mode);
std::string nameFromURL(std::string_view text);
std::string mcpNameFromURL(std::string_view text);
std::string sanitizeName(std::string_view text);
StringMap cleanMap(const StringMap& m);
std::string collapseSpaces(std::string_view text);
std::string normalizeKind(std::string_view text);
std::string normalizeMode(std::string_view text);
std::string normalizeTransport(std::string_view text);
std::pair<std::string, bool> normalizeScope(std::string_view text);
// Whether a request to ip is refused: internal addresses, not loopback.
bool blockedFetchIP(std::string_view ip);

// Repository addresses on GitHub's web host.
struct GitHubRepoSource {
  std::string owner;
  std::string repo;
  std::string ref;
  std::string path;
  std::vector<std::string> branches() const;
};
std::optional<GitHubRepoSource> parseGitHubRepoSource(std::string_view source,
                                                      std::string_view web_host = "github.com");
bool hasUnsafeGitHubSourceCharacters(std::string_view text);
std::string joinURLPath(const std::vector<std::string>& parts);

// One element of a GitHub contents listing.
struct GitHubContentEntry {
  std::string name;
  std::string path;
  std::string type;  // "dir" and "file" are used
  std::string download_url;
};
TW_JSON_RECORD(GitHubContentEntry, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(download_url, "download_url"));
// A listing body: an array of entries, or one entry (a path naming a file).
// The error is the decoder's message of the second attempt.
Result<std::vector<GitHubContentEntry>> decodeGitHubContents(std::string_view body);
bool skipSkillRepoDir(std::string_view name);

// A Claude plug-in marketplace catalog (".claude-plugin/marketplace.json").
struct MarketplaceMetadata {
  std::string plugin_root;
};
TW_JSON_FIELDS(MarketplaceMetadata, TW_JSON_FIELD(plugin_root, "pluginRoot"));
struct MarketplaceEntry {
  std::string name;
  json::RawMessage source;  // a path, or a pinned {"source":"url","url":...,"sha":...}
};
TW_JSON_FIELDS(MarketplaceEntry, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(source, "source"));
struct MarketplaceCatalog {
  std::string name;
  MarketplaceMetadata metadata;
  std::vector<MarketplaceEntry> plugins;
};
TW_JSON_RECORD(MarketplaceCatalog, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(metadata, "metadata"),
               TW_JSON_FIELD(plugins, "plugins"));
Result<MarketplaceCatalog> decodeMarketplaceCatalog(std::string_view text);

// Skills.
Result<SkillCandidate> parseSkillContent(std::string_view content, std::string_view default_name,
                                         std::string_view source_path, bool strict);
Result<SkillCandidate> readSkillFile(const std::string& path, std::string_view default_name, bool strict);
Result<std::vector<SkillCandidate>> scanSkillRoot(const std::string& root, bool strict);
int pathDepth(std::string_view rel);
Error copyDir(const std::string& src, const std::string& dst);
Error writeNewFile(const std::string& path, std::string_view data);

// The folders an install fills before it publishes them: hidden
// ".<name>.install-<pid>-<random>" beside the target, which no skill or
// package scan takes up. A copy is made in one and put in place with one
// rename, so a kill leaves the target absent or whole and only such a
// folder behind, which the next install in that place takes away.
Result<std::string> makeInstallTemp(const std::string& parent, std::string_view name);
// Whether name is one of those folders; *pid is the process that made it.
bool isInstallTempName(std::string_view name, long* pid = nullptr);
// Removes the install folders in parent whose process no longer runs (a
// running install's folder stays). Returns how many went.
int removeStaleInstallTemps(const std::string& parent);
// Puts the filled folder temp at target with one rename that never
// replaces: errTargetExists when target appeared meanwhile.
Error publishInstallTemp(const std::string& temp, const std::string& target);
bool isLinkTargetSafe(std::string_view source, std::string_view root1, std::string_view root2);

// MCP sources.
struct MCPParse {
  std::vector<config::PluginEntry> entries;
  std::vector<std::string> warnings;
};
Result<MCPParse> parseMCPJSON(std::string_view data, std::vector<std::string>* warnings_on_error = nullptr);
Error validateMCPEntry(const config::PluginEntry& entry);

// The programs a plug-in package starts outside the sandbox: its hooks, its
// stdio MCP servers and its runtime, in a fixed order.
std::vector<tool::InstallProgram> packagePrograms(const pluginpkg::Package& pkg);
bool samePrograms(const std::vector<tool::InstallProgram>& a, const std::vector<tool::InstallProgram>& b);

// The tool value: immutable after construction.
class InstallSourceTool final : public tool::Tool {
 public:
  explicit InstallSourceTool(Options o);

  std::string Name() const override { return "install_source"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& tarnwickHome() const { return tarnwick_home_; }

  // Shared by the planners and the apply step.
  std::string configPath(std::string_view scope) const;
  std::string installScope(std::string_view kind, std::string_view source, const Request& req) const;
  bool isProjectMCPJSONSource(std::string_view source) const;
  std::string resolvePath(std::string_view text) const;
  Result<std::string> fetchText(const Context& ctx, const std::string& url) const;

  // Planning.
  struct Plan {
    std::vector<Action> actions;
    std::vector<std::string> warnings;
  };
  Result<Plan> plan(const Context& ctx, const Request& req, std::vector<std::string>* warnings) const;
  Result<Plan> planURL(const Context& ctx, const Request& req, std::vector<std::string>* warnings) const;
  Result<Plan> planDownloadedURL(const Context& ctx, const std::string& url, const Request& req) const;
  Result<Plan> planLocal(const std::string& path, bool is_dir, bool executable, const Request& req,
                         std::vector<std::string>* warnings) const;
  Result<std::vector<Action>> localSkillActions(const std::string& path, bool is_dir, const Request& req) const;

  // GitHub repositories.
  const GitHubHosts& hosts() const { return hosts_; }
  Plan tryGitHubRepo(const Context& ctx, const Request& req) const;
  Result<Plan> planGitHubSkillRepo(const Context& ctx, const std::string& ref, const Request& req,
                                   const GitHubRepoSource& src, std::vector<std::string>* warnings) const;
  Result<std::vector<SkillCandidate>> scanGitHubSkills(const Context& ctx, const std::string& ref, const Request& req,
                                                       const GitHubRepoSource& src,
                                                       std::vector<std::string>* warnings) const;
  std::optional<SkillCandidate> githubSkillCandidate(const Context& ctx, const std::string& repo, const Request& req,
                                                     const GitHubContentEntry& entry, std::string* warning) const;
  Result<std::vector<GitHubContentEntry>> fetchGitHubContents(const Context& ctx, const std::string& ref,
                                                              const std::string& dir,
                                                              const GitHubRepoSource& src) const;

  // Plug-in packages.
  struct PreparedSource {
    std::string root;
    std::string commit;
    std::function<void()> cleanup;  // always set; call exactly once
  };
  Result<Action> localPluginPackageAction(const std::string& dir, const Request& req,
                                          std::vector<std::string>* warnings) const;
  Result<Plan> planGitHubPluginPackage(const Context& ctx, const Request& req,
                                       std::vector<std::string>* warnings) const;
  Result<PreparedSource> pluginSource(const Context& ctx, std::string_view source, std::string_view mode) const;
  Result<Action> pluginPackageAction(std::string_view source, const Request& req, const pluginpkg::Package& pkg) const;
  Error checkoutPluginCommit(const Context& ctx, const std::string& dir, const std::string& commit) const;
  Result<Plan> planClaudeMarketplace(const Context& ctx, const std::string& dir, const std::string& commit,
                                     const Request& req, const GitHubRepoSource& src,
                                     std::vector<std::string>* warnings) const;
  std::string currentPluginGitBranch(const Context& ctx, const std::string& dir) const;
  Error applyInstallPluginPackage(const Context& ctx, Action& a, const Request& req) const;
  Error applyRemovePluginPackage(Action& a) const;
  Error installCopiedPlugin(const std::string& src, const std::string& root, bool replace,
                            const pluginpkg::Package& pkg) const;
  Error replaceSymlink(const std::string& root, const std::string& src, bool replace) const;
  Error repairPluginModelRefs(std::string_view name) const;

  // Uninstall by name.
  std::string executeUninstall(const Request& req) const;
  std::vector<std::string> uninstallSearchScopes(const Request& req) const;
  std::vector<Action> uninstallActionsForScope(const std::string& name, const std::string& scope) const;
  std::optional<std::string> resolveSkillPath(const std::string& name, const std::string& scope) const;

  // Skill actions and layout.
  Action skillAction(std::string_view mode, const Request& req, const SkillCandidate& c) const;
  Action skillRootAction(const std::string& root, std::vector<std::string> names, const Request& req) const;
  Result<std::string> skillInstallRoot(std::string_view scope) const;
  Result<std::string> skillCanonicalPath(std::string_view name, std::string_view scope) const;
  Result<std::vector<std::string>> skillConflictTargets(std::string_view name, std::string_view scope) const;
  Error verifySkill(std::string_view scope, std::string_view name, Action& a) const;

  // MCP actions.
  Action mcpEntryAction(std::string_view source, const Request& req, config::PluginEntry entry) const;
  Action remoteMCPAction(const std::string& url, const Request& req) const;
  Action localExecutableMCPAction(const std::string& path, const Request& req) const;
  Action packageMCPAction(const Request& req) const;
  Result<MCPParse> readMCPJSON(const std::string& path, std::vector<std::string>* warnings_on_error) const;

  // Apply.
  Error apply(const Context& ctx, Action& a, const Request& req) const;
  Error applyCopySkill(Action& a) const;
  Error applyLinkSkill(Action& a) const;
  Error applySkillRoot(Action& a) const;
  Error applyInstallMCP(const Context& ctx, Action& a, const Request& req) const;
  Error applyRemoveSkill(Action& a) const;
  Error applyRemoveSkillRoot(Action& a) const;
  Error applyRemoveMCP(Action& a) const;

  Result<std::string> computePlanID(const std::vector<Action>& actions, const Request& req) const;
  // Puts every action that adds a program to the user through the call's
  // install approver; empty when all were allowed (or none adds one), else
  // the refusal. With nobody to ask the refusal is an error naming the ways
  // a person installs it.
  struct Refusal {
    Error err;             // no approver, or the approver failed
    std::string declined;  // the user declined this action's install
  };
  std::optional<Refusal> approvePrograms(const Context& ctx, const std::vector<Action>& actions) const;
  // Notes on programs that live inside the workspace or a linked folder.
  void noteMutablePrograms(Action& a, std::string_view linked_from) const;

 private:
  std::string root_;
  std::string home_;
  std::string tarnwick_home_;
  netclient::Client client_;
  MCPConnector connect_mcp_;
  OnDisconnectFunc on_disconnect_;
  OnSkillsChangedFunc on_skills_changed_;
  ApprovalFunc approval_;
  GitHubHosts hosts_;
};

std::vector<Action> publicActions(const std::vector<Action>& actions);
std::string summarizeKind(const std::vector<Action>& actions);
KindTally kindCounts(const std::vector<Action>& actions);
std::string commonActionScope(const std::vector<Action>& actions);
// Runs and clears each action's cleanup.
void cleanupActionResources(std::vector<Action>& actions);
// A plug-in repository's sub-path as a folder of the clone.
Result<std::string> pluginRootFromClone(const std::string& clone, const std::string& sub);
// Marketplace paths.
Result<std::string> cleanMarketplaceRelPath(std::string_view label, std::string_view path);
Result<std::string> claudeMarketplaceRelativePath(std::string_view plugin_root, std::string_view source);
bool marketplaceSourceIsExternal(std::string_view source);
std::pair<std::string, std::vector<std::string>> mcpActionRisk(std::vector<std::string> reasons,
                                                               const config::PluginEntry& entry);

}  // namespace tw::installsource
