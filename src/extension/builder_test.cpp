/*
 * Pins what a build produces and how it fails. Helpers make contributions by hand and wrap them in
 * in-memory contributors; a build runs over them, and the cases compare the snapshot, the runtime
 * set or the exact error text. Wording, line order and hashes are therefore part of the contract
 * here. The last builds derive further snapshots from a finished one and check that the source
 * keeps its own state.
 */
#include "extension/builder.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "provider/schema.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::extension {
namespace {

using contrib::Contribution;
using contrib::ContributorFunc;
using contrib::Payload;

struct Strategy : contrib::SlotClaimer {
  std::vector<contrib::Slot> slots;
  explicit Strategy(std::vector<contrib::Slot> s) : slots(std::move(s)) {}
  std::vector<contrib::Slot> ReplacementSlots() const override { return slots; }
};

// Live tool object, in contrast to the static ContractEntry that ToolItem uses. Its schema comes
// from a method call, and an empty one exercises the fallback to the default schema.
class FakeTool : public tool::Tool {
 public:
  FakeTool(std::string name, std::string schema) : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string Description() const override { return "a fake"; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string(); }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return schema_; }

 private:
  std::string name_, schema_;
};

// The MCP metadata is what makes validation insist on the mcp__ prefix: an unprefixed id such as
// "grep" passes on a tool without it.
class FakeMCPTool : public FakeTool, public tool::MCPMetadata {
 public:
  using FakeTool::FakeTool;
  std::string MCPRawToolName() const override { return "read"; }
  std::string MCPServerName() const override { return "srv"; }
};

// The object the cache hash is taken over, as a record.
struct CacheInput {
  std::string system_prompt;
  std::vector<provider::ToolSchema> tool_schemas;
};
// Key names and list encoding both feed the hash, so they have to match the builder's own record
// byte for byte, or the CacheInput comparison in the determinism test fails.
TW_JSON_FIELDS(CacheInput, TW_JSON_FIELD(system_prompt, "systemPrompt"),
               TW_JSON_FIELD(tool_schemas, "toolSchemas", json::AlwaysList));

Contribution Item(std::string kind, std::string id, std::string scope, std::string plugin = "") {
  Contribution c;
  c.kind = std::move(kind);
  c.id = std::move(id);
  c.source.scope = std::move(scope);
  c.source.plugin_id = std::move(plugin);
  return c;
}

Contribution ToolItem(std::string id, std::string scope, std::string plugin = "", std::string description = "") {
  Contribution c = Item("tool", id, std::move(scope), std::move(plugin));
  c.payload = Payload::Of(tool::ContractEntry{id, description, false, R"({"type":"object"})"});
  return c;
}

// The lambda owns a copy of the list and returns a fresh copy per call, so repeated builds get the
// same answer from one contributor.
std::shared_ptr<contrib::Contributor> Gives(std::string name, std::vector<Contribution> list) {
  return std::make_shared<ContributorFunc>(
      std::move(name), [list](const Context&) -> Result<std::vector<Contribution>> { return list; });
}

// One contributor supplies the whole list, so contributions without an origin share the origin
// "registry", and their source keys differ only by scope and plug-in id.
Result<BuildResult> BuildOf(std::vector<Contribution> list, ConflictPolicy policy = ConflictPolicy::kStrict) {
  Builder b;
  b.AddContributor(Gives("registry", std::move(list))).WithConflictPolicy(policy);
  return b.Build(Background());
}

TEST(Builder, NothingContributed) {
  Builder b;
  b.WithGeneration(4);
  Result<BuildResult> r = b.Build(Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const RuntimeSnapshot& s = *r->snapshot;
  EXPECT_EQ(s.Generation(), 4u);
  EXPECT_EQ(s.Catalog()->Len(), 0u);
  EXPECT_TRUE(s.Catalog()->Frozen());
  EXPECT_TRUE(s.InterceptorChain().empty());
  EXPECT_TRUE(s.Replacements().empty());
  EXPECT_TRUE(s.Diagnostics().empty());
  EXPECT_TRUE(s.ToolSchemas().empty());
  // A fixed digest catches a change in how an empty schema list is encoded; a value computed with
  // the same encoder would follow the change silently.
  EXPECT_EQ(s.CacheShape().second, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(s.CacheShape().first, Sha256Hex(""));
  EXPECT_EQ(s.CacheHash(), "9acac4dcd61298d1d9981dc36e5de8f4b47cc8e01b4690390d2fbf3ecfcb34bf");
  ASSERT_NE(r->runtime_set, nullptr);
  EXPECT_EQ(r->runtime_set->Generation(), 4u);
  EXPECT_FALSE(r->runtime_set->Closed());
}

TEST(Builder, ValidationReportsEveryFailureInInputOrder) {
  struct Case {
    std::string name;
    std::vector<Contribution> input;
    std::string want;
  };
  Contribution widget = Item("widget", " a ", "builtin");
  // Trimming also removes a non-breaking space, so this id ends up empty and the message takes the
  // form without an id.
  Contribution blank = ToolItem(" \t\u00a0", "builtin");
  blank.id = " \t\u00a0";
  Contribution upper = ToolItem("Read", "builtin");
  Contribution short_mcp = ToolItem("mcp__srv", "plugin", "p");
  Contribution mcp_ok = ToolItem("mcp__srv__read", "plugin", "p");
  Contribution mcp_unnamed = Item("tool", "read", "plugin", "p");
  mcp_unnamed.payload = Payload::Shared<tool::Tool>(std::make_shared<FakeMCPTool>("read", "{}"));
  Contribution no_payload = Item("tool", "grep", "global");
  // Breaks two rules at once, so one contribution yields two lines, the point before the priority.
  Contribution bad_point = Item("interceptor", "tool.whenever", "plugin", "p");
  bad_point.priority = 5000;
  Contribution high = Item("interceptor", "tool.before", "plugin", "p");
  high.priority = 1001;
  Contribution provider = Item("provider", "openai", "builtin");
  // Trimming touches only the ends, so the inner blank survives and is reported; the unknown scope
  // then adds a second line.
  Contribution spaced = Item("skill", "a b", "nowhere");
  Contribution unscoped = Item("command", "deploy", "");
  for (const Case& tc : std::vector<Case>{
           {"unknown kind", {widget}, R"(extension: invalid widget "a": unknown kind)"},
           {"blank id", {blank}, "extension: invalid tool contribution: empty ID"},
           {"upper case", {upper}, R"(extension: invalid tool "Read": tool IDs must be lowercase)"},
           {"short mcp",
            {short_mcp, mcp_ok},
            R"(extension: invalid tool "mcp__srv": malformed MCP tool name, want mcp__<server>__<tool>)"},
           {"mcp name", {mcp_unnamed}, R"(extension: invalid tool "read": MCP tool IDs must start with mcp__)"},
           {"no payload",
            {no_payload},
            R"(extension: invalid tool "grep": payload must be tool.Tool, tool.ContractEntry, or provider.ToolSchema)"},
           {"interceptor",
            {bad_point, high},
            "extension: invalid interceptor \"tool.whenever\": unknown interceptor point\n"
            "extension: invalid interceptor \"tool.whenever\": extension: interceptor priority 5000 out of range "
            "[-1000, 1000]\n"
            "extension: invalid interceptor \"tool.before\": extension: interceptor priority 1001 out of range "
            "[-1000, 1000]"},
           {"provider",
            {provider},
            R"(extension: invalid provider "openai": provider ID must be a <name>/<model> ref)"},
           {"scope and blanks",
            {spaced, unscoped},
            "extension: invalid skill \"a b\": ID contains whitespace\n"
            "extension: invalid skill \"a b\": unknown scope \"nowhere\"\n"
            "extension: invalid command \"deploy\": unknown scope \"\""},
       }) {
    Result<BuildResult> r = BuildOf(tc.input);
    // ASSERT leaves the whole test if a build succeeds, since there would be no error to read; a
    // wrong text fails just its own row.
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }
}

TEST(Builder, ResolutionKeepsTheTopTierAndRefusesConflicts) {
  // A built-in and a plug-in tool: the plug-in's wins without a word.
  Result<BuildResult> r =
      BuildOf({ToolItem("grep", "builtin", "", "builtin grep"), ToolItem("grep", "plugin", "alpha", "alpha grep")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->snapshot->ToolSchemas().size(), 1u);
  EXPECT_EQ(r->snapshot->ToolSchemas()[0].description, "alpha grep");
  EXPECT_TRUE(r->snapshot->Diagnostics().empty());

  // Two plug-ins: strict fails, warn keeps the smaller order and says so once.
  std::vector<Contribution> two = {ToolItem("grep", "plugin", "beta", "beta grep"),
                                   ToolItem("grep", "plugin", "alpha", "alpha grep")};
  // alpha is listed first although beta was contributed first, because sources are sorted by key:
  // "plugin|alpha|two" comes before "plugin|beta|one".
  const std::string conflict = R"(extension: conflicting tool "grep" claimed by [plugin alpha plugin beta])";
  Builder strict;
  // The filler tool x puts alpha at position 1 of its contributor's list while beta sits at 0 of
  // its own, so their orders differ and can settle the winner.
  strict.AddContributor(Gives("one", {two[0]})).AddContributor(Gives("two", {ToolItem("x", "global"), two[1]}));
  Result<BuildResult> failed = strict.Build(Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), conflict);
  // The error keeps its type through Build, so a caller can reach the kind, id and sources without
  // parsing the text.
  ASSERT_TRUE(As<contrib::ConflictError>(failed.error()));
  Builder warn = strict;
  warn.WithConflictPolicy(ConflictPolicy::kWarn);
  Result<BuildResult> warned = warn.Build(Background());
  ASSERT_TRUE(warned.ok()) << warned.error().Message();
  EXPECT_EQ(warned->snapshot->Diagnostics(), std::vector<std::string>{conflict});
  // Catalog order compares plug-in ids before the order field and would put alpha first; keeping
  // beta shows that resolution picks its winner by order instead.
  std::vector<Contribution> grep = warned->snapshot->Catalog()->Get("tool", "grep");
  ASSERT_EQ(grep.size(), 1u);
  EXPECT_EQ(grep[0].source.plugin_id, "beta");  // order 0 against alpha's 1
  EXPECT_EQ(grep[0].source.origin, "one");      // the contributor's name

  // With a project tool above them there is nothing to report.
  two.push_back(ToolItem("grep", "project", "", "project grep"));
  // Project ranks 60 against the plug-ins' 30, and conflicts are looked for at the top tier alone,
  // so even the strict build passes.
  Result<BuildResult> project = BuildOf(two);
  ASSERT_TRUE(project.ok());
  EXPECT_EQ(project->snapshot->ToolSchemas()[0].description, "project grep");

  // The same source twice: no conflict, the first wins.
  Result<BuildResult> same = BuildOf({ToolItem("t", "global", "", "first"), ToolItem("t", "global", "", "second")});
  // Scope, plug-in id and origin are equal, so both entries share one source key and count as one
  // source, below the two that make a conflict.
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->snapshot->ToolSchemas()[0].description, "first");
}

TEST(Builder, SlotClaimsFailUnderEitherPolicy) {
  // The two strategies have different ids, so both get through the id check and it is the shared
  // slot that brings them into conflict.
  Contribution a = Item("strategy", "prompt", "plugin", "alpha");
  a.payload = Payload::Of(Strategy({"system_prompt"}));
  Contribution b = Item("strategy", "prompt2", "plugin", "beta");
  // Slot names are matched with exact case, so the second name is unknown and not a repeat of the
  // first.
  b.payload = Payload::Of(Strategy({"system_prompt", "System_Prompt"}));
  for (ConflictPolicy p : {ConflictPolicy::kStrict, ConflictPolicy::kWarn}) {
    Result<BuildResult> r = BuildOf({a, b}, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "extension: replacement slot \"system_prompt\" claimed by [plugin alpha plugin beta]\n"
              "extension: unknown slot \"System_Prompt\"");
  }
  Result<BuildResult> one = BuildOf({a});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->snapshot->Replacements().at("system_prompt").plugin_id, "alpha");
}

TEST(Builder, DiscoveryOrderOriginsAndActivation) {
  Contribution seven = ToolItem("a", "global");
  // Discovery overwrites the order with the position in the contributor's list, so 7 becomes 0,
  // while an origin that is already set stays.
  seven.order = 7;
  seven.source.origin = "kept";
  Builder b;
  b.AddContributor(Gives("reg", {seven})).WithGeneration(3);
  Result<BuildResult> r = b.Build(Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->snapshot->Catalog()->All()[0].order, 0);
  EXPECT_EQ(r->snapshot->Catalog()->All()[0].source.origin, "kept");

  // Counts calls to the second contributor; zero shows that the build stops at the first discovery
  // failure.
  int asked = 0;
  Builder failing;
  failing.AddContributor(std::make_shared<ContributorFunc>(
      "broken", [](const Context&) -> Result<std::vector<Contribution>> { return Error::New("no registry"); }));
  failing.AddContributor(
      std::make_shared<ContributorFunc>("later", [&](const Context&) -> Result<std::vector<Contribution>> {
        ++asked;
        return std::vector<Contribution>{};
      }));
  Result<BuildResult> f = failing.Build(Background());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), R"(extension: contributor "broken": no registry)");
  EXPECT_EQ(asked, 0);

  // Build leaves the builder as it was, so b can be reused with another activator. A null set
  // without an error selects the default one, under the same generation.
  b.WithActivator(
      [](const Context&, const std::shared_ptr<const RuntimeSnapshot>&) -> Result<std::shared_ptr<RuntimeSet>> {
        return std::shared_ptr<RuntimeSet>();
      });
  Result<BuildResult> defaulted = b.Build(Background());
  ASSERT_TRUE(defaulted.ok());
  EXPECT_EQ(defaulted->runtime_set->Generation(), 3u);
  // The activator sees a snapshot that already carries its generation, and its error fails the
  // whole build.
  b.WithActivator(
      [](const Context&, const std::shared_ptr<const RuntimeSnapshot>& s) -> Result<std::shared_ptr<RuntimeSet>> {
        EXPECT_EQ(s->Generation(), 3u);
        return Error::New("boom");
      });
  EXPECT_EQ(b.Build(Background()).error().Message(), "extension: activate generation 3: boom");
}

TEST(Builder, SchemasChainsAndHashesAreDeterministic) {
  Contribution entry = ToolItem("b", "builtin", "", "b tool");
  Contribution schema = Item("tool", "a", "global");
  // The keys come with z before a and without "required". The expected text below has them sorted
  // and an empty "required" added, so key order in the source does not reach the hash.
  schema.payload = Payload::Of(provider::ToolSchema{
      "a", "a tool", json::RawMessage(R"({"type":"object","properties":{"z":{},"a":{}}})"), true, false, "ns"});
  Contribution object = Item("tool", "c", "plugin", "p");
  object.payload = Payload::Shared<tool::Tool>(std::make_shared<FakeTool>("c", ""));
  // These share the id "tool.before" without a conflict because interceptors are additive: they
  // line up in a chain and none replaces another.
  auto interceptor = [](std::string plugin, int64_t priority) {
    Contribution c = Item("interceptor", "tool.before", "plugin", std::move(plugin));
    c.priority = priority;
    return c;
  };
  std::vector<Contribution> forward = {
      entry, schema, object, interceptor("b", 5), interceptor("c", -3), interceptor("a", 5)};
  std::vector<Contribution> backward(forward.rbegin(), forward.rend());
  Builder one;
  // Angle brackets, ampersand, quotes and newline are where JSON encoders differ in escaping, so
  // they would expose a mismatch in the combined hash.
  const std::string prompt = "You are <helpful> & \"brief\".\n";
  one.AddContributor(Gives("x", forward)).WithSystemPrompt(prompt);
  Builder two;
  two.AddContributor(Gives("x", backward)).WithSystemPrompt(prompt);
  Result<BuildResult> r1 = one.Build(Background());
  Result<BuildResult> r2 = two.Build(Background());
  ASSERT_TRUE(r1.ok() && r2.ok());
  const RuntimeSnapshot& s = *r1->snapshot;
  EXPECT_EQ(s.CacheHash(), r2->snapshot->CacheHash());
  EXPECT_EQ(s.CacheShape(), r2->snapshot->CacheShape());
  EXPECT_EQ(s.CacheShape().first, Sha256Hex(prompt));
  EXPECT_NE(s.CacheHash(), "9acac4dcd61298d1d9981dc36e5de8f4b47cc8e01b4690390d2fbf3ecfcb34bf");
  std::vector<provider::ToolSchema> schemas = s.ToolSchemas();
  ASSERT_EQ(schemas.size(), 3u);
  EXPECT_EQ(schemas[0].name, "a");
  EXPECT_EQ(schemas[0].parameters.str(), R"({"properties":{"a":{},"z":{}},"required":[],"type":"object"})");
  EXPECT_EQ(schemas[2].parameters.str(), provider::kDefaultToolSchema);
  EXPECT_EQ(s.CacheShape().second, Sha256Hex(*json::Marshal(schemas)));
  EXPECT_EQ(s.CacheHash(), Sha256Hex(*json::Marshal(CacheInput{prompt, schemas})));
  std::vector<Contribution> chain = s.InterceptorChain().at("tool.before");
  ASSERT_EQ(chain.size(), 3u);
  // The chain runs from low to high priority, -3 before 5, the reverse of the catalog's order. The
  // tie at 5 goes by plug-in id, so a precedes b although b was contributed first.
  EXPECT_EQ(chain[0].source.plugin_id, "c");
  EXPECT_EQ(chain[1].source.plugin_id, "a");
  EXPECT_EQ(chain[2].source.plugin_id, "b");
}

TEST(Snapshot, DerivedSnapshots) {
  // Seven contributions go in. Four are plug-in-scoped and of the kinds that a sidecar restart
  // replaces, so three remain once those are dropped.
  Contribution strategy = Item("strategy", "s", "plugin", "old");
  strategy.payload = Payload::Of(Strategy({"system_prompt"}));
  Contribution project_strategy = Item("strategy", "ps", "project");
  project_strategy.payload = Payload::Of(Strategy({"context"}));
  Contribution provider = Item("provider", "acme/model", "plugin", "old");
  Contribution ui = Item("ui_action", "open", "plugin", "old");
  Contribution interceptor = Item("interceptor", "tool.before", "plugin", "old");
  Contribution builtin_provider = Item("provider", "openai/gpt-5", "builtin");
  // Plug-in-scoped as well, but tools are not among the replaced kinds, so it survives together
  // with its schema.
  Contribution plugin_tool = ToolItem("t", "plugin", "old");
  Builder b;
  b.AddContributor(Gives("x", {strategy, project_strategy, provider, ui, interceptor, builtin_provider, plugin_tool}))
      .WithSystemPrompt("p")
      .WithGeneration(1);
  Result<BuildResult> r = b.Build(Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::shared_ptr<const RuntimeSnapshot>& s = r->snapshot;

  std::shared_ptr<const RuntimeSnapshot> g2 = s->WithGeneration(2);
  EXPECT_EQ(g2->Generation(), 2u);
  EXPECT_EQ(g2->Catalog(), s->Catalog());
  EXPECT_EQ(g2->CacheHash(), s->CacheHash());
  EXPECT_EQ(g2->InterceptorChain().size(), 1u);

  // With no live strategy to claim system_prompt again, that slot loses its plug-in owner, while
  // the project's claim on context stays.
  std::shared_ptr<const RuntimeSnapshot> emptied = s->WithLiveContributions(3, {});
  EXPECT_EQ(emptied->Generation(), 3u);
  EXPECT_TRUE(emptied->Catalog()->Frozen());
  EXPECT_EQ(emptied->Catalog()->Len(), 3u);  // the project strategy, the built-in provider, the plug-in tool
  EXPECT_TRUE(emptied->InterceptorChain().empty());
  EXPECT_EQ(emptied->Replacements().size(), 1u);
  EXPECT_EQ(emptied->Replacements().at("context").scope, "project");
  EXPECT_EQ(emptied->CacheHash(), s->CacheHash());
  EXPECT_EQ(emptied->ToolSchemas().size(), 1u);

  // Two live strategies claim one slot, which would fail a build but is tolerated on this path.
  Contribution live_a = Item("strategy", "s", "plugin", "a");
  live_a.payload = Payload::Of(Strategy({"system_prompt"}));
  Contribution live_b = Item("strategy", "s", "plugin", "b");
  live_b.payload = Payload::Of(Strategy({"system_prompt"}));
  std::shared_ptr<const RuntimeSnapshot> live =
      s->WithLiveContributions(4, {live_b, live_a, Item("interceptor", "tool.before", "plugin", "a")});
  // Catalog order puts plug-in a before b even though b was passed first, so b's claim is written
  // last and stays.
  EXPECT_EQ(live->Replacements().at("system_prompt").plugin_id, "b");
  EXPECT_EQ(live->InterceptorChain().at("tool.before").size(), 1u);
  EXPECT_EQ(s->Replacements().at("system_prompt").plugin_id, "old");  // the source is unchanged
}

// "mcp__srv" ends after the server, so its tool part is missing; an id without the prefix only has
// to be lower case.
TEST(Builder, ValidToolID) {
  EXPECT_TRUE(ValidToolID("grep"));
  EXPECT_TRUE(ValidToolID("mcp__srv__read"));
  EXPECT_FALSE(ValidToolID("mcp__srv"));
  EXPECT_FALSE(ValidToolID("Grep"));
}

}  // namespace
}  // namespace tw::extension
