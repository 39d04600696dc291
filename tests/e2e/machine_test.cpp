// The machine and management commands through the built program: the
// exact bytes of standard output, what goes to standard error, and the exit
// codes of `session`, `sessions`, `catalogs` and `task`.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/crypto.h"
#include "config/paths.h"
#include "harness.h"
#include "proc/command.h"
#include "session/layout.h"
#include "taskmonitor/store.h"

namespace tw::e2e {
namespace {

class MachineE2E : public RunE2E {
 protected:
  // What a tarnwick run printed: the whole standard output, nothing on
  // standard error, and the exit code.
  void ExpectOut(const std::vector<std::string>& args, const std::string& out, int code) {
    Outcome o = Run(args);
    EXPECT_EQ(o.out, out) << Join(args, " ");
    EXPECT_EQ(o.err, "") << Join(args, " ");
    EXPECT_EQ(o.code, code) << Join(args, " ");
  }
  void ExpectErr(const std::vector<std::string>& args, const std::string& err, int code) {
    Outcome o = Run(args);
    EXPECT_EQ(o.out, "") << Join(args, " ");
    EXPECT_EQ(o.err, err) << Join(args, " ");
    EXPECT_EQ(o.code, code) << Join(args, " ");
  }
  static std::string Envelope(const std::string& command, const std::string& code, const std::string& message) {
    return R"({"schema_version":1,"command":")" + command + R"(","error":{"code":")" + code + R"(","message":")" +
           message + "\"}}\n";
  }
  std::string MachineID(const std::string& session_id) const {
    std::ifstream in(JoinPath(config::userSupportDir(), "machine-id.key"), std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(key.size(), 32u);
    return "session_" +
           HexEncode(HmacSha256(key, std::string("tarnwick-machine-session-v1") + '\0' + session_id).substr(0, 16));
  }
  void SaveTask(const std::string& id, const std::string& state, const std::string& runtime, uint64_t version) {
    taskmonitor::TaskSnapshot s;
    s.SchemaVersion = 1;
    s.TaskID = id;
    s.JobID = "j1";
    s.SessionID = "s1";
    s.State = state;
    s.Runtime = runtime;
    s.Version = version;
    s.CreatedAt = *Time::ParseRFC3339("2026-03-01T10:00:00Z");
    s.UpdatedAt = *Time::ParseRFC3339("2026-03-01T10:00:05Z");
    ASSERT_FALSE(taskmonitor::FileStore(std::string(taskmonitor::kDefaultBaseDir)).SaveTask(Background(), ws_, s));
  }
};

TEST_F(MachineE2E, SessionEnvelopes) {
  ExpectOut({"session"}, Envelope("session", "invalid_argument", "a session operation is required"), 2);
  ExpectOut({"session", "list"}, Envelope("session.list", "invalid_argument", "--json is required"), 2);
  ExpectOut({"session", "list", "--dir=x"}, Envelope("session.list", "invalid_argument", "unknown session option"), 2);
  ExpectOut({"session", "list", "--dir", "a", "--project-root", "b", "--bogus"},
            Envelope("session.list", "invalid_argument", "unknown session option"), 2);
  ExpectOut({"session", "show", "--json"},
            Envelope("session.show", "invalid_argument", "a session identifier is required"), 2);
  ExpectOut(
      {"session", "<x>"},
      Envelope("session.<x>", "unknown_command", R"(unknown session operation \"<x>\"; expected list, show or status)"),
      2);
  ExpectOut({"session", "list", "--json"}, "{\"schema_version\":1,\"command\":\"session.list\",\"sessions\":[]}\n", 0);
  struct stat st{};
  ASSERT_EQ(::stat(JoinPath(config::userSupportDir(), "machine-id.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

// A run's session is listed idle with its turn, `show` prints the same
// record, and a store whose catalogue is gone is listed the same after
// `sessions reindex`.
TEST_F(MachineE2E, ARunIsListedAndSurvivesAReindex) {
  server_.Enqueue(StreamResponse(Sse({Answer("Hello."), "[DONE]"})));
  Outcome ran = Run({"run", "hi"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  Outcome list = Run({"session", "list", "--json"});
  ASSERT_EQ(list.code, 0) << list.out;
  EXPECT_EQ(list.err, "");
  json::Value doc = Line(list.out);
  ASSERT_EQ(doc.Find("sessions")->size(), 1u) << list.out;
  json::Value s = doc.Find("sessions")->At(0);
  EXPECT_EQ(Str(s, "state"), "idle");
  EXPECT_EQ(*s.Find("turns")->AsInt64(), 1);
  EXPECT_EQ(Str(s, "id").size(), 40u);
  EXPECT_EQ(Str(s, "scope"), "project");
  const std::string record(s.Raw());
  ExpectOut({"session", "show", Str(s, "id"), "--json"},
            R"({"schema_version":1,"command":"session.show","session":)" + record + "}\n", 0);

  const std::string dir = config::ProjectSessionDir(ws_);
  std::filesystem::remove_all(JoinPath(session::RootForSessionDir(dir), session::kQueryCacheDir));
  Outcome reindex = Run({"sessions", "reindex", "--dir", dir, "--json"});
  EXPECT_EQ(reindex.code, 0) << reindex.out << reindex.err;
  EXPECT_NE(reindex.out.find("\"refreshedSessions\": 1"), std::string::npos) << reindex.out;
  ExpectOut({"session", "list", "--json"}, list.out, 0);
}

TEST_F(MachineE2E, SessionCatalogAndDisposableCatalogUsage) {
  ExpectErr({"sessions"}, "usage: tarnwick sessions <reindex|diagnose> [--dir PATH] [--json]\n", 2);
  ExpectErr({"sessions", "diagnose", "x"}, "usage: tarnwick sessions diagnose [--dir PATH] [--json]\n", 2);
  ExpectErr({"catalogs"}, "usage: tarnwick catalogs reindex <catalog> [options]\n", 2);
  ExpectErr({"catalogs", "reindex", "x"}, "unknown catalog: x\n", 2);
  Outcome usage = Run({"catalogs", "reindex", "usage"});
  EXPECT_EQ(usage.code, 0) << usage.err;
  json::Value st = Line(usage.out);
  EXPECT_EQ(Str(st, "state"), "ready");
  EXPECT_EQ(Str(st, "mode"), "disk");

  // An unreadable session makes the diagnosis degraded.
  const std::string root = session::RootForSessionDir(config::SessionDir());
  std::filesystem::create_directories(JoinPath(root, "broken"));
  std::ofstream(JoinPath(root, "broken/manifest.json")) << "{torn";
  Outcome diagnose = Run({"sessions", "diagnose"});
  EXPECT_EQ(diagnose.code, 1);
  EXPECT_EQ(diagnose.out, "current sessions: 1; indexed: 0; unindexed: 0; active: 0; refreshed: 0; failed: 1\n");
  EXPECT_TRUE(diagnose.err.starts_with("error: " + JoinPath(root, "broken") + ": ")) << diagnose.err;
  // The doctor runs the same diagnosis, under its own name.
  Outcome doctor = Run({"doctor", "sessions"});
  EXPECT_EQ(doctor.code, 1);
  EXPECT_EQ(doctor.out, diagnose.out);
  ExpectErr({"doctor", "sessions", "x"}, "usage: tarnwick doctor sessions [--dir PATH] [--json]\n", 2);
  Outcome catalogs = Run({"doctor", "catalogs"});
  EXPECT_EQ(catalogs.code, 0) << catalogs.err;
  EXPECT_TRUE(catalogs.out.starts_with("Tarnwick disposable catalogs\n")) << catalogs.out;
  ExpectErr({"doctor", "catalogs", "x"}, "usage: tarnwick doctor catalogs [--json]\n", 2);
}

TEST_F(MachineE2E, TaskUsageAndStatus) {
  const std::string usage =
      "usage: tarnwick task <list|show|monitor|status|events|stop|cancel|requeue|open-session|tmux> [flags]\n";
  ExpectErr({"task"}, usage, 2);
  ExpectErr({"task", "bogus"}, "unknown task subcommand: bogus\n" + usage, 2);
  ExpectErr({"task", "monitor"},
            "usage: tarnwick task monitor <list|status|events|stop|cancel|requeue|open-session> [flags]\n", 2);
  ExpectErr({"task", "status", "t1", "--", "--json"}, "task status requires --json\n", 2);
  ExpectErr({"task", "monitor", "list", "x", "--json"}, "task list requires --json\n", 2);
  ExpectErr({"task", "status", "--json"}, "usage: tarnwick task status <id> --json [--dir DIR]\n", 2);

  SaveTask("t1", "running", "alive", 3);
  const std::string want = Run({"task", "status", "t1", "--json"}).out;
  EXPECT_NE(want.find("\n  \"task\": {\n    \"schema_version\": 1,\n    \"task_id\": \"t1\","), std::string::npos)
      << want;
  ExpectOut({"task", "status", "--json", "t1"}, want, 0);
  ExpectOut({"task", "status", "--dir", ws_, "t1", "--json"}, want, 0);
  ExpectOut({"task", "status", "none", "--json"}, "{\n  \"schema_version\": 1,\n  \"task\": null\n}\n", 0);
  ExpectOut({"task", "events", "t1", "--json"},
            "{\n  \"schema_version\": 1,\n  \"task_id\": \"t1\",\n  \"events\": []\n}\n", 0);
  ExpectOut({"task", "events", "t1", "--json", "--jsonl"}, "", 0);
  Outcome listed = Run({"task", "monitor", "list", "--json"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_TRUE(listed.out.starts_with("{\n  \"schema_version\": 1,\n  \"tasks\": [\n    {\n")) << listed.out;

  ExpectOut({"task", "stop", "t1", "--expected-version", "3", "--json"},
            "{\n  \"schema_version\": 1,\n  \"command\": \"stop\",\n  \"task_id\": \"t1\",\n  \"session_id\": \"s1\",\n"
            "  \"state\": \"running\",\n  \"runtime_state\": \"alive\",\n  \"version\": 3,\n  \"accepted\": false,\n"
            "  \"idempotent\": false,\n  \"error\": {\n    \"code\": \"task_runtime_unavailable\",\n"
            "    \"message\": \"task runtime owner is unavailable\"\n  }\n}\n",
            1);
  Outcome conflict = Run({"task", "cancel", "t1", "--expected-version", "2", "--json"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_NE(conflict.out.find("\"code\": \"task_version_conflict\""), std::string::npos) << conflict.out;
  ExpectOut({"task", "open-session", "missing", "--json"},
            "{\n  \"schema_version\": 1,\n  \"command\": \"open_session\",\n  \"task_id\": \"missing\",\n"
            "  \"session_id\": \"\",\n  \"state\": \"\",\n  \"version\": 0,\n  \"accepted\": false,\n"
            "  \"idempotent\": false,\n  \"error\": {\n    \"code\": \"task_not_found\",\n"
            "    \"message\": \"task not found\"\n  }\n}\n",
            1);
  ExpectOut({"task", "open-session", "t1", "--json"},
            "{\n  \"schema_version\": 1,\n  \"command\": \"open_session\",\n  \"task_id\": \"t1\",\n"
            "  \"session_id\": \"s1\",\n  \"state\": \"running\",\n  \"version\": 3,\n  \"accepted\": true,\n"
            "  \"idempotent\": false\n}\n",
            0);
}

TEST_F(MachineE2E, RequeueAndItsReplay) {
  SaveTask("t1", "failed", "exited", 5);
  const std::string done =
      "{\n  \"schema_version\": 1,\n  \"command\": \"requeue\",\n  \"task_id\": \"t1\",\n  \"session_id\": \"s1\",\n"
      "  \"state\": \"queued\",\n  \"runtime_state\": \"exited\",\n  \"version\": 6,\n  \"accepted\": true,\n"
      "  \"idempotent\": %s\n}\n";
  ExpectOut({"task", "requeue", "t1", "--expected-version", "5", "--idempotency-key", "k1", "--json"},
            Sprintf(done, "false"), 0);
  ExpectOut({"task", "requeue", "t1", "--expected-version", "5", "--idempotency-key", "k1", "--json"},
            Sprintf(done, "true"), 0);
  // Following a finished task with nothing new ends after one poll.
  SaveTask("t2", "succeeded", "exited", 1);
  ExpectOut({"task", "events", "t2", "--jsonl", "--follow", "--after", "100"}, "", 0);
}

// Jobs of a session nobody holds are listed as interrupted.
TEST_F(MachineE2E, MachineTaskList) {
  ExpectOut({"task", "list", "--json"}, "{\"schema_version\":1,\"command\":\"task.list\",\"tasks\":[]}\n", 0);
  ExpectOut({"task", "list", "--json", "x"}, Envelope("task.list", "invalid_argument", "invalid task identifier"), 2);
  ExpectOut({"task", "show", "--json"}, Envelope("task.show", "invalid_argument", "a task identifier is required"), 2);
  auto s = Store().Create(session::CreateOptions{"s1", ws_, "", {}, {}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Close(Background()));
  const std::string jobs = JoinPath(Store().Root(), "s1", "jobs");
  std::filesystem::create_directories(jobs);
  std::ofstream(JoinPath(jobs, "task-1.json"))
      << R"({"id":"task-1","kind":"task","status":"running","startedAt":1772359200000,"mutationEvidenceVersion":1})";
  const std::string task = R"({"id":"task-1","session_id":")" + MachineID("s1") +
                           R"(","kind":"background","status":"interrupted","started_at":"2026-03-01T10:00:00Z",)"
                           R"("artifact_complete":false})";
  ExpectOut({"task", "list", "--json"}, R"({"schema_version":1,"command":"task.list","tasks":[)" + task + "]}\n", 0);
  ExpectOut({"task", "machine-show", "task-1", "--json"},
            R"({"schema_version":1,"command":"task.show","task":)" + task + "}\n", 0);
  ExpectOut({"task", "show", "task-9", "--json"}, Envelope("task.show", "task_not_found", "task was not found"), 1);
}

TEST_F(MachineE2E, TaskTmux) {
  ExpectErr({"task", "tmux"}, "usage: tarnwick task tmux <attach|status|open|detach>\n", 2);
  ExpectErr({"task", "tmux", "attach", "t1"}, "tmux task commands require --json\n", 2);
  if (!proc::LookPath("tmux").ok()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  std::filesystem::create_directories(home_.Join("tmux"));
  const char* old_tmux = ::getenv("TMUX");
  const std::optional<std::string> saved_tmux = old_tmux ? std::optional<std::string>(old_tmux) : std::nullopt;
  ::setenv("TMUX_TMPDIR", home_.Join("tmux").c_str(), 1);
  ::unsetenv("TMUX");
  SaveTask("t1", "running", "alive", 1);
  Outcome first = Run({"task", "tmux", "attach", "t1", "--json"});
  Outcome second = Run({"task", "tmux", "attach", "t1", "--json"});
  Outcome detach = Run({"task", "tmux", "detach", "t1", "--json"});
  proc::Cmd kill = proc::Command("tmux", {"kill-server"});
  (void)kill.Run();
  ::unsetenv("TMUX_TMPDIR");
  if (saved_tmux) ::setenv("TMUX", saved_tmux->c_str(), 1);
  ASSERT_EQ(first.code, 0) << first.out;
  json::Value a = Line(first.out);
  EXPECT_TRUE(a.Find("available")->AsBool());
  EXPECT_FALSE(a.Find("idempotent")->AsBool());
  EXPECT_EQ(Str(*a.Find("mapping"), "session"), "tarnwick-t1");
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, first.out.substr(0, first.out.find("\"idempotent\":false")) + "\"idempotent\":true" +
                            first.out.substr(first.out.find("\"idempotent\":false") + 18));
  EXPECT_EQ(detach.code, 0) << detach.out;
  EXPECT_FALSE(std::filesystem::exists(JoinPath(ws_, ".tarnwick/tasks/.tmux/t1.json")));
}

}  // namespace
}  // namespace tw::e2e
