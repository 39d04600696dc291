/*
 * Decides, for each request URL, whether to go through a proxy and which one, or to connect
 * directly. ProxyFunc turns a ProxySpec into a selector: custom settings go through
 * BuildCustomURL, while the env and auto modes read environment variables once, when the selector
 * is built. The results sit in a shared Selection, whose Select picks the proxy by request scheme
 * and then asks NoProxy whether the host bypasses it. An empty optional means a direct connection,
 * which is distinct from an error. The remaining functions validate a spec and render proxies for
 * display with credentials removed.
 */
#include "netclient/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/strings.h"

namespace tw::netclient {

namespace {

constexpr std::string_view kSchemes = "http|https|socks5|socks5h";

bool KnownScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

// An IP address in binary form (v4 mapped into 16 bytes), for matching.
struct IP {
  std::array<unsigned char, 16> bytes{};
  // Also set for IPv6 text that spells a mapped IPv4 address, so both spellings follow the IPv4
  // rules.
  bool v4 = false;
};

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

// The no-proxy list of the conventional syntax: "*", IP addresses and CIDR
// blocks, host names (covering subdomains), ".domain" and "*.domain"
// (subdomains only), each optionally with ":port".
class NoProxy {
 public:
  explicit NoProxy(std::string_view list) {
    for (const std::string& raw : Split(list, ",")) {
      std::string p = ToLowerASCII(TrimSpace(raw));
      if (p.empty()) continue;
      if (p == "*") {
        all_ = true;
        // Later entries can add nothing once everything bypasses, so parsing stops here.
        return;
      }
      size_t slash = p.find('/');
      if (slash != std::string::npos) {
        auto ip = ParseIP(p.substr(0, slash));
        char* end = nullptr;
        long bits = std::strtol(p.c_str() + slash + 1, &end, 10);
        if (ip && end && *end == '\0' && bits >= 0 && bits <= (ip->v4 ? 32 : 128)) {
          cidrs_.push_back({*ip, static_cast<int>(ip->v4 ? bits + 96 : bits)});
        }
        continue;
      }
      std::string host, port;
      // The split fails for an entry without a port and for a bare IPv6 address such as "::1". The
      // whole entry is then the host, less any enclosing brackets, and the port stays empty, which
      // matches every port.
      if (SplitHostPort(p, host, port)) {
        if (host.empty()) continue;
      } else {
        host = p;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      }
      // Addresses are tried before names, so an IP literal is compared by its bytes and never as a
      // domain suffix.
      if (auto ip = ParseIP(host)) {
        ips_.push_back({*ip, port});
        continue;
      }
      // Reduces "*.example.com" to ".example.com", so both subdomain-only spellings share one
      // form.
      if (host.starts_with("*.")) host = host.substr(1);
      bool match_host = false;
      if (host.front() != '.') {
        match_host = true;
        // The leading dot keeps suffix matches on label boundaries: "example.com" becomes
        // ".example.com", which matches "api.example.com" but not "notexample.com". The bare name
        // no longer ends with that suffix, so match_host records that it must match too.
        host = "." + host;
      }
      domains_.push_back({host, port, match_host});
    }
  }

  // True when a request to host:port must not use the proxy.
  bool Bypass(const std::string& host_in, const std::string& port) const {
    std::string host = ToLowerASCII(TrimSpace(host_in));
    // Localhost and loopback addresses are tested before the list, so they bypass the proxy even
    // when the list is empty.
    if (host == "localhost") return true;
    auto ip = ParseIP(host);
    if (ip && IsLoopback(*ip)) return true;
    if (all_) return true;
    if (ip) {
      for (const auto& c : cidrs_) {
        if (InCidr(*ip, c.first, c.second)) return true;
      }
      for (const auto& m : ips_) {
        if (m.first.bytes == ip->bytes && (m.second.empty() || m.second == port)) return true;
      }
    }
    for (const auto& d : domains_) {
      if (host.ends_with(d.suffix) || (d.match_host && host == d.suffix.substr(1))) {
        if (d.port.empty() || d.port == port) return true;
      }
    }
    return false;
  }

 private:
  struct Domain {
    std::string suffix;  // with a leading "."
    std::string port;
    bool match_host;
  };
  static bool InCidr(const IP& ip, const IP& net, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
      if ((ip.bytes[static_cast<size_t>(i)] & mask) != (net.bytes[static_cast<size_t>(i)] & mask)) return false;
    }
    return true;
  }

  bool all_ = false;
  std::vector<std::pair<IP, int>> cidrs_;
  std::vector<std::pair<IP, std::string>> ips_;
  std::vector<Domain> domains_;
};

// raw with whatever lies between "://" and the last "@" of the authority
// replaced, so that no message shows a proxy's credentials.
std::string HideUserinfo(std::string_view raw) {
  size_t scheme_end = raw.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The authority ends at the first "/", "?" or "#", so an "@" in a path or query is not taken for
  // the end of user information.
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, start)) + "[redacted]" + std::string(raw.substr(start + at));
}

// The parse error of raw, with the URL shown without user information.
Error ParseErrorHidingUserinfo(std::string_view raw, const Error& err) {
  std::string shown = HideUserinfo(raw);
  if (shown == raw) return err;
  // The parser's message may quote the raw URL. Only the text after the expected prefix is reused;
  // if the prefix differs, a generic reason replaces the message so that the raw URL cannot slip
  // through.
  std::string prefix = "parse " + Quote(raw) + ": ";
  const std::string& msg = err.Message();
  std::string reason = msg.starts_with(prefix) ? msg.substr(prefix.size()) : "invalid URL";
  return Errorf("parse %q: %s", shown, reason);
}

// A proxy value from the environment: a URL, or a bare "host:port" taken as http.
Result<std::optional<url::URL>> ParseProxyValue(const std::string& value) {
  if (value.empty()) return std::optional<url::URL>();
  auto parsed = url::Parse(value);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) {
    auto with_scheme = url::Parse("http://" + value);
    if (with_scheme.ok()) return std::optional<url::URL>(*with_scheme);
  }
  if (!parsed.ok()) {
    return Errorf("invalid proxy address %q: %w", HideUserinfo(value), ParseErrorHidingUserinfo(value, parsed.error()));
  }
  return std::optional<url::URL>(*parsed);
}

// A variable that is set but empty counts as unset, so the lowercase name still gets its turn.
std::string Getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

// The per-scheme proxies and the bypass list, fixed at construction.
struct Selection {
  // Holds one of three states: an error from parsing, an empty optional for no proxy, or a URL. A
  // parse error is kept here and returned by Select only for requests of the matching scheme.
  Result<std::optional<url::URL>> http = std::optional<url::URL>();
  Result<std::optional<url::URL>> https = std::optional<url::URL>();
  bool cgi = false;
  std::shared_ptr<NoProxy> no_proxy;

  Result<std::optional<url::URL>> Select(const url::URL& req) const {
    const Result<std::optional<url::URL>>* proxy = nullptr;
    if (req.scheme == "https") {
      proxy = &https;
    } else if (req.scheme == "http") {
      proxy = &http;
      // Under CGI, request headers become HTTP_ variables, so HTTP_PROXY could come from the
      // client's Proxy header. The refusal applies to http requests only and precedes the bypass
      // check. Custom mode leaves cgi false.
      if (proxy->ok() && proxy->value() && cgi) {
        return Error::New("refusing to use HTTP_PROXY value in CGI environment");
      }
    }
    if (!proxy) return std::optional<url::URL>();
    if (!proxy->ok()) return proxy->error();
    if (!proxy->value()) return std::optional<url::URL>();
    std::string port = req.Port().empty() ? DefaultPort(req.scheme) : req.Port();
    if (no_proxy->Bypass(req.Hostname(), port)) return std::optional<url::URL>();
    return *proxy;
  }
};

// A non-blank url wins outright, and the separate type, server, port and login fields are then
// ignored. Otherwise the URL is assembled from those fields, with a blank type meaning http.
Result<url::URL> BuildCustomURL(const ProxySpec& proxy_spec) {
  std::string_view raw = TrimSpace(proxy_spec.url);
  if (!raw.empty()) {
    auto parsed = url::Parse(raw);
    if (!parsed.ok()) return Errorf("network proxy_url: %w", ParseErrorHidingUserinfo(raw, parsed.error()));
    std::string scheme = ToLowerASCII(parsed->scheme);
    if (!KnownScheme(scheme)) return Errorf("network proxy_url scheme %q: must be %s", parsed->scheme, kSchemes);
    if (parsed->Hostname().empty()) return Error::New("network proxy_url host is required");
    parsed->scheme = scheme;
    return *parsed;
  }
  std::string type = ToLowerASCII(TrimSpace(proxy_spec.type));
  if (type.empty()) type = "http";
  if (!KnownScheme(type)) return Errorf("network proxy type %q: must be %s", proxy_spec.type, kSchemes);
  std::string server(TrimSpace(proxy_spec.server));
  if (server.empty()) return Error::New("network proxy server is required when proxy_mode = custom");
  if (proxy_spec.port < 1 || proxy_spec.port > 65535) return Error::New("network proxy port must be 1..65535");
  url::URL u;
  u.scheme = type;
  // A colon in the server marks an IPv6 address, which needs brackets to keep its colons apart
  // from the port: "::1" with port 1080 gives "[::1]:1080".
  u.host = server.find(':') != std::string::npos ? "[" + server + "]:" + std::to_string(proxy_spec.port)
                                                 : server + ":" + std::to_string(proxy_spec.port);
  // A password without a username is ignored.
  if (!proxy_spec.username.empty()) {
    u.user = url::Userinfo{proxy_spec.username, std::nullopt};
    if (!proxy_spec.password.empty()) u.user->password = proxy_spec.password;
  }
  return u;
}

}  // namespace

// Blank and unrecognised modes fall back to "auto", which ProxyFunc handles exactly like "env".
std::string NormalizeMode(std::string_view mode) {
  std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "env" || m == "off" || m == "custom") return m;
  return "auto";
}

Result<ProxySelector> ProxyFunc(const ProxySpec& proxy_spec) {
  std::string mode = NormalizeMode(proxy_spec.mode);
  // Off mode yields a default-constructed selector, and direct_hosts is not consulted.
  if (mode == "off") return ProxySelector();
  auto sel = std::make_shared<Selection>();
  if (mode == "custom") {
    TW_ASSIGN_OR_RETURN(url::URL proxy, BuildCustomURL(proxy_spec));
    sel->http = std::optional<url::URL>(proxy);
    sel->https = std::optional<url::URL>(proxy);
    sel->no_proxy = std::make_shared<NoProxy>(TrimSpace(proxy_spec.no_proxy));
  } else {
    sel->http = ParseProxyValue(Getenv2("HTTP_PROXY", "http_proxy"));
    sel->https = ParseProxyValue(Getenv2("HTTPS_PROXY", "https_proxy"));
    sel->no_proxy = std::make_shared<NoProxy>(Getenv2("NO_PROXY", "no_proxy"));
    const char* cgi = std::getenv("REQUEST_METHOD");
    sel->cgi = cgi && *cgi;
  }
  // The lambda holds the shared pointer, so copies of the selector share one Selection and keep it
  // alive.
  ProxySelector inner = [sel](const url::URL& req) { return sel->Select(req); };

  std::vector<std::string> direct;
  for (const auto& h : proxy_spec.direct_hosts) {
    std::string t = ToLowerASCII(TrimSpace(h));
    if (!t.empty()) direct.push_back(std::move(t));
  }
  if (direct.empty()) return inner;
  // Direct hosts are checked before the inner selector, so they connect directly even where Select
  // would return an error.
  return ProxySelector([inner, direct](const url::URL& req) -> Result<std::optional<url::URL>> {
    std::string host = ToLowerASCII(req.Hostname());
    for (const auto& d : direct) {
      // Matches the host itself or a subdomain. For "api.example.com" against "example.com" the
      // sizes are 15 and 11, so index 3 must hold the dot.
      if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
        return std::optional<url::URL>();
      }
    }
    return inner(req);
  });
}

// Builds a selector and discards it. Only custom settings can fail here, since errors in
// environment values surface later, when a request is selected.
Error Validate(const ProxySpec& proxy_spec) {
  auto f = ProxyFunc(proxy_spec);
  return f.ok() ? Error() : f.error();
}

// Keeps a non-empty username and drops the password. With an empty username the whole user part
// goes, so no stray separator is left.
std::string redactURL(const url::URL& u) {
  url::URL copy = u;
  if (copy.user) {
    if (copy.user->username.empty()) {
      copy.user.reset();
    } else {
      copy.user->password.reset();
    }
  }
  return copy.String();
}

std::string Summary(const ProxySpec& proxy_spec) {
  const std::string mode = NormalizeMode(proxy_spec.mode);
  if (mode == "env") return "env";
  if (mode == "off") return "off (direct)";
  if (mode == "custom") {
    auto u = BuildCustomURL(proxy_spec);
    if (!u.ok()) return "custom (invalid)";
    return "custom (" + redactURL(*u) + ")";
  }
  return "auto (env)";
}

// Stricter than redactURL: the username, path and query are left out too.
std::string RedactedProxyURL(const url::URL& proxy) {
  return proxy.scheme + "://" + proxy.host;
}

// Splits "host:port" or "[v6]:port", removing the brackets: "[::1]:8080" gives "::1" and "8080".
// On false the outputs are untouched. The port is not checked and may be empty.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets is ambiguous, as in a bare IPv6 address, so it is
  // rejected.
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

}  // namespace tw::netclient
