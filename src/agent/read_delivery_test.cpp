// Read envelopes and cursors, and the tool-result message and event of a
// finished call, against the real read_file tool on a temporary workspace.

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/agent.h"
#include "agent/read_tasks.h"
#include "agent/subagent_outcome.h"
#include "agent/tool_call.h"
#include "agent/tool_output_truncation.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"
#include "tool/builtin/file_tools.h"
#include "tool/errors.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

namespace fs = std::filesystem;
using testing::ProviderScript;
using testing::ScriptedProvider;

class ReadDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links in the temporary path are resolved here because the tests compare ws_ with
    // the absolute paths that the read tool reports.
    ws_ = fs::canonical(dir_.path()).string();
    std::ofstream f(ws_ + "/ten.txt");
    for (int i = 1; i <= 10; ++i) f << "line " << i << "\n";
    f.close();
    std::ofstream big(ws_ + "/big.txt");
    // Each line takes 37 bytes plus its digits, about 80,000 bytes in total, so a full read
    // exceeds the 32768 bytes that CutResultGetsTheEnvelopeOfTheDeliveredLines allows for the
    // delivered text.
    for (int i = 1; i <= 2000; ++i) big << "this is line number " << i << " of a large file\n";
    big.close();
    read_ = tool::builtin::NewReadFile({.work_dir = ws_});
    // The tool is registered for the tests that go through Run and also kept in read_, which Issue
    // and Plan use directly.
    tools_->Add(read_);
  }
  // Each agent gets an empty session of its own, while the scripted provider, the tools and the
  // recorder are shared within a test.
  std::shared_ptr<Agent> Make() {
    AgentOptions o;
    o.workspace_root = ws_;
    o.workspace_id = "ws-1";
    return Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
  }
  // One round of calls, then a final answer.
  void Round(const std::vector<provider::ToolCall>& calls) {
    ProviderScript s;
    for (const provider::ToolCall& c : calls) s.chunks.push_back(ScriptedProvider::Call(c.id, c.name, c.arguments));
    s.chunks.push_back(ScriptedProvider::Usage(5, 1, "tool_calls"));
    prov_->Enqueue(std::move(s));
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("ok"), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  provider::Message ToolMessage(const Agent& a, std::string_view id) const {
    for (const provider::Message& m : a.Session()->Snapshot()) {
      if (m.role == "tool" && m.tool_call_id == id) return m;
    }
    // Records a failure without stopping the test; the empty message lets the caller go on to its
    // own checks.
    ADD_FAILURE() << "no tool message for " << id;
    return {};
  }
  // Runs read_file directly and has the agent finish the read as a call.
  // A read_task_id names the read a cursor continued.
  tool::ReadResultEnvelope Issue(Agent& a, const std::string& id, const std::string& args,
                                 const std::string& read_task_id = "") {
    auto* reader = tool::Ability<tool::ReadExecutor>(read_);
    Result<tool::ReadResult> r = reader->ExecuteRead(Background(), args);
    EXPECT_TRUE(r.ok());
    toolOutcome o;
    o.output = r->text;
    o.read_envelope = r->envelope;
    // Empty for the first window of a read. For a continuation it is the id that resolveReadCursor
    // put into the plan; with it the new window joins the earlier read and keeps its read_id.
    o.read_task_id = read_task_id;
    provider::ToolCall call{};
    call.id = id;
    call.name = "read_file";
    call.arguments = args;
    // This step issues the cursor and registers the read with the current run, so beginReadRun has
    // to come before Issue when a test wants to continue the read.
    std::optional<tool::ReadResultEnvelope> env = a.readResultEnvelopeFor(Background(), call, o);
    EXPECT_TRUE(env);
    return env ? *env : tool::ReadResultEnvelope{};
  }
  toolCallPlan Plan(const std::string& args) {
    toolCallPlan p;
    p.call.id = "next";
    p.call.name = "read_file";
    p.call.arguments = args;
    p.tool = p.exec_tool = read_;
    // The three argument strings start out equal and still contain the cursor; resolveReadCursor
    // has to replace each of them with the explicit window.
    p.exec_args = p.perm_args = p.evidence_args = args;
    return p;
  }

  ::tw::testing::TempDir dir_;
  std::string ws_;
  tool::ToolPtr read_;
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// Issues a cursor, resolves it within the same run, then shows that altered cursors and the same
// cursor in a later run are refused.
TEST_F(ReadDeliveryTest, CursorOfThisRunContinuesTheRead) {
  auto a = Make();
  a->beginReadRun();
  tool::ReadResultEnvelope env = Issue(*a, "c1", R"({"path":"ten.txt","limit":3})");
  EXPECT_EQ(env.source.workspace_id, "ws-1");
  EXPECT_TRUE(HasPrefix(env.read_id, "read-"));
  // The id is derived from the call id, the result reference and the absolute path, so it can be
  // computed again from the envelope.
  EXPECT_EQ(env.read_id, readWindowID("c1", env.result_ref, ws_ + "/ten.txt"));
  std::optional<tool::ReadCursor> cursor = tool::DecodeReadCursor(env.next_cursor);
  ASSERT_TRUE(cursor);
  std::shared_ptr<readTasks> tasks = a->currentReadTasks();
  EXPECT_EQ(cursor->binding, tasks->binding());
  // The cursor carries the binding and the generation of the run that issued it. A later
  // beginReadRun changes what it is compared with, which is how the old cursor becomes stale.
  EXPECT_EQ(cursor->run_gen, tasks->generation());
  EXPECT_EQ(cursor->read_id, env.read_id);
  // The task keeps the path as the call spelled it, relative here, while the cursor holds the
  // absolute one.
  EXPECT_EQ(tasks->find(env.read_id)->argument_path, "ten.txt");

  toolCallPlan plan = Plan(R"({"path":"ten.txt","cursor":")" + env.next_cursor + R"("})");
  stageResult r = a->resolveReadCursor(plan);
  ASSERT_FALSE(r.stop) << r.outcome.output;
  EXPECT_EQ(plan.exec_args, R"({"offset":3,"path":"ten.txt"})");
  // Permission checks and evidence must see the same window that is executed; if they kept the
  // cursor, they would judge arguments that do not say which lines are read.
  EXPECT_EQ(plan.perm_args, plan.exec_args);
  EXPECT_EQ(plan.evidence_args, plan.exec_args);
  EXPECT_EQ(plan.read_task_id, env.read_id);
  EXPECT_EQ(plan.read_snapshot, cursor->snapshot);

  // The same cursor with an explicit window, and tampered cursors.
  struct Case {
    std::string args;
    std::string message;
  };
  // Here the cursor and the path argument agree on big.txt, so comparing those two is not enough:
  // the cursor must also match the read that was registered for ten.txt.
  tool::ReadCursor other_path = *cursor;
  other_path.path = ws_ + "/big.txt";
  tool::ReadCursor empty_snapshot = *cursor;
  empty_snapshot.snapshot.clear();
  tool::ReadCursor moved = *cursor;
  moved.next_start = 5;
  tool::ReadCursor other_session = *cursor;
  other_session.session_id = "elsewhere";
  const std::string invalid =
      "the read continuation cursor is not valid for this file or session; re-read the file with read_file";
  // Encodes the changed cursor again, so it is well formed and gets past the decoder to the
  // comparison with the registered read. The garbage case below stops at the decoder and has a
  // message of its own.
  auto with = [](const tool::ReadCursor& c, std::string path = "ten.txt") {
    return R"({"path":")" + path + R"(","cursor":")" + tool::EncodeReadCursor(c) + R"("})";
  };
  for (const Case& c : std::vector<Case>{
           {R"({"path":"ten.txt","offset":1,"cursor":")" + env.next_cursor + R"("})",
            "cursor cannot be combined with offset; pass the issued cursor unchanged"},
           {R"({"path":"ten.txt","limit":1,"cursor":")" + env.next_cursor + R"("})",
            "cursor cannot be combined with limit; pass the issued cursor unchanged"},
           {R"({"path":"ten.txt","cursor":"rc2:garbage"})",
            "the read continuation cursor is malformed; re-read the file with read_file"},
           {with(*cursor, "big.txt"), invalid},
           {with(other_path, "big.txt"), invalid},
           {with(empty_snapshot), invalid},
           {with(moved), invalid},
           {with(other_session), invalid},
       }) {
    // A fresh plan for each case, because resolving may rewrite the plan it is given.
    toolCallPlan p = Plan(c.args);
    stageResult s = a->resolveReadCursor(p);
    ASSERT_TRUE(s.stop) << c.args;
    // The output, which becomes the tool result, has the prefix "error: "; err_msg holds the bare
    // message.
    EXPECT_EQ(s.outcome.output, "error: " + c.message);
    EXPECT_EQ(s.outcome.err_msg, c.message);
    EXPECT_TRUE(s.outcome.blocked);
    ASSERT_TRUE(s.outcome.diagnostic);
    EXPECT_EQ(s.outcome.diagnostic->code, "READ_CURSOR_INVALID");
    // The diagnostic names the refused call, whose id Plan sets to "next".
    EXPECT_EQ(s.outcome.diagnostic->operation_id, "next");
    EXPECT_EQ(s.outcome.diagnostic->recovery, "inspect a fresh explicit range; do not reuse the rejected cursor");
  }

  // A new run: the cursor of the previous one is refused.
  a->beginReadRun();
  // The cursor is the one that resolved above, unchanged; the new run is the sole difference.
  toolCallPlan stale = Plan(R"({"path":"ten.txt","cursor":")" + env.next_cursor + R"("})");
  stageResult s = a->resolveReadCursor(stale);
  ASSERT_TRUE(s.stop);
  EXPECT_EQ(s.outcome.err_msg, invalid);
}

// Follows the registered read from its first window to its end: it lives as long as a cursor for
// it is out, and is dropped once a window reaches the end of the file.
TEST_F(ReadDeliveryTest, FinishedReadIsForgotten) {
  auto a = Make();
  a->beginReadRun();
  std::shared_ptr<readTasks> tasks = a->currentReadTasks();
  // A read delivered whole issues no cursor and leaves nothing behind.
  tool::ReadResultEnvelope whole = Issue(*a, "c0", R"({"path":"ten.txt"})");
  EXPECT_TRUE(whole.next_cursor.empty());
  EXPECT_FALSE(tasks->find(whole.read_id));

  // A window with more to read is kept while its cursor is out; the
  // continuation that reaches the end finishes it, and its cursor is then
  // refused.
  tool::ReadResultEnvelope first = Issue(*a, "c1", R"({"path":"ten.txt","limit":3})");
  ASSERT_FALSE(first.next_cursor.empty());
  ASSERT_TRUE(tasks->find(first.read_id));
  toolCallPlan plan = Plan(R"({"path":"ten.txt","cursor":")" + first.next_cursor + R"("})");
  ASSERT_FALSE(a->resolveReadCursor(plan).stop);
  // Passing the resolved arguments and the task id does by hand what a run does between resolving
  // and finishing a call. The call id is c2, yet the envelope keeps the read_id of c1.
  tool::ReadResultEnvelope rest = Issue(*a, "c2", plan.exec_args, plan.read_task_id);
  EXPECT_EQ(rest.read_id, first.read_id);
  EXPECT_TRUE(rest.next_cursor.empty());
  EXPECT_FALSE(tasks->find(first.read_id));
  toolCallPlan again = Plan(R"({"path":"ten.txt","cursor":")" + first.next_cursor + R"("})");
  // The run is still the same, so generation and binding match; the refusal comes from the read no
  // longer being registered.
  stageResult refused = a->resolveReadCursor(again);
  ASSERT_TRUE(refused.stop);
  EXPECT_EQ(refused.outcome.err_msg,
            "the read continuation cursor is not valid for this file or session; re-read the file with read_file");
}

TEST_F(ReadDeliveryTest, CursorBecomesAnExplicitWindow) {
  tool::ReadCursor c;
  c.path = "/w/a.txt";
  c.next_start = 200;
  c.request_end = 500;
  Result<std::string> w = withResolvedReadWindow(R"({"path":"a.txt","cursor":"x"})", c);
  ASSERT_TRUE(w.ok());
  // The limit is what remains of the requested window: request_end 500 minus next_start 200 gives
  // 300. The path stays as the argument wrote it, not as the cursor has it.
  EXPECT_EQ(*w, R"({"limit":300,"offset":200,"path":"a.txt"})");
  // A request_end of zero means that the window has no upper bound, so no limit is written.
  c.request_end = 0;
  EXPECT_EQ(*withResolvedReadWindow(R"({"path":"a.txt","cursor":"x"})", c), R"({"offset":200,"path":"a.txt"})");
  // The arguments have to be a JSON object; an array is valid JSON but has no place for an offset,
  // so it is an error and not a window.
  EXPECT_TRUE(HasPrefix(withResolvedReadWindow("[1]", c).error().Message(), "invalid args: "));
}

TEST_F(ReadDeliveryTest, CursorFromThePreviousRunIsRefusedInTheRound) {
  auto a = Make();
  // Call returns a stream chunk, and the call itself is its optional tool_call, which Round
  // expects unwrapped.
  Round({ScriptedProvider::Call("r1", "read_file", R"({"path":"ten.txt","limit":3})").tool_call.value()});
  ASSERT_FALSE(a->Run(Background(), "read"));
  provider::Message first = ToolMessage(*a, "r1");
  Result<tool::ReadResultEnvelope> env = json::Unmarshal<tool::ReadResultEnvelope>(first.read_result.str());
  ASSERT_TRUE(env.ok()) << first.read_result.str();
  ASSERT_FALSE(env->next_cursor.empty());
  // A window with more to read carries the partial-read diagnostic.
  Result<tool::OperationDiagnostic> partial = json::Unmarshal<tool::OperationDiagnostic>(first.tool_diagnostic.str());
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->code, "READ_PARTIAL");
  EXPECT_EQ(partial->path, ws_ + "/ten.txt");
  // Ranges count from zero and exclude their end, so {0, 3} stands for the first three lines.
  EXPECT_EQ(partial->required_ranges, (std::vector<tool::ReadRange>{{0, 3}}));

  Round({ScriptedProvider::Call("r2", "read_file", R"({"path":"ten.txt","cursor":")" + env->next_cursor + R"("})")
             .tool_call.value()});
  // The same agent and session as before, but a second Run. The envelope is still in the
  // conversation, so the model can see the cursor, yet the run that issued it is over.
  ASSERT_FALSE(a->Run(Background(), "continue"));
  provider::Message second = ToolMessage(*a, "r2");
  EXPECT_EQ(second.content,
            "error: the read continuation cursor is not valid for this file or session; re-read the file with "
            "read_file");
  Result<tool::OperationDiagnostic> d = json::Unmarshal<tool::OperationDiagnostic>(second.tool_diagnostic.str());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->code, "READ_CURSOR_INVALID");
  // The path is the one from the arguments, in contrast to the absolute path in the diagnostic of
  // the successful read.
  EXPECT_EQ(d->path, "ten.txt");
  EXPECT_TRUE(second.read_result.empty());  // no envelope for a refused call
}

TEST_F(ReadDeliveryTest, CutResultGetsTheEnvelopeOfTheDeliveredLines) {
  auto a = Make();
  Round({ScriptedProvider::Call("big", "read_file", R"({"path":"big.txt"})").tool_call.value()});
  ASSERT_FALSE(a->Run(Background(), "read"));
  provider::Message m = ToolMessage(*a, "big");
  // The full text is kept in raw_content when the delivered text was cut, so a non-empty value
  // shows that the cut took place.
  ASSERT_FALSE(m.raw_content.empty());
  ASSERT_LE(m.content.size(), 32768u);
  std::optional<tool::ReadWindow> visible = tool::ParseReadWindow(m.content);
  ASSERT_TRUE(visible);
  // The line count is taken from the delivered text itself, because the exact cut depends on byte
  // limits; the checks below are then relative to it.
  const int64_t lines = static_cast<int64_t>(visible->lines.size());
  ASSERT_GT(lines, 100);
  ASSERT_LT(lines, 2000);
  Result<tool::ReadResultEnvelope> env = json::Unmarshal<tool::ReadResultEnvelope>(m.read_result.str());
  ASSERT_TRUE(env.ok());
  // The envelope must describe the lines that were delivered and not the larger window the tool
  // returned, or the model would be credited with lines it has not seen.
  EXPECT_EQ(env->delivered_ranges, (std::vector<tool::ReadRange>{{0, lines}}));
  EXPECT_TRUE(env->has_more);
  EXPECT_FALSE(env->eof);
  // The reference is computed from the uncut text, and the notice inside the cut text has to name
  // the same one.
  EXPECT_EQ(env->result_ref, toolResultRef("big", m.raw_content));
  EXPECT_NE(m.content.find("result_ref=" + env->result_ref), std::string::npos);
  std::optional<tool::ReadCursor> c = tool::DecodeReadCursor(env->next_cursor);
  ASSERT_TRUE(c);
  // Because ranges exclude their end, the first line that was cut away has the number of delivered
  // lines as its index: after 700 lines the read goes on at 700.
  EXPECT_EQ(c->next_start, lines);
  EXPECT_EQ(c->read_id, env->read_id);
}

TEST_F(ReadDeliveryTest, StaleRecordedEnvelopeIsDowngraded) {
  auto a = Make();
  a->beginReadRun();
  auto* reader = tool::Ability<tool::ReadExecutor>(read_);
  Result<tool::ReadResult> r = reader->ExecuteRead(Background(), R"({"path":"ten.txt"})");
  ASSERT_TRUE(r.ok());
  toolOutcome o;
  o.output = r->text;
  o.read_envelope = r->envelope;
  // Changes a single letter after the envelope was recorded, so the text and the record no longer
  // agree.
  o.output[o.output.find("line 2")] = 'L';  // the delivered window is not what was recorded
  provider::ToolCall call{};
  call.id = "s";
  call.name = "read_file";
  call.arguments = R"({"path":"ten.txt"})";
  std::optional<tool::ReadResultEnvelope> env = a->readResultEnvelopeFor(Background(), call, o);
  ASSERT_TRUE(env);
  // The envelope is still returned but claims nothing: no snapshot, no delivered ranges, no known
  // end of the source and more to read. A later step cannot then count these lines as read.
  EXPECT_TRUE(env->has_more);
  EXPECT_FALSE(env->eof);
  EXPECT_TRUE(env->source.snapshot.empty());
  EXPECT_TRUE(env->delivered_ranges.empty());
  EXPECT_FALSE(env->source_end);
  // Failed and blocked calls have none.
  o.err_msg = "x";
  EXPECT_FALSE(a->readResultEnvelopeFor(Background(), call, o));
}

TEST_F(ReadDeliveryTest, ReadFileTruncationCutsAtLineBreaks) {
  std::string out;
  for (int i = 0; out.size() < 40000; ++i) out += "l" + std::to_string(i % 10) + "\n";
  // The loop ends at 40002 bytes, the first multiple of 3 not below 40000. The resize makes the
  // total exact and leaves an unfinished last line.
  out.resize(40000);
  auto [text, note] = truncateReadFileOutput(out, "read_file", "c");
  // Line breaks sit at offsets 2, 5, 8 and so on. The last one at or below 31743 is at 31742, so
  // 31743 bytes are kept and the note reports 8257 as elided.
  const size_t want = out.rfind('\n', 31743) + 1;
  EXPECT_EQ(text.substr(0, want), out.substr(0, want));
  EXPECT_TRUE(HasPrefix(text.substr(want), "\n\n…[truncated tool=read_file"));
  EXPECT_EQ(note, "tool output truncated: " + std::to_string(40000 - want) + " of 40000 bytes elided");
  // The only line break lies below byte 1024: the cut stays at 31744, moved
  // forward to a character boundary.
  std::string wide = std::string(100, 'a') + "\n";
  while (wide.size() < 40000) wide += "é";
  auto [t2, n2] = truncateReadFileOutput(wide, "read_file", "c");
  const size_t cut = t2.find("\n\n…[truncated");
  // The two-byte characters start at offset 101 and so at odd offsets. 31744 is even and lies in
  // the middle of one, and the next boundary is 31745.
  EXPECT_EQ(cut, 31745u);  // 31744 falls inside a two-byte character
  EXPECT_TRUE(ValidUTF8(t2));
}

// A tool that returns images.
class Camera : public tool::testing::FakeTool, public tool::ImageTool {
 public:
  Camera() : FakeTool("snap", R"({"type":"object"})") {}
  Result<tool::ImageResult> ExecuteWithImages(const Context&, std::string_view) const override {
    // The picture need not exist on disk, because the Resolver below ignores the paths it is
    // given.
    return tool::ImageResult{"took a picture", {"/tmp/pic.png"}};
  }
};

class Resolver : public ImageRequestResolver {
 public:
  explicit Resolver(bool fail) : fail_(fail) {}
  Result<std::vector<attachment::ImageInput>> PersistToolImages(const Context&,
                                                                const std::vector<std::string>&) override {
    if (fail_) return Error::New("disk full");
    attachment::ImageInput in{};
    in.kind = attachment::Kind("url");
    in.url = "https://example.test/pic.png";
    return std::vector<attachment::ImageInput>{in};
  }
  Result<std::vector<provider::Message>> ResolveRequestImages(const Context&,
                                                              const std::vector<provider::Message>& m) override {
    // Hands the messages back unchanged, so that just the persistence step can fail in the test.
    return m;
  }

 private:
  bool fail_;
};

TEST_F(ReadDeliveryTest, ImagePersistenceFailureKeepsTheText) {
  tools_->Add(std::make_shared<Camera>());
  for (bool fail : {true, false}) {
    // A new agent for each outcome brings an empty session, which lets both rounds use the call id
    // "p" without finding the other's message.
    auto a = Make();
    a->SetImageRequestResolver(std::make_shared<Resolver>(fail));
    Round({ScriptedProvider::Call("p", "snap", "{}").tool_call.value()});
    ASSERT_FALSE(a->Run(Background(), "snap"));
    provider::Message m = ToolMessage(*a, "p");
    // Empty in both cases: the local path from the tool does not reach the message, and a stored
    // picture shows up in image_inputs instead.
    EXPECT_TRUE(m.images.empty());
    if (fail) {
      // The tool has already run, so its text is kept and the added note tells the model not to
      // repeat the action for the sake of the picture.
      EXPECT_EQ(m.content,
                "took a picture\n[Image persistence failed. The tool already executed; its text result remains "
                "valid. Do not repeat the original action to retry image processing.]");
      EXPECT_TRUE(m.image_inputs.empty());
      EXPECT_EQ(
          m.tool_diagnostic.str(),
          R"({"code":"image_persistence_failed","message":"Image persistence failed; completed tool text was preserved."})");
    } else {
      EXPECT_EQ(m.content, "took a picture");
      ASSERT_EQ(m.image_inputs.size(), 1u);
      EXPECT_TRUE(m.tool_diagnostic.empty());
    }
  }
}

// A delegation tool whose text carries the outcome lines.
class Spawner : public tool::testing::FakeTool {
 public:
  Spawner() : FakeTool("spawn_agents", R"({"type":"object"})") {}
  Result<std::string> Execute(const Context&, std::string_view) const override {
    return std::string(
        "Subagent reference: sa_abc-1\nSubagent outcome: status=partial retryable=true error_code=max_steps\n");
  }
};

TEST_F(ReadDeliveryTest, SubagentFieldsFromTheResultText) {
  tools_->Add(std::make_shared<Spawner>());
  auto a = Make();
  Round({ScriptedProvider::Call("s", "spawn_agents", "{}").tool_call.value()});
  ASSERT_FALSE(a->Run(Background(), "delegate"));
  bool seen = false;
  for (const event::Event& e : rec_->Events()) {
    // Skips events of other kinds and calls; the flag set below makes the test fail if no event
    // matches, since the checks in the loop would then not run.
    if (e.kind != event::Kind::kToolResult || e.tool.id != "s") continue;
    seen = true;
    // The tool returns plain text, so these fields can come just from parsing its reference and
    // outcome lines.
    EXPECT_EQ(e.tool.subagent_ref, "sa_abc-1");
    EXPECT_EQ(e.tool.subagent_status, "partial");
    EXPECT_EQ(e.tool.subagent_error_code, "max_steps");
    EXPECT_TRUE(e.tool.subagent_retryable);
  }
  EXPECT_TRUE(seen);
}

TEST(SubagentOutcomeTest, ParseOutcomeLines) {
  struct Case {
    std::string text;
    // The parsed fields are compared for invalid texts too: parsing fills in what it can find, and
    // the flag tells whether the result may be relied on.
    SubagentOutcome want;
    bool valid;
  };
  for (
      const Case& c : std::vector<Case>{
          {"Subagent reference: sa_1\nSubagent outcome: status=completed retryable=false\n\nRead the retained "
           "result.\n\nFinal answer:\nSubagent outcome: status=weird",
           {"sa_1", "weird", "", "", false},
           false},
          {"Subagent reference: sa_1\nSubagent outcome: status=completed retryable=false",
           {"sa_1", "completed", "", "", false},
           true},
          {"Subagent reference (failed): sa_x\nSubagent outcome: status=failed retryable=yes error_code=subagent_error",
           {"sa_x", "failed", "", "subagent_error", false},
           true},
          {"  Subagent outcome: status=cancelled retryable=T  ", {"", "cancelled", "", "", true}, false},
          {"Subagent reference: sa_a.b\nSubagent outcome: status=completed",
           {"sa_a.b", "completed", "", "", false},
           false},
          {"Subagent reference: sa_é\nSubagent outcome: status=completed", {"sa_é", "completed", "", "", false}, false},
          {"Subagent reference (failed): sa_9\nSubagent outcome: status=partial retryable=True error_code=max_steps",
           {"sa_9", "partial", "", "max_steps", true},
           true},
          {"Subagent reference: sa_1\nSubagent outcome: status=done", {"sa_1", "done", "", "", false}, false},
      }) {
    // In the first case a later outcome line replaces "completed" with the unknown status "weird",
    // which makes a valid text invalid. A missing reference, or one with a dot or an accented
    // letter, also fails. "T" and "True" read as true, whereas "yes" reads as false without making
    // the text invalid.
    auto [got, valid] = ParseSubagentOutcome(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  provider::ToolCall skill{};
  skill.name = "use_capability";
  // The leading blanks must not hide the "skill:" prefix, which makes a use_capability call a
  // subagent call; with "tool:" it is not one.
  skill.capability_id = "  skill:review";
  EXPECT_TRUE(isSubagentToolCall(skill));
  skill.capability_id = "tool:grep";
  EXPECT_FALSE(isSubagentToolCall(skill));
  // The capability id is still "tool:grep", so for this tool the name alone decides.
  skill.name = "security-review";
  EXPECT_TRUE(isSubagentToolCall(skill));
}

}  // namespace
}  // namespace tw::agent
