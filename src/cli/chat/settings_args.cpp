/*
 * Answers lookups over the configuration and the installed packages, each from a fresh read, with
 * no state kept between calls. The list functions turn a failed load or an empty home directory
 * into an empty list, so a caller cannot tell failure from having nothing. The provider lookup
 * passes the load error on instead.
 */
#include "cli/chat/settings_args.h"

#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/provider_settings.h"
#include "pluginpkg/installed.h"

namespace tw::cli::chat {

std::vector<std::string> modelRefs() {
  std::vector<std::string> out;
  auto cfg = config::Load();
  if (!cfg.ok()) return out;
  for (const config::ProviderEntry& p : (*cfg)->providers) {
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) out.push_back(p.name + "/" + m);
  }
  return out;
}

std::vector<std::string> providerNames() {
  std::vector<std::string> out;
  auto cfg = config::Load();
  if (!cfg.ok()) return out;
  for (const config::ProviderEntry& p : (*cfg)->providers) {
    if (p.Configured()) out.push_back(p.name);
  }
  return out;
}

std::vector<std::string> pluginArgNames() {
  std::vector<std::string> out;
  std::string home = config::TarnwickHomeDir();
  if (home.empty()) return out;
  for (const pluginpkg::InstalledPackage& p : pluginpkg::LoadInstalled(home).packages) {
    out.push_back(p.installed.name);
  }
  return out;
}

Result<configProviderResult> currentConfigProvider(std::string_view modelRef) {
  TW_ASSIGN_OR_RETURN(auto cfg, config::Load());
  std::string ref(TrimSpace(modelRef));
  if (ref.empty()) ref = cfg->default_model;
  std::optional<config::ProviderEntry> entry = cfg->ResolveModel(ref);
  if (!entry) return Errorf("unknown model %q", ref);
  configProviderResult r;
  // With an entry p whose model is m, the reference p/m2 is kept as given, while the bare p
  // becomes p/m.
  r.modelRef = (ref != entry->name && ref.find('/') != std::string::npos) ? ref : entry->name + "/" + entry->model;
  r.effortLevels = config::EffortCapabilityForEntry(&*entry).levels;
  // The entry is moved from here, so its name, model and levels are read first.
  r.entry = std::make_shared<const config::ProviderEntry>(std::move(*entry));
  return r;
}

}  // namespace tw::cli::chat
