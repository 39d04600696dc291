#pragma once

// What the chat and the headless run set up before the session starts: the
// usage-statistics question and start, the desktop-notification wrapper of
// the event sink, the model problem shown when the chat opens, and the
// terminal preparation of the native-scrollback display.

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/result.h"
#include "event/sink.h"

namespace tw::config {
struct Config;
}
namespace tw::notify {
class Sender;
}
namespace tw::telemetry {
class Reporter;
}

namespace tw::cli {

// The sink wrapped in the notification sink when the configuration enables
// notifications, with its four switches; otherwise the sink itself.
event::SinkPtr withNotifications(event::SinkPtr sink, const config::Config* cfg);
// The sender of every notification: the platform's notifier (tests replace
// it).
extern std::function<std::shared_ptr<notify::Sender>()> notificationSenderFactory;

// The sink handed one event at a time (for sinks that keep unguarded
// state, such as the usage counters).
event::SinkPtr serialized(event::SinkPtr next);

// The session mode the usage counters record: "copy" with --copy, else
// "resume" for a non-blank --resume, else "continue" with --continue, else
// "fresh".
std::string cliTelemetrySessionMode(bool copy, std::string_view resume, bool cont);

struct telemetryStartOptions {
  std::string version;
  bool interactive = false;
  std::string permission_mode;  // as given on the command line
  std::string session_mode;     // "copy", "resume", "continue" or "fresh"
  std::string surface;          // "tui" or "run"
};

// Starts the usage counters of this process. When the configuration has no
// CLI telemetry mode and counting would be on, asks once on in/out whether
// statistics may be sent, saves the answer in the user configuration and
// sets it in cfg (when given); a save failure or "off" starts nothing.
// Returns the reporter, or null.
std::shared_ptr<const telemetry::Reporter> startCLITelemetryWithIO(std::istream& in, std::ostream& out,
                                                                   std::ostream& err, config::Config* cfg,
                                                                   const telemetryStartOptions& options);

// The model reference the front ends run for a name ("" = the configured
// chat model): a plug-in provider reference unchanged; a configured
// provider's "<provider>/<model>"; an error for a model without a key or an
// unknown one. fell_back: the model was taken from the providers list.
struct cliModel {
  std::string ref;
  bool fell_back = false;
};
Result<cliModel> resolveModelForCLI(std::string_view name, const config::Config& cfg);

// The chat's start-up notice: the model's resolution or validation error
// in the configuration (the one the runtime was built from); "" when the
// model is usable or there is no configuration.
std::string chatStartupNotice(std::string_view model_flag, const config::Config* cfg);

// Clears the scrollback and the screen, homes the cursor and writes rows
// empty lines, so that the chat's bottom rows start at the screen's foot.
void prepareNativeScrollback(std::FILE* out, int rows);

}  // namespace tw::cli
