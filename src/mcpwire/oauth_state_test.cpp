/*
 * Runs the sign-in storage and MCPOAuthClient against a temporary directory and a scripted token
 * endpoint. A test stores a state, queues the endpoint's answers, moves the fixture's clock, and
 * then checks the tokens handed out, the file contents and the number of refresh requests. That
 * count is the main evidence: it shows whether a refresh was shared, skipped or repeated. Held
 * responses keep a refresh open while another thread clears the sign-in or cancels the caller.
 */
#include "mcpwire/oauth_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "testing/http_server.h"

namespace tw::mcpwire {
namespace {

class OAuthStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-oauth-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // fresh directory gives a test its own files, lock and refresh gate.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes raw bytes past the save functions, which lets tests plant contents that those functions
  // would not produce.
  void Write(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }

  // A signed-in state whose token endpoint is the scripted server.
  MCPOAuthState SignedIn(std::chrono::seconds expires_in) {
    // Leaves issued at zero, so the refresh margin is the full 30 s: with expires_in of 20 s the
    // first Token() refreshes, with an hour it does not.
    MCPOAuthState s;
    s.resource = "https://mcp.example.com/mcp";
    s.issuer = "https://as.example.com";
    s.authorization_endpoint = "https://as.example.com/authorize";
    s.token_endpoint = server_.url() + "/token";
    s.client_id = "cid";
    s.client_secret = "sec";
    s.token_endpoint_auth_method = "client_secret_post";
    s.access_token = "old-access";
    s.refresh_token = "refresh-1";
    s.token_type = "Bearer";
    s.expiry = now_ + expires_in;
    return s;
  }
  std::shared_ptr<MCPOAuthClient> Client() {
    Result<std::shared_ptr<MCPOAuthClient>> c = MCPOAuthClient::New(dir_, nullptr);
    EXPECT_TRUE(c.ok());
    // New gives nullptr without an error when no token is stored, so a test has to save its state
    // before calling this.
    if (!c.ok() || !*c) return nullptr;
    (*c)->SetClockForTest([this] { return now_; });
    return *c;
  }
  size_t TokenRequests() const {
    size_t n = 0;
    // Counts by path, so other requests to the server would not be mistaken for refreshes.
    for (const auto& r : server_.requests()) n += r.path == "/token";
    return n;
  }

  std::string dir_;
  testing::ScriptedServer server_;
  WallTime now_ = std::chrono::system_clock::now();
};

TEST_F(OAuthStateTest, FileFormatAndModes) {
  MCPOAuthState s;
  s.resource = "https://h/mcp?a=<b>&c";
  s.client_id = "cid";
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  std::ifstream in(dir_ + "/oauth.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"resource\": \"https://h/mcp?a=\\u003cb\\u003e\\u0026c\",\n  \"issuer\": \"\",\n"
            "  \"authorization_endpoint\": \"\",\n  \"token_endpoint\": \"\",\n  \"client_id\": \"cid\",\n"
            "  \"expiry\": \"0001-01-01T00:00:00Z\"\n}\n");
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/oauth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<MCPOAuthState> back = loadMCPOAuthState(dir_);
  ASSERT_TRUE(back.ok());
  // s.version was 0; saving stores 1 regardless.
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->resource, s.resource);
  EXPECT_EQ(back->expiry, WallTime{});

  // Loose bits are tightened on load.
  ASSERT_EQ(chmod((dir_ + "/oauth.json").c_str(), 0644), 0);
  ASSERT_TRUE(loadMCPOAuthState(dir_).ok());
  ASSERT_EQ(stat((dir_ + "/oauth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Write("oauth.json", R"({"version": 2})");
  EXPECT_EQ(loadMCPOAuthState(dir_).error().Message(), "decode MCP OAuth state: unsupported version 2");
  // Exactly 1048576 bytes passes the size check and fails later, because blanks are not JSON. One
  // byte more is refused for its size.
  Write("oauth.json", std::string(1048576, ' '));
  EXPECT_NE(loadMCPOAuthState(dir_).error().Message(), "read MCP OAuth state: file is too large");
  Write("oauth.json", std::string(1048577, ' '));
  EXPECT_EQ(loadMCPOAuthState(dir_).error().Message(), "read MCP OAuth state: file is too large");

  std::filesystem::remove(dir_ + "/oauth.json");
  Result<MCPOAuthState> missing = loadMCPOAuthState(dir_);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->version, 0);
  Write("elsewhere.json", "{}");
  // The link points to a readable regular file, so a load that followed it would report an
  // unsupported version 0. Loading and saving both refuse the link itself.
  ASSERT_EQ(symlink((dir_ + "/elsewhere.json").c_str(), (dir_ + "/oauth.json").c_str()), 0);
  EXPECT_EQ(loadMCPOAuthState(dir_).error().Message(), "read MCP OAuth state: refusing non-regular file");
  EXPECT_EQ(saveMCPOAuthState(dir_, s).Message(), "save MCP OAuth state: refusing non-regular file");
  EXPECT_EQ(saveMCPOAuthState(" ", s).Message(), "save MCP OAuth state: private state directory is unavailable");
}

TEST_F(OAuthStateTest, Generation) {
  EXPECT_EQ(*loadMCPOAuthGeneration(dir_), "");
  ASSERT_FALSE(bumpMCPOAuthGeneration(dir_));
  Result<std::string> g = loadMCPOAuthGeneration(dir_);
  ASSERT_TRUE(g.ok());
  // 24 random bytes make 32 base64url characters, with no padding.
  EXPECT_EQ(g->size(), 32u);
  EXPECT_EQ(*captureMCPOAuthGeneration(Background(), dir_), *g);
  MCPOAuthState s;
  // The captured "" stands for the time before the bump, so the save is refused and no state file
  // appears. With the current generation the same save goes through.
  EXPECT_EQ(saveMCPOAuthStateIfGenerationUnchanged(Background(), dir_, "", s).Message(),
            "MCP OAuth authorization was invalidated while waiting for the browser; authorize again");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/oauth.json"));
  EXPECT_FALSE(saveMCPOAuthStateIfGenerationUnchanged(Background(), dir_, *g, s));
  Write("oauth.generation", " \n");
  EXPECT_EQ(loadMCPOAuthGeneration(dir_).error().Message(), "read MCP OAuth generation: empty generation");
  // One byte over the limit of 256.
  Write("oauth.generation", std::string(257, 'a'));
  EXPECT_EQ(loadMCPOAuthGeneration(dir_).error().Message(), "read MCP OAuth generation: file is too large");
  EXPECT_EQ(saveMCPOAuthGeneration(dir_, " ").Message(), "save MCP OAuth generation: generation is empty");
}

// A stored registration without tokens is not a sign-in: the file exists, yet New gives no client
// and no error.
TEST_F(OAuthStateTest, NoTokensNoClient) {
  MCPOAuthState s;
  s.client_id = "cid";
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  Result<std::shared_ptr<MCPOAuthClient>> c = MCPOAuthClient::New(dir_, nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, nullptr);
}

TEST_F(OAuthStateTest, RefreshesBeforeExpiryAndKeepsRefreshToken) {
  // 20 s left is inside the 30 s margin, so the first Token() refreshes although the old token has
  // not expired.
  ASSERT_FALSE(saveMCPOAuthState(dir_, SignedIn(std::chrono::seconds(20))));
  server_.Enqueue(testing::JsonResponse(200, R"({"access_token":"new-access","expires_in":3600})"));
  auto c = Client();
  ASSERT_NE(c, nullptr);
  Result<std::optional<OAuthToken>> t = c->Token(Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ((*t)->access_token, "new-access");
  EXPECT_EQ(TokenRequests(), 1u);
  // The secret travels in the body because the state says client_secret_post, and there is no
  // scope key because the stored scope is empty.
  EXPECT_EQ(
      server_.requests()[0].body,
      "client_id=cid&client_secret=sec&grant_type=refresh_token&refresh_token=refresh-1&resource=https%3A%2F%2Fmcp."
      "example.com%2Fmcp");
  Result<MCPOAuthState> stored = loadMCPOAuthState(dir_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->access_token, "new-access");
  // The answer carried no refresh token, so the old one has to survive; losing it would force a
  // new sign-in at the next expiry.
  EXPECT_EQ(stored->refresh_token, "refresh-1");
  // Fresh now: the next token costs no request.
  ASSERT_TRUE(c->Token(Background()).ok());
  EXPECT_EQ(TokenRequests(), 1u);
}

// The two clients have separate mutexes, so the refresh gate of their common directory is what
// serialises them. The second to pass it finds new-access on disk, differing from the rejected
// old-access, and returns without a request. The hour of lifetime rules out expiry as the cause.
TEST_F(OAuthStateTest, TwoSessionsRejectedTogetherRefreshOnce) {
  ASSERT_FALSE(saveMCPOAuthState(dir_, SignedIn(std::chrono::hours(1))));
  server_.Enqueue(testing::JsonResponse(200, R"({"access_token":"new-access","expires_in":3600})"));
  auto a = Client();
  auto b = Client();
  ASSERT_TRUE(a && b);
  Error ea, eb;
  std::thread ta([&] { ea = a->Authorize(Background(), "Bearer old-access"); });
  std::thread tb([&] { eb = b->Authorize(Background(), "Bearer old-access"); });
  ta.join();
  tb.join();
  EXPECT_FALSE(ea) << ea.Message();
  EXPECT_FALSE(eb) << eb.Message();
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ((*a->Token(Background()))->access_token, "new-access");
  EXPECT_EQ((*b->Token(Background()))->access_token, "new-access");
}

TEST_F(OAuthStateTest, ClearingDuringRefreshInvalidatesIt) {
  ASSERT_FALSE(saveMCPOAuthState(dir_, SignedIn(std::chrono::hours(1))));
  // The held response keeps the refresh waiting at the endpoint until ReleaseHeld().
  testing::ScriptedResponse held =
      testing::StreamResponse({{R"({"access_token":"new-access"})"}}, testing::StreamEnd::kHold);
  held.headers = {{"Content-Type", "application/json"}};
  server_.Enqueue(held);
  auto c = Client();
  ASSERT_NE(c, nullptr);
  Error err;
  std::thread t([&] { err = c->Authorize(Background(), "Bearer old-access"); });
  // Once the request has arrived, RefreshLocked has read the state and the generation and given up
  // the state lock. Clearing any earlier would test a different path.
  ASSERT_TRUE(server_.WaitForRequests(1));
  {
    // Can be acquired while the refresh is still in flight, since the lock is not held over the
    // network request.
    Result<ReleaseFunc> lock = acquireMCPOAuthStateLock(Background(), dir_);
    ASSERT_TRUE(lock.ok());
    // Removing the file and bumping the generation under one lock is how a sign-in is cleared. The
    // refresh sees the changed generation and must not bring the file back.
    std::filesystem::remove(dir_ + "/oauth.json");
    ASSERT_FALSE(bumpMCPOAuthGeneration(dir_));
    (*lock)();
  }
  server_.ReleaseHeld();
  t.join();
  EXPECT_EQ(err.Message(),
            "MCP OAuth token refresh was invalidated while contacting the token endpoint; authorize again");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/oauth.json"));
}

// The first call asks the endpoint, the second returns the kept error without a request, and the
// third asks again, which is why two refusals are queued.
TEST_F(OAuthStateTest, FailedRefreshIsReportedTwiceThenRetried) {
  ASSERT_FALSE(saveMCPOAuthState(dir_, SignedIn(std::chrono::seconds(10))));
  server_.Enqueue(testing::JsonResponse(400, R"({"error":"invalid_grant"})"));
  server_.Enqueue(testing::JsonResponse(400, R"({"error":"invalid_grant"})"));
  auto c = Client();
  ASSERT_NE(c, nullptr);
  Result<std::optional<OAuthToken>> first = c->Token(Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(),
            R"(refresh MCP OAuth token: MCP OAuth token request: HTTP 400: {"error":"invalid_grant"})");
  EXPECT_TRUE(Is(first.error(), kErrOAuthSignInExpired));
  EXPECT_EQ(c->Token(Background()).error().Message(), first.error().Message());
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_FALSE(c->Token(Background()).ok());
  EXPECT_EQ(TokenRequests(), 2u);
}

TEST_F(OAuthStateTest, TokenTypesAndNoRefreshToken) {
  MCPOAuthState s = SignedIn(std::chrono::hours(1));
  s.token_type = "bearer";
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  // The type is compared without regard to case but handed out as it was stored.
  EXPECT_EQ((*Client()->Token(Background()))->token_type, "bearer");
  s.token_type = "MAC";
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  EXPECT_EQ(Client()->Token(Background()).error().Message(), "MCP OAuth: unsupported token type \"MAC\"");
  s.token_type = "Bearer";
  s.refresh_token.clear();
  // Expired an hour ago and without a refresh token: Token() still gives the old token, as there
  // is nothing to refresh with. After the rejection Authorize fails before contacting the
  // endpoint.
  s.expiry = now_ - std::chrono::hours(1);
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  auto c = Client();
  EXPECT_EQ((*c->Token(Background()))->access_token, "old-access");  // still sent
  Error rejected = c->Authorize(Background(), "Bearer old-access");
  EXPECT_EQ(rejected.Message(), "MCP OAuth authorization is required; authorize this MCP server");
  EXPECT_TRUE(Is(rejected, kErrOAuthSignInExpired));
  EXPECT_EQ(TokenRequests(), 0u);
}

std::string Rotated(int n) {
  return Sprintf(R"({"access_token":"access-%d","refresh_token":"refresh-%d","expires_in":8})", n, n);
}

// Tokens that live 8 s, shorter than the usual 30 s margin, with a refresh
// token the endpoint retires at every use: each token is used for the first
// half of its life and refreshed once, and every rotated refresh token is
// on disk before its access token goes out.
TEST_F(OAuthStateTest, ShortLivedTokensRefreshOncePerTokenAndSaveEachRotation) {
  MCPOAuthState s = SignedIn(std::chrono::seconds(8));
  // With the issue time known the margin is half of 8 s, so 4 s.
  s.issued = now_;
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  for (int n = 2; n <= 4; ++n) server_.Enqueue(testing::JsonResponse(200, Rotated(n)));
  auto c = Client();
  ASSERT_NE(c, nullptr);
  const WallTime start = now_;
  struct Step {
    int after_seconds;
    const char* access;
    size_t requests;
  };
  // The first token expires at 8 s: at 3 s, 3 + 4 is below 8 and it is kept; at 5 s, 5 + 4 is past
  // 8 and it is replaced. access-2 then runs to 13 s, so it holds at 8 s and is replaced at 10 s.
  // access-3 runs to 18 s and is replaced at 15 s. The repeated step at 10 s shows that the new
  // token costs no second request.
  for (const Step& step :
       {Step{0, "old-access", 0}, Step{3, "old-access", 0}, Step{5, "access-2", 1}, Step{6, "access-2", 1},
        Step{8, "access-2", 1}, Step{10, "access-3", 2}, Step{10, "access-3", 2}, Step{15, "access-4", 3}}) {
    now_ = start + std::chrono::seconds(step.after_seconds);
    Result<std::optional<OAuthToken>> t = c->Token(Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ((*t)->access_token, step.access) << step.after_seconds;
    EXPECT_EQ(TokenRequests(), step.requests) << step.after_seconds;
    // Read back after each step: the file has to hold the token that was just handed out.
    Result<MCPOAuthState> stored = loadMCPOAuthState(dir_);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->access_token, step.access);
  }
  const std::vector<testing::RecordedRequest> reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const std::string used = i == 0 ? "refresh-1" : "refresh-" + std::to_string(i + 1);
    // Request i, counted from 0, carries refresh-(i+1), the token received with the answer before
    // it. The "&" marks the end of the value, so a longer number would not match.
    EXPECT_NE(reqs[i].body.find("refresh_token=" + used + "&"), std::string::npos) << reqs[i].body;
  }
  Result<MCPOAuthState> stored = loadMCPOAuthState(dir_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->refresh_token, "refresh-4");
  // The last refresh came 15 s after the start, and 8 s of lifetime gives 23 s.
  EXPECT_EQ(stored->issued, start + std::chrono::seconds(15));
  EXPECT_EQ(stored->expiry, start + std::chrono::seconds(23));

  // A sign-in stored without its time of issue is refreshed once at first
  // use, and its successor then lasts.
  s = SignedIn(std::chrono::seconds(8));
  // No issue time here, so the margin is 30 s against 8 s left and the first call refreshes. The
  // answer sets the issue time, the margin drops to 4 s, and the second call sends nothing.
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  server_.Enqueue(testing::JsonResponse(200, Rotated(5)));
  auto d = Client();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d->Token(Background()))->access_token, "access-5");
  EXPECT_EQ((*d->Token(Background()))->access_token, "access-5");
  EXPECT_EQ(TokenRequests(), 4u);
}

// The caller gives up while the token endpoint is answering: the endpoint
// has retired the old refresh token, so its answer is saved all the same.
TEST_F(OAuthStateTest, RotationIsSavedWhenTheCallerGivesUp) {
  ASSERT_FALSE(saveMCPOAuthState(dir_, SignedIn(std::chrono::seconds(5))));
  testing::ScriptedResponse held = testing::StreamResponse({{Rotated(2)}}, testing::StreamEnd::kHold);
  held.headers = {{"Content-Type", "application/json"}};
  server_.Enqueue(held);
  auto c = Client();
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  // The structured binding is copied into the lambda by name, since C++17 does not let a lambda
  // capture one directly.
  std::thread t([&, ctx = ctx] { (void)c->Token(ctx); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  // Cancelled after the request arrived and before the answer is let go, so the answer is read and
  // saved wholly after the caller gave up.
  cancel();
  server_.ReleaseHeld();
  t.join();
  Result<MCPOAuthState> stored = loadMCPOAuthState(dir_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->access_token, "access-2");
  EXPECT_EQ(stored->refresh_token, "refresh-2");
}

TEST(OAuthScopesTest, UnionAndMissing) {
  // The order of first appearance is kept, and scopes already present are skipped.
  EXPECT_EQ(unionOAuthScopes("a b", "b c a d"), "a b c d");
  EXPECT_EQ(unionOAuthScopes("", " x  y "), "x y");
  EXPECT_EQ(missingOAuthScopes("a b c b", "b"), "a c");
  EXPECT_EQ(missingOAuthScopes("a", "a"), "");
}

// A demanded scope is stored for the next sign-in and survives a refresh;
// the file keeps it out when there is none.
TEST_F(OAuthStateTest, RequiredScopeIsStoredAndKeptByARefresh) {
  MCPOAuthState s = SignedIn(std::chrono::seconds(3600));
  s.scope = "read";
  ASSERT_FALSE(saveMCPOAuthState(dir_, s));
  EXPECT_EQ(encodeMCPOAuthState(s).find("required_scope"), std::string::npos);
  std::shared_ptr<MCPOAuthClient> c = Client();
  ASSERT_TRUE(c);
  // "read" is held, so "write" alone is missing and recorded.
  Result<std::optional<std::string>> missing = c->RequireScope(Background(), "read write", "Bearer old-access");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(*missing, "write");
  // "read" is held according to the record, yet the server refused it, so the whole demand comes
  // back and joins the stored one as "write read".
  missing = c->RequireScope(Background(), "read", "Bearer old-access");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "read");
  Result<MCPOAuthState> stored = loadMCPOAuthState(dir_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->required_scope, "write read");

  server_.Enqueue(testing::JsonResponse(200, R"({"access_token":"new","token_type":"Bearer","expires_in":3600})"));
  // old-access is still the stored token, so this forces a real refresh. The answer says nothing
  // of required_scope, which is carried over from the file.
  ASSERT_FALSE(c->Authorize(Background(), "Bearer old-access"));
  stored = loadMCPOAuthState(dir_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->access_token, "new");
  EXPECT_EQ(stored->required_scope, "write read");

  // A sign-in stored by another process after the request went out: taken
  // up, and the request is sent again.
  MCPOAuthState wider = SignedIn(std::chrono::seconds(3600));
  wider.scope = "read write";
  wider.access_token = "wider";
  // Saved behind the client's back: memory still has "new" while the file has "wider" for the same
  // resource. RequireScope adopts the stored sign-in and gives no scope, meaning the request can
  // be sent again.
  ASSERT_FALSE(saveMCPOAuthState(dir_, wider));
  missing = c->RequireScope(Background(), "write", "Bearer new");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // Comes from memory without a refresh, which shows that RequireScope replaced the client's own
  // state and not just its answer.
  Result<std::optional<OAuthToken>> token = c->Token(Background());
  ASSERT_TRUE(token.ok() && token->has_value());
  EXPECT_EQ((*token)->access_token, "wider");
}

}  // namespace
}  // namespace tw::mcpwire
