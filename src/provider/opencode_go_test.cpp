/*
 * Pins down how requests to the OpenCode Go gateway are recognised and what is added to them. A
 * base URL is checked against the configured host, protocol and base together pick a route, and
 * the route decides which model limits apply. The model tables are read first without a test
 * catalog and then with one installed, which shows how the two merge. The last tests cover the
 * session id bound to a context and the headers that carry it.
 */
#include "provider/opencode_go.h"

#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "provider/model_catalog.h"
#include "provider/vendor_hosts.h"

namespace tw::provider {
namespace {

// The path must bring its own leading slash, since nothing is put between host and path. Taking
// the host from CurrentVendorHosts keeps the expectations independent of its value.
std::string Gateway(std::string_view path) {
  return "https://" + CurrentVendorHosts()->opencode_go_host + std::string(path);
}

// A match returns the path without its trailing slash; outer blanks and the case of scheme and
// host do not matter. The other deviations tried here give nullopt, even port 443, which is the
// https default, and a bare "?" with no query behind it.
TEST(OpenCodeGoTest, OfficialPath) {
  const std::string host = CurrentVendorHosts()->opencode_go_host;
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {Gateway("/zen/go/v1/"), "/zen/go/v1"},
      {"  HTTPS://" + ToUpperASCII(host) + "/zen/go  ", "/zen/go"},
      {"https://" + host + ":443/zen/go/v1", std::nullopt},
      {"https://user@" + host + "/zen/go/v1", std::nullopt},
      {Gateway("/zen/go/v1?x=1"), std::nullopt},
      {Gateway("/zen/go/v1?"), std::nullopt},
      {Gateway("/zen/go/v1#f"), std::nullopt},
      {"http://" + host + "/zen/go/v1", std::nullopt},
      {"https://api." + host + "/zen/go/v1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(officialOpenCodeGoPath(c.url), c.want) << c.url;
}

// Protocol and base must agree: anthropic goes with "/zen/go", chat and responses with
// "/zen/go/v1". A crossed pair gives nullopt although both bases are official.
TEST(OpenCodeGoTest, Routes) {
  struct Case {
    std::string protocol;
    std::string base;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" OpenAI ", Gateway("/zen/go/v1/"), "chat"},
      {"", Gateway("/zen/go/v1"), "chat"},
      {"chat", Gateway("/zen/go/v1"), "chat"},
      {"anthropic", Gateway("/zen/go"), "anthropic"},
      {"anthropic", Gateway("/zen/go/v1"), std::nullopt},
      {"responses", Gateway("/zen/go/v1"), "responses"},
      {"responses", Gateway("/zen/go"), std::nullopt},
      {"openai", "https://example.com/zen/go/v1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OfficialOpenCodeGoRoute(c.protocol, c.base), c.want) << c.protocol << c.base;
  EXPECT_EQ(routeKind("chat"), "openai");
  // routeKind and routeURL do not reject an unknown route but fall back to "openai" and the
  // "/zen/go/v1" base, so they cannot serve as a validity check.
  EXPECT_EQ(routeKind("whatever"), "openai");
  EXPECT_EQ(routeKind("responses"), "responses");
  EXPECT_EQ(routeURL("anthropic"), Gateway("/zen/go"));
  EXPECT_EQ(routeURL("x"), Gateway("/zen/go/v1"));
}

// Limits belong to route and model together: glm-5.1 is found under openai but not under
// anthropic. Each pair holds the context window first, then the output limit.
TEST(OpenCodeGoTest, Lookup) {
  struct Case {
    std::string protocol;
    std::string base;
    std::string model;
    std::optional<OpenCodeGoModelLimits> want;
  };
  const Case cases[] = {
      {"openai", Gateway("/zen/go/v1"), "glm-5.1", OpenCodeGoModelLimits{202752, 32768}},
      {"openai", Gateway("/zen/go/v1"), " GLM-5.1 ", OpenCodeGoModelLimits{202752, 32768}},
      {"anthropic", Gateway("/zen/go"), "DeepSeek-V4-Pro", OpenCodeGoModelLimits{1000000, 384000}},
      {"responses", Gateway("/zen/go/v1"), "deepseek-v4-flash", OpenCodeGoModelLimits{1000000, 384000}},
      {"anthropic", Gateway("/zen/go"), "glm-5.1", std::nullopt},
      {"anthropic", Gateway("/zen/go"), "minimax-m2.5", OpenCodeGoModelLimits{204800, 65536}},
      {"responses", Gateway("/zen/go/v1"), "grok-4.5", OpenCodeGoModelLimits{500000, 500000}},
      {"openai", Gateway("/zen/go/v1"), "", std::nullopt},
      {"openai", "https://example.com/zen/go/v1", "glm-5.1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupOfficialOpenCodeGo(c.protocol, c.base, c.model), c.want) << c.model;
}

TEST(OpenCodeGoTest, TablesMergeTheCatalog) {
  // Exact sizes, so a model added to or removed from these tables needs a new number here.
  EXPECT_EQ(OpenCodeGoModelIDs("chat").size(), 15u);
  EXPECT_EQ(OpenCodeGoModelIDs("anthropic").size(), 7u);
  EXPECT_EQ(OpenCodeGoModelIDs("responses"),
            (std::vector<std::string>{"gpt-5.6-luna", "grok-4.5", "muse-spark-1.2-contributor"}));
  // Route names are matched exactly here, unlike protocol names, where " OpenAI " is accepted.
  EXPECT_TRUE(OpenCodeGoModelIDs("Chat").empty());
  EXPECT_EQ(OpenCodeGoVisionModelIDs("chat"),
            (std::vector<std::string>{"deepseek-v4-flash-vision-exp", "kimi-k2.6", "kimi-k3", "qwen3.6-plus"}));

  ModelCatalog catalog;
  // One model that already has limits, one that is new, and one listed under an API whose route it
  // does not belong to. The first also varies the case of its API name and ends its URL in a
  // slash, and must still match.
  catalog["opencode-go"] = {
      CatalogModel{.id = "glm-5.1",
                   .api = "OpenAI-Completions",
                   .base_url = Gateway("/zen/go/v1/"),
                   .context_window = 1000,
                   .max_output_tokens = 10},
      CatalogModel{.id = "new-model",
                   .api = "openai-completions",
                   .base_url = Gateway("/zen/go/v1"),
                   .input = {"image"},
                   .context_window = 5,
                   .max_output_tokens = 6},
      CatalogModel{.id = "minimax-m2.7",
                   .api = "openai-completions",
                   .base_url = Gateway("/zen/go/v1"),
                   .context_window = 1,
                   .max_output_tokens = 1},
  };
  // Installed only now, because the vision list checked above would otherwise hold new-model as
  // well. It needs a name: an unnamed temporary would be destroyed before the next line.
  ScopedModelCatalogForTesting scoped(catalog);
  // The catalog wins even with smaller numbers: 1000 and 10 replace 202752 and 32768.
  EXPECT_EQ(LookupOfficialOpenCodeGo("openai", Gateway("/zen/go/v1"), "glm-5.1"), (OpenCodeGoModelLimits{1000, 10}));
  EXPECT_EQ(OpenCodeGoChatModels().at("new-model"), (OpenCodeGoModelLimits{5, 6}));
  EXPECT_EQ(OpenCodeGoChatModels().count("minimax-m2.7"), 0u);  // counts for the messages route only
  std::vector<std::string> vision = OpenCodeGoVisionModelIDs("chat");
  EXPECT_NE(std::find(vision.begin(), vision.end(), "new-model"), vision.end());
}

TEST(OpenCodeGoTest, CacheSession) {
  Context ctx = WithCacheSession(Background(), "session-1");
  // The id is a prefix of 9 characters plus the first 16 digest bytes in hex, 32 characters, 41 in
  // all. Being a plain hash, it comes out the same for each context bound to that session.
  const std::string want = "tarnwick-" + HexEncode(Sha256("session-1").substr(0, 16));
  EXPECT_EQ(CacheSession(ctx), want);
  EXPECT_EQ(CacheSession(WithCacheSession(Background(), "session-1")), want);
  EXPECT_EQ(CacheSession(WithCacheSession(Background(), "")).size(), 9u + 32u);
  EXPECT_EQ(CacheSession(Background()), "");

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = NewCacheSessionID();
    // Stops the test on a wrong length, since the alphabet check below would find nothing to
    // object to in an id that ends at the prefix.
    ASSERT_EQ(id.size(), 9u + 26u);
    EXPECT_EQ(id.substr(0, 9), "tarnwick-");
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 9), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(OpenCodeGoTest, IdentityHeaders) {
  netclient::Header a = NewClientIdentityHeaders();
  netclient::Header b = NewClientIdentityHeaders();
  EXPECT_EQ(a.Get("User-Agent"), "Tarnwick");
  EXPECT_NE(a.Get("X-Opencode-Session"), b.Get("X-Opencode-Session"));

  struct Case {
    const char* name;
    std::string url;
    bool applies;
  };
  // A trailing slash after a known endpoint is accepted, while a query string or an unlisted path
  // under the same base is not.
  const Case cases[] = {
      {"chat", Gateway("/zen/go/v1/chat/completions"), true},
      {"models", Gateway("/zen/go/v1/models"), true},
      {"messages", Gateway("/zen/go/v1/messages/"), true},
      {"query", Gateway("/zen/go/v1/chat/completions?x=1"), false},
      {"other path", Gateway("/zen/go/v1/files"), false},
      {"other host", "https://example.com/zen/go/v1/chat/completions", false},
  };
  for (const Case& c : cases) {
    netclient::Request req{.method = "POST", .url = c.url};
    ApplyOpenCodeGoHeaders(Background(), req, a);
    // Both headers are added together or not at all; each request starts with none, so what is
    // found here came from the call.
    EXPECT_EQ(req.header.Has("X-Opencode-Session"), c.applies) << c.name;
    EXPECT_EQ(req.header.Get("User-Agent"), c.applies ? "Tarnwick" : "") << c.name;
  }

  // A cache session bound in the context wins over the client's own value;
  // headers already present are kept.
  netclient::Request req{.method = "POST", .url = Gateway("/zen/go/v1/chat/completions")};
  req.header.Set("User-Agent", "custom");
  ApplyOpenCodeGoHeaders(WithCacheSession(Background(), "s1"), req, a);
  EXPECT_EQ(req.header.Get("User-Agent"), "custom");
  EXPECT_EQ(req.header.Get("X-Opencode-Session"), CacheSession(WithCacheSession(Background(), "s1")));

  netclient::Request preset{.method = "POST", .url = Gateway("/zen/go/v1/responses")};
  preset.header.Set("x-opencode-session", "mine");
  // A session header already on the request beats the one from the context, and its lower-case
  // spelling counts as the same header.
  ApplyOpenCodeGoHeaders(WithCacheSession(Background(), "s1"), preset, a);
  EXPECT_EQ(preset.header.Get("X-Opencode-Session"), "mine");

  netclient::Header empty;
  netclient::Request bare{.method = "GET", .url = Gateway("/zen/go/v1/models")};
  ApplyOpenCodeGoHeaders(Background(), bare, empty);
  // Get gives an empty string both for an absent header and for an empty one, so Has is needed to
  // show that User-Agent is present but blank.
  EXPECT_TRUE(bare.header.Has("User-Agent"));
  EXPECT_EQ(bare.header.Get("User-Agent"), "");
  EXPECT_FALSE(bare.header.Has("X-Opencode-Session"));
}

}  // namespace
}  // namespace tw::provider
