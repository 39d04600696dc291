/*
 * Runs the task catalog against real files and a real database in a temporary directory, with the
 * task clock held by a fake one. Most tests follow one path: write a task file through the store,
 * let the catalog hear of it by registration, notification or reconcile, wait for the background
 * work to settle, then read list or event pages. The waiting matters, because indexing runs on
 * other threads and a page read too early shows an older state. The last test covers the
 * process-wide catalog, whose opening is held back so that what arrives before it can be checked.
 */
#include "taskcatalog/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_home.h"

namespace tw::taskcatalog {
namespace {

using taskmonitor::TaskEvent;
using taskmonitor::TaskSnapshot;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
Time at(const std::string& text) {
  return *Time::ParseRFC3339(text);
}

// The update time decides the place in a task list, newest first. The session "sess" and state
// "running" are what the filter tests select on.
TaskSnapshot snap(const std::string& id, const std::string& updated, uint64_t version = 1) {
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = id;
  s.JobID = "j-" + id;
  s.SessionID = "sess";
  s.State = "running";
  s.Runtime = "exited";
  s.Version = version;
  s.CreatedAt = at("2026-03-01T10:00:00Z");
  s.UpdatedAt = at(updated);
  return s;
}

// Sequence is left unset: events appended through the store read back numbered 1, 2, 3 in order of
// appending.
TaskEvent event(const std::string& task) {
  TaskEvent e;
  e.Timestamp = at("2026-03-01T10:00:00Z");
  e.EventType = "state_change";
  e.TaskID = task;
  e.JobID = "j";
  e.State = "running";
  return e;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Members initialise in declaration order, so the fake clock exists before it is installed. The
// destructor puts the previous clock back while the fake is still alive, so the global pointer
// does not dangle.
struct ClockGuard {
  FakeClock clock{*(*Time::ParseRFC3339("2026-03-01T11:00:00Z")).ToWallTime()};
  Clock* previous = taskmonitor::SetClock(&clock);
  ~ClockGuard() { taskmonitor::SetClock(previous); }
};

// The guard is declared first and so destroyed last: the catalog, released before it, never runs
// on a restored clock or after its directory is gone.
struct TaskCatalogTest : ::testing::Test {
  ClockGuard guard;
  tw::testing::TempDir dir;
  std::string root = dir.Join("proj");
  taskmonitor::FileStore store{std::string(taskmonitor::kDefaultBaseDir)};
  Context ctx = Background();
  std::shared_ptr<Catalog> cat;

  void SetUp() override {
    std::filesystem::create_directories(root);
    Result<std::shared_ptr<Catalog>> c = Open(ctx, dir.Join("cache/v1.sqlite"));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cat = *c;
  }
  // A test that has closed the catalog itself sets cat to null to skip this.
  void TearDown() override {
    if (cat) {
      EXPECT_FALSE(cat->Close(ctx));
    }
  }
  // Writes through the plain store, not the observed one, so the catalog learns of the change only
  // from a reconcile or an explicit notification.
  void save(const TaskSnapshot& s) { ASSERT_FALSE(store.SaveTask(ctx, root, s)); }
  // Registers the project and returns its key once the revision has left 0 and nothing is pending.
  // Files saved before the call are therefore listed after it. The wait gives up after about 10
  // seconds (2000 times 5 ms), and the checks below then fail.
  std::string reg() {
    auto [p, err] = cat->RegisterProject(ctx, root, "proj");
    EXPECT_FALSE(err);
    // The first registration reconciles the project in the background
    // (a reconcile run here as well could land between two pages); wait
    // for that one to end.
    for (int i = 0; i < 2000 && (cat->Status().Revision == 0 || cat->Status().Pending != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(cat->Status().Revision, 0u);
    EXPECT_EQ(cat->Status().Pending, 0);
    return p.Key;
  }
  std::vector<std::string> ids(const Page& p) {
    std::vector<std::string> out;
    for (const Item& it : p.Items) out.push_back(it.Task.TaskID);
    return out;
  }
};

TEST_F(TaskCatalogTest, ProjectKeyNormalises) {
  // Trimming and cleaning turn the first spelling into "/a/c", so both give one key.
  EXPECT_EQ(ProjectKey("  /a/b/../c/ "), ProjectKey("/a/c"));
  EXPECT_EQ(ProjectKey("/a/c").size(), 64u);
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  // A relative root is resolved against the working directory.
  EXPECT_EQ(ProjectKey("rel"), ProjectKey(std::string(buf) + "/rel"));
}

TEST_F(TaskCatalogTest, PagesWithCursorAndStaleCursor) {
  save(snap("a", "2026-03-01T10:00:03Z"));
  save(snap("b", "2026-03-01T10:00:02Z"));
  save(snap("c", "2026-03-01T10:00:01Z"));
  reg();
  // With a limit of 2 the query reads three rows; the third is not returned but proves that
  // another page exists.
  auto [first, e1] = cat->ListPage(ctx, {}, "", {}, "", "", 2);
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(ids(first), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(first.NextCursor.empty());
  EXPECT_FALSE(first.Partial);
  EXPECT_EQ(first.Items[0].ProjectLabel, "proj");
  // The cursor stands on "b", so only "c" is left, and a page without a surplus row has no next
  // cursor.
  auto [second, e2] = cat->ListPage(ctx, {}, "", {}, "", first.NextCursor, 2);
  ASSERT_FALSE(e2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(second.NextCursor.empty());

  // A change between pages: the cursor is stale, no items, no error.
  save(snap("b", "2026-03-01T10:00:05Z", 2));
  // The flush waits for the worker to index the change, which moves the revision on and makes the
  // first page's cursor outdated.
  cat->SnapshotChanged(root, "b");
  ASSERT_FALSE(cat->Flush(ctx));
  auto [stale, e3] = cat->ListPage(ctx, {}, "", {}, "", first.NextCursor, 2);
  ASSERT_FALSE(e3);
  EXPECT_TRUE(stale.StaleCursor);
  EXPECT_TRUE(stale.Items.empty());

  // A cursor of spaces counts as none and starts at the first page, where "b" at 10:00:05 now
  // precedes "a" at 10:00:03.
  auto [blank, e4] = cat->ListPage(ctx, {}, "", {}, "", "   ", 2);
  EXPECT_EQ(ids(blank), (std::vector<std::string>{"b", "a"}));
  // Text that is not base64 wraps the decoder's error. A well-formed cursor without a task id gets
  // the bare message, even though its revision is old too, because decoding comes before the
  // revision check.
  EXPECT_EQ(cat->ListPage(ctx, {}, "", {}, "", "!!", 2).second.Message().rfind("invalid task cursor: ", 0), 0u);
  EXPECT_EQ(cat->ListPage(ctx, {}, "", {}, "", encodeCursor(Cursor{1, 2, "p", ""}), 2).second.Message(),
            "invalid task cursor");
}

// With one update time for all seven tasks, the order and the cursor rest on the task id alone. A
// limit of 3 gives pages of 3, 3 and 1.
TEST_F(TaskCatalogTest, EqualUpdateTimesPageWithoutSkipOrRepeat) {
  for (int i = 0; i < 7; ++i) save(snap("t" + std::to_string(i), "2026-03-01T10:00:00Z"));
  reg();
  std::vector<std::string> seen;
  std::string cursor;
  // The bound ends the loop even if the cursor never becomes empty.
  for (int guard_pages = 0; guard_pages < 10; ++guard_pages) {
    auto [page, err] = cat->ListPage(ctx, {}, "", {}, "", cursor, 3);
    ASSERT_FALSE(err);
    for (const std::string& id : ids(page)) seen.push_back(id);
    cursor = page.NextCursor;
    if (cursor.empty()) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6"}));
}

TEST_F(TaskCatalogTest, FiltersSearchAndLeaseReconcile) {
  TaskSnapshot live = snap("alive_one", "2026-03-01T10:00:01Z");
  live.Runtime = "alive";
  // The lease ends at 11:00:30: it still holds at 11:00:00, when the task is indexed, and has run
  // out at 11:01:00, when it is listed.
  live.RuntimeLeaseUntil = at("2026-03-01T11:00:30Z");
  save(live);
  TaskSnapshot other = snap("axb", "2026-03-01T10:00:02Z");
  other.State = "failed";
  other.ErrorCode = "Job_Failed";
  save(other);
  const std::string key = reg();
  guard.clock.Advance(std::chrono::minutes(1));  // the lease runs out after indexing
  // The state filter matches the indexed "running", while the runtime is judged again on reading,
  // so the item comes back as "stale".
  auto [running, e1] = cat->ListPage(ctx, {key}, "sess", {"running"}, "", "", 0);
  ASSERT_EQ(running.Items.size(), 1u);
  EXPECT_EQ(running.Items[0].Task.State, "stale");
  EXPECT_EQ(running.Items[0].Task.Runtime, "exited");
  // The underscore matches any one character, so "a_b" finds "axb".
  auto [wild, e2] = cat->ListPage(ctx, {}, "", {}, "a_b", "", 0);
  EXPECT_EQ(ids(wild), (std::vector<std::string>{"axb"}));
  // The search text is trimmed and lowercased, and the error code is compared in lower case.
  auto [code, e3] = cat->ListPage(ctx, {}, "", {}, " JOB_failed ", "", 0);
  EXPECT_EQ(ids(code), (std::vector<std::string>{"axb"}));
  auto [none, e4] = cat->ListPage(ctx, {"nokey"}, "", {}, "", "", 0);
  EXPECT_TRUE(none.Items.empty());
  // An empty page encodes its items as an empty array, not as null.
  EXPECT_NE(EncodePage(none).find(R"("items":[],"nextCursor":"")"), std::string::npos);
}

TEST_F(TaskCatalogTest, MissingTasksHideThenPurge) {
  save(snap("gone", "2026-03-01T10:00:01Z"));
  const std::string key = reg();
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("gone")));
  auto [ev, e0] = cat->ListEventPage(ctx, key, "gone", 0, 0);
  // Reading the page has indexed the event, so the purge below has an event row to remove as well.
  ASSERT_EQ(ev.Items.size(), 1u);
  // Moving the directory away makes the task vanish from the project without losing its files.
  std::filesystem::rename(root + "/.tarnwick/tasks/gone", root + "/aside");
  // The first reconcile that misses the task only hides it from lists.
  ASSERT_FALSE(cat->ReconcileProject(ctx, key, root, "proj"));
  EXPECT_TRUE(cat->ListPage(ctx, {}, "", {}, "", "", 0).first.Items.empty());
  // Back before the purge: shown again by the next upsert.
  std::filesystem::rename(root + "/aside", root + "/.tarnwick/tasks/gone");
  ASSERT_FALSE(cat->ReconcileProject(ctx, key, root, "proj"));
  EXPECT_EQ(cat->ListPage(ctx, {}, "", {}, "", "", 0).first.Items.size(), 1u);
  std::filesystem::rename(root + "/.tarnwick/tasks/gone", root + "/aside");
  ASSERT_FALSE(cat->ReconcileProject(ctx, key, root, "proj"));
  // The task is already marked as missing, and thirty seconds later the next reconcile drops its
  // row, which brings the indexed count to 0.
  guard.clock.Advance(std::chrono::seconds(30));
  ASSERT_FALSE(cat->ReconcileProject(ctx, key, root, "proj"));
  EXPECT_EQ(cat->Status().Indexed, 0);
  // The event rows went with it: with the directory back, the index restarts from the file.
  auto [after, e1] = cat->ListEventPage(ctx, key, "gone", 0, 0);
  EXPECT_TRUE(after.Items.empty());
  // The task directory is still set aside here. A log that does not exist counts as an empty one,
  // not as a failed index, so the page is not partial.
  EXPECT_FALSE(after.Partial);
}

TEST_F(TaskCatalogTest, EventIndexFollowsTheLog) {
  save(snap("t1", "2026-03-01T10:00:01Z"));
  const std::string key = reg();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t1")));
  auto [page, e1] = cat->ListEventPage(ctx, key, "t1", 0, 2);
  ASSERT_EQ(page.Items.size(), 2u);
  // The next sequence is that of the last event returned, and is passed back as the start of the
  // following page.
  EXPECT_EQ(page.NextSequence, 2);
  auto [rest, e2] = cat->ListEventPage(ctx, key, "t1", page.NextSequence, 0);
  ASSERT_EQ(rest.Items.size(), 1u);
  auto [end, e3] = cat->ListEventPage(ctx, key, "t1", 3, 0);
  EXPECT_TRUE(end.Items.empty());
  // An empty page hands back the sequence it was given, so a caller can go on polling from there.
  EXPECT_EQ(end.NextSequence, 3);

  // Grown by one complete line and a partial one: only the complete one is indexed.
  const std::string log = root + "/.tarnwick/tasks/t1/events.jsonl";
  ASSERT_FALSE(store.AppendAuditEvent(ctx, root, event("t1")));
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << R"({"sequence":5,"timestamp":"2026-03-01T10:00:00Z")";
  }
  // Event 4 is complete. The text of event 5 has no closing brace or newline yet, so it has to
  // wait.
  auto [grown, e4] = cat->ListEventPage(ctx, key, "t1", 3, 0);
  ASSERT_EQ(grown.Items.size(), 1u);
  EXPECT_EQ(grown.Items[0].Sequence, 4);
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << R"(,"event_type":"x","task_id":"t1","job_id":"j","state":"running"})" << "\n";
  }
  // The rest of the line has arrived, and event 5 is now indexed from its beginning.
  EXPECT_EQ(cat->ListEventPage(ctx, key, "t1", 4, 0).first.Items.size(), 1u);

  // Replaced by a file of the same size with another modification time: re-read from 0.
  std::string content = readFile(log);
  const std::string from = R"("event_type":"state_change")";
  const std::string to = R"("event_type":"state_chang2")";
  // Both strings have the same length, so the file size stays equal; only the first event changes.
  content.replace(content.find(from), from.size(), to);
  {
    std::ofstream out(log, std::ios::trunc | std::ios::binary);
    out << content;
  }
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  // A fixed time in the past makes the modification time differ from the indexed one, the only
  // outward sign of the replacement.
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  auto [reread, e5] = cat->ListEventPage(ctx, key, "t1", 0, 0);
  // Five events and not ten: the re-read replaces the old rows.
  ASSERT_EQ(reread.Items.size(), 5u);
  EXPECT_EQ(reread.Items[0].EventType, "state_chang2");

  // A task id that cannot be indexed gives a partial page without an error.
  auto [bad, e6] = cat->ListEventPage(ctx, key, "../x", 0, 0);
  EXPECT_FALSE(e6);
  EXPECT_TRUE(bad.Partial);
  // An unknown project returns before any indexing, so its empty page is not partial.
  auto [unknown, e7] = cat->ListEventPage(ctx, "nokey", "t1", 0, 0);
  EXPECT_FALSE(unknown.Partial);
}

TEST_F(TaskCatalogTest, NotificationsRegisterIndexAndFlush) {
  save(snap("t1", "2026-03-01T10:00:01Z"));
  // No registration came first: the snapshot notification registers the project itself, with the
  // root's last path element as its label.
  cat->SnapshotChanged(root, "t1");
  ASSERT_FALSE(cat->Flush(ctx));
  Result<std::optional<Project>> p = cat->FindProject(ctx, ProjectKey(root));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->Label, "proj");
  EXPECT_EQ(cat->ListPage(ctx, {}, "", {}, "", "", 0).first.Items.size(), 1u);
  cat->EventsChanged(dir.Join("unregistered"), "t1");  // does nothing
  ASSERT_FALSE(cat->Flush(ctx));
  EXPECT_EQ(cat->Status().Failed, 0);
  // Registering again with another label changes only the label.
  auto [again, err] = cat->RegisterProject(ctx, root, " other ");
  // The label is trimmed.
  EXPECT_EQ(again.Label, "other");
  EXPECT_FALSE(err);
  EXPECT_FALSE(cat->Close(ctx));
  // A second close returns the outcome of the first.
  EXPECT_FALSE(cat->Close(ctx));
  cat->SnapshotChanged(root, "t1");  // dropped after close
  cat = nullptr;
}

TEST_F(TaskCatalogTest, RebuildLeavesEveryProjectReady) {
  save(snap("t1", "2026-03-01T10:00:01Z"));
  const std::string other = dir.Join("other");
  std::filesystem::create_directories(other);  // no task directory: ready, no tasks
  const std::string path = dir.Join("rebuilt/v1.sqlite");
  auto [st, err] = Rebuild(ctx, path, {Project{"", root, "proj"}, Project{"ignored", other, "other"}});
  ASSERT_FALSE(err) << err.Message();
  // Nothing pending means that the project without a task directory is finished too.
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.Indexed, 1);
  EXPECT_EQ(st.Mode, "disk");
  // The projects are not registered again: the tasks come from the rebuilt file alone.
  Result<std::shared_ptr<Catalog>> reopened = Open(ctx, path);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->ListPage(ctx, {}, "", {}, "", "", 0).first.Items.size(), 1u);
  EXPECT_EQ((*reopened)->Status().Pending, 0);
  EXPECT_FALSE((*reopened)->Close(ctx));

  // A blank path asks for memory; an empty one would mean the default file.
  auto [mem, merr] = Rebuild(ctx, " ", {Project{"", root, "proj"}});
  ASSERT_FALSE(merr);
  EXPECT_EQ(mem.Mode, "memory");
  EXPECT_EQ(mem.Indexed, 1);
}

TEST(SharedTaskCatalogTest, OpensInTheBackgroundAndCarriesPendingProjects) {
  tw::testing::TempDir dir;
  const std::string root = dir.Join("proj");
  std::filesystem::create_directories(root);
  const std::string path = dir.Join("cache/v1.sqlite");
  auto gate = std::make_shared<Notification>();
  // Both replacements ignore the path they are given and use the temporary one, so the user's own
  // cache is not touched.
  internal::ResetShared(
      [path, gate](const Context& ctx, std::string) -> Result<std::shared_ptr<Catalog>> {
        // Once notified, the gate stays open, so the opening after the rebuild passes straight
        // through.
        gate->Wait();
        return Open(ctx, path);
      },
      [path](const Context& ctx, std::string, const std::vector<Project>& projects) {
        return Rebuild(ctx, path, projects);
      });
  // The first call starts the opening, and neither call waits for it.
  EXPECT_EQ(Shared(), nullptr);
  EXPECT_EQ(Shared(), nullptr);
  EXPECT_EQ(RegisterSharedProject(root, "first"), ProjectKey(root));
  RegisterSharedProject(root, "later");
  std::shared_ptr<taskmonitor::WriteStore> store = ObservedStore();
  taskmonitor::TaskSnapshot s = snap("t1", "2026-03-01T10:00:01Z");
  ASSERT_FALSE(store->SaveTask(Background(), root, s));  // while opening: remembered
  gate->Notify();
  std::shared_ptr<Catalog> cat;
  for (int i = 0; i < 3000 && !cat; ++i) {
    cat = Shared();
    if (!cat) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(cat, nullptr);
  bool listed = false;
  for (int i = 0; i < 3000 && !listed; ++i) {
    // The remembered change and the reconcile both run in the background, so the item and the
    // pending count are polled together.
    listed = cat->ListPage(Background(), {}, "", {}, "", "", 0).first.Items.size() == 1 && cat->Status().Pending == 0;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listed);
  Result<std::optional<Project>> p = cat->FindProject(Background(), ProjectKey(root));
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->Label, "proj");  // the notification's label replaced the registered one

  // Writes through the observed store reach the open catalog.
  s.Version = 2;
  s.UpdatedAt = at("2026-03-01T10:00:09Z");
  ASSERT_FALSE(store->SaveTask(Background(), root, s));
  ASSERT_FALSE(cat->Flush(Background()));
  EXPECT_EQ(cat->ListPage(Background(), {}, "", {}, "", "", 0).first.Items[0].Task.Version, 2u);

  // A rebuild: the old generation goes, a new one opens on the rebuilt file.
  Error rebuilt = RebuildSharedCatalog(Background(), {Project{"", root, "proj"}});
  ASSERT_FALSE(rebuilt) << rebuilt.Message();
  // The test still holds the old catalog, which outlives its database and reports it as closed.
  EXPECT_EQ(cat->ListPage(Background(), {}, "", {}, "", "", 0).second.Message(), "sql: database is closed");
  std::shared_ptr<Catalog> next;
  for (int i = 0; i < 3000 && !next; ++i) {
    next = Shared();
    if (!next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ListPage(Background(), {}, "", {}, "", "", 0).first.Items.size(), 1u);
  internal::ResetShared();
  // With no catalog open, shutting down succeeds.
  EXPECT_FALSE(ShutdownShared(Background()));
}

}  // namespace
}  // namespace tw::taskcatalog
