/*
 * These tests render a Config to TOML text for a named scope and check the result in two ways.
 * Some search the text itself, which is the way to see commented-out lines and the header. Others
 * parse the text back with toml++ and compare single values, so quoting and clamping are judged by
 * what a reader would get.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <limits>

#include "config/config.h"
#include "config/render.h"

namespace tw::config {
namespace {

// A parse error becomes a recorded failure that shows the offending text, and the empty table
// returned lets the test run on: lookups in it give empty optionals, not exceptions.
toml::table Parse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << e.what() << "\n" << text;
    return {};
  }
}

TEST(RenderForScopeTest, Scopes) {
  const std::string user = RenderTOMLForScope(nullptr, "user");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this header.
  EXPECT_EQ(user.rfind("# Tarnwick configuration.\n", 0), 0u);
  EXPECT_NE(user.find("config_version = 12"), std::string::npos);
  EXPECT_NE(user.find("# language      = \"zh\""), std::string::npos);
  EXPECT_NE(user.find("[ui]\ntheme = \"auto\""), std::string::npos);
  EXPECT_NE(user.find("show_turn_usage = true"), std::string::npos);
  EXPECT_NE(user.find("[secrets]"), std::string::npos);
  EXPECT_NE(user.find("# [[plugins]]"), std::string::npos);
  EXPECT_NE(user.find("# system_prompt = "), std::string::npos);  // the built-in prompt stays out

  const Config d = Default();
  const std::string project = RenderTOMLForScope(&d, "project");
  // A commented-out header such as "# [ui]" would also be found and fail, so project text must not
  // mention these tables even as hints.
  for (const char* table : {"[ui]", "[desktop]", "[billing]", "[telemetry]", "[notifications]", "[network]",
                            "[environment]", "[statusline]", "[secrets]", "[[providers]]"}) {
    EXPECT_EQ(project.find(table), std::string::npos) << table;
  }
  for (const char* table :
       {"[agent]", "[tools]", "[tools.shell]", "[lsp]", "[browser]", "[skills]", "[permissions]", "[sandbox]"}) {
    EXPECT_NE(project.find(table), std::string::npos) << table;
  }
  // "User" and "" are the full scope: the prompt is written.
  for (const char* scope : {"User", "", "full"}) {
    // A missing key yields an empty optional, which never equals a string, so this also fails when
    // the prompt is left out.
    toml::table t = Parse(RenderTOMLForScope(&d, scope));
    EXPECT_EQ(t["agent"]["system_prompt"].value<std::string>(), d.agent.system_prompt) << scope;
  }
}

TEST(RenderForScopeTest, ClampsAndNormalises) {
  Config c = Default();
  c.tools.background_jobs.stalled_warning_seconds = 100000;
  c.tools.bash_timeout_seconds = -5;
  c.tools.mcp_startup_timeout_seconds = 0;
  c.skills.max_depth = 9;
  c.agent.max_subagent_concurrency = 4;
  c.desktop.conversation_width = "FULL";
  // An engaged but empty list differs from an unset one and must still be written, as an empty
  // array.
  c.desktop.provider_access = std::vector<std::string>{};
  c.ui.show_reasoning = false;
  c.telemetry.cli_metrics = "sometimes";
  const std::string text = RenderTOMLForScope(&c, "user");
  toml::table t = Parse(text);
  // 100000 is cut to the ceiling of 86400, while the -5 and 0 timeouts below come back as 120 and
  // 30.
  EXPECT_EQ(t["tools"]["background_jobs"]["stalled_warning_seconds"].value<int64_t>(), 86400);
  EXPECT_EQ(t["tools"]["bash_timeout_seconds"].value<int64_t>(), 120);
  EXPECT_EQ(t["tools"]["mcp_startup_timeout_seconds"].value<int64_t>(), 30);
  EXPECT_EQ(t["skills"]["max_depth"].value<int64_t>(), 5);
  EXPECT_EQ(t["agent"]["max_subagent_concurrency"].value<int64_t>(), 4);
  EXPECT_EQ(t["desktop"]["conversation_width"].value<std::string>(), "full");
  EXPECT_TRUE(t["desktop"]["provider_access"].is_array());
  EXPECT_TRUE(t["desktop"]["check_updates"].value<bool>().value_or(false));
  EXPECT_NE(text.find("# show_reasoning = true"), std::string::npos);
  EXPECT_FALSE(t.contains("telemetry"));
}

TEST(RenderForScopeTest, HardValuesReadBack) {
  // The second prompt holds both kinds of triple quote, so neither multi-line TOML form can carry
  // it verbatim.
  for (const std::string prompt : {"with \"\"\" and \\ inside", "with ''' and \"\"\" and \\", "ctl\x01 and \xFF"}) {
    Config c = Default();
    c.agent.system_prompt = prompt;
    c.agent.temperature = std::numeric_limits<double>::quiet_NaN();
    c.agent.compact_ratio = -std::numeric_limits<double>::infinity();
    c.agent.guardian_model = "g";
    c.agent.task_cost_budget = 2.5;
    c.tools.search.engine = "rg";
    c.sandbox.forbid_read = {"/secret"};
    c.ui.theme_style = "bell\a";
    c.statusline.command = "line\vtab";
    for (const char* scope : {"user", "full", "project"}) {
      toml::table t = Parse(RenderTOMLForScope(&c, scope));
      // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, while the control character
      // survives.
      std::string want = prompt == "ctl\x01 and \xFF" ? "ctl\x01 and \xEF\xBF\xBD" : prompt;
      EXPECT_EQ(t["agent"]["system_prompt"].value<std::string>(), want) << scope;
      // NaN is unequal even to itself, hence isnan; the fallback 0 makes a missing key fail.
      EXPECT_TRUE(std::isnan(t["agent"]["temperature"].value<double>().value_or(0))) << scope;
      EXPECT_EQ(t["agent"]["compact_ratio"].value<double>(), -std::numeric_limits<double>::infinity());
      EXPECT_EQ(t["agent"]["guardian_model"].value<std::string>(), "g");
      EXPECT_EQ(t["agent"]["task_cost_budget"].value<double>(), 2.5);
      EXPECT_EQ(t["tools"]["search"]["engine"].value<std::string>(), "rg");
      EXPECT_EQ(t["sandbox"]["forbid_read"][0].value<std::string>(), "/secret");
    }
  }
}

}  // namespace
}  // namespace tw::config
