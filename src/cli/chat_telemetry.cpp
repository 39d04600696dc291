/*
 * Settles whether usage statistics may run before a reporter is started. When no mode is
 * configured and statistics would otherwise be on, the question loop yields "auto" or "off", and
 * that choice must pass the replaceable saver before it takes effect. Esc, a failed save and "off"
 * return a null reporter; the other paths end in telemetry::Start.
 */
#include "cli/chat_telemetry.h"

#include <istream>
#include <memory>
#include <ostream>

#include "base/strings.h"
#include "cli/setup/helpers.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/network.h"
#include "config/paths.h"
#include "i18n/messages.h"

namespace tw::cli {

std::function<Error(std::string_view mode)> telemetryPreferenceSaver = [](std::string_view mode) -> Error {
  const std::string user = config::UserConfigPath();
  if (TrimSpace(user).empty()) return Error::New("cannot resolve config path");
  // The lock is taken before the load, so that read, change and write form one edit and no other
  // holder's save is overwritten in between.
  config::ReleaseFunc release = config::LockUserConfigEdits();
  struct releaser {
    config::ReleaseFunc& f;
    // Runs once SaveTo has produced its result, and on the early error returns too.
    ~releaser() {
      if (f) f();
    }
  } unlock{release};
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForEditReadOnlyStrict(user));
  TW_TRY(cfg->SetCLITelemetryMode(mode));
  return cfg->SaveTo(user);
};

telemetry::ReporterPtr startCLITelemetryWithIO(std::istream& in, std::ostream& out, std::FILE* err, config::Config* cfg,
                                               const cliTelemetryStart& start) {
  const i18n::Messages& t = i18n::Current();
  const std::string home = config::TarnwickHomeDir();
  std::string mode = config::CLITelemetryMode(cfg);
  if (!config::CLITelemetryConfigured(cfg) && telemetry::Enabled(mode, start.version, start.interactive)) {
    out << t.CLITelemetryConsentNotice << "\n";
    std::string choice;
    while (choice.empty()) {
      const std::string answer = ToLower(setup::ask(in, out, t.CLITelemetryConsentPrompt, "Y/n"));
      // Esc leaves the question: nothing is counted or saved now, and the
      // next start asks again.
      if (answer.find('\x1b') != std::string::npos) return nullptr;
      // "y/n" is the offered "Y/n" in lower case: an answer left empty comes back as that text and
      // counts as yes.
      if (answer == "y" || answer == "yes" || answer == "y/n") {
        choice = "auto";
      } else if (answer == "n" || answer == "no") {
        choice = "off";
      } else {
        out << t.CLITelemetryConsentInvalid << "\n";
      }
    }
    out.flush();
    // An empty saver counts as a failed save, so statistics never start on an unsaved answer.
    if (Error e = telemetryPreferenceSaver ? telemetryPreferenceSaver(choice) : Error::New("no saver")) {
      std::fprintf(err, "%s\n", Sprintf(t.CLITelemetryConsentSaveFailedFmt, e.Message()).c_str());
      return nullptr;
    }
    if (cfg) (void)cfg->SetCLITelemetryMode(choice);
    mode = choice;
    if (choice == "off") {
      if (Error e = telemetry::Cleanup(home)) {
        std::fprintf(err, "%s\n", Sprintf(t.CLITelemetryConsentCleanupFailedFmt, e.Message()).c_str());
      }
      return nullptr;
    }
  }
  telemetry::StartOptions o;
  o.mode = mode;
  o.version = start.version;
  o.home = home;
  o.interactive = start.interactive;
  if (cfg) o.proxy = config::NetworkProxySpec(*cfg);
  o.cli_mode = start.surface;
  o.permission_mode = start.permission_mode;
  o.session_mode = start.session_mode;
  o.language = std::string(i18n::CurrentLanguage());
  return telemetry::Start(std::move(o));
}

}  // namespace tw::cli
