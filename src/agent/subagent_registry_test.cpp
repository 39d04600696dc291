/*
 * Checks which of a parent's tools survive the filters that build planner, read-only and subagent
 * registries. Fake tools with adjustable traits go through three filters in the first test, while
 * the second uses plain fakes to cover allow and deny lists and the shell wrappers given to child
 * registries. Results are compared as ordered name lists, so the order in which tools are added,
 * or named in an allow list, is part of what is expected.
 */
#include "agent/subagent_registry.h"

#include <gtest/gtest.h>

#include "agent/read_only_registry.h"
#include "tool/errors.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using Names = std::vector<std::string>;

// A tool with every optional trait the filters consult.
class TraitTool : public tool::testing::FakeTool,
                  public tool::MCPMetadata,
                  public tool::MCPAnnotations,
                  public tool::MCPServerAuthorization,
                  public tool::ReadOnlyExecutionHostMutationTool {
 public:
  // The defaults describe a harmless read-only tool that belongs to no MCP server, so a test names
  // just the traits that differ. Designated initialisers must follow declaration order, so moving
  // a field here breaks the callers below.
  struct Traits {
    bool read_only = true;
    std::string server;  // non-empty: an installed MCP tool
    bool destructive = false;
    bool authorized = false;
    bool host_mutation = false;
  };
  // The base is initialised before t_, so t.read_only is read before t is moved from.
  TraitTool(std::string name, Traits t) : FakeTool(std::move(name), "", "trait tool", t.read_only), t_(std::move(t)) {}
  // An empty server also empties the raw name, so such a tool reports no MCP identity at all.
  std::string MCPRawToolName() const override { return t_.server.empty() ? "" : Name(); }
  std::string MCPServerName() const override { return t_.server; }
  bool MCPDestructiveHint() const override { return t_.destructive; }
  bool MCPServerAuthorized() const override { return t_.authorized; }
  bool ReadOnlyExecutionHostMutation() const override { return t_.host_mutation; }

 private:
  Traits t_;
};

// Entries differ from one another by few traits, so a changed result points at the rule behind it.
// For example, mcp__docs__search has the same traits as read_file and differs in name alone, while
// team_wait differs from read_file just by host_mutation.
std::shared_ptr<tool::Registry> traitRegistry() {
  auto r = std::make_shared<tool::Registry>();
  r->Add(std::make_shared<TraitTool>("use_capability", TraitTool::Traits{.host_mutation = true}));
  r->Add(std::make_shared<TraitTool>("read_file", TraitTool::Traits{}));
  r->Add(std::make_shared<TraitTool>("write_file", TraitTool::Traits{.read_only = false}));
  r->Add(std::make_shared<TraitTool>("team_wait", TraitTool::Traits{.host_mutation = true}));
  r->Add(std::make_shared<TraitTool>("docs_search",
                                     TraitTool::Traits{.server = "docs", .authorized = true, .host_mutation = true}));
  r->Add(std::make_shared<TraitTool>("docs_drop",
                                     TraitTool::Traits{.server = "docs", .destructive = true, .authorized = true}));
  r->Add(std::make_shared<TraitTool>("wild_read", TraitTool::Traits{.server = "wild"}));
  r->Add(std::make_shared<TraitTool>("mcp__docs__search", TraitTool::Traits{}));
  return r;
}

TEST(SubagentRegistryFiltersTest, StrictReadOnlyAndPlannerRegistries) {
  std::shared_ptr<tool::Registry> r = traitRegistry();
  // Strict read-only execution: only an authorised, read-only, harmless MCP
  // tool may change the host.
  EXPECT_EQ(strictReadOnlyExecutionRegistry(r.get())->Names(),
            (Names{"read_file", "docs_search", "mcp__docs__search"}));
  // The planner keeps use_capability whatever it answers, and no tool that
  // changes the host or is a direct MCP tool.
  EXPECT_EQ(plannerExecutionRegistry(r.get())->Names(), (Names{"use_capability", "read_file", "wild_read"}));
  // The same name without the host mutation trait passes the strict filter, which shows that
  // use_capability was dropped above for its trait and not for its name.
  tool::Registry plain;
  plain.Add(std::make_shared<tool::testing::FakeTool>("use_capability"));
  EXPECT_EQ(strictReadOnlyExecutionRegistry(&plain)->Names(), (Names{"use_capability"}));
  // The parent's read-only registry: MCP tools only of authorised servers
  // and never destructive ones.
  EXPECT_EQ(FilterReadOnlyRegistry(r, {"read_file"})->Names(),
            (Names{"use_capability", "team_wait", "docs_search", "mcp__docs__search"}));
  // A null parent yields an empty registry rather than a null pointer, so callers can use the
  // result directly.
  EXPECT_EQ(strictReadOnlyExecutionRegistry(nullptr)->Len(), 0u);
  EXPECT_EQ(plannerExecutionRegistry(nullptr)->Len(), 0u);
}

TEST(SubagentRegistryFiltersTest, FilterRegistryAndShells) {
  tool::Registry parent;
  for (const char* n : {"read_file", "grep", "bash", "pwsh", "spawn_agents"}) {
    // The last argument marks pwsh as the one tool that is not read-only; the read-only child
    // below depends on this.
    parent.Add(std::make_shared<tool::testing::FakeTool>(n, "", n, std::string_view(n) != "pwsh"));
  }
  // An allow list sets the result order. "BASH" resolves to pwsh although the parent also has
  // bash, "read_*" expands to read_file, names that match nothing vanish silently, and the deny
  // list beats the allow list for spawn_agents.
  EXPECT_EQ(FilterRegistry(&parent, {"grep", "mcp-tool:docs/x", "BASH", "spawn_agents", "missing", "read_*"},
                           {"spawn_agents"})
                ->Names(),
            (Names{"grep", "pwsh", "read_file"}));
  // An empty allow list means the whole parent in its own order, and denying bash leaves pwsh in
  // place.
  EXPECT_EQ(FilterRegistry(&parent, {}, {"bash"})->Names(), (Names{"read_file", "grep", "pwsh", "spawn_agents"}));
  EXPECT_EQ(FilterRegistry(nullptr, {"grep"}, {})->Len(), 0u);

  // The writable child uses the parent's pwsh in the foreground only; the
  // read-only child gets a read-only pwsh and no bash.
  std::shared_ptr<tool::Registry> writable = SubagentToolRegistryForDepthWithRuntime(&parent, {"read_file", "bash"}, 1);
  EXPECT_EQ(writable->Names(), (Names{"read_file", "pwsh"}));
  EXPECT_NE(tool::Ability<foregroundOnlyBash>(writable->Get("pwsh")), nullptr);
  Result<std::string> bg = writable->Get("pwsh")->Execute(Background(), R"({"command":"x","run_in_background":true})");
  // Must be fatal, because the next check reads the error of the result.
  ASSERT_FALSE(bg.ok());
  EXPECT_EQ(bg.error().Message(),
            "blocked: background pwsh is unavailable in subagents; run a foreground command or ask the parent agent to "
            "start a background job");
  // With run_in_background false the arguments reach the wrapped tool unchanged.
  EXPECT_EQ(*writable->Get("pwsh")->Execute(Background(), R"({"command":"x","run_in_background":false})"),
            R"(pwsh:{"command":"x","run_in_background":false})");

  std::shared_ptr<tool::Registry> read_only = ReadOnlySubagentToolRegistryForDepthWithRuntime(&parent, {}, 1);
  // Being marked read-only is not enough here: bash and spawn_agents carry the mark yet are left
  // out, while pwsh lacks it and still appears, because a wrapper that reports itself read-only
  // takes its place.
  EXPECT_EQ(read_only->Names(), (Names{"read_file", "grep", "pwsh"}));
  const auto* shell = tool::Ability<readOnlyBash>(read_only->Get("pwsh"));
  ASSERT_NE(shell, nullptr);
  // Pins the schema by length, so an edit that changes its size must update this number, and one
  // of equal size goes unnoticed.
  EXPECT_EQ(shell->Schema().size(), 320u);
  EXPECT_TRUE(shell->ReadOnly());
  EXPECT_EQ(shell->Description(),
            "pwsh Only permission-classified read-only commands are allowed; shell operators, background execution, "
            "process preservation, and write-capable arguments are blocked.");
}

}  // namespace
}  // namespace tw::agent
