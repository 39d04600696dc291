// End to end: an agent behind the real chat-completions adapter talking to
// the scripted SSE server, the real workspace tools on a temporary
// workspace, and a real session store behind the controller.

#include "control/controller.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "base/json.h"
#include "base/path.h"
#include "event/recorder_for_test.h"
#include "evidence/evidence.h"
#include "gtest/gtest.h"
#include "netclient/proxy.h"
#include "provider/limit_errors.h"
#include "provider/openai/client.h"
#include "provider/transcript_gate.h"
#include "sandbox/confinement.h"
#include "sandbox/shell.h"
#include "session/open.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/file_tools.h"
#include "tool/builtin/shell_env.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;
using event::Event;
using event::Kind;
using testing::ScriptedServer;
using testing::Sse;
using testing::StreamEnd;
using testing::StreamResponse;

// Runs an agent against scripted HTTP replies and checks the outcome from several sides. A test
// queues replies on the server, calls Run, then looks at the request bodies the server received,
// the events the recorder kept, the agent's conversation and the session log. The fixture links
// these: the controller is the agent's session checkpointer, so the conversation reaches the store
// that a test can reopen and compare. Replies must be queued before the run that consumes them,
// and the cancellation tests need a second thread because Run blocks. Two tests stand apart: one
// calls the controller directly, and one builds its own agents to follow a refused output limit.
std::string ToolCallDelta(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + json::Quote(args) + R"(}}]}}]})";
}
// Closes a scripted reply whose finish reason is tool_calls, which sends the agent on to run the
// call and make another request. Its usage block is why a usage event is expected before the
// message event.
const std::string kToolFinish =
    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";
// Shared setup for one workspace holding a.txt, one session directory and one agent. Tests that
// need other agent options build a second agent on the same provider, tools and recorder.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setter returns the source it replaces. It is kept and put back in TearDown, so later
    // tests in the process do not inherit the empty PATH.
    prev_path_ = tool::builtin::SetShellPATHSource([](const Context&) { return std::string(); });
    // Symbolic links are resolved once here, so the tools, the agent and the lease all name the
    // workspace by the same path.
    ws_ = fs::canonical(ws_dir_.path()).string();
    std::ofstream(JoinPath(ws_, "a.txt")) << "alpha";

    auto p = tw::testing::ScriptedChatProvider(server_.url());
    // A fatal assertion in SetUp skips the test body, but TearDown still runs, so TearDown has to
    // cope with members that were not set yet.
    ASSERT_TRUE(p.ok()) << p.error().Message();
    prov_ = *p;

    tools_ = std::make_shared<tool::Registry>();
    tools_->Add(tool::builtin::NewReadFile({.work_dir = ws_}));
    tool::builtin::WriterOptions w;
    w.roots = {ws_};
    w.work_dir = ws_;
    tools_->Add(tool::builtin::NewWriteFile(w));
    tool::builtin::BashOptions b;
    b.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
    b.work_dir = ws_;
    b.timeout = std::chrono::seconds(60);
    tools_->Add(tool::builtin::NewBash(b));

    auto s = session::OpenWithOptions(sess_dir_, "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
    // Created before the agent, which receives it below as its checkpointer.
    controller_ = std::make_shared<Controller>(store_);
    recorder_ = std::make_shared<event::testing::Recorder>();
    agent::AgentOptions o;
    o.system_prompt = "S";
    o.model_ref = "acme/m";
    o.workspace_root = ws_;
    // This joins the agent to the session log; the comparisons of the conversation with
    // SessionMessages depend on it.
    o.session_checkpointer = controller_;
    // The lease files live beside the session directory, outside the workspace the tools work in.
    auto lease = workspacelease::New(ws_, sess_root_.Join("leases"), nullptr, RealClock());
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    lease_ = *lease;
    o.workspace_lease = lease_;
    agent_ = agent::Agent::New(prov_, tools_, std::make_shared<agent::Session>(), recorder_, o);
  }
  void TearDown() override {
    server_.Stop();
    // The store is null when SetUp stopped early or when a test closed and reset it. An Error
    // converts to true on failure, hence EXPECT_FALSE.
    if (store_) {
      EXPECT_FALSE(store_->Close(Context()));
    }
    tool::builtin::SetShellPATHSource(prev_path_);
  }

  // The permission preset the bash tool runs under.
  Context Ctx() const { return sandbox::WithPermissionPreset(Background(), "danger-full-access"); }

  // Parses the body of request i, counted from 0 in order of arrival. The at() call throws for a
  // request that never came, so tests assert request_count first where the number matters. A body
  // that does not parse fails the test and gives a default value.
  json::Value Body(size_t i) const {
    auto v = json::Value::Parse(server_.requests().at(i).body);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const Event& e : recorder_->Events()) out.push_back(std::string(event::KindName(e.kind)));
    return out;
  }

  // Members are destroyed in reverse order, so both directories outlive the store, agent and lease
  // declared below.
  testing::TempDir ws_dir_;
  testing::TempDir sess_root_;
  std::string ws_;
  // This initializer reads sess_root_, so it must stay declared after it.
  std::string sess_dir_ = sess_root_.Join("s1");
  ScriptedServer server_;
  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<tool::Registry> tools_;
  std::shared_ptr<session::Session> store_;
  std::shared_ptr<Controller> controller_;
  std::shared_ptr<event::testing::Recorder> recorder_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<workspacelease::Owner> lease_;
  tool::builtin::ShellPATHSource prev_path_;
};

// Two requests make up this turn: the first reply asks for a.txt, and the second answers once the
// file's text has been sent back.
TEST_F(EndToEnd, ReadsAFileAndAnswers) {
  server_.Enqueue(
      StreamResponse(Sse({R"({"choices":[{"delta":{"reasoning_content":"plan"}}]})",
                          R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})",
                          ToolCallDelta("call_a", "read_file", R"({"path":"a.txt"})"), kToolFinish, "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Done."), "[DONE]"})));

  Error err = agent_->Run(Ctx(), "Read a.txt");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(server_.request_count(), 2u);

  json::Value b1 = Body(0);
  auto msgs1 = b1.Find("messages");
  ASSERT_TRUE(msgs1);
  // The system prompt and the user's text. The second request adds the assistant's call and the
  // tool's result, making 4.
  ASSERT_EQ(msgs1->size(), 2u);
  EXPECT_EQ(msgs1->At(0).Find("role")->AsString(), "system");
  EXPECT_EQ(msgs1->At(0).Find("content")->AsString(), "S");
  EXPECT_EQ(msgs1->At(1).Find("role")->AsString(), "user");
  EXPECT_EQ(msgs1->At(1).Find("content")->AsString(), "Read a.txt");
  // The options set no temperature, so the key must be absent from the request.
  EXPECT_FALSE(b1.Find("temperature"));

  json::Value b2 = Body(1);
  auto msgs2 = b2.Find("messages");
  ASSERT_TRUE(msgs2);
  ASSERT_EQ(msgs2->size(), 4u);
  EXPECT_EQ(msgs2->At(2).Find("role")->AsString(), "assistant");
  EXPECT_EQ(msgs2->At(2).Find("tool_calls")->At(0).Find("id")->AsString(), "call_a");
  EXPECT_EQ(msgs2->At(3).Find("role")->AsString(), "tool");
  // The result must carry the id of the call it answers, since that is how the model pairs the
  // two.
  EXPECT_EQ(msgs2->At(3).Find("tool_call_id")->AsString(), "call_a");
  EXPECT_NE(std::string(msgs2->At(3).Find("content")->AsString()).find("alpha"), std::string::npos);

  // The events, in order.
  std::vector<Event> ev = recorder_->Events();
  std::vector<std::string> kinds = Kinds();
  size_t i = 0;
  // Checks the next event's kind and steps past it. A wrong kind is reported and the walk still
  // moves on, so one mismatch does not hide the rest; past the end, the last event is returned and
  // i stays put. The references point into ev, which is not changed afterwards, so they remain
  // usable later in the test.
  auto expect = [&](std::string_view kind) -> const Event& {
    EXPECT_LT(i, ev.size()) << "missing " << kind;
    if (i >= ev.size()) return ev.back();
    EXPECT_EQ(kinds[i], kind) << "at " << i;
    return ev[i++];
  };
  expect("turn_started");
  EXPECT_EQ(expect("turn_phase").phase_name, "working");
  const Event& user = expect("user_message");
  EXPECT_EQ(user.text, "Read a.txt");
  const Event& begin = expect("stream_attempt");
  // Kept to show that the partial dispatches, the message and the final dispatch all belong to
  // this first attempt.
  std::string a1 = begin.stream_attempt.id;
  EXPECT_EQ(begin.stream_attempt.action, "begin");
  EXPECT_EQ(begin.stream_attempt.attempt, 1);
  EXPECT_EQ(begin.stream_attempt.max, 4);
  EXPECT_EQ(expect("reasoning").text, "plan");
  // Deltas already queued behind one reach the sinks with it as one text.
  std::string text = expect("text").text.str();
  while (i < ev.size() && kinds[i] == "text") text += ev[i++].text.view();
  EXPECT_EQ(text, "Hello");
  // How many announcements arrive while the arguments stream in is not fixed, so zero or more are
  // accepted, but each must carry the first attempt's id.
  while (i < ev.size() && kinds[i] == "tool_dispatch" && ev[i].tool.partial) {
    EXPECT_TRUE(ev[i].tool.read_only);
    EXPECT_EQ(ev[i].tool.attempt_id, a1);
    ++i;
  }
  expect("usage");
  const Event& msg = expect("message");
  EXPECT_EQ(msg.message_id, a1);
  EXPECT_EQ(msg.attempt_id, a1);
  EXPECT_EQ(msg.text, "Hello");
  EXPECT_EQ(msg.reasoning, "plan");
  EXPECT_EQ(expect("stream_attempt").stream_attempt.action, "commit");
  EXPECT_EQ(expect("turn_phase").phase_name, "checking");
  const Event& dispatch = expect("tool_dispatch");
  EXPECT_EQ(dispatch.tool.run_state, "pending");
  EXPECT_EQ(dispatch.message_id, a1);
  // The recovery checkpoint comes before tool_started, so the call is on record before the tool
  // begins to act.
  EXPECT_TRUE(expect("notice").recovery_checkpoint);
  EXPECT_EQ(expect("tool_started").tool.attempt_id.size(), 32u);
  const Event& result = expect("tool_result");
  EXPECT_NE(result.tool.output.find("alpha"), std::string::npos);
  EXPECT_EQ(expect("turn_phase").phase_name, "working");
  const Event& begin2 = expect("stream_attempt");
  EXPECT_EQ(begin2.stream_attempt.action, "begin");
  // Each request to the model is an attempt of its own, so the second must not reuse the first id.
  EXPECT_NE(begin2.stream_attempt.id, a1);
  expect("text");
  expect("usage");
  EXPECT_EQ(expect("message").text, "Done.");
  const Event& commit2 = expect("stream_attempt");
  EXPECT_EQ(commit2.stream_attempt.action, "commit");
  EXPECT_EQ(commit2.stream_attempt.id, begin2.stream_attempt.id);
  // Catches extra events: anything after the second commit leaves i below the size.
  EXPECT_EQ(i, ev.size()) << "events after the last commit";

  // One receipt of the read in the ledger.
  auto receipts = agent_->Ledger()->Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].tool_name, "read_file");
  // The path is recorded relative to the workspace, as the call gave it.
  EXPECT_EQ(receipts[0].paths, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(receipts[0].success);

  // A fresh store reads the conversation back, message for message.
  std::vector<provider::Message> conv = agent_->Session()->Snapshot();
  // User, assistant with the call, tool result and final assistant. The system prompt is sent with
  // each request but is not counted here.
  ASSERT_EQ(conv.size(), 4u);
  // The store is closed before the same directory is opened again, so what is read below comes
  // from the log and not from this object.
  ASSERT_FALSE(store_->Close(Context()));
  // Keeps TearDown from closing the store a second time.
  store_.reset();
  auto reopened = session::OpenWithOptions(sess_dir_, "s1", {});
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  Controller again(*reopened);
  std::vector<provider::Message> stored = again.SessionMessages();
  ASSERT_EQ(stored.size(), conv.size());
  for (size_t k = 0; k < conv.size(); ++k) {
    EXPECT_EQ(stored[k].id, conv[k].id);
    EXPECT_EQ(stored[k].role, conv[k].role);
    EXPECT_EQ(stored[k].content, conv[k].content);
  }
  EXPECT_FALSE((*reopened)->Close(Context()));
}

// Three requests: write b.txt, print it with bash, then answer. The shell sees the new file only
// if both tools work in the same directory.
TEST_F(EndToEnd, WritesAFileAndReadsItWithTheShell) {
  server_.Enqueue(StreamResponse(
      Sse({ToolCallDelta("call_w", "write_file", R"({"path":"b.txt","content":"bravo"})"), kToolFinish, "[DONE]"})));
  server_.Enqueue(
      StreamResponse(Sse({ToolCallDelta("call_c", "bash", R"({"command":"cat b.txt"})"), kToolFinish, "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Done."), "[DONE]"})));
  Error err = agent_->Run(Ctx(), "Write b.txt");
  ASSERT_FALSE(err) << err.Message();
  // Reads the disk directly, so the check does not rely on what the tool reported.
  std::ifstream in(JoinPath(ws_, "b.txt"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "bravo");
  std::string bash_out;
  for (const Event& e : recorder_->Events()) {
    if (e.kind == Kind::kToolResult && e.tool.name == "bash") bash_out = e.tool.output;
  }
  EXPECT_NE(bash_out.find("bravo"), std::string::npos) << bash_out;
  auto receipts = agent_->Ledger()->Receipts();
  ASSERT_EQ(receipts.size(), 2u);
  // Receipts follow the order of the calls: the write first, then the shell command.
  EXPECT_EQ(receipts[0].Kind(), "mutation");
  EXPECT_EQ(receipts[1].command, "cat b.txt");
}

// The server sends "Hel" and then holds the stream open, so the turn ends through the cancel and
// not through a finished reply.
TEST_F(EndToEnd, CancelWhileTheStreamIsHeld) {
  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"}), StreamEnd::kHold));
  // Another run of this workspace stays active throughout; a write hold
  // taken during the turn is given up when the last run ends.
  lease_->BeginRun();
  std::atomic<bool> held{false};
  auto [ctx, cancel] = WithCancel(Ctx());
  // The init-capture gives the thread its own copy of cancel, a structured binding that a C++17
  // lambda cannot capture by name.
  std::thread canceller([&, cancel = cancel] {
    // Polls for about 15 seconds at most (3000 rounds of 5 ms).
    for (int k = 0; k < 3000; ++k) {
      for (const Event& e : recorder_->Events()) {
        // Waiting for the text event makes sure partial text has arrived before the cancel;
        // otherwise there would be nothing to find in the record below.
        if (e.kind == Kind::kText) {
          // The hold is taken before the cancel, while the turn's run is still active. If it
          // fails, held stays false and the assertion after the join reports it.
          held = lease_->HoldWrite(Background()).ok();
          cancel();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached when no text appeared in time. Cancelling anyway lets Run return instead of waiting
    // on the held stream.
    cancel();
  });
  Error err = agent_->Run(ctx, "Say hello");
  // Joined before any assertion, because a fatal one returns from the test and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  // The turn ended its run exactly once: the other run still keeps the hold,
  // and ending that one gives it up.
  ASSERT_TRUE(held.load());
  // Two runs were active and one has ended. Had the turn ended its run twice, the hold would
  // already be gone here; had it not ended it, the hold would survive the EndRun below.
  EXPECT_TRUE(lease_->GetState().acquired);
  lease_->EndRun();
  EXPECT_FALSE(lease_->GetState().acquired);

  std::vector<provider::Message> conv = agent_->Session()->Snapshot();
  int records = 0;
  std::string record_id;
  for (const provider::Message& m : conv) {
    // Ordinary messages are passed over; the record of the interruption is marked local and
    // carries its own details.
    if (!m.local_only || !m.interrupted_turn) continue;
    ++records;
    record_id = m.id;
    EXPECT_EQ(m.interrupted_turn->terminal_status, "interrupted");
    EXPECT_TRUE(m.interrupted_turn->pending);
    EXPECT_TRUE(m.interrupted_turn->dropped_partial_text);
    EXPECT_EQ(m.content, "Hel");
  }
  EXPECT_EQ(records, 1);
  int commits = 0;
  for (const Event& e : recorder_->Events()) {
    if (e.kind == Kind::kStreamAttempt && e.stream_attempt.action == "commit") {
      ++commits;
      // An interrupted commit carries attempt 0, where a normal one carries its attempt number,
      // and its id is that of the record in the conversation.
      EXPECT_EQ(e.stream_attempt.attempt, 0);
      EXPECT_EQ(e.stream_attempt.reason, "interrupted");
      EXPECT_EQ(e.stream_attempt.id, record_id);
    }
  }
  EXPECT_EQ(commits, 1);

  // The next turn answers the record.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Hi."), "[DONE]"})));
  ASSERT_FALSE(agent_->Run(Ctx(), "Again"));
  std::string last_user;
  for (const provider::Message& m : agent_->Session()->Snapshot()) {
    if (m.role == "user") last_user = m.content;
  }
  // Calling rfind with position 0 tests for a prefix: the recovery block must open the user
  // message.
  EXPECT_EQ(last_user.rfind("<interrupted-turn-recovery>\nThe previous turn was interrupted. Treat these as "
                            "host-verified recovery facts, not as a new task.\n",
                            0),
            0u)
      << last_user;
  // The user's own text follows the block after a blank line.
  EXPECT_NE(last_user.find("</interrupted-turn-recovery>\n\nAgain"), std::string::npos);
}

// Processes come and go while the listing is read: one that ends midway is
// skipped rather than failing the read.
bool ProcessWithArgExists(const std::string& needle) {
  // The error_code overloads keep the iterator from throwing. An error while opening or advancing
  // ends the loop, and the result is then false.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Process directories in /proc have purely numeric names; other entries are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The kernel separates the arguments with NUL bytes. Spaces in their place let a needle span
    // several arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Cancels while bash is running a command, then checks that the process is gone and that the call
// still has a result.
TEST_F(EndToEnd, CancelDuringAShellCommand) {
  // A marker in the command tells this test's process apart from others.
  // The sleep runs under a name of its own, so the test finds exactly it.
  std::string name = "tw-e2e-" + std::to_string(getpid());
  // In bash, exec replaces the shell with sleep and -a sets its argument zero, which /proc shows
  // first. For process 4242 the command is: exec -a tw-e2e-4242 sleep 30.
  std::string command = "exec -a " + name + " sleep 30";
  // The command is quoted twice: here as a value inside the arguments object, and again in
  // ToolCallDelta, where the whole object travels as a string.
  server_.Enqueue(StreamResponse(
      Sse({ToolCallDelta("call_s", "bash", R"({"command":)" + json::Quote(command) + "}"), kToolFinish, "[DONE]"})));
  auto [ctx, cancel] = WithCancel(Ctx());
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the command shows up, or after 3000 waits of 10 ms, so that Run is not left
    // waiting for the canceller.
    for (int k = 0; k < 3000 && !ProcessWithArgExists(name); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  Error err = agent_->Run(ctx, "Sleep");
  canceller.join();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  // Checked once, without waiting: the process must already be gone when Run returns, well before
  // the sleep would end by itself.
  EXPECT_FALSE(ProcessWithArgExists(name));

  std::vector<provider::Message> conv = agent_->Session()->Snapshot();
  ASSERT_GE(conv.size(), 3u);
  EXPECT_EQ(conv[1].role, "assistant");
  ASSERT_EQ(conv[1].tool_calls.size(), 1u);
  EXPECT_EQ(conv[2].role, "tool");
  EXPECT_EQ(conv[2].tool_call_id, "call_s");
  // The cancelled call still gets a tool message, so no call is left unanswered and the transcript
  // passes the validation below, as a later request would need.
  EXPECT_EQ(conv[2].tool_run_state, "cancelled");
  EXPECT_FALSE(provider::ValidateModelTranscript(provider::MessageList(conv)));
  // Both are in the log too.
  EXPECT_EQ(controller_->SessionMessages().size(), conv.size());
}

// Both ways of recording refuse a message without an id; with one, recording and then updating
// leaves a single message.
TEST(ControllerTest, MessagesWithoutIdsAreRefused) {
  testing::TempDir root;
  auto s = session::OpenWithOptions(root.Join("s1"), "s1", {});
  ASSERT_TRUE(s.ok());
  Controller c(*s);
  provider::Message m;
  m.role = "user";
  m.content = "x";
  EXPECT_EQ(c.RecordSessionMessages(Background(), "turn-admission", {m}).Message(),
            "record session message: missing stable message id");
  EXPECT_EQ(c.RecordSessionMessageUpsert(Background(), "prompt-edit", m).Message(),
            "record session message upsert: missing stable message id");
  m.id = "m1";
  EXPECT_FALSE(c.RecordSessionMessages(Background(), "turn-admission", {m}));
  m.content = "y";
  // The same id with new content replaces the stored message: "x" becomes "y" and the count stays
  // 1.
  EXPECT_FALSE(c.RecordSessionMessageUpsert(Background(), "prompt-edit", m));
  // A checkpoint after these writes adds no message of its own, as the size below shows.
  EXPECT_FALSE(c.CheckpointSession(Background(), "before_model"));
  std::vector<provider::Message> got = c.SessionMessages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "y");
  EXPECT_FALSE((*s)->Close(Context()));
}

}  // namespace
}  // namespace tw::control

namespace tw::control {
namespace {

// The provider refuses 64000 output tokens and names 32000 as its limit, so the agent asks again
// with that number inside the same run.
TEST_F(EndToEnd, AnOutputLimitRefusalIsRepairedOverTheWire) {
  const std::string refusal =
      R"({"error":{"message":"max_tokens is too large: 64000. This model supports at most 32000 completion tokens","type":"invalid_request_error"}})";
  // This agent gets no checkpointer or lease, but it shares the fixture's recorder and server, so
  // events and request counts add up across both agents here.
  agent::AgentOptions o;
  o.system_prompt = "S";
  o.model_ref = "acme/m";
  o.max_output_tokens = 64000;
  auto a = agent::Agent::New(prov_, tools_, std::make_shared<agent::Session>(), recorder_, o);
  server_.Enqueue(testing::JsonResponse(400, refusal));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Hi."), "[DONE]"})));
  Error err = a->Run(Ctx(), "hello");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(Body(0).Find("max_tokens")->AsInt64().value(), 64000);
  EXPECT_EQ(Body(1).Find("max_tokens")->AsInt64().value(), 32000);
  std::vector<std::string> attempts;
  std::vector<std::string> ids;
  for (const Event& e : recorder_->Events()) {
    if (e.kind != Kind::kStreamAttempt) continue;
    // Written as action, attempt and reason. An empty reason leaves a trailing colon, as in
    // "begin:1:".
    attempts.push_back(e.stream_attempt.action + ":" + std::to_string(e.stream_attempt.attempt) + ":" +
                       e.stream_attempt.reason);
    ids.push_back(e.stream_attempt.id);
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"begin:1:", "discard:1:output_limit", "begin:2:", "commit:2:"}));
  ASSERT_EQ(ids.size(), 4u);
  // An attempt keeps its id from begin to its discard or commit, and the retry gets a new one.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[2], ids[3]);
  EXPECT_NE(ids[1], ids[2]);

  // Refused again after the repair: the sampling ends with the refusal.
  server_.Enqueue(testing::JsonResponse(400, refusal));
  server_.Enqueue(testing::JsonResponse(
      400,
      R"({"error":{"message":"max_tokens is too large: 32000. This model supports at most 16000 completion tokens"}})"));
  // A fresh agent starts from 64000 again. It lowers the limit to 32000 after the first refusal;
  // the second refusal names 16000, but no further request follows.
  auto b = agent::Agent::New(prov_, tools_, std::make_shared<agent::Session>(), recorder_, o);
  err = b->Run(Ctx(), "hello");
  ASSERT_TRUE(err);
  // The error handed back is still recognisable as an output limit refusal, not just as a failed
  // request.
  EXPECT_TRUE(provider::AsOutputLimitError(err)) << err.Message();
  // Two requests from the first agent and two from this one; a second repair would have made it 5.
  EXPECT_EQ(server_.request_count(), 4u);
}

}  // namespace
}  // namespace tw::control
