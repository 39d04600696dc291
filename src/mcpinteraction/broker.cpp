#include "mcpinteraction/broker.h"

#include "base/context.h"
#include "base/strings.h"
#include "base/url.h"

namespace tw::mcpinteraction {

namespace {

// The key under which a context carries the broker; no other package can
// make it.
const ContextKey<std::shared_ptr<Broker>> brokerKey{"mcpinteraction.broker"};

}  // namespace

Context WithBroker(const Context& ctx, std::shared_ptr<Broker> broker) {
  if (!broker) return ctx;
  return tw::WithValue(ctx, brokerKey, std::move(broker));
}

std::shared_ptr<Broker> FromContext(const Context& ctx) {
  const std::shared_ptr<Broker>* b = ctx.Value(brokerKey);
  return b ? *b : nullptr;
}

bool SanitizeURLMode(const Request& request) {
  if (request.Mode != "url") return true;
  return allowedURL(request.URL);
}

bool allowedURL(std::string_view raw) {
  if (TrimSpace(raw).empty()) return false;
  tw::Result<url::URL> u = url::Parse(raw);
  if (!u.ok()) return false;
  const std::string scheme = ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return false;
  if (u->user) return false;
  if (u->host.empty()) return false;
  if (ToLower(u->raw_query).find("password=") != std::string::npos) return false;
  return true;
}

}  // namespace tw::mcpinteraction
