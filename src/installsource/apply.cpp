/*
 * Carries out one planned install action at a time: it puts a skill on disk or removes it, edits
 * the configuration file, or connects and disconnects an MCP server. The dispatcher picks a
 * handler by kind and action name, and the handlers write their results back into the action they
 * were given. Skill installs check for conflicts, publish, and then verify, undoing what they
 * published when verification fails. Installing an MCP server connects before it saves, so a
 * server that cannot start is not recorded, and a later failure restores the previous connection.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "installsource/internal.h"
#include "skill/store.h"

namespace tw::installsource {
namespace {

// Uses lstat, so a dangling symlink still counts as occupying its name.
bool lexists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Error mkdirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ErrnoError("mkdir", dir, ec.value());
  return {};
}

// The result points into cfg.plugins and is null when no entry has the name. Copy the entry if it
// must outlive the configuration or a change to its list.
const config::PluginEntry* findPlugin(const config::Config& cfg, std::string_view name) {
  for (const config::PluginEntry& e : cfg.plugins) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Decides whether an entry was altered between two reads of the file. The source field is left out
// of the comparison, so where an entry came from does not count as a change. A new setting that
// should block a concurrent replace has to be added here.
bool samePlugin(const config::PluginEntry& a, const config::PluginEntry& b) {
  return a.name == b.name && a.type == b.type && a.command == b.command && a.args == b.args && a.env == b.env &&
         a.url == b.url && a.headers == b.headers && a.startup_timeout_seconds == b.startup_timeout_seconds &&
         a.call_timeout_seconds == b.call_timeout_seconds && a.tool_timeout_seconds == b.tool_timeout_seconds &&
         a.concurrency == b.concurrency && a.auto_start == b.auto_start;
}

}  // namespace

// An unknown kind or action is an error and changes nothing. The action is passed by reference
// because the handlers fill in its target, canonical path, warnings and tool count.
Error InstallSourceTool::apply(const Context& ctx, Action& a, const Request& req) const {
  if (a.kind == "skill") {
    Error err;
    if (a.action == "copy_skill") {
      err = applyCopySkill(a);
    } else if (a.action == "link_skill") {
      err = applyLinkSkill(a);
    } else if (a.action == "remove_skill") {
      err = applyRemoveSkill(a);
    } else if (a.action == "remove_skill_root") {
      err = applyRemoveSkillRoot(a);
    } else if (a.action == "register_skill_root") {
      err = applySkillRoot(a);
    } else {
      return Errorf("unknown skill action %q", a.action);
    }
    // Listeners hear of a skill change only once it has succeeded, whichever of the five skill
    // actions ran.
    if (!err && on_skills_changed_) on_skills_changed_();
    return err;
  }
  if (a.kind == "mcp") {
    if (a.action == "install_mcp_server") return applyInstallMCP(ctx, a, req);
    if (a.action == "remove_mcp_server") return applyRemoveMCP(a);
    return Errorf("unknown mcp action %q", a.action);
  }
  if (a.kind == "plugin") {
    if (a.action == "install_plugin_package") return applyInstallPluginPackage(ctx, a, req);
    if (a.action == "remove_plugin_package") return applyRemovePluginPackage(a);
    return Errorf("unknown plugin action %q", a.action);
  }
  return Errorf("unknown install action kind %q", a.kind);
}

Error InstallSourceTool::applyCopySkill(Action& a) const {
  if (!a.skill) return newErr(errManifestInvalid, "copy_skill action has no skill");
  const SkillCandidate& c = *a.skill;
  TW_ASSIGN_OR_RETURN(std::string canonical, skillCanonicalPath(c.Name, a.scope));
  const std::string folder = Dir(canonical);
  TW_ASSIGN_OR_RETURN(std::vector<std::string> conflicts, skillConflictTargets(c.Name, a.scope));
  // Refuses early, before anything is written. A skill that appears after this check is still
  // caught when the temporary folder is published.
  for (const std::string& p : conflicts) {
    if (lexists(p)) return newErr(errTargetExists, Sprintf("skill %q already exists at %s", c.Name, p));
  }
  // The copy is made in a hidden folder beside the target and published
  // with one rename that never replaces: a failed or killed copy leaves no
  // half-copied skill to be offered or to block a retry, and what a killed
  // one left is taken away here.
  const std::string root = Dir(folder);
  TW_TRY(mkdirs(root));
  (void)removeStaleInstallTemps(root);
  TW_ASSIGN_OR_RETURN(std::string temp, makeInstallTemp(root, c.Name));
  // A folder is copied whole; a single file becomes SKILL.md in a new folder, written from the
  // content already parsed and not read again from its source.
  Error err = c.IsDir ? copyDir(c.SourcePath, temp) : writeNewFile(JoinPath(temp, "SKILL.md"), c.Content);
  if (!err && ::chmod(temp.c_str(), 0755) != 0) err = ErrnoError("chmod", temp, errno);
  if (!err) {
    // The publishing step reports an occupied target with its own text, so the error is rebuilt
    // here to name the skill and its folder.
    err = publishInstallTemp(temp, folder);
    if (Is(err, errTargetExists))
      err = newErr(errTargetExists, Sprintf("skill %q already exists at %s", c.Name, folder));
  }
  if (err) {
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
    return err;
  }
  a.target = canonical;
  a.canonical_path = canonical;
  // Reads the skill back through its scope. If that fails, the folder just published is removed,
  // which is allowed because the publish would have failed had the folder existed before.
  if (Error err = verifySkill(a.scope, c.Name, a)) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    a.target.clear();
    return err;
  }
  return {};
}

Error InstallSourceTool::applyLinkSkill(Action& a) const {
  if (!a.skill) return newErr(errManifestInvalid, "link_skill action has no skill");
  const SkillCandidate& c = *a.skill;
  TW_ASSIGN_OR_RETURN(std::string canonical, skillCanonicalPath(c.Name, a.scope));
  // For a canonical path of skills/foo/SKILL.md, a folder source is linked at skills/foo, while a
  // single file is linked at skills/foo/SKILL.md inside a real folder.
  const std::string link = c.IsDir ? Dir(canonical) : canonical;
  TW_ASSIGN_OR_RETURN(std::vector<std::string> conflicts, skillConflictTargets(c.Name, a.scope));
  for (const std::string& p : conflicts) {
    if (lexists(p)) return newErr(errTargetExists, Sprintf("skill %q already exists at %s", c.Name, p));
  }
  // The risk fields are raised before returning, so the action itself shows why the link was
  // refused as well as the error.
  if (!isLinkTargetSafe(c.SourcePath, home_, root_)) {
    a.risk_level = "high";
    a.risk_reasons.push_back("link target is an absolute path outside the project or home root");
    return newErr(errLinkEscapes,
                  Sprintf("skill %q source %s is outside %s and %s", c.Name, c.SourcePath, root_, home_));
  }
  // A folder skill is the link itself, made in one step. A single file's
  // folder is filled beside the target and published with one rename, as
  // a copy is, so no empty folder stays to block a retry. What this
  // install made goes again when the skill is not found, so that no link
  // into the source stays behind.
  TW_TRY(mkdirs(Dir(link)));
  if (c.IsDir) {
    if (::symlink(c.SourcePath.c_str(), link.c_str()) != 0) {
      // errno is saved at once because the calls that build the message may overwrite it. EEXIST
      // covers a target that appeared after the conflict check.
      const int e = errno;
      if (e == EEXIST) return newErr(errTargetExists, Sprintf("skill %q already exists at %s", c.Name, link));
      return ErrnoError2("symlink", c.SourcePath, link, e);
    }
  } else {
    const std::string root = Dir(Dir(canonical));
    (void)removeStaleInstallTemps(root);
    TW_ASSIGN_OR_RETURN(std::string temp, makeInstallTemp(root, c.Name));
    const std::string inside = JoinPath(temp, Base(canonical));
    Error err;
    // The link is made under the temporary folder, but the error names the final path, which is
    // the one the user knows.
    if (::symlink(c.SourcePath.c_str(), inside.c_str()) != 0) err = ErrnoError2("symlink", c.SourcePath, link, errno);
    if (!err && ::chmod(temp.c_str(), 0755) != 0) err = ErrnoError("chmod", temp, errno);
    if (!err) {
      err = publishInstallTemp(temp, Dir(canonical));
      if (Is(err, errTargetExists)) {
        err = newErr(errTargetExists, Sprintf("skill %q already exists at %s", c.Name, Dir(canonical)));
      }
    }
    if (err) {
      std::error_code ec;
      std::filesystem::remove_all(temp, ec);
      return err;
    }
  }
  // Neither branch reaches the source: unlink takes away the link itself, and remove_all deletes
  // symlinks without following them.
  auto undo = [&] {
    if (c.IsDir) {
      (void)::unlink(link.c_str());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(Dir(canonical), ec);
    }
  };
  a.target = link;
  a.canonical_path = canonical;
  if (Error err = verifySkill(a.scope, c.Name, a)) {
    undo();
    a.target.clear();
    return err;
  }
  return {};
}

Error InstallSourceTool::applySkillRoot(Action& a) const {
  std::vector<std::string> custom;
  // The path is saved first, and the full list of custom paths is taken from the same edited
  // configuration, so the store below searches what was just written.
  TW_TRY(config::EditConfigFile(a.config_path, true, [&](config::Config& cfg) -> Error {
    TW_TRY(cfg.AddSkillPath(a.source));
    custom = cfg.SkillCustomPaths();
    return {};
  }));
  skill::Options o;
  o.HomeDir = home_;
  o.DataHome = tarnwick_home_;
  o.ProjectRoot = root_;
  o.CustomPaths = custom;
  o.CustomPaths.push_back(a.source);
  // Swallows the store's messages; problems are reported through the returned error and the
  // action's warnings.
  o.Stderr = [](std::string_view) {};
  std::shared_ptr<skill::Store> store = skill::Store::New(std::move(o));
  for (const std::string& name : a.skills) {
    std::optional<skill::Skill> found = store->Read(name);
    if (!found) {
      store->Close();
      return newErr(errSourceUnreadable, Sprintf("skill %q was registered but is not discoverable", name));
    }
    a.discoverable = true;
    // The first skill with a path supplies the canonical path; later ones leave it alone.
    if (a.canonical_path.empty() && !found->Path.empty()) a.canonical_path = found->Path;
    if (TrimSpace(found->Description).empty()) {
      a.warnings.push_back(
          Sprintf("skill %q has no description frontmatter; it is installed but the skills index will use a "
                  "placeholder",
                  name));
    }
  }
  // Being readable by name and being listed are separate facts. One listed skill out of those
  // named is enough to set the flag.
  for (const skill::Skill& s : store->List()) {
    if (std::find(a.skills.begin(), a.skills.end(), s.Name) != a.skills.end()) a.indexed = true;
  }
  store->Close();
  a.target = a.source;
  return {};
}

// Works in phases: snapshot the existing entry, disconnect it, connect the new one, then save
// under a fresh read. From the connection onwards, a failure must go through the rollback so that
// the previous server comes back.
Error InstallSourceTool::applyInstallMCP(const Context&, Action& a, const Request& req) const {
  if (a.entry.name.empty()) return newErr(errManifestInvalid, "MCP action has no server entry");
  const std::string source_mark(a.scope == "project" ? config::kSourceProjectConfig : config::kSourceUserConfig);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> loaded, config::LoadForEditReadOnlyStrict(a.config_path));
  std::optional<config::PluginEntry> previous;
  if (const config::PluginEntry* e = findPlugin(*loaded, a.entry.name)) {
    previous = *e;
    // The copy may be used to reconnect later, so it is marked with the configuration it was found
    // in.
    previous->source = source_mark;
  }
  bool disconnected_previous = false;
  if (previous) {
    // Checked before the disconnect, so a refused install leaves the running server alone.
    if (!req.replace) {
      return newErr(errTargetExists, Sprintf("MCP server %q already exists in %s; retry with replace=true to update it",
                                             a.entry.name, a.config_path));
    }
    if (on_disconnect_) disconnected_previous = on_disconnect_(a.entry.name);
  }
  // Does nothing unless the old server was really disconnected, so the failure paths can call it
  // without checking first.
  auto reconnectPrevious = [&]() -> Error {
    if (!disconnected_previous || !previous || previous->name.empty() || !connect_mcp_) return {};
    auto again = connect_mcp_(*previous);
    return again.ok() ? Error() : again.error();
  };
  bool connected = false;
  if (connect_mcp_) {
    auto res = connect_mcp_(a.entry);
    if (!res.ok()) {
      if (Error re = reconnectPrevious()) return Errorf("%w; reconnect previous server failed: %w", res.error(), re);
      return res.error();
    }
    a.tool_count = res->ToolCount;
    a.disconnect = res->Disconnect;
    // Either a disconnect function or a tool count of zero or more counts as a connection. A count
    // of -1 with no function does not.
    connected = static_cast<bool>(res->Disconnect) || res->ToolCount >= 0;
  }
  auto rollback = [&]() -> Error {
    if (connected && a.disconnect) {
      // The function is moved out and cleared before the call, so the action cannot disconnect the
      // same server twice.
      auto fn = std::move(a.disconnect);
      a.disconnect = nullptr;
      fn();
    }
    return reconnectPrevious();
  };
  auto fail = [&](const Error& err) -> Error {
    if (Error rb = rollback()) return Errorf("%w; rollback failed: %w", err, rb);
    return err;
  };
  {
    // Tries the entry on a default configuration first, so one that is rejected there fails before
    // the user's file is opened for editing.
    config::Config fresh = config::Default();
    if (Error err = fresh.UpsertPlugin(a.entry)) return fail(err);
  }
  Error edit = config::EditConfigFile(a.config_path, true, [&](config::Config& cfg) -> Error {
    const config::PluginEntry* now = findPlugin(cfg, a.entry.name);
    if (req.replace) {
      std::optional<config::PluginEntry> current;
      if (now) {
        current = *now;
        current->source = source_mark;
      }
      // Compares the entry now in the file with the snapshot taken before connecting. Appearing,
      // disappearing or differing in a compared field all count as a change, and the edit is given
      // up so that someone else's update is not overwritten.
      if (current.has_value() != previous.has_value() || (current && !samePlugin(*current, *previous))) {
        return Errorf("MCP server %q changed while it was connecting", a.entry.name);
      }
    } else if (now) {
      return newErr(errTargetExists, Sprintf("MCP server %q already exists in %s; retry with replace=true to update it",
                                             a.entry.name, a.config_path));
    }
    return cfg.UpsertPlugin(a.entry);
  });
  if (edit) return fail(edit);
  return {};
}

Error InstallSourceTool::applyRemoveSkill(Action& a) const {
  if (a.target.empty()) return newErr(errManifestInvalid, "remove_skill action is missing target");
  struct stat st{};
  // lstat makes a linked skill lose its link and not its source. A target that is already gone
  // counts as removed.
  if (::lstat(a.target.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(a.target, ec);
    if (ec) return ErrnoError("remove", a.target, ec.value());
  } else if (errno != ENOENT) {
    return ErrnoError("lstat", a.target, errno);
  }
  a.target.clear();
  return {};
}

namespace {

// Loads the configuration at path under its edit lock, lets edit change it,
// and saves it when edit reports a change. Answers whether it changed.
template <typename Edit>
Result<bool> editConfigFile(const std::string& path, Edit edit) {
  TW_ASSIGN_OR_RETURN(config::ReleaseFunc release, config::LockConfigFilesEdits({path}));
  // Releases the lock on each way out, including the early returns below, and after the save
  // because the guard is destroyed last.
  struct Release {
    config::ReleaseFunc fn;
    ~Release() { fn(); }
  } guard{release};
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForEditReadOnlyStrict(path));
  TW_ASSIGN_OR_RETURN(bool changed, edit(*cfg));
  if (changed) TW_TRY(cfg->SaveTo(path));
  return changed;
}

}  // namespace

Error InstallSourceTool::applyRemoveSkillRoot(Action& a) const {
  if (a.target.empty()) return newErr(errManifestInvalid, "remove_skill_root action is missing target");
  // Only the registration goes; the folder and its skills stay on disk. The answer whether
  // anything changed is dropped, so a path that was not registered is no error.
  TW_TRY(editConfigFile(a.config_path,
                        [&](config::Config& cfg) -> Result<bool> { return cfg.RemoveSkillPath(a.target); }));
  return {};
}

Error InstallSourceTool::applyRemoveMCP(Action& a) const {
  TW_ASSIGN_OR_RETURN(bool removed, editConfigFile(a.config_path, [&](config::Config& cfg) -> Result<bool> {
                        return cfg.RemovePlugin(a.name);
                      }));
  // The server is disconnected only after the file was saved without it. If the save fails, it
  // stays both configured and connected.
  if (removed && on_disconnect_) on_disconnect_(a.name);
  return {};
}

}  // namespace tw::installsource
