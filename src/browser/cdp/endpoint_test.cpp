/*
 * Tests endpoint resolution with a scripted HTTP server standing in for the browser's version
 * page. Responses are queued before the call that consumes them, and the recorded requests show
 * which path was probed. Socket endpoints need no server, since they are judged by their host
 * alone. The last test covers the retry loop, once with an endpoint that can never pass and once
 * with a server that recovers.
 */
#include "browser/cdp/endpoint.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/http_server.h"

namespace tw::browser::cdp {
namespace {

using tw::testing::JsonResponse;
using tw::testing::ScriptedServer;

// Shared tail of the refusal message, joined to the quoted host in the expectations.
constexpr char kNotLoopback[] =
    " is not loopback; a DevTools endpoint grants full control of the browser and its files";

// Address and port alone are an http endpoint, probed at /json/version; the
// reported socket URL is vetted too.
TEST(EndpointTest, HTTPEndpointsAreProbed) {
  ScriptedServer server;
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  server.Enqueue(
      JsonResponse(200, R"({"Browser":"Chrome/156","webSocketDebuggerUrl":"ws://127.0.0.1:9/devtools/browser/a"})"));
  // The blanks around the address must be trimmed before it is parsed.
  Result<std::string> got = resolveWebSocketURL(Background(), " " + hostport + " ", nullptr, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "ws://127.0.0.1:9/devtools/browser/a");
  server.Enqueue(JsonResponse(200, R"({"webSocketDebuggerUrl":"ws://[::1]:9/devtools/browser/b"})"));
  // The trailing slash of the base path must not double up: the probe goes to
  // "/base/json/version", as checked below.
  EXPECT_EQ(resolveWebSocketURL(Background(), "http://" + hostport + "/base/", nullptr, false).value(),
            "ws://[::1]:9/devtools/browser/b");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].path, "/json/version");
  EXPECT_EQ(server.requests()[1].path, "/base/json/version");

  // The wanted text is a prefix, because the parser's own wording follows it in the "not json"
  // case.
  struct Case {
    std::string name;
    tw::testing::ScriptedResponse response;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"elsewhere", JsonResponse(200, R"({"webSocketDebuggerUrl":"ws://example-host:9/devtools/browser/c"})"),
       std::string("cdp: endpoint host \"example-host\"") + kNotLoopback},
      {"no socket", JsonResponse(200, R"({"webSocketDebuggerUrl":" "})"),
       "cdp: " + hostport + " reported no webSocketDebuggerUrl; start Chrome with --remote-debugging-port"},
      {"status", JsonResponse(404, "{}"), "cdp: probe http://" + hostport + "/json/version: status 404"},
      {"not json", JsonResponse(200, "<html>"), "cdp: probe http://" + hostport + "/json/version: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One response is queued per case, so a probe that asked twice would upset the case after it.
    server.Enqueue(c.response);
    Result<std::string> r = resolveWebSocketURL(Background(), hostport, nullptr, false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(HasPrefix(r.error().Message(), c.want)) << r.error().Message();
  }
  // With the server stopped its port refuses connections, which must read as no endpoint being
  // there rather than as a failed probe.
  server.Stop();
  Result<std::string> gone = resolveWebSocketURL(Background(), hostport, nullptr, false);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(HasPrefix(gone.error().Message(), "cdp: no DevTools endpoint at " + hostport + ": "))
      << gone.error().Message();
}

// A socket URL is used as given, once its host passes.
TEST(EndpointTest, SocketEndpointsAreVettedOnly) {
  EXPECT_EQ(resolveWebSocketURL(Background(), "ws://localhost:9222/devtools/browser/x", nullptr, false).value(),
            "ws://localhost:9222/devtools/browser/x");
  // The brackets belong to the URL syntax and must be gone before the host is compared as an IPv6
  // literal.
  EXPECT_TRUE(resolveWebSocketURL(Background(), "ws://[::1]:9222/devtools/browser/x", nullptr, false).ok());
  EXPECT_TRUE(resolveWebSocketURL(Background(), "ws://127.8.9.10:9222/", nullptr, false).ok());
  EXPECT_TRUE(resolveWebSocketURL(Background(), "ws://[::ffff:127.0.0.1]:9222/", nullptr, false).ok());
  struct Case {
    std::string endpoint;
    std::string want;
  };
  // These fail before any network traffic: on the host, on blank input, on the scheme or in the
  // URL parser. "localhost.example" guards against a mere prefix match on "localhost".
  const std::vector<Case> cases = {
      {"ws://example-host:1/", std::string("cdp: endpoint host \"example-host\"") + kNotLoopback},
      {"ws://10.0.0.2:9222/", std::string("cdp: endpoint host \"10.0.0.2\"") + kNotLoopback},
      {"ws://[::2]:9222/", std::string("cdp: endpoint host \"::2\"") + kNotLoopback},
      {"ws://localhost.example:9222/", std::string("cdp: endpoint host \"localhost.example\"") + kNotLoopback},
      {"  ", "cdp: endpoint is empty"},
      {"ftp://127.0.0.1:21/", "cdp: endpoint \"ftp://127.0.0.1:21/\" must use http, https, ws, or wss"},
      {"http://127.0.0.1:%zz/", "cdp: parse endpoint \"http://127.0.0.1:%zz/\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<std::string> r = resolveWebSocketURL(Background(), c.endpoint, nullptr, false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(HasPrefix(r.error().Message(), c.want)) << r.error().Message();
  }
  // The same host that was refused above passes once remote endpoints are allowed.
  EXPECT_TRUE(resolveWebSocketURL(Background(), "ws://example-host:1/", nullptr, true).ok());
}

// Every failure is tried again until the context ends; the last one is
// named.
TEST(EndpointTest, WaitingRetriesUntilTheEnd) {
  // Long enough for several attempts at the 100 ms retry interval, all failing the same way, so
  // the last error is predictable.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(350));
  Result<std::string> r = waitForEndpoint(ctx, "ws://example-host:1/", nullptr, false);
  cancel();
  ASSERT_FALSE(r.ok());
  // The wait wraps the last attempt's error, so both messages appear in full, one after the other.
  EXPECT_EQ(r.error().Message(), std::string("cdp: browser did not expose a DevTools endpoint: cdp: endpoint host "
                                             "\"example-host\"") +
                                     kNotLoopback);
  ScriptedServer server;
  // The first attempt gets the 503 and must be retried; the second finds the socket URL.
  server.Enqueue(JsonResponse(503, "{}"));
  server.Enqueue(JsonResponse(200, R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9/devtools/browser/d"})"));
  EXPECT_EQ(waitForEndpoint(Background(), server.url(), nullptr, false).value(), "ws://127.0.0.1:9/devtools/browser/d");
  // Exactly two requests: the loop stops at the first success.
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace tw::browser::cdp
