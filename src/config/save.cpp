// Writing a configuration back to its file: the user's config.toml is
// rendered whole (mode 0600), or only its [[plugins]] tables when an MCP
// server is added or removed; a project file gets only what differs from
// the defaults merged into its own text, so that its comments and layout
// survive (mode 0644).

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "config/edit_lock.h"
#include "config/entries.h"
#include "config/internal.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/render.h"
#include "config/toml_edit.h"
#include "textenc/textenc.h"

namespace tw::config {
namespace {

// Depends on the path, not on the scope being rendered, so any scope written to the user's file
// still gets 0600.
mode_t ModeForPath(std::string_view path) {
  return isUserConfigPath(path) ? 0600 : 0644;
}

// A key added here also needs its own branch in SkillKeyEmpty, whose last line answers for
// max_depth whatever name it is given.
constexpr std::string_view kSkillsKeys[] = {"paths", "excluded_paths", "disabled_skills", "disable_implicit_invocation",
                                            "max_depth"};

// Empty means the value that need not be written: an empty list, a false flag or a depth of 0.
bool SkillKeyEmpty(const Config& c, std::string_view key) {
  if (key == "paths") return c.skills.paths.empty();
  if (key == "excluded_paths") return c.skills.excluded_paths.empty();
  if (key == "disabled_skills") return c.skills.disabled_skills.empty();
  if (key == "disable_implicit_invocation") return !c.skills.disable_implicit_invocation;
  return c.skills.max_depth == 0;
}

// A key listed in explicit_project_skill_keys is kept even when empty. The last condition asks
// whether the text has the key at all, so that a key that is not there does not cause a write.
bool RemovableSkillKey(std::string_view text, const Config& c, std::string_view key) {
  return SkillKeyEmpty(c, key) && !c.explicit_project_skill_keys.count(std::string(key)) &&
         tomlSectionKeyValue(text, "skills", key).has_value();
}

}  // namespace

bool projectSkillsKeysToRemove(std::string_view text, const Config& cfg) {
  if (!tomlBodyHasSection(text, "skills")) return false;
  for (std::string_view key : kSkillsKeys) {
    if (RemovableSkillKey(text, cfg, key)) return true;
  }
  return false;
}

// Each removal works on the text left by the one before. The conditions on the record must stay
// the same as in RemovableSkillKey, or the saver would decide on one set of keys and remove
// another.
std::string cleanupProjectSkillsKeys(std::string_view text, const Config& cfg) {
  std::string out(text);
  for (std::string_view key : kSkillsKeys) {
    if (SkillKeyEmpty(cfg, key) && !cfg.explicit_project_skill_keys.count(std::string(key))) {
      out = removeTOMLSectionKey(out, "skills", key);
    }
  }
  return out;
}

namespace {

// The path as given chooses the mode and appears in messages; the resolved one is read and
// written.
Error saveProjectIncrementalResolved(Config& cfg, std::string_view path, const std::string& resolved) {
  std::string existing;
  if (Result<std::string> text = textenc::ReadFileUTF8(resolved); text.ok()) {
    existing = std::move(*text);
  } else if (!Is(text.error(), kErrNotExist)) {
    // Only a missing file may count as empty. Going on after any other read error would render a
    // new file over text that could not be read.
    return text.error();
  }
  const mode_t mode = ModeForPath(path);
  // Holds for a missing file or one of zero length. A file with just a comment or a blank line is
  // not empty here and goes through the merge.
  if (existing.empty()) return cfg.writeModelConfigResolved(resolved, RenderTOMLForScope(&cfg, "project"), mode);

  std::string delta = RenderTOMLProjectDelta(&cfg);
  // The delta leaves out what equals the defaults, so a version already in the file is added back
  // to it. It goes in front because a key after a table header would belong to that table. It also
  // makes the delta non-blank, so a file with a config_version is merged and written even when
  // nothing else differs.
  if (tomlBodyHasTopLevelKey(existing, "config_version") && !tomlBodyHasTopLevelKey(delta, "config_version")) {
    const int64_t version = cfg.config_version > 0 ? cfg.config_version : Default().config_version;
    delta = "config_version = " + std::to_string(version) + "\n" + delta;
  }
  // Entries from other sources are not counted: if only those remain, the project's own
  // [[plugins]] tables are removed.
  size_t project_plugins = 0;
  for (const PluginEntry& p : cfg.plugins) {
    if (p.source.empty() || p.source == kSourceProjectConfig) ++project_plugins;
  }
  const bool remove_plugins = project_plugins == 0 && tomlBodyHasSection(existing, "plugins");
  const bool remove_skills = projectSkillsKeysToRemove(existing, cfg);
  const bool set_access = cfg.desktop.provider_access.has_value();
  if (TrimSpace(delta).empty() && !remove_plugins && !remove_skills && !set_access) return {};

  // Every step edits the previous step's text. After a failure the remaining steps are skipped and
  // the error reaches checkEditedTOML, which must run before the result is dereferenced for
  // writing.
  Result<std::string> edited = existing;
  if (!TrimSpace(delta).empty()) edited = mergeTOMLDelta(*edited, delta);
  if (edited.ok() && remove_plugins) edited = removeTOMLSection(*edited, "plugins");
  if (edited.ok() && remove_skills) edited = cleanupProjectSkillsKeys(*edited, cfg);
  if (edited.ok() && set_access) {
    edited = upsertTOMLSectionKey(*edited, "desktop", "provider_access",
                                  "provider_access = " + renderStringArray(*cfg.desktop.provider_access));
  }
  TW_TRY(checkEditedTOML(path, existing, edited));
  return cfg.writeModelConfigResolved(resolved, *edited, mode);
}

}  // namespace

// Called before the write, so a refusal leaves the file as it was. If the old text did not parse
// either, the new text is let through unchecked.
Error checkEditedTOML(std::string_view path, std::string_view before, const Result<std::string>& after) {
  if (!after.ok()) return Errorf("save config %s: %w", path, after.error());
  // The line editor never validates; a file that read before the edit
  // must still read after it.
  if (!parseTOMLDocument(before).ok()) return {};
  if (Result<std::shared_ptr<const ParsedTOML>> doc = parseTOMLDocument(*after); !doc.ok()) {
    return Errorf("save config %s: the edited file would not read back (%w); nothing was written", path, doc.error());
  }
  return {};
}

namespace {}  // namespace

Error Config::SaveTo(std::string_view path) {
  // A record that failed to load does not stand for what the file holds, so writing it could
  // replace settings that were never read.
  if (edit_load_err) return Errorf("save config loaded from %q: %w", path, edit_load_err);
  const bool user = isUserConfigPath(path);
  if (user) {
    // Taking the lock hands back only a release function; a lock that could not be taken is
    // reported here, before anything is written.
    if (Error lock_err = currentUserConfigEditLockError()) return Errorf("save user config: %w", lock_err);
  }
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveConfigAccessPath(path, user));
  if (!user) return saveProjectIncrementalResolved(*this, path, resolved);
  return writeModelConfigResolved(resolved, RenderTOMLForScope(this, "user"), 0600);
}

Error Config::SavePluginTablesTo(std::string_view path) {
  if (edit_load_err) return Errorf("save config loaded from %q: %w", path, edit_load_err);
  // For a project file the incremental save already handles the plugin tables.
  if (!isUserConfigPath(path)) return SaveTo(path);
  if (Error lock_err = currentUserConfigEditLockError()) return Errorf("save user config: %w", lock_err);
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveConfigAccessPath(path, true));
  Result<std::string> existing = textenc::ReadFileUTF8(resolved);
  if (!existing.ok() && !Is(existing.error(), kErrNotExist)) return existing.error();
  // A file that holds nothing yet is written whole, with its commented
  // examples.
  if (!existing.ok() || TrimSpace(*existing).empty()) return SaveTo(path);
  std::string tables;
  // Rendered apart from the file's text. The loop below cuts the end down to one line feed, so a
  // tail of three loses two.
  renderPluginEntries(tables, plugins, "user", false);
  while (tables.ends_with("\n\n")) tables.pop_back();
  // With no plugins left the section is removed rather than replaced by blank text.
  Result<std::string> edited = TrimSpace(tables).empty() ? Result<std::string>(removeTOMLSection(*existing, "plugins"))
                                                         : replaceTOMLSection(*existing, "plugins", tables);
  TW_TRY(checkEditedTOML(path, *existing, edited));
  return writeModelConfigResolved(resolved, *edited, 0600);
}

// Renders the whole file even for a project path, with no merge, so the comments in an existing
// file are lost. The scope is compared exactly, case included.
Error Config::SaveToScope(std::string_view path, std::string_view scope) {
  if (edit_load_err) return Errorf("save config loaded from %q: %w", path, edit_load_err);
  if (TrimSpace(path).empty()) return Error::New("save: empty config path");
  const bool user = scope == "user" || (scope == "full" && isUserConfigPath(path));
  if (user) {
    if (Error lock_err = currentUserConfigEditLockError()) return Errorf("save user config: %w", lock_err);
  }
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveConfigAccessPath(path, user));
  return writeModelConfigResolved(resolved, RenderTOMLForScope(this, scope), ModeForPath(path));
}

Error Config::Save() {
  std::string path = SourcePathForRoot(".");
  if (path.empty()) path = "tarnwick.toml";
  return SaveTo(path);
}

// Tries the project file if it exists, then the user's file, and creates a project file only when
// there is no user path.
Error Config::SaveForRoot(std::string_view root) {
  const std::string path = (root.empty() || root == ".") ? "tarnwick.toml" : JoinPath(CleanPath(root), "tarnwick.toml");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // The caller's configuration is what gets saved: reloading the file
    // and saving that back would drop the caller's changes.
    return SaveTo(path);
  }
  if (std::string user = userConfigPath(); !user.empty()) {
    const std::string dir = Dir(user);
    // The single mkdir covers the usual case. If it fails, the walk creates /home, /home/u and
    // /home/u/.tarnwick in turn for a directory of that name, accepting those that exist. Each
    // part is prefixed with a slash, so the directory has to be absolute.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      // Create missing parents too.
      std::string partial;
      for (const std::string& part : Split(dir, "/")) {
        if (part.empty()) continue;
        partial += "/" + part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", partial, errno);
      }
    }
    return SaveTo(user);
  }
  return SaveTo(path);
}

Error EditConfigFile(std::string_view path, bool load_env, const std::function<Error(Config&)>& edit) {
  if (!edit) return Error::New("edit config: nil callback");
  // Held from before the load until after the write, so another editor using the same lock cannot
  // change the file in between. Nothing releases it automatically here: each return below calls
  // release() first, and a new one must too.
  TW_ASSIGN_OR_RETURN(ReleaseFunc release, LockConfigFileEdits(path));
  Result<std::unique_ptr<Config>> cfg =
      load_env ? LoadForEditReadOnlyStrict(path) : LoadForEditWithoutCredentialsReadOnlyStrict(path);
  if (!cfg.ok()) {
    release();
    return cfg.error();
  }
  // An error from the callback drops the edited record, leaves the file untouched and is returned
  // as it is.
  if (Error err = edit(**cfg)) {
    release();
    return err;
  }
  Error err = (*cfg)->SaveTo(path);
  release();
  return err;
}

}  // namespace tw::config
