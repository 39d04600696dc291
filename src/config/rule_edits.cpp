// Permission rule and skill settings edits of a record loaded for editing.
// Skill directories are stored as written and compared by their canonical
// forms; every failure leaves the record unchanged.

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "config/edits.h"
#include "config/expand.h"
#include "config/paths.h"
#include "config/tables.h"
#include "permission/rule.h"

namespace tw::config {
namespace {

// Shared by the add, remove, exclude and restore methods, so blank input gets one wording from all
// four.
Error EmptySkillPath() {
  return Error::New("skill path: empty path");
}

}  // namespace

// Builds the key by which two spellings of a directory are compared; it is not meant for storing.
// With home /home/u, "~/skills" drops its first two characters and becomes /home/u/skills, while
// "~other" is left alone and treated as a relative name. Blank input would end up as the working
// directory, so callers test for it first.
std::string CanonicalSkillPath(std::string_view raw) {
  std::string p = ExpandVars(TrimSpace(raw));
  const std::string home = userHomeDir();
  if (!home.empty()) {
    if (p == "~") {
      p = home;
    } else if (HasPrefix(p, "~/") || HasPrefix(p, "~\\")) {
      p = JoinPath(home, p.substr(2));
    }
  }
  // A relative entry is tied to the process's working directory, so the same stored text can give
  // another key when run from elsewhere.
  if (!IsAbs(p)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) p = JoinPath(cwd, p);
  }
  // realpath fails when the directory does not exist. The unresolved path is then kept, so an
  // entry whose directory has gone can still be matched and removed.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) p = buf;
  return CleanPath(p);
}

// Returns a pointer into this record, so callers edit the list in place and must not keep it
// beyond the record's life. " Deny " selects deny.
Result<std::vector<std::string>*> Config::ruleList(std::string_view list) {
  const std::string name = ToLowerASCII(TrimSpace(list));
  if (name == "allow") return &permissions.allow;
  if (name == "ask") return &permissions.ask;
  if (name == "deny") return &permissions.deny;
  return Errorf("unknown permission list %q (want allow|ask|deny)", list);
}

// Stores the trimmed lower-case form, so " ALLOW " is saved as "allow"; the error quotes the mode
// as the caller gave it.
Error Config::SetPermissionMode(std::string_view mode) {
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m != "ask" && m != "allow" && m != "deny") return Errorf("permission mode %q: must be ask|allow|deny", mode);
  permissions.mode = m;
  return {};
}

Error Config::AddPermissionRule(std::string_view list, std::string_view raw_rule) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> * rules, ruleList(list));
  const std::string rule(TrimSpace(raw_rule));
  if (!permission::ParseRule(rule)) {
    return Errorf("invalid permission rule %q (want \"ToolName\" or \"ToolName(glob)\")", rule);
  }
  // Duplicates are found by exact text. Adding a rule that is already listed succeeds and changes
  // nothing.
  if (std::find(rules->begin(), rules->end(), rule) == rules->end()) rules->push_back(rule);
  return {};
}

// The rule is not parsed here, so a malformed one that came from the file can still be removed. A
// rule that is not listed gives false, not an error.
Result<bool> Config::RemovePermissionRule(std::string_view list, std::string_view raw_rule) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> * rules, ruleList(list));
  const std::string_view rule = TrimSpace(raw_rule);
  auto it = std::find(rules->begin(), rules->end(), rule);
  if (it == rules->end()) return false;
  rules->erase(it);
  return true;
}

// Erases every spelling of the directory. The argument must already be canonical, because only the
// stored entries are converted.
void Config::removeExcludedSkillPath(std::string_view canonical) {
  std::erase_if(skills.excluded_paths, [&](const std::string& e) { return CanonicalSkillPath(e) == canonical; });
}

Error Config::AddSkillPath(std::string_view raw) {
  const std::string path(TrimSpace(raw));
  if (path.empty()) return EmptySkillPath();
  const std::string canonical = CanonicalSkillPath(path);
  // Done before the duplicate check, since that check returns early: adding a directory that is
  // both listed and excluded must still lift the exclusion.
  removeExcludedSkillPath(canonical);
  for (const std::string& p : skills.paths) {
    if (CanonicalSkillPath(p) == canonical) return {};
  }
  skills.paths.push_back(path);
  return {};
}

Result<bool> Config::RemoveSkillPath(std::string_view raw) {
  const std::string path(TrimSpace(raw));
  if (path.empty()) return EmptySkillPath();
  const std::string canonical = CanonicalSkillPath(path);
  auto it = std::find_if(skills.paths.begin(), skills.paths.end(),
                         [&](const std::string& p) { return CanonicalSkillPath(p) == canonical; });
  if (it == skills.paths.end()) return false;
  skills.paths.erase(it);
  return true;
}

// Leaves skills.paths alone, so a listed directory keeps its entry and RestoreSkillPath has only
// the exclusion to undo.
Error Config::ExcludeSkillPath(std::string_view raw) {
  const std::string path(TrimSpace(raw));
  if (path.empty()) return EmptySkillPath();
  const std::string canonical = CanonicalSkillPath(path);
  if (canonical.empty()) return EmptySkillPath();
  for (const std::string& e : skills.excluded_paths) {
    if (CanonicalSkillPath(e) == canonical) return {};
  }
  skills.excluded_paths.push_back(path);
  return {};
}

Error Config::RestoreSkillPath(std::string_view raw) {
  const std::string path(TrimSpace(raw));
  if (path.empty()) return EmptySkillPath();
  const std::string canonical = CanonicalSkillPath(path);
  if (canonical.empty()) return EmptySkillPath();
  removeExcludedSkillPath(canonical);
  return {};
}

Error Config::SetSkillPathEnabled(std::string_view raw, bool enabled) {
  return enabled ? RestoreSkillPath(raw) : ExcludeSkillPath(raw);
}

// Compares names by SkillNameKey and skips those whose key is empty; the first of several equal
// keys sets the position.
std::vector<std::string> Config::DisabledSkillNames() const {
  std::vector<std::string> out;
  for (const std::string& raw : skills.disabled_skills) {
    std::string key = SkillNameKey(raw);
    if (key.empty() || std::find(out.begin(), out.end(), key) != out.end()) continue;
    out.push_back(std::move(key));
  }
  return out;
}

Error Config::SetSkillEnabled(std::string_view raw, bool enabled) {
  const std::string name(TrimSpace(raw));
  if (SkillNameKey(name).empty()) {
    return Errorf("skill name %q: use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric", name);
  }
  std::vector<std::string> list = DisabledSkillNames();
  auto it = std::find(list.begin(), list.end(), name);
  if (enabled && it != list.end()) list.erase(it);
  if (!enabled && it == list.end()) list.push_back(name);
  // Stores the filtered list, so entries without a valid key and repeated ones disappear from the
  // record even when this skill's state did not change.
  skills.disabled_skills = std::move(list);
  return {};
}

void Config::SetSkillImplicitInvocation(bool enabled) {
  skills.disable_implicit_invocation = !enabled;
}

}  // namespace tw::config
