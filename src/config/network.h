#pragma once

// The proxy settings of a configuration.

#include <string>
#include <vector>

#include "config/config.h"
#include "netclient/proxy.h"

namespace tw::config {

// The `network` table as a proxy settings: the URL, no-proxy list,
// server, user name and password with ${VAR} expanded from the process
// environment, and the hosts of providers that bypass the proxy.
netclient::ProxySpec NetworkProxySpec(const Config& cfg);
// The hosts (without port) of providers with no_proxy, in order of first
// appearance; none in "custom" mode.
std::vector<std::string> directProxyHosts(const Config& cfg);

}  // namespace tw::config
