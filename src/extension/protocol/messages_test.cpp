/*
 * Exercises the reading, checking and writing of protocol records through the registered method
 * specs, the typed decode calls and the records' own Validate methods. One table sends raw JSON
 * through the spec found for a method name and compares the exact error text, so the wording and
 * the member paths are part of what is pinned here. Further tests call Validate directly, where
 * messages carry no path, and pick UI payload types by a kind string. The last test fixes the
 * written JSON text and reads it back through the checked decode to show that nothing is lost.
 */
#include "extension/protocol/messages.h"

#include <gtest/gtest.h>

#include "extension/protocol/methods.h"

namespace tw::extension::protocol {
namespace {

// These name the bool in each table row that selects which half of a method's spec decodes the
// text.
constexpr bool kParams = true;
constexpr bool kResult = false;

// The checked read of a method's params or result.
Result<std::any> decode(std::string_view method, bool params, std::string_view raw) {
  // The lookup yields null for an unregistered name, so a mistyped method in a row shows up as a
  // "no method" message instead of a null dereference.
  const MethodSpec* spec = LookupMethod(method);
  if (spec == nullptr) return Errorf("no method %s", method);
  // Both halves of a spec offer the same decode call, and std::any hides the record type, which
  // lets one table cover unrelated records.
  return (params ? spec->params : spec->result)->decode(raw);
}

// Sixteen digits repeated four times give the 64 lowercase hex characters that the sha256 rule
// accepts. The row that starts with ABCDEF in capitals has the same length and fails on case
// alone.
constexpr char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Validation, Table) {
  struct Case {
    const char* method;
    bool params;
    std::string raw;
    // Paths in these messages start with "params" even when the row decodes a result.
    std::string want;  // "" decodes
  };
  // Holds bare members without braces and without seq, so a row can wrap it and append the seq
  // value or extra members it wants to test.
  const std::string ok_intercept = R"("event":"tool.before","payload":{},"timeoutMillis":5000)";
  // Also bare members. One row appends a second maxTokens of -1 after the 0 given here and expects
  // the minimum error, so the later duplicate is the one that counts.
  const std::string request = R"("messages":[],"tools":[],"maxTokens":0)";
  // Ends right after the request key with the outer object still open. A row must supply the
  // request value and then one more closing brace, as in open + "5}".
  const std::string open = R"({"streamId":"s","providerRef":"plugin/p/m","seqBase":0,"request":)";
  // A value must first fit its field's type and then meet the field's rules: seq -1, 1.5 and "1"
  // fail as type mismatches, while 0 converts and falls below the minimum. Messages with a colon
  // after the path, such as "params.chunk: error chunks require error", carry a record's
  // cross-field check. Null depends on the member: payload and a message's content accept it,
  // externalized and toolCall do not. Empty text or null in place of the params acts like {}, so
  // extension/shutdown then reports its missing timeoutMillis. Whitespace may follow the object,
  // but a second value or a stray brace may not.
  const Case cases[] = {
      // Rules and types.
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":1})", ""},
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":0})", "params.seq is below its minimum"},
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":-1})", "params do not match the registered type"},
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":1.5})",
       "params do not match the registered type"},
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":"1"})",
       "params do not match the registered type"},
      {"extension/intercept", kParams, R"({"event":"tool.middle","payload":{},"timeoutMillis":1,"seq":1})",
       "params.event has invalid enum value \"tool.middle\""},
      {"extension/intercept", kParams,
       "{" + ok_intercept + R"(,"seq":1,"externalized":[{"jsonPointer":"/payload","contentRef":"c","totalBytes":1,)" +
           R"("sha256":")" + std::string(kSha) + R"("}]})",
       ""},
      {"extension/intercept", kParams,
       "{" + ok_intercept + R"(,"seq":1,"externalized":[{"jsonPointer":"/payload","contentRef":"c","totalBytes":1,)" +
           R"("sha256":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"}]})",
       "params.externalized[0].sha256 must be a lowercase SHA-256 hex value"},
      {"extension/intercept", kParams,
       "{" + ok_intercept + R"(,"seq":1,"externalized":[{"jsonPointer":" ","contentRef":"c","totalBytes":1,)" +
           R"("sha256":")" + std::string(kSha) + R"("}]})",
       "params.externalized[0].jsonPointer must be non-empty"},
      // Presence and null.
      {"extension/intercept", kParams, R"({"event":"tool.before","seq":1,"payload":null,"timeoutMillis":0})", ""},
      {"extension/intercept", kParams, R"({"event":"tool.before","seq":1,"timeoutMillis":0})",
       "params.payload is required"},
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":1,"externalized":null})",
       "params.externalized must not be null"},
      {"extension/provider/stream/chunk", kParams,
       R"({"streamId":"s","seq":1,"chunk":{"type":"text","toolCall":null}})", "params.chunk.toolCall must not be null"},
      {"extension/provider/stream/chunk", kParams,
       R"({"streamId":"s","seq":1,"chunk":{"type":"done","usage":{)"
       R"("promptTokens":1,"completionTokens":1,"totalTokens":2,)"
       R"("cacheHitTokens":0,"cacheMissTokens":1,"reasoningTokens":0}}})",
       ""},
      {"extension/provider/stream/chunk", kParams,
       R"({"streamId":"s","seq":1,"chunk":{"type":"text","error":{"code":"provider_failed","message":"x"}}})",
       "params.chunk: non-error chunks forbid error"},
      {"extension/provider/stream/chunk", kParams, R"({"streamId":"s","seq":1,"chunk":{"type":"error"}})",
       "params.chunk: error chunks require error"},
      {"extension/provider/stream/chunk", kParams, R"({"streamId":"s","seq":1,"chunk":{"type":"tool_call"}})", ""},
      {"extension/provider/stream/chunk", kParams, R"({"streamId":"s","seq":0,"chunk":{"type":"text"}})",
       "params.seq is below its minimum"},
      {"extension/provider/stream/chunk", kParams, R"({"streamId":"","seq":1,"chunk":{"type":"text"}})",
       "params.streamId must be non-empty"},
      // Lists report the element's index.
      {"extension/provider/stream/open", kParams,
       open + R"({"messages":[],"tools":[{"description":"d","parameters":{}}],"maxTokens":0}})",
       "params.request.tools[0].name is required"},
      {"extension/provider/stream/open", kParams, open + R"({"messages":[],"maxTokens":0}})",
       "params.request.tools is required"},
      {"extension/provider/stream/open", kParams, open + "{" + request + "}}", ""},
      {"extension/provider/stream/open", kParams,
       open + R"({"messages":[],"tools":[{"name":"t","parameters":[]}],"maxTokens":0}})",
       "params.request: tool parameters must be a JSON object"},
      {"extension/provider/stream/open", kParams,
       open + R"({"messages":[],"tools":[{"name":"t","parameters":true}],"maxTokens":0}})",
       "params.request: tool parameters must be a JSON object"},
      {"extension/provider/stream/open", kParams,
       open + R"({"messages":[],"tools":[{"name":"t","parameters":  {"type":"object"}  }],"maxTokens":0}})", ""},
      {"extension/provider/stream/open", kParams,
       open + R"({"messages":[],"tools":[],"maxTokens":0,"responseFormat":{"type":""}}})",
       "params.request.responseFormat.type must be non-empty"},
      {"extension/provider/stream/open", kParams, open + R"({"messages":[{"role":"robot"}],"tools":[],"maxTokens":0}})",
       "params.request.messages[0].role has invalid enum value \"robot\""},
      {"extension/provider/stream/open", kParams, open + R"({"messages":[{"content":null}],"tools":[],"maxTokens":0}})",
       ""},
      {"extension/provider/stream/open", kParams, open + R"({"messages":[5],"tools":[],"maxTokens":0}})",
       "params.request.messages[0] must be a JSON object"},
      {"extension/provider/stream/open", kParams, open + "5}", "params.request must be a JSON object"},
      {"extension/provider/stream/open", kParams, open + "{" + request + R"(,"maxTokens":-1}})",
       "params.request.maxTokens is below its minimum"},
      // The whole text.
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":1} {})", "params contain trailing JSON"},
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":1}})", "params contain trailing JSON"},
      {"extension/intercept", kParams, "{" + ok_intercept + ",\"seq\":1} \n\t ", ""},
      {"extension/intercept", kParams, "[]", "params must be a JSON object"},
      {"extension/intercept", kParams, "{", "params must be a JSON object"},
      {"extension/intercept", kParams, "\"x\"", "params must be a JSON object"},
      {"extension/intercept", kParams, "{" + ok_intercept + R"(,"seq":1,"extra":1})",
       "params do not match the registered type"},
      {"extension/initialized", kParams, "", ""},
      {"extension/initialized", kParams, " \n", ""},
      {"extension/initialized", kParams, "{}", ""},
      {"extension/initialized", kParams, "null", ""},
      {"extension/provider/catalog", kParams, "null", ""},
      {"extension/event", kResult, "null", ""},
      {"extension/initialized", kParams, R"({"x":1})", "params do not match the registered type"},
      {"extension/shutdown", kParams, "null", "params.timeoutMillis is required"},
      {"extension/shutdown", kParams, "", "params.timeoutMillis is required"},
      // Results use the same path.
      {"extension/intercept", kResult, R"({"decision":""})", "params.decision has invalid enum value \"\""},
      {"extension/intercept", kResult, R"({"decision":"replace","replacement":null})", ""},
      {"extension/initialize", kResult, R"({"protocolVersion":"2","name":"n","version":"1"})",
       "params.stateSchemaVersion is required"},
      {"extension/initialize", kResult, R"({"protocolVersion":"2","name":" ","version":"1","stateSchemaVersion":0})",
       "params.name must be non-empty"},
      {"extension/initialize", kResult,
       R"({"protocolVersion":"2","name":"n","version":"1","stateSchemaVersion":0,"providers":[{"ref":"plugin/n/m",)"
       R"("inputPerMillion":-0.5}]})",
       "params.providers[0].inputPerMillion is below its minimum"},
      {"extension/initialize", kResult,
       R"({"protocolVersion":"2","name":"n","version":"1","stateSchemaVersion":0,"requires":[{"namespace":"a",)"
       R"("kind":"tool"}]})",
       "params.requires[0].id is required"},
      {"host/content/read", kResult,
       R"({"contentRef":"c","offset":0,"dataBase64":"","totalBytes":0,"sha256":")" + std::string(kSha) +
           R"(","encoding":"utf16"})",
       "params.encoding has invalid enum value \"utf16\""},
      {"host/content/read", kResult,
       R"({"contentRef":"c","offset":0,"dataBase64":"","nextOffset":-1,"totalBytes":0,"sha256":")" + std::string(kSha) +
           R"(","encoding":"utf8"})",
       "params.nextOffset is below its minimum"},
      {"extension/ui/submit", kParams, R"({"surfaceId":"f","sessionId":"s","generation":1,"values":{"a":[1,{}]}})", ""},
      {"extension/ui/submit", kParams, R"({"surfaceId":"f","sessionId":"s","generation":1})",
       "params.values is required"},
      {"extension/ui/action", kParams, R"({"actionId":"a","sessionId":"s","generation":1,"args":{"k":1}})",
       "params do not match the registered type"},
  };
  for (const Case& c : cases) {
    Result<std::any> got = decode(c.method, c.params, c.raw);
    // A row with no expected message must decode; the error text is streamed only when the
    // expectation fails.
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.method << " " << c.raw << ": " << got.error().Message();
      continue;
    }
    // Stops the test here if the text decoded after all, since the checks below need an error to
    // inspect.
    ASSERT_FALSE(got.ok()) << c.method << " " << c.raw;
    EXPECT_EQ(got.error().Message(), c.want) << c.method << " " << c.raw;
    // Type mismatches, trailing text, missing members and rule failures are all expected to carry
    // this same error kind, so a caller can test for it without parsing the message.
    EXPECT_TRUE(Is(got.error(), kErrValidation)) << c.want;
  }
}

// Member names match without regard to case: EVENT, Seq, timeoutmillis and Externalized each reach
// their field instead of being refused as unknown members.
TEST(Validation, KeysDifferingInCaseFillTheirFields) {
  Result<InterceptParams> p = DecodeAndValidate<InterceptParams>(
      R"({"EVENT":"tool.after","Seq":7,"payload":{"a":1},"timeoutmillis":9,"Externalized":[]})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->event, "tool.after");
  EXPECT_EQ(p->seq, 7u);
  EXPECT_EQ(p->timeout_millis, 9);
  // The payload is held as JSON text, not as a parsed tree, so it is compared as a string.
  EXPECT_EQ(p->payload.str(), R"({"a":1})");
  // An exact name wins over one that differs in case.
  Result<StreamCancelParams> c = DecodeAndValidate<StreamCancelParams>(R"({"streamId":"a","STREAMID":"b"})");
  ASSERT_TRUE(c.ok()) << c.error().Message();
}

// Calls Validate without decoding, which shows the checks that protect records built in code. Each
// step repairs or breaks one field, so the order of the statements decides which message is due.
TEST(Validation, RecordChecksCalledDirectly) {
  StreamChunkParams chunk;
  chunk.stream_id = "s";
  chunk.chunk.type = "text";
  // The id and type are set, but seq still has its default, which is below 1.
  EXPECT_EQ(chunk.Validate().Message(), "seq must be >= 1");
  chunk.seq = 1;
  // With the id and seq now valid, the check reaches the nested chunk, whose message comes back
  // without a path.
  chunk.chunk.arg_chars = -1;
  EXPECT_EQ(chunk.Validate().Message(), "argChars must be non-negative");
  // arg_chars is still -1 here, yet the blank id is reported, which pins the id check ahead of the
  // chunk check.
  chunk.stream_id = " ";
  EXPECT_EQ(chunk.Validate().Message(), "streamId is required");
  ProviderChunk usage;
  usage.type = "usage";
  EXPECT_EQ(usage.Validate().Message(), "usage chunks require usage");

  // Absent lists differ from empty ones.
  ProviderRequest r;
  EXPECT_EQ(r.Validate().Message(), "messages and tools must be arrays");
  // emplace makes the list present but empty. The same message stays due until tools is present as
  // well, because one check covers both lists.
  r.messages.emplace();
  EXPECT_EQ(r.Validate().Message(), "messages and tools must be arrays");
  r.tools.emplace();
  // An Error converts to true when it holds a failure, so false means the request passed.
  EXPECT_FALSE(r.Validate());
  r.max_tokens = -1;
  EXPECT_EQ(r.Validate().Message(), "maxTokens must be non-negative");
  StreamOpenParams open;
  open.stream_id = "s";
  // One missing id is enough: stream_id is set, and the shared message still appears because
  // provider_ref is empty.
  EXPECT_EQ(open.Validate().Message(), "streamId and providerRef are required");
  open.provider_ref = "p";
  // Once both ids are set, the result is that of the default request, whose two lists are absent.
  EXPECT_EQ(open.Validate().Message(), "messages and tools must be arrays");

  Result<ProviderRequest> empty = DecodeAndValidate<ProviderRequest>(R"({"messages":[],"tools":[],"maxTokens":0})");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  // Tests presence before emptiness, since an absent list would also hold no elements but must
  // stay distinct from [].
  EXPECT_TRUE(empty->messages && empty->messages->empty());
  // Empty lists and a zero maxTokens are written out, so the text matches the input and would pass
  // the presence checks again.
  EXPECT_EQ(*json::Marshal(*empty), R"({"messages":[],"tools":[],"maxTokens":0})");
}

// The kind string picks the record that the raw text is decoded into, and that record's rules then
// apply with paths rooted at "params". An unknown kind fails before any member is looked at, so
// its message names the kind and has no path.
TEST(Validation, UIPayloadsByKind) {
  struct Case {
    // Selects the decoder: true for publish kinds, false for request kinds.
    bool publish;
    const char* kind;
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {true, "notification", R"({"title":""})", "params.title must be non-empty"},
      {true, "notification", R"({"title":"t","severity":"warn"})", ""},
      {true, "status", R"({"label":"l"})", ""},
      {true, "status", R"({"label":"l","severity":"loud"})", "params.severity has invalid enum value \"loud\""},
      {true, "status", R"({"label":"l","progress":null})", "params.progress must not be null"},
      {true, "card", R"({"actions":[{"actionId":"a"}]})", "params.actions[0].label is required"},
      {true, "form", R"({"fields":[{"key":"k","kind":"input","default":[1]}]})", ""},
      {true, "form", R"({"fields":[{"key":"k","kind":"slider"}]})",
       "params.fields[0].kind has invalid enum value \"slider\""},
      {true, "banner", "{}", "protocol: unknown UI surface kind \"banner\""},
      {false, "select", R"({"fields":[]})", ""},
      {false, "confirm", R"({})", "params.fields is required"},
      {false, "wizard", "{}", "protocol: unknown UI request kind \"wizard\""},
  };
  for (const Case& c : cases) {
    // The two decoders return different Result types, so only their errors can share one
    // expression. Keeping the Error by value lets it outlive the temporary Result.
    const Error err =
        c.publish ? DecodeUIPublishPayload(c.kind, c.raw).error() : DecodeUIRequestPayload(c.kind, c.raw).error();
    // A successful decode leaves an Error that tests false, which is mapped to "" to match the
    // rows that expect success.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.kind << " " << c.raw;
  }
  Result<UIPublishPayload> status = DecodeUIPublishPayload("status", R"({"label":"l","progress":0.5})");
  ASSERT_TRUE(status.ok());
  // Must hold before std::get below, which throws if the variant contains another type.
  ASSERT_TRUE(std::holds_alternative<UIStatusPayload>(*status));
  // 0.5 has an exact binary form, so comparing for equality is reliable here.
  EXPECT_EQ(std::get<UIStatusPayload>(*status).progress, 0.5);
}

// Pins the exact text written for records, including member order and which unset members appear.
// Adding, renaming or reordering a written member changes these strings.
TEST(Writing, RequiredMembersAlwaysOptionalOnesWhenSet) {
  InitializeParams p;
  p.protocol_version = "2";
  p.protocol_id = std::string(kProtocolID);
  // Members are filled by position, so reordering the record's fields would shift the values. The
  // empty fourth member does not appear in the expected text below.
  p.session = {"s1", "/w", 3, ""};
  p.capabilities = {true, "tui", "2", 1};
  p.dependency_schema_version = 1;
  // The manifest was never set but is still written as {}, in contrast to the empty session member
  // that is left out.
  EXPECT_EQ(*json::Marshal(p), R"({"protocolVersion":"2","protocolId":"tarnwick.extension.v2","manifest":{},)"
                               R"("session":{"sessionId":"s1","workspaceRoot":"/w","generation":3},)"
                               R"("capabilities":{"contentRefs":true,"uiHost":"tui","protocolVersion":"2",)"
                               R"("dependencySchemaVersion":1},"dependencySchemaVersion":1})");
  // An unset path list is written as an empty array, not as null and not left out.
  EXPECT_EQ(*json::Marshal(ResourcesChangedParams{}), R"({"paths":[]})");
  // The unset payload becomes null and the zero timeout is kept, while the empty externalized list
  // is dropped. The reading side accepts this shape: a table row decodes the same members with a
  // null payload.
  EXPECT_EQ(*json::Marshal(InterceptParams{"tool.before", 1, {}, 0, {}}),
            R"({"event":"tool.before","seq":1,"payload":null,"timeoutMillis":0})");
  // The fourth value sets next_offset to 0, which differs from leaving it unset.
  ContentReadResult chunk{"c", 0, "", 0, 0, kSha, "utf8"};
  // Presence decides whether the member is written, not its value: an offset of 0 appears, and
  // after the reset below the name is gone from the text.
  EXPECT_NE(json::Marshal(chunk)->find(R"("nextOffset":0)"), std::string::npos);
  chunk.next_offset.reset();
  EXPECT_EQ(json::Marshal(chunk)->find("nextOffset"), std::string::npos);
  // What the host writes reads back through the checked path.
  Result<InitializeParams> back = DecodeAndValidate<InitializeParams>(*json::Marshal(p));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing whole records shows that members left out of the text come back as the same empty
  // values they had in p.
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace tw::extension::protocol
