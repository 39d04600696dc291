/*
 * Checks the rendered TOML of providers and plug-ins, mostly against the complete expected text,
 * so a changed key order, spacing or blank line shows up as a failure. Searches for single phrases
 * cover the commented form, whose wording is not pinned as a whole. Where the two forms must
 * agree, both are parsed with toml++ and compared as tables. The small helpers collect the output
 * in a fresh string, because the renderers append.
 */
#include "config/entries.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace tw::config {
namespace {

std::string Provider(const ProviderEntry& p, bool commented = false) {
  std::string out;
  renderProviderEntry(out, p, commented);
  return out;
}

std::string Plugins(const std::vector<PluginEntry>& list, std::string_view scope, bool commented) {
  std::string out;
  renderPluginEntries(out, list, scope, commented);
  return out;
}

// The smallest useful entry, on a host that is no known vendor's. Tests copy it and set the fields
// they are about.
ProviderEntry Gateway() {
  ProviderEntry p;
  p.name = "gw";
  p.kind = "openai";
  p.base_url = "https://gw.example/v1";
  return p;
}

// The commented form speaks of the official DeepSeek service in that
// service's block only.
TEST(EntryRenderingTest, VendorCommentsStayInTheirVendorsBlock) {
  ProviderEntry gw = Gateway();
  gw.web_search = true;
  // The two values reach both branches of the output limit: 0 gives the commented samples, 4096 a
  // real line with a trailing comment. Each branch has its own wording for DeepSeek, and
  // web_search adds a third place.
  for (int64_t out : {0, 4096}) {
    gw.max_output_tokens = out;
    EXPECT_EQ(Provider(gw, true).find("DeepSeek"), std::string::npos) << Provider(gw, true);
  }
  ProviderEntry ds = gw;
  ds.name = "deepseek";
  ds.base_url = "https://api.deepseek.com";
  // The copy still holds 4096 from the loop. Without this reset the recommendation looked for
  // below would not be written.
  ds.max_output_tokens = 0;
  EXPECT_NE(Provider(ds, true).find("# max_output_tokens = 0        # recommended: the official DeepSeek service"),
            std::string::npos)
      << Provider(ds, true);
}

TEST(EntryRenderingTest, ProviderLines) {
  ProviderEntry p = Gateway();
  p.default_model = "m1";  // no models: no default line
  p.billing_currency = "  rmb ";
  // This mode is the one that is not written, so the expected text has no billing_mode line.
  p.billing_mode = "payg";
  // An explicit false, as opposed to unset, must produce a line.
  p.web_search = false;
  // The resolved key must appear in neither form: the full comparison covers the plain one, the
  // search the commented one.
  p.resolved_api_key = "sk-secret-value";
  EXPECT_EQ(Provider(p),
            "[[providers]]\n"
            "name        = \"gw\"\n"
            "kind        = \"openai\"\n"
            "base_url    = \"https://gw.example/v1\"\n"
            "api_key_env = \"\"\n"
            "billing_currency = \"CNY\"\n"
            "web_search  = false\n"
            "\n");
  EXPECT_EQ(Provider(p, true).find("sk-secret-value"), std::string::npos);
  EXPECT_NE(Provider(p, true).find("# max_output_tokens = 32768"), std::string::npos);

  p.models = {"m1", "m2"};
  p.billing_mode = " subscription_equivalent ";
  p.api_key_env = "GW_KEY";
  p.display_name = "Gate way";
  // Given in reverse on purpose; the output lists the names in sorted order.
  p.headers = {{"X-B", "2"}, {"X-A", "1"}};
  // The nested null has no counterpart in TOML, so b is missing from the expected text while a
  // keeps its mix of integer, float and string.
  p.extra_body["n"] = json::RawMessage("{\"a\":[1,2.5,\"s\"],\"b\":null}");
  p.max_output_tokens = -1;
  // The numbers come back as cache_hit, input and output, and "usd" is written as "$".
  p.prices["m1"] = {0.5, 2, 8, "usd"};
  p.no_proxy = true;
  const std::string plain = Provider(p);
  EXPECT_EQ(plain,
            "[[providers]]\n"
            "name        = \"gw\"\n"
            "kind        = \"openai\"\n"
            "base_url    = \"https://gw.example/v1\"\n"
            "models      = [\"m1\", \"m2\"]\n"
            "default     = \"m1\"\n"
            "api_key_env = \"GW_KEY\"\n"
            "display_name = \"Gate way\"\n"
            "headers     = { X-A = \"1\", X-B = \"2\" }\n"
            "extra_body  = { \"n\" = { \"a\" = [1, 2.5, \"s\"] } }\n"
            "max_output_tokens = -1\n"
            "prices      = { \"m1\" = { cache_hit = 0.5, input = 2, output = 8, currency = \"$\" } }\n"
            "billing_currency = \"CNY\"\n"
            "billing_mode = \"subscription_equivalent\"\n"
            "web_search  = false\n"
            "no_proxy    = true\n"
            "\n");
  // The commented form has the same values: both read back alike.
  const std::string commented = Provider(p, true);
  // Makes sure that comments were written at all; otherwise the comparison of the parsed tables
  // would prove nothing.
  EXPECT_NE(commented, plain);
  EXPECT_EQ(toml::parse(commented), toml::parse(plain));
}

TEST(EntryRenderingTest, PluginSelectionAndLines) {
  PluginEntry user{.name = "u", .command = "npx", .args = {"-y", "srv"}, .env = {{"K", "${TOKEN}"}}};
  user.source = std::string(kSourceUserConfig);
  // Zero is no timeout, and the blank concurrency below is no setting, so neither gives a line.
  // The false for auto_start does.
  user.tool_timeout_seconds = {{"gen", 0}};
  user.concurrency = "  ";
  user.auto_start = false;
  PluginEntry project{.name = "p", .type = "http", .url = "https://mcp.example/mcp"};
  project.source = std::string(kSourceProjectConfig);
  project.startup_timeout_seconds = 60;
  project.call_timeout_seconds = 600;
  // The blank tool name is dropped, and the valid one keeps the line alive.
  project.tool_timeout_seconds = {{"gen", 1800}, {" ", 5}};
  PluginEntry json_entry{.name = "j", .command = "x"};
  // This source belongs to neither configuration file, so the entry shows up under "full" alone.
  json_entry.source = std::string(kSourceProjectMCPJSON);

  EXPECT_EQ(Plugins({user, project, json_entry}, "project", false),
            "[[plugins]]\n"
            "name    = \"p\"\n"
            "type    = \"http\"\n"
            "url     = \"https://mcp.example/mcp\"\n"
            "startup_timeout_seconds = 60\n"
            "# per-server MCP call timeout; 0 keeps the global or default cap\n"
            "call_timeout_seconds = 600\n"
            "# keys are raw MCP tool names; values are per-tool call timeouts\n"
            "tool_timeout_seconds = { \"gen\" = 1800 }\n"
            "\n");
  EXPECT_EQ(Plugins({user, project, json_entry}, "user", true),
            "\n[[plugins]]\n"
            "name    = \"u\"\n"
            "command = \"npx\"\n"
            "args    = [\"-y\", \"srv\"]\n"
            "env     = { K = \"${TOKEN}\" }\n"
            "auto_start = false\n");
  const std::string full = Plugins({user, project, json_entry}, "full", true);
  EXPECT_NE(full.find("name    = \"j\""), std::string::npos);
  EXPECT_NE(full.find("# per-server MCP initialize"), std::string::npos);
  // Only a .mcp.json entry: the user file shows the commented examples.
  const std::string examples = Plugins({json_entry}, "user", true);
  EXPECT_NE(examples.find("# [[plugins]]"), std::string::npos);
  EXPECT_EQ(examples.find("\"j\""), std::string::npos);
  // Without a selected entry the plain form stays empty, so a project delta gets no examples.
  EXPECT_EQ(Plugins({json_entry}, "project", false), "");
  EXPECT_TRUE(toml::parse(examples).empty());
}

}  // namespace
}  // namespace tw::config
