/*
 * Fixes what the JSON library writes, reads and refuses: quoting, number formats, records, raw
 * texts, parsed values, conversions from text to text, and the streaming writer. Tests compare
 * exact bytes or exact error messages, so one changed escape or word shows. The records declared
 * near the top and their TW_JSON_FIELDS lists serve many later tests: changing a member, its order
 * or its options changes expected texts in several places. Writing mostly goes through
 * MustMarshal, reading through Unmarshal, UnmarshalInto or UnmarshalStrict, and Value covers texts
 * read without a record.
 */
#include "base/json.h"
#include "base/json_skip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/crypto.h"
#include "base/shared_text.h"

namespace tw::json {
namespace {

using ::testing::HasSubstr;

// Takes part in JSON through its own WriteJson and ReadJson. kNone stands for the empty string,
// and a member holding it under OmitEmpty is left out, as in {"name":"two"}.
enum class Color { kNone, kRed, kBlue };

void WriteJson(Writer& w, const Color& c) {
  switch (c) {
    case Color::kNone:
      w.String("");
      return;
    case Color::kRed:
      w.String("red");
      return;
    case Color::kBlue:
      w.String("blue");
      return;
  }
}

// Returns errors without saying where they arose; the reader around it adds the place. For "green"
// in the first item the caller sees: json: field items[0].color: unknown color "green". The colour
// is left as it was when reading fails.
Error ReadJson(const Value& v, Color& c) {
  if (!v.IsString()) return TypeMismatch(v, "color");
  const std::string_view s = v.AsString();
  if (s == "red") {
    c = Color::kRed;
  } else if (s == "blue") {
    c = Color::kBlue;
  } else if (s.empty()) {
    c = Color::kNone;
  } else {
    return Errorf("unknown color %q", s);
  }
  return Error();
}

// Mixes members that vanish when empty with two that stay: prompt_tokens has no options and tags
// has AlwaysList, so a default Usage is written as {"prompt_tokens":0,"tags":[]}.
struct Usage {
  bool unknown = false;
  int64_t prompt_tokens = 0;
  std::optional<double> temperature;
  std::vector<std::string> tags;
  RawMessage extra;
};
// The order here is the order in which members are written and in which VisitFields passes them,
// whatever the order in the struct.
TW_JSON_FIELDS(Usage, TW_JSON_FIELD(unknown, "unknown", json::OmitEmpty), TW_JSON_FIELD(prompt_tokens, "prompt_tokens"),
               TW_JSON_FIELD(temperature, "temperature", json::OmitEmpty),
               TW_JSON_FIELD(tags, "tags", json::AlwaysList), TW_JSON_FIELD(extra, "extra", json::OmitEmpty));

struct Item {
  std::string name;
  Color color = Color::kNone;
};
TW_JSON_FIELDS(Item, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(color, "color", OmitEmpty));

// Brings together member types with differing rules for empty: containers, both kinds of smart
// pointer, an optional list, a parsed Value, a float and a one-byte integer that ends at 255. The
// unique_ptr makes the record impossible to copy, so tests fill it in place.
struct Response {
  std::string id;
  Usage usage;
  std::vector<Item> items;
  std::map<std::string, int> counts;
  std::shared_ptr<Item> first;
  std::unique_ptr<Usage> previous;
  std::optional<std::vector<int>> ids;
  Value meta;
  float ratio = 0;
  uint8_t level = 0;
};
TW_JSON_FIELDS(Response, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(usage, "usage"), TW_JSON_FIELD(items, "items"),
               TW_JSON_FIELD(counts, "counts"), TW_JSON_FIELD(first, "first"),
               TW_JSON_FIELD(previous, "previous", OmitEmpty), TW_JSON_FIELD(ids, "ids"),
               TW_JSON_FIELD(meta, "meta", OmitEmpty), TW_JSON_FIELD(ratio, "ratio", OmitEmpty),
               TW_JSON_FIELD(level, "level", OmitEmpty));

// On failure this records the error's text and returns an empty string, so the caller's comparison
// still runs and no missing result is read. EXPECT is needed here because gtest's ASSERT macros
// return without a value and cannot be used in a function that returns a string.
std::string MustMarshal(const auto& v, WriteOptions o = {}) {
  auto r = Marshal(v, std::move(o));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(JsonQuote, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
    // Empty when turning HTML escaping off changes nothing. Only the row with the tags differs;
    // U+2028 and U+2029 are escaped under both settings.
    std::string want_no_html;
  };
  // The row with control bytes gives its length, since a string built from a plain literal would
  // end at the NUL. "a\xff" and "b" are separate literals because a hex escape swallows every hex
  // digit after it, and b is one.
  const Case cases[] = {
      {"plain", R"("plain")", ""},
      {"\"\\/", R"("\"\\/")", ""},
      {"\n\r\t", R"("\n\r\t")", ""},
      {std::string("\b\f\x01\x1f\x00", 5), R"("\b\f\u0001\u001f\u0000")", ""},
      {"\x7f", "\"\x7f\"", ""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")", "\"<a href='x'>&amp;</a>\""},
      {"\u2028|\u2029", R"("\u2028|\u2029")", ""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\"", ""},
      {"a\xff"
       "b",
       R"("a\ufffdb")", ""},
      {"a\xc3", R"("a\ufffd")", ""},                              // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")", ""},                      // each byte of a bad sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")", ""},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", ""},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", ""},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    std::string no_html;
    AppendQuoted(no_html, c.in, false);
    EXPECT_EQ(no_html, c.want_no_html.empty() ? c.want : c.want_no_html) << c.in;
  }
  // Long runs of plain text are scanned a word at a time: every special byte
  // is still found wherever it falls in or around a word.
  for (std::string_view special : {"\"", "\\", "<", ">", "&", "\x01", "\x1f", "\n", "\xc3\xa9", "\xff", "\x7f"}) {
    // The special byte quoted by itself supplies the expected escape once its outer quotes are cut
    // off: a double quote gives four characters, of which the middle two are the escape. With 20
    // plain bytes around it, the special passes through two whole eight-byte words and into a
    // third.
    const std::string alone = Quote(special);
    std::string html_off;
    AppendQuoted(html_off, special, false);
    for (size_t at = 0; at <= 20; ++at) {
      const std::string in = std::string(at, 'a') + std::string(special) + std::string(20 - at, 'b');
      EXPECT_EQ(Quote(in),
                "\"" + std::string(at, 'a') + alone.substr(1, alone.size() - 2) + std::string(20 - at, 'b') + "\"")
          << at;
      std::string got;
      AppendQuoted(got, in, false);
      EXPECT_EQ(
          got, "\"" + std::string(at, 'a') + html_off.substr(1, html_off.size() - 2) + std::string(20 - at, 'b') + "\"")
          << at;
    }
  }
  EXPECT_EQ(MustMarshal("a<"), R"("a\u003c")");
  EXPECT_EQ(MustMarshal(std::string_view("b")), R"("b")");
  // Keys use the same escaping, and the option reaches them.
  std::map<std::string, std::string> m{{"<k>", "&"}};
  EXPECT_EQ(MustMarshal(m), R"({"\u003ck\u003e":"\u0026"})");
  WriteOptions raw_html;
  raw_html.escape_html = false;
  EXPECT_EQ(MustMarshal(m, raw_html), R"({"<k>":"&"})");
}

TEST(JsonNumbers, FormatLikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range:
  // 1e20 is written out in full, 1e21 is not. The digits are the fewest that read back as the same
  // double, so 12345678901234567890.0 ends in zeros. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      {12345678901234567890.0, "12345678901234567000"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000001234, "0.000001234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDouble(c.in), c.want) << c.want;
    EXPECT_EQ(MustMarshal(c.in), c.want);
  }
  // A float gets the fewest digits that identify it as a float. Widened to double first, 0.1f
  // would come out as 0.10000000149011612.
  EXPECT_EQ(MustMarshal(0.1f), "0.1");
  EXPECT_EQ(MustMarshal(1e21f), "1e+21");
  EXPECT_EQ(MustMarshal(3.4028235e38f), "3.4028235e+38");

  // The limits must come out digit for digit, which a detour through double would spoil. int8_t is
  // a character type in C++, so -128 also shows that it is written as a number.
  EXPECT_EQ(MustMarshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(MustMarshal(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(MustMarshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(MustMarshal(int8_t{-128}), "-128");
  EXPECT_EQ(MustMarshal(uint16_t{65535}), "65535");

  // JSON has no spelling for NaN or the infinities, so the whole write fails, even though a good
  // element came before the bad one.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto r = Marshal(std::vector<double>{1, bad});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr("json: unsupported value"));
  }
  EXPECT_EQ(Marshal(std::nan("")).error().Message(), "json: unsupported value: NaN");
}

// An integer in any spelling JSON allows, exactly; fractions, values out of
// int64_t's range and texts that are no number literal are none.
TEST(JsonNumbers, IntegralValueOfAnySpelling) {
  // The value decides, not the spelling: 1200e-2 is 12, and a zero stays zero under a huge
  // exponent. 9.223372036854775807e18 has to be worked out from its digits, because the nearest
  // double is 2^63, one past INT64_MAX.
  const std::pair<const char*, int64_t> integers[] = {
      {"0", 0},
      {"-0", 0},
      {"1", 1},
      {"1.0", 1},
      {"1e0", 1},
      {"1E+0", 1},
      {"10e-1", 1},
      {"0.1e1", 1},
      {"1e3", 1000},
      {"-32000.0", -32000},
      {"1200e-2", 12},
      {"0.00e99999999999", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9.223372036854775807e18", INT64_MAX},
      {"-92233720368547758.08e2", INT64_MIN},
  };
  for (const auto& [text, want] : integers) EXPECT_EQ(IntegralValue(text), want) << text;
  for (const char* none : {"1.5", "1e-1", "9223372036854775808", "-9223372036854775809", "1e19", "1e999999999999", "01",
                           "1.", ".5", "+1", "1e", "0x10", "", "-", "1 ", "\"1\""}) {
    // Nothing is stripped first: a 1 with a space after it and a 1 inside quotes both give no
    // value.
    EXPECT_EQ(IntegralValue(none), std::nullopt) << none;
  }
}

TEST(JsonRecord, OmitEmptyPerType) {
  struct Case {
    std::string name;
    std::function<void(Response&)> set;
    std::string want_member;  // written when set; absent when empty
  };
  // Every row takes one member away from empty. The bytes null make a RawMessage that is not
  // empty, an optional set to 0 counts as set, and a pointer to a default Usage counts as present.
  const Case cases[] = {
      {"raw", [](Response& r) { r.usage.extra = RawMessage("null"); }, R"("extra":null)"},
      {"optional zero", [](Response& r) { r.usage.temperature = 0.0; }, R"("temperature":0)"},
      {"bool", [](Response& r) { r.usage.unknown = true; }, R"("unknown":true)"},
      {"pointer", [](Response& r) { r.previous = std::make_unique<Usage>(); }, R"("previous":{"prompt_tokens":0)"},
      {"value", [](Response& r) { r.meta = *Value::Parse("[1]"); }, R"("meta":[1])"},
      {"float", [](Response& r) { r.ratio = 0.5f; }, R"("ratio":0.5)"},
      {"int", [](Response& r) { r.level = 3; }, R"("level":3)"},
      {"enum", [](Response& r) { r.items.push_back({"x", Color::kRed}); }, R"("color":"red")"},
  };
  // Used twice: its exact text fixes what a default record writes, and the loop checks that no
  // row's wanted member is in it already, since such a row would prove nothing.
  const std::string empty = MustMarshal(Response{});
  EXPECT_EQ(empty,
            R"({"id":"","usage":{"prompt_tokens":0,"tags":[]},"items":null,"counts":null,"first":null,"ids":null})");
  for (const Case& c : cases) {
    EXPECT_THAT(empty, ::testing::Not(HasSubstr(c.want_member))) << c.name;
    // A new record per row keeps the members set by one row out of the next.
    Response r;
    c.set(r);
    EXPECT_THAT(MustMarshal(r), HasSubstr(c.want_member)) << c.name;
  }
}

// Every member carries OmitEmpty, yet a default Omits still writes rec. On m the option meets
// AlwaysList and the omission wins: an empty map is left out and not written as {}.
struct Omits {
  std::string s;
  int32_t i = 0;
  double d = 0;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::shared_ptr<int> p;
  std::optional<std::string> o;
  Item rec;  // records are never empty
};
TW_JSON_FIELDS(Omits, TW_JSON_FIELD(s, "s", OmitEmpty), TW_JSON_FIELD(i, "i", OmitEmpty),
               TW_JSON_FIELD(d, "d", OmitEmpty), TW_JSON_FIELD(v, "v", OmitEmpty),
               TW_JSON_FIELD(m, "m", OmitEmpty, AlwaysList), TW_JSON_FIELD(p, "p", OmitEmpty),
               TW_JSON_FIELD(o, "o", OmitEmpty), TW_JSON_FIELD(rec, "rec", OmitEmpty));

TEST(JsonRecord, OmitEmptyScalarsAndContainers) {
  EXPECT_EQ(MustMarshal(Omits{}), R"({"rec":{"name":""}})");
  Omits o;
  o.d = -0.0;  // negative zero is zero
  EXPECT_EQ(MustMarshal(o), R"({"rec":{"name":""}})");
  // Each member is barely not empty: a list holding 0, a map holding 0, a pointer to 0, an
  // optional holding "". All are written, because emptiness is judged by the container, pointer or
  // optional and not by what is inside it.
  o = Omits{"x", -1, 0.5, {0}, {{"k", 0}}, std::make_shared<int>(0), "", {}};
  EXPECT_EQ(MustMarshal(o), R"({"s":"x","i":-1,"d":0.5,"v":[0],"m":{"k":0},"p":0,"o":"","rec":{"name":""}})");
}

TEST(JsonRecord, EmptyListsAndMaps) {
  Response r;
  // Members without AlwaysList: null for empty; [] / {} once they have items.
  EXPECT_THAT(MustMarshal(r), HasSubstr(R"("items":null,"counts":null)"));
  // AlwaysList member.
  EXPECT_THAT(MustMarshal(r), HasSubstr(R"("tags":[])"));
  // A set optional vector is [] even when empty.
  r.ids = std::vector<int>{};
  // The same member is null while the optional is unset, so a reader can tell a missing list from
  // an empty one.
  EXPECT_THAT(MustMarshal(r), HasSubstr(R"("ids":[])"));
  // Outside record members, empty containers are [] and {}.
  EXPECT_EQ(MustMarshal(std::vector<int>{}), "[]");
  EXPECT_EQ(MustMarshal(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(MustMarshal(std::vector<std::vector<int>>{{}, {1}}), "[[],[1]]");
}

TEST(JsonRecord, NestedRecordsAndSortedMaps) {
  Response r;
  r.id = "resp_1";
  r.usage.prompt_tokens = 12;
  r.usage.tags = {"a", "b"};
  r.items = {{"one", Color::kBlue}, {"two", Color::kNone}};
  // std::map sorts the keys by their bytes, compared as unsigned: B (0x42), a (0x61), z (0x7A),
  // then é, whose first byte is 0xC3. The order of insertion here is different on purpose, so the
  // expected text shows the sorting.
  r.counts = {{"z", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}};
  r.first = std::make_shared<Item>(Item{"f", Color::kRed});
  r.ids = std::vector<int>{7};
  // The comparison covers the full text, so it also shows that the unset previous, meta, ratio and
  // level leave no trace, and that the item with kNone has no color.
  EXPECT_EQ(MustMarshal(r), R"({"id":"resp_1","usage":{"prompt_tokens":12,"tags":["a","b"]},)"
                            R"("items":[{"name":"one","color":"blue"},{"name":"two"}],)"
                            R"("counts":{"B":3,"a":2,"z":1,"é":4},"first":{"name":"f","color":"red"},"ids":[7]})");
}

// All members carry AsString: the number or bool is written inside a JSON string, as "-5" or
// "true", and must be read back from one. The option reaches through the optional as well, giving
// "9" for u.
struct Quoted {
  int64_t n = 0;
  bool b = false;
  double d = 0;
  std::optional<uint32_t> u;
};
TW_JSON_FIELDS(Quoted, TW_JSON_FIELD(n, "n", AsString), TW_JSON_FIELD(b, "b", AsString),
               TW_JSON_FIELD(d, "d", AsString, OmitEmpty), TW_JSON_FIELD(u, "u", AsString));

TEST(JsonRecord, StringEncodedNumbers) {
  Quoted q{-5, true, 0.25, 9u};
  const std::string text = MustMarshal(q);
  EXPECT_EQ(text, R"({"n":"-5","b":"true","d":"0.25","u":"9"})");
  auto back = Unmarshal<Quoted>(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->n, -5);
  EXPECT_TRUE(back->b);
  EXPECT_EQ(back->d, 0.25);
  EXPECT_EQ(back->u, 9u);

  // A bare number is refused, since the member now expects a string, and the type is named
  // accordingly. When a string arrives but holds no number, the message quotes its content, here
  // "abc"; a plain integer member names only the kind.
  EXPECT_EQ(Unmarshal<Quoted>(R"({"n":5})").error().Message(),
            "json: cannot unmarshal number 5 into field n of type string-encoded integer");
  EXPECT_EQ(Unmarshal<Quoted>(R"({"n":"abc"})").error().Message(),
            R"(json: cannot unmarshal string "abc" into field n of type string-encoded integer)");
}

TEST(JsonRaw, SplicedAndKeptByteForByte) {
  // Holds what a re-encoding would alter: odd spacing, the trailing zero of 2.50, an escaped é and
  // a bare <. Seeing them unchanged in the output shows that the bytes are put in as they stand,
  // even with HTML escaping on.
  const std::string raw = R"({ "b" : [1, 2.50, "\u00e9<"] , "a":1e3 })";
  Usage u;
  u.extra = RawMessage(raw);
  EXPECT_EQ(MustMarshal(u), R"({"prompt_tokens":0,"tags":[],"extra":)" + raw + "}");

  // The spaces after the colon and before the comma lie outside the value, so extra must hold the
  // text from its opening brace to its closing one and nothing more.
  const std::string in = R"({"extra" :  )" + raw + R"( , "prompt_tokens": 3})";
  auto back = Unmarshal<Usage>(in);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->extra.str(), raw);
  EXPECT_EQ(back->prompt_tokens, 3);

  // null is kept as the bytes "null"; an empty RawMessage writes null.
  auto null_raw = Unmarshal<Usage>(R"({"extra":null})");
  ASSERT_TRUE(null_raw.ok());
  EXPECT_EQ(null_raw->extra.str(), "null");
  EXPECT_EQ(MustMarshal(RawMessage()), "null");

  // Invalid raw text fails the write instead of producing broken JSON.
  u.extra = RawMessage("{\"a\":");
  auto bad = Marshal(u);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("raw value"));
}

TEST(JsonRecord, RoundTrip) {
  Response r;
  // The id needs an HTML escape, a line separator escape and a short escape, so the round trip
  // passes through the decoding of each.
  r.id = "x<y>\u2028\n";
  r.usage = {true, 42, 0.7, {"t"}, RawMessage(R"({"k":[true,null]})")};
  r.items = {{"i", Color::kBlue}};
  r.counts = {{"a", 1}};
  r.first = std::make_shared<Item>(Item{"f", Color::kNone});
  r.previous = std::make_unique<Usage>();
  r.previous->prompt_tokens = 1;
  r.ids = std::vector<int>{};
  // 1.50 has to keep its last zero through parsing, writing and parsing again, because a Value
  // carries a number as its text.
  r.meta = *Value::Parse(R"({"deep":{"x":[1.50]}})");
  r.ratio = 0.1f;
  r.level = 255;
  const std::string text = MustMarshal(r);
  auto back = Unmarshal<Response>(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Writing what was read must give the same bytes, which covers all written members at once. The
  // checks after it look at values directly, in case reading and writing were wrong in ways that
  // cancel out.
  EXPECT_EQ(MustMarshal(*back), text);
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->usage.temperature, 0.7);
  EXPECT_EQ(back->items[0].color, Color::kBlue);
  EXPECT_EQ(back->meta.Find("deep")->Raw(), R"({"x":[1.50]})");
  EXPECT_EQ(back->ratio, 0.1f);
  // ids was written as [] and not as null, so it must come back set and empty.
  ASSERT_TRUE(back->ids.has_value());
  EXPECT_TRUE(back->ids->empty());
}

TEST(JsonUnmarshal, GoRules) {
  Response r;
  // The record is filled beforehand so that each member shows what reading does to an old value:
  // keep it, clear it, replace it or add to it.
  r.id = "keep";
  r.usage.prompt_tokens = 9;
  r.items = {{"old", Color::kRed}};
  r.counts = {{"old", 1}};
  r.usage.temperature = 1.0;
  r.first = std::make_shared<Item>();
  const Error err =
      UnmarshalInto(R"({"unknown_member":{"x":[1,2]},"usage":{"temperature":null,"tags":["a"]},"items":[{"name":"n"}],)"
                    R"("counts":{"new":2},"first":null,"id":null,"level":1,"level":2})",
                    r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.id, "keep");                        // null leaves a string alone
  EXPECT_EQ(r.usage.prompt_tokens, 9);            // missing member keeps its value
  EXPECT_FALSE(r.usage.temperature.has_value());  // null clears an optional
  ASSERT_EQ(r.items.size(), 1u);                  // a vector is replaced
  // The element is built anew: the red of the item that stood at index 0 must not shine through
  // where the new text names no color.
  EXPECT_EQ(r.items[0].color, Color::kNone);
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"old", 1}, {"new", 2}}));  // a map is added to
  EXPECT_EQ(r.first, nullptr);
  EXPECT_EQ(r.level, 2);  // the last repeated member wins

  // Strings decode escapes, surrogate pairs, and replace what cannot be decoded.
  auto s = Unmarshal<std::string>("\"\\u00e9\\ud83d\\ude00\\ud800x\\udc00\\/\\b\xff\"");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\xef\xbf\xbd/\b\xef\xbf\xbd");
}

TEST(JsonUnmarshal, ErrorTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Paths join members with dots and list elements with [n]; a map key counts as a member
  // (counts.a), and the top level is called value. Integers go by spelling, so 1e2 is refused
  // although it equals 100. Offsets count bytes from zero: in {"id" 1} the 1 is at 6. In 01 the 0
  // is already a whole number, so the complaint is about the 1 after it.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":"12"}})",
       "json: cannot unmarshal string into field usage.prompt_tokens of type integer"},
      {R"({"usage":{"prompt_tokens":1.5}})",
       "json: cannot unmarshal number 1.5 into field usage.prompt_tokens of type integer"},
      {R"({"usage":{"prompt_tokens":1e2}})",
       "json: cannot unmarshal number 1e2 into field usage.prompt_tokens of type integer"},
      {R"({"level":256})", "json: cannot unmarshal number 256 into field level of type unsigned integer"},
      {R"({"level":-1})", "json: cannot unmarshal number -1 into field level of type unsigned integer"},
      {R"({"items":[{"name":"a"},{"name":false}]})",
       "json: cannot unmarshal bool into field items[1].name of type string"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type array"},
      {R"({"counts":{"a":"x"}})", "json: cannot unmarshal string into field counts.a of type integer"},
      {R"({"items":[{"color":3}]})", "json: cannot unmarshal number 3 into field items[0].color of type color"},
      {R"({"items":[{"color":"green"}]})", R"(json: field items[0].color: unknown color "green")"},
      {R"({"usage":{"temperature":1e400}})",
       "json: cannot unmarshal number 1e400 into field usage.temperature of type number"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"id":1)", "json: unexpected end of JSON input"},
      {R"({"id" 1})", "json: invalid character '1' after object key (offset 6)"},
      {R"({"id":1,})", "json: invalid character '}' looking for beginning of object key string (offset 8)"},
      {R"([1 2])", "json: invalid character '2' after array element (offset 3)"},
      {R"({"id":tru})", "json: invalid character '}' in literal true (expecting 'e') (offset 9)"},
      {"{\"id\":\"a\nb\"}", "json: invalid character '\\n' in string literal (offset 8)"},
      {R"({"id":"\x"})", "json: invalid character 'x' in string escape code (offset 8)"},
      {R"({"id":01})", "json: invalid character '1' after object key:value pair (offset 7)"},
      {R"({} x)", "json: invalid character 'x' after top-level value (offset 3)"},
      {"", "json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Response r;
    const Error err = UnmarshalInto(c.in, r);
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  // The Response exists only until the end of this statement, while the error is examined
  // afterwards.
  const Error err = UnmarshalInto(R"({"usage":{"prompt_tokens":"12"}})", *std::make_unique<Response>());
  // The typed error carries the parts of the message separately, so code can act on the field
  // without taking the text apart.
  const auto* te = As<UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->field, "usage.prompt_tokens");
  EXPECT_EQ(te->value, "string");
  EXPECT_EQ(te->type, "integer");

  // Underflow reads as zero, as in Go; deep nesting is refused.
  auto tiny = Unmarshal<double>("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny, 0.0);
  // About -1e-401, far below the smallest double of roughly 5e-324, and written without an
  // exponent, so the size has to be found from the digits.
  auto tiny_fraction = Unmarshal<double>("-0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny_fraction.ok());
  EXPECT_EQ(*tiny_fraction, 0.0);
  // This is 1e400 in plain digits. Too large is an error, where too small is zero.
  EXPECT_FALSE(Unmarshal<double>("1" + std::string(400, '0')).ok());
  // The limits are those of the type read into: 1e39 would fit a double but is above the largest
  // float, about 3.4e38, and 1e-50 is zero only as a float.
  EXPECT_FALSE(Unmarshal<float>("1e39").ok());
  EXPECT_EQ(*Unmarshal<float>("1e-50"), 0.0f);
  // Exponents at the edge of the integer range: a huge positive one is out of
  // range, a huge negative one reads as zero, whatever the digits before it.
  for (const char* lit : {"1e9223372036854775807", "1e9223372036854775808", "123.5e9223372036854775806",
                          "0.001e9223372036854775807", "1e99999999999999999999"}) {
    // The digits before the exponent shift it further: 123.5 is 1.235e2, so 9223372036854775806
    // grows by 2 and passes the largest int64_t. If that sum wrapped round, a huge number would
    // read as zero.
    EXPECT_FALSE(Unmarshal<double>(lit).ok()) << lit;
    EXPECT_FALSE(Unmarshal<float>(lit).ok()) << lit;
  }
  for (const char* lit : {"0.001e-9223372036854775808", "1e-9223372036854775808", "-12.5e-9223372036854775807",
                          "1000e-9223372036854775808", "1e-99999999999999999999"}) {
    // The mirror image: 0.001 takes 3 more from an exponent already at the smallest int64_t, and a
    // sum that wrapped would turn zero into a number out of range.
    auto zero = Unmarshal<double>(lit);
    ASSERT_TRUE(zero.ok()) << lit;
    EXPECT_EQ(*zero, 0.0) << lit;
    EXPECT_EQ(*Unmarshal<float>(lit), 0.0f) << lit;
  }
  // Both texts are balanced, so depth alone separates them. The limit lies between 500 and 5000
  // levels; its exact place is not fixed here.
  EXPECT_FALSE(Valid(std::string(5000, '[') + std::string(5000, ']')));
  EXPECT_TRUE(Valid(std::string(500, '[') + std::string(500, ']')));
}

TEST(JsonValue, Inspect) {
  auto v = Value::Parse(R"( {"a": [1, -2.50e1, "s\u0021", true, null], "b": {"c": 18446744073709551615}, "a": 3} )");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(v->IsObject());
  // A repeated name counts each time, so the two members called a and the one called b make three.
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(v->Raw(), R"({"a": [1, -2.50e1, "s\u0021", true, null], "b": {"c": 18446744073709551615}, "a": 3})");
  EXPECT_EQ(v->Find("a")->Raw(), "3");  // the last repeated member
  // Reaches the first a by position, which Find cannot do, since it answers with the last one.
  const Value a = v->ValueAt(0);
  ASSERT_TRUE(a.IsArray());
  EXPECT_EQ(a.At(1).NumberText(), "-2.50e1");
  EXPECT_EQ(*a.At(1).AsDouble(), -25.0);
  // The value is -25, yet AsInt64 refuses this spelling. IntegralValue is the function that
  // accepts an integer however it is written.
  EXPECT_FALSE(a.At(1).AsInt64().ok());
  EXPECT_EQ(a.At(2).AsString(), "s!");
  EXPECT_EQ(a.At(2).Raw(), R"("s\u0021")");
  EXPECT_TRUE(a.At(3).AsBool());
  EXPECT_TRUE(a.At(4).IsNull());
  // This is 2^64 - 1, which fits uint64_t but not int64_t. The Value keeps the digits, so the type
  // is chosen only when the number is asked for.
  EXPECT_EQ(*v->Find("b")->Find("c")->AsUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(v->Find("b")->Find("c")->AsInt64().ok());
  EXPECT_FALSE(v->Find("missing").has_value());
  std::vector<std::string> keys;
  for (const auto& [k, val] : v->Members()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(a.Elements().size(), 5u);
  EXPECT_EQ(Value().Raw(), "null");
  EXPECT_TRUE(Value().IsNull());
  // A Value written back is re-encoded compactly with our escaping; the
  // literal text of numbers is kept.
  EXPECT_EQ(MustMarshal(a), R"([1,-2.50e1,"s!",true,null])");
}

TEST(JsonValue, BorrowedParseReadsTheCallersBytes) {
  const std::string text = R"( {"plain": "abc", "escaped": "s\u0021", "n": [1, 2.5], "bad": 1e400} )";
  auto owned = Value::Parse(text);
  // text has to stay alive and unchanged for as long as borrowed is used, because its strings may
  // point into it.
  auto borrowed = Value::ParseBorrowed(text);
  ASSERT_TRUE(owned.ok() && borrowed.ok());
  EXPECT_EQ(borrowed->Raw(), owned->Raw());
  EXPECT_EQ(MustMarshal(*borrowed), MustMarshal(*owned));
  // A string without escapes is a view of the caller's text itself.
  const std::string_view plain = borrowed->Find("plain")->AsString();
  EXPECT_EQ(plain, "abc");
  // Comparing addresses is what proves the borrowing; equal characters alone would also be found
  // in a copy.
  EXPECT_GE(plain.data(), text.data());
  EXPECT_LT(plain.data(), text.data() + text.size());
  // The decoded s! stands nowhere in the text, so this string cannot be a view of it.
  EXPECT_EQ(borrowed->Find("escaped")->AsString(), "s!");
  // 1e400 passes the parser, which checks only the spelling, and fails when a double is asked for.
  EXPECT_FALSE(borrowed->Find("bad")->AsDouble().ok());
  for (std::string_view bad : {"", "{", R"({"a":})", "[1] 2"}) {
    auto o = Value::Parse(bad);
    auto b = Value::ParseBorrowed(bad);
    ASSERT_FALSE(o.ok() || b.ok()) << bad;
    EXPECT_EQ(b.error().Message(), o.error().Message()) << bad;
  }
}

TEST(JsonText, CompactEscapedKeepsEscapesAndEscapesHTMLInStrings) {
  EXPECT_EQ(json::CompactEscaped(" { \"a\" : [ 1 , \"<b>&\\\"\\u0041\u2028\" ] } "),
            R"({"a":[1,"\u003cb\u003e\u0026\"\u0041\u2028"]})");
  // Long plain runs, escaped backslashes before a closing quote, other
  // three-byte characters and spaces between strings.
  const std::string plain(100000, 'p');
  // The long string ends in two backslashes, one escaped backslash, so the quote after them closes
  // it; taking the second one as escaping the quote would run on into the next string. U+2029
  // gains an escape, while the euro sign, which starts with the same byte 0xE2, and a lone 0xE2
  // stay as they are.
  EXPECT_EQ(json::CompactEscaped("[ \"" + plain + "\\\\\" , \"a b\xE2\x80\xA9\xE2\x82\xAC\xE2\" ]"),
            "[\"" + plain + "\\\\\",\"a b\\u2029\xE2\x82\xAC\xE2\"]");
}

// What needs a change in a string is found wherever it lies in the words
// the scan passes over at once, and nothing else changes.
TEST(JsonText, CompactEscapedFindsEveryByteOfAWord) {
  // The last four rows must come out unchanged. The euro sign shares its first byte with the line
  // separators, and the ready-made escapes contain a backslash, so they show that stopping for a
  // look does not alter what needs no change.
  const std::vector<std::pair<std::string, std::string>> specials = {{"<", "\\u003c"},
                                                                     {">", "\\u003e"},
                                                                     {"&", "\\u0026"},
                                                                     {"\xE2\x80\xA8", "\\u2028"},
                                                                     {"\xE2\x80\xA9", "\\u2029"},
                                                                     {"\xE2\x82\xAC", "\xE2\x82\xAC"},
                                                                     {"\\\"", "\\\""},
                                                                     {"\\\\", "\\\\"},
                                                                     {"\\n", "\\n"}};
  for (const auto& [in, out] : specials) {
    for (size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'x');
      // The plain bytes before and after always add up to 23, so moving the special by one shifts
      // it against the words without changing the length, and places longer ones across the edge
      // of two words.
      const std::string after(23 - at, 'y');
      EXPECT_EQ(json::CompactEscaped("[ \"" + before + in + after + "\" , 1 ]"), "[\"" + before + out + after + "\",1]")
          << in << " at " << at;
    }
  }
}

// Texts of every kind of byte (quotes, backslashes, controls, < > &, line
// separators, other multi-byte and invalid bytes) at every place of the runs
// that quoting, parsing and compaction pass over at once: a quoted text is
// valid, compact as it is, and reads back as the text (its invalid bytes as
// U+FFFD), in a document too.
TEST(JsonText, QuotedTextsReadBackWhateverTheirBytes) {
  const std::vector<std::string> pieces = {
      "\"",   "\\", "\n", "\x01", "\x1f", "<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xFF", "/",  "~"};
  // A fixed start and plain arithmetic give the same texts in every run, so a failure can be
  // repeated.
  uint32_t x = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::string want;  // each invalid byte read as U+FFFD
    const size_t len = static_cast<size_t>(round % 70);
    // Lengths aim at 0 to 69 bytes. The last piece may overshoot by up to three, when a four-byte
    // character is added one byte short of the goal.
    while (text.size() < len) {
      // Unsigned arithmetic wraps without harm. The top four bits then pick a letter in 11 of 16
      // cases and a special piece in the other 5, which leaves plain runs between the specials.
      // The lowest bits of such a sequence repeat in short cycles, so the choices use higher ones.
      x = x * 1664525u + 1013904223u;
      if ((x >> 28) < 11) {
        text += static_cast<char>('a' + (x >> 20) % 26);
        want += text.back();
      } else {
        const std::string& piece = pieces[(x >> 8) % pieces.size()];
        text += piece;
        // 0xFF occurs in no valid UTF-8, so no neighbouring piece can complete it and it always
        // reads back as U+FFFD.
        want += piece == "\xFF" ? "\xEF\xBF\xBD" : piece;
      }
    }
    const std::string quoted = json::Quote(text);
    ASSERT_TRUE(json::Valid(quoted)) << quoted;
    // Quoting has already escaped all that compaction would escape, so a second pass must change
    // nothing.
    EXPECT_EQ(json::CompactEscaped("[" + quoted + "]"), "[" + quoted + "]");
    std::string back;
    ASSERT_FALSE(json::UnmarshalStrict(quoted, back)) << quoted;
    EXPECT_EQ(back, want) << quoted;
    // The same text is decoded by another route, and below once more inside an object; all of them
    // must agree on the bytes.
    Result<std::string> literal = json::ParseStringLiteral(quoted);
    ASSERT_TRUE(literal.ok()) << quoted;
    EXPECT_EQ(*literal, want) << quoted;
    Result<Value> doc = Value::Parse("{\"k\":" + quoted + ",\"n\":1}");
    ASSERT_TRUE(doc.ok()) << quoted;
    EXPECT_EQ(doc->Find("k")->AsString(), back);
  }
  // A raw control byte anywhere in a string is refused.
  for (size_t at = 0; at <= 40; ++at) {
    std::string raw = "\"" + std::string(40, 'p') + "\"";
    // Position 0 puts the control byte right after the opening quote and position 40 right before
    // the closing one.
    raw.insert(1 + at, "\x1f");
    EXPECT_FALSE(json::Valid(raw)) << at;
    EXPECT_FALSE(Value::Parse(raw).ok()) << at;
    // An escape is slipped in after the first byte of the string, so that it needs decoding. The
    // control byte must be refused there too, whether it comes after the escape or, at position 0,
    // just before it.
    EXPECT_FALSE(Value::Parse("[" + raw.substr(0, 2) + "\\n" + raw.substr(2) + "]").ok()) << at;
  }
}

// A long string with escapes decodes whole: escapes that shorten it, ones
// that stand for more bytes than they take (an invalid byte is U+FFFD),
// escaped quotes and backslashes before its end.
TEST(JsonText, LongEscapedStringsDecodeExactly) {
  // The decoded and the written form are built side by side. Each numbered line shrinks by three
  // bytes when decoded, one for each escape.
  std::string want;
  std::string text = "\"";
  for (int i = 0; i < 20000; ++i) {
    want += "line \"" + std::to_string(i) + "\"\n";
    text += "line \\\"" + std::to_string(i) + "\\\"\\n";
  }
  for (int i = 0; i < 5000; ++i) {
    want += "\xEF\xBF\xBD\xC3\xA9\\";
    text += "\xFF\\u00e9\\\\";
  }
  text += "\"";
  std::string got;
  ASSERT_FALSE(json::UnmarshalStrict(text, got));
  EXPECT_EQ(got, want);
  Result<std::string> literal = json::ParseStringLiteral(text);
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, want);
  Result<Value> in_array = Value::Parse("[" + text + ",\"\\\"\"]");
  ASSERT_TRUE(in_array.ok());
  EXPECT_EQ(in_array->Elements()[0].AsString(), want);
  // The short second element shows that the long one ended at its own closing quote and took
  // nothing from what follows.
  EXPECT_EQ(in_array->Elements()[1].AsString(), "\"");
  EXPECT_FALSE(Value::Parse(text.substr(0, text.size() - 1)).ok());
  // Decoded three times as long as written.
  std::string wide;
  ASSERT_FALSE(json::UnmarshalStrict("\"\\n" + std::string(100000, '\xFF') + "\"", wide));
  // One newline and 100000 invalid bytes of three bytes each make 1 + 300000. The written text is
  // only 100004 bytes long, so room measured by the input would not hold the result.
  EXPECT_EQ(wide.size(), 300001u);
  EXPECT_EQ(wide.substr(wide.size() - 3), "\xEF\xBF\xBD");
}

// A string literal alone decodes; anything else is refused with the
// parser's own error or as not a string.
TEST(JsonText, StringLiteralsAloneDecode) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {R"("plain")", "plain"},
      {" \"x\\ny\" \n", "x\ny"},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("")", ""}};
  for (const auto& [in, want] : good) {
    Result<std::string> got = json::ParseStringLiteral(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  // Broken texts keep the parser's message and offset: the second string of "a" "b" starts at byte
  // 4. Valid JSON of another kind gets the message about string literals.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "json: unexpected end of JSON input"},
      {R"("open)", "json: unexpected end of JSON input"},
      {R"("a" "b")", "json: invalid character '\"' after top-level value (offset 4)"},
      {"1", "json: not a string literal"},
      {R"({"a":"b"})", "json: not a string literal"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal (offset 2)"}};
  for (const auto& [in, want] : bad) {
    Result<std::string> got = json::ParseStringLiteral(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), want) << in;
  }
}

TEST(JsonText, CanonicalCompactIndentValid) {
  const std::string in = R"( {"b": [1.0, {"z": 1, "y": "\u003c"}], "a": "x\u00e9", "é": null, "B": 1, "b": 2} )";
  EXPECT_EQ(*Canonical(in), R"({"B":1,"a":"xé","b":2,"é":null})");
  // Sorting reaches objects inside lists. Numbers keep their spelling here, so 1.0 does not become
  // 1.
  EXPECT_EQ(*Canonical(R"({"k": [1.0, {"z": 1, "y": "<"}]})"), R"({"k":[1.0,{"y":"\u003c","z":1}]})");
  EXPECT_EQ(*Canonical(R"({"b": 1.50, "a": [1e2, 0.0000001, 1e21, -0]})", CanonicalNumbers::kShortest),
            R"({"a":[100,1e-7,1e+21,-0],"b":1.5})");
  // Shortest numbers pass through double, and 1e400 has no finite one, so the call fails.
  EXPECT_FALSE(Canonical("[1e400]", CanonicalNumbers::kShortest).ok());
  // Unlike Canonical, Compact keeps the order, the repeated b and every escape as written.
  EXPECT_EQ(*Compact(in), R"({"b":[1.0,{"z":1,"y":"\u003c"}],"a":"x\u00e9","é":null,"B":1,"b":2})");
  EXPECT_FALSE(Canonical("{").ok());
  EXPECT_FALSE(Compact("[1,]").ok());

  for (std::string_view good : {"0", "-0.5e+3", "\"\"", "[]", " {} ", "[{\"a\":[null,true,false]}]"}) {
    EXPECT_TRUE(Valid(good)) << good;
  }
  for (std::string_view bad : {"", "01", "1.", ".5", "+1", "[1,]", "{\"a\"}", "nul", "\"\t\"", "[] []", "'a'"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

// Strings are scanned eight bytes at a time: a byte that needs a look (an
// escape, a quote, a control or a non-ASCII byte) at any place of a word is
// still seen, by Valid as by Parse.
TEST(JsonText, LongStringsWithSpecialBytesAtEveryOffset) {
  struct Case {
    std::string_view inject;  // JSON text put into the string
    std::string_view value;   // what it decodes to; empty: the text is invalid
  };
  // JSON forbids raw bytes below 0x20 in strings, so the tab is refused while 0x7F passes. A stray
  // 0xFF is no syntax error either; it decodes to U+FFFD.
  const std::vector<Case> cases = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\t", ""},
      {"\\x", ""},
      {"\\u12x", ""},
      {"\x7F", "\x7F"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at < 17; ++at) {
      const std::string before(at, 'a');
      const std::string after(23, 'b');
      const std::string text = "[\"" + before + std::string(c.inject) + after + "\"]";
      SCOPED_TRACE(text);
      Result<Value> v = Value::Parse(text);
      // Valid and Parse must give the same verdict on every text, the broken ones included.
      EXPECT_EQ(Valid(text), v.ok());
      if (c.value.empty()) {
        EXPECT_FALSE(v.ok());
        continue;
      }
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(v->At(0).AsString(), before + std::string(c.value) + after);
    }
  }
  // A string that ends inside a word, or never ends.
  EXPECT_TRUE(Valid("\"" + std::string(13, 'x') + "\""));
  EXPECT_FALSE(Valid("\"" + std::string(13, 'x')));
  EXPECT_FALSE(Value::Parse("\"" + std::string(13, 'x')).ok());
}

TEST(JsonText, IndentMatchesGo) {
  // The layout of Go's json.MarshalIndent(v, ">", "  ") and json.Indent.
  const std::string want =
      "{\n"
      ">  \"a\": 1,\n"
      ">  \"b\": [\n"
      ">    1,\n"
      ">    {\n"
      ">      \"c\": \"x\"\n"
      ">    }\n"
      ">  ],\n"
      ">  \"d\": {},\n"
      ">  \"e\": []\n"
      ">}";
  // The prefix goes on every line except the first, which the caller is expected to have started.
  // Empty containers stay on one line and lose the space between their brackets.
  EXPECT_EQ(*Indent(R"({"a":1,"b":[1,{"c":"x"}],"d":{ },"e":[ ]})", ">", "  "), want);

  std::map<std::string, RawMessage> m{{"a", RawMessage("1")},
                                      {"b", RawMessage(R"([1, {"c" : "x"}])")},
                                      {"d", RawMessage("{}")},
                                      {"e", RawMessage("[ ]")}};
  // Raw texts are laid out anew here, spaces inside them included, whereas Marshal puts them in
  // byte for byte.
  EXPECT_EQ(*MarshalIndent(m, ">", "  "), want);

  Usage u;
  u.tags = {"t"};
  EXPECT_EQ(*MarshalIndent(u, "", "\t"), "{\n\t\"prompt_tokens\": 0,\n\t\"tags\": [\n\t\t\"t\"\n\t]\n}");
  EXPECT_EQ(*MarshalIndent(std::vector<int>{}, "", "  "), "[]");
  EXPECT_EQ(*MarshalIndent(7, "", "  "), "7");

  WriteOptions o;
  o.indented = true;
  o.trailing_newline = true;
  // No prefix or indent is set, so indenting adds line breaks alone; the last newline comes from
  // trailing_newline.
  EXPECT_EQ(MustMarshal(std::vector<int>{1}, o), "[\n1\n]\n");
}

TEST(JsonWriter, StreamsAndReportsMisuse) {
  Writer w;
  w.BeginObject().Key("a").BeginArray().Int(-1).Uint(2).Double(0.5).Bool(false).Null().String("s").EndArray();
  w.Key("r").Raw(R"({"x" : 1})").Key("v").Write(std::vector<std::string>{"q"}).EndObject();
  EXPECT_FALSE(w.error());
  // The space inside the raw object survives, as Raw does not reformat what it is given.
  EXPECT_EQ(w.Take(), R"({"a":[-1,2,0.5,false,null,"s"],"r":{"x" : 1},"v":["q"]})");
  // Take hands the text over and leaves the writer empty.
  EXPECT_EQ(w.str(), "");

  Writer no_key;
  // An object wants a Key before each value. Misuse does not stop the chain: later calls still go
  // through, and the caller has to ask error() at the end.
  no_key.BeginObject().Int(1).EndObject();
  EXPECT_TRUE(no_key.error());
  Writer unclosed;
  unclosed.BeginArray().Int(1);
  // The error is examined after Take, because until then the array could still have been closed.
  unclosed.Take();
  EXPECT_TRUE(unclosed.error());
  Writer two;
  // A writer holds one top-level value, so a second one beside it is misuse.
  two.Int(1).Int(2);
  EXPECT_TRUE(two.error());
}

TEST(JsonRecord, VisitFields) {
  Usage u;
  u.prompt_tokens = 5;
  std::vector<std::string> names;
  // The lambda is compiled once for each member type. Without if constexpr the doubling would also
  // have to compile for strings and lists, and it would not.
  VisitFields(u, [&](std::string_view name, FieldOptions opts, auto& member) {
    names.emplace_back(name);
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, int64_t>) member *= 2;
    if (name == "tags") {
      EXPECT_TRUE(opts.Has(AlwaysList));
    }
    if (name == "extra") {
      EXPECT_TRUE(opts.Has(OmitEmpty));
    }
  });
  EXPECT_EQ(names, (std::vector<std::string>{"unknown", "prompt_tokens", "temperature", "tags", "extra"}));
  EXPECT_EQ(u.prompt_tokens, 10);

  const Usage& cu = u;
  int count = 0;
  // A const record hands out const members, so a visitor for it must not ask for mutable ones.
  VisitFields(cu, [&](std::string_view, FieldOptions, const auto&) { ++count; });
  EXPECT_EQ(count, 5);
  static_assert(Record<Usage>);
  static_assert(!Record<int>);
}

}  // namespace
}  // namespace tw::json

namespace tw::json {
namespace {
// The Item is const behind the pointer and cannot be filled in through it, so reading has to build
// the Item first and then hand it over.
struct SharedConst {
  std::shared_ptr<const Item> item;
};
TW_JSON_FIELDS(SharedConst, TW_JSON_FIELD(item, "item", OmitEmpty));

TEST(JsonRecord, ReadsSharedImmutableSubRecords) {
  auto r = Unmarshal<SharedConst>(R"({"item":{"name":"n","color":"red"}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_NE(r->item, nullptr);
  EXPECT_EQ(r->item->name, "n");
  EXPECT_EQ(MustMarshal(*r), R"({"item":{"name":"n","color":"red"}})");
}

// Copies of a raw text hold one buffer, short or long, and compare by
// their bytes.
TEST(JsonRawMessage, CopiesShareOneBuffer) {
  const std::string long_text = "\"" + std::string(size_t{1} << 16, 'x') + "\"";
  const RawMessage a(long_text);
  const RawMessage b = a;
  // Equal addresses prove that the copy holds the same buffer. The later comparison with a
  // RawMessage built separately shows that equality looks at the bytes and not at the address.
  EXPECT_EQ(a.str().data(), b.str().data());
  EXPECT_EQ(b.str(), long_text);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, RawMessage(long_text));
  EXPECT_NE(a, RawMessage("\"" + std::string(size_t{1} << 16, 'y') + "\""));
  const RawMessage small("[1,2]");
  const RawMessage small_copy = small;
  // Five bytes would fit inside a std::string object itself, where each copy has its own bytes, so
  // sharing has to hold for short texts as well.
  EXPECT_EQ(small.str().data(), small_copy.str().data());
  EXPECT_EQ(small, small_copy);
  EXPECT_NE(small, a);
  EXPECT_TRUE(RawMessage().empty());
  EXPECT_EQ(RawMessage(), RawMessage(""));
  RawMessage read;
  ASSERT_FALSE(json::UnmarshalStrict("[" + long_text + "]", read));
  EXPECT_EQ(read.str(), "[" + long_text + "]");
}

// A raw text and a SharedText hand their buffer to each other instead of
// copying it; changing the SharedText afterwards leaves the raw text as it
// was, and both write their JSON as before.
TEST(JsonRawMessage, SharesItsBufferWithSharedTexts) {
  const std::string doc = R"({"path":"a.txt","content":")" + std::string(size_t{1} << 20, 'c') + "\"}";
  SharedText arguments(doc);
  const RawMessage raw(arguments);
  EXPECT_TRUE(raw.text().SharesWith(arguments));
  EXPECT_EQ(raw.str().data(), arguments.data());

  SharedText back = raw.text();
  EXPECT_TRUE(back.SharesWith(arguments));
  // The buffer has three holders at this point, so mutate must give back a copy of its own before
  // the append; raw and arguments keep the old bytes.
  back.mutate().append("!");
  EXPECT_EQ(raw.str(), doc);
  EXPECT_EQ(arguments, doc);
  EXPECT_EQ(back.size(), doc.size() + 1);

  // back already has its own buffer and arguments now lets go, yet raw still keeps the text alive.
  arguments = SharedText();
  EXPECT_EQ(raw.str(), doc);
  EXPECT_EQ(MustMarshal(raw), doc);
  EXPECT_EQ(MustMarshal(RawMessage(SharedText())), "null");

  // A shared buffer handed out of the raw text is never changed in place.
  const std::shared_ptr<const std::string> held = raw.text().shared();
  SharedText again = raw.text();
  // held points at the very string inside the buffer. Clearing it in place would empty held and
  // raw together, so again has to move to a buffer of its own.
  again.mutate().clear();
  EXPECT_EQ(*held, doc);
  EXPECT_EQ(raw.str(), doc);
}
}  // namespace
}  // namespace tw::json

// A base64 string is written straight into the text as String writes the
// encoded text, for every length (padding) and beside other members.
TEST(WriterTest, Base64StringWritesWhatStringOfTheEncodingWrites) {
  // Lengths from 0 to 70 pass through all remainders by three, and so through no padding, one =
  // and two.
  const std::string bytes = tw::RandomBytes(70);
  for (bool escape_html : {true, false}) {
    for (size_t n = 0; n <= bytes.size(); ++n) {
      const std::string_view in = std::string_view(bytes).substr(0, n);
      tw::json::WriteOptions o;
      o.escape_html = escape_html;
      tw::json::Writer direct(o), encoded(o);
      // Members on both sides show that commas are placed correctly around the value. Base64 has
      // no character that HTML escaping touches, so "<x>" is what makes the two settings differ.
      direct.BeginObject().Key("a").Int(1).Key("b").Base64String(in).Key("c").String("<x>").EndObject();
      encoded.BeginObject().Key("a").Int(1).Key("b").String(tw::Base64Encode(in)).Key("c").String("<x>").EndObject();
      EXPECT_EQ(direct.Take(), encoded.Take()) << n;
    }
  }
  std::string out = "prefix:";
  tw::AppendBase64(out, "\xfb\xff", tw::Base64::kURL);
  // The bits of 0xFB 0xFF split into 62, 63 and 60, which the URL alphabet writes as -, _ and 8,
  // with one = to fill the group. The prefix shows that the encoding is added after what the
  // string already holds.
  EXPECT_EQ(out, "prefix:-_8=");
}
