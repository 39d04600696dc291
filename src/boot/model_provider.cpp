/*
 * Turns model references into configuration entries and entries into providers. A reference has
 * the form `name/model` and is split and joined by two small helpers here. On the local path the
 * configuration resolves the reference, an effort and the model's capabilities are applied, and
 * one shared function checks the entry and fills the provider's settings. Where a caller supplies
 * a resolver, it is asked first, and its catalogue entries can be turned into synthetic
 * configuration entries. Providers declared by sidecars are merged into such a resolver, which has
 * to happen before their stream routers are installed, because installing does nothing on another
 * kind of resolver.
 */
#include "boot/model_provider.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "boot/boot.h"
#include "config/capability.h"
#include "config/config.h"
#include "config/provider_settings.h"
#include "config/web_search.h"
#include "extension/protocol/model_ref.h"
#include "extension/providerext/resolver.h"
#include "extension/receipts.h"
#include "provider/reasoning.h"
#include "sidecar/client.h"
#include "sidecar/manager.h"

namespace tw::boot {

namespace {

bool hasImage(const std::vector<provider::ModelModality>& modalities) {
  return std::find(modalities.begin(), modalities.end(), provider::kModalityImage) != modalities.end();
}

// The model information a provider of the entry is built with: the
// capability's, or only its id and modalities when it names none.
provider::ModelInfo capabilityModelInfo(const config::ResolvedModelCapability& cap) {
  // An id marks the capability's model information as filled in. Without one, the modalities are
  // copied only when they are known, so an unknown set stays at the default of ModelInfo.
  if (!cap.model_info.id.empty()) return cap.model_info;
  provider::ModelInfo info;
  info.id = cap.model;
  if (cap.input_modalities) info.input_modalities = *cap.input_modalities;
  return info;
}

// The provider the local resolver builds for an entry of the configuration:
// a given effort must pass the entry's normalisation and is then set as
// given (an empty one clears the entry's); the model information is the
// capability's. `images_when_unknown`: a model whose image capability is
// unknown is said to take images.
Result<std::shared_ptr<provider::Provider>> localProvider(config::ProviderEntry entry,
                                                          const std::optional<std::string>& effort,
                                                          const config::ModelCapabilityResolver* capabilities,
                                                          bool images_when_unknown, const netclient::ProxySpec& proxy) {
  // Three cases differ here: no effort leaves the entry's own, an empty one clears it without a
  // check, and any other must pass normalisation first. Only the error of that check is used; the
  // stored value is the caller's text. The entry is a by-value copy, so the configuration is not
  // changed.
  if (effort) {
    if (!effort->empty()) TW_TRY(config::NormalizeEffort(&entry, *effort).error());
    entry.effort = *effort;
  }
  // Left empty when there is neither a capability resolver nor the image rule; the function called
  // at the end then works the model information out itself.
  std::optional<provider::ModelInfo> info;
  if (capabilities || images_when_unknown) {
    const config::ResolvedModelCapability cap =
        capabilities ? capabilities->Resolve(&entry) : config::NewModelCapabilityResolver()->Resolve(&entry);
    info = capabilityModelInfo(cap);
    // Only the state "unknown" is overridden, so a model known not to take images keeps its
    // modalities. The list is replaced as a whole by text and image.
    if (images_when_unknown && cap.state == "unknown") {
      info->input_modalities = {std::string(provider::kModalityText), std::string(provider::kModalityImage)};
    }
  }
  return newProviderWithSearchMode(entry, info, true, proxy);
}

}  // namespace

// `capabilities` may be null when the constructor is used directly, and the methods allow for
// that. The New functions below put in a default resolver instead.
LocalProviderResolver::LocalProviderResolver(std::shared_ptr<const config::Config> cfg, netclient::ProxySpec proxy,
                                             std::shared_ptr<config::ModelCapabilityResolver> capabilities)
    : cfg_(std::move(cfg)), proxy_(std::move(proxy)), capabilities_(std::move(capabilities)) {}

std::shared_ptr<LocalProviderResolver> NewLocalProviderResolver(std::shared_ptr<const config::Config> cfg,
                                                                netclient::ProxySpec proxy) {
  return NewLocalProviderResolverWithCapabilities(std::move(cfg), std::move(proxy), nullptr);
}

std::shared_ptr<LocalProviderResolver> NewLocalProviderResolverWithCapabilities(
    std::shared_ptr<const config::Config> cfg, netclient::ProxySpec proxy,
    std::shared_ptr<config::ModelCapabilityResolver> capabilities) {
  if (!capabilities) capabilities = config::NewModelCapabilityResolver();
  return std::make_shared<LocalProviderResolver>(std::move(cfg), std::move(proxy), std::move(capabilities));
}

// Builds one descriptor for each model of each configured provider, in configuration order.
// Without a configuration the list is empty rather than an error.
std::vector<provider::Descriptor> LocalProviderResolver::Catalog() const {
  std::vector<provider::Descriptor> out;
  if (!cfg_) return out;
  for (const config::ProviderEntry& p : cfg_->providers) {
    std::vector<std::string> models = p.models;
    // An entry without a model list still gets one descriptor, for its single model. An entry
    // `acme` with the models `m1` and `m2` gets two, looked up as `acme/m1` and `acme/m2`.
    if (models.empty()) models.push_back(p.model);
    for (const std::string& model : models) {
      config::ProviderEntry e = p;
      e.model = model;
      // The lookup may return an entry with settings of its own for this model. If it finds
      // nothing, the plain copy with the model filled in is used.
      if (std::optional<config::ProviderEntry> r = cfg_->ResolveModel(p.name + "/" + model)) e = std::move(*r);
      const std::string ref = canonicalModelRef(e);
      // The lookup is repeated with the reference that is published, so the descriptor describes
      // the same entry that Resolve finds when it is handed `d.ref`. The reference itself is not
      // recomputed afterwards.
      if (std::optional<config::ProviderEntry> r = cfg_->ResolveModel(ref)) e = std::move(*r);
      config::ResolvedModelCapability cap;
      if (capabilities_) cap = capabilities_->Resolve(&e);
      provider::Descriptor d;
      d.ref = ref;
      d.display_name = e.name;
      d.model = e.model;
      d.context_window = e.context_window;
      // The window of the entry wins, and the capability's is used only when the entry gives none:
      // 0 in the entry and 200000 in the capability yield 200000. If neither is positive, the
      // entry's value stays.
      if (d.context_window <= 0 && cap.model_info.context_window > 0) d.context_window = cap.model_info.context_window;
      if (cap.input_modalities) d.input_modalities = *cap.input_modalities;
      d.default_effort = config::EffectiveEffort(&e);
      // Without a price the descriptor's price fields keep their defaults, which
      // syntheticEntryFromResolver reads as no price unless one is above zero.
      if (std::optional<provider::Pricing> price = e.PriceForModel(e.model)) {
        d.pricing_currency = price->currency;
        d.cache_hit_per_million = price->cache_hit;
        d.input_per_million = price->input;
        d.output_per_million = price->output;
      }
      d.tools = true;
      // The capability gives the starting value; the two steps below can only turn it to true.
      // This assignment therefore has to come before them.
      d.reasoning = cap.model_info.reasoning;
      const provider::ReasoningCapability reasoning = config::ReasoningCapabilityForEntry(&e);
      d.reasoning_unknown = reasoning.unknown;
      // The options can be absent or present but empty, and neither counts as a choice of efforts.
      if (reasoning.options && !reasoning.options->empty()) {
        d.efforts = reasoning.IDs();
        d.reasoning = true;
      }
      if (config::ReasoningProtocolForEntry(e) == "deepseek") {
        d.tool_call_reasoning = true;
        d.reasoning = true;
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

// A selection without an effort keeps the one in the entry. The errors tell apart a resolver
// without configuration, a blank reference and a reference the configuration does not know.
Result<std::shared_ptr<provider::Provider>> LocalProviderResolver::Resolve(const provider::Selection& selection) const {
  if (!cfg_) return Error::New("local provider resolver is not configured");
  const std::string ref(TrimSpace(selection.ref));
  if (ref.empty()) return Error::New("provider selection ref is required");
  std::optional<config::ProviderEntry> entry = cfg_->ResolveModel(ref);
  // The sentinel is wrapped with `%w`, so callers can test for an unknown model without comparing
  // text.
  if (!entry) return Errorf("%w %q", kErrUnknownModel, ref);
  // False means that a model of unknown image capability is not declared to take images;
  // executorProvider is the caller that may ask for that.
  return localProvider(std::move(*entry), selection.effort, capabilities_.get(), false, proxy_);
}

Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                                 const netclient::ProxySpec& proxy) {
  return newProviderWithSearchMode(entry, std::nullopt, true, proxy);
}

Result<std::shared_ptr<provider::Provider>> NewProviderWithProxyAndModelInfo(const config::ProviderEntry& entry,
                                                                             const netclient::ProxySpec& proxy,
                                                                             const provider::ModelInfo& info) {
  return newProviderWithSearchMode(entry, info, true, proxy);
}

// The entry points above and below that build from an entry all end here, so its checks hold for
// each of them. A bad endpoint or effort returns an error before any provider is constructed.
Result<std::shared_ptr<provider::Provider>> newProviderWithSearchMode(const config::ProviderEntry& given,
                                                                      const std::optional<provider::ModelInfo>& info,
                                                                      bool search_mode,
                                                                      const netclient::ProxySpec& proxy) {
  // Everything from here on reads the resolved entry `e`; reading `given` instead would bypass
  // what the reasoning resolution settled.
  const config::ProviderEntry e = config::ResolveReasoningEntry(given);
  if (std::optional<config::ProviderEndpointMismatch> mismatch = config::ProviderEndpointMismatchForEntry(e)) {
    return mismatch->ToError();
  }
  const provider::ReasoningCapability reasoning = config::ReasoningCapabilityForEntry(&e);
  // The effort that is checked is the effective one, computed the same way as the value stored
  // under "effort" below, so what is validated is also what is sent on.
  TW_TRY(reasoning.Validate(e.model, config::EffectiveEffort(&e)));
  provider::Config pc;
  pc.name = e.name;
  pc.display_name = e.display_name;
  pc.protocol = e.kind;
  pc.base_url = e.base_url;
  pc.model = e.model;
  pc.api_key = e.APIKey();
  // Information from the caller is taken whole and not merged with the capability's. Only without
  // it is a default resolver asked.
  pc.model_info = info ? *info : capabilityModelInfo(config::NewModelCapabilityResolver()->Resolve(&e));
  // A reference into `pc`, so these assignments fill the configuration that is passed on at the
  // end.
  auto& x = pc.extra;
  x["api_key_env"] = e.api_key_env;
  x["api_key_source"] = e.APIKeySourceLabel();
  x["thinking"] = e.thinking;
  x["effort"] = config::EffectiveEffort(&e);
  x["supported_efforts"] = e.supported_efforts;
  x["default_effort"] = reasoning.default_effort;
  x["reasoning_protocol"] = config::ReasoningProtocolForEntry(e);
  x["max_output_tokens"] = e.max_output_tokens;
  x["request_url"] = e.request_url;
  x["headers"] = std::map<std::string, std::string>(e.headers.begin(), e.headers.end());
  x["extra_body"] = e.extra_body;
  x["auth_header"] = e.auth_header;
  x["proxy_spec"] = proxy;
  // Only "supported" gives true; an unknown capability counts as false here. The value comes from
  // the entry, so image modalities that a caller puts into the model information do not change it.
  x["vision"] = config::VisionCapabilityForModel(&e) == "supported";
  x["vision_detail"] = e.vision_detail;
  x["web_search"] = config::EffectiveWebSearch(e);
  // One flag drives two opposite settings: with search mode on, client web search is enabled and
  // redirects are not rejected; with it off, both are reversed.
  x["client_web_search"] = search_mode;
  x["reject_redirects"] = !search_mode;
  x["mode"] = e.responses_mode;
  return provider::New(e.kind, pc);
}

Result<std::shared_ptr<provider::Provider>> resolveProvider(const provider::Resolver* resolver,
                                                            std::shared_ptr<const config::Config> cfg,
                                                            std::string_view ref,
                                                            const std::optional<std::string>& effort,
                                                            const netclient::ProxySpec& proxy) {
  const provider::Selection selection{std::string(ref), effort};
  // A given resolver decides alone, and its error is returned without a second try through the
  // configuration. The local resolver lives only for this one call.
  if (resolver) return resolver->Resolve(selection);
  return NewLocalProviderResolver(std::move(cfg), proxy)->Resolve(selection);
}

Result<std::shared_ptr<provider::Provider>> executorProvider(const provider::Resolver* given, const config::Config& cfg,
                                                             config::ProviderEntry entry, std::string_view ref,
                                                             std::string_view effort, const netclient::ProxySpec& proxy,
                                                             const config::ModelCapabilityResolver* capabilities) {
  // The effort as the preflight checked it: trimmed.
  std::optional<std::string> chosen;
  // A blank effort becomes no effort at all, so the entry's own stays. Passing an empty string on
  // would clear it in localProvider.
  if (!TrimSpace(effort).empty()) chosen = std::string(TrimSpace(effort));
  // The given resolver sees only the reference and the effort. The entry, the capabilities and the
  // two adjustments below matter on the local path alone.
  if (given) return given->Resolve(provider::Selection{std::string(ref), chosen});
  // An Anthropic model given an effort and no thinking mode thinks
  // adaptively, as the preflight checked it.
  if (chosen && entry.kind == "anthropic" && TrimSpace(entry.thinking).empty()) entry.thinking = "adaptive";
  // The controller hands a model of unknown image capability the images of
  // a turn while no vision model is configured to describe them: its
  // provider sends them.
  return localProvider(std::move(entry), chosen, capabilities, TrimSpace(cfg.agent.vision_model).empty(), proxy);
}

// No effort is passed, so the resolver or the entry supplies its own. The resolver is asked by the
// canonical reference, since it cannot be handed the entry itself.
Result<std::shared_ptr<provider::Provider>> roleProvider(const provider::Resolver* resolver,
                                                         const config::ProviderEntry& entry,
                                                         const netclient::ProxySpec& proxy) {
  if (resolver) return resolver->Resolve(provider::Selection{canonicalModelRef(entry), std::nullopt});
  return NewProviderWithProxy(entry, proxy);
}

std::string providerNames(const config::Config& cfg) {
  std::vector<std::string_view> names;
  names.reserve(cfg.providers.size());
  for (const config::ProviderEntry& p : cfg.providers) names.push_back(p.name);
  return Join(names, "/");
}

// The list in the message joins provider names and plug-in references with slashes: the names `a`
// and `b` and the reference `p/m` read `a/b/p/m`.
Error unknownModelError(const config::Config& cfg, std::string_view ref, const provider::Resolver* resolver) {
  std::string configured = providerNames(cfg);
  const std::vector<std::string> plugins = extensionCatalogRefs(resolver);
  if (!plugins.empty()) {
    // The separator goes in only between two non-empty parts, so a configuration without providers
    // does not produce a leading slash.
    if (!configured.empty()) configured += "/";
    configured += Join(plugins, "/");
  }
  return Errorf(
      "%w %q (configured: %s); note: defining [[providers]] replaces the built-in presets, so add a [[providers]] "
      "entry for it or use a configured name, or run `tarnwick setup` to reconfigure",
      kErrUnknownModel, std::string(ref), configured);
}

// The first non-blank choice wins: the model asked for, the configured default, then the name of
// the first provider. With none of these the result is empty, which the caller has to expect.
std::string executionModelRef(const config::Config& cfg, std::string_view model) {
  std::string ref(TrimSpace(model));
  if (ref.empty()) ref = TrimSpace(cfg.default_model);
  if (ref.empty() && !cfg.providers.empty()) ref = cfg.providers.front().name;
  return ref;
}

// The resolver's catalogue comes before the configuration, so a reference known to both yields the
// synthetic entry. A resolver without a match falls through to the configuration.
std::optional<ResolvedModelEntry> resolveOptionalEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                                       std::string_view ref) {
  if (resolver) {
    config::ProviderEntry synthetic = syntheticEntryFromResolver(resolver, ref);
    // An entry without a name is how the synthetic lookup reports that nothing matched.
    if (!TrimSpace(synthetic.name).empty()) {
      // The canonical reference has to be computed before the entry is moved into the result;
      // afterwards its name and model could be empty.
      std::string canonical = canonicalModelRef(synthetic);
      return ResolvedModelEntry{std::move(synthetic), std::move(canonical)};
    }
  }
  std::optional<config::ProviderEntry> entry = cfg.ResolveModel(TrimSpace(ref));
  if (!entry) return std::nullopt;
  std::string canonical = canonicalModelRef(*entry);
  return ResolvedModelEntry{std::move(*entry), std::move(canonical)};
}

Result<ResolvedModelEntry> resolveModelEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                             std::string_view ref) {
  if (std::optional<ResolvedModelEntry> found = resolveOptionalEntry(resolver, cfg, ref)) return std::move(*found);
  return unknownModelError(cfg, ref, resolver);
}

// Without a resolver only the configuration is searched, and the error for an unknown model lists
// only configured names. The canonical reference is dropped.
Result<config::ProviderEntry> resolveModelEntry(const config::Config& cfg, std::string_view ref) {
  TW_ASSIGN_OR_RETURN(ResolvedModelEntry found, resolveModelEntry(nullptr, cfg, TrimSpace(ref)));
  return std::move(found.entry);
}

config::ProviderEntry syntheticEntryFromResolver(const provider::Resolver* resolver, std::string_view given) {
  const std::string ref(TrimSpace(given));
  if (!resolver || ref.empty()) return {};
  // The catalogue is kept in a local because `match` points into it; looping over the returned
  // temporary would leave that pointer dangling.
  const std::vector<provider::Descriptor> catalog = resolver->Catalog();
  const provider::Descriptor* match = nullptr;
  for (const provider::Descriptor& d : catalog) {
    // The first descriptor that fits in catalogue order wins, even if a later one fits more
    // exactly. The slash in the prefix test makes `acme` match `acme/m1` but not `acme2/m1`.
    if (d.ref == ref || d.display_name == ref || d.model == ref || d.ref.starts_with(ref + "/")) {
      match = &d;
      break;
    }
  }
  if (!match) return {};
  auto [name, model] = splitProviderRef(match->ref);
  config::ProviderEntry e;
  // For `acme/m1` both parts come from the reference. A reference without a slash, such as `solo`,
  // becomes the name, and the model is taken from the descriptor.
  e.name = name.empty() ? match->display_name : name;
  e.model = model.empty() ? match->model : model;
  // A window that is not positive counts as unknown and is replaced by this default, so later code
  // has a usable size.
  e.context_window = match->context_window > 0 ? match->context_window : 128000;
  e.supported_efforts = match->efforts;
  e.reasoning_metadata_unknown = match->reasoning_unknown;
  e.default_effort = match->default_effort;
  // The override is only ever set to true here. Without an image modality it is left unset, which
  // is not the same as saying that the model takes no images.
  if (hasImage(match->input_modalities)) e.vision_override = true;
  // One positive price is enough to attach all three. If none is positive the pointer stays as it
  // was, so a free model and one without price data look alike.
  if (match->cache_hit_per_million > 0 || match->input_per_million > 0 || match->output_per_million > 0) {
    e.price = std::make_shared<provider::Pricing>(provider::Pricing{
        match->cache_hit_per_million, match->input_per_million, match->output_per_million, match->pricing_currency});
  }
  return e;
}

// Keeps the references for which the protocol finds an owning plug-in, in catalogue order. A null
// resolver gives an empty list.
std::vector<std::string> extensionCatalogRefs(const provider::Resolver* resolver) {
  std::vector<std::string> out;
  if (!resolver) return out;
  for (const provider::Descriptor& d : resolver->Catalog()) {
    if (!extension::protocol::PluginRefOwner(d.ref).empty()) out.push_back(d.ref);
  }
  return out;
}

// Splits at the first slash only, so a model name may contain more: `acme/org/m1` gives `acme` and
// `org/m1`. Without a slash the whole text is the name and the model is empty.
std::pair<std::string, std::string> splitProviderRef(std::string_view given) {
  const std::string_view ref = TrimSpace(given);
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return {std::string(ref), ""};
  return {std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

// A blank model leaves the name alone, without a trailing slash, so splitting the result gives an
// empty model again.
std::string canonicalModelRef(const config::ProviderEntry& entry) {
  if (TrimSpace(entry.model).empty()) return entry.name;
  return entry.name + "/" + entry.model;
}

bool sidecarsDeclareProviders(const sidecar::Manager* manager) {
  if (!manager) return false;
  for (const std::shared_ptr<sidecar::Client>& c : manager->Clients()) {
    if (!c->Handshake().providers.empty()) return true;
  }
  return false;
}

Result<std::shared_ptr<provider::Resolver>> mergeSidecarProviders(
    std::shared_ptr<provider::Resolver> base, const std::shared_ptr<sidecar::Manager>& manager,
    const std::map<extension::contrib::Slot, extension::contrib::ContributionSource>& claims,
    std::shared_ptr<const extension::RuntimeOwner> owner) {
  // Without any declared provider the base resolver is returned as it came, null included, so the
  // local path stays in use for callers that test for null.
  if (!sidecarsDeclareProviders(manager.get())) return base;
  TW_ASSIGN_OR_RETURN(
      std::shared_ptr<extension::providerext::Resolver> merged,
      extension::providerext::New(base, extension::providerext::ManagerClients(manager), claims, std::move(owner)));
  return std::shared_ptr<provider::Resolver>(std::move(merged));
}

void installSidecarStreamRouters(const std::shared_ptr<sidecar::Manager>& manager,
                                 const std::shared_ptr<provider::Resolver>& resolver) {
  // The cast gives null for a null resolver and for one that was not merged, and then no client is
  // touched.
  auto ext = std::dynamic_pointer_cast<extension::providerext::Resolver>(resolver);
  if (!manager || !ext) return;
  for (const std::shared_ptr<sidecar::Client>& c : manager->Clients()) ext->InstallOn(c);
}

}  // namespace tw::boot
