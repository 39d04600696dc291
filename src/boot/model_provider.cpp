#include "boot/model_provider.h"

#include <vector>

#include "base/strings.h"
#include "boot/boot.h"
#include "config/config.h"

namespace tw::boot {

std::string providerNames(const config::Config& cfg) {
  std::vector<std::string_view> names;
  names.reserve(cfg.providers.size());
  for (const config::ProviderEntry& p : cfg.providers) names.push_back(p.name);
  return Join(names, "/");
}

Error unknownModelError(const config::Config& cfg, std::string_view ref) {
  return Errorf(
      "%w %q (configured: %s); note: defining [[providers]] replaces the built-in presets, so add a [[providers]] "
      "entry for it or use a configured name, or run `tarnwick setup` to reconfigure",
      kErrUnknownModel, std::string(ref), providerNames(cfg));
}

std::string executionModelRef(const config::Config& cfg, std::string_view model) {
  std::string ref(TrimSpace(model));
  if (ref.empty()) ref = TrimSpace(cfg.default_model);
  if (ref.empty() && !cfg.providers.empty()) ref = cfg.providers.front().name;
  return ref;
}

Result<config::ProviderEntry> resolveModelEntry(const config::Config& cfg, std::string_view ref) {
  const std::string_view trimmed = TrimSpace(ref);
  std::optional<config::ProviderEntry> entry = cfg.ResolveModel(trimmed);
  if (!entry) return unknownModelError(cfg, trimmed);
  return std::move(*entry);
}

std::string canonicalModelRef(const config::ProviderEntry& entry) {
  if (TrimSpace(entry.model).empty()) return entry.name;
  return entry.name + "/" + entry.model;
}

}  // namespace tw::boot
