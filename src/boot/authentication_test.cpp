#include "boot/authentication.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "config/paths.h"
#include "control/owners.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "provider/provider.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

TEST(AuthenticationTest, ProvidersWithoutTheirKeyAreNotReady) {
  tw::testing::TempHome home;
  config::ProviderEntry keyed;
  keyed.name = "keyed";
  keyed.kind = "openai";
  keyed.base_url = "https://api.openai.com/v1";
  keyed.model = "m";
  keyed.api_key_env = "TW_TEST_MISSING_KEY";
  config::Config cfg;
  cfg.providers = {keyed};

  EXPECT_EQ(authenticationStateForModelEntry(nullptr, "x").status, "ready");
  const control::AuthenticationState s = authenticationStateForModelEntry(&keyed, "keyed/m");
  EXPECT_EQ(s.status, "missing_credential");
  EXPECT_EQ(s.code, "missing_credential");
  EXPECT_EQ(s.provider_name, "keyed");
  EXPECT_EQ(s.model_ref, "keyed/m");
  EXPECT_EQ(s.key_env, "TW_TEST_MISSING_KEY");

  auto reader = authenticationReader(cfg);
  const control::AuthenticationState looked = reader("keyed/m");
  EXPECT_EQ(looked.status, "missing_credential");
  EXPECT_EQ(looked.model_ref, "keyed/m");
  const control::AuthenticationState other = reader("elsewhere/z");
  EXPECT_EQ(other.status, "ready");
  EXPECT_EQ(other.model_ref, "elsewhere/z");

  // With its key set the provider is ready.
  cfg.providers[0].resolved_api_key = "k";
  cfg.providers[0].credentials_frozen = true;
  EXPECT_EQ(authenticationReader(cfg)("keyed").status, "ready");
}

TEST(AuthenticationTest, AKeylessProviderIsReadyAndAnUnreadableStoreIsNamed) {
  tw::testing::TempHome home;
  // No key variable and no official vendor host: nothing to authenticate.
  config::ProviderEntry local;
  local.name = "local";
  local.kind = "openai";
  local.base_url = "http://127.0.0.1:9/v1";
  local.model = "m";
  const control::AuthenticationState ready = authenticationStateForModelEntry(&local, "local/m");
  EXPECT_EQ(ready.status, "ready");
  EXPECT_TRUE(ready.key_env.empty());
  EXPECT_TRUE(ready.code.empty());

  // A credential store that cannot be read (a directory stands in its place).
  std::filesystem::create_directories(config::UserCredentialsPath());
  config::ProviderEntry keyed = local;
  keyed.base_url = "https://api.openai.com/v1";
  keyed.api_key_env = "TW_TEST_MISSING_KEY";
  const control::AuthenticationState s = authenticationStateForModelEntry(&keyed, "local/m");
  EXPECT_EQ(s.status, "credential_store_unavailable");
  EXPECT_EQ(s.code, "credential_store_unavailable");
  EXPECT_EQ(s.key_env, "TW_TEST_MISSING_KEY");
  auto sink = std::make_shared<event::testing::Recorder>();
  ASSERT_TRUE(executionAuthentication(keyed, "local/m", false, sink).ok());
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].level, event::kLevelWarning);
  EXPECT_EQ(sink->Events()[0].text, "The credential store is unavailable.");
}

// Only a local endpoint that names an unset key variable is told that its
// requests go without a key; one that needs its key is the setup's, and one
// with its key or without a variable has nothing to say.
TEST(AuthenticationTest, AnUnsetKeyOfALocalEndpointIsSaid) {
  tw::testing::TempHome home;
  config::ProviderEntry local;
  local.name = "local";
  local.kind = "openai";
  local.base_url = "http://127.0.0.1:9/v1";
  local.model = "m";
  local.api_key_env = "TW_TEST_UNSET_LOCAL_KEY";
  EXPECT_EQ(unsetOptionalKeyNotice(local),
            "local has no API key: TW_TEST_UNSET_LOCAL_KEY is not set, so requests go out without one; /setup adds "
            "a key");
  config::ProviderEntry keyed = local;
  keyed.resolved_api_key = "sk-local";
  config::ProviderEntry public_host = local;
  public_host.base_url = "https://gw.example/v1";
  config::ProviderEntry no_variable = local;
  no_variable.api_key_env = "";
  for (const config::ProviderEntry* e : {&keyed, &public_host, &no_variable}) {
    EXPECT_EQ(unsetOptionalKeyNotice(*e), "") << e->base_url << " " << e->api_key_env;
  }
}

TEST(AuthenticationTest, ABuildsOwnResolverAnswersEveryLookupReady) {
  tw::testing::TempHome home;
  config::ProviderEntry keyed;
  keyed.name = "keyed";
  keyed.kind = "openai";
  keyed.base_url = "https://api.openai.com/v1";
  keyed.model = "m";
  keyed.api_key_env = "TW_TEST_MISSING_KEY";
  config::Config cfg;
  cfg.providers = {keyed};
  provider::StaticResolver resolver;
  auto reader = authenticationReader(cfg, &resolver);
  const control::AuthenticationState s = reader("keyed/m");
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.model_ref, "keyed/m");
}

TEST(AuthenticationTest, TheExecutionModelsMissingKeyIsToldOrStopsTheBuild) {
  tw::testing::TempHome home;
  config::ProviderEntry keyed;
  keyed.name = "keyed";
  keyed.kind = "openai";
  keyed.base_url = "https://api.openai.com/v1";
  keyed.model = "m";
  keyed.api_key_env = "TW_TEST_MISSING_KEY";

  // Not required: the build goes on with the state, told once.
  auto sink = std::make_shared<event::testing::Recorder>();
  Result<control::AuthenticationState> told = executionAuthentication(keyed, "keyed/m", false, sink);
  ASSERT_TRUE(told.ok()) << told.error().Message();
  EXPECT_EQ(told->status, "missing_credential");
  EXPECT_EQ(told->model_ref, "keyed/m");
  ASSERT_EQ(sink->Events().size(), 1u);
  const event::Event e = sink->Events()[0];
  EXPECT_EQ(e.kind, event::Kind::kNotice);
  EXPECT_EQ(e.level, event::kLevelInfo);
  EXPECT_EQ(e.text, "Selected model is missing its API key.");
  EXPECT_EQ(e.detail,
            "model \"keyed/m\" is selected but its API key TW_TEST_MISSING_KEY is not set — requests will fail until "
            "you set it");

  // Required: an authentication error carrying the state and its text.
  auto quiet = std::make_shared<event::testing::Recorder>();
  Result<control::AuthenticationState> refused = executionAuthentication(keyed, "keyed/m", true, quiet);
  ASSERT_FALSE(refused.ok());
  const control::AuthenticationError* auth = As<control::AuthenticationError>(refused.error());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->state.status, "missing_credential");
  EXPECT_EQ(auth->state.message, refused.error().Message());
  EXPECT_TRUE(quiet->Events().empty());

  // A ready model says nothing.
  keyed.resolved_api_key = "k";
  keyed.credentials_frozen = true;
  Result<control::AuthenticationState> ready = executionAuthentication(keyed, "keyed/m", true, quiet);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->status, "ready");
  EXPECT_TRUE(quiet->Events().empty());
}

}  // namespace
}  // namespace tw::boot
