/*
 * Checks how model metadata is found, first in a catalog keyed by provider name and then in
 * built-in data that answers with no catalog in place. Tests that need records fill a ModelCatalog
 * and install it through ScopedModelCatalogForTesting, which has to stay in scope during the
 * lookups. Gateway and ModelScope URLs are made from CurrentVendorHosts(), so the expectations
 * follow the configured hosts. Many cases differ from a matching one in a single part, which shows
 * what each lookup compares strictly and what it tolerates.
 */
#include "provider/model_catalog.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "provider/opencode_go.h"
#include "provider/vendor_hosts.h"

namespace tw::provider {
namespace {

// `path` must bring its own leading slash, since nothing is put between it and the host.
std::string Gateway(std::string_view path) {
  return "https://" + CurrentVendorHosts()->opencode_go_host + std::string(path);
}

using Levels = std::map<std::string, std::optional<std::string>>;

// Protocol names are trimmed and case-folded, and an empty one counts as chat. A protocol with no
// catalog counterpart gives an empty string, not the chat default.
TEST(ModelCatalogTest, ExpectedAPI) {
  EXPECT_EQ(expectedCatalogAPI(""), "openai-completions");
  EXPECT_EQ(expectedCatalogAPI(" Chat "), "openai-completions");
  EXPECT_EQ(expectedCatalogAPI("OPENAI"), "openai-completions");
  EXPECT_EQ(expectedCatalogAPI("anthropic"), "anthropic-messages");
  EXPECT_EQ(expectedCatalogAPI("responses"), "openai-responses");
  EXPECT_EQ(expectedCatalogAPI("dashscope-responses"), "");
}

// Unknown modalities such as "audio" are dropped, and a record left with none falls back to text.
TEST(ModelCatalogTest, InputModalitiesFromRecord) {
  EXPECT_EQ(modelInfoFromCatalog(CatalogModel{.input = {"audio"}}).input_modalities,
            (std::vector<std::string>{"text"}));
  // Entries are trimmed and lower-cased but keep the record's order, so image stays ahead of text.
  EXPECT_EQ(modelInfoFromCatalog(CatalogModel{.input = {" Image ", "text"}}).input_modalities,
            (std::vector<std::string>{"image", "text"}));
}

// Needs no catalog to be installed, so a scoped one must not outlive its own test.
TEST(ModelCatalogTest, EmptyCatalogFindsNothing) {
  EXPECT_TRUE(CatalogOpenCodeGoModelIDs("chat").empty());
  EXPECT_FALSE(CatalogOpenCodeGoReasoning("chat", "glm-5.1"));
  EXPECT_FALSE(CatalogModelInfoForProvider("openai", "openai", "https://api.openai.com/v1", "gpt"));
}

// minimax-m2.7 is recorded once for each API, so the test can show under which protocol it is
// offered.
TEST(ModelCatalogTest, GatewayRecordsAndReasoning) {
  ModelCatalog catalog;
  catalog["opencode-go"] = {
      CatalogModel{.id = "minimax-m2.7", .api = "openai-completions", .base_url = Gateway("/zen/go/v1")},
      CatalogModel{.id = "minimax-m2.7", .api = "anthropic-messages", .base_url = Gateway("/zen/go")},
      CatalogModel{.id = "think", .api = "openai-completions", .base_url = Gateway("/zen/go/v1"), .reasoning = true},
      CatalogModel{.id = "think2",
                   .api = "openai-completions",
                   .base_url = Gateway("/zen/go/v1"),
                   .reasoning = true,
                   .thinking_levels = Levels{{"high", std::nullopt}, {"xhigh", "max"}}},
      CatalogModel{.id = "think3",
                   .api = "openai-completions",
                   .base_url = Gateway("/zen/go/v1"),
                   .reasoning = true,
                   .thinking_levels = Levels{{"off", "none"}, {"minimal", "low"}, {"max", "max"}}},
      CatalogModel{.id = "plain", .api = "openai-completions", .base_url = Gateway("/zen/go/v1")},
  };
  ScopedModelCatalogForTesting scoped(catalog);

  // The completions record of minimax-m2.7 is left out, although its API and URL equal those of
  // the listed models. The ids come back sorted: plain is recorded last and listed first.
  EXPECT_EQ(CatalogOpenCodeGoModelIDs("chat"), (std::vector<std::string>{"plain", "think", "think2", "think3"}));
  EXPECT_EQ(CatalogOpenCodeGoModelIDs("anthropic"), (std::vector<std::string>{"minimax-m2.7"}));
  // The protocol has to match exactly here, whereas expectedCatalogAPI folds case.
  EXPECT_TRUE(CatalogOpenCodeGoModelIDs("Chat").empty());

  struct Case {
    std::string model;
    std::vector<std::string> ids;
    std::string def;
  };
  // The ids are the mapped values, not the level names. Without a map, think gets the four
  // standard levels. In think2 the null removes high and xhigh adds max, so the default moves from
  // high to minimal. In think3 off becomes none, and minimal maps to low, which is listed once
  // although the low level gives it too.
  const Case cases[] = {
      {"think", {"minimal", "low", "medium", "high"}, "high"},
      {"think2", {"minimal", "low", "medium", "max"}, "minimal"},
      {"think3", {"none", "low", "medium", "high", "max"}, "high"},
      {"plain", {}, ""},
  };
  for (const Case& c : cases) {
    std::optional<ReasoningCapability> cap = CatalogOpenCodeGoReasoning("chat", c.model);
    ASSERT_TRUE(cap) << c.model;
    // A known model without reasoning, such as plain, has an options list that is present but
    // empty; an unknown model gives no capability at all.
    ASSERT_TRUE(cap->options.has_value()) << c.model;
    EXPECT_EQ(cap->IDs(), c.ids) << c.model;
    EXPECT_EQ(cap->default_effort, c.def) << c.model;
    EXPECT_FALSE(cap->unknown);
  }
  // The model id is not trimmed by this lookup, unlike in CatalogModelInfoForProvider.
  EXPECT_FALSE(CatalogOpenCodeGoReasoning("chat", " think"));
}

TEST(ModelCatalogTest, GatewayModelInfo) {
  // Not catalogued: the built-in limits answer.
  std::optional<ModelInfo> glm = OpenCodeGoModelInfo("openai", Gateway("/zen/go/v1"), "glm-5.1");
  ASSERT_TRUE(glm);
  EXPECT_EQ(glm->id, "glm-5.1");
  EXPECT_EQ(glm->name, "");
  EXPECT_EQ(glm->api, "openai-completions");
  EXPECT_EQ(glm->base_url, Gateway("/zen/go/v1"));
  EXPECT_EQ(glm->context_window, 202752);
  EXPECT_EQ(glm->max_output_tokens, 32768);
  EXPECT_FALSE(glm->reasoning);
  EXPECT_EQ(glm->input_modalities, (std::vector<std::string>{"text"}));

  std::optional<ModelInfo> ds = OpenCodeGoModelInfo("anthropic", Gateway("/zen/go"), "deepseek-v4-pro");
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->context_window, 1000000);
  EXPECT_EQ(ds->input_modalities, (std::vector<std::string>{"text"}));

  std::optional<ModelInfo> kimi = OpenCodeGoModelInfo("openai", Gateway("/zen/go/v1"), "kimi-k2.6");
  ASSERT_TRUE(kimi);
  EXPECT_TRUE(kimi->reasoning);
  EXPECT_EQ(kimi->input_modalities, (std::vector<std::string>{"text", "image"}));
  // Path and model equal those of the first lookup, so the foreign host alone makes it fail.
  EXPECT_FALSE(OpenCodeGoModelInfo("openai", "https://example.com/zen/go/v1", "glm-5.1"));
}

TEST(ModelCatalogTest, ForProvider) {
  ModelCatalog catalog;
  catalog["acme"] = {CatalogModel{.id = "m1",
                                  .name = "M One",
                                  .api = "openai-completions",
                                  .base_url = "https://acme.example/v1",
                                  .input = {"text", "image"},
                                  .context_window = 8000}};
  catalog["opencode-go"] = {
      CatalogModel{.id = "minimax-m2.7", .api = "openai-completions", .base_url = Gateway("/zen/go/v1")}};
  ScopedModelCatalogForTesting scoped(catalog);

  // Surrounding blanks in the provider and model, and a trailing slash on the URL, do not prevent
  // a match.
  std::optional<ModelInfo> got = CatalogModelInfoForProvider(" acme ", "openai", "https://acme.example/v1/", " m1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "M One");
  EXPECT_EQ(got->context_window, 8000);
  // The URL is compared with its case, so even an upper-case host misses.
  EXPECT_FALSE(CatalogModelInfoForProvider("acme", "openai", "https://ACME.example/v1", "m1"));
  // The anthropic protocol asks for anthropic-messages, but m1 is recorded as openai-completions.
  EXPECT_FALSE(CatalogModelInfoForProvider("acme", "anthropic", "https://acme.example/v1", "m1"));
  EXPECT_FALSE(CatalogModelInfoForProvider("", "openai", "https://acme.example/v1", "m1"));
  // Provider, API, URL and id all agree with the record, yet nothing is returned, just as the chat
  // list leaves this model out.
  EXPECT_FALSE(CatalogModelInfoForProvider("opencode-go", "openai", Gateway("/zen/go/v1"), "minimax-m2.7"));
}

// The protocol is case-folded and the model trimmed, and the returned id is the trimmed one.
TEST(ModelCatalogTest, ModelScope) {
  const std::string host = CurrentVendorHosts()->modelscope_inference_host;
  std::optional<ModelInfo> got = ModelScopeModelInfo("OpenAI", "https://" + host + "/v1", " Qwen/Qwen3.5-27B ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "Qwen/Qwen3.5-27B");
  EXPECT_EQ(got->input_modalities, (std::vector<std::string>{"text", "image"}));
  got = ModelScopeModelInfo("openai", "https://" + host + "/v1", "zhipuai/glm-5.2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->input_modalities, (std::vector<std::string>{"text"}));
  // Each of these three changes one part of a lookup that succeeded: the port, the protocol, then
  // the scheme.
  EXPECT_FALSE(ModelScopeModelInfo("openai", "https://" + host + ":8443/v1", "zhipuai/glm-5.2"));
  EXPECT_FALSE(ModelScopeModelInfo("anthropic", "https://" + host + "/v1", "zhipuai/glm-5.2"));
  EXPECT_FALSE(ModelScopeModelInfo("openai", "http://" + host + "/v1", "zhipuai/glm-5.2"));
}

TEST(ModelCatalogTest, Builtin) {
  struct Case {
    std::string protocol;
    std::string base;
    std::string model;
    std::optional<std::vector<std::string>> want;
  };
  // For DeepSeek a port and an upper-case host are accepted, unlike the port on ModelScope. Plain
  // http, an unlisted model or another protocol gives nullopt.
  const Case cases[] = {
      {"openai", "https://api.deepseek.com:8443/v1", " deepseek-v4-flash ", std::vector<std::string>{"text", "image"}},
      {"Anthropic", "https://API.DEEPSEEK.COM/anthropic", "deepseek-v4-pro", std::vector<std::string>{"text"}},
      {"openai", "http://api.deepseek.com/v1", "deepseek-v4-flash", std::nullopt},
      {"openai", "https://api.deepseek.com/v1", "deepseek-chat", std::nullopt},
      {"dashscope-responses", "https://api.deepseek.com/v1", "deepseek-v4-pro", std::nullopt},
      {"openai", Gateway("/zen/go/v1"), "qwen3.6-plus", std::vector<std::string>{"text", "image"}},
      {"openai", "https://" + CurrentVendorHosts()->modelscope_inference_host + "/v1", "Qwen/Qwen3.5-27B",
       std::vector<std::string>{"text", "image"}},
  };
  for (const Case& c : cases) {
    std::optional<ModelInfo> got = BuiltinModelInfo(c.protocol, c.base, c.model);
    // Stops the test on a mismatch, so that *c.want is read below only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.base << " " << c.model;
    if (got) {
      EXPECT_EQ(got->input_modalities, *c.want) << c.model;
      EXPECT_EQ(got->id, std::string(TrimSpace(c.model)));
    }
  }
}

}  // namespace
}  // namespace tw::provider
