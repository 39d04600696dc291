#include "session/projection.h"

#include <gtest/gtest.h>

#include <random>

#include "base/strings.h"
#include "secrets/mask.h"
#include "session/errors.h"
#include "session/message_identities.h"
#include "session/projection_test_util.h"

namespace tw::session {
namespace {

using testutil::CommitOf;
using testutil::Ev;
using testutil::MessagePayload;

class ProjectionTest : public ::testing::Test {};

// Applies one event of `kind` in a commit of turn t1 to a fresh projection.
Error applyOne(const std::string& kind, const std::string& payload, Projection* out = nullptr) {
  Projection p = emptyProjection();
  Error err = applyProjectionCommit(p, CommitOf({Ev(7, kind, payload)}));
  if (out) *out = p;
  return err;
}

TEST_F(ProjectionTest, EveryKindValidAndInvalid) {
  struct Case {
    std::string kind;
    std::string payload;
    bool valid;
    std::string cause;  // expected end of the message ("" when not checked)
  };
  const std::string receipt =
      R"({"sessionId":"s","submissionId":"u","fingerprint":"f","turnId":"t1","messageId":"m1","imageInputs":[]})";
  const std::vector<Case> cases = {
      {"context/maintenance",
       R"({"generation":1,"projectionVersion":2,"lineageKey":"k","receipt":{"operation_id":"o","status":"applied","projection_version":2}})",
       true, ""},
      {"context/maintenance", R"({"generation":1,"projectionVersion":2,"lineageKey":"k","receipt":null})", false,
       "context maintenance requires lineage and receipt identity"},
      {"context/maintenance",
       R"({"generation":1,"projectionVersion":2,"lineageKey":"k","receipt":{"operation_id":"o","status":"applied","projection_version":3}})",
       false, "context maintenance projection version mismatch"},
      {"context/maintenance",
       R"({"generation":1,"projectionVersion":2,"lineageKey":"k","receipt":{"operation_id":"o","status":"done","projection_version":2}})",
       false, "invalid context maintenance outcome"},
      {"message/complete", MessagePayload("m1", "user", "hi"), true, ""},
      {"message/complete", R"({"message":{"role":"user"}})", false, "invalid message/complete payload at 7"},
      {"message/upsert", MessagePayload("m1", "assistant", "x"), true, ""},
      {"message/upsert", R"({"message":null})", false, ""},
      {"message/retract", R"({"messageIds":["m9"]})", true, ""},
      {"message/retract", R"({"messageIds":[]})", false, "empty messageIds"},
      {"message/retract", R"({"messageIds":["a","a"]})", false, "invalid or duplicate message id"},
      {"message/retract", R"({"messageIds":[" a"]})", false, "invalid or duplicate message id"},
      {"assistant/attempt", R"({"id":"a","action":"begin","attempt":1,"max":3})", true, ""},
      {"assistant/attempt", R"({"id":"a","action":"retry"})", false, ""},
      {"tool/call", R"({"id":"c","name":"read","presentedFiles":[{"path":"p"}],"readOnly":true})", true, ""},
      {"tool/call", R"({"id":"c"})", false, ""},
      {"tool/start", R"({"id":"c","name":"read"})", true, ""},
      {"tool/start", R"({"id":"c","name":"read","args":"{}"})", false, "json: unknown field \"args\""},
      {"tool/result", R"({"id":"c","name":"read","output":"o","todos":[{"content":"a","status":"pending"}]})", true,
       ""},
      {"tool/result", R"({"id":"c","name":"read","presentedFiles":[{"path":"p","size":1}]})", false, ""},
      {"turn/start", "", true, ""},
      {"turn/end", R"({"status":"interrupted"})", true, ""},
      {"turn/end", R"({"status":"cancelled"})", false, "damaged session store: invalid turn/end payload at 7"},
      {"step/start", R"({"id":"s","status":"x"})", true, ""},
      {"step/end", R"({"id":""})", false, ""},
      {"todo/write", R"({"todos":[]})", true, ""},
      {"todo/write", R"({"todos":null})", false, ""},
      {"todo/write", R"({})", false, ""},
      {"todo/write", R"({"todos":[{"content":"a","status":"pending"},{"content":"a","status":"pending"}]})", false, ""},
      {"todo/write", R"({"todos":[{"content":" a","status":"pending"}]})", false, ""},
      {"interaction/created", R"({"id":"i","state":"pending","runtimeEpoch":"e"})", true, ""},
      {"interaction/created", R"({"id":"i","state":"answered"})", false, ""},
      {"interaction/resolved", R"({"id":"i","state":"rejected"})", true, ""},
      {"interaction/resolved", R"({"id":"i","state":"pending"})", false, ""},
      {"plan/state", R"({})", true, ""},
      {"plan/state", "null", false, ""},
      {"plan/state", "", false, ""},
      {"goal/state", R"({"schemaVersion":1,"anything":[1]})", true, ""},
      {"goal/state", "[1]", false, ""},
      {"session/title", R"({"title":""})", true, ""},
      {"session/title", R"({"title":1})", false, ""},
      {"session/config", R"({"modelRef":" m ","modelIdentity":" i "})", true, ""},
      {"session/config", R"({"modelRef":"  "})", false, ""},
      {"session/permission-preset", R"({"preset":" READ-ONLY"})", true, ""},
      {"session/permission-preset", R"({"preset":"full"})", false, "invalid permission preset \"full\""},
      {"session/agent-preset", R"({"preset":" coder "})", true, ""},
      {"session/agent-preset", R"({"preset":1})", false, ""},
      {"model/context-replace", R"({"messages":[],"reason":"r","sourceSequences":[1]})", true, ""},
      {"model/context-replace", R"({"messages":null})", false, ""},
      {"history/replace", R"({"messages":[{"role":"user"},{"role":"user"}]})", true, ""},
      {"history/replace", R"({"messages":[{"role":"user","id":"x"},{"role":"user","id":"x"}]})", false,
       "session: duplicate stable message id: x"},
      {"compaction", R"({"messages":[],"trigger":"manual"})", true, ""},
      {"compaction", R"({"trigger":"manual"})", false, ""},
      {"runtime/recovery", R"({"state":"waiting","waited_ms":5,"waiting":true})", true, ""},
      {"runtime/recovery", R"({"state":"waiting","other":1})", false, ""},
      {"diagnostic", "", true, ""},
      {"diagnostic", "{", false, ""},
      {"stream/checkpoint", "not json", true, ""},
      {"submission/accepted", receipt, true, ""},
      {"submission/accepted", R"({"sessionId":"s","submissionId":"u","fingerprint":"f","turnId":"t2","messageId":"m"})",
       false, "invalid submission receipt"},
      {"tool/start", "", false, "unexpected EOF"},
      {"tool/start", R"({"id":"c","name":"r"}{"id":"c","name":"r"})", false, "multiple JSON values"},
      {"TOOL/START", "garbage", true, ""},
  };
  for (const Case& c : cases) {
    Error err = applyOne(c.kind, c.payload);
    if (c.valid) {
      EXPECT_FALSE(err) << c.kind << " " << c.payload << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.kind << " " << c.payload;
    if (c.kind != "submission/accepted") {
      EXPECT_TRUE(Is(err, ErrDamagedStore)) << err.Message();
      EXPECT_EQ(err.Message().rfind("damaged session store: invalid " + c.kind + " payload at 7", 0), 0u)
          << err.Message();
    }
    if (!c.cause.empty()) {
      EXPECT_TRUE(HasSuffix(err.Message(), c.cause)) << err.Message();
    }
  }
}

TEST_F(ProjectionTest, KeysMatchRegardlessOfCase) {
  Projection p;
  ASSERT_FALSE(applyOne("tool/start", R"({"ID":"c","Name":"read"})", &p));
  EXPECT_EQ(p.active_tools.at("c"), "read");
  ASSERT_FALSE(applyOne("session/title", R"({"TITLE":"x"})", &p));
  EXPECT_EQ(p.title, "x");
  EXPECT_EQ(p.title_sequence, 8u);
}

TEST_F(ProjectionTest, SettingsAreStoredAsTheRulesSay) {
  Projection p = emptyProjection();
  ASSERT_FALSE(
      applyProjectionCommit(p, CommitOf({Ev(3, "session/permission-preset", R"({"preset":" Read-Only"})"),
                                         Ev(4, "session/config", R"({"modelRef":" a ","modelIdentity":" b"})"),
                                         Ev(5, "session/agent-preset", R"({"preset":" x "})"), Ev(6, "turn/start", ""),
                                         Ev(7, "session/agent-preset", R"({"preset":"y"})")})));
  EXPECT_EQ(p.permission_preset, " Read-Only");
  EXPECT_EQ(p.permission_preset_sequence, 3u);
  EXPECT_EQ(p.model_ref, "a");
  EXPECT_EQ(p.model_identity, "b");
  EXPECT_EQ(p.agent_preset, "y");  // still open in the commit of the first turn
  Error locked = applyProjectionCommit(p, CommitOf({Ev(8, "session/agent-preset", R"({"preset":"z"})")}));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked.Message(), "session agent preset is locked after a turn");
  EXPECT_FALSE(Is(locked, ErrDamagedStore));
  EXPECT_FALSE(applyProjectionCommit(p, CommitOf({Ev(9, "session/agent-preset", R"({"preset":" y"})")})));
}

TEST_F(ProjectionTest, TurnBoundariesAndAvailability) {
  Projection p = emptyProjection();
  // Start and end in one commit, nothing pending: available.
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(1, "turn/start", ""), Ev(2, "assistant/attempt", R"({"id":"a","action":"begin"})"),
                   Ev(3, "message/complete", MessagePayload("r1", "assistant", "answer")),
                   Ev(4, "turn/end", R"({"status":"completed"})")},
                  "t1", 1000)));
  ASSERT_EQ(p.turns.size(), 1u);
  EXPECT_EQ(p.turns[0].availability, "available");
  EXPECT_EQ(p.turns[0].sampling_count, 1);
  EXPECT_EQ(p.turns[0].message_id, "r1");
  EXPECT_EQ(p.turns[0].boundary_sequence, 4u);
  // The commit that ends a turn also starts the next: active authority.
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(5, "turn/start", ""), Ev(6, "turn/end", R"({"status":"failed"})"), Ev(7, "turn/start", "")}, "t2",
                  500)));
  ASSERT_EQ(p.turns.size(), 2u);
  EXPECT_EQ(p.turns[1].availability, "active_authority");
  EXPECT_EQ(p.turns[1].duration_ms, 0);  // ended before it started: no negative duration
  EXPECT_EQ(p.turn_status, "in_progress");
  // Two starts in a row leave one active turn and no boundary.
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(8, "turn/start", "")}, "t3")));
  EXPECT_EQ(p.turns.size(), 2u);
  EXPECT_EQ(p.turn_id, "t3");
  // A boundary whose commit is malformed (count short of the last event) is unverifiable.
  Commit odd = CommitOf({Ev(9, "turn/end", R"({"status":"completed"})"), Ev(10, "diagnostic", "")}, "t3");
  odd.event_count = 1;
  ASSERT_FALSE(applyProjectionCommit(p, odd));
  EXPECT_EQ(p.turns.back().availability, "history_unverifiable");
}

TEST_F(ProjectionTest, UnknownKindsOnlyAdvanceTheSequence) {
  Result<Projection> p = Project({CommitOf({Ev(1, "future/a", "x", true), Ev(2, "future/b", "", true)})});
  ASSERT_TRUE(p.ok());
  Projection want = emptyProjection();
  want.committed_sequence = 2;
  EXPECT_TRUE(projectionsEqual(*p, want));
}

TEST_F(ProjectionTest, ProjectEqualsCommitByCommitFoldIntoClones) {
  const std::vector<Commit> log = testutil::GenerateLog(5000, 7);
  Result<Projection> whole = Project(log);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  Projection current = emptyProjection();
  for (size_t i = 0; i < log.size(); ++i) {
    Projection next = cloneProjection(current);
    const bool check = i % 997 == 0;
    const std::string before = check ? *json::Marshal(current) : "";
    ASSERT_FALSE(applyProjectionCommit(next, log[i])) << i;
    // Changing the clone never changes its source.
    if (check) {
      EXPECT_EQ(*json::Marshal(current), before) << i;
    }
    current = std::move(next);
  }
  EXPECT_TRUE(projectionsEqual(current, *whole));
  EXPECT_GT(whole->turns.size(), 100u);
  EXPECT_GT(whole->submissions.size(), 100u);
}

TEST_F(ProjectionTest, ConversationEvents) {
  Projection p = emptyProjection();
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(1, "turn/start", ""), Ev(2, "message/complete", MessagePayload("u1", "user", "question")),
                   Ev(3, "message/complete", MessagePayload("r1", "assistant", " \n ")),
                   Ev(4, "message/complete", MessagePayload("r2", "assistant", "reply")),
                   Ev(5, "message/complete", MessagePayload("u1", "user", "ignored repeat"))})));
  ASSERT_EQ(p.messages.size(), 3u);
  EXPECT_EQ(p.messages[0]->content, "question");
  EXPECT_EQ(p.current_turn_message_id, "r2");  // a blank reply is not the turn's reply
  // An upsert that makes the reply local-only leaves the model context and the turn.
  ASSERT_FALSE(
      applyProjectionCommit(p, CommitOf({Ev(6, "message/upsert", MessagePayload("r2", "assistant", "x", true))})));
  EXPECT_EQ(p.messages.size(), 3u);
  EXPECT_EQ(p.model_messages.size(), 2u);
  EXPECT_EQ(p.current_turn_message_id, "");
  // Compaction replaces only the model context, verbatim.
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(7, "compaction", R"({"messages":[)" + testutil::MessageJSON("k", "user", "s", true) + "]}")})));
  ASSERT_EQ(p.model_messages.size(), 1u);
  EXPECT_TRUE(p.model_messages[0]->local_only);
  EXPECT_EQ(p.messages.size(), 3u);
  // A retract of an unknown id is fine; history/replace [] empties everything.
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(8, "message/retract", R"({"messageIds":["nope","u1"]})")})));
  EXPECT_EQ(p.messages.size(), 2u);
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(9, "history/replace", R"({"messages":[]})")})));
  EXPECT_TRUE(p.messages.empty());
  EXPECT_TRUE(p.model_messages.empty());
}

TEST_F(ProjectionTest, TranscriptMetadata) {
  Projection p = emptyProjection();
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(1, "turn/start", ""), Ev(2, "message/complete", MessagePayload("u1", "user", "first question")),
                   Ev(3, "turn/end", R"({"status":"completed"})")},
                  "t1")));
  ASSERT_EQ(p.transcript_inputs.size(), 1u);
  EXPECT_EQ(p.transcript_inputs[0].preview, "first question");
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(4, "message/retract", R"({"messageIds":["u1"]})")}, "")));
  EXPECT_TRUE(p.transcript_inputs.empty());
  EXPECT_EQ(p.hidden_turns.count("t1"), 1u);
  EXPECT_EQ(p.retracted_inputs.at("u1"), "t1");
  // Restoring the input restores its turn.
  ASSERT_FALSE(
      applyProjectionCommit(p, CommitOf({Ev(5, "message/upsert", MessagePayload("u1", "user", "again"))}, "")));
  ASSERT_EQ(p.transcript_inputs.size(), 1u);
  EXPECT_EQ(p.transcript_inputs[0].turn_id, "t1");
  EXPECT_TRUE(p.hidden_turns.empty());
  EXPECT_TRUE(p.retracted_inputs.empty());
  // A cancelled tool result is recorded, and cleared by a later upsert.
  const std::string tool =
      R"({"message":{"role":"tool","id":"tr","tool_call_id":"c1","name":"edit","tool_run_state":"cancelled"}})";
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(6, "message/complete", tool)})));
  EXPECT_EQ(p.rejected_tool_results.at("tr"), (rejectedToolResult{"c1", "edit", "cancelled"}));
  const std::string done =
      R"({"message":{"role":"tool","id":"tr","tool_call_id":"c1","name":"edit","tool_run_state":"completed"}})";
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(7, "message/upsert", done)})));
  EXPECT_TRUE(p.rejected_tool_results.empty());
}

// A projection's lists (messages, model messages, turns, transcript inputs)
// share their chunks with its clones: every change of a clone (appends
// across chunk boundaries, a message replaced or made local-only in a full
// chunk, which also clears a turn's reply, a retract in the middle, a new
// preview) leaves the source as it was.
TEST_F(ProjectionTest, ChangingACloneNeverChangesTheSource) {
  Projection source = emptyProjection();
  uint64_t seq = 0;
  auto turn = [&](Projection& p, int i) {
    const std::string n = std::to_string(i);
    return applyProjectionCommit(
        p,
        CommitOf({Ev(++seq, "turn/start", ""), Ev(++seq, "message/complete", MessagePayload("u" + n, "user", "q" + n)),
                  Ev(++seq, "message/complete", MessagePayload("a" + n, "assistant", "r" + n)),
                  Ev(++seq, "turn/end", R"({"status":"completed"})")},
                 "t" + n));
  };
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(turn(source, i));
  ASSERT_EQ(source.messages.size(), 300u);
  ASSERT_EQ(source.turns.size(), 150u);
  ASSERT_EQ(source.transcript_inputs.size(), 150u);
  const std::string before = *json::Marshal(source);

  // Replaced in full chunks, made local-only (which clears turn t5's reply),
  // a new preview, and a retract in the middle.
  auto change = [&](Projection& p) {
    return applyProjectionCommit(
        p, CommitOf({Ev(++seq, "message/upsert", MessagePayload("a3", "assistant", "changed")),
                     Ev(++seq, "message/upsert", MessagePayload("a5", "assistant", "hidden", true)),
                     Ev(++seq, "message/upsert", MessagePayload("u4", "user", "new preview")),
                     Ev(++seq, "message/retract", R"({"messageIds":["u70"]})")},
                    ""));
  };
  Projection clone = cloneProjection(source);
  for (int i = 150; i < 200; ++i) ASSERT_FALSE(turn(clone, i));
  ASSERT_FALSE(change(clone));

  EXPECT_EQ(*json::Marshal(source), before);
  ASSERT_EQ(source.messages.size(), 300u);
  EXPECT_EQ(source.messages[7]->content, "r3");
  EXPECT_EQ(source.model_messages[11]->id, "a5");
  EXPECT_EQ(source.turns[5].message_id, "a5");
  EXPECT_EQ(source.transcript_inputs[4].preview, "q4");
  EXPECT_EQ(source.transcript_inputs[70].id, "u70");

  ASSERT_EQ(clone.messages.size(), 399u);
  EXPECT_EQ(clone.messages[7]->content, "changed");
  EXPECT_TRUE(clone.messages[11]->local_only);
  EXPECT_EQ(clone.model_messages.size(), 398u);
  EXPECT_EQ(clone.model_messages[11]->id, "u6");
  EXPECT_EQ(clone.turns.size(), 200u);
  EXPECT_EQ(clone.turns[5].message_id, "");
  EXPECT_EQ(clone.turns[199].turn_id, "t199");
  ASSERT_EQ(clone.transcript_inputs.size(), 199u);
  EXPECT_EQ(clone.transcript_inputs[4].preview, "new preview");
  EXPECT_EQ(clone.transcript_inputs[70].id, "u71");
  EXPECT_EQ(clone.transcript_inputs[198].id, "u199");
  // What the clone holds is what a fresh fold of the same events gives.
  Projection again = emptyProjection();
  seq = 0;
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(turn(again, i));
  ASSERT_FALSE(change(again));
  EXPECT_TRUE(projectionsEqual(again, clone));

  // The JSON form is the plain lists, null when empty, and reads back.
  Projection back;
  ASSERT_FALSE(json::UnmarshalInto(*json::Marshal(clone), back));
  EXPECT_TRUE(projectionsEqual(back, clone));
  EXPECT_TRUE(back.transcript_inputs == clone.transcript_inputs);
  const std::string empty = *json::Marshal(emptyProjection());
  for (const char* member :
       {R"("TranscriptInputs":null)", R"("Turns":null)", R"("Messages":null)", R"("ModelMessages":null)"}) {
    EXPECT_NE(empty.find(member), std::string::npos) << member;
  }
}

TEST_F(ProjectionTest, SubmissionsAndStreamCheckpoints) {
  const std::string receipt =
      R"({"sessionId":"s","submissionId":"u","fingerprint":"f","turnId":"t1","messageId":"m1"})";
  Projection p = emptyProjection();
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(1, "turn/start", ""), Ev(2, "submission/accepted", receipt)})));
  Projection before = cloneProjection(p);
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(3, "submission/accepted", receipt)})));
  Error conflict = applyProjectionCommit(
      p, CommitOf({Ev(4, "submission/accepted",
                      R"({"sessionId":"s","submissionId":"u","fingerprint":"g","turnId":"t1","messageId":"m1"})")}));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict.Message(), "conflicting submission receipt");
  EXPECT_TRUE(p.submissions.Lookup("s", "u"));
  EXPECT_FALSE(p.submissions.Lookup("other", "u"));
  EXPECT_TRUE(p.submissions.LookupTurn("s", "t1"));
  EXPECT_TRUE(before.submissions.Lookup("s", "u"));
  // The JSON form keeps the zero byte of the keys and reads back.
  Result<std::string> text = p.submissions.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("s\\u0000u"), std::string::npos);
  SubmissionIndex back;
  ASSERT_FALSE(back.UnmarshalJSON(*json::Value::Parse(*text)));
  EXPECT_TRUE(back == p.submissions);
  EXPECT_TRUE(back.LookupMessage("s", "m1"));
  EXPECT_EQ(back.UnmarshalJSON(
                    *json::Value::Parse(R"({"x":{"sessionId":"s","submissionId":"u","turnId":"t","messageId":"m"}})"))
                .Message(),
            "invalid cached submission identity");

  // A checkpoint lives until the next message event of the turn.
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(5, "stream/checkpoint", MessagePayload("r", "assistant", "part", true), true)})));
  ASSERT_TRUE(p.stream_checkpoint);
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(6, "stream/checkpoint", MessagePayload("r2", "assistant", "not local"), true)})));
  EXPECT_EQ(p.stream_checkpoint->id, "r");
  std::vector<Event> recovery = streamCheckpointRecoveryEvents(p);
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(recovery[0].kind, "message/upsert");
  EXPECT_FALSE(recovery[0].optional);
  EXPECT_EQ(recovery[0].payload.str(), MessagePayload("r", "assistant", "part", true));
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(7, "message/complete", MessagePayload("r", "assistant", "x"))})));
  EXPECT_FALSE(p.stream_checkpoint);
  EXPECT_TRUE(streamCheckpointRecoveryEvents(p).empty());
  provider::Message part;
  part.role = "assistant";
  part.id = "p";
  part.local_only = true;
  Result<Event> cp = StreamCheckpointEvent(part);
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(cp->kind, "stream/checkpoint");
  EXPECT_TRUE(cp->optional);
  EXPECT_EQ(cp->payload.str(), R"({"message":{"role":"assistant","id":"p","local_only":true}})");
}

TEST_F(ProjectionTest, StreamCheckpointOfALongAnswerWritesTheMessageRecordAsItIs) {
  // Every byte needs escaping, or none does: the envelope is the message's
  // own stored form inside {"message": ...} either way.
  for (const std::string& unit : {std::string("line \"of\" prose\n\t<&>\x01"), std::string("plain text ")}) {
    provider::Message part;
    part.role = "assistant";
    part.id = "long";
    while (part.content.size() < (1u << 20)) part.content += unit;
    part.reasoning_content = unit + unit;
    Result<std::string> body = part.MarshalJSON();
    ASSERT_TRUE(body.ok());
    Result<Event> cp = StreamCheckpointEvent(part);
    ASSERT_TRUE(cp.ok());
    EXPECT_TRUE(cp->payload.str() == "{\"message\":" + *body + "}") << unit;
  }
}

TEST_F(ProjectionTest, JsonFormReadsBack) {
  const std::vector<Commit> log = testutil::GenerateLog(300, 3);
  Result<Projection> p = Project(log);
  ASSERT_TRUE(p.ok());
  Result<std::string> text = json::Marshal(*p);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_NE(text->find("\"CommittedSequence\":"), std::string::npos);
  Projection back;
  ASSERT_FALSE(json::UnmarshalInto(*text, back));
  EXPECT_TRUE(projectionsEqual(back, *p));
}

// ---------------------------------------------------------------------------
// Message identities.

TEST(MessageIdentitiesTest, DuplicatesRetractsAndReplacements) {
  messageIdentities ids({"m1"});
  messageChange twice = ids.changeFor(CommitOf({Ev(1, "message/complete", MessagePayload("m2", "user", "a")),
                                                Ev(2, "message/complete", MessagePayload("m2", "user", "b"))}));
  EXPECT_EQ(twice.duplicate, "m2");
  EXPECT_EQ(duplicateMessageError(twice.duplicate).Message(),
            "session: duplicate stable message id: message/complete \"m2\"");
  EXPECT_TRUE(Is(duplicateMessageError("m2"), ErrDuplicateStableMessage));

  const Commit retract_then_complete = CommitOf({Ev(3, "message/retract", R"({"messageIds":["m1"]})"),
                                                 Ev(4, "message/complete", MessagePayload("m1", "user", "x"))});
  EXPECT_EQ(ids.changeFor(retract_then_complete).duplicate, "");
  const Commit replace_then_complete = CommitOf(
      {Ev(5, "history/replace", R"({"messages":[]})"), Ev(6, "message/complete", MessagePayload("m1", "user", "x"))});
  EXPECT_EQ(ids.changeFor(replace_then_complete).duplicate, "");
  EXPECT_EQ(ids.changeFor(CommitOf({Ev(7, "message/upsert", MessagePayload("m1", "user", "x"))})).duplicate, "");
  EXPECT_EQ(ids.changeFor(CommitOf({Ev(8, "message/complete", MessagePayload("m1", "user", "x"))})).duplicate, "m1");

  ids.admit(retract_then_complete);
  EXPECT_TRUE(ids.contains("m1"));
  ids.admit(replace_then_complete);
  EXPECT_EQ(ids.list(), std::vector<std::string>{"m1"});

  std::set<uint64_t> skipped;
  EXPECT_FALSE(ids.admitEvent(skipped, Ev(9, "message/complete", MessagePayload("m1", "user", "x"))));
  EXPECT_EQ(skipped, std::set<uint64_t>{9});
  EXPECT_TRUE(ids.admitEvent(skipped, Ev(10, "message/complete", MessagePayload("m3", "user", "x"))));
  EXPECT_TRUE(ids.contains("m3"));

  Error dup = checkReplacementIdentities(
      Ev(11, "history/replace", R"({"messages":[{"role":"user","id":"x"},{"role":"user","id":"x"}]})"));
  EXPECT_EQ(dup.Message(), "session: duplicate stable message id: history/replace message \"x\"");
  EXPECT_FALSE(
      checkReplacementIdentities(Ev(12, "history/replace", R"({"messages":[{"role":"user"},{"role":"user"}]})")));
}

// The ids as they came, which a publication copies under the session lock
// and sorts after it, always sort to the set's own list, and a copy taken
// earlier keeps what it had.
TEST(MessageIdentitiesTest, TheSharedListFollowsTheSet) {
  messageIdentities ids({"m5", "m1", "m3", "m1"});
  std::vector<std::pair<SharedList<std::string>, std::vector<std::string>>> taken;
  auto check = [&](const std::string& step) {
    EXPECT_EQ(sortedIDs(ids.unordered()), ids.list()) << step;
    taken.emplace_back(ids.unordered(), ids.list());
  };
  check("made");
  uint64_t seq = 0;
  for (const Commit& c : std::vector<Commit>{
           CommitOf({Ev(++seq, "message/complete", MessagePayload("m2", "user", "a")),
                     Ev(++seq, "message/upsert", MessagePayload("m1", "user", "b"))}),
           CommitOf({Ev(++seq, "message/retract", R"({"messageIds":["m3","m9"]})")}),
           CommitOf({Ev(++seq, "message/complete", MessagePayload("m3", "user", "c")),
                     Ev(++seq, "message/complete", MessagePayload("m0", "user", "d"))}),
           CommitOf(
               {Ev(++seq, "history/replace", R"({"messages":[{"role":"user","id":"r2"},{"role":"user","id":"r1"}]})"),
                Ev(++seq, "message/complete", MessagePayload("m7", "user", "e"))}),
       }) {
    ids.admit(c);
    check("after " + std::to_string(seq));
  }
  EXPECT_EQ(ids.list(), (std::vector<std::string>{"m7", "r1", "r2"}));
  for (int i = 0; i < 150; ++i) {
    ids.admit(CommitOf({Ev(++seq, "message/complete", MessagePayload("n" + std::to_string(i), "user", "f"))}));
  }
  check("grown");
  for (const auto& [list, want] : taken) EXPECT_EQ(sortedIDs(list), want);
}

TEST(MessageIdentitiesTest, MaskingAndReplayMarks) {
  secrets::ResetForTesting();
  const std::string payload = "{ \"message\" : {\"role\":\"user\",\"id\":\"m\",\"content\":\"tok-ABCDEF123\"}  }";
  EXPECT_EQ(maskSessionEvent(Ev(1, "message/complete", payload)), payload);
  EXPECT_EQ(maskSessionEvent(Ev(1, "diagnostic", "not json")), "not json");

  secrets::RememberValues({{"api", "tok-ABCDEF123"}});
  const std::string masked = maskSessionEvent(Ev(1, "message/complete", payload));
  EXPECT_EQ(masked.find("tok-ABCDEF123"), std::string::npos);
  EXPECT_NE(masked.find("[secret:api]"), std::string::npos);
  secrets::ResetForTesting();

  EXPECT_EQ(markSecretReplayPayload(R"({"message":{"id":"m1"}})"),
            R"({"message":{"id":"m1","secret_replay_invalidated":true}})");
  EXPECT_EQ(markSecretReplayPayload(R"({"message":{}})"), R"({"message":{"secret_replay_invalidated":true}})");
  EXPECT_EQ(markSecretReplayPayload(R"(  {"a":1, "Message" : { } })"),
            R"(  {"a":1, "Message" : { "secret_replay_invalidated":true} })");
  EXPECT_EQ(markSecretReplayPayload(R"({"message":"text"})"), R"({"message":"text"})");
  EXPECT_EQ(markSecretReplayPayload("[1]"), "[1]");
}

}  // namespace
}  // namespace tw::session

namespace tw::session {
namespace {

// Within one scope (one commit), a large message payload is decoded once and
// its message shared by every later decoding of the same text; a text that
// differs in any byte (here only the last character of a long argument) gets
// its own message; nothing is kept past the scope.
TEST(SessionProjectionDecode, LargeMessagePayloadsAreDecodedOncePerTextInAScope) {
  auto payload = [](char last) {
    provider::Message m;
    m.id = "m-large";
    m.role = provider::kRoleAssistant;
    provider::ToolCall call;
    call.id = "call_1";
    call.name = "write_file";
    call.arguments = "{\"content\":" + json::Quote(std::string(300000, 'x') + "<\n" + last) + "}";
    m.tool_calls.push_back(call);
    return "{\"message\":" + *m.MarshalJSON() + "}";
  };
  const std::string a = payload('a');
  const std::string b = payload('b');
  MessagePtr first;
  {
    MessageDecodeScope scope;
    auto decoded = decodeMessagePayload(a);
    ASSERT_TRUE(decoded.ok() && *decoded) << decoded.error().Message();
    first = *decoded;
    {
      MessageDecodeScope inner;  // nested: the outer scope keeps
      auto again = decodeMessagePayload(std::string(a));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->get(), first.get());
    }
    EXPECT_EQ(decodeMessagePayload(a)->get(), first.get());
    auto other = decodeMessagePayload(b);
    ASSERT_TRUE(other.ok() && *other);
    EXPECT_NE(other->get(), first.get());
    const std::string& args = (*other)->tool_calls.at(0).arguments;
    EXPECT_EQ(args.substr(args.size() - 3), "b\"}");
    EXPECT_NE(first->tool_calls.at(0).arguments, args);
    EXPECT_EQ(lenientMessageID(a), "m-large");
    // A damaged large payload is refused every time, never found.
    const std::string damaged = a.substr(0, a.size() - 1);
    EXPECT_FALSE(decodeMessagePayload(damaged).ok());
    EXPECT_FALSE(decodeMessagePayload(damaged).ok());
  }
  auto after = decodeMessagePayload(a);
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_NE(after->get(), first.get());
  EXPECT_EQ((*after)->tool_calls.at(0).arguments, first->tool_calls.at(0).arguments);
}

}  // namespace
}  // namespace tw::session

namespace tw::session {
namespace {

// The message of a payload decoded whole, as the fold decodes one.
struct wholeMessagePayload {
  std::optional<provider::Message> message;
};
TW_JSON_FIELDS(wholeMessagePayload, TW_JSON_FIELD(message, "message"));

// A large message decodes to the same message however often it comes again
// around the same long strings (as its call's recovery record and write
// intents are upserted), with its long strings where they stood and nothing
// of one text carried into another; a long string in a member that is not a
// plain text (here raw JSON kept verbatim) and damaged texts decode, or fail,
// as the whole text does.
TEST(SessionProjectionDecode, LargeMessagesDecodeAroundTheirLongStringsExactly) {
  const std::string tricky = std::string(40000, 'a') + "\"\\/\b\f\n\r\t\x01 \u00e9\u2028<>&" + std::string(40000, 'z');
  auto large = [&](const std::string& state) {
    provider::Message m;
    m.id = "m-long";
    m.role = provider::kRoleAssistant;
    m.content = "content " + tricky;
    m.reasoning_content = "reasoning " + std::string(70000, 'r');
    m.reasoning_state = std::string(provider::kReasoningComplete);
    for (int i = 0; i < 2; ++i) {
      provider::ToolCall call;
      call.id = "call_" + std::to_string(i);
      call.name = "write_file";
      call.arguments =
          "{\"path\":\"f" + std::to_string(i) + "\",\"content\":" + json::Quote(tricky + char('0' + i)) + "}";
      provider::ToolCallRecord record;
      record.state = state;
      record.arguments = json::RawMessage("{\"n\":" + std::to_string(i) + "}");
      call.recovery = record;
      m.tool_calls.push_back(call);
    }
    return m;
  };
  auto payloadOf = [](const provider::Message& m) { return "{\"message\":" + *m.MarshalJSON() + "}"; };
  for (const std::string state : {"started", "completed", "started"}) {
    const provider::Message want = large(state);
    auto got = decodeMessagePayload(payloadOf(want));
    ASSERT_TRUE(got.ok() && *got) << state;
    EXPECT_EQ(*(*got)->MarshalJSON(), *want.MarshalJSON()) << state;
    EXPECT_EQ((*got)->tool_calls.at(1).arguments, want.tool_calls.at(1).arguments);
    EXPECT_EQ((*got)->content, want.content);
  }

  // A long string inside raw JSON (a recovery record's arguments) stays there.
  provider::Message raw = large("started");
  raw.tool_calls[0].recovery->arguments = json::RawMessage("{\"content\":" + json::Quote(tricky) + "}");
  auto got = decodeMessagePayload(payloadOf(raw));
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(*(*got)->MarshalJSON(), *raw.MarshalJSON());

  // Damage inside a long string or around it (a member of the wrong type),
  // an unknown member, and a message without the state of its reasoning
  // decode, or fail, as the whole text does, again when they come a second
  // time.
  const std::string good = payloadOf(large("started"));
  const size_t in_long = good.find(std::string(1000, 'a'));
  std::string bad_escape = good;
  bad_escape.replace(in_long, 2, "\\q");
  std::string bad_around = good;
  bad_around.replace(good.find("\"id\":\"m-long\""), 13, "\"id\":[1]");
  std::string unknown = good;
  unknown.replace(good.find("\"role\""), 6, "\"rolex\"");
  provider::Message stateless = large("started");
  stateless.reasoning_state.clear();
  std::string no_state = "{\"message\":" + *stateless.MarshalJSON() + "}";
  for (const std::string& text : {bad_escape, bad_around, unknown, no_state}) {
    wholeMessagePayload whole;
    const Error whole_err = json::UnmarshalStrict(text, whole);
    if (text == bad_escape || text == bad_around) {
      EXPECT_TRUE(whole_err) << text.substr(0, 80);
    }
    for (int again = 0; again < 2; ++again) {
      auto decoded = decodeMessagePayload(text);
      ASSERT_EQ(decoded.ok(), !whole_err) << text.substr(0, 80);
      if (decoded.ok()) {
        EXPECT_EQ(*(*decoded)->MarshalJSON(), *whole.message->MarshalJSON());
      }
    }
  }
}

// A tool record with long members (a large write's arguments, output and
// diff) folds as the same record with short ones does: the same answer for
// every payload, and the same error where it is refused (a syntax error with
// the whole text's own offset).
TEST(SessionProjectionDecode, LargeToolRecordsFoldAsTheirWholeDecode) {
  const std::string long_text = json::Quote(
      "{\"content\":" + json::Quote(std::string(40000, 'a') + "\"\\\n<>&\u00e9" + std::string(40000, 'z')) + "}");
  const std::string short_text = "\"s\"";
  struct Case {
    std::string kind;
    std::string payload;  // with @ for the long (or short) text
  };
  const std::vector<Case> cases = {
      {"tool/call", R"({"id":"c","name":"write_file","args":@,"readOnly":false})"},
      {"tool/result", R"({"id":"c","name":"write_file","args":@,"output":@,"diff":@,"error":""})"},
      {"tool/result", R"({"id":"c","name":"write_file","error":@,"todos":[{"content":"t","status":"pending"}]})"},
      {"tool/call", R"({"ID":"c","Name":"write_file","ARGS":@})"},
      {"tool/call", R"({"id":"c","name":"write_file","args":@,"args":"x"})"},
      {"tool/call", R"({"id":"c","name":"write_file","args":@,"argz":1})"},
      {"tool/call", R"({"id":"c","name":"write_file","args":5,"output":@})"},
      {"tool/call", R"({"id":"c","name":"write_file","args":@,"readOnly":"yes"})"},
      {"tool/call", R"({"id":"c","name":"write_file","args":[@]})"},
      {"tool/call", R"({"name":"write_file","args":@})"},
      {"tool/result", R"({"id":"c","name":"write_file","diff":@,"todos":[{"content":"t","status":"later"}]})"},
      {"tool/result", R"({"id":"c","name":"write_file","output":@} x)"},
  };
  auto fill = [](std::string text, const std::string& with) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + with.size())) {
      text.replace(at, 1, with);
    }
    return text;
  };
  auto fold = [](const std::string& kind, const std::string& payload, Projection& p) {
    p = emptyProjection();
    EXPECT_FALSE(applyProjectionCommit(p, CommitOf({Ev(6, "tool/call", R"({"id":"c","name":"write_file"})")})));
    return applyProjectionCommit(p, CommitOf({Ev(7, kind, payload)}));
  };
  for (const Case& c : cases) {
    Projection with_long;
    Projection with_short;
    const std::string long_payload = fill(c.payload, long_text);
    const Error long_err = fold(c.kind, long_payload, with_long);
    const Error short_err = fold(c.kind, fill(c.payload, short_text), with_short);
    EXPECT_EQ(static_cast<bool>(long_err), static_cast<bool>(short_err)) << c.payload;
    if (!json::Valid(long_payload)) {
      EXPECT_EQ(long_err.Message(), "damaged session store: invalid " + c.kind +
                                        " payload at 7: " + json::ParseSingle(long_payload).error().Message())
          << c.payload;
    } else {
      EXPECT_EQ(long_err.Message(), short_err.Message()) << c.payload;
    }
    EXPECT_EQ(with_long.active_tools, with_short.active_tools) << c.payload;
  }

  // Damage inside a long member is the whole text's syntax error.
  std::string damaged = fill(cases[0].payload, long_text);
  damaged.replace(damaged.find(std::string(100, 'a')), 2, "\\q");
  Projection p;
  const Error err = fold("tool/call", damaged, p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrDamagedStore));
  EXPECT_EQ(err.Message(),
            "damaged session store: invalid tool/call payload at 7: " + json::ParseSingle(damaged).error().Message());
}

}  // namespace
}  // namespace tw::session

namespace tw::session {
namespace {

// An assistant message with one tool call that carries a recovery record (a
// storage-only field: the model-visible form is a projected copy).
provider::Message recordedCall(const std::string& id, const std::string& state) {
  provider::Message m;
  m.id = id;
  m.role = provider::kRoleAssistant;
  provider::ToolCall call;
  call.id = "call_" + id;
  call.name = "read_file";
  call.arguments = R"({"path":"big.txt"})";
  provider::ToolCallRecord record;
  record.identity.attempt_id = "a1";
  record.identity.call_id = call.id;
  record.state = state;
  call.recovery = record;
  m.tool_calls.push_back(call);
  return m;
}

std::string payloadOf(const provider::Message& m) {
  return "{\"message\":" + *m.MarshalJSON() + "}";
}

// A message event folded while its sender offers its own record keeps that
// record (the projection, its model-visible form and evidence agree with a
// fold without the offer); an offer that differs in any field, a null offer
// and an offer that ended give a decoded message of the payload's own; a new
// record the sender makes later (copy on write) leaves the folded one as it
// was.
TEST(SessionMessageOfferTest, EqualRecordsAreSharedAndDifferentOnesAreNot) {
  for (const std::string kind : {"message/complete", "message/upsert"}) {
    SCOPED_TRACE(kind);
    auto offered = std::make_shared<const provider::Message>(recordedCall("m1", "started"));
    const std::string payload = payloadOf(*offered);

    Projection plain = emptyProjection();
    ASSERT_FALSE(applyProjectionCommit(plain, CommitOf({Ev(1, kind, payload)})));
    Projection shared = emptyProjection();
    {
      MessageOffer offer(offered);
      ASSERT_FALSE(applyProjectionCommit(shared, CommitOf({Ev(1, kind, payload)})));
    }
    ASSERT_EQ(shared.messages.size(), 1u);
    EXPECT_EQ(shared.messages[0].get(), offered.get());
    ASSERT_EQ(plain.messages.size(), 1u);
    EXPECT_NE(plain.messages[0].get(), offered.get());
    EXPECT_EQ(*plain.messages[0], *shared.messages[0]);
    ASSERT_EQ(shared.model_messages.size(), 1u);
    EXPECT_EQ(*plain.model_messages[0], *shared.model_messages[0]);
    EXPECT_FALSE(shared.model_messages[0]->tool_calls[0].recovery) << "the model-visible form is projected";
    EXPECT_TRUE(offered->tool_calls[0].recovery) << "projecting leaves the shared record alone";
    EXPECT_EQ(json::Marshal(plain).value(), json::Marshal(shared).value());

    // The sender's next record is a changed copy: the fold keeps its own.
    provider::Message next = *offered;
    next.tool_calls[0].recovery->state = "completed";
    auto replaced = std::make_shared<const provider::Message>(std::move(next));
    EXPECT_EQ(shared.messages[0]->tool_calls[0].recovery->state, "started");

    for (const MessagePtr& other :
         {replaced, MessagePtr(), std::make_shared<const provider::Message>(recordedCall("m2", "started"))}) {
      Projection p = emptyProjection();
      MessageOffer offer(other);
      ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(1, kind, payload)})));
      ASSERT_EQ(p.messages.size(), 1u);
      EXPECT_NE(p.messages[0].get(), offered.get());
      EXPECT_NE(p.messages[0].get(), other.get());
      EXPECT_EQ(*p.messages[0], *offered);
    }
    // Nested offers: the equal one is found under another.
    {
      MessageOffer outer(offered);
      MessageOffer inner(replaced);
      MessageDecodeScope scope;
      Result<MessagePtr> m = decodeMessagePayload(payload);
      ASSERT_TRUE(m.ok() && *m);
      EXPECT_EQ(m->get(), offered.get());
      EXPECT_EQ(decodeMessagePayload(payloadOf(*replaced))->get(), replaced.get());
    }
    EXPECT_NE(decodeMessagePayload(payload)->get(), offered.get()) << "the offer ended";
  }
}

// The tool-call evidence of a committed message is the message's own record,
// not a copy, while the message is in the model context; once compaction
// takes the message out of it, the record that stays (unresolved) is the
// evidence's own and the message is no longer kept by it. A replaced history
// gives records of their own at once. The stored form is the same throughout.
TEST(SessionMessageOfferTest, EvidenceSharesTheRecordWhileTheMessageIsInTheModelContext) {
  const provider::Message call = recordedCall("m1", "started");
  Projection p = emptyProjection();
  ASSERT_FALSE(applyProjectionCommit(p, CommitOf({Ev(1, "message/complete", payloadOf(call))})));
  ASSERT_EQ(p.messages.size(), 1u);
  ASSERT_EQ(p.tool_call_evidence.count("m1"), 1u);
  const toolCallEvidence& shared = p.tool_call_evidence["m1"]->at(0);
  const provider::ToolCallRecord* in_message = p.messages[0]->tool_calls[0].recovery.operator->();
  EXPECT_EQ(shared.recovery.get(), in_message);
  EXPECT_EQ(shared.id, "call_m1");
  EXPECT_EQ(shared.name, "read_file");
  const std::string stored = json::Marshal(p).value();
  EXPECT_NE(stored.find(R"("ToolCallEvidence":{"m1":[{"ID":"call_m1","Name":"read_file","Recovery":)" +
                        json::Marshal(*call.tool_calls[0].recovery).value() + R"(,"WriteIntents":null}]})"),
            std::string::npos)
      << stored;
  Result<Projection> decoded = json::Unmarshal<Projection>(stored);
  ASSERT_TRUE(decoded.ok());
  Projection& read = *decoded;
  EXPECT_EQ(json::Marshal(read).value(), stored);
  EXPECT_EQ(*read.tool_call_evidence["m1"], *p.tool_call_evidence["m1"]);

  const std::weak_ptr<const provider::Message> message = p.messages[0];
  ASSERT_FALSE(applyProjectionCommit(
      p, CommitOf({Ev(2, "compaction", R"({"messages":[{"role":"user","id":"c1","content":"folded"}]})")})));
  ASSERT_EQ(p.tool_call_evidence.count("m1"), 1u) << "an unresolved record stays";
  const toolCallEvidence& own = p.tool_call_evidence["m1"]->at(0);
  EXPECT_NE(own.recovery.get(), in_message);
  ASSERT_TRUE(own.recovery);
  EXPECT_EQ(*own.recovery, *call.tool_calls[0].recovery);
  p.messages.clear();
  EXPECT_TRUE(message.expired()) << "the evidence does not keep the message";

  Projection replaced = emptyProjection();
  ASSERT_FALSE(applyProjectionCommit(
      replaced, CommitOf({Ev(1, "history/replace", "{\"messages\":[" + *call.MarshalJSON() + "]}")})));
  ASSERT_EQ(replaced.tool_call_evidence.count("m1"), 1u);
  ASSERT_EQ(replaced.messages.size(), 1u);
  EXPECT_NE(replaced.tool_call_evidence["m1"]->at(0).recovery.get(),
            replaced.messages[0]->tool_calls[0].recovery.operator->());
  EXPECT_EQ(*replaced.tool_call_evidence["m1"], *p.tool_call_evidence["m1"]);
}

// The evidence map reads as the plain map through any mix of changes, folds
// and copies: a copy never sees later changes of the original, and the JSON
// is the plain map's.
TEST(SessionEvidenceMapTest, ReadsAsThePlainMapThroughChangesAndCopies) {
  std::mt19937 rng(138);
  EvidenceMap m;
  EvidenceMap::Map want;
  std::vector<std::pair<EvidenceMap, EvidenceMap::Map>> copies;
  for (int step = 0; step < 2000; ++step) {
    const std::string id = "msg_" + std::to_string(rng() % 120);
    if (rng() % 4 == 0) {
      m.erase(id);
      want.erase(id);
    } else {
      auto list = std::make_shared<const std::vector<toolCallEvidence>>(
          std::vector<toolCallEvidence>{toolCallEvidence{"call_" + std::to_string(step), "read_file", nullptr, {}}});
      m.set(id, list);
      want[id] = list;
    }
    if (step % 97 == 0) copies.emplace_back(m, want);
    ASSERT_EQ(m.size(), want.size());
    ASSERT_EQ(m.count(id), want.count(id));
  }
  copies.emplace_back(m, want);
  for (const auto& [copy, was] : copies) {
    EXPECT_EQ(copy.items(), was);
    EXPECT_EQ(copy.size(), was.size());
    EXPECT_EQ(copy.empty(), was.empty());
    for (const auto& [id, list] : was) EXPECT_EQ(copy[id], list) << id;
    EXPECT_EQ(copy["msg_none"], nullptr);
    EXPECT_EQ(json::Marshal(copy).value(), json::Marshal(was).value());
    Result<EvidenceMap> read = json::Unmarshal<EvidenceMap>(json::Marshal(was).value());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(json::Marshal(*read).value(), json::Marshal(was).value());
  }
  EXPECT_EQ(json::Marshal(EvidenceMap()).value(), json::Marshal(EvidenceMap::Map()).value());
}

// The model-visible form of a message is the message itself unless
// projecting it changes a field: image inputs beside images stay, so such a
// message is shared; inputs without images become images, a copy.
TEST(SessionMessageOfferTest, TheVisibleFormIsSharedWhenProjectingChangesNothing) {
  provider::Message m;
  m.id = "u1";
  m.role = provider::kRoleUser;
  m.content = "look";
  attachment::ImageInput in;
  in.kind = std::string(attachment::kKindURL);
  in.url = "https://example.com/a.png";
  m.image_inputs.push_back(in);
  m.images.push_back("https://example.com/a.png");
  auto kept = std::make_shared<const provider::Message>(m);
  EXPECT_EQ(modelVisibleMessage(kept).get(), kept.get());

  m.images.clear();
  auto projected = std::make_shared<const provider::Message>(m);
  MessagePtr visible = modelVisibleMessage(projected);
  ASSERT_TRUE(visible);
  EXPECT_NE(visible.get(), projected.get());
  EXPECT_TRUE(visible->image_inputs.empty());
  EXPECT_EQ(visible->images, std::vector<std::string>{"https://example.com/a.png"});
  EXPECT_EQ(projected->image_inputs.size(), 1u) << "the stored message keeps its inputs";
}

}  // namespace
}  // namespace tw::session

namespace tw::session {
namespace {

// Messages named by their ids: "u…" user, "a…" assistant, "r…" an
// interrupted display record, "n…" another local-only message.
MessagePtrs Named(const std::vector<std::string>& ids) {
  MessagePtrs out;
  for (const std::string& id : ids) {
    auto m = std::make_shared<provider::Message>();
    m->id = id;
    m->role = id[0] == 'u' ? "user" : id[0] == 'a' ? "assistant" : "tool";
    m->local_only = id[0] == 'r' || id[0] == 'n';
    if (id[0] == 'r') m->interrupted_turn = provider::InterruptedTurnRecovery{};
    out.push_back(std::move(m));
  }
  return out;
}

TEST(InterruptedRecordsTest, RecordsGoBackBetweenTheModelMessagesTheyStoodBetween) {
  struct Case {
    std::string name;
    std::vector<std::string> model;
    std::vector<std::string> transcript;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a stopped last turn", {"u1", "a1", "u2"}, {"u1", "a1", "u2", "r2"}, {"u1", "a1", "u2", "r2"}},
      {"an earlier stopped turn", {"u1", "u2", "a2"}, {"u1", "r1", "u2", "a2"}, {"u1", "r1", "u2", "a2"}},
      {"two records in a row", {"u1"}, {"u1", "r1", "n1", "r2"}, {"u1", "r1", "r2"}},
      {"the model context already holds it", {"u1", "r1"}, {"u1", "r1"}, {"u1", "r1"}},
      {"other local messages stay out", {"u1"}, {"u1", "n1"}, {"u1"}},
      {"before the newest part of the transcript", {"u1", "u2"}, {"r1", "u2"}, {"u1", "u2"}},
      {"neighbours compacted apart", {"s", "u3", "a3"}, {"u1", "r1", "u3", "a3"}, {"s", "u3", "a3"}},
      {"neighbours no longer next to each other", {"u1", "a9", "u2"}, {"u1", "r1", "u2"}, {"u1", "a9", "u2"}},
      {"the last model message moved on", {"u1", "a1"}, {"u1", "r1"}, {"u1", "a1"}},
      {"an empty transcript", {"u1"}, {}, {"u1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const MessagePtr& m : WithInterruptedRecords(Named(c.model), Named(c.transcript))) got.push_back(m->id);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tw::session
