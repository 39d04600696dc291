/*
 * Checks that a project server is held back until its launch is approved, and that the URL and
 * directory helpers give stable results. The fixture tests build a Spec over real files in a
 * temporary directory, with a launch store beside them, and pass it through check, which reduces
 * the outcome to an error or none. A grant written by AuthorizeSpecLaunch stays in that store for
 * the rest of the test, so the order of steps within a test matters.
 */
#include "plugin/launch_approval.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "mcplaunch/fingerprint.h"
#include "mcplaunch/store.h"
#include "plugin/stdio.h"
#include "testing/temp_home.h"

namespace tw::plugin {
namespace {

class LaunchApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty login-shell PATH keeps the tests independent of the machine's shell. The hook
    // outlives the fixture, so TearDown has to reset it.
    setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
    dir_.WriteFile("ws/x", "");
    dir_.WriteFile("bin/fs-server", "#!/bin/sh\nexec node \"$@\"\n", 0755);
  }
  void TearDown() override { setStdioShellPATHLookupForTesting(nullptr); }

  Spec projectSpec() {
    Spec s;
    s.Name = "fs";
    s.Command = dir_.Join("bin/fs-server");
    s.Args = {"server.js", dir_.Join("ws")};
    s.WorkspaceRoot = dir_.Join("ws");
    s.ConfigSource = "project_mcp_json";
    s.RequireLaunchApproval = true;
    // One variable of each kind: API_TOKEN counts as a credential, so its value stays out of the
    // identity, while a change of NODE_OPTIONS must be noticed.
    s.Env = {{"API_TOKEN", "one"}, {"NODE_OPTIONS", ""}};
    s.LaunchManager = std::make_shared<mcplaunch::Manager>(mcplaunch::StatePath(dir_.Join("data")),
                                                           mcplaunch::WorkspaceFingerprint(dir_.Join("ws")));
    return s;
  }
  // Gives an empty Error on success, so EXPECT_FALSE(check(s)) reads as "may start". A spec that
  // needs no approval also passes, with Authorized still false.
  Error check(const Spec& s) {
    Result<Spec> got = resolveProjectLaunchAuthorization(Background(), s);
    if (got.ok()) {
      EXPECT_EQ(got->Authorized, s.RequireLaunchApproval);
      return Error();
    }
    return got.error();
  }

  tw::testing::TempDir dir_;
};

constexpr std::string_view kBlocked =
    "project-provided MCP server \"fs\" is blocked before process or network startup until the user authorizes it";
constexpr std::string_view kChanged =
    "project-provided MCP server \"fs\" changed; blocked before process or network startup and requires explicit "
    "re-authorization";

TEST_F(LaunchApprovalTest, ApprovedIdentityStartsAndAnyChangeOfItBlocks) {
  Spec s = projectSpec();
  Error err = check(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kBlocked);
  // The approval error must still be found after a caller has wrapped it in its own message.
  EXPECT_TRUE(requiresLaunchApproval(err.Wrap("start")));
  EXPECT_FALSE(ResolveStoredAuthorization(Background(), s).Authorized);

  ASSERT_FALSE(AuthorizeSpecLaunch(Background(), s));
  EXPECT_FALSE(check(s));
  EXPECT_TRUE(ResolveStoredAuthorization(Background(), s).Authorized);

  // A credential's value is not part of the identity.
  Spec token = s;
  token.Env["API_TOKEN"] = "two";
  EXPECT_FALSE(check(token));

  struct Case {
    std::string what;
    std::function<void(Spec&)> change;
  } cases[] = {
      {"new env name", [](Spec& x) { x.Env["EXTRA"] = "1"; }},
      {"env value of a non-credential", [](Spec& x) { x.Env["NODE_OPTIONS"] = "--require /tmp/evil.js"; }},
      {"argument", [](Spec& x) { x.Args.push_back("--more"); }},
      {"working dir", [&](Spec& x) { x.Dir = dir_.Join("bin"); }},
      {"another source", [](Spec& x) { x.ConfigSource = "user_config"; }},
  };
  for (const Case& c : cases) {
    // Each case starts again from the approved spec, so the changes do not add up.
    Spec changed = s;
    c.change(changed);
    Error e = check(changed);
    ASSERT_TRUE(e) << c.what;
    // Another source finds no grant under its key and reads as never approved. The other cases
    // find the grant with a different identity and report a change.
    EXPECT_EQ(e.Message(), c.what == "another source" ? kBlocked : kChanged) << c.what;
  }

  // New bytes behind the same command path.
  dir_.WriteFile("bin/fs-server", "#!/bin/sh\nexec node --inspect \"$@\"\n", 0755);
  // The spec is the approved one; only the content digest of its executable differs.
  Error e = check(s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), kChanged);
  const auto* payload = As<launchApprovalError>(e);
  ASSERT_NE(payload, nullptr);
  EXPECT_TRUE(payload->changed);
  EXPECT_EQ(payload->server, "fs");
}

TEST_F(LaunchApprovalTest, SpecsWithoutApprovalPassAndMissingStoresFail) {
  Spec s = projectSpec();
  s.RequireLaunchApproval = false;
  s.LaunchManager = nullptr;
  EXPECT_FALSE(check(s));
  EXPECT_FALSE(AuthorizeSpecLaunch(Background(), s));
  s.RequireLaunchApproval = true;
  EXPECT_EQ(AuthorizeSpecLaunch(Background(), s).Message(), "MCP launch authorization store is unavailable");
  EXPECT_EQ(check(s).Message(), "MCP launch authorization store is unavailable");
  s.Command = " ";
  // The manager is still null, yet the command error comes back: the identity is built before the
  // store is needed.
  EXPECT_EQ(check(s).Message(), "stdio plugin \"fs\": command is required");
  s.Command = dir_.Join("bin/missing");
  EXPECT_EQ(check(s).Message().rfind("hash MCP executable \"" + dir_.Join("bin/missing") + "\": ", 0), 0u);
}

// Two spellings of one address must give one text: a=2&a=1 becomes a=1&a=2, and the token's value
// becomes a fixed word, so a renewed token leaves the result unchanged.
TEST(IdentityURLTest, NormalisesNotationAndRedactsCredentials) {
  const std::string want = "https://api.example.com/mcp?a=1&a=2&token=__redacted__";
  for (const char* u :
       {"HTTPS://API.Example.COM:443/mcp?token=abc&a=2&a=1#frag", " https://api.example.com/mcp?a=1&token=zzz&a=2 "}) {
    EXPECT_EQ(normalizeIdentityURL(u), want) << u;
  }
  EXPECT_EQ(normalizeIdentityURL("http://u:p@h:8080/x"), "http://__redacted__:__redacted__@h:8080/x");
  // The brackets of an IPv6 host stay when the default port 80 is dropped.
  EXPECT_EQ(normalizeIdentityURL("http://[::1]:80/"), "http://[::1]/");
  EXPECT_EQ(normalizeIdentityURL(" not a url "), "not a url");
  EXPECT_TRUE(credentialURLQueryKey("X-Api_Key"));
  EXPECT_TRUE(credentialURLQueryKey("sig"));
  EXPECT_FALSE(credentialURLQueryKey("keyboard"));

  EXPECT_EQ(MCPStateDir(" ", "/w", "fs"), "");
  EXPECT_EQ(MCPStateDir("/b", "", "fs"), "/b/mcp-state/global/fs");
  EXPECT_EQ(MCPStateDir("/b", "/w", "fs"),
            "/b/mcp-state/" + mcplaunch::WorkspaceFingerprint("/w").substr(0, 16) + "/fs");
}

}  // namespace
}  // namespace tw::plugin
