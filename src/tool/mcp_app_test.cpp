/*
 * Pins the limits and the stored form of MCP app records to exact bytes. Payloads are sized from
 * the limit constants to land on or just past an edge, and the sanitized records are compared with
 * literal JSON. Record supplies a complete, named record, so each case changes only the member
 * under test.
 */
#include "tool/mcp_app.h"

#include <gtest/gtest.h>

namespace tw::tool {
namespace {

// Empty text stands for an accepted result, so one comparison covers both outcomes.
std::string ErrOf(std::string_view raw) {
  auto r = ValidateMCPAppCallResult(raw);
  return r.ok() ? "" : r.error().Message();
}

TEST(MCPAppTest, ValidateCallResult) {
  const std::string head = R"({"content":[],"pad":")";
  // The 2 is for the closing quote and brace: 21 bytes of head, 524,265 of padding and 2 of tail
  // make 524,288.
  std::string exact = head + std::string(kMaxMCPAppResultBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 524288u);
  EXPECT_EQ(ErrOf(exact), "");
  // Subtracting one less adds a single padding byte, giving 524,289, the smallest size refused.
  std::string over = head + std::string(kMaxMCPAppResultBytes - head.size() - 1, 'x') + "\"}";
  EXPECT_EQ(ErrOf(over), "MCP App tool result is empty or exceeds 524288 bytes");
  EXPECT_EQ(ErrOf(""), "MCP App tool result is empty or exceeds 524288 bytes");
  EXPECT_EQ(ErrOf("null"), "MCP App tool result is not a JSON object");
  EXPECT_EQ(ErrOf("[1]"), "MCP App tool result is not a JSON object");
  EXPECT_EQ(ErrOf("{\"x\":1}"), "MCP App tool result has invalid content");
  EXPECT_EQ(ErrOf("{\"content\":{}}"), "MCP App tool result has invalid content");
}

MCPAppResult Record(std::string raw, std::string structured = "") {
  MCPAppResult r;
  r.server = "srv";
  r.tool = "chart";
  r.generation = 3;
  r.resource_uri = "ui://chart";
  r.csp = {{"connect-src", {"https://a.example"}}};
  r.raw_result = json::RawMessage(std::move(raw));
  r.structured = json::RawMessage(std::move(structured));
  return r;
}

TEST(MCPAppTest, SanitizedDropsMediaAndInlineData) {
  const std::string big(5000, 'A');
  // The items fall for different reasons: the image for its 5,000 bytes of data, the audio for its
  // type and the resource for its MIME type. The id is beyond the signed 64-bit range and would
  // lose digits as a double, so it shows that numbers are copied as text.
  MCPAppResult r = Record(
      R"({"z":1,"content":[{"type":"text","text":"hi"},{"type":"image","data":")" + big +
      R"("},{"type":"audio","data":"x"},{"type":"resource","mimeType":"video/mp4"},7],"id":12345678901234567890,"a":0.1})");
  auto s = r.Sanitized();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->raw_result.str(),
            R"({"a":0.1,"content":[{"text":"hi","type":"text"},7],"id":12345678901234567890,"z":1})");
  EXPECT_EQ(s->csp, r.csp);
  EXPECT_EQ(s->server, "srv");
  EXPECT_EQ(MCPAppPersistedSize(&*s), json::Marshal(*s)->size());

  const std::string at_limit(4096, 'b'), over_limit(4097, 'b');
  // The blob sits inside an object, an array and another object, so only a recursive search finds
  // it.
  auto nested = [](const std::string& blob) {
    return R"({"content":[{"type":"image","resource":{"items":[{"blob":")" + blob + R"("}]}}]})";
  };
  EXPECT_NE(Record(nested(at_limit)).Sanitized()->raw_result.str(), R"({"content":[]})");
  EXPECT_EQ(Record(nested(over_limit)).Sanitized()->raw_result.str(), R"({"content":[]})");
}

TEST(MCPAppTest, SanitizedBudget) {
  // The raw result alone is over the budget: it goes, the structured content stays.
  const std::string text(kMaxMCPAppResultBytes, 't');
  auto s = Record(R"({"content":[{"type":"text","text":")" + text + R"("}]})", R"({"rows":[1,2]})").Sanitized();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->raw_result.empty());
  EXPECT_EQ(s->structured.str(), R"({"rows":[1,2]})");
  // Just over the budget with both, within it without the structured content.
  const std::string raw_fit = R"({"content":[{"text":")" + std::string(kMaxMCPAppResultBytes - 200, 't') + R"("}]})";
  // The raw result is 524,113 bytes and its key 13, which leaves 162 for everything else. The
  // structured member needs 14 + 158 = 172, so the two cannot both stay.
  MCPAppResult edge = Record(raw_fit, R"({"k":")" + std::string(150, 's') + R"("})");
  s = edge.Sanitized();
  ASSERT_TRUE(s);
  EXPECT_LE(MCPAppPersistedSize(&*s), kMaxMCPAppResultBytes);
  EXPECT_TRUE(s->structured.empty());
  EXPECT_FALSE(s->raw_result.empty());

  // A raw result that is no object is dropped; the rest survives.
  s = Record("[1,2]", "not json").Sanitized();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->raw_result.empty());
  EXPECT_TRUE(s->structured.empty());
  EXPECT_EQ(s->resource_uri, "ui://chart");

  MCPAppResult blank = Record("{}");
  // A name of spaces counts as no name.
  blank.server = "  ";
  EXPECT_FALSE(blank.Sanitized());
  MCPAppResult huge = Record("{}");
  // The address alone fills the budget, so shedding every other optional member still does not
  // help.
  huge.resource_uri = std::string(kMaxMCPAppResultBytes, 'u');
  EXPECT_FALSE(huge.Sanitized());
  EXPECT_EQ(MCPAppPersistedSize(nullptr), 0u);

  // Without a resource the stored form has no "resourceUri", and the size
  // counts exactly the bytes stored.
  MCPAppResult bare;
  bare.server = "s";
  bare.tool = "t";
  // The generation is written even when zero, unlike the members marked OmitEmpty.
  EXPECT_EQ(*json::Marshal(bare), R"({"server":"s","tool":"t","generation":0})");
  EXPECT_EQ(MCPAppPersistedSize(&bare), json::Marshal(bare)->size());
}

TEST(MCPAppTest, Collector) {
  MCPAppResult r = Record("{}");
  CollectMCPAppResult(Background(), &r);  // no collector: nothing happens
  auto [ctx, slot] = WithMCPAppCollector(Background());
  EXPECT_EQ(*slot, MCPAppResult{});
  CollectMCPAppResult(ctx, &r);
  EXPECT_EQ(*slot, r);
  // A null result must leave the record collected earlier untouched.
  CollectMCPAppResult(ctx, nullptr);
  EXPECT_EQ(*slot, r);
}

}  // namespace
}  // namespace tw::tool
