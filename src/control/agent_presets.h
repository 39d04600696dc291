#pragma once

// Agent preset authoring: the preset files of a workspace root, listed,
// saved and deleted in the user's folder ("presets" under the data home)
// or the project's (".tarnwick/presets"). The functions of a root serve
// callers without a controller; the controller's methods of the same names
// use its workspace root and add its preset and lock state.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentpreset/preset.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::control {

struct AgentPresetList {
  std::vector<agentpreset::Preset> presets;
  std::vector<std::string> problems;  // texts of unreadable files or folders
  std::string current = "default";
  bool locked = false;
};
TW_JSON_RECORD(AgentPresetList, TW_JSON_FIELD(presets, "presets"),
               TW_JSON_FIELD(problems, "problems", json::AlwaysList), TW_JSON_FIELD(current, "current"),
               TW_JSON_FIELD(locked, "locked"));

// (user folder, project folder); either empty when unavailable.
std::pair<std::string, std::string> agentPresetDirs(std::string_view root);
// The folder of the scope "user" or "project" (exact) and the scope name;
// `invalid agent preset scope %q: use user or project` otherwise.
Result<std::pair<std::string, std::string>> agentPresetAuthoringDir(std::string_view root, std::string_view scope);

AgentPresetList ListAgentPresetsForRoot(std::string_view root);
Result<agentpreset::Preset> SaveAgentPresetForRoot(std::string_view root, std::string_view scope, std::string_view id,
                                                   std::string_view content);
Error DeleteAgentPresetForRoot(std::string_view root, std::string_view scope, std::string_view id);

}  // namespace tw::control
