#include "shellparse/shellparse.h"

#include <gtest/gtest.h>

namespace tw::shellparse {
namespace {

TEST(StaticFieldsTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    const char* message;
  };
  const Case cases[] = {
      {"ls -la", {"ls", "-la"}, ""},
      {"'a b' \"c\\$d\"", {"a b", "c$d"}, ""},
      {"\"a\\qb\"", {"a\\qb"}, ""},
      {"a\\ b", {"a b"}, ""},
      {"npx -y srv", {"npx", "-y", "srv"}, ""},
      {"\"/opt/My Tool/bin/srv\" --stdio", {"/opt/My Tool/bin/srv", "--stdio"}, ""},
      {"$'a\\nb'", {"a\\nb"}, ""},
      {"ls *.txt ~/x {a,b}", {"ls", "*.txt", "~/x", "{a,b}"}, ""},
      {"cost $ 5", {"cost", "$", "5"}, ""},
      {"  ", {}, ""},
      {"echo $HOME", {}, "shell expansion"},
      {"echo ${VAR}", {}, "shell expansion"},
      {"echo \"$(id)\"", {}, "shell expansion"},
      {"echo `id`", {}, "shell expansion"},
      {"ls | wc", {}, "shell control syntax"},
      {"a && b", {}, "shell control syntax"},
      {"a; b", {}, "shell control syntax"},
      {"a\nb", {}, "shell control syntax"},
      {"make >out", {}, "shell control syntax"},
      {"make 2>&1", {}, "shell control syntax"},
      {"FOO=1 ls", {}, "shell control syntax"},
      {"if true", {}, "shell control syntax"},
      {"(ls)", {}, "shell control syntax"},
      {"cat <<EOF\nx\nEOF", {}, "here document"},
      {"echo 'open", {}, "reached EOF without closing quote '"},
      {"echo \"open", {}, "reached EOF without closing quote \""},
  };
  for (const Case& c : cases) {
    StaticFieldsResult r = StaticFields(c.text);
    EXPECT_EQ(r.fields, c.words) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace tw::shellparse
