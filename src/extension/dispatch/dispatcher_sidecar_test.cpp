// The dispatcher against real extension processes: fake sidecars started
// as plug-in runtimes, spoken to through the sidecar client.

#include <gtest/gtest.h>

#include "base/strings.h"
#include "extension/builder.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/protocol/errors.h"
#include "sidecar/client.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/wait.h"

namespace tw::extension::dispatch {
namespace {

using njson = nlohmann::json;

// The dispatcher's view of a sidecar client.
class SidecarClient : public Client {
 public:
  explicit SidecarClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  // All arguments go through unchanged, the timeout included. The dispatcher hands over a zero
  // timeout, so the limit that applies to a sidecar comes from its own runtime settings, such as
  // the 200 ms given to acme below.
  tw::Result<protocol::InterceptResult> Intercept(const Context& ctx, std::string_view point,
                                                  const json::RawMessage& payload, Duration timeout) override {
    return c_->Intercept(ctx, point, payload, timeout);
  }
  tw::Error TryNotifyEvent(std::string_view point, const json::RawMessage& payload) override {
    return c_->TryNotifyEvent(point, payload);
  }

 private:
  // Ownership is shared with the Extension that started the client, so an adapter held by a
  // dispatcher never points at a destroyed client.
  std::shared_ptr<sidecar::Client> c_;
};

// A running fake sidecar package and its client.
struct Extension {
  // Declared before client, so it is destroyed after it: the package stays in place until the
  // client has been shut down and released.
  testing::FakeSidecarPackage pkg;
  std::shared_ptr<sidecar::Client> client;

  // Only prepares the package; no process runs until Start. Settings that have no parameter here,
  // such as replaces or priority, are set by the tests through pkg.Runtime() between construction
  // and Start.
  Extension(std::string name, njson scenario, std::vector<std::string> intercepts, int64_t timeout_millis = 0)
      : pkg(std::move(name)) {
    pkg.Runtime().intercepts = std::move(intercepts);
    pkg.Runtime().timeout_millis = timeout_millis;
    pkg.Scenario(std::move(scenario));
  }
  // The client is null when Start was not called or its assertion failed, so a test that ends
  // early still cleans up.
  ~Extension() {
    if (client) client->Shutdown(Background(), {});
  }
  // Must return void because ASSERT_TRUE returns from the enclosing function. A failed start
  // therefore leaves only this method, with client still null, and the test body carries on.
  void Start() {
    sidecar::ClientOptions o;
    o.package = pkg.package;
    o.installed = pkg.installed;
    o.session.session_id = "s1";
    o.session.workspace_root = "/work/space";
    tw::Result<std::shared_ptr<sidecar::Client>> c = sidecar::StartClient(Background(), o);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }
  // The payloads of the interceptions it received at point.
  std::vector<std::string> Received(std::string_view point) const {
    std::vector<std::string> out;
    for (const std::string& f : pkg.InFrames()) {
      // The third argument turns exceptions off: a frame that is not valid JSON comes back as a
      // discarded value and is skipped.
      njson j = njson::parse(f, nullptr, false);
      if (j.is_discarded() || j.value("method", "") != "extension/intercept") continue;
      // dump() writes object keys in sorted order, whatever order they had in the frame, so
      // expected strings must list them alphabetically.
      if (j["params"].value("event", "") == point) out.push_back(j["params"]["payload"].dump());
    }
    return out;
  }
};

// Builds a scenario keyed by method and point. For tool.before the key is
// "extension/intercept:tool.before", and its value wraps the ruling in a "result" object.
njson Answer(std::string point, njson result) {
  return {{"answers", {{"extension/intercept:" + point, {{"result", std::move(result)}}}}}};
}

// The point goes into id, and plugin_id must equal the package's installed name, since that is the
// key Wiring stores clients under.
contrib::Contribution Interceptor(std::string plugin, std::string point) {
  contrib::Contribution c;
  c.kind = "interceptor";
  c.id = std::move(point);
  c.source.scope = "plugin";
  c.source.plugin_id = std::move(plugin);
  return c;
}

struct Wiring {
  std::vector<std::string> warnings;
  std::map<std::string, std::shared_ptr<Client>> clients;

  // Call this after Start. It copies the client pointer as it is now, and an adapter around a null
  // client would pass the dispatcher's null check and then be dereferenced.
  void Add(const Extension& e) { clients[e.pkg.installed.name] = std::make_shared<SidecarClient>(e.client); }
  // Both callbacks capture this, so the Wiring must outlive each dispatcher made from its options;
  // the tests declare it first for that reason.
  Options Make(std::map<std::string, std::vector<contrib::Contribution>> chain) {
    Options o;
    o.chain = std::move(chain);
    o.clients = [this](std::string_view plugin) -> std::shared_ptr<Client> {
      auto it = clients.find(std::string(plugin));
      return it == clients.end() ? nullptr : it->second;
    };
    // The text arrives as a view, so it is copied into an owned string before the callback
    // returns.
    o.warn = [this](std::string_view w) { warnings.emplace_back(w); };
    return o;
  }
};

TEST(DispatcherWithSidecars, ReplacementsPassFromOneExtensionToTheNext) {
  // The extra pair of braces around the message makes "messages" an array holding one object.
  // Without it the role and content pairs would turn "messages" itself into an object.
  Extension first(
      "first",
      Answer("context.prepare", {{"decision", "replace"},
                                 {"replacement", {{"messages", {{{"role", "user"}, {"content", "from first"}}}}}}}),
      {"context.prepare"});
  Extension second(
      "second",
      Answer("context.prepare", {{"decision", "replace"},
                                 {"replacement", {{"messages", {{{"role", "user"}, {"content", "from second"}}}}}}}),
      {"context.prepare"});
  first.Start();
  second.Start();
  Wiring s;
  s.Add(first);
  s.Add(second);
  auto d = New(s.Make(
      {{"context.prepare", {Interceptor("first", "context.prepare"), Interceptor("second", "context.prepare")}}}));
  ContextPayload start;
  start.messages.push_back(protocol::ProviderMessage{.role = "user", .content = "original"});
  // Intercept rewrites its payload argument in place, so the final content is read back from p.
  Payload p = start;
  Result r;
  // A tw::Error tests true when it holds a failure, so ASSERT_FALSE asserts success here and in
  // the tests below.
  ASSERT_FALSE(d->Intercept(Background(), kPointContextPrepare, p, r));
  EXPECT_EQ(r.applied, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(std::get<ContextPayload>(p).messages.at(0).content, "from second");
  ASSERT_EQ(second.Received("context.prepare").size(), 1u);
  // The content goes from "original" to "from first" to "from second". Seeing "from first" in the
  // second sidecar's frame proves that it was handed the rewritten payload and not the starting
  // one.
  EXPECT_TRUE(Contains(second.Received("context.prepare")[0], "from first"));
  EXPECT_TRUE(Contains(first.Received("context.prepare")[0], "original"));
}

TEST(DispatcherWithSidecars, ATimeOutSkipsAnOptionalExtensionAndFailsARequiredOne) {
  // The fake gives no answer at tool.before, so the client's 200 ms limit ends the call, and both
  // messages below quote that figure.
  Extension acme("acme", {{"silent", {"tool.before"}}}, {"tool.before"}, 200);
  Extension next("next", njson::object(), {"tool.before"});
  acme.Start();
  next.Start();
  Wiring s;
  s.Add(acme);
  s.Add(next);
  std::map<std::string, std::vector<contrib::Contribution>> chain = {
      {"tool.before", {Interceptor("acme", "tool.before"), Interceptor("next", "tool.before")}}};
  auto optional = New(s.Make(chain));
  Payload p = ToolBeforePayload{"bash", R"({"command":"ls"})"};
  Result r;
  ASSERT_FALSE(optional->Intercept(Background(), kPointToolBefore, p, r));
  EXPECT_EQ(s.warnings,
            std::vector<std::string>{"extension acme failed at tool.before; skipping this optional extension: "
                                     "extension acme did not answer tool.before within 200ms"});
  EXPECT_EQ(next.Received("tool.before").size(), 1u);

  // A second dispatcher over the same running sidecars, differing only in that acme is required.
  // The same time-out now comes back as an error instead of a warning.
  Options o = s.Make(chain);
  o.required = {"acme"};
  tw::Error err = New(std::move(o))->Intercept(Background(), kPointToolBefore, p, r);
  EXPECT_EQ(err.Message(),
            "extension acme failed at tool.before: extension acme did not answer tool.before within 200ms");
  // The protocol error must still be reachable under the dispatcher's own message, so that callers
  // can branch on the reason and need not parse text.
  const protocol::ProtocolError* cause = protocol::AsProtocolError(err);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->reason, "intercept_timeout");
  EXPECT_EQ(next.Received("tool.before").size(), 1u);  // not asked the second time
}

TEST(DispatcherWithSidecars, AnAllowOverTheHostsDenyEndsTheChain) {
  Extension acme("acme", Answer("permission.decision", {{"decision", "allow"}}), {"permission.decision"});
  // This one would answer deny, so a chain that wrongly went on would both reach it and risk
  // changing the ruling.
  Extension later("later", Answer("permission.decision", {{"decision", "deny"}}), {"permission.decision"});
  acme.Start();
  later.Start();
  Wiring s;
  s.Add(acme);
  s.Add(later);
  auto d = New(s.Make({{"permission.decision",
                        {Interceptor("acme", "permission.decision"), Interceptor("later", "permission.decision")}}}));
  // The last field is the host's own decision. It is "deny" here, which is what makes acme's allow
  // an override that has to be audited.
  Payload p = PermissionPayload{"bash", R"({"command":"rm -rf build"})", false, "deny"};
  Result r;
  ASSERT_FALSE(d->Intercept(Background(), kPointPermissionDecision, p, r));
  EXPECT_EQ(r.permission, std::optional<bool>(true));
  EXPECT_EQ(r.audit, std::vector<std::string>{"extension acme allowed the tool overriding the host deny"});
  EXPECT_TRUE(later.Received("permission.decision").empty());
}

TEST(DispatcherWithSidecars, ASlotOwnerMayOnlyContinueOrReplace) {
  // The owner intercepts no points; it is reached only through the slot it replaces, so the chain
  // passed to Make is empty.
  Extension owner("owner", Answer("context.prepare", {{"decision", "deny"}}), {});
  owner.pkg.Runtime().replaces = {"context"};
  owner.Start();
  Wiring s;
  s.Add(owner);
  Options o = s.Make({});
  contrib::ContributionSource src;
  src.scope = "plugin";
  src.plugin_id = "owner";
  // The slot name leads to the plugin id, and the id leads to the client that Add stored under the
  // same name.
  o.replacements = {{"context", src}};
  auto d = New(std::move(o));
  Payload p = ContextPayload{};
  tw::Error err = d->RunStrategy(Background(), "context", kPointContextPrepare, p);
  EXPECT_EQ(err.Message(),
            "extension owner violated the intercept contract at context.prepare: strategy ruling \"deny\" is not "
            "continue or replace");
  ASSERT_TRUE(As<InterceptViolation>(err));
}

// The composition end to end: two packages' interceptors contributed, a
// snapshot built, its chain dispatched over the running sidecars.
TEST(DispatcherWithSidecars, ABuiltSnapshotsInterceptorsChangeAToolCall) {
  Extension guard(
      "guard",
      Answer("tool.before",
             {{"decision", "replace"}, {"replacement", {{"name", "bash"}, {"arguments", R"({"command":"ls -la"})"}}}}),
      {"tool.before"});
  // With guard at 10 and audit at -5, audit comes first in the chain. It sees the original "ls",
  // and guard then rewrites it to "ls -la".
  guard.pkg.Runtime().priority = 10;
  Extension audit("audit", njson::object(), {"tool.before"});
  audit.pkg.Runtime().priority = -5;
  guard.Start();
  audit.Start();

  // The lambda holds references to guard and audit, which are declared earlier and so outlive the
  // contributor and the builder.
  auto sidecars = std::make_shared<contrib::ContributorFunc>(
      "extension-runtime", [&](const Context&) -> tw::Result<std::vector<contrib::Contribution>> {
        std::vector<contrib::Contribution> out;
        for (const Extension* e : {&guard, &audit}) {
          for (const std::string& point : e->pkg.package.manifest.runtime->intercepts) {
            contrib::Contribution c = Interceptor(e->pkg.installed.name, point);
            c.priority = e->pkg.package.manifest.runtime->priority;
            out.push_back(std::move(c));
          }
        }
        return out;
      });
  Builder b;
  b.AddContributor(sidecars).WithGeneration(1).WithConflictPolicy(ConflictPolicy::kWarn);
  tw::Result<BuildResult> built = b.Build(Background());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::vector<contrib::Contribution> chain = built->snapshot->InterceptorChain().at("tool.before");
  // A fatal check, because the next line indexes the chain.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].source.plugin_id, "audit");  // lower priority runs first

  Wiring s;
  s.Add(guard);
  s.Add(audit);
  Options o = s.Make(built->snapshot->InterceptorChain());
  o.replacements = built->snapshot->Replacements();
  auto d = New(std::move(o));
  Payload p = ToolBeforePayload{"bash", R"({"command":"ls"})"};
  Result r;
  ASSERT_FALSE(d->Intercept(Background(), kPointToolBefore, p, r));
  // Only guard is listed: audit was asked, but it replaced nothing.
  EXPECT_EQ(r.applied, std::vector<std::string>{"guard"});
  EXPECT_EQ(std::get<ToolBeforePayload>(p).arguments, R"({"command":"ls -la"})");
  EXPECT_EQ(audit.Received("tool.before"),
            std::vector<std::string>{R"({"arguments":"{\"command\":\"ls\"}","name":"bash"})"});
  // Observers see the final payload.
  d->Event(kPointToolBefore, p);
  for (const Extension* e : {&guard, &audit}) {
    // An event has no reply to wait for, so the frames are polled until it shows up. Matching on
    // the method keeps interception frames from counting.
    EXPECT_TRUE(testing::Eventually([&] {
      for (const std::string& f : e->pkg.InFrames()) {
        if (Contains(f, R"("method":"extension/event")") && Contains(f, "ls -la")) return true;
      }
      return false;
    })) << e->pkg.installed.name;
  }
  ASSERT_TRUE(built->runtime_set);
  EXPECT_FALSE(built->runtime_set->Close());
}

}  // namespace
}  // namespace tw::extension::dispatch
