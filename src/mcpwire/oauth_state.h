#pragma once

// The stored OAuth sign-in of a streamable HTTP MCP server and its use:
// "oauth.json" and "oauth.generation" in the server's private state
// directory, the lock file that guards them across processes, the gate that
// lets one refresh per directory run at a time in this process, and the
// client that hands a session its bearer token before every request and
// refreshes it after a rejection.
//
// The state file holds the client secret and the tokens: it is written with
// mode 0600, refused unless it is a regular file owned by this user, and its
// group and other bits are cleared when found loose. No token or secret is
// ever put into an error text.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "mcpwire/oauth.h"
#include "netclient/http.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::mcpwire {

struct MCPOAuthState {
  int version = 0;
  std::string resource;
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::string client_id;
  std::string client_secret;
  std::string token_endpoint_auth_method;
  std::string scope;
  // Scopes the server demanded later (403 "insufficient_scope") that the
  // next sign-in asks for besides scope; space-separated.
  std::string required_scope;
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  WallTime expiry{};  // zero: no expiry known
  WallTime issued{};  // when the access token was received; zero: unknown
};

// The scopes of a and then those of b not in a, space-separated, each once.
std::string unionOAuthScopes(std::string_view a, std::string_view b);
// The scopes of want not in held.
std::string missingOAuthScopes(std::string_view want, std::string_view held);

std::string mcpOAuthStatePath(std::string_view dir);
std::string mcpOAuthGenerationPath(std::string_view dir);

// A missing file reads as the zero record.
Result<MCPOAuthState> loadMCPOAuthState(std::string_view dir);
// The file's text for a record (version 1, two-space indentation).
std::string encodeMCPOAuthState(MCPOAuthState state);
Result<MCPOAuthState> decodeMCPOAuthState(std::string_view text);
// The caller holds the state lock.
Error saveMCPOAuthState(std::string_view dir, MCPOAuthState state);

Result<std::string> loadMCPOAuthGeneration(std::string_view dir);
Error saveMCPOAuthGeneration(std::string_view dir, std::string_view generation);
// The caller holds the state lock.
Error bumpMCPOAuthGeneration(std::string_view dir);

using ReleaseFunc = std::function<void()>;
Result<ReleaseFunc> acquireMCPOAuthStateLock(const Context& ctx, std::string_view dir);
Result<ReleaseFunc> acquireMCPOAuthRefreshGate(const Context& ctx, std::string_view dir);
Result<std::string> captureMCPOAuthGeneration(const Context& ctx, std::string_view dir);
Error saveMCPOAuthStateIfGenerationUnchanged(const Context& ctx, std::string_view dir, std::string_view captured,
                                             const MCPOAuthState& state);

// Marks the failures after which only a new sign-in helps: the token
// endpoint refused the refresh, the access token expired without a refresh
// token, the server rejected a token the stored sign-in cannot replace, or
// the sign-in was cleared or replaced while refreshing.
extern const Error kErrOAuthSignInExpired;
// Marks a request refused for a scope the sign-in does not hold (403
// "insufficient_scope"): only a sign-in with the wider scope helps.
extern const Error kErrOAuthInsufficientScope;

// How long before its expiry an access token is replaced: 30 s, or half the
// token's lifetime when that is shorter, so that a token living less than
// 30 s is still used (and refreshed once) instead of refreshed before every
// request.
Duration oauthRefreshMargin(const MCPOAuthState& state);
// A non-blank access token with no known expiry, or one outside the margin.
bool oauthAccessTokenUsable(WallTime now, const MCPOAuthState& state);
bool sameOAuthRefreshState(const MCPOAuthState& a, const MCPOAuthState& b);

struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  WallTime expiry{};
};

// The OAuth hook of one session transport of a streamable HTTP server.
// Thread-safe: one mutex serialises token requests and rejections, so
// requests rejected together refresh once. A token the endpoint answered
// with is saved before it is handed out, even when the caller that asked
// for it gave up meanwhile: the endpoint may have retired the refresh token
// it was given, and the new one is the only one left.
class MCPOAuthClient {
 public:
  // None (nullptr, no error) when the stored state has neither an access
  // nor a refresh token.
  static Result<std::shared_ptr<MCPOAuthClient>> New(std::string dir, const netclient::Client* base);

  // The token to send before a request; none when there is no access token.
  Result<std::optional<OAuthToken>> Token(const Context& ctx);
  // After a 401 or 403: refreshes when it can; success means "send again".
  // rejected_authorization is the request's "Authorization" header.
  Error Authorize(const Context& ctx, std::string_view rejected_authorization);
  // After a 403 "insufficient_scope" demanding scope of the request whose
  // "Authorization" header was rejected_authorization: nothing (send again)
  // when a newer sign-in has been stored meanwhile, which is taken up; else
  // records the demand in the stored sign-in (required_scope), so that the
  // next sign-in asks for it, and gives the demanded scopes the sign-in
  // does not hold (all of them when it holds every one).
  Result<std::optional<std::string>> RequireScope(const Context& ctx, std::string_view scope,
                                                  std::string_view rejected_authorization);

  MCPOAuthState state() const;
  bool canRefresh() const;

  // The clock, for tests.
  void SetClockForTest(std::function<WallTime()> now) { now_ = std::move(now); }

 private:
  MCPOAuthClient(std::string dir, MCPOAuthState state, netclient::Client client)
      : dir_(std::move(dir)), state_(std::move(state)), client_(std::move(client)) {}
  bool CanRefreshLocked() const;
  Result<std::optional<OAuthToken>> TokenAfterRejectionLocked(const Context& ctx, bool rejected,
                                                              std::string rejected_token);
  Error RefreshLocked(const Context& ctx, bool forced, const std::string& rejected_token);

  const std::string dir_;
  mutable std::mutex mu_;
  MCPOAuthState state_;
  netclient::Client client_;
  Error fatal_err_;
  int fatal_err_returns_ = 0;
  std::function<WallTime()> now_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace tw::mcpwire
