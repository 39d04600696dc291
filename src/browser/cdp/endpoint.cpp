/*
 * Turns a configured DevTools endpoint into the WebSocket URL to dial. A socket URL only has its
 * host checked; an HTTP one is also probed for the socket URL the browser reports, and that URL
 * goes through the same host check before it is returned. The waiting variant repeats this whole
 * attempt until it succeeds or its context ends.
 */
#include "browser/cdp/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "netclient/proxy.h"

namespace tw::browser::cdp {

namespace {

constexpr size_t kProbeBodyLimit = 1024 * 1024;
constexpr Duration kProbeTimeout = std::chrono::seconds(10);
constexpr Duration kEndpointRetry = std::chrono::milliseconds(100);

bool loopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, loopback, 16) == 0) return true;
  // An IPv4 address mapped into IPv6 has this prefix, and its first IPv4 byte then sits at index
  // 12.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
}

struct versionReply {
  std::string web_socket_debugger_url;
};
TW_JSON_FIELDS(versionReply, TW_JSON_FIELD(web_socket_debugger_url, "webSocketDebuggerUrl"));

// The probe goes straight to the browser: no proxy sees a DevTools
// endpoint, and no redirect takes the probe elsewhere.
Result<netclient::Client> directClient() {
  // Built once on first use and shared from then on; a failure to build it is kept and returned to
  // later callers too.
  static Result<netclient::Client>* client = [] {
    netclient::ProxySpec direct;
    direct.mode = "off";
    Result<netclient::Client> c = netclient::NewHTTPClient({}, direct);
    if (c.ok()) *c = c->WithTimeout(kProbeTimeout);
    return new Result<netclient::Client>(std::move(c));
  }();
  return *client;
}

}  // namespace

Error checkHost(const url::URL& u, bool allow_remote) {
  if (allow_remote) return Error();
  const std::string host = u.Hostname();
  // The name must match exactly: "localhost.example" is refused.
  if (host == "localhost" || loopbackLiteral(host)) return Error();
  return Errorf(
      "cdp: endpoint host %q is not loopback; a DevTools endpoint grants full control of the browser and "
      "its files",
      host);
}

Result<std::string> probeVersion(const Context& ctx, const url::URL& u, const netclient::Client* given) {
  netclient::Client client;
  if (given) {
    client = *given;
  } else {
    TW_ASSIGN_OR_RETURN(client, directClient());
  }
  url::URL probe = u;
  // The path and its escaped form are changed in step so that they keep describing the same URL:
  // "/base/" becomes "/base/json/version" in both.
  if (HasSuffix(probe.path, "/")) probe.path.pop_back();
  if (HasSuffix(probe.raw_path, "/")) probe.raw_path.pop_back();
  probe.path += "/json/version";
  if (!probe.raw_path.empty()) probe.raw_path += "/json/version";
  const std::string probe_url = probe.String();
  netclient::Request req;
  req.method = "GET";
  req.url = probe_url;
  // Redirects are off for a client passed in as well, so a 302 ends as a status error instead of
  // leading to another host.
  Result<netclient::Response> resp = client.WithoutRedirects().Do(ctx, std::move(req));
  if (!resp.ok()) return Errorf("cdp: no DevTools endpoint at %s: %w", u.host, resp.error());
  Result<std::string> body = resp->ReadAll(kProbeBodyLimit);
  // Closed before the read result is checked, so that the error returns below do not leave the
  // response open.
  resp->Close();
  if (!body.ok()) return Errorf("cdp: probe %s: %w", probe_url, body.error());
  if (resp->status != 200) return Errorf("cdp: probe %s: status %d", probe_url, resp->status);
  versionReply reply;
  if (Error err = json::UnmarshalInto(*body, reply)) return Errorf("cdp: probe %s: %w", probe_url, err);
  if (TrimSpace(reply.web_socket_debugger_url).empty()) {
    return Errorf("cdp: %s reported no webSocketDebuggerUrl; start Chrome with --remote-debugging-port", u.host);
  }
  return reply.web_socket_debugger_url;
}

Result<std::string> resolveWebSocketURL(const Context& ctx, std::string_view endpoint, const netclient::Client* client,
                                        bool allow_remote) {
  std::string text(TrimSpace(endpoint));
  if (text.empty()) return Error::New("cdp: endpoint is empty");
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Result<url::URL> u = url::Parse(text);
  if (!u.ok()) return Errorf("cdp: parse endpoint %q: %w", endpoint, u.error());
  if (u->scheme == "ws" || u->scheme == "wss") {
    TW_TRY(checkHost(*u, allow_remote));
    return u->String();
  }
  if (u->scheme == "http" || u->scheme == "https") {
    TW_TRY(checkHost(*u, allow_remote));
    TW_ASSIGN_OR_RETURN(std::string reported, probeVersion(ctx, *u, client));
    Result<url::URL> socket = url::Parse(reported);
    if (!socket.ok()) {
      return Errorf("cdp: %s returned an unusable socket URL %q: %w", u->host, reported, socket.error());
    }
    // The probed host passing says nothing about the address it reports, which may name another
    // machine.
    TW_TRY(checkHost(*socket, allow_remote));
    return socket->String();
  }
  return Errorf("cdp: endpoint %q must use http, https, ws, or wss", endpoint);
}

Result<std::string> waitForEndpoint(const Context& ctx, std::string_view endpoint, const netclient::Client* client,
                                    bool allow_remote) {
  for (;;) {
    Result<std::string> got = resolveWebSocketURL(ctx, endpoint, client, allow_remote);
    if (got.ok()) return got;
    // A true result means the context ended during the pause. Until then any failure is retried,
    // even one that cannot change, such as a refused host, so the caller has to bound the context.
    if (SleepFor(ctx, kEndpointRetry))
      return Errorf("cdp: browser did not expose a DevTools endpoint: %w", got.error());
  }
}

}  // namespace tw::browser::cdp
