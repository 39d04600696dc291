#pragma once

// The usage catalog: a disposable SQLite index over the daily usage files of
// one stats directory ("<day>.jsonl", one JSON record per line). It keeps
// sums per day, source and model, so that a query over a range of days
// reads a handful of rows instead of every line, and remembers per file how
// far it is indexed, so that a query can first ask whether the index is
// complete for its days. The files stay authoritative: whenever the index
// is not ready for a range, the caller reads the files instead.
//
// The index is fed in two ways: a receipt for every line the stats writer
// appends (Enqueue, applied one by one by the catalog's worker thread) and a
// reconcile that reads a whole file again and replaces what the index held
// for it.
//
// A Catalog is shared by any number of threads. Enqueue never blocks: at
// most 1024 receipts wait, after that each file is marked for a whole-file
// reconcile. Times stored in the database are Unix milliseconds.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::projectiondb {
class DB;
}

namespace tw::usagecatalog {

// One appended line of a daily file.
struct AppendReceipt {
  std::string Path;      // the daily file
  std::string Day;       // "YYYY-MM-DD"
  int64_t Offset = 0;    // where the line starts: the file's size before the append
  int Length = 0;        // the line's bytes including its line feed
  std::string LineHash;  // SHA-256 of the line without its line feed, 64 lower-case hex digits
};

// The counts of one record, as the index keeps them.
struct Entry {
  std::string Day, Source, ModelRef, Provider;
  int64_t Prompt = 0, Completion = 0, Reasoning = 0, CacheHit = 0, CacheMiss = 0, Total = 0, Requests = 0, Turns = 0;
};

// Sums of one day, source and model.
using Rollup = Entry;

// What the catalog reports about itself (JSON keys in this order).
struct Status {
  std::string State;  // "ready" or "degraded", as the open reported it
  std::string Mode;   // "disk" or "memory"
  std::string Path;   // omitted when empty; empty for a memory database
  int64_t Revision = 0;
  int64_t IndexedFiles = 0;
  int64_t LagBytes = 0;
  int64_t CorruptLines = 0;
  int64_t Fallbacks = 0;
  std::string LastError;  // omitted when empty
};
TW_JSON_RECORD(Status, TW_JSON_FIELD(State, "state"), TW_JSON_FIELD(Mode, "mode"),
               TW_JSON_FIELD(Path, "path", json::OmitEmpty), TW_JSON_FIELD(Revision, "revision"),
               TW_JSON_FIELD(IndexedFiles, "indexedFiles"), TW_JSON_FIELD(LagBytes, "lagBytes"),
               TW_JSON_FIELD(CorruptLines, "corruptLines"), TW_JSON_FIELD(Fallbacks, "fallbacks"),
               TW_JSON_FIELD(LastError, "lastError", json::OmitEmpty));

// The provider part of a model reference: the text before the first "/",
// or "default" when there is no "/" or the reference starts with one.
std::string providerOf(std::string_view model_ref);

// The catalog's place: CacheDir()/usage-catalog/v1.sqlite; empty (memory)
// when the cache directory is unknown.
std::string DefaultPath();

class Catalog;

// Opens the catalog at `path` (empty: DefaultPath(); empty or blank after
// that: in memory) and starts its worker. Damaged files are quarantined and
// recreated by the projection database routines, whose error is returned
// unchanged.
Result<std::shared_ptr<Catalog>> Open(const Context& ctx, std::string path, const Clock* clock = nullptr);

// Builds a fresh catalog file at `path` (empty: DefaultPath()) from every
// day file of the stats directory (a missing directory is empty) and swaps
// it in under the rebuild's lock file beside the database; then opens the
// new file and returns its status. With no path after that (no cache
// directory) the catalog is built in memory, kept nowhere, and its status
// is returned together with any reconcile failure. Every close of a catalog
// made here waits at most one second.
std::pair<Status, Error> Rebuild(const Context& ctx, std::string path, std::string_view stats_dir);

class Catalog {
 public:
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Queues a receipt for the worker; never waits. False when the queue is
  // full (the file is then marked for a whole-file reconcile) or the catalog
  // is closing.
  bool Enqueue(AppendReceipt receipt, Entry entry);
  // Marks a directory for a reconcile by the worker; blank is ignored.
  void RequestReconcileDir(std::string_view dir);
  // Waits until the worker has handled every receipt queued before the call
  // (dirty marks are not covered), or ctx ends (its error).
  Error Flush(const Context& ctx);
  // Re-reads one file on the caller's thread and replaces what the index
  // held for it. A missing file changes nothing and succeeds.
  Error ReconcileFile(const Context& ctx, std::string_view path, std::string_view day);
  // Reconciles every "*.jsonl" file of the directory, by name; a file whose
  // row is "ready" with its current size, indexed offset and modification
  // time is skipped. A missing directory succeeds; the first failure stops.
  Error ReconcileDir(const Context& ctx, std::string_view dir);
  // Whether the index is complete and current for the days' files (a day
  // without a file counts as ready).
  bool Ready(const Context& ctx, std::string_view dir, const std::vector<std::string>& days);
  // Rollups of the days from `first` to `last` (both included), ordered by
  // day, source and model; source "" or "all" selects every source.
  Result<std::vector<Rollup>> Query(const Context& ctx, std::string_view first, std::string_view last,
                                    std::string_view source);
  // Counts one query answered from the files.
  void NoteFallback();
  usagecatalog::Status Status() const;
  // Stops the worker (what is still queued is not applied) and closes the
  // database. The first call does the work on a thread of its own; every
  // call waits for it or for its own ctx (then returns ctx's error). Later
  // calls return the first outcome.
  Error Close(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Catalog>> Open(const Context& ctx, std::string path, const Clock* clock);
  friend class RebuildAccess;
  struct Item {
    AppendReceipt receipt;
    Entry entry;
    std::shared_ptr<Notification> flushed;  // set: a flush marker
  };

  Catalog() = default;
  void run();
  Error applyReceipt(const Context& ctx, const AppendReceipt& receipt, const Entry& entry);
  Error reconcileFile(const Context& ctx, std::string_view path, std::string_view day, bool skip_current);
  void published(int64_t revision);
  void refresh();
  int64_t nowMillis() const;

  std::shared_ptr<projectiondb::DB> db_;
  bool owns_db_ = true;  // false over a rebuild's database, which the rebuild closes
  const Clock* clock_ = nullptr;

  mutable std::shared_mutex status_mu_;
  usagecatalog::Status status_;  // guarded by status_mu_
  std::atomic<int64_t> revision_{0};
  std::atomic<int64_t> fallback_{0};

  std::mutex mu_;
  std::condition_variable cv_;                      // work for the worker
  std::condition_variable room_cv_;                 // room in the queue
  std::deque<Item> queue_;                          // guarded by mu_; at most kQueueCapacity
  std::map<std::string, std::string> dirty_files_;  // guarded by mu_: path -> day
  std::set<std::string> dirty_dirs_;                // guarded by mu_
  bool wake_ = false;                               // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_

  Context ctx_;
  std::function<void()> cancel_;
  std::jthread worker_;

  std::once_flag close_once_;
  Notification close_done_;
  Error close_err_;  // written before close_done_ is notified
  std::jthread closer_;
};

inline constexpr size_t kQueueCapacity = 1024;

}  // namespace tw::usagecatalog
