/*
 * Tests for the built-in preset tables, driven through the public functions of presets.h. The list
 * and lookup functions hand out prepared copies, stamped and without reasoning metadata, while
 * builtinProviderPresets gives the raw table; several tests compare the two to show what
 * preparation changes. The gateway tests feed a made-up model catalog to the override builders and
 * then check the built-in rows. The catalog tests join each preset to its vendor's endpoints by
 * brand, region and product. Expected counts and positions are written out, so adding, removing or
 * moving a preset means updating them here.
 */
#include "config/presets.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "config/internal.h"
#include "config/tables.h"
#include "provider/model_catalog.h"
#include "provider/opencode_go.h"

namespace tw::config {
// Declared inside tw::config but outside the unnamed namespace. Within the unnamed namespace it
// would name a separate object with internal linkage and not the program's data.
extern const std::string_view kProviderPresetData;
namespace {

// Looks up a prepared copy for the tests below. It uses EXPECT because gtest's ASSERT macros need
// a function that returns void. An unknown id therefore marks the test failed and still returns an
// empty preset, on which entries[0] would be out of range.
ProviderPreset Preset(std::string_view id) {
  auto [p, found] = CuratedProviderPreset(id);
  EXPECT_TRUE(found) << id;
  return p;
}

// The start-up check passes on the program's own copy of the data and
// catches a copy damaged by one byte or cut short.
TEST(PresetsTest, StartCheckTellsTheBuiltCopyFromADamagedOne) {
  CheckPackageTables();  // ends the test program when the copy is damaged
  // ASSERT stops here if the intact copy is rejected, since the two negative checks below would
  // then prove nothing.
  ASSERT_TRUE(providerTableDataIntact(kProviderPresetData));
  std::string flipped(kProviderPresetData);
  // Flips the lowest bit of the middle byte, so the length stays the same and the check has to
  // notice the content.
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_FALSE(providerTableDataIntact(flipped));
  // Drops just the last byte: the remaining bytes are unchanged, so this covers truncation apart
  // from corruption.
  EXPECT_FALSE(providerTableDataIntact(kProviderPresetData.substr(0, kProviderPresetData.size() - 1)));
}

TEST(PresetsTest, CuratedListOrderAndLookup) {
  const std::vector<ProviderPreset> list = CuratedProviderPresets();
  // One fewer than the 79 rows of the raw table, because "deepseek-anthropic" is left out of the
  // list. ASSERT also protects the indexing of the first 19 positions below.
  ASSERT_EQ(list.size(), 78u);
  const std::vector<std::string> head = {"opencode-go-recommended",
                                         "deepseek-responses",
                                         "glm-cn",
                                         "zai-global",
                                         "glm-coding-plan-cn",
                                         "glm-coding-plan-cn-anthropic",
                                         "zai-coding-plan-global",
                                         "zai-coding-plan-global-anthropic",
                                         "longcat-openai",
                                         "longcat-anthropic",
                                         "token-rhythm",
                                         "kimi-cn",
                                         "kimi-global",
                                         "kimi-coding-plan",
                                         "minimax-cn-api",
                                         "minimax-global-api",
                                         "minimax-cn-anthropic",
                                         "minimax-global-anthropic",
                                         "mimo-api"};
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(list[i].id, head[i]) << i;
  EXPECT_EQ(list.back().id, "scnet-anthropic");

  std::set<std::string> ids;
  for (const ProviderPreset& p : list) {
    EXPECT_NE(p.id, "deepseek-anthropic");
    EXPECT_TRUE(ids.insert(p.id).second) << "duplicate " << p.id;
    // Listing and lookup must agree: each listed id has to be found again by its own name.
    EXPECT_TRUE(CuratedProviderPreset(p.id).second) << p.id;
  }

  // Spaces and capitals in the requested id are ignored, and the result carries the id as the
  // table spells it.
  EXPECT_EQ(Preset(" OpenCode-Go ").id, "opencode-go");
  // Being left out of the list does not hide this preset from lookup by id.
  EXPECT_EQ(Preset("deepseek-anthropic").label, "DeepSeek Official Anthropic");
  auto [none, found] = CuratedProviderPreset("no-such-preset");
  EXPECT_FALSE(found);
  EXPECT_TRUE(none.id.empty() && none.entries.empty() && none.label.empty());
}

// Whole-table properties of the assembled (unprepared) table.
TEST(PresetsTest, TableInvariants) {
  // The raw table keeps its own order, which differs from the display order of the curated list:
  // its first row is the preset the list omits.
  const std::vector<ProviderPreset>& table = builtinProviderPresets();
  ASSERT_EQ(table.size(), 79u);
  EXPECT_EQ(table.front().id, "deepseek-anthropic");
  EXPECT_EQ(table[51].id, "ollama-cloud");
  EXPECT_EQ(table[52].id, "doubao-chat");
  EXPECT_EQ(table[76].id, "zidavi");
  EXPECT_EQ(table[78].id, "scnet-anthropic");
  int plain_http = 0;
  std::set<std::string> ids;
  for (const ProviderPreset& p : table) {
    SCOPED_TRACE(p.id);
    EXPECT_TRUE(ids.insert(p.id).second);
    EXPECT_FALSE(p.label.empty());
    EXPECT_FALSE(p.description.empty());
    // The recommended preset is a bundle with one entry for each of three protocols; the other
    // presets hold exactly one entry.
    ASSERT_EQ(p.entries.size(), p.id == "opencode-go-recommended" ? 3u : 1u);
    for (const ProviderEntry& e : p.entries) {
      EXPECT_EQ(e.api_key_env, p.key_env);
      // Entry names equal the preset id just for single-entry presets. The bundle's entries have
      // names of their own, such as "opencode-go-anthropic".
      if (p.entries.size() == 1) {
        EXPECT_EQ(e.name, p.id);
      }
      EXPECT_TRUE(e.kind == "openai" || e.kind == "anthropic" || e.kind == "responses") << e.kind;
      // The preset id and version are stamped on copies during preparation, so the table rows must
      // still have them unset.
      EXPECT_TRUE(e.preset_id.empty());
      EXPECT_EQ(e.preset_version, 0);
      EXPECT_FALSE(e.models.empty());
      // The default model, and the vision models below, must be in the entry's own model list, or
      // an entry would point at a model it does not offer.
      EXPECT_TRUE(e.HasModel(e.default_model)) << e.default_model;
      for (const std::string& v : e.vision_models) EXPECT_TRUE(e.HasModel(v)) << v;
      for (const std::string* u : {&e.base_url, &e.models_url, &e.balance_url}) {
        // An entry may leave an address unset, and an empty string has nothing to parse.
        if (u->empty()) continue;
        Result<url::URL> parsed = url::Parse(*u);
        // ASSERT, because the result is dereferenced on the next lines.
        ASSERT_TRUE(parsed.ok()) << *u;
        EXPECT_FALSE(parsed->host.empty()) << *u;
        if (parsed->scheme == "http") {
          // Comparing the pointer picks out base_url, so a local entry that also has a plain http
          // models_url is counted once.
          if (u == &e.base_url) ++plain_http;
          // Unencrypted http is accepted for loopback hosts alone; any other address has to use
          // https.
          EXPECT_TRUE(parsed->Hostname() == "localhost" || parsed->Hostname() == "127.0.0.1") << *u;
        } else {
          EXPECT_EQ(parsed->scheme, "https") << *u;
        }
      }
    }
  }
  EXPECT_EQ(plain_http, 3);
}

TEST(PresetsTest, StandardDescriptionAndDisplayFields) {
  EXPECT_EQ(Preset("gemini").description, "Google Gemini API. Fetch or edit models for your account after connecting.");
  EXPECT_EQ(Preset("qiniu").label, "七牛云");
  const ProviderPreset rec = Preset("opencode-go-recommended");
  EXPECT_TRUE(rec.recommended);
  EXPECT_EQ(rec.display_tier, "primary");
  EXPECT_EQ(rec.route_kind, "bundle");
  EXPECT_EQ(rec.display_order, 0);
  const ProviderPreset search = Preset("opencode-go-deepseek-responses");
  EXPECT_TRUE(search.optional);
  EXPECT_EQ(search.display_order, 50);
  EXPECT_EQ(search.billing_mode, "subscription_equivalent");
  const ProviderPreset zen = Preset("opencode-zen-anthropic");
  // Unlike the preset above, this one has no billing mode; an empty string is the expected value
  // here.
  EXPECT_EQ(zen.billing_mode, "");
  EXPECT_EQ(zen.display_section, "zen");
  EXPECT_EQ(zen.display_order, 100);
  EXPECT_EQ(Preset("kimi-cn").display_group, "");
}

TEST(PresetsTest, PreparedCopiesCarryNoReasoningMetadata) {
  const ProviderPreset stepfun = Preset("stepfun");
  ASSERT_EQ(stepfun.entries.size(), 1u);
  EXPECT_TRUE(stepfun.entries[0].supported_efforts.empty());
  EXPECT_TRUE(stepfun.entries[0].default_effort.empty());
  EXPECT_EQ(stepfun.entries[0].preset_id, "stepfun");
  EXPECT_EQ(stepfun.entries[0].preset_version, 1);

  const ProviderEntry ds = Preset("deepseek-chat").entries[0];
  EXPECT_TRUE(ds.model_overrides.empty());
  EXPECT_EQ(ds.prices.size(), 4u);
  // Pricing is filled by position. The second number is the input price, as the cloned price check
  // in CopiesShareNothing shows, where {1, 2, 3} gives an input of 2.
  EXPECT_EQ(ds.prices.at("deepseek-v4-pro"), (provider::Pricing{0.044, 1.32, 3.96, "$"}));
  // Comparing with an optional that holds false tells an explicit "off" from a setting that was
  // left unset.
  EXPECT_EQ(ds.web_search, std::optional<bool>(false));
  EXPECT_EQ(ds.vision_models, std::vector<std::string>{"deepseek-flash"});

  const ProviderEntry kimi = Preset("kimi-cn").entries[0];
  // This override row survives preparation because it also carries a context window; its reasoning
  // fields are emptied and the row stays.
  ASSERT_EQ(kimi.model_overrides.size(), 1u);
  const ProviderModelOverride& k3 = kimi.model_overrides.at("kimi-k3");
  EXPECT_EQ(k3.context_window, 1048576);
  EXPECT_TRUE(k3.reasoning_protocol.empty());
  // The effort list is optional, so the check is that it is unset, which differs from being set to
  // an empty list.
  EXPECT_FALSE(k3.supported_efforts.has_value());
  EXPECT_TRUE(k3.default_effort.empty());
  EXPECT_TRUE(kimi.reasoning_protocol.empty());  // "none" in the table

  EXPECT_TRUE(Preset("scnet").entries[0].model_overrides.empty());

  const ProviderPreset rec = Preset("opencode-go-recommended");
  ASSERT_EQ(rec.entries.size(), 3u);
  const std::vector<std::string> names = {"opencode-go", "opencode-go-anthropic", "opencode-go-responses"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rec.entries[i].name, names[i]);
    // The stamp names the preset the entry came from, not the entry, so the three bundle entries
    // share one preset_id.
    EXPECT_EQ(rec.entries[i].preset_id, "opencode-go-recommended");
    EXPECT_EQ(rec.entries[i].max_output_tokens, 32768);
  }

  // The table itself keeps what the copies lose.
  for (const ProviderPreset& p : builtinProviderPresets()) {
    if (p.id == "stepfun") {
      EXPECT_EQ(p.entries[0].default_effort, "medium");
    }
    if (p.id == "kimi-cn") {
      EXPECT_EQ(p.entries[0].reasoning_protocol, "none");
    }
  }
}

TEST(PresetsTest, CopiesShareNothing) {
  ProviderPreset a = Preset("minimax-cn-api");
  // Fetched before a is changed. Checking b shows that two copies are independent, and the fresh
  // lookup further down shows that the table behind them is untouched too.
  const ProviderPreset b = Preset("minimax-cn-api");
  ASSERT_EQ(a.entries[0].extra_body.at("reasoning_split").str(), "true");
  // Replaces the value with nested JSON, so sharing at any depth of the extra body would show up
  // in b.
  a.entries[0].extra_body["reasoning_split"] = json::RawMessage(R"({"nested":[1,2]})");
  a.entries[0].models.push_back("x");
  a.entries[0].headers["X"] = "y";
  EXPECT_EQ(b.entries[0].extra_body.at("reasoning_split").str(), "true");
  EXPECT_EQ(Preset("minimax-cn-api").entries[0].models.size(), 3u);

  ProviderEntry e;
  // The price is held by shared_ptr, so a plain copy of the entry would point at the same cell and
  // the change below would reach e.
  e.price = std::make_shared<provider::Pricing>(provider::Pricing{1, 2, 3, "$"});
  ProviderEntry c = cloneProviderEntry(e);
  c.price->input = 9;
  EXPECT_EQ(e.price->input, 2);
}

TEST(PresetsTest, PriceBuilders) {
  // Three ids go in and two rows come out: the unknown one gets no row. The one with a leading
  // space is matched after trimming but stored under the untrimmed key, so callers can look it up
  // by the string they passed.
  const auto mimo = mimoDomesticPrices({" mimo-v2-pro", "unknown", "mimo-v2.6-flash"});
  ASSERT_EQ(mimo.size(), 2u);
  EXPECT_EQ(mimo.at(" mimo-v2-pro"), (provider::Pricing{0.025, 3.0, 6.0, "¥"}));
  EXPECT_EQ(mimo.at("mimo-v2.6-flash"), (provider::Pricing{0.02, 1.0, 2.0, "¥"}));
  EXPECT_EQ(longCat20Prices({"LongCat-2.0"}).at("LongCat-2.0"), (provider::Pricing{0.04, 2.0, 8.0, "¥"}));
  EXPECT_EQ(Preset("mimo-api").entries[0].prices.size(), 4u);
}

TEST(PresetsTest, GatewayOverrideTables) {
  struct Cap {
    int64_t in, out;
  };
  // Both sides of the limit and the odd inputs: 32767 passes unchanged, 32768 and 65536 give
  // 32768, and 0 or a negative number, meaning no usable limit, also gives 32768.
  for (Cap c : {Cap{65536, 32768}, Cap{16000, 16000}, Cap{0, 32768}, Cap{-5, 32768}, Cap{32767, 32767},
                Cap{32768, 32768}, Cap{1, 1}}) {
    EXPECT_EQ(openCodeGoRecommendedOutputCap(c.in), c.out) << c.in;
  }

  {
    // Published gateway models with large and small output limits.
    provider::ModelCatalog catalog;
    for (auto [id, out] : {std::pair<const char*, int64_t>{"big-out", 65536}, {"small-out", 16000}, {"no-out", 0}}) {
      provider::CatalogModel m;
      m.id = id;
      m.api = "openai-completions";
      // Gives the made-up models the gateway's chat address, so they belong to the chat route
      // whose overrides are built below.
      m.base_url = provider::routeURL("chat");
      m.context_window = 200000;
      m.max_output_tokens = out;
      catalog["opencode-go"].push_back(m);
    }
    // The surrounding block bounds this object's lifetime, keeping the made-up models away from
    // the checks that follow it.
    provider::ScopedModelCatalogForTesting scoped(catalog);
    const ModelOverrideMap capped = openCodeGoRecommendedChatOverrides();
    EXPECT_EQ(capped.at("big-out").max_output_tokens, 32768);
    EXPECT_EQ(capped.at("small-out").max_output_tokens, 16000);
    // A published limit of 0 becomes the full cap and is not carried over as 0.
    EXPECT_EQ(capped.at("no-out").max_output_tokens, 32768);
    EXPECT_EQ(capped.at("big-out").context_window, 200000);
  }

  const ModelOverrideMap rec_chat = openCodeGoRecommendedChatOverrides();
  EXPECT_EQ(rec_chat.at("kimi-k3").context_window, 1048576);
  EXPECT_EQ(rec_chat.at("kimi-k3").default_effort, "max");
  EXPECT_EQ(rec_chat.at("glm-5.3").default_effort, "low");
  for (const auto& [model, o] : rec_chat) {
    // Checks the output limit just for rows whose model is in the gateway's chat model table;
    // other rows are passed over.
    if (provider::OpenCodeGoChatModels().count(model)) {
      EXPECT_GT(o.max_output_tokens, 0) << model;
      EXPECT_LE(o.max_output_tokens, 32768) << model;
    }
  }

  // Built in two steps: the base rows carry the reasoning settings, and the outer call adds the
  // context limits to them.
  const ModelOverrideMap chat = withOpenCodeGoChatContextOverrides(openCodeGoChatBaseOverrides());
  EXPECT_EQ(chat.at("deepseek-v4-flash").supported_efforts,
            (std::vector<std::string>{"disabled", "low", "high", "max"}));
  EXPECT_EQ(chat.at("deepseek-v4-flash").reasoning_protocol, "deepseek");
  EXPECT_EQ(chat.at("kimi-k3").supported_efforts, (std::vector<std::string>{"high", "max"}));
  // A base row the limit table lacks keeps its row without a context window.
  ModelOverrideMap extra;
  extra["retired-model"].default_effort = "high";
  EXPECT_EQ(withOpenCodeGoChatContextOverrides(extra).at("retired-model").context_window, 0);

  const ModelOverrideMap responses = openCodeGoResponsesContextOverrides();
  EXPECT_EQ(responses.at("grok-4.5").context_window, 500000);
  // Dereferences an optional, so this relies on the row having an effort list.
  EXPECT_EQ(responses.at("gpt-5.6-luna").supported_efforts->size(), 6u);

  const ModelOverrideMap rec_resp = openCodeGoRecommendedResponsesOverrides();
  for (const char* m : {"grok-4.5", "gpt-5.6-luna", "muse-spark-1.2-contributor"}) {
    EXPECT_EQ(rec_resp.at(m).default_effort, "low") << m;
    EXPECT_TRUE(rec_resp.at(m).reasoning_protocol.empty()) << m;
  }
  for (const auto& [model, o] : openCodeGoRecommendedAnthropicOverrides()) {
    EXPECT_FALSE(o.supported_efforts.has_value()) << model;
  }

  const ModelOverrideMap tr = tokenRhythmModelOverrides();
  EXPECT_EQ(tr.size(), 13u);
  EXPECT_EQ(tr.at("glm-5.1").context_window, 200000);
  EXPECT_EQ(tr.at("deepseek-v4-pro").supported_efforts, (std::vector<std::string>{"disabled", "high", "max"}));
}

TEST(CatalogTest, PresetCatalogs) {
  const ProviderCatalog gemini = CatalogForProviderPreset(Preset("gemini"));
  EXPECT_EQ(gemini.brand_id, "gemini");
  EXPECT_EQ(gemini.brand_label, "Google Gemini");
  EXPECT_EQ(gemini.region, "global");
  EXPECT_EQ(gemini.product, "api");
  EXPECT_EQ(gemini.format, "openai");
  EXPECT_EQ(gemini.base_url, Preset("gemini").entries[0].base_url);
  // ASSERT, because begin() is dereferenced next and an empty map has no first element.
  ASSERT_EQ(gemini.protocols.size(), 1u);
  EXPECT_EQ(gemini.protocols.begin()->first, "openai");

  const ProviderCatalog rec = CatalogForProviderPreset(Preset("opencode-go-recommended"));
  EXPECT_EQ(rec.format, "bundle");
  // A bundle has no single address of its own, so base_url stays empty and the addresses are found
  // in protocols.
  EXPECT_EQ(rec.base_url, "");
  EXPECT_EQ(rec.brand_id, "opencode");
  EXPECT_EQ(rec.product, "go");
  EXPECT_EQ(rec.protocols.size(), 3u);

  const ProviderCatalog ollama = CatalogForProviderPreset(Preset("ollama-local"));
  EXPECT_EQ(ollama.region, "local");
  EXPECT_EQ(ollama.protocols.size(), 3u);
  EXPECT_TRUE(ollama.protocols.at("anthropic").auth_header);
  EXPECT_EQ(ollama.protocols.at("responses").responses_mode, "stateless");

  const ProviderCatalog ds = CatalogForProviderPreset(Preset("deepseek-chat"));
  // Check dates are kept for each protocol, so two endpoints of one vendor may differ.
  EXPECT_EQ(ds.protocols.at("anthropic").checked_on, "2026-09-08");
  EXPECT_EQ(ds.protocols.at("openai").checked_on, "2026-09-07");
  EXPECT_EQ(CatalogForProviderPreset(Preset("zidavi")).protocols.at("openai").checked_on, "2026-11-02");

  // A preset with no entries and an id outside the tables shows the fallbacks: brand id and label
  // come from the preset, region is "global", product is "api" and format is "bundle". With no
  // endpoints, the protocols key is missing from the JSON altogether.
  ProviderPreset stray;
  stray.id = "stray";
  stray.label = "Stray";
  const std::string text = ProviderCatalogJSON(CatalogForProviderPreset(stray));
  EXPECT_EQ(
      text,
      R"({"brandId":"stray","brandLabel":"Stray","region":"global","product":"api","format":"bundle","baseUrl":""})");
  // Matches a fragment that stops before the source value, which pins the key order without tying
  // the test to a documentation address.
  EXPECT_NE(ProviderCatalogJSON(ollama).find(R"("anthropic":{"baseUrl":"http://localhost:11434","source":)"),
            std::string::npos);
}

TEST(CatalogTest, EndpointTableCoversEveryPresetKey) {
  const ProviderEndpointTable table = ProviderEndpoints();
  EXPECT_EQ(table.size(), 52u);
  std::set<std::string> keys;
  for (const ProviderPreset& p : builtinProviderPresets()) {
    ProviderCatalog c = CatalogForProviderPreset(p);
    // Rebuilds the endpoint table's key from the catalog fields. Several presets can share one
    // key: 79 presets yield 52 keys.
    keys.insert(c.brand_id + "|" + c.region + "|" + c.product);
  }
  EXPECT_EQ(keys.size(), 52u);
  for (const auto& [key, protocols] : table) {
    // With both sets holding 52 keys, finding each table key among the preset keys proves the sets
    // equal, so no vendor row is unused and no preset lacks one.
    EXPECT_TRUE(keys.count(key)) << key;
    for (const auto& [name, ep] : protocols) {
      EXPECT_TRUE(name == "openai" || name == "anthropic" || name == "responses") << key;
      Result<url::URL> u = url::Parse(ep.base_url);
      ASSERT_TRUE(u.ok()) << ep.base_url;
      EXPECT_FALSE(u->host.empty()) << ep.base_url;
      EXPECT_TRUE(HasPrefix(ep.source, "https://")) << key;
      // Ten characters is the length of a YYYY-MM-DD date.
      EXPECT_EQ(ep.checked_on.size(), 10u) << key;
    }
  }
  // Every single-entry preset's own base URL is its vendor's endpoint for
  // its kind; the vendor table lists no responses endpoint for StepFun's API.
  std::vector<std::string> unlisted;
  for (const ProviderPreset& p : builtinProviderPresets()) {
    // The bundle is skipped because it has three entries and so no single kind or address to
    // compare.
    if (p.entries.size() != 1) continue;
    ProviderCatalog c = CatalogForProviderPreset(p);
    // The entry's kind doubles as the protocol name used as key in the catalog.
    auto it = c.protocols.find(p.entries[0].kind);
    // Gaps are collected and compared as a whole list at the end, so the test fails both when a
    // new gap appears and when the known one is filled.
    if (it == c.protocols.end()) {
      unlisted.push_back(p.id);
      continue;
    }
    // Presets that share a vendor key and a kind are compared with the same endpoint, so they must
    // agree on one base address.
    EXPECT_EQ(it->second.base_url, p.entries[0].base_url) << p.id;
  }
  EXPECT_EQ(unlisted, std::vector<std::string>{"stepfun-responses"});
}

}  // namespace
}  // namespace tw::config
