// The part of an answer that streamed before the turn was interrupted, by
// Esc in the chat or by killing the program, stays in the session as an
// interrupted answer: the resumed chat shows it, marked as interrupted, and
// the model's next request carries the interruption note but never the
// partial text as if it had been the answer.

#include <signal.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}

constexpr const char* kPartial = "Streamed before the stop.";

class InterruptedAnswerE2E : public RunE2E {
 protected:
  std::unique_ptr<testing::PtyTerminal> Start(const std::vector<std::string>& args = {}) {
    testing::PtyOptions o = ColourTerminal(args, ws_);
    return StartChatTerminal(std::move(o));
  }
  std::string OnlySession() {
    auto page = Store().List(Background(), "", 10);
    EXPECT_TRUE(page.ok());
    if (!page.ok() || page->sessions.size() != 1) return "";
    return page->sessions[0].session_id;
  }
  std::vector<session::Commit> Commits(const std::string& id) {
    auto s = Store().Open(id, session::kAccessRead);
    if (!s.ok()) return {};
    auto page = (*s)->Read(Background(), 0, 1000);
    (void)(*s)->Close(Background());
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }
  bool EventuallyRequests(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (server_.requests().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The stored transcript keeps the partial text as an interrupted display
  // record, and the next request sends the note of the interruption without
  // the partial text.
  void ExpectKeptAsInterruptedAnswer(const std::string& id) {
    auto p = session::Project(Commits(id));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    bool kept = false;
    for (const session::MessagePtr& m : p->messages) {
      if (m->content.find(kPartial) == std::string::npos) continue;
      EXPECT_TRUE(m->local_only) << m->role;
      EXPECT_TRUE(m->interrupted_turn.has_value());
      kept = true;
    }
    EXPECT_TRUE(kept) << "the streamed part is not in the stored session";
  }
  void ExpectNextRequestNotesTheInterruption(size_t request) {
    const std::string body = server_.requests().at(request).body;
    EXPECT_EQ(body.find(kPartial), std::string::npos) << body;
    EXPECT_NE(body.find("interrupted-turn-recovery"), std::string::npos) << body;
    EXPECT_NE(body.find("unsafe_partial_output: excluded from model context (assistant text)"), std::string::npos)
        << body;
  }
  // The resumed chat shows the partial text with the interruption mark.
  void ExpectResumedChatShowsIt() {
    auto t = Start({"--continue"});
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->WaitText(kPartial)) << t->Screen().Dump();
    EXPECT_TRUE(t->WaitText("This turn was interrupted.")) << t->Screen().Dump();
    QuitIdleChat(*t);
  }
};

TEST_F(InterruptedAnswerE2E, EscKeepsTheStreamedPartOnTheResumedScreen) {
  server_.Enqueue(StreamResponse(Sse({Text(kPartial)}), StreamEnd::kHold));
  {
    auto t = Start();
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Type("hi"));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText(kPartial));
    ASSERT_FALSE(t->Key("esc"));
    QuitIdleChat(*t);
  }
  server_.ReleaseHeld();
  const std::string id = OnlySession();
  ASSERT_FALSE(id.empty());
  ExpectKeptAsInterruptedAnswer(id);
  ExpectResumedChatShowsIt();
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome resumed = Run({"run", "--continue", "go on"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  ASSERT_EQ(server_.requests().size(), 2u);
  ExpectNextRequestNotesTheInterruption(1);
}

TEST_F(InterruptedAnswerE2E, AKilledRunLeavesTheStreamedPartToTheNextOne) {
  server_.Enqueue(StreamResponse(Sse({Text(kPartial)}), StreamEnd::kHold));
  Process run({"run", "hi"}, ws_);
  ASSERT_TRUE(EventuallyRequests(1));
  // The open stream reaches the log soon after it starts showing.
  std::string id;
  bool checkpointed = false;
  for (int i = 0; i < 6000 && !checkpointed; ++i) {
    if (id.empty()) id = OnlySession();
    if (!id.empty()) {
      for (const session::Commit& c : Commits(id)) checkpointed |= c.operation_id.starts_with("stream-checkpoint:");
    }
    if (!checkpointed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(checkpointed);
  run.Signal(SIGKILL);
  (void)run.Wait();
  server_.ReleaseHeld();
  ExpectResumedChatShowsIt();

  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome resumed = Run({"run", "--continue", "go on"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  ASSERT_EQ(server_.requests().size(), 2u);
  ExpectNextRequestNotesTheInterruption(1);
  ExpectKeptAsInterruptedAnswer(id);
  // Once answered, the note is not sent with the next message again.
  server_.Enqueue(StreamResponse(Sse({Answer("Again."), "[DONE]"})));
  ASSERT_EQ(Run({"run", "--continue", "more"}).code, 0);
  ASSERT_EQ(server_.requests().size(), 3u);
  std::optional<json::Value> messages = Body(2).Find("messages");
  ASSERT_TRUE(messages);
  int notes = 0;
  std::string last;
  for (const json::Value& m : messages->Elements()) {
    std::optional<json::Value> content = m.Find("content");
    if (!content || !content->IsString() || Str(m, "role") != "user") continue;
    last = std::string(content->AsString());
    if (last.find("<interrupted-turn-recovery>") != std::string::npos) ++notes;
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(last, "more");
}

}  // namespace
}  // namespace tw
