#include "persistentshell/powershell.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "gtest/gtest.h"
#include "persistentshell/manager.h"
#include "proc/command.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

// A stand-in for PowerShell that speaks the control protocol: it connects to
// $TMPDIR/CoreFxPipe_$TARNWICK_PWSH_PIPE, sends "ready", and runs each
// command with sh between the markers. PEER_MODE: "ok", "lie" (reports
// another exit code than it prints), "noready", "exit" (never connects).
TW_TEST_HELPER(PwshPeer) {
  using namespace tw::persistentshell;
  std::string mode = std::getenv("PEER_MODE") ? std::getenv("PEER_MODE") : "ok";
  if (mode == "exit") return 0;
  const char* tmp = std::getenv("TMPDIR");
  const char* pipe = std::getenv("TARNWICK_PWSH_PIPE");
  if (tmp == nullptr || pipe == nullptr) return 2;
  struct stat st;
  if (stat(tmp, &st) != 0 || (st.st_mode & 077) != 0) return 3;  // the directory must be private
  std::string path = std::string(tmp) + "/CoreFxPipe_" + pipe;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
  if (mode == "noready") {
    (void)WriteShellFrame(fd, ShellFrame{1, "started", "", "", "", "", std::nullopt});
    pause();
  }
  if (WriteShellFrame(fd, ShellFrame{1, "ready", "", "", "", "", std::nullopt})) return 5;
  for (;;) {
    auto req = ReadShellFrame(fd);
    if (!req.ok()) return 0;
    if (WriteShellFrame(fd, ShellFrame{1, "started", req->id, "", "", "", std::nullopt})) return 6;
    std::printf("%s\n", req->start.c_str());
    std::fflush(stdout);
    int st_raw = std::system(req->command.c_str());
    int status = WIFEXITED(st_raw) ? WEXITSTATUS(st_raw) : 1;
    std::printf("%s%d\n", req->end.c_str(), status);
    std::fflush(stdout);
    int64_t reported = mode == "lie" ? status + 1 : status;
    if (WriteShellFrame(fd, ShellFrame{1, "completed", req->id, "", "", "", reported})) return 7;
  }
}

namespace tw::persistentshell {
namespace {

std::string Frame(std::string_view body, uint32_t len) {
  std::string data;
  for (int i = 0; i < 4; ++i) data += static_cast<char>((len >> (8 * i)) & 0xFF);
  data += body;
  return data;
}

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    close(a);
    close(b);
  }
};

TEST(ShellFrameTest, RoundTripAndLimits) {
  SocketPair sp;
  ShellFrame run{1, "run", "id1", "echo hi", "S", "E:", std::nullopt};
  ASSERT_FALSE(WriteShellFrame(sp.a, run));
  auto got = ReadShellFrame(sp.b);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, run);
  EXPECT_EQ(*json::Marshal(run), R"({"version":1,"kind":"run","id":"id1","command":"echo hi","start":"S","end":"E:"})");
  EXPECT_EQ(*json::Marshal(ShellFrame{1, "completed", "x", "", "", "", 0}),
            R"({"version":1,"kind":"completed","id":"x","exitCode":0})");

  for (uint32_t len : {0u, 4'194'305u}) {
    std::string data = Frame("", len);
    ASSERT_EQ(write(sp.a, data.data(), data.size()), 4);
    EXPECT_EQ(ReadShellFrame(sp.b).error().Message(), "invalid shell control frame size");
  }
  std::string v2 = R"({"version":2,"kind":"ready","id":""})";
  std::string data = Frame(v2, static_cast<uint32_t>(v2.size()));
  ASSERT_EQ(write(sp.a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(ReadShellFrame(sp.b).error().Message(), "unsupported shell control protocol");

  ShellFrame huge{1, "run", "id", std::string(kMaxShellFrame, 'x'), "", "", std::nullopt};
  EXPECT_EQ(WriteShellFrame(sp.a, huge).Message(), "shell command exceeds control frame limit");

  std::string truncated = Frame("{}", 10);
  ASSERT_EQ(write(sp.a, truncated.data(), truncated.size()), 6);
  shutdown(sp.a, SHUT_WR);
  EXPECT_TRUE(static_cast<bool>(ReadShellFrame(sp.b).error()));
}

TEST(EncodedPowerShellTest, Utf16LittleEndianBase64) {
  EXPECT_EQ(EncodedPowerShell("a"), "YQA=");
  EXPECT_EQ(EncodedPowerShell("\xC3\xA9\xF0\x9F\x98\x80"), "6QA92ADe");  // U+00E9, U+1F600 as a surrogate pair
  EXPECT_FALSE(PowerShellBootstrapScript().empty());
}

TEST(ControlSocketTest, PrivateDirectoryAndPeerCheck) {
  testing::TempHome home;
  std::string mine = JoinPath(home.path(), "private");
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  auto kept = PrivateControlDir(mine);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->path, mine);
  EXPECT_FALSE(kept->created);

  auto fresh = PrivateControlDir("/tmp");  // shared with everyone: not used
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created);
  struct stat st;
  ASSERT_EQ(stat(fresh->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  rmdir(fresh->path.c_str());

  auto listener = ListenShellControl(mine, "qv-TEST");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  auto connect_self = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = JoinPath(mine, "CoreFxPipe_qv-TEST");
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // A peer that is neither the child nor in its session is turned away.
  proc::Cmd other = proc::Command("sleep", {"30"});
  other.new_session = true;
  ASSERT_FALSE(other.Start());
  int intruder = connect_self();
  auto refused = AcceptShellControl(listener->get(), other.process().Pid(),
                                    std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_TRUE(Is(refused.error(), kErrDeadlineExceeded));
  (void)other.process().SignalGroup(SIGKILL);
  (void)other.Wait();
  // This process connecting for itself is accepted.
  int self = connect_self();
  auto accepted =
      AcceptShellControl(listener->get(), getpid(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(accepted.ok());
  close(intruder);
  close(self);
}

Request PeerRequest(std::string mode, std::string command) {
  Request req;
  req.shell = {sandbox::ShellKind::kPowerShell, "/proc/self/exe"};
  req.argv = {"/proc/self/exe"};
  req.env = {"TW_TEST_HELPER=PwshPeer", "PEER_MODE=" + mode, "PATH=/usr/bin:/bin"};
  req.command = std::move(command);
  return req;
}

TEST(PowerShellPeerTest, CommandsReceiptsAndMarkers) {
  Manager mgr;
  mgr.Retain();
  Result ok = mgr.Run(Background(), PeerRequest("ok", "echo hello; echo err >&2"));
  ASSERT_EQ(ok.state, "completed") << ok.err.Message() << ok.output;
  EXPECT_EQ(ok.output, "hello\nerr\n");
  EXPECT_TRUE(ok.exit_code_known);

  Result failed = mgr.Run(Background(), PeerRequest("ok", "echo x; exit 3"));
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.failure_phase, "execution");
  EXPECT_EQ(failed.err.Message(), "exit status 3");
  EXPECT_FALSE(failed.reset);

  Result slow = mgr.Run(Background(), [] {
    Request r = PeerRequest("ok", "echo going; sleep 5");
    r.timeout = std::chrono::seconds(1);
    return r;
  }());
  EXPECT_EQ(slow.state, "timed_out");
  EXPECT_EQ(slow.failure_phase, "timeout");
  EXPECT_TRUE(slow.timed_out);
  EXPECT_TRUE(slow.shell_died);
  EXPECT_TRUE(slow.reset);
  EXPECT_TRUE(Is(slow.err, kErrDeadlineExceeded));
  EXPECT_EQ(slow.output, "going\n");

  Result after = mgr.Run(Background(), PeerRequest("ok", "echo again"));
  EXPECT_EQ(after.output, "again\n");
  mgr.Release();
}

TEST(PowerShellPeerTest, ReceiptThatDisagreesWithTheMarker) {
  Manager mgr;
  mgr.Retain();
  Result r = mgr.Run(Background(), PeerRequest("lie", "echo x; exit 2"));
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.err.Message(), "shell output fence disagrees with completion");
  EXPECT_TRUE(r.shell_died);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(r.output, "x\n");
  mgr.Release();
}

TEST(PowerShellPeerTest, HandshakeFailures) {
  Manager mgr;
  mgr.Retain();
  Result noready = mgr.Run(Background(), PeerRequest("noready", "true"));
  EXPECT_EQ(noready.failure_phase, "launch");
  EXPECT_EQ(noready.err.Message(), "PowerShell handshake failed: missing ready frame");
  EXPECT_EQ(As<StartupError>(noready.err), nullptr);

  // Never connects: the start gives up after 30 seconds.
  Result gone = mgr.Run(Background(), PeerRequest("exit", "true"));
  EXPECT_EQ(gone.failure_phase, "launch");
  EXPECT_TRUE(Is(gone.err, kErrDeadlineExceeded)) << gone.err.Message();
  mgr.Release();
}

TEST(PowerShellRealTest, RunsWhenInstalled) {
  auto pwsh = proc::LookPath("pwsh");
  if (!pwsh.ok()) GTEST_SKIP() << "pwsh is not installed";
  Manager mgr;
  mgr.Retain();
  Request req;
  req.shell = {sandbox::ShellKind::kPowerShell, *pwsh};
  req.argv = InteractiveArgv(req.shell);
  req.env = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
  req.command = "Set-Location /usr; Write-Output (Get-Location).Path";
  Result r = mgr.Run(Background(), req);
  EXPECT_EQ(r.state, "completed") << r.err.Message();
  EXPECT_EQ(r.output, "/usr\n");
  mgr.Release();
}

}  // namespace
}  // namespace tw::persistentshell
