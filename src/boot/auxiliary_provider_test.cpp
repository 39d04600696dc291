/*
 * Checks how a session obtains a provider for side requests, from configuration to the bytes sent.
 * The first test follows one request through: acquire a handle, resolve a model with its Resolver,
 * stream from a scripted HTTP server, then inspect the body that server recorded. The second feeds
 * in unusable inputs and compares exact error messages, with the server's request count showing
 * that nothing was sent. The last covers two helpers, the parsing of plug-in references and the
 * generation counter shared between threads.
 */
#include "boot/auxiliary_provider.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "provider/openai/client.h"
#include "provider/provider.h"
#include "testing/http_server.h"

namespace tw::boot {
namespace {

// The provider's own model is "m" while "m2" is only listed, so a test can tell a model chosen by
// reference from the entry's default. An empty default_model leaves the configuration without a
// fallback.
std::shared_ptr<config::Config> configFor(const tw::testing::ScriptedServer& server, std::string default_model) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  config::ProviderEntry e;
  e.name = "acme";
  e.kind = "openai";
  e.base_url = server.url() + "/v1";
  e.model = "m";
  e.models = {"m", "m2"};
  cfg->providers = {e};
  cfg->default_model = std::move(default_model);
  return cfg;
}

TEST(AuxiliaryProviderTest, AConfiguredModelIsResolvedForTheCaller) {
  provider::openai::RegisterAdapter();
  tw::testing::ScriptedServer server;
  server.Enqueue(tw::testing::StreamResponse(
      tw::testing::Sse({R"({"choices":[{"delta":{"content":"A title"},"finish_reason":"stop"}]})", "[DONE]"})));
  // No model named: the configuration's default_model.
  Result<std::shared_ptr<AuxiliaryProviderHandle>> handle =
      AcquireAuxiliaryProvider(Background(), configFor(server, "acme/m2"), "s-1", "/ws", " ");
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  ASSERT_NE((*handle)->Resolver, nullptr);
  EXPECT_GT((*handle)->Generation, 0u);
  provider::Selection selection;
  selection.ref = "acme/m2";
  Result<std::shared_ptr<provider::Provider>> prov = (*handle)->Resolver->Resolve(selection);
  ASSERT_TRUE(prov.ok()) << prov.error().Message();
  provider::Request request;
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.content = "Name this session.";
  request.messages = provider::MessageList({std::move(m)});
  Result<provider::ChunkStream> stream = (*prov)->Stream(Background(), request);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::string text;
  // A receive error ends the loop just as the done chunk does, so a broken stream shows up as a
  // text mismatch below.
  for (;;) {
    Result<provider::Chunk> c = stream->Receive(Background());
    if (!c.ok() || c->type == provider::ChunkDone) break;
    if (c->type == provider::ChunkText) text += c->text;
  }
  EXPECT_EQ(text, "A title");
  // Fatal on purpose, because the next statement indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  Result<json::Value> body = json::Value::Parse(server.requests()[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Find("model")->AsString(), "m2");
  // Nothing was started for it: closing is harmless, twice as well.
  EXPECT_FALSE((*handle)->Close());
  EXPECT_FALSE((*handle)->Close());
}

TEST(AuxiliaryProviderTest, WhatCannotBeServedFailsBeforeAnythingStarts) {
  tw::testing::ScriptedServer server;
  struct Case {
    const char* name;
    std::shared_ptr<const config::Config> cfg;
    std::string session, root, model;
    std::string error;
  };
  // Each case spoils one input. A blank session counts as missing, and " nope " is reported
  // trimmed. An empty model falls back to default_model, hence "gone/x" in the message. With three
  // segments a plug-in reference is refused outright; with four it carries the lookup's own error
  // as a suffix.
  const std::vector<Case> cases = {
      {"no configuration", nullptr, "s", "/ws", "acme/m", "auxiliary provider config is required"},
      {"no session", configFor(server, ""), " ", "/ws", "acme/m", "auxiliary provider target identity is required"},
      {"no root", configFor(server, ""), "s", "", "acme/m", "auxiliary provider target identity is required"},
      {"an unknown model", configFor(server, ""), "s", "/ws", " nope ",
       "auxiliary provider model \"nope\" is unavailable"},
      {"an unknown default", configFor(server, "gone/x"), "s", "/ws", "",
       "auxiliary provider model \"gone/x\" is unavailable"},
      {"three plug-in segments", configFor(server, ""), "s", "/ws", "plugin/acme/m",
       "auxiliary provider model \"plugin/acme/m\" is unavailable"},
      {"a plug-in not installed", configFor(server, ""), "s", "/ws", "plugin/acme/p/m",
       "auxiliary provider model \"plugin/acme/p/m\" is unavailable: unknown model \"plugin/acme/p/m\""},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<AuxiliaryProviderHandle>> handle =
        AcquireAuxiliaryProvider(Background(), c.cfg, c.session, c.root, c.model);
    ASSERT_FALSE(handle.ok()) << c.name;
    EXPECT_EQ(handle.error().Message(), c.error) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(AuxiliaryProviderTest, PluginNamesAndGenerations) {
  // Segments are trimmed and a fifth is accepted, so " plugin/ acme /p/m/x " gives "acme". The
  // prefix is case-sensitive, and fewer than four segments give an empty name.
  for (auto [ref, want] : std::vector<std::pair<std::string, std::string>>{{"plugin/acme/p/m", "acme"},
                                                                           {" plugin/ acme /p/m/x ", "acme"},
                                                                           {"plugin/acme/m", ""},
                                                                           {"Plugin/acme/p/m", ""},
                                                                           {"acme/m", ""},
                                                                           {"", ""}}) {
    EXPECT_EQ(auxiliaryProviderPluginName(ref), want) << ref;
  }
  // Generations from several tasks never repeat and only grow.
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // Every thread appends to its own vector, and the outer one is not resized meanwhile, so no
    // lock is needed.
    threads.emplace_back([&g] {
      for (int i = 0; i < 100; ++i) g.push_back(nextRuntimeGeneration());
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& g : got) {
    // Equal neighbours would pass this check; the duplicate search below catches them.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  // adjacent_find compares neighbours only, so the 400 merged values must be sorted first. Sorting
  // also puts the smallest in front for the zero check.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(all.front(), 0u);
}

}  // namespace
}  // namespace tw::boot
