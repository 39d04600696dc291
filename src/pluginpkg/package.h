#pragma once

// Plug-in packages: a directory that contributes skills, agent definitions,
// slash commands, prompts, themes, hooks, MCP servers and, for native
// packages, a runtime process. ParseDir reads one directory into a Package,
// whichever of the three manifest styles it uses: the native
// "tarnwick-plugin.json", a Codex-style ".codex-plugin/plugin.json" or a
// Claude-style ".claude-plugin/plugin.json" (with the Claude files of hooks,
// ".mcp.json" and agents beside it).
//
// Records are plain values that own their lists. Nothing here keeps state:
// every call reads the file system afresh, and all functions may run
// concurrently.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::extensioncontract {
struct Capability;
struct Requirement;
}  // namespace tw::extensioncontract

namespace tw::pluginpkg {

inline constexpr std::string_view kNativeManifestFile = "tarnwick-plugin.json";
inline constexpr std::string_view kCodexManifestFile = ".codex-plugin/plugin.json";
inline constexpr std::string_view kClaudeManifestFile = ".claude-plugin/plugin.json";
inline constexpr std::string_view kNativeAPIVersion = "tarnwick/plugin/v2";

inline constexpr std::string_view kKindNative = "tarnwick";
inline constexpr std::string_view kKindCodex = "codex";
inline constexpr std::string_view kKindClaude = "claude";

// One hook a package contributes. Its JSON form writes every member but
// "args" only when set; "args" is written whenever the decoded object had it
// (args_set), as [] when empty.
struct Hook {
  std::string match;
  // A program when args_set, else a shell command line; a relative program
  // names a file inside the package.
  std::string command;
  std::vector<std::string> args;
  bool args_set = false;  // the object had an "args" member (null included)
  std::string context_file;
  bool shell_command = false;
  std::string shell;  // "", "auto", "bash", "powershell", "pwsh" or "cmd"
  bool async = false;
  std::string payload_format;
  std::string description;
  int64_t timeout = 0;  // milliseconds; 0 is the event's default
  std::string cwd;
  std::map<std::string, std::string> env;
};
void WriteJson(json::Writer& w, const Hook& h);
Error ReadJson(const json::Value& v, Hook& h);

// One MCP server a package contributes; every member is optional.
struct MCPServer {
  std::string type;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> auto_start;  // absent: not stated
  std::string display_name;
  std::string description;
  bool imported = false;  // taken over from a Claude-style ".mcp.json"
};
TW_JSON_RECORD(MCPServer, TW_JSON_FIELD(type, "type", json::OmitEmpty),
               TW_JSON_FIELD(command, "command", json::OmitEmpty), TW_JSON_FIELD(args, "args", json::OmitEmpty),
               TW_JSON_FIELD(env, "env", json::OmitEmpty), TW_JSON_FIELD(url, "url", json::OmitEmpty),
               TW_JSON_FIELD(headers, "headers", json::OmitEmpty),
               TW_JSON_FIELD(auto_start, "auto_start", json::OmitEmpty),
               TW_JSON_FIELD(display_name, "display_name", json::OmitEmpty),
               TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(imported, "imported", json::OmitEmpty));

// The runtime process of a native package.
struct RuntimeSpec {
  std::string command;  // may begin with "${TARNWICK_PLUGIN_ROOT}"
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool required = false;
  int64_t priority = 0;  // -1000 to 1000
  std::vector<std::string> intercepts;
  std::vector<std::string> replaces;
  std::vector<std::string> capabilities;
  int64_t timeout_millis = 0;
};
TW_JSON_RECORD(RuntimeSpec, TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(args, "args", json::OmitEmpty),
               TW_JSON_FIELD(env, "env", json::OmitEmpty), TW_JSON_FIELD(required, "required", json::OmitEmpty),
               TW_JSON_FIELD(priority, "priority", json::OmitEmpty),
               TW_JSON_FIELD(intercepts, "intercepts", json::OmitEmpty),
               TW_JSON_FIELD(replaces, "replaces", json::OmitEmpty),
               TW_JSON_FIELD(capabilities, "capabilities", json::OmitEmpty),
               TW_JSON_FIELD(timeout_millis, "timeoutMillis", json::OmitEmpty));

// One capability a native package requires or provides.
struct CapabilityRef {
  std::string namespace_;
  std::string kind;
  std::string id;
  std::string version;
  std::string version_range;  // requirements only
  std::string schema_hash;
  bool optional = false;  // requirements only

  extensioncontract::Capability ToCapability() const;
  extensioncontract::Requirement ToRequirement() const;
};
TW_JSON_RECORD(CapabilityRef, TW_JSON_FIELD(namespace_, "namespace"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(version, "version", json::OmitEmpty),
               TW_JSON_FIELD(version_range, "versionRange", json::OmitEmpty),
               TW_JSON_FIELD(schema_hash, "schemaHash", json::OmitEmpty),
               TW_JSON_FIELD(optional, "optional", json::OmitEmpty));

// A contribution of a Claude- or Codex-style package that is dropped or only
// partly supported.
struct CompatibilityIssue {
  std::string capability;  // "hooks" or "mcp"
  std::string path;        // the file, relative to the package root
  std::string reason;
  friend bool operator==(const CompatibilityIssue&, const CompatibilityIssue&) = default;
};
TW_JSON_RECORD(CompatibilityIssue, TW_JSON_FIELD(capability, "capability"),
               TW_JSON_FIELD(path, "path", json::OmitEmpty), TW_JSON_FIELD(reason, "reason"));

struct Compatibility {
  std::string status;               // "full", "partial" or "none"
  std::vector<std::string> mapped;  // of "skills", "commands", "agents", "hooks", "mcp"
  std::vector<CompatibilityIssue> skipped;
};
TW_JSON_RECORD(Compatibility, TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(mapped, "mapped", json::OmitEmpty),
               TW_JSON_FIELD(skipped, "skipped", json::OmitEmpty));

// The content of any of the three manifest styles in one form. Path lists
// hold package-relative, cleaned, slash-separated paths that stay inside
// the package.
struct Manifest {
  std::string api_version;  // kNativeAPIVersion for native manifests, else ""
  std::string name;
  std::string version;
  std::string description;
  std::string homepage;
  std::string repository;
  std::vector<std::string> skills;                 // skill folders or single Markdown files
  std::vector<std::string> agents;                 // folders of agent definitions
  std::vector<std::string> commands;               // folders of slash-command files
  std::map<std::string, std::vector<Hook>> hooks;  // by event name
  std::map<std::string, MCPServer> mcp_servers;
  std::vector<std::string> prompts;  // folders of prompt files
  std::vector<std::string> themes;   // theme files or glob patterns
  std::optional<RuntimeSpec> runtime;
  std::vector<CapabilityRef> requires_;
  std::vector<CapabilityRef> provides;
};

// What a package contributes, as found on disk (the reference records of
// the inventory).
struct SkillRef {
  std::string name, description, path, invocation, run_as;
};
struct AgentRef {
  std::string name, description, path, invocation, model;
  std::vector<std::string> allowed_tools;
};
struct CommandRef {
  std::string name, description, arg_hint, path, invocation;
};
struct PromptRef {
  std::string name, description, arg_hint, path;
};
struct ThemeRef {
  std::string name, path;
};
struct HookRef {
  std::string event, match, command, context_file, description;
};
struct MCPServerRef {
  std::string name, display_name, description, transport, command, url;
  bool auto_start = true;
};

struct Inventory {
  std::vector<SkillRef> skills;
  std::vector<AgentRef> agents;
  std::vector<CommandRef> commands;
  std::vector<PromptRef> prompts;
  std::vector<ThemeRef> themes;
  std::vector<HookRef> hooks;
  std::vector<MCPServerRef> mcp_servers;
};

struct CapabilitySummary {
  int skills = 0, agents = 0, commands = 0, hooks = 0, mcp_servers = 0, prompts = 0, themes = 0;
  bool runtime = false;
};

struct CapabilityCounts {
  int skills = 0, commands = 0, hooks = 0, mcp_servers = 0;
};

// One parsed package directory.
struct Package {
  std::string root;           // the directory, lexically cleaned
  std::string manifest_kind;  // kKindNative, kKindCodex or kKindClaude
  Manifest manifest;
  pluginpkg::Compatibility compatibility;

  // The manifest's entries joined to the root, sorted; they need not exist.
  std::vector<std::string> SkillRoots() const;
  std::vector<std::string> AgentRoots() const;
  std::vector<std::string> CommandRoots() const;
  std::vector<std::string> PromptRoots() const;

  // Skills, commands, prompts and themes are counted as found on disk; hooks
  // and MCP servers from the manifest. None of these fails: what cannot be
  // read contributes nothing.
  pluginpkg::CapabilityCounts CapabilityCounts() const;
  int AgentCount() const;
  int PromptCount() const;
  int ThemeCount() const;
  pluginpkg::CapabilitySummary CapabilitySummary() const;
  pluginpkg::Inventory Inventory() const;

  std::vector<SkillRef> skillRefs() const;
  std::vector<AgentRef> agentRefs() const;
  std::vector<CommandRef> commandRefs() const;
  std::vector<PromptRef> promptRefs() const;
  std::vector<ThemeRef> themeRefs() const;
  std::vector<HookRef> hookRefs() const;
  std::vector<MCPServerRef> mcpServerRefs() const;

  // The native manifest's requires and provides in file order, converted to
  // the extension contract's records; empty for other kinds.
  std::vector<extensioncontract::Requirement> Requires() const;
  std::vector<extensioncontract::Capability> ProvidesCapabilities() const;
};

struct ParsedPackage {
  Package package;
  std::vector<std::string> warnings;
};

// Reads the package in dir through the first manifest that exists, in the
// order native, Codex, Claude; a manifest that exists but fails is never
// bypassed. Without any: "no tarnwick-plugin.json, .codex-plugin/plugin.json,
// or .claude-plugin/plugin.json found".
Result<ParsedPackage> ParseDir(std::string_view dir);

// The manifest file of kind under root (the native one for any other kind).
std::string ManifestPath(std::string_view root, std::string_view kind);

// The name rule of packages, their MCP servers and installed rows: after
// trimming, 1 to 64 of ASCII letters, digits, ".", "_" and "-", the first a
// letter or a digit.
bool IsValidName(std::string_view name);

// A command that begins with "${TARNWICK_PLUGIN_ROOT}" becomes that path
// under root (cleaned); any other command comes back unchanged.
std::string ExpandRuntimeCommand(std::string_view command, std::string_view root);

}  // namespace tw::pluginpkg
