/*
 * Keeps a session's commit log on disk, from creating the directory through opening it for
 * writing, appending, reading back and closing. Opening takes the writer lock, scans the log for
 * its last verified commit, sets a torn tail aside and raises the writer generation. An append is
 * checked against the next expected sequence, encoded into a staging file, copied to the end of
 * the log and fsynced; only then do the durable tip and the offset index move forward. Log writes
 * and the tip are guarded by mu_, the index by index_mu_, and the index file by a third lock, so
 * the order in which they are taken matters.
 */
#include "session/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"
#include "identitylock/identitylock.h"
#include "session/errors.h"
#include "session/names.h"
#include "session/recovery_cache.h"

namespace tw::session {

namespace internal {
void (*killPointHook)(const char* phase) = nullptr;
}  // namespace internal

namespace {

// Upper bound of the staging copy's buffer and the fixed buffer size of the tail copy.
constexpr size_t kCopyBuffer = 1048576;

// Default log flush and the flush of a preserved tail. Only the descriptor is known here, so the
// error carries no path.
Error FsyncFd(int fd) {
  if (::fsync(fd) != 0) return ErrnoError("sync", "", errno);
  return {};
}

Result<int64_t> FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", "", errno);
  return static_cast<int64_t>(st.st_size);
}

Error Uncertain(Error cause, int64_t start, std::string staged_path, int64_t staged_bytes, size_t count) {
  // The text is formatted before cause is moved into the evidence below; the other order would
  // print a moved-from error.
  std::string text =
      Sprintf("%v: append at offset %d may have changed the log: %v", ErrUncertainPersistence, start, cause);
  UncertainWrite w{std::move(cause), start, std::move(staged_path), staged_bytes, count};
  return Error::Typed(std::move(w), std::move(text), {ErrUncertainPersistence});
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Error copyStagedAppend(const Context& ctx, int staged_fd, LogWriter& w, const WriteFn& write_fn) {
  // The buffer is as large as the staged batch (a tool round's is a few
  // dozen kilobytes), at most kCopyBuffer, and left unfilled: a zero-filled
  // mebibyte for every append was the largest block the process held.
  size_t size = kCopyBuffer;
  struct stat st{};
  if (::fstat(staged_fd, &st) == 0 && st.st_size >= 0) {
    // A 40,000-byte batch gets a 40,000-byte buffer and is copied in one read if the read is not
    // short. The lower bound of 1 keeps a read result of 0 meaning end of file, even for an empty
    // staging file. When fstat fails, the size stays at kCopyBuffer.
    size = std::clamp<size_t>(static_cast<size_t>(st.st_size), 1, kCopyBuffer);
  }
  const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size);
  while (true) {
    // Cancellation is checked before each chunk, so it can stop the copy with part of the batch
    // already in the log. persist treats that like a failed write and looks at the log's size to
    // settle the outcome.
    TW_TRY(ctx.Err());
    ssize_t n;
    do {
      // Reads from the descriptor's current position, so the caller must have rewound the staging
      // file. A read interrupted by a signal before it got data is simply repeated.
      n = ::read(staged_fd, buf.get(), size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoError("read", "", errno);
    if (n == 0) return {};
    const std::string_view chunk(buf.get(), static_cast<size_t>(n));
    TW_TRY(write_fn ? write_fn(ctx, w, chunk) : writeAllContext(ctx, w, chunk));
  }
}

// Copies first and cuts second: the tail file is complete, fsynced and closed before the log is
// shortened, so a failure during the copy leaves the log as it was. For offset 900 in a 1000-byte
// log, 100 bytes go to the tail file and the log ends at 900. An offset equal to the size is
// accepted and yields an empty tail file.
Result<std::string> preserveAndTruncateTail(std::string_view log_path_view, int64_t offset, std::string_view label) {
  const std::string log_path(log_path_view);
  const int raw = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return ErrnoError("open", log_path, errno);
  fileutil::UniqueFd log(raw);
  TW_ASSIGN_OR_RETURN(int64_t size, FileSize(log.get()));
  if (offset < 0 || offset > size) return Errorf("invalid durable tail offset %d for %d-byte log", offset, size);
  const std::string tail_path =
      JoinPath(tw::Dir(log_path), Sprintf("events.%s-%d.tail", label, static_cast<long long>(NowNanos())));
  // O_EXCL makes a name clash fail instead of overwriting a tail preserved earlier.
  const int tfd = ::open(tail_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (tfd < 0) return Errorf("preserve original tail: %w", ErrnoError("open", tail_path, errno));
  fileutil::UniqueFd tail(tfd);
  std::vector<Error> errs;
  {
    std::string buf(kCopyBuffer, '\0');
    int64_t pos = offset;
    while (pos < size) {
      const ssize_t n = ::pread(log.get(), buf.data(), buf.size(), pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        errs.push_back(ErrnoError("read", log_path, errno));
        break;
      }
      if (n == 0) break;
      FdWriter w(tail.get());
      if (Error e = writeAllContext(Context(), w, std::string_view(buf.data(), static_cast<size_t>(n)))) {
        errs.push_back(e);
        break;
      }
      // pread may return less than asked, so the position advances by what was actually copied.
      pos += n;
    }
  }
  if (errs.empty()) {
    if (Error e = FsyncFd(tail.get())) errs.push_back(e);
  }
  if (int code = tail.Close()) errs.push_back(ErrnoError("close", tail_path, code));
  if (int code = log.Close()) errs.push_back(ErrnoError("close", log_path, code));
  // An incomplete copy is removed and the function returns before the log is opened for writing.
  if (!errs.empty()) {
    ::unlink(tail_path.c_str());
    return Errorf("preserve original tail: %w", Join(errs));
  }
  const int wfd = ::open(log_path.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (wfd < 0) return ErrnoError("open", log_path, errno);
  fileutil::UniqueFd w(wfd);
  if (::ftruncate(w.get(), offset) != 0) {
    errs.push_back(ErrnoError("truncate", log_path, errno));
  } else if (Error e = FsyncFd(w.get())) {
    errs.push_back(e);
  }
  if (int code = w.Close()) errs.push_back(ErrnoError("close", log_path, code));
  // At this point the tail file is complete, so it stays on disk even though the cut failed.
  if (!errs.empty()) return Errorf("truncate to durable prefix: %w", Join(errs));
  return tail_path;
}

namespace {

// Reads the durable log of a session directory through scan; a session with
// no log yet has no commits.
template <typename Scan>
Error scanDurableLog(std::string_view session_dir, const Scan& scan) {
  // The manifest is read before the log, so a directory without a readable manifest is an error,
  // while a readable manifest with no log is a successful scan that never calls the visitor.
  TW_TRY(readStoredManifest(JoinPath(session_dir, kManifestFile)));
  const std::string log_path = JoinPath(session_dir, kLogFile);
  const int raw = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return ErrnoError("open", log_path, errno);
  }
  fileutil::UniqueFd fd(raw);
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  FdSource src(fd.get());
  return scan(src, content);
}

}  // namespace

Error scanDurableCommits(std::string_view session_dir, const std::set<std::string, std::less<>>* kinds,
                         const CommitVisitor& visit) {
  return scanDurableLog(session_dir, [&](FdSource& src, const sessioncontent::Store& content) {
    // Offset 0 and sequence 1 start the scan at the beginning of the log; adoptVerifiedAppend uses
    // the same kind of scan from a later point.
    return scanV4CommitFile(Context(), src, 0, 1, &content, kinds, visit);
  });
}

Error scanDurableCommitRefs(std::string_view session_dir, const CommitVisitor& visit) {
  return scanDurableLog(session_dir, [&](FdSource& src, const sessioncontent::Store& content) {
    return scanV4CommitFileRefs(Context(), src, 0, 1, &content, nullptr, visit);
  });
}

Error scanDurableCommitFrames(std::string_view session_dir, const CommitFramesVisitor& visit) {
  return scanDurableLog(session_dir, [&](FdSource& src, const sessioncontent::Store& content) {
    return scanV4CommitFileFrames(Context(), src, 0, 1, &content, nullptr, visit);
  });
}

ReplayResult Replay(std::string_view session_dir, const std::set<std::string, std::less<>>* kinds) {
  ReplayResult out;
  out.error = scanDurableCommits(session_dir, kinds, [&](int64_t, Commit& c) {
    // Each commit is moved out of the scan and kept, so the whole result sits in memory at once;
    // the scan functions suit callers that can handle one commit at a time.
    out.commits.push_back(std::move(c));
    return true;
  });
  return out;
}

Error createSessionDir(std::string_view session_dir, std::string_view session_id, WallTime created_at) {
  TW_TRY(ValidateSessionID(session_id));
  TW_TRY(makeDirs(session_dir));
  const std::string manifest_path = JoinPath(session_dir, kManifestFile);
  // This check has to come before the log is written below, because that write replaces the log
  // with an empty one.
  if (::access(manifest_path.c_str(), F_OK) == 0) {
    return Errorf("%w: %s", ErrSessionExists, std::string(TrimSpace(session_id)));
  }
  Manifest m;
  m.schema_version = kManifestSchemaVersion;
  m.codec = kFramedCodec;
  m.storage_revision = kStorageRevision;
  m.content_root = kDefaultContentRoot;
  m.session_id = std::string(TrimSpace(session_id));
  m.created_at.value = created_at;
  // The log is created before the manifest, whose presence marks the session as existing. If the
  // work stops between the two, a second call still passes the check above and can finish the
  // creation.
  TW_TRY(fileutil::AtomicWriteFileStrict(JoinPath(session_dir, kLogFile), "", 0600));
  return writeManifestFile(manifest_path, m);
}

Result<std::unique_ptr<Store>> openStoreForWriting(const Context& ctx, std::string_view session_dir_view,
                                                   StoreOptions opts) {
  TW_TRY(ctx.Err());
  const std::string dir = CleanPath(session_dir_view);
  // The writer lock comes before anything is read, so the manifest, the scan and the tail cut all
  // work on a log that no other lock holder is changing.
  auto lease = acquireSessionWriter(dir);
  if (!lease.ok()) {
    if (Is(lease.error(), identitylock::kErrLockHeld)) return Errorf("%w: %s", ErrWriterOwned, Base(dir));
    return lease.error();
  }
  WriterRelease release = *lease;
  // Until the store takes over the lease, each failing step has to leave through this helper, or
  // the directory would stay locked.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
    release();
    return e;
  };
  auto manifest = readStoredManifest(JoinPath(dir, kManifestFile));
  if (!manifest.ok()) return fail(manifest.error());
  if (Error e = validateStoredLogCodec(ctx, dir, *manifest)) return fail(e);

  auto handle = fileutil::DirHandle::Open(dir);
  if (!handle.ok()) return fail(handle.error());
  auto log = handle->OpenFile(kLogFile, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!log.ok()) return fail(log.error());

  auto store = std::unique_ptr<Store>(new Store());
  store->dir_ = dir;
  store->content_ = contentStoreForSessionDir(dir);

  // The durable prefix: everything up to the end of the last verified commit.
  ScanEnd end;
  durableTip tip;
  FdSource src(log->get());
  // The visitor overwrites the anchor at each commit, so after the scan it describes the last one.
  // An empty log leaves the anchor at its zero defaults. Payloads kept in the content store are
  // not read, only their references.
  Error scan = scanV4CommitFileRefs(
      ctx, src, 0, 1, &store->content_, nullptr,
      [&](int64_t begin, const Commit& c) {
        tip.anchor_offset = begin;
        tip.anchor_first = c.first_sequence;
        tip.anchor_commit_id = c.id;
        tip.anchor_hash = c.operation_hash;
        return true;
      },
      &end);
  if (scan) return fail(scan);
  tip.log_offset = end.durable_end;
  auto size = FileSize(log->get());
  if (!size.ok()) return fail(size.error());
  // Bytes past the last verified commit must go before the first append, or new commits would
  // follow bytes that do not verify. The cut is made through another descriptor; this one was
  // opened with O_APPEND, so its next write lands at the new end.
  if (*size > end.durable_end) {
    auto tail = preserveAndTruncateTail(JoinPath(dir, kLogFile), end.durable_end, "torn");
    if (!tail.ok()) return fail(tail.error());
  }

  // A session created with generation 0 becomes 1 at its first writable open. Append compares this
  // number with the one in each commit, so commits prepared under an earlier generation are
  // refused.
  manifest->writer_generation++;
  if (Error e = writeManifestFile(JoinPath(dir, kManifestFile), *manifest)) return fail(e);

  store->manifest_ = *manifest;
  store->file_ = std::move(*log);
  // Set only after the last step that can fail. A store destroyed on an earlier failure therefore
  // holds no lease, and fail() remains the one to release it.
  store->release_lease_ = release;
  store->tip_ = tip;
  store->index_.codec = kOffsetIndexCodec;
  store->index_.log_size = end.durable_end;
  store->index_.last_sequence = end.last_sequence;
  // A partial index knows the log's last sequence but has no entries. An empty log needs none, so
  // its index counts as complete from the start.
  store->index_.partial = end.last_sequence != 0;
  store->write_fn_ = opts.write_fn ? opts.write_fn : WriteFn(writeAllContext);
  store->sync_fn_ = opts.sync_fn ? opts.sync_fn : SyncFn(FsyncFd);
  store->staged_sync_fn_ = opts.staged_sync_fn;
  return store;
}

// Closes a store its owner did not close, and drops the error. After an explicit Close this does
// nothing more, since the work there runs once.
Store::~Store() {
  (void)Close(Context());
}

// The first call moves the state out; later calls get null.
std::unique_ptr<startupSessionState> Store::takeStartup() {
  std::lock_guard l(startup_mu_);
  return std::move(startup_);
}

std::string Store::ID() const {
  std::lock_guard lock(mu_);
  return manifest_.session_id;
}

Manifest Store::Manifest() const {
  std::lock_guard lock(mu_);
  return manifest_;
}

std::string Store::Dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

durableTip Store::Tip() const {
  std::lock_guard lock(mu_);
  return tip_;
}

sparseIndex Store::Index() const {
  std::lock_guard lock(index_mu_);
  return index_;
}

// The store keeps ownership: the caller borrows the number, must not close it, and cannot use it
// past Close.
Result<int> Store::writableFile() const {
  std::lock_guard lock(mu_);
  if (closed_ || !file_.valid()) return ErrFileClosed();
  return file_.get();
}

// Checks the whole batch before persist writes a byte, so one bad commit rejects all of them and
// leaves the log alone. mu_ is held until persist returns, which keeps the expected sequence valid
// while the batch is written.
Error Store::Append(const Context& ctx, const std::vector<Commit>& commits) {
  TW_TRY(ctx.Err());
  if (commits.empty()) return {};
  std::lock_guard lock(mu_);
  if (closed_ || !file_.valid()) return ErrFileClosed();
  uint64_t expected;
  {
    std::lock_guard il(index_mu_);
    expected = index_.last_sequence + 1;
  }
  for (size_t i = 0; i < commits.size(); ++i) {
    // If the last sequence is 10, the first commit must start at 11 and its events must be
    // numbered 11, 12 and so on without gaps. The next commit must start right after the last
    // sequence of this one.
    const Commit& c = commits[i];
    if (c.schema_version != manifest_.schema_version || c.codec != manifest_.codec ||
        c.record_type != kCommitRecordType || c.id.empty() || c.operation_id.empty() || c.operation_hash.empty() ||
        c.writer_generation != manifest_.writer_generation || c.first_sequence != expected || c.event_count < 1 ||
        static_cast<size_t>(c.event_count) != c.events.size()) {
      return Errorf("%w: invalid physical commit %d at sequence %d", ErrDamagedStore, i, expected);
    }
    for (size_t j = 0; j < c.events.size(); ++j) {
      const Event& e = c.events[j];
      if (e.sequence != c.first_sequence + j || e.id.empty() || TrimSpace(e.kind).empty()) {
        return Errorf("%w: invalid physical event at sequence %d", ErrDamagedStore, c.first_sequence + j);
      }
    }
    expected = c.LastSequence() + 1;
  }
  return persist(ctx, commits);
}

Error Store::persist(const Context& ctx, const std::vector<Commit>& commits) {
  // The staging file is created once and reused by every append that ends
  // well: it is rewritten from its start and cut to the batch, so an append
  // costs no file creation and removal. An append that fails gives the file
  // up (removed) and one that stays uncertain leaves it as its evidence; the
  // next append stages in a new file.
  if (!staged_.valid()) {
    std::string path = JoinPath(dir_, Sprintf(".append-%s.staged", RandomHex(8)));
    const int sfd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (sfd < 0) return Errorf("stage v4 append: %w", ErrnoError("open", path, errno));
    staged_ = fileutil::UniqueFd(sfd);
    staged_path_ = std::move(path);
  }
  const std::string staged_path = staged_path_;
  fileutil::UniqueFd& staged = staged_;
  bool keep_staged = false;
  bool reuse_staged = false;
  // Settles the staging file on every way out, including the early returns. With neither flag set
  // it is closed and deleted; with keep it is closed but stays on disk as evidence; with reuse it
  // stays open for the next append. In the first two cases the path is cleared, so the next append
  // creates a new file.
  struct Cleanup {
    Store& store;
    bool& keep;
    bool& reuse;
    ~Cleanup() {
      if (reuse) return;
      store.staged_.Reset();
      if (!keep) ::unlink(store.staged_path_.c_str());
      store.staged_path_.clear();
    }
  } cleanup{*this, keep_staged, reuse_staged};

  // After a successful append the reused descriptor stands at its end, where the copy stopped
  // reading.
  if (::lseek(staged.get(), 0, SEEK_SET) < 0) return ErrnoError("seek", staged_path, errno);
  FdWriter staged_writer(staged.get());
  if (!encoder_) {
    auto made = Compressor::New();
    if (!made.ok()) return Errorf("sessionv4: create encoder: %w", made.error());
    encoder_.emplace(std::move(*made));
  }
  TW_ASSIGN_OR_RETURN(std::vector<int64_t> sizes, encodeV4Commits(ctx, staged_writer, &content_, commits, *encoder_));
  // The position after encoding is the batch's length. If the last batch took 9000 bytes and this
  // one 4000, the file is still 9000 bytes long, and without the cut 5000 stale bytes would be
  // copied into the log.
  const off_t staged_end = ::lseek(staged.get(), 0, SEEK_CUR);
  if (staged_end < 0) return ErrnoError("seek", staged_path, errno);
  // What an earlier, longer batch left after this one is cut off.
  if (::ftruncate(staged.get(), staged_end) != 0) return ErrnoError("truncate", staged_path, errno);
  internal::killPoint("staging");
  if (Error e = staged_sync_fn_ ? staged_sync_fn_(staged.get()) : Error())
    return Errorf("fsync staged v4 append: %w", e);
  TW_ASSIGN_OR_RETURN(int64_t staged_bytes, FileSize(staged.get()));
  // copyStagedAppend reads from the current position, which encoding left at the end of the batch.
  if (::lseek(staged.get(), 0, SEEK_SET) < 0) return ErrnoError("seek", staged_path, errno);

  const off_t start_off = ::lseek(file_.get(), 0, SEEK_END);
  if (start_off < 0) return ErrnoError("seek", JoinPath(dir_, kLogFile), errno);
  const int64_t start = start_off;
  // Must run before the log grows: the stored index is accepted only while it matches the log's
  // present size and identity.
  adoptPersistedIndex(start);

  FdWriter log_writer(file_.get());
  // The log's size decides what a failed copy means. With start 1000 and a batch of 500 bytes,
  // size 1000 means nothing was written and the plain error is returned; 1200 is cut back to 1000;
  // 1500 means the whole batch is there, and if it can be fsynced the append counts as successful
  // despite the error.
  if (Error copy = copyStagedAppend(ctx, staged.get(), log_writer, write_fn_)) {
    auto now = FileSize(file_.get());
    if (now.ok() && *now == start) return copy;
    // A failed write (a full disk, most often) left part of the batch: this
    // process wrote those bytes just now and still holds the batch, so the
    // log is cut back to where the append began. Once that cut is on disk
    // the log is known to be what it was; only when it cannot be made so
    // does the append stay uncertain.
    if (now.ok() && *now < start + staged_bytes && ::ftruncate(file_.get(), start) == 0 && !sync_fn_(file_.get())) {
      auto cut = FileSize(file_.get());
      if (cut.ok() && *cut == start) return copy;
    }
    // Measured again because the attempted cut may have changed the size. Anything but the full
    // batch, successfully flushed, is reported as uncertain.
    now = FileSize(file_.get());
    if (!(now.ok() && *now == start + staged_bytes && !sync_fn_(file_.get()))) {
      keep_staged = true;
      return Uncertain(copy, start, staged_path, staged_bytes, commits.size());
    }
  } else if (Error e = sync_fn_(file_.get())) {
    // The copy finished but the flush failed, so it is unknown how much reached the disk; the
    // staged copy is kept to settle that.
    keep_staged = true;
    return Uncertain(Errorf("fsync: %w", e), start, staged_path, staged_bytes, commits.size());
  }
  reuse_staged = true;
  recordPersistedIndex(start, commits, sizes);
  flushNameLocked(false);
  return {};
}

// Counts successful appends down to the flush: starting from 3, two appends leave 2 and then 1,
// and the third flushes. Closing flushes at once if one is still due. The result is ignored, so an
// append that is already in the log does not fail because of it.
void Store::flushNameLocked(bool closing) {
  if (name_flush_after_ == 0) return;
  if (!closing && --name_flush_after_ > 0) return;
  name_flush_after_ = 0;
  (void)fileutil::SyncParentDir(dir_);
}

// Swaps a partial index for the one stored on disk, provided that one matches the log's size,
// identity and last sequence. Any mismatch or failure just leaves the index partial.
void Store::adoptPersistedIndex(int64_t end_offset) {
  uint64_t last;
  {
    std::lock_guard il(index_mu_);
    if (!index_.partial) return;
    last = index_.last_sequence;
  }
  struct stat st;
  if (::fstat(file_.get(), &st) != 0 || st.st_size != end_offset) return;
  auto fingerprint = sparseLogIdentity(file_.get(), st);
  if (!fingerprint.ok()) return;
  auto stored = readValidSparseIndex(dir_, st, *fingerprint);
  if (!stored || stored->last_sequence != last) return;
  std::lock_guard il(index_mu_);
  // The lock was released while the file was read, so the condition is tested again before the
  // index is replaced.
  if (index_.partial && index_.last_sequence == last) index_ = *stored;
}

void Store::recordPersistedIndex(int64_t start, const std::vector<Commit>& commits, const std::vector<int64_t>& sizes) {
  if (!file_.valid() || commits.empty() || sizes.size() != commits.size()) return;
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return;
  // With start 1000 and sizes 200 and 300, the log ends at 1500 and the last commit, the tip's
  // anchor, begins at 1200.
  int64_t end = start;
  for (int64_t s : sizes) end += s;
  const Commit& last = commits.back();
  tip_.log_offset = end;
  tip_.anchor_offset = end - sizes.back();
  tip_.anchor_first = last.first_sequence;
  tip_.anchor_commit_id = last.id;
  tip_.anchor_hash = last.operation_hash;
  auto fingerprint = sparseLogIdentity(file_.get(), st);
  if (!fingerprint.ok()) return;
  sparseIndex copy;
  {
    std::lock_guard il(index_mu_);
    copy = index_;
    // Without entries there is nothing to extend, so only the log's size, time, identity and last
    // sequence move on. Append still relies on that sequence for its next check.
    if (copy.partial) {
      index_.log_size = st.st_size;
      index_.log_mod_time_ns = modTimeNanos(st);
      index_.log_identity = *fingerprint;
      index_.last_sequence = last.LastSequence();
      return;
    }
  }
  // Entries can be added only to an index that ends exactly where this batch began; otherwise
  // commits in between would be missing from it, so it is rebuilt from the directory.
  if (copy.codec != kOffsetIndexCodec || copy.log_size != start) {
    (void)rebuildWriterIndex();
    return;
  }
  int64_t offset = start;
  for (size_t i = 0; i < commits.size(); ++i) {
    // Only every kOffsetIndexSpacing-th commit gets an entry, beginning with the first. If the
    // spacing were 4, these would be commits 0, 4, 8 and so on; those between are found by
    // scanning on from the entry before them.
    if (copy.commit_count % kOffsetIndexSpacing == 0) copy.entries.push_back({commits[i].first_sequence, offset});
    copy.commit_count++;
    copy.last_sequence = commits[i].LastSequence();
    offset += sizes[i];
  }
  copy.log_size = st.st_size;
  copy.log_mod_time_ns = modTimeNanos(st);
  copy.log_identity = *fingerprint;
  {
    std::lock_guard il(index_mu_);
    index_ = copy;
    if (defer_index_) {
      index_dirty_ = true;
      return;
    }
  }
  // index_mu_ has been released by now. publishIndex takes index_file_mu_ first and index_mu_
  // second, so taking them here in the opposite order could deadlock.
  std::lock_guard fl(index_file_mu_);
  internal::killPoint("index");
  writeSparseIndex(dir_, copy);
}

void Store::deferIndexWrites() {
  std::lock_guard il(index_mu_);
  defer_index_ = true;
}

// The file lock is taken before the index is copied, so a second caller cannot write an older copy
// over a newer one. The dirty flag is cleared before the write, and an append that lands meanwhile
// sets it again for the next call.
void Store::publishIndex() {
  std::lock_guard fl(index_file_mu_);
  sparseIndex copy;
  {
    std::lock_guard il(index_mu_);
    if (!index_dirty_) return;
    index_dirty_ = false;
    if (index_.partial) return;
    copy = index_;
  }
  internal::killPoint("index");
  writeSparseIndex(dir_, copy);
}

// Must not lock mu_: recordPersistedIndex calls this with mu_ already held, and std::mutex is not
// recursive. Callers must not hold index_mu_ either. The index is loaded outside that lock, and on
// failure the old one stays in place.
Error Store::rebuildWriterIndex() {
  TW_ASSIGN_OR_RETURN(sparseIndex idx, loadOrBuildSparseIndex(Context(), dir_, dir_));
  std::lock_guard il(index_mu_);
  index_ = std::move(idx);
  return {};
}

Error Store::adoptVerifiedAppend(int64_t start) {
  uint64_t first;
  {
    std::lock_guard il(index_mu_);
    first = index_.last_sequence + 1;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || !file_.valid()) return ErrFileClosed();
    // The scan updates a copy, so one that fails leaves the durable tip untouched. If it finds no
    // commit, the tip's offset does not move.
    durableTip tip = tip_;
    FdSource src(file_.get());
    ScanEnd end;
    TW_TRY(scanV4CommitFileRefs(
        Context(), src, start, first, &content_, nullptr,
        [&](int64_t begin, const Commit& c) {
          tip.anchor_offset = begin;
          tip.anchor_first = c.first_sequence;
          tip.anchor_commit_id = c.id;
          tip.anchor_hash = c.operation_hash;
          return true;
        },
        &end));
    // The scan began at start and expected the sequence after the last recorded one, so
    // durable_end is the end of the commits just verified.
    if (end.commits > 0) tip.log_offset = end.durable_end;
    tip_ = tip;
  }
  return rebuildWriterIndex();
}

Result<DurableReceipt> Store::Sync(const Context& ctx) {
  TW_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  if (closed_ || !file_.valid()) return ErrFileClosed();
  TW_TRY(sync_fn_(file_.get()));
  // mu_ is still held, so no append can slip in between the flush and this read; the returned
  // sequence is covered by the flush.
  std::lock_guard il(index_mu_);
  return DurableReceipt{index_.last_sequence};
}

Error Store::Close(const Context&) {
  // Concurrent callers wait here until the first has finished, so close_err_ is complete when they
  // read it.
  std::call_once(close_once_, [this] {
    // Writes an index that deferred appends left behind, and does so while the writer lock is
    // still held.
    publishIndex();
    fileutil::UniqueFd file;
    WriterRelease release;
    {
      std::lock_guard lock(mu_);
      flushNameLocked(true);
      file = std::move(file_);
      release = std::move(release_lease_);
      closed_ = true;
      // A file still held here belongs to an append that succeeded and is no longer needed. One
      // kept as evidence was already detached by persist, so it is not deleted.
      if (staged_.valid()) {
        staged_.Reset();
        ::unlink(staged_path_.c_str());
        staged_path_.clear();
      }
    }
    std::vector<Error> errs;
    if (recovery_) {
      if (Error e = recovery_->close()) errs.push_back(e);
    }
    if (int code = file.Close()) errs.push_back(ErrnoError("close", JoinPath(dir_, kLogFile), code));
    // The lock is released last, after the recovery cache and the log are closed, so the next
    // writer does not start while this one still has them open.
    if (release) release();
    if (!errs.empty()) close_err_ = errs.size() == 1 ? errs[0] : Join(errs);
  });
  return close_err_;
}

// Only the directory is copied under mu_. The page is read with the lock released, so a long read
// does not hold up appends.
Result<EventPage> Store::Read(const Context& ctx, uint64_t after, int limit) {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrFileClosed();
    dir = dir_;
  }
  return readCommitPageWithCache(ctx, dir, dir, after, limit);
}

Result<EventPage> Store::ReadResuming(const Context& ctx, uint64_t after, int limit, const PageResume& resume) {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrFileClosed();
    dir = dir_;
  }
  return readCommitPageWithCache(ctx, dir, dir, after, limit, &resume);
}

}  // namespace tw::session
