// Extension actions as the chat reaches them: the action a command word
// names and the arguments of its words.

#include <algorithm>

#include "base/strings.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "control/slash_commands.h"
#include "extension/uihub/hub.h"

namespace tw::control {
namespace {

Error noExtensionUI() {
  return Error::New("extension UI is not available on this host");
}

}  // namespace

Result<std::string> ComposerSession::InvokeExtensionAction(const Context&, std::string_view,
                                                           const std::map<std::string, std::string>&) {
  return noExtensionUI();
}

std::vector<ExtensionActionView> ChatSession::ExtensionActions() const {
  const std::shared_ptr<Controller> c = current();
  if (!c || !c->ExtensionUI()) return {};
  std::vector<ExtensionActionView> out;
  for (const extension::uihub::ActionView& a : c->ExtensionUI()->Actions()) {
    out.push_back({a.plugin_id, a.action_id, a.label, a.slash});
  }
  return out;
}

Result<std::string> ChatSession::InvokeExtensionAction(const Context& ctx, std::string_view slash,
                                                       const std::map<std::string, std::string>& args) {
  const std::shared_ptr<Controller> c = current();
  if (!c || !c->ExtensionUI()) return noExtensionUI();
  const std::shared_ptr<extension::uihub::Hub>& hub = c->ExtensionUI();
  auto [plugin, action, ok] = extension::uihub::ParseSlashName(slash);
  if (!ok) return Errorf("invalid action id %q", slash);
  TW_ASSIGN_OR_RETURN(extension::uihub::Hub::ActionAnswer a,
                      hub->InvokeAction(ctx, plugin, action, hub->SessionID(), args));
  return a.message;
}

std::optional<std::map<std::string, std::string>> ParseExtensionActionArgs(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::map<std::string, std::string> args;
  int positional = 0;
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos && eq > 0) {
      args[w.substr(0, eq)] = w.substr(eq + 1);
    } else {
      args["arg" + std::to_string(++positional)] = w;
    }
  }
  return args;
}

std::optional<ExtensionActionView> MatchExtensionAction(const std::vector<ExtensionActionView>& actions,
                                                        std::string_view word) {
  if (word.size() < 2 || word.front() != '/') return std::nullopt;
  const std::string_view name = word.substr(1);
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view plugin = name.substr(0, colon);
  const std::string_view action = name.substr(colon + 1);
  if (TrimSpace(plugin).empty() || action.empty()) return std::nullopt;
  const bool action_ok = std::all_of(action.begin(), action.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!action_ok) return std::nullopt;
  for (const ExtensionActionView& a : actions) {
    if (a.PluginID == plugin && a.ActionID == action) return a;
  }
  return std::nullopt;
}

}  // namespace tw::control
