#include "sandbox/wrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/command.h"
#include "sandbox/bwrap.h"
#include "sandbox/profile.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A confining program of the test's own making, named like the real one in
// a directory of its own: each run appends a line to runs.txt beside it,
// then exits with `status` once `release` exists beside it (at once when
// `release` is empty). Each instance has its own path, so no answer the
// process remembers for another program applies to it.
class FakeProgram {
 public:
  FakeProgram(int status, std::string release) {
    // Where a test that can't share the directory learns the program's pid:
    // written before the run is counted, so a test that waits for the run
    // finds the pid too.
    std::string script = "#!/bin/sh\nif [ -n \"$TW_FAKE_PROBE_PIDS\" ]; then echo $$ >> \"$TW_FAKE_PROBE_PIDS\"; fi\n";
    script += "echo run >> '" + dir_.Join("runs.txt") + "'\n";
    if (!release.empty()) {
      release_ = std::move(release);
      script += "while [ ! -e '" + dir_.Join(release_) + "' ]; do sleep 0.01; done\n";
    }
    script += "exit " + std::to_string(status) + "\n";
    dir_.WriteFile(sandboxProgram(), script, 0755);
  }
  std::string Path() const { return dir_.Join(sandboxProgram()); }
  const std::string& Dir() const { return dir_.path(); }
  void Release() const { dir_.WriteFile(release_, ""); }
  int Runs() const {
    if (!std::filesystem::exists(dir_.Join("runs.txt"))) return 0;
    std::string runs = dir_.ReadFile("runs.txt");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

 private:
  tw::testing::TempDir dir_;
  std::string release_;
};

// PATH set to one directory for the life of the object.
class ScopedPath : public tw::testing::ScopedEnv {
 public:
  explicit ScopedPath(const std::string& dir) : ScopedEnv("PATH", dir) {}
};

TEST(UsableSandboxPathTest, ConcurrentCallersShareOneProbeAndItsAnswer) {
  for (int status : {0, 1}) {
    FakeProgram program(status, "go");
    std::vector<std::thread> askers;
    std::vector<int> answers(4, -1);
    for (int i = 0; i < 4; ++i) {
      askers.emplace_back([&, i] { answers[i] = usableSandboxPath(program.Path(), std::chrono::seconds(30)); });
    }
    // The probe waits for the release, so every asker arrives while it runs
    // or after its answer: either way the program runs once.
    while (program.Runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    program.Release();
    for (std::thread& t : askers) t.join();
    EXPECT_THAT(answers, ::testing::Each(status == 0 ? 1 : 0)) << status;
    EXPECT_EQ(usableSandboxPath(program.Path(), std::chrono::seconds(30)), status == 0) << status;
    EXPECT_EQ(program.Runs(), 1) << status;
  }
}

TEST(UsableSandboxPathTest, AProbeThatTimesOutIsAskedAgain) {
  FakeProgram program(0, "go");
  EXPECT_FALSE(usableSandboxPath(program.Path(), std::chrono::milliseconds(200)));
  EXPECT_EQ(program.Runs(), 1);
  program.Release();
  EXPECT_TRUE(usableSandboxPath(program.Path(), std::chrono::seconds(30)));
  EXPECT_EQ(program.Runs(), 2);
}

TEST(StartAvailabilityProbeTest, AvailableTakesTheAnswerOfTheProbeStartedEarly) {
  for (int status : {0, 1}) {
    FakeProgram program(status, "go");
    ScopedPath path(program.Dir());
    StartAvailabilityProbe();
    // Started, not finished: the program waits for its release.
    while (program.Runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StartAvailabilityProbe();  // the same program's probe is running: no second one
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      program.Release();
    });
    EXPECT_EQ(Available(), status == 0) << status;
    release.join();
    EXPECT_EQ(Available(), status == 0) << status;
    StartAvailabilityProbe();  // answered: nothing more runs
    EXPECT_EQ(program.Runs(), 1) << status;
    if (status != 0) {
      // An enforced command is then not confined, which its callers refuse.
      WrappedArgs w = CommandArgs({"/bin/true"}, Confinement{.mode = "enforce"});
      EXPECT_FALSE(w.sandboxed);
      EXPECT_THAT(w.args, ElementsAre("/bin/true"));
    }
  }
}

// A process may end while its background probe runs (a run that fails at
// once, say): the probe's program is killed and its thread done before the
// statics it uses go.
TEST(StartAvailabilityProbeDeathTest, AtExitARunningProbeIsKilledAndAwaited) {
  // Forked where it stands: the child's probe runs this test's program.
  GTEST_FLAG_SET(death_test_style, "fast");
  tw::testing::TempDir shared;
  const std::string pids = shared.Join("pids.txt");
  ::setenv("TW_FAKE_PROBE_PIDS", pids.c_str(), 1);
  {
    // Runs until released, which never comes.
    FakeProgram program(0, "go");
    ScopedPath path(program.Dir());
    EXPECT_EXIT(
        {
          StartAvailabilityProbe();
          while (program.Runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::unsetenv("TW_FAKE_PROBE_PIDS");
  ASSERT_TRUE(std::filesystem::exists(pids));
  std::istringstream in(shared.ReadFile("pids.txt"));
  int runs = 0;
  for (pid_t pid; in >> pid;) {
    ++runs;
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the probe's program " << pid << " outlived the process";
    if (!gone) ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(runs, 1);
}

TEST(StartAvailabilityProbeTest, AYesIsRememberedForLaterProcessesWhileTheHostIsAsItWas) {
  FakeProgram program(0, "");
  ScopedPath path(program.Dir());
  tw::testing::TempDir cache;
  const std::string memo = cache.Join("sandbox-probe");
  StartAvailabilityProbe(cache.path());
  EXPECT_TRUE(Available());
  EXPECT_EQ(program.Runs(), 1);
  ASSERT_TRUE(std::filesystem::exists(memo));
  EXPECT_EQ(cache.ReadFile("sandbox-probe"), sandboxProbeHostKey(program.Path()));

  // A later process (this one, its answers forgotten) takes the yes.
  ForgetAvailability();
  StartAvailabilityProbe(cache.path());
  EXPECT_TRUE(Available());
  EXPECT_EQ(program.Runs(), 1);

  // Another program at the same path is probed again; its no is not
  // remembered, so each later process probes it.
  const std::string remembered = cache.ReadFile("sandbox-probe");
  std::filesystem::remove(program.Path());
  FakeProgram failing(1, "");
  std::filesystem::copy_file(failing.Path(), program.Path());
  for (int runs : {1, 2}) {
    ForgetAvailability();
    StartAvailabilityProbe(cache.path());
    EXPECT_FALSE(Available());
    EXPECT_EQ(failing.Runs(), runs);
    EXPECT_EQ(cache.ReadFile("sandbox-probe"), remembered);
  }

  // Without a directory, and for a file that holds anything else, the probe runs.
  FakeProgram other(0, "");
  ScopedPath other_path(other.Dir());
  cache.WriteFile("sandbox-probe", remembered);
  ForgetAvailability();
  StartAvailabilityProbe();
  EXPECT_TRUE(Available());
  EXPECT_EQ(other.Runs(), 1);
  EXPECT_EQ(cache.ReadFile("sandbox-probe"), remembered);
  ForgetAvailability();
  StartAvailabilityProbe(cache.path());
  EXPECT_TRUE(Available());
  EXPECT_EQ(other.Runs(), 2);
  EXPECT_EQ(cache.ReadFile("sandbox-probe"), sandboxProbeHostKey(other.Path()));
}

TEST(SandboxProbeHostKeyTest, NamesTheProgramAndThisHost) {
  tw::testing::TempDir dir;
  dir.WriteFile("a", "#!/bin/sh\n", 0755);
  dir.WriteFile("b", "#!/bin/sh\n", 0755);
  const std::string a = sandboxProbeHostKey(dir.Join("a"));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(sandboxProbeHostKey(dir.Join("a")), a);
  EXPECT_NE(sandboxProbeHostKey(dir.Join("b")), a);
  EXPECT_EQ(sandboxProbeHostKey(dir.Join("missing")), "");
  for (const char* part :
       {"\nboot ", "\nids ", "\nstatus Seccomp:", "\nns user ", "\nns mnt ", "\n/proc/sys/user/max_user_namespaces "}) {
    EXPECT_THAT(a, ::testing::HasSubstr(part));
  }
  // A change of the file (here its mode) changes the key.
  std::filesystem::permissions(dir.Join("a"), std::filesystem::perms::owner_all);
  EXPECT_NE(sandboxProbeHostKey(dir.Join("a")), a);
}

TEST(StartAvailabilityProbeTest, WithoutTheProgramNothingStarts) {
  tw::testing::TempDir empty;
  ScopedPath path(empty.path());
  StartAvailabilityProbe();
  EXPECT_FALSE(Available());
}

TEST(WrapTest, OnlyTheExactEnforceModeWraps) {
  Shell sh{ShellKind::kSh, "/bin/sh"};
  for (const char* mode : {"Enforce", " enforce", "off", ""}) {
    WrappedArgs w = Command(sh, "echo hi", Confinement{.mode = mode});
    EXPECT_FALSE(w.sandboxed) << mode;
    EXPECT_THAT(w.args, ElementsAre("/bin/sh", "-c", "echo hi")) << mode;
  }
}

TEST(WrapTest, PrepareArgsWithoutASessionDirectory) {
  PreparedLaunch p = PrepareArgs({"/bin/true"}, "", Confinement{.mode = "off", .session_temp = "/confinement/own"});
  EXPECT_THAT(p.args, ElementsAre("/bin/true"));
  EXPECT_FALSE(p.sandboxed);
  EXPECT_EQ(p.session_temp, "");
  EXPECT_THAT(p.env, IsEmpty());
  EXPECT_EQ(withSessionTemp(Confinement{.session_temp = "/confinement/own"}, "").session_temp, "/confinement/own");
}

TEST(WrapTest, WrappedVectorEndsWithTheCommand) {
  if (!Available()) GTEST_SKIP() << "bwrap cannot create user namespaces on this machine";
  tw::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("w"));
  std::filesystem::create_directories(dir.Join("s"));
  Confinement confinement{.mode = "enforce", .write_roots = {dir.Join("w")}, .network = true, .minimal_writes = true};
  PreparedLaunch p = PrepareArgs({"/bin/sh", "-c", "echo x > \"$TMPDIR/f\""}, dir.Join("s"), confinement);
  ASSERT_TRUE(p.sandboxed);
  std::vector<std::string> want = *bwrapArgs(planConfinement(withSessionTemp(confinement, dir.Join("s"))), "3");
  want.insert(want.end(), {"/bin/sh", "-c", "echo x > \"$TMPDIR/f\""});
  // With the network on, behind the forwarder's step.
  want.insert(want.begin(), {sandboxNetProgram(), kNetworkForwarder, "--"});
  EXPECT_EQ(p.args, want);
  EXPECT_THAT(want, ::testing::Contains(dir.Join("s")));
  ASSERT_EQ(p.env.size(), 7u);
  EXPECT_EQ(p.env[0], "TMPDIR=" + dir.Join("s"));
  EXPECT_EQ(p.session_temp, dir.Join("s"));

  // The session directory is writable for the confined command.
  std::vector<std::string> rest(p.args.begin() + 1, p.args.end());
  proc::Cmd cmd = proc::Command(p.args[0], rest);
  cmd.inherit_fd = InheritFdNumber(p.inherit_fd);
  cmd.env = p.env;
  Result<std::string> out = cmd.CombinedOutput();
  EXPECT_TRUE(out.ok()) << cmd.Stdout();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("s/f")));
}

TEST(WrapTest, ProtectedSymlinkRefusesToWrap) {
  if (!Available()) GTEST_SKIP() << "bwrap cannot create user namespaces on this machine";
  tw::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("w/real"));
  std::filesystem::create_directory_symlink("real", dir.Join("w/.git"));
  WrappedArgs w = CommandArgs({"/bin/true"}, Confinement{.mode = "enforce", .write_roots = {dir.Join("w")}});
  EXPECT_FALSE(w.sandboxed);
  EXPECT_THAT(w.args, ElementsAre("/bin/true"));
}

}  // namespace
}  // namespace tw::sandbox
