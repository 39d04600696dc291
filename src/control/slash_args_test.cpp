// Completion of slash command arguments: a table of inputs with the labels,
// offset and flag they give, and when the loader is asked.

#include "control/slash_commands.h"
#include "gtest/gtest.h"

namespace tw::control {
namespace {

// Keeps the result order, so a comparison with the expected labels also checks the order of the
// tables.
std::vector<std::string> Labels(const SlashArgItemsResult& r) {
  std::vector<std::string> out;
  for (const SlashItem& i : r.items) out.push_back(i.Label);
  return out;
}

// Session data with overlapping lists: "git" is both connected and configured, "web" both
// configured and disconnected, and one configured name is blank, so "/mcp show " has duplicates
// and a blank to drop. The effort level "odd" has no entry in the hint table.
ArgData Data() {
  ArgData d;
  skill::Skill a;
  a.Name = "audit";
  a.Scope = "project";
  skill::Skill off;
  off.Name = "deploy";
  off.Scope = "global";
  d.Skills = {a};
  d.DisabledSkills = {off};
  d.ServerNames = {"fs", "git"};
  d.ConfiguredMCP = {"git", " ", "web"};
  d.DisconnectedMCP = {"web"};
  d.ModelRefs = {"acme/a", "acme/b"};
  d.CurrentModel = "acme/b";
  d.EffortLevels = {"high", "odd"};
  d.PluginNames = {"lint-kit"};
  d.MemoryRefs = {"mem-1", "tabs"};
  d.MemoryArchives = {"/s/.archive/x.md"};
  return d;
}

// Each row runs the whole path from text to result. The offset is the byte after the last blank:
// "/goal status " has 13 bytes and ends in a blank, so it starts at 13, and with two finished
// words the goal table no longer applies.
TEST(SlashArgs, TheTablesFilteredByTheTypedPrefix) {
  struct row {
    std::string input;
    std::vector<std::string> labels;
    int from;
    bool ok;
  };
  // Rows with `ok` false and a non-zero offset show that the offset is set before the command is
  // looked up: in " /goal " the leading blank makes the command word empty. "/plugins Show " is
  // found but offers nothing, since subcommand words are matched with their case, unlike the typed
  // prefix.
  for (const row& r : std::vector<row>{
           {"/goal", {}, 0, false},
           {"/goal ", {"status", "pause", "resume", "clear"}, 6, true},
           {"/goal st", {"status"}, 6, true},
           {"/goal status", {}, 6, true},
           {"/goal status ", {}, 13, true},
           {"/goal\tpa", {"pause"}, 6, true},
           {"/GOAL ", {}, 6, false},
           {" /goal ", {}, 7, false},
           {"/currency c", {"CNY"}, 10, true},
           {"/language ", {"auto", "en", "zh"}, 10, true},
           {"/theme g", {"graphite", "glacier"}, 7, true},
           {"/hooks ", {"list"}, 7, true},
           {"/plugins show ", {"lint-kit"}, 14, true},
           {"/plugins Show ", {}, 14, true},
           {"/plugins show x ", {}, 16, true},
           {"/plugin ", {"show"}, 8, true},
           {"/mcp ", {"add", "connect", "show", "tools", "remove", "import"}, 5, true},
           {"/mcp add --", {"--http", "--sse", "--env", "--header"}, 9, true},
           {"/mcp add name --h", {"--http", "--header"}, 14, true},
           {"/mcp add x", {}, 9, true},
           {"/mcp show ", {"fs", "git", "web"}, 10, true},
           {"/mcp rm ", {"fs", "git"}, 8, true},
           {"/mcp connect ", {"web"}, 13, true},
           {"/skills ", {"show", "enable", "disable", "new", "paths"}, 8, true},
           {"/skill show ", {"audit"}, 12, true},
           {"/skill enable ", {"deploy"}, 14, true},
           {"/memory ", {"recall", "revisions", "restore", "archived", "recover", "instructions"}, 8, true},
           {"/memory restore ", {"mem-1", "tabs"}, 16, true},
           {"/memory recover ", {"/s/.archive/x.md"}, 16, true},
           {"/model ", {"acme/a", "acme/b"}, 7, true},
           {"/effort ", {"high", "odd"}, 8, true},
       }) {
    SlashArgItemsResult got = SlashArgItems(r.input, Data());
    EXPECT_EQ(Labels(got), r.labels) << r.input;
    EXPECT_EQ(got.start, r.from) << r.input;
    EXPECT_EQ(got.found, r.ok) << r.input;
  }
}

// Checks the fields that the table test leaves out: inserted text, hint and the descend flag.
TEST(SlashArgs, InsertsHintsAndDescend) {
  // Empty data suffices, as the options of "add" are a fixed table.
  SlashArgItemsResult mcp = SlashArgItems("/mcp add -", {});
  ASSERT_EQ(mcp.items.size(), 4u);
  EXPECT_EQ(mcp.items[0].Insert, "--http ");
  EXPECT_EQ(mcp.items[0].Hint, "Streamable HTTP URL");
  SlashArgItemsResult recover = SlashArgItems("/memory recover ", Data());
  ASSERT_EQ(recover.items.size(), 1u);
  EXPECT_EQ(recover.items[0].Insert, "\"/s/.archive/x.md\"");
  SlashArgItemsResult model = SlashArgItems("/model ", Data());
  ASSERT_EQ(model.items.size(), 2u);
  EXPECT_EQ(model.items[0].Hint, "");
  EXPECT_EQ(model.items[1].Hint, "current");
  SlashArgItemsResult effort = SlashArgItems("/effort ", Data());
  ASSERT_EQ(effort.items.size(), 2u);
  EXPECT_EQ(effort.items[0].Hint, "tarnwick reasoning");
  EXPECT_EQ(effort.items[1].Hint, "");
  SlashArgItemsResult skills = SlashArgItems("/skills ", {});
  ASSERT_EQ(skills.items.size(), 5u);
  EXPECT_TRUE(skills.items[0].Descend);
  EXPECT_EQ(skills.items[0].Insert, "show ");
  // "new " ends in a blank like "show ", but its next word has no completions, so the flag stays
  // false.
  EXPECT_FALSE(skills.items[3].Descend);
  EXPECT_EQ(skills.items[4].Insert, "paths");
  SlashArgItemsResult theme = SlashArgItems("/theme sa", {});
  ASSERT_EQ(theme.items.size(), 1u);
  EXPECT_EQ(theme.items[0].Hint, "light \xc2\xb7 default warm light accent");
}

// The counter is not reset between inputs, so each expected value is the total so far.
TEST(SlashArgs, TheLoaderRunsOnceAndOnlyForDataCommands) {
  int calls = 0;
  auto loader = [&] {
    ++calls;
    return ArgData{};
  };
  SlashArgItemsResult r = SlashArgItemsLazy("/hooks ", loader);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(calls, 0);
  r = SlashArgItemsLazy("/goal ", loader);
  EXPECT_EQ(calls, 0);
  r = SlashArgItemsLazy("/model ", loader);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(calls, 1);
  // The loader runs even at a word position without completions, because the data is fetched
  // before the words are examined.
  r = SlashArgItemsLazy("/mcp show x y ", loader);
  EXPECT_EQ(calls, 2);
  // An empty loader is replaced by empty data instead of being called, and the command still
  // counts as found.
  r = SlashArgItemsLazy("/model ", nullptr);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.items.empty());
  r = SlashArgItemsLazy("/unknown ", loader);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tw::control
