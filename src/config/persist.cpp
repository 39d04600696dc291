/*
 * Makes small lasting changes to stored settings in two ways. Workspace grants go through the
 * grant store, whose update callback adds only the write roots and the rule that existing entries
 * don't cover. Single settings go through saveLineEdit, which reads the file, changes one line of
 * its text, checks the result as TOML and writes it back. The Save functions differ only in the
 * key and value line they build.
 */
#include "config/persist.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/paths.h"
#include "config/project_grants.h"
#include "config/toml_edit.h"
#include "config/toml_values.h"
#include "permission/rule.h"
#include "sandbox/writable_roots.h"
#include "textenc/textenc.h"

namespace tw::config {

// Text that NormalizeWriteDir rejects still gets a usable form for comparing: an absolute path is
// cleaned lexically and anything else comes back trimmed, so the result is not absolute in that
// last case.
std::string expandPersistedWritePath(std::string_view path, std::string_view home) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return "";
  Result<sandbox::NormalizedWriteDir> dir = sandbox::NormalizeWriteDir(trimmed, "", home);
  if (dir.ok()) return dir->dir;
  if (HasPrefix(trimmed, "/")) return CleanPath(trimmed);
  return std::string(trimmed);
}

// Both sides are expanded first, so "${HOME}/a" covers <home>/a/b but not <home>/ab. When either
// side is blank there is no path to compare, and only identical text, blanks included, counts as
// covered.
bool writeRootCovered(const std::vector<std::string>& roots, std::string_view candidate, std::string_view home) {
  const std::string want = expandPersistedWritePath(candidate, home);
  for (const std::string& root : roots) {
    const std::string have = expandPersistedWritePath(root, home);
    if (!want.empty() && !have.empty()) {
      if (sandbox::PathWithin(have, want)) return true;
    } else if (root == candidate) {
      return true;
    }
  }
  return false;
}

// Equality is tested before RuleCoversString, so a repeated rule is found whatever that function
// makes of it. Blank entries are skipped, which keeps "" free to mean that no rule covers it.
std::string coveredPermissionRule(const std::vector<std::string>& rules, std::string_view rule) {
  const std::string_view want = TrimSpace(rule);
  for (const std::string& r : rules) {
    const std::string_view have = TrimSpace(r);
    if (!have.empty() && (have == want || permission::RuleCoversString(have, want))) return std::string(have);
  }
  return "";
}

std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& rules, std::string_view rule) {
  const std::string_view want = TrimSpace(rule);
  std::vector<std::string> out;
  for (const std::string& r : rules) {
    const std::string_view have = TrimSpace(r);
    if (have.empty()) continue;
    // The equality test comes first because a rule may cover itself and would then be dropped.
    // Entries that stay are copied as written, untrimmed.
    if (have == want || !permission::RuleCoversString(want, have)) out.push_back(r);
  }
  return out;
}

Error PersistWorkspaceWriteAccess(std::string_view data_home, std::string_view workspace_root,
                                  const std::vector<std::string>& write_roots, std::string_view allow_rule) {
  const std::string home = userHomeDir();
  const std::string rule(TrimSpace(allow_rule));
  ProjectGrantStore store = NewProjectGrantStore(data_home);
  return store.Update(workspace_root, [&](ProjectGrant grant) -> Result<ProjectGrant> {
    for (const std::string& root : write_roots) {
      std::string formatted = sandbox::FormatConfigWritePath(root, home);
      // The check runs against the list as it grows, so a root given twice is stored once. A
      // broader root added later leaves the narrower ones before it in place.
      if (formatted.empty() || writeRootCovered(grant.allow_write, formatted, home)) continue;
      grant.allow_write.push_back(std::move(formatted));
    }
    if (!rule.empty() && coveredPermissionRule(grant.allow, rule).empty()) {
      // Reached only when no existing rule covers the new one, so pruning here removes just the
      // narrower rules. With {Bash(make:*), Read} and the new rule Bash the list becomes {Read,
      // Bash}.
      grant.allow = pruneCoveredPermissionRules(grant.allow, rule);
      grant.allow.push_back(rule);
    }
    return grant;
  });
}

namespace {

// Replaces (or adds) one key line of a table in the file at `path`, keeping
// every other byte; a missing file is written whole by the regular save.
// The file at `path` through one line edit; the rest of it keeps every
// byte. A missing file is written whole by the regular save.
Error saveLineEdit(Config* cfg, std::string_view path,
                   const std::function<Result<std::string>(std::string_view)>& line_edit) {
  // A failed load or a lock error ends the save here, before the file is read or written.
  if (cfg->edit_load_err) return cfg->edit_load_err;
  if (Error lock_err = currentUserConfigEditLockError()) return lock_err;
  // Reading and writing both use the resolved file, so a symbolic link stays a link and its target
  // is edited.
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveConfigAccessPath(path, true));
  Result<std::string> text = textenc::ReadFileUTF8(resolved);
  if (!text.ok()) {
    // Only a missing file leads to a full save. Other read errors are returned, since a full save
    // would replace a file whose content could not be read.
    if (Is(text.error(), kErrNotExist)) return cfg->SaveTo(path);
    return text.error();
  }
  Result<std::string> edited = line_edit(*text);
  // `edited` may hold an error instead of text, so this check must come before it is dereferenced
  // for the write.
  TW_TRY(checkEditedTOML(path, *text, edited));
  // The mode depends on the path as given, not the resolved one: a user file that links elsewhere
  // is still written with 0600.
  return cfg->writeModelConfigResolved(resolved, *edited, isUserConfigPath(path) ? 0600 : 0644);
}

// The lambda borrows its arguments by reference; saveLineEdit runs it before returning, while they
// are still alive.
Error saveSectionKeyLine(Config* cfg, std::string_view path, std::string_view table, std::string_view key,
                         std::string_view line) {
  return saveLineEdit(cfg, path, [&](std::string_view text) { return upsertTOMLSectionKey(text, table, key, line); });
}

}  // namespace

Error SaveWebSearchModelTo(Config* cfg, std::string_view path) {
  if (cfg == nullptr) return Error::New("save search model: nil config");
  return saveSectionKeyLine(cfg, path, "agent", "web_search_model",
                            "web_search_model = " + quoteTOMLString(cfg->agent.web_search_model));
}

Error SaveDefaultModelTo(Config* cfg, std::string_view path) {
  if (cfg == nullptr) return Error::New("save default model: nil config");
  // This line carries its own newline, unlike the lines handed to saveSectionKeyLine.
  const std::string line = "default_model = " + quoteTOMLString(cfg->default_model) + "\n";
  return saveLineEdit(cfg, path,
                      [&](std::string_view text) { return replaceTOMLTopLevelField(text, "default_model", line); });
}

Error SaveReasoningLanguageTo(Config* cfg, std::string_view path) {
  if (cfg == nullptr) return Error::New("save reasoning language: nil config");
  return saveSectionKeyLine(cfg, path, "agent", "reasoning_language",
                            "reasoning_language = " + quoteTOMLString(cfg->agent.reasoning_language));
}

Error SaveDisabledSkillsTo(Config* cfg, std::string_view path) {
  if (cfg == nullptr) return Error::New("save disabled skills: nil config");
  // An empty list is written as "disabled_skills = []" rather than removing the key.
  std::string line = "disabled_skills = [";
  for (size_t i = 0; i < cfg->skills.disabled_skills.size(); ++i) {
    if (i > 0) line += ", ";
    line += quoteTOMLString(cfg->skills.disabled_skills[i]);
  }
  line += "]";
  return saveSectionKeyLine(cfg, path, "skills", "disabled_skills", line);
}

}  // namespace tw::config
