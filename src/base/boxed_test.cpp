/*
 * Holds Boxed to the behaviour of std::optional, first as a value and then in JSON. The first test
 * follows boxes through copies, moves, comparisons and assignments, using the address of the held
 * value to tell reuse from a new allocation. The second runs the same data through two records
 * that differ only in boxed or optional members and expects the same bytes and the same values
 * read back.
 */
#include "base/boxed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw {
namespace {

struct Part {
  std::string text;
  std::vector<int> list;
  std::optional<int> maybe;

  bool operator==(const Part&) const = default;
};
// An empty text and an absent maybe are left out, but list has no OmitEmpty, so an empty one is
// written as null. A default Part therefore gives {"list":null}.
TW_JSON_FIELDS(Part, TW_JSON_FIELD(text, "text", json::OmitEmpty), TW_JSON_FIELD(list, "list"),
               TW_JSON_FIELD(maybe, "maybe", json::OmitEmpty));

// The defaulted comparison and the implicit copy rest on those of Boxed, so the test covers the
// box as a member too.
struct Holder {
  Boxed<Part> part;
  int n = 0;

  bool operator==(const Holder&) const = default;
};

TEST(BoxedTest, BehavesAsAnOptionalWhoseCopiesAreIndependent) {
  Holder a;
  EXPECT_FALSE(a.part.has_value());
  EXPECT_FALSE(a.part);
  EXPECT_TRUE(a.part == std::nullopt);
  EXPECT_EQ(a.part.value_or(Part{"fallback", {}, {}}).text, "fallback");
  EXPECT_THROW((void)a.part.value(), std::bad_optional_access);
  // The size must be that of one pointer, so an absent value costs no more than that.
  EXPECT_EQ(sizeof(Boxed<Part>), sizeof(void*));

  a.part = Part{"one", {1, 2}, 3};
  ASSERT_TRUE(a.part);
  EXPECT_EQ(a.part->text, "one");
  EXPECT_EQ(a.part.value_or(Part{}).text, "one");

  // A copy owns its own value: writes through either side stay there.
  Holder b = a;
  EXPECT_EQ(a, b);
  b.part->text = "two";
  b.part->list.push_back(9);
  EXPECT_EQ(a.part->text, "one");
  EXPECT_EQ(a.part->list, (std::vector<int>{1, 2}));
  EXPECT_NE(a, b);
  // Kept to show that copy assignment writes into the Part already on the heap: the address must
  // be the same afterwards, and references into the box stay valid.
  Part& inside = *a.part;
  a = b;  // assigns into the existing value
  EXPECT_EQ(&inside, &*a.part);
  EXPECT_EQ(a, b);
  a.part->text = "three";
  EXPECT_EQ(b.part->text, "two");

  // A move takes the value over and leaves the source empty.
  const Part* moved = &*b.part;
  Holder c = std::move(b);
  EXPECT_EQ(&*c.part, moved);
  EXPECT_FALSE(b.part);  // NOLINT(bugprone-use-after-move)

  // Comparison: absent equals absent only; values compare as values, also
  // against a plain value and a std::optional.
  struct Cmp {
    Boxed<Part> x;
    Boxed<Part> y;
    bool equal;
  };
  const std::vector<Cmp> cases = {
      {{}, {}, true},
      {Part{"a", {}, {}}, {}, false},
      {{}, Part{"a", {}, {}}, false},
      {Part{"a", {}, {}}, Part{"a", {}, {}}, true},
      {Part{"a", {}, {}}, Part{"a", {}, 1}, false},
  };
  // Each row is compared box to box, then box to optional, and against the plain value where the
  // right side holds one.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Cmp& k = cases[i];
    EXPECT_EQ(k.x == k.y, k.equal) << i;
    EXPECT_EQ(k.x == static_cast<std::optional<Part>>(k.y), k.equal) << i;
    if (k.y) {
      EXPECT_EQ(k.x == *k.y, k.equal) << i;
    }
  }

  // Assignment from every optional form, and back.
  Boxed<Part> d;
  d = std::optional<Part>(Part{"opt", {}, {}});
  EXPECT_EQ(d->text, "opt");
  // Converting a named box copies, so d still holds its value for the comparison below.
  std::optional<Part> back = d;
  EXPECT_EQ(back, (std::optional<Part>(Part{"opt", {}, {}})));
  EXPECT_TRUE(back == d);
  d = std::optional<Part>();
  EXPECT_FALSE(d);
  // emplace without arguments builds a default Part in the empty box and returns a reference to
  // it.
  d.emplace().text = "placed";
  EXPECT_EQ(d->text, "placed");
  // Must empty the box and not assign a default Part, which would leave it present.
  d = {};
  EXPECT_FALSE(d);
  d = Part{"again", {}, {}};
  d = std::nullopt;
  EXPECT_FALSE(d);
  d = Part{"taken", {}, {}};
  // Converting an expiring box moves the value out and also empties the box, whereas a moved-from
  // std::optional would stay present.
  std::optional<Part> taken = std::move(d);
  EXPECT_EQ(taken->text, "taken");
  EXPECT_FALSE(d);  // NOLINT(bugprone-use-after-move)
}

// The same record with each optional member boxed writes and reads the same
// bytes.
struct WithOptional {
  std::optional<Part> kept;
  std::optional<Part> omitted;
  std::optional<Part> nulled;
  int tail = 0;

  bool operator==(const WithOptional&) const = default;
};
// Absent kept and omitted members vanish from the text, while an absent nulled is written as null.
TW_JSON_FIELDS(WithOptional, TW_JSON_FIELD(kept, "kept", json::OmitEmpty),
               TW_JSON_FIELD(omitted, "omitted", json::OmitEmpty), TW_JSON_FIELD(nulled, "nulled"),
               TW_JSON_FIELD(tail, "tail"));
struct WithBoxed {
  Boxed<Part> kept;
  Boxed<Part> omitted;
  Boxed<Part> nulled;
  int tail = 0;

  bool operator==(const WithBoxed&) const = default;
};
TW_JSON_FIELDS(WithBoxed, TW_JSON_FIELD(kept, "kept", json::OmitEmpty),
               TW_JSON_FIELD(omitted, "omitted", json::OmitEmpty), TW_JSON_FIELD(nulled, "nulled"),
               TW_JSON_FIELD(tail, "tail"));

TEST(BoxedTest, JSONIsTheSameAsAnOptionals) {
  struct Case {
    std::optional<Part> kept;
    std::optional<Part> omitted;
    std::optional<Part> nulled;
    std::string want;
  };
  // The second row shows that OmitEmpty drops a member only when it is absent: a present but
  // default Part is still written. In the third, a maybe of 0 is written because it is present.
  const std::vector<Case> cases = {
      {{}, {}, {}, R"({"nulled":null,"tail":7})"},
      {Part{}, {}, {}, R"({"kept":{"list":null},"nulled":null,"tail":7})"},
      {Part{"a", {1}, 2}, Part{"b", {}, {}}, Part{"", {}, 0},
       R"({"kept":{"text":"a","list":[1],"maybe":2},"omitted":{"text":"b","list":null},)"
       R"("nulled":{"list":null,"maybe":0},"tail":7})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const WithOptional plain{c.kept, c.omitted, c.nulled, 7};
    const WithBoxed boxed{c.kept, c.omitted, c.nulled, 7};
    Result<std::string> want = json::Marshal(plain);
    Result<std::string> got = json::Marshal(boxed);
    ASSERT_TRUE(want.ok() && got.ok()) << i;
    // The optional form is checked against the literal first, so the boxed form is compared with a
    // known good text.
    EXPECT_EQ(*want, c.want) << i;
    EXPECT_EQ(*got, *want) << i;

    // Read back, also over values already held: the box reads as the
    // optional does (into the value it holds).
    WithBoxed read;
    // UnmarshalInto and UnmarshalStrict return an error that tests true on failure, so false means
    // success.
    ASSERT_FALSE(json::UnmarshalInto(*got, read)) << i;
    EXPECT_EQ(read, boxed) << i;
    WithBoxed strict;
    ASSERT_FALSE(json::UnmarshalStrict(*got, strict)) << i;
    EXPECT_EQ(strict, boxed) << i;
    // Both records start from the same old values, and tail starts at 1 so that the 7 read is
    // visible. In the first row kept is missing from the text while the records hold one, so both
    // kinds must treat a held value alike. Only their agreement is checked, not the merged result
    // itself.
    WithOptional over_plain{Part{"old", {5}, 5}, {}, Part{"old", {}, {}}, 1};
    WithBoxed over_boxed{over_plain.kept, over_plain.omitted, over_plain.nulled, 1};
    ASSERT_FALSE(json::UnmarshalInto(*got, over_plain)) << i;
    ASSERT_FALSE(json::UnmarshalInto(*got, over_boxed)) << i;
    EXPECT_TRUE(over_boxed.kept == over_plain.kept && over_boxed.omitted == over_plain.omitted &&
                over_boxed.nulled == over_plain.nulled && over_boxed.tail == over_plain.tail)
        << i;
  }
  // A member given as null empties the box.
  WithBoxed read;
  read.kept = Part{"old", {}, {}};
  ASSERT_FALSE(json::UnmarshalInto(R"({"kept":null})", read));
  EXPECT_FALSE(read.kept);
}

}  // namespace
}  // namespace tw
