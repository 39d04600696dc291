// Open stream checkpoints against the real session store: a tick commits
// the output that changed since the last one, and a process killed in the
// middle of a stream leaves that output to the runtime that opens the
// session next.

#include <signal.h>
#include <unistd.h>

#include "control/termination.h"
#include "control/termination_test_fixture.h"
#include "session/layout.h"
#include "testing/child_process.h"

namespace tw::control {
namespace {

event::Event Delta(event::Kind kind, std::string id, std::string text) {
  event::Event e;
  e.kind = kind;
  e.message_id = std::move(id);
  e.text = std::move(text);
  return e;
}

class StreamCheckpointTest : public TerminationSessionTest {
 protected:
  // Emits the delta and waits until the front end has it (the deltas pass
  // a coalescing window first).
  void Stream(event::Kind kind, const std::string& id, const std::string& text) {
    const size_t want = Streamed(id) + text.size();
    c_->Sink()->Emit(Delta(kind, id, text));
    EXPECT_TRUE(EventuallyTrue([&] { return Streamed(id) >= want; }));
  }
  size_t Streamed(const std::string& id) {
    size_t n = 0;
    for (const event::Event& e : front_->Seen()) {
      if ((e.kind == event::Kind::kText || e.kind == event::Kind::kReasoning) && e.message_id == id) n += e.text.size();
    }
    return n;
  }
};

TEST_F(StreamCheckpointTest, ATickWritesOnlyOutputThatChanged) {
  Start();
  size_t after_two_ticks = 0;
  runner_->script = [&](const Context& ctx) -> Error {
    Stream(event::Kind::kText, "m1", std::string(60, 'a'));
    Stream(event::Kind::kText, "m1", std::string(40, 'b'));
    EXPECT_FALSE(c_->checkpointOpenStream(ctx));
    EXPECT_FALSE(c_->checkpointOpenStream(ctx));
    after_two_ticks = CountBatches("stream-checkpoint:");
    // A stream of reasoning only; it replaces the first message's output.
    Stream(event::Kind::kReasoning, "m2", "think");
    EXPECT_FALSE(c_->checkpointOpenStream(ctx));
    // Another recorded message drops the log's checkpoint: the unchanged
    // output is written again under the same operation id (a replay).
    Add(Msg("assistant", "x1", "other"), true);
    EXPECT_FALSE(c_->checkpointOpenStream(ctx));
    // Deltas without an id or text change nothing.
    c_->Sink()->Emit(Delta(event::Kind::kText, "", "lost"));
    c_->Sink()->Emit(Delta(event::Kind::kText, "m2", ""));
    // Once the stream's own message is recorded nothing is pending, and
    // later deltas under its id are never written.
    Add(Msg("assistant", "m2", "final"), true);
    EXPECT_FALSE(c_->checkpointOpenStream(ctx));
    Stream(event::Kind::kText, "m2", "more");
    EXPECT_FALSE(c_->checkpointOpenStream(ctx));
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));
  EXPECT_EQ(after_two_ticks, 1u) << "a second tick without new output wrote a checkpoint";
  std::optional<session::Commit> first = Batch("stream-checkpoint:m1:100");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->turn_id.empty());
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0].kind, "stream/checkpoint");
  EXPECT_TRUE(first->events[0].optional);
  json::Value m = Payload(first->events[0]).Find("message").value();
  EXPECT_EQ(m.Find("id")->AsString(), "m1");
  EXPECT_EQ(m.Find("role")->AsString(), "tool");
  EXPECT_TRUE(m.Find("local_only")->AsBool());
  EXPECT_EQ(m.Find("content")->AsString(), std::string(60, 'a') + std::string(40, 'b'));
  json::Value turn = m.Find("interrupted_turn").value();
  EXPECT_EQ(turn.Find("terminalStatus")->AsString(), "interrupted");
  EXPECT_TRUE(turn.Find("pending")->AsBool());
  EXPECT_TRUE(turn.Find("dropped_partial_text")->AsBool());

  std::optional<session::Commit> reasoning = Batch("stream-checkpoint:m2:5");
  ASSERT_TRUE(reasoning);
  json::Value r = Payload(reasoning->events[0]).Find("message").value();
  EXPECT_FALSE(r.Find("content"));
  EXPECT_EQ(r.Find("reasoning_content")->AsString(), "think");
  EXPECT_TRUE(r.Find("interrupted_turn")->Find("dropped_partial_reasoning")->AsBool());
  EXPECT_FALSE(Batch("stream-checkpoint:m2:9"));
  EXPECT_EQ(CountBatches("stream-checkpoint:"), 2u);
  EXPECT_FALSE(c_->turnEventLedgerError());
}

TEST_F(StreamCheckpointTest, NothingIsWrittenWithoutAnOpenTurn) {
  Start();
  // Output collected outside a turn is never checkpointed.
  c_->Sink()->Emit(Delta(event::Kind::kText, "m1", "hello"));
  EXPECT_FALSE(c_->checkpointOpenStream(Background()));
  EXPECT_EQ(CountBatches("stream-checkpoint:"), 0u);
}

// A controller on the session (args: sessions root, session id) whose turn
// streams 100 bytes of text under a running tool call and never ends; the
// autosave ticks every 20 ms.
TW_TEST_HELPER(StreamThenHang) {
  auto service = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(args.at(0)));
  if (!service.ok()) return 2;
  tw::testing::ScriptedServer server;
  auto p = tw::testing::ScriptedChatProvider(server.url());
  if (!p.ok()) return 3;
  agent::AgentOptions ao;
  auto a = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  auto runner = std::make_shared<terminationScriptRunner>();
  Options o;
  o.sink = std::make_shared<terminationFrontSink>();
  o.runner = runner;
  o.executor = a;
  o.session_service = *service;
  o.exclusive_session = true;
  std::shared_ptr<Controller> c = Controller::New(o);
  session::CreateOptions create;
  create.session_id = args.at(1);
  if (!c->EnsureSession(Background(), create).ok()) return 4;
  c->SetAutosaveIntervalForTest(std::chrono::milliseconds(20));
  runner->script = [&](const Context&) -> Error {
    event::Event call;
    call.kind = event::Kind::kToolDispatch;
    call.tool.id = "call_1";
    call.tool.name = "bash";
    c->Sink()->Emit(call);
    event::Event started = call;
    started.kind = event::Kind::kToolStarted;
    c->Sink()->Emit(started);
    c->Sink()->Emit(Delta(event::Kind::kText, "m1", std::string(100, 'x')));
    tw::testing::SignalReady();
    for (;;) pause();
    return Error();
  };
  (void)c->Run(Background(), "go");
  return 5;
}

TEST(StreamCheckpointCrash, AKilledRuntimeLeavesTheStreamedTextToTheNext) {
  tw::testing::TempHome home;
  const std::string root = home.Join("sessions");
  const std::string id = "crash1";
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("StreamThenHang", {root, id});
  ASSERT_TRUE(child.WaitReady());
  auto reader = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  ASSERT_TRUE(reader.ok());
  Result<std::string> dir = (*reader)->SessionDir(Background(), "local", id);
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // The autosave's checkpoint reaches the log on disk.
  std::string turn;
  const bool written = EventuallyTrue([&] {
    Result<session::EventPage> page = session::readCommitPage(Background(), *dir, 0, 1000);
    if (!page.ok()) return false;
    for (const session::Commit& c : page->commits) {
      if (c.operation_id == "stream-checkpoint:m1:100") {
        turn = c.turn_id;
        return true;
      }
    }
    return false;
  });
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait().signal, SIGKILL);
  ASSERT_TRUE(written) << "no stream checkpoint before the kill";
  ASSERT_FALSE(turn.empty());

  // The next runtime closes the turn with what was streamed.
  Result<std::shared_ptr<session::ClientBinding>> opened = (*reader)->Open(Background(), "local", id);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto page = (*opened)->Runtime()->Session()->AcceptedPage(Background(), 0, 1000);
  ASSERT_TRUE(page.ok());
  const session::Commit* fin = nullptr;
  for (const session::Commit& c : page->commits) {
    if (c.operation_id == "turn-finalize:" + turn) fin = &c;
  }
  ASSERT_TRUE(fin);
  std::vector<std::string> kinds;
  for (const session::Event& e : fin->events) kinds.push_back(e.kind);
  ASSERT_EQ(kinds, (std::vector<std::string>{"message/upsert", "tool/result", "turn/end"}));
  json::Value m = json::Value::Parse(fin->events[0].payload.str())->Find("message").value();
  EXPECT_EQ(m.Find("id")->AsString(), "m1");
  EXPECT_EQ(m.Find("content")->AsString(), std::string(100, 'x'));
  EXPECT_TRUE(m.Find("local_only")->AsBool());
  EXPECT_EQ(json::Value::Parse(fin->events[1].payload.str())->Find("error")->AsString(),
            "previous runtime exited before recording a result");
  EXPECT_EQ(fin->events[2].payload.str(), R"({"status":"interrupted"})");
  EXPECT_FALSE((*opened)->Release(Background()));
  EXPECT_FALSE((*reader)->Shutdown(Background()));
}

// A checkpoint's record holds the text collected so far; the stream keeps
// the events' own texts, shares their buffers, and a settled stream keeps
// nothing.
TEST(OpenStreamOutputTest, ARecordHoldsTheTextSoFarAndTheStreamSharesTheEventsTexts) {
  openStreamOutput out;
  event::Event first = Delta(event::Kind::kText, "m1", "abc");
  out.observe(first);
  out.observe(Delta(event::Kind::kReasoning, "m1", "r"));
  auto [record, size, ok] = out.pending();
  ASSERT_TRUE(ok);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(record.id, "m1");
  EXPECT_EQ(record.content, "abc");
  EXPECT_EQ(record.reasoning_content, "r");
  ASSERT_TRUE(record.interrupted_turn);
  EXPECT_TRUE(record.interrupted_turn->dropped_partial_text);
  EXPECT_TRUE(record.interrupted_turn->dropped_partial_reasoning);
  EXPECT_EQ(out.progress(), std::make_pair(std::string("m1"), true));
  out.observe(Delta(event::Kind::kText, "m1", "def"));
  out.markCheckpointed("m1", 4);
  auto [again, again_size, again_ok] = out.pending();
  ASSERT_TRUE(again_ok);
  EXPECT_EQ(again_size, 7);
  EXPECT_EQ(again.content, "abcdef");
  EXPECT_EQ(again.reasoning_content, "r");
  out.markCheckpointed("m1", 7);
  EXPECT_FALSE(std::get<2>(out.pending()));
  EXPECT_EQ(out.progress(), std::make_pair(std::string("m1"), false));
  out.settle("m1");
  EXPECT_EQ(out.progress(), std::make_pair(std::string(), false));
  out.observe(Delta(event::Kind::kText, "m1", "x"));
  auto [fresh, fresh_size, fresh_ok] = out.pending();
  ASSERT_TRUE(fresh_ok);
  EXPECT_EQ(fresh.content, "x");
  EXPECT_FALSE(fresh.interrupted_turn->dropped_partial_reasoning);
}

// A long delta is held by reference: the stream adds no copy of it.
TEST(OpenStreamOutputTest, ALongDeltaIsSharedNotCopied) {
  openStreamOutput out;
  event::Event e = Delta(event::Kind::kText, "m1", std::string(1 << 20, 'x'));
  const std::shared_ptr<const std::string> buffer = e.text.shared();
  const long before = buffer.use_count();
  out.observe(e);
  EXPECT_EQ(buffer.use_count(), before + 1);
  out.settle("m1");
  EXPECT_EQ(buffer.use_count(), before);
}

}  // namespace
}  // namespace tw::control
