/*
 * Checks masking at two levels: JSON text, through JSON, JSONStrings and the two detection
 * functions, and C++ values, through Project. The fixture remembers two values, one a word and one
 * all digits, and gives each test a mask taken from them. Remembered values live outside the
 * fixture, so a test that needs others resets or adds to them and then takes a new Masker(). The
 * records declared between the tests lead the walk through declared fields, hooks, boxes and a
 * long pointer chain.
 */
#include "secrets/structured.h"

#include <gtest/gtest.h>

#include "base/boxed.h"
#include "base/json.h"

namespace tw::secrets {
namespace {

class StructuredTest : public ::testing::Test {
 protected:
  // Order matters: the reset drops values left from before, and the mask is taken last so that it
  // covers both values. The all-digit one lets tests tell number masking from string masking.
  void SetUp() override {
    ResetForTesting();
    RememberValues({{"k", "supersecret1"}, {"n", "73219"}});
    mask_ = Masker();
  }
  void TearDown() override { ResetForTesting(); }
  Mask mask_;
};

TEST_F(StructuredTest, JSONMasksScalarsAndStaysValid) {
  struct Case {
    std::string doc;
    std::string json;
    std::string strings;
  };
  const std::vector<Case> cases = {
      {R"({"token":"supersecret1"})", R"({"token":"[secret:k]"})", R"({"token":"[secret:k]"})"},
      {R"({"supersecret1": 1})", R"({"[secret:k]": 1})", R"({"supersecret1": 1})"},
      {R"({"a" : 73219})", R"({"a" : "[secret:n]"})", R"({"a" : 73219})"},
      {R"(["x supers\u0065cret1 y"])", R"(["x [secret:k] y"])", R"(["x [secret:k] y"])"},
      {R"({"k":"a\u00e9\n"})", R"({"k":"a\u00e9\n"})", R"({"k":"a\u00e9\n"})"},
      {R"({"args":"{\"supersecret1\":\"supersecret1\",\"n\":73219}"})",
       // JSON treats the string as text; JSONStrings masks the embedded
       // document as JSON, names and numbers included.
       R"({"args":"{\"[secret:k]\":\"[secret:k]\",\"n\":[secret:n]}"})",
       R"({"args":"{\"[secret:k]\":\"[secret:k]\",\"n\":\"[secret:n]\"}"})"},
      {"not json supersecret1", "not json [secret:k]", "not json [secret:k]"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSON(mask_, c.doc), c.json) << c.doc;
    EXPECT_EQ(JSONStrings(mask_, c.doc), c.strings) << c.doc;
    if (json::Valid(c.doc)) {
      EXPECT_TRUE(json::Valid(JSON(mask_, c.doc)));
      EXPECT_TRUE(json::Valid(JSONStrings(mask_, c.doc)));
    }
  }
  EXPECT_EQ(JSON(Mask(), R"({"token":"supersecret1"})"), R"({"token":"supersecret1"})");
}

TEST_F(StructuredTest, EverySpellingOfTheProjectWriterIsMasked) {
  // Drops the fixture's values, so the placeholders counted below can come from this one value
  // alone.
  ResetForTesting();
  // Mixes bytes that need escaping or have several spellings: HTML and control characters, a
  // quote, a backslash, U+2028 and a lone ff, which is not valid UTF-8.
  const std::string value = "p<a>s&s\b\f\"\\\t\x01\xe2\x80\xa8w\xff";
  RememberValues({{"k", value}});
  const Mask mask = Masker();
  for (bool html : {true, false}) {
    for (bool indented : {false, true}) {
      json::WriteOptions opts;
      opts.escape_html = html;
      opts.indented = indented;
      opts.indent = "  ";
      json::Writer w(opts);
      w.BeginObject()
          .Key(value)
          .String("x " + value + " y")
          .Key("list")
          .BeginArray()
          .String(value)
          .EndArray()
          .EndObject();
      const std::string doc = w.Take();
      ASSERT_TRUE(json::Valid(doc)) << doc;
      // Plain text masking without JSON parsing: it works only if the mask itself knows the
      // escaped spellings written under these options.
      const std::string masked = mask.String(doc);
      EXPECT_EQ(masked.find("p<a>"), std::string::npos) << masked;
      EXPECT_EQ(masked.find("p\\u003ca"), std::string::npos) << masked;
      size_t count = 0;
      for (size_t p = masked.find("[secret:k]"); p != std::string::npos; p = masked.find("[secret:k]", p + 1)) ++count;
      // The member name, the string with x and y around the value, and the list element.
      EXPECT_EQ(count, 3u) << masked;
      EXPECT_EQ(JSON(mask, doc), masked);
    }
  }
}

TEST_F(StructuredTest, UntouchedTokensKeepTheirEscapes) {
  const std::string doc = R"({"a":"\u0041\/b","b":"supersecret1"})";
  EXPECT_EQ(JSON(mask_, doc), R"({"a":"\u0041\/b","b":"[secret:k]"})");
}

// Only a document in which no token, nor JSON held in one, can decode to a
// secret is passed over: the escapes that decode to line ends, quotes and
// HTML characters hide none, an escape of a secret's own byte at any depth
// does, and so does any escape while a secret holds such a byte itself.
TEST_F(StructuredTest, OnlyDocumentsThatCannotHoldASecretArePassedOver) {
  struct Case {
    std::string doc;
    bool may_change;
    bool changes;
  };
  // may_change may be true while nothing changes, as for x\/y: the test may be too cautious. The
  // reverse pair would mean a secret passed over, so no row has it.
  const std::vector<Case> plain = {
      {R"({"a":"line\nnext\t\"quoted\" \u003cb\u003e \\ \u00e9"})", false, false},
      {R"({"a":"{\"b\":\"x\\ny\"}"})", false, false},
      {R"({"a":"supers\u0065cret1"})", true, true},
      {R"({"a":"{\"b\":\"supers\\u0065cret1\"}"})", true, true},
      {R"({"a":"x\/y"})", true, false},
      {R"({"a":"\u00"})", true, false},
      {R"({"a":"supersecret1\n"})", true, true},
  };
  for (const Case& c : plain) {
    EXPECT_EQ(MayChangeJSON(mask_, c.doc), c.may_change) << c.doc;
    EXPECT_EQ(JSONStrings(mask_, c.doc) != c.doc, c.changes) << c.doc;
  }
  EXPECT_FALSE(MayChangeJSON(Mask(), R"({"a":"supersecret1"})"));

  RememberValues({{"q", "pass\"word99"}});
  const Mask quoted = Masker();
  EXPECT_FALSE(MayChangeJSON(quoted, R"({"a":"no escapes"})"));
  EXPECT_TRUE(MayChangeJSON(quoted, R"({"a":"a line\n"})"));
  // Two layers of escaping: the outer string turns \\\" into \", and the embedded document turns
  // that into the bare quote of the secret.
  const std::string nested = R"({"args":"{\"p\":\"pass\\\"word99\"}"})";
  EXPECT_TRUE(MayChangeJSON(quoted, nested));
  EXPECT_EQ(JSONStrings(quoted, nested), R"({"args":"{\"p\":\"[secret:q]\"}"})");
}

TEST_F(StructuredTest, PlaceholderDetection) {
  EXPECT_TRUE(ContainsPlaceholderJSON(R"({"a":"[secret:k]"})"));
  EXPECT_TRUE(ContainsPlaceholderJSON(R"({"a":"\u005bsecret:k]"})"));
  EXPECT_TRUE(ContainsPlaceholderJSON("not json [secret:k]"));
  EXPECT_FALSE(ContainsPlaceholderJSON(R"({"a":"\u005bsecret:k]")"));  // invalid, no literal marker
  EXPECT_FALSE(ContainsPlaceholderJSON(R"({"a":"secret:k"})"));
  EXPECT_FALSE(ContainsPlaceholderJSON(R"({"a":"line\n\"[\" secret:k\\u005b"})"));
}

struct Inner {
  std::string text;
  std::vector<uint8_t> bytes;
};
TW_JSON_FIELDS(Inner, TW_JSON_FIELD(text, "text"), TW_JSON_FIELD(bytes, "bytes"));

struct Outer {
  std::string name;
  int count = 0;
  Error err;
  json::RawMessage raw;
  std::shared_ptr<const Inner> shared;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::map<std::string, std::string> by_name;
  std::string hidden;  // not declared: a private-in-spirit member the walk never visits
};
// err is not listed either, so the walk over an Outer does not reach it; Hooked covers error
// members.
TW_JSON_FIELDS(Outer, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(count, "count"), TW_JSON_FIELD(raw, "raw"),
               TW_JSON_FIELD(shared, "shared"), TW_JSON_FIELD(maybe, "maybe"), TW_JSON_FIELD(list, "list"),
               TW_JSON_FIELD(by_name, "byName"));

// A record walked through a hook rather than its JSON declaration.
struct Hooked {
  std::string a;
  Error err;
};
// Must stand in the namespace of Hooked to be found. depth is passed on as it came, because
// Members adds the step down itself.
void ProjectFields(Projector& p, Hooked& h, int depth) {
  p.Members(depth, h.a, h.err);
}

const Error kErrBase = Error::Sentinel("base failure");

TEST_F(StructuredTest, ProjectMasksACopyOfEveryReachableText) {
  Outer in;
  in.name = "n supersecret1";
  // Equal to the remembered digits, yet it stays: an int member carries no text for the walk. The
  // same number inside raw would be masked, since raw goes through JSON.
  in.count = 73219;
  in.raw = json::RawMessage(R"({"supersecret1":"supersecret1"})");
  auto inner = std::make_shared<Inner>();
  inner->text = "supersecret1";
  inner->bytes = {'s', 'u', 'p', 'e', 'r', 's', 'e', 'c', 'r', 'e', 't', '1'};
  in.shared = inner;
  in.maybe = "supersecret1";
  in.list = {"a", "supersecret1"};
  in.by_name = {{"supersecret1", "supersecret1"}};
  in.hidden = "supersecret1";

  const Outer out = Project(in);
  EXPECT_EQ(out.name, "n [secret:k]");
  EXPECT_EQ(out.count, 73219);
  EXPECT_EQ(out.raw.str(), R"({"[secret:k]":"[secret:k]"})");
  ASSERT_NE(out.shared, nullptr);
  EXPECT_NE(out.shared.get(), in.shared.get());
  EXPECT_EQ(out.shared->text, "[secret:k]");
  EXPECT_EQ(out.shared->bytes, inner->bytes);  // byte lists are not masked
  EXPECT_EQ(*out.maybe, "[secret:k]");
  EXPECT_EQ(out.list, (std::vector<std::string>{"a", "[secret:k]"}));
  EXPECT_EQ(out.by_name, (std::map<std::string, std::string>{{"[secret:k]", "[secret:k]"}}));
  EXPECT_EQ(out.hidden, "supersecret1");
  // The input is unchanged.
  EXPECT_EQ(in.name, "n supersecret1");
  EXPECT_EQ(inner->text, "supersecret1");

  Hooked h{"supersecret1", Errorf("call failed with supersecret1: %w", kErrBase)};
  const Hooked hp = Project(h);
  EXPECT_EQ(hp.a, "[secret:k]");
  EXPECT_EQ(hp.err.Message(), "call failed with [secret:k]: base failure");
  EXPECT_TRUE(Is(hp.err, kErrBase));
  ASSERT_EQ(hp.err.Causes().size(), 1u);
  // The only cause is the original error, message unmasked, which is how Is above still finds
  // kErrBase.
  EXPECT_TRUE(hp.err.Causes()[0].SameAs(h.err));

  Hooked clean{"nothing", Error::New("plain")};
  EXPECT_TRUE(Project(clean).err.SameAs(clean.err));
}

// Boxed members are walked like optional ones, through the JSON declaration
// and through a hook alike.
struct BoxedHolder {
  Boxed<Inner> inner;
  Boxed<Inner> absent;
  std::vector<Boxed<std::string>> notes;
};
TW_JSON_FIELDS(BoxedHolder, TW_JSON_FIELD(inner, "inner"), TW_JSON_FIELD(absent, "absent"),
               TW_JSON_FIELD(notes, "notes"));
struct BoxedHooked {
  Boxed<Inner> inner;
};
void ProjectFields(Projector& p, BoxedHooked& h, int depth) {
  p.Members(depth, h.inner);
}

TEST_F(StructuredTest, ProjectMasksInsideBoxedMembers) {
  BoxedHolder in;
  in.inner = Inner{"token supersecret1", {}};
  // Digits held as a string are text and get masked; the empty box must keep its place in the
  // list.
  in.notes = {Boxed<std::string>(std::string("73219")), Boxed<std::string>()};
  const BoxedHolder out = Project(in);
  ASSERT_TRUE(out.inner);
  EXPECT_EQ(out.inner->text, "token [secret:k]");
  EXPECT_FALSE(out.absent);
  ASSERT_EQ(out.notes.size(), 2u);
  EXPECT_EQ(*out.notes[0], "[secret:n]");
  EXPECT_FALSE(out.notes[1]);
  // The input keeps its own value.
  EXPECT_EQ(in.inner->text, "token supersecret1");
  EXPECT_EQ(*in.notes[0], "73219");

  BoxedHooked h;
  h.inner = Inner{"supersecret1", {}};
  EXPECT_EQ(Project(h).inner->text, "[secret:k]");
  EXPECT_EQ(h.inner->text, "supersecret1");
}

struct Node {
  std::string text;
  std::shared_ptr<Node> next;
};
// Each link costs two levels: next is one step below its node, and the node it points to one below
// that.
void ProjectFields(Projector& p, Node& n, int depth) {
  p.Members(depth, n.text, n.next);
}

TEST_F(StructuredTest, DeepChainsAreCut) {
  auto head = std::make_shared<Node>();
  Node* cur = head.get();
  for (int i = 1; i < 200; ++i) {
    cur->text = "supersecret1";
    cur->next = std::make_shared<Node>();
    cur = cur->next.get();
  }
  const Node out = Project(*head);
  // Node k sits at depth 2k, its members at 2k+1: the members of node 64
  // are the first values deeper than 128 and become zero values.
  int nodes = 0;
  // Node 63 is at depth 126, so its text at 127 is masked and its next leads to node 64 at 128,
  // still within the limit. Node 64's own members would be at 129: text turns empty and next null,
  // which ends the chain at 65 nodes.
  for (const Node* n = &out; n != nullptr; n = n->next.get()) {
    EXPECT_EQ(n->text, nodes < 64 ? "[secret:k]" : "") << nodes;
    ++nodes;
  }
  EXPECT_EQ(nodes, 65);
}

TEST_F(StructuredTest, NoMaskReturnsTheValue) {
  ResetForTesting();
  Outer in;
  in.name = "supersecret1";
  in.shared = std::make_shared<Inner>();
  const Outer out = Project(in);
  EXPECT_EQ(out.name, "supersecret1");
  // Without a mask the value is returned before any walk. With one, out.shared would get a fresh
  // Inner even if no text in it changed.
  EXPECT_EQ(out.shared.get(), in.shared.get());
}

}  // namespace
}  // namespace tw::secrets
