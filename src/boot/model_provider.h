#pragma once

// Model references of a runtime turned into provider entries and live
// providers. A reference is "<provider>/<model>" or a bare provider name
// (white space ignored); one whose first segment is "plugin", then a plug-in
// id and a rest, names a model an extension sidecar serves.
//
// Three layers: the local provider resolver over the configured providers
// (the provider core's Resolver), the construction of a provider from an
// entry (the adapter settings of the entry handed to provider::New), and the
// lookup of a reference's entry in a resolver's catalog or the
// configuration, with the unknown-model error that names what is
// configured.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "extension/contrib/contrib.h"
#include "netclient/proxy.h"
#include "provider/model_info.h"
#include "provider/provider.h"

namespace tw::config {
class ModelCapabilityResolver;
}  // namespace tw::config
namespace tw::extension {
struct RuntimeOwner;
}  // namespace tw::extension
namespace tw::sidecar {
class Manager;
}  // namespace tw::sidecar

namespace tw::boot {

// The configured providers of one configuration as a provider Resolver.
// Read-only after construction and safe to share between tasks; every
// Resolve builds a new provider.
class LocalProviderResolver : public provider::Resolver {
 public:
  LocalProviderResolver(std::shared_ptr<const config::Config> cfg, netclient::ProxySpec proxy,
                        std::shared_ptr<config::ModelCapabilityResolver> capabilities);

  // One row per configured model, in configuration order (a provider
  // without a model list gives one row, its bare name); empty without a
  // configuration.
  std::vector<provider::Descriptor> Catalog() const override;
  // Fails "local provider resolver is not configured", "provider selection
  // ref is required", "unknown model <ref quoted>" (wrapping
  // kErrUnknownModel), or with the effort's or the construction's error.
  Result<std::shared_ptr<provider::Provider>> Resolve(const provider::Selection& selection) const override;

 private:
  std::shared_ptr<const config::Config> cfg_;
  netclient::ProxySpec proxy_;
  std::shared_ptr<config::ModelCapabilityResolver> capabilities_;  // may be null
};

// A resolver with a fresh capability resolver, or with the given one (a
// fresh one when it is null).
std::shared_ptr<LocalProviderResolver> NewLocalProviderResolver(std::shared_ptr<const config::Config> cfg,
                                                                netclient::ProxySpec proxy);
std::shared_ptr<LocalProviderResolver> NewLocalProviderResolverWithCapabilities(
    std::shared_ptr<const config::Config> cfg, netclient::ProxySpec proxy,
    std::shared_ptr<config::ModelCapabilityResolver> capabilities);

// A provider for an entry with client web search on. An endpoint that does
// not fit the entry's protocol, and an effective effort its model does not
// support, fail before anything is built. Without model information the
// entry's capability supplies it.
Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                                 const netclient::ProxySpec& proxy);
Result<std::shared_ptr<provider::Provider>> NewProviderWithProxyAndModelInfo(const config::ProviderEntry& entry,
                                                                             const netclient::ProxySpec& proxy,
                                                                             const provider::ModelInfo& info);
// `search_mode` off only for the web-search tool's own search model.
Result<std::shared_ptr<provider::Provider>> newProviderWithSearchMode(const config::ProviderEntry& entry,
                                                                      const std::optional<provider::ModelInfo>& info,
                                                                      bool search_mode,
                                                                      const netclient::ProxySpec& proxy);

// The provider of a reference: the resolver's when there is one, else a
// local resolver's over the configuration.
Result<std::shared_ptr<provider::Provider>> resolveProvider(const provider::Resolver* resolver,
                                                            std::shared_ptr<const config::Config> cfg,
                                                            std::string_view ref,
                                                            const std::optional<std::string>& effort,
                                                            const netclient::ProxySpec& proxy);

// The executor's provider for the execution entry and its canonical
// reference, with the session's effort (blank: the entry's own): the
// caller's resolver's when there is one; else the one the local resolver
// builds, where a model of unknown image capability is sent a turn's images
// while no agent.vision_model is configured to describe them, and an
// Anthropic model given an effort and no thinking mode thinks adaptively.
Result<std::shared_ptr<provider::Provider>> executorProvider(const provider::Resolver* given, const config::Config& cfg,
                                                             config::ProviderEntry entry, std::string_view ref,
                                                             std::string_view effort, const netclient::ProxySpec& proxy,
                                                             const config::ModelCapabilityResolver* capabilities);

// The provider of a role that runs on its model's own settings (planner,
// guardian): the resolver's for the entry's canonical reference, without
// effort; without a resolver one built from the entry.
Result<std::shared_ptr<provider::Provider>> roleProvider(const provider::Resolver* resolver,
                                                         const config::ProviderEntry& entry,
                                                         const netclient::ProxySpec& proxy);

// The names of the configured providers in configuration order, joined
// with "/".
std::string providerNames(const config::Config& cfg);

// The unknown-model failure of a reference as given (wraps
// kErrUnknownModel); the configured list ends with the plug-in models of the
// resolver's catalog.
Error unknownModelError(const config::Config& cfg, std::string_view ref, const provider::Resolver* resolver = nullptr);

// The execution model of a build: the reference given, else the configured
// default model, else the first provider's name; empty when there is none.
std::string executionModelRef(const config::Config& cfg, std::string_view model);

// A provider entry and its canonical reference.
struct ResolvedModelEntry {
  config::ProviderEntry entry;
  std::string ref;
};

// The entry of a reference: from the resolver's catalog when it lists it,
// else from the configuration, else the unknown-model error.
Result<ResolvedModelEntry> resolveModelEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                             std::string_view ref);
// The same from the configuration alone, the entry only.
Result<config::ProviderEntry> resolveModelEntry(const config::Config& cfg, std::string_view ref);
// resolveModelEntry without the error: nothing when it is not found.
std::optional<ResolvedModelEntry> resolveOptionalEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                                       std::string_view ref);

// An entry describing the first catalog row of the resolver that the
// reference names (its ref, display name or model, or a prefix of its ref
// up to a "/"), for selection, validation and pricing; an entry with an
// empty name when none does.
config::ProviderEntry syntheticEntryFromResolver(const provider::Resolver* resolver, std::string_view ref);

// The references of the resolver's catalog that a plug-in owns, in order.
std::vector<std::string> extensionCatalogRefs(const provider::Resolver* resolver);

// The trimmed reference cut at its first "/" (no "/": all of it and "").
std::pair<std::string, std::string> splitProviderRef(std::string_view ref);

// "<provider>/<model>", or the provider's name alone when it has no model.
std::string canonicalModelRef(const config::ProviderEntry& entry);

// The resolver of a runtime whose sidecars serve models: at the first
// running client whose handshake declares providers, the extension model
// resolver over base (the models of the manager's clients as they are when
// asked, under "plugin/<id>/<model>", the replacement claims deciding which
// base rows a plug-in replaces); otherwise base itself. A failure leaves
// base usable.
Result<std::shared_ptr<provider::Resolver>> mergeSidecarProviders(
    std::shared_ptr<provider::Resolver> base, const std::shared_ptr<sidecar::Manager>& manager,
    const std::map<extension::contrib::Slot, extension::contrib::ContributionSource>& claims,
    std::shared_ptr<const extension::RuntimeOwner> owner);
// Routes the stream notifications of every current client of the manager
// to the resolver, when it is an extension model resolver.
void installSidecarStreamRouters(const std::shared_ptr<sidecar::Manager>& manager,
                                 const std::shared_ptr<provider::Resolver>& resolver);
// Whether some running client of the manager declares providers.
bool sidecarsDeclareProviders(const sidecar::Manager* manager);

}  // namespace tw::boot
