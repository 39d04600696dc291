/*
 * Checks the path rules, the root set and directory creation, mostly against real directories and
 * symbolic links in a temporary directory. Expected paths are built with TempDir::Join and
 * compared with resolved ones, so the tests need a temporary path that contains no links itself.
 * Several tests name directories that are never created, relying on missing components being kept
 * as written.
 */
#include "sandbox/writable_roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Strings = std::vector<std::string>;

void MakeDir(const std::string& p) {
  // mkdir creates one level, so parents have to be made first. A failed ASSERT leaves just this
  // helper, and the calling test goes on.
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(WritableRootsTest, PathWithin) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/a", "/ab", false}, {"/a", "/a", true},     {"/a", "/a/../b", false},
      {"/a", "a/b", false}, {"/a", "/a/b/c", true}, {"/", "/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PathWithin(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(WritableRootsTest, CollapseKeepsOuterRootsInOrder) {
  // Cleaning makes "/a/" a repeat of "/a", while "." and "" are dropped. "/a/b" comes first but
  // still gives way to "/a".
  EXPECT_THAT(CollapseWriteRoots({"/a/b", "/a", "/a/", "  /c  ", ".", ""}), ElementsAre("/a", "/c"));
}

TEST(WritableRootsTest, ResolveAbsPathResolvesTheDeepestExistingAncestor) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("real"));
  Symlink(dir.Join("real"), dir.Join("link"));
  EXPECT_EQ(*ResolveAbsPath(dir.Join("link/missing/x")), dir.Join("real/missing/x"));
  // No component exists here, so the walk climbs to "/" and puts the rest back. The ".." is
  // already gone by then, removed when the path was cleaned.
  EXPECT_EQ(*ResolveAbsPath("/nonexistent-root-dir/a/../b"), "/nonexistent-root-dir/b");
}

TEST(WritableRootsTest, SessionGrantsThroughSymlinks) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("real"));
  Symlink(dir.Join("real"), dir.Join("link"));
  auto resolved = NewWritableRootSet({});
  // GrantSession resolves the link and stores its target, unlike the verified grant below, which
  // keeps the link's own name.
  resolved->GrantSession({dir.Join("link")});
  EXPECT_THAT(resolved->SessionRoots(), ElementsAre(dir.Join("real")));

  auto verified = NewWritableRootSet({});
  verified->GrantVerifiedSession({dir.Join("link")});
  EXPECT_THAT(verified->SessionRoots(), ElementsAre(dir.Join("link")));
  EXPECT_THAT(Effective(verified.get(), Background()), ElementsAre(dir.Join("link")));
  // The link doesn't resolve to itself, so it is listed by Effective but is no stable root. That
  // is why Covers and Missing act as though nothing had been granted.
  EXPECT_TRUE(EffectiveSandboxRoots(verified.get(), Background()).empty());
  EXPECT_FALSE(Covers(verified.get(), dir.Join("real/x")));
  EXPECT_THAT(Missing(verified.get(), {dir.Join("real")}), ElementsAre(dir.Join("real")));
}

TEST(WritableRootsTest, RevokeAndNullSets) {
  tw::testing::TempDir dir;
  auto set = NewWritableRootSet({dir.Join("base")});
  set->GrantSession({dir.Join("granted")});
  // Resolved against the working directory, the relative path is valid but equals no grant.
  EXPECT_FALSE(set->RevokeSession("relative/path"));
  EXPECT_TRUE(set->RevokeSession(dir.Join("granted")));
  EXPECT_FALSE(set->RevokeSession(dir.Join("granted")));

  // A null set covers nothing, so the whole request is missing, collapsed from two entries to one.
  EXPECT_THAT(Missing(nullptr, {"/x/y", "/x"}), ElementsAre("/x"));
  EXPECT_TRUE(Missing(nullptr, {}).empty());
  EXPECT_FALSE(Covers(nullptr, "/x"));
}

TEST(WritableRootsTest, PerCallRootsAndRestrictedClones) {
  tw::testing::TempDir dir;
  auto set = NewWritableRootSet({dir.Join("a"), dir.Join("b")});
  // The padding is trimmed and the relative entry dropped, which leaves one root.
  Context ctx = WithPerCallWriteRoots(Background(), {" " + dir.Join("c") + " ", "relative"});
  EXPECT_THAT(*PerCallWriteRoots(ctx), ElementsAre(dir.Join("c")));
  // With no absolute entry the context gets no value at all, so the result is nullopt and not an
  // empty list.
  EXPECT_FALSE(PerCallWriteRoots(WithPerCallWriteRoots(Background(), {"relative"})).has_value());
  EXPECT_THAT(Effective(set.get(), ctx), ElementsAre(dir.Join("a"), dir.Join("b"), dir.Join("c")));

  // "a/sub" lies inside the root "a" and is kept as the narrower path. "elsewhere" is in neither
  // root and disappears.
  auto clone = CloneRestricted(set.get(), {dir.Join("a/sub"), dir.Join("elsewhere")});
  EXPECT_THAT(clone->Snapshot(), ElementsAre(dir.Join("a/sub")));
  set->GrantSession({dir.Join("later")});
  // The later grant reaches the new clone through its baseline, so the clone's session list is
  // empty.
  EXPECT_THAT(CloneRestricted(set.get(), {})->SessionRoots(), ElementsAre());
}

TEST(WritableRootsTest, NormalizeWriteDir) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("home"));
  std::string home = dir.Join("home");
  auto tilde = NormalizeWriteDir("~", "/base", home);
  ASSERT_TRUE(tilde.ok()) << tilde.error().Message();
  EXPECT_EQ(tilde->dir, home);
  EXPECT_EQ(tilde->display, "~");
  EXPECT_EQ(NormalizeWriteDir("${HOME}/x", "/base", home)->display, "~/x");
  // A home of blanks counts as unknown, just like an empty one.
  EXPECT_EQ(NormalizeWriteDir("~", "/base", "  ").error().Message(),
            "write directory \"~\" uses ~ but the home directory is unknown");
  EXPECT_EQ(NormalizeWriteDir("${HOME}/a", "/base", "").error().Message(),
            "write directory \"${HOME}/a\" uses ${HOME} but the home directory is unknown");
  // "~bob" is not expanded to another user's home, but is an ordinary name below the base
  // directory.
  EXPECT_EQ(NormalizeWriteDir("~bob/src", dir.path(), home)->dir, dir.Join("~bob/src"));
  // The directory exists, which shows that the refusal depends on the character alone.
  MakeDir(dir.Join("star*"));
  EXPECT_EQ(NormalizeWriteDir(" " + dir.Join("star*") + " ", "", home).error().Message(),
            "write directory \"" + dir.Join("star*") + "\" must be a concrete directory, not a glob");
  EXPECT_EQ(NormalizeWriteDir(" ", "", home).error().Message(), "write directory is empty");
}

TEST(WritableRootsTest, ValidateWriteDirAndStatePaths) {
  tw::testing::TempDir dir;
  std::string state = dir.Join("state");
  MakeDir(state);
  EXPECT_THAT(ValidateWriteDir("/", state).Message(), HasSubstr("is a filesystem root and cannot be granted"));
  // The mixed-case names show that sessions and state files match in any case. Apart from the
  // state root, none of these paths exist.
  for (std::string p : {state, state + "/SESSIONS/x", state + "/settings.json", state + "/Desktop-Window.json",
                        state + "/projects/p"}) {
    EXPECT_THAT(ValidateWriteDir(p, state).Message(), HasSubstr("is a Tarnwick session or runtime-state path")) << p;
  }
  // A name that merely starts with "settings.json" is not a state file, and other children of the
  // state root may be granted.
  for (std::string p : {state + "/settings.json.bak", dir.Join("sibling"), state + "/other"}) {
    EXPECT_FALSE(ValidateWriteDir(p, state)) << p;
  }
}

TEST(WritableRootsTest, NormalizeWriteDirsReportsHome) {
  tw::testing::TempDir dir;
  std::string home = dir.Join("home");
  MakeDir(home);
  // The repeated "src" is skipped as already seen, and the first one falls inside "~", so home
  // alone remains.
  auto r = NormalizeWriteDirs({home + "/src", "~", home + "/src"}, "", home, dir.Join("state"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->dirs, ElementsAre(home));
  EXPECT_THAT(r->display, ElementsAre("~"));
  EXPECT_TRUE(r->includes_home);
  EXPECT_FALSE(NormalizeWriteDirs({dir.Join("state/sessions")}, "", home, dir.Join("state")).ok());
}

TEST(WritableRootsTest, EnsureWriteDir) {
  tw::testing::TempDir dir;
  ::umask(022);
  auto made = EnsureWriteDir(dir.Join("new/deep"), dir.Join("state"));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  MakeDir(dir.Join("real"));
  Symlink(dir.Join("real"), dir.Join("link"));
  // The empty state root switches off the protected-path check, so the identity check is what
  // refuses the link.
  EXPECT_EQ(
      EnsureWriteDir(dir.Join("link/x"), "").error().Message(),
      "approved write directory \"" + dir.Join("link/x") + "\" changed identity to \"" + dir.Join("real/x") + "\"");
  // The refusal comes before creation, so nothing may appear at the link's target.
  EXPECT_NE(::access(dir.Join("real/x").c_str(), F_OK), 0);
  EXPECT_EQ(EnsureWriteDir("rel", "").error().Message(), "write directory \"rel\" is not absolute");
  dir.WriteFile("file", "x");
  EXPECT_EQ(EnsureWriteDir(dir.Join("file"), "").error().Message(),
            "write path \"" + dir.Join("file") + "\" is not a directory");
}

TEST(WritableRootsTest, DisplayAndConfigForms) {
  tw::testing::TempDir dir;
  std::string home = dir.Join("home");
  MakeDir(home);
  EXPECT_EQ(FormatConfigWritePath(home, home), "${HOME}");
  EXPECT_EQ(FormatConfigWritePath(home + "/a/b", home), "${HOME}/a/b");
  EXPECT_EQ(FormatConfigWritePath("/opt/x", home), "/opt/x");
  EXPECT_EQ(DisplayWritePath(home + "/a", home), "~/a");
  // The trailing slash is cleaned away before the comparison.
  EXPECT_TRUE(IsHomeDir(home + "/", home));
  EXPECT_FALSE(IsHomeDir("", home));
}

}  // namespace
}  // namespace tw::sandbox
