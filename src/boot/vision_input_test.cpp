/*
 * Builds an image input configuration from a one-provider config and calls its resolve and select
 * functions directly.
 */
#include "boot/vision_input.h"

#include <gtest/gtest.h>

#include "boot/model_provider.h"
#include "config/capability.h"
#include "config/config.h"
#include "imageinput/imageinput.h"
#include "provider/openai/client.h"
#include "provider/provider.h"

namespace tw::boot {
namespace {

std::shared_ptr<const config::Config> visionConfig() {
  auto cfg = std::make_shared<config::Config>(config::Default());
  config::ProviderEntry p;
  p.name = "p";
  p.kind = "openai";
  p.base_url = "http://127.0.0.1:9/v1";
  p.model = "text";
  p.models = {"text", "seer"};
  // The overrides are opposite, so the choice rests on the capability: the default "text" must be
  // passed over for "seer".
  p.model_overrides["text"].vision = false;
  p.model_overrides["seer"].vision = true;
  cfg->providers = {p};
  cfg->default_model = "p/text";
  cfg->agent.vision_model = "p/seer";
  return cfg;
}

TEST(VisionInputTest, TheVisionModelIsResolvedAndChosenAmongTheProvidersModels) {
  // The "openai" kind needs its adapter registered before the resolver is asked for a provider.
  provider::openai::RegisterAdapter();
  std::shared_ptr<const config::Config> cfg = visionConfig();
  auto capabilities = config::NewModelCapabilityResolver();
  std::shared_ptr<const imageinput::Config> in =
      imageInputConfig(cfg, NewLocalProviderResolverWithCapabilities(cfg, {}, capabilities), {}, capabilities);
  EXPECT_EQ(in->model, "p/seer");
  Result<std::shared_ptr<provider::Provider>> seer = in->resolve(" p/seer ");
  ASSERT_TRUE(seer.ok()) << seer.error().Message();
  // Two blanks trim to nothing, so the message then quotes an empty name.
  for (const char* unknown : {"nope", "  "}) {
    Result<std::shared_ptr<provider::Provider>> none = in->resolve(unknown);
    ASSERT_FALSE(none.ok()) << unknown;
    EXPECT_EQ(none.error().Message(), "unknown vision model \"" + std::string(TrimSpace(unknown)) + "\"");
  }
  // The provider's default takes no images; its other model does.
  EXPECT_EQ(in->select("p/text", ""), "p/seer");
  // No provider called "elsewhere" is configured, so there are no models to try and the choice is
  // an empty reference.
  EXPECT_EQ(in->select("elsewhere/x", ""), "");
}

}  // namespace
}  // namespace tw::boot
