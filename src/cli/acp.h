#pragma once

// `tarnwick acp`: the editor-facing server on standard input and output,
// with the session factory that assembles a real runtime per editor
// session from the layered configuration of the session's directory.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/service.h"
#include "boot/boot.h"

namespace tw::control {
class Controller;
}  // namespace tw::control
namespace tw::session {
class Service;
}  // namespace tw::session

namespace tw::cli {

// The subcommand: the arguments after "acp" and the program's version.
// 0 after a clean end, 1 when serving fails, 2 for a flag value that is not
// allowed (and what flag parsing reports for its own errors and help).
int acpCommand(const std::vector<std::string>& args, const std::string& version);

// The session factory of the subcommand. Its flag fields are set before
// serving starts and only read afterwards; any thread.
class acpFactory final : public acp::Factory,
                         public acp::SessionDirProvider,
                         public acp::SessionConfigStateProvider,
                         public acp::SessionRuntimeStateProvider,
                         public acp::SessionRebuilder {
 public:
  std::string model;                     // --model as given
  bool planner_off = false;              // --planner off
  std::optional<bool> network_override;  // --sandbox-network on / off; none for auto
  std::string bash_override;             // "auto" or "enforce"
  bool workspace_only = false;           // --workspace-only
  bool require_sandbox = false;          // --sandbox-bash enforce
  // Stands in for the sandbox probe when set (tests).
  std::function<bool()> sandbox_available;

  std::string SessionDir() const override;
  Result<acp::Controller> NewSession(const Context& ctx, const acp::SessionParams& params) override;
  Result<acp::Controller> RebuildSession(const Context& ctx, const acp::SessionParams& params,
                                         const acp::Controller& current) override;
  Result<acp::SessionConfigState> GetSessionConfigState(const Context& ctx,
                                                        const acp::SessionConfigStateParams& params) override;
  Result<acp::SessionRuntimeState> GetSessionRuntimeState(const Context& ctx,
                                                          const acp::SessionRuntimeStateParams& params) override;

  // The runtime assembly options of a session, or "session cwd must be an
  // absolute path: <dir>". `cfg`: the configuration loaded for the
  // session's directory with the flags applied (none: load it).
  Result<boot::Options> sessionBootOptions(const acp::SessionParams& params,
                                           std::shared_ptr<const config::Config> cfg = nullptr) const;
  // The configuration of a session directory with the sandbox flags and the
  // session's effort override applied.
  Result<std::shared_ptr<const config::Config>> sessionConfig(const std::string& dir,
                                                              const acp::SessionParams& params) const;
  bool isSandboxAvailable() const;
  // "on" or "off" for the session's model reference.
  std::string effectiveACPPlannerMode(const config::Config* cfg, std::string_view model_ref) const;

  // Shuts down the session services the sessions used; once, at the end.
  void shutdownSessionServices();

 private:
  mutable std::mutex services_mu_;
  mutable std::vector<std::shared_ptr<session::Service>> services_;  // guarded by services_mu_
};

// The model choices of a configuration: every usable provider's chat
// models as "<provider>/<model>".
std::vector<acp::SessionConfigSelectOption> acpModelOptions(const config::Config* cfg);
// One choice per effort level: "XHigh" for "xhigh", else the level with its
// first letter in upper case.
std::vector<acp::SessionConfigSelectOption> acpEffortOptions(const std::vector<std::string>& levels);
// The first text that is not blank, trimmed; "" when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The server's view of a real controller (its roles over one controller).
acp::Controller acpControllerRoles(const std::shared_ptr<control::Controller>& ctrl);
// The real controller behind a view made by acpControllerRoles; null for
// another.
std::shared_ptr<control::Controller> realController(const acp::Controller& c);

}  // namespace tw::cli
