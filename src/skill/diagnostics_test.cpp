/*
 * Runs both checks over small tables of references and requirements. The tool table uses one skill
 * of the package "acme" and bindings from two packages, so it covers known names, aliases, globs
 * and the limits between packages. The requirement test mixes servers that are fine, failed and
 * not configured in one call, which also fixes the order of the findings.
 */
#include "skill/diagnostics.h"

#include "config/config.h"
#include "gtest/gtest.h"
#include "tool/registry.h"

namespace tw::skill {
namespace {

// Derives the identities from server and raw name: "github" and "create_issue" give
// "mcp__github__create_issue" and "mcp-tool:github/create_issue".
tool::MCPBinding Binding(std::string package, std::string server, std::string raw) {
  tool::MCPBinding b;
  b.package = std::move(package);
  b.server = std::move(server);
  b.raw_name = std::move(raw);
  b.visible_name = b.raw_name;
  b.callable_name = "mcp__" + b.server + "__" + b.raw_name;
  b.capability_id = "mcp-tool:" + b.server + "/" + b.raw_name;
  return b;
}

TEST(ToolReferences, Table) {
  Skill s;
  s.Name = "demo";
  s.Plugin = "acme";
  // Two servers of the same package share a raw name, which makes the bare "create_issue"
  // ambiguous while its qualified form still resolves.
  const std::vector<tool::MCPBinding> bindings = {Binding("acme", "github", "create_issue"),
                                                  Binding("acme", "gitlab", "create_issue"),
                                                  Binding("other", "jira", "create_ticket")};
  struct Case {
    std::string ref, code, severity;
  } cases[] = {
      {"read_file", "", ""},
      {"mcp-tool:github", "skill.tool_reference_invalid", "warning"},
      {"mcp__x", "skill.tool_reference_invalid", "warning"},
      {"re[ad", "skill.tool_reference_invalid", "warning"},
      {"Bash(git *)", "skill.tool_reference_unverified", "info"},
      {"mcp__github__*", "", ""},
      {"create_issue", "skill.tool_reference_ambiguous", "warning"},
      {"mcp-tool:github/create_issue", "", ""},
      {"create_ticket", "skill.tool_reference_unknown", "warning"},  // another package's binding
      {"web:search", "skill.tool_reference_unverified", "info"},
      {"frobnicate", "skill.tool_reference_unknown", "warning"},
      {"read_*", "", ""},
  };
  for (const Case& c : cases) {
    // The spaces check trimming, and the empty entry must add no finding.
    s.AllowedTools = {"  " + c.ref + " ", ""};
    std::vector<ToolReferenceDiagnostic> got = CheckToolReferences({s}, {"read_file", "grep"}, {}, bindings);
    if (c.code.empty()) {
      EXPECT_TRUE(got.empty()) << c.ref << ": " << (got.empty() ? "" : got[0].message);
      continue;
    }
    // Stops the test here, because the lines below read got[0].
    ASSERT_EQ(got.size(), 1u) << c.ref;
    EXPECT_EQ(got[0].code, c.code) << c.ref;
    EXPECT_EQ(got[0].severity, c.severity) << c.ref;
    EXPECT_EQ(got[0].reference, c.ref);
    EXPECT_EQ(got[0].skill, "demo");
  }
  s.AllowedTools = {"frobnicate"};
  EXPECT_EQ(CheckToolReferences({s}, {}, {}, {})[0].message,
            "skill \"demo\" allowed-tools reference \"frobnicate\" is not a known tool identity");
}

TEST(MCPRequirements, Table) {
  config::PluginEntry github;
  github.name = " github ";
  config::PluginEntry db;
  db.name = "db";
  Skill s;
  s.Name = "s";
  s.AutoUse = "Require";
  // The space after the colon makes the first entry a different, missing server. The second is
  // fine, db has failed, "none" is not configured, and "tool:x" is not a server requirement: three
  // findings.
  s.Requires = {"mcp-server: github", "mcp-server:github", "mcp-server:db", "mcp-server:none", "tool:x"};
  std::vector<ToolReferenceDiagnostic> got = CheckMCPRequirements({s}, {github, db}, {{"db", "exit 1"}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].code, "skill.mcp_dependency_missing");
  EXPECT_EQ(got[0].reference, "mcp-server: github");
  EXPECT_EQ(got[0].message, "skill \"s\" requires mcp-server: github but that MCP server is not configured");
  EXPECT_EQ(got[1].message, "skill \"s\" requires mcp-server:db which is host-failed: exit 1");
  EXPECT_EQ(got[2].reference, "mcp-server:none");
  // With no servers configured each server requirement would be missing, so an empty result shows
  // that auto-use alone decides.
  s.AutoUse = "suggest";
  EXPECT_TRUE(CheckMCPRequirements({s}, {}, {}).empty());
}

}  // namespace
}  // namespace tw::skill
