#pragma once

// The HTTP client of the system. Every outbound HTTP request goes through a
// Client made here, so that the one proxy setting applies everywhere.
//
//   TW_ASSIGN_OR_RETURN(netclient::Client client, netclient::NewHTTPClient({}, proxy_spec));
//   netclient::Request req{.method = "POST", .url = u, .body = json};
//   req.header.Set("Content-Type", "application/json");
//   TW_ASSIGN_OR_RETURN(netclient::Response resp, client.Do(ctx, std::move(req)));
//   TW_ASSIGN_OR_RETURN(std::string body, resp.ReadAll(1 << 20));
//
// Responses stream: Do returns once the response head has arrived, and the
// body is read as it comes. TLS peers are always verified, against the
// system's trust store (or SSL_CERT_FILE / SSL_CERT_DIR when set). Proxies
// are chosen per request by the ProxySpec's selection, never behind the
// client's back from the environment. Redirects are followed (at most 10)
// unless the client says otherwise (Client::WithoutRedirects); credential
// headers (Authorization, Cookie, X-Api-Key, ...) are dropped on a redirect
// to another host.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netclient/proxy.h"

namespace tw::json {
class PiecedText;
}  // namespace tw::json

namespace tw::netclient {

// Transport tuning; a zero duration takes the default (connect 30 s,
// keep-alive 30 s, TLS handshake 10 s, no response-header limit).
struct TransportOptions {
  Duration dial_timeout{};
  Duration keep_alive{};
  Duration tls_handshake_timeout{};
  Duration response_header_timeout{};  // from the start of the request to its response head
  bool force_ipv4 = false;
  // Address guard of direct requests (those that go without a proxy). When
  // set, the transport resolves the request's host with it: the function
  // gives the addresses that may be dialled (IP literals, in the order to
  // try) or the error that ends the request. The name is pinned to exactly
  // those addresses, and a socket to any other address is refused where the
  // transport opens it, so a second lookup cannot lead elsewhere.
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)> vet_direct;
  // Called with the IP of every socket a direct request opens (after
  // vet_direct's pinning check); an error refuses that socket and becomes
  // the request's error.
  std::function<Error(std::string_view ip)> dial_check;
  // Address guard of proxied requests: called with the request's host
  // before the proxy is contacted; an error ends the request.
  std::function<Error(const Context& ctx, std::string_view host)> vet_proxied;
  // Carry plain http requests through an HTTP(S) proxy's CONNECT tunnel
  // too, so that the proxy never receives an absolute-form request.
  bool tunnel_all = false;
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

// What a request learns about the connection that carries it.
struct ConnInfo {
  bool reused = false;         // taken from the pool of idle connections
  std::string remote_address;  // "ip:port" ("[ip6]:port")
  std::string alpn;            // protocol negotiated by TLS on this connection ("h2", "http/1.1"); "" otherwise
};

// Hooks into the sending of one request, also of a resend that the
// transport makes by itself on a fresh connection after a pooled one turned
// out dead. Every hook may be empty. They run on the transport's network
// thread: they must return quickly and must not call into the transport.
struct ClientTrace {
  std::function<void()> dns_start;
  // A dial begins: "tcp" and the address dialled ("ip:port").
  std::function<void(std::string_view network, std::string_view address)> connect_start;
  std::function<void()> tls_handshake_start;
  // A handshake succeeded; alpn as in ConnInfo.
  std::function<void(std::string_view alpn)> tls_handshake_done;
  // A connection (new or pooled) was obtained for the request.
  std::function<void(const ConnInfo&)> got_conn;
  // The request head was written: once per send, so a resend calls it again.
  std::function<void()> wrote_headers;
  // The whole request, head and body, was written.
  std::function<void()> wrote_request;
  // The first byte of the response arrived.
  std::function<void()> got_first_response_byte;
};

// A request body made as it is sent, for a body too large to hold whole
// next to what it is made from. Every reader gives the same Size() bytes.
class BodySource {
 public:
  // One pass over the body, read on the transport's network thread.
  class Reader {
   public:
    virtual ~Reader() = default;
    // Copies the next bytes, at most n, into buf; 0 only at the end.
    virtual size_t Read(char* buf, size_t n) = 0;
    // Reading goes on from byte `offset` (a resend starts again at 0).
    virtual void Seek(uint64_t offset) = 0;
  };

  virtual ~BodySource() = default;
  virtual uint64_t Size() const = 0;
  virtual std::unique_ptr<Reader> NewReader() const = 0;
};

// A body of JSON text read out of its pieces (see base/json_pieces.h);
// `keep` holds whatever owns the strings the text refers to.
std::shared_ptr<const BodySource> PiecedBody(json::PiecedText text, std::shared_ptr<const void> keep);

struct Request {
  std::string method = "GET";
  std::string url{};
  Header header{};
  std::string body{};
  std::shared_ptr<const ClientTrace> trace{};  // optional
  bool fresh_connection = false;               // never take a pooled connection
  // A body shared instead of copied: when set, it is sent and `body` is not.
  // A large body built once (a model request) goes out of every attempt and
  // redirect without another copy of it in memory.
  std::shared_ptr<const std::string> shared_body{};
  // A body made as it goes out: when set, it is sent with its length and
  // neither `body` nor `shared_body` is. Every attempt and redirect that
  // resends the body reads it again from the start.
  std::shared_ptr<const BodySource> body_source{};

  // The body this request sends, unless it has a body_source.
  const std::string& Body() const { return shared_body ? *shared_body : body; }
  // The length of the body this request sends.
  uint64_t BodySize() const { return body_source ? body_source->Size() : Body().size(); }
};

// The end of input where the peer owed more: it closed the connection
// before sending any response ("EOF").
extern const Error kErrEOF;
// The peer closed the connection in the middle of a response or its body
// ("unexpected EOF").
extern const Error kErrUnexpectedEOF;

// The payload of a failed network operation (find it with tw::As<OpError>):
// what failed, whether it timed out, and the system error (also a cause of
// the error, so that ErrnoOf and Is(err, ...) see it).
// The payload of a request whose CONNECT tunnel the proxy refused: the
// target and the proxy's status line without the version ("407 Proxy
// Authentication Required").
struct ProxyConnectError {
  std::string target;
  std::string status;
};

struct OpError {
  std::string op;  // "lookup", "dial", "tls", "read", "write", "http2"
  bool timeout = false;
  int os_errno = 0;     // 0 when none is known
  int http2_code = -1;  // the HTTP/2 error code of a stream or connection error; -1 when none
};

class Response;

namespace internal {
struct Transfer;
struct TransportState;

// For tests: the body buffer of a response. The buffer holds `size` bytes
// (`capacity` allocated), of which `unread` are not read yet; `paused` when
// it is full and the transfer waits for the reader; `done` when the transfer
// ended.
struct BodyBuffer {
  size_t unread = 0;
  size_t size = 0;
  size_t capacity = 0;
  bool paused = false;
  bool done = false;
};
BodyBuffer BodyBufferOf(const Response& resp);
// Waits until the transfer is paused or done (or the response closed), at
// most 30 s of real time, and returns the buffer then.
BodyBuffer WaitBodyStalled(const Response& resp);
}  // namespace internal

// A response whose body is still arriving. Movable; reading is for one
// thread at a time, Close may come from any thread at any time: a read that
// waits then fails at once, and so does every later read ("read on closed
// response body").
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int status = 0;           // 200
  std::string status_text;  // "200 OK"
  std::string proto;        // "HTTP/1.1", "HTTP/2"
  Header header;
  std::string url;  // the URL that answered (after redirects)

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
  friend internal::BodyBuffer internal::BodyBufferOf(const Response&);
  friend internal::BodyBuffer internal::WaitBodyStalled(const Response&);
  std::shared_ptr<internal::Transfer> Current() const;

  // Guards the three below: Close takes the transfer from under a reader,
  // who works on its own reference to it.
  mutable std::mutex mu_;
  std::shared_ptr<internal::Transfer> transfer_;
  std::function<void()> on_close_;
  Error closed_;  // what reads return once Close took the transfer
};

// Sends single requests (no redirects) over pooled connections. Thread-safe;
// owns one network thread, started with the HTTP and TLS libraries by the
// first request (a library that cannot be loaded fails that request and
// every later one).
class Transport {
 public:
  ~Transport();
  Result<Response> RoundTrip(const Context& ctx, const Request& req);

  // Closes the pooled connections that no request is using; requests in
  // flight go on undisturbed. When it returns, no later request reuses a
  // connection that was in the pool or in use at the time of the call.
  //
  // The pool cannot drop single connections while other requests run on
  // it, so when requests are in flight the transport retires the whole pool
  // instead: until the last of those requests has been closed, every new
  // request goes over a fresh connection that is closed after it, and then
  // the old pool, with every connection in it, is closed. Without requests
  // in flight the pool is closed at once.
  //
  // Must not be called from a ClientTrace hook.
  void CloseIdleConnections();

  // A new transport (its own pool) with this one's proxy selection and
  // options, the options changed by `change` first.
  std::shared_ptr<Transport> Derive(const std::function<void(TransportOptions&)>& change) const;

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

  // Sends req and follows redirects (unless WithoutRedirects). An empty
  // Client uses DefaultClient's transport.
  Result<Response> Do(const Context& ctx, Request req) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  Duration timeout() const { return timeout_; }
  bool follows_redirects() const { return follow_redirects_; }
  // The same client with another overall time-out (0: none).
  Client WithTimeout(Duration timeout) const {
    Client c = *this;
    c.timeout_ = timeout;
    return c;
  }
  // The same client (same transport and pool), except that Do returns the
  // first redirect response as it came, with its body still to be read,
  // instead of following it. The client it was made from is unchanged.
  Client WithoutRedirects() const {
    Client c = *this;
    c.follow_redirects_ = false;
    return c;
  }

  // Vets each redirect before it is followed: `target` is the resolved
  // Location, `via` the number of requests of the chain made so far (1 at
  // the first redirect). An error refuses the redirect and ends Do with
  // "Get \"<url>\": <error>" (the method named as in other errors; the
  // error stays recognisable as the cause). A check replaces the built-in limit of 10 redirects, so it
  // must bound the chain itself. Runs on the calling thread of Do.
  using RedirectCheck = std::function<Error(const url::URL& target, int via)>;
  Client WithRedirectCheck(RedirectCheck check) const {
    Client c = *this;
    c.redirect_check_ = std::make_shared<const RedirectCheck>(std::move(check));
    return c;
  }

  // Closes the idle pooled connections of the client's transport (see
  // Transport::CloseIdleConnections); an empty Client those of
  // DefaultClient's transport, as Do would use it.
  void CloseIdleConnections() const;

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_{};
  bool follow_redirects_ = true;
  std::shared_ptr<const RedirectCheck> redirect_check_;
};

// Resolves a redirect's Location value against the URL it came from.
Result<std::string> ResolveLocation(const url::URL& base, std::string_view location);

// A transport that follows proxy_spec. Fails with the proxy_spec's error (see ProxyFunc).
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& opts, const ProxySpec& proxy_spec);
// A client (no overall time-out) over NewTransport.
Result<Client> NewHTTPClient(const TransportOptions& opts, const ProxySpec& proxy_spec);

// The runtime's configured client, for callers that were given none. Until
// SetDefaultClient is called it is a client of the "auto" mode.
Client DefaultClient();
void SetDefaultClient(Client client);

// Starts loading the HTTP and TLS libraries on a thread of the process, for
// a command that will send a request: mapping and relocating them takes
// about 10 ms, which then passes beside the command's own start instead of
// before its first request. A request that comes first waits for the same
// load; nothing is loaded twice.
void PreloadInBackground();

}  // namespace tw::netclient
