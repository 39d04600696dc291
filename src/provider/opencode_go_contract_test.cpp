/*
 * Checks the gateway contracts from route detection through contract lookup to the rewritten
 * configuration, then the DeepSeek and endpoint override helpers. Gateway URLs are built with
 * routeURL, so the tests follow the configured host instead of spelling it out. Tests that depend
 * on model data install their own catalog first, empty or with one model, which makes the built-in
 * tables or that single record decide the result.
 */
#include "provider/opencode_go_contract.h"

#include "gtest/gtest.h"
#include "provider/model_catalog.h"
#include "provider/opencode_go.h"

namespace tw::provider {
namespace {

// Also checks on the way that each option's name equals its id. Absent and empty options both give
// an empty list, so a caller cannot tell them apart from the result.
std::vector<std::string> Ids(const ReasoningCapability& cap) {
  std::vector<std::string> out;
  if (cap.options) {
    for (const auto& o : *cap.options) {
      EXPECT_EQ(o.id, o.name);
      out.push_back(o.id);
    }
  }
  return out;
}

// Turns a missing route into "-", so the table cases can hold plain strings.
std::string Route(std::optional<std::string> r) {
  return r ? *r : "-";
}

TEST(OpenCodeGoContractTest, RequestRoute) {
  const std::string v1 = routeURL("chat");       // https://<gateway>/zen/go/v1
  const std::string go = routeURL("anthropic");  // https://<gateway>/zen/go
  // Cuts "/zen/go" off the anthropic base URL, leaving scheme and host to which full request paths
  // can be added.
  std::string origin = go.substr(0, go.size() - std::string("/zen/go").size());
  // The first six cases have no request URL and are decided by the base, including an anthropic
  // base with a surplus "/v1/". In the others the request URL decides: "whatever" as a base does
  // no harm, while a path of another protocol, a query or a foreign host gives no route even
  // though the base is a valid gateway URL.
  struct Case {
    std::string protocol, base, request, want;
  } cases[] = {
      {"OpenAI", v1, "", "chat"},
      {"", v1, "", "chat"},
      {"responses", v1 + "/", "", "responses"},
      {"anthropic", go, "", "anthropic"},
      {"anthropic", v1 + "/", "", "anthropic"},
      {"openai", "https://api.example.com/v1", "", "-"},
      {"openai", "whatever", origin + "/zen/go/v1/chat/completions", "chat"},
      {"anthropic", v1, origin + "/zen/go/v1/messages", "anthropic"},
      {"openai", v1, origin + "/zen/go/v1/messages", "-"},
      {"responses", v1, origin + "/zen/go/v1/responses?x=1", "-"},
      {"openai", v1, "https://api.example.com/zen/go/v1/chat/completions", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Route(OpenCodeGoRequestRoute(c.protocol, c.base, c.request)), c.want)
        << c.protocol << " " << c.base << " " << c.request;
  }
}

TEST(OpenCodeGoContractTest, Contracts) {
  // With no catalog records, the expectations below rest on the built-in limit rows and the effort
  // table. It must be a named object, so that it lives until the test ends.
  ScopedModelCatalogForTesting empty_catalog({});
  // The blanks check the trimming. The model has no built-in responses row, so a contract here
  // also proves the fallback to the chat rows.
  auto ds = OpenCodeGoContractForRoute("responses", " deepseek-v4-flash ");
  ASSERT_TRUE(ds.has_value());
  EXPECT_EQ(ds->model_id, "deepseek-v4-flash");
  EXPECT_EQ(ds->request_route, "responses");
  EXPECT_EQ(ds->recommended_route, "chat");
  EXPECT_EQ(ds->reasoning_protocol, "deepseek");
  EXPECT_EQ(Ids(ds->reasoning), (std::vector<std::string>{"none", "low", "high", "max"}));
  EXPECT_EQ(ds->reasoning.default_effort, "high");
  auto ds_chat = OpenCodeGoContractForRoute("chat", "deepseek-v4-pro");
  ASSERT_TRUE(ds_chat.has_value());
  // The same family on chat offers "disabled" where the responses route offers "none".
  EXPECT_EQ(Ids(ds_chat->reasoning), (std::vector<std::string>{"disabled", "low", "high", "max"}));

  auto glm = OpenCodeGoContractForRoute("chat", "glm-5.2");
  ASSERT_TRUE(glm.has_value());
  EXPECT_EQ(glm->reasoning_protocol, "openai");
  EXPECT_EQ(Ids(glm->reasoning), (std::vector<std::string>{"high", "max"}));
  EXPECT_EQ(glm->reasoning.default_effort, "high");
  EXPECT_EQ(glm->recommended_route, "chat");
  // Having a recommended route is not enough: "glm-5.2" has no responses row, and the fallback to
  // the chat rows needs a "deepseek-" name.
  EXPECT_FALSE(OpenCodeGoContractForRoute("responses", "glm-5.2").has_value());

  auto qwen = OpenCodeGoContractForRoute("anthropic", "qwen3.8-max");
  ASSERT_TRUE(qwen.has_value());
  // "qwen3.8-max" is built in on the anthropic route alone, so the recommendation skips chat,
  // which comes first in the order.
  EXPECT_EQ(qwen->recommended_route, "anthropic");
  EXPECT_EQ(qwen->reasoning_protocol, "");
  EXPECT_EQ(Ids(qwen->reasoning), (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(qwen->reasoning.default_effort, "");

  auto plain = OpenCodeGoContractForRoute("chat", "mimo-v2.5");
  // Served on chat but without an effort row or catalog entry: the contract exists and its
  // reasoning part stays empty.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->reasoning_protocol, "");
  EXPECT_TRUE(Ids(plain->reasoning).empty());

  EXPECT_FALSE(OpenCodeGoContractForRoute("chat", "unknown-model").has_value());
  // "glm-5.2" is a chat model, so this fails if an unknown route name is ever treated as chat.
  EXPECT_FALSE(OpenCodeGoContractForRoute("other", "glm-5.2").has_value());
  EXPECT_EQ(Route(OpenCodeGoRecommendedRoute("grok-4.5")), "responses");
  EXPECT_EQ(Route(OpenCodeGoRecommendedRoute("nope")), "-");

  const std::string v1 = routeURL("chat");
  // "grok-4.5" is dropped because it has a responses row only; the remaining models keep their
  // order.
  EXPECT_EQ(FilterOpenCodeGoRequestModels("openai", v1, "", {"glm-5.2", "grok-4.5", "deepseek-flash"}),
            (std::vector<std::string>{"glm-5.2", "deepseek-flash"}));
  // Away from the gateway even unknown names pass through unfiltered.
  EXPECT_EQ(FilterOpenCodeGoRequestModels("openai", "https://api.example.com/v1", "", {"a", "b"}),
            (std::vector<std::string>{"a", "b"}));
}

TEST(OpenCodeGoContractTest, CatalogReasoning) {
  CatalogModel m;
  m.id = "cat-model";
  m.api = "openai-completions";
  m.base_url = routeURL("chat");
  m.reasoning = true;
  // The expected efforts show the effect of each entry: "minimal" without a value is not offered,
  // "xhigh" with one is added, and "low", "medium" and "high" are there without being listed.
  m.thinking_levels = {{"minimal", std::nullopt}, {"xhigh", "xhigh"}};
  ScopedModelCatalogForTesting catalog({{"opencode-go", {m}}});
  // "cat-model" is in no built-in table, so its limits row, recommended route and efforts all have
  // to come from the catalog record.
  auto c = OpenCodeGoContractForRoute("chat", "cat-model");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->reasoning_protocol, "openai");
  EXPECT_EQ(Ids(c->reasoning), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(c->reasoning.default_effort, "high");
}

TEST(OpenCodeGoContractTest, ApplyToConfig) {
  ScopedModelCatalogForTesting empty_catalog({});
  Config base;
  base.base_url = routeURL("chat");
  base.model = "glm-5.2";
  Config applied = ApplyOpenCodeGoContract("openai", base);
  EXPECT_EQ(*applied.Extra<std::string>("reasoning_protocol"), "openai");
  EXPECT_EQ(*applied.Extra<std::vector<std::string>>("supported_efforts"), (std::vector<std::string>{"high", "max"}));
  EXPECT_EQ(*applied.Extra<std::string>("default_effort"), "high");
  // The function works on a copy, so the caller's configuration must still have no extras.
  EXPECT_TRUE(base.extra.empty());

  Config own = base;
  // Differs from the "openai" of the "glm-5.2" contract, so the user's protocol stays and no
  // efforts are added to it.
  own.extra["reasoning_protocol"] = std::string("deepseek");
  Config kept = ApplyOpenCodeGoContract("openai", own);
  EXPECT_EQ(*kept.Extra<std::string>("reasoning_protocol"), "deepseek");
  EXPECT_EQ(kept.Extra<std::vector<std::string>>("supported_efforts"), nullptr);

  Config blanks = base;
  // Blanks are replaced as a protocol, yet they are neither empty nor "auto" for the efforts step,
  // so "supported_efforts" stays unset.
  blanks.extra["reasoning_protocol"] = std::string("  ");
  blanks.extra["default_effort"] = std::string("max");
  Config b = ApplyOpenCodeGoContract("openai", blanks);
  EXPECT_EQ(*b.Extra<std::string>("reasoning_protocol"), "openai");
  EXPECT_EQ(b.Extra<std::vector<std::string>>("supported_efforts"), nullptr);

  Config preset = base;
  // "auto" lets the efforts step run, which shows that a list and a default the user already set
  // survive it.
  preset.extra["reasoning_protocol"] = std::string("auto");
  preset.extra["supported_efforts"] = std::vector<std::string>{"max"};
  preset.extra["default_effort"] = std::string("max");
  Config p = ApplyOpenCodeGoContract("openai", preset);
  EXPECT_EQ(*p.Extra<std::vector<std::string>>("supported_efforts"), std::vector<std::string>{"max"});
  EXPECT_EQ(*p.Extra<std::string>("default_effort"), "max");

  // A base URL outside the gateway gives no contract, so not even "reasoning_protocol" is written.
  Config other = base;
  other.base_url = "https://api.example.com/v1";
  EXPECT_TRUE(ApplyOpenCodeGoContract("openai", other).extra.empty());
}

TEST(OpenCodeGoContractTest, DeepSeekModels) {
  EXPECT_TRUE(IsOfficialDeepSeekImageModel(" DeepSeek-V4-Flash "));
  EXPECT_TRUE(IsOfficialDeepSeekImageModel("deepseek-v4.1-flash-expires-on-0910"));
  EXPECT_FALSE(IsOfficialDeepSeekImageModel("deepseek-v4-pro"));
  EXPECT_TRUE(IsOfficialDeepSeekTextModel("DEEPSEEK-V4-PRO"));
  EXPECT_FALSE(IsOfficialDeepSeekTextModel("deepseek-v4-pro-2"));
  // A longer id that merely starts with a listed one must not match.
  EXPECT_FALSE(IsOfficialDeepSeekImageModel("deepseek-v4-flash-2"));
  EXPECT_TRUE(OpenCodeGoDeepSeekModel(" deepseek-flash "));
  // The gateway check is sensitive to case, while the official DeepSeek checks above are not.
  EXPECT_FALSE(OpenCodeGoDeepSeekModel("DeepSeek-Flash"));
}

TEST(OpenCodeGoContractTest, EndpointOverride) {
  // The unusable first entry shows that the search goes on to the next base.
  std::vector<std::string> bases = {"not a url ::", "https://api.example.com/v1"};
  EXPECT_TRUE(EndpointOverrideRepeatsBase(" https://API.example.com/v1/ ", bases));
  EXPECT_TRUE(EndpointOverrideRepeatsBase("HTTPS://api.example.com/v1", bases));
  EXPECT_FALSE(EndpointOverrideRepeatsBase("https://api.example.com/v1?x=1", bases));
  // A bare "?" has an empty query but still counts as one.
  EXPECT_FALSE(EndpointOverrideRepeatsBase("https://api.example.com/v1?", bases));
  EXPECT_FALSE(EndpointOverrideRepeatsBase("https://api.example.com/v1#f", bases));
  // Case is ignored for scheme and host, not for the path.
  EXPECT_FALSE(EndpointOverrideRepeatsBase("https://api.example.com/V1", bases));
  EXPECT_FALSE(EndpointOverrideRepeatsBase("https://api.example.com/v1/chat/completions", bases));
  EXPECT_FALSE(EndpointOverrideRepeatsBase("https://api.example.com:8443/v1", bases));
  // Without scheme and host the override cannot repeat any base, even though its path is the same.
  EXPECT_FALSE(EndpointOverrideRepeatsBase("/v1", bases));
}

}  // namespace
}  // namespace tw::provider
