/*
 * Takes one text through both DOM types and back, checking number kinds, member order, escaping
 * and the handling of values JSON cannot hold.
 */
#include "base/json_nlohmann.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace tw::json {
namespace {

TEST(JsonNlohmann, ConvertsBothWays) {
  auto v = Value::Parse(R"({"z":1,"a":[true,null,-2,18446744073709551615,1.5e300,"x<"],"m":{"k":"v"},"z":2})");
  ASSERT_TRUE(v.ok()) << v.error().Message();

  const nlohmann::json j = ToNlohmann(*v);
  EXPECT_EQ(j["z"], 2);
  EXPECT_TRUE(j["a"][2].is_number_integer());
  // 18446744073709551615 is UINT64_MAX, too large for int64_t, so it takes the unsigned branch.
  EXPECT_TRUE(j["a"][3].is_number_unsigned());
  EXPECT_TRUE(j["a"][4].is_number_float());
  EXPECT_EQ(j["m"]["k"], "v");

  const nlohmann::ordered_json oj = ToOrderedNlohmann(*v);
  // The repeated "z" keeps its first place but holds the last value, 2.
  EXPECT_EQ(oj.begin().key(), "z");

  // Back through our writer: our escaping and number formatting.
  auto back = FromNlohmann(j);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Raw(), R"({"a":[true,null,-2,18446744073709551615,1.5e+300,"x\u003c"],"m":{"k":"v"},"z":2})");
  auto ordered = FromNlohmann(oj);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->KeyAt(0), "z");

  nlohmann::json with_nan = {{"x", std::nan("")}};
  EXPECT_FALSE(FromNlohmann(with_nan).ok());

  Writer w;
  w.BeginArray();
  // Written inside an open array to show that the DOM nests in a larger text; 1.0 comes out as 1.
  WriteNlohmann(w, nlohmann::json{{"b", 1.0}, {"a", "\xff"}});
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([{"a":"\ufffd","b":1}])");
}

}  // namespace
}  // namespace tw::json
