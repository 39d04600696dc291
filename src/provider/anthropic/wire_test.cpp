/*
 * Pins the exact JSON that EncodeRequest and json::Marshal write for requests and content blocks:
 * member order, omitted members, escaping and the trailing newline. The records are filled by
 * hand, encoded and compared with literal strings, so a reordered or extra member fails the
 * comparison. The last test covers raw JSON held in a record, which is checked during encoding and
 * can make the whole encode fail.
 */
#include "provider/anthropic/wire.h"

#include <gtest/gtest.h>

// gcc 12 at -O3 reports -Wmaybe-uninitialized inside std::string's
// assignment of a literal to a member of a fresh record (a false positive,
// gcc bug 105562).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tw::provider::anthropic {
namespace {

TEST(WireTest, RequestMembersInOrderWithOmissions) {
  AnthRequest r;
  r.model = "claude";
  r.max_tokens = 16384;
  TextBlock sys;
  sys.text = "be <brief> & kind";
  sys.cache_control = Ephemeral();
  r.system.push_back(sys);
  ContentBlock text;
  text.type = "text";
  text.text = "hi";
  r.messages.push_back(AnthMessage{"user", {text}});
  AnthTool tool;
  tool.name = "read";
  tool.description = "reads";
  tool.input_schema = json::RawMessage(R"({"type":"object","properties":{}})");
  r.tools.push_back(tool);
  r.thinking = ThinkingConfig{"adaptive", "summarized"};
  r.output_config = OutputConfig{"high"};
  Result<std::string> body = EncodeRequest(r);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(
      *body,
      R"({"model":"claude","max_tokens":16384,"system":[{"type":"text","text":"be \u003cbrief\u003e \u0026 kind",)"
      R"("cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
      R"("tools":[{"name":"read","description":"reads","input_schema":{"type":"object","properties":{}}}],)"
      R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},"stream":true})"
      "\n");

  // Members that were not set are left out, except messages, which is written as null and not as
  // an empty array.
  AnthRequest empty;
  empty.model = "m";
  empty.max_tokens = 1;
  // A temperature set to 0.0 is still written, as 0, while the first request never sets one and
  // has no such member.
  empty.temperature = 0.0;
  EXPECT_EQ(*EncodeRequest(empty),
            "{\"model\":\"m\",\"max_tokens\":1,\"messages\":null,\"temperature\":0,\"stream\":true}\n");
}

TEST(WireTest, ContentBlocks) {
  struct Case {
    const char* name;
    ContentBlock block;
    const char* want;
  };
  // Without any text the block still needs its "thinking" member, written as an empty string after
  // cache_control.
  ContentBlock thinking_empty;
  thinking_empty.type = "thinking";
  thinking_empty.signature = "sig";
  thinking_empty.cache_control = Ephemeral();
  ContentBlock redacted;
  redacted.type = "redacted_thinking";
  redacted.data = "opaque";
  ContentBlock use;
  use.type = "tool_use";
  use.id = "t1";
  use.name = "read";
  // The space after the colon is gone in the expected text: raw input is compacted on encoding,
  // not copied byte for byte.
  use.input = json::RawMessage(R"({"path": "a"})");
  ContentBlock result;
  result.type = "tool_result";
  result.tool_use_id = "t1";
  // A string that is set but empty still gives "content":"".
  result.content_text = "";
  ContentBlock with_image = result;
  // The copy brings the empty string along; it is cleared so that the block list below supplies
  // the content member.
  with_image.content_text.reset();
  ContentBlock inner_text;
  inner_text.type = "text";
  inner_text.text = "out";
  ContentBlock image;
  image.type = "image";
  image.source = ImageSource{"base64", "image/png", "AAAA", "", ""};
  with_image.content_blocks = {inner_text, image};
  ContentBlock search;
  search.type = "web_search_tool_result";
  search.tool_use_id = "s1";
  search.content_raw = json::RawMessage("[]");
  const Case cases[] = {
      {"empty thinking keeps its key last", thinking_empty,
       R"({"type":"thinking","signature":"sig","cache_control":{"type":"ephemeral"},"thinking":""})"},
      {"redacted", redacted, R"({"data":"opaque","type":"redacted_thinking"})"},
      {"tool use input compact, members as they stand", use,
       R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}})"},
      {"tool result string", result, R"({"type":"tool_result","tool_use_id":"t1","content":""})"},
      {"tool result blocks", with_image,
       R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]})"},
      {"search result raw", search, R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*json::Marshal(c.block), c.want) << c.name;
}

TEST(WireTest, InvalidVerbatimValueFailsTheBody) {
  AnthRequest r;
  r.model = "m";
  ContentBlock use;
  use.type = "tool_use";
  // Storing broken raw JSON raises nothing here. The error shows up in EncodeRequest, as a failed
  // Result and not as a partial body.
  use.input = json::RawMessage("{not json");
  r.messages.push_back(AnthMessage{"assistant", {use}});
  EXPECT_FALSE(EncodeRequest(r).ok());
}

}  // namespace
}  // namespace tw::provider::anthropic
