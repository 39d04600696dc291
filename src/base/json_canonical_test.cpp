#include "base/json_canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::json {
namespace {

// Each text read both ways: the same canonical text or the same refusal,
// and the spans taken exactly where the text's strings are escaped as ours.
TEST(JsonCanonicalSpans, AgreeWithTheFullReading) {
  struct Case {
    std::string text;
    bool spans;  // whether the canonical text is made from its spans
  };
  const std::string nul("\"a\0b\"", 5);
  std::string deep(100, '[');
  deep += std::string(100, ']');
  std::string too_deep(1001, '[');
  too_deep += std::string(1001, ']');
  const std::vector<Case> cases = {
      // Arguments as models send them: compact or spaced, in any order.
      {R"({"content":"line\nnext\t\"q\" \\ end","path":"a.txt"})", true},
      {R"({"path": "big.txt", "content": "abc\n\ndef"})", true},
      {" \n{ \"b\" : [ 1 , [2,3 ] , {\"z\":[],\"a\":{}} ] , \"a\":null }\t", true},
      {R"({"b":1,"a":2,"b":3})", true},
      {R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})", true},
      {R"({"é":1,"z":2,"B":3,"":4})", true},
      {R"([-0,1.50,1e+2,2E-3,0.0,-12.5e-7,true,false,null])", true},
      {R"("plain")", true},
      {" 12 ", true},
      {"[]", true},
      {"{}", true},
      {"[ ]", true},
      {"{ }", true},
      // Escapes the writer writes itself.
      {R"(["\u0000","\u001f","\u003c\u003e\u0026","\u2028\u2029","\b\f\n\r\t"])", true},
      {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F\"]", true},
      // Escapes it writes otherwise, and bytes it escapes.
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u001F"])", false},
      {R"(["\u0008"])", false},
      {R"(["\u00e9"])", false},
      {R"(["\ud83d\ude00"])", false},
      {R"(["\ud800"])", false},
      {R"(["\ufffd"])", false},
      {R"(["<", ">"])", false},
      {R"(["a&b"])", false},
      {"[\"\xE2\x80\xA8\"]", false},
      // Invalid UTF-8, which the writer turns into U+FFFD.
      {"[\"\xFF\"]", false},
      {"[\"\xC0\xAF\"]", false},
      {"[\"\xE2\x82\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"{\"k\":\"ok\",\"\xFE\":1}", false},
      // Names that need decoding to sort.
      {R"({"a\u0062":1,"ab":2})", false},
      {R"({"a\"":1})", false},
      // Deep texts.
      {deep, false},
      {too_deep, false},
      // Invalid texts.
      {"", false},
      {"  ", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {R"({1:2})", false},
      {R"("abc)", false},
      {R"("ab\)", false},
      {R"(["\u00")", false},
      {R"(["\x"])", false},
      {"tru", false},
      {"nul", false},
      {"[] []", false},
      {R"({"a":1}x)", false},
      {"01", false},
      {"[1.]", false},
      {"[-]", false},
      {"[1e]", false},
      {"[.5]", false},
      {"[+1]", false},
      {"\"\t\"", false},
      {nul, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> spans = internal::CanonicalFromSpans(c.text);
    EXPECT_EQ(spans.has_value(), c.spans);
    const Result<std::string> full = internal::CanonicalByReencoding(c.text, CanonicalNumbers::kAsWritten);
    const Result<std::string> got = Canonical(c.text);
    ASSERT_EQ(got.ok(), full.ok());
    if (!full.ok()) {
      EXPECT_EQ(got.error().Message(), full.error().Message());
      EXPECT_FALSE(spans);
      continue;
    }
    EXPECT_EQ(*got, *full);
    if (spans) {
      EXPECT_EQ(*spans, *full);
    }
  }
}

// A long string is scanned many bytes at a time: a byte that must stop the
// scan is seen at every place of a run, and the text comes out whole.
TEST(JsonCanonicalSpans, LongStringsWithSpecialBytesAtEveryOffset) {
  const std::vector<std::string> injected = {"\\n", "\\\"", "\\u003c", "<", "\\/", "\xC3\xA9", "\xFF", "\x01", "\""};
  for (const std::string& inject : injected) {
    for (size_t at = 0; at < 40; ++at) {
      std::string body(at, 'x');
      body += inject;
      body += std::string(70 - at, 'y');
      const std::string text = "{\"path\": \"p\", \"content\": \"" + body + "\"}";
      SCOPED_TRACE(testing::Message() << inject << " at " << at);
      const Result<std::string> full = internal::CanonicalByReencoding(text, CanonicalNumbers::kAsWritten);
      const Result<std::string> got = Canonical(text);
      ASSERT_EQ(got.ok(), full.ok());
      if (full.ok()) {
        EXPECT_EQ(*got, *full);
      }
    }
  }
  // Megabytes of lines, as a large file write's arguments.
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "abcdefghij" + std::to_string(i) + " <tag> \xE2\x82\xAC\\n";
  const std::string text = "{\"path\": \"big.txt\", \"content\": \"" + content + "\"}";
  const Result<std::string> full = internal::CanonicalByReencoding(text, CanonicalNumbers::kAsWritten);
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(internal::CanonicalFromSpans(text));  // raw < and >
  std::string escaped = text;
  for (size_t p; (p = escaped.find('<')) != std::string::npos;) escaped.replace(p, 1, "\\u003c");
  for (size_t p; (p = escaped.find('>')) != std::string::npos;) escaped.replace(p, 1, "\\u003e");
  const std::optional<std::string> spans = internal::CanonicalFromSpans(escaped);
  ASSERT_TRUE(spans);
  EXPECT_EQ(*spans, *full);
}

}  // namespace
}  // namespace tw::json
