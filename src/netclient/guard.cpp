#include "netclient/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "base/url.h"
#include "netclient/http.h"

namespace tw::netclient {
namespace {

constexpr int kGuardMaxRedirects = 10;

// Names that always mean this machine, whatever a resolver says.
bool guardLoopbackName(std::string_view host) {
  std::string h = ToLowerASCII(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h == "localhost" || HasSuffix(h, ".localhost");
}

// The fixed ranges that may never be connected to; "" for an address
// outside them. b holds the IPv4 address when v4, else a6 the IPv6 one.
std::string rangeClass(std::string_view ip, bool* v4, uint8_t b[4], uint8_t a6[16]) {
  std::string s(ip);
  in_addr v4addr{};
  *v4 = true;
  if (inet_pton(AF_INET, s.c_str(), &v4addr) == 1) {
    std::memcpy(b, &v4addr, 4);
  } else {
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return "not an IP address";
    const uint8_t* a = v6.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, 12) == 0) {
      std::memcpy(b, a + 12, 4);
    } else {
      *v4 = false;
      std::memcpy(a6, a, 16);
      static const uint8_t kZero[16] = {};
      if (std::memcmp(a, kZero, 15) == 0)
        return a[15] == 1 ? "loopback address" : a[15] == 0 ? "unspecified address" : "";
      if ((a[0] & 0xfe) == 0xfc) return "unique-local address";                          // fc00::/7
      if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "link-local address";            // fe80::/10
      if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "site-local address";            // fec0::/10
      if (a[0] == 0xff && (a[1] & 0x0f) <= 0x02) return "link-local multicast address";  // ff0X:: to ff02::
      return "";
    }
  }
  if (b[0] == 127) return "loopback address";
  if (b[0] == 0) return "unspecified address";  // 0.0.0.0/8: this host on this network
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return "private address";
  if (b[0] == 169 && b[1] == 254) return "link-local address";
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return "link-local multicast address";
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return "shared address (100.64.0.0/10)";
  return "";
}

// Whether an interface of this machine has the address. Read anew each time:
// addresses come and go (DHCP, VPNs), and a listing costs one netlink
// exchange.
bool hostHas(bool v4, const uint8_t b[4], const uint8_t a6[16]) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      found = std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, b, 4) == 0;
    } else if (!v4 && i->ifa_addr->sa_family == AF_INET6) {
      found = std::memcmp(reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, a6, 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

constexpr std::string_view kHostAddress = "address of this machine";

}  // namespace

std::string CanonicalIP(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return "";
}

Result<std::vector<std::string>> SystemResolve(const Context&, std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN] = {};
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const char* ip = nullptr;
    if (a->ai_family == AF_INET) {
      ip = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      ip = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    }
    if (ip != nullptr && std::find(out.begin(), out.end(), ip) == out.end()) out.emplace_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string AddressClass(std::string_view ip) {
  bool v4 = true;
  uint8_t b[4] = {};
  uint8_t a6[16] = {};
  std::string why = rangeClass(ip, &v4, b, a6);
  if (!why.empty()) return why;
  return hostHas(v4, b, a6) ? std::string(kHostAddress) : std::string();
}

std::string InternalAddressClass(std::string_view ip) {
  bool v4 = true;
  uint8_t b[4] = {};
  uint8_t a6[16] = {};
  std::string why = rangeClass(ip, &v4, b, a6);
  return why == "loopback address" ? std::string() : why;
}

bool IsHostAddress(std::string_view ip) {
  bool v4 = true;
  uint8_t b[4] = {};
  uint8_t a6[16] = {};
  if (rangeClass(ip, &v4, b, a6) == "not an IP address") return false;
  return hostHas(v4, b, a6);
}

AddressGuard::AddressGuard(GuardOptions options) {
  if (!options.address_class) options.address_class = AddressClass;
  if (!options.resolver) options.resolver = SystemResolve;
  o_ = std::make_shared<const GuardOptions>(std::move(options));
}

std::string AddressGuard::Refused(std::string_view ip) const {
  const std::string canonical = CanonicalIP(ip);
  if (canonical.empty()) return "not an IP address";
  return o_->address_class(canonical);
}

std::string AddressGuard::refusal(std::string_view host, std::string_view ip, std::string_view why) const {
  if (!o_->name_class) {
    if (!CanonicalIP(host).empty() || host == ip) return Sprintf("refusing to fetch internal address %s", host);
    return Sprintf("refusing to fetch internal address %s (resolves to %s)", host, ip);
  }
  std::string_view article = "a ";
  if (HasPrefix(why, "not ")) {
    article = "";
  } else if (!why.empty() && std::string_view("aeiou").find(why[0]) != std::string_view::npos &&
             !HasPrefix(why, "uni")) {
    article = "an ";
  }
  return Sprintf("refusing to fetch internal address %s (resolves to %s, %s%s)", host, ip, article, why);
}

Result<std::vector<std::string>> AddressGuard::lookup(const Context& ctx, std::string_view host) const {
  if (o_->refuse_loopback_names && guardLoopbackName(host)) {
    return Error::New(refusal(host, host, "loopback address"));
  }
  if (std::string literal = CanonicalIP(host); !literal.empty()) return std::vector<std::string>{literal};
  return o_->resolver(ctx, host);
}

Result<std::vector<std::string>> AddressGuard::VetDirect(const Context& ctx, std::string_view host) const {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> addrs, lookup(ctx, host));
  std::vector<std::string> allowed;
  std::string first_why;
  for (const std::string& a : addrs) {
    std::string why = Refused(a);
    if (why.empty()) {
      allowed.push_back(CanonicalIP(a));
    } else if (first_why.empty()) {
      first_why = why;
    }
  }
  if (!allowed.empty()) return allowed;
  if (!addrs.empty()) return Error::New(refusal(host, addrs.front(), first_why));
  return Errorf("no addresses for %s", host);
}

Result<std::vector<std::string>> AddressGuard::VetDirectAll(const Context& ctx, std::string_view host) const {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> addrs, lookup(ctx, host));
  std::vector<std::string> out;
  for (const std::string& a : addrs) {
    if (std::string why = Refused(a); !why.empty()) return Error::New(refusal(host, a, why));
    out.push_back(CanonicalIP(a));
  }
  if (out.empty()) return Errorf("no addresses for %s", host);
  return out;
}

Error AddressGuard::VetProxied(const Context& ctx, std::string_view host) const {
  if (o_->refuse_loopback_names && guardLoopbackName(host)) return Error::New(refusal(host, host, "loopback address"));
  if (Error err = VetLiteral(host)) return err;
  if (!CanonicalIP(host).empty()) return {};
  Result<std::vector<std::string>> addrs = o_->resolver(ctx, host);
  if (!addrs.ok()) return {};
  for (const std::string& a : *addrs) {
    if (std::string why = Refused(a); !why.empty()) return Error::New(refusal(host, a, why));
  }
  return {};
}

Error AddressGuard::VetLiteral(std::string_view host) const {
  std::string ip = CanonicalIP(host);
  if (ip.empty()) return {};
  if (std::string why = Refused(ip); !why.empty()) return Error::New(refusal(host, ip, why));
  return {};
}

Error AddressGuard::CheckSocket(std::string_view ip) const {
  if (std::string why = Refused(ip); !why.empty()) return Error::New(refusal(ip, ip, why));
  return o_->dialer ? o_->dialer(ip) : Error();
}

void AddressGuard::Arm(TransportOptions& opts, bool all) const {
  AddressGuard self = *this;
  if (all) {
    opts.vet_direct = [self](const Context& c, std::string_view host) { return self.VetDirectAll(c, host); };
  } else {
    opts.vet_direct = [self](const Context& c, std::string_view host) { return self.VetDirect(c, host); };
  }
  opts.dial_check = [self](std::string_view ip) { return self.CheckSocket(ip); };
  opts.vet_proxied = [self](const Context& c, std::string_view host) { return self.VetProxied(c, host); };
}

Result<Client> GuardClient(const Client& client, const AddressGuard& guard) {
  std::shared_ptr<Transport> transport;
  if (client.transport()) {
    transport = client.transport()->Derive([&](TransportOptions& o) { guard.Arm(o, true); });
  } else {
    TransportOptions o;
    guard.Arm(o, true);
    TW_ASSIGN_OR_RETURN(transport, NewTransport(o, ProxySpec{.mode = "off"}));
  }
  Client guarded(std::move(transport), client.timeout());
  if (!client.follows_redirects()) guarded = guarded.WithoutRedirects();
  return guarded.WithRedirectCheck([guard](const url::URL& target, int via) -> Error {
    if (via >= kGuardMaxRedirects) return Errorf("stopped after %d redirects", kGuardMaxRedirects);
    return guard.VetLiteral(target.Hostname());
  });
}

}  // namespace tw::netclient
