/*
 * Pins the digests that identify files and bundle trees, so that a change to the hashed JSON shows
 * up as a failing test. Cases build a small tree in a temporary directory, take an identity,
 * change one thing and compare again. Expected ids are literal hashes or are built by hand from a
 * descriptor. Refusals of nodes a bundle may not hold and the entries for an unreadable directory
 * are covered as well.
 */
#include "repair/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace tw::repair {
namespace {

namespace fs = std::filesystem;

TEST(RepairIdentityTest, CanonicalJsonIsPinned) {
  repairPlanFileStateDescriptor d;
  d.target = "t";
  d.kind = "symlink";
  // kModeSymlink is 134217728 and octal 0777 is 511, which gives the 134218239 expected below.
  d.mode = kModeSymlink | 0777;
  d.link_target = std::string("a\b\f\n<>&\xE2\x80\xA8\xFF\x01\"");
  EXPECT_EQ(*json::Marshal(d),
            "{\"target\":\"t\",\"kind\":\"symlink\",\"mode\":134218239,\"linkTarget\":\"a\\b\\f\\n\\u003c\\u003e"
            "\\u0026\\u2028\\ufffd\\u0001\\\"\"}");
  EXPECT_EQ(repairPlanStateID(d), "e537680bc77b7adcecdf326e6f5e3644582be42536cfd5dff9ed00bb210c1f95");

  tw::testing::TempDir dir;
  dir.WriteFile("app/a", "x", 0755);
  EXPECT_EQ(*repairPlanTreePayloadStateID(dir.Join("app")),
            "e207f6507d98b646ec4634ce3e345325600a65d99e11aa7150915b7a02dceaa0");
}

TEST(RepairIdentityTest, FileStates) {
  tw::testing::TempDir dir;
  const std::string missing = repairPlanReleaseNodeState(dir.Join("f"));
  dir.WriteFile("f", "");
  const std::string empty = repairPlanReleaseNodeState(dir.Join("f"));
  // A missing node has an id of its own, distinct from that of an empty file.
  EXPECT_NE(missing, empty);

  fs::create_symlink(dir.Join("nowhere"), dir.Join("dangling"));
  // The link text is kept although its destination does not exist; the kind records the failed
  // read and the content stays empty.
  repairPlanFileStateDescriptor dangling{repairPlanTargetIdentity(dir.Join("dangling")), "symlink-unreadable",
                                         kModeSymlink | 0777, dir.Join("nowhere"), ""};
  EXPECT_EQ(repairPlanReleaseNodeState(dir.Join("dangling")), repairPlanStateID(dangling));

  dir.WriteFile("g", "hello");
  fs::create_symlink(dir.Join("g"), dir.Join("to-g"));
  repairPlanFileSnapshot snap = repairPlanFileSnapshotFor(dir.Join("to-g"), dir.Join("to-g"));
  EXPECT_TRUE(snap.read);
  EXPECT_EQ(snap.bytes, "hello");
  // The bytes come from g through the link, but mode and text are those of the link itself.
  repairPlanFileStateDescriptor linked{repairPlanTargetIdentity(dir.Join("to-g")), "symlink", kModeSymlink | 0777,
                                       dir.Join("g"), Sha256Hex("hello")};
  EXPECT_EQ(snap.id, repairPlanStateID(linked));

  // A place that cannot be resolved has an empty target.
  repairPlanFileStateDescriptor relative{"", "missing", 0, "", ""};
  EXPECT_EQ(repairPlanReleaseNodeState("relative/none"), repairPlanStateID(relative));

  Error err = verifyRepairPlanReleaseNodeStateFor(dir.Join("g"), dir.Join("g"), "abc");
  EXPECT_EQ(err.Message(),
            "repair plan preview changed since confirmation; re-preview and re-confirm (expected abc, got " +
                repairPlanReleaseNodeState(dir.Join("g")) + ")");
  EXPECT_FALSE(
      verifyRepairPlanReleaseNodeStateFor(dir.Join("g"), dir.Join("g"), repairPlanReleaseNodeState(dir.Join("g"))));
}

TEST(RepairIdentityTest, TreeDigests) {
  tw::testing::TempDir dir;
  for (const char* root : {"one/B.app", "two/B.app"}) {
    dir.WriteFile(std::string(root) + "/Contents/Info.plist", "plist", 0644);
    dir.WriteFile(std::string(root) + "/Contents/MacOS/b", "bin", 0755);
  }
  const std::string one = dir.Join("one/B.app");
  const std::string two = dir.Join("two/B.app");
  EXPECT_EQ(*repairPlanTreeContentStateID(one), *repairPlanTreeContentStateID(two));
  // The place is part of a tree state, so equal trees at different paths differ here.
  EXPECT_NE(repairPlanTreeStateIDFor(one, one), repairPlanTreeStateIDFor(two, two));

  const std::string content = *repairPlanTreeContentStateID(one);
  const std::string payload = *repairPlanTreePayloadStateID(one);
  ::chmod(dir.Join("one/B.app/Contents/MacOS/b").c_str(), 0700);
  EXPECT_NE(*repairPlanTreeContentStateID(one), content);
  EXPECT_EQ(*repairPlanTreePayloadStateID(one), payload);
  EXPECT_TRUE(*repairPlanTreeHandoffAppMatches(one, payload));
  // The chmod changed the full digest, so the old one no longer matches; the payload digest has no
  // permission bits and still does.
  EXPECT_FALSE(*repairPlanTreeHandoffAppMatches(one, content));

  dir.WriteFile("two/B.app/Contents/._Info.plist", "sidecar");
  EXPECT_NE(*repairPlanTreeContentStateID(two), content);
  EXPECT_EQ(*repairPlanTreePayloadStateID(two), payload);
  dir.WriteFile("two/B.app/Contents/._x", "lone");
  // ._Info.plist is dropped because Info.plist lies beside it, but ._x has no x next to it and
  // counts as payload.
  EXPECT_NE(*repairPlanTreePayloadStateID(two), payload);

  std::set<std::string, std::less<>> rels{"a/b", "c"};
  EXPECT_TRUE(appleDoubleSidecarRel("a/._b", rels));
  EXPECT_TRUE(appleDoubleSidecarRel("._c", rels));
  // Nothing follows the prefix here; in the next case b exists below a, not beside ._b.
  EXPECT_FALSE(appleDoubleSidecarRel("a/._", rels));
  EXPECT_FALSE(appleDoubleSidecarRel("._b", rels));
}

TEST(RepairIdentityTest, BundleRefusals) {
  tw::testing::TempDir dir;
  dir.WriteFile("file", "x");
  Result<std::string> file = repairPlanTreeDigest(dir.Join("file"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "expected directory, got ----------");

  dir.WriteFile("A.app/x", "x");
  ASSERT_EQ(::mkfifo(dir.Join("A.app/p").c_str(), 0600), 0);
  Result<std::string> pipe = repairPlanTreeDigest(dir.Join("A.app"));
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().Message(), "unsupported bundle entry \"p\"");

  fs::create_directory_symlink(dir.Join("A.app"), dir.Join("L.app"));
  Result<std::string> link = repairPlanTreeDigest(dir.Join("L.app"));
  ASSERT_FALSE(link.ok());
  // The root is not followed: a link to a directory is refused with the type letter L.
  EXPECT_EQ(link.error().Message(), "expected directory, got L---------");
}

TEST(RepairIdentityTest, UnreadableDirectoryGivesTwoEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  tw::testing::TempDir dir;
  dir.WriteFile("T/locked/f", "x");
  ::chmod(dir.Join("T/locked").c_str(), 0);
  std::vector<repairPlanTreeEntry> entries = repairPlanTreeEntries(dir.Join("T"));
  ::chmod(dir.Join("T/locked").c_str(), 0700);
  // The mode is restored before this line, as a failing ASSERT returns at once and would leave the
  // directory locked.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].rel, dir.Join("T/locked"));
  EXPECT_EQ(entries[0].kind, "unreadable");
  EXPECT_EQ(entries[2].rel, "locked");
  EXPECT_EQ(entries[2].kind, "directory");
}

}  // namespace
}  // namespace tw::repair
