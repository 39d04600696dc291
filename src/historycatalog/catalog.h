#pragma once

// The history search catalog: a disposable SQLite full-text index over the
// saved conversations of the session stores of this machine (user text,
// assistant text, tool inputs, tool outputs and tool errors), ranked by
// BM25. Nothing in it is authoritative: every row is rebuilt from the
// session stores, and the file is wiped when its tokenizer version changes
// or it grows far past its size cap.
//
// A catalog knows a set of roots: the directory of one session store with
// the store's read handle. One worker thread per catalog keeps the index in
// step with them: it reconciles whole roots (at registration, on a timer and
// when flushed) and indexes single sessions that searchers enqueue when they
// see the catalog behind. Registration and enqueueing never wait: a full
// queue turns into a reconcile of the session's root.
//
// A hit carries the content digest of the session as indexed; callers show
// it only while ReadCurrent gives the same digest now.
//
// Threads: every operation may be called from any thread. indexMu
// serialises every write of the index (a reconcile, one session, a purge,
// the size governor); searches take no catalog lock. OnRevision runs on the
// publishing thread while it holds indexMu: an observer must not call back
// into operations of this catalog that write the index (ReconcileRoot,
// Purge) or wait for the worker (Flush, Close).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "session/layout.h"
#include "session/runtime.h"

namespace tw::projectiondb {
class DB;
class Conn;
}  // namespace tw::projectiondb
namespace tw::session {
class Query;
}  // namespace tw::session
namespace tw::provider {
struct Message;
}  // namespace tw::provider

namespace tw::historycatalog {

// CacheDir()/history-search/v1.sqlite; empty without a cache directory.
std::string DefaultPath();

// The catalog's published state (also the desktop's wire record).
struct Status {
  std::string State;  // "ready", or "degraded" after a fall back to memory
  std::string Mode;   // "disk" or "memory"
  std::string Path;   // omitted when empty; empty in memory
  uint64_t Revision = 0;
  int64_t Indexed = 0;          // sources with health "ok"
  int64_t Total = 0;            // sessions found by the last scans of all roots, or indexed since
  int64_t Pending = 0;          // roots not "ready"
  int64_t Failed = 0;           // sources with health "corrupt"
  std::string LastError;        // omitted when empty
  std::string QuarantinedPath;  // omitted when empty
};
TW_JSON_RECORD(Status, TW_JSON_FIELD(State, "state"), TW_JSON_FIELD(Mode, "mode"),
               TW_JSON_FIELD(Path, "path", json::OmitEmpty), TW_JSON_FIELD(Revision, "revision"),
               TW_JSON_FIELD(Indexed, "indexed"), TW_JSON_FIELD(Total, "total"), TW_JSON_FIELD(Pending, "pending"),
               TW_JSON_FIELD(Failed, "failed"), TW_JSON_FIELD(LastError, "lastError", json::OmitEmpty),
               TW_JSON_FIELD(QuarantinedPath, "quarantinedPath", json::OmitEmpty));

// Called after every published revision with the status, the root paths
// concerned (possibly none) and the reason: "reconcile", "source-indexed",
// "purge", "evict" or "rebuild-oversize".
using RevisionFunc = std::function<void(const Status&, const std::vector<std::string>&, const std::string&)>;

struct Options {
  std::string Path;  // empty: DefaultPath(); blank after that: in memory
  bool InMemory = false;
  int QueueCapacity = 0;          // queued single sessions; 0 or less: 1024
  Duration MissingGrace{0};       // 0 or less: 30 s
  Duration ReconcileInterval{0};  // 0 or less: 5 min
  int64_t MaxBytes = 0;           // database plus -wal; 0 or less: history_search.max_mb MiB, else 256 MiB
  Clock* Now = nullptr;           // null: the real clock
  RevisionFunc OnRevision;
};

// One session store the catalog indexes. Valid when Query is set, Path is
// not blank and the query's file store root, cleaned, equals the cleaned
// Path. Scope is "global" or "project" (anything else counts as "global",
// whose WorkspaceRoot is then empty).
struct Root {
  std::shared_ptr<session::Query> Query;
  std::string Path;
  std::string Source;  // a label stored with every source
  std::string Scope;
  std::string WorkspaceRoot;
};

// A search: Query is the text; the other fields restrict it.
struct SearchCursor {
  double Rank = 0;
  std::string SessionPath;
  int MessageIndex = 0;
  int PartIndex = 0;
  int64_t RowID = 0;
};

struct SearchRequest {
  std::string Query;
  std::string Scope;  // "project": project roots of WorkspaceRoot; else no restriction
  std::string WorkspaceRoot;
  std::string SessionPath;                        // one session when not blank
  std::optional<std::vector<std::string>> Paths;  // these sessions only (empty: none)
  std::vector<std::string> Kinds;
  std::string ToolName;
  int Limit = 0;  // 0 or less: 50; at most 200
  std::vector<std::string> Roots;
  std::optional<SearchCursor> After;
};

struct Candidate {
  int64_t RowID = 0;
  std::string SessionPath;
  std::string Root;
  std::string Source;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string ContentDigest;
  int MessageIndex = 0;
  int PartIndex = 0;
  std::string Role;
  std::string Kind;
  std::string ToolName;
  double Rank = 0;   // BM25 of the full-text engine: lower is better
  double Score = 0;  // higher is better
  std::string SessionTitle;
  std::string TopicTitle;
  int64_t LastActivityAt = 0;
};

struct SearchResult {
  std::vector<Candidate> Items;
  uint64_t Revision = 0;
  bool Partial = false;  // some root was still pending before the search
};

// A session as it is now: its listing record (EventSequence the
// snapshot's), its visible messages and its content digest.
using Messages = std::vector<std::shared_ptr<const provider::Message>>;
struct Current {
  session::SessionInfo Info;
  historycatalog::Messages Messages;
  std::string Digest;
};

// The one reading of a session's current state, for indexing and for
// checking a hit: Stat, then Snapshot, then the digest (64 hex digits of
// the SHA-256 of {"Sequence":<event sequence>,"Messages":[...]}, each
// message in its stored JSON form). Errors of the store pass through.
Result<Current> ReadCurrent(const Context& ctx, session::Query& query, const session::SessionRef& ref);

// The content digest of a sequence and messages (what ReadCurrent gives).
std::string ContentDigest(uint64_t sequence, const Messages& messages);

class Catalog;
using CatalogPtr = std::shared_ptr<Catalog>;

// Opens the database (the projection opener: quarantine of a damaged file,
// fall back to memory), empties it when its tokenizer version is not the
// current one, and starts the worker. Errors of the opener pass through.
Result<CatalogPtr> Open(const Context& ctx, Options opts);

// Builds a complete catalog from the roots into a fresh file and installs it
// in place of the old one (the live catalog on that file must be closed).
// In memory, the status is what the roots produced. On failure the old file
// stays; the status is empty except after a reconcile error in memory.
std::pair<Status, Error> Rebuild(const Context& ctx, const std::vector<Root>& roots, Options opts);

class Catalog : public std::enable_shared_from_this<Catalog> {
 public:
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // --- lifecycle (catalog.cpp). Status and Close accept a null catalog.
  // A copy of the published status; never touches the database. Null:
  // "degraded", "memory", "history catalog unavailable".
  static historycatalog::Status StatusOf(const Catalog* c);
  historycatalog::Status Status() const { return StatusOf(this); }
  // Removes one source with its documents and full-text rows.
  Error Purge(const Context& ctx, std::string_view session_dir);
  // Stops the worker and closes the database. Every call waits for that or
  // for its own ctx (the closing goes on), and returns the same result.
  static Error CloseCatalog(const Context& ctx, Catalog* c);
  Error Close(const Context& ctx) { return CloseCatalog(ctx, this); }

  // --- the worker (worker.cpp). The static forms accept a null catalog.
  // Adds or replaces the root and asks the worker to reconcile it; true
  // when the request was queued (false: invalid, or marked for later).
  bool RegisterRoot(const Root& root);
  static bool RegisterRootOf(Catalog* c, const Root& root) { return c && c->RegisterRoot(root); }
  // Reconciles the root on the caller's thread (not registered).
  Error ReconcileRoot(const Context& ctx, Root root);
  // Queues one session directly inside the root's directory; true when
  // queued or already queued. A full queue marks the root for a reconcile.
  bool EnqueuePath(std::string_view session_dir, const Root& root);
  // Queues a session the catalog holds, under its registered root.
  bool EnqueueExisting(const Context& ctx, std::string_view session_dir);
  // Waits until the worker has drained everything queued or dirty.
  Error Flush(const Context& ctx);
  static Error FlushOf(const Context& ctx, Catalog* c) { return c ? c->Flush(ctx) : Error(); }

  // --- queries (search.cpp); no catalog lock.
  Result<SearchResult> Search(const Context& ctx, const SearchRequest& req);
  // Every candidate of the request (no page limit, from the top) inside one
  // read transaction. The visitor must not call operations of this catalog
  // (an in-memory catalog has one connection, which the capture holds).
  Error CaptureSearch(const Context& ctx, const std::function<Error(const Candidate&)>& visit, SearchRequest req);
  // True when every session is indexed at its current event sequence; the
  // ones that are not are queued under their registered roots.
  Result<bool> CoversCurrent(const Context& ctx, const std::vector<session::SessionInfo>& sessions);

  // For tests and the governor.
  const Options& options() const { return opts_; }

 private:
  friend Result<CatalogPtr> Open(const Context& ctx, Options opts);
  friend std::pair<historycatalog::Status, Error> Rebuild(const Context& ctx, const std::vector<Root>& roots,
                                                          Options opts);
  friend struct CatalogTestAccess;
  Catalog();

  // What a scan's listing found of one session: its reference and its
  // listing record.
  struct listedSession {
    session::SessionRef ref;
    session::SessionInfo info;
  };
  using RefMap = std::map<std::string, listedSession>;

  // catalog.cpp
  Result<uint64_t> bump(projectiondb::Conn& tx);
  void publish(uint64_t revision, const std::vector<std::string>& roots, const std::string& reason);
  void setError(const Error& err);
  void refreshStatus(const Context& ctx);
  Error purge(const Context& ctx, const std::string& session_dir);
  void startWorker();

  // index.cpp (indexMu held)
  Error indexCurrentSession(const Context& ctx, const std::string& session_dir, int64_t generation, const Root& root,
                            const RefMap* current_refs);
  struct sourceRecord {
    const Root* root = nullptr;
    std::string meta_fingerprint;
    const historycatalog::Messages* messages = nullptr;
    std::string title;
    std::string preview;
    int64_t created_at = 0;
    int64_t updated_at = 0;
  };
  Error replaceSource(const Context& ctx, const std::string& session_dir, int64_t generation, uint64_t content_revision,
                      const std::string& content_digest, const sourceRecord& rec);
  // The stored row of a session as an index step compares it.
  struct indexedRow {
    bool found = false;
    uint64_t content_revision = 0;
    std::string content_digest;
    std::string meta_fingerprint;
    std::string health;
  };
  Result<indexedRow> readIndexedRow(const Context& ctx, const std::string& session_dir);
  // The update of a session found unchanged (no revision, no publication).
  Error confirmUnchanged(const Context& ctx, const std::string& session_dir, int64_t generation);

  // worker.cpp
  void worker(std::stop_token stop);
  void armTimer();
  void markRootDirty(const std::string& root_path);
  void markAllRootsDirty();
  std::optional<Root> takeDirtyRoot();
  void indexQueuedSession(const Context& ctx, const std::string& session_dir, const Root& root);
  void drainPending(const Context& ctx);
  Error reconcileRoot(const Context& ctx, const Root& root);
  Result<std::vector<std::string>> currentPaths(const Context& ctx, const Root& root, RefMap& refs);
  using ListFunc = std::function<Result<session::SessionPage>(const std::string& cursor)>;
  Result<std::vector<std::string>> currentPathsFrom(const Root& root, const ListFunc& list, RefMap& refs);
  Error reconcilePaths(const Context& ctx, const Root& root, const std::vector<std::string>& paths, const RefMap& refs);

  // govern.cpp (indexMu held by the callers of the *Locked forms)
  void governSize(const Context& ctx);
  void wipeForRebuild(const Context& ctx);
  void wipeForRebuildLocked(const Context& ctx);
  void evictToTarget(const Context& ctx, int64_t measured);
  Result<int> evictOldestBatch(const Context& ctx, int64_t measured, int64_t to_free);
  void reclaimDiskSpace(const Context& ctx);

  Clock& clock() const { return *opts_.Now; }
  int64_t nowMillis() const { return UnixMillis(clock().Now()); }

  Mutex indexMu_;
  std::shared_ptr<projectiondb::DB> db_;
  Options opts_;
  bool in_memory_ = false;
  bool owns_db_ = true;  // false for a rebuild's populate catalog and a failed open
  std::atomic<uint64_t> revision_{0};
  std::atomic<uint64_t> full_reads_{0};  // sessions an index step read whole (tests)
  mutable RWMutex statusMu_;
  historycatalog::Status status_;  // guarded by statusMu_
  Context ctx_;
  std::function<void()> cancel_;

  // The worker's inbox and the root maps, all guarded by mu_; cv_ wakes the
  // worker (and a Flush waiting for the flush slot).
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;            // session directories; at most QueueCapacity
  std::deque<std::string> rootQ_;            // root paths; at most 64
  std::shared_ptr<Notification> flushSlot_;  // capacity 1
  bool tick_ = false;
  std::shared_ptr<TimerHandle> timer_;
  std::map<std::string, Root> paths_;  // queued session -> its root
  std::map<std::string, Root> roots_;  // registered roots by path
  std::set<std::string> dirtyRoots_;

  WaitGroup wg_;  // the worker and an oversize wipe
  std::jthread worker_;
  std::jthread wipe_;
  std::once_flag closeOnce_;
  Notification closeDone_;
  Error closeErr_;  // set before closeDone_ is notified
  std::jthread closer_;
};

namespace internal {
// One searchable piece of a conversation.
struct indexedDocument {
  int message = 0;
  int part = 0;
  std::string role;
  std::string kind;
  std::string tool;
  std::string terms;  // index terms joined by single spaces
  int count = 0;
};
std::vector<indexedDocument> documents(const Messages& messages);
// Texts over 8192 bytes: a head of at most 6144 bytes, "\n…[truncated]…\n"
// and a tail of at most 2048 bytes, never cutting a character.
std::string truncateToolText(std::string_view text);
// The fingerprint of a listing record (64 hex digits).
std::string metaFingerprint(const session::SessionInfo& info);
// Whether path lies within root (both trimmed, cleaned, made absolute).
bool catalogPathWithin(std::string_view path, std::string_view root);
// The SQL text and arguments of a search (exposed for tests).
struct builtQuery {
  std::string sql;
  size_t args = 0;
};
Result<builtQuery> historySearchQueryShape(bool unlimited, const SearchRequest& req);
// The database file plus its -wal file; 0 for what cannot be examined.
int64_t historyDBFileSize(const std::string& path);
}  // namespace internal

}  // namespace tw::historycatalog
