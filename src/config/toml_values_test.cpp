/*
 * Checks the exact text of each TOML literal and, for floats, strings and a price table, also
 * parses that text with toml++ and compares the value a reader gets. The two checks complement
 * each other: the first fixes the layout that configuration files show, the second proves that the
 * layout loses nothing. Tables of cases hold the awkward inputs, and each test builds its own
 * values.
 */
#include "config/toml_values.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <cmath>
#include <limits>

#include "provider/usage.h"

namespace tw::config {
namespace {

// Parses `v = <text>` and returns the node for comparison.
toml::table ReadBack(const std::string& value_text) {
  return toml::parse("v = " + value_text + "\n");
}

TEST(TOMLValuesTest, Floats) {
  struct Case {
    double in;
    const char* plain;
    const char* price;
  };
  // Both formatters run on the same input so that their limits show side by side: 1e-5 is
  // "0.00001" as a plain float but "1e-05" as a price, and only values as far out as 1e300 bring
  // the exponent into both columns.
  const Case cases[] = {
      {0.8, "0.8", "0.8"},
      {1, "1.0", "1"},
      {0, "0.0", "0"},
      {0.70, "0.7", "0.7"},
      {-0.5, "-0.5", "-0.5"},
      {1e21, "1000000000000000000000.0", "1e+21"},
      {1e-7, "0.0000001", "1e-07"},
      {1e6, "1000000.0", "1e+06"},
      {1.5e6, "1500000.0", "1.5e+06"},
      {123456, "123456.0", "123456"},
      {1e-5, "0.00001", "1e-05"},
      {1e-4, "0.0001", "0.0001"},
      {0.044, "0.044", "0.044"},
      {1.32, "1.32", "1.32"},
      {std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {1e300, "1e300", "1e+300"},
      {-5e-324, "-5e-324", "-5e-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatFloat(c.in), c.plain) << c.plain;
    EXPECT_EQ(formatPriceFloat(c.in), c.price) << c.plain;
    toml::table t = ReadBack(formatFloat(c.in));
    // This is why formatFloat adds ".0": a bare "1" would read back as an integer. The price form
    // is not parsed here, as it writes whole numbers without a point.
    ASSERT_TRUE(t["v"].is_floating_point()) << c.plain;
    const double back = t["v"].value<double>().value();
    // NaN never equals itself, so it needs a check of its own.
    if (std::isnan(c.in)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(back, c.in) << c.plain;
    }
  }
  // Every shortest form reads back bit for bit, also for awkward values.
  for (double d : {5e-324, 1.7976931348623157e308, 0.1 + 0.2, 123.456e-300, 9007199254740993.0}) {
    // 0.1 + 0.2 needs all 17 digits. 9007199254740993 has no exact double and is already rounded
    // to 9007199254740992 when the loop gets it, so the comparison is with the rounded value.
    EXPECT_EQ(ReadBack(formatFloat(d))["v"].value<double>().value(), d) << formatFloat(d);
  }
}

TEST(TOMLValuesTest, StringsReadBack) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string back;  // what a reader sees
  };
  // The NUL case passes its length, 5, because a plain literal would end at the NUL. The no-break
  // space and the zero-width space are valid UTF-8 but not printable, so they are escaped. Only
  // the case with the byte FF reads back as something other than its input.
  const Case cases[] = {
      {"plain text", "\"plain text\"", "plain text"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"tab\there", "\"tab\\there\"", "tab\there"},
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", std::string("nul\0x", 5)},
      {"bell\a vt\v esc\x1b del\x7f", "\"bell\\u0007 vt\\u000b esc\\u001b del\\u007f\"", "bell\a vt\v esc\x1b del\x7f"},
      {"nbsp\xC2\xA0", "\"nbsp\\u00a0\"", "nbsp\xC2\xA0"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\"", "bad\xEF\xBF\xBD"},
      {"zw\xE2\x80\x8B lines\r\n\f\b", "\"zw\\u200b lines\\r\\n\\f\\b\"", "zw\xE2\x80\x8B lines\r\n\f\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteTOMLString(c.in), c.quoted);
    toml::table t = ReadBack(quoteTOMLString(c.in));
    EXPECT_EQ(t["v"].value<std::string>().value_or("<none>"), c.back) << c.quoted;
  }
}

TEST(TOMLValuesTest, KeysListsAndMaps) {
  EXPECT_EQ(renderTOMLKeyPart("gpt-4o"), "gpt-4o");
  EXPECT_EQ(renderTOMLKeyPart("a.b"), "\"a.b\"");
  EXPECT_EQ(renderTOMLKeyPart("a b"), "\"a b\"");
  EXPECT_EQ(renderTOMLKeyPart(""), "\"\"");
  EXPECT_EQ(renderTOMLKeyPart("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(renderTOMLTablePath({"lsp", "servers", "my.server"}), "lsp.servers.\"my.server\"");

  // The entries are given as b, a and must come out as a, b.
  EXPECT_EQ(renderStringMap({{"b", "2"}, {"a", "1"}}), "{ a = \"1\", b = \"2\" }");
  EXPECT_EQ(renderStringMap({{"", "x"}, {"k", "l\nm"}}), "{ \"\" = \"x\", k = \"l\\nm\" }");
  // " " is dropped as a blank key and "zero" for its value. "gen" is quoted although it could
  // stand bare, unlike the keys of renderStringMap.
  EXPECT_EQ(renderIntMap({{"gen", 1800}, {" ", 5}, {"zero", 0}, {"a.b", 3}}), "{ \"a.b\" = 3, \"gen\" = 1800 }");
  EXPECT_EQ(renderRuleList("deny", {}, "[\"Bash(rm:*)\"]"), "# deny = [\"Bash(rm:*)\"]\n");
  EXPECT_EQ(renderRuleList("allow", {"Read", "Bash(make:*)"}, "x"), "allow = [\"Read\", \"Bash(make:*)\"]\n");

  auto parse = [](std::string_view text) { return json::Value::Parse(text).value(); };
  EXPECT_EQ(renderAnyMap({{"only", parse("null")}}), "{  }");
  // The null costs "a" only its member y, but costs "c" the whole list, so "c" disappears from the
  // result. The blank key is dropped, and "n" keeps all its digits although it is above the int64
  // range.
  EXPECT_EQ(renderAnyMap({{"b", parse("[1, \"a\", true]")},
                          {"a", parse("{\"x\": 1.5, \"y\": null}")},
                          {"c", parse("[1, null]")},
                          {"  ", parse("1")},
                          {"n", parse("18446744073709551615")}}),
            "{ \"a\" = { \"x\" = 1.5 }, \"b\" = [1, \"a\", true], \"n\" = 18446744073709551615 }");
  EXPECT_FALSE(renderAnyValue(parse("null")));
}

TEST(TOMLValuesTest, Prices) {
  provider::Pricing p{0.044, 1.32, 3.96, "usd"};
  EXPECT_EQ(renderPricingInline(&p), "{ cache_hit = 0.044, input = 1.32, output = 3.96, currency = \"$\" }");
  provider::Pricing yuan{0, 2, 1e6, ""};
  // The empty currency falls back to the yuan sign, here spelled as its UTF-8 bytes, and 1e6 takes
  // the exponent form of prices.
  EXPECT_EQ(renderPricingInline(&yuan), "{ cache_hit = 0, input = 2, output = 1e+06, currency = \"\xC2\xA5\" }");
  EXPECT_EQ(renderPricingInline(nullptr), "{}");
  EXPECT_EQ(renderPricingMap({}), "{}");
  EXPECT_EQ(renderPricingMap({{" ", p}}), "{}");
  // "-" sorts before "." in byte order, so "m-2" comes first.
  EXPECT_EQ(renderPricingMap({{"m-2", yuan}, {"m.1", p}}),
            "{ \"m-2\" = " + renderPricingInline(&yuan) + ", \"m.1\" = " + renderPricingInline(&p) + " }");
  // A whole price table reads back.
  toml::table t = ReadBack(renderPricingMap({{"m.1", p}}));
  // The quotes around "m.1" keep it one key; written bare it would read back as a table m holding
  // a key 1.
  EXPECT_EQ(t["v"]["m.1"]["input"].value<double>(), 1.32);
  EXPECT_EQ(t["v"]["m.1"]["currency"].value<std::string>(), "$");
}

}  // namespace
}  // namespace tw::config
