#pragma once

// Stream connections that cross the configured proxy: plain TCP
// connections for protocols that are not HTTP requests, tunnelled through an
// HTTP CONNECT proxy (also an https one, over TLS) or a SOCKS5 proxy.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netclient/proxy.h"

namespace tw::netclient {

// A connected byte stream. Not thread-safe except that Close may be called
// from another thread to abort a blocked Read or Write.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes into buf; 0 at the end of the stream. Fails with an
  // "i/o timeout" error (ETIMEDOUT) once the deadline has passed.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data, or fails.
  virtual Error Write(std::string_view data) = 0;
  // Closes the connection; later calls do nothing.
  virtual Error Close() = 0;
  // The deadline of later reads and writes; nullopt clears it.
  virtual void SetDeadline(std::optional<MonoTime> deadline) = 0;
  // The peer's address, "host:port".
  virtual std::string RemoteAddr() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // Connects to address ("host:port") over network ("tcp", "tcp4", "tcp6").
  // Honours ctx's cancellation and deadline while connecting.
  virtual Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) = 0;
};

// A function of DialContext's shape that is itself a StreamDialer.
class DialerFunc : public StreamDialer {
 public:
  using Fn = std::function<Result<ConnPtr>(const Context&, std::string_view, std::string_view)>;
  explicit DialerFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  Fn fn_;
};

// A dialer that follows proxy_spec: direct (30 s connect time-out, 30 s
// keep-alive), or through the proxy that the selection gives for an https
// request to the address's host: HTTP CONNECT for http and https proxies,
// SOCKS5 (the proxy resolves names) for socks5 and socks5h. A connection
// that failed while tunnelling is always closed before the error returns:
//   "netclient: TLS handshake to https proxy <host>: <cause>"
//   "netclient: proxy CONNECT to <address> failed: <status>"
//   "netclient: unsupported proxy scheme \"x\" for stream dial"
Result<std::shared_ptr<StreamDialer>> NewStreamDialer(const ProxySpec& proxy_spec);

// A plain TCP connection ("tcp4" dials IPv4 addresses only, "tcp6" IPv6
// only), honouring ctx and the time-out while connecting; keep-alive probes
// every `keep_alive` when positive.
Result<ConnPtr> DialTCP(const Context& ctx, std::string_view network, std::string_view address, Duration timeout,
                        Duration keep_alive);

// A connection that first returns `buffered` (bytes already read from
// `inner`) and then reads from inner; everything else goes to inner.
ConnPtr NewBufferedConn(ConnPtr inner, std::string buffered);

// A verified TLS client connection to `server_name` over `conn`, a plain TCP
// connection (direct, or tunnelled through an http or SOCKS5 proxy, as
// DialContext gives it); `deadline` bounds the handshake. Other
// connections: "netclient: TLS is not available over this connection".
// The connection is closed on failure.
Result<ConnPtr> StartTLS(ConnPtr conn, std::string_view server_name, std::optional<MonoTime> deadline);

// Tunnels to `target` through an HTTP CONNECT proxy (proxy.scheme http or
// https), connecting to the proxy directly.
Result<ConnPtr> DialConnectTunnel(const Context& ctx, const url::URL& proxy, std::string_view target);
// Tunnels to `target` through a SOCKS5 proxy.
Result<ConnPtr> DialSocks5(const Context& ctx, const url::URL& proxy, std::string_view target);

}  // namespace tw::netclient
