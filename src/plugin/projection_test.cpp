/*
 * Runs whole tool results through parseToolResultProjection and compares the text, the images and
 * the error messages. The first test covers the textual forms of blocks and how structured content
 * joins them, the second the base64 check, the third failures, size limits and app mode. Most
 * expected texts are exact, so a change of wording or separators in the projection shows up here.
 */
#include "plugin/projection.h"

#include <gtest/gtest.h>

namespace tw::plugin {
namespace {

// An accepted image payload shared by several cases. The projection tests its base64 form and its
// length, not the picture inside.
constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

TEST(ProjectionTest, TextsImagesAndMarkers) {
  // Inline pieces join without a separator while blocks are set off by newlines, as the
  // "HelloWorld" and resource link cases show. Where the text is { "b": 1, "a": 2.50 }, the
  // structured content differs from it just in order and blanks, so it is not repeated.
  struct Case {
    std::string raw;
    std::string text;
    size_t images;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"Hello"},{"type":"text","text":"World"}]})", "HelloWorld", 0},
      {R"({"content":[{"type":"text","text":"A"},{"type":"image","mimeType":" IMAGE/PNG ","data":")" +
           std::string(kPNG) + R"("}]})",
       "A[image: image/png]", 1},
      {R"({"content":[{"type":"image","mimeType":"image/svg+xml","data":"AAAA"}]})",
       "[image omitted: unsupported type image/svg+xml]", 0},
      {R"({"content":[{"type":"image","data":"@@@@"}]})", "[image omitted: invalid base64]", 0},
      {R"({"content":[{"type":"text","text":"A"},{"type":"resource_link","uri":"file:///x","name":"x"},{"type":"text","text":"B"}]})",
       "A\n[MCP resource link] {\"uri\":\"file:///x\",\"name\":\"x\"}\nB", 0},
      {R"({"content":[{"type":"video"},{"text":"x"}]})",
       "[unsupported MCP content block] {\"type\":\"video\"}\n[unsupported MCP content block] {\"type\":\"missing\"}",
       0},
      {R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"AAAA"}]})",
       "[MCP audio] {\"mimeType\":\"audio/wav\",\"encodedBytes\":4,\"decodedBytes\":3,\"data\":\"omitted: no audio "
       "provider channel\"}",
       0},
      {R"({"structuredContent":{"b":1,"a":2.50}})", R"({"a":2.50,"b":1})", 0},
      {R"({"content":[{"type":"text","text":"{ \"b\": 1, \"a\": 2.50 }"}],"structuredContent":{"a":2.50,"b":1}})",
       R"({ "b": 1, "a": 2.50 })", 0},
      {R"({"content":[{"type":"text","text":"done"}],"structuredContent":{"a":1}})",
       "done\n[MCP structured content]\n{\n  \"a\": 1\n}", 0},
  };
  for (const Case& c : cases) {
    toolResultProjected p = parseToolResultProjection(c.raw, true);
    EXPECT_FALSE(p.err) << c.raw << ": " << p.err.Message();
    EXPECT_EQ(p.text, c.text) << c.raw;
    EXPECT_EQ(p.images.size(), c.images) << c.raw;
  }
  // The escaped newline after 40 characters sends the data down the stripping path; the URL must
  // hold the payload joined up again.
  toolResultProjected img =
      parseToolResultProjection(R"({"content":[{"type":"image","data":")" + std::string(kPNG).substr(0, 40) + "\\n" +
                                    std::string(kPNG).substr(40) + R"("}]})",
                                true);
  ASSERT_EQ(img.images.size(), 1u);
  EXPECT_EQ(img.images[0], "data:image/png;base64," + std::string(kPNG));

  // No mimeType is given, so the images count as PNG. The first five fill the limit and the sixth
  // leaves just its marker.
  std::string six = R"({"content":[)";
  for (int i = 0; i < 6; ++i)
    six += std::string(i ? "," : "") + R"({"type":"image","data":")" + std::string(kPNG) + "\"}";
  toolResultProjected p6 = parseToolResultProjection(six + "]}", true);
  EXPECT_EQ(p6.images.size(), 5u);
  EXPECT_TRUE(p6.text.ends_with("[image omitted: per-result image limit reached]"));
}

// The image data check, in the long runs that are checked in blocks and in
// the short tail after them.
TEST(ProjectionTest, ImageBase64Forms) {
  const std::string run(128, 'A');  // two whole blocks
  const std::string valid = "[image: image/png]", invalid = "[image omitted: invalid base64]";
  // The bad inputs of 132 characters have a length divisible by four, so the character check is
  // what refuses them: the '@' at index 70 lies in the second block of 64, and in "A===" one '='
  // is left over once two count as padding. The last case is four bytes above the limit and
  // otherwise well formed, so size alone refuses it.
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {
      {run, valid},
      {run + "AAA=", valid},
      {run + "AA==", valid},
      {run + "+/09", valid},
      {run + "A===", invalid},
      {run + "AA=A", invalid},
      {"==" + run + "AA", invalid},
      {run.substr(0, 70) + "@" + run.substr(0, 57) + "AAAA", invalid},  // in the second block
      {run + "A@AA", invalid},                                          // in the tail
      {run + "AAA", invalid},                                           // not a multiple of four
      {run.substr(0, 60) + " \\t" + run.substr(0, 68), valid},          // blanks (a JSON-escaped tab) are dropped
      {"  ", "[image omitted: no data]"},
      {std::string(4194304 + 4, 'A'), "[image omitted: 4194308 bytes exceeds the 4194304-byte limit]"},
  };
  for (const Case& c : cases) {
    toolResultProjected p =
        parseToolResultProjection(R"({"content":[{"type":"image","data":")" + c.data + R"("}]})", true);
    EXPECT_EQ(p.text, c.text) << c.data.substr(0, 200);
    EXPECT_EQ(p.images.size(), c.text == valid ? 1u : 0u) << c.data.substr(0, 200);
  }
}

TEST(ProjectionTest, ErrorsLimitsAndAppMode) {
  toolResultProjected err = parseToolResultProjection(R"({"isError":true})", true);
  EXPECT_EQ(err.err.Message(), "plugin tool reported error: ");
  EXPECT_EQ(parseToolResultProjection(R"({"content":{}})", true).err.Message().rfind("decode tool result: ", 0), 0u);
  EXPECT_EQ(parseToolResultProjection(R"({"content":[{"type":"text","text":1}]})", true)
                .err.Message()
                .rfind("decode tool result text content: ", 0),
            0u);
  // The header and newline come out of the 32768 bytes, so the text is clipped to what they leave.
  toolResultProjected big = parseToolResultProjection(
      R"({"content":[{"type":"resource","resource":{"uri":"u","text":")" + std::string(100000, 'x') + R"("}}]})", true);
  EXPECT_LE(big.text.size(), 32768u);
  EXPECT_NE(big.text.find("\n[MCP projection truncated: "), std::string::npos);
  // 39998 letters and two quotes make 40000 raw bytes, the length the omission note reports.
  toolResultProjected sc = parseToolResultProjection(
      R"({"content":[{"type":"text","text":"t"}],"structuredContent":")" + std::string(40000 - 2, 'y') + "\"}", true);
  EXPECT_EQ(sc.text,
            "t\n[MCP structured content omitted: 40000 bytes exceed the 32768-byte per-item projection limit]");
  // Both wrongly typed members sit in blocks that app mode skips, so no error arises.
  toolResultProjected app = parseToolResultProjection(
      R"({"content":[{"type":"text","text":"T"},{"type":"audio","data":1},{"type":"resource_link","uri":5}]})", false);
  EXPECT_FALSE(app.err);
  EXPECT_EQ(app.text, "T");
  // The truncation note is longer than 5 bytes, so its first 5 are all that is returned.
  EXPECT_EQ(clipToolResultProjection("0123456789", 5), "\n[MCP");
}

}  // namespace
}  // namespace tw::plugin
