/*
 * Tests shell resolution, the capability rows and the snapshot cache, mostly on an invented
 * machine so that Linux and macOS branches can both run on one host. FakeMachine turns plain maps
 * and sets into the callbacks a ShellSnapshot asks, and the resolution tests compare the shell and
 * the exact warning text. The inventory tests supply their own build function and count its calls,
 * which shows when a snapshot is reused, replaced or dropped. The last test goes through the
 * process-wide functions and therefore depends on the bash installed on the host.
 */
#include "sandbox/shell.h"

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "gtest/gtest.h"

namespace tw::sandbox {
namespace {

// A machine of the test's own making: PATH hits and existing files.
struct FakeMachine {
  std::map<std::string, std::string> path_hits;  // name -> path
  std::set<std::string> files;
  std::set<std::string> refused;  // probe says no

  // The callbacks capture this machine by pointer, so it must outlive every snapshot made from
  // them. They read the maps when called, not when built. The git callbacks stay empty, which
  // accepts every path.
  ShellSystem System() const {
    ShellSystem sys;
    sys.look_path = [this](std::string_view name) -> std::optional<std::string> {
      auto it = path_hits.find(std::string(name));
      if (it == path_hits.end()) return std::nullopt;
      return it->second;
    };
    sys.exists = [this](const std::string& p) { return files.count(p) > 0; };
    sys.probe = [this](const std::string& p) { return refused.count(p) == 0; };
    return sys;
  }

  // Builds a new snapshot per call, so no memoised PATH or probe answer survives and a test may
  // change the machine between two calls.
  Shell Resolve(std::string_view goos, std::string_view prefer, std::string_view path, std::ostream* w) const {
    ShellSnapshot snap(std::string(goos), std::string(prefer), std::string(path), System(), MonoTime{});
    return snap.Resolve(w);
  }
};

// ShellKind has int as its fixed underlying type, so casting 7 to it is well defined and reaches
// the fallback for unlisted values. The SystemName check holds only on a Linux build.
TEST(ShellKindTest, TextAndPOSIX) {
  EXPECT_EQ(String(ShellKind::kBash), "bash");
  EXPECT_EQ(String(ShellKind::kPowerShell), "powershell");
  EXPECT_EQ(String(ShellKind::kZsh), "zsh");
  EXPECT_EQ(String(ShellKind::kSh), "sh");
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");
  EXPECT_TRUE(IsPOSIX(static_cast<ShellKind>(7)));
  EXPECT_FALSE(IsPOSIX(ShellKind::kPowerShell));
  EXPECT_EQ(SystemName(), "linux");
}

TEST(ResolveShellTest, Preferences) {
  FakeMachine m;
  m.path_hits = {{"bash", "/opt/bin/bash"}, {"zsh", "/opt/bin/zsh"}};
  m.files = {"/opt/bin/bash", "/opt/bin/zsh", "/home/u/bash", "/bin/sh"};

  struct Case {
    const char* goos;
    const char* prefer;
    const char* path;
    Shell want;
    // The exact text expected on the stream, newline included; empty means that nothing may be
    // written.
    const char* warning;
  };
  // The configured path counts only under a matching preference: " BASH " is trimmed and
  // lower-cased and takes /home/u/bash, while "auto" ignores that same path. A zsh or pwsh base
  // name is dropped under "bash", and the search goes on to PATH. Warnings quote the preference as
  // typed, with the tab escaped, not in its normalised form.
  const Case cases[] = {
      {"linux", "", "", {ShellKind::kBash, "/opt/bin/bash"}, ""},
      {"darwin", "auto", "/home/u/bash", {ShellKind::kBash, "/opt/bin/bash"}, ""},
      {"linux", " BASH ", "/home/u/bash", {ShellKind::kBash, "/home/u/bash"}, ""},
      {"linux", " BASH ", "/opt/bin/zsh", {ShellKind::kBash, "/opt/bin/bash"}, ""},
      {"linux", "bash", "/usr/local/bin/pwsh", {ShellKind::kBash, "/opt/bin/bash"}, ""},
      {"linux", "bash", "/tools", {ShellKind::kBash, "/opt/bin/bash"}, ""},  // a directory does not exist as a file
      {"linux",
       "zsh",
       "",
       {ShellKind::kBash, "/opt/bin/bash"},
       "warning: [tools.shell] prefer=\"zsh\" is not recognised (use auto/bash/powershell); using auto-detection\n"},
      {"linux",
       "pwsh",
       "",
       {ShellKind::kBash, "/opt/bin/bash"},
       "warning: [tools.shell] prefer=\"pwsh\" but that shell was not found; using auto-detection\n"},
      {"linux",
       " Fish\t",
       "",
       {ShellKind::kBash, "/opt/bin/bash"},
       "warning: [tools.shell] prefer=\" Fish\\t\" is not recognised (use auto/bash/powershell); using "
       "auto-detection\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.goos) + " prefer=" + c.prefer + " path=" + c.path);
    std::ostringstream w;
    EXPECT_EQ(m.Resolve(c.goos, c.prefer, c.path, &w), c.want);
    EXPECT_EQ(w.str(), c.warning);
    // No writer, no warning, same answer.
    EXPECT_EQ(m.Resolve(c.goos, c.prefer, c.path, nullptr), c.want);
  }
}

TEST(ResolveShellTest, PowerShellSearchOrderAndConfiguredPath) {
  FakeMachine m;
  m.path_hits = {{"pwsh", "/usr/bin/pwsh"}, {"powershell", "/usr/bin/powershell"}, {"bash", "/bin/bash"}};
  m.files = {"/usr/bin/pwsh", "/usr/bin/powershell", "/bin/bash", "/opt/ps/pwsh"};
  m.refused = {"/opt/ps/pwsh"};  // configured PowerShell paths are not probed
  EXPECT_EQ(m.Resolve("linux", "pwsh", "", nullptr), (Shell{ShellKind::kPowerShell, "/usr/bin/pwsh"}));
  // Both programs are on PATH here, so the spelling of the preference decides which name is tried
  // first.
  EXPECT_EQ(m.Resolve("linux", "PowerShell", "", nullptr), (Shell{ShellKind::kPowerShell, "/usr/bin/powershell"}));
  EXPECT_EQ(m.Resolve("linux", "pwsh", "/opt/ps/pwsh", nullptr), (Shell{ShellKind::kPowerShell, "/opt/ps/pwsh"}));
  // A bash path is no PowerShell.
  EXPECT_EQ(m.Resolve("linux", "pwsh", "/bin/bash", nullptr), (Shell{ShellKind::kPowerShell, "/usr/bin/pwsh"}));
}

TEST(ResolveShellTest, AutoDetectionFallbacks) {
  FakeMachine m;
  // No bash anywhere: macOS goes on to zsh, then sh; Linux ends at the bare name.
  m.files = {"/bin/zsh", "/usr/bin/sh"};
  // /usr/bin/sh exists too, so this also fixes the order: zsh wins over sh on macOS. The next line
  // gives Linux the same files, and it uses neither.
  EXPECT_EQ(m.Resolve("darwin", "", "", nullptr), (Shell{ShellKind::kZsh, "/bin/zsh"}));
  EXPECT_EQ(m.Resolve("linux", "", "", nullptr), (Shell{ShellKind::kBash, "bash"}));
  m.files = {"/usr/bin/sh"};
  EXPECT_EQ(m.Resolve("darwin", "", "", nullptr), (Shell{ShellKind::kSh, "/usr/bin/sh"}));
  m.files = {};
  EXPECT_EQ(m.Resolve("darwin", "", "", nullptr), (Shell{ShellKind::kBash, "bash"}));
  // A PATH hit that the probe refuses is passed over for the fixed places.
  m.path_hits = {{"bash", "/broken/bash"}};
  m.files = {"/broken/bash", "/usr/bin/bash"};
  m.refused = {"/broken/bash"};
  EXPECT_EQ(m.Resolve("linux", "", "", nullptr), (Shell{ShellKind::kBash, "/usr/bin/bash"}));
}

TEST(ShellCapabilitiesTest, Rows) {
  FakeMachine m;
  m.path_hits = {{"bash", "/opt/bin/bash"}};
  m.files = {"/opt/bin/bash", "/home/u/bash", "/usr/bin/zsh"};
  // The snapshot is a temporary and capabilities() returns a reference into it. The lambda's
  // deduced return type is a plain vector, so the rows are copied before the snapshot dies;
  // returning a reference would dangle.
  auto caps = [&](const char* prefer) {
    return ShellSnapshot("linux", prefer, "/home/u/bash", m.System(), MonoTime{}).capabilities();
  };
  auto with_config = caps("bash");
  ASSERT_EQ(with_config.size(), 3u);
  EXPECT_EQ(*json::Marshal(with_config[0]),
            R"({"id":"bash","variant":"system","available":true,"path":"/home/u/bash","source":"config"})");
  EXPECT_EQ(caps("auto")[0], (ExecutableCapability{"bash", "system", true, "/opt/bin/bash", "path", ""}));
  EXPECT_EQ(with_config[1], (ExecutableCapability{"zsh", "system", true, "/usr/bin/zsh", "standard-path", ""}));
  // "available" is written even when false, whereas the empty path and source are left out of the
  // JSON.
  EXPECT_EQ(*json::Marshal(with_config[2]), R"({"id":"sh","variant":"system","available":false,"reason":"not-found"})");
}

TEST(ShellSnapshotTest, EachNameIsLookedUpOnceAndTheRowsOnlyWhenAsked) {
  FakeMachine m;
  m.path_hits = {{"bash", "/opt/bin/bash"}};
  m.files = {"/opt/bin/bash"};
  std::map<std::string, int> looked;
  ShellSystem sys = m.System();
  // The init-capture copies the original callback before the assignment replaces it, so the
  // counter forwards to the machine's own lookup and not to itself.
  sys.look_path = [&, inner = sys.look_path](std::string_view name) {
    ++looked[std::string(name)];
    return inner(name);
  };
  ShellSnapshot snap("linux", "", "", sys, MonoTime{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(snap.Resolve(nullptr), (Shell{ShellKind::kBash, "/opt/bin/bash"}));
  EXPECT_EQ(snap.ResolveExplicitBash(), (Shell{ShellKind::kBash, "/opt/bin/bash"}));
  // Comparing the whole map also proves that zsh and sh were not searched while bash was enough.
  EXPECT_EQ(looked, (std::map<std::string, int>{{"bash", 1}}));
  ASSERT_EQ(snap.capabilities().size(), 3u);
  EXPECT_EQ(snap.capabilities()[0], (ExecutableCapability{"bash", "system", true, "/opt/bin/bash", "path", ""}));
  // The rows reuse the memoised bash hit, so its count stays at 1. The names that were not found
  // are also searched just once, although the rows were requested twice.
  EXPECT_EQ(looked, (std::map<std::string, int>{{"bash", 1}, {"sh", 1}, {"zsh", 1}}));
}

TEST(ShellInventoryTest, CachingAndInvalidation) {
  FakeClock clock;
  std::atomic<int> builds{0};
  ShellInventory inv(
      [&](std::string_view goos, std::string_view prefer, std::string_view path) {
        ++builds;
        // An empty ShellSystem is enough because constructing a snapshot makes no look-ups. The
        // build time comes from the fake clock, the same one the inventory measures age with.
        return std::make_shared<const ShellSnapshot>(std::string(goos), std::string(prefer), std::string(path),
                                                     ShellSystem{}, clock.Monotonic());
      },
      clock);
  auto a = inv.Snapshot("linux", "bash", "/x/");
  auto b = inv.Snapshot("linux", " BASH", "/x");  // same key
  EXPECT_EQ(a, b);
  EXPECT_EQ(builds, 1);
  // Exactly 30 seconds is already too old: the boundary belongs to the expired side.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_NE(inv.Snapshot("linux", "bash", "/x"), a);
  EXPECT_EQ(builds, 2);
  auto c = inv.Snapshot("linux", "bash", "/x");
  inv.Snapshot("linux", "auto", "");  // other settings replace the kept one
  // Build 3 was for "auto" and displaced c, so this request is build 4 even though no time has
  // passed. Holding c keeps its address from being reused, which makes the pointer comparison
  // reliable.
  EXPECT_NE(inv.Snapshot("linux", "bash", "/x"), c);
  EXPECT_EQ(builds, 4);
  inv.Invalidate();
  inv.Snapshot("linux", "bash", "/x");
  EXPECT_EQ(builds, 5);
  // The explicit length keeps the embedded NULs: 5 + 1 + 4 + 1 + 1 = 12. An empty path cleans to
  // ".".
  EXPECT_EQ(ShellInventoryKey("linux", " Auto ", ""), std::string("linux\0auto\0.", 12));
}

TEST(ShellInventoryTest, ConcurrentFirstRequestsShareOneBuild) {
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  ShellInventory inv([&](std::string_view goos, std::string_view prefer, std::string_view path) {
    ++builds;
    while (!release) std::this_thread::yield();
    return std::make_shared<const ShellSnapshot>(std::string(goos), std::string(prefer), std::string(path),
                                                 ShellSystem{}, RealClock().Monotonic());
  });
  // Sized before the threads start, so each writes its own element without a lock; the elements
  // are read only after the joins.
  std::vector<std::shared_ptr<const ShellSnapshot>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = inv.Snapshot("linux", "", ""); });
  while (builds == 0) std::this_thread::yield();
  // Opened once one build has begun. Threads arriving later either wait for that build or get the
  // kept snapshot, so the count is 1 in both cases.
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(ShellInventoryTest, BuildOvertakenByInvalidationIsNotKept) {
  std::atomic<int> builds{0};
  ShellInventory* inv_ptr = nullptr;
  ShellInventory inv([&](std::string_view goos, std::string_view prefer, std::string_view path) {
    // Only the first build invalidates, as the post-increment yields 0 once. The call comes from
    // inside the build, so the inventory must not hold its mutex while building, or this would
    // deadlock.
    if (builds++ == 0) inv_ptr->Invalidate();
    return std::make_shared<const ShellSnapshot>(std::string(goos), std::string(prefer), std::string(path),
                                                 ShellSystem{}, RealClock().Monotonic());
  });
  inv_ptr = &inv;
  auto first = inv.Snapshot("linux", "", "");
  ASSERT_NE(first, nullptr);
  // The overtaken snapshot still went to its requester, but the next request has to build again.
  EXPECT_NE(inv.Snapshot("linux", "", ""), first);
  EXPECT_EQ(builds, 2);
}

TEST(ResolveShellTest, ThisMachine) {
  // Drops any snapshot an earlier caller left in the process, so the answers below come from a new
  // search.
  InvalidateShellInventory();
  std::ostringstream w;
  Shell bash = ResolveShell("zsh", "", &w);
  EXPECT_EQ(w.str(),
            "warning: [tools.shell] prefer=\"zsh\" is not recognised (use auto/bash/powershell); using "
            "auto-detection\n");
  EXPECT_EQ(bash.kind, ShellKind::kBash);
  EXPECT_NE(bash.path.find("bash"), std::string::npos);
  EXPECT_EQ(ResolveShell(" BASH ", "/usr/bin/zsh", nullptr), bash);
  EXPECT_EQ(ConfiguredShellPathForPreference("bash", " /usr/bin/zsh "), "");
  EXPECT_EQ(ConfiguredShellPathForPreference("Bash", " /opt/bash "), "/opt/bash");
  EXPECT_EQ(ConfiguredShellPathForPreference("auto", "/opt/bash"), "");
  EXPECT_EQ(ConfiguredShellPathForPreference("pwsh", "/opt/pwsh.exe"), "/opt/pwsh.exe");
  // The backslashes and upper-case extension must be understood on Linux too; otherwise the base
  // name would not be recognised as bash and the path would be kept.
  EXPECT_EQ(ConfiguredShellPathForPreference("pwsh", "C:\\Git\\bin\\BASH.EXE"), "");
  auto caps = ShellCapabilitiesForConfig("", "");
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_TRUE(caps[0].available);
  // Requires bash on the host's PATH; one found only in a fixed location would report
  // "standard-path".
  EXPECT_EQ(caps[0].source, "path");
  auto explicit_bash = ResolveExplicitBash("");
  ASSERT_TRUE(explicit_bash);
  EXPECT_EQ(explicit_bash->path, bash.path);
}

}  // namespace
}  // namespace tw::sandbox
