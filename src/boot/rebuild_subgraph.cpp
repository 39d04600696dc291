/*
 * Rebuilds a runtime while keeping its controller, replacing only the sidecars and the dispatcher
 * when the dependency graph changed in a limited way. An attempt first checks that the
 * configuration, prompt and plan allow this, then stages the changed sidecars beside the old ones,
 * and only then commits them to the controller. Until the commit a failure is rolled back to the
 * bindings saved beforehand. An empty attempt leaves the work to a full rebuild, while a decided
 * one is final, whether it holds a result or an error. The old manager is drained last, after the
 * new generation is published.
 */
#include "boot/rebuild_subgraph.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"
#include "boot/additional_dirs.h"
#include "boot/auxiliary_provider.h"
#include "boot/extension_boot.h"
#include "boot/model_provider.h"
#include "boot/rebuild_config.h"
#include "boot/runtime_owner.h"
#include "boot/runtime_services.h"
#include "boot/sidecar_approval.h"
#include "config/config.h"
#include "config/paths.h"
#include "control/controller.h"
#include "extension/builder.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/plan.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "extension/uihub/hub.h"
#include "provider/message.h"
#include "sidecar/manager.h"

namespace tw::boot {

namespace dispatch = extension::dispatch;

controllerExtensions::controllerExtensions(std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                           std::shared_ptr<sidecar::Manager> manager)
    : dispatcher_(std::move(dispatcher)), manager_(std::move(manager)) {}

// The dispatcher is loaded once into a local pointer, which keeps it alive through the call even
// if Replace swaps it meanwhile. Without a dispatcher the call succeeds and leaves payload and out
// untouched.
Error controllerExtensions::Intercept(const Context& ctx, std::string_view point, dispatch::Payload& payload,
                                      dispatch::Result& out) {
  std::shared_ptr<dispatch::Dispatcher> d = dispatcher_.load();
  return d ? d->Intercept(ctx, point, payload, out) : Error();
}

// Without a dispatcher no strategy runs and the payload stays as the caller made it, which is
// reported as success.
Error controllerExtensions::RunStrategy(const Context& ctx, std::string_view slot, std::string_view point,
                                        dispatch::Payload& payload) {
  std::shared_ptr<dispatch::Dispatcher> d = dispatcher_.load();
  return d ? d->RunStrategy(ctx, slot, point, payload) : Error();
}

void controllerExtensions::Event(std::string_view point, const dispatch::Payload& payload) {
  if (std::shared_ptr<dispatch::Dispatcher> d = dispatcher_.load()) d->Event(point, payload);
}

void controllerExtensions::Replace(std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                   std::shared_ptr<sidecar::Manager> manager) {
  // The manager goes in first, so a caller that already sees the new dispatcher also finds the new
  // manager. The two stores are not one step: the old dispatcher can briefly be seen beside the
  // new manager.
  manager_.store(std::move(manager));
  dispatcher_.store(std::move(dispatcher));
}

// Closes the manager that is current at the time of the call, so after a Replace it is the new one
// and not the one given at construction.
void controllerExtensions::CloseSidecars() {
  if (std::shared_ptr<sidecar::Manager> m = manager_.load()) (void)m->Close();
}

// Null when the controller has no extensions or has some of another type; callers take that to
// mean there is no binding to patch.
std::shared_ptr<controllerExtensions> controllerExtensionsOf(const control::Controller& c) {
  return std::dynamic_pointer_cast<controllerExtensions>(c.loadExtensions());
}

void registerControllerDrainCancel(extension::RuntimeOwner& owner, uint64_t generation,
                                   const std::shared_ptr<control::Controller>& controller) {
  // Generation 0 stands for no generation, so there is nothing whose drain could be waited for.
  if (generation == 0 || !controller) return;
  if (!owner.gate) {
    log::Error("controller drain requires a runtime owner", {});
    return;
  }
  // The gate keeps the callback, so it holds the controller weakly; a strong pointer would keep a
  // discarded controller alive until the drain.
  std::weak_ptr<control::Controller> weak = controller;
  (void)owner.gate->RegisterDrainCancel(generation, [weak, generation] {
    std::shared_ptr<control::Controller> c = weak.lock();
    if (!c || !c->Running()) return;
    // A kept controller may have moved on since this was registered. With a callback for
    // generation 4, a controller now running in 5 is left alone, while one running in 4, or
    // reporting 0, is cancelled.
    const uint64_t running = c->RuntimeGeneration();
    if (running == generation || running == 0) c->Cancel();
  });
}

namespace {

using Clock = std::chrono::steady_clock;

Duration since(Clock::time_point start) {
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

// The session ID of the controller's bound session, or empty.
std::string controllerSessionID(const control::Controller& c) {
  const auto [ref, bound] = c.SessionRef();
  return bound ? ref.session_id : std::string();
}

// Whether a kept prompt (given, or the session's stored one when the
// options keep it) is exactly the prompt of the previous snapshot.
bool matchesSystemPrompt(const Options::RuntimeReload& reload, const control::Controller& c,
                         const extension::RuntimeSnapshot& previous) {
  if (!reload.keep_system_prompt) return true;
  std::string kept = reload.preserved_system_prompt;
  if (kept.empty()) {
    // The first system message in the history counts as the stored prompt; later ones are not
    // looked at.
    for (const provider::Message& m : c.History()) {
      if (m.role == provider::kRoleSystem) {
        kept = m.content;
        break;
      }
    }
  }
  // When no prompt was found there is nothing that could differ from the snapshot, so the check
  // passes.
  return kept.empty() || kept == previous.SystemPrompt();
}

// The approval gate the build puts before every sidecar start: a sidecar
// whose program or manifest a confined command could have changed starts
// only once the user approved exactly that program.
sidecar::StartGate restageGate(const config::Config& cfg, const Options& o) {
  // Additional directories that cannot be normalized are left out instead of failing the attempt;
  // the gate then works with the configuration's write roots alone.
  Result<std::vector<std::string>> dirs = NormalizeAdditionalDirs(o.workspace_root, o.additional_dirs);
  const std::vector<std::string> roots =
      AppendUniquePaths(cfg.WriteRootsForRoot(o.workspace_root), dirs.ok() ? *dirs : std::vector<std::string>{});
  return ExtensionRuntimeGate(o.workspace_root, CommandSandbox(cfg, roots, {}), config::TarnwickHomeDir());
}

// What restaging produced for the controller patch.
struct stagedBindings {
  // Null when nothing was restaged or there was no snapshot to build it from; the commit then
  // keeps the current dispatcher.
  std::shared_ptr<dispatch::InterceptionDispatcher> dispatcher;
  // The restaged sidecars serve models: the running agent's providers
  // cannot follow them, so the attempt steps aside for a full rebuild.
  bool serves_models = false;
};

extensionBoot uiBoot(std::shared_ptr<extension::uihub::Hub> hub) {
  extensionBoot eb;
  eb.ui = std::move(hub);
  return eb;
}

Error trackEffect(extension::RuntimeSet& set, std::string id, std::string component, extension::EffectClass cls,
                  std::function<Error(const Context&)> dispose) {
  extension::Effect e;
  e.id = std::move(id);
  e.owner = "boot";
  e.component = std::move(component);
  e.effect_class = cls;
  e.dispose = std::move(dispose);
  return set.Track(std::move(e));
}

// Starts the changed sidecars by the plan, adopting the unchanged ones
// from old, and stages the dispatcher over the new manager.
Error stageSidecarSubgraph(const Context& ctx, BuildResult& r, const std::shared_ptr<sidecar::Manager>& old,
                           const extension::RuntimePlan& plan, uint64_t generation,
                           const extension::protocol::SessionContext& session, const sidecar::StartGate& gate,
                           stagedBindings& staged) {
  std::shared_ptr<extension::uihub::Hub> hub = r.controller->ExtensionUI();
  sidecar::StartResult started =
      sidecar::StartPackagesWithPlan(ctx, config::TarnwickHomeDir(), hubUIBinder(hub), old, &plan, session, gate);
  if (started.err) {
    // A failed start can still return a manager that has adopted clients, and these go back to old
    // here. r.extensions has not been changed yet, so the caller sees the previous manager in it
    // and does not roll back again.
    if (started.manager) started.manager->RollbackPlanStart(old.get());
    return started.err;
  }
  std::shared_ptr<sidecar::Manager> m = started.manager;
  r.extensions = m;
  // The caller has already made a set for this generation, which is kept; a new one is made only
  // when it is absent or belongs to another generation.
  if (!r.runtime || r.runtime->Generation() != generation) r.runtime = extension::NewRuntimeSet(generation);
  // Closing the runtime set closes the new manager through this effect. When the start handed back
  // old itself, the effect does nothing, because the previous generation still uses it.
  if (Error err = trackEffect(*r.runtime, "sidecar-manager", "extension-runtimes", extension::EffectClass::kCancellable,
                              [m, old](const Context&) { return m != old ? m->Close() : Error(); })) {
    if (m != old) m->RollbackPlanStart(old.get());
    return err;
  }
  (void)extension::TrackUIHub(r.runtime->Scope().get(), generation);
  // Only records that the subscriptions exist. Their disposal is empty because the sidecars are
  // closed through the manager's effect above.
  for (const std::shared_ptr<sidecar::Client>& c : m->Clients()) {
    (void)extension::TrackEventSubscription(r.runtime->Scope().get(), "sidecar:" + c->PluginID(),
                                            [] { return Error(); });
  }
  // The snapshot takes the contributions of the sidecars now running before the dispatcher is
  // built, since the interceptor chain and the replacements below are read from it.
  if (r.snapshot) r.snapshot = r.snapshot->WithLiveContributions(generation, m->Contributions());
  if (r.snapshot) {
    dispatch::Options o;
    o.chain = r.snapshot->InterceptorChain();
    o.replacements = r.snapshot->Replacements();
    o.clients = sidecarClientResolver(m);
    o.required = requiredRuntimeSet(*m);
    staged.dispatcher = dispatch::New(std::move(o));
    r.dispatcher = staged.dispatcher;
  }
  // Asked of the started manager, so the answer comes after the start; the caller then undoes the
  // staging if it is true.
  staged.serves_models = sidecarsDeclareProviders(m.get());
  return Error();
}

// Waits for the manager to answer for its clients (a start that holds it
// answers once it is done), bounded by ctx.
Error awaitSidecarsReady(const Context& ctx, const std::shared_ptr<sidecar::Manager>& m) {
  // Checked before the manager, so a cancelled context fails the attempt even when there are no
  // sidecars to wait for.
  if (Error err = ctx.Err()) return err;
  if (!m) return Error();
  auto ready = std::make_shared<Notification>();
  std::jthread ask([m, ready] {
    (void)m->Clients();
    ready->Notify();
  });
  // A notification that arrived just as the context ended still counts as ready.
  if (Error err = ready->Wait(ctx); err && !ready->HasBeenNotified()) return err;
  return Error();
}

// Puts the new generation's dispatcher, sidecars and UI binding in place
// on the kept controller.
void commitControllerExtPatch(BuildResult& r, const stagedBindings& staged,
                              const extension::protocol::SessionContext& session, uint64_t generation) {
  if (!r.controller) return;
  if (std::shared_ptr<controllerExtensions> live = controllerExtensionsOf(*r.controller)) {
    // A plan without changes stages no dispatcher, so the current one is put back together with
    // the same manager.
    live->Replace(staged.dispatcher ? std::shared_ptr<dispatch::Dispatcher>(staged.dispatcher) : live->Current(),
                  r.extensions);
  }
  // The sidecars kept from the previous generation speak for this one
  // from now on; the hub accepts the UI calls of this one only.
  if (r.extensions) r.extensions->BindGeneration(session.session_id, generation);
  if (std::shared_ptr<extension::uihub::Hub> hub = r.controller->ExtensionUI()) {
    if (r.extensions) bindExtensionUI(uiBoot(hub), r.extensions);
    hub->BindGeneration(session.session_id, generation);
    r.controller->SetExtensionUI(hub);
  }
}

// The previous generation's bindings, as they were before the attempt.
struct previousBindings {
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<sidecar::Manager> manager;
  std::string hub_session;
  uint64_t hub_generation = 0;
};

// The start was handed a binder for this same hub, so the hub is pointed back at the earlier
// session, generation and manager even though nothing was committed. Without a hub or a binding
// the matching part is skipped.
void restoreControllerBindings(control::Controller& c, const previousBindings& p) {
  if (std::shared_ptr<controllerExtensions> live = controllerExtensionsOf(c)) live->Replace(p.dispatcher, p.manager);
  if (std::shared_ptr<extension::uihub::Hub> hub = c.ExtensionUI()) {
    hub->BindGeneration(p.hub_session, p.hub_generation);
    if (p.manager) bindExtensionUI(uiBoot(hub), p.manager);
  }
}

void registerPreviousRuntimeDrain(const BuildResult& previous, const std::shared_ptr<control::Controller>& old,
                                  const BuildResult& r, uint64_t generation) {
  const uint64_t from = previous.snapshot ? previous.snapshot->Generation() : 0;
  // Nothing is registered when the earlier generation is unknown or is the new one itself. The
  // same controller serves both generations, so it is the callback's check of the running
  // generation that spares tasks of the new one.
  if (from == 0 || from == generation || !r.owner) return;
  registerControllerDrainCancel(*r.owner, from, old);
}

// Publishing cannot be undone, so it is recorded as irreversible and without a disposal. The id
// carries the generation, for example rebuild-publish-7 for generation 7.
void finishRebuildPublish(BuildResult& r) {
  publishBuildResult(r);
  if (r.runtime && r.snapshot) {
    (void)trackEffect(*r.runtime, "rebuild-publish-" + std::to_string(r.snapshot->Generation()), "",
                      extension::EffectClass::kIrreversible, nullptr);
  }
}

// Marks the attempt as final. An error passed in here is the outcome of the rebuild, unlike an
// empty attempt, which asks for a full one.
subgraphAttempt decided(Result<BuildResult> r) {
  subgraphAttempt out;
  out.decided = true;
  out.result = std::move(r);
  return out;
}

}  // namespace

// The checks run before anything is staged, so an early empty return leaves the old controller as
// it was. After them come a new generation, a saved copy of the bindings, the staging, and then
// either the rollback or the commit. The caller's previous result is never modified; the work is
// done on a copy that shares its pointers.
subgraphAttempt tryRebuildSubgraph(const Context& ctx, const std::shared_ptr<control::Controller>& old,
                                   const BuildResult& previous, const Options& o) {
  // The previous result must describe this very controller, and its snapshot is needed for the
  // prompt check and for deriving the next generation.
  if (!old || !previous.snapshot || previous.controller != old) return {};
  if (!matchesSystemPrompt(o.reload, *old, *previous.snapshot)) return {};
  Result<reusableConfiguration> reuse = reusableRuntimeConfiguration(&previous, o);
  if (!reuse.ok()) return decided(reuse.error());
  if (!reuse->reusable) return {};

  const Clock::time_point graph_start = Clock::now();
  // The graph the previous build was planned with comes first; the one carried by the reload is
  // used only when that build kept none.
  const std::shared_ptr<const extension::DependencyGraph> prev_graph =
      previous.plan && previous.plan->graph ? previous.plan->graph : o.reload.graph;
  Result<std::shared_ptr<const extension::DependencyGraph>> next = buildRuntimeGraph(config::TarnwickHomeDir());
  extension::Metrics().ObserveGraphBuild(since(graph_start));
  // Unlike a configuration error this does not end the rebuild; the full one gets its turn.
  if (!next.ok()) return {};
  const Clock::time_point diff_start = Clock::now();
  // The target generation is passed as 0 because none has been drawn yet. It is filled in below
  // once the plan is known to be usable, so an attempt that steps aside here draws no generation.
  extension::RuntimePlan plan = extension::DiffRuntimePlan(prev_graph, *next, o.reload.generation, 0);
  extension::Metrics().ObservePlanDiff(since(diff_start));
  if (plan.kind == extension::SubgraphKind::kMixed || plan.kind == extension::SubgraphKind::kFull) return {};
  const bool restage = plan.kind != extension::SubgraphKind::kNone;
  // Restaging patches the binding the build installed in the agent and
  // the controller; a runtime built without one, or whose sidecars serve
  // its models (the agent's providers stream from those very clients),
  // is rebuilt in full.
  std::shared_ptr<controllerExtensions> live = controllerExtensionsOf(*old);
  if (restage && (!live || sidecarsDeclareProviders(previous.extensions.get()))) return {};

  const uint64_t generation = nextRuntimeGeneration();
  plan.to_generation = generation;
  plan.graph = *next;

  // Starts from the previous result, so whatever is not replaced below, such as the controller and
  // the live settings, is shared with it. Status and lifecycle are cleared so that the earlier
  // generation's are not carried over.
  BuildResult r = previous;
  r.snapshot = previous.snapshot->WithGeneration(generation);
  r.runtime = extension::NewRuntimeSet(generation);
  if (o.reload.owner) r.owner = o.reload.owner;
  r.plan = std::make_shared<extension::RuntimePlan>(plan);
  r.status = nullptr;
  r.lifecycle = nullptr;
  r.reused_controller = true;

  extension::protocol::SessionContext session;
  session.session_id = controllerSessionID(*old);
  // Sidecars get a non-empty session and workspace even from a controller without a bound session
  // or root.
  if (session.session_id.empty()) session.session_id = "session";
  session.workspace_root = old->WorkspaceRoot();
  if (session.workspace_root.empty()) session.workspace_root = ".";
  session.generation = generation;

  // Saved before staging, because the start below already works with the controller's hub.
  previousBindings before;
  if (live) {
    before.dispatcher = live->Current();
    before.manager = live->Manager();
  }
  if (std::shared_ptr<extension::uihub::Hub> hub = old->ExtensionUI()) {
    before.hub_session = hub->SessionID();
    before.hub_generation = hub->Generation();
  }

  stagedBindings staged;
  Error err;
  if (!restage) {
    if (r.extensions) {
      // The sidecars are the previous generation's and keep running, so closing this set must not
      // stop them; the disposal is therefore empty.
      err = trackEffect(*r.runtime, "sidecar-manager-adopted", "", extension::EffectClass::kCancellable,
                        [](const Context&) { return Error(); });
    }
  } else {
    err = stageSidecarSubgraph(ctx, r, previous.extensions, *r.plan, generation, session,
                               restageGate(*reuse->config, o), staged);
  }
  // The start worked but its result cannot be used here, so it is rolled back like a failure and
  // then returned as undecided.
  const bool step_aside = !err && staged.serves_models;
  if (!err && !step_aside) err = awaitSidecarsReady(ctx, r.extensions);
  if (err || step_aside) {
    // The adopted clients go back to the previous manager before the
    // bindings point at it again; the new set then closes what is left.
    if (r.extensions && r.extensions != previous.extensions) r.extensions->RollbackPlanStart(previous.extensions.get());
    restoreControllerBindings(*old, before);
    (void)r.runtime->Close();
    // Stepping aside is not counted as a rebuild, because the full one still follows; a failed
    // attempt is counted and its error is final.
    if (step_aside) return {};
    (restage ? extension::Metrics().subgraph_rebuilds : extension::Metrics().noop_rebuilds).fetch_add(1);
    return decided(err);
  }
  (restage ? extension::Metrics().subgraph_rebuilds : extension::Metrics().noop_rebuilds).fetch_add(1);
  // The first change to the kept controller. There is no way back from here on, so every step that
  // can fail the attempt has to stay above this line.
  commitControllerExtPatch(r, staged, session, generation);
  if (staged.dispatcher) r.dispatcher = std::dynamic_pointer_cast<dispatch::InterceptionDispatcher>(staged.dispatcher);

  attachPlanAndStatus(r, prev_graph, *next, o.reload.generation, previous.snapshot.get());
  registerPreviousRuntimeDrain(previous, old, r, generation);
  // The ratio is not part of the fingerprint, so a configuration judged reusable may still carry a
  // new one, say 0.5 after 0.6. The settings object is shared with the running agent, which sees
  // the value without being rebuilt.
  if (r.live_settings) r.live_settings->apply(reuse->config->agent.compact_ratio);
  finishRebuildPublish(r);
  // Drained only after the new generation is bound and published, so new calls already go to the
  // new manager. With a plan that changes nothing both managers are the same, and draining would
  // hit the sidecars still in use.
  if (previous.extensions && previous.extensions != r.extensions) {
    const Clock::time_point drain_start = Clock::now();
    previous.extensions->DrainPlan(*r.plan);
    extension::Metrics().ObserveDrain(since(drain_start));
  }
  return decided(std::move(r));
}

}  // namespace tw::boot
