/*
 * Checks the vendor functions with tables of URLs and model names, comparing exact strings and
 * booleans without any network call. The expectations name public hosts, so they hold only while
 * CurrentVendorHosts returns those hosts. Rejected inputs mostly differ from an accepted one in a
 * single respect, which shows the rule that turned them away.
 */
#include "provider/openai/vendor.h"

#include <gtest/gtest.h>

#include "provider/vendor_hosts.h"

namespace tw::provider::openai {
namespace {

// Each row calls one vendor test through a function pointer, so exact-host and domain matching
// share one table. The negative rows mark the boundaries: a bare domain, a look-alike whose name
// merely ends in the vendor's domain, a URL without a scheme, and a subdomain of an exact-only
// host.
TEST(VendorTest, HostTests) {
  struct Case {
    bool (*test)(std::string_view);
    const char* name;
    std::string url;
    bool want;
  };
  // The bare domain is true for Ollama but false for DeepSeek and MiMo, because only IsOllamaCloud
  // lists its domain as an exact host as well.
  const Case cases[] = {
      {IsDeepSeek, "deepseek api", "https://api.deepseek.com/v1", true},
      {IsDeepSeek, "deepseek sub", "https://x.deepseek.com", true},
      {IsDeepSeek, "deepseek bare", "https://deepseek.com", false},
      {IsDeepSeek, "deepseek look-alike", "https://fakedeepseek.com", false},
      {IsDeepSeek, "no scheme", "api.deepseek.com", false},
      {IsZhipu, "zhipu cn", "https://open.bigmodel.cn/api/paas/v4", true},
      {IsZhipu, "zhipu intl", "https://api.z.ai/api/paas/v4", true},
      {IsMiniMax, "minimax", "https://api.minimax.io/v1", true},
      {IsLongCat, "longcat", "https://api.longcat.chat/openai", true},
      {IsOllamaCloud, "ollama bare domain", "https://ollama.com/v1", true},
      {IsOllamaCloud, "ollama sub", "https://api.ollama.com/v1", true},
      {IsMiMo, "mimo sub", "https://api.xiaomimimo.com/v1", true},
      {IsMiMo, "mimo bare", "https://xiaomimimo.com/v1", false},
      {IsOpenAI, "openai any case", "https://API.OpenAI.com/v1", true},
      {IsOpenAI, "openai sub", "https://eu.api.openai.com/v1", false},
      {IsGeminiAPI, "gemini", "https://generativelanguage.googleapis.com/v1beta/openai", true},
      {IsKimiAPI, "kimi intl", "https://api.moonshot.ai/v1", true},
      {IsKimiAPI, "kimi cn", "https://api.moonshot.cn/v1", true},
      {IsKimiAPI, "kimi other", "https://moonshot.cn/v1", false},
      {IsTokenRhythm, "tokenrhythm", "https://api.tokenrhythm.com/v1", true},
  };
  // The row's name is printed because several rows share a function and a bare true or false would
  // not tell them apart.
  for (const Case& c : cases) EXPECT_EQ(c.test(c.url), c.want) << c.name;
}

// Covers recognition and rebuilding together. An accepted URL loses its port, letter case and
// repeated tails, and a refused one gives nullopt, not a partly corrected URL.
TEST(VendorTest, CanonicalEndpoints) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  // In the first row one trailing slash is dropped, and the rest equals "/step_plan/v1" plus
  // "/chat/completions" twice, so it is known. A models URL also yields the chat endpoint, since
  // the suffix does not depend on the tail that was recognised. The nullopt rows fail on the
  // query, port, scheme, path, user information or host.
  const Case chat[] = {
      {"https://api.stepfun.com:443/step_plan/v1/chat/completions/chat/completions/",
       "https://api.stepfun.com/step_plan/v1/chat/completions"},
      {"https://API.StepFun.ai/step_plan", "https://api.stepfun.ai/step_plan/v1/chat/completions"},
      {"https://api.stepfun.com/step_plan/v1/models", "https://api.stepfun.com/step_plan/v1/chat/completions"},
      {"https://api.stepfun.com/step_plan/v1/chat/completions?x=1", std::nullopt},
      {"https://api.stepfun.com:8443/step_plan/v1", std::nullopt},
      {"http://api.stepfun.com/step_plan/v1", std::nullopt},
      {"https://api.stepfun.com/v1", std::nullopt},
      {"https://api.tokenrhythm.com", "https://api.tokenrhythm.com/v1/chat/completions"},
      {"https://api.tokenrhythm.com/", "https://api.tokenrhythm.com/v1/chat/completions"},
      {"https://api.tokenrhythm.com/v1/v1/models/models", "https://api.tokenrhythm.com/v1/chat/completions"},
      {"https://user@api.tokenrhythm.com/v1", std::nullopt},
      {"https://api.tokenrhythm.com/v2", std::nullopt},
      {"https://example.com/v1", std::nullopt},
  };
  for (const Case& c : chat) EXPECT_EQ(canonicalKnownVendorChatURL(c.url), c.want) << c.url;
  // The opposite direction: a plan base or a chat URL leads to the models endpoint of the same
  // host.
  EXPECT_EQ(CanonicalStepFunPlanModelsURL("https://api.stepfun.com/step_plan/v1"),
            "https://api.stepfun.com/step_plan/v1/models");
  EXPECT_EQ(CanonicalTokenRhythmModelsURL("https://api.tokenrhythm.com/v1/chat/completions"),
            "https://api.tokenrhythm.com/v1/models");
}

// Covers the generic endpoint fallback, the model prefix removed only on the Gemini host, and the
// two DeepSeek rewrites, which differ in strictness: the wire model needs an exact host and path,
// while the prefix URL accepts any DeepSeek host.
TEST(VendorTest, ChatURLAndModels) {
  EXPECT_EQ(normalizeChatURL(" https://x.example/v1/ "), "https://x.example/v1/chat/completions");
  EXPECT_EQ(normalizeChatURL("https://api.tokenrhythm.com/v1"), "https://api.tokenrhythm.com/v1/chat/completions");

  EXPECT_EQ(normalizeModelID("https://generativelanguage.googleapis.com/v1beta/openai", " models/gemini-3 "),
            "gemini-3");
  // Nothing remains after the prefix, and the empty name is returned as it is.
  EXPECT_EQ(normalizeModelID("https://generativelanguage.googleapis.com/v1beta/openai", "models/"), "");
  EXPECT_EQ(normalizeModelID("https://x.example/v1", "models/gemini-3"), "models/gemini-3");

  const std::string odd = "DeepSeek-V4.1-Flash-Expires-On-0910";
  EXPECT_EQ(deepSeekChatWireModel("https://api.deepseek.com/chat/completions", odd),
            "deepseek-v4.1-flash-expires-on-0910");
  EXPECT_EQ(deepSeekChatWireModel("https://api.deepseek.com/v1/chat/completions", odd),
            "deepseek-v4.1-flash-expires-on-0910");
  // These three endpoints each break one condition, namely no query, no port in the host, and a
  // known path, so the model comes back unchanged.
  EXPECT_EQ(deepSeekChatWireModel("https://api.deepseek.com/chat/completions?x=1", odd), odd);
  EXPECT_EQ(deepSeekChatWireModel("https://api.deepseek.com:443/chat/completions", odd), odd);
  EXPECT_EQ(deepSeekChatWireModel("https://api.deepseek.com/beta/chat/completions", odd), odd);

  EXPECT_EQ(deepSeekPrefixChatURL("https://api.deepseek.com/v1/chat/completions?x=1#f"),
            "https://api.deepseek.com/beta/chat/completions");
  // Scheme, user information, subdomain and port all survive; only the path is replaced.
  EXPECT_EQ(deepSeekPrefixChatURL("http://u:p@eu.deepseek.com:8080/chat/completions"),
            "http://u:p@eu.deepseek.com:8080/beta/chat/completions");
  EXPECT_EQ(deepSeekPrefixChatURL("https://x.example/chat/completions"), "");
}

// Follows the order of choice in resolveOpenAIChatURL: recognised vendor, real override, then
// base.
TEST(VendorTest, ResolveChatURL) {
  struct Case {
    std::string base;
    std::string request_url;
    std::string want;
  };
  // The second row repeats the base with spaces, another host case and a trailing slash, so it
  // counts as no override and the suffix is still added. The gateway row keeps its path and query
  // untouched. In the StepFun row the request URL wins over an unrelated base.
  const Case cases[] = {
      {"https://x.example/v1/", "", "https://x.example/v1/chat/completions"},
      {"https://x.example/v1", " https://X.example/v1/ ", "https://x.example/v1/chat/completions"},
      {"https://x.example/v1", "https://x.example/v1/chat/completions", "https://x.example/v1/chat/completions"},
      {"https://x.example/v1", "https://gw.example/custom?x=1", "https://gw.example/custom?x=1"},
      {"https://x.example/v1", "https://api.stepfun.com/step_plan/v1",
       "https://api.stepfun.com/step_plan/v1/chat/completions"},
      {"https://api.tokenrhythm.com", "", "https://api.tokenrhythm.com/v1/chat/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveOpenAIChatURL(c.base, c.request_url), c.want) << c.request_url;
}

// Walks through the decision order. The arguments after the model are has_model_info and then
// wish.
TEST(VendorTest, DeepSeekImages) {
  const std::string ds = "https://api.deepseek.com/chat/completions";
  // Off DeepSeek the wish decides.
  EXPECT_TRUE(DeepSeekImageInputAllowed(false, "https://x.example/chat/completions", "deepseek-v4-pro", false, true));
  EXPECT_FALSE(
      DeepSeekImageInputAllowed(false, "https://x.example/chat/completions", "deepseek-v4-flash", false, false));
  // On DeepSeek: never for the text model; the wish; then model information.
  EXPECT_FALSE(DeepSeekImageInputAllowed(true, ds, "deepseek-v4-pro", false, true));
  // The base flag is false, yet the endpoint alone makes this DeepSeek; the wish then allows an
  // unofficial model.
  EXPECT_TRUE(DeepSeekImageInputAllowed(false, ds, "custom", true, true));
  // This and the next check use the same official image model without a wish. Model information
  // turns the answer to false; without it the name decides, in any letter case.
  EXPECT_FALSE(DeepSeekImageInputAllowed(true, ds, "deepseek-v4-flash", true, false));
  EXPECT_TRUE(DeepSeekImageInputAllowed(true, ds, "DeepSeek-V4-Flash", false, false));
  EXPECT_FALSE(DeepSeekImageInputAllowed(true, ds, "custom", false, false));
}

// The router rows have a host that proves nothing, so only the model's segments count.
TEST(VendorTest, GeminiThoughtSignatures) {
  struct Case {
    std::string base;
    std::string model;
    bool want;
  };
  // "google/Gemini-2.5-pro:free" is lower-cased and split into three segments, the second of which
  // starts with "gemini-". "geminipro" lacks a separator after the word, and "notgemini-3" does
  // not begin with it, so both are false.
  const Case cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/openai", "anything", true},
      {"https://router.example/v1", "google/Gemini-2.5-pro:free", true},
      {"https://router.example/v1", "gemini", true},
      {"https://router.example/v1", "x/gemini_flash", true},
      {"https://router.example/v1", "google/geminipro:free", false},
      {"https://router.example/v1", "notgemini-3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(usesGeminiThoughtSignatures(c.base, c.model), c.want) << c.model;
}

// Covers the Kimi K3 contract and the small text tests. The protocol alone is enough on any host,
// whereas the model name counts only on a Kimi API host.
TEST(VendorTest, EffortHelpers) {
  EXPECT_TRUE(usesKimiK3Contract("kimi-k3", "https://x.example", "anything"));
  EXPECT_TRUE(usesKimiK3Contract("", "https://api.moonshot.ai/v1", " Kimi-K3 "));
  EXPECT_FALSE(usesKimiK3Contract("", "https://x.example/v1", "kimi-k3"));

  // The configured "auto" is dropped, since the contract brings its own list.
  auto [kimi, kimi_explicit] = reasoningEffortVocabulary(true, {"auto"});
  EXPECT_EQ(kimi, (std::vector<std::string>{"low", "high", "max"}));
  EXPECT_TRUE(kimi_explicit);
  // Both entries are returned unchanged, but neither "auto" nor a blank makes the list explicit.
  auto [plain, plain_explicit] = reasoningEffortVocabulary(false, {" AUTO ", ""});
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_FALSE(plain_explicit);
  // One real effort is enough, even next to "auto".
  EXPECT_TRUE(hasExplicitSupportedEfforts({"auto", " High "}));

  EXPECT_EQ(kimiK3ReasoningEffort(true, ""), "max");
  // An effort that was given is kept; the default replaces only an empty one, and only under the
  // contract.
  EXPECT_EQ(kimiK3ReasoningEffort(true, "low"), "low");
  EXPECT_EQ(kimiK3ReasoningEffort(false, ""), "");

  const std::string disabled = " Disabled ", other = "on";
  EXPECT_EQ(configuredThinkingType(&disabled), "disabled");
  EXPECT_EQ(configuredThinkingType(&other), "");
  EXPECT_EQ(configuredThinkingType(nullptr), "");

  // Both sides are trimmed and lower-cased before they are compared.
  EXPECT_TRUE(supportsEffort({" High "}, "high "));
  EXPECT_FALSE(supportsEffort({"low"}, "high"));
}

}  // namespace
}  // namespace tw::provider::openai
