/*
 * Tests the doctor's parts one after another: skill warnings, the main report, billing and
 * quality. Most cases build a small input by hand, run a collector or helper, and compare whole
 * lists or search the rendered text and JSON for exact pieces. Report tests work inside a
 * TempHome, and InDir moves the process into a chosen directory where the printed working
 * directory matters. Spaces and line breaks in the expected strings count, so a change of layout
 * in a renderer shows up here.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "billing/catalog.h"
#include "config/config.h"
#include "doctor/billing.h"
#include "doctor/quality.h"
#include "doctor/report.h"
#include "doctor/skill_health.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::doctor {
namespace {

// Arguments after the description default to empty, so a case names just the header fields it is
// about.
skill::Skill makeSkill(std::string name, std::string desc, std::vector<std::string> triggers = {},
                       std::string auto_use = "", std::vector<std::string> negative = {},
                       std::vector<std::string> invalid_profiles = {}) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = std::move(desc);
  s.Triggers = std::move(triggers);
  s.AutoUse = std::move(auto_use);
  s.NegativeTriggers = std::move(negative);
  s.InvalidProfiles = std::move(invalid_profiles);
  return s;
}

// The comparison is on the full list, so order counts: warnings about single skills follow input
// order, and the one about shared triggers comes last. Trigger comparison ignores case and outer
// blanks, though the message quotes " Deploy " as written. Skills a and b match despite different
// order and case; c has just one of the two triggers, d has none, and x is not a require skill, so
// none of them joins the group.
TEST(SkillHealthTest, HeaderFaultsBecomeWarnings) {
  SkillHealthInput in;
  in.skills = {
      makeSkill("blank", "   "),
      makeSkill("paren", "(no description)"),
      makeSkill("capital", "No description here"),
      makeSkill("x", "deploys", {" Deploy "}, "", {"deploy"}, {"fast"}),
      makeSkill("a", "ok", {"Deploy", "ship"}, "require"),
      makeSkill("b", "ok", {"ship", "deploy"}, "Require"),
      makeSkill("c", "ok", {"deploy"}, "require"),
      makeSkill("d", "ok", {}, "require"),
  };
  const std::vector<std::string> want = {
      "skill \"blank\" has a missing or placeholder description",
      "skill \"paren\" has a missing or placeholder description",
      "skill \"x\" trigger \" Deploy \" also appears in negative-triggers",
      "skill \"x\" has illegal profiles value \"fast\" (valid: economy, balanced, delivery)",
      "multiple require skills share identical triggers [deploy|ship]: a, b",
  };
  EXPECT_EQ(CollectSkillHealthWarnings(in), want);
}

// Two skills of the same name each keep their warning; nothing is merged by text. The MCP messages
// follow the skill ones, fingerprint mismatches before host failures.
TEST(SkillHealthTest, McpTroubleAndDuplicatesKept) {
  SkillHealthInput in;
  in.skills = {makeSkill("same", ""), makeSkill("same", "")};
  in.fingerprint_mismatches = {"fs"};
  in.host_failures = {{"git", "exited 1"}};
  const std::vector<std::string> want = {
      "skill \"same\" has a missing or placeholder description",
      "skill \"same\" has a missing or placeholder description",
      "MCP server \"fs\" schema cache fingerprint mismatched; tools may be stale until reconnect",
      "MCP server \"git\" is in a host-failed state: exited 1",
  };
  EXPECT_EQ(CollectSkillHealthWarnings(in), want);
  // Blanks are trimmed, case is folded, empty entries are dropped and the rest is sorted, but
  // duplicates stay: " B" and "b" give two entries.
  EXPECT_EQ(normalizedTriggers({" B", "", "a ", "b"}), (std::vector<std::string>{"a", "b", "b"}));
}

TEST(DoctorReportTest, HostsTargetsAndHome) {
  testing::TempHome home;
  // The user and password are cut off while the port is kept. An IPv6 host loses its brackets, so
  // [::1]:8080 reads ::1:8080, and text without a host gives an empty string.
  EXPECT_EQ(hostOnly("https://u:p@h.example:8443/v1"), "h.example:8443");
  EXPECT_EQ(hostOnly("https://h.example/v1"), "h.example");
  EXPECT_EQ(hostOnly("http://[::1]:8080/"), "::1:8080");
  EXPECT_EQ(hostOnly("::not a url"), "");
  EXPECT_EQ(hostOnly("/just/a/path"), "");
  config::PluginEntry e;
  EXPECT_EQ(pluginTarget(e), "");
  e.command = "/usr/local/bin/mcp-server";
  EXPECT_EQ(pluginTarget(e), "mcp-server");
  // With both set, the URL wins over the command; a command alone is reduced to its last path
  // part.
  e.url = "https://mcp.example:9000/sse";
  EXPECT_EQ(pluginTarget(e), "mcp.example:9000");
  EXPECT_EQ(redactHome(home.home()), "~");
  EXPECT_EQ(redactHome(home.home() + "/work"), "~/work");
  // The home directory is replaced only at a path boundary; a sibling path that merely starts with
  // the same characters stays as it is.
  EXPECT_EQ(redactHome(home.home() + "work"), home.home() + "work");
  EXPECT_EQ(redactHome(""), "");
  EXPECT_EQ(redactHomeAll({home.home(), "/x"}), (std::vector<std::string>{"~", "/x"}));
}

TEST(DoctorReportTest, HomeIsolationWarning) {
  testing::TempHome home;
  EXPECT_EQ(homeIsolationWarning(), "");  // TARNWICK_HOME is set
  // A value of blanks counts as unset, so the temporary HOME now differs from the account's home
  // and brings the warning.
  testing::ScopedEnv blank_home("TARNWICK_HOME", "  ");
  EXPECT_EQ(homeIsolationWarning(),
            "process HOME differs from the OS account home; keep the real account HOME for services and isolate "
            "Tarnwick with TARNWICK_HOME");
}

// Moves the whole process into dir and back when it goes out of scope. The working directory is
// shared by all threads, so this does not suit tests running in parallel threads. Declare it after
// the TempHome it points into: locals are destroyed in reverse order, so the process leaves the
// directory before TempHome is cleaned up.
class InDir {
 public:
  explicit InDir(const std::string& dir) {
    char buf[4096];
    // If the current directory cannot be read, the root serves as the place to return to.
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDir() { (void)!chdir(old_.c_str()); }

 private:
  std::string old_;
};

// A null configuration means that none was found, and the report then shows the defaults. The
// first half also pins the system name to linux and the shortened working directory. The second
// half passes a configuration emptied of providers and plugins.
TEST(DoctorReportTest, ReportWithoutConfigAndWithoutProviders) {
  testing::TempHome home;
  home.WriteFile("home/work/README", "x");
  InDir in(home.Join("home/work"));
  Report r = Collect("1.2.3", nullptr);
  const std::string text = RenderText(r);
  EXPECT_TRUE(HasPrefix(text, "tarnwick 1.2.3 doctor\n  system       linux/")) << text;
  EXPECT_NE(text.find("  config       not found - using defaults\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  cwd          ~/work\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nproviders\n"), std::string::npos);
  EXPECT_EQ(text.find("is not a known tool identity"), std::string::npos) << text;

  config::Config cfg = config::Default();
  cfg.providers.clear();
  cfg.plugins.clear();
  cfg.network.proxy_mode = "off";
  Report empty = Collect("1", &cfg);
  auto json = json::MarshalIndent(empty, "", "  ");
  ASSERT_TRUE(json.ok());
  // The two empty lists differ in JSON: providers is written as null, while plugins is left out
  // altogether.
  EXPECT_NE(json->find("\"providers\": null"), std::string::npos) << *json;
  EXPECT_EQ(json->find("\"plugins\""), std::string::npos);
  EXPECT_EQ(empty.Network.Proxy, "off (direct)");
  const std::string etext = RenderText(empty);
  EXPECT_NE(etext.find("\nproviders\n\nplugins\n  none configured\n"), std::string::npos) << etext;
}

// Credentials are put in the provider URL and the proxy URL, and the home path in the plugin
// command, then the text is searched for the password and the home path and the JSON for the URL
// password. The proxy keeps its user name but loses the password.
TEST(DoctorReportTest, ProvidersAndProxyCarryNoSecrets) {
  testing::TempHome home;
  InDir in(home.path());
  config::Config cfg = config::Default();
  cfg.providers.clear();
  config::ProviderEntry p;
  p.name = "main";
  p.kind = "openai";
  p.base_url = "https://u:p@h.example:8443/v1";
  p.model = "m1";
  cfg.providers.push_back(p);
  p.name = "broken";
  // The entry is reused, so this second provider differs just in name and URL. Its URL has no
  // host: the text says (no host), and the JSON leaves the field out instead of writing an empty
  // string.
  p.base_url = "::";
  cfg.providers.push_back(p);
  cfg.default_model = "main";
  cfg.network.proxy_mode = "custom";
  cfg.network.proxy_url = "http://user:pw@p:3128";
  config::PluginEntry e;
  e.name = "tools";
  e.command = home.home() + "/bin/server";
  cfg.plugins = {e};
  Report r = Collect("1", &cfg);
  EXPECT_EQ(r.Network.Proxy, "custom (http://user@p:3128)");
  ASSERT_EQ(r.Providers.size(), 2u);
  EXPECT_EQ(r.Providers[0].BaseURLHost, "h.example:8443");
  EXPECT_EQ(r.Providers[0].Models, (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(r.Providers[0].IsDefault);
  const std::string text = RenderText(r);
  EXPECT_NE(text.find("h.example:8443"), std::string::npos) << text;
  EXPECT_NE(text.find("(no host)"), std::string::npos) << text;
  EXPECT_NE(text.find("  tools            stdio    server\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_EQ(text.find(home.home()), std::string::npos) << text;
  auto json = json::MarshalIndent(r, "", "  ");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find(":p@"), std::string::npos);
  EXPECT_EQ(json->find("\"base_url_host\": \"\""), std::string::npos);
}

TEST(DoctorReportTest, ProjectSandboxTableWarns) {
  EXPECT_TRUE(tomlHasSandboxTable("[sandbox]\nnetwork = true\n"));
  EXPECT_FALSE(tomlHasSandboxTable("[permissions]\nmode = \"ask\"\n"));
  // Text that is not valid TOML gives false, not an error.
  EXPECT_FALSE(tomlHasSandboxTable("[[["));
}

}  // namespace
}  // namespace tw::doctor

namespace tw::doctor {
namespace {

TEST(DoctorBillingTest, CurrencyAndPrices) {
  config::Config cfg = config::Default();
  cfg.billing.display_currency = "usd";
  BillingReport r = CollectBilling(&cfg);
  EXPECT_EQ(r.DisplayCurrencyPref, "USD");
  EXPECT_EQ(r.DisplayCurrency, "USD");
  // EUR is not accepted as a display currency, so the preference falls back to "auto" and the
  // resolved currency is empty.
  cfg.billing.display_currency = "EUR";
  r = CollectBilling(&cfg);
  EXPECT_EQ(r.DisplayCurrencyPref, "auto");
  EXPECT_EQ(r.DisplayCurrency, "");

  // The row is taken from the live catalog, so the test needs no change when official prices do.
  const billing::CatalogEntry row = billing::OfficialCatalog().front();
  cfg.providers.clear();
  config::ProviderEntry p;
  p.name = "custom";
  p.model = "m";
  // The values are cache hit 0, input 0.5 and output 2, as the expected CNY/0.5/2 shows; RMB is
  // normalized to CNY.
  p.prices["m"] = provider::Pricing{0, 0.5, 2, "RMB"};
  cfg.providers.push_back(p);
  p.name = "official";
  p.model = row.model;
  // The name "official" gives no hint of the kind, so the catalog name has to be found in the URL.
  p.base_url = "https://api." + row.provider + ".example";
  p.prices = {{row.model, provider::Pricing{row.cache_hit, row.input, row.output, row.currency}}};
  cfg.providers.push_back(p);
  p.name = "plain";
  p.model = "none";
  p.base_url.clear();
  // With no price the line ends after the mode and no fingerprint line follows, which is why the
  // notes come directly after it in the expected text.
  p.prices.clear();
  cfg.providers.push_back(p);
  r = CollectBilling(&cfg);
  ASSERT_EQ(r.Providers.size(), 3u);
  EXPECT_TRUE(r.Providers[0].CustomPrice);
  EXPECT_EQ(r.Providers[0].PriceCurrency, "CNY");
  EXPECT_EQ(r.Providers[0].Fingerprint.size(), 16u);
  EXPECT_TRUE(r.Providers[1].CatalogMatch) << row.provider << " " << row.model;
  EXPECT_FALSE(r.Providers[1].CustomPrice);
  const std::string text = RenderBillingText(r);
  EXPECT_NE(text.find("    - custom model=m billing=CNY mode=payg price=CNY/0.5/2 [custom price protected]\n      "
                      "fingerprint="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[official: " + row.doc_url + "]"), std::string::npos) << text;
  EXPECT_NE(text.find("    - plain model=none billing= mode=payg\n\n  notes:\n"), std::string::npos) << text;
  auto json = json::MarshalIndent(r, "", "  ");
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"fetched_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(json->find("\"custom_price\": true"), std::string::npos);

  config::ProviderEntry k;
  // Case does not matter in either the name or the URL, and an unrecognized provider falls back to
  // its own name in lower case.
  k.name = "My-DeepSeek";
  k.base_url = "https://gw.example";
  EXPECT_EQ(officialKindForBilling(&k), "deepseek");
  k.name = "other";
  k.base_url = "https://MiMo.example";
  EXPECT_EQ(officialKindForBilling(&k), "mimo");
  k.base_url = "https://x.example";
  k.name = "Other";
  EXPECT_EQ(officialKindForBilling(&k), "other");
  EXPECT_EQ(officialKindForBilling(nullptr), "");
}

}  // namespace
}  // namespace tw::doctor

namespace tw::doctor {
namespace {

// The cases cover name folding, the limits of command matching and the sums drawn from telemetry.
// A lone tsc is no verification call because the word list has it with a following blank or after
// npx. The same command under read_file does not count, as the tool must be bash.
TEST(DoctorQualityTest, FamiliesToolsAndTelemetry) {
  EXPECT_EQ(publicModelFamily(""), "unknown");
  EXPECT_EQ(publicModelFamily("openai/gpt-4.1"), "openai");
  EXPECT_EQ(publicModelFamily(" DeepSeek-V4 "), "deepseek");
  EXPECT_EQ(publicModelFamily("my-private-model"), "custom/unknown");
  EXPECT_TRUE(isVerificationToolCall("bash", R"({"command":"Cargo Test --all"})"));
  EXPECT_FALSE(isVerificationToolCall("read_file", R"({"command":"cargo test"})"));
  EXPECT_FALSE(isVerificationToolCall("bash", R"({"command":"tsc"})"));
  EXPECT_TRUE(isVerificationToolCall(" BASH ", R"({"command":"npx tsc"})"));
  EXPECT_TRUE(qualityWriterTool(" Edit_File "));
  EXPECT_FALSE(qualityWriterTool("read_file"));

  QualityUsage u;
  QualitySignals s;
  // Rejected telemetry must leave u and s untouched, because the accepted call below adds to the
  // same objects.
  EXPECT_FALSE(applyQualityTelemetry(R"({"version":2,"usage":{"requestCount":1}})", u, s));
  EXPECT_FALSE(applyQualityTelemetry("not json", u, s));
  ASSERT_TRUE(applyQualityTelemetry(
      R"({"version":3,"usage":{"requestCount":12,"cacheHitTokens":1,"cacheMissTokens":2,
          "sources":{"executor":{"requestCount":6},"Planner":{"requestCount":3},"x":{"requestCount":1}}}})",
      u, s));
  // One hit among three tokens is 100 / 3, cut down to 33.
  EXPECT_EQ(u.CacheHitPercent, std::optional<int64_t>(33));
  EXPECT_EQ(s.ExecutorRequests, 6);
  EXPECT_EQ(s.PlannerRequests, 3);
  EXPECT_EQ(s.OtherRequests, 3);  // one named "x" and two unaccounted for

  QualityReport r;
  r.Version = "1";
  r.Profile.ModelFamily = "openai";
  r.Warnings = {"desktop telemetry is unavailable for this session"};
  const std::string text = RenderQualityText(r);
  EXPECT_NE(text.find("- profile: collaboration=normal approval=unknown goal=false interrupted=false\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- usage: unavailable\n- warning: desktop telemetry is unavailable for this session\n"),
            std::string::npos)
      << text;
  auto json = json::MarshalIndent(r, "", "  ");
  ASSERT_TRUE(json.ok());
  // The percentage was not set, so the field is missing rather than shown as 0.
  EXPECT_EQ(json->find("cache_hit_percent"), std::string::npos);
}

}  // namespace
}  // namespace tw::doctor
