/*
 * Drives the DevTools connection against a scripted WebSocket server in the same process. The
 * server answers by decoding the id out of a frame the client sent and building a reply around it,
 * so the tests can check both what a call returns and the exact text that went out. Command ids
 * count up from 1 on a connection, which is why fixed ids appear in the expectations. The last
 * test needs no server and feeds frames straight to the decoder.
 */
#include "browser/cdp/conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "testing/ws/ws_server.h"

namespace tw::browser::cdp {
namespace {

using tw::testing::ScriptedWebSocketServer;

// The id and method of a frame the client sent.
std::pair<int64_t, std::string> idOf(const std::string& frame) {
  // A frame that does not decode gives id 0, which no expectation here matches, since the first
  // command is numbered 1.
  Result<Message> m = DecodeMessage(frame);
  if (!m.ok()) return {0, ""};
  return {m->id, m->method};
}

// The result is pasted in as raw JSON, so it must already be valid: reply(1, "{}") gives
// {"id":1,"result":{}}.
std::string reply(int64_t id, std::string_view result) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) + "}";
}

class ConnTest : public ::testing::Test {
 protected:
  std::unique_ptr<Conn> dial() {
    // A failed dial is recorded as a test failure and returned as null, because an ASSERT cannot
    // leave a function that returns a value. Callers therefore check the pointer before using it.
    Result<std::unique_ptr<Conn>> c = Conn::Dial(Background(), server_.url());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  ScriptedWebSocketServer server_;
};

TEST_F(ConnTest, CommandsGoOutNumberedAndRepliesComeBackMatched) {
  server_.SetResponder([](const std::string& frame) -> std::vector<std::string> {
    auto [id, method] = idOf(frame);
    if (method == "Browser.getVersion") {
      // Noise first: a frame that is not JSON, and a reply nobody waits for.
      return {"not json {", reply(999, "{}"), reply(id, R"({"product":"Chrome/156"})")};
    }
    if (method == "Runtime.evaluate") {
      // Carries an error and a result together; the expectations below require the error to win.
      return {R"({"id":)" + std::to_string(id) +
              R"(,"error":{"code":-32000,"message":"Cannot find context with specified id"},"result":{"x":1}})"};
    }
    if (method == "Page.navigate") {
      // The data text of an error has to end up between the message and the code in the reported
      // string.
      return {R"({"id":)" + std::to_string(id) +
              R"(,"error":{"code":-32602,"message":"Invalid parameters","data":"url: string value expected"}})"};
    }
    return {reply(id, "{}")};
  });
  std::unique_ptr<Conn> c = dial();
  ASSERT_TRUE(c);
  // An empty session addresses the browser itself: the frame then has no sessionId, and omitted
  // params go out as {}, as frames[0] shows below.
  Result<json::Value> v = c->Call(Background(), "", "Browser.getVersion");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Find("product")->AsString(), "Chrome/156");

  Result<json::Value> stale = c->Call(Background(), "S1", "Runtime.evaluate", R"({"expression":"1"})");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "cdp: Cannot find context with specified id (-32000)");
  // The typed error stays reachable behind the formatted message, so a caller can branch on the
  // code instead of parsing text.
  const ProtocolError* pe = As<ProtocolError>(stale.error());
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->code, -32000);
  EXPECT_EQ(pe->message, "Cannot find context with specified id");
  EXPECT_EQ(c->Call(Background(), "S1", "Page.navigate", R"({"url":1})").error().Message(),
            "cdp: Invalid parameters: url: string value expected (-32602)");

  const std::vector<std::string> frames = server_.Frames();
  // Three calls give three frames, so the noise frames provoked no answer from the client.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"({"id":1,"method":"Browser.getVersion","params":{}})");
  EXPECT_EQ(frames[1], R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S1"})");
  // The failed second call used up its number too.
  EXPECT_EQ(idOf(frames[2]).first, 3);
}

// Events reach the subscriptions of their session and the ones of every
// session; once delivers one event and ends.
TEST_F(ConnTest, EventsReachTheirSubscriptions) {
  std::unique_ptr<Conn> c = dial();
  ASSERT_TRUE(c);
  // The handlers may run on another thread than the test body, so both sides take this lock around
  // the list.
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string who) {
    // The label is copied because the handler outlives the call to note that made it.
    return [&, who](const json::Value& p) {
      std::lock_guard lock(mu);
      seen.push_back(who + ":" + std::string(p.Find("n") ? p.Find("n")->Raw() : "?"));
    };
  };
  std::function<void()> stop_any = c->On("", "Page.loadEventFired", note("any"));
  std::function<void()> stop_s1 = c->On("S1", "Page.loadEventFired", note("s1"));
  auto [first, stop_once] = c->Once("S2", "Page.loadEventFired");
  // Every subscription is in place once a reply arrives after them.
  server_.SetResponder([](const std::string& frame) -> std::vector<std::string> {
    return {R"({"method":"Page.loadEventFired","params":{"n":1},"sessionId":"S1"})",
            R"({"method":"Page.loadEventFired","params":{"n":2},"sessionId":"S2"})",
            R"({"method":"Page.loadEventFired","params":{"n":3},"sessionId":"S2"})",
            R"({"method":"Page.loadEventFired","params":{"n":4}})", reply(idOf(frame).first, "{}")};
  });
  // The four events are sent ahead of the reply on the same connection, so the handlers have run
  // by the time this call returns.
  ASSERT_TRUE(c->Call(Background(), "", "Target.setDiscoverTargets").ok());
  Result<json::Value> once = first->Receive(Background());
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once->Find("n")->Raw(), "2");
  // The event with n = 3 also belongs to S2, but the subscription ended with n = 2.
  EXPECT_FALSE(first->TryReceive());
  {
    std::lock_guard lock(mu);
    // Event 1 reaches both subscribers; 2 and 3 belong to S2 and 4 has no session, so those reach
    // only the one with the empty session.
    EXPECT_EQ(seen, (std::vector<std::string>{"any:1", "s1:1", "any:2", "any:3", "any:4"}));
  }
  stop_s1();
  // Stopping a second time must do no harm, and neither must stopping the one-shot subscription
  // after it has ended.
  stop_s1();
  stop_any();
  stop_once();
}

// A dropped connection fails every waiting call and every later one with
// the read error, which a later close does not replace; a call whose
// context ends returns the context's error and its late reply is dropped.
TEST_F(ConnTest, TheEndIsFinal) {
  std::unique_ptr<Conn> c = dial();
  ASSERT_TRUE(c);
  // No responder is set, so nothing answers and the 50 ms limit is what ends the call.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  Result<json::Value> timed = c->Call(ctx, "", "Browser.getVersion");
  cancel();
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(Is(timed.error(), kErrDeadlineExceeded));
  ASSERT_TRUE(server_.WaitForFrames(1));
  // The answer to call 1 arrives after its caller has left. The connection must survive it, which
  // the next call going out as frame 2 confirms.
  EXPECT_TRUE(server_.Send(reply(1, "{}")));

  // The placeholder is overwritten by the thread and read only after the join, so it needs no
  // lock.
  Result<json::Value> waiting = Error::New("not returned");
  std::thread waiter([&] { waiting = c->Call(Background(), "", "Target.getTargets"); });
  // Waiting for the second frame makes sure the call is already in flight when the connection
  // drops; otherwise it could fail as a later call instead.
  ASSERT_TRUE(server_.WaitForFrames(2));
  server_.Drop();
  waiter.join();
  ASSERT_FALSE(waiting.ok());
  EXPECT_TRUE(HasPrefix(waiting.error().Message(), "cdp: read: ")) << waiting.error().Message();
  Result<json::Value> later = c->Call(Background(), "", "Target.getTargets");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message(), waiting.error().Message());
  c->Close();
  EXPECT_EQ(c->Failure().Message(), waiting.error().Message());
  // The later call failed without a frame reaching the server: only the timed-out call and the
  // waiting one are recorded.
  EXPECT_EQ(server_.Frames().size(), 2u);

  // With no read error before it, a local close supplies the failure text itself.
  std::unique_ptr<Conn> closed = dial();
  ASSERT_TRUE(closed);
  closed->Close();
  EXPECT_EQ(closed->Call(Background(), "", "Browser.getVersion").error().Message(), "cdp: devtools connection closed");
}

TEST_F(ConnTest, ARefusedUpgradeNamesItsStatus) {
  server_.RefuseWith(403);
  Result<std::unique_ptr<Conn>> c = Conn::Dial(Background(), server_.url());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(HasPrefix(c.error().Message(), "cdp: dial " + server_.url() + ": ")) << c.error().Message();
  EXPECT_TRUE(HasSuffix(c.error().Message(), " (status 403)")) << c.error().Message();
  // Assumes nothing listens on port 1, so the connection fails before any HTTP status exists and
  // only the prefix is checked.
  Result<std::unique_ptr<Conn>> nobody = Conn::Dial(Background(), "ws://127.0.0.1:1/devtools/browser/x");
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(HasPrefix(nobody.error().Message(), "cdp: dial ws://127.0.0.1:1/devtools/browser/x: "));
}

TEST(MessageTest, DecodesFrames) {
  Result<Message> m = DecodeMessage(R"({"id":7,"result":{"a":[1]},"sessionId":"S"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->result.str(), R"({"a":[1]})");
  EXPECT_EQ(m->session_id, "S");
  // An array, an id that is a string and empty input are errors, not messages with default fields.
  EXPECT_FALSE(DecodeMessage("[1]").ok());
  EXPECT_FALSE(DecodeMessage(R"({"id":"7"})").ok());
  EXPECT_FALSE(DecodeMessage("").ok());
}

}  // namespace
}  // namespace tw::browser::cdp
