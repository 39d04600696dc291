// A prompt whose durable record cannot be written never reaches the person:
// the question is withdrawn, its waiter released with the recording error,
// and the turn that asked it ends.

#include <functional>

#include "agent/agent.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

class scriptRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

TEST(PromptEmissionFailureTest, AnUnrecordableQuestionIsWithdrawnAndItsWaiterReleased) {
  tw::testing::TempHome home;
  tw::testing::ScriptedServer server;
  auto service =
      session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home.Join("sessions")));
  ASSERT_TRUE(service.ok());
  auto p = tw::testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(p.ok());
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  ao.model_ref = "acme/m";
  auto runner = std::make_shared<scriptRunner>();
  auto front = std::make_shared<event::testing::Recorder>();
  Options o;
  o.sink = front;
  o.runner = runner;
  o.executor =
      agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  o.model_ref = "acme/m";
  o.system_prompt = "S";
  o.session_service = *service;
  o.exclusive_session = true;
  std::shared_ptr<Controller> c = Controller::New(o);
  auto ref = c->EnsureSession(Background(), session::CreateOptions{});
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  std::shared_ptr<session::Session> s = (*service)->Runtime(ref->host_id, ref->session_id)->Session();

  Error asked;
  size_t pending_after = 99;
  runner->script = [&](const Context& ctx) -> Error {
    // The log goes away under the running turn.
    EXPECT_FALSE(s->Close(Background()));
    event::AskQuestion q;
    q.prompt = "Which branch?";
    Result<std::vector<event::AskAnswer>> answer = c->Ask(ctx, {q});
    asked = answer.ok() ? Error() : answer.error();
    pending_after = c->PendingPromptIdentities().size();
    return Error();
  };
  (void)c->Run(Background(), "go");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(HasPrefix(asked.Message(), "persist ask request: ")) << asked.Message();
  EXPECT_EQ(pending_after, 0u);
  // The person never saw the question, and the turn's end still reached
  // the front end.
  bool saw_question = false;
  bool saw_end = false;
  for (const event::Event& e : front->Events()) {
    saw_question = saw_question || e.kind == event::Kind::kAskRequest;
    saw_end = saw_end || e.kind == event::Kind::kTurnDone;
  }
  EXPECT_FALSE(saw_question);
  EXPECT_TRUE(saw_end);
  // The failure is recorded: the next turn is refused.
  EXPECT_TRUE(c->turnEventLedgerError());
  c->Close();
  EXPECT_FALSE((*service)->Shutdown(Background()));
  server.Stop();
}

}  // namespace
}  // namespace tw::control
