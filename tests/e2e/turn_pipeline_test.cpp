// A run stopped by SIGINT while the model's answer is still streaming: the
// process ends promptly, the session's last commit ends the turn as
// interrupted, and the session continues with the next run.

#include <chrono>
#include <thread>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

TEST_F(RunE2E, SigintStopsAStreamingTurnAndTheSessionContinues) {
  // The answer starts and the stream is then held open.
  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"Rea"}}]})"}), testing::StreamEnd::kHold));
  Process run({"run", "Read a.txt"}, ws_);
  for (int i = 0; i < 6000 && server_.request_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_.request_count(), 1u);
  // Let the first chunk arrive before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  Outcome o = run.Wait();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Aim: within 2 s; the bound leaves room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(o.code, 1) << o.err;
  const size_t at = o.err.find("session-id:");
  ASSERT_NE(at, std::string::npos) << o.err;
  const std::string id = o.err.substr(at + 11, o.err.find(')', at) - at - 11);

  {
    auto store = Store();
    auto s = store.Open(id, session::kAccessRead);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto page = (*s)->Read(Background(), 0, 1000);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    std::string turn;
    for (const session::Commit& c : page->commits) {
      for (const session::Event& e : c.events) {
        if (e.kind == "turn/start") turn = c.turn_id;
      }
    }
    ASSERT_FALSE(turn.empty());
    const session::Commit& last = page->commits.back();
    EXPECT_EQ(last.operation_id, "turn-finalize:" + turn);
    ASSERT_FALSE(last.events.empty());
    EXPECT_EQ(last.events.back().kind, "turn/end");
    EXPECT_EQ(last.events.back().payload.str(), R"({"status":"interrupted"})");
    (void)(*s)->Close(Background());
  }

  server_.ReleaseHeld();
  server_.Enqueue(StreamResponse(Sse({Answer("Again done."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "Again"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("Again done."), std::string::npos) << again.out;
}

}  // namespace
}  // namespace tw
