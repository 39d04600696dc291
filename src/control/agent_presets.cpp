/*
 * Maps a workspace root and a scope to a preset folder and runs the listing, saving and deleting
 * of preset files there. Saving and deleting first turn the scope into one folder, so a bad scope
 * fails before a file is touched, while listing reads both folders. The controller's methods pass
 * their workspace root to the functions of a root, and its listing then adds the current preset
 * and the lock state.
 */
#include "control/agent_presets.h"

#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "control/controller.h"

namespace tw::control {

TW_JSON_DEFINE(AgentPresetList);

std::pair<std::string, std::string> agentPresetDirs(std::string_view root) {
  const std::string home = config::TarnwickHomeDir();
  // A home of blanks counts as no home, so the user folder stays empty instead of becoming a path
  // below a blank name.
  std::string user = TrimSpace(home).empty() ? std::string() : JoinPath(home, "presets");
  std::string project = root.empty() ? std::string() : JoinPath(root, ".tarnwick", "presets");
  return {std::move(user), std::move(project)};
}

Result<std::pair<std::string, std::string>> agentPresetAuthoringDir(std::string_view root, std::string_view scope) {
  auto [user, project] = agentPresetDirs(root);
  // The scope is compared as given, without trimming or case folding, so "User" is refused.
  if (scope == "user") return std::pair<std::string, std::string>{user, "user"};
  if (scope == "project") return std::pair<std::string, std::string>{project, "project"};
  return Errorf("invalid agent preset scope %q: use user or project", scope);
}

AgentPresetList ListAgentPresetsForRoot(std::string_view root) {
  auto [user, project] = agentPresetDirs(root);
  agentpreset::ListResult found = agentpreset::List(user, project);
  AgentPresetList out;
  out.presets = std::move(found.presets);
  // Problems travel beside the presets that were found, so one bad file does not fail the whole
  // listing.
  for (const Error& e : found.problems) out.problems.push_back(e.Message());
  return out;
}

Result<agentpreset::Preset> SaveAgentPresetForRoot(std::string_view root, std::string_view scope, std::string_view id,
                                                   std::string_view content) {
  TW_ASSIGN_OR_RETURN(auto dir, agentPresetAuthoringDir(root, scope));
  TW_ASSIGN_OR_RETURN(agentpreset::Preset p, agentpreset::Write(dir.first, id, content));
  // The caller gets the scope it saved to, whatever Write left in that field.
  p.scope = dir.second;
  return p;
}

Error DeleteAgentPresetForRoot(std::string_view root, std::string_view scope, std::string_view id) {
  TW_ASSIGN_OR_RETURN(auto dir, agentPresetAuthoringDir(root, scope));
  return agentpreset::Remove(dir.first, id);
}

Result<AgentPresetList> Controller::ListAgentPresets() const {
  AgentPresetList out = ListAgentPresetsForRoot(workspace_root_);
  // An unset preset is listed as "default".
  out.current = agentpreset::NormalizeID(AgentPreset());
  out.locked = AgentPresetLocked();
  return out;
}

Result<agentpreset::Preset> Controller::SaveAgentPreset(std::string_view scope, std::string_view id,
                                                        std::string_view content) {
  return SaveAgentPresetForRoot(workspace_root_, scope, id, content);
}

Error Controller::DeleteAgentPreset(std::string_view scope, std::string_view id) {
  return DeleteAgentPresetForRoot(workspace_root_, scope, id);
}

}  // namespace tw::control
