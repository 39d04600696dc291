/*
 * Builds small dependency graphs from handmade descriptors and checks the plan computed between
 * two of them. The helpers fill in defaults, so each test spells out only the difference it is
 * about. The cases go from a missing graph over equal graphs to single changes of declaration or
 * provider, and end with a table that pins the kind for each combination. Where the JSON view is
 * compared as text, field names and their order are pinned too.
 */
#include "extension/plan.h"

#include <gtest/gtest.h>

namespace tw::extension {
namespace {

using extensioncontract::Capability;
using extensioncontract::Requirement;

// The version comes before the hash and both have defaults, so a test can raise the version and
// leave the schema hash at "h1".
Capability Cap(std::string kind, std::string id, std::string version = "1.0.0", std::string hash = "h1") {
  return Capability{{"test", std::move(kind), std::move(id)}, std::move(version), std::move(hash)};
}

ComponentDescriptor Comp(std::string id, std::vector<Capability> provides = {}, std::vector<Requirement> reqs = {}) {
  ComponentDescriptor d;
  d.id = std::move(id);
  d.provides = std::move(provides);
  d.requirements = std::move(reqs);
  // The source is tied to the id, so two descriptors built with the same id have equal sources
  // until a test changes one.
  d.source.scope = "plugin";
  d.source.plugin_id = d.id;
  return d;
}

std::shared_ptr<const DependencyGraph> Graph(const std::vector<ComponentDescriptor>& list) {
  auto r = BuildDependencyGraph(list);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // A failed build is reported by the EXPECT and then passed on as null, which the diff treats as
  // a graph that is absent.
  return r.ok() ? *r : nullptr;
}

TEST(Plan, WithoutPreviousOrNewGraph) {
  auto g = Graph({Comp("host", {Cap("service", "core")}), Comp("plugin/a")});
  RuntimePlan fresh = DiffRuntimePlan(nullptr, g, 7, 8);
  EXPECT_EQ(fresh.from_generation, 7u);
  EXPECT_EQ(fresh.added, (std::vector<ComponentID>{"host", "plugin/a"}));
  EXPECT_TRUE(fresh.removed.empty() && fresh.reloaded.empty() && fresh.unchanged.empty() && fresh.drain_order.empty());
  // "service" is none of the recognised kinds, and plugin/a has no capabilities at all; both count
  // as other.
  EXPECT_EQ(fresh.kind, SubgraphKind::kFull);
  EXPECT_EQ(fresh.graph, g);

  // The two components of g are not reported as removed when there is no new graph.
  RuntimePlan none = DiffRuntimePlan(g, nullptr, 1, 2);
  EXPECT_EQ(none.kind, SubgraphKind::kNone);
  EXPECT_TRUE(none.IsNoOp());
  EXPECT_FALSE(none.AffectsSidecars());
  none.restart_unchanged_sidecars = true;
  EXPECT_TRUE(none.AffectsSidecars());
  // Empty lists are left out of the JSON, while the two flags are written even when false.
  EXPECT_EQ(*json::Marshal(*PlanView(&none)),
            R"({"fromGeneration":1,"toGeneration":2,"prefixChanged":false,"providerChanged":false})");
  EXPECT_FALSE(PlanView(nullptr).has_value());
}

TEST(Plan, EqualGraphsAreANoOp) {
  std::vector<ComponentDescriptor> list = {Comp("plugin/a", {Cap("ui", "panel")}), Comp("plugin/b")};
  // The list is built into two separate graphs, so the no-op must come from equal content and not
  // from a shared pointer.
  RuntimePlan p = DiffRuntimePlan(Graph(list), Graph(list), 1, 2);
  EXPECT_TRUE(p.IsNoOp());
  EXPECT_EQ(p.kind, SubgraphKind::kNone);
  EXPECT_EQ(p.unchanged, (std::vector<ComponentID>{"plugin/a", "plugin/b"}));
  EXPECT_TRUE(p.drain_order.empty());
  EXPECT_EQ(p.activate_order.size(), 2u);
  EXPECT_FALSE(p.MayChangePrefix());
}

TEST(Plan, IdentityAndEpochChanges) {
  ComponentDescriptor a = Comp("plugin/a", {Cap("tool", "x"), Cap("tool", "y")});
  ComponentDescriptor moved = a;
  moved.source.path = "/elsewhere";
  // This is the priority inside the source, which is ignored like the path. The component's own
  // priority does count, as bare2 shows in the classification test.
  moved.source.priority = 9;
  EXPECT_TRUE(DiffRuntimePlan(Graph({a}), Graph({moved}), 1, 2).IsNoOp());
  ComponentDescriptor swapped = a;
  std::swap(swapped.provides[0], swapped.provides[1]);
  // Capabilities are compared by position, so a mere swap already reloads the component.
  EXPECT_EQ(DiffRuntimePlan(Graph({a}), Graph({swapped}), 1, 2).reloaded, std::vector<ComponentID>{"plugin/a"});

  // The provider's version changes and still satisfies: both reload.
  Requirement needs;
  needs.Key = {"test", "service", "store"};
  // Both 1.0.0 and 1.1.0 lie in this range, so both graphs build. The consumer's declaration stays
  // the same, and only its resolved provider tells the graphs apart.
  needs.VersionRange = ">=1.0.0";
  ComponentDescriptor consumer = Comp("plugin/consumer", {}, {needs});
  ComponentDescriptor provider = Comp("plugin/db", {Cap("service", "store", "1.0.0")});
  ComponentDescriptor newer = Comp("plugin/db", {Cap("service", "store", "1.1.0")});
  ComponentDescriptor gone = Comp("plugin/gone");
  RuntimePlan p = DiffRuntimePlan(Graph({consumer, provider, gone}), Graph({consumer, newer}), 3, 4);
  EXPECT_EQ(p.reloaded, (std::vector<ComponentID>{"plugin/consumer", "plugin/db"}));
  EXPECT_EQ(p.removed, std::vector<ComponentID>{"plugin/gone"});
  // Drained in the previous graph's drain order: consumer before provider.
  EXPECT_EQ(p.drain_order, (std::vector<ComponentID>{"plugin/consumer", "plugin/gone", "plugin/db"}));
  // Activation runs the other way, provider before consumer, and leaves out plugin/gone because it
  // comes from the new graph.
  EXPECT_EQ(p.activate_order, (std::vector<ComponentID>{"plugin/db", "plugin/consumer"}));
  // providerChanged stays false although plugin/db supplies the consumer: the flag looks for the
  // capability kind "provider", and this one is "service".
  EXPECT_EQ(*json::Marshal(*PlanView(&p)),
            R"({"fromGeneration":3,"toGeneration":4,"removed":["plugin/gone"],)"
            R"("reloaded":["plugin/consumer","plugin/db"],"prefixChanged":false,"providerChanged":false})");
}

// Each case goes from before to after and names the expected kind; provider_changed is only
// spelled out where it is true.
TEST(Plan, Classification) {
  struct Case {
    std::string name;
    std::vector<ComponentDescriptor> before, after;
    SubgraphKind want;
    bool provider_changed = false;
  };
  ComponentDescriptor ui1 = Comp("plugin/ui", {Cap("ui", "panel", "1.0.0")});
  ComponentDescriptor ui2 = Comp("plugin/ui", {Cap("ui", "panel", "1.1.0")});
  ComponentDescriptor pr1 = Comp("plugin/pr", {Cap("provider", "models", "1.0.0")});
  // The capital letter checks that kinds are compared without regard to case.
  ComponentDescriptor pr2 = Comp("plugin/pr", {Cap("Provider", "models", "1.1.0")});
  ComponentDescriptor mcp1 = Comp("plugin/mcp", {Cap("mcp", "srv", "1.0.0", "s1")});
  ComponentDescriptor mcp2 = Comp("plugin/mcp", {Cap("mcp", "srv", "1.1.0", "s1")});
  // Differs from mcp2 only in the hash, which is what moves the result from kMCP to kFull.
  ComponentDescriptor mcp_schema = Comp("plugin/mcp", {Cap("mcp", "srv", "1.1.0", "s2")});
  ComponentDescriptor int1 = Comp("plugin/int");
  int1.intercepts = {"tool.before"};
  ComponentDescriptor int2 = int1;
  int2.intercepts = {"tool.before", "tool.after"};
  ComponentDescriptor tool1 = Comp("plugin/tool", {Cap("tool", "t", "1.0.0")});
  ComponentDescriptor tool2 = Comp("plugin/tool", {Cap("tool", "t", "1.1.0")});
  ComponentDescriptor bare1 = Comp("plugin/bare");
  ComponentDescriptor bare2 = bare1;
  // Changes the component without touching any capability, which leaves only its "plugin/" id to
  // classify it by.
  bare2.priority = 3;
  // In "mcp added" there is no component before, so zero MCP keys against one count as a changed
  // schema. "ui and providers" sets two known flags and is mixed, while in "ui and tool" the tool
  // is an unrecognised kind and forces kFull.
  for (const Case& tc : std::vector<Case>{
           {"ui", {ui1}, {ui2}, SubgraphKind::kUI},
           {"providers", {pr1}, {pr2}, SubgraphKind::kProviders, true},
           {"ui and providers", {ui1, pr1}, {ui2, pr2}, SubgraphKind::kMixed, true},
           {"mcp kept", {mcp1}, {mcp2}, SubgraphKind::kMCP},
           {"mcp schema", {mcp1}, {mcp_schema}, SubgraphKind::kFull},
           {"mcp added", {}, {mcp1}, SubgraphKind::kFull},
           {"interceptors", {int1}, {int2}, SubgraphKind::kInterceptors},
           {"tool", {tool1}, {tool2}, SubgraphKind::kFull},
           {"bare plug-in", {bare1}, {bare2}, SubgraphKind::kFull},
           {"ui and tool", {ui1, tool1}, {ui2, tool2}, SubgraphKind::kFull},
       }) {
    RuntimePlan p = DiffRuntimePlan(Graph(tc.before), Graph(tc.after), 1, 2);
    EXPECT_EQ(p.kind, tc.want) << tc.name;
    EXPECT_EQ(p.provider_changed, tc.provider_changed) << tc.name;
  }
  RuntimePlan ui = DiffRuntimePlan(Graph({ui1}), Graph({ui2}), 1, 2);
  // A plan limited to the UI is one of the two kinds that leave the prefix alone.
  EXPECT_FALSE(ui.MayChangePrefix());
  EXPECT_FALSE(ui.AffectsInterceptors());
  EXPECT_TRUE(ui.AffectsUI());
  EXPECT_FALSE(ui.AffectsProviders());
  RuntimePlan full = DiffRuntimePlan(Graph({}), Graph({mcp1}), 1, 2);
  EXPECT_TRUE(full.MayChangePrefix());
  // No capability of kind "provider" is involved here; kFull alone makes all three answers true.
  EXPECT_TRUE(full.AffectsInterceptors() && full.AffectsUI() && full.AffectsProviders());
}

}  // namespace
}  // namespace tw::extension
