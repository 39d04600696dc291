// Every turn event is on the session log before the front end sees it:
// the batches of a scripted tool round read back through the session
// store, and a run killed right after it printed a tool result keeps that
// result on disk.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

constexpr const char* kTodoArgs = R"({"todos":[{"content":"Write the test","status":"in_progress"}]})";

class TurnEventsE2E : public RunE2E {
 protected:
  // The only session of the workspace.
  std::string OnlySession() {
    // A limit above one lets a second session show up; none or several both give an empty id,
    // which the callers assert against.
    auto page = Store().List(Background(), "", 10);
    EXPECT_TRUE(page.ok());
    if (!page.ok() || page->sessions.size() != 1) return "";
    return page->sessions[0].session_id;
  }
  // Returns an empty list on failure. The checks are EXPECT with explicit returns because ASSERT
  // can't be used in a function that returns a value.
  std::vector<session::Commit> Commits(const std::string& id) {
    auto s = Store().Open(id, session::kAccessRead);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) return {};
    auto page = (*s)->Read(Background(), 0, 1000);
    (void)(*s)->Close(Background());
    // The session is already closed at this point, so a failed read doesn't leave it open.
    EXPECT_TRUE(page.ok());
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }
};

TEST_F(TurnEventsE2E, AToolRoundWritesItsBatchesInOrder) {
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "todo_write", kTodoArgs), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Planned."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "stream-json", "Plan it"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(R"("tool_result")"), std::string::npos) << o.out;

  const std::string id = OnlySession();
  ASSERT_FALSE(id.empty());
  const std::vector<session::Commit> commits = Commits(id);
  // The turn's own batches, in log order.
  std::vector<std::string> order;
  // Taken from the first runtime batch; all later ones and the finalizing commit must name the
  // same turn.
  std::string turn;
  for (const session::Commit& c : commits) {
    std::vector<std::string> kinds;
    for (const session::Event& e : c.events) kinds.push_back(e.kind);
    if (c.operation_id.rfind("runtime:", 0) == 0) {
      // The turn is the part up to the next colon and the kind is the part after the last one. For
      // example, "runtime:turn_a:3:5" leaves "turn_a:3:5", which gives turn "turn_a" and kind "5".
      const std::string rest = c.operation_id.substr(8);
      const std::string t = rest.substr(0, rest.find(':'));
      if (turn.empty()) turn = t;
      EXPECT_EQ(t, turn) << c.operation_id;
      const std::string kind = rest.substr(rest.rfind(':') + 1);
      if (kind == "0") {
        EXPECT_EQ(kinds, (std::vector<std::string>{"turn/start"}));
        EXPECT_EQ(c.events[0].payload.str(), R"({"status":"in_progress"})");
      } else if (kind == "5") {
        // These three events must share one commit; spread over several, the kinds would not
        // match.
        EXPECT_EQ(kinds, (std::vector<std::string>{"message/complete", "todo/write", "tool/result"}));
      } else if (kind == "4") {
        EXPECT_EQ(kinds, (std::vector<std::string>{"tool/call"}));
      } else if (kind == "32") {
        EXPECT_EQ(kinds, (std::vector<std::string>{"tool/start"}));
      } else {
        // Skips the push below, so runtime batches of other kinds may lie in between without
        // upsetting the order check.
        continue;
      }
      order.push_back(kind);
    } else if (c.operation_id.rfind("turn-finalize:", 0) == 0) {
      EXPECT_EQ(c.operation_id, "turn-finalize:" + turn);
      ASSERT_FALSE(c.events.empty());
      // Only the last event is fixed; the finalizing commit may carry others before it.
      EXPECT_EQ(c.events.back().kind, "turn/end");
      EXPECT_EQ(c.events.back().payload.str(), R"({"status":"completed"})");
      order.push_back("end");
    }
  }
  EXPECT_EQ(turn.rfind("turn_", 0), 0u) << turn;
  // The exact comparison also catches repeats: a second tool/start batch would give 0, 4, 32, 32,
  // 5, end.
  EXPECT_EQ(order, (std::vector<std::string>{"0", "4", "32", "5", "end"}));
  EXPECT_EQ(commits.back().operation_id, "turn-finalize:" + turn);
  // The tool message is on the log once.
  std::vector<std::string> roles;
  for (const auto& m : Messages(id)) roles.push_back(m->role);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant"}));
}

TEST_F(TurnEventsE2E, AKilledRunKeepsThePrintedToolResult) {
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "todo_write", kTodoArgs), "[DONE]"})));
  // The second request waits: the run is killed while it does.
  server_.Enqueue(StreamResponse({}, StreamEnd::kHold));

  // The run is spawned by hand because the test must read its output while it is still alive and
  // then kill it by pid.
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes on
  // descriptor 1 stays open.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, ws_.c_str());
  std::vector<std::string> args = {TARNWICK_BIN, "run", "--output-format", "stream-json", "Plan it"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, TARNWICK_BIN, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, read returns 0 once the child exits; otherwise a run that
  // died early would leave the loop waiting forever.
  close(out[1]);

  std::string seen;
  bool printed = false;
  char buf[4096];
  while (!printed) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    // Only complete lines are searched, since a read may end in the middle of one. From "a\nb" the
    // loop tests "a", erases two characters and keeps "b" for the next read.
    for (size_t nl; !printed && (nl = seen.find('\n')) != std::string::npos; seen.erase(0, nl + 1)) {
      printed = seen.substr(0, nl).find(R"("tool_result")") != std::string::npos;
    }
  }
  // SIGKILL can't be caught, so the run gets no chance to write anything on its way out: what the
  // log holds was written before.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  server_.ReleaseHeld();
  ASSERT_TRUE(printed) << seen;
  // Confirms that the signal ended the run, not a normal exit that could have completed the log.
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string id = OnlySession();
  ASSERT_FALSE(id.empty());
  bool result = false;
  for (const session::Commit& c : Commits(id)) {
    for (const session::Event& e : c.events) {
      // The call id ties the logged result to the scripted call.
      if (e.kind == "tool/result" && e.payload.str().find("call_t") != std::string::npos) result = true;
    }
  }
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace tw
