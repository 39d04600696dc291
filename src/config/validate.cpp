/*
 * Refuses configurations with unsupported values, then rewrites accepted ones in place into the
 * form the rest of the program uses. The load path runs both checks before its first change, so a
 * refused configuration is left as it was read. The edit path shares the later normalizing steps
 * but has no way to fail.
 */
#include "config/internal.h"
#include "config/plugin_cmdline.h"
#include "permission/rule.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::config {

Error validateCurrentConfigInputs(const Config& cfg) {
  const std::string& layout = cfg.desktop.layout_style;
  if (!layout.empty() && layout != "creation" && layout != "workbench") {
    return Errorf("unsupported desktop.layout_style %q", layout);
  }
  for (const std::vector<std::string>* list : {&cfg.permissions.allow, &cfg.permissions.ask, &cfg.permissions.deny}) {
    for (const std::string& rule : *list) {
      if (!permission::ParseRule(rule)) return Errorf("unsupported permission rule %q", rule);
    }
  }
  for (const PluginEntry& p : cfg.plugins) {
    // Judged on the entry as loaded, because this check runs before the plugin command lines are
    // normalized.
    if (pluginEntryTransport(p) == "sse") {
      return Errorf("plugin %q: retired SSE transport is unsupported; use streamable HTTP", p.name);
    }
  }
  return {};
}

Error validatePermissionPresetFields(const Config& cfg) {
  const std::string& mode = cfg.desktop.default_tool_approval_mode;
  if (!mode.empty() && !permissionpreset::Valid(mode)) {
    return Errorf("%s: unsupported permission preset %q", "desktop.default_tool_approval_mode", mode);
  }
  return {};
}

namespace {

void NormalizePlugins(Config& cfg) {
  for (PluginEntry& p : cfg.plugins) p = NormalizePluginCommandLine(p).entry;
}

}  // namespace

Error normalizeLoadedConfig(Config& cfg) {
  // Both checks take the configuration as const and return at their first failure, so an error
  // here means that no step below has run.
  TW_TRY(validateCurrentConfigInputs(cfg));
  TW_TRY(validatePermissionPresetFields(cfg));
  NormalizePlugins(cfg);
  repairProviderEndpointContracts(cfg);
  normalizeOfficialDeepSeekModels(cfg);
  freezeProviderBillingCurrencies(cfg);
  applyDeepSeekOfficialDefaultPricingWithOverride(cfg, false);
  backfillDeepSeekOfficialPrices(cfg);
  for (ProviderEntry& p : cfg.providers) normalizeProviderEffortFields(p);
  return {};
}

void normalizeConfigForEdit(Config& cfg) {
  // Unlike a load, an edit neither validates nor repairs endpoints and model names.
  NormalizePlugins(cfg);
  freezeProviderBillingCurrencies(cfg);
  applyDeepSeekOfficialDefaultPricingWithOverride(cfg, false);
  backfillDeepSeekOfficialPrices(cfg);
  for (ProviderEntry& p : cfg.providers) normalizeProviderEffortFields(p);
}

}  // namespace tw::config
