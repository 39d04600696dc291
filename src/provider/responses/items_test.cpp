/*
 * Pins down the exact bytes of the input items and of the text behind the conversation digest.
 * Small helpers build messages and tool calls, the tests pass them through the public functions,
 * and the results are compared largely with literal JSON. A change in member order, escaping or
 * item order therefore shows up as a failure here.
 */
#include "provider/responses/items.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tw::provider::responses {
namespace {

// Only the form of these references matters, as it selects the member they are written under; the
// text itself is passed on unchanged.
constexpr const char* kPNG = "data:image/png;base64,AAAA";
constexpr const char* kWebImage = "https://example.com/cat.png";

Message Msg(std::string_view role, std::string content) {
  Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

Message Tool(std::string id, std::string content, std::vector<std::string> images = {}) {
  Message m = Msg(kRoleTool, std::move(content));
  m.tool_call_id = std::move(id);
  m.images = std::move(images);
  return m;
}

ToolCall Call(std::string id, std::string name, std::string args) {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

// Two tool results in a row carry two images and one image, which must end up together in a single
// message.
TEST(ItemsTest, ToolImagesFollowTheRunOfResults) {
  std::vector<Message> msgs{Tool("a", "one", {kPNG, "file-api-abc"}), Tool("b", "two", {kWebImage}),
                            Msg(kRoleUser, "next")};
  std::vector<std::string> items = messagesToInput(msgs, true, false, false);
  // Two outputs, one message with all three images and the user message make four; flushing after
  // each tool result would make five.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], R"({"call_id":"a","output":"one","type":"function_call_output"})");
  EXPECT_EQ(items[1], R"({"call_id":"b","output":"two","type":"function_call_output"})");
  EXPECT_EQ(items[2], R"({"content":[{"text":"Images returned by the preceding tool call(s):","type":"input_text"},)"
                      R"({"image_url":"data:image/png;base64,AAAA","type":"input_image"},)"
                      R"({"file_id":"file-api-abc","type":"input_image"},)"
                      R"({"image_url":"https://example.com/cat.png","type":"input_image"}],"role":"user"})");
  EXPECT_EQ(items[3], R"({"content":"next","role":"user"})");

  // Without vision no image is gathered, so the heading message is missing too and each message
  // gives one item.
  std::vector<std::string> blind = messagesToInput(msgs, false, false, false);
  EXPECT_EQ(blind.size(), 3u);
  // Images still pending at the end are flushed.
  EXPECT_EQ(messagesToInput({Tool("a", "x", {kPNG})}, true, false, false).size(), 2u);
}

TEST(ItemsTest, AssistantMessages) {
  Message calls = Msg(kRoleAssistant, "");
  calls.tool_calls = {Call("c1", "read", R"({"p":"<a>"})")};
  calls.reasoning_content = "think";
  calls.reasoning_id = "rs_1";
  EXPECT_EQ(messagesToInput({calls}, false, false, true),
            (std::vector<std::string>{
                R"({"content":[{"text":"think","type":"reasoning_text"}],"id":"rs_1",)"
                R"("summary":[{"text":"think","type":"summary_text"}],"type":"reasoning"})",
                R"({"arguments":"{\"p\":\"\u003ca\u003e\"}","call_id":"c1","name":"read","type":"function_call"})"}));

  // A stored replayable reasoning item wins over the reasoning text; web
  // search items are replayed only when asked.
  Message stored = Msg(kRoleAssistant, "");
  // Would appear in a second reasoning item if the fallback ran despite the stored one.
  stored.reasoning_content = "ignored";
  // Both items are stored with their members out of order, so the expected texts also show that
  // replay sorts them.
  stored.responses_items = {
      json::RawMessage(R"({"type":"reasoning","summary":[],"id":"rs_2","encrypted_content":"e"})"),
      json::RawMessage(R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"query":"q"}})")};
  // The message has neither text nor calls, so an item with empty content closes the list.
  EXPECT_EQ(messagesToInput({stored}, false, false, false),
            (std::vector<std::string>{R"({"encrypted_content":"e","id":"rs_2","summary":[],"type":"reasoning"})",
                                      R"({"content":"","role":"assistant"})"}));
  // Index 1 because the search comes after the reasoning item and before the assistant message.
  EXPECT_EQ(messagesToInput({stored}, false, true, false)[1],
            R"({"action":{"query":"q"},"id":"ws_1","status":"completed","type":"web_search_call"})");
}

TEST(ItemsTest, UserAndSystemMessages) {
  // The ftp reference is not accepted, which leaves only the text; the content must then be a
  // plain string, not an array of one part.
  Message rejected = Msg(kRoleUser, "look");
  rejected.images = {"ftp://example.com/x.png"};
  // Has no text, so the array must hold the image alone, without an empty text part before it.
  Message pictured = Msg(kRoleUser, "");
  pictured.images = {kWebImage};
  // A role the builder does not know adds nothing: four messages go in and three items come out.
  Message other = Msg("critic", "skip me");
  EXPECT_EQ(messagesToInput({Msg(kRoleSystem, "rules"), rejected, pictured, other}, true, false, false),
            (std::vector<std::string>{
                R"({"content":"rules","role":"system"})", R"({"content":"look","role":"user"})",
                R"({"content":[{"image_url":"https://example.com/cat.png","type":"input_image"}],"role":"user"})"}));
}

TEST(ItemsTest, ReplayableWebSearchItems) {
  struct Case {
    std::string raw;
    bool ok;
  };
  // Each rejected case breaks one rule: blank id, wrong status, id that is not a string, not an
  // object, empty text, too long. In the last one the padding alone is 524288 characters, so the
  // members around it push the text over the limit.
  const Case cases[] = {
      {R"({"type":"web_search_call","id":"w","status":"completed"})", true},
      {R"({"type":"web_search_call","id":" ","status":"completed"})", false},
      {R"({"type":"web_search_call","id":"w","status":"in_progress"})", false},
      {R"({"type":"web_search_call","id":7,"status":"completed"})", false},
      {R"(["type"])", false},
      {"", false},
      {R"({"type":"web_search_call","id":"w","status":"completed","pad":")" + std::string(524288, 'x') + "\"}", false},
  };
  // The failure text is cut to 80 characters so that the padded case does not flood the output.
  for (const Case& c : cases) EXPECT_EQ(decodeReplayableWebSearchItem(c.raw).has_value(), c.ok) << c.raw.substr(0, 80);
}

TEST(ItemsTest, ConversationDigest) {
  std::vector<Message> msgs{Msg(kRoleSystem, "rules"), Msg(kRoleUser, "hi")};
  // Spelled out by hand to fix the layout of the hashed record: instructions come before input,
  // and the system message does not appear among the items again.
  const std::string want = Sha256Hex(R"({"instructions":"rules","input":[{"content":"hi","role":"user"}]})");
  EXPECT_EQ(conversationDigest(msgs, false, false, false), want);
  // With no system message the instructions member must be absent, not present and empty.
  EXPECT_EQ(conversationDigest({Msg(kRoleUser, "hi")}, false, false, false),
            Sha256Hex(R"({"input":[{"content":"hi","role":"user"}]})"));
  EXPECT_NE(conversationDigest({Msg(kRoleUser, "hi!")}, false, false, false),
            conversationDigest({Msg(kRoleUser, "hi")}, false, false, false));
}

}  // namespace
}  // namespace tw::provider::responses
