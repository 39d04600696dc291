#pragma once

// The image side of a runtime: whether its model takes image input (a
// decision frozen at build time and handed to the controller), and the
// image resolver of the subagent runner, which forwards to the session's
// controller once the build has made it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::config {
struct Config;
struct ProviderEntry;
class ModelCapabilityResolver;
}  // namespace tw::config
namespace tw::control {
class Controller;
}  // namespace tw::control
namespace tw::provider {
class Provider;
}  // namespace tw::provider

namespace tw::boot {

// Whether the provider's model takes image input: its model information's
// input modalities decide when it reports some ("image" among them); a
// provider without model information, or one whose list is empty (the
// adapters always list "text" when they know anything), gives `fallback`.
bool runtimeImageEnabled(const provider::Provider* prov, bool fallback);

// The fallback of runtimeImageEnabled for the execution entry: its image
// state is "supported", or "unknown" with no agent.vision_model configured.
bool imageInputFallback(const config::Config& cfg, const config::ProviderEntry& entry,
                        const config::ModelCapabilityResolver* capabilities);

// The controller's image input: the decision frozen at build time
// (runtimeImageEnabled of the executor provider with imageInputFallback),
// and the reader that tells whether its inputs changed since.
struct runtimeImageInput {
  std::shared_ptr<const bool> frozen;
  std::function<bool()> changed;
};
runtimeImageInput runtimeImageInputFor(const config::Config& cfg, const config::ProviderEntry& entry,
                                       const provider::Provider* prov, std::string root,
                                       const config::ModelCapabilityResolver* capabilities);

// The agent's image-request resolver for the subagent runner. `controller`
// is asked on every call (the build hands it the load of the cell it stores
// the controller in), so a call before the controller exists fails
// "attachment owner is unavailable" and later calls reach the real one.
class controllerImageResolver : public agent::ImageRequestResolver {
 public:
  explicit controllerImageResolver(std::function<std::shared_ptr<control::Controller>()> controller)
      : controller_(std::move(controller)) {}

  Result<std::vector<attachment::ImageInput>> PersistToolImages(const Context& ctx,
                                                                const std::vector<std::string>& paths) override;
  Result<std::vector<provider::Message>> ResolveRequestImages(const Context& ctx,
                                                              const std::vector<provider::Message>& messages) override;
  Result<std::vector<provider::Message>> ResolveRequestImagesForModel(const Context& ctx,
                                                                      const std::vector<provider::Message>& messages,
                                                                      std::string_view model_ref, bool accepts_images);

 private:
  std::shared_ptr<control::Controller> current() const;

  std::function<std::shared_ptr<control::Controller>()> controller_;
};

}  // namespace tw::boot
