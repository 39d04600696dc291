// The images of a turn's user message as the controller hands them over in
// the turn's context.

#include "agent/agent.h"

namespace tw::agent {

namespace {

// The keys live in the unnamed namespace, so other code has to go through the setter and getter
// pairs below. The value type of a key fixes what its getter points to.
const ContextKey<std::vector<std::string>> kUserImagesKey{"agent.userImages"};
const ContextKey<std::vector<std::string>> kSubagentImageCandidatesKey{"agent.subagentImageCandidates"};
const ContextKey<std::vector<attachment::ImageInput>> kUserImageInputsKey{"agent.userImageInputs"};
const ContextKey<std::vector<attachment::ImageInput>> kSubagentImageInputsKey{"agent.subagentImageInputs"};
const ContextKey<provider::VisionSummary> kVisionSummaryKey{"agent.visionSummary"};

}  // namespace

// Takes the list by value and moves it on, so a caller that moves its own list in avoids a copy.
// The caller's ctx is const here: only the returned context carries the images.
Context WithUserImages(const Context& ctx, std::vector<std::string> images) {
  return WithValue(ctx, kUserImagesKey, std::move(images));
}

// The explicit copy detaches the stored list from the caller's vector, which may change or go away
// afterwards.
Context WithSubagentImageCandidates(const Context& ctx, const std::vector<std::string>& images) {
  return WithValue(ctx, kSubagentImageCandidatesKey, std::vector<std::string>(images));
}

Context WithUserImageInputs(const Context& ctx, const std::vector<attachment::ImageInput>& inputs) {
  return WithValue(ctx, kUserImageInputsKey, attachment::CloneImageInputs(inputs));
}

Context WithSubagentImageInputs(const Context& ctx, const std::vector<attachment::ImageInput>& inputs) {
  return WithValue(ctx, kSubagentImageInputsKey, attachment::CloneImageInputs(inputs));
}

Context WithVisionSummary(const Context& ctx, const provider::VisionSummary& summary) {
  return WithValue(ctx, kVisionSummaryKey, provider::VisionSummary(summary));
}

// Hands out a borrowed pointer to const instead of a copy, so callers must not free it and should
// copy what they keep.
const std::vector<std::string>* UserImages(const Context& ctx) {
  return ctx.Value(kUserImagesKey);
}

const std::vector<std::string>* SubagentImageCandidates(const Context& ctx) {
  return ctx.Value(kSubagentImageCandidatesKey);
}

const std::vector<attachment::ImageInput>* UserImageInputs(const Context& ctx) {
  return ctx.Value(kUserImageInputsKey);
}

const std::vector<attachment::ImageInput>* SubagentImageInputs(const Context& ctx) {
  return ctx.Value(kSubagentImageInputsKey);
}

const provider::VisionSummary* VisionSummaryOf(const Context& ctx) {
  return ctx.Value(kVisionSummaryKey);
}

}  // namespace tw::agent
