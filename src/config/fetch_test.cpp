/*
 * Exercises the model-list fetch at two levels: the building of candidate URLs from base_url and
 * models_url, and whole fetches against a scripted local HTTP server. The server answers with the
 * queued replies in order and records what it was asked, so the tests check both the result and
 * the requests made. Queue length matters: one reply is queued for each candidate a case expects
 * to be tried.
 */
#include <gtest/gtest.h>

#include "config/provider_settings.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

using tw::testing::JsonResponse;
using tw::testing::ScriptedServer;

TEST(ModelFetchTest, CandidateURLs) {
  struct Case {
    const char* base;
    const char* models;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://h/v1/messages", "", {"https://h/v1/models"}},
      {"https://h/api/anthropic/v1",
       "",
       {"https://h/api/anthropic/v1/models", "https://h/models", "https://h/v1/models"}},
      {"https://h", "", {"https://h/models", "https://h/v1/models"}},
      {"https://h/api/v4/", "", {"https://h/api/v4/models", "https://h/api/v4/v1/models"}},
      {"https://h/v1beta", "", {"https://h/v1beta/models", "https://h/v1beta/v1/models"}},
      {"https://h/x/anthropic",
       "",
       {"https://h/x/anthropic/models", "https://h/x/anthropic/v1/models", "https://h/x/models",
        "https://h/x/v1/models"}},
      {"https://h/apps/anthropic",
       "",
       {"https://h/apps/anthropic/models", "https://h/apps/anthropic/v1/models", "https://h/models",
        "https://h/v1/models"}},
      {"https://h/v1", " https://h/list ", {"https://h/list"}},
      {"https://api.tokenrhythm.com/v1", "", {"https://api.tokenrhythm.com/v1/models"}},
      {"https://api.stepfun.com/step_plan", "", {"https://api.stepfun.com/step_plan/v1/models"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = BuildModelFetchURLs(c.base, c.models);
    ASSERT_TRUE(got.ok()) << c.base;
    // Compares whole vectors, so the order of the candidates is part of the contract and an extra
    // or repeated URL fails the row.
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // A base made up of only blanks, a slash or the "/messages" suffix counts as no base at all and
  // gets the same refusal as a missing one.
  for (const char* bad : {"/messages", "  ", "/"}) {
    Result<std::vector<std::string>> got = BuildModelFetchURLs(bad, "");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "fetch models: base_url is required");
  }
  // A version segment is a lower-case "v" followed by digits only, at the very end: "v10" passes,
  // while "v1beta" and a trailing slash do not.
  for (const char* yes : {"v1", "https://h/v4", "v10"}) EXPECT_TRUE(endsWithVersionSegment(yes)) << yes;
  for (const char* no : {"v", "V1", "https://h/v1beta", "https://h/v1/"})
    EXPECT_FALSE(endsWithVersionSegment(no)) << no;
}

// Leaves the API key unset, so a test that checks key headers has to fill in resolved_api_key
// itself.
ProviderEntry Local(const ScriptedServer& server, std::string path) {
  ProviderEntry e;
  e.name = "local";
  e.kind = "openai";
  e.base_url = server.url() + path;
  return e;
}

TEST(ModelFetchTest, TriesCandidatesInOrder) {
  ScriptedServer server;
  // The 401 does not end the fetch, and it is the error reported in the end even though two 404
  // replies come after it.
  server.Enqueue(JsonResponse(401, R"({"error":"bad key"})"));
  server.Enqueue(JsonResponse(404, "no"));
  server.Enqueue(JsonResponse(404, "no"));
  Result<std::vector<provider::ModelInfo>> got =
      FetchModelCatalogWithProxy(Local(server, "/api/anthropic/v1"), Background(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("fetch models: status 401: ", 0), 0u) << got.error().Message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/anthropic/v1/models");
  EXPECT_EQ(requests[1].path, "/models");
  EXPECT_EQ(requests[2].path, "/v1/models");
  EXPECT_FALSE(requests[0].HasHeader("authorization"));  // a local endpoint asked without a key

  // When all candidates miss with 404, the last reply supplies the message, here "second" and not
  // "first".
  ScriptedServer misses;
  misses.Enqueue(JsonResponse(404, "first"));
  misses.Enqueue(JsonResponse(404, "second"));
  got = FetchModelCatalogWithProxy(Local(misses, ""), Background(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "fetch models: status 404: second");

  // The second candidate answers, so the earlier 404 is forgotten. The server lists b before a,
  // and the ids come back sorted.
  ScriptedServer ok;
  ok.Enqueue(JsonResponse(404, "no"));
  ok.Enqueue(JsonResponse(200, R"({"data":[{"id":"b"},{"id":"a","display_name":"A"}]})"));
  Result<std::vector<std::string>> ids = FetchModelsWithProxy(Local(ok, ""), Background(), {});
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));

  // With models_url set, the candidates of base_url are not tried, so a single 404 ends the fetch
  // after one request.
  ScriptedServer only;
  only.Enqueue(JsonResponse(404, "missing"));
  ProviderEntry listed = Local(only, "/v1");
  listed.models_url = only.url() + "/custom";
  got = FetchModelCatalogWithProxy(listed, Background(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(only.requests().size(), 1u);
  EXPECT_EQ(only.requests()[0].path, "/custom/models");
}

TEST(ModelFetchTest, KeyHeadersAndRefusals) {
  ScriptedServer server;
  for (int i = 0; i < 3; ++i) server.Enqueue(JsonResponse(200, R"({"data":[{"id":"m"}]})"));
  ProviderEntry e = Local(server, "/v1");
  // The blanks and the capital letter check that the kind is matched after trimming and without
  // regard to case; it must still select the x-api-key header.
  e.kind = " Anthropic ";
  e.resolved_api_key = "sk-test";
  ASSERT_TRUE(FetchModelCatalogWithProxy(e, Background(), {}).ok());
  // auth_header moves an anthropic entry from x-api-key to a bearer token; the openai entry below
  // sends the bearer token without it.
  e.auth_header = true;
  ASSERT_TRUE(FetchModelCatalogWithProxy(e, Background(), {}).ok());
  e.kind = "openai";
  e.auth_header = false;
  e.headers["X-Team"] = "t1";
  ASSERT_TRUE(FetchModelCatalogWithProxy(e, Background(), {}).ok());
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Header("x-api-key"), "sk-test");
  EXPECT_FALSE(r[0].HasHeader("authorization"));
  EXPECT_EQ(r[1].Header("authorization"), "Bearer sk-test");
  EXPECT_EQ(r[2].Header("authorization"), "Bearer sk-test");
  EXPECT_EQ(r[2].Header("x-team"), "t1");
  EXPECT_EQ(r[2].Header("accept"), "application/json");
  EXPECT_EQ(modelFetchAuthMode(nullptr), "");

  ProviderEntry none;
  none.name = "p";
  Result<std::vector<provider::ModelInfo>> got = FetchModelCatalogWithProxy(none, Background(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), R"(fetch models: provider "p" has no base_url)");

  // This host is not local and no key is resolved, so the fetch is refused, with the variable to
  // set named in the message. The keyless local server in the previous test was asked anyway.
  tw::testing::TempHome home;
  ProviderEntry official;
  official.name = "p";
  official.kind = "openai";
  official.base_url = "https://api.openai.com/v1";
  official.api_key_env = "TW_FETCH_TEST_UNSET_KEY";
  got = FetchModelCatalogWithProxy(official, Background(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            R"(fetch models: provider "p" has no API key (set TW_FETCH_TEST_UNSET_KEY in .env))");
}

TEST(ModelFetchTest, GatewayRouteKeepsItsOwnModels) {
  ScriptedServer server;
  server.Enqueue(JsonResponse(200, R"({"data":[{"id":"glm-5.3"},{"id":"qwen3.7-plus"},{"id":"minimax-m3"}]})"));
  ProviderEntry e;
  e.name = "opencode-go-anthropic";
  e.kind = "anthropic";
  // base_url names the gateway, while models_url sends the request to the scripted server. Of the
  // three ids served, glm-5.3 is dropped for this entry and the other two come back sorted.
  e.base_url = "https://opencode.ai/zen/go";
  e.models_url = server.url() + "/models";
  e.resolved_api_key = "k";
  Result<std::vector<std::string>> ids = FetchModelsWithProxy(e, Background(), {});
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"minimax-m3", "qwen3.7-plus"}));
}

}  // namespace
}  // namespace tw::config
