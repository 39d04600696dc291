// The session's skills through the controller: which store answers, the
// invocation text of a slash skill, and the enabled state a user keeps in
// the user configuration.

#include "control/skills.h"

#include "base/strings.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/persist.h"
#include "config/tables.h"
#include "control/controller.h"
#include "skill/store.h"
#include "skill/tools.h"

namespace tw::control {

// Answers skill queries from a store when the session has one and from lists held in memory
// otherwise, and edits skills and their enabled state. The controller's query methods pass through
// to skill_set_, while the enabled state is read from the configuration on each call. Creating,
// updating and deleting need the writable store and fail without it. A slash command goes through
// bySlashName and then renderInvocation to become the skill's text.
std::vector<skill::Skill> skillSet::enabledSkills() const {
  if (store) return store->List();
  return enabled;
}

std::vector<skill::Skill> skillSet::slashList() const {
  if (store) return store->SlashList();
  return skill::VisibleSlashSkills(enabled);
}

// Falls back step by step: the full store, the full list, and at last the enabled list, in which
// case skills outside that list are not reported.
std::vector<skill::Skill> skillSet::listAll() const {
  if (allStore) return allStore->List();
  if (!all.empty()) return all;
  return enabled;
}

// Stores are asked before the lists. The scan at the end runs only when there is neither store,
// and compares names exactly.
std::optional<skill::Skill> skillSet::load(std::string_view name) const {
  if (allStore) return allStore->Load(Background(), name);
  if (store) return store->Load(Background(), name);
  for (const skill::Skill& s : listAll()) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

std::optional<skill::Skill> skillSet::bySlashName(std::string_view slash) const {
  if (store) return store->ReadSlash(slash);
  return skill::ResolveSlashSkill(enabled, slash);
}

// With a store the skill is first passed through Prepare; without one it is rendered as it stands.
std::string skillSet::renderInvocation(std::string_view arguments, const skill::Skill& s) const {
  if (store) return skill::RenderInvocation(arguments, store->Prepare(s));
  return skill::RenderInvocation(arguments, s);
}

std::vector<skill::Skill> Controller::Skills() const {
  return skill_set_.enabledSkills();
}

std::vector<skill::Skill> Controller::SlashSkills() const {
  return skill_set_.slashList();
}

std::vector<skill::Skill> Controller::AllSkills() const {
  return skill_set_.listAll();
}

std::optional<skill::Skill> Controller::LoadSkill(std::string_view name) const {
  return skill_set_.load(name);
}

std::vector<skill::Skill> Controller::DisabledSkills() const {
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  // A configuration that cannot be loaded counts as disabling nothing. SkillEnabled answers true
  // in the same case, so the two agree.
  if (!cfg.ok()) return {};
  std::vector<skill::Skill> out;
  for (skill::Skill& s : skill_set_.listAll()) {
    // The elements belong to the list returned for this loop, so moving them out does not disturb
    // the skill set.
    if ((*cfg)->IsSkillDisabled(s.Name)) out.push_back(std::move(s));
  }
  return out;
}

bool Controller::SkillEnabled(std::string_view name) const {
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) return true;
  return !(*cfg)->IsSkillDisabled(name);
}

Error Controller::SetSkillEnabled(std::string_view name, bool enabled) {
  const std::string key = config::SkillNameKey(TrimSpace(name));
  std::optional<skill::Skill> found;
  for (skill::Skill& s : skill_set_.listAll()) {
    // Names are compared by their configuration key, not by raw spelling. A blank key matches
    // nothing and ends in the unknown skill error.
    if (!key.empty() && config::SkillNameKey(s.Name) == key) {
      found = std::move(s);
      break;
    }
  }
  if (!found) return Errorf("unknown skill: %s", name);
  // Taken before the file is loaded and held until it is saved, so that another edit under this
  // lock cannot fall between the two and be lost.
  config::ReleaseFunc release = config::LockUserConfigEdits();
  const std::string path = config::UserConfigPath();
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(path);
  // Stores the skill's own name rather than the spelling the caller typed.
  Error err = cfg->SetSkillEnabled(found->Name, enabled);
  // One line of the user's file changes; its comments and layout stay.
  if (!err) err = config::SaveDisabledSkillsTo(cfg.get(), path);
  // The lock is released by hand, so no early return may be added between taking it and this line.
  // A failed edit or save comes through here too.
  if (release) release();
  return err;
}

Result<std::string> Controller::CreateSkill(std::string_view name, std::string_view scope, std::string_view content) {
  std::shared_ptr<skill::Store> s = skill_set_.writable();
  // A missing writable store is reported as an error, not skipped, so the caller knows that
  // nothing was created.
  if (!s) return Error::New("no writable skill store in this session");
  return s->CreateWithContent(name, scope, content);
}

Error Controller::UpdateSkill(std::string_view name, std::string_view scope, std::string_view content) {
  std::shared_ptr<skill::Store> s = skill_set_.writable();
  if (!s) return Error::New("no writable skill store in this session");
  return s->UpdateContent(name, scope, content);
}

Error Controller::DeleteSkill(std::string_view name, std::string_view scope) {
  std::shared_ptr<skill::Store> s = skill_set_.writable();
  if (!s) return Error::New("no writable skill store in this session");
  return s->Delete(name, scope);
}

// Splits the input at the first blank, tab or newline: " /review  a.cpp " gives the word
// "/review", slash included, and the arguments "a.cpp". Input without a leading slash or with an
// unknown word returns the empty result, which tells the caller that no skill was invoked.
Controller::skillInvocation Controller::RunSkillWithName(std::string_view input) const {
  const std::string_view t = TrimSpace(input);
  if (!HasPrefix(t, "/")) return {};
  const size_t end = t.find_first_of(" \t\n");
  const std::string_view word = t.substr(0, end);
  // Without a separator the whole text is the word, and the arguments stay empty instead of
  // calling substr past the end.
  const std::string_view args = end == std::string_view::npos ? std::string_view() : TrimSpace(t.substr(end));
  std::optional<skill::Skill> s = skill_set_.bySlashName(word);
  if (!s) return {};
  return {skill_set_.renderInvocation(args, *s), s->Name, true};
}

}  // namespace tw::control
