#pragma once

// The chat's diagnostic log and its stall watchdog.
//
// While the full-screen chat owns the terminal nothing may be printed to it,
// so every chat run writes a log file "cli-tui-<n>.log" (0600) under
// "<home>/logs" (0700): start-up milestones, one heartbeat line a second, the
// watchdog's state changes and diagnoses, stack dumps, and every component's
// structured log lines (the process-wide logger points here for the life of
// the chat). Everything written passes the secret mask first.
//
// The watchdog escalates when a running turn shows no progress for 10 s: a
// stack dump and one cancel of the turn; still silent 2 s later, an orderly
// shutdown request; when that shutdown has not completed within 12 s, the
// terminal is restored and the program killed. A tick that comes 10 s or
// more after the previous one (a suspended machine) is a clock jump, never a
// stall.
//
// Threads: every operation may be called from any thread; every operation on
// a null object does nothing. Lock order: the watchdog's lock, then the
// log's lock, never the reverse. The cancel function is called with the
// watchdog's lock held and must not call back into this object.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace tw::log {
class Sink;
}  // namespace tw::log
namespace tw::tui {
class Program;
}  // namespace tw::tui

namespace tw::cli::chat {

// The state word of one orderly shutdown, shared by the chat's shutdown
// handler (which completes it) and the watchdog's kill timer (which claims
// it); whichever comes first wins and the other does nothing.
struct tuiShutdownCompletion {
  std::atomic<uint32_t> state{0};  // 0 pending, 1 completed, 2 claimed by the kill timer
  // Pending → completed; the done signal is raised only on that change.
  void complete();
  // Pending → claimed; true when this call won.
  bool claim();
  // Waits for the done signal up to `limit`; true once raised.
  bool waitDone(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

// The log file: one segment of `segment` bytes, rotated to "<name>.prev.log".
// Writers always see success; a failing file is closed and later output is
// dropped.
class rotatingDiagnosticLog {
 public:
  static constexpr int64_t kSegment = 2 * 1024 * 1024;
  rotatingDiagnosticLog(int fd, std::string path, int64_t segment = kSegment);
  ~rotatingDiagnosticLog();
  rotatingDiagnosticLog(const rotatingDiagnosticLog&) = delete;
  rotatingDiagnosticLog& operator=(const rotatingDiagnosticLog&) = delete;

  // Always reports the chunk's full length.
  size_t Write(std::string_view chunk);
  Error Sync();
  void Close();
  const std::string& path() const { return path_; }
  // Bytes in the current file (tests).
  int64_t written() const;

 private:
  void rotateLocked();
  mutable std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
  std::string path_;
  int64_t segment_;
  int64_t written_ = 0;  // guarded by mu_
};

enum tuiWatchdogPhase { phaseBooting = 0, phaseIdle = 1, phaseRunning = 2, phaseClosed = 3 };
// "booting", "idle", "running", "closed", else "phase(%d)".
std::string watchdogPhaseText(int phase);
// A duration rounded to the millisecond: "0s", "950ms", "12.004s", "1m5.2s".
std::string diagDuration(Duration d);

// A periodic tick source.
class watchdogTicker {
 public:
  virtual ~watchdogTicker() = default;
  // Waits for the next tick and returns its time; nullopt once stopped.
  virtual std::optional<WallTime> Next() = 0;
  virtual void Stop() = 0;
};

struct watchdogEscalation {
  uint64_t generation = 0;
  uint64_t cancelIssued = 0;
  std::optional<WallTime> cancelDeadline;
  bool hardKillIssued = false;
  uint64_t hardKilledGen = 0;
};

class tuiDiagnostics {
 public:
  static constexpr Duration kStallAfter = std::chrono::seconds(10);
  static constexpr Duration kKillCheckAfter = std::chrono::seconds(2);
  static constexpr Duration kShutdownGrace = std::chrono::seconds(12);
  static constexpr Duration kClockJump = std::chrono::seconds(10);
  static constexpr Duration kTickPeriod = std::chrono::seconds(1);

  ~tuiDiagnostics();
  tuiDiagnostics(const tuiDiagnostics&) = delete;
  tuiDiagnostics& operator=(const tuiDiagnostics&) = delete;

  // Never fails: without a usable "<home>/logs" every line is discarded.
  // `now` is the clock of the start line (null: the system clock).
  static std::shared_ptr<tuiDiagnostics> start(std::string_view home, const std::function<WallTime()>& now = {});

  void Milestone(std::string_view name);
  void NoteBooted();
  void NoteRunning(std::function<void()> cancel);
  void NoteIdle();
  void NoteActiveHeartbeat(std::string_view source);
  void SetStatusProvider(std::function<std::string()> status);
  // `shutdown` sends the orderly shutdown request with the completion into
  // the interface's queue; `kill` ends the interface at once. Either may be
  // empty. Arms once.
  void StartWatchdog(std::function<void(std::shared_ptr<tuiShutdownCompletion>)> shutdown, std::function<void()> kill);
  // Ends the watchdog; the log file keeps the process's log lines until
  // Close (the sessions' shutdown after the interface has ended is logged
  // there, not on the terminal). Idempotent.
  void StopWatchdog();
  // StopWatchdog, then gives the process's logger back and closes the file.
  void Close();

  // One tick at `now` (the watcher calls it; tests call it directly).
  void onTick(WallTime now);
  // A prepared line with a line end, masked (the stack dump writes here).
  void writeLine(std::string_view line);

  const std::string& path() const { return path_; }
  int phase() const;
  uint64_t generation() const;

  // Replaceable hooks; set them before StartWatchdog.
  std::function<WallTime()> nowFn;
  std::function<std::unique_ptr<watchdogTicker>(Duration)> newTicker;
  std::function<void(Duration, std::function<void()>)> afterFunc;
  std::function<void(std::string_view reason)> dumpFn;
  std::function<void(std::string_view line)> logFn;

  std::atomic<uint32_t> cancelCalls{0};
  std::atomic<uint32_t> killCalls{0};
  std::atomic<uint32_t> dumpCalls{0};

 private:
  tuiDiagnostics();
  void logfLocked(const std::string& line);
  // A line of the watchdog: through logFn when set, else to the file.
  void logLine(const std::string& line);
  void heartbeatLocked(WallTime now, std::string source);
  void absorbClockJumpLocked(WallTime now);
  std::string diagLineLocked(std::string_view reason, WallTime now) const;
  bool cancelRequestedLocked() const;
  bool hardKillPhaseLocked() const;
  void doDump(std::string_view reason);
  void doKill();
  void cancelCurrentGeneration(uint64_t gen, const std::function<void()>& cancel);
  void sync();
  void watch();

  std::shared_ptr<log::Sink> previous_;
  std::shared_ptr<log::Sink> logger_;
  std::shared_ptr<rotatingDiagnosticLog> file_;
  std::string path_;
  std::once_flag close_once_;
  std::once_flag stop_once_;
  std::once_flag watch_once_;
  std::thread watcher_;
  std::mutex ticker_mu_;
  std::unique_ptr<watchdogTicker> ticker_;  // guarded by ticker_mu_
  bool stopped_ = false;                    // guarded by ticker_mu_

  mutable std::mutex mu_;
  int phase_ = phaseBooting;
  uint64_t generation_ = 0;
  WallTime lastHeartbeat_{};
  std::string lastHeartbeatSource_;
  watchdogEscalation escalation_;
  std::function<void()> cancelFn_;
  std::function<std::string()> statusFn_;
  std::optional<WallTime> tickLastSeen_;
  std::function<void()> killFn_;
  std::function<void(std::shared_ptr<tuiShutdownCompletion>)> shutdownFn_;
};

// The watchdog's kill of the interface program. The terminal is given back
// first (raw mode, mouse reporting and the alternate screen off, through
// the toolkit's restore registry), then the program is asked to quit; when
// its loop has not returned after `grace`, `exitFn` ends the process
// (default: _exit(1)). A kill after the loop returned does nothing.
class terminalKiller {
 public:
  explicit terminalKiller(tui::Program* program) : program_(program) {}
  // The program's Run has returned; the program may be destroyed after this.
  void returned();
  void kill();

  std::function<void()> exitFn;
  Duration grace = std::chrono::seconds(2);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  tui::Program* program_;  // guarded by mu_; null once returned
  bool returned_ = false;  // guarded by mu_
};

// The stack traces of every thread of the process, one block per thread.
std::string captureAllThreadStacks();

// Removes "cli-tui-*.log" files of `dir` last changed before now − 7 days.
void pruneTUIDiagnosticLogs(const std::string& dir, WallTime now);
// Removes the "<prefix>*.log" files of `dir` last changed before now − 7 days.
void pruneDiagnosticLogs(const std::string& dir, std::string_view prefix, WallTime now);

// A new log file "<home>/logs/<prefix><n>.log" (0600, the folder made 0700)
// after the prefix's old files are pruned; null without a usable folder.
std::shared_ptr<rotatingDiagnosticLog> openDiagnosticLog(std::string_view home, std::string_view prefix, WallTime now);

// The process's structured log lines during a headless run: off the
// terminal, which carries the run's own output, and, masked, into
// "<home>/logs/run-<n>.log", a file made at the first line, so that a run
// that logs nothing leaves no file. The previous sink is put back at
// destruction. Thread-safe.
class runLogCapture {
 public:
  explicit runLogCapture(std::string_view home);
  ~runLogCapture();
  runLogCapture(const runLogCapture&) = delete;
  runLogCapture& operator=(const runLogCapture&) = delete;
  // The file's path; "" while nothing was logged.
  std::string path() const;

 private:
  class sink;
  std::shared_ptr<sink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace tw::cli::chat
