// Unresolved tool calls: what survives whole-list replacements, what the next
// turn is told and what the front ends count.

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/tool_recovery.h"
#include "base/strings.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;

// The record repeats the call's id and tool name in its identity because the reads report from the
// record, not from the call that holds it. Arguments stay an empty JSON object, as these tests
// look only at record state.
provider::ToolCall Recorded(std::string id, std::string tool, std::string_view state, bool read_only,
                            std::string attempt = "") {
  provider::ToolCall c;
  c.id = id;
  c.name = tool;
  c.arguments = "{}";
  provider::ToolCallRecord r;
  r.identity.call_id = id;
  r.identity.canonical_tool = tool;
  // Attempts are what the reads deduplicate on. Two records built here with id "w" and no explicit
  // attempt both get "att-w" and so count as one attempt, which the statistics test relies on.
  r.identity.attempt_id = attempt.empty() ? "att-" + id : attempt;
  r.state = std::string(state);
  r.read_only = read_only;
  c.recovery = r;
  return c;
}

// Each message gets a fresh id here, so a message without one of its own can only come from inside
// the session, as the carrier in the first test does.
provider::Message Msg(std::string role, std::string content = "") {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = NewMessageID();
  return m;
}

provider::Message Assistant(std::vector<provider::ToolCall> calls) {
  provider::Message m = Msg("assistant");
  m.tool_calls = std::move(calls);
  return m;
}

// Keeps the order of the records, so comparing the result also checks the order in which the agent
// listed them.
std::vector<std::string> CallIDs(const std::vector<provider::ToolCallRecord>& records) {
  std::vector<std::string> out;
  for (const provider::ToolCallRecord& r : records) out.push_back(r.identity.call_id);
  return out;
}

// Joins id and name, as in "w1/write_file", so that one comparison covers both fields and the
// order.
std::vector<std::string> IDs(const std::vector<provider::InterruptedToolSummary>& tools) {
  std::vector<std::string> out;
  for (const provider::InterruptedToolSummary& t : tools) out.push_back(t.id + "/" + t.name);
  return out;
}

class ToolRecoveryStatisticsTest : public ::testing::Test {
 protected:
  // The registry is empty: no tool runs in these tests, and all recovery state comes from the
  // messages passed in. The provider and recorder belong to the fixture, so two agents made in one
  // test share them.
  std::shared_ptr<Agent> Make(std::vector<provider::Message> messages) {
    return Agent::New(prov_, std::make_shared<tool::Registry>(), std::make_shared<Session>(std::move(messages)), rec_,
                      AgentOptions{});
  }
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// Neither replacement list names w1's original message, yet the unfinished write has to outlive
// both. The test then follows the record through each read and through three turns, because being
// kept, being reported and being reported only once are separate promises.
TEST_F(ToolRecoveryStatisticsTest, StartedWriteSurvivesTwoReplacementsAndIsReportedPending) {
  auto a = Make({Msg("system", "sys"), Msg("user", "write it"),
                 Assistant({Recorded("w1", "write_file", provider::kToolStarted, false)})});
  SessionPtr s = a->Session();
  s->Replace({Msg("system", "sys"), Msg("user", "something else")});
  // Feeds the session its own contents, carrier included. The carrier has to come out once and not
  // be wrapped again, hence exactly three messages: system, user and carrier.
  s->Replace(s->Snapshot().ToVector());
  std::vector<provider::Message> after = s->Snapshot().ToVector();
  ASSERT_EQ(after.size(), 3u);
  const provider::Message& carrier = after.back();
  // The carrier has the tool role but answers no call: it has no content and no tool_call_id, and
  // it is local only. Its one purpose is to hold the call with its record.
  EXPECT_EQ(carrier.role, "tool");
  EXPECT_TRUE(carrier.local_only);
  EXPECT_TRUE(carrier.content.empty());
  EXPECT_TRUE(carrier.tool_call_id.empty());
  EXPECT_FALSE(carrier.id.empty());  // the replacement gave it one
  ASSERT_EQ(carrier.tool_calls.size(), 1u);
  EXPECT_EQ(carrier.tool_calls[0].id, "w1");

  EXPECT_EQ(CallIDs(a->PendingToolRecovery()), std::vector<std::string>{"w1"});
  // The carrier sits behind "something else", the newest user message, so the backward walk
  // reaches w1 before it stops. The transcript has no interrupted-turn record here; the result is
  // created just for this call, with pending set.
  std::optional<provider::InterruptedTurnRecovery> rec = a->pendingInterruptedRecovery();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->pending);
  EXPECT_EQ(IDs(rec->unknown_tools), std::vector<std::string>{"w1/write_file"});
  EXPECT_TRUE(rec->user_confirmed_tools.empty());
  EXPECT_EQ(a->ToolRecoveryStatistics().unknown, 1);

  // The next turn begins with the call reported as outcome-unknown.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(5, 1, "stop")}});
  // Run returns an error value, so false means the turn succeeded.
  ASSERT_FALSE(a->Run(Background(), "go on"));
  std::vector<provider::Request> reqs = prov_->Requests();
  ASSERT_FALSE(reqs.empty());
  bool reported = false;
  for (const provider::Message& m : reqs.back().messages) {
    // Both strings must appear in the same user message; a mention of w1 elsewhere in the request
    // would not prove that it was reported.
    if (m.role == "user" && Contains(m.content, "outcome_unknown_tools") && Contains(m.content, "w1")) reported = true;
  }
  EXPECT_TRUE(reported);

  // Told once: the turns after that one carry no note of their own.
  for (const char* input : {"and then", "and after that"}) {
    // By now "go on" is a newer user message than the carrier, so w1 no longer counts as belonging
    // to the latest turn, although its record is still unresolved.
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(5, 1, "stop")}});
    ASSERT_FALSE(a->Run(Background(), input));
    const std::vector<provider::Message> sent = prov_->Requests().back().messages.ToVector();
    int notes = 0;
    for (const provider::Message& m : sent) {
      if (m.role == "user" && Contains(m.content, "<interrupted-turn-recovery>")) ++notes;
    }
    // One rather than zero, because the note from the "go on" turn remains in the history that is
    // sent again. The check on the last message then shows that the new input brought no second
    // note.
    EXPECT_EQ(notes, 1) << input;
    ASSERT_FALSE(sent.empty());
    EXPECT_FALSE(Contains(sent.back().content, "interrupted-turn-recovery")) << sent.back().content;
  }
}

// Pending and carried are separate questions. A started read is pending but is dropped when the
// list is replaced, while a confirmed write is no longer pending but must still be carried along.
TEST_F(ToolRecoveryStatisticsTest, WhichRecordsArePendingAndCarried) {
  struct Case {
    std::string name;
    provider::ToolCall call;
    bool pending;
    bool carried;
  };
  // A failed call is normally settled by its state; the effect summary is what keeps this write
  // open. The read-only twin below has the same summary and is neither pending nor carried.
  provider::ToolCall failed_write = Recorded("c", "write_file", provider::kToolFailed, false);
  failed_write.recovery->effect_summary = "effect_unknown";
  provider::ToolCall failed_read = Recorded("c", "read_file", provider::kToolFailed, true);
  failed_read.recovery->effect_summary = "effect_unknown";
  // A started write would be pending, but naming a later attempt in superseded_by settles it. On
  // the confirmed record below, the same field does not stop it from being carried.
  provider::ToolCall superseded = Recorded("c", "write_file", provider::kToolStarted, false);
  superseded.recovery->superseded_by = "att-2";
  provider::ToolCall confirmed_superseded = Recorded("c", "write_file", provider::kToolUserConfirmed, false);
  confirmed_superseded.recovery->superseded_by = "att-2";
  for (const Case& c : std::vector<Case>{
           {"started write", Recorded("c", "write_file", provider::kToolStarted, false), true, true},
           {"started read", Recorded("c", "read_file", provider::kToolStarted, true), true, false},
           {"running write", Recorded("c", "bash", provider::kToolRunning, false), true, true},
           {"unknown write", Recorded("c", "bash", provider::kToolUnknown, false), true, true},
           {"completed write", Recorded("c", "write_file", provider::kToolCompleted, false), false, false},
           {"failed write, effect unknown", failed_write, true, true},
           {"failed read, effect unknown", failed_read, false, false},
           {"superseded", superseded, false, false},
           {"confirmed", Recorded("c", "write_file", provider::kToolUserConfirmed, false), false, true},
           {"confirmed and superseded", confirmed_superseded, false, true},
       }) {
    // A new agent for each case lets all of them use the id "c" without their attempts being
    // merged.
    auto a = Make({Msg("system"), Msg("user", "u"), Assistant({c.call})});
    EXPECT_EQ(a->PendingToolRecovery().size(), c.pending ? 1u : 0u) << c.name;
    // The replacement list holds only the system message, so a size of 2 means a carrier was added
    // and 1 means the record was let go.
    std::vector<provider::Message> kept =
        retainUnresolvedToolRecords(a->Session()->Snapshot().ToVector(), {Msg("system")});
    EXPECT_EQ(kept.size(), c.carried ? 2u : 1u) << c.name;
  }
}

// Expected counts: w appears in the assistant message and in the carrier but shares one attempt,
// so unknown is w plus q, 2. The call r is both confirmed and superseded and adds to two counters.
// Only the full "blocked: recovery_required:" prefix counts as blocked, so "blocked: other" does
// not.
TEST_F(ToolRecoveryStatisticsTest, StatisticsCountEachAttemptOnce) {
  provider::ToolCall retried = Recorded("r", "bash", provider::kToolUserConfirmed, false);
  retried.recovery->superseded_by = "att-r2";
  provider::ToolCall rejected = Recorded("j", "bash", provider::kToolCompleted, false);
  rejected.recovery->resolution = "reject";
  provider::Message blocked = Msg("tool", "blocked: recovery_required: inspect first");
  blocked.tool_call_id = "x";
  provider::Message carrier = Msg("tool");
  carrier.local_only = true;
  carrier.tool_calls = {Recorded("w", "write_file", provider::kToolStarted, false)};
  auto a = Make({Msg("system"), Msg("user", "u"),
                 Assistant({Recorded("w", "write_file", provider::kToolStarted, false),
                            Recorded("q", "read_file", provider::kToolStarted, true), retried, rejected}),
                 blocked, carrier, Msg("tool", "blocked: other")});
  ::tw::agent::ToolRecoveryStatistics want{.unknown = 2, .confirmed = 1, .retried = 1, .rejected = 1, .blocked = 1};
  EXPECT_EQ(a->ToolRecoveryStatistics(), want);
  // The pending list holds each attempt once, newest message first.
  EXPECT_EQ(CallIDs(a->PendingToolRecovery()), (std::vector<std::string>{"w", "q"}));
  // Compares the exact text, so renaming or reordering a field of the statistics fails here.
  Result<std::string> j = json::Marshal(want);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"unknown":2,"confirmed":1,"retried":1,"rejected":1,"blocked":1})");
}

// The record lists x and y as unknown. Since x is confirmed by now, it moves to the other list; y
// stays and is not added again from the pending calls; z is missing from the record and is
// appended after y.
TEST_F(ToolRecoveryStatisticsTest, ConfirmedCallsMoveFromUnknownToUserConfirmed) {
  provider::Message interrupted = Msg("assistant");
  interrupted.local_only = true;
  provider::InterruptedTurnRecovery rec;
  rec.pending = true;
  rec.silent_interruption = true;
  rec.unknown_tools = {{"x", "bash"}, {"y", "write_file"}};
  interrupted.interrupted_turn = rec;
  auto a = Make({Msg("system"), Msg("user", "u"),
                 Assistant({Recorded("x", "bash", provider::kToolUserConfirmed, false),
                            Recorded("y", "write_file", provider::kToolStarted, false),
                            Recorded("z", "edit_file", provider::kToolStarted, false)}),
                 interrupted});
  std::optional<provider::InterruptedTurnRecovery> got = a->pendingInterruptedRecovery();
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(got->unknown_tools), (std::vector<std::string>{"y/write_file", "z/edit_file"}));
  EXPECT_EQ(IDs(got->user_confirmed_tools), std::vector<std::string>{"x/bash"});
  EXPECT_TRUE(a->SilentToolRecovery());

  // Nothing pending and no record: none.
  auto quiet =
      Make({Msg("system"), Msg("user", "u"), Assistant({Recorded("d", "bash", provider::kToolCompleted, false)})});
  // A completed call is neither unresolved nor confirmed, so nothing creates a recovery record and
  // the optional stays empty.
  EXPECT_FALSE(quiet->pendingInterruptedRecovery());
  EXPECT_FALSE(quiet->SilentToolRecovery());
}

}  // namespace
}  // namespace tw::agent
