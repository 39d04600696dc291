#pragma once

// The semantic router: widens a weak word-matched route decision with one
// small model call that picks up to three capability identifiers from at
// most twelve plausible catalog entries. Answers are cached for five
// minutes per normalised message and catalog fingerprint; every call's
// usage is reported as a usage event of its own. Thread-safe: the cache
// lock is held only for the map access, never across the model call.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "capability/route.h"

namespace tw::provider {
class Provider;
struct Pricing;
}  // namespace tw::provider
namespace tw::event {
class Sink;
class QuoteContext;
}  // namespace tw::event

namespace tw::capability {

class Audit;

class SemanticRouter {
 public:
  std::shared_ptr<provider::Provider> provider;  // without it the router does nothing
  std::shared_ptr<event::Sink> sink;             // may be absent
  std::string model;                             // the usage event's model reference
  std::string effort;                            // never sent
  std::shared_ptr<const provider::Pricing> pricing;
  std::shared_ptr<event::QuoteContext> quote_context;
  std::shared_ptr<Audit> audit;
  Clock* clock = &RealClock();  // the cache's clock

  // The decision, with model picks appended as "suggest" candidates while it
  // holds fewer than five. Never fails.
  RouteDecision RouteSemantic(const Context& ctx, std::string_view message, const Catalog& catalog,
                              RouteDecision decision);

 private:
  struct cacheEntry {
    std::vector<std::string> ids;
    WallTime expires_at;
  };
  bool cacheGet(const std::string& key, std::vector<std::string>& ids);
  void cachePut(const std::string& key, const std::vector<std::string>& ids);
  Result<std::vector<std::string>> callModel(const Context& ctx, std::string_view message,
                                             const std::vector<const Entry*>& pool);

  Mutex mu_{"capability.SemanticRouter.cache", LockRank::kCapabilityRouterCache};
  std::map<std::string, cacheEntry, std::less<>> cache_;  // guarded by mu_
};

// Internal steps, exposed for tests.
bool containsHan(std::string_view message);
std::vector<const Entry*> semanticPool(std::string_view normalized_message, const std::vector<Entry>& entries);
Result<std::vector<std::string>> parseSemanticIDs(std::string_view answer);
RouteDecision mergeSemanticIDs(RouteDecision decision, const std::vector<std::string>& ids, const Catalog& catalog,
                               std::string_view reason);

}  // namespace tw::capability
