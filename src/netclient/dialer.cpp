/*
 * Opens byte streams directly or through a proxy, and layers TLS over them. Dials come down to
 * DialTcpConn, which yields a non-blocking TcpConn; the CONNECT and SOCKS5 functions then talk to
 * the proxy over that connection and hand it back once the tunnel stands. Sockets are non-blocking
 * so that WaitFd can bound a wait by a deadline, and during connect also by cancellation. A
 * deadline set for tunnel set-up is cleared before the connection is returned. TLS needs its
 * function table loaded first, which StartTls does.
 */
#include "netclient/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "netclient/tls_library.h"
#include "proc/context_wake.h"

namespace tw::netclient {

namespace {

// These limits also apply to the TCP connection made to a proxy, and the first one to the TLS
// handshake with an https proxy when the context has no deadline.
constexpr Duration kDirectTimeout = std::chrono::seconds(30);
constexpr Duration kDirectKeepAlive = std::chrono::seconds(30);

// Keeps ETIMEDOUT as the cause under the text "i/o timeout", so connect, handshake, read and write
// report an expired deadline in the same form.
Error TimeoutError(std::string_view op) {
  return ErrnoError(op, "", ETIMEDOUT).Wrap("i/o timeout");
}

// Milliseconds until the deadline for poll, -1 without one, 0 when past.
int PollTimeout(std::optional<MonoTime> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cast above truncates, so one millisecond is added to keep poll from waking just before the
  // deadline: 1500.7 ms left becomes 1501. The cap keeps the value within int; WaitFd computes the
  // time-out afresh if poll returns early.
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count()) + 1;
}

// Waits until fd is ready for `events`, the deadline passes (ETIMEDOUT) or
// the wake descriptor fires (ECANCELED).
int WaitFd(int fd, short events, std::optional<MonoTime> deadline, int wake_fd = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int timeout = PollTimeout(deadline);
    // An expired deadline is reported without polling, even if the descriptor happens to be ready.
    if (timeout == 0) return ETIMEDOUT;
    // Without a wake descriptor only the first entry is passed.
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Cancellation is tested first, so it wins when both descriptors fire together.
    if (wake_fd >= 0 && p[1].revents) return ECANCELED;
    // Error and hang-up flags count as ready too. The caller learns the actual outcome from its
    // next call on the socket. When poll merely ran out of time, the loop goes round and the
    // deadline check ends it.
    if (n > 0 && p[0].revents) return 0;
  }
}

// Expects an IPv4 or IPv6 address: whatever is not AF_INET is read as IPv6. The brackets separate
// the address's own colons from the port, as in "[::1]:443".
std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A TCP stream over a non-blocking descriptor. Read and Write try the system call first and wait
// in WaitFd only on EAGAIN; with a blocking descriptor the call itself would hang and the deadline
// would have no effect.
class TcpConn : public Conn {
 public:
  TcpConn(fileutil::UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}
  ~TcpConn() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      int fd = Fd();
      if (fd < 0) return kErrClosed;
      ssize_t got = ::recv(fd, buf, n, 0);
      // A result of 0 is the peer's orderly end of stream and is passed on as such.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("read", remote_, errno);
      int w = WaitFd(fd, POLLIN, deadline_);
      if (w == ETIMEDOUT) return TimeoutError("read");
      if (w) return ErrnoError("read", remote_, w);
    }
  }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      int fd = Fd();
      if (fd < 0) return kErrClosed;
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // would by default end the process.
      ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        // send may take only part of the data, so the loop carries on with the rest. A failure can
        // therefore come after some bytes have already gone out.
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("write", remote_, errno);
      int w = WaitFd(fd, POLLOUT, deadline_);
      if (w == ETIMEDOUT) return TimeoutError("write");
      if (w) return ErrnoError("write", remote_, w);
    }
    return Error();
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (!fd_) return Error();
    // Shut down first so that a read blocked on another thread returns.
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.Reset();
    return Error();
  }

  void SetDeadline(std::optional<MonoTime> deadline) override { deadline_ = deadline; }
  std::string RemoteAddr() const override { return remote_; }
  // A negative result tells the callers that the connection is closed. The lock covers only the
  // lookup, so a thread waiting for data does not hold up Close.
  int Fd() const {
    std::lock_guard lock(mu_);
    return fd_.get();
  }

 private:
  mutable std::mutex mu_;
  fileutil::UniqueFd fd_;  // guarded by mu_ (Close may come from another thread)
  std::string remote_;
  std::optional<MonoTime> deadline_;
};

// The TLS table; loaded by StartTls before any TlsConn exists.
const internal::TlsLibrary& tls() {
  return internal::Tls();
}

// TLS over a TCP connection, for https proxies.
class TlsConn : public Conn {
 public:
  TlsConn(std::unique_ptr<TcpConn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  ~TlsConn() override {
    (void)Close();
    // The session is freed after the socket is closed. SSL_set_fd leaves ownership of the
    // descriptor with the caller, so this does not close it a second time.
    tls().ssl_free(ssl_);
  }

  // The client handshake; the deadline bounds it.
  Error Handshake(std::optional<MonoTime> deadline) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue. A stale entry from an earlier call
      // would make a plain "want read" look like a failure, so the queue is emptied before each
      // TLS operation.
      tls().err_clear_error();
      int r = tls().connect(ssl_);
      if (r == 1) return Error();
      // Returns on failure; otherwise the socket is ready and the handshake step is repeated.
      TW_TRY(WaitFor(r, deadline, "handshake"));
    }
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      tls().err_clear_error();
      // SSL_read takes an int length, so larger requests are cut to 1 GiB; a short read is allowed
      // by the interface.
      int r = tls().read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return static_cast<size_t>(r);
      int e = tls().get_error(ssl_, r);
      // The peer ended the TLS stream with its closing alert, which is a normal end of stream.
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_SYSCALL && tls().err_peek_error() == 0) return size_t{0};  // unclean close: treat as EOF
      TW_TRY(WaitFor(r, deadline_, "read"));
    }
  }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      tls().err_clear_error();
      int r = tls().write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      // After a wait, the loop calls write again with the same data and length, as OpenSSL
      // requires when a write is retried.
      TW_TRY(WaitFor(r, deadline_, "write"));
    }
    return Error();
  }

  Error Close() override { return tcp_->Close(); }
  void SetDeadline(std::optional<MonoTime> deadline) override { deadline_ = deadline; }
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }

 private:
  // Turns the result r of a TLS call into a wait or an error; an empty Error means "try again". It
  // must directly follow that call on the same thread, because get_error depends on the thread's
  // error queue and errno.
  Error WaitFor(int r, std::optional<MonoTime> deadline, std::string_view op) {
    int e = tls().get_error(ssl_, r);
    short events;
    // The direction comes from TLS and not from the operation: a read may have to send protocol
    // data first, and a write may have to receive some.
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      unsigned long code = tls().err_get_error();
      if (code != 0) {
        char text[256];
        tls().err_error_string_n(code, text, sizeof text);
        long verify = tls().get_verify_result(ssl_);
        // A failed certificate check leaves its specific reason in the verify result, while the
        // queue holds only a general message, so the error gives both.
        if (verify != X509_V_OK) {
          return Errorf("tls: %s: %s", tls().verify_cert_error_string(verify), text);
        }
        return Errorf("tls: %s", text);
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) return ErrnoError(op, RemoteAddr(), errno);
      return Errorf("tls: %s: connection closed", op);
    }
    int fd = tcp_->Fd();
    if (fd < 0) return kErrClosed;
    int w = WaitFd(fd, events, deadline);
    if (w == ETIMEDOUT) return TimeoutError(op);
    if (w) return ErrnoError(op, RemoteAddr(), w);
    return Error();
  }

  std::unique_ptr<TcpConn> tcp_;
  SSL* ssl_;
  std::optional<MonoTime> deadline_;
};

// Replays bytes that were read too early, then passes reads through. The two sources are not mixed
// in one Read: with 5 bytes buffered, a request for 4096 returns 5, and the next one goes to
// inner.
class BufferedConn : public Conn {
 public:
  BufferedConn(ConnPtr inner, std::string buffered) : inner_(std::move(inner)), buf_(std::move(buffered)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < buf_.size()) {
      size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(buf, buf_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    return inner_->Read(buf, n);
  }
  Error Write(std::string_view data) override { return inner_->Write(data); }
  Error Close() override { return inner_->Close(); }
  void SetDeadline(std::optional<MonoTime> deadline) override { inner_->SetDeadline(deadline); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  ConnPtr inner_;
  std::string buf_;
  size_t pos_ = 0;
};

// Resolves the address and tries the results in the order given until one connects. One deadline
// covers all the attempts together. If each attempt fails, the error of the last one is returned.
Result<std::unique_ptr<TcpConn>> DialTcpConn(const Context& ctx, std::string_view network, std::string_view address,
                                             Duration timeout, Duration keep_alive) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Errorf("dial %s %s: unknown network %s", network, address, network);
  }
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Errorf("dial %s %s: missing port in address", network, address);
  // Checked before the lookup because getaddrinfo blocks and cannot be cancelled through ctx.
  TW_TRY(ctx.Err());

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // With a null host and no passive flag getaddrinfo yields the loopback address, so ":80" dials
  // the local machine.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial %s %s: lookup %s: %s", network, address, host, gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, ::freeaddrinfo);

  std::optional<MonoTime> deadline;
  if (timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier limit wins: with a 30 s time-out and 5 s left in ctx, connecting gets 5 s. With
  // neither, the wait is unbounded but can still be cancelled.
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;
  proc::ContextWakeFd wake(ctx);

  Error last = Errorf("dial %s %s: no addresses", network, address);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // SOCK_NONBLOCK lets connect return at once so that WaitFd can bound it. SOCK_CLOEXEC keeps
    // the descriptor out of programs the process executes.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoError("socket", "", errno);
      continue;
    }
    // Owns the descriptor from here, so each continue or return below closes it unless it is moved
    // into the TcpConn.
    fileutil::UniqueFd owned(fd);
    std::string remote = FormatAddr(ai->ai_addr);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Errorf("dial %s %s: %w", network, remote, ErrnoError("connect", "", errno));
      continue;
    }
    if (rc != 0) {
      int w = WaitFd(fd, POLLOUT, deadline, wake.fd());
      // Cancellation and time-out end the whole dial, since they would hit the remaining addresses
      // just the same. Other failures move on to the next address.
      if (w == ECANCELED) return Errorf("dial %s %s: %w", network, remote, ctx.Err());
      if (w == ETIMEDOUT) return Errorf("dial %s %s: %w", network, remote, TimeoutError("connect"));
      // Writable means only that the attempt has finished. SO_ERROR tells whether it succeeded,
      // for example ECONNREFUSED or 0.
      int so_err = w;
      socklen_t len = sizeof so_err;
      if (!w) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &len);
      if (so_err != 0) {
        last = Errorf("dial %s %s: %w", network, remote, ErrnoError("connect", "", so_err));
        continue;
      }
    }
    // Turns off Nagle's algorithm, so small writes are sent without waiting for earlier data to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keep_alive > Duration::zero()) {
      // The socket options count whole seconds and reject 0, so 200 ms, which truncates to 0, is
      // raised to 1.
      int secs =
          static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    return std::make_unique<TcpConn>(std::move(owned), remote);
  }
  return last;
}

// Fills in the port the scheme implies: "proxy.example" with http gives "proxy.example:80", with
// socks5 ":1080". An IPv6 host gets brackets because DialTcpConn splits the result into host and
// port again.
std::string ProxyHostPort(const url::URL& proxy) {
  std::string port = proxy.Port();
  if (port.empty()) port = proxy.scheme == "https" ? "443" : proxy.scheme.starts_with("socks") ? "1080" : "80";
  std::string host = proxy.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// The client TLS context for the current trust store. Like the platform,
// SSL_CERT_FILE and SSL_CERT_DIR (read at each dial) replace the system's.
SSL_CTX* ClientTlsContext() {
  static std::mutex mu;
  // The map is not deleted, so the contexts in it stay valid for the life of the process.
  static std::map<std::string, SSL_CTX*>* contexts = new std::map<std::string, SSL_CTX*>();
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // The NUL keeps the two values apart: "a" with "b" and "ab" with nothing give different keys. An
  // environment value cannot contain a NUL itself.
  std::string key = std::string(file ? file : "") + '\0' + (dir ? dir : "");
  std::lock_guard lock(mu);
  // A reference into the map: a new key starts as null, and if ctx_new fails it stays null, so the
  // next call tries again. The lock is held until the context is fully configured, so another
  // thread does not see it half set up.
  SSL_CTX*& c = (*contexts)[key];
  if (!c) {
    const internal::TlsLibrary& t = internal::Tls();
    c = t.ctx_new(t.client_method());
    if (!c) return nullptr;
    t.ctx_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);  // SSL_CTX_set_min_proto_version
    t.ctx_set_default_verify_paths(c);
    // An OpenSSL client does not insist on a valid certificate chain by default; this makes the
    // handshake fail without one. The match against the server's name is set per session in
    // StartTls.
    t.ctx_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  return c;
}

// A verified TLS client connection over tcp to server name `host`.
Result<ConnPtr> StartTls(std::unique_ptr<TcpConn> tcp, const std::string& host, std::optional<MonoTime> deadline) {
  // Has to come first: ClientTlsContext and TlsConn use the table without checking that it is
  // loaded.
  TW_ASSIGN_OR_RETURN(const internal::TlsLibrary* t, internal::LoadTls());
  SSL_CTX* ctx = ClientTlsContext();
  SSL* ssl = ctx ? t->ssl_new(ctx) : nullptr;
  // On this return tcp still owns the socket and closes it as it goes out of scope.
  if (!ssl) return Error::New("tls: cannot create a session");
  t->set_fd(ssl, tcp->Fd());
  X509_VERIFY_PARAM* param = t->get0_param(ssl);
  bool is_ip = false;
  {
    in6_addr a6;
    in_addr a4;
    is_ip = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  }
  if (is_ip) {
    t->param_set1_ip_asc(param, host.c_str());
  } else {
    // SSL_set_tlsext_host_name
    t->ssl_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    // Makes the handshake fail unless the certificate matches this name. Length 0 tells OpenSSL to
    // measure the string itself.
    t->param_set1_host(param, host.c_str(), 0);
  }
  // The connection now owns both the socket and the session, so the failure path below releases
  // both.
  auto conn = std::make_unique<TlsConn>(std::move(tcp), ssl);
  if (Error e = conn->Handshake(deadline)) {
    (void)conn->Close();
    return e;
  }
  return ConnPtr(std::move(conn));
}

// A missing password is sent as an empty one, with the colon kept: user "u" alone encodes "u:" and
// gives "Basic dTo=".
std::string BasicAuth(const url::Userinfo& user) {
  std::string raw = user.username + ":" + user.password.value_or("");
  return "Basic " + Base64Encode(raw);
}

// Reads the head of the proxy's answer (through the first empty line).
// Returns the head and whatever came after it in the same reads.
Result<std::pair<std::string, std::string>> ReadResponseHead(Conn& conn) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    // Searches the whole buffer after each read, because the four-byte terminator can be split
    // between two reads.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) return std::make_pair(buf.substr(0, end + 4), buf.substr(end + 4));
    // The limit is tested between reads, so the buffer can reach at most 65536 + 4096 bytes before
    // the head is accepted or refused.
    if (buf.size() > (64 << 10)) return Error::New("netclient: proxy response head too long");
    TW_ASSIGN_OR_RETURN(size_t n, conn.Read(chunk, sizeof chunk));
    if (n == 0) return Error::New("unexpected EOF");
    buf.append(chunk, n);
  }
}

// Chooses a route for each dial by asking the selector. The network argument counts only for
// direct dials; a connection to a proxy is made over "tcp".
class ProxyDialer : public StreamDialer {
 public:
  explicit ProxyDialer(ProxySelector select) : select_(std::move(select)) {}

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    // An empty selector means that no proxy is in use.
    if (!select_) return Direct(ctx, network, address);
    std::string host, port;
    if (!SplitHostPort(address, host, port)) host = std::string(address);
    url::URL req;
    req.scheme = "https";
    req.host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    TW_ASSIGN_OR_RETURN(std::optional<url::URL> proxy, select_(req));
    if (!proxy) return Direct(ctx, network, address);
    std::string scheme = ToLowerASCII(proxy->scheme);
    if (scheme == "http" || scheme == "https") return DialConnectTunnel(ctx, *proxy, address);
    if (scheme == "socks5" || scheme == "socks5h") return DialSocks5(ctx, *proxy, address);
    return Errorf("netclient: unsupported proxy scheme %q for stream dial", proxy->scheme);
  }

 private:
  static Result<ConnPtr> Direct(const Context& ctx, std::string_view network, std::string_view address) {
    TW_ASSIGN_OR_RETURN(auto tcp, DialTcpConn(ctx, network, address, kDirectTimeout, kDirectKeepAlive));
    return ConnPtr(std::move(tcp));
  }
  ProxySelector select_;
};

// The proxy URL can carry a user name and password, so it goes through RedactedProxyURL instead of
// being printed as it is.
Error SocksError(const url::URL& proxy, std::string_view target, std::string_view what) {
  return Errorf("netclient: socks5 %s -> %s: %s", RedactedProxyURL(proxy), target, what);
}

}  // namespace

Result<ConnPtr> DialTCP(const Context& ctx, std::string_view network, std::string_view address, Duration timeout,
                        Duration keep_alive) {
  TW_ASSIGN_OR_RETURN(auto tcp, DialTcpConn(ctx, network, address, timeout, keep_alive));
  return ConnPtr(std::move(tcp));
}

Result<ConnPtr> StartTLS(ConnPtr conn, std::string_view server_name, std::optional<MonoTime> deadline) {
  // The cast fails for TLS and buffered connections as well as for null. TLS reads straight from
  // the socket's descriptor, so it would miss bytes held in a BufferedConn.
  auto* tcp = dynamic_cast<TcpConn*>(conn.get());
  if (!tcp) {
    if (conn) (void)conn->Close();
    return Error::New("netclient: TLS is not available over this connection");
  }
  (void)conn.release();
  // The release above gave up the old pointer, so this new one is the sole owner of the same
  // object.
  return StartTls(std::unique_ptr<TcpConn>(tcp), std::string(server_name), deadline);
}

ConnPtr NewBufferedConn(ConnPtr inner, std::string buffered) {
  return std::make_unique<BufferedConn>(std::move(inner), std::move(buffered));
}

Result<ConnPtr> DialConnectTunnel(const Context& ctx, const url::URL& proxy, std::string_view target) {
  TW_ASSIGN_OR_RETURN(auto tcp, DialTcpConn(ctx, "tcp", ProxyHostPort(proxy), kDirectTimeout, kDirectKeepAlive));
  std::optional<MonoTime> deadline = ctx.Deadline();
  ConnPtr conn;
  if (EqualFoldASCII(proxy.scheme, "https")) {
    // The handshake is bounded even when ctx has no deadline: it then gets 30 s from now.
    std::optional<MonoTime> hs_deadline = deadline ? deadline : std::chrono::steady_clock::now() + kDirectTimeout;
    auto tls = StartTls(std::move(tcp), proxy.Hostname(), hs_deadline);
    if (!tls.ok()) {
      return Errorf("netclient: TLS handshake to https proxy %s: %w", proxy.Hostname(), tls.error());
    }
    conn = std::move(*tls);
  } else {
    conn = std::move(tcp);
  }
  if (deadline) conn->SetDeadline(deadline);

  std::string request = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  if (proxy.user) request += "Proxy-Authorization: " + BasicAuth(*proxy.user) + "\r\n";
  request += "\r\n";
  if (Error e = conn->Write(request)) {
    (void)conn->Close();
    return e;
  }
  auto head = ReadResponseHead(*conn);
  if (!head.ok()) {
    (void)conn->Close();
    return head.error();
  }
  std::string_view status_line = std::string_view(head->first).substr(0, head->first.find("\r\n"));
  // "HTTP/1.1 407 Proxy Authentication Required" -> code and "407 Proxy ..."
  size_t sp = status_line.find(' ');
  std::string_view status = sp == std::string_view::npos ? status_line : status_line.substr(sp + 1);
  // The code must be exactly 200: "200" and "200 OK" pass, while "2000" and "407 Proxy
  // Authentication Required" fail.
  if (!status.starts_with("200") || (status.size() > 3 && status[3] != ' ')) {
    (void)conn->Close();
    return Errorf("netclient: proxy CONNECT to %s failed: %s", target, status);
  }
  // The deadline was meant for setting up the tunnel; left in place it would cut off the caller's
  // later reads and writes.
  conn->SetDeadline(std::nullopt);
  // Bytes after the head are already the target's, for example the greeting of a server that
  // speaks first. They are put back in front of the stream, or the caller would lose them.
  if (head->second.empty()) return conn;
  return NewBufferedConn(std::move(conn), std::move(head->second));
}

Result<ConnPtr> DialSocks5(const Context& ctx, const url::URL& proxy, std::string_view target) {
  std::string host, port_text;
  if (!SplitHostPort(target, host, port_text)) return SocksError(proxy, target, "missing port in address");
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // The text must be a whole number from 0 to 65535: "80x", "https" and "65536" are refused before
  // a connection is made.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) return SocksError(proxy, target, "bad port");
  // SOCKS5 sends the length of a host name in a single byte.
  if (host.size() > 255) return SocksError(proxy, target, "host name too long");

  TW_ASSIGN_OR_RETURN(auto tcp, DialTcpConn(ctx, "tcp", ProxyHostPort(proxy), kDirectTimeout, kDirectKeepAlive));
  ConnPtr conn = std::move(tcp);
  // The deadline bounds every step; cancellation is checked between steps.
  if (auto d = ctx.Deadline()) conn->SetDeadline(d);
  auto fail = [&](Error e) -> Error {
    (void)conn->Close();
    return e;
  };
  // One Read may return fewer bytes than asked for, so this repeats until n have arrived and
  // treats an earlier end of stream as an error.
  auto read_exact = [&](char* buf, size_t n) -> Error {
    size_t got = 0;
    while (got < n) {
      TW_ASSIGN_OR_RETURN(size_t r, conn->Read(buf + got, n - got));
      if (r == 0) return Error::New("unexpected EOF");
      got += r;
    }
    return Error();
  };

  bool with_auth = proxy.user.has_value();
  // Version 5, the number of methods, then the methods: 0 for none, 2 for user name and password,
  // offered only when the proxy URL has a user. The explicit lengths matter because the bytes
  // include a NUL, at which a plain C string would end.
  std::string greeting = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (Error e = conn->Write(greeting)) return fail(e);
  char reply[2];
  if (Error e = read_exact(reply, 2)) return fail(e);
  if (reply[0] != 5) return fail(SocksError(proxy, target, "unexpected protocol version"));
  // Method 2 is accepted only if it was offered; otherwise it falls through to the "no acceptable"
  // error.
  if (reply[1] == 0x02 && with_auth) {
    const std::string& user = proxy.user->username;
    std::string pass = proxy.user->password.value_or("");
    if (user.size() > 255 || pass.size() > 255) return fail(SocksError(proxy, target, "credentials too long"));
    std::string auth;
    // Sub-negotiation version 1, then each value behind a one-byte length, hence the limit of 255.
    // User "ab" with password "c" is sent as 1, 2, a, b, 1, c.
    auth += '\x01';
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    if (Error e = conn->Write(auth)) return fail(e);
    if (Error e = read_exact(reply, 2)) return fail(e);
    if (reply[1] != 0) return fail(SocksError(proxy, target, "username/password authentication failed"));
  } else if (reply[1] != 0x00) {
    return fail(SocksError(proxy, target, "no acceptable authentication methods"));
  }
  if (Error e = ctx.Err()) return fail(e);

  // Version 5, command 1 (connect) and a reserved zero; the address type, address and port follow.
  std::string req("\x05\x01\x00", 3);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req += '\x01';
    // inet_pton already stores the address in network byte order, so its bytes are copied as they
    // are.
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    // A name is sent unresolved behind its length, and the proxy looks it up. The size check above
    // guarantees that the length fits in the byte.
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 443 is sent as 1 and 187.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (Error e = conn->Write(req)) return fail(e);
  // Version, result code, reserved byte and address type. Only these four are read at first
  // because the length of the rest depends on the type.
  char head[4];
  if (Error e = read_exact(head, 4)) return fail(e);
  if (head[1] != 0) {
    static const char* const kReasons[] = {"succeeded",
                                           "general SOCKS server failure",
                                           "connection not allowed by ruleset",
                                           "network unreachable",
                                           "host unreachable",
                                           "connection refused",
                                           "TTL expired",
                                           "command not supported",
                                           "address type not supported"};
    // Converted through unsigned char so that a code above 127 does not turn negative; codes past
    // the nine known reasons become "unknown error".
    unsigned code = static_cast<unsigned char>(head[1]);
    return fail(SocksError(proxy, target, code < 9 ? kReasons[code] : "unknown error"));
  }
  size_t addr_len = 0;
  switch (head[3]) {
    case 1:
      addr_len = 4;
      break;
    case 4:
      addr_len = 16;
      break;
    case 3: {
      char len;
      if (Error e = read_exact(&len, 1)) return fail(e);
      // The unsigned conversion keeps a length such as 200 from turning negative.
      addr_len = static_cast<unsigned char>(len);
      break;
    }
    default:
      return fail(SocksError(proxy, target, "unknown address type"));
  }
  // The bound address and its two-byte port are not used but must be consumed, so that the
  // caller's first Read starts with the target's data: 4 + 2 = 6 bytes for IPv4. As the replies
  // are read to their exact length, no BufferedConn is needed here.
  std::string bound(addr_len + 2, '\0');
  if (Error e = read_exact(bound.data(), bound.size())) return fail(e);
  conn->SetDeadline(std::nullopt);
  return conn;
}

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(const ProxySpec& proxy_spec) {
  // A proxy specification that ProxyFunc refuses is reported here, before any dial is attempted.
  TW_ASSIGN_OR_RETURN(ProxySelector select, ProxyFunc(proxy_spec));
  return std::shared_ptr<StreamDialer>(std::make_shared<ProxyDialer>(std::move(select)));
}

}  // namespace tw::netclient
