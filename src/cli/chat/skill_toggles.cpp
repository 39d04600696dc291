// Skills switched on and off from the chat: the toggles saved into the user
// configuration whole or not at all, the session refresh that rebuilds the
// controller so the new set takes effect (the conversation carries over),
// the fresh local skill store the manager and "/skills paths" read, and the
// disabled names the controller reports.

#include <unistd.h>

#include "base/log.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/skill_picker.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/persist.h"
#include "config/tables.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "skill/inspect.h"
#include "skill/store.h"

namespace tw::cli::chat {

namespace {

// The lookup key of a typed toggle name: its name key when it is a valid
// name, else the name trimmed with one leading "/" removed (a slash name).
std::string skillToggleKey(std::string_view typed) {
  std::string key = config::SkillNameKey(typed);
  if (!key.empty()) return key;
  std::string_view t = TrimSpace(typed);
  if (HasPrefix(t, "/")) t.remove_prefix(1);
  return std::string(t);
}

std::string skillProcessDir() {
  char buf[4096];
  if (getcwd(buf, sizeof(buf)) != nullptr) return buf;
  return ".";
}

}  // namespace

std::set<std::string> chatTUI::disabledSkillNames() const {
  std::set<std::string> out;
  if (!sessionController) return out;
  for (const skill::Skill& s : sessionController->DisabledSkills()) out.insert(s.Name);
  return out;
}

std::string chatTUI::skillWorkspaceRoot() const {
  if (sessionController) {
    std::string root(TrimSpace(sessionController->WorkspaceRoot()));
    if (!root.empty()) return root;
  }
  return skillProcessDir();
}

std::shared_ptr<skill::Store> chatTUI::skillStore() const {
  skill::Options o;
  o.ProjectRoot = skillProcessDir();
  o.MaxDepth = 3;
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootWithoutCredentialsReadOnly(o.ProjectRoot);
  if (cfg.ok() && *cfg) skill::ApplyConfigPaths(o, **cfg);
  // Discovery warnings would land on the chat's screen.
  o.Stderr = [](std::string_view text) { log::Warn("skill: discovery warning", {{"text", std::string(text)}}); };
  return skill::Store::New(std::move(o));
}

void chatTUI::skillSaveEnabledChanges(const std::map<std::string, bool>& changes) {
  if (changes.empty()) return;
  if (!buildController || !sessionController) {
    notice("skill toggle unavailable in this session");
    return;
  }
  if (runtimeSwitchBusy()) {
    notice("finish or cancel active work and stop background jobs before changing skills");
    return;
  }
  if (modelSwitchPending) {
    notice(i18n::Current().RuntimeSwitchPending);
    return;
  }
  // Names first, slash names after: a slash name that equals another
  // skill's name wins, as the later entry.
  std::map<std::string, std::string> names;
  for (const skill::Skill& s : sessionController->AllSkills()) names[config::SkillNameKey(s.Name)] = s.Name;
  for (const skill::Skill& s : sessionController->SlashSkills()) names[s.SlashName()] = s.Name;
  names.erase("");

  std::string result;
  {
    const std::string path = config::UserConfigPath();
    config::ReleaseFunc release = config::LockUserConfigEdits();
    std::unique_ptr<config::Config> cfg = config::LoadForEdit(path);
    if (!cfg) result = "skill toggle: load " + path + " for editing failed";
    for (const auto& [typed, on] : changes) {
      if (!result.empty()) break;
      const std::string verb = on ? "enable" : "disable";
      auto it = names.find(skillToggleKey(typed));
      if (it == names.end()) {
        result = "skill " + verb + ": unknown skill: " + typed;
      } else if (Error err = cfg->SetSkillEnabled(it->second, on)) {
        result = "skill " + verb + ": " + err.Message();
      }
    }
    // One line of the file changes; its comments and layout stay. A save
    // that ended early writes nothing.
    if (result.empty()) {
      if (Error err = config::SaveDisabledSkillsTo(cfg.get(), path)) result = "skill toggle: " + err.Message();
    }
    if (release) release();
  }
  if (!result.empty()) {
    notice(result);
    return;
  }
  std::string text;
  if (changes.size() == 1) {
    const auto& [typed, on] = *changes.begin();
    text = std::string(on ? "enabled skill " : "disabled skill ") + typed + " \xe2\x80\x94 refreshing session";
  } else {
    text = Sprintf("updated %d skills \xe2\x80\x94 refreshing session", changes.size());
  }
  scheduleSkillSessionRefresh("skill toggle", text);
}

bool chatTUI::scheduleSkillSessionRefresh(std::string_view reason, std::string_view noticeText) {
  if (!buildController) {
    notice("skill refresh unavailable in this session");
    return false;
  }
  if (!sessionController) return false;
  if (runtimeSwitchBusy()) {
    notice("finish or cancel active work and stop background jobs before refreshing skills");
    return false;
  }
  if (modelSwitchPending) {
    notice(i18n::Current().RuntimeSwitchPending);
    return false;
  }
  if (Error err = sessionController->Snapshot()) {
    log::Warn(std::string(reason) + ": snapshot failed", {{"err", err.Message()}});
  }
  if (!noticeText.empty()) notice(noticeText);
  modelSwitchPending = true;
  auto build = buildController;
  std::shared_ptr<control::Controller> old = sessionController;
  const std::string ref = modelRef;
  // The approval and plan modes are read when the rebuild runs; the new
  // runtime reads the configuration (and so the skill set) afresh.
  pendingModelSwitch = [build, old, ref](const Context&) -> tui::Msg {
    controllerBuildSpec spec;
    spec.ModelRef = ref;
    spec.ToolApprovalMode = old->ToolApprovalMode();
    spec.PlanMode = old->PlanMode();
    // The model stays: the notice names what changed.
    return buildSwitchedController(build, spec, old, "skill refresh", i18n::Current().SkillsRefreshed);
  };
  return true;
}

}  // namespace tw::cli::chat
