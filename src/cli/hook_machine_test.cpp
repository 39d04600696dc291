// The hook machine command over real settings files: the refusals with
// their codes, each entry's status and the sources' states.

#include "cli/hook_machine.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// The exit code and the full text written by one run.
struct Outcome {
  int code = 0;
  std::string out;
};

// The command writes to a FILE, so a temporary one collects the output. It must be rewound before
// reading, since the position is at the end after the write; the loop ends when fread returns 0.
Outcome Hook(const std::vector<std::string>& words) {
  std::FILE* f = std::tmpfile();
  Outcome o;
  o.code = runHookCommand(words, f);
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) o.out.append(buf, n);
  std::fclose(f);
  return o;
}

// Each refusal exits with 2 and writes a single line of JSON. The command field is "hook" without
// an operation and otherwise includes the word given, even an unknown one such as "frob".
TEST(HookMachineTest, RefusalsAreMachineErrors) {
  tw::testing::TempHome home;
  struct Case {
    std::vector<std::string> words;
    std::string doc;
  } cases[] = {
      {{},
       R"({"schema_version":1,"command":"hook","error":{"code":"invalid_argument","message":"a hook operation is required"}})"},
      {{"list"},
       R"({"schema_version":1,"command":"hook.list","error":{"code":"invalid_argument","message":"--json is required"}})"},
      {{"frob", "--json"},
       R"({"schema_version":1,"command":"hook.frob","error":{"code":"unknown_command","message":"unknown hook operation \"frob\"; expected list or status"}})"},
      {{"status", "--json", "--project-root", " "},
       R"({"schema_version":1,"command":"hook.status","error":{"code":"invalid_argument","message":"project root requires a value"}})"},
      {{"list", "--json", "--home-dir"},
       R"({"schema_version":1,"command":"hook.list","error":{"code":"invalid_argument","message":"home directory requires a value"}})"},
      {{"list", "--help"},
       R"({"schema_version":1,"command":"hook.list","error":{"code":"invalid_argument","message":"use the documented machine interface"}})"},
      {{"list", "--json", "--bogus"},
       R"({"schema_version":1,"command":"hook.list","error":{"code":"invalid_argument","message":"unknown hook option"}})"},
  };
  // The newline is added here because the table holds the bare documents.
  for (const Case& c : cases) {
    Outcome o = Hook(c.words);
    EXPECT_EQ(o.code, 2) << c.doc;
    EXPECT_EQ(o.out, c.doc + "\n");
  }
}

TEST(HookMachineTest, EntriesAndSources) {
  tw::testing::TempHome home;
  tw::testing::TempDir project;
  // Each entry tests one rule: "(" does not compile for a tool event, the empty matcher is fine,
  // SessionStart ignores its matcher, "stop" is not a known event because case matters, and a
  // command of blanks counts as none.
  project.WriteFile(".tarnwick/settings.json", R"({"hooks":{
    "PreToolUse":[{"match":"(","command":"echo a"},{"match":"","command":"echo b"}],
    "SessionStart":[{"match":"(","command":"echo c"}],
    "stop":[{"command":"echo d"}],
    "Stop":[{"command":"  "}]}})");
  // An entry in the home settings brings in the global scope; no --home-dir is passed, so the
  // temporary home must be found by default.
  home.WriteFile("home/.tarnwick/settings.json", R"({"hooks":{"PostToolUse":[{"match":"bash","command":"echo e"}]}})");

  Outcome list = Hook({"list", "--json", "--project-root", project.path()});
  ASSERT_EQ(list.code, 0) << list.out;
  // The whole document is compared, order included. PostToolUse comes first although it is from
  // the other file, and invalid entries are listed beside active ones instead of being dropped.
  EXPECT_EQ(list.out, R"({"schema_version":1,"command":"hook.list","hooks":[)"
                      R"({"event":"PostToolUse","match":"bash","scope":"global","status":"active"},)"
                      R"({"event":"PreToolUse","match":"(","scope":"project","status":"invalid"},)"
                      R"({"event":"PreToolUse","match":"*","scope":"project","status":"active"},)"
                      R"({"event":"SessionStart","match":"(","scope":"project","status":"active"},)"
                      R"({"event":"Stop","match":"*","scope":"project","status":"invalid"},)"
                      R"({"event":"stop","match":"*","scope":"project","status":"invalid"}]})"
                      "\n");

  Outcome status = Hook({"status", "--json", "--project-root", project.path()});
  ASSERT_EQ(status.code, 0) << status.out;
  // The text stops before the project's hook count, so that number is not checked. The sources
  // come in scope order, global before project.
  EXPECT_NE(
      status.out.find(
          R"("command":"hook.status","project_defines":true,"sources":[{"scope":"global","status":"ok","hook_count":1},{"scope":"project","status":"ok",)"),
      std::string::npos)
      << status.out;
}

// Absent settings files are not an error: both sources are still reported, as "missing" with a
// count of 0, and the exit code is 0.
TEST(HookMachineTest, NothingConfigured) {
  tw::testing::TempHome home;
  tw::testing::TempDir project;
  Outcome status = Hook({"status", "--json", "--project-root", project.path()});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(
      status.out,
      R"({"schema_version":1,"command":"hook.status","project_defines":false,"sources":[{"scope":"global","status":"missing","hook_count":0},{"scope":"project","status":"missing","hook_count":0}]})"
      "\n");
  // With no entries the list is still present, as [].
  Outcome list = Hook({"list", "--json", "--project-root", project.path()});
  EXPECT_EQ(list.out, R"({"schema_version":1,"command":"hook.list","hooks":[]})"
                      "\n");
}

}  // namespace
}  // namespace tw::cli
