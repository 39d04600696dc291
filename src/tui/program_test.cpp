#include "tui/program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "termtext/termtext.h"

#include "testing/tui_driver.h"
#include "testing/tui_probe.h"
#include "tui/terminal.h"
#include "tui/widgets.h"

namespace tw::tui {
namespace {

using testing::ProbeModel;
using testing::TuiDriver;

struct Result1 {
  int n;
  std::thread::id thread;
};

// A model whose commands report where their results were applied.
class LoopModel : public Model {
 public:
  Cmd Init() override {
    update_thread = std::this_thread::get_id();
    std::vector<Cmd> cmds;
    for (int i = 0; i < 1000; ++i) {
      cmds.push_back([i](const Context&) { return Msg(Result1{i, std::this_thread::get_id()}); });
    }
    // One that runs until the program quits.
    cmds.push_back([this](const Context& ctx) {
      blocked.store(true);
      ctx.Wait();
      cancelled.store(true);
      return Msg();
    });
    return Batch(std::move(cmds));
  }
  Cmd Update(const Msg& msg) override {
    if (auto* r = std::any_cast<Result1>(&msg)) {
      ++results;
      if (std::this_thread::get_id() != update_thread) ++off_thread;
      seen.insert(r->n);
    }
    if (auto* k = std::any_cast<KeyMsg>(&msg)) keys.push_back(k->key);
    if (auto* t = std::any_cast<SpinnerTickMsg>(&msg)) {
      ++ticks;
      return spinner.Update(*t);
    }
    if (auto* k = std::any_cast<KeyMsg>(&msg); k != nullptr && k->key == "s") return spinner.Tick();
    return Cmd();
  }
  Frame View() const override {
    Frame f;
    f.content =
        "results " + std::to_string(results) + " keys " + std::to_string(keys.size()) + " spin " + spinner.View();
    return f;
  }
  std::thread::id update_thread;
  int results = 0;
  int off_thread = 0;
  std::set<int> seen;
  std::vector<std::string> keys;
  int ticks = 0;
  Spinner spinner{{"a", "b", "c"}, std::chrono::milliseconds(100)};
  std::atomic<bool> blocked{false}, cancelled{false};
};

TEST(ProgramTest, CommandResultsApplyOnTheUpdateThreadAndQuitCancelsAndJoins) {
  LoopModel model;
  auto d = TuiDriver::Start(model, {});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("results 1000"));
  EXPECT_EQ(model.off_thread, 0);
  EXPECT_EQ(model.seen.size(), 1000u);
  while (!model.blocked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(model.cancelled.load());
  EXPECT_FALSE((*d)->Quit());
  // Run returned: the running command saw its context end and was joined.
  EXPECT_TRUE(model.cancelled.load());
  EXPECT_EQ((*d)->program().running_commands(), 0);
}

struct quickDone {};

// On a key, two commands at once: one that blocks until the program quits,
// then a quick one whose result must still arrive.
class PairModel : public Model {
 public:
  Cmd Init() override {
    return [](const Context&) { return Msg(); };
  }
  Cmd Update(const Msg& msg) override {
    if (std::any_cast<quickDone>(&msg)) done = true;
    if (std::any_cast<KeyMsg>(&msg)) {
      return Batch({[](const Context& ctx) {
                      ctx.Wait();
                      return Msg();
                    },
                    [](const Context&) { return Msg(quickDone{}); }});
    }
    return Cmd();
  }
  Frame View() const override {
    Frame f;
    f.content = done ? "quick done" : "waiting";
    return f;
  }
  bool done = false;
};

TEST(ProgramTest, ACommandQueuedBehindABlockingOneStillRuns) {
  PairModel model;
  auto d = TuiDriver::Start(model, {});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("waiting"));
  // The first command's worker is idle by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE((*d)->Key("x"));
  EXPECT_TRUE((*d)->WaitText("quick done"));
  EXPECT_FALSE((*d)->Quit());
}

// A model that never lets the loop sleep: each message asks for the next.
struct busyStep {
  int n;
};
class BusyModel : public Model {
 public:
  Cmd Init() override { return Immediate(busyStep{0}); }
  Cmd Update(const Msg& msg) override {
    if (auto* b = std::any_cast<busyStep>(&msg)) {
      steps = b->n;
      if (!typed.empty()) return Cmd();  // the key came through: rest
      const int next = b->n + 1;
      return [next](const Context&) { return Msg(busyStep{next}); };
    }
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      typed += k->key;
      at_step = steps;
    }
    return Cmd();
  }
  Frame View() const override {
    Frame f;
    f.content = "typed [" + typed + "] at " + std::to_string(at_step) + " of " + std::to_string(steps);
    return f;
  }
  int steps = 0;
  int at_step = -1;
  std::string typed;
};

// The terminal is read on the loop's own thread: keys still arrive, in
// order, while other messages keep it from ever waiting.
TEST(ProgramTest, KeysArriveWhileMessagesKeepTheLoopBusy) {
  BusyModel model;
  auto d = TuiDriver::Start(model, {});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("typed [] at -1 of "));
  ASSERT_FALSE((*d)->Type("xy"));
  ASSERT_TRUE((*d)->WaitText("typed [xy]"));
  EXPECT_TRUE((*d)->WaitIdle());
  EXPECT_GE(model.at_step, 0);
}

TEST(ProgramTest, LoneEscOnTheFakeClockAndTicksThatDie) {
  LoopModel model;
  auto d = TuiDriver::Start(model, {});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("results 1000"));
  ASSERT_FALSE((*d)->Key("esc"));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_TRUE(model.keys.empty());  // still waiting for a following byte
  (*d)->Advance(std::chrono::milliseconds(49));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_TRUE(model.keys.empty());
  (*d)->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE((*d)->WaitText("keys 1"));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_EQ(model.keys, std::vector<std::string>{"esc"});

  // An idle program runs no timer; a spinner tick runs one at a time.
  EXPECT_EQ((*d)->program().pending_timers(), 0u);
  ASSERT_FALSE((*d)->Type("s"));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_EQ((*d)->program().pending_timers(), 1u);
  (*d)->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE((*d)->WaitText("spin b"));
  // A second Tick for the same spinner is stale once the first advanced.
  ASSERT_FALSE((*d)->Type("s"));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_EQ((*d)->program().pending_timers(), 2u);
  (*d)->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE((*d)->WaitText("spin c"));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_EQ((*d)->program().pending_timers(), 1u);
  model.spinner.Reset();  // the model is idle: no update runs now
  (*d)->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_EQ((*d)->program().pending_timers(), 0u);
}

TEST(ProgramTest, ProbeTurnsModesOnAndPaintsWithoutStaleCellsAfterResize) {
  ProbeModel model;
  auto d = TuiDriver::Start(model, {24, 80});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("size 80x24"));
  ASSERT_TRUE((*d)->WaitIdle());
  const testing::TermModes& m = (*d)->Modes();
  EXPECT_TRUE(m.alt_screen);
  EXPECT_TRUE(m.bracketed_paste);
  EXPECT_TRUE(m.focus_reporting);
  EXPECT_TRUE(m.mouse_sgr);
  EXPECT_EQ(m.mouse, testing::TermModes::Mouse::kDrag);
  EXPECT_FALSE(m.Dec(7, true));  // autowrap off
  // The cursor is where the frame put it: after the prompt, on the composer.
  ASSERT_FALSE((*d)->Type("hello"));
  ASSERT_TRUE((*d)->WaitText("key o"));
  ASSERT_TRUE((*d)->WaitIdle());
  int composer_row = (*d)->Screen().FindRow("\xe2\x9d\xaf hello");
  ASSERT_NE(composer_row, -1) << (*d)->Screen().Dump();
  EXPECT_EQ((*d)->Cursor().row, composer_row);
  EXPECT_EQ((*d)->Cursor().col, 7);

  ASSERT_FALSE((*d)->Resize(60, 200));
  ASSERT_TRUE((*d)->WaitText("size 200x60"));
  ASSERT_TRUE((*d)->WaitIdle());
  // Every row shows exactly what the model drew: no cell of the old frame.
  Frame f = model.View();
  std::vector<std::string> want;
  for (std::string_view line : termtext::Lines(f.content)) {
    std::string plain = termtext::Strip(line);
    if (termtext::Width(plain) > 200) plain = termtext::Truncate(plain, 200, "");
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    want.push_back(plain);
  }
  ASSERT_EQ(static_cast<int>(want.size()), 60);
  for (int r = 0; r < 60; ++r) EXPECT_EQ((*d)->Screen().Row(r), want[static_cast<size_t>(r)]) << "row " << r;
}

TEST(ProgramTest, WideLinesNeitherWrapNorScroll) {
  ProbeModel model;
  auto d = TuiDriver::Start(model, {24, 80});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("size 80x24"));
  // Page up until a 300-cell line is on screen.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE((*d)->WaitIdle());
    if ((*d)->Screen().Text().find("wwwwwwwwww") != std::string::npos) break;
    ASSERT_FALSE((*d)->Key("pgup"));
  }
  ASSERT_TRUE((*d)->WaitIdle());
  const testing::TermScreen& s = (*d)->Screen();
  int wide = -1;
  for (int r = 0; r < s.rows(); ++r) {
    if (s.Row(r).find("wwwww") != std::string::npos) wide = r;
  }
  ASSERT_NE(wide, -1) << s.Dump();
  EXPECT_EQ(testing::TermScreen(s).Row(wide).size(), 80u);
  // The next row is the next transcript line, not the wrapped rest.
  EXPECT_EQ(s.Row(wide + 1).find("w"), std::string::npos) << s.Dump();
  EXPECT_TRUE(s.Scrollback().empty());
  std::vector<std::string_view> visible = model.viewport().VisibleLines();
  EXPECT_EQ(s.Row(0), termtext::Strip(visible[0]).substr(0, 80));
}

TEST(ProgramTest, InlinePrintlnReachesTheScrollbackInOrder) {
  ProbeModel model(ProbeModel::Options{true, 50});
  auto d = TuiDriver::Start(model, {24, 80});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("size 80x24"));
  EXPECT_FALSE((*d)->Modes().alt_screen);
  ASSERT_FALSE((*d)->Key("f5"));
  ASSERT_TRUE((*d)->WaitText("key f5"));
  ASSERT_TRUE((*d)->WaitIdle());
  std::vector<std::string> printed = (*d)->Screen().Scrollback();
  for (int r = 0; r < (*d)->Screen().rows(); ++r) printed.push_back((*d)->Screen().Row(r));
  std::vector<std::string> got;
  for (const std::string& line : printed) {
    if (line.rfind("printed ", 0) == 0) got.push_back(line);
  }
  ASSERT_EQ(got.size(), 100u) << (*d)->Screen().Dump();
  for (int i = 0; i < 100; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "printed %03d", i);
    EXPECT_EQ(got[static_cast<size_t>(i)], buf);
  }
  // The live area is below the printed lines, whole.
  int status = (*d)->Screen().FindRow("key f5");
  int last_printed = (*d)->Screen().FindRow("printed 099");
  EXPECT_GT(status, last_printed);
}

TEST(ProgramTest, PasteReachesTheComposerCleaned) {
  ProbeModel model;
  auto d = TuiDriver::Start(model, {24, 80});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->WaitText("size 80x24"));
  ASSERT_TRUE((*d)->WaitIdle());
  ASSERT_FALSE((*d)->Paste("a\tb\r\nc\x01\xef\xbf\xbd"));
  ASSERT_TRUE((*d)->WaitText("pasted"));
  ASSERT_TRUE((*d)->WaitIdle());
  EXPECT_EQ(model.composer().Value(), "a    b\nc");
}

// A model that shows how often Init ran and the keys it was given.
class ShownModel : public Model {
 public:
  Cmd Init() override {
    ++inits;
    return Cmd();
  }
  Cmd Update(const Msg& msg) override {
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      typed += k->key;
      if (inits == 0) early += k->key;
    }
    return Cmd();
  }
  Frame View() const override {
    Frame f;
    f.content = "init " + std::to_string(inits) + " typed [" + typed + "]";
    if (!early.empty()) f.content += " early [" + early + "]";
    f.alt_screen = true;
    return f;
  }
  int inits = 0;
  std::string typed;
  std::string early;  // the keys given before Init
};

testing::PtyOptions ShownTerminal() {
  testing::PtyOptions o;
  o.rows = 10;
  o.cols = 40;
  return o;
}

ProgramOptions OnTerminal(const testing::PtyTerminal& term) {
  ProgramOptions o;
  o.in_fd = term.program_fd();
  o.out_fd = term.program_fd();
  o.handle_signals = false;
  return o;
}

// A program shown on a thread of its own that runs once told to: Show,
// then Run after Go; quits and joins when the test ends early.
struct ShownLoop {
  explicit ShownLoop(Program& p) : program(p) {
    loop = std::thread([this] {
      show_err = program.Show();
      shown.store(true);
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!show_err) run_err = program.Run();
    });
    while (!shown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ShownLoop() {
    if (!loop.joinable()) return;
    go.store(true);
    program.Quit();
    loop.join();
  }
  void Go() { go.store(true); }
  // Quits and joins; Run's error.
  Error Quit() {
    program.Quit();
    loop.join();
    return run_err;
  }
  Program& program;
  std::thread loop;
  std::atomic<bool> shown{false}, go{false};
  Error show_err, run_err;
};

// Show draws before Init; keys typed before Run wait in the terminal and
// reach Update in order once the loop runs, from the frame already shown.
TEST(ProgramTest, AShownFrameWaitsForRunAndKeysTypedMeanwhileArrive) {
  auto term = testing::PtyTerminal::Open(ShownTerminal());
  ASSERT_TRUE(term.ok()) << term.error().Message();
  ShownModel model;
  Program program(model, OnTerminal(**term));
  ShownLoop shown(program);
  ASSERT_FALSE(shown.show_err) << shown.show_err.Message();
  ASSERT_TRUE((*term)->WaitText("init 0 typed []"));
  EXPECT_TRUE((*term)->Modes().alt_screen);
  EXPECT_TRUE((*term)->Modes().bracketed_paste);
  ASSERT_FALSE((*term)->Type("ab"));
  ASSERT_FALSE((*term)->Type("c"));
  shown.Go();
  ASSERT_TRUE((*term)->WaitText("init 1 typed [abc]"));
  Error run_err = shown.Quit();
  EXPECT_FALSE(run_err) << run_err.Message();
  ASSERT_TRUE((*term)->WaitFrame(testing::PtyTerminal::ModesRestored));
  EXPECT_TRUE((*term)->CheckRestored());
}

// With early input, the keys the model takes are updated and drawn while
// the shown frame waits for Run; the first it refuses and every key after
// it wait for the loop, in order.
TEST(ProgramTest, EarlyKeysAreDrawnBeforeRunAndTheRestKeepTheirOrder) {
  auto term = testing::PtyTerminal::Open(ShownTerminal());
  ASSERT_TRUE(term.ok()) << term.error().Message();
  ShownModel model;
  ProgramOptions o = OnTerminal(**term);
  o.early_input = [](const Msg& m) {
    if (std::any_cast<ModeReportMsg>(&m)) return true;
    const auto* k = std::any_cast<KeyMsg>(&m);
    return k != nullptr && k->key != "x";
  };
  Program program(model, o);
  ShownLoop shown(program);
  ASSERT_FALSE(shown.show_err) << shown.show_err.Message();
  ASSERT_FALSE((*term)->Type("ab"));
  ASSERT_TRUE((*term)->WaitText("init 0 typed [ab] early [ab]"));
  ASSERT_FALSE((*term)->Type("xc"));
  ASSERT_FALSE((*term)->Type("d"));
  shown.Go();
  ASSERT_TRUE((*term)->WaitText("init 1 typed [abxcd] early [ab]"));
  Error run_err = shown.Quit();
  EXPECT_FALSE(run_err) << run_err.Message();
  ASSERT_TRUE((*term)->WaitFrame(testing::PtyTerminal::ModesRestored));
  EXPECT_TRUE((*term)->CheckRestored());
}

// A front end that gives up after Show (its runtime failed to build) gets
// the terminal back when the program goes, without running Init.
// With early input its thread ends with it.
TEST(ProgramTest, AShownProgramThatNeverRunsGivesTheTerminalBack) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "with early input" : "without early input");
    auto term = testing::PtyTerminal::Open(ShownTerminal());
    ASSERT_TRUE(term.ok()) << term.error().Message();
    ShownModel model;
    {
      ProgramOptions o = OnTerminal(**term);
      if (early) {
        o.early_input = [](const Msg& m) {
          return std::any_cast<KeyMsg>(&m) != nullptr || std::any_cast<ModeReportMsg>(&m) != nullptr;
        };
      }
      Program program(model, o);
      ASSERT_FALSE(program.Show());
      ASSERT_TRUE((*term)->WaitText("init 0 typed []"));
      ASSERT_TRUE((*term)->Modes().alt_screen);
      if (early) {
        ASSERT_FALSE((*term)->Type("q"));
        ASSERT_TRUE((*term)->WaitText("init 0 typed [q] early [q]"));
      }
    }
    EXPECT_EQ(model.inits, 0);
    ASSERT_TRUE((*term)->WaitFrame(testing::PtyTerminal::ModesRestored));
    EXPECT_TRUE((*term)->CheckRestored());
  }
}

}  // namespace
}  // namespace tw::tui

namespace tw::tui {
namespace {

// Replies to the start-up questions that come late are read before the
// terminal is given back, up to the device attributes' answer, not left
// for the shell to take as typed text.
// A model that logs the keys and pastes it is given.
class InputLogModel : public Model {
 public:
  Cmd Init() override { return Cmd(); }
  Cmd Update(const Msg& msg) override {
    if (auto* k = std::any_cast<KeyMsg>(&msg)) log.push_back("key " + k->key);
    if (auto* p = std::any_cast<PasteMsg>(&msg)) log.push_back("paste " + p->text);
    return Cmd();
  }
  Frame View() const override {
    Frame f;
    f.content = "got " + std::to_string(log.size());
    return f;
  }
  std::vector<std::string> log;
};

// Lines without brackets that the reads cut are one paste: each piece is
// read before the next is written, and the run waits until other input
// ends it (the quiet time is longer than the test) or, with the usual quiet
// time, until no more comes; a keystroke is not held.
TEST(ProgramTest, LinesCutAcrossReadsReachTheModelAsOnePaste) {
  auto run = [](Duration quiet, const std::function<void(testing::PtyTerminal&, Program&)>& drive) {
    auto term = testing::PtyTerminal::Open(ShownTerminal());
    EXPECT_TRUE(term.ok()) << term.error().Message();
    if (!term.ok()) return std::vector<std::string>{};
    InputLogModel model;
    ProgramOptions o = OnTerminal(**term);
    o.burst_quiet = quiet;
    Program program(model, o);
    ShownLoop shown(program);
    shown.Go();
    EXPECT_TRUE((*term)->WaitText("got 0"));
    drive(**term, program);
    EXPECT_FALSE(shown.Quit());
    return model.log;
  };
  // Waits until the program has read what was written.
  auto readOnce = [](testing::PtyTerminal& t, Program& p, std::string_view bytes) {
    const uint64_t before = p.input_reads();
    ASSERT_FALSE(t.Raw(bytes));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.input_reads() == before && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(p.input_reads(), before);
  };
  std::vector<std::string> log = run(std::chrono::hours(1), [&](testing::PtyTerminal& t, Program& p) {
    for (std::string_view piece : {"row 1\r", "row 2\rro", "w", " 3\r"}) readOnce(t, p, piece);
    EXPECT_TRUE(p.holding_input());
    EXPECT_TRUE(t.WaitText("got 0"));
    ASSERT_FALSE(t.Key("up"));
    EXPECT_TRUE(t.WaitText("got 2"));
  });
  EXPECT_EQ(log, (std::vector<std::string>{"paste row 1\nrow 2\nrow 3\n", "key up"}));

  log = run(ProgramOptions{}.burst_quiet, [&](testing::PtyTerminal& t, Program&) {
    ASSERT_FALSE(t.Raw("one\rtwo\rthree\r"));
    EXPECT_TRUE(t.WaitText("got 1"));
    ASSERT_FALSE(t.Raw("x"));
    EXPECT_TRUE(t.WaitText("got 2"));
    ASSERT_FALSE(t.Raw("hi\r"));
    EXPECT_TRUE(t.WaitText("got 5"));
  });
  EXPECT_EQ(log, (std::vector<std::string>{"paste one\ntwo\nthree\n", "key x", "key h", "key i", "key enter"}));
}

TEST(ProgramTest, LateRepliesAreReadBeforeTheTerminalIsGivenBack) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  Terminal term(slave, slave);
  // The answers arrive while the terminal is being drained.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string replies = "\x1b[?2026;2$y";
    EXPECT_EQ(write(master, replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string last = "\x1b[?62;22c";
    EXPECT_EQ(write(master, last.data(), last.size()), static_cast<ssize_t>(last.size()));
  });
  term.DrainReplies(std::chrono::seconds(30));
  late.join();
  int pending = -1;
  ASSERT_EQ(ioctl(slave, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
  // A key typed after the answer stays for its reader.
  ASSERT_EQ(write(master, "k", 1), 1);
  pollfd p{slave, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(read(slave, &c, 1), 1);
  EXPECT_EQ(c, 'k');
  close(master);
  close(slave);
}

}  // namespace
}  // namespace tw::tui
