#pragma once

// web_fetch: one GET of a URL the model names, at most 1 MiB of the answer,
// HTML turned into text, under a one-line header with status, media type and
// size. Two rules hold for every request of a fetch, redirect hops
// included: a direct connection only ever goes to an address that
// blockedFetchIP lets through, checked after name resolution on the very
// addresses then dialled; and the proxy is chosen per hop from the tool's
// proxy settings, with the tunnel (HTTP CONNECT, over TLS to an https
// proxy, or SOCKS5) built by our transport.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "netclient/proxy.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

// Seams of a fetch; empty members take the real ones.
struct WebFetchOptions {
  netclient::ProxySpec proxy;
  // The IP addresses of a host name (the system resolver by default).
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)> resolver;
  // Called with every vetted address right before a direct connection to it
  // is opened; an error refuses that address.
  std::function<Error(std::string_view ip)> dialer;
  Duration timeout{};  // the deadline of a whole fetch; 15 s when zero
};

ToolPtr NewWebFetch(WebFetchOptions options);

// Whether a fetch may never connect to ip (private, link-local, unspecified,
// shared address space; IPv4-mapped IPv6 judged as IPv4). Text that is not
// an IP address is refused.
bool blockedFetchIP(std::string_view ip);

}  // namespace tw::tool::builtin
