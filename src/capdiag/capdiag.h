#pragma once

// Capability diagnostics of a workspace: which instruction files, skills,
// custom commands, hooks, plug-in packages and MCP servers a session there
// would get, which definition wins a name, and what is wrong with them.
// Collect asks each owning package for its own diagnostic view (it decides no
// precedence itself) and turns it into one Report with a flat, ordered list
// of issues. The report is safe to paste anywhere: every path in it is in
// display form ("<workspace>/…", "<tarnwick-home>/…", "~/…",
// "<external>/<name>") and every error text is flattened, cut before URL
// query strings, stripped of PATH values, secrets and bearer tokens and
// capped at 400 bytes (the redaction functions below).
//
// Collecting edits no configuration, registers no tool and starts no process,
// except the live probe, which starts the enabled MCP servers (never a
// project server the user has not approved to launch) in a private host and
// closes it before returning. Everything runs on the caller's thread; no
// state is kept between calls.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/registry.h"

namespace tw::config {
struct Config;
struct PluginEntry;
}  // namespace tw::config
namespace tw::plugin {
class Host;
}  // namespace tw::plugin
namespace tw::skill {
class Store;
}  // namespace tw::skill

namespace tw::capdiag {

// The input of a collection.
struct Options {
  std::string Root;  // "" : the current working directory
  bool Live = false;
  Duration Timeout{};                  // per server, for the live probe only
  std::shared_ptr<plugin::Host> Host;  // a running session's host; merged unless Live
  std::string Home;                    // "" : the operating system's
  std::string DataHome;                // "" : <Home>/.tarnwick when Home is given, else the data home
};

struct Summary {
  int64_t errors = 0, warnings = 0, infos = 0;
  int64_t instructions = 0, skills = 0, commands = 0, hooks = 0, plugins = 0, mcp_servers = 0;
};
TW_JSON_RECORD(Summary, TW_JSON_FIELD(errors, "errors"), TW_JSON_FIELD(warnings, "warnings"),
               TW_JSON_FIELD(infos, "infos"), TW_JSON_FIELD(instructions, "instructions"),
               TW_JSON_FIELD(skills, "skills"), TW_JSON_FIELD(commands, "commands"), TW_JSON_FIELD(hooks, "hooks"),
               TW_JSON_FIELD(plugins, "plugins"), TW_JSON_FIELD(mcp_servers, "mcp_servers"));

struct InstructionDoc {
  std::string path, scope, directory;
  int64_t depth = 0, order = 0;
};
TW_JSON_RECORD(InstructionDoc, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(scope, "scope"),
               TW_JSON_FIELD(directory, "directory", json::OmitEmpty), TW_JSON_FIELD(depth, "depth"),
               TW_JSON_FIELD(order, "order"));

struct InstructionsReport {
  std::vector<InstructionDoc> docs;
};
TW_JSON_RECORD(InstructionsReport, TW_JSON_FIELD(docs, "docs", json::AlwaysList));

struct RootInfo {
  std::string path, scope, status;
};
TW_JSON_RECORD(RootInfo, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(scope, "scope", json::OmitEmpty),
               TW_JSON_FIELD(status, "status"));

struct AssetEntry {
  std::string name, description, scope, path, status, winner_path, error, run_as;
};
TW_JSON_RECORD(AssetEntry, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(scope, "scope", json::OmitEmpty), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(winner_path, "winner_path", json::OmitEmpty),
               TW_JSON_FIELD(error, "error", json::OmitEmpty), TW_JSON_FIELD(run_as, "run_as", json::OmitEmpty));

struct AssetReport {
  std::vector<RootInfo> roots;
  std::vector<AssetEntry> entries;
  int64_t winners = 0, shadowed = 0, disabled = 0, parse_errors = 0;
};
TW_JSON_RECORD(AssetReport, TW_JSON_FIELD(roots, "roots", json::AlwaysList),
               TW_JSON_FIELD(entries, "entries", json::AlwaysList), TW_JSON_FIELD(winners, "winners"),
               TW_JSON_FIELD(shadowed, "shadowed"), TW_JSON_FIELD(disabled, "disabled", json::OmitEmpty),
               TW_JSON_FIELD(parse_errors, "parse_errors", json::OmitEmpty));

struct HookSource {
  std::string scope, path, status;
  int64_t hook_count = 0;
  std::string parse_error;
};
TW_JSON_RECORD(HookSource, TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(hook_count, "hook_count"), TW_JSON_FIELD(parse_error, "parse_error", json::OmitEmpty));

struct HookEntry {
  std::string event, match, command, context_file, description;
  int64_t timeout_ms = 0;
  std::string scope, source;
  bool blocking = false;
};
TW_JSON_RECORD(HookEntry, TW_JSON_FIELD(event, "event"), TW_JSON_FIELD(match, "match", json::OmitEmpty),
               TW_JSON_FIELD(command, "command", json::OmitEmpty),
               TW_JSON_FIELD(context_file, "context_file", json::OmitEmpty),
               TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(timeout_ms, "timeout_ms", json::OmitEmpty), TW_JSON_FIELD(scope, "scope"),
               TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(blocking, "blocking"));

struct HookReport {
  bool project_defines_hooks = false;
  std::vector<HookSource> sources;
  std::vector<HookEntry> entries;
};
TW_JSON_RECORD(HookReport, TW_JSON_FIELD(project_defines_hooks, "project_defines_hooks"),
               TW_JSON_FIELD(sources, "sources", json::AlwaysList),
               TW_JSON_FIELD(entries, "entries", json::AlwaysList));

struct PluginPackageInfo {
  std::string name;
  bool enabled = false;
  std::string version, root, manifest_kind;
  int64_t skills = 0, commands = 0, hooks = 0, mcp_servers = 0, prompts = 0, themes = 0;
  bool runtime = false;
  std::vector<std::string> warnings;
  std::string status;
};
TW_JSON_RECORD(PluginPackageInfo, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(enabled, "enabled"),
               TW_JSON_FIELD(version, "version", json::OmitEmpty), TW_JSON_FIELD(root, "root"),
               TW_JSON_FIELD(manifest_kind, "manifest_kind", json::OmitEmpty), TW_JSON_FIELD(skills, "skills"),
               TW_JSON_FIELD(commands, "commands"), TW_JSON_FIELD(hooks, "hooks"),
               TW_JSON_FIELD(mcp_servers, "mcp_servers"), TW_JSON_FIELD(prompts, "prompts", json::OmitEmpty),
               TW_JSON_FIELD(themes, "themes", json::OmitEmpty), TW_JSON_FIELD(runtime, "runtime", json::OmitEmpty),
               TW_JSON_FIELD(warnings, "warnings", json::OmitEmpty), TW_JSON_FIELD(status, "status"));

struct PluginPackageReport {
  std::string state_path;
  std::vector<PluginPackageInfo> packages;
};
TW_JSON_RECORD(PluginPackageReport, TW_JSON_FIELD(state_path, "state_path", json::OmitEmpty),
               TW_JSON_FIELD(packages, "packages", json::AlwaysList));

struct MCPToolInfo {
  std::string name;
  bool read_only_hint = false, destructive_hint = false;
};
TW_JSON_RECORD(MCPToolInfo, TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(read_only_hint, "read_only_hint", json::OmitEmpty),
               TW_JSON_FIELD(destructive_hint, "destructive_hint", json::OmitEmpty));

struct MCPServerInfo {
  std::string name, source, source_path;
  bool effective = false;
  std::string package_owner, transport, start_intent, command, url_host;
  std::vector<std::string> env_keys, header_keys;
  std::string runtime_status;
  int64_t tool_count = 0;
  std::vector<MCPToolInfo> tools;
  std::string error, startup_stage;
  int64_t startup_elapsed_ms = 0;
  std::string stderr_text;
};
TW_JSON_RECORD(MCPServerInfo, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(source, "source", json::OmitEmpty),
               TW_JSON_FIELD(source_path, "source_path", json::OmitEmpty), TW_JSON_FIELD(effective, "effective"),
               TW_JSON_FIELD(package_owner, "package_owner", json::OmitEmpty), TW_JSON_FIELD(transport, "transport"),
               TW_JSON_FIELD(start_intent, "start_intent"), TW_JSON_FIELD(command, "command", json::OmitEmpty),
               TW_JSON_FIELD(url_host, "url_host", json::OmitEmpty),
               TW_JSON_FIELD(env_keys, "env_keys", json::OmitEmpty),
               TW_JSON_FIELD(header_keys, "header_keys", json::OmitEmpty),
               TW_JSON_FIELD(runtime_status, "runtime_status", json::OmitEmpty),
               TW_JSON_FIELD(tool_count, "tool_count", json::OmitEmpty), TW_JSON_FIELD(tools, "tools", json::OmitEmpty),
               TW_JSON_FIELD(error, "error", json::OmitEmpty),
               TW_JSON_FIELD(startup_stage, "startup_stage", json::OmitEmpty),
               TW_JSON_FIELD(startup_elapsed_ms, "startup_elapsed_ms", json::OmitEmpty),
               TW_JSON_FIELD(stderr_text, "stderr", json::OmitEmpty));

struct MCPReport {
  std::vector<MCPServerInfo> servers;
  // Not serialised: the tool bindings a session host or the probe reported.
  std::vector<tool::MCPBinding> bindings;
};
TW_JSON_RECORD(MCPReport, TW_JSON_FIELD(servers, "servers", json::AlwaysList));

struct Issue {
  std::string severity, code, subsystem, name, source, message, remediation, settings_tab;
};
TW_JSON_RECORD(Issue, TW_JSON_FIELD(severity, "severity"), TW_JSON_FIELD(code, "code"),
               TW_JSON_FIELD(subsystem, "subsystem"), TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(remediation, "remediation", json::OmitEmpty),
               TW_JSON_FIELD(settings_tab, "settings_tab", json::OmitEmpty));

struct Report {
  int64_t schema_version = 1;
  std::string root = "<workspace>";
  bool live = false;
  Summary summary;
  InstructionsReport instructions;
  AssetReport skills;
  AssetReport commands;
  HookReport hooks;
  PluginPackageReport plugins;
  MCPReport mcp;
  std::vector<Issue> issues;
};
TW_JSON_RECORD(Report, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(root, "root"),
               TW_JSON_FIELD(live, "live"), TW_JSON_FIELD(summary, "summary"),
               TW_JSON_FIELD(instructions, "instructions"), TW_JSON_FIELD(skills, "skills"),
               TW_JSON_FIELD(commands, "commands"), TW_JSON_FIELD(hooks, "hooks"), TW_JSON_FIELD(plugins, "plugins"),
               TW_JSON_FIELD(mcp, "mcp"), TW_JSON_FIELD(issues, "issues", json::AlwaysList));

// Never fails: every problem becomes an issue.
Report Collect(const Options& opts);
// Collect, then without a host and without Live one more info issue
// "mcp.runtime_unavailable".
Report CollectWithRuntimeUnavailable(const Options& opts);
// The report as JSON indented by two spaces, with a final line feed.
std::string ReportJSON(const Report& r);
// The whole report as text for people: header, summary, issues,
// instructions, skills, commands, hooks, plug-ins and MCP servers, in that
// order, each section closed by a blank line but the last. Prints the
// report's members as they are (they are already in display form); a
// terminal front end still passes each line through its control-character
// filter.
std::string RenderText(const Report& r);
// Appends one asset section (skills or commands) to out: the title line with
// its counts, one line per root, one per winning or broken entry, a blank
// line. Shadowed and disabled copies are counted, not listed.
void writeAsset(std::string& out, std::string_view title, const std::vector<RootInfo>& roots,
                const std::vector<AssetEntry>& entries, int64_t winners, int64_t shadowed, int64_t disabled,
                int64_t parse_errors);
// Whether any issue has severity "error".
bool HasErrors(const Report& r);

// ---------------------------------------------------------------------------
// Display paths and redaction (pure functions, any thread).

// The display form of a path: "<workspace>[/rel]", "<tarnwick-home>[/rel]",
// "~[/rel]" or "<external>[/last element]"; "(builtin…" pseudo-paths as
// they are; "" for a blank path.
std::string displayPath(std::string_view p, std::string_view root, std::string_view home, std::string_view data_home);

// The full sanitiser: one line, no URL query, no PATH value, no secret or
// bearer token, paths in display form, at most 400 bytes (cut at a character
// boundary) and then "…".
std::string sanitizeErrTextWithPaths(std::string_view text, std::string_view root, std::string_view home,
                                     std::string_view data_home);
std::string sanitizeErrText(std::string_view text);
std::string sanitizeErr(const Error& err);
// Drops the value after every exact occurrence of key, up to the next blank,
// ";" or ",", writing "<redacted>" instead.
std::string redactKeyValue(std::string_view text, std::string_view key);
// "bearer <token>" in any case becomes "Bearer <redacted>".
std::string redactBearer(std::string_view text);
// Every absolute path of the text in display form.
std::string redactAbsolutePaths(std::string_view text, std::string_view root, std::string_view home,
                                std::string_view data_home);
// The program word of a command line in display form; the arguments never.
std::string redactCommandDisplay(std::string_view command, std::string_view root, std::string_view home,
                                 std::string_view data_home);

// ---------------------------------------------------------------------------
// The pieces of Collect, for tests.

using PathFormatter = std::function<std::string(std::string_view)>;

void sortIssues(std::vector<Issue>& issues);
Summary buildSummary(const Report& r);

struct InstructionsResult {
  std::vector<InstructionDoc> docs;
  std::vector<Issue> issues;
};
InstructionsResult collectInstructions(std::string_view root, std::string_view home, std::string_view data_home,
                                       const PathFormatter& fmt);
struct SkillsResult {
  AssetReport report;
  std::vector<Issue> issues;
  std::shared_ptr<skill::Store> store;
};
SkillsResult collectSkills(std::string_view root, std::string_view home, std::string_view data_home,
                           const config::Config* cfg, const PathFormatter& fmt);
struct AssetResult {
  AssetReport report;
  std::vector<Issue> issues;
};
AssetResult collectCommands(std::string_view root, const PathFormatter& fmt);
struct HooksResult {
  HookReport report;
  std::vector<Issue> issues;
};
HooksResult collectHooks(std::string_view root, std::string_view home, std::string_view data_home,
                         const config::Config* cfg, const PathFormatter& fmt);
struct PluginsResult {
  PluginPackageReport report;
  std::vector<Issue> issues;
};
PluginsResult collectPlugins(std::string_view data_home, const PathFormatter& fmt);

struct MCPResult {
  MCPReport report;
  std::vector<Issue> issues;
};
MCPResult collectMCP(const config::Config* cfg, std::string_view root, std::string_view home,
                     std::string_view data_home, const PathFormatter& fmt);
std::vector<Issue> mergeRuntimeHost(MCPReport& section, const plugin::Host& host, std::string_view root,
                                    std::string_view home, std::string_view data_home);
std::vector<Issue> probeLiveMCP(MCPReport& section, const config::Config* cfg, std::string_view root,
                                std::string_view home, std::string_view data_home, Duration timeout);
std::vector<Issue> skillToolIssues(skill::Store* store, const config::Config* cfg, const MCPReport& section,
                                   const std::function<std::string(std::string_view)>& sanitize);

std::set<std::string> enabledMCPNames(const config::Config* cfg, std::string_view root, std::string_view data_home);
std::string transportOf(std::string_view type);
bool isValidTransport(std::string_view transport);
std::string urlHostOnly(std::string_view raw);
std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m);
std::string guessMCPSource(std::string_view root, std::string_view name);
bool commandExists(std::string_view command);
// The probe's per-server time-out: 5 s for t <= 0, else t within [1 s, 60 s].
Duration probeTimeout(Duration t);

}  // namespace tw::capdiag
