#pragma once

// web_fetch: one GET of a URL the model names, at most 1 MiB of the answer,
// HTML turned into text, under a one-line header with status, media type and
// size. Two rules hold for every request of a fetch, redirect hops
// included: a direct connection only ever goes to an address that the
// address policy lets through (never this machine or a private network),
// checked after name resolution on the very addresses then dialled and
// again on the socket's address; and the proxy is chosen per hop from the
// tool's proxy settings, with the tunnel (HTTP CONNECT, over TLS to an https
// proxy, or SOCKS5) built by our transport. The proxy's own address is the
// user's choice and is not judged; the target of a proxied request is, by
// its IP literal or by what its name resolves to here.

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
  // Whether the network may be reached at all ([sandbox] network); false
  // refuses every fetch before anything is looked up or sent.
  bool network = true;
  // The class of an address that may never be connected to ("loopback",
  // "private", ...), "" for one that may: FetchAddressClass by default.
  // Judged on every address a fetch would connect to, after resolution and
  // at the socket, for every hop; and on the target of a proxied request.
  std::function<std::string(std::string_view ip)> address_class;
  // The IP addresses of a host name (the system resolver by default).
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)> resolver;
  // Called with every vetted address right before a direct connection to it
  // is opened; an error refuses that address.
  std::function<Error(std::string_view ip)> dialer;
  Duration timeout{};  // the deadline of a whole fetch; 15 s when zero
};

ToolPtr NewWebFetch(WebFetchOptions options);

// Why a fetch may never connect to ip, as the words of an error ("loopback
// address", "private address", "link-local address", "unique-local
// address", "unspecified address", ...); "" when it may. IPv4-mapped IPv6
// addresses are judged as IPv4; text that is not an IP address is refused
// ("not an IP address"); an address of one of this machine's interfaces is
// refused whatever its range ("address of this machine").
std::string FetchAddressClass(std::string_view ip);
// Whether FetchAddressClass refuses ip.
bool blockedFetchIP(std::string_view ip);

}  // namespace tw::tool::builtin
