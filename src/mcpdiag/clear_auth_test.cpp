#include "mcpdiag/clear_auth.h"

#include <gtest/gtest.h>

namespace tw::mcpdiag {
namespace {

TEST(ClearAuthConfigTest, DropsCredentialEntriesAndURLParts) {
  ClearedAuth c = ClearAuthConfig({{"Authorization", "x"}, {"X-Trace", "1"}, {"X-Other", "Bearer abc"}},
                                  {{"GITHUB_TOKEN", "t"}, {"PATH", "/bin"}},
                                  "https://u:p@h.example/x?page=2&access-token=a&client_secret=s");
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"X-Trace", "1"}}));
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
  EXPECT_EQ(c.url, "https://h.example/x?page=2");
}

TEST(ClearAuthConfigTest, NothingToClearLeavesEverything) {
  ClearedAuth c = ClearAuthConfig({{"Accept", "json"}}, {}, "https://h/x?page=2");
  EXPECT_FALSE(c.changed);
  EXPECT_EQ(c.url, "https://h/x?page=2");
  EXPECT_TRUE(c.env.empty());
  // Not an http URL: kept as written.
  EXPECT_EQ(ClearAuthConfig({}, {}, "ws://u:p@h/?token=1").url, "ws://u:p@h/?token=1");
}

TEST(ClearAuthConfigTest, QueryKeys) {
  for (const char* k : {"key", "SIG", "api_key", "x-refresh-token", "mypassword", "Subscription-Key"}) {
    EXPECT_TRUE(credentialQueryKey(k)) << k;
  }
  for (const char* k : {"page", "keys", "signer", "q"}) EXPECT_FALSE(credentialQueryKey(k)) << k;
}

}  // namespace
}  // namespace tw::mcpdiag
