#pragma once

// The connection probe: one tiny request to a provider entry, answered when
// the first text or the end of a response arrives.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/proxy.h"

namespace tw::config {
struct ProviderEntry;
}  // namespace tw::config

namespace tw::boot {

// Sends "Reply with OK." (output limit 16) and waits at most 20 seconds for
// a non-blank text or the end of the response. A given key is tried in a
// copy of the entry and stored nowhere. A stream that closes without either
// fails "provider closed the connection without a response". The provider
// is built as every other (an endpoint that does not fit the entry's
// protocol, or an effort its model does not support, fails before any
// request) and reaches the network through `proxy`.
Error ProbeProviderConnection(const Context& ctx, std::string_view api_key, const config::ProviderEntry& entry,
                              const netclient::ProxySpec& proxy);

}  // namespace tw::boot
