/*
 * Checks how provider entries get a billing currency, a billing mode and official DeepSeek prices,
 * from single helper calls up to a configuration read from disk. Most cases build entries in
 * memory, often starting from Official, run the pricing code over them and compare the resulting
 * fields. The freeze and mark passes change the entries inside the Config, so their results are
 * read back from cfg.providers and not from the local copies. The last test goes through the real
 * loader with a temporary home and project directory.
 */
#include "config/pricing.h"

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "config/internal.h"
#include "config/load.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Sets just a kind and a base URL, the two inputs the endpoint cases vary. Callers add models,
// prices or a billing mode where a check depends on them.
ProviderEntry Official(std::string_view kind, std::string_view base_url) {
  ProviderEntry p;
  p.name = "ds";
  p.kind = std::string(kind);
  p.base_url = std::string(base_url);
  return p;
}

TEST(PricingTest, DisplayCurrency) {
  Config cfg;
  cfg.billing.display_currency = "usd";
  EXPECT_EQ(DisplayCurrencyPref(&cfg), "USD");
  cfg.billing.display_currency = "EUR";
  // A stored code outside the accepted ones reads as no preference, so EUR in the field behaves
  // like automatic.
  EXPECT_EQ(ExplicitDisplayCurrency(&cfg), "");
  EXPECT_EQ(DisplayCurrencyPref(nullptr), "");

  ASSERT_FALSE(SetDisplayCurrency(&cfg, " cny "));
  EXPECT_EQ(cfg.billing.display_currency, "CNY");
  // The rejected value must not disturb the CNY stored just before, which the check after the
  // message confirms.
  Error err = SetDisplayCurrency(&cfg, "EUR");
  EXPECT_EQ(err.Message(), "display currency \"EUR\": must be auto|CNY|USD");
  EXPECT_EQ(cfg.billing.display_currency, "CNY");
  ASSERT_FALSE(SetDisplayCurrency(&cfg, "Auto"));
  EXPECT_EQ(cfg.billing.display_currency, "");
  // Written directly so that the blank value below has something to clear.
  cfg.billing.display_currency = "USD";
  ASSERT_FALSE(SetDisplayCurrency(&cfg, ""));
  EXPECT_EQ(cfg.billing.display_currency, "");
  EXPECT_EQ(SetDisplayCurrency(nullptr, "USD").Message(), "nil config");
}

TEST(PricingTest, FreezeBillingCurrenciesAndModes) {
  Config cfg;
  ProviderEntry rmb{.name = "a", .base_url = "https://example.com", .billing_currency = "rmb"};
  ProviderEntry dollar{.name = "b", .base_url = "https://example.com"};
  // The currency of this entry comes from its price table: the "$" on model m becomes USD, and
  // payg is filled in along with it.
  dollar.prices["m"] = {1, 2, 3, "$"};
  ProviderEntry official = Official("openai", "https://api.deepseek.com");
  // No currency, no price and no official endpoint: nothing can be derived, so the currency stays
  // blank.
  ProviderEntry other{.name = "c", .base_url = "https://example.com"};
  // The two plan entries share a neutral URL, so recognition has to come from the name in one and
  // from the preset id, in mixed case, in the other.
  ProviderEntry plan{.name = "mimo-token-plan", .base_url = "https://example.com"};
  ProviderEntry plan_preset{.name = "x", .base_url = "https://example.com", .preset_id = "mimo-Token-Plan-cn"};
  // The entries are copied here, so the locals keep their old values after the pass.
  cfg.providers = {rmb, dollar, official, other, plan, plan_preset};
  freezeProviderBillingCurrencies(cfg);
  EXPECT_EQ(cfg.providers[0].billing_currency, "CNY");
  EXPECT_EQ(cfg.providers[0].billing_mode, "");  // explicit currency: mode left as it is
  EXPECT_EQ(ProviderBillingMode(&cfg.providers[0]), "payg");
  EXPECT_EQ(cfg.providers[1].billing_currency, "USD");
  EXPECT_EQ(cfg.providers[1].billing_mode, "payg");
  EXPECT_EQ(cfg.providers[2].billing_currency, "USD");
  EXPECT_EQ(cfg.providers[3].billing_currency, "");
  EXPECT_EQ(cfg.providers[4].billing_mode, "subscription_equivalent");
  EXPECT_EQ(cfg.providers[5].billing_mode, "subscription_equivalent");

  ProviderEntry mode;
  // Stored modes are trimmed and compared without case. A word outside the three subscription
  // spellings, such as "monthly", falls back to payg.
  for (const auto& [stored, want] :
       std::vector<std::pair<std::string, std::string>>{{" Token_Plan ", "subscription_equivalent"},
                                                        {"SUBSCRIPTION", "subscription_equivalent"},
                                                        {"subscription_equivalent", "subscription_equivalent"},
                                                        {"monthly", "payg"},
                                                        {"", "payg"}}) {
    mode.billing_mode = stored;
    EXPECT_EQ(ProviderBillingMode(&mode), want) << stored;
  }
  EXPECT_EQ(ProviderBillingMode(nullptr), "payg");
}

TEST(PricingTest, KnownOfficialPricesAndSchedules) {
  // The second and third numbers are the input and output price: 1.32 is also the input price the
  // dollar table gives further down.
  provider::Pricing pro{0.044, 1.32, 3.96, "USD"};
  EXPECT_TRUE(isKnownDeepSeekOfficialPricing("deepseek-v4-pro", &pro));
  pro.currency = "$";
  EXPECT_TRUE(isKnownDeepSeekOfficialPricing(" deepseek-v4-pro ", &pro));
  provider::Pricing off = pro;
  // A difference of 0.01 in one rate is enough to make the price a custom one.
  off.output = 3.97;
  EXPECT_FALSE(isKnownDeepSeekOfficialPricing("deepseek-v4-pro", &off));
  // Prices are matched per model, so the pro rates are not official under the flash name.
  EXPECT_FALSE(isKnownDeepSeekOfficialPricing("deepseek-v4-flash", &pro));
  EXPECT_FALSE(isKnownDeepSeekOfficialPricing("", &pro));
  EXPECT_FALSE(isKnownDeepSeekOfficialPricing("deepseek-v4-pro", nullptr));

  // These spellings must all select the yuan table, where pro input costs 9.0 instead of 1.32.
  for (const char* c : {"\xC2\xA5", "\xEF\xBF\xA5", "RMB", "cny", "CNH"}) {
    EXPECT_EQ(DeepSeekV4PricesForCurrency(c).at("deepseek-v4-pro").input, 9.0) << c;
  }
  // Unrecognised and blank currencies get the dollar table rather than an empty one, so at() finds
  // the model.
  for (const char* c : {"EUR", "", "$", "usd"}) {
    EXPECT_EQ(DeepSeekV4PricesForCurrency(c).at("deepseek-v4-pro").input, 1.32) << c;
  }
  std::map<std::string, provider::Pricing> flash = DeepSeekV4PricesForCurrency("USD");
  EXPECT_EQ(flash.size(), 4u);
  EXPECT_EQ(flash.at("deepseek-v4-flash-vision-exp").output, 1.2);
  flash["deepseek-v4-flash"].input = 99;  // a new table every call
  EXPECT_EQ(DeepSeekV4PricesForCurrency("USD").at("deepseek-v4-flash").input, 0.3);
}

TEST(PricingTest, PersistedOfficialCurrency) {
  // Runs the marking pass on a fresh Config per call, so no mark carries over. Both models need an
  // official price in one shared currency for the mark to be set.
  auto entry = [](provider::Pricing pro, provider::Pricing flash) {
    Config cfg;
    ProviderEntry p = Official("openai", "https://api.deepseek.com/v1");
    p.models = {"deepseek-v4-pro", "deepseek-v4-flash"};
    p.prices["deepseek-v4-pro"] = pro;
    p.prices["deepseek-v4-flash"] = flash;
    cfg.providers = {p};
    markPersistedDeepSeekOfficialPricing(cfg);
    return cfg.providers[0].persisted_official_currency;
  };
  // The currency sign on one price and the code CNY on the other count as the same currency.
  EXPECT_EQ(entry({0.3, 9, 27, "\xC2\xA5"}, {0.04, 2, 8, "CNY"}), "CNY");
  EXPECT_EQ(entry({0.3, 9, 28, "\xC2\xA5"}, {0.04, 2, 8, "CNY"}), "");     // customised
  EXPECT_EQ(entry({0.3, 9, 27, "\xC2\xA5"}, {0.006, 0.3, 1.2, "$"}), "");  // mixed currencies

  // The standard template of a current file is not marked.
  Config cfg;
  // The file version is what decides below: the same entry is checked first as current and then as
  // version 0.
  cfg.config_version = kCurrentConfigVersion;
  ProviderEntry p = Official("openai", "https://api.deepseek.com");
  p.model = "deepseek-v4-pro";
  p.price = std::make_shared<provider::Pricing>(provider::Pricing{0.3, 9, 27, "CNY"});
  p.api_key_env = "DEEPSEEK_API_KEY";
  p.balance_url = "https://api.deepseek.com/user/balance";
  p.context_window = 1000000;
  cfg.providers = {p};
  markPersistedDeepSeekOfficialPricing(cfg);
  EXPECT_EQ(cfg.providers[0].persisted_official_currency, "");
  // The first pass left the mark blank, so the second starts from the same entry. With the older
  // version the official yuan price counts as persisted and the mark becomes CNY.
  cfg.config_version = 0;
  markPersistedDeepSeekOfficialPricing(cfg);
  EXPECT_EQ(cfg.providers[0].persisted_official_currency, "CNY");
}

TEST(PricingTest, PricingContextSchedule) {
  ProviderEntry p = Official("openai", "https://api.deepseek.com/v1");
  p.billing_mode = "payg";
  p.prices["deepseek-v4-pro"] = {0.044, 1.32, 3.96, "USD"};
  // The padded model id is trimmed for the price lookup and in the result, and the provider kind
  // is reported as deepseek although the entry's kind is openai.
  billing::PricingContext ctx = PricingContextForModel(&p, " deepseek-v4-pro ");
  EXPECT_EQ(ctx.provider_kind, "deepseek");
  EXPECT_EQ(ctx.model_id, "deepseek-v4-pro");
  EXPECT_EQ(ctx.billing_mode, "payg");
  EXPECT_EQ(ctx.schedule_id, "deepseek-v4-2026-09-10");
  EXPECT_EQ(ctx.catalog_source, kDeepSeekOfficialPricingURL);

  // From here on one condition of the schedule is broken at a time: first the endpoint path, then
  // the billing mode, then the price.
  p.base_url = "https://api.deepseek.com/beta";
  EXPECT_EQ(PricingContextForModel(&p, "deepseek-v4-pro").schedule_id, "");
  p.base_url = "https://api.deepseek.com/v1";
  p.billing_mode = "token_plan";
  EXPECT_EQ(PricingContextForModel(&p, "deepseek-v4-pro").schedule_id, "");
  // A blank mode counts as payg, so the output price of 4 instead of 3.96 is what removes the
  // schedule now.
  p.billing_mode = "";
  p.prices["deepseek-v4-pro"].output = 4;
  EXPECT_EQ(PricingContextForModel(&p, "deepseek-v4-pro").schedule_id, "");
  EXPECT_EQ(PricingContextForModel(nullptr, "x").model_id, "");

  // A model without a price yields zero rates, yet the card still names a currency.
  billing::RateCard card = RateCardForModel(p, "none");
  EXPECT_EQ(card.input, 0);
  EXPECT_EQ(card.currency, "USD");
}

TEST(PricingTest, OfficialBillingEndpoints) {
  struct Case {
    std::string kind, url;
    bool want;
  };
  // Scheme and host are compared without case and a trailing slash is accepted, but plain http, an
  // explicit port, user info or a query rules the URL out. The kind decides the path: anthropic
  // needs /anthropic, while openai takes the root or /v1.
  for (const Case& c : std::vector<Case>{
           {"openai", "https://api.deepseek.com", true},
           {"OpenAI", "HTTPS://API.DEEPSEEK.COM/v1/", true},
           {"openai", "https://api.deepseek.com/beta", false},
           {"openai", "http://api.deepseek.com/v1", false},
           {"openai", "https://api.deepseek.com:443/v1", false},
           {"openai", "https://u@api.deepseek.com/v1", false},
           {"openai", "https://api.deepseek.com/v1?x=1", false},
           {"anthropic", "https://api.deepseek.com/anthropic", true},
           {"anthropic", "https://api.deepseek.com", false},
           {"responses", "https://api.deepseek.com/", true},
           {"chat", "https://api.deepseek.com", false},
       }) {
    EXPECT_EQ(isOfficialDeepSeekBillingEndpoint(Official(c.kind, c.url)), c.want) << c.kind << " " << c.url;
  }
}

TEST(PricingTest, LoadedEntries) {
  tw::testing::TempHome home;
  tw::testing::TempDir project;
  // Entry ds has no prices, so the vision price must be filled in. Entry ds2 prices that model
  // under a padded, mixed-case key, which must count as the user's own price.
  home.WriteFile("home/.tarnwick/config.toml",
                 "[[providers]]\nname = \"r\"\nkind = \"openai\"\nbase_url = \"https://example.com/v1\"\n"
                 "billing_currency = \"rmb\"\nmodels = [\"m\"]\n"
                 "[[providers]]\nname = \"ds\"\nkind = \"openai\"\nbase_url = \"https://api.deepseek.com/v1\"\n"
                 "models = [\"deepseek-v4-flash-vision-exp\", \"deepseek-v4-pro\"]\n"
                 "[[providers]]\nname = \"ds2\"\nkind = \"openai\"\nbase_url = \"https://api.deepseek.com\"\n"
                 "models = [\"deepseek-v4-flash-vision-exp\"]\n"
                 "[providers.prices.\" DeepSeek-V4-Flash-Vision-Exp \"]\ninput = 5.0\noutput = 6.0\n");
  Result<std::unique_ptr<Config>> cfg = LoadForRootWithoutCredentialsReadOnly(project.path());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // A load warning fails the test, since this configuration is meant to load without remarks.
  for (const std::string& w : (*cfg)->LoadWarnings()) ADD_FAILURE() << w;
  const std::vector<ProviderEntry>& ps = (*cfg)->providers;
  auto find = [&](std::string_view n) -> const ProviderEntry& {
    for (const ProviderEntry& p : ps) {
      if (p.name == n) return p;
    }
    // Static, so that the returned reference stays valid after a failed lookup.
    static ProviderEntry none;
    ADD_FAILURE() << n;
    return none;
  };
  EXPECT_EQ(find("r").billing_currency, "CNY");
  const ProviderEntry& ds = find("ds");
  EXPECT_EQ(ds.billing_currency, "USD");
  ASSERT_TRUE(ds.prices.count("deepseek-v4-flash-vision-exp"));
  EXPECT_EQ(ds.prices.at("deepseek-v4-flash-vision-exp").input, 0.3);
  const ProviderEntry& ds2 = find("ds2");
  // No second key is added beside the user's 5.0 and 6.0, which would give the model two prices.
  EXPECT_EQ(ds2.prices.count("deepseek-v4-flash-vision-exp"), 0u);
  EXPECT_EQ(ds2.prices.size(), 1u);
}

}  // namespace
}  // namespace tw::config
