#pragma once

// The sidecar manager: the running sidecar clients of one runtime
// generation, keyed by installed plug-in name. It starts the runtime
// packages of a data home (all of them, a named set closed over their
// requirements, or what a runtime plan asks for) on at most four workers,
// which launch every package's sidecar before shaking hands with any;
// moves unchanged clients from the previous generation's manager to the
// next (detach and adopt) instead of restarting them, rolls a failed plan
// start back, drains what a plan removes or reloads, and says what its
// clients contribute to a runtime generation.
//
// Threads: thread-safe. The mutex guards the maps and the closed flag; no
// client call happens under it. A lock that calls into a manager (the UI
// hub's) is taken before the manager's (hub -> manager).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "extension/contrib/contrib.h"
#include "extension/plan.h"
#include "extension/protocol/messages.h"
#include "pluginpkg/installed.h"
#include "sidecar/client.h"

namespace tw::sidecar {

// The failure of a runtime marked required: "required extension runtime
// "<plugin>" failed to start: <cause>"; the cause stays reachable.
struct RequiredStartError {
  std::string plugin;
  Error err;
};
Error NewRequiredStartError(std::string plugin, Error err);

// A UI handler that the UI hub binds per plug-in; a start given one hands
// each client the handler bound to its plug-in and reports crashes to it.
class UIBinder : public UIHandler {
 public:
  virtual void ClientCrashed(std::string_view plugin) = 0;
  virtual std::shared_ptr<UIHandler> HandlerFor(std::string_view plugin) = 0;
};

// Payloads of the contributions a manager makes.
struct InterceptorDecl {
  std::string plugin_id;
  std::string point;
  int64_t priority = 0;
};
struct StrategyDecl : extension::contrib::SlotClaimer {
  std::string plugin_id;
  std::vector<extension::contrib::Slot> slots;
  std::vector<extension::contrib::Slot> ReplacementSlots() const override { return slots; }
};
struct ProviderDecl {
  std::string plugin_id;
  protocol::ProviderDescriptor descriptor;
};
struct UIActionDecl {
  std::string plugin_id;
  protocol::UIActionDecl decl;
};

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // The named client, or null.
  std::shared_ptr<Client> Get(std::string_view name) const;
  // Every client, by plug-in id.
  std::vector<std::shared_ptr<Client>> Clients() const;
  // Interceptors and strategies from each client's manifest runtime,
  // providers and UI actions from its handshake, in Clients order.
  std::vector<extension::contrib::Contribution> Contributions() const;
  // Stops every client in parallel (5 s each) and refuses adoption from
  // then on. Always succeeds; a second call does nothing.
  Error Close();
  // Removes and returns the named client (null when closed or unknown).
  std::shared_ptr<Client> Detach(std::string_view name);
  // "sidecar: nil Client", "sidecar: empty plugin id", "sidecar: manager
  // closed", "sidecar: plugin "<name>" already registered".
  Error Adopt(std::string_view name, std::shared_ptr<Client> client);
  // Detaches and stops the named clients one after another (5 s each).
  void Drain(const std::vector<std::string>& names);
  // On the manager of a failed plan start: hands the clients it adopted
  // back to previous (or stops them without one), then closes itself.
  void RollbackPlanStart(Manager* previous);
  // Drains the plug-ins of the plan's removed, then reloaded components.
  void DrainPlan(const extension::RuntimePlan& plan);
  // Binds every client to the session and generation of the runtime that
  // now holds this manager (Client::BindGeneration), so that clients kept
  // from an earlier generation serve the new one's UI. Clients detached
  // before (drained, removed) keep their own.
  void BindGeneration(std::string_view session_id, uint64_t generation);

 private:
  friend struct managerAccess;

  mutable Mutex mu_{"sidecar.Manager", LockRank::kSidecarManager};
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clients_;  // guarded by mu_
  bool closed_ = false;                                                  // guarded by mu_
  // The clients a plan start took over from the previous manager; only on
  // a manager made by a plan start.
  std::optional<std::map<std::string, std::shared_ptr<Client>>> plan_adopted_;  // guarded by mu_
};

struct RuntimePackages {
  std::vector<pluginpkg::InstalledPackage> packages;  // by name
  std::vector<std::string> problems;
};
// The installed, enabled packages of home whose manifest declares a
// runtime, with the loader's problem texts.
RuntimePackages LoadRuntimePackages(std::string_view home);

// Asked before a runtime package starts: "" lets it start; any other
// text skips the package and becomes one of the start's problems. Not
// asked for clients adopted from a previous manager, which already run.
using StartGate = std::function<std::string(const pluginpkg::InstalledPackage&)>;

struct StartResult {
  std::shared_ptr<Manager> manager;   // null when a required runtime failed
  std::vector<std::string> problems;  // for the caller to show or log
  Error err;
};

// Starts the named runtime packages and those providing what they require
// (30 s in all). No names: an empty manager.
StartResult StartPackagesByName(const Context& ctx, std::string_view home, std::shared_ptr<UIHandler> ui,
                                const std::vector<std::string>& names, const protocol::SessionContext& session,
                                const StartGate& gate = nullptr);
// Starts what the plan asks for, adopting unchanged clients from previous
// (either may be null: then every runtime package starts).
StartResult StartPackagesWithPlan(const Context& ctx, std::string_view home, std::shared_ptr<UIHandler> ui,
                                  const std::shared_ptr<Manager>& previous, const extension::RuntimePlan* plan,
                                  const protocol::SessionContext& session, const StartGate& gate = nullptr);

// "plugin/<name>" names that plug-in; anything else yields "".
std::string PluginNameFromComponentID(std::string_view id);

}  // namespace tw::sidecar
