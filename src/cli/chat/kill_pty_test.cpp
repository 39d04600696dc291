// The watchdog's kill on a real pseudo-terminal: with the update loop
// blocked on purpose, the kill still gives the terminal back (main screen,
// mouse reporting off, the termios as found) before the process would end.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cli/chat/diagnostics.h"
#include "testing/tui_driver.h"
#include "tui/program.h"

namespace tw::cli::chat {
namespace {

// Draws on the alternate screen with mouse reporting; the key "b" blocks
// the update loop until released.
class blockingModel : public tui::Model {
 public:
  tui::Cmd Init() override { return tui::Cmd(); }
  tui::Cmd Update(const tui::Msg& msg) override {
    if (const auto* k = std::any_cast<tui::KeyMsg>(&msg); k && k->key == "b") {
      std::unique_lock lock(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return tui::Cmd();
  }
  tui::Frame View() const override {
    tui::Frame f;
    f.content = "chat screen";
    f.alt_screen = true;
    f.mouse = tui::MouseMode::kCellMotion;
    return f;
  }
  void waitBlocked() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool released = false;
};

TEST(WatchdogKill, RestoresTheTerminalBeforeTheProcessEnds) {
  blockingModel model;
  auto started = testing::TuiDriver::Start(model, {.rows = 24, .cols = 80});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  ASSERT_TRUE(t.WaitText("chat screen"));
  ASSERT_TRUE(t.Modes().alt_screen);
  ASSERT_FALSE(t.Key("b"));
  model.waitBlocked();

  terminalKiller killer(&t.program());
  killer.grace = std::chrono::milliseconds(50);
  int exits = 0;
  killer.exitFn = [&] { ++exits; };
  killer.kill();
  EXPECT_EQ(exits, 1) << "a blocked loop never returns: the process must end";
  ASSERT_TRUE(t.term().WaitFrame([](const testing::TermScreen&) { return true; }));
  EXPECT_TRUE(t.term().WaitFrame(testing::PtyTerminal::ModesRestored));
  EXPECT_TRUE(t.term().CheckRestored());

  model.release();
  EXPECT_FALSE(t.Quit());
  // After the loop returned a kill does nothing.
  killer.returned();
  killer.kill();
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace tw::cli::chat
