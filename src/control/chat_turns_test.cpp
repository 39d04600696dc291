// The chat's turn operations on a real controller: a refused turn still
// ends with "turn_done", credentials that are not ready refuse at once.

#include "control/chat_turns.h"

#include <gtest/gtest.h>

#include "control/chat_dialogs.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"

namespace tw::control {
namespace {

TEST(ChatSessionTest, ARefusedTurnStillEndsForTheChat) {
  auto rec = std::make_shared<event::testing::Recorder>();
  auto chat = std::make_shared<ChatSession>();
  ControllerOptions o;
  o.sink = chat->Observe(rec);
  // No agent: the controller refuses every turn before it starts.
  auto c = Controller::New(o);
  chat->Bind(c);
  ASSERT_FALSE(chat->SubmitUserTurn("hi", "hi"));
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
  const AuthenticationError* a = As<AuthenticationError>(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state.status, "missing_credential");
  EXPECT_TRUE(rec->Events().empty());
  EXPECT_FALSE(chat->Running());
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
