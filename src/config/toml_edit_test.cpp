#include "config/toml_edit.h"

#include <gtest/gtest.h>

namespace tw::config {
namespace {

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
  EXPECT_EQ(replaceTOMLSection(text, "providers", "[[providers]]\nname = \"new\"\n\n\n"),
            "# head\n"
            "[[providers]]\nname = \"new\"\n"
            "[ui]\ntheme = \"dark\"\n"
            "[tail]\nk = 1\n");
  // A plain table stops at its first sub-table.
  EXPECT_EQ(
      replaceTOMLSection("[agent]\na = 1\n# note\n[agent.subagent_models]\nx = \"y\"\n", "agent", "[agent]\na = 2\n"),
      "[agent]\na = 2\n[agent.subagent_models]\nx = \"y\"\n");
  // A missing table is appended after one blank line.
  EXPECT_EQ(replaceTOMLSection("a = 1\n\n\n", "ui", "[ui]\nx = 1\n"), "a = 1\n\n[ui]\nx = 1\n");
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
  EXPECT_EQ(tomlSectionKeyValue(text, "ui", "theme"), "\"dark\"");
  EXPECT_EQ(
      upsertTOMLSectionKey(text, "ui", "theme", "theme = \"light\""),
      "[agent]\nsystem_prompt = \"\"\"\n[ui]\ntheme = \"fake\"\n\"\"\"\ntemperature = 1\n[ui]\ntheme = \"light\"\n");
  // Removing and replacing a key takes its whole multi-line value.
  EXPECT_EQ(removeTOMLSectionKey(text, "agent", "system_prompt"), "[agent]\ntemperature = 1\n[ui]\ntheme = \"dark\"\n");
  EXPECT_EQ(removeTOMLSection(text, "ui"),
            "[agent]\nsystem_prompt = \"\"\"\n[ui]\ntheme = \"fake\"\n\"\"\"\n"
            "temperature = 1\n");
  EXPECT_EQ(replaceTOMLTopLevelField("p = '''\nx = 1\n'''\nq = 2\n", "p", "p = \"one\"\n"), "p = \"one\"\nq = 2\n");
  EXPECT_EQ(replaceTOMLTopLevelField("p = [\n  1,\n  2,\n]\nq = 2\n", "p", "p = [3]\n"), "p = [3]\nq = 2\n");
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
  EXPECT_EQ(upsertTOMLSectionKey(text, "desktop", "provider_access", "provider_access = [\"c\"]\n"),
            "[desktop]\n  # first\nprovider_access = [\"c\"]\ntheme = \"dark\" # mine\n\n[ui]\n");
  EXPECT_EQ(upsertTOMLSectionKey(text, "desktop", "theme", "theme = \"light\""),
            "[desktop]\nprovider_access = [\n  \"a\",  # first\n  \"b\",\n]\ntheme = \"light\" # mine\n\n[ui]\n");
  EXPECT_EQ(upsertTOMLSectionKey(text, "desktop", "new_key", "new_key = 1"),
            "[desktop]\nprovider_access = [\n  \"a\",  # first\n  \"b\",\n]\ntheme = \"dark\" # mine\n\nnew_key = "
            "1\n[ui]\n");
  EXPECT_EQ(upsertTOMLSectionKey("x = 1\n\n", "skills", "max_depth", "max_depth = 2"),
            "x = 1\n\n[skills]\nmax_depth = 2\n");
}

TEST(TOMLEditTest, Removals) {
  EXPECT_EQ(removeTOMLSectionKey("a = 1\n[skills]\n# c\nmax_depth = 4\n[ui]\nx = 1\n", "skills", "max_depth"),
            "a = 1\n[ui]\nx = 1\n");
  EXPECT_EQ(removeTOMLSectionKey("[skills]\npaths = []\nmax_depth = 4\n", "skills", "max_depth"),
            "[skills]\npaths = []\n");
  EXPECT_EQ(removeTOMLSectionKey("[skills]\npaths = []\n", "skills", "max_depth"), "[skills]\npaths = []\n");
  EXPECT_EQ(removeTOMLSection("a = 1\n[[plugins]]\nname = \"x\"\n[plugins.env]\nA = \"1\"\n[ui]\n", "plugins"),
            "a = 1\n[ui]\n");
}

TEST(TOMLEditTest, QueriesAndTopLevel) {
  EXPECT_TRUE(tomlStringLiteralEquals(" \"enforce\" ", "enforce"));
  EXPECT_TRUE(tomlStringLiteralEquals("'enforce'", "enforce"));
  EXPECT_TRUE(tomlStringLiteralEquals("enforce", "enforce"));
  EXPECT_FALSE(tomlStringLiteralEquals("\"\\u0065nforce\"", "enforce"));
  EXPECT_EQ(tomlSectionKeyValue("[x]\nk = \"a#b\" # c\n", "x", "k"), "\"a");
  EXPECT_EQ(tomlInlineComment("k = \"a#b\" # c\r\n"), "# c");
  EXPECT_TRUE(tomlBodyHasTopLevelKey("config_version = 12\n[ui]\n", "config_version"));
  EXPECT_FALSE(tomlBodyHasTopLevelKey("[ui]\nconfig_version = 12\n", "config_version"));
  EXPECT_TRUE(tomlBodyHasSection("[[plugins]]\n", "plugins"));
  EXPECT_EQ(replaceTOMLTopLevelField("a = 1", "b", "b = 2\n"), "a = 1\nb = 2\n");
  EXPECT_EQ(replaceTOMLTopLevelField("a = 1 # c\n[ui]\n", "a", "a = 2\n"), "a = 2\n[ui]\n");
  EXPECT_EQ(replaceTOMLTopLevelField("[ui]\n", "a", "a = 2\n"), "a = 2\n[ui]\n");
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
  const std::string delta =
      "config_version = 12\n"
      "[ui]\ntheme = \"light\"\n"
      "\n"
      "[[providers]]\nname = \"a\"\n"
      "[[providers]]\nname = \"b\"\n";
  EXPECT_EQ(mergeTOMLDelta(existing, delta),
            "# my project\n"
            "config_version = 12\n"
            "\n"
            "# interface\n"
            "[ui]\ntheme = \"light\"\n\n"
            "[agent]\n"
            "temperature = 0.5\n"
            "\n"
            "[[providers]]\nname = \"a\"\n[[providers]]\nname = \"b\"\n\n");
}

}  // namespace
}  // namespace tw::config
