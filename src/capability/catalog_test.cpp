/*
 * Checks how catalog entries are derived from tools, skills and MCP servers, and how identifiers,
 * profiles, policies and cached tool lists are normalised on the way. Small builders make the
 * inputs. Most tests then fill a CatalogInputs with pointers to local containers, build a catalog
 * and look entries up by identifier. Several tests change one input and build again, so a
 * difference in the result can be pinned on that input. The cache test is the one that saves its
 * data first and reads it back through the loader.
 */
#include "capability/catalog.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "skill/skill.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::capability {
namespace {

// The description is made from t.name, since the parameter has already been moved from.
tool::ContractEntry tool(std::string name, bool read_only = false) {
  tool::ContractEntry t;
  t.name = std::move(name);
  t.description = "  does " + t.name + "  ";
  t.read_only = read_only;
  return t;
}

skill::Skill skill(std::string name, std::vector<std::string> triggers = {}, std::string auto_use = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = "skill " + s.Name;
  s.Scope = "custom";
  s.Triggers = std::move(triggers);
  s.AutoUse = std::move(auto_use);
  return s;
}

config::PluginEntry server(std::string name) {
  config::PluginEntry p;
  p.name = std::move(name);
  return p;
}

// An empty visibility list leaves the tool in the catalog. With a list, the tests below expect
// {"model", "app"} to be kept and {"app"} alone to be dropped.
plugin::CachedTool cached(std::string name, std::vector<std::string> visibility = {}) {
  plugin::CachedTool t;
  t.Name = std::move(name);
  t.Description = "cached " + t.Name;
  t.Visibility = std::move(visibility);
  return t;
}

TEST(CatalogTest, EmptyCatalogHasTheFingerprintOfEmptyInput) {
  Catalog c = BuildCatalog({});
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.fingerprint, "e3b0c44298fc1c14");
}

// Either skill tool makes a skill ready. With neither, the entry is only configured and points at
// "skills" as the source to connect. The tool name is "run_skill" in all three cases, even when
// only read_only_skill is registered.
TEST(CatalogTest, SkillStatusFollowsTheSkillTools) {
  std::vector<skill::Skill> skills = {skill("review")};
  struct Case {
    std::vector<tool::ContractEntry> tools;
    std::string status;
    std::string connect_source;
  } cases[] = {
      {{}, "configured", "skills"},
      {{tool("read_only_skill")}, "ready", ""},
      {{tool("run_skill")}, "ready", ""},
  };
  for (const Case& c : cases) {
    std::vector<Entry> e = SkillEntries(skills, c.tools);
    // Asserted rather than expected, because e[0] on an empty vector would be undefined behaviour.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].status, c.status);
    EXPECT_EQ(e[0].connect_source, c.connect_source);
    EXPECT_EQ(e[0].tool_name, "run_skill");
    EXPECT_EQ(e[0].id, "skill:review");
  }
}

// An explicit policy is trimmed and lower-cased first, so "  REQUIRE " gives "require". An unknown
// word such as "sometimes" falls back to "suggest" when there are no triggers. Without a policy, a
// non-empty trigger list gives "prefer", and a list holding just a blank string counts as
// non-empty.
TEST(CatalogTest, SkillPolicyAndProfiles) {
  struct Case {
    std::vector<std::string> triggers;
    std::string auto_use;
    std::string want;
  } cases[] = {
      {{"x"}, "", "prefer"},        {{}, "", "suggest"},    {{}, "  REQUIRE ", "require"},
      {{}, "sometimes", "suggest"}, {{"  "}, "", "prefer"},
  };
  for (const Case& c : cases) {
    std::vector<Entry> e = SkillEntries({skill("s", c.triggers, c.auto_use)}, {});
    EXPECT_EQ(e[0].auto_use, c.want) << c.auto_use;
  }
  skill::Skill s = skill("p");
  // " Economy " and "ECONOMY" collapse into one "economy" at the first position, and "fast" is
  // dropped as an unknown profile.
  s.Profiles = {" Economy ", "balanced", "ECONOMY", "fast"};
  s.Requires = {" tool:a ", "", "tool:a", "tool:b"};
  std::vector<Entry> e = SkillEntriesForCatalog({s}, {});
  EXPECT_EQ(e[0].profiles, (std::vector<std::string>{"economy", "balanced"}));
  EXPECT_EQ(e[0].requires_ids, (std::vector<std::string>{"tool:a", "tool:b"}));
}

TEST(CatalogTest, ServersAndTheirTools) {
  // Seven configured servers give five server entries: " live " trims to a repeat of "live", and
  // the blank name is skipped.
  std::vector<config::PluginEntry> servers = {server("live"), server(" live "), server("  "), server("cold"),
                                              server("old"),  server("off"),    server("bad")};
  servers[3].auto_start = false;
  std::string live_registered = plugin::ModelToolName("live", "known");
  // No mcp_names are given in this test, so the ids live/known and off/t come from splitting these
  // registered names.
  std::vector<tool::ContractEntry> tools = {tool(live_registered, true), tool(plugin::ModelToolName("off", "t"))};
  NameSet connected = {"live"};
  NameSet disabled = {"off"};
  FailureMap failures = {{"bad", "exit 1"}};
  // Of cold's three cached tools just "a" survives, since "hidden" is not visible to the model and
  // the last name is blank. The cached list of "live" must not show up, because that server is
  // connected and has a live list.
  CachedTools cache = {{"live", {cached("stale-cache")}},
                       {"cold", {cached("a"), cached("hidden", {"app"}), cached(" ")}},
                       {"old", {cached("b")}},
                       {"bad", {cached("c")}}};
  // "old" is absent here, which counts as not fresh and makes it stale, while "cold" stays
  // configured.
  FreshMap fresh = {{"cold", true}};
  // "known" is also a registered tool, so both sources must merge into one entry.
  CachedTools live = {{"live", {cached("known"), cached("extra", {"model", "app"})}}};
  // This holds pointers only, so the containers above must stay alive and in place until the last
  // build below.
  CatalogInputs in;
  in.tools = &tools;
  in.servers = &servers;
  in.connected = &connected;
  in.disabled = &disabled;
  in.failures = &failures;
  in.cached = &cache;
  in.fresh = &fresh;
  in.live = &live;
  Catalog c = BuildCatalog(in);

  std::vector<std::pair<std::string, std::string>> got;
  for (const Entry& e : c.entries) got.emplace_back(e.id, e.status);
  // Sorted by kind and then id, so servers precede their tools. Tools take the state of their
  // server: off/t is disabled although it is registered, and bad/c is failed although it is
  // cached.
  std::vector<std::pair<std::string, std::string>> want = {
      {"mcp-server:bad", "failed"},      {"mcp-server:cold", "configured"}, {"mcp-server:live", "ready"},
      {"mcp-server:off", "disabled"},    {"mcp-server:old", "stale"},       {"mcp-tool:bad/c", "failed"},
      {"mcp-tool:cold/a", "configured"}, {"mcp-tool:live/extra", "ready"},  {"mcp-tool:live/known", "ready"},
      {"mcp-tool:off/t", "disabled"},    {"mcp-tool:old/b", "stale"},
  };
  EXPECT_EQ(got, want);
  // Lookup trims its argument. The pointer refers to an entry of c and must not be used after c is
  // gone.
  const Entry* cold = c.Lookup(" mcp-server:cold ");
  ASSERT_NE(cold, nullptr);
  EXPECT_FALSE(cold->auto_start);
  EXPECT_EQ(cold->connect_source, "mcp");
  EXPECT_EQ(c.Lookup("mcp-server:bad")->failure_reason, "exit 1");
  // The registered tool keeps its registered name and no connect source.
  const Entry* known = c.Lookup("mcp-tool:live/known");
  EXPECT_EQ(known->tool_name, live_registered);
  EXPECT_EQ(known->connect_source, "");
  EXPECT_TRUE(known->read_only);
  EXPECT_EQ(c.Lookup("mcp-tool:live/extra")->connect_source, "mcp");
  EXPECT_EQ(c.Lookup("mcp-tool:live/stale-cache"), nullptr);
  EXPECT_EQ(c.fingerprint.size(), 16u);

  // Without a freshness map a cached, unconnected server is "configured".
  in.fresh = nullptr;
  EXPECT_EQ(BuildCatalog(in).Lookup("mcp-server:old")->status, "configured");
}

TEST(CatalogTest, HigherStatusWinsAMergeAndFingerprintFollowsContent) {
  // The same tool arrives twice: registered, which ranks as ready (4), and cached on an
  // unconnected server, which ranks as configured (3). The merged entry keeps ready, leaving two
  // entries, the server and its tool.
  std::vector<tool::ContractEntry> tools = {tool(plugin::ModelToolName("srv", "t"))};
  std::vector<config::PluginEntry> servers = {server("srv")};
  CachedTools cache = {{"srv", {cached("t")}}};
  CatalogInputs in;
  in.tools = &tools;
  in.servers = &servers;
  in.cached = &cache;
  Catalog c = BuildCatalog(in);
  EXPECT_EQ(c.Lookup("mcp-tool:srv/t")->status, "ready");
  EXPECT_EQ(c.entries.size(), 2u);

  std::vector<tool::ContractEntry> other = {tool("bash")};
  // Now srv/t comes from the cache alone and tool:bash is new, so the content and with it the
  // fingerprint must change.
  in.tools = &other;
  EXPECT_NE(BuildCatalog(in).fingerprint, c.fingerprint);
}

TEST(CatalogTest, RequiresReady) {
  std::vector<tool::ContractEntry> tools = {tool("bash")};
  CatalogInputs in;
  in.tools = &tools;
  Catalog c = BuildCatalog(in);
  // The empty identifier is skipped, "tool:bash" is found ready after trimming, and the unknown
  // one is reported in its trimmed form.
  auto [ok, missing] = c.RequiresReady({"", "  tool:bash ", " tool:nope "});
  EXPECT_FALSE(ok);
  EXPECT_EQ(missing, (std::vector<std::string>{"tool:nope"}));
  EXPECT_TRUE(c.RequiresReady({"tool:bash"}).first);
}

}  // namespace
}  // namespace tw::capability

namespace tw::capability {
namespace {

// A server whose name normalises differently is named by the tool's binding,
// so its ids match the configured server and its disabled state applies.
TEST(CatalogTest, RegisteredMCPToolsUseTheirBindingNames) {
  // The registered name is a normalised form, so splitting it cannot give back "My Server" or
  // "look up".
  std::string registered = plugin::ModelToolName("My Server", "look up");
  std::vector<tool::ContractEntry> tools = {tool(registered)};
  std::vector<config::PluginEntry> servers = {server("My Server")};
  MCPToolNames names = {{registered, {"My Server", "look up"}}};
  NameSet disabled = {"My Server"};
  CatalogInputs in;
  in.tools = &tools;
  in.servers = &servers;
  in.disabled = &disabled;
  in.mcp_names = &names;
  Catalog c = BuildCatalog(in);
  const Entry* e = c.Lookup("mcp-tool:My Server/look up");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, "disabled");
  EXPECT_EQ(e->tool_name, registered);
  EXPECT_EQ(e->connect_name, "My Server");
  // Without the binding the name is split as a fallback.
  in.mcp_names = nullptr;
  EXPECT_EQ(BuildCatalog(in).Lookup("mcp-tool:My Server/look up"), nullptr);
}

}  // namespace
}  // namespace tw::capability

namespace tw::capability {
namespace {

TEST(CatalogTest, LoadCachedToolsForSpecs) {
  // Declared first, so it is destroyed last, after everything that saves or loads below.
  tw::testing::TempHome home;
  plugin::Spec current;
  current.Name = "cur";
  current.Command = "cur-server";
  plugin::Spec changed;
  changed.Name = "old";
  changed.Command = "old-server";
  plugin::Spec empty;
  empty.Name = "none";
  plugin::CachedSchema s;
  s.Tools = {cached("t")};
  s.CacheKey = plugin::SchemaCacheKey(current);
  ASSERT_FALSE(plugin::SaveCachedSchema("cur", s));
  // This key does not match the one computed for "old", so its list is loaded but marked as not
  // fresh. Nothing is saved for "none", which is why two servers are expected.
  s.CacheKey = "older";
  ASSERT_FALSE(plugin::SaveCachedSchema("old", s));
  std::vector<plugin::Spec> specs = {current, changed, empty};
  // Profile names are matched with case, so "Interactive-v1" is an unknown profile and behaves
  // like the empty one, accepting lists under older keys.
  for (std::string_view profile : {"", "Interactive-v1"}) {
    auto [tools, fresh] = LoadCachedToolsForSpecs(specs, profile);
    EXPECT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools.at("cur").size(), 1u);
    EXPECT_TRUE(fresh.at("cur"));
    EXPECT_FALSE(fresh.at("old"));
  }
  // Another profile takes only a list recorded for it under the current key.
  auto [tools, fresh] = LoadCachedToolsForSpecs(specs, "interactive-v1");
  EXPECT_TRUE(tools.empty());
}

TEST(CatalogTest, NormalizeLowerCasesWithFullCaseMapping) {
  // The literals with \xff are split because a hex escape takes in every hex digit that follows,
  // and "B" or "b" would become part of it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Code REVIEW\t", "code review"},
      // Full mapping: a dotted capital I keeps its dot; a final sigma.
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u5ba1\u67e5 ABC", "\u5ba1\u67e5 abc"},
      // Bytes that are not UTF-8 stay as they are, and through ICU become
      // the replacement character.
      {"A\xff"
       "B\u00c9",
       "a\xff"
       "b\u00e9"},
      {"\u0130\xff", "i\u0307\ufffd"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tw::capability
