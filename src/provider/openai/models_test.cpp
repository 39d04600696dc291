/*
 * Runs the model fetch against a scripted local server and checks both sides: the parsed catalog
 * or error text that comes back, and the path and headers that were sent. Each test queues its
 * answers first and then fetches once per answer, so the order of the queue and of the calls must
 * be changed together. The last test needs no server and feeds the modality decoder directly.
 */
#include "provider/openai/models.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/http_server.h"

namespace tw::provider::openai {
namespace {

using testing::JsonResponse;
using testing::ScriptedServer;

// Turns the proxy off so that requests go straight to the local server.
modelFetchOptions Direct() {
  modelFetchOptions o;
  o.proxy.mode = "off";
  return o;
}

TEST(ModelFetchTest, SortedMergedEntriesAndHeaders) {
  ScriptedServer server;
  // The "dup" entries disagree on modalities, while the "same" entries agree through two different
  // keys. In "noinput" the modalities object lacks "input", which ends the search before the
  // vision flag is read.
  server.Enqueue(JsonResponse(200, R"({"data":[
    {"id":"zeta","display_name":"  Zeta  ","input_modalities":["IMAGE","text"]},
    {"id":"alpha","name":"Alpha","modalities":{"input":["text"]}},
    {"id":"dup","input_modalities":["text"]},
    {"id":"dup","input_modalities":["text","image"],"name":"Dup"},
    {"id":"same","capabilities":{"vision":true}},
    {"id":"same","supports_vision":true},
    {"id":"noinput","modalities":{"output":["text"]},"vision":true},
    {"id":"caps","capabilities":{"input_modalities":["text","audio"]}},
    {"id":"","name":"skipped"},
    {"id":7},
    "not an object",
    {"id":"novision","vision":false,"zidavi_label":"Label","name":"Name"}
  ]})"));
  modelFetchOptions opts = Direct();
  // If cleaning let the second entry through, it would replace the bearer key checked below.
  opts.headers = {{" X-Extra ", " v "}, {"authorization", "nope"}};
  // The trailing slash and the spaces around the key are deliberate: the path must come out as
  // /v1/models and the key as "key".
  Result<std::vector<ModelInfo>> got = FetchModelCatalogWithOptions(Background(), server.url() + "/v1/", " key ", opts);
  ASSERT_TRUE(got.ok()) << got.error().Message();

  std::vector<std::string> ids;
  for (const ModelInfo& m : *got) ids.push_back(m.id);
  // The entries with an empty id, a numeric id and no object at all are gone, and the repeated ids
  // appear once.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "caps", "dup", "noinput", "novision", "same", "zeta"}));
  auto find = [&](std::string_view id) {
    return *std::find_if(got->begin(), got->end(), [&](const ModelInfo& m) { return m.id == id; });
  };
  EXPECT_EQ(find("zeta").name, "Zeta");
  EXPECT_EQ(find("zeta").input_modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(find("alpha").input_modalities, (std::vector<std::string>{"text"}));
  EXPECT_TRUE(find("dup").input_modalities.empty());
  // The first "dup" entry has no name, so this comes from the second, and survives although the
  // modalities were cleared.
  EXPECT_EQ(find("dup").name, "Dup");
  EXPECT_EQ(find("same").input_modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_TRUE(find("noinput").input_modalities.empty());
  EXPECT_TRUE(find("caps").input_modalities.empty());
  // A false vision flag is knowledge, not absence of it: the result is text alone, where an
  // unknown model would have an empty list.
  EXPECT_EQ(find("novision").input_modalities, (std::vector<std::string>{"text"}));
  EXPECT_EQ(find("novision").name, "Label");

  ASSERT_EQ(server.request_count(), 1u);
  const testing::RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/models");
  EXPECT_EQ(req.Header("Authorization"), "Bearer key");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("X-Extra"), "v");
}

TEST(ModelFetchTest, AuthModesAndModelsSuffix) {
  ScriptedServer server;
  server.Enqueue(JsonResponse(200, R"({"data":[]})"));
  // A document without "data" must succeed just as the empty array does.
  server.Enqueue(JsonResponse(200, R"({})"));
  modelFetchOptions opts = Direct();
  opts.auth_mode = "x-api-key";
  Result<std::vector<ModelInfo>> got =
      FetchModelCatalogWithOptions(Background(), server.url() + "/v1/models", "k", opts);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->empty());
  opts.auth_mode = "bearer";
  // Even in bearer mode, an empty key must send no Authorization header.
  got = FetchModelCatalogWithOptions(Background(), server.url(), "", opts);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<testing::RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "k");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].path, "/models");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
}

TEST(ModelFetchTest, Failures) {
  ScriptedServer server;
  // The outer spaces must go before the length is measured: 600 characters remain, of which 512
  // are kept and "..." is added.
  const std::string long_body = "  " + std::string(600, 'e') + "  ";
  server.Enqueue(JsonResponse(500, long_body));
  server.Enqueue(JsonResponse(404, "no such route"));
  // One byte over the limit here; the next answer is limit - 2 spaces plus the two bytes of "{}",
  // exactly at the limit and still valid JSON.
  server.Enqueue(JsonResponse(200, std::string(kMaxModelListBytes + 1, ' ')));
  server.Enqueue(JsonResponse(200, std::string(kMaxModelListBytes - 2, ' ') + "{}"));
  server.Enqueue(JsonResponse(200, "<html>"));
  // Valid JSON of the wrong shape must be reported as a decoding error too, not read as an empty
  // list.
  server.Enqueue(JsonResponse(200, R"({"data":{}})"));

  Result<std::vector<ModelInfo>> got = FetchModelCatalogWithOptions(Background(), server.url(), "", Direct());
  ASSERT_FALSE(got.ok());
  const modelFetchStatusError* status = As<modelFetchStatusError>(got.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 500);
  EXPECT_EQ(status->body, std::string(512, 'e') + "...");
  EXPECT_EQ(got.error().Message(), "fetch models: status 500: " + std::string(512, 'e') + "...");
  EXPECT_FALSE(IsModelFetchEndpointMiss(got.error()));

  got = FetchModelCatalogWithOptions(Background(), server.url(), "", Direct());
  EXPECT_EQ(got.error().Message(), "fetch models: status 404: no such route");
  EXPECT_TRUE(IsModelFetchEndpointMiss(got.error()));

  got = FetchModelCatalogWithOptions(Background(), server.url(), "", Direct());
  EXPECT_EQ(got.error().Message(), "fetch models: response too large (exceeds 2097152 bytes)");

  got = FetchModelCatalogWithOptions(Background(), server.url(), "", Direct());
  ASSERT_TRUE(got.ok()) << got.error().Message();  // exactly at the cap

  got = FetchModelCatalogWithOptions(Background(), server.url(), "", Direct());
  EXPECT_TRUE(HasPrefix(got.error().Message(), "fetch models: decode response: ")) << got.error().Message();
  got = FetchModelCatalogWithOptions(Background(), server.url(), "", Direct());
  EXPECT_TRUE(HasPrefix(got.error().Message(), "fetch models: decode response: ")) << got.error().Message();

  // A custom proxy without a server fails while the transport is built, so no queued answer is
  // needed for this call.
  netclient::ProxySpec bad;
  bad.mode = "custom";
  got = FetchModelCatalogWithOptions(Background(), server.url(), "", modelFetchOptions{.proxy = bad});
  EXPECT_EQ(got.error().Message(), "fetch models: network: network proxy server is required when proxy_mode = custom");
}

TEST(ModelFetchTest, DecodeModalities) {
  // Dropping the repeat leaves ["image","text"], which is then turned round.
  EXPECT_EQ(decodeModalities(R"(["image","text","image"])"), (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(decodeModalities(R"([" Text "])"), (std::vector<std::string>{"text"}));
  EXPECT_FALSE(decodeModalities("[]"));
  EXPECT_FALSE(decodeModalities(R"(["text","video"])"));
  // A bare string is not accepted in place of a list.
  EXPECT_FALSE(decodeModalities(R"("text")"));
}

}  // namespace
}  // namespace tw::provider::openai
