#pragma once

// Removing authentication material from an MCP server's launch settings:
// header and environment entries that carry credentials, and the user
// information and credential query parameters of its URL. Pure; safe on any
// number of threads.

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

// The two tests behind ClearAuthConfig.
bool credentialEntry(std::string_view name, std::string_view value);
bool credentialQueryKey(std::string_view key);

}  // namespace tw::mcpdiag
