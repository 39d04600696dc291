#pragma once

// The model of a runtime's capability router: the "capability-router"
// entries of agent.subagent_models and agent.subagent_efforts, else the
// executor's own model.

#include <memory>
#include <string>

#include "netclient/proxy.h"

namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config
namespace tw::provider {
class Provider;
class Resolver;
struct Pricing;
}  // namespace tw::provider

namespace tw::boot {

struct routerModel {
  std::shared_ptr<provider::Provider> prov;
  std::string model;  // the reference the router's usage is reported under
  std::shared_ptr<provider::Pricing> pricing;
};

// The router's own model when one is configured and everything on the way
// to its provider succeeds: selected as a subagent's model is (a bare model
// of the executor's provider is qualified by it), its provider from the
// runtime's resolver (none: built from the configuration, where an effort
// the model rejects gives it up); else the executor's provider, reference
// and price.
routerModel capabilityRouterModel(const config::Config& cfg, const config::ProviderEntry& executor,
                                  std::shared_ptr<provider::Provider> executor_provider, std::string executor_ref,
                                  const provider::Resolver* resolver = nullptr, const netclient::ProxySpec& proxy = {});

}  // namespace tw::boot
