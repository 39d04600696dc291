// A run stopped in the middle of a model stream, by a signal or by a kill,
// leaves a session whose next run sends a well-formed history.

#include <chrono>
#include <thread>

#include "harness.h"
#include "session/layout.h"

namespace tw {
namespace {

using namespace e2e;

class CancelledTurnE2E : public RunE2E {
 protected:
  // A stream that sends some text and then stays open.
  void ScriptHangingStream() {
    server_.Enqueue(
        StreamResponse(Sse({R"({"choices":[{"delta":{"content":"Partial answer so far"}}]})"}), StreamEnd::kHold));
  }
  bool EventuallyRequests(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (server_.requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The roles and texts of the chat messages of request i.
  std::vector<std::pair<std::string, std::string>> Sent(size_t i) {
    std::vector<std::pair<std::string, std::string>> out;
    json::Value body = Body(i);
    std::optional<json::Value> messages = body.Find("messages");
    if (!messages) return out;
    for (const json::Value& m : messages->Elements()) {
      std::optional<json::Value> content = m.Find("content");
      out.emplace_back(Str(m, "role"), content && content->IsString() ? std::string(content->AsString()) : "");
    }
    return out;
  }
  void ExpectWellFormedResume(size_t request) {
    const auto sent = Sent(request);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().first, "user");
    EXPECT_NE(sent.back().second.find("go on"), std::string::npos);
    bool asked = false;
    for (const auto& [role, text] : sent) {
      if (role == "user" && text.find("Hi") != std::string::npos) asked = true;
      // The interrupted output is shown to the person, never sent back as
      // the model's answer, and no call is left without its result.
      if (role == "assistant") {
        EXPECT_EQ(text.find("Partial answer so far"), std::string::npos) << text;
      }
      EXPECT_NE(role, "tool");
    }
    EXPECT_TRUE(asked);
  }
};

TEST_F(CancelledTurnE2E, AnInterruptedStreamLeavesAWellFormedHistory) {
  ScriptHangingStream();
  Process run({"run", "Hi"}, ws_);
  ASSERT_TRUE(EventuallyRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.Signal(SIGINT);
  Outcome o = run.Wait();
  EXPECT_EQ(o.code, 1) << o.err;
  const size_t at = o.err.find("session-id:");
  ASSERT_NE(at, std::string::npos) << o.err;
  const std::string id = o.err.substr(at + 11, o.err.find(')', at) - at - 11);
  // The interrupted turn ended with its clean-up in its terminal batch: the
  // model's context is replaced and the shown output kept as a display
  // record the model never receives.
  auto opened = Store().Open(id, session::kAccessRead);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto page = (*opened)->Read(Background(), 0, 1000);
  (void)(*opened)->Close(Background());
  ASSERT_TRUE(page.ok());
  const session::Commit* fin = nullptr;
  for (const session::Commit& c : page->commits) {
    if (c.operation_id.rfind("turn-finalize:", 0) == 0) fin = &c;
  }
  ASSERT_TRUE(fin);
  bool replaced = false;
  bool record = false;
  for (const session::Event& e : fin->events) {
    if (e.kind == "model/context-replace") {
      replaced = e.payload.str().find("\"interrupted-turn-cleanup\"") != std::string::npos;
    }
    if (e.kind == "message/upsert" && e.payload.str().find("\"interrupted_turn\"") != std::string::npos &&
        e.payload.str().find("\"local_only\":true") != std::string::npos) {
      record = true;
    }
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(record);
  EXPECT_EQ(fin->events.back().payload.str(), R"({"status":"interrupted"})");

  server_.ReleaseHeld();
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome resumed = Run({"run", "--resume", id, "go on"});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  ASSERT_EQ(server_.requests().size(), 2u);
  ExpectWellFormedResume(1);
}

TEST_F(CancelledTurnE2E, AKilledRunIsClosedByTheNextOne) {
  ScriptHangingStream();
  Process run({"run", "Hi"}, ws_);
  ASSERT_TRUE(EventuallyRequests(1));
  run.Signal(SIGKILL);
  (void)run.Wait();
  server_.ReleaseHeld();

  // The killed run's session, and how far its log went.
  const std::string root = boot::SessionStoreRoot(ws_);
  std::string dir;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() == "manifest.json") dir = e.path().parent_path().string();
  }
  ASSERT_FALSE(dir.empty());
  auto before = session::readCommitPage(Background(), dir, 0, 1000);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  const uint64_t last = before->commits.empty() ? 0 : before->commits.back().first_sequence;

  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome resumed = Run({"run", "--continue", "go on"});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  auto after = session::readCommitPage(Background(), dir, 0, 1000);
  ASSERT_TRUE(after.ok());
  const session::Commit* first_new = nullptr;
  for (const session::Commit& c : after->commits) {
    if (c.first_sequence > last) {
      first_new = &c;
      break;
    }
  }
  ASSERT_TRUE(first_new);
  EXPECT_EQ(first_new->operation_id.rfind("turn-finalize:", 0), 0u) << first_new->operation_id;
  ASSERT_FALSE(first_new->events.empty());
  EXPECT_EQ(first_new->events.back().payload.str(), R"({"status":"interrupted"})");
  ASSERT_EQ(server_.requests().size(), 2u);
  ExpectWellFormedResume(1);
}

}  // namespace
}  // namespace tw
