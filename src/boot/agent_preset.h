#pragma once

// The agent preset a runtime is built with: the one the options ask for,
// unless the session the runtime continues recorded its own.

#include "base/context.h"
#include "base/result.h"
#include "boot/boot.h"
#include "event/sink.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::agentpreset {
struct Preset;
}  // namespace tw::agentpreset
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::boot {

// A team seat that offers its member's preset definition decides alone:
// its preset or its error. Otherwise the requested preset
// (Options::agent_preset, normalised). With
// Options::agent_preset_source set, the preset recorded by that session wins,
// read from a snapshot through agent_preset_service (else session_service;
// none: "agent preset source requires a session service"; a failed read:
// "read agent preset source: <cause>"). A preset the session recorded that
// is not defined here gives a warning notice on sink and a stand-in that
// runs the default agent under the session's own identifier, so that the
// session keeps its preset; a requested one that is not defined fails with
// "agent preset not found: <id quoted>", and a broken preset file with its
// path and the reason.
Result<agentpreset::Preset> resolveAgentPreset(const Context& ctx, const Options& o, const event::SinkPtr& sink);

// The stand-in for a session's preset that is no longer defined: the
// identifier as id and name, "definition not found; running the default
// agent", the coding instructions and the runtime context kept, every tool
// allowed, built-in scope.
agentpreset::Preset missingPresetReplacement(std::string_view id);

// The user's preset folder ("presets" in the data home; "" without one) and
// the project's (".tarnwick/presets" under the workspace root).
std::pair<std::string, std::string> AgentPresetDirs(std::string_view workspace_root);
// Installs the preset's tool admission (MCP servers by their tool prefix) on
// the registry; an unrestricted preset installs nothing.
void applyAgentPresetTools(tool::Registry& registry, const agentpreset::Preset& preset);
// A warning notice naming the preset's plain tools entries that match no
// registered tool.
void reportUnmatchedPresetTools(const tool::Registry& registry, const event::SinkPtr& sink,
                                const agentpreset::Preset& preset);

// The first ten names of the tool surface the model is offered directly:
// the shell ("pwsh" in place of "bash" when the registry holds "pwsh"),
// job_output, job_kill, read_file, view_image, edit_file, write_file,
// compress, use_capability, web_search.
std::vector<std::string> coreProviderToolNamesForRegistry(const tool::Registry& registry);
// The whole core surface in its order: the ten above, then ask, create_goal,
// get_goal, update_goal, todo_write, then the team tools given (a team
// seat's runtime); of these, the ones the registry holds.
std::vector<std::string> unifiedProviderToolSurface(const tool::Registry& registry,
                                                    const std::vector<std::string>& team_tools);
// Offers the model the unified surface directly (SetProviderVisibleTools);
// the other registered tools are reached through use_capability.
void applyUnifiedProviderToolSurface(tool::Registry& registry, const std::vector<std::string>& team_tools);

// The preset's id, one zero byte, and its file text with the icon, icon
// image and icon colour cleared: equal for presets that differ only in
// their icons.
std::string TeamPresetFingerprint(const agentpreset::Preset& preset);

// The base system prompt shaped by the configured output style
// (agent.output_style among the output style folders; none found: the base
// unchanged) and then by the preset.
std::string shapeBasePrompt(std::string base, std::string_view output_style, const agentpreset::Preset& preset);

}  // namespace tw::boot
