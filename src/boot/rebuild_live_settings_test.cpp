/*
 * Builds runtimes from a small hand-made configuration and checks the selection each one records:
 * the canonical model, the effort and the preset. The fixture supplies a temporary home, a
 * workspace and a provider with two models, and each test changes the options before building.
 * Every controller that was built is closed by its test.
 */
#include "boot/rebuild_live_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/strings.h"
#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "control/owners.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "provider/openai/client.h"
#include "provider/provider.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

class RuntimeSelectionTest : public ::testing::Test {
 protected:
  // The workspace path is made canonical, so a temporary directory reached through a symlink still
  // has one spelling. The options hold a pointer to the fixture's stream and must not outlive the
  // test. Credentials are not required, so a build can succeed while the key is missing.
  Options options(std::shared_ptr<config::Config> cfg) {
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::move(cfg);
    o.err = &err_;
    return o;
  }
  // Two models let a test choose one that is not the default, and "high" is among the supported
  // efforts so that a test can ask for it.
  static std::shared_ptr<config::Config> acme(std::string base_url, std::string key_env = "") {
    auto cfg = std::make_shared<config::Config>(config::Default());
    config::ProviderEntry e;
    e.name = "acme";
    e.kind = "openai";
    e.base_url = std::move(base_url);
    e.models = {"m", "n"};
    e.supported_efforts = {"low", "high"};
    e.api_key_env = std::move(key_env);
    cfg->providers = {e};
    cfg->default_model = "acme/m";
    cfg->environment.enabled = false;
    return cfg;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::ostringstream err_;
};

// The build records its selection and keeps the compact ratio live; the
// controller starts from the model's authentication state.
TEST_F(RuntimeSelectionTest, ABuildRecordsWhatItWasSelectedWith) {
  // The test relies on this variable being unset, which gives the missing_credential state checked
  // further down.
  auto cfg = acme("https://api.openai.com/v1", "TW_SELECTION_TEST_KEY");
  cfg->agent.compact_ratio = 0.6;
  auto rec = std::make_shared<event::testing::Recorder>();
  Options o = options(cfg);
  // Only the provider is named here; the recorded selection must hold the full reference acme/m.
  o.model = "acme";
  o.effort = "high";
  o.sink = rec;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->selection.model, "acme/m");
  EXPECT_EQ(built->selection.effort, "high");
  EXPECT_TRUE(built->selection.has_effort);
  // The NUL is appended as a character because a literal would end before it. Searching backwards
  // from position 0 makes this a prefix check, so the rendered preset after the NUL does not
  // matter.
  EXPECT_EQ(built->selection.agent_preset.rfind(std::string("default") + '\0', 0), 0u);
  ASSERT_NE(built->live_settings, nullptr);
  // Exact comparison is right here: the ratio is stored and read back as the same bits, without
  // arithmetic.
  EXPECT_EQ(built->live_settings->compactRatio(), 0.6);
  EXPECT_NE(built->provider_resolver, nullptr);
  // The selection a rebuild would compute for the same options is equal.
  auto [again, err] = runtimeSelectionForConfig(&*built, *built->config, o.workspace_root, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(again, built->selection);

  const control::AuthenticationState auth = built->controller->Authentication();
  EXPECT_EQ(auth.status, "missing_credential");
  EXPECT_EQ(auth.key_env, "TW_SELECTION_TEST_KEY");
  // Counted rather than searched for, so a repeated notice fails the test as well as a missing
  // one.
  int told = 0;
  for (const event::Event& e : rec->Events()) told += e.text == "Selected model is missing its API key." ? 1 : 0;
  EXPECT_EQ(told, 1);
  built->controller->Close();
}

// An effort chosen for another model is dropped by a build for this one.
TEST_F(RuntimeSelectionTest, AnEffortChosenForAnotherModelIsDropped) {
  auto cfg = acme("http://127.0.0.1:9/v1");
  Options o = options(cfg);
  o.model = "acme/n";
  o.effort = "high";
  o.effort_model = "acme/m";
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_FALSE(built->selection.has_effort);
  built->controller->Close();
  // Now the effort belongs to the model being built, and the same "high" is kept. This shows that
  // the mismatch caused the drop above, not the effort itself.
  o.effort_model = "acme/n";
  built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->selection.effort, "high");
  EXPECT_EQ(built->controller->Effort(), "high");
  built->controller->Close();
}

// A caller's resolver stands in for the configured providers: its model is
// the runtime's, its provider answers, and no key is asked for.
TEST_F(RuntimeSelectionTest, ACallersResolverServesTheRuntimesModel) {
  // The adapter has to be registered before provider::New is asked for the "openai" protocol.
  provider::openai::RegisterAdapter();
  tw::testing::ScriptedServer server;
  provider::Config pc;
  pc.name = "ext";
  pc.protocol = "openai";
  pc.base_url = server.url() + "/v1";
  pc.model = "x";
  Result<std::shared_ptr<provider::Provider>> p = provider::New("openai", pc);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto resolver = std::make_shared<provider::StaticResolver>();
  provider::Descriptor d;
  d.ref = "ext/x";
  d.model = "x";
  // The descriptor and the provider are entered under the same reference that the options name
  // below, ext/x.
  resolver->descriptors = {d};
  resolver->providers["ext/x"] = *p;
  auto cfg = acme("https://api.openai.com/v1", "TW_SELECTION_TEST_KEY");
  Options o = options(cfg);
  o.model = "ext/x";
  // Credentials are required here although the configured acme provider names a key that is not
  // set, so a build that checked acme instead of the resolver's model would not end up ready.
  o.require_credentials = true;
  o.provider_resolver = resolver;
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->controller->ModelRef(), "ext/x");
  EXPECT_EQ(built->selection.model, "ext/x");
  // Compares pointers: the result must carry the caller's own resolver, not another one with equal
  // contents.
  EXPECT_EQ(built->provider_resolver, resolver);
  EXPECT_TRUE(built->controller->Authentication().Ready());
  built->controller->Close();
}

}  // namespace
}  // namespace tw::boot
