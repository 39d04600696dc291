/*
 * Exercises outbound masking from registration of a secret to the final replay check. Values go
 * into the process-wide registry, MaskMessages or MaskOutbound produce masked copies, and
 * CheckSecretSignedReplay refuses messages whose signed content changed on the way. Many checks
 * compare record or list identity rather than text, because unchanged messages must stay shared
 * and the caller's own must stay as they were. The caches behind masking outlive each test, so
 * several tests also depend on how entries are matched by mask, options and record.
 */
#include "provider/outbound_mask.h"

#include <gtest/gtest.h>

#include "base/shared_text.h"
#include "secrets/mask.h"
#include "secrets/structured.h"
#include "testing/temp_home.h"

namespace tw::provider {
namespace {

constexpr char kSecret[] = "sk-verysecret123";
// The placeholder is built from the label given in Register, so the two must be changed together.
constexpr char kMark[] = "[secret:API_KEY]";

// The registry belongs to the whole process, so it is reset on both sides of each test; a value
// left behind would mask texts in the next one. The caches in outbound_mask.cpp are not cleared
// here and need not be, because their entries match only under the very mask they were made with.
class OutboundMaskTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets::ResetForTesting(); }
  void TearDown() override { secrets::ResetForTesting(); }
  // Tests call this themselves, since some need to begin with no secret at all; masking then
  // returns its input before any scan.
  static void Register() { secrets::RememberValues({{"API_KEY", kSecret}}); }
};

Message Text(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A non-empty thought signature makes the call a signed one: masking its arguments then marks the
// message as invalidated unless keep_signed_tool_calls is set.
Message WithCall(std::string arguments, std::string thought_signature = "") {
  Message m = Text("assistant", "");
  ToolCall c;
  c.id = "c1";
  c.name = "bash";
  c.arguments = std::move(arguments);
  c.thought_signature = std::move(thought_signature);
  m.tool_calls.push_back(c);
  return m;
}

TEST_F(OutboundMaskTest, WithoutSecretsNothingIsCopied) {
  Request req;
  req.messages = {Text("user", std::string("key ") + kSecret)};
  Request out = MaskOutbound(MaskOptions{}, req);
  // SameAs asks for the same list, not an equal one, so a needless copy would fail here even with
  // identical text.
  EXPECT_TRUE(out.messages.SameAs(req.messages));
  EXPECT_FALSE(CheckSecretSignedReplay(out));

  Register();
  // Now a mask exists but finds nothing. maskFrom starts a new list only at the first changed
  // message, so here it hands back the one it was given.
  MessageList clean = {Text("user", "nothing to hide"), WithCall(R"({"cmd":"ls"})")};
  EXPECT_TRUE(MaskMessages(clean).SameAs(clean));
}

// Long tool outputs kept in the spill file are masked like any text: one
// that holds a secret gets a masked copy and keeps its own bytes, and a list
// without secrets goes through as it is.
TEST_F(OutboundMaskTest, SpilledOutputsAreMasked) {
  Register();
  tw::testing::TempDir dir;
  // Must come before SpillText, which needs the directory to write to. The directory object is
  // declared ahead of the messages and so is destroyed after them.
  SetTextSpillDirectory(dir.path());
  const std::string clean_text(kSpilledTextMin + 100, 'c');
  const std::string secret_text = std::string(kSpilledTextMin, 'd') + " key " + kSecret + " end";
  Message clean = Text("tool", "");
  clean.content = SpillText(clean_text);
  Message secret = Text("tool", "");
  secret.content = SpillText(secret_text);
  // Without this the test could pass on ordinary heap texts and never reach the spilled path.
  ASSERT_TRUE(clean.content.spilled());
  ASSERT_TRUE(secret.content.spilled());

  MessageList only_clean = {clean};
  EXPECT_TRUE(MaskMessages(only_clean).SameAs(only_clean));
  MessageList both = {clean, secret};
  MessageList out = MaskMessages(both);
  EXPECT_EQ(out[0].content, clean_text);
  EXPECT_EQ(out[1].content, std::string(kSpilledTextMin, 'd') + " key " + kMark + " end");
  // Masking gave the copy a new text of its own; the caller's message still reads from the spill
  // file.
  EXPECT_EQ(both[1].content.view(), secret_text);
  EXPECT_TRUE(both[1].content.spilled());
}

// Only the messages the mask changes are new records; the others are the
// very records of the list given.
TEST_F(OutboundMaskTest, UnmaskedMessagesStayShared) {
  Register();
  MessageList history = {Text("system", "rules"), Text("user", std::string("key ") + kSecret),
                         Text("assistant", "fine"), WithCall(std::string(R"({"cmd":")") + kSecret + R"("})"),
                         Text("user", "thanks")};
  // The new list begins at index 1, the first change: record 0 is carried over by reference, 1 is
  // replaced, 2 is kept, 3 is replaced and 4 is kept.
  MessageList out = MaskMessages(history);
  ASSERT_EQ(out.size(), history.size());
  for (size_t i : {0u, 2u, 4u}) EXPECT_EQ(out.ref(i), history.ref(i)) << i;
  for (size_t i : {1u, 3u}) EXPECT_NE(out.ref(i), history.ref(i)) << i;
  EXPECT_EQ(out[1].content, std::string("key ") + kMark);
  EXPECT_EQ(history[1].content, std::string("key ") + kSecret);
}

// A large record once found clean is passed over while that mask is
// current; a secret learnt since, hidden in it, is masked at the next use.
TEST_F(OutboundMaskTest, ALargeCleanRecordIsScannedAgainUnderANewMask) {
  Register();
  // Two bodies of 8192 bytes put the record well above the 4096 bytes from which clean records are
  // remembered; a shorter one would be scanned on each call and the cache never used.
  const std::string body(8192, 'x');
  const MessageList history = {Text("tool", body + " later-learnt-value " + body)};
  EXPECT_TRUE(MaskMessages(history).SameAs(history));
  // The first call scans the record and notes it as clean, and this one finds the note. The result
  // is the same either way, so only the outcome is checked, not the skipped scan.
  EXPECT_TRUE(MaskMessages(history).SameAs(history));

  // A remembered record is matched by the identity of the mask's values. The new value must
  // therefore bring a new identity, or the old note would let the text through unmasked.
  secrets::RememberValues({{"LATER", "later-learnt-value"}});
  const MessageList masked = MaskMessages(history);
  ASSERT_FALSE(masked.SameAs(history));
  EXPECT_EQ(masked[0].content, body + " [secret:LATER] " + body);
  // MaskOutbound goes through the request memo as well, which MaskMessages does not use, so the
  // same change is checked on both ways.
  Request request;
  request.messages = history;
  EXPECT_EQ(MaskOutbound(MaskOptions{}, request).messages[0].content, body + " [secret:LATER] " + body);
}

// A request whose messages begin with those of the last one masks only the
// rest: the earlier ones come back as the records masked then. A new secret,
// or a list that begins otherwise (a rewind), is masked whole again.
TEST_F(OutboundMaskTest, AGrownConversationMasksOnlyItsNewMessages) {
  Register();
  // Shared records rather than plain messages, because the memo compares prefixes by pointer: a
  // second list made of equal copies would match nothing and be masked whole.
  std::vector<MessageRef> refs = {std::make_shared<const Message>(Text("user", std::string("key ") + kSecret)),
                                  std::make_shared<const Message>(Text("assistant", "clean"))};
  Request first;
  first.messages = MessageList(refs);
  const MessageList masked = MaskOutbound(MaskOptions{}, first).messages;
  EXPECT_EQ(masked[0].content, std::string("key ") + kMark);

  refs.push_back(std::make_shared<const Message>(Text("tool", std::string(kSecret) + " again")));
  Request grown;
  grown.messages = MessageList(refs);
  const MessageList next = MaskOutbound(MaskOptions{}, grown).messages;
  ASSERT_EQ(next.size(), 3u);
  // The two-message entry is the longest matching prefix, so masking starts at index 2. Record 0
  // is the masked one made for the first request, and record 1 is still the caller's own, as it
  // never changed.
  EXPECT_EQ(next.ref(0), masked.ref(0));
  EXPECT_EQ(next.ref(1), refs[1]);
  EXPECT_EQ(next[2].content, std::string(kMark) + " again");
  // The same list again: the same masked list.
  EXPECT_TRUE(MaskOutbound(MaskOptions{}, grown).messages.SameAs(next));

  // Two things now rule out the earlier entries: the mask is another one, and record 1 is
  // replaced. Masking therefore starts at index 0 again, and the placeholders in messages 0 and 2
  // are made afresh.
  secrets::RememberValues({{"OTHER", "clean-but-secret"}});
  refs[1] = std::make_shared<const Message>(Text("assistant", "clean-but-secret"));
  Request rewound;
  rewound.messages = MessageList(refs);
  const MessageList again = MaskOutbound(MaskOptions{}, rewound).messages;
  EXPECT_EQ(again[0].content, std::string("key ") + kMark);
  EXPECT_EQ(again[1].content, "[secret:OTHER]");
  EXPECT_EQ(again[2].content, std::string(kMark) + " again");
}

TEST_F(OutboundMaskTest, SecretsInsideJSONKeepEveryOtherByte) {
  Register();
  secrets::RememberValues({{"PIN", "98765432"}});
  // The uneven spaces and the 2.50 are there on purpose: parsing and writing the document anew
  // would be likely to alter them, while replacing single scalars does not.
  std::string args = std::string(R"({"cmd":  "echo )") + kSecret + R"(",  "n": 98765432, "k": [1, 2.50]})";
  MessageList history = {Text("user", "hi"), WithCall(args)};
  MessageList out = MaskMessages(history);
  ASSERT_FALSE(out.SameAs(history));
  // The number 98765432 becomes a quoted string, because the placeholder would not be valid JSON
  // without quotes.
  EXPECT_EQ(out[1].tool_calls[0].arguments,
            std::string(R"({"cmd":  "echo )") + kMark + R"(",  "n": "[secret:PIN]", "k": [1, 2.50]})");
  EXPECT_EQ(history[1].tool_calls[0].arguments, args);
  EXPECT_EQ(out[0].content, "hi");
  // The call has no thought signature, so changing its arguments breaks no proof and sets no mark.
  EXPECT_FALSE(out[1].secret_replay_invalidated);

  // An escaped spelling inside a JSON string is found as well.
  MessageList escaped = {WithCall(R"({"k":"sk-very\u0073ecret123"})")};
  EXPECT_EQ(MaskMessages(escaped)[0].tool_calls[0].arguments, std::string(R"({"k":")") + kMark + R"("})");
}

TEST_F(OutboundMaskTest, ImagesAndRequestTools) {
  Register();
  Message m = Text("user", "look");
  // The same secret sits in both locators, but only the web address is masked: a replacement
  // inside the base64 payload would damage the image.
  std::string data_url = std::string("data:image/png;base64,AAAA") + kSecret;
  m.images = {data_url, std::string("https://img.test/a.png?key=") + kSecret};
  Request req;
  req.messages = {m};
  ToolSchema tool;
  tool.name = "fetch";
  tool.description = std::string("uses ") + kSecret;
  tool.parameters = json::RawMessage(std::string(R"({"type":"object","default":")") + kSecret + R"("})");
  req.tools = {tool};
  req.max_tokens = 77;

  Request out = MaskOutbound(MaskOptions{}, req);
  EXPECT_EQ(out.messages[0].images[0], data_url);
  EXPECT_EQ(out.messages[0].images[1], std::string("https://img.test/a.png?key=") + kMark);
  EXPECT_EQ(out.tools[0].name, "fetch");
  EXPECT_EQ(out.tools[0].description, std::string("uses ") + kMark);
  EXPECT_EQ(out.tools[0].parameters.str(), std::string(R"({"type":"object","default":")") + kMark + R"("})");
  EXPECT_EQ(out.max_tokens, 77);
  // The tools are masked in the copied request, so the caller's schema keeps its text and can be
  // used again.
  EXPECT_EQ(req.tools[0].description, std::string("uses ") + kSecret);
}

TEST_F(OutboundMaskTest, SignedThinkingIsKeptOrInvalidated) {
  Register();
  Message m = Text("assistant", "answer");
  m.reasoning_state = "complete";
  // The third field is the signature; being non-empty, it makes the block signed.
  m.thinking_blocks = {ThinkingBlock{"thinking", std::string("I saw ") + kSecret, "sig-abc", ""}};
  Request req;
  req.messages = {Text("user", "q"), m};

  // The Anthropic adapter replaying received thinking keeps it byte for byte.
  ASSERT_FALSE(CheckSecretSignedReplay(req));
  // The signed block is skipped before any masking, so nothing in it changes and no mark is set.
  // Adapters run the replay check on both sides of this call, as here.
  Request kept = MaskOutbound(MaskOptions{.keep_signed_reasoning = true}, req);
  EXPECT_EQ(kept.messages[1].thinking_blocks[0].thinking, std::string("I saw ") + kSecret);
  EXPECT_FALSE(CheckSecretSignedReplay(kept));

  // The same messages under other options: the memo compares options too, so the list kept a
  // moment ago is not returned here.
  Request masked = MaskOutbound(MaskOptions{}, req);
  EXPECT_EQ(masked.messages[1].thinking_blocks[0].thinking, std::string("I saw ") + kMark);
  EXPECT_TRUE(masked.messages[1].secret_replay_invalidated);
  Error err = CheckSecretSignedReplay(masked);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "secret masking changed signed replay content; start a new conversation instead of replaying its invalid "
            "proof");
  // The mark goes on the masked copy only, so the original can still be replayed by a caller that
  // keeps signed content.
  EXPECT_FALSE(req.messages[1].secret_replay_invalidated);

  // Once stored with the mark, the message is refused even without secrets.
  secrets::ResetForTesting();
  // The mark travels with the message itself, and the check reads it from there without looking
  // for secrets again.
  Request stored;
  stored.messages = {masked.messages[1]};
  EXPECT_TRUE(Is(CheckSecretSignedReplay(stored), kErrSecretReplayInvalidated));
}

TEST_F(OutboundMaskTest, ReasoningItemsAndSignedToolCalls) {
  Register();
  Message m = Text("assistant", "");
  std::string item = std::string(R"({"type":"reasoning","summary":")") + kSecret + R"("})";
  m.responses_items = {json::RawMessage(item)};
  Request req;
  req.messages = {m, WithCall(std::string(R"({"a":")") + kSecret + R"("})", "thought-sig")};

  // Each option protects one kind of signed content. Here the reasoning item is kept and the
  // signed call changes; the run below swaps the two, so the marks swap as well.
  Request responses = MaskOutbound(MaskOptions{.kept_item_types = {"reasoning"}}, req);
  EXPECT_EQ(responses.messages[0].responses_items[0].str(), item);
  EXPECT_FALSE(responses.messages[0].secret_replay_invalidated);
  EXPECT_TRUE(responses.messages[1].secret_replay_invalidated);  // the signed tool call changed

  Request chat = MaskOutbound(MaskOptions{.keep_signed_tool_calls = true}, req);
  EXPECT_TRUE(chat.messages[0].secret_replay_invalidated);
  EXPECT_FALSE(chat.messages[1].secret_replay_invalidated);
  EXPECT_EQ(chat.messages[1].tool_calls[0].arguments, req.messages[1].tool_calls[0].arguments);
}

// The records a message keeps boxed are masked like every other member.
TEST_F(OutboundMaskTest, ProjectionReachesTheBoxedRecords) {
  // This goes through secrets::Project instead of MaskMessages, whose own pass does not visit
  // recovery, tool execution, interrupted turn, app or receipt records. Each of them gets the same
  // text, so a record left out shows up by itself.
  Register();
  const std::string leaked = std::string("token ") + kSecret;
  const std::string masked = std::string("token ") + kMark;
  Message m = WithCall(R"({"cmd":"ls"})");
  m.tool_calls[0].recovery.emplace().effect_summary = leaked;
  m.tool_execution = ToolExecution{};
  m.tool_execution->output_tail = leaked;
  m.interrupted_turn.emplace().completed_tools.push_back(InterruptedToolSummary{"c1", "bash", {leaked}, 0, 0});
  m.mcp_app.emplace().resource_uri = leaked;
  m.decision_receipt = DecisionReceipt{"r1", "permission", "bash", leaked, "allowed"};

  const Message out = secrets::Project(m);
  // Stops before the lines below dereference a record that the projection dropped.
  ASSERT_TRUE(out.tool_calls[0].recovery && out.tool_execution && out.interrupted_turn && out.mcp_app &&
              out.decision_receipt);
  EXPECT_EQ(out.tool_calls[0].recovery->effect_summary, masked);
  EXPECT_EQ(out.tool_execution->output_tail, masked);
  EXPECT_EQ(out.interrupted_turn->completed_tools[0].files[0], masked);
  EXPECT_EQ(out.mcp_app->resource_uri, masked);
  EXPECT_EQ(out.decision_receipt->subject, masked);
  // A record the input never had must not come into being in the copy.
  EXPECT_FALSE(out.read_pause);
  // The input keeps its texts: the masked copy shares no record with it.
  EXPECT_EQ(m.tool_execution->output_tail, leaked);
  EXPECT_EQ(m.tool_calls[0].recovery->effect_summary, leaked);
  EXPECT_EQ(m.decision_receipt->subject, leaked);
}

TEST_F(OutboundMaskTest, UnavailableSourceRefusesTheRequest) {
  // The callback reports an error instead of values, which makes the source unavailable. The check
  // polls the sources and tests the boundary before it looks at messages, so even an empty request
  // is refused.
  secrets::WatchValuesChecked("store", [](std::vector<secrets::Labeled>&) { return Error::New("locked"); });
  Error err = CheckSecretSignedReplay(Request{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "secret masking source unavailable; new outbound requests are blocked until storage is repaired");
}

}  // namespace
}  // namespace tw::provider
