/*
 * Chooses the agent preset for a runtime and applies it to the tool registry and the base prompt.
 * The choice goes from the team seat, to the preset recorded by a source session, to the requested
 * one, and ends in a lookup in the user and project folders. The chosen preset then limits which
 * tools are admitted, while a separate fixed list decides which tools the model sees directly.
 * Problems that need not stop the run are sent to the event sink as warnings.
 */
#include "boot/agent_preset.h"

#include "agentpreset/preset.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "event/event.h"
#include "outputstyle/outputstyle.h"
#include "plugin/spec.h"
#include "session/errors.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "team/seat.h"
#include "tool/registry.h"

namespace tw::boot {

agentpreset::Preset missingPresetReplacement(std::string_view id) {
  return agentpreset::Missing(id);
}

std::pair<std::string, std::string> AgentPresetDirs(std::string_view workspace_root) {
  const std::string home = config::TarnwickHomeDir();
  std::string user = home.empty() ? std::string() : JoinPath(home, "presets");
  // An empty root gives an empty folder name, so that no preset folder is derived from a missing
  // workspace.
  std::string project = workspace_root.empty() ? std::string() : JoinPath(workspace_root, ".tarnwick", "presets");
  return {std::move(user), std::move(project)};
}

void applyAgentPresetTools(tool::Registry& registry, const agentpreset::Preset& preset) {
  // An empty admission function tests false here, and the registry's admission is then left as it
  // was.
  if (auto admit = preset.ToolAdmission([](std::string_view server) { return plugin::ToolPrefix(server); })) {
    registry.SetAdmission(std::move(admit));
  }
}

void reportUnmatchedPresetTools(const tool::Registry& registry, const event::SinkPtr& sink,
                                const agentpreset::Preset& preset) {
  std::vector<std::string> unmatched = preset.UnmatchedTools(registry.AllNames());
  if (unmatched.empty() || !sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.text = Sprintf("agent preset %q lists unavailable tools: %s", {preset.id, Join(unmatched, ", ")});
  sink->Emit(std::move(e));
}

// The names are returned whether or not the registry holds them; unifiedProviderToolSurface drops
// the absent ones.
std::vector<std::string> coreProviderToolNamesForRegistry(const tool::Registry& registry) {
  const std::string_view shell = registry.Get("pwsh") ? "pwsh" : "bash";
  std::vector<std::string> out;
  for (std::string_view name :
       {shell, std::string_view("job_output"), std::string_view("job_kill"), std::string_view("read_file"),
        std::string_view("view_image"), std::string_view("edit_file"), std::string_view("write_file"),
        std::string_view("compress"), std::string_view("use_capability"), std::string_view("web_search")}) {
    out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> unifiedProviderToolSurface(const tool::Registry& registry,
                                                    const std::vector<std::string>& team_tools) {
  std::vector<std::string> names = coreProviderToolNamesForRegistry(registry);
  for (const char* name : {"ask", "create_goal", "get_goal", "update_goal", "todo_write"}) names.emplace_back(name);
  names.insert(names.end(), team_tools.begin(), team_tools.end());
  std::vector<std::string> kept;
  // Filtering after the lists are joined keeps their order. A name is moved out only after its
  // lookup.
  for (std::string& name : names) {
    if (registry.Get(name)) kept.push_back(std::move(name));
  }
  return kept;
}

void applyUnifiedProviderToolSurface(tool::Registry& registry, const std::vector<std::string>& team_tools) {
  registry.SetProviderVisibleTools(unifiedProviderToolSurface(registry, team_tools));
}

std::string TeamPresetFingerprint(const agentpreset::Preset& preset) {
  // The icons are cleared on a copy, since the caller's preset is still in use.
  agentpreset::Preset p = preset;
  p.icon.clear();
  p.icon_image.clear();
  p.icon_color.clear();
  std::string out = p.id;
  // The zero byte marks where the id ends, so id and text cannot run together into the same string
  // for two different presets.
  out.push_back('\0');
  out += agentpreset::Render(p);
  return out;
}

std::string shapeBasePrompt(std::string base, std::string_view output_style, const agentpreset::Preset& preset) {
  if (!TrimSpace(output_style).empty()) {
    auto [style, found] = outputstyle::Resolve(output_style, outputstyle::Dirs());
    // An unknown style is passed over without an error. The style goes in first, so the preset
    // works on the already styled prompt.
    if (found) base = outputstyle::Apply(base, style);
  }
  return preset.Apply(base);
}

Result<agentpreset::Preset> resolveAgentPreset(const Context& ctx, const Options& o, const event::SinkPtr& sink) {
  // A team member runs the preset its team defines for it.
  if (o.team_seat && o.team_seat->OffersPresetDefinition()) return o.team_seat->PresetDefinition();
  std::string id = agentpreset::NormalizeID(o.agent_preset);
  bool from_session = false;
  if (!o.agent_preset_source.empty()) {
    // Both choices are members of the options, so the reference binds to one of them without
    // copying the pointer.
    const std::shared_ptr<session::Service>& service =
        o.agent_preset_service ? o.agent_preset_service : o.session_service;
    if (!service || !service->Query()) return Error::New("agent preset source requires a session service");
    Result<session::Snapshot> snap =
        service->Query()->StateSnapshot(ctx, o.agent_preset_source.host_id, o.agent_preset_source.session_id);
    // A damaged log is cut before its damage when the session opens, which
    // says so; the preset it recorded cannot be read until then, and only
    // the default is defined.
    if (!snap.ok() && Is(snap.error(), session::ErrDamagedStore)) return agentpreset::Default();
    // Other read failures stop the build, because going on would quietly replace the session's own
    // preset with the requested one.
    if (!snap.ok()) return Errorf("read agent preset source: %w", snap.error());
    // The session's own choice wins over the requested one.
    id = agentpreset::NormalizeID(snap->projection.agent_preset);
    // Remembered because a missing definition is forgiven only for a recorded preset, not for a
    // requested one.
    from_session = true;
  }
  const auto [user_dir, project_dir] = AgentPresetDirs(o.workspace_root);
  Result<agentpreset::Preset> resolved = agentpreset::Resolve(user_dir, project_dir, id);
  // Only a recorded preset that was not found goes on from here; a broken preset file is returned
  // as an error even for a session.
  if (resolved.ok() || !from_session || !Is(resolved.error(), agentpreset::kErrNotFound)) return resolved;
  if (sink) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.text =
        Sprintf("agent preset %q is no longer defined; this session runs the default agent until it is restored", {id});
    e.level = event::kLevelWarning;
    sink->Emit(std::move(e));
  }
  return missingPresetReplacement(id);
}

}  // namespace tw::boot
