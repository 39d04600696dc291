/*
 * Discovers the authorization server behind an MCP endpoint, registers a client with it and
 * exchanges grants for tokens. discoverOAuth first finds the protected resource's metadata, then
 * checks that it covers the endpoint, then loads the metadata of the issuer it names; the result
 * feeds registerOAuthClient. requestOAuthToken works from an OAuthTokenState, and
 * applyTokenResponse writes the answer back into one. Requests go through oauthDo, which follows
 * redirects only within the first URL's origin. The functions keep no state between calls, so the
 * caller holds and stores what they return.
 */
#include "mcpwire/oauth.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "secrets/redact.h"

namespace tw::mcpwire {
namespace {

// Bounds how much of a failed answer is read for an error text, apart from the larger limit for
// JSON documents.
constexpr size_t kErrorBodyLimit = 4096;
constexpr int kMaxRedirects = 10;

// A well-known metadata address answered 404.
const Error kErrMetadataNotFound = Error::Sentinel("OAuth metadata not found");

bool LoopbackHost(std::string host) {
  host = ToLowerASCII(host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
  if (std::memcmp(&v6, &kLoopback, sizeof v6) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0 && v6.s6_addr[12] == 127;
}

// Fills in the scheme's default, so that an https URL with ":443" and one without a port have
// equal ports in SameOrigin. Other schemes without a port give "".
std::string Port(const url::URL& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return "";
}

// Scheme, host name and effective port must agree; path and query play no part. Redirects,
// metadata addresses and resource matching all rest on this test.
bool SameOrigin(const url::URL& a, const url::URL& b) {
  return EqualFoldASCII(a.scheme, b.scheme) && EqualFoldASCII(a.Hostname(), b.Hostname()) && Port(a) == Port(b);
}

Error TypeError(std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", "value", key, want);
}

// An absent or null field leaves out untouched and is no error, so callers see the struct's
// default. A value of another type fails the whole document.
Error ReadText(const json::Value& obj, std::string_view key, std::string& out) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(key, "string");
  out = std::string(v->AsString());
  return {};
}

// Appends to out, so it expects an empty list. Unlike the field itself, an element may not be
// null: one that is not a string fails the read.
Error ReadList(const json::Value& obj, std::string_view key, std::vector<std::string>& out) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsArray()) return TypeError(key, "[]string");
  for (const json::Value& e : v->Elements()) {
    if (!e.IsString()) return TypeError(key, "string");
    out.emplace_back(e.AsString());
  }
  return {};
}

// Gives an object or a null value; callers turn null into an empty struct and leave it to later
// checks to miss the required fields. Arrays, strings and numbers are errors.
Result<json::Value> FirstObject(std::string_view body) {
  if (body.size() > kOAuthJSONLimit) body = body.substr(0, kOAuthJSONLimit);
  TW_ASSIGN_OR_RETURN(json::FirstValue first, json::ParseFirst(body));
  if (first.value.IsNull()) return json::Value();
  if (!first.value.IsObject()) return Error::New("json: cannot unmarshal non-object into OAuth document");
  return first.value;
}

Result<std::string> ReadLimited(netclient::Response& resp) {
  // One byte past the limit is read so that a document cut by it fails.
  return resp.ReadAll(kOAuthJSONLimit);
}

// Form encoding with keys sorted (std::map order).
std::string FormEncode(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += url::QueryEscape(k);
    out += '=';
    out += url::QueryEscape(v);
  }
  return out;
}

std::string TrimSlashes(std::string_view s, bool leading) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (leading && !s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

// Fetches one metadata document as text. A 404 is kept apart from other failures because discovery
// treats "not published" differently from "could not be read".
Result<std::string> GetOAuthJSON(const Context& ctx, const netclient::Client& client, const std::string& u) {
  netclient::Request req;
  req.method = "GET";
  req.url = u;
  req.header.Set("Accept", "application/json");
  TW_ASSIGN_OR_RETURN(netclient::Response resp, oauthDo(ctx, client, std::move(req)));
  if (resp.status == 404) {
    Error missing = oauthHTTPError("GET " + u, resp);
    // Both causes are attached: the HTTP error keeps the details, and the sentinel lets the
    // discovery loops recognise a 404 with Is.
    return Error::WithCauses(missing.Message(), {missing, kErrMetadataNotFound});
  }
  if (resp.status < 200 || resp.status > 299) return oauthHTTPError("GET " + u, resp);
  return ReadLimited(resp);
}

}  // namespace

const Error kErrOAuthGrantRefused = Error::Sentinel("OAuth grant refused");

// Copies the caller's client, or a default one when base is null. A timeout already set is kept;
// only an unset one becomes 30 seconds. Redirects are turned off because oauthDo follows them
// itself under its own origin rule.
netclient::Client newOAuthHTTPClient(const netclient::Client* base) {
  netclient::Client c = base ? *base : netclient::Client();
  if (c.timeout() == Duration{}) c = c.WithTimeout(std::chrono::seconds(30));
  return c.WithoutRedirects();
}

// Sends req and follows redirects by hand. A redirect without a Location, or one that leads to
// another origin or does not parse, is returned as the response, so the caller sees the 3xx status
// and must treat it as a failure. Request bodies and Authorization headers, which can hold client
// secrets and refresh tokens, are therefore not carried to another origin.
Result<netclient::Response> oauthDo(const Context& ctx, const netclient::Client& client, netclient::Request req) {
  TW_ASSIGN_OR_RETURN(url::URL first, url::Parse(req.url));
  const netclient::Client c = client.WithoutRedirects();
  for (int hop = 0;; ++hop) {
    TW_ASSIGN_OR_RETURN(netclient::Response resp, c.Do(ctx, req));
    const int s = resp.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return resp;
    const std::string location = resp.header.Get("Location");
    if (location.empty()) return resp;
    // A relative Location is resolved against the URL of this hop, not the first one, since
    // earlier redirects may have changed the path.
    TW_ASSIGN_OR_RETURN(url::URL current, url::Parse(req.url));
    TW_ASSIGN_OR_RETURN(std::string target, netclient::ResolveLocation(current, location));
    Result<url::URL> t = url::Parse(target);
    // The comparison is with the origin of the first request, so a chain of redirects cannot drift
    // away step by step.
    if (!t.ok() || !SameOrigin(first, *t)) return resp;  // handed back unfollowed
    // hop counts redirects already followed: ten are followed, and an eleventh within the origin
    // is an error.
    if (hop >= kMaxRedirects) return Errorf("%s %q: stopped after %d redirects", req.method, req.url, kMaxRedirects);
    resp.Close();
    // A 303, and a 301 or 302 answering a POST, continue as a GET without body or Content-Type.
    // 307 and 308 repeat the method and body unchanged, so a redirected token request still
    // carries its form.
    if (s == 303 || ((s == 301 || s == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
    }
    req.url = target;
  }
}

// n counts random bytes, not characters: base64 writes four characters for every three bytes, so
// the text is about a third longer than n.
Result<std::string> randomBase64URL(size_t n) {
  return Base64Encode(RandomBytes(n), Base64::kRawURL);
}

// Accepts https, or http to a loopback host when the caller allows it. User information and
// fragments are refused, as is an empty host. Discovered endpoints pass through here before they
// are used or handed on.
Result<url::URL> parseSecureOAuthURL(std::string_view text, bool allow_loopback_http) {
  const std::string_view trimmed = TrimSpace(text);
  Result<url::URL> u = url::Parse(trimmed);
  // The search for "#" in the text also catches an empty fragment: a URL ending in a bare "#"
  // leaves both fragment fields empty.
  if (!u.ok() || u->host.empty() || u->user || !u->fragment.empty() || !u->raw_fragment.empty() ||
      Contains(trimmed, "#")) {
    return Error::New("invalid URL");
  }
  // The URL is used and stored as the text it writes back: one whose text
  // reads differently, or not at all (an IPv6 zone of raw bytes), is not
  // the address that was checked.
  const std::string written = u->String();
  Result<url::URL> again = url::Parse(written);
  if (!again.ok() || again->String() != written || again->host != u->host) return Error::New("invalid URL");
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme == "https") return *u;
  if (scheme == "http" && allow_loopback_http && LoopbackHost(u->Hostname())) return *u;
  return Error::New("URL must use HTTPS");
}

// Strict comparison: scheme and host ignore case, but path and query must match exactly, so "/mcp"
// and "/mcp/" differ. URLs that do not parse or that carry user information never match.
bool sameCanonicalResource(std::string_view a, std::string_view b) {
  Result<url::URL> ua = url::Parse(TrimSpace(a));
  Result<url::URL> ub = url::Parse(TrimSpace(b));
  if (!ua.ok() || !ub.ok() || ua->user || ub->user) return false;
  return EqualFoldASCII(ua->scheme, ub->scheme) && EqualFoldASCII(ua->host, ub->host) &&
         ua->EscapedPath() == ub->EscapedPath() && ua->raw_query == ub->raw_query;
}

// Accepts a resource that equals the endpoint or is a parent path of it on the same origin. A
// parent may have no query or fragment, since a prefix match on the path would silently ignore
// them.
bool resourceCoversEndpoint(std::string_view resource, std::string_view endpoint) {
  if (sameCanonicalResource(resource, endpoint)) return true;
  Result<url::URL> r = url::Parse(TrimSpace(resource));
  Result<url::URL> e = url::Parse(TrimSpace(endpoint));
  if (!r.ok() || !e.ok() || r->user || e->user || r->host.empty() || e->host.empty()) return false;
  if (!r->raw_query.empty() || r->force_query || !r->fragment.empty() || !r->raw_fragment.empty()) return false;
  if (!SameOrigin(*r, *e)) return false;
  std::string prefix = r->EscapedPath();
  const std::string path = e->EscapedPath();
  // A resource without a path stands for the whole origin, and "/" then covers every path below
  // it.
  if (prefix.empty()) prefix = "/";
  if (path == prefix) return true;
  // The slash makes the match end at a path segment: "/api" covers "/api/mcp" but not "/apix". A
  // resource written "/api/" does not cover "/api" itself.
  if (prefix.back() != '/') prefix += '/';
  return path.starts_with(prefix);
}

// Reads one value starting at i and returns it with the index just after it. A quoted value may
// hold spaces and commas; an unquoted one ends at either. A missing closing quote is tolerated,
// and what was read up to the end is the value.
std::pair<std::string, size_t> parseAuthParamValue(std::string_view text, size_t i) {
  std::string value;
  if (i < text.size() && text[i] == '"') {
    ++i;
    while (i < text.size()) {
      const char c = text[i];
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      // As the very last character of the text, the backslash itself is kept.
      if (c == '\\' && i + 1 < text.size()) {
        value += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') return {value, i + 1};
      value += c;
      ++i;
    }
    return {value, i};
  }
  while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') value += text[i++];
  return {value, i};
}

// Reads name=value pairs separated by blanks or commas. Names are lowercased so that lookups need
// one spelling, and a repeated name keeps its last value. Malformed text ends the parse and keeps
// the pairs read so far.
std::map<std::string, std::string> parseAuthParams(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto blank = [&](bool commas) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || (commas && text[i] == ','))) ++i;
  };
  for (;;) {
    blank(true);
    const size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_'))
      ++i;
    if (i == start) return out;
    std::string name = ToLowerASCII(text.substr(start, i - start));
    blank(false);
    // A word without "=" ends the list, which is how a following challenge is left out: in
    // 'scope="a", Basic realm="x"' the word Basic is followed by another word, so only scope is
    // returned.
    if (i >= text.size() || text[i] != '=') return out;
    ++i;
    blank(false);
    auto [value, next] = parseAuthParamValue(text, i);
    out[std::move(name)] = std::move(value);
    i = next;
  }
}

// Finds the first "bearer" standing as a word of its own, in any case, so that it is also found
// after another scheme in the same header value. Only the text after it is parsed for parameters.
BearerChallenge parseBearerChallenge(std::string_view h) {
  constexpr std::string_view kWord = "bearer";
  for (size_t i = 0; i + kWord.size() <= h.size(); ++i) {
    if (!EqualFoldASCII(h.substr(i, kWord.size()), kWord)) continue;
    // Both neighbours are checked so that a longer word such as "xbearer" or "bearer_methods" is
    // not taken for the scheme.
    const bool start_ok = i == 0 || h[i - 1] == ',' || h[i - 1] == ' ' || h[i - 1] == '\t';
    const size_t end = i + kWord.size();
    const bool end_ok = end == h.size() || h[end] == ' ' || h[end] == '\t';
    if (!start_ok || !end_ok) continue;
    std::map<std::string, std::string> params = parseAuthParams(h.substr(end));
    // Looking up a missing parameter inserts an empty string, so absent ones come back as "" while
    // found is still true.
    return {params["resource_metadata"], params["scope"], true, params["error"]};
  }
  return {};
}

// Lists the addresses to try, the most specific first. An endpoint at /mcp gives
// /.well-known/oauth-protected-resource/mcp and then the same address without /mcp; an endpoint at
// the root gives only the latter. The endpoint's query and fragment are dropped.
std::vector<std::string> protectedResourceMetadataURLs(const url::URL& server) {
  url::URL base = server;
  base.raw_query.clear();
  base.force_query = false;
  base.fragment.clear();
  base.raw_fragment.clear();
  std::string p = server.EscapedPath();
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::vector<std::string> out;
  auto with_path = [&](const std::string& escaped) {
    url::URL u = base;
    Result<std::string> decoded = url::PathUnescape(escaped);
    // The decoded and the escaped path are set together, so that an escape such as %2F in the
    // endpoint's path can be written back as it was instead of becoming a separator. If decoding
    // fails, the escaped text serves as both.
    u.path = decoded.ok() ? *decoded : escaped;
    u.raw_path = escaped;
    return u.String();
  };
  if (!p.empty()) out.push_back(with_path("/.well-known/oauth-protected-resource/" + p));
  out.push_back(with_path("/.well-known/oauth-protected-resource"));
  return out;
}

// Lists the candidates in the order they are tried. For an issuer path /tenant the well-known part
// goes before the path for both document kinds, and last after it, as
// /tenant/.well-known/openid-configuration. Without a path the two OpenID forms would coincide, so
// only two addresses are given.
std::vector<std::string> authorizationServerMetadataURLs(const url::URL& issuer) {
  const std::string p = TrimSlashes(TrimSpace(issuer.path), true);
  url::URL base = issuer;
  base.path.clear();
  base.raw_path.clear();
  base.raw_query.clear();
  base.force_query = false;
  base.fragment.clear();
  base.raw_fragment.clear();
  auto with_path = [](url::URL u, std::string path) {
    u.path = std::move(path);
    u.raw_path.clear();
    return u.String();
  };
  if (p.empty()) {
    return {with_path(base, "/.well-known/oauth-authorization-server"),
            with_path(base, "/.well-known/openid-configuration")};
  }
  url::URL self = issuer;
  self.fragment.clear();
  self.raw_fragment.clear();
  return {with_path(base, "/.well-known/oauth-authorization-server/" + p),
          with_path(base, "/.well-known/openid-configuration/" + p),
          with_path(self, TrimSlashes(issuer.path, false) + "/.well-known/openid-configuration")};
}

// Keeps only the fields the client uses and ignores the rest. Missing fields stay empty here;
// oauthResourceAndIssuer decides which of them are required.
Result<ProtectedResourceMetadata> decodeProtectedResourceMetadata(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json::Value v, FirstObject(body));
  ProtectedResourceMetadata m;
  if (v.IsNull()) return m;
  TW_TRY(ReadText(v, "resource", m.resource));
  TW_TRY(ReadList(v, "authorization_servers", m.authorization_servers));
  TW_TRY(ReadList(v, "scopes_supported", m.scopes_supported));
  return m;
}

// Checks types only. Whether the issuer matches and the endpoints are acceptable is decided in
// discoverAuthorizationServerAt, and the registration endpoint is checked when it is used.
Result<AuthorizationServerMetadata> decodeAuthorizationServerMetadata(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json::Value v, FirstObject(body));
  AuthorizationServerMetadata m;
  if (v.IsNull()) return m;
  TW_TRY(ReadText(v, "issuer", m.issuer));
  TW_TRY(ReadText(v, "authorization_endpoint", m.authorization_endpoint));
  TW_TRY(ReadText(v, "token_endpoint", m.token_endpoint));
  TW_TRY(ReadText(v, "registration_endpoint", m.registration_endpoint));
  TW_TRY(ReadList(v, "code_challenge_methods_supported", m.code_challenge_methods_supported));
  TW_TRY(ReadList(v, "token_endpoint_auth_methods_supported", m.token_endpoint_auth_methods_supported));
  return m;
}

// An answer without a client_id still decodes; registerOAuthClient refuses it afterwards and fills
// in a missing authentication method.
Result<ClientRegistration> decodeClientRegistration(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json::Value v, FirstObject(body));
  ClientRegistration r;
  if (v.IsNull()) return r;
  TW_TRY(ReadText(v, "client_id", r.client_id));
  TW_TRY(ReadText(v, "client_secret", r.client_secret));
  TW_TRY(ReadText(v, "token_endpoint_auth_method", r.token_endpoint_auth_method));
  return r;
}

namespace {

// The lifetime a token answer gives, in whole seconds up to
// kMaxTokenLifetime; 0 (unknown) for anything but a positive number. A
// lifetime is only a hint for refreshing early: a value we cannot use must
// not refuse the token, nor a huge one wrap the expiry into the past.
int64_t tokenLifetime(const json::Value& e) {
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(kMaxTokenLifetime).count();
  // The sign is tested on the text before conversion, so a negative number too large for a double
  // gives 0 and not the upper limit.
  if (!e.IsNumber() || HasPrefix(e.NumberText(), "-")) return 0;
  Result<double> secs = e.AsDouble();
  if (!secs.ok() || *secs >= static_cast<double>(kMax)) return kMax;  // too large for a double: beyond the year
  // The value is below kMax here, so the cast cannot overflow. Fractions are cut: 3600.9 gives
  // 3600, and 0.5 gives 0, which means unknown.
  return static_cast<int64_t>(*secs);
}

}  // namespace

// Also decodes the "error" fields, because a server may report a failure with a success status;
// requestOAuthToken checks them before the token.
Result<TokenResponse> decodeTokenResponse(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json::Value v, FirstObject(body));
  TokenResponse r;
  if (v.IsNull()) return r;
  TW_TRY(ReadText(v, "access_token", r.access_token));
  TW_TRY(ReadText(v, "refresh_token", r.refresh_token));
  TW_TRY(ReadText(v, "token_type", r.token_type));
  TW_TRY(ReadText(v, "scope", r.scope));
  TW_TRY(ReadText(v, "error", r.error));
  TW_TRY(ReadText(v, "error_description", r.error_description));
  if (std::optional<json::Value> e = v.Find("expires_in")) r.expires_in = tokenLifetime(*e);
  return r;
}

// Consumes the response body, so nothing can be read from resp afterwards. A body that cannot be
// read leaves the text empty and still reports the status.
Error oauthHTTPError(std::string_view prefix, netclient::Response& resp) {
  Result<std::string> body = resp.ReadAll(kErrorBodyLimit);
  std::string text = body.ok() ? std::string(TrimSpace(*body)) : std::string();
  // The text ends up in an error message, and a server may echo what it was sent, so credentials
  // are redacted first.
  text = secrets::RedactCredentials(text);
  return Errorf("%s: HTTP %d: %s", prefix, resp.status, text);
}

// Sends an unauthenticated "initialize" to provoke a 401 whose challenge may name the metadata
// address and scope. With an address, only that one is used and its failure is final. Without one,
// the well-known addresses are tried in order, and absent is set only if all of them answered 404.
Result<ProtectedResourceDiscovery> discoverProtectedResource(const Context& ctx, const netclient::Client& client,
                                                             const url::URL& server) {
  const std::string server_text = server.String();
  std::string metadata_url;
  std::string scope;
  {
    netclient::Request probe;
    probe.method = "POST";
    probe.url = server_text;
    probe.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    probe.header.Set("Content-Type", "application/json");
    probe.header.Set("Accept", "application/json, text/event-stream");
    Result<netclient::Response> resp = oauthDo(ctx, client, std::move(probe));
    // A failed probe is not an error: it only means there is no challenge to go by, and discovery
    // continues with the well-known addresses.
    if (resp.ok()) {
      if (resp->status == 401) {
        for (const std::string& h : resp->header.Values("WWW-Authenticate")) {
          BearerChallenge c = parseBearerChallenge(h);
          // Challenges of other schemes are passed over; the first Bearer one is used even if it
          // names no metadata address, since its scope still counts.
          if (!c.found) continue;
          metadata_url = c.resource_metadata;
          scope = c.scope;
          break;
        }
      }
      (void)resp->ReadAll(kErrorBodyLimit);
      resp->Close();
    }
  }
  ProtectedResourceDiscovery out;
  out.challenge_scope = scope;
  if (!metadata_url.empty()) {
    Result<url::URL> mu = parseSecureOAuthURL(metadata_url, true);
    if (!mu.ok()) return Errorf("MCP OAuth resource metadata URL: %w", mu.error());
    // The address comes from the server's answer, so it must lie on the endpoint's own origin
    // before anything is fetched from it.
    if (!SameOrigin(*mu, server)) return Error::New("MCP OAuth resource metadata URL changed origin");
    Result<std::string> body = GetOAuthJSON(ctx, client, mu->String());
    if (body.ok()) {
      Result<ProtectedResourceMetadata> m = decodeProtectedResourceMetadata(*body);
      if (m.ok()) {
        out.metadata = std::move(*m);
        return out;
      }
      return Errorf("MCP OAuth protected resource metadata: %w", m.error());
    }
    return Errorf("MCP OAuth protected resource metadata: %w", body.error());
  }
  Error last;
  bool all_missing = true;
  for (const std::string& candidate : protectedResourceMetadataURLs(server)) {
    Result<std::string> body = GetOAuthJSON(ctx, client, candidate);
    if (!body.ok()) {
      last = body.error();
      // A single failure other than a 404 clears the flag for good: a server that is merely
      // failing must not be taken for one that publishes no metadata.
      all_missing = all_missing && Is(last, kErrMetadataNotFound);
      continue;
    }
    all_missing = false;
    Result<ProtectedResourceMetadata> m = decodeProtectedResourceMetadata(*body);
    if (!m.ok()) {
      last = m.error();
      continue;
    }
    out.metadata = std::move(*m);
    return out;
  }
  if (all_missing) {
    out.absent = true;
    return out;
  }
  return Errorf("MCP OAuth protected resource discovery failed: %w", last);
}

// Checks that the announced resource covers the configured endpoint, so that a token is not
// requested for some other resource. An empty resource stands for the endpoint itself. Only the
// first authorization server listed is used; if it is unacceptable the call fails without trying
// the next.
Result<ResourceAndIssuer> oauthResourceAndIssuer(std::string_view metadata_resource,
                                                 const std::vector<std::string>& authorization_servers,
                                                 const url::URL& server) {
  std::string resource(TrimSpace(metadata_resource));
  const std::string server_text = server.String();
  if (resource.empty()) resource = server_text;
  if (!resourceCoversEndpoint(resource, server_text)) {
    return Errorf("MCP OAuth: protected resource %q does not match configured endpoint %q", resource, server_text);
  }
  if (authorization_servers.empty()) {
    return Error::New("MCP OAuth: protected resource metadata has no authorization_servers");
  }
  Result<url::URL> issuer = parseSecureOAuthURL(authorization_servers.front(), true);
  if (!issuer.ok()) return Errorf("MCP OAuth authorization server: %w", issuer.error());
  return ResourceAndIssuer{resource, *issuer};
}

namespace {

// The metadata of the authorization server at issuer; with origin_issuer
// (the server's own origin standing in for an authorization server it does
// not name), an issuer of that origin is accepted, and addresses that all
// answer 404 give the default endpoints at the origin.
Result<AuthorizationServerMetadata> discoverAuthorizationServerAt(const Context& ctx, const netclient::Client& client,
                                                                  const url::URL& issuer, bool origin_issuer) {
  // Trailing slashes are removed here and from the issuer in the document, so the two match
  // whether or not either ends in "/".
  const std::string requested = TrimSlashes(issuer.String(), false);
  Error last;
  bool all_missing = true;
  for (const std::string& candidate : authorizationServerMetadataURLs(issuer)) {
    Result<std::string> body = GetOAuthJSON(ctx, client, candidate);
    if (!body.ok()) {
      last = body.error();
      all_missing = all_missing && Is(last, kErrMetadataNotFound);
      continue;
    }
    all_missing = false;
    Result<AuthorizationServerMetadata> m = decodeAuthorizationServerMetadata(*body);
    if (!m.ok()) {
      last = m.error();
      continue;
    }
    // The document must name the issuer it was requested for; otherwise one server's metadata
    // could stand in for another's. A missing issuer is empty and does not match. A mismatch moves
    // on to the next candidate.
    bool issuer_ok = TrimSlashes(m->issuer, false) == requested;
    if (!issuer_ok && origin_issuer) {
      Result<url::URL> named = parseSecureOAuthURL(m->issuer, true);
      issuer_ok = named.ok() && SameOrigin(*named, issuer);
    }
    if (!issuer_ok) {
      last = Errorf("issuer mismatch: metadata=%q requested=%q", m->issuer, issuer.String());
      continue;
    }
    // Once the issuer matches, a bad endpoint ends discovery at once instead of trying further
    // candidates, because this is the document that speaks for the issuer.
    if (Result<url::URL> a = parseSecureOAuthURL(m->authorization_endpoint, true); !a.ok()) {
      return Errorf("MCP OAuth authorization endpoint: %w", a.error());
    }
    if (Result<url::URL> t = parseSecureOAuthURL(m->token_endpoint, true); !t.ok()) {
      return Errorf("MCP OAuth token endpoint: %w", t.error());
    }
    return m;
  }
  // Defaults are built only when each candidate answered 404. A broken document or a server error
  // still fails, so that guessed endpoints do not hide it.
  if (origin_issuer && all_missing) {
    AuthorizationServerMetadata m;
    m.issuer = requested;
    m.authorization_endpoint = requested + "/authorize";
    m.token_endpoint = requested + "/token";
    m.registration_endpoint = requested + "/register";
    return m;
  }
  return Errorf("MCP OAuth authorization server discovery failed: %w", last);
}

}  // namespace

// For an issuer named by the resource metadata: the issuer must match apart from trailing slashes,
// and there are no default endpoints.
Result<AuthorizationServerMetadata> discoverAuthorizationServer(const Context& ctx, const netclient::Client& client,
                                                                const url::URL& issuer) {
  return discoverAuthorizationServerAt(ctx, client, issuer, false);
}

// Runs the whole discovery for one endpoint. The scope from the challenge is passed on separately
// from the supported scopes, so the caller can choose between them.
Result<OAuthDiscovery> discoverOAuth(const Context& ctx, const netclient::Client& client, const url::URL& server) {
  TW_ASSIGN_OR_RETURN(ProtectedResourceDiscovery pr, discoverProtectedResource(ctx, client, server));
  OAuthDiscovery out;
  out.challenge_scope = pr.challenge_scope;
  if (pr.absent) {
    // A server of the 2025-03-26 revision: its own origin is the
    // authorization server, and the resource is the endpoint.
    url::URL origin = server;
    origin.path.clear();
    origin.raw_path.clear();
    origin.raw_query.clear();
    origin.force_query = false;
    origin.fragment.clear();
    origin.raw_fragment.clear();
    out.resource = server.String();
    TW_ASSIGN_OR_RETURN(out.authorization_server, discoverAuthorizationServerAt(ctx, client, origin, true));
    return out;
  }
  out.scopes_supported = pr.metadata.scopes_supported;
  // This check comes before the authorization server is contacted, so metadata for a foreign
  // resource causes no request to the issuer it names.
  TW_ASSIGN_OR_RETURN(ResourceAndIssuer ri,
                      oauthResourceAndIssuer(pr.metadata.resource, pr.metadata.authorization_servers, server));
  out.resource = ri.resource;
  TW_ASSIGN_OR_RETURN(out.authorization_server, discoverAuthorizationServer(ctx, client, ri.issuer));
  return out;
}

// Registers for the authorization code and refresh token grants with a single redirect address.
// The registration endpoint is validated here because discovery does not check it.
Result<ClientRegistration> registerOAuthClient(const Context& ctx, const netclient::Client& client,
                                               std::string_view redirect_uri, const AuthorizationServerMetadata& meta) {
  if (TrimSpace(meta.registration_endpoint).empty()) {
    return Error::New("MCP OAuth: authorization server does not advertise dynamic client registration");
  }
  Result<url::URL> endpoint = parseSecureOAuthURL(meta.registration_endpoint, true);
  if (!endpoint.ok()) return Errorf("MCP OAuth registration endpoint: %w", endpoint.error());
  // With no methods advertised, HTTP Basic is assumed. Otherwise the first of Basic, form post and
  // none that the server lists is taken; a list holding only other methods, such as
  // private_key_jwt, ends in "none".
  std::string method = "client_secret_basic";
  if (!meta.token_endpoint_auth_methods_supported.empty()) {
    method = "none";
    for (std::string_view m : {"client_secret_basic", "client_secret_post", "none"}) {
      const auto& list = meta.token_endpoint_auth_methods_supported;
      if (std::find(list.begin(), list.end(), m) != list.end()) {
        method = std::string(m);
        break;
      }
    }
  }
  json::Writer w;
  w.BeginObject();
  w.Key("client_name").String("Tarnwick");
  w.Key("grant_types").BeginArray().String("authorization_code").String("refresh_token").EndArray();
  w.Key("redirect_uris").BeginArray().String(redirect_uri).EndArray();
  w.Key("response_types").BeginArray().String("code").EndArray();
  w.Key("token_endpoint_auth_method").String(method);
  w.EndObject();
  netclient::Request req;
  req.method = "POST";
  req.url = endpoint->String();
  req.body = w.Take();
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  Result<netclient::Response> resp = oauthDo(ctx, client, std::move(req));
  if (!resp.ok()) return Errorf("MCP OAuth client registration: %w", resp.error());
  if (resp->status < 200 || resp->status > 299) return oauthHTTPError("MCP OAuth client registration", *resp);
  Result<std::string> body = ReadLimited(*resp);
  if (!body.ok()) return Errorf("MCP OAuth client registration: %w", body.error());
  Result<ClientRegistration> reg = decodeClientRegistration(*body);
  if (!reg.ok()) return Errorf("MCP OAuth client registration: %w", reg.error());
  if (TrimSpace(reg->client_id).empty()) return Error::New("MCP OAuth client registration returned no client_id");
  // The server may assign another method than the one asked for, and its answer wins; if it is
  // silent, the requested one is recorded so that token requests know how to authenticate.
  if (reg->token_endpoint_auth_method.empty()) reg->token_endpoint_auth_method = method;
  return reg;
}

// Posts the caller's grant form to the state's token endpoint, adding client authentication.
// client_id is not added to the form, so form_in must carry it where the server expects it there.
// state is only read; the caller stores the result with applyTokenResponse.
Result<TokenResponse> requestOAuthToken(const Context& ctx, const netclient::Client& client,
                                        const std::map<std::string, std::string>& form_in,
                                        const OAuthTokenState& state) {
  std::map<std::string, std::string> form = form_in;
  netclient::Request req;
  req.method = "POST";
  req.url = state.token_endpoint;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  if (state.token_endpoint_auth_method == "client_secret_post") {
    form["client_secret"] = state.client_secret;
  } else if (state.token_endpoint_auth_method != "none" && !state.client_secret.empty()) {
    // Both parts are form-encoded before joining, so a colon inside the id cannot be mistaken for
    // the separator: "a:b" becomes "a%3Ab".
    req.header.Set("Authorization", "Basic " + Base64Encode(url::QueryEscape(state.client_id) + ":" +
                                                            url::QueryEscape(state.client_secret)));
  }
  req.body = FormEncode(form);
  TW_ASSIGN_OR_RETURN(netclient::Response resp, oauthDo(ctx, client, std::move(req)));
  // Only these two statuses carry kErrOAuthGrantRefused, which lets a caller tell a refused grant
  // from a passing failure such as a 503 or a network error.
  if (resp.status == 400 || resp.status == 401) {
    Error refused = oauthHTTPError("MCP OAuth token request", resp);
    return Error::WithCauses(refused.Message(), {refused, kErrOAuthGrantRefused});
  }
  if (resp.status < 200 || resp.status > 299) return oauthHTTPError("MCP OAuth token request", resp);
  TW_ASSIGN_OR_RETURN(std::string body, ReadLimited(resp));
  TW_ASSIGN_OR_RETURN(TokenResponse tok, decodeTokenResponse(body));
  // An error reported with a success status fails too, but without the refused cause. Both texts
  // come from the server and are redacted before they enter the message.
  if (!tok.error.empty()) {
    return Errorf("%s: %s", secrets::RedactCredentials(tok.error), secrets::RedactCredentials(tok.error_description));
  }
  if (TrimSpace(tok.access_token).empty()) return Error::New("token response has no access_token");
  return tok;
}

// Merges a token answer into the state. The access token, type and times are replaced, while a
// refresh token or scope the answer leaves out keeps its old value, since a refresh answer may
// omit them.
void applyTokenResponse(OAuthTokenState& state, WallTime now, const TokenResponse& resp) {
  state.access_token = resp.access_token;
  if (!resp.refresh_token.empty()) state.refresh_token = resp.refresh_token;
  state.token_type = resp.token_type.empty() ? "Bearer" : resp.token_type;
  if (!resp.scope.empty()) state.scope = resp.scope;
  // Clamped again because resp need not come from decodeTokenResponse: negative values become 0,
  // and the upper limit keeps now + lifetime from overflowing.
  const std::chrono::seconds lifetime =
      std::min<std::chrono::seconds>(std::chrono::seconds(std::max<int64_t>(resp.expires_in, 0)), kMaxTokenLifetime);
  // With an unknown lifetime both times are reset, so those of the previous token do not linger.
  // With expires_in 3600, issued is now and expiry is one hour later.
  state.expiry = lifetime.count() > 0 ? now + lifetime : WallTime{};
  state.issued = lifetime.count() > 0 ? now : WallTime{};
}

}  // namespace tw::mcpwire
