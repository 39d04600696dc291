/*
 * Exercises link resolution and write planning on real directories and symbolic links in a
 * temporary directory. Tests that call planWriteRoots hand in their own HostPins; the last two go
 * through the default pins of the process. Expected paths are compared literally, so the temporary
 * directory's own path must be free of links.
 */
#include "sandbox/write_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// ASSERT_EQ in a helper returns from the helper alone: a failed mkdir marks the test as failed,
// yet the caller goes on.
void MakeDir(const std::string& p) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(WritePlanTest, ResolveWithLinksRecordsEveryLink) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("real"));
  Symlink("real", dir.Join("rel"));
  Symlink(dir.Join("rel"), dir.Join("abs"));
  ResolvedLinks r = resolveWithLinks(dir.Join("abs/missing/x"));
  EXPECT_EQ(r.path, dir.Join("real/missing/x"));
  // The links come in the order passed: abs leads to rel, rel to real, and the walk ends at
  // missing, which does not exist.
  EXPECT_THAT(r.links, ElementsAre(dir.Join("abs"), dir.Join("rel")));
}

TEST(WritePlanTest, ResolutionStopsAtTheFortyFirstLink) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("end"));
  // l0 -> l1 -> ... -> l41 -> end: 42 links in a chain.
  for (int i = 0; i <= 41; ++i) {
    std::string target = i == 41 ? "end" : "l" + std::to_string(i + 1);
    Symlink(target, dir.Join("l" + std::to_string(i)));
  }
  ResolvedLinks r = resolveWithLinks(dir.Join("l0/sub"));
  // l0 to l39 are the 40 recorded links; l40 is reached but not followed, and sub is appended to
  // it.
  EXPECT_EQ(r.links.size(), 40u);
  EXPECT_EQ(r.path, dir.Join("l40/sub"));
}

TEST(WritePlanTest, LinkInsideAWriteRootDoesNotWidenIt) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("w"));
  MakeDir(dir.Join("outside"));
  Symlink(dir.Join("outside"), dir.Join("w/link"));
  HostPins pins = HostPins::Compute({});
  WritePlan plan = planWriteRoots({dir.Join("w"), dir.Join("w/link")}, {"/dev"}, "", pins);
  // w has no links and is trusted, so w/link, which sits inside it, is dropped.
  EXPECT_THAT(plan.writable, ElementsAre(dir.Join("w"), "/dev"));
  EXPECT_THAT(plan.caller, ElementsAre(dir.Join("w")));
}

TEST(WritePlanTest, RootReachedThroughAnUntrustedLinkStays) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("real"));
  Symlink(dir.Join("real"), dir.Join("top"));
  HostPins pins = HostPins::Compute({});
  WritePlan plan = planWriteRoots({dir.Join("top/w")}, {}, "", pins);
  // top sits in neither /dev nor real/w, the trusted entries here, so the candidate stays under
  // its resolved name.
  EXPECT_THAT(plan.caller, ElementsAre(dir.Join("real/w")));
  EXPECT_THAT(plan.writable, ElementsAre(dir.Join("real/w")));
}

TEST(WritePlanTest, LetterCaseFollowsTheVolume) {
  // Names on these volumes compare exactly: two spellings are two directories.
  tw::testing::TempDir dir;
  MakeDir(dir.Join("Data"));
  // On a volume that ignores case this mkdir would fail, as Data is already there.
  MakeDir(dir.Join("data"));
  HostPins pins = HostPins::Compute({});
  WritePlan plan = planWriteRoots({dir.Join("Data"), dir.Join("data")}, {}, "", pins);
  EXPECT_THAT(plan.writable, ElementsAre(dir.Join("Data"), dir.Join("data")));
  EXPECT_EQ(foldPath(dir.Join("Data")), dir.Join("Data"));
}

TEST(WritePlanTest, HostDirectoryReplacedByALinkIsLeftOut) {
  tw::testing::TempDir dir;
  std::string cache = dir.Join("home/.cache");
  ASSERT_EQ(::mkdir(dir.Join("home").c_str(), 0755), 0);
  MakeDir(cache);
  // Both plans below use these pins, taken while the cache is still a real directory.
  HostPins pins = HostPins::Compute({cache});
  EXPECT_THAT(planWriteRoots({}, {cache}, "", pins).writable, ElementsAre(cache));
  MakeDir(dir.Join("elsewhere"));
  ASSERT_EQ(::rmdir(cache.c_str()), 0);
  Symlink(dir.Join("elsewhere"), cache);
  EXPECT_TRUE(planWriteRoots({}, {cache}, "", pins).writable.empty());
}

TEST(WritePlanTest, MinimalWritesAndReadOnly) {
  tw::testing::TempDir dir;
  MakeDir(dir.Join("w"));
  MakeDir(dir.Join("s"));
  Confinement confinement{
      .mode = "enforce", .write_roots = {dir.Join("w")}, .minimal_writes = true, .session_temp = dir.Join("s")};
  EXPECT_THAT(writeAllowDirsForConfinement(confinement), ElementsAre(dir.Join("w"), "/dev", dir.Join("s")));
  confinement.read_only = true;
  EXPECT_THAT(writeAllowDirsForConfinement(confinement), ElementsAre("/dev/null"));
  EXPECT_TRUE(gitMetadataRoots(confinement).empty());
}

TEST(WritePlanTest, HostWritableDirsHoldTheTemporaryDirectory) {
  std::vector<std::string> dirs = HostWritableDirs();
  EXPECT_THAT(dirs, Contains("/dev"));
  // This holds where /tmp is not itself a link, since the plan lists resolved paths.
  EXPECT_THAT(dirs, Contains("/tmp"));
  EXPECT_THAT(dirs, Not(Contains("/dev/null")));
}

}  // namespace
}  // namespace tw::sandbox
