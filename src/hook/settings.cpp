/*
 * Turns hook settings documents into the ordered list of hooks to run, and holds the tables that
 * translate native tool names into the Claude vocabulary. Text goes through DecodeSettings, which
 * reads each entry in one of two forms and yields flat HookConfig records plus warnings;
 * appendResolved then keeps what can run. Load puts the sources together in run order and is
 * silent about a file it cannot read, while SettingsWarnings reads the settings files again to
 * tell the user what was left out. The tables are built once, in claudeTables, and the lookups at
 * the end read from them.
 */
#include "hook/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "config/project_scope.h"
#include "hook/approval.h"
#include "hook/plugin.h"
#include "textenc/textenc.h"

namespace tw::hook {

TW_JSON_DEFINE(HookConfig);
TW_JSON_DEFINE(Settings);

const std::vector<std::string>& KnownEvents() {
  // Built on the first call and kept for the life of the process, so callers may hold the
  // reference. The order of the list matters: appendResolved walks it to decide the order of
  // hooks.
  static const std::vector<std::string> events = {
      std::string(kPreToolUse),        std::string(kPostToolUse),      std::string(kPostToolUseFailure),
      std::string(kPermissionRequest), std::string(kUserPromptSubmit), std::string(kStop),
      std::string(kStopFailure),       std::string(kPostLLMCall),      std::string(kSessionStart),
      std::string(kSessionEnd),        std::string(kSubagentStop),     std::string(kNotification),
      std::string(kPreCompact)};
  return events;
}

// The comparison is exact: "PreToolUse" is found, "preToolUse" is not.
bool IsKnownEvent(std::string_view name) {
  for (const std::string& e : KnownEvents()) {
    if (e == name) return true;
  }
  return false;
}

bool IsBlocking(std::string_view event) {
  return event == kPreToolUse || event == kUserPromptSubmit;
}

// The first source that gives a directory wins, and the later ones are then not asked. A data_home
// of "  /d/ " becomes "/d"; a home_dir of "/u/me" becomes "/u/me/.tarnwick". The result is empty
// when no source gives a directory, and callers test for that before they build a path.
std::string tarnwickHomeForOptions(const LoadOptions& options) {
  std::string_view data_home = TrimSpace(options.data_home);
  if (!data_home.empty()) return CleanPath(data_home);
  if (!options.home_dir.empty()) return JoinPath(options.home_dir, ".tarnwick");
  std::string home = config::TarnwickHomeDir();
  if (!home.empty()) return home;
  std::string user = config::userHomeDir();
  return user.empty() ? std::string() : JoinPath(user, ".tarnwick");
}

std::string GlobalSettingsPath(std::string_view home_dir) {
  // data_home stays empty here, so the choice starts at home_dir; an empty home_dir falls through
  // to the configured data home.
  LoadOptions options;
  options.home_dir = std::string(home_dir);
  std::string home = tarnwickHomeForOptions(options);
  return home.empty() ? std::string() : JoinPath(home, "settings.json");
}

std::string ProjectSettingsPath(std::string_view root) {
  return JoinPath(root, ".tarnwick", "settings.json");
}

namespace {

// The document as written: each entry is read by the form it takes.
struct rawSettings {
  // Entries stay undecoded values because their form must be known before a target type can be
  // chosen. The map sorts by event name, so hooks and warnings come out by name and not in file
  // order.
  std::map<std::string, std::vector<json::Value>> hooks;
};
TW_JSON_FIELDS(rawSettings, TW_JSON_FIELD(hooks, "hooks"));

// One hook of a matcher group. Its timeout is in seconds, as in the files
// this form is copied from.
struct groupHook {
  std::string type;
  std::string command;
  // Left at 0 when absent, which millisecondsOf keeps as 0, the value for the event's default.
  int64_t timeout = 0;
  std::string description;
};
TW_JSON_FIELDS(groupHook, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(timeout, "timeout"), TW_JSON_FIELD(description, "description"));

// {"matcher": "...", "hooks": [{"type": "command", "command": "..."}]}.
struct matcherGroup {
  std::string matcher;
  // The one-hook form's key, used when "matcher" is empty.
  std::string match;
  std::vector<groupHook> hooks;
};
TW_JSON_FIELDS(matcherGroup, TW_JSON_FIELD(matcher, "matcher"), TW_JSON_FIELD(match, "match"),
               TW_JSON_FIELD(hooks, "hooks"));

// Tells whether the key is present, whatever its value. Case is ignored to agree with the
// fold_case decoding; otherwise "Hooks" would be decoded as a list but not recognised as a group.
bool hasMember(const json::Value& object, std::string_view name) {
  for (size_t i = 0; i < object.size(); ++i) {
    if (EqualFoldASCII(object.KeyAt(i), name)) return true;
  }
  return false;
}

// The entry's "matcher" (or "match") when it is text, to name the entry by.
std::string matcherOf(const json::Value& object) {
  std::string match;
  for (size_t i = 0; i < object.size(); ++i) {
    const std::string_view key = object.KeyAt(i);
    if (!object.ValueAt(i).IsString()) continue;
    // "matcher" returns at once while "match" is only remembered, so "matcher" wins whichever of
    // the two comes first.
    if (EqualFoldASCII(key, "matcher")) return std::string(object.ValueAt(i).AsString());
    if (EqualFoldASCII(key, "match")) match = std::string(object.ValueAt(i).AsString());
  }
  return match;
}

// Zero and negative values become 0. Large ones are capped before the multiplication, since signed
// overflow is undefined: 5 gives 5000, and anything above 9223372036854775 gives
// 9223372036854775000.
int64_t millisecondsOf(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  if (seconds <= 0) return 0;
  return (seconds > kMax ? kMax : seconds) * 1000;
}

std::string entryName(std::string_view event, size_t index, std::string_view matcher) {
  // Indexes count from 0 but users count from 1, so index 1 is shown as "hook entry 2".
  std::string name = Sprintf("hook entry %d of %q", static_cast<int>(index + 1), event);
  if (!matcher.empty()) name += Sprintf(" (matcher %q)", matcher);
  return name;
}

// Reads one entry of an event's list into hooks, noting in warnings what
// is not read. A member of the wrong type fails the whole document.
Error decodeEntry(const json::Value& entry, std::string_view event, size_t index, const json::DecodeOptions& options,
                  std::vector<HookConfig>& hooks, std::vector<std::string>& warnings) {
  // The presence of "hooks" alone selects the group form. Values that are not objects take the
  // one-hook path, where a number is refused by the decoder and null decodes to an empty hook.
  const bool nested = entry.IsObject() && hasMember(entry, "hooks");
  if (!nested) {
    HookConfig flat;
    if (Error err = json::UnmarshalValue(entry, flat, options)) {
      return Errorf("hooks: %s: %w", entryName(event, index, ""), err);
    }
    // "matcher", the group's key, is taken for "match" too: left unread it
    // would run the hook for every tool.
    if (flat.match.empty() && entry.IsObject()) flat.match = matcherOf(entry);
    if (!entry.IsObject() || !hasMember(entry, "command")) {
      warnings.push_back(
          Sprintf("%s is not read: it has neither \"command\" nor \"hooks\"", entryName(event, index, flat.match)));
    }
    // The entry is stored even after a warning. Without a "command" its command is empty, and
    // appendResolved drops it later.
    hooks.push_back(std::move(flat));
    return Error();
  }
  matcherGroup group;
  if (Error err = json::UnmarshalValue(entry, group, options)) {
    return Errorf("hooks: %s: %w", entryName(event, index, ""), err);
  }
  // In a group "matcher" wins and "match" fills in; in the one-hook form above it is the other way
  // round. The chosen text goes to every hook taken from the group.
  const std::string matcher = group.matcher.empty() ? group.match : group.matcher;
  const std::string name = entryName(event, index, matcher);
  // Neither form is preferred when both are given. Returning success leaves out this entry alone,
  // and the rest of the document is still read.
  if (hasMember(entry, "command")) {
    warnings.push_back(Sprintf("%s is not read: it has both \"command\" and \"hooks\"; use one form", name));
    return Error();
  }
  if (group.hooks.empty()) warnings.push_back(Sprintf("%s is not read: its \"hooks\" list is empty", name));
  for (size_t i = 0; i < group.hooks.size(); ++i) {
    const groupHook& g = group.hooks[i];
    // A missing or blank type counts as "command". Spaces around it are ignored but case is not,
    // so " command " is accepted and "Command" is skipped with a warning.
    const std::string_view type = TrimSpace(g.type);
    if (!type.empty() && type != "command") {
      warnings.push_back(Sprintf("%s, hook %d is not read: its type %q is not one Tarnwick runs (only \"command\")",
                                 name, static_cast<int>(i + 1), g.type));
      continue;
    }
    // Unlike the one-hook form, which keeps a blank command without a warning, a group reports it
    // and stores nothing.
    if (TrimSpace(g.command).empty()) {
      warnings.push_back(Sprintf("%s, hook %d is not read: it has no \"command\"", name, static_cast<int>(i + 1)));
      continue;
    }
    HookConfig h;
    h.match = matcher;
    h.command = g.command;
    // Only groups count in seconds. A timeout of 5 is 5000 milliseconds here but stays 5 in the
    // one-hook form.
    h.timeout = millisecondsOf(g.timeout);
    h.description = g.description;
    hooks.push_back(std::move(h));
  }
  return Error();
}

}  // namespace

Result<Settings> DecodeSettings(std::string_view text) {
  // Entry keys are matched regardless of case ("Command" is "command");
  // event names, the keys of the table, are matched exactly.
  json::DecodeOptions options;
  options.fold_case = true;
  rawSettings raw;
  TW_TRY(json::UnmarshalInto(text, raw, options));
  Settings settings;
  for (const auto& [event, entries] : raw.hooks) {
    // Indexing creates the event's key even for an empty list, so "Stop": [] leaves "Stop" present
    // with no hooks.
    std::vector<HookConfig>& hooks = settings.hooks[event];
    for (size_t i = 0; i < entries.size(); ++i) {
      TW_TRY(decodeEntry(entries[i], event, i, options, hooks, settings.warnings));
    }
    // Checked after the entries are decoded, so a wrong type under an unknown event still fails
    // the document. There is one warning per event, however many entries it has, and none for an
    // empty list.
    if (!IsKnownEvent(event) && !entries.empty()) {
      settings.warnings.push_back(
          Sprintf("%q is not a hook event Tarnwick knows; its entries are not read (events: %s)", event,
                  Join(KnownEvents(), ", ")));
    }
  }
  return settings;
}

// A missing file, an unreadable one and a refused document look the same to the caller;
// SettingsFileWarnings tells them apart.
std::optional<Settings> readSettings(std::string_view path) {
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) return std::nullopt;
  Result<Settings> settings = DecodeSettings(*text);
  if (!settings.ok()) return std::nullopt;
  return std::move(*settings);
}

std::vector<std::string> SettingsFileWarnings(std::string_view path) {
  std::vector<std::string> out;
  if (TrimSpace(path).empty()) return out;
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) {
    // Having no settings file is normal and is not reported; other read errors are.
    if (!Is(text.error(), kErrNotExist)) {
      out.push_back(Sprintf("%s: hooks not read: %s", path, text.error().Message()));
    }
    return out;
  }
  Result<Settings> settings = DecodeSettings(*text);
  if (!settings.ok()) {
    // A refused document gives this single line, because the warnings gathered before the error
    // are lost with the result.
    out.push_back(Sprintf("%s: hooks not read: %s", path, settings.error().Message()));
    return out;
  }
  for (const std::string& w : settings->warnings) out.push_back(Sprintf("%s: %s", path, w));
  return out;
}

std::vector<std::string> SettingsWarnings(const LoadOptions& options) {
  std::vector<std::string> out;
  // skip_project is not looked at: the project's file is reported on even when Load would leave it
  // out.
  if (!options.project_root.empty()) out = SettingsFileWarnings(ProjectSettingsPath(options.project_root));
  std::string home = tarnwickHomeForOptions(options);
  if (!home.empty()) {
    for (std::string& w : SettingsFileWarnings(JoinPath(home, "settings.json"))) out.push_back(std::move(w));
  }
  return out;
}

void appendResolved(std::vector<ResolvedHook>& list, const Settings& settings, std::string_view scope,
                    std::string_view source) {
  // Walking KnownEvents instead of the map gives the fixed order: the map would put "PostToolUse"
  // before "PreToolUse". Unknown names are never looked up and so drop out here.
  for (const std::string& event : KnownEvents()) {
    auto it = settings.hooks.find(event);
    if (it == settings.hooks.end()) continue;
    for (const HookConfig& entry : it->second) {
      if (TrimSpace(entry.command).empty()) continue;
      ResolvedHook h;
      // Assigning through the base copies every HookConfig member at once, so a member added there
      // needs no change here. The approval pointer is not set and stays null.
      static_cast<HookConfig&>(h) = entry;
      h.event = event;
      h.scope = std::string(scope);
      h.source = std::string(source);
      list.push_back(std::move(h));
    }
  }
}

std::vector<ResolvedHook> Load(const LoadOptions& options) {
  std::vector<ResolvedHook> list;
  // The blocks append to one list, so their order is the order in which hooks run; moving one
  // changes behaviour.
  if (!options.project_root.empty() && !options.skip_project) {
    std::string path = ProjectSettingsPath(options.project_root);
    if (std::optional<Settings> doc = readSettings(path)) appendApprovedProjectHooks(list, options, *doc, path);
  }
  std::string home = tarnwickHomeForOptions(options);
  appendPluginHooks(list, home, options.project_root);
  if (!home.empty()) {
    std::string path = JoinPath(home, "settings.json");
    if (std::optional<Settings> doc = readSettings(path)) appendResolved(list, *doc, kScopeGlobal, path);
  }
  return list;
}

bool ProjectDefinesHooks(std::string_view root) {
  std::optional<Settings> doc = readSettings(ProjectSettingsPath(root));
  if (!doc) return false;
  std::vector<ResolvedHook> list;
  // The list is only tested for being empty, so the source can be left blank. Approval plays no
  // part in the answer.
  appendResolved(list, *doc, kScopeProject, "");
  return !list.empty();
}

bool ContextFileUsable(std::string_view path) {
  // The copy drops surrounding spaces and gives the system calls a terminated string, which a view
  // does not promise.
  std::string p(TrimSpace(path));
  if (p.empty()) return false;
  struct stat st;
  // The type check is needed because a directory can also be opened for reading.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Non-blocking, so that a file replaced by a pipe meanwhile cannot hang.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// Every table but the last is keyed by native tool name, and a missing key means that the tool has
// no such entry.
struct ClaudeTables {
  std::unordered_map<std::string, std::string> names;
  std::unordered_map<std::string, std::vector<std::string>> aliases;
  std::unordered_map<std::string, std::string> descriptions;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> input_keys;
  std::vector<std::string> subagents;
};

const ClaudeTables& claudeTables() {
  // The initialiser runs once, on first use, and the tables are constant afterwards. That is what
  // lets the lookups return views and pointers into them.
  static const ClaudeTables tables = [] {
    ClaudeTables t;
    t.subagents = {"spawn_agents", "task",     "read_only_task", "parallel_tasks",
                   "explore",      "research", "review",         "security_review"};
    // Several tools may share a name, as "bash" and "pwsh" do, so the table cannot be read
    // backwards. This assignment replaces the whole map and must stay before the loop that adds
    // the subagents.
    t.names = {{"bash", "Bash"},
               {"pwsh", "Bash"},
               {"read_file", "Read"},
               {"write_file", "Write"},
               {"edit_file", "Edit"},
               {"multi_edit", "MultiEdit"},
               {"glob", "Glob"},
               {"grep", "Grep"},
               {"web_fetch", "WebFetch"},
               {"ask", "AskUserQuestion"},
               {"run_skill", "Skill"},
               {"read_only_skill", "Skill"},
               {"todo_write", "TodoWrite"},
               {"notebook_edit", "NotebookEdit"},
               {"job_output", "TaskOutput"},
               {"job_kill", "TaskStop"}};
    for (const std::string& s : t.subagents) {
      t.names[s] = "Agent";
      // The list repeats the main name, so it is complete by itself.
      t.aliases[s] = {"Agent", "Task"};
    }
    t.aliases["job_output"] = {"TaskOutput", "BashOutput"};
    t.aliases["job_kill"] = {"TaskStop", "KillShell"};
    t.descriptions = {{"spawn_agents", "Run independent subagent tasks"},
                      {"task", "Run delegated subagent task"},
                      {"read_only_task", "Run read-only research task"},
                      {"parallel_tasks", "Run parallel subagent tasks"},
                      {"explore", "Explore the codebase"},
                      {"research", "Research external references"},
                      {"review", "Review the current changes"},
                      {"security_review", "Review security risks"}};
    for (const char* tool : {"read_file", "write_file", "edit_file", "multi_edit"}) {
      t.input_keys[tool] = {{"path", "file_path"}};
    }
    t.input_keys["notebook_edit"] = {{"path", "notebook_path"}};
    for (const char* tool : {"run_skill", "read_only_skill"}) {
      t.input_keys[tool] = {{"name", "skill"}, {"arguments", "args"}};
    }
    // The pairs rename keys and say nothing about values.
    t.input_keys["job_output"] = {{"job_id", "task_id"}, {"wait", "block"}, {"timeout_ms", "timeout"}};
    t.input_keys["job_kill"] = {{"job_id", "task_id"}};
    // The other four subagent tools get no entry, so ClaudeToolInputKeys returns null for them.
    for (const char* tool : {"explore", "research", "review", "security_review"}) {
      t.input_keys[tool] = {{"task", "prompt"}};
    }
    return t;
  }();
  return tables;
}

}  // namespace

std::string_view ClaudeToolName(std::string_view tool) {
  const auto& names = claudeTables().names;
  auto it = names.find(std::string(tool));
  // A hit views the static table, but a miss hands back the caller's own view, which lives only as
  // long as the caller's text.
  return it == names.end() ? tool : std::string_view(it->second);
}

bool HasClaudeToolName(std::string_view tool) {
  return claudeTables().names.count(std::string(tool)) != 0;
}

const std::vector<std::string>* ClaudeToolMatchAliases(std::string_view tool) {
  const auto& aliases = claudeTables().aliases;
  auto it = aliases.find(std::string(tool));
  // Null does not mean that the tool lacks a Claude name: "bash" has one but no aliases.
  return it == aliases.end() ? nullptr : &it->second;
}

const std::vector<std::string>& SubagentToolNames() {
  return claudeTables().subagents;
}

std::string_view SubagentToolDescription(std::string_view tool) {
  const auto& d = claudeTables().descriptions;
  auto it = d.find(std::string(tool));
  return it == d.end() ? std::string_view() : std::string_view(it->second);
}

const std::vector<std::pair<std::string, std::string>>* ClaudeToolInputKeys(std::string_view tool) {
  const auto& keys = claudeTables().input_keys;
  auto it = keys.find(std::string(tool));
  return it == keys.end() ? nullptr : &it->second;
}

}  // namespace tw::hook
