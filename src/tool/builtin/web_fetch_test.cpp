#include "tool/builtin/web_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/strings.h"
#include "testing/http_server.h"

namespace tw::tool::builtin {
namespace {

using tw::testing::ScriptedResponse;
using tw::testing::ScriptedServer;

ScriptedResponse Page(std::string type, std::string body, int status = 200) {
  ScriptedResponse r;
  r.status = status;
  if (!type.empty()) r.headers.push_back({"Content-Type", std::move(type)});
  r.body = std::move(body);
  return r;
}

ScriptedResponse Redirect(std::string location) {
  ScriptedResponse r;
  r.status = 302;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

std::string Fetch(const ToolPtr& t, const std::string& url) {
  auto r = t->Execute(Background(), R"({"url":")" + url + R"("})");
  return r.ok() ? *r : "error: " + r.error().Message();
}

// Records the addresses the transport was about to dial.
struct DialLog {
  std::mutex mu;
  std::vector<std::string> ips;
  std::function<Error(std::string_view)> fn() {
    return [this](std::string_view ip) {
      std::lock_guard lock(mu);
      ips.emplace_back(ip);
      return Error();
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return ips;
  }
};

TEST(WebFetchTest, BodiesAndHeaderLine) {
  ScriptedServer server;
  ToolPtr t = NewWebFetch({});
  std::string html = "<html><body><p>" + std::string(5120 - 33, 'w') + "</p></body></html>";
  ASSERT_EQ(html.size(), 5120u);
  server.Enqueue(Page("text/html; charset=utf-8", html));
  const std::string got = Fetch(t, server.url() + "/page");
  EXPECT_TRUE(HasPrefix(got, "status 200 OK \xC2\xB7 text/html \xC2\xB7 5120 bytes\n\nwww")) << got.substr(0, 80);

  server.Enqueue(Page("", "", 204));
  EXPECT_EQ(Fetch(t, server.url() + "/none"), "(empty body \xE2\x80\x94 status 204 No Content)");

  server.Enqueue(Page("application/json", R"({"a":"<b>"})"));
  EXPECT_EQ(Fetch(t, server.url()), "status 200 OK \xC2\xB7 application/json \xC2\xB7 11 bytes\n\n{\"a\":\"<b>\"}");

  server.Enqueue(Page("text/plain", "<!DOCTYPE HTML><h1>Title</h1>"));
  EXPECT_EQ(Fetch(t, server.url()), "status 200 OK \xC2\xB7 text/plain \xC2\xB7 29 bytes\n\n# Title");

  server.Enqueue(Page("", "plain words"));
  EXPECT_EQ(Fetch(t, server.url()), "status 200 OK \xC2\xB7  \xC2\xB7 11 bytes\n\nplain words");

  server.Enqueue(Page("text/plain", std::string(2 << 20, 'x')));
  const std::string big = Fetch(t, server.url());
  EXPECT_TRUE(HasPrefix(big, "status 200 OK \xC2\xB7 text/plain \xC2\xB7 1048576 bytes\n\n")) << big.substr(0, 60);
  EXPECT_EQ(big.size(), std::string("status 200 OK \xC2\xB7 text/plain \xC2\xB7 1048576 bytes\n\n").size() + (1 << 20));

  server.Enqueue(Page("text/plain", "ok", 404));
  EXPECT_EQ(Fetch(t, "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/x"),
            "status 404 Not Found \xC2\xB7 text/plain \xC2\xB7 2 bytes\n\nok");

  const auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "tarnwick-web-fetch/1.0");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
}

TEST(WebFetchTest, DeadlineCoversTheBody) {
  ScriptedServer server;
  ScriptedResponse slow = tw::testing::StreamResponse({{"<p>first part"}}, tw::testing::StreamEnd::kHold);
  slow.headers.push_back({"Content-Type", "text/html"});
  server.Enqueue(slow);
  WebFetchOptions o;
  o.timeout = std::chrono::milliseconds(300);
  const std::string got = Fetch(NewWebFetch(o), server.url());
  EXPECT_TRUE(HasPrefix(got, "error: read body: ")) << got;
}

TEST(WebFetchTest, ArgumentErrors) {
  ToolPtr t = NewWebFetch({});
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({})", "url is required"},
      {R"({"url":"ftp://example.com/x"})", "url must be an absolute http(s) address"},
      {R"({"url":"::"})", "url must be an absolute http(s) address"},
  };
  for (const Case& c : cases) EXPECT_EQ(t->Execute(Background(), c.args).error().Message(), c.want) << c.args;
  EXPECT_TRUE(HasPrefix(t->Execute(Background(), R"({"url":5})").error().Message(), "invalid args: "));
  EXPECT_TRUE(HasPrefix(t->Execute(Background(), R"({"url":"https://"})").error().Message(), "fetch https://: "));
}

TEST(WebFetchTest, AddressGuard) {
  ScriptedServer server;
  DialLog dials;
  WebFetchOptions o;
  o.resolver = [](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "internal.test") return std::vector<std::string>{"10.1.2.3"};
    if (host == "mixed.test") return std::vector<std::string>{"10.0.0.5", "127.0.0.1"};
    if (host == "empty.test") return std::vector<std::string>{};
    return Error::New("no such host");
  };
  o.dialer = dials.fn();
  ToolPtr t = NewWebFetch(o);
  const std::string port = std::to_string(server.port());

  std::string got = Fetch(t, "http://internal.test:" + port + "/");
  EXPECT_TRUE(HasPrefix(got, "error: fetch http://internal.test:" + port + "/: ")) << got;
  EXPECT_NE(got.find("refusing to fetch internal address internal.test (resolves to 10.1.2.3)"), std::string::npos)
      << got;
  EXPECT_TRUE(dials.get().empty());
  EXPECT_NE(Fetch(t, "http://empty.test/").find("no addresses for empty.test"), std::string::npos);

  // A private and a loopback address: the allowed one is dialled.
  server.Enqueue(Page("text/plain", "from loopback"));
  EXPECT_EQ(Fetch(t, "http://mixed.test:" + port + "/"),
            "status 200 OK \xC2\xB7 text/plain \xC2\xB7 13 bytes\n\nfrom loopback");
  EXPECT_EQ(dials.get(), std::vector<std::string>{"127.0.0.1"});

  // A redirect hop to a link-local address fails at that hop.
  server.Enqueue(Redirect("http://169.254.169.254/latest/meta-data"));
  got = Fetch(t, server.url() + "/start");
  EXPECT_TRUE(HasPrefix(got, "error: fetch " + server.url() + "/start: ")) << got;
  EXPECT_NE(got.find("refusing to fetch internal address 169.254.169.254 (resolves to 169.254.169.254)"),
            std::string::npos)
      << got;
  EXPECT_EQ(dials.get().size(), 2u);  // only the first hop's loopback dial

  got = Fetch(t, "http://[::ffff:10.0.0.1]/");
  EXPECT_NE(got.find("refusing to fetch internal address ::ffff:10.0.0.1"), std::string::npos) << got;

  // Relative redirects are followed with the guard on every hop.
  server.Enqueue(Redirect("/final"));
  server.Enqueue(Page("text/plain", "done"));
  EXPECT_EQ(Fetch(t, server.url() + "/a"), "status 200 OK \xC2\xB7 text/plain \xC2\xB7 4 bytes\n\ndone");
  EXPECT_EQ(server.requests().back().path, "/final");

  // The tenth redirect of a chain ends the fetch.
  for (int i = 0; i < 10; ++i) server.Enqueue(Redirect("/loop"));
  got = Fetch(t, server.url() + "/loop");
  EXPECT_NE(got.find("stopped after 10 redirects"), std::string::npos) << got;
}

TEST(WebFetchTest, ConnectProxy) {
  ScriptedServer proxy;
  WebFetchOptions o;
  o.proxy.mode = "custom";
  o.proxy.url = proxy.url();
  ToolPtr t = NewWebFetch(o);

  // An internal IP literal is refused before the proxy is contacted.
  std::string got = Fetch(t, "http://192.168.1.1/");
  EXPECT_NE(got.find("refusing to fetch internal address 192.168.1.1 (resolves to 192.168.1.1)"), std::string::npos)
      << got;
  EXPECT_EQ(proxy.request_count(), 0u);

  ScriptedResponse denied;
  denied.status = 407;
  denied.reason = "Proxy Authentication Required";
  denied.close_after = true;
  proxy.Enqueue(denied);
  got = Fetch(t, "http://name.internal.test/page");
  EXPECT_TRUE(HasPrefix(got, "error: fetch http://name.internal.test/page: ")) << got;
  EXPECT_NE(got.find("proxy CONNECT failed: 407 Proxy Authentication Required"), std::string::npos) << got;
  ASSERT_EQ(proxy.request_count(), 1u);
  // A plain http request also goes through the tunnel, and the name is the
  // proxy's to resolve.
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "name.internal.test:80");
}

TEST(WebFetchTest, BlockedAddresses) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"0.0.0.0", true},
      {"100.64.0.1", true},
      {"100.128.0.1", false},
      {"127.0.0.1", false},
      {"8.8.8.8", false},
      {"::1", false},
      {"::", true},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"ff05::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
      {"not an ip", true},
  };
  for (const Case& c : cases) EXPECT_EQ(blockedFetchIP(c.ip), c.blocked) << c.ip;
}

}  // namespace
}  // namespace tw::tool::builtin
