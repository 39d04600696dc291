#pragma once

// The one proxy setting that every outbound connection of the system follows.
//
// Modes: "env" takes the proxy from HTTP_PROXY / HTTPS_PROXY / NO_PROXY
// (either case); "off" connects directly whatever the environment says;
// "custom" uses one configured proxy (http, https, socks5 or socks5h);
// "auto" (and anything unknown) behaves as "env". DirectHosts bypass any
// proxy, each entry covering its subdomains too.
//
// Never put a proxy URL with its user information into a message: use
// RedactedProxyURL.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/url.h"

namespace tw::netclient {

struct ProxySpec {
  std::string mode{};      // "env", "off", "custom" or "auto"
  std::string url{};       // custom: a complete proxy URL; wins over the fields below
  std::string no_proxy{};  // custom: the bypass list, in no-proxy syntax
  std::string type{};      // custom: "http" (when empty), "https", "socks5", "socks5h"
  std::string server{};    // custom: the proxy host name or address
  int port = 0;            // custom: 1..65535
  std::string username{};  // custom: optional credentials
  std::string password{};
  std::vector<std::string> direct_hosts{};  // always reached directly (with subdomains)
};

// The proxy for a request URL: the proxy's URL, nullopt for a direct
// connection, or an error.
using ProxySelector = std::function<Result<std::optional<url::URL>>(const url::URL& request)>;

// "env", "off" or "custom" when the trimmed, lower-cased text is exactly one
// of them; "auto" otherwise.
std::string NormalizeMode(std::string_view mode);

// The selection function of a proxy_spec: empty for mode "off" (every connection
// direct). Fails when a custom proxy cannot be built:
//   "network proxy_url: <parse error>"
//   "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"
//   "network proxy_url host is required"
//   "network proxy type \"x\": must be http|https|socks5|socks5h"
//   "network proxy server is required when proxy_mode = custom"
//   "network proxy port must be 1..65535"
// The environment is read once, here. The function is immutable and thread-safe.
Result<ProxySelector> ProxyFunc(const ProxySpec& proxy_spec);

// The error ProxyFunc would give, or success.
Error Validate(const ProxySpec& proxy_spec);

// The proxy URL for messages: scheme, host and port only.
std::string RedactedProxyURL(const url::URL& proxy);

// One line for diagnostics: "env", "off (direct)", "auto (env)", "custom
// (<url without password>)" or "custom (invalid)".
std::string Summary(const ProxySpec& proxy_spec);
// The URL's text with its password dropped (and the user information too
// when the user name is empty).
std::string redactURL(const url::URL& u);

// Splits "host:port" or "[v6]:port"; the host loses its IPv6 brackets. False
// when there is no port or the host holds a bare colon.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace tw::netclient
