#include "boot/capability_router.h"

#include "base/strings.h"
#include "boot/model_provider.h"
#include "boot/provider_config.h"
#include "boot/subagent_store.h"
#include "config/config.h"
#include "config/provider_settings.h"
#include "provider/provider.h"

namespace tw::boot {

namespace {

constexpr const char* kRouterKey = "capability-router";

std::string entryOf(const std::map<std::string, std::string>& m) {
  auto it = m.find(kRouterKey);
  return it == m.end() ? std::string() : std::string(TrimSpace(it->second));
}

}  // namespace

routerModel capabilityRouterModel(const config::Config& cfg, const config::ProviderEntry& executor,
                                  std::shared_ptr<provider::Provider> executor_provider, std::string executor_ref) {
  routerModel fallback{std::move(executor_provider), std::move(executor_ref), executor.price};
  const std::string ref = entryOf(cfg.agent.subagent_models);
  if (ref.empty()) return fallback;
  std::optional<config::ProviderEntry> e = cfg.ResolveModel(childModelRef(&cfg, &executor, ref));
  if (!e) return fallback;
  if (const std::string effort = entryOf(cfg.agent.subagent_efforts); !effort.empty()) {
    Result<std::string> normalized = config::NormalizeEffort(&*e, effort);
    if (!normalized.ok()) return fallback;
    e->effort = *normalized;
    if (e->kind == "anthropic" && !TrimSpace(e->effort).empty() && TrimSpace(e->thinking).empty()) {
      e->thinking = "adaptive";
    }
  }
  Result<std::shared_ptr<provider::Provider>> prov = provider::New(e->kind, providerConfig(*e));
  if (!prov.ok()) return fallback;
  return routerModel{std::move(*prov), canonicalModelRef(*e), e->price};
}

}  // namespace tw::boot
