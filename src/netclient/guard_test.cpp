#include "netclient/guard.h"

#include <stdlib.h>

#include <map>

#include "gtest/gtest.h"
#include "netclient/http.h"
#include "netclient/testproxy_test.h"
#include "testing/http_server.h"

namespace tw::netclient {
namespace {

using testproxy::Kind;
using testproxy::Proxy;

// A resolver of fixed names; any other name does not resolve.
GuardOptions InstallGuard(std::map<std::string, std::vector<std::string>> names) {
  GuardOptions o;
  o.address_class = InternalAddressClass;
  o.refuse_loopback_names = false;
  o.name_class = false;
  o.resolver = [names](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    auto it = names.find(std::string(host));
    if (it == names.end()) return Errorf("lookup %s: no such host", host);
    return it->second;
  };
  return o;
}

Client MustGuard(const Client& base, const AddressGuard& guard) {
  auto c = GuardClient(base, guard);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : Client();
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
  }
  testing::ScriptedServer server_;
};

TEST_F(GuardTest, DirectRequestsAreJudgedByLiteralAndResolvedAddress) {
  const std::string port = std::to_string(server_.port());
  AddressGuard guard(InstallGuard(
      {{"intranet.test", {"192.168.1.5"}}, {"mixed.test", {"8.8.8.8", "10.0.0.9"}}, {"here.test", {"127.0.0.1"}}}));
  Client client = MustGuard(Client(), guard);
  struct Case {
    std::string url;
    std::string refusal;  // "" when fetched
  };
  const std::vector<Case> cases = {
      {"http://10.1.2.3:" + port + "/x", "refusing to fetch internal address 10.1.2.3"},
      {"http://intranet.test:" + port + "/x",
       "refusing to fetch internal address intranet.test (resolves to 192.168.1.5)"},
      {"http://mixed.test:" + port + "/x", "refusing to fetch internal address mixed.test (resolves to 10.0.0.9)"},
      {"http://[::ffff:10.0.0.1]:" + port + "/x", "refusing to fetch internal address"},
      {"http://here.test:" + port + "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    server_.Enqueue({.status = 200, .body = "ok"});
    const size_t before = server_.request_count();
    auto resp = client.Do(Background(), Request{.url = c.url});
    if (c.refusal.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->ReadAll().value(), "ok");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().Message().find(c.refusal), std::string::npos) << resp.error().Message();
      EXPECT_EQ(server_.request_count(), before);
    }
  }
}

TEST_F(GuardTest, RedirectHopToBlockedLiteralIsRefused) {
  AddressGuard guard(InstallGuard({}));
  Client client = MustGuard(Client(), guard);
  server_.Enqueue({.status = 302, .headers = {{"Location", "http://10.9.9.9/meta"}}});
  auto resp = client.Do(Background(), Request{.url = server_.url() + "/start"});
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("refusing to fetch internal address 10.9.9.9"), std::string::npos)
      << resp.error().Message();
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(GuardTest, ProxiedTargetsAreJudgedAndTheProxyKeptAndAllowed) {
  // The proxy listens on loopback, an address this guard refuses: the
  // user's own proxy is still used.
  Proxy proxy({.kind = Kind::kHttp, .target_port = server_.port()});
  auto base = NewHTTPClient({}, {.mode = "custom", .url = "http://" + proxy.Address()});
  ASSERT_TRUE(base.ok()) << base.error().Message();
  GuardOptions o = InstallGuard({{"intranet.test", {"10.0.0.7"}}, {"public.test", {"93.184.216.34"}}});
  o.address_class = AddressClass;
  Client client = MustGuard(*base, AddressGuard(o));

  for (const char* u : {"http://10.1.2.3/x", "http://intranet.test/x"}) {
    auto refused = client.Do(Background(), Request{.url = u});
    ASSERT_FALSE(refused.ok()) << u;
    EXPECT_NE(refused.error().Message().find("refusing to fetch internal address"), std::string::npos);
  }
  EXPECT_TRUE(proxy.Seen().empty());

  // A public name and a name this machine cannot resolve go to the proxy.
  for (const char* u : {"http://public.test/a", "http://unknown.test/b"}) {
    server_.Enqueue({.status = 200, .body = "via"});
    auto resp = client.Do(Background(), Request{.url = u});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->ReadAll().value(), "via");
  }
  ASSERT_FALSE(proxy.Seen().empty());
  EXPECT_EQ(proxy.Seen().front(), "GET http://public.test/a");
}

TEST(AddressClassTest, InternalAddressesButNotLoopback) {
  struct Case {
    const char* ip;
    bool internal;
  };
  const Case cases[] = {
      {"10.1.2.3", true},        {"172.16.0.1", true},    {"192.168.1.5", true}, {"169.254.169.254", true},
      {"224.0.0.5", true},       {"0.0.0.0", true},       {"100.64.0.1", true},  {"100.128.0.1", false},
      {"fc00::1", true},         {"fe80::1", true},       {"ff02::1", true},     {"::", true},
      {"::ffff:10.0.0.1", true}, {"127.0.0.1", false},    {"127.9.9.9", false},  {"::1", false},
      {"8.8.8.8", false},        {"2606:4700::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!InternalAddressClass(c.ip).empty(), c.internal) << c.ip;
  EXPECT_EQ(AddressClass("127.0.0.1"), "loopback address");
  EXPECT_EQ(CanonicalIP("::ffff:10.0.0.1"), "::ffff:10.0.0.1");
  EXPECT_EQ(CanonicalIP("example.test"), "");
}

}  // namespace
}  // namespace tw::netclient
