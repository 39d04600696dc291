// The management subcommands as a script runs them: each answers through
// the built program with its own output and exit code, and none of them
// talks to a provider.

#include <gtest/gtest.h>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

TEST_F(RunE2E, ManagementCommandsAnswerWithTheirOwnCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;
    std::string err_prefix;
  } cases[] = {
      {{"preset", "new", "demo"}, 0, home_.data_home() + "/presets/demo.md\n", ""},
      {{"preset", "rm", "default"},
       1,
       "",
       "error: the built-in default preset is read-only; copy it to a new id instead\n"},
      {{"hooks", "list"},
       2,
       R"({"schema_version":1,"command":"hook.list","error":{"code":"invalid_argument","message":"--json is required"}})"
       "\n",
       ""},
      {{"hook", "status", "--json"}, 0, R"({"schema_version":1,"command":"hook.status","project_defines":false,)", ""},
      {{"plugin"}, 0, "", "usage:\n  tarnwick plugin install <source>"},
      {{"plugin", "list"}, 0, "no plugins installed\n", ""},
      {{"plugin", "enable", "x"}, 1, "", "plugin \"x\" is not installed\n"},
      {{"subagent", "delete", "x"}, 2, "", "subagent delete: pass --yes to confirm\n"},
      {{"subagent", "list"}, 0, "explore ", ""},
      {{"docs-manifest"}, 0, "{\"version\":\"", ""},
      {{"docs-manifest", "x"}, 2, "", "error: docs-manifest accepts flags only\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0] << " " << o.out << o.err;
    EXPECT_EQ(o.out.rfind(c.out_prefix, 0), 0u) << c.args[0] << ": " << o.out;
    EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << c.args[0] << ": " << o.err;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(o.out, "") << c.args[0];
    }
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "") << c.args[0];
    }
  }
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/presets/demo.md"), "---\nname: \"demo\"\n---\n");
  EXPECT_EQ(server_.request_count(), 0u);
}

// A profile run headless: the child's answer is printed with one line end,
// and nothing else is.
TEST_F(RunE2E, SubagentRunPrintsTheProfilesAnswer) {
  server_.Enqueue(StreamResponse(Sse({Answer("Nothing to report."), "[DONE]"})));
  Outcome o = Run({"subagent", "try", "explore", "look", "around"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Nothing to report.\n");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests().at(0).body.find("look around"), std::string::npos);
  Outcome unknown = Run({"subagent", "run", "nosuch", "task"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err.rfind("subagent run: ", 0), 0u) << unknown.err;
}

}  // namespace
}  // namespace tw
