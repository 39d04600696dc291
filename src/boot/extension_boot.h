#pragma once

// The extension composition of a build: the preflight that starts (or
// adopts) the sidecars of the installed runtime packages, and the snapshot
// assembly that turns the runtime's own tools, skills, commands, MCP
// servers and provider models ("boot-legacy") and the sidecars'
// contributions ("boot-extension-runtimes") into one runtime generation:
// replacement claims, the system-prompt strategy of a sidecar that claims
// it, the snapshot with the generation's resource set, and the
// interception dispatcher.
//
// Threads: on the building task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "command/command.h"
#include "extension/contrib/contrib.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/protocol/messages.h"
#include "extension/uihub/hub.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "sidecar/manager.h"
#include "skill/skill.h"

namespace tw::control {
class Controller;
}  // namespace tw::control
namespace tw::tool {
class Registry;
}  // namespace tw::tool
namespace tw::extension {
class RuntimeSet;
class RuntimeSnapshot;
struct RuntimePlan;
}  // namespace tw::extension
namespace tw::extension::dispatch {
class InterceptionDispatcher;
}  // namespace tw::extension::dispatch

namespace tw::boot {

struct extensionBoot {
  extension::protocol::SessionContext session;
  std::function<void(std::string_view)> on_warning;  // may be absent
  std::shared_ptr<extension::uihub::Hub> ui;         // may be absent
  // Asked before each runtime package starts (may be absent: all start).
  sidecar::StartGate gate;
  // The sidecars' prompt strategy is not run again, and the previous
  // dispatcher is kept when there is one.
  bool skip_prompt_strategy = false;
  std::shared_ptr<extension::dispatch::InterceptionDispatcher> previous_dispatcher;

  void warn(std::string_view message) const {
    if (on_warning) on_warning(message);
  }
};

// The built-in material of a build.
struct legacyInputs {
  std::string system_prompt;
  std::string preset_prompt;                      // a complete preset's body, else empty
  const std::string* preserved_prompt = nullptr;  // a kept session prompt, or none
  std::shared_ptr<const tool::Registry> registry;
  std::vector<skill::Skill> skills;
  std::vector<command::Command> commands;
  std::vector<plugin::Spec> mcp_specs;
  std::vector<provider::Descriptor> providers;
};

// A non-blank identifier without blank, tab or line feed.
bool kernelID(std::string_view id);

// The built-in contributions, in the order tools, skills, commands, MCP
// servers, providers.
std::vector<extension::contrib::Contribution> legacyContributions(const legacyInputs& in);

// Every slot that a contribution claims, the lists in order; the first
// refused claim (a malformed slot, a second claimant) is the error.
Result<std::map<extension::contrib::Slot, extension::contrib::ContributionSource>> resolveReplacementClaims(
    const std::vector<const std::vector<extension::contrib::Contribution>*>& lists);

// The dispatcher's view of the manager's live clients (held weakly), and
// the plug-in ids of its required runtimes.
extension::dispatch::ClientLookup sidecarClientResolver(const std::shared_ptr<sidecar::Manager>& m);
std::set<std::string> requiredRuntimeSet(const sidecar::Manager& m);

// Binds the boot's UI hub (nothing without one) to the manager: the hub
// reaches each plug-in's live client through it, and the clients' declared
// actions are registered; problems go to warn.
void bindExtensionUI(const extensionBoot& eb, const std::shared_ptr<sidecar::Manager>& m);

// Starts or adopts the sidecars of the data home's runtime packages (none
// without a data home or runtime package; a manager without clients is
// closed). Problems go to warn.
Result<std::shared_ptr<sidecar::Manager>> preflightExtensionRuntimes(const Context& ctx, std::string_view home,
                                                                     const std::shared_ptr<sidecar::Manager>& previous,
                                                                     const extension::RuntimePlan* plan,
                                                                     const extensionBoot& eb);

struct assembledSnapshot {
  std::shared_ptr<const extension::RuntimeSnapshot> snapshot;
  std::shared_ptr<extension::RuntimeSet> runtime;
  std::shared_ptr<extension::dispatch::InterceptionDispatcher> dispatcher;  // only with sidecars
  std::string system_prompt;                                                // the prompt in force
};

// The generation's snapshot. The manager (may be absent) is the
// assembly's: closed on every failure, and otherwise by the generation's
// resource set when it is disposed.
Result<assembledSnapshot> assembleLegacySnapshot(const Context& ctx, uint64_t generation,
                                                 std::shared_ptr<sidecar::Manager> manager, const legacyInputs& in,
                                                 const extensionBoot& eb);

// Whether an assembly failure ends the build (a required sidecar that did
// not start, a slot conflict, a blocking, failing or contract-breaking
// extension) rather than leaving the runtime without extensions.
bool hardExtensionError(const Error& err);

// The sidecars' UI handler of a hub: each plug-in's client gets the hub's
// binding of that plug-in, and a crash marks it in the hub.
std::shared_ptr<sidecar::UIHandler> hubUIBinder(std::shared_ptr<extension::uihub::Hub> hub);

}  // namespace tw::boot

namespace tw::boot {

// The gate between a build's UI hub and the controller the build makes
// later: a sidecar's question that arrives before the controller exists
// waits until the build publishes it (Ready) or gives up (Failed). The
// controller is held weakly, so the hub it owns does not keep it alive.
// Threads: any; nothing waits under the lock.
class extensionUIGate {
 public:
  using Delivery = std::function<Result<extension::uihub::RequestAnswer>(
      const Context& ctx, const std::shared_ptr<control::Controller>& controller,
      const extension::uihub::HubRequest& request)>;
  explicit extensionUIGate(Delivery deliver) : deliver_(std::move(deliver)) {}

  // Publishes the controller, then lets the waiting questions through.
  void Ready(const std::shared_ptr<control::Controller>& controller);
  // Fails the waiting and later questions of a build that gave up.
  void Failed();
  std::shared_ptr<control::Controller> Current() const;

  // Delivers at once to a published controller; otherwise waits for the
  // first of ctx's end (its error), Failed ("extension UI request arrived
  // but the session build failed") and Ready (delivery, or "extension UI
  // request: controller readiness signalled without a controller").
  Result<extension::uihub::RequestAnswer> Request(const Context& ctx,
                                                  const extension::uihub::HubRequest& request) const;

 private:
  const Delivery deliver_;
  mutable std::mutex mu_;
  std::weak_ptr<control::Controller> controller_;  // guarded by mu_
  bool failed_ = false;                            // guarded by mu_
  Notification settled_;                           // Ready or Failed
};

// The delivery of a build: the hub's question asked through the
// controller's question prompt.
Result<extension::uihub::RequestAnswer> askThroughController(const Context& ctx,
                                                             const std::shared_ptr<control::Controller>& controller,
                                                             const extension::uihub::HubRequest& request);

}  // namespace tw::boot
