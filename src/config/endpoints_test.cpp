/*
 * These tests pin down how a request URL is derived from a protocol and a base URL, how exact URLs
 * are normalized for comparison, and how an entry whose URL belongs to another protocol is
 * reported or repaired. Entries of curated presets serve as fixtures, so most expected URLs follow
 * the catalog instead of being spelled out. Detection yields a description of the conflict, while
 * repair rewrites the entry in place and returns what it changed. The repair test therefore checks
 * both the report and the altered entry, then asks for the mismatch again.
 */
#include <gtest/gtest.h>

#include "config/provider_settings.h"

namespace tw::config {
namespace {

// The path added depends on the base: for anthropic, a base ending in /v1 gains /messages, one
// without a version segment gains /v1/messages, and one already ending in /messages stays as it
// is. The protocol name is matched after trimming and without regard to case. For gemini-native no
// path is added and just the trailing slashes go.
TEST(EndpointTest, RequestURLs) {
  struct Case {
    const char* protocol;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"openai", "https://h/v1/", "https://h/v1/chat/completions"},
      {"anthropic", "https://h/v1/", "https://h/v1/messages"},
      {"responses", "https://h/v1/", "https://h/v1/responses"},
      {"anthropic", "https://h/anthropic/", "https://h/anthropic/v1/messages"},
      {"anthropic", " https://h/x/messages ", "https://h/x/messages"},
      {" Dashscope-Responses ", "https://h/v1", "https://h/v1/responses"},
      {"gemini-native", "https://h/v1//", "https://h/v1"},
      {"openai", "  ", ""},
      {"anthropic", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProviderRequestURL(c.protocol, c.base), c.want) << c.protocol << " " << c.base;

  ProviderEntry e;
  e.kind = "openai";
  e.base_url = "https://h/v1";
  // A set request_url wins over the base URL. It is trimmed, but no /chat/completions is appended.
  e.request_url = "  https://other/x  ";
  EXPECT_EQ(ProviderEffectiveRequestURL(e), "https://other/x");
}

TEST(EndpointTest, ExactForms) {
  // Scheme and host are compared without case, so they are lowered; the port stays and the
  // trailing slash goes.
  EXPECT_EQ(normalizedExactProviderRequestURL("HTTPS://API.Example.COM:8443/v1/"),
            std::optional<std::string>("https://api.example.com:8443/v1"));
  EXPECT_EQ(normalizedExactProviderRequestURL("https://api.example.com:8443/v1"),
            normalizedExactProviderRequestURL(" HTTPS://api.EXAMPLE.com:8443/v1// "));
  EXPECT_NE(normalizedExactProviderRequestURL("https://h:1/v1"), normalizedExactProviderRequestURL("https://h/v1"));
  // A bare host gets the root path, so it has one spelling too.
  EXPECT_EQ(normalizedExactProviderRequestURL("https://h"), std::optional<std::string>("https://h/"));
  // A query, a fragment, user info or a missing scheme or host gives no normalized form, so such a
  // URL cannot equal a catalog URL.
  for (const char* bad : {"https://h/v1?x=1", "https://h/v1#f", "https://u:p@h/v1", "/v1/chat", "", "::"}) {
    EXPECT_FALSE(normalizedExactProviderRequestURL(bad).has_value()) << bad;
  }
}

// Returns a copy of the preset's first entry, which a test may alter freely. ASSERT_TRUE cannot be
// used in a function that returns a value, so an unknown id marks the test as failed and execution
// goes on.
ProviderEntry PresetEntry(std::string_view preset_id) {
  auto [preset, found] = CuratedProviderPreset(preset_id);
  EXPECT_TRUE(found);
  return preset.entries.at(0);
}

TEST(EndpointTest, RepairSwitchesToTheProtocolOfTheURL) {
  const ProviderEntry anthropic = PresetEntry("deepseek-anthropic");
  ProviderEntry e = PresetEntry("deepseek-chat");
  // A blank display name must not end up in the report; the entry's name is expected there
  // instead.
  e.display_name = "  ";
  e.request_url = ProviderRequestURL("anthropic", anthropic.base_url);
  EXPECT_TRUE(ProviderEndpointMismatchForEntry(e).has_value());
  std::optional<ProviderEndpointRepair> r = RepairProviderEndpointContract(e);
  ASSERT_TRUE(r.has_value());
  // The fields are the provider's name, the request URL, the old protocol and the new one.
  EXPECT_EQ(*r, (ProviderEndpointRepair{"deepseek-chat", anthropic.base_url + "/v1/messages", "openai", "anthropic"}));
  EXPECT_EQ(e.kind, "anthropic");
  EXPECT_EQ(e.base_url, anthropic.base_url);
  // The override is cleared because the new kind and base URL now derive the same address by
  // themselves.
  EXPECT_EQ(e.request_url, "");
  EXPECT_FALSE(ProviderEndpointMismatchForEntry(e).has_value());
  EXPECT_FALSE(RepairProviderEndpointContract(e).has_value());  // its own protocol now

  // To responses: the catalog's responses mode comes along; a dashscope kind
  // is reported as responses.
  ProviderEntry q = PresetEntry("qwen-cn");
  q.kind = "openai";
  q.request_url = q.base_url + "/responses";
  r = RepairProviderEndpointContract(q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_protocol, "responses");
  EXPECT_EQ(q.kind, "responses");

  ProviderEntry m = PresetEntry("mimo-api");
  m.display_name = "My MiMo";
  m.auth_header = true;
  m.base_url = m.base_url + "/";  // responses base: same as openai's
  m.request_url = "";
  m.kind = "anthropic";
  m.base_url = PresetEntry("mimo-api").base_url;  // anthropic derived from /v1 -> /v1/messages: not listed
  EXPECT_FALSE(RepairProviderEndpointContract(m).has_value());
  m.kind = "openai";
  // The URL now names the responses endpoint, so the repair applies and takes the catalog's
  // settings along: responses_mode becomes stateless and the auth_header set above is switched
  // off.
  m.request_url = PresetEntry("mimo-api").base_url + "/responses";
  r = RepairProviderEndpointContract(m);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->provider_name, "My MiMo");
  EXPECT_EQ(m.responses_mode, "stateless");
  EXPECT_FALSE(m.auth_header);

  // Without a known preset nothing is repaired.
  ProviderEntry plain = PresetEntry("deepseek-chat");
  // The URL is the one that was repaired above; the missing preset id alone makes the difference.
  plain.preset_id = "";
  plain.request_url = anthropic.base_url + "/v1/messages";
  EXPECT_FALSE(RepairProviderEndpointContract(plain).has_value());
  plain.preset_id = "unknown-preset";
  EXPECT_FALSE(RepairProviderEndpointContract(plain).has_value());
  // A URL with a query never matches.
  ProviderEntry query = PresetEntry("deepseek-chat");
  query.request_url = anthropic.base_url + "/v1/messages?x=1";
  EXPECT_FALSE(RepairProviderEndpointContract(query).has_value());

  Config cfg;
  cfg.providers = {PresetEntry("deepseek-chat"), PresetEntry("deepseek-chat")};
  cfg.providers[1].request_url = anthropic.base_url + "/v1/messages";
  // The new name tells the two otherwise equal presets apart, so the single report can be traced
  // to the entry with the foreign URL.
  cfg.providers[1].name = "second";
  std::vector<ProviderEndpointRepair> reports = repairProviderEndpointContracts(cfg);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].provider_name, "second");
}

TEST(EndpointTest, Mismatches) {
  ProviderEntry e;
  e.kind = "openai";
  e.base_url = "https://h/v1/messages";  // derived: .../messages/chat/completions, which fits
  EXPECT_FALSE(ProviderEndpointMismatchForEntry(e).has_value());
  e.base_url = "";
  // An explicit URL is checked even when the base URL is empty.
  e.request_url = "https://h/v1/messages";
  std::optional<ProviderEndpointMismatch> m = ProviderEndpointMismatchForEntry(e);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(ProviderEndpointMismatchForEntry(e)->ToError().Message(),
            R"(provider endpoint "https://h/v1/messages" does not match protocol "openai")");
  e.kind = "anthropic";
  EXPECT_FALSE(ProviderEndpointMismatchForEntry(e).has_value());
  e.kind = "responses";
  e.request_url = "https://h/v1/chat/completions";
  EXPECT_TRUE(ProviderEndpointMismatchForEntry(e).has_value());
  // This kind is not held to the endpoint paths of the other protocols.
  e.kind = "gemini-native";
  EXPECT_FALSE(ProviderEndpointMismatchForEntry(e).has_value());
  e.kind = "openai";
  // The path still ends in /messages, but the query keeps it from being recognized as that
  // endpoint.
  e.request_url = "https://h/v1/messages?q=1";
  EXPECT_FALSE(ProviderEndpointMismatchForEntry(e).has_value());

  // With a catalog the recommended URL is named.
  ProviderEntry ds = PresetEntry("deepseek-chat");
  ds.request_url = PresetEntry("deepseek-anthropic").base_url + "/v1/messages";
  m = ProviderEndpointMismatchForEntry(ds);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->recommended, ds.base_url + "/chat/completions");
  EXPECT_NE(m->Text().find("; use " + ds.base_url + "/chat/completions"), std::string::npos);

  // A chat URL built on the base path of the vendor's messages endpoint.
  ds.request_url = PresetEntry("deepseek-anthropic").base_url + "/v1/chat/completions";
  EXPECT_TRUE(ProviderEndpointMismatchForEntry(ds).has_value());
  // Without the override the URL is derived from the openai base again, which fits.
  ds.request_url = "";
  EXPECT_FALSE(ProviderEndpointMismatchForEntry(ds).has_value());

  // A responses entry on its catalog's exact responses URL is never reported.
  ProviderEntry resp = PresetEntry("deepseek-responses");
  // The added slash shows that the comparison works on normalized URLs.
  resp.request_url = ProviderRequestURL("responses", resp.base_url) + "/";
  EXPECT_FALSE(ProviderEndpointMismatchForEntry(resp).has_value());
}

}  // namespace
}  // namespace tw::config
