#include "provider/argument_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace tw::provider {
namespace {

// Long and short texts get json::Valid's verdict, asked once or again, by
// the same buffer or by another one holding the same bytes; a buffer's
// verdict is not taken for another text of the same size.
TEST(ArgumentCheckTest, VerdictsAreThoseOfTheFullCheck) {
  const std::string body(100000, 'x');
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"long object", R"({"path":"a.txt","content":")" + body + "\"}"},
      {"long object, cut short", R"({"path":"a.txt","content":")" + body},
      {"long object, one bad byte", R"({"path":"a.txt","content":")" + body + "\x01\"}"},
      {"long array", "[\"" + body + "\"]"},
      {"long object after blanks", " \n\t{\"a\":\"" + body + "\"}"},
      {"short object", R"({"path":"a.txt"})"},
      {"short, invalid", R"({"path":)"},
      {"empty", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (round ? ", asked again" : ""));
      const bool valid = json::Valid(c.text);
      const size_t first = c.text.find_first_not_of(" \t\r\n");
      const bool object = valid && first != std::string::npos && c.text[first] == '{';
      const SharedText text(c.text);
      EXPECT_EQ(ValidJSONArguments(text), valid);
      EXPECT_EQ(ValidJSONArguments(text), valid);
      EXPECT_EQ(JSONObjectArguments(text), object);
      const SharedText copy{std::string(c.text)};
      EXPECT_EQ(ValidJSONArguments(copy), valid);
      EXPECT_EQ(JSONObjectArguments(copy), object);
    }
  }
  // Texts that differ in one byte, each checked right after the other.
  std::string good = R"({"content":")" + body + "\"}";
  std::string bad = good;
  bad[bad.size() - 2] = '\n';
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(ValidJSONArguments(SharedText(std::string(good))));
    EXPECT_FALSE(ValidJSONArguments(SharedText(std::string(bad))));
  }
}

}  // namespace
}  // namespace tw::provider
