/*
 * Drives the probes with real shell scripts in a temporary directory and compares the rendered
 * section with exact text. Scripts append a line to a "count" file on each run, so the tests can
 * tell a cached answer from a new process. A fake clock moves the cache ages, and the concurrent
 * test is steered by a gate file and the number of waiters instead of by sleeps.
 */
#include "environment/environment.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/strings.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::environment {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProbeTest : public ::testing::Test {
 protected:
  // The memory cache belongs to the process, so without this an earlier test's results could
  // answer a request with the same fingerprint.
  ProbeTest() { internal::ResetProbeCache(); }
  // An executable script in the temporary directory.
  std::string script(const std::string& rel, const std::string& body) {
    dir_.WriteFile(rel, "#!/bin/sh\n" + body, 0755);
    return dir_.Join(rel);
  }
  // A missing file counts as 0 lines, which allows polling before the script has started.
  int lines(const std::string& rel) {
    std::ifstream f(dir_.Join(rel));
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  }
  ProbeResult one(const std::string& command, const ProbeOptions& o) {
    std::vector<ProbeResult> r = RunProbesWithOptions(Background(), {command}, o);
    EXPECT_EQ(r.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty vector must not be indexed here.
    return r.empty() ? ProbeResult{} : r[0];
  }
  testing::TempDir dir_;
};

TEST_F(ProbeTest, OutcomesOfOneProbe) {
  // All cases share these options; their commands differ, so each has its own fingerprint and none
  // is answered from the cache of another.
  ProbeOptions o;
  o.overrides = {
      {"home", "~"},
      {"rel", "bin/tool"},
      {"dir", dir_.path()},
      {"gone", dir_.Join("missing")},
      {"errout", script("errout", "echo 'tool 1.2' >&2\n")},
      {"three", script("three", "exit 3\n")},
      {"noisy", script("noisy", "echo boom\necho more\nexit 1\n")},
      {"ok", script("ok", "echo \"v $X $1\"\necho second\n")},
      {"both", script("both", "echo err >&2\n")},
  };
  struct Case {
    std::string command;
    bool found;
    std::string text;  // Output when found, else Error
    std::string binary;
  };
  // "home" and "rel" are refused because their overrides are not absolute after expansion. "three"
  // prints nothing, so the process error "exit status 3" appears behind the "exit " prefix,
  // whereas "noisy" reports its first printed line.
  const Case cases[] = {
      {"home --version", false, "not trusted", "home"},
      {"rel --version", false, "not trusted", "rel"},
      {"dir --version", false, "not found", "dir"},
      {"gone --version", false, "not found", "gone"},
      {"errout --version", true, "tool 1.2", "errout"},
      {"three", false, "exit exit status 3", "three"},
      {"noisy", false, "boom", "noisy"},
      {"X=7 ok --version", true, "v 7 --version", "ok"},
      {"both 2>&1", true, "err", "both"},
      {"   ", false, "empty command", "   "},
      {"ok | cat", false, "invalid command: shell control syntax", "ok | cat"},
      {"no-such-program-anywhere --version", false, "not found", "no-such-program-anywhere"},
  };
  for (const Case& c : cases) {
    ProbeResult r = one(c.command, o);
    EXPECT_EQ(r.Command, c.command);
    EXPECT_EQ(r.Binary, c.binary) << c.command;
    EXPECT_EQ(r.Found, c.found) << c.command;
    EXPECT_EQ(c.found ? r.Output : r.Error, c.text) << c.command;
  }
}

TEST_F(ProbeTest, ProgramsInsideTheWorkspaceAreNeverRun) {
  const std::string ws = dir_.Join("ws");
  // The script leaves a file behind when it runs, so the later check shows that it was not
  // started, not merely that its output was dropped.
  script("ws/bin/tool", "touch " + dir_.Join("ran") + "\necho v\n");
  testing::ScopedEnv path("PATH", ws + "/bin:/usr/bin:/bin");
  ProbeOptions o;
  // The blank entry is skipped and the trailing slash is cleaned away, which leaves a single root.
  o.deny_roots = {ws, " ", ws + "/"};
  EXPECT_EQ(one("tool --version", o).Error, "not trusted");
  // The same program reached through an override instead of PATH must be refused as well.
  o.overrides["other"] = ws + "/bin/tool";
  EXPECT_EQ(one("other --version", o).Error, "not trusted");
  EXPECT_NE(::access(dir_.Join("ran").c_str(), F_OK), 0);
  // Other deny roots mean another fingerprint, so the earlier refusal is not served from memory.
  // It also shows that the script does work when allowed.
  o.deny_roots = {dir_.Join("elsewhere")};
  EXPECT_TRUE(one("tool --version", o).Found);
}

TEST_F(ProbeTest, SleeperTimesOutAndItsGroupIsKilled) {
  ProbeOptions o;
  // Both the script and its background child sleep far beyond the 2 second limit. The child's pid
  // is saved so that its end can be checked separately.
  o.overrides["sleeper"] = script("sleeper", "sleep 100 &\necho $! > " + dir_.Join("pid") + "\nsleep 100\n");
  const auto begin = std::chrono::steady_clock::now();
  ProbeResult r = one("sleeper", o);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(r.Error, "timeout");
  // Bounded even though the background sleeper held the output open; the
  // bound here is loose for a loaded machine (the run itself allows 3 s).
  EXPECT_LT(took, std::chrono::seconds(10));
  const pid_t grandchild = static_cast<pid_t>(std::stol(dir_.ReadFile("pid")));
  // Signal 0 only asks whether the process exists. Polling is needed because a killed process can
  // take a moment to disappear.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST_F(ProbeTest, SimultaneousRequestsProbeOnce) {
  ProbeOptions o;
  // The script records its run and then loops until the gate file exists, which keeps the first
  // request running for as long as the test needs.
  o.overrides["slow"] = script("slow", "echo x >> " + dir_.Join("count") + "\nwhile [ ! -e " + dir_.Join("gate") +
                                           " ]; do sleep 0.02; done\necho slow 1\n");
  std::vector<ProbeResult> a, b;
  std::thread first([&] { a = RunProbesWithOptions(Background(), {"slow"}, o); });
  // One counted line means the first request is registered and its script has started, so the
  // second cannot become the runner.
  ASSERT_TRUE(testing::Eventually([&] { return lines("count") == 1; }));
  std::thread second([&] { b = RunProbesWithOptions(Background(), {"slow"}, o); });
  // The gate opens only once the second request is waiting. Opened earlier, the first could finish
  // and the second be served from memory, which would not test sharing.
  ASSERT_TRUE(testing::Eventually([&] { return internal::ProbeWaiters() == 1; }));
  dir_.WriteFile("gate", "");
  first.join();
  second.join();
  EXPECT_EQ(lines("count"), 1);
  EXPECT_EQ(a, b);
}

TEST_F(ProbeTest, MemoryAndSnapshotCaches) {
  FakeClock clock;
  const std::string bin = dir_.Join("bin");
  // Only this script counts its runs, and since the three commands are probed together, its count
  // is the number of probe rounds.
  script("bin/tool", "echo x >> " + dir_.Join("count") + "\necho tool 1\n");
  script("bin/flaky", "echo flaky 2\n");
  script("bin/leaving", "echo leaving 3\n");
  testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ProbeOptions o;
  o.snapshot_dir = dir_.Join("cache");
  o.clock = &clock;
  const std::vector<std::string> cmds = {"tool", "flaky", "leaving"};
  const std::string file = SnapshotPath(Fingerprint(cmds, o), o.snapshot_dir);
  EXPECT_THAT(file, StartsWith(dir_.Join("cache/environment/probes-")));

  std::vector<ProbeResult> first = RunProbesWithOptions(Background(), cmds, o);
  ASSERT_EQ(first.size(), 3u);
  // Results are sorted by program name within the found ones, so flaky comes before leaving and
  // tool whatever the request order.
  EXPECT_EQ(first[0].Binary, "flaky");
  EXPECT_EQ(lines("count"), 1);
  const std::string stored = dir_.ReadFile(file.substr(dir_.path().size() + 1));
  EXPECT_THAT(stored, StartsWith("{\"version\":1,\"fingerprint\":\"v1\\u0000tool\\u0000flaky\\u0000leaving\","));
  EXPECT_THAT(
      stored,
      HasSubstr("\"Command\":\"flaky\",\"Binary\":\"flaky\",\"Output\":\"flaky 2\",\"Found\":true,\"Error\":\"\""));

  // 299 seconds is inside the 300 second memory age. Two more make 301, past it, yet the count
  // stays at 1 because no script is run.
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(RunProbesWithOptions(Background(), cmds, o), first);
  clock.Advance(std::chrono::seconds(2));
  // Out of the memory cache, the snapshot is still fresh.
  EXPECT_EQ(RunProbesWithOptions(Background(), cmds, o), first);
  EXPECT_EQ(lines("count"), 1);

  // A day later: flaky now fails with an exit and keeps its old result;
  // leaving is gone and is listed as missing.
  script("bin/flaky", "exit 4\n");
  ASSERT_EQ(::unlink(dir_.Join("bin/leaving").c_str()), 0);
  // The snapshot is now 25 hours and 301 seconds old against a limit of 24 hours, and the memory
  // entry is 25 hours old, so a new round has to run.
  clock.Advance(std::chrono::hours(25));
  std::vector<ProbeResult> later = RunProbesWithOptions(Background(), cmds, o);
  EXPECT_EQ(lines("count"), 2);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].Output, "flaky 2");
  // Missing results sort last: flaky and tool are found, leaving is at index 2.
  EXPECT_EQ(later[2].Binary, "leaving");
  EXPECT_EQ(later[2].Error, "not found");

  // A snapshot of another version is ignored and replaced.
  internal::ResetProbeCache();
  // Memory was emptied just before, so the next request has to look at this file.
  dir_.WriteFile(file.substr(dir_.path().size() + 1), "{\"version\":2}");
  RunProbesWithOptions(Background(), cmds, o);
  EXPECT_EQ(lines("count"), 3);
  EXPECT_THAT(dir_.ReadFile(file.substr(dir_.path().size() + 1)), StartsWith("{\"version\":1,"));
}

TEST(SectionTest, Layout) {
  // Fixes the home directory, so that the shell and tool paths below shorten to "~" on any
  // machine.
  testing::ScopedEnv home("HOME", "/home/dev");
  EXPECT_EQ(FormatSection({}, "", "", {}), "");
  EXPECT_EQ(FormatSection({}, "linux/amd64", "bash", {}),
            "## Environment\n\n- OS: linux/amd64\n- Shell: bash\n\nUse detected tools when appropriate. Do not try "
            "unavailable tools unless the user installs or configures them.");
  // Given out of order on purpose of sorting: go must come before node and docker before rg. The
  // blank output and the blank error check the fallback words.
  std::vector<ProbeResult> results = {
      {"node --version", "node", "", true, ""},
      {"go version", "go", "go version go1.22", true, ""},
      {"rg --version", "rg", "", false, ""},
      {"docker --version", "docker", "", false, "timeout"},
  };
  EXPECT_EQ(FormatSection(results, "", "/home/dev/bin/zsh", {{"rg", "~/bin/rg"}, {" ", "/x"}}),
            "## Environment\n\n- OS: " + Platform() +
                "\n- Shell: ~/bin/zsh\n\nConfigured tools:\n- rg: ~/bin/rg\n\nDetected tools:\n- go: go version "
                "go1.22\n- node: available\n\nNot found or unavailable:\n- docker: timeout\n- rg: not found\n\nUse "
                "detected tools when appropriate. Do not try unavailable tools unless the user installs or "
                "configures them.");
  // The only configured entry has a blank name, so no line is written, but the heading stays
  // because the map itself is not empty.
  EXPECT_THAT(FormatSection({}, "x", "", {{" ", "/x"}}), HasSubstr("\nConfigured tools:\n\nUse detected"));
  std::map<std::string, std::string> many;
  // The zero padding makes the map's text order match the numbers: tool00 to tool23 fill the 24
  // lines, and tool24 to tool29 are the 6 omitted.
  for (int i = 0; i < 30; ++i) many[std::string(i < 10 ? "tool0" : "tool") + std::to_string(i)] = "/opt/t";
  const std::string s = FormatSection({}, "x", "", many);
  EXPECT_THAT(s, HasSubstr("- tool23: /opt/t\n- ... 6 more configured tools omitted\n"));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("tool24")));
  EXPECT_EQ(DefaultProbeCommands().size(), 11u);
}

}  // namespace
}  // namespace tw::environment
