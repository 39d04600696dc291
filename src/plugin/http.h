#pragma once

// The HTTP endpoint of a streamable HTTP MCP server: the URL check made
// when its session transport is created, and its HTTP client, bound to the
// server's origin. The client adds the server's configured headers to
// every request (replacing what the request carried under those names),
// sends nothing to another origin, follows redirects only within the
// origin (a redirect elsewhere is handed back as the answer), gives a
// DELETE 2 seconds of its own, and ends every other request when the
// connection's lifetime ends.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "mcpwire/http.h"
#include "netclient/http.h"

namespace tw::plugin {

struct Spec;

// "%s plugin %q: url is required", "%s plugin %q: invalid url", "%s plugin
// %q: url must use http or https" (kind, server name).
Error validateMCPURL(std::string_view name, std::string_view kind, std::string_view url);

// "content-type" → "Content-Type".
std::string canonicalHeaderKey(std::string_view name);

// The request path of one HTTP server's client. Read-only once made; its
// requests may run concurrently.
class sameOriginMCPRoundTripper {
 public:
  sameOriginMCPRoundTripper(url::URL origin, std::map<std::string, std::string> headers, netclient::Client base,
                            Context lifetime)
      : origin_(std::move(origin)),
        origin_text_(origin_.String()),
        headers_(std::move(headers)),
        base_(std::move(base)),
        lifetime_(std::move(lifetime)) {}

  // Sends one request: "MCP request changed origin; configured headers were
  // not sent" for another origin, nothing sent. The exchange's release ends
  // the request's own context.
  Result<mcpwire::HTTPExchange> RoundTrip(const Context& ctx, netclient::Request req) const;
  void CloseIdleConnections() const { base_.CloseIdleConnections(); }

 private:
  const url::URL origin_;
  const std::string origin_text_;
  const std::map<std::string, std::string> headers_;
  const netclient::Client base_;
  const Context lifetime_;
};

// "invalid MCP endpoint" for a URL that does not parse or has no host.
Result<std::shared_ptr<sameOriginMCPRoundTripper>> newMCPHTTPClient(const Context& ctx, const Spec& spec);

}  // namespace tw::plugin
