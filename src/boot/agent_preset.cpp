#include "boot/agent_preset.h"

#include "agentpreset/preset.h"
#include "base/strings.h"
#include "event/event.h"
#include "session/errors.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::boot {

agentpreset::Preset missingPresetReplacement(std::string_view id) {
  agentpreset::Preset p;
  p.id = std::string(id);
  p.name = std::string(id);
  p.description = "definition not found; running the default agent";
  p.keep_coding = true;
  p.complete = false;
  p.include_runtime_context = true;
  p.scope = std::string(agentpreset::kScopeBuiltin);
  return p;
}

Result<agentpreset::Preset> resolveAgentPreset(const Context& ctx, const Options& o, const event::SinkPtr& sink) {
  std::string id = agentpreset::NormalizeID(o.agent_preset);
  bool from_session = false;
  if (!o.agent_preset_source.empty()) {
    const std::shared_ptr<session::Service>& service =
        o.agent_preset_service ? o.agent_preset_service : o.session_service;
    if (!service || !service->Query()) return Error::New("agent preset source requires a session service");
    Result<session::Snapshot> snap =
        service->Query()->Snapshot(ctx, o.agent_preset_source.host_id, o.agent_preset_source.session_id);
    // A damaged log is cut before its damage when the session opens, which
    // says so; the preset it recorded cannot be read until then, and only
    // the default is defined.
    if (!snap.ok() && Is(snap.error(), session::ErrDamagedStore)) return agentpreset::Default();
    if (!snap.ok()) return Errorf("read agent preset source: %w", snap.error());
    // The session's own choice wins over the requested one.
    id = agentpreset::NormalizeID(snap->projection.agent_preset);
    from_session = true;
  }
  // Only the built-in default preset is defined so far; preset files come
  // later.
  if (id == agentpreset::kDefaultID) return agentpreset::Default();
  if (!from_session) return Errorf("agent preset %q is not available in this build yet", id);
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
