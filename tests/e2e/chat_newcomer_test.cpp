// The chat as a newcomer meets it, on a pseudo-terminal read back through a
// terminal emulator: failed requests explained where the answer would be,
// text shown as it streams and drawn as the finished answer is, pastes that
// stay one paste, keys that do what they say, and a terminal that stays the
// user's.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}

bool Composer(const testing::TermScreen& s) {
  for (int r = 0; r < s.rows(); ++r) {
    if (s.Row(r).starts_with(" \xe2\x80\xba")) return true;
  }
  return false;
}

class NewcomerE2E : public RunE2E {
 protected:
  std::unique_ptr<testing::PtyTerminal> Start(int rows = 30, int cols = 100,
                                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    testing::PtyOptions o = ColourTerminal({}, ws_);
    o.rows = rows;
    o.cols = cols;
    for (const auto& [k, v] : env) testing::PtyTerminal::SetEnv(o.env, k, v);
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    EXPECT_TRUE(term.ok()) << term.error().Message();
    if (!term.ok()) return nullptr;
    EXPECT_TRUE((*term)->WaitFrame(Composer, testing::PtyTerminal::kDefaultTimeout, "the composer"));
    return std::move(*term);
  }

  static void Quit(testing::PtyTerminal& t) { QuitIdleChat(t); }

  // The rows from the answer's head line down to (not including) the row
  // that holds `last`'s successor: the rendered answer as the user sees it.
  static std::vector<std::string> AnswerRows(const testing::TermScreen& s, std::string_view last) {
    std::vector<std::string> rows;
    const int head = s.FindRow("\xe2\x97\x86 Tarnwick");
    const int end = s.FindRow(last);
    if (head < 0 || end < head) return rows;
    for (int r = head; r <= end; ++r) {
      // Without the scroll bar's column.
      std::string row = s.Row(r);
      for (std::string_view bar : {"\xe2\x94\x82", "\xe2\x96\x88"}) {
        if (row.ends_with(bar)) row.resize(row.size() - bar.size());
      }
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(std::move(row));
    }
    return rows;
  }
};

// The explanation `tarnwick run` prints for the first failure of a run:
// its first line without the "error: " prefix.
std::string RunExplanation(const std::string& err) {
  const size_t at = err.find("error: ");
  if (at == std::string::npos) return "";
  std::string line = err.substr(at + 7);
  return line.substr(0, line.find('\n'));
}

// Every failure a newcomer meets shows in the transcript, with the words a
// headless run uses for it, and the next prompt is still taken.
TEST_F(NewcomerE2E, FailuresShowWhereTheAnswerWouldBe) {
  struct Case {
    const char* name;
    testing::ScriptedResponse response;
  };
  // The server says the statuses worth a retry are not to be retried here:
  // the retries and their waits are the next test's.
  auto final = [](int status, const char* body) {
    testing::ScriptedResponse r = testing::JsonResponse(status, body);
    r.headers.push_back({"x-should-retry", "false"});
    return r;
  };
  const Case cases[] = {
      {"401", testing::JsonResponse(401, R"({"error":{"message":"bad key"}})")},
      {"500", final(500, R"({"error":{"message":"boom"}})")},
      {"429", final(429, R"({"error":{"message":"slow down"}})")},
      {"503", final(503, R"({"error":{"message":"overloaded"}})")},
      {"not JSON", StreamResponse(Sse({"this is not json", "[DONE]"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.response);
    const std::string want = RunExplanation(Run({"run", "hi"}).err);
    ASSERT_FALSE(want.empty()) << c.name;
    // The first words of it: the screen wraps the rest.
    const std::string head = std::string(TrimSpace(want.substr(0, std::min<size_t>(want.size(), 60))));
    server_.Enqueue(c.response);
    auto t = Start();
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Type("hi"));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText("error: " + head)) << want;
    const int bubble = t->Screen().FindRow("\xe2\x80\xba hi");
    EXPECT_GE(bubble, 0);
    EXPECT_GT(t->Screen().FindRow("error: " + head), bubble) << t->Screen().Dump();
    // A refused key opens the connection setup in place; Esc leaves it.
    if (std::string_view(c.name) == "401") {
      ASSERT_TRUE(t->WaitText("Configure connection")) << t->Screen().Dump();
      ASSERT_FALSE(t->Key("esc"));
      ASSERT_TRUE(t->WaitFrame(Composer, testing::PtyTerminal::kDefaultTimeout, "the composer"));
    }
    Quit(*t);
  }
}

// A rate limit and an overloaded server are waited out and the request sent
// again, with the wait in sight; once the retries are spent the last
// refusal is explained.
TEST_F(NewcomerE2E, RetryableStatusesAreRetriedWithTheWaitShown) {
  testing::ScriptedResponse limited = testing::JsonResponse(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"Retry-After", "2"});
  server_.Enqueue(limited);
  server_.Enqueue(testing::JsonResponse(503, R"({"error":{"message":"overloaded"}})"));
  server_.Enqueue(StreamResponse(Sse({Answer("answered after the waits."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("hi"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("waiting for provider (HTTP 429), retry in "));
  ASSERT_TRUE(t->WaitText("waiting for provider (HTTP 503), retry in "));
  ASSERT_TRUE(t->WaitText("answered after the waits."));
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(t->Text().find("error: "), std::string::npos) << t->Screen().Dump();

  for (int i = 0; i < 4; ++i) {
    testing::ScriptedResponse busy = testing::JsonResponse(503, R"({"error":{"message":"still overloaded"}})");
    busy.headers.push_back({"Retry-After", "1"});
    server_.Enqueue(busy);
  }
  ASSERT_FALSE(t->Type("again"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("error: "));
  EXPECT_EQ(server_.request_count(), 7u);
  EXPECT_NE(t->Text().find("still overloaded"), std::string::npos) << t->Screen().Dump();
  Quit(*t);
}

TEST_F(NewcomerE2E, ARefusedConnectionAndAMissingKeyAreExplained) {
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = "
                  "\"http://127.0.0.1:1/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  const std::string want = RunExplanation(Run({"run", "hi"}).err);
  ASSERT_FALSE(want.empty());
  {
    auto t = Start();
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Type("hi"));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText("error: " + std::string(TrimSpace(want.substr(0, std::min<size_t>(want.size(), 60))))))
        << want;
    Quit(*t);
  }
  // Without a key for a provider that needs one: the start says so, and a
  // prompt is held back (nothing is sent) while the setup opens again.
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = "
                  "\"https://api.example.invalid/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  home_.WriteFile("home/.tarnwick/.env", "", 0600);
  // The chat opens on the connection setup; Esc leaves it for the composer.
  testing::PtyOptions o = ColourTerminal({}, ws_);
  o.rows = 30;
  o.cols = 100;
  auto spawned = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(spawned.ok()) << spawned.error().Message();
  std::unique_ptr<testing::PtyTerminal> t = std::move(*spawned);
  ASSERT_TRUE(t->WaitText("Configure connection")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame(Composer, testing::PtyTerminal::kDefaultTimeout, "the composer"));
  EXPECT_TRUE(t->WaitText("no API key"));
  ASSERT_FALSE(t->Type("hi"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(
      t->WaitText("acme is missing its API key; use /setup here, or exit and run `tarnwick setup` in your shell"));
  ASSERT_TRUE(t->WaitText("Configure connection")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 0u);
  // Dismissed, the setup leaves the composer empty.
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("the prompt was not sent; press Up to bring it back")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitFrame(Composer, testing::PtyTerminal::kDefaultTimeout, "the composer"));
  EXPECT_LT(t->Screen().FindRow(" \xe2\x80\xba hi"), 0) << t->Screen().Dump();
  Quit(*t);
}

// Text shows as soon as it arrives, and what is drawn while it streams in
// one-byte pieces is what the same answer in one piece draws.
TEST_F(NewcomerE2E, StreamedMarkdownIsDrawnAsItComesAndAsTheWholeAnswer) {
  const std::string answer =
      "Steps to take:\n\n1. Open the file and read every line of it carefully before changing anything at all.\n\n"
      "2. Change it:\n   - keep the header\n   - drop the rest\n\n3. Save it.\n\nA closing paragraph that is long "
      "enough to wrap across more than one row of the terminal, so that its rows are checked too. THE-END\n";
  std::vector<std::string> pieces;
  for (char c : answer) pieces.push_back(Text(std::string(1, c)));
  // One paragraph without a line end shows while the stream is held.
  server_.Enqueue(StreamResponse(Sse({Text("Hello wor")}), testing::StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse(pieces), testing::StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Text(answer)}), testing::StreamEnd::kHold));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("one"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Hello wor"));
  EXPECT_TRUE(testing::ChatWorking(t->Screen()));
  // Each key once the one before it is taken: Esc and a key right after it
  // read as that key with Alt.
  auto interruptAndClear = [&](std::string_view gone) {
    EXPECT_FALSE(t->Key("esc"));
    EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }));
    EXPECT_FALSE(t->Type("/cls"));
    EXPECT_TRUE(t->WaitText("\xe2\x80\xba /cls"));
    EXPECT_FALSE(t->Key("enter"));
    EXPECT_TRUE(t->WaitFrame([&](const testing::TermScreen& s) { return s.FindRow(gone) < 0; }));
  };
  interruptAndClear("Hello wor");

  auto streamed = [&](const std::string& prompt) {
    EXPECT_FALSE(t->Type(prompt));
    EXPECT_FALSE(t->Key("enter"));
    EXPECT_TRUE(
        t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("THE-END") >= 0 && testing::ChatWorking(s); },
                     testing::PtyTerminal::kDefaultTimeout, "the whole answer while the stream is held"));
    std::vector<std::string> rows = AnswerRows(t->Screen(), "THE-END");
    interruptAndClear("THE-END");
    return rows;
  };
  const std::vector<std::string> bytewise = streamed("two");
  const std::vector<std::string> whole = streamed("three");
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(bytewise, whole);
  const std::string joined = Join(whole, "\n");
  EXPECT_NE(joined.find("2. Change it:"), std::string::npos) << joined;
  EXPECT_NE(joined.find("3. Save it."), std::string::npos) << joined;
  Quit(*t);
}

// Lines that come without bracketed paste are one paste, in one read or
// cut into several (a terminal that sends a paste in parts, a loaded
// machine), and none of their line breaks sends; a bracketed paste's CR
// line breaks reach the model as LF; the label counts the lines as they are.
TEST_F(NewcomerE2E, PastesStayOnePasteAndCountTheirLines) {
  server_.Enqueue(StreamResponse(Sse({Answer("ok one."), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("ok two."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  std::string burst;
  for (int i = 1; i <= 50; ++i) burst += "row " + std::to_string(i) + "\r";
  // Cut after a line, inside a line and before a line break.
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t cut :
       {std::string("row 1\r").size(), burst.find("row 3") + 2, burst.find("\rrow 21"), burst.find("row 40")}) {
    pieces.push_back(burst.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(burst.substr(from));
  ASSERT_FALSE(t->RawPieces(pieces));
  ASSERT_TRUE(t->WaitText("[Pasted text #1 \xc2\xb7 50 lines]"));
  EXPECT_EQ(server_.request_count(), 0u);
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("ok one."));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("row 1\\nrow 2\\n"), std::string::npos);
  EXPECT_NE(server_.requests()[0].body.find("row 49\\nrow 50"), std::string::npos);
  // No line of it was an Enter that had to be held back.
  EXPECT_EQ(t->Text().find("your draft has been preserved"), std::string::npos) << t->Screen().Dump();

  std::string lines;
  for (int i = 1; i <= 500; ++i) lines += "l" + std::to_string(i) + "\r";
  ASSERT_FALSE(t->Paste(lines));
  ASSERT_TRUE(t->WaitText("[Pasted text #2 \xc2\xb7 500 lines]"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("ok two."));
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string body = server_.requests()[1].body;
  EXPECT_NE(body.find("l1\\nl2\\nl3\\n"), std::string::npos);
  EXPECT_EQ(body.find("\\r"), std::string::npos);
  Quit(*t);
}

// A command typed out in full runs that command, not a longer one that
// starts with it; Up recalls what was sent.
TEST_F(NewcomerE2E, ExactCommandRunsAndUpRecallsTheLastPrompt) {
  server_.Enqueue(StreamResponse(Sse({Answer("first answer."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("first prompt"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("first answer."));
  ASSERT_FALSE(t->Type("/reload"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /reload"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xc2\xb7 runtime reload") >= 0; },
                           testing::PtyTerminal::kDefaultTimeout, "the reload's notice"));
  EXPECT_LT(t->Screen().FindRow("\xe2\x80\xba /reload-cmd"), 0) << t->Screen().Dump();
  // Up: the last submitted line, then the prompt before it; Down back.
  ASSERT_FALSE(t->Key("up"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /reload"));
  ASSERT_FALSE(t->Key("up"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba first prompt"));
  ASSERT_FALSE(t->Key("down"));
  ASSERT_FALSE(t->Key("down"));
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        for (int r = 0; r < s.rows(); ++r) {
          if (s.Row(r) == " \xe2\x80\xba") return true;
        }
        return false;
      },
      testing::PtyTerminal::kDefaultTimeout, "the empty draft back"));
  Quit(*t);
}

// `--help` and `/help` say which of their commands this build lacks.
TEST_F(NewcomerE2E, HelpMarksWhatThisBuildLacks) {
  Outcome help = Run({"--help"});
  ASSERT_EQ(help.code, 0);
  for (const std::string& line : Split(help.out, "\n")) {
    const bool present = line.starts_with("  tarnwick acp ") || line.starts_with("  tarnwick run ") ||
                         line.starts_with("  tarnwick mcp ") || line.starts_with("  tarnwick hook ") ||
                         line.starts_with("  tarnwick review ") ||
                         line.starts_with("  tarnwick doctor capabilities ") || line.starts_with("  tarnwick doctor ");
    if (present) {
      EXPECT_EQ(line.find("not in this build"), std::string::npos) << line;
    }
  }
  auto t = Start(60, 120);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("/help"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /help"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("built-in"));
  const testing::TermScreen& s = t->Screen();
  auto rowOf = [&](std::string_view name) {
    for (int r = 0; r < s.rows(); ++r) {
      const std::string row = s.Row(r);
      if (row.find(std::string(name) + " ") != std::string::npos && row.find("\xe2\x80\xba") == std::string::npos) {
        return row;
      }
    }
    return std::string();
  };
  EXPECT_NE(rowOf("/compact").find("(not in this build yet)"), std::string::npos) << s.Dump();
  EXPECT_NE(rowOf("/resume"), "") << s.Dump();
  EXPECT_EQ(rowOf("/resume").find("not in this build"), std::string::npos) << s.Dump();
  Quit(*t);
}

// The resume picker without a terminal says what to do instead.
TEST_F(NewcomerE2E, ResumePickerWithoutATerminal) {
  Outcome none = Run({"--resume"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no saved session to resume \xe2\x80\x94 start a new one with `tarnwick`\n");
  server_.Enqueue(StreamResponse(Sse({Answer("Saved."), "[DONE]"})));
  ASSERT_EQ(Run({"run", "keep this"}).code, 0);
  Outcome picker = Run({"--resume"});
  EXPECT_EQ(picker.code, 1);
  EXPECT_EQ(picker.err, "--resume needs an interactive terminal; pass --continue for the most recent session\n");
}

// Esc at the usage-statistics question leaves it: the chat starts, nothing
// is saved, and no reply of the terminal lands in the answer.
TEST_F(NewcomerE2E, EscLeavesTheUsageStatisticsQuestion) {
  testing::PtyOptions o = UsageQuestionTerminal(ws_);
  o.osc11_reply = "rgb:0000/0000/0000";
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  ASSERT_TRUE(t.WaitText("Allow anonymous CLI usage statistics? [Y/n]:"));
  // The terminal's answers to the start's questions are not in the line.
  EXPECT_EQ(t.Text().find("[?"), std::string::npos) << t.Screen().Dump();
  ASSERT_FALSE(t.Raw("\x1b\r"));
  ASSERT_TRUE(t.WaitFrame(Composer, testing::PtyTerminal::kDefaultTimeout, "the composer"));
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml").find("cli_metrics"), std::string::npos);
  Quit(t);
}

// The composer box keeps one blank column between its left edge and the
// prompt; the caret stands behind the last character typed.
TEST_F(NewcomerE2E, TheComposerKeepsABlankColumnOnItsLeft) {
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("abc"));
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        const int r = s.FindRow("\xe2\x80\xba abc");
        return r >= 0 && s.Cursor().row == r && s.Cursor().col == 6;
      },
      testing::PtyTerminal::kDefaultTimeout, "the caret behind \"abc\""));
  const testing::TermScreen s = t->Screen();
  const int r = s.FindRow("\xe2\x80\xba abc");
  EXPECT_EQ(s.Row(r), " \xe2\x80\xba abc") << s.Dump();
  EXPECT_EQ(s.Cell(r, 0).text, "") << s.Dump();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(t->Key("backspace"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& sc) { return sc.FindRow("\xe2\x80\xba abc") < 0; }));
  Quit(*t);
}

// A terminal that reports a white background gets the light palette, a
// black one the dark: the composer's rules are drawn in that palette's
// accent.
TEST_F(NewcomerE2E, TheThemeFollowsTheReportedBackground) {
  struct Case {
    const char* reply;
    testing::TermColor accent;
  };
  const Case cases[] = {
      {"rgb:ffff/ffff/ffff", testing::TermColor::Rgb(0xc2, 0x61, 0x3f)},  // sandstone
      {"rgb:0000/0000/0000", testing::TermColor::Rgb(0xd9, 0x77, 0x57)},  // graphite
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::PtyOptions o = ColourTerminal({}, ws_);
    testing::PtyTerminal::SetEnv(o.env, "COLORTERM", "truecolor");
    o.osc11_reply = c.reply;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    ASSERT_TRUE(term.ok()) << term.error().Message();
    testing::PtyTerminal& t = **term;
    ASSERT_TRUE(t.WaitFrame(Composer, testing::PtyTerminal::kDefaultTimeout, "the composer"));
    const testing::TermScreen s = t.Screen();
    int composer = -1;
    for (int r = 0; r < s.rows() && composer < 0; ++r) {
      if (s.Row(r).starts_with(" \xe2\x80\xba")) composer = r;
    }
    ASSERT_GT(composer, 0);
    ASSERT_EQ(s.Cell(composer - 1, 0).text, "\xe2\x94\x80") << s.Dump();
    EXPECT_EQ(s.Cell(composer - 1, 0).fg, c.accent) << s.Dump();
    Quit(t);
  }
}

// A terminal that draws the ambiguous-width characters two cells wide (as
// one set up for CJK text does) says so to the width probe: the frame's
// rules, bars and marks are then drawn in one-cell forms, so its right edge
// stays at the last column; a terminal that draws them narrow keeps them.
TEST_F(NewcomerE2E, AmbiguousWidthFrameCharactersKeepTheRightEdge) {
  std::string line;
  for (int i = 0; i < 80; ++i) line += "\xe2\x94\x80";
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    testing::PtyOptions o = ColourTerminal({}, ws_);
    o.rows = 24;
    o.cols = 80;
    o.ambiguous_wide = wide;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    ASSERT_TRUE(term.ok()) << term.error().Message();
    testing::PtyTerminal& t = **term;
    const std::string rule = wide ? std::string(80, '-') : line;
    ASSERT_TRUE(t.WaitFrame(
        [&](const testing::TermScreen& s) {
          const int r = s.FindRow(" \xe2\x80\xba");
          return r > 0 && s.Row(r - 1) == rule;
        },
        testing::PtyTerminal::kDefaultTimeout, "the composer under its rule"));
    if (wide) {
      const std::string text = t.Text();
      for (const char* glyph : {"\xe2\x94\x80", "\xe2\x94\x82", "\xe2\x97\x8f", "\xe2\x97\x86", "\xc2\xb7"}) {
        EXPECT_EQ(text.find(glyph), std::string::npos) << glyph << "\n" << t.Screen().Dump();
      }
    }
    Quit(t);
  }
}

// The shell's scrollback is left alone, log lines never reach the terminal,
// and a closed terminal ends the chat.
TEST_F(NewcomerE2E, TheTerminalStaysTheUsers) {
  {
    // The display that prints into the scrollback (Termux) starts on a
    // cleared screen, the scrollback kept.
    auto t = Start(30, 100, {{"TERMUX_VERSION", "1"}});
    ASSERT_TRUE(t);
    Quit(*t);
    EXPECT_EQ(t->RawOutput().find("\x1b[3J"), std::string::npos);
    EXPECT_EQ(t->RawOutput().find("level="), std::string::npos);
  }
  server_.Enqueue(StreamResponse(Sse({Text("held")}), testing::StreamEnd::kHold));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("hi"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("held"));
  const auto before = std::chrono::steady_clock::now();
  testing::ExitStatus st = t->Close(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(st.signal == SIGKILL) << st.Describe();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(t->RawOutput().find("level="), std::string::npos);
}

// A shell command's card shows its output: the tail while it runs, its
// first and last lines once done, all of it after Ctrl+B; wide characters
// keep their columns and the card is drawn once.
TEST_F(NewcomerE2E, ShellOutputShowsItsHeadAndTailAndExpands) {
  {
    std::ofstream(home_.path() + "/home/.tarnwick/config.toml", std::ios::app) << "[permissions]\nallow = [\"Bash\"]\n";
  }
  const std::string cmd = "printf '\\344\\270\\255\\346\\226\\207\\tx\\nabcd\\tx\\n'; seq 3 30";
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_b", "bash", "{\"command\":" + json::Quote(cmd) + "}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Ran it."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("run it"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Ran it."));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xa6 20 more lines (Ctrl+B)")) << t->Screen().Dump();
  const testing::TermScreen& s = t->Screen();
  int cards = 0;
  for (int r = 0; r < s.rows(); ++r) cards += s.Row(r).find("Bash(") != std::string::npos;
  EXPECT_EQ(cards, 1) << s.Dump();
  const int cjk = s.FindRow("\xe2\x8e\xbf  \xe4\xb8\xad\xe6\x96\x87");
  const int ascii = s.FindRow("     abcd");
  ASSERT_GE(cjk, 0) << s.Dump();
  ASSERT_EQ(ascii, cjk + 1) << s.Dump();
  // The tab stops after the two wide characters as after four letters.
  auto xAt = [&](int row) {
    for (int c = 0; c < s.cols(); ++c) {
      if (s.Cell(row, c).text == "x") return c;
    }
    return -1;
  };
  EXPECT_EQ(xAt(cjk), xAt(ascii)) << s.Dump();
  EXPECT_GE(s.FindRow("     5"), 0) << s.Dump();   // the fifth line
  EXPECT_GE(s.FindRow("     30"), 0) << s.Dump();  // the last
  EXPECT_LT(s.FindRow("     15"), 0) << s.Dump();
  ASSERT_FALSE(t->Key("ctrl+b"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& x) { return x.FindRow("more lines (Ctrl+B)") < 0; }));
  ASSERT_FALSE(t->Key("pgup"));
  ASSERT_TRUE(t->WaitText("     15"));
  Quit(*t);
}

}  // namespace
}  // namespace tw
