/*
 * Keeps a SQLite index of daily JSON-lines usage files, so that sums per day, source and model can
 * be read without parsing the files. Enqueue hands receipts of appended lines to one worker
 * thread, which applies them in order; files whose receipts did not fit, and requested
 * directories, are reread whole instead. Both ways go through insertRecord, which keeps records
 * and sums in step, and end with a new revision and a refreshed status. Ready compares the index
 * with the files on disk, which tells a caller whether Query can answer for those days. mu_ guards
 * the queue and the dirty sets, status_mu_ the status.
 */
#include "usagecatalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/paths.h"
#include "fileutil/unique_fd.h"
#include "projectiondb/db.h"
#include "projectiondb/projectiondb.h"

namespace tw::usagecatalog {

TW_JSON_DEFINE(Status);

namespace {

// usage_records has one row per line, keyed by file and offset, so that a line counts once however
// often it arrives. usage_rollups holds the sums of those rows; provider is not in its key because
// it follows from model_ref. The CHECK keeps usage_state to a single row. In usage_files,
// indexed_offset tells how far a file has been read, and equals size when nothing is left.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE usage_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  revision INTEGER NOT NULL DEFAULT 0
);
INSERT INTO usage_state (id, revision) VALUES (1, 0);
CREATE TABLE usage_files (
  path TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime_ns INTEGER NOT NULL DEFAULT 0,
  indexed_offset INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  corrupt_lines INTEGER NOT NULL DEFAULT 0,
  completed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE usage_records (
  file_path TEXT NOT NULL,
  byte_offset INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  line_hash TEXT NOT NULL,
  day TEXT NOT NULL,
  source TEXT NOT NULL,
  model_ref TEXT NOT NULL,
  provider TEXT NOT NULL,
  prompt INTEGER NOT NULL,
  completion INTEGER NOT NULL,
  reasoning INTEGER NOT NULL,
  cache_hit INTEGER NOT NULL,
  cache_miss INTEGER NOT NULL,
  total INTEGER NOT NULL,
  requests INTEGER NOT NULL,
  turns INTEGER NOT NULL,
  PRIMARY KEY (file_path, byte_offset)
);
CREATE TABLE usage_rollups (
  day TEXT NOT NULL,
  source TEXT NOT NULL,
  model_ref TEXT NOT NULL,
  provider TEXT NOT NULL,
  prompt INTEGER NOT NULL,
  completion INTEGER NOT NULL,
  reasoning INTEGER NOT NULL,
  cache_hit INTEGER NOT NULL,
  cache_miss INTEGER NOT NULL,
  total INTEGER NOT NULL,
  requests INTEGER NOT NULL,
  turns INTEGER NOT NULL,
  PRIMARY KEY (day, source, model_ref)
);
CREATE INDEX idx_usage_rollups_range ON usage_rollups (day, source, model_ref);
)sql";

// What the file can tell about itself; exists false for a missing file.
struct fileStat {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

Result<fileStat> statFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file, or a path that runs through something that is not a directory, is an answer
    // and not an error.
    if (errno == ENOENT || errno == ENOTDIR) return fileStat{};
    return ErrnoError("stat", path, errno);
  }
  return fileStat{true, static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A stored 0 does not match the time of an ordinary file, so a row written with it is not taken as
// current by Ready and the next directory pass reads the file again.
int64_t mtimeOrZero(const std::string& path) {
  Result<fileStat> st = statFile(path);
  return st.ok() && st->exists ? st->mtime_ns : 0;
}

// The keys of a daily record that the index reads. A key of the wrong type
// makes the line corrupt, as does a "ts" that is not a time.
Result<Entry> entryFromLine(std::string_view line, std::string_view day) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(line));
  if (!v.IsObject()) return Error::New("not an object");
  Entry e;
  e.Day = std::string(day);
  bool turn = false;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string_view k = v.KeyAt(i);
    json::Value m = v.ValueAt(i);
    // A null counts as an absent key: the field keeps its default and the line stays valid.
    if (m.IsNull()) continue;
    auto text = [&](std::string& out) -> Error {
      if (!m.IsString()) return Error::New("wrong type");
      out = std::string(m.AsString());
      return {};
    };
    auto count = [&](int64_t& out) -> Error {
      if (!m.IsNumber()) return Error::New("wrong type");
      TW_ASSIGN_OR_RETURN(out, m.AsInt64());
      return {};
    };
    if (k == "ts") {
      if (!m.IsString()) return Error::New("wrong type");
      // The time is only checked, not stored. The day of the entry is the one the caller passed
      // in.
      TW_TRY(Time::ParseRFC3339(m.AsString()).error());
    } else if (k == "model") {
      TW_TRY(text(e.ModelRef));
    } else if (k == "source") {
      TW_TRY(text(e.Source));
    } else if (k == "prompt") {
      TW_TRY(count(e.Prompt));
    } else if (k == "completion") {
      TW_TRY(count(e.Completion));
    } else if (k == "reasoning") {
      TW_TRY(count(e.Reasoning));
    } else if (k == "cache_hit") {
      TW_TRY(count(e.CacheHit));
    } else if (k == "cache_miss") {
      TW_TRY(count(e.CacheMiss));
    } else if (k == "total") {
      TW_TRY(count(e.Total));
    } else if (k == "requests") {
      TW_TRY(count(e.Requests));
    } else if (k == "turn") {
      if (!m.IsBool()) return Error::New("wrong type");
      turn = m.AsBool();
    }
  }
  // Derived after the loop, since "model" may stand anywhere in the object.
  e.Provider = providerOf(e.ModelRef);
  e.Turns = turn ? 1 : 0;
  return e;
}

// Adds one line to the records and, only if it was new, to the sums. Two lines of the same day,
// source and model with prompts 10 and 5 give a sum of 15; if the second arrives again, its key
// exists, the insert is ignored and the sum stays 15. Both statements need the same transaction,
// or records and sums could drift apart.
Error insertRecord(projectiondb::Tx& tx, const AppendReceipt& r, const Entry& e) {
  TW_TRY(tx.Exec(
      "INSERT OR IGNORE INTO usage_records (file_path, byte_offset, byte_length, line_hash, day, source, model_ref, "
      "provider, prompt, completion, reasoning, cache_hit, cache_miss, total, requests, turns) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.Path, r.Offset, int64_t{r.Length}, r.LineHash, e.Day, e.Source, e.ModelRef, e.Provider, e.Prompt, e.Completion,
       e.Reasoning, e.CacheHit, e.CacheMiss, e.Total, e.Requests, e.Turns}));
  // changes() speaks of the latest insert, update or delete on this connection, so no other write
  // may come between the insert and this query.
  TW_ASSIGN_OR_RETURN(int64_t inserted, tx.QueryInt("SELECT changes()"));
  if (inserted == 0) return {};
  return tx.Exec(
      "INSERT INTO usage_rollups (day, source, model_ref, provider, prompt, completion, reasoning, cache_hit, "
      "cache_miss, total, requests, turns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (day, source, model_ref) DO UPDATE SET prompt = prompt + excluded.prompt, "
      "completion = completion + excluded.completion, reasoning = reasoning + excluded.reasoning, "
      "cache_hit = cache_hit + excluded.cache_hit, cache_miss = cache_miss + excluded.cache_miss, "
      "total = total + excluded.total, requests = requests + excluded.requests, turns = turns + excluded.turns",
      {e.Day, e.Source, e.ModelRef, e.Provider, e.Prompt, e.Completion, e.Reasoning, e.CacheHit, e.CacheMiss, e.Total,
       e.Requests, e.Turns});
}

// Counts up inside the caller's transaction, so the number belongs to the same commit as the data.
// The caller hands it to published once the transaction is done.
Result<int64_t> bump(projectiondb::Tx& tx) {
  TW_TRY(tx.Exec("UPDATE usage_state SET revision = revision + 1 WHERE id = 1"));
  return tx.QueryInt("SELECT revision FROM usage_state WHERE id = 1");
}

}  // namespace

// "acme/large" gives "acme" and "a/b/c" gives "a"; "large" and "/large" give "default".
std::string providerOf(std::string_view model_ref) {
  size_t slash = model_ref.find('/');
  if (slash == std::string_view::npos || slash == 0) return "default";
  return std::string(model_ref.substr(0, slash));
}

// The catalog a rebuild fills: over the replacement's database, without a
// worker, leaving the database to the rebuild.
class RebuildAccess {
 public:
  static std::shared_ptr<Catalog> over(std::shared_ptr<projectiondb::DB> db, const std::string& path) {
    std::shared_ptr<Catalog> c(new Catalog());
    c->db_ = std::move(db);
    // Makes both Close and the destructor leave the database open, since the rebuild still needs
    // it after the catalog is gone.
    c->owns_db_ = false;
    c->clock_ = &RealClock();
    c->status_.State = "ready";
    c->status_.Mode = "disk";
    c->status_.Path = path;
    // Needed even without a worker: Close calls cancel_ without testing it.
    std::tie(c->ctx_, c->cancel_) = WithCancel(Background());
    return c;
  }
};

namespace {

// Only the wait is limited. A close that takes longer goes on in the catalog's closer thread,
// which the destructor joins.
void closeWithinASecond(const std::shared_ptr<Catalog>& c) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  (void)c->Close(ctx);
  cancel();
}

}  // namespace

// Fills a fresh index from the files in stats_dir and returns its status. An empty path means the
// default one; a blank path, or an empty one when there is no cache directory, leads to an index
// in memory that lives only for this call.
std::pair<Status, Error> Rebuild(const Context& ctx, std::string path, std::string_view stats_dir) {
  if (path.empty()) path = DefaultPath();
  const std::string dir(stats_dir);
  if (!TrimSpace(path).empty()) {
    projectiondb::Options o;
    o.Path = path;
    o.Name = "usage-catalog-rebuild";
    o.Migrations = {projectiondb::Migration{1, [](const Context&, projectiondb::Tx& tx) { return tx.Exec(kSchema); }}};
    Error err = projectiondb::Rebuild(
        ctx,
        [&](const Context& pctx, projectiondb::DB& db) -> Error {
          std::shared_ptr<Catalog> c = RebuildAccess::over(db.shared_from_this(), path);
          Error e = c->ReconcileDir(pctx, dir);
          // Closed before the callback returns, while the rebuild's database is still there to be
          // used.
          closeWithinASecond(c);
          return e;
        },
        std::move(o));
    if (err) return {Status{}, err};
    // The status comes from opening the finished file anew, not from the catalog that filled it.
    Result<std::shared_ptr<Catalog>> opened = Open(ctx, path);
    if (!opened.ok()) return {Status{}, opened.error()};
    Status st = (*opened)->Status();
    closeWithinASecond(*opened);
    return {st, Error()};
  }
  // A single space is not empty, so Open does not replace it by the default path, yet it trims to
  // nothing and so selects memory.
  Result<std::shared_ptr<Catalog>> opened = Open(ctx, " ");
  if (!opened.ok()) return {Status{}, opened.error()};
  Error err = (*opened)->ReconcileDir(ctx, dir);
  closeWithinASecond(*opened);
  // Status can be read after the close because it uses only members of the catalog, not the
  // database.
  return {(*opened)->Status(), err};
}

std::string DefaultPath() {
  std::string cache = config::CacheDir();
  // Open takes an empty default as a request for an index in memory.
  if (cache.empty()) return "";
  return JoinPath(cache, "usage-catalog", "v1.sqlite");
}

// Opens or creates the index and starts its worker. The order matters: the database, the context
// and the first status are in place before the thread starts, because run uses them without
// further checks.
Result<std::shared_ptr<Catalog>> Open(const Context& ctx, std::string path, const Clock* clock) {
  if (path.empty()) path = DefaultPath();
  const bool memory = TrimSpace(path).empty();
  projectiondb::Options o;
  o.Path = memory ? std::string() : path;
  o.Name = "usage-catalog";
  o.Memory = memory;
  o.MaxOpenConns = 4;
  o.Now = clock;
  o.Migrations = {projectiondb::Migration{1, [](const Context&, projectiondb::Tx& tx) { return tx.Exec(kSchema); }}};
  TW_ASSIGN_OR_RETURN(projectiondb::Handle h, projectiondb::Open(ctx, std::move(o)));

  std::shared_ptr<Catalog> c(new Catalog());
  c->db_ = std::move(h.db);
  c->clock_ = clock ? clock : &RealClock();
  c->status_.State = h.status.state;
  c->status_.Mode = h.status.mode;
  c->status_.Path = h.status.path;
  c->status_.LastError = h.status.last_error;
  std::tie(c->ctx_, c->cancel_) = WithCancel(Background());
  Result<int64_t> rev = c->db_->QueryInt(ctx, "SELECT revision FROM usage_state WHERE id = 1");
  // The count goes on from the stored revision; if that cannot be read, it starts from 0.
  c->revision_ = rev.ok() ? *rev : 0;
  c->refresh();
  // The thread gets a raw pointer. A shared one would keep the catalog alive for as long as the
  // worker runs, so the destructor that stops the worker would not be reached.
  c->worker_ = std::jthread([raw = c.get()] { raw->run(); });
  return c;
}

Catalog::~Catalog() {
  {
    // Set under mu_, so that the worker cannot test its wait condition, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  room_cv_.notify_all();
  // Ends the context that the worker's database calls and rereads run under, so the join below
  // need not wait for a long reread.
  if (cancel_) cancel_();
  // After a Close the closer thread joins the worker.
  if (closer_.joinable()) {
    // Only one thread may join the worker, so once a closer exists it is the one to wait for.
    closer_.join();
  } else if (worker_.joinable()) {
    worker_.join();
  }
  // Comes after the join, because the worker uses the database until it ends.
  if (db_ && owns_db_) db_->Close();
}

int64_t Catalog::nowMillis() const {
  return UnixMillis(clock_->Now());
}

// True means the receipt is queued. False means it was dropped: after a stop nothing more happens,
// but with a full queue the file is marked, and the worker picks the line up by rereading the
// file.
bool Catalog::Enqueue(AppendReceipt receipt, Entry entry) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return false;
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(Item{std::move(receipt), std::move(entry), nullptr});
      cv_.notify_one();
      return true;
    }
    // Keyed by path, so a burst of overflowing receipts for one file costs one entry and not one
    // reread each.
    dirty_files_[receipt.Path] = receipt.Day;
    // The worker's wait looks at wake_ and the queue but not at the dirty sets, so without the
    // flag it would sleep on.
    wake_ = true;
  }
  cv_.notify_one();
  return false;
}

void Catalog::RequestReconcileDir(std::string_view dir) {
  if (TrimSpace(dir).empty()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Cleaned first, so that spellings which clean to the same path are held once.
    dirty_dirs_.insert(CleanPath(dir));
    wake_ = true;
  }
  cv_.notify_one();
}

// Waits until the worker has dealt with what was handed over before the call. The marker queues
// behind earlier receipts, and the worker empties both dirty sets before it takes anything from
// the queue, so marked files and directories are covered too. Success means handled, not stored:
// the worker drops the errors of single items.
Error Catalog::Flush(const Context& ctx) {
  // Shared, because the caller may give up while the marker is still queued; the worker can then
  // notify it without harm.
  auto marker = std::make_shared<Notification>();
  {
    std::unique_lock<std::mutex> l(mu_);
    if (ctx.Done()) return ctx.Err();
    while (queue_.size() >= kQueueCapacity && !stopping_) {
      // The wake goes without mu_ held: when the context ended meanwhile its
      // destructor takes mu_ to wait for the callback.
      bool gave_up = false;
      {
        l.unlock();
        internal::ContextWake wake(ctx, mu_, room_cv_);
        l.lock();
        room_cv_.wait(l, [&] { return queue_.size() < kQueueCapacity || stopping_ || wake.fired(); });
        // Room that appears just as the context ends is still used; the call gives up only if the
        // queue is full.
        gave_up = wake.fired() && queue_.size() >= kQueueCapacity && !stopping_;
        l.unlock();
      }
      if (gave_up) return ctx.Err();
      // mu_ was free for a moment, so others may have filled the queue again; the loop tests it
      // once more.
      l.lock();
    }
    // A stopped worker handles nothing more: there is nothing to wait for.
    if (stopping_) return {};
    queue_.push_back(Item{{}, {}, marker});
  }
  cv_.notify_one();
  return marker->Wait(ctx);
}

// The worker's loop. It takes one piece of work at a time and lets go of mu_ while doing it, so
// that Enqueue does not wait for the database. Marked files come first, then directories, then the
// queue; Flush relies on this order. A queued receipt whose line a reread has already indexed is
// recognised by applyReceipt and changes nothing.
void Catalog::run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stopping_) break;
    if (!dirty_files_.empty()) {
      auto it = dirty_files_.begin();
      std::string path = it->first, day = it->second;
      // Removed before the reread starts. A mark set meanwhile is then kept and causes another
      // pass; erasing afterwards would lose it.
      dirty_files_.erase(it);
      l.unlock();
      (void)reconcileFile(ctx_, path, day, false);
      l.lock();
      continue;
    }
    if (!dirty_dirs_.empty()) {
      std::string dir = *dirty_dirs_.begin();
      dirty_dirs_.erase(dirty_dirs_.begin());
      l.unlock();
      (void)ReconcileDir(ctx_, dir);
      l.lock();
      continue;
    }
    if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      // Flush waits on room_cv_ for a free place, so every taken item has to be announced.
      room_cv_.notify_all();
      l.unlock();
      if (item.flushed) {
        item.flushed->Notify();
      } else {
        (void)applyReceipt(ctx_, item.receipt, item.entry);
      }
      l.lock();
      continue;
    }
    if (wake_) {
      // The flag may belong to work already done above. Left set, it would make the wait below
      // return at once, again and again.
      wake_ = false;
      continue;
    }
    cv_.wait(l, [&] { return stopping_ || wake_ || !queue_.empty(); });
  }
  // Markers still queued are released so that no flush waits for a worker
  // that is gone; their receipts are not applied.
  for (Item& item : queue_) {
    if (item.flushed) item.flushed->Notify();
  }
  queue_.clear();
  room_cv_.notify_all();
}

// Only ever raises the revision. If 8 and then 7 are published by two threads, 8 stays; a failed
// exchange reloads cur, so the comparison is made afresh each time. Call it after the commit,
// since refresh reads the new figures from the database.
void Catalog::published(int64_t revision) {
  int64_t cur = revision_.load();
  while (revision > cur && !revision_.compare_exchange_weak(cur, revision)) {
  }
  refresh();
}

// Recomputes the status figures. Lag is the sum of unread bytes: a file of 500 bytes indexed to
// 300 adds 200, and one indexed past its size adds 0. COALESCE covers the empty table, where SUM
// gives null. If the database cannot be read, the figures become 0.
void Catalog::refresh() {
  int64_t files = 0, lag = 0, corrupt = 0;
  Result<projectiondb::Conn> conn = db_->Acquire(Background());
  if (conn.ok()) {
    Error err = conn->Query(
        "SELECT COUNT(*), COALESCE(SUM(MAX(size - indexed_offset, 0)), 0), COALESCE(SUM(corrupt_lines), 0) "
        "FROM usage_files",
        {}, [&](const projectiondb::Row& row) -> Error {
          files = row.Int(0);
          lag = row.Int(1);
          corrupt = row.Int(2);
          return {};
        });
    if (err) files = lag = corrupt = 0;
  }
  // Taken only after the query, so that callers of Status do not wait for the database.
  std::unique_lock<std::shared_mutex> l(status_mu_);
  status_.Revision = revision_.load();
  status_.IndexedFiles = files;
  status_.LagBytes = lag;
  status_.CorruptLines = corrupt;
  status_.Fallbacks = fallback_.load();
}

// Indexes one appended line. A record at the same offset with the same hash means it is already
// there, and nothing changes; with another hash the file was rewritten, and it is read again in
// full.
Error Catalog::applyReceipt(const Context& ctx, const AppendReceipt& r, const Entry& e) {
  bool rewritten = false;
  int64_t revision = 0;
  Error err = db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    bool found = false;
    std::string hash;
    TW_TRY(tx.Query("SELECT line_hash FROM usage_records WHERE file_path = ? AND byte_offset = ?", {r.Path, r.Offset},
                    [&](const projectiondb::Row& row) -> Error {
                      found = true;
                      hash = row.Text(0);
                      return {};
                    }));
    if (found) {
      rewritten = hash != r.LineHash;
      return {};
    }
    TW_TRY(insertRecord(tx, r, e));
    // Offset 100 and length 50 give an end of 150. A row indexed to 100 moves to 150 and is ready.
    // A row indexed to 60 has a gap: it stays at 60 and turns pending, with size raised to 150, so
    // the lag shows 90 bytes. The CASEs in the update all see the row's old indexed_offset,
    // whatever their order.
    const int64_t end = r.Offset + r.Length;
    // May already be the time of a later append. Ready is not misled, because the size on disk is
    // then larger than the one stored here.
    const int64_t mtime = mtimeOrZero(r.Path);
    const int64_t now = nowMillis();
    // A first receipt that does not start at offset 0 follows lines the
    // index has never seen: the row stays pending at offset 0 until a
    // reconcile reads the whole file, so Ready cannot answer for it.
    TW_TRY(
        tx.Exec("INSERT INTO usage_files (path, day, size, mtime_ns, indexed_offset, state, completed_at) "
                "VALUES (?1, ?2, ?3, CASE WHEN ?5 = 0 THEN ?4 ELSE 0 END, CASE WHEN ?5 = 0 THEN ?3 ELSE 0 END, "
                "CASE WHEN ?5 = 0 THEN 'ready' ELSE 'pending' END, ?6) "
                "ON CONFLICT (path) DO UPDATE SET day = excluded.day, size = MAX(size, ?3), completed_at = ?6, "
                "mtime_ns = CASE WHEN indexed_offset = ?5 THEN ?4 ELSE mtime_ns END, "
                "state = CASE WHEN indexed_offset = ?5 THEN 'ready' ELSE 'pending' END, "
                "indexed_offset = CASE WHEN indexed_offset = ?5 THEN ?3 ELSE indexed_offset END",
                {r.Path, r.Day, end, mtime, r.Offset, now}));
    TW_ASSIGN_OR_RETURN(revision, bump(tx));
    return {};
  });
  if (err) return err;
  // Runs after the transaction above has ended, since it opens its own, and it publishes its own
  // revision.
  if (rewritten) return reconcileFile(ctx, r.Path, r.Day, false);
  // Still 0 for a line that was already indexed; there is nothing to announce then.
  if (revision > 0) published(revision);
  return {};
}

Error Catalog::ReconcileFile(const Context& ctx, std::string_view path, std::string_view day) {
  return reconcileFile(ctx, path, day, false);
}

// Replaces all that the index holds of one file by reading it from the start. A missing file is no
// error and leaves its indexed rows as they are. With skip_current, a file whose size and time
// match a ready row is not read at all.
Error Catalog::reconcileFile(const Context& ctx, std::string_view path_view, std::string_view day_view,
                             bool skip_current) {
  const std::string path(path_view), day(day_view);
  TW_ASSIGN_OR_RETURN(fileStat before, statFile(path));
  if (!before.exists) return {};
  if (skip_current) {
    bool current = false;
    TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
    TW_TRY(conn.Query("SELECT size, indexed_offset, mtime_ns, state FROM usage_files WHERE path = ?", {path},
                      [&](const projectiondb::Row& row) -> Error {
                        current = row.Text(3) == "ready" && row.Int(0) == before.size && row.Int(1) == before.size &&
                                  row.Int(2) == before.mtime_ns;
                        return {};
                      }));
    if (current) return {};
  }
  std::string data;
  int64_t mtime = 0;
  {
    fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      // The file can vanish between the stat above and this open; that counts as missing too.
      if (errno == ENOENT) return {};
      return ErrnoError("open", path, errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0) {
      // Taken from the open file before reading. If a line is appended after this point, the time
      // on disk moves on and the stored one no longer matches, so the row does not pass for
      // current.
      mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      // Only a hint: the loop reads to the end of the file, including bytes appended since.
      data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("read", path, errno);
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  int64_t revision = 0;
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    // Must run before the records go, because it finds the days through them. It removes the sums
    // of those days whole, and only this file's lines are added back below, so the scheme depends
    // on each day having one file.
    TW_TRY(tx.Exec(
        "DELETE FROM usage_rollups WHERE day IN (SELECT DISTINCT day FROM usage_records WHERE file_path = ?)", {path}));
    TW_TRY(tx.Exec("DELETE FROM usage_records WHERE file_path = ?", {path}));
    int64_t offset = 0, corrupt = 0;
    size_t pos = 0;
    while (pos < data.size()) {
      if (ctx.Done()) return ctx.Err();
      size_t nl = data.find('\n', pos);
      // The last line may lack its newline and is still read. For "ab\ncd" the lines are bytes 0
      // to 3 and 3 to 5.
      size_t end = nl == std::string::npos ? data.size() : nl + 1;
      std::string_view raw(data.data() + pos, end - pos);
      // Measured before trimming, newline included, so that offsets remain true positions in the
      // file and match those in receipts. Blank lines move the offset as well.
      const int64_t length = static_cast<int64_t>(raw.size());
      std::string_view line = TrimSpace(raw);
      if (!line.empty()) {
        Result<Entry> e = entryFromLine(line, day);
        if (!e.ok()) {
          // A bad line is counted and passed over; the lines after it are still indexed.
          ++corrupt;
        } else {
          // The hash is of the trimmed line. Receipts have to be hashed the same way, or
          // applyReceipt would take a known line for a rewritten one and read the file again.
          AppendReceipt r{path, day, offset, static_cast<int>(length), Sha256Hex(line)};
          TW_TRY(insertRecord(tx, r, *e));
        }
      }
      offset += length;
      pos = end;
    }
    // offset now equals the number of bytes read and serves as both size and indexed_offset, so
    // the file has no lag even if some lines were corrupt.
    TW_TRY(tx.Exec(
        "INSERT INTO usage_files (path, day, size, mtime_ns, indexed_offset, state, error, corrupt_lines, "
        "completed_at) VALUES (?1, ?2, ?3, ?4, ?3, 'ready', '', ?5, ?6) "
        "ON CONFLICT (path) DO UPDATE SET day = ?2, size = ?3, mtime_ns = ?4, indexed_offset = ?3, state = 'ready', "
        "error = '', corrupt_lines = ?5, completed_at = ?6",
        {path, day, offset, mtime, corrupt, nowMillis()}));
    TW_ASSIGN_OR_RETURN(revision, bump(tx));
    return {};
  }));
  published(revision);
  return {};
}

// Brings the index up to date with the .jsonl files of one directory; a missing directory counts
// as empty. It stops at the first file that fails, and the files before it stay indexed, as each
// has its own transaction.
Error Catalog::ReconcileDir(const Context& ctx, std::string_view dir_view) {
  const std::string dir(dir_view);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return ErrnoError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (HasSuffix(name, ".jsonl")) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes each pass, and the place where an error stops it,
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // This string is the file's key in the index. Ready builds it from the directory and the day
    // in the same way, and would find no row if the two differed.
    const std::string path = JoinPath(dir, name);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The name without its suffix is the day. Passing true keeps a repeated pass cheap, as
    // unchanged files cost a stat and a query.
    TW_TRY(reconcileFile(ctx, path, TrimSuffix(name, ".jsonl"), true));
  }
  return {};
}

// Tells whether the index covers the files of these days exactly as they are on disk. Each failure
// on the way gives false, so a caller never takes an unread state for a complete one.
bool Catalog::Ready(const Context& ctx, std::string_view dir, const std::vector<std::string>& days) {
  if (days.empty()) return true;
  // One statement reads the rows of every day asked for (a range query
  // names a year of days); each file is then examined on its own.
  struct fileRow {
    int64_t size, indexed_offset, mtime_ns;
    bool ready;
  };
  std::map<std::string, fileRow> rows;
  // Days compare as text, here as in the SQL. Days inside the range that were not asked for are
  // loaded too, but not examined. The early return above ensures that there is an element to point
  // to.
  const auto [lo, hi] = std::minmax_element(days.begin(), days.end());
  Result<projectiondb::Conn> conn = db_->Acquire(ctx);
  if (!conn.ok()) return false;
  Error err =
      conn->Query("SELECT path, size, indexed_offset, state, mtime_ns FROM usage_files WHERE day >= ? AND day <= ?",
                  {*lo, *hi}, [&](const projectiondb::Row& row) -> Error {
                    rows[row.Text(0)] = fileRow{row.Int(1), row.Int(2), row.Int(4), row.Text(3) == "ready"};
                    return {};
                  });
  if (err) return false;
  for (const std::string& day : days) {
    const std::string path = JoinPath(dir, day + ".jsonl");
    Result<fileStat> st = statFile(path);
    if (!st.ok()) return false;
    // No file means no usage on that day, so there is nothing the index could lack.
    if (!st->exists) continue;
    auto it = rows.find(path);
    if (it == rows.end()) return false;
    const fileRow& r = it->second;
    // Any difference counts: with 150 bytes indexed and 200 on disk the answer is false, and so it
    // is for a file of equal size with another time.
    if (!r.ready || r.size != st->size || r.indexed_offset != st->size || r.mtime_ns != st->mtime_ns) return false;
  }
  return true;
}

// Returns the sums from first to last, both included. An empty source or "all" means no filter by
// source.
Result<std::vector<Rollup>> Catalog::Query(const Context& ctx, std::string_view first, std::string_view last,
                                           std::string_view source) {
  std::string sql =
      "SELECT day, source, model_ref, provider, prompt, completion, reasoning, cache_hit, cache_miss, total, "
      "requests, turns FROM usage_rollups WHERE day >= ? AND day <= ?";
  std::vector<projectiondb::Value> args{std::string(first), std::string(last)};
  if (!source.empty() && source != "all") {
    // Only fixed text is added to the statement; the value itself is bound, and must stay third in
    // args to meet its placeholder.
    sql += " AND source = ?";
    args.emplace_back(std::string(source));
  }
  sql += " ORDER BY day, source, model_ref";
  TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
  std::vector<Rollup> out;
  TW_TRY(conn.Query(sql, args, [&](const projectiondb::Row& row) -> Error {
    Rollup r;
    r.Day = row.Text(0);
    r.Source = row.Text(1);
    r.ModelRef = row.Text(2);
    r.Provider = row.Text(3);
    r.Prompt = row.Int(4);
    r.Completion = row.Int(5);
    r.Reasoning = row.Int(6);
    r.CacheHit = row.Int(7);
    r.CacheMiss = row.Int(8);
    r.Total = row.Int(9);
    r.Requests = row.Int(10);
    r.Turns = row.Int(11);
    out.push_back(std::move(r));
    return {};
  }));
  return out;
}

void Catalog::NoteFallback() {
  fallback_.fetch_add(1);
}

usagecatalog::Status Catalog::Status() const {
  std::shared_lock<std::shared_mutex> l(status_mu_);
  usagecatalog::Status s = status_;
  // The stored status dates from the last refresh; the live counter shows fallbacks noted since
  // then.
  s.Fallbacks = fallback_.load();
  return s;
}

// Stops the worker and closes the database, waiting no longer than ctx allows. The work runs in a
// thread of its own, so a caller can give up while it goes on; calling again waits for the same
// result and starts nothing new. Receipts still queued are not applied, so call Flush first if
// they matter.
Error Catalog::Close(const Context& ctx) {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    room_cv_.notify_all();
    cancel_();
    closer_ = std::jthread([this] {
      if (worker_.joinable()) worker_.join();
      // Written before the notification and read only after a successful wait, which is why
      // close_err_ needs no lock.
      if (owns_db_) close_err_ = db_->Close();
      close_done_.Notify();
    });
  });
  if (Error err = close_done_.Wait(ctx)) return err;
  return close_err_;
}

}  // namespace tw::usagecatalog
