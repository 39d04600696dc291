#pragma once

// The HTTP-level operations of OAuth for streamable HTTP MCP servers:
// acceptable OAuth URLs, resource comparison, bearer challenges, discovery of
// protected resource metadata (RFC 9728) and authorisation server metadata
// (RFC 8414 with the OpenID configuration as fallback), dynamic client
// registration (RFC 7591), token endpoint requests and the application of a
// token response to a stored sign-in. Stateless; every function may run on
// any thread at once. Texts a server sends that reach an error pass the
// credential redaction first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "netclient/http.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::mcpwire {

// What the token operations read and update of a server's stored sign-in.
struct OAuthTokenState {
  std::string resource;
  std::string client_id;
  std::string client_secret;
  std::string token_endpoint;
  std::string token_endpoint_auth_method;
  std::string scope;
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  WallTime expiry{};  // the zero time point when no expiry is known
  WallTime issued{};  // when the access token was received; zero with no expiry
};

struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

struct AuthorizationServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
};

struct ClientRegistration {
  std::string client_id;
  std::string client_secret;
  std::string token_endpoint_auth_method;
};

// The longest lifetime a token answer is taken to give.
inline constexpr std::chrono::seconds kMaxTokenLifetime = std::chrono::hours(24 * 365);

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  // Seconds; 0 when unknown. The decoder gives 0 for a value that is not a
  // positive number and at most kMaxTokenLifetime for any other.
  int64_t expires_in = 0;
  std::string scope;
  std::string error;
  std::string error_description;
};

// At most this many bytes of a JSON answer are read.
inline constexpr size_t kOAuthJSONLimit = 1048577;

// A client for OAuth requests over base's transport: base's time-out, or 30 s
// when base has none. Redirects are followed by oauthDo, never by the client.
netclient::Client newOAuthHTTPClient(const netclient::Client* base);

// Sends req through client, following redirects to the origin of the first
// request (at most 10); a redirect to another origin is handed back as the
// response, unfollowed.
Result<netclient::Response> oauthDo(const Context& ctx, const netclient::Client& client, netclient::Request req);

// n bytes of the system's secure random source, base64url without padding.
Result<std::string> randomBase64URL(size_t n);

// "invalid URL" for text that does not parse, has no host, has user
// information or a fragment; accepts https, and http to localhost or a
// loopback address when allow_loopback_http; else "URL must use HTTPS".
Result<url::URL> parseSecureOAuthURL(std::string_view text, bool allow_loopback_http);

// Same scheme and host (case ignored), same encoded path and raw query;
// fragments ignored; nothing else normalised.
bool sameCanonicalResource(std::string_view a, std::string_view b);

// Whether the resource a server's protected-resource metadata names
// stands for the configured endpoint: the same resource, or (the metadata
// found at the root of the endpoint's origin) one of the same scheme, host
// and port, without query or fragment, whose path is the endpoint's or a
// prefix of it ending at a "/" ("http://h:1" and "http://h:1/a/" for
// "http://h:1/a/mcp"; not "http://h:1/a/m" nor "http://h:1/mcp/").
bool resourceCoversEndpoint(std::string_view resource, std::string_view endpoint);

struct BearerChallenge {
  std::string resource_metadata;
  std::string scope;
  bool found = false;
  std::string error;  // "insufficient_scope", "invalid_token", ...
};
// Reads the first Bearer challenge of one WWW-Authenticate value.
BearerChallenge parseBearerChallenge(std::string_view header);
std::map<std::string, std::string> parseAuthParams(std::string_view text);
// The value at start (quoted or a token) and the position after it.
std::pair<std::string, size_t> parseAuthParamValue(std::string_view text, size_t start);

// The well-known addresses tried, in order.
std::vector<std::string> protectedResourceMetadataURLs(const url::URL& server);
std::vector<std::string> authorizationServerMetadataURLs(const url::URL& issuer);

// Decoding of the answers (the first JSON value of at most kOAuthJSONLimit
// bytes; text after it is ignored).
Result<ProtectedResourceMetadata> decodeProtectedResourceMetadata(std::string_view body);
Result<AuthorizationServerMetadata> decodeAuthorizationServerMetadata(std::string_view body);
Result<ClientRegistration> decodeClientRegistration(std::string_view body);
Result<TokenResponse> decodeTokenResponse(std::string_view body);

// "<prefix>: HTTP <status>: <first 4096 bytes of the body, trimmed, redacted>".
Error oauthHTTPError(std::string_view prefix, netclient::Response& resp);

struct ProtectedResourceDiscovery {
  ProtectedResourceMetadata metadata;
  std::string challenge_scope;
  // No metadata: the challenge named no address and every well-known one
  // answered 404.
  bool absent = false;
};
Result<ProtectedResourceDiscovery> discoverProtectedResource(const Context& ctx, const netclient::Client& client,
                                                             const url::URL& server);

struct ResourceAndIssuer {
  std::string resource;
  url::URL issuer;
};
Result<ResourceAndIssuer> oauthResourceAndIssuer(std::string_view metadata_resource,
                                                 const std::vector<std::string>& authorization_servers,
                                                 const url::URL& server);

Result<AuthorizationServerMetadata> discoverAuthorizationServer(const Context& ctx, const netclient::Client& client,
                                                                const url::URL& issuer);

// What a sign-in needs to know of a server: the resource to ask a token
// for, its authorization server, and the scopes it names. A server without
// protected-resource metadata (servers of the 2025-03-26 revision) has its
// origin stand in for the authorization server: the metadata found there
// (with an issuer of that origin), else the endpoints "/authorize", "/token"
// and "/register" of the origin; its resource is the endpoint.
struct OAuthDiscovery {
  std::string resource;
  AuthorizationServerMetadata authorization_server;
  std::string challenge_scope;
  std::vector<std::string> scopes_supported;
};
Result<OAuthDiscovery> discoverOAuth(const Context& ctx, const netclient::Client& client, const url::URL& server);

Result<ClientRegistration> registerOAuthClient(const Context& ctx, const netclient::Client& client,
                                               std::string_view redirect_uri, const AuthorizationServerMetadata& meta);

// Marks a token endpoint's refusal of a grant (HTTP 400 or 401, as for an
// "invalid_grant" or "invalid_client" answer): the grant will not work
// again and only a new sign-in helps.
extern const Error kErrOAuthGrantRefused;

// One request to state.token_endpoint with the grant's form fields; adds the
// client authentication of state.token_endpoint_auth_method. A refusal of
// the grant is marked kErrOAuthGrantRefused.
Result<TokenResponse> requestOAuthToken(const Context& ctx, const netclient::Client& client,
                                        const std::map<std::string, std::string>& form, const OAuthTokenState& state);

// Sets the tokens, type, scope and expiry of a response received at now;
// issued is now when the response gives a lifetime, else zero. A lifetime
// over kMaxTokenLifetime counts as kMaxTokenLifetime.
void applyTokenResponse(OAuthTokenState& state, WallTime now, const TokenResponse& resp);

}  // namespace tw::mcpwire
