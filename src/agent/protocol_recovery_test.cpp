// Recovery from refused requests: rejected reasoning replay, manual protocol
// recovery and replies whose reasoning cannot be replayed.

#include "agent/protocol_recovery.h"

#include <mutex>

#include "agent/agent.h"
#include "agent/recovery_errors.h"
#include "base/strings.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "provider/errors.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;

// A provider that needs every assistant message's reasoning sent back.
class RoundTripProvider : public ScriptedProvider,
                          public provider::ReasoningRoundTripPolicy,
                          public provider::ToolCallReasoningPolicy {
 public:
  // The demand for reasoning comes from these two policies, so a test that wants a provider
  // without it uses plain ScriptedProvider instead, as OffersOnlyForOpaqueRefusalsOverReasoning
  // does.
  bool RequiresReasoningRoundTrip() const override { return true; }
  bool RequiresToolCallReasoning() const override { return true; }
};

// A checkpointer that records message upserts like the controller's
// durable store, and can fail them.
class UpsertRecorder : public SessionCheckpointer, public SessionMessageMutationRecorder {
 public:
  // Succeeds without leaving a trace and ignores the fail flag, so upserts counts message writes
  // and not checkpoints.
  Error CheckpointSession(const Context&, std::string_view) override { return Error(); }
  Error RecordSessionMessageUpsert(const Context&, std::string_view reason, const provider::Message& m) override {
    std::lock_guard lock(mu);
    // Returns before the append, so upserts holds just the writes that succeeded and its size can
    // be compared with the number of record changes a test expects.
    if (fail) return Error::New("disk full");
    upserts.emplace_back(std::string(reason), m);
    return Error();
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<std::string, provider::Message>> upserts;
};

// Leaves id and origin empty. An empty origin matters for user messages: the session takes such a
// message for a genuine request, which expires a pending recovery record.
provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A conversation with one finished tool turn whose reasoning the provider
// would need back.
std::vector<provider::Message> reasonedHistory() {
  provider::Message a = msg("assistant", "");
  // carriesReasoning looks for this exact sentence in a request, so the two strings must change
  // together.
  a.reasoning_content = "I should list the files";
  a.reasoning_state = "complete";
  provider::ToolCall c;
  c.id = "c1";
  c.name = "bash";
  c.arguments = R"({"command":"ls"})";
  a.tool_calls.push_back(c);
  // The angle brackets are there for the repair test, which checks that they arrive as JSON
  // escapes in the recovery text.
  provider::Message r = msg("tool", "README.md\nsrc <dir>");
  r.tool_call_id = "c1";
  r.name = "bash";
  // The repair test expects this result among the completed tool results, so the state has to say
  // that the call finished.
  r.tool_run_state = "completed";
  provider::Message answer = msg("assistant", "There are two entries.");
  answer.reasoning_content = "two lines";
  answer.reasoning_state = "complete";
  return {msg("user", "list the files"), a, r, answer};
}

// The typed form of the refusal. An agent that meets it repairs the request within the same run,
// whereas opaqueBadRequest ends the run and leaves a record for manual recovery.
provider::Chunk rejectedReplay() {
  return provider::ErrorChunk(provider::ReasoningReplayError{}.ToError());
}

// The body stays empty, which is what makes the refusal opaque: the same status with an error
// message in the body leads to no recovery record.
provider::Chunk opaqueBadRequest() {
  provider::APIError api;
  api.status = 400;
  return provider::ErrorChunk(api.ToError());
}

class RecoveryTest : public ::testing::Test {
 protected:
  // Each call gives a new agent over the current session, provider, recorder and store. A second
  // agent therefore knows of earlier repairs just what the conversation holds, while requests,
  // events and upserts keep adding up across agents.
  std::shared_ptr<Agent> Make() {
    AgentOptions o;
    o.session_checkpointer = store_;
    return Agent::New(prov_, tools_, session_, rec_, std::move(o));
  }
  // A final answer with the reasoning such a provider always sends.
  void Final(std::string text) {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Reasoning("the answer is clear"),
                                   ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  std::vector<std::string> Audits() const {
    std::vector<std::string> out;
    for (const std::string& l : rec_->Log()) {
      // The prefix "protocol:" is nine characters long, so "protocol:x" is returned as "x".
      if (HasPrefix(l, "protocol:")) out.push_back(l.substr(9));
    }
    return out;
  }
  std::vector<std::string> Discards() const {
    std::vector<std::string> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == event::Kind::kStreamAttempt && e.stream_attempt.action == event::kStreamAttemptDiscard) {
        out.push_back(e.stream_attempt.reason);
      }
    }
    return out;
  }
  // Decodes the records from the session and not from the store, so it shows what memory holds. A
  // record that is rewritten in place still counts once.
  std::vector<provider::ProtocolRecoveryRecord> Records() const {
    std::vector<provider::ProtocolRecoveryRecord> out;
    for (const provider::Message& m : session_->Snapshot()) {
      if (!m.protocol_recovery.empty())
        out.push_back(provider::DecodeProtocolRecovery(m.protocol_recovery.str()).record);
    }
    return out;
  }
  // Whether the request replays the reasoning of the stored tool turn.
  static bool carriesReasoning(const provider::Request& r) {
    for (const provider::Message& m : r.messages) {
      if (m.reasoning_content == "I should list the files") return true;
    }
    return false;
  }
  // Joins user messages alone, so a recovery block found in this text is known to have been sent
  // under the user role.
  static std::string userText(const provider::Request& r) {
    std::string all;
    for (const provider::Message& m : r.messages) {
      if (m.role == "user") all += m.content + "\n";
    }
    return all;
  }

  std::shared_ptr<RoundTripProvider> prov_ = std::make_shared<RoundTripProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  SessionPtr session_ = std::make_shared<Session>(reasonedHistory());
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<UpsertRecorder> store_ = std::make_shared<UpsertRecorder>();
};

// The first request is refused with the typed error; the agent drops that attempt, rebuilds the
// history without the stored reasoning and samples again, all inside one Run that ends without an
// error.
TEST_F(RecoveryTest, RejectedReplayIsRepairedOnceWithCompletedToolFacts) {
  auto a = Make();
  prov_->Enqueue(ProviderScript{{rejectedReplay()}});
  Final("done");
  Error run_err = a->Run(Background(), "and now the tests");
  ASSERT_FALSE(run_err) << run_err.Message();

  EXPECT_EQ(Discards(), std::vector<std::string>{"reasoning_replay_400"});
  EXPECT_EQ(Audits(), (std::vector<std::string>{"reasoning_replay_400_detected", "reasoning_replay_400_recovered"}));
  bool notice = false;
  for (const event::Event& e : rec_->Events()) notice = notice || e.code == "reasoning_replay_repair";
  EXPECT_TRUE(notice);

  std::vector<provider::Request> reqs = prov_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(carriesReasoning(reqs[0]));
  EXPECT_FALSE(carriesReasoning(reqs[1]));
  std::string text = userText(reqs[1]);
  EXPECT_TRUE(Contains(text, "<interrupted-turn-recovery>")) << text;
  EXPECT_TRUE(Contains(text, "<completed-tool-results>")) << text;
  EXPECT_TRUE(Contains(text, "src \\u003cdir\\u003e")) << text;

  std::vector<provider::ProtocolRecoveryRecord> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].state, "consumed");
  EXPECT_TRUE(recs[0].projected);
  // A single write, already consumed: the automatic repair does not store a pending record first,
  // unlike the manual path, which takes two writes.
  ASSERT_EQ(store_->upserts.size(), 1u);
  EXPECT_EQ(store_->upserts[0].first, "protocol-recovery");
  // The first member is above zero while a projection is in force; OnlyTheNewestRecordCounts
  // checks the zero case.
  EXPECT_GT(a->StrongProjection().first, 0);

  // The next run, on a fresh agent over the same conversation, projects the
  // same way again from the stored record.
  auto b = Make();
  Final("again");
  ASSERT_FALSE(b->Run(Background(), "one more"));
  reqs = prov_->Requests();
  // The provider is shared by both agents, so the two requests of the first run come before this
  // one and index 2 is the new agent's single request. It needed no refusal to leave the reasoning
  // out.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(carriesReasoning(reqs[2]));
  EXPECT_TRUE(Contains(userText(reqs[2]), "<completed-tool-results>"));
}

// Each sampling has one repair to spend. The first refusal uses it, which gives the one discard
// and the second request; the second refusal goes back to the caller as the run's error.
TEST_F(RecoveryTest, ASecondRejectionInTheSamplingIsNotRepaired) {
  auto a = Make();
  prov_->Enqueue(ProviderScript{{rejectedReplay()}});
  prov_->Enqueue(ProviderScript{{rejectedReplay()}});
  EXPECT_TRUE(a->Run(Background(), "go"));
  EXPECT_EQ(Discards(), std::vector<std::string>{"reasoning_replay_400"});
  EXPECT_EQ(prov_->Requests().size(), 2u);
}

// Follows one record through its life: an opaque refusal stores it as pending, a wrong identifier
// leaves it alone, and a host-origin turn with the right identifier consumes it and samples
// without the old reasoning.
TEST_F(RecoveryTest, ManualRecoveryEndToEnd) {
  auto a = Make();
  prov_->Enqueue(ProviderScript{{opaqueBadRequest()}});
  EXPECT_TRUE(a->Run(Background(), "continue"));
  std::optional<provider::ProtocolRecoveryAction> pending = a->PendingProtocolRecovery();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id.size(), 26u);
  // The identifier uses the base32 alphabet, A to Z and 2 to 7, without a padding sign; npos means
  // that no other character was found.
  EXPECT_EQ(pending->id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  std::vector<provider::ProtocolRecoveryRecord> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].version, 1);
  EXPECT_EQ(recs[0].state, "pending");
  ASSERT_EQ(store_->upserts.size(), 1u);

  // A wrong identifier appends nothing.
  size_t before = session_->Snapshot().size();
  // The host origin matters here: a prompt without it would count as a genuine user message and
  // expire the record that the next turn still needs.
  Error err = a->Run(WithInputMessageOrigin(WithProtocolRecovery(Background(), "WRONG"), "host"), "Continue");
  EXPECT_TRUE(Is(err, ErrProtocolRecoveryUnavailable));
  EXPECT_EQ(err.Message(), "protocol recovery is unavailable or stale");
  // The identifier is checked before the prompt is added, so a refused recovery leaves not even
  // "Continue" in the conversation.
  EXPECT_EQ(session_->Snapshot().size(), before);

  // The recovery turn rewrites the same record message.
  std::string record_msg_id = store_->upserts[0].second.id;
  Final("recovered");
  ASSERT_FALSE(a->Run(WithInputMessageOrigin(WithProtocolRecovery(Background(), pending->id), "host"),
                      "Continue the interrupted task from valid history."));
  // One write more than before the recovery turn. It must carry the same message id, since a new
  // id would leave the pending record in place beside the consumed one.
  ASSERT_EQ(store_->upserts.size(), 2u);
  const provider::Message& upsert = store_->upserts[1].second;
  EXPECT_EQ(upsert.id, record_msg_id);
  const std::string& raw = upsert.protocol_recovery.str();
  EXPECT_TRUE(Contains(raw, "\"state\":\"consumed\"")) << raw;
  EXPECT_TRUE(Contains(raw, "\"projected\":true")) << raw;
  EXPECT_LT(raw.find("\"anchor\""), raw.find("\"count\"")) << raw;  // sorted keys
  EXPECT_LT(raw.find("\"scope\""), raw.find("\"state\"")) << raw;
  EXPECT_EQ(provider::DecodeProtocolRecovery(raw).record.id, pending->id);
  std::vector<provider::Request> reqs = prov_->Requests();
  // Looks at the last request because the first one, which was refused, did carry the reasoning.
  EXPECT_FALSE(carriesReasoning(reqs.back()));
  EXPECT_FALSE(a->PendingProtocolRecovery());
  EXPECT_EQ(Audits().back(), "reasoning_replay_400_recovered");
}

// The expiry happens inside Session::Add: no run lies between the two messages, and the record
// changes as soon as the genuine one is added.
TEST_F(RecoveryTest, AGenuineUserMessageExpiresAPendingRecord) {
  auto a = Make();
  prov_->Enqueue(ProviderScript{{opaqueBadRequest()}});
  EXPECT_TRUE(a->Run(Background(), "continue"));
  ASSERT_TRUE(a->PendingProtocolRecovery());
  // A host-origin message leaves it pending.
  provider::Message host = msg("user", "host prompt");
  host.origin = "host";
  session_->Add(host);
  EXPECT_EQ(Records().back().state, "pending");
  session_->Add(msg("user", "a new request"));
  EXPECT_EQ(Records().back().state, "expired");
  EXPECT_FALSE(a->PendingProtocolRecovery());
}

TEST_F(RecoveryTest, OffersOnlyForOpaqueRefusalsOverReasoning) {
  // A 400 that explains itself is not opaque.
  provider::APIError api;
  api.status = 400;
  api.body = R"({"error":{"message":"bad tool schema"}})";
  auto a = Make();
  prov_->Enqueue(ProviderScript{{provider::ErrorChunk(api.ToError())}});
  EXPECT_TRUE(a->Run(Background(), "go"));
  EXPECT_TRUE(Records().empty());
  // A history without reasoning, under a provider that needs none back,
  // leaves the projection nothing to change.
  session_ = std::make_shared<Session>(std::vector<provider::Message>{msg("user", "hi"), msg("assistant", "hello")});
  auto plain = std::make_shared<ScriptedProvider>();
  auto b = Agent::New(plain, tools_, session_, rec_, {});
  plain->Enqueue(ProviderScript{{opaqueBadRequest()}});
  EXPECT_TRUE(b->Run(Background(), "go"));
  EXPECT_TRUE(Records().empty());
}

// Shows the order of the two steps: the store is written first, and memory changes after that
// succeeds. The other way round, the session would offer a recovery that a restart would lose.
TEST_F(RecoveryTest, ARecordThatCannotBeMadeDurableLeavesMemoryAlone) {
  store_->fail = true;
  auto a = Make();
  prov_->Enqueue(ProviderScript{{opaqueBadRequest()}});
  Error err = a->Run(Background(), "go");
  // The failed write replaces the provider's refusal as the error the run returns.
  EXPECT_EQ(err.Message(), "record protocol recovery: disk full");
  EXPECT_TRUE(Records().empty());
}

TEST_F(RecoveryTest, UnknownRecordVersionsBlockRecovery) {
  provider::Message rec = msg("tool", "");
  rec.local_only = true;
  // Records made by this agent have version 1. One with another version counts as spent, so that a
  // record whose meaning is unknown is not taken for permission to repair again.
  rec.protocol_recovery = json::RawMessage(R"({"version":2,"id":"X"})");
  session_->Add(rec);
  auto a = Make();
  EXPECT_TRUE(a->protocolRecoverySpent());
  prov_->Enqueue(ProviderScript{{rejectedReplay()}});
  EXPECT_TRUE(a->Run(Background(), "go"));
  // Even the typed refusal, which is otherwise repaired, ends the run here without a discarded
  // attempt.
  EXPECT_TRUE(Discards().empty());
}

TEST_F(RecoveryTest, UnfinishedReasoningNeverRunsTools) {
  auto bash = std::make_shared<tool::testing::FakeTool>("bash");
  // The tool is registered so that the requested calls could run; the missing results are then due
  // to the unfinished reasoning and not to an unknown tool.
  tools_->Add(bash);
  auto a = Make();
  // Two replies, because the first is discarded and sampled again and the second ends the run.
  // Their call ids are c5 and c6, clear of the c1 in the stored history.
  for (int i = 0; i < 2; ++i) {
    provider::Chunk r = ScriptedProvider::Reasoning("thinking about");
    r.reasoning_status = "in_progress";
    prov_->Enqueue(ProviderScript{{r, ScriptedProvider::Call("c" + std::to_string(i + 5), "bash", "{}"),
                                   ScriptedProvider::Usage(5, 1, "tool_calls")}});
  }
  Error err = a->Run(Background(), "go");
  EXPECT_EQ(err.Message(),
            "The provider ended the response with unfinished reasoning. Tarnwick kept existing work and did not run "
            "the requested tools; retry to continue safely.");
  ASSERT_TRUE(As<ReasoningReplayError>(err));
  // The reason has no "_400" suffix: here the reply could not be used, while in the refusal tests
  // the provider rejected the request.
  EXPECT_EQ(Discards(), (std::vector<std::string>{"reasoning_replay", "reasoning_replay"}));
  for (const event::Event& e : rec_->Events()) EXPECT_NE(e.kind, event::Kind::kToolResult);
}

TEST_F(RecoveryTest, SpentUntilTheModelMakesProgress) {
  auto a = Make();
  EXPECT_FALSE(a->protocolRecoverySpent());  // no record at all
  provider::Request req;
  req.messages = provider::MessageList(session_->Snapshot());
  // Builds and saves the record directly, without a run, so that the test controls exactly which
  // messages follow it.
  provider::ProtocolRecoveryRecord rec = a->protocolRecord("consumed", req);
  rec.projected = true;
  ASSERT_FALSE(a->saveProtocolRecord(rec));
  EXPECT_TRUE(a->protocolRecoverySpent());
  // Plain text from the assistant does not count as progress; the tool call added below does, even
  // before it has a result.
  session_->Add(msg("assistant", "more plain text"));
  EXPECT_TRUE(a->protocolRecoverySpent());
  provider::Message progress = msg("assistant", "");
  provider::ToolCall c;
  c.id = "c9";
  c.name = "bash";
  c.arguments = "{}";
  progress.tool_calls.push_back(c);
  session_->Add(progress);
  EXPECT_FALSE(a->protocolRecoverySpent());
}

TEST_F(RecoveryTest, OnlyTheNewestRecordCounts) {
  auto a = Make();
  prov_->Enqueue(ProviderScript{{rejectedReplay()}});
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "go"));
  ASSERT_EQ(Records().size(), 1u);
  // A newer, expired record hides the consumed, projected one.
  provider::Message expired = msg("tool", "");
  expired.local_only = true;
  expired.protocol_recovery = json::RawMessage(
      R"({"version":1,"id":"BBBBBBBBBBBBBBBBBBBBBBBBBB","state":"expired","fingerprint":"f","prefix":1})");
  session_->Add(expired);
  auto b = Make();
  // Called directly, so no request is needed to see the outcome. The search stops at the expired
  // record and does not fall back to the older consumed one.
  b->restoreProtocolProjection();
  EXPECT_EQ(b->StrongProjection().first, 0);
  EXPECT_FALSE(b->PendingProtocolRecovery());
}

TEST(ReasoningReplayHelpers, PrefixResolution) {
  std::vector<provider::Message> list;
  // The contents m0 to m4 differ, so each message has its own fingerprint and just one prefix can
  // match an anchor.
  for (int i = 0; i < 5; ++i) list.push_back(msg("user", "m" + std::to_string(i)));
  std::string fifth = reasoningReplayMessageFingerprint(list[4]);
  EXPECT_EQ(fifth.size(), 32u);
  // The search starts at length 3, whose last message is m2, goes on past m3 at length 4 and stops
  // at length 5, where m4 matches.
  EXPECT_EQ(resolveReasoningReplayPrefix(list, 3, fifth), 5);
  EXPECT_EQ(resolveReasoningReplayPrefix(list, 3, "nowhere"), 0);
  EXPECT_EQ(resolveReasoningReplayPrefix(list, 3, ""), 3);
  // Without an anchor n is returned as it is, but not when it exceeds the list: 6 is more than 5
  // messages, so the result is 0.
  EXPECT_EQ(resolveReasoningReplayPrefix(list, 6, ""), 0);
  EXPECT_EQ(resolveReasoningReplayPrefix(list, 0, ""), 0);
}

TEST(ReasoningReplayHelpers, ItemsLimitAndErrors) {
  json::RawMessage reasoning(R"({"type":"reasoning","encrypted_content":"abc"})");
  json::RawMessage other(R"({"type":"message","content":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})");
  // The limit equals the size of the reasoning item. The check passes because an exact fit is
  // allowed and the message item is not counted.
  EXPECT_TRUE(withinReasoningItemsLimit({reasoning, other}, static_cast<int64_t>(reasoning.str().size())));
  EXPECT_FALSE(withinReasoningItemsLimit({reasoning, other}, 10));
  EXPECT_TRUE(withinReasoningItemsLimit({reasoning}, 0));
  EXPECT_EQ(IncompleteReadError{}.Text(),
            "read_file did not complete safely: the retained result still has unread content");
  EXPECT_EQ(ReasoningReplayError{"reasoning_overflow"}.Text().substr(0, 60),
            "The provider reasoning exceeded the client safety limit, so ");
  // A reason without wording of its own gets the text about omitted reasoning.
  EXPECT_TRUE(HasPrefix(ReasoningReplayError{"other"}.Text(), "The provider repeatedly omitted reasoning"));
}

TEST(UnreplayableHistory, TurnStartRecordsItOnce) {
  auto prov = std::make_shared<RoundTripProvider>();
  // This assistant message calls a tool but has no reasoning_content, which the provider demands
  // back, so the turn cannot be replayed as it stands.
  provider::Message a = msg("assistant", "");
  provider::ToolCall c;
  c.id = "c1";
  // The blanks around the name are deliberate: the recorded tool must come out as plain "bash".
  c.name = " bash ";
  c.arguments = "{}";
  a.tool_calls.push_back(c);
  provider::Message r = msg("tool", "ok");
  r.tool_call_id = "c1";
  r.name = "bash";
  r.tool_run_state = "completed";
  auto session = std::make_shared<Session>(std::vector<provider::Message>{msg("user", "go"), a, r});
  auto rec = std::make_shared<event::testing::Recorder>();
  auto agent = Agent::New(prov, nullptr, session, rec, {});
  agent->ensureUnreplayableHistoryRecovery();
  agent->ensureUnreplayableHistoryRecovery();
  std::vector<provider::Message> snap = session->Snapshot();
  // Three messages plus one recovery record. The second call found the record of the first and
  // added nothing, so it may be repeated at each turn start.
  ASSERT_EQ(snap.size(), 4u);
  ASSERT_TRUE(snap[3].interrupted_turn);
  EXPECT_TRUE(snap[3].local_only);
  ASSERT_EQ(snap[3].interrupted_turn->completed_tools.size(), 1u);
  EXPECT_EQ(snap[3].interrupted_turn->completed_tools[0].name, "bash");
  EXPECT_FALSE(agent->CanReplayAssistantMessage(a));
}

}  // namespace
}  // namespace tw::agent
