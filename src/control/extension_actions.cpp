// Extension actions as the chat reaches them: the action a command word
// names and the arguments of its words.

#include <algorithm>

#include "base/strings.h"
#include "control/slash_commands.h"

namespace tw::control {

Result<std::string> ComposerSession::InvokeExtensionAction(const Context&, std::string_view,
                                                           const std::map<std::string, std::string>&) {
  return Error::New("extension actions are not available in this build yet");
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
