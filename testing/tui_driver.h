#pragma once

// TuiDriver: a model's tui::Program on a pseudo-terminal shown by the PTY
// terminal (libvterm), in this process, on a fake clock.
//
//   testing::ProbeModel model;
//   auto d = testing::TuiDriver::Start(model, {.rows = 24, .cols = 80});
//   ASSERT_TRUE(d.ok()) << d.error().Message();
//   ASSERT_TRUE((*d)->Key("x").ok() == false);   // Key returns an Error
//   ASSERT_TRUE((*d)->WaitIdle());
//   EXPECT_NE((*d)->Screen().FindRow("x"), -1);
//   EXPECT_FALSE((*d)->Quit());                  // Run's error
//
// The program runs on a thread of the driver with its input and output on
// the pseudo-terminal's slave side; signals are not handled (this process is
// the test). Resize sets the terminal's size and tells the program. Time
// moves only through Advance (ticks, the lone-ESC wait); the short quiet
// wait after text of several characters in one read (a possible paste) is
// real time, and WaitIdle waits for it. The model is
// touched by the program's update thread only: read it after WaitIdle or
// after Quit.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "testing/pty_terminal.h"
#include "tui/program.h"

namespace tw::testing {

class TuiDriver {
 public:
  struct Options {
    int rows = 24;
    int cols = 80;
    SyncQueryReply sync_query = SyncQueryReply::kSupported;
  };
  static Result<std::unique_ptr<TuiDriver>> Start(tui::Model& model, Options options);
  // Quits the program when it still runs and joins it.
  ~TuiDriver();

  PtyTerminal& term() { return *term_; }
  tui::Program& program() { return *program_; }
  FakeClock& clock() { return clock_; }

  // Input as PtyTerminal sends it.
  Error Key(std::string_view name) { return term_->Key(name); }
  Error Type(std::string_view text) { return term_->Type(text); }
  Error Paste(std::string_view text) { return term_->Paste(text); }
  Error Mouse(const MouseEvent& e) { return term_->Mouse(e); }
  Error Focus(bool in) { return term_->Focus(in); }
  Error Resize(int rows, int cols);
  void Send(tui::Msg msg) { program_->Send(std::move(msg)); }
  // Moves the fake clock (timers fire inside).
  void Advance(Duration d) { clock_.Advance(d); }

  // Waits until the program is idle (Program::WaitIdle: commands still
  // running are not waited for) and the terminal shows all it wrote;
  // the shown frame is then the one Screen() reads.
  ::testing::AssertionResult WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(30));
  ::testing::AssertionResult WaitText(std::string_view text) { return term_->WaitText(text); }
  const TermScreen& Screen() const { return term_->Screen(); }
  TermCursor Cursor() const { return term_->Cursor(); }
  const TermModes& Modes() const { return term_->Modes(); }
  // Bytes the program has written so far.
  uint64_t BytesWritten() const { return program_->bytes_written(); }

  // Quits and waits for Run to return; its error.
  Error Quit();

 private:
  TuiDriver() = default;
  FakeClock clock_;
  std::unique_ptr<PtyTerminal> term_;
  std::unique_ptr<tui::Program> program_;
  std::thread thread_;
  Error run_err_;
  bool joined_ = false;
};

}  // namespace tw::testing
