#include "netclient/dialer.h"

#include <stdlib.h>

#include "gtest/gtest.h"
#include "netclient/testproxy_test.h"
#include "testing/http_server.h"
#include "testing/wait.h"

namespace tw::netclient {
namespace {

using testproxy::Kind;
using testproxy::Proxy;

// Sends a GET over conn and returns everything the server answers until it closes.
std::string Exchange(Conn& conn) {
  EXPECT_FALSE(conn.Write("GET /hello HTTP/1.1\r\nHost: target.test\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

std::string ReadN(Conn& conn, size_t n) {
  std::string got;
  char buf[64];
  while (got.size() < n) {
    auto r = conn.Read(buf, std::min(sizeof buf, n - got.size()));
    if (!r.ok() || *r == 0) break;
    got.append(buf, *r);
  }
  return got;
}

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE"}) {
      unsetenv(v);
    }
    server_.SetDefaultResponse(testing::JsonResponse(200, "{\"ok\":true}"));
  }
  void TearDown() override {
    unsetenv("HTTPS_PROXY");
    unsetenv("SSL_CERT_FILE");
  }
  testing::ScriptedServer server_;
};

TEST_F(DialerTest, TunnelsThroughEachProxyKind) {
  struct Case {
    std::string name;
    testproxy::Options opts;
    std::string url;  // the custom proxy URL, with "PORT" for the proxy's port
    std::string seen;
  } cases[] = {
      {"http", {.kind = Kind::kHttp}, "http://127.0.0.1:PORT", "CONNECT target.test:80"},
      {"http auth",
       {.kind = Kind::kHttp, .user = "u", .password = "p:w"},
       "http://u:p%3Aw@127.0.0.1:PORT",
       "CONNECT target.test:80"},
      {"https", {.kind = Kind::kHttp, .tls = true}, "https://localhost:PORT", "CONNECT target.test:80"},
      {"socks5", {.kind = Kind::kSocks5}, "socks5://127.0.0.1:PORT", "SOCKS target.test:80"},
      {"socks5h auth",
       {.kind = Kind::kSocks5, .user = "u", .password = "pw"},
       "socks5h://u:pw@127.0.0.1:PORT",
       "SOCKS target.test:80"},
  };
  setenv("SSL_CERT_FILE", testproxy::Cert().cert_file.c_str(), 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.opts.target_port = server_.port();
    Proxy proxy(c.opts);
    std::string u = c.url.replace(c.url.find("PORT"), 4, std::to_string(proxy.port()));
    auto dialer = NewStreamDialer({.mode = "custom", .url = u});
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    auto conn = (*dialer)->DialContext(Background(), "tcp", "target.test:80");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::string answer = Exchange(**conn);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("{\"ok\":true}"), std::string::npos);
    EXPECT_EQ(proxy.Seen(), std::vector<std::string>{c.seen});
  }
}

TEST_F(DialerTest, ConnectRefusedReportsStatusAndCloses) {
  Proxy proxy({.kind = Kind::kHttp, .user = "u", .password = "p", .target_port = server_.port()});
  auto dialer = NewStreamDialer({.mode = "custom", .server = "127.0.0.1", .port = proxy.port()});
  ASSERT_TRUE(dialer.ok());
  auto conn = (*dialer)->DialContext(Background(), "tcp", "target.test:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(),
            "netclient: proxy CONNECT to target.test:443 failed: 407 Proxy Authentication Required");
  // The proxy sees our side of the connection closed.
  tw::testing::Eventually([&] { return proxy.ClientClosed() != 0; });
  EXPECT_EQ(proxy.ClientClosed(), 1);
}

TEST_F(DialerTest, BytesAfterConnectAnswerAreKept) {
  Proxy proxy({.kind = Kind::kHttp, .target_port = server_.port(), .early_bytes = "EARLY"});
  auto conn = DialConnectTunnel(Background(), url::Parse("http://127.0.0.1:" + std::to_string(proxy.port())).value(),
                                "target.test:80");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(ReadN(**conn, 5), "EARLY");
  std::string answer = Exchange(**conn);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST_F(DialerTest, UntrustedHttpsProxyFails) {
  Proxy proxy({.kind = Kind::kHttp, .tls = true, .target_port = server_.port()});
  auto dialer =
      NewStreamDialer({.mode = "custom", .url = "https://user:secret@localhost:" + std::to_string(proxy.port())});
  ASSERT_TRUE(dialer.ok());
  auto conn = (*dialer)->DialContext(Background(), "tcp", "target.test:80");
  ASSERT_FALSE(conn.ok());
  const std::string& msg = conn.error().Message();
  EXPECT_TRUE(msg.starts_with("netclient: TLS handshake to https proxy localhost: ")) << msg;
  EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_TRUE(proxy.Seen().empty());
}

TEST_F(DialerTest, DirectModes) {
  Proxy proxy({.kind = Kind::kHttp, .target_port = server_.port()});
  setenv("HTTPS_PROXY", ("http://" + proxy.Address()).c_str(), 1);
  // Off ignores the environment: the name is looked up directly and fails.
  auto off = NewStreamDialer({.mode = "off"});
  ASSERT_TRUE(off.ok());
  auto conn = (*off)->DialContext(Background(), "tcp", "target.test:80");
  EXPECT_FALSE(conn.ok());
  EXPECT_TRUE(proxy.Seen().empty());

  // The environment's proxy in env mode; loopback addresses always direct.
  auto env = NewStreamDialer({.mode = "env"});
  ASSERT_TRUE(env.ok());
  conn = (*env)->DialContext(Background(), "tcp", "target.test:80");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"CONNECT target.test:80"});
  conn = (*env)->DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(server_.port()));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_TRUE(Exchange(**conn).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(proxy.Seen().size(), 1u);

  setenv("HTTPS_PROXY", "ftp://proxy:21", 1);
  auto ftp = NewStreamDialer({.mode = "env"});
  ASSERT_TRUE(ftp.ok());
  conn = (*ftp)->DialContext(Background(), "tcp", "target.test:80");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "netclient: unsupported proxy scheme \"ftp\" for stream dial");
}

TEST_F(DialerTest, CancelledContextStopsDial) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto conn = DialTCP(ctx, "tcp", "127.0.0.1:" + std::to_string(server_.port()), std::chrono::seconds(1), {});
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), kErrCanceled));
  auto bad = DialTCP(Background(), "udp", "127.0.0.1:1", {}, {});
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace tw::netclient
