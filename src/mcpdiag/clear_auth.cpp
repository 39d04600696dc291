/*
 * Finds and strips credentials in an MCP server's headers, environment and URL, and derives from
 * the same tests whether OAuth sign-in applies. Names and values are compared as lower-cased
 * substrings, query keys by a stricter match on a normalized form. Clearing drops whatever
 * credentialEntry or credentialQueryKey recognizes, while detection also counts "${" references in
 * environment values and URLs. CanUseHTTPMCPOAuth builds on that detection, and DiagnoseAuth
 * combines its answer with the last error and the status.
 */
#include "mcpdiag/clear_auth.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"
#include "base/url.h"

namespace tw::mcpdiag {
namespace {

// The search is case-sensitive and the parts are written in lower case, so callers lower-case the
// text first.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

// A part may sit anywhere in the name: "Authorization" matches through "auth", "GITHUB_TOKEN"
// through "token".
bool CredentialName(std::string_view name) {
  const std::string key = ToLowerASCII(TrimSpace(name));
  return ContainsAny(key, {"auth", "token", "secret", "credential", "api_key", "api-key", "apikey", "subscription-key",
                           "subscription_key", "signature", "hmac", "cookie"});
}

// The space in "bearer " is part of the match, so the bare word "bearer" does not count.
bool ExplicitMaterial(std::string_view value) {
  const std::string v = ToLowerASCII(value);
  return ContainsAny(v, {"access_token", "id_token", "refresh_token", "api_key", "api-key", "apikey", "bearer "});
}

// Explicit material or a reference to another variable.
bool AuthMaterial(std::string_view value) {
  return Contains(value, "${") || ExplicitMaterial(value);
}

// Only ever sets changed to true, so one flag can collect the outcome of several tables.
std::map<std::string, std::string> CleanTable(const std::map<std::string, std::string>& in, bool& changed) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    // The test leaves out "${" references: FOO=${BAR} is kept, though a credential name still
    // drops the entry whatever its value.
    if (credentialEntry(k, v)) {
      changed = true;
      continue;
    }
    out.emplace(k, v);
  }
  return out;
}

}  // namespace

bool credentialEntry(std::string_view name, std::string_view value) {
  return CredentialName(name) || ExplicitMaterial(value);
}

bool credentialQueryKey(std::string_view raw) {
  std::string key;
  for (char c : ToLowerASCII(TrimSpace(raw))) {
    // Dropping separators lets one spelling cover many: "Access-Token" and "access_token" both
    // become "accesstoken".
    if (c != '-' && c != '_' && c != ' ' && c != '\t') key.push_back(c);
  }
  // Short words such as "key" and "sig" must match whole, since as suffixes they would also catch
  // keys like "monkey".
  for (std::string_view exact :
       {"key",         "sig",         "auth",         "hmac",         "token",         "apikey",         "bearer",
        "passwd",      "idtoken",     "password",     "accesskey",    "secretkey",     "signature",      "credential",
        "accesstoken", "credentials", "clientsecret", "refreshtoken", "authorization", "subscriptionkey"}) {
    if (key == exact) return true;
  }
  // Suffixes catch prefixed names: "x-refresh-token" becomes "xrefreshtoken" and ends in "token".
  for (std::string_view suffix : {"token", "secret", "password", "passwd", "apikey", "signature"}) {
    if (HasSuffix(key, suffix)) return true;
  }
  return false;
}

ClearedAuth ClearAuthConfig(const std::map<std::string, std::string>& headers,
                            const std::map<std::string, std::string>& env, std::string_view raw_url) {
  ClearedAuth out;
  out.headers = CleanTable(headers, out.changed);
  out.env = CleanTable(env, out.changed);
  // Set before parsing, so the early return below hands back the URL exactly as given, outer
  // blanks included.
  out.url = std::string(raw_url);
  Result<url::URL> u = url::Parse(TrimSpace(raw_url));
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return out;
  bool url_changed = false;
  if (u->user) {
    u->user.reset();
    url_changed = true;
  }
  if (!u->raw_query.empty()) {
    url::Values q = u->Query();
    url::Values kept;
    bool dropped = false;
    // A key may hold several values; each is added again so that repeated parameters survive.
    for (const auto& [k, values] : q.Map()) {
      if (credentialQueryKey(k)) {
        dropped = true;
        continue;
      }
      for (const std::string& v : values) kept.Add(k, v);
    }
    // The query is re-encoded only when a key was dropped; otherwise its original order and
    // escaping stay.
    if (dropped) {
      u->raw_query = kept.Encode();
      url_changed = true;
    }
  }
  if (url_changed) {
    out.url = u->String();
    out.changed = true;
  }
  return out;
}

// Unlike ClearAuthConfig, this accepts any scheme, and text that does not parse is still searched
// for credential material.
bool urlHasAuthConfig(std::string_view raw) {
  const std::string_view trimmed = TrimSpace(raw);
  Result<url::URL> u = url::Parse(trimmed);
  if (u.ok()) {
    if (u->user) return true;
    const url::Values q = u->Query();
    for (const auto& [k, values] : q.Map()) {
      if (credentialQueryKey(k)) return true;
    }
  }
  return AuthMaterial(trimmed);
}

bool isLoopbackHost(std::string_view raw) {
  std::string host = ToLowerASCII(TrimSpace(raw));
  // The size test guards front() and back() against an empty host and strips the brackets of an
  // IPv6 literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&v6, &kLoopback, sizeof v6) == 0) return true;
    // ::ffff:127.x.y.z
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Bytes 0 to 11 must equal the IPv4-mapped prefix; byte 12 is then the first IPv4 octet.
    return std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

bool HasAuthConfig(const std::map<std::string, std::string>& headers, const std::map<std::string, std::string>& env,
                   std::string_view url) {
  for (const auto& [k, v] : headers) {
    if (TrimSpace(k).empty() || TrimSpace(v).empty()) continue;
    // A "${" reference in a header value does not count here, while one in an environment value
    // does, through AuthMaterial below.
    if (CredentialName(k) || ExplicitMaterial(v)) return true;
  }
  if (urlHasAuthConfig(url)) return true;
  for (const auto& [k, v] : env) {
    if (TrimSpace(v).empty()) continue;
    if (CredentialName(k) || AuthMaterial(v)) return true;
  }
  return false;
}

bool CanUseHTTPMCPOAuth(std::string_view transport_type, std::string_view raw_url, bool has_auth_config) {
  if (has_auth_config || urlHasAuthConfig(raw_url)) return false;
  const std::string_view trimmed = TrimSpace(raw_url);
  Result<url::URL> u = url::Parse(trimmed);
  // A URL ending in a bare "#" has an empty fragment, so the text itself is searched for "#" as
  // well.
  if (!u.ok() || u->host.empty() || u->user || !u->fragment.empty() || !u->raw_fragment.empty() ||
      Contains(trimmed, "#")) {
    return false;
  }
  // Plain http is accepted for loopback hosts only; Hostname() is used so that a port does not
  // spoil the comparison.
  if (u->scheme != "https" && !(u->scheme == "http" && isLoopbackHost(u->Hostname()))) return false;
  const std::string type = ToLowerASCII(TrimSpace(transport_type));
  return type == "http" || type == "streamable-http" || type == "streamable_http";
}

std::string HTTPMCPOAuthResource(std::string_view transport_type, std::string_view url, bool has_auth_config) {
  if (!CanUseHTTPMCPOAuth(transport_type, url, has_auth_config)) return "";
  return std::string(TrimSpace(url));
}

bool IsAuthFailure(std::string_view error_text) {
  const std::string e = ToLowerASCII(error_text);
  // "authorization is required" is the MCP client's own error for a server
  // that demands an OAuth sign-in nobody has stored yet.
  return ContainsAny(e, {"401", "403", "unauthorized", "forbidden", "invalid token", "login required", "authentication",
                         "not authenticated", "authorization is required"});
}

AuthDiagnosis DiagnoseAuth(std::string_view transport_type, std::string_view status, std::string_view last_error,
                           std::string_view url, bool has_auth_config) {
  const bool usable = CanUseHTTPMCPOAuth(transport_type, url, has_auth_config);
  // An authentication failure is judged first and never yields "possible". Any other non-blank
  // error, such as "connection refused", falls through to "none".
  if (IsAuthFailure(last_error)) {
    if (usable) return {"required", std::string(TrimSpace(url))};
    return {"none", ""};
  }
  if (TrimSpace(last_error).empty() && usable) {
    const std::string s = ToLowerASCII(TrimSpace(status));
    if (s == "deferred" || s == "disabled" || s == "initializing") return {"possible", std::string(TrimSpace(url))};
  }
  return {"none", ""};
}

// Not the same set as in CanUseHTTPMCPOAuth: "sse" passes here but not there, and
// "streamable_http" the other way round.
bool isRemoteTransport(std::string_view transport) {
  const std::string t = ToLowerASCII(TrimSpace(transport));
  return t == "sse" || t == "http" || t == "streamable-http";
}

}  // namespace tw::mcpdiag
