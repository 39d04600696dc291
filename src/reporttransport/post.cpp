/*
 * Builds one JSON POST, attaches the token from the environment only once the endpoint has passed
 * the scheme and host check, sends it, and turns transport failures and statuses outside 200 to
 * 299 into an Error.
 */
#include "reporttransport/post.h"

#include <arpa/inet.h>

#include <string>

#include "base/environment.h"
#include "base/strings.h"
#include "base/url.h"
#include "netclient/http.h"

namespace tw::reporttransport {

namespace {

bool isLoopbackHost(const std::string& host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  // s_addr is in network byte order, so it is swapped before the top byte is taken; only the first
  // octet decides, whatever the other three are.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Whether a token may travel to endpoint: never in the clear off this
// machine.
bool tokenAllowed(std::string_view endpoint) {
  Result<url::URL> u = url::Parse(endpoint);
  if (!u.ok()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && isLoopbackHost(u->Hostname());
}

}  // namespace

Error Post(const Context& ctx, const netclient::Client& client, std::string_view endpoint, std::string_view json_body) {
  netclient::Request req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.header.Set("Content-Type", "application/json");
  req.body = std::string(json_body);
  const std::string token(TrimSpace(env::Get("TARNWICK_REPORT_TOKEN")));
  if (!token.empty()) {
    if (!tokenAllowed(endpoint)) return Error::New("report token requires HTTPS (except local loopback)");
    req.header.Set("X-Tarnwick-Report-Token", token);
  }
  // Following a redirect could carry the token header to a host tokenAllowed never checked, so the
  // 3xx itself comes back and fails the status test below.
  TW_ASSIGN_OR_RETURN(netclient::Response resp, client.WithoutRedirects().Do(ctx, std::move(req)));
  (void)resp.ReadAll(1024);
  resp.Close();
  if (resp.status < 200 || resp.status > 299) return Errorf("crash endpoint returned %s", resp.status_text);
  return Error();
}

}  // namespace tw::reporttransport
