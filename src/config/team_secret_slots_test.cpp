/*
 * Runs the slot store against a real temporary directory and checks both its error texts and the
 * files it leaves on disk. The fixture names a slot directory without creating it, so the first
 * successful call that needs storage has to make it. Tests plant odd files there by hand where the
 * store's own methods would refuse to write them. The fingerprint test also starts a second
 * process on the same directory.
 */
#include "config/team_secret_slots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/path.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Computes the fingerprint of "request" in the slot directory args[0] and
// writes it to args[1].
TW_TEST_HELPER(TeamSecretFingerprint) {
  // The child reports through its exit code and the output file: a failed fingerprint gives 2,
  // which the parent sees as an unsuccessful Wait.
  TeamSecretSlots slots;
  slots.dir = args[0];
  Result<std::string> fp = slots.Fingerprint(Background(), "request");
  if (!fp.ok()) return 2;
  std::ofstream(args[1]) << *fp;
  return 0;
}

class TeamSecretSlotsTest : public ::testing::Test {
 protected:
  TeamSecretSlotsTest() { slots_.dir = tmp_.Join("slots"); }
  tw::testing::TempDir tmp_;
  TeamSecretSlots slots_;
  Context ctx_ = Background();
};

TEST_F(TeamSecretSlotsTest, SaveAndReadBack) {
  // Both ends of the accepted range, 4 and 16384 bytes, must pass; the loop further down tries 3
  // and 16385, one byte outside each end.
  for (size_t n : {size_t{4}, size_t{16384}}) {
    const std::string value(n, 'v');
    Result<std::string> name = slots_.Save(ctx_, value);
    ASSERT_TRUE(name.ok()) << name.error().Message();
    EXPECT_TRUE(ValidTeamSecretSlotName(*name)) << *name;
    struct stat st;
    ASSERT_EQ(::stat(JoinPath(slots_.dir, *name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(slots_.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Result<std::string> back = slots_.Read(*name);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, value);
  }
  for (const std::string& bad : {std::string("abc"), std::string(16385, 'x')}) {
    EXPECT_EQ(slots_.Save(ctx_, bad).error().Message(), "invalid Team secret slot value");
  }
  // "abcd" has a legal length, so this error comes from the empty dir, which shares its message
  // with a bad value.
  EXPECT_EQ(TeamSecretSlots{}.Save(ctx_, "abcd").error().Message(), "invalid Team secret slot value");
  EXPECT_EQ(slots_.SaveWithIntent(ctx_, "abcd", "").error().Message(), "Team secret intent directory required");
}

TEST_F(TeamSecretSlotsTest, ReferencesAndSpecialSlots) {
  const std::string hex(32, 'a');
  // The last name has the full 35 characters, so its length cannot give it away and the slash
  // itself must be rejected.
  for (const std::string& bad :
       {"ts-" + std::string(32, 'A'), "ts-" + std::string(31, 'a'), "ts-../" + hex, "ts-" + hex.substr(0, 31) + "/"}) {
    EXPECT_EQ(slots_.Read(bad).error().Message(), "invalid Team secret slot reference") << bad;
    EXPECT_EQ(slots_.Remove(bad).Message(), "invalid Team secret slot reference") << bad;
  }
  // The name is well formed but the directory does not exist yet, which is reported differently
  // from a slot missing in an existing directory, as checked below.
  EXPECT_EQ(slots_.Read("ts-" + hex).error().Message(), "Team secret storage unavailable");
  ASSERT_TRUE(slots_.Save(ctx_, "value").ok());

  // A slot that is a link to a readable file is never followed.
  tmp_.WriteFile("outside", "secret-outside");
  const std::string link = "ts-" + std::string(32, 'b');
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), JoinPath(slots_.dir, link).c_str()), 0);
  EXPECT_EQ(slots_.Read(link).error().Message(), "Team secret slot unavailable");
  EXPECT_EQ(slots_.Remove(link).Message(), "Team secret cleanup requires a regular slot");
  EXPECT_EQ(slots_.Read("ts-" + hex).error().Message(), "Team secret slot unavailable");  // missing

  const std::string small = "ts-" + std::string(32, 'c');
  tmp_.WriteFile("slots/" + small, "abc");
  EXPECT_EQ(slots_.Read(small).error().Message(), "Team secret slot invalid");
  const std::string big = "ts-" + std::string(32, 'd');
  tmp_.WriteFile("slots/" + big, std::string(16385, 'x'));
  // The store words the two size errors differently: a short slot is "invalid", an oversized one
  // "unavailable".
  EXPECT_EQ(slots_.Read(big).error().Message(), "Team secret slot unavailable");

  // An Error tests true when it holds a failure, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE(slots_.Remove(small));
  EXPECT_FALSE(Exists(JoinPath(slots_.dir, small)));
  EXPECT_FALSE(slots_.Remove(small));  // already gone
  EXPECT_TRUE(Exists(tmp_.Join("outside")));
  TeamSecretSlots missing;
  missing.dir = tmp_.Join("no-such-dir");
  EXPECT_FALSE(missing.Remove("ts-" + hex));
}

TEST_F(TeamSecretSlotsTest, RecoveryKeepsPublishedSlots) {
  const std::string intents = tmp_.Join("intents");
  Result<std::string> kept = slots_.SaveWithIntent(ctx_, "kept-value", intents);
  Result<std::string> lost = slots_.SaveWithIntent(ctx_, "lost-value", intents);
  ASSERT_TRUE(kept.ok() && lost.ok());
  EXPECT_EQ(tmp_.ReadFile("intents/" + *kept), "1\n");
  // Both intents still exist after their saves succeeded. Recovery deletes both files, but of the
  // two slots just the one absent from the published set.
  ASSERT_FALSE(slots_.RecoverPending(ctx_, intents, {*kept}));
  EXPECT_TRUE(slots_.Read(*kept).ok());
  EXPECT_EQ(slots_.Read(*lost).error().Message(), "Team secret slot unavailable");
  EXPECT_FALSE(Exists(JoinPath(intents, *kept)));
  EXPECT_FALSE(Exists(JoinPath(intents, *lost)));

  const std::string v2 = "ts-" + std::string(32, 'e');
  tmp_.WriteFile("intents/" + v2, "2\n");
  EXPECT_EQ(slots_.RecoverPending(ctx_, intents, {}).Message(), "unknown Team secret creation intent version");
  tmp_.WriteFile("intents/" + v2, "1\n\n");
  EXPECT_EQ(slots_.RecoverPending(ctx_, intents, {}).Message(), "invalid Team secret creation intent");
  EXPECT_FALSE(slots_.RecoverPending(ctx_, tmp_.Join("none"), {}));
}

TEST_F(TeamSecretSlotsTest, FingerprintKeyIsSharedByProcesses) {
  const std::string out = tmp_.Join("child-fp");
  // The child starts before the parent asks for its own fingerprint and is awaited afterwards, so
  // both may try to create the key at once. Equal results show that they ended up with one key.
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("TeamSecretFingerprint", {slots_.dir, out});
  Result<std::string> mine = slots_.Fingerprint(ctx_, "request");
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_EQ(mine->size(), 64u);
  ASSERT_TRUE(child.Wait().success());
  EXPECT_EQ(tmp_.ReadFile("child-fp"), *mine);
  EXPECT_NE(*slots_.Fingerprint(ctx_, "other"), *mine);
  struct stat st;
  ASSERT_EQ(::stat(JoinPath(slots_.dir, "fingerprint-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key file of the wrong length must give an error; a silently made new key would change every
  // earlier fingerprint.
  tmp_.WriteFile("slots/fingerprint-key", "short");
  EXPECT_EQ(slots_.Fingerprint(ctx_, "x").error().Message(), "Team secret request fingerprint unavailable");
  EXPECT_EQ(TeamSecretSlots{}.Fingerprint(ctx_, "x").error().Message(), "Team secret storage unavailable");
}

}  // namespace
}  // namespace tw::config
