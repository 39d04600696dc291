/*
 * Drives the pseudo-terminal driver end to end with real programs: short shell scripts for output,
 * exit and input, and the companion app for raw mode, queries and terminal modes. Most tests start
 * a program through one of the small helpers, wait for a frame that shows some text, and then read
 * rows, cells or modes from that accepted frame. Input tests send one event at a time and wait for
 * the app's numbered echo before sending the next. The reading functions stay on the last accepted
 * frame, so a test that needs the final screen after an exit waits for a frame once more.
 */
#include "testing/pty_terminal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

// The test program, built beside this binary.
std::string AppPath() {
  // readlink adds no terminating NUL, so the string is built from the returned length.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // If the link cannot be read, self is empty: rfind gives npos, npos + 1 wraps to 0, and the
  // result is the bare program name, which Spawn then looks up in the PATH.
  return self.substr(0, self.rfind('/') + 1) + "tw_testing_pty_app";
}

// Records a test failure and returns null when the program cannot be started, so callers check the
// pointer before using it. An empty environment is replaced by the default one, so a test cannot
// ask for a truly empty environment here.
std::unique_ptr<PtyTerminal> Start(PtyOptions options) {
  if (options.env.empty()) options.env = PtyTerminal::DefaultEnv();
  auto term = PtyTerminal::Spawn(std::move(options));
  EXPECT_TRUE(term.ok()) << term.error().Message();
  return term.ok() ? std::move(*term) : nullptr;
}

// The script goes to the shell as one argument. Backslashes are doubled in the C++ literals so
// that the shell's printf, not the C++ compiler, turns sequences such as \033 into bytes.
std::unique_ptr<PtyTerminal> Shell(const std::string& script, int rows = 24, int cols = 80) {
  PtyOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.rows = rows;
  o.cols = cols;
  return Start(std::move(o));
}

// Overwrites any argv in the options and keeps the rest. The args follow the program path, so
// {"query", "bel", "300"} become argv[1] to argv[3] of the app.
std::unique_ptr<PtyTerminal> App(std::vector<std::string> args, PtyOptions o = {}) {
  o.argv = {AppPath()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return Start(std::move(o));
}

// The ASSERT leaves this helper but not the calling test, which goes on after a time-out. WaitExit
// does not change the accepted frame, hence Snapshot for the message.
void ExpectExit(PtyTerminal& term, int code) {
  auto status = term.WaitExit();
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << term.Snapshot().Dump();
  EXPECT_EQ(status->code, code) << status->Describe();
}

TEST(PtyTerminalTest, ShowsOutputAndEnds) {
  auto term = Shell("printf 'hello\\nworld\\n'; exit 7");
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("world"));
  EXPECT_EQ(term->Row(0), "hello");
  EXPECT_EQ(term->Row(1), "world");
  // Two newlines from row 0 leave the cursor at the start of row 2.
  EXPECT_EQ(term->Cursor().row, 2);
  EXPECT_EQ(term->Cursor().col, 0);
  ExpectExit(*term, 7);
  EXPECT_TRUE(term->CheckRestored());
  EXPECT_NE(term->RawOutput().find("hello\r\nworld\r\n"), std::string::npos);  // ONLCR of the pty
}

TEST(PtyTerminalTest, SttySeesTheSizeAndResize) {
  // The read holds the shell between the two size reports, so the resize happens while it runs.
  // The second report comes from the kernel's window size, which shows that the pseudo-terminal
  // itself was resized and not just the screen model.
  auto term = Shell("stty -a; read x; stty size", 24, 100);
  ASSERT_TRUE(term);
  // stty may write in pieces: the predicate names all that must be there.
  ASSERT_TRUE(
      term->WaitFrame([](const TermScreen& s) { return s.Contains("rows 24; columns 100") && s.Contains("icanon"); }));
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded. The
  // same reading applies to every input call below.
  ASSERT_FALSE(term->Resize(30, 120));
  ASSERT_FALSE(term->Key("enter"));
  ASSERT_TRUE(term->WaitText("30 120"));
  EXPECT_EQ(term->Screen().rows(), 30);
  EXPECT_EQ(term->Screen().cols(), 120);
  ExpectExit(*term, 0);
  EXPECT_TRUE(term->CheckRestored());
}

TEST(PtyTerminalTest, ColoursAndAttributes) {
  auto term =
      Shell("printf '\\033[1;31mR\\033[0;38;5;173mI\\033[38;2;217;119;87mT\\033[0;3;4;7mX\\033[0;44;9mS\\033[0m\\n'");
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("RITXS"));
  const TermCell& r = term->Cell(0, 0);
  EXPECT_TRUE(r.bold);
  EXPECT_EQ(r.fg, TermColor::Indexed(1));
  EXPECT_EQ(r.bg, TermColor{});
  const TermCell& i = term->Cell(0, 1);
  // The 0 at the start of the second sequence resets bold before the new colour is set. Without it
  // the attributes of the first cell would carry over.
  EXPECT_FALSE(i.bold);
  EXPECT_EQ(i.fg, TermColor::Indexed(173));
  EXPECT_EQ(term->Cell(0, 2).fg, TermColor::Rgb(217, 119, 87));
  const TermCell& x = term->Cell(0, 3);
  EXPECT_TRUE(x.italic && x.underline && x.reverse);
  // Reverse video is kept as a flag: the cell still reports the colours the program set,
  // unswapped.
  EXPECT_EQ(x.fg, TermColor{});
  const TermCell& s = term->Cell(0, 4);
  // SGR 40 to 47 select background colours 0 to 7, so 44 gives index 4.
  EXPECT_EQ(s.bg, TermColor::Indexed(4));
  EXPECT_TRUE(s.strike);
  EXPECT_FALSE(s.italic);
  EXPECT_EQ(term->Cell(0, 5).text, "");
}

TEST(PtyTerminalTest, WideAndCombiningCharactersTakeLibvtermCells) {
  // "a", CJK (2 cells), "b" with a combining acute (1 cell), U+1F600 (2 cells), "c".
  auto term = Shell("printf 'a\\344\\270\\255b\\314\\201\\360\\237\\230\\200c|\\n'");
  ASSERT_TRUE(term);
  // The bar is the last character printed, so once it shows, the whole line has been drawn.
  ASSERT_TRUE(term->WaitText("c|"));
  EXPECT_EQ(term->Row(0), "a\u4e2db\u0301\U0001F600c|");
  struct Want {
    int col;
    std::string text;
    int width;
  };
  // The columns add up the widths: "a" fills 0, the CJK character 1 and 2, "b" with its accent 3,
  // the emoji 4 and 5, which puts "c" at 6 and the bar at 7.
  for (const Want& w : std::vector<Want>{{0, "a", 1},
                                         {1, "\u4e2d", 2},
                                         {2, "", 0},
                                         {3, "b\u0301", 1},
                                         {4, "\U0001F600", 2},
                                         {5, "", 0},
                                         {6, "c", 1},
                                         {7, "|", 1}}) {
    EXPECT_EQ(term->Cell(0, w.col).text, w.text) << "column " << w.col;
    EXPECT_EQ(term->Cell(0, w.col).width, w.width) << "column " << w.col;
  }
}

TEST(PtyTerminalTest, ScrollbackKeepsLinesScrolledOff) {
  auto term = Shell("i=1; while [ $i -le 30 ]; do echo line$i; i=$((i+1)); done", 10, 40);
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("line30"));
  ExpectExit(*term, 0);
  // The frame accepted for "line30" may predate the newline that scrolled the screen a last time.
  // After the exit, a predicate that takes anything accepts the final screen.
  ASSERT_TRUE(term->WaitFrame([](const TermScreen&) { return true; }));
  std::vector<std::string> want;
  // Thirty lines and the empty line the cursor ends on need 31 rows. The screen has 10, so 21
  // lines scroll off, and rows 0 to 8 hold line22 to line30.
  for (int i = 1; i <= 21; ++i) want.push_back("line" + std::to_string(i));
  EXPECT_EQ(term->Scrollback(), want);
  EXPECT_EQ(term->Row(0), "line22");
  EXPECT_EQ(term->Row(8), "line30");
}

TEST(PtyTerminalTest, RecordsOscAndCopySpansTakeNoCells) {
  auto term = Shell(
      "printf '\\033]52;c;aGVsbG8=\\007\\033]1337;tarnwick-copy-span=gutter;\\007  x"
      "\\033]1337;tarnwick-copy-span-end=gutter\\033\\\\|\\033]0;title\\007\\n'");
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("|"));
  EXPECT_EQ(term->Row(0), "  x|");
  auto clip = term->Osc(52);
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0].payload, "c;aGVsbG8=");
  EXPECT_EQ(term->Clipboard(), "hello");
  auto spans = term->Osc(1337);
  // The first span ends with BEL and the second with ESC and a backslash, so both terminators are
  // covered. Neither may end up in the payload.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].payload, "tarnwick-copy-span=gutter;");
  EXPECT_EQ(spans[1].payload, "tarnwick-copy-span-end=gutter");
  // One clipboard write, two spans and the window title.
  EXPECT_EQ(term->Osc().size(), 4u);
}

TEST(PtyTerminalTest, AnswersBackgroundAndSyncModeQueries) {
  struct Case {
    std::string terminator;
    std::optional<std::string> osc11;
    SyncQueryReply sync;
    // The app waits up to this long for each of its three replies and goes on as soon as one is
    // complete. The long values therefore cost nothing when replies come, while the silent case
    // takes about 3 x 300 ms.
    int wait_ms;
    // The mode is asked for twice, before and inside a synchronized update. A terminal that knows
    // it answers 2 (reset) and then 1 (set); one that does not answers 0 both times.
    std::string want_osc, want_rqm, want_rqm_in;
  };
  const std::vector<Case> cases = {
      {"bel", "rgb:ffff/ffff/ffff", SyncQueryReply::kSupported, 20000, "osc11: \\e]11;rgb:ffff/ffff/ffff\\x07",
       "decrqm: \\e[?2026;2$y", "decrqm-in: \\e[?2026;1$y"},
      {"st", "rgb:0000/0000/0000", SyncQueryReply::kUnrecognised, 20000, "osc11: \\e]11;rgb:0000/0000/0000\\e\\",
       "decrqm: \\e[?2026;0$y", "decrqm-in: \\e[?2026;0$y"},
      // Silence: the program gives up after its own wait.
      {"bel", std::nullopt, SyncQueryReply::kSilent, 300, "osc11: (none)", "decrqm: (none)", "decrqm-in: (none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_osc);
    PtyOptions o;
    o.osc11_reply = c.osc11;
    o.sync_query = c.sync;
    auto term = App({"query", c.terminator, std::to_string(c.wait_ms)}, o);
    ASSERT_TRUE(term);
    ASSERT_TRUE(term->WaitText("decrqm-in:"));
    EXPECT_EQ(term->Row(0), c.want_osc);
    EXPECT_EQ(term->Row(1), c.want_rqm);
    EXPECT_EQ(term->Row(2), c.want_rqm_in);
    // Osc() holds what the program sent, not the terminal's answer, so the query is recorded even
    // in the case where it gets no reply.
    ASSERT_EQ(term->Osc(11).size(), 1u);
    EXPECT_EQ(term->Osc(11)[0].payload, "?");
    ExpectExit(*term, 0);
    EXPECT_TRUE(term->CheckRestored());
  }
}

// The private cursor-position query is answered as libvterm places the
// cursor, or, for a terminal set to draw ambiguous-width characters wide,
// with each of them before the cursor counted twice.
TEST(PtyTerminalTest, CursorPositionAnswersFollowTheAmbiguousWidth) {
  for (bool wide : {false, true}) {
    PtyOptions o;
    o.ambiguous_wide = wide;
    auto term = App({"width"}, o);
    ASSERT_TRUE(term);
    ASSERT_TRUE(term->WaitText("width:"));
    // The app draws one "─" from column 1 between its two queries. The second reply is column 2
    // when the character counts as one cell and 3 when it counts as two. The result is on row 1
    // because the drawn character occupies row 0.
    EXPECT_EQ(term->Row(1), wide ? "width: \\e[?1;1R\\e[?1;3R" : "width: \\e[?1;1R\\e[?1;2R");
    ExpectExit(*term, 0);
  }
}

TEST(PtyTerminalTest, SetOsc11ReplyChangesLaterAnswers) {
  auto term = Shell("read x; exec '" + AppPath() + "' query bel 20000");
  ASSERT_TRUE(term);
  // The shell is still blocked in read, so the reply is in place before the app sends its query.
  term->SetOsc11Reply("rgb:1/2/3");
  ASSERT_FALSE(term->Key("enter"));
  ASSERT_TRUE(term->WaitText("decrqm-in:"));
  // Row 0 is taken by the echo of Enter, as the shell leaves echo on.
  EXPECT_EQ(term->Row(1), "osc11: \\e]11;rgb:1/2/3\\x07");
}

TEST(PtyTerminalTest, ModesAreTrackedAndRestoreIsChecked) {
  auto term = App({"modes"});
  ASSERT_TRUE(term);
  // The app sends the mode sequences ahead of "ready" in the same output, so a frame that shows
  // the word has the modes applied.
  ASSERT_TRUE(term->WaitText("ready"));
  // This reference points into the accepted frame, which the next successful wait replaces. Later
  // checks call Modes() again.
  const TermModes& m = term->Modes();
  EXPECT_TRUE(m.alt_screen);
  EXPECT_FALSE(m.cursor_visible);
  EXPECT_FALSE(term->Cursor().visible);
  EXPECT_TRUE(m.bracketed_paste);
  EXPECT_TRUE(m.focus_reporting);
  EXPECT_TRUE(m.mouse_sgr);
  EXPECT_EQ(m.mouse, TermModes::Mouse::kDrag);
  EXPECT_FALSE(m.sync_output);
  EXPECT_TRUE(m.Dec(1049));
  // The app never touched mode 2026 here, so Dec falls back to its default of false.
  EXPECT_FALSE(m.Dec(2026));
  ASSERT_FALSE(term->Type("q"));
  ExpectExit(*term, 0);
  // Also moves the accepted frame on from the app's full screen to the final one, which the next
  // check reads.
  ASSERT_TRUE(term->WaitText("bye"));
  EXPECT_FALSE(term->Modes().alt_screen);
  EXPECT_TRUE(term->CheckRestored());
}

TEST(PtyTerminalTest, CheckRestoredNamesWhatWasLeftSet) {
  auto term = App({"modes"});
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("ready"));
  // The app exits at once on "x" without undoing anything, so both its modes and its raw termios
  // stay behind.
  ASSERT_FALSE(term->Type("x"));
  ExpectExit(*term, 3);
  ::testing::AssertionResult restored = term->CheckRestored();
  ASSERT_FALSE(restored);
  std::string msg = restored.message();
  for (const char* want : {"ICANON off", "ECHO off", "alternate screen", "cursor still hidden", "bracketed paste",
                           "mouse reporting", "focus reporting"}) {
    EXPECT_NE(msg.find(want), std::string::npos) << want << " missing from: " << msg;
  }
}

TEST(PtyTerminalTest, KeysAreEncodedAsXtermDoes) {
  auto term = App({"modes"});
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("ready"));
  // Each pair is a key name and the bytes as the app prints them, with ESC as \e. Modifiers appear
  // as 1 plus 1 for Shift or 4 for Ctrl, so Ctrl+Left is 1;5D. A plain "q" or "x" cannot be listed
  // because the app would exit on it; "alt+x" is fine since it arrives as two bytes.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"enter", "\\x0d"},
      {"Enter", "\\x0d"},
      {"tab", "\\x09"},
      {"shift+tab", "\\e[Z"},
      {"esc", "\\e"},
      {"backspace", "\\x7f"},
      {"ctrl+backspace", "\\x08"},
      {"ctrl+c", "\\x03"},
      {"ctrl+A", "\\x01"},
      {"ctrl+space", "\\x00"},
      {"ctrl+[", "\\e"},
      {"alt+x", "\\ex"},
      {"meta+c", "\\ec"},
      {"alt+enter", "\\e\\x0d"},
      {"shift+a", "A"},
      {"\u00e9", "\u00e9"},
      {"up", "\\e[A"},
      {"down", "\\e[B"},
      {"right", "\\e[C"},
      {"left", "\\e[D"},
      {"ctrl+left", "\\e[1;5D"},
      {"shift+up", "\\e[1;2A"},
      {"home", "\\e[H"},
      {"end", "\\e[F"},
      {"pgup", "\\e[5~"},
      {"pgdown", "\\e[6~"},
      {"delete", "\\e[3~"},
      {"insert", "\\e[2~"},
      {"f1", "\\eOP"},
      {"f4", "\\eOS"},
      {"f5", "\\e[15~"},
      {"f12", "\\e[24~"},
  };
  int n = 0;
  for (const auto& [name, want] : keys) {
    ASSERT_FALSE(term->Key(name)) << name;
    // The number must match the app's own count of reads. It also tells apart keys with equal
    // bytes, such as "enter" and "Enter", so an older frame cannot satisfy the wait.
    std::string line = "in#" + std::to_string(++n) + ": " + want;
    ASSERT_TRUE(
        term->WaitFrame([&](const TermScreen& s) { return s.Row(1) == line; }, PtyTerminal::kDefaultTimeout, line))
        << name;
  }
  // Application cursor keys (DECCKM) switch the arrows to SS3.
  ASSERT_FALSE(term->Type("k"));
  ASSERT_TRUE(term->WaitText("in#" + std::to_string(++n) + ": k"));
  // The app switches the mode before it prints the numbered line, so the frame just accepted
  // already has it.
  EXPECT_TRUE(term->Modes().app_cursor_keys);
  ASSERT_FALSE(term->Key("up"));
  ASSERT_TRUE(term->WaitText("in#" + std::to_string(++n) + ": \\eOA"));

  // In turn: no key after the prefix, an unknown modifier, a function key past f12, Ctrl with a
  // character that has no control code, and two characters that name no key.
  for (const char* bad : {"ctrl+", "hyper+x", "f13", "ctrl+\u00e9", "xy"}) {
    EXPECT_TRUE(term->Key(bad)) << bad;
  }
}

TEST(PtyTerminalTest, PasteMouseFocusRawAndResize) {
  auto term = App({"modes"});
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("size: 24x80"));
  int n = 0;
  // Each call advances the counter, so it must be called exactly once for each input the app
  // reads, in the order sent.
  auto expect_in = [&](const std::string& shown) { return term->WaitText("in#" + std::to_string(++n) + ": " + shown); };
  ASSERT_FALSE(term->Paste("hello\nthere"));
  ASSERT_TRUE(expect_in("\\e[200~hello\\x0athere\\e[201~"));
  // Row and column count from 0 here, but the SGR report counts from 1 and puts the column first:
  // row 4, column 9 becomes 10;5.
  ASSERT_FALSE(term->Mouse({MouseEvent::Action::kPress, MouseEvent::Button::kLeft, 4, 9}));
  ASSERT_TRUE(expect_in("\\e[<0;10;5M"));
  // Motion adds 32 to the button code, and left is 0, hence 32.
  ASSERT_FALSE(term->Mouse({MouseEvent::Action::kMove, MouseEvent::Button::kLeft, 5, 12}));
  ASSERT_TRUE(expect_in("\\e[<32;13;6M"));
  // A release keeps the button code and ends in a lower-case "m".
  ASSERT_FALSE(term->Mouse({MouseEvent::Action::kRelease, MouseEvent::Button::kLeft, 5, 12}));
  ASSERT_TRUE(expect_in("\\e[<0;13;6m"));
  // Wheel up is code 64 and Ctrl adds 16, which makes 80.
  ASSERT_FALSE(term->Mouse({MouseEvent::Action::kPress, MouseEvent::Button::kWheelUp, 0, 0, kModCtrl}));
  ASSERT_TRUE(expect_in("\\e[<80;1;1M"));
  ASSERT_FALSE(term->Focus(false));
  ASSERT_TRUE(expect_in("\\e[O"));
  ASSERT_FALSE(term->Focus(true));
  ASSERT_TRUE(expect_in("\\e[I"));
  ASSERT_FALSE(term->Raw("\x1b[99;1R"));
  ASSERT_TRUE(expect_in("\\e[99;1R"));
  // Without bracketed paste the text arrives raw.
  ASSERT_FALSE(term->Type("p"));
  ASSERT_TRUE(expect_in("p"));
  ASSERT_FALSE(term->Modes().bracketed_paste);
  ASSERT_FALSE(term->Paste("plain"));
  ASSERT_TRUE(expect_in("plain"));
  // A resize reaches the program as SIGWINCH with the new size.
  ASSERT_FALSE(term->Resize(30, 100));
  // The signal interrupts the app's read, and its loop redraws the size. No input was read, so the
  // counter stays as it is.
  ASSERT_TRUE(term->WaitText("size: 30x100"));
  EXPECT_EQ(term->Screen().rows(), 30);
  ASSERT_FALSE(term->Type("q"));
  ExpectExit(*term, 0);
  EXPECT_TRUE(term->CheckRestored());
}

TEST(PtyTerminalTest, InputIsDroppedWhereTheModeIsOff) {
  // Mouse and focus reports are only sent once the program asks for them, as
  // a terminal does: here the shell's read sees only the typed line.
  auto term = Shell("stty -echo; echo ready; read line; printf 'got:%s|\\n' \"$line\"");
  ASSERT_TRUE(term);
  // Printed after echo is turned off, so nothing typed from here on appears on the screen by
  // itself.
  ASSERT_TRUE(term->WaitText("ready"));
  ASSERT_FALSE(term->Mouse({MouseEvent::Action::kPress, MouseEvent::Button::kLeft, 1, 1}));
  ASSERT_FALSE(term->Focus(true));
  ASSERT_FALSE(term->Type("abc"));
  ASSERT_FALSE(term->Key("enter"));
  // The bar directly after "abc" shows that no mouse or focus bytes reached the line.
  ASSERT_TRUE(term->WaitText("got:abc|"));
}

TEST(PtyTerminalTest, SynchronizedUpdateIsOneFrame) {
  auto term = App({"sync"});
  ASSERT_TRUE(term);
  int frames_with_first = 0;
  ASSERT_TRUE(term->WaitFrame(
      [&](const TermScreen& s) {
        // The halves are written 300 ms apart, far beyond the 2 ms of quiet that would end a frame
        // outside an update. The first frame with the first half is accepted whatever else it
        // shows, so a premature one fails the check below instead of being skipped.
        if (!s.Contains("first half")) return false;
        ++frames_with_first;
        EXPECT_TRUE(s.Contains("second half")) << "a frame ended inside the synchronized update\n" << s.Dump();
        EXPECT_FALSE(s.Modes().sync_output);
        return true;
      },
      PtyTerminal::kDefaultTimeout, "the synchronized frame"));
  EXPECT_EQ(frames_with_first, 1);
  ASSERT_TRUE(term->WaitText("after"));
  ExpectExit(*term, 0);
  EXPECT_TRUE(term->CheckRestored());
}

// TimeFrame hands its predicate only what the program wrote after the
// input, waits for the frame that shows it, and fails once the program's
// output ended without one.
TEST(PtyTerminalTest, TimeFrameWaitsForTheFrameAfterTheInput) {
  auto term =
      Shell("printf 'ready\\n'; read x; printf '\\033[?2026hgot <%s>\\033[?2026l' \"$x\"; read y; printf 'bye\\n'");
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("ready"));
  std::vector<std::string> seen;
  auto took = term->TimeFrame("abc\n", [&](std::string_view out) {
    seen.emplace_back(out);
    // The terminal may echo the typed "abc" in a frame of its own, so the predicate looks for the
    // brackets that the script adds.
    return out.find("got <abc>") != std::string_view::npos;
  });
  ASSERT_TRUE(took.ok()) << took.error().Message();
  EXPECT_GE(took->count(), 0);
  ASSERT_FALSE(seen.empty());
  for (const std::string& out : seen) EXPECT_EQ(out.find("ready"), std::string::npos) << out;
  EXPECT_TRUE(term->WaitText("got <abc>"));
  // This line releases the second read. The script then prints "bye" and ends, so the wait fails
  // at the end of output and does not run to its time-out.
  auto never = term->TimeFrame("z\n", [](std::string_view out) { return out.find("never") != std::string_view::npos; });
  ASSERT_FALSE(never.ok());
  EXPECT_NE(never.error().Message().find("before the program's output ended"), std::string::npos)
      << never.error().Message();
  ExpectExit(*term, 0);
}

TEST(PtyTerminalTest, WaitFrameFailsWithTheScreenWhenTheProgramEnded) {
  auto term = Shell("printf 'only this\\n'");
  ASSERT_TRUE(term);
  ::testing::AssertionResult r = term->WaitText("never shown");
  ASSERT_FALSE(r);
  std::string msg = r.message();
  EXPECT_NE(msg.find("\"never shown\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("the program ended (exit 0)"), std::string::npos) << msg;
  // The dump puts the row number before the text, which is framed by bars.
  EXPECT_NE(msg.find("  0 |only this|"), std::string::npos) << msg;
}

TEST(PtyTerminalTest, ProgramsGetOnlyTheTerminalDescriptors) {
  auto term = App({"fds"});
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("fds:"));
  // The app leaves out the descriptor it lists the directory with. Any further number would be one
  // that was passed on through exec.
  EXPECT_EQ(term->Row(0), "fds: 0 1 2");
  ExpectExit(*term, 0);
}

TEST(PtyTerminalTest, EnvironmentAndDirectoryAreTheGivenOnes) {
  std::vector<std::string> env = PtyTerminal::DefaultEnv();
  PtyTerminal::SetEnv(env, "HOME", "/nonexistent/home");
  PtyTerminal::SetEnv(env, "TW_PTY_MARK", "m1");
  PtyOptions o;
  // "sh" has no slash, so it is found through the PATH in env. The grep counts HOME entries: a
  // SetEnv that appended instead of replacing would give 2.
  o.argv = {"sh", "-c", "echo \"$TERM $HOME $TW_PTY_MARK $(pwd)\"; env | grep -c '^HOME='"};
  o.env = env;
  o.cwd = "/tmp";
  auto term = Start(std::move(o));
  ASSERT_TRUE(term);
  ExpectExit(*term, 0);
  // The two lines come from separate commands, so the wait is for the second.
  ASSERT_TRUE(term->WaitFrame([](const TermScreen& s) { return !s.Row(1).empty(); }));
  EXPECT_EQ(term->Row(0), "xterm-256color /nonexistent/home m1 /tmp");
  EXPECT_EQ(term->Row(1), "1");
}

TEST(PtyTerminalTest, LargeInputWhileTheProgramAsksQuestions) {
  // The program asks for the cursor position for every line it reads while
  // input far larger than the pty's buffer is on its way: the answers queue
  // behind the input, and neither stalls the other.
  auto term = Shell(
      "stty -echo; echo ready; n=0; while read line; do [ \"$line\" = end ] && break; n=$((n+1)); "
      "printf '\\033[6n'; done; echo lines=$n");
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("ready"));
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a long input\n";
  // Everything is queued in one call, about 51,000 bytes, so "end" goes ahead of the answers. An
  // answer joined to the front of that line would keep the loop from recognising it.
  ASSERT_FALSE(term->Type(text + "end\n"));
  ASSERT_TRUE(term->WaitText("lines="));
  EXPECT_EQ(term->Row(1), "lines=2000");
}

TEST(PtyTerminalTest, ExecFailureIsAnError) {
  auto term = PtyTerminal::Spawn({"/nonexistent/prog"}, PtyTerminal::DefaultEnv());
  ASSERT_FALSE(term.ok());
  EXPECT_NE(term.error().Message().find("exec /nonexistent/prog"), std::string::npos) << term.error().Message();
  // A name without a slash takes the PATH lookup, which must also report failure from Spawn rather
  // than through an exit status.
  auto unnamed = PtyTerminal::Spawn({"tw-no-such-program"}, PtyTerminal::DefaultEnv());
  ASSERT_FALSE(unnamed.ok());
}

TEST(PtyTerminalTest, RunsInItsOwnSessionWithTheTerminalAsControlling) {
  auto term = Shell("ps -o sid=,pgid=,tty= -p $$; tty");
  ASSERT_TRUE(term);
  ExpectExit(*term, 0);
  ASSERT_TRUE(term->WaitFrame([](const TermScreen& s) { return s.Contains("/dev/pts/"); }));
  std::string pid = std::to_string(term->pid());
  std::string first = term->Row(0);
  // ps pads the column with spaces, so the pid must start at the first non-space character. A
  // match further along would be the process group or the terminal.
  EXPECT_EQ(first.find(pid), first.find_first_not_of(' ')) << first;  // session id is the program's pid
  EXPECT_NE(first.find("pts/"), std::string::npos) << first;
}

// Polls for up to 200 x 50 ms, about 10 seconds, because a killed process can take a moment to
// disappear.
bool Gone(pid_t pid) {
  // Dead once it no longer exists or is only a zombie of some other parent.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name in parentheses may itself contain spaces or parentheses, so the search is
    // for the last one. The state letter follows one space later, as in "42 (sleep) Z".
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(PtyTerminalTest, DestructionKillsTheProgramAndWhatItStarted) {
  // Both pids are declared outside the block because they are needed after the terminal has been
  // destroyed.
  pid_t pid = -1;
  pid_t background = -1;
  {
    auto term = Shell("sleep 1000 & echo bg=$!; wait");
    ASSERT_TRUE(term);
    ASSERT_TRUE(term->WaitText("bg="));
    pid = term->pid();
    background = std::stoi(term->Row(0).substr(3));
  }
  int st = 0;
  errno = 0;
  // The program was a child of this process, so a failure with ECHILD means that it has already
  // been waited for.
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1);  // reaped: no zombie left
  EXPECT_EQ(errno, ECHILD);
  // The background sleep is not a child of this process, so waitpid cannot check it; its entry in
  // /proc is watched instead.
  EXPECT_TRUE(Gone(background));
}

TEST(PtyTerminalTest, CloseHangsUpAndReportsHow) {
  auto term = Shell("trap 'exit 9' HUP; echo waiting; while :; do sleep 1; done");
  ASSERT_TRUE(term);
  ASSERT_TRUE(term->WaitText("waiting"));
  ExitStatus st = term->Close();
  // Either the trap ran and the shell exited with 9, or the hangup itself ended it; both count as
  // closed by SIGHUP. A SIGKILL after the grace period would fail here.
  EXPECT_TRUE(st.code == 9 || st.signal == SIGHUP) << st.Describe();
  // The program is already reaped by now, so this must return the stored status.
  EXPECT_EQ(term->WaitExit(1s)->Describe(), st.Describe());
}

}  // namespace
}  // namespace tw::testing
