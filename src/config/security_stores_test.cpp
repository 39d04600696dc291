/*
 * Checks the write list, the credential list and the session read roots against literal paths.
 * Both root variables are set before the lists are built, because the lists take their roots from
 * the environment at call time. The lists are then searched for a path together with its flags, so
 * a right path with a wrong flag counts as missing.
 */
#include "config/security_stores.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/environment.h"
#include "base/path.h"

namespace tw::config {
namespace {

// An exact match on path and tree flag; `loaded` is ignored here, which is why the test adds its
// own lambda for that flag.
bool listed(const std::vector<SecurityStorePath>& stores, const std::string& path, bool tree) {
  return std::any_of(stores.begin(), stores.end(),
                     [&](const SecurityStorePath& s) { return s.path == path && s.tree == tree; });
}

TEST(SecurityStoresTest, DataHomeAndStateStores) {
  ASSERT_FALSE(env::Set("TARNWICK_HOME", "/h"));
  // The state root has to differ from the data home, as "/s/commands" is listed only when the two
  // are not the same path.
  ASSERT_FALSE(env::Set("TARNWICK_STATE_HOME", "/s"));
  const std::vector<SecurityStorePath> stores = SecurityStoreWritePaths();
  for (const char* file : {"/h/.env", "/h/project-grants.json", "/h/project-programs.json", "/h/mcp-activation.json",
                           "/h/settings.json", "/s/machine-id.key"}) {
    EXPECT_TRUE(listed(stores, file, false)) << file;
  }
  for (const char* dir : {"/h/transactions", "/h/team-secret-slots", "/s/repair", "/s/sessions-v4", "/s/archive"}) {
    EXPECT_TRUE(listed(stores, dir, true)) << dir;
  }
  // The user configuration is written after an approval, not refused.
  EXPECT_FALSE(listed(stores, "/h/config.toml", false));
  // What later sessions load, marked so.
  auto loaded = [&](const std::string& path, bool tree) {
    return std::any_of(stores.begin(), stores.end(),
                       [&](const SecurityStorePath& s) { return s.path == path && s.tree == tree && s.loaded; });
  };
  for (const char* file :
       {"/h/plugin-packages.json", "/h/.plugin-packages.lock", "/h/TARNWICK.md", "/h/AGENTS.md", "/h/CLAUDE.md"}) {
    EXPECT_TRUE(loaded(file, false)) << file;
  }
  for (const char* dir : {"/h/plugins", "/h/skills", "/h/commands", "/h/presets", "/h/output-styles", "/s/commands"}) {
    EXPECT_TRUE(loaded(dir, true)) << dir;
  }
  EXPECT_FALSE(loaded("/h/project-grants.json", false));
  // The credential stores: refused to write, and listed on their own.
  const std::vector<SecurityStorePath> credentials = CredentialStorePaths();
  // The exact count, .env plus three folders, makes a store added later fail here until the test
  // names it too.
  ASSERT_EQ(credentials.size(), 4u);
  EXPECT_TRUE(listed(credentials, "/h/.env", false));
  EXPECT_TRUE(listed(credentials, "/h/mcp-state", true));
  EXPECT_TRUE(listed(credentials, "/h/team-secret-slots", true));
  EXPECT_TRUE(listed(credentials, "/h/bot-channels", true));
  for (const SecurityStorePath& c : credentials) EXPECT_TRUE(listed(stores, c.path, c.tree)) << c.path;
  const std::vector<std::string> reads = SessionStoreReadRoots();
  EXPECT_NE(std::find(reads.begin(), reads.end(), "/s/projects/*/sessions-v4"), reads.end());
  EXPECT_NE(std::find(reads.begin(), reads.end(), "/s/sessions"), reads.end());
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // run afterwards.
  ASSERT_FALSE(env::Unset("TARNWICK_HOME"));
  ASSERT_FALSE(env::Unset("TARNWICK_STATE_HOME"));
}

}  // namespace
}  // namespace tw::config
