/*
 * Checks clearing, detection and the OAuth decision against small literal inputs, mostly in
 * tables. Clearing and detection are tested side by side because they differ on purpose-built
 * cases such as a "${" reference, which is detected yet kept. The later tests build on the earlier
 * rules: configured credentials turn OAuth off, and that in turn silences the diagnosis. A change
 * to a word list in the code under test is likely to need a row here.
 */
#include "mcpdiag/clear_auth.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tw::mcpdiag {
namespace {

TEST(ClearAuthConfigTest, DropsCredentialEntriesAndURLParts) {
  // X-Other has a harmless name and goes because of its "Bearer " value. In the URL,
  // "access-token" and "client_secret" normalize to listed keys, so page=2 is all that remains of
  // the query, and u:p is removed too.
  ClearedAuth c = ClearAuthConfig({{"Authorization", "x"}, {"X-Trace", "1"}, {"X-Other", "Bearer abc"}},
                                  {{"GITHUB_TOKEN", "t"}, {"PATH", "/bin"}},
                                  "https://u:p@h.example/x?page=2&access-token=a&client_secret=s");
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"X-Trace", "1"}}));
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
  EXPECT_EQ(c.url, "https://h.example/x?page=2");
}

TEST(ClearAuthConfigTest, NothingToClearLeavesEverything) {
  ClearedAuth c = ClearAuthConfig({{"Accept", "json"}}, {}, "https://h/x?page=2");
  EXPECT_FALSE(c.changed);
  EXPECT_EQ(c.url, "https://h/x?page=2");
  EXPECT_TRUE(c.env.empty());
  // Not an http URL: kept as written.
  EXPECT_EQ(ClearAuthConfig({}, {}, "ws://u:p@h/?token=1").url, "ws://u:p@h/?token=1");
}

TEST(ClearAuthConfigTest, QueryKeys) {
  // "api_key" and "Subscription-Key" match whole once separators and case are gone;
  // "x-refresh-token" and "mypassword" match by suffix.
  for (const char* k : {"key", "SIG", "api_key", "x-refresh-token", "mypassword", "Subscription-Key"}) {
    EXPECT_TRUE(credentialQueryKey(k)) << k;
  }
  // Near misses: "keys" and "signer" merely begin with a listed word, which is not enough.
  for (const char* k : {"page", "keys", "signer", "q"}) EXPECT_FALSE(credentialQueryKey(k)) << k;
}

TEST(HasAuthConfigTest, Table) {
  using M = std::map<std::string, std::string>;
  struct Case {
    M headers, env;
    std::string url;
    bool want;
  };
  // A blank Authorization value and an empty GITHUB_TOKEN count as not configured, despite their
  // names. The last row has a space and no scheme, yet is true because the raw text holds "${".
  const Case cases[] = {
      {{{"X-Api-Key", "k"}}, {}, "", true},        {{{"Accept", "Bearer x"}}, {}, "", true},
      {{{"Authorization", "  "}}, {}, "", false},  {{{"Accept", "json"}}, {}, "https://h/mcp?page=2", false},
      {{}, {{"FOO", "${BAR}"}}, "", true},         {{}, {{"GITHUB_TOKEN", ""}}, "", false},
      {{}, {{"PATH", "/bin"}}, "", false},         {{}, {}, "https://h/mcp?access-token=a", true},
      {{}, {}, "https://h/mcp?x_api_key=a", true}, {{}, {}, "https://u:p@h/mcp", true},
      {{}, {}, "not a url ${TOKEN}", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasAuthConfig(c.headers, c.env, c.url), c.want) << c.url;
  // A reference to another variable counts as material but is kept on clear.
  ClearedAuth kept = ClearAuthConfig({}, {{"FOO", "${BAR}"}}, "");
  // FOO is not a credential name and a reference is not explicit material, so the clearing pass
  // has nothing to drop.
  EXPECT_FALSE(kept.changed);
  EXPECT_EQ(kept.env.at("FOO"), "${BAR}");
  ClearedAuth only = ClearAuthConfig({{"Authorization", "Bearer x"}}, {}, "");
  EXPECT_TRUE(only.changed);
  EXPECT_TRUE(only.headers.empty());
}

TEST(CanUseHTTPMCPOAuthTest, Table) {
  struct Case {
    const char* type;
    const char* url;
    bool has_auth;
    bool want;
  };
  // The accepted rows pair a listed type, in any case, with https or a loopback host. Each refused
  // row breaks one condition: http to a remote host, a fragment, user information, a credential
  // query key, has_auth, no host, or an unsupported type.
  const Case cases[] = {
      {"http", "https://mcp.example.com/mcp", false, true},
      {"HTTP", " http://localhost:3000/mcp ", false, true},
      {"streamable-http", "http://127.0.0.1:9/mcp", false, true},
      {"streamable_http", "http://[::1]:9/mcp", false, true},
      {"http", "http://mcp.example.com/mcp", false, false},
      {"http", "https://mcp.example.com/mcp#x", false, false},
      {"http", "https://u@mcp.example.com/mcp", false, false},
      {"http", "https://mcp.example.com/mcp?token=1", false, false},
      {"http", "https://mcp.example.com/mcp", true, false},
      {"http", "/mcp", false, false},
      {"stdio", "https://mcp.example.com/mcp", false, false},
      {"sse", "https://mcp.example.com/mcp", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanUseHTTPMCPOAuth(c.type, c.url, c.has_auth), c.want) << c.type << " " << c.url;
    // The resource is compared trimmed, which matters for the localhost row with its outer blanks.
    EXPECT_EQ(HTTPMCPOAuthResource(c.type, c.url, c.has_auth), c.want ? std::string(TrimSpace(c.url)) : "") << c.url;
  }
  EXPECT_TRUE(isLoopbackHost("127.3.4.5"));
  // Covers both the bracket stripping and the IPv4-mapped form of a loopback address.
  EXPECT_TRUE(isLoopbackHost("[::ffff:127.0.0.1]"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("localhost.example"));
}

TEST(DiagnoseAuthTest, Table) {
  // The outer blanks are deliberate: the detail checked below must come back without them.
  const std::string url = " http://localhost:8080/mcp ";
  struct Case {
    const char* status;
    const char* err;
    bool has_auth;
    const char* state;
  };
  // The same 401 gives "required" or "none" depending on has_auth alone. A refused connection is
  // an error but no authentication failure, so it gives "none", as does a connected server without
  // an error.
  const Case cases[] = {
      {"failed", "HTTP 401 Unauthorized", false, "required"},
      {"connected", "", false, "none"},
      {"Deferred", "", false, "possible"},
      {"initializing", "", false, "possible"},
      {"disabled", "", false, "possible"},
      {"failed", "connection refused", false, "none"},
      {"failed", "HTTP 401 Unauthorized", true, "none"},
      {"Deferred", "", true, "none"},
  };
  for (const Case& c : cases) {
    AuthDiagnosis d = DiagnoseAuth("http", c.status, c.err, url, c.has_auth);
    EXPECT_EQ(d.state, c.state) << c.status << " " << c.err;
    // The detail is filled exactly when the state is not "none".
    EXPECT_EQ(d.detail, d.state == "none" ? "" : "http://localhost:8080/mcp");
  }
  // An Authorization header configured always gives "none".
  const bool has = HasAuthConfig({{"Authorization", "Bearer x"}}, {}, url);
  EXPECT_EQ(DiagnoseAuth("http", "failed", "401", url, has).state, "none");
  // The last text holds neither 401 nor 403 and matches only through "authorization is required".
  for (const char* e : {"Forbidden", "invalid token", "Login Required", "not authenticated", "HTTP 403",
                        "MCP startup initialize failed after 37ms: MCP OAuth authorization is required"}) {
    EXPECT_TRUE(IsAuthFailure(e)) << e;
  }
  EXPECT_FALSE(IsAuthFailure("timeout"));
}

TEST(IsRemoteTransportTest, Words) {
  for (const char* t : {"sse", "http", " HTTP ", "streamable-http", "Streamable-HTTP"})
    EXPECT_TRUE(isRemoteTransport(t)) << t;
  // The underscore spelling is refused here although CanUseHTTPMCPOAuth accepts it.
  for (const char* t : {"", "stdio", "streamable_http", "ws"}) EXPECT_FALSE(isRemoteTransport(t)) << t;
}

}  // namespace
}  // namespace tw::mcpdiag
