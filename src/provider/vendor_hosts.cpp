/*
 * Decides whether a URL belongs to a vendor, by exact host or by subdomain, and keeps the
 * process-wide host table behind a mutex. Tests can swap the table for a scope.
 */
#include "provider/vendor_hosts.h"

#include <mutex>

#include "base/strings.h"
#include "base/url.h"

namespace tw::provider {

namespace {

std::mutex& HostsMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by HostsMutex().
std::shared_ptr<const VendorHosts>& HostsSlot() {
  static std::shared_ptr<const VendorHosts> slot = std::make_shared<const VendorHosts>();
  return slot;
}

}  // namespace

std::shared_ptr<const VendorHosts> CurrentVendorHosts() {
  std::lock_guard<std::mutex> l(HostsMutex());
  // Returns a shared pointer copied under the lock, so a reader keeps its table alive after a
  // swap.
  return HostsSlot();
}

ScopedVendorHostsForTesting::ScopedVendorHostsForTesting(VendorHosts hosts) {
  std::lock_guard<std::mutex> l(HostsMutex());
  previous_ = HostsSlot();
  HostsSlot() = std::make_shared<const VendorHosts>(std::move(hosts));
}

ScopedVendorHostsForTesting::~ScopedVendorHostsForTesting() {
  std::lock_guard<std::mutex> l(HostsMutex());
  // Nested scopes must end in reverse order, or an older table is put back.
  HostsSlot() = previous_;
}

std::string URLHostname(std::string_view raw_url) {
  Result<url::URL> u = url::Parse(raw_url);
  if (!u.ok()) return "";
  return ToLower(u->Hostname());
}

bool MatchesVendorHost(std::string_view raw_url, std::string_view domain, const std::vector<std::string>& hosts) {
  std::string host = URLHostname(raw_url);
  if (host.empty()) return false;
  for (const std::string& h : hosts) {
    if (!h.empty() && host == h) return true;
  }
  if (domain.empty()) return false;
  // For "x.test", "a.x.test" passes; "bax.test" fails for lack of a dot, and "x.test" itself on
  // length.
  return host.size() > domain.size() + 1 && HasSuffix(host, domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace tw::provider
