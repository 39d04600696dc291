/*
 * Runs the masking against real files in a temporary directory and observes it through the mask,
 * the log and the outbound boundary error. The fixture tests follow one cycle: install a source,
 * write snapshot files, use the mask so that the source is polled, then check what was replaced
 * and whether requests are blocked. Because the mask state is process-wide, the fixture resets it
 * around each test. The last test calls the decoder and the reader directly, without the mask.
 */
#include "botcredentials/botcredentials.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "desktop/botchannels/store.h"
#include "secrets/host_paths.h"
#include "secrets/mask.h"
#include "testing/temp_home.h"

namespace tw::botcredentials {
namespace {

// The id and secret are spliced in without JSON escaping, so callers must pass text free of quotes
// and backslashes.
std::string conn(std::string_view id, std::string_view secret) {
  return R"({"id":")" + std::string(id) +
         R"(","name":"n","provider":"telegram","sessionId":"s","chatId":"1","senderId":"2","secret":")" +
         std::string(secret) + "\"}";
}

// Learnt secrets outlive their source, so without these resets a value masked in one test would
// also be masked in the next.
class BotCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets::ResetForTesting(); }
  void TearDown() override {
    secrets::ResetForTesting();
    secrets::internal::ResetHostSecretPathsForTest();
  }

  std::string dir() const { return tmp_.Join("bot-channels"); }
  void write(std::string_view name, std::string_view content) const {
    tmp_.WriteFile("bot-channels/" + std::string(name), content, 0600);
  }
  static std::string mask(std::string_view text) { return secrets::Masker().String(text); }

  testing::TempDir tmp_;
};

TEST_F(BotCredentialsTest, InstallationsAreCountedPerDirectory) {
  std::function<void()> first = Install(dir());
  std::function<void()> second = Install(dir());
  EXPECT_TRUE(secrets::HostSecretPath(dir() + "/connections.json"));

  write("connections.json", "[" + conn("a", "token-one-1234") + "]");
  EXPECT_EQ(mask("x token-one-1234"), "x [secret:BOT_a]");
  // A release counts once however often it is called.
  first();
  first();
  // Two installations minus one effective release leave one, so the source is still polled and the
  // new secret is found.
  write("connections.json", "[" + conn("b", "token-two-5678") + "]");
  EXPECT_EQ(mask("token-two-5678"), "[secret:BOT_b]");
  second();
  // The source is gone: a value saved now is not learnt, values learnt
  // before stay masked.
  write("connections.json", "[" + conn("c", "token-three-9012") + "]");
  EXPECT_EQ(mask("token-three-9012 token-one-1234"), "token-three-9012 [secret:BOT_a]");
  // A damaged file no longer blocks anything once the source is gone.
  write("connections.json", "{");
  (void)secrets::Masker();
  EXPECT_FALSE(secrets::BoundaryError());
}

TEST_F(BotCredentialsTest, NoFilesMaskNothingAndBlockNothing) {
  std::function<void()> release = Install(dir());
  // With no secret learnt the mask itself tests false, which is different from a mask that was
  // used and changed nothing.
  EXPECT_FALSE(secrets::Masker());
  EXPECT_FALSE(secrets::BoundaryError());
  release();
}

TEST_F(BotCredentialsTest, SecretSavedAfterInstallIsMaskedInTheNextLogLine) {
  std::function<void()> release = Install(dir());
  log::ScopedCapture capture;
  // The filter fetches the mask anew for each line; that fetch polls the source and lets a secret
  // saved a moment ago be caught.
  log::SetLineFilter([](std::string_view line) { return secrets::Masker().String(line); });
  // Another process saves a connection: the source finds it at the next use.
  write("connections.json", "[" + conn("ext", "external-token-4321") + "]");
  log::Info("bot: got external-token-4321");
  // One saved through the store in this process.
  desktop::botchannels::Store store(dir());
  // The callback gets the current list and returns the complete new one, so it appends its entry
  // and hands the whole list back.
  Error err = store.Edit(
      Background(),
      [](std::vector<desktop::botchannels::Saved> cur) -> Result<std::vector<desktop::botchannels::Saved>> {
        desktop::botchannels::Saved s;
        s.config = {
            .id = "tg1", .name = "n", .provider = "telegram", .session_id = "s", .chat_id = "1", .sender_id = "2"};
        s.secret = "saved-token-8765";
        cur.push_back(s);
        return cur;
      });
  ASSERT_FALSE(err) << err.Message();
  log::Info("bot: got saved-token-8765");
  // The filter is set for the whole process and is removed here so that it does not act on later
  // tests.
  log::SetLineFilter(nullptr);
  const std::vector<std::string> lines = capture.sink().Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("got [secret:BOT_ext]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("got [secret:BOT_tg1]"), std::string::npos) << lines[1];
  release();
}

TEST_F(BotCredentialsTest, DamagedFilesBlockOutboundRequestsUntilRepaired) {
  std::function<void()> release = Install(dir());
  // An unclosed object fails to parse, which makes the source report an error at the next poll.
  write("connections.json", "{");
  (void)secrets::Masker();
  Error err = secrets::BoundaryError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "secret masking source unavailable; new outbound requests are blocked until storage is repaired");
  write("connections.json", "[" + conn("a", "token-one-1234") + "]");
  (void)secrets::Masker();
  EXPECT_FALSE(secrets::BoundaryError());

  // A damaged copy still lets the live file's secrets be masked, and blocks.
  write("connections.pre-members.json", std::string((1 << 20) + 1, ' '));
  // The copy holds 1048577 blanks, one byte over the limit. The live file is read first, so its
  // secret is already in the list when the copy is refused.
  EXPECT_EQ(mask("token-one-1234"), "[secret:BOT_a]");
  EXPECT_TRUE(secrets::BoundaryError());
  write("connections.pre-members.json", "[" + conn("old", "legacy-token-2468") + "]");
  EXPECT_EQ(mask("legacy-token-2468"), "[secret:BOT_old]");
  EXPECT_FALSE(secrets::BoundaryError());
  release();
}

TEST_F(BotCredentialsTest, ShortSecretsAreNotMasked) {
  std::function<void()> release = Install(dir());
  write("connections.json", "[" + conn("a", "abc") + "," + conn("b", "abcd") + "]");
  // Three characters stay readable and four are replaced, which pins the mask's minimum length
  // between them.
  EXPECT_EQ(mask("abc abcd"), "abc [secret:BOT_b]");
  release();
}

TEST(CredentialSnapshotTest, Shapes) {
  struct Case {
    std::string text;
    bool ok;
    size_t n;
  };
  // A missing secret still yields an entry, with an empty string, while a member of the wrong type
  // refuses the whole text. The count is compared for accepted rows alone, so refused rows carry
  // 0.
  const std::vector<Case> cases = {
      {"[]", true, 0},
      {"null", true, 0},
      {R"([{"id":"a","secret":"s","other":1}])", true, 1},
      {R"([{"id":"a"}])", true, 1},
      {"{}", false, 0},
      {"[1]", false, 0},
      {R"([{"id":1,"secret":"s"}])", false, 0},
      {R"([{"id":"a","secret":true}])", false, 0},
      {"[", false, 0},
  };
  for (const Case& c : cases) {
    Result<std::vector<Credential>> got = DecodeCredentialSnapshot(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got->size(), c.n) << c.text;
    } else {
      EXPECT_EQ(got.error().Message(), "invalid bot credential snapshot");
    }
  }
  testing::TempDir tmp;
  EXPECT_TRUE(ReadCredentialSnapshot(tmp.Join("missing.json")).ok());
  // Opening a directory read-only succeeds and the read then fails, so the error is the "invalid"
  // one and not "cannot read".
  Result<std::vector<Credential>> dir = ReadCredentialSnapshot(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "invalid bot credential snapshot");
}

}  // namespace
}  // namespace tw::botcredentials
