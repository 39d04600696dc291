// Images returned by tools, for models that take none, and tracking of a
// model stream under the published extension runtime generation.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "extension/runtime.h"
#include "imageinput/imageinput.h"

namespace tw::agent {

// A null provider, or one that does not report model information, counts as taking no images,
// because the cast then gives null.
bool supportsNativeImages(const provider::Provider* p) {
  auto* info = dynamic_cast<const provider::ModelInfoProvider*>(p);
  if (!info) return false;
  for (const provider::ModelModality& m : info->ModelInfo().input_modalities) {
    if (m == "image") return true;
  }
  return false;
}

// Every early exit returns an empty function rather than a null one, so the caller can invoke the
// result without a check. Generation 0 is treated as nothing published and is not tracked.
std::function<void()> trackPublishedHostStream(const Context& ctx, std::function<void()> cancel) {
  std::shared_ptr<const extension::RuntimeOwner> owner = extension::RuntimeOwnerFromContext(ctx);
  if (!owner || !owner->gate || !owner->host_streams || !cancel) return [] {};
  uint64_t generation = owner->gate->Published();
  if (generation == 0) return [] {};
  return owner->host_streams->Track(generation, std::move(cancel));
}

std::shared_ptr<imageinput::Service> Agent::ImageInput() const {
  return impl_->image_service;
}

// Setting a resolver also affects processToolImages, which leaves tool images unsummarised while
// one is present.
void Agent::SetImageRequestResolver(std::shared_ptr<ImageRequestResolver> resolver) {
  std::lock_guard lock(impl_->image_mu);
  impl_->image_resolver = std::move(resolver);
}

Error Agent::resolveRequestImageInputs(const Context& ctx, provider::Request& req) {
  bool stored = false;
  // Looks for stored images first, so a request without any avoids the lock and the copy of its
  // messages.
  for (const provider::Message& m : req.messages) stored = stored || !m.image_inputs.empty();
  if (!stored) return Error();
  std::shared_ptr<ImageRequestResolver> resolver;
  {
    // Only the pointer is copied under the lock. Resolving then runs without blocking
    // SetImageRequestResolver, and the copy keeps the resolver alive if it is replaced meanwhile.
    std::lock_guard lock(impl_->image_mu);
    resolver = impl_->image_resolver;
  }
  if (!resolver) return Error();
  // On failure this returns before the assignment below, so the request keeps its original
  // messages.
  TW_ASSIGN_OR_RETURN(std::vector<provider::Message> resolved,
                      resolver->ResolveRequestImages(ctx, req.messages.ToVector()));
  req.messages = provider::MessageList(std::move(resolved));
  return Error();
}

Agent::toolImages Agent::processToolImages(const Context& ctx, std::string_view text,
                                           const std::vector<std::string>& images) {
  Impl& im = *impl_;
  toolImages out{std::string(text), std::nullopt, Error()};
  bool resolver;
  {
    std::lock_guard lock(im.image_mu);
    resolver = im.image_resolver != nullptr;
  }
  // The text passes through unchanged when there is nothing to describe, when the model takes
  // images itself, or when a resolver is set.
  if (images.empty() || im.native_images || resolver) return out;
  SessionPtr conversation = Session();
  // A missing image service is turned into an ordinary error result, so both kinds of failure
  // share the branch below.
  Result<provider::VisionSummary> summary =
      im.image_service ? im.image_service->Understand(
                             ctx, im.cfg.model_ref, images, [conversation] { return conversation->Snapshot(); }, sink())
                       : Result<provider::VisionSummary>(imageinput::kErrNoImageModel);
  if (!summary.ok()) {
    // The tool has already run, so its text is kept and the note steers the model away from
    // repeating an action just to see the image. The error is returned beside the text, not in
    // place of it.
    out.text += "\n[Image understanding unavailable: " + summary.error().Message() +
                ". The tool already executed; its text result remains valid. Do not claim to have seen the image or "
                "repeat the original action to retry image understanding.]";
    out.err = summary.error();
    return out;
  }
  out.text = imageinput::AppendSummary(text, *summary);
  out.summary = std::move(*summary);
  return out;
}

}  // namespace tw::agent
