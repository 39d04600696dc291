// The chat's turn operations on a real controller: a refused turn still
// ends with "turn_done", credentials that are not ready refuse at once.

#include "control/chat_turns.h"

#include <gtest/gtest.h>

#include "control/chat_dialogs.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "extension/runtime.h"
#include "extension/uihub/hub.h"

namespace tw::control {
namespace {

// Drives the chat session types against real controllers and checks both ways an answer comes
// back: the value the call returns and the events that reach a recorder. Where events matter, the
// sink from Observe goes into the options before the controller is built, and Bind follows, so the
// chat sits between controller and recorder. The early cases cover turns and goal commands; the
// later ones cover summaries and extension actions, which answer by return value. Calls made
// before Bind must give an error or an empty list.
TEST(ChatSessionTest, ARefusedTurnStillEndsForTheChat) {
  auto rec = std::make_shared<event::testing::Recorder>();
  auto chat = std::make_shared<ChatSession>();
  ControllerOptions o;
  o.sink = chat->Observe(rec);
  // No agent: the controller refuses every turn before it starts.
  auto c = Controller::New(o);
  chat->Bind(c);
  // Submission itself reports no error here; the refusal arrives only in the event checked below.
  ASSERT_FALSE(chat->SubmitUserTurn("hi", "hi"));
  // The events and the running flag are read only after Wait, when the submitted turn has ended.
  chat->Wait();
  std::vector<event::Event> events = rec->Events();
  // One event: the chat shows the turn's error once, from "turn_done".
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, event::Kind::kTurnDone);
  EXPECT_EQ(events[0].err.Message(), "controller has no agent");
  EXPECT_FALSE(chat->Running());
  EXPECT_FALSE(chat->CancelRequested());
  // Again, after the first has ended.
  ASSERT_FALSE(chat->SendWithRaw("again", "again"));
  chat->Wait();
  // The recorder keeps the first turn's event, so one more ending makes two.
  EXPECT_EQ(rec->Events().size(), 2u);
  c->Close();
}

TEST(ChatSessionTest, CredentialsThatAreNotReadyRefuseAtOnce) {
  auto rec = std::make_shared<event::testing::Recorder>();
  auto chat = std::make_shared<ChatSession>();
  ControllerOptions o;
  o.sink = chat->Observe(rec);
  o.authentication = AuthenticationState{"missing_credential", ""};
  auto c = Controller::New(o);
  chat->Bind(c);
  Error err = chat->SubmitUserTurn("hi", "hi");
  ASSERT_TRUE(err);
  // The refusal keeps its type inside the general error, so a caller can read the status instead
  // of parsing text.
  const AuthenticationError* a = As<AuthenticationError>(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state.status, "missing_credential");
  // Unlike a turn refused by the controller, this one leaves no event: the returned error is the
  // only sign.
  EXPECT_TRUE(rec->Events().empty());
  EXPECT_FALSE(chat->Running());
  // An unset state counts as no refusal, which is why the other tests can leave authentication out
  // of their options.
  EXPECT_FALSE(AuthenticationRefusal(AuthenticationState{}));
  EXPECT_FALSE(AuthenticationRefusal(AuthenticationState{"ready", ""}));
  c->Close();
}

TEST(ChatSessionTest, AGoalCommandIsAnsweredInPlaceWithNotices) {
  auto rec = std::make_shared<event::testing::Recorder>();
  auto chat = std::make_shared<ChatSession>();
  EXPECT_EQ(chat->SubmitCommand("/goal pause").Message(), "controller not ready");
  ControllerOptions o;
  o.sink = chat->Observe(rec);
  auto c = Controller::New(o);
  chat->Bind(c);
  ASSERT_FALSE(chat->SubmitCommand("/goal pause"));
  ASSERT_FALSE(chat->SubmitCommand("/goal resume"));
  ASSERT_FALSE(chat->SubmitCommand("/goal"));
  std::vector<std::string> notices;
  for (const event::Event& e : rec->Events()) {
    EXPECT_EQ(e.kind, event::Kind::kNotice);
    notices.push_back(e.text);
  }
  // The vectors are compared whole, so each command must add exactly one notice, in the order the
  // commands were sent.
  EXPECT_EQ(notices, (std::vector<std::string>{"no running goal to pause", "no paused or blocked goal to resume",
                                               "goal: none \u2014 set one with /goal <objective>"}));
  EXPECT_FALSE(chat->Running());
  c->Close();
}

TEST(ChatDialogSessionTest, SummariesReachTheController) {
  auto chat = std::make_shared<ChatDialogSession>();
  EXPECT_EQ(chat->SummarizeFrom(1).Message(), "the chat has no session");
  auto c = Controller::New(ControllerOptions{});
  chat->Bind(c);
  // A controller without checkpoints refuses, through both forms.
  EXPECT_EQ(chat->SummarizeUpTo(1).Message(), "checkpoints unavailable");
  EXPECT_EQ(chat->Summarize(Background(), 1, true).Message(), "checkpoints unavailable");
  c->Close();
}

}  // namespace
}  // namespace tw::control

namespace tw::control {
namespace {

// The extension's end of an action: it answers with what it was asked.
class EchoActions : public extension::uihub::ActionClient {
 public:
  Result<extension::protocol::UIActionResult> UIAction(const Context&,
                                                       const extension::protocol::UIActionParams& p) override {
    // The at call throws when "arg1" is absent, so a call that reaches this client must carry that
    // argument. The calls below with empty arguments are answered before they get here.
    return extension::protocol::UIActionResult{true, "ran " + p.action_id + " on " + p.args.at("arg1")};
  }
  Result<extension::protocol::UISubmitResult> UISubmit(const Context&,
                                                       const extension::protocol::UISubmitParams&) override {
    return extension::protocol::UISubmitResult{true};
  }
};

TEST(ChatSessionTest, ExtensionActionsAnswerFromTheRuntimesHub) {
  auto chat = std::make_shared<ChatSession>();
  EXPECT_TRUE(chat->ExtensionActions().empty());
  EXPECT_EQ(chat->InvokeExtensionAction(Background(), "/acme:fix", {}).error().Message(),
            "extension UI is not available on this host");

  auto owner = extension::NewRuntimeOwner();
  // The hub and the controller options share one runtime owner.
  auto hub = extension::uihub::New({.session_id = "s1", .generation = 1, .owner = owner});
  auto actions = std::make_shared<EchoActions>();
  hub->SetResolver([actions](std::string_view) { return actions; });
  ASSERT_FALSE(hub->RegisterActions("acme", {{"fix", "Fix it"}, {"check", "Check"}}));
  ControllerOptions o;
  o.runtime_owner = owner;
  o.extension_ui = hub;
  auto c = Controller::New(o);
  chat->Bind(c);
  std::vector<ExtensionActionView> listed = chat->ExtensionActions();
  ASSERT_EQ(listed.size(), 2u);
  // Registered as fix, then check, but listed with check first: the expected order is not that of
  // registration.
  EXPECT_EQ(listed[0].Slash, "/acme:check");
  EXPECT_EQ(listed[1].Slash, "/acme:fix");
  EXPECT_EQ(listed[1].Label, "Fix it");
  // The slash name splits into extension "acme" and action "fix"; the client sees only "fix" and
  // the argument, giving "ran fix on main.go".
  Result<std::string> r = chat->InvokeExtensionAction(Background(), "/acme:fix", {{"arg1", "main.go"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "ran fix on main.go");
  EXPECT_EQ(chat->InvokeExtensionAction(Background(), "/acme:lint", {}).error().Message(),
            "extension acme declared no action lint");
  c->Close();
}

}  // namespace
}  // namespace tw::control
