#pragma once

// Lifecycle hooks: the vocabulary every other part of the package uses. The
// hook events, the settings document in which users and projects declare
// hooks (".tarnwick/settings.json" of a project, "settings.json" of the data
// home), the resolved hook record the runner works on, and Load, which
// merges the sources in the order hooks run: project (only once approved,
// see approval.h), then the enabled installed plug-in packages (plugin.h),
// then global.
//
// Everything here is free of shared state; the Claude vocabulary tables are
// built on first use and only read afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::config {
struct ProjectProgram;
}  // namespace tw::config

namespace tw::hook {

// A lifecycle event name ("PreToolUse", ...).
using Event = std::string;
inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view kPermissionRequest = "PermissionRequest";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kStopFailure = "StopFailure";
inline constexpr std::string_view kPostLLMCall = "PostLLMCall";
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kNotification = "Notification";
inline constexpr std::string_view kPreCompact = "PreCompact";

// The 13 events in their fixed order; hooks of one file resolve in it.
const std::vector<std::string>& KnownEvents();
// Exact, case-sensitive membership in KnownEvents.
bool IsKnownEvent(std::string_view name);
// Whether exit status 2 blocks: PreToolUse and UserPromptSubmit only.
bool IsBlocking(std::string_view event);

// Where a resolved hook came from.
using Scope = std::string;
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopePlugin = "plugin";
inline constexpr std::string_view kScopeGlobal = "global";

// "exec" (program and argument list) or "shell"/"" (a shell command text).
using ExecutionMode = std::string;
inline constexpr std::string_view kModeExec = "exec";
inline constexpr std::string_view kModeShell = "shell";

// The payload format of Claude-compatible hooks.
inline constexpr std::string_view kPayloadClaude = "claude";

// One hook entry of a settings file. The members without a JSON key are set
// only for plug-in hooks: a settings-file hook always runs in the shell mode
// with the default shell, synchronously, with the native payload.
struct HookConfig {
  std::string match;                             // tool matcher (matcher.h); "" matches every tool
  std::string command;                           // the command text; blank entries are dropped
  std::optional<std::vector<std::string>> argv;  // "exec" arguments
  ExecutionMode execution_mode;                  // "" means "shell"
  std::string shell;                             // "" means the default shell
  std::string context_file;                      // plug-in hooks: printed instead of run
  std::string description;
  int64_t timeout = 0;  // milliseconds; <= 0: the event's default
  std::string cwd;      // "" : the payload's directory (the workspace)
  std::map<std::string, std::string> env;
  bool async = false;
  std::string payload_format;  // "" (native) or "claude"
};
TW_JSON_RECORD(HookConfig, TW_JSON_FIELD(match, "match", json::OmitEmpty), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(context_file, "contextFile", json::OmitEmpty),
               TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(timeout, "timeout", json::OmitEmpty), TW_JSON_FIELD(cwd, "cwd", json::OmitEmpty),
               TW_JSON_FIELD(env, "env", json::OmitEmpty));

// The hook settings document: {"hooks": {event: [entry, ...]}}. An entry is
// either one hook ({"match": ..., "command": ...}, HookConfig) or a matcher
// group ({"matcher": ..., "hooks": [{"type": "command", "command": ...,
// "timeout": <seconds>}]}), read as one HookConfig per hook of the group.
// Names that are not known events are kept (they count for project
// approval) but never resolved.
struct Settings {
  std::map<std::string, std::vector<HookConfig>> hooks;
  // What of the document is not read and why, one line per entry or hook
  // ("hook entry 2 of \"PreToolUse\" is not read: ..."); not part of the encoding.
  std::vector<std::string> warnings;
};
TW_JSON_RECORD(Settings, TW_JSON_FIELD(hooks, "hooks"));

// A hook ready to run.
struct ResolvedHook : HookConfig {
  Event event;
  Scope scope;
  std::string source;  // the declaring file
  // For project hooks: the approved program of the project's hook settings,
  // verified again before every run. Null for the other scopes.
  std::shared_ptr<const config::ProjectProgram> approval;
};

struct LoadOptions {
  std::string project_root;  // "" : no project
  std::string home_dir;      // override of the user's home directory
  std::string data_home;     // override of the data home itself
  bool skip_project = false;
};

// The data home hooks use: data_home (trimmed, cleaned), else
// <home_dir>/.tarnwick, else the configuration's data home; "" when none.
std::string tarnwickHomeForOptions(const LoadOptions& options);
// <data home>/settings.json for a home-directory override ("" : the user's).
std::string GlobalSettingsPath(std::string_view home_dir);
// <root>/.tarnwick/settings.json.
std::string ProjectSettingsPath(std::string_view root);

// The encoding of a settings document: entry members are matched in any
// case, unknown members ignored, and a value of the wrong type anywhere (a
// "timeout" written as text) refuses the whole document. An entry of
// neither form, a group's hook that is not a command and entries under an
// unknown event are left out with a warning.
Result<Settings> DecodeSettings(std::string_view text);
// The file read as UTF-8 (marks and UTF-16 converted) and decoded; none on
// any failure, silently.
std::optional<Settings> readSettings(std::string_view path);
// What a user must hear about the file: that it cannot be read or decoded,
// or each of its warnings, every line starting with the path. A missing
// file: nothing.
std::vector<std::string> SettingsFileWarnings(std::string_view path);
// SettingsFileWarnings of the project's settings file (whether approved or
// not) and of the data home's.
std::vector<std::string> SettingsWarnings(const LoadOptions& options);
// Appends the document's hooks: known events in KnownEvents order, entries
// in file order, blank commands skipped, every field copied unchanged.
void appendResolved(std::vector<ResolvedHook>& list, const Settings& settings, std::string_view scope,
                    std::string_view source);

// Every hook of the sources, in the order Run tries them: the project's
// (only when approved, and not with skip_project), the plug-in packages',
// then the data home's.
// Never fails: a source that cannot be read contributes nothing.
std::vector<ResolvedHook> Load(const LoadOptions& options);

// Whether the project's settings file decodes and declares at least one
// hook with a command under a known event.
bool ProjectDefinesHooks(std::string_view root);
// Whether the path (trimmed, links followed) names a regular file that
// can be opened for reading.
bool ContextFileUsable(std::string_view path);

// Claude vocabulary. The Claude name of a tool ("bash" -> "Bash"); the tool's
// own name when it has none.
std::string_view ClaudeToolName(std::string_view tool);
// Whether the tool has a Claude name of its own.
bool HasClaudeToolName(std::string_view tool);
// The further names a Claude-format matcher may use for the tool; null when
// it has none.
const std::vector<std::string>* ClaudeToolMatchAliases(std::string_view tool);
// The eight subagent tools.
const std::vector<std::string>& SubagentToolNames();
// The description a subagent tool's Claude input gets when the model gave
// none; "" for other tools.
std::string_view SubagentToolDescription(std::string_view tool);
// Renames of argument keys (native, Claude) for the tool; null when none.
const std::vector<std::pair<std::string, std::string>>* ClaudeToolInputKeys(std::string_view tool);

}  // namespace tw::hook
