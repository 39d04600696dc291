// The set-up before a session starts: usage-statistics consent, the
// notification wrapper of the event sink, the start-up notice and the
// native-scrollback preparation.

#include "cli/chat_start.h"

#include <istream>
#include <mutex>
#include <ostream>

#include "base/strings.h"
#include "cli/setup/helpers.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/network.h"
#include "config/paths.h"
#include "extension/protocol/model_ref.h"
#include "i18n/messages.h"
#include "netclient/proxy.h"
#include "notify/notify.h"
#include "telemetry/telemetry.h"

namespace tw::cli {

// ---- notifications

std::function<std::shared_ptr<notify::Sender>()> notificationSenderFactory = [] {
  return std::make_shared<notify::PlatformSender>();
};

event::SinkPtr withNotifications(event::SinkPtr sink, const config::Config* cfg) {
  if (!cfg || !cfg->notifications.enabled) return sink;
  const config::NotificationsConfig& n = cfg->notifications;
  notify::Switches sw{n.enabled, n.turn_done, n.approval_request, n.ask_request};
  return std::make_shared<notify::Sink>(std::move(sink), notificationSenderFactory(), sw);
}

// ---- the sink chain

namespace {

// Audit records pass through to the chain behind it, as through every
// decorator.
class serialSink final : public event::Sink, public event::AuditForwarder {
 public:
  explicit serialSink(event::SinkPtr next) : AuditForwarder(std::move(next)) {}
  void Emit(event::Event e) override {
    std::lock_guard lock(mu_);
    Inner()->Emit(std::move(e));
  }

 private:
  std::mutex mu_;
};

}  // namespace

event::SinkPtr serialized(event::SinkPtr next) {
  return std::make_shared<serialSink>(std::move(next));
}

// ---- usage statistics

std::string cliTelemetrySessionMode(bool copy, std::string_view resume, bool cont) {
  if (copy) return "copy";
  if (!TrimSpace(resume).empty()) return "resume";
  return cont ? "continue" : "fresh";
}

namespace {

// Saves the CLI telemetry mode into the user configuration under its edit
// lock.
Error saveTelemetryPreference(std::string_view mode) {
  const std::string user = config::UserConfigPath();
  if (TrimSpace(user).empty()) return Error::New("cannot resolve config path");
  struct unlocker {
    config::ReleaseFunc release;
    ~unlocker() {
      if (release) release();
    }
  } unlock{config::LockUserConfigEdits()};
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForEditReadOnlyStrict(user));
  TW_TRY(cfg->SetCLITelemetryMode(mode));
  return cfg->SaveTo(user);
}

// Asks until the answer is yes or no: "auto" or "off".
std::string askConsent(std::istream& in, std::ostream& out) {
  const i18n::Messages& t = i18n::Current();
  out << t.CLITelemetryConsentNotice << "\n";
  for (;;) {
    const std::string a = ToLowerASCII(TrimSpace(setup::ask(in, out, t.CLITelemetryConsentPrompt, "Y/n")));
    if (a == "y" || a == "yes" || a == "y/n") return "auto";
    if (a == "n" || a == "no") return "off";
    out << t.CLITelemetryConsentInvalid << "\n";
    out.flush();
  }
}

}  // namespace

std::shared_ptr<const telemetry::Reporter> startCLITelemetryWithIO(std::istream& in, std::ostream& out,
                                                                   std::ostream& err, config::Config* cfg,
                                                                   const telemetryStartOptions& options) {
  telemetry::StartOptions so;
  so.mode = config::CLITelemetryMode(cfg);
  so.version = options.version;
  so.home = config::TarnwickHomeDir();
  so.interactive = options.interactive;
  if (cfg) so.proxy = config::NetworkProxySpec(*cfg);
  so.cli_mode = options.surface;
  so.permission_mode = options.permission_mode;
  so.session_mode = options.session_mode;
  so.language = std::string(i18n::CurrentLanguage());
  if (!config::CLITelemetryConfigured(cfg) && telemetry::Enabled(so.mode, so.version, so.interactive)) {
    const std::string mode = askConsent(in, out);
    out.flush();
    if (Error e = saveTelemetryPreference(mode)) {
      err << Sprintf(i18n::Current().CLITelemetryConsentSaveFailedFmt, e) << "\n";
      err.flush();
      return nullptr;
    }
    if (cfg) (void)cfg->SetCLITelemetryMode(mode);
    if (mode == "off") {
      if (Error e = telemetry::Cleanup(so.home)) {
        err << Sprintf(i18n::Current().CLITelemetryConsentCleanupFailedFmt, e) << "\n";
        err.flush();
      }
      return nullptr;
    }
    so.mode = mode;
  }
  return telemetry::Start(std::move(so));
}

// ---- the start-up notice

Result<cliModel> resolveModelForCLI(std::string_view name, const config::Config& cfg) {
  const std::string n(TrimSpace(name));
  if (n.empty()) {
    config::Config::Pick p = cfg.ResolveNewSessionChatModel();
    return cliModel{p.id, p.fell_back};
  }
  if (!extension::protocol::PluginRefOwner(n).empty()) return cliModel{n, false};
  std::optional<config::ProviderEntry> r = cfg.ResolveModel(n);
  if (!r) return Errorf("unknown model %q", n);
  if (!r->Configured()) {
    return Errorf(
        "model %q has no API key: add %s=<key> to %s or run `tarnwick setup` (shell environment variables are not "
        "read)",
        n, r->api_key_env, config::UserCredentialsPath());
  }
  return cliModel{r->name + "/" + r->model, false};
}

std::string chatStartupNotice(std::string_view model_flag, const config::Config* cfg) {
  if (!cfg) return "";
  Result<cliModel> m = resolveModelForCLI(model_flag, *cfg);
  if (!m.ok()) return m.error().Message();
  if (m->ref.empty() || !extension::protocol::PluginRefOwner(m->ref).empty()) return "";
  if (Error e = cfg->Validate(m->ref)) return e.Message();
  return "";
}

// ---- native scrollback

void prepareNativeScrollback(std::FILE* out, int rows) {
  std::string s = "\x1b[3J\x1b[2J\x1b[H";
  for (int i = 0; i < rows; ++i) s += '\n';
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

}  // namespace tw::cli
