// The chat's dialogs over the real session controller on a 100x30
// pseudo-terminal: an approval allowed for the session covers the next call
// of the same command, Esc Esc opens the rewind picker over the session's
// checkpoints and a conversation restore refills the composer, and
// "/theme light" is saved in the user's configuration file.

#include <chrono>
#include <fstream>
#include <thread>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

class ChatDialogsE2E : public RunE2E {
 protected:
  std::string UserConfig() const { return home_.path() + "/home/.tarnwick/config.toml"; }
  std::unique_ptr<testing::PtyTerminal> Start() {
    testing::PtyOptions o;
    o.argv = {TARNWICK_BIN};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("NO_COLOR=")) continue;
      o.env.emplace_back(*e);
    }
    testing::PtyTerminal::SetEnv(o.env, "TERM", "xterm-256color");
    o.rows = 30;
    o.cols = 100;
    o.cwd = ws_;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    EXPECT_TRUE(term.ok()) << term.error().Message();
    if (!term.ok()) return nullptr;
    EXPECT_TRUE((*term)->WaitText("\xe2\x80\xba", testing::PtyTerminal::kDefaultTimeout));
    return std::move(*term);
  }
  static void Send(testing::PtyTerminal& t, const std::string& prompt) {
    ASSERT_FALSE(t.Type(prompt));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + prompt));
    ASSERT_FALSE(t.Key("enter"));
  }
  static void WaitIdle(testing::PtyTerminal& t) {
    ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return s.FindRow("esc to interrupt") < 0; }, 60s,
                            "the idle chat"));
  }
  static void Quit(testing::PtyTerminal& t) {
    WaitIdle(t);
    ASSERT_FALSE(t.Key("ctrl+c"));
    ASSERT_FALSE(t.Key("ctrl+c"));
    std::optional<testing::ExitStatus> st = t.WaitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->Describe();
  }
  std::string LastToolResult(size_t i) {
    std::optional<json::Value> msgs = Body(i).Find("messages");
    std::string out = "<none>";
    if (!msgs) return out;
    for (size_t k = 0; k < msgs->size(); ++k) {
      if (Str(msgs->At(k), "role") == "tool") out = Str(msgs->At(k), "content");
    }
    return out;
  }
  static StreamResponse Bash(const std::string& id, const std::string& word) {
    return StreamResponse(Sse({ToolCall(id, "bash", R"({"command":"echo )" + word + R"("})"), "[DONE]"}));
  }
};

TEST_F(ChatDialogsE2E, SessionApprovalRewindAndTheme) {
  std::ofstream(UserConfig(), std::ios::app) << "[permissions]\nask = [\"Bash(echo:*)\"]\n";
  server_.Enqueue(Bash("call_1", "first-run"));
  server_.Enqueue(StreamResponse(Sse({Answer("One."), "[DONE]"})));
  server_.Enqueue(Bash("call_2", "second-run"));
  server_.Enqueue(StreamResponse(Sse({Answer("Two."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);

  // "a" allows the command's prefix for the session: the call runs.
  Send(*t, "run it");
  ASSERT_TRUE(t->WaitText("Will call tool bash echo first-run.", 60s));
  ASSERT_TRUE(t->WaitText("Allow Bash(echo:*) for this session"));
  ASSERT_FALSE(t->Key("a"));
  ASSERT_TRUE(t->WaitText("One.", 60s));
  EXPECT_NE(LastToolResult(1).find("first-run"), std::string::npos) << LastToolResult(1);
  WaitIdle(*t);
  // The next echo runs without asking.
  Send(*t, "again");
  ASSERT_TRUE(t->WaitText("Two.", 60s)) << t->Screen().Dump();
  EXPECT_NE(LastToolResult(3).find("second-run"), std::string::npos) << LastToolResult(3);
  WaitIdle(*t);

  // Esc Esc on the empty idle composer opens the rewind picker. The second
  // Esc has to follow the first within the picker's window; a machine too
  // busy for that gets another pair.
  bool opened = false;
  for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
    ASSERT_FALSE(t->Key("esc"));
    std::this_thread::sleep_for(150ms);
    ASSERT_FALSE(t->Key("esc"));
    opened = t->WaitText("pick a turn", 5s);
  }
  ASSERT_TRUE(opened) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("run it"));
  ASSERT_TRUE(t->WaitText("again"));
  // The last turn, then the conversation only: the prompt comes back into
  // the composer and the conversation ends before it.
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Conversation only"));
  ASSERT_FALSE(t->Key("c"));
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        return s.FindRow("pick a turn") < 0 || s.FindRow("Enter/y confirm") >= 0;
      },
      30s, "the picker applied"))
      << t->Screen().Dump();
  if (t->Screen().FindRow("Enter/y confirm") >= 0) ASSERT_FALSE(t->Key("y"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Rewind") < 0; }, 30s,
                           "the picker closed"))
      << t->Screen().Dump();
  // Enter sends the restored prompt over the rewound conversation.
  server_.Enqueue(StreamResponse(Sse({Answer("Three."), "[DONE]"})));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Three.", 60s)) << t->Screen().Dump();
  WaitIdle(*t);
  ASSERT_EQ(server_.requests().size(), 5u);
  const std::string last = server_.requests().at(4).body;
  EXPECT_NE(last.find("first-run"), std::string::npos) << last;
  EXPECT_EQ(last.find("second-run"), std::string::npos) << last;
  EXPECT_EQ(last.find("Two."), std::string::npos) << last;
  EXPECT_NE(last.find("again"), std::string::npos) << last;

  Send(*t, "/theme light");
  ASSERT_TRUE(t->WaitFrame(
      [&](const testing::TermScreen&) {
        std::ifstream in(UserConfig());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("theme = \"light\"") != std::string::npos;
      },
      30s, "the saved theme"));
  Quit(*t);
}

}  // namespace
}  // namespace tw
