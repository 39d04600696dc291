// Nothing that a run's commands start outlives the run: processes moved out
// of the command's process group (setsid, nohup ... & disown) end when the
// run ends, confined or not, and when the run is ended by SIGTERM.

#include <dirent.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "testing/child_process.h"

namespace tw {
namespace {

using namespace e2e;

using tw::testing::ProcessesMentioning;
using tw::testing::ProcessesWithCommandLine;

class OrphansE2E : public RunE2E {
 protected:
  // The leftovers of a failed case must not meet the next one.
  void TearDown() override {
    EndLeftovers(pair_);
    RunE2E::TearDown();
  }
  int pair_ = 978;
  static constexpr const char* kModes[] = {"workspace-write", "danger-full-access"};
  // The two tests may run side by side (ctest -j), so each has its own pair
  // of command lines ("sleep <first>", "sleep <first+1>") and never sees or
  // ends the other's processes.
  static std::string KeepAlive(int first) {
    return "setsid sleep " + std::to_string(first) + " >/dev/null 2>&1 & nohup sleep " + std::to_string(first + 1) +
           " >/dev/null 2>&1 & disown; echo started";
  }
  // Only the lines of the given pair.
  void EndLeftovers(int first) {
    for (int n : {first, first + 1}) {
      for (pid_t pid : ProcessesWithCommandLine("sleep " + std::to_string(n))) kill(pid, SIGKILL);
    }
  }
  void ExpectNoneLeft(int first) {
    for (int n : {first, first + 1}) {
      EXPECT_TRUE(ProcessesWithCommandLine("sleep " + std::to_string(n)).empty()) << n << " outlived the run";
    }
    EndLeftovers(first);
  }
};

std::string BashArgs(const std::string& command) {
  return "{\"command\":" + json::Quote(command) + "}";
}

TEST_F(OrphansE2E, KeptAliveProcessesEndWithTheRun) {
  pair_ = 978;
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const size_t first = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_k", "bash", BashArgs(KeepAlive(pair_))), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    Outcome o = Run({"run", "--permission-mode", mode, "--output-format", "json", "Start the servers"});
    EXPECT_EQ(o.code, 0) << o.err;
    ASSERT_EQ(server_.request_count(), first + 2);
    // The command ran (confined in workspace-write) and returned at once.
    EXPECT_NE(server_.requests()[first + 1].body.find("started"), std::string::npos);
    ExpectNoneLeft(pair_);
  }
}

TEST_F(OrphansE2E, KeptAliveProcessesEndWhenSigtermEndsTheRun) {
  pair_ = 976;
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    server_.Enqueue(
        StreamResponse(Sse({ToolCall("call_t", "bash", BashArgs(KeepAlive(pair_) + "; sleep 120")), "[DONE]"})));
    Process run({"run", "--permission-mode", mode, "--output-format", "json", "Start the servers"}, ws_);
    // Mid-command: both are running and the command still waits.
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
      started = !ProcessesWithCommandLine("sleep " + std::to_string(pair_)).empty() &&
                !ProcessesWithCommandLine("sleep " + std::to_string(pair_ + 1)).empty();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    run.Signal(SIGTERM);
    Outcome o = run.Wait();
    EXPECT_LT(o.code, 128) << "ended by the signal itself: " << o.err;
    ExpectNoneLeft(pair_);
  }
}

// A run killed with SIGKILL in the middle of a command leaves nothing of it
// running: neither bubblewrap nor the command when confined, nor the
// command when not.
TEST_F(OrphansE2E, NothingOfACommandOutlivesAKilledRun) {
  pair_ = 974;
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string sleeper = "sleep " + std::to_string(pair_);
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_s", "bash", BashArgs(sleeper + "; echo done")), "[DONE]"})));
    Process run({"run", "--permission-mode", mode, "--output-format", "json", "Wait a while"}, ws_);
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
      started = !ProcessesWithCommandLine(sleeper).empty();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    run.Signal(SIGKILL);
    (void)run.Wait();
    // Generous for a loaded machine: the kernel delivers the parent-death
    // signals at once.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = ProcessesMentioning(sleeper).empty();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << sleeper << " or its sandbox outlived the killed run";
    for (pid_t pid : ProcessesMentioning(sleeper)) kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tw
