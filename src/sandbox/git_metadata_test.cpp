/*
 * Tests the metadata search against real repositories, made with the git program or by hand in
 * temporary directories. Most tests build a tree, describe it as a confinement with WorkspaceSpec,
 * and look up single paths in the result with Find; others call the inner steps directly to reach
 * a limit. The expected paths are compared as text, so the temporary directory's path has to be
 * free of symbolic links.
 */
#include "sandbox/git_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A failed ASSERT leaves only this helper; the test goes on and fails again at its next step.
void MakeDirs(const std::string& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ASSERT_FALSE(ec) << p;
}

// Runs git inside dir, so relative arguments start there. The -c settings supply an identity and a
// branch name, which keeps commits from depending on the user's configuration.
void Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tw::testing::RunCommand(argv);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
}

Confinement WorkspaceSpec(const std::string& root) {
  return Confinement{.mode = "enforce", .write_roots = {root}, .minimal_writes = true};
}

// The pointer leads into m.paths, so m must outlive it and stay unchanged.
const GitProtectedPath* Find(const GitMetadata& m, const std::string& path) {
  auto it = std::find_if(m.paths.begin(), m.paths.end(), [&](const GitProtectedPath& p) { return p.path == path; });
  return it == m.paths.end() ? nullptr : &*it;
}

// config.worktree and commondir are expected although git init creates neither: protection covers
// files that do not exist yet.
TEST(GitMetadataTest, WorkTreeWithGitDirectory) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("w");
  MakeDirs(w);
  Git(w, {"init", "-q"});
  GitMetadata m = gitMetadataForConfinement(WorkspaceSpec(w));
  std::string g = w + "/.git";
  struct Want {
    std::string path;
    bool tree, pin;
  } wants[] = {
      {w, false, true},
      {g, false, true},
      {g + "/config", false, false},
      {g + "/config.worktree", false, false},
      {g + "/commondir", false, false},
      {g + "/hooks", true, false},
      {g + "/worktrees", false, true},
      {g + "/modules", false, true},
  };
  for (const Want& want : wants) {
    const GitProtectedPath* p = Find(m, want.path);
    ASSERT_NE(p, nullptr) << want.path;
    EXPECT_EQ(p->tree, want.tree) << want.path;
    EXPECT_EQ(p->pin, want.pin) << want.path;
  }
  for (const char* free : {"objects", "refs", "logs", "index"}) EXPECT_EQ(Find(m, g + "/" + free), nullptr);
  // Together with the loop above, the equal count proves that nothing beyond the table is
  // protected.
  EXPECT_EQ(m.paths.size(), std::size(wants));
  EXPECT_THAT(m.common_dirs, ElementsAre(g));
  EXPECT_TRUE(
      std::is_sorted(m.paths.begin(), m.paths.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));

  std::vector<std::string> texts = GitMetadataPaths(WorkspaceSpec(w));
  EXPECT_THAT(texts, Contains(g + "/hooks/"));
  // The git directory is pinned, and pinned paths have no text form.
  EXPECT_THAT(texts, Not(Contains(g)));
}

// The upward search does find w/.git, but it lies outside the only write root, so every path and
// the common directory are dropped. The root itself is not pinned either, as no protected path
// lies below it.
TEST(GitMetadataTest, RootInsideARepositoryProtectsNothingOutsideIt) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("w");
  MakeDirs(w + "/sub");
  Git(w, {"init", "-q"});
  GitMetadata m = gitMetadataForConfinement(WorkspaceSpec(w + "/sub"));
  EXPECT_THAT(m.paths, IsEmpty());
  EXPECT_THAT(m.common_dirs, IsEmpty());
}

TEST(GitMetadataTest, LinkedWorktree) {
  tw::testing::TempDir dir;
  std::string main = dir.Join("main");
  MakeDirs(main);
  Git(main, {"init", "-q"});
  // The worktree added next needs a commit to check out.
  Git(main, {"commit", "-q", "--allow-empty", "-m", "x"});
  Git(main, {"worktree", "add", "-q", "../wt"});
  // Make the pointer relative, as git does with worktree.useRelativePaths.
  dir.WriteFile("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  Confinement confinement{.mode = "enforce", .write_roots = {dir.Join("wt"), main}, .minimal_writes = true};
  GitMetadata m = gitMetadataForConfinement(confinement);
  std::string wtg = main + "/.git/worktrees/wt";
  ASSERT_NE(Find(m, dir.Join("wt/.git")), nullptr);
  // The entry is a file here, so writing it is forbidden outright instead of the path being
  // pinned.
  EXPECT_FALSE(Find(m, dir.Join("wt/.git"))->pin);
  for (std::string g : {wtg, main + "/.git"}) {
    EXPECT_NE(Find(m, g + "/config"), nullptr) << g;
    EXPECT_NE(Find(m, g + "/commondir"), nullptr) << g;
    EXPECT_NE(Find(m, g + "/hooks"), nullptr) << g;
  }
  // Both write roots lead to the same common directory, which is listed once.
  EXPECT_THAT(m.common_dirs, ElementsAre(main + "/.git"));
}

TEST(GitMetadataTest, BadPointersProtectOnlyTheGitFile) {
  tw::testing::TempDir dir;
  // The first content has 8 + 5000 = 5008 bytes, above the 4096 limit; the second is short enough
  // but lacks the "gitdir: " prefix.
  for (std::string content : {std::string("gitdir: ") + std::string(5000, 'a'), std::string("notgit: /x")}) {
    dir.WriteFile("w/.git", content);
    GitMetadata m = gitMetadataForConfinement(WorkspaceSpec(dir.Join("w")));
    EXPECT_EQ(m.paths.size(), 2u);  // the root pinned as an ancestor, and the file
    ASSERT_NE(Find(m, dir.Join("w/.git")), nullptr);
    EXPECT_THAT(m.common_dirs, IsEmpty());
  }
}

// The link is pinned because replacing it would point git elsewhere, while the configuration and
// hooks are protected at their real place in the store.
TEST(GitMetadataTest, SymlinkedGitDirectoryIsPinned) {
  tw::testing::TempDir dir;
  std::string store = dir.Join("w/store");
  MakeDirs(store);
  Git(store, {"init", "-q", "--bare", "."});
  ASSERT_EQ(::symlink("store", dir.Join("w/.git").c_str()), 0);
  GitMetadata m = gitMetadataForConfinement(WorkspaceSpec(dir.Join("w")));
  ASSERT_NE(Find(m, dir.Join("w/.git")), nullptr);
  EXPECT_TRUE(Find(m, dir.Join("w/.git"))->pin);
  EXPECT_NE(Find(m, store + "/config"), nullptr);
  EXPECT_NE(Find(m, store + "/hooks"), nullptr);
}

// Checks both sides of the limit: 128 worktrees are all listed, and a 129th sets the flag while
// the list stays at 128. In byte order the entry left out is t99, not the newly made t128.
TEST(GitMetadataTest, WorktreeListingLimit) {
  tw::testing::TempDir dir;
  std::string g = dir.Join("w/.git");
  MakeDirs(g + "/worktrees");
  for (int i = 0; i < 128; ++i) MakeDirs(g + "/worktrees/t" + std::to_string(i));
  GitGroups at_limit = gitGroupsOf(g, kGitListLimit);
  EXPECT_FALSE(at_limit.worktrees_cut);
  EXPECT_EQ(at_limit.worktrees.size(), 128u);
  MakeDirs(g + "/worktrees/t128");
  GitGroups over = gitGroupsOf(g, kGitListLimit);
  EXPECT_TRUE(over.worktrees_cut);
  EXPECT_EQ(over.worktrees.size(), 128u);
  std::vector<GitProtectedPath> paths = gitGroupPaths(g, kGitListLimit);
  // This git directory has no "modules", so the tree added for the cut list is the last entry.
  EXPECT_EQ(paths.back(), (GitProtectedPath{g + "/worktrees", true, false}));
}

// c1 appears in the listing at level 0 and c9 in the one at level 8, the last allowed. Finding d10
// would take a listing at level 9, so it is absent, and the depth bound leaves modules_cut false.
TEST(GitMetadataTest, SubmoduleSearchDepth) {
  tw::testing::TempDir dir;
  std::string m = dir.Join("g/modules");
  dir.WriteFile("g/modules/a/HEAD", "ref: refs/heads/main\n");
  dir.WriteFile("g/modules/a/modules/b/HEAD", "ref: refs/heads/main\n");
  dir.WriteFile("g/modules/c1/c2/c3/c4/c5/c6/c7/c8/c9/HEAD", "x\n");
  dir.WriteFile("g/modules/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/HEAD", "x\n");
  GitGroups groups = gitGroupsOf(dir.Join("g"), kGitListLimit);
  EXPECT_THAT(groups.modules, ElementsAre(m + "/a", m + "/a/modules/b", m + "/c1/c2/c3/c4/c5/c6/c7/c8/c9"));
  EXPECT_FALSE(groups.modules_cut);
  auto has = [&](const std::string& p, bool tree, bool pin) {
    return std::find(groups.paths.begin(), groups.paths.end(), GitProtectedPath{p, tree, pin}) != groups.paths.end();
  };
  EXPECT_TRUE(has(m + "/a/modules/b/config", false, false));
  EXPECT_TRUE(has(m + "/a/modules/b/hooks", true, false));
  // Directories between "modules" and a git directory are pinned as well, both inside another
  // submodule and along a plain path such as c1.
  EXPECT_TRUE(has(m + "/a/modules", false, true));
  EXPECT_TRUE(has(m + "/c1", false, true));
}

TEST(GitMetadataTest, HardLinkedConfigFailsTheCheck) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("w");
  MakeDirs(w);
  Git(w, {"init", "-q"});
  dir.WriteFile("w/.git/objects/aa/obj", "x");
  ASSERT_EQ(::link(dir.Join("w/.git/objects/aa/obj").c_str(), dir.Join("w/objcopy").c_str()), 0);
  // An Error is true when it holds a failure, so this means the check passed: objects are not
  // protected and may have further links.
  EXPECT_FALSE(CheckGitMetadata(WorkspaceSpec(w)));

  ASSERT_EQ(::link(dir.Join("w/.git/config").c_str(), dir.Join("w/copy").c_str()), 0);
  Error err = CheckGitMetadata(WorkspaceSpec(w));
  EXPECT_TRUE(Is(err, kErrGitMetadataLinked));
  EXPECT_THAT(err.Message(), StartsWith("sandbox.git_metadata_linked: " + w + "/.git/config has another hard link"));

  Confinement read_only = WorkspaceSpec(w);
  read_only.read_only = true;
  // The extra link still exists, but with a read-only or unenforced confinement no path is
  // collected, so there is nothing to fail on.
  EXPECT_FALSE(CheckGitMetadata(read_only));
  EXPECT_THAT(GitMetadataPaths(read_only), IsEmpty());
  Confinement off = WorkspaceSpec(w);
  off.mode = "off";
  EXPECT_FALSE(CheckGitMetadata(off));
}

// A hook that shares its file with a name in the work tree could be changed through that name. The
// link is made after git init, which creates the hooks directory.
TEST(GitMetadataTest, HardLinkInsideHooksIsFound) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("w");
  MakeDirs(w);
  Git(w, {"init", "-q"});
  dir.WriteFile("w/hookcopy", "#!/bin/sh\n");
  ASSERT_EQ(::link(dir.Join("w/hookcopy").c_str(), dir.Join("w/.git/hooks/pre-commit").c_str()), 0);
  EXPECT_TRUE(Is(CheckGitMetadata(WorkspaceSpec(w)), kErrGitMetadataLinked));
  // Sample hooks that git may have installed are examined too, but with a single link each they
  // are not reported.
  EXPECT_THAT(linkedFilesUnder(w + "/.git/hooks"), ElementsAre(w + "/.git/hooks/pre-commit"));
}

// Unlike in a nested repository, a linked hooks directory in the workspace's own repository makes
// the check fail. The message comes from the platform's part of the check, not from the hard-link
// test.
TEST(GitMetadataTest, SymlinkedHooksCannotBeHeldByAMount) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("w");
  MakeDirs(w + "/tools/hooks");
  Git(w, {"init", "-q"});
  ASSERT_EQ(tw::testing::RunCommand({"rm", "-rf", w + "/.git/hooks"}).exit_code(), 0);
  // The target is relative to .git, so it means w/tools/hooks. The directory made by git init had
  // to go first, since symlink does not replace an existing path.
  ASSERT_EQ(::symlink("../tools/hooks", (w + "/.git/hooks").c_str()), 0);
  Error err = CheckGitMetadata(WorkspaceSpec(w));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("sandbox: " + w + "/.git/hooks is a symbolic link"));
}

TEST(GitMetadataTest, ReadGitPointer) {
  tw::testing::TempDir dir;
  dir.WriteFile("p", "gitdir:   /x/y \r\n\t");
  EXPECT_EQ(readGitPointer(dir.Join("p"), "gitdir: "), "/x/y");
  // With no prefix only the outer white space goes; the spaces after "gitdir:" belong to the text.
  EXPECT_EQ(readGitPointer(dir.Join("p"), ""), "gitdir:   /x/y");
  EXPECT_EQ(readGitPointer(dir.Join("missing"), ""), "");
  // One byte more than the limit.
  dir.WriteFile("big", std::string(4097, 'a'));
  EXPECT_EQ(readGitPointer(dir.Join("big"), ""), "");
}

// Repositories below the workspace are protected like its own: a nested
// clone, a submodule's work tree and a bare repository, found breadth first
// within the bounds; a workspace that is no repository has them too.
TEST(GitMetadataTest, RepositoriesBelowTheWorkspace) {
  tw::testing::TempDir dir;
  const std::string w = dir.Join("w");
  MakeDirs(w + "/vendor");
  Git(w + "/vendor", {"init", "-q", "lib"});
  Git(w, {"init", "-q", "--bare", "store.git"});
  MakeDirs(w + "/a/b/c/d/e");
  Git(w + "/a/b/c/d", {"init", "-q", "deep"});
  // "deep" lies at depth 5, the last one read, and "deeper" at depth 6. The first is therefore
  // found and the second is not.
  Git(w + "/a/b/c/d/e", {"init", "-q", "deeper"});
  Confinement confinement = WorkspaceSpec(w);
  // Breadth first: store.git is at depth 1, vendor/lib at 2 and deep at 5, whatever the order of
  // creation.
  EXPECT_THAT(FindRepositories(confinement),
              ElementsAre(w + "/store.git", w + "/vendor/lib/.git", w + "/a/b/c/d/deep/.git"));
  GitMetadata m = gitMetadataForConfinement(confinement);
  for (const std::string& config : {w + "/vendor/lib/.git/config", w + "/store.git/config"}) {
    const GitProtectedPath* p = Find(m, config);
    ASSERT_NE(p, nullptr) << config;
    EXPECT_FALSE(p->pin || p->tree) << config;
  }
  ASSERT_NE(Find(m, w + "/vendor/lib/.git/hooks"), nullptr);
  EXPECT_TRUE(Find(m, w + "/vendor/lib/.git/hooks")->tree);
  EXPECT_NE(Find(m, w + "/a/b/c/d/deep/.git/config"), nullptr);
  EXPECT_EQ(Find(m, w + "/a/b/c/d/e/deeper/.git/config"), nullptr) << "beyond the depth bound";
  EXPECT_THAT(m.common_dirs, Contains(w + "/vendor/lib/.git"));

  // The list the caller found is used as it is.
  confinement.repositories = std::vector<std::string>{w + "/vendor/lib/.git"};
  m = gitMetadataForConfinement(confinement);
  EXPECT_NE(Find(m, w + "/vendor/lib/.git/config"), nullptr);
  EXPECT_EQ(Find(m, w + "/store.git/config"), nullptr);
  EXPECT_THAT(FindRepositories(Confinement{.mode = "enforce", .read_only = true, .write_roots = {w}}), IsEmpty());
}

// A nested repository whose hooks directory is a link cannot be held by a
// mount: it is left to the check after each command, and the workspace's
// commands still run.
TEST(GitMetadataTest, NestedRepositoryWithLinkedHooks) {
  tw::testing::TempDir dir;
  const std::string w = dir.Join("w");
  MakeDirs(w);
  Git(w, {"init", "-q"});
  Git(w, {"init", "-q", "linked"});
  MakeDirs(w + "/shared-hooks");
  std::filesystem::remove_all(w + "/linked/.git/hooks");
  std::filesystem::create_directory_symlink(w + "/shared-hooks", w + "/linked/.git/hooks");
  const Confinement confinement = WorkspaceSpec(w);
  GitMetadata m = gitMetadataForConfinement(confinement);
  // The repository is left out as a whole, so its ordinary configuration file is not listed
  // either.
  EXPECT_EQ(Find(m, w + "/linked/.git/config"), nullptr);
  EXPECT_NE(Find(m, w + "/.git/config"), nullptr);
  EXPECT_FALSE(CheckGitMetadata(confinement)) << CheckGitMetadata(confinement).Message();
}

// The workspace itself uses one of the 1024 reads, which leaves 1023 for its 1034 numbered
// directories. d0 comes first in byte order and is read; the bound is reached before z.
TEST(GitMetadataTest, RepositoryWalkIsBounded) {
  tw::testing::TempDir dir;
  const std::string w = dir.Join("w");
  for (int i = 0; i < kRepositoryScanDirs + 10; ++i) MakeDirs(w + "/d" + std::to_string(i));
  // Names in order: "z" comes after every "d<n>", so it is never read.
  Git(w, {"init", "-q", "z"});
  Git(w, {"init", "-q", "d0"});
  EXPECT_THAT(findRepositoriesBelow({w}), ElementsAre(w + "/d0/.git"));
}

}  // namespace
}  // namespace tw::sandbox
