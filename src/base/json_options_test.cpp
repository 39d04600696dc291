/*
 * Pins down how the JSON reader behaves under its decode options and how it reads only the first
 * value of a text, mostly by running tables of small texts against exact error messages and
 * results. The option tests read into one record type with optional, repeated, mapped and
 * self-reading members, so short texts can reach different kinds of nesting. Options come from bit
 * flags, and the record is flattened to a string for comparison. The last test checks the short
 * control escapes in both writing and reading.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::json {
namespace {

// Serves as optional member, array element and map value of Rec, so the same fields are reached by
// paths such as item.n, items[0].n and servers.a.n.
struct Item {
  int64_t n = 0;
  std::string name;
};
TW_JSON_FIELDS(Item, TW_JSON_FIELD(n, "n"), TW_JSON_FIELD(name, "name"));

// Reads itself, leniently, whatever the caller's options.
struct Own {
  std::string raw;
};
// Keeps the source text and then reads it into a throwaway Item with default options, returning
// only that read's error. The caller's options are not passed on, so {"n":1,"other":2} is accepted
// even under kRefuse.
Error ReadJson(const Value& v, Own& o) {
  o.raw = std::string(v.Raw());
  Item lenient;
  return UnmarshalValue(v, lenient);
}

struct Rec {
  std::string model;
  int64_t count = 0;
  std::vector<std::string> tags;
  std::optional<Item> item;
  std::vector<Item> items;
  std::map<std::string, Item> servers;
  Own own;
  std::string lower;
  std::string upper;
};
// "label" and "Label" differ only in case, and lower is declared first. An exact match picks its
// own field, while "LABEL" under fold_case goes to lower.
TW_JSON_FIELDS(Rec, TW_JSON_FIELD(model, "model"), TW_JSON_FIELD(count, "count"), TW_JSON_FIELD(tags, "tags"),
               TW_JSON_FIELD(item, "item"), TW_JSON_FIELD(items, "items"), TW_JSON_FIELD(servers, "servers"),
               TW_JSON_FIELD(own, "own"), TW_JSON_FIELD(lower, "label"), TW_JSON_FIELD(upper, "Label"));

// Separate bits, so that a case can combine them: kFold | kRefuse is 3 and sets both options.
enum Opt : unsigned { kRefuse = 1, kFold = 2, kKeepGoing = 4 };

// Leaves presence unset; a test that wants it recorded must set the pointer itself.
DecodeOptions Options(unsigned bits) {
  DecodeOptions o;
  o.refuse_unknown = (bits & kRefuse) != 0;
  o.fold_case = (bits & kFold) != 0;
  o.keep_going = (bits & kKeepGoing) != 0;
  return o;
}

// A compact view of what was read, so that each case states it in one line.
std::string Seen(const Rec& r) {
  // Shows only part of the record: item names, servers and own are left out, and empty labels
  // print nothing. Tags are bracketed so that an empty one still shows, as in "[][t]" where the
  // first element failed to read.
  std::string out = "model=" + r.model + " count=" + std::to_string(r.count) + " tags=";
  for (const std::string& t : r.tags) out += "[" + t + "]";
  if (r.item) out += " item.n=" + std::to_string(r.item->n);
  for (const Item& i : r.items) out += " items.n=" + std::to_string(i.n);
  if (!r.lower.empty()) out += " label=" + r.lower;
  if (!r.upper.empty()) out += " Label=" + r.upper;
  return out;
}

TEST(JsonDecodeOptions, Cases) {
  struct Case {
    unsigned options;
    std::string text;
    std::string error;  // the exact text; "" for success
    std::string seen;
  };
  // The seen column holds for failing cases too, since members read before the error stay in the
  // record. With "item":[] the optional ends up holding a default Item, hence item.n=0.
  const std::vector<Case> cases = {
      // Refusing unknown members: Go's text at every depth.
      {kRefuse, R"({"model":"a","extra":1})", R"(json: unknown field "extra")", "model=a count=0 tags="},
      {kRefuse, R"({"item":{"n":1,"more":2}})", R"(json: unknown field "more")", "model= count=0 tags= item.n=1"},
      {kRefuse, R"({"items":[{},{"zz":1}]})", R"(json: unknown field "zz")", "model= count=0 tags= items.n=0"},
      {kRefuse, R"({"Model":"a"})", R"(json: unknown field "Model")", "model= count=0 tags="},
      {kRefuse, R"({"a<b&\t":1})", R"(json: unknown field "a<b&\t")", "model= count=0 tags="},
      // A type that reads itself is not refused for members it ignores.
      {kRefuse, R"({"own":{"n":1,"other":2}})", "", "model= count=0 tags="},
      // Case-insensitive names, with and without the refusal; exact matches win.
      {kFold, R"({"MODEL":"a","other":1})", "", "model=a count=0 tags="},
      {kFold | kRefuse, R"({"Count":2,"ITEM":{"N":3}})", "", "model= count=2 tags= item.n=3"},
      {kFold, R"({"Label":"up","label":"low"})", "", "model= count=0 tags= label=low Label=up"},
      {kFold, R"({"LABEL":"first declared"})", "", "model= count=0 tags= label=first declared"},
      {0, R"({"MODEL":"a"})", "", "model= count=0 tags="},
      // Keep going: later members are read, the first type error comes back.
      {kKeepGoing, R"({"count":"x","model":"m","tags":[1,"t"]})",
       "json: cannot unmarshal string into field count of type integer", "model=m count=0 tags=[][t]"},
      {0, R"({"count":"x","model":"m"})", "json: cannot unmarshal string into field count of type integer",
       "model= count=0 tags="},
      {kKeepGoing, R"({"item":{"n":"x","name":"k"},"count":"y","model":"m"})",
       "json: cannot unmarshal string into field item.n of type integer", "model=m count=0 tags= item.n=0"},
      {kKeepGoing, R"({"items":[{"n":true},{"n":2}],"count":3})",
       "json: cannot unmarshal bool into field items[0].n of type integer", "model= count=3 tags= items.n=0 items.n=2"},
      {kKeepGoing | kRefuse, R"({"extra":1,"count":"x","model":"m"})", R"(json: unknown field "extra")",
       "model=m count=0 tags="},
      {kKeepGoing, R"({"item":[],"model":"m"})", "json: cannot unmarshal array into field item of type object",
       "model=m count=0 tags= item.n=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh record for each case, so that nothing read by an earlier text shows up in Seen.
    Rec r;
    Error err = UnmarshalInto(c.text, r, Options(c.options));
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Seen(r), c.seen);
  }
}

TEST(JsonDecodeOptions, UnknownMemberCarriesNameAndPath) {
  Rec r;
  // The unknown member sits inside a map entry, so its path must carry the map key "a" as well as
  // the member names. The message gives only the bare name, and the path is reached through the
  // typed error.
  Error err = UnmarshalInto(R"({"servers":{"a":{"n":1,"Zz":2}}})", r, Options(kRefuse | kKeepGoing));
  const auto* uf = As<UnknownFieldError>(err);
  ASSERT_NE(uf, nullptr) << err.Message();
  EXPECT_EQ(uf->name, "Zz");
  EXPECT_EQ(uf->path, "servers.a.Zz");
  EXPECT_EQ(err.Message(), R"(json: unknown field "Zz")");
  // UnmarshalStrict keeps its own form: the member path in front.
  Error strict = UnmarshalStrict(R"({"item":{"more":1}})", r);
  EXPECT_EQ(strict.Message(), R"(json: field item: json: unknown field "more")");
}

TEST(JsonDecodeOptions, PresenceTellsAbsentNullAndEmptyApart) {
  Presence p;
  DecodeOptions o = Options(kFold);
  o.presence = &p;
  Rec r;
  // Filled beforehand to show that a given but empty array clears the vector, which is checked
  // after the table.
  r.tags = {"kept"};
  ASSERT_FALSE(UnmarshalInto(
      R"({"MODEL":null,"tags":[],"item":{"n":1},"items":[{},{"name":null}],"servers":{"s":{"n":2}},"own":{"n":1}})", r,
      o));
  struct Want {
    std::string path;
    Presence::State state;
  };
  // Paths use the declared names, so the text's "MODEL" is recorded as "model" and asking for
  // "MODEL" finds nothing. items[0] is {} and items[1] has a null name, which gives kAbsent for
  // one and kNull for the other.
  const std::vector<Want> wants = {
      {"model", Presence::State::kNull},
      {"count", Presence::State::kAbsent},
      {"tags", Presence::State::kGiven},
      {"item", Presence::State::kGiven},
      {"item.n", Presence::State::kGiven},
      {"item.name", Presence::State::kAbsent},
      {"items[0].name", Presence::State::kAbsent},
      {"items[1].name", Presence::State::kNull},
      {"servers.s.n", Presence::State::kGiven},
      {"own", Presence::State::kGiven},
      // A type that reads itself records nothing inside.
      {"own.n", Presence::State::kAbsent},
      {"MODEL", Presence::State::kAbsent},
      // Elements and map entries are not members; paths match whole.
      {"items[1]", Presence::State::kAbsent},
      {"servers.s", Presence::State::kAbsent},
      {"s.n", Presence::State::kAbsent},
      {"xservers.s.n", Presence::State::kAbsent},
      {"items.name", Presence::State::kAbsent},
      {"items[01].name", Presence::State::kAbsent},
  };
  for (const Want& w : wants) EXPECT_EQ(p.Of(w.path), w.state) << w.path;
  EXPECT_TRUE(r.tags.empty());
  // A second read starts afresh; the last of repeated members counts.
  ASSERT_FALSE(UnmarshalInto(R"({"count":null,"count":1})", r, o));
  // The first read recorded "model" as null; this text does not mention it, so the old entry must
  // be gone.
  EXPECT_FALSE(p.Has("model"));
  EXPECT_EQ(p.Of("count"), Presence::State::kGiven);
  // Both occurrences of "count" are counted, though Of answers with the last one.
  EXPECT_EQ(p.size(), 2u);
}

TEST(JsonFirstValue, Cases) {
  struct Case {
    std::string text;
    std::string error;  // of ParseFirst
    std::string value;  // raw text of the first value
    // Compared only when the first value parses; the rows with an error just carry kNone as
    // filler.
    Remainder rest;
    std::string rest_error;
  };
  // Only the value right after the first decides the rest: {} {"b":1} junk is kValue although junk
  // follows, while 1 [ is kInvalid because the second value never completes.
  const std::vector<Case> cases = {
      {"", "unexpected EOF", "", Remainder::kNone, ""},
      {" \n", "unexpected EOF", "", Remainder::kNone, ""},
      {R"({"a":)", "json: unexpected end of JSON input", "", Remainder::kNone, ""},
      {"x", "json: invalid character 'x' looking for beginning of value (offset 0)", "", Remainder::kNone, ""},
      {" [1] \n", "", "[1]", Remainder::kNone, ""},
      {"1 2", "", "1", Remainder::kValue, ""},
      {R"({} {"b":1} junk)", "", "{}", Remainder::kValue, ""},
      {"{} }", "", "{}", Remainder::kInvalid, "json: invalid character '}' looking for beginning of value (offset 1)"},
      {R"("s"x)", "", R"("s")", Remainder::kInvalid,
       "json: invalid character 'x' looking for beginning of value (offset 0)"},
      {"1 [", "", "1", Remainder::kInvalid, "json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<FirstValue> first = ParseFirst(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->value.Raw(), c.value);
    // The end must fall right after the value, before trailing whitespace. For " [1] \n" the value
    // is found at 1 and is 3 long, so end is 4.
    EXPECT_EQ(c.text.substr(0, first->end).find(c.value) + c.value.size(), first->end);
    Error syntax;
    // Offsets in the syntax error count from the start of the remainder, not of the whole text:
    // "{} }" leaves " }", where the brace is at 1.
    EXPECT_EQ(ClassifyRemainder(std::string_view(c.text).substr(first->end), &syntax), c.rest);
    EXPECT_EQ(syntax.Message(), c.rest_error);
  }
}

TEST(JsonFirstValue, UnmarshalFirstLeavesTheRestUnread) {
  // The second object lacks its closing brace, so reading the whole text would fail. The first
  // read must still succeed, and only the later look at the remainder reports kInvalid.
  const std::string text = R"({"model":"a","Count":2} {"model":"b")";
  Rec r;
  Result<size_t> end = UnmarshalFirst(text, r, Options(kFold));
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(Seen(r), "model=a count=2 tags=");
  EXPECT_EQ(text.substr(*end), R"( {"model":"b")");
  EXPECT_EQ(ClassifyRemainder(text.substr(*end)), Remainder::kInvalid);
}

TEST(JsonWriteEscapes, BackspaceAndFormFeedAreShort) {
  // The writer, the canonical form and re-encoded values all use \b and \f.
  EXPECT_EQ(Quote("a\bb\fc"), R"("a\bb\fc")");
  EXPECT_EQ(*Canonical(R"({"k":"\u0008\u000C\u0007"})"), R"({"k":"\b\f\u0007"})");
  // Covers member names as well as values, since both need escaping.
  EXPECT_EQ(*Marshal(std::map<std::string, std::string>{{"\f", "\b"}}), R"({"\f":"\b"})");
  EXPECT_EQ(*Unmarshal<std::string>(R"("\b\f")"), "\b\f");
}

}  // namespace
}  // namespace tw::json
