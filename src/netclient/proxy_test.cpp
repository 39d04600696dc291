#include "netclient/proxy.h"

#include <stdlib.h>

#include "gtest/gtest.h"

namespace tw::netclient {
namespace {

url::URL U(std::string_view raw) {
  return url::Parse(raw).value();
}

// The proxy chosen for raw, as "scheme://host", "direct" or "error: ...".
std::string Choice(const ProxySelector& f, std::string_view raw) {
  if (!f) return "direct";
  auto r = f(U(raw));
  if (!r.ok()) return "error: " + r.error().Message();
  return *r ? (*r)->String() : "direct";
}

// Sets proxy variables for one test and clears them afterwards.
class EnvGuard {
 public:
  EnvGuard() { Clear(); }
  ~EnvGuard() { Clear(); }
  static void Clear() {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      unsetenv(v);
    }
  }
};

TEST(ProxyTest, NormalizeMode) {
  EXPECT_EQ(NormalizeMode(" Custom "), "custom");
  EXPECT_EQ(NormalizeMode("OFF"), "off");
  EXPECT_EQ(NormalizeMode("env"), "env");
  EXPECT_EQ(NormalizeMode("auto"), "auto");
  EXPECT_EQ(NormalizeMode("system"), "auto");
  EXPECT_EQ(NormalizeMode(""), "auto");
}

TEST(ProxyTest, CustomSpecs) {
  EnvGuard env;
  struct Case {
    ProxySpec proxy_spec;
    std::string want;  // the proxy for https://api.example.com, or the error
  } cases[] = {
      {{.mode = "custom", .type = "SOCKS5H", .server = "::1", .port = 1080}, "socks5h://[::1]:1080"},
      {{.mode = "custom", .server = "proxy.local", .port = 8080, .username = "u", .password = "p w"},
       "http://u:p%20w@proxy.local:8080"},
      {{.mode = "custom", .type = "https", .server = " proxy ", .port = 443, .username = "u"}, "https://u@proxy:443"},
      {{.mode = "custom", .url = " socks5://user:pw@10.0.0.1:1080 ", .server = "ignored"},
       "socks5://user:pw@10.0.0.1:1080"},
      {{.mode = "custom", .server = "p", .port = 0}, "error: network proxy port must be 1..65535"},
      {{.mode = "custom", .server = "p", .port = 70000}, "error: network proxy port must be 1..65535"},
      {{.mode = "custom", .server = " ", .port = 80},
       "error: network proxy server is required when proxy_mode = custom"},
      {{.mode = "custom", .type = "ftp", .server = "p", .port = 21},
       "error: network proxy type \"ftp\": must be http|https|socks5|socks5h"},
      {{.mode = "custom", .url = "ftp://p:21"},
       "error: network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
      {{.mode = "custom", .url = "http://:8080"}, "error: network proxy_url host is required"},
      {{.mode = "custom", .url = "http://a b"},
       "error: network proxy_url: parse \"http://a b\": invalid character \" \" in host name"},
      // Credentials never appear in messages.
      {{.mode = "custom", .url = "http://user:se cret@a b:1"},
       "error: network proxy_url: parse \"http://[redacted]@a b:1\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto f = ProxyFunc(c.proxy_spec);
    std::string got = f.ok() ? Choice(*f, "https://api.example.com/v1") : "error: " + f.error().Message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(static_cast<bool>(Validate(c.proxy_spec)), !f.ok());
  }
}

TEST(ProxyTest, CustomBypassAndDirectHosts) {
  EnvGuard env;
  ProxySpec proxy_spec{.mode = "custom",
                       .no_proxy = " internal.corp, 10.0.0.0/8 ",
                       .server = "proxy",
                       .port = 3128,
                       .direct_hosts = {"  Example.COM ", ""}};
  auto f = ProxyFunc(proxy_spec);
  ASSERT_TRUE(f.ok());
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://example.com/", "direct"},      {"https://EXAMPLE.com:8443/", "direct"},
      {"https://api.example.com/", "direct"},  {"https://notexample.com/", "http://proxy:3128"},
      {"http://svc.internal.corp/", "direct"}, {"http://internal.corp/", "direct"},
      {"http://10.1.2.3/", "direct"},          {"http://localhost:8080/", "direct"},
      {"http://127.0.0.1/", "direct"},         {"http://[::1]/", "direct"},
      {"ftp://files.test/", "direct"},         {"http://other.test/", "http://proxy:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(Choice(*f, c.url), c.want) << c.url;
}

TEST(ProxyTest, EnvironmentModes) {
  EnvGuard env;
  setenv("HTTPS_PROXY", "secure.proxy:8443", 1);
  setenv("http_proxy", "http://plain.proxy:3128", 1);
  setenv("NO_PROXY", ".skip.test,exact.test:8080", 1);
  for (std::string mode : {"env", "auto", "anything"}) {
    auto f = ProxyFunc({.mode = mode});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(Choice(*f, "https://api.test/"), "http://secure.proxy:8443") << mode;
    EXPECT_EQ(Choice(*f, "http://api.test/"), "http://plain.proxy:3128");
    EXPECT_EQ(Choice(*f, "http://a.skip.test/"), "direct");
    EXPECT_EQ(Choice(*f, "http://skip.test/"), "http://plain.proxy:3128");
    EXPECT_EQ(Choice(*f, "http://exact.test:8080/"), "direct");
    EXPECT_EQ(Choice(*f, "http://exact.test/"), "http://plain.proxy:3128");
  }
  auto off = ProxyFunc({.mode = "off"});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);

  setenv("HTTPS_PROXY", "http://u:top%zzsecret@proxy:1", 1);
  auto bad = ProxyFunc({.mode = "env"});
  ASSERT_TRUE(bad.ok());
  std::string msg = Choice(*bad, "https://api.test/");
  EXPECT_TRUE(msg.starts_with("error: invalid proxy address \"http://[redacted]@proxy:1\"")) << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;

  setenv("REQUEST_METHOD", "GET", 1);
  auto cgi = ProxyFunc({.mode = "env"});
  ASSERT_TRUE(cgi.ok());
  EXPECT_EQ(Choice(*cgi, "http://api.test/").substr(0, 6), "error:");
}

TEST(ProxyTest, RedactedProxyURL) {
  EXPECT_EQ(RedactedProxyURL(U("http://user:secret@proxy:8080")), "http://proxy:8080");
}

TEST(ProxyTest, SummaryHidesThePassword) {
  struct Row {
    ProxySpec spec;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{.mode = "env"}, "env"},
      {{.mode = "off"}, "off (direct)"},
      {{.mode = "auto"}, "auto (env)"},
      {{.mode = "whatever"}, "auto (env)"},
      {{.mode = "custom", .url = "http://user:pw@p:3128"}, "custom (http://user@p:3128)"},
      {{.mode = "custom", .url = "http://:pw@p:3128"}, "custom (http://p:3128)"},
      {{.mode = "custom", .type = "socks5", .server = "s", .port = 1080, .username = "u", .password = "secret"},
       "custom (socks5://u@s:1080)"},
      {{.mode = "custom", .type = "ftp", .server = "s", .port = 21}, "custom (invalid)"},
  };
  for (const Row& r : rows) EXPECT_EQ(Summary(r.spec), r.want) << r.spec.mode << " " << r.spec.url;
}

}  // namespace
}  // namespace tw::netclient
