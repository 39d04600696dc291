/*
 * Exercises the path from a model reference to an entry and on to a provider, with endpoints on
 * the loopback address only. The local resolver tests build entries with the helper functions
 * below, wrap them in a configuration and ask a resolver for its catalog or for a provider, which
 * in one test streams from a scripted HTTP server. Construction is checked through a provider kind
 * registered here that records its settings and then fails. The lookup tests fill a StaticResolver
 * by hand, so catalog order and absent fields are under the test's control.
 */
#include "boot/model_provider.h"

#include <gtest/gtest.h>

#include <any>

#include "base/json.h"
#include "boot/boot.h"
#include "config/capability.h"
#include "config/config.h"
#include "provider/openai/client.h"
#include "provider/provider.h"
#include "provider/reasoning.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

// The first model listed becomes the entry's selected model, so {"m", "n"} selects "m". An empty
// list leaves the model empty as well, which the one-row case of the catalog test depends on.
config::ProviderEntry openai(std::string name, std::string base_url, std::vector<std::string> models) {
  config::ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = std::move(base_url);
  e.models = std::move(models);
  if (!e.models.empty()) e.model = e.models.front();
  return e;
}

// Entries given in a braced list are copied into the configuration, so changing a local entry
// afterwards does not reach a resolver built earlier.
std::shared_ptr<const config::Config> configOf(std::vector<config::ProviderEntry> providers) {
  auto cfg = std::make_shared<config::Config>();
  cfg->providers = std::move(providers);
  return cfg;
}

TEST(ModelProviderTest, TheCatalogListsEveryConfiguredModel) {
  tw::testing::TempHome home;
  config::ProviderEntry bare = openai("bare", "http://127.0.0.1:9/v1", {});
  config::ProviderEntry two = openai("two", "http://127.0.0.1:9/v1", {"m", "n"});
  // Both settings sit on the provider and are expected back on the row of its model "m".
  two.supported_efforts = {"low", "high"};
  two.context_window = 64000;
  auto resolver = NewLocalProviderResolver(configOf({bare, two}), {});
  const std::vector<provider::Descriptor> rows = resolver->Catalog();
  // One row for "bare" and two for "two". The assertion stops the test before rows[2] is read from
  // a shorter list.
  ASSERT_EQ(rows.size(), 3u);
  // A provider with neither models nor model: one row, its bare name.
  EXPECT_EQ(rows[0].ref, "bare");
  EXPECT_EQ(rows[0].display_name, "bare");
  EXPECT_EQ(rows[1].ref, "two/m");
  EXPECT_EQ(rows[2].ref, "two/n");
  EXPECT_EQ(rows[1].model, "m");
  EXPECT_EQ(rows[1].context_window, 64000);
  EXPECT_TRUE(rows[1].tools);
  EXPECT_TRUE(rows[1].reasoning);
  EXPECT_EQ(rows[1].efforts, (std::vector<std::string>{"low", "high"}));
  // A missing resolver configuration has no rows and resolves nothing.
  LocalProviderResolver empty(nullptr, {}, nullptr);
  // Without a configuration the catalog is merely empty, since it has no way to return an error;
  // the failure appears only in Resolve.
  EXPECT_TRUE(empty.Catalog().empty());
  Result<std::shared_ptr<provider::Provider>> none = empty.Resolve({"two/m", std::nullopt});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "local provider resolver is not configured");
}

TEST(ModelProviderTest, ResolveBuildsAWorkingProviderForTheReference) {
  // Resolve constructs by the entry's kind, so the "openai" adapter is registered before the
  // resolver is used.
  provider::openai::RegisterAdapter();
  tw::testing::TempHome home;
  tw::testing::ScriptedServer server;
  server.Enqueue(tw::testing::StreamResponse(
      tw::testing::Sse({R"({"choices":[{"delta":{"content":"OK"},"finish_reason":"stop"}]})", "[DONE]"})));
  config::ProviderEntry acme = openai("acme", server.url() + "/v1", {"m", "n"});
  acme.supported_efforts = {"low", "high"};
  auto resolver = NewLocalProviderResolver(configOf({acme}), {});

  // The blanks around the reference are ignored. It names "n" while the entry itself selects "m",
  // so the request body checked below shows that the reference decides the model.
  Result<std::shared_ptr<provider::Provider>> p = resolver->Resolve({"  acme/n ", std::nullopt});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  provider::Request request;
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.content = "hello";
  request.messages = provider::MessageList({std::move(m)});
  Result<provider::ChunkStream> stream = (*p)->Stream(Background(), request);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::string text;
  // A failed receive and an error chunk end the loop just as a done chunk does, so a broken stream
  // shows up as wrong text and does not keep the test looping.
  for (;;) {
    Result<provider::Chunk> c = stream->Receive(Background());
    if (!c.ok() || c->type == provider::ChunkDone || c->type == provider::ChunkError) break;
    if (c->type == provider::ChunkText) text += c->text;
  }
  EXPECT_EQ(text, "OK");
  ASSERT_EQ(server.request_count(), 1u);
  Result<json::Value> body = json::Value::Parse(server.requests()[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Find("model")->AsString(), "n");

  // The texts of what cannot be resolved.
  Result<std::shared_ptr<provider::Provider>> blank = resolver->Resolve({"  ", std::nullopt});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "provider selection ref is required");
  Result<std::shared_ptr<provider::Provider>> unknown = resolver->Resolve({"other/x", std::nullopt});
  ASSERT_FALSE(unknown.ok());
  // The message check below is exact, so this one separately proves that kErrUnknownModel stays
  // wrapped inside the error, where callers can test for it.
  EXPECT_TRUE(Is(unknown.error(), kErrUnknownModel));
  EXPECT_EQ(unknown.error().Message(), "unknown model \"other/x\"");
  // An effort the model rejects fails before any provider is built.
  Result<std::shared_ptr<provider::Provider>> rejected = resolver->Resolve({"acme/m", std::string("max")});
  ASSERT_FALSE(rejected.ok());
  // Still the single request of the stream above: the rejected effort sent nothing.
  EXPECT_EQ(server.request_count(), 1u);
  // An empty effort clears the configured one.
  acme.effort = "max";
  // A second resolver is needed because the first holds a copy of the entry made before the
  // change. With nullopt the entry's own "max" applies and is refused, as only "low" and "high"
  // are supported; an empty string counts as a given effort and replaces it.
  auto cleared = NewLocalProviderResolver(configOf({acme}), {});
  EXPECT_FALSE(cleared->Resolve({"acme/m", std::nullopt}).ok());
  EXPECT_TRUE(cleared->Resolve({"acme/m", std::string()}).ok());
}

// The adapter settings a construction hands the registry, caught by a kind
// of this test's own.
struct capturedConfig {
  // Overwritten by each construction, so it holds the settings of the latest one.
  provider::Config config;
};

TEST(ModelProviderTest, ConstructionHandsTheAdapterItsSettings) {
  tw::testing::TempHome home;
  auto seen = std::make_shared<capturedConfig>();
  // The factory shares ownership of the capture, because the registry keeps the factory beyond
  // this statement. It copies the settings and then returns an error, so no provider ever exists
  // and the callers below discard their results.
  provider::Register("tw-test-capture",
                     [seen](const provider::Config& c) -> Result<std::shared_ptr<provider::Provider>> {
                       seen->config = c;
                       return Error::New("captured");
                     });
  config::ProviderEntry e = openai("cap", "http://127.0.0.1:9/v1", {"m"});
  e.kind = "tw-test-capture";
  e.api_key_env = "TW_CAPTURE_KEY";
  e.max_output_tokens = 2048;
  e.vision_detail = "low";
  (void)NewProviderWithProxy(e, {});
  // A reference and not a copy: after the second construction below it shows the new settings.
  const provider::Config& c = seen->config;
  EXPECT_EQ(c.name, "cap");
  EXPECT_EQ(c.model, "m");
  // The exact count makes the test fail when a setting is added or dropped, even one that no check
  // here looks up by name.
  EXPECT_EQ(c.extra.size(), 19u);
  ASSERT_NE(c.Extra<std::string>("api_key_env"), nullptr);
  EXPECT_EQ(*c.Extra<std::string>("api_key_env"), "TW_CAPTURE_KEY");
  ASSERT_NE(c.Extra<int64_t>("max_output_tokens"), nullptr);
  EXPECT_EQ(*c.Extra<int64_t>("max_output_tokens"), 2048);
  ASSERT_NE(c.Extra<bool>("client_web_search"), nullptr);
  EXPECT_TRUE(*c.Extra<bool>("client_web_search"));
  EXPECT_FALSE(*c.Extra<bool>("reject_redirects"));
  EXPECT_NE(c.Extra<netclient::ProxySpec>("proxy_spec"), nullptr);
  // No model information was passed in, so this was filled in from the entry's capability.
  EXPECT_TRUE(c.model_info.has_value());

  // The web search tool's own provider: no client search, no redirects.
  (void)newProviderWithSearchMode(e, std::nullopt, false, {});
  EXPECT_FALSE(*seen->config.Extra<bool>("client_web_search"));
  EXPECT_TRUE(*seen->config.Extra<bool>("reject_redirects"));
  // The registry is shared by the whole process, so the kind is removed to keep it out of other
  // tests.
  provider::UnregisterForTesting("tw-test-capture");
}

TEST(ModelProviderTest, ARequestURLThatDoesNotFitTheKindFailsConstruction) {
  tw::testing::TempHome home;
  config::ProviderEntry e = openai("acme", "http://127.0.0.1:9/v1", {"m"});
  e.kind = "openai";
  // The base URL suits the kind; only this path belongs to another protocol. The check runs before
  // anything is built, which is why no adapter is registered here.
  e.request_url = "http://127.0.0.1:9/v1/messages";
  Result<std::shared_ptr<provider::Provider>> p = NewProviderWithProxy(e, {});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("does not match protocol"), std::string::npos) << p.error().Message();
}

TEST(ModelProviderTest, SyntheticEntriesFromTheResolversCatalog) {
  // Two rows share the model name "shared" to test precedence, "plugin/x/m" has neither window nor
  // price, and "plugin/y/p" has no model of its own.
  provider::StaticResolver r;
  provider::Descriptor first;
  first.ref = "a/shared";
  first.model = "shared";
  first.display_name = "a";
  provider::Descriptor second;
  second.ref = "b/shared";
  second.model = "shared";
  provider::Descriptor sidecar;
  sidecar.ref = "plugin/x/m";
  sidecar.model = "m";
  sidecar.efforts = {"low"};
  sidecar.input_modalities = {"text", "image"};
  provider::Descriptor priced;
  priced.ref = "plugin/y/p";
  priced.context_window = 32000;
  priced.input_per_million = 1.5;
  priced.pricing_currency = "USD";
  r.descriptors = {first, second, sidecar, priced};

  // A bare model name matches the first provider that lists it.
  config::ProviderEntry e = syntheticEntryFromResolver(&r, " shared ");
  EXPECT_EQ(e.name, "a");
  EXPECT_EQ(e.model, "shared");
  // "plugin/<id>" alone matches the first row under it.
  e = syntheticEntryFromResolver(&r, "plugin/x");
  EXPECT_EQ(e.name, "plugin");
  // The reference is cut at its first "/", so "plugin/x/m" gives the name "plugin" and the model
  // "x/m", not the "m" in the row's model field.
  EXPECT_EQ(e.model, "x/m");
  // The row states no context window, so the entry gets this default; "plugin/y/p" below keeps its
  // own 32000.
  EXPECT_EQ(e.context_window, 128000);
  EXPECT_EQ(e.supported_efforts, (std::vector<std::string>{"low"}));
  // Set because the row's input modalities include "image".
  EXPECT_EQ(e.vision_override, std::optional<bool>(true));
  EXPECT_EQ(e.price, nullptr);
  e = syntheticEntryFromResolver(&r, "plugin/y/p");
  EXPECT_EQ(e.context_window, 32000);
  ASSERT_NE(e.price, nullptr);
  EXPECT_EQ(e.price->input, 1.5);
  EXPECT_EQ(e.price->currency, "USD");
  // No match and no resolver give the same result, so a caller has to test the name before using
  // the entry.
  EXPECT_TRUE(syntheticEntryFromResolver(&r, "nothing").name.empty());
  EXPECT_TRUE(syntheticEntryFromResolver(nullptr, "a/shared").name.empty());

  EXPECT_EQ(extensionCatalogRefs(&r), (std::vector<std::string>{"plugin/x/m", "plugin/y/p"}));
  EXPECT_EQ(splitProviderRef(" p/m/x "), (std::pair<std::string, std::string>{"p", "m/x"}));
  EXPECT_EQ(splitProviderRef("p"), (std::pair<std::string, std::string>{"p", ""}));
}

TEST(ModelProviderTest, TheUnknownModelErrorNamesWhatIsConfigured) {
  auto cfg = configOf({openai("a", "http://127.0.0.1:9/v1", {"m"}), openai("b", "http://127.0.0.1:9/v1", {"n"})});
  provider::StaticResolver r;
  provider::Descriptor sidecar;
  sidecar.ref = "plugin/x/m";
  r.descriptors = {sidecar};
  Result<ResolvedModelEntry> missing = resolveModelEntry(&r, *cfg, "zzz");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrUnknownModel));
  // Provider names and plug-in references are joined with the same "/", so "a/b/plugin/x/m" is a
  // list of three items: "a", "b" and "plugin/x/m".
  EXPECT_NE(missing.error().Message().find("unknown model \"zzz\" (configured: a/b/plugin/x/m); note: defining"),
            std::string::npos)
      << missing.error().Message();
  EXPECT_FALSE(resolveOptionalEntry(&r, *cfg, "zzz").has_value());
  // The catalog first, then the configuration.
  Result<ResolvedModelEntry> side = resolveModelEntry(&r, *cfg, "plugin/x/m");
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(side->ref, "plugin/x/m");
  // No catalog row matches "b", so the configuration answers, and the bare name is completed with
  // the entry's model to "b/n".
  Result<ResolvedModelEntry> local = resolveModelEntry(&r, *cfg, "b");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->ref, "b/n");
  EXPECT_EQ(local->entry.kind, "openai");
}

}  // namespace
}  // namespace tw::boot
