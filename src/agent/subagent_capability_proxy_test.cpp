/*
 * Tests the use_capability proxy of child registries from the choice of proxy to the calls made
 * through it. Most tests build a Parent, whose fake front end resolves tools in the parent's
 * registry, and derive a child from it with the registry builders. Run counters on the parent's
 * tools and a resolve counter on the front end then show how far a call travelled. The last two
 * tests use the real UseCapabilityTool to check that a child's front end is separate, starts
 * unbound and sits over the given runtime.
 */
#include "agent/subagent_capability_proxy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/subagent_registry.h"
#include "capability/mcp_runtime.h"
#include "capability/subagent_proxy.h"
#include "capability/use_capability.h"
#include "tool/errors.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using Names = std::vector<std::string>;

// A tool that counts its runs.
class CountingTool : public tool::testing::FakeTool {
 public:
  CountingTool(std::string name, bool read_only) : FakeTool(std::move(name), "", "a counting tool", read_only) {}
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    ++runs;
    return FakeTool::Execute(ctx, arguments);
  }
  // Mutable because Execute is const. The count belongs to the parent's instance, so it shows
  // whether a child's call got through to that tool.
  mutable std::atomic<int> runs{0};
};

// A front end that resolves "tool:" ids in the registry it was made over,
// as the session's front end does with the parent's registry, and answers
// list and search with fixed pages.
class RegistryFrontend : public tool::Tool, public tool::CallResolver, public tool::BatchClassifier {
 public:
  explicit RegistryFrontend(const tool::Registry* registry) : registry_(registry) {}
  std::string Name() const override { return "use_capability"; }
  std::string Description() const override { return "proxy"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return true; }
  // Goes through ResolveCall, so the resolved counter covers both ways into the front end. A call
  // marked skip_execute already carries its result and has no target to run.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(tool::ResolvedCall call, ResolveCall(ctx, arguments));
    if (call.skip_execute) return call.result;
    return call.target->Execute(ctx, call.args);
  }
  Result<tool::ResolvedCall> ResolveCall(const Context&, std::string_view arguments) const override {
    // Counted before parsing, so even malformed arguments leave a trace that the front end was
    // reached.
    ++resolved;
    Result<json::Value> v = json::Value::Parse(arguments);
    if (!v.ok()) return v.error();
    const std::optional<json::Value> action_v = v->Find("action");
    const std::optional<json::Value> id_v = v->Find("capability_id");
    const std::string action(action_v ? action_v->AsString() : "");
    const std::string id(id_v ? id_v->AsString() : "");
    tool::ResolvedCall call;
    call.display_name = "use_capability";
    call.proxy_action = action;
    call.capability_id = id;
    if (action == "list") {
      call.skip_execute = true;
      // Mixes entries a child restricted to docs may see (session:tool_result, docs) with ones the
      // filter has to drop (tool:job_kill, github).
      call.result = R"({"capabilities":[{"id":"session:tool_result"},{"id":"tool:job_kill"}],)"
                    R"("servers":[{"name":"docs"},{"name":"github"}],"note":""})";
      return call;
    }
    if (action == "search") {
      call.skip_execute = true;
      call.result = search_page;
      return call;
    }
    if (action == "inspect") {
      // Echoes the id, so a test can tell that the inspect call really arrived here.
      call.skip_execute = true;
      call.result = "inspected " + id;
      return call;
    }
    // Looks in the parent's registry, where job_kill exists. A child call that wrongly ended up
    // here would therefore find the tool instead of reporting it unavailable.
    if (HasPrefix(id, "tool:")) {
      call.target_name = id.substr(5);
      call.target = registry_->Get(call.target_name);
      if (std::optional<json::Value> args = v->Find("arguments")) call.args = std::string(args->Raw());
      if (!call.target) return Errorf("unknown tool %q", call.target_name);
      call.read_only = call.target->ReadOnly();
      return call;
    }
    // Other ids, such as those of MCP tools, get one fixed target that is not taken from the
    // registry. Seeing its name shows that the front end did the resolving.
    call.target_name = "mcp__docs__search";
    call.target = std::make_shared<tool::testing::FakeTool>("mcp__docs__search");
    return call;
  }
  // Calls everything known and read-only, so an unknown class seen through the proxy can only be
  // the proxy's own verdict.
  tool::CallClass ClassifyCall(std::string_view) const override { return {.known = true, .read_only = true}; }

  mutable std::atomic<int> resolved{0};
  // Not valid JSON by default, which drives the proxy into its handling of an unreadable search
  // page.
  std::string search_page = "not json";

 private:
  // Not owned. In Parent the registry itself holds this front end, and it must stay alive while
  // calls are resolved.
  const tool::Registry* registry_;
};

// The default initialisers of the members below run before the constructor body, so the shared
// tools exist by the time they are added. registry is declared first and so is destroyed last,
// after the members that refer to it.
struct Parent {
  Parent() {
    for (const char* n : {"read_file", "grep"}) registry.Add(std::make_shared<tool::testing::FakeTool>(n));
    registry.Add(bash);
    registry.Add(job_kill);
    registry.Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__docs__search", "docs", "search"));
    registry.Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__docs__fetch", "docs", "fetch"));
    // The server's name differs from the part in the tool name, so a key built from the metadata
    // can be told from one built by splitting the name.
    registry.Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__my_server__q", "My Server", "q"));
    registry.Add(frontend);
  }
  tool::Registry registry;
  std::shared_ptr<CountingTool> bash = std::make_shared<CountingTool>("bash", false);
  std::shared_ptr<CountingTool> job_kill = std::make_shared<CountingTool>("job_kill", false);
  std::shared_ptr<RegistryFrontend> frontend = std::make_shared<RegistryFrontend>(&registry);
};

// Null when the child has no such proxy. The pointer is borrowed from the child's tool, so the
// child registry must outlive its use.
const capability::restrictedCapabilityProxy* proxyOf(const std::shared_ptr<tool::Registry>& child) {
  return tool::Ability<capability::restrictedCapabilityProxy>(child->Get("use_capability"));
}

TEST(SubagentCapabilityProxyTest, WhichProxyAChildGets) {
  Parent p;
  // An empty list or one naming use_capability, even padded with blanks, gives an unrestricted
  // proxy. Plain tools give none, and neither do the two incomplete references: "mcp-server: "
  // names no server and "mcp-tool:docs/" no tool. The wildcard matches the parent's docs tools and
  // so gives a restricted proxy.
  struct Case {
    Names allowed;
    bool has_proxy;
    bool restricted;
  } cases[] = {
      {{}, true, false},
      {{"read_file", " use_capability "}, true, false},
      {{"read_file"}, false, false},
      {{"read_file", "bash"}, false, false},
      {{"mcp-server:docs"}, true, true},
      {{"mcp-server: "}, false, false},
      {{"mcp-tool:docs/"}, false, false},
      {{"mcp__docs__*"}, true, true},
  };
  for (const Case& c : cases) {
    // The read-only and the writable builder must come to the same decision for each list.
    for (bool read_only : {false, true}) {
      std::shared_ptr<tool::Registry> child =
          read_only ? ReadOnlySubagentToolRegistryForDepthWithRuntime(&p.registry, c.allowed, 1)
                    : SubagentToolRegistryForDepthWithRuntime(&p.registry, c.allowed, 1);
      const auto* proxy = proxyOf(child);
      ASSERT_EQ(proxy != nullptr, c.has_proxy) << testing::PrintToString(c.allowed) << read_only;
      // The parent's front end itself never reaches a child.
      EXPECT_NE(child->Get("use_capability"), tool::ToolPtr(p.frontend));
      if (proxy) {
        EXPECT_EQ(proxy->restricted(), c.restricted) << testing::PrintToString(c.allowed);
      }
    }
  }
  // Without a proxy the child holds just the two listed tools; nothing else of the parent's slips
  // in.
  EXPECT_EQ(SubagentToolRegistryForDepthWithRuntime(&p.registry, {"read_file", "bash"}, 1)->Names(),
            (Names{"read_file", "bash"}));
}

TEST(SubagentCapabilityProxyTest, AllowlistKeys) {
  Parent p;
  using Set = std::set<std::string, std::less<>>;
  EXPECT_EQ(mcpCapabilityAllowlist(&p.registry, {}), std::nullopt);
  // The wildcard yields docs/search and docs/fetch; use_capability and read_file yield nothing.
  // The padded reference is cleaned to git/log, and "mcp-server:a/b" is rejected as a server name.
  // mcp__plain__x is not registered with the parent, so its key comes from splitting the name.
  EXPECT_EQ(*mcpCapabilityAllowlist(&p.registry, {"mcp__docs__*", "use_capability", "read_file", "mcp__my_server__q",
                                                  " mcp-tool: git / log ", "mcp-server:a/b", "mcp__plain__x"}),
            (Set{"mcp-tool:docs/search", "mcp-tool:docs/fetch", "mcp-tool:My Server/q", "mcp-tool:git/log",
                 "mcp-tool:plain/x"}));
}

TEST(SubagentCapabilityProxyTest, RestrictedProxyChecksCallsAndFiltersDiscovery) {
  Parent p;
  std::shared_ptr<tool::Registry> child = SubagentToolRegistryForDepthWithRuntime(&p.registry, {"mcp-server:docs"}, 1);
  const auto* proxy = proxyOf(child);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->servers(), (capability::CapabilitySet{"docs"}));
  const Context ctx = Background();

  // check returns an error that is false when the call is allowed. The action is accepted in spite
  // of its blanks and capitals.
  EXPECT_FALSE(proxy->check(R"({"action":" LIST "})"));
  EXPECT_FALSE(proxy->check(R"({"action":"search","query":"x"})"));
  EXPECT_FALSE(proxy->check(R"({"action":"inspect","capability_id":"mcp-server:docs"})"));
  // The session's tool result may be inspected although the allowed list does not name it.
  EXPECT_FALSE(proxy->check(R"({"action":"inspect","capability_id":"session:tool_result"})"));
  EXPECT_EQ(proxy->check(R"({"action":"inspect"})").Message(), "capability_id is required");
  // An array is valid JSON but not an arguments object, so it is refused before any action is
  // considered.
  EXPECT_TRUE(HasPrefix(proxy->check(R"([1])").Message(), "invalid args: "));

  // Taken before the refused calls and compared after them, so a refusal that still consulted the
  // front end would show up.
  const int before = p.frontend->resolved;
  Result<tool::ResolvedCall> refused =
      proxy->ResolveCall(ctx, R"({"action":"call","capability_id":"mcp-tool:docs/search"})");
  // Allowing "mcp-server:docs" does not admit a call to the tool id "mcp-tool:docs/search"; the id
  // itself falls outside the list.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "capability \"mcp-tool:docs/search\" is outside this subagent's allowed-tools");
  EXPECT_EQ(proxy->Execute(ctx, R"({"action":"call","capability_id":"tool:job_kill"})").error().Message(),
            "capability \"tool:job_kill\" is outside this subagent's allowed-tools");
  EXPECT_FALSE(proxy->ClassifyCall(R"({"action":"call","capability_id":"tool:job_kill"})").known);
  EXPECT_TRUE(proxy->ClassifyCall(R"({"action":"list"})").known);
  EXPECT_EQ(p.frontend->resolved, before) << "a refused call never reaches the front end";

  Result<tool::ResolvedCall> list = proxy->ResolveCall(ctx, R"({"action":"list"})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // tool:job_kill and the github server are gone, session:tool_result and docs remain, and the
  // front end's empty note is replaced by one that says the list was filtered.
  EXPECT_EQ(
      list->result,
      "{\n  \"capabilities\": [\n    {\n      \"id\": \"session:tool_result\"\n    }\n  ],\n  \"servers\": [\n    "
      "{\n      \"name\": \"docs\"\n    }\n  ],\n  \"note\": \"list is filtered to this subagent's allowed MCP "
      "servers.\"\n}");
  // The fake's page cannot be parsed, so the proxy answers with no results rather than passing the
  // unfiltered text on.
  EXPECT_EQ(*proxy->Execute(ctx, R"({"action":"search","query":"x"})"),
            R"({"query":"","results":[],"note":"search result was unreadable; filtered fail-closed"})");
  EXPECT_EQ(*proxy->Execute(ctx, R"({"action":"inspect","capability_id":"mcp-server:docs"})"),
            "inspected mcp-server:docs");
}

TEST(SubagentCapabilityProxyTest, ChildCallsRunTheChildsOwnTools) {
  Parent p;
  const Context ctx = Background();
  // Both ways of getting an unrestricted proxy, an empty list and one naming use_capability, must
  // keep tool calls inside the child.
  for (const Names& allowed : {Names{}, Names{"read_file", "bash", "use_capability"}}) {
    std::shared_ptr<tool::Registry> child = SubagentToolRegistryForDepthWithRuntime(&p.registry, allowed, 1);
    const auto* proxy = proxyOf(child);
    ASSERT_NE(proxy, nullptr);

    // job_kill is denied to children: the parent's tool is out of reach.
    Result<tool::ResolvedCall> kill = proxy->ResolveCall(ctx, R"({"action":"call","capability_id":"tool:job_kill"})");
    // A missing tool is no error of resolution: the call comes back without a target, marked
    // unavailable, with the explanation as its result.
    ASSERT_TRUE(kill.ok()) << kill.error().Message();
    EXPECT_EQ(kill->target, nullptr);
    EXPECT_TRUE(kill->skip_execute && kill->unavailable);
    EXPECT_EQ(kill->result, "capability unavailable: tool \"job_kill\" is not registered in this session");
    EXPECT_EQ(*proxy->Execute(ctx, R"({"action":"call","capability_id":"tool:job_kill","arguments":{"id":"1"}})"),
              "capability unavailable: tool \"job_kill\" is not registered in this session");
    EXPECT_EQ(p.job_kill->runs, 0);

    // The shell is the child's foreground-only one.
    const std::string background =
        R"({"action":"call","capability_id":"tool:bash","arguments":{"command":"sleep 9","run_in_background":true}})";
    // Resolving a background command succeeds; the block comes only when the wrapper around bash
    // is executed. The parent's counter staying at 0 shows that the command never got through.
    Result<tool::ResolvedCall> bash = proxy->ResolveCall(ctx, background);
    ASSERT_TRUE(bash.ok()) << bash.error().Message();
    EXPECT_NE(tool::Ability<foregroundOnlyBash>(bash->target), nullptr);
    Result<std::string> ran = proxy->Execute(ctx, background);
    ASSERT_FALSE(ran.ok());
    EXPECT_TRUE(tool::BlockedMessage(ran.error()).has_value());
    EXPECT_EQ(ran.error().Message(),
              "blocked: background bash is unavailable in subagents; run a foreground command or ask the parent agent "
              "to start a background job");
    EXPECT_EQ(p.bash->runs, 0);
    // A foreground command does pass through the wrapper to the parent's counting tool, which
    // echoes its name and arguments.
    EXPECT_EQ(*proxy->Execute(ctx, R"({"action":"call","capability_id":"tool:bash","arguments":{"command":"ls"}})"),
              R"(bash:{"command":"ls"})");
    EXPECT_EQ(p.bash->runs, 1);
    // p is shared by both passes of the loop, so a count left at 1 would break the check for 0 in
    // the second.
    p.bash->runs = 0;

    // MCP targets come from the front end.
    Result<tool::ResolvedCall> mcp =
        proxy->ResolveCall(ctx, R"({"action":"call","capability_id":"mcp-tool:docs/search"})");
    ASSERT_TRUE(mcp.ok());
    EXPECT_EQ(mcp->target->Name(), "mcp__docs__search");
  }
}

TEST(SubagentCapabilityProxyTest, TheChildsFrontEndIsItsOwnAndStartsUnbound) {
  tool::Registry parent;
  auto real = std::make_shared<capability::UseCapabilityTool>();
  parent.Add(real);
  parent.Add(std::make_shared<tool::testing::FakeTool>("read_file"));
  // Bound before the child is built, so a front end that carried the parent's binding over would
  // be able to answer the inspect call below.
  real->bindToolResultSession([]() -> tool::ToolPtr { return std::make_shared<tool::testing::FakeTool>("t"); });
  std::shared_ptr<tool::Registry> child = ReadOnlySubagentToolRegistryForDepthWithRuntime(&parent, {}, 1);
  const auto* proxy = proxyOf(child);
  ASSERT_NE(proxy, nullptr);
  EXPECT_NE(proxy->frontend(), tool::ToolPtr(real));
  const Context ctx = Background();
  const std::string inspect = R"({"action":"inspect","capability_id":"session:tool_result"})";
  // Fails until the child is bound for itself. Binding through the tool in the child registry must
  // then reach the front end behind the proxy.
  EXPECT_FALSE(proxy->ResolveCall(ctx, inspect).ok());
  ASSERT_TRUE(capability::BindToolResultSession(
      child->Get("use_capability"), []() -> tool::ToolPtr { return std::make_shared<tool::testing::FakeTool>("t"); }));
  EXPECT_TRUE(proxy->ResolveCall(ctx, inspect).ok());
}

// With the runtime's MCP capability runtime a child's use_capability is a
// front end of its own over that runtime; without one it is a copy of the
// parent's. A parent without use_capability gives its children none.
TEST(SubagentCapabilityProxyTest, AChildsFrontEndIsOverTheRuntimesMCPCapabilityRuntime) {
  auto parent = std::make_shared<tool::Registry>();
  parent->Add(std::make_shared<tool::testing::FakeTool>("read_file"));
  std::shared_ptr<capability::MCPCapabilityRuntime> runtime =
      capability::MCPCapabilityRuntime::New(Background(), nullptr, {}, parent, nullptr);
  // Null has several causes: no proxy, a front end of another type, or one without a runtime. That
  // is why the copied case first asserts that a proxy exists.
  auto runtimeOf =
      [](const std::shared_ptr<tool::Registry>& child) -> std::shared_ptr<capability::MCPCapabilityRuntime> {
    const auto* proxy = proxyOf(child);
    if (!proxy) return nullptr;
    const auto* real = tool::Ability<capability::UseCapabilityTool>(proxy->frontend());
    return real ? real->runtime() : nullptr;
  };
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    auto build = [&](const std::shared_ptr<capability::MCPCapabilityRuntime>& rt) {
      return read_only ? ReadOnlySubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1, rt)
                       : SubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1, rt);
    };
    // The first pass leaves a UseCapabilityTool in the parent, so it is removed again here.
    // Passing a runtime must not give the child a front end that its parent lacks.
    parent->RemovePrefix("use_capability");
    EXPECT_EQ(build(runtime)->Get("use_capability"), nullptr);
    // Made without a runtime, so one found in a child can only be the runtime handed to the
    // builder.
    parent->Add(std::make_shared<capability::UseCapabilityTool>());
    std::shared_ptr<tool::Registry> copied = build(nullptr);
    ASSERT_NE(proxyOf(copied), nullptr);
    EXPECT_EQ(runtimeOf(copied), nullptr);
    std::shared_ptr<tool::Registry> child = build(runtime);
    EXPECT_EQ(runtimeOf(child), runtime);
    // Each child has a front end of its own.
    EXPECT_NE(proxyOf(build(runtime))->frontend(), proxyOf(child)->frontend());
  }

  // The runner builds its children's registries over the runtime it is
  // given.
  SubagentRunnerOptions o;
  o.parent_reg = parent;
  std::shared_ptr<SubagentRunner> runner = NewSubagentRunner(std::move(o));
  ProfileExecSpec spec;
  spec.grant.read_only = true;
  // The same runner builds once before and once after it is given the runtime; only the registry
  // built afterwards has a front end over it.
  Result<SubagentRunner::childTools> before = runner->buildSubagentRegistry({}, 1, spec);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(runtimeOf(before->registry), nullptr);
  runner->WithMCPCapabilityRuntime(runtime);
  Result<SubagentRunner::childTools> after = runner->buildSubagentRegistry({}, 1, spec);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(runtimeOf(after->registry), runtime);
}

}  // namespace
}  // namespace tw::agent
