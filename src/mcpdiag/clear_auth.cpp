#include "mcpdiag/clear_auth.h"

#include "base/strings.h"
#include "base/url.h"

namespace tw::mcpdiag {
namespace {

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

std::map<std::string, std::string> CleanTable(const std::map<std::string, std::string>& in, bool& changed) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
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
  const std::string key = ToLowerASCII(TrimSpace(name));
  if (ContainsAny(key, {"auth", "token", "secret", "credential", "api_key", "api-key", "apikey", "subscription-key",
                        "subscription_key", "signature", "hmac", "cookie"})) {
    return true;
  }
  const std::string v = ToLowerASCII(value);
  return ContainsAny(v, {"access_token", "id_token", "refresh_token", "api_key", "api-key", "apikey", "bearer "});
}

bool credentialQueryKey(std::string_view raw) {
  std::string key;
  for (char c : ToLowerASCII(TrimSpace(raw))) {
    if (c != '-' && c != '_' && c != ' ' && c != '\t') key.push_back(c);
  }
  for (std::string_view exact :
       {"key",         "sig",         "auth",         "hmac",         "token",         "apikey",         "bearer",
        "passwd",      "idtoken",     "password",     "accesskey",    "secretkey",     "signature",      "credential",
        "accesstoken", "credentials", "clientsecret", "refreshtoken", "authorization", "subscriptionkey"}) {
    if (key == exact) return true;
  }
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
    for (const auto& [k, values] : q.Map()) {
      if (credentialQueryKey(k)) {
        dropped = true;
        continue;
      }
      for (const std::string& v : values) kept.Add(k, v);
    }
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

}  // namespace tw::mcpdiag
