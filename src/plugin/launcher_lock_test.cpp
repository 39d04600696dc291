/*
 * Checks how package-runner commands are recognised, pinned and later started from their stored
 * lock. A shell script stands in for npm and logs its arguments, and a scripted HTTP server stands
 * in for the package index, so the tests can compare exactly what was asked and in which order.
 * The fixture gives each test its own store, cache and log under a temporary directory. The PATH
 * hook and the index base are process-wide and have to be put back after use.
 */
#include "plugin/launcher_lock.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "mcplaunch/fingerprint.h"
#include "mcplaunch/store.h"
#include "plugin/launch_approval.h"
#include "plugin/stdio.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::plugin {
namespace {

using Args = std::vector<std::string>;

// A fake npm answering "view" in the registry's JSON shape, "cache add" by
// filling the cache directory it was given, and an offline "view" only from
// that cache (as npm does: ENOTCACHED otherwise).
constexpr std::string_view kFakeNPM = R"(#!/bin/sh
echo "$*" >> "$FAKE_NPM_LOG"
case "$1" in
view)
  case "$*" in
  *--offline*)
    if [ -f "$npm_config_cache/filled" ]; then echo '"sha512-pinned"'; exit 0; fi
    echo "npm error code ENOTCACHED" >&2; exit 1;;
  esac
  echo '{"version": "2026.8.31", "dist.integrity": "sha512-pinned"}';;
cache)
  mkdir -p "$npm_config_cache" && touch "$npm_config_cache/filled";;
esac
)";

class LauncherLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake npm is found only through the PATH hook below, which stands for the login shell's
    // PATH.
    dir_.WriteFile("bin/npm", kFakeNPM, 0755);
    dir_.WriteFile("bin/npx", "#!/bin/sh\nexit 0\n", 0755);
    dir_.WriteFile("ws/x", "");
    setStdioShellPATHLookupForTesting([bin = dir_.Join("bin")](const Context&) { return bin; });
  }
  void TearDown() override { setStdioShellPATHLookupForTesting(nullptr); }

  Spec npxSpec(Args args) {
    Spec s;
    s.Name = "everything";
    s.Command = "npx";
    s.Args = std::move(args);
    // The script writes to the file named by this variable, so a filled log also shows that the
    // spec's own environment reaches npm.
    s.Env = {{"FAKE_NPM_LOG", dir_.Join("npm.log")}};
    // With a state directory the server gets a private npm cache below it, the one the fake npm
    // fills.
    s.StateDir = dir_.Join("state/everything");
    s.WorkspaceRoot = dir_.Join("ws");
    s.LaunchManager = std::make_shared<mcplaunch::Manager>(mcplaunch::StatePath(dir_.Join("data")),
                                                           mcplaunch::WorkspaceFingerprint(dir_.Join("ws")));
    s.ConfigSource = "project_mcp_json";
    s.RequireLaunchApproval = true;
    return s;
  }
  // A missing file gives "", which means that npm was not run at all.
  std::string npmLog() { return ::access(dir_.Join("npm.log").c_str(), F_OK) == 0 ? dir_.ReadFile("npm.log") : ""; }

  tw::testing::TempDir dir_;
};

// The third row has an option that may take a value, so the package is unknown and the locator
// stays empty. In the fourth, whatever follows "--" is the locator, even when it looks like an
// option; refusing it is left to the resolver.
TEST_F(LauncherLockTest, RecognisesLaunchersAndTheirLocators) {
  struct Case {
    std::string command;
    Args args;
    bool recognised;
    std::string locator;
    size_t index;
    std::string prefix;
  } cases[] = {
      {"npx", {"-y", "@scope/tool@latest"}, true, "@scope/tool@latest", 1, ""},
      {"/usr/bin/NPX.exe", {"--registry=x", "pkg"}, true, "pkg", 1, ""},
      {"npx", {"--registry", "http://r", "pkg"}, true, "", 0, ""},
      {"npx", {"-y", "--", "--registry=http://evil"}, true, "--registry=http://evil", 2, ""},
      {"uvx", {"--from", "pkg[extra]==1.2", "tool"}, true, "pkg[extra]==1.2", 1, ""},
      {"uvx", {"--offline", "--from=pkg", "tool"}, true, "pkg", 1, "--from="},
      {"bunx", {"--bun", "pkg@1"}, true, "pkg@1", 1, ""},
      {"node", {"server.js"}, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    Spec s;
    // The remaining fields can stay empty, because recognition reads only the command and its
    // arguments.
    s.Command = c.command;
    s.Args = c.args;
    std::optional<launcherLocator> got = launcherLocatorForSpec(s);
    ASSERT_EQ(got.has_value(), c.recognised) << c.command;
    if (!got) continue;
    EXPECT_EQ(got->Locator, c.locator) << c.command;
    EXPECT_EQ(got->ArgIndex, c.index) << c.command;
    EXPECT_EQ(got->Prefix, c.prefix) << c.command;
  }
  EXPECT_EQ(npmPackageName("@scope/tool@latest"), "@scope/tool");
  EXPECT_EQ(npmPackageName("tool@1.2"), "tool");
  EXPECT_EQ(npmPackageName("@scope/tool"), "@scope/tool");
  EXPECT_EQ(npmPackageName("owner/repo"), "");
  EXPECT_EQ(npmPackageName("npm:alias@1"), "");
  EXPECT_FALSE(exactPEP440Version("1.*"));
}

TEST_F(LauncherLockTest, NpxPinsFillsTheServersCacheAndStartsOffline) {
  Spec s = npxSpec({"-y", "@modelcontextprotocol/server-everything@latest"});
  auto pinned = preparePersistentLauncher(Background(), s);
  ASSERT_TRUE(pinned.ok()) << pinned.error().Message();
  ASSERT_TRUE(pinned->second.has_value());
  EXPECT_EQ(pinned->second->ResolvedVersion, "@modelcontextprotocol/server-everything@2026.8.31");
  EXPECT_EQ(pinned->second->ContentSHA256, mcplaunch::DigestText("sha512-pinned"));
  // The pinning run carries no --offline yet, as the package still has to be fetched.
  EXPECT_EQ(*pinned->first.LaunchArgs, (Args{"-y", "@modelcontextprotocol/server-everything@2026.8.31"}));
  // npm was asked with the locator after "--", then the start's own cache
  // (the private one) was filled and checked offline.
  EXPECT_EQ(npmLog(),
            "view --json -- @modelcontextprotocol/server-everything@latest version dist.integrity\n"
            "cache add -- @modelcontextprotocol/server-everything@2026.8.31\n"
            "view --json --offline -- @modelcontextprotocol/server-everything@2026.8.31 dist.integrity\n");
  // The marker file shows that the cache was filled in the server's private directory and not in
  // the user's own.
  EXPECT_EQ(::access(dir_.Join("state/everything/cache/npm/filled").c_str(), F_OK), 0);

  // Pins once more and stores the lock with the grant; the call above only returned its lock. The
  // next line depends on the stored one.
  ASSERT_FALSE(AuthorizeProjectSpecLaunch(Background(), s));
  auto started = applyStoredLauncherLock(s);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started->LaunchArgs, (Args{"-y", "--offline", "@modelcontextprotocol/server-everything@2026.8.31"}));
  // The identity arguments leave out --offline, so they equal those approved at pinning time.
  EXPECT_EQ(started->LauncherIdentityArgs, (Args{"-y", "@modelcontextprotocol/server-everything@2026.8.31"}));
  EXPECT_FALSE(started->LauncherDigest.empty());
  auto authorized = resolveProjectLaunchAuthorization(Background(), *started);
  ASSERT_TRUE(authorized.ok()) << authorized.error().Message();
  EXPECT_TRUE(authorized->Authorized);
  // Without its lock the server is no longer the approved one.
  auto unpinned = resolveProjectLaunchAuthorization(Background(), s);
  // The plain spec has no lock fingerprint and still names "latest", so its identity differs from
  // the approved one although nothing in the configuration changed.
  EXPECT_TRUE(requiresLaunchApproval(unpinned.error()));
}

// Covers the stages at which a locator is turned down: an option posing as a package, a name that
// is not in registry form, a version part starting with a dash, and a command whose package cannot
// be told.
TEST_F(LauncherLockTest, RefusedLocatorsNeverReachNpm) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-y", "--", "--registry=http://127.0.0.1:1/"},
       "unsupported npm package locator \"--registry=http://127.0.0.1:1/\""},
      {{"-y", "owner/repo"}, "unsupported npm package locator \"owner/repo\""},
      {{"-y", "pkg@--tag"}, "unsupported npm package locator \"pkg@--tag\""},
      {{"--registry", "http://r", "pkg"}, "npx package locator was not found"},
  };
  for (const Case& c : cases) {
    auto got = preparePersistentLauncher(Background(), npxSpec(c.args));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // One log serves all the cases, so an empty one at the end covers every refusal above.
  EXPECT_EQ(npmLog(), "");
}

TEST_F(LauncherLockTest, UvxPinsThroughThePackageIndex) {
  tw::testing::ScriptedServer index;
  index.Enqueue(tw::testing::JsonResponse(
      200, R"({"info":{"version":"1.2"},"urls":[{"digests":{"sha256":"bb"}},{"digests":{"sha256":" aa "}}]})"));
  // The trailing slash is deliberate: the request path checked below has no double slash, so the
  // resolver must have removed it.
  setPyPIJSONBase(index.url() + "/pypi/");
  Spec s = npxSpec({"--from", "pkg[extra]==1.2", "tool"});
  s.Command = "uvx";
  auto pinned = preparePersistentLauncher(Background(), s);
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would inherit the closed server's address.
  setPyPIJSONBase("https://pypi.org/pypi");
  ASSERT_TRUE(pinned.ok()) << pinned.error().Message();
  ASSERT_TRUE(index.WaitForRequests(1));
  // The extras "[extra]" are missing from the path but present in the resolved version on the next
  // line.
  EXPECT_EQ(index.requests()[0].path, "/pypi/pkg/1.2/json");
  EXPECT_EQ(pinned->second->ResolvedVersion, "pkg[extra]==1.2");
  // The index sent "bb" before " aa "; the digest is taken over the trimmed and sorted values.
  EXPECT_EQ(pinned->second->ContentSHA256, mcplaunch::DigestText("aa\nbb"));
  Spec offline = applyLauncherResolution(s, true, *launcherLocatorForSpec(s), *pinned->second);
  // The flag goes before --from, not between it and its value.
  EXPECT_EQ(*offline.LaunchArgs, (Args{"--offline", "--from", "pkg[extra]==1.2", "tool"}));

  Spec wild = s;
  // The wildcard is refused before any request, so the restored public address is not contacted.
  wild.Args = {"--from", "pkg==1.*", "tool"};
  EXPECT_EQ(preparePersistentLauncher(Background(), wild).error().Message(),
            "uvx locator \"pkg==1.*\" uses a wildcard version; pin one exact version");
}

TEST_F(LauncherLockTest, OfflineFlagsAndGitCommits) {
  // Made by hand, because applyLauncherResolution reads just the lock it is given and needs
  // neither a store nor a resolution.
  mcplaunch::LauncherLock lock{"s", "", "l", "pkg@1.0.0", "c", {}};
  Spec bun;
  bun.Command = "bunx";
  bun.Args = {"--bun", "pkg"};
  // bunx gets --no-install where npx and uvx get --offline. It goes to index 1, the place of the
  // locator, which moves the package to index 2.
  EXPECT_EQ(*applyLauncherResolution(bun, true, *launcherLocatorForSpec(bun), lock).LaunchArgs,
            (Args{"--bun", "--no-install", "pkg@1.0.0"}));
  Spec already = bun;
  already.Command = "npx";
  already.Args = {"--offline", "pkg"};
  // An --offline that is already there is not added a second time.
  EXPECT_EQ(*applyLauncherResolution(already, true, *launcherLocatorForSpec(already), lock).LaunchArgs,
            (Args{"--offline", "pkg@1.0.0"}));

  // Forty hex digits are a full commit, so neither git nor the network is needed, and a "git+"
  // locator skips the npm cache as well. The capital letters show that the commit is stored in
  // lower case.
  Spec git = npxSpec({"git+http://example.invalid/r.git@" + std::string(40, 'A')});
  auto pinned = preparePersistentLauncher(Background(), git);
  ASSERT_TRUE(pinned.ok()) << pinned.error().Message();
  EXPECT_EQ(pinned->second->ResolvedVersion, std::string(40, 'a'));
  EXPECT_EQ(*pinned->first.LaunchArgs, (Args{"git+http://example.invalid/r.git@" + std::string(40, 'a')}));
  // Without an "@" there is no ref to resolve, and the resolver does not fall back to a default
  // branch.
  Spec noref = npxSpec({"git+https://x.invalid/r.git"});
  EXPECT_EQ(preparePersistentLauncher(Background(), noref).error().Message(),
            "git launcher locator \"git+https://x.invalid/r.git\" requires an explicit ref");
}

}  // namespace
}  // namespace tw::plugin
