#include "netclient/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/json_pieces.h"
#include "gtest/gtest.h"
#include "netclient/testproxy_test.h"
#include "testing/http_server.h"
#include "testing/wait.h"

namespace tw::netclient {
namespace {

using testproxy::Kind;
using testproxy::Proxy;

testing::ScriptedResponse Resp(int status, testing::HeaderList headers, std::string path = "", std::string body = "") {
  testing::ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// A listener that accepts connections (in the kernel) but never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

Client MustClient(const ProxySpec& proxy_spec, TransportOptions opts = {}) {
  auto c = NewHTTPClient(opts, proxy_spec);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : Client();
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE"}) {
      unsetenv(v);
    }
  }
  void TearDown() override {
    unsetenv("HTTP_PROXY");
    unsetenv("SSL_CERT_FILE");
  }
  testing::ScriptedServer server_;
};

TEST_F(HttpTest, RequestAndResponse) {
  server_.Enqueue(Resp(201, {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}}, "", "created"));
  Client client = MustClient({.mode = "off"});
  Request req{.method = "post", .url = server_.url() + "/v1/items?q=1", .body = "{\"a\":1}"};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer k");
  auto resp = client.Do(Background(), std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->header.Get("x-reply"), "yes");
  EXPECT_EQ(resp->ReadAll().value(), "created");
  resp->Close();

  auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/v1/items?q=1");
  EXPECT_EQ(recorded[0].body, "{\"a\":1}");
  EXPECT_EQ(recorded[0].Header("content-type"), "application/json");
  EXPECT_EQ(recorded[0].Header("authorization"), "Bearer k");
  EXPECT_FALSE(recorded[0].HasHeader("expect"));

  // A second request reuses the connection.
  server_.Enqueue(testing::JsonResponse(200, "{}"));
  auto again = client.Do(Background(), Request{.url = server_.url() + "/again"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ReadAll().value(), "{}");
  again->Close();
  EXPECT_EQ(server_.connection_count(), 1);

  // A limit leaves the rest unread.
  server_.Enqueue(testing::JsonResponse(200, std::string(100, 'x')));
  auto limited = client.Do(Background(), Request{.url = server_.url()});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->ReadAll(10).value(), std::string(10, 'x'));
}

TEST_F(HttpTest, StreamsBodyAndStopsWithContext) {
  server_.Enqueue(testing::StreamResponse(testing::Sse({"first"}), testing::StreamEnd::kHold));
  Client client = MustClient({.mode = "off"});
  auto [ctx, cancel] = WithCancel(Background());
  auto resp = client.Do(ctx, Request{.url = server_.url() + "/stream"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  char buf[64];
  auto n = resp->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  // The first event arrives while the server still holds the stream open.
  EXPECT_EQ(std::string(buf, *n), "data: first\n\n");
  cancel();
  auto after = resp->Read(buf, sizeof buf);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.error(), kErrCanceled)) << after.error().Message();
}

TEST_F(HttpTest, SlowReaderKeepsBodyBufferBounded) {
  // A long body read by a consumer slower than the network: it reads only
  // while the transfer is held up by a full buffer, so the buffer is never
  // empty until the end.
  constexpr size_t kBody = 32 << 20;
  std::string body(kBody, '\0');
  for (size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>(i % 251);
  server_.Enqueue(Resp(200, {}, "", std::move(body)));
  Client client = MustClient({.mode = "off"});
  auto resp = client.Do(Background(), Request{.url = server_.url() + "/large"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();

  size_t total = 0, stalls = 0, max_unread = 0, max_capacity = 0;
  static char buf[32 << 10], want[32 << 10];
  for (;;) {
    internal::BodyBuffer state = internal::WaitBodyStalled(*resp);
    ASSERT_TRUE(state.paused || state.done);
    stalls += state.paused ? 1 : 0;
    max_unread = std::max(max_unread, state.unread);
    max_capacity = std::max(max_capacity, state.capacity);
    auto n = resp->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) want[i] = static_cast<char>((total + i) % 251);
    ASSERT_EQ(std::memcmp(buf, want, *n), 0) << "in the " << *n << " bytes from " << total;
    total += *n;
  }
  EXPECT_EQ(total, kBody);
  EXPECT_GT(stalls, 0u);
  // The transfer pauses above 4 MiB of unread bytes, and a read prefix no
  // larger than the unread part stays: at most about 8 MiB in use.
  EXPECT_LE(max_unread, (4u << 20) + (64u << 10));
  EXPECT_LE(max_capacity, 17u << 20);
  EXPECT_LE(internal::BodyBufferOf(*resp).capacity, 17u << 20);
}

TEST_F(HttpTest, CloseFromAnotherThreadEndsRead) {
  // A stream that the server holds open after its first event (the reader
  // blocks), or a long body that the reader is busy with (the transfer
  // pauses and resumes under it); Close comes from another thread.
  server_.SetDefaultResponse(testing::StreamResponse(testing::Sse({"first"}), testing::StreamEnd::kHold));
  Client client = MustClient({.mode = "off"});
  const std::string closed = "read on closed response body";
  int interrupted = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    bool large = i % 10 == 0;
    if (large) server_.Enqueue(Resp(200, {}, "/large", std::string(8 << 20, 'x')));
    std::string u = server_.url() + (large ? "/large" : "/stream");
    auto resp = client.Do(Background(), Request{.url = u});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::atomic<size_t> got{0};
    Result<size_t> last = size_t{0};
    std::jthread reader([&] {
      char buf[4096];
      for (;;) {
        Result<size_t> n = resp->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) {
          last = n;
          return;
        }
        got += *n;
      }
    });
    while (got.load() == 0) std::this_thread::yield();
    resp->Close();
    reader.join();
    if (last.ok()) {
      EXPECT_TRUE(large && *last == 0) << "a held stream ended without an error";  // read whole before Close
    } else {
      ++interrupted;
      EXPECT_EQ(last.error().Message(), "Get \"" + u + "\": " + closed);
    }
    // Reads after Close fail the same way; a second Close does nothing.
    char buf[16];
    auto after = resp->Read(buf, sizeof buf);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().Message(), "Get \"" + u + "\": " + closed);
    resp->Close();
  }
  EXPECT_GE(interrupted, 180);
}

TEST_F(HttpTest, FailuresAreReported) {
  Client client = MustClient({.mode = "off"});
  auto bad_scheme = client.Do(Background(), Request{.url = "ftp://x/y"});
  ASSERT_FALSE(bad_scheme.ok());
  EXPECT_EQ(bad_scheme.error().Message(), "Get \"ftp://x/y\": unsupported protocol scheme \"ftp\"");

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto cancelled = client.Do(ctx, Request{.url = server_.url()});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled));

  // A header value cannot smuggle in more header lines.
  Request evil{.url = server_.url()};
  evil.header.Set("X-Test", "a\r\nInjected: 1");
  EXPECT_FALSE(client.Do(Background(), std::move(evil)).ok());

  server_.Enqueue(testing::StreamResponse({{"data: x\n\n", std::chrono::milliseconds(0)}}, testing::StreamEnd::kReset));
  auto reset = client.Do(Background(), Request{.url = server_.url()});
  ASSERT_TRUE(reset.ok());
  EXPECT_FALSE(reset->ReadAll().ok());

  Client timed = MustClient({.mode = "off"}, {.response_header_timeout = std::chrono::milliseconds(50)});
  SilentServer silent;
  auto slow = timed.Do(Background(), Request{.url = silent.url()});
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().Message().find("timeout awaiting response headers"), std::string::npos);
}

TEST_F(HttpTest, RedirectsDropCredentialsForOtherHosts) {
  testing::ScriptedServer other;
  other.SetDefaultResponse(testing::JsonResponse(200, "{\"other\":true}"));
  server_.Enqueue(Resp(302, {{"Location", "/same"}}, "/start"));
  server_.Enqueue(Resp(307, {{"Location", other.url() + "/elsewhere"}}, "/same"));
  Client client = MustClient({.mode = "off"});
  Request req{.method = "POST", .url = server_.url() + "/start", .body = "payload"};
  req.header.Set("Authorization", "Bearer secret");
  req.header.Set("X-Api-Key", "k");
  req.header.Set("Cookie", "a=b");
  req.header.Set("X-Trace", "t");
  auto resp = client.Do(Background(), std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->ReadAll().value(), "{\"other\":true}");
  EXPECT_EQ(resp->url, other.url() + "/elsewhere");

  auto first = server_.requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].method, "GET");  // 302 turns POST into GET
  EXPECT_EQ(first[1].body, "");
  EXPECT_EQ(first[1].Header("authorization"), "Bearer secret");  // same host keeps it
  auto last = other.requests();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].method, "GET");
  EXPECT_FALSE(last[0].HasHeader("authorization"));
  EXPECT_FALSE(last[0].HasHeader("x-api-key"));
  EXPECT_FALSE(last[0].HasHeader("cookie"));
  EXPECT_EQ(last[0].Header("x-trace"), "t");

  server_.SetDefaultResponse(Resp(302, {{"Location", "/loop"}}));
  auto loop = client.Do(Background(), Request{.url = server_.url() + "/loop"});
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);
}

// A shared body, and one made as it goes out, is sent instead of the plain
// one, again after a 307, and a 303 drops it as it drops a plain body. The
// one made as it goes out arrives with its length, without chunked framing,
// its texts quoted on the way (escapes and invalid UTF-8 as a whole text
// gets them).
TEST_F(HttpTest, SharedAndPiecedBodiesFollowRedirectsLikeAPlainOne) {
  auto shared = std::make_shared<const std::string>(std::string(300 << 10, 'x') + "end");
  auto texts = std::make_shared<std::vector<std::string>>();
  std::string odd(1 << 20, 'a');
  for (size_t i = 0; i < odd.size(); i += 997) odd[i] = "\"\\\n\x01<\xff\xe2"[i % 8];
  texts->push_back(odd);
  texts->push_back(std::string(300 << 10, 'b'));
  json::Writer w(json::WriteOptions{.trailing_newline = true, .refer_strings_from = 1024});
  w.BeginObject().Key("a").StringRef((*texts)[0]).Key("b").BeginArray().StringRef((*texts)[1]).String("c");
  w.EndArray().EndObject();
  json::PiecedText text = w.TakePieces();
  ASSERT_EQ(text.pieces().size(), 2u);
  const std::string pieced_want = text.Join();
  auto source = PiecedBody(std::move(text), texts);
  ASSERT_EQ(source->Size(), pieced_want.size());

  Client client = MustClient({.mode = "off"});
  for (bool pieced : {false, true}) {
    SCOPED_TRACE(pieced ? "pieced" : "shared");
    const std::string& want = pieced ? pieced_want : *shared;
    server_.Enqueue(Resp(307, {{"Location", "/kept"}}, "/start"));
    server_.Enqueue(Resp(303, {{"Location", "/dropped"}}, "/kept"));
    server_.Enqueue(Resp(200, {}, "/dropped", "done"));
    Request req{.method = "POST", .url = server_.url() + "/start", .body = "not sent"};
    if (pieced) {
      req.body_source = source;
    } else {
      req.shared_body = shared;
      EXPECT_EQ(&req.Body(), shared.get());
    }
    EXPECT_EQ(req.BodySize(), want.size());
    const size_t before = server_.request_count();
    auto resp = client.Do(Background(), std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->ReadAll().value(), "done");
    resp->Close();

    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 3);
    for (size_t i = before; i < before + 2; ++i) {
      EXPECT_EQ(seen[i].method, "POST");
      EXPECT_TRUE(seen[i].body == want) << "request " << i << ": " << seen[i].body.size() << " bytes";
      EXPECT_EQ(seen[i].Header("Content-Length"), std::to_string(want.size()));
      EXPECT_FALSE(seen[i].chunked);
      EXPECT_FALSE(seen[i].HasHeader("Expect"));  // no wait for a 100 Continue before a long body
    }
    EXPECT_EQ(seen[before + 2].method, "GET");
    EXPECT_EQ(seen[before + 2].body, "");
  }
}

// A pooled connection dies under the next request: when the peer read
// it whole first, the transport sends it again on a fresh connection, its
// body made once more from the start. (The reset may also come while the
// body is still going out, which fails the request: tried a few times.)
TEST_F(HttpTest, PiecedBodyIsResentWholeOnAFreshConnection) {
  Client client = MustClient({.mode = "off"});
  std::string odd(4000, 'a');
  for (size_t i = 0; i < odd.size(); i += 97) odd[i] = "\"\\\n\x01<\xff\xe2"[i % 8];
  auto text = std::make_shared<std::string>(odd);
  json::Writer w(json::WriteOptions{.refer_strings_from = 1024});
  w.StringRef(*text);
  const auto body = PiecedBody(w.TakePieces(), text);
  const std::string want = json::Quote(*text);
  bool resent = false;
  for (int attempt = 0; attempt < 20 && !resent; ++attempt) {
    testing::ScriptedResponse first = testing::JsonResponse(200, "{}");
    first.reset_on_next_request = true;
    server_.Enqueue(first);
    server_.Enqueue(testing::JsonResponse(200, R"({"ok":true})"));
    auto warm = client.Do(Background(), Request{.url = server_.url() + "/warm"});
    ASSERT_TRUE(warm.ok()) << warm.error().Message();
    ASSERT_TRUE(warm->ReadAll().ok());
    warm->Close();
    Request again{.method = "POST", .url = server_.url() + "/again"};
    again.body_source = body;
    auto second = client.Do(Background(), std::move(again));
    if (!second.ok()) {
      while (server_.pending_responses() > 0) {
        auto drain = client.Do(Background(), Request{.url = server_.url() + "/drain"});
        if (drain.ok()) drain->Close();
      }
      continue;
    }
    resent = true;
    EXPECT_EQ(second->ReadAll().value_or(""), R"({"ok":true})");
    auto seen = server_.requests();
    EXPECT_EQ(seen.back().path, "/again");
    EXPECT_EQ(seen.back().body, want);
  }
  EXPECT_TRUE(resent);
}

TEST_F(HttpTest, RedirectCheckSeesEveryHopAndRefuses) {
  const Error refused = Error::New("not there");
  std::vector<std::pair<std::string, int>> seen;
  Client client = MustClient({.mode = "off"}).WithRedirectCheck([&](const url::URL& target, int via) -> Error {
    seen.emplace_back(target.String(), via);
    if (target.path == "/forbidden") return refused;
    return via >= 15 ? Error::New("too many") : Error();
  });
  server_.Enqueue(Resp(302, {{"Location", "/a"}}, "/start"));
  server_.Enqueue(Resp(302, {{"Location", "/forbidden"}}, "/a"));
  auto resp = client.Do(Background(), Request{.url = server_.url() + "/start"});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), refused));
  EXPECT_EQ(resp.error().Message(), "Get \"" + server_.url() + "/a\": not there");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(server_.url() + "/a", 1));
  EXPECT_EQ(seen[1], std::make_pair(server_.url() + "/forbidden", 2));
  EXPECT_EQ(server_.request_count(), 2u);  // the refused target was never asked

  // The check, not the built-in limit of 10, bounds the chain.
  seen.clear();
  server_.SetDefaultResponse(Resp(302, {{"Location", "/loop"}}));
  auto loop = client.Do(Background(), Request{.url = server_.url() + "/loop"});
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().Message().find("too many"), std::string::npos);
  EXPECT_EQ(seen.size(), 15u);
}

TEST_F(HttpTest, WithoutRedirectsReturnsTheFirstRedirect) {
  server_.Enqueue(Resp(307, {{"Location", "/next"}}, "/start", "moved"));
  Client follows = MustClient({.mode = "off"});
  Client stays = follows.WithoutRedirects().WithTimeout(std::chrono::seconds(30));
  EXPECT_TRUE(follows.follows_redirects());
  EXPECT_FALSE(stays.follows_redirects());
  auto resp = stays.Do(Background(), Request{.method = "POST", .url = server_.url() + "/start", .body = "b"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 307);
  EXPECT_EQ(resp->header.Get("Location"), "/next");
  EXPECT_EQ(resp->url, server_.url() + "/start");
  EXPECT_EQ(resp->ReadAll().value(), "moved");
  resp->Close();
  EXPECT_EQ(server_.request_count(), 1u);

  // The client it was made from still follows.
  server_.Enqueue(Resp(307, {{"Location", "/next"}}, "/start", "moved"));
  server_.Enqueue(Resp(200, {}, "/next", "here"));
  auto followed = follows.Do(Background(), Request{.method = "POST", .url = server_.url() + "/start", .body = "b"});
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->ReadAll().value(), "here");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/next");
  EXPECT_EQ(seen[2].body, "b");
}

TEST_F(HttpTest, CloseIdleConnectionsMakesLaterRequestsConnectAnew) {
  server_.SetDefaultResponse(testing::JsonResponse(200, "{}"));
  Client client = MustClient({.mode = "off"});
  // The index of the connection that carried a request to path.
  auto get = [&](const std::string& path) {
    auto resp = client.Do(Background(), Request{.url = server_.url() + path});
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (resp.ok()) {
      EXPECT_EQ(resp->ReadAll().value(), "{}");
      resp->Close();
    }
    for (const auto& r : server_.requests()) {
      if (r.path == path) return r.connection;
    }
    return -1;
  };

  // Idle pool, nothing in flight: closed at once.
  int a = get("/a");
  EXPECT_EQ(get("/b"), a);
  client.CloseIdleConnections();
  int c = get("/c");
  EXPECT_NE(c, a);

  // With a request in flight the pool is retired: requests until it ends
  // connect anew each time, and afterwards pooling resumes.
  server_.Enqueue(testing::StreamResponse(testing::Sse({"first"}), testing::StreamEnd::kHold));
  auto held = client.Do(Background(), Request{.url = server_.url() + "/held"});
  ASSERT_TRUE(held.ok()) << held.error().Message();
  int d = get("/d");
  client.CloseIdleConnections();
  int e = get("/e");
  int f = get("/f");
  EXPECT_GT(e, std::max(c, d));
  EXPECT_GT(f, e);
  server_.ReleaseHeld();
  EXPECT_EQ(held->ReadAll().value(), "data: first\n\n");
  held->Close();
  int g = get("/g");
  EXPECT_GT(g, f);
  EXPECT_EQ(get("/h"), g);

  // An empty client acts on the default client's transport.
  Client().CloseIdleConnections();
}

TEST_F(HttpTest, FollowsEachProxyMode) {
  server_.SetDefaultResponse(testing::JsonResponse(200, "{\"via\":\"target\"}"));
  setenv("SSL_CERT_FILE", testproxy::Cert().cert_file.c_str(), 1);
  struct Case {
    std::string name;
    testproxy::Options opts;
    std::string url;  // custom proxy URL with PORT
    std::string seen;
  } cases[] = {
      {"http", {.kind = Kind::kHttp}, "http://127.0.0.1:PORT", "GET http://target.test/path"},
      {"http auth",
       {.kind = Kind::kHttp, .user = "u", .password = "p"},
       "http://u:p@127.0.0.1:PORT",
       "GET http://target.test/path"},
      {"https", {.kind = Kind::kHttp, .tls = true}, "https://localhost:PORT", "GET http://target.test/path"},
      {"socks5", {.kind = Kind::kSocks5}, "socks5://127.0.0.1:PORT", "SOCKS target.test:80"},
      {"socks5h",
       {.kind = Kind::kSocks5, .user = "u", .password = "p"},
       "socks5h://u:p@127.0.0.1:PORT",
       "SOCKS target.test:80"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.opts.target_port = server_.port();
    Proxy proxy(c.opts);
    std::string u = c.url.replace(c.url.find("PORT"), 4, std::to_string(proxy.port()));
    Client client = MustClient({.mode = "custom", .url = u});
    auto resp = client.Do(Background(), Request{.url = "http://target.test/path"});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->ReadAll().value(), "{\"via\":\"target\"}");
    EXPECT_EQ(proxy.Seen(), std::vector<std::string>{c.seen});
  }

  // env mode takes the environment's proxy; off ignores it.
  Proxy proxy({.kind = Kind::kHttp, .target_port = server_.port()});
  setenv("HTTP_PROXY", ("http://" + proxy.Address()).c_str(), 1);
  auto via_env = MustClient({.mode = "env"}).Do(Background(), Request{.url = "http://target.test/env"});
  ASSERT_TRUE(via_env.ok()) << via_env.error().Message();
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"GET http://target.test/env"});
  auto direct = MustClient({.mode = "off"}).Do(Background(), Request{.url = "http://target.test/off"});
  EXPECT_FALSE(direct.ok());
  EXPECT_EQ(proxy.Seen().size(), 1u);
}

TEST_F(HttpTest, TlsIsAlwaysVerified) {
  // The TLS proxy also answers plain requests, so it serves as an https origin.
  Proxy origin({.kind = Kind::kHttp, .tls = true});
  Client client = MustClient({.mode = "off"});
  std::string u = "https://localhost:" + std::to_string(origin.port()) + "/";
  auto untrusted = client.Do(Background(), Request{.url = u});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(origin.Seen().empty());

  setenv("SSL_CERT_FILE", testproxy::Cert().cert_file.c_str(), 1);
  auto trusted = client.Do(Background(), Request{.url = u});
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ(trusted->ReadAll().value(), "proxy-origin");
}

TEST_F(HttpTest, ProxyCredentialsNeverInErrors) {
  Client client = MustClient({.mode = "custom", .url = "http://user:hunter2@127.0.0.1:1"});
  auto resp = client.Do(Background(), Request{.url = "http://target.test/"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message().find("hunter2"), std::string::npos) << resp.error().Message();
}

TEST_F(HttpTest, RefusedConnectReportsProxyStatusLine) {
  struct Case {
    std::string name;
    testproxy::Options opts;
    std::string proxy_url;  // with PORT
    std::string status;
  } cases[] = {
      {"no credentials",
       {.kind = Kind::kHttp, .user = "u", .password = "p", .target_port = server_.port()},
       "http://127.0.0.1:PORT",
       "407 Proxy Authentication Required"},
      {"wrong password",
       {.kind = Kind::kHttp, .user = "u", .password = "p", .target_port = server_.port()},
       "http://u:hunter2@127.0.0.1:PORT",
       "407 Proxy Authentication Required"},
      {"https proxy",
       {.kind = Kind::kHttp, .tls = true, .user = "u", .password = "p", .target_port = server_.port()},
       "https://u:hunter2@localhost:PORT",
       "407 Proxy Authentication Required"},
      {"unreachable target", {.kind = Kind::kHttp}, "http://u:hunter2@127.0.0.1:PORT", "502 Bad Gateway"},
  };
  setenv("SSL_CERT_FILE", testproxy::Cert().cert_file.c_str(), 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.opts);
    std::string u = c.proxy_url.replace(c.proxy_url.find("PORT"), 4, std::to_string(proxy.port()));
    Client client = MustClient({.mode = "custom", .url = u});
    auto resp = client.Do(Background(), Request{.url = "https://target.test/x"});
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(),
              "Get \"https://target.test/x\": netclient: proxy CONNECT to target.test:443 failed: " + c.status);
    EXPECT_EQ(As<OpError>(resp.error()), nullptr);  // a refusal, not a network failure
    ASSERT_EQ(proxy.Seen().size(), 1u);
    EXPECT_TRUE(proxy.Seen()[0].starts_with("CONNECT target.test:443")) << proxy.Seen()[0];
  }

  // The connection that the proxy refused is closed.
  Proxy proxy({.kind = Kind::kHttp, .user = "u", .password = "p", .target_port = server_.port()});
  Client client = MustClient({.mode = "custom", .url = "http://" + proxy.Address()});
  ASSERT_FALSE(client.Do(Background(), Request{.url = "https://target.test/"}).ok());
  tw::testing::Eventually([&] { return proxy.ClientClosed() != 0; });
  EXPECT_EQ(proxy.ClientClosed(), 1);
}

TEST_F(HttpTest, DefaultClientIsReplaceable) {
  Proxy proxy({.kind = Kind::kHttp, .target_port = server_.port()});
  server_.SetDefaultResponse(testing::JsonResponse(200, "{}"));
  Client saved = DefaultClient();
  SetDefaultClient(MustClient({.mode = "custom", .url = "http://" + proxy.Address()}));
  auto resp = Client().Do(Background(), Request{.url = "http://target.test/default"});
  SetDefaultClient(saved);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"GET http://target.test/default"});
}

}  // namespace
}  // namespace tw::netclient
