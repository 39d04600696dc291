/*
 * Feeds whole texts to Parse and compares the result entry by entry: key, final value and line
 * number. The tests take the line grammar, the errors and the references in turn. Where references
 * are expanded, the lookup is a fixed function, so the environment of the test run has no
 * influence.
 */
#include "base/dotenv.h"

#include <gtest/gtest.h>

namespace tw::dotenv {
namespace {

TEST(DotenvTest, ParsesAssignments) {
  // Besides the forms of a line, the text as a whole has two edges: a byte order mark in front of
  // the first comment, and a last line without a newline that must still be read. No value holds a
  // reference to expand, so no lookup is given.
  const std::string text =
      "\xEF\xBB\xBF# leading comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED  =  spaced value  \n"
      "export EXPORTED=1\n"
      "exporter=not-export\n"
      "COMMENTED=abc # trailing comment\n"
      "HASH=a#b\n"
      "HASH_START=#x\n"
      "EMPTY=\n"
      "EMPTY_COMMENT= # nothing\n"
      "SINGLE='lit \\n $x # not comment'  # comment\n"
      "DOUBLE=\"a\\nb \\\"q\\\" \\\\ \\t\"\n"
      "EQUALS=a=b=c\n"
      "CRLF=windows\r\n"
      "\t# indented comment\n"
      "dotted.key-name=ok\n"
      "EMPTY_QUOTES=\"\"\n"
      "PLAIN=override";
  Result<std::vector<Entry>> r = Parse(text);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  struct Want {
    const char* key;
    const char* value;
    int line;
  };
  const Want want[] = {
      {"PLAIN", "value", 3},
      {"SPACED", "spaced value", 4},
      {"EXPORTED", "1", 5},
      {"exporter", "not-export", 6},
      {"COMMENTED", "abc", 7},
      {"HASH", "a#b", 8},
      {"HASH_START", "#x", 9},
      {"EMPTY", "", 10},
      {"EMPTY_COMMENT", "", 11},
      {"SINGLE", "lit \\n $x # not comment", 12},
      {"DOUBLE", "a\nb \"q\" \\ \\t", 13},
      {"EQUALS", "a=b=c", 14},
      {"CRLF", "windows", 15},
      {"dotted.key-name", "ok", 17},
      {"EMPTY_QUOTES", "", 18},
      {"PLAIN", "override", 19},
  };
  // Has to stop the test on a mismatch, as the loop indexes both lists by the same i.
  ASSERT_EQ(r->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*r)[i].key, want[i].key) << i;
    EXPECT_EQ((*r)[i].value, want[i].value) << want[i].key;
    EXPECT_EQ((*r)[i].line, want[i].line) << want[i].key;
  }
  EXPECT_TRUE(Parse("").ok());
  EXPECT_TRUE(Parse("\n\n# only comments\n")->empty());
}

TEST(DotenvTest, ReportsInvalidLines) {
  struct Case {
    std::string text;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"A=1\nsk-secret-without-equals\n", 2, "dotenv: line 2: missing \"=\""},
      {"=value\n", 1, "dotenv: line 1: invalid key"},
      {"   =value\n", 1, "dotenv: line 1: invalid key"},
      {"1ABC=x\n", 1, "dotenv: line 1: invalid key"},
      {"MY KEY=x\n", 1, "dotenv: line 1: invalid key"},
      {"A=1\n\nB='open\n", 3, "dotenv: line 3: unterminated single-quoted value"},
      {"B=\"open \\\"\n", 1, "dotenv: line 1: unterminated double-quoted value"},
      {"C=\"x\" y\n", 1, "dotenv: line 1: unexpected text after quoted value"},
      {"C='x'y\n", 1, "dotenv: line 1: unexpected text after quoted value"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Entry>> r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
    // The line number is also available as data, without taking the message apart.
    const ParseError* pe = As<ParseError>(r.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->line, c.line);
  }
}

TEST(DotenvTest, ExpandsReferencesAndEscapes) {
  // EMPTY_OUTER is set but empty and other names are unset. Both kinds expand to nothing.
  const Lookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "OUTER") return std::string("out");
    if (name == "EMPTY_OUTER") return std::string();
    return std::nullopt;
  };
  // BASE is assigned twice: references between the two assignments give b1, and LATER gives b2. In
  // LOWER none of the five dollar signs starts a reference, because of lower case, a blank, a
  // parenthesis or a missing brace.
  const std::string text =
      "BASE=b1\n"
      "PLAIN=$BASE/x\n"
      "BRACED=${BASE}y\n"
      "QUOTED=\"[$BASE] ${OUTER}\"\n"
      "SINGLE='$BASE'\n"
      "UNSET=a${NOPE}b$NOPE\n"
      "ESCAPED=\\$BASE\n"
      "DQ_ESCAPES=\"\\$BASE \\r \\! \\` \\t\"\n"
      "LOWER=$lower ${lower} $ $(cmd) ${OPEN\n"
      "BASE=b2\n"
      "LATER=$BASE$EMPTY_OUTER\n";
  Result<std::vector<Entry>> r = Parse(text, lookup);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"BASE", "b1"},
      {"PLAIN", "b1/x"},
      {"BRACED", "b1y"},
      {"QUOTED", "[b1] out"},
      {"SINGLE", "$BASE"},
      {"UNSET", "ab"},
      {"ESCAPED", "$BASE"},
      {"DQ_ESCAPES", "$BASE \r ! ` \\t"},
      {"LOWER", "$lower ${lower} $ $(cmd) ${OPEN"},
      {"BASE", "b2"},
      {"LATER", "b2"},
  };
  ASSERT_EQ(r->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r)[i].key, want[i].first);
    EXPECT_EQ((*r)[i].value, want[i].second) << want[i].first;
  }
}

}  // namespace
}  // namespace tw::dotenv
