#include "persistentshell/manager.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "gtest/gtest.h"
#include "persistentshell/protocol.h"
#include "testing/temp_home.h"

namespace tw::persistentshell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct ShellCase {
  const char* name;
  sandbox::Shell shell;
};

const ShellCase kShells[] = {
    {"bash", {sandbox::ShellKind::kBash, "/usr/bin/bash"}},
    {"dash", {sandbox::ShellKind::kSh, "/usr/bin/dash"}},
    {"zsh", {sandbox::ShellKind::kZsh, "/usr/bin/zsh"}},
};

Request MakeRequest(const sandbox::Shell& shell, std::string command) {
  Request req;
  req.shell = shell;
  req.argv = InteractiveArgv(shell);
  req.dir = "/";
  req.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8"};
  req.command = std::move(command);
  return req;
}

class ManagerTest : public ::testing::TestWithParam<ShellCase> {
 protected:
  void SetUp() override { mgr_.Retain(); }
  void TearDown() override { mgr_.Release(); }
  Result Run(std::string command, Duration timeout = Duration::zero()) {
    Request req = MakeRequest(GetParam().shell, std::move(command));
    req.timeout = timeout;
    return mgr_.Run(Background(), req);
  }
  Manager mgr_;
};

TEST_P(ManagerTest, StateCarriesOverAndFailuresKeepTheShell) {
  Result cd = Run("cd /usr; V=kept");
  ASSERT_EQ(cd.state, "completed") << cd.err.Message() << cd.output;
  EXPECT_TRUE(cd.exit_code_known);
  EXPECT_TRUE(cd.started);
  Result pwd = Run("pwd; echo \"$V\"");
  EXPECT_EQ(pwd.output, "/usr\nkept\n");

  Result failed = Run("echo out; echo err >&2; (exit 3)");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.failure_phase, "execution");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_TRUE(failed.exit_code_known);
  EXPECT_EQ(failed.err.Message(), "exit status 3");
  EXPECT_EQ(failed.output, "out\nerr\n");
  EXPECT_FALSE(failed.reset);
  EXPECT_EQ(Run("echo $V").output, "kept\n");

  // Quotes, control characters, UTF-8, several lines, a "%" for printf.
  Result odd = Run("printf '%s|' \"it's\" 'tab\there' caf\xC3\xA9 '50%'\necho second line");
  EXPECT_EQ(odd.output, "it's|tab\there|caf\xC3\xA9|50%|second line\n") << odd.err.Message();

  // A command longer than one line is staged through a variable.
  std::string payload;
  for (int i = 0; i < 120; ++i) payload += "w" + std::to_string(i) + "'\" ";
  std::string staged_cmd = "X=" + PosixQuote(payload) + "; printf '%s' \"$X\" | wc -c";
  ASSERT_GT(AnsiCQuote(staged_cmd).size(), 512u);
  Result staged = Run(staged_cmd);
  EXPECT_EQ(staged.state, "completed") << staged.err.Message();
  EXPECT_EQ(std::stoul(staged.output), payload.size()) << staged.output;
  EXPECT_EQ(Run("echo $V").output, "kept\n");

  auto d = mgr_.Diagnostics();
  EXPECT_EQ(d["startupFailed"], 0u);
  EXPECT_EQ(d["reset"], 0u);
  EXPECT_GE(d["started"], 6u);
}

TEST_P(ManagerTest, TimeoutDropsTheShell) {
  ASSERT_EQ(Run("V=before").state, "completed");
  Result slow = Run("echo going; sleep 5", seconds(1));
  EXPECT_EQ(slow.state, "timed_out");
  EXPECT_EQ(slow.failure_phase, "timeout");
  EXPECT_EQ(slow.err.Message(), "command timed out (> 1s)");
  EXPECT_TRUE(slow.timed_out);
  EXPECT_TRUE(slow.reset);
  EXPECT_EQ(slow.output, "going\n");
  Result fresh = Run("echo \"[$V]\"");
  EXPECT_EQ(fresh.output, "[]\n");
  EXPECT_EQ(mgr_.Diagnostics()["timedOut"], 1u);
  EXPECT_EQ(mgr_.Diagnostics()["completionMissing"], 1u);
}

TEST_P(ManagerTest, ExitingShellIsADeadShell) {
  Result r = Run("echo bye; exit 4");
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.failure_phase, "execution");
  EXPECT_TRUE(r.shell_died);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(Run("echo again").output, "again\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, ManagerTest, ::testing::ValuesIn(kShells),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManagerLifecycleTest, FingerprintDecidesReuse) {
  Manager mgr;
  mgr.Retain();
  sandbox::Shell bash{sandbox::ShellKind::kBash, "/usr/bin/bash"};
  auto pid = [&](Request req) {
    req.command = "echo $$";
    Result r = mgr.Run(Background(), req);
    EXPECT_EQ(r.state, "completed") << r.err.Message();
    return r.output;
  };
  Request base = MakeRequest(bash, "");
  std::string first = pid(base);
  Request other_path = base;
  other_path.shell.path = "bash";  // the path field alone does not count
  other_path.timeout = seconds(30);
  EXPECT_EQ(pid(other_path), first);
  Request other_dir = base;
  other_dir.dir = "/usr";
  std::string second = pid(other_dir);
  EXPECT_NE(second, first);
  Request other_env = other_dir;
  other_env.env.push_back("X=1");
  EXPECT_NE(pid(other_env), second);
  EXPECT_NE(Fingerprint(base), Fingerprint(other_dir));
  EXPECT_EQ(Fingerprint(base).size(), 64u);
  mgr.Release();
  EXPECT_TRUE(mgr.Sealed());
  Result closed = mgr.Run(Background(), base);
  EXPECT_EQ(closed.state, "failed");
  EXPECT_EQ(closed.failure_phase, "launch");
  EXPECT_EQ(closed.err.Message(), "persistent shell unavailable: manager closed");
  EXPECT_TRUE(Is(closed.err, kErrUnavailable));
  mgr.Close();
  mgr.Retain();
  EXPECT_TRUE(mgr.Sealed());
  EXPECT_EQ(mgr.Run(Background(), base).failure_phase, "launch");
}

TEST(ManagerLifecycleTest, CancellationWinsOverTimeout) {
  Manager mgr;
  mgr.Retain();
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel comes from the progress writer, as soon as "started" is shown.
  Request req = MakeRequest({sandbox::ShellKind::kBash, ""}, "echo started; printf '%0200d\\n' 0; sleep 20");
  req.timeout = seconds(30);
  auto progress = shellrun::NewProgressWriter([cancel = cancel](std::string_view s) {
    if (s.find("started") != std::string_view::npos) cancel();
  });
  req.progress = progress.get();
  Result r = mgr.Run(ctx, req);
  EXPECT_EQ(r.state, "cancelled");
  EXPECT_EQ(r.failure_phase, "cancellation");
  EXPECT_TRUE(r.canceled);
  EXPECT_TRUE(r.reset);
  EXPECT_TRUE(Is(r.err, kErrCanceled));
  // What had come when the cancel landed: "started" and as much of the
  // padding as the shell had written by then (it may come in a later read).
  const std::string full = "started\n" + std::string(200, '0') + "\n";
  EXPECT_TRUE(r.output.size() >= 8 && full.starts_with(r.output)) << r.output;
  mgr.Release();
}

TEST(ManagerLifecycleTest, StartupFailureIsCached) {
  FakeClock clock;
  Manager mgr(clock);
  mgr.Retain();
  Request req = MakeRequest({sandbox::ShellKind::kSh, "/bin/sh"}, "true");
  req.argv = {"sh", "-c", "echo booting; exit 1"};
  Result first = mgr.Run(Background(), req);
  EXPECT_EQ(first.state, "failed");
  EXPECT_EQ(first.failure_phase, "launch");
  const StartupError* startup = As<StartupError>(first.err);
  ASSERT_NE(startup, nullptr) << first.err.Message();
  EXPECT_NE(startup->output.find("booting"), std::string::npos);
  EXPECT_EQ(first.output, startup->output);
  EXPECT_EQ(first.err.Message().rfind("persistent shell startup failed; requested command was not run: ", 0), 0u);

  clock.Advance(std::chrono::seconds(29));
  Result cached = mgr.Run(Background(), req);
  EXPECT_TRUE(cached.err.SameAs(first.err));
  clock.Advance(std::chrono::seconds(1));  // expired: tried again
  Result expired = mgr.Run(Background(), req);
  EXPECT_FALSE(expired.err.SameAs(first.err));
  mgr.Rotate();  // forgets the failure at once
  Result again = mgr.Run(Background(), req);
  EXPECT_FALSE(again.err.SameAs(expired.err));
  EXPECT_NE(As<StartupError>(again.err), nullptr);
  EXPECT_EQ(mgr.Diagnostics()["startupFailed"], 4u);

  // A program that cannot start is no StartupError and is not cached.
  Request missing = req;
  missing.argv = {"/nonexistent/shell"};
  Result m1 = mgr.Run(Background(), missing);
  EXPECT_EQ(As<StartupError>(m1.err), nullptr);
  EXPECT_EQ(m1.failure_phase, "launch");
  mgr.Release();
}

TEST(ManagerLifecycleTest, ShellThatNeverGetsReady) {
  Manager mgr;
  mgr.Retain();
  Request req = MakeRequest({sandbox::ShellKind::kSh, "/bin/sh"}, "true");
  req.argv = {"sh", "-c", "echo silent; exec cat >/dev/null"};
  auto start = std::chrono::steady_clock::now();
  Result first = mgr.Run(Background(), req);
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(10));
  ASSERT_NE(As<StartupError>(first.err), nullptr);
  EXPECT_TRUE(Is(first.err, kErrDeadlineExceeded));
  EXPECT_NE(As<StartupError>(first.err)->output.find("silent"), std::string::npos);
  // The remembered failure comes back at once: no second shell is started.
  EXPECT_TRUE(mgr.Run(Background(), req).err.SameAs(first.err));
  mgr.Release();
}

TEST(ManagerLifecycleTest, ContextAndMissingManager) {
  Result r = RunOn(nullptr, Background(), Request{});
  EXPECT_EQ(r.err.Message(), "persistent shell unavailable: manager is nil");
  EXPECT_EQ(r.failure_phase, "launch");
  auto m = New();
  EXPECT_EQ(FromContext(Background()), nullptr);
  EXPECT_EQ(FromContext(WithManager(Background(), m)), m);
  EXPECT_EQ(FromContext(WithManager(Background(), nullptr)), nullptr);
  EXPECT_EQ(OrNew(m), m);
  EXPECT_NE(OrNew(nullptr), nullptr);
}

TEST(InteractiveArgvTest, Kinds) {
  using K = sandbox::ShellKind;
  EXPECT_EQ(InteractiveArgvForOS(K::kBash, "", "linux"),
            (std::vector<std::string>{"bash", "--noprofile", "--norc", "-i"}));
  EXPECT_EQ(InteractiveArgvForOS(K::kZsh, "/bin/zsh", "darwin"), (std::vector<std::string>{"/bin/zsh", "-f", "-i"}));
  EXPECT_EQ(InteractiveArgvForOS(K::kSh, "", "windows"), (std::vector<std::string>{"sh"}));
  EXPECT_EQ(InteractiveArgvForOS(static_cast<K>(9), "", "linux")[0], "bash");
  auto ps = InteractiveArgvForOS(K::kPowerShell, "", "linux");
  ASSERT_EQ(ps.size(), 8u);
  EXPECT_EQ(ps[0], "powershell");
  EXPECT_EQ(ps[6], "-EncodedCommand");
}

}  // namespace
}  // namespace tw::persistentshell
