/*
 * Pins the exact results of the naming, identity, profile and origin functions with small tables
 * and altered copies of a base spec. The expected hashes are literal values, so a change to the
 * cleaning rules, the hash input or the JSON text shows up here even when the code stays
 * consistent with itself. No test needs a running server or a file.
 */
#include "plugin/spec.h"

#include <gtest/gtest.h>

namespace tw::plugin {
namespace {

TEST(Spec, NamesToolIdsAndSlugs) {
  // "__x__" holds only allowed bytes yet gets a hash, because trimming changed it; "-x-" stays
  // bare because hyphens are not trimmed here.
  const std::pair<const char*, const char*> names[] = {
      {"github", "github"},   {"My Server", "My_Server_c077ed"},
      {"", "unnamed_811c9d"}, {"__x__", "x_d48d7a"},
      {"a.b", "a_b_108bf5"},  {"-x-", "-x-"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(normalizeName(in), want) << in;
  // Both clean to "a_b", so only the hash separates them.
  EXPECT_NE(normalizeName("a.b"), normalizeName("a b"));
  EXPECT_EQ(ModelToolName("My Server", "search"), "mcp__My_Server_c077ed__search");
  EXPECT_EQ(ToolPrefix("github"), "mcp__github__");
  EXPECT_EQ(MCPConnectPermissionName("github"), "mcp_connect__github");

  // "..." shrinks to one hyphen, is trimmed to nothing and falls back to "_" before the hash is
  // added; "con" is suffixed only for being reserved.
  const std::pair<const char*, const char*> slugs[] = {
      {"My Server", "my-server-c2d9a82f6f18"},
      {"GitHub", "github-f911e414cf6b"},
      {"con", "con-1143da2bc54c"},
      {"...", "_-ab5df625bc76"},
      {"a-b", "a-b"},
      {"filesystem", "filesystem"},
  };
  for (const auto& [in, want] : slugs) EXPECT_EQ(slug(in), want) << in;
}

TEST(Spec, TransportsModesAndBudgets) {
  const std::pair<const char*, const char*> types[] = {
      {"", "stdio"},  {" HTTP ", "streamable-http"}, {"streamable_http", "streamable-http"},
      {"SSE", "sse"}, {"websocket", "websocket"},
  };
  for (const auto& [in, want] : types) EXPECT_EQ(canonicalMCPRuntimeTransport(in), want) << in;

  Spec s;
  EXPECT_EQ(ResolvedProcessMode(s), "host");
  // The comparison is case-sensitive, so a capital letter means an ordinary host process.
  s.ProcessMode = "Confined";
  EXPECT_EQ(ResolvedProcessMode(s), "host");
  s.ProcessMode = "confined";
  EXPECT_EQ(ResolvedProcessMode(s), "confined");

  EXPECT_EQ(startupTimeout(Spec{}), std::chrono::seconds(30));
  s.DefaultStartupTimeout = std::chrono::seconds(45);
  EXPECT_EQ(startupTimeout(s), std::chrono::seconds(45));
  // A negative value counts as unset and falls through to the default of 45 seconds.
  s.StartupTimeout = std::chrono::seconds(-1);
  EXPECT_EQ(startupTimeout(s), std::chrono::seconds(45));
  s.StartupTimeout = std::chrono::seconds(3);
  EXPECT_EQ(startupTimeout(s), std::chrono::seconds(3));
}

TEST(Spec, RuntimeIdentity) {
  Spec base;
  base.Name = "docs";
  base.Type = "http";
  base.URL = "https://a.test/mcp";
  base.ToolTimeouts["t"] = std::chrono::seconds(5);

  // Each change here must leave the identity alone: blanks around the name, another spelling of
  // the transport, the stderr callback and the authorisation flag.
  Spec same = base;
  same.Name = " docs ";
  same.Type = "streamable-http";
  same.Stderr = [](std::string_view) {};
  same.Authorized = true;
  same.Args = {};
  EXPECT_TRUE(MCPRuntimeSpecMatches(base, same));

  Spec slash = base;
  // URLs are compared as text, so even a trailing slash makes another server.
  slash.URL += "/";
  EXPECT_FALSE(MCPRuntimeSpecMatches(base, slash));
  Spec timeout = base;
  timeout.ToolTimeouts["t"] = std::chrono::seconds(6);
  EXPECT_FALSE(MCPRuntimeSpecMatches(base, timeout));
  Spec confined = base;
  // The sandbox counts although ProcessMode is unset and the server would run as "host".
  confined.Sandbox.write_roots = {"/w"};
  EXPECT_FALSE(MCPRuntimeSpecMatches(base, confined));
  Spec launch = base;
  // A present but empty list equals an absent one in the identity.
  launch.LaunchArgs = std::vector<std::string>{};
  EXPECT_TRUE(MCPRuntimeSpecMatches(base, launch));
}

TEST(Spec, HostProfiles) {
  struct caseT {
    const char* name;
    const char* normal;
    const char* display;
    const char* hash;
  };
  // The last two rows show that a profile name is neither case-folded nor trimmed: both fall back
  // to core-v1 and so share its hash, that of "{}".
  const caseT cases[] = {
      {"core-v1", "core-v1", "Core Host", "44136fa355b3"},
      {"interactive-v1", "interactive-v1", "Interactive Host", "95082d4b5ac7"},
      {"desktop-apps-2026-01-26-v1", "desktop-apps-2026-01-26-v1", "Apps Host", "c06eb61eadb2"},
      {"Interactive-v1", "core-v1", "Core Host", "44136fa355b3"},
      {" interactive-v1", "core-v1", "Core Host", "44136fa355b3"},
  };
  for (const caseT& c : cases) {
    HostProfile p(c.name);
    EXPECT_EQ(p.String(), c.normal) << c.name;
    EXPECT_EQ(p.DisplayName(), c.display) << c.name;
    EXPECT_EQ(p.ProfileCacheHash(), c.hash) << c.name;
  }
  EXPECT_EQ(ProfileCapabilitiesJSON(HostProfile("core-v1").capabilities()), "{}");
}

TEST(Spec, SameHTTPOrigin) {
  EXPECT_TRUE(sameHTTPOrigin("https://a.test/x", "https://A.TEST:443/y"));
  EXPECT_FALSE(sameHTTPOrigin("https://a.test/x", "http://a.test/x"));
  // The brackets of an IPv6 host must not confuse the port lookup: the missing port becomes 80 and
  // equals the written one.
  EXPECT_TRUE(sameHTTPOrigin("http://[::1]/", "http://[::1]:80/a"));
  EXPECT_FALSE(sameHTTPOrigin("", "https://a.test"));
  EXPECT_FALSE(sameHTTPOrigin("https://a.test:8443", "https://a.test"));
}

}  // namespace
}  // namespace tw::plugin
