/*
 * Puts placeholder tools in front of a server start that may not have happened yet. LazyToolset
 * builds one lazySpawn and hands it to each lazyTool it returns, so those tools share one state,
 * one mutex and one start attempt. A call enters through Execute, which loops over the state: it
 * begins the start when idle, waits unlocked while the start runs, and acts on the outcome. The
 * start runs as a host task in runStart, which writes the result under the mutex and then wakes
 * the waiters. Functions ending in Locked expect that mutex to be held.
 */
#include "plugin/lazy.h"

#include <atomic>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/sync.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/startup.h"
#include "provider/schema.h"
#include "tool/canonical_schema.h"
#include "tool/registry.h"

namespace tw::plugin {

namespace {

// An atomic, so it can be changed while calls on other threads read it; 5'000'000'000 ns is 5 s.
std::atomic<int64_t> g_lazy_wait_budget_ns{5'000'000'000};

// Moves only forward: idle to starting to ready or failed, or straight from idle to failed when
// the host takes no task. Nothing leaves ready or failed, so a toolset makes at most one start
// attempt.
enum class spawnState { idle, starting, ready, failed };

struct lazySpawn;

class lazyTool : public tool::Tool,
                 public tool::MCPMetadata,
                 public tool::MCPVisibleMetadata,
                 public tool::MCPPackageMetadata,
                 public tool::MCPAnnotations,
                 public tool::MCPServerAuthorization,
                 public tool::CanonicalSchemaSource,
                 public SpecBoundTool {
 public:
  // The schema is canonicalised here, once, for both Schema() and the
  // registry; an empty one stands for a bare object.
  lazyTool(std::shared_ptr<lazySpawn> shared, std::string name, std::string raw, std::string visible, std::string desc,
           std::string_view schema, bool read_only, bool destructive, bool has_cache)
      : shared_(std::move(shared)),
        name_(std::move(name)),
        rawName_(std::move(raw)),
        visibleName_(std::move(visible)),
        desc_(std::move(desc)),
        hasSchema_(!schema.empty()),
        schema_(provider::CanonicalizeSchema(hasSchema_ ? schema : kBareObject)),
        readOnly_(read_only),
        destructive_(destructive),
        hasCache_(has_cache) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return desc_; }
  // Without a schema this returns the bare object as written, while CanonicalSchema returns its
  // canonicalised form.
  std::string Schema() const override { return hasSchema_ ? schema_ : std::string(kBareObject); }
  std::string CanonicalSchema() const override { return schema_; }
  bool ReadOnly() const override;
  bool MCPDestructiveHint() const override;
  std::string MCPServerName() const override;
  std::string MCPRawToolName() const override { return rawName_; }
  std::string MCPVisibleToolName() const override { return visibleName_; }
  std::string MCPPackageName() const override;
  bool MCPServerAuthorized() const override;
  std::optional<Spec> BoundSpec() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;

 private:
  friend struct lazySpawn;
  static constexpr std::string_view kBareObject = R"({"type":"object"})";

  std::shared_ptr<lazySpawn> shared_;
  std::string name_, rawName_, visibleName_, desc_;
  // Must stay declared before schema_: members are initialised in declaration order, and the
  // initialiser of schema_ reads this flag.
  bool hasSchema_;
  std::string schema_;  // canonical
  // Guarded by the spawn's mutex.
  mutable bool readOnly_, destructive_;
  bool hasCache_;
};

struct lazySpawn : std::enable_shared_from_this<lazySpawn> {
  Spec spec;
  // Weak, like the registry below, so that a toolset does not keep either alive; each use locks
  // the pointer and handles null.
  std::weak_ptr<Host> host;
  std::weak_ptr<tool::Registry> reg;
  Context ctx;
  // The number the host returned for the registered cancel function, passed back to it on
  // connecting; 0 without a host.
  uint64_t generation = 0;
  Mutex mu{"plugin.lazySpawn.mu", LockRank::kMCPLazySpawn};
  spawnState state = spawnState::idle;        // guarded by mu
  // Keyed by the live tool's Name(), which Execute looks up with name_; of two equal names the
  // later one stays.
  std::map<std::string, tool::ToolPtr> real;  // guarded by mu
  Error spawnErr;                             // guarded by mu
  bool swapped = false;                       // guarded by mu
  std::shared_ptr<Notification> ready;        // guarded by mu
  // Set only when there is no cached tool, and before any start; empty means the registry is left
  // as it is.
  std::string removePrefix;

  // Under mu, in state idle: starting (with a fresh ready signal), or
  // failed when the host refuses.
  void beginLocked();
  void runStart(Host* h);
  void trySwapLocked();
};

void lazySpawn::beginLocked() {
  std::shared_ptr<Host> h = host.lock();
  // The task's copy keeps the spawn alive even if the tools are dropped while the start runs.
  std::shared_ptr<lazySpawn> self = shared_from_this();
  Host* raw = h.get();
  // The host waits for this task when it closes, so the raw pointer holds.
  if (!h || !h->goDeferred([self, raw] { self->runStart(raw); })) {
    state = spawnState::failed;
    spawnErr = Error::New("plugin host is closed");
    if (ready) {
      ready->Notify();
      ready.reset();
    }
    return;
  }
  // The task may already be running here, but runStart needs mu to publish its result and the
  // caller still holds it, so this cannot overwrite a finished state.
  state = spawnState::starting;
  if (!ready) ready = std::make_shared<Notification>();
}

// Connects without holding mu, so a slow start does not block flag queries or calls that want to
// begin waiting; only publishing the outcome takes the lock.
void lazySpawn::runStart(Host* h) {
  const MonoTime begin = std::chrono::steady_clock::now();
  auto [start_ctx, release] = WithTimeout(ctx, startupTimeout(spec));
  Result<std::vector<tool::ToolPtr>> r = h->EnsureConnectedWithLifecycle(ctx, start_ctx, generation, spec);
  release();
  std::lock_guard lock(mu);
  if (!r.ok()) {
    Error err = newStartupFailure("connect", begin, "", r.error());
    state = spawnState::failed;
    spawnErr = err;
    // A cancelled start also ends in failed, but it is not recorded on the host as a failure of
    // the server.
    if (!Is(r.error(), kErrDeferredSpawnCancelled) && !Is(r.error(), kErrCanceled)) h->RecordFailure(err, spec);
  } else {
    for (const tool::ToolPtr& t : *r) real[t->Name()] = t;
    state = spawnState::ready;
    trySwapLocked();
    h->cacheToolSchemas(spec, *r);
  }
  // Reached on success and failure alike, so waiters learn of a failed start at once instead of
  // using up their budget. They hold their own pointer to the signal, so the reset does not take
  // it from them.
  if (ready) {
    ready->Notify();
    ready.reset();
  }
}

// With cached tools there is no prefix: they stay registered and forward calls, so only the flag
// is set. Otherwise the removal must come before the adds, or it would also drop live tools whose
// names start with the prefix.
void lazySpawn::trySwapLocked() {
  if (state != spawnState::ready || swapped) return;
  if (!removePrefix.empty()) {
    if (std::shared_ptr<tool::Registry> r = reg.lock()) {
      r->RemovePrefix(removePrefix);
      for (const auto& [_, t] : real) r->Add(t);
    }
  }
  swapped = true;
}

// Locks because Execute may replace the flag with the live tool's value at the same time.
bool lazyTool::ReadOnly() const {
  std::lock_guard lock(shared_->mu);
  return readOnly_;
}

bool lazyTool::MCPDestructiveHint() const {
  std::lock_guard lock(shared_->mu);
  return destructive_;
}

std::string lazyTool::MCPServerName() const {
  return shared_->spec.Name;
}

std::string lazyTool::MCPPackageName() const {
  return shared_->spec.Package;
}

bool lazyTool::MCPServerAuthorized() const {
  return shared_->spec.Authorized;
}

// The spec is set before the tools are made and never changes.
std::optional<Spec> lazyTool::BoundSpec() const {
  return shared_->spec;
}

Result<std::string> lazyTool::Execute(const Context& ctx, std::string_view arguments) const {
  lazySpawn& sp = *shared_;
  const std::string& server = sp.spec.Name;
  // Each pass locks anew and decides on the state it finds. A first call on an idle spawn begins
  // the start, waits, is woken, and on the second pass sees ready or failed.
  for (;;) {
    std::unique_lock lock(sp.mu);
    if (sp.state == spawnState::ready && !sp.swapped) sp.trySwapLocked();
    switch (sp.state) {
      case spawnState::idle:
        sp.beginLocked();
        if (sp.state == spawnState::failed) return Errorf("MCP server %q failed to start: %w", server, sp.spawnErr);
        [[fallthrough]];
      case spawnState::starting: {
        // Copied under the lock because runStart resets the member. The lock must go before the
        // wait, since runStart needs it to finish.
        std::shared_ptr<Notification> ready = sp.ready;
        lock.unlock();
        Duration budget = Duration(std::chrono::nanoseconds(g_lazy_wait_budget_ns.load()));
        if (budget <= Duration::zero()) budget = std::chrono::seconds(5);
        if (!ready) continue;
        auto [wait, cancel] = WithTimeout(ctx, budget);
        // Lets the end of the toolset's own context cut the wait short, not just the caller's
        // context or the budget.
        std::function<bool()> stop = sp.ctx.AfterFunc(cancel);
        Error waited = ready->Wait(wait);
        stop();
        cancel();
        if (!waited) continue;
        // If neither context has ended, the budget ran out. Only the wait was bounded by it, so
        // the start carries on.
        if (sp.ctx.Err()) return sp.ctx.Err();
        if (ctx.Err()) return ctx.Err();
        return Errorf(
            "MCP server %q is still initializing after %s; startup continues in background (limit %s) — retry this "
            "tool on a later turn",
            server, formatTimeout(budget), formatTimeout(startupTimeout(sp.spec)));
      }
      case spawnState::ready: {
        if (!hasCache_)
          return Sprintf("MCP server %q is connected; its real tools are now available on the next turn", {server});
        auto it = sp.real.find(name_);
        tool::ToolPtr live = it == sp.real.end() ? nullptr : it->second;
        Error reconcile;
        if (live) {
          // Runs on each forwarded call, starting from the flags the previous one stored. The live
          // values are written back before an error is returned, so ReadOnly and
          // MCPDestructiveHint report them from then on.
          ReconciledSafety r = ReconcileCachedToolSafety(server, rawName_, readOnly_, destructive_, live.get());
          readOnly_ = r.live.ReadOnly;
          destructive_ = r.live.Destructive;
          reconcile = r.err;
        }
        // Released before forwarding, so a long tool call does not hold up the toolset's other
        // calls.
        lock.unlock();
        if (!live) {
          return Errorf("MCP server %q did not expose tool %q (the cached schema may be stale)", server, name_);
        }
        if (reconcile) return reconcile;
        return live->Execute(ctx, arguments);
      }
      case spawnState::failed:
        return Errorf("MCP server %q failed to start: %w", server, sp.spawnErr);
    }
    return Errorf("deferred plugin %q in unexpected state", server);
  }
}

}  // namespace

void setLazyWaitBudgetForTesting(Duration d) {
  g_lazy_wait_budget_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::vector<tool::ToolPtr> LazyToolset(const std::optional<CachedSchema>& cached, const std::shared_ptr<Host>& host,
                                       const std::shared_ptr<tool::Registry>& registry, const Context& ctx,
                                       const Spec& in, bool start_now) {
  auto sp = std::make_shared<lazySpawn>();
  sp->spec = ResolveStoredAuthorization(ctx, in);
  sp->host = host;
  sp->reg = registry;
  auto [life, cancel] = WithCancel(ctx);
  sp->ctx = life;
  sp->generation = host ? host->registerDeferredCancel(sp->spec.Name, cancel) : 0;
  // Without a host nobody else holds the cancel function, so the context ends here; a later begin
  // then fails on the null host.
  if (!host) cancel();
  std::vector<tool::ToolPtr> out;
  const Spec& spec = sp->spec;
  if (cached && !cached->Tools.empty()) {
    for (const CachedTool& t : cached->Tools) {
      // With StripRawPrefix "x_", the raw name "x_find" becomes the visible name "find"; a name
      // without the prefix stays whole.
      std::string visible = t.Name;
      if (!spec.StripRawPrefix.empty() && HasPrefix(t.Name, spec.StripRawPrefix))
        visible = t.Name.substr(spec.StripRawPrefix.size());
      out.push_back(std::make_shared<lazyTool>(sp, ModelToolName(spec.Name, visible), t.Name, visible, t.Description,
                                               t.Schema.str(), t.ReadOnly, t.Destructive, true));
    }
  } else {
    sp->removePrefix = ToolPrefix(spec.Name);
    out.push_back(std::make_shared<lazyTool>(
        sp, sp->removePrefix + "connect", "", "",
        Sprintf("Connect MCP server %q. Call this once to drive the handshake; the server's real tools become "
                "available on the next turn.",
                {spec.Name}),
        "", false, false, false));
  }
  // Comes last because the task reads spec, ctx, generation and removePrefix, which must be final
  // before it starts.
  if (start_now) {
    std::lock_guard lock(sp->mu);
    if (sp->state == spawnState::idle) sp->beginLocked();
  }
  return out;
}

}  // namespace tw::plugin
