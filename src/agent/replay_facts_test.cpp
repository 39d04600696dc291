/*
 * Builds small histories by hand, drops their tool turns and looks at the text of the user message
 * that receives the facts. Cases that must change nothing compare list identity instead. One test
 * goes through an Agent with a real session, because the check for duplicate results is made there
 * and not in the free function.
 */
#include "agent/replay_facts.h"

#include "agent/agent.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

using provider::Message;

Message user(std::string text) {
  Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

// Puts all calls into one assistant message, so the results that follow must form one run of tool
// messages to be found.
Message calls(std::vector<std::pair<std::string, std::string>> list) {
  Message m;
  m.role = "assistant";
  for (auto& [id, name] : list) {
    provider::ToolCall c;
    c.id = id;
    c.name = name;
    c.arguments = "{}";
    m.tool_calls.push_back(std::move(c));
  }
  return m;
}

Message result(std::string id, std::string name, std::string content, std::string state = "completed") {
  Message m;
  m.role = "tool";
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  m.content = std::move(content);
  m.tool_run_state = std::move(state);
  return m;
}

// The projection of a history whose tool turns were all dropped: the user
// messages alone.
provider::MessageList usersOnly(const std::vector<Message>& covered) {
  std::vector<Message> out;
  for (const Message& m : covered) {
    if (m.role == "user") out.push_back(m);
  }
  return provider::MessageList(std::move(out));
}

// Each output has 14 bytes, so 24 of them stay far below the byte limits and the count limit alone
// decides. The record still receives all 30 calls, hence the line about 6 omitted ones.
TEST(ReplayFacts, ThirtyCompletedCallsCaptureTwentyFour) {
  std::vector<Message> covered = {user("fix it")};
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < 30; ++i) list.emplace_back("c" + std::to_string(i), "read_file");
  covered.push_back(calls(list));
  for (int i = 0; i < 30; ++i) covered.push_back(result("c" + std::to_string(i), "read_file", "out <b> & more"));
  provider::MessageList got = withReplayRecoveryFacts(covered, usersOnly(covered));
  ASSERT_EQ(got.size(), 1u);
  const std::string& text = got[0].content;
  EXPECT_NE(text.find("<interrupted-turn-recovery>"), std::string::npos);
  EXPECT_NE(text.find("- ... 6 additional completed tool pair(s) omitted"), std::string::npos) << text;
  // Fixes the order: the user's own text stands after the recovery record and before the results.
  EXPECT_NE(text.find("\n\nfix it\n\n<completed-tool-results>\n"), std::string::npos);
  size_t start = text.find("{\"current_user_turn\":1,");
  ASSERT_NE(start, std::string::npos) << text;
  std::string doc = text.substr(start, text.rfind("\n</completed-tool-results>") - start);
  size_t outputs = 0;
  // The closing quote in the search text keeps "output_truncated" from being counted.
  for (size_t p = doc.find("\"output\""); p != std::string::npos; p = doc.find("\"output\"", p + 1)) ++outputs;
  EXPECT_EQ(outputs, 24u);
  EXPECT_NE(doc.find("out \\u003cb\\u003e \\u0026 more"), std::string::npos);
  EXPECT_EQ(doc.find('<'), std::string::npos);
}

TEST(ReplayFacts, OutputsAreCutPerResultAndInTotal) {
  std::vector<Message> covered = {user("go")};
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < 5; ++i) list.emplace_back("c" + std::to_string(i), "bash");
  covered.push_back(calls(list));
  // "é" straddles the 8192-byte cut of the first output.
  std::string first = std::string(8191, 'a') + "\xC3\xA9" + std::string(10000 - 8193, 'b');
  covered.push_back(result("c0", "bash", first));
  // Every output is longer than 8192 bytes. The first three take 24577 bytes together, which
  // leaves 8191 for the fourth.
  for (int i = 1; i < 5; ++i) covered.push_back(result("c" + std::to_string(i), "bash", std::string(10000, 'x')));
  std::string text = withReplayRecoveryFacts(covered, usersOnly(covered))[0].content;
  // The closing quote right after the two-byte character shows that the cut moved to 8193 and let
  // no "b" in.
  EXPECT_NE(text.find(std::string(8191, 'a') + "\xC3\xA9\",\"output_truncated\":true}"), std::string::npos);
  // 8193 + 8192 + 8192 + 8191 bytes reach the total; the fifth is not captured.
  EXPECT_NE(text.find("\"tool_call_id\":\"c3\""), std::string::npos);
  // The fifth call is still listed as completed in the record; only its output is left out.
  EXPECT_EQ(text.find("\"tool_call_id\":\"c4\""), std::string::npos);
}

TEST(ReplayFacts, WhatAddsNothing) {
  std::vector<Message> covered = {user("a"), calls({{"c1", "bash"}}), result("c1", "bash", "ok")};
  // Every call kept: the very same list.
  provider::MessageList same(covered);
  EXPECT_TRUE(withReplayRecoveryFacts(covered, same).SameAs(same));
  // Only user-confirmed calls dropped.
  std::vector<Message> confirmed = {user("a"), calls({{"c1", "bash"}}), result("c1", "bash", "ok", "user_confirmed")};
  provider::MessageList p = usersOnly(confirmed);
  // The call does land in the record, but its list is not among those that make a change
  // worthwhile.
  EXPECT_TRUE(withReplayRecoveryFacts(confirmed, p).SameAs(p));
  // Three user messages covered, two in the projection.
  std::vector<Message> three = {user("a"), user("b"), calls({{"c1", "bash"}}), result("c1", "bash", "ok"), user("c")};
  provider::MessageList two({user("a"), user("b")});
  // The dropped call is completed and its output captured, yet the third user message has no
  // counterpart, so nothing is attached.
  EXPECT_TRUE(withReplayRecoveryFacts(three, two).SameAs(two));
}

// The user message "b" ends the search for the result at once, so the recorded "ok" is never read.
// The facts go to the second user message, the last one covered.
TEST(ReplayFacts, SeparatedResultIsUnknown) {
  std::vector<Message> covered = {user("a"), calls({{"c1", "bash"}}), user("b"), result("c1", "bash", "ok")};
  std::string text = withReplayRecoveryFacts(covered, usersOnly(covered))[1].content;
  EXPECT_NE(text.find("c1"), std::string::npos);
  EXPECT_EQ(text.find("<completed-tool-results>"), std::string::npos);
  EXPECT_NE(text.find("completed_tools: none"), std::string::npos) << text;
}

TEST(ReplayFacts, DuplicateResultsInTheConversationMakeTheStateUnknown) {
  std::vector<Message> history = {user("a"), calls({{"c1", "bash"}}), result("c1", "bash", "ok"),
                                  result("c1", "bash", "ok again")};
  auto session = std::make_shared<Session>(history);
  // The provider, tools and recorder can be null here, as the method under test reads only the
  // session.
  auto a = Agent::New(nullptr, nullptr, session, nullptr, {});
  // Without the session's check, the first "ok" would match the call and be captured as completed.
  std::string text = a->replayRecoveryFacts(history, usersOnly(history))[0].content;
  EXPECT_EQ(text.find("<completed-tool-results>"), std::string::npos) << text;
  EXPECT_NE(text.find("completed_tools: none"), std::string::npos) << text;
}

TEST(ReplayFacts, EmptyResultsGiveNoBlock) {
  EXPECT_EQ(replayCompletedResultsBlock({}, 3), "");
  std::string b = replayCompletedResultsBlock({{2, "c", "n", "o", false}}, 3);
  // The exact text also shows that "output_truncated" is left out when false.
  EXPECT_EQ(b.substr(b.find('{')),
            "{\"current_user_turn\":3,\"results\":[{\"user_turn\":2,\"tool_call_id\":\"c\","
            "\"name\":\"n\",\"output\":\"o\"}]}\n</completed-tool-results>");
  // Equals the length of the introduction, so it must follow any change of that wording.
  EXPECT_EQ(b.find('{'), 428u);  // the introduction, blank line included
}

}  // namespace
}  // namespace tw::agent
