/*
 * Runs the freeze and the reference listing on inbox directories written by hand, without a Store,
 * so that each manifest and body can be made wrong in one chosen way. The first test covers paths
 * that are no usable directory; the second takes a two-item inbox through lock, listing and
 * release, then overwrites its files to bring out the failures.
 */
#include "sessioninbox/inbox.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/path.h"
#include "gtest/gtest.h"
#include "identitylock/identitylock.h"
#include "testing/temp_home.h"

namespace tw::sessioninbox {
namespace {

namespace fs = std::filesystem;

TEST(InboxFreezeTest, MissingDirectoryAndNonDirectories) {
  tw::testing::TempDir tmp;
  auto release = FreezeSnapshot(Context(), tmp.Join("inbox"));
  ASSERT_TRUE(release.ok());
  (*release)();
  auto refs = FrozenContentRefs(tmp.Join("inbox"));
  ASSERT_TRUE(refs.ok());
  EXPECT_TRUE(refs->empty());
  tmp.WriteFile("file", "x");
  EXPECT_EQ(FreezeSnapshot(Context(), tmp.Join("file")).error().Message(),
            "sessioninbox: snapshot source is not a directory");
  fs::create_directory(tmp.Join("real"));
  // The target is a real directory, so only the link itself can be the reason for the refusal.
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  EXPECT_EQ(FreezeSnapshot(Context(), tmp.Join("link")).error().Message(),
            "sessioninbox: snapshot source is not a directory");
}

TEST(InboxFreezeTest, HoldsTheTransactionLockAndListsRefs) {
  tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("inbox");
  fs::create_directories(JoinPath(dir, "blobs"));
  // Both bodies embed this same reference, so merging duplicates would give 1 below instead of 2.
  const std::string image =
      R"({"kind":"attachment","attachment":{"v":1,"content":{"digest":"d1","bytes":5},"width":1,"height":1}})";
  const std::string body1 = R"({"displayText":"a","rawText":"a","submitText":"a","imageInputs":[)" + image + "]}";
  const std::string body2 = R"({"displayText":"b","rawText":"b","submitText":"b","imageInputs":[)" + image + "]}";
  tmp.WriteFile("inbox/blobs/i1.json", body1);
  tmp.WriteFile("inbox/blobs/i2.x.json", body2);
  // The file name is blobName plus ".json", hence "i2.x.json" for the second item. That item has
  // no checksum, which must not stop its body from being read.
  tmp.WriteFile("inbox/manifest.json",
                R"({"schemaVersion":3,"items":[{"id":"i1","blobName":"i1","intent":"followup","state":"queued",)"
                R"("checksum":")" +
                    Sha256Hex(body1) + R"("},{"id":"i2","blobName":"i2.x","intent":"steer","state":"running"}]})");
  auto release = FreezeSnapshot(Context(), dir);
  ASSERT_TRUE(release.ok()) << release.error().Message();
  // While frozen nobody else gets the lock.
  EXPECT_FALSE(identitylock::TryAcquireMode(JoinPath(dir, "transaction.lock"), identitylock::Mode::kExclusive).ok());
  auto refs = FrozenContentRefs(dir);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  EXPECT_EQ(refs->size(), 2u);  // once per item
  (*release)();
  auto again = identitylock::TryAcquireMode(JoinPath(dir, "transaction.lock"), identitylock::Mode::kExclusive);
  ASSERT_TRUE(again.ok());
  (*again)();

  // A trailing space leaves the JSON valid but changes its hash, so decoding alone would not
  // notice it.
  tmp.WriteFile("inbox/blobs/i1.json", body1 + " ");
  EXPECT_FALSE(FrozenContentRefs(dir).ok());  // checksum mismatch
  // Schema 4 is still read for its journal, so 5 is the lowest that must be refused. The empty
  // item list rules out a body as the cause.
  tmp.WriteFile("inbox/manifest.json", R"({"schemaVersion":5,"items":[]})");
  EXPECT_EQ(FrozenContentRefs(dir).error().Message(), "inbox schema is newer and is read-only");
  tmp.WriteFile(
      "inbox/manifest.json",
      R"({"schemaVersion":3,"items":[{"id":"../x","blobName":"../x","intent":"followup","state":"queued"}]})");
  EXPECT_FALSE(FrozenContentRefs(dir).ok());
}

}  // namespace
}  // namespace tw::sessioninbox
