/*
 * Checks strict reading of JSON into records: one value and nothing after it, unknown members
 * refused in nested records too, names matched without regard to case. Outer holds Inner, an
 * ordinary record, and Free, whose own ReadJson takes over and so ends the refusal. The table
 * reads each text into a new Outer and looks for the expected words anywhere in the message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::json {
namespace {

struct Inner {
  std::string name;
};
TW_JSON_FIELDS(Inner, TW_JSON_FIELD(name, "name"));

// A type that reads itself (and so is not subject to the refusal).
struct Free {
  std::string seen;
};
// Goes through UnmarshalValue, which ignores unknown members, so {"name":"x","more":1} passes
// under free and fails under inner.
Error ReadJson(const Value& v, Free& f) {
  f.seen = std::string(v.Raw());
  Inner lenient;
  return UnmarshalValue(v, lenient);
}

struct Outer {
  std::string id;
  std::optional<Inner> inner;
  std::vector<Free> free;
};
TW_JSON_FIELDS(Outer, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(inner, "inner"), TW_JSON_FIELD(free, "free"));

TEST(JsonStrictTest, Cases) {
  struct Case {
    std::string text;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"", "unexpected EOF"},
      {"  \n", "unexpected EOF"},
      {R"({"id":"a"})", ""},
      {R"({"ID":"a"})", ""},
      {R"({"id":"a"} {"id":"b"})", "multiple JSON values"},
      {R"({"id":"a"} 7)", "multiple JSON values"},
      {R"({"id":"a"} })", "json: invalid character '}'"},
      {R"({"id":"a","extra":1})", "json: unknown field \"extra\""},
      {R"({"inner":{"name":"x","more":1}})", "json: unknown field \"more\""},
      {R"({"free":[{"name":"x","more":1}]})", ""},
      {R"({"id":)", "json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Outer out;
    // The record is new for each row, so no row sees members set by an earlier one.
    Error err = UnmarshalStrict(c.text, out);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.text << ": " << err.Message();
    }
  }
}

TEST(JsonStrictTest, CaseInsensitiveNamesAndExactWins) {
  Outer out;
  ASSERT_FALSE(UnmarshalStrict(R"({"Inner":{"NAME":"x"},"Id":"a"})", out));
  EXPECT_EQ(out.id, "a");
  ASSERT_TRUE(out.inner);
  EXPECT_EQ(out.inner->name, "x");
  // Lenient reading is unchanged: other names are ignored.
  Outer lenient;
  // ID differs from id only in case, and lenient reading still passes it over.
  ASSERT_FALSE(UnmarshalInto(R"({"ID":"a","extra":1})", lenient));
  EXPECT_EQ(lenient.id, "");
}

}  // namespace
}  // namespace tw::json
