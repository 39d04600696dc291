/*
 * Turns the installed runtime packages into a component graph, diffs it against an earlier one,
 * and makes a build's generation current on its owner's gate. Plan and status are attached to the
 * BuildResult first; publication follows, at once or through a step staged on the controller. Both
 * ways end in publishPreparedBuildResult, so gate, controller, receipts and status are updated in
 * one order, and both need an owner in the result. The owner is shared between builds through the
 * options, while a runtime's own resources go through the release function that
 * wireRuntimeScopeCleanup returns.
 */
#include "boot/runtime_owner.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "extension/builder.h"
#include "extension/contrib/slots.h"
#include "extension/lifecycle.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "sidecar/manager.h"

namespace tw::boot {

namespace {

constexpr std::string_view kPluginPrefix = "plugin/";

extension::ComponentDescriptor describePackage(const pluginpkg::InstalledPackage& p) {
  const pluginpkg::Manifest& m = p.package.manifest;
  extension::ComponentDescriptor d;
  d.id = std::string(kPluginPrefix) + m.name;
  d.source.plugin_id = m.name;
  d.source.version = m.version;
  d.requirements = p.package.Requires();
  d.provides = p.package.ProvidesCapabilities();
  if (m.runtime) {
    const pluginpkg::RuntimeSpec& rt = *m.runtime;
    d.intercepts = rt.intercepts;
    for (const std::string& s : rt.replaces) {
      // An entry that does not parse as a slot is dropped without an error; the component still
      // enters the graph with the slots that do parse.
      if (Result<extension::contrib::Slot> slot = extension::contrib::ParseSlot(s); slot.ok()) {
        d.replaces.push_back(std::move(*slot));
      }
    }
    d.priority = rt.priority;
    d.optional = !rt.required;
  }
  return d;
}

// Whether the result runs sidecars but none for this plug-in component.
bool clientMissing(const BuildResult& r, const extension::ComponentID& id) {
  if (!r.extensions || !std::string_view(id).starts_with(kPluginPrefix)) return false;
  return r.extensions->Get(sidecar::PluginNameFromComponentID(id)) == nullptr;
}

std::vector<std::string> componentDiagnostics(const BuildResult& r, const extension::DependencyGraph& g,
                                              const extension::ComponentDescriptor& d,
                                              const declaredRequirements* declared) {
  std::vector<std::string> out;
  const std::vector<extensioncontract::Requirement>* reqs = &d.requirements;
  // buildRuntimeGraph may have made the graph's copy of a requirement optional, so the declared
  // list, where it has this component, tells required from optional. With d.requirements alone a
  // missing capability would be passed over.
  if (declared) {
    if (auto it = declared->find(d.id); it != declared->end()) reqs = &it->second;
  }
  for (const std::string& diag : g.Diagnostics()) {
    if (diag.find(d.id) == std::string::npos) continue;
    // A required capability demoted for the graph is named below instead.
    bool demoted = false;
    for (const extensioncontract::Requirement& req : *reqs) {
      demoted = demoted || (!req.Optional && diag.find(req.Key.String()) != std::string::npos);
    }
    if (!demoted) out.push_back(diag);
  }
  for (const extensioncontract::Requirement& req : *reqs) {
    // Say plugin/a declares x as required and nobody provides it. A graph line naming both
    // plugin/a and x is skipped above, and this loop adds one line for x with its version range,
    // so the lack is named once.
    if (req.Optional || g.EpochFor(d.id, req)) continue;
    out.push_back("missing required capability " + req.Key.String() + " (versionRange=" + req.VersionRange + ")");
  }
  if (clientMissing(r, d.id)) {
    for (const extensioncontract::Capability& cap : d.provides) {
      out.push_back("capability Unavailable: " + cap.Key.String() + " (runtime client not started)");
    }
  }
  return out;
}

}  // namespace

boundRuntimeOwner bindRuntimeOwner(const Context& ctx, Options& o) {
  if (!o.reload.owner) o.reload.owner = extension::NewRuntimeOwner();
  boundRuntimeOwner out;
  out.owner = o.reload.owner;
  out.ctx = extension::WithRuntimeOwner(ctx, out.owner);
  // The recorder holds the owner weakly, so whoever keeps the recorder does not keep the owner
  // alive. Once the owner is gone, a write is not recorded and the receipt id is empty.
  out.record_file_write = [owner = std::weak_ptr<extension::RuntimeOwner>(out.owner)](
                              std::string_view path, bool existed, std::string_view prior) -> std::string {
    std::shared_ptr<extension::RuntimeOwner> o = owner.lock();
    return o ? o->RecordFileWrite(path, existed, prior) : std::string();
  };
  return out;
}

Result<std::shared_ptr<const extension::DependencyGraph>> buildRuntimeGraph(
    std::string_view home, const std::vector<extensioncontract::Capability>& host, declaredRequirements* declared) {
  std::vector<extension::ComponentDescriptor> descriptors;
  if (!host.empty()) {
    extension::ComponentDescriptor d;
    d.id = "host";
    d.source.scope = std::string(extension::contrib::kScopeBuiltin);
    d.source.origin = "host";
    d.provides = host;
    descriptors.push_back(std::move(d));
  }
  if (!TrimSpace(home).empty()) {
    for (const pluginpkg::InstalledPackage& p : sidecar::LoadRuntimePackages(home).packages) {
      descriptors.push_back(describePackage(p));
    }
  }
  // The declared requirements are copied before their flags change. The loop alters only Optional,
  // not what a component provides, so the outcome does not depend on the order of the descriptors.
  for (extension::ComponentDescriptor& d : descriptors) {
    if (declared) (*declared)[d.id] = d.requirements;
    for (extensioncontract::Requirement& req : d.requirements) {
      if (req.Optional) continue;
      bool provided = false;
      for (const extension::ComponentDescriptor& other : descriptors) {
        // A component cannot meet its own requirement: if plugin/a both requires and provides x
        // and no other component provides it, the requirement becomes optional.
        if (other.id == d.id) continue;
        for (const extensioncontract::Capability& cap : other.provides) provided = provided || req.SatisfiedBy(cap);
      }
      if (!provided) req.Optional = true;
    }
  }
  return extension::BuildDependencyGraph(descriptors);
}

std::shared_ptr<const extension::RuntimePlan> planForPreflight(std::string_view home, uint64_t generation,
                                                               const Options& o) {
  if (!o.reload.extensions && !o.reload.graph) return nullptr;
  Result<std::shared_ptr<const extension::DependencyGraph>> next = buildRuntimeGraph(home);
  if (!next.ok()) return nullptr;
  auto plan = std::make_shared<extension::RuntimePlan>(
      extension::DiffRuntimePlan(o.reload.graph, *next, o.reload.generation, generation));
  // With a carried manager, a forced full rebuild or a deferred publication marks even sidecars
  // whose components did not change for restart.
  if (o.reload.extensions && (o.reload.force_full_rebuild || o.defer_publish)) plan->restart_unchanged_sidecars = true;
  return plan;
}

// Reads r.snapshot, r.runtime and r.extensions, so these must be set before the call. A null next
// still yields a plan, a status and a registry, but no component is entered in them here.
void attachPlanAndStatus(BuildResult& r, std::shared_ptr<const extension::DependencyGraph> prev,
                         std::shared_ptr<const extension::DependencyGraph> next, uint64_t from_generation,
                         const extension::RuntimeSnapshot* previous_snapshot, const declaredRequirements* declared) {
  const uint64_t generation = r.snapshot ? r.snapshot->Generation() : 0;
  auto plan =
      std::make_shared<extension::RuntimePlan>(extension::DiffRuntimePlan(prev, next, from_generation, generation));
  if (previous_snapshot && r.snapshot) plan->prefix_changed = previous_snapshot->CacheHash() != r.snapshot->CacheHash();
  r.plan = plan;
  auto registry = std::make_shared<extension::LifecycleRegistry>(generation);
  auto status = std::make_shared<extension::RuntimeStatus>();
  status->published_generation = generation;
  status->plan = extension::PlanView(plan.get());
  if (r.runtime) status->receipts = r.runtime->Receipts();
  if (next) {
    for (const extension::ComponentID& id : extension::TopoOrder(next.get(), false)) {
      auto it = next->Components().find(id);
      if (it == next->Components().end()) continue;
      registry->Ensure(id);
      (void)registry->Transition(id, extension::kStatePreparing);
      std::vector<std::string> diags = componentDiagnostics(r, *next, it->second, declared);
      // A missing client gives one diagnostic for each provided capability, so a component that
      // provides nothing gets none. The branch after this one catches that component and still
      // marks it inactive.
      if (!diags.empty()) {
        (void)registry->Transition(id, extension::kStateInactive, Join(diags, "; "));
      } else if (clientMissing(r, id)) {
        (void)registry->Transition(id, extension::kStateInactive, "runtime client not started");
      } else {
        (void)registry->Transition(id, extension::kStateActive);
      }
    }
    status->components = registry->All();
  }
  r.status = status;
  r.lifecycle = registry;
}

void finalizeBuildResult(BuildResult& r, std::string_view home, bool publish) {
  declaredRequirements declared;
  // The diff runs from a null graph and generation 0, so the plan is not relative to an earlier
  // generation. A graph that fails does not stop the publication below.
  if (Result<std::shared_ptr<const extension::DependencyGraph>> g = buildRuntimeGraph(home, {}, &declared); g.ok()) {
    attachPlanAndStatus(r, nullptr, *g, 0, nullptr, &declared);
  }
  if (publish) publishBuildResult(r);
}

void publishBuildResult(BuildResult& r) {
  if (r.owner && r.owner->gate) (void)r.owner->gate->SweepAndForceExpire();
  publishPreparedBuildResult(r);
}

void publishPreparedBuildResult(BuildResult& r) {
  if (!r.snapshot || r.snapshot->Generation() == 0) return;
  if (!r.owner || !r.owner->gate) {
    // Every build binds an owner; a result without one is a fault here.
    log::Error("runtime publication requires an owner", {});
    return;
  }
  const uint64_t generation = r.snapshot->Generation();
  // The gate goes first, so the controller, receipts and status name a generation already
  // published there. Later steps are skipped when their part is absent; a build without a
  // controller is still published.
  r.owner->gate->Publish(generation);
  r.owner->gate->ScheduleDrainWatch();
  if (r.controller) r.controller->SetRuntimeGeneration(generation);
  if (r.owner->receipts && r.runtime) r.owner->receipts->IngestScope(r.runtime->Scope().get());
  if (r.status) r.status->published_generation = generation;
}

void stageBuildPublication(const BuildResult& r) {
  if (r.owner && r.owner->gate) (void)r.owner->gate->SweepAndForceExpire();
  if (!r.controller) return;
  // The step is held by the controller, which it must not keep alive.
  BuildResult staged;
  staged.owner = r.owner;
  staged.snapshot = r.snapshot;
  staged.runtime = r.runtime;
  staged.status = r.status;
  std::weak_ptr<control::Controller> controller = r.controller;
  r.controller->StageReplacementPublication([staged = std::move(staged), controller]() mutable {
    // The controller is locked only for this call. If it stayed in staged, the controller would
    // own the step and the step the controller, and neither would be freed. If the lock fails, the
    // generation is still published on the gate.
    staged.controller = controller.lock();
    publishPreparedBuildResult(staged);
    staged.controller = nullptr;
  });
}

std::function<void()> wireRuntimeScopeCleanup(const std::shared_ptr<extension::RuntimeSet>& set,
                                              runtimeResources resources) {
  // Each resource is tracked by itself here and resources.chain stays unused: it releases the same
  // skill stores, host and language servers, so running it too would release them twice.
  if (set && set->Len() > 0) {
    extension::EffectScope* scope = set->Scope().get();
    // What could not be tracked (never the case for these distinct names)
    // is released after the scope.
    std::vector<std::function<void()>> untracked;
    // Callers pass a release twice, wrapped for the scope and plain as a fallback. The plain one
    // is kept only when tracking failed on a scope still open, so a tracked resource is not
    // released from untracked as well.
    auto track = [&](Error err, std::string_view what, std::function<void()> release) {
      if (!err) return;
      log::Warn("boot: track runtime resource", {{"effect", std::string(what)}, {"err", err.Message()}});
      if (release && !scope->Closed()) untracked.push_back(std::move(release));
    };
    auto ok = [](std::function<void()> f) {
      return [f = std::move(f)]() -> Error {
        if (f) f();
        return Error();
      };
    };
    // Registration order decides release order. With skill stores, host and language servers all
    // present, the language servers go first, then the host, then the skill stores.
    if (resources.close_skills) {
      track(extension::TrackWatcher(scope, "skill-catalogs", ok(resources.close_skills)), "skill-catalogs",
            resources.close_skills);
    }
    if (resources.browser_shutdown) {
      track(extension::TrackControllerCleanup(scope, "browser-backend", ok(resources.browser_shutdown)),
            "browser-backend", resources.browser_shutdown);
    }
    if (resources.close_host) {
      track(extension::TrackMCPClient(scope, "plugin-host",
                                      std::make_shared<extension::FuncCloser>(resources.close_host)),
            "plugin-host", resources.close_host);
    }
    if (resources.close_lsp) {
      track(extension::TrackWatcher(scope, "lsp-manager", ok(resources.close_lsp)), "lsp-manager", resources.close_lsp);
    }
    if (resources.session_temp) {
      track(extension::TrackBackgroundJob(scope, "session-temp", nullptr, nullptr), "session-temp", nullptr);
    }
    track(extension::TrackControllerCleanup(scope, "session-resources", ok(nullptr)), "session-resources", nullptr);
    // Capturing set keeps the scope alive until the release runs. The result of Dispose is
    // discarded, so the untracked releases run even when it reports an error.
    return [set, untracked = std::move(untracked)] {
      (void)set->Scope()->Dispose(Background());
      for (const std::function<void()>& release : untracked) release();
    };
  }
  return [set, chain = std::move(resources.chain), browser = std::move(resources.browser_shutdown)] {
    if (chain) chain();
    if (browser) browser();
    if (set) (void)set->Close();
  };
}

}  // namespace tw::boot
