/*
 * Answers two questions about subagent profiles: whether a name may be taken, and whether an
 * existing profile can be rewritten without losing content. Both stop at the first objection and
 * return it as an Error; an empty Error means yes. The name check works on its arguments and a
 * fixed list. The edit check tests the record's fields first and then turns to the disk, reading
 * the file's front matter for keys outside the managed set and looking beside a SKILL.md for
 * folders.
 */
#include "skill/profile.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"
#include "config/tables.h"
#include "frontmatter/frontmatter.h"

namespace tw::skill {

namespace {

// Compared exactly with what SkillNameKey returns, so an entry must be spelled in that form to
// have an effect.
constexpr std::string_view kReservedSlashNames[] = {"new",           "clear",
                                                    "compact",       "model",
                                                    "provider",      "effort",
                                                    "memory",        "migrate",
                                                    "migration",     "goal",
                                                    "remember",      "mcp",
                                                    "hooks",         "plugin",
                                                    "plugins",       "theme",
                                                    "skill",         "skills",
                                                    "reload-cmd",    "tree",
                                                    "branch",        "switch",
                                                    "rewind",        "plan-exec",
                                                    "prometheus",    "resume",
                                                    "rename",        "todo",
                                                    "verbose",       "mouse",
                                                    "sandbox",       "work-mode",
                                                    "profile",       "reasoning-language",
                                                    "paste-image",   "output-style",
                                                    "output-styles", "diff-fold",
                                                    "language",      "help",
                                                    "quit",          "exit",
                                                    "copy",          "export",
                                                    "forget"};

// A key belongs here only if an edit writes it back. "tools" is absent, so a file that uses it in
// place of "allowed-tools" is refused, although parseSkillText reads it.
constexpr std::string_view kEditableProfileKeys[] = {"name",  "description", "color",     "invocation",   "runas",
                                                     "model", "effort",      "read-only", "allowed-tools"};

// stat follows links, so a link to a folder counts; a failed stat reads as no folder.
bool profileFolderExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error ValidateSubagentProfileName(std::string_view name, const std::vector<std::string>& taken) {
  if (!IsValidName(name)) return Errorf("invalid name %q — use letters, digits, '_', '-', '.'", name);
  const std::string key = config::SkillNameKey(name);
  bool reserved = HasPrefix(key, "mcp__");
  for (std::string_view r : kReservedSlashNames) reserved = reserved || key == r;
  if (reserved) return Errorf("%q is reserved by the slash command namespace", name);
  // Both sides go through SkillNameKey, so names that give the same key clash even when spelled
  // differently. A profile's present name has to be left out of taken, or keeping it would be
  // refused.
  for (const std::string& t : taken) {
    if (config::SkillNameKey(t) == key) return Errorf("%q already exists in the slash command namespace", name);
  }
  return Error();
}

Error ValidateEditableSubagentProfile(const Skill& s) {
  if (s.RunAs != kRunAsSubagent) {
    return Errorf("%q is not a subagent profile (runAs is not \"subagent\") — manage it as a skill file instead",
                  s.Name);
  }
  if (s.Invocation != "manual") {
    return Errorf(
        "%q was not created by a subagent profile editor (invocation is not \"manual\") — manage it as a skill file "
        "instead",
        s.Name);
  }
  if (s.Scope != kScopeProject && s.Scope != kScopeGlobal) {
    return Errorf("%q is scope %q and cannot be edited as a project/global subagent profile", s.Name, s.Scope);
  }
  if (s.Path.empty() || s.Path == "(builtin)") return Errorf("%q has no editable file", s.Name);
  std::ifstream in(s.Path, std::ios::binary);
  if (!in) return ErrnoError("open", s.Path, errno);
  std::stringstream raw;
  raw << in.rdbuf();
  // No key list is passed, unlike in parseSkillText, because the loop below must see the keys that
  // the skill parser ignores.
  const frontmatter::SplitResult split = frontmatter::Split(raw.str());
  // Has to come before the loop: refused front matter gives no keys, so the loop would find
  // nothing to object to and the file would pass.
  if (split.refused) {
    return Errorf(
        "%q carries frontmatter this editor cannot read (%s) and would silently drop — edit it as a skill file instead",
        s.Name, split.refused.Message());
  }
  for (const auto& [key, value] : split.fields) {
    bool managed = false;
    for (std::string_view k : kEditableProfileKeys) managed = managed || key == k;
    if (!managed) {
      return Errorf(
          "%q carries frontmatter this editor does not manage (%s) and would silently drop — edit it as a skill file "
          "instead",
          s.Name, key);
    }
  }
  if (Base(s.Path) == "SKILL.md") {
    for (const char* folder : {"references", "scripts"}) {
      // Existence alone decides, so an empty folder blocks the edit too.
      if (profileFolderExists(JoinPath(Dir(s.Path), folder))) {
        return Errorf(
            "%q has a %s/ directory whose content is folded into the body at load time — editing here would bake it "
            "into the main file; edit it as a skill file instead",
            s.Name, folder);
      }
    }
  }
  return Error();
}

}  // namespace tw::skill
