#include "tui/program.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "proc/command.h"
#include "tui/restore.h"

namespace tw::tui {
namespace {

// The signal thread's pipe; the handler only writes the signal's number.
std::atomic<int> g_sig_write{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = g_sig_write.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

constexpr int kHandled[] = {SIGWINCH, SIGTSTP, SIGCONT, SIGTERM, SIGHUP, SIGINT};

// Internal messages of the program itself.
struct ContinuedMsg {};
struct EscExpireMsg {};

// Whether our process group is orphaned: then the kernel drops a SIGTSTP
// whose action is to stop, and only SIGSTOP stops us.
bool orphanedGroup() {
  pid_t parent = getppid();
  pid_t ppg = getpgid(parent);
  return !(ppg != getpgrp() && getsid(parent) == getsid(0));
}

}  // namespace

Program::Program(Model& model, ProgramOptions options)
    : model_(model),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
      term_(opts_.in_fd, opts_.out_fd) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  renderer_.SetSync(opts_.sync_output);
  // Lines that arrive in one read are a paste, also from a terminal that
  // does not bracket pastes.
  decoder_.SetBurstPaste(true);
}

Program::~Program() {
  EndEarlyInput();
  StopEverything();
  // Shown but never run: the terminal goes back as Run would give it.
  if (taken_ && !done_.load()) {
    renderer_.Finish(out_);
    Flush();
    term_.Release();
  }
}

void Program::Send(Msg msg) {
  if (!msg.has_value()) return;
  std::lock_guard lock(mu_);
  if (!accepting_) return;
  queue_.push_back(std::move(msg));
  wakeLocked();
}

void Program::wakeLocked() {
  if (waiting_) {
    // One signal per wait: the update thread clears the flag as it wakes.
    waiting_ = false;
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  cv_.notify_all();
}

void Program::NotifyResize() {
  int w, h;
  term_.Size(&w, &h);
  Send(WindowSizeMsg{w, h});
}

size_t Program::pending_timers() const {
  std::lock_guard lock(timer_mu_);
  return timers_.size();
}

// ---- commands -------------------------------------------------------------

void Program::Submit(std::function<void()> task) {
  std::lock_guard lock(pool_mu_);
  if (pool_stop_) return;
  running_.fetch_add(1);
  tasks_.push_back(std::move(task));
  // A worker woken for an earlier task still counts as idle until it takes
  // it: more tasks queued than idle workers need a new worker, else a task
  // submitted right behind one that blocks (an event wait) never runs.
  if (tasks_.size() > static_cast<size_t>(idle_workers_)) {
    workers_.emplace_back([this](std::stop_token st) { WorkerLoop(st); });
  } else {
    pool_cv_.notify_one();
  }
}

void Program::WorkerLoop(std::stop_token) {
  std::unique_lock lock(pool_mu_);
  for (;;) {
    ++idle_workers_;
    pool_cv_.wait(lock, [&] { return pool_stop_ || !tasks_.empty(); });
    --idle_workers_;
    if (tasks_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    running_.fetch_sub(1);
    {
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
    lock.lock();
  }
}

void Program::Dispatch(const Cmd& cmd) {
  if (!cmd) return;
  if (const ImmediateCmd* imm = cmd.target<ImmediateCmd>()) {
    Msg m = imm->msg;
    Handle(m);
    return;
  }
  Submit([this, cmd] {
    Msg m = cmd(ctx_);
    if (!ctx_.Done()) Send(std::move(m));
  });
}

void Program::RunSequence(std::vector<Cmd> cmds) {
  bool all_immediate = true;
  for (const Cmd& c : cmds) all_immediate = all_immediate && c.target<ImmediateCmd>() != nullptr;
  if (all_immediate) {
    for (const Cmd& c : cmds) {
      Msg m = c.target<ImmediateCmd>()->msg;
      Handle(m);
    }
    return;
  }
  // One after another on one pool thread; each message is queued before
  // the next command starts, and the queue keeps their order.
  Submit([this, cmds = std::move(cmds)] {
    std::function<void(const std::vector<Cmd>&)> run = [&](const std::vector<Cmd>& list) {
      for (const Cmd& c : list) {
        if (ctx_.Done()) return;
        Msg m = c(ctx_);
        if (const SequenceMsg* inner = std::any_cast<SequenceMsg>(&m)) {
          run(inner->cmds);
        } else {
          Send(std::move(m));
        }
      }
    };
    run(cmds);
  });
}

// ---- the update thread ----------------------------------------------------

void Program::Handle(Msg& msg) {
  if (!msg.has_value()) return;
  if (std::any_cast<QuitMsg>(&msg)) {
    quitting_ = true;
    return;
  }
  if (auto* b = std::any_cast<BatchMsg>(&msg)) {
    for (const Cmd& c : b->cmds) Dispatch(c);
    return;
  }
  if (auto* s = std::any_cast<SequenceMsg>(&msg)) {
    RunSequence(std::move(s->cmds));
    return;
  }
  if (std::any_cast<SuspendMsg>(&msg)) {
    DoSuspend();
    return;
  }
  if (std::any_cast<ClearScreenMsg>(&msg)) {
    renderer_.Invalidate();
    return;
  }
  if (auto* w = std::any_cast<RawWriteMsg>(&msg)) {
    out_ += w->bytes;
    return;
  }
  if (auto* p = std::any_cast<PrintlnMsg>(&msg)) {
    // What the model shows now goes below what is printed.
    renderer_.PrintAbove(p->text, out_);
    return;
  }
  if (auto* t = std::any_cast<TickRequestMsg>(&msg)) {
    std::lock_guard lock(timer_mu_);
    if (timers_closed_) return;
    uint64_t id = ++next_timer_;
    auto fn = std::move(t->fn);
    timers_[id] = clock_.AfterFunc(t->after, [this, id, fn = std::move(fn)] {
      {
        std::lock_guard l(timer_mu_);
        if (timers_.erase(id) == 0) return;
      }
      Send(fn(clock_.Now()));
    });
    return;
  }
  if (auto* e = std::any_cast<ExecRequestMsg>(&msg)) {
    DoExec(*e);
    return;
  }
  if (std::any_cast<ForceSyncOutputMsg>(&msg)) {
    renderer_.SetSync(true);
    return;
  }
  if (std::any_cast<ContinuedMsg>(&msg)) {
    // Continued by someone else's SIGCONT (after a stop we did not make):
    // whatever ran meanwhile may have changed the settings and the screen.
    termios now{};
    if (tcgetattr(opts_.in_fd, &now) == 0 && (now.c_lflag & (ECHO | ICANON)) != 0) {
      Flush();
      if (Error err = term_.Reenter(); err && !write_err_) write_err_ = err;
      renderer_.ModesReset();
    }
    return;
  }
  if (std::any_cast<EscExpireMsg>(&msg)) return;
  if (auto* m = std::any_cast<ModeReportMsg>(&msg)) {
    if (m->mode == 2026 && m->value >= 1 && m->value <= 3) renderer_.SetSync(true);
  }
  // The keyboard protocol is asked for only from a terminal that answered
  // that it has it.
  if (std::any_cast<KeyboardFlagsMsg>(&msg)) out_ += term_.KeyboardModeAnswered();
  if (std::any_cast<DeviceAttributesMsg>(&msg)) answered_.store(true);
  if (auto* p = std::any_cast<CursorPositionMsg>(&msg)) {
    // The width probe's answers are the program's own.
    if (std::optional<bool> wide = term_.CursorPositionAnswered(p->row, p->col)) renderer_.SetAmbiguousWide(*wide);
    return;
  }
  if (auto* ws = std::any_cast<WindowSizeMsg>(&msg)) renderer_.Resize(ws->width, ws->height);
  Dispatch(model_.Update(msg));
}

void Program::Draw() {
  Frame f = model_.View();
  uint64_t before = out_.size();
  renderer_.Render(f, out_);
  if (out_.size() != before) frames_.fetch_add(1);
}

void Program::Flush() {
  if (out_.empty()) return;
  if (opts_.on_output) opts_.on_output(out_);
  Error err = term_.Write(out_);
  bytes_written_.fetch_add(out_.size());
  if (err && !write_err_) write_err_ = err;
  out_.clear();
}

void Program::DoSuspend() {
  // The terminal is read on this thread only, so nothing reads it while
  // the shell has it.
  renderer_.Finish(out_);
  Flush();
  term_.Release();
  if (opts_.handle_signals) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &dfl, nullptr);
  }
  if (orphanedGroup()) {
    raise(SIGSTOP);
  } else {
    kill(0, SIGTSTP);
  }
  // Here again after SIGCONT.
  if (opts_.handle_signals) {
    struct sigaction sa{};
    sa.sa_handler = &onSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
  }
  if (Error err = term_.Reenter(); err && !write_err_) write_err_ = err;
  renderer_.ModesReset();
  int w, h;
  term_.Size(&w, &h);
  if (w != renderer_.width() || h != renderer_.height()) {
    Msg ws = WindowSizeMsg{w, h};
    Handle(ws);
  }
  Msg resumed = ResumeMsg{};
  Handle(resumed);
}

void Program::DoExec(const ExecRequestMsg& req) {
  // Nothing reads the terminal while the child runs: it is read on this
  // thread only.
  renderer_.Finish(out_);
  Flush();
  term_.Release();
  Error err;
  if (req.argv.empty()) {
    err = Error::New("exec: no program");
  } else {
    // The child shares our process group, which holds the terminal; keys
    // that signal the group (Ctrl+C) are the child's to act on.
    struct sigaction ign{}, old_int{}, old_quit{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    proc::Cmd cmd = proc::Command(req.argv[0], std::vector<std::string>(req.argv.begin() + 1, req.argv.end()));
    if (!req.env.empty()) cmd.env = req.env;
    cmd.stdin_from = proc::InputSpec::Fd(opts_.in_fd);
    cmd.stdout_to = proc::OutputSpec::Fd(opts_.out_fd);
    cmd.stderr_to = proc::OutputSpec::Fd(opts_.out_fd);
    err = cmd.Run();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
  }
  if (Error e = term_.Reenter(); e && !write_err_) write_err_ = e;
  renderer_.ModesReset();
  if (req.done) {
    Msg m = req.done(err);
    if (m.has_value()) Send(std::move(m));
  }
}

// ---- input ----------------------------------------------------------------

void Program::ArmEscTimer() {
  // input_mu_ held.
  auto deadline = decoder_.Deadline();
  if (esc_timer_) {
    esc_timer_->Stop();
    esc_timer_.reset();
  }
  if (!deadline) return;
  Duration d = *deadline - clock_.Monotonic();
  esc_timer_ = clock_.AfterFunc(d, [this] {
    std::vector<Msg> msgs;
    std::lock_guard lock(input_mu_);
    decoder_.Expire(clock_.Monotonic(), msgs);
    esc_timer_.reset();
    holding_.store(decoder_.Holding());
    QueueInput(msgs);
  });
}

void Program::QueueInput(std::vector<Msg>& msgs) {
  if (msgs.empty()) return;
  std::lock_guard lock(mu_);
  if (!accepting_) return;
  for (Msg& m : msgs) queue_.push_back(std::move(m));
  wakeLocked();
}

void Program::ReadInput() {
  if (input_buf_.empty()) input_buf_.resize(1 << 16);
  ssize_t r = read(opts_.in_fd, input_buf_.data(), input_buf_.size());
  if (r < 0) {
    if (errno != EINTR && errno != EAGAIN) {
      input_open_ = false;
      ReleaseHeldInput(true);
    }
    return;
  }
  if (r == 0) {
    input_open_ = false;
    ReleaseHeldInput(true);
    return;
  }
  std::vector<Msg> msgs;
  std::lock_guard lock(input_mu_);
  decoder_.Feed(std::string_view(input_buf_.data(), static_cast<size_t>(r)), clock_.Monotonic(), msgs);
  ArmEscTimer();
  holding_.store(decoder_.Holding());
  held_until_ = std::chrono::steady_clock::now() + opts_.burst_quiet;
  input_reads_.fetch_add(1);
  QueueInput(msgs);
}

void Program::ReleaseHeldInput(bool now) {
  if (!holding_.load()) return;
  if (!now) {
    // Bytes that came meanwhile are read first: they may be more of it.
    pollfd p{opts_.in_fd, POLLIN, 0};
    if (input_open_ && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      return;
    }
  }
  std::vector<Msg> msgs;
  std::lock_guard lock(input_mu_);
  if (!now && std::chrono::steady_clock::now() < held_until_) return;
  decoder_.Release(msgs);
  holding_.store(false);
  QueueInput(msgs);
}

int Program::HeldInputTimeout() {
  if (!holding_.load()) return -1;
  std::lock_guard lock(input_mu_);
  const auto left = held_until_ - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up: a wake-up before the time would only wait again.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void Program::WaitForWork() {
  // Keys already typed are read before the next batch, so they keep their
  // place among the queued messages; with nothing queued the thread sleeps
  // in one poll on the terminal and the wake-up descriptor.
  bool slept = false;
  for (;;) {
    bool queued;
    {
      std::lock_guard lock(mu_);
      queued = !queue_.empty();
      if (queued && slept) return;
      waiting_ = !queued;
      if (!queued) {
        busy_ = false;
        cv_.notify_all();
      }
    }
    pollfd fds[2] = {{input_open_ ? opts_.in_fd : -1, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, queued ? 0 : HeldInputTimeout());
    const int poll_errno = errno;
    const bool readable = n > 0 && (fds[0].revents & POLLIN);
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
      // A key read but not yet queued still counts as work (WaitIdle).
      if (readable) busy_ = true;
    }
    if (n < 0) {
      if (poll_errno == EINTR) continue;
      // No poll: wait for messages alone.
      input_open_ = false;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      return;
    }
    if (n > 0 && fds[1].revents) {
      uint64_t count;
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
    }
    if (readable) {
      ReadInput();
    } else {
      if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) input_open_ = false;
      ReleaseHeldInput(!input_open_);
    }
    if (queued) return;
    slept = true;
  }
}

// ---- signals --------------------------------------------------------------

void Program::SignalLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    unsigned char sig;
    ssize_t r = read(sig_pipe_[0], &sig, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    switch (sig) {
      case 0:
        return;  // the stop byte
      case SIGWINCH:
        NotifyResize();
        break;
      case SIGTSTP:
        Send(SuspendMsg{});
        break;
      case SIGCONT:
        Send(ContinuedMsg{});
        break;
      default:
        if (++terminate_signals_ == 1) {
          Send(opts_.on_terminate ? opts_.on_terminate(sig) : Msg(QuitMsg{}));
        } else {
          // The loop did not end on the first: give the terminal back and
          // end as the signal would.
          RestoreNow();
          signal(sig, SIG_DFL);
          raise(sig);
        }
        break;
    }
  }
}

// ---- run ------------------------------------------------------------------

void Program::StopEverything() {
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  cancel_();
  {
    std::lock_guard lock(timer_mu_);
    timers_closed_ = true;
    for (auto& [id, t] : timers_) t->Stop();
    timers_.clear();
  }
  {
    std::lock_guard lock(input_mu_);
    if (esc_timer_) esc_timer_->Stop();
    esc_timer_.reset();
  }
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(pool_mu_);
    pool_stop_ = true;
    workers.swap(workers_);
  }
  pool_cv_.notify_all();
  for (auto& w : workers) w.join();
  if (signal_thread_.joinable()) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kHandled) sigaction(sig, &dfl, nullptr);
    g_sig_write.store(-1);
    unsigned char stop = 0;
    ssize_t ignored = write(sig_pipe_[1], &stop, 1);
    (void)ignored;
    signal_thread_.join();
  }
  for (int& fd : sig_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

Error Program::TakeTerminal() {
  if (!isatty(opts_.in_fd)) return Error::New("run terminal program: input is not a terminal");
  if (Error err = term_.Enter()) {
    RestoreNow();
    return err;
  }
  taken_ = true;
  term_.Size(&taken_width_, &taken_height_);
  renderer_.Resize(taken_width_, taken_height_);
  if (opts_.handle_signals && pipe2(sig_pipe_, O_CLOEXEC) == 0) {
    g_sig_write.store(sig_pipe_[1]);
    struct sigaction sa{};
    sa.sa_handler = &onSignal;
    sa.sa_flags = SA_RESTART;
    for (int sig : kHandled) sigaction(sig, &sa, nullptr);
    signal_thread_ = std::jthread([this](std::stop_token st) { SignalLoop(st); });
  }
  return Error();
}

Error Program::Show() {
  if (taken_) return Error();
  TW_TRY(TakeTerminal());
  Draw();
  Flush();
  if (opts_.early_input) {
    early_stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (early_stop_fd_ >= 0) early_thread_ = std::thread([this] { EarlyInputLoop(); });
  }
  return Error();
}

void Program::EndEarlyInput() {
  if (early_thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = write(early_stop_fd_, &one, sizeof one);
    (void)ignored;
    early_thread_.join();
  }
  if (early_stop_fd_ >= 0) close(early_stop_fd_);
  early_stop_fd_ = -1;
}

void Program::EarlyInputLoop() {
  // The keys are read as the loop reads them (into the queue, in order);
  // those at its head that the model takes early are updated and drawn at
  // once. Messages sent meanwhile (a resize, a termination) wait for Run.
  std::deque<Msg> batch;
  bool taking = true;
  while (taking && input_open_) {
    pollfd fds[2] = {{opts_.in_fd, POLLIN, 0}, {early_stop_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, HeldInputTimeout());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      ReadInput();
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return;  // Run finds the input closed on its first read
    } else {
      ReleaseHeldInput(false);
    }
    {
      std::lock_guard lock(mu_);
      // The answers to the program's own questions about the keyboard
      // and the device are the program's, whatever the model takes.
      auto own = [](const Msg& m) {
        return std::any_cast<KeyboardFlagsMsg>(&m) != nullptr || std::any_cast<DeviceAttributesMsg>(&m) != nullptr ||
               std::any_cast<CursorPositionMsg>(&m) != nullptr;
      };
      while (!queue_.empty() && (own(queue_.front()) || opts_.early_input(queue_.front()))) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      taking = queue_.empty();
    }
    if (batch.empty()) continue;
    for (Msg& m : batch) Handle(m);
    batch.clear();
    Draw();
    Flush();
  }
}

void Program::DrainAnswers() {
  // The replies to the start-up questions that have not come yet would
  // reach the shell as typed text: they are read (and dropped) first.
  if (answered_.load() || !input_open_) return;
  term_.DrainReplies(kDrainAnswers);
}

Error Program::Run() {
  EndEarlyInput();
  if (!taken_) {
    TW_TRY(TakeTerminal());
  } else {
    // A resize while the shown frame waited has its message queued by the
    // signal thread; a size read here covers a program without one.
    term_.Size(&taken_width_, &taken_height_);
    renderer_.Resize(taken_width_, taken_height_);
  }
  const int w = taken_width_, h = taken_height_;
  {
    std::lock_guard lock(mu_);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  started_.store(true);
  Dispatch(model_.Init());
  {
    Msg ws = WindowSizeMsg{w, h};
    std::lock_guard lock(mu_);
    queue_.push_front(std::move(ws));
  }
  Draw();
  Flush();
  std::deque<Msg> batch;
  while (!quitting_) {
    WaitForWork();
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
      busy_ = true;
    }
    while (!batch.empty() && !quitting_) {
      Msg m = std::move(batch.front());
      batch.pop_front();
      Handle(m);
    }
    batch.clear();
    if (quitting_) break;
    Draw();
    Flush();
  }
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  // The last frame stays; in inline mode the shell goes on below it.
  Draw();
  renderer_.Finish(out_);
  Flush();
  StopEverything();
  DrainAnswers();
  term_.Release();
  done_.store(true);
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }
  return write_err_;
}

bool Program::WaitIdle(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = started_.load() && queue_.empty() && !busy_ && !holding_.load();
    }
    if (idle) {
      pollfd p{opts_.in_fd, POLLIN, 0};
      bool unread = !done_.load() && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
      idle = !unread;
    }
    // Twice in a row, a millisecond apart: a message in flight between
    // the reader's read and its queueing is not missed.
    quiet = idle ? quiet + 1 : 0;
    if (quiet >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace tw::tui
