/*
 * Builds the proxy settings for the network client out of the configuration. Variables are
 * expanded here, at each call, and the list of hosts to reach directly is worked out from the
 * providers.
 */
#include "config/network.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "base/url.h"
#include "config/expand.h"
#include "secrets/mask.h"

namespace tw::config {

std::vector<std::string> directProxyHosts(const Config& cfg) {
  std::vector<std::string> hosts;
  // Only the comparison uses the normalized mode; NetworkProxySpec passes the configured one on
  // unchanged.
  if (netclient::NormalizeMode(cfg.network.proxy_mode) == "custom") return hosts;
  for (const ProviderEntry& p : cfg.providers) {
    if (!p.no_proxy) continue;
    Result<url::URL> u = url::Parse(TrimSpace(p.base_url));
    // A base URL that does not parse, or has no host, is skipped without an error, so one bad
    // provider does not block the others.
    if (!u.ok()) continue;
    std::string host = u->Hostname();
    if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

netclient::ProxySpec NetworkProxySpec(const Config& cfg) {
  const NetworkConfig& n = cfg.network;
  netclient::ProxySpec proxy;
  proxy.mode = n.proxy_mode;
  proxy.url = ExpandVars(n.proxy_url);
  proxy.no_proxy = ExpandVars(n.no_proxy);
  proxy.type = n.proxy.type;
  proxy.server = ExpandVars(n.proxy.server);
  // A port outside the range of int stays invalid instead of wrapping.
  proxy.port = n.proxy.port < 0 || n.proxy.port > std::numeric_limits<int>::max() ? -1 : static_cast<int>(n.proxy.port);
  proxy.username = ExpandVars(n.proxy.username);
  proxy.password = ExpandVars(n.proxy.password);
  // The expanded password never reaches logs or events.
  if (!proxy.password.empty()) secrets::RememberValues({{"network.proxy.password", proxy.password}});
  proxy.direct_hosts = directProxyHosts(cfg);
  return proxy;
}

}  // namespace tw::config
