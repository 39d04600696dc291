// What a person reads when a run is interrupted by a signal, when the
// session it continues is busy in another run, and when the disk is full.

#include <dirent.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "harness.h"
#include "testing/child_process.h"

namespace tw {
namespace {

using namespace e2e;

bool Running(const std::string& want) {
  return !tw::testing::ProcessesWithCommandLine(want).empty();
}

bool EventuallyRunning(const std::string& want) {
  for (int i = 0; i < 3000; ++i) {
    if (Running(want)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class InterruptE2E : public RunE2E {
 protected:
  // A run whose command waits until the run is ended.
  Process StartWaitingRun(const std::string& sleeper, const std::vector<std::string>& extra = {}) {
    server_.Enqueue(
        StreamResponse(Sse({ToolCall("call_w", "bash", "{\"command\":" + json::Quote(sleeper) + "}"), "[DONE]"})));
    std::vector<std::string> args = {"run", "--permission-mode", "danger-full-access"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("Wait");
    return Process(args, ws_);
  }
};

// SIGINT, SIGTERM and SIGHUP read as an interruption with the session to
// continue, never as "context canceled"; the exit code stays 1.
TEST_F(InterruptE2E, SignalsReadAsInterruptions) {
  struct Case {
    int sig;
    const char* name;
  };
  int n = 0;
  for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    const std::string sleeper = "sleep " + std::to_string(964 + n++);
    Process run = StartWaitingRun(sleeper);
    ASSERT_TRUE(EventuallyRunning(sleeper));
    run.Signal(c.sig);
    Outcome o = run.Wait();
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.err.find("context canceled"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(std::string("error: run interrupted (") + c.name + ")"), std::string::npos) << o.err;
    // The session named is the run's own: it opens.
    const size_t at = o.err.find("session-id:");
    ASSERT_NE(at, std::string::npos) << o.err;
    const std::string id = o.err.substr(at + 11, o.err.find(')', at) - at - 11);
    EXPECT_NE(o.err.find("tarnwick run --resume " + id + " <task>"), std::string::npos) << o.err;
    auto opened = Store().Open(id, session::kAccessRead);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    (void)(*opened)->Close(Background());
  }
}

// A second run on a session that another run is writing keeps the store's
// line and says what to do.
TEST_F(InterruptE2E, BusySessionSaysWhatToDo) {
  const std::string sleeper = "sleep 963";
  Process first = StartWaitingRun(sleeper);
  ASSERT_TRUE(EventuallyRunning(sleeper));
  Outcome second = Run({"run", "--continue", "Also"});
  first.Signal(SIGTERM);
  (void)first.Wait();
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_NE(second.err.find("error: session writer is owned by another runtime: "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("another tarnwick is working in this session"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("--copy to continue in a copy"), std::string::npos) << second.err;
}

// A session store on a small volume that a large write fills: the run fails
// with the one message that names free disk space, in text and in JSON (the
// result record still written); the log, left as it was, is not called
// uncertain.
class FullDiskE2E : public InterruptE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(FullDiskE2E, FullDiskReadsAsAFullDisk) {
  const std::string format = GetParam();
  const std::string root = boot::SessionStoreRoot(ws_);
  fs::create_directories(root);
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  const std::string big(512 << 10, 'z');
  server_.Enqueue(StreamResponse(Sse(
      {ToolCall("call_big", "write_file", "{\"path\":\"big.txt\",\"content\":" + json::Quote(big) + "}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--permission-mode", "danger-full-access", "--output-format", format, "Write it"});
  // The append that found the disk full was cut back: the log reads whole,
  // with the task, and the run does not call it uncertain.
  std::vector<session::MessagePtr> kept;
  if (auto listed = Store().ListFirst(Background(), 2); listed.ok() && listed->size() == 1) {
    kept = Messages(listed->front().session_id);
  }
  ::umount2(root.c_str(), MNT_DETACH);
  EXPECT_EQ(o.code, 1) << o.err;
  const std::string said = o.err + o.out;
  EXPECT_NE(said.find("free disk space"), std::string::npos) << said;
  EXPECT_EQ(said.find("uncertain"), std::string::npos) << said;
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const session::MessagePtr& m) {
    return m->role == "user" && m->content == "Write it";
  })) << said;
  for (const char* internal : {"short write", "stage session", "prepare event", "disk I/O error"}) {
    EXPECT_EQ(said.find(internal), std::string::npos) << internal << " in: " << said;
  }
  if (format == "json") {
    json::Value line = Line(o.out);
    EXPECT_TRUE(line.Find("is_error") && line.Find("is_error")->AsBool()) << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDiskE2E, ::testing::Values("text", "json"));

}  // namespace
}  // namespace tw
