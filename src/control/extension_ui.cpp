// Extensions in a session's controller: the UI hub that carries the actions
// and forms extensions offer, the "input.receive" interception that may
// rewrite or block the user's input before a turn, and the session points
// where the owner of the "session_policy" slot rules on a session phase and
// the observing extensions are told of it. No lock is held while the hub or
// the dispatcher is called: those calls wait on sidecars.

#include <utility>

#include "base/log.h"
#include "control/controller.h"
#include "event/event.h"
#include "extension/dispatch/dispatch.h"
#include "extension/uihub/hub.h"

namespace tw::control {

namespace dispatch = extension::dispatch;

namespace {

Error noHub() {
  return Error::New("no extension UI hub is installed (no extension runtimes started)");
}

}  // namespace

void Controller::SetExtensionUI(std::shared_ptr<extension::uihub::Hub> hub) {
  if (!hub) return;
  std::lock_guard lock(mu_);
  if (!extension_ui_) extension_ui_ = std::move(hub);
}

std::shared_ptr<extension::uihub::Hub> Controller::ExtensionUI() const {
  std::lock_guard lock(mu_);
  return extension_ui_;
}

void Controller::EmitExtensionEvent(event::Event e) {
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

std::vector<ExtensionActionView> Controller::ExtensionActions() const {
  std::shared_ptr<extension::uihub::Hub> hub = ExtensionUI();
  if (!hub) return {};
  std::vector<ExtensionActionView> out;
  for (const extension::uihub::ActionView& a : hub->Actions())
    out.push_back({a.plugin_id, a.action_id, a.label, a.slash});
  return out;
}

Result<std::string> Controller::InvokeExtensionAction(const Context& ctx, std::string_view name,
                                                      const std::map<std::string, std::string>& args) {
  std::shared_ptr<extension::uihub::Hub> hub = ExtensionUI();
  if (!hub) return noHub();
  auto [plugin, action, ok] = extension::uihub::ParseSlashName(name);
  if (!ok) return Errorf("invalid extension action name %q: want /<plugin>:<action>", {std::string(name)});
  TW_ASSIGN_OR_RETURN(extension::uihub::Hub::ActionAnswer a,
                      hub->InvokeAction(ctx, plugin, action, hub->SessionID(), args));
  if (a.accepted) return a.message;
  if (!a.message.empty()) return Error::New(a.message);
  return Errorf("extension %s did not accept action %s", {plugin, action});
}

Error Controller::SubmitExtensionForm(const Context& ctx, std::string_view plugin, std::string_view surface,
                                      const std::map<std::string, json::Value>& values) {
  std::shared_ptr<extension::uihub::Hub> hub = ExtensionUI();
  if (!hub) return noHub();
  TW_ASSIGN_OR_RETURN(bool accepted, hub->Submit(ctx, plugin, surface, hub->SessionID(), values));
  if (!accepted) {
    return Errorf("extension %s did not accept the submission for surface %s",
                  {std::string(plugin), std::string(surface)});
  }
  return Error();
}

Error Controller::SubmitExtensionFormExact(const Context& ctx, std::string_view plugin, std::string_view surface,
                                           uint64_t generation, const std::map<std::string, json::Value>& values,
                                           std::string_view form_id) {
  std::shared_ptr<extension::uihub::Hub> hub = ExtensionUI();
  if (!hub) return noHub();
  TW_ASSIGN_OR_RETURN(bool accepted,
                      hub->SubmitExact(ctx, plugin, surface, hub->SessionID(), generation, form_id, values));
  if (!accepted) {
    return Errorf("extension %s did not accept the submission for surface %s",
                  {std::string(plugin), std::string(surface)});
  }
  return Error();
}

std::shared_ptr<dispatch::Dispatcher> Controller::loadExtensions() const {
  std::lock_guard lock(mu_);
  return extensions_;
}

void Controller::extensionSessionPayloadEvent(std::string_view point, std::string_view path, std::string_view phase) {
  std::shared_ptr<dispatch::Dispatcher> d = loadExtensions();
  if (!d) return;
  d->Event(point, dispatch::SessionPayload{std::string(path), std::string(phase)});
}

Result<std::pair<std::string, std::string>> Controller::extensionSessionStrategy(const Context& ctx,
                                                                                 std::string_view point,
                                                                                 std::string_view phase,
                                                                                 std::string_view path) {
  std::shared_ptr<dispatch::Dispatcher> d = loadExtensions();
  if (!d) return std::make_pair(std::string(path), std::string(phase));
  dispatch::Payload payload = dispatch::SessionPayload{std::string(path), std::string(phase)};
  TW_TRY(d->RunStrategy(ctx, dispatch::kSlotSessionPolicy, point, payload));
  const dispatch::SessionPayload& p = std::get<dispatch::SessionPayload>(payload);
  return std::make_pair(p.session_path, p.phase);
}

Error Controller::extensionSessionPhase(const Context& ctx, std::string_view point, std::string_view phase,
                                        std::string_view path) {
  if (!loadExtensions()) return Error();
  TW_ASSIGN_OR_RETURN(auto ruled, extensionSessionStrategy(ctx, point, phase, path));
  extensionSessionPayloadEvent(point, ruled.first, ruled.second);
  return Error();
}

void Controller::extensionWarn(std::string_view message, const Error& err) {
  log::Warn("controller: extension " + std::string(message), {{"err", err.Message()}});
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.text = "Extension " + std::string(message) + ": " + err.Message();
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

}  // namespace tw::control
