/*
 * Drives RecordHealthyConfig against real files in a temporary home and checks what lies on disk
 * afterwards. The fixture installs a fake clock, and its Record helper writes a config, moves the
 * clock on by one second and then records, so ids and order are predictable. The tests compare
 * bytes, count files and read the listing back, both after successful recordings and after refused
 * ones.
 */
#include "repair/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/path.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace tw::repair {
namespace {

namespace fs = std::filesystem;

class ConfigSnapshotTest : public ::testing::Test {
 protected:
  // The registered pointer outlives this object unless the destructor resets it; a later recording
  // would then read a destroyed clock.
  ConfigSnapshotTest() { internal::SetSnapshotClockForTest(&clock_); }
  ~ConfigSnapshotTest() override { internal::SetSnapshotClockForTest(nullptr); }

  Error Record(const std::string& content) {
    WriteConfig(content);
    clock_.Advance(std::chrono::seconds(1));
    return RecordHealthyConfig("1.2.3");
  }
  void WriteConfig(const std::string& content) {
    // TempHome takes paths relative to its root, hence the RelPath step here and in the reads
    // below.
    home_.WriteFile(*RelPath(home_.path(), config::UserConfigPath()), content, 0600);
  }
  std::string Lkg() { return home_.ReadFile(*RelPath(home_.path(), lastKnownGoodConfigPath())); }
  size_t SnapshotFiles() {
    size_t n = 0;
    // directory_iterator throws on a missing directory, and NoFileRecordsNothing counts files
    // without having recorded any.
    if (!fs::exists(snapshotDir())) return 0;
    for (const auto& e : fs::directory_iterator(snapshotDir())) {
      (void)e;
      ++n;
    }
    return n;
  }

  tw::testing::TempHome home_;
  FakeClock clock_;
};

TEST_F(ConfigSnapshotTest, NoFileRecordsNothing) {
  ASSERT_FALSE(RecordHealthyConfig("1"));
  EXPECT_FALSE(fs::exists(lastKnownGoodConfigPath()));
  EXPECT_EQ(SnapshotFiles(), 0u);
}

TEST_F(ConfigSnapshotTest, InvalidConfigChangesNothing) {
  ASSERT_FALSE(Record("model = \"a\"\n"));
  const std::string before = Lkg();
  Error err = Record("this is [not toml");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("config: ", 0), 0u) << err.Message();
  EXPECT_EQ(Lkg(), before);
  // One recorded content makes two files, the copy and its JSON side file.
  EXPECT_EQ(SnapshotFiles(), 2u);
}

TEST_F(ConfigSnapshotTest, SnapshotsPerDistinctContent) {
  ASSERT_FALSE(Record("model = \"a\"\n"));
  ASSERT_FALSE(Record("model = \"a\"\n"));
  EXPECT_EQ(ListConfigSnapshots()->size(), 1u);
  ASSERT_FALSE(Record("model = \"b\"\n"));
  // Only a repeat of the newest content is skipped: recording a, a, b, a leaves three snapshots,
  // because the last a follows b.
  ASSERT_FALSE(Record("model = \"a\"\n"));
  std::vector<ConfigSnapshot> list = *ListConfigSnapshots();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].sha256, Sha256Hex("model = \"a\"\n"));
  EXPECT_EQ(Lkg(), "model = \"a\"\n");
  // Four Record calls moved the clock four seconds, so second 24 means it started at second 20.
  // The id joins that time with the first 12 hex digits of the hash.
  EXPECT_EQ(list[0].id, "20231114T221324.000000000Z-" + list[0].sha256.substr(0, 12));

  for (const std::string& path :
       {lastKnownGoodConfigPath(), lastKnownGoodConfigPath() + ".json", list[0].path, list[0].path + ".json"}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  const std::string side = home_.ReadFile(*RelPath(home_.path(), lastKnownGoodConfigPath() + ".json"));
  EXPECT_EQ(side, "{\n  \"schemaVersion\": 1,\n  \"sourcePath\": \"" + config::UserConfigPath() +
                      "\",\n  \"recordedAt\": \"2023-11-14T22:13:24Z\",\n  \"version\": \"1.2.3\"\n}\n");
}

TEST_F(ConfigSnapshotTest, OnlyTheFiveNewestStay) {
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(Record("n = " + std::to_string(i) + "\n"));
  std::vector<ConfigSnapshot> list = *ListConfigSnapshots();
  ASSERT_EQ(list.size(), 5u);
  // Six recordings, n = 0 to 5, push out n = 0 and leave n = 1 as the oldest.
  EXPECT_EQ(list.back().sha256, Sha256Hex("n = 1\n"));
  EXPECT_EQ(SnapshotFiles(), 10u);
}

TEST_F(ConfigSnapshotTest, HandEditedSnapshotIsPutBack) {
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Record("n = " + std::to_string(i) + "\n"));
  const ConfigSnapshot oldest = ListConfigSnapshots()->back();
  home_.WriteFile(*RelPath(home_.path(), oldest.path), "n = 99\n", 0600);
  Error err = Record("n = 5\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "config snapshot " + oldest.id + " content changed during prune: snapshot " + oldest.id +
                               " failed SHA-256 verification");
  EXPECT_EQ(home_.ReadFile(*RelPath(home_.path(), oldest.path)), "n = 99\n");
  EXPECT_TRUE(fs::exists(oldest.path + ".json"));
  EXPECT_EQ(Lkg(), "n = 4\n");
  // Six pairs: the n = 5 snapshot was already written when pruning failed, while last-known-good
  // still held n = 4.
  EXPECT_EQ(SnapshotFiles(), 12u);
  // Recording the same content again finds the new snapshot as the newest,
  // skips pruning and updates the pair.
  ASSERT_FALSE(RecordHealthyConfig("1.2.3"));
  EXPECT_EQ(Lkg(), "n = 5\n");
}

TEST_F(ConfigSnapshotTest, MetadataThatDoesNotMatchItsNameIsNotListed) {
  ASSERT_FALSE(Record("n = 1\n"));
  ConfigSnapshot s = ListConfigSnapshots()->front();
  // The id inside this copy does not fit the name other.toml.json, so the listing must still count
  // one.
  fs::copy_file(s.path + ".json", JoinPath(snapshotDir(), "other.toml.json"));
  s.path = "/elsewhere/" + s.id + ".toml";
  EXPECT_EQ(validateConfigSnapshot(snapshotDir(), s).Message(), "snapshot path is outside snapshot directory");
  EXPECT_EQ(ListConfigSnapshots()->size(), 1u);
}

}  // namespace
}  // namespace tw::repair
