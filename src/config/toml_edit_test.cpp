/*
 * Drives the line editor through small TOML texts and compares whole results byte for byte, so a
 * lost comment, blank line or line feed fails a test as surely as a wrong value. The tests share
 * no state; each builds its input, calls one edit or query and checks the returned text. Edits
 * that can be refused pass through a helper that turns both outcomes into a string, while removals
 * and queries are compared directly. The table of cases near the end mixes edits that must succeed
 * with edits that must be refused, and tells them apart by the form of the expected string.
 */
#include "config/toml_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace tw::config {
namespace {

// The edited text, or the refusal marked as such.
std::string V(const Result<std::string>& r) {
  // A refusal is shown by its message, so a failed comparison prints why the edit was refused and
  // the missing value is not read.
  return r.ok() ? *r : "error: " + r.error().Message();
}

TEST(TOMLEditTest, ArrayRunsAndSubTables) {
  const std::string text =
      "# head\n"
      "[[providers]]\nname = \"a\"\n"
      "[providers.prices.m]\ninput = 1\n"
      "[[providers.x]]\ny = 1\n"
      "[[providers]]\nname = \"b\"\n"
      "[ui]\ntheme = \"dark\"\n"
      "[[providers]]\nname = \"late\"\n"
      "[tail]\nk = 1\n";
  // The array stands in two runs, split by [ui]. The new block takes the place of the first run,
  // sub-tables included, and the "late" run vanishes, so no old provider is left behind. The three
  // line feeds that end the section shrink to one.
  EXPECT_EQ(V(replaceTOMLSection(text, "providers", "[[providers]]\nname = \"new\"\n\n\n")),
            "# head\n"
            "[[providers]]\nname = \"new\"\n"
            "[ui]\ntheme = \"dark\"\n"
            "[tail]\nk = 1\n");
  // A plain table stops at its first sub-table.
  EXPECT_EQ(V(replaceTOMLSection("[agent]\na = 1\n# note\n[agent.subagent_models]\nx = \"y\"\n", "agent",
                                 "[agent]\na = 2\n")),
            "[agent]\na = 2\n# note\n[agent.subagent_models]\nx = \"y\"\n");
  // A missing table is appended after one blank line.
  EXPECT_EQ(V(replaceTOMLSection("a = 1\n\n\n", "ui", "[ui]\nx = 1\n")), "a = 1\n\n[ui]\nx = 1\n");
}

TEST(TOMLEditTest, MultilineStringsAreNotStructure) {
  const std::string text =
      "[agent]\n"
      "system_prompt = \"\"\"\n"
      "[ui]\n"
      "theme = \"fake\"\n"
      "\"\"\"\n"
      "temperature = 1\n"
      "[ui]\ntheme = \"dark\"\n";
  // The [ui] and theme lines inside the prompt come first in the text, so a scan that ignored the
  // string state would return "fake". The value comes back as written, quotes included.
  EXPECT_EQ(tomlSectionKeyValue(text, "ui", "theme"), "\"dark\"");
  // The key line is passed without a line feed, and the edit supplies one.
  EXPECT_EQ(
      V(upsertTOMLSectionKey(text, "ui", "theme", "theme = \"light\"")),
      "[agent]\nsystem_prompt = \"\"\"\n[ui]\ntheme = \"fake\"\n\"\"\"\ntemperature = 1\n[ui]\ntheme = \"light\"\n");
  // Removing and replacing a key takes its whole multi-line value.
  EXPECT_EQ(removeTOMLSectionKey(text, "agent", "system_prompt"), "[agent]\ntemperature = 1\n[ui]\ntheme = \"dark\"\n");
  // Only the real [ui] at the end goes; the look-alike lines are part of the prompt and stay with
  // it.
  EXPECT_EQ(removeTOMLSection(text, "ui"),
            "[agent]\nsystem_prompt = \"\"\"\n[ui]\ntheme = \"fake\"\n\"\"\"\n"
            "temperature = 1\n");
  // The span runs from the key's line to the closing delimiter, three lines here. Replacing the
  // first line alone would leave "x = 1" behind as a key of its own.
  EXPECT_EQ(V(replaceTOMLTopLevelField("p = '''\nx = 1\n'''\nq = 2\n", "p", "p = \"one\"\n")), "p = \"one\"\nq = 2\n");
  EXPECT_EQ(V(replaceTOMLTopLevelField("p = [\n  1,\n  2,\n]\nq = 2\n", "p", "p = [3]\n")), "p = [3]\nq = 2\n");
}

TEST(TOMLEditTest, UpsertKeepsComments) {
  const std::string text =
      "[desktop]\n"
      "provider_access = [\n"
      "  \"a\",  # first\n"
      "  \"b\",\n"
      "]\n"
      "theme = \"dark\" # mine\n"
      "\n"
      "[ui]\n";
  // The old value covers four lines and its comment has no place in the one-line replacement, so
  // "# first" moves to a line of its own above the key and keeps its indent.
  EXPECT_EQ(V(upsertTOMLSectionKey(text, "desktop", "provider_access", "provider_access = [\"c\"]\n")),
            "[desktop]\n  # first\nprovider_access = [\"c\"]\ntheme = \"dark\" # mine\n\n[ui]\n");
  // A one-line value keeps its trailing comment: " # mine" is carried over to the new line.
  EXPECT_EQ(V(upsertTOMLSectionKey(text, "desktop", "theme", "theme = \"light\"")),
            "[desktop]\nprovider_access = [\n  \"a\",  # first\n  \"b\",\n]\ntheme = \"light\" # mine\n\n[ui]\n");
  // A new key goes in just before the next header, below the blank line that closed the table, so
  // that blank line now stands above the key.
  EXPECT_EQ(V(upsertTOMLSectionKey(text, "desktop", "new_key", "new_key = 1")),
            "[desktop]\nprovider_access = [\n  \"a\",  # first\n  \"b\",\n]\ntheme = \"dark\" # mine\n\nnew_key = "
            "1\n[ui]\n");
  // A missing table is created at the end together with its header, with a single blank line
  // before it.
  EXPECT_EQ(V(upsertTOMLSectionKey("x = 1\n\n", "skills", "max_depth", "max_depth = 2")),
            "x = 1\n\n[skills]\nmax_depth = 2\n");
}

TEST(TOMLEditTest, Removals) {
  // The key was the only one in the table, so the header and the comment inside the table go with
  // it. In the next case "paths" remains, and therefore so does the header.
  EXPECT_EQ(removeTOMLSectionKey("a = 1\n[skills]\n# c\nmax_depth = 4\n[ui]\nx = 1\n", "skills", "max_depth"),
            "a = 1\n[ui]\nx = 1\n");
  EXPECT_EQ(removeTOMLSectionKey("[skills]\npaths = []\nmax_depth = 4\n", "skills", "max_depth"),
            "[skills]\npaths = []\n");
  // Removing an absent key gives the text back unchanged.
  EXPECT_EQ(removeTOMLSectionKey("[skills]\npaths = []\n", "skills", "max_depth"), "[skills]\npaths = []\n");
  EXPECT_EQ(removeTOMLSection("a = 1\n[[plugins]]\nname = \"x\"\n[plugins.env]\nA = \"1\"\n[ui]\n", "plugins"),
            "a = 1\n[ui]\n");
}

TEST(TOMLEditTest, QueriesAndTopLevel) {
  // Blanks around the literal are ignored, and double-quoted, single-quoted and bare spellings all
  // match.
  EXPECT_TRUE(tomlStringLiteralEquals(" \"enforce\" ", "enforce"));
  EXPECT_TRUE(tomlStringLiteralEquals("'enforce'", "enforce"));
  EXPECT_TRUE(tomlStringLiteralEquals("enforce", "enforce"));
  EXPECT_FALSE(tomlStringLiteralEquals("\"\\u0065nforce\"", "enforce"));
  EXPECT_EQ(tomlSectionKeyValue("[x]\nk = \"a#b\" # c\n", "x", "k"), "\"a");
  // The "#" inside the string does not start a comment, and the line ending, "\r\n" here, is not
  // part of the result.
  EXPECT_EQ(tomlInlineComment("k = \"a#b\" # c\r\n"), "# c");
  EXPECT_TRUE(tomlBodyHasTopLevelKey("config_version = 12\n[ui]\n", "config_version"));
  // Keys below the first header belong to that table, so they do not count as top-level.
  EXPECT_FALSE(tomlBodyHasTopLevelKey("[ui]\nconfig_version = 12\n", "config_version"));
  EXPECT_TRUE(tomlBodyHasSection("[[plugins]]\n", "plugins"));
  // The last line has no line feed; one is added first, or the new key would run on from "a = 1".
  EXPECT_EQ(V(replaceTOMLTopLevelField("a = 1", "b", "b = 2\n")), "a = 1\nb = 2\n");
  // Replacing a top-level field takes the whole line, comment included, whereas
  // upsertTOMLSectionKey carries the comment over.
  EXPECT_EQ(V(replaceTOMLTopLevelField("a = 1 # c\n[ui]\n", "a", "a = 2\n")), "a = 2\n[ui]\n");
  // A new top-level key must stand above the first header, since below it the key would belong to
  // [ui].
  EXPECT_EQ(V(replaceTOMLTopLevelField("[ui]\n", "a", "a = 2\n")), "a = 2\n[ui]\n");
}

TEST(TOMLEditTest, MergeDelta) {
  const std::string existing =
      "# my project\n"
      "config_version = 12 # version\n"
      "\n"
      "# interface\n"
      "[ui]\n"
      "theme = \"dark\"\n"
      "\n"
      "# keep me\n"
      "[agent]\n"
      "temperature = 0.5\n";
  // One top-level key and one table that the existing text has, and an array of tables that it
  // lacks, so a single merge covers replacing a field, replacing a table and appending one.
  const std::string delta =
      "config_version = 12\n"
      "[ui]\ntheme = \"light\"\n"
      "\n"
      "[[providers]]\nname = \"a\"\n"
      "[[providers]]\nname = \"b\"\n";
  // [ui] is replaced where it stands and [agent], which the delta does not name, stays as it was.
  // "# keep me" stays above its table. The providers are appended as one section with both blocks
  // in order, followed by a blank line.
  EXPECT_EQ(V(mergeTOMLDelta(existing, delta)),
            "# my project\n"
            "config_version = 12\n"
            "\n"
            "# interface\n"
            "[ui]\ntheme = \"light\"\n\n"
            "# keep me\n"
            "[agent]\n"
            "temperature = 0.5\n"
            "\n"
            "[[providers]]\nname = \"a\"\n[[providers]]\nname = \"b\"\n\n");
}

// Each edit either gives the expected text or is refused with the named
// reason; none gives a text that would no longer read.
TEST(TOMLEditTest, EditsKeepTheFileReadable) {
  // The line "  [3]" has the exact shape of a table header; only the brackets still open from "x =
  // [" show that it is an array element.
  const std::string array = "[a]\nx = [\n  [1],\n  [3]\n]\ny = 1\n[b]\nz = 2\n";
  // The edits run while this table is being built, so every result exists before the loop checks
  // the first one. In the "array element, replace" case no table [3] is found, so the section is
  // appended after a blank line and the array stays whole.
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string want;  // "error: <part of the message>" for a refusal
  } cases[] = {
      // An element of a multi-line array is not a table header.
      {"array element", upsertTOMLSectionKey(array, "a", "y", "y = 5"),
       "[a]\nx = [\n  [1],\n  [3]\n]\ny = 5\n[b]\nz = 2\n"},
      {"array element, new key", upsertTOMLSectionKey(array, "a", "w", "w = 5"),
       "[a]\nx = [\n  [1],\n  [3]\n]\ny = 1\nw = 5\n[b]\nz = 2\n"},
      {"array element, replace", replaceTOMLSection(array, "3", "[3]\nk = 1\n"), array + "\n[3]\nk = 1\n"},
      {"inline table array", upsertTOMLSectionKey("[a]\nt = { v = [\n  1,\n] }\n", "a", "t", "t = 2"), "[a]\nt = 2\n"},
      // A quoted key is the key it spells.
      {"quoted key", upsertTOMLSectionKey("[a]\n\"x\" = 1 # c\n", "a", "x", "x = 2"), "[a]\nx = 2 # c\n"},
      {"literal key", upsertTOMLSectionKey("[a]\n'x' = 1\n", "a", "x", "x = 2"), "[a]\nx = 2\n"},
      {"escaped key", upsertTOMLSectionKey("[a]\n\"\\u0078\" = 1\n", "a", "x", "x = 2"), "[a]\nx = 2\n"},
      {"quoted top-level key",
       replaceTOMLTopLevelField("\"config_version\" = 1\n", "config_version", "config_version = 12\n"),
       "config_version = 12\n"},
      {"quoted header", replaceTOMLSection("[ \"ui\" ] # c\nt = 1\n", "ui", "[ui]\nt = 2\n"), "[ui]\nt = 2\n"},
      {"header holding a quoted ]", upsertTOMLSectionKey("[\"a]\"]\nk = 1\n", "a", "k", "k = 2"),
       "[\"a]\"]\nk = 1\n\n[a]\nk = 2\n"},
      // A key of an inline table, or a table set by dotted keys, is refused.
      {"inline table", upsertTOMLSectionKey("t = { a = 1 }\n", "t", "a", "a = 2"), "error: inline table"},
      {"dotted keys", upsertTOMLSectionKey("t.a = 1\n", "t", "b", "b = 2"), "error: inline table or dotted keys"},
      {"inline parent", upsertTOMLSectionKey("[a]\nb = { c = 1 }\n", "a.b", "c", "c = 2"), "error: line 2"},
      {"header-like line of a multi-line string in a delta",
       mergeTOMLDelta("[agent]\nx = 1\n", "[agent]\nsystem_prompt = \"\"\"\nsee\n[notes]\n\"\"\"\n\n"),
       "[agent]\nsystem_prompt = \"\"\"\nsee\n[notes]\n\"\"\"\n\n\n"},
      {"inline table in a delta", mergeTOMLDelta("ui = { theme = \"dark\" }\n", "[ui]\ntheme = \"light\"\n"),
       "error: table [ui] is written as a value on line 1"},
      // A value where a table stands, a key of an array of tables.
      {"dotted key below", upsertTOMLSectionKey("[a]\nx.y = 1\n", "a", "x", "x = 2"), "error: a.x is a table"},
      {"sub-table", upsertTOMLSectionKey("[a]\n[a.x]\n", "a", "x", "x = 2"), "error: a.x is a table"},
      {"sub-table, no table", upsertTOMLSectionKey("[a.x]\n", "a", "x", "x = 2"), "error: a.x is a table (line 1)"},
      {"sub-table, replace", replaceTOMLSection("[a]\ny = 1\n[a.x.z]\n", "a", "[a]\nx = 2\n"),
       "error: a.x is a table (line 3)"},
      {"top-level table", replaceTOMLTopLevelField("[language]\n", "language", "language = \"en\"\n"),
       "error: language is a table"},
      {"array of tables", upsertTOMLSectionKey("[[t]]\nk = 1\n", "t", "k", "k = 2"), "error: array of tables"},
      {"table in an array of tables", upsertTOMLSectionKey("[[t]]\n[t.s]\nk = 1\n", "t.s", "k", "k = 2"),
       "error: table [t.s] lies in the array of tables [[t]]"},
      // The comment lines just above the next header stay with that table.
      {"replace", replaceTOMLSection("[a]\nx = 1\n\n# about b\n[b]\n", "a", "[a]\nx = 2\n\n"),
       "[a]\nx = 2\n\n# about b\n[b]\n"},
      {"replace array", replaceTOMLSection("[[p]]\nx = 1\n# about b\n[b]\n", "p", "[[p]]\nx = 2\n"),
       "[[p]]\nx = 2\n# about b\n[b]\n"},
      {"upsert", upsertTOMLSectionKey("[a]\nx = 1\n# about b\n[b]\n", "a", "y", "y = 2"),
       "[a]\nx = 1\ny = 2\n# about b\n[b]\n"},
      {"top level", replaceTOMLTopLevelField("# about ui\n[ui]\n", "a", "a = 1\n"), "a = 1\n# about ui\n[ui]\n"},
  };
  for (const Case& c : cases) {
    if (HasPrefix(c.want, "error: ")) {
      // Stops the test if an edit that should be refused went through, because the next line needs
      // an error to read.
      ASSERT_FALSE(c.got.ok()) << c.name << ": " << *c.got;
      EXPECT_THAT(c.got.error().Message(), ::testing::HasSubstr(c.want.substr(7))) << c.name;
    } else {
      EXPECT_EQ(V(c.got), c.want) << c.name;
    }
  }
}

// Removal must reach runs separated by other tables, and a table that survives must keep the
// comment lines just above its header, even where they directly follow removed lines.
TEST(TOMLEditTest, RemovalsTakeEveryRunAndKeepTheNextTablesComments) {
  // Project plug-ins after another table used to survive and load again.
  EXPECT_EQ(removeTOMLSection("[[plugins]]\nname = \"a\"\n[ui]\nt = 1\n\n# mine\n[[plugins]]\nname = \"b\"\n"
                              "[plugins.env]\nK = \"v\"\n# about c\n[c]\n[plugins.late]\nx = 1\n",
                              "plugins"),
            "\n[ui]\nt = 1\n\n# mine\n# about c\n[c]\n");
  // The removed table opened the text, as in the case above, and a blank line is left in its place
  // before the comment of [b].
  EXPECT_EQ(removeTOMLSection("[a]\nx = 1\n# about b\n[b]\n", "a"), "\n# about b\n[b]\n");
  EXPECT_EQ(removeTOMLSectionKey("[skills]\nmax_depth = 4\n# about ui\n[ui]\n", "skills", "max_depth"),
            "\n# about ui\n[ui]\n");
  // The quoted key 'max_depth' is found by its plain name, and the header stays because "paths" is
  // still there.
  EXPECT_EQ(removeTOMLSectionKey("[skills]\n'max_depth' = 4\npaths = []\n", "skills", "max_depth"),
            "[skills]\npaths = []\n");
}

}  // namespace
}  // namespace tw::config
