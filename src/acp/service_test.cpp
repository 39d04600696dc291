/*
 * Tests the ACP service at two depths. ServeTest runs Serve on its own thread over a socket pair,
 * sends it JSON lines and compares the reply text, so start() has to come before call().
 * ServiceTest calls the service and its sessions directly, on a connection with no reading loop.
 * In both, a scripted factory stands in for the real controllers and keeps the ones it made, so a
 * test can change or inspect them afterwards.
 */
#include "acp/service.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "acp/update_sink.h"
#include "testing/acp_line_client.h"
#include "testing/acp_scripted.h"

namespace tw::acp {
namespace {

// The replies are compared as text, so key order and spacing count as much as the values. The
// version inside agentInfo has to match the one start() passes to Serve.
constexpr std::string_view kInitializeResult =
    R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,)"
    R"("sessionCapabilities":{"list":{},"resume":{},"close":{},"delete":{}},)"
    R"("promptCapabilities":{"image":false,"audio":false,"embeddedContext":true},)"
    R"("mcpCapabilities":{"http":true,"sse":false},)"
    R"("_meta":{"tarnwick":{"mcpInteraction":{"supported":true,"schemaVersion":1,"method":"_tarnwick/mcp/request_interaction"},)"
    R"("sessionSteer":{"method":"_tarnwick/session/steer"},)"
    R"("sessionInbox":{"schemaVersion":1,"methods":{"delete":"_tarnwick/session/inbox/delete",)"
    R"("enqueue":"_tarnwick/session/inbox/enqueue","get":"_tarnwick/session/inbox/get",)"
    R"("list":"_tarnwick/session/inbox/list","move":"_tarnwick/session/inbox/move",)"
    R"("refresh":"_tarnwick/session/inbox/refresh","retry":"_tarnwick/session/inbox/retry",)"
    R"("setPaused":"_tarnwick/session/inbox/setPaused","update":"_tarnwick/session/inbox/update"}},)"
    R"("sessionReloadExtensions":{"method":"_tarnwick/session/reloadExtensions"},)"
    R"("extensionSurface":{"supported":true,"schemaVersion":1}},)"
    R"("_tarnwick/session/status":{"schemaVersion":2},"_tarnwick/session/status_update":{"schemaVersion":2}}},)"
    R"("agentInfo":{"name":"tarnwick","version":"1.2.3"},)"
    R"("authMethods":[{"id":"tarnwick-setup","name":"Tarnwick setup",)"
    R"("description":"Configure Tarnwick providers and credentials in a terminal","type":"terminal","args":["setup"]}]})";

// The whole server on a socket pair.
struct ServeTest : ::testing::Test {
  ServeTest() : pair(testing::MakeACPSocketPair()), factory(std::make_shared<testing::ScriptedACPFactory>()) {}
  // Closing the client's writing end gives Serve the end of input it needs to return; waiting
  // without it would hang. A test that already called serving.get() leaves the future invalid, and
  // the block is skipped. The descriptor is closed last because Serve still uses it until then.
  ~ServeTest() override {
    if (serving.valid()) {
      client().CloseWrite();
      serving.wait();
    }
    ::close(pair.first);
  }
  // Serve blocks, so it gets a thread. The one descriptor serves for both reading and writing.
  void start() {
    serving = std::async(std::launch::async,
                         [this] { return Serve(Background(), pair.first, pair.first, factory, "tarnwick", "1.2.3"); });
  }
  testing::ACPLineClient& client() { return pair.second; }
  // Sends one request and takes the next line as its reply, which holds only while the server
  // writes nothing else in between. A closed stream gives an empty string, so the comparison fails
  // instead of crashing.
  std::string call(std::string_view request) {
    client().Send(request);
    return client().ReadLine().value_or("");
  }

  std::pair<int, testing::ACPLineClient> pair;
  std::shared_ptr<testing::ScriptedACPFactory> factory;
  std::future<Error> serving;
};

TEST_F(ServeTest, InitializeAlwaysAnswersTheSame) {
  start();
  const std::string want = R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(kInitializeResult) + "}";
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), want);
  // Params of the wrong shape, here an array, do not make initialize fail, and neither does
  // leaving them out.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[1]})"), want);
  EXPECT_EQ(
      call(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"terminal":true}}})"),
      want);
}

TEST_F(ServeTest, AuthenticateOnlyAcknowledgesTheSetupMethod) {
  start();
  // The method id is trimmed before it is compared, and a request without the jsonrpc member is
  // still answered.
  EXPECT_EQ(call(R"({"id":1,"method":"authenticate","params":{"methodId":" tarnwick-setup "}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(call(R"({"id":2,"method":"authenticate","params":{"methodId":"x"}})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"authenticate: unknown methodId x"}})");
  EXPECT_EQ(
      call(R"({"id":3,"method":"authenticate"})"),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"authenticate: unexpected end of JSON input"}})");
  const std::string typed = call(R"({"id":4,"method":"authenticate","params":{"methodId":5}})");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // decoder's message is left open.
  EXPECT_EQ(typed.rfind(
                R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"authenticate: json: cannot unmarshal)", 0),
            0u)
      << typed;
  client().CloseWrite();
  // The end of the client's input is a normal finish: Serve returns an empty Error. get() also
  // invalidates the future, which the destructor checks.
  EXPECT_FALSE(serving.get());
}

// The service alone, on a connection nobody serves.
struct ServiceTest : ::testing::Test {
  // Members are built in declaration order, so pair has to stay ahead of conn, and conn ahead of
  // svc.
  ServiceTest()
      : pair(testing::MakeACPSocketPair()),
        conn(pair.first, pair.first),
        factory(std::make_shared<testing::ScriptedACPFactory>()),
        svc(conn, factory, AgentInfo{"tarnwick", "1"}) {}
  ~ServiceTest() override { ::close(pair.first); }
  // Wraps the capabilities in a full params object. Calling it again replaces what the earlier
  // call declared.
  void initialize(std::string_view caps) {
    ASSERT_TRUE(svc.initialize(Background(), std::string(R"({"clientCapabilities":)") + std::string(caps) + "}").ok());
  }
  std::pair<int, testing::ACPLineClient> pair;
  Conn conn;
  std::shared_ptr<testing::ScriptedACPFactory> factory;
  service svc;
};

TEST_F(ServiceTest, ExtensionFlagsAreReadFromTheClientsMeta) {
  // The string "true" is not the boolean true, so the flag stays off.
  initialize(R"({"_meta":{"tarnwick":{"extensionSurface":{"supported":"true"}}}})");
  EXPECT_FALSE(svc.extensionSurfaceSupported());
  initialize(R"({"_meta":{"tarnwick":{"extensionSurface":{"supported":true}}}})");
  EXPECT_TRUE(svc.extensionSurfaceSupported());
  // Undecodable params leave the capabilities as they were.
  ASSERT_TRUE(svc.initialize(Background(), R"({"clientCapabilities":{"terminal":"yes"}})").ok());
  // The flag was true before the undecodable call, so this tells keeping the old capabilities
  // apart from resetting them.
  EXPECT_TRUE(svc.extensionSurfaceSupported());
}

TEST_F(ServiceTest, ClientIOTakesOnlyTheDeclaredRoles) {
  initialize(
      R"({"fs":{"readTextFile":true},"_meta":{"tarnwick":{"mcpInteraction":{"supported":true,"schemaVersion":1}}}})");
  SessionParams p;
  svc.bindClientIO(p, "s1");
  // Reading files alone is enough to get an overlay; write access was not declared.
  EXPECT_NE(p.file_overlay, nullptr);
  EXPECT_EQ(p.terminal, nullptr);
  EXPECT_TRUE(p.mcp_interactions);
  initialize(R"({"terminal":true})");
  SessionParams q;
  svc.bindClientIO(q, "s1");
  EXPECT_EQ(q.file_overlay, nullptr);
  EXPECT_NE(q.terminal, nullptr);
  EXPECT_FALSE(q.mcp_interactions);
}

// Builds a session with no sink and without registering it, so tests that need the service to know
// it call addSession themselves.
std::shared_ptr<acpSession> newSession(testing::ScriptedACPFactory& factory, std::string id) {
  Result<Controller> ctrl = factory.NewSession(Background(), SessionParams{});
  return std::make_shared<acpSession>(std::move(id), *ctrl, nullptr, "/w");
}

TEST_F(ServiceTest, BeginRefusesWhileAnotherPromptOrAChangeIsUnderWay) {
  auto s = newSession(*factory, "s1");
  acpSession::Begun first = s->begin(Background());
  ASSERT_TRUE(first.ok);
  // A refusal is immediate; begin does not queue behind the running prompt.
  EXPECT_FALSE(s->begin(Background()).ok);
  s->finish();
  first.cancel();
  s->addPendingConfig({"model", "m"});
  acpSession::Begun refused = s->begin(Background());
  EXPECT_FALSE(refused.ok);
  // A refused begin hands back a context that is already done, so work started on it by mistake
  // would stop at once.
  EXPECT_TRUE(refused.ctx.Done());
  s->takePendingConfig();
  {
    // A state change on another task holds the lock meanwhile.
    Notification held;
    Notification release;
    std::thread change([&] {
      std::lock_guard<Mutex> l(s->stateChangeMu);
      held.Notify();
      release.Wait();
    });
    held.Wait();
    // begin has to try the lock rather than wait for it: release is notified only after this call,
    // so a blocking begin would deadlock here.
    EXPECT_FALSE(s->begin(Background()).ok);
    release.Notify();
    change.join();
  }
  auto maintenance = s->startMaintenance();
  EXPECT_FALSE(s->begin(Background()).ok);
  s->finishMaintenance(maintenance);
  acpSession::Begun again = s->begin(Background());
  EXPECT_TRUE(again.ok);
  s->finish();
  again.cancel();
  EXPECT_EQ(s->currentModeID(), "normal");
  // An unset mode is stored as an empty string and only read as "normal", so the swap returns ""
  // although currentModeID just said "normal".
  EXPECT_EQ(s->swapModeID("plan"), "");
  EXPECT_EQ(s->currentModeID(), "plan");
  s->setToolApprovalMode(" Danger-Full-Access ");
  // The swap returns the previous value in its normalised form, trimmed and in lower case. The
  // unknown "bogus" is stored as "read-only", the strictest outcome checked here.
  EXPECT_EQ(s->swapToolApprovalMode("bogus"), "danger-full-access");
  EXPECT_EQ(s->toolApprovalMode(), "read-only");
}

TEST_F(ServiceTest, CloseAllStopsRunningPromptsAndClosesEveryController) {
  auto idle = newSession(*factory, "s1");
  auto busy = newSession(*factory, "s2");
  svc.addSession(idle);
  svc.addSession(busy);
  acpSession::Begun turn = busy->begin(Background());
  ASSERT_TRUE(turn.ok);
  std::thread prompt([&] {
    // Plays a running prompt: it ends only once its context is cancelled, so if closeAll did not
    // cancel it, the join below would hang.
    turn.ctx.Wait();
    busy->finish();
  });
  svc.closeAll();
  prompt.join();
  EXPECT_TRUE(turn.ctx.Done());
  for (const auto& c : factory->controllers()) EXPECT_TRUE(c->closed());
  EXPECT_EQ(svc.session("s1"), nullptr);
  EXPECT_TRUE(svc.liveSessions().empty());
}

TEST_F(ServiceTest, SessionDirComesFromTheFactoryOrALiveController) {
  // With no directory from the factory and no live session, the answer is empty.
  EXPECT_EQ(svc.sessionDir(), "");
  auto s = newSession(*factory, "s1");
  factory->controllers()[0]->session_dir = "/data/sessions";
  svc.addSession(s);
  EXPECT_EQ(svc.sessionDir(), "/data/sessions");
  EXPECT_EQ(svc.takeSession("s1"), s);
  // Taking a session also removes it, so a second take finds nothing.
  EXPECT_EQ(svc.takeSession("s1"), nullptr);
}

TEST(ModeTest, Normalisation) {
  EXPECT_EQ(normalizeACPCollaborationMode(" PLAN "), "plan");
  EXPECT_EQ(normalizeACPCollaborationMode("goal"), "goal");
  // Empty and unknown names both fall back to normal instead of failing.
  EXPECT_EQ(normalizeACPCollaborationMode(""), "normal");
  EXPECT_EQ(normalizeACPCollaborationMode("yolo"), "normal");
}

}  // namespace
}  // namespace tw::acp
