#pragma once

// What argument completion reads of the terminal's settings: the selectable
// model references, provider and plug-in names, the provider entry of the
// current model. Each loads the configuration when called and answers
// nothing when it cannot be loaded.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/chat/slash.h"

namespace tw::provider {
struct Descriptor;
}  // namespace tw::provider
namespace tw::config {
struct ProviderEntry;
}  // namespace tw::config
namespace tw::control {
struct AgentPresetList;
}  // namespace tw::control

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

// The completion of "/preset ": the subcommands after "/preset ", the
// preset ids (with their descriptions) after "/preset select " unless the
// preset is locked; items whose label begins with the word being completed
// (lower-cased), the byte offset where that word begins, and whether the
// line is a /preset line at all. list may be empty (no presets offered).
struct presetArgResult {
  std::vector<compItem> items;
  int start = 0;
  bool handled = false;
};
presetArgResult presetArgItems(std::string_view text, const std::function<Result<control::AgentPresetList>()>& list);

struct configProviderResult {
  // The reference as given when it names "<provider>/<model>" other than
  // the entry's name, else "<name>/<model>" of the entry.
  std::string modelRef;
  std::vector<std::string> effortLevels;
  std::shared_ptr<const config::ProviderEntry> entry;
};
// The provider entry of a model reference (the configured default when
// blank): its reasoning-effort levels; "unknown model %q" when none matches.
Result<configProviderResult> currentConfigProvider(std::string_view modelRef);

}  // namespace tw::cli::chat
