/*
 * Starts the sidecars of installed packages as a batch and holds the resulting clients in a
 * Manager, keyed by plug-in name. The public start functions choose packages from the data home
 * and pass them to startLoadedPackages, which launches, shakes hands and adopts, or closes the
 * whole batch when a required runtime fails. A plan start also moves running clients over from the
 * previous manager and records them, so that RollbackPlanStart can return them. Methods take
 * clients out of the map under the mutex and call them after releasing it.
 */
#include "sidecar/manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "extension/contrib/slots.h"
#include "extension/receipts.h"
#include "secrets/redact.h"

namespace tw::sidecar {

namespace {

// One deadline for a whole start, not for each package. In a plan start, the clients started one
// by one after the batch draw on the same 30 seconds.
constexpr Duration kStartBudget = std::chrono::seconds(30);
constexpr size_t kStartWorkers = 4;

std::string managerTrimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

void shutdownClient(const std::shared_ptr<Client>& c) {
  // Uses a background context so that a start whose own context has expired or been cancelled can
  // still stop its clients in an orderly way. A null client is accepted, which lets callers pass
  // on the result of Detach unchecked.
  if (c) (void)c->Shutdown(Background(), kDefaultShutdownTimeout);
}

// A declared name usable as a kernel identifier: not blank, and no blank,
// tab or line feed inside.
bool kernelID(std::string_view s) {
  if (TrimSpace(s).empty()) return false;
  return s.find_first_of(" \t\n") == std::string_view::npos;
}

struct managerStartJob {
  const pluginpkg::InstalledPackage* item = nullptr;
  ClientOptions opts;
};

// When err is set, manager is null; otherwise manager is set, though possibly empty. problems is
// filled in either case.
struct startBatch {
  std::shared_ptr<Manager> manager;
  std::vector<std::string> problems;
  Error err;
};

ClientOptions managerOptionsFor(const pluginpkg::InstalledPackage& item, const std::shared_ptr<UIHandler>& ui,
                                const protocol::SessionContext& session) {
  // Null both for a plain handler and for no handler at all. The client then gets ui as it is, and
  // a crash is only logged.
  std::shared_ptr<UIBinder> binder = std::dynamic_pointer_cast<UIBinder>(ui);
  const std::string name = item.installed.name;
  ClientOptions o;
  o.package = item.package;
  o.installed = item.installed;
  o.session = session;
  o.ui = binder ? binder->HandlerFor(name) : ui;
  // Captures by value because the callback outlives this call; the copied pointer also keeps the
  // binder alive for as long as the client may report a crash.
  o.on_crash = [binder, name](const Error& err) {
    log::Warn("extension sidecar crashed", {{"plugin", name}, {"err", secrets::RedactError(err)}});
    if (binder) binder->ClientCrashed(name);
  };
  return o;
}

// The error of a package the start reaches after its context ended.
Error stoppedBeforeLaunch(const Context& ctx) {
  if (Error err = ctx.Err()) return Errorf("extension generation startup stopped before launch: %w", err);
  return Error();
}

Result<std::shared_ptr<Client>> startOne(const Context& ctx, const ClientOptions& opts) {
  TW_TRY(stoppedBeforeLaunch(ctx));
  return StartClient(ctx, opts);
}

std::string optionalFailure(std::string_view name, const Error& err) {
  return Errorf("%s: optional extension runtime failed to start: %v", name, err).Message();
}

// Starts the packages on at most four workers; results in package order.
startBatch startLoadedPackages(const Context& ctx, const std::vector<const pluginpkg::InstalledPackage*>& given,
                               const std::shared_ptr<UIHandler>& ui, const protocol::SessionContext& session,
                               const StartGate& gate) {
  startBatch out;
  out.manager = std::make_shared<Manager>();
  std::vector<const pluginpkg::InstalledPackage*> items;
  for (const pluginpkg::InstalledPackage* item : given) {
    // Refused packages never become jobs. A package marked required that the gate turns away is
    // therefore a problem text, not a failed start.
    if (std::string refused = gate ? gate(*item) : std::string(); !refused.empty()) {
      out.problems.push_back(std::move(refused));
      continue;
    }
    items.push_back(item);
  }
  if (items.empty()) return out;
  std::vector<managerStartJob> jobs;
  jobs.reserve(items.size());
  for (const pluginpkg::InstalledPackage* item : items) jobs.push_back({item, managerOptionsFor(*item, ui, session)});
  // The workers first launch every package, then shake hands with each
  // in package order, a handshake waiting for its package's launch: a
  // handshake waits mostly on the sidecar's own exec and loading, which
  // then runs for all of them at once instead of four at a time.
  std::vector<Result<LaunchedClient>> launched(jobs.size(), Error::New("sidecar: not started"));
  std::vector<std::atomic<bool>> launch_done(jobs.size());
  std::vector<Result<std::shared_ptr<Client>>> results(jobs.size(), Error::New("sidecar: not started"));
  // Each fetch_add gives an index to exactly one worker, so a slot has a single writer and needs
  // no lock. With 6 packages, the 4 workers take 0 to 3, and whichever are free next take 4 and 5.
  std::atomic<size_t> next_launch{0};
  std::atomic<size_t> next_handshake{0};
  {
    std::vector<ProcessThread> workers;
    const size_t n = std::min(jobs.size(), kStartWorkers);
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next_launch.fetch_add(1); i < jobs.size(); i = next_launch.fetch_add(1)) {
          // Checked before each launch, so once the budget runs out the packages still waiting
          // fail quickly instead of being spawned.
          if (Error stopped = stoppedBeforeLaunch(ctx)) {
            launched[i] = stopped;
          } else {
            launched[i] = LaunchClient(jobs[i].opts);
          }
          // Set after a failed launch too, or the worker waiting for this index would block for
          // good. The release store pairs with the acquire wait below and makes launched[i]
          // visible to a handshake on another thread.
          launch_done[i].store(true, std::memory_order_release);
          launch_done[i].notify_all();
        }
        // Every package is taken for launching by now; a handshake waits
        // only for a launch in progress on another worker.
        for (size_t i = next_handshake.fetch_add(1); i < jobs.size(); i = next_handshake.fetch_add(1)) {
          launch_done[i].wait(false, std::memory_order_acquire);
          if (launched[i].ok()) {
            results[i] = ShakeHands(ctx, std::move(*launched[i]));
          } else {
            results[i] = launched[i].error();
          }
        }
      });
    }
  }
  // Results are judged in package order, not in order of completion, so with two required failures
  // the reported one is the same on each run. Optional failures are still collected after it.
  Error required;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const pluginpkg::InstalledPackage& item = *jobs[i].item;
    const std::string& name = item.installed.name;
    if (results[i].ok()) {
      (void)out.manager->Adopt(name, *results[i]);
      continue;
    }
    const bool is_required = item.package.manifest.runtime && item.package.manifest.runtime->required;
    if (!is_required) {
      out.problems.push_back(optionalFailure(name, results[i].error()));
    } else if (!required) {
      required = NewRequiredStartError(name, results[i].error());
    }
  }
  // A required failure gives up the whole batch. Clients that did start are stopped here, because
  // the caller receives no manager through which to stop them.
  if (required) {
    (void)out.manager->Close();
    out.manager = nullptr;
    out.err = required;
  }
  return out;
}

// The pointers refer into the caller's list, which must outlive them and must not be resized
// meanwhile.
std::vector<const pluginpkg::InstalledPackage*> pointersTo(const std::vector<pluginpkg::InstalledPackage>& list) {
  std::vector<const pluginpkg::InstalledPackage*> out;
  for (const pluginpkg::InstalledPackage& p : list) out.push_back(&p);
  return out;
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& s : more) to.push_back(std::move(s));
}

std::string capabilityKey(const extensioncontract::CapabilityKey& k) {
  // The line feeds keep the fields apart: without them, "a" + "bc" and "ab" + "c" would give the
  // same key.
  return k.Namespace + "\n" + k.Kind + "\n" + k.ID;
}

}  // namespace

// Reaches the manager's private maps for the plan start.
struct managerAccess {
  static void beginPlan(Manager& m) {
    std::lock_guard lock(m.mu_);
    // An engaged map, even an empty one, marks the manager as made by a plan start. recordAdopted
    // does nothing without it, which is also the case after Close has reset it.
    m.plan_adopted_.emplace();
  }
  static void recordAdopted(Manager& m, const std::string& name, std::shared_ptr<Client> c) {
    std::lock_guard lock(m.mu_);
    if (m.plan_adopted_) (*m.plan_adopted_)[name] = std::move(c);
  }
};

Error NewRequiredStartError(std::string plugin, Error err) {
  // The text is built in its own statement because the next one moves plugin away. err goes in
  // twice: as a field for code that asks for the type, and as a cause for code that searches the
  // chain.
  std::string text = Errorf("required extension runtime %q failed to start: %v", plugin, err).Message();
  return Error::Typed(RequiredStartError{std::move(plugin), err}, std::move(text), {err});
}

Manager::~Manager() {
  (void)Close();
}

// The shared pointer keeps the client alive even if another thread detaches it right after this
// returns. The name is looked up as given, without trimming.
std::shared_ptr<Client> Manager::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Client>> Manager::Clients() const {
  std::vector<std::shared_ptr<Client>> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, c] : clients_) out.push_back(c);
  }
  // Sorted after the lock is released, since PluginID is a call into the client. The map is
  // ordered by the adopted name, which need not be the client's own id.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->PluginID() < b->PluginID(); });
  return out;
}

// Works on a snapshot of the clients. A declared name that breaks the ID rules is logged and
// skipped, so one bad entry does not cost the plug-in its others. Interceptors and strategies
// carry the manifest's priority; providers and UI actions use 0.
std::vector<extension::contrib::Contribution> Manager::Contributions() const {
  std::vector<extension::contrib::Contribution> out;
  for (const std::shared_ptr<Client>& c : Clients()) {
    const std::string& id = c->PluginID();
    extension::contrib::ContributionSource src;
    src.plugin_id = id;
    src.version = c->Version();
    src.origin = "extension-runtime";
    src.scope = std::string(extension::contrib::kScopePlugin);
    auto add = [&](std::string_view kind, std::string cid, int64_t priority, extension::contrib::Payload payload) {
      extension::contrib::Contribution k;
      k.kind = std::string(kind);
      k.id = std::move(cid);
      k.source = src;
      k.priority = priority;
      k.payload = std::move(payload);
      out.push_back(std::move(k));
    };
    const pluginpkg::RuntimeSpec& rt = c->Runtime();
    for (const std::string& point : rt.intercepts) {
      if (!kernelID(point)) {
        log::Debug("sidecar: skipping interceptor point outside the kernel ID contract",
                   {{"plugin", id}, {"point", point}});
        continue;
      }
      add(extension::contrib::kKindInterceptor, point, rt.priority,
          extension::contrib::Payload::Of(InterceptorDecl{id, point, rt.priority}));
    }
    for (const std::string& slot : rt.replaces) {
      if (!kernelID(slot)) {
        log::Debug("sidecar: skipping replacement slot outside the kernel ID contract",
                   {{"plugin", id}, {"slot", slot}});
        continue;
      }
      StrategyDecl d;
      d.plugin_id = id;
      // Each slot becomes a strategy contribution of its own, with the slot as its id, so a bad
      // slot can be left out alone.
      d.slots = {slot};
      add(extension::contrib::kKindStrategy, slot, rt.priority, extension::contrib::Payload::Of(std::move(d)));
    }
    const protocol::InitializeResult hs = c->Handshake();
    const std::string own = "plugin/" + id + "/";
    for (const protocol::ProviderDescriptor& p : hs.providers) {
      std::string ref = p.ref;
      // For plug-in acme, "plugin/acme/fast" becomes "fast". A ref without that prefix goes to the
      // checks unchanged. The payload keeps the descriptor with the ref as the sidecar sent it.
      if (std::string_view(ref).starts_with(own)) ref = ref.substr(own.size());
      if (!kernelID(ref) || !extension::contrib::IsProviderRef(ref)) {
        log::Debug("sidecar: skipping provider ref outside the kernel ID contract", {{"plugin", id}, {"ref", p.ref}});
        continue;
      }
      add(extension::contrib::kKindProvider, ref, 0, extension::contrib::Payload::Of(ProviderDecl{id, p}));
    }
    for (const protocol::UIActionDecl& a : hs.ui_actions) {
      if (!kernelID(a.action_id)) {
        log::Debug("sidecar: skipping UI action outside the kernel ID contract",
                   {{"plugin", id}, {"action", a.action_id}});
        continue;
      }
      add(extension::contrib::kKindUIAction, a.action_id, 0, extension::contrib::Payload::Of(UIActionDecl{id, a}));
    }
  }
  return out;
}

// The flag and the emptied map change under one lock, so an Adopt running alongside either gets
// its client into taken or is refused. A second caller returns at once, possibly while the first
// is still stopping clients.
Error Manager::Close() {
  std::vector<std::shared_ptr<Client>> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    for (auto& [name, c] : clients_) taken.push_back(std::move(c));
    clients_.clear();
    plan_adopted_.reset();
  }
  // Destroying the vector joins the threads, so the first call returns only when each shutdown has
  // finished. The reserve keeps the later emplaces from reallocating.
  std::vector<std::jthread> stops;
  stops.reserve(taken.size());
  for (std::shared_ptr<Client>& c : taken) stops.emplace_back([c] { shutdownClient(c); });
  return Error();
}

// Ownership passes to the caller, who has to adopt the client elsewhere or shut it down; a later
// Close on this manager will not reach it.
std::shared_ptr<Client> Manager::Detach(std::string_view name) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto it = clients_.find(name);
  if (it == clients_.end()) return nullptr;
  std::shared_ptr<Client> c = std::move(it->second);
  clients_.erase(it);
  return c;
}

Error Manager::Adopt(std::string_view name, std::shared_ptr<Client> client) {
  if (!client) return Error::New("sidecar: nil Client");
  // The key is stored trimmed, so " acme " is found later as "acme". A name already present is
  // refused and the running client stays, since replacing it would drop a client that nobody
  // stops.
  const std::string key = managerTrimmed(name);
  if (key.empty()) return Error::New("sidecar: empty plugin id");
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("sidecar: manager closed");
  if (clients_.contains(key)) return Errorf("sidecar: plugin %q already registered", key);
  clients_.emplace(key, std::move(client));
  return Error();
}

void Manager::Drain(const std::vector<std::string>& names) {
  for (const std::string& name : names) shutdownClient(Detach(name));
}

// Two kinds of client must be told apart: those taken from previous go back running, and those
// this manager started are stopped by the final Close. The hand-back has to come first, or Close
// would stop both kinds.
void Manager::RollbackPlanStart(Manager* previous) {
  std::map<std::string, std::shared_ptr<Client>> adopted;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the loop runs without the lock, which Detach takes again for each name.
    if (plan_adopted_) adopted.swap(*plan_adopted_);
  }
  for (auto& [name, recorded] : adopted) {
    std::shared_ptr<Client> c = Detach(name);
    // The client may have left the map since it was recorded; the recorded pointer still allows it
    // to be handed back.
    if (!c) c = recorded;
    // Adopt returns an error when it refuses, so a true value here means that previous did not
    // take the client and it has to be stopped.
    if (!previous || previous->Adopt(name, c)) shutdownClient(c);
  }
  (void)Close();
}

void Manager::BindGeneration(std::string_view session_id, uint64_t generation) {
  for (const std::shared_ptr<Client>& c : Clients()) c->BindGeneration(session_id, generation);
}

void Manager::DrainPlan(const extension::RuntimePlan& plan) {
  std::vector<std::string> names;
  for (const std::vector<extension::ComponentID>* list : {&plan.removed, &plan.reloaded}) {
    for (const extension::ComponentID& id : *list) {
      std::string name = PluginNameFromComponentID(id);
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  Drain(names);
}

std::string PluginNameFromComponentID(std::string_view id) {
  if (id.size() <= 6 || !id.starts_with("plugin/")) return "";
  // The prefix is seven characters long. "plugin/acme" gives "acme", and a bare "plugin/" gives an
  // empty name, which callers skip.
  return managerTrimmed(id.substr(7));
}

RuntimePackages LoadRuntimePackages(std::string_view home) {
  pluginpkg::LoadResult loaded = pluginpkg::LoadInstalled(home);
  RuntimePackages out;
  // The loader's warnings are kept for all packages, including those dropped below for having no
  // runtime.
  out.problems = std::move(loaded.warnings);
  for (pluginpkg::InstalledPackage& p : loaded.packages) {
    if (p.package.manifest.runtime) out.packages.push_back(std::move(p));
  }
  return out;
}

// Marks the named packages, widens the marks to whatever provides their required capabilities,
// then starts the marked ones in load order. A name that matches no runtime package selects
// nothing and adds no problem.
StartResult StartPackagesByName(const Context& ctx, std::string_view home, std::shared_ptr<UIHandler> ui,
                                const std::vector<std::string>& names, const protocol::SessionContext& session,
                                const StartGate& gate) {
  RuntimePackages pkgs = LoadRuntimePackages(home);
  StartResult out;
  out.problems = std::move(pkgs.problems);
  std::set<std::string> wanted;
  for (const std::string& n : names) {
    if (std::string t = managerTrimmed(n); !t.empty()) wanted.insert(std::move(t));
  }
  if (wanted.empty()) {
    out.manager = std::make_shared<Manager>();
    return out;
  }
  std::vector<bool> selected(pkgs.packages.size(), false);
  for (size_t i = 0; i < pkgs.packages.size(); ++i) selected[i] = wanted.contains(pkgs.packages[i].installed.name);
  // Repeats until a pass adds nothing, because a newly selected provider may have requirements of
  // its own. In load order C, B, A, where A needs B and B needs C, pass one selects B, pass two
  // selects C and pass three ends the loop. Marks are only ever set, so it terminates.
  for (bool added = true; added;) {
    added = false;
    for (size_t i = 0; i < pkgs.packages.size(); ++i) {
      if (!selected[i]) continue;
      for (const extensioncontract::Requirement& req : pkgs.packages[i].package.Requires()) {
        const std::string key = capabilityKey(req.Key);
        for (size_t j = 0; j < pkgs.packages.size(); ++j) {
          if (selected[j]) continue;
          for (const extensioncontract::Capability& cap : pkgs.packages[j].package.ProvidesCapabilities()) {
            if (capabilityKey(cap.Key) == key) {
              selected[j] = true;
              added = true;
              // Leaves only the capability loop. The search goes on over the other packages, so
              // each provider of the key is selected, not just the first.
              break;
            }
          }
        }
      }
    }
  }
  std::vector<const pluginpkg::InstalledPackage*> items;
  for (size_t i = 0; i < pkgs.packages.size(); ++i) {
    if (selected[i]) items.push_back(&pkgs.packages[i]);
  }
  auto [start_ctx, cancel] = WithTimeout(ctx, kStartBudget);
  startBatch b = startLoadedPackages(start_ctx, items, ui, session, gate);
  // Cancelled once the batch has returned; the context bounds the start only.
  cancel();
  append(out.problems, std::move(b.problems));
  out.manager = std::move(b.manager);
  out.err = std::move(b.err);
  return out;
}

namespace {

// Takes the packages by value and keeps them until it returns, because the batch works on pointers
// into this list.
StartResult startAll(const Context& ctx, RuntimePackages pkgs, const std::shared_ptr<UIHandler>& ui,
                     const protocol::SessionContext& session, const StartGate& gate) {
  StartResult out;
  out.problems = std::move(pkgs.problems);
  auto [start_ctx, cancel] = WithTimeout(ctx, kStartBudget);
  startBatch b = startLoadedPackages(start_ctx, pointersTo(pkgs.packages), ui, session, gate);
  cancel();
  append(out.problems, std::move(b.problems));
  out.manager = std::move(b.manager);
  out.err = std::move(b.err);
  return out;
}

}  // namespace

// Chooses between starting everything, moving all clients across, and a mixed start. In the mixed
// case new and reloaded packages start before any client leaves previous, so a required failure
// there returns with previous untouched. After that, each failure exit must roll back.
StartResult StartPackagesWithPlan(const Context& ctx, std::string_view home, std::shared_ptr<UIHandler> ui,
                                  const std::shared_ptr<Manager>& previous, const extension::RuntimePlan* plan,
                                  const protocol::SessionContext& session, const StartGate& gate) {
  const bool changes = plan && !plan->IsNoOp();
  // A plan without changes has nothing to take over when there is no previous manager, so it
  // starts everything, just as no plan does.
  if (!plan || (!previous && !changes)) return startAll(ctx, LoadRuntimePackages(home), ui, session, gate);
  if (!changes && !plan->restart_unchanged_sidecars) {
    StartResult out;
    out.manager = std::make_shared<Manager>();
    // Loops over a snapshot while Detach empties the map behind it. A client that someone else
    // detached in between comes back null and is passed over. No package is loaded and the gate is
    // not asked.
    for (const std::shared_ptr<Client>& c : previous->Clients()) {
      if (std::shared_ptr<Client> d = previous->Detach(c->PluginID())) (void)out.manager->Adopt(d->PluginID(), d);
    }
    return out;
  }

  RuntimePackages pkgs = LoadRuntimePackages(home);
  StartResult out;
  out.problems = std::move(pkgs.problems);
  std::set<std::string> start_set, keep_set;
  for (const std::vector<extension::ComponentID>* list : {&plan->added, &plan->reloaded}) {
    for (const extension::ComponentID& id : *list) {
      if (std::string n = PluginNameFromComponentID(id); !n.empty()) start_set.insert(std::move(n));
    }
  }
  for (const extension::ComponentID& id : plan->unchanged) {
    std::string n = PluginNameFromComponentID(id);
    if (n.empty()) continue;
    (plan->restart_unchanged_sidecars ? start_set : keep_set).insert(std::move(n));
  }
  std::vector<const pluginpkg::InstalledPackage*> items;
  for (const pluginpkg::InstalledPackage& p : pkgs.packages) {
    if (start_set.contains(p.installed.name)) items.push_back(&p);
  }
  // Stays live past the batch, since the loop over keep_set may start clients under it. This is
  // why each later exit calls cancel itself.
  auto [start_ctx, cancel] = WithTimeout(ctx, kStartBudget);
  startBatch b = startLoadedPackages(start_ctx, items, ui, session, gate);
  append(out.problems, std::move(b.problems));
  if (!items.empty()) extension::Metrics().sidecars_started.fetch_add(items.size());
  if (b.err) {
    cancel();
    out.err = std::move(b.err);
    return out;
  }
  std::shared_ptr<Manager> m = std::move(b.manager);
  // Comes after the batch has adopted its own clients, so the record holds only those taken from
  // previous.
  managerAccess::beginPlan(*m);
  if (previous) {
    for (const std::string& name : keep_set) {
      if (std::shared_ptr<Client> c = previous->Detach(name)) {
        if (Error err = m->Adopt(name, c)) {
          // The client is in neither manager at this point and is not yet recorded, so the
          // rollback would miss it. It is handed back here first, and stopped only if previous
          // refuses it.
          if (previous->Adopt(name, c)) shutdownClient(c);
          m->RollbackPlanStart(previous.get());
          cancel();
          out.err = err;
          return out;
        }
        // Recorded only once m holds the client, so that a later failure in this loop returns it
        // to previous.
        managerAccess::recordAdopted(*m, name, c);
        extension::Metrics().sidecars_adopted.fetch_add(1);
        continue;
      }
      // previous holds no client for this unchanged plug-in, for example because its optional
      // start failed earlier, so it is started now. A package no longer installed with a runtime
      // is skipped.
      auto found = std::find_if(pkgs.packages.begin(), pkgs.packages.end(),
                                [&](const pluginpkg::InstalledPackage& p) { return p.installed.name == name; });
      if (found == pkgs.packages.end()) continue;
      if (std::string refused = gate ? gate(*found) : std::string(); !refused.empty()) {
        out.problems.push_back(std::move(refused));
        continue;
      }
      Result<std::shared_ptr<Client>> started = startOne(start_ctx, managerOptionsFor(*found, ui, session));
      if (!started.ok()) {
        if (found->package.manifest.runtime && found->package.manifest.runtime->required) {
          // By now some clients may have moved out of previous. The rollback returns them, so that
          // the earlier generation can go on serving.
          m->RollbackPlanStart(previous.get());
          cancel();
          out.err = NewRequiredStartError(name, started.error());
          return out;
        }
        out.problems.push_back(optionalFailure(name, started.error()));
        continue;
      }
      if (Error err = m->Adopt(name, *started)) {
        // m did not take this client, so the Close inside the rollback would not reach it; it must
        // be stopped directly.
        shutdownClient(*started);
        m->RollbackPlanStart(previous.get());
        cancel();
        out.err = err;
        return out;
      }
    }
  }
  cancel();
  // The record of adopted clients stays on the manager until it is closed, so a caller whose later
  // steps fail can still use RollbackPlanStart.
  out.manager = std::move(m);
  return out;
}

}  // namespace tw::sidecar
