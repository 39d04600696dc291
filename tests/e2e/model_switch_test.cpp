// "/model" in the chat on a pseudo-terminal: the default model saved with
// the file's comments kept, the runtime rebuilt in the background, and the
// next request naming the new model with the earlier turns.

#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

// Runs the chat on a pseudo-terminal against a scripted server and follows one model switch
// through the screen, the config file and the next request. The config must name both models
// before the chat starts, and each scripted answer is queued before the question that uses it is
// submitted.
class ModelSwitchE2E : public RunE2E {
 protected:
  std::string ReadConfig() const {
    std::ifstream in(home_.Join("home/.tarnwick/config.toml"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static ::testing::AssertionResult Submit(testing::PtyTerminal& t, const std::string& text) {
    if (Error err = t.Type(text)) return ::testing::AssertionFailure() << err.Message();
    if (Error err = t.Key("enter")) return ::testing::AssertionFailure() << err.Message();
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ModelSwitchE2E, ModelChangesMidConversation) {
  std::string cfg = ReadConfig();
  const std::string one = "models = [\"m\"]";
  // Without a match, find gives npos and the replace below would throw instead of failing the
  // test.
  ASSERT_NE(cfg.find(one), std::string::npos);
  cfg.replace(cfg.find(one), one.size(), "models = [\"m\", \"m2\"]");
  // The note goes in before the chat starts, so finding it after the switch shows that saving kept
  // it.
  home_.WriteFile("home/.tarnwick/config.toml", "# the user's own note\n" + cfg, 0600);
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);

  server_.Enqueue(StreamResponse(Sse({Answer("First answer."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "remember the word kiwi"));
  ASSERT_TRUE(t->WaitText("First answer.")) << t->Screen().Dump();

  // The command sits in a lambda so that it can be submitted more than once; the last text is the
  // refusal given while work is still active.
  ASSERT_TRUE(GiveUntilTaken(
      *t, [&] { ASSERT_TRUE(Submit(*t, "/model acme/m2")); }, "model: persisted (ref=acme/m2, path=",
      "finish or cancel active work and stop background jobs before switching models"))
      << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("switching to acme/m2\xe2\x80\xa6")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("(conversation carried over; prompt cache resets)", std::chrono::seconds(60)))
      << t->Screen().Dump();
  const std::string saved = ReadConfig();
  EXPECT_NE(saved.find("# the user's own note"), std::string::npos) << saved;
  EXPECT_NE(saved.find("default_model = \"acme/m2\""), std::string::npos) << saved;

  server_.Enqueue(StreamResponse(Sse({Answer("Second answer."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "which word?"));
  ASSERT_TRUE(t->WaitText("Second answer.")) << t->Screen().Dump();
  // One request per question: the switch itself sent none, so index 1 is the second question.
  ASSERT_EQ(server_.request_count(), 2u);
  json::Value body = Body(1);
  // The request names the bare "m2", without the "acme/" that the command and default_model carry.
  EXPECT_EQ(Str(body, "model"), "m2");
  EXPECT_NE(server_.requests()[1].body.find("remember the word kiwi"), std::string::npos);
  EXPECT_NE(server_.requests()[1].body.find("First answer."), std::string::npos);
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw::e2e
