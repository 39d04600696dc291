// The machine interface of `session`: option parsing, the envelope's bytes
// and exit codes, the time format, and the session list over a real store
// in a temporary home (states, scope, order, and the writer of another
// process).

#include "cli/session_machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "base/path.h"
#include "cli/machine_identity.h"
#include "cli/machine_output.h"
#include "cli/session_service.h"
#include "config/paths.h"
#include "identitylock/identitylock.h"
#include "session/manifest.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;

// Holds "writer.lock" of args[0] until killed.
TW_TEST_HELPER(HoldSessionWriterLock) {
  // Failing to get the lock ends the helper with code 3 before it signals. Otherwise `held` stays
  // in scope, and the lock with it, while the process sleeps below.
  auto held = identitylock::AcquireMode(Context(), JoinPath(args.at(0), session::kWriterLockFile),
                                        identitylock::Mode::kExclusive);
  if (!held.ok()) return 3;
  // Signalled only once the lock is held, so a parent that has seen it can go straight on to test
  // the active state.
  tw::testing::SignalReady();
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

// What a FILE* received.
class capturedOutput {
 public:
  // The temporary file is removed by the system when it is closed, so nothing is left to clean up.
  capturedOutput() : f_(std::tmpfile()) {}
  ~capturedOutput() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string text() {
    // A stream opened for both must be flushed or repositioned between writing and reading; the
    // flush and the rewind also make the text start at the first byte. Reading leaves the position
    // at the end.
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

struct sessionRun {
  int code;
  std::string out;
};
// Runs the command in this process with a temporary file in place of standard output. The text is
// read after the command returns, so it holds the whole document.
sessionRun runSession(const std::vector<std::string>& words) {
  capturedOutput out;
  const int code = runSessionCommand(words, out.file());
  return {code, out.text()};
}

// The expected bytes of an error document, closing newline included. The message is put in as it
// is, so a caller whose message holds quotes must pass them already escaped, as the "purge" row
// does.
std::string envelope(const std::string& command, const std::string& code, const std::string& message) {
  return R"({"schema_version":1,"command":")" + command + R"(","error":{"code":")" + code + R"(","message":")" +
         message + "\"}}\n";
}

TEST(SessionMachineTest, UsageErrorsAreEnvelopesOnStandardOutput) {
  // The last row gets past key loading and listing before it fails, so it needs a home of its own
  // with no sessions in it.
  testing::TempHome home;
  struct row {
    std::vector<std::string> words;
    std::string command, code, message;
    int exit;
  };
  // The two usage codes exit with 2, a missing directory or session with 1. Rows with two faults
  // pin the order of the checks: `--dir a --project-root b --bogus` reports the unknown option,
  // because the pair is looked at after the last word.
  const std::vector<row> rows = {
      {{}, "session", "invalid_argument", "a session operation is required", 2},
      {{"purge"},
       "session.purge",
       "unknown_command",
       R"(unknown session operation \"purge\"; expected list, show or status)",
       2},
      {{"list"}, "session.list", "invalid_argument", "--json is required", 2},
      {{"list", "--json", "x"}, "session.list", "invalid_argument", "invalid session identifier", 2},
      {{"list", "--json", " "}, "session.list", "invalid_argument", "invalid session identifier", 2},
      {{"list", "--dir=x", "--json"}, "session.list", "invalid_argument", "unknown session option", 2},
      {{"list", "--json", "--dir"}, "session.list", "invalid_argument", "--dir requires a value", 2},
      {{"list", "--dir", " ", "--json"}, "session.list", "invalid_argument", "--dir requires a value", 2},
      {{"list", "--project-root"}, "session.list", "invalid_argument", "--project-root requires a value", 2},
      {{"list", "--dir", "a", "--project-root", "b", "--bogus"},
       "session.list",
       "invalid_argument",
       "unknown session option",
       2},
      {{"list", "--dir", "a", "--project-root", "b", "--json"},
       "session.list",
       "invalid_argument",
       "--dir and --project-root cannot be combined",
       2},
      {{"list", "-h"}, "session.list", "invalid_argument", "use the documented machine interface", 2},
      {{"show", "--json"}, "session.show", "invalid_argument", "a session identifier is required", 2},
      {{"show", "--json", " "}, "session.show", "invalid_argument", "a session identifier is required", 2},
      {{"show", "a/b", "--json"}, "session.show", "invalid_argument", "invalid session identifier", 2},
      {{"status", "a", "b", "--json"}, "session.status", "invalid_argument", "invalid session identifier", 2},
      {{"list", "--json", "--dir", home.Join("nowhere")},
       "session.list",
       "session_dir_unavailable",
       "session directory is unavailable",
       1},
      {{"show", "session_00000000000000000000000000000000", "--json"},
       "session.show",
       "session_not_found",
       "session was not found",
       1},
  };
  for (const row& r : rows) {
    sessionRun got = runSession(r.words);
    // Comparing whole documents also catches a changed key order, spacing or missing newline; the
    // joined words name the failing row.
    EXPECT_EQ(got.out, envelope(r.command, r.code, r.message)) << Join(r.words, " ");
    EXPECT_EQ(got.code, r.exit) << Join(r.words, " ");
  }
}

TEST(SessionMachineTest, EnvelopeBytesTimesAndWriteFailures) {
  capturedOutput out;
  EXPECT_EQ(writeMachineError(out.file(), "task.list", "task_state_unavailable", "a <b> & c"), 1);
  EXPECT_EQ(out.text(), envelope("task.list", "task_state_unavailable", "a <b> & c"));
  // Writing to a stream opened only for reading fails, which stands in for a broken output without
  // needing a full disk.
  std::FILE* closed = std::fopen("/dev/null", "r");
  ASSERT_NE(closed, nullptr);
  // The same code gives exit 2 when the document can be written, so the 1 here comes from the
  // failed write.
  EXPECT_EQ(writeMachineError(closed, "session", "invalid_argument", "x"), 1) << "an unwritable output is 1";
  std::fclose(closed);

  // Times are printed in UTC with the trailing zeros of the fraction cut: .500 becomes .5, a whole
  // second has no fraction, nine digits survive, and 18:00 at +08:00 becomes 10:00.
  const std::vector<std::pair<std::string, std::string>> times = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.500Z", "2026-03-01T10:00:00.5Z"},
      {"2026-03-01T18:00:00.000000001+08:00", "2026-03-01T10:00:00.000000001Z"},
  };
  for (const auto& [in, want] : times) EXPECT_EQ(machineTime(*Time::ParseRFC3339(in)), want) << in;
  // An unset time, and a millisecond count of zero or less, print as an empty string and not as a
  // date around 1970.
  EXPECT_EQ(machineTime(Time()), "");
  EXPECT_EQ(machineUnixMillis(0), "");
  EXPECT_EQ(machineUnixMillis(-5), "");
  // 1,772,359,200 seconds and 250 milliseconds, so the fraction is .25 after the trailing zero is
  // cut.
  EXPECT_EQ(machineUnixMillis(1'772'359'200'250), "2026-03-01T10:00:00.25Z");
}

TEST(SessionMachineTest, OptionsRepeatAndKeepTheirValues) {
  sessionMachineOptions o;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the words were accepted.
  // "-x" directly after --dir is a value and not an unknown option, and "d2" then replaces it.
  ASSERT_FALSE(parseSessionMachineOptions("show", {"--dir", "-x", " id ", "--json", "--json", "--dir", "d2"}, o));
  EXPECT_EQ(o.dir, "d2");
  EXPECT_EQ(o.session_id, "id");
  EXPECT_TRUE(o.json);
  EXPECT_EQ(resolveMachineSessionDir("d", ""), "d");
  EXPECT_EQ(resolveMachineSessionDir("", "/p"), config::ProjectSessionDir("/p"));
  // A blank directory means that none was given, which is not the same as one that is missing.
  EXPECT_FALSE(explicitSessionDirMissing(""));
}

class SessionListTest : public ::testing::Test {
 protected:
  // home_ is a member and so is built before SetUp runs; the directory is therefore looked up
  // inside the temporary home.
  void SetUp() override { dir_ = config::SessionDir(); }

  // A stored session with `turns` user turns; `open_turn` leaves the last
  // one without its end.
  void Make(const std::string& id, int turns, bool open_turn = false, const std::string& cwd = "") {
    std::shared_ptr<session::Service> svc = cliSessionService(dir_);
    ASSERT_NE(svc, nullptr);
    session::CreateOptions co;
    co.session_id = id;
    co.cwd = cwd;
    auto s = svc->Persistence()->Create(co);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Each turn is a batch of its own. With zero turns the loop does not run, and the session is
    // stored without a message.
    for (int t = 0; t < turns; ++t) {
      session::Batch b;
      // Made from the session id and the turn number, so operation ids differ between the batches
      // of a session.
      b.operation_id = "op-" + id + std::to_string(t);
      b.turn_id = "turn-" + std::to_string(t);
      // Adds one event to the current batch; the calls below must follow the order of a turn, from
      // start through message to end.
      auto ev = [&](std::string kind, std::string payload) {
        session::Event e;
        e.kind = std::move(kind);
        e.payload = json::RawMessage(std::move(payload));
        b.events.push_back(std::move(e));
      };
      ev("turn/start", R"({"status":"in_progress"})");
      ev("message/complete",
         R"({"message":{"role":"user","id":"m)" + std::to_string(t) + R"(","content":"question"}})");
      // With one turn and open_turn set, t is 0 and equals turns - 1, so the end is left out and
      // the turn stays in progress.
      if (!(open_turn && t == turns - 1)) ev("turn/end", R"({"status":"completed"})");
      auto c = (*s)->Append(Background(), b);
      ASSERT_TRUE(c.ok()) << c.error().Message();
    }
    ASSERT_FALSE((*s)->Close(Background()));
  }
  std::string SessionPath(const std::string& id) const { return JoinPath(session::RootForSessionDir(dir_), id); }
  // Gives the session's log the modification time (seconds, nanoseconds).
  void Touch(const std::string& id, time_t sec, long nsec) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, JoinPath(SessionPath(id), session::kLogFile).c_str(), times, 0), 0);
  }
  // Indexing the result with an unknown id gives a blank record, so a session missing from the
  // list shows up as a failed comparison and not as a crash.
  std::map<std::string, machineSession> ByID(const std::vector<machineSession>& list) const {
    std::map<std::string, machineSession> out;
    for (const machineSession& m : list) out[m.id] = m;
    return out;
  }

  testing::TempHome home_;
  std::string dir_;
  // A fixed 32-byte key for direct calls to machineSessions. Commands load their key from the
  // home, so ids made with this one do not fit them.
  const std::string key_ = std::string(32, 'k');
};

TEST_F(SessionListTest, EmptyStoreGivesAnEmptyList) {
  fs::create_directories(dir_);
  sessionRun got = runSession({"list", "--json", "--dir", dir_});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, R"({"schema_version":1,"command":"session.list","sessions":[]})"
                     "\n");
  // Only the project directory itself is made here; having no sessions for it is an empty list and
  // not an error.
  fs::create_directories(home_.Join("proj"));
  got = runSession({"list", "--json", "--project-root", home_.Join("proj")});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, R"({"schema_version":1,"command":"session.list","sessions":[]})"
                     "\n");
}

TEST_F(SessionListTest, StatesScopesAndOrder) {
  // One session for each case: finished turns, an unfinished turn, a writer in another process, no
  // turns at all, and a working directory.
  Make("idle", 2);
  Make("open", 1, true);
  Make("held", 1);
  Make("empty", 0);
  Make("worked", 1, false, "/work/somewhere");
  // Times after the sessions were made (a log older than its manifest
  // does not move the update time).
  const time_t base = ::time(nullptr) + 86'400;
  Touch("idle", base, 0);
  Touch("open", base, 500'000'000);
  // held and worked get the same time, so that their order has to come from the ids.
  Touch("held", base - 100, 0);
  Touch("worked", base - 100, 0);
  const std::string whole = machineTime(Time::FromWallTime(WallTime(std::chrono::seconds(base))));
  // The lock is taken by a child process, so the listing has to notice a writer outside its own
  // process.
  auto holder = tw::testing::SpawnSelf("HoldSessionWriterLock", {SessionPath("held")});
  ASSERT_TRUE(holder.WaitReady());

  Result<std::vector<machineSession>> list = machineSessions(dir_, key_);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 4u) << "the empty session is left out";
  auto by = ByID(*list);
  const std::string idle = machineSessionIDWithKey("idle", key_), open = machineSessionIDWithKey("open", key_),
                    held = machineSessionIDWithKey("held", key_), worked = machineSessionIDWithKey("worked", key_);
  EXPECT_EQ(by[idle].state, "idle");
  EXPECT_EQ(by[idle].turns, 2);
  EXPECT_EQ(by[idle].scope, "global");
  EXPECT_EQ(by[idle].updated_at, whole);
  EXPECT_EQ(by[open].state, "interrupted");
  // The closing "Z" is cut off and ".5Z" put in its place: 10:00:00Z becomes 10:00:00.5Z.
  EXPECT_EQ(by[open].updated_at, whole.substr(0, whole.size() - 1) + ".5Z");
  EXPECT_EQ(by[held].state, "active");
  EXPECT_EQ(by[worked].scope, "project");
  EXPECT_EQ(by[worked].state, "idle");
  // Text order: the whole second sorts above the half second after it ("Z"
  // after "."); equal times by id.
  std::vector<std::string> order;
  for (const machineSession& m : *list) order.push_back(m.id);
  std::vector<std::string> tail = {held, worked};
  // The ids are derived from the key, so which of the two sorts first is worked out here and not
  // written down.
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(order, (std::vector<std::string>{idle, open, tail[0], tail[1]}));
  // SIGKILL gives the child no chance to release the lock itself. Waiting for it makes sure the
  // process is gone before the store is listed again, when the session must be back to idle.
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(ByID(*machineSessions(dir_, key_))[held].state, "idle");

  // show and status print the same record under their own command.
  Result<std::string> machine_key = loadMachineIdentityKey();
  // Ids passed to the command must be made with the key it loads itself, not with key_.
  ASSERT_TRUE(machine_key.ok());
  const std::string id = machineSessionIDWithKey("idle", *machine_key);
  // The two calls put the id at different places among the options, which must make no difference.
  sessionRun show = runSession({"show", id, "--json", "--dir", dir_});
  sessionRun status = runSession({"status", "--dir", dir_, "--json", id});
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(status.code, 0);
  // The expected record comes from a direct listing with the same key, so the test pins the
  // envelope around it and the choice of the right session.
  const std::string record = *json::Marshal(ByID(*machineSessions(dir_, *machine_key))[id]);
  EXPECT_EQ(show.out, R"({"schema_version":1,"command":"session.show","session":)" + record + "}\n");
  EXPECT_EQ(status.out, R"({"schema_version":1,"command":"session.status","session":)" + record + "}\n");
}

TEST_F(SessionListTest, AShortKeyFileIsAFailureAndIsKept) {
  Make("idle", 1);
  const std::string key_file = JoinPath(config::userSupportDir(), "machine-id.key");
  fs::create_directories(config::userSupportDir());
  {
    // The unnamed stream closes at the end of the statement, so all 31 bytes, one short of a
    // 32-byte key, are in the file before the command reads it.
    std::ofstream(key_file, std::ios::binary) << std::string(31, 'x');
  }
  sessionRun got = runSession({"list", "--json", "--dir", dir_});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, envelope("session.list", "machine_identity_unavailable", "machine identity is unavailable"));
  // The size still being 31 shows that the command did not put a new key in place of the short
  // one, which would have changed the ids clients already hold.
  EXPECT_EQ(fs::file_size(key_file), 31u);
}

}  // namespace
}  // namespace tw::cli
