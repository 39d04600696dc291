/*
 * Checks the output filters, the allow-list lookup and the copying of front ends behind a
 * subagent's capability proxy, using hand-written JSON and fake tools. The filter tests compare
 * whole output strings, so key order, indentation and the wording of notes are all pinned down.
 * The copying test binds a front end first and then looks at which copies see a binding. No test
 * here sends a call through the proxy.
 */
#include "capability/subagent_proxy.h"

#include <gtest/gtest.h>

#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::capability {
namespace {

TEST(SubagentProxyTest, ListFilterKeepsAllowedServersAndFailsClosed) {
  // The closing brace is left off and added by the cases that use the page. The filter keeps the
  // session row and the " docs " server, whose name matches once trimmed but is printed with its
  // spaces. The entries 7 and "x" are dropped as non-objects, and the cursor, catalog version and
  // truncated mark do not survive.
  const std::string page = R"({"catalog_version":"v1","capabilities":[{"id":"session:tool_result","kind":"session"},)"
                           R"({"id":"mcp-tool:docs/search"},{"id":"skill:review"},7],)"
                           R"("servers":[{"name":"github"},{"name":" docs ","status":"ready"},"x"],)"
                           R"("next_cursor":"c2","truncated":true,"note":"page one")";
  // After the full page come a note that already holds the filter sentence and must not get it
  // twice, a page without capabilities or note, text that is not JSON, servers given as an object
  // instead of an array, and an empty server set, which drops even the session row.
  struct Case {
    std::string text;
    CapabilitySet servers;
    std::string want;
  } cases[] = {
      {page + "}",
       {"docs"},
       "{\n  \"capabilities\": [\n    {\n      \"id\": \"session:tool_result\",\n      \"kind\": \"session\"\n    }\n  "
       "],\n  \"servers\": [\n    {\n      \"name\": \" docs \",\n      \"status\": \"ready\"\n    }\n  ],\n  "
       "\"note\": \"page one Filtered to this subagent's allowed MCP servers.\"\n}"},
      {R"({"capabilities":[],"servers":[],"note":"x. Filtered to this subagent's allowed MCP servers."})",
       {"docs"},
       "{\n  \"capabilities\": [],\n  \"servers\": [],\n  \"note\": \"x. Filtered to this subagent's allowed MCP "
       "servers.\"\n}"},
      {R"({"servers":[{"name":"docs"}]})",
       {"docs"},
       "{\n  \"capabilities\": [],\n  \"servers\": [\n    {\n      \"name\": \"docs\"\n    }\n  ],\n  \"note\": "
       "\"list is filtered to this subagent's allowed MCP servers.\"\n}"},
      {"not json",
       {"docs"},
       "{\n  \"capabilities\": [],\n  \"note\": \"list is filtered to this subagent's allowed MCP servers. List "
       "payload was unreadable; returning no servers (fail-closed).\",\n  \"servers\": []\n}"},
      {R"({"servers":{"name":"docs"}})",
       {"docs"},
       "{\n  \"capabilities\": [],\n  \"note\": \"list is filtered to this subagent's allowed MCP servers. List "
       "payload was unreadable; returning no servers (fail-closed).\",\n  \"servers\": []\n}"},
      {page + "}",
       {},
       "{\n  \"capabilities\": [],\n  \"note\": \"list is filtered to this subagent's allowed MCP servers. No allowed "
       "MCP servers were resolved from the profile allowlist.\",\n  \"servers\": []\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterCapabilityListResult(c.text, c.servers), c.want) << c.text;
  EXPECT_EQ(emptyCapabilityListResult(" "),
            "{\n  \"capabilities\": [],\n  \"note\": \"list is filtered to this subagent's allowed MCP servers.\",\n  "
            "\"servers\": []\n}");
}

TEST(SubagentProxyTest, SearchFilterKeepsAllowedHitsAndFailsClosed) {
  const CapabilitySet allowed = {"mcp-server:docs", "mcp-tool:docs/search"};
  EXPECT_EQ(filterCapabilitySearchResult("{broken", allowed),
            R"({"query":"","results":[],"note":"search result was unreadable; filtered fail-closed"})");
  // Valid JSON is not enough: results must be an array, and when it is not, the readable query "q"
  // is dropped as well.
  EXPECT_EQ(filterCapabilitySearchResult(R"({"query":"q","results":"x"})", allowed),
            R"({"query":"","results":[],"note":"search result was unreadable; filtered fail-closed"})");
  // The hit with spaces around its id matches after trimming and is printed unchanged, while null
  // and the skill hit are dropped.
  EXPECT_EQ(filterCapabilitySearchResult(
                R"({"query":"find <docs>","catalog_version":"v","results":[{"capability_id":"skill:review"},)"
                R"({"capability_id":" mcp-tool:docs/search ","score":2},null,{"capability_id":"mcp-server:docs"}],)"
                R"("note":"two hits"})",
                allowed),
            "{\n  \"query\": \"find \\u003cdocs\\u003e\",\n  \"results\": [\n    {\n      \"capability_id\": \" "
            "mcp-tool:docs/search \",\n      \"score\": 2\n    },\n    {\n      \"capability_id\": "
            "\"mcp-server:docs\"\n    }\n  ],\n  \"note\": \"two hits Filtered to this subagent's allowed "
            "capabilities.\"\n}");
  // With no hits in the input the note stays empty instead of gaining the filter sentence.
  EXPECT_EQ(filterCapabilitySearchResult(R"({"query":"q","results":[]})", allowed),
            "{\n  \"query\": \"q\",\n  \"results\": [],\n  \"note\": \"\"\n}");
}

TEST(SubagentProxyTest, ServersOfAnAllowlist) {
  // Two keys name docs, yet it appears once; tool:x contributes no server.
  EXPECT_EQ(serversFromCapabilityAllowlist({"mcp-server:docs", "mcp-tool:git/log", "mcp-tool:docs/search", "tool:x"}),
            (CapabilitySet{"docs", "git"}));
}

TEST(SubagentProxyTest, ClonesStartUnboundAndKeepTheirSets) {
  auto real = std::make_shared<UseCapabilityTool>();
  // Bound before copying, so that a null target on the copy shows that the binding was not carried
  // over.
  real->bindToolResultSession(
      []() -> tool::ToolPtr { return std::make_shared<tool::testing::FakeTool>("session_tool_result"); });
  tool::ToolPtr copy = cloneCapabilityFrontend(real);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, tool::ToolPtr(real));
  EXPECT_EQ(tool::Ability<UseCapabilityTool>(copy)->currentToolResultTarget(), nullptr);
  EXPECT_EQ(cloneCapabilityFrontend(nullptr), nullptr);

  auto registry = std::make_shared<tool::Registry>();
  auto proxy = std::make_shared<restrictedCapabilityProxy>(real, CapabilitySet{"mcp-server:docs"},
                                                           CapabilitySet{"docs"}, registry);
  tool::ToolPtr twin = cloneCapabilityFrontend(proxy);
  const auto* clone = tool::Ability<restrictedCapabilityProxy>(twin);
  ASSERT_NE(clone, nullptr);
  // The cloned proxy must wrap a copy of the front end; if both shared one, binding the child's
  // conversation would rebind the parent's.
  EXPECT_NE(clone->frontend(), tool::ToolPtr(real));
  EXPECT_EQ(*clone->allowed(), CapabilitySet{"mcp-server:docs"});
  EXPECT_EQ(clone->servers(), CapabilitySet{"docs"});
  EXPECT_EQ(tool::Ability<UseCapabilityTool>(clone->frontend())->currentToolResultTarget(), nullptr);

  // Binding the proxy binds its own front end only.
  EXPECT_TRUE(BindToolResultSession(
      twin, []() -> tool::ToolPtr { return std::make_shared<tool::testing::FakeTool>("session_tool_result"); }));
  EXPECT_NE(tool::Ability<UseCapabilityTool>(clone->frontend())->currentToolResultTarget(), nullptr);
  EXPECT_FALSE(BindToolResultSession(nullptr, {}));
}

}  // namespace
}  // namespace tw::capability
