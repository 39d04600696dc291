/*
 * Checks the image decision from its inputs to its use: the provider's modalities against the
 * fallback, the fallback against the configuration, and the controller's handling of the frozen
 * result. Two further tests cover the resolver before and after a controller exists, and the
 * reader that notices changed settings. The providers are either a small fake with a chosen
 * modality list or a real openai client that is only asked for its model information, so no
 * request is sent.
 */
#include "boot/image_routes.h"

#include <gtest/gtest.h>

#include "boot/model_settings.h"
#include "config/capability.h"
#include "config/config.h"
#include "config/load.h"
#include "control/attachments.h"
#include "control/controller.h"
#include "provider/openai/client.h"
#include "provider/provider.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

// A connection that reports the model information it is given.
class infoProvider : public provider::Provider, public provider::ModelInfoProvider {
 public:
  // An empty list stands for a provider that offers model information but has no modalities to
  // report.
  explicit infoProvider(std::vector<provider::ModelModality> modalities) { info_.input_modalities = modalities; }
  std::string Name() const override { return "info"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    return Error::New("not for streaming");
  }
  provider::ModelInfo ModelInfo() const override { return info_; }

 private:
  provider::ModelInfo info_;
};

std::shared_ptr<provider::Provider> openaiProvider(bool vision) {
  // The adapter has to be registered before provider::New can find it by name.
  provider::openai::RegisterAdapter();
  provider::Config pc;
  pc.name = "acme";
  pc.protocol = "openai";
  pc.base_url = "http://127.0.0.1:9/v1";
  pc.model = "m";
  // The key is set only for true, so the other case tests a client whose configuration says
  // nothing about vision.
  if (vision) pc.extra["vision"] = true;
  Result<std::shared_ptr<provider::Provider>> p = provider::New("openai", pc);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  // After a failed build the caller gets null, which runtimeImageEnabled answers with the
  // fallback.
  return p.ok() ? *p : nullptr;
}

// Where the provider's own list should decide, the fallback is set to the opposite of the expected
// answer, so a result taken from the fallback would fail. Where the fallback should decide, both
// of its values are tried.
TEST(ImageRoutesTest, TheModelsOwnModalitiesDecideElseTheFallback) {
  // No model information at all: the fallback.
  EXPECT_TRUE(runtimeImageEnabled(nullptr, true));
  EXPECT_FALSE(runtimeImageEnabled(nullptr, false));
  // A list without "image" is a text-only model, whatever the fallback.
  infoProvider text({"text"});
  EXPECT_FALSE(runtimeImageEnabled(&text, true));
  infoProvider images({"text", "image"});
  EXPECT_TRUE(runtimeImageEnabled(&images, false));
  // No list reported: the fallback.
  infoProvider none({});
  EXPECT_TRUE(runtimeImageEnabled(&none, true));
  EXPECT_FALSE(runtimeImageEnabled(&none, false));
  // A real adapter: the vision setting it was built with.
  EXPECT_TRUE(runtimeImageEnabled(openaiProvider(true).get(), false));
  // The temporary shared pointer lives to the end of the full expression, so the raw pointer stays
  // valid during the call.
  EXPECT_FALSE(runtimeImageEnabled(openaiProvider(false).get(), true));
}

TEST(ImageRoutesTest, AnUnknownVisionStateFallsBackOnlyWithoutAVisionModel) {
  tw::testing::TempHome home;
  config::ProviderEntry e;
  e.name = "acme";
  e.kind = "openai";
  e.base_url = "http://127.0.0.1:9/v1";
  e.model = "some-local-model";
  config::Config cfg;
  cfg.providers = {e};
  auto capabilities = config::NewModelCapabilityResolver();
  // The checks below mean something only if the resolver knows nothing about this model, so that
  // is settled first.
  ASSERT_EQ(capabilities->Resolve(&e).state, "unknown");
  EXPECT_TRUE(imageInputFallback(cfg, e, capabilities.get()));
  // The state is still "unknown"; the configured vision model alone turns the answer from true to
  // false.
  cfg.agent.vision_model = "acme/eyes";
  EXPECT_FALSE(imageInputFallback(cfg, e, capabilities.get()));
  // A model declared to take images does, vision model or not.
  e.vision_override = true;
  // vision_model is still set from the step before, so only a "supported" state can give true
  // here.
  EXPECT_TRUE(imageInputFallback(cfg, e, capabilities.get()));
}

TEST(ImageRoutesTest, TheSubagentsResolverWaitsForTheController) {
  // The cell is weak, so the resolver can find the controller without keeping it alive. While the
  // cell is empty, lock() gives null and each of the three methods must fail with the same error.
  auto cell = std::make_shared<std::weak_ptr<control::Controller>>();
  controllerImageResolver resolver([cell] { return cell->lock(); });
  Result<std::vector<attachment::ImageInput>> early = resolver.PersistToolImages(Background(), {"a.png"});
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(Is(early.error(), control::kErrAttachmentOwnerUnavailable));
  EXPECT_EQ(early.error().Message(), "attachment owner is unavailable");
  Result<std::vector<provider::Message>> messages = resolver.ResolveRequestImages(Background(), {});
  ASSERT_FALSE(messages.ok());
  EXPECT_EQ(messages.error().Message(), "attachment owner is unavailable");
  messages = resolver.ResolveRequestImagesForModel(Background(), {}, "acme/m", true);
  ASSERT_FALSE(messages.ok());
  EXPECT_EQ(messages.error().Message(), "attachment owner is unavailable");

  // Once the cell holds the controller, the calls reach it.
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  control::Options co;
  co.workspace_root = ws.path();
  std::shared_ptr<control::Controller> c = control::Controller::New(co);
  *cell = c;
  // The resolver is the one made before the controller existed. It works now because its function
  // locks the cell again on every call. No messages in means no messages out.
  messages = resolver.ResolveRequestImages(Background(), {});
  ASSERT_TRUE(messages.ok()) << messages.error().Message();
  EXPECT_TRUE(messages->empty());
  c->Close();
}

TEST(ImageRoutesTest, TheControllerKeepsTheBuildsImageDecision) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  // Without a decision the configuration answers on every ask.
  control::Options bare;
  bare.workspace_root = ws.path();
  std::shared_ptr<control::Controller> d = control::Controller::New(bare);
  // The configured answer is read and not assumed, so that the second controller can be given its
  // opposite whichever way it falls.
  const bool configured = d->ImageInputEnabled();
  EXPECT_FALSE(d->ImageCapabilityChanged());
  d->Close();
  // The build's decision wins over it.
  control::Options co;
  co.workspace_root = ws.path();
  // If the configuration says false, the frozen value is true, and the reverse. The check below
  // can then pass only when the controller uses the frozen value.
  co.frozen_image_input = std::make_shared<const bool>(!configured);
  // A constant reader is enough to show that the controller asks it, since the controller without
  // one answered false above.
  co.image_capability_changed = [] { return true; };
  std::shared_ptr<control::Controller> c = control::Controller::New(co);
  EXPECT_EQ(c->ImageInputEnabled(), !configured);
  EXPECT_TRUE(c->ImageCapabilityChanged());
  c->Close();
}

TEST(ImageRoutesTest, TheCapabilityReaderSeesChangedImageSettings) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  const std::string head =
      "default_model = \"acme/m\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = "
      "\"http://127.0.0.1:9/v1\"\nmodels = [\"m\"]\n";
  home.WriteFile("home/.tarnwick/config.toml", head);
  Result<std::unique_ptr<config::Config>> built = config::LoadForRootReadOnly(ws.path());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto capabilities = config::NewModelCapabilityResolver();
  // The snapshot holds the settings as first written, with no vision model.
  auto changed = runtimeImageCapabilityReader(ws.path(), config::ModelCapabilitySnapshot(**built, capabilities.get()));
  EXPECT_FALSE(changed());
  // The whole file is written again with the same provider, so the added vision model is the only
  // difference. The same reader must now answer differently, which shows that it looks at the
  // configuration anew when asked.
  home.WriteFile("home/.tarnwick/config.toml", head + "[agent]\nvision_model = \"acme/m\"\n");
  EXPECT_TRUE(changed());
}

}  // namespace
}  // namespace tw::boot
