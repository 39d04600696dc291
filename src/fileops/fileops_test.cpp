/*
 * Checks file observations against real files in a temporary home and against hand-made targets.
 * The disk tests take status records before and after a change and compare the keys and versions
 * derived from them. The store test carries one recorded observation through a rename, a
 * replacement, an absence and a removal, so its steps depend on their order. The last test uses a
 * second thread to show that LockMany excludes.
 */
#include "fileops/fileops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/path.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::fileops {
namespace {

struct stat StatOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

void WriteFile(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DiskSnapshotTest, VersionsFollowMetadata) {
  testing::TempHome home;
  std::string f = JoinPath(home.path(), "a.txt");
  WriteFile(f, "one");
  struct stat st = StatOf(f);
  auto [t1, v1] = DiskSnapshot(f, &st);
  EXPECT_EQ(t1.route, "disk");
  // Only the start is compared, since device and inode numbers differ from machine to machine.
  EXPECT_EQ(t1.key.rfind("native:dev=", 0), 0u) << t1.key;
  EXPECT_EQ(v1.rfind("disk-v1:", 0), 0u);
  // Eight characters of prefix and 64 hex digits of SHA-256.
  EXPECT_EQ(v1.size(), 8u + 64u);
  EXPECT_EQ(DiskSnapshot(f, &st).second, v1);  // stable

  // Content, size and modification time stay as they were; the mode and the status-change time are
  // what move the version.
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  struct stat after_chmod = StatOf(f);
  EXPECT_NE(DiskSnapshot(f, &after_chmod).second, v1);

  auto [t0, v0] = DiskSnapshot(f, nullptr);
  EXPECT_EQ(t0.key, "path:" + t0.path);
  EXPECT_EQ(v0, "");
  // An invalid descriptor makes no difference, as the version comes from the status record alone.
  EXPECT_EQ(DiskHandleSnapshot(f, -1, &st).second, v1);
}

TEST(StoreTest, FoundByKeyAfterRenameAndByPathAfterReplace) {
  testing::TempHome home;
  std::string f = JoinPath(home.path(), "a.txt");
  std::string g = JoinPath(home.path(), "b.txt");
  WriteFile(f, "one");
  struct stat st = StatOf(f);
  auto [target, version] = DiskSnapshot(f, &st);
  Store store;
  store.ObservePresent(target, version);

  // A rename keeps the inode. The path b.txt was never recorded, so the lookup below can only
  // succeed by key.
  ASSERT_EQ(rename(f.c_str(), g.c_str()), 0);
  struct stat moved = StatOf(g);
  Observation by_key = store.Get(DiskTarget(g, &moved));
  EXPECT_EQ(by_key.kind, ObservationKind::kPresent);
  EXPECT_EQ(by_key.version, version);

  // A new file at the old path: another inode, found by path with the old version.
  WriteFile(f, "two, longer");
  // The first file still exists as b.txt and holds its inode, so the new file is bound to get
  // another one.
  struct stat fresh = StatOf(f);
  auto [new_target, new_version] = DiskSnapshot(f, &fresh);
  EXPECT_NE(new_target.key, target.key);
  Observation by_path = store.Get(new_target);
  EXPECT_EQ(by_path.version, version);
  EXPECT_NE(new_version, version);

  // Empty versions and keys record nothing.
  store.ObservePresent(new_target, "");
  EXPECT_EQ(store.Get(new_target).version, version);
  // With an empty key not even the path is recorded, so the lookup finds nothing in either map.
  store.ObserveAbsent(Target{"disk", "", "/x"});
  EXPECT_EQ(store.Get(Target{"disk", "", "/x"}).kind, ObservationKind::kNone);

  // Replaces the path entry and adds one for the new inode; the first inode's entry is untouched.
  store.ObserveAbsent(new_target);
  EXPECT_EQ(store.Get(new_target), (Observation{ObservationKind::kAbsent, ""}));
  auto copy = store.Clone();
  store.Forget(new_target);
  EXPECT_EQ(store.Get(new_target).kind, ObservationKind::kNone);
  // The clone was taken before Forget and has maps of its own, so it still knows the absence.
  EXPECT_EQ(copy->Get(new_target).kind, ObservationKind::kAbsent);

  // Null stores.
  EXPECT_EQ(Get(nullptr, target).kind, ObservationKind::kNone);
  ObservePresent(nullptr, target, "v");
  EXPECT_NE(Clone(nullptr), nullptr);
  auto shared = std::make_shared<Store>();
  EXPECT_EQ(StoreFromContext(WithStore(Background(), shared)), shared);
  EXPECT_EQ(StoreFromContext(Background()), nullptr);
}

TEST(CanonicalPathTest, LinksAndMissingFiles) {
  testing::TempHome home;
  std::string real = JoinPath(home.path(), "real");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  std::string link = JoinPath(home.path(), "link");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Expected values start from the resolved folder, because the temporary home may itself lie
  // behind a link.
  std::string resolved_real = CanonicalPath(real);
  EXPECT_EQ(CanonicalPath(link), resolved_real);
  // Neither "new" nor "file.txt" exists, so two elements are set aside and must return in the
  // right order.
  EXPECT_EQ(CanonicalPath(JoinPath(link, "new/file.txt")), JoinPath(resolved_real, "new/file.txt"));
  EXPECT_EQ(DiskTarget(JoinPath(link, "x"), nullptr).path, JoinPath(resolved_real, "x"));
}

TEST(OverlayTest, RoutesAndVersions) {
  Target plain = OverlayTargetWithIdentity("/tmp/x", "  ");
  EXPECT_EQ(plain.route, "overlay");
  // Blanks around an identity are trimmed before hashing, so both spellings name one generation.
  Target a = OverlayTargetWithIdentity("/tmp/x", " buf-1 ");
  Target b = OverlayTargetWithIdentity("/tmp/x", "buf-1");
  EXPECT_EQ(a.route, b.route);
  EXPECT_EQ(a.route.size(), 8u + 64u);
  EXPECT_EQ(a.key, "path:" + a.path);
  EXPECT_EQ(OverlayVersion("abc"), "overlay-v1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LockManyTest, StripesAndExclusion) {
  Target own{"disk", "path:/w/a", "/w/a"};
  // Key and "path:" text are equal here, so the target's two stripes collapse into one.
  EXPECT_EQ(MutationStripes({own}).size(), 1u);
  EXPECT_EQ(MutationStripes({own, own}).size(), 1u);
  // The number of stripes is not checked, since two hashes may fall on the same one; order and
  // range hold regardless.
  auto stripes = MutationStripes({own, Target{"disk", "native:dev=1,ino=2,rdev=0", "/w/b"}});
  EXPECT_TRUE(std::is_sorted(stripes.begin(), stripes.end()));
  for (size_t s : stripes) EXPECT_LT(s, 257u);

  auto unlock = LockMany({own});
  // A plain bool suffices: the thread writes it only while holding the stripe, which is released
  // after the first read, and join comes before the second.
  bool entered = false;
  std::thread other([&] {
    auto u = LockMany({own});
    entered = true;
    u();
  });
  // Gives the thread time to reach the lock. A slow start cannot fail the test, as the flag then
  // stays false as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  unlock();
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace tw::fileops
