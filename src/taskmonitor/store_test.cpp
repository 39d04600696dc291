/*
 * Runs the file store against a fresh temporary project directory for each test and checks
 * results, exact error texts, file modes and raw file contents. Most state is set up through the
 * store itself; damaged logs and snapshots are written straight to the files, past the lock and
 * the sink. A recording sink shows which writes were announced. Two tests cover locking: one
 * starts child processes that append to the same task, the other opens the lock file twice in one
 * process.
 */
#include "taskmonitor/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "taskmonitor/fs.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::taskmonitor {
namespace {

// Dereferences the parse result unchecked, so the text has to be valid RFC 3339.
Time at(const char* text) {
  return *Time::ParseRFC3339(text);
}

// A snapshot that passes validation, running and alive, with no owner and no lease; tests that
// need those set them afterwards.
TaskSnapshot snap(const std::string& id, uint64_t version, const char* updated = "2026-03-01T10:00:00Z") {
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = id;
  s.JobID = "j1";
  s.State = "running";
  s.Runtime = "alive";
  s.Version = version;
  s.CreatedAt = at("2026-03-01T10:00:00Z");
  s.UpdatedAt = at(updated);
  return s;
}

// The default sequence 0 does not pass validation. It suits AppendAuditEvent, which assigns its
// own number, and serves as a bad event when written to a log directly.
TaskEvent event(const std::string& task, int64_t seq = 0) {
  TaskEvent e;
  e.Sequence = seq;
  e.Timestamp = at("2026-03-01T10:00:00Z");
  e.EventType = "state_change";
  e.TaskID = task;
  e.JobID = "j1";
  e.State = "running";
  return e;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Gives -1 when nothing exists at the path, which tests also use to show that a directory was not
// created. A link is reported itself and not its target.
int modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Keeps the task id of each notification in order, so a test can count the announced writes.
class CountingSink : public ProjectionSink {
 public:
  void EventsChanged(const std::string&, const std::string& task) override { events.push_back(task); }
  void SnapshotChanged(const std::string&, const std::string& task) override { snapshots.push_back(task); }
  std::vector<std::string> events, snapshots;
};

// `dir` must stay declared before `root`, because members are initialised in that order and `root`
// takes its path.
struct StoreFixture : ::testing::Test {
  tw::testing::TempDir dir;
  std::string root = dir.path();
  FileStore store{std::string(kDefaultBaseDir)};
  Context ctx = Background();
  std::string taskDir(const std::string& id) { return root + "/.tarnwick/tasks/" + id; }
};

using TaskStoreTest = StoreFixture;

TEST_F(TaskStoreTest, IdentifierRule) {
  // Pairs of an id and the message expected for it, where an empty message means the id is
  // accepted. The id with a NUL byte is built with an explicit length, since the literal alone
  // would end at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "identifier must not be empty"},
      {".", "invalid identifier \".\""},
      {"..", "invalid identifier \"..\""},
      {"a/..", "invalid identifier \"a/..\""},
      {"a/b", "identifier \"a/b\" contains path separator"},
      {"a\\b", "identifier \"a\\\\b\" contains path separator"},
      {std::string("a\0b", 3), "invalid identifier \"a\\x00b\""},
      {"...", ""},
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(internal::SafeID(id).Message(), want) << id;
    // SaveTask validates the snapshot before it applies the id rule, so the empty id is replaced
    // here and its message is checked on SafeID alone.
    Error save = store.SaveTask(ctx, root, snap(id.empty() ? "x" : id, 1));
    if (!id.empty()) {
      EXPECT_EQ(save.Message(), want) << id;
    }
  }
  // The task id is fine here, so the message is about the project root, which is refused for its
  // NUL byte.
  EXPECT_EQ(store.GetTask(ctx, std::string("/tmp\0x", 6), "t1").error().Message(), "invalid identifier \"/tmp\\x00x\"");
}

TEST_F(TaskStoreTest, SaveVersionsAndReadBack) {
  auto sink = std::make_shared<CountingSink>();
  FileStore observed(std::string(kDefaultBaseDir), sink);
  ASSERT_FALSE(observed.SaveTask(ctx, root, snap("t1", 1)));
  Error again = observed.SaveTask(ctx, root, snap("t1", 1));
  EXPECT_EQ(again.Message(), "save task: task store version conflict: stored=1, given=1");
  EXPECT_TRUE(Is(again, ErrVersionConflict));
  EXPECT_FALSE(observed.SaveTask(ctx, root, snap("t1", 5)));
  // Three saves were tried and the one with the repeated version was refused, so the sink heard of
  // two.
  EXPECT_EQ(sink->snapshots.size(), 2u);

  Result<std::optional<TaskSnapshot>> got = store.GetTask(ctx, root, "t1");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Version, 5u);
  // Compares the stored bytes with the encoder's output, which also shows that nothing is added
  // around it.
  EXPECT_EQ(readFile(taskDir("t1") + "/snapshot.json"), EncodeSnapshot(snap("t1", 5)));
  EXPECT_EQ(modeOf(taskDir("t1") + "/snapshot.json"), 0600);
  EXPECT_EQ(modeOf(taskDir("t1") + "/task.lock"), 0600);

  EXPECT_FALSE(store.GetTask(ctx, root, "missing")->has_value());

  TaskSnapshot invalid = snap("t2", 1);
  invalid.JobID.clear();
  EXPECT_EQ(store.SaveTask(ctx, root, invalid).Message(), "TaskSnapshot.JobID is required");
  // The refused save did not get as far as creating the task directory.
  EXPECT_EQ(modeOf(taskDir("t2")), -1);

  ASSERT_FALSE(store.SaveTask(ctx, root, snap("t3", 1)));
  // A damaged snapshot is an error for GetTask, unlike a missing one, and it also blocks the next
  // save although version 2 is higher.
  writeFile(taskDir("t3") + "/snapshot.json", "not json");
  Result<std::optional<TaskSnapshot>> bad = store.GetTask(ctx, root, "t3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse snapshot: ", 0), 0u);
  EXPECT_EQ(store.SaveTask(ctx, root, snap("t3", 2)).Message().rfind("save task: read current snapshot: ", 0), 0u);
}

TEST_F(TaskStoreTest, ListTasksNewestFirstAndSkipsBrokenOnes) {
  // The store directory does not exist yet at this point.
  EXPECT_TRUE(store.ListTasks(ctx, root)->empty());
  // Saved as old, new, mid, and by name the order would be mid, new, old, so the expected result
  // can only come from UpdatedAt.
  ASSERT_FALSE(store.SaveTask(ctx, root, snap("old", 1, "2026-03-01T10:00:01Z")));
  ASSERT_FALSE(store.SaveTask(ctx, root, snap("new", 1, "2026-03-01T10:00:03Z")));
  ASSERT_FALSE(store.SaveTask(ctx, root, snap("mid", 1, "2026-03-01T10:00:02Z")));
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("eventsonly")));
  // taskDir("") ends in a slash, so this makes ".idempotency" beside the tasks. Like "eventsonly"
  // it holds no snapshot and has to be missing from the list.
  ASSERT_EQ(::mkdir((taskDir("") + ".idempotency").c_str(), 0700), 0);
  Result<std::vector<TaskSnapshot>> list = store.ListTasks(ctx, root);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const TaskSnapshot& s : *list) ids.push_back(s.TaskID);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
}

TEST_F(TaskStoreTest, ListTasksReconcilesExpiredLeases) {
  TaskSnapshot s = snap("t1", 1);
  s.RuntimeLeaseUntil = at("2026-03-01T10:00:30Z");  // long past
  ASSERT_FALSE(store.SaveTask(ctx, root, s));
  Result<std::vector<TaskSnapshot>> list = store.ListTasks(ctx, root);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].State, "stale");
  EXPECT_EQ((*list)[0].Runtime, "exited");
  // Only read that way: the file still says alive.
  EXPECT_NE(readFile(taskDir("t1") + "/snapshot.json").find("\"alive\""), std::string::npos);
}

TEST_F(TaskStoreTest, AppendAssignsSequencesAndSurvivesTornLines) {
  auto sink = std::make_shared<CountingSink>();
  FileStore observed(std::string(kDefaultBaseDir), sink);
  // The given 99 is dropped: the first event in a log gets sequence 1.
  ASSERT_FALSE(observed.AppendAuditEvent(ctx, root, event("t1", 99)));
  EXPECT_EQ(modeOf(taskDir("t1")), 0700);
  EXPECT_EQ(modeOf(taskDir("t1") + "/events.jsonl"), 0600);
  EXPECT_EQ(modeOf(taskDir("t1") + "/task.lock"), 0600);
  std::vector<TaskEvent> got = *store.ListEvents(ctx, root, "t1", 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Sequence, 1);
  EXPECT_EQ(sink->events.size(), 1u);

  // Sequences 1, 2, 7 and a line that does not decode: the next is 8.
  const std::string log = taskDir("t2") + "/events.jsonl";
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t2")));
  std::string lines = readFile(log);
  TaskEvent e2 = event("t2", 2), e7 = event("t2", 7);
  lines += EncodeEvent(e2) + "\n" + "garbage\n" + EncodeEvent(e7) + "\n";
  writeFile(log, lines);
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t2")));
  got = *store.ListEvents(ctx, root, "t2", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Sequence, 7);
  EXPECT_EQ(got[1].Sequence, 8);

  // A crash left half a line: the next event still gets a line of its own.
  writeFile(log, readFile(log) + R"({"sequence":9,"timest)");
  // The half line names sequence 9 but does not decode, so the highest known is still 8 and the
  // new event takes 9.
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t2")));
  got = *store.ListEvents(ctx, root, "t2", 8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Sequence, 9);

  // A decodable line that fails validation fails the whole read.
  writeFile(log, readFile(log) + EncodeEvent(event("t2", 0)) + "\n");
  Result<std::vector<TaskEvent>> broken = store.ListEvents(ctx, root, "t2", 0);
  ASSERT_FALSE(broken.ok());
  // The event has sequence 0 and would not pass the `after` filter anyway; the read fails because
  // validation runs before filtering.
  EXPECT_EQ(broken.error().Message(), "unsupported task event: TaskEvent.Sequence must be positive, got 0");
  EXPECT_TRUE(store.ListEvents(ctx, root, "none", 0)->empty());

  // The highest sequence there is: refused rather than wrapped around.
  TaskEvent top = event("t3", std::numeric_limits<int64_t>::max());
  // This append is there to create the directory and the log, which the next line overwrites.
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t3")));
  writeFile(taskDir("t3") + "/events.jsonl", EncodeEvent(top) + "\n");
  EXPECT_EQ(store.AppendAuditEvent(ctx, root, event("t3")).Message(),
            "append audit event: task event sequence exhausted");
}

TEST_F(TaskStoreTest, ReadEventTail) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t1")));
  const std::string log = taskDir("t1") + "/events.jsonl";
  const int64_t size = static_cast<int64_t>(readFile(log).size());
  auto [all, err] = store.ReadEventTail(ctx, root, "t1", 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(all.Items.size(), 3u);
  EXPECT_EQ(all.NextOffset, size);
  EXPECT_FALSE(all.Reset);

  // Reading from the exact end is the normal idle case: no events, the same offset and no reset.
  auto [none, err2] = store.ReadEventTail(ctx, root, "t1", size);
  EXPECT_TRUE(none.Items.empty());
  EXPECT_EQ(none.NextOffset, size);

  // Ten bytes past the end cannot be a position in this file, so the whole log is read again from
  // 0.
  auto [reset, err3] = store.ReadEventTail(ctx, root, "t1", size + 10);
  EXPECT_TRUE(reset.Reset);
  EXPECT_EQ(reset.Items.size(), 3u);

  // Adds one complete line with sequence 0 and one without a line feed. Just the first may be
  // returned, and the offset has to stop right after it.
  writeFile(log, readFile(log) + EncodeEvent(event("t1", 0)) + "\n" + EncodeEvent(event("t1", 5)));
  auto [partial, err4] = store.ReadEventTail(ctx, root, "t1", size);
  ASSERT_EQ(partial.Items.size(), 1u);  // sequence 0 is returned: no validation here
  EXPECT_EQ(partial.Items[0].Sequence, 0);
  EXPECT_EQ(partial.NextOffset, size + static_cast<int64_t>(EncodeEvent(event("t1", 0)).size()) + 1);

  auto [missing, err5] = store.ReadEventTail(ctx, root, "nothing", 7);
  EXPECT_FALSE(err5);
  // With no file there is no size to compare with, so 7 comes back unchanged and is not treated as
  // out of range.
  EXPECT_EQ(missing.NextOffset, 7);
  EXPECT_FALSE(missing.Reset);
}

TEST_F(TaskStoreTest, LinksAreRefused) {
  tw::testing::TempDir other;
  // The link is placed above the store root, at the first directory the store would use in the
  // project.
  ASSERT_EQ(::symlink(other.path().c_str(), (root + "/.tarnwick").c_str()), 0);
  const std::string want = "task store path \"" + root + "/.tarnwick\" is a symlink";
  // The text has no "save task" prefix because resolving the store root already fails, before the
  // steps that add one.
  EXPECT_EQ(store.SaveTask(ctx, root, snap("t1", 1)).Message(), want);
  EXPECT_EQ(store.AppendAuditEvent(ctx, root, event("t1")).Message(), want);
  EXPECT_EQ(store.ListTasks(ctx, root).error().Message(), want);
  EXPECT_EQ(store.GetTask(ctx, root, "t1").error().Message(), want);
  EXPECT_EQ(store.ListEvents(ctx, root, "t1", 0).error().Message(), want);
  EXPECT_EQ(store.ReadEventTail(ctx, root, "t1", 0).second.Message(), want);
  // Neither of the refused writes created anything in the directory behind the link.
  EXPECT_EQ(modeOf(other.path() + "/tasks"), -1);
}

TEST_F(TaskStoreTest, FinalOpensDoNotFollowLinks) {
  ASSERT_FALSE(store.SaveTask(ctx, root, snap("t1", 1)));
  tw::testing::TempDir other;
  const std::string outside = other.path() + "/target";
  writeFile(outside, "");
  // The link appears after the link checks ran; the open itself refuses it.
  for (const char* name : {"events.jsonl", "task.lock"}) {
    const std::string path = taskDir("t1") + "/" + name;
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    // Calls the open directly, without the link checks that come before it in the store. With
    // O_CREAT, an open that followed the link would succeed on the target.
    Result<fileutil::UniqueFd> fd = internal::OpenNoFollow(path, O_RDWR | O_CREAT);
    EXPECT_EQ(fd.error().Message(), "task store path \"" + path + "\" is a symlink");
  }
  EXPECT_EQ(readFile(outside), "");
}

TEST_F(TaskStoreTest, UmaskDoesNotLoosenModes) {
  // The umask belongs to the whole process, so it is put back before the modes are looked at.
  const mode_t old = ::umask(022);
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t1")));
  ::umask(old);
  EXPECT_EQ(modeOf(root + "/.tarnwick/tasks"), 0700);
  EXPECT_EQ(modeOf(taskDir("t1")), 0700);
  EXPECT_EQ(modeOf(taskDir("t1") + "/events.jsonl"), 0600);
  EXPECT_EQ(modeOf(taskDir("t1") + "/task.lock"), 0600);
}

TEST_F(TaskStoreTest, RenewRuntimeLease) {
  TaskSnapshot s = snap("t1", 1);
  s.RuntimeOwnerID = "owner";
  s.RuntimeLeaseUntil = at("2026-03-01T10:00:30Z");
  ASSERT_FALSE(store.SaveTask(ctx, root, s));
  const Time until = at("2026-03-01T10:01:00Z");
  // Refused in turn for another owner, an empty owner and a zero lease time.
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, root, "t1", "other", until).first);
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, root, "t1", "", until).first);
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, root, "t1", "owner", Time()).first);
  auto [ok, err] = store.RenewRuntimeLease(ctx, root, "t1", "owner", until);
  ASSERT_FALSE(err);
  EXPECT_TRUE(ok);
  TaskSnapshot back = **store.GetTask(ctx, root, "t1");
  // One above the saved version 1, so the three refused attempts wrote nothing.
  EXPECT_EQ(back.Version, 2u);
  EXPECT_EQ(back.RuntimeLeaseUntil, until);
  EXPECT_EQ(back.UpdatedAt, s.UpdatedAt);

  TaskSnapshot done = back;
  // Has to be above the 2 left by the renewal, or the save would be a version conflict.
  done.Version = 3;
  done.State = "succeeded";
  ASSERT_FALSE(store.SaveTask(ctx, root, done));
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, root, "t1", "owner", until).first);
  // A finished task keeps its version, which shows that the refusal happened before any write.
  EXPECT_EQ((*store.GetTask(ctx, root, "t1"))->Version, 3u);

  // A task that was never stored is not renewed and gets no directory.
  auto [missing_ok, missing_err] = store.RenewRuntimeLease(ctx, root, "nope", "owner", until);
  EXPECT_FALSE(missing_ok);
  EXPECT_FALSE(missing_err);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root) / ".tarnwick" / "tasks" / "nope"));
}

// Appends args[2] events to task args[1] of project args[0].
TW_TEST_HELPER(TaskStoreAppender) {
  FileStore store{std::string(kDefaultBaseDir)};
  const int n = std::stoi(args.at(2));
  tw::testing::SignalReady();
  for (int i = 0; i < n; ++i) {
    // The first failed append ends the child with 1, which the parent sees as an unsuccessful
    // exit.
    if (store.AppendAuditEvent(Background(), args.at(0), event(args.at(1)))) return 1;
  }
  return 0;
}

TEST_F(TaskStoreTest, TwoProcessesAppendWithoutGapOrRepeat) {
  tw::testing::ChildProcess a = tw::testing::SpawnSelf("TaskStoreAppender", {root, "t1", "200"});
  tw::testing::ChildProcess b = tw::testing::SpawnSelf("TaskStoreAppender", {root, "t1", "200"});
  EXPECT_TRUE(a.Wait().success());
  EXPECT_TRUE(b.Wait().success());
  std::vector<TaskEvent> got = *store.ListEvents(ctx, root, "t1", 0);
  ASSERT_EQ(got.size(), 400u);
  // Two times 200 appends must give exactly 1 to 400. If a child read the highest sequence outside
  // the lock, both could pick the same number and the run would show a repeat.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Sequence, static_cast<int64_t>(i + 1));
}

// flock ties a lock to the open file and not to the process, so a second open of the same path has
// to compete for it. Threads sharing a store depend on this.
TEST_F(TaskStoreTest, TwoOpensInOneProcessExcludeEachOther) {
  ASSERT_FALSE(store.SaveTask(ctx, root, snap("t1", 1)));
  const std::string lock_path = taskDir("t1") + "/task.lock";
  Result<internal::FileLock> first = internal::FileLock::Open(lock_path);
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->Lock());
  Result<internal::FileLock> second = internal::FileLock::Open(lock_path);
  ASSERT_TRUE(second.ok());
  // LOCK_NB makes the attempt fail at once; without it the test would wait forever on its own
  // lock.
  EXPECT_NE(::flock(second->fd(), LOCK_EX | LOCK_NB), 0);
  ASSERT_FALSE(first->Unlock());
  EXPECT_EQ(::flock(second->fd(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace tw::taskmonitor
