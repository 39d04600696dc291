#include "boot/agent_preset.h"

#include "agentpreset/preset.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "event/event.h"
#include "plugin/spec.h"
#include "session/errors.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "tool/registry.h"

namespace tw::boot {

agentpreset::Preset missingPresetReplacement(std::string_view id) {
  return agentpreset::Missing(id);
}

std::pair<std::string, std::string> AgentPresetDirs(std::string_view workspace_root) {
  const std::string home = config::TarnwickHomeDir();
  std::string user = home.empty() ? std::string() : JoinPath(home, "presets");
  std::string project = workspace_root.empty() ? std::string() : JoinPath(workspace_root, ".tarnwick", "presets");
  return {std::move(user), std::move(project)};
}

void applyAgentPresetTools(tool::Registry& registry, const agentpreset::Preset& preset) {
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

Result<agentpreset::Preset> resolveAgentPreset(const Context& ctx, const Options& o, const event::SinkPtr& sink) {
  std::string id = agentpreset::NormalizeID(o.agent_preset);
  bool from_session = false;
  if (!o.agent_preset_source.empty()) {
    const std::shared_ptr<session::Service>& service =
        o.agent_preset_service ? o.agent_preset_service : o.session_service;
    if (!service || !service->Query()) return Error::New("agent preset source requires a session service");
    Result<session::Snapshot> snap =
        service->Query()->StateSnapshot(ctx, o.agent_preset_source.host_id, o.agent_preset_source.session_id);
    // A damaged log is cut before its damage when the session opens, which
    // says so; the preset it recorded cannot be read until then, and only
    // the default is defined.
    if (!snap.ok() && Is(snap.error(), session::ErrDamagedStore)) return agentpreset::Default();
    if (!snap.ok()) return Errorf("read agent preset source: %w", snap.error());
    // The session's own choice wins over the requested one.
    id = agentpreset::NormalizeID(snap->projection.agent_preset);
    from_session = true;
  }
  const auto [user_dir, project_dir] = AgentPresetDirs(o.workspace_root);
  Result<agentpreset::Preset> resolved = agentpreset::Resolve(user_dir, project_dir, id);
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
