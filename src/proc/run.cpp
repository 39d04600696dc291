#include "proc/run.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/process_threads.h"

namespace tw::proc {

namespace {

constexpr Duration kDefaultWaitGrace = std::chrono::seconds(1);
constexpr Duration kDefaultRetryInterval = std::chrono::milliseconds(500);
constexpr Duration kDefaultRetryWindow = std::chrono::seconds(5);

// The meeting point of a tracked wait: the child's result (a one-slot
// queue, so the waiter never blocks on a reader that has gone) and the
// events the waiting side reacts to.
struct WaitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;  // guarded by mu
  bool ctx_done = false;        // guarded by mu
  bool grace_over = false;      // guarded by mu
  bool tick = false;            // guarded by mu
  bool window_over = false;     // guarded by mu

  void Set(bool WaitSlot::* flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

void LogGraceExpired(const RunDiagnostics& d) {
  log::Warn("proc: command wait still blocked after cancellation",
            {{"source", d.source},
             {"shell_kind", d.shell_kind},
             {"shell_path", d.shell_path},
             {"command_preview", d.command_preview},
             {"root_pid", d.root_pid},
             {"tracked", d.tracked},
             {"job_object_created", d.job_object_created},
             {"tree_tracker_started", d.tree_tracker_started},
             {"retry_window_ms", static_cast<long long>(d.cancel_retry_window_millis)}});
}

void LogWindowEnded(const RunDiagnostics& d) {
  log::Warn("proc: command cleanup retry window ended", {{"source", d.source},
                                                         {"shell_kind", d.shell_kind},
                                                         {"shell_path", d.shell_path},
                                                         {"command_preview", d.command_preview},
                                                         {"root_pid", d.root_pid},
                                                         {"kill_calls", d.kill_calls},
                                                         {"retry_kill_calls", d.retry_kill_calls}});
}

}  // namespace

Error MakeCanceledWaitError(Error cause, Error wait_err) {
  std::string text = cause ? cause.Message() : wait_err ? wait_err.Message() : "command wait canceled";
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  if (wait_err) causes.push_back(wait_err);
  return Error::Typed(CanceledWaitError{cause, wait_err}, std::move(text), std::move(causes));
}

void TrackedCommand::Kill() {
  Process p;
  {
    std::lock_guard lock(mu_);
    killed_ = true;
    ++diag_.kill_calls;
    job_ = 0;
    p = process_;
  }
  KillTracked(p);
}

void TrackedCommand::StopTracking() {
  std::lock_guard lock(mu_);
  tree_ = false;
}

RunDiagnostics TrackedCommand::Diagnostics() const {
  std::lock_guard lock(mu_);
  return diag_;
}

RunDiagnostics DiagnosticsOf(const std::shared_ptr<TrackedCommand>& tracked) {
  return tracked ? tracked->Diagnostics() : RunDiagnostics{};
}

// The wait of one tracked run (waitForTrackedCommand and its retry loop).
class TrackedRun {
 public:
  static Error Wait(const Context& ctx, const std::shared_ptr<TrackedCommand>& tracked, const RunOptions& opts,
                    Clock& clock) {
    auto slot = std::make_shared<WaitSlot>();
    Process process;
    {
      std::lock_guard lock(tracked->mu_);
      process = tracked->process_;
    }
    std::thread waiter([process, slot] {
      Error e = process.Wait();
      std::lock_guard lock(slot->mu);
      slot->result = std::move(e);
      slot->cv.notify_all();
    });

    auto stop_ctx = ctx.AfterFunc([slot] { slot->Set(&WaitSlot::ctx_done); });
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->result.has_value() || slot->ctx_done; });
      if (slot->result) {
        Error wait_err = *slot->result;
        lock.unlock();
        stop_ctx();
        waiter.join();
        tracked->StopTracking();
        // The command's own cancel hook may have killed the child before our
        // context callback ran: an exit after cancellation is still a
        // cancelled wait.
        if (ctx.Err()) return MakeCanceledWaitError(ctx.Cause(), wait_err);
        return wait_err;
      }
    }
    stop_ctx();

    tracked->Kill();
    auto grace = clock.AfterFunc(opts.wait_grace, [slot] { slot->Set(&WaitSlot::grace_over); });
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->result.has_value() || slot->grace_over; });
      if (slot->result) {
        Error wait_err = *slot->result;
        lock.unlock();
        grace->Stop();
        waiter.join();
        tracked->StopTracking();
        return MakeCanceledWaitError(ctx.Cause(), wait_err);
      }
    }

    RunDiagnostics diag;
    {
      std::lock_guard lock(tracked->mu_);
      tracked->diag_.cancel_wait_grace_expired = true;
      tracked->diag_.cancel_retry_window_millis =
          std::chrono::duration_cast<std::chrono::milliseconds>(opts.retry_window).count();
      diag = tracked->diag_;
    }
    LogGraceExpired(diag);
    // The child may never be reaped (a process outside its group can hold
    // its output open): the waiter and the retry loop go on without us.
    AdoptProcessThread(std::move(waiter));
    GoProcessThread([tracked, slot, interval = opts.retry_interval, window = opts.retry_window, &clock] {
      RetryKillUntilWait(tracked, slot, interval, window, clock);
    });
    return ctx.Cause();
  }

 private:
  // retryKillUntilWait: kills again every interval until the child's result
  // arrives or the window ends.
  static void RetryKillUntilWait(const std::shared_ptr<TrackedCommand>& tracked, const std::shared_ptr<WaitSlot>& slot,
                                 Duration interval, Duration window, Clock& clock) {
    auto window_timer = clock.AfterFunc(window, [slot] { slot->Set(&WaitSlot::window_over); });
    auto arm_tick = [&] { return clock.AfterFunc(interval, [slot] { slot->Set(&WaitSlot::tick); }); };
    auto ticker = arm_tick();
    for (;;) {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->result.has_value() || slot->tick || slot->window_over; });
      if (slot->result) break;
      if (slot->window_over) {
        lock.unlock();
        RunDiagnostics diag = tracked->Diagnostics();
        if (diag.cancel_wait_grace_expired) LogWindowEnded(diag);
        break;
      }
      slot->tick = false;
      lock.unlock();
      {
        std::lock_guard tl(tracked->mu_);
        ++tracked->diag_.retry_kill_calls;
      }
      tracked->Kill();
      ticker = arm_tick();
    }
    tracked->StopTracking();
    window_timer->Stop();
    ticker->Stop();
  }
};

std::pair<std::shared_ptr<TrackedCommand>, Error> RunCommand(const Context& ctx, Cmd& cmd, RunOptions opts) {
  if (!opts.use_tracking) {
    SetCancelKillsTree(cmd);
    return {nullptr, cmd.Run()};
  }
  if (opts.wait_grace <= Duration::zero()) opts.wait_grace = kDefaultWaitGrace;
  if (opts.retry_interval <= Duration::zero()) opts.retry_interval = kDefaultRetryInterval;
  if (opts.retry_window <= Duration::zero()) opts.retry_window = kDefaultRetryWindow;
  Clock& clock = opts.clock ? *opts.clock : RealClock();

  RunDiagnostics diag;
  diag.source = opts.source;
  diag.shell_kind = opts.shell_kind;
  diag.shell_path = opts.shell_path;
  diag.command_preview = opts.command_preview;
  auto tracked = std::make_shared<TrackedCommand>(std::move(diag));

  std::weak_ptr<TrackedCommand> weak = tracked;
  cmd.cancel = [weak](const Process&) {
    if (auto t = weak.lock()) t->Kill();
    return Error();
  };

  auto handles = StartTracked(cmd);
  if (!handles.ok()) return {tracked, handles.error()};
  {
    std::lock_guard lock(tracked->mu_);
    tracked->process_ = cmd.process();
    tracked->diag_.root_pid = cmd.process().Pid();
    tracked->diag_.tracked = true;
    tracked->job_ = handles->job;
    tracked->diag_.job_object_created = handles->job != 0;
    // With a job handle a kill requested before this point would be repeated
    // on the job here; there are no job handles on this platform.
  }
  return {tracked, TrackedRun::Wait(ctx, tracked, opts, clock)};
}

}  // namespace tw::proc
