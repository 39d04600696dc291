/*
 * Checks how web search is resolved, from single endpoint tests up to the choice made for a
 * session. The entries are built in memory with frozen credentials, and a connection without a key
 * is made by clearing the resolved one. Several tests change one configuration step by step, so
 * the order of their statements matters: each expectation rests on the switches, assignments and
 * providers left by the lines before it.
 */
#include "config/web_search.h"

#include <gtest/gtest.h>

#include "config/credentials.h"

namespace tw::config {
namespace {

// An entry with a frozen key, so that Configured does not consult the store.
ProviderEntry Entry(std::string_view name, std::string_view kind, std::string_view base_url,
                    std::vector<std::string> models) {
  ProviderEntry p;
  p.name = std::string(name);
  p.kind = std::string(kind);
  p.base_url = std::string(base_url);
  p.models = std::move(models);
  // The key variable differs by entry name, so two entries share one only where a test sets it by
  // hand.
  p.api_key_env = "K_" + std::string(name);
  p.resolved_api_key = "secret";
  p.credentials_frozen = true;
  return p;
}

TEST(WebSearchTest, OfficialOpenAIConnectionSearchesThroughAnthropicRoute) {
  ProviderEntry p = Entry("ds", "openai", "https://api.deepseek.com/v1", {"deepseek-v4-pro"});
  EXPECT_TRUE(IsOfficialDeepSeekSearchEndpoint(&p));
  // The stricter test fails because the kind is openai. Search is thus available to the tool,
  // through a rewritten route, but not for the connection's own requests.
  EXPECT_FALSE(IsOfficialDeepSeekWebSearchEndpoint(p));
  EXPECT_FALSE(EffectiveWebSearch(p));
  EXPECT_TRUE(EffectiveIndependentWebSearch(&p));

  // The checks above pass without a selected model, but preparation returns nothing until one is
  // set.
  p.model = "deepseek-v4-pro";
  std::optional<ProviderEntry> prepared = prepareWebSearchEntry(p);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->kind, "anthropic");
  EXPECT_EQ(prepared->base_url, "https://api.deepseek.com/anthropic");
  EXPECT_EQ(prepared->request_url, "");
  EXPECT_EQ(prepared->reasoning_protocol, "deepseek");
  EXPECT_EQ(prepared->web_search, true);
  EXPECT_EQ(prepared->responses_mode, "stateless");
  EXPECT_EQ(p.kind, "openai");  // the original is untouched

  // A stored URL that differs from the derived one takes the connection off the official route,
  // though its base URL has not changed.
  p.request_url = "https://api.deepseek.com/v1/other";
  EXPECT_FALSE(IsOfficialDeepSeekSearchEndpoint(&p));
  p.request_url = "https://api.deepseek.com/v1/chat/completions";  // the derived one
  EXPECT_TRUE(IsOfficialDeepSeekSearchEndpoint(&p));
}

TEST(WebSearchTest, Switches) {
  ProviderEntry anth = Entry("a", "anthropic", "https://api.deepseek.com/anthropic", {"m"});
  // The switch is unset here, so the official endpoint alone turns search on.
  EXPECT_TRUE(EffectiveWebSearch(anth));
  EXPECT_TRUE(HasServerWebSearchCapability(anth));
  anth.web_search = false;
  EXPECT_FALSE(EffectiveWebSearch(anth));
  EXPECT_FALSE(EffectiveIndependentWebSearch(&anth));

  // The kind can search, but an unset switch defaults to on only for official endpoints. This host
  // needs the explicit true set below.
  ProviderEntry resp = Entry("r", "responses", "https://example.com/v1", {"m"});
  EXPECT_FALSE(EffectiveWebSearch(resp));
  EXPECT_FALSE(EffectiveIndependentWebSearch(&resp));
  resp.web_search = true;
  EXPECT_TRUE(EffectiveIndependentWebSearch(&resp));

  // The trailing slash in the URL and the spaces and capitals in the model name are deliberate:
  // none of them may prevent the match.
  ProviderEntry go = Entry("g", "anthropic", "https://opencode.ai/zen/go/", {" DeepSeek-V4-Flash "});
  EXPECT_TRUE(IsOpenCodeGoDeepSeekWebSearchEndpoint(go));
  // The first model still matches; the length of the list is what fails.
  go.models.push_back("other");
  EXPECT_FALSE(IsOpenCodeGoDeepSeekWebSearchEndpoint(go));
  EXPECT_FALSE(EffectiveIndependentWebSearch(nullptr));
}

TEST(WebSearchTest, AssignedModels) {
  Config cfg;
  // One provider for each later refusal: "plain" has the wrong kind, "off" is switched off and
  // "nokey" has lost its key. Only "ds" resolves.
  cfg.providers = {Entry("plain", "openai", "https://example.com/v1", {"m"}),
                   Entry("ds", "anthropic", "https://api.deepseek.com/anthropic", {"deepseek-v4-pro"}),
                   Entry("off", "anthropic", "https://api.deepseek.com/anthropic", {"x"}),
                   Entry("nokey", "responses", "https://example.com/v1", {"y"})};
  cfg.providers[2].web_search = false;
  cfg.providers[3].web_search = true;
  cfg.providers[3].resolved_api_key.clear();
  struct Case {
    std::string ref, want;
  };
  // The references are ordered by how far each gets: no slash, unknown model, unknown provider,
  // then protocol, switch and credentials.
  for (const Case& c : std::vector<Case>{
           {"deepseek", "search model must use provider/model"},
           {"ds/nope", "search model is no longer available"},
           {"gone/m", "search model is no longer available"},
           {"plain/m", "connection does not support the native search protocol"},
           {"off/x", "search is disabled on this connection"},
           {"nokey/y", "search connection has no credentials"},
       }) {
    Result<ProviderEntry> r = ResolveWebSearchModel(cfg, c.ref);
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().Message(), c.want) << c.ref;
  }
  Result<ProviderEntry> ok = ResolveWebSearchModel(cfg, " ds/deepseek-v4-pro ");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->model, "deepseek-v4-pro");

  // The same reference resolved a moment ago, so the access list alone causes this refusal.
  cfg.desktop.provider_access = std::vector<std::string>{"plain"};
  EXPECT_EQ(ResolveWebSearchModel(cfg, "ds/deepseek-v4-pro").error().Message(), "search connection is not added");
  cfg.desktop.provider_access.reset();

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here expects success.
  ASSERT_FALSE(SetWebSearchModel(&cfg, " AUTO "));
  EXPECT_EQ(cfg.agent.web_search_model, "auto");
  ASSERT_FALSE(SetWebSearchModel(&cfg, " ds/deepseek-v4-pro"));
  EXPECT_EQ(cfg.agent.web_search_model, "ds/deepseek-v4-pro");
  // This reference fails to resolve, and the next line shows that the earlier assignment survives.
  EXPECT_TRUE(SetWebSearchModel(&cfg, "plain/m"));
  EXPECT_EQ(cfg.agent.web_search_model, "ds/deepseek-v4-pro");
}

TEST(WebSearchTest, Resolution) {
  Config cfg;
  // "plain" cannot search and "nokey" has no key, so the walk reaches "ds" last. Its base URL has
  // no "/v1", the other accepted form of the official chat address.
  cfg.providers = {Entry("plain", "openai", "https://example.com/v1", {"m"}),
                   Entry("nokey", "anthropic", "https://api.deepseek.com/anthropic", {"a"}),
                   Entry("ds", "openai", "https://api.deepseek.com", {"deepseek-v4-pro"})};
  cfg.providers[1].resolved_api_key.clear();
  std::optional<ProviderEntry> plain = cfg.ResolveModel("plain");
  ASSERT_TRUE(plain);

  EXPECT_EQ(ResolveWebSearch(nullptr, nullptr).status, "unavailable");

  // Automatic choice walks the entries in order, skipping the one without a key.
  WebSearchResolution r = ResolveWebSearch(&cfg, &*plain);
  ASSERT_EQ(r.status, "ready");
  EXPECT_EQ(r.entry->name, "ds");
  EXPECT_EQ(r.entry->model, "deepseek-v4-pro");
  EXPECT_EQ(r.entry->kind, "anthropic");

  cfg.environment.offline = true;
  EXPECT_EQ(ResolveWebSearch(&cfg, &*plain).status, "disabled");
  cfg.environment.offline = false;

  // "ds" could still serve the automatic choice, so "invalid" shows that a bad assignment does not
  // fall back to it.
  cfg.agent.web_search_model = "deepseek";
  r = ResolveWebSearch(&cfg, &*plain);
  EXPECT_EQ(r.status, "invalid");
  EXPECT_EQ(r.reason, "search model must use provider/model");
  EXPECT_FALSE(r.entry);

  // The malformed assignment is still stored, yet the answer is "disabled", because the tool list
  // is consulted first.
  cfg.tools.enabled = {"bash"};
  EXPECT_EQ(ResolveWebSearch(&cfg, &*plain).status, "disabled");
  cfg.tools.enabled = {"bash", "web_search"};
  cfg.agent.web_search_model = "ds/deepseek-v4-pro";
  r = ResolveWebSearch(&cfg, &*plain);
  ASSERT_EQ(r.status, "ready");
  // The provider is configured as an openai connection, so this URL shows that an assigned model
  // gets the rewritten route too.
  EXPECT_EQ(r.entry->base_url, "https://api.deepseek.com/anthropic");

  // Search switched off on the session's own connection switches it off.
  cfg.agent.web_search_model = "Auto";
  // This connection is not in the provider list. With its switch off, the session gets no search
  // although "ds" is still available.
  ProviderEntry own = Entry("own", "anthropic", "https://api.deepseek.com/anthropic", {"a"});
  own.model = "a";
  own.web_search = false;
  EXPECT_EQ(ResolveWebSearch(&cfg, &own).status, "disabled");
  EXPECT_FALSE(ResolveWebSearchProvider(&cfg, &own));
  own.web_search.reset();
  r = ResolveWebSearch(&cfg, &own);
  ASSERT_EQ(r.status, "ready");
  // With the switch unset, the session's own connection is preferred to "ds", which would
  // otherwise be found in the list.
  EXPECT_EQ(r.entry->name, "own");

  // Removes "ds", which leaves one provider that cannot search and one without a key.
  cfg.providers.pop_back();
  EXPECT_EQ(ResolveWebSearch(&cfg, &*plain).status, "unavailable");
}

TEST(WebSearchTest, OpenCodeGoSessionUsesTheSameAccountOnly) {
  Config cfg;
  ProviderEntry chat = Entry("go-chat", "openai", "https://opencode.ai/zen/go/v1", {"glm-5.3"});
  // Shares its key variable with "go-msg" below, which puts the two on the same account.
  chat.api_key_env = "GO_KEY";
  ProviderEntry other_account = Entry("go-other", "anthropic", "https://opencode.ai/zen/go", {"deepseek-v4-flash"});
  other_account.api_key_env = "OTHER_KEY";
  other_account.web_search = true;
  ProviderEntry vendor = Entry("ds", "anthropic", "https://api.deepseek.com/anthropic", {"deepseek-v4-pro"});
  // This kind and host have search off by default, so the entry qualifies only through the
  // explicit true below.
  ProviderEntry same = Entry("go-msg", "anthropic", "https://opencode.ai/zen/go", {"qwen3.8-max", "deepseek-v4-flash"});
  same.api_key_env = "GO_KEY";
  same.web_search = true;
  // The matching account comes last, behind two connections that could search themselves. A plain
  // walk in order would stop at "go-other".
  cfg.providers = {chat, other_account, vendor, same};
  std::optional<ProviderEntry> session = cfg.ResolveModel("go-chat");
  ASSERT_TRUE(session);
  WebSearchResolution r = ResolveWebSearch(&cfg, &*session);
  ASSERT_EQ(r.status, "ready");
  EXPECT_EQ(r.entry->name, "go-msg");
  EXPECT_EQ(r.entry->model, "qwen3.8-max");  // the candidate's default model

  // Without "go-msg", both the other account and the DeepSeek connection remain able to search,
  // but neither is used for this session.
  cfg.providers.pop_back();
  EXPECT_EQ(ResolveWebSearch(&cfg, &*session).status, "unavailable");
}

}  // namespace
}  // namespace tw::config
