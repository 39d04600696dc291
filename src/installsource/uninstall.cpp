// Uninstall by name: whatever was installed under a name in the first scope
// that holds anything of that name (a skill file or folder, or a registered
// root holding such a skill, an MCP server entry, a plug-in package) is
// removed in one call, without a plan or an approval step.

#include <sys/stat.h>

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/expand.h"
#include "config/load.h"
#include "config/tables.h"
#include "installsource/internal.h"
#include "pluginpkg/installed.h"

namespace tw::installsource {
namespace {

// Uses lstat so that a link counts as present even when its target is gone, and can still be
// picked for removal. A failed lstat of any kind reads as absent.
bool existsNoFollow(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Folds a config type into one of three names: whatever normalizeTransport gives other than "sse"
// or "http", an empty result included, becomes "stdio".
std::string pluginTransport(std::string_view type) {
  const std::string t = normalizeTransport(type);
  if (t == "sse" || t == "http") return t;
  return "stdio";
}

}  // namespace

// The order matters, because executeUninstall stops at the first scope with a match: a project
// install shadows a global one of the same name. An explicit scope is searched alone, with no
// fallback, and a blank root leaves only "global".
std::vector<std::string> InstallSourceTool::uninstallSearchScopes(const Request& req) const {
  if (req.scope_explicit && !req.scope.empty()) return {req.scope};
  if (!TrimSpace(root_).empty()) return {"project", "global"};
  return {"global"};
}

// Tries the single-file form first, so "x.md" wins over "x/SKILL.md" when both exist. For the
// folder form the result is the folder itself, not the SKILL.md in it. The name is joined into the
// path unchecked, so callers must test it with IsValidSkillName beforehand. Every scope other than
// "global" is looked up under root_.
std::optional<std::string> InstallSourceTool::resolveSkillPath(const std::string& name,
                                                               const std::string& scope) const {
  std::string dir;
  if (scope == "global") {
    if (tarnwick_home_.empty()) return std::nullopt;
    dir = JoinPath(tarnwick_home_, "skills");
  } else {
    dir = JoinPath(root_, ".tarnwick", "skills");
  }
  const std::string file = JoinPath(dir, name + ".md");
  if (existsNoFollow(file)) return file;
  if (existsNoFollow(JoinPath(dir, name, "SKILL.md"))) return JoinPath(dir, name);
  return std::nullopt;
}

// Only collects; removal happens later in executeUninstall. One name can match several kinds at
// once, and each kind adds at most one action: two at most in a project scope, three in the global
// one.
std::vector<Action> InstallSourceTool::uninstallActionsForScope(const std::string& name,
                                                                const std::string& scope) const {
  std::vector<Action> out;
  const std::string cfg_path = configPath(scope);
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(cfg_path);
  // Gates the skill lookup alone. MCP entries and plug-in packages are matched by plain string
  // comparison and need no valid skill name.
  if (config::IsValidSkillName(name)) {
    if (std::optional<std::string> target = resolveSkillPath(name, scope)) {
      Action a;
      a.kind = "skill";
      a.action = "remove_skill";
      a.risk_level = "low";
      a.name = name;
      a.target = *target;
      a.config_path = cfg_path;
      a.scope = scope;
      out.push_back(std::move(a));
    } else {
      // Registered roots are searched only when the skill has no file or folder of its own in this
      // scope, as dropping a root also affects its other skills.
      for (const std::string& raw : cfg->skills.paths) {
        const std::string root = resolvePath(config::ExpandVars(raw));
        auto found = scanSkillRoot(root, false);
        // A root that cannot be scanned is passed over, so one bad entry does not hide a match in
        // a later one.
        if (!found.ok()) continue;
        std::vector<std::string> names;
        bool match = false;
        for (const SkillCandidate& c : *found) {
          names.push_back(c.Name);
          if (c.Name == name) match = true;
        }
        if (!match) continue;
        std::sort(names.begin(), names.end());
        Action a;
        a.kind = "skill";
        a.action = "remove_skill_root";
        a.risk_level = "medium";
        a.risk_reasons = {
            "removes a registered skill root from [skills].paths and may hide every skill in that folder"};
        a.name = name;
        // Keeps the entry as the config spells it, with variables unexpanded, not the resolved
        // folder.
        a.target = raw;
        a.config_path = cfg_path;
        a.scope = scope;
        // Must be read before names is moved from on the next line.
        a.skill_count = static_cast<int64_t>(names.size());
        a.skills = std::move(names);
        out.push_back(std::move(a));
        break;
      }
    }
  }
  for (const config::PluginEntry& e : cfg->plugins) {
    if (e.name != name) continue;
    Action a;
    a.kind = "mcp";
    a.action = "remove_mcp_server";
    a.risk_level = "medium";
    a.risk_reasons = {"disconnects a running server and drops its tools from the active session"};
    a.name = e.name;
    a.target = e.url;
    a.config_path = cfg_path;
    a.scope = scope;
    a.transport = pluginTransport(e.type);
    out.push_back(std::move(a));
    break;
  }
  // Packages are looked up in the global scope alone. If their state cannot be loaded, no plug-in
  // action is added and the skill and MCP matches still stand.
  if (scope == "global") {
    if (auto state = pluginpkg::LoadState(tarnwick_home_); state.ok()) {
      for (const pluginpkg::InstalledPlugin& row : state->plugins) {
        if (row.name != name) continue;
        Action a;
        a.kind = "plugin";
        a.action = "remove_plugin_package";
        a.risk_level = "medium";
        a.risk_reasons = {"removes a plugin package and disables its skills, hooks, and MCP servers"};
        a.name = row.name;
        a.target = pluginpkg::ResolveRoot(tarnwick_home_, row.root);
        a.config_path = pluginpkg::StatePath(tarnwick_home_);
        a.scope = "global";
        a.manifest_kind = row.manifest_kind;
        a.version = row.version;
        out.push_back(std::move(a));
        break;
      }
    }
  }
  return out;
}

// Runs the matches in the order they were collected. A failure is recorded on its own action and
// the rest still run, so the outcome can be partial.
std::string InstallSourceTool::executeUninstall(const Request& req) const {
  const std::vector<std::string> scopes = uninstallSearchScopes(req);
  std::vector<Action> actions;
  for (const std::string& scope : scopes) {
    actions = uninstallActionsForScope(req.name, scope);
    if (!actions.empty()) break;
  }
  Response resp;
  resp.op = req.op;
  resp.source = req.source;
  resp.name = req.name;
  if (actions.empty()) {
    resp.status = "blocked";
    resp.scope = Join(scopes, "/");
    resp.next = "No installed skill or MCP server matched that name in the chosen scope.";
    auto text = json::Marshal(resp);
    return text.ok() ? *text : std::string();
  }
  size_t done = 0;
  for (Action& a : actions) {
    // A fresh copy for each action keeps changes made to one request from reaching the next.
    Request copy = req;
    if (Error err = apply(Background(), a, copy)) {
      a.status = "failed";
      a.error = err.Message();
      a.next = "Inspect the error, then retry op=uninstall.";
    } else {
      a.status = "done";
      ++done;
    }
  }
  resp.ok = done == actions.size();
  // With two actions, two successes give "done", one gives "partial" and none gives "failed". The
  // list is not empty here, so zero successes cannot pass for "done".
  resp.status = done == actions.size() ? "done" : done == 0 ? "failed" : "partial";
  resp.applied = true;
  resp.kind = summarizeKind(actions);
  resp.kinds = kindCounts(actions);
  resp.scope = commonActionScope(actions);
  resp.actions = publicActions(actions);
  if (resp.status == "done") resp.next = "Removed.";
  auto text = json::Marshal(resp);
  return text.ok() ? *text : std::string();
}

}  // namespace tw::installsource
