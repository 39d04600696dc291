#include "frontmatter/frontmatter.h"

#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tw::frontmatter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(SplitTest, DelimitersAndBodies) {
  struct Case {
    const char* name;
    std::string text;
    bool has_fields;
    std::string body;
  } cases[] = {
      {"no closing line", "---\nname: x\nbody\n", false, "---\nname: x\nbody\n"},
      {"trailing spaces count", "--- \nname: x\n---  \nbody\n", true, "body\n"},
      {"four dashes do not", "----\nname: x\n---\nbody", false, "----\nname: x\n---\nbody"},
      {"crlf", "---\r\nname: x\r\n---\r\nline 1\r\nline 2\r\n", true, "line 1\nline 2\n"},
      {"crlf without front matter", "a\r\nb\r\n", false, "a\nb\n"},
      {"byte-order mark first", "\xEF\xBB\xBF---\nname: x\n---\nb", false, "\xEF\xBB\xBF---\nname: x\n---\nb"},
      {"empty block", "---\n---\nafter", false, "after"},
      {"broken yaml keeps the body", "---\nname: [x\n---\nafter", false, "after"},
      {"list root", "---\n- a\n- b\n---\nafter", false, "after"},
      // Found by fuzzing: yaml-cpp read a NUL before "_" as an escape and
      // returned a lone 0xA0 byte for it.
      {"a NUL is malformed", std::string("---\ntitle: a \\\0_b\n---\nafter", 27), false, "after"},
      {"a NUL in a simple line", std::string("---\nname: a\0b\n---\nafter", 23), false, "after"},
  };
  for (const auto& c : cases) {
    SplitResult r = Split(c.text);
    EXPECT_EQ(!r.fields.empty(), c.has_fields) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(SplitTest, FlatMapOfLowerCasedKeys) {
  SplitResult r = Split(
      "---\n"
      "Name: Foo\n"
      "tags: [a, '', b]\n"
      "argument-hint: [file, mode]\n"
      "meta:\n"
      "  color: blue\n"
      "  NAME: nested\n"
      "empty:\n"
      "blank: '  '\n"
      "none: ~\n"
      "items: [[x], {y: 1}]\n"
      "' Spaced ': v\n"
      "---\n"
      "body");
  EXPECT_THAT(r.fields,
              UnorderedElementsAre(Pair("name", "nested"), Pair("tags", "a, b"), Pair("argument-hint", "[file, mode]"),
                                   Pair("color", "blue"), Pair("none", "~"), Pair("spaced", "v")));
  // The later pair wins, whichever level it is on.
  EXPECT_EQ(Split("---\nmeta:\n  name: inner\nname: outer\n---\n").fields.at("name"), "outer");
}

// An alias counts as the node it names: a mapping reached along many paths
// within the bound is read once; one that contains itself, or aliases that
// double at every level, expand past any bound and are refused.
TEST(SplitTest, AliasesAreCountedAsWhatTheyExpandTo) {
  EXPECT_THAT(Split("---\nm: &m {k: v}\na: *m\nb: *m\nl: &l [x, y]\nt: *l\n---\n").fields,
              UnorderedElementsAre(Pair("k", "v"), Pair("l", "x, y"), Pair("t", "x, y")));

  std::string doubling = "---\nl0: &l0 {k: v}\n";
  for (int i = 1; i < 40; ++i) doubling += Sprintf("l%d: &l%d {a: *l%d, b: *l%d}\n", i, i, i - 1, i - 1);
  for (const std::string& text : {std::string("---\na: &x\n  b: *x\n  c: d\n---\nbody"),
                                  std::string("--- \n&r\nname: n\nself: *r\n---\nbody"), doubling + "---\nbody"}) {
    SplitResult r = Split(text);
    EXPECT_THAT(r.fields, IsEmpty()) << text;
    EXPECT_TRUE(Is(r.refused, kErrTooLarge)) << text;
    EXPECT_EQ(r.body, "body") << text;
  }
}

// The shape that made a start take seconds: one list and many keys naming
// it. Just under the bound it reads, one alias more it is refused, and a
// text over the bound is refused without aliases; Decode refuses the same.
TEST(SplitTest, FrontMatterOverTheBoundIsRefused) {
  auto bomb = [](int items, int keys) {
    std::string t = "---\ns: &x [";
    for (int i = 0; i < items; ++i) t += i ? ", ab" : "ab";
    t += "]\n";
    for (int k = 0; k < keys; ++k) t += Sprintf("k%d: *x\n", k);
    return t + "---\nbody\n";
  };
  // Each alias adds the 100 items of 2 bytes to the length of the text.
  auto expanded = [&](int keys) {
    return bomb(100, keys).size() - std::string("---\n---\nbody\n").size() + 200 * keys;
  };
  int most = 0;
  while (expanded(most + 1) <= kMaxExpandedBytes) ++most;
  SplitResult under = Split(bomb(100, most));
  EXPECT_FALSE(under.refused);
  EXPECT_EQ(under.fields.size(), static_cast<size_t>(most + 1));
  EXPECT_TRUE(Is(Split(bomb(100, most + 1)).refused, kErrTooLarge));
  SplitResult over = Split(bomb(100, 400));
  EXPECT_TRUE(Is(over.refused, kErrTooLarge));
  EXPECT_THAT(over.fields, IsEmpty());
  EXPECT_EQ(over.body, "body\n");
  EXPECT_EQ(over.refused.Message(), "front matter is larger than 65536 bytes once its aliases are expanded");

  const std::string plain = "---\ndescription: " + std::string(kMaxExpandedBytes, 'a') + "\n---\nbody";
  EXPECT_TRUE(Is(Split(plain).refused, kErrTooLarge));
  const std::string at_bound = "---\nd: " + std::string(kMaxExpandedBytes - 3, 'a') + "\n---\nbody";
  EXPECT_FALSE(Split(at_bound).refused);
  EXPECT_EQ(Split(at_bound).fields.at("d").size(), kMaxExpandedBytes - 3);

  std::string name;
  Fields fields;
  fields.Add("name", &name);
  for (const std::string& text : {bomb(100, 400), plain}) {
    Result<std::string> body = Decode(text, fields, false);
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(Is(body.error(), kErrTooLarge));
  }
}

// Only the keys a caller reads enter the map, nested ones included; the rest
// of the map is as the whole one.
TEST(SplitTest, OnlyTheKeysAskedFor) {
  const std::string text = "---\nname: n\nlist: &l [a, b]\nother: *l\nmeta:\n  description: d\n  x: y\n---\nb";
  SplitResult some = Split(text, {.keys = {"name", "description", "missing"}});
  EXPECT_THAT(some.fields, UnorderedElementsAre(Pair("name", "n"), Pair("description", "d")));
  EXPECT_EQ(some.body, "b");
  EXPECT_THAT(Split("---\nname: n\nx: y\n---\n", {.keys = {"x"}}).fields, UnorderedElementsAre(Pair("x", "y")));
}

// A caller that decoded the file itself turns "\r\n" into "\n" once: a "\r"
// before "\r\n" in the file stays, as one normalisation leaves it.
TEST(SplitTest, NormalizedTextIsNotNormalizedAgain) {
  const std::string once = "---\nname: x\n---\na\r\nb";
  EXPECT_EQ(Split(once, {.normalized = true}).body, "a\r\nb");
  EXPECT_EQ(Split(once).body, "a\nb");
  EXPECT_EQ(Split(once, {.normalized = true}).fields.at("name"), "x");
}

struct Preset {
  std::string name;
  std::string description;
  bool keep = true;
  std::optional<bool> read_only;
  int64_t rounds = 0;
  std::optional<std::vector<std::string>> tools;

  Fields Bind() {
    Fields f;
    f.Add("name", &name)
        .Add("description", &description)
        .Add("keep-coding-instructions", &keep)
        .Add("read-only", &read_only)
        .Add("rounds", &rounds)
        .Add("tools", &tools);
    return f;
  }
};

TEST(DecodeTest, DecodesDeclaredKeys) {
  Preset p;
  auto body = Decode(
      "---\nname: reviewer\nkeep-coding-instructions: false\nread-only: yes\nrounds: 7\ntools: [read, grep]\n"
      "---\nYou review.\n",
      p.Bind(), true);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, "You review.\n");
  EXPECT_EQ(p.name, "reviewer");
  EXPECT_FALSE(p.keep);
  EXPECT_EQ(p.read_only, true);
  EXPECT_EQ(p.rounds, 7);
  ASSERT_TRUE(p.tools.has_value());
  EXPECT_THAT(*p.tools, ElementsAre("read", "grep"));
}

TEST(DecodeTest, StrictRefusesUnknownKeys) {
  const std::string doc = "---\nname: x\ncolour: red\n---\nbody";
  Preset strict;
  auto err = Decode(doc, strict.Bind(), true);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), HasSubstr("colour"));
  Preset lax;
  auto ok = Decode(doc, lax.Bind(), false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "body");
  EXPECT_EQ(lax.name, "x");
}

TEST(DecodeTest, ErrorsAndNoFrontMatter) {
  Preset p;
  EXPECT_FALSE(Decode("---\nrounds: many\n---\n", p.Bind(), false).ok());
  EXPECT_FALSE(Decode("---\ntools: read\n---\n", p.Bind(), false).ok());
  EXPECT_FALSE(Decode("---\nname: [x\n---\n", p.Bind(), false).ok());
  EXPECT_FALSE(Decode("---\n- a\n---\n", p.Bind(), false).ok());
  EXPECT_FALSE(Decode(std::string("---\nname: a\0b\n---\n", 18), p.Bind(), false).ok());

  Preset untouched;
  auto body = Decode("no front matter\r\n", untouched.Bind(), true);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "no front matter\n");
  EXPECT_TRUE(untouched.keep);
  auto empty = Decode("---\n\n---\nafter", untouched.Bind(), true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "after");
  EXPECT_THAT(untouched.name, IsEmpty());
}

TEST(SplitTest, FastPathAgreesWithTheYamlReader) {
  const std::vector<std::string> texts = {
      "---\nid: mem-1\nrevision: 2\ncreated_at: 2026-03-01T10:00:00.5Z\nname: a-b\ndescription: \"\"\nmetadata:\n  type: "
      "user\n  scope: global\n---\n\nbody\n",
      "---\ntitle: \"a: b \\\"q\\\" \\u00e9 \\U0001F600 \\t\"\nName: x#y\nk: a:b\nk2: caf\xC3\xA9\n---\n",
      "---\nmeta:\n  name: inner\nname: outer\n---\n",
      "---\nname: first\nname: \"\"\n---\n",
      "---\nv: yes\nn: 12\nf: 1.5e3\nz: 0x1F\n---\n",
      // Shapes the fast path leaves to the YAML reader.
      "---\nempty:\nname: x\n---\n",
      "---\nname: 'single'\nlist: [a, b]\n---\n",
      "---\nname: x # comment\n---\n",
      "---\nname: ~\n---\n",
      "---\nname:  two spaces\n---\n",
      "---\nname: \"bad \\x41\"\n---\n",
      "---\nm:\n    deep: x\n---\n",
  };
  for (const std::string& t : texts) {
    SplitResult fast = Split(t);
    SplitResult slow = internal::SplitWithYamlReader(t);
    EXPECT_EQ(fast.fields, slow.fields) << t;
    EXPECT_EQ(fast.body, slow.body) << t;
  }
  EXPECT_EQ(Split(texts[1]).fields.at("title"), "a: b \"q\" \xC3\xA9 \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tw::frontmatter
