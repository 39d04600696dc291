// Installing and removing plug-in packages: the approved commit is checked
// out again before anything is placed, a copy is staged in a hidden install
// folder beside the install root and put in place with one rename (a new
// one never replaces anything, a replacement swaps places with the old
// entry), a link replaces the old entry only once it exists, and the
// installed list is written last. A kill leaves the old entry or the new
// one whole and at most a hidden install folder, which the next install
// takes away.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "installsource/internal.h"
#include "pluginpkg/installed.h"

namespace tw::installsource {
namespace {

bool entryExists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ErrnoError("mkdir", dir, ec.value());
  return {};
}

void removeAllQuiet(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

int countsTotal(const pluginpkg::Package& pkg) {
  const pluginpkg::CapabilityCounts c = pkg.CapabilityCounts();
  return c.skills + c.commands + c.hooks + c.mcp_servers + pkg.AgentCount();
}

}  // namespace

Error InstallSourceTool::installCopiedPlugin(const std::string& src, const std::string& root, bool replace,
                                             const pluginpkg::Package& pkg) const {
  if (entryExists(root) && !replace) {
    return newErr(errTargetExists,
                  Sprintf("plugin package already exists at %s; retry with replace=true to update it", root));
  }
  const std::string parent = Dir(root);
  TW_TRY(makeDirs(parent));
  (void)removeStaleInstallTemps(parent);
  TW_ASSIGN_OR_RETURN(std::string staging, makeInstallTemp(parent, Base(root)));
  struct Staging {
    std::string path;
    ~Staging() {
      if (!path.empty()) removeAllQuiet(path);
    }
  } guard{staging};
  TW_TRY(copyDir(src, staging));
  {
    auto copy = pluginpkg::ParseDir(staging);
    if (!copy.ok()) {
      return newErr(errManifestInvalid,
                    Sprintf("installed plugin tree failed to re-parse: %s", copy.error().Message()));
    }
    const pluginpkg::CapabilityCounts got = copy->package.CapabilityCounts();
    const pluginpkg::CapabilityCounts want = pkg.CapabilityCounts();
    const int got_agents = copy->package.AgentCount();
    const int want_agents = pkg.AgentCount();
    if (!samePrograms(packagePrograms(copy->package), packagePrograms(pkg))) {
      return newErr(errHostDenied, "the installed copy runs other programs than the approved plan");
    }
    if (got.skills != want.skills || got_agents != want_agents || got.commands != want.commands ||
        got.hooks != want.hooks || got.mcp_servers != want.mcp_servers) {
      return newErr(errManifestInvalid,
                    Sprintf("installed copy resolves to %d skills / %d agents / %d commands / %d hooks / %d MCP "
                            "servers but the approved plan counted %d/%d/%d/%d/%d \u2014 the package likely uses "
                            "symlinks copy mode cannot materialize safely; retry with mode=link or fix the package "
                            "layout",
                            got.skills, got_agents, got.commands, got.hooks, got.mcp_servers, want.skills, want_agents,
                            want.commands, want.hooks, want.mcp_servers));
    }
  }
  if (::chmod(staging.c_str(), 0755) != 0) return ErrnoError("chmod", staging, errno);
  if (!replace || !entryExists(root)) {
    Error err = publishInstallTemp(staging, root);
    if (!err) {
      guard.path.clear();
      return {};
    }
    if (!Is(err, errTargetExists)) return err;
    if (!replace) {
      return newErr(errTargetExists,
                    Sprintf("plugin package already exists at %s; retry with replace=true to update it", root));
    }
  }
  // The old entry and the new copy trade places in one step; the old one,
  // now under the staging name, goes with the guard.
  return fileutil::ExchangePaths(staging, root);
}

Error InstallSourceTool::replaceSymlink(const std::string& root, const std::string& src, bool replace) const {
  const bool existed = entryExists(root);
  if (existed && !replace) {
    return newErr(errTargetExists,
                  Sprintf("plugin package already exists at %s; retry with replace=true to update it", root));
  }
  TW_TRY(makeDirs(Dir(root)));
  // The new link is made in a hidden install folder and then put in place
  // in one step (swapping places with the old entry, which goes with that
  // folder), so the installed list never names nothing, even after a kill.
  (void)removeStaleInstallTemps(Dir(root));
  TW_ASSIGN_OR_RETURN(std::string holder, makeInstallTemp(Dir(root), Base(root)));
  struct Holder {
    std::string path;
    ~Holder() { removeAllQuiet(path); }
  } guard{holder};
  const std::string fresh = JoinPath(holder, "link");
  int rc;
  do {
    rc = ::symlink(src.c_str(), fresh.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError2("symlink", src, root, errno);
  if (!existed) {
    Error err = publishInstallTemp(fresh, root);
    if (Is(err, errTargetExists)) {
      return newErr(errTargetExists,
                    Sprintf("plugin package already exists at %s; retry with replace=true to update it", root));
    }
    return err;
  }
  return fileutil::ExchangePaths(fresh, root);
}

Error InstallSourceTool::applyInstallPluginPackage(const Context& ctx, Action& a, const Request& req) const {
  if (tarnwick_home_.empty()) {
    return newErr(errSourceUnreadable, "plugin install requires a Tarnwick home directory");
  }
  if (!pluginpkg::IsValidName(a.name)) return newErr(errManifestInvalid, Sprintf("invalid plugin name %q", a.name));
  const std::string root = pluginpkg::InstallRoot(tarnwick_home_, a.name);
  PreparedSource prepared;
  if (!a.prepared_root.empty()) {
    prepared.root = a.prepared_root;
    prepared.commit = a.commit;
    prepared.cleanup = [] {};
  } else {
    TW_ASSIGN_OR_RETURN(prepared, pluginSource(ctx, a.source, a.mode));
  }
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{prepared.cleanup};

  std::string installed_commit = prepared.commit;
  if (!a.commit.empty() && prepared.commit != a.commit) {
    if (Error err = checkoutPluginCommit(ctx, prepared.root, a.commit)) {
      return newErr(errHostDenied,
                    Sprintf("plugin source changed since the approved plan (approved commit %s, found %s) and the "
                            "approved snapshot could not be restored: %s; re-run without apply to review the new plan",
                            a.commit, prepared.commit, err.Message()));
    }
    installed_commit = a.commit;
  }
  auto parsed = pluginpkg::ParseDir(prepared.root);
  if (!parsed.ok()) return newErr(errManifestInvalid, parsed.error().Message());
  const pluginpkg::Package& pkg = parsed->package;
  if (pkg.manifest_kind != pluginpkg::kKindNative && countsTotal(pkg) == 0) {
    return newErr(errManifestInvalid, Sprintf("plugin %q no longer has any Tarnwick-compatible capabilities", a.name));
  }
  a.warnings.insert(a.warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
  if (pkg.manifest.name != a.name && TrimSpace(req.name).empty()) {
    return newErr(errManifestInvalid,
                  Sprintf("planned plugin name %q but source now reports %q", a.name, pkg.manifest.name));
  }
  // What the user allowed to run is what gets installed.
  if (!samePrograms(packagePrograms(pkg), a.programs)) {
    return newErr(errHostDenied,
                  Sprintf("plugin %q changed the programs it runs since they were approved; re-run without apply to "
                          "review the new plan",
                          a.name));
  }
  pluginpkg::InstalledPlugin row;
  const bool existed = entryExists(root);
  // A package folder the installed list does not name is never loaded: it
  // is what an install killed between placing the folder and listing it
  // left, and it is replaced rather than block the retry.
  bool replace = req.replace;
  if (existed && !replace) {
    TW_ASSIGN_OR_RETURN(pluginpkg::State state, pluginpkg::LoadState(tarnwick_home_));
    replace = std::none_of(state.plugins.begin(), state.plugins.end(),
                           [&](const pluginpkg::InstalledPlugin& p) { return p.name == a.name; });
  }
  if (a.mode == "link") {
    if (!isLinkTargetSafe(prepared.root, home_, root_)) {
      return newErr(errLinkEscapes, Sprintf("plugin source %s is outside %s and %s", prepared.root, root_, home_));
    }
    // A clone is deleted when the call ends, so a link to one (a temporary
    // folder inside the home) would leave the installed list naming nothing.
    if (isURL(a.source)) {
      return newErr(errLinkEscapes,
                    Sprintf("plugin source %s is a temporary clone; install it with mode=copy", a.source));
    }
    TW_TRY(replaceSymlink(root, prepared.root, replace));
    row.root = prepared.root;
  } else {
    TW_TRY(installCopiedPlugin(prepared.root, root, replace, pkg));
    row.root = pluginpkg::RelativeRoot(tarnwick_home_, root);
  }
  row.name = a.name;
  row.source = a.source;
  row.version = pkg.manifest.version;
  row.description = pkg.manifest.description;
  row.manifest_kind = pkg.manifest_kind;
  row.enabled = true;
  row.commit = ToLowerASCII(TrimSpace(installed_commit));
  if (Error err = pluginpkg::Upsert(tarnwick_home_, row)) {
    // A package the list does not name is never loaded: a new one goes
    // again rather than stay behind unlisted.
    if (!existed) removeAllQuiet(root);
    return err;
  }

  // The report describes the package that was installed.
  Request plain = req;
  plain.name = a.name;
  if (auto fresh = pluginPackageAction(a.source, plain, pkg); fresh.ok()) {
    a.manifest_kind = fresh->manifest_kind;
    a.version = fresh->version;
    a.skill_count = fresh->skill_count;
    a.command_count = fresh->command_count;
    a.hook_count = fresh->hook_count;
    a.tool_count = fresh->tool_count;
    a.agent_count = fresh->agent_count;
    a.prompt_count = fresh->prompt_count;
    a.theme_count = fresh->theme_count;
    a.compatibility = fresh->compatibility;
    a.mapped_capabilities = fresh->mapped_capabilities;
    a.skipped_capabilities = fresh->skipped_capabilities;
    a.runtime = fresh->runtime;
  }
  a.target = root;
  return {};
}

Error InstallSourceTool::repairPluginModelRefs(std::string_view name) const {
  const std::string path = config::UserConfigPath();
  if (path.empty() || !entryExists(path)) return {};
  auto loaded = config::LoadForEditReadOnlyStrict(path);
  if (!loaded.ok()) return {};
  if (!(*loaded)->RemovePluginModelRefs(name)) return {};
  Error err = config::EditConfigFile(path, true, [&](config::Config& cfg) -> Error {
    cfg.RemovePluginModelRefs(name);
    return {};
  });
  if (err) return Errorf("repair model refs for plugin %q: %w", name, err);
  return {};
}

Error InstallSourceTool::applyRemovePluginPackage(Action& a) const {
  TW_ASSIGN_OR_RETURN(pluginpkg::Removed removed, pluginpkg::Remove(tarnwick_home_, a.name));
  if (!removed.removed) return {};
  TW_TRY(repairPluginModelRefs(a.name));
  const std::string root = pluginpkg::ResolveRoot(tarnwick_home_, removed.row.root);
  if (on_disconnect_) {
    if (auto parsed = pluginpkg::ParseDir(root); parsed.ok()) {
      for (const auto& [server, spec] : parsed->package.manifest.mcp_servers) on_disconnect_(server);
    }
  }
  const std::string plugins = pluginpkg::PluginsDir(tarnwick_home_);
  auto inside = [&](const std::string& p) {
    auto rel = RelPath(plugins, p);
    return rel.ok() && *rel != "." && *rel != ".." && !HasPrefix(*rel, "../");
  };
  if (inside(root)) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec) return ErrnoError("remove", root, ec.value());
    return {};
  }
  // A link install records its source folder, which is never deleted; the
  // plugins/<name> link that points at it goes with the record.
  const std::string link = pluginpkg::InstallRoot(tarnwick_home_, a.name);
  struct stat st{};
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && CleanPath(std::string(buf, static_cast<size_t>(n))) == CleanPath(root)) {
      if (::unlink(link.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", link, errno);
    }
  }
  return {};
}

}  // namespace tw::installsource
