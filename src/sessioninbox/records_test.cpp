/*
 * Checks the rules that the inbox's stored records keep, without opening a store: which names and
 * keys are accepted, how previews are cut, when a manifest is refused, how it survives a trip
 * through JSON and when receipts are dropped. The larger tests run a table of cases through one
 * function and print the input or name of a case that fails. The validation cases start from
 * emptyManifest plus one item made by Item, so an error can come only from the edit that the case
 * makes.
 */
#include "sessioninbox/records.h"

#include <string>

#include "base/time.h"
#include "gtest/gtest.h"

namespace tw::sessioninbox {
namespace {

// Sixty-four lowercase hex letters have the shape of a SHA-256 digest, which is what validation
// looks at; no body needs to match it.
const std::string kHash(64, 'a');

// Dereferences the parse result unchecked, so pass it only literals that are valid RFC 3339 times.
WallTime At(std::string_view text) {
  return *ParseRFC3339(text);
}

// Builds an item that strict validation accepts, as the unedited "ok" case shows. The checksum,
// size and times keep their defaults, so an empty checksum counts as valid.
InboxItemMeta Item(std::string id) {
  InboxItemMeta it;
  it.id = id;
  it.blob_name = id;
  it.intent = "followup";
  it.state = "queued";
  return it;
}

TEST(InboxRecordsTest, StemsAndKeys) {
  const std::string uuid = *newRandomID();
  // 200 characters pass and 201 fail. Of the names made of dots, "." and ".." are refused while
  // "..." passes. The pair of ids joined by a dot is the form updateItem gives a replaced body.
  // The last text states its length, because the literal alone would end at the NUL and test a
  // plain "a".
  struct Case {
    std::string text;
    bool stem;
  } stems[] = {
      {std::string(200, 'x'), true},
      {std::string(201, 'x'), false},
      {" a", false},
      {"a ", false},
      {"a/b", false},
      {"a\\b", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a.b", true},
      {"", false},
      {uuid + "." + *newRandomID(), true},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : stems) EXPECT_EQ(validBlobStem(c.text), c.stem) << c.text;
  // Keys are looser than blob stems: they may hold 1024 characters, slashes and inner blanks,
  // since they are map keys in the manifest and not file names. Outer blanks are still refused.
  EXPECT_TRUE(validIdempotencyKey(std::string(1024, 'k')));
  EXPECT_FALSE(validIdempotencyKey(std::string(1025, 'k')));
  EXPECT_FALSE(validIdempotencyKey("k "));
  EXPECT_FALSE(validIdempotencyKey(""));
  EXPECT_TRUE(validIdempotencyKey("a/b c"));
}

TEST(InboxRecordsTest, RandomIdsAreVersion4Uuids) {
  for (int i = 0; i < 50; ++i) {
    auto id = newRandomID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 36u);
    // In the 8-4-4-4-12 layout, position 14 opens the third group and holds the version. Position
    // 19 opens the fourth and holds the variant, whose leading bits 10 leave 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ((*id)[dash], '-');
    EXPECT_TRUE(validBlobStem(*id));
  }
  EXPECT_NE(*newRandomID(), *newRandomID());
}

TEST(InboxRecordsTest, PreviewText) {
  // The limit counts characters, not bytes: four two-byte letters with limit 2 keep two letters. A
  // limit of 0 cuts nothing. A cut that ends on a blank, as in "ab cdef" at 3, yields "ab" with no
  // ellipsis. The literal with the invalid byte is split in two because "\xffb" would be read as
  // one long escape.
  struct Case {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"a\n\n  b", 120, "a b"},
      {"abcdef", 3, "abc\u2026"},
      {"abc", 3, "abc"},
      {"ab cdef", 3, "ab"},
      {"   ", 120, ""},
      {"  x\ty  ", 0, "x y"},
      {"a\xff"
       "b",
       120, "ab"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {"a\u00a0\u00a0b", 120, "a\u00a0\u00a0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviewText(c.text, c.limit), c.want) << c.text;
}

TEST(InboxRecordsTest, ValidationRules) {
  // Lenient validation accepts unknown states and keys whose item is missing, yet still refuses a
  // malformed checksum. A receipt may name an item that is gone and carry any disposition, but its
  // hash must be well formed.
  struct Case {
    std::string name;
    std::function<void(manifest&)> edit;
    bool lenient;
    std::string want;
  } cases[] = {
      {"ok", [](manifest&) {}, false, ""},
      {"revision", [](manifest& m) { m.revision = -1; }, false, "invalid manifest version or revision"},
      {"no blob", [](manifest& m) { m.items[0].blob_name.clear(); }, false, "invalid inbox item path"},
      {"bad id", [](manifest& m) { m.items[0].id = "a/b"; }, false, "invalid inbox item path"},
      {"dup", [](manifest& m) { m.items.push_back(Item("a")); }, false, "duplicate inbox item id"},
      {"size", [](manifest& m) { m.items[0].byte_size = -1; }, false, "negative inbox item size"},
      {"state", [](manifest& m) { m.items[0].state = "Queued"; }, false, "invalid inbox item intent or state"},
      {"state lenient", [](manifest& m) { m.items[0].state = "later"; }, true, ""},
      {"intent", [](manifest& m) { m.items[0].intent = "steering"; }, false, "invalid inbox item intent or state"},
      {"upper checksum", [](manifest& m) { m.items[0].checksum = std::string(64, 'A'); }, true,
       "invalid inbox item checksum"},
      {"key", [](manifest& m) { m.idempotency["k "] = "a"; }, false, "invalid idempotency key"},
      {"missing item",
       [](manifest& m) {
         m.idempotency["k"] = "gone";
         // With a valid hash in place, the missing item is the one thing wrong, so the expected
         // message does not depend on which check runs first.
         m.idempotency_hashes["k"] = kHash;
       },
       false, "idempotency key references missing item"},
      {"missing item lenient", [](manifest& m) { m.idempotency["k"] = "gone"; }, true, ""},
      {"hash", [](manifest& m) { m.idempotency["k"] = "a"; }, false, "invalid idempotency request hash"},
      {"receipt", [](manifest& m) { m.receipts["k"] = {"a", "nothash", "deleted", {}}; }, false,
       "invalid idempotency receipt"},
      {"receipt ok", [](manifest& m) { m.receipts["k"] = {"gone", kHash, "anything", {}}; }, false, ""},
  };
  for (const auto& c : cases) {
    manifest m = emptyManifest("run", At("2026-01-01T00:00:00Z"));
    m.items.push_back(Item("a"));
    c.edit(m);
    EXPECT_EQ(validateManifest(&m, c.lenient).Message(), c.want) << c.name;
  }
  EXPECT_EQ(validateManifest(nullptr, false).Message(), "nil manifest");
}

TEST(InboxRecordsTest, DecodeSchemasAndNullItems) {
  auto old = decodeManifest(R"({"schemaVersion":2,"revision":1,"items":[]})");
  EXPECT_TRUE(Is(old.error(), kErrUnsupportedSchema));
  EXPECT_EQ(old.error().Message(), "unsupported inbox schema");
  // A newer schema is decoded leniently: the unknown intent, state and field do not stop it. The
  // store relies on this to show such an inbox read-only.
  auto newer = decodeManifest(
      R"({"schemaVersion":5,"revision":7,"items":[{"id":"x","blobName":"x","intent":"later","state":"parked"}],)"
      R"("future":true})");
  ASSERT_TRUE(newer.ok()) << newer.error().Message();
  EXPECT_EQ(newer->items[0].state, "parked");
  auto nulls = decodeManifest(R"({"schemaVersion":3,"revision":1,"items":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->items.empty());
  EXPECT_TRUE(nulls->updated_at.IsZero());
  EXPECT_FALSE(decodeManifest("{").ok());
  // The item has no blobName, so the text parses as JSON but decodeManifest still refuses it:
  // decoding includes validation.
  EXPECT_EQ(decodeManifest(R"({"schemaVersion":3,"items":[{"id":"x","intent":"followup","state":"queued"}]})")
                .error()
                .Message(),
            "invalid inbox item path");
}

TEST(InboxRecordsTest, ManifestRoundTripsAndKeepsItsKeyOrder) {
  manifest m = emptyManifest("run-1", At("2026-03-04T05:06:07.5Z"));
  m.revision = 2;
  InboxItemMeta it = Item("a");
  it.checksum = kHash;
  it.created_at.value = At("2026-03-04T05:06:07.123456789Z");
  it.refs.push_back({"file", "x.go", "", 3, "abc"});
  m.items.push_back(it);
  m.idempotency["k"] = "a";
  m.idempotency_hashes["k"] = kHash;
  auto text = json::MarshalIndent(m, "", "  ");
  ASSERT_TRUE(text.ok());
  // Offset 4 is what the brace, the newline and two blanks of indentation take up, so this proves
  // that schemaVersion is the first key.
  EXPECT_EQ(text->find("\"schemaVersion\": 3"), 4u);
  EXPECT_LT(text->find("\"revision\""), text->find("\"runId\""));
  EXPECT_NE(text->find("\"createdAt\": \"2026-03-04T05:06:07.123456789Z\""), std::string::npos);
  // The item's update time was never set and is written as year one, whereas a recoveredCount of
  // zero is left out.
  EXPECT_NE(text->find("\"updatedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(text->find("recoveredCount"), std::string::npos);
  auto back = decodeManifest(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, m);

  PromptEnvelope env;
  env.display_text = "d";
  // The bytes 00 and FF are not valid text, so the content has to travel as base64, "AP8=". The
  // explicit length 2 is needed because the literal starts with a NUL.
  env.refs.push_back({.kind = "file", .content = {std::string("\x00\xff", 2)}});
  auto body = json::Marshal(env);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"displayText":"d","rawText":"","submitText":"","refs":[{"kind":"file","content":"AP8="}]})");
  auto env_back = json::Unmarshal<PromptEnvelope>(*body);
  ASSERT_TRUE(env_back.ok());
  EXPECT_EQ(*env_back, env);
}

TEST(InboxRecordsTest, ReceiptsArePrunedByAgeAndCount) {
  const WallTime now = At("2026-06-01T00:00:00Z");
  manifest m = emptyManifest("", now);
  // rememberReceipt takes the request hash for a key from this map, so the entry has to exist
  // before the call.
  m.idempotency_hashes["k0"] = kHash;
  // A receipt exactly as old as the retention period stays and one a nanosecond older goes, as
  // does one without a time. The blank key makes no receipt, which leaves "edge" and "k0".
  m.receipts["edge"] = {"i", kHash, "deleted", {now - kReceiptRetention}};
  m.receipts["old"] = {"i", kHash, "deleted", {now - kReceiptRetention - std::chrono::nanoseconds(1)}};
  m.receipts["zero"] = {"i", kHash, "deleted", {}};
  m.rememberReceipt({"k0", "  "}, "item", "acknowledged", now);
  EXPECT_EQ(m.receipts.size(), 2u);
  EXPECT_TRUE(m.receipts.count("edge"));
  EXPECT_EQ(m.receipts["k0"].request_hash, kHash);
  EXPECT_EQ(m.receipts["k0"].disposition, "acknowledged");

  // Once the time reaches now plus one second, "edge" is too old. That leaves k0 and r0 to r512,
  // 514 receipts for 512 places, so the two oldest, k0 and r0, have to go.
  for (int i = 0; i < 513; ++i) {
    m.rememberReceipt({"r" + std::to_string(i)}, "item", "deleted", now + std::chrono::seconds(i));
  }
  EXPECT_EQ(m.receipts.size(), 512u);
  EXPECT_FALSE(m.receipts.count("edge"));
  EXPECT_FALSE(m.receipts.count("k0"));
  EXPECT_TRUE(m.receipts.count("r1"));
}

}  // namespace
}  // namespace tw::sessioninbox
