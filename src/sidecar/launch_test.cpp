/*
 * Exercises the launching of one sidecar process, from working out its command and environment
 * through to its exit. The first tests call the pure helpers directly; the StartProcess tests run
 * a fake sidecar that follows a scripted scenario and records its argv, environment and end of
 * input, which the tests read back. Those that watch for leaks take a descriptor baseline first,
 * let the process and its package go out of scope, then poll until the count returns to that
 * baseline.
 */
#include "sidecar/launch.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "proc/orphans.h"
#include "secrets/redact.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace tw::sidecar {
namespace {

int openFds() {
  int n = 0;
  // The iterator holds a descriptor of its own on the directory and counts it too. That adds the
  // same one to each reading, so comparing two readings stays exact.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The descriptors open once the process-wide helpers of child starts (the
// parent-death watcher's socket) exist.
int baselineFds() {
  // Runs once per test binary. Without this throwaway start, the first test to take a baseline
  // would see the helpers' descriptors appear later and take them for a leak.
  static const bool warm = [] {
    testing::FakeSidecarPackage pkg("warm");
    Result<std::unique_ptr<process>> p = startProcess(pkg.package, pkg.installed);
    if (p.ok()) (*p)->close();
    return true;
  }();
  (void)warm;
  return openFds();
}

bool gone(pid_t pid) {
  // Signal 0 only probes for existence. A zombie still answers it, so this turns true only after
  // the process has been reaped, and a permission error counts as still there.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Success and failure share one expected string. The shell check looks at the whole file name,
// ignoring case: Bash is refused with blanks around it, while bash5 and zsh-5.9 pass. The error
// quotes the command untrimmed, as the manifest gave it.
TEST(ResolveRuntimeCommand, ExpandsTheRootAndRefusesShellsAndRelativePaths) {
  struct Case {
    std::string command;
    std::string want;  // the path, or the error
  } cases[] = {
      {"${TARNWICK_PLUGIN_ROOT}/bin/ext", "/opt/plug/bin/ext"},
      {"${TARNWICK_PLUGIN_ROOT}", "/opt/plug"},
      {"/usr/bin/bash5", "/usr/bin/bash5"},
      {"/usr/local/bin/zsh-5.9", "/usr/local/bin/zsh-5.9"},
      {"  /usr/bin/Bash ",
       "runtime command \"  /usr/bin/Bash \" is a shell; the runtime contract is exec form (the command is the "
       "extension executable, args are its argv)"},
      {"bin/ext",
       "runtime command \"bin/ext\" is not an absolute path after expansion (use ${TARNWICK_PLUGIN_ROOT} to address "
       "the installed package)"},
      {"   ", "runtime command is empty after expansion"},
  };
  for (const Case& c : cases) {
    pluginpkg::RuntimeSpec rt;
    rt.command = c.command;
    Result<std::string> got = resolveRuntimeCommand(rt, "/opt/plug");
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.command;
  }
}

TEST(RuntimeEnv, ManifestOverHostAndPluginVariablesOverBoth) {
  testing::ScopedEnv host("SIDECAR_TEST_HOST", "host");
  testing::ScopedEnv cred("SIDECAR_TEST_PROVIDER_KEY", "sk-secret");
  secrets::RegisterCredentialEnvKeys({"SIDECAR_TEST_PROVIDER_KEY"});
  pluginpkg::Package pkg;
  pkg.root = "/opt/plug";
  pkg.manifest.version = " 1.2.0 ";
  pluginpkg::RuntimeSpec rt;
  rt.env = {{"SIDECAR_TEST_HOST", "manifest"}, {"TARNWICK_PLUGIN_ROOT", "/elsewhere"}};
  pluginpkg::InstalledPlugin installed;
  installed.name = "acme";
  // A blank installed version makes the manifest's version count, trimmed from " 1.2.0 " to
  // "1.2.0".
  installed.version = "  ";
  const std::vector<std::string> env = runtimeEnv(rt, pkg, installed);
  auto count = [&](std::string_view prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return HasPrefix(e, prefix); });
  };
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("TARNWICK_PLUGIN_VERSION=1.2.0"));
  EXPECT_TRUE(has("TARNWICK_PLUGIN_NAME=acme"));
  EXPECT_TRUE(has("TARNWICK_PLUGIN_ROOT=/opt/plug"));
  EXPECT_TRUE(has("SIDECAR_TEST_HOST=manifest"));
  // Exactly one entry per name matters because a child that finds duplicates may read either of
  // them. An override must replace the earlier value, not be added after it.
  EXPECT_EQ(count("TARNWICK_PLUGIN_ROOT="), 1);
  EXPECT_EQ(count("SIDECAR_TEST_HOST="), 1);
  // The host's credential variables stay with the host.
  EXPECT_EQ(count("SIDECAR_TEST_PROVIDER_KEY="), 0);
}

TEST(StartupFailure, MessageFormAndFirstStageWins) {
  EXPECT_EQ(formatElapsed(std::chrono::microseconds(850)), "850µs");
  // 1234500 µs is 1.2345 s, which rounds to milliseconds as 1.235s. Below, 125250 ms splits into 2
  // minutes and 5.25 s, with the trailing zero dropped.
  EXPECT_EQ(formatElapsed(std::chrono::microseconds(1234500)), "1.235s");
  EXPECT_EQ(formatElapsed(Duration::zero()), "0s");
  EXPECT_EQ(formatElapsed(std::chrono::milliseconds(125250)), "2m5.25s");

  const MonoTime start = std::chrono::steady_clock::now();
  // A null cause gives a null error, so a caller can pass a result through without checking it
  // first.
  EXPECT_FALSE(newStartupFailure("spawn", start, "", Error()));
  Error cause = Error::New("boom");
  Error f = newStartupFailure(" spawn ", start, "  line one\n", cause);
  ASSERT_NE(As<startupFailure>(f), nullptr);
  EXPECT_TRUE(HasPrefix(f.Message(), "extension sidecar startup spawn failed after ")) << f.Message();
  EXPECT_TRUE(HasSuffix(f.Message(), ": boom; stderr: line one")) << f.Message();
  EXPECT_TRUE(Is(f, cause));
  // The cause already holds a startupFailure below the "outer" wrap, so the stage where the start
  // first broke, "spawn", is kept over "handshake".
  Error again = newStartupFailure("handshake", start, "", f.Wrap("outer"));
  EXPECT_EQ(As<startupFailure>(again)->stage, "spawn");
}

// With a limit of 4, writing "cdef" after "ab" pushes out both older bytes. Write reports the full
// length it was given, not what remains stored.
TEST(TailBuffer, KeepsTheNewestBytes) {
  tailBuffer t(4);
  EXPECT_EQ(t.Write("ab"), 2u);
  EXPECT_EQ(t.Write("cdef"), 4u);
  EXPECT_EQ(t.String(), "cdef");
}

TEST(StartProcess, ArgumentsStayUnexpandedAndStderrKeepsItsTail) {
  const int fds = baselineFds();
  {
    testing::FakeSidecarPackage pkg("acme");
    pkg.Runtime().args = {"--root=${TARNWICK_PLUGIN_ROOT}", "x"};
    pkg.installed.version = "";
    pkg.package.manifest.version = " 1.2.0 ";
    pkg.Scenario({{"stderrBytes", 20000}, {"exitAtStart", 3}});
    Result<std::unique_ptr<process>> p = startProcess(pkg.package, pkg.installed);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    (*p)->wait();
    // Read after wait(), when the child has ended, so its start record is complete and needs no
    // polling.
    nlohmann::json start = pkg.Start();
    ASSERT_TRUE(start.is_object());
    EXPECT_EQ(start["argv"], nlohmann::json({pkg.root + "/bin/ext", "--root=${TARNWICK_PLUGIN_ROOT}", "x"}));
    std::vector<std::string> env = start["env"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(env.begin(), env.end(), "TARNWICK_PLUGIN_VERSION=1.2.0"), env.end());
    std::string want;
    // The child writes 20000 bytes of a repeating alphabet and the last 16384 are kept. The
    // expected text therefore starts at byte 3616, and 3616 % 26 = 2 makes its first letter 'c'.
    for (int i = 20000 - 16384; i < 20000; ++i) want.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ((*p)->Stderr(), want);
  }
  EXPECT_TRUE(testing::Eventually([&] { return openFds() == fds; }));
}

TEST(StartProcess, FailuresNameTheirStage) {
  testing::FakeSidecarPackage pkg("acme");
  pluginpkg::Package none = pkg.package;
  none.manifest.runtime.reset();
  Result<std::unique_ptr<process>> p = startProcess(none, pkg.installed);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "plugin \"acme\" declares no runtime");
  // A missing runtime is an error in the request, reported before any startup stage begins, so it
  // carries no stage.
  EXPECT_EQ(As<startupFailure>(p.error()), nullptr);

  pkg.Runtime().command = "bin/ext";
  p = startProcess(pkg.package, pkg.installed);
  ASSERT_FALSE(p.ok());
  ASSERT_NE(As<startupFailure>(p.error()), nullptr);
  EXPECT_EQ(As<startupFailure>(p.error())->stage, "resolve");

  pkg.Runtime().command = "${TARNWICK_PLUGIN_ROOT}/bin/missing";
  p = startProcess(pkg.package, pkg.installed);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(HasPrefix(p.error().Message(), "extension sidecar startup spawn failed after ")) << p.error().Message();
}

TEST(StartProcess, ChildIgnoringEndOfInputIsKilledWithItsGroup) {
  // Built before the baseline is taken, so that whatever descriptors it holds are part of the
  // count.
  proc::OrphanReaper reaper;
  const int fds = baselineFds();
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    testing::FakeSidecarPackage pkg("acme");
    pkg.Scenario({{"ignoreEof", true}, {"grandchild", true}});
    Result<std::unique_ptr<process>> p = startProcess(pkg.package, pkg.installed);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // The start record carries the grandchild's pid, so it must have been written before the pid
    // is read.
    ASSERT_TRUE(testing::Eventually([&] { return pkg.Start().is_object(); }));
    pid = (*p)->Pid();
    grandchild = pkg.Start()["grandchild"].get<pid_t>();
    ASSERT_GT(grandchild, 0);
    const auto before = std::chrono::steady_clock::now();
    (*p)->close();
    // close() first gives the child kExitBudget to leave by itself. A shorter time would mean that
    // the kill came before the grace period was over.
    EXPECT_GE(std::chrono::steady_clock::now() - before, kExitBudget);
    EXPECT_TRUE((*p)->Exited());
    // The sidecar saw its input end and stayed.
    EXPECT_TRUE(testing::Eventually([&] {
      for (const nlohmann::json& e : pkg.Log()) {
        if (e.contains("eof")) return true;
      }
      return false;
    }));
  }
  EXPECT_TRUE(gone(pid));
  // Once its parent is dead, the grandchild is no child of the launched process object any more.
  // The reaper has to collect it, or it would stay a zombie and gone() would never hold.
  EXPECT_TRUE(testing::Eventually([&] {
    reaper.ReapExited();
    return gone(grandchild);
  }));
  EXPECT_TRUE(testing::Eventually([&] { return openFds() == fds; }));
}

TEST(StartProcess, ChildEndingWithItsInputIsReapedWithoutAKill) {
  testing::FakeSidecarPackage pkg("acme");
  Result<std::unique_ptr<process>> p = startProcess(pkg.package, pkg.installed);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  (*p)->close();
  EXPECT_TRUE((*p)->Exited());
  bool saw_eof = false;
  // The record of end of input shows that the child acted on its closed input before it ended.
  for (const nlohmann::json& e : pkg.Log()) saw_eof = saw_eof || e.contains("eof");
  EXPECT_TRUE(saw_eof);
}

}  // namespace
}  // namespace tw::sidecar
