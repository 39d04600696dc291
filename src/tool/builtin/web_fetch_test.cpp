#include "tool/builtin/web_fetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/strings.h"
#include "netclient/guard.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/netns.h"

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

// Every test server listens on 127.0.0.1: an address policy that lets that
// one address through (and judges every other as the tool does) stands for
// "a public host" here.
std::string testServerIsPublic(std::string_view ip) {
  return ip == "127.0.0.1" ? std::string() : FetchAddressClass(ip);
}
WebFetchOptions reachTestServer() {
  WebFetchOptions o;
  o.address_class = testServerIsPublic;
  return o;
}

TEST(WebFetchTest, BodiesAndHeaderLine) {
  ScriptedServer server;
  ToolPtr t = NewWebFetch(reachTestServer());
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
  WebFetchOptions o = reachTestServer();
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
  WebFetchOptions o = reachTestServer();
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
  EXPECT_NE(got.find("refusing to fetch internal address internal.test (resolves to 10.1.2.3, a private address)"),
            std::string::npos)
      << got;
  EXPECT_TRUE(dials.get().empty());
  EXPECT_NE(Fetch(t, "http://empty.test/").find("no addresses for empty.test"), std::string::npos);

  // A private and an allowed address: the allowed one is dialled.
  server.Enqueue(Page("text/plain", "from loopback"));
  EXPECT_EQ(Fetch(t, "http://mixed.test:" + port + "/"),
            "status 200 OK \xC2\xB7 text/plain \xC2\xB7 13 bytes\n\nfrom loopback");
  EXPECT_EQ(dials.get(), std::vector<std::string>{"127.0.0.1"});

  // A redirect hop to a link-local address fails at that hop.
  server.Enqueue(Redirect("http://169.254.169.254/latest/meta-data"));
  got = Fetch(t, server.url() + "/start");
  EXPECT_TRUE(HasPrefix(got, "error: fetch " + server.url() + "/start: ")) << got;
  EXPECT_NE(got.find("refusing to fetch internal address 169.254.169.254 (resolves to 169.254.169.254, a "
                     "link-local address)"),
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

// By default this machine is out of reach: a listener on 127.0.0.1 is
// refused by its literal, by "localhost" and by a name that resolves to it,
// on the first request and on a redirect hop from a host that is allowed,
// and nothing reaches the listener.
TEST(WebFetchTest, LoopbackIsRefused) {
  ScriptedServer server;
  const std::string port = std::to_string(server.port());
  WebFetchOptions o;
  o.resolver = [](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "rebind.test") return std::vector<std::string>{"127.0.0.1"};
    if (host == "six.test") return std::vector<std::string>{"::1", "::ffff:127.0.0.1"};
    return Error::New("no such host");
  };
  ToolPtr t = NewWebFetch(o);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/",
       "refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1, a loopback address)"},
      {"http://127.9.9.9:" + port + "/", "(resolves to 127.9.9.9, a loopback address)"},
      {"http://localhost:" + port + "/",
       "refusing to fetch internal address localhost (resolves to localhost, a loopback address)"},
      {"http://api.localhost:" + port + "/", "a loopback address"},
      {"http://rebind.test:" + port + "/",
       "refusing to fetch internal address rebind.test (resolves to 127.0.0.1, a loopback address)"},
      {"http://six.test:" + port + "/", "(resolves to ::1, a loopback address)"},
      {"http://[::1]:" + port + "/", "a loopback address"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "a loopback address"},
      {"http://0.0.0.0:" + port + "/", "an unspecified address"},
      {"http://[fd00::1]/", "a unique-local address"},
  };
  for (const Case& c : cases) {
    const std::string got = Fetch(t, c.url);
    EXPECT_TRUE(HasPrefix(got, "error: fetch " + c.url + ": ")) << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  EXPECT_EQ(server.request_count(), 0u);

  // A redirect from an allowed host to this machine fails at that hop.
  DialLog dials;
  WebFetchOptions allowed = reachTestServer();
  allowed.resolver = o.resolver;
  allowed.dialer = dials.fn();
  ToolPtr via = NewWebFetch(allowed);
  for (const std::string& target : {"http://127.0.0.2:" + port + "/", "http://localhost:" + port + "/",
                                    "http://localhost.:" + port + "/", "http://[::1]:" + port + "/"}) {
    server.Enqueue(Redirect(target));
    const std::string got = Fetch(via, server.url() + "/start");
    EXPECT_TRUE(HasPrefix(got, "error: fetch " + server.url() + "/start: ")) << got;
    EXPECT_NE(got.find("refusing to fetch internal address"), std::string::npos) << got;
    EXPECT_NE(got.find("a loopback address"), std::string::npos) << got;
  }
  EXPECT_EQ(server.request_count(), 4u);  // the first hops only
  for (const std::string& ip : dials.get()) EXPECT_EQ(ip, "127.0.0.1");
}

// The address is judged again on the socket that is about to connect, not
// only when the name is vetted: a policy that lets the first look through
// and refuses the second stops the fetch before anything is sent.
TEST(WebFetchTest, TheConnectedAddressIsJudgedAtTheSocket) {
  ScriptedServer server;
  std::atomic<int> asked{0};
  WebFetchOptions o;
  o.address_class = [&](std::string_view ip) -> std::string {
    if (ip != "127.0.0.1") return FetchAddressClass(ip);
    return asked.fetch_add(1) == 0 ? "" : "loopback address";
  };
  const std::string got = Fetch(NewWebFetch(o), server.url() + "/");
  EXPECT_NE(got.find("refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1, a loopback address)"),
            std::string::npos)
      << got;
  EXPECT_GE(asked.load(), 2);
  EXPECT_EQ(server.request_count(), 0u);
}

// [sandbox] network = false refuses every fetch before anything is looked
// up or sent.
TEST(WebFetchTest, NetworkOffRefusesEveryFetch) {
  ScriptedServer server;
  WebFetchOptions o = reachTestServer();
  o.network = false;
  bool looked_up = false;
  o.resolver = [&](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    looked_up = true;
    return std::vector<std::string>{"93.184.216.34"};
  };
  ToolPtr t = NewWebFetch(o);
  for (const std::string& url : {server.url() + "/", std::string("https://example.com/")}) {
    EXPECT_EQ(Fetch(t, url),
              "error: fetch " + url + ": the network is off for this session ([sandbox] network = false)");
  }
  EXPECT_FALSE(looked_up);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(WebFetchTest, ConnectProxy) {
  // The proxy itself listens on this machine: its own address is the
  // user's choice and is not judged.
  ScriptedServer proxy;
  WebFetchOptions o;
  o.proxy.mode = "custom";
  o.proxy.url = proxy.url();
  o.resolver = [](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "intranet.test") return std::vector<std::string>{"93.184.216.34", "10.0.0.7"};
    if (host == "loop.test") return std::vector<std::string>{"127.0.0.1"};
    return Error::New("no such host");
  };
  ToolPtr t = NewWebFetch(o);

  // An internal target is refused before the proxy is contacted: an IP
  // literal, "localhost", and a name that resolves here to an internal
  // address.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://192.168.1.1/",
       "refusing to fetch internal address 192.168.1.1 (resolves to 192.168.1.1, a private address)"},
      {"http://127.0.0.1:8080/", "(resolves to 127.0.0.1, a loopback address)"},
      {"https://localhost/",
       "refusing to fetch internal address localhost (resolves to localhost, a loopback address)"},
      {"http://intranet.test/",
       "refusing to fetch internal address intranet.test (resolves to 10.0.0.7, a private address)"},
      {"http://loop.test/", "(resolves to 127.0.0.1, a loopback address)"},
  };
  for (const Case& c : cases) {
    const std::string got = Fetch(t, c.url);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  EXPECT_EQ(proxy.request_count(), 0u);

  ScriptedResponse denied;
  denied.status = 407;
  denied.reason = "Proxy Authentication Required";
  denied.close_after = true;
  proxy.Enqueue(denied);
  const std::string got = Fetch(t, "http://name.internal.test/page");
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
      {"10.0.0.1", true},        {"172.16.0.1", true},       {"172.32.0.1", false},  {"192.168.1.1", true},
      {"169.254.169.254", true}, {"224.0.0.251", true},      {"224.0.1.1", false},   {"0.0.0.0", true},
      {"100.64.0.1", true},      {"100.128.0.1", false},     {"127.0.0.1", true},    {"127.255.0.1", true},
      {"0.1.2.3", true},         {"8.8.8.8", false},         {"::1", true},          {"::2", false},
      {"fec0::1", true},         {"::ffff:127.0.0.1", true}, {"::", true},           {"fc00::1", true},
      {"fd12::1", true},         {"fe80::1", true},          {"ff02::1", true},      {"ff05::1", false},
      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},  {"2001:db8::1", false}, {"not an ip", true},
  };
  for (const Case& c : cases) EXPECT_EQ(blockedFetchIP(c.ip), c.blocked) << c.ip;
  // The class names the reason.
  EXPECT_EQ(FetchAddressClass("127.0.0.1"), "loopback address");
  EXPECT_EQ(FetchAddressClass("::1"), "loopback address");
  EXPECT_EQ(FetchAddressClass("10.1.2.3"), "private address");
  EXPECT_EQ(FetchAddressClass("fd12::1"), "unique-local address");
  EXPECT_EQ(FetchAddressClass("fe80::1"), "link-local address");
  EXPECT_EQ(FetchAddressClass("::"), "unspecified address");
  EXPECT_EQ(FetchAddressClass("::ffff:192.168.0.1"), "private address");
  EXPECT_EQ(FetchAddressClass("8.8.8.8"), "");
}

// Runs inside the test's own network namespace, whose dummy interface holds
// 192.0.2.1 and 2001:db8::1 as this machine's addresses, with listeners on
// every address: outside every fixed range, they are refused all the same.
TW_TEST_HELPER(FetchOwnAddresses) {
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      ++failures;
    }
  };
  const std::string v4 = tw::testing::kOwnNetnsIPv4;
  const std::string v6 = tw::testing::kOwnNetnsIPv6;
  tw::testing::AnyAddressListener l4(AF_INET), l6(AF_INET6);
  check(l4.port() > 0 && l6.port() > 0, "listeners");
  for (const std::string& ip : {v4, v6, "::ffff:" + v4}) {
    check(FetchAddressClass(ip) == "address of this machine", ip + " is " + FetchAddressClass(ip));
  }
  check(FetchAddressClass("192.0.2.7").empty(), "192.0.2.7 is not this machine's");
  // The installer's class lets this machine through as it lets loopback.
  check(netclient::InternalAddressClass(v4).empty(), "internal class of " + v4);

  WebFetchOptions o;
  o.resolver = [v4](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "own.test") return std::vector<std::string>{v4};
    return Error::New("no such host");
  };
  ToolPtr t = NewWebFetch(o);
  const std::string p4 = std::to_string(l4.port());
  const std::vector<std::string> urls = {"http://" + v4 + ":" + p4 + "/",
                                         "http://[" + v6 + "]:" + std::to_string(l6.port()) + "/",
                                         "http://[::ffff:" + v4 + "]:" + p4 + "/", "http://own.test:" + p4 + "/"};
  for (const std::string& u : urls) {
    const std::string got = Fetch(t, u);
    check(HasPrefix(got, "error: fetch " + u + ": ") &&
              got.find("refusing to fetch internal address") != std::string::npos &&
              got.find("an address of this machine)") != std::string::npos,
          u + ": " + got);
  }
  // A redirect from an allowed host to this machine fails at that hop.
  ScriptedServer server;
  server.Enqueue(Redirect("http://" + v4 + ":" + p4 + "/"));
  const std::string got = Fetch(NewWebFetch(reachTestServer()), server.url() + "/start");
  check(got.find("an address of this machine") != std::string::npos, "redirect: " + got);
  check(l4.Accepted() == 0 && l6.Accepted() == 0, "a fetch reached a listener");

  // The listener is there to be reached; and the interfaces are read at the
  // check, so an address taken away is judged by its range again.
  check(tw::testing::TcpConnects(v4, l4.port()) && l4.Accepted() == 1, "plain connect to " + v4);
  check(std::system(("ip addr del " + v4 + "/24 dev " + tw::testing::kOwnNetnsInterface).c_str()) == 0, "ip addr del");
  check(FetchAddressClass(v4).empty(), v4 + " after its removal is " + FetchAddressClass(v4));
  return failures == 0 ? 0 : 1;
}

TEST(WebFetchTest, TheMachinesOwnAddressesAreRefused) {
  if (std::string why = tw::testing::OwnNetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto r = tw::testing::RunCommand(
      tw::testing::InOwnNetns({"env", "TW_TEST_HELPER=FetchOwnAddresses", tw::testing::SelfPath()}));
  EXPECT_EQ(r.exit_code(), 0) << r.err << r.out;
}

}  // namespace
}  // namespace tw::tool::builtin
