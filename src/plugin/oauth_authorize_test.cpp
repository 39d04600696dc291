/*
 * Tests the sign-in from both ends: opener callbacks play the browser, while a scripted or a real
 * authorisation server plays the remote side. The first test covers refusals that need no network,
 * and the URL that is built. The second runs a table of callback requests against
 * ScriptedAuthServer and expects that no state file remains. The last signs in to the SDK's
 * example server, uses the stored token in a new session and then forgets it. The helpers get and
 * callbackWith turn an authorisation URL into the request a browser would send back.
 */
#include "plugin/oauth_authorize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "base/url.h"
#include "mcpwire/oauth.h"
#include "mcpwire/oauth_state.h"
#include "netclient/http.h"
#include "plugin/node_peer_test.h"
#include "plugin/session.h"
#include "plugin/spec.h"
#include "testing/http_server.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"

namespace tw::plugin {
namespace {

using testing::JsonResponse;
using testing::ScriptedResponse;
using testing::ScriptedServer;

// What a browser does with the page: one GET, its answer read whole.
struct page {
  // Becomes -1 when the request itself fails; body then holds the error message.
  int status = 0;
  std::string location;
  std::string body;
};
page get(const std::string& u) {
  // Redirects are not followed, so a test can see a 302 and its Location and make the next request
  // itself.
  netclient::Client c = netclient::DefaultClient().WithoutRedirects();
  Result<netclient::Response> r = c.Do(Background(), netclient::Request{.method = "GET", .url = u});
  if (!r.ok()) return page{-1, "", r.error().Message()};
  page p{r->status, r->header.Get("Location"), ""};
  // Reads at most 1 MiB; if reading fails, the body stays empty and the status is kept.
  Result<std::string> body = r->ReadAll(1 << 20);
  if (body.ok()) p.body = *body;
  return p;
}

// The callback address of an authorisation URL with the query replaced.
std::string callbackWith(const std::string& auth_url, const std::string& query) {
  Result<url::URL> u = url::Parse(auth_url);
  // The listener's port differs from run to run, so the address is taken from redirect_uri. An
  // empty query still leaves a trailing "?".
  return u.ok() ? u->Query().Get("redirect_uri") + "?" + query : "";
}

Spec httpSpec(std::string url, std::string state_dir) {
  Spec s;
  s.Name = "remote";
  s.Type = "http";
  s.URL = std::move(url);
  s.StateDir = std::move(state_dir);
  s.Authorized = true;
  return s;
}

TEST(AuthorizeHTTPMCPTest, Preconditions) {
  testing::TempDir dir;
  // Does nothing, as these cases must be refused before the opener is reached.
  const BrowserOpener opener = [](const std::string&) { return Error(); };
  struct Case {
    std::string type;
    std::map<std::string, std::string> headers;
    std::string state_dir;
    // False passes an empty BrowserOpener, which the validation must reject.
    bool opener;
    std::string want;
  };
  const Case cases[] = {
      {"http", {}, dir.Join("s"), false, "MCP OAuth: browser opener is required"},
      {"stdio", {}, dir.Join("s"), true, "MCP OAuth is only available for HTTP transports"},
      {"sse", {}, dir.Join("s"), true, "MCP OAuth is only available for HTTP transports"},
      {"http",
       {{"Authorization", "Bearer mine"}},
       dir.Join("s"),
       true,
       "MCP OAuth is unavailable while explicit authentication is configured"},
      {"Streamable_HTTP", {}, " ", true, "MCP OAuth: private state directory is unavailable"},
  };
  // Each case breaks one condition and keeps the others valid, so the message shows which check
  // refused it. "Streamable_HTTP" also proves that the type is compared without regard to case,
  // since it gets as far as the directory check.
  for (const Case& c : cases) {
    Spec s = httpSpec("https://mcp.example/mcp", c.state_dir);
    s.Type = c.type;
    s.Headers = c.headers;
    EXPECT_EQ(AuthorizeHTTPMCP(Background(), c.opener ? opener : BrowserOpener(), s).Message(), c.want) << c.type;
  }
  // A refusal must come before the state directory is made.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("s")));
  // The verifier and challenge are the well-known example pair of RFC 7636.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The endpoint brings its own query: tenant=1 must survive, state=old must give way to "st", and
  // the empty scope must not appear.
  Result<std::string> u = buildAuthorizationURL(
      "https://as.example/authorize?tenant=1&state=old", "cid", "http://127.0.0.1:9/oauth/callback", "st",
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "https://mcp.example/mcp", "");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // Compares the whole string, so it also fixes the order of the parameters, which is
  // alphabetical.
  EXPECT_EQ(
      *u,
      "https://as.example/authorize?client_id=cid&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&"
      "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Foauth%2Fcallback&resource=https%3A%2F%"
      "2Fmcp.example%2Fmcp&response_type=code&state=st&tenant=1");
}

// A scripted authorisation server: discovery, registration and tokens on
// 127.0.0.1, with the PKCE methods it claims.
class ScriptedAuthServer {
 public:
  // methods is JSON text pasted in as it stands, such as ["S256"] or []. The answers are queued in
  // the order in which a full sign-in asks for them; a case that fails early leaves the later ones
  // unused.
  explicit ScriptedAuthServer(const std::string& methods) {
    const std::string base = srv_.url();
    ScriptedResponse prm =
        JsonResponse(200, R"({"resource":")" + base + R"(/mcp","authorization_servers":[")" + base + R"("]})");
    // The path of the MCP endpoint, "/mcp", is appended to the well-known path.
    prm.path = "/.well-known/oauth-protected-resource/mcp";
    srv_.Enqueue(prm);
    ScriptedResponse as =
        JsonResponse(200, R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base +
                              R"(/authorize","token_endpoint":")" + base + R"(/token","registration_endpoint":")" +
                              base + R"(/register","code_challenge_methods_supported":)" + methods + "}");
    as.path = "/.well-known/oauth-authorization-server";
    srv_.Enqueue(as);
    // Answers with a secret and "client_secret_post", so the token request runs with a
    // confidential client.
    ScriptedResponse reg = JsonResponse(201, R"({"client_id":"cid","client_secret":"sec",)"
                                             R"("token_endpoint_auth_method":"client_secret_post"})");
    reg.path = "/register";
    srv_.Enqueue(reg);
    ScriptedResponse token = JsonResponse(200, R"({"access_token":"at","token_type":"Bearer","expires_in":3600})");
    token.path = "/token";
    srv_.Enqueue(token);
  }
  // Must equal the resource named in the metadata queued above.
  std::string url() const { return srv_.url() + "/mcp"; }
  ScriptedServer& server() { return srv_; }

 private:
  ScriptedServer srv_;
};

// The browser's visit decides: a request for another path is answered 404
// and changes nothing; a wrong state ends the sign-in; nothing is stored
// unless it succeeds, and a clearing meanwhile makes it fail at the end.
TEST(AuthorizeHTTPMCPTest, CallbackRules) {
  struct Case {
    std::string name;
    std::string methods;
    // Null for cases that must fail before any page is opened.
    std::function<std::string(const std::string& auth_url, const Spec& spec)> browser;  // the callback query
    std::string want;
  };
  const Case cases[] = {
      {"plain only", R"(["plain"])", nullptr, "MCP OAuth: authorization server does not support PKCE S256"},
      {"lower-case s256", R"(["s256"])", nullptr, "MCP OAuth: authorization server does not support PKCE S256"},
      {"wrong state", R"(["S256"])",
       [](const std::string& u, const Spec&) {
         // Cutting the callback address at its path leaves scheme, host and port, to which another
         // path is added. This request goes first: if it ended the sign-in, the message expected
         // below would not appear.
         const std::string icon = callbackWith(u, "");
         EXPECT_EQ(get(icon.substr(0, icon.find("/oauth/callback")) + "/favicon.ico").status, 404);
         // Carries a code as well, so the case shows that a code does not make up for a wrong
         // state.
         page p = get(callbackWith(u, "state=other&code=c1"));
         EXPECT_EQ(p.status, 400);
         EXPECT_EQ(p.body, "Tarnwick could not complete MCP authorization. You can close this window.");
         return std::string();
       },
       "MCP OAuth callback state did not match"},
      {"server error", "[]",
       [](const std::string& u, const Spec&) {
         // The right state is read from the URL so that the request gets past that check. It sends
         // an error and a code together, and the error must win.
         const std::string state = url::Parse(u)->Query().Get("state");
         get(callbackWith(u, "state=" + state + "&error=access_denied&error_description=no&code=c1"));
         return std::string();
       },
       "MCP OAuth authorization failed: access_denied: no"},
      {"blank code", "[]",
       [](const std::string& u, const Spec&) {
         // The two %20 decode to spaces, which trimming removes, so the code counts as missing.
         const std::string state = url::Parse(u)->Query().Get("state");
         get(callbackWith(u, "state=" + state + "&code=%20%20"));
         return std::string();
       },
       "MCP OAuth callback did not include an authorization code"},
      {"cleared meanwhile", "[]",
       [](const std::string& u, const Spec& spec) {
         // Nothing is stored yet, so the call reports false, but it still bumps the generation
         // that the running sign-in captured.
         Result<bool> cleared = ReconcileHTTPMCPOAuthAfterRemoval("", spec);
         EXPECT_TRUE(cleared.ok() && !*cleared);
         const std::string state = url::Parse(u)->Query().Get("state");
         page p = get(callbackWith(u, "state=" + state + "&code=c1"));
         // The callback itself is in order, so the browser sees success; the sign-in fails later,
         // when it tries to save.
         EXPECT_EQ(p.status, 200);
         return std::string();
       },
       "MCP OAuth authorization was invalidated while waiting for the browser; authorize again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ScriptedAuthServer as(c.methods);
    // Neither "state" nor "remote" exists yet, so the sign-in has to create both.
    Spec spec = httpSpec(as.url(), dir.Join("state/remote"));
    // The browser runs beside the sign-in, as a real one would.
    std::thread browser;
    BrowserOpener opener = [&](const std::string& u) {
      // The URL is copied because the string belongs to the sign-in, which may return before the
      // thread ends. The case and the spec are borrowed and outlive the join below.
      if (c.browser) browser = std::thread([&c, u, &spec] { c.browser(u, spec); });
      return Error();
    };
    Error err = AuthorizeHTTPMCP(Background(), opener, spec);
    // A std::thread destroyed while joinable ends the process, so it is joined before the checks.
    // Cases without a browser start no thread.
    if (browser.joinable()) browser.join();
    EXPECT_EQ(err.Message(), c.want);
    // Holds for each case, including the one whose callback was answered with 200.
    EXPECT_FALSE(std::filesystem::exists(mcpwire::mcpOAuthStatePath(spec.StateDir)));
  }
}

// The whole sign-in against the SDK's example server with its OAuth
// option; a new session then lists the tools with the stored token.
TEST(AuthorizeHTTPMCPTest, RealSignInAgainstTheSDKExampleServer) {
  TW_REQUIRE_MCP_PEER_ENTRY(script, "@modelcontextprotocol/sdk", testing::kSDKExampleHTTPServer);
  testpeer::OAuthExampleServer peer;
  ASSERT_TRUE(peer.Start(script));
  testing::TempDir dir;
  Spec spec = httpSpec(peer.MCPURL(), dir.Join("state/remote"));

  // Without a sign-in the server's 401 asks for one.
  {
    Result<std::shared_ptr<sdkSessionTransport>> t = newSDKSessionTransport(Background(), HostProfile("core-v1"), spec);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    Result<std::string> r = (*t)->call(Background(), "tools/list", "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Contains(r.error().Message(), "MCP OAuth authorization is required")) << r.error().Message();
    (*t)->close();
  }

  // Written on the opener's inner thread and read after the sign-in; the join inside the opener
  // orders the two.
  page callback;
  int opened = 0;
  BrowserOpener opener = [&](const std::string& u) {
    ++opened;
    // Joined at once, so both requests are finished before the opener returns. The code therefore
    // arrives before AuthorizeHTTPMCP starts to wait, and it must not be lost.
    std::thread([&, u] {
      page consent = get(u);
      // The example server redirects without asking a user anything; its Location is the
      // listener's address with code and state.
      EXPECT_EQ(consent.status, 302) << consent.body;
      callback = get(consent.location);
    }).join();
    return Error();
  };
  Error err = AuthorizeHTTPMCP(Background(), opener, spec);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(callback.body,
            "<!doctype html><title>Tarnwick MCP authorized</title><p>Authorization completed. You can close this "
            "window and return to Tarnwick.</p>");
  struct stat st{};
  ASSERT_EQ(::stat(mcpwire::mcpOAuthStatePath(spec.StateDir).c_str(), &st), 0);
  // The file holds tokens and a client secret, so just its owner may read it; the directory below
  // is held to the same rule.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(spec.StateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = dir.ReadFile("state/remote/oauth.json");
  EXPECT_TRUE(Contains(text, "\"version\": 1")) << text;
  EXPECT_TRUE(Contains(text, "\"resource\": \"" + spec.URL + "\"")) << text;
  EXPECT_TRUE(Contains(text, "\"issuer\": \"http://localhost:" + std::to_string(peer.auth_port))) << text;
  EXPECT_TRUE(Contains(text, "\"token_endpoint_auth_method\": \"client_secret_post\"")) << text;

  // A new transport has nothing in memory from the sign-in, so success here shows that the stored
  // file is enough.
  Result<std::shared_ptr<sdkSessionTransport>> t = newSDKSessionTransport(Background(), HostProfile("core-v1"), spec);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Result<std::string> r = (*t)->call(Background(), "tools/list", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(Contains(*r, "\"greet\"")) << *r;
  (*t)->close();

  // Forgetting the sign-in: kept for an endpoint the stored resource stands
  // for (host case aside, or beneath its path), removed otherwise.
  std::string upper = spec.URL;
  // The 9 is the length of "localhost"; port and path stay as they are.
  upper.replace(upper.find("localhost"), 9, "LOCALHOST");
  // Both calls must leave the file in place, or the removal further down would have nothing to
  // delete and return false.
  for (const std::string& kept : {upper, spec.URL + "/other"}) {
    Result<bool> cleared = ReconcileHTTPMCPOAuthAfterRemoval(kept, spec);
    ASSERT_TRUE(cleared.ok());
    EXPECT_FALSE(*cleared) << kept;
  }
  std::string sibling = spec.URL;
  // Swaps the last "/mcp" for "/other", which gives an endpoint beside the stored resource instead
  // of beneath it.
  sibling.replace(sibling.rfind("/mcp"), 4, "/other");
  Result<bool> cleared = ReconcileHTTPMCPOAuthAfterRemoval(sibling, spec);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(std::filesystem::exists(mcpwire::mcpOAuthStatePath(spec.StateDir)));
}

}  // namespace
}  // namespace tw::plugin
