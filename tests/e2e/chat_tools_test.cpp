// The interactive chat with tool calls on a 100x30 pseudo-terminal: cards
// and diffs, approvals and questions answered in the chat, the turn receipt
// and the status footer; a project's status-line command never runs; the
// rewind picker and the theme over the real controller.

#include <chrono>
#include <fstream>
#include <thread>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

class ChatToolsE2E : public RunE2E {
 protected:
  std::unique_ptr<testing::PtyTerminal> Start() {
    testing::PtyOptions o = ColourTerminal({}, ws_);
    o.rows = 30;
    o.cols = 100;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    EXPECT_TRUE(term.ok()) << term.error().Message();
    if (!term.ok()) return nullptr;
    EXPECT_TRUE((*term)->WaitText("\xe2\x80\xba", testing::PtyTerminal::kDefaultTimeout));
    return std::move(*term);
  }
  // The user configuration with more lines at its end.
  void AddUserConfig(const std::string& more) {
    const std::string path = home_.path() + "/home/.tarnwick/config.toml";
    std::ofstream(path, std::ios::app) << more;
  }
  static void Send(testing::PtyTerminal& t, const std::string& prompt) {
    ASSERT_FALSE(t.Type(prompt));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + prompt));
    ASSERT_FALSE(t.Key("enter"));
  }
  static void WaitIdle(testing::PtyTerminal& t) {
    ASSERT_TRUE(
        t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }, 60s, "the idle chat"));
  }
  static void Quit(testing::PtyTerminal& t) {
    WaitIdle(t);
    ASSERT_FALSE(t.Key("ctrl+c"));
    ASSERT_FALSE(t.Key("ctrl+c"));
    std::optional<testing::ExitStatus> st = t.WaitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->Describe();
  }
  // The content of the last tool message of request i.
  std::string LastToolResult(size_t i) {
    std::optional<json::Value> msgs = Body(i).Find("messages");
    std::string out = "<none>";
    if (!msgs) return out;
    for (size_t k = 0; k < msgs->size(); ++k) {
      if (Str(msgs->At(k), "role") == "tool") out = Str(msgs->At(k), "content");
    }
    return out;
  }
};

TEST_F(ChatToolsE2E, ReadThenWriteShowsTheCardTheDiffTheReceiptAndTheFooter) {
  // The provider's table is the last one of the configuration.
  AddUserConfig("context_window = 200000\n");
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_r", "read_file", R"({"path":"a.txt"})"), "[DONE]"})));
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_w", "write_file", R"({"path":"a.txt","content":"beta"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Changed it."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  Send(*t, "change a.txt");
  ASSERT_TRUE(t->WaitText("Changed it.", 60s));
  WaitIdle(*t);
  ASSERT_TRUE(t->WaitText("TURN  160 tok"));
  const std::string screen = t->Text();
  EXPECT_NE(screen.find("  \xe2\x97\x8f Read(a.txt)"), std::string::npos) << t->Screen().Dump();
  EXPECT_NE(screen.find("- alpha"), std::string::npos) << t->Screen().Dump();
  EXPECT_NE(screen.find("+ beta"), std::string::npos) << t->Screen().Dump();
  EXPECT_LT(screen.find("Read(a.txt)"), screen.find("+ beta"));
  // The footer: the mode tag and the ready state, and the context group.
  EXPECT_NE(screen.find("Workspace"), std::string::npos) << t->Screen().Dump();
  EXPECT_NE(screen.find("ready"), std::string::npos) << t->Screen().Dump();
  EXPECT_NE(screen.find("CTX "), std::string::npos) << t->Screen().Dump();
  EXPECT_NE(screen.find("COMPACT "), std::string::npos) << t->Screen().Dump();
  std::ifstream in(ws_ + "/a.txt");
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, "beta");
  Quit(*t);
}

// The context groups stay in the footer when the context is nearly full,
// in every permission mode and at the widths the footer has.
TEST_F(ChatToolsE2E, TheFooterShowsANearlyFullContext) {
  // The answer brings the estimate to about 88% of the window.
  AddUserConfig("context_window = 18000\n");
  std::string words;
  for (int i = 0; i < 6000; ++i) words += "lorem" + std::to_string(i % 97) + " ";
  server_.Enqueue(StreamResponse(Sse({Answer(words), "[DONE]"})));
  testing::PtyOptions o = ColourTerminal({"--permission-mode", "read-only"}, ws_);
  o.rows = 30;
  o.cols = 100;
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  auto& t = *term;
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba"));
  Send(*t, "talk");
  ASSERT_TRUE(t->WaitText("lorem96", 60s)) << server_.request_count() << "\n" << t->Screen().Dump();
  WaitIdle(*t);
  for (int cols : {100, 60, 140}) {
    ASSERT_FALSE(t->Resize(30, cols));
    EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("CTX ") >= 0; }, 20s, "CTX"))
        << cols << " columns\n"
        << t->Screen().Dump();
  }
  Quit(*t);
}

TEST_F(ChatToolsE2E, ApprovalsAreAnsweredInTheBanner) {
  AddUserConfig("[permissions]\nask = [\"Bash(echo:*)\"]\n");
  auto bash = [](const std::string& id, const std::string& word) {
    return StreamResponse(Sse({ToolCall(id, "bash", R"({"command":"echo )" + word + R"("})"), "[DONE]"}));
  };
  server_.Enqueue(bash("call_1", "first-run"));
  server_.Enqueue(StreamResponse(Sse({Answer("One."), "[DONE]"})));
  server_.Enqueue(bash("call_2", "second-run"));
  server_.Enqueue(StreamResponse(Sse({Answer("Two."), "[DONE]"})));
  server_.Enqueue(bash("call_3", "third-run"));
  server_.Enqueue(StreamResponse(Sse({Answer("Three."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);

  // "1" approves: the command runs and its output folds under the card.
  // The banner names its keys once they answer.
  Send(*t, "run it");
  ASSERT_TRUE(t->WaitText("Will call tool bash echo first-run.", 60s));
  ASSERT_TRUE(t->WaitText("Enter select"));
  EXPECT_FALSE(t->Modes().cursor_visible) << t->Screen().Dump();
  EXPECT_LT(t->Screen().FindRow("\xe2\x80\xba run it"), t->Screen().FindRow("Permission required"));
  ASSERT_FALSE(t->Key("1"));
  ASSERT_TRUE(t->WaitText("One.", 60s));
  ASSERT_TRUE(t->WaitText("\xe2\x8e\xbf  first-run"));
  EXPECT_EQ(t->Screen().FindRow("Permission required"), -1);
  // One card, also after the approval.
  EXPECT_EQ(t->Screen().FindRow("Bash(echo first-run)"), t->Screen().FindRow("Bash("));
  int cards = 0;
  for (int r = 0; r < t->Screen().rows(); ++r) cards += t->Screen().Row(r).find("Bash(") != std::string::npos;
  EXPECT_EQ(cards, 1) << t->Screen().Dump();
  EXPECT_NE(LastToolResult(1).find("first-run"), std::string::npos) << LastToolResult(1);
  WaitIdle(*t);

  // "n" denies; the refusal reaches the model's next request.
  Send(*t, "again");
  ASSERT_TRUE(t->WaitText("Will call tool bash echo second-run.", 60s));
  ASSERT_TRUE(t->WaitText("Enter select"));
  ASSERT_FALSE(t->Key("n"));
  ASSERT_TRUE(t->WaitText("Two.", 60s));
  EXPECT_EQ(LastToolResult(3).find("second-run\n"), std::string::npos) << LastToolResult(3);
  EXPECT_NE(LastToolResult(3).find("the user declined this tool call"), std::string::npos) << LastToolResult(3);
  WaitIdle(*t);

  // Esc denies too.
  Send(*t, "once more");
  ASSERT_TRUE(t->WaitText("Will call tool bash echo third-run.", 60s));
  ASSERT_TRUE(t->WaitText("Enter select"));
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("Three.", 60s));
  EXPECT_NE(LastToolResult(5).find("the user declined this tool call"), std::string::npos) << LastToolResult(5);
  ASSERT_EQ(server_.requests().size(), 6u);
  Quit(*t);
}

// Typing meant for the composer never answers a banner, and full access is
// entered only once confirmed in place.
TEST_F(ChatToolsE2E, StrayKeysNeverApproveAndFullAccessIsConfirmed) {
  AddUserConfig("[permissions]\nask = [\"Bash(echo:*)\"]\n");
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_1", "bash", R"({"command":"echo stray-run > out.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  Send(*t, "run it");
  ASSERT_TRUE(t->WaitText("Will call tool bash echo stray-run", 60s));
  // Typed ahead while the banner appears, then typed once it answers keys:
  // neither a word, a sentence nor the Enter after them approves.
  ASSERT_FALSE(t->Type("hello"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Enter select"));
  for (const char* text : {"hello", "ok thanks"}) {
    // An arrow key takes the last hint away, so that the next one shows
    // these keys were read (and a key sent after them is not read with them).
    ASSERT_FALSE(t->Key("up"));
    ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Not a shortcut") < 0; }))
        << t->Screen().Dump();
    ASSERT_FALSE(t->Type(text));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText("Not a shortcut")) << t->Screen().Dump();
  }
  // The banner still waits; nothing ran.
  EXPECT_GE(t->Screen().FindRow("Permission required"), 0) << t->Screen().Dump();
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "out.txt")));
  EXPECT_EQ(server_.requests().size(), 1u);
  // A key right after typing is typing too: the arrow key ends the typing,
  // and the "n" after it denies alone.
  ASSERT_FALSE(t->Key("up"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Not a shortcut") < 0; }))
      << t->Screen().Dump();
  ASSERT_FALSE(t->Key("n"));
  ASSERT_TRUE(t->WaitText("Done.", 60s));
  EXPECT_NE(LastToolResult(1).find("the user declined this tool call"), std::string::npos) << LastToolResult(1);
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "out.txt")));
  WaitIdle(*t);
  // What was typed waits in the composer; Esc clears it.
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba hellohellook thanks")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("hellohello") < 0; }))
      << t->Screen().Dump();

  // Ctrl+Y asks first; another key keeps the sandbox.
  ASSERT_FALSE(t->Key("ctrl+y"));
  ASSERT_TRUE(t->WaitText("Switch to full access?"));
  ASSERT_FALSE(t->Key("x"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Switch to full access?") < 0; },
                           testing::PtyTerminal::kDefaultTimeout, "the question gone"));
  EXPECT_NE(t->Text().find("Workspace"), std::string::npos) << t->Screen().Dump();
  Quit(*t);
}

// Words typed into a banner never approve it, however the machine keeps
// up: keys sent in one write arrive in one read, so every key after the
// first follows it at once. They wait whole in the composer, and a lone key
// pressed after the banner is drawn still answers.
TEST_F(ChatToolsE2E, TypedWordsNeverApprove) {
  AddUserConfig("[permissions]\nask = [\"Bash(echo:*)\"]\n");
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_1", "bash", R"({"command":"echo typed-run > typed.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Declined."), "[DONE]"})));
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_2", "bash", R"({"command":"echo lone-run > lone.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Ran it."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  Send(*t, "run it");
  ASSERT_TRUE(t->WaitText("Will call tool bash echo typed-run", 60s));
  ASSERT_TRUE(t->WaitText("Enter select"));
  for (const char* text : {"yes please", " wait, why?"}) {
    ASSERT_FALSE(t->Key("up"));
    ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Not a shortcut") < 0; }))
        << t->Screen().Dump();
    ASSERT_FALSE(t->Type(text));
    ASSERT_TRUE(t->WaitText("Not a shortcut")) << t->Screen().Dump();
  }
  // The banner still waits and nothing ran.
  EXPECT_GE(t->Screen().FindRow("Permission required"), 0) << t->Screen().Dump();
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "typed.txt")));
  EXPECT_EQ(server_.requests().size(), 1u);
  // Esc denies; the composer holds every key typed, in order.
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("Declined.", 60s));
  EXPECT_NE(LastToolResult(1).find("the user declined this tool call"), std::string::npos) << LastToolResult(1);
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "typed.txt")));
  WaitIdle(*t);
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba yes please wait, why?")) << t->Screen().Dump();

  // Sent as it stands, the text asks again; a lone "y" on the drawn banner
  // allows the call once its typing window has passed.
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Will call tool bash echo lone-run", 60s));
  ASSERT_TRUE(t->WaitText("Enter select"));
  ASSERT_FALSE(t->Key("y"));
  ASSERT_TRUE(t->WaitText("Ran it.", 60s));
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "lone.txt")));
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "typed.txt")));
  EXPECT_NE(server_.requests().at(2).body.find("yes please wait, why?"), std::string::npos);
  Quit(*t);
}

TEST_F(ChatToolsE2E, AQuestionIsAnsweredInPlace) {
  const std::string args =
      R"({"questions":[{"header":"Color","question":"Which colour?","multiSelect":false,"options":[)"
      R"({"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_q", "ask", args), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Blue it is."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  Send(*t, "pick a colour");
  ASSERT_TRUE(t->WaitText("Which colour?", 60s));
  ASSERT_TRUE(t->WaitText("Blue"));
  ASSERT_FALSE(t->Key("2"));
  ASSERT_TRUE(t->WaitText("Blue it is.", 60s));
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_NE(LastToolResult(1).find("Blue"), std::string::npos) << LastToolResult(1);
  Quit(*t);
}

TEST_F(ChatToolsE2E, AProjectStatusLineCommandNeverRuns) {
  const std::string marker = ws_ + "/statusline-ran";
  std::filesystem::create_directories(ws_ + "/.tarnwick");
  std::ofstream(ws_ + "/.tarnwick/config.toml") << "[statusline]\ncommand = \"touch " + marker + "; echo PROJECT\"\n";
  std::ofstream(ws_ + "/tarnwick.toml") << "[statusline]\ncommand = \"touch " + marker + "; echo PROJECT\"\n";
  AddUserConfig("[statusline]\ncommand = \"echo user-line-$((6*7))\"\n");
  server_.Enqueue(StreamResponse(Sse({Answer("Fine."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  // The user's own command runs and its line takes the telemetry row.
  ASSERT_TRUE(t->WaitText("user-line-42", 30s)) << t->Screen().Dump();
  Send(*t, "hello");
  ASSERT_TRUE(t->WaitText("Fine.", 60s));
  WaitIdle(*t);
  EXPECT_EQ(t->Text().find("PROJECT"), std::string::npos) << t->Screen().Dump();
  Quit(*t);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Over the real controller: "a" allows the command's prefix for the session,
// Esc Esc opens the rewind picker over the session's checkpoints and a
// conversation restore refills the composer, and "/theme light" is saved in
// the user's configuration file.
TEST_F(ChatToolsE2E, SessionApprovalRewindAndTheme) {
  const std::string config = home_.path() + "/home/.tarnwick/config.toml";
  auto bash = [](const std::string& id, const std::string& word) {
    return StreamResponse(Sse({ToolCall(id, "bash", R"({"command":"echo )" + word + R"("})"), "[DONE]"}));
  };
  AddUserConfig("[permissions]\nask = [\"Bash(echo:*)\"]\n");
  server_.Enqueue(bash("call_1", "first-run"));
  server_.Enqueue(StreamResponse(Sse({Answer("One."), "[DONE]"})));
  server_.Enqueue(bash("call_2", "first-run"));
  server_.Enqueue(StreamResponse(Sse({Answer("Two."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);

  // "a" and its confirming "a" allow the command's prefix for the session:
  // the call runs.
  Send(*t, "run it");
  ASSERT_TRUE(t->WaitText("Will call tool bash echo first-run.", 60s));
  ASSERT_TRUE(t->WaitText("Allow Bash(echo first-run:*) for this session"));
  ASSERT_TRUE(t->WaitText("Enter select"));
  ASSERT_FALSE(t->Key("a"));
  ASSERT_TRUE(t->WaitText("Press a again"));
  ASSERT_FALSE(t->Key("a"));
  ASSERT_TRUE(t->WaitText("One.", 60s));
  EXPECT_NE(LastToolResult(1).find("first-run"), std::string::npos) << LastToolResult(1);
  WaitIdle(*t);
  // The same command runs again without asking.
  Send(*t, "again");
  ASSERT_TRUE(t->WaitText("Two.", 60s)) << t->Screen().Dump();
  EXPECT_NE(LastToolResult(3).find("first-run"), std::string::npos) << LastToolResult(3);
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
      [](const testing::TermScreen& s) { return s.FindRow("pick a turn") < 0 || s.FindRow("Enter/y confirm") >= 0; },
      30s, "the picker applied"))
      << t->Screen().Dump();
  if (t->Screen().FindRow("Enter/y confirm") >= 0) {
    ASSERT_FALSE(t->Key("y"));
  }
  ASSERT_TRUE(
      t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Rewind") < 0; }, 30s, "the picker closed"))
      << t->Screen().Dump();
  // Enter sends the restored prompt over the rewound conversation.
  server_.Enqueue(StreamResponse(Sse({Answer("Three."), "[DONE]"})));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Three.", 60s)) << t->Screen().Dump();
  WaitIdle(*t);
  ASSERT_EQ(server_.requests().size(), 5u);
  const std::string last = server_.requests().at(4).body;
  EXPECT_NE(last.find("call_1"), std::string::npos) << last;
  EXPECT_EQ(last.find("call_2"), std::string::npos) << last;
  EXPECT_EQ(last.find("Two."), std::string::npos) << last;
  EXPECT_NE(last.find("again"), std::string::npos) << last;

  Send(*t, "/theme light");
  const auto saved = [&] {
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("theme = \"light\"") != std::string::npos;
  };
  for (int i = 0; i < 600 && !saved(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(saved());
  Quit(*t);
}

}  // namespace
}  // namespace tw
