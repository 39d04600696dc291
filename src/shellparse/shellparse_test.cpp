/*
 * Tests the shell parser and the analyses built on it, mainly with tables of texts and the exact
 * result expected of each. ParseBash gets valid, broken and deeply nested texts, and many of these
 * also go through CheckParseProperties, which tests the node table and runs the analyses. The
 * table tests then compare fields, reasons, segments and features one by one. For CommandsOfLine
 * the commands are first flattened by commandsText into one string, so their order and number
 * count too. The tests share no state and may run in any order.
 */
#include "shellparse/shellparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shellparse/property.h"

namespace tw::shellparse {
namespace {

using Strings = std::vector<std::string>;

// Flattens a result so that one string comparison covers it: "ok", the reason alone, or "reason /
// detail". A "?" means that the error carries no StaticRejectError, so a failure with the wrong
// payload cannot match a wanted reason.
std::string rejectReason(const Result<StaticCommand>& r) {
  if (r.ok()) return "ok";
  const StaticRejectError* e = As<StaticRejectError>(r.error());
  return e == nullptr ? "?" : e->reason + (e->detail.empty() ? "" : " / " + e->detail);
}

TEST(ParseBash, AcceptsTheBashGrammar) {
  const char* ok[] = {
      "ls -la",
      "a; b & c && d || e | f |& g",
      "! a | b",
      "(a; b) > out",
      "{ a; b; } 2>&1",
      "if a; then b; elif c; then d; else e; fi",
      "while read x; do echo \"$x\"; done < in",
      "until false; do :; done",
      "for x in a b c; do echo $x; done",
      "for ((i = 0; i < 3; i++)); do echo $i; done",
      "select x in a b; do break; done",
      "case $x in a|b) echo ab;; (c) echo c;& *) echo d;;& esac",
      "f() { echo hi; }",
      "function g { echo hi; }",
      "(( x = 1 + (2 * 3) ))",
      "[[ -f x && $y =~ ^a(b|c)$ ]]",
      "declare -a arr=(1 2 [5]=3) x y+=2",
      "local a=1; export B; readonly C=2",
      "let x=1+2",
      "time ls -la",
      "coproc cat",
      "echo $'a\\nb' $\"x\" 'q' \"d $HOME ${x:-a b} $(ls) `pwd` $((1+2)) $[3]\"",
      "echo ${#x} ${!ref} ${x[0]} ${x/a/b} ${@} $@ $1 $? $$",
      "diff <(ls a) >(cat)",
      "ls @(a|b) !(x) *(y) +(z) ?(w)",
      "a=1 b+=2 c[1]=3 d=(x y) cmd arg",
      "cat <<EOF\nhello $USER\nEOF\necho done",
      "cat <<-'EOF'\n\tliteral $x\n\tEOF\n",
      "cat <<< \"here string\"",
      "cmd 3>&1 1>&2 2>&3 &>/dev/null &>>log >|f <>g 2<&-",
      "ls \\\n  -la # a comment\n# another\n",
      "echo a#b",
      "x=$(case y in y) echo ok;; esac)",
      "{ echo }; }",
      "[[ a < b || ( -n $x ) ]]",
      "a=( [0]=x [1]+=y )",
      "echo ${x//\\}/y} $'it\\'s'",
      "echo \"`date`\" `echo \\$HOME`",
      "if a\nthen\n  b\nfi\n",
      "a |\n  b &&\n  c",
  };
  for (const char* text : ok) {
    auto r = ParseBash(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
    if (r.ok()) {
      // An Error reads as true when it holds a failure, so EXPECT_FALSE asks for success here. The
      // check parses the text again itself, which lets this table cover the node offsets and
      // slices of each construct as well as its acceptance.
      EXPECT_FALSE(CheckParseProperties(text)) << text;
    }
  }
}

TEST(ParseBash, RejectsBrokenText) {
  const char* bad[] = {
      "echo 'unclosed",
      "echo \"unclosed",
      "(a",
      "a)",
      "if a; then b",
      "for x in; do",
      "case x in",
      "a &&",
      "| a",
      "a ||",
      ";",
      "{ a",
      "echo $(ls",
      "echo ${",
      "ls >",
      "fi",
      "echo `a \\`b\\` c`",
  };
  for (const char* text : bad) {
    auto r = ParseBash(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      // Looks only for a colon, as in the "1:6: ..." position that parser messages begin with. The
      // wording can change without breaking this test, while a message without a position such as
      // that would fail it.
      EXPECT_NE(r.error().Message().find(':'), std::string::npos) << r.error().Message();
    }
  }
}

TEST(ParseBash, DeepNestingIsAnErrorNotACrash) {
  // Each unit opens a construct that is never closed, so an error is the only right answer. At
  // 100000 levels, a parser that recursed without a limit would run out of stack before it could
  // report one. The units differ so that subshells, substitutions, groups, quotes, parameter
  // expansions and arithmetic are each nested.
  for (std::string unit : {"(", "$(", "{ ", "\"$(", "${x:-", "$(("}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += unit;
    auto r = ParseBash(text);
    EXPECT_FALSE(r.ok()) << unit;
    // The text does not parse, so the node checks are skipped. What is tested is that the splitter
    // and the other analyses also return on such input.
    EXPECT_FALSE(CheckParseProperties(text)) << unit;
  }
  // Pathological but flat input stays linear: nested braces in one word,
  // here-documents that never end, long assignment-like words.
  std::string braces = "echo " + std::string(50000, '{') + std::string(50000, '}');
  // The braces hold neither a comma nor "..", so they are no brace expansion and the word stays
  // static. The prefix is therefore two words, "echo" and the word of 100000 braces, which also
  // shows that the brace scan gets through to the end.
  auto features = AnalyzeApprovalFeatures(braces);
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(features->command_prefix.size(), 2u);
  std::string heredocs = "cat";
  // Puts 50000 here-documents on one line, all with the delimiter A. The only line after it is
  // "body", so none of them finds its end, and a rescan of the rest for each could become costly.
  for (int i = 0; i < 50000; ++i) heredocs += " <<A";
  heredocs += "\nbody\n";
  EXPECT_FALSE(CheckParseProperties(heredocs));
  // The word starts like a subscripted assignment, a[...]=1, but its 50000 opening brackets are
  // never closed. Looking for the closing bracket anew from each one would take quadratic time.
  EXPECT_FALSE(CheckParseProperties("a" + std::string(50000, '[') + "=1 ls"));
  // Empty backquote pairs are valid however many there are.
  EXPECT_FALSE(CheckParseProperties(std::string(100000, '`')));
  // Long flat lines build deep binary trees; every analysis must cope.
  std::string chain = "a";
  // Starts from one "a" and appends 20000 more, hence the 20001 segments expected below. As "&&"
  // is a binary operator, the tree grows one level deeper with each step.
  for (int i = 0; i < 20000; ++i) chain += " && a";
  EXPECT_TRUE(ParseBash(chain).ok());
  EXPECT_EQ(SplitTopLevel(chain).segments.size(), 20001u);
}

TEST(ParseBash, OffsetsAndTerminators) {
  // Counting from 0, "ls -la" fills bytes 0 to 5 and the ";" is byte 6. "echo hi" starts at byte 8
  // and the "&" is byte 16. The statement's aux is the offset of that terminator, which the
  // statement's own text leaves out.
  auto r = ParseBash("ls -la; echo hi &");
  ASSERT_TRUE(r.ok());
  const File& f = *r;
  // ASSERT rather than EXPECT, because the lines below index the first two statements.
  ASSERT_EQ(f.Stmts().size(), 2u);
  const Node& s0 = f.At(f.Stmts()[0]);
  EXPECT_EQ(f.Text(f.Stmts()[0]), "ls -la");
  EXPECT_EQ(s0.aux, 6u);
  const Node& s1 = f.At(f.Stmts()[1]);
  EXPECT_TRUE(s1.flags & kStmtBackground);
  EXPECT_EQ(s1.aux, 16u);
  // The blank before the "&" must go too, since SourceForStmt trims what is left after the
  // terminator is cut.
  EXPECT_EQ(SourceForStmt(f, f.Stmts()[1]), "echo hi");
}

TEST(StaticFields, Table) {
  struct Case {
    const char* text;
    Strings fields;
    std::string message;
  };
  // Quoting decides what happens to a backslash. In double quotes it goes before "$", so "c\$d"
  // gives c$d, but stays before "q", so "a\qb" is unchanged. In $'a\nb' it stays as written, so
  // the field holds a backslash and an n, not a newline. A glob such as *.go is no rejection here:
  // the field is the pattern itself.
  const Case cases[] = {
      {"ls -la", {"ls", "-la"}, ""},
      {"'a b' \"c\\$d\"", {"a b", "c$d"}, ""},
      {"\"a\\qb\"", {"a\\qb"}, ""},
      {"a\\ b", {"a b"}, ""},
      {"echo $'a\\nb'", {"echo", "a\\nb"}, ""},
      {"ls \\\n-la", {"ls", "-la"}, ""},
      {"echo a\\\nb", {"echo", "ab"}, ""},
      {"   ", {}, ""},
      {"echo $HOME", {}, "shell expansion"},
      {"ls | wc", {}, "shell control syntax"},
      {"a && b", {}, "shell control syntax"},
      {"cat <<EOF\nbody\nEOF\n", {}, "here document"},
      {"FOO=1 ls", {}, "shell control syntax"},
      {"make 2>&1", {}, "shell control syntax"},
      {"ls *.go", {"ls", "*.go"}, ""},
      {"ls -la # a comment", {"ls", "-la"}, ""},
      {"echo }", {"echo", "}"}, ""},
      {"echo a#b", {"echo", "a#b"}, ""},
  };
  for (const Case& c : cases) {
    StaticFieldsResult r = StaticFields(c.text);
    // Fields and message are both compared because they exclude each other: a row with a message
    // expects no fields, even where the leading words were static. The blank row expects neither.
    EXPECT_EQ(r.fields, c.fields) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
  }
  StaticFieldsResult unclosed = StaticFields("echo 'x");
  EXPECT_TRUE(unclosed.fields.empty());
  // The parser's own text is passed on for a parse error, so only a word of it is looked for.
  EXPECT_NE(unclosed.message.find("quote"), std::string::npos) << unclosed.message;
  EXPECT_TRUE(ContainsShellSyntax("echo $x"));
  EXPECT_FALSE(ContainsShellSyntax("echo x"));
  // Blank text counts as free of shell syntax.
  EXPECT_FALSE(ContainsShellSyntax("  "));
}

TEST(ParseStaticCommand, SwitchesAndReasons) {
  // The assignment must leave args and appear only in assignments, so that args still starts with
  // the command name.
  auto with = ParseStaticCommand("FOO=1 ls", true, false);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->args, Strings{"ls"});
  EXPECT_EQ(with->assignments, Strings{"FOO=1"});
  // An empty value is still an assignment, and the entry keeps its "=".
  EXPECT_EQ(ParseStaticCommand("FOO= ls", true, false)->assignments, Strings{"FOO="});

  struct Case {
    const char* text;
    bool assignments;
    bool stderr_dup;
    std::string want;
  };
  // Several rows fix which reason wins or how far a switch reaches. "make >out $x" has both a
  // redirection and an expansion and must report the redirection. The stderr switch takes one
  // "2>&1" only: a second one, or "1>&2", is refused. The assignment switch takes plain names
  // only, so "+=", a subscript and an array are refused. In "echo 'x" the quote is the sixth
  // character, hence column 6 in a position counted from 1.
  const Case cases[] = {
      {"FOO=1", true, false, "shell assignment / shell assignment without command"},
      {"FOO+=1 ls", true, false, "shell assignment"},
      {"a[0]=1 ls", true, false, "shell assignment"},
      {"a=(1 2) ls", true, false, "shell assignment"},
      {"FOO=$x ls", true, false, "shell expansion"},
      {"FOO=1 ls", false, false, "shell assignment"},
      {"make 2>&1 2>&1", false, true, "shell redirection"},
      {"make 1>&2", false, true, "shell redirection"},
      {"make >out", false, true, "shell redirection"},
      {"make >out $x", false, true, "shell redirection"},
      {"FOO=$x ls $y", true, false, "shell expansion"},
      {"(ls)", true, true, "shell control syntax"},
      {"ls &", true, true, "shell control syntax"},
      {"! ls", true, true, "shell control syntax"},
      {"echo 'x", true, true, "parse error / 1:6: reached EOF without closing quote '"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejectReason(ParseStaticCommand(c.text, c.assignments, c.stderr_dup)), c.want) << c.text;
  }
  // An accepted "2>&1" sets the flag and adds nothing to args.
  auto dup = ParseStaticCommand("make 2>&1", false, true);
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->args, Strings{"make"});
  EXPECT_TRUE(dup->stderr_to_stdout);
  auto err = ParseStaticCommand("ls | wc", false, false);
  // There is no detail for this rejection, so the error's text is the bare reason.
  EXPECT_EQ(err.error().Message(), "shell control syntax");
}

TEST(SplitTopLevel, Table) {
  struct Case {
    const char* text;
    Strings segments;
    bool compound;
    bool ok;
  };
  // `compound` is more than a count of segments: "a &" has one segment and is still compound,
  // because of its "&". Blank text and a lone comment succeed with no segments, whereas a failed
  // split also has none but clears `ok`, so callers must test `ok` first. Failure drops the parts
  // already found: "a && { b; }" does not return "a". Redirections and assignments stay inside
  // their segment.
  const Case cases[] = {
      {"a; b && c | d", {"a", "b", "c", "d"}, true, true},
      {"a &", {"a"}, true, true},
      {"ls -la", {"ls -la"}, false, true},
      {"  ", {}, false, true},
      {"ls 2>/dev/null | grep x > out", {"ls 2>/dev/null", "grep x > out"}, true, true},
      {"a\nb", {"a", "b"}, true, true},
      {"x=1 a |& b", {"x=1 a", "b"}, true, true},
      {"# only a comment", {}, false, true},
      {"(a; b)", {}, false, false},
      {"! a", {}, false, false},
      {"a && b &", {}, false, false},
      {"if true; then x; fi", {}, false, false},
      {"cat <<EOF\nx\nEOF\n", {}, false, false},
      {"a 'unclosed", {}, false, false},
      {"a && { b; }", {}, false, false},
      // A carriage return, vertical tab or form feed is part of the word
      // beside it.
      {"lS |\rless", {"lS", "\rless"}, true, true},
      {"ls\v; cat\f x", {"ls\v", "cat\f x"}, true, true},
  };
  for (const Case& c : cases) {
    SplitResult r = SplitTopLevel(c.text);
    EXPECT_EQ(r.segments, c.segments) << c.text;
    EXPECT_EQ(r.compound, c.compound) << c.text;
    EXPECT_EQ(r.ok, c.ok) << c.text;
  }
}

TEST(ContainsUnquotedGlob, Table) {
  EXPECT_TRUE(ContainsUnquotedGlob("ls *.go"));
  EXPECT_TRUE(ContainsUnquotedGlob("ls a?"));
  EXPECT_TRUE(ContainsUnquotedGlob("ls [ab]"));
  // Text that does not parse counts as holding a glob, so a false answer also says that the text
  // parsed.
  EXPECT_TRUE(ContainsUnquotedGlob("echo 'x"));
  // A pattern inside a command substitution counts, although the outer words hold none.
  EXPECT_TRUE(ContainsUnquotedGlob("echo $(ls *.c)"));
  EXPECT_FALSE(ContainsUnquotedGlob("ls '*.go'"));
  EXPECT_FALSE(ContainsUnquotedGlob("ls \"*.go\""));
  // A backslash takes away the pattern's meaning just as quotes do.
  EXPECT_FALSE(ContainsUnquotedGlob("ls \\*.go"));
  EXPECT_FALSE(ContainsUnquotedGlob("ls -la"));
}

TEST(AnalyzeApprovalFeatures, Table) {
  struct Case {
    const char* text;
    Strings prefix;
    bool dynamic, nested, expansion, assignment, redirection;
  };
  // The prefix stops before the first word that is not static: "git $(echo status)" keeps only
  // "git". Braces count as an expansion only with a comma or a range, so {a,b} and {1..3} do,
  // while {a}, a{b and \{a,b} stay literal words. In the last row the substitution stands in a
  // redirection target: it sets nested and redirection but not expansion, and the prefix stays
  // "ls".
  const Case cases[] = {
      {"git $(echo status)", {"git"}, false, true, true, false, false},
      {"$CMD x", {}, true, false, true, false, false},
      {"echo {a,b}", {"echo"}, false, false, true, false, false},
      {"echo {1..3}", {"echo"}, false, false, true, false, false},
      {"echo a{b", {"echo", "a{b"}, false, false, false, false, false},
      {"echo {a}", {"echo", "{a}"}, false, false, false, false, false},
      {"echo \\{a,b}", {"echo", "{a,b}"}, false, false, false, false, false},
      {"ls >out", {"ls"}, false, false, false, false, true},
      {"A=1 ls", {"ls"}, false, false, false, true, false},
      {"cat <(ls)", {"cat"}, false, true, true, false, false},
      {"ls ${x:-$(rm y)}", {"ls"}, false, true, true, false, false},
      {"echo $((1+2))", {"echo"}, false, false, true, false, false},
      {"ls @(a|b)", {"ls"}, false, false, true, false, false},
      {"ls > \"$(pwd)\"", {"ls"}, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    auto r = AnalyzeApprovalFeatures(c.text);
    // ASSERT stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->command_prefix, c.prefix) << c.text;
    EXPECT_EQ(r->dynamic_command_name, c.dynamic) << c.text;
    EXPECT_EQ(r->nested_execution, c.nested) << c.text;
    EXPECT_EQ(r->expansion, c.expansion) << c.text;
    EXPECT_EQ(r->assignment, c.assignment) << c.text;
    EXPECT_EQ(r->redirection, c.redirection) << c.text;
  }
  // These give no features at all, not features with the flags cleared: a list, a background
  // command, a subshell and a parse error.
  EXPECT_FALSE(AnalyzeApprovalFeatures("a; b").has_value());
  EXPECT_FALSE(AnalyzeApprovalFeatures("a &").has_value());
  EXPECT_FALSE(AnalyzeApprovalFeatures("(a)").has_value());
  EXPECT_FALSE(AnalyzeApprovalFeatures("echo 'x").has_value());
}

TEST(HasHereDoc, OnlyHereDocumentsCount) {
  auto doc = ParseBash("cat <<EOF\nx\nEOF\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(HasHereDoc(&*doc));
  auto nested = ParseBash("echo $(cat <<EOF\nx\nEOF\n)");
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  // A here-document inside a substitution counts for the whole file.
  EXPECT_TRUE(HasHereDoc(&*nested));
  auto str = ParseBash("cat <<< x");
  ASSERT_TRUE(str.ok());
  // A here-string uses "<<<" but has no body on later lines, so it is not counted.
  EXPECT_FALSE(HasHereDoc(&*str));
  // A null file is allowed and holds no here-document.
  EXPECT_FALSE(HasHereDoc(nullptr));
}

TEST(HereDocument, BodyIsParsedAndSkipped) {
  // The body lies between the two statements in the text. If it were not taken out of the command
  // stream, "$(rm x)" and "EOF" would be read as commands and the count of two would be wrong.
  auto r = ParseBash("cat <<EOF | wc\n$(rm x)\nEOF\necho after");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Stmts().size(), 2u);
  EXPECT_EQ(SourceForStmt(*r, r->Stmts()[1]), "echo after");
  bool subst = false;
  WalkFile(*r, [&](uint32_t, const Node& n) {
    if (n.kind == NodeKind::kCmdSubst) subst = true;
    return true;
  });
  // The delimiter is unquoted, so the shell expands the body, and the substitution in it must show
  // up as a node of the tree.
  EXPECT_TRUE(subst);
}

TEST(Words, IsAssignmentAndWordBase) {
  // A name starts with a letter or an underscore and may hold digits after that. The value may be
  // empty, as in "_=", but the name may not, as in "=x".
  EXPECT_TRUE(IsAssignment("A_1=x"));
  EXPECT_TRUE(IsAssignment("_="));
  EXPECT_FALSE(IsAssignment("1A=x"));
  EXPECT_FALSE(IsAssignment("=x"));
  EXPECT_FALSE(IsAssignment("A"));
  EXPECT_FALSE(IsAssignment("A-B=x"));
  EXPECT_EQ(WordBase("/usr/bin/ls"), "ls");
  EXPECT_EQ(WordBase("ls"), "ls");
  // Nothing follows the last slash, so the base is empty and callers cannot count on a non-empty
  // name.
  EXPECT_EQ(WordBase("dir/"), "");
}

// The commands of a line, one per entry: its fixed words joined by blanks,
// "…" after them when more words follow that are not fixed, "?" for a
// command that is not known at all.
std::string commandsText(std::string_view line) {
  std::string out;
  for (const LineCommand& c : CommandsOfLine(line)) {
    // This bar only separates entries of the result; it does not mean that the line had a pipe.
    // "ls && true" also gives "ls | true".
    if (!out.empty()) out += " | ";
    std::string one;
    // Quotes are not put back, so word borders are lost: the words "-S" and "rm -rf" come out as
    // "-S rm -rf".
    for (const std::string& w : c.words) one += (one.empty() ? "" : " ") + w;
    // Tested before `complete`, because a command without words is shown as "?" whatever that flag
    // says.
    if (c.words.empty()) {
      one = "?";
    } else if (!c.complete) {
      one += " …";
    }
    out += one;
  }
  return out;
}

// Commands stand in the order in which they are found, with a wrapped or re-read command after the
// one that hands it on. "nohup nice -n 5 rm x" therefore gives three entries: the whole line, then
// "nice -n 5 rm x", then "rm x".
TEST(CommandsOfLine, EveryCommandTheLineMayRun) {
  struct Case {
    const char* line;
    const char* commands;
  };
  // An unknown word before the wrapped command can hide what runs: with sudo "$opt" it is "?". For
  // xargs the name is fixed but more arguments arrive later, hence "rm …". In "find . $op rm x"
  // the unfixed word could itself be an action such as -exec, so "rm x" is listed, whereas a*
  // cannot begin with a dash and adds nothing. The last row limits re-reading: ten evals are
  // peeled one at a time down to "eval eval rm", and the next reading gives "?".
  const Case cases[] = {
      {"", ""},
      {"ls -la", "ls -la"},
      {"ls && true & rm -rf x", "ls | true | rm -rf x"},
      {"echo $(rm x)", "echo … | rm x"},
      {"ls `rm x`", "ls … | rm x"},
      {"(rm x)", "rm x"},
      {"{ rm x; }", "rm x"},
      {"if true; then rm x; fi", "true | rm x"},
      {"for i in a; do rm x; done", "rm x"},
      {"while false; do rm x; done", "false | rm x"},
      {"case a in a) rm x;; esac", "rm x"},
      {"! rm x", "rm x"},
      {"f() { rm x; }; f", "rm x | f"},
      {"coproc rm x", "rm x"},
      {"time rm x", "rm x"},
      {"x=$(rm x)", "rm x"},
      {"cat <(rm x)", "cat … | rm x"},
      {"cat > $(rm x)", "cat | rm x"},
      {"cat <<EOF\n$(rm x)\nEOF\n", "cat | rm x"},
      {"echo ${a:-$(rm x)}", "echo … | rm x"},
      {"/bin/rm x", "/bin/rm x"},
      {"'r'\"m\" \\x", "rm x"},
      {"$'\\x72m' x", "?"},
      {"$'rm' x", "rm x"},
      {"$cmd x", "?"},
      {"r* x", "?"},
      {"rm [ab]", "rm …"},
      {"[ -f x ]", "[ -f x ]"},
      {"{rm,x}", "?"},
      {"echo {a,b}", "echo …"},
      {"env A=1 -u B rm x", "env A=1 -u B rm x | rm x"},
      {"env -S 'rm -rf' x", "env -S rm -rf x | rm -rf x"},
      {"command rm x", "command rm x | rm x"},
      {"command -v rm", "command -v rm"},
      {"nohup nice -n 5 rm x", "nohup nice -n 5 rm x | nice -n 5 rm x | rm x"},
      {"exec -a name rm x", "exec -a name rm x | rm x"},
      {"sudo -u root VAR=1 rm x", "sudo -u root VAR=1 rm x | rm x"},
      {"sudo -hhost rm x", "sudo -hhost rm x | rm x"},
      {"sudo \"$opt\" rm x", "sudo … | ?"},
      {"timeout -s KILL 5 rm x", "timeout -s KILL 5 rm x | rm x"},
      {"timeout --signal KILL 5 rm x", "timeout --signal KILL 5 rm x | rm x"},
      {"timeout --sig KILL 5 rm x", "timeout --sig KILL 5 rm x | ?"},
      {"timeout --verbose 5 rm x", "timeout --verbose 5 rm x | rm x"},
      {"stdbuf -oL rm x", "stdbuf -oL rm x | rm x"},
      {"busybox rm x", "busybox rm x | rm x"},
      {"ls | xargs rm", "ls | xargs rm | rm …"},
      {"ls | xargs -0 -n 1 rm -f", "ls | xargs -0 -n 1 rm -f | rm -f …"},
      {"ls | xargs -I{} mv {} y", "ls | xargs -I{} mv {} y | mv …"},
      {"ls | xargs", "ls | xargs"},
      {"ls | xargs nohup", "ls | xargs nohup | nohup … | ?"},
      {"find . -name '*.o' -exec rm {} \\;", "find . -name *.o -exec rm {} ; | rm …"},
      {"find . -execdir rm -f {} + -print", "find . -execdir rm -f {} + -print | rm -f …"},
      {"find $d -name x", "find … | -name x"},
      {"find . $op rm x", "find . … | rm x"},
      {"find . -* rm x", "find . … | rm x"},
      {"find . a* -name x", "find . …"},
      {"bash -c 'rm x'", "bash -c rm x | rm x"},
      {"sh -ec 'rm x' name arg", "sh -ec rm x name arg | rm x"},
      {"bash -o pipefail -c 'rm x'", "bash -o pipefail -c rm x | rm x"},
      {"bash -c \"$x\"", "bash -c … | ?"},
      {"bash script.sh", "bash script.sh | ?"},
      {"ionice -c3 bash -lc 'rm x'", "ionice -c3 bash -lc rm x"},
      {"python3 -c 'import os'", "python3 -c import os | ?"},
      {"python3 --version", "python3 --version"},
      {"source ./x.sh", "source ./x.sh | ?"},
      {". <(echo rm x)", ". … | ? | echo rm x"},
      {"env BASH_ENV=x.sh bash -c true", "env BASH_ENV=x.sh bash -c true | ?"},
      {"PS4='$(rm x)'; set -x", "? | set -x"},
      {"x='a[$(rm x)]'; (( x ))", "?"},
      {"let x", "?"},
      {"[[ $x -eq 1 ]]", "?"},
      {"echo ${x@P}", "? | echo …"},
      {"printf -v 'a[$(rm x)]' 1", "printf -v a[$(rm x)] 1 | ?"},
      {"mapfile -C 'rm x;' -c 1", "mapfile -C rm x; -c 1 | ?"},
      {"hash -p /usr/bin/rm ls", "hash -p /usr/bin/rm ls | ?"},
      {"awk '{print $1}' f", "awk {print $1} f"},
      {"awk 'BEGIN{system(\"rm x\")}'", "awk BEGIN{system(\"rm x\")} | ?"},
      {"sed -n 's/a/b/p' f", "sed -n s/a/b/p f"},
      {"sed -n '1e rm x' f", "sed -n 1e rm x f | ?"},
      {"sed 's/a/b/w out' f", "sed s/a/b/w out f | ?"},
      {"eval -- 'rm x'", "eval -- rm x | rm x"},
      {"bash --version", "bash --version"},
      {"echo 'rm x' | bash", "echo rm x | bash | ?"},
      {"sh -s", "sh -s | ?"},
      {"eval 'rm x'", "eval rm x | rm x"},
      {"eval rm '$(rm y)'", "eval rm $(rm y) | rm … | rm y"},
      {"eval \"$x\"", "eval … | ?"},
      {"trap 'rm x' EXIT", "trap rm x EXIT | rm x"},
      {"bash -c \"eval 'sudo rm x'\"", "bash -c eval 'sudo rm x' | eval sudo rm x | sudo rm x | rm x"},
      {"ls (", "?"},
      {"eval eval eval eval eval eval eval eval eval eval rm",
       "eval eval eval eval eval eval eval eval eval eval rm | "
       "eval eval eval eval eval eval eval eval eval rm | "
       "eval eval eval eval eval eval eval eval rm | "
       "eval eval eval eval eval eval eval rm | "
       "eval eval eval eval eval eval rm | "
       "eval eval eval eval eval rm | "
       "eval eval eval eval rm | "
       "eval eval eval rm | "
       "eval eval rm | ?"},
  };
  for (const Case& c : cases) {
    // Compares the whole string, so an extra, lost or reordered command fails the row just as a
    // wrong word does.
    EXPECT_EQ(commandsText(c.line), c.commands) << c.line;
  }
}

// A shell that reads start-up files runs code the line does not show: it is
// a command that is not known, beside what its -c text shows.
TEST(CommandsOfLine, ShellsThatReadStartUpFiles) {
  struct Case {
    const char* line;
    const char* commands;
  };
  // The "?" stands for the start-up files and comes before the -c text, so both are reported.
  // Options are not read strictly in sequence: "bash -c -i true" lists "-i" as well as "true". A
  // command name counts too: "exec -a -sh" makes a login shell, "exec -a name" does not. The form
  // of an expansion matters as well: ${BASH_ENV:=x.sh} assigns the variable and gives "?", while
  // ${BASH_ENV:-x} only reads it and gives none.
  const Case cases[] = {
      {"bash --rcfile <(echo rm f) -i -c true", "bash --rcfile … | ? | true | echo rm f"},
      {"bash --init-file i.sh -i -c true", "bash --init-file i.sh -i -c true | ? | true"},
      {"HOME=$PWD bash -ic true", "bash -ic true | ? | true"},
      {"HOME=. bash -lc true", "bash -lc true | ? | true"},
      {"HOME=$PWD sh -l -c true", "sh -l -c true | ? | true"},
      {"bash --login -c 'rm x'", "bash --login -c rm x | ? | rm x"},
      {"bash -c -i true", "bash -c -i true | ? | -i | true"},
      {"dash -il", "dash -il | ?"},
      {"ksh -E -c true", "ksh -E -c true | ? | true"},
      {"bash -o \"$o\" -c true", "bash -o … | ? | true"},
      {"zsh -o LOG_IN -f -c true", "zsh -o LOG_IN -f -c true | ? | true"},
      {"zsh --Inter_Active -f -c true", "zsh --Inter_Active -f -c true | ? | true"},
      {"zsh -c true", "zsh -c true | ? | true"},
      {"fish -c true", "fish -c true | ? | true"},
      {"yash --profile=p -c true", "yash --profile=p -c true | ? | true"},
      {"exec -l bash -c true", "exec -l bash -c true | bash -c true | ? | true"},
      {"exec -a -sh bash -c true", "exec -a -sh bash -c true | bash -c true | ? | true"},
      {"exec -a \"$n\" bash -c true", "exec -a … | bash -c true | ? | true"},
      {"env --argv0=-bash bash -c true", "env --argv0=-bash bash -c true | bash -c true | ? | true"},
      {"command bash -i -c true", "command bash -i -c true | bash -i -c true | ? | true"},
      {"script -q /dev/null", "script -q /dev/null | ?"},
      {"ENV=./e sh -c true", "? | sh -c true | true"},
      {"env ZDOTDIR=. zsh -f -c true", "env ZDOTDIR=. zsh -f -c true | ?"},
      {"SHELL=zsh script -qc true /dev/null", "? | script -qc true /dev/null"},
      {"export BASH_ENV=x.sh; bash -c true", "? | bash -c true | true"},
      {"for BASH_ENV in x.sh; do bash -c true; done", "? | bash -c true | true"},
      {": ${BASH_ENV:=x.sh}; bash -c true", "? | : … | bash -c true | true"},
      // Shells that read nothing the line does not show, as before.
      {"bash -c 'ls x'", "bash -c ls x | ls x"},
      {"HOME=$PWD bash -c true", "bash -c true | true"},
      {"sh -e -c true", "sh -e -c true | true"},
      {"bash --norc -c true", "bash --norc -c true | true"},
      {"zsh -f -c true", "zsh -f -c true | true"},
      {"zsh --no-rcs -c true", "zsh --no-rcs -c true | true"},
      {"fish -N -c true", "fish -N -c true | true"},
      {"exec -a name bash -c true", "exec -a name bash -c true | bash -c true | true"},
      {"script -qc true /dev/null", "script -qc true /dev/null"},
      {"bash script.sh", "bash script.sh | ?"},
      {": ${X:=x.sh}; echo ${BASH_ENV:-x}", ": … | echo …"},
  };
  for (const Case& c : cases) {
    // The rows without start-up files matter as much as the others: a "?" on each shell would
    // satisfy the upper rows but fail these.
    EXPECT_EQ(commandsText(c.line), c.commands) << c.line;
  }
}

TEST(Properties, ReplayedInputs) {
  // The inputs need not parse. Plain ones such as "go test ./pkg -count=1" reach the comparison of
  // PlainCommandWords with the parse. Cut-off ones such as "${" or "cat <<" end just where the
  // parser expects more, and there a read past the end would be easiest to make.
  const char* inputs[] = {
      "go test ./pkg -count=1",
      "  make CC=gcc all ",
      "git log -n 5 --oneline",
      "if x",
      "time ls",
      "a=b c",
      "ls\t-la",
      "user@host:path a,b 50% +x",
      "",
      "\\",
      "$",
      "${",
      "$((",
      "<<",
      "cat <<",
      "cat <<E\n",
      "a=(",
      "a[",
      "[[",
      "case",
      "`",
      "\"`\"",
      "echo \"$(echo \"$(echo x)\")\"",
      "f() (",
      "echo {a,{b,c}}{d..f}",
      "\xff\xfe\x00\x01",
      "a&&&b",
      "a;;b",
      "for",
      "x=$'\\'' y",
      "cat <<A <<B\na\nA\nb\nB\n",
  };
  for (const char* in : inputs) {
    EXPECT_FALSE(CheckParseProperties(in)) << in;
  }
  // Outer blanks are dropped, and "=" is accepted because it is not in the first word.
  EXPECT_EQ(PlainCommandWords("  make CC=gcc all "), (std::vector<std::string>{"make", "CC=gcc", "all"}));
  // A reserved word, an assignment in first place, or a character with meaning to the shell each
  // rule out the short way. Blank text gives nullopt too, not an empty list of words.
  for (const char* not_plain : {"if x", "time ls", "a=b c", "ls *", "echo $x", "ls > x", "", "  "}) {
    EXPECT_FALSE(PlainCommandWords(not_plain).has_value()) << not_plain;
  }
  // The length is given because a plain C string would end at the NUL, after "echo a". The eight
  // bytes include the NUL and the "b" behind it, so the offsets must hold across a zero byte.
  std::string with_nul("echo a\0b", 8);
  EXPECT_FALSE(CheckParseProperties(with_nul));
}

}  // namespace
}  // namespace tw::shellparse
