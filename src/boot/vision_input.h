#pragma once

// The image input configuration of a runtime: the model that describes
// images for a model that takes none (agent.vision_model), how its
// provider is made, and the automatic choice of an image-capable model of
// the current model's provider.

#include <memory>

#include "netclient/proxy.h"

namespace tw::config {
struct Config;
class ModelCapabilityResolver;
}  // namespace tw::config
namespace tw::imageinput {
struct Config;
}  // namespace tw::imageinput
namespace tw::provider {
class Resolver;
}  // namespace tw::provider

namespace tw::boot {

// Resolving a reference fails "unknown vision model %q" when the resolver
// and the configuration know no entry for it (or one without a model); the
// provider comes from the resolver. The automatic choice tries the current
// model's configured provider: its default model first, then its other
// models, the first whose capability takes images.
std::shared_ptr<const imageinput::Config> imageInputConfig(
    std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::Resolver> resolver, netclient::ProxySpec proxy,
    std::shared_ptr<config::ModelCapabilityResolver> capabilities);

}  // namespace tw::boot
