#include "config/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/environment.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

TEST(PathsTest, HomeAndStateDirectories) {
  tw::testing::TempHome home;
  EXPECT_EQ(tarnwickHomeDir(), home.data_home());
  EXPECT_EQ(userConfigPath(), home.data_home() + "/config.toml");
  EXPECT_EQ(UserCredentialsPath(), home.data_home() + "/.env");
  EXPECT_EQ(userSupportDir(), home.state_home());
  EXPECT_TRUE(isUserConfigPath(" " + home.data_home() + "/./config.toml "));
  EXPECT_FALSE(isUserConfigPath(home.Join("config.toml")));

  ASSERT_FALSE(env::Set("TW_PATHS_BASE", home.path()));
  ASSERT_FALSE(env::Set("TARNWICK_HOME", " ${TW_PATHS_BASE}/data/../d "));
  EXPECT_EQ(tarnwickHomeDir(), home.Join("d"));
  ASSERT_FALSE(env::Set("TARNWICK_HOME", "~/x"));
  EXPECT_EQ(tarnwickHomeDir(), home.home() + "/x");
  ASSERT_FALSE(env::Unset("TARNWICK_HOME"));
  ASSERT_FALSE(env::Unset("TARNWICK_STATE_HOME"));
  EXPECT_EQ(tarnwickHomeDir(), home.home() + "/.tarnwick");
  EXPECT_EQ(userSupportDir(), home.home() + "/.tarnwick");
  EXPECT_TRUE(samePath("a/b/../c", "./a/c"));
  EXPECT_FALSE(samePath("", ""));
}

TEST(PathsTest, AccessCheck) {
  tw::testing::TempDir dir;
  dir.WriteFile("proj/inside.toml", "");
  dir.WriteFile("other/target.toml", "");
  ASSERT_EQ(::symlink(dir.Join("proj").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("inside.toml", dir.Join("proj/rel.toml").c_str()), 0);
  ASSERT_EQ(::symlink("../other/target.toml", dir.Join("proj/out.toml").c_str()), 0);
  ASSERT_EQ(::symlink("missing-target.toml", dir.Join("proj/dangling.toml").c_str()), 0);

  EXPECT_EQ(*resolveConfigAccessPath(dir.Join("link/rel.toml"), false), dir.Join("proj/inside.toml"));
  EXPECT_EQ(*resolveConfigAccessPath(dir.Join("proj/none/x.toml"), false), dir.Join("proj/none/x.toml"));
  EXPECT_EQ(*resolveConfigAccessPath(dir.Join("proj/dangling.toml"), false), dir.Join("proj/missing-target.toml"));
  Result<std::string> out = resolveConfigAccessPath(dir.Join("proj/out.toml"), false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "project config path \"" + dir.Join("proj/out.toml") +
                                       "\" resolves outside project root \"" + dir.Join("proj") + "\": \"" +
                                       dir.Join("other/target.toml") + "\"");
  // The user's file may live anywhere.
  EXPECT_EQ(*resolveConfigAccessPath(dir.Join("proj/out.toml"), true), dir.Join("other/target.toml"));
  EXPECT_EQ(resolveConfigAccessPath("  ", true).error().Message(), "config path is empty");

  Result<ConfigPathStat> st = statConfigPath(dir.Join("proj/inside.toml"));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exists);
  st = statConfigPath(dir.Join("proj/gone.toml"));
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->exists);
}

}  // namespace
}  // namespace tw::config
