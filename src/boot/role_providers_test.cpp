// What the provider of each role of a runtime sends: the model, the
// reasoning effort and the images of a turn, as a scripted server on
// 127.0.0.1 receives them. Every role's provider is built by the one
// construction of model_provider.h.

#include <gtest/gtest.h>

#include "agent/subagent_registry.h"
#include "base/json.h"
#include "boot/builtin_tools.h"
#include "boot/capability_router.h"
#include "boot/model_provider.h"
#include "boot/provider_probe.h"
#include "boot/subagent_runner.h"
#include "config/capability.h"
#include "config/config.h"
#include "provider/openai/client.h"
#include "provider/provider.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

constexpr char kPNG[] = "data:image/png;base64,iVBORw0KGgo=";

std::string answer(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + R"(},"finish_reason":"stop"}]})";
}

class RoleProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override { provider::openai::RegisterAdapter(); }

  // Two models, three efforts, the efforts set per model by the
  // configuration; the image capability of both is unknown.
  config::ProviderEntry acme() const {
    config::ProviderEntry e;
    e.name = "acme";
    e.kind = "openai";
    e.base_url = server_.url() + "/v1";
    e.models = {"m", "m2"};
    e.model = "m";
    e.supported_efforts = {"low", "medium", "high"};
    e.effort = "medium";
    return e;
  }
  std::shared_ptr<config::Config> configOf(const config::ProviderEntry& e) const {
    auto cfg = std::make_shared<config::Config>();
    cfg->providers = {e};
    cfg->default_model = "acme/m";
    return cfg;
  }
  config::ProviderEntry entryOf(const config::Config& cfg, std::string_view ref) const {
    Result<config::ProviderEntry> e = resolveModelEntry(cfg, ref);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return e.ok() ? *e : config::ProviderEntry{};
  }

  // What the server received for one user message (with an image when
  // asked) sent through the provider.
  struct Sent {
    std::string model;
    std::string effort;  // "reasoning_effort", empty when absent
    bool image = false;
  };
  Sent send(const std::shared_ptr<provider::Provider>& p, bool image = false) {
    EXPECT_TRUE(p);
    if (!p) return {};
    server_.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({answer("OK"), "[DONE]"})));
    const size_t before = server_.request_count();
    provider::Request request;
    provider::Message m;
    m.role = std::string(provider::kRoleUser);
    m.content = "look";
    if (image) m.images = {kPNG};
    request.messages = provider::MessageList({std::move(m)});
    Result<provider::ChunkStream> stream = p->Stream(Background(), request);
    EXPECT_TRUE(stream.ok()) << stream.error().Message();
    if (!stream.ok()) return {};
    for (;;) {
      Result<provider::Chunk> c = stream->Receive(Background());
      if (!c.ok() || c->type == provider::ChunkDone || c->type == provider::ChunkError) break;
    }
    const std::vector<tw::testing::RecordedRequest> requests = server_.requests();
    EXPECT_EQ(requests.size(), before + 1);
    if (requests.size() != before + 1) return {};
    Result<json::Value> body = json::Value::Parse(requests.back().body);
    EXPECT_TRUE(body.ok());
    Sent out;
    if (std::optional<json::Value> v = body->Find("model")) out.model = v->AsString();
    if (std::optional<json::Value> v = body->Find("reasoning_effort")) out.effort = v->AsString();
    out.image = requests.back().body.find("image_url") != std::string::npos;
    return out;
  }

  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
};

// The executor sends the session's effort (else its model's own) and, while
// no model is configured to describe images, a turn's images also to a
// model whose image capability is unknown; with a describer only a model
// that takes images gets them.
TEST_F(RoleProvidersTest, TheExecutorSendsTheSessionsEffortAndTheTurnsImages) {
  struct Case {
    std::string name;
    std::string effort;        // the session's override
    std::string vision_model;  // agent.vision_model
    bool takes_images;         // the model is said to take images
    std::string want_effort;
    bool want_image;
  };
  const std::vector<Case> cases = {
      {"own effort", "", "", false, "medium", true},
      {"session effort", "high", "", false, "high", true},
      {"blank session effort", "  ", "", false, "medium", true},
      {"session effort with spaces", " low ", "", false, "low", true},
      {"with a describer", "", "acme/m2", false, "medium", false},
      {"a model that takes images", "low", "acme/m2", true, "low", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ProviderEntry e = acme();
    if (c.takes_images) e.vision_override = true;
    std::shared_ptr<config::Config> cfg = configOf(e);
    cfg->agent.vision_model = c.vision_model;
    auto capabilities = config::NewModelCapabilityResolver();
    Result<std::shared_ptr<provider::Provider>> p =
        executorProvider(nullptr, *cfg, entryOf(*cfg, "acme/m"), "acme/m", c.effort, {}, capabilities.get());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    const Sent sent = send(*p, true);
    EXPECT_EQ(sent.model, "m");
    EXPECT_EQ(sent.effort, c.want_effort);
    EXPECT_EQ(sent.image, c.want_image);
  }

  // A caller's resolver builds the executor's provider itself, handed the
  // session's effort.
  std::shared_ptr<config::Config> cfg = configOf(acme());
  auto resolver = NewLocalProviderResolver(cfg, {});
  Result<std::shared_ptr<provider::Provider>> given =
      executorProvider(resolver.get(), *cfg, entryOf(*cfg, "acme/m"), "acme/m", "high", {}, nullptr);
  ASSERT_TRUE(given.ok()) << given.error().Message();
  const Sent sent = send(*given);
  EXPECT_EQ(sent.model, "m");
  EXPECT_EQ(sent.effort, "high");
}

// The planner, the guardian and the vision model run on their model's own
// settings; subagents and the capability router on the effort configured
// for them; the connection probe on the entry it tests. None of them is
// sent images its model is not said to take.
TEST_F(RoleProvidersTest, EveryOtherRoleSendsItsOwnModelAndEffort) {
  std::shared_ptr<config::Config> cfg = configOf(acme());
  cfg->agent.subagent_models["capability-router"] = "acme/m2";
  cfg->agent.subagent_efforts["capability-router"] = "low";
  auto resolver = NewLocalProviderResolver(cfg, {});
  const config::ProviderEntry executor = entryOf(*cfg, "acme/m");
  const config::ProviderEntry second = entryOf(*cfg, "acme/m2");

  // Planner and guardian: through the runtime's resolver, or built from the
  // entry without one.
  for (const provider::Resolver* r :
       {static_cast<const provider::Resolver*>(resolver.get()), static_cast<const provider::Resolver*>(nullptr)}) {
    SCOPED_TRACE(r ? "resolver" : "entry");
    Result<std::shared_ptr<provider::Provider>> p = roleProvider(r, second, {});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    const Sent sent = send(*p, true);
    EXPECT_EQ(sent.model, "m2");
    EXPECT_EQ(sent.effort, "medium");
    EXPECT_FALSE(sent.image);
  }

  // The capability router on its own model and effort.
  Result<std::shared_ptr<provider::Provider>> exec =
      executorProvider(nullptr, *cfg, executor, "acme/m", "", {}, nullptr);
  ASSERT_TRUE(exec.ok()) << exec.error().Message();
  for (const provider::Resolver* r :
       {static_cast<const provider::Resolver*>(resolver.get()), static_cast<const provider::Resolver*>(nullptr)}) {
    SCOPED_TRACE(r ? "router, resolver" : "router, entry");
    routerModel router = capabilityRouterModel(*cfg, executor, *exec, "acme/m", r, {});
    EXPECT_EQ(router.model, "acme/m2");
    const Sent sent = send(router.prov);
    EXPECT_EQ(sent.model, "m2");
    EXPECT_EQ(sent.effort, "low");
  }

  // A subagent naming a model and an effort.
  for (std::shared_ptr<provider::Resolver> r : {std::shared_ptr<provider::Resolver>(resolver), {}}) {
    SCOPED_TRACE(r ? "subagent, resolver" : "subagent, entry");
    subagentWiring w;
    w.cfg = cfg.get();
    w.entry = &executor;
    w.prov = *exec;
    w.model_ref = "acme/m";
    w.resolver = r;
    std::shared_ptr<agent::SubagentRunner> runner = newSubagentRunner(w);
    Result<agent::subSessionRuntime> child = runner->resolveSubSessionRuntime("acme/m2", "high");
    ASSERT_TRUE(child.ok()) << child.error().Message();
    const Sent sent = send(child->provider, true);
    EXPECT_EQ(sent.model, "m2");
    EXPECT_EQ(sent.effort, "high");
    EXPECT_FALSE(sent.image);
  }

  // The probe: "Reply with OK." to the entry's model at its effort.
  server_.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({answer("OK"), "[DONE]"})));
  ASSERT_FALSE(ProbeProviderConnection(Background(), "", second, {}));
  Result<json::Value> body = json::Value::Parse(server_.requests().back().body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Find("model")->AsString(), "m2");
  EXPECT_EQ(body->Find("reasoning_effort")->AsString(), "medium");
}

// An effort the model does not support never reaches the wire: the
// executor's and the probe's providers fail before any request.
TEST_F(RoleProvidersTest, AnEffortTheModelLacksIsRefusedBeforeAnyRequest) {
  std::shared_ptr<config::Config> cfg = configOf(acme());
  Result<std::shared_ptr<provider::Provider>> exec =
      executorProvider(nullptr, *cfg, entryOf(*cfg, "acme/m"), "acme/m", "max", {}, nullptr);
  EXPECT_FALSE(exec.ok());
  config::ProviderEntry e = entryOf(*cfg, "acme/m");
  e.effort = "max";
  EXPECT_TRUE(ProbeProviderConnection(Background(), "", e, {}));
  EXPECT_EQ(server_.request_count(), 0u);
}

// The web_search tool asks its serving connection for the model's own
// search, with the client's search off.
TEST_F(RoleProvidersTest, TheWebSearchToolAsksItsConnectionToSearch) {
  config::Config cfg = config::Default();
  config::ProviderEntry p;
  p.name = "finder";
  p.kind = "anthropic";
  p.base_url = server_.url();
  p.model = "s";
  p.models = {"s"};
  p.web_search = true;
  cfg.providers = {p};
  tool::Registry reg;
  AddWebSearch(reg, cfg, &cfg.providers.front(), nullptr);
  tool::ToolPtr t = reg.Get("web_search");
  ASSERT_TRUE(t);
  // A refusal that is not retried: only the request matters here.
  server_.Enqueue(
      tw::testing::JsonResponse(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"));
  (void)t->Execute(Background(), R"({"query":"kestrel nests"})");
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string raw = server_.requests().front().body;
  Result<json::Value> body = json::Value::Parse(raw);
  ASSERT_TRUE(body.ok()) << raw;
  EXPECT_EQ(body->Find("model")->AsString(), "s");
  EXPECT_NE(raw.find("web_search"), std::string::npos) << raw;
  EXPECT_NE(raw.find("kestrel nests"), std::string::npos) << raw;
}

}  // namespace
}  // namespace tw::boot
