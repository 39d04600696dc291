/*
 * Feeds replacement texts to decodePayload by point name and compares the outcome with an exact
 * error text or an expected value. A table sets refusals beside close inputs that pass, a second
 * test looks inside a decoded record, and the last goes the other way, encoding payloads and
 * sending one back through the decoder. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "extension/dispatch/dispatch.h"

namespace tw::extension::dispatch {
namespace {

// Maps success to the empty string, so that one equality check covers acceptance and refusal
// alike.
std::string decodeError(std::string_view point, std::string_view replacement) {
  tw::Result<Payload> r = decodePayload(point, replacement);
  return r.ok() ? "" : r.error().Message();
}

// Close pairs mark the limits: empty arguments and an object padded with spaces pass while "[1]"
// fails, and an empty messages list passes while null or a missing field fails.
TEST(DecodePayload, RefusesWhatTheHostCannotTake) {
  struct Case {
    std::string point;
    std::string replacement;
    std::string want;  // empty: accepted
  } cases[] = {
      {"tool.before", R"({"arguments":"{}"})", "name must be non-empty"},
      {"tool.before", R"({"name":"bash","arguments":"[1]"})", "arguments must be a JSON object"},
      {"tool.before", R"({"name":"bash","arguments":""})", ""},
      {"tool.before", R"({"name":"bash","arguments":"  {\"a\":1}  "})", ""},
      {"tool.before", R"({"name":"bash","other":1})",
       "replacement does not match the tool.before payload: json: unknown field \"other\""},
      {"tool.before", R"({"name":"a"} {"name":"b"})", "replacement contains trailing JSON"},
      {"tool.before", "   ", "replacement is empty"},
      {"nowhere", "{}", "no payload DTO registered for nowhere"},
      {"session.save", R"({"phase":"load"})", "phase \"load\" does not match point session.save"},
      {"session.save", R"({"phase":"save","sessionPath":"/s"})", ""},
      {"session.save", R"({"phase":"later"})", R"(phase must be one of "start", "end", "load", "save", "rotate")"},
      {"permission.decision", R"({"name":"bash","hostDecision":"ask"})", R"(hostDecision must be "allow" or "deny")"},
      {"permission.decision", R"({"name":"bash","hostDecision":"deny"})", ""},
      {"context.prepare", "{}", "messages must be an array"},
      {"context.prepare", R"({"messages":null})", "messages must be an array"},
      {"context.prepare", R"({"messages":[]})", ""},
      {"compaction.prepare", R"({"guidance":"short"})", "messages must be an array"},
      {"provider.response",
       R"({"calls":[{"id":"1","name":"a","arguments":"{}"},{"id":"","name":"b","arguments":"{}"}]})",
       "calls[1]: id and name must be non-empty"},
      {"provider.request", R"({"request":{"messages":[],"tools":[],"maxTokens":0}})", ""},
      {"input.receive", R"({"text":""})", "text must be non-empty"},
      {"agent.before_start", R"({"model":"m"})", "sessionId must be non-empty"},
      {"system_prompt.build", R"({"prompt":"p"})", "workspaceRoot must be non-empty"},
      {"compaction.complete", R"({})", "summary must be non-empty"},
      {"frontend.event", R"({"text":"t"})", "kind must be non-empty"},
  };
  for (const Case& c : cases) {
    // The point and the input are printed because many rows share a point; EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(decodeError(c.point, c.replacement), c.want) << c.point << " " << c.replacement;
  }
}

TEST(DecodePayload, AReplacementIsACompleteRecord) {
  tw::Result<Payload> r = decodePayload("tool.before", R"({"name":"bash","arguments":"{\"command\":\"ls\"}"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // std::get throws unless the point selected ToolBeforePayload. Decoding removes one level of
  // escaping only: arguments stays JSON text and is not parsed into fields.
  EXPECT_EQ(std::get<ToolBeforePayload>(*r), (ToolBeforePayload{"bash", R"({"command":"ls"})"}));
  r = decodePayload("context.prepare",
                    R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","name":"n","arguments":"[]"}]}]})");
  // "[]" is valid JSON but not an object, so a tool call nested inside message 0 is enough to
  // refuse the whole replacement.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "transcript gate: tool arguments must be a JSON object at message 0");
}

TEST(Payloads, EmptyMessagesAreWrittenAsAList) {
  // A default payload holds no messages; it has to be written as [] because the decoder refuses
  // null or a missing list.
  EXPECT_EQ(*EncodePayload(ContextPayload{}), R"({"messages":[]})");
  EXPECT_EQ(*EncodePayload(CompactionPreparePayload{}), R"({"messages":[]})");
  // What the host sends comes back through the check unchanged.
  EXPECT_TRUE(decodePayload("context.prepare", *EncodePayload(ContextPayload{})).ok());
  EXPECT_EQ(*EncodePayload(SessionPayload{"/s", "start"}), R"({"sessionPath":"/s","phase":"start"})");
}

}  // namespace
}  // namespace tw::extension::dispatch
