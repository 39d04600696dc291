#include "skill/skill.h"

#include "base/strings.h"
#include "config/tables.h"

namespace tw::skill {

std::string Skill::SlashName() const {
  std::string_view prefix = TrimSpace(SlashPrefix);
  if (prefix.empty()) prefix = TrimSpace(Plugin);
  if (prefix.empty()) return Name;
  return std::string(prefix) + ":" + Name;
}

bool IsValidName(std::string_view name) {
  return config::IsValidSkillName(name);
}

}  // namespace tw::skill
