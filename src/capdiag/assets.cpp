// The workspace asset collectors: instruction documents, skills, custom
// commands, hooks and plug-in packages. Each asks the owning package for its
// diagnostic view and turns it into report records and issues; none decides
// precedence itself.

#include <sys/stat.h>
#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "capdiag/capdiag.h"
#include "capdiag/internal.h"
#include "command/command.h"
#include "config/config.h"
#include "config/plugin_packages.h"
#include "hook/command.h"
#include "hook/inspect.h"
#include "hook/matcher.h"
#include "hook/settings.h"
#include "instruction/instruction.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"
#include "skill/inspect.h"
#include "skill/store.h"

namespace tw::capdiag {

using internal::MakeIssue;

// Copies the resolved documents in the order the resolver gives them and numbers them from 1, so
// order records their position in that sequence. Diagnostics become issues and do not remove a
// document from the list.
InstructionsResult collectInstructions(std::string_view root, std::string_view home, std::string_view data_home,
                                       const PathFormatter& fmt) {
  InstructionsResult out;
  // The user's own documents live in the data home, as a session reads them.
  const instruction::Resolution res = instruction::internal::ResolveWithHome("", root, data_home, home);
  int order = 0;
  for (const instruction::Document& d : res.documents) {
    InstructionDoc doc;
    doc.path = fmt(d.path);
    doc.scope = d.scope;
    doc.directory = fmt(d.directory);
    doc.depth = d.depth;
    doc.order = ++order;
    out.docs.push_back(std::move(doc));
  }
  for (const instruction::Diagnostic& d : res.diagnostics) {
    // Some diagnostics carry no source path; the diagnostic's own path is then used, so that the
    // issue still points somewhere.
    const std::string& src = d.source_path.empty() ? d.path : d.source_path;
    out.issues.push_back(MakeIssue("instruction." + d.code, "", fmt(src), "", sanitizeErrText(d.message)));
  }
  return out;
}

// Returns the store along with the report, so the caller can go on using the one that was
// inspected. The three counters cover winners, disabled and shadowed candidates; a candidate with
// another status is listed but not counted.
SkillsResult collectSkills(std::string_view root, std::string_view home, std::string_view data_home,
                           const config::Config* cfg, const PathFormatter& fmt) {
  SkillsResult out;
  out.store = skill::DiagnosticStore(root, home, data_home, cfg);
  // Without a store there is nothing to inspect; the result is an empty report with no issue, and
  // the caller finds a null store in it.
  if (!out.store) return out;
  const skill::Inspection in = out.store->Inspect();
  for (const skill::Root& r : in.Roots) out.report.roots.push_back(RootInfo{fmt(r.Dir), r.Scope, r.Status});
  for (const skill::Candidate& c : in.Candidates) {
    AssetEntry e;
    e.name = c.Name;
    e.description = c.Description;
    e.scope = c.Scope;
    e.path = fmt(c.Path);
    e.status = c.Status;
    e.winner_path = fmt(c.WinnerPath);
    e.run_as = c.RunAs;
    if (c.Status == skill::kCandidateWinner) {
      ++out.report.winners;
      // A description made of spaces counts as missing. This is raised for winners alone, since
      // the other candidates already get an issue for their status.
      if (TrimSpace(c.Description).empty())
        out.issues.push_back(MakeIssue("skill.missing_description", c.Name, e.path));
    } else if (c.Status == skill::kCandidateDisabled) {
      ++out.report.disabled;
      out.issues.push_back(MakeIssue("skill.disabled", c.Name, e.path));
    } else if (c.Status == skill::kCandidateShadowed) {
      ++out.report.shadowed;
      out.issues.push_back(MakeIssue("skill.shadowed", c.Name, e.path, e.winner_path));
    }
    // The entry is moved away here, so issues that use its paths have to be built before this
    // point.
    out.report.entries.push_back(std::move(e));
  }
  return out;
}

// Lists every candidate, including those that lost or could not be read, and counts each by
// status. Scope stays empty because the command roots carry none here.
AssetResult collectCommands(std::string_view root, const PathFormatter& fmt) {
  AssetResult out;
  const command::InspectResult in = command::Inspect(config::CommandDirsForRoot(root));
  for (const command::RootInfo& r : in.roots) out.report.roots.push_back(RootInfo{fmt(r.Dir), "", r.Status});
  for (const command::Candidate& c : in.candidates) {
    AssetEntry e;
    e.name = c.Name;
    e.description = c.Description;
    e.path = fmt(c.Path);
    e.status = std::string(command::CandidateStatusName(c.Status));
    e.winner_path = fmt(c.WinnerPath);
    e.error = sanitizeErrText(c.Error);
    // There is no default branch, so a compiler with switch warnings enabled can point here when a
    // status is added. An unhandled status would still be listed, but not counted.
    switch (c.Status) {
      case command::CandidateStatus::kWinner:
        ++out.report.winners;
        break;
      case command::CandidateStatus::kShadowed:
        ++out.report.shadowed;
        out.issues.push_back(MakeIssue("command.shadowed", c.Name, e.path, e.winner_path));
        break;
      case command::CandidateStatus::kError:
        ++out.report.parse_errors;
        out.issues.push_back(MakeIssue("command.read_failed", c.Name, e.path));
        break;
    }
    out.report.entries.push_back(std::move(e));
  }
  return out;
}

namespace {

// For these events the match pattern is checked as a matcher. Patterns on other events are
// reported as they stand and raise no matcher issue.
bool matcherSelectsTools(std::string_view event) {
  return event == hook::kPreToolUse || event == hook::kPostToolUse || event == hook::kPostToolUseFailure ||
         event == hook::kPermissionRequest;
}

}  // namespace

// The issue of a failed hook runtime check, present only with an error.
std::optional<Issue> hookRuntimeIssue(const Error& err, const PathFormatter& fmt, const hook::Entry& entry) {
  if (!err) return std::nullopt;
  return MakeIssue("hook.shell_unavailable", entry.event, fmt(entry.source), "", sanitizeErr(err));
}

// Reports the settings sources first and then the hooks found in them. The checks on a hook are
// independent, so one hook can raise several issues and still appears in the entries.
HooksResult collectHooks(std::string_view root, std::string_view home, std::string_view data_home,
                         const config::Config* cfg, const PathFormatter& fmt) {
  HooksResult out;
  hook::LoadOptions lo;
  lo.project_root = std::string(root);
  lo.home_dir = std::string(home);
  lo.data_home = std::string(data_home);
  const hook::HookInspection in = hook::Inspect(lo);
  // The shell a hook needs is checked on Windows only (a hook that needs
  // bash against a usable bash); on this platform every entry passes, so no
  // runtime check runs here.
  if (cfg) (void)hook::RuntimeOptionsForShell(cfg->tools.shell.prefer, cfg->tools.shell.path);
  for (const hook::SourceStatus& s : in.sources) {
    HookSource src;
    src.scope = s.scope;
    src.path = fmt(s.path);
    src.status = s.status;
    src.hook_count = s.hook_count;
    src.parse_error = sanitizeErrText(s.parse_error);
    // A malformed source is still listed, with its parse error, so the reader can see which file
    // contributed no usable settings.
    if (s.status == "malformed") out.issues.push_back(MakeIssue("hook.malformed_settings", "", src.path));
    out.report.sources.push_back(std::move(src));
  }
  for (const hook::Entry& e : in.entries) {
    HookEntry h;
    h.event = e.event;
    h.match = e.match;
    // The command goes through redaction before it enters the report; the raw text is used below
    // only to see whether it is blank.
    h.command = redactCommandDisplay(e.command, root, home, data_home);
    h.context_file = fmt(e.context_file);
    h.description = e.description;
    h.timeout_ms = e.timeout;
    h.scope = e.scope;
    h.source = fmt(e.source);
    h.blocking = hook::IsBlocking(e.event);
    const bool no_command = TrimSpace(e.command).empty();
    const bool no_context = TrimSpace(e.context_file).empty();
    // A hook needs a command or a context file. With both blank, this issue is raised and the file
    // check below is skipped; with an unusable file, the other issue is raised even if a command
    // exists.
    if (no_command && no_context) out.issues.push_back(MakeIssue("hook.missing_command", e.event, h.source));
    // Tests the raw path, because h.context_file has been formatted for display and may not name a
    // file that can be opened.
    if (!no_context && !hook::ContextFileUsable(e.context_file)) {
      out.issues.push_back(MakeIssue("hook.missing_context_file", e.event, h.context_file));
    }
    if (matcherSelectsTools(e.event)) {
      // An empty message means that the matcher is valid.
      if (std::string msg = hook::ValidateMatcher(e.match); !msg.empty()) {
        out.issues.push_back(MakeIssue("hook.invalid_matcher", e.event, h.source, "", sanitizeErrText(msg)));
      }
    }
    if (!hook::IsKnownEvent(e.event)) out.issues.push_back(MakeIssue("hook.unknown_event", e.event, h.source));
    out.report.entries.push_back(std::move(h));
  }
  out.report.project_defines_hooks = in.project_defines;
  return out;
}

// Goes from the saved plug-in state to each package's directory and then to its manifest. A
// package that fails at one step is reported with the status of that step and keeps its place in
// the list.
PluginsResult collectPlugins(std::string_view data_home, const PathFormatter& fmt) {
  PluginsResult out;
  // A blank data home gives an empty report and no issue, since there is no state file to look
  // for.
  if (TrimSpace(data_home).empty()) return out;
  out.report.state_path = fmt(pluginpkg::StatePath(data_home));
  Result<pluginpkg::State> state = pluginpkg::LoadState(data_home);
  if (!state.ok()) {
    // The state path was set before loading, so the report still says which file could not be
    // read.
    out.issues.push_back(MakeIssue("plugin.state_read_failed", "", out.report.state_path));
    return out;
  }
  std::vector<pluginpkg::InstalledPlugin> rows = state->plugins;
  // Works on a copy, and the stable sort leaves rows with equal names in the order the state file
  // had them, which keeps the report the same from run to run.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const pluginpkg::InstalledPlugin& row : rows) {
    PluginPackageInfo info;
    info.status = "ok";
    info.name = row.name;
    info.enabled = row.enabled;
    info.version = row.version;
    info.manifest_kind = row.manifest_kind;
    const std::string dir = pluginpkg::ResolveRoot(data_home, row.root);
    info.root = fmt(dir);
    struct stat st{};
    // stat follows symbolic links, so a link to a directory is accepted. A path that cannot be
    // examined and a path to a plain file both end up as missing_root.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      info.status = "missing_root";
      out.issues.push_back(MakeIssue("plugin.missing_root", row.name, info.root));
      out.report.packages.push_back(std::move(info));
      continue;
    }
    Result<pluginpkg::ParsedPackage> parsed = pluginpkg::ParseDir(dir);
    if (!parsed.ok()) {
      info.status = "invalid_manifest";
      out.issues.push_back(MakeIssue("plugin.invalid_manifest", row.name, info.root, sanitizeErr(parsed.error())));
      out.report.packages.push_back(std::move(info));
      continue;
    }
    const pluginpkg::Package& pkg = parsed->package;
    const pluginpkg::CapabilityCounts counts = pkg.CapabilityCounts();
    info.skills = counts.skills;
    info.commands = counts.commands;
    info.hooks = counts.hooks;
    info.mcp_servers = counts.mcp_servers;
    info.prompts = pkg.PromptCount();
    info.themes = pkg.ThemeCount();
    info.runtime = pkg.manifest.runtime.has_value();
    // The kind recorded at installation takes precedence; the parsed one only fills a gap.
    if (info.manifest_kind.empty()) info.manifest_kind = pkg.manifest_kind;
    for (const std::string& w : parsed->warnings) {
      const std::string clean = sanitizeErrText(w);
      info.warnings.push_back(clean);
      out.issues.push_back(MakeIssue("plugin.compatibility", row.name, info.root, "", clean));
    }
    // Set last, so a disabled package with a missing root or a bad manifest shows that fault
    // instead. Disabled packages are still parsed, and their counts and warnings are reported.
    if (!row.enabled) info.status = "disabled";
    out.report.packages.push_back(std::move(info));
  }
  return out;
}

}  // namespace tw::capdiag
