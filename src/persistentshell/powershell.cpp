#include "persistentshell/powershell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "persistentshell/session.h"
#include "proc/group.h"
#include "shellrun/foreground.h"

namespace tw::persistentshell {

namespace {

constexpr Duration kPowerShellStartTimeout = std::chrono::seconds(30);

Error ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", "shell control", errno);
    }
    if (r == 0) return Error::New(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return Error();
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "shell control", errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Error();
}

std::string PipeName() {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string random = RandomBytes(26);
  std::string name = "qv-";
  for (char c : random) name += kBase32[static_cast<unsigned char>(c) % 32];
  return name;
}

// The running PowerShell: its control connection, its output pipe and the
// process. As a session's stream it reads the output pipe.
class PowerShellConn : public Conn {
 public:
  PowerShellConn(fileutil::UniqueFd control, fileutil::UniqueFd output, proc::Cmd cmd, ControlDir dir)
      : control_(std::move(control)), output_(std::move(output)), cmd_(std::move(cmd)), dir_(std::move(dir)) {}

  ~PowerShellConn() override {
    (void)Close();
    if (dir_.created) ::rmdir(dir_.path.c_str());
  }

  int control() const { return control_.get(); }
  // Set once, before the session's tasks start.
  void SetControl(fileutil::UniqueFd control) { control_ = std::move(control); }

  tw::Result<std::string> Read(size_t max) override { return output_.Read(max, "shell output"); }
  Error Write(std::string_view) override { return Error::New("use shell control channel"); }

  Error Close() override {
    std::call_once(once_, [&] {
      if (control_.valid()) ::shutdown(control_.get(), SHUT_RDWR);
      proc::KillTree(cmd_);
      output_.Interrupt();
      if (cmd_.started()) (void)cmd_.Wait();
    });
    return Error();
  }

 private:
  fileutil::UniqueFd control_;  // shut down at Close, closed with the object
  InterruptibleFd output_;
  proc::Cmd cmd_;
  ControlDir dir_;
  std::once_flag once_;
};

}  // namespace

class PowerShellProcess {
 public:
  std::shared_ptr<PowerShellConn> conn;
};

// ---------------------------------------------------------------------------
// Frames

tw::Result<ShellFrame> ReadShellFrame(int fd) {
  unsigned char len_bytes[4];
  TW_TRY(ReadFull(fd, reinterpret_cast<char*>(len_bytes), 4));
  uint32_t len = static_cast<uint32_t>(len_bytes[0]) | static_cast<uint32_t>(len_bytes[1]) << 8 |
                 static_cast<uint32_t>(len_bytes[2]) << 16 | static_cast<uint32_t>(len_bytes[3]) << 24;
  if (len == 0 || len > kMaxShellFrame) return Error::New("invalid shell control frame size");
  std::string body(len, '\0');
  TW_TRY(ReadFull(fd, body.data(), len));
  TW_ASSIGN_OR_RETURN(ShellFrame frame, json::Unmarshal<ShellFrame>(body));
  if (frame.version != 1) return Error::New("unsupported shell control protocol");
  return frame;
}

Error WriteShellFrame(int fd, const ShellFrame& frame) {
  TW_ASSIGN_OR_RETURN(std::string body, json::Marshal(frame));
  if (body.size() > kMaxShellFrame) return Error::New("shell command exceeds control frame limit");
  uint32_t len = static_cast<uint32_t>(body.size());
  std::string data;
  data.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) data += static_cast<char>((len >> (8 * i)) & 0xFF);
  data += body;
  return WriteAll(fd, data);
}

// ---------------------------------------------------------------------------
// Scripts

std::string EncodedPowerShell(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  auto put = [&](uint32_t unit) {
    utf16 += static_cast<char>(unit & 0xFF);
    utf16 += static_cast<char>((unit >> 8) & 0xFF);
  };
  while (!script.empty()) {
    DecodedRune r = DecodeRune(script);
    script.remove_prefix(r.size);
    uint32_t cp = r.rune;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return Base64Encode(utf16);
}

std::string PowerShellBootstrapScript() {
  return R"ps($ErrorActionPreference='Continue'
$__qv_utf8=[Text.UTF8Encoding]::new($false)
$OutputEncoding=$__qv_utf8
[Console]::OutputEncoding=$__qv_utf8
$__qv_pipe=[System.IO.Pipes.NamedPipeClientStream]::new('.',$env:TARNWICK_PWSH_PIPE,[System.IO.Pipes.PipeDirection]::InOut)
$__qv_pipe.Connect(10000)
$__qv_reader=[System.IO.BinaryReader]::new($__qv_pipe,$__qv_utf8)
$__qv_writer=[System.IO.BinaryWriter]::new($__qv_pipe,$__qv_utf8)
function __qv_send($frame){
  $bytes=$__qv_utf8.GetBytes(($frame|ConvertTo-Json -Compress))
  $__qv_writer.Write([int32]$bytes.Length)
  $__qv_writer.Write($bytes)
  $__qv_writer.Flush()
}
__qv_send ([ordered]@{version=1;kind='ready';id=''})
while($true){
  $len=$__qv_reader.ReadInt32()
  if($len -le 0 -or $len -gt 4194304){throw 'Invalid control frame size'}
  $body=$__qv_reader.ReadBytes($len)
  if($body.Length -ne $len){throw 'Truncated control frame'}
  $req=$__qv_utf8.GetString($body)|ConvertFrom-Json
  if($req.version -ne 1 -or $req.kind -ne 'run'){throw 'Invalid control request'}
  __qv_send ([ordered]@{version=1;kind='started';id=$req.id})
  [Console]::Out.Write($req.start+"`n")
  $global:LASTEXITCODE=$null
  $__qv_status=1
  try{
    . ([ScriptBlock]::Create($req.command+"`n"+'$__qv_ok=$?;if(-not $__qv_ok -and ($null -eq $global:LASTEXITCODE -or $global:LASTEXITCODE -eq 0)){$__qv_status=1}elseif($null -ne $global:LASTEXITCODE){$__qv_status=$global:LASTEXITCODE}else{$__qv_status=0}')) 2>&1|Out-Default
  }catch{
    $__qv_status=1
    [Console]::Error.WriteLine($_.ToString())
  }
  [Console]::Error.Flush()
  [Console]::Out.Write($req.end+[string]$__qv_status+"`n")
  [Console]::Out.Flush()
  __qv_send ([ordered]@{version=1;kind='completed';id=$req.id;exitCode=[int]$__qv_status})
}
)ps";
}

std::vector<std::string> InteractiveArgvForOS(sandbox::ShellKind kind, std::string_view path, std::string_view goos) {
  std::vector<std::string> argv = {path.empty() ? std::string(sandbox::String(kind)) : std::string(path)};
  bool windows = goos == "windows";
  switch (kind) {
    case sandbox::ShellKind::kPowerShell:
      argv.insert(argv.end(), {"-NoLogo", "-NoProfile", "-NonInteractive", "-OutputFormat", "Text", "-EncodedCommand",
                               EncodedPowerShell(PowerShellBootstrapScript())});
      break;
    case sandbox::ShellKind::kZsh:
      argv.push_back("-f");
      if (!windows) argv.push_back("-i");
      break;
    case sandbox::ShellKind::kSh:
      if (!windows) argv.push_back("-i");
      break;
    default:
      argv.insert(argv.end(), {"--noprofile", "--norc"});
      if (!windows) argv.push_back("-i");
      break;
  }
  return argv;
}

// ---------------------------------------------------------------------------
// The control socket

tw::Result<ControlDir> PrivateControlDir(std::string_view tmpdir) {
  if (!tmpdir.empty()) {
    struct stat st;
    std::string p(tmpdir);
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      return ControlDir{p, false};
    }
  }
  const char* root = std::getenv("TMPDIR");
  std::string tmpl = JoinPath(root != nullptr && *root != '\0' ? root : "/tmp", "tarnwick-pwsh-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("mkdtemp", tmpl, errno);
  return ControlDir{tmpl, true};
}

tw::Result<fileutil::UniqueFd> ListenShellControl(std::string_view dir, std::string_view pipe_name) {
  std::string path = JoinPath(dir, "CoreFxPipe_" + std::string(pipe_name));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errorf("listen %s: socket path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket", "", errno);
  fileutil::UniqueFd sock(fd);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return ErrnoError("bind", path, errno);
  if (::listen(sock.get(), 4) != 0) {
    ::unlink(path.c_str());
    return ErrnoError("listen", path, errno);
  }
  return sock;
}

tw::Result<fileutil::UniqueFd> AcceptShellControl(int listener, int child, MonoTime deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kErrDeadlineExceeded;
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return ErrnoError("poll", "shell control", errno);
    if (r <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return ErrnoError("accept", "shell control", errno);
    }
    fileutil::UniqueFd conn(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    if (cred.uid != ::geteuid()) continue;
    if (cred.pid != child && ::getsid(cred.pid) != child) continue;
    return conn;
  }
}

// ---------------------------------------------------------------------------
// Sessions

tw::Result<std::shared_ptr<Session>> StartPowerShell(const Request& req, const std::string& fp) {
  std::string pipe_name = PipeName();
  std::string tmpdir;
  for (const std::string& e : req.env) {
    if (HasPrefix(e, "TMPDIR=")) tmpdir = e.substr(7);
  }
  TW_ASSIGN_OR_RETURN(ControlDir dir, PrivateControlDir(tmpdir));
  auto drop_dir = [&] {
    if (dir.created) ::rmdir(dir.path.c_str());
  };
  auto listened = ListenShellControl(dir.path, pipe_name);
  if (!listened.ok()) {
    drop_dir();
    return listened.error();
  }
  std::string socket_path = JoinPath(dir.path, "CoreFxPipe_" + pipe_name);
  // The listener and its file go on every way out of this function.
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_socket{socket_path};
  fileutil::UniqueFd listener = std::move(*listened);

  if (req.argv.empty()) {
    drop_dir();
    return Error::New("empty argv");
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    drop_dir();
    return ErrnoError("pipe", "", errno);
  }
  fileutil::UniqueFd out_r(p[0]), out_w(p[1]);
  proc::Cmd cmd = proc::Command(req.argv[0], std::vector<std::string>(req.argv.begin() + 1, req.argv.end()));
  cmd.dir = req.dir;
  std::vector<std::string> env;
  for (const std::string& e : req.env) {
    if (dir.created && HasPrefix(e, "TMPDIR=")) continue;
    env.push_back(e);
  }
  if (dir.created) env.push_back("TMPDIR=" + dir.path);
  env.push_back("TARNWICK_PWSH_PIPE=" + pipe_name);
  cmd.env = std::move(env);
  cmd.stdout_to = proc::OutputSpec::Fd(out_w.get());
  cmd.stderr_to = proc::OutputSpec::Fd(out_w.get());
  auto started = proc::StartTracked(cmd);
  out_w.Reset();
  if (!started.ok()) {
    drop_dir();
    return started.error();
  }
  int child = cmd.process().Pid();
  auto conn = std::make_shared<PowerShellConn>(fileutil::UniqueFd(), std::move(out_r), std::move(cmd), dir);
  MonoTime deadline = std::chrono::steady_clock::now() + kPowerShellStartTimeout;
  auto accepted = AcceptShellControl(listener.get(), child, deadline);
  listener.Reset();
  ::unlink(socket_path.c_str());
  if (!accepted.ok()) {
    (void)conn->Close();
    return accepted.error();
  }
  conn->SetControl(std::move(*accepted));
  int control = conn->control();
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  timeval tv{};
  if (left.count() > 0) {
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  } else {
    tv.tv_usec = 1;
  }
  ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto ready = ReadShellFrame(control);
  if (!ready.ok() || ready->kind != "ready") {
    (void)conn->Close();
    Error cause = ready.ok() ? Error::New("missing ready frame") : ready.error();
    return Errorf("PowerShell handshake failed: %w", cause);
  }
  timeval none{};
  ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  auto session = std::make_shared<Session>(conn, fp, req.shell.kind);
  session->powershell = std::make_shared<PowerShellProcess>(PowerShellProcess{conn});
  session->StartReader();
  return session;
}

Result RunPowerShell(const Context& ctx, Session& s, const Request& req) {
  Result r;
  r.started = true;
  Context run_ctx = ctx;
  std::function<void()> release = [] {};
  if (req.timeout > Duration::zero()) {
    auto [c, cancel] = WithTimeout(ctx, req.timeout);
    run_ctx = c;
    release = cancel;
  }
  std::string id = NewMarkerID() + NewMarkerID();
  std::string start = "QV_PWSH_START_" + id;
  std::string end = "QV_PWSH_END_" + id + ":";
  Capture cap(start, end, shellrun::BoundedOutput(), req.progress);

  // The request and its receipts go over the control connection on a task of
  // their own; the connection is shut down when the session closes.
  std::shared_ptr<PowerShellConn> conn = s.powershell->conn;
  auto receipts = std::make_shared<Channel<tw::Result<ShellFrame>>>(1);
  ShellFrame run{1, "run", id, req.command, start, end, std::nullopt};
  std::thread receipts_task([conn, receipts, run] {
    auto deliver = [&](tw::Result<ShellFrame> f) { receipts->TrySend(std::move(f)); };
    if (Error err = WriteShellFrame(conn->control(), run)) return deliver(err);
    for (const char* want : {"started", "completed"}) {
      auto frame = ReadShellFrame(conn->control());
      if (!frame.ok()) return deliver(frame.error());
      if (frame->kind != want || frame->id != run.id) return deliver(Error::New("unexpected shell command receipt"));
      if (std::string_view(want) == "completed") return deliver(std::move(frame));
    }
  });

  Error err;
  std::optional<int64_t> exit_code;
  bool output_closed = false;
  while (!err && !(cap.done() && exit_code)) {
    Select sel(run_ctx);
    if (!output_closed) {
      sel.Recv(s.pending_read(), [&](tw::Result<ReadChunk> chunk) {
        if (!chunk.ok()) {
          output_closed = true;
          if (!cap.done()) err = Error::New("persistent shell reader closed");
          return;
        }
        cap.Push(chunk->data);
        if (chunk->err && !cap.done()) err = chunk->err;
      });
    }
    if (!exit_code) {
      sel.Recv(*receipts, [&](tw::Result<ShellFrame> frame) {
        if (!frame.ok()) {
          err = frame.error();
        } else if (!frame->exit_code) {
          err = Error::New("missing shell exit status");
        } else {
          exit_code = *frame->exit_code;
        }
      });
    }
    if (Error werr = sel.Wait()) err = werr;
  }
  if (!err && *exit_code != cap.status()) err = Error::New("shell output fence disagrees with completion");
  release();
  if (!exit_code) s.MarkClosed();  // unblocks the receipts task
  receipts_task.join();
  if (!err) {
    r.output = cap.Partial();
    r.exit_code = *exit_code;
    r.exit_code_known = true;
    if (*exit_code == 0) {
      r.state = shellrun::kStateCompleted;
    } else {
      r.state = shellrun::kStateFailed;
      r.failure_phase = shellrun::kPhaseExecution;
      r.err = Errorf("exit status %d", static_cast<long long>(*exit_code));
    }
    return r;
  }
  cap.TrimHeldAtEndMarker();
  r.output = cap.Partial();
  r.shell_died = true;
  r.state = shellrun::kStateFailed;
  r.failure_phase = shellrun::kPhaseExecution;
  r.err = err;
  if (Is(err, kErrCanceled)) {
    r.canceled = true;
    r.state = shellrun::kStateCancelled;
    r.failure_phase = shellrun::kPhaseCancellation;
  } else if (Is(err, kErrDeadlineExceeded)) {
    r.timed_out = true;
    r.state = shellrun::kStateTimedOut;
    r.failure_phase = shellrun::kPhaseTimeout;
  }
  s.MarkClosed();
  return r;
}

TW_JSON_DEFINE(ShellFrame);

}  // namespace tw::persistentshell
