/*
 * Builds a report of hook sources and the entries they declare, adding to one HookInspection
 * passed by reference. Inspect drives it in three stages: the project's settings file, the
 * installed packages, then the data home's settings file. A settings file is read twice, once to
 * classify it and once to list its entries, so a file that does not decode still leaves a source
 * row while adding no entries. The stage order matters, because the approval mark goes on whatever
 * entries exist when it is applied.
 */
#include "hook/inspect.h"

#include "base/path.h"
#include "base/strings.h"
#include "hook/approval.h"
#include "hook/plugin.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"
#include "textenc/textenc.h"

namespace tw::hook {

namespace {

Entry entryOf(const HookConfig& h, std::string_view event, std::string_view scope, std::string_view source) {
  Entry e;
  e.event = std::string(event);
  e.match = h.match;
  e.command = h.command;
  e.context_file = h.context_file;
  e.description = h.description;
  e.timeout = h.timeout;
  e.scope = std::string(scope);
  e.source = std::string(source);
  e.runtime_config = h;
  return e;
}

}  // namespace

// Each failure returns early with its own status, and hook_count stays 0. A blank path counts as
// missing without a read being tried.
SourceStatus inspectSettingsFile(std::string_view path, std::string_view scope) {
  SourceStatus s;
  s.scope = std::string(scope);
  s.path = std::string(path);
  if (TrimSpace(path).empty()) {
    s.status = "missing";
    return s;
  }
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) {
    if (Is(text.error(), kErrNotExist)) {
      s.status = "missing";
    } else {
      s.status = "unreadable";
      s.parse_error = text.error().Message();
    }
    return s;
  }
  Result<Settings> doc = DecodeSettings(*text);
  if (!doc.ok()) {
    s.status = "malformed";
    s.parse_error = doc.error().Message();
    return s;
  }
  // Counts unknown events and blank commands too: one OnSave hook and two PreToolUse hooks give 3.
  for (const auto& [event, list] : doc->hooks) s.hook_count += static_cast<int64_t>(list.size());
  s.status = s.hook_count > 0 ? "ok" : "empty";
  return s;
}

// Known events come first, in the order of KnownEvents, then the rest in the table's own order, so
// an OnSave entry follows a PreToolUse one wherever the file puts it.
void appendInspectEntries(HookInspection& result, const Settings& settings, std::string_view scope,
                          std::string_view source) {
  for (const std::string& event : KnownEvents()) {
    auto it = settings.hooks.find(event);
    if (it == settings.hooks.end()) continue;
    for (const HookConfig& h : it->second) result.entries.push_back(entryOf(h, event, scope, source));
  }
  for (const auto& [event, list] : settings.hooks) {
    if (IsKnownEvent(event)) continue;
    for (const HookConfig& h : list) result.entries.push_back(entryOf(h, event, scope, source));
  }
}

void appendPluginInspect(HookInspection& result, std::string_view data_home) {
  if (TrimSpace(data_home).empty()) return;
  for (const pluginpkg::InstalledPackage& ip : pluginpkg::LoadInstalled(data_home).packages) {
    const pluginpkg::Package& pkg = ip.package;
    const std::string manifest = pluginpkg::ManifestPath(pkg.root, pkg.manifest_kind);
    int64_t count = 0;
    for (const auto& [event, hooks] : pkg.manifest.hooks) {
      for (const pluginpkg::Hook& ph : hooks) {
        HookConfig exec = pluginHookExecutionConfig(pkg.root, ph);
        std::string context = expandPluginRoot(ph.context_file, pkg.root);
        // An empty context file must stay empty; joined to the root it would name the package
        // directory itself.
        if (!context.empty()) context = IsAbs(context) ? CleanPath(context) : JoinPath(pkg.root, context);
        Entry e;
        e.event = event;
        e.match = ph.match;
        e.command = exec.command;
        e.context_file = context;
        e.description = ph.description;
        e.timeout = ph.timeout;
        e.scope = std::string(kScopePlugin);
        e.source = manifest;
        // The move has to come after command was copied out of exec above.
        e.runtime_config = std::move(exec);
        result.entries.push_back(std::move(e));
        ++count;
      }
    }
    // Added even when the package has no hooks, so that it shows up as empty.
    SourceStatus s;
    s.scope = std::string(kScopePlugin);
    s.path = manifest;
    s.status = count > 0 ? "ok" : "empty";
    s.hook_count = count;
    result.sources.push_back(std::move(s));
  }
}

HookInspection Inspect(const LoadOptions& options) {
  HookInspection result;
  result.project_defines = !options.project_root.empty() && ProjectDefinesHooks(options.project_root);
  if (!options.project_root.empty()) {
    const std::string path = ProjectSettingsPath(options.project_root);
    result.sources.push_back(inspectSettingsFile(path, kScopeProject));
    if (std::optional<Settings> doc = readSettings(path)) appendInspectEntries(result, *doc, kScopeProject, path);
    // The caller may skip the project when loading, but inspection covers it regardless, so the
    // question is put with the flag cleared in a copy.
    LoadOptions pending = options;
    pending.skip_project = false;
    if (PendingProjectHooks(pending)) {
      // Only project entries exist at this point; run later, this would mark plug-in and global
      // ones as well.
      for (Entry& e : result.entries) e.issues.emplace_back(kIssueAwaitingApproval);
    }
  }
  const std::string home = tarnwickHomeForOptions(options);
  appendPluginInspect(result, home);
  if (!home.empty()) {
    const std::string path = JoinPath(home, "settings.json");
    result.sources.push_back(inspectSettingsFile(path, kScopeGlobal));
    if (std::optional<Settings> doc = readSettings(path)) appendInspectEntries(result, *doc, kScopeGlobal, path);
  }
  return result;
}

}  // namespace tw::hook
