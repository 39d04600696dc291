/*
 * Checks the replay decisions, both history projections and the raw item helpers against providers
 * built in the test. PolicyProvider answers the replay probes from two public fields, so a case
 * sets caps and empty_fallback first and then hands the provider's address to the function under
 * test. ConvertingProvider adds conversion to that, and BareProvider implements no policy
 * interface, which exercises the defaults. The projection tests look at the caller's list as well
 * as the result, since a projection must return the same list or a new one.
 */
#include "provider/replay.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

// A provider whose replay policy is set by the test.
class PolicyProvider : public Provider,
                       public AssistantReasoningReplayPolicy,
                       public ReasoningCapabilitiesProvider,
                       public EmptyReasoningFallbackPolicy {
 public:
  std::string Name() const override { return "policy"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Error::New("unused"); }
  // Demands replay for an assistant message whether or not it has tool calls, so even a plain text
  // answer is subject to the policy.
  bool RequiresAssistantReasoningReplay(const Message& m) const override { return m.role == kRoleAssistant; }
  provider::ReasoningReplayCapabilities ReasoningReplayCapabilities() const override { return caps; }
  bool AllowsEmptyReasoningFallback() const override { return empty_fallback; }

  provider::ReasoningReplayCapabilities caps;
  bool empty_fallback = false;
};

// Converts reasoning text into visible text.
class ConvertingProvider : public PolicyProvider, public ReasoningReplayConverter {
 public:
  std::pair<Message, bool> ConvertReasoningReplay(const Message& m) const override {
    // A message whose reasoning sits only in thinking blocks counts as not converted, because just
    // the plain text field is looked at.
    if (m.reasoning_content.empty()) return {m, false};
    Message out = m;
    // The reasoning goes in front of the visible text and is then cleared, so it is not carried
    // twice: reasoning "why" with content "a" becomes "why\n\na".
    out.content = m.reasoning_content + "\n\n" + m.content;
    out.reasoning_content.clear();
    return {out, true};
  }
};

class BareProvider : public Provider {
 public:
  std::string Name() const override { return "bare"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Error::New("unused"); }
};

// Tests vary only the id, since that is what ties a tool result to its call.
ToolCall Call(std::string id) {
  ToolCall c;
  c.id = std::move(id);
  c.name = "t";
  c.arguments = "{}";
  return c;
}

ServerSearchCall Search(std::string id) {
  ServerSearchCall s;
  s.id = std::move(id);
  return s;
}

Message Assistant(std::string content) {
  Message m;
  m.role = std::string(kRoleAssistant);
  m.content = std::move(content);
  return m;
}

Message Text(std::string_view role, std::string content) {
  Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

// The id must equal that of a Call in an earlier assistant message for the result to count as its
// answer.
Message ToolResult(std::string id) {
  Message m = Text(kRoleTool, "out");
  m.tool_call_id = std::move(id);
  return m;
}

TEST(ReplayTest, NoPolicyIsDirectAndKeepsTheList) {
  BareProvider bare;
  Message m = Assistant("hi");
  // Under a policy, this status or an unfinished response would each lead to "reject"; getting
  // "direct" shows that the missing policy is decisive.
  m.reasoning_status = "in_progress";
  m.tool_calls.push_back(Call("c1"));
  EXPECT_EQ(DecideReasoningReplay(nullptr, false, m), kReplayDirect);
  EXPECT_EQ(DecideReasoningReplay(&bare, false, m), kReplayDirect);
  MessageList history{Text(kRoleUser, "q"), m, ToolResult("c1")};
  // SameAs tests that the very same list came back, which a copy with equal contents would not
  // satisfy.
  EXPECT_TRUE(ProjectReplaySafeMessages(&bare, history).SameAs(history));
  EXPECT_TRUE(ProjectReplaySafeMessages(nullptr, history).SameAs(history));
}

TEST(ReplayTest, Decisions) {
  // The last ThinkingBlock field holds the opaque data of a redacted block, so it stays empty for
  // ordinary thinking.
  auto thinking = [](std::string text, std::string signature) {
    Message m = Assistant("a");
    m.thinking_blocks.push_back(ThinkingBlock{"thinking", std::move(text), std::move(signature), ""});
    return m;
  };
  Message in_progress = Assistant("a");
  in_progress.reasoning_content = "why";
  in_progress.reasoning_status = "in_progress";
  Message redacted_empty = Assistant("a");
  redacted_empty.thinking_blocks.push_back(ThinkingBlock{"redacted_thinking", "", "", ""});
  Message redacted = Assistant("a");
  redacted.thinking_blocks.push_back(ThinkingBlock{"redacted_thinking", "", "", "opaque"});
  Message plain = Assistant("a");
  plain.reasoning_content = "why";

  struct Case {
    const char* name;
    Message message;
    bool finished;
    bool require_signature;
    bool empty_fallback;
    std::string_view want;
  };
  // The same unsigned block moves from direct to recover once a signature is required, and to
  // compatible once the empty fallback is allowed as well. A redacted block is judged by its data
  // instead: with data it is direct even though a signature is required and it has none.
  const Case cases[] = {
      {"in progress", in_progress, true, false, false, kReplayReject},
      {"cut-off response", plain, false, false, false, kReplayReject},
      {"unsigned thinking", thinking("t", ""), true, false, false, kReplayDirect},
      {"unsigned thinking, signature required", thinking("t", ""), true, true, false, kReplayRecover},
      {"signed thinking", thinking("t", "sig"), true, true, false, kReplayDirect},
      {"empty fallback", thinking("t", ""), true, true, true, kReplayCompatible},
      {"redacted without data", redacted_empty, true, false, false, kReplayRecover},
      {"redacted with data", redacted, true, true, false, kReplayDirect},
  };
  for (const Case& c : cases) {
    // A fresh provider for each row keeps one row's settings from reaching the next.
    PolicyProvider p;
    p.caps.format = std::string(kReplayFormatAnthropicThinking);
    p.caps.require_signature = c.require_signature;
    p.empty_fallback = c.empty_fallback;
    EXPECT_EQ(DecideReasoningReplay(&p, c.finished, c.message), c.want) << c.name;
  }

  ConvertingProvider converting;
  // The plain message has no signature, so requiring one rules out "direct" and leaves conversion
  // as the way to "compatible".
  converting.caps.require_signature = true;
  EXPECT_EQ(DecideReasoningReplay(&converting, true, plain), kReplayCompatible);
  EXPECT_TRUE(CanReplayAssistantMessage(&converting, plain));
}

TEST(ReplayTest, ResponsesItems) {
  struct Case {
    const char* raw;
    bool want;
  };
  // An empty summary array counts as present while null does not, and an unfinished status
  // outweighs existing content. A "type" that is not a string and text that is not JSON both give
  // false rather than an error.
  const Case cases[] = {
      {R"({"type":"reasoning","summary":[]})", true},
      {R"({"type":"reasoning","summary":null})", false},
      {R"({"type":"reasoning","encrypted_content":"e"})", true},
      {R"({"type":"reasoning","content":[{"type":"reasoning_text"}],"status":"incomplete"})", false},
      {R"({"type":"reasoning","content":"x","status":"in_progress"})", false},
      {R"({"type":"message","content":"x"})", false},
      {R"({"type":5,"content":"x"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReplayableResponsesReasoning(c.raw), c.want) << c.raw;

  std::vector<json::RawMessage> items{json::RawMessage(R"({"type":"reasoning","summary":[]})")};
  // Equal contents do not make two items the same; only a shared non-empty id does.
  UpsertResponsesItem(items, json::RawMessage(R"({"type":"reasoning","summary":[]})"));
  EXPECT_EQ(items.size(), 2u);  // no id: always appended
  UpsertResponsesItem(items, json::RawMessage(R"({"id":"r1","type":"reasoning","summary":[]})"));
  // Replaces the item at index 2 in place, so the size stays 3 and the order is kept.
  UpsertResponsesItem(items, json::RawMessage(R"({"id":"r1","type":"reasoning","summary":["new"]})"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].str(), R"({"id":"r1","type":"reasoning","summary":["new"]})");

  std::vector<json::RawMessage> mixed{json::RawMessage(R"({"type":"reasoning"})"),
                                      json::RawMessage(R"({"type":"web_search_call","id":"w"})"),
                                      json::RawMessage("oops")};
  std::vector<json::RawMessage> kept = WithoutResponsesReasoning(mixed);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], mixed[1]);
  EXPECT_EQ(kept[1], mixed[2]);
}

TEST(ReplayTest, StrictProjectionDropsUnreplayableTurnWithItsResults) {
  PolicyProvider p;
  p.caps.format = std::string(kReplayFormatAnthropicThinking);
  p.caps.require_signature = true;
  // The content is blank, so once the unsigned thinking and the calls are gone nothing is left and
  // the whole turn is dropped, along with the results for "a" and "b".
  Message turn = Assistant(" ");
  turn.thinking_blocks.push_back(ThinkingBlock{"thinking", "t", "", ""});
  turn.tool_calls.push_back(Call("a"));
  turn.tool_calls.push_back(Call("b"));
  Message answer = Assistant("kept text");
  answer.reasoning_content = "unsigned";
  // A signature of blanks counts as missing; otherwise this answer would be replayable and keep
  // its reasoning and search.
  answer.reasoning_signature = " ";
  answer.server_search.push_back(Search("s"));
  MessageList history{Text(kRoleUser, "q1"), turn,   ToolResult("a"),      ToolResult("b"),
                      Text(kRoleUser, "q2"), answer, Text(kRoleUser, "q3")};
  MessageList out = ProjectReplaySafeMessages(&p, history);
  // Seven messages less the turn and its two results leave four, so the answer moves from index 5
  // to index 2.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].content, "q1");
  EXPECT_EQ(out[1].content, "q2");
  EXPECT_EQ(out[2].content, "kept text");
  EXPECT_TRUE(out[2].reasoning_content.empty());
  EXPECT_TRUE(out[2].reasoning_signature.empty());
  EXPECT_TRUE(out[2].server_search.empty());
  EXPECT_EQ(out[3].content, "q3");
  // The caller's list is untouched.
  EXPECT_EQ(history.size(), 7u);
  EXPECT_EQ(history[5].reasoning_content, "unsigned");
}

TEST(ReplayTest, StrippingAPrefix) {
  PolicyProvider p;  // no format: plain reasoning text is replayable
  std::vector<Message> msgs;
  for (int i = 0; i < 5; ++i) {
    // Even indexes are user messages and odd ones assistant messages with reasoning; index 4 is
    // replaced below so that the history also ends in reasoning.
    Message m = i % 2 == 0 ? Text(kRoleUser, "u") : Assistant("a");
    if (m.role == kRoleAssistant) m.reasoning_content = "r";
    msgs.push_back(m);
  }
  msgs[4] = Assistant("late");
  msgs[4].reasoning_content = "r4";
  MessageList history(msgs);

  // The list has five messages, so a prefix of 6 is out of range and the input comes back
  // unchanged, as it does for -1.
  auto [same, unchanged] = ProjectReasoningStrippedMessagesPrefix(&p, history, 6);
  EXPECT_FALSE(unchanged);
  EXPECT_TRUE(same.SameAs(history));
  EXPECT_TRUE(ProjectReasoningStrippedMessagesPrefix(&p, history, -1).first.SameAs(history));

  // A prefix of 3 covers indexes 0 to 2, so only the assistant message at index 1 loses its
  // reasoning; those at 3 and 4 keep theirs.
  auto [out, changed] = ProjectReasoningStrippedMessagesPrefix(&p, history, 3);
  EXPECT_TRUE(changed);
  ASSERT_EQ(out.size(), 5u);
  // The stripped message had text, so it stays as plain content.
  EXPECT_EQ(out[1].content, "a");
  EXPECT_TRUE(out[1].reasoning_content.empty());
  EXPECT_EQ(out[3].reasoning_content, "r");
  EXPECT_EQ(out[4].reasoning_content, "r4");

  // A provider that does not require replay keeps the stripped message with
  // state "incomplete".
  BareProvider bare;
  auto [bare_out, bare_changed] = ProjectReasoningStrippedMessages(&bare, history);
  EXPECT_TRUE(bare_changed);
  EXPECT_EQ(bare_out[1].reasoning_state, "incomplete");
  EXPECT_EQ(bare_out[1].content, "a");
}

}  // namespace
}  // namespace tw::provider
