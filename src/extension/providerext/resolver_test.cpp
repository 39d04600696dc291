/*
 * Checks the resolver against in-process fakes: how New refuses conflicting refs, how Catalog
 * merges, shares and caches rows, and how Resolve picks a plug-in's declaration. Each test scripts
 * a FakeClient and passes it in through a ClientsFunc, with a StaticResolver as the base where one
 * is needed. The handshake's providers feed the conflict check and Resolve, while the separate
 * catalog list feeds Catalog, so a test can make the two differ on purpose. No stream is opened
 * here.
 */
#include "extension/providerext/resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "extension/contrib/slots.h"
#include "extension/protocol/errors.h"
#include "extension/providerext/fake_client_test_util.h"
#include "provider/stream_interrupt.h"
#include "testing/wait.h"

namespace tw::extension::providerext {
namespace {

using testutil::Declared;
using testutil::FakeClient;

// Fills only the catalog rows. A test that also resolves a ref through the base has to add it to
// `providers` itself.
std::shared_ptr<provider::StaticResolver> baseServing(std::vector<std::string> refs) {
  auto base = std::make_shared<provider::StaticResolver>();
  for (std::string& ref : refs) base->descriptors.push_back(provider::Descriptor{.ref = std::move(ref)});
  return base;
}

// The lambda holds its own copy of the list, so the fakes live as long as the resolver that keeps
// the function, and every call hands out the same clients in the same order.
ClientsFunc listOf(std::vector<std::shared_ptr<FakeClient>> clients) {
  return [clients] { return std::vector<std::shared_ptr<ProviderClient>>(clients.begin(), clients.end()); };
}

// Keeps the order of the rows, so the comparisons below check the base-first order as well as the
// contents.
std::vector<std::string> refsOf(const std::vector<provider::Descriptor>& rows) {
  std::vector<std::string> out;
  for (const provider::Descriptor& d : rows) out.push_back(d.ref);
  return out;
}

contrib::ContributionSource pluginSource(std::string plugin) {
  contrib::ContributionSource s;
  s.plugin_id = std::move(plugin);
  s.scope = "plugin";
  return s;
}

TEST(ProviderResolver, NewRequiresAnOwner) {
  // A null base and a null client list are both accepted, which leaves the missing owner as the
  // only cause of the failure.
  Result<std::shared_ptr<Resolver>> r = New(nullptr, nullptr, {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "provider resolver requires a runtime owner");
}

TEST(ProviderResolver, UnclaimedRefTheBaseServesIsAConflict) {
  auto acme = std::make_shared<FakeClient>("acme");
  acme->handshake.providers = {Declared("plugin/acme/llm/chat"), Declared("plugin/acme/other")};
  auto zeta = std::make_shared<FakeClient>("zeta");
  // The padded ref must be matched and reported without its spaces. zeta's second declaration lies
  // in acme's namespace and must not add a third conflict.
  zeta->handshake.providers = {Declared(" plugin/zeta/x/y "), Declared("plugin/acme/llm/chat")};
  auto base = baseServing({"plugin/acme/llm/chat", "plugin/zeta/x/y"});
  Result<std::shared_ptr<Resolver>> r = New(base, listOf({acme, zeta}), {}, NewRuntimeOwner());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "extension provider conflict: plugin \"acme\" declares provider ref \"plugin/acme/llm/chat\" that the "
            "host provider catalog already serves; declare \"provider:plugin/acme/llm/chat\" in the plugin "
            "manifest's runtime.replaces to override it; plugin \"zeta\" declares provider ref \"plugin/zeta/x/y\" "
            "that the host provider catalog already serves; declare \"provider:plugin/zeta/x/y\" in the plugin "
            "manifest's runtime.replaces to override it");
  // The typed error has to survive the conversion to Error, so that a caller can read the
  // conflicts without parsing the message.
  const ConflictError* ce = As<ConflictError>(r.error());
  ASSERT_NE(ce, nullptr);
  ASSERT_EQ(ce->conflicts.size(), 2u);
  EXPECT_EQ(ce->conflicts[0].slot, "provider:plugin/acme/llm/chat");

  // A claim by another plug-in is still a conflict; acme's own claim
  // replaces the base row.
  std::map<contrib::Slot, contrib::ContributionSource> claims = {
      {"provider:plugin/acme/llm/chat", pluginSource("zeta")}};
  EXPECT_FALSE(New(base, listOf({acme}), claims, NewRuntimeOwner()).ok());
  claims["provider:plugin/acme/llm/chat"] = pluginSource("acme");
  acme->catalog = {Declared("plugin/acme/other"), Declared("plugin/other/x")};
  Result<std::shared_ptr<Resolver>> ok = New(base, listOf({acme}), claims, NewRuntimeOwner());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The replaced base row is gone, the sidecar's row outside its namespace
  // skipped; the replaced ref, though in no row, is served from the
  // handshake's declaration.
  EXPECT_EQ(refsOf((*ok)->Catalog()), (std::vector<std::string>{"plugin/zeta/x/y", "plugin/acme/other"}));
  Result<std::shared_ptr<provider::Provider>> p = (*ok)->Resolve({"plugin/acme/llm/chat"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(dynamic_cast<Provider*>(p->get())->Ref(), "plugin/acme/llm/chat");
}

TEST(ProviderResolver, ConcurrentCatalogsShareOneRequest) {
  auto acme = std::make_shared<FakeClient>("acme");
  acme->catalog = {Declared("plugin/acme/llm/chat")};
  // Keeps the first catalog request inside the fake until catalog_release, which gives the second
  // thread time to meet it in flight.
  acme->hold_catalog = true;
  std::atomic<int> listed{0};
  ClientsFunc clients = [&] {
    listed.fetch_add(1);
    return std::vector<std::shared_ptr<ProviderClient>>{acme};
  };
  auto r = *New(baseServing({"default/chat"}), clients, {}, NewRuntimeOwner());
  // Listings made while New looked for conflicts must not count: from here on, 2 means that each
  // thread has listed the clients once.
  listed = 0;
  std::vector<std::string> first, second;
  std::thread a([&] { first = refsOf(r->Catalog()); });
  // Makes sure that the held request is a's before b starts.
  acme->catalog_entered.Wait();
  std::thread b([&] { second = refsOf(r->Catalog()); });
  // b has listed the clients while a's request is held: it finds that
  // request in flight and waits for it.
  ASSERT_TRUE(testing::Eventually([&] { return listed.load() == 2; }));
  // Should b have listed the clients but not yet joined the request, it takes the freshly cached
  // rows instead, so the count below is 1 either way.
  acme->catalog_release.Notify();
  a.join();
  b.join();
  const std::vector<std::string> want = {"default/chat", "plugin/acme/llm/chat"};
  EXPECT_EQ(first, want);
  EXPECT_EQ(second, want);
  EXPECT_EQ(refsOf(r->Catalog()), want);
  // Three Catalog calls and one request: the third call was answered from the cache.
  EXPECT_EQ(acme->catalog_calls.load(), 1);
}

TEST(ProviderResolver, FailedOrCrashedCatalogIsAskedAgain) {
  auto acme = std::make_shared<FakeClient>("acme");
  acme->catalog = {Declared("plugin/acme/llm/chat")};
  acme->catalog_error = Error::New("boom");
  auto r = *New(nullptr, listOf({acme}), {}, NewRuntimeOwner());
  EXPECT_TRUE(r->Catalog().empty());
  {
    // The fake's mutex is held while the scripted error is replaced; an empty Error lets the next
    // request succeed.
    std::lock_guard l(acme->mu);
    acme->catalog_error = Error();
  }
  acme->crash_during_catalog = true;
  EXPECT_TRUE(r->Catalog().empty());  // crashed while asked: nothing, nothing cached
  acme->crash_during_catalog = false;
  // The scripted crash leaves the client marked as crashed, and a crashed client is left out of
  // the catalog, so this flag needs clearing too.
  acme->crashed = false;
  EXPECT_EQ(refsOf(r->Catalog()), std::vector<std::string>{"plugin/acme/llm/chat"});
  EXPECT_EQ(refsOf(r->Catalog()), std::vector<std::string>{"plugin/acme/llm/chat"});
  // One request each for the failure, the crash and the first good answer; the fourth Catalog call
  // used the cache.
  EXPECT_EQ(acme->catalog_calls.load(), 3);
}

TEST(ProviderResolver, ResolveFindsTheDeclaringPlugin) {
  auto acme = std::make_shared<FakeClient>("acme");
  protocol::ProviderDescriptor fast = Declared("plugin/acme/llm/fast", "fast-1");
  fast.efforts = {"low", "high"};
  fast.default_effort = "low";
  // The order matters: `fast` stands before the exact "plugin/acme/llm", and its ref begins with
  // that text and a slash, so the search meets it first.
  acme->handshake.providers = {fast, Declared("plugin/acme/llm"), Declared("plugin/acme/x/y")};
  auto base = baseServing({"plugin/ghost/llm/chat", "default/chat"});
  // An entry with a null provider is enough for the base to resolve the ref, which the last
  // expectation relies on.
  base->providers["default/chat"] = nullptr;
  auto r = *New(base, listOf({acme}), {}, NewRuntimeOwner());

  // An earlier prefix match wins over a later exact one.
  Result<std::shared_ptr<provider::Provider>> p = r->Resolve({" plugin/acme/llm "});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto* ep = dynamic_cast<Provider*>(p->get());
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->Ref(), "plugin/acme/llm/fast");
  // The selection names no effort, so the declared default applies.
  EXPECT_EQ(ep->Effort(), "low");
  EXPECT_EQ(ep->Name(), "plugin");
  EXPECT_EQ(ep->ModelInfo().id, "fast-1");
  EXPECT_TRUE(provider::SupportsTools(ep));
  // The parts are separated by NUL bytes. The length is passed explicitly, less the literal's own
  // terminator, because a string built from the bare pointer would end after "extension-sidecar".
  static constexpr char kIdentity[] = "extension-sidecar\0acme\0plugin/acme/llm/fast\0fast-1\0low";
  EXPECT_EQ(ep->MissingToolCallReasoningWarningIdentity(), std::string(kIdentity, sizeof kIdentity - 1));

  struct Case {
    std::string ref;
    std::optional<std::string> effort;
    std::string error;
  };
  // The base lists the ghost ref, yet the expected error is that its plug-in is not running: an
  // owned ref does not fall back to the base. "plugin/acme" has nothing after the id, hence no
  // owner, and gets the base's own error.
  const std::vector<Case> cases = {
      {"  ", std::nullopt, "provider selection ref is required"},
      {"plugin/ghost/llm/chat", std::nullopt,
       "unknown provider ref \"plugin/ghost/llm/chat\": extension plugin \"ghost\" is not running"},
      {"plugin/acme/nope", std::nullopt,
       "unknown provider ref \"plugin/acme/nope\": extension plugin \"acme\" does not declare it"},
      {"plugin/acme/llm/fast", "max",
       "UNSUPPORTED_REASONING_EFFORT: model \"fast-1\" does not support \"max\" (supported: [low high])"},
      {"plugin/acme", std::nullopt, "unknown provider ref \"plugin/acme\""},  // to the base
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<provider::Provider>> got = r->Resolve({c.ref, c.effort});
    ASSERT_FALSE(got.ok()) << c.ref;
    EXPECT_EQ(got.error().Message(), c.error) << c.ref;
  }
  EXPECT_TRUE(r->Resolve({"default/chat"}).ok());
}

}  // namespace
}  // namespace tw::extension::providerext
