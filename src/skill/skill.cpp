/*
 * Puts together and takes apart the names of skills, leaving the name rules to the config tables;
 * SlashName uses a plain name when there is no prefix, whereas BuiltinShadowName turns to the
 * scope.
 */
#include "skill/skill.h"

#include "base/strings.h"
#include "config/tables.h"

namespace tw::skill {

std::string Skill::SlashName() const {
  if (Name.find(':') != std::string::npos) return Name;
  std::string_view prefix = TrimSpace(SlashPrefix);
  if (prefix.empty()) prefix = TrimSpace(Plugin);
  if (prefix.empty()) return Name;
  return std::string(prefix) + ":" + Name;
}

bool IsValidName(std::string_view name) {
  return config::IsValidSkillName(name);
}

bool IsQualifiedName(std::string_view name) {
  return config::IsQualifiedSkillName(name);
}

std::string BuiltinShadowName(const Skill& s) {
  std::string_view prefix = TrimSpace(s.SlashPrefix);
  if (prefix.empty()) prefix = TrimSpace(s.Plugin);
  if (prefix.empty()) prefix = TrimSpace(s.Scope);
  return std::string(prefix) + ":" + s.Name;
}

// For "acme:review" the last colon is at 4, which gives "review". The result points into the
// caller's text, which must outlive it.
std::string_view DeclaredName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace tw::skill
