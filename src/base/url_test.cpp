#include "base/url.h"

#include <gtest/gtest.h>

namespace tw::url {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, user, password, host, path, raw_path, raw_query, fragment;
  std::string hostname, port;
  std::string string;  // String() of the result; "" means same as in
  bool has_password = false;
};

TEST(UrlTest, Parse) {
  const ParseCase cases[] = {
      {"http://www.example.com", "http", "", "", "www.example.com", "", "", "", "", "www.example.com", "", ""},
      {"HTTPS://Example.com:8443/a/b?x=1&y=2#top", "https", "", "", "Example.com:8443", "/a/b", "", "x=1&y=2", "top",
       "Example.com", "8443", "https://Example.com:8443/a/b?x=1&y=2#top"},
      {"http://user:p%40ss@host/", "http", "user", "p@ss", "host", "/", "", "", "", "host", "", "", true},
      {"http://user@host/", "http", "user", "", "host", "/", "", "", "", "host", "", ""},
      {"http://[fe80::1]:80/x", "http", "", "", "[fe80::1]:80", "/x", "", "", "", "fe80::1", "80", ""},
      {"http://[fe80::1%25en0]/", "http", "", "", "[fe80::1%en0]", "/", "", "", "", "fe80::1%en0", "", ""},
      {"http://host/a%20b", "http", "", "", "host", "/a b", "", "", "", "host", "", ""},
      {"http://host/a%2fb", "http", "", "", "host", "/a/b", "/a%2fb", "", "", "host", "", ""},
      {"http://host/file%20one%26two", "http", "", "", "host", "/file one&two", "/file%20one%26two", "", "", "host", "",
       "http://host/file%20one%26two"},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", "", "", "", ""},
      {"http://host/?", "http", "", "", "host", "/", "", "", "", "host", "", ""},
      {"http://host/x#a%20b", "http", "", "", "host", "/x", "", "", "a b", "host", "", ""},
      {"/relative/path?q=1", "", "", "", "", "/relative/path", "", "q=1", "", "", "", ""},
      {"a/b", "", "", "", "", "a/b", "", "", "", "", "", ""},
      {"//host:9/p", "", "", "", "host:9", "/p", "", "", "", "host", "9", ""},
      {"http://host:/", "http", "", "", "host:", "/", "", "", "", "host", "", ""},
      {"*", "", "", "", "", "*", "", "", "", "", "", ""},
  };
  for (const ParseCase& c : cases) {
    Result<URL> r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    const URL& u = *r;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.user.has_value(), !c.user.empty()) << c.in;
    if (u.user) {
      EXPECT_EQ(u.user->username, c.user) << c.in;
      EXPECT_EQ(u.user->password.has_value(), c.has_password) << c.in;
      if (c.has_password) {
        EXPECT_EQ(*u.user->password, c.password) << c.in;
      }
    }
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u.raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.Port(), c.port) << c.in;
    EXPECT_EQ(u.String(), c.string.empty() ? c.in : c.string) << c.in;
  }

  Result<URL> opaque = Parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->opaque, "someone@example.com");
  EXPECT_EQ(opaque->String(), "mailto:someone@example.com");

  Result<URL> secret = Parse("https://bob:hunter2@example.com/x");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->Redacted(), "https://bob:xxxxx@example.com/x");
}

TEST(UrlTest, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://host/%4", "parse \"http://host/%4\": invalid URL escape \"%4\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://host%41/", "parse \"http://host%41/\": invalid URL escape \"%41\""},
      {"cache_object:foo/bar", "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
      {"git+ssh:x/y", ""},  // valid: opaque
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"http://x/\n", "parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {"http://us\"er@host/", "parse \"http://us\\\"er@host/\": net/url: invalid userinfo"},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    Result<URL> r = Parse(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.in;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(UrlTest, Escaping) {
  struct Case {
    std::string raw, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {":@&=+$", "%3A%40%26%3D%2B%24", ":@&=+$"},
      {",;", "%2C%3B", "%2C%3B"},
      {"!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29"},
      {"\xC3\xA9\n", "%C3%A9%0A", "%C3%A9%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.raw), c.query) << c.raw;
    EXPECT_EQ(PathEscape(c.raw), c.path) << c.raw;
    Result<std::string> q = QueryUnescape(c.query);
    ASSERT_TRUE(q.ok()) << c.query;
    EXPECT_EQ(*q, c.raw);
    Result<std::string> p = PathUnescape(c.path);
    ASSERT_TRUE(p.ok()) << c.path;
    EXPECT_EQ(*p, c.raw);
  }
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");
  EXPECT_EQ(*QueryUnescape("a+b%2b"), "a b+");
  EXPECT_EQ(QueryUnescape("%").error().Message(), "invalid URL escape \"%\"");
  EXPECT_EQ(QueryUnescape("x%g1y").error().Message(), "invalid URL escape \"%g1\"");
}

TEST(UrlTest, Query) {
  Result<Values> v = ParseQuery("b=2&a=1&b=3&c=x+y%21&empty=&novalue&&");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Get("a"), "1");
  EXPECT_EQ(v->Get("b"), "2");
  EXPECT_EQ(v->Map().at("b").size(), 2u);
  EXPECT_EQ(v->Get("c"), "x y!");
  EXPECT_TRUE(v->Has("empty"));
  EXPECT_TRUE(v->Has("novalue"));
  EXPECT_FALSE(v->Has("zzz"));
  EXPECT_EQ(v->Encode(), "a=1&b=2&b=3&c=x+y%21&empty=&novalue=");

  Values w;
  w.Set("q", "go lang");
  w.Add("z", "1");
  w.Add("a b", "&");
  w.Add("z", "0");
  EXPECT_EQ(w.Encode(), "a+b=%26&q=go+lang&z=1&z=0");
  w.Del("z");
  w.Set("q", "x");
  EXPECT_EQ(w.Encode(), "a+b=%26&q=x");

  EXPECT_EQ(ParseQuery("a=1;b=2").error().Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz").error().Message(), "invalid URL escape \"%zz\"");

  Result<URL> u = Parse("http://h/?x=1;y&ok=yes&bad=%zz");
  ASSERT_TRUE(u.ok());
  Values lenient = u->Query();
  EXPECT_EQ(lenient.Get("ok"), "yes");
  EXPECT_FALSE(lenient.Has("bad"));
  EXPECT_FALSE(lenient.Has("x"));
}

}  // namespace
}  // namespace tw::url
