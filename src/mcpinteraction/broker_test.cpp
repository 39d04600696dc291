#include "mcpinteraction/broker.h"

#include "base/context.h"
#include "gtest/gtest.h"

namespace tw::mcpinteraction {
namespace {

TEST(MCPInteraction, OnlyPlainWebAddressesMayBeOffered) {
  struct caseT {
    const char* url;
    bool allowed;
  };
  const caseT cases[] = {
      {"https://example.com/device?code=42", true},
      {"http://127.0.0.1:8080/cb", true},
      {"HTTPS://Example.com/", true},
      {"", false},
      {"   ", false},
      {"ftp://example.com/file", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://user:secret@example.com/", false},
      {"https://user@example.com/", false},
      {"https:///no-host", false},
      {"https://example.com/?password=x", false},
      {"https://example.com/?a=1&PassWord=x", false},
      {"https://example.com/password=x", true},  // the path is not the query
      {"https://exa mple.com/", false},
      {"/relative/path", false},
  };
  for (const caseT& c : cases) EXPECT_EQ(allowedURL(c.url), c.allowed) << c.url;

  Request form;
  form.Mode = "form";
  form.URL = "ftp://anything";
  EXPECT_TRUE(SanitizeURLMode(form));
  Request url;
  url.Mode = "url";
  url.URL = "https://u:p@example.com/";
  EXPECT_FALSE(SanitizeURLMode(url));
  url.URL = "https://example.com/";
  EXPECT_TRUE(SanitizeURLMode(url));
  // Only the exact lower-case mode is checked as an address.
  url.Mode = "URL";
  url.URL = "ftp://x";
  EXPECT_TRUE(SanitizeURLMode(url));
}

class fixedBroker : public Broker {
 public:
  std::pair<Result, Error> Interact(const Context&, const Request&) override {
    return {Result{"decline", {}}, Error()};
  }
};

TEST(MCPInteraction, TheContextCarriesTheBroker) {
  EXPECT_EQ(FromContext(Background()), nullptr);
  EXPECT_EQ(FromContext(WithBroker(Background(), nullptr)), nullptr);
  auto b = std::make_shared<fixedBroker>();
  Context ctx = WithBroker(Background(), b);
  EXPECT_EQ(FromContext(ctx), b);
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(FromContext(child), b);
  cancel();
}

}  // namespace
}  // namespace tw::mcpinteraction
