// The interactive chat on a 100x30 pseudo-terminal, its screen read back
// through a terminal emulator: a prompt, the streamed answer rendered as
// Markdown, interrupting, quitting, and the terminal left as it was found.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

std::string Reasoning(const std::string& text) {
  return R"({"choices":[{"delta":{"reasoning_content":)" + json::Quote(text) + "}}]}";
}
std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}
std::string Stop() {
  return R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":150,"completion_tokens":10,"total_tokens":160}})";
}

class ChatE2E : public RunE2E {
 protected:
  // tarnwick with args on a 100x30 colour terminal in the workspace.
  std::unique_ptr<testing::PtyTerminal> Start(const std::vector<std::string>& args = {}) {
    testing::PtyOptions o = ColourTerminal(args, ws_);
    return StartChatTerminal(std::move(o));
  }

  // Ctrl+C twice on the empty composer; the exit status and the terminal.
  static void QuitAndCheck(testing::PtyTerminal& t) {
    QuitIdleChat(t);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(t.WaitFrame([](const testing::TermScreen&) { return true; }));
    EXPECT_TRUE(t.CheckRestored());
  }

  // The one session of the workspace.
  std::string OnlySessionID() {
    auto list = Store().List(Background(), "", 100);
    EXPECT_TRUE(list.ok());
    if (!list.ok() || list->sessions.empty()) return "";
    EXPECT_EQ(list->sessions.size(), 1u);
    return list->sessions.front().session_id;
  }
};

bool RowWithBold(const testing::TermScreen& s, std::string_view word) {
  const int row = s.FindRow(word);
  if (row < 0) return false;
  const std::string line = s.Row(row);
  const size_t at = line.find(word);
  // Columns count cells; the rows here hold one-cell characters before the word.
  int col = 0;
  for (size_t i = 0; i < at;) {
    auto c = static_cast<unsigned char>(line[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++col;
  }
  for (size_t k = 0; k < word.size(); ++k) {
    if (!s.Cell(row, col + static_cast<int>(k)).bold) return false;
  }
  return true;
}

// The libraries a running program has mapped (its /proc maps).
std::string MappedFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ChatE2E, PromptStreamsMarkdownAndQuitRestoresTheTerminal) {
  server_.Enqueue(
      StreamResponse(Sse({Reasoning("plan"), Text("# Notes\n\n"), Text("All **good**.\n"), Stop(), "[DONE]"}, 5ms)));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("Summarize @a.txt"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba Summarize @a.txt"));
  // A chat waiting for its first prompt has sent nothing: the HTTP library
  // (and the TLS, LDAP, Kerberos libraries it brings) is not mapped yet.
  EXPECT_EQ(MappedFiles(t->pid()).find("libcurl"), std::string::npos);
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return RowWithBold(s, "good"); }, 30s,
                           "the answer with \"good\" in bold"));
  EXPECT_NE(MappedFiles(t->pid()).find("libcurl"), std::string::npos);
  // A prompt and an answer in Latin script never needed Unicode properties.
  EXPECT_EQ(MappedFiles(t->pid()).find("libicuuc"), std::string::npos);
  const std::string screen = t->Text();
  EXPECT_NE(screen.find("Notes"), std::string::npos) << t->Screen().Dump();
  EXPECT_EQ(screen.find("# Notes"), std::string::npos) << t->Screen().Dump();
  EXPECT_EQ(screen.find("**"), std::string::npos) << t->Screen().Dump();
  // The user's bubble stays above the answer; the reasoning became a head line.
  EXPECT_GE(t->Screen().FindRow("\xe2\x80\xba Summarize @a.txt"), 0) << t->Screen().Dump();
  EXPECT_TRUE(t->WaitText("thought for"));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("Summarize @a.txt"), std::string::npos);
  QuitAndCheck(*t);

  // The chat's session goes on in a headless run.
  const std::string id = OnlySessionID();
  ASSERT_FALSE(id.empty());
  server_.Enqueue(StreamResponse(Sse({Answer("Again."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "once more"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(server_.requests().size(), 2u);
  const std::string body = server_.requests()[1].body;
  EXPECT_NE(body.find("Summarize @a.txt"), std::string::npos) << body;
  EXPECT_NE(body.find("All **good**."), std::string::npos) << body;
  EXPECT_NE(body.find("once more"), std::string::npos) << body;
}

TEST_F(ChatE2E, EscInterruptsAHeldStreamAndTheNextPromptRuns) {
  server_.Enqueue(StreamResponse(Sse({Text("First paragraph.\n\nmore")}), StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Answer("Second answer."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("hi"));
  ASSERT_FALSE(t->Key("enter"));
  // The finished paragraph shows while the rest still streams.
  ASSERT_TRUE(t->WaitText("First paragraph."));
  EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return testing::ChatWorking(s); }));
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(
      t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }, 30s, "the turn to end"));
  // The interrupted prompt stays in the transcript.
  EXPECT_GE(t->Screen().FindRow("\xe2\x80\xba hi"), 0) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("again"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Second answer."));
  ASSERT_EQ(server_.requests().size(), 2u);
  const std::string body = server_.requests()[1].body;
  EXPECT_NE(body.find("\"hi\""), std::string::npos) << body;
  EXPECT_NE(body.find("again"), std::string::npos) << body;
  QuitAndCheck(*t);
}

TEST_F(ChatE2E, EscBeforeTheFirstPieceTakesThePromptBack) {
  // The server answers only after a pause, so Esc comes first.
  server_.Enqueue(StreamResponse(Sse({Text("never shown"), Stop(), "[DONE]"}, 1500ms)));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("take me back"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return testing::ChatWorking(s); }));
  ASSERT_FALSE(t->Key("esc"));
  // The composer holds the prompt again and the bubble is gone.
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        return !testing::ChatWorking(s) && s.FindRow("\xe2\x80\xba take me back") >= 0;
      },
      30s, "the prompt back in the composer"));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen&) { return true; }));
  EXPECT_EQ(t->Text().find("never shown"), std::string::npos) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("ctrl+u"));
  QuitAndCheck(*t);
}

// An answer that tries to set the clipboard shows the sequence instead.
TEST_F(ChatE2E, AnswerCannotDriveTheTerminal) {
  server_.Enqueue(StreamResponse(Sse({Answer("see \x1b]52;c;ZXZpbA==\x07 here"), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("hi"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("here"));
  EXPECT_NE(t->Text().find("see \xe2\x90\x9b]52;c;ZXZpbA==\xe2\x90\x87 here"), std::string::npos) << t->Screen().Dump();
  EXPECT_TRUE(t->Osc(52).empty());
  EXPECT_FALSE(t->Clipboard().has_value());
  QuitAndCheck(*t);
}

// A PNG pasted as a data URL: the composer shows its label, and the turn's
// request carries it as one image part beside the prompt — for a model said
// to take images, and for one whose capability is unknown while no model is
// configured to describe images in its place.
class ChatImageE2E : public ChatE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(ChatImageE2E, APastedImageReachesTheModelAsAnImagePart) {
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n" + GetParam(),
                  0600);
  server_.Enqueue(StreamResponse(Sse({Text("A single dot.\n"), Stop(), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  ASSERT_FALSE(t->Paste("data:image/png;base64," + png));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba [image #1]"));
  ASSERT_FALSE(t->Type("what is it?"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("A single dot."));
  ASSERT_EQ(server_.requests().size(), 1u);
  const json::Value body = Body(0);
  std::optional<json::Value> msgs = body.Find("messages");
  ASSERT_TRUE(msgs && msgs->IsArray()) << server_.requests()[0].body;
  int images = 0;
  std::string text;
  for (size_t i = 0; i < msgs->size(); ++i) {
    const json::Value m = msgs->At(i);
    if (Str(m, "role") != "user") continue;
    std::optional<json::Value> content = m.Find("content");
    if (!content || !content->IsArray()) continue;
    for (size_t k = 0; k < content->size(); ++k) {
      const json::Value part = content->At(k);
      if (Str(part, "type") == "text") text += Str(part, "text");
      if (Str(part, "type") != "image_url") continue;
      ++images;
      std::optional<json::Value> url = part.Find("image_url");
      ASSERT_TRUE(url.has_value());
      EXPECT_TRUE(Str(*url, "url").starts_with("data:image/png;base64,")) << Str(*url, "url").substr(0, 40);
    }
  }
  EXPECT_EQ(images, 1) << server_.requests()[0].body;
  EXPECT_NE(text.find("what is it?"), std::string::npos) << text;
  QuitAndCheck(*t);
}

INSTANTIATE_TEST_SUITE_P(Vision, ChatImageE2E, ::testing::Values("[providers.model_overrides.m]\nvision = true\n", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param != '\0' ? "Supported" : "Unknown");
                         });

// SIGTERM while a stream is held open: the chat ends at once, whatever the
// turn still emits, and restores the terminal.
TEST_F(ChatE2E, TerminationDuringAStreamEndsTheChat) {
  server_.Enqueue(StreamResponse(Sse({Text("Streaming.\n\n")}), StreamEnd::kHold));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("go"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Streaming."));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(t->pid(), SIGTERM), 0);
  std::optional<testing::ExitStatus> st = t->WaitExit(20s);
  ASSERT_TRUE(st.has_value()) << "the chat did not end";
  // Generous for a loaded machine; a chat blocked on its queue never ends.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_TRUE(st->exited()) << st->Describe();
  EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen&) { return true; }));
  EXPECT_TRUE(t->CheckRestored());
}

TEST_F(ChatE2E, WithoutATerminalNothingStarts) {
  Outcome o = Run({"chat"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: the chat needs an interactive terminal; use `tarnwick run <task>` without one\n");
  auto list = Store().List(Background(), "", 100);
  EXPECT_TRUE(!list.ok() || list->sessions.empty());
}

TEST_F(ChatE2E, BadMaxStepsLeavesTheTerminalAlone) {
  testing::PtyOptions o;
  o.argv = {TARNWICK_BIN, "--max-steps", "-1"};
  for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
  o.rows = 30;
  o.cols = 100;
  o.cwd = ws_;
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  std::optional<testing::ExitStatus> st = t.WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 2);
  EXPECT_TRUE(t.WaitText("error: --max-steps must be 0 (automatic) or a positive number, got -1"));
  EXPECT_EQ(t.RawOutput().find('\x1b'), std::string::npos);
  EXPECT_TRUE(t.CheckRestored());
}

TEST_F(ChatE2E, InsideTermuxTheAnswerIsPrintedIntoTheTerminalsScrollback) {
  std::string answer = "# Notes\n\nAll **good**.\n\n";
  for (int i = 1; i <= 40; ++i) answer += "line " + std::to_string(i) + "\n\n";
  server_.Enqueue(StreamResponse(Sse({Reasoning("plan"), Text(answer), Stop(), "[DONE]"}, 5ms)));
  ASSERT_EQ(::setenv("TERMUX_VERSION", "0.118.0", 1), 0);
  auto t = Start();
  ::unsetenv("TERMUX_VERSION");
  ASSERT_TRUE(t);
  // The main screen, no mouse reporting.
  EXPECT_FALSE(t->Screen().Modes().alt_screen);
  ASSERT_FALSE(t->Type("hello"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("line 40"));
  // The start of the answer went up into the scrollback, rendered.
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        std::string all;
        for (const std::string& l : s.Scrollback()) all += l + "\n";
        return all.find("Notes") != std::string::npos && all.find("line 1\n") != std::string::npos;
      },
      testing::PtyTerminal::kDefaultTimeout, "the answer in the scrollback"));
  std::string back;
  for (const std::string& l : t->Screen().Scrollback()) back += l + "\n";
  EXPECT_EQ(back.find("# Notes"), std::string::npos) << back;
  EXPECT_NE(back.find("thought for"), std::string::npos) << back;
  // Printed once, not redrawn as it streamed.
  EXPECT_EQ(back.find("Notes"), back.rfind("Notes")) << back;
  QuitAndCheck(*t);
}

TEST_F(ChatE2E, TheFirstChatAsksOnceForUsageStatistics) {
  // A terminal user outside continuous integration who has not opted out.
  testing::PtyOptions o = UsageQuestionTerminal(ws_);
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  ASSERT_TRUE(t.WaitText("Allow anonymous CLI usage statistics? [Y/n]:"));
  EXPECT_TRUE(t.WaitText("content-free CLI usage statistics"));
  ASSERT_FALSE(t.Type("maybe\r"));
  ASSERT_TRUE(t.WaitText("Please answer y or n."));
  ASSERT_FALSE(t.Type("n\r"));
  ASSERT_TRUE(t.WaitFrame(
      [](const testing::TermScreen& s) {
        for (int r = 0; r < s.rows(); ++r) {
          if (s.Row(r).starts_with(" \xe2\x80\xba")) return true;
        }
        return false;
      },
      testing::PtyTerminal::kDefaultTimeout, "the composer"));
  EXPECT_NE(home_.ReadFile("home/.tarnwick/config.toml").find("cli_metrics = \"off\""), std::string::npos);
  QuitAndCheck(t);
}

// Once the terminal reports synchronized output (mode 2026), every frame
// comes as one synchronized update.
TEST_F(ChatE2E, FramesAreSynchronizedOnceTheTerminalReportsTheMode) {
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Raw("\x1b[?2026;2$y"));
  ASSERT_FALSE(t->Type("x"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("x") >= 0; }));
  const size_t mark = t->RawOutput().size();
  ASSERT_FALSE(t->Type("yz"));
  ASSERT_TRUE(t->WaitText("xyz"));
  ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen&) {
    const std::string after = t->RawOutput().substr(mark);
    return after.find("\x1b[?2026l") != std::string::npos;
  })) << t->RawOutput().substr(mark);
  const std::string after = t->RawOutput().substr(mark);
  EXPECT_EQ(after.rfind("\x1b[?2026h", 0), 0u) << after;
  t->Close();
}

}  // namespace
}  // namespace tw
