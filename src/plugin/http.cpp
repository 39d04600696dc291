/*
 * Checks MCP endpoint URLs and sends requests bound to one origin. newMCPHTTPClient turns the
 * spec's URL into that origin and takes its context as the client's lifetime. RoundTrip compares a
 * request with the origin before adding the configured headers, then returns the response with a
 * release function for the caller to run when done.
 */
#include "plugin/http.h"

#include <chrono>

#include "base/strings.h"
#include "mcpwire/oauth.h"
#include "plugin/spec.h"

namespace tw::plugin {

Error validateMCPURL(std::string_view name, std::string_view kind, std::string_view text) {
  if (TrimSpace(text).empty()) return Errorf("%s plugin %q: url is required", {kind, name});
  Result<url::URL> u = url::Parse(text);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) return Errorf("%s plugin %q: invalid url", {kind, name});
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https") return Errorf("%s plugin %q: url must use http or https", {kind, name});
  return Error();
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == '-') {
      upper = true;
      continue;
    }
    // The cast to unsigned char matters: toupper and tolower are undefined for negative char
    // values.
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

Result<mcpwire::HTTPExchange> sameOriginMCPRoundTripper::RoundTrip(const Context& ctx, netclient::Request req) const {
  if (!sameHTTPOrigin(origin_text_, req.url)) {
    return Error::New("MCP request changed origin; configured headers were not sent");
  }
  Context exchange_ctx;
  std::function<void()> release;
  if (req.method == "DELETE") {
    // A DELETE ends the server's session as the connection ends: it goes out
    // even after the lifetime, on a budget of its own.
    auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
    exchange_ctx = c;
    release = cancel;
  } else {
    auto [c, cancel] = WithCancel(ctx);
    // The request has two parents: the caller's ctx and, through this callback, the lifetime.
    // Release unlinks first, so a finished request leaves no callback behind.
    std::function<bool()> unlink = lifetime_.AfterFunc(cancel);
    exchange_ctx = c;
    release = [cancel, unlink] {
      unlink();
      cancel();
    };
  }
  for (const auto& [name, value] : headers_) req.header.Set(canonicalHeaderKey(name), value);
  Result<netclient::Response> resp = mcpwire::oauthDo(exchange_ctx, base_, std::move(req));
  if (!resp.ok()) {
    // On failure no exchange reaches the caller, so the context must be released here.
    release();
    return resp.error();
  }
  return mcpwire::HTTPExchange{std::move(*resp), std::move(release)};
}

Result<std::shared_ptr<sameOriginMCPRoundTripper>> newMCPHTTPClient(const Context& ctx, const Spec& spec) {
  Result<url::URL> origin = url::Parse(TrimSpace(spec.URL));
  if (!origin.ok() || origin->host.empty()) return Error::New("invalid MCP endpoint");
  // A transport of its own, so that dropping its idle connections touches
  // no other client's.
  Result<netclient::Client> base = netclient::NewHTTPClient({}, netclient::ProxySpec{.mode = "auto"});
  if (!base.ok()) return base.error();
  return std::make_shared<sameOriginMCPRoundTripper>(std::move(*origin), spec.Headers, std::move(*base), ctx);
}

}  // namespace tw::plugin
