/*
 * Checks the rewriting of allowed tools, the preparation of a plug-in skill and the test of its
 * requirements. Stores are built with discovery off, so skills are made by hand and passed
 * straight to Prepare and ValidateInvocation. binding() supplies MCP bindings with predictable
 * names, from which the expected strings follow.
 */
#include "skill/invocation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skill/errors.h"
#include "skill/store.h"

namespace tw::skill {
namespace {

using ::testing::ElementsAre;

// binding("db", "query") has the callable name "mcp__db__query" and the capability id
// "mcp-tool:db/query".
tool::MCPBinding binding(std::string server, std::string raw, std::string package = "acme") {
  tool::MCPBinding b;
  b.package = std::move(package);
  b.server = server;
  b.raw_name = raw;
  b.visible_name = raw;
  b.callable_name = "mcp__" + server + "__" + raw;
  b.capability_id = "mcp-tool:" + server + "/" + raw;
  return b;
}

TEST(InvocationTest, BindAllowedTools) {
  const auto db = binding("db", "query");
  const auto web = binding("web", "query");
  const auto dbx = binding("db", "exec");
  // "query" names one binding and becomes two entries; "read_file" names none and is kept.
  EXPECT_THAT(bindAllowedTools({"query", "read_file"}, {db}),
              ElementsAre("mcp__db__query", "mcp-tool:db/query", "read_file"));
  // Two servers offer "query", so the entry is ambiguous and stays as written.
  EXPECT_THAT(bindAllowedTools({"query"}, {db, web}), ElementsAre("query"));
  // The ids follow the order of the bindings given, exec before query; web does not match and adds
  // nothing.
  EXPECT_THAT(bindAllowedTools({"mcp__db__*"}, {dbx, db, web}),
              ElementsAre("mcp__db__*", "mcp-tool:db/exec", "mcp-tool:db/query"));
  // "*" matches the callable name and "use_capability": nothing is added.
  EXPECT_THAT(bindAllowedTools({"*"}, {db}), ElementsAre("*"));
  // The "[" makes it a pattern, but a malformed one matches no name, so only the entry itself
  // remains.
  EXPECT_THAT(bindAllowedTools({"[bad"}, {db}), ElementsAre("[bad"));
  EXPECT_TRUE(bindAllowedTools({}, {db}).empty());
}

TEST(InvocationTest, PrepareOnceWithThePackagesBindings) {
  auto store = Store::New({.DisableDiscovery = true});
  Skill s;
  s.Name = "report";
  s.Plugin = "acme";
  s.Body = "Do it.\n\n";
  s.AllowedTools = {"query"};
  // Without a binding function nothing changes.
  EXPECT_EQ(store->Prepare(s), s);
  // Of four bindings, ToolBindingsForSkill drops the one of package "other"; Prepare then drops
  // the nameless one and the duplicate, which leaves one. Had the duplicate stayed, "query" would
  // not have been bound.
  store->ConfigureToolBindings([](const Skill& k) {
    return ToolBindingsForSkill({binding("db", "query"), binding("db", "query"), binding("x", "y", "other"),
                                 [] {
                                   auto b = binding("db", "nameless");
                                   b.callable_name.clear();
                                   return b;
                                 }()},
                                k);
  });
  Skill once = store->Prepare(s);
  EXPECT_TRUE(once.runtimeBindingsPrepared);
  EXPECT_THAT(once.AllowedTools, ElementsAre("mcp__db__query", "mcp-tool:db/query"));
  // The two line breaks that end "Do it." are cut before the section is added, and the text ends
  // without a line break.
  EXPECT_EQ(once.Body,
            "Do it.\n\n## Runtime MCP tool bindings\n\nThese host-generated bindings are authoritative for this "
            "invocation. Use the exact direct name below; if only `use_capability` is available, use the stable "
            "capability ID. Short or Claude-style MCP names in this skill refer to these bindings.\n\n- `db/query` → "
            "`mcp__db__query` (capability `mcp-tool:db/query`)");
  // An already prepared skill comes back equal, with no second section.
  EXPECT_EQ(store->Prepare(once), once);
  // A plug-in name of blanks counts as none.
  Skill plain = s;
  plain.Plugin = " ";
  EXPECT_FALSE(store->Prepare(plain).runtimeBindingsPrepared);
}

TEST(InvocationTest, RequirementsAndProfiles) {
  auto store = Store::New({.DisableDiscovery = true});
  Skill s;
  s.Name = "db-report";
  s.Requires = {"mcp-server:db", "mcp-server:web"};
  EXPECT_FALSE(store->ValidateInvocation(s));
  // The readiness function reports only the first requirement as missing, so the message must name
  // db and not web.
  store->ConfigureInvocationPolicy(
      " Full ", [](const std::vector<std::string>& req) { return std::vector<std::string>{req.front()}; });
  EXPECT_EQ(store->runtimeProfile(), "balanced");
  Error err = store->ValidateInvocation(s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrSkillInvocationUnavailable));
  EXPECT_EQ(err.Message(),
            "skill invocation unavailable: skill \"db-report\" requires unavailable capabilities: mcp-server:db");
  // A skill without requirements passes even though the readiness function is set.
  EXPECT_FALSE(store->ValidateInvocation(Skill{.Name = "free"}));
  EXPECT_EQ(normalizeRuntimeProfile("fast"), "");
  EXPECT_EQ(normalizeRuntimeProfile(" Delivery"), "delivery");
}

}  // namespace
}  // namespace tw::skill
