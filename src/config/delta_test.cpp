/*
 * Pins the text of the project delta and proves that it can be read back. The first test compares
 * whole strings, so key order, headers and blank lines are all part of what it checks. The second
 * parses the rendered text with toml++ and compares the values, with prompts chosen to reach each
 * way of writing a prompt block.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <limits>

#include "config/config.h"
#include "config/render.h"

namespace tw::config {
namespace {

std::string Delta(const Config& c) {
  return RenderTOMLProjectDelta(&c);
}

TEST(ProjectDeltaTest, OnlyWhatDiffers) {
  EXPECT_EQ(RenderTOMLProjectDelta(nullptr), "");
  const Config d = Default();
  EXPECT_EQ(Delta(d), "");

  // The same table is opened by different keys: a mode of "deny" is written, while "ask" leaves
  // only the deny list.
  Config c = Default();
  c.permissions.mode = "deny";
  EXPECT_EQ(Delta(c), "[permissions]\nmode = \"deny\"\n\n");
  c.permissions.mode = "ask";
  c.permissions.deny = {"Bash(rm:*)"};
  EXPECT_EQ(Delta(c), "[permissions]\ndeny = [\"Bash(rm:*)\"]\n\n");

  c = Default();
  c.tools.background_jobs.stalled_warning_seconds = 100000;
  // A negative bash timeout counts as set, and the [tools] keys come before the sub-table.
  c.tools.bash_timeout_seconds = -1;
  EXPECT_EQ(Delta(c),
            "[tools]\nbash_timeout_seconds = -1\n\n[tools.background_jobs]\nstalled_warning_seconds = 100000\n\n");
  // Zero and an unset optional both leave nothing behind, not even a header.
  c.tools.background_jobs.stalled_warning_seconds = 0;
  c.tools.bash_timeout_seconds.reset();
  EXPECT_EQ(Delta(c), "");

  c = Default();
  // Spelling out the default mode is not a difference.
  c.sandbox.bash = "enforce";
  EXPECT_EQ(Delta(c), "");
  c.sandbox.network = false;
  c.sandbox.forbid_read = {"/secret"};
  EXPECT_EQ(Delta(c), "[sandbox]\nforbid_read = [\"/secret\"]\nnetwork = false\n\n");

  c = Default();
  // Billing and desktop settings have no place in the project delta, so changing them writes
  // nothing.
  c.billing.display_currency = "USD";
  c.desktop.theme = "dark";
  EXPECT_EQ(Delta(c), "");

  c = Default();
  // Two leading line feeds become three in the output: the first belongs to the delimiter and is
  // dropped on reading.
  c.agent.system_prompt = "\n\n  Be brief.\n";
  c.agent.max_subagent_depth = 3;
  c.agent.guardian_model = "g/m";
  c.tools.search.rg_path = "/usr/bin/rg";
  EXPECT_EQ(
      Delta(c),
      "[agent]\nsystem_prompt = \"\"\"\n\n\n  Be brief.\n\"\"\"\nguardian_model = \"g/m\"\nmax_subagent_depth = 3\n\n"
      "[tools.search]\nrg_path = \"/usr/bin/rg\"\n\n");

  c = Default();
  // The depth is written only because the key is named as explicit.
  c.skills.max_depth = 0;
  c.explicit_project_skill_keys = {"max_depth"};
  EXPECT_EQ(Delta(c), "[skills]\nmax_depth = 0\n");
}

TEST(ProjectDeltaTest, PromptsAndValuesReadBack) {
  // In order, these use the basic, literal, escaped, literal, escaped, escaped and basic forms.
  const std::string prompts[] = {
      "Plain prompt with \"quotes\" and 'ticks'",
      "holds \"\"\" and a back\\slash",
      "holds \"\"\" and ''' and \\ and a bell\a",
      "ends with a quote\"",
      "bad byte \xFF here",
      "tab\tand\r\nlines",
      // Surrounding blank lines and the last line feed are the prompt's own.
      "\n\n  Be brief.\n",
  };
  for (const std::string& prompt : prompts) {
    Config c = Default();
    c.agent.system_prompt = prompt;
    c.agent.temperature = std::numeric_limits<double>::infinity();
    c.network.proxy.password = "p\\w\x01";
    c.plugins.push_back({.name = "s", .command = "srv", .env = {{"K", "${TOKEN}"}}});
    const std::string text = Delta(c);
    toml::table parsed;
    try {
      parsed = toml::parse(text);
    } catch (const toml::parse_error& e) {
      FAIL() << e.what() << "\n" << text;
    }
    std::string want = prompt;
    // The invalid byte is expected back as U+FFFD, whose UTF-8 form is EF BF BD.
    if (want == "bad byte \xFF here") want = "bad byte \xEF\xBF\xBD here";
    EXPECT_EQ(parsed["agent"]["system_prompt"].value<std::string>(), want) << text;
    EXPECT_EQ(parsed["agent"]["temperature"].value<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parsed["network"]["proxy"]["password"].value<std::string>(), "p\\w\x01");
    EXPECT_EQ(parsed["plugins"][0]["env"]["K"].value<std::string>(), "${TOKEN}");
  }
}

}  // namespace
}  // namespace tw::config
