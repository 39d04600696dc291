#pragma once

// Program: the model-update-view loop of the terminal UI toolkit.
//
//   class Counter : public tui::Model { ... };
//   Counter model;
//   tui::Program program(model);
//   Error err = program.Run();   // until Quit; the terminal is restored
//
// Threads: Init, Update and View run on the thread that calls Run (the
// update thread), one message at a time; the model needs no lock. Send may
// be called from any thread. Commands run on a pool of std::jthreads with a
// context that is cancelled when the program quits; Run joins them before it
// returns, so a command must stop when its context ends. Input is read on
// the update thread itself: it waits in one poll on the terminal and on a
// wake-up descriptor that Send signals, so a key reaches Update without a
// hand-off between threads; with `handle_signals`, a signal thread turns
// SIGWINCH into WindowSizeMsg, SIGTSTP into Suspend, SIGCONT into a repaint,
// and SIGTERM, SIGHUP and SIGINT into `on_terminate`'s message (Quit when
// unset); a second such signal restores the terminal and ends the process
// with it.
//
// After each batch of queued messages the view is drawn once: no frame timer
// runs, and an idle program runs no timer at all.
//
// Lines that come without bracketed paste are one PasteMsg however the
// reads cut them: plain text of more than one character waits, the reads
// after it joining it, until the input has been quiet for `burst_quiet`
// with nothing left to read (see Decoder); a keystroke goes at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tui/decoder.h"
#include "tui/frame.h"
#include "tui/msg.h"
#include "tui/terminal.h"

namespace tw::tui {

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Frame View() const = 0;
};

struct ProgramOptions {
  int in_fd = 0;
  int out_fd = 1;
  Clock* clock = nullptr;  // RealClock() when null
  // Process-wide signal handling (see the top of this file). Off for a
  // program that shares its process with others (tests).
  bool handle_signals = true;
  // The message for SIGTERM, SIGHUP and SIGINT (the chat's orderly shutdown);
  // Quit when unset.
  std::function<Msg(int signal)> on_terminate;
  // Synchronized output from the start (else once the terminal reports
  // mode 2026).
  bool sync_output = false;
  // Sees every byte written to the terminal (for measurements).
  std::function<void(std::string_view)> on_output;
  // The messages the model takes while the frame Show drew waits for Run
  // (typing into a prompt while the front end builds what the loop needs):
  // they are read, updated and drawn on a thread of the program's own. The
  // first message it refuses, and every one after it, waits for Run, so
  // nothing changes order. The terminal's answers to the program's own
  // questions (ModeReportMsg) come before the first key: a model that takes
  // keys early takes those too. Unset: everything waits for Run.
  std::function<bool(const Msg&)> early_input;
  // Plain text read as a possible paste (the decoder holds it) is handed
  // over once no byte has come for this long and none waits to be read.
  // Real time, whatever `clock` is: it is how a terminal's bytes arrive.
  Duration burst_quiet = std::chrono::milliseconds(50);
};

class Program {
 public:
  Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the loop until Quit. Fails when the input is not a terminal, or
  // with the first write error. The terminal is restored on every way out.
  Error Run();
  // Takes the terminal and draws the view once, before the front end has
  // what the loop needs (Init has not run): keys typed meanwhile wait in the
  // terminal and are read once Run starts; with `handle_signals`, signals
  // are caught from here and their messages wait for the loop. Run goes on
  // from this frame. Call it at most once, from the thread that will call
  // Run; when Run is not called, the destructor gives the terminal back.
  // Fails as Run does when the terminal cannot be taken.
  Error Show();
  // Ends what `early_input` started at Show: returns once the model is no
  // longer updated or drawn, so the caller may change it before Run (Run
  // and the destructor end it too). Call it from Run's thread.
  void EndEarlyInput();
  // Queues a message for Update. Thread-safe; ignored after the program ended.
  void Send(Msg msg);
  // As Send(QuitMsg{}).
  void Quit() { Send(QuitMsg{}); }
  // The terminal's size is read again and a WindowSizeMsg sent (what
  // SIGWINCH does when the program handles signals).
  void NotifyResize();

  // For drivers: true once no message waits, Update is not running, no
  // input is unread or held and the frame is written. Commands still running are
  // not waited for (a chat always has one waiting for events). Waits up to
  // `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Frames drawn (Render calls that wrote something) and bytes written.
  uint64_t frames() const { return frames_.load(); }
  uint64_t bytes_written() const { return bytes_written_.load(); }
  // Commands running now on the pool.
  int running_commands() const { return running_.load(); }
  // Timers armed by Tick and the lone-ESC wait, pending now.
  size_t pending_timers() const;
  // Reads of the terminal that returned bytes, and whether plain text read
  // is held as a possible paste now.
  uint64_t input_reads() const { return input_reads_.load(); }
  bool holding_input() const { return holding_.load(); }
  // Whether the loop is running (Init done, not yet quit).
  bool running() const { return started_.load() && !done_.load(); }

 private:
  struct Internal;
  void Dispatch(const Cmd& cmd);
  void Handle(Msg& msg);
  void RunSequence(std::vector<Cmd> cmds);
  void Submit(std::function<void()> task);
  void WorkerLoop(std::stop_token st);
  void WaitForWork();
  void EarlyInputLoop();
  void ReadInput();
  // Queues decoded input (input_mu_ held, so that what the lone-ESC timer
  // decodes keeps its place among the reads).
  void QueueInput(std::vector<Msg>& msgs);
  // Hands over the held text once `burst_quiet` has passed since the last
  // read and no byte waits (at once when `now`); the update thread's or the
  // early thread's, which read the terminal.
  void ReleaseHeldInput(bool now);
  // The poll time-out until the held text is due (-1: none is held).
  int HeldInputTimeout();
  void SignalLoop(std::stop_token st);
  void ArmEscTimer();
  void Draw();
  void Flush();
  // Reads and drops the replies to the start-up questions still on their
  // way (until the device attributes' answer, kDrainAnswers at most).
  void DrainAnswers();
  static constexpr Duration kDrainAnswers = std::chrono::milliseconds(250);
  void DoSuspend();
  void DoExec(const ExecRequestMsg& req);
  void StopEverything();
  Error TakeTerminal();

  Model& model_;
  ProgramOptions opts_;
  Clock& clock_;
  Terminal term_;
  Renderer renderer_;
  Context ctx_;
  std::function<void()> cancel_;

  // Wakes the update thread for what was just queued; holds mu_.
  void wakeLocked();

  // The message queue, guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  bool busy_ = false;      // guarded by mu_: Update is running
  bool accepting_ = true;  // guarded by mu_
  bool waiting_ = false;   // guarded by mu_: the update thread sleeps in poll
  bool quitting_ = false;  // update thread only
  std::string out_;        // update thread only: bytes for the next write
  Error write_err_;        // update thread only

  // The command pool, guarded by pool_mu_.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> workers_;
  int idle_workers_ = 0;
  bool pool_stop_ = false;
  std::atomic<int> running_{0};

  // Timers, guarded by timer_mu_.
  mutable std::mutex timer_mu_;
  uint64_t next_timer_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<TimerHandle>> timers_;
  bool timers_closed_ = false;

  // The decoder, guarded by input_mu_ (the update thread and the ESC timer).
  std::mutex input_mu_;
  Decoder decoder_;
  std::shared_ptr<TimerHandle> esc_timer_;
  std::chrono::steady_clock::time_point held_until_{};
  std::atomic<bool> holding_{false};
  std::atomic<uint64_t> input_reads_{0};
  // Update thread only: whether the terminal is still read, and the buffer.
  bool input_open_ = true;
  std::vector<char> input_buf_;
  // Signalled by Send while the update thread waits (an eventfd).
  int wake_fd_ = -1;
  // Between Show and Run with `early_input`: the thread that takes the
  // early messages (it owns the model, the renderer and the input until
  // EndEarlyInput joins it) and the eventfd that stops it.
  std::thread early_thread_;
  int early_stop_fd_ = -1;

  int sig_pipe_[2] = {-1, -1};
  std::jthread signal_thread_;
  int terminate_signals_ = 0;

  // Run's thread only: the terminal is taken (Show or Run) and at what size.
  bool taken_ = false;
  int taken_width_ = 0, taken_height_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> answered_{false};  // the device attributes' answer came
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> bytes_written_{0};
};

}  // namespace tw::tui
