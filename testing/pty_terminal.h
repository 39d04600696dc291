#pragma once

// A terminal for tests: runs a program on a pseudo-terminal and shows its
// output on a libvterm screen, so a test drives the program with keys,
// pastes, mouse and resizes as a user would, and checks what the user would
// see.
//
//   auto term = tw::testing::PtyTerminal::Spawn({"/bin/sh", "-c", "printf 'hi\\n'"},
//                                               tw::testing::PtyTerminal::DefaultEnv());
//   ASSERT_TRUE(term.ok()) << term.error().Message();
//   ASSERT_TRUE((*term)->WaitText("hi"));
//   EXPECT_EQ((*term)->Row(0), "hi");
//   auto status = (*term)->WaitExit();
//   EXPECT_TRUE(status && status->success());
//   EXPECT_TRUE((*term)->CheckRestored());
//
// Threads: a reader thread owned by the terminal drains the program's output
// as it comes, feeds the screen and answers the program's queries at once
// (background colour, synchronized-output mode, cursor position, device
// attributes), the way a real terminal does whether or not the test is
// waiting. The other members are for one test thread.
//
// Frames: the reader ends a frame at the end of a synchronized update
// (ESC "[?2026l") or after 2 ms without output outside of one. WaitFrame
// looks at the screen only at frame ends, so a predicate never sees the
// middle of a synchronized update. Without synchronized updates a slow
// writer can be seen half-way: make predicates name what must be there.
//
// Processes: the program runs in its own session with the pseudo-terminal as
// its controlling terminal; every descriptor opened here is close-on-exec.
// Its process group is killed with SIGKILL and the program reaped when the
// terminal is destroyed (Close does the same after a SIGHUP), so no test
// leaves a zombie or a stray child behind.
//
// Reading (Row, Cell, Cursor, Modes, Scrollback, Text) shows the frame the
// last WaitFrame accepted, so what a test asserted on stays put while the
// program goes on writing; Snapshot() takes the screen as it is now.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"
#include "testing/child_process.h"

struct VTerm;
struct VTermScreen;

namespace tw::testing {

// The colour of a cell, as the program set it.
struct TermColor {
  enum Kind { kDefault, kIndexed, kRgb };
  Kind kind = kDefault;
  int index = 0;                // kIndexed: 0-255 (SGR 30-37 give 0-7, 90-97 give 8-15)
  uint8_t r = 0, g = 0, b = 0;  // kRgb

  static TermColor Indexed(int i) { return TermColor{kIndexed, i}; }
  static TermColor Rgb(uint8_t r, uint8_t g, uint8_t b) { return TermColor{kRgb, 0, r, g, b}; }
  bool operator==(const TermColor& o) const;
  // "default", "index 173" or "rgb 217,119,87".
  std::string Describe() const;
};
void PrintTo(const TermColor& c, std::ostream* os);

// One cell of the screen. The right half of a double-width character is a
// cell of width 0 with empty text. libvterm has no faint (SGR 2) attribute,
// so dimmed text shows only through its colour, if any.
struct TermCell {
  std::string text;  // UTF-8: the character and its combining marks; "" when blank
  int width = 1;     // 1, 2 for a wide character, 0 for the right half of one
  TermColor fg, bg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;
  bool strike = false;
  bool blink = false;
};

struct TermCursor {
  int row = 0;
  int col = 0;
  bool visible = true;
};

// The modes the program has set, as a terminal tracks them.
struct TermModes {
  enum class Mouse { kOff, kClick, kDrag, kMove };  // 1000, 1002, 1003

  bool alt_screen = false;       // 1049 / 1047 / 47
  bool cursor_visible = true;    // 25
  bool bracketed_paste = false;  // 2004
  bool focus_reporting = false;  // 1004
  bool sync_output = false;      // 2026: inside a synchronized update
  bool mouse_sgr = false;        // 1006
  bool app_cursor_keys = false;  // 1
  Mouse mouse = Mouse::kOff;
  // Every DEC private mode the program set (true) or reset (false), by number.
  std::map<int, bool> dec;

  // The state of DEC private mode `mode` as last set by the program, or
  // `otherwise` when it never touched it.
  bool Dec(int mode, bool otherwise = false) const;
};

// One operating-system command the program sent (ESC "]" ... BEL or ST).
struct OscEvent {
  int number = -1;      // 11, 52, 1337, ...; -1 when it does not start with digits
  std::string payload;  // the text after "<number>;" (or all of it for -1)
};

// A screen at one moment. Cheap to copy for test sizes.
class TermScreen {
 public:
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // The text of row `row` (0-based) with trailing blanks removed; "" out of range.
  std::string Row(int row) const;
  // The cell at (row, col); a blank default cell out of range.
  const TermCell& Cell(int row, int col) const;
  TermCursor Cursor() const { return cursor_; }
  const TermModes& Modes() const { return modes_; }
  // The lines scrolled off the top of the main screen, oldest first, trailing
  // blanks removed.
  const std::vector<std::string>& Scrollback() const { return scrollback_; }

  // All rows joined with "\n" (trailing blanks of each row removed).
  std::string Text() const;
  // True when some row contains `text`.
  bool Contains(std::string_view text) const;
  // The first row containing `text`, or -1.
  int FindRow(std::string_view text) const;
  // The screen as a framed block for failure messages: size, cursor, modes,
  // and each row between "|" marks.
  std::string Dump() const;

 private:
  friend class PtyTerminal;
  int rows_ = 0;
  int cols_ = 0;
  std::vector<TermCell> cells_;  // rows_ * cols_
  TermCursor cursor_;
  TermModes modes_;
  std::vector<std::string> scrollback_;
};

// Modifier keys of a mouse event.
enum TermMod : unsigned { kModNone = 0, kModShift = 1, kModAlt = 2, kModCtrl = 4 };

struct MouseEvent {
  enum class Action { kPress, kRelease, kMove };
  enum class Button { kNone = 0, kLeft = 1, kMiddle = 2, kRight = 3, kWheelUp = 4, kWheelDown = 5 };
  Action action = Action::kPress;
  Button button = Button::kLeft;
  int row = 0;  // 0-based cell
  int col = 0;
  unsigned mods = kModNone;
};

// How the terminal answers a DECRQM query for synchronized output (2026).
enum class SyncQueryReply {
  kSupported,     // "ESC [?2026;1$y" inside an update, "ESC [?2026;2$y" otherwise
  kUnrecognised,  // "ESC [?2026;0$y": a terminal without the mode
  kSilent,        // no reply at all, as over a link that drops it
};

struct PtyOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in the PATH of `env` when it has no "/"
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  int rows = 24;
  int cols = 80;
  std::string cwd;  // empty: the test's own directory
  // The payload of the reply to an OSC 11 background query ("rgb:ffff/ffff/ffff"),
  // sent with the query's own terminator. Unset: the query gets no reply.
  std::optional<std::string> osc11_reply;
  SyncQueryReply sync_query = SyncQueryReply::kSupported;
  // Answer the private cursor-position query (CSI ? 6 n) as a terminal that
  // draws the East Asian ambiguous characters ("─", "│", "●", "·") two
  // cells wide: each of them left of the cursor on its row counts twice.
  // The screen itself still shows them one cell wide.
  bool ambiguous_wide = false;
};

class PtyTerminal {
 public:
  // The environment most tests want: TERM=xterm-256color, LANG=C.UTF-8,
  // this process's PATH and HOME, and its sanitizer options and
  // usage-statistics opt-out (TARNWICK_TELEMETRY) when set.
  static std::vector<std::string> DefaultEnv();
  // Sets NAME=value in env, replacing an earlier entry for NAME.
  static void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value);

  // Starts the program on a new pseudo-terminal of rows x cols. Fails when
  // the terminal cannot be made or the program cannot be started
  // ("exec <path>: no such file or directory").
  static Result<std::unique_ptr<PtyTerminal>> Spawn(PtyOptions options);
  static Result<std::unique_ptr<PtyTerminal>> Spawn(std::vector<std::string> argv, std::vector<std::string> env,
                                                    int rows = 24, int cols = 80);
  // A terminal without a program: the test's own code draws on it through
  // program_fd() (the pseudo-terminal's slave side, kept open by the
  // terminal). options.argv must be empty. Resize sends no SIGWINCH then;
  // the code on it learns of the new size by being told. WaitExit and Close
  // report nothing.
  static Result<std::unique_ptr<PtyTerminal>> Open(PtyOptions options);
  // The slave side for Open's in-process program; -1 for spawned programs.
  int program_fd() const { return pid_ < 0 ? slave_fd_ : -1; }

  // Kills the program's process group (SIGKILL), reaps it and stops the reader.
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  pid_t pid() const { return pid_; }

  // ---- Input. Each call returns once its bytes are written to the
  // pseudo-terminal (the reader thread writes them, in order with the
  // terminal's own answers), or fails when the program has not taken them
  // all within 10 seconds (it reads no input).

  // One key as a user presses it, named like "enter", "esc", "tab",
  // "shift+tab", "backspace", "up", "ctrl+left", "home", "pgdown", "delete",
  // "f1".."f12", "ctrl+c", "alt+x", "alt+enter", "space", or a single
  // character ("x", "é"), with "ctrl+", "alt+" (or "meta+") and "shift+"
  // prefixes in any case. Encoded as xterm does: cursor keys follow the
  // application cursor mode, modified special keys use "CSI 1;<m>", Ctrl
  // with a letter gives its control code, Alt prefixes ESC. An unknown name
  // is an error.
  Error Key(std::string_view name);
  // Text as typed: its UTF-8 bytes, unchanged (use Key("enter") for Enter).
  Error Type(std::string_view text);
  // A paste: bracketed by ESC "[200~" and ESC "[201~" when the program has
  // enabled bracketed paste (2004), else the raw text.
  Error Paste(std::string_view text);
  // A mouse event, encoded for the mouse mode the program enabled (SGR when
  // 1006 is on). Nothing is sent while mouse reporting is off.
  Error Mouse(const MouseEvent& event);
  // Resizes the screen and the pseudo-terminal; the kernel sends SIGWINCH to
  // the program's foreground process group.
  Error Resize(int rows, int cols);
  // Focus in (ESC "[I") or out (ESC "[O") when the program enabled focus
  // reporting (1004); nothing otherwise.
  Error Focus(bool in);
  // Bytes written to the program unchanged.
  Error Raw(std::string_view bytes);
  // Sends with `send` (one of the above) and waits until the program has
  // read it: its read count went up and the terminal's input queue, seen
  // through the program's own standard input, is empty again; a program
  // that ended meanwhile has read it too. For programs that take each read
  // as one key, such as a menu. `what` names the input in the failure;
  // `reader` is the process that reads the terminal when it is not the one
  // started (a program that a shell started there).
  ::testing::AssertionResult SendAndWaitRead(const std::function<Error()>& send, std::string_view what,
                                             pid_t reader = 0);
  // Bytes written unchanged, each piece by a write of its own, one right
  // after the other (a terminal that sends a paste in parts): the program
  // may read them in one read or in several.
  Error RawPieces(const std::vector<std::string>& pieces);

  // ---- Frames.

  // Waits until a frame for which pred holds, looking at the settled screen
  // now and then at every frame end. Fails after `timeout`, or as soon as the
  // program has ended and all its output is shown, with a message that names
  // `what` and dumps the screen. The accepted frame becomes the one the
  // reading functions show. pred runs on the test thread. When frames end
  // faster than pred is checked, it sees the newest one.
  ::testing::AssertionResult WaitFrame(const std::function<bool(const TermScreen&)>& pred,
                                       std::chrono::milliseconds timeout = kDefaultTimeout,
                                       std::string_view what = "the predicate");
  // WaitFrame until some row contains `text`.
  ::testing::AssertionResult WaitText(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);

  // For benchmarks: writes `bytes` as Raw does and waits for the first frame
  // ending after them for which pred, given every byte the program wrote
  // from the write to that frame's end, holds. Returns the time from the
  // write() that completed `bytes` to the read() that returned the frame's
  // last byte, both taken on the reader thread, so neither the screen (no
  // screen is built for this wait) nor this thread's wakeups are counted.
  // Fails after `timeout` or when the program's output ends.
  Result<std::chrono::nanoseconds> TimeFrame(std::string_view bytes, const std::function<bool(std::string_view)>& pred,
                                             std::chrono::milliseconds timeout = kDefaultTimeout);

  // ---- Reading the accepted frame (an empty 0x0 screen before the first).
  const TermScreen& Screen() const { return *frame_; }
  std::string Row(int row) const { return frame_->Row(row); }
  const TermCell& Cell(int row, int col) const { return frame_->Cell(row, col); }
  TermCursor Cursor() const { return frame_->Cursor(); }
  const TermModes& Modes() const { return frame_->Modes(); }
  const std::vector<std::string>& Scrollback() const { return frame_->Scrollback(); }
  std::string Text() const { return frame_->Text(); }
  // The screen as it is now, perhaps in the middle of a frame.
  TermScreen Snapshot() const;

  // ---- What the program sent besides text.

  // Every OSC the program sent so far, in order.
  std::vector<OscEvent> Osc() const;
  // Those with the given number.
  std::vector<OscEvent> Osc(int number) const;
  // The text of the last clipboard write (OSC 52 with base64 data), if any.
  std::optional<std::string> Clipboard() const;
  // Sets or clears the reply to OSC 11 queries from now on.
  void SetOsc11Reply(std::optional<std::string> payload);
  // Every byte the program wrote so far.
  std::string RawOutput() const;

  // ---- Exit.

  // Waits until the program has ended and its output is shown; nullopt on
  // time-out (the program keeps running). Later calls return the same status.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Ends the program as closing the window does: SIGHUP to its process
  // group, SIGKILL after `grace`; then reaps it and returns how it ended.
  ExitStatus Close(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Succeeds when the terminal was left as found: the pseudo-terminal's
  // termios equal to those before the program started, and the main screen,
  // a visible cursor, bracketed paste, mouse reporting, focus reporting and
  // synchronized output all off. Checks the final screen; call after WaitExit.
  ::testing::AssertionResult CheckRestored() const;
  // True for a screen whose modes CheckRestored accepts. A program leaves
  // the alternate screen and resets the other modes in separate writes, so
  // a test that checks a running program's terminal waits for this first.
  static bool ModesRestored(const TermScreen& s);

  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

 private:
  PtyTerminal() = default;
  Error Start(PtyOptions options, bool spawn);
  void ReadLoop();
  // The members marked "mu_ held" are called with mu_ locked.
  void Feed(const char* data, size_t len);  // mu_ held
  void FlushToVterm(size_t upto);           // mu_ held
  void EndCsi();                            // mu_ held
  void EndOsc(bool bel);                    // mu_ held
  void EndFrame();                          // mu_ held
  void CheckExited();                       // takes mu_
  TermScreen BuildScreen() const;           // mu_ held
  std::string StateSummary() const;         // mu_ held
  // `ends`: where in `bytes` one write must end (RawPieces).
  Error WriteAll(std::string_view bytes, const std::vector<size_t>& ends = {});
  // Runs `produce` (which makes libvterm encode input) and sends its bytes.
  Error SendFromVterm(const std::function<void()>& produce);
  void Reap();

  friend struct PtyCallbacks;

  pid_t pid_ = -1;
  int master_fd_ = -1;
  int slave_fd_ = -1;  // kept so that termios can be read after the program ends
  int pidfd_ = -1;
  int wake_fd_ = -1;  // eventfd that wakes the reader: input to write, or stop_
  struct termios initial_termios_{};
  SyncQueryReply sync_query_ = SyncQueryReply::kSupported;
  bool ambiguous_wide_ = false;

  // Everything below is guarded by mu_, shared by the reader thread and the
  // test thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  VTerm* vt_ = nullptr;
  VTermScreen* vts_ = nullptr;
  int rows_ = 0, cols_ = 0;
  std::string vterm_out_;  // bytes libvterm produced (replies, keys) not yet queued
  // Input for the program, written by the reader thread in order: the
  // test's keys and the terminal's answers share it.
  std::string in_queue_;
  uint64_t in_queued_ = 0;        // bytes ever queued
  uint64_t in_written_ = 0;       // bytes ever written
  std::deque<uint64_t> in_cuts_;  // in_queued_ counts where one write ends
  Error write_error_;
  bool stop_ = false;
  TermModes vt_modes_;  // the modes libvterm reports (alt screen, cursor, mouse)
  std::map<int, bool> dec_modes_;
  std::vector<std::string> scrollback_;
  std::vector<OscEvent> osc_;
  std::optional<std::string> osc11_reply_;
  std::string raw_output_;
  // Sequence scanner state over the output stream.
  enum class Scan { kGround, kEsc, kCsi, kOsc, kOscEsc, kString, kStringEsc };
  Scan scan_ = Scan::kGround;
  std::string seq_;              // the current CSI or OSC body
  const char* chunk_ = nullptr;  // the chunk being fed
  size_t fed_upto_ = 0;          // bytes of it already given to libvterm
  bool dirty_ = false;           // output since the last frame end
  uint64_t frames_ = 0;
  int waiters_ = 0;
  // TimeFrame's stamps: the last write() to the program, the read() of the
  // chunk being fed, and the frame ends (output size, read time) recorded
  // while timers_ > 0.
  std::chrono::steady_clock::time_point written_at_;
  std::chrono::steady_clock::time_point read_at_;
  uint64_t output_base_ = 0;  // raw_output_ size before the chunk being fed
  size_t scan_at_ = 0;        // the byte of that chunk being scanned
  int timers_ = 0;
  uint64_t time_target_ = 0;  // in_written_ at which written_at_ is taken
  std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> frame_ends_;
  std::shared_ptr<const TermScreen> latest_;  // built at the last frame end for waiters
  // The settled screen WaitFrame built, kept while nothing changed it (no
  // output, no resize) so that the next wait looks at it without a rebuild.
  std::shared_ptr<const TermScreen> settled_;
  std::optional<ExitStatus> status_;  // set once the program ended (not yet reaped)
  bool drained_ = false;              // ended and no output followed
  bool reader_done_ = false;
  bool reaped_ = false;

  std::thread reader_;
  // The accepted frame, shared with the reader's copy (test thread only).
  std::shared_ptr<const TermScreen> frame_ = std::make_shared<const TermScreen>();
};

}  // namespace tw::testing
