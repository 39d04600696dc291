// The stall watchdog of the chat: phase changes and progress reported by
// the update loop, the once-a-second tick with its heartbeat line, stall
// escalation (dump and cancel, shutdown request, kill) and the stack dump.

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "cli/chat/diagnostics.h"

namespace tw::cli::chat {

namespace {

// The system's periodic tick.
class realTicker : public watchdogTicker {
 public:
  explicit realTicker(Duration period) : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  // Returns the wall time of each tick, or nothing once Stop was called, which ends the loop in
  // watch(). The wait runs on the steady clock, so setting the system clock does not shift the
  // ticks, yet the wall time handed to onTick still shows such a jump.
  std::optional<WallTime> Next() override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, next_, [&] { return stopped_; })) {
      next_ += period_;
      const auto now = std::chrono::steady_clock::now();
      // Missed ticks are not replayed: with a period of 1 s and next_ at 10 s, waking at 13.4 s
      // first gives 11 s, which is already past, so the next tick is due at 14.4 s.
      if (next_ < now) next_ = now + period_;
      return RealClock().Now();
    }
    return std::nullopt;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  Duration period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

// ---- stack capture: each thread records its own backtrace in a signal
// handler into a preallocated slot; the dumping thread formats them.

constexpr int kMaxFrames = 64;
struct stackSlot {
  void* frames[kMaxFrames];
  // -1 means no answer yet. The handler stores the depth after backtrace has filled the frames, so
  // a reader that sees 0 or more can read them.
  std::atomic<int> depth{-1};
};
stackSlot g_slot;
std::atomic<stackSlot*> g_target{nullptr};
// One slot and one signal handler serve the whole process, so captures must run one at a time.
std::mutex g_capture_mu;

void stackSignalHandler(int) {
  // The interrupted code may be about to read errno after a call of its own, so the handler puts
  // it back.
  const int saved = errno;
  stackSlot* s = g_target.load();
  if (s != nullptr) s->depth.store(backtrace(s->frames, kMaxFrames));
  errno = saved;
}

int stackSignal() {
  return SIGRTMIN + 4;
}

}  // namespace

std::string watchdogPhaseText(int phase) {
  switch (phase) {
    case phaseBooting:
      return "booting";
    case phaseIdle:
      return "idle";
    case phaseRunning:
      return "running";
    case phaseClosed:
      return "closed";
    default:
      return Sprintf("phase(%d)", phase);
  }
}

// Signals the threads one after another and waits roughly 200 ms at most for each, so the time
// taken grows with the number of threads that do not answer. The calling thread walks its own
// stack without a signal.
std::string captureAllThreadStacks() {
  std::lock_guard lock(g_capture_mu);
  {
    // The first backtrace loads the unwinder; never inside the handler.
    void* warm[2];
    (void)backtrace(warm, 2);
  }
  struct sigaction sa{};
  struct sigaction old{};
  sa.sa_handler = stackSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(stackSignal(), &sa, &old) != 0) return "stack capture unavailable\n";
  const pid_t pid = getpid();
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  std::string out;
  for (pid_t tid : tids) {
    out += "thread " + std::to_string(tid) + (tid == self ? " (watchdog)" : "") + ":\n";
    int depth = -1;
    if (tid == self) {
      depth = backtrace(g_slot.frames, kMaxFrames);
    } else {
      // Reset before the signal goes out; otherwise the depth left by the previous thread would
      // pass for this one's answer.
      g_slot.depth.store(-1);
      g_target.store(&g_slot);
      if (syscall(SYS_tgkill, pid, tid, stackSignal()) == 0) {
        // A thread that blocks the signal never answers; it is listed without frames.
        for (int i = 0; i < 200 && (depth = g_slot.depth.load()) < 0; ++i) usleep(1000);
      }
      g_target.store(nullptr);
    }
    if (depth <= 0) {
      out += "  (no frames)\n";
      continue;
    }
    // The names and their array are one allocation, hence the single free below. On failure the
    // result is null and each frame is printed as "?".
    char** names = backtrace_symbols(g_slot.frames, depth);
    for (int i = 0; i < depth; ++i) {
      out += "  ";
      out += names != nullptr ? names[i] : "?";
      out += '\n';
    }
    std::free(names);
  }
  sigaction(stackSignal(), &old, nullptr);
  return out;
}

// ---- phases and progress

int tuiDiagnostics::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

uint64_t tuiDiagnostics::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void tuiDiagnostics::logfLocked(const std::string& line) {
  logLine(line);
}

void tuiDiagnostics::logLine(const std::string& line) {
  if (logFn) {
    logFn(line);
    return;
  }
  writeLine(line);
}

void tuiDiagnostics::heartbeatLocked(WallTime now, std::string source) {
  lastHeartbeat_ = now;
  lastHeartbeatSource_ = std::move(source);
}

// True while a kill deadline is pending for the current turn. Generation 0 stands for no recorded
// escalation, so it never counts as a match.
bool tuiDiagnostics::cancelRequestedLocked() const {
  return escalation_.generation == generation_ && escalation_.generation != 0 && escalation_.cancelDeadline;
}

// A boot stall records generation 0, so this holds after it until NoteRunning raises the
// generation to 1.
bool tuiDiagnostics::hardKillPhaseLocked() const {
  return escalation_.hardKillIssued && escalation_.hardKilledGen == generation_;
}

void tuiDiagnostics::NoteBooted() {
  std::lock_guard lock(mu_);
  if (phase_ != phaseBooting) return;
  phase_ = phaseIdle;
  heartbeatLocked(nowFn ? nowFn() : RealClock().Now(), "booted");
  logfLocked(Sprintf("watchdog_state phase=%s gen=%d source=booted", watchdogPhaseText(phase_), generation_));
}

void tuiDiagnostics::NoteRunning(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (phase_ == phaseClosed) return;
  // A new number makes what was recorded for earlier turns stale: an escalation or cancel noted
  // for generation 4 no longer matches once this is 5. So generation_ must rise with every turn
  // and is not reset in NoteIdle.
  ++generation_;
  phase_ = phaseRunning;
  heartbeatLocked(nowFn ? nowFn() : RealClock().Now(), "enter_running");
  cancelFn_ = std::move(cancel);
  escalation_.cancelDeadline.reset();
  logfLocked(Sprintf("watchdog_state phase=%s gen=%d source=enter_running", watchdogPhaseText(phase_), generation_));
}

void tuiDiagnostics::NoteIdle() {
  std::lock_guard lock(mu_);
  if (phase_ == phaseIdle || phase_ == phaseClosed) return;
  const int prev = phase_;
  phase_ = phaseIdle;
  cancelFn_ = nullptr;
  escalation_.cancelDeadline.reset();
  heartbeatLocked(nowFn ? nowFn() : RealClock().Now(), "enter_idle");
  logfLocked(Sprintf("watchdog_state phase=%s gen=%d prev=%s source=enter_idle", watchdogPhaseText(phase_), generation_,
                     watchdogPhaseText(prev)));
}

// Progress within a running turn restarts the stall age and withdraws a pending kill; in other
// phases the call changes nothing.
void tuiDiagnostics::NoteActiveHeartbeat(std::string_view source) {
  std::lock_guard lock(mu_);
  if (phase_ != phaseRunning) return;
  const std::string src = source.empty() ? std::string("active") : std::string(source);
  heartbeatLocked(nowFn ? nowFn() : RealClock().Now(), src);
  if (cancelRequestedLocked()) {
    escalation_.cancelDeadline.reset();
    // Zero lets a later stall of the same turn escalate again. cancelIssued keeps its value, so
    // that second round dumps and sets a new deadline but does not call cancel twice.
    escalation_.generation = 0;
    logfLocked(Sprintf("watchdog_escalation_aborted phase=%s gen=%d source=%s reason=heartbeat cancel_issued=%v",
                       watchdogPhaseText(phase_), generation_, src, escalation_.cancelIssued == generation_));
  }
}

void tuiDiagnostics::SetStatusProvider(std::function<std::string()> status) {
  std::lock_guard lock(mu_);
  statusFn_ = std::move(status);
}

// ---- arming and the watcher

void tuiDiagnostics::StartWatchdog(std::function<void(std::shared_ptr<tuiShutdownCompletion>)> shutdown,
                                   std::function<void()> kill) {
  // Only the first call has an effect; callbacks passed later are dropped, and ones already set
  // before the first call are kept.
  std::call_once(watch_once_, [&] {
    {
      std::lock_guard lock(mu_);
      if (!killFn_) killFn_ = std::move(kill);
      if (!shutdownFn_) shutdownFn_ = std::move(shutdown);
      const WallTime now = nowFn ? nowFn() : RealClock().Now();
      tickLastSeen_ = now;
      // The boot stall is measured from here, since no other heartbeat comes before NoteBooted or
      // NoteRunning.
      if (phase_ == phaseBooting) heartbeatLocked(now, "watchdog_armed");
    }
    std::lock_guard lock(ticker_mu_);
    if (stopped_) return;
    ticker_ = newTicker ? newTicker(kTickPeriod) : std::make_unique<realTicker>(kTickPeriod);
    watcher_ = std::thread([this] { watch(); });
  });
}

void tuiDiagnostics::watch() {
  watchdogTicker* t = nullptr;
  {
    // The lock covers just the pointer read. Holding it across Next() would keep ticker_mu_ taken
    // for a whole period.
    std::lock_guard lock(ticker_mu_);
    t = ticker_.get();
  }
  while (std::optional<WallTime> at = t->Next()) onTick(*at);
}

// A long gap between two ticks is taken as time in which the program did not run, not as a stall.
// The heartbeat is renewed and a running turn's escalation withdrawn, so onTick must call this
// before it computes the age.
void tuiDiagnostics::absorbClockJumpLocked(WallTime now) {
  if (tickLastSeen_ && now - *tickLastSeen_ >= kClockJump) {
    const Duration gap = now - *tickLastSeen_;
    if (phase_ == phaseRunning) {
      escalation_.generation = 0;
      escalation_.cancelDeadline.reset();
    }
    heartbeatLocked(now, "clock_jump");
    logfLocked(Sprintf("watchdog_clock_jump gap=%s phase=%s gen=%d", diagDuration(gap), watchdogPhaseText(phase_),
                       generation_));
  }
  tickLastSeen_ = now;
}

std::string tuiDiagnostics::diagLineLocked(std::string_view reason, WallTime now) const {
  const Duration age = lastHeartbeat_ == WallTime{} ? Duration(0) : Duration(now - lastHeartbeat_);
  return Sprintf(
      "watchdog_diag reason=%s phase=%s gen=%d last_heartbeat_age=%s last_event=%s cancel_requested=%v "
      "hard_kill_phase=%v",
      reason, watchdogPhaseText(phase_), generation_, diagDuration(age), lastHeartbeatSource_, cancelRequestedLocked(),
      hardKillPhaseLocked());
}

void tuiDiagnostics::onTick(WallTime now) {
  std::unique_lock lock(mu_);
  if (phase_ == phaseClosed) return;
  absorbClockJumpLocked(now);
  Duration age = lastHeartbeat_ == WallTime{} ? Duration(0) : Duration(now - lastHeartbeat_);
  logfLocked(Sprintf(
      "heartbeat t=%s phase=%s gen=%d last_progress_age=%s last_source=%s cancel_requested=%v hard_kill_phase=%v",
      FormatRFC3339Nano(now), watchdogPhaseText(phase_), generation_, diagDuration(age), lastHeartbeatSource_,
      cancelRequestedLocked(), hardKillPhaseLocked()));
  // The flush runs without the lock: the update loop notes its progress
  // under it at every step, and an fsync can take milliseconds.
  lock.unlock();
  sync();
  lock.lock();
  // The phase may have changed during the flush, so it is checked again and the age recomputed. An
  // idle chat gets its heartbeat line but no stall check.
  if (phase_ == phaseClosed || phase_ == phaseIdle) return;
  age = lastHeartbeat_ == WallTime{} ? Duration(0) : Duration(now - lastHeartbeat_);
  const uint64_t gen = generation_;
  // The hard-kill check of a recorded escalation.
  if (phase_ == phaseRunning && escalation_.generation == gen && gen != 0 && escalation_.cancelDeadline) {
    if (now < *escalation_.cancelDeadline) return;
    if (age < kStallAfter || (escalation_.hardKillIssued && escalation_.hardKilledGen == gen)) {
      escalation_.cancelDeadline.reset();
      return;
    }
    // Recorded before the lock is released, so a later tick finds the kill already issued for this
    // generation. The lock must go first because doKill takes mu_ itself.
    escalation_.hardKillIssued = true;
    escalation_.hardKilledGen = gen;
    escalation_.cancelDeadline.reset();
    const std::string line = diagLineLocked("watchdog_hard_kill", now);
    lock.unlock();
    killCalls.fetch_add(1);
    doDump("watchdog_hard_kill");
    logLine(line);
    sync();
    doKill();
    return;
  }
  // The stall check.
  if (age < kStallAfter) return;
  if (escalation_.hardKillIssued && escalation_.hardKilledGen == gen) return;
  // This turn was already escalated. Without the check, each tick of a lasting stall would dump
  // again and push the deadline back.
  if (phase_ == phaseRunning && escalation_.generation == gen && gen != 0) return;
  if (phase_ == phaseBooting && escalation_.hardKillIssued) return;
  const std::string line = diagLineLocked("watchdog_stall", now);
  if (phase_ == phaseRunning) {
    escalation_.generation = gen;
    escalation_.cancelDeadline = now + kKillCheckAfter;
    std::function<void()> cancel;
    if (cancelFn_ && escalation_.cancelIssued != gen) {
      // Marked under the lock and called only after the dump, so the stacks show the turn as it
      // hung, before the cancel changes anything.
      escalation_.cancelIssued = gen;
      cancel = cancelFn_;
    }
    std::function<std::string()> status = statusFn_;
    lock.unlock();
    dumpCalls.fetch_add(1);
    doDump("watchdog_stall");
    logLine(line);
    if (status) {
      if (std::string s = status(); !s.empty()) logLine("controller_status " + s);
    }
    sync();
    if (cancel) cancelCurrentGeneration(gen, cancel);
    return;
  }
  // Booting: the interface never delivered its first message.
  escalation_.hardKillIssued = true;
  escalation_.hardKilledGen = gen;
  lock.unlock();
  dumpCalls.fetch_add(1);
  killCalls.fetch_add(1);
  doDump("watchdog_boot_stall");
  logLine(line);
  sync();
  doKill();
}

// Checks again that the stalled turn is still the current one: if generation 5 stalls and 6 starts
// during the dump, 6 is not cancelled. mu_ stays held through the call so no new turn can slip in,
// which means the callback must not call the Note methods on this thread.
void tuiDiagnostics::cancelCurrentGeneration(uint64_t gen, const std::function<void()>& cancel) {
  if (!cancel) return;
  std::lock_guard lock(mu_);
  if (phase_ != phaseRunning || generation_ != gen || escalation_.cancelIssued != gen) return;
  cancelCalls.fetch_add(1);
  cancel();
}

void tuiDiagnostics::doDump(std::string_view reason) {
  if (dumpFn) {
    dumpFn(reason);
    return;
  }
  const std::string stacks = captureAllThreadStacks();
  writeLine(Sprintf("watchdog_stack_dump reason=%s bytes=%d", reason, stacks.size()));
  writeLine(stacks);
}

// Asks for an orderly shutdown when one is set, with kill as the fallback after the grace period;
// without one it kills at once.
void tuiDiagnostics::doKill() {
  std::function<void()> kill;
  std::function<void(std::shared_ptr<tuiShutdownCompletion>)> shutdown;
  {
    std::lock_guard lock(mu_);
    kill = killFn_;
    shutdown = shutdownFn_;
  }
  if (!shutdown) {
    if (kill) kill();
    return;
  }
  auto completion = std::make_shared<tuiShutdownCompletion>();
  // Kills only if this claim() succeeds, so a completion claimed earlier stops it. The captures
  // are copies and do not include this object, as the detached thread may outlive it.
  auto timer = [completion, kill] {
    if (completion->claim() && kill) kill();
  };
  if (afterFunc) {
    afterFunc(kShutdownGrace, timer);
  } else {
    std::thread([timer] {
      std::this_thread::sleep_for(kShutdownGrace);
      timer();
    }).detach();
  }
  // Called after the timer is armed, so a shutdown that blocks does not hold up the fallback.
  shutdown(completion);
}

}  // namespace tw::cli::chat
