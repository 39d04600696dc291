// A subagent run recorded beside a stored session is read back by the model
// of a resumed run: the record and the child transcript are written through
// the subagent store (as a run writes them), and the resumed run's
// read_subagent_result call returns its first page.

#include <filesystem>

#include "agent/conversation_session.h"
#include "agent/subagent_store.h"
#include "boot/boot.h"
#include "harness.h"
#include "session/persistence.h"
#include "session/service.h"
#include "subagentpersist/store.h"

namespace tw {
namespace {

using namespace e2e;

// Stores a session with a first run of the program, adds a finished subagent run beneath it from
// the test process, then resumes the session with a scripted model that asks for the recorded
// answer. The ref returned by RecordRun links the two halves: it names the metadata file on disk
// and goes into the scripted tool call. The result is judged from the last request, which carries
// the tool's reply back to the model.
class SubagentResultE2E : public RunE2E {
 protected:
  // Records a completed run of the parent session whose answer is `answer`.
  std::string RecordRun(const std::string& parent, const std::string& answer) {
    auto service =
        session::Service::NewService(std::string(boot::kSessionHostID),
                                     std::make_shared<session::FilesystemPersistence>(boot::SessionStoreRoot(ws_)));
    EXPECT_TRUE(service.ok());
    // EXPECT does not leave the function and ASSERT cannot be used where a value is returned, so a
    // failed step returns an empty ref, which stops the test at the caller's ASSERT_FALSE.
    if (!service.ok()) return {};
    auto nested = (*service)->Subagents();
    EXPECT_TRUE(nested.ok());
    if (!nested.ok()) return {};
    std::shared_ptr<agent::SubagentStore> runs =
        agent::NewSubagentStore(std::make_shared<subagentpersist::Store>(*nested));
    agent::SubagentSpec spec;
    spec.Kind = spec.Name = "task";
    spec.WorkspaceRoot = ws_;
    spec.ParentSession = parent;
    spec.SystemPrompt = "You are a focused helper.";
    auto run = runs->PrepareFresh(spec);
    EXPECT_TRUE(run.ok()) << run.error().Message();
    if (!run.ok()) return {};
    provider::Message m;
    m.role = "assistant";
    m.content = answer;
    m.id = agent::NewMessageID();
    auto* recorder = dynamic_cast<agent::SessionEventRecorder*>((*run)->Persistence.get());
    EXPECT_NE(recorder, nullptr);
    if (recorder) {
      // An error value tests true when it is set, so EXPECT_FALSE here and below means the call
      // succeeded.
      EXPECT_FALSE(recorder->RecordSessionMessages(Background(), "answer", {m}));
    }
    EXPECT_FALSE(runs->SaveCompleted(run->get()));
    // The ref is copied out while the run is still held; the run is saved before it is released,
    // and the service shuts down last.
    const std::string ref = (*run)->Ref;
    EXPECT_FALSE((*run)->Release());
    EXPECT_FALSE((*service)->Shutdown(Background()));
    return ref;
  }
};

TEST_F(SubagentResultE2E, AResumedRunReadsARecordedAnswerPageByPage) {
  server_.Enqueue(StreamResponse(Sse({Answer("Hello."), "[DONE]"})));
  Outcome first = Run({"run", "hi"});
  ASSERT_EQ(first.code, 0) << first.err;
  auto list = Store().List(Background(), "", 100);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->sessions.size(), 1u);
  const std::string id = list->sessions[0].session_id;

  // Each piece carries its own offset ("finding 0; " is 11 bytes, so "finding 11; " follows), so a
  // page cut from the wrong place would not match. The resize trims the overshoot to exactly 30000
  // bytes.
  std::string answer;
  while (answer.size() < 30000) answer += "finding " + std::to_string(answer.size()) + "; ";
  answer.resize(30000);
  const std::string ref = RecordRun(id, answer);
  ASSERT_FALSE(ref.empty());
  EXPECT_TRUE(std::filesystem::exists(JoinPath(boot::SessionStoreRoot(ws_), ".subagents", ref + ".meta.json")));

  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_r", "read_subagent_result", R"({"ref":")" + ref + R"("})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Read it."), "[DONE]"})));
  Outcome resumed = Run({"run", "--resume", id, "read the helper's answer"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  ASSERT_EQ(server_.requests().size(), 3u);
  // Requests count across both runs: 0 is the first run, 1 drew the tool call, 2 holds its result.
  json::Value body = Body(2);
  std::string tool_result;
  if (auto messages = body.Find("messages"); messages && messages->IsArray()) {
    for (const json::Value& msg : messages->Elements()) {
      if (Str(msg, "role") == "tool") tool_result = Str(msg, "content");
    }
  }
  // The range is half-open: bytes 0 to 12287 are shown, and the next page starts at 12288.
  EXPECT_TRUE(tool_result.starts_with("Subagent result " + ref + " (status=completed, bytes 0-12288 of 30000):\n"))
      << tool_result.substr(0, 200);
  EXPECT_NE(tool_result.find(answer.substr(0, 12288)), std::string::npos);
  EXPECT_NE(
      tool_result.find("More remains. Call read_subagent_result with ref=\"" + ref + "\" and offset_bytes=12288."),
      std::string::npos);
}

}  // namespace
}  // namespace tw
