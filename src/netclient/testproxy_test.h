#pragma once

// A small proxy on 127.0.0.1 for the netclient tests: HTTP (CONNECT tunnels
// and absolute-form forwarding, plain or over TLS) or SOCKS5 (with optional
// user name and password). Every requested host is reached at 127.0.0.1 on
// `target_port`, so tests can use names that do not resolve ("target.test")
// and still prove that the proxy, not the client, connected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::netclient::testproxy {

// A self-signed certificate for localhost and 127.0.0.1, made once.
struct TestCert {
  std::string cert_file;
  std::string key_file;
};

// Made with the OpenSSL library (no openssl program needed): a P-256 key and
// a certificate valid for a day with the subject alternative names
// DNS:localhost and IP:127.0.0.1.
inline TestCert MakeCert(const std::string& dir) {
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  FILE* f = fopen(c.cert_file.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(c.key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

inline const TestCert& Cert() {
  static testing::TempDir* dir = new testing::TempDir();
  static TestCert cert = MakeCert(dir->path());
  return cert;
}

enum class Kind { kHttp, kSocks5 };

struct Options {
  Kind kind = Kind::kHttp;
  bool tls = false;    // the client speaks TLS to the proxy
  std::string user{};  // when set, credentials are required
  std::string password{};
  int target_port = 0;        // where every tunnel and forward goes
  std::string early_bytes{};  // sent right after a 200 CONNECT answer
};

class Proxy {
 public:
  explicit Proxy(Options o) : opts_(std::move(o)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (opts_.tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, Cert().cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, Cert().key_file.c_str(), SSL_FILETYPE_PEM);
    }
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~Proxy() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // What arrived: "CONNECT target.test:443", "GET http://target.test/x",
  // "SOCKS target.test:80", "ORIGIN GET /" (a plain request to the proxy).
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Connections accepted so far, and those that the client closed (read end).
  int Accepted() const { return accepted_.load(); }
  int ClientClosed() const { return client_closed_.load(); }

 private:
  // The client side of one connection: plain or TLS.
  struct Side {
    int fd = -1;
    SSL* ssl = nullptr;
    ssize_t Read(char* buf, size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : 0;
      }
      return ::recv(fd, buf, n, 0);
    }
    bool Write(std::string_view d) {
      while (!d.empty()) {
        ssize_t w =
            ssl ? SSL_write(ssl, d.data(), static_cast<int>(d.size())) : ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        d.remove_prefix(static_cast<size_t>(w));
      }
      return true;
    }
    bool Pending() const { return ssl && SSL_pending(ssl) > 0; }
  };

  void CloseFd(int fd) {
    {
      std::lock_guard lock(mu_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  }

  void Record(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }

  void Accept() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  int ConnectTarget() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(opts_.target_port));
    if (opts_.target_port == 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    return fd;
  }

  void Serve(int fd) {
    Side client{fd, nullptr};
    if (ctx_) {
      client.ssl = SSL_new(ctx_);
      SSL_set_fd(client.ssl, fd);
      if (SSL_accept(client.ssl) != 1) {
        SSL_free(client.ssl);
        CloseFd(fd);
        return;
      }
    }
    if (opts_.kind == Kind::kSocks5) {
      ServeSocks(client);
    } else {
      ServeHttp(client);
    }
    if (client.ssl) SSL_free(client.ssl);
    CloseFd(fd);
  }

  // Reads up to and including the blank line; leftover bytes go to `rest`.
  bool ReadHead(Side& c, std::string& head, std::string& rest) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf.substr(0, end + 4);
        rest = buf.substr(end + 4);
        return true;
      }
      ssize_t n = c.Read(tmp, sizeof tmp);
      if (n <= 0) {
        ++client_closed_;
        return false;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  void ServeHttp(Side& c) {
    std::string head, rest;
    if (!ReadHead(c, head, rest)) return;
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    if (!opts_.user.empty()) {
      std::string want = "Proxy-Authorization: Basic " + Base64Encode(opts_.user + ":" + opts_.password) + "\r\n";
      if (head.find(want) == std::string::npos) {
        Record(method + " " + target + " (refused)");
        c.Write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
        // Wait for the client to close its end.
        char tmp[64];
        while (c.Read(tmp, sizeof tmp) > 0) {
        }
        ++client_closed_;
        return;
      }
    }
    if (method == "CONNECT") {
      Record("CONNECT " + target);
      int up = ConnectTarget();
      if (up < 0) {
        c.Write("HTTP/1.1 502 Bad Gateway\r\n\r\n");
        return;
      }
      c.Write("HTTP/1.1 200 Connection established\r\n\r\n" + opts_.early_bytes);
      Relay(c, up, rest);
      return;
    }
    if (target.starts_with("http://")) {
      Record(method + " " + target);
      size_t path = target.find('/', 7);
      std::string origin_line = method + " " + (path == std::string::npos ? "/" : target.substr(path)) + " HTTP/1.1";
      int up = ConnectTarget();
      if (up < 0) return;
      std::string forwarded = origin_line + head.substr(line.size());
      ::send(up, forwarded.data(), forwarded.size(), MSG_NOSIGNAL);
      Relay(c, up, rest);
      return;
    }
    Record("ORIGIN " + method + " " + target);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nproxy-origin");
  }

  void ServeSocks(Side& c) {
    auto read_n = [&](std::string& out, size_t n) {
      out.clear();
      char tmp[512];
      while (out.size() < n) {
        ssize_t r = c.Read(tmp, std::min(sizeof tmp, n - out.size()));
        if (r <= 0) return false;
        out.append(tmp, static_cast<size_t>(r));
      }
      return true;
    };
    std::string b;
    if (!read_n(b, 2) || b[0] != 5) return;
    std::string methods;
    if (!read_n(methods, static_cast<unsigned char>(b[1]))) return;
    if (!opts_.user.empty()) {
      if (methods.find('\x02') == std::string::npos) {
        c.Write(std::string("\x05\xff", 2));
        return;
      }
      c.Write(std::string("\x05\x02", 2));
      std::string ver, ulen, user, plen, pass;
      if (!read_n(ver, 1) || !read_n(ulen, 1) || !read_n(user, static_cast<unsigned char>(ulen[0])) ||
          !read_n(plen, 1) || !read_n(pass, static_cast<unsigned char>(plen[0]))) {
        return;
      }
      bool ok = user == opts_.user && pass == opts_.password;
      c.Write(std::string(ok ? "\x01\x00" : "\x01\x01", 2));
      if (!ok) return;
    } else {
      c.Write(std::string("\x05\x00", 2));
    }
    std::string req, addr;
    if (!read_n(req, 4)) return;
    std::string host;
    if (req[3] == 3) {
      std::string len;
      if (!read_n(len, 1) || !read_n(host, static_cast<unsigned char>(len[0]))) return;
    } else if (req[3] == 1) {
      if (!read_n(addr, 4)) return;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, addr.data(), text, sizeof text);
      host = text;
    } else {
      return;
    }
    std::string port;
    if (!read_n(port, 2)) return;
    int p = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
    Record("SOCKS " + host + ":" + std::to_string(p));
    int up = ConnectTarget();
    if (up < 0) {
      c.Write(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    c.Write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
    Relay(c, up, "");
  }

  void Relay(Side& c, int up, const std::string& first) {
    if (!first.empty()) ::send(up, first.data(), first.size(), MSG_NOSIGNAL);
    char buf[16384];
    for (;;) {
      if (!c.Pending()) {
        pollfd p[2] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) break;
        if (p[1].revents) {
          ssize_t n = ::recv(up, buf, sizeof buf, 0);
          if (n <= 0 || !c.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        if (!p[0].revents) continue;
      }
      ssize_t n = c.Read(buf, sizeof buf);
      if (n <= 0) break;
      if (::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) <= 0) break;
    }
    ::shutdown(up, SHUT_RDWR);
    CloseFd(up);
  }

  Options opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> client_closed_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;     // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_ (joined after the acceptor)
};

}  // namespace tw::netclient::testproxy
