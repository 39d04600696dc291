#include "persistentshell/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/humanize.h"
#include "base/strings.h"
#include "shellrun/foreground.h"

namespace tw::persistentshell {

const Error kErrShellClosed = Error::Sentinel("persistent shell closed");

namespace {

constexpr size_t kReadSize = 4096;
constexpr Duration kStartupTimeout = std::chrono::seconds(10);
constexpr size_t kStartupTranscript = 16'384;
constexpr size_t kAckWindow = 96;

// dash and other plain sh have no $'...': they get commands through printf.
QuoteStyle StyleFor(sandbox::ShellKind kind) {
  return kind == sandbox::ShellKind::kSh ? QuoteStyle::kPrintf : QuoteStyle::kAnsiC;
}

void KeepLast(std::string& s, size_t n) {
  if (s.size() > n) s.erase(0, s.size() - n);
}

// A shell on a pseudo-terminal.
class PtyConn : public Conn {
 public:
  explicit PtyConn(proc::PtyProcess pty)
      : master_(std::move(pty.master)),
        process_(pty.process),
        // Reaps the shell whenever it ends.
        reaper_([p = process_] { (void)p.Wait(); }) {}

  ~PtyConn() override { (void)Close(); }

  tw::Result<std::string> Read(size_t max) override { return master_.Read(max, "/dev/ptmx"); }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(master_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", "/dev/ptmx", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  Error Close() override {
    std::call_once(once_, [&] {
      (void)process_.SignalGroup(SIGKILL);
      master_.Interrupt();
      if (reaper_.joinable()) reaper_.join();
    });
    return Error();
  }

 private:
  InterruptibleFd master_;
  proc::Process process_;
  std::thread reaper_;
  std::once_flag once_;
};

}  // namespace

Error TimeoutError(Duration timeout) {
  return Errorf("command timed out (> %s)", FormatDuration(timeout));
}

// ---------------------------------------------------------------------------
// InterruptibleFd

InterruptibleFd::InterruptibleFd(fileutil::UniqueFd fd) : fd_(std::move(fd)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_r_ = fileutil::UniqueFd(p[0]);
    wake_w_ = fileutil::UniqueFd(p[1]);
  }
}

tw::Result<std::string> InterruptibleFd::Read(size_t max, std::string_view what) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    int r = ::poll(fds, wake_r_.valid() ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", what, errno);
    }
    if (wake_r_.valid() && fds[1].revents != 0) return kErrShellClosed;
    if (fds[0].revents == 0) continue;
    std::string buf(max, '\0');
    ssize_t n = ::read(fd_.get(), buf.data(), max);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO once the terminal's other side is gone: the end of the stream.
    if (n < 0) return ErrnoError("read", what, errno);
    if (n == 0) return Errorf("read %s: EOF", what);
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

void InterruptibleFd::Interrupt() {
  if (wake_w_.valid()) {
    ssize_t ignored = ::write(wake_w_.get(), "x", 1);
    (void)ignored;
  }
}

// ---------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<Conn> conn, std::string fp, sandbox::ShellKind kind)
    : conn_(std::move(conn)), fp_(std::move(fp)), kind_(kind), pending_read_(std::make_shared<Channel<ReadChunk>>(1)) {
  auto [ctx, cancel] = WithCancel(Background());
  reader_ctx_ = ctx;
  reader_done_ = cancel;
}

Session::~Session() {
  MarkClosed();
}

void Session::StartReader() {
  // The reader holds only what it uses, so it may outlive the session until
  // its blocked read is interrupted by the close.
  reader_ = std::thread([conn = conn_, ch = pending_read_, ctx = reader_ctx_] {
    for (;;) {
      ReadChunk chunk;
      auto got = conn->Read(kReadSize);
      if (got.ok()) {
        chunk.data = std::move(*got);
      } else {
        chunk.err = got.error();
      }
      bool failed = static_cast<bool>(chunk.err);
      if (ch->Send(ctx, std::move(chunk))) break;
      if (failed) break;
    }
    ch->Close();
  });
}

void Session::MarkClosed() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (conn_) {
    reader_done_();
    (void)conn_->Close();
  }
  // The close interrupted the reader's read and send.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool Session::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error Session::Pump(const Context& ctx, const std::function<bool(std::string_view)>& fn) {
  for (;;) {
    std::optional<ReadChunk> chunk;
    bool closed = false;
    Error err = Select(ctx)
                    .Recv(*pending_read_,
                          [&](tw::Result<ReadChunk> r) {
                            if (r.ok()) {
                              chunk = std::move(*r);
                            } else {
                              closed = true;
                            }
                          })
                    .Wait();
    if (err) return err;
    if (closed) return Error::New("persistent shell reader closed");
    if (!chunk->data.empty()) {
      if (fn(san_.Push(chunk->data))) return Error();
    }
    if (chunk->err) {
      san_.DropPending();
      if (san_.TakeCarriedCR() && fn("\n")) return Error();
      return chunk->err;
    }
  }
}

// ---------------------------------------------------------------------------
// POSIX sessions

tw::Result<std::shared_ptr<Session>> StartPOSIXSession(const Request& req, const std::string& fp) {
  if (req.argv.empty()) return Error::New("empty argv");
  proc::PtyOptions opts;
  opts.argv = req.argv;
  opts.dir = req.dir;
  opts.env = req.env;
  opts.rows = 24;
  opts.cols = 80;
  opts.inherit_fd = req.inherit_fd;
  // The shell ends with this process, also when it is killed.
  opts.parent_death_signal = SIGKILL;
  TW_ASSIGN_OR_RETURN(proc::PtyProcess pty, proc::StartPty(opts));
  auto session = std::make_shared<Session>(std::make_shared<PtyConn>(std::move(pty)), fp, req.shell.kind);
  session->StartReader();

  auto [deadline, release] = WithTimeout(Background(), kStartupTimeout);
  if (Error err = session->conn().Write(PosixSetupScript(StyleFor(req.shell.kind)))) {
    release();
    session->MarkClosed();
    return err;
  }
  std::string transcript;
  Error err = session->Pump(deadline, [&](std::string_view text) {
    transcript.append(text);
    KeepLast(transcript, kStartupTranscript);
    return ReadyLine(transcript);
  });
  release();
  if (err) {
    session->MarkClosed();
    return MakeStartupError(ToValidUTF8(transcript, "\xEF\xBF\xBD"), err);
  }
  return session;
}

namespace {

Error WriteCommand(const Context& ctx, Session& s, const std::vector<CommandStage>& stages) {
  for (const CommandStage& stage : stages) {
    if (Error err = ctx.Err()) return err;
    TW_TRY(s.conn().Write(stage.script));
    if (stage.ack.empty()) return Error();
    std::string line = stage.ack + "\n";
    std::string window;
    TW_TRY(s.Pump(ctx, [&](std::string_view text) {
      window.append(text);
      if (window.find(line) != std::string::npos) return true;
      KeepLast(window, kAckWindow);
      return false;
    }));
  }
  return Error();
}

}  // namespace

Result RunPOSIX(const Context& ctx, Session& s, const Request& req) {
  Result r;
  if (s.Closed()) {
    r.shell_died = true;
    r.state = shellrun::kStateFailed;
    r.failure_phase = shellrun::kPhaseLaunch;
    r.err = kErrShellClosed;
    return r;
  }
  Context run_ctx = ctx;
  std::function<void()> release = [] {};
  if (req.timeout > Duration::zero()) {
    auto [c, cancel] = WithTimeout(ctx, req.timeout);
    run_ctx = c;
    release = cancel;
  }
  std::string id = NewMarkerID();
  std::string start = "TARNWICK_START_" + id;
  std::string end = "TARNWICK_END_" + id + ":";
  if (Error err = WriteCommand(run_ctx, s, CommandStages(req.command, start, end, StyleFor(req.shell.kind)))) {
    release();
    s.MarkClosed();
    r.shell_died = true;
    r.timed_out = Is(err, kErrDeadlineExceeded);
    r.canceled = Is(err, kErrCanceled);
    r.state = shellrun::kStateFailed;
    r.failure_phase = shellrun::kPhasePreflight;
    r.err = err;
    return r;
  }
  Capture cap(start, end, shellrun::BoundedOutput(), req.progress);
  Error perr = s.Pump(run_ctx, [&](std::string_view text) {
    cap.Push(text);
    return cap.done();
  });
  if (cap.done()) {
    release();
    r.output = cap.Partial();
    r.exit_code = cap.status();
    r.exit_code_known = true;
    r.started = true;
    if (cap.status() == 0) {
      r.state = shellrun::kStateCompleted;
    } else {
      r.state = shellrun::kStateFailed;
      r.failure_phase = shellrun::kPhaseExecution;
      r.err = Errorf("exit status %d", static_cast<long long>(cap.status()));
    }
    return r;
  }
  r.output = cap.Partial();
  r.started = true;
  s.MarkClosed();
  if (Is(ctx.Err(), kErrCanceled)) {
    r.canceled = true;
    r.state = shellrun::kStateCancelled;
    r.failure_phase = shellrun::kPhaseCancellation;
    r.err = ctx.Err();
  } else if (Is(run_ctx.Err(), kErrDeadlineExceeded)) {
    r.timed_out = true;
    r.state = shellrun::kStateTimedOut;
    r.failure_phase = shellrun::kPhaseTimeout;
    r.err = TimeoutError(req.timeout);
  } else {
    r.shell_died = true;
    r.state = shellrun::kStateFailed;
    r.failure_phase = shellrun::kPhaseExecution;
    r.err = perr ? perr : Error::New("persistent shell exited before command completed");
  }
  release();
  return r;
}

}  // namespace tw::persistentshell
