/*
 * Decides whether a runtime's model takes images, and passes the image requests of subagents on to
 * the session's controller. The decision starts from the configured capability state, which the
 * modalities reported by the provider overrule, and is stored with a reader that notices later
 * changes. The resolver methods share one pattern: take a strong reference from current(), fail if
 * there is none, else forward the call.
 */
#include "boot/image_routes.h"

#include <algorithm>

#include "base/strings.h"
#include "boot/model_settings.h"
#include "config/capability.h"
#include "config/config.h"
#include "control/attachments.h"
#include "control/controller.h"
#include "provider/provider.h"

namespace tw::boot {

bool runtimeImageEnabled(const provider::Provider* prov, bool fallback) {
  // The cast gives null for a null provider as well as for one without model information, so both
  // take the fallback.
  const auto* info = dynamic_cast<const provider::ModelInfoProvider*>(prov);
  if (!info) return fallback;
  const provider::ModelInfo mi = info->ModelInfo();
  if (mi.input_modalities.empty()) return fallback;
  return std::find(mi.input_modalities.begin(), mi.input_modalities.end(), provider::kModalityImage) !=
         mi.input_modalities.end();
}

bool imageInputFallback(const config::Config& cfg, const config::ProviderEntry& entry,
                        const config::ModelCapabilityResolver* capabilities) {
  const std::string state =
      capabilities ? capabilities->Resolve(&entry).state : config::VisionCapabilityForModel(&entry);
  if (state == "supported") return true;
  // With state "unknown", a blank agent.vision_model gives true and "acme/eyes" gives false. Any
  // state besides these two gives false.
  return state == "unknown" && TrimSpace(cfg.agent.vision_model).empty();
}

runtimeImageInput runtimeImageInputFor(const config::Config& cfg, const config::ProviderEntry& entry,
                                       const provider::Provider* prov, std::string root,
                                       const config::ModelCapabilityResolver* capabilities) {
  runtimeImageInput out;
  out.frozen = std::make_shared<const bool>(runtimeImageEnabled(prov, imageInputFallback(cfg, entry, capabilities)));
  // The snapshot is taken from the same configuration and resolver as the frozen decision, so
  // later changes are measured against what the build used.
  out.changed = runtimeImageCapabilityReader(std::move(root), config::ModelCapabilitySnapshot(cfg, capabilities));
  return out;
}

std::shared_ptr<control::Controller> controllerImageResolver::current() const {
  // An empty function counts as no controller, just like one that returns null.
  return controller_ ? controller_() : nullptr;
}

Result<std::vector<attachment::ImageInput>> controllerImageResolver::PersistToolImages(
    const Context& ctx, const std::vector<std::string>& paths) {
  // This local reference keeps the controller alive until the call returns, even if its owner lets
  // go of it meanwhile.
  std::shared_ptr<control::Controller> c = current();
  if (!c) return control::kErrAttachmentOwnerUnavailable;
  return c->PersistToolImages(ctx, paths);
}

Result<std::vector<provider::Message>> controllerImageResolver::ResolveRequestImages(
    const Context& ctx, const std::vector<provider::Message>& messages) {
  std::shared_ptr<control::Controller> c = current();
  if (!c) return control::kErrAttachmentOwnerUnavailable;
  return c->ResolveRequestImages(ctx, messages);
}

Result<std::vector<provider::Message>> controllerImageResolver::ResolveRequestImagesForModel(
    const Context& ctx, const std::vector<provider::Message>& messages, std::string_view model_ref,
    bool accepts_images) {
  std::shared_ptr<control::Controller> c = current();
  if (!c) return control::kErrAttachmentOwnerUnavailable;
  return c->ResolveRequestImagesForModel(ctx, messages, model_ref, accepts_images);
}

}  // namespace tw::boot
