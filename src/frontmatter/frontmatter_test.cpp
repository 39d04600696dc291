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

// Aliases resolve to the anchored mapping itself: a mapping that contains
// itself, or one reached along many paths, is read once.
TEST(SplitTest, SelfReferentialAndRepeatedAliasesEnd) {
  SplitResult r = Split("---\na: &x\n  b: *x\n  c: d\n---\nbody");
  EXPECT_THAT(r.fields, UnorderedElementsAre(Pair("c", "d")));
  EXPECT_EQ(r.body, "body");
  EXPECT_THAT(Split("--- \n&r\nname: n\nself: *r\n---\n").fields, UnorderedElementsAre(Pair("name", "n")));

  std::string front = "---\nl0: &l0 {k: v}\n";
  for (int i = 1; i < 40; ++i) {
    front += Sprintf("l%d: &l%d {a: *l%d, b: *l%d}\n", i, i, i - 1, i - 1);
  }
  EXPECT_THAT(Split(front + "---\n").fields, UnorderedElementsAre(Pair("k", "v")));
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
