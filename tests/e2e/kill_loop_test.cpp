// Forty runs of one session, each killed with SIGKILL at another point of
// its turn (waiting for the model, in the middle of a streamed answer,
// while a shell command runs), each continued by the next: every run
// resumes, no round's question is lost, and the history the model gets at
// the end is well formed.

#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr int kRounds = 40;

std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}

class KillLoopE2E : public RunE2E {
 protected:
  template <class Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<session::Commit> Commits() {
    auto page = Store().List(Background(), "", 10);
    if (!page.ok() || page->sessions.size() != 1) return {};
    auto s = Store().Open(page->sessions[0].session_id, session::kAccessRead);
    if (!s.ok()) return {};
    auto read = (*s)->Read(Background(), 0, 1000);
    (void)(*s)->Close(Background());
    return read.ok() ? read->commits : std::vector<session::Commit>{};
  }
  bool StreamCheckpointed(size_t after) {
    std::vector<session::Commit> commits = Commits();
    for (size_t i = after; i < commits.size(); ++i) {
      if (commits[i].operation_id.starts_with("stream-checkpoint:")) return true;
    }
    return false;
  }
};

TEST_F(KillLoopE2E, FortyKilledRunsLoseNoRound) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml", config + "[permissions]\nmode = \"allow\"\n", 0600);
  for (int round = 0; round < kRounds; ++round) {
    const std::string question = "question " + std::to_string(round);
    const std::string marker = "started-" + std::to_string(round);
    const size_t requests = server_.requests().size();
    const size_t commits = Commits().size();
    switch (round % 3) {
      case 0:  // killed while it waits for the model
        server_.Enqueue(StreamResponse({}, StreamEnd::kHold));
        break;
      case 1:  // killed in the middle of the answer
        server_.Enqueue(StreamResponse(Sse({Text("partial " + std::to_string(round))}), StreamEnd::kHold));
        break;
      default:  // killed while a shell command runs
        server_.Enqueue(StreamResponse(
            Sse({ToolCall("call_" + std::to_string(round), "bash", "{\"command\":\"touch " + marker + " && sleep 5\"}"),
                 "[DONE]"})));
        break;
    }
    std::vector<std::string> args = {"run"};
    if (round > 0) args.push_back("--continue");
    args.push_back(question);
    Process run(args, ws_);
    ASSERT_TRUE(Eventually([&] { return server_.requests().size() > requests; })) << "round " << round;
    if (round % 3 == 1) {
      ASSERT_TRUE(Eventually([&] { return StreamCheckpointed(commits); })) << "round " << round;
    } else if (round % 3 == 2) {
      ASSERT_TRUE(Eventually([&] { return fs::exists(JoinPath(ws_, marker)); })) << "round " << round;
    }
    run.Signal(SIGKILL);
    Outcome o = run.Wait();
    server_.ReleaseHeld();
    EXPECT_EQ(o.out.find("error"), std::string::npos) << o.out;
  }

  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  const size_t last = server_.requests().size();
  Outcome final_run = Run({"run", "--continue", "the end"});
  ASSERT_EQ(final_run.code, 0) << final_run.err;
  ASSERT_EQ(server_.requests().size(), last + 1);

  // Every question, in order, once; every tool call answered.
  std::optional<json::Value> messages = Body(last).Find("messages");
  ASSERT_TRUE(messages);
  std::vector<int> asked;
  std::set<std::string> calls;
  std::set<std::string> answered;
  for (const json::Value& m : messages->Elements()) {
    const std::string role = Str(m, "role");
    std::optional<json::Value> content = m.Find("content");
    const std::string text = content && content->IsString() ? std::string(content->AsString()) : "";
    if (role == "user") {
      const size_t at = text.rfind("question ");
      if (at != std::string::npos) asked.push_back(std::stoi(text.substr(at + 9)));
    }
    if (role == "assistant") {
      EXPECT_EQ(text.find("partial "), std::string::npos) << text;
      if (std::optional<json::Value> tc = m.Find("tool_calls")) {
        for (const json::Value& c : tc->Elements()) calls.insert(Str(c, "id"));
      }
    }
    if (role == "tool") answered.insert(Str(m, "tool_call_id"));
  }
  std::vector<int> want;
  for (int i = 0; i < kRounds; ++i) want.push_back(i);
  EXPECT_EQ(asked, want);
  EXPECT_EQ(calls, answered);
  EXPECT_EQ(calls.size(), static_cast<size_t>(kRounds / 3));
  // One session holds them all.
  auto page = Store().List(Background(), "", 10);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->sessions.size(), 1u);
}

}  // namespace
}  // namespace tw
