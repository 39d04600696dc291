/*
 * Merges installed packages into a workspace's Config and collects the directories that hold
 * commands. mergeInstalledPluginPackages loads the packages, orders them by name, registers their
 * skill and agent roots, and builds a PluginEntry for each manifest server with its path variables
 * filled in. The owner tables in Config record which package supplied what; the merge reads them
 * to tell a clash between packages from a clash with the configuration, and the Config getters
 * answer from them later. CommandRootsForRoot works without a Config and loads the installed
 * packages itself.
 */
#include "config/plugin_packages.h"

#include <algorithm>
#include <tuple>

#include "base/path.h"
#include "base/strings.h"
#include "config/edits.h"
#include "config/expand.h"
#include "config/internal.h"
#include "config/paths.h"
#include "extension/protocol/model_ref.h"
#include "pluginpkg/installed.h"

namespace tw::config {
namespace {

std::vector<std::string> WorkspaceValues(std::string_view pkg_root, std::string_view ws,
                                         const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(pluginPackageWorkspaceValue(pkg_root, ws, s));
  return out;
}

StringMap WorkspaceMap(std::string_view pkg_root, std::string_view ws, const StringMap& table) {
  StringMap out;
  for (const auto& [k, v] : table) out[k] = pluginPackageWorkspaceValue(pkg_root, ws, v);
  return out;
}

StringMap pluginPackageEnv(std::string_view pkg_root, std::string_view ws, const StringMap& table,
                           const pluginpkg::InstalledPlugin& installed) {
  StringMap env = WorkspaceMap(pkg_root, ws, table);
  // The identity variables are written after the manifest's table has been copied, so a manifest
  // that sets TARNWICK_PLUGIN_NAME itself has its value replaced by the installed name.
  env["TARNWICK_PLUGIN_ROOT"] = std::string(pkg_root);
  env["TARNWICK_PLUGIN_NAME"] = installed.name;
  env["CLAUDE_PLUGIN_ROOT"] = std::string(pkg_root);
  env["CLAUDE_PROJECT_DIR"] = std::string(ws);
  env["TARNWICK_WORKSPACE_ROOT"] = std::string(ws);
  if (!installed.version.empty()) env["TARNWICK_PLUGIN_VERSION"] = installed.version;
  return env;
}

std::vector<command::Root> pluginPackageCommandRoots() {
  std::vector<command::Root> out;
  const std::string home = tarnwickHomeDir();
  if (TrimSpace(home).empty()) return out;
  for (const pluginpkg::InstalledPackage& pkg : pluginpkg::LoadInstalled(home).packages) {
    // The third field is the boundary of the root: a package's command directory is bounded by the
    // package root, not by the directory itself.
    for (const std::string& dir : pkg.package.CommandRoots())
      out.push_back(command::Root{dir, pkg.installed.name, pkg.package.root});
  }
  return out;
}

void AddOwner(std::map<std::string, std::vector<std::string>>& table, const std::string& dir,
              std::string_view package) {
  std::vector<std::string>& owners = table[dir];
  // Owners stay in the order they were added, and a package that registers the same directory
  // twice is listed once.
  if (std::find(owners.begin(), owners.end(), package) == owners.end()) owners.emplace_back(package);
}

}  // namespace

std::string expandPluginPathVar(std::string_view text, std::string_view token, std::string_view value) {
  return ReplaceAll(text, token, value);
}

std::string pluginPackageValue(std::string_view pkg_root, std::string_view text) {
  std::string out = expandPluginPathVar(text, "${CLAUDE_PLUGIN_ROOT}", pkg_root);
  // The bare form has no word boundary: with root "/p", "$CLAUDE_PLUGIN_ROOTS" becomes "/pS". The
  // braced form is not touched here, because its "{" follows the "$".
  return expandPluginPathVar(out, "$CLAUDE_PLUGIN_ROOT", pkg_root);
}

std::string pluginPackageWorkspaceValue(std::string_view pkg_root, std::string_view ws, std::string_view text) {
  std::string out = pluginPackageValue(pkg_root, text);
  out = expandPluginPathVar(out, "${CLAUDE_PROJECT_DIR}", ws);
  return expandPluginPathVar(out, "$CLAUDE_PROJECT_DIR", ws);
}

std::string pluginPackageCommand(std::string_view pkg_root, std::string_view command) {
  std::string cmd = pluginPackageValue(pkg_root, TrimSpace(command));
  // An empty command stays empty instead of turning into the package root, which matters for
  // servers that have just a URL. Expansion comes before this test, so
  // "${CLAUDE_PLUGIN_ROOT}/bin/server" is already absolute and is not joined a second time.
  if (cmd.empty() || HasPrefix(cmd, "/")) return cmd;
  return JoinPath(pkg_root, cmd);
}

bool pluginPackageEntriesEqual(const PluginEntry& a_in, const PluginEntry& b_in) {
  PluginEntry a = a_in;
  PluginEntry b = b_in;
  // These variables differ between packages even when the servers are the same, so they are erased
  // from copies before comparing. The workspace variables can stay, since both entries were built
  // for one workspace.
  for (const char* key :
       {"TARNWICK_PLUGIN_ROOT", "TARNWICK_PLUGIN_NAME", "TARNWICK_PLUGIN_VERSION", "CLAUDE_PLUGIN_ROOT"}) {
    a.env.erase(key);
    b.env.erase(key);
  }
  auto fields = [](const PluginEntry& e) {
    // The tie holds references into the copies above. A field added to PluginEntry has to be
    // listed here too, or two entries that differ in it will count as equal.
    return std::tie(e.name, e.type, e.command, e.args, e.env, e.url, e.headers, e.startup_timeout_seconds,
                    e.call_timeout_seconds, e.tool_timeout_seconds, e.concurrency, e.auto_start, e.source);
  };
  return fields(a) == fields(b);
}

bool stringSliceContainsPath(const std::vector<std::string>& list, std::string_view path) {
  const std::string want = CanonicalSkillPath(path);
  // Listed paths may hold variables and are expanded first; both sides are then compared in
  // canonical form, so "/p/./skills/" matches "/p/skills".
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return CanonicalSkillPath(ExpandVars(e)) == want; });
}

void Config::addPluginSkillRoot(std::string_view dir, std::string_view package, bool agent) {
  // The path is added only when no listed path means the same directory, but ownership is recorded
  // either way. The owner tables use the canonical path as key, so a lookup must use that form as
  // well.
  if (!stringSliceContainsPath(skills.paths, dir)) skills.paths.emplace_back(dir);
  const std::string canonical = CanonicalSkillPath(dir);
  AddOwner(plugin_package_skill_owners, canonical, package);
  if (agent) AddOwner(plugin_package_agent_owners, canonical, package);
}

std::optional<std::string> Config::PluginPackageOwner(std::string_view server) const {
  auto it = plugin_package_owners.find(std::string(TrimSpace(server)));
  if (it == plugin_package_owners.end()) return std::nullopt;
  return it->second;
}

std::optional<std::map<std::string, std::vector<std::string>>> Config::PluginPackageSkillOwners() const {
  if (plugin_package_skill_owners.empty()) return std::nullopt;
  return plugin_package_skill_owners;
}

std::optional<std::map<std::string, std::vector<std::string>>> Config::PluginPackageAgentOwners() const {
  if (plugin_package_agent_owners.empty()) return std::nullopt;
  return plugin_package_agent_owners;
}

bool Config::RemovePluginModelRefs(std::string_view raw) {
  const std::string package(TrimSpace(raw));
  // A blank name stops here, before it could be compared with the owner of a reference.
  if (package.empty()) return false;
  const std::string fallback = providerRemovalFallback("");
  return retargetModelRefs(
      [&](std::string_view ref) { return extension::protocol::PluginRefOwner(TrimSpace(ref)) == package; }, fallback);
}

std::vector<std::string> mergeInstalledPluginPackages(Config& cfg, std::string_view ws) {
  const std::string home = tarnwickHomeDir();
  if (TrimSpace(home).empty()) return {};
  pluginpkg::LoadResult loaded = pluginpkg::LoadInstalled(home);
  std::vector<std::string> warnings = std::move(loaded.warnings);
  // The first package to define a server name keeps it, so sorting makes the winner independent of
  // load order: if "b" and "a" both define "rel", "a" gets it and "b" gets the warning.
  std::stable_sort(loaded.packages.begin(), loaded.packages.end(),
                   [](const pluginpkg::InstalledPackage& a, const pluginpkg::InstalledPackage& b) {
                     return a.installed.name < b.installed.name;
                   });
  for (const pluginpkg::InstalledPackage& pkg : loaded.packages) {
    const std::string& name = pkg.installed.name;
    const std::string& root = pkg.package.root;
    for (const std::string& w : pkg.warnings) warnings.push_back(name + ": " + w);
    for (const std::string& dir : pkg.package.SkillRoots()) cfg.addPluginSkillRoot(dir, name, false);
    for (const std::string& dir : pkg.package.AgentRoots()) cfg.addPluginSkillRoot(dir, name, true);
    for (const auto& [server_name, server] : pkg.package.manifest.mcp_servers) {
      PluginEntry e;
      e.name = server_name;
      e.type = server.type;
      // Workspace variables are filled in before the join is decided, so a command under an
      // absolute ${CLAUDE_PROJECT_DIR} stays in the workspace instead of being put below the
      // package root.
      e.command = pluginPackageCommand(root, pluginPackageWorkspaceValue(root, ws, server.command));
      if (server.args) e.args = WorkspaceValues(root, ws, *server.args);
      // A server without an env table still gets the identity variables, hence the empty map.
      e.env = pluginPackageEnv(root, ws, server.env.value_or(StringMap{}), pkg.installed);
      e.url = pluginPackageWorkspaceValue(root, ws, TrimSpace(server.url));
      if (server.headers) e.headers = WorkspaceMap(root, ws, *server.headers);
      e.auto_start = server.auto_start;
      e.source = std::string(kSourcePluginPackage);

      auto existing = std::find_if(cfg.plugins.begin(), cfg.plugins.end(),
                                   [&](const PluginEntry& p) { return p.name == server_name; });
      if (existing == cfg.plugins.end()) {
        cfg.plugins.push_back(std::move(e));
        // The entry has been moved from by now, so the owner is stored under server_name and not
        // e.name.
        cfg.plugin_package_owners[server_name] = name;
        continue;
      }
      auto owner = cfg.plugin_package_owners.find(server_name);
      // An owner means that the existing entry came from a package. An equal entry is dropped
      // silently and the first package stays the owner; a different one is dropped with a warning.
      if (owner != cfg.plugin_package_owners.end()) {
        if (!pluginPackageEntriesEqual(*existing, e)) {
          warnings.push_back(Sprintf("%s: plugin MCP server %q conflicts with package %s and was skipped", name,
                                     server_name, owner->second));
        }
        continue;
      }
      // No owner is recorded for this name, so the entry was in the configuration before the
      // merge.
      warnings.push_back(
          Sprintf("%s: plugin MCP server %q skipped because config already defines that name", name, server_name));
    }
  }
  return warnings;
}

std::vector<command::Root> CommandRootsForRoot(std::string_view raw_root) {
  const std::string root = (raw_root.empty() || raw_root == ".") ? "." : CleanPath(raw_root);
  std::vector<command::Root> out;
  for (command::Root& r : pluginPackageCommandRoots()) {
    if (r.path.empty()) continue;
    const bool dup = std::any_of(out.begin(), out.end(), [&](const command::Root& o) {
      // Duplicates are dropped only within one package; two packages that name the same directory
      // both keep their root.
      return o.plugin == r.plugin && samePath(o.path, r.path);
    });
    if (!dup) out.push_back(std::move(r));
  }
  auto add = [&out](const std::string& path) {
    if (path.empty()) return;
    // Only roots without a plug-in are compared, so a package that lists the same directory does
    // not keep the user's or the workspace's root out.
    const bool dup = std::any_of(out.begin(), out.end(),
                                 [&](const command::Root& o) { return o.plugin.empty() && samePath(o.path, path); });
    if (!dup) out.push_back(command::Root{path, ""});
  };
  const std::string user_home = userHomeDir();
  if (!user_home.empty()) {
    for (const std::string& d : conventionSubdirsAsc(user_home, "commands")) add(d);
  }
  const std::string home = tarnwickHomeDir();
  if (!home.empty()) add(JoinPath(home, "commands"));
  const std::string state = userSupportDir();
  if (!state.empty() && !samePath(state, home)) add(JoinPath(state, "commands"));
  // The project's folders come with the workspace (a cloned repository):
  // each is read without a link taking it outside.
  for (const std::string& d : conventionSubdirsAsc(root, "commands")) {
    add(d);
    // add() may have skipped d as a duplicate, and the last root would then be another one. The
    // check keeps the boundary from landing on that root.
    if (!out.empty() && out.back().plugin.empty() && out.back().path == d) out.back().boundary = d;
  }
  return out;
}

std::vector<std::string> CommandDirsForRoot(std::string_view root) {
  std::vector<std::string> out;
  for (const command::Root& r : CommandRootsForRoot(root)) out.push_back(r.path);
  return out;
}

}  // namespace tw::config
