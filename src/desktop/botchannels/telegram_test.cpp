
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "desktop/botchannels/adapter.h"
#include "desktop/botchannels/runner_test.h"
#include "testing/botfakes/botfakes.h"

namespace tw::desktop::botchannels {
namespace {

using testing::botfakes::TelegramFake;

constexpr std::string_view kToken = "123456:telegram-test-token";

Saved connection() {
  Saved s;
  s.config = {
      .id = "tg1", .name = "n", .provider = "telegram", .session_id = "s", .chat_id = "1001", .sender_id = "42"};
  s.secret = std::string(kToken);
  return s;
}

int64_t member(const std::string& body, std::string_view key) {
  Result<json::Value> v = json::Value::Parse(body);
  if (!v.ok()) return -999;
  std::optional<json::Value> f = v->Find(key);
  return f ? f->AsInt64().value_or(-999) : -999;
}

class TelegramTest : public ::testing::Test {
 protected:
  std::unique_ptr<Adapter> adapter() {
    Result<BotClient> c = HTTPClient(netclient::ProxySpec{.mode = "off"});
    EXPECT_TRUE(c.ok());
    Endpoints e;
    e.telegram = fake_.url();
    return NewAdapter(*c, connection(), e);
  }
  TelegramFake fake_;
};

TEST_F(TelegramTest, BacklogIsDroppedThenUpdatesFlow) {
  for (int i = 1; i <= 10; ++i) fake_.Add({.id = 100 + i, .text = "old " + std::to_string(i)});
  std::unique_ptr<Adapter> a = adapter();
  Runner r(*a);
  ASSERT_TRUE(fake_.WaitCalls("getUpdates", 2));
  std::vector<testing::botfakes::Call> polls = fake_.Calls("getUpdates");
  EXPECT_EQ(member(polls[0].body, "offset"), -1);
  EXPECT_EQ(member(polls[0].body, "timeout"), 0);
  EXPECT_EQ(member(polls[1].body, "offset"), 111);
  EXPECT_EQ(member(polls[1].body, "timeout"), 25);
  EXPECT_NE(polls[1].body.find(R"("allowed_updates":["message"])"), std::string::npos);
  EXPECT_TRUE(r.got().empty());
  EXPECT_EQ(r.statuses(), std::vector<std::string>{"connected"});
  EXPECT_EQ(polls[0].path, "/bot" + std::string(kToken) + "/getUpdates");

  // Bots and updates without a message are skipped, the offset moves on.
  fake_.Add({.id = 111, .text = "from a bot", .is_bot = true});
  fake_.Add({.id = 112, .has_message = false});
  fake_.Add({.id = 113, .text = "hello"});
  ASSERT_TRUE(r.WaitGot(1));
  // The poll after the hello asks past it.
  fake_.Add({.id = 114, .text = "next"});
  ASSERT_TRUE(r.WaitGot(2));
  Error err = r.Stop();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  std::vector<Incoming> got = r.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "113");
  EXPECT_EQ(got[0].chat_id, "1001");
  EXPECT_EQ(got[0].sender_id, "42");
  EXPECT_EQ(got[0].text, "hello");
  polls = fake_.Calls("getUpdates");
  bool asked_past = false;
  for (const auto& p : polls) asked_past = asked_past || member(p.body, "offset") == 114;
  EXPECT_TRUE(asked_past);
}

TEST_F(TelegramTest, HandlerErrorIsOfferedAgainByTheNextRun) {
  std::unique_ptr<Adapter> a = adapter();
  {
    Runner first(*a);
    ASSERT_TRUE(fake_.WaitCalls("getUpdates", 2));
    first.Stop();
  }
  for (int i = 1; i <= 5; ++i) fake_.Add({.id = i, .text = "m" + std::to_string(i)});
  Runner failing(*a, [](const Incoming& in) { return in.id == "3" ? Error::New("handler down") : Error(); });
  Error err = failing.Join();
  EXPECT_EQ(err.Message(), "handler down");
  ASSERT_EQ(failing.got().size(), 3u);
  EXPECT_EQ(failing.statuses(), std::vector<std::string>{"connected"});

  const size_t before = fake_.Calls().size();
  Runner again(*a);
  ASSERT_TRUE(again.WaitGot(3));
  std::vector<testing::botfakes::Call> calls = fake_.Calls();
  ASSERT_GT(calls.size(), before + 1);
  EXPECT_EQ(calls[before].method, "getMe");
  EXPECT_EQ(member(calls[before + 1].body, "offset"), 3);
  again.Stop();
  std::vector<Incoming> got = again.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "3");
  EXPECT_EQ(got[2].id, "5");
  EXPECT_EQ(again.statuses().at(0), "connected");
}

TEST_F(TelegramTest, Rejections) {
  std::unique_ptr<Adapter> a = adapter();
  fake_.SetMeOK(false);
  Runner me(*a);
  Error err = me.Join();
  EXPECT_EQ(err.Message(), "Telegram rejected credentials");
  EXPECT_FALSE(IsTemporary(err));
  fake_.SetMeOK(true);
  fake_.SetPollOK(false);
  Runner poll(*a);
  EXPECT_EQ(poll.Join().Message(), "Telegram polling rejected; check token and existing webhook/poller");
}

TEST_F(TelegramTest, SendSplitsAndStopsAtTheFirstRejection) {
  std::unique_ptr<Adapter> a = adapter();
  EXPECT_FALSE(a->Send(Background(), ""));
  EXPECT_TRUE(fake_.Calls("sendMessage").empty());
  EXPECT_FALSE(a->Send(Background(), std::string(1801, 'x')));
  std::vector<testing::botfakes::Call> sends = fake_.Calls("sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0].body.find(R"("chat_id":"1001")"), std::string::npos);
  fake_.RejectSendFrom(4);
  Error err = a->Send(Background(), std::string(3601, 'y'));
  EXPECT_EQ(err.Message(), "Telegram send rejected");
  EXPECT_EQ(fake_.Calls("sendMessage").size(), 4u);
}

}  // namespace
}  // namespace tw::desktop::botchannels
