/*
 * Checks how contributions are filed, ordered and compared, and how records of other packages
 * become contributions. The catalog tests build small contributions with Make, add them in a
 * deliberately unsorted order and compare what the catalog hands back, with conflicts flattened to
 * their message texts. The adapter tests fill in a skill, hook, command, provider descriptor or
 * server spec and look at the resulting identifier and source. Each test builds its own catalog
 * and records, so none depends on another having run.
 */
#include "extension/contrib/contrib.h"

#include <gtest/gtest.h>

#include "command/command.h"
#include "hook/settings.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "skill/skill.h"

namespace tw::extension::contrib {
namespace {

// Priority, order, version, path and payload keep their defaults, so a test sets by hand just the
// field it wants to vary.
Contribution Make(std::string kind, std::string id, std::string scope, std::string plugin = "",
                  std::string origin = "") {
  Contribution c;
  c.kind = std::move(kind);
  c.id = std::move(id);
  c.source.scope = std::move(scope);
  c.source.plugin_id = std::move(plugin);
  c.source.origin = std::move(origin);
  return c;
}

std::vector<std::string> Texts(const std::vector<ConflictError>& errs) {
  std::vector<std::string> out;
  for (const ConflictError& e : errs) out.push_back(e.Text());
  return out;
}

TEST(Catalog, EmptyCatalogGivesEmptyLists) {
  Catalog c;
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_TRUE(c.All().empty());
  EXPECT_TRUE(c.ByKind("tool").empty());
  EXPECT_TRUE(c.Get("tool", "grep").empty());
  EXPECT_TRUE(c.Conflicts().empty());
  EXPECT_FALSE(c.Frozen());
  c.Freeze();
  EXPECT_TRUE(c.Frozen());
}

TEST(Catalog, ConflictsAreTheTopTierSourcesOfOneKindAndID) {
  Catalog c;
  // beta goes in before alpha, so the expected text proves that sources are sorted by key
  // ("plugin|alpha|" before "plugin|beta|") and not listed in the order added.
  c.Add({Make("tool", "grep", "plugin", "beta"), Make("tool", "grep", "plugin", "alpha")});
  ASSERT_EQ(c.Conflicts().size(), 1u);
  EXPECT_EQ(c.Conflicts()[0].Text(), R"(extension: conflicting tool "grep" claimed by [plugin alpha plugin beta])");
  EXPECT_EQ(c.Conflicts()[0].sources[0].plugin_id, "alpha");

  // A higher tier beside them: the plug-ins no longer take part.
  c.Add(Make("tool", "grep", "project"));
  // "project" ranks 60 against 30 for "plugin", which leaves a single source at the top tier.
  EXPECT_TRUE(c.Conflicts().empty());

  Catalog same;  // one place twice, and additive kinds, never conflict
  // Both "x" entries have the key "global||user_config" and so count as one source. The hook and
  // interceptor pairs do have distinct keys, such as "global||a" and "global||b", and stay out
  // because of their kind.
  same.Add({Make("tool", "x", "global", "", "user_config"), Make("tool", "x", "global", "", "user_config"),
            Make("hook", "PreToolUse#0", "global", "", "a"), Make("hook", "PreToolUse#0", "global", "", "b"),
            Make("interceptor", "tool.before", "plugin", "a"), Make("interceptor", "tool.before", "plugin", "b")});
  EXPECT_TRUE(same.Conflicts().empty());
  // Repeated contributions are stored side by side, not merged.
  EXPECT_EQ(same.Len(), 6u);

  Catalog several;  // sorted by kind, then id
  // The two "z" sources differ in origin alone: "global||" is a prefix of "global||custom" and
  // sorts first, and its label has no parentheses.
  several.Add({Make("tool", "b", "global", "", "x"), Make("tool", "b", "global", "", "y"), Make("skill", "z", "global"),
               Make("skill", "z", "global", "", "custom"), Make("tool", "a", "plugin", "p"),
               Make("tool", "a", "plugin", "q")});
  EXPECT_EQ(Texts(several.Conflicts()),
            (std::vector<std::string>{R"(extension: conflicting skill "z" claimed by [global global (custom)])",
                                      R"(extension: conflicting tool "a" claimed by [plugin p plugin q])",
                                      R"(extension: conflicting tool "b" claimed by [global (x) global (y)])"}));
}

TEST(Catalog, OrderIsKindTierPriorityPluginIDOrderOriginPath) {
  Catalog c;
  Contribution low = Make("tool", "a", "plugin", "p");
  Contribution high = low;
  // Differs from low in priority alone, so their order shows that the higher value comes first
  // within a tier.
  high.priority = 5;
  Contribution origin_b = Make("tool", "a", "global", "", "b");
  Contribution origin_a_path_2 = Make("tool", "a", "global", "", "a");
  origin_a_path_2.source.path = "2";
  Contribution origin_a_path_1 = origin_a_path_2;
  origin_a_path_1.source.path = "1";
  // An unlisted scope ranks 0, below the 10 of "builtin". This entry therefore comes after the
  // builtin one although its id "a" is smaller than "z": the tier is compared before the id.
  Contribution odd = Make("tool", "a", "weird");
  Contribution builtin = Make("tool", "z", "builtin");
  Contribution skill = Make("skill", "s", "builtin");
  c.Add({odd, origin_b, origin_a_path_2, low, builtin, origin_a_path_1, high, skill});
  std::vector<std::string> order;
  for (const Contribution& x : c.All()) {
    order.push_back(x.kind + "/" + x.source.scope + "/" + std::to_string(x.priority) + "/" + x.source.origin + "/" +
                    x.source.path);
  }
  // The skill leads although "builtin" is a low tier, because kind is compared first. The three
  // global entries tie on everything up to order, so origin "a" precedes "b", and path "1"
  // precedes "2".
  EXPECT_EQ(order,
            (std::vector<std::string>{"skill/builtin/0//", "tool/plugin/5//", "tool/plugin/0//", "tool/global/0/a/1",
                                      "tool/global/0/a/2", "tool/global/0/b/", "tool/builtin/0//", "tool/weird/0//"}));
  EXPECT_EQ(c.ByKind("skill").size(), 1u);
  // Of the eight added, the builtin tool has id "z" and one entry is a skill, which leaves six.
  EXPECT_EQ(c.Get("tool", "a").size(), 6u);
}

TEST(Catalog, AddOnAFrozenCatalogIsAFault) {
  Catalog c;
  c.Freeze();
  // The death test runs the statement in a child process, so the abort does not end the test run,
  // and the text is matched against what the child wrote to standard error.
  EXPECT_DEATH(c.Add(Make("tool", "a", "global")), "extension: Add on frozen catalog");
}

TEST(Sources, KeysAndLabels) {
  // The values follow the field order: plugin_id, version, origin, scope, priority, path. Version,
  // priority and path are set here to show that they enter neither the key nor the label.
  ContributionSource s{"", "1.0", "", "global", 3, "/p"};
  EXPECT_EQ(s.Key(), "global||");
  EXPECT_EQ(s.Label(), "global");
  s.origin = "user_config";
  EXPECT_EQ(s.Label(), "global (user_config)");
  // The scope is still "global", yet the label now names just the plug-in, while the key keeps all
  // three parts.
  s.plugin_id = "acme";
  EXPECT_EQ(s.Key(), "global|acme|user_config");
  EXPECT_EQ(s.Label(), "plugin acme");
  EXPECT_EQ(TierRank("project"), 60);
  EXPECT_EQ(TierRank("claude_compat"), 50);
  // Scopes are compared with case, so "Project" counts as unknown.
  EXPECT_EQ(TierRank("Project"), 0);
  EXPECT_FALSE(KnownScope(""));
}

TEST(Adapters, SkillScopes) {
  struct Case {
    std::string plugin, scope, want_scope, want_origin;
  };
  // A plug-in decides before the scope does: "pk" with "project" gives "plugin". Without one,
  // "custom" becomes global but survives as the origin, while "other" is lost and gives "global"
  // for both.
  for (const Case& tc : std::vector<Case>{{"pk", "project", "plugin", "plugin"},
                                          {"", "builtin", "builtin", "builtin"},
                                          {"", "project", "project", "project"},
                                          {"", "custom", "global", "custom"},
                                          {"", "global", "global", "global"},
                                          {"", "other", "global", "global"}}) {
    skill::Skill s;
    s.Name = "review";
    s.Scope = tc.scope;
    s.Plugin = tc.plugin;
    s.Path = "/skills/review/SKILL.md";
    Contribution c = SkillContribution(s);
    EXPECT_EQ(c.kind, "skill");
    EXPECT_EQ(c.id, s.SlashName());
    EXPECT_EQ(c.source.scope, tc.want_scope) << tc.scope;
    EXPECT_EQ(c.source.origin, tc.want_origin) << tc.scope;
    EXPECT_EQ(c.source.plugin_id, tc.plugin);
    EXPECT_EQ(c.source.path, s.Path);
    ASSERT_NE(c.payload.Get<skill::Skill>(), nullptr);
    EXPECT_EQ(c.payload.Get<skill::Skill>()->Name, "review");
    // The payload gives its record back for the exact stored type alone; asking for another type
    // yields null, not a wrong cast.
    EXPECT_EQ(c.payload.Get<command::Command>(), nullptr);
  }
}

TEST(Adapters, HookCommandProviderAndMCPServer) {
  hook::ResolvedHook h;
  h.event = "PreToolUse";
  // "user" is not one of the six contribution scopes; the adapter turns it into "global".
  h.scope = "user";
  h.source = "/home/u/.tarnwick/settings.json";
  Contribution hc = HookContribution(h, 0);
  EXPECT_EQ(hc.id, "PreToolUse#0");
  EXPECT_EQ(hc.source.scope, "global");
  EXPECT_EQ(hc.source.origin, h.source);
  EXPECT_EQ(hc.source.path, h.source);
  h.scope = "plugin";
  EXPECT_EQ(HookContribution(h, 3).source.scope, "plugin");
  h.scope = "project";
  EXPECT_EQ(HookContribution(h, 3).id, "PreToolUse#3");
  EXPECT_EQ(HookContribution(h, 3).source.scope, "project");

  command::Command cmd;
  cmd.Name = "deploy";
  cmd.Source = "/p/.tarnwick/commands/deploy.md";
  Contribution cc = CommandContribution(cmd);
  // The middle part of the key is empty because the command names no plug-in.
  EXPECT_EQ(cc.source.Key(), "project||command_root");
  EXPECT_EQ(cc.source.path, cmd.Source);
  cmd.Plugin = "acme";
  EXPECT_EQ(CommandContribution(cmd).source.Key(), "plugin|acme|plugin");

  provider::Descriptor d;
  d.ref = "openai/gpt-5";
  Contribution pc = ProviderContribution(d);
  EXPECT_EQ(pc.kind, "provider");
  EXPECT_EQ(pc.id, "openai/gpt-5");
  EXPECT_EQ(pc.source.Key(), "builtin||provider_catalog");

  struct Case {
    std::string package, config_source, want_key;
  };
  // A blank configuration source counts as "user_config", and surrounding blanks are trimmed. A
  // package makes the scope "plugin" even beside "project_config", which then remains as the
  // origin. An unrecognised source such as "team" gives global scope and is kept as the origin.
  for (const Case& tc : std::vector<Case>{{"", "  \t", "global||user_config"},
                                          {"", " user_config ", "global||user_config"},
                                          {"", "projectX", "project||projectX"},
                                          {"", "project_mcp_json", "project||project_mcp_json"},
                                          {"", "workspace_config", "project||workspace_config"},
                                          {"", "plugin_package", "plugin||plugin_package"},
                                          {"acme", "", "plugin|acme|plugin_package"},
                                          {"acme", "project_config", "plugin|acme|project_config"},
                                          {"", "team", "global||team"}}) {
    plugin::Spec spec;
    spec.Name = "srv";
    spec.Package = tc.package;
    spec.ConfigSource = tc.config_source;
    Contribution mc = MCPServerContribution(spec);
    EXPECT_EQ(mc.kind, "mcp_server");
    EXPECT_EQ(mc.id, "srv");
    EXPECT_EQ(mc.source.Key(), tc.want_key) << tc.config_source;
    EXPECT_EQ(mc.priority, 0);
    EXPECT_EQ(mc.order, 0);
    EXPECT_TRUE(mc.source.version.empty());
  }
}

}  // namespace
}  // namespace tw::extension::contrib
