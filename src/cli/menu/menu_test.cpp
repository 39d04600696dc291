// The line-mode menus: filtering, frames and keys on the pure state, and the
// whole menus and the secret question run by a program on a real
// pseudo-terminal.

#include "cli/menu/menu.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/menu/menu_frame.h"
#include "cli/render/theme.h"
#include "secrets/mask.h"
#include "testing/pty_terminal.h"

namespace tw::cli::menu {
namespace {

using testing::PtyTerminal;

// Entry 5 is the odd one out: its description "Model settings" lets a search for "mod" find
// exactly one entry, at position 4, because no "opt" name or "choice" text contains those letters.
std::vector<menuItem> numbered(int n) {
  std::vector<menuItem> items;
  for (int i = 1; i <= n; ++i) {
    items.push_back({"opt" + std::to_string(i), i == 5 ? "Model settings" : "choice " + std::to_string(i)});
  }
  return items;
}

int lineCount(const std::string& frame) {
  int n = 0;
  // The search resumes two bytes on, past the whole line end, so each pair counts once; text after
  // the last line end is not counted as a line.
  for (size_t at = frame.find("\r\n"); at != std::string::npos; at = frame.find("\r\n", at + 2)) ++n;
  return n;
}

TEST(MenuFilterTest, QueryMatchesNameOrDescriptionIgnoringCase) {
  std::vector<menuItem> items = {{"openai", "GPT models"}, {"local", "Model on this machine"}, {"deepseek", "chat"}};
  // Each case gives the expected positions; the names are then compared through the same
  // positions, which ties filterMenuItems and filterIndices to one order. "Deep" finds a lowercase
  // name, so both the query and the text have to be lowercased.
  struct Case {
    const char* query;
    std::vector<int> want;
  };
  for (const Case& c : {Case{"", {0, 1, 2}}, Case{"mod", {0, 1}}, Case{"MOD", {0, 1}}, Case{"Deep", {2}},
                        Case{"zzz", {}}, Case{"a", {0, 1, 2}}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(filterIndices(items, c.query), c.want);
    auto kept = filterMenuItems(items, c.query);
    ASSERT_EQ(kept.size(), c.want.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].name, items[static_cast<size_t>(c.want[i])].name);
  }
}

TEST(MenuFrameTest, HeightFollowsTheTerminalRows) {
  // The expected entry count is the rows less 4, or less 5 with the search line, and at least 1.
  // So 24 rows show 20 or 19 entries, and 4 rows still show one instead of none.
  struct Case {
    int rows;
    bool search;
    int want_visible;
  };
  for (Case c : {Case{6, false, 2}, Case{6, true, 1}, Case{4, false, 1}, Case{24, false, 20}, Case{24, true, 19}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, search " << c.search);
    menuState st(numbered(30), false);
    if (c.search) {
      ASSERT_EQ(handleMenuKey(st, "/"), menuOutcome::kRedraw);
    }
    std::string frame;
    drawMenu(st, "T", 80, c.rows, frame);
    EXPECT_EQ(lineCount(frame), (c.search ? 5 : 4) + c.want_visible);
    EXPECT_EQ(st.last_height, lineCount(frame));
    // A redraw goes back over the last frame first and erases what is below.
    std::string again;
    drawMenu(st, "T", 80, c.rows, again);
    // rfind from position 0 can match only at the very start, so this checks that the redraw
    // begins with the cursor-up sequence. last_height now belongs to the second draw, which equals
    // the first because the state did not change between them.
    EXPECT_EQ(again.rfind("\x1b[" + std::to_string(st.last_height) + "A", 0), 0u);
    EXPECT_EQ(again.substr(again.size() - 3), "\x1b[J");
  }
}

TEST(MenuFrameTest, LinesAreCutToTheWidth) {
  // A description of 200 characters cannot fit in 40 columns, so the row has to end in the
  // ellipsis, and no run of 41 x's may be left in the frame.
  menuState st({{"name", std::string(200, 'x')}}, false);
  std::string frame;
  drawMenu(st, "T", 40, 24, frame);
  EXPECT_NE(frame.find("…"), std::string::npos);
  EXPECT_EQ(frame.find(std::string(41, 'x')), std::string::npos);
}

TEST(MenuFrameTest, ColourMarksTheTitleAndTheCursorRowOnlyWhenAllowed) {
  // The same frame is drawn with and without colour, and the escape sequences must be present in
  // the first and absent in the second.
  for (auto profile : {termtext::Profile::kANSI256, termtext::Profile::kASCII}) {
    render::setColorProfile(profile);
    menuState st(numbered(3), false);
    std::string frame;
    drawMenu(st, "Title", 80, 24, frame);
    const bool colour = profile == termtext::Profile::kANSI256;
    EXPECT_EQ(frame.find("\x1b[1mTitle\x1b[0m") != std::string::npos, colour);
    EXPECT_EQ(frame.find("\x1b[7m ❯ opt1       choice 1 \x1b[0m") != std::string::npos, colour);
    // Without colour the marker alone shows the cursor row. That row keeps its closing space,
    // while the other rows end directly after the description.
    if (!colour) {
      EXPECT_NE(frame.find("\r\x1b[K ❯ opt1       choice 1 \r\n"), std::string::npos);
      EXPECT_NE(frame.find("\r\x1b[K   opt2       choice 2\r\n"), std::string::npos);
    }
  }
  // The profile outlives the menu state, so it is set again after the loop and the tests that
  // follow do not inherit the last one tried here.
  render::setColorProfile(termtext::Profile::kNoTerminal);
}

// One state is carried through the whole test, so each step depends on the query, filter and
// cursor the earlier ones left. It goes on even after kFinish and kCancel, since those results are
// only reported to the caller and do not lock the state.
TEST(MenuKeyTest, SearchModeKeys) {
  menuState st(numbered(30), false);
  ASSERT_EQ(handleMenuKey(st, "j"), menuOutcome::kRedraw);
  EXPECT_EQ(st.cursor, 1);
  ASSERT_EQ(handleMenuKey(st, "/"), menuOutcome::kRedraw);
  EXPECT_TRUE(st.search);
  // "q", "j" and "/" are text here.
  for (const char* k : {"q", "j", "/"}) handleMenuKey(st, k);
  EXPECT_EQ(st.query, "qj/");
  EXPECT_TRUE(st.filtered.empty());
  // Nothing to choose: Enter does nothing.
  EXPECT_EQ(handleMenuKey(st, "\r"), menuOutcome::kNone);
  // Three deletions empty "qj/"; the fourth finds nothing to remove and must report no change, so
  // no needless redraw follows.
  for (int i = 0; i < 3; ++i) handleMenuKey(st, "\x7f");
  EXPECT_EQ(handleMenuKey(st, "\x7f"), menuOutcome::kNone);  // empty query
  // Every key of one read counts: a paste types all of its characters; a
  // non-ASCII character adds nothing.
  handleMenuKey(st, "mo\xc3\xa9");
  EXPECT_EQ(st.query, "mo");
  // Keys after the one that finishes are left alone.
  EXPECT_EQ(handleMenuKey(st, "d\rzz"), menuOutcome::kFinish);
  // The "d" completes the query before Enter ends the run, and the two "z" after it must not reach
  // the query.
  EXPECT_EQ(st.query, "mod");
  EXPECT_EQ(st.positions, std::vector<int>{4});  // "Model settings"
  // An arrow leaves search mode instead of moving.
  ASSERT_EQ(handleMenuKey(st, "\x1b[B"), menuOutcome::kRedraw);
  EXPECT_FALSE(st.search);
  EXPECT_EQ(st.query, "");
  // Leaving search drops the query as well, so all 30 entries are back and the cursor stands on
  // the first.
  EXPECT_EQ(st.filtered.size(), 30u);
  EXPECT_EQ(st.cursor, 0);
  // In normal mode the arrows move and stop at the ends; Esc leaves.
  EXPECT_EQ(handleMenuKey(st, "\x1b[A"), menuOutcome::kNone);
  EXPECT_EQ(handleMenuKey(st, "\x1b[B"), menuOutcome::kRedraw);
  EXPECT_EQ(st.cursor, 1);
  EXPECT_EQ(handleMenuKey(st, "\x1b"), menuOutcome::kCancel);
  EXPECT_EQ(handleMenuKey(st, "q"), menuOutcome::kCancel);
  EXPECT_EQ(handleMenuKey(st, "\x03"), menuOutcome::kCancel);
}

// The cursor is checked along with the outcome, to show that the keys before the last one took
// effect. For "jj", Up, "k", Enter it goes 1, 2, 1, 0 and the run finishes on entry 0.
TEST(MenuKeyTest, KeysTypedAheadInOneReadAreAllHandled) {
  struct Case {
    const char* bytes;
    menuOutcome want;
    int cursor;
  };
  for (const Case& c : {Case{"\x1b[B\r", menuOutcome::kFinish, 1}, Case{"jj\x1b[Ak\r", menuOutcome::kFinish, 0},
                        Case{"\x1b[B\x1b[B", menuOutcome::kRedraw, 2}, Case{"j\x03", menuOutcome::kCancel, 1},
                        Case{"\x1b[B\x1b", menuOutcome::kCancel, 1}}) {
    // The inputs hold control bytes, so the trace prints them escaped and a failure message stays
    // readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    menuState st(numbered(5), false);
    EXPECT_EQ(handleMenuKey(st, c.bytes), c.want);
    EXPECT_EQ(st.cursor, c.cursor);
  }
}

// Ticks are stored by position in the full list, not in the filtered one. Two "j" and Space tick
// position 2; after the search for "mod" the cursor is 0 in a list of one, yet Space has to tick
// position 4.
TEST(MenuKeyTest, TicksSurviveFilteringAndEnterNeedsOne) {
  menuState st(numbered(10), true);
  EXPECT_EQ(handleMenuKey(st, "\r"), menuOutcome::kNone);  // nothing ticked
  handleMenuKey(st, "j");
  handleMenuKey(st, "j");
  EXPECT_EQ(handleMenuKey(st, " "), menuOutcome::kRedraw);
  EXPECT_TRUE(st.ticked[2]);
  handleMenuKey(st, "/");
  for (const char* k : {"m", "o", "d"}) handleMenuKey(st, k);
  ASSERT_EQ(st.positions, std::vector<int>{4});
  // Space toggles in search mode too.
  handleMenuKey(st, " ");
  EXPECT_TRUE(st.ticked[4]);
  EXPECT_EQ(st.query, "mod");
  EXPECT_EQ(handleMenuKey(st, "\r"), menuOutcome::kFinish);
}

TEST(AskSecretTest, TerminalKeepsSpacesPipeTrimsAndBothAreMasked) {
  // Registered secrets are shared by the whole process, so they are cleared before and after;
  // otherwise values from one test could change the masked text of another.
  secrets::ResetForTesting();
  // An empty stream stands in for standard input, so the terminal answers can only have come
  // through the no_echo function.
  std::istringstream none;
  std::ostringstream out;
  std::string typed = "  sk-terminal-typed-4242  ";
  std::string got = askSecretWith(none, out, "API key", true, [&]() -> Result<std::string> { return typed; });
  EXPECT_EQ(got, typed);
  EXPECT_EQ(out.str(), "API key: \n");
  // The answer was returned with its spaces, but the text masked here has none around the key, so
  // the value must also be recognised without them.
  EXPECT_EQ(secrets::Masker().String("k=sk-terminal-typed-4242"), "k=[secret:secret input]");

  std::istringstream in("  sk-from-a-pipe-9999 \nnext\n");
  std::ostringstream out2;
  // The no_echo function is null here because input that is not a terminal must not call it. The
  // second question then gets "next", which shows that the first took just one line from the
  // shared reader.
  EXPECT_EQ(askSecretWith(in, out2, "Key", false, nullptr), "sk-from-a-pipe-9999");
  EXPECT_EQ(out2.str(), "Key: ");
  EXPECT_EQ(secrets::Masker().String("sk-from-a-pipe-9999"), "[secret:secret input]");
  EXPECT_EQ(askSecretWith(in, out2, "Key", false, nullptr), "next");
  EXPECT_EQ(askSecretWith(in, out2, "Key", false, nullptr), "");  // end of input

  // A failed read on the terminal gives an empty answer.
  EXPECT_EQ(askSecretWith(none, out2, "Key", true, []() -> Result<std::string> { return Errorf("boom"); }), "");
  secrets::ResetForTesting();
}

// ---- On a pseudo-terminal.

std::string probeHome() {
  // The static is set on the first call, so all probes of this test process share one directory.
  // mkdtemp fills in the X's in place, which is why the template is a writable array.
  static std::string home = [] {
    char dir[] = "/tmp/tw_menu_home_XXXXXX";
    return std::string(mkdtemp(dir) != nullptr ? dir : "");
  }();
  return home;
}

// Starts the probe program on a new pseudo-terminal of 80 columns. A failed start is recorded as a
// test failure and gives null, so callers must assert the pointer before they use it.
std::unique_ptr<PtyTerminal> startProbe(std::vector<std::string> args, int rows = 24) {
  auto env = PtyTerminal::DefaultEnv();
  PtyTerminal::SetEnv(env, "TW_PROBE_HOME", probeHome());
  args.insert(args.begin(), TW_MENU_PROBE);
  auto term = PtyTerminal::Spawn(std::move(args), std::move(env), rows, 80);
  EXPECT_TRUE(term.ok()) << term.error().Message();
  return term.ok() ? std::move(*term) : nullptr;
}

// Sends a key (or text) and waits until the program has read it: a menu
// takes each read as one key, and each step is seen before the next goes.
::testing::AssertionResult press(PtyTerminal& t, std::string_view key, bool typed = false) {
  // With typed set, the text goes out as it is, as for "q" or "/"; otherwise key is the name of a
  // key, such as "down" or "enter".
  return t.SendAndWaitRead([&] { return typed ? t.Type(key) : t.Key(key); }, key);
}

// A failed ASSERT leaves only this helper, not the calling test. That is enough here, as the later
// checks need the exit status.
void expectExit(PtyTerminal& t, bool success) {
  auto st = t.WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->success(), success) << st->Describe();
  EXPECT_TRUE(t.CheckRestored());
}

TEST(MenuPtyTest, ArrowsAndEnterChoose) {
  auto t = startProbe({"one", "5"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("▌ Pick one  (↑/↓ · Enter · q to cancel; / to search)"));
  ASSERT_TRUE(t->WaitText(" ❯ opt1       choice 1"));
  ASSERT_TRUE(press(*t, "down"));
  ASSERT_TRUE(press(*t, "down"));
  ASSERT_TRUE(press(*t, "up"));
  ASSERT_TRUE(t->WaitText(" ❯ opt2       choice 2"));
  ASSERT_TRUE(press(*t, "enter"));
  // Down, Down, Up from position 0 ends on 1, which is the entry named "opt2".
  ASSERT_TRUE(t->WaitText("chosen 1"));
  expectExit(*t, true);
  // The last frame stays; the frame was drawn once in place, not scrolled.
  EXPECT_EQ(t->Screen().FindRow("▌ Pick one"), 0);
}

TEST(MenuPtyTest, KeysTypedAheadInOneWriteAreNotLost) {
  auto t = startProbe({"one", "5"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText(" ❯ opt1       choice 1"));
  // Down, Down and Enter reach the menu in one read: none is lost.
  ASSERT_TRUE(t->Raw("\x1b[B\x1b[B\r").ok());
  ASSERT_TRUE(t->WaitText("chosen 2"));
  expectExit(*t, true);
}

TEST(MenuPtyTest, QCancels) {
  auto t = startProbe({"many", "3"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("▌ Pick many  (↑/↓ · Space · Enter · q; / to search)"));
  ASSERT_TRUE(press(*t, "enter"));  // nothing ticked: ignored
  ASSERT_TRUE(press(*t, "q", true));
  // The first word is the probe's own, printed when Is() recognises errSelectionCancelled; the
  // rest is the error's message. The probe then exits with 1, hence the expected failure.
  ASSERT_TRUE(t->WaitText("cancelled selection cancelled"));
  expectExit(*t, false);
}

TEST(MenuPtyTest, SearchFindsTheDescriptionAndTicksSurvive) {
  auto t = startProbe({"many", "8"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText(" ❯ [ ] opt1"));
  ASSERT_TRUE(press(*t, "space"));
  ASSERT_TRUE(t->WaitText(" ❯ [x] opt1"));
  ASSERT_TRUE(press(*t, "/", true));
  ASSERT_TRUE(t->WaitText("/ to search · type to filter · Esc cancel search"));
  for (const char* c : {"m", "o", "d"}) ASSERT_TRUE(press(*t, c, true));
  ASSERT_TRUE(t->WaitText("🔍 mod_"));
  ASSERT_TRUE(t->WaitText(" ❯ [ ] opt5           Model settings"));
  // With eight entries no other name begins with "opt1", so its absence shows that the filter hid
  // the ticked entry. Its tick still has to count in the result "0,4".
  EXPECT_FALSE(t->Screen().Contains("opt1"));
  ASSERT_TRUE(press(*t, "space"));
  ASSERT_TRUE(t->WaitText(" ❯ [x] opt5"));
  ASSERT_TRUE(press(*t, "enter"));
  ASSERT_TRUE(t->WaitText("chosen 0,4"));
  expectExit(*t, true);
}

TEST(MenuPtyTest, ScrollMarksCountWhatIsHidden) {
  auto t = startProbe({"one", "30"}, 24);
  ASSERT_TRUE(t);
  // At 24 rows 20 of the 30 entries fit, which leaves 10 below.
  ASSERT_TRUE(t->WaitText("  ↓ 10 more below"));
  ASSERT_TRUE(t->WaitText("opt20"));
  EXPECT_FALSE(t->Screen().Contains("opt21"));
  EXPECT_FALSE(t->Screen().Contains("more above"));
  // Twenty steps put the cursor on position 20, one past the first page, so the view moves by a
  // single entry: 1 is hidden above and 30 - 1 - 20 = 9 below.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(press(*t, "down"));
  ASSERT_TRUE(t->WaitText(" ❯ opt21"));
  ASSERT_TRUE(t->WaitText("  ↑ 1 more above"));
  ASSERT_TRUE(t->WaitText("  ↓ 9 more below"));
  // The space after the name matters: without it "opt10" to "opt19", which are still on screen,
  // would match.
  EXPECT_FALSE(t->Screen().Contains("opt1 "));
  ASSERT_TRUE(press(*t, "enter"));
  ASSERT_TRUE(t->WaitText("chosen 20"));
  expectExit(*t, true);
}

TEST(MenuPtyTest, SecretIsNeverShownAndIsMasked) {
  auto t = startProbe({"secret"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("API key:"));
  // The line is read whole at Enter.
  ASSERT_FALSE(t->Type("  sk-live-0123456789abcdef"));
  ASSERT_TRUE(press(*t, "enter"));
  // The count is 2 spaces, 8 characters of "sk-live-" and 16 after it, so 26 shows that the answer
  // was not trimmed.
  ASSERT_TRUE(t->WaitText("got 26 bytes, logged as key=[secret:secret input]"));
  expectExit(*t, true);
  // The raw output holds all that was written, so a secret shown briefly and then erased would be
  // found too, which the final screen alone could not show.
  EXPECT_EQ(t->RawOutput().find("sk-live"), std::string::npos);
  EXPECT_FALSE(t->Screen().Contains("0123456789"));
}

TEST(MenuPtyTest, NotATerminalFailsWithNothingDrawnAndPipedSecretsAreTrimmed) {
  // Only standard input is a pipe here; output still goes to the pseudo-terminal. The semicolon
  // lets the second probe run although the first one fails, and the trimmed secret "sk-piped-5555"
  // has 13 bytes.
  auto term = PtyTerminal::Spawn(
      {"/bin/sh", "-c",
       std::string("echo | ") + TW_MENU_PROBE + " one 3; printf '  sk-piped-5555  \\n' | " + TW_MENU_PROBE + " secret"},
      PtyTerminal::DefaultEnv());
  ASSERT_TRUE(term.ok()) << term.error().Message();
  auto& t = *term;
  ASSERT_TRUE(t->WaitText("logged as key=[secret:secret input]"));
  EXPECT_TRUE(t->Screen().Contains("failed get terminal mode"));
  EXPECT_TRUE(t->Screen().Contains("got 13 bytes"));
  EXPECT_FALSE(t->Screen().Contains("Pick one"));
  t->WaitExit();
}

TEST(MenuPtyTest, CtrlCDuringTheSecretEndsWithEchoBackOn) {
  auto t = startProbe({"secret"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("API key:"));
  // These keys are sent without waiting for a read, since the program gets nothing before the line
  // is ended.
  ASSERT_FALSE(t->Type("sk-half-typed"));
  ASSERT_FALSE(t->Key("ctrl+c"));
  auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  // At the secret question Ctrl+C still raises SIGINT and the process dies of it, unlike in a
  // menu, where the same key arrives as a byte and cancels.
  EXPECT_EQ(st->signal, SIGINT) << st->Describe();
  EXPECT_TRUE(t->CheckRestored());
  EXPECT_EQ(t->RawOutput().find("sk-half"), std::string::npos);
}

TEST(MenuPtyTest, FatalSignalAndTermRestoreTheTerminal) {
  for (int sig : {SIGSEGV, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    for (const char* mode : {"one", "secret"}) {
      SCOPED_TRACE(mode);
      auto t = startProbe({mode, "5"});
      ASSERT_TRUE(t);
      // The signal must not come before the terminal has been changed, so the test first waits for
      // the last entry or for the prompt.
      ASSERT_TRUE(t->WaitText(std::string(mode) == "one" ? "opt5" : "API key:"));
      ASSERT_EQ(kill(t->pid(), sig), 0);
      auto st = t->WaitExit();
      ASSERT_TRUE(st.has_value());
      // The process has to end by the very signal it was sent, so its parent sees the true cause
      // even though the terminal was restored first.
      EXPECT_EQ(st->signal, sig) << st->Describe();
      EXPECT_TRUE(t->CheckRestored());
    }
  }
  // The shared directory goes with the last test of the file. A test added after this one would
  // still get the old path from probeHome, but no directory behind it.
  std::filesystem::remove_all(probeHome());
}

}  // namespace
}  // namespace tw::cli::menu
