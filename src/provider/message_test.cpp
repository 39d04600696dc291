/*
 * Pins the stored JSON form of messages, byte for byte, so key order and the choice of omitted
 * keys are part of what is checked. Write takes the whole string from MarshalJSON, while Joined
 * glues together what MarshalJSONPieces hands out, and both must give the same bytes. StorageView
 * yields the form a message takes when stored; text read back is compared with that view where
 * writing rewrites reasoning fields. The remaining tests cover refused input, sharing of long
 * texts, the recognition of image references and the JSON of model info.
 */
#include "provider/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "provider/image.h"
#include "provider/model_info.h"

namespace tw::provider {
namespace {

// A failed write is reported without ending the test, and the empty string returned then makes the
// caller's comparison fail as well. The error must not be dereferenced as text, hence the second
// check of ok().
std::string Write(const Message& m) {
  Result<std::string> text = m.MarshalJSON();
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

// Builds an attachment input that passes validation. Tests break one field at a time from here,
// for example width 0, so the values must stay valid together.
attachment::ImageInput AttachmentInput() {
  attachment::ImageInput in;
  in.kind = "attachment";
  in.attachment.emplace();
  in.attachment->version = 1;
  in.attachment->content.digest = "abc";
  in.attachment->content.bytes = 10;
  in.attachment->width = 4;
  in.attachment->height = 3;
  return in;
}

// Fills nearly every optional record once so that a moved, renamed or dropped key changes the
// expected text.
TEST(MessageJsonTest, WritesEveryRecordInItsOneForm) {
  Message m;
  m.role = "assistant";
  m.id = "m1";
  m.origin = "host";
  m.content = "a<b";
  m.reasoning_content = "think";
  m.reasoning_signature = "sig";
  ToolCall call;
  call.id = "c1";
  call.name = "read_file";
  call.arguments = R"({"path":"x"})";
  // The value false is set on purpose: the key must still appear in the output, because an
  // explicit false differs from a value that was never resolved.
  call.resolved_read_only = false;
  call.recovery.emplace();
  call.recovery->identity.call_id = "c1";
  call.recovery->state = "started";
  call.recovery->read_only = true;
  m.tool_calls.push_back(call);
  // Zero and empty members vanish: line start 3 is written as lineStart, while the 0 after it and
  // the empty strings leave no key.
  m.memory_citations.push_back(MemoryCitation{"", "mem.md", 3, 0, "", ""});
  m.created_at = 1'700'000'000'000;
  // An empty slot in the list keeps its position and is written as null, so the second receipt
  // stays at index 1 after reading.
  m.decision_receipts = {std::nullopt, DecisionReceipt{"d", "k", "", "", "allow"}};
  // The space after the comma is deliberate. Raw JSON must come out with its own spacing, which
  // re-encoding it would lose.
  m.protocol_recovery = json::RawMessage(R"({"version":1, "id":"r"})");
  m.read_pause.emplace();
  m.read_pause->id = "p";
  m.tool_execution.emplace();
  m.tool_execution->supports_and_and = true;
  // Exit code 0 is a real result and must be written, unlike the zero line number of the citation
  // above.
  m.tool_execution->exit_code = 0;
  m.mcp_app = MCPAppPresentation{"s", "t", 7, "", {{"img-src", {"a"}}}, {}, {}};
  // Only the version is set, yet this record writes all its keys, with null for the missing digest
  // list and 0 for the time. It does not follow the omit-when-empty habit of its neighbours.
  m.vision_summary.emplace();
  m.vision_summary->version = 1;

  // The signature has no key of its own here: it is folded with the reasoning text into one
  // thinking block, and the state "complete" is derived, since the message never set it.
  const std::string want =
      R"({"role":"assistant","id":"m1","origin":"host","content":"a\u003cb","reasoning_content":"think",)"
      R"("reasoning_state":"complete","thinking_blocks":[{"type":"thinking","thinking":"think","signature":"sig"}],)"
      R"("tool_calls":[{"tool_recovery":{"identity":{"call_id":"c1"},"state":"started","read_only":true},"id":"c1",)"
      R"("name":"read_file","arguments":"{\"path\":\"x\"}","resolved_read_only":false}],)"
      R"("memoryCitations":[{"source":"mem.md","lineStart":3}],"createdAt":1700000000000,)"
      R"("decision_receipts":[null,{"id":"d","kind":"k","outcome":"allow"}],"protocol_recovery":{"version":1, "id":"r"},)"
      R"("read_pause":{"id":"p","reads":null},"tool_execution":{"supportsAndAnd":true,"exitCode":0},)"
      R"("mcp_app":{"server":"s","tool":"t","generation":7,"csp":{"img-src":["a"]}},)"
      R"("vision_summary":{"version":1,"prompt_version":"","model_ref":"","image_digests":null,"summary":"","created_at":0}})";
  EXPECT_EQ(Write(m), want);
  // Nested inside other values the message takes the same form.
  EXPECT_EQ(*json::Marshal(std::vector<Message>{m}), "[" + want + "]");

  Message back;
  ASSERT_FALSE(back.UnmarshalJSON(want));
  // The comparison is with the storage view and not with m, because m still holds
  // reasoning_signature and lacks the thinking block that the text carries.
  EXPECT_EQ(back, *m.StorageView());
  // Writing what was read must give the same bytes, so the rewriting done on the first write is
  // not applied a second time.
  EXPECT_EQ(Write(back), want);
}

// Covers the other end of the scale: an empty message keeps only its role key, and lists inside
// nested records keep their shape.
TEST(MessageJsonTest, MinimalMessagesAndNestedLists) {
  EXPECT_EQ(Write(Message{}), R"({"role":""})");
  Message tool;
  tool.role = "tool";
  tool.tool_call_id = "c1";
  tool.name = "grep";
  tool.tool_run_state = "cancelled";
  // The covered range {1, 20} becomes the two-element array [1,20], and source_end 40 follows it.
  // The empty string and the trailing 0 leave no keys.
  tool.read_completion = ReadCompletion{"rc", {CompletedRead{"r1", "a.go", "", "scan", "ok", {{1, 20}}, 40}}, 0};
  // An empty file list is written as null and not as [], and must read back as an empty list for
  // the final comparison to hold.
  tool.presented_files = PresentedFilesMetadata{1, {}};
  tool.interrupted_turn.emplace();
  tool.interrupted_turn->terminal_status = "failed";
  tool.interrupted_turn->failure_diagnostic = FailureDiagnostic{"quota", 402, "", "ds", "", "", "", ""};
  tool.interrupted_turn->not_started_tools = {InterruptedToolSummary{"c2", "bash", {}, 0, 0}};
  const std::string want =
      R"({"role":"tool","tool_call_id":"c1","name":"grep","interrupted_turn":{"terminalStatus":"failed",)"
      R"("failureDiagnostic":{"kind":"quota","status":402,"providerId":"ds"},)"
      R"("not_started_tools":[{"id":"c2","name":"bash"}]},"tool_run_state":"cancelled",)"
      R"("presented_files":{"version":1,"files":null},)"
      R"("read_completion":{"id":"rc","reads":[{"read_id":"r1","path":"a.go","intent":"scan","verdict":"ok",)"
      R"("covered":[[1,20]],"source_end":40}]}})";
  EXPECT_EQ(Write(tool), want);
  Result<Message> back = json::Unmarshal<Message>(want);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Here the original itself is the reference: it has no reasoning and no images, so storing it
  // rewrites nothing.
  EXPECT_EQ(*back, tool);
}

// Checks how the reasoning state is derived on writing: unfinished or local-only reasoning gives
// "incomplete", other reasoning gives "complete", and a state already set wins over both.
TEST(StorageViewTest, ReasoningState) {
  struct Case {
    const char* name;
    Message m;
    const char* state;  // expected "reasoning_state"; empty: no key
  };
  Message local;
  local.local_only = true;
  local.reasoning_content = "r";
  Message in_progress;
  in_progress.reasoning_content = "r";
  in_progress.reasoning_status = "in_progress";
  // An identifier without any text still counts as reasoning, so this message needs a state too.
  Message by_id;
  by_id.reasoning_id = "rs_1";
  // The preset state is one that derivation does not produce in the other cases, which shows that
  // it was kept and not computed again.
  Message kept;
  kept.reasoning_content = "r";
  kept.reasoning_state = "in_progress";
  Message plain;
  plain.content = "hi";
  const Case cases[] = {
      {"local only", local, "incomplete"}, {"in progress", in_progress, "incomplete"},
      {"reasoning id", by_id, "complete"}, {"state kept", kept, "in_progress"},
      {"no reasoning", plain, ""},
  };
  for (const Case& c : cases) {
    Result<Message> view = c.m.StorageView();
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->reasoning_state, c.state) << c.name;
    std::string text = Write(c.m);
    // The key must be present exactly when a state is expected. For the plain message both sides
    // are false, so a stray empty key would fail.
    EXPECT_EQ(text.find("reasoning_state") != std::string::npos, !std::string(c.state).empty()) << c.name;
    EXPECT_EQ(text.find("reasoning_signature"), std::string::npos);
  }
}

TEST(StorageViewTest, ImagesBecomeImageInputs) {
  Message m;
  m.role = "user";
  // The file identifier goes to filesId and the other entry to url. The blanks around the URL
  // survive, since conversion does not trim what it stores.
  m.images = {"file-api-abc_1", " https://example.com/a.png "};
  EXPECT_EQ(Write(m), R"({"role":"user","image_inputs":[{"kind":"files","filesId":"file-api-abc_1"},)"
                      R"({"kind":"url","url":" https://example.com/a.png "}]})");
  EXPECT_TRUE(m.HasImagePayload());
  EXPECT_EQ(m.images.size(), 2u);  // the caller's message is unchanged

  // With both lists filled there is no single order to store them in, so the view, the writer and
  // the validator refuse. The validator words its error differently from the view, and both texts
  // are pinned.
  m.image_inputs.push_back(AttachmentInput());
  Result<Message> view = m.StorageView();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().Message(), "message cannot combine Images with ImageInputs");
  EXPECT_FALSE(m.MarshalJSON().ok());
  EXPECT_EQ(m.ValidateImageFields().Message(), "message must not combine images and image_inputs");
  EXPECT_FALSE(json::Marshal(m).ok());
}

// The writer applies the reader's checks, so a message that could not be loaded again fails at
// write time, while the caller still has it.
TEST(StorageViewTest, RefusesToWriteWhatCannotBeReadBack) {
  Message m;
  m.images = {""};  // becomes an image input of kind "url" without URL
  Result<std::string> text = m.MarshalJSON();
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().Message().find("url image input is malformed"), std::string::npos);

  m.images.clear();
  m.image_inputs = {AttachmentInput()};
  // An attachment needs both dimensions; one zero is enough for refusal even though height is
  // still 3.
  m.image_inputs[0].attachment->width = 0;
  EXPECT_NE(m.ValidateImageFields().Message().find("missing dimensions"), std::string::npos);
  EXPECT_FALSE(m.MarshalJSON().ok());
}

// Each bad document must fail through both entry points and with a recognisable error.
TEST(MessageReadTest, RefusesLegacyAndInvalidShapes) {
  struct Case {
    const char* json;
    const char* error;  // a part of the error text
  };
  // The first two rows show that the old images key is refused by its presence, even when null or
  // empty. The rows about reasoning_state show that text or thinking blocks alone require a stored
  // state; the reader does not derive one as the writer does.
  const Case cases[] = {
      {R"({"role":"user","images":null})", "legacy message images field is unsupported; use image_inputs"},
      {R"({"role":"user","images":[]})", "legacy message images field is unsupported; use image_inputs"},
      {R"({"role":"assistant","reasoning_signature":"s","reasoning_state":"complete"})",
       "legacy message reasoning_signature is unsupported; use thinking_blocks"},
      {R"({"role":"assistant","reasoning_content":"r"})", "stored reasoning_state is required"},
      {R"({"role":"assistant","thinking_blocks":[{"type":"thinking"}]})", "stored reasoning_state is required"},
      {R"({"role":"user","image_inputs":[{"kind":"url","url":"u","filesId":"f"}]})", "url image input is malformed"},
      {R"({"role":"user","image_inputs":[{"kind":"image"}]})", "unknown image input kind"},
      {R"({"role":7})", "cannot unmarshal"},
      {R"({"role":"user")", "json:"},
  };
  for (const Case& c : cases) {
    Message m;
    // A marker to detect partial reads: after a failure the target must still hold this text, so a
    // reader has to parse and validate before it assigns.
    m.content = "keep";
    tw::Error err = m.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.json << ": " << err.Message();
    EXPECT_EQ(m.content, "keep") << c.json;
    EXPECT_FALSE(json::Unmarshal<Message>(c.json).ok()) << c.json;
  }
  // Unknown keys are ignored; the target is replaced, not merged.
  Message m;
  // This text must be gone after a successful read, although the document has no content key.
  m.content = "old";
  ASSERT_FALSE(m.UnmarshalJSON(R"({"role":"user","extra":1,"reasoning_content":"r","reasoning_state":"complete"})"));
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.content, "");
}

// Collects the pieces into one string. min is the size from which arguments are handled as large,
// adjust edits a copy before writing, and quoted may supply the quoted arguments; the last two may
// be null. Pieces are copied inside the callback, so no view is used after it returns.
std::string Joined(const Message& m, size_t min, const std::function<void(Message&)>& adjust,
                   const QuotedArguments& quoted) {
  std::string out;
  tw::Error err = MarshalJSONPieces(m, min, adjust, quoted, [&](const std::vector<std::string_view>& pieces) {
    for (std::string_view p : pieces) out.append(p);
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The pieces join to MarshalJSON's bytes of the message (or of the adjusted
// copy), whichever calls are large, whatever the rest of the message holds
// and whoever quotes the large arguments; the message itself is unchanged.
TEST(MessageJsonTest, PiecesJoinToTheStoredForm) {
  // The 2000 lines come to 52890 bytes before escaping, and each holds characters that need care
  // in JSON or UTF-8. Escaping lifts the first call's arguments above 60000, which the count of
  // quoted calls below relies on.
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "line <" + std::to_string(i) + "> & \"q\" \\ \xC3\xA9 \xE2\x80\xA8\n";
  Message m;
  m.role = "assistant";
  m.id = "m1";
  // Text that begins with a control byte must pass through as ordinary content and not disturb how
  // the pieces are put together.
  m.content = "\x01tw-arguments-";
  m.raw_content = "raw";
  m.reasoning_content = "think";
  m.reasoning_signature = "sig";  // folded into a thinking block on write
  m.tool_calls.resize(3);
  m.tool_calls[0].id = "c0";
  m.tool_calls[0].name = "write_file";
  m.tool_calls[0].arguments = R"({"path":"a","content":)" + json::Quote(content) + "}";
  m.tool_calls[0].diff = "(diff omitted)";
  m.tool_calls[0].recovery.emplace();
  m.tool_calls[0].recovery->state = "started";
  m.tool_calls[1].id = "c1";
  m.tool_calls[1].name = "read_file";
  m.tool_calls[1].arguments = R"({"path":"b"})";
  m.tool_calls[2].id = "c2";
  m.tool_calls[2].name = "write_file";
  // About 50000 bytes with nothing to escape inside the long run, so this call is large at a
  // threshold of 40000 but not at 60000.
  m.tool_calls[2].arguments = R"({"path":"c","content":")" + std::string(50000, 'x') + "\"}";
  m.tool_calls[2].write_intents.push_back(json::RawMessage(R"({"v":1})"));
  const Message before = m;
  // Clears fields on whatever message it is given. It is used both as the adjust step and, applied
  // directly to a copy, to build the expected result.
  auto drop_local = [](Message& c) {
    c.raw_content.clear();
    for (ToolCall& call : c.tool_calls) call.recovery.reset();
  };
  Message dropped = m;
  drop_local(dropped);
  int quoted_calls = 0;
  const QuotedArguments count_quotes = [&](const std::string& args) {
    ++quoted_calls;
    return std::make_shared<const std::string>(json::Quote(args));
  };
  // The thresholds select all three calls, then the first and third, then the first alone, then
  // none.
  for (size_t min : {size_t{1}, size_t{40000}, size_t{60000}, size_t{1} << 30}) {
    EXPECT_EQ(Joined(m, min, nullptr, nullptr), Write(m)) << min;
    EXPECT_EQ(Joined(m, min, nullptr, count_quotes), Write(m)) << min;
    EXPECT_EQ(Joined(m, min, drop_local, nullptr), Write(dropped)) << min;
  }
  // Only one of the three joins per threshold passes the counter, so the sum is one quoting for
  // each large call: 3, 2, 1 and 0.
  EXPECT_EQ(quoted_calls, 3 + 2 + 1 + 0);
  EXPECT_EQ(m, before);
  m.images = {"file-api-abc_1"};
  EXPECT_EQ(Joined(m, 1, nullptr, nullptr), Write(m));
  m.images = {""};  // not writable: the same failure as MarshalJSON's
  EXPECT_TRUE(MarshalJSONPieces(m, 1, nullptr, nullptr, [](const std::vector<std::string_view>&) {}));
}

// After the prefix, 128 characters are accepted and 129 refused. Outer blanks are ignored, but an
// inner blank, a non-ASCII letter or an upper-case prefix is not accepted.
TEST(ImageRefTest, FileIDs) {
  EXPECT_TRUE(IsImageFileID("file-api-" + std::string(128, 'a')));
  EXPECT_TRUE(IsImageFileID("  file-api-A_b-9 "));
  for (const std::string& s :
       {std::string("file-api-"), std::string("file-api-a b"), "file-api-" + std::string(129, 'a'),
        std::string("FILE-API-abc"), std::string("file-api-\u00e9"), std::string("")}) {
    EXPECT_FALSE(IsImageFileID(s)) << s;
  }
}

// Scheme and extension match in any case and a query is allowed, but the extension must end the
// path: "a?x=.png" fails because its path is just "/a".
TEST(ImageRefTest, HTTPURLs) {
  EXPECT_TRUE(IsImageHTTPURL("HTTPS://example.com/photos/cat.JPEG?size=large"));
  EXPECT_TRUE(IsImageHTTPURL("http://example.com:8080/a.webp"));
  for (const std::string& s : {std::string("https://user:pw@example.com/a.png"), std::string("ftp://example.com/a.png"),
                               std::string("https://example.com/a.svg"), std::string("https://example.com/a?x=.png"),
                               std::string("https:///a.png"), std::string("https://example.com/png"),
                               std::string("not a url"), std::string("")}) {
    EXPECT_FALSE(IsImageHTTPURL(s)) << s;
  }
  // The fixed parts take 24 bytes, 20 up to the slash after the host and 4 for ".png", so the
  // filler brings the total to 8193, one over the limit.
  std::string long_url = "https://example.com/" + std::string(8193 - 24, 'a') + ".png";
  ASSERT_EQ(long_url.size(), 8193u);
  EXPECT_FALSE(IsImageHTTPURL(long_url));
  std::string longest = "https://example.com/" + std::string(8192 - 24, 'a') + ".png";
  EXPECT_TRUE(IsImageHTTPURL(longest));
}

// A message read back from its stored form, whole or in pieces, shares the
// long texts of the message it was written from; copies share them too, and
// changing a copy's text leaves the original as it was.
TEST(MessageJsonTest, ReadsShareTheLongTextsOfTheWrittenMessage) {
  Message m;
  m.role = "tool";
  m.id = "t1";
  m.tool_call_id = "c1";
  // The newline and quotes force escapes into the stored text, so sharing cannot come from
  // pointing into the JSON; the reader has to find the original text again.
  m.content = std::string(30000, 'o') + "\n\"end\"";
  m.raw_content = "short";
  m.tool_calls.resize(1);
  m.tool_calls[0].id = "c1";
  m.tool_calls[0].name = "write_file";
  m.tool_calls[0].arguments = R"({"path":"a","content":")" + std::string(70000, 'w') + "\"}";

  const Message copy = m;
  EXPECT_TRUE(copy.content.SharesWith(m.content));
  EXPECT_TRUE(copy.tool_calls[0].arguments.SharesWith(m.tool_calls[0].arguments));

  // The huge threshold makes no arguments large and the threshold 1 makes them all large, so
  // sharing is checked for both ways of writing.
  for (size_t min : {size_t{1} << 30, size_t{1}}) {
    SCOPED_TRACE(min);
    const std::string stored = Joined(m, min, nullptr, nullptr);
    Message back;
    ASSERT_FALSE(back.UnmarshalJSON(stored));
    EXPECT_EQ(back, m);
    EXPECT_TRUE(back.content.SharesWith(m.content));
    EXPECT_TRUE(back.tool_calls[0].arguments.SharesWith(m.tool_calls[0].arguments));
    EXPECT_FALSE(back.raw_content.SharesWith(m.raw_content));  // short texts are copied
  }

  Message changed = copy;
  changed.content += "more";
  // Index 2 is the "p" of "path". Writing through mutate() must detach this copy first, or copy
  // and m would change with it.
  changed.tool_calls[0].arguments.mutate()[2] = 'P';
  EXPECT_EQ(copy, m);
  EXPECT_NE(changed.content, m.content);
  EXPECT_NE(changed.tool_calls[0].arguments, m.tool_calls[0].arguments);
}

TEST(ImageRefTest, Classify) {
  EXPECT_EQ(ClassifyImage(" data:image/png;base64,AAAA "), ImageKind::kDataURL);
  // A data URL without a media type is not an image, although its base64 marker is present.
  EXPECT_EQ(ClassifyImage("data:;base64,AAAA"), ImageKind::kNone);
  EXPECT_EQ(ClassifyImage("file-api-x"), ImageKind::kFileID);
  EXPECT_EQ(ClassifyImage("https://a.example/x.gif"), ImageKind::kHTTPURL);
  EXPECT_EQ(ClassifyImage("  "), ImageKind::kNone);
  EXPECT_EQ(ClassifyImage("cat.png"), ImageKind::kNone);

  // An empty payload still parses; the marker and the comma after it are what is required, as the
  // two failing forms below show.
  DataURL d = ParseImageDataURL("data:image/jpeg;base64,");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.media_type, "image/jpeg");
  EXPECT_EQ(d.payload, "");
  EXPECT_FALSE(ParseImageDataURL("data:image/png,AAAA").ok);
  EXPECT_FALSE(ParseImageDataURL("data:image/png;base64").ok);
}

// A clone must own its attachment, so editing the digest in the copy leaves the source at "abc".
TEST(ImageRefTest, CloneImageInputsSharesNothing) {
  std::vector<attachment::ImageInput> inputs = {AttachmentInput()};
  std::vector<attachment::ImageInput> copy = CloneImageInputs(inputs);
  copy[0].attachment->content.digest = "changed";
  EXPECT_EQ(inputs[0].attachment->content.digest, "abc");
  EXPECT_TRUE(CloneImageInputs({}).empty());
}

// Only id is written for an empty record. Pricing uses capitalised keys, unlike the rest, and
// modality names are compared with case.
TEST(ModelInfoTest, JsonAndModalities) {
  ModelInfo info;
  info.id = "deepseek-v4-pro";
  info.input_modalities = {"text", "image"};
  info.context_window = 128000;
  info.pricing = Pricing{0.3, 9, 27, "CNY"};
  EXPECT_EQ(*json::Marshal(info),
            R"({"id":"deepseek-v4-pro","input_modalities":["text","image"],)"
            R"("context_window":128000,"pricing":{"CacheHit":0.3,"Input":9,"Output":27,"Currency":"CNY"}})");
  EXPECT_EQ(*json::Marshal(ModelInfo{}), R"({"id":""})");
  EXPECT_TRUE(info.SupportsInput("image"));
  EXPECT_FALSE(info.SupportsInput("Image"));
}

}  // namespace
}  // namespace tw::provider
