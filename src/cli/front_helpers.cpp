/*
 * Wraps event sinks for notifications, stops jobs for the task monitor, resolves the starting
 * model and picks the exit code of a failed start. The functions are independent of each other and
 * share only the replaceable sender factory.
 */
#include "cli/front_helpers.h"

#include <cstdio>

#include "base/strings.h"
#include "config/config.h"
#include "config/paths.h"
#include "control/controller.h"
#include "extension/protocol/model_ref.h"
#include "notify/notify.h"
#include "provider/reasoning.h"

namespace tw::cli {

std::function<std::shared_ptr<notify::Sender>()> notificationSenderFactory = [] {
  return std::make_shared<notify::PlatformSender>();
};

event::SinkPtr withNotifications(event::SinkPtr sink, const config::Config* cfg) {
  if (!cfg || !cfg->notifications.enabled) return sink;
  const config::NotificationsConfig& n = cfg->notifications;
  notify::Switches sw{n.enabled, n.turn_done, n.approval_request, n.ask_request};
  // An empty factory is allowed and gives the sink a null sender.
  return std::make_shared<notify::Sink>(std::move(sink),
                                        notificationSenderFactory ? notificationSenderFactory() : nullptr, sw);
}

bool ctrlKillerAdapter::Kill(const std::string& session_id, const std::string& job_id) {
  if (!ctrl) return false;
  if (!session_id.empty()) {
    // With a session named, an unbound controller refuses too; an empty session id skips this
    // check.
    auto [ref, bound] = ctrl->SessionRef();
    if (!bound || ref.session_id != session_id) return false;
  }
  return ctrl->CancelJob(job_id);
}

Result<cliModelChoice> resolveModelForCLI(std::string_view name, const config::Config& cfg) {
  const std::string n(TrimSpace(name));
  if (n.empty()) {
    config::Config::Pick pick = cfg.ResolveNewSessionChatModel();
    return cliModelChoice{pick.id, pick.fell_back};
  }
  // A plug-in reference returns before the configuration is consulted, so neither its existence
  // nor a key is checked here.
  if (!extension::protocol::PluginRefOwner(n).empty()) return cliModelChoice{n, false};
  std::optional<config::ProviderEntry> entry = cfg.ResolveModel(n);
  if (!entry) return Errorf("unknown model %q", n);
  if (!entry->Configured()) {
    return Errorf(
        "model %q has no API key: add %s=<key> to %s or run `tarnwick setup` (shell environment variables are not "
        "read)",
        n, entry->api_key_env, config::UserCredentialsPath());
  }
  // The entry's own names are used, so a bare provider name is completed: "acme" becomes
  // "acme/m1".
  return cliModelChoice{entry->name + "/" + entry->model, false};
}

int setupFailureCode(const Error& err, bool effort_given) {
  return effort_given && As<provider::UnsupportedReasoningEffort>(err) ? 2 : 1;
}

}  // namespace tw::cli
