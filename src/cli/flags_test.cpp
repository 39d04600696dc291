/*
 * Checks the flag parser and the functions around it with tables of inputs and exact results: tool
 * rules, permission modes, step limits, output formats, parse errors and a leading -p. Error
 * messages are compared whole, so a change of wording in the parser has to be made here too.
 * Parsed values stay in the flag set and are read back by flag name after Parse returns.
 */
#include "cli/flags.h"

#include "cli/cli.h"
#include "gtest/gtest.h"

namespace tw::cli {
namespace {

using Strings = std::vector<std::string>;

// Commas and blanks separate rules except inside parentheses. Empty pieces are dropped, and a rule
// repeated in a later value keeps its first place: "Read,Edit" followed by "Edit Read Write" gives
// Read, Edit, Write.
TEST(Flags, AllowedToolRules) {
  struct Case {
    Strings values;
    Strings want;
    std::string err;
  } cases[] = {
      {{"Bash(git diff:*), Read"}, {"Bash(git diff:*)", "Read"}, ""},
      {{"a b,,c"}, {"a", "b", "c"}, ""},
      {{"Read,Edit", "Edit Read Write"}, {"Read", "Edit", "Write"}, ""},
      {{"Bash(ls"}, {}, "invalid --allowed-tools value \"Bash(ls\": unclosed '('"},
      {{")Read"}, {}, "invalid --allowed-tools value \")Read\": unexpected ')'"},
      {{"a\xE3\x80\x80"
        "b"},
       {"a", "b"},
       ""},  // an ideographic space separates
  };
  for (const Case& c : cases) {
    auto r = splitAllowedToolRules(c.values);
    // A row with an error text expects failure; the continue keeps the failed result from being
    // dereferenced below.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

// Case and outer blanks do not matter: "  PLAN " gives read-only with plan set. Empty text, "yolo"
// and "bypassPermissions" give workspace-write, not full access.
TEST(Flags, PermissionModes) {
  struct Case {
    std::string text, mode;
    bool plan;
  } cases[] = {
      {"", "workspace-write", false},
      {"yolo", "workspace-write", false},
      {"bypassPermissions", "workspace-write", false},
      {"ask", "read-only", false},
      {"  PLAN ", "read-only", true},
      {"danger-full-access", "danger-full-access", false},
  };
  for (const Case& c : cases) {
    auto r = parsePermissionMode(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->mode, c.mode) << c.text;
    EXPECT_EQ(r->plan, c.plan) << c.text;
  }
  // The message quotes the text as typed, with its blanks and capital.
  auto bad = parsePermissionMode(" Full ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unknown permission mode \" Full \" (want read-only, workspace-write, danger-full-access, or plan)");
  // The returned error tests false when there is none, so these two values are accepted.
  EXPECT_FALSE(validateMaxSteps(0));
  EXPECT_FALSE(validateMaxSteps(7));
  EXPECT_EQ(validateMaxSteps(-3).Message(), "--max-steps must be 0 (automatic) or a positive number, got -3");
  EXPECT_EQ(*parseRunOutputFormat(" JSON "), "json");
  EXPECT_EQ(parseRunOutputFormat("xml").error().Message(),
            "unknown output format \"xml\" (want text, json, or stream-json)");
}

TEST(Flags, ParserTexts) {
  auto make = [] {
    FlagSet fs("run");
    fs.String("model", "", "", "model");
    fs.Int("max-steps", "", 0, "steps");
    fs.Bool("continue", "c", "continue");
    fs.String("resume", "r", "", "resume");
    fs.StringArray("add-dir", "dirs");
    return fs;
  };
  struct Case {
    Strings args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--model"}, "flag needs an argument: --model"},
      {{"-r"}, "flag needs an argument: 'r' in -r"},
      {{"--max-steps", "abc"},
       "invalid argument \"abc\" for \"--max-steps\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    // A new set for each row keeps the state of one parse out of the next.
    FlagSet fs = make();
    Error e = fs.Parse(c.args);
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.Message(), c.err);
  }
  FlagSet fs = make();
  // Flags and words may mix. "-cr abc" sets continue and gives resume the next word; after "--",
  // "--x" is a plain word.
  ASSERT_FALSE(fs.Parse({"task", "--model=m", "-cr", "abc", "--add-dir", "a", "words", "--add-dir=b", "--", "--x"}));
  EXPECT_EQ(fs.GetString("model"), "m");
  EXPECT_TRUE(fs.GetBool("continue"));
  EXPECT_EQ(fs.GetString("resume"), "abc");
  EXPECT_EQ(fs.GetStrings("add-dir"), (Strings{"a", "b"}));
  EXPECT_EQ(fs.Args(), (Strings{"task", "words", "--x"}));
  FlagSet help = make();
  EXPECT_TRUE(IsHelpRequest(help.Parse({"x", "--help"})));
}

TEST(Entry, PrintShortcut) {
  // "m" is skipped as the value of --model, so the search reaches -p; a plain word such as "run",
  // or "--", ends it. Only the first -p is removed.
  EXPECT_TRUE(hasLeadingPrintFlag({"--model", "m", "-p", "task"}));
  EXPECT_EQ(stripLeadingPrintFlag({"--model", "m", "-p", "task"}), (Strings{"--model", "m", "task"}));
  EXPECT_FALSE(hasLeadingPrintFlag({"--model", "m", "--", "-p"}));
  EXPECT_EQ(stripLeadingPrintFlag({"-p", "-p", "x"}), (Strings{"-p", "x"}));
  EXPECT_EQ(stripLeadingPrintFlag({"-p", "a", "--", "-p"}), (Strings{"a", "--", "-p"}));
  EXPECT_FALSE(hasLeadingPrintFlag({"run", "-p"}));
  EXPECT_TRUE(isChatFlagWord("--model=m"));
  EXPECT_FALSE(isChatFlagWord("--version"));
}

}  // namespace
}  // namespace tw::cli
