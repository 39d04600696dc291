// Background jobs of a run are recorded as tasks of the workspace: a
// snapshot and an audit log under ".tarnwick/tasks/<session>--<job>".

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "taskmonitor/model.h"

namespace tw::e2e {
namespace {

// Lets a scripted model start a background job, then checks the job's task directory: the snapshot
// for how it ended, the event log for the states it passed through. readAll loads a file whole and
// yields an empty string when it cannot be opened, so a missing file surfaces only in the later
// checks.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using TasksE2E = RunE2E;

TEST_F(TasksE2E, BackgroundJobIsRecordedAsATask) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_b", "bash", R"({"command":"sleep 1","run_in_background":true})"), "[DONE]"})));
  // This foreground command takes 2 s against the job's 1 s, which keeps the run open until the
  // job has ended by itself.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_w", "bash", R"({"command":"sleep 2"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Start it"});
  ASSERT_EQ(o.code, 0) << o.err;

  const fs::path tasks = fs::path(ws_) / ".tarnwick" / "tasks";
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(tasks)) {
    if (e.is_directory() && e.path().filename().string()[0] != '.') dirs.push_back(e.path());
  }
  ASSERT_EQ(dirs.size(), 1u);
  Result<taskmonitor::TaskSnapshot> s = taskmonitor::DecodeSnapshot(readAll(dirs[0] / "snapshot.json"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->SessionID.empty());
  EXPECT_EQ(dirs[0].filename().string(), s->SessionID + "--" + s->JobID);
  EXPECT_EQ(s->State, "succeeded");
  EXPECT_EQ(s->Runtime, "exited");
  // A job that has exited keeps neither a lease time nor an owner.
  EXPECT_TRUE(s->RuntimeLeaseUntil.IsZero());
  EXPECT_TRUE(s->RuntimeOwnerID.empty());

  std::istringstream lines(readAll(dirs[0] / "events.jsonl"));
  std::vector<std::string> states;
  for (std::string line; std::getline(lines, line);) {
    Result<taskmonitor::TaskEvent> e = taskmonitor::DecodeEvent(line);
    ASSERT_TRUE(e.ok()) << line;
    EXPECT_EQ(e->EventType, "state_change");
    states.push_back(e->State);
  }
  // Comparing the whole list also fails on a repeated, extra or misordered state.
  EXPECT_EQ(states, (std::vector<std::string>{"running", "succeeded"}));
}

}  // namespace
}  // namespace tw::e2e
