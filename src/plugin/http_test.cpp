/*
 * Tests the URL check, the origin-bound client and the session transport built on it, over local
 * HTTP servers. Scripted servers return queued answers and record what reached them. fakeMCPServer
 * instead keeps session state and logs the requests it gets, and the tests count log lines to
 * prove how often a call was sent and on which session. The last test runs the full Client against
 * a Node server process.
 */
#include "plugin/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "mcpwire/oauth_state.h"
#include "plugin/client.h"
#include "plugin/node_peer_test.h"
#include "plugin/remote_tool.h"
#include "plugin/session.h"
#include "plugin/spec.h"
#include "proc/command.h"
#include "proc/group.h"
#include "testing/http_server.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"
#include "tool/bindings.h"

namespace tw::plugin {
namespace {

using testing::JsonResponse;
using testing::ScriptedResponse;
using testing::ScriptedServer;

// A streamable HTTP MCP server on 127.0.0.1 that answers by method: it
// hands out a session id at "initialize" (unless told not to), answers 404
// for a session it does not know, and can drop a session at a tools/call.
class fakeMCPServer {
 public:
  explicit fakeMCPServer(bool issue_ids = true) : issue_ids_(issue_ids) {
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    // 405 tells a streamable HTTP client that this server offers no event stream on GET, so
    // answers come only in the POST responses.
    srv_.Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    srv_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      // Only logs the end of the session; the id stays in known_. Tests look for the line, for
      // example "DELETE session-2".
      note("DELETE " + req.get_header_value("Mcp-Session-Id"));
      res.status = 200;
    });
    // Binding happens before the thread starts, so port_ is set by the time url() can be called
    // and connections can queue before the accept loop runs.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~fakeMCPServer() {
    // stop() makes listen_after_bind return, which lets join() finish. Destroying a thread that is
    // still joinable would terminate the process.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::vector<std::string> log() const {
    // Returns a copy made under the lock, since handler threads may append while a test reads.
    std::lock_guard lock(mu_);
    return log_;
  }
  void dropSessionAtNextCall() { drop_ = true; }
  // Every tools/call is refused with 403 "insufficient_scope" naming scope.
  void demandScopeAtCalls(std::string scope) {
    std::lock_guard lock(mu_);
    demanded_scope_ = std::move(scope);
  }
  void answerNotFound() { not_found_ = true; }

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so a caller must not hold the lock already.
  void note(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  // Answers one JSON-RPC message. The order of the checks matters: initialize comes first because
  // it carries no known session yet, then the session is checked, then notifications are
  // acknowledged, and only then do the tools/call refusals and the normal results apply.
  void post(const httplib::Request& req, httplib::Response& res) {
    Result<json::Value> v = json::Value::Parse(req.body);
    std::string method, id;
    if (v.ok()) {
      if (auto m = v->Find("method"); m && m->IsString()) method = std::string(m->AsString());
      // Keeps the id as raw JSON so that it can be pasted back unchanged, whether it is a number
      // or a quoted string. It stays empty when the message has no id.
      if (auto i = v->Find("id")) id = i->Raw();
    }
    const std::string sid = req.get_header_value("Mcp-Session-Id");
    // Logged before the lock below, because note() locks mu_ too. A line reads "tools/call
    // session-1 2025-11-25"; a missing header leaves its field empty but keeps the spaces, so the
    // prefix "initialize " still matches.
    note(method + " " + sid + " " + req.get_header_value("MCP-Protocol-Version"));
    std::lock_guard lock(mu_);
    if (method == "initialize") {
      // The counter starts at 0, so the first session is "session-1" and the one made after a drop
      // is "session-2"; the tests rely on these names.
      const std::string made = "session-" + std::to_string(++sessions_);
      if (issue_ids_) {
        res.set_header("Mcp-Session-Id", made);
        known_.insert(made);
      }
      res.set_content(R"({"jsonrpc":"2.0","id":)" + id +
                          R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
                          R"("serverInfo":{"name":"fake","version":"1"}}})",
                      "application/json");
      return;
    }
    // A server that issues no ids cannot judge a session, so there only not_found_ leads to this
    // 404. Otherwise an absent or forgotten id is refused.
    if (not_found_ || (issue_ids_ && !known_.count(sid))) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    // A message without an id is a JSON-RPC notification, which gets no response object: 202 with
    // an empty body acknowledges it.
    if (id.empty()) {
      res.status = 202;
      return;
    }
    // Refuses in the form of an OAuth bearer challenge; the scope in this header is where the
    // client learns what is being demanded.
    if (method == "tools/call" && !demanded_scope_.empty()) {
      res.status = 403;
      res.set_header("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"" + demanded_scope_ + "\"");
      return;
    }
    if (method == "tools/call" && drop_) {
      // Clearing the flag makes the drop happen once, so the repeated call on a new session
      // succeeds. Erasing the id makes any later use of the old session a 404 as well.
      drop_ = false;
      known_.erase(sid);
      res.status = 404;
      res.set_content("Session not found", "text/plain");
      return;
    }
    // An empty object answers any other method that carries an id, so unexpected requests succeed
    // rather than fail.
    std::string result = R"({})";
    if (method == "tools/list") result = R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})";
    if (method == "tools/call") result = R"({"content":[{"type":"text","text":"Echo: hi"}]})";
    res.set_content(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}", "application/json");
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  const bool issue_ids_;
  mutable std::mutex mu_;
  std::string demanded_scope_;    // guarded by mu_
  std::vector<std::string> log_;  // guarded by mu_
  std::set<std::string> known_;   // guarded by mu_
  int sessions_ = 0;              // guarded by mu_
  bool drop_ = false;             // guarded by mu_
  bool not_found_ = false;        // guarded by mu_
};

// Builds the spec the tests start from. Authorized is set by hand, as applyEstablishedLaunchGrant
// does after finding a grant. The name "remote" shows up in the expected error messages and tool
// names.
Spec httpSpec(std::string url) {
  Spec s;
  s.Name = "remote";
  s.Type = "http";
  s.URL = std::move(url);
  s.Authorized = true;
  return s;
}

// Counts by prefix, so the end of the prefix matters: "tools/call " with its space matches calls
// on any session, while "tools/call session-1 2025-11-25" matches one session and protocol
// version.
int countOf(const std::vector<std::string>& log, std::string_view prefix) {
  int n = 0;
  for (const std::string& l : log) n += HasPrefix(l, prefix) ? 1 : 0;
  return n;
}

TEST(ValidateMCPURLTest, Table) {
  struct Case {
    std::string url;
    std::string want;
  };
  // An empty want stands for success, as an Error without a failure has an empty message. The
  // upper-case "HTTP" passes because the scheme is lowered before it is compared, blanks count as
  // no URL at all, and "%zz" fails as a malformed percent escape.
  const Case cases[] = {
      {"https://h.example/mcp", ""},
      {"HTTP://127.0.0.1:9/mcp", ""},
      {"  ", "streamable-http plugin \"r\": url is required"},
      {"ftp://h/mcp", "streamable-http plugin \"r\": url must use http or https"},
      {"h.example/mcp", "streamable-http plugin \"r\": invalid url"},
      {"https:///mcp", "streamable-http plugin \"r\": invalid url"},
      {"http://h/%zz", "streamable-http plugin \"r\": invalid url"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateMCPURL("r", "streamable-http", c.url).Message(), c.want) << c.url;
  }
  EXPECT_EQ(canonicalHeaderKey("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(canonicalHeaderKey("authorization"), "Authorization");
}

// The client of one server: the configured headers replace the request's,
// nothing goes to another origin, a redirect to another origin comes back
// unfollowed, one within the origin is followed, and a DELETE still goes
// out after the connection's lifetime has ended.
TEST(SameOriginRoundTripperTest, HeadersOriginsAndRedirects) {
  // Two servers on different ports make two origins, since the port is part of an origin.
  ScriptedServer srv;
  ScriptedServer other;
  auto [life, end_life] = WithCancel(Background());
  Spec s = httpSpec(srv.url() + "/mcp");
  // The lower-case "authorization" must still replace the request's "Authorization"; RoundTrip
  // brings the name to canonical form before setting it.
  s.Headers = {{"authorization", "Bearer configured"}, {"x-team", "blue"}};
  Result<std::shared_ptr<sameOriginMCPRoundTripper>> client = newMCPHTTPClient(life, s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // Takes the request by value, and RoundTrip does too, so the header changes land in a copy. The
  // check on req after the first exchange depends on this.
  auto send = [&](netclient::Request req) { return (*client)->RoundTrip(Background(), std::move(req)); };

  srv.Enqueue(JsonResponse(200, "{}"));
  netclient::Request req{.method = "POST", .url = srv.url() + "/mcp", .body = "{}"};
  req.header.Set("Authorization", "Bearer from-the-request");
  Result<mcpwire::HTTPExchange> ex = send(req);
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  ex->release();
  EXPECT_EQ(srv.requests().back().Header("Authorization"), "Bearer configured");
  EXPECT_EQ(srv.requests().back().Header("X-Team"), "blue");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer from-the-request");  // the caller's copy is unchanged

  // The origin is compared before anything is sent, so the other server must see no request at
  // all, not merely one without the configured headers.
  netclient::Request elsewhere{.method = "POST", .url = other.url() + "/mcp"};
  ex = send(elsewhere);
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().Message(), "MCP request changed origin; configured headers were not sent");
  EXPECT_EQ(other.request_count(), 0u);

  ScriptedResponse away;
  away.status = 302;
  away.headers = {{"Location", other.url() + "/steal"}};
  srv.Enqueue(away);
  // The redirect is a successful exchange here: the 302 itself comes back with ok() true, and the
  // other server's request count stays at zero.
  ex = send(netclient::Request{.method = "GET", .url = srv.url() + "/mcp"});
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  EXPECT_EQ(ex->response.status, 302);
  ex->release();
  EXPECT_EQ(other.request_count(), 0u);

  // Two answers are queued because this one call makes two requests: the first takes the 307, and
  // the second, to "/moved" on the same origin, takes the 200.
  ScriptedResponse near;
  near.status = 307;
  near.headers = {{"Location", "/moved"}};
  srv.Enqueue(near);
  srv.Enqueue(JsonResponse(200, "{}"));
  ex = send(netclient::Request{.method = "GET", .url = srv.url() + "/mcp"});
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  EXPECT_EQ(ex->response.status, 200);
  ex->release();
  EXPECT_EQ(srv.requests().back().path, "/moved");
  EXPECT_EQ(srv.requests().back().Header("Authorization"), "Bearer configured");

  // From here the client's lifetime is over. A DELETE takes its context from the caller's ctx with
  // a timeout and is not linked to the lifetime, so it still reaches the server.
  end_life();
  srv.Enqueue(JsonResponse(200, "{}"));
  ex = send(netclient::Request{.method = "DELETE", .url = srv.url() + "/mcp"});
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  ex->release();
  EXPECT_EQ(srv.requests().back().method, "DELETE");
  EXPECT_FALSE(newMCPHTTPClient(Background(), httpSpec("not a url")).ok());
}

// The server forgets a session that existed: the call, a tool call too,
// runs once more on a new session. Without any session id a 404 is the
// endpoint's fault: a protocol error, nothing sent again.
TEST(HTTPSessionTransportTest, DroppedSessionAndNotFoundWithoutOne) {
  {
    // Expected sequence: initialize makes session-1, tools/list succeeds on it, tools/call gets
    // the 404, a second initialize makes session-2, and the same tools/call succeeds there.
    fakeMCPServer srv;
    Result<std::shared_ptr<sdkSessionTransport>> t =
        newSDKSessionTransport(Background(), HostProfile("core-v1"), httpSpec(srv.url()));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE((*t)->call(Background(), "tools/list", "").ok());
    // Set only after tools/list has succeeded, so the 404 hits a session that was already in use
    // rather than one that never worked.
    srv.dropSessionAtNextCall();
    Result<std::string> r = (*t)->call(Background(), "tools/call", R"({"name":"echo","arguments":{}})");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(Contains(*r, "Echo: hi"));
    (*t)->close();
    const std::vector<std::string> log = srv.log();
    EXPECT_EQ(countOf(log, "initialize "), 2) << Join(log, "\n");
    EXPECT_EQ(countOf(log, "tools/call session-1 2025-11-25"), 1) << Join(log, "\n");
    EXPECT_EQ(countOf(log, "tools/call session-2 2025-11-25"), 1) << Join(log, "\n");
    // Closing ends the replacement session, so the DELETE must carry the new id and not the one
    // the server forgot.
    EXPECT_EQ(countOf(log, "DELETE session-2"), 1) << Join(log, "\n");
  }
  {
    // With false the server sends no Mcp-Session-Id, so there is no session whose loss could
    // explain a later 404.
    fakeMCPServer srv(false);
    Result<std::shared_ptr<sdkSessionTransport>> t =
        newSDKSessionTransport(Background(), HostProfile("core-v1"), httpSpec(srv.url()));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE((*t)->call(Background(), "tools/list", "").ok());
    srv.answerNotFound();
    Result<std::string> r = (*t)->call(Background(), "tools/call", R"({"name":"echo","arguments":{}})");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(HasPrefix(r.error().Message(), "MCP endpoint returned HTTP 404 without an established session: "))
        << r.error().Message();
    EXPECT_EQ((*t)->diagnostics().LastErrorKind, "protocol");
    (*t)->close();
    // Exactly one logged call proves that the failed request was not repeated.
    EXPECT_EQ(countOf(srv.log(), "tools/call "), 1);
  }
}

// A stored sign-in for another resource refuses the transport; an
// explicit Authorization header leaves the stored sign-in unread.
TEST(HTTPSessionTransportTest, CreationChecks) {
  testing::TempDir dir;
  Spec s = httpSpec("https://mcp.example/mcp");
  s.StateDir = dir.Join("state");
  mcpwire::MCPOAuthState st;
  st.version = 1;
  st.resource = "https://other.example/mcp";
  st.access_token = "at";
  // saveMCPOAuthState returns an Error, which is true when it holds a failure, so ASSERT_FALSE
  // means that the state was stored.
  ASSERT_FALSE(mcpwire::saveMCPOAuthState(s.StateDir, st));
  Result<std::shared_ptr<sdkSessionTransport>> t = newSDKSessionTransport(Background(), HostProfile("core-v1"), s);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "http plugin \"remote\": stored OAuth token belongs to a different MCP resource; clear authentication "
            "and authorize this endpoint");
  // The mismatched sign-in is still in StateDir, so creation can succeed only because the
  // configured header takes precedence over it.
  s.Headers = {{"Authorization", "Bearer mine"}};
  EXPECT_TRUE(newSDKSessionTransport(Background(), HostProfile("core-v1"), s).ok());
  s.URL = "ftp://mcp.example/mcp";
  // The URL check labels the transport "streamable-http" even though the spec's Type is "http",
  // unlike the OAuth message above.
  EXPECT_EQ(newSDKSessionTransport(Background(), HostProfile("core-v1"), s).error().Message(),
            "streamable-http plugin \"remote\": url must use http or https");
}

// A call refused for a scope the sign-in lacks fails naming the scope and
// the sign-in that mends it, and the stored sign-in remembers the demand
// for the next sign-in; a sign-in stored for the origin's root resource is
// used for the endpoint beneath it.
TEST(HTTPSessionTransportTest, InsufficientScopeNamesTheScopeAndTheSignIn) {
  testing::TempDir dir;
  fakeMCPServer srv;
  Spec s = httpSpec(srv.url());
  s.StateDir = dir.Join("state");
  mcpwire::MCPOAuthState st;
  st.version = 1;
  st.resource = srv.url().substr(0, srv.url().rfind("/mcp"));
  st.scope = "mcp:basic";
  st.access_token = "at";
  ASSERT_FALSE(mcpwire::saveMCPOAuthState(s.StateDir, st));
  Result<std::shared_ptr<sdkSessionTransport>> t = newSDKSessionTransport(Background(), HostProfile("core-v1"), s);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_TRUE((*t)->call(Background(), "tools/list", "").ok());
  // The demand repeats "mcp:basic", which the sign-in already holds, so the error and the stored
  // required_scope must name just the difference, "mcp:write".
  srv.demandScopeAtCalls("mcp:basic mcp:write");
  Result<std::string> r = (*t)->call(Background(), "tools/call", R"({"name":"echo","arguments":{}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "MCP server \"remote\" needs the OAuth scope \"mcp:write\", which its sign-in does not hold; run "
            "`tarnwick mcp auth remote` to sign in again with it");
  EXPECT_TRUE(Is(r.error(), mcpwire::kErrOAuthInsufficientScope));
  (*t)->close();
  // Reads the state back from disk: recording the missing scope must leave the access token in
  // place.
  Result<mcpwire::MCPOAuthState> stored = mcpwire::loadMCPOAuthState(s.StateDir);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->required_scope, "mcp:write");
  EXPECT_EQ(stored->access_token, "at");
}

// The real server-everything in its streamable HTTP mode.
TEST(HTTPSessionTransportTest, RealServerOverStreamableHTTP) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  // The port is chosen before the server starts, because the process takes it from its PORT
  // variable and the spec's URL needs the same number.
  const int port = testpeer::FreePort();
  ASSERT_GT(port, 0);
  testpeer::NodePeer peer;
  ASSERT_TRUE(peer.Start({script, "streamableHttp"}, {"PORT=" + std::to_string(port)}, {"listening on port"}));

  Spec s = httpSpec("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  Result<std::shared_ptr<Client>> c = Client::start(Background(), Background(), HostProfile("core-v1"), s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Result<std::vector<tool::ToolPtr>> listed = (*c)->listTools(Background());
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  const std::vector<tool::ToolPtr>& tools = *listed;
  bool echo = false;
  // The listed name joins the server's name and its tool's name: "remote" and "echo" become
  // "mcp__remote__echo".
  for (const tool::ToolPtr& t : tools) echo = echo || t->Name() == "mcp__remote__echo";
  EXPECT_TRUE(echo);
  Result<std::string> r = (*c)->call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(Contains(*r, "Echo: hi")) << *r;
  // Progress comes over the answer's event stream.
  std::atomic<int> progress{0};
  // The callback holds progress by reference, so progress must outlive the calls made with ctx. It
  // is atomic so that a callback on another thread can count without a race.
  Context ctx = tool::WithProgress(Background(), [&](std::string_view) { ++progress; });
  r = (*c)->call(ctx, "tools/call",
                 R"({"name":"trigger-long-running-operation","arguments":{"duration":1,"steps":2}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Asks for at least one report rather than one per step, so the test does not depend on how many
  // the server sends for its two steps.
  EXPECT_GE(progress.load(), 1);
  (*c)->close();
}

}  // namespace
}  // namespace tw::plugin
