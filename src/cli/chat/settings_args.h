#pragma once

// What argument completion reads of the terminal's settings: the selectable
// model references, provider and plug-in names, the provider entry of the
// current model. Each loads the configuration when called and answers
// nothing when it cannot be loaded.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::provider {
struct Descriptor;
}  // namespace tw::provider
namespace tw::config {
struct ProviderEntry;
}  // namespace tw::config

namespace tw::cli::chat {

// "<provider>/<model>" for each chat model of every configured provider
// entry, in the entries' order.
std::vector<std::string> modelRefs();
std::vector<std::string> providerNames();
// The references, and then each extension reference of the controller's
// catalog not listed yet; the references unchanged when the catalog is
// empty, else without repeats (model_switch.cpp).
std::vector<std::string> mergeExtensionModelRefs(const std::vector<std::string>& refs,
                                                 const std::vector<provider::Descriptor>& catalog);
// The installed plug-in packages of the data home.
std::vector<std::string> pluginArgNames();

struct configProviderResult {
  std::string modelRef;  // the reference resolved (the default when blank)
  std::vector<std::string> effortLevels;
};
// The provider entry of a model reference (the configured default when
// blank): its reasoning-effort levels; "unknown model %q" when none matches.
Result<configProviderResult> currentConfigProvider(std::string_view modelRef);

}  // namespace tw::cli::chat
