/*
 * Appends usage records to per-day JSON-lines files and reads them back. A caller gets a
 * directory's dispatcher from a process-wide registry and offers records to its bounded queue; the
 * dispatcher's thread takes them out in order and hands them to Writer::Append. Append works under
 * a lock file shared between processes, then queues a receipt with offset, length and hash for the
 * usage catalog. Flush follows the same path, dispatcher first and catalog second, while
 * CloseRecordDispatchers empties the registry and lets the threads drain. The read side turns day
 * files back into records without touching the queue or the lock.
 */
#include "stats/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "fileutil/unique_fd.h"
#include "identitylock/identitylock.h"
#include "stats/manager.h"
#include "usagecatalog/catalog.h"

namespace tw::stats {

namespace {

Error mkdirAll(const std::string& dir) {
  struct stat st{};
  // The common case, every append after the first: the directory is there.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::string cur;
  // Each prefix is created in turn: "/a//b" gives "/a", then "/a/b", and the relative "a/b" gives
  // "a", then "a/b". An empty first part stands for the leading slash; later empty parts come from
  // doubled slashes and are skipped.
  for (const std::string& part : Split(dir, "/")) {
    if (part.empty()) {
      if (cur.empty()) cur = "/";
      continue;
    }
    cur = cur.empty() || cur == "/" ? cur + part : cur + "/" + part;
    // EEXIST is no error, since the parents usually exist and another process may create the same
    // directory at the same moment.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", cur, errno);
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // to be a directory.
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", dir, ENOTDIR);
  return {};
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  // One write per line, so that appends of other processes never land in
  // the middle of it; a short write is reported, never continued.
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // write reports EINTR only when it has transferred nothing, so the retry cannot put the same
    // bytes in the file twice.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path, errno);
    if (static_cast<size_t>(n) != data.size()) return Errorf("write %s: short write", path);
    return {};
  }
}

// The size of the open file, after closing a torn last line with a line feed.
Result<int64_t> ensureRecordBoundary(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    // A read of zero bytes leaves errno unset, so EIO stands in for it.
    if (n != 1) return ErrnoError("read", path, n < 0 ? errno : EIO);
    if (last != '\n') TW_TRY(writeAll(fd, "\n", path));
  }
  // Measured again because the line feed may have been added: a torn file of 120 bytes is now 121
  // long, and the next record starts at offset 121.
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Error Writer::Append(const record& r) const {
  const std::string d(TrimSpace(dir));
  if (d.empty()) return {};
  // The day comes from the record's own timestamp, not from the clock at the time of writing. A
  // record stamped 23:59:59 on 2026-03-01 that leaves the queue after midnight still goes to
  // 2026-03-01.jsonl.
  const std::string day = r.ts.Date().String();
  const std::string path = JoinPath(d, day + ".jsonl");
  std::string line = EncodeRecord(r);
  TW_TRY(mkdirAll(d));
  int64_t offset = 0;
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
    TW_ASSIGN_OR_RETURN(identitylock::Release release,
                        identitylock::AcquireMode(ctx, JoinPath(d, ".append.lock"), identitylock::Mode::kExclusive));
    // Declared before fd, so that on an early return the file is closed first and the lock is
    // released after it.
    struct releaser {
      identitylock::Release& r;
      ~releaser() { r(); }
    } unlock{release};
    fileutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return ErrnoError("open", path, errno);
    TW_ASSIGN_OR_RETURN(offset, ensureRecordBoundary(fd.get(), path));
    line.push_back('\n');
    TW_TRY(writeAll(fd.get(), line, path));
    // The line feed goes to the file but not into the hash. For an encoding of 200 bytes, 201 are
    // written, the receipt's length is 201 and its hash covers the first 200.
    line.pop_back();
    // Closed by hand so that a failing close is reported; Append then returns before any receipt
    // is queued.
    if (::close(fd.Release()) != 0) return ErrnoError("close", path, errno);
  }
  // A writer without a manager of its own (a recorder that left the catalog
  // shut, or the directory's dispatcher it made) hands the receipt to the
  // catalog someone else in the process has opened since.
  if (std::shared_ptr<usageManager> m = manager ? manager : existingUsageManager(d)) {
    if (std::shared_ptr<usagecatalog::Catalog> cat = m->catalog()) {
      (void)cat->Enqueue(
          usagecatalog::AppendReceipt{path, day, offset, static_cast<int>(line.size() + 1), Sha256Hex(line)},
          usageEntry(day, r));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Dispatchers.

class recordDispatcher {
 public:
  // The thread starts with the first record: a runtime makes its
  // dispatcher while it starts, and a record comes only after a turn.
  explicit recordDispatcher(Writer w) : writer_(std::move(w)) {}
  // jthread's own destructor signals a stop token that run() does not look at. stop() has to set
  // stop_ first, or the join would wait forever on an idle thread.
  ~recordDispatcher() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  // A hint without the lock: a full queue drops the record anyway.
  bool full() const { return size_.load(std::memory_order_relaxed) >= kDispatchQueueCapacity; }

  bool offer(record r) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.size() >= kDispatchQueueCapacity) return false;
      // A record that finds no thread to start is dropped, as one that
      // finds the queue full.
      if (!stop_ && !startLocked()) return false;
      queue_.push_back(item{std::move(r), nullptr});
      size_.store(queue_.size(), std::memory_order_relaxed);
    }
    cv_.notify_one();
    return true;
  }

  // Puts a marker in the same first-in, first-out queue as the records, so when the thread reaches
  // it, what was queued earlier has been handled. Unlike offer, it waits for room when the queue
  // is full.
  Error flush(const Context& ctx) {
    auto marker = std::make_shared<Notification>();
    {
      std::unique_lock<std::mutex> l(mu_);
      while (!stopped_ && queue_.size() >= kDispatchQueueCapacity) {
        // The wake goes without mu_ held: when the context ended meanwhile
        // its destructor takes mu_ to wait for the callback.
        bool gave_up = false;
        {
          l.unlock();
          tw::internal::ContextWake wake(ctx, mu_, room_cv_);
          l.lock();
          room_cv_.wait(l, [&] { return queue_.size() < kDispatchQueueCapacity || stopped_ || wake.fired(); });
          gave_up = !stopped_ && queue_.size() >= kDispatchQueueCapacity;
          l.unlock();
        }
        if (gave_up) return ctx.Err();
        // The lock was dropped in between, so another caller may have taken the free place; the
        // loop tests the queue again.
        l.lock();
      }
      if (stopped_) return {};
      // Nothing was ever offered: nothing to wait for.
      if (!thread_.joinable()) return {};
      queue_.push_back(item{{}, marker});
      size_.store(queue_.size(), std::memory_order_relaxed);
    }
    cv_.notify_one();
    // The marker fires when reached; a dispatcher that stops first fires
    // the markers it leaves behind.
    return marker->Wait(ctx);
  }

  // Only requests the stop and returns without waiting for the thread. Repeated calls are
  // harmless, and the destructor relies on that after CloseRecordDispatchers has already called
  // it.
  void stop() {
    bool never_started = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      // Without a thread, run() will not set stopped_ or fire the signal, so it is done here;
      // otherwise waitStopped would last until its context ends.
      if (!thread_.joinable() && !stopped_) {
        stopped_ = true;
        never_started = true;
      }
    }
    cv_.notify_all();
    if (never_started) {
      room_cv_.notify_all();
      stopped_signal_.Notify();
    }
  }

  Error waitStopped(const Context& ctx) { return stopped_signal_.Wait(ctx); }

 private:
  // Either a record to append, with a null marker, or a flush marker beside an empty record.
  struct item {
    record r;
    std::shared_ptr<Notification> marker;
  };

  void handle(item& it) {
    // Runs without mu_ held. The result of an append goes no further, since the offer that queued
    // the record has long returned.
    if (it.marker) {
      it.marker->Notify();
    } else {
      (void)writer_.Append(it.r);
    }
  }

  // Call with mu_ held, which keeps two offers from starting two threads. The new thread blocks on
  // mu_ in run() until the offer has queued its item.
  bool startLocked() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      // The stop wins over a queue that still has items; those are taken over below.
      if (stop_) break;
      item it = std::move(queue_.front());
      queue_.pop_front();
      size_.store(queue_.size(), std::memory_order_relaxed);
      // An append can wait seconds for the lock file, so mu_ is released to keep offers from
      // blocking meanwhile.
      l.unlock();
      room_cv_.notify_all();
      handle(it);
      l.lock();
    }
    // What is queued at the stop is handled; later offers never are.
    std::deque<item> rest;
    // The swap fixes the set of items still to be handled, so offers arriving during the drain
    // cannot prolong it.
    rest.swap(queue_);
    size_.store(0, std::memory_order_relaxed);
    l.unlock();
    for (item& it : rest) handle(it);
    l.lock();
    // Set in the same locked section that releases the leftover markers. A concurrent flush has
    // therefore either queued its marker, which is fired here, or sees stopped_ and returns.
    stopped_ = true;
    // Markers offered after the stop are released: nothing will reach them.
    for (item& it : queue_) {
      if (it.marker) it.marker->Notify();
    }
    l.unlock();
    room_cv_.notify_all();
    stopped_signal_.Notify();
  }

  // Used by the thread without mu_, which is why it is const.
  const Writer writer_;
  std::mutex mu_;
  std::condition_variable cv_;       // an item or the stop
  std::condition_variable room_cv_;  // room in the queue, or stopped
  std::deque<item> queue_;           // guarded by mu_
  std::atomic<size_t> size_{0};      // queue_.size(), written under mu_
  bool stop_ = false;                // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
  Notification stopped_signal_;
  std::jthread thread_;
};

namespace {

struct dispatcherRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<recordDispatcher>> by_dir;  // guarded by mu
};

dispatcherRegistry& dispatchers() {
  static auto* const r = new dispatcherRegistry();  // leaked: used until the process ends
  return *r;
}

}  // namespace

std::shared_ptr<recordDispatcher> dispatcherFor(const Writer& w) {
  const std::string d(TrimSpace(w.dir));
  if (d.empty()) return nullptr;
  dispatcherRegistry& reg = dispatchers();
  std::lock_guard<std::mutex> l(reg.mu);
  // Creates a null slot when the directory is new. Lookup and creation share one hold of the lock,
  // so concurrent callers get the same dispatcher; the manager of the first writer stays in use,
  // and that of later ones is ignored.
  std::shared_ptr<recordDispatcher>& slot = reg.by_dir[d];
  if (!slot) slot = std::make_shared<recordDispatcher>(Writer{d, w.manager});
  return slot;
}

std::shared_ptr<recordDispatcher> existingDispatcher(std::string_view dir) {
  dispatcherRegistry& reg = dispatchers();
  std::lock_guard<std::mutex> l(reg.mu);
  auto it = reg.by_dir.find(std::string(TrimSpace(dir)));
  return it == reg.by_dir.end() ? nullptr : it->second;
}

bool dispatcherFull(const recordDispatcher* d) {
  return d == nullptr || d->full();
}

bool offerRecord(recordDispatcher* d, record r) {
  return d != nullptr && d->offer(std::move(r));
}

Error flushDispatcher(recordDispatcher* d, const Context& ctx) {
  return d == nullptr ? Error() : d->flush(ctx);
}

Error Flush(const Context& ctx, std::string_view dir) {
  const std::string d(TrimSpace(dir));
  std::shared_ptr<recordDispatcher> disp = existingDispatcher(d);
  // The dispatcher goes first because its appends are what queue receipts in the catalog; the
  // other order could miss them. An error here leaves the catalog unflushed.
  TW_TRY(flushDispatcher(disp.get(), ctx));
  if (std::shared_ptr<usageManager> m = existingUsageManager(d)) {
    if (std::shared_ptr<usagecatalog::Catalog> cat = m->catalog()) return cat->Flush(ctx);
  }
  return {};
}

Error CloseRecordDispatchers(const Context& ctx) {
  std::map<std::string, std::shared_ptr<recordDispatcher>> taken;
  {
    dispatcherRegistry& reg = dispatchers();
    std::lock_guard<std::mutex> l(reg.mu);
    // Taking the whole map under the lock lets new dispatchers be registered at once, and the
    // waits below run without blocking the registry.
    taken.swap(reg.by_dir);
  }
  // All are told to stop before the first wait, so that they drain side by side within the one
  // context.
  for (auto& [dir, d] : taken) d->stop();
  Error first;
  for (auto& [dir, d] : taken) {
    if (Error err = d->waitStopped(ctx); err && !first) first = err;
  }
  return first;
}

// ---------------------------------------------------------------------------
// Reading.

DecodedRecords decodeRecords(std::string_view data) {
  DecodedRecords out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    // The end includes the line feed when there is one. For "a\nb" the first line is bytes 0 to 2
    // and the second, without a line feed, 2 to 3.
    const size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    if (end - pos > kMaxLineBytes) {
      out.err = Errorf("usage record line longer than %d bytes", static_cast<int64_t>(kMaxLineBytes));
      return out;
    }
    std::string_view line = data.substr(pos, end - pos);
    pos = end;
    line = TrimSpace(line);
    if (line.empty()) continue;
    Result<record> r = DecodeRecord(line);
    if (r.ok()) out.records.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<record>> readDaily(std::string_view dir, std::string_view day) {
  const std::string d(TrimSpace(dir));
  if (d.empty()) return std::vector<record>{};
  const std::string path = JoinPath(d, std::string(day) + ".jsonl");
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::vector<record>{};
    return ErrnoError("open", path, errno);
  }
  std::string data;
  struct stat st{};
  // Only a hint to save reallocations: the file may grow during the read, and the loop goes on
  // until read returns 0.
  if (::fstat(fd.get(), &st) == 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  DecodedRecords dec = decodeRecords(data);
  // A line over the limit fails the whole day; the records decoded before it are dropped here.
  if (dec.err) return dec.err;
  return std::move(dec.records);
}

Result<std::map<std::string, std::vector<record>>> readDailyRange(std::string_view dir,
                                                                  const std::vector<std::string>& days) {
  std::map<std::string, std::vector<record>> out;
  const std::string d(TrimSpace(dir));
  if (d.empty() || days.empty()) return out;
  DIR* dp = ::opendir(d.c_str());
  if (dp == nullptr) {
    if (errno == ENOENT) return out;
    return ErrnoError("open", d, errno);
  }
  // Names are gathered first, so the directory is closed before any read that can return early.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (HasSuffix(name, ".jsonl")) names.push_back(std::move(name));
  }
  ::closedir(dp);
  // readdir gives no fixed order; sorting means that when several days fail, the error of the
  // earliest is returned.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string day(TrimSuffix(name, ".jsonl"));
    if (std::find(days.begin(), days.end(), day) == days.end()) continue;
    struct stat st{};
    if (::stat(JoinPath(d, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    TW_ASSIGN_OR_RETURN(std::vector<record> recs, readDaily(d, day));
    // A listed day without decodable records gets an empty vector, while a day without a file has
    // no key at all.
    out[day] = std::move(recs);
  }
  return out;
}

Time dayStart(const Time& t) {
  return StartOfDay(t.Date(), t.GetZone());
}

std::vector<std::string> daysInRange(const Time& from, const Time& to) {
  std::vector<std::string> out;
  CivilDate a = from.Date(), b = to.Date();
  if (b < a) return out;
  // Both ends are included: 2026-02-27 to 2026-03-01 gives 2026-02-27, 2026-02-28 and 2026-03-01.
  for (CivilDate d = a; d <= b; d = d.AddDays(1)) out.push_back(d.String());
  return out;
}

std::string providerOf(std::string_view model_ref) {
  return usagecatalog::providerOf(model_ref);
}

// The day is passed in rather than derived from the record, so Append can give the entry the same
// string it used for the file name and the receipt.
usagecatalog::Entry usageEntry(std::string_view day, const record& r) {
  usagecatalog::Entry e;
  e.Day = std::string(day);
  e.Source = r.source;
  e.ModelRef = r.model;
  e.Provider = providerOf(r.model);
  e.Prompt = r.prompt;
  e.Completion = r.completion;
  e.Reasoning = r.reasoning;
  e.CacheHit = r.cache_hit;
  e.CacheMiss = r.cache_miss;
  e.Total = r.total;
  e.Requests = r.requests;
  // A flag in the record becomes a count in the entry.
  e.Turns = r.turn ? 1 : 0;
  return e;
}

}  // namespace tw::stats
