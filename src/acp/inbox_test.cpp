// Steering, the extension reload and the inbox methods with the drain after
// a prompt, on the service over a scripted factory whose controllers keep
// their inbox in memory; the requests go through the connection.

#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "acp/service.h"
#include "acp/test_server.h"
#include "base/sync.h"
#include "testing/acp_scripted.h"

namespace tw::acp {
namespace {

// Answers any session with one select option whose current value and sole choice are both "a/m";
// the parameters are ignored.
Result<SessionConfigState> oneModel(const SessionConfigStateParams&) {
  SessionConfigState st;
  st.model = "a/m";
  st.config_options.push_back({"model", "Model", "", "model", "select", "a/m", {{"a/m", "a/m", ""}}});
  return st;
}

// Members are initialised in declaration order, so server and factory must stay above svc, whose
// initialiser uses both. Destruction runs the other way round, and svc goes first.
struct InboxTest : ::testing::Test {
  InboxTest()
      : factory(std::make_shared<testing::ScriptedRebuildingACPFactory>(oneModel)),
        svc(server.conn, factory, AgentInfo{"tarnwick", "1"}) {
    svc.registerHandlers();
    // While `block` is set a turn waits for `release`.
    factory->inner.turn = [this](const Context&, std::string_view, testing::ScriptedACPController& self) -> Error {
      // The flag is read when a turn begins, so a test sets it before it prompts. The fixture
      // never resets the two notifications, which suits one blocked turn per test.
      if (block) {
        started.Notify();
        release.Wait();
      }
      self.emitText("Done.");
      return Error();
    };
  }
  // Sessions are closed in the destructor body, while the members that the turn callback reaches
  // through `this` still exist.
  ~InboxTest() override { svc.closeAll(); }

  std::string newSession() {
    Result<Reply> r = svc.sessionNew(Background(), R"({"cwd":"/w/p"})");
    EXPECT_TRUE(r.ok());
    return std::string(json::Value::Parse(r->json)->Find("sessionId")->AsString());
  }
  // One request over the connection; its answer's result or error.
  std::string call(std::string_view method, const std::string& params) {
    // Params are spliced in as raw JSON, so the caller must pass a well-formed value; only the
    // method is quoted here.
    const int64_t id = ++next_id;
    server.client().Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" + json::Quote(method) +
                         R"(,"params":)" + params + "}");
    while (true) {
      json::Value v = server.NextMessage();
      if (v.IsNull()) return "<closed>";
      std::optional<json::Value> got = v.Find("id");
      // Messages without an id, or with another request's id, are dropped while waiting. Ids start
      // at 1, so the -1 used for a non-integer id can't match.
      if (!got || got->AsInt64().value_or(-1) != id) continue;
      if (std::optional<json::Value> e = v.Find("error")) return std::string(e->Raw());
      return std::string(v.Find("result")->Raw());
    }
  }
  // Goes straight to the service and returns only when the prompt is answered. A test that must
  // send requests during the turn therefore runs it on another thread. The text is JSON-quoted,
  // but the id is inserted as it stands.
  Result<Reply> prompt(const std::string& id, std::string_view text) {
    return svc.sessionPrompt(
        Background(), R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":)" + json::Quote(text) + "}]}");
  }
  // A reload adds a controller to the list, so index 1 is the one built by the first reload. An
  // index past the end throws instead of reading stray memory.
  std::shared_ptr<testing::ScriptedACPController> ctrl(size_t i) { return factory->inner.controllers().at(i); }

  // Atomic because the test thread sets it while a turn may read it on the thread that std::async
  // started.
  std::atomic<bool> block{false};
  Notification started, release;
  TestServer server;
  std::shared_ptr<testing::ScriptedRebuildingACPFactory> factory;
  service svc;
  int64_t next_id = 0;
};

TEST_F(InboxTest, SteeringNeedsARunningTurn) {
  const std::string id = newSession();
  const std::string sid = R"("sessionId":")" + id + R"(")";
  EXPECT_EQ(call("_tarnwick/session/steer", "{" + sid + R"(,"prompt":[{"type":"text","text":"left"}]})"),
            R"({"code":-32600,"message":"_tarnwick/session/steer: session has no active prompt"})");
  // No turn is running here either, yet the answer is -32602 and not -32600: the prompt's content
  // is checked before the session's state, and an image alone counts as empty.
  EXPECT_EQ(call("_tarnwick/session/steer",
                 "{" + sid + R"(,"prompt":[{"type":"image","data":"AA==","mimeType":"image/png"}]})"),
            R"({"code":-32602,"message":"_tarnwick/session/steer: empty prompt"})");

  block = true;
  auto turn = std::async(std::launch::async, [&] { return prompt(id, "go"); });
  // Without this wait the steer could arrive before the turn is active and get the refusal tested
  // above.
  started.Wait();
  EXPECT_EQ(call("_tarnwick/session/steer", "{" + sid + R"(,"prompt":[{"type":"text","text":"left"}]})"),
            R"({"itemId":"item-1","disposition":"steer_accepted"})");
  // Must come before turn.get(), since the turn can't end until it is released and get() would
  // wait for ever.
  release.Notify();
  ASSERT_TRUE(turn.get().ok());
}

TEST_F(InboxTest, EnqueueAndTheDrainAfterAPrompt) {
  const std::string id = newSession();
  const std::string sid = R"("sessionId":")" + id + R"(")";
  // Two blanks are refused like an empty text, and no item number is used up: the next accepted
  // item is still item-1.
  EXPECT_EQ(call("_tarnwick/session/inbox/enqueue", "{" + sid + R"(,"text":"  "})"),
            R"({"code":-32602,"message":"_tarnwick/session/inbox/enqueue: empty text"})");
  EXPECT_EQ(call("_tarnwick/session/inbox/list", R"({"sessionId":"nope"})"),
            R"({"code":-32602,"message":"unknown session"})");
  EXPECT_EQ(call("_tarnwick/session/inbox/enqueue", "{" + sid + R"(,"text":" first ","intent":"later"})"),
            R"({"itemId":"item-1","disposition":"queued_followup","position":0,"paused":false,"idempotent":false})");
  EXPECT_NE(call("_tarnwick/session/inbox/enqueue", "{" + sid + R"(,"text":"second","intent":"STEER"})")
                .find(R"("itemId":"item-2","disposition":"queued_followup")"),
            std::string::npos)
      << "a steer with no turn to take it waits";
  // Pausing keeps both queued items out of the next prompt's drain, so the controller records "go"
  // alone.
  EXPECT_EQ(call("_tarnwick/session/inbox/setPaused", "{" + sid + R"(,"paused":true})"), R"({"paused":true})");
  ASSERT_TRUE(prompt(id, "go").ok());
  EXPECT_EQ(ctrl(0)->turnInputs(), std::vector<std::string>{"go"}) << "a paused inbox runs nothing";

  EXPECT_EQ(call("_tarnwick/session/inbox/setPaused", "{" + sid + R"(,"paused":false})"), R"({"paused":false})");
  // With item-1 blocked, the drain has to pass over it to reach item-2, whose text is "second".
  ctrl(0)->setItemState("item-1", "blocked");
  ASSERT_TRUE(prompt(id, "again").ok());
  // The first queued item behind the blocked one ran, before the answer.
  EXPECT_EQ(ctrl(0)->turnInputs(), (std::vector<std::string>{"go", "again", "second"}));
  // Deleting an unknown item succeeds, while getting one, at the end of this test, is an error.
  EXPECT_EQ(call("_tarnwick/session/inbox/delete", "{" + sid + R"(,"itemId":"gone"})"), R"({"ok":true})");
  EXPECT_NE(call("_tarnwick/session/inbox/get", "{" + sid + R"(,"itemId":"item-1"})").find(R"("state":"blocked")"),
            std::string::npos);
  EXPECT_EQ(call("_tarnwick/session/inbox/get", "{" + sid + R"(,"itemId":"nope"})"),
            R"({"code":-32600,"message":"inbox item not found"})");
}

TEST_F(InboxTest, AReloadDuringATurnRunsOnceAfterIt) {
  const std::string id = newSession();
  const std::string sid = R"({"sessionId":")" + id + R"("})";
  // With no turn running the reload happens at once: the answer is an empty object, a second
  // controller exists and the first is released.
  EXPECT_EQ(call("_tarnwick/session/reloadExtensions", sid), "{}");
  ASSERT_EQ(factory->inner.controllers().size(), 2u);
  EXPECT_TRUE(ctrl(0)->released());

  block = true;
  auto turn = std::async(std::launch::async, [&] { return prompt(id, "go"); });
  started.Wait();
  // Both requests are only noted while the turn runs. The count then goes from 2 to 3, not to 4,
  // by the time the prompt returns.
  EXPECT_EQ(call("_tarnwick/session/reloadExtensions", sid), R"({"queued":true})");
  EXPECT_EQ(call("_tarnwick/session/reloadExtensions", sid), R"({"queued":true})");
  release.Notify();
  ASSERT_TRUE(turn.get().ok());
  EXPECT_EQ(factory->inner.controllers().size(), 3u) << "two requests during the turn owe one reload";

  // Index 2 is the controller built by the queued reload. One background job on it is enough to
  // refuse a reload, even though no turn is running.
  event::RuntimeStateSnapshot jobs;
  jobs.background_jobs = 1;
  ctrl(2)->setRuntimeState(jobs);
  EXPECT_EQ(call("_tarnwick/session/reloadExtensions", sid),
            R"({"code":-32600,"message":"session config: stop background jobs before reloading the runtime"})");
}

}  // namespace
}  // namespace tw::acp
