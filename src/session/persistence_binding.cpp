#include "session/persistence_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/sync.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"
#include "session/offset_index.h"

namespace tw::session {
namespace {

constexpr size_t kCompareChunk = 1048576;

const Error& runtimeClosed() {
  static const Error err = Error::New("session runtime is closed");
  return err;
}

int64_t clampWeight(int64_t w) {
  return std::clamp<int64_t>(w, 1, kQueueBudgetBytes);
}

Error fsyncFd(int fd) {
  if (::fsync(fd) != 0) return ErrnoError("sync", "", errno);
  return {};
}

// Reads exactly buf.size() bytes at offset; false on a short read.
Result<bool> preadFull(int fd, std::string& buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", "", errno);
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Compares n bytes of a at a_off with b at b_off in 1 MiB chunks.
Result<bool> equalReaderPrefix(const Context& ctx, int a, int64_t a_off, int b, int64_t b_off, int64_t n) {
  if (n <= 0) return true;
  std::string ba(static_cast<size_t>(std::min<int64_t>(n, kCompareChunk)), '\0');
  std::string bb(ba.size(), '\0');
  int64_t done = 0;
  while (done < n) {
    TW_TRY(ctx.Err());
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(n - done, kCompareChunk));
    ba.resize(chunk);
    bb.resize(chunk);
    auto ra = preadFull(a, ba, a_off + done);
    auto rb = preadFull(b, bb, b_off + done);
    std::vector<Error> errs;
    if (!ra.ok()) errs.push_back(ra.error());
    if (!rb.ok()) errs.push_back(rb.error());
    if (!errs.empty()) return Join(errs);
    if (!*ra || !*rb || ba != bb) return false;
    done += static_cast<int64_t>(chunk);
  }
  return true;
}

// Writes the staged bytes again at `start` through a descriptor without
// O_APPEND. After a failed fsync the kernel may report a later fsync as
// successful although the pages it dropped never reached the disk; writing
// the verified bytes again makes the next fsync cover them.
Error rewriteStagedAt(const std::string& log_path, int staged_fd, int64_t start, int64_t bytes, const SyncFn& sync) {
  const int raw = ::open(log_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (raw < 0) return ErrnoError("open", log_path, errno);
  fileutil::UniqueFd fd(raw);
  std::string buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(bytes, 1), kCompareChunk)), '\0');
  int64_t done = 0;
  while (done < bytes) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(bytes - done, kCompareChunk));
    buf.resize(chunk);
    TW_ASSIGN_OR_RETURN(bool full, preadFull(staged_fd, buf, done));
    if (!full) return Errorf("staged append evidence is shorter than %d bytes", bytes);
    size_t written = 0;
    while (written < chunk) {
      const ssize_t n =
          ::pwrite(fd.get(), buf.data() + written, chunk - written, start + done + static_cast<int64_t>(written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", log_path, errno);
      }
      written += static_cast<size_t>(n);
    }
    done += static_cast<int64_t>(chunk);
  }
  TW_TRY(sync ? sync(fd.get()) : fsyncFd(fd.get()));
  if (int code = fd.Close()) return ErrnoError("close", log_path, code);
  return {};
}

}  // namespace

int64_t commitHotBytes(const Commit& c) {
  int64_t n = 512;
  for (const Event& e : c.events) {
    n += 256 + static_cast<int64_t>(e.id.size() + e.kind.size() + e.payload.str().size());
    if (e.payload_ref) {
      const auto& r = *e.payload_ref;
      n += 64 + static_cast<int64_t>(r.digest.size() + r.media_type.size() + r.name.size() + r.index_digest.size());
    }
    if (n > kQueueBudgetBytes) break;
  }
  return clampWeight(n);
}

struct PersistenceBinding::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void Fire() {
    {
      std::lock_guard l(mu);
      fired = true;
    }
    cv.notify_all();
  }
  // Waits until fired or extra() turns true (checked under mu) or ctx ends.
  Error Wait(const Context& ctx, const std::function<bool()>& extra = {}) {
    std::unique_lock l(mu);
    if (fired || (extra && extra())) return {};
    TW_TRY(ctx.Err());
    bool done = false;
    {
      tw::internal::ContextWake wake(ctx, mu, cv);
      cv.wait(l, [&] { return fired || wake.fired() || (extra && extra()); });
      done = fired || (extra && extra());
      // The wake goes without mu held: when the context ended meanwhile its
      // destructor takes mu to wait for the callback.
      l.unlock();
    }
    return done ? Error() : ctx.Err();
  }
};

struct PersistenceBinding::FlushTask {
  std::mutex mu;
  bool done = false;
  Error result;
  std::shared_ptr<Signal> notify;  // fired when done, so FlushThrough can wait on both
};

void queueReservation::release() {
  {
    std::lock_guard l(mu_);
    if (state_ != 0) return;
    state_ = 2;
  }
  if (auto b = binding_.lock()) b->releaseReservation(*this);
}

void PersistenceBinding::releaseReservation(queueReservation& r) {
  std::lock_guard l(mu_);
  reserved_bytes_ -= r.bytes_;
  fireSpaceChangedLocked();
}

std::shared_ptr<PersistenceBinding> PersistenceBinding::New(std::shared_ptr<SessionHandle> handle, std::string dir,
                                                            uint64_t durable, AfterFuncFn after, SyncFn sync) {
  return std::shared_ptr<PersistenceBinding>(
      new PersistenceBinding(std::move(handle), std::move(dir), durable, std::move(after), std::move(sync)));
}

PersistenceBinding::PersistenceBinding(std::shared_ptr<SessionHandle> handle, std::string dir, uint64_t durable,
                                       AfterFuncFn after, SyncFn sync)
    : handle_(std::move(handle)),
      dir_(std::move(dir)),
      after_func_(std::move(after)),
      sync_fn_(std::move(sync)),
      durable_(durable),
      space_changed_(std::make_shared<Signal>()) {
  if (!after_func_) {
    after_func_ = [](Duration d, std::function<void()> fn) { return RealClock().AfterFunc(d, std::move(fn)); };
  }
  if (!sync_fn_) sync_fn_ = fsyncFd;
}

PersistenceBinding::~PersistenceBinding() {
  std::shared_ptr<TimerHandle> timer, publish_timer;
  {
    std::lock_guard l(mu_);
    timer = std::move(timer_);
    publish_timer = std::move(publish_timer_);
  }
  if (timer) timer->Stop();
  if (publish_timer) publish_timer->Stop();
}

void PersistenceBinding::setSources(bindingSources sources, bool disable_recovery_publish) {
  std::lock_guard l(mu_);
  sources_ = std::move(sources);
  disable_recovery_publish_ = disable_recovery_publish;
}

void PersistenceBinding::setPublishInterval(Duration d) {
  std::lock_guard l(mu_);
  publish_interval_ = d;
}

void PersistenceBinding::popFrontLocked(size_t n) {
  for (size_t i = 0; i < n; ++i) hot_bytes_ -= weights_[i];
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  weights_.erase(weights_.begin(), weights_.begin() + static_cast<std::ptrdiff_t>(n));
}

void PersistenceBinding::fireSpaceChangedLocked() {
  auto old = std::move(space_changed_);
  space_changed_ = std::make_shared<Signal>();
  old->Fire();
}

Result<std::shared_ptr<queueReservation>> PersistenceBinding::reserve(const Context& ctx, int64_t weight) {
  weight = clampWeight(weight);
  while (true) {
    std::shared_ptr<Signal> wait;
    {
      std::lock_guard l(mu_);
      if (!accepting_ || closed_) return runtimeClosed();
      if (hot_bytes_ + reserved_bytes_ + weight <= kQueueBudgetBytes) {
        reserved_bytes_ += weight;
        return std::shared_ptr<queueReservation>(new queueReservation(shared_from_this(), weight));
      }
      wait = space_changed_;
    }
    TW_TRY(wait->Wait(ctx));
  }
}

Error PersistenceBinding::accept(const std::shared_ptr<queueReservation>& r, const std::function<void()>& apply,
                                 Commit commit) {
  return accept(r, apply, std::make_shared<const Commit>(std::move(commit)));
}

Error PersistenceBinding::accept(const std::shared_ptr<queueReservation>& r, const std::function<void()>& apply,
                                 std::shared_ptr<const Commit> commit) {
  std::unique_lock l(mu_);
  if (!accepting_ || closed_) {
    if (r && r->binding_.lock().get() == this) {
      bool was_open = false;
      {
        std::lock_guard rl(r->mu_);
        if (r->state_ == 0) {
          r->state_ = 2;
          was_open = true;
        }
      }
      if (was_open) {
        reserved_bytes_ -= r->bytes_;
        fireSpaceChangedLocked();
      }
    }
    return runtimeClosed();
  }
  if (!r || r->binding_.lock().get() != this) return Error::New("session: missing or foreign queue reservation");
  {
    std::lock_guard rl(r->mu_);
    if (r->state_ != 0) return Error::New("session: queue reservation is no longer valid");
    r->state_ = 1;
  }
  reserved_bytes_ -= r->bytes_;
  hot_bytes_ += r->bytes_;
  queue_.push_back(std::move(commit));
  weights_.push_back(r->bytes_);
  if (apply) apply();
  if (!timer_ && !draining_ && !auto_paused_) {
    std::weak_ptr<PersistenceBinding> weak = weak_from_this();
    timer_ = after_func_(kDrainDelay, [weak] {
      if (auto self = weak.lock()) self->runBackgroundPass();
    });
  }
  return {};
}

void PersistenceBinding::runBackgroundPass() {
  // The timer's own thread must not block on file work: run the pass on a
  // task of its own.
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    tasks_++;
  }
  GoProcessThread([self = shared_from_this()] {
    (void)self->drain(Context(), false);
    std::lock_guard l(self->mu_);
    self->tasks_--;
    self->tasks_cv_.notify_all();
  });
}

void PersistenceBinding::stopAccepting() {
  std::lock_guard l(mu_);
  accepting_ = false;
  fireSpaceChangedLocked();
}

PersistenceProgress PersistenceBinding::progress() const {
  std::lock_guard l(mu_);
  PersistenceProgress p;
  p.durable = durable_;
  if (write_err_) {
    p.state = Is(write_err_, ErrUncertainPersistence) ? "uncertain" : "failed";
    p.error = write_err_.Message();
  } else if (!queue_.empty() || draining_) {
    p.state = "pending";
  }
  return p;
}

uint64_t PersistenceBinding::durableSequence() const {
  std::lock_guard l(mu_);
  return durable_;
}

Error PersistenceBinding::drain(const Context& ctx, bool flush, bool publish) {
  std::lock_guard drain_lock(drain_mu_);
  while (true) {
    std::vector<std::shared_ptr<const Commit>> snapshot;
    std::optional<UncertainWrite> uncertain;
    SessionHandle* handle = nullptr;
    std::shared_ptr<TimerHandle> timer;
    {
      std::unique_lock l(mu_);
      if (closed_ || !handle_) return ErrFileClosed();
      timer = std::move(timer_);
      if (timer) timer->Stop();
      if (queue_.empty()) {
        draining_ = false;
        l.unlock();
        if (publish) publishOrDeferHeld();
        return {};
      }
      if (uncertain_ && !flush) {
        draining_ = false;
        return write_err_;
      }
      draining_ = true;
      snapshot = queue_;
      uncertain = uncertain_;
      handle = handle_.get();
    }

    Error err;
    bool appended = false;
    if (uncertain) {
      auto [settled, rerr] = reconcileUncertain(ctx, handle, *uncertain);
      err = rerr;
      if (!err && settled) {
        const size_t n = uncertain->commit_count;
        if (n == 0 || n > snapshot.size()) {
          err = Errorf("%w: uncertain batch commit count %d exceeds pending prefix %d", ErrDamagedStore, n,
                       snapshot.size());
        } else {
          std::unique_lock l(mu_);
          bool same = queue_.size() >= n;
          for (size_t i = 0; same && i < n; ++i) same = queue_[i]->id == snapshot[i]->id;
          if (!same) {
            write_err_ = Errorf("%w: uncertain batch no longer matches pending prefix", ErrDamagedStore);
            draining_ = false;
            auto_paused_ = true;
            return write_err_;
          }
          popFrontLocked(n);
          fireSpaceChangedLocked();
          durable_ = std::max(durable_, snapshot[n - 1]->LastSequence());
          write_err_ = {};
          uncertain_.reset();
          auto_paused_ = false;
          const bool more = !queue_.empty();
          if (!more) draining_ = false;
          const tellDurable told = tellDurableLocked();
          l.unlock();
          told();
          if (more) continue;
          if (publish) publishOrDeferHeld();
          return {};
        }
      }
    }
    if (!err) {
      {
        // The batch was not in the log: forget the settled evidence before
        // writing it again.
        std::lock_guard l(mu_);
        uncertain_.reset();
      }
      // The commits are copied for the log outside the binding's lock, so
      // accepting goes on while a large queue is written.
      std::vector<Commit> batch;
      batch.reserve(snapshot.size());
      for (const auto& c : snapshot) batch.push_back(*c);
      err = handle->Append(ctx, batch);
      appended = !err;
    }
    std::unique_lock l(mu_);
    if (!appended) {
      draining_ = false;
      write_err_ = err;
      if (const UncertainWrite* u = As<UncertainWrite>(err)) uncertain_ = *u;
      auto_paused_ = true;
      return err;
    }
    bool same = queue_.size() >= snapshot.size();
    for (size_t i = 0; same && i < snapshot.size(); ++i) same = queue_[i]->id == snapshot[i]->id;
    if (!same) {
      write_err_ = Errorf("%w: pending batch order changed", ErrDamagedStore);
      draining_ = false;
      auto_paused_ = true;
      return write_err_;
    }
    popFrontLocked(snapshot.size());
    fireSpaceChangedLocked();
    durable_ = std::max(durable_, snapshot.back()->LastSequence());
    write_err_ = {};
    uncertain_.reset();
    auto_paused_ = false;
    const bool more = !queue_.empty();
    if (!more) draining_ = false;
    const tellDurable told = tellDurableLocked();
    l.unlock();
    told();
    if (more) continue;
    if (publish) publishOrDeferHeld();
    return {};
  }
}

PersistenceBinding::tellDurable PersistenceBinding::tellDurableLocked() const {
  return tellDurable{sources_.durable, durable_};
}

std::pair<bool, Error> PersistenceBinding::reconcileUncertain(const Context& ctx, SessionHandle* handle,
                                                              const UncertainWrite& u) {
  if (Error e = ctx.Err()) return {false, e};
  auto* store = dynamic_cast<Store*>(handle);
  if (!store) return {false, Errorf("%w: handle cannot reconcile an uncertain append", ErrUncertainPersistence)};
  auto fd = store->writableFile();
  if (!fd.ok()) return {false, Errorf("%w: %w", ErrUncertainPersistence, fd.error())};
  struct stat st;
  if (::fstat(*fd, &st) != 0) return {false, Errorf("%w: %w", ErrUncertainPersistence, ErrnoError("stat", "", errno))};
  const int64_t size = st.st_size;
  if (size < u.start)
    return {false, Errorf("%w: log shrank below uncertain offset %d", ErrUncertainPersistence, u.start)};
  // Nothing of the batch reached the log: it is appended again. The staged
  // copy is no longer evidence of anything.
  if (size == u.start) {
    ::unlink(u.staged_path.c_str());
    return {false, {}};
  }
  const int sraw = ::open(u.staged_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (sraw < 0) {
    return {false, Errorf("%w: open staged append evidence: %w", ErrUncertainPersistence,
                          ErrnoError("open", u.staged_path, errno))};
  }
  fileutil::UniqueFd staged(sraw);
  struct stat sst;
  if (::fstat(staged.get(), &sst) != 0) {
    return {false, Errorf("%w: staged append evidence changed: %w", ErrUncertainPersistence,
                          ErrnoError("stat", u.staged_path, errno))};
  }
  if (sst.st_size != u.staged_bytes) {
    return {false, Errorf("%w: staged append evidence changed", ErrUncertainPersistence)};
  }
  const int64_t tail = size - u.start;
  if (tail > u.staged_bytes) {
    return {false, Errorf("%w: on-disk tail exceeds staged batch at offset %d", ErrUncertainPersistence, u.start)};
  }
  auto equal = equalReaderPrefix(ctx, *fd, u.start, staged.get(), 0, tail);
  if (!equal.ok()) return {false, Errorf("%w: inspect uncertain tail: %w", ErrUncertainPersistence, equal.error())};
  if (!*equal) {
    return {false, Errorf("%w: on-disk tail does not match batch at offset %d", ErrUncertainPersistence, u.start)};
  }
  const std::string log_path = JoinPath(store->Dir(), kLogFile);
  if (tail == u.staged_bytes) {
    if (Error e = rewriteStagedAt(log_path, staged.get(), u.start, u.staged_bytes, sync_fn_)) {
      UncertainWrite again = u;
      Error cause = Errorf("fsync verified append: %w", e);
      again.cause = cause;
      std::string text =
          Sprintf("%v: append at offset %d may have changed the log: %v", ErrUncertainPersistence, u.start, cause);
      return {false, Error::Typed(std::move(again), std::move(text), {ErrUncertainPersistence})};
    }
    if (Error e = store->adoptVerifiedAppend(u.start)) {
      return {false, Errorf("%w: rebuild index after verified append: %w", ErrUncertainPersistence, e)};
    }
    staged.Reset();
    ::unlink(u.staged_path.c_str());
    return {true, {}};
  }
  auto kept = preserveAndTruncateTail(log_path, u.start, "uncertain");
  if (!kept.ok()) return {false, Errorf("%w: preserve partial tail: %w", ErrUncertainPersistence, kept.error())};
  if (::lseek(*fd, 0, SEEK_END) < 0) {
    return {false, Errorf("%w: seek repaired log: %w", ErrUncertainPersistence, ErrnoError("seek", log_path, errno))};
  }
  staged.Reset();
  ::unlink(u.staged_path.c_str());
  return {false, {}};
}

bool PersistenceBinding::durablePublication::current(const std::string& path, uint64_t d) const {
  if (!file || sequence != d) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FileStamp now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size, modTimeNanos(st)};
  return now == *file;
}

void PersistenceBinding::durablePublication::record(const std::string& path, uint64_t d) {
  // The file was just written for d by this binding, the session's only
  // writer; its status is enough to know it unchanged later.
  file.reset();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  sequence = d;
  file = FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size, modTimeNanos(st)};
}

void PersistenceBinding::refreshCatalogMetadata(bool final, bool disposable) {
  bindingSources sources;
  bool disabled;
  bool left;
  uint64_t d;
  {
    std::lock_guard l(mu_);
    if (closed_ || !queue_.empty()) return;
    sources = sources_;
    disabled = disable_recovery_publish_;
    left = recovery_left_to_open_;
    d = durable_;
  }
  if (left) {
    // The cache still learns how far the durable log reaches (a no-op when
    // it knows already); disposable as the checkpoint is, so a failure is
    // met by the next open's publication.
    if (!disabled && sources.recovery_coverage && d > 0) {
      internal::killPoint("publication");
      (void)sources.recovery_coverage(d);
    }
    if (disposable) publishDisposableHeld(sources, d);
    return;
  }
  bool recovery_done = false;
  if (!disabled && sources.recovery && dynamic_cast<Store*>(handle_.get())) {
    if (!sources.recovery_file.empty() && recovery_publication_.current(sources.recovery_file, d)) {
      recovery_done = true;
    } else {
      internal::killPoint("publication");
      auto published = sources.recovery(d, final);
      if (published.ok() && *published) {
        recovery_done = true;
        if (!sources.recovery_file.empty()) recovery_publication_.record(sources.recovery_file, d);
      }
    }
  }
  if (disposable) publishDisposableHeld(sources, d);
  if (sources.recovery_published && (recovery_done || disabled || !sources.recovery)) {
    sources.recovery_published(d, recovery_done);
  }
}

void PersistenceBinding::publishAfterFlush() {
  std::lock_guard dl(drain_mu_);
  publishOrDeferHeld();
}

void PersistenceBinding::publishOrDeferHeld() {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<TimerHandle> timer;
  {
    std::lock_guard l(mu_);
    // A pass that follows publishes (refreshCatalogMetadata makes nothing
    // while commits are queued).
    if (closed_ || !queue_.empty()) return;
    if (last_publication_ && now - *last_publication_ < publish_interval_) {
      publication_deferred_ = true;
      if (!publish_timer_) {
        const uint64_t generation = ++publish_generation_;
        std::weak_ptr<PersistenceBinding> weak = weak_from_this();
        publish_timer_ = after_func_(*last_publication_ + publish_interval_ - now, [weak, generation] {
          if (auto self = weak.lock()) self->runDeferredPublication(generation);
        });
      }
      return;
    }
    publication_deferred_ = false;
    timer = std::move(publish_timer_);
    last_publication_ = now;
  }
  if (timer) timer->Stop();
  refreshCatalogMetadata();
}

bool PersistenceBinding::takeDeferredPublication() {
  std::shared_ptr<TimerHandle> timer;
  {
    std::lock_guard l(mu_);
    // While commits are queued the pass that writes them publishes (at once,
    // as the interval has passed, or when the timer still armed fires).
    if (!publication_deferred_ || !queue_.empty()) return false;
    publication_deferred_ = false;
    timer = std::move(publish_timer_);
    last_publication_ = std::chrono::steady_clock::now();
  }
  if (timer) timer->Stop();
  return true;
}

void PersistenceBinding::runDeferredPublication(uint64_t generation) {
  // As a background pass: the timer's thread does no file work.
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    tasks_++;
  }
  GoProcessThread([self = shared_from_this(), generation] {
    {
      std::lock_guard dl(self->drain_mu_);
      bool due;
      {
        std::lock_guard l(self->mu_);
        // A publication made meanwhile took this one along; a timer armed
        // since stands for what was deferred after it.
        due = self->publication_deferred_ && self->publish_generation_ == generation;
        // It has fired: a deferral that outlasts it (commits queued now)
        // arms a timer of its own.
        if (due) self->publish_timer_.reset();
      }
      if (due && self->takeDeferredPublication()) self->refreshCatalogMetadata();
    }
    std::lock_guard l(self->mu_);
    self->tasks_--;
    self->tasks_cv_.notify_all();
  });
}

void PersistenceBinding::publishDisposableHeld(const bindingSources& sources, uint64_t d) {
  if (auto* store = dynamic_cast<Store*>(handle_.get())) store->publishIndex();
  if (sources.metadata) {
    const std::string path =
        JoinPath(JoinPath(JoinPath(tw::Dir(dir_), kQueryCacheDir), Base(dir_)), "catalog-metadata.json");
    if (!catalog_publication_.current(path, d)) {
      internal::killPoint("publication");
      auto written = sources.metadata(d, path);
      if (written.ok() && *written) catalog_publication_.record(path, d);
    }
  }
}

void PersistenceBinding::leaveRecoveryToNextOpen() {
  std::lock_guard l(mu_);
  recovery_left_to_open_ = true;
}

void PersistenceBinding::settle() {
  {
    std::unique_lock l(mu_);
    tasks_cv_.wait(l, [&] { return tasks_ == 0; });
  }
  {
    std::lock_guard dl(drain_mu_);
    if (takeDeferredPublication()) refreshCatalogMetadata();
  }
  // A deferred publication's task that started meanwhile finds nothing to do.
  std::unique_lock l(mu_);
  tasks_cv_.wait(l, [&] { return tasks_ == 0; });
}

std::shared_ptr<PersistenceBinding::FlushTask> PersistenceBinding::startFlushTask() {
  auto task = std::make_shared<FlushTask>();
  {
    std::lock_guard l(mu_);
    tasks_++;
  }
  GoProcessThread([self = shared_from_this(), task] {
    // The waiter needs the log durable, nothing more: the publications
    // (recovery checkpoint, recent snapshot, offset index, catalogue record)
    // follow once it has its answer (a pass that ended in an error makes
    // none; the next pass or the close does).
    Error err = self->drain(Context(), true, false);
    std::shared_ptr<Signal> notify;
    {
      std::lock_guard l(task->mu);
      task->done = true;
      task->result = err;
      notify = task->notify;
    }
    if (notify) notify->Fire();
    {
      std::lock_guard l(self->mu_);
      // Wakes FlushThrough, which waits on the space signal and this result.
      self->fireSpaceChangedLocked();
    }
    if (!err) self->publishAfterFlush();
    std::lock_guard l(self->mu_);
    self->tasks_--;
    self->tasks_cv_.notify_all();
  });
  return task;
}

bool PersistenceBinding::nothingToFlush(DurableResult* out) const {
  std::lock_guard l(mu_);
  if (closed_) {
    *out = {durable_, ErrFileClosed()};
    return true;
  }
  // The queue is emptied under mu_ as the durable sequence passes it: an
  // empty queue without a write error is durable already.
  if (!queue_.empty() || uncertain_ || write_err_) return false;
  *out = {durable_, {}};
  return true;
}

DurableResult PersistenceBinding::flushInPlace() {
  {
    std::lock_guard l(mu_);
    tasks_++;
  }
  Error err = drain(Context(), true, false);
  {
    std::lock_guard l(mu_);
    fireSpaceChangedLocked();
  }
  if (!err) publishAfterFlushInPlace();
  const uint64_t d = durableSequence();
  std::lock_guard l(mu_);
  tasks_--;
  tasks_cv_.notify_all();
  return {d, err};
}

void PersistenceBinding::publishAfterFlushInPlace() {
  bool due;
  {
    std::lock_guard l(mu_);
    if (closed_ || !queue_.empty()) return;
    due = !last_publication_ || std::chrono::steady_clock::now() - *last_publication_ >= publish_interval_;
    if (due) tasks_++;
  }
  if (!due) {
    // Within the interval the publication only arms its timer: no file work.
    publishAfterFlush();
    return;
  }
  // The publication is file work the caller does not wait for.
  GoProcessThread([self = shared_from_this()] {
    self->publishAfterFlush();
    std::lock_guard l(self->mu_);
    self->tasks_--;
    self->tasks_cv_.notify_all();
  });
}

DurableResult PersistenceBinding::Flush(const Context& ctx) {
  if (Error e = ctx.Err()) return {durableSequence(), e};
  if (DurableResult done; nothingToFlush(&done)) {
    // As after a pass that found the queue empty.
    if (!done.error) publishAfterFlushInPlace();
    return done;
  }
  if (!ctx.CanBeCancelled()) return flushInPlace();
  auto task = startFlushTask();
  auto sig = std::make_shared<Signal>();
  {
    std::lock_guard l(task->mu);
    task->notify = sig;
    if (task->done) sig->fired = true;
  }
  Error waited = sig->Wait(ctx);
  bool done;
  Error result;
  {
    std::lock_guard l(task->mu);
    done = task->done;
    result = task->result;
  }
  // Never read the binding's state while holding the task's lock: the
  // binding fires signals under its own lock, and waiters check the task
  // under a signal's.
  if (done) return {durableSequence(), result};
  return {durableSequence(), waited ? waited : ctx.Err()};
}

DurableResult PersistenceBinding::FlushThrough(const Context& ctx, uint64_t s) {
  {
    std::lock_guard l(mu_);
    if (closed_) return {durable_, ErrFileClosed()};
  }
  if (Error e = ctx.Err()) return {durableSequence(), e};
  if (uint64_t d = durableSequence(); d >= s) return {d, {}};
  if (!ctx.CanBeCancelled()) {
    DurableResult r = flushInPlace();
    if (r.error || r.durable >= s) return r;
    return {r.durable, Errorf("session: watermark %d was not accepted", s)};
  }
  auto task = startFlushTask();
  auto done_sig = std::make_shared<Signal>();
  {
    std::lock_guard l(task->mu);
    task->notify = done_sig;
    if (task->done) done_sig->fired = true;
  }
  while (true) {
    std::shared_ptr<Signal> space;
    {
      std::lock_guard l(mu_);
      if (durable_ >= s) return {durable_, {}};
      space = space_changed_;
    }
    // Wake on either the space signal or the task's end.
    Error waited = space->Wait(ctx, [&] {
      std::lock_guard tl(task->mu);
      return task->done;
    });
    {
      std::lock_guard l(mu_);
      if (durable_ >= s) return {durable_, {}};
    }
    bool done;
    Error result;
    {
      std::lock_guard tl(task->mu);
      done = task->done;
      result = task->result;
    }
    if (done) {
      uint64_t d = durableSequence();
      if (d >= s) return {d, {}};
      if (result) return {d, result};
      return {d, Errorf("session: watermark %d was not accepted", s)};
    }
    if (waited) return {durableSequence(), waited};
  }
}

Error PersistenceBinding::freezePhysical(const std::function<Error()>& fn) {
  if (!fn) return {};
  std::lock_guard l(drain_mu_);
  return fn();
}

Error PersistenceBinding::Close(const Context&) {
  std::call_once(close_once_, [this] {
    bool pending;
    {
      std::lock_guard l(mu_);
      accepting_ = false;
      fireSpaceChangedLocked();
      pending = !queue_.empty() || uncertain_.has_value();
    }
    Error flush_err;
    if (pending) flush_err = Flush(Context()).error;
    std::lock_guard dl(drain_mu_);
    // A checkpoint that the passes deferred is published now, so that the
    // next open starts at the log's end; it stands for a publication still
    // waiting for its interval too.
    (void)takeDeferredPublication();
    if (!flush_err) refreshCatalogMetadata(true);
    std::shared_ptr<TimerHandle> timer, publish_timer;
    {
      std::lock_guard l(mu_);
      timer = std::move(timer_);
      publish_timer = std::move(publish_timer_);
      closed_ = true;
    }
    if (timer) timer->Stop();
    if (publish_timer) publish_timer->Stop();
    Error close = handle_ ? handle_->Close(Context()) : Error();
    std::vector<Error> errs;
    if (flush_err) errs.push_back(flush_err);
    if (close) errs.push_back(close);
    close_err_ = errs.empty() ? Error() : errs.size() == 1 ? errs[0] : Join(errs);
  });
  // Pass tasks that were started before the close end quickly now (a pass
  // on a closed binding returns at once); wait for them so none outlives it.
  std::unique_lock l(mu_);
  tasks_cv_.wait(l, [&] { return tasks_ == 0; });
  return close_err_;
}

}  // namespace tw::session
