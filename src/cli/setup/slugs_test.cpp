// Connection names, key variable names and the model-list probe against a
// scripted server on 127.0.0.1.

#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "cli/setup/helpers.h"
#include "cli/setup/slugs.h"
#include "config/config.h"
#include "config/provider_settings.h"
#include "netclient/proxy.h"
#include "testing/http_server.h"

namespace tw::cli::setup {
namespace {

// Checks names through whole URLs. The two www rows show that the prefix is dropped only when it
// is lower-case, while the rest of the host may be in mixed case. The IPv6 row shows that brackets
// and colons leave no dash at the start and one between address and port. The last row loses the
// dash made from the host's trailing dot.
TEST(SlugsTest, ProviderSlugs) {
  struct Case {
    const char* prefix;
    const char* url;
    const char* slug;
  };
  const Case cases[] = {
      {"custom", "http://localhost:8080/v1", "custom-localhost-8080"},
      {"custom", "https://www.Example.com/v1", "custom-example-com"},
      {"custom", "https://WWW.example.com", "custom-www-example-com"},
      {"custom", "http://[::1]:11434/v1", "custom-1-11434"},
      {"anthropic", "https://api.x.ai./anthropic", "anthropic-api-x-ai"},
  };
  for (const Case& c : cases) EXPECT_EQ(providerSlug(c.prefix, c.url), c.slug) << c.url;
  // Without a host: the SHA-1 of the whole text, stable.
  for (const char* text : {"localhost:8080/v1", "example.com", "http://中文/"}) {
    const std::string want = "custom-" + HexEncode(Sha1(text).substr(0, 4));
    EXPECT_EQ(providerSlug("custom", text), want) << text;
    EXPECT_EQ(providerSlug("custom", text), want);
  }
}

// Formats the expected values apart from the code under test, so that a mistake in its own hex
// step cannot hide.
std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

// Covers the short hash first, then the key variable names that can fall back on it, then the
// repair of stored names that are not valid variables.
TEST(SlugsTest, KeyVariableNamesAndShortHash) {
  EXPECT_EQ(fnv1a32Hex("abc"), "1a47e90b");
  EXPECT_EQ(fnv1a32Hex("  abc "), "1a47e90b");
  // No unit is mixed in, so the start value 2166136261 comes out unchanged, as 0x811c9dc5.
  EXPECT_EQ(fnv1a32Hex(""), "811c9dc5");
  // One step per UTF-16 unit: "é" is 0x00E9, "中" 0x4E2D, "😀" two surrogates.
  EXPECT_EQ(fnv1a32Hex("é"), hex8((2166136261u ^ 0xE9u) * 16777619u));
  EXPECT_EQ(fnv1a32Hex("中"), hex8((2166136261u ^ 0x4E2Du) * 16777619u));
  EXPECT_EQ(fnv1a32Hex("😀"), hex8((((2166136261u ^ 0xD83Du) * 16777619u) ^ 0xDE00u) * 16777619u));

  struct Case {
    const char* name;
    std::string env;
  };
  // In these rows each character outside letters and digits becomes one "_", so two spaces give
  // two. A name that starts with a digit gets "CUSTOM_" in front, and one with no usable character
  // at all takes the hash of the name instead.
  const Case cases[] = {
      {"custom-localhost-8080", "CUSTOM_LOCALHOST_8080_API_KEY"},
      {"anthropic-x", "ANTHROPIC_X_API_KEY"},
      {"9router", "CUSTOM_9ROUTER_API_KEY"},
      {"my  provider", "MY__PROVIDER_API_KEY"},
      {"a中b", "A_B_API_KEY"},
      {"中文", "CUSTOM_" + fnv1a32Hex("中文") + "_API_KEY"},
  };
  for (const Case& c : cases) EXPECT_EQ(apiKeyEnvFromProviderName(c.name), c.env) << c.name;

  config::ProviderEntry bad, empty, good;
  bad.name = "custom-a";
  bad.api_key_env = " my-key ";
  empty.name = "custom-b";
  good.name = "custom-c";
  good.api_key_env = " OK_KEY";
  auto [repaired, repairs] = repairInvalidProviderKeyEnvs({bad, empty, good});
  // Only the first entry counts as a repair: an empty variable name is left empty, and the good
  // one keeps even its leading space.
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].provider, "custom-a");
  EXPECT_EQ(repairs[0].oldName, "my-key");
  EXPECT_EQ(repairs[0].newName, "CUSTOM_A_API_KEY");
  EXPECT_EQ(repaired[0].api_key_env, "CUSTOM_A_API_KEY");
  EXPECT_EQ(repaired[1].api_key_env, "");
  EXPECT_EQ(repaired[2].api_key_env, " OK_KEY");
}

testing::ScriptedResponse status(int code) {
  return testing::JsonResponse(code, R"({"error":{"message":"no"}})");
}

TEST(SlugsTest, ModelListProbe) {
  auto probe = [](testing::ScriptedServer& server) {
    return fetchModelListCompat(Background(), server.url(), "k", netclient::ProxySpec{});
  };
  {
    testing::ScriptedServer server;
    Result<std::vector<std::string>> candidates = config::BuildModelFetchURLs(server.url(), "");
    ASSERT_TRUE(candidates.ok());
    // The 404 needs a second candidate to fall through to; with a single URL the empty list queued
    // below would not be reached.
    ASSERT_GE(candidates->size(), 2u);
    server.Enqueue(status(404));
    server.Enqueue(testing::JsonResponse(200, R"({"data":[]})"));
    Result<std::vector<std::string>> got = probe(server);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(server.request_count(), 2u);  // no further candidate
    EXPECT_EQ(server.requests()[0].Header("authorization"), "Bearer k");
  }
  {
    testing::ScriptedServer server;
    server.Enqueue(status(500));
    // The 500 comes first, and the misses after it must not replace it.
    server.SetDefaultResponse(status(404));
    Result<std::vector<std::string>> got = probe(server);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find("status 500"), std::string::npos) << got.error().Message();
  }
  {
    testing::ScriptedServer server;
    server.SetDefaultResponse(status(405));
    Result<std::vector<std::string>> got = probe(server);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->empty());
  }
  {
    testing::ScriptedServer server;
    server.Enqueue(testing::JsonResponse(200, R"({"data":[{"id":"m2"},{"id":"m1"},{"id":"m2"}]})"));
    Result<std::vector<std::string>> got = probe(server);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The ids come back sorted and without the repeated "m2".
    EXPECT_EQ(*got, (std::vector<std::string>{"m1", "m2"}));
  }
  // An empty base URL is an error, unlike a server where all candidates miss.
  Result<std::vector<std::string>> none = fetchModelListCompat(Background(), "", "", netclient::ProxySpec{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "fetch models: base_url is required");
}

}  // namespace
}  // namespace tw::cli::setup
