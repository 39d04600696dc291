#pragma once

// Small pieces the command-line front ends share: desktop notifications
// around an event sink, the task monitor's way to stop a job of this
// process's controller, the model the chat starts on, and the chat's
// start-up exit codes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "event/sink.h"
#include "taskmonitor/control.h"

namespace tw::config {
struct Config;
}
namespace tw::control {
class Controller;
}
namespace tw::notify {
class Sender;
}

namespace tw::cli {

// The sender of desktop notifications; the platform's unless replaced.
extern std::function<std::shared_ptr<notify::Sender>()> notificationSenderFactory;

// The sink unchanged without a configuration or with notifications off;
// otherwise wrapped so that every event is forwarded and then notified as
// the configuration's four switches say.
event::SinkPtr withNotifications(event::SinkPtr sink, const config::Config* cfg);

// Stops a job of the controller for the task monitor. A named session must
// be the controller's bound one.
class ctrlKillerAdapter final : public taskmonitor::JobKiller {
 public:
  explicit ctrlKillerAdapter(std::shared_ptr<control::Controller> ctrl) : ctrl(std::move(ctrl)) {}
  bool Kill(const std::string& session_id, const std::string& job_id) override;

  std::shared_ptr<control::Controller> ctrl;
};

// The model reference a front end starts on, and whether it was taken from
// the providers list rather than named: a plug-in provider reference as
// given; a configured reference as "provider/model"; without a name the
// configuration's new-session model. Errors: "unknown model %q" and the
// missing-key text naming the credential store.
struct cliModelChoice {
  std::string ref;
  bool fell_back = false;
};
Result<cliModelChoice> resolveModelForCLI(std::string_view name, const config::Config& cfg);

// The exit code of a failed chat build: 2 for a rejected --effort, else 1.
int setupFailureCode(const Error& err, bool effort_given);

}  // namespace tw::cli
