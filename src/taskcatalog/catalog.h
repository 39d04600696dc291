#pragma once

// The task catalog: a disposable SQLite index over the task files of every
// registered project (each task's "snapshot.json" and "events.jsonl" under
// ".tarnwick/tasks"), so that task lists across projects page with filters
// and a stable cursor, and a task's events page by sequence, without reading
// every project's files on each request. The files stay authoritative: the
// database may be deleted or rebuilt at any time and is refilled by
// reconciling projects against their files; nothing is written back.
//
// One Catalog owns a database handle, one worker thread fed by a queue of
// change notifications (SnapshotChanged / EventsChanged never block: at most
// 1024 wait, after that the project is marked for a full reconcile), at most
// one reconcile thread per project, and its status. Every registered
// project is reconciled again each minute. Times in the database are Unix
// milliseconds.
//
// The process-wide catalog (Shared), the observed stores that feed it and
// the rebuild of the database file are at the end of this file.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "taskmonitor/model.h"
#include "taskmonitor/store.h"

namespace tw::projectiondb {
class DB;
}

namespace tw::taskcatalog {

// CacheDir()/task-catalog/v1.sqlite; empty when there is no cache directory.
std::string DefaultPath();
// SHA-256 (64 hex digits) of the trimmed, cleaned, absolute root.
std::string ProjectKey(std::string_view root);

struct Project {
  std::string Key;
  std::string Root;
  std::string Label;
  friend bool operator==(const Project&, const Project&) = default;
};

struct Status {
  std::string State;  // "ready" or "degraded"
  std::string Mode;   // "disk" or "memory"
  std::string Path;   // omitted when empty
  uint64_t Revision = 0;
  int64_t Indexed = 0;
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t Failed = 0;
  std::string LastError;  // omitted when empty
};
TW_JSON_RECORD(Status, TW_JSON_FIELD(State, "state"), TW_JSON_FIELD(Mode, "mode"),
               TW_JSON_FIELD(Path, "path", json::OmitEmpty), TW_JSON_FIELD(Revision, "revision"),
               TW_JSON_FIELD(Indexed, "indexed"), TW_JSON_FIELD(Total, "total"), TW_JSON_FIELD(Pending, "pending"),
               TW_JSON_FIELD(Failed, "failed"), TW_JSON_FIELD(LastError, "lastError", json::OmitEmpty));

// One task of a list page.
struct Item {
  std::string ProjectKey;
  std::string ProjectLabel;
  taskmonitor::TaskSnapshot Task;
};

// A page of one task's events.
struct EventPage {
  std::vector<taskmonitor::TaskEvent> Items;
  int64_t NextSequence = 0;
  bool Partial = false;
};

// A page of the task list.
struct Page {
  std::vector<Item> Items;
  std::string NextCursor;  // empty on the last page
  uint64_t Revision = 0;
  bool Partial = false;      // some project is not "ready" yet
  bool StaleCursor = false;  // the cursor is of another revision: start again
  taskcatalog::Status Status;
};
// The JSON forms handed to the desktop ("items", "nextCursor", ...).
std::string EncodePage(const Page& p);
std::string EncodeEventPage(const EventPage& p);

// The list cursor: revision, Unix ms of the last item's update, its project
// key and task id, as JSON {"r","u","p","t"} in URL-safe base64 without
// padding.
struct Cursor {
  uint64_t Revision = 0;
  int64_t Updated = 0;
  std::string Project;
  std::string Task;
};
std::string encodeCursor(const Cursor& c);
// nullopt for a blank text; "invalid task cursor[: ...]" when malformed.
Result<std::optional<Cursor>> decodeCursor(std::string_view text);

class Catalog;

// Opens (path empty: DefaultPath(); blank after that: memory) and starts
// the worker. Damaged or newer files are handled by the projection database
// (quarantine, memory fallback, "degraded").
Result<std::shared_ptr<Catalog>> Open(const Context& ctx, std::string path);

class Catalog : public taskmonitor::ProjectionSink, public std::enable_shared_from_this<Catalog> {
 public:
  ~Catalog() override;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Records the project (normalised; a given key is recomputed) and, the
  // first time this instance registers it, schedules its reconcile.
  std::pair<Project, Error> RegisterProject(const Context& ctx, std::string_view root, std::string_view label);
  // Brings the project's snapshot rows in line with its task files.
  Error ReconcileProject(const Context& ctx, std::string_view key, std::string_view root, std::string_view label);

  // ProjectionSink: queue the change; never block.
  void SnapshotChanged(const std::string& project_root, const std::string& task_id) override;
  void EventsChanged(const std::string& project_root, const std::string& task_id) override;

  // Waits until everything queued before it has been handled.
  Error Flush(const Context& ctx);
  // The registered project of that key (nullopt when none).
  Result<std::optional<Project>> FindProject(const Context& ctx, std::string_view key);
  taskcatalog::Status Status() const;
  // Stops the worker and the reconciles and closes the database; every call
  // waits for that or for its own ctx, and returns the first outcome.
  Error Close(const Context& ctx);

  // Tasks of the given projects (all when empty), newest change first.
  std::pair<Page, Error> ListPage(const Context& ctx, const std::vector<std::string>& project_keys,
                                  std::string_view session_id, const std::vector<std::string>& states,
                                  std::string_view search, std::string_view cursor, int limit);
  // A task's events after sequence `after`, its event index caught up first.
  std::pair<EventPage, Error> ListEventPage(const Context& ctx, std::string_view project_key, std::string_view task_id,
                                            int64_t after, int limit);

 private:
  friend Result<std::shared_ptr<Catalog>> Open(const Context& ctx, std::string path);
  friend class RebuildAccess;
  Catalog();

  struct request {
    std::string projectRoot;
    std::string taskID;
    bool events = false;
    std::shared_ptr<Notification> flush;
  };

  void start();
  void enqueue(const std::string& root, const std::string& task_id, bool events);
  void worker(std::stop_token stop);
  std::optional<std::string> takeDirtyProject();
  void markRegisteredProjectsDirty();
  void scheduleReconcile(const Project& p);
  Mutex& projectLock(const std::string& key);
  Result<std::optional<Project>> projectByRoot(const Context& ctx, std::string_view root);
  Error indexSnapshot(const Context& ctx, const std::string& root, const std::string& task_id, int64_t generation);
  Error upsertSnapshot(const Context& ctx, const Project& p, const taskmonitor::TaskSnapshot& s, int64_t generation);
  Error indexEvents(const Context& ctx, const std::string& root, const std::string& task_id);
  void refresh(const Context& ctx);
  void closeNow();

  std::shared_ptr<projectiondb::DB> db_;
  bool owns_db_ = true;  // false for a rebuild's catalog: the rebuild closes it
  taskmonitor::FileStore store_;
  Context ctx_;
  std::function<void()> cancel_;

  Mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<request> queue_;    // guarded by queue_mu_; at most kQueueCapacity
  std::set<std::string> dirty_;  // guarded by queue_mu_: roots awaiting a reconcile
  bool wake_ = false;            // guarded by queue_mu_
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> revision_{0};

  mutable RWMutex status_mu_;
  taskcatalog::Status status_;  // guarded by status_mu_

  std::mutex project_locks_mu_;
  std::map<std::string, std::unique_ptr<Mutex>> project_locks_;  // guarded by project_locks_mu_

  Mutex reconcile_mu_;
  std::set<std::string> reconciling_;  // guarded by reconcile_mu_
  std::set<std::string> registered_;   // guarded by reconcile_mu_
  bool reconcile_done_ = false;        // guarded by reconcile_mu_
  WaitGroup reconciles_;

  std::jthread worker_;
  std::once_flag close_once_;
  Notification close_done_;
  Error close_err_;  // set before close_done_ is notified
  std::jthread closer_;
};

// ---------------------------------------------------------------------------
// The process-wide catalog.

// The current catalog, or null while none is open (opening starts in the
// background when needed; this never waits for it).
std::shared_ptr<Catalog> Shared();
// A task store whose writes tell the shared catalog.
std::shared_ptr<taskmonitor::WriteStore> ObservedStore();
// Registers the project with the shared catalog, or remembers it for the
// next one to open; returns its key.
std::string RegisterSharedProject(std::string_view root, std::string_view label);
// Closes the current catalog, rebuilds the default database file for the
// projects and opens a new one.
Error RebuildSharedCatalog(const Context& ctx, const std::vector<Project>& projects);
// Flushes and closes the current catalog.
Error ShutdownShared(const Context& ctx);
// Builds a fresh database file at path (empty: DefaultPath(); blank: in
// memory, kept nowhere) from the projects' task files and swaps it in.
std::pair<taskcatalog::Status, Error> Rebuild(const Context& ctx, std::string path,
                                              const std::vector<Project>& projects);

namespace internal {
// The root as the catalog keeps it: trimmed, cleaned, absolute.
std::string NormalizeRoot(std::string_view root);
using OpenFunc = std::function<Result<std::shared_ptr<Catalog>>(const Context&, std::string)>;
using RebuildFunc =
    std::function<std::pair<taskcatalog::Status, Error>(const Context&, std::string, const std::vector<Project>&)>;
// Tests: shuts the shared catalog down, forgets everything and replaces the
// open and rebuild operations (empty: the real ones).
void ResetShared(OpenFunc open = {}, RebuildFunc rebuild = {});
}  // namespace internal

}  // namespace tw::taskcatalog
