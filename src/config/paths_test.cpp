/*
 * Checks the directory roots, the configuration path resolution and the edit pins against real
 * temporary directories and symbolic links. The roots are driven in two ways: by environment
 * variables set on top of a TempHome, and by FakeOSDirs, which puts fixed answers in place of the
 * OS lookups so that results compare as literal strings. Variables, lookups and pins outlive a
 * single call, so the steps within a test build on the ones before them and their order matters.
 */
#include "config/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/crypto.h"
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
  // A config.toml directly under the temporary root has the right name but the wrong directory;
  // the whole path decides.
  EXPECT_FALSE(isUserConfigPath(home.Join("config.toml")));

  ASSERT_FALSE(env::Set("TW_PATHS_BASE", home.path()));
  // Trimmed, expanded and cleaned in turn: "data/.." cancels out, which leaves <temp root>/d
  // although no such directories were made.
  ASSERT_FALSE(env::Set("TARNWICK_HOME", " ${TW_PATHS_BASE}/data/../d "));
  EXPECT_EQ(tarnwickHomeDir(), home.Join("d"));
  ASSERT_FALSE(env::Set("TARNWICK_HOME", "~/x"));
  EXPECT_EQ(tarnwickHomeDir(), home.home() + "/x");
  ASSERT_FALSE(env::Unset("TARNWICK_HOME"));
  // With both variables gone the state root has only the data home to fall back on, so the two
  // expectations below name the same directory.
  ASSERT_FALSE(env::Unset("TARNWICK_STATE_HOME"));
  EXPECT_EQ(tarnwickHomeDir(), home.home() + "/.tarnwick");
  EXPECT_EQ(userSupportDir(), home.home() + "/.tarnwick");
  EXPECT_TRUE(samePath("a/b/../c", "./a/c"));
  // An empty path means "not available", so two of them never count as the same file.
  EXPECT_FALSE(samePath("", ""));
}

TEST(PathsTest, AccessCheck) {
  tw::testing::TempDir dir;
  dir.WriteFile("proj/inside.toml", "");
  dir.WriteFile("other/target.toml", "");
  ASSERT_EQ(::symlink(dir.Join("proj").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("inside.toml", dir.Join("proj/rel.toml").c_str()), 0);
  ASSERT_EQ(::symlink("../other/target.toml", dir.Join("proj/out.toml").c_str()), 0);
  // The link's target is never created; resolution has to follow the link all the same.
  ASSERT_EQ(::symlink("missing-target.toml", dir.Join("proj/dangling.toml").c_str()), 0);

  // Two links are followed here, the directory "link" and the file "rel.toml". The project root is
  // "link" too and resolves to "proj", so the target still lies inside it.
  EXPECT_EQ(*resolveConfigAccessPath(dir.Join("link/rel.toml"), false), dir.Join("proj/inside.toml"));
  EXPECT_EQ(*resolveConfigAccessPath(dir.Join("proj/none/x.toml"), false), dir.Join("proj/none/x.toml"));
  // The answer names the missing target, not the link, so a later write would create the file that
  // the link points to.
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

namespace tw::config {
namespace {

// Installs fixed OS directories for the life of the object and puts the previous lookups back when
// it ends. The lambdas copy the strings because they run long after the constructor's parameters
// are gone.
class FakeOSDirs {
 public:
  FakeOSDirs(std::string home, std::string config, std::string cache) {
    old_ = SetOSDirLookupsForTest({[home] { return Result<std::string>(home); },
                                   [config] { return Result<std::string>(config); },
                                   [cache] { return Result<std::string>(cache); }});
  }
  ~FakeOSDirs() { SetOSDirLookupsForTest(old_); }

 private:
  OSDirLookups old_;
};

TEST(PathsTest, RootsFromVariablesAndLookups) {
  tw::testing::TempHome home;
  FakeOSDirs os("/Users/u", "/Users/u/Library/Application Support", "/Users/u/Library/Caches");
  // Cleared so that the first group of expectations rests on the fake lookups alone.
  for (const char* v : {"TARNWICK_HOME", "TARNWICK_STATE_HOME", "TARNWICK_CACHE_HOME"}) ASSERT_FALSE(env::Unset(v));
  EXPECT_EQ(tarnwickHomeDir(), "/Users/u/.tarnwick");
  EXPECT_EQ(userSupportDir(), "/Users/u/.tarnwick");
  EXPECT_EQ(userCacheDir(), "/Users/u/Library/Caches/tarnwick");
  EXPECT_EQ(DeliveryWorktreeDir(), "/Users/u/.tarnwick/worktrees");
  EXPECT_EQ(WorkspaceLeaseDir(), "/Users/u/Library/Caches/tarnwick/workspace-leases");
  EXPECT_EQ(userConfigDisplayPath(), "~/.tarnwick/config.toml");

  ASSERT_FALSE(env::Set("TARNWICK_HOME", "/t/h"));
  EXPECT_EQ(tarnwickHomeDir(), "/t/h");
  EXPECT_EQ(userSupportDir(), "/t/h");
  EXPECT_EQ(userCacheDir(), "/t/h/cache");
  EXPECT_EQ(SessionDir(), "/t/h/sessions");
  EXPECT_EQ(MissingReasoningWarnStateDir(), "/t/h/state");
  // The cache root has just moved to /t/h/cache, but the leases must stay where processes with
  // another home also look for them.
  EXPECT_EQ(WorkspaceLeaseDir(), "/Users/u/Library/Caches/tarnwick/workspace-leases");
  ASSERT_FALSE(env::Set("TARNWICK_HOME", "~/x"));
  EXPECT_EQ(tarnwickHomeDir(), "/Users/u/x");
  // The variable is unset, so the text after ":-" is taken as its value.
  ASSERT_FALSE(env::Set("TARNWICK_HOME", "${TW_UNSET_FOR_PATHS:-/tmp/h}"));
  EXPECT_EQ(tarnwickHomeDir(), "/tmp/h");
  // A blank value counts as unset and the lookup's home is used again.
  ASSERT_FALSE(env::Set("TARNWICK_HOME", "  "));
  EXPECT_EQ(tarnwickHomeDir(), "/Users/u/.tarnwick");
  // Only state moves: the worktrees follow to /s while config.toml stays under the data home.
  ASSERT_FALSE(env::Set("TARNWICK_STATE_HOME", "/s"));
  EXPECT_EQ(DeliveryWorktreeDir(), "/s/worktrees");
  EXPECT_EQ(userConfigPath(), "/Users/u/.tarnwick/config.toml");
}

TEST(PathsTest, ProjectDirectoriesAndNames) {
  EXPECT_EQ(ProjectStateDir("/s", "/w/p"), "/s/projects/@" + Sha256Hex("/w/p"));
  // Surrounding blanks and a trailing slash are removed before hashing, so one project has one
  // digest.
  EXPECT_EQ(ProjectStateDir("/s", " /w/p/ "), ProjectStateDir("/s", "/w/p"));
  EXPECT_EQ(ProjectStateDir("", "/w/p"), "");
  EXPECT_EQ(ProjectStateDir("/s", " "), "");

  const std::string long_name(300, 'a');
  const std::string bounded = BoundFilenameComponent(long_name, 252);
  ASSERT_EQ(bounded.size(), 252u);
  // The 252 bytes split into 235 of prefix, 1 for the dash and 16 hash digits; the hash therefore
  // starts at offset 236.
  EXPECT_EQ(bounded.substr(0, 236), std::string(235, 'a') + "-");
  const std::string hash = bounded.substr(236);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A cut inside a multi-byte character drops the whole character.
  const std::string wide = std::string(234, 'b') + "\xC3\xA9" + std::string(100, 'c');
  // The prefix may take 235 bytes, which would end between the two bytes of the character at
  // offsets 234 and 235. Only the 234 letters remain, and the name is one byte shorter than the
  // limit.
  EXPECT_EQ(BoundFilenameComponent(wide, 252).substr(0, 235), std::string(234, 'b') + "-");
  // Limits too small for a prefix give the hash's leading digits.
  EXPECT_EQ(BoundFilenameComponent(long_name, 8), hash.substr(0, 8));
  // 17 is the smallest limit with room for the dash and 16 digits; the prefix is then empty.
  EXPECT_EQ(BoundFilenameComponent(long_name, 17), "-" + hash);
  EXPECT_EQ(BoundFilenameComponent("short", 8), "short");
  // A limit of 0 leaves the text uncut.
  EXPECT_EQ(BoundFilenameComponent(long_name, 0), long_name);

  EXPECT_TRUE(pathWithinRoot("/a", "/a"));
  // A shared text prefix is not enough: "/ab" is a sibling of "/a". In the next line "..b" is an
  // ordinary name, not a step to the parent.
  EXPECT_FALSE(pathWithinRoot("/a", "/ab"));
  EXPECT_TRUE(pathWithinRoot("/a", "/a/..b"));
  EXPECT_EQ(
      conventionSubdirsAsc("/b", "skills"),
      (std::vector<std::string>{"/b/.claude/skills", "/b/.agent/skills", "/b/.agents/skills", "/b/.tarnwick/skills"}));
}

TEST(PathsTest, PinnedPathWinsOverTheLink) {
  tw::testing::TempDir dir;
  dir.WriteFile("a/tarnwick.toml", "");
  dir.WriteFile("b/tarnwick.toml", "");
  ASSERT_EQ(::symlink(dir.Join("a").c_str(), dir.Join("link").c_str()), 0);
  const std::string path = dir.Join("link/tarnwick.toml");
  EXPECT_EQ(*resolveConfigAccessPath(path, false), dir.Join("a/tarnwick.toml"));
  // The key keeps the lexical path through "link", so it still matches after the link is turned to
  // "b" below, while the pinned value is the physical file in "a".
  std::function<void()> unpin = setConfigEditPins({{*configEditPathKey(path), dir.Join("a/tarnwick.toml")}});
  ASSERT_EQ(::unlink(dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("b").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_EQ(*resolveConfigAccessPath(path, false), dir.Join("a/tarnwick.toml"));
  unpin();
  // Releasing twice must do no harm; the second call finds the pin already gone.
  unpin();
  EXPECT_EQ(*resolveConfigAccessPath(path, false), dir.Join("b/tarnwick.toml"));
  EXPECT_EQ(configEditPathKey(" ").error().Message(), "lock config edits: empty config path");
}

}  // namespace
}  // namespace tw::config
