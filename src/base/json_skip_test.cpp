#include "base/json_skip.h"

#include "base/json.h"
#include "gtest/gtest.h"

namespace tw::json {
namespace {

// The reader checks the whole text as a full parse does, hands back the
// exact text of what was asked for, and decode nothing else.
TEST(JsonSkipTest, MembersOfValidObjectsOnly) {
  auto all = [](std::string_view) { return true; };
  auto path = [](std::string_view k) { return k == "path"; };
  using Members = std::vector<std::pair<std::string, std::string_view>>;

  auto m = ObjectMembers(" {\"a\" : [1, {\"b\":\"\\\"\"}] ,\"pa\\u0074h\":\"x\", \"a\":null}\n", all);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Members{{"a", R"([1, {"b":"\""}])"}, {"path", R"("x")"}, {"a", "null"}}));
  m = ObjectMembers(R"({"content":"long \n text","path":"p"})", path);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Members{{"path", R"("p")"}}));
  EXPECT_EQ(ObjectMembers("{}", all), Members{});

  // Every text a full parse refuses is refused, whichever member holds the fault.
  for (std::string_view bad :
       {"", " ", "[]", "{", R"({"a":1,})", R"({"a":1 "b":2})", R"({"a":1} x)", R"({a:1})", R"({"a":"\q"})",
        R"({"a":"open)", R"({"a":01})", "{\"a\":\"tab\tin\"}", R"({"a":tru})", R"({"a":[1,]})", R"({"a" 1})"}) {
    EXPECT_FALSE(ObjectMembers(bad, path)) << bad;
  }

  // String members: their texts, the last of a repeated name; a named
  // member of another kind, or a text that is not one object, gives none.
  auto s = StringMemberTexts(R"({"path":"a","n":1,"content":"x\"y","path":"b\u0063"})", {"path", "content"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 2u);
  EXPECT_EQ(s->at("path"), R"("b\u0063")");
  EXPECT_EQ(s->at("content"), R"("x\"y")");
  EXPECT_EQ(StringMemberTexts(R"({"n":1})", {"path"})->size(), 0u);
  for (std::string_view bad : {R"({"path":null})", R"({"path":["a"]})", R"({"path":"a",})", R"(["path"])"}) {
    EXPECT_FALSE(StringMemberTexts(bad, {"path"})) << bad;
  }

  auto end = SkipFirst(R"(  {"a":[1,2]} tail)");
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 13u);
  EXPECT_FALSE(SkipFirst("  ").ok());
  EXPECT_FALSE(SkipFirst(R"({"a":)").ok());
}

}  // namespace
}  // namespace tw::json
