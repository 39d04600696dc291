/*
 * Supplies image input with a configured vision model and two callbacks: one turns a model
 * reference into a provider, the other picks a vision-capable model from the current model's
 * provider. Both callbacks share ownership of the configuration, so they remain usable after this
 * function returns.
 */
#include "boot/vision_input.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "boot/model_provider.h"
#include "config/capability.h"
#include "config/config.h"
#include "imageinput/imageinput.h"
#include "provider/provider.h"

namespace tw::boot {

std::shared_ptr<const imageinput::Config> imageInputConfig(
    std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::Resolver> resolver, netclient::ProxySpec proxy,
    std::shared_ptr<config::ModelCapabilityResolver> capabilities) {
  auto out = std::make_shared<imageinput::Config>();
  // Without a configuration the result has neither callback set.
  if (!cfg) return out;
  out->model = cfg->agent.vision_model;
  out->resolve = [cfg, resolver, proxy](std::string_view ref) -> Result<std::shared_ptr<provider::Provider>> {
    const std::string trimmed(TrimSpace(ref));
    std::optional<ResolvedModelEntry> found = resolveOptionalEntry(resolver.get(), *cfg, trimmed);
    // An entry that is found but has a blank model is treated as unknown too, since the reference
    // built below needs both halves.
    if (!found || TrimSpace(found->entry.model).empty()) return Errorf("unknown vision model %q", trimmed);
    return resolveProvider(resolver.get(), cfg, found->entry.name + "/" + found->entry.model, std::nullopt, proxy);
  };
  out->select = [cfg, capabilities](std::string_view current, std::string_view) -> std::string {
    std::optional<config::ProviderEntry> entry = cfg->ResolveModel(TrimSpace(current));
    if (!entry) return "";
    for (const config::ProviderEntry& p : cfg->providers) {
      if (p.name != entry->name || !p.Configured()) continue;
      std::vector<std::string> candidates;
      std::string first = p.default_model;
      // With no default model, the first listed one leads, else the single model field. Default
      // "b" with models "a", "b" gives the order "b", "a".
      if (TrimSpace(first).empty()) first = !p.models.empty() ? p.models.front() : p.model;
      candidates.push_back(first);
      for (const std::string& m : p.models) {
        if (m != first) candidates.push_back(m);
      }
      for (const std::string& m : candidates) {
        if (TrimSpace(m).empty()) continue;
        const std::string ref = p.name + "/" + m;
        std::optional<config::ProviderEntry> c = cfg->ResolveModel(ref);
        if (!c || !c->Configured()) continue;
        // Without a resolver the capability keeps its default state.
        const config::ResolvedModelCapability cap =
            capabilities ? capabilities->Resolve(&*c) : config::ResolvedModelCapability{};
        if (cap.state == "supported") return ref;
      }
      // The search ends with the first configured provider of that name; other providers are not
      // tried, and the result is empty.
      break;
    }
    return "";
  };
  return out;
}

}  // namespace tw::boot
