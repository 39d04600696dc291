// The chat's queue indicator drawn over an inbox of 100 items, and one tick
// of the stall watchdog (heartbeat line included, written to a discarding
// log). Aims: the indicator under 5 ms, a tick under 50 µs.

#include <benchmark/benchmark.h>

#include "cli/chat/chat.h"
#include "control/chat_turns.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

// An inbox of n items served from memory.
class hundredItems : public control::ChatTurnControl {
 public:
  explicit hundredItems(int n) {
    for (int i = 0; i < n; ++i) {
      snap_.items.push_back({"item-" + std::to_string(i) + "-0123456789", "followup", i % 7 ? "queued" : "blocked",
                             "follow-up number " + std::to_string(i) + " with a preview long enough to be cut short"});
    }
  }
  void Cancel() override {}
  bool CancelRequested() const override { return false; }
  control::AuthenticationState Authentication() const override { return {}; }
  Result<std::string> TryEnqueueFollowup(std::string_view, std::string_view) override { return std::string("x"); }
  Result<control::ChatInboxSnapshot> InboxSnapshot() const override { return snap_; }

 private:
  control::ChatInboxSnapshot snap_;
};

void BM_QueueIndicator100Items(benchmark::State& state) {
  chatTUI chat;
  chat.turnCtl = std::make_shared<hundredItems>(100);
  chat.Update(tui::WindowSizeMsg{120, 40});
  chat.queueEditCursor = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chat.renderQueueIndicator());
  }
}
BENCHMARK(BM_QueueIndicator100Items)->Unit(benchmark::kMicrosecond);

// The whole frame of a running turn with 100 queued items.
void BM_FrameWith100QueuedItems(benchmark::State& state) {
  chatTUI chat;
  chat.turnCtl = std::make_shared<hundredItems>(100);
  chat.Update(tui::WindowSizeMsg{120, 40});
  chat.state = chatTUI::stateRunning;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chat.View());
  }
}
BENCHMARK(BM_FrameWith100QueuedItems)->Unit(benchmark::kMicrosecond);

void BM_WatchdogTick(benchmark::State& state) {
  auto d = tuiDiagnostics::start("");
  WallTime now = RealClock().Now();
  d->nowFn = [&] { return now; };
  d->NoteBooted();
  d->NoteRunning(nullptr);
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    d->NoteActiveHeartbeat("agent:1");
    d->onTick(now);
  }
  d->Close();
}
BENCHMARK(BM_WatchdogTick)->Unit(benchmark::kMicrosecond);

}  // namespace
