#pragma once

// The session's skills as the controller holds them: the runtime's skill
// store (which leaves out the skills the configuration disables), a second
// store over the same roots that keeps them, and fixed lists for a
// controller built without stores. Fixed after construction; the stores
// lock themselves, so every operation may run on any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace tw::skill {
class Store;
}  // namespace tw::skill

namespace tw::control {

struct skillSet {
  std::vector<skill::Skill> enabled;  // used when there is no store
  std::vector<skill::Skill> all;      // used when there is no all-skills store
  std::shared_ptr<skill::Store> store;
  std::shared_ptr<skill::Store> allStore;

  // The enabled skills: the store's, else `enabled`.
  std::vector<skill::Skill> enabledSkills() const;
  // The skills offered as slash commands (each slash name once).
  std::vector<skill::Skill> slashList() const;
  // Every skill, the disabled ones included when an all-skills store or
  // the `all` list says which they are.
  std::vector<skill::Skill> listAll() const;
  // One skill by its exact name.
  std::optional<skill::Skill> load(std::string_view name) const;
  // The skill a typed slash name runs.
  std::optional<skill::Skill> bySlashName(std::string_view slash) const;
  // The text a skill's slash invocation puts into the user's turn.
  std::string renderInvocation(std::string_view arguments, const skill::Skill& s) const;
  // The store that skill files are written through (none: no writable store).
  std::shared_ptr<skill::Store> writable() const { return allStore ? allStore : store; }
};

}  // namespace tw::control
