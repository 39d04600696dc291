/*
 * Builds small graphs from the helpers Cap, Req and Comp and checks failures, edges, epochs, ranks
 * and orders. The helpers put keys under "test" and default to kind "service", so a capability and
 * a requirement with the same id meet. Failing builds are read through Failure as a GraphError,
 * successful ones through the graph's accessors. Expected orders are written out in full, which
 * also pins how ties are broken.
 */
#include "extension/graph.h"

#include <gtest/gtest.h>

namespace tw::extension {
namespace {

using extensioncontract::Capability;
using extensioncontract::Requirement;

Capability Cap(std::string id, std::string version = "1.0.0", std::string kind = "service", std::string hash = "") {
  return Capability{{"test", std::move(kind), std::move(id)}, std::move(version), std::move(hash)};
}

// An empty range sets no version limit: further down, Req("store") is met by version 1.4.0.
Requirement Req(std::string id, bool optional = false, std::string range = "") {
  Requirement r;
  r.Key = {"test", "service", std::move(id)};
  r.VersionRange = std::move(range);
  r.Optional = optional;
  return r;
}

// requires_ has its underscore because requires is a keyword from C++20 on.
ComponentDescriptor Comp(std::string id, std::vector<Capability> provides = {}, std::vector<Requirement> requires_ = {},
                         std::string scope = "plugin", int64_t priority = 0) {
  ComponentDescriptor d;
  d.id = std::move(id);
  d.provides = std::move(provides);
  d.requirements = std::move(requires_);
  d.source.scope = std::move(scope);
  d.priority = priority;
  return d;
}

// Null both for a successful build and for an error that is not a GraphError. The tests keep r in
// a variable while they use the pointer.
const GraphError* Failure(const Result<std::shared_ptr<const DependencyGraph>>& r) {
  return r.ok() ? nullptr : As<GraphError>(r.error());
}

TEST(Graph, Empty) {
  auto g = BuildDependencyGraph({});
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE((*g)->Components().empty());
  EXPECT_TRUE((*g)->Diagnostics().empty());
  EXPECT_TRUE((*g)->ActivateOrder().empty());
  EXPECT_TRUE((*g)->DrainOrder().empty());
  EXPECT_TRUE(TopoOrder(nullptr, false).empty());
}

// Rows list components out of order on purpose: c stands before b, yet the message names "b, c",
// since providers are sorted. A requirement on the component's own capability counts as a cycle of
// one, a -> a.
TEST(Graph, FailuresCarryTheirReasons) {
  struct Case {
    std::string name;
    std::vector<ComponentDescriptor> input;
    std::string reason, text;
  };
  for (const Case& tc : std::vector<Case>{
           {"empty id", {Comp("")}, "invalid_component", "extension: invalid_component: empty component id"},
           {"duplicate", {Comp("a"), Comp("a")}, "duplicate_component", "extension: duplicate_component: a"},
           {"bad capability",
            {Comp("a", {Cap("x", "one")})},
            "invalid_capability",
            "extension: invalid_capability: capability test/service/x: invalid version \"one\""},
           {"bad requirement", {Comp("a", {}, {Req("x", false, ">>1")})}, "invalid_requirement", ""},
           {"two providers",
            {Comp("a", {}, {Req("x")}), Comp("c", {Cap("x")}), Comp("b", {Cap("x")})},
            "duplicate_provider",
            "extension: duplicate_provider: test/service/x: providers b, c"},
           {"two providers, optional",
            {Comp("a", {}, {Req("x", true)}), Comp("c", {Cap("x")}), Comp("b", {Cap("x")})},
            "duplicate_provider",
            "extension: duplicate_provider: test/service/x: providers b, c"},
           {"one provider twice",
            {Comp("a", {}, {Req("x")}), Comp("b", {Cap("x"), Cap("x", "2.0.0")})},
            "duplicate_provider",
            "extension: duplicate_provider: test/service/x: providers b, b"},
           {"unsatisfied",
            {Comp("a", {}, {Req("x")})},
            "dependency_unsatisfied",
            "extension: dependency_unsatisfied: a requires test/service/x"},
           {"cycle",
            {Comp("a", {Cap("a")}, {Req("b")}), Comp("b", {Cap("b")}, {Req("a")})},
            "dependency_cycle",
            "extension: dependency_cycle: a -> b -> a"},
           {"self", {Comp("a", {Cap("a")}, {Req("a")})}, "dependency_cycle", "extension: dependency_cycle: a -> a"},
           // Validation anywhere comes before resolution.
           {"validation first", {Comp("a", {}, {Req("x")}), Comp("b", {Cap("y", "bad")})}, "invalid_capability", ""},
       }) {
    auto r = BuildDependencyGraph(tc.input);
    const GraphError* e = Failure(r);
    // Stops the test here, because e is dereferenced next.
    ASSERT_NE(e, nullptr) << tc.name;
    EXPECT_EQ(e->reason, tc.reason) << tc.name;
    // An empty text means that only the reason is compared, for rows whose message comes from a
    // validator or does not matter.
    if (!tc.text.empty()) {
      EXPECT_EQ(r.error().Message(), tc.text) << tc.name;
    }
  }
  // The table sees the cycle only as joined text; this checks the list itself, with its first id
  // repeated at the end.
  auto cycle = BuildDependencyGraph({Comp("a", {Cap("a")}, {Req("b")}), Comp("b", {Cap("b")}, {Req("a")})});
  EXPECT_EQ(Failure(cycle)->cycle, (std::vector<ComponentID>{"a", "b", "a"}));
}

TEST(Graph, OptionalRequirementsEdgesAndEpochs) {
  Requirement optional = Req("missing", true);
  Requirement pinned = Req("store", false, ">=1.0.0, <2.0.0");
  // Three requirements take two paths: the optional one finds no provider and becomes a
  // diagnostic, while the pinned and the open one on store both resolve to db.
  auto r = BuildDependencyGraph(
      {Comp("app", {}, {optional, pinned, Req("store")}), Comp("db", {Cap("store", "1.4.0", "service", "sha256:x")})});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const DependencyGraph& g = **r;
  EXPECT_EQ(g.Diagnostics(),
            std::vector<std::string>{"optional dependency unsatisfied: app requires test/service/missing"});
  // One edge for each satisfied requirement, so db appears twice.
  EXPECT_EQ(g.Edges().at("app"), (std::vector<ComponentID>{"db", "db"}));
  EXPECT_FALSE(g.Edges().contains("db"));
  EXPECT_EQ(g.Providers().at("test/service/store"), std::vector<ComponentID>{"db"});
  // app does have an edge to db, but nothing db provides meets this requirement, so there is no
  // epoch.
  EXPECT_FALSE(g.EpochFor("app", optional).has_value());
  std::optional<ComponentEpoch> e = g.EpochFor("app", pinned);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->String(), "test/service/store|db|1.4.0|sha256:x");
  // The doubled edge is counted down twice when db is placed, and app still appears only once.
  EXPECT_EQ(g.ActivateOrder(), (std::vector<ComponentID>{"db", "app"}));
}

TEST(Graph, ActivationOrder) {
  // Nothing required: tier first, then priority, then id; drain reversed.
  auto flat = BuildDependencyGraph({Comp("z-builtin", {}, {}, "builtin"), Comp("b-plugin", {}, {}, "plugin"),
                                    Comp("a-plugin", {}, {}, "plugin"), Comp("c-plugin", {}, {}, "plugin", 5),
                                    Comp("y-project", {}, {}, "project")});
  ASSERT_TRUE(flat.ok());
  // All five have rank 0 and are ready together. The project tier goes first and builtin last;
  // among the plugins, priority 5 puts c ahead, then a comes before b by id.
  EXPECT_EQ((*flat)->ActivateOrder(),
            (std::vector<ComponentID>{"y-project", "c-plugin", "a-plugin", "b-plugin", "z-builtin"}));
  EXPECT_EQ((*flat)->DrainOrder(),
            (std::vector<ComponentID>{"z-builtin", "b-plugin", "a-plugin", "c-plugin", "y-project"}));

  // a requires b and c, c requires b, b requires d: b counts once in a's rank.
  auto deep =
      BuildDependencyGraph({Comp("a", {}, {Req("b"), Req("c")}), Comp("b", {Cap("b")}, {Req("d")}),
                            Comp("c", {Cap("c")}, {Req("b")}), Comp("d", {Cap("d")}), Comp("e", {}, {}, "project")});
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  // From a, b is walked first and gives 1 through d; c then finds b already visited and also gives
  // 1, so a gets 2.
  EXPECT_EQ((*deep)->DependencyRank("a"), 2);
  // A separate walk from c: d is 0, b is 1, c is 2. It ties with a although a requires c.
  EXPECT_EQ((*deep)->DependencyRank("c"), 2);
  EXPECT_EQ((*deep)->DependencyRank("d"), 0);
  // d and e start out ready with rank 0, and the project tier puts e first. Since a and c share a
  // rank, it is the open edge to c, not the rank, that keeps a last.
  EXPECT_EQ((*deep)->ActivateOrder(), (std::vector<ComponentID>{"e", "d", "b", "c", "a"}));
}

}  // namespace
}  // namespace tw::extension
