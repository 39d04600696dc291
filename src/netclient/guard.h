#pragma once

// The address guard of requests to URLs that outside input names (a model's
// web_fetch, a source to install from): a direct connection only ever goes
// to an address the guard's policy lets through, checked after name
// resolution on the very addresses then dialled (the name is pinned to
// them) and again on the socket's address; a request through a proxy has
// its target judged before the proxy hears of it, by its IP literal or by
// what its name resolves to here (a name this machine cannot resolve is the
// proxy's to resolve). The proxy's own address is the user's choice and is
// not judged.
//
//   netclient::AddressGuard guard({.address_class = netclient::InternalAddressClass});
//   TW_ASSIGN_OR_RETURN(netclient::Client c, netclient::GuardClient(client, guard));

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tw::netclient {

class Client;
struct TransportOptions;

// Why a request may never connect to ip, as the words of an error
// ("loopback address", "private address", "link-local address",
// "unique-local address", "unspecified address", "shared address
// (100.64.0.0/10)", ...); "" when it may. IPv4-mapped IPv6 addresses are
// judged as IPv4; text that is not an IP address is refused ("not an IP
// address"). An address of one of this machine's own interfaces is refused
// as "address of this machine", whatever its range: a listener bound to
// every address answers on it as on loopback. The interfaces are read
// (getifaddrs) at each call that the fixed ranges do not already refuse.
std::string AddressClass(std::string_view ip);
// AddressClass, except that loopback addresses (127.0.0.0/8, ::1) and this
// machine's own addresses pass.
std::string InternalAddressClass(std::string_view ip);
// Whether ip (an IPv4-mapped IPv6 address as its IPv4 address) is an
// address of one of this machine's interfaces, as getifaddrs lists them now.
bool IsHostAddress(std::string_view ip);

// The canonical text of an IP literal (as sockets report it), or "".
std::string CanonicalIP(std::string_view text);
// The addresses of a host name from the system resolver, each once.
Result<std::vector<std::string>> SystemResolve(const Context& ctx, std::string_view host);

struct GuardOptions {
  // The class of an address that may never be connected to, "" for one that
  // may: AddressClass when empty.
  std::function<std::string(std::string_view ip)> address_class;
  // The IP addresses of a host name: SystemResolve when empty.
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)> resolver;
  // Called with every vetted address right before a direct connection to it
  // is opened; an error refuses that address.
  std::function<Error(std::string_view ip)> dialer;
  // Refuse "localhost" and names under ".localhost", whatever a resolver says.
  bool refuse_loopback_names = true;
  // Refusals name the class of the address: "refusing to fetch internal
  // address <host> (resolves to <ip>, a private address)". Without it an IP
  // literal is refused as "refusing to fetch internal address <ip>" and a
  // name as "... <host> (resolves to <ip>)".
  bool name_class = true;
};

// Cheap to copy; thread-safe.
class AddressGuard {
 public:
  explicit AddressGuard(GuardOptions options = {});

  // The class of ip that refuses it; "" when it may be connected to.
  std::string Refused(std::string_view ip) const;
  // The addresses a direct request to host may dial, in the order to try,
  // or the refusal: refused when every address is refused.
  Result<std::vector<std::string>> VetDirect(const Context& ctx, std::string_view host) const;
  // Like VetDirect, but refused as soon as any address is refused.
  Result<std::vector<std::string>> VetDirectAll(const Context& ctx, std::string_view host) const;
  // The check of a proxied request's target host.
  Error VetProxied(const Context& ctx, std::string_view host) const;
  // The check of a host as written: an IP literal by its class; a name passes.
  Error VetLiteral(std::string_view host) const;
  // The check of a socket's address where it is opened.
  Error CheckSocket(std::string_view ip) const;

  // Sets vet_direct, dial_check and vet_proxied of opts to this guard.
  // `all`: a direct request is refused when any address of its host is.
  void Arm(TransportOptions& opts, bool all = false) const;

 private:
  // The addresses of host: itself when it is an IP literal, else resolved.
  Result<std::vector<std::string>> lookup(const Context& ctx, std::string_view host) const;
  std::string refusal(std::string_view host, std::string_view ip, std::string_view why) const;
  std::shared_ptr<const GuardOptions> o_;
};

// A copy of client guarded by guard: its transport is a new one with the
// same proxy selection and tuning (its own pool), armed with the guard and
// refusing any address of a host when one is refused; each redirect hop's
// host is judged as written before it is followed (at most 10 redirects).
// An empty client is taken as a direct client without settings.
Result<Client> GuardClient(const Client& client, const AddressGuard& guard);

}  // namespace tw::netclient
