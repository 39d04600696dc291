/*
 * Answers the hook list and status operations with one JSON document, or one JSON error. The words
 * are checked in order: operation, options, then the presence of --json. Only after that are the
 * settings inspected, and the result is copied into the document structs, sorted and written. The
 * field tables beside the structs set the JSON names, and the writers' return value is the exit
 * code.
 */
#include "cli/hook_machine.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "cli/machine_output.h"
#include "hook/matcher.h"
#include "hook/settings.h"

namespace tw::cli {

namespace {

struct machineHook {
  std::string event;
  std::string match;
  std::string scope;
  std::string status;
};
TW_JSON_FIELDS(machineHook, TW_JSON_FIELD(event, "event"), TW_JSON_FIELD(match, "match", json::OmitEmpty),
               TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(status, "status"));

struct machineHookList {
  int schema_version = 1;
  std::string command;
  std::vector<machineHook> hooks;
};
// AlwaysList keeps the key when there are no hooks, written as [], so scripts need not handle its
// absence.
TW_JSON_FIELDS(machineHookList, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(hooks, "hooks", json::AlwaysList));

struct machineHookSource {
  std::string scope;
  std::string status;
  int64_t hook_count = 0;
};
TW_JSON_FIELDS(machineHookSource, TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(hook_count, "hook_count"));

struct machineHookStatus {
  int schema_version = 1;
  std::string command;
  bool project_defines = false;
  std::vector<machineHookSource> sources;
};
TW_JSON_FIELDS(machineHookStatus, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(project_defines, "project_defines"), TW_JSON_FIELD(sources, "sources", json::AlwaysList));

struct hookMachineOptions {
  bool json = false;
  // Unset means the option was not given, and the default then applies.
  std::optional<std::string> project_root;
  std::optional<std::string> home_dir;
};

// The message of the first refusal, or none.
std::optional<std::string> parseHookMachineOptions(const std::vector<std::string>& words, hookMachineOptions& o) {
  // Parsing stops at the first refusal. A repeated option overwrites the earlier value.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      o.json = true;
    } else if (w == "--dir" || w == "--project-root") {
      // The next word is taken as the value whatever it looks like: "--dir --json" sets the root
      // to "--json" and leaves json false. A blank value is refused.
      if (i + 1 >= words.size() || TrimSpace(words[i + 1]).empty()) return "project root requires a value";
      o.project_root = words[++i];
    } else if (w == "--home-dir") {
      if (i + 1 >= words.size() || TrimSpace(words[i + 1]).empty()) return "home directory requires a value";
      o.home_dir = words[++i];
    } else if (w == "-h" || w == "--help") {
      return "use the documented machine interface";
    } else {
      return "unknown hook option";
    }
  }
  return std::nullopt;
}

// Gives an empty string when the directory cannot be read or its path does not fit the buffer.
std::string hookWorkDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

std::string machineHookEntryStatus(const hook::Entry& e) {
  if (!hook::IsKnownEvent(e.event)) return "invalid";
  const bool has_command = !TrimSpace(e.command).empty();
  bool usable = false;
  if (e.scope == hook::kScopePlugin) {
    const std::string_view context = TrimSpace(e.context_file);
    // A context file, when named, decides alone; the command counts only without one.
    usable = context.empty() ? has_command : hook::ContextFileUsable(context);
  } else {
    usable = has_command;
  }
  if (!usable) return "invalid";
  // The matcher is checked only for events that use it, so "(" spoils a PreToolUse entry but not a
  // SessionStart one.
  if (hook::UsesToolMatcher(e.event) && !hook::ValidateMatcher(e.match).empty()) return "invalid";
  return "active";
}

int runHookCommand(const std::vector<std::string>& words, std::FILE* out) {
  if (words.empty()) return writeMachineError(out, "hook", "invalid_argument", "a hook operation is required");
  const std::string& operation = words[0];
  const std::string command = "hook." + operation;
  // The operation is judged before the options, so "frob" is reported as unknown whatever follows
  // it.
  if (operation != "list" && operation != "status") {
    return writeMachineError(out, command, "unknown_command",
                             Sprintf("unknown hook operation %q; expected list or status", operation));
  }
  hookMachineOptions opts;
  if (std::optional<std::string> refusal =
          parseHookMachineOptions(std::vector<std::string>(words.begin() + 1, words.end()), opts)) {
    return writeMachineError(out, command, "invalid_argument", *refusal);
  }
  if (!opts.json) return writeMachineError(out, command, "invalid_argument", "--json is required");
  hook::LoadOptions lo;
  lo.project_root = opts.project_root ? *opts.project_root : hookWorkDir();
  // Without the option, home_dir keeps the default of LoadOptions.
  if (opts.home_dir) lo.home_dir = *opts.home_dir;
  const hook::HookInspection inspection = hook::Inspect(lo);
  if (operation == "list") {
    machineHookList doc;
    doc.command = command;
    for (const hook::Entry& e : inspection.entries) {
      // An empty matcher is shown as "*". The replacement happens before sorting, so the order
      // follows the text that is printed.
      doc.hooks.push_back({e.event, e.match.empty() ? std::string("*") : e.match, e.scope, machineHookEntryStatus(e)});
    }
    // Sorting by event, scope and matcher makes the output independent of load order, except that
    // entries equal in all three keep theirs. The comparison is by bytes: "Stop" comes before
    // "stop", and "(" before "*".
    std::stable_sort(doc.hooks.begin(), doc.hooks.end(), [](const machineHook& a, const machineHook& b) {
      if (a.event != b.event) return a.event < b.event;
      if (a.scope != b.scope) return a.scope < b.scope;
      return a.match < b.match;
    });
    return writeMachineJSON(out, doc);
  }
  machineHookStatus doc;
  doc.command = command;
  doc.project_defines = inspection.project_defines;
  // Sources are copied with their counts as inspected; entry status plays no part here.
  for (const hook::SourceStatus& s : inspection.sources) doc.sources.push_back({s.scope, s.status, s.hook_count});
  std::stable_sort(doc.sources.begin(), doc.sources.end(),
                   [](const machineHookSource& a, const machineHookSource& b) { return a.scope < b.scope; });
  return writeMachineJSON(out, doc);
}

}  // namespace tw::cli
