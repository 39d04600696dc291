// The store's catalog: one discovery per generation (a flight shared by
// every caller), installed only while its generation is current.

#include <algorithm>

#include "base/strings.h"
#include "config/tables.h"
#include "skill/builtin.h"
#include "skill/store.h"
#include "skill/store_internal.h"

namespace tw::skill {

std::vector<Skill> enabledFromDiscovered(const std::vector<Skill>& discovered) {
  std::vector<const Skill*> winners;
  std::set<std::string_view> seen;
  for (const Skill& s : discovered) {
    if (seen.insert(s.Name).second) winners.push_back(&s);
  }
  std::sort(winners.begin(), winners.end(), [](const Skill* a, const Skill* b) { return a->Name < b->Name; });
  std::vector<Skill> out;
  out.reserve(winners.size());
  for (const Skill* s : winners) out.push_back(*s);
  return out;
}

bool Store::qualifyBuiltinShadow(Skill& s, const std::set<std::string, std::less<>>& builtin_names) const {
  if (builtin_names.count(s.Name) == 0) return false;
  const std::string own = s.Name;
  s.Name = BuiltinShadowName(s);
  warn(
      Sprintf("warning: skill %q at %s has the name of a built-in skill: it is listed as %q, and %q stays the "
              "built-in one\n",
              {own, s.Path, s.Name, own}));
  return true;
}

std::pair<std::vector<Skill>, std::map<std::string, Skill>> Store::discoverSkillsUncached(const Context& ctx) const {
  std::vector<Skill> discovered;
  std::map<std::string, Skill> builtins;
  if (disableDiscovery_) return {};
  std::vector<Skill> builtin_list;
  std::set<std::string, std::less<>> builtin_names;
  if (!disableBuiltins_) {
    for (Skill& s : builtinSkills()) {
      if (isDisabled(s.Name)) continue;
      builtin_names.insert(s.Name);
      builtin_list.push_back(std::move(s));
    }
  }
  // A record of a built-in's name takes its qualified name, which may be
  // disabled on its own.
  auto keep = [&](Skill s) {
    if (qualifyBuiltinShadow(s, builtin_names) && isDisabled(s.Name)) return;
    discovered.push_back(std::move(s));
  };
  for (const discoveryRoot& root : roots()) {
    if (ctx.Done()) return {};
    if (root.root.Status != "ok") continue;
    for (Skill& s : discoverRoot(ctx, root)) {
      if (isDisabled(s.Name)) continue;
      if (root.plugins.empty()) {
        keep(std::move(s));
        continue;
      }
      for (const std::string& owner : root.plugins) {
        Skill copy = s;
        copy.Plugin = owner;
        if (root.forceSubagent) copy.SlashPrefix = owner + ":agent";
        keep(std::move(copy));
      }
    }
  }
  if (ctx.Done()) return {};
  for (Skill& s : builtin_list) {
    Skill listed = s;
    listed.Body.clear();
    discovered.push_back(std::move(listed));
    std::string name = s.Name;
    builtins.emplace(std::move(name), std::move(s));
  }
  return {std::move(discovered), std::move(builtins)};
}

void Store::buildCatalog(const Context& ctx, std::shared_ptr<catalogFlight> flight) {
  // The signature is taken before the walk, so that a root that changes
  // while it is walked makes the next request discover again.
  std::string sig = rootSignature();
  auto [discovered, builtins] = discoverSkillsUncached(ctx);
  std::shared_ptr<catalogSnapshot> snap;
  if (!ctx.Done()) {
    snap = std::make_shared<catalogSnapshot>();
    snap->version = flight->generation;
    snap->rootSig = std::move(sig);
    snap->enabled = enabledFromDiscovered(discovered);
    for (size_t i = 0; i < snap->enabled.size(); ++i) snap->byName.emplace(snap->enabled[i].Name, i);
    snap->slash = VisibleSlashSkills(discovered);
    snap->discovered = std::move(discovered);
    for (auto& [name, s] : builtins) snap->builtins.emplace(name, std::move(s));
  }
  {
    std::lock_guard lock(catalogMu_);
    if (snap && catalogGen_ == flight->generation) {
      catalog_ = std::move(snap);
    } else if (snap && catalog_ && catalog_->version < snap->version) {
      // Outdated before it was done, but newer than the catalog held: it
      // takes that one's place without being current (the next request
      // discovers again), so that a caller handed the catalog as stale
      // after every discovery went out of date gets what was found after
      // its change (a skill root just registered) rather than before it.
      catalog_ = std::move(snap);
    }
    if (catalogFlight_ == flight) {
      flight->done.Notify();
      catalogFlight_.reset();
    } else {
      flight->done.Notify();
    }
  }
  flight->cancel();
}

Result<Store::catalogRead> Store::acquire(const Context& ctx) {
  TW_TRY(ctx.Err());
  std::shared_ptr<const catalogSnapshot> seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<catalogFlight> flight;
    bool start = false;
    {
      std::lock_guard lock(catalogMu_);
      if (catalog_ && catalog_->version == catalogGen_) return catalogRead{catalog_, true};
      if (catalog_) seen = catalog_;
      if (!catalogFlight_) {
        catalogFlight_ = std::make_shared<catalogFlight>();
        catalogFlight_->generation = catalogGen_;
        // The discovery's own context: a caller that gives up never ends
        // the shared discovery; only Close does.
        auto [fctx, cancel] = WithCancel(Background());
        catalogFlight_->ctx = fctx;
        catalogFlight_->cancel = cancel;
        ++discoveryScans_;
        start = true;
      }
      flight = catalogFlight_;
    }
    if (start) tasks_.Go([this, flight] { buildCatalog(flight->ctx, flight); });
    if (Error err = flight->done.Wait(ctx)) {
      if (seen) return catalogRead{seen, false};
      return err;
    }
  }
  std::lock_guard lock(catalogMu_);
  if (catalog_) return catalogRead{catalog_, catalog_->version == catalogGen_};
  return Error::New("skill catalog changed during all three discovery attempts");
}

Result<CatalogSnapshot> Store::Snapshot(const Context& ctx) {
  if (autoWatch_) ensureWatcher();
  TW_ASSIGN_OR_RETURN(catalogRead read, acquire(ctx));
  CatalogSnapshot out;
  out.Version = read.catalog->version;
  out.Complete = read.complete;
  out.Stale = !read.complete;
  out.Candidates = read.catalog->enabled;
  return out;
}

std::shared_ptr<const Store::catalogSnapshot> Store::catalogNow() {
  // Lookups start the watching too, as a snapshot does.
  if (autoWatch_) ensureWatcher();
  (void)acquire(Background());
  std::lock_guard lock(catalogMu_);
  return catalog_;
}

void Store::Invalidate(std::string_view reason) {
  (void)reason;
  std::lock_guard lock(catalogMu_);
  ++catalogGen_;
}

uint64_t Store::DiscoveryScans() const {
  std::lock_guard lock(catalogMu_);
  return discoveryScans_;
}

void Store::invalidateChangedRoots() {
  const std::string sig = rootSignature();
  std::lock_guard lock(catalogMu_);
  if (catalog_ && catalog_->rootSig != sig) ++catalogGen_;
}

}  // namespace tw::skill
