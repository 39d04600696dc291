// `tarnwick upgrade` against a release site on 127.0.0.1: an HTTPS front
// (certificate of a test CA made here, trusted through SSL_CERT_FILE) over
// the scripted HTTP server, reached only through the CONNECT proxy that the
// temporary home's configuration names.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "cli/upgrade/testarchive_test.h"
#include "cli/upgrade/upgrade.h"
#include "gtest/gtest.h"
#include "netclient/testproxy_test.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::cli::upgrade {
namespace {

namespace fs = std::filesystem;

// Drives runUpgrade end to end and judges it by exit status, printed text, recorded requests and
// the program left on disk. A connection goes from the client through the proxy to TlsFront, which
// decrypts it and passes it to the scripted server. The fixture builds that chain back to front,
// since a stage needs the port of the one behind it. Tests queue responses with release, pointerAt
// and list, then call run, which collects the output. The pointer is queued after the archive yet
// requested first, so responses have to be picked by path, not by order.
const UpgradeSite kSite{"acme", "tarnwick", "github.test", "api.github.test", "githubusercontent.test"};

// A test CA and a server certificate it signed for the site's hosts.
struct SiteCerts {
  std::string ca_file, cert_file, key_file;
};

// Returns an unsigned certificate with no issuer. The caller sets the issuer, adds the extensions,
// signs last and frees the result; the key stays the caller's too.
X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // not yet valid, and ends a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return x;
}

// Both certificates go into the context because values such as "hash" and "keyid:always" are
// computed from the subject's or the issuer's key. For the self-signed CA the issuer is the
// certificate itself.
void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Either pointer may be null and is then skipped. The key is written unencrypted, since no cipher
// is passed.
void writePem(const std::string& path, X509* x, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (x) PEM_write_X509(f, x);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

SiteCerts makeSiteCerts(const std::string& dir) {
  SiteCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = newCert(ca_key, "tarnwick test CA", 1);
  // Issuer equal to subject makes this a self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing has to come after the last addExt.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* srv = newCert(key, "github.test", 2);
  X509_set_issuer_name(srv, X509_get_subject_name(ca));
  addExt(srv, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(srv, ca, NID_ext_key_usage, "serverAuth");
  // This copies the CA's subject key identifier, so the CA must already have that extension when
  // this line runs.
  addExt(srv, ca, NID_authority_key_identifier, "keyid:always");
  // Clients match the host against these names and not the CN. The wildcard covers exactly one
  // label, such as objects.githubusercontent.test.
  addExt(srv, ca, NID_subject_alt_name,
         "DNS:github.test,DNS:api.github.test,DNS:objects.githubusercontent.test,DNS:*.githubusercontent.test");
  X509_sign(srv, ca_key, EVP_sha256());

  writePem(c.ca_file, ca, nullptr);
  writePem(c.cert_file, srv, nullptr);
  writePem(c.key_file, nullptr, key);
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return c;
}

// Terminates TLS on 127.0.0.1 and relays the plain bytes to a backend port.
class TlsFront {
 public:
  // The port is left at zero in the bind address, so the kernel picks a free one and getsockname
  // reads it back. The acceptor thread starts last because it uses ctx_ and listen_fd_ at once.
  TlsFront(const SiteCerts& certs, int backend_port) : backend_port_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, certs.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, certs.key_file.c_str(), SSL_FILETYPE_PEM);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~TlsFront() {
    // Set before the socket is shut down, so that when accept4 fails the acceptor sees the flag
    // and returns instead of retrying.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the acceptor has ended no worker can be added, which is why workers_ can be walked
    // below without the lock.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // Wakes workers blocked in poll or in a read; without it the joins below could wait forever
      // on an idle connection.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void accept() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      // Held until both the descriptor and its thread are recorded. The new worker takes the same
      // lock in serve, so it waits there until this is done.
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int back = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      // The backend socket is recorded as well, so the destructor can wake a worker waiting on it.
      std::lock_guard lock(mu_);
      fds_.push_back(back);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
    // The backend is contacted only after the handshake succeeds, so a client that rejects the
    // certificate leaves no request on the scripted server.
    if (SSL_accept(ssl) == 1 && ::connect(back, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      relay(ssl, fd, back);
    SSL_free(ssl);
    ::shutdown(back, SHUT_RDWR);
  }
  // Copies bytes both ways on one thread until either side closes or fails.
  static void relay(SSL* ssl, int fd, int back) {
    char buf[64 * 1024];
    for (;;) {
      // Bytes that OpenSSL has already decrypted are invisible to poll on the socket. Polling
      // while some are pending could block with data in hand, so they are read first.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) return;
        if (p[1].revents) {
          ssize_t n = ::recv(back, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
        }
        // Only the backend had something to say; SSL_read would block here, so go back to waiting.
        if (!p[0].revents) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      // MSG_NOSIGNAL turns a write to a closed backend into an error return instead of a SIGPIPE
      // that would end the test process.
      if (::send(back, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  int backend_port_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// Returns the whole file whatever the current position: buffered writes are flushed first, then
// reading starts from the beginning.
std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

using testing::ScriptedResponse;

class UpgradeTest : public ::testing::Test {
 public:
  UpgradeTest()
      : certs_(makeSiteCerts(certs_dir_.path())),
        front_(certs_, server_.port()),
        proxy_({.kind = netclient::testproxy::Kind::kHttp, .target_port = front_.port()}) {
    setenv("SSL_CERT_FILE", certs_.ca_file.c_str(), 1);
    // Proxy settings and tokens from the developer's own environment would change the route or the
    // Authorization header, so they are cleared.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "GITHUB_TOKEN", "GH_TOKEN"}) {
      unsetenv(v);
    }
    home_.WriteFile("home/.tarnwick/config.toml",
                    "[network]\nproxy_mode = \"custom\"\nproxy_url = \"http://" + proxy_.Address() + "\"\n");
    exe_ = bin_.Join("tarnwick");
    // The installed program is a script that prints "old". Running it later shows whether it was
    // replaced.
    bin_.WriteFile("tarnwick", "#!/bin/sh\necho old\n", 0755);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  ~UpgradeTest() override {
    unsetenv("SSL_CERT_FILE");
    std::fclose(out_);
    std::fclose(err_);
  }

  static std::string downloadURL(const std::string& tag, const std::string& name) {
    return "https://github.test/acme/tarnwick/releases/download/" + tag + "/" + name;
  }
  static std::string downloadPath(const std::string& tag, const std::string& name) {
    return "/acme/tarnwick/releases/download/" + tag + "/" + name;
  }

  // A release whose linux-amd64 archive holds `program`; the other
  // platforms' archives are stand-ins. Serves the archive and the checksum
  // file (through a redirect to the content domain, as the site does).
  std::string release(const std::string& tag, const std::string& program, int64_t size_delta = 0,
                      const std::string& redirect_to = "", bool wrong_sum = false) {
    // archive_ and sums_ keep the values of the latest call, and the tests compute expected sizes
    // and digests from them.
    archive_ = testarchive::TarGz({{"tarnwick-" + tag + "/tarnwick", program}});
    sums_ = (wrong_sum ? std::string(64, '0') : Sha256Hex(archive_)) + "  tarnwick-linux-amd64.tar.gz\n" +
            std::string(64, 'a') + "  tarnwick-linux-arm64.tar.gz\n";
    std::string assets;
    for (const char* n :
         {"tarnwick-darwin-amd64.tar.gz", "tarnwick-darwin-arm64.tar.gz", "tarnwick-linux-amd64.tar.gz",
          "tarnwick-linux-arm64.tar.gz", "tarnwick-windows-amd64.zip", "tarnwick-windows-arm64.zip", "SHA256SUMS"}) {
      const std::string name = n;
      // size_delta falsifies only the announced size. With 1, an archive of N bytes is listed as N
      // + 1 while N bytes are served.
      int64_t size = name == "tarnwick-linux-amd64.tar.gz" ? static_cast<int64_t>(archive_.size()) + size_delta
                     : name == "SHA256SUMS"                ? static_cast<int64_t>(sums_.size())
                                                           : 100;
      if (!assets.empty()) assets += ",";
      assets += R"({"name":")" + name + R"(","browser_download_url":")" + downloadURL(tag, name) + R"(","size":)" +
                std::to_string(size) + "}";
    }
    // A test can point the archive's redirect elsewhere; the checksum file's redirect always goes
    // to the content domain.
    const std::string where = redirect_to.empty() ? "https://objects.githubusercontent.test/dl/archive" : redirect_to;
    server_.Enqueue(ScriptedResponse{
        .path = downloadPath(tag, "tarnwick-linux-amd64.tar.gz"), .status = 302, .headers = {{"Location", where}}});
    server_.Enqueue(ScriptedResponse{.path = "/dl/archive", .body = archive_});
    server_.Enqueue(ScriptedResponse{.path = downloadPath(tag, "SHA256SUMS"),
                                     .status = 302,
                                     .headers = {{"Location", "https://objects.githubusercontent.test/dl/sums"}}});
    server_.Enqueue(ScriptedResponse{.path = "/dl/sums", .body = sums_});
    // The release's JSON is returned and not queued, so the caller can serve it through pointerAt
    // or as an element of list.
    return R"({"tag_name":")" + tag + R"(","prerelease":false,"assets":[)" + assets + "]}";
  }

  void pointerAt(int status, const std::string& body) {
    ScriptedResponse r = testing::JsonResponse(status, body);
    r.path = "/acme/tarnwick/releases/latest/download/cli-latest.json";
    server_.Enqueue(r);
  }
  void list(int status, const std::string& body, testing::HeaderList headers = {}) {
    ScriptedResponse r = testing::JsonResponse(status, body);
    r.path = "/repos/acme/tarnwick/releases";
    for (auto& h : headers) r.headers.push_back(h);
    server_.Enqueue(r);
  }

  struct Ran {
    int code;
    std::string out, err;
  };
  // Sets the system, processor and executable explicitly, so the result does not depend on the
  // machine running the tests. It can be called repeatedly within one test.
  Ran run(const std::string& version, UpgradeOptions opts = {}) {
    UpgradeEnv env;
    env.site = kSite;
    env.os = "linux";
    env.arch = "amd64";
    env.executable = exe_;
    env.config_root = project_.path();
    env.out = out_;
    env.err = err_;
    int code = runUpgrade(opts, version, env);
    Ran r{code, slurp(out_), slurp(err_)};
    // Each run starts with empty output.
    std::fclose(out_);
    std::fclose(err_);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    return r;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.path);
    return out;
  }
  std::string runProgram() const { return testing::RunCommand({exe_}).out; }

  // Declaration order is construction order: certs_ needs certs_dir_, front_ needs certs_ and the
  // server's port, and proxy_ needs front_'s port. Destruction runs backwards, so the server
  // outlives the front that connects to it.
  testing::TempHome home_;
  testing::TempDir project_, bin_, certs_dir_;
  SiteCerts certs_;
  testing::ScriptedServer server_;
  TlsFront front_;
  netclient::testproxy::Proxy proxy_;
  std::string exe_, archive_, sums_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(UpgradeTest, CheckOnTheLatestDownloadsNothing) {
  const std::string body = release("v1.4.2", "#!/bin/sh\necho new\n");
  pointerAt(200, body);
  // The version is given without its "v" and must still count as equal to the tag v1.4.2.
  Ran r = run("1.4.2", {.check = true});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Checking for updates…\nAlready on the latest version.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(paths(), std::vector<std::string>{"/acme/tarnwick/releases/latest/download/cli-latest.json"});
  // Only through the configured proxy, by name.
  ASSERT_FALSE(proxy_.Seen().empty());
  EXPECT_EQ(proxy_.Seen()[0], "CONNECT github.test:443");
  EXPECT_EQ(server_.requests()[0].Header("User-Agent"), "tarnwick-cli");
  EXPECT_EQ(server_.requests()[0].Header("Accept"), "application/json");

  pointerAt(200, body);
  // With both flags, check still wins: the reinstall is announced, but the request count rises
  // only by the pointer and the program stays old.
  r = run("v1.4.2", {.check = true, .force = true});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Checking for updates…\nReinstalling the same version…\n");
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(runProgram(), "old\n");
}

TEST_F(UpgradeTest, InstallsTheStableReleaseOverAPrerelease) {
  // By version order 1.5.0-rc.1 is above 1.4.2, yet the stable release must be installed over it.
  pointerAt(200, release("v1.4.2", "#!/bin/sh\necho new\n"));
  // The program is reached through a link, which stays a link.
  const std::string link = bin_.Join("tw-link");
  fs::create_symlink(exe_, link);
  const std::string real = exe_;
  exe_ = link;
  Ran r = run("v1.5.0-rc.1");
  // Restored so that the checks below look at the real file and not at the link.
  exe_ = real;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Checking for updates…\nCurrent: v1.5.0-rc.1 → Latest: v1.4.2\nDownloading "
            "tarnwick-linux-amd64.tar.gz (" +
                humanSize(static_cast<int64_t>(archive_.size())) +
                ")…\nVerifying checksum…\nReplacing binary…\nUpdated v1.5.0-rc.1 → v1.4.2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(runProgram(), "new\n");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
  // The temporary file must be gone under the target's name and, below, under the link's name too.
  EXPECT_FALSE(fs::exists(bin_.Join(".tarnwick.new")));
  EXPECT_FALSE(fs::exists(bin_.Join(".tw-link.new")));
}

TEST_F(UpgradeTest, FallsBackToTheReleaseListAndPicksTheHighest) {
  pointerAt(404, "{}");
  // The highest version sits in the middle, so taking the first or last entry fails. Comparing as
  // text fails too, because "v1.9.9" sorts after "v1.10.0".
  std::string v130 = release("v1.3.0", "a"), v1100 = release("v1.10.0", "b"), v199 = release("v1.9.9", "c");
  list(200, "[" + v130 + "," + v1100 + "," + v199 + "]");
  // The surrounding spaces check the trimming: the header expected below is "Bearer tok".
  setenv("GITHUB_TOKEN", " tok ", 1);
  Ran r = run("v1.2.0", {.check = true});
  unsetenv("GITHUB_TOKEN");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Checking for updates…\nCurrent: v1.2.0 → Latest: v1.10.0\n");
  std::vector<testing::RecordedRequest> reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/repos/acme/tarnwick/releases?per_page=100");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
}

TEST_F(UpgradeTest, FailuresLeaveTheProgramAsItWas) {
  struct Case {
    const char* name;
    std::function<void(UpgradeTest&)> stage;
    const char* version;
    // Empty when the text depends on the archive's length, which is known only after stage has
    // run; the loop then searches for the size message instead.
    std::string want_err;
  };
  // The expected errors name this address, the one first requested, and not the redirect's target.
  const std::string pointer_path =
      "https://github.test/acme/tarnwick/releases/download/v1.4.2/tarnwick-linux-amd64.tar.gz";
  std::vector<Case> cases = {
      {"dev build", [](UpgradeTest&) {}, "dev", "error: dev builds cannot self-update\n"},
      {"redirect to http",
       [](UpgradeTest& t) { t.pointerAt(200, t.release("v1.4.2", "x", 0, "http://objects.githubusercontent.test/a")); },
       "v1.0.0",
       "error: download failed: Get \"" + pointer_path +
           "\": upgrade: refusing redirect to non-HTTPS URL \"http://objects.githubusercontent.test/a\"\n"},
      {"redirect to another host",
       [](UpgradeTest& t) { t.pointerAt(200, t.release("v1.4.2", "x", 0, "https://evil.test/a")); }, "v1.0.0",
       "error: download failed: Get \"" + pointer_path +
           "\": upgrade: refusing redirect to untrusted host \"evil.test\"\n"},
      {"size mismatch", [](UpgradeTest& t) { t.pointerAt(200, t.release("v1.4.2", "x", 1)); }, "v1.0.0", ""},
      {"rate limited",
       [](UpgradeTest& t) {
         t.pointerAt(404, "{}");
         // Both sources fail here, and the message must report the two reasons together, with the
         // hint about the token.
         t.list(403, "{}", {{"X-RateLimit-Remaining", "0"}});
       },
       "v1.0.0",
       "error: failed to check for updates: release gateway: 404 Not Found; GitHub API: 403 Forbidden (rate "
       "limited; set GITHUB_TOKEN to raise the quota)\n"},
      {"nothing usable",
       [](UpgradeTest& t) {
         t.pointerAt(200, R"({"tag_name":"v2.0.0-beta","assets":[]})");
         // The tag looks stable, but the prerelease flag alone must rule the entry out.
         t.list(200, R"([{"tag_name":"v2.0.0","prerelease":true,"assets":[]}])");
       },
       "v1.0.0",
       "error: failed to check for updates: release gateway: pointer tag \"v2.0.0-beta\" does not belong to stable; "
       "no stable CLI release found in recent GitHub releases\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.stage(*this);
    Ran r = run(c.version);
    EXPECT_EQ(r.code, 1);
    if (!c.want_err.empty()) {
      EXPECT_EQ(r.err, c.want_err);
    } else {
      EXPECT_NE(r.err.find("downloaded size mismatch: got " + std::to_string(archive_.size()) + " want " +
                           std::to_string(archive_.size() + 1)),
                std::string::npos)
          << r.err;
    }
    // All cases share one fixture, so the old program has to survive each of them in turn.
    EXPECT_EQ(runProgram(), "old\n");
    EXPECT_FALSE(fs::exists(bin_.Join(".tarnwick.new")));
  }
}

TEST_F(UpgradeTest, ChecksumMismatchIsRefused) {
  // The announced size is correct, so the download passes that check and the failure comes from
  // the digest comparison.
  pointerAt(200, release("v1.4.2", "#!/bin/sh\necho new\n", 0, "", true));
  Ran r = run("v1.0.0");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: SHA256 mismatch: got " + Sha256Hex(archive_) + ", want " + std::string(64, '0') + "\n");
  EXPECT_EQ(runProgram(), "old\n");
  EXPECT_FALSE(fs::exists(bin_.Join(".tarnwick.new")));
}

}  // namespace
}  // namespace tw::cli::upgrade
