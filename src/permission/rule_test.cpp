/*
 * Pins down how permission rules are parsed, matched against calls and compared with one another,
 * and how shell command lines are graded for approval and unusable rules are reported. The tests
 * share no state and each works on strings it builds itself, so order does not matter. The
 * matching and coverage tests get their rules through the parser, so a parsing change can surface
 * there as well as in the parsing table. The approval levels explain several matching results: a
 * command line graded above 0 is not allowed by a bare shell rule.
 */
#include "permission/rule.h"

#include <gtest/gtest.h>

#include "permission/approval.h"
#include "permission/diagnostics.h"

namespace tw::permission {
namespace {

using Strings = std::vector<std::string>;

// A subject is literal only if the quoted string fills the parentheses apart from blanks: ("a" )
// gives a, while ("a" x) stays a pattern with its quotes kept. Without the closing parenthesis the
// whole text becomes the tool name. An equals sign rejects a text only inside the tool name and
// after its first character, so "=a" and "Bash(a=b)" both parse.
TEST(ParseRule, Table) {
  struct Case {
    const char* text;
    // nullopt means the text is no rule at all, which differs from a rule with an odd tool name
    // such as "Bash(git log".
    std::optional<Rule> want;
  };
  const Case cases[] = {
      {"Bash", Rule{"Bash", "", false}},
      {"  Read  ", Rule{"Read", "", false}},
      {"Bash()", Rule{"Bash", "", false}},
      {"Bash(\"\")", Rule{"Bash", "", true}},
      {"Bash(git log:*)", Rule{"Bash", "git log:*", false}},
      {"Bash(\"rm -rf *\")", Rule{"Bash", "rm -rf *", true}},
      {"Bash(\"a\" )", Rule{"Bash", "a", true}},
      {"Bash(\"a\" x)", Rule{"Bash", "\"a\" x", false}},
      {"Read(src/*)", Rule{"Read", "src/*", false}},
      {"Bash(ls *)", std::nullopt},
      {"Read(ls *)", Rule{"Read", "ls *", false}},
      {"Bash(git log", Rule{"Bash(git log", "", false}},
      {"a=b(x)", std::nullopt},
      {"a=b", std::nullopt},
      {"=a", Rule{"=a", "", false}},
      {"Bash(a=b)", Rule{"Bash", "a=b", false}},
      {"OUT-FILE", std::nullopt},
      {" set-content ", std::nullopt},
      {"(x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRule(c.text), c.want) << c.text;
  }
}

TEST(Tools, CanonicalNamesAndFileMutations) {
  EXPECT_EQ(canonicalRuleTool(" Pwsh "), "bash");
  // Case is not folded for every spelling: " Pwsh " is recognised, but "BASH" comes back
  // unchanged.
  EXPECT_EQ(canonicalRuleTool("BASH"), "BASH");
  // A name without a canonical form keeps its blanks.
  EXPECT_EQ(canonicalRuleTool(" x "), " x ");
  EXPECT_TRUE(ruleToolMatches("Edit", "write_file"));
  EXPECT_TRUE(ruleToolMatches("Edit", "notebook_edit"));
  // The family name "Edit" reaches the specific file tools, but one specific tool does not stand
  // for another.
  EXPECT_FALSE(ruleToolMatches("write_file", "edit_file"));
  EXPECT_TRUE(ruleToolMatches("edit", "Edit"));
  EXPECT_FALSE(ruleToolMatches("EDIT", "write_file"));
  EXPECT_TRUE(ruleToolMatches("powershell", "Bash"));
}

TEST(Subjects, FromArguments) {
  // Equal source and destination paths are reported once.
  EXPECT_EQ(Subjects(R"({"source_path":"a","destination_path":"a"})"), Strings{"a"});
  // The source comes first whatever the key order in the JSON.
  EXPECT_EQ(Subjects(R"({"destination_path":"b","source_path":"a"})"), (Strings{"a", "b"}));
  // A value that is not a string, or is empty as in the next case, is passed over and another key
  // supplies the subject.
  EXPECT_EQ(Subjects(R"({"command":5,"path":"p"})"), Strings{"p"});
  EXPECT_EQ(Subjects(R"({"command":"","pattern":"x*"})"), Strings{"x*"});
  EXPECT_EQ(Subjects(R"({"source_path":"a"})"), Strings{"a"});
  // Input that is not an object, is empty or is malformed yields no subjects instead of an error.
  EXPECT_TRUE(Subjects("[1]").empty());
  EXPECT_TRUE(Subjects("").empty());
  EXPECT_TRUE(Subjects("{bad").empty());
  EXPECT_EQ(Subject(R"({"command":"ls"})"), "ls");
  EXPECT_EQ(Subject("{}"), "");
}

TEST(MatchGlob, Table) {
  EXPECT_TRUE(matchGlob("src/*", "src/a/b/c.go"));
  EXPECT_TRUE(matchGlob("*", ""));
  EXPECT_TRUE(matchGlob("a?c", "abc"));
  EXPECT_FALSE(matchGlob("a?c", "ac"));
  EXPECT_FALSE(matchGlob("abc", "abcd"));
  EXPECT_TRUE(matchGlob("a**c", "abbbc"));
  EXPECT_TRUE(matchGlob("*x*y*", "axbxcy"));
  // The pattern is anchored at the end, so the final z would have to match the last byte, which is
  // y.
  EXPECT_FALSE(matchGlob("*x*y*z", "axbxcy"));
  // Brackets are ordinary bytes, not a character class.
  EXPECT_TRUE(matchGlob("[a]", "[a]"));
  EXPECT_TRUE(matchGlob("git push*--force*", "git push origin --force"));
}

TEST(Matching, RulesAgainstCalls) {
  EXPECT_TRUE(RuleMatchesString("Bash", "bash", "ls -la"));
  EXPECT_TRUE(RuleMatchesString("Bash()", "bash", "ls -la"));
  // An empty literal subject still means every call of the tool.
  EXPECT_TRUE(RuleMatchesString("Bash(\"\")", "bash", "ls -la"));
  // Writing to a file puts this line at level 1, beyond a bare rule; the literal rule below names
  // the exact line and so allows it.
  EXPECT_FALSE(RuleMatchesString("Bash", "bash", "ls > out"));
  EXPECT_TRUE(RuleMatchesString("Bash(\"ls > out\")", "bash", "ls > out"));
  EXPECT_TRUE(RuleMatchesString("Bash(git log:*)", "bash", "git log --oneline 2>/dev/null"));
  // Quotes are removed before the words are compared.
  EXPECT_TRUE(RuleMatchesString("Bash(git log:*)", "bash", "'git' log"));
  EXPECT_FALSE(RuleMatchesString("Bash(git log:*)", "bash", "git logs"));
  EXPECT_FALSE(RuleMatchesString("Bash(git log:*)", "bash", "git log && rm x"));
  EXPECT_FALSE(RuleMatchesString("Bash(git log", "bash", "git log"));
  // A subject pattern does not match a call without a subject, although the glob "*" itself
  // matches an empty string.
  EXPECT_FALSE(RuleMatchesString("Read(*)", "Read", ""));
  EXPECT_TRUE(RuleMatchesString("Read", "Read", ""));
  EXPECT_TRUE(RuleMatchesString("Read(src/*)", "Read", "src/x/y"));

  // The dereference needs a text that parses; on nullopt it would be undefined behaviour.
  std::vector<Rule> deny{*ParseRule("Bash(rm:*)")};
  EXPECT_TRUE(matchAnyRaw(deny, "bash", "rm -rf x"));
  // The raw matcher finds the prefix at the start of a compound line, where matchAny below does
  // not match.
  EXPECT_TRUE(matchAnyRaw(deny, "bash", "rm -rf x && echo done"));
  EXPECT_TRUE(matchAnyRaw(deny, "bash", "rm"));
  EXPECT_FALSE(matchAnyRaw(deny, "bash", "rmdir x"));
  EXPECT_FALSE(matchAny(deny, "bash", "rm -rf x && echo done"));
  std::vector<Rule> cmdlet{*ParseRule("Bash(Out-File:*)")};
  // Cmdlet names are compared without regard to case, unlike ordinary command words.
  EXPECT_TRUE(matchAnyRaw(cmdlet, "pwsh", "out-file x.txt"));
  EXPECT_TRUE(matchAnyRaw(cmdlet, "pwsh", "OUT-FILE"));
  // Only a literal subject counts as exact; a prefix or a pattern fails even against its own text.
  EXPECT_FALSE(matchAnyExact({*ParseRule("Bash(ls:*)")}, "bash", "ls:*"));
  EXPECT_TRUE(matchAnyExact({*ParseRule("Bash(\"ls *\")")}, "bash", "ls *"));
  EXPECT_FALSE(matchAnyExact({*ParseRule("Read(a*)")}, "Read", "a*"));
}

TEST(Matching, RuleCovers) {
  EXPECT_TRUE(RuleCoversString("Bash", "Bash(git log:*)"));
  EXPECT_FALSE(RuleCoversString("Bash(git log:*)", "Bash"));
  EXPECT_TRUE(RuleCoversString("Bash", "Bash"));
  EXPECT_TRUE(RuleCoversString("Bash(git:*)", "Bash(git log)"));
  // A prefix covers the longer prefixes it begins, word by word.
  EXPECT_TRUE(RuleCoversString("Bash(git:*)", "Bash(git status:*)"));
  EXPECT_TRUE(RuleCoversString("Bash(npm run:*)", "Bash(npm run build:*)"));
  EXPECT_FALSE(RuleCoversString("Bash(git status:*)", "Bash(git:*)"));
  // Whole words are compared, so "gi" does not begin "git".
  EXPECT_FALSE(RuleCoversString("Bash(gi:*)", "Bash(git status:*)"));
  EXPECT_FALSE(RuleCoversString("Bash(git log:*)", "Bash(git status:*)"));
  // A bare rule would not allow this redirection as a call, so it does not cover a rule for it
  // either.
  EXPECT_FALSE(RuleCoversString("Bash", "Bash(ls > out)"));
  EXPECT_TRUE(RuleCoversString("Bash(\"ls > out\")", "Bash(ls > out)"));
  EXPECT_TRUE(RuleCoversString("Edit", "write_file(src/x)"));
  EXPECT_FALSE(RuleCoversString("write_file", "Edit"));
  EXPECT_TRUE(RuleCoversString("Read(src/*)", "Read(src/a.go)"));
  EXPECT_TRUE(RuleCoversString("Read(src/*)", "Read(src/*)"));
  EXPECT_FALSE(RuleCoversString("Read(src/*)", "Read(src/*.go)"));
  EXPECT_FALSE(RuleCoversString("Read(\"src/*\")", "Read(src/*)"));
  EXPECT_FALSE(RuleCoversString("a=b", "Read"));
}

// A compound line takes the highest level among its commands: "a && ls > out && b" is 1 because of
// its middle part. An interpreter running a script file stays at 0, while inline code raises it to
// 2. Lines that cannot be split into plain commands, such as an unclosed quote, also get 2.
TEST(Approval, Levels) {
  struct Case {
    const char* command;
    int level;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"ls 2>/dev/null", 0},
      {"sudo ls", 0},
      {"ls -la && cat x", 0},
      {"ls > out", 1},
      {"env A=1 ls", 1},
      {"A=1 ls", 1},
      {"ls *.go", 1},
      {"echo $HOME", 1},
      {"a && ls > out && b", 1},
      {"sudo -u x ls", 2},
      {"sudo", 2},
      {"env A=1", 2},
      {"env", 2},
      {"PYTHON.EXE -c x", 2},
      {"/usr/bin/python3 -c x", 2},
      {"python3 script.py", 0},
      {"bash -lc x", 2},
      {"zsh --command x", 2},
      {"bash script.sh", 0},
      {"node --eval=code", 2},
      {"pwsh -Command:text", 2},
      {"cmd /C dir", 2},
      {"cmd.exe /c dir", 2},
      {"find . -execdir rm {} +", 2},
      {"find . -name x", 0},
      {"awk -f prog.awk in", 0},
      {"awk -f -x in", 2},
      {"awk '{print}' in", 2},
      {"eval ls", 2},
      {"xargs rm", 2},
      {"$CMD x", 2},
      {"ls $(pwd)", 2},
      {"a; $(x)", 2},
      {"# only a comment", 2},
      {"(ls)", 2},
      {"echo 'unclosed", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyBashApproval(c.command), c.level) << c.command;
  }
}

TEST(Approval, WordTests) {
  EXPECT_TRUE(isEnvironmentAssignment("A1=x"));
  EXPECT_TRUE(isEnvironmentAssignment("_a=x"));
  EXPECT_FALSE(isEnvironmentAssignment("1A=x"));
  // Only ASCII letters and the underscore may start a name, so the UTF-8 bytes of an accented
  // letter fail.
  EXPECT_FALSE(isEnvironmentAssignment("\xc3\xa9=x"));
  EXPECT_EQ(executableBase("C:\\Python\\PYTHON.EXE"), "python");
  EXPECT_EQ(executableBase("/usr/bin/ls"), "ls");
  // A short flag is recognised with text attached, but a double dash makes it a different option.
  EXPECT_TRUE(hasAnyFoldedArg({"-cfoo"}, {"-c"}));
  EXPECT_FALSE(hasAnyFoldedArg({"--c"}, {"-c"}));
  // A bare "--" ends the options, so the -c after it is an operand.
  EXPECT_FALSE(hasShellCommandFlag({"--", "-c"}));
  EXPECT_TRUE(hasEnvWrapperAssignment({"env", "-u", "X", "A=1", "ls"}) == false);
  EXPECT_TRUE(hasEnvWrapperAssignment({"env", "-i", "A=1", "ls"}));
  EXPECT_TRUE(awkUsesOnlyScriptFiles({"--file=x.awk"}));
  EXPECT_FALSE(awkUsesOnlyScriptFiles({"--file="}));
  EXPECT_TRUE(awkUsesOnlyScriptFiles({"-E", "x"}));
}

TEST(Approval, SegmentsAndReadOnlyHint) {
  EXPECT_EQ(DecomposeBashCommand("a && b"), (Strings{"a", "b"}));
  // A single command gives an empty list, not a list of one, and so does a subshell; empty
  // therefore does not mean a blank line.
  EXPECT_TRUE(DecomposeBashCommand("a").empty());
  EXPECT_TRUE(DecomposeBashCommand("(a; b)").empty());
  EXPECT_TRUE(BashCommandIsReadOnly(R"({"command":"ls -la"})"));
  EXPECT_FALSE(BashCommandIsReadOnly(R"({"command":"ls -la","run_in_background":true})"));
  // The key is matched without regard to case.
  EXPECT_FALSE(BashCommandIsReadOnly(R"({"command":"ls -la","Run_In_Background":true})"));
  EXPECT_FALSE(BashCommandIsReadOnly(R"({"command":"ls","preserve_background_processes":true})"));
  // A value that is not a boolean also rules out read-only.
  EXPECT_FALSE(BashCommandIsReadOnly(R"({"command":"ls","run_in_background":"yes"})"));
  EXPECT_FALSE(BashCommandIsReadOnly(R"({"command":"  "})"));
  EXPECT_FALSE(BashCommandIsReadOnly(R"(["ls"])"));
  EXPECT_FALSE(BashCommandIsReadOnly(R"({"command":"rm x"})"));
}

TEST(Diagnostics, UnmatchableRules) {
  auto found = UnmatchableRules({"git status", "Read", "a=b(x)"}, {"npm test"}, {"git push"});
  // Stops the test here on a wrong count, since the lines below index three elements.
  ASSERT_EQ(found.size(), 3u);
  // An allow rule is suggested as the exact command, while the ask and deny rules below are
  // widened to a prefix with ":*".
  EXPECT_EQ(found[0], (UnmatchableRule{"allow", "git status", RuleDefect::kToolNameHasSpace, "Bash(git status)"}));
  EXPECT_EQ(found[1], (UnmatchableRule{"ask", "npm test", RuleDefect::kToolNameHasSpace, "Bash(npm test:*)"}));
  EXPECT_EQ(found[2], (UnmatchableRule{"deny", "git push", RuleDefect::kToolNameHasSpace, "Bash(git push:*)"}));

  auto unclosed = unmatchableRule("allow", " Bash(git log ");
  ASSERT_TRUE(unclosed);
  EXPECT_EQ(unclosed->defect, RuleDefect::kUnclosedSubject);
  EXPECT_EQ(unclosed->rule, "Bash(git log");
  EXPECT_EQ(unclosed->suggestion, "Bash(git log)");
  auto joined = unmatchableRule("deny", "git push(origin");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->defect, RuleDefect::kUnclosedSubject);
  // The words before the parenthesis and the subject are joined into one command, here without the
  // ":*" that a deny rule without parentheses receives.
  EXPECT_EQ(joined->suggestion, "Bash(git push origin)");
  EXPECT_FALSE(unmatchableRule("allow", "  Read  "));
  EXPECT_FALSE(unmatchableRule("allow", "Bash(\"git status\")"));
  EXPECT_EQ(bashRuleSuggestion("allow", " x ", "\"q\"", true), "Bash(x \"q\")");
}

}  // namespace
}  // namespace tw::permission
