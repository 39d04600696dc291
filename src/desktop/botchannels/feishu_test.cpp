#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/strings.h"
#include "desktop/botchannels/adapter.h"
#include "desktop/botchannels/feishu_ws.h"
#include "desktop/botchannels/runner_test.h"
#include "testing/botfakes/botfakes.h"
#include "testing/wait.h"

namespace tw::desktop::botchannels {
namespace {

using testing::botfakes::FeishuFake;

constexpr int64_t kStart = 1'700'000'000'000;

Saved connection(std::string chat = "oc1") {
  Saved s;
  s.config = {.id = "fs1",
              .name = "n",
              .provider = "feishu",
              .app_id = "cli_a1",
              .session_id = "s",
              .chat_id = std::move(chat),
              .sender_id = "ou1"};
  s.secret = "feishu-app-secret-1234";
  return s;
}

struct Ev {
  std::string id = "om1";
  int64_t created = kStart;
  std::string sender_type = "user";
  std::string open_id = "ou1";
  std::string chat = "oc1";
  std::string chat_type = "group";
  std::string type = "text";
  std::string text = "hi";
};

std::string event(const Ev& e) {
  const std::string content = e.type == "text" ? json::Quote("{\"text\":" + json::Quote(e.text) + "}")
                                               : json::Quote(R"({"image_key":"img_1"})");
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_type":")" +
         e.sender_type + R"(","sender_id":{"open_id":")" + e.open_id + R"("}},"message":{"message_id":")" + e.id +
         R"(","create_time":")" + std::to_string(e.created) + R"(","chat_id":")" + e.chat + R"(","chat_type":")" +
         e.chat_type + R"(","message_type":")" + e.type + R"(","content":)" + content + "}}}";
}

class FeishuTest : public ::testing::Test {
 protected:
  FeishuTest() : clock_(FromUnixMillis(kStart)) {}
  std::unique_ptr<Adapter> adapter(Saved s = connection()) {
    Result<BotClient> c = HTTPClient(netclient::ProxySpec{.mode = "off"});
    EXPECT_TRUE(c.ok());
    Endpoints e;
    e.feishu = fake_.url();
    return NewAdapter(*c, s, e, &clock_);
  }
  FakeClock clock_;
  FeishuFake fake_;
};

TEST_F(FeishuTest, TokenIsCachedUntilAMinuteBeforeItExpires) {
  fake_.SetToken(0, 7200);
  std::unique_ptr<Adapter> a = adapter();
  ASSERT_FALSE(a->Send(Background(), "one"));
  clock_.Advance(std::chrono::seconds(7139));
  ASSERT_FALSE(a->Send(Background(), "two"));
  EXPECT_EQ(fake_.TokensIssued(), 1u);
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(a->Send(Background(), "three"));
  EXPECT_EQ(fake_.TokensIssued(), 2u);
  std::vector<testing::botfakes::Call> sends = fake_.Calls("messages");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[2].Header("Authorization"), "Bearer t-2");
  EXPECT_EQ(sends[0].query, "receive_id_type=chat_id");
  Result<json::Value> body = json::Value::Parse(sends[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Find("msg_type")->AsString(), "text");
  EXPECT_EQ(body->Find("receive_id")->AsString(), "oc1");
  EXPECT_EQ(body->Find("content")->AsString(), R"({"text":"one"})");
  std::vector<testing::botfakes::Call> tokens = fake_.Calls("tenant_access_token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0].body.find(R"("app_id":"cli_a1")"), std::string::npos);

  fake_.SetToken(0, 30);
  std::unique_ptr<Adapter> short_lived = adapter();
  ASSERT_FALSE(short_lived->Send(Background(), "a"));
  ASSERT_FALSE(short_lived->Send(Background(), "b"));
  EXPECT_EQ(fake_.TokensIssued(), 4u);

  fake_.SetToken(1, 7200);
  EXPECT_EQ(adapter()->Send(Background(), "x").Message(), "Feishu/Lark credentials rejected");
}

TEST_F(FeishuTest, PrivateChatRepliesByOpenIDAndRejectionStopsTheChunks) {
  std::unique_ptr<Adapter> a = adapter(connection("openid:ou1"));
  fake_.RejectMessage(2);
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "中";
  Error err = a->Send(Background(), text);
  EXPECT_EQ(err.Message(), "Feishu/Lark reply rejected; check bot messaging permissions");
  std::vector<testing::botfakes::Call> sends = fake_.Calls("messages");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].query, "receive_id_type=open_id");
  Result<json::Value> body = json::Value::Parse(sends[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Find("receive_id")->AsString(), "ou1");
  Result<json::Value> content = json::Value::Parse(body->Find("content")->AsString());
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(RuneCount(content->Find("text")->AsString()), 1800u);
}

TEST_F(FeishuTest, EventsAreFilteredDeliveredAndAcknowledged) {
  std::unique_ptr<Adapter> a = adapter();
  Runner r(*a, [](const Incoming& in) { return in.text == "fail" ? Error::New("handler down") : Error(); });
  ASSERT_TRUE(fake_.WaitConnections(1));
  ASSERT_TRUE(r.WaitStatuses(1));
  EXPECT_EQ(r.statuses(), std::vector<std::string>{"connected"});

  // Each is acknowledged; only some are delivered.
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "early", .created = kStart - 1}))), 200);
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "app", .sender_type = "app"}))), 200);
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent("not json")), 200);
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "same-ms", .created = kStart}))), 200);
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "image", .type = "image"}))), 200);
  // A payload split over three frames is put together once.
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "split", .text = std::string(300, 's')}), 3)), 200);
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "bad", .text = "fail"}))), 500);
  // A frame that does not decode is dropped.
  fake_.SendRaw("\xff\xff\xff");
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "last"}))), 200);
  r.Stop();
  std::vector<Incoming> got = r.got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].id, "same-ms");
  EXPECT_EQ(got[0].chat_id, "oc1");
  EXPECT_EQ(got[0].sender_id, "ou1");
  EXPECT_EQ(got[0].text, "hi");
  EXPECT_EQ(got[1].id, "image");
  EXPECT_EQ(got[1].text, "");
  EXPECT_EQ(got[2].id, "split");
  EXPECT_EQ(got[2].text, std::string(300, 's'));
  EXPECT_EQ(got[3].id, "bad");
  EXPECT_EQ(got[4].id, "last");
}

TEST_F(FeishuTest, PrivateChatAcceptsOnlyItsUser) {
  std::unique_ptr<Adapter> a = adapter(connection("openid:ou1"));
  Runner r(*a);
  ASSERT_TRUE(fake_.WaitConnections(1));
  fake_.WaitAck(fake_.SendEvent(event({.id = "group"})));
  fake_.WaitAck(fake_.SendEvent(event({.id = "other", .open_id = "ou2", .chat_type = "p2p"})));
  fake_.WaitAck(fake_.SendEvent(event({.id = "mine", .chat = "oc-p2p", .chat_type = "p2p"})));
  r.Stop();
  std::vector<Incoming> got = r.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "mine");
  EXPECT_EQ(got[0].chat_id, "openid:ou1");
}

TEST_F(FeishuTest, PingsAndReconnects) {
  fake_.SetEndpoint(0, 90);
  std::unique_ptr<Adapter> a = adapter();
  Runner r(*a);
  ASSERT_TRUE(fake_.WaitConnections(1));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(std::chrono::seconds(90));
  ASSERT_TRUE(fake_.WaitPings(1));

  fake_.Drop();
  ASSERT_TRUE(fake_.WaitConnections(2));
  ASSERT_TRUE(r.WaitStatuses(4));
  std::vector<std::string> statuses = r.statuses();
  EXPECT_EQ(statuses.front(), "connected");
  EXPECT_EQ(statuses[statuses.size() - 2], "reconnecting");
  EXPECT_EQ(statuses.back(), "connected");
  EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "after"}))), 200);
  r.Stop();
  ASSERT_EQ(r.got().size(), 1u);
  EXPECT_EQ(r.got()[0].id, "after");
}

TEST_F(FeishuTest, RefusedEndpointIsFinal) {
  fake_.SetEndpoint(1000040343);
  std::unique_ptr<Adapter> a = adapter();
  Runner r(*a);
  Error err = r.Join();
  EXPECT_EQ(err.Message(), "Feishu/Lark connection failed; check app credentials, event subscriptions and permissions");
  EXPECT_FALSE(IsTemporary(err));
  EXPECT_TRUE(r.statuses().empty());
}

TEST(SocketURLTest, EncryptedUnlessThePlatformIsPlain) {
  struct Case {
    std::string base, url, want;
  };
  const std::vector<Case> cases = {
      {"https://open.feishu.cn", "wss://ws.example/ws?service_id=1", ""},
      {"https://open.feishu.cn", "ws://ws.example/ws", "event connection: the socket URL must be wss"},
      {"https://open.feishu.cn", "http://ws.example/ws", "event connection: the socket URL must be wss"},
      {"http://127.0.0.1:9", "ws://127.0.0.1:10/ws", ""},
      {"http://127.0.0.1:9", "wss://127.0.0.1:10/ws", ""},
      {"http://127.0.0.1:9", "https://127.0.0.1:10/ws", "event connection: the socket URL must be wss"},
      {"https://open.feishu.cn", "wss:///nohost", "event connection: invalid socket URL"},
  };
  for (const Case& c : cases) {
    Result<url::URL> got = CheckSocketURL(c.base, c.url);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want) << c.url;
  }
}

std::string fdNames() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

// Run leaves no thread of its own and no socket behind.
TEST_F(FeishuTest, NothingIsLeftAfterRun) {
  auto count = [](const char* dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "." ? 1 : 0;
    return n;
  };
  Result<BotClient> c = HTTPClient(netclient::ProxySpec{.mode = "off"});
  ASSERT_TRUE(c.ok());
  Endpoints e;
  e.feishu = fake_.url();
  std::unique_ptr<Adapter> a = NewAdapter(*c, connection(), e, &clock_);
  // The client's own network thread starts with its first request.
  ASSERT_FALSE(a->Send(Background(), "warm up"));
  c->http.CloseIdleConnections();
  const size_t threads = count("/proc/self/task");
  const size_t fds = count("/proc/self/fd");
  const std::string fds_before = fdNames();
  {
    Runner r(*a);
    ASSERT_TRUE(fake_.WaitConnections(1));
    fake_.Drop();
    ASSERT_TRUE(fake_.WaitConnections(2));
    EXPECT_EQ(fake_.WaitAck(fake_.SendEvent(event({.id = "x"}))), 200);
    r.Stop();
  }
  c->http.CloseIdleConnections();
  EXPECT_TRUE(tw::testing::Eventually([&] { return count("/proc/self/task") <= threads; }))
      << count("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(tw::testing::Eventually([&] { return count("/proc/self/fd") <= fds; }))
      << count("/proc/self/fd") << " descriptors, " << fds << " before: " << fds_before << " after: " << fdNames();
}

}  // namespace
}  // namespace tw::desktop::botchannels
