/*
 * Adds, replaces, removes and strips credentials from MCP server entries in the config file that
 * declares them. An entry's source picks the file: the user config, the project's tarnwick.toml or
 * its .mcp.json, while entries from an installed package are refused. Each edit takes the file
 * locks first, loads the file, changes the list in memory and saves it, with the lock held until
 * return. The Config methods touch memory only, so their callers must save.
 * UpsertPluginKeepingDecision adds the activation side by running the edit inside
 * KeepMCPDecisionAcross.
 */
#include "config/mcp_edits.h"

#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/mcp_json.h"
#include "config/paths.h"
#include "config/plugin_cmdline.h"
#include "mcpdiag/clear_auth.h"

namespace tw::config {
namespace {

// An empty root or "." gives the bare file name, which resolves against the current directory.
std::string projectFile(std::string_view root, std::string_view name) {
  if (root.empty() || root == ".") return std::string(name);
  return JoinPath(CleanPath(root), name);
}

Error packageManaged(std::string_view name) {
  return Errorf("MCP server %q is managed by an installed plugin package", std::string(name));
}

// Releases a lock when the scope ends, so every early return below is covered. It must not be
// copied, since each copy would call fn.
struct Unlock {
  ReleaseFunc fn;
  ~Unlock() {
    if (fn) fn();
  }
};

// The pointer refers into cfg.plugins and is valid only until that list changes or the config is
// destroyed.
const PluginEntry* findPlugin(const Config& cfg, std::string_view name) {
  for (const PluginEntry& p : cfg.plugins) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// Replaces the entry of the same name in its old position, or appends it. The replacement is
// complete: fields missing from the new entry are not kept from the old one.
Error Config::UpsertPlugin(const PluginEntry& in) {
  // Normalising comes first, so that the check and the name comparison see the form that is
  // stored. A rejected entry leaves the list untouched.
  PluginEntry entry = NormalizePluginCommandLine(in).entry;
  TW_TRY(validatePlugin(entry));
  for (PluginEntry& p : plugins) {
    if (p.name == entry.name) {
      p = std::move(entry);
      return {};
    }
  }
  plugins.push_back(std::move(entry));
  return {};
}

bool Config::RemovePlugin(std::string_view name) {
  for (auto it = plugins.begin(); it != plugins.end(); ++it) {
    if (it->name == name) {
      // Erasing invalidates the iterator, so the loop has to end here; only the first match is
      // removed.
      plugins.erase(it);
      return true;
    }
  }
  return false;
}

// Changes the entry in memory and returns a copy of it with a flag telling whether anything was
// cleared; an unknown name is an error.
Result<Config::ClearedPlugin> Config::ClearPluginAuthentication(std::string_view name) {
  for (PluginEntry& p : plugins) {
    if (p.name != name) continue;
    mcpdiag::ClearedAuth cleared = mcpdiag::ClearAuthConfig(p.headers, p.env, p.url);
    p.headers = std::move(cleared.headers);
    p.env = std::move(cleared.env);
    p.url = std::move(cleared.url);
    return ClearedPlugin{p, cleared.changed};
  }
  return Errorf("clear plugin authentication: no plugin %q", std::string(name));
}

// The files an effective entry can be declared in. Operations that first look at the merged config
// lock all of them, so that none changes between the look and the edit.
std::vector<std::string> mcpConfigSourcePathsForRoot(std::string_view root) {
  return {userConfigPath(), projectFile(root, "tarnwick.toml"), projectFile(root, ".mcp.json")};
}

// The project file is searched before the user config, so a name declared in both resolves to the
// project. An empty result means neither has it.
std::string pluginTOMLSourcePathForRoot(std::string_view root, std::string_view name) {
  for (const std::string& path : {projectFile(root, "tarnwick.toml"), userConfigPath()}) {
    if (TrimSpace(path).empty()) continue;
    std::unique_ptr<Config> cfg = LoadForEdit(path);
    if (cfg && findPlugin(*cfg, name)) return path;
  }
  return {};
}

// A recognised source settles the path at once, and a package entry has none. For other sources
// the TOML files are searched, then .mcp.json; the user config is the answer if the name is found
// nowhere.
std::string MCPConfigPathForEntry(std::string_view root, const PluginEntry& entry) {
  if (entry.source == kSourcePluginPackage) return {};
  if (entry.source == kSourceProjectConfig) return projectFile(root, "tarnwick.toml");
  if (entry.source == kSourceProjectMCPJSON) return projectFile(root, ".mcp.json");
  if (entry.source == kSourceUserConfig) return userConfigPath();
  if (std::string path = pluginTOMLSourcePathForRoot(root, entry.name); !path.empty()) return path;
  const std::string mcp_json = projectFile(root, ".mcp.json");
  // A .mcp.json that cannot be read counts as not containing the name, so the search goes on
  // instead of failing.
  if (Result<std::optional<PluginEntry>> found = LoadMCPJSONPlugin(mcp_json, entry.name); found.ok() && *found) {
    return mcp_json;
  }
  return userConfigPath();
}

PluginEditResult UpsertPluginInSourceForRoot(std::string_view root, PluginEntry entry) {
  const std::string found = MCPConfigPathForEntry(root, entry);
  if (entry.source == kSourcePluginPackage) return {"", packageManaged(entry.name)};
  if (entry.source == kSourceProjectMCPJSON) {
    // The JSON file has its own writer, so this branch takes the lock itself and skips the TOML
    // steps below.
    Result<ReleaseFunc> lock = LockConfigFileEdits(found);
    if (!lock.ok()) return {found, lock.error()};
    Unlock unlock{*lock};
    Result<bool> wrote = UpsertMCPJSONPlugin(found, entry);
    return {found, wrote.ok() ? Error() : wrote.error()};
  }
  std::string target;
  if (entry.source == kSourceProjectConfig) {
    target = projectFile(root, "tarnwick.toml");
  } else {
    target = userConfigPath();
    if (TrimSpace(target).empty()) return {"", Error::New("cannot resolve user config path")};
    // An entry that is not from the project config lands in the user config whatever its source
    // said, and is relabelled to match.
    entry.source = std::string(kSourceUserConfig);
  }
  Result<ReleaseFunc> lock = LockConfigFileEdits(target);
  if (!lock.ok()) return {target, lock.error()};
  Unlock unlock{*lock};
  // Loaded only once the lock is held, so another locked edit cannot be overwritten. A load error
  // ends the edit before anything is saved.
  Result<std::unique_ptr<Config>> cfg = LoadForEditReadOnlyStrict(target);
  if (!cfg.ok()) return {target, cfg.error()};
  if (Error err = (*cfg)->UpsertPlugin(entry)) return {target, err};
  if (Error err = (*cfg)->SavePluginTablesTo(target)) return {target, err};
  return {target, Error()};
}

// Writes a user-level entry and then its activation, and undoes the config change if the
// activation fails, so the two do not drift apart.
PluginEditResult InstallUserPluginForRoot(std::string_view root, bool activate, PluginEntry entry) {
  entry.source = std::string(kSourceUserConfig);
  Result<ReleaseFunc> lock = LockConfigFilesEdits(mcpConfigSourcePathsForRoot(root));
  if (!lock.ok()) return {"", Errorf("install MCP server: %w", lock.error())};
  Unlock unlock{*lock};
  Result<std::unique_ptr<Config>> effective = LoadForRoot(root);
  if (!effective.ok()) return {"", effective.error()};
  // A user-level install must not collide with a declaration elsewhere: if the project's
  // tarnwick.toml already has the name, nothing is written.
  if (const PluginEntry* other = findPlugin(**effective, entry.name); other && other->source != kSourceUserConfig) {
    return {"", Errorf("MCP server %q is already configured by %s; edit or remove that declaration before installing a "
                       "global server with the same name",
                       entry.name, other->source)};
  }
  const std::string user = userConfigPath();
  if (TrimSpace(user).empty()) return {"", Error::New("cannot resolve user config path")};
  Result<std::unique_ptr<Config>> loaded = LoadForEditReadOnlyStrict(user);
  if (!loaded.ok()) return {user, loaded.error()};
  Config& cfg = **loaded;
  // Taken as a copy, because the pointer refers to the very element that UpsertPlugin is about to
  // overwrite.
  std::optional<PluginEntry> earlier;
  if (const PluginEntry* p = findPlugin(cfg, entry.name)) earlier = *p;
  if (Error err = cfg.UpsertPlugin(entry)) return {user, err};
  if (Error err = cfg.SavePluginTablesTo(user)) return {user, err};

  std::unique_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  // Without activate, any earlier override is cleared, so an old decision about the same name does
  // not carry over to the new entry.
  Error activation = activate ? store->SetServerEnabled(root, true, entry) : store->ClearServer(root, entry);
  if (!activation) return {user, Error()};
  Error undo;
  // Restores the previous entry, or removes the new one if there was none, and saves again. The
  // activation error is still returned, joined with the restore error if that fails as well.
  if (earlier) {
    undo = cfg.UpsertPlugin(*earlier);
  } else {
    cfg.RemovePlugin(entry.name);
  }
  if (!undo) undo = cfg.SavePluginTablesTo(user);
  if (undo) return {user, Join({activation, Errorf("restore MCP server config: %w", undo)})};
  return {user, activation};
}

// Takes no lock itself, so the caller must already hold the one for path.
PluginRemoval removePluginFromSourceForRootLocked(std::string_view path, const PluginEntry& entry) {
  PluginRemoval out;
  if (entry.source == kSourcePluginPackage) {
    out.err = packageManaged(entry.name);
    return out;
  }
  out.path = std::string(path);
  if (entry.source == kSourceProjectMCPJSON) {
    Result<bool> removed = RemoveMCPJSONPlugin(path, entry.name);
    if (removed.ok()) {
      out.removed = *removed;
    } else {
      out.err = removed.error();
    }
    return out;
  }
  Result<std::unique_ptr<Config>> cfg = LoadForEditReadOnlyStrict(path);
  if (!cfg.ok()) {
    out.err = cfg.error();
    return out;
  }
  // A name that is not in the file is no error: removed stays false and the file is not rewritten.
  if (!(*cfg)->RemovePlugin(entry.name)) return out;
  if (Error err = (*cfg)->SavePluginTablesTo(path)) {
    out.err = err;
    return out;
  }
  // Set only after the save, so true means the entry is gone from disk.
  out.removed = true;
  return out;
}

PluginRemoval RemovePluginFromEffectiveSourceForRoot(std::string_view root, std::string_view name) {
  Result<ReleaseFunc> lock = LockConfigFilesEdits(mcpConfigSourcePathsForRoot(root));
  if (!lock.ok()) return {{}, false, "", Errorf("remove effective MCP server: %w", lock.error())};
  Unlock unlock{*lock};
  Result<std::unique_ptr<Config>> effective = LoadForRoot(root);
  if (!effective.ok()) return {{}, false, "", effective.error()};
  // found points into effective, which lives until the function returns. An unknown name gives an
  // empty result without an error.
  const PluginEntry* found = findPlugin(**effective, TrimSpace(name));
  if (!found) return {};
  PluginRemoval out = removePluginFromSourceForRootLocked(MCPConfigPathForEntry(root, *found), *found);
  // Filled in even if the removal failed, so the caller can tell which entry was meant.
  out.entry = *found;
  return out;
}

PluginAuthClear ClearPluginAuthenticationInSourceForRoot(std::string_view root, std::string_view name) {
  PluginAuthClear out;
  Result<ReleaseFunc> lock = LockConfigFilesEdits(mcpConfigSourcePathsForRoot(root));
  if (!lock.ok()) {
    out.err = Errorf("clear plugin authentication: %w", lock.error());
    return out;
  }
  Unlock unlock{*lock};
  Result<std::unique_ptr<Config>> effective = LoadForRoot(root);
  if (!effective.ok()) {
    out.err = effective.error();
    return out;
  }
  const PluginEntry* found = findPlugin(**effective, TrimSpace(name));
  if (!found) {
    out.err = Errorf("clear plugin authentication: no plugin %q", std::string(name));
    return out;
  }
  if (found->source == kSourcePluginPackage) {
    out.err = packageManaged(found->name);
    return out;
  }
  out.path = MCPConfigPathForEntry(root, *found);
  if (found->source == kSourceProjectMCPJSON) {
    Result<std::pair<bool, PluginEntry>> cleared = clearMCPJSONAuthentication(out.path, found->name);
    if (!cleared.ok()) {
      out.err = cleared.error();
      return out;
    }
    out.changed = cleared->first;
    out.entry = cleared->second;
    return out;
  }
  // Loads the declaring file again instead of saving the merged config, which would write entries
  // from other sources into it.
  Result<std::unique_ptr<Config>> cfg = LoadForEditReadOnlyStrict(out.path);
  if (!cfg.ok()) {
    out.err = cfg.error();
    return out;
  }
  Result<Config::ClearedPlugin> cleared = (*cfg)->ClearPluginAuthentication(found->name);
  if (!cleared.ok()) {
    out.err = cleared.error();
    return out;
  }
  out.entry = cleared->entry;
  out.changed = cleared->changed;
  // The file is rewritten only if something was cleared. If the save fails, entry and changed
  // still describe the edit that was tried, so err has to be checked first.
  if (out.changed) out.err = (*cfg)->SavePluginTablesTo(out.path);
  return out;
}

PluginEditResult UpsertPluginKeepingDecision(std::string_view root, const PluginEntry& entry) {
  std::string written;
  Error err = KeepMCPDecisionAcross(root, entry.name, [&]() -> std::pair<PluginEntry, Error> {
    PluginEditResult r = UpsertPluginInSourceForRoot(root, entry);
    written = r.path;
    // UpsertPlugin stores the normalised form, so that form is returned for the comparison with
    // the reloaded entry; the raw one could differ and lose the approval.
    return {NormalizePluginCommandLine(entry).entry, r.err};
  });
  // The path is set even if the error arose later, while renewing the approval, when the config
  // had already been written.
  return {written, err};
}

// Imports into the user config as one step: a rejected entry returns before the save, so nothing
// from the batch reaches disk.
Result<MCPImportCounts> ImportCCSwitchMCPEntries(const std::vector<PluginEntry>& entries) {
  const std::string path = userConfigPath();
  if (TrimSpace(path).empty()) return Error::New("cc-switch import: cannot resolve user config path");
  Unlock unlock{LockUserConfigEdits()};
  std::unique_ptr<Config> cfg = LoadForEdit(path);
  std::set<std::string> names;
  for (const PluginEntry& p : cfg->plugins) names.insert(p.name);
  MCPImportCounts counts;
  for (PluginEntry entry : entries) {
    // Names are tracked as the batch proceeds, so a repeat counts as an update. With a in the file
    // and a, b, b given, the counts are one added, two updated and three given.
    const bool existed = names.contains(entry.name);
    entry.source = std::string(kSourceUserConfig);
    TW_TRY(cfg->UpsertPlugin(entry));
    names.insert(entry.name);
    ++(existed ? counts.updated : counts.added);
  }
  TW_TRY(cfg->SavePluginTablesTo(path));
  counts.given = static_cast<int>(entries.size());
  return counts;
}

}  // namespace tw::config
