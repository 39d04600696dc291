/*
 * Keeps a SQLite index of the task snapshots and events that the file-based task store holds for
 * each project, and bumps a revision counter whenever snapshots change. Change notifications go
 * through a bounded queue to one worker thread, which rereads the named task from the store and
 * upserts it. A full scan per project, run on first registration, after a queue overflow and on a
 * periodic tick, picks up tasks that no notification reported and retires those that disappeared.
 * Writes to one project's rows are serialized by a per-project lock, and status counters are
 * recomputed after snapshot changes. Closing cancels the shared context first, then waits for the
 * worker and the scan threads before the database is closed.
 */
#include "taskcatalog/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "projectiondb/projectiondb.h"

namespace tw::taskcatalog {

namespace {

constexpr size_t kQueueCapacity = 1024;
constexpr auto kTick = std::chrono::seconds(60);
// Grace period between the scan that first misses a task and the earliest scan that may delete its
// rows.
constexpr int64_t kPurgeAfterMillis = 30'000;

// The CHECK on task_state limits it to a single row, which holds the revision. Snapshots cascade
// from task_projects, but the two event tables have no foreign key, so code that deletes snapshots
// must delete the matching event rows itself.
constexpr const char* kSchema = R"sql(
CREATE TABLE task_state (
  id INTEGER PRIMARY KEY CHECK(id=1),
  revision INTEGER NOT NULL DEFAULT 0
);
INSERT INTO task_state(id, revision) VALUES (1, 0);
CREATE TABLE task_projects (
  project_key TEXT PRIMARY KEY,
  project_root TEXT UNIQUE NOT NULL,
  project_label TEXT NOT NULL DEFAULT '',
  signature TEXT NOT NULL DEFAULT '',
  scan_generation INTEGER NOT NULL DEFAULT 0,
  scan_cursor TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  indexed INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  completed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE task_snapshots (
  project_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  job_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  runtime_state TEXT NOT NULL DEFAULT '',
  runtime_lease_until INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  error_code TEXT NOT NULL DEFAULT '',
  snapshot_fingerprint TEXT NOT NULL DEFAULT '',
  snapshot_json BLOB NOT NULL,
  health TEXT NOT NULL DEFAULT 'ok',
  missing_since INTEGER NOT NULL DEFAULT 0,
  seen_generation INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project_key, task_id),
  FOREIGN KEY (project_key) REFERENCES task_projects(project_key) ON DELETE CASCADE
);
CREATE TABLE task_event_sources (
  project_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  indexed_offset INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (project_key, task_id)
);
CREATE TABLE task_events (
  project_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  state TEXT NOT NULL,
  runtime_state TEXT NOT NULL DEFAULT '',
  event_json BLOB NOT NULL,
  PRIMARY KEY (project_key, task_id, sequence)
);
CREATE INDEX idx_task_project_page ON task_snapshots(project_key, updated_at DESC, task_id);
CREATE INDEX idx_task_state_page ON task_snapshots(state, updated_at DESC, project_key, task_id);
CREATE INDEX idx_task_session ON task_snapshots(session_id, updated_at DESC, task_id);
CREATE INDEX idx_task_events_page ON task_events(project_key, task_id, sequence);
CREATE INDEX idx_task_updated_page ON task_snapshots(updated_at DESC, project_key, task_id);
)sql";

}  // namespace

// Project keys are hashes of this result, so two spellings of a root share one key only if they
// normalize to the same string. A relative root is resolved against the current directory, which
// makes its key depend on where the process runs; if getcwd fails, the cleaned relative path is
// used as it is.
std::string internal::NormalizeRoot(std::string_view root) {
  std::string cleaned = CleanPath(TrimSpace(root));
  if (IsAbs(cleaned)) return cleaned;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return cleaned;
  return JoinPath(std::string(buf), cleaned);
}

namespace {

Project normalizeProject(std::string_view root, std::string_view label) {
  Project p;
  p.Root = internal::NormalizeRoot(root);
  p.Key = Sha256Hex(p.Root);
  p.Label = std::string(TrimSpace(label));
  return p;
}

// A zero time maps to 0, which the tables use for "not set". Fractions below a millisecond are
// dropped: 12 s and 345,678,900 ns give 12,345.
int64_t unixMillis(const Time& t) {
  if (t.IsZero()) return 0;
  return t.UnixSeconds() * 1000 + t.Nanosecond() / 1'000'000;
}

int64_t nowMillis() {
  return unixMillis(taskmonitor::Now());
}

// Must run inside the transaction that makes the change, so the new revision commits or rolls back
// together with the data it describes. Callers publish the returned number to revision_ only after
// the commit succeeds.
Result<int64_t> bump(projectiondb::Tx& tx) {
  TW_TRY(tx.Exec("UPDATE task_state SET revision = revision + 1 WHERE id = 1"));
  return tx.QueryInt("SELECT revision FROM task_state WHERE id = 1");
}

}  // namespace

std::vector<projectiondb::Migration> migrations() {
  return {projectiondb::Migration{1, [](const Context&, projectiondb::Tx& tx) { return tx.Exec(kSchema); }}};
}

// Returns an empty string when there is no cache directory, which Open turns into an in-memory
// database.
std::string DefaultPath() {
  const std::string dir(TrimSpace(config::CacheDir()));
  if (dir.empty()) return "";
  return JoinPath(dir, "task-catalog", "v1.sqlite");
}

std::string ProjectKey(std::string_view root) {
  return Sha256Hex(internal::NormalizeRoot(root));
}

// Creates the context used for all background work. closeNow cancels it, so database and store
// calls running on the worker or the scan threads can end early.
Catalog::Catalog()
    : store_(std::string(taskmonitor::kDefaultBaseDir)),
      queue_mu_("taskcatalog.Catalog.queue", LockRank::kTaskCatalogQueue),
      status_mu_("taskcatalog.Catalog.status", LockRank::kTaskCatalogStatus),
      reconcile_mu_("taskcatalog.Catalog.reconcile", LockRank::kTaskCatalogReconcile) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Blocks without a time limit until the closer thread has finished, because the worker and the
// scan threads use this object through a raw pointer.
Catalog::~Catalog() {
  closeNow();
  close_done_.Wait();
  if (closer_.joinable()) closer_.join();
}

Result<std::shared_ptr<Catalog>> Open(const Context& ctx, std::string path) {
  // Only a truly empty path selects the default location. A path of blanks skips this line and
  // then fails the trimmed test below, so it opens an in-memory database.
  if (path.empty()) path = DefaultPath();
  projectiondb::Options o;
  o.Name = "task-catalog";
  o.Migrations = migrations();
  o.MaxOpenConns = 4;
  if (TrimSpace(path).empty()) {
    o.Memory = true;
  } else {
    o.Path = path;
  }
  TW_ASSIGN_OR_RETURN(projectiondb::Handle h, projectiondb::Open(ctx, std::move(o)));
  std::shared_ptr<Catalog> c(new Catalog());
  c->db_ = h.db;
  c->status_.State = h.status.state;
  c->status_.Mode = h.status.mode;
  c->status_.Path = h.status.path;
  c->status_.LastError = h.status.last_error;
  // Continues from the stored revision, so the number does not start again at zero when an
  // existing database is reopened.
  if (Result<int64_t> rev = c->db_->QueryInt(ctx, "SELECT revision FROM task_state WHERE id = 1"); rev.ok()) {
    c->revision_.store(static_cast<uint64_t>(*rev));
  }
  // The counters are filled before the worker starts, so the first Status call already reflects
  // what the database holds. db_ also has to be set by now, since the worker uses it at once.
  c->refresh(ctx);
  c->start();
  return c;
}

void Catalog::start() {
  worker_ = std::jthread([this](std::stop_token stop) { worker(stop); });
}

// ---------------------------------------------------------------------------
// Projects.

Mutex& Catalog::projectLock(const std::string& key) {
  std::lock_guard lock(project_locks_mu_);
  std::unique_ptr<Mutex>& m = project_locks_[key];
  if (!m) m = std::make_unique<Mutex>("taskcatalog.Catalog.project", LockRank::kTaskCatalogProject);
  return *m;
}

// Upserts the project row and, the first time this process sees the key, schedules a scan on a
// separate thread. On conflict only the root and label change, so the state, generation and totals
// from earlier scans survive. A project left in the database by a previous run therefore still
// gets one scan in this one.
std::pair<Project, Error> Catalog::RegisterProject(const Context& ctx, std::string_view root, std::string_view label) {
  Project p = normalizeProject(root, label);
  Error err = db_->Exec(ctx,
                        "INSERT INTO task_projects(project_key, project_root, project_label, state) "
                        "VALUES (?, ?, ?, 'pending') ON CONFLICT(project_key) DO UPDATE SET "
                        "project_root = excluded.project_root, project_label = excluded.project_label",
                        {p.Key, p.Root, p.Label});
  bool before;
  {
    // The scope ends before scheduleReconcile is called, because that method locks reconcile_mu_
    // itself.
    std::lock_guard lock(reconcile_mu_);
    before = !registered_.insert(p.Key).second;
  }
  if (!err && !before) scheduleReconcile(p);
  return {p, err};
}

void Catalog::scheduleReconcile(const Project& p) {
  std::lock_guard lock(reconcile_mu_);
  // A key already in reconciling_ has a scheduled scan that has not finished, so a second one is
  // not started. After closing begins, no new scan thread may start.
  if (reconcile_done_ || reconciling_.count(p.Key)) return;
  reconciling_.insert(p.Key);
  // Started under the lock, so that Close, which sets reconcile_done_ under
  // it before waiting, always waits for this thread.
  reconciles_.Go([this, p] {
    (void)ReconcileProject(ctx_, p.Key, p.Root, p.Label);
    // Taken only after ReconcileProject has returned, so this mutex is not held during the scan
    // and other projects can still be registered.
    std::lock_guard done(reconcile_mu_);
    reconciling_.erase(p.Key);
  });
}

// An unknown key gives an empty optional, not an error. The key is the primary key, so the
// callback runs at most once.
Result<std::optional<Project>> Catalog::FindProject(const Context& ctx, std::string_view key) {
  std::optional<Project> found;
  TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
  TW_TRY(conn.Query("SELECT project_key, project_root, project_label FROM task_projects WHERE project_key = ?",
                    {std::string(key)}, [&](const projectiondb::Row& row) -> Error {
                      found = Project{row.Text(0), row.Text(1), row.Text(2)};
                      return Error();
                    }));
  return found;
}

Result<std::optional<Project>> Catalog::projectByRoot(const Context& ctx, std::string_view root) {
  return FindProject(ctx, ProjectKey(root));
}

// Full scan of one project. It raises scan_generation, stamps the tasks found in the store with
// the new number, and treats rows carrying another number as missing. If the project went from
// generation 4 to 5, a row still at 4 was not seen this time.
Error Catalog::ReconcileProject(const Context& ctx, std::string_view key, std::string_view root,
                                std::string_view label) {
  (void)key;  // recomputed from the root
  const Project p = normalizeProject(root, label);
  // Held for the whole scan. Without it, a single-task upsert could run between the stamping and
  // the missing check, and its row, stamped 0, would be marked missing.
  std::lock_guard lock(projectLock(p.Key));
  // Listing comes before any write, so a store that cannot be read leaves the rows as they were
  // instead of marking every task missing.
  TW_ASSIGN_OR_RETURN(std::vector<taskmonitor::TaskSnapshot> tasks, store_.ListTasks(ctx, p.Root));
  TW_ASSIGN_OR_RETURN(
      int64_t generation,
      db_->QueryInt(ctx,
                    "UPDATE task_projects SET scan_generation = scan_generation + 1, state = 'scanning', total = ? "
                    "WHERE project_key = ? RETURNING scan_generation",
                    {static_cast<int64_t>(tasks.size()), p.Key}));
  for (const taskmonitor::TaskSnapshot& s : tasks) (void)upsertSnapshot(ctx, p, s, generation);
  // One timestamp serves for marking, purging and completion. missing_since keeps the time of the
  // first miss, so repeated scans do not restart the grace period.
  const int64_t now = nowMillis();
  (void)db_->Exec(ctx,
                  "UPDATE task_snapshots SET health = 'missing', "
                  "missing_since = CASE WHEN missing_since = 0 THEN ? ELSE missing_since END "
                  "WHERE project_key = ? AND seen_generation <> ?",
                  {now, p.Key, generation});
  // A task first missed at 100,000 ms has a cutoff of 70,000 in that scan and stays. A scan at
  // 160,000 has a cutoff of 130,000 and deletes it, unless the task came back in between, which
  // resets missing_since to 0.
  const int64_t cutoff = now - kPurgeAfterMillis;
  // Shared subquery naming the tasks to purge. It reads task_snapshots, so both event tables must
  // be cleaned before the snapshot rows go; in the other order it would select nothing and the
  // event rows would be left behind.
  const std::string purged =
      "SELECT task_id FROM task_snapshots WHERE project_key = ? AND seen_generation <> ? AND missing_since > 0 "
      "AND missing_since <= ?";
  (void)db_->Exec(ctx, "DELETE FROM task_events WHERE project_key = ? AND task_id IN (" + purged + ")",
                  {p.Key, p.Key, generation, cutoff});
  (void)db_->Exec(ctx, "DELETE FROM task_event_sources WHERE project_key = ? AND task_id IN (" + purged + ")",
                  {p.Key, p.Key, generation, cutoff});
  (void)db_->Exec(ctx,
                  "DELETE FROM task_snapshots WHERE project_key = ? AND seen_generation <> ? AND missing_since > 0 "
                  "AND missing_since <= ?",
                  {p.Key, generation, cutoff});
  int64_t revision = 0;
  // The ready state and the new revision commit together, so a reader who sees the revision move
  // also finds the completed scan.
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    TW_TRY(tx.Exec("UPDATE task_projects SET state = 'ready', indexed = ?, completed_at = ? WHERE project_key = ?",
                   {static_cast<int64_t>(tasks.size()), now, p.Key}));
    TW_ASSIGN_OR_RETURN(revision, bump(tx));
    return Error();
  }));
  revision_.store(static_cast<uint64_t>(revision));
  refresh(ctx);
  return Error();
}

// Writes one snapshot and bumps the revision in the same transaction. Both callers hold the
// project lock. A conflict also sets health back to 'ok' and missing_since to 0, so a task that
// reappears during its grace period recovers fully.
Error Catalog::upsertSnapshot(const Context& ctx, const Project& p, const taskmonitor::TaskSnapshot& s,
                              int64_t generation) {
  const std::string json = taskmonitor::EncodeSnapshot(s);
  const std::string fingerprint = Sha256Hex(json);
  int64_t revision = 0;
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    TW_TRY(tx.Exec(
        "INSERT INTO task_snapshots(project_key, task_id, session_id, job_id, state, runtime_state, "
        "runtime_lease_until, version, created_at, updated_at, error_code, snapshot_fingerprint, snapshot_json, "
        "health, missing_since, seen_generation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'ok', 0, ?) "
        "ON CONFLICT(project_key, task_id) DO UPDATE SET session_id = excluded.session_id, "
        "job_id = excluded.job_id, state = excluded.state, runtime_state = excluded.runtime_state, "
        "runtime_lease_until = excluded.runtime_lease_until, version = excluded.version, "
        "created_at = excluded.created_at, updated_at = excluded.updated_at, error_code = excluded.error_code, "
        "snapshot_fingerprint = excluded.snapshot_fingerprint, snapshot_json = excluded.snapshot_json, "
        "health = 'ok', missing_since = 0, seen_generation = excluded.seen_generation",
        {p.Key, s.TaskID, s.SessionID, s.JobID, s.State, s.Runtime, unixMillis(s.RuntimeLeaseUntil),
         static_cast<int64_t>(s.Version), unixMillis(s.CreatedAt), unixMillis(s.UpdatedAt), s.ErrorCode, fingerprint,
         json, generation}));
    TW_ASSIGN_OR_RETURN(revision, bump(tx));
    return Error();
  }));
  revision_.store(static_cast<uint64_t>(revision));
  refresh(ctx);
  return Error();
}

// Handles one snapshot notification from the worker. An unknown root is registered first, labelled
// with its last path component, because task_snapshots refers to the project row.
Error Catalog::indexSnapshot(const Context& ctx, const std::string& root, const std::string& task_id,
                             int64_t generation) {
  TW_ASSIGN_OR_RETURN(std::optional<Project> found, projectByRoot(ctx, root));
  Project p;
  if (found) {
    p = *found;
  } else {
    auto [registered, err] = RegisterProject(ctx, root, Base(CleanPath(root)));
    TW_TRY(err);
    p = registered;
  }
  // Taken after registration, whose scheduled scan needs the same lock on its own thread; the two
  // then simply take turns.
  std::lock_guard lock(projectLock(p.Key));
  TW_ASSIGN_OR_RETURN(std::optional<taskmonitor::TaskSnapshot> s, store_.GetTask(ctx, p.Root, task_id));
  // A task no longer in the store is left alone here. The next scan marks it missing and starts
  // its grace period.
  if (!s) return Error();
  // The worker passes generation 0. Scans count from 1, so 0 matches no scan, and the next one
  // either stamps the row with its own number or marks it missing.
  return upsertSnapshot(ctx, p, *s, generation);
}

// Brings the indexed events of one task up to date with its events file, reading only the new tail
// when the file has just grown. Unlike indexSnapshot it does not register an unknown project, and
// it does not bump the revision.
Error Catalog::indexEvents(const Context& ctx, const std::string& root, const std::string& task_id) {
  if (task_id.empty() || Base(task_id) != task_id || task_id.find('/') != std::string::npos ||
      task_id.find('\\') != std::string::npos) {
    return Error::New("invalid task id");
  }
  TW_ASSIGN_OR_RETURN(std::optional<Project> found, projectByRoot(ctx, root));
  if (!found) return Error();
  const Project p = *found;
  std::lock_guard lock(projectLock(p.Key));
  const std::string path = JoinPath(p.Root, ".tarnwick", "tasks", task_id, "events.jsonl");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // No events file is a normal case, and rows indexed earlier are kept.
    if (errno == ENOENT) return Error();
    return ErrnoError("stat", path, errno);
  }
  const int64_t size = st.st_size;
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Size and modification time in nanoseconds, such as "500:1700000000000000000". It detects a
  // rewrite without reading the file's contents.
  const std::string fingerprint = Sprintf("%d:%d", size, mtime_ns);

  bool have_row = false;
  std::string stored_path, stored_fingerprint;
  int64_t stored_size = 0, stored_offset = 0;
  {
    // The connection lives only in this block, so it is not held while the file is read and the
    // transaction below runs.
    TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
    TW_TRY(
        conn.Query("SELECT path, size, indexed_offset, fingerprint FROM task_event_sources "
                   "WHERE project_key = ? AND task_id = ?",
                   {p.Key, task_id}, [&](const projectiondb::Row& row) -> Error {
                     have_row = true;
                     stored_path = row.Text(0);
                     stored_size = row.Int(1);
                     stored_offset = row.Int(2);
                     stored_fingerprint = row.Text(3);
                     return Error();
                   }));
  }
  // Start again from offset 0 when nothing is stored, the path differs, the file shrank, or it was
  // touched at the same size. With a stored size of 500, a file of 300 resets, one of 500 with a
  // new mtime resets, and one of 800 counts as appended to and is read from stored_offset.
  const bool reset = !have_row || stored_path != path || size < stored_size ||
                     (size == stored_size && fingerprint != stored_fingerprint);
  if (!reset && size == stored_size && fingerprint == stored_fingerprint) return Error();
  auto [tail, err] = store_.ReadEventTail(ctx, p.Root, task_id, reset ? 0 : stored_offset);
  TW_TRY(err);
  // Event rows and the new offset commit together. If the transaction fails, the old offset stays
  // and the next call reads the same tail again; INSERT OR REPLACE on the sequence number makes
  // such a repeat harmless.
  return db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    if (reset || tail.Reset) {
      TW_TRY(tx.Exec("DELETE FROM task_events WHERE project_key = ? AND task_id = ?", {p.Key, task_id}));
    }
    for (const taskmonitor::TaskEvent& e : tail.Items) {
      TW_TRY(
          tx.Exec("INSERT OR REPLACE INTO task_events(project_key, task_id, sequence, timestamp, event_type, "
                  "state, runtime_state, event_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {p.Key, task_id, e.Sequence, unixMillis(e.Timestamp), e.EventType, e.State, e.Runtime,
                   taskmonitor::EncodeEvent(e)}));
    }
    // The size stored is the one measured before the read. If the file grew meanwhile, the next
    // call sees a larger size and continues from NextOffset.
    return tx.Exec(
        "INSERT INTO task_event_sources(project_key, task_id, path, size, indexed_offset, fingerprint, state, "
        "error) VALUES (?, ?, ?, ?, ?, ?, 'ready', '') ON CONFLICT(project_key, task_id) DO UPDATE SET "
        "path = excluded.path, size = excluded.size, indexed_offset = excluded.indexed_offset, "
        "fingerprint = excluded.fingerprint, state = 'ready', error = ''",
        {p.Key, task_id, path, size, tail.NextOffset, fingerprint});
  });
}

// Recomputes the counters from the tables; a query that fails counts as 0. The queries run before
// status_mu_ is taken, so Status callers do not wait for the database. Pending covers every
// project not yet 'ready', including one being scanned.
void Catalog::refresh(const Context& ctx) {
  auto count = [&](const char* sql) {
    Result<int64_t> n = db_->QueryInt(ctx, sql);
    return n.ok() ? *n : 0;
  };
  const int64_t indexed = count("SELECT COUNT(*) FROM task_snapshots WHERE health = 'ok'");
  const int64_t total = count("SELECT COALESCE(SUM(total), 0) FROM task_projects");
  const int64_t pending = count("SELECT COUNT(*) FROM task_projects WHERE state <> 'ready'");
  const int64_t failed = count("SELECT COUNT(*) FROM task_snapshots WHERE health = 'corrupt'");
  std::unique_lock lock(status_mu_);
  status_.Revision = revision_.load();
  status_.Indexed = indexed;
  status_.Total = total;
  status_.Pending = pending;
  status_.Failed = failed;
}

taskcatalog::Status Catalog::Status() const {
  std::shared_lock lock(status_mu_);
  return status_;
}

// ---------------------------------------------------------------------------
// Notifications and the worker.

void Catalog::SnapshotChanged(const std::string& project_root, const std::string& task_id) {
  enqueue(project_root, task_id, false);
}

void Catalog::EventsChanged(const std::string& project_root, const std::string& task_id) {
  enqueue(project_root, task_id, true);
}

// Never waits for room. When the queue is full, the single request is replaced by a mark on its
// root, so a burst of overflows in one project costs one scan. After closing has begun,
// notifications are dropped.
void Catalog::enqueue(const std::string& root, const std::string& task_id, bool events) {
  if (closing_.load()) return;
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(request{root, task_id, events, nullptr});
    } else {
      dirty_.insert(root);
      // The wait predicate looks at the queue and this flag but not at dirty_, so the flag is what
      // wakes the worker for a dirty project.
      wake_ = true;
    }
  }
  queue_cv_.notify_all();
}

std::optional<std::string> Catalog::takeDirtyProject() {
  std::lock_guard lock(queue_mu_);
  if (dirty_.empty()) return std::nullopt;
  std::string root = *dirty_.begin();
  dirty_.erase(dirty_.begin());
  return root;
}

// Collects the roots first and takes queue_mu_ afterwards, so notifiers are not blocked during the
// query. It needs no wake-up, because the worker calls it and checks dirty_ on its next pass.
void Catalog::markRegisteredProjectsDirty() {
  std::vector<std::string> roots;
  Result<projectiondb::Conn> conn = db_->Acquire(ctx_);
  if (!conn.ok()) return;
  Error err = conn->Query("SELECT project_root FROM task_projects", {}, [&](const projectiondb::Row& row) -> Error {
    roots.push_back(row.Text(0));
    return Error();
  });
  if (err) return;
  std::lock_guard lock(queue_mu_);
  for (std::string& r : roots) dirty_.insert(std::move(r));
}

void Catalog::worker(std::stop_token stop) {
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  while (!stop.stop_requested()) {
    // Dirty projects are drained one per pass, ahead of the queue. A root with no project row is
    // registered instead, which schedules its first scan on another thread.
    if (std::optional<std::string> root = takeDirtyProject()) {
      Result<std::optional<Project>> p = projectByRoot(ctx_, *root);
      if (p.ok()) {
        if (*p) {
          (void)ReconcileProject(ctx_, (*p)->Key, (*p)->Root, (*p)->Label);
        } else {
          (void)RegisterProject(ctx_, *root, Base(CleanPath(*root)));
        }
      }
      continue;
    }
    request req;
    bool have = false;
    bool tick = false;
    {
      std::unique_lock lock(queue_mu_);
      // Returns false only if the deadline passes with the queue empty and wake_ unset. Queued
      // work therefore goes first, and an overdue tick runs once the queue is empty.
      const bool woke = queue_cv_.wait_until(lock, stop, next_tick, [&] { return !queue_.empty() || wake_; });
      if (stop.stop_requested()) break;
      if (!woke) {
        tick = true;
      } else if (!queue_.empty()) {
        req = std::move(queue_.front());
        queue_.pop_front();
        have = true;
      } else {
        // Reached when only the flag caused the wake-up. Clearing it keeps the loop from spinning,
        // and the next pass looks at dirty_.
        wake_ = false;
      }
    }
    queue_cv_.notify_all();  // room in the queue for a waiting Flush
    if (tick) {
      next_tick = std::chrono::steady_clock::now() + kTick;
      markRegisteredProjectsDirty();
      continue;
    }
    if (!have) continue;
    if (req.flush) {
      req.flush->Notify();
    } else if (req.events) {
      (void)indexEvents(ctx_, req.projectRoot, req.taskID);
    } else {
      (void)indexSnapshot(ctx_, req.projectRoot, req.taskID, 0);
    }
  }
}

// Queues a marker and waits for the worker to reach it. The queue is first in, first out, so
// requests queued earlier have been processed by then. Scans running on their own threads are not
// waited for.
Error Catalog::Flush(const Context& ctx) {
  auto done = std::make_shared<Notification>();
  {
    std::unique_lock lock(queue_mu_);
    for (;;) {
      if (Error err = ctx.Err()) return err;
      if (queue_.size() < kQueueCapacity) break;
      // Releases the lock while waiting. The 50 ms limit makes the loop look at the context again
      // even if no notification arrives.
      queue_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    queue_.push_back(request{"", "", false, done});
  }
  queue_cv_.notify_all();
  return done->Wait(ctx);
}

// ---------------------------------------------------------------------------
// Closing.

void Catalog::closeNow() {
  std::call_once(close_once_, [this] {
    closing_.store(true);
    cancel_();
    {
      // From here scheduleReconcile refuses new scans, so the Wait in the closer thread covers a
      // set that can no longer grow.
      std::lock_guard lock(reconcile_mu_);
      reconcile_done_ = true;
    }
    worker_.request_stop();
    // The order matters: the worker may itself register projects and start scans, so it is joined
    // first, and the database is closed only after the last scan that uses it has ended.
    closer_ = std::jthread([this] {
      if (worker_.joinable()) worker_.join();
      reconciles_.Wait();
      close_err_ = db_ && owns_db_ ? db_->Close() : Error();
      close_done_.Notify();
    });
  });
}

Error Catalog::Close(const Context& ctx) {
  closeNow();
  // A context that ends first stops only this wait. Shutdown goes on in the closer thread, and a
  // later call can still collect the result. close_err_ is read only after the notification, which
  // follows its assignment.
  if (Error err = close_done_.Wait(ctx)) return err;
  return close_err_;
}

}  // namespace tw::taskcatalog
