/*
 * Runs the Weixin adapter against a fake server. Scripted update batches go into the fake, a
 * Runner drives the adapter and collects the messages and statuses it reports, and the tests then
 * inspect the requests the fake recorded. The fixture holds the fake and a clock set to kStart, so
 * message ages are measured from one known instant. The cases cover filtering, the polling cursor,
 * the context token a reply needs, refused connections, cancellation and a failing handler.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "desktop/botchannels/adapter.h"
#include "desktop/botchannels/runner_test.h"
#include "testing/botfakes/botfakes.h"

namespace tw::desktop::botchannels {
namespace {

using testing::botfakes::WeixinFake;

constexpr std::string_view kToken = "wx-bot-token-1234567";
constexpr int64_t kStart = 1'700'000'000'000;

Saved connection() {
  Saved s;
  s.config = {.id = "wx1", .name = "n", .provider = "weixin", .session_id = "s", .chat_id = "u1", .sender_id = "u1"};
  s.secret = std::string(kToken);
  return s;
}

// The id is spliced in without quotes and so becomes a JSON number, though the tests read it back
// as a string. Nothing is escaped: arguments must hold no quotes or backslashes, and items must
// already be valid list content.
std::string msg(std::string id, int64_t created, std::string from, std::string token, std::string items, int type = 1) {
  return "{\"message_id\":" + id + ",\"create_time_ms\":" + std::to_string(created) + ",\"from_user_id\":\"" + from +
         "\",\"message_type\":" + std::to_string(type) + ",\"context_token\":\"" + token + "\",\"item_list\":[" +
         items + "]}";
}
std::string textItem(std::string t) {
  return R"({"type":1,"text_item":{"text":")" + t + "\"}}";
}
// A comma goes before each message but the first. buf is the cursor that the following poll is
// expected to send back.
std::string batch(std::vector<std::string> msgs, std::string buf) {
  std::string s = R"({"ret":0,"errcode":0,"get_updates_buf":")" + buf + R"(","msgs":[)";
  for (size_t i = 0; i < msgs.size(); ++i) s += (i ? "," : "") + msgs[i];
  return s + "]}";
}

class WeixinTest : public ::testing::Test {
 protected:
  WeixinTest() : clock_(FromUnixMillis(kStart)) {}
  // The adapter keeps working with the fixture's clock and the fake's URL, so it must not outlive
  // the test body.
  std::unique_ptr<Adapter> adapter() {
    Result<BotClient> c = HTTPClient(netclient::ProxySpec{.mode = "off"});
    EXPECT_TRUE(c.ok());
    Endpoints e;
    e.weixin = fake_.url();
    return NewAdapter(*c, connection(), e, &clock_);
  }
  FakeClock clock_;
  WeixinFake fake_;
};

TEST_F(WeixinTest, HeadersAndMessages) {
  // Only 2 and 5 should come through: 1 is one millisecond too old, 3 has message type 3, and 4
  // has a string for its time and no items. Message 2, created exactly at kStart, shows that the
  // bound is inclusive.
  fake_.AddBatch(batch({msg("1", kStart - 1, "u1", "", textItem("old")),
                        msg("2", kStart, "u1", "", textItem("a") + R"(,{"type":2},)" + textItem("b")),
                        msg("3", kStart + 1, "u1", "", textItem("image"), 3),
                        R"({"message_id":4,"create_time_ms":"soon","from_user_id":"u1","message_type":1})",
                        msg("5", kStart + 2, "u2", "tok-other", textItem("other user"))},
                       "cursor-1"));
  std::unique_ptr<Adapter> a = adapter();
  Runner r(*a);
  ASSERT_TRUE(r.WaitGot(2));
  // The cursor from the first batch can only be seen in the second poll, so stopping before it
  // would leave polls[1] below without an element.
  ASSERT_TRUE(fake_.WaitCalls("getupdates", 2));
  r.Stop();
  std::vector<Incoming> got = r.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "2");
  // The item of type 2 adds nothing, and the texts around it are joined without a separator.
  EXPECT_EQ(got[0].text, "ab");
  EXPECT_EQ(got[1].id, "5");
  EXPECT_EQ(got[1].chat_id, "u2");
  EXPECT_EQ(r.statuses(), std::vector<std::string>{"connected"});

  std::vector<testing::botfakes::Call> config = fake_.Calls("getconfig");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].Header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(config[0].Header("Authorization"), "Bearer " + std::string(kToken));
  Result<std::string> uin = Base64Decode(config[0].Header("X-WECHAT-UIN"));
  ASSERT_TRUE(uin.ok());
  ASSERT_FALSE(uin->empty());
  EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos) << *uin;
  // The decoded header is a decimal number that must fit in 32 bits, at most 4294967295.
  EXPECT_LE(std::stoull(*uin), 0xffffffffull);
  EXPECT_NE(config[0].body.find(R"("ilink_user_id":"u1")"), std::string::npos);
  EXPECT_NE(config[0].body.find(R"("base_info":{"channel_version":"1.0.0"})"), std::string::npos);
  std::vector<testing::botfakes::Call> polls = fake_.Calls("getupdates");
  EXPECT_NE(polls[0].body.find(R"("get_updates_buf":"")"), std::string::npos);
  EXPECT_NE(polls[1].body.find(R"("get_updates_buf":"cursor-1")"), std::string::npos);
}

TEST_F(WeixinTest, SendWaitsForAContextTokenAndUsesTheLatest) {
  std::unique_ptr<Adapter> a = adapter();
  Error sent;
  // Send blocks until a usable token arrives, so it needs its own thread; sent is read only after
  // the join.
  std::thread sender([&] { sent = a->Send(Background(), "reply"); });
  Runner r(*a);
  // From the allowed user, without a token: no reply yet.
  fake_.AddBatch(batch({msg("1", kStart, "u1", "", textItem("hi"))}, ""));
  // Another user's token never counts.
  fake_.AddBatch(batch({msg("2", kStart, "u2", "tok-u2", textItem("hi"))}, ""));
  ASSERT_TRUE(r.WaitGot(2));
  EXPECT_TRUE(fake_.Calls("sendmessage").empty());
  fake_.AddBatch(
      batch({msg("3", kStart, "u1", "tok-1", textItem("x")), msg("4", kStart, "u1", "tok-2", textItem("y"))}, ""));
  sender.join();
  ASSERT_FALSE(sent) << sent.Message();
  // Once all four messages are handled, tok-2 has replaced tok-1; the token check below looks at
  // the second send only.
  ASSERT_TRUE(r.WaitGot(4));
  ASSERT_FALSE(a->Send(Background(), "second"));
  r.Stop();
  std::vector<testing::botfakes::Call> sends = fake_.Calls("sendmessage");
  ASSERT_EQ(sends.size(), 2u);
  Result<json::Value> last = json::Value::Parse(sends[1].body);
  ASSERT_TRUE(last.ok());
  const json::Value m = *last->Find("msg");
  EXPECT_EQ(m.Find("context_token")->AsString(), "tok-2");
  EXPECT_EQ(m.Find("to_user_id")->AsString(), "u1");
  EXPECT_EQ(m.Find("from_user_id")->AsString(), "");
  EXPECT_EQ(*m.Find("message_type")->AsInt64(), 2);
  EXPECT_EQ(*m.Find("message_state")->AsInt64(), 2);
  const std::string client_id(m.Find("client_id")->AsString());
  // The nine characters of "tarnwick-" and 32 hex digits make 41.
  ASSERT_EQ(client_id.size(), 9u + 32u);
  EXPECT_EQ(client_id.substr(0, 9), "tarnwick-");
  EXPECT_EQ(client_id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_EQ(m.Find("item_list")->At(0).Find("text_item")->Find("text")->AsString(), "second");
}

TEST_F(WeixinTest, RejectionsAndCancelledSend) {
  std::unique_ptr<Adapter> a = adapter();
  fake_.SetConfigRet(1);
  Runner r(*a);
  Error err = r.Join();
  EXPECT_EQ(err.Message(), "Weixin rejected connection; sign in again");
  // With no ret configured the connection is refused just as with 1. Both runs end by themselves,
  // so Join returns without a Stop.
  fake_.SetConfigRet(std::nullopt);
  Runner missing(*a);
  EXPECT_EQ(missing.Join().Message(), "Weixin rejected connection; sign in again");

  // No message ever brought a token, so Send can only end through the cancel, whether that comes
  // before or during the call.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  Error send = a->Send(ctx, "never");
  canceller.join();
  EXPECT_TRUE(Is(send, kErrCanceled)) << send.Message();
  EXPECT_TRUE(fake_.Calls("sendmessage").empty());
}

TEST_F(WeixinTest, HandlerErrorRefetchesTheBatch) {
  fake_.AddBatch(batch({msg("1", kStart, "u1", "t", textItem("a")), msg("2", kStart, "u1", "t", textItem("b")),
                        msg("3", kStart, "u1", "t", textItem("c"))},
                       "next-cursor"));
  std::unique_ptr<Adapter> a = adapter();
  // The handler accepts 1 and 2 and fails on the last message, so the batch as a whole is not
  // done.
  Runner r(*a, [](const Incoming& in) { return in.id == "3" ? Error::New("busy") : Error(); });
  EXPECT_EQ(r.Join().Message(), "busy");
  Runner again(*a);
  ASSERT_TRUE(fake_.WaitCalls("getupdates", 2));
  again.Stop();
  std::vector<testing::botfakes::Call> polls = fake_.Calls("getupdates");
  // The second runner uses the same adapter, yet its poll carries the empty cursor: "next-cursor"
  // was not adopted.
  EXPECT_NE(polls[1].body.find(R"("get_updates_buf":"")"), std::string::npos);
}

}  // namespace
}  // namespace tw::desktop::botchannels
