#include "desktop/botchannels/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "filelock/filelock.h"
#include "secrets/mask.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::desktop::botchannels {
namespace {

namespace fs = std::filesystem;

Config telegram(std::string id = "tg1") {
  Config c;
  c.id = std::move(id);
  c.name = "Team bot";
  c.provider = "telegram";
  c.session_id = "s-1";
  c.chat_id = "1001";
  c.sender_id = "42";
  return c;
}

Saved saved(Config c, std::string secret = "123456:telegram-token-abcdef") {
  return Saved{std::move(c), std::move(secret), false};
}

std::string text(const Error& e) {
  return e ? e.Message() : "";
}

struct ValidateCase {
  std::string name;
  std::function<void(Config&)> change;
  std::string want;
};

TEST(ValidateTest, Rules) {
  const std::vector<ValidateCase> cases = {
      {"valid", [](Config&) {}, ""},
      {"empty id", [](Config& c) { c.id = ""; }, "invalid connection ID"},
      {"id 65", [](Config& c) { c.id = std::string(65, 'a'); }, "invalid connection ID"},
      {"id 64", [](Config& c) { c.id = std::string(64, 'a'); }, ""},
      {"id dot", [](Config& c) { c.id = "a.b"; }, "invalid connection ID"},
      {"name 120", [](Config& c) { c.name = std::string(120, 'n'); }, ""},
      {"name 121", [](Config& c) { c.name = std::string(121, 'n'); },
       "connection name is required (maximum 120 bytes)"},
      {"name spaces", [](Config& c) { c.name = "   "; }, "connection name is required (maximum 120 bytes)"},
      {"provider", [](Config& c) { c.provider = "slack"; }, "unsupported bot provider"},
      {"feishu app", [](Config& c) { c.provider = "feishu"; }, "app ID is required"},
      {"openid alone",
       [](Config& c) {
         c.provider = "feishu";
         c.app_id = "cli_1";
         c.chat_id = "openid:";
       },
       "private chat recipient must match the allowed sender"},
      {"openid sender",
       [](Config& c) {
         c.provider = "lark";
         c.app_id = "cli_1";
         c.chat_id = "openid:ou1";
         c.sender_id = "ou1";
       },
       ""},
      {"openid other",
       [](Config& c) {
         c.provider = "lark";
         c.app_id = "cli_1";
         c.chat_id = "openid:ou2";
         c.sender_id = "ou1";
       },
       "private chat recipient must match the allowed sender"},
      {"follow bot session", [](Config& c) { c.session_id = "desktop-bot-x"; },
       "choose a shared local session, not another bot's dedicated session"},
      {"follow no session", [](Config& c) { c.session_id = ""; },
       "choose a shared local session, not another bot's dedicated session"},
      {"dedicated bot session",
       [](Config& c) {
         c.mode = "dedicated";
         c.session_id = "desktop-bot-x";
         c.model_ref = "acme/m";
         c.workspace_id = "w1";
       },
       ""},
      {"dedicated no model",
       [](Config& c) {
         c.mode = "dedicated";
         c.workspace_id = "w1";
       },
       "dedicated bots require a model and workspace"},
      {"member",
       [](Config& c) {
         c.mode = "member";
         c.session_id = "";
         c.member_id = "a-0123456789abcdef";
       },
       ""},
      {"member upper",
       [](Config& c) {
         c.mode = "member";
         c.member_id = "a-0123456789ABCDEF";
       },
       "choose a team member"},
      {"mode", [](Config& c) { c.mode = "auto"; }, "unsupported bot model mode"},
      {"session line feed", [](Config& c) { c.session_id = "s\n1"; }, "invalid bot session or model identity"},
      {"model 513",
       [](Config& c) {
         c.mode = "dedicated";
         c.model_ref = std::string(513, 'm');
         c.workspace_id = "w";
       },
       "invalid bot session or model identity"},
      {"chat line feed", [](Config& c) { c.chat_id = "1\n2"; },
       "session, allowed chat and allowed sender are required"},
      {"sender blank", [](Config& c) { c.sender_id = " "; }, "session, allowed chat and allowed sender are required"},
      {"sender 257", [](Config& c) { c.sender_id = std::string(257, '1'); },
       "session, allowed chat and allowed sender are required"},
  };
  for (const ValidateCase& tc : cases) {
    Config c = telegram();
    tc.change(c);
    EXPECT_EQ(text(Validate(c)), tc.want) << tc.name;
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets::ResetForTesting(); }
  void TearDown() override { secrets::ResetForTesting(); }

  std::string dir() const { return tmp_.Join("bot-channels"); }
  Store store() const { return Store(dir()); }
  void write(std::string_view content) const { tmp_.WriteFile("bot-channels/connections.json", content, 0600); }
  std::string read() const { return tmp_.ReadFile("bot-channels/connections.json"); }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec)) {
      if (e.path().filename().string().starts_with(".connections-")) out.push_back(e.path().string());
    }
    return out;
  }

  testing::TempDir tmp_;
};

TEST_F(StoreTest, MissingNullAndEmptyReadAsNoConnections) {
  Result<std::vector<Saved>> missing = store().Read();
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_TRUE(missing->empty());
  for (std::string_view content : {"null", "[]", " [ ] \n"}) {
    write(content);
    Result<std::vector<Saved>> got = store().Read();
    ASSERT_TRUE(got.ok()) << content;
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(StoreTest, ReadRefusesDamagedFiles) {
  const std::string ok_secret = R"(,"secret":"s3cr3t-token")";
  auto entry = [](std::string id, std::string secret_member) {
    return R"({"id":")" + id +
           R"(","name":"n","provider":"telegram","appId":"","sessionId":"s","chatId":"1","senderId":"2")" +
           secret_member + "}";
  };
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{", "invalid bot configuration"},
      {"{}", "invalid bot configuration"},
      {"[1]", "invalid bot configuration"},
      {R"([{"id":7}])", "invalid bot configuration"},
      {"[" + entry("a", ok_secret) + "," + entry("a", ok_secret) + "]", "invalid saved bot connection"},
      {"[" + entry("a", R"(,"secret":"  ")") + "]", "invalid saved bot connection"},
      {"[" + entry("a", "") + "]", "invalid saved bot connection"},
      {"[" + entry("a", R"(,"secret":")" + std::string(8193, 'x') + "\"") + "]", "invalid saved bot connection"},
      {"[" + entry("a", R"(,"secret":")" + std::string(8192, 'x') + "\"") + "]", ""},
      {"[" + entry("a b", ok_secret) + "]", "invalid saved bot connection"},
  };
  for (const Case& c : cases) {
    write(c.content);
    Result<std::vector<Saved>> got = store().Read();
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want) << c.content.substr(0, 120);
  }
}

TEST_F(StoreTest, SizeAndCountLimits) {
  const std::string one_mib = "[]" + std::string(kMaxConfigBytes - 2, ' ');
  write(one_mib);
  EXPECT_TRUE(store().Read().ok());
  write(one_mib + " ");
  Result<std::vector<Saved>> over = store().Read();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "invalid bot configuration");

  std::vector<Saved> list;
  for (int i = 0; i < 32; ++i) list.push_back(saved(telegram("tg" + std::to_string(i))));
  Result<std::string> full = EncodeList(list);
  ASSERT_TRUE(full.ok());
  write(*full);
  Result<std::vector<Saved>> got = store().Read();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), 32u);
  list.push_back(saved(telegram("tg32")));
  write(*EncodeList(list));
  got = store().Read();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "too many saved bot connections");
}

TEST_F(StoreTest, EditWritesTheListAndMasksEverySecret) {
  Saved a = saved(telegram("tg1"), "first-token-1234");
  a.enabled = true;
  Config w = telegram("wx1");
  w.provider = "weixin";
  w.mode = "dedicated";
  w.session_id = "desktop-bot-wx1";
  w.model_ref = "acme/m";
  w.workspace_id = "ws";
  Error err = store().Edit(Background(), [&](std::vector<Saved> cur) -> Result<std::vector<Saved>> {
    EXPECT_TRUE(cur.empty());
    return std::vector<Saved>{a, saved(w, "second-token-5678")};
  });
  ASSERT_FALSE(err) << err.Message();

  const std::string file = read();
  EXPECT_EQ(file.substr(0, 18), "[\n  {\n    \"id\": \"t");
  EXPECT_NE(file.find("\"enabled\": true"), std::string::npos);
  EXPECT_NE(file.find("\"mode\": \"dedicated\""), std::string::npos);
  EXPECT_EQ(file.find("legacySessionId"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(store().Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(temporaries().empty());

  Result<std::vector<Saved>> got = store().Read();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], a);
  EXPECT_EQ((*got)[1].config, w);

  const std::string masked = secrets::Masker().String("a first-token-1234 b second-token-5678");
  EXPECT_EQ(masked, "a [secret:BOT_tg1] b [secret:BOT_wx1]");
}

TEST_F(StoreTest, FailedEditLeavesTheFileAsItWas) {
  ASSERT_FALSE(store().Edit(Background(), [](std::vector<Saved>) -> Result<std::vector<Saved>> {
    return std::vector<Saved>{saved(telegram())};
  }));
  const std::string before = read();

  Error err = store().Edit(Background(), [](std::vector<Saved>) -> Result<std::vector<Saved>> {
    return Error::New("maximum 32 bot connections");
  });
  EXPECT_EQ(text(err), "maximum 32 bot connections");
  EXPECT_EQ(read(), before);
  EXPECT_TRUE(temporaries().empty());

  // A list that Read would refuse is not written either.
  struct Case {
    std::function<std::vector<Saved>(std::vector<Saved>)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](std::vector<Saved> l) {
         l.push_back(l[0]);
         return l;
       },
       "invalid saved bot connection"},
      {[](std::vector<Saved> l) {
         l[0].config.session_id = "desktop-bot-x";
         return l;
       },
       "invalid saved bot connection"},
      {[](std::vector<Saved> l) {
         l[0].secret = "";
         return l;
       },
       "invalid saved bot connection"},
      {[](std::vector<Saved> l) {
         for (int i = 0; i < 32; ++i) l.push_back(saved(telegram("n" + std::to_string(i))));
         return l;
       },
       "too many saved bot connections"},
  };
  for (const Case& c : cases) {
    err = store().Edit(Background(),
                       [&](std::vector<Saved> cur) -> Result<std::vector<Saved>> { return c.change(std::move(cur)); });
    EXPECT_EQ(text(err), c.want);
    EXPECT_EQ(read(), before);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(store().Read().ok());
  }

  // A damaged file is not overwritten by an edit.
  write("{");
  err = store().Edit(Background(), [](std::vector<Saved>) -> Result<std::vector<Saved>> {
    ADD_FAILURE() << "the edit function ran on a damaged file";
    return std::vector<Saved>{};
  });
  EXPECT_EQ(text(err), "invalid bot configuration");
  EXPECT_EQ(read(), "{");
}

TW_TEST_HELPER(HoldBotConfigLock) {
  Result<filelock::Release> lock = filelock::Acquire(Background(), args.at(0));
  if (!lock.ok()) return 2;
  testing::SignalReady();
  pause();
  return 0;
}

TEST_F(StoreTest, EditGivesUpWhileAnotherProcessHoldsTheLock) {
  fs::create_directories(dir());
  testing::ChildProcess child = testing::SpawnSelf("HoldBotConfigLock", {JoinPath(dir(), "config.lock")});
  ASSERT_TRUE(child.WaitReady());
  const auto start = std::chrono::steady_clock::now();
  Error err = store().Edit(Background(), [](std::vector<Saved>) -> Result<std::vector<Saved>> {
    ADD_FAILURE() << "the edit function ran without the lock";
    return std::vector<Saved>{};
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text(err), "bot configuration is busy");
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_FALSE(store().Edit(Background(), [](std::vector<Saved>) -> Result<std::vector<Saved>> {
    return std::vector<Saved>{saved(telegram())};
  }));
}

}  // namespace
}  // namespace tw::desktop::botchannels
