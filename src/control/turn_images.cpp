// The images of a turn's input: which go to the model as direct image
// input and which are offered to subagents, whether the current model
// takes images at all, and the description of the images for a model that
// takes none.

#include "agent/agent.h"
#include "base/strings.h"
#include "config/capability.h"
#include "config/config.h"
#include "config/load.h"
#include "control/controller.h"
#include "control/refs_resolve.h"
#include "imageinput/imageinput.h"

namespace tw::control {

// Sorts out the images of one turn and passes the result on through the context. Inputs prepared
// ahead of the turn and already carried by the context take precedence; without them the images
// are resolved from the turn's text. The orchestrated helpers follow the same rule for a request
// that may hold its resolved lists already. For a model that takes no images, prepareVisionTurn
// asks a describing model first and hands its summary on as text, with ImageInputEnabled deciding
// whether that detour is needed.
bool hasExplicitImageAttachment(std::string_view text) {
  for (const std::string& tok : parseRefTokens(text)) {
    if (HasPrefix(tok, kAttachmentRefPrefix) && isImageAttachmentRef(tok)) return true;
  }
  return false;
}

// A frozen answer wins outright. Otherwise the configuration is loaded anew on each call, and a
// failed load, a blank model or one that cannot be resolved counts as taking no images.
bool Controller::ImageInputEnabled() const {
  if (frozen_image_input_) return *frozen_image_input_;
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootWithoutCredentialsReadOnly(workspace_root_);
  if (!cfg.ok() || !*cfg) return false;
  const std::string model(TrimSpace(model_ref_.empty() ? (*cfg)->default_model : model_ref_));
  if (model.empty()) return false;
  std::optional<config::ProviderEntry> entry = (*cfg)->ResolveModel(model);
  if (!entry) return false;
  const std::string state = config::VisionCapabilityForModel(&*entry);
  if (state == "supported") return true;
  if (state != "unknown") return false;
  // With the capability unknown, images go straight to the model unless a describing model is
  // named in the configuration or in vision_, since that one can then stand in.
  const bool vision_model =
      !TrimSpace((*cfg)->agent.vision_model).empty() || (vision_ && !TrimSpace(vision_->model).empty());
  return !vision_model;
}

bool Controller::ImageCapabilityChanged() const {
  return image_capability_changed_ && image_capability_changed_();
}

resolvedReferences Controller::resolveScopedRefsForTurn(const Context& ctx, std::string_view text) {
  return resolveRefsForTurn(ctx, text, true);
}

resolvedReferences Controller::resolveUnscopedRefsForTurn(const Context& ctx, std::string_view text) {
  return resolveRefsForTurn(ctx, text, false);
}

Context Controller::withTurnImages(const Context& ctx, std::string_view text) {
  const preparedImageReferences& prepared = preparedImageReferencesOf(ctx);
  // The text is not resolved at all on this path, and the same list goes to the model and to the
  // subagents.
  if (!prepared.inputs.empty()) {
    return agent::WithSubagentImageInputs(agent::WithUserImageInputs(ctx, prepared.inputs), prepared.inputs);
  }
  auto [user, candidates] = resolveTurnImages(text);
  return agent::WithSubagentImageCandidates(agent::WithUserImages(ctx, std::move(user)), candidates);
}

Context Controller::withPreparedTurnImages(const Context& ctx) {
  const preparedImageReferences& prepared = preparedImageReferencesOf(ctx);
  if (prepared.inputs.empty()) return ctx;
  // The empty list displaces images an earlier step put into ctx; otherwise they would be carried
  // beside the prepared inputs.
  Context out = agent::WithUserImages(ctx, {});
  out = agent::WithUserImageInputs(out, prepared.inputs);
  return agent::WithSubagentImageInputs(out, prepared.inputs);
}

namespace {

// The result is a view into r, so the request has to outlive it. Whitespace alone counts as blank.
std::string_view orchestratedImageText(const Controller::orchestratedTurnRequest& r) {
  return TrimSpace(r.imageRefText).empty() ? std::string_view(r.input) : std::string_view(r.imageRefText);
}

}  // namespace

Controller::orchestratedTurnRequest Controller::prepareOrchestratedTurnImages(orchestratedTurnRequest request) {
  auto [user, candidates] = resolveTurnImages(orchestratedImageText(request));
  request.userImages = std::move(user);
  request.subagentImageCandidates = std::move(candidates);
  request.imagesPrepared = true;
  return request;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Controller::imagesForOrchestratedTurn(
    const Context& ctx, const orchestratedTurnRequest& request) {
  // The empty pair means that the inputs in ctx stand for the images, not that the turn has none.
  if (!preparedImageReferencesOf(ctx).inputs.empty()) return {};
  // The flag is tested rather than the lists, so a request prepared with no images is not resolved
  // a second time.
  if (request.imagesPrepared) return {request.userImages, request.subagentImageCandidates};
  return resolveTurnImages(orchestratedImageText(request));
}

std::tuple<std::string, Context, Error> Controller::prepareVisionTurn(const Context& ctx, std::string_view input,
                                                                      const std::vector<std::string>& images) {
  const preparedImageReferences& prepared = preparedImageReferencesOf(ctx);
  if ((images.empty() && prepared.inputs.empty()) || ImageInputEnabled()) return {std::string(input), ctx, Error()};
  std::shared_ptr<imageinput::Service> vision = visionService();
  const bool configured = vision && !TrimSpace(vision->config().model).empty();
  // When the images must be understood, the turn may not go on without them: it falls through to
  // the selection below, where an absent service is an error.
  if (!configured && !prepared.requiresImageUnderstanding) {
    // Nothing can describe the images: none reach the text-only model.
    return {std::string(input), agent::WithUserImageInputs(ctx, {}), Error()};
  }
  auto failed = [&](const Error& err) {
    return std::make_tuple(std::string(input), ctx, Errorf("图片理解失败，当前回答尚未发送：%w", err));
  };
  if (!vision) return failed(imageinput::kErrNoImageModel);
  Result<std::string> chosen = vision->SelectModel(model_ref_, images);
  if (!chosen.ok()) return failed(chosen.error());
  std::vector<std::string> wire = images;
  // Prepared inputs replace the plain images here. They are resolved for the route of the
  // describing model, not of the current one, because that is where they are sent.
  if (!prepared.inputs.empty()) {
    Result<ImageRequestRoute> route = imageRequestRoute(*chosen);
    if (!route.ok()) return {std::string(input), ctx, route.error()};
    Result<std::vector<std::string>> resolved = resolveImageInputsForRoute(ctx, prepared.inputs, *route);
    if (!resolved.ok()) return {std::string(input), ctx, resolved.error()};
    wire = std::move(*resolved);
  }
  imageinput::HistoryFn history;
  if (executor_) {
    // The callback holds its own copy of the executor pointer and reads the session when it is
    // called, not now.
    history = [agent = executor_] {
      std::vector<provider::Message> out;
      if (agent::SessionPtr s = agent->Session()) out = s->Snapshot().ToVector();
      return out;
    };
  }
  Result<provider::VisionSummary> summary = vision->UnderstandSelected(ctx, *chosen, wire, history, Sink());
  if (!summary.ok()) return failed(summary.error());
  return {imageinput::AppendSummary(input, *summary), agent::WithVisionSummary(ctx, *summary), Error()};
}

}  // namespace tw::control
