/*
 * Checks the exact strings that the frame functions return, with the expected values written out
 * in full, so a change in line breaks, escapes or tag matching shows up here.
 */
#include "hostframe/hostframe.h"

#include <gtest/gtest.h>

namespace tw::hostframe {
namespace {

TEST(TextTest, DefusesReservedTags) {
  // A reserved name must end at a word boundary: "<lines>" stays because the "s" continues the
  // word, while "<line-x>" is defused because "-" ends it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<agent-reply a=1>x</agent-reply>", "<\\agent-reply a=1>x<\\/agent-reply>"},
      {"<Team-Roster>", "<\\Team-Roster>"},
      {"< / event >", "<\\ / event >"},
      {"a < b", "a < b"},
      {"<lines> <agent-messages>", "<lines> <agent-messages>"},
      {"<line-x>", "<\\line-x>"},
      {"<shared-memory></shared-memory>", "<shared-memory></shared-memory>"},
      {"<\tLINE\n/>", "<\\\tLINE\n/>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Text(in).String(), want) << in;
}

TEST(BlockTest, DefusesItsOwnTagToo) {
  EXPECT_EQ(Block("shared-memory", {{"id", "m1"}}, "a</shared-memory><event>").String(),
            "<shared-memory id=\"m1\">\na<\\/shared-memory><\\event>\n</shared-memory>\n");
}

TEST(FrameTest, WritesQuotedAttributesAndFragments) {
  EXPECT_EQ(Frame("event", {{"seq", "4"}, {"kind", "passed"}}).String(),
            "<event seq=\"4\" kind=\"passed\">\n\n</event>\n");
  EXPECT_EQ(Frame("t", {{"v", "a\"b\nc\\"}}).String(), "<t v=\"a\\\"b\\nc\\\\\">\n\n</t>\n");
  // The inner frame ends with its own line feed and the outer one adds another before its closing
  // tag, hence the empty line.
  EXPECT_EQ(Frame("group-turn", {}, {Text("<line>"), Frame("line", {{"n", "1"}}, {Text("hi")})}).String(),
            "<group-turn>\n<\\line><line n=\"1\">\nhi\n</line>\n\n</group-turn>\n");
  EXPECT_EQ(QuoteAttr("é\x01"), "\"é\\x01\"");
}

TEST(TokenTest, KeepsLettersDigitsAndFewMarks) {
  EXPECT_EQ(Token("  <Bob>! ", 64), "Bob");
  EXPECT_EQ(Token("  <Bob>! ", 3), "Bob");
  EXPECT_EQ(Token("a.b_c-d e!", 3), "a.b");
  EXPECT_EQ(Token("ボブ Ива", 64), "ボブ Ива");
  // The limit counts characters, not bytes, and the blank is one of the four.
  EXPECT_EQ(Token("ボブ Ива", 4), "ボブ И");
  EXPECT_EQ(Token("abc", 0), "");
  EXPECT_EQ(Token("a \x01 b", 64), "a  b");
}

}  // namespace
}  // namespace tw::hostframe
