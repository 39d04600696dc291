/*
 * Runs the masking sink against a recorder and compares what comes out, mostly as log entries such
 * as "text:key=", so that both the masking and the order of events are pinned. Each test starts
 * with an empty secret registry and registers the one secret itself when it needs it. Many stream
 * inputs end in "super", the first five bytes of the secret, which must be held back until more
 * text or a closing event settles it. Other tests cover whole events, committed messages, audit
 * records, a failing inner sink and several emitting threads.
 */
#include "event/secret_sink.h"

#include <gtest/gtest.h>

#include <thread>

#include "event/coalesce.h"
#include "event/recorder_for_test.h"
#include "secrets/mask.h"

namespace tw::event {
namespace {

using testing::Recorder;
using testing::TextDelta;
using testing::ToolOutput;
using Log = std::vector<std::string>;

// The split points below depend on this spelling: "super" is a proper prefix and stays held, and
// "secret1" completes it.
constexpr char kSecret[] = "supersecret1";  // 12 bytes

// rec_ must stay declared before sink_, whose initialiser uses it. Both exist before a test calls
// Register, so the sink has to look secrets up when it emits, not when it is built.
class SecretSinkTest : public ::testing::Test {
 protected:
  // The registry outlives the test object, so it is emptied on both sides: nothing left by an
  // earlier test masks text here, and this secret does not reach a later one.
  void SetUp() override { secrets::ResetForTesting(); }
  void TearDown() override { secrets::ResetForTesting(); }
  // The name k is what shows up in the output: the value is replaced by [secret:k].
  void Register() { secrets::RememberValues({{"k", kSecret}}); }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<SecretSink> sink_ = NewSecretSink(rec_);
};

// Without text it serves as a bare closing event, logged as "message:". An empty id closes text
// streams by source instead of by message.
Event Message(std::string id, std::string text = "") {
  Event e;
  e.kind = Kind::kMessage;
  e.message_id = std::move(id);
  e.text = std::move(text);
  return e;
}

TEST_F(SecretSinkTest, WithoutSecretsEventsPassUnchanged) {
  Event e;
  e.kind = Kind::kUsage;
  e.usage = std::make_shared<const provider::Usage>();
  e.text = kSecret;
  sink_->Emit(e);
  ASSERT_EQ(rec_->Events().size(), 1u);
  // Compares pointers: the usage record must be the sender's own object, not an equal copy.
  EXPECT_EQ(rec_->Events()[0].usage.get(), e.usage.get());
  EXPECT_EQ(rec_->Events()[0].text, kSecret);
}

TEST_F(SecretSinkTest, CompleteSecretInADelta) {
  Register();
  sink_->Emit(TextDelta(std::string("a ") + kSecret + " b"));
  // The trailing " b" cannot begin the secret, so the whole delta goes on without a closing event.
  EXPECT_EQ(rec_->Log(), Log{"text:a [secret:k] b"});
}

TEST_F(SecretSinkTest, SplitSecretNeverLeavesInClear) {
  Register();
  sink_->Emit(TextDelta("key=super"));
  // Joined to the held "super" this completes the secret. Since " done" cannot begin another one,
  // nothing stays held and the message adds no third text entry.
  sink_->Emit(TextDelta("secret1 done"));
  sink_->Emit(Message("m1"));
  EXPECT_EQ(rec_->Log(), (Log{"text:key=", "text:[secret:k] done", "message:"}));
}

TEST_F(SecretSinkTest, HeldDeltaIsCarriedByTheClosingEvent) {
  Register();
  sink_->Emit(TextDelta("super"));  // may begin the secret: nothing goes on
  EXPECT_TRUE(rec_->Log().empty());
  sink_->Emit(Message("m1", "final"));
  EXPECT_EQ(rec_->Log(), (Log{"text:super", "message:final"}));
  // The released tail keeps its stream's message id, so a consumer can still tell which message it
  // belongs to.
  EXPECT_EQ(rec_->Events()[0].message_id, "m1");
}

TEST_F(SecretSinkTest, ProgressWithoutOutputPassesAtOnce) {
  Register();
  sink_->Emit(ToolOutput("run super"));
  Event verifying;
  verifying.kind = Kind::kToolProgress;
  verifying.tool.id = "call1";
  verifying.tool.verifying = true;
  // With no output there is nothing to mask: the event overtakes the held "super" and does not
  // release it.
  sink_->Emit(verifying);
  EXPECT_EQ(rec_->Log(), (Log{"tool_progress:run ", "tool_progress:"}));
  Event result;
  result.kind = Kind::kToolResult;
  result.tool.id = "call1";
  sink_->Emit(result);  // closes the progress stream
  EXPECT_EQ(rec_->Log(), (Log{"tool_progress:run ", "tool_progress:", "tool_progress:super", "tool_result:"}));
}

TEST_F(SecretSinkTest, ClosingRulesPerKind) {
  Register();
  sink_->Emit(TextDelta("r super", "m1", Kind::kReasoning));
  sink_->Emit(TextDelta("t super", "m1"));
  sink_->Emit(TextDelta("x super", "m2"));
  sink_->Emit(ToolOutput("p super", "c1"));
  sink_->Emit(ToolOutput("q super", "c2"));
  Event planner = TextDelta("o super", "m1");
  planner.source = "planner";
  sink_->Emit(planner);
  // Each delta passes on its first two bytes, such as "r ", and holds "super": six entries, six
  // open streams. The offsets 6, 9, 11, 13 and 15 below count on from here.
  ASSERT_EQ(rec_->Log().size(), 6u);

  // A message of m1 closes m1's reasoning and text streams.
  sink_->Emit(Message("m1"));
  Log log = rec_->Log();
  Log tail(log.begin() + 6, log.end());
  // Two tails and the message itself. The order of the two tails is left open; only the message
  // has to be last.
  EXPECT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail.back(), "message:");

  // A message without id closes the other text streams of its source, not tool progress.
  sink_->Emit(Message(""));
  log = rec_->Log();
  // Of the streams with an empty source, m2's text is the only text left; c1, c2 and the planner's
  // stream keep their tails.
  EXPECT_EQ(Log(log.begin() + 9, log.end()), (Log{"text:super", "message:"}));

  // A tool result closes its own progress stream only.
  Event result;
  result.kind = Kind::kToolResult;
  result.tool.id = "c2";
  sink_->Emit(result);
  log = rec_->Log();
  EXPECT_EQ(Log(log.begin() + 11, log.end()), (Log{"tool_progress:super", "tool_result:"}));

  // turn_done closes everything of its source; the planner's stream stays.
  Event done;
  done.kind = Kind::kTurnDone;
  sink_->Emit(done);
  log = rec_->Log();
  // c2 was closed above, so c1 supplies the one remaining tail.
  EXPECT_EQ(Log(log.begin() + 13, log.end()), (Log{"tool_progress:super", "turn_done:"}));
  done.source = "planner";
  sink_->Emit(done);
  log = rec_->Log();
  EXPECT_EQ(Log(log.begin() + 15, log.end()), (Log{"text:super", "turn_done:"}));
  // Entry 15 is the released tail, not turn_done: it must carry the source of its own stream.
  EXPECT_EQ(rec_->Events()[15].source, "planner");
}

TEST_F(SecretSinkTest, RoutingFieldsStayAndContentIsMasked) {
  Register();
  Event e;
  e.kind = Kind::kNotice;
  e.message_id = kSecret;
  e.turn_id = kSecret;
  e.source = kSecret;
  e.detail = std::string("see ") + kSecret;
  e.tool.args = std::string(R"({"token":")") + kSecret + "\"}";
  e.err = Errorf("login with %s failed", kSecret);
  e.domain_kind = "plan/state";
  // The secret is both member name and value here; only the value may change.
  e.domain_payload = json::RawMessage(std::string(R"({")") + kSecret + R"(":")" + kSecret + R"("})");
  sink_->Emit(e);
  const Event got = rec_->Events().at(0);
  EXPECT_EQ(got.message_id, kSecret);
  EXPECT_EQ(got.turn_id, kSecret);
  EXPECT_EQ(got.source, kSecret);
  EXPECT_EQ(got.detail, "see [secret:k]");
  EXPECT_EQ(got.tool.args, R"({"token":"[secret:k]"})");
  EXPECT_EQ(got.err.Message(), "login with [secret:k] failed");
  ASSERT_EQ(got.err.Causes().size(), 1u);
  // The masked error wraps the sender's error as its single cause, so a comparison by identity
  // still finds it.
  EXPECT_TRUE(got.err.Causes()[0].SameAs(e.err));
  EXPECT_EQ(got.domain_payload.str(), std::string(R"({")") + kSecret + R"(":"[secret:k]"})");
}

TEST_F(SecretSinkTest, CommittedMessageIsMasked) {
  Register();
  Event e;
  e.kind = Kind::kToolResult;
  auto msg = std::make_shared<provider::Message>();
  msg->role = "tool";
  msg->content = std::string("out ") + kSecret;
  e.committed_message = msg;
  sink_->Emit(e);
  const Event got = rec_->Events().at(0);
  ASSERT_NE(got.committed_message, nullptr);
  EXPECT_EQ(got.committed_message->content, "out [secret:k]");
  EXPECT_EQ(msg->content, std::string("out ") + kSecret);
  // The sender may share its record with others, so masking has to work on a copy and leave msg as
  // it was.
  EXPECT_NE(got.committed_message.get(), msg.get());

  // Nothing to mask: the event keeps the sender's record itself.
  provider::Message out;
  out.role = "tool";
  out.content = "plain output";
  auto clean = std::make_shared<const provider::Message>(out);
  Event plain;
  plain.kind = Kind::kToolResult;
  plain.committed_message = clean;
  sink_->Emit(plain);
  ASSERT_EQ(rec_->Events().size(), 2u);
  EXPECT_EQ(rec_->Events().at(1).committed_message.get(), clean.get());
}

TEST_F(SecretSinkTest, CommittedMessageIsMaskedAsAStoredMessage) {
  Register();
  Event e;
  e.kind = Kind::kMessage;
  auto msg = std::make_shared<provider::Message>();
  msg->role = "assistant";
  msg->id = kSecret;
  msg->reasoning_content = std::string("thought about ") + kSecret;
  msg->reasoning_signature = "sig";
  provider::ToolCall call;
  call.id = "call_1";
  call.name = "bash";
  // The arguments are JSON inside a string; after masking they must still be the same JSON with
  // only the value replaced.
  call.arguments = std::string(R"({"cmd":"echo )") + kSecret + R"("})";
  msg->tool_calls.push_back(call);
  e.committed_message = msg;
  sink_->Emit(e);
  const Event got = rec_->Events().at(0);
  ASSERT_NE(got.committed_message, nullptr);
  EXPECT_EQ(got.committed_message->reasoning_content, "thought about [secret:k]");
  // Masking changed signed reasoning: the message can no longer be replayed.
  EXPECT_TRUE(got.committed_message->secret_replay_invalidated);
  EXPECT_EQ(got.committed_message->tool_calls.at(0).arguments, R"({"cmd":"echo [secret:k]"})");
  // Identifiers of the stored message are not masked.
  EXPECT_EQ(got.committed_message->id, kSecret);
  EXPECT_FALSE(msg->secret_replay_invalidated);
}

TEST_F(SecretSinkTest, AuditsAreMasked) {
  Register();
  AnchorSafetyAudit a;
  a.reason = std::string("saw ") + kSecret;
  RecordAnchorSafetyAudit(sink_, a);
  // Carries no payload to mask; it is here to show that it still passes, and in its place among
  // the others.
  RecordTurnCompletion(sink_);
  RuntimeStateSnapshot s;
  s.activity = kSecret;
  PublishRuntimeState(sink_, s);
  WorkspaceMutation m;
  m.tool_id = kSecret;
  RecordWorkspaceMutation(sink_, m);
  EXPECT_EQ(rec_->Log(), (Log{"anchor:saw [secret:k]", "turn_completion", "state:[secret:k]", "mutation:[secret:k]"}));
}

TEST_F(SecretSinkTest, FailedFlushIsRetriedByTheNextClosingEvent) {
  Register();
  sink_->Emit(TextDelta("super"));
  // Fails text events only, so the held tail fails before the message is tried.
  rec_->FailWith([](const Event& e) { return e.kind == Kind::kText ? Error::New("ledger down") : Error(); });
  Error err = sink_->EmitChecked(Message("m1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ledger down");
  rec_->FailWith(nullptr);
  EXPECT_FALSE(sink_->EmitChecked(Message("m1")));
  // The recorder logs an event even when it fails it, so the tail appears once per attempt. The
  // single "message:" shows that the first attempt stopped at the tail.
  EXPECT_EQ(rec_->Log(), (Log{"text:super", "text:super", "message:"}));
}

TEST_F(SecretSinkTest, ConcurrentStreamsBehindTheSerialisingSink) {
  Register();
  SinkPtr chain = Sync(sink_);
  {
    // Leaving this block joins the threads, so the recorder is read only after the last emission.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&chain, t] {
        const std::string id = "m" + std::to_string(t);
        // The 14 bytes are cut at 4 and 9 into "<sup", "ersec" and "ret1>", so no piece holds the
        // whole secret.
        const std::string text = std::string("<") + kSecret + ">";
        for (int i = 0; i < 50; ++i) {
          // Each secret arrives in three pieces.
          chain->Emit(TextDelta(text.substr(0, 4), id));
          chain->Emit(TextDelta(text.substr(4, 5), id));
          chain->Emit(TextDelta(text.substr(9), id));
        }
        chain->Emit(Message(id));
      });
    }
  }
  std::map<std::string, std::string> streams;
  for (const Event& e : rec_->Events()) {
    EXPECT_EQ(e.text.find("super"), std::string::npos);
    EXPECT_EQ(e.text.find("cret1"), std::string::npos);
    if (e.kind == Kind::kText) streams[e.message_id] += e.text;
  }
  std::string want;
  for (int i = 0; i < 50; ++i) want += "<[secret:k]>";
  // Compares joined text, because the cuts between deltas and the interleaving of threads are
  // free. Each id has a single emitting thread, which fixes the order within its stream.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(streams["m" + std::to_string(t)], want);
}

}  // namespace
}  // namespace tw::event
