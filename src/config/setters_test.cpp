/*
 * Checks the preference setters through the Config record: what they store for accepted input,
 * which exact message they return for refused input, and what the record holds afterwards. Simple
 * text preferences run through one table. Lists, numbers, model choices and proxy settings have
 * tests of their own, in which one Config is carried from step to step, so later lines there
 * depend on earlier ones. An Error converts to true on failure, so ASSERT_FALSE on a setter means
 * that it succeeded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

TEST(SettersTest, EnumeratedPreferences) {
  Config cfg = Default();
  // One row pairs a setter call with the getter for the field it should change, so the loop below
  // can check the result and, after a failure, that the field kept its old value.
  struct Case {
    std::string what;
    std::function<Error(Config&)> set;
    std::function<std::string(const Config&)> get;
    std::string want;  // stored value, or the failure text when it starts with "!"
  };
  auto desktop_lang = [](const Config& c) { return c.desktop.language; };
  auto reasoning = [](const Config& c) { return c.agent.reasoning_language; };
  auto close = [](const Config& c) { return c.desktop.close_behavior; };
  auto bar_style = [](const Config& c) { return c.desktop.status_bar_style; };
  auto opener = [](const Config& c) { return c.desktop.external_opener; };
  for (const Case& c : std::vector<Case>{
           {"language zh", [](Config& x) { return x.SetLanguage(" ZH "); }, [](const Config& x) { return x.language; },
            "zh"},
           {"language auto", [](Config& x) { return x.SetLanguage("auto"); },
            [](const Config& x) { return x.language; }, ""},
           {"language fr", [](Config& x) { return x.SetLanguage(" fr"); }, [](const Config& x) { return x.language; },
            "!language \" fr\": must be auto|en|zh"},
           {"desktop language", [](Config& x) { return x.SetDesktopLanguage("EN"); }, desktop_lang, "en"},
           {"desktop language bad", [](Config& x) { return x.SetDesktopLanguage("de"); }, desktop_lang,
            "!desktop language \"de\": must be auto|en|zh"},
           {"reasoning chinese", [](Config& x) { return x.SetReasoningLanguage("Chinese"); }, reasoning, "zh"},
           {"reasoning han", [](Config& x) { return x.SetReasoningLanguage("\xE4\xB8\xAD\xE6\x96\x87"); }, reasoning,
            "zh"},
           {"reasoning CN", [](Config& x) { return x.SetReasoningLanguage("CN"); }, reasoning, "zh"},
           {"reasoning follow", [](Config& x) { return x.SetReasoningLanguage("follow"); }, reasoning, ""},
           {"reasoning english", [](Config& x) { return x.SetReasoningLanguage("English"); }, reasoning, "en"},
           {"reasoning model_default", [](Config& x) { return x.SetReasoningLanguage("model_default"); }, reasoning,
            ""},
           {"reasoning french", [](Config& x) { return x.SetReasoningLanguage("french"); }, reasoning,
            "!reasoning language \"french\": must be auto|zh|en"},
           {"close exit", [](Config& x) { return x.SetDesktopCloseBehavior("EXIT"); }, close, "quit"},
           {"close hide", [](Config& x) { return x.SetDesktopCloseBehavior("hide"); }, close, "background"},
           {"close bad", [](Config& x) { return x.SetDesktopCloseBehavior("min"); }, close,
            "!close behavior \"min\": must be quit|background"},
           {"bar labels", [](Config& x) { return x.SetDesktopStatusBarStyle("labels"); }, bar_style, "text"},
           {"bar icons", [](Config& x) { return x.SetDesktopStatusBarStyle("Icons"); }, bar_style, "icon"},
           {"terminal theme", [](Config& x) { return x.SetDesktopTerminalTheme(""); },
            [](const Config& x) { return x.desktop.terminal_theme; }, "auto"},
           {"layout", [](Config& x) { return x.SetDesktopLayoutStyle("x"); },
            [](const Config& x) { return x.desktop.layout_style; },
            "!desktop layout style \"x\": must be workbench|creation"},
           {"width", [](Config& x) { return x.SetDesktopConversationWidth(" FULL "); },
            [](const Config& x) { return x.desktop.conversation_width; }, "full"},
           {"cli metrics", [](Config& x) { return x.SetCLITelemetryMode(""); },
            [](const Config& x) { return x.telemetry.cli_metrics; }, "auto"},
           {"cli metrics bad", [](Config& x) { return x.SetCLITelemetryMode("yes"); },
            [](const Config& x) { return x.telemetry.cli_metrics; }, "!cli_metrics \"yes\": must be auto|on|off"},
           {"approval", [](Config& x) { return x.SetDesktopDefaultToolApprovalMode(" Read-Only "); },
            [](const Config& x) { return x.desktop.default_tool_approval_mode; }, "read-only"},
           {"approval empty", [](Config& x) { return x.SetDesktopDefaultToolApprovalMode(""); },
            [](const Config& x) { return x.desktop.default_tool_approval_mode; },
            "!default_tool_approval_mode \"\": must be read-only|workspace-write|danger-full-access"},
           {"opener", [](Config& x) { return x.SetDesktopExternalOpener("  VS.Code_1 "); }, opener, "vs.code_1"},
           {"opener hyphen", [](Config& x) { return x.SetDesktopExternalOpener("-x"); }, opener,
            "!external opener \"-x\": invalid id"},
           {"opener too long", [](Config& x) { return x.SetDesktopExternalOpener(std::string(65, 'a')); }, opener,
            "!external opener \"" + std::string(65, 'a') + "\": invalid id"},
       }) {
    // A fresh copy for each row, so that no row sees what an earlier one stored and rows can be
    // added or moved freely.
    Config x = cfg;
    const std::string before = c.get(x);
    Error err = c.set(x);
    // The empty test has to come first: "" is a valid expectation, as for "language auto", and
    // must lead to the success branch.
    if (!c.want.empty() && c.want[0] == '!') {
      EXPECT_EQ(err.Message(), c.want.substr(1)) << c.what;
      EXPECT_EQ(c.get(x), before) << c.what;  // unchanged on failure
    } else {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
      EXPECT_EQ(c.get(x), c.want) << c.what;
    }
  }
}

TEST(SettersTest, AppearanceItemsAndRatio) {
  Config cfg;
  // Blank input for both parts: the theme falls back to "dark", while the style is cleared rather
  // than given a default.
  ASSERT_FALSE(cfg.SetDesktopAppearance("", ""));
  EXPECT_EQ(cfg.desktop.theme, "dark");
  EXPECT_EQ(cfg.desktop.theme_style, "");
  ASSERT_FALSE(cfg.SetDesktopAppearance("LIGHT", "  sandstone "));
  EXPECT_EQ(cfg.desktop.theme, "light");
  EXPECT_EQ(cfg.desktop.theme_style, "sandstone");
  // The theme is "light" at this point, so finding "dark" afterwards shows that the theme was
  // stored although the style was refused.
  EXPECT_EQ(cfg.SetDesktopAppearance("dark", "neon").Message(),
            "desktop theme style \"neon\": must be graphite|aurora|slate|carbon|nocturne|amber");
  EXPECT_EQ(cfg.desktop.theme, "dark");
  EXPECT_EQ(cfg.SetDesktopAppearance("blue", "").Message(), "desktop theme \"blue\": must be auto|dark|light");

  // Three entries shrink to one: " cost" is trimmed to "cost", the second is then a repeat, and
  // the blank is skipped.
  ASSERT_FALSE(cfg.SetDesktopStatusBarItems({" cost", "cost", ""}));
  EXPECT_EQ(cfg.desktop.status_bar_items, std::vector<std::string>{"cost"});
  ASSERT_FALSE(cfg.SetDesktopStatusBarItems({" ", ""}));
  EXPECT_EQ(cfg.desktop.status_bar_items, DefaultStatusBarItems());
  // Pins the number of default items, so adding or removing one in DefaultStatusBarItems needs a
  // change here as well.
  EXPECT_EQ(cfg.desktop.status_bar_items.size(), 16u);
  // Stores a list that differs from the default, so that the refused call after it can be seen to
  // keep this list. There "model" is accepted before "Cost" fails on its capital letter, which
  // shows that no partial list is written.
  ASSERT_FALSE(cfg.SetDesktopStatusBarItems({"balance", "model"}));
  EXPECT_EQ(cfg.SetDesktopStatusBarItems({"model", "Cost"}).Message(), "status bar item \"Cost\": unknown item");
  EXPECT_EQ(cfg.desktop.status_bar_items, (std::vector<std::string>{"balance", "model"}));

  // Both ends of the range are included. The value 0.5 comes last on purpose of the later check,
  // which expects it to have survived four refused ratios.
  for (double ok : {0.3, 0.85, 0.5}) {
    EXPECT_FALSE(cfg.SetCompactRatio(ok)) << ok;
    // Exact comparison of doubles works here because the setter stores the value without any
    // arithmetic.
    EXPECT_EQ(cfg.agent.compact_ratio, ok);
  }
  EXPECT_EQ(cfg.SetCompactRatio(0.29).Message(), "compact ratio 0.29: must be between 0.30 and 0.85");
  EXPECT_EQ(cfg.SetCompactRatio(0.86).Message(), "compact ratio 0.86: must be between 0.30 and 0.85");
  // Just the failure is checked for NaN and infinity, not the message text.
  EXPECT_TRUE(cfg.SetCompactRatio(std::nan("")));
  EXPECT_TRUE(cfg.SetCompactRatio(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(cfg.agent.compact_ratio, 0.5);

  ASSERT_FALSE(cfg.SetDesktopCheckUpdates(false));
  EXPECT_EQ(cfg.desktop.check_updates, false);
  ASSERT_FALSE(cfg.SetShowReasoning(true));
  EXPECT_TRUE(cfg.ui.show_reasoning);
}

TEST(SettersTest, ModelsAndProviders) {
  tw::testing::TempHome home;  // no credential store, no capability cache of the user
  Config cfg;
  ProviderEntry text;
  text.name = "text";
  text.kind = "openai";
  text.base_url = "http://127.0.0.1:9/v1";
  text.models = {"mystery-model"};
  ProviderEntry ds;
  ds.name = "ds";
  ds.kind = "openai";
  ds.base_url = "https://api.deepseek.com";
  // The order matters: the bare name "ds" is expected to resolve to the first model here, the one
  // that takes images.
  ds.models = {"deepseek-v4-flash-vision-exp", "deepseek-v4-pro"};
  ds.api_key_env = "SETTERS_TEST_DS_KEY";
  // The vector holds copies, so later changes must go through cfg.providers[1]; editing `ds` would
  // have no effect.
  cfg.providers = {text, ds};

  EXPECT_EQ(cfg.SetDefaultModel("  ").Message(), "set default: empty name");
  EXPECT_EQ(cfg.SetDefaultModel("nope").Message(), "set default: no such model \"nope\" (configured: text, ds)");
  // Found by model name alone, and stored without the surrounding spaces and without the provider
  // name being added.
  ASSERT_FALSE(cfg.SetDefaultModel(" deepseek-v4-pro "));
  EXPECT_EQ(cfg.default_model, "deepseek-v4-pro");
  // No configured provider is called "plugin"; the reference passes because it names an owner,
  // "acme". With the owner left empty, two lines further down, it is refused.
  ASSERT_FALSE(cfg.SetDefaultModel("plugin/acme/m"));
  EXPECT_EQ(cfg.default_model, "plugin/acme/m");
  EXPECT_TRUE(cfg.SetDefaultModel("plugin//m"));

  // The quoted name keeps its leading space, which shows that the planner name is not trimmed.
  EXPECT_EQ(cfg.SetPlannerModel(" ds").Message(), "set planner: no provider \" ds\" (configured: text, ds)");
  ASSERT_FALSE(cfg.SetPlannerModel("ds"));
  EXPECT_EQ(cfg.agent.planner_model, "ds");
  ASSERT_FALSE(cfg.SetPlannerModel(""));
  EXPECT_EQ(cfg.agent.planner_model, "");

  ASSERT_FALSE(cfg.SetVisionModel("AUTO"));
  EXPECT_EQ(cfg.agent.vision_model, "auto");
  // This provider has no key either, so the message also shows that image support is checked
  // before the key.
  EXPECT_EQ(cfg.SetVisionModel("text").Message(), "set vision model: \"text\" does not support image input");
  EXPECT_EQ(cfg.SetVisionModel("x/y").Message(), "set vision model: no such model \"x/y\" (configured: text, ds)");
  EXPECT_EQ(cfg.SetVisionModel("ds").Message(), "set vision model: provider \"ds\" has no key");
  // Supplying the key directly in the record removes the one remaining obstacle, so the same call
  // that has just failed now succeeds.
  cfg.providers[1].resolved_api_key = "k";
  ASSERT_FALSE(cfg.SetVisionModel("ds"));
  EXPECT_EQ(cfg.agent.vision_model, "ds/deepseek-v4-flash-vision-exp");

  // Provider names are matched with their case, whereas the level in the next call may be written
  // in capitals.
  EXPECT_EQ(cfg.SetProviderEffort("DS", "high").Message(), "set provider effort: no provider \"DS\"");
  ASSERT_FALSE(cfg.SetProviderEffort("ds", "HIGH"));
  EXPECT_EQ(cfg.providers[1].effort, "high");
  ASSERT_FALSE(cfg.SetProviderEffort("ds", " auto "));
  EXPECT_EQ(cfg.providers[1].effort, "");
  // The effort is already empty after "auto", so a value is put in first; otherwise the "OFF" step
  // would pass even if it did nothing.
  cfg.providers[1].effort = "low";
  ASSERT_FALSE(cfg.SetProviderEffort("ds", "OFF"));
  EXPECT_EQ(cfg.providers[1].effort, "");
  ASSERT_FALSE(cfg.SetProviderThinking("ds", " Enabled "));
  EXPECT_EQ(cfg.providers[1].thinking, "enabled");
  EXPECT_EQ(cfg.SetProviderThinking("x", "on").Message(), "set provider thinking: no provider \"x\"");
}

TEST(SettersTest, LanguageReappliesOfficialPricing) {
  Config cfg;
  ProviderEntry ds;
  ds.name = "ds";
  ds.kind = "openai";
  ds.base_url = "https://api.deepseek.com/v1";
  cfg.providers = {ds};
  // A refused language must return before the pricing step, so the currency is still empty
  // afterwards. The accepted "auto" below then fills it in, which shows that the setter itself
  // triggers the pricing.
  EXPECT_TRUE(cfg.SetLanguage("xx"));
  EXPECT_EQ(cfg.providers[0].billing_currency, "");
  ASSERT_FALSE(cfg.SetLanguage("auto"));
  EXPECT_EQ(cfg.providers[0].billing_currency, "USD");
}

TEST(SettersTest, Network) {
  Config cfg;
  // An unknown mode is not an error but becomes "auto". The remaining arguments show the trimming:
  // the type is also lower-cased, and the password alone keeps its leading spaces.
  ASSERT_FALSE(cfg.SetNetwork("weird", " http://p:1 ", " a,b ", " HTTP ", " s ", 8080, " u ", "  pw"));
  EXPECT_EQ(cfg.network.proxy_mode, "auto");
  EXPECT_EQ(cfg.network.proxy_url, "http://p:1");
  EXPECT_EQ(cfg.network.no_proxy, "a,b");
  EXPECT_EQ(cfg.network.proxy.type, "http");
  EXPECT_EQ(cfg.network.proxy.server, "s");
  EXPECT_EQ(cfg.network.proxy.username, "u");
  EXPECT_EQ(cfg.network.proxy.password, "  pw");

  Error err = cfg.SetNetwork("custom", "", "", "", "", 0, "", "");
  EXPECT_EQ(err.Message(), "network proxy server is required when proxy_mode = custom");
  EXPECT_EQ(cfg.network.proxy_mode, "custom");  // written before the check
  // The earlier proxy address is gone as well: a failed call replaces the old settings and does
  // not restore them.
  EXPECT_EQ(cfg.network.proxy_url, "");
  EXPECT_EQ(cfg.SetNetwork("custom", "", "", "", "proxy", 70000, "", "").Message(),
            "network proxy port must be 1..65535");
  // The shift binds tighter than the bar, so this is 4294967376, whose low 32 bits are 80. A port
  // narrowed to 32 bits before the check would look valid and the call would wrongly succeed.
  EXPECT_EQ(cfg.SetNetwork("custom", "", "", "", "proxy", int64_t{1} << 32 | 80, "", "").Message(),
            "network proxy port must be 1..65535");
  // The counterpart to the failures above: with a server and a port in range, a custom proxy is
  // accepted, and the mode may be written in capitals.
  EXPECT_FALSE(cfg.SetNetwork("CUSTOM", "", "", "socks5", "proxy", 1080, "", ""));
}

}  // namespace
}  // namespace tw::config
