#pragma once

// Authentication material in an MCP server's launch settings: detecting it,
// removing it (header and environment entries that carry credentials, and
// the user information and credential query parameters of its URL), deciding
// whether the server may sign in with OAuth and what its sign-in state is for
// display. No network access; pure; safe on any number of threads.

#include <map>
#include <string>
#include <string_view>

namespace tw::mcpdiag {

struct ClearedAuth {
  std::map<std::string, std::string> headers;  // empty when nothing is left
  std::map<std::string, std::string> env;      // empty when nothing is left
  std::string url;
  bool changed = false;
};

// Drops an entry whose name, trimmed and lower-cased, contains auth, token,
// secret, credential, api_key, api-key, apikey, subscription-key,
// subscription_key, signature, hmac or cookie, or whose lower-cased value
// contains access_token, id_token, refresh_token, api_key, api-key, apikey
// or "bearer ". An http(s) URL with a host loses its user information and
// every credential query parameter (the rest of the query is re-encoded,
// keys sorted). Never fails.
ClearedAuth ClearAuthConfig(const std::map<std::string, std::string>& headers,
                            const std::map<std::string, std::string>& env, std::string_view url);

// True when the entry already carries credentials: a header with a non-empty
// name and value that is a credential entry; a URL with user information, a
// credential query key or credential material; an environment variable with a
// non-empty value whose name is a credential name or whose value holds
// credential material or a "${" reference.
bool HasAuthConfig(const std::map<std::string, std::string>& headers, const std::map<std::string, std::string>& env,
                   std::string_view url);

// True when an entry of transport "http" (or "streamable-http",
// "streamable_http") at this URL may be signed in with OAuth: no configured
// credentials (has_auth_config is HasAuthConfig of the entry), none in the URL,
// a host, no user information, no fragment, and https or http to a loopback
// host.
bool CanUseHTTPMCPOAuth(std::string_view transport_type, std::string_view url, bool has_auth_config);

// The OAuth resource whose stored sign-in belongs to the entry: the trimmed
// URL when CanUseHTTPMCPOAuth holds, else "".
std::string HTTPMCPOAuthResource(std::string_view transport_type, std::string_view url, bool has_auth_config);

// True when an error text reads like an authentication failure (401, 403,
// unauthorized, forbidden, invalid token, login required, authentication,
// not authenticated, authorization is required; any case).
bool IsAuthFailure(std::string_view error_text);

struct AuthDiagnosis {
  std::string state;   // "required", "possible" or "none"
  std::string detail;  // the trimmed URL, "" for "none"
};

// The sign-in state shown for a server: "required" after an authentication
// failure when OAuth is usable, "possible" when OAuth is usable, nothing
// failed yet and the status is deferred, disabled or initializing, else
// "none".
AuthDiagnosis DiagnoseAuth(std::string_view transport_type, std::string_view status, std::string_view last_error,
                           std::string_view url, bool has_auth_config);

// True when the transport, trimmed and lower-cased, is "sse", "http" or
// "streamable-http".
bool isRemoteTransport(std::string_view transport);

// The tests behind the functions above.
bool credentialEntry(std::string_view name, std::string_view value);
bool credentialQueryKey(std::string_view key);
bool urlHasAuthConfig(std::string_view url);
bool isLoopbackHost(std::string_view host);

}  // namespace tw::mcpdiag
