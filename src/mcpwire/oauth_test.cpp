/*
 * Checks an MCP OAuth client from its URL helpers up to its token requests. The first tests call
 * functions on fixed input and compare results or error text. The later ones share a fixture in
 * which an HTTP client talks to a scripted local server: a test queues answers, makes the call
 * that consumes them, then inspects the result and the requests the server recorded. Answers must
 * therefore be in place before the call, and an index into the recorded requests counts what the
 * same server received earlier in the test.
 */
#include "mcpwire/oauth.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "testing/http_server.h"

namespace tw::mcpwire {
namespace {

// The parse result is dereferenced unchecked, so the argument must be text that parses; inputs
// meant to fail go to the function under test as strings instead.
url::URL U(std::string_view s) {
  return *url::Parse(s);
}

// Keeps the order of the list and the escaped form of each path, so comparisons still catch a
// reordered candidate while leaving out scheme and host.
std::vector<std::string> Paths(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const std::string& u : urls) out.push_back(U(u).EscapedPath());
  return out;
}

TEST(OAuthURLTest, WellKnownCandidates) {
  // The well-known segment goes between host and path, so /mcp ends up behind it; the port stays,
  // while query and fragment are dropped. The root form follows as the fallback, and discovery
  // depends on that order.
  EXPECT_EQ(protectedResourceMetadataURLs(U("https://h.example:8443/mcp?x=1#f")),
            (std::vector<std::string>{"https://h.example:8443/.well-known/oauth-protected-resource/mcp",
                                      "https://h.example:8443/.well-known/oauth-protected-resource"}));
  // A path of "/" and an empty path both leave nothing to append, so the specific and the root
  // form coincide and one candidate is returned, not the same address twice.
  EXPECT_EQ(Paths(protectedResourceMetadataURLs(U("https://h/"))),
            (std::vector<std::string>{"/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(Paths(protectedResourceMetadataURLs(U("https://h"))),
            (std::vector<std::string>{"/.well-known/oauth-protected-resource"}));
  // The slash after tenant1 is trimmed before the path is used. OpenID configuration is looked for
  // with the path behind the well-known segment and also in front of it, which makes three
  // candidates.
  EXPECT_EQ(Paths(authorizationServerMetadataURLs(U("https://as.example/tenant1/"))),
            (std::vector<std::string>{"/.well-known/oauth-authorization-server/tenant1",
                                      "/.well-known/openid-configuration/tenant1",
                                      "/tenant1/.well-known/openid-configuration"}));
  // With no path the two OpenID forms are the same address, so two candidates remain. Tests that
  // queue one answer per candidate rely on this number.
  EXPECT_EQ(authorizationServerMetadataURLs(U("https://as.example")),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server",
                                      "https://as.example/.well-known/openid-configuration"}));
}

TEST(OAuthURLTest, SecureRule) {
  struct Case {
    const char* url;
    const char* err;  // "" when accepted
  };
  // Blanks around the URL and the letter case of the scheme are tolerated. Plain http passes for
  // localhost and the loopback addresses, here with the flag set to true. User info or a fragment
  // makes the URL invalid even over https, while a well-formed URL of another scheme, such as ftp,
  // gets the HTTPS message.
  const Case cases[] = {
      {"https://as.example/x", ""},
      {" HTTPS://as.example/x ", ""},
      {"http://localhost:8080/x", ""},
      {"http://127.0.0.1/x", ""},
      {"http://[::1]:9/x", ""},
      {"http://as.example/x", "URL must use HTTPS"},
      {"https://u:p@as.example/x", "invalid URL"},
      {"https://as.example/x#f", "invalid URL"},
      {"/relative", "invalid URL"},
      {"ftp://as.example/x", "URL must use HTTPS"},
      {"https://[fe80::1%25en0]/x", ""},
      // A zone of raw bytes is written back as escapes no reader takes: the
      // text the URL writes is not the address that was checked.
      {"https://[fe80::1%25\xC3\xA9]/x", "invalid URL"},
      {"http://[::1%25\xFF]:9/x", "invalid URL"},
      {"https://[fe80::1%25en0\xFF]/x", "invalid URL"},
  };
  for (const Case& c : cases) {
    Result<url::URL> u = parseSecureOAuthURL(c.url, true);
    if (*c.err == 0) {
      EXPECT_TRUE(u.ok()) << c.url;
    } else {
      // Must stop the test on failure, because the next line reads the error, which exists only
      // when the call was refused.
      ASSERT_FALSE(u.ok()) << c.url;
      EXPECT_EQ(u.error().Message(), c.err) << c.url;
    }
  }
  // The loopback exception belongs to the caller: a localhost address like the one accepted above
  // is refused once the flag is false.
  EXPECT_FALSE(parseSecureOAuthURL("http://localhost/x", false).ok());
}

TEST(OAuthURLTest, CanonicalResource) {
  // Scheme and host compare without regard to letter case, as the mixed-case pair shows; the next
  // line adds that a fragment is ignored.
  EXPECT_TRUE(sameCanonicalResource("HTTPS://MCP.Example.com/mcp", "https://mcp.example.com/mcp"));
  EXPECT_TRUE(sameCanonicalResource("https://h/mcp#a", "https://h/mcp"));
  // Nothing else is normalised: a trailing slash, a written-out default port and a query each make
  // the two resources different.
  EXPECT_FALSE(sameCanonicalResource("https://h/mcp/", "https://h/mcp"));
  EXPECT_FALSE(sameCanonicalResource("https://h:443/mcp", "https://h/mcp"));
  EXPECT_FALSE(sameCanonicalResource("https://h/mcp?a=1", "https://h/mcp"));
  // Both sides are identical here and still do not match, because user info disqualifies a
  // resource whatever it is compared with.
  EXPECT_FALSE(sameCanonicalResource("https://u@h/mcp", "https://u@h/mcp"));
}

// The resource of metadata found at the origin's root stands for the
// endpoints beneath its path; nothing of another origin, a path that is no
// prefix, a query or a fragment does.
TEST(OAuthURLTest, ResourceCoversEndpoint) {
  const struct {
    std::string resource, endpoint;
    bool covers;
  } cases[] = {
      {"http://localhost:8080/mcp", "http://localhost:8080/mcp", true},
      {"http://localhost:8080", "http://localhost:8080/mcp", true},
      {"http://localhost:8080/", "http://localhost:8080/mcp", true},
      {"http://LOCALHOST:8080/a/", "http://localhost:8080/a/mcp", true},
      {"http://localhost:8080/a", "http://localhost:8080/a/mcp", true},
      {"https://h", "https://h:443/mcp", true},
      {"http://localhost:8080/a/m", "http://localhost:8080/a/mcp", false},
      {"http://localhost:8080/mcp/", "http://localhost:8080/mcp", false},
      {"http://localhost:8080/other", "http://localhost:8080/mcp", false},
      {"https://localhost:8080", "http://localhost:8080/mcp", false},
      {"http://127.0.0.1:8080", "http://localhost:8080/mcp", false},
      {"http://localhost:8081", "http://localhost:8080/mcp", false},
      {"http://localhost:8080?x=1", "http://localhost:8080/mcp", false},
      {"http://u@localhost:8080", "http://localhost:8080/mcp", false},
      {"", "http://localhost:8080/mcp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resourceCoversEndpoint(c.resource, c.endpoint), c.covers) << c.resource << " for " << c.endpoint;
  }
}

TEST(OAuthChallengeTest, Table) {
  // The Bearer challenge has to be found behind another scheme in the same header value, where
  // commas separate challenges as well as parameters.
  BearerChallenge c = parseBearerChallenge(
      R"(Basic realm="x", Bearer resource_metadata="https://h/.well-known/oauth-protected-resource", scope="a b")");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.resource_metadata, "https://h/.well-known/oauth-protected-resource");
  EXPECT_EQ(c.scope, "a b");
  // A comma directly after the scheme name means no challenge is found, and the name must match as
  // a whole word. The bare word at the end of the value does count, in either letter case.
  EXPECT_FALSE(parseBearerChallenge("Bearer, realm=x").found);
  EXPECT_FALSE(parseBearerChallenge("xbearer realm=x").found);
  EXPECT_TRUE(parseBearerChallenge("bearer").found);
  // Backslash escapes inside a quoted value are undone, and the next scheme name ends the
  // parameters even without a comma before it.
  EXPECT_EQ(parseBearerChallenge(R"(bearer scope="say \"hi\"" Basic realm=y)").scope, R"(say "hi")");
  // Parameter names are lowercased and the last duplicate wins: A=1 followed by a=3 leaves a
  // single entry, a with the value 3. The trailing word has no equals sign and adds nothing.
  EXPECT_EQ(parseAuthParams(R"(A=1, b="2", a=3 Next)"), (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  // An unclosed quote takes the rest of the text as its value. The second member is the offset at
  // which parsing stopped: one quote and four letters give 5, the end of the input.
  EXPECT_EQ(parseAuthParamValue(R"("open)", 0), (std::pair<std::string, size_t>{"open", 5}));
}

TEST(OAuthDecodeTest, TokenResponseAndApply) {
  // Unknown members and text after the closing brace do not make the response fail.
  Result<TokenResponse> t = decodeTokenResponse(R"({"access_token":"a","expires_in":20,"x":[1]} trailing)");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->expires_in, 20);
  // A lifetime is a hint: one we cannot use is unknown rather than a refused
  // token, and one past a year is a year.
  const std::pair<std::string, int64_t> lifetimes[] = {
      {"\"20\"", 0},
      {"true", 0},
      {"[20]", 0},
      {"null", 0},
      {"-5", 0},
      {"-1e400", 0},
      {"2.5", 2},
      {"3.6e3", 3600},
      {"31536000", 31536000},
      {"31536001", 31536000},
      {"9223372036854775807", 31536000},
      {"99999999999999999999", 31536000},
      {"1e400", 31536000},
  };
  // Each entry is pasted into the JSON as written, so the quotes in the first one make it a
  // string, not a number. Fractions are cut off, so 2.5 gives 2. The two values with exponent 400
  // exceed the range of a double, and their sign decides between 0 and the cap of 365 * 86400 =
  // 31536000 seconds.
  for (const auto& [written, want] : lifetimes) {
    Result<TokenResponse> r = decodeTokenResponse(R"({"access_token":"a","expires_in":)" + written + "}");
    ASSERT_TRUE(r.ok()) << written << ": " << r.error().Message();
    EXPECT_EQ(r->expires_in, want) << written;
  }
  // Leniency ends at the token itself: an access_token of the wrong type refuses the whole
  // response.
  EXPECT_FALSE(decodeTokenResponse(R"({"access_token":7})").ok());
  // The token alone already fills the limit, so the JSON around it pushes the body over.
  EXPECT_FALSE(decodeTokenResponse("{\"access_token\":\"" + std::string(kOAuthJSONLimit, 'a') + "\"}").ok());

  OAuthTokenState s;
  s.refresh_token = "r0";
  s.scope = "s0";
  // Any time other than the zero value will do, because a zero expiry stands for an unknown one
  // further down.
  const WallTime now = WallTime{} + std::chrono::hours(1000);
  s.expiry = now;
  // The response leaves out refresh token, scope and type. The first two must keep their old
  // values, or a refresh that does not repeat them would lose them; the type falls back to Bearer.
  applyTokenResponse(s, now, TokenResponse{.access_token = "a1", .expires_in = 20});
  EXPECT_EQ(s.access_token, "a1");
  EXPECT_EQ(s.refresh_token, "r0");
  EXPECT_EQ(s.scope, "s0");
  EXPECT_EQ(s.token_type, "Bearer");
  EXPECT_EQ(s.expiry, now + std::chrono::seconds(20));
  // However large the lifetime handed in, the expiry is a year ahead, never
  // wrapped into the past.
  for (int64_t e : {int64_t{31536001}, INT64_MAX}) {
    // INT64_MAX seconds added to now would overflow, so the lifetime has to be capped before the
    // addition. With 31536001 the cap takes off a single second.
    applyTokenResponse(s, now, TokenResponse{.access_token = "a1", .expires_in = e});
    EXPECT_EQ(s.expiry, now + kMaxTokenLifetime) << e;
    EXPECT_EQ(s.issued, now);
  }
  for (int64_t e : {int64_t{0}, int64_t{-5}}) {
    applyTokenResponse(
        s, now,
        TokenResponse{
            .access_token = "a2", .refresh_token = "r1", .token_type = "DPoP", .expires_in = e, .scope = "s1"});
    // The loop above left an expiry one year ahead, so the zero value shows that an unusable
    // lifetime clears the old expiry instead of keeping it. Fields present in the response replace
    // the stored ones.
    EXPECT_EQ(s.expiry, WallTime{});
    EXPECT_EQ(s.refresh_token, "r1");
    EXPECT_EQ(s.token_type, "DPoP");
    EXPECT_EQ(s.scope, "s1");
  }
}

TEST(OAuthRandomTest, Base64URL) {
  Result<std::string> a = randomBase64URL(32);
  ASSERT_TRUE(a.ok());
  // 32 bytes are 256 bits; at 6 bits per character that takes 42.67, rounded up to 43 characters
  // without padding.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_of("+/="), std::string::npos);
  EXPECT_NE(*a, *randomBase64URL(32));
}

// GoogleTest builds a new fixture for each test, so the answer queue and the request log start
// empty every time. The server's address is known only at run time, which is why the JSON bodies
// are put together from base().
class OAuthServerTest : public ::testing::Test {
 protected:
  testing::ScriptedServer server_;
  netclient::Client client_ = newOAuthHTTPClient(nullptr);
  std::string base() const { return server_.url(); }
};

TEST_F(OAuthServerTest, DiscoversThroughTheChallenge) {
  testing::ScriptedResponse challenge;
  challenge.status = 401;
  challenge.path = "/mcp";
  // Two headers share one name and the first holds no Bearer challenge, so a lookup that stopped
  // at the first value would miss the metadata address.
  challenge.headers = {{"WWW-Authenticate", "Basic realm=\"r\""},
                       {"WWW-Authenticate", "Bearer resource_metadata=\"" + base() + "/meta\", scope=\"tools\""}};
  server_.Enqueue(challenge);
  auto meta = testing::JsonResponse(
      200, R"({"resource":")" + base() + R"(/mcp","authorization_servers":[")" + base() + R"(/tenant1/"]})");
  meta.path = "/meta";
  server_.Enqueue(meta);
  Result<ProtectedResourceDiscovery> d = discoverProtectedResource(Background(), client_, U(base() + "/mcp"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->challenge_scope, "tools");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Request 0 is the probe that provokes the 401, a minimal initialize call; request 1 fetches the
  // metadata from the address named in the challenge.
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(requests[0].body.size(), 58u);
  EXPECT_EQ(requests[1].Header("Accept"), "application/json");

  // The issuer used below comes out of the discovered metadata, once its resource has been matched
  // against the configured endpoint.
  Result<ResourceAndIssuer> ri =
      oauthResourceAndIssuer(d->metadata.resource, d->metadata.authorization_servers, U(base() + "/mcp"));
  ASSERT_TRUE(ri.ok()) << ri.error().Message();
  // Issuer metadata: the first candidate fails, the second carries a
  // trailing slash on the issuer and is accepted.
  auto second = testing::JsonResponse(200, R"({"issuer":")" + base() + R"(/tenant1/","authorization_endpoint":")" +
                                               base() + R"(/authorize","token_endpoint":")" + base() + "/token\"}");
  // Tied to the second candidate's path so that the first candidate, which is asked for earlier,
  // does not use up this answer.
  second.path = "/.well-known/openid-configuration/tenant1";
  server_.Enqueue(second);
  Result<AuthorizationServerMetadata> as = discoverAuthorizationServer(Background(), client_, ri->issuer);
  ASSERT_TRUE(as.ok()) << as.error().Message();
  EXPECT_EQ(as->token_endpoint, base() + "/token");
  // Index 2 follows the probe and the resource metadata request, so it is the first issuer
  // candidate, the one that failed.
  EXPECT_EQ(server_.requests()[2].path, "/.well-known/oauth-authorization-server/tenant1");
}

TEST_F(OAuthServerTest, DiscoveryFailures) {
  // A second server listens on its own port, which is enough to make it a different origin.
  testing::ScriptedServer other;
  testing::ScriptedResponse challenge;
  challenge.status = 401;
  challenge.headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + other.url() + "/meta\""}};
  server_.Enqueue(challenge);
  Result<ProtectedResourceDiscovery> d = discoverProtectedResource(Background(), client_, U(base() + "/mcp"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "MCP OAuth resource metadata URL changed origin");
  // One request means that just the probe went out: the foreign address is refused before anything
  // is fetched, and there is no fallback to the well-known addresses.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(other.request_count(), 0u);

  // No challenge: both well-known addresses are tried, and the last error is kept.
  Result<ProtectedResourceDiscovery> none = discoverProtectedResource(Background(), client_, U(base() + "/mcp"));
  ASSERT_FALSE(none.ok());
  // Searching backwards from position 0 can match at the start only, so this is a prefix test;
  // what follows the status is left open. The address in the message is the root one, which is
  // tried after the one ending in /mcp.
  EXPECT_EQ(none.error().Message().rfind("MCP OAuth protected resource discovery failed: GET " + base() +
                                             "/.well-known/oauth-protected-resource: HTTP 500: ",
                                         0),
            0u)
      << none.error().Message();

  // The server list is valid here, so the error can come from the resource alone: /mcp/ does not
  // cover /mcp.
  Result<ResourceAndIssuer> ri = oauthResourceAndIssuer(base() + "/mcp/", {base()}, U(base() + "/mcp"));
  ASSERT_FALSE(ri.ok());
  EXPECT_EQ(ri.error().Message(), "MCP OAuth: protected resource \"" + base() +
                                      "/mcp/\" does not match configured endpoint \"" + base() + "/mcp\"");
  // With the resource empty as well, the missing server list is what gets reported.
  EXPECT_EQ(oauthResourceAndIssuer("", {}, U(base() + "/mcp")).error().Message(),
            "MCP OAuth: protected resource metadata has no authorization_servers");
  // Issuer differing in letter case is refused on every candidate.
  for (int i = 0; i < 2; ++i) {
    // An issuer without a path has two candidates, hence two answers; with one, the last error
    // would no longer be the mismatch expected below.
    server_.Enqueue(testing::JsonResponse(200, R"({"issuer":"http://LOCALHOST:1"})"));
  }
  Result<AuthorizationServerMetadata> as = discoverAuthorizationServer(Background(), client_, U(base()));
  ASSERT_FALSE(as.ok());
  EXPECT_EQ(as.error().Message(),
            "MCP OAuth authorization server discovery failed: issuer mismatch: "
            "metadata=\"http://LOCALHOST:1\" requested=\"" +
                base() + "\"");
}

// Root-level metadata whose resource is the origin: accepted for the
// endpoint beneath it, and the resource asked for is the metadata's.
TEST_F(OAuthServerTest, RootLevelResourceMetadata) {
  testing::ScriptedResponse challenge;
  challenge.status = 401;
  challenge.path = "/mcp";
  server_.Enqueue(challenge);
  testing::ScriptedResponse missing;
  missing.status = 404;
  // The path-specific address comes first and must be absent for discovery to move on to the root.
  missing.path = "/.well-known/oauth-protected-resource/mcp";
  server_.Enqueue(missing);
  auto meta = testing::JsonResponse(200, R"({"resource":")" + base() + R"(","authorization_servers":[")" + base() +
                                             R"(/tenant1"],"scopes_supported":["a","b"]})");
  meta.path = "/.well-known/oauth-protected-resource";
  server_.Enqueue(meta);
  auto as = testing::JsonResponse(200, R"({"issuer":")" + base() + R"(/tenant1","authorization_endpoint":")" + base() +
                                           R"(/tenant1/authorize","token_endpoint":")" + base() + "/tenant1/token\"}");
  as.path = "/.well-known/oauth-authorization-server/tenant1";
  server_.Enqueue(as);
  // Runs the whole chain in one call: the probe, both resource metadata addresses, then the
  // metadata of the issuer listed there.
  Result<OAuthDiscovery> d = discoverOAuth(Background(), client_, U(base() + "/mcp"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->resource, base());
  EXPECT_EQ(d->authorization_server.token_endpoint, base() + "/tenant1/token");
  EXPECT_EQ(d->scopes_supported, (std::vector<std::string>{"a", "b"}));
}

// A server without protected-resource metadata (the 2025-03-26 revision):
// its origin stands in for the authorization server, with the metadata
// there (an issuer of the origin), else the default endpoints; a server
// whose metadata fails otherwise gets no such stand-in.
TEST_F(OAuthServerTest, ServerWithoutResourceMetadata) {
  for (const bool has_metadata : {true, false}) {
    SCOPED_TRACE(has_metadata);
    // A server per round keeps the queue and default answer of one round out of the next.
    testing::ScriptedServer srv;
    testing::ScriptedResponse missing;
    missing.status = 404;
    // Every address without a queued answer is now a 404, which makes the resource metadata absent
    // rather than broken.
    srv.SetDefaultResponse(missing);
    testing::ScriptedResponse challenge;
    challenge.status = 401;
    challenge.path = "/mcp";
    srv.Enqueue(challenge);
    if (has_metadata) {
      auto as = testing::JsonResponse(200, R"({"issuer":")" + srv.url() + R"(/oauth","authorization_endpoint":")" +
                                               srv.url() + R"(/oauth/authorize","token_endpoint":")" + srv.url() +
                                               R"(/oauth/token","registration_endpoint":")" + srv.url() +
                                               "/oauth/register\"}");
      as.path = "/.well-known/oauth-authorization-server";
      srv.Enqueue(as);
    }
    Result<OAuthDiscovery> d = discoverOAuth(Background(), client_, U(srv.url() + "/mcp"));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // No metadata names a resource, so the configured endpoint itself is used.
    EXPECT_EQ(d->resource, srv.url() + "/mcp");
    // With metadata the endpoints are those it lists under /oauth; without it they are /authorize,
    // /token and /register directly at the origin.
    const std::string prefix = has_metadata ? srv.url() + "/oauth" : srv.url();
    EXPECT_EQ(d->authorization_server.authorization_endpoint, prefix + "/authorize");
    EXPECT_EQ(d->authorization_server.token_endpoint, prefix + "/token");
    EXPECT_EQ(d->authorization_server.registration_endpoint, prefix + "/register");
  }
  testing::ScriptedResponse broken;
  // A 500 does not prove that the metadata is missing, so discovery must fail here instead of
  // falling back to the origin.
  broken.status = 500;
  server_.SetDefaultResponse(broken);
  Result<OAuthDiscovery> d = discoverOAuth(Background(), client_, U(base() + "/mcp"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message().rfind("MCP OAuth protected resource discovery failed: ", 0), 0u) << d.error().Message();
}

TEST_F(OAuthServerTest, CrossOriginRedirectIsHandedBack) {
  testing::ScriptedServer other;
  testing::ScriptedResponse same;
  same.status = 302;
  // The relative target resolves to the same origin and is followed. The second answer points to
  // another server, and there the redirect is returned as an ordinary response with status 302,
  // not as an error.
  same.headers = {{"Location", "/next"}};
  server_.Enqueue(same);
  testing::ScriptedResponse away;
  away.status = 302;
  away.headers = {{"Location", other.url() + "/x"}};
  server_.Enqueue(away);
  netclient::Request req;
  req.url = base() + "/start";
  Result<netclient::Response> r = oauthDo(Background(), client_, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server_.requests().at(1).path, "/next");
  EXPECT_EQ(other.request_count(), 0u);

  // A same-origin loop ends after ten redirects.
  testing::ScriptedResponse loop;
  loop.status = 302;
  loop.headers = {{"Location", "/loop"}};
  server_.SetDefaultResponse(loop);
  // The two requests from the first half are already in the log, so the loop is counted from here.
  const size_t before = server_.request_count();
  req.url = base() + "/loop";
  Result<netclient::Response> looped = oauthDo(Background(), client_, req);
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error().Message().find("stopped after 10 redirects"), std::string::npos);
  // The original request plus ten followed redirects make 11; the redirect in the last answer is
  // the one that raises the error.
  EXPECT_EQ(server_.request_count() - before, 11u);
}

TEST_F(OAuthServerTest, Registration) {
  struct Case {
    std::vector<std::string> supported;
    std::string want;
  };
  // An empty list means client_secret_basic, and a list with no usable method means none. The last
  // case shows that the choice does not follow the server's order: client_secret_post wins
  // although none is listed first.
  const Case cases[] = {{{}, "client_secret_basic"},
                        {{"private_key_jwt"}, "none"},
                        {{"none", "client_secret_post"}, "client_secret_post"}};
  for (const Case& c : cases) {
    server_.Enqueue(testing::JsonResponse(201, R"({"client_id":"cid","client_secret":"sec"})"));
    AuthorizationServerMetadata meta;
    meta.registration_endpoint = base() + "/register";
    meta.token_endpoint_auth_methods_supported = c.supported;
    Result<ClientRegistration> reg =
        registerOAuthClient(Background(), client_, "http://127.0.0.1:9/oauth/callback", meta);
    ASSERT_TRUE(reg.ok()) << reg.error().Message();
    // The scripted answer names no method, so the one that was asked for must be carried into the
    // result.
    EXPECT_EQ(reg->token_endpoint_auth_method, c.want);
    // The body is compared as exact text with its keys in alphabetical order, so a new field or
    // another order in the request has to be reflected here.
    EXPECT_EQ(
        server_.requests().back().body,
        R"({"client_name":"Tarnwick","grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:9/oauth/callback"],"response_types":["code"],"token_endpoint_auth_method":")" +
            c.want + "\"}");
  }
  // Empty metadata has no registration endpoint, and the call fails for that reason.
  EXPECT_EQ(registerOAuthClient(Background(), client_, "x", {}).error().Message(),
            "MCP OAuth: authorization server does not advertise dynamic client registration");
  // A success status is not enough: without a client_id the registration is refused, even though a
  // secret was returned.
  server_.Enqueue(testing::JsonResponse(200, R"({"client_secret":"s"})"));
  AuthorizationServerMetadata meta;
  meta.registration_endpoint = base() + "/register";
  EXPECT_EQ(registerOAuthClient(Background(), client_, "x", meta).error().Message(),
            "MCP OAuth client registration returned no client_id");
}

TEST_F(OAuthServerTest, TokenRequests) {
  OAuthTokenState s;
  s.token_endpoint = base() + "/token";
  // The space and the ampersand show that id and secret are form-encoded one by one before they
  // are joined with a colon and put into Base64: "my id" becomes my+id and "p&ss" becomes p%26ss.
  s.client_id = "my id";
  s.client_secret = "p&ss";
  server_.Enqueue(testing::JsonResponse(200, R"({"access_token":"at","expires_in":20})"));
  Result<TokenResponse> t =
      requestOAuthToken(Background(), client_, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}}, s);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto req = server_.requests().back();
  // No method has been set yet, so the credentials go into the Authorization header and stay out
  // of the body.
  EXPECT_EQ(req.body, "grant_type=refresh_token&refresh_token=r");
  EXPECT_EQ(req.Header("Authorization"), "Basic " + Base64Encode("my+id:p%26ss"));
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");

  s.token_endpoint_auth_method = "client_secret_post";
  // An error member makes the request fail even under HTTP 200. The description holds a token-like
  // string to check that it is removed from the message while the words before it survive.
  server_.Enqueue(testing::JsonResponse(
      200, R"({"error":"invalid_grant","error_description":"bad Bearer abcdefghijklmnopqrstuvwxyz0123"})"));
  Result<TokenResponse> e = requestOAuthToken(Background(), client_, {{"grant_type", "refresh_token"}}, s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message().rfind("invalid_grant: bad ", 0), 0u);
  EXPECT_EQ(e.error().Message().find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << e.error().Message();
  req = server_.requests().back();
  // The secret has moved from the header to the body. Fields are sent in key order, so it stands
  // before grant_type.
  EXPECT_EQ(req.body, "client_secret=p%26ss&grant_type=refresh_token");
  EXPECT_FALSE(req.HasHeader("Authorization"));

  s.token_endpoint_auth_method = "none";
  server_.Enqueue(testing::JsonResponse(400, R"({"error":"invalid_client"})"));
  Result<TokenResponse> bad = requestOAuthToken(Background(), client_, {{"grant_type", "x"}}, s);
  ASSERT_FALSE(bad.ok());
  // With an error status the message quotes the status and the body as received, unlike the error
  // under HTTP 200 above.
  EXPECT_EQ(bad.error().Message(), R"(MCP OAuth token request: HTTP 400: {"error":"invalid_client"})");
  // A token made of blanks counts as missing.
  server_.Enqueue(testing::JsonResponse(200, R"({"access_token":" "})"));
  EXPECT_EQ(requestOAuthToken(Background(), client_, {}, s).error().Message(), "token response has no access_token");
}

}  // namespace
}  // namespace tw::mcpwire
