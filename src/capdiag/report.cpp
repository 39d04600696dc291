// Collect: the directories, the configuration, the collectors in their
// order, the session merge or the live probe, the skill checks, the issue
// order and the summary; the issue table; the report's JSON and text forms.

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "capdiag/capdiag.h"
#include "capdiag/internal.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "skill/store.h"

namespace tw::capdiag {

TW_JSON_DEFINE(Summary);
TW_JSON_DEFINE(InstructionDoc);
TW_JSON_DEFINE(InstructionsReport);
TW_JSON_DEFINE(RootInfo);
TW_JSON_DEFINE(AssetEntry);
TW_JSON_DEFINE(AssetReport);
TW_JSON_DEFINE(HookSource);
TW_JSON_DEFINE(HookEntry);
TW_JSON_DEFINE(HookReport);
TW_JSON_DEFINE(PluginPackageInfo);
TW_JSON_DEFINE(PluginPackageReport);
TW_JSON_DEFINE(MCPToolInfo);
TW_JSON_DEFINE(MCPServerInfo);
TW_JSON_DEFINE(MCPReport);
TW_JSON_DEFINE(Issue);
TW_JSON_DEFINE(Report);

namespace internal {

namespace {

// The fixed part of an issue. A message that ends in a blank waits for the suffix of MakeIssue,
// and an empty one must come from the caller. An empty tab means that no settings tab is named,
// and an empty severity leaves the choice to the caller.
struct Row {
  const char* severity;
  const char* subsystem;
  const char* message;
  const char* remediation;
  const char* tab;
};

// The map is built at first use and deliberately never freed, so it stays valid while other
// statics are destroyed at exit. std::less<> allows lookups by string_view without building a
// string. Keys with a '#' part are variants: they share the code before the '#' but carry texts of
// their own.
const std::map<std::string, Row, std::less<>>& rows() {
  static const auto* const kRows = new std::map<std::string, Row, std::less<>>{
      {"config.load_failed",
       {"error", "config", "failed to load configuration: ",
        "Fix tarnwick.toml / config.toml syntax, then re-run doctor capabilities", ""}},
      {"instruction",
       {"warning", "instructions", "", "Fix or remove the referenced instruction import, then start a new session",
        "memory"}},
      {"skill.missing_description",
       {"warning", "skills", "skill has no description frontmatter; index quality is reduced",
        "Add a one-line description: field to the skill frontmatter", "skills"}},
      {"skill.shadowed",
       {"info", "skills", "skill is shadowed by a higher-priority winner at ",
        "Rename, remove, or disable the lower-priority skill if the winner is unintended", "skills"}},
      {"skill.disabled",
       {"info", "skills", "skill is listed in disabled_skills and will not load",
        "Remove the name from [skills].disabled_skills to re-enable", "skills"}},
      {"command.shadowed",
       {"info", "commands", "command is overridden by later directory winner at ",
        "Remove or rename the earlier command file if the override is unintended", ""}},
      {"command.read_failed",
       {"error", "commands", "failed to read or parse command file",
        "Fix file permissions/encoding or remove the broken file", ""}},
      {"hook.malformed_settings",
       {"error", "hooks", "hooks settings JSON is malformed", "Fix JSON syntax in the settings file", "hooks"}},
      {"hook.missing_command",
       {"error", "hooks", "hook entry has neither command nor contextFile",
        "Set command or contextFile for the hook entry", "hooks"}},
      {"hook.missing_context_file",
       {"error", "hooks", "hook contextFile is missing or unreadable",
        "Create a readable regular context file or fix the path in the hook entry", "hooks"}},
      {"hook.invalid_matcher",
       {"error", "hooks", "", "Use an anchored regex (or empty/*); remember matchers are fully anchored", "hooks"}},
      {"hook.unknown_event",
       {"warning", "hooks", "hook event is not a known lifecycle event and never fires",
        "Use a supported event name from the hooks documentation", "hooks"}},
      {"hook.shell_unavailable",
       {"error", "hooks", "",
        "Install Git for Windows, or configure [tools.shell] prefer=\"bash\" and path to a usable bash.exe, then "
        "re-run doctor capabilities",
        "hooks"}},
      {"plugin.state_read_failed",
       {"error", "plugins", "failed to read plugin-packages state",
        "Ensure Tarnwick home is readable or reinstall packages", "plugins"}},
      {"plugin.missing_root",
       {"error", "plugins", "plugin package root directory is missing",
        "Reinstall the plugin package or remove it from plugin-packages.json", "plugins"}},
      {"plugin.invalid_manifest",
       {"error", "plugins", "plugin package manifest is invalid: ",
        "Fix tarnwick-plugin.json / Codex / Claude plugin manifest", "plugins"}},
      {"plugin.compatibility",
       {"warning", "plugins", "", "Review plugin package documentation for unsupported Claude/Codex features",
        "plugins"}},
      {"mcp.invalid_transport", {"error", "mcp", "unsupported MCP transport ", "Use type stdio, http, or sse", "mcp"}},
      {"mcp.missing_command",
       {"error", "mcp", "stdio MCP server has empty command", "Set command (and optional args) for the server", "mcp"}},
      {"mcp.command_not_found",
       {"warning", "mcp",
        "MCP command is not found via static PATH lookup (GUI/login-shell PATH may still resolve it at runtime)",
        "Use an absolute command path, set PATH in the server env, or verify with session runtime / --live", "mcp"}},
      {"mcp.missing_url",
       {"error", "mcp", "remote MCP server has empty url", "Set a valid http(s) URL for the server", "mcp"}},
      {"mcp.no_tools#session",
       {"warning", "mcp", "MCP server connected but exposes no tools", "Check server configuration and authentication",
        "mcp"}},
      {"mcp.start_failed#session",
       {"error", "mcp", "MCP server failed in the current session: ",
        "Inspect server logs, command/URL, and authentication; retry from Settings → MCP", "mcp"}},
      {"mcp.no_tools#probe",
       {"warning", "mcp", "live probe: MCP server connected but exposes no tools",
        "Check server configuration and authentication", "mcp"}},
      {"mcp.start_failed#probe",
       {"error", "mcp", "live probe failed: ", "Fix command/URL/auth; re-run with --live after changes", "mcp"}},
      {"mcp.start_failed#timeout", {"error", "mcp", "", "Increase --timeout or fix a hanging MCP server", "mcp"}},
      {"mcp.launch_approval_required",
       {"warning", "mcp", "project MCP server awaits the user's launch approval; the live probe did not start it",
        "Review and approve the server with tarnwick trust, then re-run with --live", "mcp"}},
      {"mcp.runtime_unavailable",
       {"info", "mcp", "no active session Host; showing static configuration only",
        "Open or select a workspace chat tab, then refresh with session runtime enabled", "mcp"}},
      {"skill.tool",
       {"", "skills", "",
        "Check the reference against the target session's tool inventory; offline recognition does not establish "
        "runtime availability",
        "skills"}},
  };
  return *kRows;
}

}  // namespace

// Looks up the row, fills in its texts and then lays the caller's values over them.
// "mcp.no_tools#probe" takes the probe row but reports the code "mcp.no_tools". A row missing from
// the table still yields an issue with code, name and source, but with an empty severity, which is
// ranked and counted as an info.
Issue MakeIssue(std::string_view row, std::string_view name, std::string_view source, std::string_view suffix,
                std::string_view message) {
  Issue out;
  std::string_view key = row;
  // Without a '#', find gives npos and substr takes the whole row name.
  std::string code(row.substr(0, row.find('#')));
  // All instruction codes share one row, while the issue keeps its full code, since code was taken
  // from row before.
  if (HasPrefix(row, "instruction.")) key = "instruction";
  auto it = rows().find(key);
  if (it != rows().end()) {
    out.severity = it->second.severity;
    out.subsystem = it->second.subsystem;
    out.message = it->second.message;
    out.remediation = it->second.remediation;
    out.settings_tab = it->second.tab;
  }
  out.code = std::move(code);
  out.name = std::string(name);
  out.source = std::string(source);
  // A given message replaces the table's, and the suffix follows either one: "config.load_failed"
  // with the suffix "bad key" reads "failed to load configuration: bad key".
  if (!message.empty()) out.message = std::string(message);
  out.message += suffix;
  return out;
}

}  // namespace internal

namespace {

// Whatever is neither "error" nor "warning" ranks as an info, the empty severity too. buildSummary
// sorts severities into its three counters the same way, so change both together.
int severityRank(std::string_view s) {
  if (s == "error") return 0;
  if (s == "warning") return 1;
  return 2;
}

// Falls back to "." when the working directory cannot be read; Collect then still tries to make it
// absolute.
std::string currentDir() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

// Orders by severity, code, name and source, so that the same findings give the same list whatever
// order the collectors ran in. Issues equal in all four keep the order in which they were added,
// because the sort is stable.
void sortIssues(std::vector<Issue>& issues) {
  std::stable_sort(issues.begin(), issues.end(), [](const Issue& a, const Issue& b) {
    const int ra = severityRank(a.severity), rb = severityRank(b.severity);
    if (ra != rb) return ra < rb;
    if (a.code != b.code) return a.code < b.code;
    if (a.name != b.name) return a.name < b.name;
    return a.source < b.source;
  });
}

// Counts what the report holds at the moment of the call, so it must run again after any change to
// the issues or sections. Skills and commands count only their winners, while hooks, plugins and
// servers count every entry.
Summary buildSummary(const Report& r) {
  Summary s;
  for (const Issue& i : r.issues) {
    if (i.severity == "error") {
      ++s.errors;
    } else if (i.severity == "warning") {
      ++s.warnings;
    } else {
      ++s.infos;
    }
  }
  s.instructions = static_cast<int64_t>(r.instructions.docs.size());
  // The comparison adds 0 or 1.
  for (const AssetEntry& e : r.skills.entries) s.skills += e.status == "winner";
  for (const AssetEntry& e : r.commands.entries) s.commands += e.status == "winner";
  s.hooks = static_cast<int64_t>(r.hooks.entries.size());
  s.plugins = static_cast<int64_t>(r.plugins.packages.size());
  s.mcp_servers = static_cast<int64_t>(r.mcp.servers.size());
  return s;
}

// Settles the folders first, then runs the collectors one after another with the same folders and
// path formatter. Each collector hands back its section and its issues apart; the sections move
// into the report and the issues gather in one list, sorted once at the end. A configuration that
// fails to load does not stop the run but becomes an issue itself.
Report Collect(const Options& opts) {
  std::string root = opts.Root.empty() ? currentDir() : opts.Root;
  if (!IsAbs(root)) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(root, ec);
    // When this fails, the relative root is kept and only cleaned.
    if (!ec) root = abs.string();
  }
  root = CleanPath(root);
  const std::string home = opts.Home.empty() ? config::userHomeDir() : opts.Home;
  std::string data_home = opts.DataHome;
  // A home given by the caller also decides the data home: Home "/h/u" gives "/h/u/.tarnwick". So
  // a run for another home does not mix in the data folder of the current user.
  if (data_home.empty()) data_home = opts.Home.empty() ? config::TarnwickHomeDir() : JoinPath(opts.Home, ".tarnwick");

  // Both lambdas hold references to root, home and data_home, so those must not change from here
  // on, and neither lambda may outlive this call.
  const PathFormatter fmt = [&](std::string_view p) { return displayPath(p, root, home, data_home); };
  const auto sanitize = [&](std::string_view t) { return sanitizeErrTextWithPaths(t, root, home, data_home); };

  std::vector<Issue> issues;
  std::unique_ptr<config::Config> cfg;
  if (Result<std::unique_ptr<config::Config>> loaded = config::LoadForRootReadOnly(root); loaded.ok()) {
    cfg = std::move(*loaded);
  } else {
    // The defaults stand in for the broken configuration, so cfg is never null for the collectors
    // below. The loader's error text goes through sanitize first, since it may quote paths.
    cfg = std::make_unique<config::Config>(config::Default());
    issues.push_back(internal::MakeIssue("config.load_failed", "", "", sanitize(loaded.error().Message())));
  }

  Report r;
  r.live = opts.Live;
  // Moves the issues out one by one; the vector passed in must not be read afterwards.
  auto append = [&](std::vector<Issue>&& more) {
    issues.insert(issues.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  InstructionsResult ins = collectInstructions(root, home, data_home, fmt);
  r.instructions.docs = std::move(ins.docs);
  append(std::move(ins.issues));
  // Only the report and the issues are moved out of sk. Its store stays behind and is needed again
  // for the skill tool check, so sk has to live until then.
  SkillsResult sk = collectSkills(root, home, data_home, cfg.get(), fmt);
  r.skills = std::move(sk.report);
  append(std::move(sk.issues));
  AssetResult cmds = collectCommands(root, fmt);
  r.commands = std::move(cmds.report);
  append(std::move(cmds.issues));
  HooksResult hooks = collectHooks(root, home, data_home, cfg.get(), fmt);
  r.hooks = std::move(hooks.report);
  append(std::move(hooks.issues));
  PluginsResult plugins = collectPlugins(data_home, fmt);
  r.plugins = std::move(plugins.report);
  append(std::move(plugins.issues));
  // Has to come before the probe and the merge, which both work on the servers in r.mcp.
  MCPResult mcp = collectMCP(cfg.get(), root, home, data_home, fmt);
  r.mcp = std::move(mcp.report);
  append(std::move(mcp.issues));

  // A live probe takes precedence: when a Host is given as well, its runtime state is not merged.
  if (opts.Live) {
    append(probeLiveMCP(r.mcp, cfg.get(), root, home, data_home, opts.Timeout));
  } else if (opts.Host) {
    append(mergeRuntimeHost(r.mcp, *opts.Host, root, home, data_home));
  }
  // Comes last of the checks because it takes r.mcp, which by now has been through the probe or
  // the merge, together with the skill store and the configuration.
  append(skillToolIssues(sk.store.get(), cfg.get(), r.mcp, sanitize));

  sortIssues(issues);
  r.issues = std::move(issues);
  // Counts r.issues, so it has to follow the move above; before it, all three issue counters would
  // be zero.
  r.summary = buildSummary(r);
  return r;
}

// Adds the notice only when the report rests on static configuration alone, that is with neither a
// Host nor a live probe.
Report CollectWithRuntimeUnavailable(const Options& opts) {
  Report r = Collect(opts);
  if (opts.Host || opts.Live) return r;
  r.issues.push_back(internal::MakeIssue("mcp.runtime_unavailable", "", ""));
  // Collect has already sorted and counted, but the added issue stands at the end and is missing
  // from the summary. Both steps are repeated: a report with two infos now says three, and the
  // notice takes its place among them.
  sortIssues(r.issues);
  r.summary = buildSummary(r);
  return r;
}

// A failed marshal gives an empty object, so the output still parses as JSON and ends in a newline
// either way.
std::string ReportJSON(const Report& r) {
  Result<std::string> out = json::MarshalIndent(r, "", "  ");
  if (!out.ok()) return "{}\n";
  return *out + "\n";
}

// Warnings and infos do not count, and a report without issues gives false.
bool HasErrors(const Report& r) {
  return std::any_of(r.issues.begin(), r.issues.end(), [](const Issue& i) { return i.severity == "error"; });
}

// Shared by the skills and commands sections. Winners and broken entries are listed by name, while
// shadowed and disabled ones show only in the counts of the heading. The disabled and error counts
// are left out at zero, so a plain section starts like "Skills (winners=3 shadowed=1)".
void writeAsset(std::string& out, std::string_view title, const std::vector<RootInfo>& roots,
                const std::vector<AssetEntry>& entries, int64_t winners, int64_t shadowed, int64_t disabled,
                int64_t parse_errors) {
  out.append(title);
  out += " (winners=" + std::to_string(winners) + " shadowed=" + std::to_string(shadowed);
  if (disabled > 0) out += " disabled=" + std::to_string(disabled);
  if (parse_errors > 0) out += " errors=" + std::to_string(parse_errors);
  out += ")\n";
  for (const RootInfo& root : roots) {
    out += "  root " + root.path + " status=" + root.status;
    if (!root.scope.empty()) out += " scope=" + root.scope;
    out += "\n";
  }
  for (const AssetEntry& e : entries) {
    // An entry with a new status stays out of the list until it is named here.
    if (e.status != "winner" && e.status != "error") continue;
    out += "  - " + e.name + " [" + e.status + "] " + e.path + "\n";
  }
  out += "\n";
}

namespace {

// std::to_string would print a bool as 1 or 0.
const char* boolText(bool v) {
  return v ? "true" : "false";
}

}  // namespace

// Builds the text from the report alone and changes nothing in it. Values are printed as stored,
// with no masking or shortening here, so paths and error texts must be in display form before they
// get into the report. Optional fields are left out when empty.
std::string RenderText(const Report& r) {
  const Summary& s = r.summary;
  std::string out = "tarnwick doctor capabilities\n";
  out += "root: " + r.root + "  live: " + boolText(r.live) + "  schema: " + std::to_string(r.schema_version) + "\n\n";

  out += "Summary\n";
  // These numbers come from the stored summary, while most headings below count their lists
  // afresh. They agree only if buildSummary ran after the last change to the report.
  out += "  errors=" + std::to_string(s.errors) + " warnings=" + std::to_string(s.warnings) +
         " infos=" + std::to_string(s.infos) + "\n";
  out += "  instructions=" + std::to_string(s.instructions) + " skills=" + std::to_string(s.skills) +
         " commands=" + std::to_string(s.commands) + " hooks=" + std::to_string(s.hooks) +
         " plugins=" + std::to_string(s.plugins) + " mcp=" + std::to_string(s.mcp_servers) + "\n\n";

  out += "Issues (" + std::to_string(r.issues.size()) + ")\n";
  if (r.issues.empty()) out += "  (none)\n";
  // Printed in stored order; errors come first only because sortIssues has run.
  for (const Issue& i : r.issues) {
    out += "  [" + i.severity + "] " + i.code;
    if (!i.name.empty()) out += " " + i.name;
    out += ": " + i.message + "\n";
    if (!i.source.empty()) out += "    source: " + i.source + "\n";
    if (!i.remediation.empty()) out += "    fix: " + i.remediation + "\n";
  }
  out += "\n";

  out += "Instructions (" + std::to_string(r.instructions.docs.size()) + ")\n";
  for (const InstructionDoc& d : r.instructions.docs) {
    // The number shown is the document's own order field, not its position in this loop.
    out += "  " + std::to_string(d.order) + ". [" + d.scope + " depth=" + std::to_string(d.depth) + "] " + d.path;
    if (!d.directory.empty()) out += " (applies to " + d.directory + ")";
    out += "\n";
  }
  if (r.instructions.docs.empty()) out += "  (none)\n";
  out += "\n";

  // The counts are the collector's own counters and are not recounted from the entries.
  writeAsset(out, "Skills", r.skills.roots, r.skills.entries, r.skills.winners, r.skills.shadowed, r.skills.disabled,
             r.skills.parse_errors);
  writeAsset(out, "Commands", r.commands.roots, r.commands.entries, r.commands.winners, r.commands.shadowed,
             r.commands.disabled, r.commands.parse_errors);

  out += "Hooks (project_defines=" + std::string(boolText(r.hooks.project_defines_hooks)) +
         " entries=" + std::to_string(r.hooks.entries.size()) + ")\n";
  for (const HookSource& src : r.hooks.sources) {
    out += "  source [" + src.scope + "] " + src.path + " status=" + src.status +
           " hooks=" + std::to_string(src.hook_count) + "\n";
  }
  for (const HookEntry& h : r.hooks.entries) {
    // Quoted so that an empty match, or one with blanks in it, can still be seen on the line.
    out += "  - " + h.event + " scope=" + h.scope + " match=" + Quote(h.match) + " blocking=" + boolText(h.blocking) +
           "\n";
  }
  out += "\n";

  out += "Plugins (" + std::to_string(r.plugins.packages.size()) + ")\n";
  for (const PluginPackageInfo& p : r.plugins.packages) {
    out += "  - " + p.name + " enabled=" + boolText(p.enabled) + " status=" + p.status +
           " skills=" + std::to_string(p.skills) + " commands=" + std::to_string(p.commands) +
           " prompts=" + std::to_string(p.prompts) + " hooks=" + std::to_string(p.hooks) +
           " mcp=" + std::to_string(p.mcp_servers) + " themes=" + std::to_string(p.themes) + "\n";
    // Printed only for packages that declare a runtime process, so its absence is the normal case.
    if (p.runtime) out += "    runtime: FULL TRUST (declares a runtime process)\n";
    out += "    root: " + p.root + "\n";
  }
  if (r.plugins.packages.empty()) out += "  (none)\n";
  out += "\n";

  out += "MCP (" + std::to_string(r.mcp.servers.size()) + ")\n";
  for (const MCPServerInfo& m : r.mcp.servers) {
    out += "  - " + m.name + " transport=" + m.transport + " intent=" + m.start_intent + " source=" + m.source +
           " effective=" + boolText(m.effective);
    // Empty unless a runtime status was recorded for the server, so a purely static report can
    // leave this part out.
    if (!m.runtime_status.empty()) out += " runtime=" + m.runtime_status;
    // A count of zero is not printed, so the line by itself does not tell a server without tools
    // from one whose tools were not counted.
    if (m.tool_count > 0) out += " tools=" + std::to_string(m.tool_count);
    out += "\n";
    if (!m.source_path.empty()) out += "    source_path: " + m.source_path + "\n";
    // The elapsed time is shown only along with a stage; without one, its value is left out even
    // if it is set.
    if (!m.startup_stage.empty()) {
      out += "    startup: stage=" + m.startup_stage + " elapsed_ms=" + std::to_string(m.startup_elapsed_ms) + "\n";
    }
    if (!m.error.empty()) out += "    error: " + m.error + "\n";
    if (!m.stderr_text.empty()) out += "    stderr: " + m.stderr_text + "\n";
  }
  if (r.mcp.servers.empty()) out += "  (none)\n";
  return out;
}

}  // namespace tw::capdiag
