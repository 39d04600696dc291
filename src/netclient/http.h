#pragma once

// The HTTP client of the system. Every outbound HTTP request goes through a
// Client made here, so that the one proxy setting applies everywhere.
//
//   TW_ASSIGN_OR_RETURN(netclient::Client client, netclient::NewHTTPClient({}, spec));
//   netclient::Request req{.method = "POST", .url = u, .body = json};
//   req.header.Set("Content-Type", "application/json");
//   TW_ASSIGN_OR_RETURN(netclient::Response resp, client.Do(ctx, std::move(req)));
//   TW_ASSIGN_OR_RETURN(std::string body, resp.ReadAll(1 << 20));
//
// Responses stream: Do returns once the response head has arrived, and the
// body is read as it comes. TLS peers are always verified, against the
// system's trust store (or SSL_CERT_FILE / SSL_CERT_DIR when set). Proxies
// are chosen per request by the ProxySpec's selection, never behind the
// client's back from the environment. Redirects are followed (at most 10);
// credential headers (Authorization, Cookie, X-Api-Key, ...) are dropped on
// a redirect to another host.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netclient/proxy.h"

namespace tw::netclient {

// Transport tuning; a zero duration takes the default (connect 30 s,
// keep-alive 30 s, TLS handshake 10 s, no response-header limit).
struct TransportOptions {
  Duration dial_timeout{};
  Duration keep_alive{};
  Duration tls_handshake_timeout{};
  Duration response_header_timeout{};  // from the start of the request to its response head
  bool force_ipv4 = false;
};

// Header fields in order; names compare without regard to case.
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Header header{};
  std::string body{};
};

namespace internal {
struct Transfer;
struct TransportState;
}  // namespace internal

// A response whose body is still arriving. Movable; reading is for one
// thread at a time, Close may come from another.
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int status = 0;            // 200
  std::string status_text;   // "200 OK"
  std::string proto;         // "HTTP/1.1", "HTTP/2"
  Header header;
  std::string url;           // the URL that answered (after redirects)

  // Reads up to n bytes of the body; 0 at its end. Fails when the transfer
  // failed or the request's context ended.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the body, at most `limit` bytes; what lies beyond is not read.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // Ends the transfer. Idempotent; the destructor calls it.
  void Close();

 private:
  friend class Transport;
  friend class Client;
  std::shared_ptr<internal::Transfer> transfer_;
  std::function<void()> on_close_;
};

// Sends single requests (no redirects) over pooled connections. Thread-safe;
// owns one network thread.
class Transport {
 public:
  ~Transport();
  Result<Response> RoundTrip(const Context& ctx, const Request& req);

 private:
  friend Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions&, const ProxySpec&);
  explicit Transport(std::shared_ptr<internal::TransportState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::TransportState> state_;
};

// A client: a transport, redirects, and an optional overall time-out that
// covers the whole exchange including the reading of the body. Cheap to
// copy; thread-safe.
class Client {
 public:
  Client() = default;
  Client(std::shared_ptr<Transport> transport, Duration timeout = {})
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Sends req and follows redirects. An empty Client uses DefaultClient's transport.
  Result<Response> Do(const Context& ctx, Request req) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  Duration timeout() const { return timeout_; }
  // The same client with another overall time-out (0: none).
  Client WithTimeout(Duration timeout) const { return Client(transport_, timeout); }

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_{};
};

// A transport that follows spec. Fails with the spec's error (see ProxyFunc).
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& opts, const ProxySpec& spec);
// A client (no overall time-out) over NewTransport.
Result<Client> NewHTTPClient(const TransportOptions& opts, const ProxySpec& spec);

// The runtime's configured client, for callers that were given none. Until
// SetDefaultClient is called it is a client of the "auto" mode.
Client DefaultClient();
void SetDefaultClient(Client client);

}  // namespace tw::netclient
