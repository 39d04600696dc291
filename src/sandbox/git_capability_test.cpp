/*
 * Checks git discovery first on a made-up machine and then on the real one. FakeGitMachine
 * supplies the hooks of a ShellSystem from plain maps and sets and notes each path that is probed,
 * so a test can assert which candidates were started as well as which one won. The snapshot test
 * adds a fake clock to show how long one discovery is reused. The last test needs a git on PATH
 * and is skipped without one.
 */
#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "base/json.h"
#include "gtest/gtest.h"
#include "proc/command.h"
#include "sandbox/shell.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

// A machine of the test's own making, recording every git probe.
struct FakeGitMachine {
  std::map<std::string, std::string> path_hits;
  std::set<std::string> files;
  std::set<std::string> working;    // probe says yes
  std::set<std::string> refused;    // preflight says no
  std::vector<std::string> probed;  // in order

  // The hooks capture this machine by pointer, so it must outlive the returned system; changes to
  // its sets after this call still take effect.
  ShellSystem System() {
    ShellSystem sys;
    sys.look_path = [this](std::string_view name) -> std::optional<std::string> {
      auto it = path_hits.find(std::string(name));
      if (it == path_hits.end()) return std::nullopt;
      return it->second;
    };
    sys.exists = [this](const std::string& p) { return files.count(p) > 0; };
    sys.git_preflight = [this](const std::string& p) { return refused.count(p) == 0; };
    sys.git_probe = [this](const std::string& p) {
      probed.push_back(p);
      return working.count(p) > 0;
    };
    return sys;
  }
};

// The whole capability is compared as JSON text, so fields that should be absent are checked too:
// an unavailable git shows a reason but neither path nor source.
std::string Row(const ExecutableCapability& cap) {
  return *json::Marshal(cap);
}

TEST(GitCapabilityTest, DiscoveryOrder) {
  {  // PATH's git works: no fixed location is looked at.
    FakeGitMachine m;
    m.path_hits["git"] = "/home/u/bin/git";
    m.working = {"/home/u/bin/git", "/usr/bin/git"};
    m.files = {"/usr/bin/git"};
    EXPECT_EQ(Row(DiscoverGitCapability(m.System())),
              R"({"id":"git","available":true,"path":"/home/u/bin/git","source":"path"})");
    // /usr/bin/git exists and would work too, so its absence from the list shows that the search
    // stopped at the PATH hit.
    EXPECT_EQ(m.probed, std::vector<std::string>{"/home/u/bin/git"});
  }
  {  // PATH's git fails; /usr/local/bin/git works.
    FakeGitMachine m;
    m.path_hits = {{"git", "/opt/bad/git"}, {"git.exe", "/opt/bad/../bad/GIT"}};
    // Two fixed locations would do; /usr/local/bin/git wins because it stands earlier in the list.
    m.files = {"/usr/local/bin/git", "/usr/bin/git"};
    m.working = {"/usr/local/bin/git", "/usr/bin/git"};
    EXPECT_EQ(Row(DiscoverGitCapability(m.System())),
              R"({"id":"git","available":true,"path":"/usr/local/bin/git","source":"standard-path"})");
    // "/opt/bad/../bad/GIT" is "/opt/bad/git" cleaned and lower-cased: tested once.
    EXPECT_EQ(m.probed, std::vector<std::string>({"/opt/bad/git", "/usr/local/bin/git"}));
  }
  {  // A candidate the preflight refuses is never started.
    FakeGitMachine m;
    m.path_hits["git"] = "/usr/bin/git";
    m.files = {"/usr/bin/git"};
    m.working = {"/usr/bin/git"};
    m.refused = {"/usr/bin/git"};
    // /usr/bin/git comes up twice, as the PATH hit and as a fixed location, and the refusal holds
    // for both. The reason is "not-usable" because a candidate was found.
    EXPECT_EQ(Row(DiscoverGitCapability(m.System())), R"({"id":"git","available":false,"reason":"not-usable"})");
    EXPECT_TRUE(m.probed.empty());
  }
  {  // No git anywhere.
    FakeGitMachine m;
    EXPECT_EQ(Row(DiscoverGitCapability(m.System())), R"({"id":"git","available":false,"reason":"not-found"})");
  }
}

TEST(GitCapabilityTest, OneDiscoveryPerSnapshot) {
  FakeClock clock;
  FakeGitMachine m;
  m.path_hits["git"] = "/usr/bin/git";
  m.working = {"/usr/bin/git"};
  // The factory stamps each snapshot with the fake clock's time, so its age moves only with
  // Advance. A new snapshot starts with no git result, which makes the count of probes equal the
  // count of snapshots asked for git.
  ShellInventory inv(
      [&](std::string_view goos, std::string_view prefer, std::string_view path) {
        return std::make_shared<const ShellSnapshot>(std::string(goos), std::string(prefer), std::string(path),
                                                     m.System(), clock.Monotonic());
      },
      clock);
  EXPECT_TRUE(inv.Snapshot("linux", "", "")->Git().available);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(inv.Snapshot("linux", "", "")->Git().available);
  // At 29 seconds the first snapshot is still served, and its stored answer needs no second probe.
  EXPECT_EQ(m.probed.size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(inv.Snapshot("linux", "", "")->Git().available);
  // 29 + 1 = 30 seconds: the snapshot has reached its age limit, so a new one is built and probes
  // again.
  EXPECT_EQ(m.probed.size(), 2u);
}

TEST(GitCapabilityTest, ThisMachine) {
  auto git = proc::LookPath("git");
  if (!git.ok()) GTEST_SKIP() << "no git on PATH";
  ExecutableCapability cap = GitCapabilityForConfig("", "");
  EXPECT_TRUE(cap.available);
  EXPECT_EQ(cap.path, *git);
  EXPECT_EQ(cap.source, "path");
  EXPECT_EQ(GitCapabilityForConfig("", ""), cap);
  EXPECT_TRUE(GitCandidatePreflight("/usr/bin/git"));

  // A git first on PATH that fails its probe: the fixed locations are next.
  testing::TempDir dir;
  // Executable and able to start, but it exits with 1, so it is the probe's result that rules it
  // out.
  dir.WriteFile("git", "#!/bin/sh\nexit 1\n", 0755);
  ShellSystem sys = HostShellSystem();
  // Only the PATH lookup is replaced; the existence check, preflight and probe stay those of the
  // host.
  sys.look_path = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "git") return dir.Join("git");
    return std::nullopt;
  };
  ExecutableCapability fallback = DiscoverGitCapability(sys);
  EXPECT_TRUE(fallback.available);
  EXPECT_EQ(fallback.source, "standard-path");
  if (sys.exists("/usr/bin/git") && !sys.exists("/usr/local/bin/git")) {
    EXPECT_EQ(fallback.path, "/usr/bin/git");
  }
  // Two ways to fail: a program that runs and exits non-zero, and one that cannot be started at
  // all.
  EXPECT_FALSE(ProbeExecutable(dir.Join("git"), {"--version"}));
  EXPECT_FALSE(ProbeExecutable(dir.Join("missing"), {}));
}

}  // namespace
}  // namespace tw::sandbox
