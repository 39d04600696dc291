/*
 * Checks host matching against a list of URLs, then checks that a scoped override of the
 * process-wide host table shows while it lives and is gone afterwards.
 */
#include "provider/vendor_hosts.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

TEST(MatchesVendorHostTest, Table) {
  const std::vector<std::string> hosts = {"api.deepseek.com"};
  struct Case {
    std::string url;
    bool want;
  };
  // The list holds only the api host, so eu.deepseek.com has to match through the domain suffix.
  const Case cases[] = {
      {"https://api.deepseek.com/v1", true},
      {"https://API.DeepSeek.com:443/v1", true},
      {"https://eu.deepseek.com", true},
      {"https://deepseek.com", false},  // the bare domain is not listed
      {"https://notdeepseek.com", false},
      {"https://api.deepseek.com.evil.io", false},
      {"api.deepseek.com/v1", false},  // no scheme, no host
      {"http://[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesVendorHost(c.url, "deepseek.com", hosts), c.want) << c.url;
}

TEST(VendorHostsTest, ScopedOverrideRestores) {
  const std::string before = CurrentVendorHosts()->deepseek_api_host;
  {
    // The inner block ends the override's lifetime before the last check reads the table again.
    VendorHosts h;
    h.deepseek_api_host = "127.0.0.1";
    ScopedVendorHostsForTesting scoped(h);
    EXPECT_EQ(CurrentVendorHosts()->deepseek_api_host, "127.0.0.1");
  }
  EXPECT_EQ(CurrentVendorHosts()->deepseek_api_host, before);
}

}  // namespace
}  // namespace tw::provider
