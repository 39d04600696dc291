// The messages of a model request as the turn loop builds them from the
// conversation's shared records.

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "event/recorder_for_test.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using testing::ScriptedProvider;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

provider::ToolCall Call(std::string id, std::string args = R"({"path":"a.txt"})") {
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = "read_file";
  c.arguments = std::move(args);
  return c;
}

provider::Message Result(std::string id, std::string content, std::string state = "completed") {
  provider::Message m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = "read_file";
  m.tool_run_state = std::move(state);
  return m;
}

// A conversation with every kind of change a request makes: a stored system
// message replaced by the prompt, a timed user message with an execution
// policy, host records on calls and results, a local-only note, a call cut
// off at the output limit that never ran, an orphan result and a call whose
// result is missing; and messages that need no change at all.
std::vector<provider::Message> Conversation() {
  std::vector<provider::Message> conv = {Msg("system", "stored system")};
  provider::Message user = Msg("user", "read it\n\n<execution-policy mode=\"x\">stay</execution-policy>\n");
  user.created_at = 1700000000000;
  conv.push_back(user);
  conv.push_back(Msg("assistant", "plain answer"));
  provider::Message calls = Msg("assistant", "");
  calls.tool_calls = {Call("c1"), Call("c2", R"({"path":"b.t)")};
  calls.tool_calls[0].recovery = provider::ToolCallRecord{};
  conv.push_back(calls);
  provider::Message first = Result("c1", "alpha");
  first.read_result = json::RawMessage(R"({"lines":1})");
  conv.push_back(first);
  conv.push_back(Result("c2", "cancelled: context cancelled before execution", "not_started"));
  provider::Message note = Msg("user", "local note");
  note.local_only = true;
  conv.push_back(note);
  conv.push_back(Msg("user", "plain question"));
  conv.push_back(Result("c9", "orphan"));
  provider::Message pending = Msg("assistant", "one more read");
  pending.tool_calls = {Call("c3")};
  conv.push_back(pending);
  conv.push_back(Msg("assistant", "another plain answer"));
  return conv;
}

class RequestMessagesTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<Agent> Make(std::vector<provider::Message> messages) {
    AgentOptions o;
    o.model_ref = "scripted/m";
    o.system_prompt = GetParam();
    return Agent::New(prov_, tools_, std::make_shared<Session>(std::move(messages)), rec_, o);
  }

  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// The shared build gives exactly the messages of the copying one, and every
// message that needed no change is the conversation's own record.
TEST_P(RequestMessagesTest, SharesWhatItDoesNotChange) {
  auto a = Make(Conversation());
  const Transcript visible = a->modelVisibleMessages();
  const provider::MessageList shared(visible.refs());

  const std::vector<provider::Message> copied =
      a->normalizeModelRequestMessages(requestMessagesWithSystemPrompt(GetParam(), visible.ToVector()));
  const provider::MessageList built = a->modelRequestMessages(shared);
  EXPECT_EQ(built.ToVector(), copied);
  // Each change was made.
  // The prompt takes the stored system message's place.
  ASSERT_EQ(built.size(), 10u);
  EXPECT_EQ(built[0].content, GetParam().empty() ? "stored system" : GetParam());
  EXPECT_EQ(built[1].content, "read it");
  EXPECT_EQ(built[1].created_at, 0);
  EXPECT_FALSE(built[3].tool_calls[0].recovery.has_value());
  EXPECT_EQ(built[3].tool_calls[1].arguments, "{}");
  EXPECT_EQ(built[4].tool_run_state, "");
  EXPECT_TRUE(built[4].read_result.empty());
  EXPECT_EQ(built[6].content, "plain question");
  EXPECT_EQ(built[7].role, "user");
  EXPECT_EQ(built[7].content.find("[Historical tool observation"), 0u);

  std::vector<std::string> kept;
  for (const provider::MessageRef& r : built.refs()) {
    for (const MessageRef& v : visible.refs()) {
      if (r == v) kept.push_back(std::string(r->content.view()));
    }
  }
  // (The call without a result is paired later, by the adapter's normalisation.)
  std::vector<std::string> want = {"plain answer", "plain question", "one more read", "another plain answer"};
  if (GetParam().empty()) want.insert(want.begin(), "stored system");
  EXPECT_EQ(kept, want);
  // The conversation's records are untouched.
  EXPECT_EQ(visible.ToVector(), Conversation());
  // Its estimate reads the shared records too, and measures the same.
  EXPECT_EQ(a->estimatedVisibleRequestTokens(shared), a->estimatedVisibleRequestTokens(visible.ToVector()));
}

// A conversation that grew since the last request is normalised and
// measured in its new part only: each request gives what a whole
// normalisation gives, and the groups before the growth come back as the
// records made for the last request.
TEST_P(RequestMessagesTest, AGrownConversationReusesTheLastRequest) {
  auto a = Make(Conversation());
  const Transcript visible = a->modelVisibleMessages();
  const std::vector<MessageRef>& all = visible.refs();
  for (size_t n = 1; n <= all.size(); ++n) {
    const provider::MessageList prefix(std::vector<provider::MessageRef>(all.begin(), all.begin() + n));
    std::vector<provider::Message> plain;
    for (size_t i = 0; i < n; ++i) plain.push_back(*all[i]);
    const std::vector<provider::Message> copied =
        a->normalizeModelRequestMessages(requestMessagesWithSystemPrompt(GetParam(), std::move(plain)));
    const provider::MessageList first = a->modelRequestMessages(prefix);
    EXPECT_EQ(first.ToVector(), copied) << n;
    // The same list again: the same records.
    const provider::MessageList again = a->modelRequestMessages(prefix);
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again.ref(i), first.ref(i)) << n << " " << i;
    EXPECT_EQ(a->estimatedVisibleRequestTokens(prefix),
              a->estimatedVisibleRequestTokens(std::vector<provider::Message>(prefix.begin(), prefix.end())))
        << n;
  }
}

INSTANTIATE_TEST_SUITE_P(SystemPrompt, RequestMessagesTest, ::testing::Values("", "configured prompt"));

}  // namespace
}  // namespace tw::agent
