/*
 * Pins three contracts of the confinement values: the mode must match exactly, an empty session
 * directory yields no variables at all, and a preset is normalised when bound to a context, so
 * that reading it back gives one of three fixed spellings.
 */
#include "sandbox/confinement.h"

#include <gtest/gtest.h>

namespace tw::sandbox {
namespace {

TEST(SpecTest, EnforceComparesTheModeExactly) {
  for (const char* mode : {"Enforce", " enforce", "enforce ", "off", ""}) {
    EXPECT_FALSE(Confinement{.mode = mode}.Enforce()) << mode;
  }
  EXPECT_TRUE(Confinement{.mode = "enforce"}.Enforce());
}

TEST(SpecTest, SessionTempEnvironment) {
  EXPECT_TRUE(SessionTempEnv("").empty());
  EXPECT_FALSE(SessionTempEnvMap("").has_value());
  std::vector<std::string> env = SessionTempEnv("/t/s");
  // Order matters here, since the result is compared as a whole list.
  EXPECT_EQ(env, (std::vector<std::string>{"TMPDIR=/t/s", "TMP=/t/s", "TEMP=/t/s", "XDG_CACHE_HOME=/t/s",
                                           "NPM_CONFIG_CACHE=/t/s", "npm_config_cache=/t/s", "GOCACHE=/t/s"}));
  auto map = SessionTempEnvMap("/t/s");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 7u);
  EXPECT_EQ(map->at("npm_config_cache"), "/t/s");
}

TEST(SpecTest, PermissionPresetInContext) {
  EXPECT_EQ(PermissionPresetFrom(Background()), "workspace-write");
  // A bound empty preset is not the same as none bound: it reads back as "read-only", not as the
  // "workspace-write" default.
  EXPECT_EQ(PermissionPresetFrom(WithPermissionPreset(Background(), "")), "read-only");
  EXPECT_EQ(PermissionPresetFrom(WithPermissionPreset(Background(), "  DANGER-FULL-ACCESS ")), "danger-full-access");
  EXPECT_EQ(PermissionPresetFrom(WithPermissionPreset(Background(), "Workspace-Write")), "workspace-write");
  EXPECT_EQ(PermissionPresetFrom(WithPermissionPreset(Background(), "anything")), "read-only");
}

}  // namespace
}  // namespace tw::sandbox
