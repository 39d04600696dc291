// The task commands' argument handling (the task id moved behind the
// flags, the machine options) and the machine task listing over a real
// session store with job records and subagent runs.

#include "cli/task_machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "cli/machine_identity.h"
#include "cli/session_service.h"
#include "cli/task.h"
#include "config/paths.h"
#include "identitylock/identitylock.h"
#include "jobs/jobs.h"
#include "session/manifest.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;

// Runs in a child process that SpawnSelf starts with the session directory as its argument,
// standing in for another writer of the session. It reports ready only once it has the lock, which
// lasts as long as `held`, so it must not return before the parent kills it.
TW_TEST_HELPER(HoldTaskSessionWriterLock) {
  auto held = identitylock::AcquireMode(Context(), JoinPath(args.at(0), session::kWriterLockFile),
                                        identitylock::Mode::kExclusive);
  if (!held.ok()) return 3;
  tw::testing::SignalReady();
  for (;;) ::pause();
}

// The map's bool tells whether a flag stands alone: --json does, while --dir and --after take the
// next word as their value, so D in the third row travels with --dir.
TEST(TaskArgumentsTest, TheTaskIDMovesBehindTheFlags) {
  const std::map<std::string, bool> flags = {{"json", true}, {"dir", false}, {"after", false}};
  using V = std::vector<std::string>;
  // The less plain rules: after "--" no word counts as a flag, so --json stays behind t1; an
  // unknown flag moves without taking a value; "-" and "--=x", which has no name, stay among the
  // plain words; a --dir without its value still moves ahead.
  const std::vector<std::pair<V, V>> rows = {
      {{"t1", "--json"}, {"--json", "t1"}},
      {{"--json", "t1"}, {"--json", "t1"}},
      {{"--dir", "D", "t1", "--json"}, {"--dir", "D", "--json", "t1"}},
      {{"t1", "--dir=D", "--json"}, {"--dir=D", "--json", "t1"}},
      {{"t1", "--", "--json"}, {"--", "t1", "--json"}},
      {{"t1", "-", "--unknown", "x"}, {"--unknown", "t1", "-", "x"}},
      {{"--=x", "t1", "-json"}, {"-json", "--=x", "t1"}},
      {{"t1", "--dir"}, {"--dir", "t1"}},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(reorderTaskID(in, flags), want) << Join(in, " ");
}

TEST(TaskArgumentsTest, MachineOptions) {
  struct row {
    std::string op;
    std::vector<std::string> words;
    std::string error;
  };
  // An empty error means that the words are accepted. list takes no plain word, show takes exactly
  // one, and --dir takes its value only as a separate word, so --dir=x is unknown.
  const std::vector<row> rows = {
      {"list", {"--json"}, ""},
      {"list", {"--json", "x"}, "invalid task identifier"},
      {"show", {"--json"}, "a task identifier is required"},
      {"show", {"--json", "a/b"}, "invalid task identifier"},
      {"show", {"--json", "a\\b"}, "invalid task identifier"},
      {"show", {"--json", " "}, "invalid task identifier"},
      {"show", {"a", "b"}, "invalid task identifier"},
      {"list", {"--dir"}, "--dir requires a value"},
      {"list", {"--project-root", " "}, "--project-root requires a value"},
      {"list", {"--session"}, "--session requires a valid identifier"},
      {"list", {"--session", "a/b"}, "--session requires a valid identifier"},
      {"list", {"--dir=x"}, "unknown task option"},
      {"list", {"--help"}, "use the documented machine interface"},
      {"list", {"--dir", "a", "--project-root", "b"}, "--dir and --project-root cannot be combined"},
  };
  for (const row& r : rows) {
    taskMachineOptions o;
    Error err = parseTaskMachineOptions(r.op, r.words, o);
    EXPECT_EQ(err ? err.Message() : "", r.error) << r.op << " " << Join(r.words, " ");
  }
  taskMachineOptions o;
  ASSERT_FALSE(parseTaskMachineOptions("list", {"--dir", "--json"}, o));
  EXPECT_EQ(o.dir, "--json");
  EXPECT_FALSE(o.json) << "--dir takes the next word, even --json";
  // The task id is trimmed, but the session filter keeps its blanks.
  ASSERT_FALSE(parseTaskMachineOptions("show", {" t1 ", "--session", " s ", "--json"}, o));
  EXPECT_EQ(o.task_id, "t1");
  EXPECT_EQ(o.session, " s ");
}

// The temporary home is made before SetUp runs, so dir_ points into it. The fixed key lets a test
// compute the same machine session ids that machineTasks gives.
class MachineTasksTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = config::SessionDir(); }
  // Leaves a closed session with one message on disk and returns its directory. It has to be
  // closed: a session with a live writer would keep a job's status "running".
  std::string Make(const std::string& id) {
    std::shared_ptr<session::Service> svc = cliSessionService(dir_);
    EXPECT_NE(svc, nullptr);
    session::CreateOptions co;
    co.session_id = id;
    auto s = svc->Persistence()->Create(co);
    EXPECT_TRUE(s.ok());
    session::Batch b;
    b.operation_id = "op-" + id;
    session::Event e;
    e.kind = "message/complete";
    e.payload = json::RawMessage(R"({"message":{"role":"user","id":"m0","content":"hello"}})");
    b.events.push_back(std::move(e));
    EXPECT_TRUE((*s)->Append(Background(), b).ok());
    EXPECT_FALSE((*s)->Close(Background()));
    return JoinPath(session::RootForSessionDir(dir_), id);
  }
  // Writes the body as it stands, so it serves for job records, logs and broken JSON alike. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  void Job(const std::string& session_dir, const std::string& name, const std::string& body) {
    fs::create_directories(jobs::ArtifactDir(session_dir));
    std::ofstream(JoinPath(jobs::ArtifactDir(session_dir), name)) << body;
  }
  testing::TempHome home_;
  std::string dir_;
  const std::string key_ = std::string(32, 'k');
};

TEST_F(MachineTasksTest, JobsAndSubagentRunsOfEverySession) {
  const std::string a = Make("a");
  const std::string b = Make("b");
  Job(a, "task-1.json",
      R"({"id":"task-1","kind":"task","status":"running","startedAt":1772359200000,"artifactComplete":false,)"
      R"("mutationEvidenceVersion":1})");
  // Starts 100 seconds after task-1 and would come first in the list if its kind, "bash", were not
  // left out.
  Job(a, "bash-1.json", R"({"id":"bash-1","kind":"bash","status":"done","startedAt":1772359300000})");
  Job(b, "task-2.json",
      R"({"id":"task-2","kind":"task","status":"done","startedAt":1772359200500,"finishedAt":1772359201000,)"
      R"("artifactComplete":true,"logPath":"task-2.log","mutationEvidenceVersion":1})");
  Job(b, "task-2.log", "done");
  // The same id as in session a, told apart by the session id. The record claims a complete
  // artifact, but its log file does not exist, so false is expected.
  Job(b, "task-1.json",
      R"({"id":"task-1","kind":"task","status":"failed","startedAt":1772359100000,"finishedAt":1772359101000,)"
      R"("artifactComplete":true,"logPath":"missing.log","mutationEvidenceVersion":1})");
  // A subagent run of session b that is still recorded as running.
  const std::string nested = JoinPath(session::RootForSessionDir(dir_), ".subagents");
  fs::create_directories(nested);
  std::ofstream(JoinPath(nested, "sa_run1.meta.json"))
      << R"({"ref":"sa_run1","createdAt":"2026-03-01T10:00:00.25Z","updatedAt":"2026-03-01T10:00:01Z",)"
      << R"("status":"running","kind":"task","name":"x","workspaceRoot":"/w","parentSession":"b"})";

  const std::string sa = machineSessionIDWithKey("a", key_), sb = machineSessionIDWithKey("b", key_);
  Result<std::vector<machineTask>> tasks = machineTasks(dir_, "", key_);
  ASSERT_TRUE(tasks.ok()) << tasks.error().Message();
  // Job times are epoch milliseconds: 1772359200500 becomes 10:00:00.5Z, which as text ranks later
  // than 10:00:00.25Z because '5' is above '2'.
  const std::vector<machineTask> want = {
      // Compared as text: the whole second first ("Z" after ".").
      {"task-1", sa, "background", "interrupted", "2026-03-01T10:00:00Z", "", false},
      {"task-2", sb, "background", "done", "2026-03-01T10:00:00.5Z", "2026-03-01T10:00:01Z", true},
      {"sa_run1", sb, "subagent", "interrupted", "2026-03-01T10:00:00.25Z", "", false},
      {"task-1", sb, "background", "failed", "2026-03-01T09:58:20Z", "2026-03-01T09:58:21Z", false},
  };
  EXPECT_EQ(*json::Marshal(*tasks), *json::Marshal(want));

  // A writer held by another process keeps "running".
  auto holder = tw::testing::SpawnSelf("HoldTaskSessionWriterLock", {a});
  // Without this wait the listing could run before the child has the lock.
  ASSERT_TRUE(holder.WaitReady());
  tasks = machineTasks(dir_, sa, key_);
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].status, "running");
  holder.Kill(SIGKILL);
  holder.Wait();
  // A filter that matches no session gives an empty list, not an error.
  EXPECT_TRUE(machineTasks(dir_, "session_nothing", key_)->empty());

  // One unreadable record fails the listing instead of being skipped.
  Job(b, "bad.json", "{not json");
  EXPECT_FALSE(machineTasks(dir_, "", key_).ok());
}

}  // namespace
}  // namespace tw::cli
