/*
 * Chooses the provider, label and price for the "capability-router" entry of the subagent
 * settings. The executor's own are the answer when no model is set or a step fails, so the caller
 * gets a model and no error.
 */
#include "boot/capability_router.h"

#include "base/strings.h"
#include "boot/model_provider.h"
#include "boot/subagent_identity.h"
#include "boot/subagent_store.h"
#include "config/config.h"
#include "config/provider_settings.h"
#include "provider/provider.h"

namespace tw::boot {

namespace {

constexpr const char* kRouterKey = "capability-router";

// A blank value counts the same as a missing one.
std::string entryOf(const std::map<std::string, std::string>& m) {
  auto it = m.find(kRouterKey);
  return it == m.end() ? std::string() : std::string(TrimSpace(it->second));
}

}  // namespace

routerModel capabilityRouterModel(const config::Config& cfg, const config::ProviderEntry& executor,
                                  std::shared_ptr<provider::Provider> executor_provider, std::string executor_ref,
                                  const provider::Resolver* resolver, const netclient::ProxySpec& proxy) {
  // Takes over the moved arguments, so every early return below has to use this value.
  routerModel fallback{std::move(executor_provider), std::move(executor_ref), executor.price};
  const std::string ref = entryOf(cfg.agent.subagent_models);
  if (ref.empty()) return fallback;
  Result<subagentSelection> selected = subagentModelSelection(&cfg, resolver, &executor, ref);
  if (!selected.ok()) return fallback;
  config::ProviderEntry& e = selected->entry;
  const std::string effort = entryOf(cfg.agent.subagent_efforts);
  if (!effort.empty()) {
    Result<std::string> normalized = config::NormalizeEffort(&e, effort);
    // With a resolver, an effort that fails to normalize is passed on as written; without one it
    // means the fallback.
    if (!normalized.ok() && !resolver) return fallback;
    e.effort = normalized.ok() ? *normalized : effort;
    // A thinking setting already present is kept.
    if (e.kind == "anthropic" && !TrimSpace(e.effort).empty() && TrimSpace(e.thinking).empty()) {
      e.thinking = "adaptive";
    }
  }
  // The resolver receives only the label and effort, while the direct path builds from the
  // adjusted entry.
  Result<std::shared_ptr<provider::Provider>> prov =
      resolver ? resolveProvider(resolver, nullptr, selected->label,
                                 effort.empty() ? std::nullopt : std::optional<std::string>(e.effort), proxy)
               : NewProviderWithProxy(e, proxy);
  if (!prov.ok()) return fallback;
  return routerModel{std::move(*prov), selected->label, e.price};
}

}  // namespace tw::boot
